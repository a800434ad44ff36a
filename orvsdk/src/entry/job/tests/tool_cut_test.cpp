// Power cuts after every write of a change of the job databases: the next
// program lists, the files are whole as the sqlite3 CLI reads them, each
// row is the old one or the new one, and the next write goes through.
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "core/api/result_codes.h"
#include "entry/job/job_db_history.h"
#include "entry/job/job_db_service.h"
#include "entry/job/tests/tool_kit.h"

namespace jobtool {
namespace {

using plat::testing::Quote;
using plat::testing::RunShell;

// Each cut of a sweep must begin from the same files. The fixture therefore keeps a copy of the
// data folder in m_start and puts it back before each step.
class ToolCuts : public ToolTest {
protected:
    // The data folder as it stands now becomes the state each cut starts
    // from.
    void KeepAsStart() {
        // The service of this process is released before the files are copied, so that the copy is
        // not taken while it still works on them.
        JDB_FreeService();
        ASSERT_EQ(RunShell("cp -a " + Quote(DataDir()) + "/. " + Quote(m_start.path())), 0);
    }
    void BackToStart() {
        JDB_FreeService();
        // The folder is emptied first, because copying alone would leave behind files that the
        // last cut added, such as a journal. With -mindepth 1 the folder itself stays, and cp -a
        // brings the modes back too.
        ASSERT_EQ(RunShell("find " + Quote(DataDir()) + " -mindepth 1 -delete && cp -a " +
                           Quote(m_start.path()) + "/. " + Quote(DataDir())),
                  0);
        UseDataFolder(DataDir());
    }
    // For k = 3 this gives SIMMAC_POWER_CUT_AFTER_WRITES=3. It serves steps that start the tool;
    // steps that run in a forked child get the same variable from InChild.
    std::vector<std::string> CutEnv(int k) const {
        return {"SIMMAC_POWER_CUT_AFTER_WRITES=" + std::to_string(k)};
    }

    plat::testing::TempDir m_start;
};

// A set is sorted, which std::includes and std::set_difference below rely on.
std::set<std::vector<std::string>> AsSet(const std::vector<std::vector<std::string>>& rows) {
    return {rows.begin(), rows.end()};
}

TEST_F(ToolCuts, ShareAdd) {
    // The old shares have another password than the new one, so a search for the new secret cannot
    // match them.
    for (int i = 0; i < 3; ++i) {
        ToolOk({"share", "add", "//server/old" + std::to_string(i), "alice"}, "old-pw\n");
    }
    const auto old = AsSet(Shares());
    KeepAsStart();
    const std::string secret = "cut-sweep-secret";
    // Counts the runs that left a journal. Without at least one, the search for the secret would
    // never have looked into a journal, and the test would pass without having tested that.
    int journals = 0;
    SweepCuts(
        [&] { BackToStart(); },
        [&](int k) {
            return Tool({"share", "add", "//server/new", "bob"}, secret + "\n", CutEnv(k)).status;
        },
        [&](bool cut, int) {
            // Not in the clear in what the cut left, a hot journal included,
            // before any reader rolls it back.
            journals += ::access((JobsDb() + "-journal").c_str(), F_OK) == 0 ? 1 : 0;
            EXPECT_EQ(FilesHolding(DataDir(), secret), "");
            const auto now = AsSet(Shares());
            std::set<std::vector<std::string>> added;
            std::set_difference(now.begin(), now.end(), old.begin(), old.end(),
                                std::inserter(added, added.end()));
            // With three old shares, the list may now hold three or four rows. All old ones must
            // be among them, unchanged, and at most one is new.
            EXPECT_TRUE(std::includes(now.begin(), now.end(), old.begin(), old.end()));
            EXPECT_LE(added.size(), 1u);
            if (!cut) {
                EXPECT_EQ(added.size(), 1u);
            }
            for (const auto& row : added) {
                EXPECT_EQ(row[1], "//server/new");
                EXPECT_EQ(row[3], "password");
                // A listed row could still hold a damaged password, so the stored one is verified
                // as well.
                EXPECT_EQ(Tool({"share", "verify", row[0]}, secret + "\n").status, 0);
            }
            ExpectIntact();
            // Not in the clear anywhere: databases, journals, logs.
            EXPECT_EQ(FilesHolding(DataDir(), secret), "");
            // This add has to cope with whatever the cut left, a lock record or a journal, with no
            // repair in between. It must add exactly one row and release the lock.
            ToolOk({"share", "add", "//server/after", "carol"}, "pw\n");
            EXPECT_EQ(Shares().size(), now.size() + 1);
            ExpectFreeControl(JobsDb());
        });
    EXPECT_GT(journals, 0) << "no cut left a journal to search";
}

uint32_t WriteHistory(bool create, const char* guid, uint8_t state, uint32_t result,
                      uint64_t start) {
    return PutHistory(create, guid, "11111111-2222-3333-4444-555555555555", state, result, start);
}

constexpr const char* kOldEntry = "aaaaaaaa-0000-0000-0000-000000000001";
constexpr const char* kNewEntry = "aaaaaaaa-0000-0000-0000-000000000002";

// The history list's lines, sorted.
std::vector<std::string> HistoryLines(const std::string& out) {
    // Returns the lines without their newlines, and takes a last line that has none. Sorting them
    // allows the use of std::includes.
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < out.size()) {
        const size_t end = out.find('\n', at);
        lines.push_back(out.substr(at, end - at));
        at = end == std::string::npos ? out.size() : end + 1;
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

TEST_F(ToolCuts, HistoryInsertAndUpdate) {
    ASSERT_EQ(WriteHistory(true, kOldEntry, 1, 0, 1700000000), 0u);
    const std::vector<std::string> old = HistoryLines(ToolOk({"history", "list"}));
    // The log is printed on failure, since the write was done in this process and left no output
    // of a tool to show.
    ASSERT_EQ(old.size(), 1u) << plat::testing::ReadFile(DataDir() + "/jobs_db_history.log");
    KeepAsStart();

    // A new entry: there whole, or not there.
    SweepCuts(
        [&] { BackToStart(); },
        [&](int k) {
            // The write runs in a forked child because the cut ends the process that makes it,
            // which would otherwise be the test itself.
            return InChild([] { return int(WriteHistory(true, kNewEntry, 1, 0, 1700000100)); }, k);
        },
        [&](bool cut, int) {
            const auto now = HistoryLines(ToolOk({"history", "list"}));
            EXPECT_TRUE(now.size() == 1 || now.size() == 2) << now.size();
            EXPECT_TRUE(std::includes(now.begin(), now.end(), old.begin(), old.end()));
            if (!cut) {
                EXPECT_EQ(now.size(), 2u);
            }
            if (now.size() == 2) {
                // The lines are sorted and one of them equals the old line, so the other one is
                // the added entry.
                const std::string& added = now[0] == old[0] ? now[1] : now[0];
                // rfind with position 0 looks at the start of the line only, where the GUID
                // stands.
                EXPECT_EQ(added.rfind(kNewEntry, 0), 0u) << added;
                EXPECT_NE(added.find("\t1700000100"), std::string::npos) << added;
            }
            ExpectIntact();
            EXPECT_EQ(WriteHistory(true, "aaaaaaaa-0000-0000-0000-000000000003", 1, 0, 5), 0u);
            ExpectFreeControl(HistoryDb());
        });

    // The old entry changed (state Failed, a result): old or new, whole.
    const std::string failed = CodeText(kJdbErrTerminated);
    SweepCuts(
        [&] { BackToStart(); },
        [&](int k) {
            return InChild(
                [] {
                    // The start time is the same as in the old entry, so state and result are what
                    // changes in the listed line.
                    return int(WriteHistory(false, kOldEntry, 6, kJdbErrTerminated, 1700000000));
                },
                k);
        },
        [&](bool cut, int) {
            const auto now = HistoryLines(ToolOk({"history", "list"}));
            ASSERT_EQ(now.size(), 1u);
            const bool isNew = now[0].find("\tFailed\t" + failed + "\t") != std::string::npos;
            // Either the whole list equals the old one or the line has both the new state and the
            // new result. A line with only one of them changed fails.
            EXPECT_TRUE(now == old || isNew) << now[0];
            if (!cut) {
                EXPECT_TRUE(isNew) << now[0];
            }
            ExpectIntact();
            // Writing the first values again must bring back the old line exactly, whichever of
            // the two states the cut left.
            EXPECT_EQ(WriteHistory(false, kOldEntry, 1, 0, 1700000000), 0u);
            EXPECT_EQ(HistoryLines(ToolOk({"history", "list"})), old);
            ExpectFreeControl(HistoryDb());
        });
}

constexpr const char* kJob = "bbbbbbbb-0000-0000-0000-000000000001";

TEST_F(ToolCuts, JobUpdate) {
    // The job is stored with an empty share GUID, so the update concerns the job alone.
    ASSERT_EQ(PutBackupJob(true, kJob, "", "old name", "old-op-secret"), 0u);
    ASSERT_EQ(JobName(kJob), "old name");
    ASSERT_EQ(JobCount(), 1) << plat::testing::ReadFile(DataDir() + "/jobs_db.log");
    KeepAsStart();
    SweepCuts(
        [&] { BackToStart(); },
        [&](int k) {
            return InChild(
                [] { return int(PutBackupJob(false, kJob, "", "new name", "new-op-secret")); }, k);
        },
        [&](bool cut, int) {
            // An update changes a row in place: after any cut there is still exactly one job.
            EXPECT_EQ(JobCount(), 1);
            const std::string name = JobName(kJob);
            EXPECT_TRUE(name == "old name" || name == "new name") << name;
            if (!cut) {
                EXPECT_EQ(name, "new name");
            }
            ExpectIntact();
            EXPECT_EQ(PutBackupJob(false, kJob, "", "after", "after-secret"), 0u);
            EXPECT_EQ(JobName(kJob), "after");
            ExpectFreeControl(JobsDb());
        });
}

// An import of a job with its share, cut: each row is there whole or not at
// all, and the import or another write goes through afterwards.
TEST_F(ToolCuts, Import) {
    plat::testing::TempDir other;
    // The export goes into a folder outside the inner block, because the sweep reads it again for
    // each k, after the source folder is no longer in use.
    const std::string file = other.path() + "/export.db";
    {
        plat::testing::TempDir source;
        UseDataFolder(source.path());
        // Exec is called directly because Tool would put this test's own data folder on the
        // command line.
        const Outcome add =
            Exec({ToolPath(), source.path(), "share", "add", "//nas/jobs", "eve"}, "share-pw\n");
        ASSERT_EQ(add.status, 0) << add.All();
        ASSERT_EQ(PutBackupJob(true, kJob, add.out.substr(0, 36), "imported job", "op-pw"), 0u);
        const Outcome exp = Exec({ToolPath(), source.path(), "export", file});
        ASSERT_EQ(exp.status, 0) << exp.All();
        // Turns this process back to the test's folder before the block ends and `source` goes out
        // of scope.
        UseDataFolder(DataDir());
    }
    ToolOk({"share", "add", "//server/mine", "me"}, "mine\n");
    const auto mine = AsSet(Shares());
    KeepAsStart();
    SweepCuts([&] { BackToStart(); },
              [&](int k) {
                  return Tool({"import", file}, "", CutEnv(k)).status;
              },
              [&](bool cut, int) {
                  const int jobs = JobCount();
                  // Job and share are checked each on its own, so a cut that leaves only one of
                  // the two passes.
                  EXPECT_TRUE(jobs == 0 || jobs == 1) << jobs;
                  if (jobs == 1) {
                      EXPECT_EQ(JobName(kJob), "imported job");
                  }
                  const auto now = AsSet(Shares());
                  EXPECT_TRUE(std::includes(now.begin(), now.end(), mine.begin(), mine.end()));
                  EXPECT_LE(now.size(), mine.size() + 1);
                  for (const auto& row : now) {
                      // A row that was not there before the import must be the share that came
                      // with the job.
                      if (mine.count(row) == 0) {
                          // Exports carry no credentials: no user, no password.
                          EXPECT_EQ(row[1], "//nas/jobs");
                          EXPECT_EQ(row[3], "-");
                      }
                  }
                  // A run that was not cut must have brought in both the job and its share.
                  if (!cut) {
                      EXPECT_EQ(jobs, 1);
                      EXPECT_EQ(now.size(), mine.size() + 1);
                  }
                  ExpectIntact();
                  ToolOk({"share", "add", "//server/after", "me"}, "x\n");
                  ExpectFreeControl(JobsDb());
              });
}

}  // namespace
}  // namespace jobtool
