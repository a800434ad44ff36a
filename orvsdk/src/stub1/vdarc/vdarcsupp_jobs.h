// The job-history calls of the virtual-drive archives. The job database
// lives above this library, in the engine entry, which installs its calls
// here (VD_Arc_SetJobSupport) when the engine starts and on the database's
// first use. Until then every look-up answers "not found" (0x11168), every
// update finds nothing to update, and the questions answer "no job".
#pragma once

#include <cstdint>
#include <vector>

#include "orv/acts.h"
#include "stub1/ptrs_list.h"

class CDisk;
class CLogFile;
class CModelRoot;
class CPartition;
namespace Stub_JobSupp_Jdb {
struct _JOB_DATA_CONTROL_INFO;
struct _JOB_HISTORY_CONTROL_INFO;
struct _JOB_UNC_CONTROL_INFO;
}  // namespace Stub_JobSupp_Jdb

// The job database's side of the calls below; see each call for its
// meaning. The entry's implementation outlives its installation.
class IVDArcJobSupport {
public:
    virtual uint32_t GetJobDirsList(CModelRoot* manager, PtrsList<_STUB_FILE_INFO>* out,
                                    CLogFile* log) = 0;
    virtual uint32_t GetJobUnc(CModelRoot* manager, const char* shareGuid,
                               Stub_JobSupp_Jdb::_JOB_UNC_CONTROL_INFO* control,
                               _STUB_JOB_UNC_ITEM* item, bool validate, CLogFile* log) = 0;
    virtual bool IsAnyJobRunning(CModelRoot* manager, char* guidOut, const char* ignoreGuid) = 0;
    virtual uint32_t JobHistory_Create(
        CModelRoot* manager, uint64_t archiveGuid, uint32_t act, uint32_t result,
        uint32_t secondResult, Stub_JobSupp_Jdb::_JOB_HISTORY_CONTROL_INFO** control,
        char* historyGuidOut, Stub_JobSupp_Jdb::_JOB_DATA_CONTROL_INFO* jobControl,
        const char* jobGuid, const char* shareGuid, _VIRTUAL_DRIVES_ARCHIVE_SELECTOR* selector,
        const void* operation, uint64_t operationSize, uint64_t startTime) = 0;
    virtual uint32_t JobHistory_DeleteVDArc(CModelRoot* manager, const void* historyGuid) = 0;
    virtual uint32_t JobHistory_ReadVDArc(const void* historyGuid, uint64_t archiveGuid, void** arc,
                                          void** ref, void** hv, void* jobGuid, uint64_t* startTime,
                                          void* baseHistoryGuid, uint64_t* size) = 0;
    virtual uint32_t JobHistory_ReadVDArcInfo(CModelRoot* manager, const void* historyGuid,
                                              _STUB_FILE_INFO* location, uint64_t* archiveId,
                                              uint32_t* act, void** operation,
                                              uint32_t* operationSize, bool flag, char* text) = 0;
    virtual uint32_t JobHistory_ReadVDArcRefs(CModelRoot* manager, const void* baseHistoryGuid,
                                              PtrsList<std::vector<uint8_t>>* refs,
                                              PtrsList<_STUB_JOB_HISTORY_ITEM>* items,
                                              bool withPasswords) = 0;
    virtual uint32_t JobHistory_UpdateVDArc(uint64_t archiveId, const void* arc, uint32_t arcLength,
                                            const void* ref, uint32_t refLength, const void* hv,
                                            uint32_t hvLength, const void* historyGuid,
                                            unsigned* integrityResult, bool markHistory,
                                            bool markFlags, bool flagValue) = 0;
    virtual uint32_t JobHistory_UpdateVDArcRef(const char* historyGuid, uint32_t index,
                                               const void* info) = 0;
    virtual uint32_t JobHistory_ValidateVDArc(CModelRoot* manager, const void* historyGuid,
                                              const _STUB_FILE_INFO* location) = 0;
    virtual uint32_t LockUnlock(bool lock, bool internal) = 0;
    virtual uint32_t FixJdb_RewriteProtect(CModelRoot* manager, bool save, void** slot,
                                           const char* folder, CPartition* folderPart,
                                           CPartition* sourcePart, CDisk* targetDisk) = 0;

protected:
    ~IVDArcJobSupport() = default;
};

// Null puts the "not found" answers back.
void VD_Arc_SetJobSupport(IVDArcJobSupport* support);
IVDArcJobSupport* VD_Arc_GetJobSupport();

namespace Stub_JobSupp {

// Copies the job databases below `folder` (null or empty: the default one)
// of the partition a restore overwrites away (save, before the restore:
// those newer than the source's) or back (after it, into `folderPart`);
// the saved place is returned in *slot, which the put-back frees. 0 when
// something was saved or put back; 0x11168: nothing to protect.
uint32_t Stub_JobSupp_FixJdb_RewriteProtect(CModelRoot* manager, bool save, void** slot,
                                            const char* folder, CPartition* folderPart,
                                            CPartition* sourcePart, CDisk* targetDisk);
// One locator per folder a stored job keeps archives in, added to `out`
// (the caller's): 0.
uint32_t Stub_JobSupp_GetJobDirsList(CModelRoot* manager, PtrsList<_STUB_FILE_INFO>* out,
                                     CLogFile* log);
// A network-share record by its GUID text: its control record and item
// (each written only on success, either may be null).
uint32_t Stub_JobSupp_GetJobUnc(CModelRoot* manager, const char* shareGuid,
                                Stub_JobSupp_Jdb::_JOB_UNC_CONTROL_INFO* control,
                                _STUB_JOB_UNC_ITEM* item, bool validate, CLogFile* log);
// True when a job of this process prepares or runs now (other than
// `ignoreGuid`, a GUID text, when given); its GUID text into `guidOut`
// (64 bytes) when asked.
bool Stub_JobSupp_IsAnyJobRunning(CModelRoot* manager, char* guidOut, const char* ignoreGuid);
// Frees the items of a job-history list.
void Stub_JobSupp_ReleaseJobHistoryItems(void* reserved, PtrsList<_STUB_JOB_HISTORY_ITEM>* items);

}  // namespace Stub_JobSupp

namespace Stub_JobSupp_Jdb {

// Creates or updates a history entry: of an archive (archiveGuid, or the
// `selector`'s archive), or of a job run (jobControl). startTime
// all ones: now. `control`, `historyGuidOut` (64 bytes) optional outs.
uint32_t Stub_JobSupp_Jdb_JobHistory_Create(
    CModelRoot* manager, uint64_t archiveGuid, uint32_t act, uint32_t result, uint32_t secondResult,
    _JOB_HISTORY_CONTROL_INFO** control, char* historyGuidOut, _JOB_DATA_CONTROL_INFO* jobControl,
    const char* jobGuid, const char* shareGuid, _VIRTUAL_DRIVES_ARCHIVE_SELECTOR* selector,
    const void* operation, uint64_t operationSize, uint64_t startTime);
uint32_t Stub_JobSupp_Jdb_JobHistory_DeleteVDArc(CModelRoot* manager, const void* historyGuid);
// The records kept with a history entry, by its GUID (null or zero: by
// the archive GUID); new buffers owned by the caller (free()). Every out
// is optional; the GUID outs are 16 bytes.
uint32_t Stub_JobSupp_Jdb_JobHistory_ReadVDArc(const void* historyGuid, uint64_t archiveGuid,
                                               void** arc, void** ref, void** hv, void* jobGuid,
                                               uint64_t* startTime, void* baseHistoryGuid,
                                               uint64_t* size);
// The entry's target location, archive identifier, act code and stored
// operation (malloc'ed); 0x10060 when no output is asked for.
uint32_t Stub_JobSupp_Jdb_JobHistory_ReadVDArcInfo(CModelRoot* manager, const void* historyGuid,
                                                   _STUB_FILE_INFO* location, uint64_t* archiveId,
                                                   uint32_t* act, void** operation,
                                                   uint32_t* operationSize, bool flag, char* text);
// The reference records and history items of the chain whose base entry
// is `baseHistoryGuid` (16 bytes).
uint32_t Stub_JobSupp_Jdb_JobHistory_ReadVDArcRefs(CModelRoot* manager, const void* baseHistoryGuid,
                                                   PtrsList<std::vector<uint8_t>>* refs,
                                                   PtrsList<_STUB_JOB_HISTORY_ITEM>* items,
                                                   bool withPasswords);
// Updates the entry of an archive: its records (each when given), its
// integrity result (when given), or marks it History (markHistory) or
// its flags (markFlags with flagValue).
uint32_t Stub_JobSupp_Jdb_JobHistory_UpdateVDArc(uint64_t archiveId, const void* arc,
                                                 uint32_t arcLength, const void* ref,
                                                 uint32_t refLength, const void* hv,
                                                 uint32_t hvLength, const void* historyGuid,
                                                 unsigned* integrityResult, bool markHistory,
                                                 bool markFlags, bool flagValue);
uint32_t Stub_JobSupp_Jdb_JobHistory_UpdateVDArcRef(const char* historyGuid, uint32_t index,
                                                    const void* info);
uint32_t Stub_JobSupp_Jdb_JobHistory_ValidateVDArc(CModelRoot* manager, const void* historyGuid,
                                                   const _STUB_FILE_INFO* location);
// The job databases' inter-process lock: (true, true) takes, (false,
// false) gives back. 0 only when the caller holds it.
uint32_t Stub_JobSupp_Jdb_LockUnlock(bool lock, bool internal);

}  // namespace Stub_JobSupp_Jdb
