// Small helpers the job acts, the job databases and the record converters
// share: GUID texts and unique GUIDs, state names, time and size texts,
// result mapping, the prepared and broken tests and the check of a backup
// set's policy. They keep no state and run on the caller's thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "orv/acts.h"

class CLogFile;
class CStubMan;

namespace Stub_JobSupp_Jdb {
struct _JOB_DATA_CONTROL_INFO;
}

namespace Stub_JobSupp {

// The size of every job, share, history and report GUID text buffer.
inline constexpr size_t kJobGuidTextSize = 64;

// Clears kJobGuidTextSize bytes of `text` and, for a non-null, non-zero
// GUID, writes its 36 characters (lower case unless `upper`). A zero GUID
// gives the empty text.
void Stub_JobSupp_JobGuid2Str(const void* guid, char* text, bool upper);
// True for a 36-character GUID text; *guid is then that GUID.
bool Stub_JobSupp_Str2JobGuid(const char* text, _GUID* guid);
// Draws random GUIDs until one is in none of the jobs, shares and history
// stores (each clash is logged as a warning). 0, or kJdbErrExists when a
// bounded number of draws all clashed (a store answering "exists" to
// everything).
uint32_t Stub_JobSupp_GetUniqueGuid(_GUID* guid, CLogFile* log);
// Where GetUniqueGuid draws its candidates: the engine's random version-4
// GUIDs, or (tests) a given sequence; null puts the engine's back.
using JobGuidDraw = void (*)(_GUID* out);
void Stub_JobSupp_SetGuidDraw(JobGuidDraw draw);
// True when the jobs database gives the job back.
bool Stub_JobSupp_IsJobExists(const char* guidText);

// "Not scheduled" ... "No job", "Unknown" above.
const char* Stub_JobSupp_GetJobStateName(uint32_t state);
// "Valid" ... "Failed", "Not set" outside 1 to 6.
const char* Stub_JobSupp_GetJobHistoryStateName(uint32_t state);
// The job state a task-scheduler state maps to.
uint32_t Stub_JobSupp_GetJobStateBySchedulerState(uint32_t schedulerState);
// "Restart is needed" becomes "volume was locked by another application";
// every other code passes unchanged.
uint32_t Stub_JobSupp_MapResult(uint32_t result);

// Now in seconds since 1970, less `days` days; 0 rather than below 0.
uint64_t Stub_JobSupp_GetCurTime(uint32_t days);
// The local time as "YYYYMMDDhhmmss" when `size` is at least 15; else, or
// when the time cannot be converted, nothing is written.
void Stub_JobSupp_GetDateByTime(uint64_t time, char* text, size_t size);
// A byte count as "1.0 KB", "100 MB", "0 Bytes" and the like.
void Stub_JobSupp_FormatFileSize(uint64_t bytes, char* text, size_t size);

// Lists the job named by item->jobGuid and copies the listed item over
// *item when found; the list's result.
uint32_t Stub_JobSupp_GetJobInfo(CStubMan* engine, _STUB_JOB_INFO* item);
// The scheduler's state of the job's task as a job state: always "Not
// scheduled", there being no scheduler.
uint32_t Stub_JobSupp_GetJobState(const char* guidText, uint64_t* nextRunTime, bool* schedulerFlag,
                                  uint32_t* schedulerValue);
// The job state a control record and the scheduler's state give.
uint32_t Stub_JobSupp_GetJobStateEx(uint32_t schedulerState,
                                    const Stub_JobSupp_Jdb::_JOB_DATA_CONTROL_INFO* control,
                                    bool schedulerFlag, bool* ownProcess);
// True when the control record names a current history entry that exists
// and this process prepared the job for its run.
bool Stub_JobSupp_IsJobPrepared(const char* guidText,
                                const Stub_JobSupp_Jdb::_JOB_DATA_CONTROL_INFO* control);
// A temporary job, neither preparing nor running, that has run or whose
// entry is gone or only history.
bool Stub_JobSupp_IsJobBroken(const _STUB_JOB_INFO* job);
// An entry of a temporary job, neither preparing nor running, that failed
// or was left unfinished.
bool Stub_JobSupp_IsJobHistoryBroken(const _STUB_JOB_HISTORY_ITEM* item);
// No direct volume access for jobs here: false.
bool Stub_JobSupp_IsVozdEnable();
// Nothing to update after a backup: false.
bool Stub_JobSupp_FixJdb_UpdateArchive(CStubMan* engine,
                                       const _VIRTUAL_DRIVES_ARCHIVE_SELECTOR* archive);

// Checks and settles the backup-set policy of an act 833, 836 or 840
// record (the record may be changed); 0 for other acts.
uint32_t Stub_JobSupp_CheckBackupJobOptions(uint32_t act, void* record, uint32_t length,
                                            CLogFile* log);

}  // namespace Stub_JobSupp

namespace Stub_JobSupp_Jdb {

// The history entry of that GUID: 0 and, when `item` is given, a copy of
// it there without its operation record; kJdbErrNotFound when there is
// none; else the query's error.
uint32_t Stub_JobSupp_Jdb_JobHistory_Get(CStubMan* engine, const _GUID* historyGuid,
                                         _STUB_JOB_HISTORY_ITEM* item);

}  // namespace Stub_JobSupp_Jdb
