/*
 * Turns rows of the jobs database (jobs, history entries and reports) into item structures and
 * keeps the control records that tell which process runs a job. Start, stop, claim and release
 * change a control record; the FillInfo functions read one, check its major version and set the
 * key scope before they decode the nested records. One state rule serves the job item and the job
 * state shown in a history item. Two further functions deal with the archives behind history
 * entries: one gives their IDs a new location, the other opens them and stores the state found.
 * Decoded records pass to the item, so whoever releases the item releases them too.
 */
#include "entry/job/job_supp_jdb.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/api/result_codes.h"
#include "entry/job/job_db.h"
#include "entry/job/job_db_data.h"
#include "entry/job/job_db_history.h"
#include "entry/job/job_db_service.h"
#include "entry/job/job_keys.h"
#include "entry/job/job_process.h"
#include "entry/job/job_supp.h"
#include "entry/job/job_supp_get.h"
#include "entry/job/job_supp_history.h"
#include "entry/job/job_supp_records.h"
#include "entry/job/job_supp_stored.h"
#include "entry/stub1man.h"
#include "orv/acts.h"
#include "runtime/log_api.h"
#include "stub1/vdarc/vdarccore_list.h"
#include "stub1/vdarc/vdarccore_records.h"
#include "stub1/vdarc/vdarcsupp_paths.h"
#include "winfix/vsr_files.h"

namespace Stub_JobSupp_Jdb {

namespace {

using Stub_JobSupp::kJobGuidTextSize;

// Uses explicit_bzero because a plain memset on memory that is about to die may be dropped by the
// optimiser. A null pointer or a zero length is accepted and does nothing.
void Wipe(void* p, size_t n) {
    if (p != nullptr && n != 0) {
        explicit_bzero(p, n);
    }
}

// The buffer starts zeroed, so a conversion that writes nothing yields an empty string.
std::string Text(const void* guid) {
    char text[kJobGuidTextSize] = {};
    Stub_JobSupp::Stub_JobSupp_JobGuid2Str(guid, text, false);
    return text;
}

// Tells whether a GUID field is still unset; a length of 0 counts as zero.
bool IsZero(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    for (size_t i = 0; i < n; ++i) {
        if (b[i] != 0) {
            return false;
        }
    }
    return true;
}

// A null or empty text leaves *out as it was, so callers must pass items whose GUIDs are already
// zeroed. The result of the conversion is not reported.
void SetGuid(_GUID* out, const char* text) {
    if (text != nullptr && *text != 0) {
        Stub_JobSupp::Stub_JobSupp_Str2JobGuid(text, out);
    }
}

// Copies the bytes instead of casting the pointer, so `at` may be unaligned. The caller must know
// that at + sizeof(T) bytes exist.
template <class T>
T Get(const void* base, size_t at) {
    T v{};
    std::memcpy(&v, static_cast<const uint8_t*>(base) + at, sizeof v);
    return v;
}

// Releases the items of a history list with their operation records.
void ReleaseItems(PtrsList<_STUB_JOB_HISTORY_ITEM>* items) {
    // The cast gives the null query its type; the items to release come from the list alone.
    Stub_JobSupp::Stub_JobSupp_ReleaseJobHistoryItems(
        static_cast<_STUB_JOB_QUERY_HISTORY_INFO*>(nullptr), items);
}

// The job state a control record gives when no scheduler task exists
// (this platform has none): preparing or running in this process; a
// live other process runs it; a run that ended without its process
// clearing it, or a failed last run, is "Failed"; a last run that made an
// archive is "Success".
uint32_t StateOfControl(const _JOB_DATA_CONTROL_INFO& c, bool* own) {
    // The order of the tests is the rule: a live run beats the outcome of an earlier one, and a
    // failure beats the made-archive flag. A record with last result 0 and the flag set gives
    // Success; without the flag it gives NotScheduled.
    bool running = false;
    bool internal = false;
    *own = false;
    // *own becomes true on this path alone; a run in another live process reports Running with
    // *own false.
    if (Stub_JobSupp::Stub_JobSupp_IsJobRunning(&c.process, &running, &internal, nullptr)) {
        *own = true;
        return (c.process.flags & kJobProcessPrepared) != 0 ? kJobStatePreparing : kJobStateRunning;
    }
    // A process ID that is still stored while that process is gone points to a run that never
    // reached its stop step. The stop clears currentHistoryGuid, so a GUID left there marks the
    // run as failed; with a zero GUID the last result decides below.
    if (c.process.processId != 0) {
        bool isOwn = false;
        if (Stub_JobSupp::Stub_JobSupp_IsProcessAlive(&c.process, &isOwn) && !isOwn) {
            return kJobStateRunning;
        }
        if (!IsZero(c.currentHistoryGuid, sizeof c.currentHistoryGuid)) {
            return kJobStateFailed;
        }
    }
    if (c.lastResult != 0) {
        return kJobStateFailed;
    }
    if ((c.flags & kJobCtrlFlagMadeArchive) != 0) {
        return kJobStateSuccess;
    }
    return kJobStateNotScheduled;
}

}  // namespace

// --- start and stop ---------------------------------------------------------

uint32_t Stub_JobSupp_Jdb_Job_StartStop(const char* jobGuid, bool start,
                                        _JOB_DATA_CONTROL_INFO* control, uint32_t result,
                                        bool madeArchive, bool clearProcess, bool prepared,
                                        uint64_t startTime) {
    // Changes the caller's control record and then writes the whole of it. The record must have
    // been read from the row beforehand, because nothing is read again here and a change stored in
    // between would be overwritten.
    if (jobGuid == nullptr || *jobGuid == 0 || control == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    if (start) {
        // A job that is already prepared keeps the start time it has, so moving from prepared to
        // running does not shift it. kJobTimeNotSet also leaves the stored time alone.
        if (startTime != kJobTimeNotSet &&
            !Stub_JobSupp::Stub_JobSupp_IsJobPrepared(jobGuid, control)) {
            control->lastStartTime = startTime;
        }
        control->lastResult = result;
        Stub_JobSupp::Stub_JobSupp_FillProcessInfo(&control->process, false, prepared, false);
    } else {
        // A failed run leaves the made-archive flag from an earlier run in place. StateOfControl
        // still reports Failed, since it looks at lastResult before that flag.
        if (result == 0) {
            if (madeArchive) {
                control->flags |= kJobCtrlFlagMadeArchive;
            } else {
                control->flags &= uint16_t(~kJobCtrlFlagMadeArchive);
            }
        }
        // Clearing the current history entry marks the run as properly ended; otherwise
        // StateOfControl would read a leftover process ID as a failed run.
        std::memset(control->currentHistoryGuid, 0, sizeof control->currentHistoryGuid);
        control->lastResult = result;
        // With clearProcess false the process entry stays, and the job still counts as held by
        // this process.
        if (clearProcess) {
            std::memset(&control->process, 0, sizeof control->process);
        }
    }
    // Updates the row with the control record alone; the null arguments stand for the columns this
    // call does not supply.
    return JDB_CreateUpdateJob(false, jobGuid, control, sizeof *control, nullptr, nullptr, nullptr,
                               nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr, nullptr);
}

namespace {

// Reads the stored control record inside the caller's write transaction,
// lets `change` alter it (false: leave the row as it is) and writes it
// back in the same transaction, so that no other writer comes between.
template <class Change>
uint32_t ChangeControlAtomically(const char* jobGuid, _JOB_DATA_CONTROL_INFO* out, Change change) {
    // Gives Claim and Release a shared read, decide and write sequence under one database lock.
    // `change` reports an error through its result and a wish to store through *write, so it can
    // succeed without touching the row.
    if (jobGuid == nullptr || *jobGuid == 0) {
        return ORV_ERROR(api::kEngBadParam);
    }
    uint32_t r = 0;
    auto* jobs = static_cast<StubJobDb_Data*>(JDB_GetStubJobDb(kJdbKindJobs, &r, false));
    if (jobs == nullptr) {
        // The database object can be missing without an error code; the fallback keeps the caller
        // from taking that for success.
        return r != 0 ? r : ORV_ERROR(kJdbErrCannotOpen);
    }
    sqlite3* db = nullptr;
    r = jobs->OpenLockDb(&db, false, true, true, false, nullptr, nullptr);
    if (r != 0) {
        return r;
    }
    // The read allocates the row with new[], and the blob is freed below on success and failure
    // alike.
    uint8_t* blob = nullptr;
    r = jobs->RwAction_Data(StubJobDb_Data::kDataGet, db, jobGuid, nullptr, &blob, 0, nullptr,
                            nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                            nullptr, nullptr, nullptr);
    _JOB_DATA_CONTROL_INFO control{};
    if (r == 0) {
        // A row without a control record is treated like one of an unknown version, so `change`
        // never sees an empty record.
        r = blob != nullptr ? Stub_JobSupp_Jdb_ReadJobDataControl(blob, sizeof control, &control)
                            : ORV_ERROR(kJdbErrDataVersion);
    }
    delete[] blob;
    bool write = false;
    if (r == 0) {
        r = change(&control, &write);
    }
    // The record goes back through the same `db` handle, hence inside the transaction that read
    // it.
    if (r == 0 && write) {
        auto* row = reinterpret_cast<uint8_t*>(&control);
        r = jobs->RwAction_Data(StubJobDb_Data::kDataUpdate, db, jobGuid, nullptr, &row,
                                sizeof control, nullptr, nullptr, nullptr, nullptr, nullptr,
                                nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    }
    // EndLocked takes the result of the update, and what it returns becomes the result here, so a
    // failure while ending the transaction reaches the caller too.
    if (write) {
        r = jobs->EndLocked(&db, r);
    } else {
        jobs->CloseDb(db);  // rolls the read back
    }
    // On success the caller gets the record even when nothing was written, and then it is the row
    // as read. On failure *out is untouched.
    if (r == 0 && out != nullptr) {
        *out = control;
    }
    return r;
}

}  // namespace

// Enters this process as the holder of a job. There are three outcomes: kVdArcErrJobRunning when
// another process runs it, 0 with the row unchanged when this process holds it already, and 0 with
// a new process entry otherwise.
uint32_t Stub_JobSupp_Jdb_Job_Claim(const char* jobGuid, bool prepared,
                                    _JOB_DATA_CONTROL_INFO* control, CLogFile* log) {
    return ChangeControlAtomically(
        jobGuid, control, [&](_JOB_DATA_CONTROL_INFO* c, bool* write) -> uint32_t {
            // This test has to run under the write lock. If it ran before the lock, two processes
            // could both find the job free and both store themselves.
            if (Stub_JobSupp::Stub_JobSupp_IsJobRunningByOtherProcess(jobGuid, &c->process, log)) {
                return ORV_ERROR(kVdArcErrJobRunning);
            }
            bool own = false;
            // A repeated claim keeps the existing entry, so a different `prepared` value has no
            // effect on it.
            if (Stub_JobSupp::Stub_JobSupp_IsProcessAlive(&c->process, &own) && own) {
                return 0;
            }
            // Reached when no live process holds the job, so an entry left by a process that has
            // ended is replaced here.
            Stub_JobSupp::Stub_JobSupp_FillProcessInfo(&c->process, false, prepared, false);
            *write = true;
            return 0;
        });
}

// Gives up a claim only if this process holds it. An entry of another process, or of one that has
// ended, stays in the row and the call still returns 0, so releasing twice does no harm.
uint32_t Stub_JobSupp_Jdb_Job_Release(const char* jobGuid) {
    return ChangeControlAtomically(
        jobGuid, nullptr, [](_JOB_DATA_CONTROL_INFO* c, bool* write) -> uint32_t {
            bool own = false;
            if (Stub_JobSupp::Stub_JobSupp_IsProcessAlive(&c->process, &own) && own) {
                // Only the process entry is cleared; the last result and the current history GUID
                // stay for the other functions to judge.
                std::memset(&c->process, 0, sizeof c->process);
                *write = true;
            }
            return 0;
        });
}

// Works in two ways, depending on *control: a non-null pointer is a buffer to be filled, a null
// one receives a new[] block that the caller must free with delete[]. An empty GUID returns 0 and
// leaves *control alone.
uint32_t Stub_JobSupp_Jdb_JobHistory_GetCtrl(const char* historyGuid,
                                             _JOB_HISTORY_CONTROL_INFO** control) {
    if (historyGuid == nullptr || *historyGuid == 0) {
        return 0;
    }
    if (control == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    _JOB_HISTORY_CONTROL_INFO* read = nullptr;
    const uint32_t r = JDB_GetJobHistory(
        historyGuid, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &read, nullptr, nullptr,
        nullptr, nullptr, nullptr, nullptr, nullptr, kJobHistoryFilterNotHistory, nullptr);
    if (r != 0) {
        delete[] read;
        return r;
    }
    // Copying into the caller's buffer means the block just read has to be freed here; in the
    // other case its ownership moves out. If no record came back, the caller's buffer keeps its
    // old content.
    if (*control != nullptr) {
        if (read != nullptr) {
            std::memcpy(*control, read, sizeof **control);
        }
        delete[] read;
    } else {
        *control = read;
    }
    return 0;
}

// --- items ------------------------------------------------------------------

uint32_t Stub_JobSupp_Jdb_Job_FillInfo(CStubMan* manager, const _JOB_DATA_CONTROL_INFO* control,
                                       _STUB_JOB_INFO* item, const char* jobGuid,
                                       const char* shareGuid, uint32_t jobType, uint32_t act,
                                       const void* operation, bool withPasswords,
                                       const void* notification, const void* reporting) {
    if (control == nullptr || item == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    // Only the major part of the version must match, so records with another minor version are
    // still accepted.
    if (JobDbMajor(control->version) != 6) {
        return ORV_ERROR(kJdbErrDataVersion);
    }
    // Records of older or foreign files are under the old key.
    const JobRecordKeyScope key(job_keys::JobCtrl::kData, control, sizeof *control);
    // The key scope declared above lasts until this function returns, so the schedule, the
    // operation, the notification and the reporting record are all decoded under it. Keep those
    // reads inside this scope.
    SetGuid(&item->jobGuid, jobGuid);
    SetGuid(&item->uncGuid, shareGuid);
    std::memcpy(item->name, control->name, sizeof item->name);
    // The name and the description come from stored bytes that may lack a terminator, so the last
    // byte is forced to 0.
    item->name[sizeof item->name - 1] = 0;
    std::memcpy(item->description, control->description, sizeof item->description);
    item->description[sizeof item->description - 1] = 0;
    // The control record and the item number their flags differently, so single bits are
    // translated while bits 8 to 11 pass through. For example, 0x0344 gives the has-archives flag
    // (bit 2), the directory-list flag (bit 6) and 0x0300 unchanged.
    const uint16_t cf = control->flags;
    uint16_t f = 0;
    f |= (cf & (1u << 2)) != 0 ? kJobFlagHasArchives : 0;
    f |= (cf & (1u << 6)) != 0 ? kJobFlagHasDirList : 0;
    f |= (cf & (1u << 4)) != 0 ? kJobFlagShutdown : 0;
    f |= (cf & (1u << 5)) != 0 ? kJobFlagPowerSaving : 0;
    f |= cf & 0x0F00;
    item->lastStartTime = control->lastStartTime;
    item->nextRunTime = kJobTimeNotSet;
    item->jobType = jobType;
    item->lastResult = control->lastResult;
    item->operActCode = act;
    // No scheduler task exists here: the stored schedule is handed back,
    // or only the task flags kept in the control record.
    item->state = kJobStateNotScheduled;
    if ((cf & kJobCtrlFlagSchedule) != 0) {
        _SCHE_TASK_INFO* task = nullptr;
        const uint32_t r = Stub_JobSupp_JdbOp_ScheTaskInfo_FillInfoFromJob(
            manager, control->schedule, sizeof control->schedule, &task, jobGuid, withPasswords);
        // A schedule that cannot be decoded does not fail the item; it merely lacks
        // kJobFlagHasSchedule.
        if (r == 0 && task != nullptr) {
            std::memcpy(&item->schedule, task, sizeof item->schedule);
            f |= kJobFlagHasSchedule;
        }
        Stub_JobSupp_JdbOp_FreeInfo(task, sizeof(_SCHE_TASK_INFO));
    } else {
        // Without a stored schedule the task flags are read from a fixed offset in the control
        // record.
        item->schedule.taskFlags = Get<uint32_t>(control, kJobCtrlTaskFlagsOffset);
    }
    item->flags = f;
    bool own = false;
    // Replaces the provisional state set above with the one worked out from the process entry and
    // the last result.
    item->state = StateOfControl(*control, &own);
    // While a run is open its own history entry is shown as the last one, with result 0, so the
    // outcome of an earlier run is not taken for this one. Stub_JobSupp_IsJobBroken receives the
    // item itself, so the fields above must be filled first.
    if (item->state == kJobStatePreparing || item->state == kJobStateRunning ||
        (jobType == kJobTypeTemporary && !Stub_JobSupp::Stub_JobSupp_IsJobBroken(item))) {
        std::memcpy(&item->lastHistoryGuid, control->currentHistoryGuid,
                    sizeof item->lastHistoryGuid);
        item->lastResult = 0;
    }
    if (act != 0 && operation != nullptr) {
        void* record = nullptr;
        uint32_t length = 0;
        const uint32_t r = Stub_JobSupp::Stub_JobSupp_GetJobOperInfo(
            manager, jobGuid, shareGuid, act, operation, &record, &length, nullptr, withPasswords,
            false, nullptr, false, nullptr, nullptr);
        // Failures from here on return with the item partly filled, so the caller must still
        // release what it already holds.
        if (r != 0) {
            return r;
        }
        // The item takes over the decoded record; it is not freed here.
        item->operRecord = record;
        item->operRecordLength = length;
    }
    if (notification != nullptr) {
        const auto* n = static_cast<const uint8_t*>(notification);
        // The length passed on is taken from the record's own header.
        const uint32_t r = Stub_JobSupp_JdbOp_ZuvNotification_FillInfoFromJob(
            manager, n, Stub_JobSupp_JdbOp_JobSize(n, kJobRecHeaderSize), &item->notification);
        if (r != 0) {
            return r;
        }
    }
    if (reporting != nullptr) {
        const auto* p = static_cast<const uint8_t*>(reporting);
        const uint32_t r = Stub_JobSupp_JdbOp_ZuvReporting_FillInfoFromJob(
            manager, p, Stub_JobSupp_JdbOp_JobSize(p, kJobRecHeaderSize), &item->reporting);
        if (r != 0) {
            return r;
        }
    }
    return 0;
}

uint32_t Stub_JobSupp_Jdb_JobHistory_FillInfo(
    CStubMan* manager, _STUB_JOB_HISTORY_ITEM* item, const _JOB_HISTORY_CONTROL_INFO* control,
    const char* historyGuid, const char* jobGuid, const char* shareGuid, uint64_t startTime,
    uint32_t result, uint32_t state, uint32_t archiveType, const char* srcHistoryGuid,
    const char* baseHistoryGuid, const void* arc, const void* ref, const void* add3, uint32_t act,
    const void* operation, bool withPasswords) {
    (void)add3;
    if (item == nullptr || control == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    // History control records have their own numbering: major version 2 here, against 6 for job
    // control records.
    if (JobDbMajor(control->version) != 2) {
        return ORV_ERROR(kJdbErrDataVersion);
    }
    const JobRecordKeyScope key(job_keys::JobCtrl::kHistory, control, sizeof *control);
    item->operActCode = act;
    // `target` and `policy` are by-products of decoding the operation. They are needed for the
    // archive part further down and belong to this function, which frees both at the end.
    _STUB_FILE_INFO* target = nullptr;
    void* policy = nullptr;
    if (act != 0 && operation != nullptr) {
        void* record = nullptr;
        uint32_t length = 0;
        const uint32_t r = Stub_JobSupp::Stub_JobSupp_GetJobOperInfo(
            manager, jobGuid, shareGuid, act, operation, &record, &length, nullptr, withPasswords,
            false, nullptr, false, &target, &policy);
        if (r != 0) {
            return r;
        }
        item->operRecord = record;
        item->operRecordLength = length;
    }
    item->historyState = state;
    item->startTime = startTime;
    item->result = result;
    item->endTime = control->endTime;
    SetGuid(&item->historyGuid, historyGuid);
    SetGuid(&item->uncGuid, shareGuid);
    // The job's state as its own listing shows it.
    if (jobGuid == nullptr || *jobGuid == 0) {
        // An entry without a job GUID stands alone, which is kept apart from an entry whose job
        // has since been deleted.
        item->jobState = kJobStateNoJob;
    } else {
        SetGuid(&item->jobGuid, jobGuid);
        _JOB_DATA_CONTROL_INFO* job = nullptr;
        uint32_t type = 0;
        // Reads just the job's control record and type, enough to work out its state with the same
        // rule as the job listing.
        const uint32_t r = Stub_JobSupp::Stub_JobSupp_GetJob(
            manager, jobGuid, nullptr, &job, &type, nullptr, nullptr, nullptr, nullptr, nullptr,
            nullptr, nullptr, static_cast<PtrsList<std::string>*>(nullptr), nullptr, nullptr,
            nullptr);
        // A jobs database that cannot be opened counts like a missing job. Other errors leave
        // jobState as it was, and the function goes on.
        if (r == kJdbErrNotFound || r == kJdbErrCannotOpen) {
            item->jobState = kJobStateDeleted;
        } else if (r == 0 && job != nullptr) {
            bool own = false;
            item->jobState = StateOfControl(*job, &own);
            item->jobType = type;
            const bool active =
                item->jobState == kJobStatePreparing || item->jobState == kJobStateRunning;
            const bool history = state == kJobHistoryStateHistory;
            const bool noStart = startTime == kJobTimeNotSet;
            // True for a history-state entry that has a start time, for another entry that has
            // none, and for another entry that has one and result 0. So a non-history entry that
            // started and ended with an error is not open, nor is a history-state entry without a
            // start time.
            const bool open = (history != noStart) || (!history && !noStart && result == 0);
            _GUID self{};
            SetGuid(&self, historyGuid);
            // An active job or an open temporary one is not enough: the job's current history GUID
            // must also name this entry. Otherwise older entries of a running job would all look
            // current.
            if ((active || (type == kJobTypeTemporary && open)) &&
                std::memcmp(job->currentHistoryGuid, &self, sizeof self) == 0) {
                item->flags |= kJobHistoryItemCurrentRun;
                if (own) {
                    item->flags |= kJobHistoryItemThisProcess;
                }
                // The stored state and result are not final during the run, so the item shows
                // Valid and 0 instead.
                item->historyState = kJobHistoryStateValid;
                item->result = 0;
            }
        }
        delete[] job;
    }
    // Stays unset for entries without an archive; the archive part below replaces it.
    item->checkTime = kJobTimeNotSet;
    const uint16_t cf = control->flags;
    // The sent bit is looked at only when notification was configured, so a stray sent bit does
    // not show. Reporting follows the same rule.
    if ((cf & kJobHistoryCtrlNotifyConfigured) != 0) {
        item->flags |= kJobHistoryItemNotifyConfigured;
        if ((cf & kJobHistoryCtrlNotifySent) != 0) {
            item->flags |= kJobHistoryItemNotifySent;
        }
    }
    if ((cf & kJobHistoryCtrlReportConfigured) != 0) {
        item->flags |= kJobHistoryItemReportConfigured;
        if ((cf & kJobHistoryCtrlReportSent) != 0) {
            item->flags |= kJobHistoryItemReportSent;
        }
    }
    if ((cf & kJobHistoryCtrlHasArchive) != 0) {
        item->flags |= kJobHistoryItemHasArchive;
        item->archiveType = uint8_t(archiveType);
        // When the job is gone its type is unknown, so the archive type stands in: 1 and 2 carry
        // over and other values give 0.
        if (item->jobType == kJobTypeNone) {
            item->jobType = archiveType == 2 ? 2 : (archiveType == 1 ? 1 : 0);
        }
        // Bits 1 to 5 of the control flags move to bits 8, 10, 11, 12 and 13. Bit 9 is skipped
        // because the external mark uses it below. Control bits 1 and 3 together give 0x0900.
        uint16_t af = 0;
        af |= (cf & (1u << 1)) != 0 ? 1u << 8 : 0;
        af |= (cf & (1u << 2)) != 0 ? 1u << 10 : 0;
        af |= (cf & (1u << 3)) != 0 ? 1u << 11 : 0;
        af |= (cf & (1u << 4)) != 0 ? 1u << 12 : 0;
        af |= (cf & (1u << 5)) != 0 ? 1u << 13 : 0;
        item->retentionResult = control->retentionResult;
        item->archiveSize = control->arcSize;
        item->itemsSize = control->arcItemsSize;
        item->checkResult = control->checkResult;
        item->checkTime = control->checkTime;
        SetGuid(&item->sourceHistoryGuid, srcHistoryGuid);
        SetGuid(&item->baseHistoryGuid, baseHistoryGuid);
        if (policy != nullptr) {
            std::memcpy(item->backupSetPolicy, policy, sizeof item->backupSetPolicy);
            af |= kJobHistoryArcPolicy;
        }
        // An entry with a source but no base is addressed by its source's GUID; in the other cases
        // its own GUID is used. So with source S and no base, entry E gets S, and with both S and
        // a base it gets E.
        const bool baseEmpty = baseHistoryGuid == nullptr || *baseHistoryGuid == 0;
        const bool srcGiven = srcHistoryGuid != nullptr && *srcHistoryGuid != 0;
        std::memcpy(item->archive.jobGuid1,
                    baseEmpty && srcGiven ? &item->sourceHistoryGuid : &item->historyGuid, 16);
        const VD_Arc::_VDArcID* id = nullptr;
        if (arc != nullptr) {
            const auto* a = static_cast<const VD_Arc::VDArc*>(arc);
            // This bit needs the full archive record; an entry that has only the reference record
            // never gets it.
            if (a->vdKind == 7 && (a->vdOptions & (1u << 8)) != 0) {
                af |= 1u << 2;
            }
            af |= (a->flags & 0x0001) != 0 ? 1u << 0 : 0;
            af |= (a->flags & 0x0010) != 0 ? 1u << 1 : 0;
            af |= (a->flags & 0x4000) != 0 ? 1u << 4 : 0;
            id = &a->self;
        }
        if (ref != nullptr) {
            const auto* rr = static_cast<const VD_Arc::VDArcRef*>(ref);
            // The reference record supplies bits 0 and 1 and the archive ID only when there is no
            // full archive record. Bit 3 comes from the reference in both cases.
            if (arc == nullptr) {
                af |= (rr->flags & 0x02) != 0 ? 1u << 0 : 0;
                af |= (rr->flags & 0x04) != 0 ? 1u << 1 : 0;
                id = &rr->self;
            }
            af |= (rr->flags & 0x08) != 0 ? 1u << 3 : 0;
        }
        if (id != nullptr) {
            if (VD_ArcSupp::VD_ArcSupp_IsExternalArcID(id)) {
                af |= 1u << 9;
            }
            // The location is best effort: the result is ignored, so an ID that cannot be resolved
            // does not fail the item.
            item->archive.imageId = id->guid;
            (void)VD_ArcSupp::VD_ArcSupp_GetPathInfoFromArcID(manager, id, &item->archive.location,
                                                              nullptr, false, 0);
        }
        // Only a path that begins with two separators, of either kind, counts as a network path
        // and receives the SMB credentials of the operation's target. This has to follow the path
        // lookup above, which fills in the location being tested.
        if (target != nullptr && target->netCredentials.kind == kNetCredentialsSmb &&
            (item->archive.location.path[0] == '\\' || item->archive.location.path[0] == '/') &&
            (item->archive.location.path[1] == '\\' || item->archive.location.path[1] == '/')) {
            item->archive.location.netCredentials = target->netCredentials;
        }
        item->archiveFlags = af;
    }
    // The target can carry credentials, so its memory is cleared before it is freed.
    if (target != nullptr) {
        Wipe(target, sizeof *target);
        delete target;
    }
    // The policy was allocated with malloc, unlike the target, so the two must be freed in
    // different ways.
    std::free(policy);
    return 0;
}

uint32_t Stub_JobSupp_Jdb_JobReport_FillInfo(CStubMan* manager, _STUB_JOB_REPORT_ITEM* item,
                                             const char* reportGuid, const char* historyGuid,
                                             uint64_t startTime, uint64_t endTime, uint32_t result,
                                             uint32_t act, const char* description,
                                             const void* stored) {
    // A null item is accepted and gives 0, unlike in the job and history versions above.
    if (item == nullptr) {
        return 0;
    }
    SetGuid(&item->reportGuid, reportGuid);
    SetGuid(&item->historyGuid, historyGuid);
    item->startTime = startTime;
    item->endTime = endTime;
    item->result = result;
    item->actCode = act;
    if (description != nullptr) {
        std::strncpy(item->description, description, sizeof item->description - 1);
        // strncpy adds no terminator when the text fills the field, so longer descriptions are cut
        // to one byte less than the field and ended here.
        item->description[sizeof item->description - 1] = 0;
    }
    if (stored != nullptr && act != 0) {
        void* data = nullptr;
        uint32_t length = 0;
        // Report data that cannot be decoded leaves the item without data, and the function still
        // returns 0. On success the item owns the malloc'ed block.
        if (Stub_JobSupp::Stub_JobSupp_GetJobReport(manager, act, stored, &data, &length) == 0) {
            item->data = data;
            item->dataLength = data != nullptr ? length : 0;
        }
    }
    return 0;
}

// Fetches one report by binary GUID, not text. With `out` null it only asks whether the report
// exists: 0 when it does, kJdbErrNotFound when it does not.
uint32_t Stub_JobSupp_Jdb_JobReport_Get(CStubMan* manager, const void* reportGuid,
                                        _STUB_JOB_REPORT_ITEM* out) {
    if (reportGuid == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    _STUB_JOB_QUERY_REPORT_INFO query{};
    std::memcpy(&query.reportGuid, reportGuid, sizeof query.reportGuid);
    query.flags = kJobReportQueryFillData | (out == nullptr ? kJobReportQueryCountOnly : 0);
    uint32_t r = JDB_GetJobReportList(manager, &query);
    // The query itself succeeds with no matching rows, so an empty result has to be turned into an
    // error here.
    if (r == 0 && query.count == 0) {
        r = ORV_ERROR(kJdbErrNotFound);
    }
    if (r == 0 && out != nullptr && query.items != nullptr) {
        const _STUB_JOB_REPORT_ITEM& first = query.items[0];
        // This flat copy shares the data pointer with the query's item. It is reset at once
        // because the release below frees the original, and `out` would otherwise point to freed
        // memory.
        std::memcpy(out, &first, sizeof *out);
        out->data = nullptr;
        out->dataLength = 0;
        if (first.data != nullptr && first.dataLength != 0) {
            // `out` gets its own block, which the caller must free. If the allocation fails, the
            // other fields are filled, the data pointer is null and the length is 0.
            out->data = std::malloc(first.dataLength);
            if (out->data == nullptr) {
                r = ORV_ERROR(api::kEngNoMemory);
            } else {
                std::memcpy(out->data, first.data, first.dataLength);
                out->dataLength = first.dataLength;
            }
        }
    }
    // Runs after success and failure alike, so items from a partly successful query are released
    // too.
    Stub_JobSupp::Stub_JobSupp_ReleaseJobReportItems(&query, nullptr);
    return r;
}

// --- archive records of history entries -------------------------------------

uint32_t Stub_JobSupp_Jdb_JobHistory_ReadVDArcIndex(const char* historyGuid) {
    // Returns kJdbNoValue when the GUID text is null or malformed, when the read fails and when
    // the entry has no reference record; the caller cannot tell these cases apart.
    _GUID g{};
    if (historyGuid == nullptr || !Stub_JobSupp::Stub_JobSupp_Str2JobGuid(historyGuid, &g)) {
        return kJdbNoValue;
    }
    void* ref = nullptr;
    const uint32_t r = JobSuppDirect::JobHistory_ReadVDArc(&g, 0, nullptr, &ref, nullptr, nullptr,
                                                           nullptr, nullptr, nullptr);
    uint32_t index = kJdbNoValue;
    if (r == 0 && ref != nullptr) {
        index = Get<uint32_t>(ref, kArcRefOffIndex);
    }
    std::free(ref);
    return index;
}

uint32_t Stub_JobSupp_Jdb_JobHistory_Validate(CStubMan* manager, const char* historyGuid,
                                              const _STUB_FILE_INFO* newLocation, void* arc,
                                              uint32_t arcSize, void* ref, uint32_t refSize,
                                              void* add3, uint32_t add3Size) {
    // One of the two records is enough. They are changed in place, so the caller sees the new IDs
    // in its own buffers.
    if (newLocation == nullptr || (arc == nullptr && ref == nullptr)) {
        return ORV_ERROR(api::kEngBadParam);
    }
    bool changed[2] = {false, false};
    // Slot 0 is the archive record and slot 1 the reference record, as in `changed`. A buffer too
    // short for its structure gets a null slot and is skipped.
    VD_Arc::_VDArcID* ids[2] = {arc != nullptr && arcSize >= sizeof(VD_Arc::VDArc)
                                    ? &static_cast<VD_Arc::VDArc*>(arc)->self
                                    : nullptr,
                                ref != nullptr && refSize >= sizeof(VD_Arc::VDArcRef)
                                    ? &static_cast<VD_Arc::VDArcRef*>(ref)->self
                                    : nullptr};
    for (int i = 0; i < 2; ++i) {
        if (ids[i] == nullptr) {
            continue;
        }
        _STUB_FILE_INFO where{};
        const bool resolved = VD_ArcSupp::VD_ArcSupp_GetPathInfoFromArcID(manager, ids[i], &where,
                                                                          nullptr, false, 0) == 0;
        const bool inside =
            resolved && manager != nullptr &&
            manager->SFI_IsEqualPathOrSubDir(newLocation, &where, false, true, false);
        // A new ID is made when the old one no longer leads to a path, or when the comparison with
        // the new location matches. An ID that resolves elsewhere is kept.
        if (!resolved || inside) {
            VD_Arc::_VDArcID fresh{};
            // The GUID is passed on to the new ID, so the archive keeps its identity and only the
            // location part is made anew.
            const VD_Arc::_VDGuid guid = ids[i]->guid;
            // If no new ID can be made, the old one stays and the record is not marked as changed;
            // the function does not report this.
            if (VD_Arc::VD_Arc_CreateArcID(manager, newLocation, &fresh, &guid) == 0) {
                *ids[i] = fresh;
                changed[i] = true;
            }
        }
        Wipe(&where, sizeof where);
    }
    // Without a history GUID the changes stay in the caller's buffers and nothing is stored.
    if (historyGuid == nullptr || *historyGuid == 0 || (!changed[0] && !changed[1])) {
        return 0;
    }
    const uint64_t arcLength = arcSize;
    const uint64_t refLength = refSize;
    (void)add3;
    (void)add3Size;
    // An unchanged record is passed as null together with its length, so only the records that got
    // a new ID are written.
    return JDB_CreateUpdateJobHistory(
        false, historyGuid, nullptr, nullptr, 0, nullptr, nullptr, kJdbNoTime, kJdbNoValue, nullptr,
        nullptr, nullptr, nullptr, nullptr, nullptr, 0, kJdbNoValue, changed[0] ? arc : nullptr,
        changed[0] ? &arcLength : nullptr, changed[1] ? ref : nullptr,
        changed[1] ? &refLength : nullptr, nullptr, nullptr, kJobHistoryFilterNone);
}

// Works in passes over local copies: check every archive of the chain, spread the loss of a parent
// to its increments, then store the states that differ. Nothing is written until the final states
// are known.
uint32_t Stub_JobSupp_Jdb_JobHistory_VerifyVDArc(CStubMan* manager,
                                                 _VIRTUAL_DRIVES_ARCHIVE_SELECTOR* selector,
                                                 bool update,
                                                 PtrsList<_STUB_JOB_HISTORY_ITEM>* verified,
                                                 CLogFile* log) {
    if (selector == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    uint32_t lookup = 0;
    bool loadedNow = false;
    // The base archive is opened first and stays loaded while its increments are checked.
    // `loadedNow` remembers whether this call loaded it, which decides whether it is unloaded at
    // the end.
    VD_Arc::VDArcListItem* base = VD_Arc::VD_Arc_VDArcList_GetItem(
        manager, nullptr, selector, &lookup, &loadedNow, true, false, false, false, false);
    if (base == nullptr) {
        return lookup != 0 ? lookup : ORV_ERROR(kJdbErrNotFound);
    }
    // `item` keeps the state as it was listed while `state` holds the new finding, so the two can
    // be compared before writing.
    struct Entry {
        _STUB_JOB_HISTORY_ITEM item;
        std::vector<uint8_t> ref;
        uint32_t state;
    };
    std::vector<Entry> entries;
    {
        _STUB_JOB_QUERY_HISTORY_INFO query{};
        std::memcpy(&query.baseHistoryGuid, selector->jobGuid1, sizeof query.baseHistoryGuid);
        query.historyFilter = kJobHistoryFilterNotHistory;
        PtrsList<_STUB_JOB_HISTORY_ITEM> items;
        if (JDB_GetJobHistoryList(manager, &query, true, nullptr, &items) != 0) {
            ReleaseItems(&items);
            return 0;
        }
        for (_STUB_JOB_HISTORY_ITEM* it : items) {
            Entry e{};
            e.item = *it;
            // The operation record belongs to the listed item, which is released below; the copy
            // must not keep a pointer to it.
            e.item.operRecord = nullptr;
            e.state = it->historyState;
            void* ref = nullptr;
            if (JobSuppDirect::JobHistory_ReadVDArc(&it->historyGuid, 0, nullptr, &ref, nullptr,
                                                    nullptr, nullptr, nullptr, nullptr) == 0 &&
                ref != nullptr) {
                const auto* b = static_cast<const uint8_t*>(ref);
                e.ref.assign(b, b + kArcRefSize);
            }
            std::free(ref);
            entries.push_back(std::move(e));
        }
        ReleaseItems(&items);
    }
    auto current = [](const Entry& e) { return (e.item.flags & kJobHistoryItemCurrentRun) != 0; };
    for (Entry& e : entries) {
        const std::string guid = Text(&e.item.historyGuid);
        // The entry of a run in progress is not opened, since its archive may still be incomplete.
        // It counts as Valid, so increments that rest on it are not broken.
        if (current(e)) {
            e.state = kJobHistoryStateValid;
            continue;
        }
        // A failed run is not opened either and goes on to the next passes as Failed.
        if (e.state == kJobHistoryStateFailed) {
            continue;
        }
        if ((e.item.flags & kJobHistoryItemHasArchive) == 0 || e.ref.size() < kArcRefSize) {
            e.state = kJobHistoryStateInvalid;
            if (log != nullptr) {
                LogPrintPid(log,
                            "Archive of job history '%s' is absent ... Failed (History result = "
                            "0x%x, \"%s\")\n",
                            guid.c_str(), e.item.result, JobSrcLine(__FILE__, __LINE__).c_str());
            }
            continue;
        }
        const auto* rr = reinterpret_cast<const VD_Arc::VDArcRef*>(e.ref.data());
        _VIRTUAL_DRIVES_ARCHIVE_SELECTOR sel{};
        (void)VD_ArcSupp::VD_ArcSupp_GetPathInfoFromArcID(manager, &rr->self, &sel.location,
                                                          nullptr, false, 0);
        // Resolving the ID gives the path; the credentials and the password come from the listed
        // item, and the open below needs them.
        sel.location.netCredentials = e.item.archive.location.netCredentials;
        std::memcpy(sel.password, e.item.archive.password, sizeof sel.password);
        uint32_t err = 0;
        bool loaded = false;
        VD_Arc::VDArcListItem* found = VD_Arc::VD_Arc_VDArcList_GetItem(
            manager, nullptr, &sel, &err, &loaded, true, false, false, false, false);
        // When the archive does not open and there is no file at the resolved place, the index is
        // built again from the history GUID and the open is tried once more. If the file exists,
        // the failure lies elsewhere and the first result stands.
        if (found == nullptr && !VSR_IsFileExists(manager, &sel.location, false)) {
            if (VD_ArcSupp::VD_ArcSupp_ReCreateArcIndex(
                    manager, &sel.location, reinterpret_cast<const uint8_t*>(&e.item.historyGuid),
                    nullptr)) {
                found = VD_Arc::VD_Arc_VDArcList_GetItem(manager, nullptr, &sel, &err, &loaded,
                                                         true, false, false, false, false);
            }
        }
        if (found != nullptr) {
            e.state = kJobHistoryStateValid;
            // Unloads only what this lookup loaded; an archive that was in the list before stays
            // there for its other users.
            if (loaded) {
                VD_Arc::VD_Arc_VDArcList_DeleteItemBy_VDGuid(rr->self.guid);
            }
        } else {
            // The lookup can fail without a code, so one is supplied for the test and the log line
            // below.
            if (err == 0) {
                err = ORV_ERROR(kJdbErrNotFound);
            }
            const bool external = VD_ArcSupp::VD_ArcSupp_IsExternalArcID(&rr->self);
            // No disk, no partition, a resource not there: an archive
            // outside the computer is away.
            e.state = external && (err == api::kEngDiskNotFound || err == api::kEngPartNotFound ||
                                   err == kArcErrResourceMissing)
                          ? kJobHistoryStateExternal
                          : kJobHistoryStateInvalid;
            if (log != nullptr) {
                LogPrintPid(log,
                            "Opening archive '%s' of job history '%s' ... Failed (Result = 0x%x, "
                            "\"%s\")\n",
                            JobDbScrubPath(sel.location.path).c_str(), guid.c_str(), err,
                            JobSrcLine(__FILE__, __LINE__).c_str());
            }
        }
        // The selector holds a password and network credentials.
        Wipe(&sel, sizeof sel);
    }
    // An increment whose parent is lost is broken, down the chain.
    for (bool changed = true; changed;) {
        // Repeats until a pass changes nothing, since a child may come before its parent in the
        // list. With A lost, B on A, C on B and the order C, B, A, the first pass marks B, the
        // second marks C and the third ends the loop. It must end, because an entry marked Broken
        // is skipped from then on.
        changed = false;
        for (Entry& e : entries) {
            if (e.ref.size() < kArcRefSize || e.state == kJobHistoryStateBroken) {
                continue;
            }
            const uint8_t flags = e.ref[kArcRefOffFlags];
            const uint32_t parent = Get<uint32_t>(e.ref.data(), kArcRefOffParentIndex);
            // Entries without the 0x02 flag or without a parent index do not depend on another
            // archive and cannot be broken by one.
            if ((flags & 0x02) == 0 || parent == kJdbNoValue) {
                continue;
            }
            for (const Entry& p : entries) {
                if (&p != &e && p.ref.size() >= kArcRefSize &&
                    Get<uint32_t>(p.ref.data(), kArcRefOffIndex) == parent &&
                    (p.state == kJobHistoryStateInvalid || p.state == kJobHistoryStateBroken)) {
                    e.state = kJobHistoryStateBroken;
                    changed = true;
                    break;
                }
            }
        }
    }
    for (Entry& e : entries) {
        // The entry of the current run is never written here, whatever the passes above made of
        // it.
        if (current(e)) {
            continue;
        }
        // With `update`, every state but Valid is stored as History: Invalid, Broken, External and
        // Failed all end up the same. Without it the exact state is stored.
        if (update && e.state != kJobHistoryStateValid) {
            e.state = kJobHistoryStateHistory;
        }
        // Compares with the state as listed, so an unchanged entry costs no write and is not added
        // to `verified`.
        if (e.state == e.item.historyState) {
            continue;
        }
        const std::string guid = Text(&e.item.historyGuid);
        const uint8_t st = uint8_t(e.state);
        // Only the state byte is supplied; the nulls, kJdbNoTime and kJdbNoValue mark the other
        // columns as not given.
        const uint32_t r = JDB_CreateUpdateJobHistory(
            false, guid.c_str(), &st, nullptr, 0, nullptr, nullptr, kJdbNoTime, kJdbNoValue,
            nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, kJdbNoValue, nullptr, nullptr,
            nullptr, nullptr, nullptr, nullptr, kJobHistoryFilterNone);
        const char* from = Stub_JobSupp_Jdb_HistoryStateName(e.item.historyState);
        const char* to = Stub_JobSupp_Jdb_HistoryStateName(e.state);
        if (log != nullptr) {
            if (r == 0) {
                LogPrintPid(log, "Setting status of job history '%s' from '%s' to '%s' ... Ok\n",
                            guid.c_str(), from, to);
            } else {
                // A failed write is logged and the loop goes on with the next entry; it does not
                // change the function's result.
                LogPrintPid(log,
                            "!!!Error: Setting status of job history '%s' from '%s' to '%s' ... "
                            "Failed (Result = 0x%x, \"%s\")\n",
                            guid.c_str(), from, to, r, JobSrcLine(__FILE__, __LINE__).c_str());
            }
        }
        // The entry is read again so that `verified` holds it as now stored. Detaching an item
        // before adding it moves ownership, so the release below does not free what the caller
        // receives.
        if (r == 0 && verified != nullptr) {
            _STUB_JOB_QUERY_HISTORY_INFO one{};
            one.historyGuid = e.item.historyGuid;
            PtrsList<_STUB_JOB_HISTORY_ITEM> again;
            if (JDB_GetJobHistoryList(manager, &one, true, nullptr, &again) == 0) {
                while (!again.IsEmpty()) {
                    _STUB_JOB_HISTORY_ITEM* it = again.Get(0);
                    again.Detach(it);
                    verified->AddTail(it);
                }
            }
            ReleaseItems(&again);
        }
    }
    for (Entry& e : entries) {
        // The copied items can hold archive passwords and network credentials, which the vector's
        // destructor would leave in freed memory.
        Wipe(&e.item, sizeof e.item);
    }
    if (loadedNow) {
        // A base without a descriptor is removed by the image ID the caller gave in the selector.
        VD_Arc::VD_Arc_VDArcList_DeleteItemBy_VDGuid(
            base->descriptor != nullptr ? base->descriptor->self.guid : selector->imageId);
    }
    return 0;
}

// States count from 1, so state 2 reads kNames[1], "Invalid"; 0 and values above 6 give "Not set".
// The order of the names must follow the state constants.
const char* Stub_JobSupp_Jdb_HistoryStateName(uint32_t state) {
    static const char* const kNames[] = {"Valid",   "Invalid",  "Broken",
                                         "History", "External", "Failed"};
    return state >= 1 && state <= 6 ? kNames[state - 1] : "Not set";
}

void Stub_JobSupp_Jdb_FreeService() {
    JDB_FreeService();
}

}  // namespace Stub_JobSupp_Jdb

namespace Stub_JobSupp {

// Decodes a stored report into one malloc'ed block that the caller frees. Act 0 or a null record
// returns 0 and leaves both outputs untouched, so callers should set them beforehand.
uint32_t Stub_JobSupp_GetJobReport(CStubMan* manager, uint32_t act, const void* stored,
                                   void** report, uint32_t* length) {
    if (act == 0 || stored == nullptr) {
        return 0;
    }
    if (act != 269) {
        return ORV_ERROR(api::kEngNotImplemented);
    }
    const auto* rec = static_cast<const uint8_t*>(stored);
    _WIPE_REPORT_INFO* info = nullptr;
    uint32_t r = Stub_JobSupp_JdbOp_WipeReport_FillInfoFromJob(
        manager, rec, Stub_JobSupp_JdbOp_JobSize(rec, kJobRecHeaderSize), &info, nullptr, false);
    if (r != 0) {
        return r;
    }
    // The size is worked out from the decoded report, because its length varies with its content.
    const size_t size = Stub_JobSupp_JdbOp_WipeReport_InfoSize(info);
    // The length is set even without `report`, so a caller can ask for the size alone. It is also
    // set when the allocation below fails, so check the result before using it.
    if (length != nullptr) {
        *length = uint32_t(size);
    }
    if (report != nullptr) {
        *report = std::malloc(size);
        if (*report == nullptr) {
            r = ORV_ERROR(api::kEngNoMemory);
        } else {
            std::memcpy(*report, info, size);
        }
    }
    // The caller has its own copy by now, so the decoded original is freed whether or not the copy
    // succeeded.
    Stub_JobSupp_JdbOp_FreeInfo(info, size);
    return r;
}

}  // namespace Stub_JobSupp
