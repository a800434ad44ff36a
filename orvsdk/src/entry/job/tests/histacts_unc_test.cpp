// The network-share and folder acts over the engine. A "network" share
// here is "//tmp/<folder>": the platform reads a leading double slash as
// the root, so the share's folder is a temporary one of the test.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/api/result_codes.h"
#include "entry/job/job_db_history.h"
#include "entry/job/job_supp.h"
#include "entry/job/job_supp_jdb.h"
#include "entry/job/tests/acts_fixture.h"
#include "orv/job_acts.h"

namespace {

using job_acts_test::JobEngineTest;

std::string Text(const _GUID& guid) {
    char text[Stub_JobSupp::kJobGuidTextSize];
    Stub_JobSupp::Stub_JobSupp_JobGuid2Str(&guid, text, false);
    return text;
}

class HistShares : public JobEngineTest {
protected:
    void SetUp() override {
        JobEngineTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        ASSERT_EQ(m_shareDir.path().rfind("/tmp/", 0), 0u) << m_shareDir.path();
        ASSERT_EQ(m_shareDir.path().find('/', 5), std::string::npos);
    }

    // "//tmp/<name>" and folders below it.
    std::string Share() const { return "/" + m_shareDir.path(); }
    std::string MakeShareFolder(const std::string& name) {
        const std::string dir = m_shareDir / name;
        EXPECT_EQ(::mkdir(dir.c_str(), 0700), 0) << dir;
        return dir;
    }

    // A share stored through act 911; its GUID text.
    std::string Create(const std::string& path, const char* name, const char* user = "u") {
        _STUB_JOB_UNC_ITEM item{};
        std::snprintf(item.path, sizeof item.path, "%s", path.c_str());
        std::snprintf(item.name, sizeof item.name, "%s", name);
        item.credentials.kind = 1;
        std::snprintf(item.credentials.smb.smbUser, sizeof item.credentials.smb.smbUser, "%s",
                      user);
        std::snprintf(item.credentials.smb.smbPassword, sizeof item.credentials.smb.smbPassword,
                      "pw-%s", name);
        const uint32_t r = Act(911, &item);
        EXPECT_EQ(r, 0u) << path;
        return r == 0 ? Text(item.guid) : std::string();
    }

    // A history entry (not of a job) that uses the share.
    void UseShare(const std::string& share) {
        char history[Stub_JobSupp::kJobGuidTextSize] = {};
        ASSERT_EQ(JobSuppDirect::JobHistory_Create(m_man, 0, 269, 0, 0, nullptr, history, nullptr,
                                                   nullptr, share.c_str(), nullptr, nullptr, 0,
                                                   kJobTimeNotSet),
                  0u);
        // An entry that is not only history keeps its share in use.
        Sql("jdb_history.db", "UPDATE jobs_history SET job_history_state = " +
                                  std::to_string(JobHistory_StateToDb(kJobHistoryStateValid)) +
                                  " WHERE job_history_guid = '" + history + "'");
    }

    std::string Shares() { return Sql("jdb.db", "SELECT count(*) FROM jobs_unc"); }

    plat::testing::TempDir m_shareDir{"/tmp"};
};

TEST_F(HistShares, CreateCutsThePathToItsShareAndUpdateTakesNewCredentials) {
    MakeShareFolder("sub");
    _STUB_JOB_UNC_ITEM item{};
    std::snprintf(item.path, sizeof item.path, "%s/sub", Share().c_str());
    std::snprintf(item.name, sizeof item.name, "backups");
    item.credentials.kind = 1;
    std::snprintf(item.credentials.smb.smbUser, sizeof item.credentials.smb.smbUser, "alice");
    std::snprintf(item.credentials.smb.smbPassword, sizeof item.credentials.smb.smbPassword,
                  "first");
    ASSERT_EQ(Act(911, &item), 0u);
    const std::string guid = Text(item.guid);
    ASSERT_EQ(guid.size(), 36u);
    EXPECT_STREQ(item.path, Share().c_str());
    EXPECT_EQ(Sql("jdb.db", "SELECT job_unc_guid FROM jobs_unc"), guid);

    _STUB_JOB_QUERY_UNC_INFO q{};
    ASSERT_EQ(Act(912, &q), 0u);
    ASSERT_EQ(+q.count, 1u);
    EXPECT_STREQ(q.items[0].name, "backups");
    EXPECT_STREQ(q.items[0].path, Share().c_str());
    EXPECT_STREQ(q.items[0].credentials.smb.smbUser, "alice");
    EXPECT_EQ(q.items[0].credentials.smb.smbPassword[0], 0) << "a list hands out no password";
    EXPECT_EQ(CStubMan::FreeStubActMemory(912, &q), 0u);
    EXPECT_EQ(+q.items, nullptr);

    // An update keeps the stored path and takes the record's credentials.
    _STUB_JOB_UNC_ITEM update{};
    update.guid = item.guid;
    std::snprintf(update.path, sizeof update.path, "//elsewhere/x");
    update.credentials.kind = 1;
    std::snprintf(update.credentials.smb.smbUser, sizeof update.credentials.smb.smbUser, "bob");
    ASSERT_EQ(Act(911, &update), 0u);
    _STUB_JOB_UNC_ITEM stored{};
    ASSERT_EQ(JobSuppDirect::GetJobUnc(m_man, guid.c_str(), nullptr, &stored, false, nullptr), 0u);
    EXPECT_STREQ(stored.path, Share().c_str());
    EXPECT_STREQ(stored.credentials.smb.smbUser, "bob");
    EXPECT_EQ(Shares(), "1");
    const std::string log = Log("jobs.log");
    EXPECT_NE(log.find("New job unc guid: '" + guid + "'"), std::string::npos) << log;
    EXPECT_NE(log.find("Job unc guid: '" + guid + "'"), std::string::npos) << log;
    EXPECT_EQ(log.find("first"), std::string::npos) << "no password in the log";
}

TEST_F(HistShares, ASharePathThatIsNoShareOrIsMissingIsNotStored) {
    struct Case {
        std::string path;
        uint32_t result;
    };
    const Case cases[] = {
        {Data(), api::kEngPathNotValid},
        {"server/share", api::kEngPathNotValid},
        {Share() + "-missing", kArcErrPathNotAvailable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        _STUB_JOB_UNC_ITEM item{};
        std::snprintf(item.path, sizeof item.path, "%s", c.path.c_str());
        EXPECT_EQ(Act(911, &item), c.result);
        EXPECT_EQ(Text(item.guid), "") << "no GUID for a share that was not stored";
    }
    EXPECT_NE(Shares(), "1");
    // Unknown shares, once the database is there.
    ASSERT_FALSE(Create(Share(), "known").empty());
    _STUB_JOB_UNC_ITEM unknown{};
    Stub_JobSupp::Stub_JobSupp_Str2JobGuid("0a0b0c0d-0000-4000-8000-000000000001", &unknown.guid);
    EXPECT_EQ(Act(911, &unknown), kJdbErrNotFound) << "an update of no share";
    EXPECT_EQ(Act(914, &unknown), kJdbErrNotFound);
}

TEST_F(HistShares, ValidateAStoredOrAGivenShare) {
    const std::string guid = Create(Share(), "one");
    ASSERT_FALSE(guid.empty());
    _STUB_JOB_UNC_ITEM stored{};
    Stub_JobSupp::Stub_JobSupp_Str2JobGuid(guid.c_str(), &stored.guid);
    EXPECT_EQ(Act(914, &stored), 0u);

    _STUB_JOB_UNC_ITEM given{};
    std::snprintf(given.path, sizeof given.path, "%s", Share().c_str());
    EXPECT_EQ(Act(914, &given), 0u);
    EXPECT_EQ(given.credentials.kind, 1) << "kind 0 settles as 1";
    std::snprintf(given.path, sizeof given.path, "%s", Data().c_str());
    EXPECT_EQ(Act(914, &given), api::kEngPathNotValid);
}

// Shares A and C are free, B is used by a history entry. Check mode
// deletes nothing and counts the free shares before the first in use;
// delete mode removes every free share and reports the one in use.
TEST_F(HistShares, DeleteChecksDependantsFirst) {
    const std::string a = Create(Share(), "a");
    const std::string b = Create(Share(), "b");
    const std::string c = Create(Share(), "c");
    ASSERT_FALSE(a.empty() || b.empty() || c.empty());
    UseShare(b);
    // The list's order decides the count up to the share in use.
    const std::string order = Sql("jdb.db", "SELECT job_unc_guid FROM jobs_unc ORDER BY rowid");
    ASSERT_EQ(order, a + "\n" + b + "\n" + c);

    _STUB_JOB_QUERY_UNC_INFO check{};
    check.flags = kJobUncQueryCheckOnly;
    EXPECT_EQ(Act(913, &check), kJdbErrInUse);
    EXPECT_EQ(+check.count, 1u);
    EXPECT_EQ(Shares(), "3");

    _STUB_JOB_QUERY_UNC_INFO del{};
    EXPECT_EQ(Act(913, &del), kJdbErrInUse);
    EXPECT_EQ(+del.count, 2u);
    EXPECT_EQ(Sql("jdb.db", "SELECT job_unc_guid FROM jobs_unc"), b);
    const std::string log = Log("jobs.log");
    EXPECT_NE(log.find("Delete job unc '" + a + "' in database '"), std::string::npos) << log;
    EXPECT_NE(log.find("Total items deleted: 2"), std::string::npos) << log;

    // One share named by the query: only it is looked at.
    const std::string d = Create(Share(), "d");
    _STUB_JOB_QUERY_UNC_INFO one{};
    Stub_JobSupp::Stub_JobSupp_Str2JobGuid(d.c_str(), &one.guid);
    EXPECT_EQ(Act(913, &one), 0u);
    EXPECT_EQ(+one.count, 1u);
    EXPECT_EQ(Sql("jdb.db", "SELECT job_unc_guid FROM jobs_unc"), b);
}

TEST_F(HistShares, DependantsByTheRecordsLength) {
    const std::string used = Create(Share(), "used");
    ASSERT_FALSE(used.empty());
    UseShare(used);

    std::vector<uint8_t> odd(197);
    EXPECT_EQ(Act(915, odd.data(), odd.size()), api::kEngBadParam);
    odd.resize(sizeof(_STUB_JOB_QUERY_HISTORY_INFO) + 1);
    EXPECT_EQ(Act(915, odd.data(), odd.size()), api::kEngBadParam);
    EXPECT_EQ(Act(915, nullptr, sizeof(_STUB_JOB_QUERY_HISTORY_INFO)), api::kEngBadParam);

    _STUB_JOB_QUERY_HISTORY_INFO history{};
    EXPECT_EQ(Act(915, &history), 0u) << "no share named";
    EXPECT_EQ(+history.count, 0u);
    Stub_JobSupp::Stub_JobSupp_Str2JobGuid(used.c_str(), &history.uncGuid);
    ASSERT_EQ(Act(915, &history), 0u);
    ASSERT_EQ(+history.count, 1u);
    EXPECT_EQ(Text(history.items[0].uncGuid), used);
    EXPECT_EQ(CStubMan::FreeStubActMemory(906, &history), 0u);
    EXPECT_EQ(+history.items, nullptr);

    _STUB_JOB_QUERY_INFO jobs{};
    Stub_JobSupp::Stub_JobSupp_Str2JobGuid(used.c_str(), &jobs.uncGuid);
    ASSERT_EQ(Act(915, &jobs), 0u);
    EXPECT_EQ(+jobs.count, 0u);
}

TEST_F(HistShares, TheJobsFolderFitsABufferOneLongerThanItsText) {
    const std::string jobs = Jobs();
    std::vector<char> buffer(jobs.size() + 1, 'x');
    ASSERT_EQ(Act(916, buffer.data(), buffer.size()), 0u);
    EXPECT_EQ(std::string(buffer.data()), jobs);
    buffer.assign(jobs.size(), 'x');
    EXPECT_EQ(Act(916, buffer.data(), buffer.size()), api::kEngParamTooSmall);
    EXPECT_EQ(std::string(buffer.begin(), buffer.end()), std::string(jobs.size(), 'x'))
        << "nothing written into a short buffer";
    EXPECT_EQ(Act(916, nullptr, 4096), api::kEngParamTooSmall);
}

// A job folder must exist, take a file and be empty; a missing one is
// reported as missing, not as fit.
TEST_F(HistShares, AJobFolderIsCheckedForItsRealState) {
    const std::string empty = MakeShareFolder("empty");
    const std::string full = MakeShareFolder("full");
    ASSERT_EQ(::mkdir((full + "/inner").c_str(), 0700), 0);
    struct Case {
        std::string path;
        uint32_t result;
    };
    const Case cases[] = {
        {empty, 0},
        {m_shareDir / "missing", kArcErrPathNotAvailable},
        {full, 0x1104Bu},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        _STUB_FILE_INFO file{};
        std::snprintf(file.path, sizeof file.path, "%s", c.path.c_str());
        EXPECT_EQ(Act(917, &file), c.result);
    }
    std::vector<uint8_t> shortRecord(sizeof(_STUB_FILE_INFO) - 1);
    EXPECT_EQ(Act(917, shortRecord.data(), shortRecord.size()), api::kEngParamTooSmall);
}

}  // namespace
