// Reading a stored job back: its control record, its operation's act
// record decoded with the share's credentials, the folders its archives
// live in, its network-share record, and whether any job of this process
// runs. Everything handed out is allocated for the caller; buffers that
// may hold credentials are zeroed before they are freed.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>

#include "core/api/result_codes.h"
#include "stub1/ptrs_list.h"
#include "stub1/vdarc/vdarcsupp_jobs.h"

class CBaseObj;
class CDisk;
class CLogFile;
class CModelRoot;
struct _STUB_FILE_INFO;
struct _VIRTUAL_DRIVE_INFO;

namespace Stub_JobSupp {

// Reads the job, asking the database only for what the outs need. Outs
// are written only when everything succeeded. `control` and `operation`
// are new[] arrays, `decoded` malloc'ed; the lists own their items.
uint32_t Stub_JobSupp_GetJob(CModelRoot* manager, const char* jobGuid, CLogFile* log,
                             Stub_JobSupp_Jdb::_JOB_DATA_CONTROL_INFO** control, uint32_t* jobType,
                             char* shareGuid, uint32_t* act, void** operation,
                             uint64_t* operationLength, void** decoded, uint32_t* decodedLength,
                             PtrsList<_STUB_FILE_INFO>* dirs, PtrsList<std::string>* shareTexts,
                             PtrsList<_VIRTUAL_DRIVE_INFO>* drives, void** notification,
                             void** reporting);

// The earlier form with a list of bare texts, which cannot own its
// strings (its items are deleted as single chars): kEngNotImplemented when
// the list is given. Use the form above.
template <class C, std::enable_if_t<std::is_same_v<C, char>, int> = 0>
uint32_t Stub_JobSupp_GetJob(CModelRoot* manager, const char* jobGuid, CLogFile* log,
                             Stub_JobSupp_Jdb::_JOB_DATA_CONTROL_INFO** control, uint32_t* jobType,
                             char* shareGuid, uint32_t* act, void** operation,
                             uint64_t* operationLength, void** decoded, uint32_t* decodedLength,
                             PtrsList<_STUB_FILE_INFO>* dirs, PtrsList<C>* shareTexts,
                             PtrsList<_VIRTUAL_DRIVE_INFO>* drives, void** notification,
                             void** reporting) {
    if (shareTexts != nullptr) {
        return api::kEngNotImplemented;
    }
    return Stub_JobSupp_GetJob(manager, jobGuid, log, control, jobType, shareGuid, act, operation,
                               operationLength, decoded, decodedLength, dirs,
                               static_cast<PtrsList<std::string>*>(nullptr), drives, notification,
                               reporting);
}

// Decodes a stored operation of `act` with the job's GUID text as key
// text, the share's credentials filled in. `decoded` is malloc'ed;
// `target` (optional, new) the operation's target folder.
uint32_t Stub_JobSupp_GetJobOperInfo(CModelRoot* manager, const char* jobGuid,
                                     const char* shareGuid, uint32_t act, const void* stored,
                                     void** decoded, uint32_t* decodedLength, CLogFile* log,
                                     bool withPasswords, bool lookupError, char* archivePassword,
                                     bool validateShare, _STUB_FILE_INFO** target, void** policy);

// The folders a job's archives live in: the stored directories that
// still exist and are not empty, then the job's own target folder (acts
// 833, 836, 840). At least one of `dirs`, `shareTexts`, `storedOut` is
// needed (else 0x10060); 0 otherwise.
uint32_t Stub_JobSupp_GetJobDirsList(CModelRoot* manager, const char* jobGuid,
                                     const char* shareGuid, uint32_t act, const void* decoded,
                                     PtrsList<_STUB_FILE_INFO>* dirs, const void* stored,
                                     uint64_t storedLength, PtrsList<std::string>* shareTexts,
                                     void** storedOut, uint64_t* storedOutLength,
                                     const _STUB_FILE_INFO* leaveOut);

// The virtual drives a job needs connected, from its stored buffer (an
// array of 2432-byte records): each drive whose image still exists is
// added to `list` (the caller's; 0x10060 when null). With `storedOut`,
// the drives listed are encoded again into a new[] array for the job.
uint32_t Stub_JobSupp_GetVdInfosListFromJob(CModelRoot* manager, const char* jobGuid,
                                            PtrsList<_VIRTUAL_DRIVE_INFO>* list, const void* stored,
                                            uint64_t storedLength, void** storedOut,
                                            uint64_t* storedOutLength);

// The image disks under an operation's objects, as virtual-drive records
// added to `list` (0x10060 when null). An act on no disk objects adds
// nothing and answers 0; no computer model gives 0x1100F.
uint32_t Stub_JobSupp_GetVdInfosListFromOperInfo(CModelRoot* manager, uint32_t act, void* record,
                                                 PtrsList<_VIRTUAL_DRIVE_INFO>* list);

// Adds the disks an object lies on to `disks` (which does not own them):
// a disk itself, a partition's disk, each disk of a valid dynamic volume.
void Stub_JobSupp_AddObjToConnectVD(PtrsList<CDisk>* disks, CModelRoot* manager, CBaseObj* obj);

}  // namespace Stub_JobSupp
