// The job-history calls of the virtual-drive archives. The job database
// lives above this library, in the engine entry, and no database is kept
// by this engine yet: every look-up answers "not found" (0x11168), every
// update finds nothing to update, and the questions answer "no job".
#pragma once

#include <cstdint>

#include "orv/acts.h"
#include "stub1/ptrs_list.h"

class CDisk;
class CLogFile;
class CModelRoot;
class CPartition;

namespace Stub_JobSupp {

// Copies the job database folder away (save) or back; the saved place is
// returned in *slot. 0x11168: no job database to protect.
uint32_t Stub_JobSupp_FixJdb_RewriteProtect(CModelRoot* manager, bool save, void** slot,
                                            const char* folder, CPartition* folderPart,
                                            CPartition* sourcePart, CDisk* targetDisk);
// One locator per stored job's folder, added to `out` (the caller's): 0
// and none.
uint32_t Stub_JobSupp_GetJobDirsList(CModelRoot* manager, PtrsList<_STUB_FILE_INFO>* out,
                                     CLogFile* log);
// The network share of a job. 0x11168: the job has none.
uint32_t Stub_JobSupp_GetJobUnc(void* engine, const char* jobGuid, void* reserved, void* shareOut,
                                bool lock, void* reserved2);
// True when a stored job runs now, its name copied into `name` (64 bytes).
bool Stub_JobSupp_IsAnyJobRunning(CModelRoot* manager, char* name, char* reserved);
// Frees the items of a job-history list.
void Stub_JobSupp_ReleaseJobHistoryItems(void* reserved, PtrsList<_STUB_JOB_HISTORY_ITEM>* items);

}  // namespace Stub_JobSupp

namespace Stub_JobSupp_Jdb {

uint32_t Stub_JobSupp_Jdb_JobHistory_Create(CModelRoot* manager, uint64_t archiveKey, uint32_t act,
                                            uint32_t result);
uint32_t Stub_JobSupp_Jdb_JobHistory_DeleteVDArc(CModelRoot* manager, const void* historyGuid);
// The records kept with a history entry; new buffers owned by the caller.
uint32_t Stub_JobSupp_Jdb_JobHistory_ReadVDArc(const void* historyGuid, uint32_t reserved,
                                               void** arc, void** ref, void** machine,
                                               uint64_t* size);
// 0x10060 when no output is asked for.
uint32_t Stub_JobSupp_Jdb_JobHistory_ReadVDArcInfo(CModelRoot* manager, const void* historyGuid,
                                                   _STUB_FILE_INFO* location, uint64_t* size,
                                                   uint32_t* count, void** operation,
                                                   uint32_t* operationSize, bool lock,
                                                   char* password);
uint32_t Stub_JobSupp_Jdb_JobHistory_ReadVDArcRefs(CModelRoot* manager, const void* historyGuid,
                                                   PtrsList<uint8_t>* refs,
                                                   PtrsList<_STUB_JOB_HISTORY_ITEM>* items,
                                                   bool flag);
// Updates the entry of an archive item; *result, when given, is the
// entry's outcome.
uint32_t Stub_JobSupp_Jdb_JobHistory_UpdateVDArc(uint64_t archiveKey, const void* arc,
                                                 uint32_t arcLength, const void* ref,
                                                 uint32_t refLength, const void* jobGuid,
                                                 unsigned* result, bool merge, bool remove,
                                                 bool underJob);
uint32_t Stub_JobSupp_Jdb_JobHistory_UpdateVDArcRef(const char* jobName, uint32_t index,
                                                    const void* arc);
uint32_t Stub_JobSupp_Jdb_JobHistory_ValidateVDArc(CModelRoot* manager, const void* historyGuid,
                                                   const _STUB_FILE_INFO* location);
// The job database's inter-process lock: (true, true) takes, (false,
// false) gives back. Nothing to lock here.
void Stub_JobSupp_Jdb_LockUnlock(bool lock, bool wait);

}  // namespace Stub_JobSupp_Jdb
