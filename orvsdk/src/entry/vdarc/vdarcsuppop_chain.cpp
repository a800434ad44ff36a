// Managing archive chains.
#include "entry/vdarc/vdarcsuppop_chain.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/api/result_codes.h"
#include "entry/stub1man.h"
#include "entry/vdarc/vdarcsuppop_chain_merge.h"
#include "orv/acts.h"
#include "runtime/engine_state.h"
#include "runtime/log_api.h"
#include "stub1/base_obj.h"
#include "stub1/teletype.h"
#include "stub1/vdarc/vdarccore_handles.h"
#include "stub1/vdarc/vdarccore_index.h"
#include "stub1/vdarc/vdarccore_list.h"
#include "stub1/vdarc/vdarccore_records.h"
#include "stub1/vdarc/vdarcsupp_db.h"
#include "stub1/vdarc/vdarcsupp_info.h"
#include "stub1/vdarc/vdarcsupp_jobs.h"
#include "stub1/vdarc/vdarcsupp_paths.h"
#include "stub1/vdarc/vdarcsupp_sync.h"
#include "stub1/vdarc/vdarcsuppop_log.h"
#include "winfix/vsr_files.h"
#include "zodure/zodure.h"

namespace VD_ArcSuppOp {

namespace {

using chain::kLogSource;
using Item = _VIRTUAL_DRIVES_ARCHIVE_TREE_ITEM;
using Tree = _GET_VIRTUAL_DRIVES_ARCHIVE_TREE;
// Marks an absent parent or child in the tree's index and position fields. Position 0 is a real
// place in the tree, so zero cannot serve for that.
constexpr uint32_t kNone = 0xFFFFFFFF;

// Macros rather than functions, because __LINE__ has to expand at the place that reports the
// error.
#define CH_ERROR(log, ...) \
    ::VD_ArcSuppOp::VD_ArcSuppOp_LogErrorAt((log), kLogSource, __LINE__, true, __VA_ARGS__)
#define CH_FAILED(log, code, ...) \
    ::VD_ArcSuppOp::VD_ArcSuppOp_LogFailedAt((log), (code), kLogSource, __LINE__, __VA_ARGS__)

// A job record of 16 zero bytes counts as absent; callers then pass null or treat the item as not
// tied to a job.
bool IsEmptyGuid(const uint8_t* g) {
    for (size_t i = 0; i < 16; ++i) {
        if (g[i] != 0) {
            return false;
        }
    }
    return true;
}

// Copies the location out of the item's raw bytes, which need not be aligned for the structure.
// Callers get a copy of their own that they can pass to calls taking a non-const pointer without
// touching the tree.
_STUB_FILE_INFO ItemFile(const Item& it, size_t at = Item::kOffLocation) {
    _STUB_FILE_INFO f;
    std::memcpy(&f, it.raw + at, sizeof f);
    return f;
}

// Owns a tree that the info call allocates and that is released with free, so early returns do not
// leak it. Reset empties the holder before it is filled a second time.
struct TreeHolder {
    Tree* tree = nullptr;
    ~TreeHolder() { std::free(tree); }
    void Reset() {
        std::free(tree);
        tree = nullptr;
    }
};

// Keeps what opening the progress handed out, since closing needs the same flags and list back. If
// opening fails, open stays false, Close does nothing and the operation runs on without a
// progress. Close works once; the destructor's call with 0 matters just when nobody closed with a
// real result.
struct Progress {
    CStubMan* manager = nullptr;
    bool open = false;
    bool created = false, enabled = false, marked = false;
    _PROGRESS_OPERATION_LIST* list = nullptr;
    unsigned act = 0;
    void Open(CStubMan* m, unsigned code) {
        manager = m;
        act = code;
        open = m->OpenCloseProgress(true, &created, &enabled, &marked, &list, 0, code, false) == 0;
    }
    void Close(uint32_t result) {
        if (open) {
            manager->OpenCloseProgress(false, &created, &enabled, &marked, &list, result, act,
                                       false);
            open = false;
        }
    }
    ~Progress() { Close(0); }
};

// The locks of the chain members a delete or merge changes, held until the
// operation ends. Another holder refuses the operation with 0x1202F.
class ChainLocks {
public:
    ~ChainLocks() { Release(); }
    // Returns 0 when the lock is held by this object, be it from now or from an earlier call.
    // Repeats are expected: for the first increment the base and the parent are the same archive,
    // and it must not be refused by its own lock. A zero guid has nothing to lock by and passes.
    uint32_t Take(uint64_t guid, const std::string& indexPath, CLogFile* log) {
        if (guid == 0) {
            return 0;
        }
        for (const Held& h : m_held) {
            if (h.guid == guid) {
                return 0;
            }
        }
        unsigned error = 0;
        const VD_Arc::_VDGuid key = guid;
        if (!VD_ArcSuppSync::VD_ArcSuppSync_Lock_UpdateVDArcLockAt(&key, indexPath.c_str(), log,
                                                                   true, false, &error)) {
            // A refusal without a code of its own is reported as in use, so a lock that was not
            // obtained cannot return 0.
            return ORV_ERROR(error != 0 ? error : uint32_t(kVdArcErrInUse));
        }
        // The path is kept with the guid because the release has to name the same pair.
        m_held.push_back({guid, indexPath});
        return 0;
    }
    // Gives back what was taken and empties the list, so the destructor after an explicit release
    // finds nothing to do. Errors are dropped: the operation's result is already settled by then.
    void Release() {
        for (const Held& h : m_held) {
            unsigned error = 0;
            const VD_Arc::_VDGuid key = h.guid;
            VD_ArcSuppSync::VD_ArcSuppSync_Lock_UpdateVDArcLockAt(&key, h.path.c_str(), nullptr,
                                                                  false, false, &error);
        }
        m_held.clear();
    }

private:
    struct Held {
        uint64_t guid;
        std::string path;
    };
    std::vector<Held> m_held;
};

bool JobRunning(CStubMan* manager) {
    return Stub_JobSupp::Stub_JobSupp_IsAnyJobRunning(manager, nullptr, nullptr);
}

// A locked member of the tree refuses before the operation's own checks.
bool TreeLocked(const Tree* tree) {
    // One locked member anywhere in the tree is enough, even if it is not the item to be changed.
    for (uint32_t i = 0; i < tree->count; ++i) {
        if ((tree->items[i].u16(Item::kOffFlags) & VD_ArcSupp::kItemLocked) != 0) {
            return true;
        }
    }
    return false;
}

// Refuses when the query works and reports a lock. A failed query passes here, as the taking of
// the locks that follows decides in the end.
uint32_t LockedElsewhere(uint64_t guid, const std::string& path) {
    bool locked = false;
    const VD_Arc::_VDGuid key = guid;
    if (guid != 0 &&
        VD_ArcSuppSync::VD_ArcSuppSync_Lock_IsVDArcLockedAt(&key, path.c_str(), &locked) == 0 &&
        locked) {
        return ORV_ERROR(kVdArcErrInUse);
    }
    return 0;
}

// Reads the item's reference through the base's index file, changes the one flag and writes the
// whole reference back; the bool before the log selects reading or writing. An item already in the
// wanted state returns 0 without touching a file. The job history hears of the change after the
// write has worked.
uint32_t Pin(CStubMan* manager, VD_Arc::VDArcListItem* base, const Item& it, bool pin,
             const uint8_t* jobGuid, CLogFile* log) {
    const bool pinned = (it.u16(Item::kOffFlags) & VD_ArcSupp::kItemPinned) != 0;
    if (pinned == pin) {
        return 0;
    }
    const uint32_t index = it.u32(Item::kOffIndex);
    VD_Arc::VDArcRef ref{};
    uint32_t r = VD_Arc::VD_Arc_ReadUpdateVDArcRef(manager, &ref, index, &base->selector.location,
                                                   false, log);
    if (r != 0) {
        return r;
    }
    ref.flags = pin ? uint8_t(ref.flags | VD_Arc::kVDRefPinned)
                    : uint8_t(ref.flags & ~VD_Arc::kVDRefPinned);
    r = VD_Arc::VD_Arc_ReadUpdateVDArcRef(manager, &ref, index, &base->selector.location, true,
                                          log);
    if (r != 0) {
        return r;
    }
    Stub_JobSupp_Jdb::Stub_JobSupp_Jdb_JobHistory_UpdateVDArc(
        ref.self.guid, nullptr, 0, &ref, sizeof ref, nullptr, 0, jobGuid, nullptr, false, false,
        JobRunning(manager));
    return 0;
}

// The label is kept in two places, in the reference reached through the base and in the item's own
// descriptor, so both are read, changed and written. After that the list entry and the job history
// get the new descriptor. A null label clears the text.
uint32_t Label(CStubMan* manager, VD_Arc::VDArcListItem* base, VD_Arc::VDArcListItem* entry,
               const Item& it, const char* label, const uint8_t* jobGuid, CLogFile* log) {
    // Zero-filled and copied at the full width of the label field, so a short label leaves nothing
    // of a longer old one behind.
    char text[512] = {};
    if (label != nullptr) {
        std::memcpy(text, label, strnlen(label, sizeof text - 1));
    }
    const uint32_t index = it.u32(Item::kOffIndex);
    VD_Arc::VDArcRef ref{};
    uint32_t r = VD_Arc::VD_Arc_ReadUpdateVDArcRef(manager, &ref, index, &base->selector.location,
                                                   false, log);
    if (r != 0) {
        return r;
    }
    std::memcpy(ref.label, text, sizeof ref.label);
    r = VD_Arc::VD_Arc_ReadUpdateVDArcRef(manager, &ref, index, &base->selector.location, true,
                                          log);
    if (r != 0) {
        return r;
    }
    Stub_JobSupp_Jdb::Stub_JobSupp_Jdb_JobHistory_UpdateVDArc(
        ref.self.guid, nullptr, 0, &ref, sizeof ref, nullptr, 0, jobGuid, nullptr, false, false,
        JobRunning(manager));
    // The item's own descriptor, as read from its index file now.
    _STUB_FILE_INFO file = ItemFile(it);
    VD_Arc::VDArc* arc = nullptr;
    r = VD_Arc::VD_Arc_ReadUpdateVDArc(manager, &arc, &file, false, log);
    if (r == 0) {
        std::memcpy(arc->label, text, sizeof arc->label);
        r = VD_Arc::VD_Arc_ReadUpdateVDArc(manager, &arc, &file, true, log);
    }
    if (r == 0) {
        if (entry != nullptr) {
            _VIRTUAL_DRIVES_ARCHIVE_SELECTOR selector{};
            selector.location = file;
            VD_Arc::VD_Arc_VDArcList_AddUpdateItem(manager, true, arc, &selector, 0);
        }
        Stub_JobSupp_Jdb::Stub_JobSupp_Jdb_JobHistory_UpdateVDArc(
            arc->self.guid, arc, arc->length, nullptr, 0, nullptr, 0, jobGuid, nullptr, false,
            false, JobRunning(manager));
    }
    VD_Arc::VD_Arc_FreeVDArc(arc);
    return r;
}

// True when the path exists and reads as an archive. The descriptor then belongs to the caller,
// who must free it; on false out is left as it was.
bool IsIndexFileOf(CStubMan* manager, const std::string& path, VD_Arc::VDArc** out) {
    _STUB_FILE_INFO f = chain::HostFile(path);
    VD_Arc::VDArc* arc = nullptr;
    if (!chain::Exists(path) ||
        VD_Arc::VD_Arc_ReadUpdateVDArc(manager, &arc, &f, false, nullptr) != 0) {
        return false;
    }
    *out = arc;
    return true;
}

}  // namespace

// Performs one action on the archive with the given index in the chain. The steps build on each
// other: finish a stopped merge, read the tree, find the entry, check, lock, change, record and
// clean up. From the checks on, r carries the state: once it is nonzero the later checks and
// changes are skipped, but the common end still runs.
uint32_t VD_ArcSuppOp_ManageVDArc(CStubMan* manager, VDArcManageAction action,
                                  VD_Arc::VDArcListItem* archive, unsigned index, CLogFile* log,
                                  bool checkInUse, const char* label, bool progress,
                                  unsigned actCode) {
    if (manager == nullptr || archive == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    // A merge a cut stopped is finished before anything else reads the chain.
    if (uint32_t r = VD_ArcSuppOp_RecoverVDArcMerge(manager, archive, log); r != 0) {
        return r;
    }
    // 1. The base and the tree.
    VD_Arc::VDArcListItem* base = nullptr;
    TreeHolder tree;
    uint32_t r = VD_ArcSupp::VD_ArcSupp_GetVDArcInfo(manager, archive, nullptr, &base, &tree.tree,
                                                     nullptr, log);
    if (r != 0) {
        return r;
    }
    if (base == nullptr) {
        return ORV_ERROR(api::kEngBaseArchiveOpen);
    }
    // The item and its neighbours are found through the tree, so without one no action is
    // possible.
    if (tree.tree == nullptr) {
        return ORV_ERROR(api::kEngVDArcOpUnsupported);
    }
    Item* it = VD_ArcSupp::VD_ArcSupp_GetVDArcTreeItem(tree.tree, index);
    if (it == nullptr) {
        return ORV_ERROR(api::kEngBadArchive);
    }
    // Values past ChangeLabel return success at this point and change nothing of the item.
    if (action > VDArcManage_ChangeLabel) {
        return 0;
    }
    const bool isDelete = action == VDArcManage_Delete;
    const bool isMerge = action == VDArcManage_Merge;
    const _STUB_FILE_INFO itemFile = ItemFile(*it);
    const std::string itemPath = chain::PathOf(itemFile);
    uint8_t jobGuid[16];
    // Copied out of the item because it serves the lookup, the history calls and the decision
    // whether a failed delete is still told to the history.
    std::memcpy(jobGuid, it->raw + Item::kOffJobRecord, sizeof jobGuid);
    // 2. The item's own entry.
    _VIRTUAL_DRIVES_ARCHIVE_SELECTOR selector;
    VD_ArcSupp::VD_ArcSupp_CreateArcSelector(&selector, &itemFile, chain::Password(), nullptr,
                                             IsEmptyGuid(jobGuid) ? nullptr : jobGuid, nullptr);
    uint32_t lookup = 0;
    VD_Arc::VDArcListItem* entry = VD_Arc::VD_Arc_VDArcList_GetItem(
        manager, nullptr, &selector, &lookup, nullptr, true, true, isMerge, false, false);
    // Wiped right after the lookup, before a branch below can return, with a call that the
    // compiler may not drop as a dead store.
    explicit_bzero(selector.password, sizeof selector.password);
    // A delete goes on without an entry, since it works through the reference and the files. The
    // other actions need the entry and give up with the lookup's own code if there is one.
    if (entry == nullptr) {
        if (!isDelete) {
            return lookup != 0 ? lookup : uint32_t(ORV_ERROR(api::kEngBadArchive));
        }
    }
    // 3.
    Progress prog;
    // Opened after the early returns, so every path from here reaches the Close at the end with
    // the real result.
    if (progress) {
        prog.Open(manager, actCode);
    }
    // 4. The checks; the archive's lock comes first of the refusals.
    const uint32_t allowed = VD_ArcSupp::TreeItemAllowed(*it);
    const uint16_t flags = it->u16(Item::kOffFlags);
    ChainLocks locks;
    if (TreeLocked(tree.tree)) {
        r = ORV_ERROR(kVdArcErrInUse);
        CH_ERROR(log, "Archive '%s' is in use", VD_ArcSuppOp_LogSafePath(itemPath.c_str()).c_str());
    }
    // The chain walk passes checkInUse as false because it makes the same two checks itself, once
    // for the whole walk.
    if (r == 0 && (isDelete || isMerge) && entry != nullptr && checkInUse) {
        if (VD_ArcSupp::VD_ArcSupp_IsVDArcChainConnected(entry)) {
            r = ORV_ERROR(api::kEngVDArcConnected);
        } else if (VD_ArcSupp::VD_ArcSupp_IsVDArcChainMounted(entry)) {
            r = ORV_ERROR(kVdArcErrMounted);
        }
    }
    if (r == 0 && isDelete) {
        // A later increment builds on this one, so an increment with a child is refused even if
        // the allowed mask would let it go. With a child position of 2, for example, the delete
        // stops here; with kNone it may pass.
        const bool incrementWithChild =
            (flags & VD_ArcSupp::kItemIncrement) != 0 && it->u32(Item::kOffChildPosition) != kNone;
        if ((allowed & VD_ArcSupp::kAllowDelete) == 0 || incrementWithChild) {
            // Pinned gets its own code because the chain walk tells the two apart: it reports a
            // pinned member to its caller and ends quietly on both.
            if ((flags & VD_ArcSupp::kItemPinned) != 0) {
                r = ORV_ERROR(api::kEngVDArcPinned);
                CH_ERROR(log, " Delete pinned archive is not possible");
            } else {
                r = ORV_ERROR(api::kEngVDArcCannotDelete);
                CH_ERROR(log, "Delete selected archive is not possible");
            }
        }
    } else if (r == 0 && isMerge) {
        if ((allowed & VD_ArcSupp::kAllowMerge) == 0) {
            if ((flags & VD_ArcSupp::kItemDeduped) != 0) {
                r = ORV_ERROR(kVdArcErrDeduped);
                CH_ERROR(log, "Merge deduped archive to the parent is not possible");
            } else {
                r = ORV_ERROR(api::kEngVDArcCannotMerge);
                CH_ERROR(log, "Merge selected archive to the parent is not possible");
            }
        }
    } else if (r == 0 && (action == VDArcManage_Pin || action == VDArcManage_Unpin)) {
        if ((allowed & VD_ArcSupp::kAllowPin) == 0) {
            r = ORV_ERROR(kVdArcErrNotValidForOp);
            CH_ERROR(log, "Pin or unpin selected archive is not possible");
        }
    } else if (r == 0 && action == VDArcManage_ChangeLabel) {
        if ((allowed & VD_ArcSupp::kAllowLabel) == 0) {
            r = ORV_ERROR(kVdArcErrNotValidForOp);
            CH_ERROR(log, "Change label of selected archive is not possible");
        }
    }
    // Held for the whole change: another process that uses a member of the
    // chain meanwhile (a restore reading it) refuses, and is refused.
    if (r == 0) {
        const std::string basePath = chain::PathOf(base->selector.location);
        const uint32_t parentPos = it->u32(Item::kOffParentPosition);
        const uint32_t childPos = it->u32(Item::kOffChildPosition);
        // Asked before this call takes a lock of its own; afterwards the answer could reflect that
        // lock.
        r = LockedElsewhere(it->u64(Item::kOffGuid), itemPath);
        if (r == 0) {
            r = locks.Take(base->descriptor->self.guid, basePath, log);
        }
        // For the base itself the guid equals the one just locked, so there is nothing more to
        // take.
        if (r == 0 && it->u64(Item::kOffGuid) != base->descriptor->self.guid) {
            r = locks.Take(it->u64(Item::kOffGuid), itemPath, log);
        }
        // A delete or merge touches the neighbours' links as well, so parent and child are locked
        // too. A position of kNone or one outside the tree is skipped. If one lock is refused,
        // those already taken are given back at the end.
        for (uint32_t pos : {parentPos, childPos}) {
            if (r == 0 && pos != kNone && pos < tree.tree->count) {
                const Item& other = tree.tree->items[pos];
                r = locks.Take(other.u64(Item::kOffGuid), chain::PathOf(ItemFile(other)), log);
            }
        }
        if (r != 0) {
            CH_ERROR(log, "Archive '%s' is in use",
                     VD_ArcSuppOp_LogSafePath(itemPath.c_str()).c_str());
        }
    }
    bool tellHistory = false;
    VD_Arc::VDArcRef ref{};
    bool refRead = false;
    // In virtual mode the checks are all: nothing of the chain changes.
    const bool planning = CBaseObj::m_writeEnable == 0;
    // The one gate before the chain is changed: it needs clean checks, all locks and writing
    // enabled. In virtual mode r is returned as the checks left it.
    if (r == 0 && !planning) {
        switch (action) {
            case VDArcManage_Pin:
            case VDArcManage_Unpin:
                r = Pin(manager, base, *it, action == VDArcManage_Pin, jobGuid, log);
                break;
            case VDArcManage_ChangeLabel:
                r = Label(manager, base, entry, *it, label, jobGuid, log);
                break;
            case VDArcManage_Delete: {
                r = VD_Arc::VD_Arc_ReadUpdateVDArcRef(manager, &ref, index,
                                                      &base->selector.location, false, log);
                // Says that ref holds a real guid, which the history record below needs. It stays
                // true if the write that follows fails, so the failed delete is recorded too.
                refRead = r == 0;
                if (r == 0) {
                    // The pin goes together with the deleted mark, so the reference does not claim
                    // to be both.
                    ref.flags =
                        uint8_t((ref.flags & ~VD_Arc::kVDRefPinned) | VD_Arc::kVDRefDeleted);
                    // A reference still live over removed files would break
                    // the chain: a failed write stops the delete.
                    r = VD_Arc::VD_Arc_ReadUpdateVDArcRef(manager, &ref, index,
                                                          &base->selector.location, true, log);
                    // A successful write is told to the history. A failed one is told if the item
                    // carries a job record.
                    tellHistory = r == 0 || !IsEmptyGuid(jobGuid);
                }
                break;
            }
            case VDArcManage_Merge:
                r = chain::MergeItem(manager, base, tree.tree, it, entry, log);
                if (r == 0) {
                    refRead = true;
                    // The history record needs nothing but the guid here; the rest of ref stays
                    // zero for a merge.
                    ref.self.guid = it->u64(Item::kOffGuid);
                }
                break;
        }
    }
    if ((isDelete || isMerge) && !planning) {
        // Common end.
        if (refRead && ref.self.guid != 0 && !JobRunning(manager)) {
            // 857 stands for a delete and 858 for a merge, the same codes with which the chain
            // operation opens its progress. The record is made before the files go, so r is the
            // outcome of the reference write or of the merge. While a job runs, none is made here.
            Stub_JobSupp_Jdb::Stub_JobSupp_Jdb_JobHistory_Create(
                manager, ref.self.guid, isDelete ? 857 : 858, r, 0, nullptr, nullptr, nullptr,
                nullptr, nullptr, nullptr, nullptr, 0, ~uint64_t{0});
        }
        if (tellHistory) {
            Stub_JobSupp_Jdb::Stub_JobSupp_Jdb_JobHistory_UpdateVDArc(
                ref.self.guid, nullptr, 0, &ref, sizeof ref, nullptr, 0, jobGuid, nullptr, isMerge,
                isDelete, JobRunning(manager));
        }
        if (isDelete && r == 0 && !itemPath.empty()) {
            // The files go after the reference is marked as deleted. Stopped in between, the chain
            // holds a deleted reference with files left over, not a live reference to files that
            // are gone.
            _STUB_FILE_INFO f = itemFile;
            unsigned error = 0;
            if (!VD_ArcSuppOp_DeleteVDArc(manager, &f, nullptr, nullptr, log, &error)) {
                r = error != 0 ? error : uint32_t(api::kEngCannotDeleteFile);
                VD_ArcSuppOp_Log(log,
                                 "!!!Error: Delete archive '%s' ... Failed (Result = 0x%x, "
                                 "\"%s\", line %u)\n",
                                 VD_ArcSuppOp_LogSafePath(itemPath.c_str()).c_str(), r,
                                 VD_ArcSuppOp_LogLocation(kLogSource).c_str(), __LINE__);
                r = ORV_ERROR(r);
            }
        }
        if (r == 0) {
            const uint64_t guid = it->u64(Item::kOffGuid);
            // A merge leaves the database alone at this point; a delete takes the archive out of
            // it.
            if (isDelete) {
                VD_Arc::_VDGuid g = guid;
                VD_ArcSupp::VD_ArcSupp_ArchiveDB_RemoveVDArc(&g);
            }
            // The entry goes unless the caller still holds it.
            if (guid != 0 && entry != archive) {
                VD_Arc::VD_Arc_VDArcList_DeleteItemBy_VDGuid(guid);
            }
        }
    }
    // Released explicitly so that the chain is free again before the progress reports the end.
    locks.Release();
    prog.Close(r);
    return r;
}

// Walks from the last member of the item's branch towards the base and deletes or merges one
// member per round. It begins at the end because an increment with a child cannot be deleted.
// Without wholeChain it stops after the given item; with it the walk goes on towards the base.
// Positions come from the tree passed in, which is not read again during the walk.
uint32_t VD_ArcSuppOp_DeleteMergeVDArcTreeItemChain(CStubMan* manager, bool isDelete, Tree* tree,
                                                    Item* item, VD_Arc::VDArcListItem* archive,
                                                    bool wholeChain, bool* pinnedSkipped,
                                                    CLogFile* log) {
    if (tree == nullptr) {
        return 0;
    }
    if (manager == nullptr || item == nullptr || archive == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    VD_Arc::VDArcListItem* base = nullptr;
    uint32_t r = VD_ArcSupp::VD_ArcSupp_GetVDArcInfo(manager, archive, nullptr, &base, nullptr,
                                                     nullptr, log);
    if (r != 0) {
        return r;
    }
    if (base == nullptr) {
        return ORV_ERROR(api::kEngBaseArchiveOpen);
    }
    // The walk reads the tree it was given: copy what it needs first, as
    // every step below may change the chain's files.
    Item* p = VD_ArcSupp::VD_ArcSupp_GetVDArcTreeChainLastItem(tree, item);
    if (p == nullptr) {
        // An item without a chain end is worth handling in one case: a delete at level 0, the base
        // standing alone. Otherwise there is nothing to do, and that is a success.
        if (!isDelete || item->u32(Item::kOffLevel) != 0) {
            return 0;
        }
        p = item;
    }
    const uint32_t given = item->u32(Item::kOffIndex);
    bool checked = false;
    // No path through the tree has more than count members, so the limit ends the loop even if
    // damaged parent links formed a circle.
    for (uint32_t guard = 0; guard <= tree->count; ++guard) {
        const uint32_t index = p->u32(Item::kOffIndex);
        const uint32_t parentIndex = p->u32(Item::kOffParentIndex);
        // Repeated until one member has a list entry, then done for good: both tests look at the
        // chain as a whole. This is why the calls below pass checkInUse as false.
        if (!checked) {
            _STUB_FILE_INFO f = ItemFile(*p);
            _VIRTUAL_DRIVES_ARCHIVE_SELECTOR s;
            VD_ArcSupp::VD_ArcSupp_CreateArcSelector(&s, &f, chain::Password(), nullptr, nullptr,
                                                     nullptr);
            uint32_t lr = 0;
            VD_Arc::VDArcListItem* e = VD_Arc::VD_Arc_VDArcList_GetItem(
                manager, nullptr, &s, &lr, nullptr, true, true, false, false, false);
            explicit_bzero(s.password, sizeof s.password);
            if (e != nullptr) {
                checked = true;
                if (VD_ArcSupp::VD_ArcSupp_IsVDArcChainConnected(e)) {
                    return ORV_ERROR(api::kEngVDArcConnected);
                }
                if (VD_ArcSupp::VD_ArcSupp_IsVDArcChainMounted(e)) {
                    return ORV_ERROR(kVdArcErrMounted);
                }
            }
        }
        if (isDelete) {
            CStub1Teletype(0, 955u, index);
        } else {
            CStub1Teletype(0, 959u, index, parentIndex);
        }
        // Runs on the base, not on the member, because the index is looked up in the base's tree.
        // The call reads its own fresh tree each round, and the caller holds the progress, so none
        // is opened here.
        r = VD_ArcSuppOp_ManageVDArc(manager, isDelete ? VDArcManage_Delete : VDArcManage_Merge,
                                     base, index, log, false, nullptr, false, 0);
        if (r != 0 && isDelete) {
            // A pinned member ends the walk without an error. Members nearer the base are kept as
            // well, since the pinned one still depends on them; pinnedSkipped tells the caller
            // that something was left.
            if (r == api::kEngVDArcPinned) {
                CStub1Teletype(0, 958u, index);
                if (pinnedSkipped != nullptr) {
                    *pinnedSkipped = true;
                }
                return 0;
            }
            CStub1Teletype(0, 957u, index);
            // A member that may not be deleted also ends the walk as a success; other failures are
            // passed on.
            return r == api::kEngVDArcCannotDelete ? 0 : r;
        }
        if (r != 0) {
            CStub1Teletype(0, 961u, index, parentIndex);
            // Unlike a delete, a merge that is not allowed for one member does not end the walk:
            // the code is cleared and the next member towards the base is tried.
            if (r != api::kEngVDArcCannotMerge) {
                return r;
            }
            r = 0;
        } else if (isDelete) {
            CStub1Teletype(0, 956u, index);
        } else {
            CStub1Teletype(0, 960u, index, parentIndex);
        }
        // Either the requested item has been handled and the rest was not asked for, or this
        // member has no parent to go on to.
        if ((index == given && !wholeChain) || parentIndex == kNone) {
            return 0;
        }
        const uint32_t parentPos = p->u32(Item::kOffParentPosition);
        if (parentPos == kNone || parentPos >= tree->count) {
            return 0;
        }
        p = &tree->items[parentPos];
        const uint32_t grandPos = p->u32(Item::kOffParentPosition);
        if (grandPos == 0) {
            // The next member's parent is the base, at position 0. Take members 0, 1, 2 in one
            // branch: after 2 is merged into 1, the walk goes on and merges 1 into 0. With a
            // second branch on the base it stops here, as that branch builds on the base as it is.
            if (!isDelete && tree->baseBranches >= 2) {
                return 0;
            }
        } else if (grandPos == kNone) {
            // The next member is the base itself. It has no parent to merge into, so a merge ends.
            // A delete takes it if this was the sole branch; with two branches it stays for the
            // other one.
            if (!isDelete || tree->baseBranches > 1) {
                return 0;
            }
        }
    }
    return r;
}

// Runs the walk for one branch or, when the index names the base, for each branch in turn. One
// progress covers the whole operation. Errors are gathered in r rather than returned at once, so
// the progress is closed with the real result.
uint32_t VD_ArcSuppOp_DeleteMergeVDArcChain(CStubMan* manager, bool isDelete,
                                            VD_Arc::VDArcListItem* archive, bool* pinnedSkipped,
                                            unsigned index, bool wholeChain, CLogFile* log,
                                            bool progress) {
    if (manager == nullptr || archive == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    Progress prog;
    if (progress) {
        prog.Open(manager, isDelete ? 857 : 858);
    }
    uint32_t r = VD_ArcSuppOp_RecoverVDArcMerge(manager, archive, log);
    TreeHolder tree;
    VD_Arc::VDArcListItem* base = nullptr;
    if (r == 0) {
        r = VD_ArcSupp::VD_ArcSupp_GetVDArcInfo(manager, archive, nullptr, &base, &tree.tree,
                                                nullptr, log);
    }
    if (r == 0 && tree.tree != nullptr) {
        Item* it = VD_ArcSupp::VD_ArcSupp_GetVDArcTreeItem(tree.tree, index);
        if (it == nullptr) {
            r = ORV_ERROR(api::kEngBadArchive);
        } else if (it->u32(Item::kOffLevel) != 0) {
            // An increment concerns its own branch, and the caller's wholeChain decides how far
            // towards the base the walk goes.
            r = VD_ArcSuppOp_DeleteMergeVDArcTreeItemChain(manager, isDelete, tree.tree, it,
                                                           archive, wholeChain, pinnedSkipped, log);
        } else {
            const uint32_t branches = tree.tree->baseBranches;
            for (uint32_t i = 0; i < tree.tree->count && r == 0; ++i) {
                Item* b = &tree.tree->items[i];
                // Items at level 1 are the first of each branch. Starting from them with
                // wholeChain set covers each branch once; deeper items are reached by the walk
                // itself.
                if (b->u32(Item::kOffLevel) == 1) {
                    r = VD_ArcSuppOp_DeleteMergeVDArcTreeItemChain(
                        manager, isDelete, tree.tree, b, archive, true, pinnedSkipped, log);
                }
            }
            // With exactly one branch the walk has already dealt with the base. With two or more
            // it left the base alone, and with none no walk has run, so a delete still has to look
            // at it.
            if (r == 0 && branches != 1 && isDelete) {
                // The branches are gone or stopped: the base goes when it is
                // all that is left.
                VD_Arc::VDArcListItem* again = base != nullptr ? base : archive;
                // The tree at hand still lists members that are gone, so it is read anew to see
                // what is left. A pinned branch leaves a count above 1; the base then stays and
                // the result is 0.
                tree.Reset();
                r = VD_ArcSupp::VD_ArcSupp_GetVDArcInfo(manager, again, nullptr, nullptr,
                                                        &tree.tree, nullptr, log);
                if (r == 0 && tree.tree != nullptr && tree.tree->count == 1) {
                    Item* last = &tree.tree->items[0];
                    // The one member left should be the base, index 0. Something else means that
                    // the chain does not hold together, and nothing is deleted.
                    if (last->u32(Item::kOffIndex) == 0) {
                        r = VD_ArcSuppOp_DeleteMergeVDArcTreeItemChain(
                            manager, isDelete, tree.tree, last, again, true, pinnedSkipped, log);
                    } else {
                        r = ORV_ERROR(kBioErrInternal);
                    }
                }
            }
        }
    }
    prog.Close(r);
    return r;
}

// Adds up the sizes of the members that can be opened. Missing arguments or an unreadable tree
// give 0, and a member without an entry or descriptor adds nothing, so the sum can be lower than
// what lies on the disk.
uint64_t VD_ArcSuppOp_GetVDArcChainSize(CStubMan* manager, VD_Arc::VDArcListItem* archive) {
    if (manager == nullptr || archive == nullptr) {
        return 0;
    }
    TreeHolder tree;
    if (VD_ArcSupp::VD_ArcSupp_GetVDArcInfo(manager, archive, nullptr, nullptr, &tree.tree, nullptr,
                                            nullptr) != 0 ||
        tree.tree == nullptr) {
        return 0;
    }
    uint64_t total = 0;
    for (uint32_t i = 0; i < tree.tree->count; ++i) {
        _STUB_FILE_INFO f = ItemFile(tree.tree->items[i]);
        _VIRTUAL_DRIVES_ARCHIVE_SELECTOR s;
        VD_ArcSupp::VD_ArcSupp_CreateArcSelector(&s, &f, chain::Password(), nullptr, nullptr,
                                                 nullptr);
        uint32_t r = 0;
        VD_Arc::VDArcListItem* e = VD_Arc::VD_Arc_VDArcList_GetItem(
            manager, nullptr, &s, &r, nullptr, true, true, false, false, false);
        explicit_bzero(s.password, sizeof s.password);
        if (e != nullptr && e->descriptor != nullptr) {
            total += VD_ArcSupp::VD_ArcSupp_GetArcSize(manager, e->descriptor,
                                                       &e->selector.location, nullptr);
        }
    }
    return total;
}

// Removes one archive's files: its drives, then its index file, then its folder if that is its
// own. With folder and name given, the path in info is replaced by the one built from them. False
// means that something was refused or not removed; the drives already gone stay gone.
bool VD_ArcSuppOp_DeleteVDArc(CStubMan* manager, _STUB_FILE_INFO* info, const char* folder,
                              const char* name, CLogFile* log, unsigned* error) {
    if (folder == nullptr && info == nullptr) {
        return false;
    }
    // A folder alone is not enough, because the copy below takes the remaining fields from info.
    if (folder != nullptr && info == nullptr) {
        return false;
    }
    _STUB_FILE_INFO copy = *info;
    std::string folderPath;
    if (folder != nullptr) {
        char path[kStubPathSize] = {};
        std::memcpy(path, folder, strnlen(folder, sizeof path - 1));
        char folderOnly[kStubPathSize];
        std::memcpy(folderOnly, path, sizeof path);
        // The formatter works in place, so the two results need two buffers: one becomes the index
        // file's path, the other the folder's.
        if (name == nullptr ||
            !VD_ArcSupp::VD_ArcSupp_FormatPath(path, name, false, false, 0, 0, 0) ||
            !VD_ArcSupp::VD_ArcSupp_FormatPath(folderOnly, name, true, false, 0, 0, 0)) {
            if (error != nullptr) {
                *error = api::kEngArcNameInvalid;
            }
            return false;
        }
        std::memset(copy.path, 0, sizeof copy.path);
        std::memcpy(copy.path, path, strnlen(path, sizeof path - 1));
        folderPath = folderOnly;
        // "/a/N/" becomes "/a/N", as the comparisons below look at the last component. One
        // character is left over, so "/" stays "/" and is caught by the check further down.
        while (folderPath.size() > 1 && (folderPath.back() == '/' || folderPath.back() == '\\')) {
            folderPath.pop_back();
        }
    } else {
        folderPath = chain::FolderOf(chain::PathOf(copy));
    }
    const std::string indexPath = chain::PathOf(copy);
    if (copy.isVozdPath != 0) {
        // Files on the engine's own volumes are out of this code's reach.
        if (error != nullptr) {
            *error = api::kEngNotImplemented;
        }
        return false;
    }
    // Only a folder this product made goes: its index file is there and
    // reads as an archive, and it is the archive's own folder (a base
    // "F/N/N.vfi", an increment's folder below its base's).
    VD_Arc::VDArc* arc = nullptr;
    const bool ours = IsIndexFileOf(manager, indexPath, &arc);
    bool ownFolder = false;
    std::vector<std::string> drives;
    if (ours) {
        const std::string stem = chain::NameOf(indexPath);
        const std::string folderName = chain::NameOf(folderPath);
        // For "/a/N/N.vfi" the name without its last four characters is "N" and equals the
        // folder's name, so the folder is the archive's own. For "/a/M/N.vfi" they differ and the
        // folder stays. The length must exceed 4, so a bare ".vfi" does not count.
        if ((arc->flags & VD_Arc::kVDArcIncrement) == 0) {
            ownFolder = stem.size() > 4 && stem.compare(stem.size() - 4, 4, ".vfi") == 0 &&
                        stem.substr(0, stem.size() - 4) == folderName;
        } else {
            const std::string baseFolder = chain::FolderOf(
                std::string(arc->base.indexPath, strnlen(arc->base.indexPath, 1024)));
            // The folder must lie directly in the base's folder. With the base in "/a/N", "/a/N/x"
            // passes and "/a/N/x/y" fails the second test. The added slash keeps "/a/N2" from
            // matching as a prefix.
            ownFolder = folderPath.rfind(baseFolder + "/", 0) == 0 &&
                        chain::FolderOf(folderPath) == baseFolder;
        }
        std::vector<_VIRTUAL_DRIVE_LOCATOR> locators;
        if (VD_Arc::VD_Arc_GetVDArcDriveLocators(arc, &copy, true, &locators, nullptr, nullptr) ==
            0) {
            for (const _VIRTUAL_DRIVE_LOCATOR& l : locators) {
                const char* p =
                    reinterpret_cast<const char*>(l.raw + _VIRTUAL_DRIVE_LOCATOR::kOffFilePath);
                // Copied as strings because the descriptor is freed before the files are removed.
                drives.emplace_back(p, strnlen(p, _VIRTUAL_DRIVE_LOCATOR::kFilePathSize));
            }
        }
        VD_Arc::VD_Arc_FreeVDArc(arc);
    }
    // The folder is later removed with its contents, so the root, the current folder and an empty
    // path are ruled out whatever the tests above found.
    if (folderPath.empty() || folderPath == "/" || folderPath == ".") {
        ownFolder = false;
    }
    if (!ours) {
        if (chain::Exists(indexPath)) {
            CH_ERROR(log, "Delete archive index file '%s' ... Failed",
                     VD_ArcSuppOp_LogSafePath(indexPath.c_str()).c_str());
        }
        // No index file of ours: nothing shows that the folder is an
        // archive's.
        if (error != nullptr) {
            *error = chain::Exists(indexPath) ? api::kEngBadArchive : api::kEngCannotDeleteFile;
        }
        return false;
    }
    // The drives first, the index file last: a cut between leaves an index
    // file that still names what is to go.
    for (const std::string& d : drives) {
        // The first drive that cannot be removed ends the delete while the index file is still
        // there, so a second attempt can read the list of drives again.
        if (!chain::RemoveFile(d)) {
            CH_ERROR(log, "Delete file '%s' ... Failed",
                     VD_ArcSuppOp_LogSafePath(d.c_str()).c_str());
            if (error != nullptr) {
                *error = api::kEngCannotDeleteFile;
            }
            return false;
        }
    }
    // 3. The index file.
    if (!chain::RemoveFile(indexPath)) {
        CH_ERROR(log, "Delete archive index file '%s' ... Failed",
                 VD_ArcSuppOp_LogSafePath(indexPath.c_str()).c_str());
        if (error != nullptr) {
            *error = api::kEngCannotDeleteFile;
        }
        return false;
    }
    VD_ArcSuppOp_LogOk(log, "Delete archive index file '%s'",
                       VD_ArcSuppOp_LogSafePath(indexPath.c_str()).c_str());
    if (!ownFolder) {
        // A folder shared with other files keeps them.
        return true;
    }
    // 5. The folder with its contents.
    _STUB_FILE_INFO f = chain::HostFile(folderPath);
    uint32_t code = 0;
    VD_Arc::VD_Arc_IndexFileStep();
    // By now the index file is gone, so a failure here returns false although the archive can no
    // longer be opened through it.
    const bool removed = VSR_DeleteFile(manager, &f, true, &code);
    if (!removed) {
        if (code != 0) {
            ORV_ERROR(code);
        }
        if (error != nullptr) {
            *error = code != 0 ? code : uint32_t(api::kEngCannotDeleteFile);
        }
        CH_ERROR(log, "Delete archive folder '%s' ... Failed",
                 VD_ArcSuppOp_LogSafePath(folderPath.c_str()).c_str());
        return false;
    }
    VD_ArcSuppOp_LogOk(log, "Delete archive folder '%s'",
                       VD_ArcSuppOp_LogSafePath(folderPath.c_str()).c_str());
    return true;
}

// Makes room at a path: it returns 0 when no readable archive is there. Otherwise the delete is
// first tried as a managed one, with the chain's checks, locks and history. Removing the bare
// files is the fallback.
uint32_t VD_ArcSuppOp_DeleteVDArcIfExists(CStubMan* manager, _STUB_FILE_INFO* info) {
    if (manager == nullptr || info == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    VD_Arc::VDArc* arc = nullptr;
    if (VD_Arc::VD_Arc_ReadUpdateVDArc(manager, &arc, info, false, nullptr) != 0) {
        return 0;
    }
    VD_Arc::VD_Arc_FreeVDArc(arc);
    if (CBaseObj::m_writeEnable == 0) {
        _CRIT_MESSAGE question{getMessage(1203), 0x9000000u};
        // In virtual mode nothing is deleted; the question goes to the host's callback instead.
        // Answer 1 returns 0, and another answer or no callback counts as aborted.
        if (CritAns == nullptr || CritAns(273, reinterpret_cast<int32_t*>(&question)) != 1) {
            return ORV_ERROR(kBioErrAborted);
        }
        return 0;
    }
    _VIRTUAL_DRIVES_ARCHIVE_SELECTOR selector;
    VD_ArcSupp::VD_ArcSupp_CreateArcSelector(&selector, info, chain::Password(), nullptr, nullptr,
                                             nullptr);
    uint32_t r = 0;
    VD_Arc::VDArcListItem* entry = VD_Arc::VD_Arc_VDArcList_GetItem(
        manager, nullptr, &selector, &r, nullptr, true, false, false, false, false);
    explicit_bzero(selector.password, sizeof selector.password);
    if (entry != nullptr) {
        if (entry->descriptor == nullptr) {
            return 0;
        }
        // The archive's own chain number serves as the index, and the in-use checks are on, as
        // nobody has made them before.
        r = VD_ArcSuppOp_ManageVDArc(manager, VDArcManage_Delete, entry,
                                     entry->descriptor->chainNumber, nullptr, true, nullptr, false,
                                     0);
    }
    // Refusals stay refusals: only an archive that cannot be opened as a
    // member of its chain is removed by its files.
    switch (r) {
        // These results are final: success, or a refusal that removing the files directly would
        // bypass. A mounted or pinned archive, for example, keeps its files.
        case 0:
        case 0x1004F:
        case kVdArcErrMounted:
        case api::kEngVDArcConnected:
        case kVdArcErrInUse:
        case api::kEngVDArcPinned:
        case api::kEngVDArcCannotDelete:
        case api::kEngBaseArchiveOpen:
        case kBioErrAborted:
            return r;
        default:
            break;
    }
    unsigned error = 0;
    // The detailed error is dropped: a failed fallback is reported as kEngCannotDeleteFile
    // whatever the cause.
    return VD_ArcSuppOp_DeleteVDArc(manager, info, nullptr, nullptr, nullptr, &error)
               ? 0
               : uint32_t(ORV_ERROR(api::kEngCannotDeleteFile));
}

}  // namespace VD_ArcSuppOp
