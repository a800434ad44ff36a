// Comparison of two trees of one volume taken at different times: block-id
// takeover for unchanged files, change flags, deletions and placeholders.
#include <cstring>

#include "ite/cmp_id.h"
#include "ite/ite_frame.h"
#include "ite/ufile_tree.h"
#include "vozd/api/dedup_server.h"
#include "vozd/src/fs_records.h"

namespace ite {

static_assert(sizeof(api::BlockID) == sizeof(SBlockIdEntry),
              "a block-id record holds the service's ids as they are");

namespace {

constexpr const char* kUnit = "core/uftdedup";
#define CHANGE_ERROR(log, code) ReportError((log), (code), kUnit, __LINE__)

constexpr uint16_t kModified = 0x0040;
constexpr uint16_t kToRestore = 0x0100;
constexpr uint16_t kRecursion = 0x0080;
constexpr uint16_t kNoTakeover = 0x8000;
constexpr uint16_t kCarriedFlags = 0xFC40;
constexpr uint16_t kNameExcludedOrPlaceholder = 0x0004 | 0x0008;
constexpr uint32_t kAttrDedupCompared = 0x40004800;
constexpr uint64_t kPlaceholderIdBits = 0xF000000000000000ull;
constexpr uint32_t kBlockIdsAt = 20;  // ids follow the count

// Flags of the four comparison modes (only new, second).
constexpr uint16_t kNewFlags[4] = {0x0440, 0x1040, 0x2040, 0x8040};
constexpr uint16_t kChangedFlags[4] = {0x0840, 0x0840, 0x4040, 0x4040};

NameNode* RootOf(UFileTree* tree) {
    return tree->rootNodePtr != nullptr ? tree->rootNodePtr : &tree->rootNode;
}

// The node of an object that carries the link to the other tree: the node
// itself or another name of the same object.
NameNode* LinkedName(UFileTree* tree, NameNode* node) {
    return node->linkId != 0 ? node : tree->GetHardLinkNode(node);
}

bool IsFat(uint64_t type) {
    return type == kFsFat16 || type == kFsFat32;
}

// Types whose objects keep a change time of their own (FAT reports the
// modification time there).
bool KeepsChangeTime(uint64_t type) {
    return type == kFsNtfs || type == kFsHfsPlus || type == kFsExt || type == kFsXfs ||
           type == kFsApfs || type == kFsBtrfs;
}

// The bias a tree's times were taken under: the saved one for a loaded
// tree, the scan's for a scanned one.
int64_t RecordedBias(const UFileTree* tree) {
    return tree->rootLoaded ? tree->fileTimeBias : tree->timeBias;
}

// What this tree's times lie ahead of the other's, in 100 ns.
int64_t CalcDT(UFileTree* own, UFileTree* other) {
    if (!(own->fsType == other->fsType && IsFat(own->fsType)))
        return 0;
    const int64_t dT = own->timeBias - RecordedBias(other);
    if (dT != 0 && own->log != nullptr)
        own->log->Trace(kTraceSummary, 4, "calc dT 0x%llx", static_cast<unsigned long long>(dT));
    return dT;
}

// Equal times of two objects, this side's shifted back by dT; the change
// time too where both types keep one.
bool SameTimes(const SFileInfo* own, const SFileInfo* other, int64_t dT, bool changeTimes) {
    const uint64_t d = static_cast<uint64_t>(dT);
    if (own->crtTime - d != other->crtTime || own->modTime - d != other->modTime)
        return false;
    return !changeTimes || own->chgTime == other->chgTime;
}

// The first block-id record of an object, or null.
const FAttrBlockId* FirstIds(const SFileInfo* info) {
    for (SRecordHeader* r = info->firstAttr; r != nullptr; r = r->next) {
        if (r->type == FATR_BLOCKID)
            return reinterpret_cast<const FAttrBlockId*>(r);
    }
    return nullptr;
}

const FAttrBlockId* NextIds(const FAttrBlockId* rec) {
    for (SRecordHeader* r = rec->hdr.next; r != nullptr; r = r->next) {
        if (r->type == FATR_BLOCKID)
            return reinterpret_cast<const FAttrBlockId*>(r);
    }
    return nullptr;
}

// Ids a record really holds: its count bounded by its size.
uint32_t IdCount(const FAttrBlockId* rec) {
    if (rec->hdr.size < kBlockIdsAt)
        return 0;
    const uint32_t room = (rec->hdr.size - kBlockIdsAt) / sizeof(api::BlockID);
    return rec->count < room ? rec->count : room;
}

const uint8_t* IdBytes(const FAttrBlockId* rec) {
    return reinterpret_cast<const uint8_t*>(rec) + kBlockIdsAt;
}

bool SameIdChains(const FAttrBlockId* a, const FAttrBlockId* b) {
    for (uint32_t guard = 0; a != nullptr && b != nullptr && guard < 0x1000000; ++guard) {
        const uint32_t n = IdCount(a);
        if (n != IdCount(b) || std::memcmp(IdBytes(a), IdBytes(b), n * sizeof(api::BlockID)) != 0)
            return false;
        a = NextIds(a);
        b = NextIds(b);
    }
    return a == nullptr && b == nullptr;
}

// The records CompareTree looks at, up to and including the first block-id
// record.
struct DataRecords {
    FAttrDataRes* res = nullptr;
    SRecordHeader* ext = nullptr;
    FAttrValidSize* valid = nullptr;
    const FAttrBlockId* ids = nullptr;
    explicit DataRecords(const SFileInfo* info) {
        for (SRecordHeader* r = info->firstAttr; r != nullptr; r = r->next) {
            if (r->type == FATR_DATA_RES && res == nullptr)
                res = reinterpret_cast<FAttrDataRes*>(r);
            else if (r->type == FATR_DATA_EXT && ext == nullptr)
                ext = r;
            else if (r->type == FATR_VALID_SIZE)
                valid = reinterpret_cast<FAttrValidSize*>(r);
            else if (r->type == FATR_BLOCKID) {
                ids = reinterpret_cast<const FAttrBlockId*>(r);
                break;
            }
        }
    }
    uint64_t ValidSize(const SFileInfo* info) const {
        return valid != nullptr ? valid->validSize : info->size;
    }
};

bool SameResident(const FAttrDataRes* a, const FAttrDataRes* b) {
    const uint32_t roomA = a->hdr.size > 20 ? a->hdr.size - 20 : 0;
    const uint32_t roomB = b->hdr.size > 20 ? b->hdr.size - 20 : 0;
    if (a->length != b->length || a->length > roomA || b->length > roomB)
        return false;
    return std::memcmp(a->data, b->data, a->length) == 0;
}

// The object's parent directory: the owner of its parent name, the root for
// a name at the top.
SFileInfo* ParentInfo(UFileTree* tree, const SFileName* name) {
    if (name->parentName != nullptr)
        return name->parentName->GetInfo();
    NameNode* root = RootOf(tree);
    return root->info;
}

// Sets the modified flag on `start` and its ancestors up to the first that
// has it already.
void MarkUp(UFileTree* tree, SFileInfo* start, const SFileName* startName) {
    SFileInfo* info = start;
    const SFileName* name = startName;
    for (uint32_t guard = 0; info != nullptr && guard < 0x10000; ++guard) {
        if ((info->flags & kModified) != 0)
            return;
        info->flags |= kModified;
        if (name == nullptr)
            return;  // the root
        info = ParentInfo(tree, name);
        name = name->parentName;
    }
}

// The name of a directory object in its tree (null for the root).
const SFileName* DirName(UFileTree* tree, SFileInfo* dir) {
    NameNode* node = tree->GetNameNode(dir->id);
    return node != nullptr && node != RootOf(tree) ? node->fileName : nullptr;
}

// Restores a tree's linked-tree pointer on every way out.
class DstTreeScope {
public:
    DstTreeScope(UFileTree* tree, UFileTree* other) : m_tree(tree), m_saved(tree->dstTree) {
        tree->dstTree = other;
    }
    ~DstTreeScope() { m_tree->dstTree = m_saved; }
    DstTreeScope(const DstTreeScope&) = delete;
    DstTreeScope& operator=(const DstTreeScope&) = delete;

private:
    UFileTree* m_tree;
    UFileTree* m_saved;
};

bool AnyModified(UFileTree* tree, UFileTree* other) {
    bool any = false;
    tree->ForEachObject([&](NameNode* node) {
        if ((node->info->flags & kModified) != 0) {
            any = true;
            return api::kErrMoreData;  // stop early
        }
        return api::kOk;
    });
    NameNode* otherRoot = RootOf(other);
    return any || (otherRoot->info != nullptr && (otherRoot->info->flags & kModified) != 0);
}

}  // namespace

Result UFileTree::CopyBlockIds(UFileTree* other, bool noCompare) {
    if (other == nullptr)
        return CHANGE_ERROR(log, api::kErrInvalid);
    if (log != nullptr)
        log->Trace(kTracePhase, 6, "CopyBlockIds");
    const int64_t dT = CalcDT(this, other);
    FTreeStat stat{};
    if (Result r = other->GetStat(&stat); r != api::kOk)
        return CHANGE_ERROR(log, r);
    if (fsType == kFsLinuxSwap)
        return api::kOk;
    DstTreeScope scope(this, other);
    supportFlags = other->supportFlags;
    if (Result r = LinkTree(other, true, true, false); r != api::kOk) {
        BmpType = 2;
        return CHANGE_ERROR(log, r);
    }
    const bool changeTimes = KeepsChangeTime(fsType) && KeepsChangeTime(other->fsType);
    Result r = ForEachObject([&](NameNode* first) -> Result {
        SFileInfo* info = first->info;
        if (info->IsDir())
            return api::kOk;
        NameNode* node = LinkedName(this, first);
        if (node == nullptr)
            return api::kOk;
        NameNode* pair = other->GetNameNode(node->linkId);
        if (pair == nullptr || pair->info == nullptr) {
            if (log != nullptr)
                log->Trace(kTraceWarn, 0, "ERROR invalid FTree link id=0x%llx cid=0x%llx",
                           static_cast<unsigned long long>(info->id),
                           static_cast<unsigned long long>(node->linkId));
            return CHANGE_ERROR(log, api::kErrInvalid);
        }
        SFileInfo* pi = pair->info;
        if (info->links != 0 && pi->links != 0 && (pi->flags & kRecursion) != 0)
            info->flags |= kRecursion;
        if ((info->flags & (kModified | kObjDeduped)) != 0 || pi->links == 0)
            return api::kOk;
        const FAttrBlockId* ids = FirstIds(pi);
        if (ids == nullptr)
            return api::kOk;
        if (!noCompare) {
            if (!SameTimes(info, pi, dT, changeTimes) || info->size != pi->size ||
                ((info->attr ^ pi->attr) & kAttrEncrypted) != 0 || (info->flags & kNoTakeover) != 0)
                return api::kOk;
            if ((info->flags & kObjSpecialCompressed) != 0 && !CmpFileAllocation(node, pair)) {
                if (log != nullptr && log->CanTrace(kTraceRun)) {
                    log->Trace(kTraceRun, 12, "Diff file location id=0x%llx",
                               static_cast<unsigned long long>(info->id));
                    PrintFilePath(node, true, "  ");
                }
                return api::kOk;
            }
        }
        info->flags |= pi->flags & kObjDeduped;
        for (SRecordHeader* rec = info->firstAttr; rec != nullptr; rec = rec->next) {
            if (rec->type == FATR_DATA_EXT) {
                if (Result e = ExcludeDataFromBitmap(rec); e != api::kOk)
                    return e;
            }
        }
        if (FirstIds(info) != nullptr)
            return api::kOk;
        for (const FAttrBlockId* from = ids; from != nullptr; from = NextIds(from)) {
            const uint32_t n = IdCount(from);
            auto* to = reinterpret_cast<FAttrBlockId*>(
                AllocFAttrBuffer(FATR_BLOCKID, n * static_cast<uint32_t>(sizeof(api::BlockID))));
            if (to == nullptr)
                return CHANGE_ERROR(log, api::kErrNoMemory);
            to->count = n;
            std::memcpy(reinterpret_cast<uint8_t*>(to) + kBlockIdsAt, IdBytes(from),
                        n * sizeof(api::BlockID));
            info->_AddFAttr(&to->hdr);
        }
        return api::kOk;
    });
    BmpType = 2;
    return r;
}

Result UFileTree::MarkDiffDedupData(UFileTree* other) {
    if (other == nullptr)
        return CHANGE_ERROR(log, api::kErrInvalid);
    if (log != nullptr)
        log->Trace(kTracePhase, 6, "MarkDiffDedupData");
    FTreeStat stat{};
    if (Result r = other->GetStat(&stat); r != api::kOk)
        return CHANGE_ERROR(log, r);
    if (other->fsType != fsType || other->sectorSize != sectorSize ||
        other->clusterSize != clusterSize || other->totalClusters != totalClusters ||
        other->reservedSectors != reservedSectors) {
        if (log != nullptr)
            log->Trace(kTraceWarn, 0, "Warning incompatible volumes");
    }
    if (fsType == kFsLinuxSwap)
        return api::kOk;
    DstTreeScope scope(this, other);
    if (Result r = LinkTree(other, true, true, false); r != api::kOk)
        return CHANGE_ERROR(log, r);
    const int64_t dT = CalcDT(this, other);
    const bool changeTimes = KeepsChangeTime(fsType) && KeepsChangeTime(other->fsType);
    return ForEachObject([&](NameNode* first) -> Result {
        SFileInfo* info = first->info;
        if (info->IsDir() || (info->flags & kObjDeduped) == 0 || info->links == 0)
            return api::kOk;
        NameNode* node = LinkedName(this, first);
        if (node == nullptr) {
            info->flags |= kToRestore;
            return api::kOk;
        }
        NameNode* pair = other->GetLinkedNode(node);
        if (pair == nullptr)
            pair = other->GetNameNode(node->linkId);
        SFileInfo* pi = pair != nullptr ? pair->info : nullptr;
        const bool differs = pi == nullptr || (pi->flags & kObjDeduped) == 0 || pi->links == 0 ||
                             !SameTimes(info, pi, dT, changeTimes) || info->size != pi->size ||
                             info->links != pi->links || (pi->flags & kNoTakeover) != 0 ||
                             ((info->attr ^ pi->attr) & kAttrDedupCompared) != 0 ||
                             !CmpFileAllocation(node, pair);
        if (differs)
            info->flags |= kToRestore;
        return api::kOk;
    });
}

Result UFileTree::CompareTree(UFileTree* other, bool onlyNew, bool second, bool onlyWithNames) {
    if (other == nullptr)
        return CHANGE_ERROR(log, api::kErrInvalid);
    if (log != nullptr)
        log->Trace(kTraceSummary, 4, "CompareTree");
    const int mode = (onlyNew ? 1 : 0) + (second ? 2 : 0);
    const int64_t dT = CalcDT(this, other);
    const bool changeTimes = KeepsChangeTime(fsType) && KeepsChangeTime(other->fsType);
    return ForEachObject([&](NameNode* first) -> Result {
        SFileInfo* info = first->info;
        if (onlyWithNames && info->links == 0)
            return api::kOk;
        NameNode* node = LinkedName(this, first);
        if (node == nullptr) {
            info->flags |= kNewFlags[mode];
            return api::kOk;
        }
        if (onlyNew || info->IsDir())
            return api::kOk;
        SFileInfo* pi = other->GetFInfo(node->linkId);
        if (pi == nullptr || pi->id != node->linkId)
            return api::kOk;
        if (info->links == 0 || pi->links == 0 ||
            (info->attr & (kAttrDirectory | kAttrReparse)) != 0 ||
            (info->size == 0 && pi->size == 0))
            return api::kOk;
        bool same = info->size == pi->size;
        if (same) {
            const DataRecords a(info);
            const DataRecords b(pi);
            if (a.res != nullptr && b.res != nullptr) {
                same = SameResident(a.res, b.res);
            } else if (a.ids != nullptr && b.ids != nullptr) {
                same = SameIdChains(a.ids, b.ids);
            } else {
                const uint64_t va = a.ValidSize(info);
                const uint64_t vb = b.ValidSize(pi);
                const uint8_t* da =
                    a.ext != nullptr ? GetAttrDataPointer(info, a.ext, va) : nullptr;
                const uint8_t* db =
                    b.ext != nullptr ? other->GetAttrDataPointer(pi, b.ext, vb) : nullptr;
                if (da != nullptr && db != nullptr)
                    same = va == vb && std::memcmp(da, db, va) == 0;
                else
                    same = SameTimes(info, pi, dT, changeTimes);
            }
        }
        if (!same)
            info->flags |= kChangedFlags[mode];
        return api::kOk;
    });
}

Result UFileTree::MarkModifiedObjects(UFileTree* other, uint32_t* unchanged, bool link) {
    if (other == nullptr)
        return CHANGE_ERROR(log, api::kErrInvalid);
    if (log != nullptr)
        log->Trace(kTracePhase, 6, "MarkModifiedObjects");
    if (link) {
        if (Result r = LinkTree(other, true, true, false); r != api::kOk)
            return CHANGE_ERROR(log, r);
    }
    ForEachObject([](NameNode* node) {
        node->info->flags &= static_cast<uint16_t>(~kModified);
        return api::kOk;
    });
    if (Result r = CompareTree(other, false, false, true); r != api::kOk)
        return r;
    NameNode* otherRoot = RootOf(other);
    if (otherRoot->info == nullptr)
        return CHANGE_ERROR(log, api::kErrInvalid);
    // The other root's mark says "something was deleted" for this pass
    // only: one left from an earlier pass would report a change for ever.
    otherRoot->info->flags &= static_cast<uint16_t>(~kModified);
    {
        DstTreeScope scope(other, this);
        if (Result r = other->MatchMask(otherRoot, nullptr, false, true, &UFileTree::s_MarkDeleted);
            r != api::kOk)
            return CHANGE_ERROR(log, r);
    }
    if (Result r = MatchMask(RootOf(this), nullptr, false, true, &UFileTree::s_MarkParents);
        r != api::kOk)
        return CHANGE_ERROR(log, r);
    const uint32_t state = AnyModified(this, other) ? 0 : 1;
    if (log != nullptr)
        log->Trace(kTracePhase, 6, "_state 0x%x", state);
    if (unchanged != nullptr)
        *unchanged = state;
    return api::kOk;
}

Result UFileTree::CopyChangeFlags(UFileTree* other, uint32_t* unchanged) {
    if (other == nullptr)
        return CHANGE_ERROR(log, api::kErrInvalid);
    NameNode* otherRoot = RootOf(other);
    if (otherRoot->info == nullptr)
        return CHANGE_ERROR(log, api::kErrInvalid);
    if (Result r = LinkTree(other, true, true, false); r != api::kOk)
        return CHANGE_ERROR(log, r);
    {
        DstTreeScope scope(other, this);
        if (Result r =
                other->MatchMask(otherRoot, nullptr, false, true, &UFileTree::s_CopyChangeFlags);
            r != api::kOk)
            return CHANGE_ERROR(log, r);
    }
    if (Result r = MatchMask(RootOf(this), nullptr, false, true, &UFileTree::s_MarkParents);
        r != api::kOk)
        return CHANGE_ERROR(log, r);
    if (unchanged != nullptr)
        *unchanged = AnyModified(this, other) ? 0 : 1;
    return api::kOk;
}

Result UFileTree::s_MarkDeleted(UFileTree* tree, SFileName* name) {
    if (tree == nullptr || name == nullptr)
        return api::kErrInvalid;
    UFileTree* now = tree->dstTree;
    NameNode* node = name->owner;
    if (now == nullptr || (name->nameFlags & kNameExcludedOrPlaceholder) != 0 ||
        (node != nullptr && node->linkId != 0))
        return api::kOk;
    // The parent as the old tree knows it, then its counterpart now.
    NameNode* parent = name->parentName != nullptr ? name->parentName->owner : RootOf(tree);
    if (parent != nullptr && parent->linkId != 0) {
        SFileInfo* dir = now->GetFInfo(parent->linkId);
        if (dir != nullptr && dir->id == parent->linkId && dir->IsDir() &&
            dir->GetDirList() != nullptr)
            MarkUp(now, dir, DirName(now, dir));
    }
    NameNode* root = RootOf(tree);
    if (root->info != nullptr)
        root->info->flags |= kModified;
    return api::kOk;
}

Result UFileTree::s_MarkParents(UFileTree* tree, SFileName* name) {
    if (tree == nullptr || name == nullptr)
        return api::kErrInvalid;
    SFileInfo* info = name->GetInfo();
    if ((name->nameFlags & kNameDeleted) != 0 || info == nullptr || (info->flags & kModified) == 0)
        return api::kOk;
    MarkUp(tree, ParentInfo(tree, name), name->parentName);
    return api::kOk;
}

Result UFileTree::s_CopyChangeFlags(UFileTree* tree, SFileName* name) {
    if (tree == nullptr || name == nullptr)
        return api::kErrInvalid;
    UFileTree* own = tree->dstTree;
    SFileInfo* info = name->GetInfo();
    NameNode* node = name->owner;
    if (own == nullptr || info == nullptr || node == nullptr || (info->flags & kModified) == 0)
        return api::kOk;
    if (node->linkId != 0) {
        if (SFileInfo* pair = own->GetFInfo(node->linkId);
            pair != nullptr && pair->id == node->linkId)
            pair->flags |= info->flags & kCarriedFlags;
        return api::kOk;
    }
    NameNode* parent = name->parentName != nullptr ? name->parentName->owner : RootOf(tree);
    if (parent == nullptr || parent->linkId == 0)
        return api::kOk;
    NameNode* dir = own->GetNameNode(parent->linkId);
    if (dir == nullptr || dir->info == nullptr || !dir->info->IsDir())
        return api::kOk;
    FAttrFileList* list = nullptr;
    if (own->EnsureDirList(dir->info, &list) != api::kOk)
        return api::kOk;  // no memory: no placeholder
    VOZD::FileInfo fi{};
    const uint32_t nameBytes = name->nameLen * (name->IsUtf16() ? 2u : 1u);
    if (nameBytes + 2 > sizeof(fi.name))
        return api::kOk;
    fi.objectId = (info->id ^ info->modTime) | kPlaceholderIdBits;
    fi.creationTime = info->crtTime;
    fi.writeTime = info->modTime;
    fi.changeTime = info->chgTime;
    fi.attributes = info->attr;
    fi.dataSize = info->IsDir() ? 0 : info->size;
    fi.nameKind = name->Kind();
    fi.nameLength = name->nameLen;
    std::memcpy(fi.name, name->name, nameBytes);
    NameNode* made = nullptr;
    if (own->AddFoundFile(&fi, dir, dir->Id(), &made) != api::kOk || made == nullptr ||
        made->info == nullptr)
        return api::kOk;
    made->fileName->nameFlags |= kNameDeleted;
    made->fileName->parentName = dir != RootOf(own) ? dir->fileName : nullptr;
    made->info->flags |= info->flags & kCarriedFlags;
    made->info->links = 0;
    made->linkId = info->id;
    node->linkId = made->info->id;
    // Parents pass over placeholders: mark the way down to this one here.
    MarkUp(own, dir->info, dir != RootOf(own) ? dir->fileName : nullptr);
    return api::kOk;
}

}  // namespace ite
