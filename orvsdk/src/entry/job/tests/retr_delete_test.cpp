// Deleting stored jobs: what each flag leaves in the databases, the
// history kept as single archives, and a backup job whose archives cannot
// be cleared staying in place.
#include <gtest/gtest.h>

#include <string>

#include "entry/job/job_supp_delete.h"
#include "entry/job/tests/acts_fixture.h"
#include "entry/job/tests/retr_kit.h"

namespace {

using retr_test::_JOB_DATA_CONTROL_INFO;
using retr_test::RetrTest;
using Stub_JobSupp::Stub_JobSupp_DeleteJob;
using Stub_JobSupp_Jdb::kJobCtrlFlagMadeArchive;
using svc_test::Guid;

std::string JobRow(const std::string& guid) {
    return "job_guid = '" + guid + "'";
}

TEST_F(RetrTest, EachFlagLeavesTheDatabaseAsItSays) {
    struct Case {
        const char* what;
        bool schedulerOnly;
        bool disableOnly;
        const char* jobsLeft;
    };
    const Case cases[] = {
        {"plain delete", false, false, "0"},
        {"scheduler only", true, false, "1"},
        {"disable only", false, true, "1"},
    };
    unsigned n = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string job = Guid(n++);
        ASSERT_EQ(AddJob(job, ""), 0u);
        EXPECT_EQ(Stub_JobSupp_DeleteJob(nullptr, job.c_str(), true, c.schedulerOnly, c.disableOnly,
                                         false, nullptr),
                  0u);
        EXPECT_EQ(Count("jobs_data", JobRow(job)), c.jobsLeft);
    }
    // A job that is not there: its read failure is the answer, with every flag.
    for (bool schedulerOnly : {false, true}) {
        EXPECT_EQ(Stub_JobSupp_DeleteJob(nullptr, Guid(99).c_str(), false, schedulerOnly, false,
                                         false, nullptr),
                  kJdbErrNotFound);
    }
    EXPECT_EQ(Stub_JobSupp_DeleteJob(nullptr, "", false, false, false, false, nullptr),
              api::kEngBadParam);
}

TEST_F(RetrTest, ArchivesOfADeletedJobStayInTheHistoryAsSingleOnes) {
    const std::string job = Guid(1);
    _JOB_DATA_CONTROL_INFO ctrl{};
    Stub_JobSupp_Jdb::Stub_JobSupp_Jdb_InitJobDataControl(&ctrl);
    ctrl.flags = kJobCtrlFlagMadeArchive;
    ASSERT_EQ(AddJob(job, "", &ctrl), 0u);
    ASSERT_EQ(AddEntry(Guid(100), job, Stub_JobSupp_Jdb::kJobHistoryCtrlHasArchive, 1, 0), 0u);
    ASSERT_EQ(AddEntry(Guid(101), job, 0, 1, 0), 0u);
    ASSERT_EQ(AddEntry(Guid(102), Guid(2), Stub_JobSupp_Jdb::kJobHistoryCtrlHasArchive, 1, 0), 0u);

    // Act 858 has no archives of its own to clear: the wish changes nothing.
    ASSERT_EQ(Stub_JobSupp_DeleteJob(nullptr, job.c_str(), true, false, false, false, nullptr), 0u);
    EXPECT_EQ(Count("jobs_data", JobRow(job)), "0");
    // Single archives are stored as type 1; the run entry and the other
    // job's archive keep theirs.
    EXPECT_EQ(Sql(History(), "SELECT job_history_guid, job_arc_type FROM jobs_history ORDER BY 1"),
              Guid(100) + "|1\n" + Guid(101) + "|0\n" + Guid(102) + "|0");
}

TEST_F(RetrTest, BackupJobWhoseArchivesCannotBeClearedStays) {
    const std::string job = Guid(1);
    const std::string folder = m_folder->dir.path() + "/sets";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    _BACKUP_TO_VIRTUAL_DRIVES_INFO backup{};
    auto* target = reinterpret_cast<_STUB_FILE_INFO*>(backup.raw + 15);
    std::snprintf(target->path, sizeof target->path, "%s", folder.c_str());
    backup.set_u32(_BACKUP_TO_VIRTUAL_DRIVES_INFO::kOffItemsNumber, 1);
    ASSERT_EQ(AddActJob(job, 833, backup.raw, kJobCtrlFlagMadeArchive), 0u);
    ASSERT_EQ(AddEntry(Guid(100), job, Stub_JobSupp_Jdb::kJobHistoryCtrlHasArchive, 1, 0), 0u);

    // Without the engine no archive can be cleared.
    EXPECT_NE(Stub_JobSupp_DeleteJob(nullptr, job.c_str(), true, false, false, false, nullptr), 0u);
    EXPECT_EQ(Count("jobs_data", JobRow(job)), "1");
    EXPECT_EQ(Sql(History(), "SELECT job_arc_type FROM jobs_history"), "0");
    // Without the wish to clear them the job goes, its archives stay.
    EXPECT_EQ(Stub_JobSupp_DeleteJob(nullptr, job.c_str(), false, false, false, false, nullptr),
              0u);
    EXPECT_EQ(Count("jobs_data", JobRow(job)), "0");
    EXPECT_EQ(Sql(History(), "SELECT job_arc_type FROM jobs_history"), "1");
}

}  // namespace

namespace {

using job_acts_test::JobEngineTest;

// With the engine: the clear of a backup job's folders runs and leaves what
// the history does not record as the job's.
TEST_F(JobEngineTest, DeletingABackupJobClearsOnlyItsOwnArchives) {
    const std::string job = Guid(7);
    const std::string sets = m_work / "sets";
    const std::string stray = sets + "/other";
    ASSERT_EQ(::mkdir(sets.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(stray.c_str(), 0700), 0);
    ASSERT_TRUE(plat::testing::WriteFile(stray + "/archive.vfi", "not ours"));

    _BACKUP_TO_VIRTUAL_DRIVES_INFO backup{};
    auto* target = reinterpret_cast<_STUB_FILE_INFO*>(backup.raw + 15);
    std::snprintf(target->path, sizeof target->path, "%s", sets.c_str());
    backup.set_u32(_BACKUP_TO_VIRTUAL_DRIVES_INFO::kOffItemsNumber, 1);
    _JOB_DATA_CONTROL_INFO ctrl{};
    Stub_JobSupp_Jdb::Stub_JobSupp_Jdb_InitJobDataControl(&ctrl);
    ctrl.flags = kJobCtrlFlagMadeArchive;
    uint8_t* stored = nullptr;
    ASSERT_EQ(
        Stub_JobSupp_JdbOp_FillJobFromInfo(m_man, 833, backup.raw, &stored, job.c_str(), nullptr),
        0u);
    const uint64_t length = Stub_JobSupp_JdbOp_JobSize(stored, kJobRecHeaderSize);
    const uint32_t act = 833;
    const uint32_t type = 1;
    ASSERT_EQ(JDB_CreateUpdateJob(true, job.c_str(), &ctrl, sizeof ctrl, nullptr, &type, &act,
                                  stored, &length, nullptr, nullptr, nullptr, nullptr, nullptr,
                                  nullptr, nullptr, nullptr),
              0u);
    Stub_JobSupp_JdbOp_FreeJob(stored);

    EXPECT_EQ(Stub_JobSupp_DeleteJob(m_man, job.c_str(), true, false, false, true, nullptr), 0u);
    EXPECT_EQ(Sql("jdb.db", "SELECT count(*) FROM jobs_data WHERE " + JobRow(job)), "0");
    EXPECT_TRUE(plat::testing::ReadFile(stray + "/archive.vfi") == "not ours");
}

}  // namespace
