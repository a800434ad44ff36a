// Job support over the databases: a run's start and end in the control
// record, the job states a listing shows, the job states of history
// entries, reports by GUID.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>

#include "entry/job/job_process.h"
#include "entry/job/job_supp_jdb.h"
#include "entry/job/job_supp_records.h"
#include "entry/job/tests/svc_kit.h"
#include "stub1/vdarc/vdarccore_list.h"
#include "stub1/vdarc/vdarccore_records.h"

namespace {

using svc_test::_JOB_DATA_CONTROL_INFO;
using svc_test::Guid;
using svc_test::ServiceTest;
using namespace Stub_JobSupp_Jdb;

// Starts from zeroed memory and the library's own initial values, and returns the record by value,
// so a test can change one field and know that the rest is as a new job has it.
_JOB_DATA_CONTROL_INFO NewControl() {
    _JOB_DATA_CONTROL_INFO c{};
    Stub_JobSupp_Jdb_InitJobDataControl(&c);
    return c;
}

// Reads the job back from the database, so callers check what was stored and not the record they
// passed in. A failed read is reported by EXPECT, since ASSERT cannot be used in a function that
// returns a value; the caller then gets a zeroed record.
_JOB_DATA_CONTROL_INFO ReadControl(const std::string& job) {
    _JOB_DATA_CONTROL_INFO* c = nullptr;
    _JOB_DATA_CONTROL_INFO out{};
    EXPECT_EQ(JDB_GetJob(job.c_str(), &c, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                         nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
              0u);
    if (c != nullptr) {
        out = *c;
    }
    // JDB_GetJob hands over an array that the caller must delete, hence the copy into `out` first.
    // Deleting null after a failed read does nothing.
    delete[] c;
    return out;
}

// The pid of a process that has ended.
uint32_t EndedPid() {
    // The child ends at once through _exit, which skips the exit handlers and stdio buffers
    // inherited from the test process. waitpid must follow: until the child is reaped it stays a
    // zombie and its pid still counts as an existing process.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return uint32_t(pid);
}

// Lists the jobs keyed by GUID text, so tests can look one up whatever order the list comes in.
// The keys must be spelled as Guid() spells them, or the lookups miss.
std::map<std::string, _STUB_JOB_INFO> ListJobs() {
    _STUB_JOB_QUERY_INFO q{};
    EXPECT_EQ(JDB_GetJobList(nullptr, &q, false), 0u);
    std::map<std::string, _STUB_JOB_INFO> out;
    for (uint32_t i = 0; i < q.count; ++i) {
        char text[64] = {};
        Stub_JobSupp::Stub_JobSupp_JobGuid2Str(&q.items[i].jobGuid, text, false);
        out[text] = q.items[i];
        // The struct copy is shallow. Its three pointers are cleared so that no copy refers to
        // data of the list, which is released below.
        out[text].operRecord = nullptr;
        out[text].notification = nullptr;
        out[text].reporting = nullptr;
    }
    Stub_JobSupp::Stub_JobSupp_ReleaseJobItems(&q, nullptr);
    return out;
}

// Each job starts with the bit set. The first case therefore proves that a clean run clears it,
// and the other two that it survives a run with an archive and a failed run.
TEST_F(ServiceTest, StopKeepsOrClearsTheMadeArchiveBit) {
    struct Case {
        uint32_t result;
        bool madeArchive;
        bool bitAfter;
    };
    const Case cases[] = {
        {0, false, false},                     // a clean run without an archive clears it
        {0, true, true},                       // one that made an archive sets it
        {api::kEngDiskNotFound, false, true},  // a failed run leaves it alone
    };
    unsigned n = 1;
    for (const Case& c : cases) {
        const std::string job = Guid(n++);
        _JOB_DATA_CONTROL_INFO ctrl = NewControl();
        ctrl.flags |= kJobCtrlFlagMadeArchive;
        ASSERT_EQ(AddJob(job, "", &ctrl), 0u);
        // The row was added before the process and the history GUID are filled in, so these reach
        // the stop call only through `ctrl`. Both are made non-zero here so that the zeros read
        // back below mean something.
        Stub_JobSupp::Stub_JobSupp_FillProcessInfo(&ctrl.process, false, false, false);
        std::memset(ctrl.currentHistoryGuid, 0x5A, sizeof ctrl.currentHistoryGuid);
        // The second argument chooses the direction: false ends the run, true starts it. An end
        // stores the run's result and clears the process id and the current history GUID.
        ASSERT_EQ(Stub_JobSupp_Jdb_Job_StartStop(job.c_str(), false, &ctrl, c.result, c.madeArchive,
                                                 true, false, kJdbNoTime),
                  0u);
        const _JOB_DATA_CONTROL_INFO back = ReadControl(job);
        EXPECT_EQ((back.flags & kJobCtrlFlagMadeArchive) != 0, c.bitAfter) << c.result;
        EXPECT_EQ(svc_test::V(back.lastResult), c.result);
        EXPECT_EQ(svc_test::V(back.process.processId), 0u);
        const uint8_t zero[16] = {};
        EXPECT_EQ(std::memcmp(back.currentHistoryGuid, zero, 16), 0);
    }
}

// Two jobs hold the start time 1111 and are both started with 2222. The one prepared beforehand,
// with a process and a history entry in its control record, keeps 1111; the plain one takes 2222.
TEST_F(ServiceTest, StartKeepsThePreparedStartTime) {
    const std::string prepared = Guid(1), plain = Guid(2), entry = Guid(9);
    ASSERT_EQ(AddEntry(entry, prepared, 0, 6, 2), 0u);
    _JOB_DATA_CONTROL_INFO ctrl = NewControl();
    ctrl.lastStartTime = 1111;
    Stub_JobSupp::Stub_JobSupp_FillProcessInfo(&ctrl.process, false, true, false);
    // The control record keeps the GUID as raw bytes, so the parsed form is written straight into
    // them. It names the entry added above, which ties the prepared run to its history.
    Stub_JobSupp::Stub_JobSupp_Str2JobGuid(entry.c_str(),
                                           reinterpret_cast<_GUID*>(ctrl.currentHistoryGuid));
    ASSERT_EQ(AddJob(prepared, "", &ctrl), 0u);
    // The result given to a start is stored at once. Until an end replaces it, the record reads as
    // terminated, which is also what remains if the run never gets to its end.
    ASSERT_EQ(Stub_JobSupp_Jdb_Job_StartStop(prepared.c_str(), true, &ctrl, kJdbErrTerminated,
                                             false, false, false, 2222),
              0u);
    EXPECT_EQ(svc_test::V(ReadControl(prepared).lastStartTime), 1111u);
    EXPECT_EQ(svc_test::V(ReadControl(prepared).lastResult), kJdbErrTerminated);
    EXPECT_EQ(svc_test::V(ReadControl(prepared).process.processId), uint32_t(::getpid()));

    // Same old start time, but no process and no current history entry: nothing was prepared, so
    // the time passed to the start wins.
    _JOB_DATA_CONTROL_INFO other = NewControl();
    other.lastStartTime = 1111;
    ASSERT_EQ(AddJob(plain, "", &other), 0u);
    ASSERT_EQ(Stub_JobSupp_Jdb_Job_StartStop(plain.c_str(), true, &other, kJdbErrTerminated, false,
                                             false, false, 2222),
              0u);
    EXPECT_EQ(svc_test::V(ReadControl(plain).lastStartTime), 2222u);
}

TEST_F(ServiceTest, ListedJobStatesFollowTheirProcessAndLastRun) {
    struct Case {
        const char* what;
        uint32_t state;
        void (*make)(_JOB_DATA_CONTROL_INFO*);
    };
    // The first four cases put a process into the control record, and the state follows from that
    // process. The last three leave it as initialised, so the last result and the archive flag
    // decide. The lambdas capture nothing, which lets them convert to the plain function pointer
    // in Case.
    const Case cases[] = {
        {"prepared here", kJobStatePreparing,
         [](_JOB_DATA_CONTROL_INFO* c) {
             // The third argument makes the difference between preparing and running: true here,
             // false in the next case, with the same process in both.
             Stub_JobSupp::Stub_JobSupp_FillProcessInfo(&c->process, false, true, false);
         }},
        {"running here", kJobStateRunning,
         [](_JOB_DATA_CONTROL_INFO* c) {
             Stub_JobSupp::Stub_JobSupp_FillProcessInfo(&c->process, false, false, false);
         }},
        {"ended elsewhere during a run", kJobStateFailed,
         [](_JOB_DATA_CONTROL_INFO* c) {
             // A process that is gone while the record still names a current history entry means
             // that the run never reached its end, so the job is listed as failed. One non-zero
             // byte is enough to make the GUID non-null.
             c->process.processId = EndedPid();
             c->process.startTime = 1;
             c->currentHistoryGuid[0] = 1;
         }},
        {"running in a live other process", kJobStateRunning,
         [](_JOB_DATA_CONTROL_INFO* c) {
             // The parent process is sure to be another one and is normally alive during the test.
             // Its real start time is stored with the pid, unlike the made-up 1 of the case above,
             // so the pair describes a process that exists.
             c->process.processId = uint32_t(::getppid());
             c->process.startTime = Stub_JobSupp::Stub_JobSupp_GetProcessStartTime(::getppid());
             c->currentHistoryGuid[0] = 1;
         }},
        {"last run failed", kJobStateFailed,
         [](_JOB_DATA_CONTROL_INFO* c) { c->lastResult = api::kEngDiskNotFound; }},
        {"last run made an archive", kJobStateSuccess,
         [](_JOB_DATA_CONTROL_INFO* c) { c->flags |= kJobCtrlFlagMadeArchive; }},
        {"never run", kJobStateNotScheduled, [](_JOB_DATA_CONTROL_INFO*) {}},
    };
    unsigned n = 1;
    // The map points into `cases`, which outlives it.
    std::map<std::string, const Case*> byGuid;
    for (const Case& c : cases) {
        _JOB_DATA_CONTROL_INFO ctrl = NewControl();
        c.make(&ctrl);
        const std::string job = Guid(n++);
        ASSERT_EQ(AddJob(job, "", &ctrl), 0u) << c.what;
        byGuid[job] = &c;
    }
    const auto listed = ListJobs();
    // Equal sizes rule out extra jobs, and `at` below throws for a missing one, so together they
    // show that exactly the added jobs are listed.
    ASSERT_EQ(listed.size(), byGuid.size());
    for (const auto& [guid, c] : byGuid) {
        EXPECT_EQ(svc_test::V(listed.at(guid).state), c->state) << c->what;
        EXPECT_EQ(svc_test::V(listed.at(guid).nextRunTime), kJobTimeNotSet);
        EXPECT_EQ(svc_test::V(listed.at(guid).operActCode), 858u);
    }
}

TEST_F(ServiceTest, HistoryEntriesShowTheirJobsState) {
    // `gone` is never added as a job. To the listing, an entry that names a job without a row is
    // the same as one whose job was deleted.
    const std::string live = Guid(1), gone = Guid(2);
    ASSERT_EQ(AddJob(live, ""), 0u);
    ASSERT_EQ(AddEntry(Guid(10), "", 0, 4, 2), 0u);    // no job
    ASSERT_EQ(AddEntry(Guid(11), gone, 0, 4, 2), 0u);  // its job was deleted
    ASSERT_EQ(AddEntry(Guid(12), live, 0, 4, 2), 0u);  // its job is there
    _STUB_JOB_QUERY_HISTORY_INFO q{};
    PtrsList<_STUB_JOB_HISTORY_ITEM> items;
    ASSERT_EQ(JDB_GetJobHistoryList(nullptr, &q, false, nullptr, &items), 0u);
    std::map<std::string, uint32_t> state;
    for (const _STUB_JOB_HISTORY_ITEM* it : items) {
        char text[64] = {};
        Stub_JobSupp::Stub_JobSupp_JobGuid2Str(&it->historyGuid, text, false);
        // The state is copied out while the items still exist; they are released right after the
        // loop.
        state[text] = it->jobState;
    }
    Stub_JobSupp::Stub_JobSupp_ReleaseJobHistoryItems(
        static_cast<_STUB_JOB_QUERY_HISTORY_INFO*>(nullptr), &items);
    // Must come before the lookups: operator[] on a missing key would insert a 0 and compare that
    // instead of stopping here.
    ASSERT_EQ(state.size(), 3u);
    EXPECT_EQ(state[Guid(10)], kJobStateNoJob);
    EXPECT_EQ(state[Guid(11)], kJobStateDeleted);
    EXPECT_EQ(state[Guid(12)], kJobStateNotScheduled);
}

TEST_F(ServiceTest, HistoryControlOfAnotherMajorVersionIsRefused) {
    _JOB_HISTORY_CONTROL_INFO ctrl{};
    ctrl.version = 0x301;
    _STUB_JOB_HISTORY_ITEM item{};
    EXPECT_EQ(
        Stub_JobSupp_Jdb_JobHistory_FillInfo(nullptr, &item, &ctrl, "", "", "", 0, 0, 1, 0, "", "",
                                             nullptr, nullptr, nullptr, 0, nullptr, false),
        kJdbErrDataVersion);
    // Only the version differs from a freshly initialised record, so the refusal can have no other
    // cause.
    _JOB_DATA_CONTROL_INFO job = NewControl();
    job.version = 0x0504;
    _STUB_JOB_INFO jitem{};
    EXPECT_EQ(Stub_JobSupp_Jdb_Job_FillInfo(nullptr, &job, &jitem, Guid(1).c_str(), "", 1, 0,
                                            nullptr, false, nullptr, nullptr),
              kJdbErrDataVersion);
    // The item was zeroed before the call, and a refused record leaves its name empty.
    EXPECT_EQ(jitem.name[0], 0);
}

TEST_F(ServiceTest, HistoryItemTakesTheArchiveFlagsOfItsControlRecord) {
    _JOB_HISTORY_CONTROL_INFO ctrl{};
    ctrl.version = kJobHistoryCtrlVersion;
    // No archive or reference record is passed in this test, so the archive flags can come only
    // from here. 0x0002 and 0x0010 turn up as bits 8 and 12 of the item, 0x1100 together; the
    // comparison is exact, so the other two flags must not add a bit there.
    ctrl.flags = kJobHistoryCtrlHasArchive | 0x0002 | 0x0010 | kJobHistoryCtrlNotifyConfigured;
    ctrl.arcSize = 4096;
    ctrl.retentionResult = 5;
    ctrl.checkTime = 77;
    _STUB_JOB_HISTORY_ITEM item{};
    ASSERT_EQ(Stub_JobSupp_Jdb_JobHistory_FillInfo(nullptr, &item, &ctrl, Guid(3).c_str(), "", "",
                                                   10, 0, 1, 2, "", "", nullptr, nullptr, nullptr,
                                                   0, nullptr, false),
              0u);
    EXPECT_EQ(svc_test::V(item.jobState), kJobStateNoJob);
    EXPECT_NE(item.flags & kJobHistoryItemHasArchive, 0);
    EXPECT_NE(item.flags & kJobHistoryItemNotifyConfigured, 0);
    // Configured and sent are separate flags: a notification that is only configured must not show
    // as sent.
    EXPECT_EQ(item.flags & kJobHistoryItemNotifySent, 0);
    EXPECT_EQ(svc_test::V(item.archiveFlags), (1u << 8) | (1u << 12));
    EXPECT_EQ(svc_test::V(item.archiveSize), 4096u);
    EXPECT_EQ(svc_test::V(item.retentionResult), 5u);
    EXPECT_EQ(svc_test::V(item.checkTime), 77u);
    EXPECT_EQ(svc_test::V(item.jobType), 2u);  // a stand-alone archive
    // The selector names the entry itself: it is its own base.
    EXPECT_EQ(std::memcmp(item.archive.jobGuid1, &item.historyGuid, 16), 0);
}

TEST_F(ServiceTest, ReportByUnknownGuidIsNotFound) {
    _GUID g{};
    Stub_JobSupp::Stub_JobSupp_Str2JobGuid(Guid(4).c_str(), &g);
    _STUB_JOB_REPORT_ITEM out{};
    // At this point the test has stored no report at all, and the answer is still "not found" and
    // not a database error.
    EXPECT_EQ(Stub_JobSupp_Jdb_JobReport_Get(nullptr, &g, &out), kJdbErrNotFound);
    // Also once a report database with another report exists.
    const uint32_t act = 0;
    ASSERT_EQ(JDB_CreateUpdateJobReport(true, Guid(5).c_str(), Guid(6).c_str(), 10, 20, 0, &act,
                                        "a report", nullptr, nullptr),
              0u);
    // The output pointer may be null when the GUID is unknown.
    EXPECT_EQ(Stub_JobSupp_Jdb_JobReport_Get(nullptr, &g, nullptr), kJdbErrNotFound);
    _GUID there{};
    Stub_JobSupp::Stub_JobSupp_Str2JobGuid(Guid(5).c_str(), &there);
    ASSERT_EQ(Stub_JobSupp_Jdb_JobReport_Get(nullptr, &there, &out), 0u);
    EXPECT_STREQ(out.description, "a report");
    EXPECT_EQ(svc_test::V(out.endTime), 20u);
    // The report's data is allocated with malloc and belongs to the caller. Only EXPECT checks
    // stand between the lookup and this line, so a failed one does not skip the release.
    std::free(out.data);
}

TEST_F(ServiceTest, ReportsOfOtherActsAreNotDecoded) {
    const uint8_t stored[16] = {16};
    void* data = nullptr;
    uint32_t length = 0;
    // Act 833 is refused as not implemented, while act 0 below succeeds without giving any data.
    // `data` is still null at the end, so there is nothing to free.
    EXPECT_EQ(Stub_JobSupp::Stub_JobSupp_GetJobReport(nullptr, 833, stored, &data, &length),
              api::kEngNotImplemented);
    EXPECT_EQ(Stub_JobSupp::Stub_JobSupp_GetJobReport(nullptr, 0, stored, &data, &length), 0u);
    EXPECT_EQ(data, nullptr);
}

}  // namespace

namespace {

// A chain reference record: its archive's index file, its index and its
// parent's.
std::vector<uint8_t> ChainRef(const std::string& indexFile, uint32_t index, uint32_t parent) {
    // The record is a zeroed buffer viewed through VDArcRef, so fields not set below read as 0.
    // For index 2 with parent 1 it gets flags 0x02, guid 0x5002, chain number 2 and parent number
    // 1; a base, whose parent is kJdbNoValue, gets flags 0.
    std::vector<uint8_t> ref(3168, 0);
    auto* r = reinterpret_cast<VD_Arc::VDArcRef*>(ref.data());
    r->flags = parent != kJdbNoValue ? 0x02 : 0;
    std::snprintf(r->self.indexPath, sizeof r->self.indexPath, "%s", indexFile.c_str());
    // Must agree with the archive GUID that the test passes to AddEntry, also 0x5000 plus the
    // index.
    r->self.guid = 0x5000 + index;
    r->chainNumber = index;
    r->parentChainNumber = parent;
    return ref;
}

// Reads the states with sqlite3 and not through the code under test. A space follows each state,
// the last one too, so expected strings end in a space.
std::string StatesOf(const std::string& file, const std::vector<std::string>& guids) {
    std::string out;
    for (const std::string& g : guids) {
        out += core_test::Sql(file,
                              "SELECT job_history_state FROM jobs_history WHERE "
                              "job_history_guid = '" +
                                  g + "'") +
               " ";
    }
    return out;
}

TEST_F(ServiceTest, ChainWithAMissingBaseIsInvalidAndBrokenDownwards) {
    const std::string base = Guid(1), inc1 = Guid(2), inc2 = Guid(3), lone = Guid(4);
    // This folder is never created, so none of the index files named under it exist.
    const std::string gone = m_folder->dir.path() + "/gone";
    const struct {
        std::string guid;
        uint32_t index, parent;
    } chain[] = {{base, 0, kJdbNoValue}, {inc1, 1, 0}, {inc2, 2, 1}};
    // The base entry carries its own GUID as base, like the two increments, so one base GUID finds
    // the whole chain.
    for (const auto& c : chain) {
        const auto ref = ChainRef(gone + "/" + c.guid.substr(0, 8) + ".vfi", c.index, c.parent);
        ASSERT_EQ(AddEntry(c.guid, "", kJobHistoryCtrlHasArchive, 1, 2, 0x5000 + c.index, nullptr,
                           0, ref.data(), base.c_str()),
                  0u);
    }
    // An entry of the chain without an archive record.
    ASSERT_EQ(AddEntry(lone, "", 0, 1, 2, 0, nullptr, 0, nullptr, base.c_str()), 0u);

    // The chain's base as the archive list knows it.
    VD_Arc::VDArc* desc = VD_Arc::VD_Arc_AllocVDArc(sizeof(VD_Arc::VDArc));
    ASSERT_NE(desc, nullptr);
    // Descriptor and selector have to name the same archive: 0x5000 is the base's guid in ChainRef
    // and the image id of the selector, whose job GUID is the base entry's.
    desc->self.guid = 0x5000;
    _VIRTUAL_DRIVES_ARCHIVE_SELECTOR sel{};
    sel.imageId = 0x5000;
    Stub_JobSupp::Stub_JobSupp_Str2JobGuid(base.c_str(), reinterpret_cast<_GUID*>(sel.jobGuid1));
    std::snprintf(sel.location.path, sizeof sel.location.path, "%s/base.vfi", gone.c_str());
    ASSERT_NE(VD_Arc::VD_Arc_VDArcList_AddUpdateItem(nullptr, false, desc, &sel, 0), nullptr);

    PtrsList<_STUB_JOB_HISTORY_ITEM> changed;
    // Without the update flag the base is Invalid because its file is missing. Both increments are
    // Broken, inc2 through inc1, since they rest on that base. The entry without an archive record
    // is Invalid by itself.
    ASSERT_EQ(Stub_JobSupp_Jdb_JobHistory_VerifyVDArc(nullptr, &sel, false, &changed, nullptr), 0u);
    // Invalid is stored as 1, Broken as 4.
    EXPECT_EQ(StatesOf(History(), {base, inc1, inc2, lone}), "1 4 4 1 ");
    // The entry without an archive record is reported along with the three of the chain.
    EXPECT_EQ(changed.GetCount(), 4u);
    Stub_JobSupp::Stub_JobSupp_ReleaseJobHistoryItems(
        static_cast<_STUB_JOB_QUERY_HISTORY_INFO*>(nullptr), &changed);

    // With the update flag every entry that is not valid goes to History
    // (stored 2), and then leaves the chain's listing.
    ASSERT_EQ(Stub_JobSupp_Jdb_JobHistory_VerifyVDArc(nullptr, &sel, true, nullptr, nullptr), 0u);
    EXPECT_EQ(StatesOf(History(), {base, inc1, inc2, lone}), "2 2 2 2 ");
    // Takes the descriptor added above out of the archive list again, so it does not stay there
    // for later tests.
    VD_Arc::VD_Arc_VDArcList_DeleteItemBy_VDGuid(0x5000);

    EXPECT_EQ(Stub_JobSupp_Jdb_JobHistory_VerifyVDArc(nullptr, nullptr, false, nullptr, nullptr),
              api::kEngBadParam);
}

}  // namespace

namespace {

TEST_F(ServiceTest, HistoryItemReadsItsArchiveAndReferenceRecords) {
    // Zeroed, so only the fields set below can contribute to the item. The record states its own
    // length, which is the size of this buffer.
    std::vector<uint8_t> arcBytes(sizeof(VD_Arc::VDArc), 0);
    auto* arc = reinterpret_cast<VD_Arc::VDArc*>(arcBytes.data());
    arc->length = uint32_t(arcBytes.size());
    arc->vdKind = 7;
    arc->vdOptions = 1u << 8;  // encrypted
    arc->flags = 0x0001 | 0x4000;
    arc->self.guid = 0xABCD;
    std::snprintf(arc->self.indexPath, sizeof arc->self.indexPath, "//srv/share/a/a.vfi");
    std::vector<uint8_t> ref(3168, 0);
    // 0x08 is bit 3 of this byte and comes out as bit 3 of the item's archive flags. The expected
    // sum is 4 + 1 + 16 + 8 + 512 = 541, or 0x21D.
    ref[40] = 0x08;
    _JOB_HISTORY_CONTROL_INFO ctrl{};
    ctrl.version = kJobHistoryCtrlVersion;
    // The control record has no flag beyond "has archive", so the further archive flags of the
    // item must come from the two records.
    ctrl.flags = kJobHistoryCtrlHasArchive;
    _STUB_JOB_HISTORY_ITEM item{};
    ASSERT_EQ(Stub_JobSupp_Jdb_JobHistory_FillInfo(nullptr, &item, &ctrl, Guid(3).c_str(), "", "",
                                                   10, 0, 1, 1, Guid(8).c_str(), "", arc,
                                                   ref.data(), nullptr, 0, nullptr, false),
              0u);
    // Encrypted vvhd, increment, jobs database, reference flag 3, external.
    EXPECT_EQ(svc_test::V(item.archiveFlags),
              (1u << 2) | (1u << 0) | (1u << 4) | (1u << 3) | (1u << 9));
    EXPECT_EQ(svc_test::V(item.archive.imageId), 0xABCDu);
    EXPECT_EQ(svc_test::V(item.jobType), 1u);  // an archive of a backup set
    // Without a base, the selector names the source entry's chain.
    char text[64] = {};
    // The source entry's GUID was passed to the call and the base was left empty. With both empty,
    // as in the earlier test of the control record's flags, the selector holds the entry's own
    // GUID instead.
    Stub_JobSupp::Stub_JobSupp_JobGuid2Str(item.archive.jobGuid1, text, false);
    EXPECT_EQ(std::string(text), Guid(8));
}

}  // namespace
