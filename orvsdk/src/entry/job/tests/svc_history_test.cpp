// History entries: runs, their preparation, archive entries read by
// archive GUID, and the archives of a job turned into stand-alone ones.
#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <string>
#include <vector>

#include "entry/job/job_process.h"
#include "entry/job/job_supp_history.h"
#include "entry/job/job_supp_jdb.h"
#include "entry/job/tests/svc_kit.h"
#include "runtime/log_api.h"
#include "stub1/vdarc/vdarccore_list.h"
#include "stub1/vdarc/vdarccore_records.h"

namespace {

using svc_test::_JOB_DATA_CONTROL_INFO;
using svc_test::_JOB_HISTORY_CONTROL_INFO;
using svc_test::Guid;
using svc_test::ServiceTest;
using namespace Stub_JobSupp_Jdb;

// Passed with its sizeof wherever a test starts a run; the call that ends a run passes null and 0
// in its place.
const uint8_t kOperation[] = {16, 0, 0, 0, 1, 1, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};

// The start argument is kJdbNoTime, so the stored start has to come from the clock at the time of
// the call.
TEST_F(ServiceTest, RunEntryWithoutStartTimeGetsNow) {
    _JOB_DATA_CONTROL_INFO job{};
    Stub_JobSupp_Jdb_InitJobDataControl(&job);
    job.flags |= kJobCtrlFlagBackupSet;
    char guid[64] = {};
    // Taken before the call, so a start read from the clock inside it cannot be smaller. The
    // comparison is done in the query and gives a fixed 1, so the expected row needs no exact
    // time.
    const uint64_t before = uint64_t(std::time(nullptr));
    ASSERT_EQ(Stub_JobSupp_Jdb_JobHistory_Create(nullptr, 0, 833, kJdbErrTerminated, 0, nullptr,
                                                 guid, &job, Guid(1).c_str(), nullptr, nullptr,
                                                 kOperation, sizeof kOperation, kJdbNoTime),
              0u);
    // A GUID text is 32 hex digits and 4 hyphens; the buffer was zeroed, so the length also shows
    // that the call filled it.
    ASSERT_EQ(std::strlen(guid), 36u);
    // The job control record now names the new entry.
    char current[64] = {};
    Stub_JobSupp::Stub_JobSupp_JobGuid2Str(job.currentHistoryGuid, current, false);
    EXPECT_STREQ(current, guid);
    // One text row comes back with its columns joined by a bar, so a single comparison checks all
    // five values.
    const std::string row =
        Sql(History(), "SELECT job_guid, job_start_time >= " + std::to_string(before) +
                           ", job_history_state, job_result, job_arc_type FROM "
                           "jobs_history WHERE job_history_guid = '" +
                           guid + "'");
    // Failed (stored 5) until the run ends; a backup-set archive (stored 0).
    EXPECT_EQ(row, Guid(1) + "|1|5|" + std::to_string(kJdbErrTerminated) + "|0");
}

TEST_F(ServiceTest, PreparedRunKeepsItsEntryAndStart) {
    const std::string entry = Guid(9), jobGuid = Guid(1);
    // The stored entry starts at 4242, a value that differs from the 9999 passed to Create below,
    // so the final query can tell which of the two was kept.
    ASSERT_EQ(AddEntry(entry, jobGuid, 0, 6, 2, 0, nullptr, 0, nullptr, nullptr, 4242), 0u);
    _JOB_DATA_CONTROL_INFO job{};
    Stub_JobSupp_Jdb_InitJobDataControl(&job);
    // Unlike in the test above, the control record reaches Create with its process information
    // filled in and with currentHistoryGuid already naming a stored entry.
    Stub_JobSupp::Stub_JobSupp_FillProcessInfo(&job.process, false, true, false);
    Stub_JobSupp::Stub_JobSupp_Str2JobGuid(entry.c_str(),
                                           reinterpret_cast<_GUID*>(job.currentHistoryGuid));
    char guid[64] = {};
    ASSERT_EQ(Stub_JobSupp_Jdb_JobHistory_Create(nullptr, 0, 833, kJdbErrTerminated, 0, nullptr,
                                                 guid, &job, jobGuid.c_str(), nullptr, nullptr,
                                                 kOperation, sizeof kOperation, 9999),
              0u);
    // The GUID handed out is that of the prepared entry, not a fresh one.
    EXPECT_EQ(std::string(guid), entry);
    // A count of 1 rules out a second row, and 4242 shows that the start already stored wins over
    // the 9999 of the call.
    EXPECT_EQ(Sql(History(), "SELECT count(*), job_start_time FROM jobs_history"), "1|4242");
}

TEST_F(ServiceTest, EndOfRunUpdatesTheJobsCurrentEntry) {
    _JOB_DATA_CONTROL_INFO job{};
    Stub_JobSupp_Jdb_InitJobDataControl(&job);
    char guid[64] = {};
    // This call makes the entry and leaves its GUID in job.currentHistoryGuid. The same job record
    // must go into the next call, since that call is given no other reference to the entry.
    ASSERT_EQ(Stub_JobSupp_Jdb_JobHistory_Create(nullptr, 0, 833, kJdbErrTerminated, 0, nullptr,
                                                 guid, &job, Guid(1).c_str(), nullptr, nullptr,
                                                 kOperation, sizeof kOperation, 1234),
              0u);
    _JOB_HISTORY_CONTROL_INFO* ctrl = nullptr;
    // The end of the run passes no operation and no start time, and asks for the control record
    // through &ctrl. The row is later expected to hold kEngVolumeLockedByOther for the
    // kBioErrRestartNeeded given here, so the stored result is not simply the argument.
    ASSERT_EQ(Stub_JobSupp_Jdb_JobHistory_Create(nullptr, 0, 833, kBioErrRestartNeeded, 0, &ctrl,
                                                 nullptr, &job, Guid(1).c_str(), nullptr, nullptr,
                                                 nullptr, 0, kJdbNoTime),
              0u);
    ASSERT_NE(ctrl, nullptr);
    EXPECT_EQ(svc_test::V(ctrl->version), kJobHistoryCtrlVersion);
    // No end time is passed in, so the call itself has to supply one.
    EXPECT_NE(svc_test::V(ctrl->endTime), kJdbNoTime);
    // The control record belongs to the caller and is an array allocation, hence delete[].
    delete[] ctrl;
    // One entry, its result as a job records it, its start kept.
    EXPECT_EQ(Sql(History(), "SELECT count(*), job_result, job_start_time FROM jobs_history"),
              "1|" + std::to_string(api::kEngVolumeLockedByOther) + "|1234");
}

TEST_F(ServiceTest, ArchiveEntryIsFoundByArchiveGuidWhenNoHistoryGuidIsGiven) {
    // The ten bytes after the fixed structure show that a descriptor is stored and read back at
    // its full length, not cut to sizeof(VDArc).
    std::vector<uint8_t> arc(sizeof(VD_Arc::VDArc) + 10, 0xA5);
    // The whole buffer holds the 0xA5 pattern at this point, so the length field needs a real
    // value before the descriptor is stored.
    reinterpret_cast<VD_Arc::VDArc*>(arc.data())->length = uint32_t(arc.size());
    // AddEntry takes the reference as a bare pointer and passes on a fixed size of 3168, so the
    // vector must hold at least that many bytes.
    std::vector<uint8_t> ref(3168, 0);
    ref[40] = 2;
    // The 3 is expected twice below: at the same offset of the reference read back, and as the
    // result of ReadVDArcIndex.
    ref[2428] = 3;
    const std::string entry = Guid(3);
    // The entry names itself as its base, which is why the base GUID read below must equal the
    // entry. The empty job text is stored as no job at all.
    ASSERT_EQ(AddEntry(entry, "", kJobHistoryCtrlHasArchive, 1, 2, 0x1234, arc.data(), arc.size(),
                       ref.data(), entry.c_str()),
              0u);
    // A null pointer and an all-zero GUID must both count as no history GUID, so that the search
    // falls back to the archive GUID 0x1234 in both rounds.
    for (const bool zeroGuid : {false, true}) {
        _GUID none{};
        void* a = nullptr;
        void* r = nullptr;
        // Starts at 1 so that the expected 0 proves the call wrote it.
        uint64_t size = 1;
        _GUID base{};
        ASSERT_EQ(Stub_JobSupp_Jdb_JobHistory_ReadVDArc(zeroGuid ? &none : nullptr, 0x1234, &a, &r,
                                                        nullptr, nullptr, nullptr, &base, &size),
                  0u);
        ASSERT_NE(a, nullptr);
        // Compares all bytes, the ten behind the structure included.
        EXPECT_EQ(std::memcmp(a, arc.data(), arc.size()), 0);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(static_cast<uint8_t*>(r)[2428], 3);
        EXPECT_EQ(size, 0u);  // the control record keeps no size
        char text[64] = {};
        Stub_JobSupp::Stub_JobSupp_JobGuid2Str(&base, text, false);
        EXPECT_EQ(std::string(text), entry);
        // The descriptor and the reference are the caller's and are released with free, unlike the
        // control records, which need delete[]. Each round gets its own pair.
        std::free(a);
        std::free(r);
    }
    EXPECT_EQ(Stub_JobSupp_Jdb_JobHistory_ReadVDArcIndex(entry.c_str()), 3u);
    // With all outputs null the call still reports whether the entry exists; 0x9999 was never
    // stored.
    EXPECT_EQ(Stub_JobSupp_Jdb_JobHistory_ReadVDArc(nullptr, 0x9999, nullptr, nullptr, nullptr,
                                                    nullptr, nullptr, nullptr, nullptr),
              kJdbErrNotFound);
    // This function returns the index itself, so an unknown entry shows as kJdbNoValue and not as
    // an error code.
    EXPECT_EQ(Stub_JobSupp_Jdb_JobHistory_ReadVDArcIndex(Guid(77).c_str()), kJdbNoValue);
}

TEST_F(ServiceTest, UpdateToSingleWalksAllPages) {
    const std::string job = Guid(1);
    // The count is meant to exceed one page of the history list; lowering it could leave the step
    // to the next page untested. Guid(100) to Guid(124) stay clear of the two extra entries below.
    for (unsigned i = 0; i < 25; ++i) {
        ASSERT_EQ(AddEntry(Guid(100 + i), job, kJobHistoryCtrlHasArchive, 1, 1), 0u);
    }
    // Entries without an archive and of another job stay as they are.
    ASSERT_EQ(AddEntry(Guid(200), job, 0, 1, 1), 0u);
    // Each extra entry misses one condition: Guid(200) has the right job but no archive flag,
    // Guid(201) has the flag but belongs to Guid(2).
    ASSERT_EQ(AddEntry(Guid(201), Guid(2), kJobHistoryCtrlHasArchive, 1, 1), 0u);
    // Expected to change the 25 entries of the loop and neither of the other two.
    ASSERT_EQ(Stub_JobSupp_Jdb_JobHistory_UpdateToSingle(
                  nullptr, job.c_str(), kJobHistoryFilterNotHistory, 2, 0, nullptr),
              0u);
    // Type 2 is stored as 1.
    EXPECT_EQ(Sql(History(), "SELECT count(*) FROM jobs_history WHERE job_arc_type = 1"), "25");
    // AddEntry wrote type 1, which is stored as 0, so two zeros mean both rows kept their type.
    // Rows are separated by a line break in the result.
    EXPECT_EQ(Sql(History(), "SELECT job_arc_type FROM jobs_history WHERE job_history_guid IN ('" +
                                 Guid(200) + "', '" + Guid(201) + "')"),
              "0\n0");
    // The states were not touched.
    EXPECT_EQ(Sql(History(), "SELECT count(*) FROM jobs_history WHERE job_history_state = 0"),
              "27");
}

TEST_F(ServiceTest, MarkingAnArchiveEntryHistoryAndItsIntegrity) {
    const std::string entry = Guid(3);
    // The archive GUID 0x77 serves the first update below, the history GUID the second, so both
    // ways of naming an entry are used.
    ASSERT_EQ(AddEntry(entry, "", kJobHistoryCtrlHasArchive, 1, 2, 0x77), 0u);
    // The check result goes in by address, and a null pointer there means none is given, as in the
    // second update.
    unsigned check = api::kEngDiskNotFound;
    ASSERT_EQ(Stub_JobSupp_Jdb_JobHistory_UpdateVDArc(0x77, nullptr, 0, nullptr, 0, nullptr, 0,
                                                      nullptr, &check, false, false, false),
              0u);
    _JOB_HISTORY_CONTROL_INFO* ctrl = nullptr;
    ASSERT_EQ(Stub_JobSupp_Jdb_JobHistory_GetCtrl(entry.c_str(), &ctrl), 0u);
    ASSERT_NE(ctrl, nullptr);
    EXPECT_EQ(svc_test::V(ctrl->checkResult), uint32_t(api::kEngDiskNotFound));
    // AddEntry stored kJdbNoTime here and the update was given no time, so the call must have set
    // it along with the result.
    EXPECT_NE(svc_test::V(ctrl->checkTime), kJdbNoTime);
    delete[] ctrl;
    _GUID g{};
    Stub_JobSupp::Stub_JobSupp_Str2JobGuid(entry.c_str(), &g);
    // Here the archive GUID is 0 and the entry is found by its history GUID. No check result is
    // passed, so the one stored before has to survive.
    ASSERT_EQ(Stub_JobSupp_Jdb_JobHistory_UpdateVDArc(0, nullptr, 0, nullptr, 0, nullptr, 0, &g,
                                                      nullptr, false, true, false),
              0u);
    // History (stored 2), flags marked with a clear value.
    EXPECT_EQ(Sql(History(), "SELECT job_history_state FROM jobs_history"), "2");
    _JOB_HISTORY_CONTROL_INFO* marked = nullptr;
    ASSERT_EQ(JDB_GetJobHistory(entry.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                &marked, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                nullptr, kJobHistoryFilterNone, nullptr),
              0u);
    ASSERT_NE(marked, nullptr);
    // Both bits are masked and only the first may remain: the entry is marked, and the value bit
    // that goes with the mark is clear.
    EXPECT_EQ(marked->flags & (kJobHistoryCtrlFlagsMarked | kJobHistoryCtrlMarkedValue),
              kJobHistoryCtrlFlagsMarked);
    // The second update rewrote the flags without losing the earlier check result.
    EXPECT_EQ(svc_test::V(marked->checkResult), uint32_t(api::kEngDiskNotFound));
    delete[] marked;
}

TEST_F(ServiceTest, ArchiveReferenceOfARunWithoutInformationIsItsOwnBase) {
    const std::string entry = Guid(3);
    // No reference buffer and no base are stored, so whatever the query finds in those columns
    // comes from the update.
    ASSERT_EQ(AddEntry(entry, Guid(1), 0, 6, 1), 0u);
    // With null information the entry becomes its own base, and a full reference record of 3168
    // bytes is still written, carrying index 4.
    ASSERT_EQ(Stub_JobSupp_Jdb_JobHistory_UpdateVDArcRef(entry.c_str(), 4, nullptr), 0u);
    EXPECT_EQ(Sql(History(),
                  "SELECT job_arc_base_history_guid, job_arc_index, "
                  "length(job_add_buf2) FROM jobs_history"),
              entry + "|4|3168");
    EXPECT_EQ(Stub_JobSupp_Jdb_JobHistory_ReadVDArcIndex(entry.c_str()), 4u);
    // An empty entry GUID is accepted and gives 0, unlike the general update in the next test,
    // which answers kEngBadParam.
    EXPECT_EQ(Stub_JobSupp_Jdb_JobHistory_UpdateVDArcRef("", 4, nullptr), 0u);
}

TEST_F(ServiceTest, UpdateNamingNoEntryChangesNothing) {
    // Two rows are needed: an update that lost its condition would change both and the last count
    // would fall to 0.
    ASSERT_EQ(AddEntry(Guid(1), "", 0, 1, 2), 0u);
    ASSERT_EQ(AddEntry(Guid(2), "", 0, 1, 2), 0u);
    // Differs from the state 1 of the stored entries, so an update that went through would be
    // visible.
    const uint8_t history = 4;
    // The cast gives both list elements the same type; nullptr next to a string literal would not
    // let the list's type be deduced.
    for (const char* none : {static_cast<const char*>(nullptr), ""}) {
        EXPECT_EQ(JDB_CreateUpdateJobHistory(
                      false, none, &history, nullptr, 0, nullptr, nullptr, kJdbNoTime, kJdbNoValue,
                      nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, kJdbNoValue, nullptr,
                      nullptr, nullptr, nullptr, nullptr, nullptr, kJobHistoryFilterNotHistory),
                  api::kEngBadParam);
    }
    // Neither an archive GUID nor a history GUID is given, so the archive update has to refuse as
    // well.
    EXPECT_EQ(Stub_JobSupp_Jdb_JobHistory_UpdateVDArc(0, nullptr, 0, nullptr, 0, nullptr, 0,
                                                      nullptr, nullptr, true, false, false),
              api::kEngBadParam);
    EXPECT_EQ(Sql(History(), "SELECT count(*) FROM jobs_history WHERE job_history_state = 0"), "2");
}

}  // namespace

namespace {

TEST_F(ServiceTest, ArchiveEntryOfAKnownArchiveRecordsItsDescriptor) {
    VD_Arc::VDArc* desc = VD_Arc::VD_Arc_AllocVDArc(sizeof(VD_Arc::VDArc));
    ASSERT_NE(desc, nullptr);
    // Equal self and base GUIDs with chain number 0 describe an archive that starts its own chain,
    // which is why the new entry must become its own base.
    desc->self.guid = 0x7100;
    desc->base.guid = 0x7100;
    desc->chainNumber = 0;
    desc->flags = 0x4000;  // a jobs-database backup
    _VIRTUAL_DRIVES_ARCHIVE_SELECTOR sel{};
    sel.imageId = 0x7100;
    std::snprintf(sel.location.path, sizeof sel.location.path, "%s/arc/arc.vfi",
                  m_folder->dir.path().c_str());
    // The archive has to be in the list before Create runs, because Create takes the descriptor
    // from there. The 4096 given here comes back as arcSize in the control record.
    ASSERT_NE(VD_Arc::VD_Arc_VDArcList_AddUpdateItem(nullptr, false, desc, &sel, 4096), nullptr);
    char guid[64] = {};
    // No job record and an empty job GUID are passed; the selector alone decides what is recorded.
    // The 3 is expected again as retentionResult.
    ASSERT_EQ(Stub_JobSupp_Jdb_JobHistory_Create(nullptr, 0, 0, 0, 3, nullptr, guid, nullptr, "",
                                                 nullptr, &sel, nullptr, 0, kJdbNoTime),
              0u);
    // The selector names the new entry; the entry is its own base.
    char back[64] = {};
    Stub_JobSupp::Stub_JobSupp_JobGuid2Str(sel.jobGuid1, back, false);
    EXPECT_STREQ(back, guid);
    // The fourth column is a comparison and gives 1 when the entry is its own base. The archive
    // GUID is stored as a number, so 0x7100 reads back as 28928.
    EXPECT_EQ(Sql(History(),
                  "SELECT job_history_state, job_oper_code, job_arc_guid, "
                  "job_arc_base_history_guid = job_history_guid, length(job_add_buf1) "
                  "FROM jobs_history"),
              "0|10|" + std::to_string(0x7100) + "|1|" + std::to_string(sizeof(VD_Arc::VDArc)));
    _JOB_HISTORY_CONTROL_INFO* ctrl = nullptr;
    ASSERT_EQ(Stub_JobSupp_Jdb_JobHistory_GetCtrl(guid, &ctrl), 0u);
    ASSERT_NE(ctrl, nullptr);
    // Both flags must be set, so the masked value is compared with the whole mask and not just
    // with zero.
    EXPECT_EQ(ctrl->flags & (kJobHistoryCtrlHasArchive | kJobHistoryCtrlExistingArchive),
              kJobHistoryCtrlHasArchive | kJobHistoryCtrlExistingArchive);
    EXPECT_EQ(svc_test::V(ctrl->arcSize), 4096u);
    EXPECT_EQ(svc_test::V(ctrl->retentionResult), 3u);
    delete[] ctrl;

    // Registered again, the archive's entry is updated, not doubled.
    char again[64] = {};
    // The same selector goes in again, now also carrying the entry's GUID from the first call.
    ASSERT_EQ(Stub_JobSupp_Jdb_JobHistory_Create(nullptr, 0, 0, 0, 0, nullptr, again, nullptr, "",
                                                 nullptr, &sel, nullptr, 0, kJdbNoTime),
              0u);
    EXPECT_STREQ(again, guid);
    EXPECT_EQ(Sql(History(), "SELECT count(*) FROM jobs_history"), "1");
    // Takes back the AddUpdateItem above, so the list does not keep this test's archive.
    VD_Arc::VD_Arc_VDArcList_DeleteItemBy_VDGuid(0x7100);

    // An archive the list cannot find leaves no entry.
    _VIRTUAL_DRIVES_ARCHIVE_SELECTOR lost{};
    // Nothing was created under this path and no image GUID is set, so the selector matches no
    // list item.
    std::snprintf(lost.location.path, sizeof lost.location.path, "%s/none/none.vfi",
                  m_folder->dir.path().c_str());
    EXPECT_NE(Stub_JobSupp_Jdb_JobHistory_Create(nullptr, 0, 0, 0, 0, nullptr, nullptr, nullptr, "",
                                                 nullptr, &lost, nullptr, 0, kJdbNoTime),
              0u);
    EXPECT_EQ(Sql(History(), "SELECT count(*) FROM jobs_history"), "1");
}

}  // namespace
