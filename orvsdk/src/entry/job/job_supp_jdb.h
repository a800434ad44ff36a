// Job database support: between the job acts and the databases. Records
// the start and end of a run in the job's control record, turns rows into
// the items callers see (job, history and report items), keeps the
// archive records stored with history entries in step with the archives,
// and verifies the archives of a chain against the history. The calls the
// virtual-drive archives make are declared beside them, in
// stub1/vdarc/vdarcsupp_jobs.h; the entry installs its implementation of
// them there (Stub_JobSupp_Jdb_InstallArchiveCalls).
#pragma once

#include <cstddef>
#include <cstdint>

#include "stub1/ptrs_list.h"
#include "stub1/vdarc/vdarcsupp_jobs.h"

class CLogFile;
class CStubMan;
struct _STUB_FILE_INFO;
struct _STUB_JOB_INFO;
struct _STUB_JOB_REPORT_ITEM;
struct _VIRTUAL_DRIVES_ARCHIVE_SELECTOR;

namespace Stub_JobSupp_Jdb {

// Sizes of the archive reference record kept in a history entry's second
// added record, and its fields.
inline constexpr size_t kArcRefSize = 3168;
inline constexpr size_t kArcRefOffFlags = 40;          // u8: bit 1 increment with a parent
inline constexpr size_t kArcRefOffArchiveId = 44;      // u64
inline constexpr size_t kArcRefOffIdBlock = 1236;      // 1192 bytes
inline constexpr size_t kArcRefOffIndex = 2428;        // u32
inline constexpr size_t kArcRefOffParentIndex = 2432;  // u32, all ones: none
inline constexpr size_t kArcIdBlockSize = 1192;

// The archive record kept in a history entry's first added record.
inline constexpr size_t kArcRecOffKind = 172;        // u16
inline constexpr size_t kArcRecOffKindBits = 178;    // u16, bit 8
inline constexpr size_t kArcRecOffLength = 32;       // u32: the record's own size
inline constexpr size_t kArcRecOffFlags = 1202;      // u16
inline constexpr size_t kArcRecOffArchiveId = 1270;  // u64 (start of the id block)

// The archive information record of the virtual-drive backups.
inline constexpr size_t kArcInfoOffIdBlock = 1270;
inline constexpr size_t kArcInfoOffBaseId = 3654;
inline constexpr size_t kArcInfoOffParentIndex = 5446;

// History states in memory.
enum JobHistoryState : uint32_t {
    kHistValid = 1,
    kHistInvalid = 2,
    kHistBroken = 3,
    kHistHistory = 4,
    kHistExternal = 5,
    kHistFailed = 6,
};

// Job states of a job item.
enum JobItemState : uint32_t {
    kJobNotScheduled = 0,
    kJobObsolete = 1,
    kJobFailed = 2,
    kJobSuccess = 3,
    kJobReady = 4,
    kJobPreparing = 5,
    kJobRunning = 6,
    kJobDisabled = 7,
    kJobDeleted = 8,
    kJobNone = 9,
};

// Installs this entry's job calls under the archives (both the job
// support calls and the archive list's job history). Idempotent.
void Stub_JobSupp_Jdb_InstallArchiveCalls();

// Releases the database service (the engine's stop).
void Stub_JobSupp_Jdb_FreeService();

// Marks a run's start or end in the caller's copy of the job's control
// record and writes it.
uint32_t Stub_JobSupp_Jdb_Job_StartStop(const char* jobGuid, bool start,
                                        _JOB_DATA_CONTROL_INFO* control, uint32_t result,
                                        bool madeArchive, bool clearProcess, bool prepared,
                                        uint64_t startTime);

// Claims the job for a run (or, with `prepared`, its preparation) by
// this process: in one write transaction the stored control record is
// read and, unless a live other process holds the job, this process is
// written in as its holder (a holder of this process stays as it is; an
// ended one is taken over with the warning). So of two processes that
// start one job at once only one gets it; the other gets 0x1116A. The
// record as stored afterwards goes into *control (optional).
uint32_t Stub_JobSupp_Jdb_Job_Claim(const char* jobGuid, bool prepared,
                                    _JOB_DATA_CONTROL_INFO* control, CLogFile* log);

// Gives back a claim that led to no run: the holder is cleared when it
// is this process, in one write transaction; nothing else changes.
uint32_t Stub_JobSupp_Jdb_Job_Release(const char* jobGuid);

// A history entry's control record (entries not in state History). With
// *control set the 176 bytes are copied into it; otherwise a new record
// (new[]) is handed out. An empty GUID text: 0, nothing done.
uint32_t Stub_JobSupp_Jdb_JobHistory_GetCtrl(const char* historyGuid,
                                             _JOB_HISTORY_CONTROL_INFO** control);

// A job row into a job item. 0x11167 for a control record of another
// major version (nothing filled).
uint32_t Stub_JobSupp_Jdb_Job_FillInfo(CStubMan* manager, const _JOB_DATA_CONTROL_INFO* control,
                                       _STUB_JOB_INFO* item, const char* jobGuid,
                                       const char* shareGuid, uint32_t jobType, uint32_t act,
                                       const void* operation, bool withPasswords,
                                       const void* notification, const void* reporting);

// A history row into a history item.
uint32_t Stub_JobSupp_Jdb_JobHistory_FillInfo(
    CStubMan* manager, _STUB_JOB_HISTORY_ITEM* item, const _JOB_HISTORY_CONTROL_INFO* control,
    const char* historyGuid, const char* jobGuid, const char* shareGuid, uint64_t startTime,
    uint32_t result, uint32_t state, uint32_t archiveType, const char* srcHistoryGuid,
    const char* baseHistoryGuid, const void* arc, const void* ref, const void* add3, uint32_t act,
    const void* operation, bool withPasswords);

// A report row into a report item. Always 0.
uint32_t Stub_JobSupp_Jdb_JobReport_FillInfo(CStubMan* manager, _STUB_JOB_REPORT_ITEM* item,
                                             const char* reportGuid, const char* historyGuid,
                                             uint64_t startTime, uint64_t endTime, uint32_t result,
                                             uint32_t act, const char* description,
                                             const void* stored);

// A report by its 16-byte GUID; `out` (optional) gets a copy whose report
// data is malloc'ed. 0x11168 when there is none.
uint32_t Stub_JobSupp_Jdb_JobReport_Get(CStubMan* manager, const void* reportGuid,
                                        _STUB_JOB_REPORT_ITEM* out);

// The archive index of an entry; all ones when unknown.
uint32_t Stub_JobSupp_Jdb_JobHistory_ReadVDArcIndex(const char* historyGuid);

// Re-points the records of a moved archive at `newLocation`; the entry is
// updated when a GUID text is given and a record changed.
uint32_t Stub_JobSupp_Jdb_JobHistory_Validate(CStubMan* manager, const char* historyGuid,
                                              const _STUB_FILE_INFO* newLocation, void* arc,
                                              uint32_t arcSize, void* ref, uint32_t refSize,
                                              void* add3, uint32_t add3Size);

// Verifies the chain whose base archive the selector names and records
// each entry's state; `verified` (optional) receives the changed entries.
uint32_t Stub_JobSupp_Jdb_JobHistory_VerifyVDArc(CStubMan* manager,
                                                 _VIRTUAL_DRIVES_ARCHIVE_SELECTOR* selector,
                                                 bool update,
                                                 PtrsList<_STUB_JOB_HISTORY_ITEM>* verified,
                                                 CLogFile* log);

// The names of history states ("Not set" outside 1 to 6).
const char* Stub_JobSupp_Jdb_HistoryStateName(uint32_t state);

}  // namespace Stub_JobSupp_Jdb

namespace Stub_JobSupp {

// A stored report record decoded into its act form: the length always,
// a malloc'ed copy when `report` is given. Only act 269 is known.
uint32_t Stub_JobSupp_GetJobReport(CStubMan* manager, uint32_t act, const void* stored,
                                   void** report, uint32_t* length);

}  // namespace Stub_JobSupp

// The entry's own bodies of the calls declared with the archives
// (stub1/vdarc/vdarcsupp_jobs.h), which reach them through what
// Stub_JobSupp_Jdb_InstallArchiveCalls installs. The job code calls these
// directly, so that it does not depend on the installation; each has the
// meaning of the call of the same name there.
namespace JobSuppDirect {

uint32_t GetJobUnc(CModelRoot* manager, const char* shareGuid,
                   Stub_JobSupp_Jdb::_JOB_UNC_CONTROL_INFO* control, _STUB_JOB_UNC_ITEM* item,
                   bool validate, CLogFile* log);
bool IsAnyJobRunning(CModelRoot* manager, char* guidOut, const char* ignoreGuid);
uint32_t GetAllJobDirs(CModelRoot* manager, PtrsList<_STUB_FILE_INFO>* out, CLogFile* log);
uint32_t JobHistory_Create(CModelRoot* manager, uint64_t archiveGuid, uint32_t act, uint32_t result,
                           uint32_t secondResult,
                           Stub_JobSupp_Jdb::_JOB_HISTORY_CONTROL_INFO** control,
                           char* historyGuidOut,
                           Stub_JobSupp_Jdb::_JOB_DATA_CONTROL_INFO* jobControl,
                           const char* jobGuid, const char* shareGuid,
                           _VIRTUAL_DRIVES_ARCHIVE_SELECTOR* selector, const void* operation,
                           uint64_t operationSize, uint64_t startTime);
uint32_t JobHistory_ReadVDArc(const void* historyGuid, uint64_t archiveGuid, void** arc, void** ref,
                              void** hv, void* jobGuid, uint64_t* startTime, void* baseHistoryGuid,
                              uint64_t* size);
uint32_t JobHistory_DeleteVDArc(CModelRoot* manager, const void* historyGuid);
uint32_t JobHistory_ReadVDArcInfo(CModelRoot* manager, const void* historyGuid,
                                  _STUB_FILE_INFO* location, uint64_t* archiveId, uint32_t* act,
                                  void** operation, uint32_t* operationSize, bool flag, char* text);
uint32_t JobHistory_ReadVDArcRefs(CModelRoot* manager, const void* baseHistoryGuid,
                                  PtrsList<std::vector<uint8_t>>* refs,
                                  PtrsList<_STUB_JOB_HISTORY_ITEM>* items, bool withPasswords);
uint32_t JobHistory_UpdateVDArc(uint64_t archiveId, const void* arc, uint32_t arcLength,
                                const void* ref, uint32_t refLength, const void* hv,
                                uint32_t hvLength, const void* historyGuid,
                                unsigned* integrityResult, bool markHistory, bool markFlags,
                                bool flagValue);
uint32_t JobHistory_UpdateVDArcRef(const char* historyGuid, uint32_t index, const void* info);
uint32_t JobHistory_ValidateVDArc(CModelRoot* manager, const void* historyGuid,
                                  const _STUB_FILE_INFO* location);
uint32_t LockUnlock(bool lock, bool internal);

}  // namespace JobSuppDirect
