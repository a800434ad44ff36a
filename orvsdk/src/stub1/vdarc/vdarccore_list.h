// The process-wide list of the virtual-drive archives the engine has met:
// each entry holds how the caller named the archive, its descriptor as read
// from the index file or the job history, its size and the caches other
// code fills. An archive is read once and then served from memory until the
// list is cleared, the entry deleted or a caller asks for a refresh.
//
// Passwords: a protected vvhd archive is proved against the password of the
// request alone. An entry never keeps a password, so no later request is
// served with one an earlier caller gave; the proved password goes back
// into the caller's own selector only.
//
// The engine runs one act at a time; the list takes no lock of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "stub1/act_records.h"
#include "stub1/vdarc/vdarccore_records.h"
#include "stub1/vdarc/vdarcsupp_jobs.h"

class CModelRoot;

namespace VD_Arc {

// The archive computer an archive volume act builds over the archive's
// connected images; the entry owns it.
class IVDArcComputer {
public:
    // The engine whose drives the computer uses.
    virtual CModelRoot* Owner() = 0;
    // Disconnects the computer's drives and destroys it.
    virtual void Release() = 0;

protected:
    ~IVDArcComputer() = default;
};

// What the job history keeps of an archive besides its descriptor.
struct JobArchiveInfo {
    uint64_t vdGuid = 0;
    uint32_t act = 0;  // the operation that made the archive
    char password[257] = {};
    _NetCredentials credentials{};
    // The backup request of act 833, when that made it.
    std::vector<uint8_t> request;
};

// The job history the list and the archive information read. The engine's
// own keeps no jobs and answers "not found"; a job database installs its
// own (VD_Arc_SetJobHistory).
class IVDArcJobHistory {
public:
    // The descriptor (the caller frees it with VD_Arc_FreeVDArc) and the
    // archive size of a history entry; 0x11168 when the entry is gone,
    // 0x1116E when it holds no archive.
    virtual uint32_t ReadVDArc(const uint8_t* historyGuid, VDArc** descriptor, uint64_t* size) = 0;
    virtual uint32_t ReadVDArcInfo(const uint8_t* historyGuid, JobArchiveInfo* info) = 0;
    // The chain references and the history records of the chain whose
    // base the entry is, one record per reference.
    virtual uint32_t ReadVDArcRefs(const uint8_t* historyGuid, std::vector<VDArcRef>* refs,
                                   std::vector<_STUB_JOB_HISTORY_ITEM>* items) = 0;
    // Checks the archive of a history entry against an index file's place.
    virtual uint32_t ValidateVDArc(const uint8_t* historyGuid, const _STUB_FILE_INFO* file) = 0;
    // The network share of a job: its path and credentials; 0x11168 for
    // no job.
    virtual uint32_t GetJobUnc(const uint8_t* jobGuid, char* share, size_t shareSize,
                               _NetCredentials* credentials) = 0;

protected:
    ~IVDArcJobHistory() = default;
};

// Null puts the engine's own back. The history outlives its use.
void VD_Arc_SetJobHistory(IVDArcJobHistory* history);
IVDArcJobHistory* VD_Arc_GetJobHistory();

struct VDArcListItem {
    _VIRTUAL_DRIVES_ARCHIVE_SELECTOR selector{};
    VDArc* descriptor = nullptr;  // owned; stays at one address
    uint64_t size = 0;
    IVDArcComputer* computer = nullptr;
    uint32_t useCount = 0;
    bool refsCached = false;
    std::vector<VDArcRef> refs;
    std::vector<_STUB_JOB_HISTORY_ITEM> jobItems;
};

// Looks the archive up, loading it when unknown (or on refresh). Flags:
// reuse a found entry whose references are not cached, refresh, prove the
// password, lock the job database while reading (no database here), repair
// a missing index. Null with *result set on failure; *created tells that a
// new entry was made.
VDArcListItem* VD_Arc_VDArcList_GetItem(CModelRoot* manager, const uint64_t* key,
                                        _VIRTUAL_DRIVES_ARCHIVE_SELECTOR* selector,
                                        uint32_t* result, bool* created, bool reuse, bool refresh,
                                        bool provePassword, bool lockJobDatabase, bool repairIndex);
// Adds or updates the entry of a descriptor (taken over unless `updateOnly`)
// or, without one, of the selector's job-history GUID. Null when nothing
// was found with `updateOnly`.
VDArcListItem* VD_Arc_VDArcList_AddUpdateItem(CModelRoot* manager, bool updateOnly,
                                              VDArc* descriptor,
                                              _VIRTUAL_DRIVES_ARCHIVE_SELECTOR* selector,
                                              uint64_t size);
// With both `manager` and `file`, the entry must name the same index file.
VDArcListItem* VD_Arc_VDArcList_GetItemBy_VDGuid(uint64_t vdGuid, CModelRoot* manager,
                                                 const _STUB_FILE_INFO* file);
VDArcListItem* VD_Arc_VDArcList_GetItemBy_JobHistoryGuid(const uint8_t* historyGuid);
bool VD_Arc_VDArcList_DeleteItemBy_VDGuid(uint64_t vdGuid);
bool VD_Arc_VDArcList_DeleteItemBy_JobHistoryGuid(const uint8_t* historyGuid);
// Drops the entry's archive computer unless it belongs to another engine.
void VD_Arc_VDArcList_ClearItemRWBlockComp(VDArcListItem* item, CModelRoot* manager);
void VD_Arc_VDArcList_ClearItemRefsCache(VDArcListItem* item);
// Act 918: caching of archive references on or off; off drops every cache.
void VD_Arc_VDArcList_SetItemRefsCache(bool on);
bool VD_Arc_VDArcList_IsItemRefsCacheEnable();
// Drops the archive computers (of `manager` only when given); without
// `keepItems` every entry goes, its selector wiped first.
void VD_Arc_VDArcList_Clear(bool keepItems, CModelRoot* manager);
// The entries in list order (for the tests and the information walk).
size_t VD_Arc_VDArcList_GetCount();
VDArcListItem* VD_Arc_VDArcList_GetAt(size_t index);

// Proves `password` against a protected vvhd descriptor: 0 (the cipher
// variant stored in the descriptor), 0x10036 wrong, 0x11001 no cipher
// provider. A descriptor without a password needs none: 0.
uint32_t VD_Arc_VDArcList_ProvePassword(VDArc* descriptor, const char* password);

}  // namespace VD_Arc
