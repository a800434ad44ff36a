// The job database service functions: a fresh installation, the lock of
// both databases, exports with their shares, the release of the service
// objects, and the archives' calls reaching the databases.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "entry/job/job_supp_get.h"
#include "entry/job/job_supp_jdb.h"
#include "entry/job/tests/svc_kit.h"
#include "stub1/vdarc/vdarcsupp_jobs.h"

namespace {

using svc_test::_JOB_DATA_CONTROL_INFO;
using svc_test::Guid;
using svc_test::ServiceTest;

// Lists and single reads differ when the database file is absent: a list succeeds with a count of
// 0, a single read reports kJdbErrCannotOpen.
TEST_F(ServiceTest, FreshInstallationListsNothingAndReadsGiveCannotOpen) {
    _STUB_JOB_QUERY_INFO jobs{};
    EXPECT_EQ(JDB_GetJobList(nullptr, &jobs, false), 0u);
    EXPECT_EQ(svc_test::V(jobs.count), 0u);
    EXPECT_EQ(svc_test::V(jobs.items), nullptr);
    _STUB_JOB_QUERY_UNC_INFO shares{};
    EXPECT_EQ(JDB_GetJobUncList(nullptr, &shares, false), 0u);
    EXPECT_EQ(svc_test::V(shares.count), 0u);
    _STUB_JOB_QUERY_HISTORY_INFO history{};
    EXPECT_EQ(JDB_GetJobHistoryList(nullptr, &history, false, nullptr, nullptr), 0u);
    EXPECT_EQ(svc_test::V(history.count), 0u);
    _STUB_JOB_QUERY_REPORT_INFO reports{};
    EXPECT_EQ(JDB_GetJobReportList(nullptr, &reports), 0u);
    EXPECT_EQ(svc_test::V(reports.count), 0u);

    // Single rows keep the "cannot open" of a file that is not there.
    const std::string g = Guid(1);
    // All outputs are null, as only the result code matters here.
    EXPECT_EQ(JDB_GetJob(g.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                         nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
              kJdbErrCannotOpen);
    EXPECT_EQ(JDB_GetJobUnc(g.c_str(), nullptr, nullptr, nullptr), kJdbErrCannotOpen);
    // Reading made no file.
    EXPECT_NE(::access(Jobs().c_str(), F_OK), 0);
    // Checked after the lists and the single reads, so none of them may have created either file.
    EXPECT_NE(::access(History().c_str(), F_OK), 0);
}

TEST_F(ServiceTest, UnknownKindGivesNoObjectAndNoError) {
    // Starts at 7 so that the 0 expected after the first call proves the call cleared it.
    uint32_t error = 7;
    EXPECT_EQ(JDB_GetStubJobDb(4, &error, false), nullptr);
    EXPECT_EQ(error, 0u);
    EXPECT_EQ(JDB_GetStubJobDb(0, &error, false), nullptr);
    // A known kind gives an object on the same fresh installation, so the null answers above
    // depend on the kind and not on the absent files.
    EXPECT_NE(JDB_GetStubJobDb(kJdbKindJobs, &error, false), nullptr);
}

TEST_F(ServiceTest, JobRoundTripAndDelete) {
    const std::string job = Guid(1), share = Guid(2);
    // The share is stored first, since the job refers to it by GUID.
    ASSERT_EQ(AddShare(share), 0u);
    ASSERT_EQ(AddJob(job, share), 0u);
    _JOB_DATA_CONTROL_INFO* ctrl = nullptr;
    char shareOut[64] = {};
    uint32_t act = 0, type = 0;
    void* op = nullptr;
    uint64_t opLength = 0;
    ASSERT_EQ(JDB_GetJob(job.c_str(), &ctrl, &type, shareOut, &act, &op, &opLength, nullptr,
                         nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
              0u);
    ASSERT_NE(ctrl, nullptr);
    EXPECT_EQ(svc_test::V(ctrl->version), Stub_JobSupp_Jdb::kJobDataControlVersion);
    EXPECT_EQ(std::string(shareOut), share);
    EXPECT_EQ(act, 858u);
    // The length returned is checked against the size that the record's own header gives, read
    // from its first 8 bytes.
    EXPECT_EQ(opLength, Stub_JobSupp_JdbOp_JobSize(static_cast<uint8_t*>(op), 8));
    delete[] ctrl;
    // The operation comes back as void*, so it needs its array type again before delete[].
    delete[] static_cast<uint8_t*>(op);
    EXPECT_EQ(Sql(Jobs(), "SELECT job_unc_guid FROM jobs_data"), share);

    EXPECT_EQ(JDB_DeleteJob(job.c_str(), true), 0u);
    EXPECT_EQ(Sql(Jobs(), "SELECT count(*) FROM jobs_data"), "0");
    // With the row gone, a further delete reports kJdbErrNotFound instead of success.
    EXPECT_EQ(JDB_DeleteJob(job.c_str(), false), kJdbErrNotFound);
}

TEST_F(ServiceTest, LockOfBothDatabasesAnswersForTheOwnInternalLock) {
    // A share makes the job database and an entry makes the history database; both files must
    // exist before their control records can be read.
    ASSERT_EQ(AddShare(Guid(1)), 0u);
    ASSERT_EQ(AddEntry(Guid(2), "", 0, 4, 2), 0u);
    // The control record of an unlocked job database. It is compared before the lock and after the
    // release, so the release must restore it exactly.
    const std::string free165 = core_test::ControlHex(kJobDbVersionData);
    ASSERT_EQ(core_test::ControlOf(Jobs()), free165);

    ASSERT_EQ(JDB_LockUnlock(true, true), 0u);
    // Both files name this process as an internal holder.
    for (const std::string& f : {Jobs(), History()}) {
        // The text is "165|" followed by hex digits, two to a byte, so every offset below is 4
        // plus twice the byte offset.
        const std::string hex = core_test::ControlOf(f);
        ASSERT_EQ(hex.substr(0, 4), "165|") << f;
        // The process record starts at byte 8: flags, then the pid.
        const std::string flags = hex.substr(4 + 16, 2);
        EXPECT_EQ(flags, "02") << f;
        const uint32_t pid = uint32_t(::getpid());
        // Eight hex digits and the terminating zero. The pid is stored low byte first: 4660, which
        // is 0x1234, reads "34120000".
        char le[9];
        std::snprintf(le, sizeof le, "%02X%02X%02X%02X", pid & 0xFF, (pid >> 8) & 0xFF,
                      (pid >> 16) & 0xFF, pid >> 24);
        // Byte 9 of the record, just after the flags byte, begins at hex digit 18.
        EXPECT_EQ(hex.substr(4 + 18, 8), le) << f;
    }
    // A second request by the holder counts as done.
    EXPECT_EQ(JDB_LockUnlock(true, true), 0u);
    // One release is enough after two lock requests, so the lock does not count its requests.
    EXPECT_EQ(JDB_LockUnlock(false, true), 0u);
    EXPECT_EQ(core_test::ControlOf(Jobs()), free165);
    EXPECT_EQ(core_test::ControlOf(History()), core_test::ControlHex(kJobDbVersionHistory));
    // The report database is never locked.
    EXPECT_NE(::access(Reports().c_str(), F_OK), 0);
}

TEST_F(ServiceTest, ExportReplacesTheTargetAndCarriesOnlyTheSharesItsJobsUse) {
    const std::string used = Guid(10), unused = Guid(11);
    ASSERT_EQ(AddShare(used), 0u);
    ASSERT_EQ(AddShare(unused), 0u);
    ASSERT_EQ(AddJob(Guid(1), used), 0u);
    // This job uses no share, so its export must carry none, although two are stored.
    ASSERT_EQ(AddJob(Guid(2), ""), 0u);
    const std::string target = m_folder->dir.path() + "/export.db";

    // A first export of one job, then one of the other into the same file:
    // the second replaces the first.
    _STUB_JOB_QUERY_INFO q{};
    // The GUID limits the export to this one job.
    Stub_JobSupp::Stub_JobSupp_Str2JobGuid(Guid(1).c_str(), &q.jobGuid);
    std::snprintf(q.file.path, sizeof q.file.path, "%s", target.c_str());
    ASSERT_EQ(JDB_ImportExportJobList(nullptr, &q, false, nullptr), 0u);
    // The query record holds items after the call, so it is released before the next one is used.
    Stub_JobSupp::Stub_JobSupp_ReleaseJobItems(&q, nullptr);
    EXPECT_EQ(Sql(target, "SELECT job_guid FROM jobs_data"), Guid(1));
    // A single row with the used share shows that the unused one was left out.
    EXPECT_EQ(Sql(target, "SELECT job_unc_guid FROM jobs_unc"), used);

    _STUB_JOB_QUERY_INFO q2{};
    Stub_JobSupp::Stub_JobSupp_Str2JobGuid(Guid(2).c_str(), &q2.jobGuid);
    std::snprintf(q2.file.path, sizeof q2.file.path, "%s", target.c_str());
    ASSERT_EQ(JDB_ImportExportJobList(nullptr, &q2, false, nullptr), 0u);
    Stub_JobSupp::Stub_JobSupp_ReleaseJobItems(&q2, nullptr);
    EXPECT_EQ(Sql(target, "SELECT job_guid FROM jobs_data"), Guid(2));
    // The first export put one share into this file, so a count of 0 shows that the old contents
    // were replaced and not added to.
    EXPECT_EQ(Sql(target, "SELECT count(*) FROM jobs_unc"), "0");
    EXPECT_EQ(Sql(target, "PRAGMA integrity_check"), "ok");

    // A file that is no database of ours is left as it is.
    const std::string foreign = m_folder->dir.path() + "/notes.txt";
    ASSERT_TRUE(plat::testing::WriteFile(foreign, "my notes\n"));
    _STUB_JOB_QUERY_INFO q3{};
    std::snprintf(q3.file.path, sizeof q3.file.path, "%s", foreign.c_str());
    // Any error will do; what counts is the comparison of the file's contents that follows.
    EXPECT_NE(JDB_ImportExportJobList(nullptr, &q3, false, nullptr), 0u);
    Stub_JobSupp::Stub_JobSupp_ReleaseJobItems(&q3, nullptr);
    EXPECT_EQ(plat::testing::ReadFile(foreign), "my notes\n");
}

TEST_F(ServiceTest, ImportBringsTheJobsAndTheirShares) {
    const std::string share = Guid(10);
    ASSERT_EQ(AddShare(share), 0u);
    ASSERT_EQ(AddJob(Guid(1), share), 0u);
    const std::string target = m_folder->dir.path() + "/export.db";
    // No job GUID is set here, so the export is not limited to a single job.
    _STUB_JOB_QUERY_INFO q{};
    std::snprintf(q.file.path, sizeof q.file.path, "%s", target.c_str());
    ASSERT_EQ(JDB_ImportExportJobList(nullptr, &q, false, nullptr), 0u);
    Stub_JobSupp::Stub_JobSupp_ReleaseJobItems(&q, nullptr);

    // A second installation imports the file.
    JDB_FreeService();
    // Moved and not reset, because the export file lies in the first folder and must last until
    // the import has read it. NewFolder would otherwise destroy that folder when it assigns
    // m_folder.
    auto first = std::move(m_folder);
    NewFolder();
    _STUB_JOB_QUERY_INFO in{};
    std::snprintf(in.file.path, sizeof in.file.path, "%s", target.c_str());
    // The same function imports when its third argument is true, and it fills the query with the
    // jobs it took over.
    ASSERT_EQ(JDB_ImportExportJobList(nullptr, &in, true, nullptr), 0u);
    EXPECT_EQ(svc_test::V(in.count), 1u);
    Stub_JobSupp::Stub_JobSupp_ReleaseJobItems(&in, nullptr);
    EXPECT_EQ(Sql(Jobs(), "SELECT job_guid FROM jobs_data"), Guid(1));
    // The new installation never had AddShare called, so the share can only come from the imported
    // file.
    EXPECT_EQ(Sql(Jobs(), "SELECT job_unc_guid FROM jobs_unc"), share);
}

// The entry has to outlive the objects: it is written, the service is released, and the next read
// must open the file again without any setup call.
TEST_F(ServiceTest, FreeServiceThenUseMakesTheObjectsAgain) {
    const std::string entry = Guid(5);
    ASSERT_EQ(AddEntry(entry, "", 0, 4, 2), 0u);
    StubJobDb* before = JDB_GetStubJobDb(kJdbKindHistory, nullptr, false);
    ASSERT_NE(before, nullptr);
    JDB_FreeService();
    JDB_FreeService();  // twice is harmless
    char job[64] = {};
    uint64_t start = kJdbNoTime;
    EXPECT_EQ(JDB_GetJobHistory(entry.c_str(), job, nullptr, &start, nullptr, nullptr, nullptr,
                                nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                nullptr, kJobHistoryFilterNone, nullptr),
              0u);
    // The default start of AddEntry, read back from the file through a newly made object.
    EXPECT_EQ(start, 1700000000u);
    EXPECT_NE(JDB_GetStubJobDb(kJdbKindHistory, nullptr, false), nullptr);
}

TEST_F(ServiceTest, ArchivesReachTheDatabasesOnceTheServiceIsUsed) {
    // SetUp has already installed the archive calls, so they are removed here to get back to the
    // state before any use.
    VD_Arc_SetJobSupport(nullptr);
    const std::string entry = Guid(7);
    _GUID g{};
    Stub_JobSupp::Stub_JobSupp_Str2JobGuid(entry.c_str(), &g);
    // Before any use the archives get the "not found" answers.
    EXPECT_EQ(Stub_JobSupp_Jdb::Stub_JobSupp_Jdb_JobHistory_ReadVDArc(
                  &g, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
              kJdbErrNotFound);
    // This first use of the service is what installs the support again; the test itself makes no
    // install call.
    ASSERT_EQ(AddEntry(entry, "", Stub_JobSupp_Jdb::kJobHistoryCtrlHasArchive, 1, 2, 77), 0u);
    EXPECT_NE(VD_Arc_GetJobSupport(), nullptr);
    uint64_t start = 0;
    _GUID base{};
    // The same entry GUID that gave kJdbErrNotFound above is now found.
    EXPECT_EQ(Stub_JobSupp_Jdb::Stub_JobSupp_Jdb_JobHistory_ReadVDArc(
                  &g, 0, nullptr, nullptr, nullptr, nullptr, &start, &base, nullptr),
              0u);
    EXPECT_EQ(start, 1700000000u);
    // The lock call is the databases' own now.
    EXPECT_EQ(Stub_JobSupp_Jdb::Stub_JobSupp_Jdb_LockUnlock(true, true), 0u);
    EXPECT_EQ(Stub_JobSupp_Jdb::Stub_JobSupp_Jdb_LockUnlock(false, true), 0u);
    // After lock and release through the archives' call, the history database must again hold its
    // unlocked control record.
    EXPECT_EQ(core_test::ControlOf(History()), core_test::ControlHex(kJobDbVersionHistory));
}

}  // namespace
