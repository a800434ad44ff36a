/*
 * Forwards job-history calls to whichever support object is installed, so archive code can link
 * against plain functions without depending on the job database. One file-wide pointer is the only
 * state: the setter stores it, and the forwarding functions test it on each call and pass their
 * arguments on in the same order. With no object installed, they give fixed answers, and some also
 * reset pointer or text outputs. A caller must therefore go by the result before reading outputs,
 * since several are left as they were.
 */
#include "vdarcsupp_jobs.h"

#include <cstdio>
#include <cstring>

#include "core/api/result_codes.h"
#include "runtime/log_api.h"

namespace {

// Set once by the entry; plain pointer so that it is zero before any
// constructor runs.
IVDArcJobSupport* g_support = nullptr;

}  // namespace

// Stores the pointer as it is and takes no ownership. The object must stay alive while installed,
// because each later call goes straight through it.
void VD_Arc_SetJobSupport(IVDArcJobSupport* support) {
    g_support = support;
}

// Gives null while nothing is installed, so the result needs a check before use.
IVDArcJobSupport* VD_Arc_GetJobSupport() {
    return g_support;
}

namespace Stub_JobSupp {

uint32_t Stub_JobSupp_FixJdb_RewriteProtect(CModelRoot* manager, bool save, void** slot,
                                            const char* folder, CPartition* folderPart,
                                            CPartition* sourcePart, CDisk* targetDisk) {
    if (g_support != nullptr) {
        return g_support->FixJdb_RewriteProtect(manager, save, slot, folder, folderPart, sourcePart,
                                                targetDisk);
    }
    // Clears the slot on a save and on a put-back alike, so the caller never takes an old value
    // for a saved place.
    if (slot != nullptr) {
        *slot = nullptr;
    }
    return kJdbErrNotFound;
}

uint32_t Stub_JobSupp_GetJobDirsList(CModelRoot* manager, PtrsList<_STUB_FILE_INFO>* out,
                                     CLogFile* log) {
    // Tested before the support object, so a null list is refused whether or not one is installed.
    if (out == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    // Having no job database counts as success with no folders: the result is 0 and `out` keeps
    // what it already held.
    return g_support != nullptr ? g_support->GetJobDirsList(manager, out, log) : 0;
}

uint32_t Stub_JobSupp_GetJobUnc(CModelRoot* manager, const char* shareGuid,
                                Stub_JobSupp_Jdb::_JOB_UNC_CONTROL_INFO* control,
                                _STUB_JOB_UNC_ITEM* item, bool validate, CLogFile* log) {
    if (g_support != nullptr) {
        return g_support->GetJobUnc(manager, shareGuid, control, item, validate, log);
    }
    // Neither `control` nor `item` is touched here, in keeping with their being written only on
    // success.
    return kJdbErrNotFound;
}

bool Stub_JobSupp_IsAnyJobRunning(CModelRoot* manager, char* guidOut, const char* ignoreGuid) {
    if (g_support != nullptr) {
        return g_support->IsAnyJobRunning(manager, guidOut, ignoreGuid);
    }
    // Only the first byte is written, which makes the text empty; the rest of the 64-byte buffer
    // keeps its old content.
    if (guidOut != nullptr) {
        *guidOut = 0;
    }
    return false;
}

// Works without a support object, and a null list is accepted. The first argument is ignored.
void Stub_JobSupp_ReleaseJobHistoryItems(void*, PtrsList<_STUB_JOB_HISTORY_ITEM>* items) {
    if (items != nullptr) {
        items->Clear();
    }
}

}  // namespace Stub_JobSupp

namespace Stub_JobSupp_Jdb {

uint32_t Stub_JobSupp_Jdb_JobHistory_Create(
    CModelRoot* manager, uint64_t archiveGuid, uint32_t act, uint32_t result, uint32_t secondResult,
    _JOB_HISTORY_CONTROL_INFO** control, char* historyGuidOut, _JOB_DATA_CONTROL_INFO* jobControl,
    const char* jobGuid, const char* shareGuid, _VIRTUAL_DRIVES_ARCHIVE_SELECTOR* selector,
    const void* operation, uint64_t operationSize, uint64_t startTime) {
    if (g_support != nullptr) {
        return g_support->JobHistory_Create(manager, archiveGuid, act, result, secondResult,
                                            control, historyGuidOut, jobControl, jobGuid, shareGuid,
                                            selector, operation, operationSize, startTime);
    }
    // `control` and `historyGuidOut` are not reset on this path, so a caller that reads them
    // regardless must initialise them itself.
    return kJdbErrNotFound;
}

uint32_t Stub_JobSupp_Jdb_JobHistory_DeleteVDArc(CModelRoot* manager, const void* historyGuid) {
    if (g_support != nullptr) {
        return g_support->JobHistory_DeleteVDArc(manager, historyGuid);
    }
    return kJdbErrNotFound;
}

uint32_t Stub_JobSupp_Jdb_JobHistory_ReadVDArc(const void* historyGuid, uint64_t archiveGuid,
                                               void** arc, void** ref, void** hv, void* jobGuid,
                                               uint64_t* startTime, void* baseHistoryGuid,
                                               uint64_t* size) {
    if (g_support != nullptr) {
        return g_support->JobHistory_ReadVDArc(historyGuid, archiveGuid, arc, ref, hv, jobGuid,
                                               startTime, baseHistoryGuid, size);
    }
    // The three record outputs are reset because the caller frees them, and a null pointer is
    // harmless to free(). Each may be left out: with `arc` and `hv` given and `ref` null, *arc and
    // *hv become null and `ref` is skipped. The job GUID, start time and base GUID outputs stay
    // unchanged.
    for (void** out : {arc, ref, hv}) {
        if (out != nullptr) {
            *out = nullptr;
        }
    }
    if (size != nullptr) {
        *size = 0;
    }
    return kJdbErrNotFound;
}

uint32_t Stub_JobSupp_Jdb_JobHistory_ReadVDArcInfo(CModelRoot* manager, const void* historyGuid,
                                                   _STUB_FILE_INFO* location, uint64_t* archiveId,
                                                   uint32_t* act, void** operation,
                                                   uint32_t* operationSize, bool flag, char* text) {
    // At least one output must be asked for, and the test precedes forwarding so the rule holds
    // with or without a support object. `historyGuid` and `flag` are inputs and do not count;
    // `operationSize` alone is enough to pass.
    if (location == nullptr && archiveId == nullptr && act == nullptr && operation == nullptr &&
        operationSize == nullptr && text == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    if (g_support != nullptr) {
        return g_support->JobHistory_ReadVDArcInfo(manager, historyGuid, location, archiveId, act,
                                                   operation, operationSize, flag, text);
    }
    // Only the buffer pointer and the text are reset. `operationSize` keeps its old value, so it
    // means nothing unless the call succeeded.
    if (operation != nullptr) {
        *operation = nullptr;
    }
    if (text != nullptr) {
        *text = 0;
    }
    return kJdbErrNotFound;
}

uint32_t Stub_JobSupp_Jdb_JobHistory_ReadVDArcRefs(CModelRoot* manager, const void* baseHistoryGuid,
                                                   PtrsList<std::vector<uint8_t>>* refs,
                                                   PtrsList<_STUB_JOB_HISTORY_ITEM>* items,
                                                   bool withPasswords) {
    if (g_support != nullptr) {
        return g_support->JobHistory_ReadVDArcRefs(manager, baseHistoryGuid, refs, items,
                                                   withPasswords);
    }
    // Both lists keep any items they held before the call.
    return kJdbErrNotFound;
}

uint32_t Stub_JobSupp_Jdb_JobHistory_UpdateVDArc(uint64_t archiveId, const void* arc,
                                                 uint32_t arcLength, const void* ref,
                                                 uint32_t refLength, const void* hv,
                                                 uint32_t hvLength, const void* historyGuid,
                                                 unsigned* integrityResult, bool markHistory,
                                                 bool markFlags, bool flagValue) {
    if (g_support != nullptr) {
        return g_support->JobHistory_UpdateVDArc(archiveId, arc, arcLength, ref, refLength, hv,
                                                 hvLength, historyGuid, integrityResult,
                                                 markHistory, markFlags, flagValue);
    }
    // `integrityResult` is left unchanged here.
    return kJdbErrNotFound;
}

uint32_t Stub_JobSupp_Jdb_JobHistory_UpdateVDArcRef(const char* historyGuid, uint32_t index,
                                                    const void* info) {
    if (g_support != nullptr) {
        return g_support->JobHistory_UpdateVDArcRef(historyGuid, index, info);
    }
    return kJdbErrNotFound;
}

uint32_t Stub_JobSupp_Jdb_JobHistory_ValidateVDArc(CModelRoot* manager, const void* historyGuid,
                                                   const _STUB_FILE_INFO* location) {
    if (g_support != nullptr) {
        return g_support->JobHistory_ValidateVDArc(manager, historyGuid, location);
    }
    return kJdbErrNotFound;
}

uint32_t Stub_JobSupp_Jdb_LockUnlock(bool lock, bool internal) {
    // Without a support object, taking and giving back both return 0 and no lock is touched, so
    // callers can keep their paired calls in either state.
    return g_support != nullptr ? g_support->LockUnlock(lock, internal) : 0;
}

}  // namespace Stub_JobSupp_Jdb
