// orvjobs' engine commands without a mail server: their arguments, the
// engine they need, and the jobs of act 840 they create, list, run and
// delete through the acts.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "core/api/result_codes.h"
#include "entry/job/tests/core_test_db.h"
#include "entry/job/tests/tool_acts_kit.h"

namespace jobtool {
namespace {

TEST_F(ToolActsTest, BadArgumentsAreRefusedBeforeAnythingIsStored) {
    const std::string target = m_work / "target";
    const std::string smtp[] = {"account", "set", "smtp"};
    auto set = [&](std::vector<std::string> more) {
        std::vector<std::string> a(std::begin(smtp), std::end(smtp));
        a.insert(a.end(), more.begin(), more.end());
        return a;
    };
    const std::vector<std::string> full = {"--server", "127.0.0.1", "--port", "2525",
                                           "--user",   "u",         "--from", "a@b.test"};
    auto without = [&](const std::string& option) {
        std::vector<std::string> a;
        for (size_t i = 0; i < full.size(); i += 2) {
            if (full[i] != option) {
                a.push_back(full[i]);
                a.push_back(full[i + 1]);
            }
        }
        return set(a);
    };
    auto withPort = [&](const std::string& port) {
        std::vector<std::string> a = full;
        a[3] = port;
        return set(a);
    };
    const struct {
        std::vector<std::string> args;
        std::string input;
    } cases[] = {
        {without("--server"), "pw\n"},
        {without("--port"), "pw\n"},
        {without("--user"), "pw\n"},
        {without("--from"), "pw\n"},
        {withPort("0"), "pw\n"},
        {withPort("65536"), "pw\n"},
        {withPort("25x"), "pw\n"},
        {withPort("-25"), "pw\n"},
        {set({"--server", "h", "--server", "h", "--port", "25", "--user", "u", "--from", "a@b"}),
         "pw\n"},
        {set({"--server", "h", "--port", "25", "--user", "u", "--from", "a@b", "--bcc", "x"}),
         "pw\n"},
        {set({"--server", "h", "--port", "25", "--user", "u", "--from"}), "pw\n"},
        {set({"--server", "h", "--port", "25", "--user", std::string(37, 'u'), "--from", "a@b"}),
         "pw\n"},
        {set({"--server", std::string(257, 'h'), "--port", "25", "--user", "u", "--from", "a@b"}),
         "pw\n"},
        // A password longer than the account keeps: refused, not cut.
        {set(full), std::string(33, 'p') + "\n"},
        {{"account", "show", "smtp", "extra"}, ""},
        {{"account", "show", "bo"}, ""},
        {{"account", "test", "smtp"}, ""},
        {{"account", "test", "smtp", std::string(257, 'a')}, ""},
        {{"job", "create", "jdb-backup"}, ""},
        {{"job", "create", "disk-backup", "--target", target}, ""},
        {{"job", "create", "jdb-backup", "--target", target, "--set-size", "0"}, ""},
        {{"job", "create", "jdb-backup", "--target", target, "--keep-backups", "4294967296"}, ""},
        {{"job", "create", "jdb-backup", "--target", target, "--name", ""}, ""},
        {{"job", "create", "jdb-backup", "--target", target, "--name", std::string(80, 'n')}, ""},
        {{"job", "create", "jdb-backup", "--target", target, "--notify-failure"}, ""},
        {{"job", "run", "not-a-guid"}, ""},
        {{"job", "run", "00000000-0000-0000-0000-000000000000"}, ""},
        {{"job", "delete", "1234"}, ""},
        {{"job", "list", "all"}, ""},
    };
    for (const auto& c : cases) {
        ToolFails(c.args, api::kEngBadParam, c.input);
    }
    ToolFails({"account", "show", "smtp"}, kJdbErrNotFound);
    EXPECT_TRUE(Jobs().empty());
}

TEST_F(ToolActsTest, WithoutASimulatedMacNoEngineStarts) {
    const Outcome r = Tool({"job", "list"}, "", {"SIMMAC_ROOT="});
    EXPECT_EQ(r.status, 1) << r.All();
    EXPECT_NE(r.err.find("SIMMAC_ROOT"), std::string::npos) << r.err;
    struct ::stat st {};
    EXPECT_NE(::stat((Data() + "/storage").c_str(), &st), 0) << "the engine made its folders";
}

TEST_F(ToolActsTest, JdbBackupJobsAreCreatedListedAndDeleted) {
    const std::string once = CreateJdbJob({"--target", m_work / "once"});
    // Relative to the caller's folder, which is not the engine's.
    const std::string set = CreateJdbJob(
        {"--target", "sets", "--set-size", "5", "--keep-backups", "3", "--name", "Nightly jdb"});
    ASSERT_FALSE(once.empty());
    ASSERT_FALSE(set.empty());
    EXPECT_NE(once, set);

    auto rows = Jobs();
    ASSERT_EQ(rows.size(), 2u);
    for (const auto& row : rows) {
        ASSERT_EQ(row.size(), 5u);
        EXPECT_EQ(row[1], "840");
        EXPECT_EQ(row[3], "0x0");
        if (row[0] == once) {
            EXPECT_EQ(row[2], "temporary");
            EXPECT_EQ(row[4], "Jobs database backup");
        } else {
            EXPECT_EQ(row[0], set);
            EXPECT_EQ(row[2], "backup-set");
            EXPECT_EQ(row[4], "Nightly jdb");
        }
    }

    // What the engine stored from the tool's record, read by sqlite3: the
    // target and, for the set job, the policy (a jobs database is always a
    // base archive, one to a set) with Keep 3 backups.
    const std::string where = "FROM jobs_data WHERE job_guid = '" + set + "';";
    EXPECT_EQ(core_test::Sql(JobsDb(), "SELECT hex(substr(job_oper_buf, 77, 10)) " + where),
              "02010000000103000000");
    EXPECT_EQ(core_test::Sql(JobsDb(), "SELECT CAST(substr(job_oper_buf, 412, " +
                                           std::to_string(m_work.path().size() + 5) +
                                           ") AS TEXT) " + where),
              m_work / "sets");

    ToolOk({"job", "delete", once});
    rows = Jobs();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], set);
    // Gone is gone: neither deleted again nor run.
    ToolFails({"job", "delete", once}, kJdbErrNotFound);
    const Outcome r = Tool({"job", "run", once});
    EXPECT_EQ(r.status, 1) << r.All();
    EXPECT_EQ(Jobs().size(), 1u);
}

// The engine cannot back a jobs database up yet (0x10093): the run says so,
// records it, and the temporary job is deleted after it. A notification
// that cannot go out (no mail account stored) changes none of that.
TEST_F(ToolActsTest, FailedRunOfATemporaryJobIsRecordedAndTheJobGoes) {
    const std::vector<std::string> notify[] = {{}, {"--notify-failure", "admin@example.test"}};
    for (const auto& more : notify) {
        SCOPED_TRACE(more.empty() ? "without notification" : "with a notification");
        std::vector<std::string> options = {"--target", m_work / "once"};
        options.insert(options.end(), more.begin(), more.end());
        const std::string job = CreateJdbJob(options);
        ASSERT_FALSE(job.empty());
        ToolFails({"job", "run", job}, api::kEngBadOpCode);

        int entries = 0;
        for (const auto& row : History()) {
            ASSERT_EQ(row.size(), 6u);
            if (row[1] == job) {
                ++entries;
                EXPECT_EQ(row[3], "0x10093");
                EXPECT_EQ(row[4], "840");
            }
        }
        EXPECT_EQ(entries, 1);
        EXPECT_TRUE(Jobs().empty());
    }
}

// A backup-set job stays after its failed run, its control record holding
// the failure.
TEST_F(ToolActsTest, FailedRunOfABackupSetJobStaysWithItsResult) {
    ASSERT_EQ(::mkdir((m_work / "sets").c_str(), 0700), 0);
    const std::string job = CreateJdbJob({"--target", m_work / "sets", "--set-size", "1"});
    ASSERT_FALSE(job.empty());
    ToolFails({"job", "run", job}, api::kEngBadOpCode);

    const auto rows = Jobs();
    ASSERT_EQ(rows.size(), 1u);
    ASSERT_EQ(rows[0].size(), 5u);
    EXPECT_EQ(rows[0][0], job);
    EXPECT_EQ(rows[0][2], "backup-set");
    EXPECT_EQ(rows[0][3], "0x10093");
    int entries = 0;
    for (const auto& row : History()) {
        if (row.size() == 6 && row[1] == job) {
            ++entries;
            EXPECT_EQ(row[3], "0x10093");
        }
    }
    EXPECT_EQ(entries, 1);
}

TEST_F(ToolActsTest, WithoutAStoredAccountNothingIsSent) {
    ToolFails({"account", "show", "smtp"}, kJdbErrNotFound);
    ToolFails({"account", "test", "smtp", "someone@example.test"}, kJdbErrNotFound);
}

}  // namespace
}  // namespace jobtool
