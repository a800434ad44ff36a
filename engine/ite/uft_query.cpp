// Queries over a whole tree: enumeration, lookup, comparison, estimates,
// the cluster map of file runs and the diagnostic dumps.
#include <cstring>

#include "ite/ite_frame.h"
#include "ite/ufile_tree.h"
#include "vozd/src/fs_records.h"

namespace ite {

namespace {

constexpr const char* kUnit = "core/utree";

// Object flags read here besides those of the masks and the copy list.

constexpr uint32_t kFilterChanged = 0x1;
// Filter bits add conditions: an object must meet each one that is set, so asking for files and
// directories together reports nothing.
constexpr uint32_t kFilterFlag80 = 0x2;
constexpr uint32_t kFilterFiles = 0x4;
constexpr uint32_t kFilterDirs = 0x8;

// Deeper than any path the current-path buffer holds.
constexpr uint32_t kMaxDepth = 16384;

// Translates internal flags into the values the enumeration callback sees, so the two sets can
// change separately. Object flags 0x480 on a matched name give 0x1 | 0x4 | 0x100 = 0x105. Object
// bits without a row in the table are dropped.
uint32_t EnumFlags(const SFileName* fn, const SFileInfo* info) {
    uint32_t f = (fn->nameFlags & kNameMatched) != 0 ? 0x1 : 0;
    const uint16_t o = info->flags;
    struct Bit {
        uint16_t object;
        uint32_t reported;
    };
    static constexpr Bit kBits[] = {{0x40, 0x2},      {0x80, 0x4},     {0x400, 0x100},
                                    {0x800, 0x200},   {0x1000, 0x400}, {0x2000, 0x1000},
                                    {0x4000, 0x2000}, {0x8000, 0x4000}};
    for (const Bit& b : kBits)
        if ((o & b.object) != 0)
            f |= b.reported;
    return f;
}

// A zero filter lets everything through.
bool PassesFilter(const SFileInfo* info, uint32_t filter) {
    if ((filter & kFilterChanged) != 0 && (info->flags & kObjChanged) == 0)
        return false;
    if ((filter & kFilterFlag80) != 0 && (info->flags & kObjRecursionPoint) == 0)
        return false;
    if ((filter & kFilterFiles) != 0 && info->IsDir())
        return false;
    if ((filter & kFilterDirs) != 0 && !info->IsDir())
        return false;
    return true;
}

void FillEnumInfo(const SFileName* fn, const SFileInfo* info, VOZD::FileInfo* out) {
    // Clearing the record first leaves dataSize at zero for directories.
    std::memset(out, 0, sizeof(*out));
    out->objectId = info->id;
    out->creationTime = info->crtTime;
    out->writeTime = info->modTime;
    out->changeTime = info->chgTime;
    if (!info->IsDir())
        out->dataSize = info->size;
    out->attributes = info->attr;
    out->links = info->links;
    // Bytes per unit. The limit below is worked out in units and keeps one back for the
    // terminator.
    const size_t width = fn->IsUtf16() ? 2 : 1;
    // Names longer than the record holds are cut, terminated.
    const size_t units =
        fn->nameLen < sizeof(out->name) / width - 1 ? fn->nameLen : sizeof(out->name) / width - 1;
    // The length counts units, not bytes; the name itself is copied unconverted, and nameKind
    // tells the callback how to read it.
    out->nameLength = static_cast<uint16_t>(units);
    std::memcpy(out->name, reinterpret_cast<const uint8_t*>(fn) + offsetof(SFileName, name),
                units * width);
    std::memset(out->name + units * width, 0, width);
    out->nameKind = fn->Kind();
}

// The three record types whose body is a list of cluster runs: the unnamed data, its continuation
// and a named stream.
bool IsRunRecord(uint16_t type) {
    return type == FATR_DATA_EXT || type == FATR_EXT_NEXT || type == FATR_STM_EXT;
}

const char* RecordName(uint16_t type) {
    // Indexed by the distance from FATR_DATA_RES, so the order must follow the type constants
    // without a gap; a new type needs its entry at the same position.
    static const char* const kNames[] = {"DataRes",  "DataExt",   "ExtNext", "Reserved", "EA",
                                         "StmRes",   "StmExt",    "SLink",   "UGM",      "DirList",
                                         "RPoint",   "ValidSize", "SecDesc", "Security", "Volume",
                                         "ObjectId", "BlockId"};
    if (type >= FATR_DATA_RES && type <= FATR_BLOCKID)
        return kNames[type - FATR_DATA_RES];
    return "";
}

}  // namespace

// Uses whatever is called log at the place of use: the member inside UFileTree, the local variable
// in ITE_EnumFileTree.
#define QUERY_ERROR(code) ReportError(log, (code), kUnit, __LINE__)

// --- Status record ------------------------------------------------------------

Result UFileTree::FillIteStatus() {
    // The status record is optional; without one there is nothing to count and nobody to ask.
    if (iteStatus == nullptr)
        return api::kOk;
    // The changed counter is reset here but counted in CalcChangedFiles, so that method has to run
    // after this one.
    iteStatus->selected = 0;
    iteStatus->changed = 0;
    iteStatus->encrypted = 0;
    // Walks the index by id, which holds an object once, so a file with several hard links is
    // counted once.
    for (api::rb_node* n = api::rb_node::first(idRoot); n != nullptr; n = n->next()) {
        NameNode* node = NameNode::FromId(n);
        SFileInfo* info = node->info;
        SFileName* fn = node->fileName;
        if (info == nullptr || fn == nullptr || info->links == 0 ||
            (fn->nameFlags & kNameSelected) == 0)
            continue;
        ++iteStatus->selected;
        // Passes only encrypted files; an encrypted directory has both bits set and is skipped.
        if ((info->attr & (kAttrEncrypted | kAttrDirectory)) != kAttrEncrypted)
            continue;
        ++iteStatus->encrypted;
        if (iteStatus->encryptedFileCallback == nullptr)
            continue;
        // An answer of 1 refuses the file and ends the walk with an error; other answers let it go
        // on. Without a callback encrypted files are just counted.
        uint32_t answer = 0;
        Result r = iteStatus->encryptedFileCallback(
            iteStatus->userData, fn->Kind(),
            reinterpret_cast<const uint8_t*>(fn) + offsetof(SFileName, name), &answer);
        if (r != api::kOk)
            return QUERY_ERROR(r);
        if (answer == 1)
            return QUERY_ERROR(api::kErrEncryptedRefused);
    }
    return api::kOk;
}

Result UFileTree::CalcChangedFiles() {
    // Only adds to the counter, so a second call without FillIteStatus in between would count the
    // same objects again.
    if (iteStatus == nullptr || state == kTreeEmpty)
        return api::kOk;
    for (api::rb_node* n = api::rb_node::first(idRoot); n != nullptr; n = n->next()) {
        NameNode* node = NameNode::FromId(n);
        if (node->info != nullptr && (node->info->flags & kObjChanged) != 0)
            ++iteStatus->changed;
    }
    return api::kOk;
}

// --- Enumeration and lookup -------------------------------------------------------

Result UFileTree::EnumTree(uint64_t context, EnumTreeCallback callback, uint8_t listKind,
                           const void* list, uint32_t filter) {
    if (callback == nullptr)
        return QUERY_ERROR(api::kErrInvalid);
    // The callback receives pathBuf, which must therefore start at the root.
    if (Result r = SetCurPath(1, "/"); r != api::kOk)
        return QUERY_ERROR(r);
    // This list is shared with FindFile; both clear it before use, so its contents do not survive
    // the next call of either.
    ClearMaskList(&hashPathList);
    if (!IsMultistringEmpty(listKind, list)) {
        if (Result r = AddPathList(listKind, list, false, &hashPathList); r != api::kOk)
            return QUERY_ERROR(r);
    }
    NameNode* root = &rootNode;
    if (!hashPathList.Empty()) {
        // REnumTree visits only names that carry kNameSelected, so marks from an earlier call have
        // to be replaced over the whole tree before the listed paths are matched. An empty list
        // selects everything in one pass instead.
        if (Result r = MarkSubdir(root, MarkMode(0), true); r != api::kOk)
            return QUERY_ERROR(r);
        for (FileMask* m = hashPathList.first; m != nullptr; m = m->next) {
            if (Result r = MatchPath(m, false, s_MarkFile); r != api::kOk)
                return QUERY_ERROR(r);
        }
    } else if (Result r = MarkSubdir(root, MarkMode(1), true); r != api::kOk) {
        return QUERY_ERROR(r);
    }
    // A nonzero answer of the callback arrives here as well and is reported like an error.
    Result r = REnumTree(root, context, callback, filter, 0);
    if (r != api::kOk)
        return QUERY_ERROR(r);
    return api::kOk;
}

// Reports the selected names of one directory and descends into its subdirectories, extending the
// shared path on the way down and cutting it on the way up. On entry the current path must be that
// of dir.
Result UFileTree::REnumTree(NameNode* dir, uint64_t context, EnumTreeCallback callback,
                            uint32_t filter, uint32_t depth) {
    if (depth >= kMaxDepth)
        return api::kErrBadData;
    FAttrFileList* list = dir->info != nullptr ? dir->info->GetDirList() : nullptr;
    if (list == nullptr)
        return api::kOk;
    const uint64_t parentId = dir->Id();
    // A directory list never holds more names than the tree.
    uint64_t steps = uint64_t{nameCount} + 1;
    for (SFileName* fn = list->first; fn != nullptr; fn = fn->Next()) {
        // Ends the walk with an error when a damaged list runs in a circle.
        if (steps-- == 0)
            return api::kErrBadData;
        // An unselected directory is passed over with all that lies below it, so the marking must
        // select the parents of a wanted file too.
        if ((fn->nameFlags & kNameSelected) == 0 || fn->owner == nullptr)
            continue;
        SFileInfo* info = fn->owner->info;
        if (info == nullptr)
            continue;
        // The filter decides only what is reported: with kFilterFiles a directory is not passed to
        // the callback, yet its files are still reached.
        if (PassesFilter(info, filter)) {
            VOZD::FileInfo fi;
            FillEnumInfo(fn, info, &fi);
            uint32_t spare = 0;
            // Any nonzero answer stops the enumeration and is returned unchanged through all
            // levels. What the callback stores in spare is not read.
            const int32_t answer =
                callback(context, pathBuf, &fi, parentId, EnumFlags(fn, info), &spare);
            if (answer != 0)
                return answer;
        }
        if (!info->IsDir())
            continue;
        FAttrFileList* sub = info->GetDirList();
        // A directory with several names is walked below one of them.
        if (sub == nullptr || (sub->linkMe != nullptr && sub->linkMe != fn))
            continue;
        if (Result r = AddCurName(
                fn->Kind(), reinterpret_cast<const uint8_t*>(fn) + offsetof(SFileName, name), true);
            r != api::kOk)
            return r;
        Result r = REnumTree(fn->owner, context, callback, filter, depth + 1);
        // Cut before the result is looked at, so the path is back at this directory on failure
        // too.
        CutLastName();
        if (r != api::kOk)
            return r;
    }
    return api::kOk;
}

// Looks the path up in two steps: FindSubdir finds the directory and leaves the last name in last,
// then FindNameNode searches that directory for it. After the null check *out is cleared, so a
// failed lookup leaves no old node in it.
Result UFileTree::FindFile(uint8_t nameKind, const void* path, bool caseSensitive, NameNode** out) {
    if (out == nullptr)
        return QUERY_ERROR(api::kErrInvalid);
    *out = nullptr;
    ClearMaskList(&hashPathList);
    if (Result r = AddFilePath(nameKind, path, 0, caseSensitive, &hashPathList); r != api::kOk)
        return QUERY_ERROR(r);
    FileMask* mask = hashPathList.first;
    // The result is a single node, and a wildcard could match several.
    if (mask == nullptr || (mask->flags & kMaskWildcard) != 0)
        return QUERY_ERROR(api::kErrInvalid);
    NameNode* dir = nullptr;
    uint16_t* last = nullptr;
    if (Result r = FindSubdir(mask->path, caseSensitive, &dir, &last); r != api::kOk)
        return QUERY_ERROR(r);
    if (dir == nullptr || dir->info == nullptr || dir->info->GetDirList() == nullptr ||
        last == nullptr)
        return QUERY_ERROR(api::kErrNotFound);
    // The last name comes as 16-bit units, hence the literal kind 2.
    NameNode* node = FindNameNode(dir, 2, last, caseSensitive, true, true);
    if (node == nullptr)
        return QUERY_ERROR(api::kErrNotFound);
    *out = node;
    return api::kOk;
}

// --- Comparison -----------------------------------------------------------------

int32_t UFileTree::CmpTimes(uint64_t a, uint64_t b, uint64_t typeA, uint64_t typeB) {
    if (a == b)
        return 0;
    // Two volumes of one type store times alike, so there any difference counts. Across types a
    // time may have been rounded when it was copied.
    if (typeA != typeB) {
        auto isFat = [](uint64_t t) { return t == kFsFat12 || t == kFsFat16 || t == kFsFat32; };
        // In units of 100 ns: 2 seconds when either side is FAT, which keeps write times in
        // 2-second steps, otherwise 1 second. A gap of 15000000 is equal against FAT32 but
        // different between two other types. The gap must be strictly smaller than the tolerance.
        const uint64_t tolerance = isFat(typeA) || isFat(typeB) ? 20000000 : 10000000;
        // Subtracts the smaller from the larger, because the values are unsigned.
        const uint64_t gap = a > b ? a - b : b - a;
        if (gap < tolerance)
            return 0;
    }
    return a > b ? 1 : -1;
}

// Compares where the data of two files lies by going through the run records of a and looking for
// each one's partner in b. Records of other types are ignored, and two objects without records, or
// two null nodes, count as equal.
bool UFileTree::CmpFileAllocation(NameNode* a, NameNode* b) {
    SRecordHeader* ra = a != nullptr && a->info != nullptr ? a->info->firstAttr : nullptr;
    SRecordHeader* rb = b != nullptr && b->info != nullptr ? b->info->firstAttr : nullptr;
    if (ra == nullptr && rb == nullptr)
        return true;
    SRecordHeader* at = rb;
    for (; ra != nullptr; ra = ra->next) {
        if (ra->type != FATR_DATA_EXT && ra->type != FATR_EXT_NEXT && ra->type != FATR_STM_EXT)
            continue;
        // The search resumes behind the last match, so equal records in a different order do not
        // compare as equal.
        SRecordHeader* s = at;
        while (s != nullptr && s->type != ra->type)
            s = s->next;
        // Only the bytes after the header are compared, since the header holds the list pointer,
        // which differs between two trees.
        if (s == nullptr || s->size != ra->size ||
            std::memcmp(reinterpret_cast<uint8_t*>(ra) + sizeof(SRecordHeader),
                        reinterpret_cast<uint8_t*>(s) + sizeof(SRecordHeader),
                        ra->size - sizeof(SRecordHeader)) != 0)
            return false;
        at = s->next;
    }
    return true;
}

// Marks the files of this tree that differ from the object with the same id in the other tree, and
// counts them in selectedCount. Deleted objects, directories and files without records are not
// marked.
Result UFileTree::CmpFileTree(IFileTree* otherTree) {
    if (log != nullptr)
        log->Trace(8, 4, "UFileTree::CmpFileTree");
    if (otherTree == nullptr)
        return QUERY_ERROR(api::kErrInvalid);
    // The cast is unchecked: the argument has to be a UFileTree behind the interface.
    auto* other = static_cast<UFileTree*>(otherTree);
    if (msg != nullptr)
        msg->PutMessage(1, "%s", "Cmp volumes...");
    selectedCount = 0;
    ForEachObject([&](NameNode* node) {
        SFileInfo* info = node->info;
        // Removes the upper eight flag bits of every object, also of those skipped below, so marks
        // of an earlier run do not remain: 0x1843 becomes 0x0043.
        info->flags &= 0x00FF;
        if (info->IsDir() || info->links == 0 || info->firstAttr == nullptr)
            return api::kOk;
        // An id may have been reused for a new file; the creation time compared below shows that.
        NameNode* on = other->GetNameNode(info->id);
        SFileInfo* oi = on != nullptr ? on->info : nullptr;
        // Evaluation stops at the first difference. The null check has to stay first because the
        // later terms read oi, and the record comparison comes late because it costs the most.
        // Attribute changes outside the mask are ignored.
        const bool changed = oi == nullptr || oi->links == 0 || info->crtTime != oi->crtTime ||
                             info->modTime != oi->modTime || info->size != oi->size ||
                             ((info->attr ^ oi->attr) & 0x40004800) != 0 ||
                             // A rewrite that kept the modification time
                             // and size still moves the change time.
                             (fsType == other->fsType && info->chgTime != 0 && oi->chgTime != 0 &&
                              info->chgTime != oi->chgTime) ||
                             !CmpFileAllocation(node, on) || (info->flags & kObjIncluded) != 0;
        if (changed) {
            info->flags |= kObjSelected;
            ++selectedCount;
        }
        return api::kOk;
    });
    if (log != nullptr)
        log->Trace(8, 4, "TotalMarked %d", static_cast<int>(selectedCount));
    PrintMarkedFiles(&rootNode);
    return api::kOk;
}

// Runs compare on every object of this tree and its linked partner in the other. A difference is
// only printed; it neither stops the walk nor changes the result, which reports failures of the
// linking, the marking or the walk.
Result UFileTree::CmpTree(UFileTree* other, CompareFn compare) {
    if (log != nullptr)
        log->Trace(8, 4, "CmpTree");
    if (other == nullptr || compare == nullptr)
        return QUERY_ERROR(api::kErrInvalid);
    // Set only while the comparison runs; errors are collected in r so that the reset at the end
    // is reached on each path.
    dstTree = other;
    // The links made here are what GetLinkedNode follows below.
    Result r = LinkTree(other, true, true, false);
    if (r == api::kOk) {
        if (log != nullptr)
            log->Trace(8, 4, "CmpTree begin");
        // Zeroed before the marking because it becomes the length of the progress bar.
        selectedCount = 0;
        r = MarkSubdir(&rootNode, MarkMode(2), true);
    }
    if (r == api::kOk) {
        if (msg != nullptr)
            msg->NewProgress(0, uint64_t{selectedCount}, "%s", "Cmp file trees...");
        r = ForEachObject([&](NameNode* node) {
            // Null for an object without a partner; compare gets it as it is and must cope with
            // that.
            NameNode* linked = other->GetLinkedNode(node);
            if (compare(this, node, linked) != api::kOk) {
                PrintFilePath(node, true, nullptr);
                if (linked != nullptr)
                    other->PrintFilePath(linked, true, nullptr);
            }
            if (msg != nullptr)
                msg->StepIt(1);
            return api::kOk;
        });
    }
    dstTree = nullptr;
    return r != api::kOk ? QUERY_ERROR(r) : api::kOk;
}

// Estimates how many clusters of the given size the files would take on a target. The figure comes
// from the file sizes alone, so holes count in full and named streams do not enter it; the run
// totals gathered beside it are for the log.
Result UFileTree::EstimateData(uint64_t targetType, uint32_t targetClusterSize, uint64_t* out) {
    if (out == nullptr || targetClusterSize == 0)
        return QUERY_ERROR(api::kErrInvalid);
    if (state == kTreeEmpty)
        return QUERY_ERROR(api::kErrNotMounted);
    if (log != nullptr)
        log->Trace(8, 4, "EstimateData");
    uint64_t sum = 0, allocated = 0, sparse = 0;
    ForEachObject([&](NameNode* node) {
        SFileInfo* info = node->info;
        if (info->IsDir() || info->links == 0)
            return api::kOk;
        // Rounds up without an addition that could overflow: 10000 bytes in 4096-byte clusters
        // give 2 + 1 = 3.
        const uint64_t clusters =
            info->size / targetClusterSize + (info->size % targetClusterSize != 0 ? 1 : 0);
        // With a different target type each hard link is counted as a copy of its own: 3 clusters
        // with 2 links add 6, but only 3 when the types are equal.
        sum += targetType == fsType ? clusters : clusters * info->links;
        for (SRecordHeader* r = info->firstAttr; r != nullptr; r = r->next) {
            if (!IsRunRecord(r->type))
                continue;
            SClusterMap* map = GetAttrClusterMap(r);
            for (uint32_t i = 0; map != nullptr && i < map->count; ++i) {
                const SClusterRun run = map->runs[i];
                // These two totals are in clusters of this volume, not of the target size, and so
                // cannot be compared directly with sum.
                if (run.lcn == kNoCluster)
                    sparse += run.length;
                else
                    allocated += run.length;
            }
        }
        return api::kOk;
    });
    if (log != nullptr)
        log->Trace(8, 4, "DataClusters clst=0x%lx sparse=0x%lx clst1=0x%lx",
                   static_cast<unsigned long>(allocated), static_cast<unsigned long>(sparse),
                   static_cast<unsigned long>(sum));
    *out = sum;
    return api::kOk;
}

// --- Cluster map ----------------------------------------------------------------

void UFileTree::ClusterMapStore::Clear() {
    // The manager is set by GenClusterMap; without it no entry was ever allocated.
    if (mm == nullptr)
        return;
    // Children before parents: a freed node's links are not read again.
    struct Free {
        // Recursion is fine here, since a red-black tree stays shallow: its height is at most
        // about twice the logarithm of the entry count.
        static void Subtree(api::IMemoryManager* m, api::rb_node* n) {
            if (n == nullptr)
                return;
            Subtree(m, n->rb_left);
            Subtree(m, n->rb_right);
            // Frees the whole entry through its tree node, which works because the node sits at
            // the very start of ClusterEntry. The casts in the lookups depend on that too.
            m->Free(n);
        }
    };
    Free::Subtree(mm, root);
    // Leaves an empty map that can be filled again.
    root = nullptr;
    count = 0;
}

// Builds an index from clusters to the file that owns them, keyed by the first cluster of each
// run. FindClusterEntry and, through it, MarkChangedFInfo read it. Entries hold a plain pointer to
// their node, so the map must not be used after the nodes are gone.
Result UFileTree::GenClusterMap() {
    if (log != nullptr)
        log->Trace(8, 4, "GenClusterMap");
    clusterMap.mm = mm;
    Result r = ForEachObject([&](NameNode* node) -> Result {
        SFileInfo* info = node->info;
        if (info->IsDir() || info->links == 0)
            return api::kOk;
        uint64_t fileCluster = 0;
        for (SRecordHeader* rec = info->firstAttr; rec != nullptr; rec = rec->next) {
            // Leaving the loop, instead of skipping the record, also keeps out the continuation
            // records that may follow a stream.
            if (rec->type == FATR_STM_EXT)
                break;  // only the unnamed data is mapped
            // A first data record restarts the position in the file, a continuation record carries
            // on from the last run.
            if (rec->type == FATR_DATA_EXT)
                fileCluster = 0;
            else if (rec->type != FATR_EXT_NEXT)
                continue;
            SClusterMap* map = GetAttrClusterMap(rec);
            for (uint32_t i = 0; i < map->count; ++i) {
                const SClusterRun run = map->runs[i];
                // Holes get no entry but still advance the position. Runs of 10 clusters at 100, a
                // hole of 5 and 8 clusters at 200 give two entries, at file clusters 0 and 15.
                if (run.lcn != kNoCluster && run.length != 0) {
                    api::rb_node* parent = nullptr;
                    // Points at the link being followed, so when the search ends it is the very
                    // place where the new node belongs, be it the root or a child.
                    api::rb_node** slot = &clusterMap.root;
                    bool present = false;
                    while (*slot != nullptr) {
                        parent = *slot;
                        auto* e = reinterpret_cast<ClusterEntry*>(parent);
                        // When two files share a run, the first one met keeps the entry and the
                        // second gets none.
                        if (run.lcn == e->firstCluster) {
                            present = true;
                            break;
                        }
                        slot = run.lcn < e->firstCluster ? &parent->rb_left : &parent->rb_right;
                    }
                    if (!present) {
                        auto* e = static_cast<ClusterEntry*>(mm->Malloc(sizeof(ClusterEntry), 1u));
                        if (e == nullptr)
                            return QUERY_ERROR(api::kErrNoMemory);
                        e->firstCluster = run.lcn;
                        e->clusters = run.length;
                        e->fileCluster = static_cast<uint32_t>(fileCluster);
                        e->node = node;
                        // Links the node as a leaf first; insert_color then restores the balance
                        // and may change the root.
                        e->links.link(parent, slot);
                        e->links.insert_color(&clusterMap.root);
                        ++clusterMap.count;
                    }
                }
                fileCluster += run.length;
            }
        }
        return api::kOk;
    });
    if (log != nullptr)
        log->Trace(8, 4, "~GenClusterMap n=%d", static_cast<int>(clusterMap.count));
    // After a memory failure the entries made so far stay in the map until Clear.
    return r;
}

// Finds the entry that covers cluster or, failing that, the first one that starts inside the range
// of count clusters. One descent yields both candidates: the nearest start at or below and the
// nearest above.
UFileTree::ClusterEntry* UFileTree::FindClusterEntry(uint32_t cluster, uint32_t count) {
    ClusterEntry* floor = nullptr;  // highest first cluster at or below `cluster`
    ClusterEntry* ceil = nullptr;   // lowest first cluster above it
    for (api::rb_node* n = clusterMap.root; n != nullptr;) {
        auto* e = reinterpret_cast<ClusterEntry*>(n);
        if (e->firstCluster <= cluster) {
            floor = e;
            n = n->rb_right;
        } else {
            ceil = e;
            n = n->rb_left;
        }
    }
    // With entries 100 to 109 and 200 to 204, cluster 105 hits the first. A range of 60 from 150
    // finds the second, while a range of 50 ends before 200 and gives null. The sums are 64-bit so
    // they cannot wrap near the top of the cluster range.
    if (floor != nullptr && uint64_t{floor->firstCluster} + floor->clusters > cluster)
        return floor;
    if (ceil != nullptr && ceil->firstCluster < uint64_t{cluster} + count)
        return ceil;
    return nullptr;
}

// Turns a sector range into the clusters it touches and looks those up. Sectors in the reserved
// area belong to no file and give null.
UFileTree::ClusterEntry* UFileTree::FindSectorEntry(uint64_t sector, uint32_t count) {
    if (sector < reservedSectors || sectorsPerCluster == 0)
        return nullptr;
    // Clusters count from zero at the end of the reserved area. With 32 reserved sectors and 8 per
    // cluster, sector 45 and a count of 8 give from = 13, first = 1 and end = 3, so clusters 1 and
    // 2. A count of zero is taken as one sector.
    const uint64_t from = sector - reservedSectors;
    const uint64_t first = from / sectorsPerCluster;
    const uint64_t end =
        (from + (count != 0 ? count : 1) + sectorsPerCluster - 1) / sectorsPerCluster;
    // Checked before the value is narrowed to 32 bits, where a larger number would turn into a
    // different cluster.
    if (first > kNoCluster)
        return nullptr;
    const uint64_t n = end - first;
    return FindClusterEntry(static_cast<uint32_t>(first),
                            static_cast<uint32_t>(n < 0xFFFFFFFFull ? n : 0xFFFFFFFFull));
}

// Marks each file found in the map under a changed sector range and logs the part of it that was
// hit. GenClusterMap has to run first; with an empty map nothing is marked.
Result UFileTree::MarkChangedFInfo(UFileTree*, uint64_t sector, uint32_t count) {
    if (sectorsPerCluster == 0 || count == 0 || sector + count <= reservedSectors)
        return api::kOk;
    if (sector < reservedSectors) {
        // Cuts off the part inside the reserved area: sector 30 with a count of 10 and 32 reserved
        // sectors becomes sector 32 with 8. The check above ensures that something is left.
        count -= static_cast<uint32_t>(reservedSectors - sector);
        sector = reservedSectors;
    }
    const uint64_t from = sector - reservedSectors;
    uint64_t at = from / sectorsPerCluster;
    const uint64_t end = (from + count + sectorsPerCluster - 1) / sectorsPerCluster;
    // Each turn handles one entry and continues at its end, so a range over several files marks
    // all of those the lookup returns. The second condition keeps the cast to 32 bits exact.
    while (at < end && at <= kNoCluster) {
        const uint64_t left = end - at;
        ClusterEntry* e =
            FindClusterEntry(static_cast<uint32_t>(at),
                             static_cast<uint32_t>(left < 0xFFFFFFFFull ? left : 0xFFFFFFFFull));
        // No entry in the rest of the range means that no further mapped file is touched.
        if (e == nullptr)
            break;
        // The overlap of range and entry. For clusters 105 to 129 and an entry of 10 clusters at
        // 100 with file cluster 40, start is 105 and stop is 110: file clusters 45 to 49 are hit,
        // and the search goes on at 110.
        const uint64_t start = at > e->firstCluster ? at : e->firstCluster;
        const uint64_t stop = end < uint64_t{e->firstCluster} + e->clusters
                                  ? end
                                  : uint64_t{e->firstCluster} + e->clusters;
        SFileInfo* info = e->node->info;
        info->flags |= kObjChanged;
        PrintFilePath(e->node, true, nullptr);
        const uint64_t offset =
            (uint64_t{e->fileCluster} + (start - e->firstCluster)) * clusterSize;
        const uint64_t bytes = (stop - start) * clusterSize;
        if (log != nullptr) {
            log->Trace(64, 10, "Modified foff=0x%llx len=0x%x fsize=0x%llx",
                       static_cast<unsigned long long>(offset), static_cast<unsigned>(bytes),
                       static_cast<unsigned long long>(info->size));
            // Only a note in the log; the file is already marked at this point whatever its valid
            // size.
            if ((info->attr & kAttrCompressed) == 0 && clusterSize != 0) {
                SNodeParsed parsed(e->node, info);
                parsed.Parse();
                const uint64_t valid = parsed.ValidClusters(clusterSize) * clusterSize;
                if (offset + bytes > valid)
                    log->Trace(128, 12, "Not valid size 0x%llx/0x%llx bend 0x%llx",
                               static_cast<unsigned long long>(valid),
                               static_cast<unsigned long long>(info->size),
                               static_cast<unsigned long long>(offset + bytes));
            }
        }
        // Lies beyond the old position, since the entry found ends after it, so the loop makes
        // progress.
        at = stop;
    }
    return api::kOk;
}

// --- Diagnostics --------------------------------------------------------------------

void UFileTree::PrintTimes() {
    if (log == nullptr || statRec == nullptr)
        return;
    // The texts serve as format strings, so each must contain exactly one %d. Phases that took no
    // whole second are left out.
    const struct {
        const char* text;
        uint32_t seconds;
    } times[] = {{"ScanFs Time: %d sec", statRec->t_scan},
                 {"DelExcludes Time: %d sec", statRec->t_exclude},
                 {"CollectObjInfo Time: %d sec", statRec->t_info},
                 {"CreateFs Time: %d sec", statRec->t_create},
                 {"SaveMetadata Time: %d sec", statRec->t_saveMeta},
                 {"Dedup Time: %d sec", statRec->t_dedup},
                 {"Copy1 Time: %d sec", statRec->t_copy1},
                 {"Copy2 Time: %d sec", statRec->t_copy2}};
    for (const auto& t : times)
        if (t.seconds != 0)
            log->Trace(8, 4, t.text, static_cast<int>(t.seconds));
}

namespace {

// The name as UTF-8 for a log line.
void NameText(api::IStringManager* sm, const SFileName* fn, char* out, size_t size) {
    // Counts the bytes written to out. The conversion gets one byte less than the buffer so the
    // terminator fits; if it fails, or there is no string manager, the result is an empty string.
    uint64_t done = 0;
    const void* text = reinterpret_cast<const uint8_t*>(fn) + offsetof(SFileName, name);
    if (sm == nullptr || sm->Convert(fn->IsUtf16() ? api::kStrUtf16 : api::kStrUtf8, text,
                                     fn->nameLen, api::kStrUtf8, out, size - 1, &done) != api::kOk)
        done = 0;
    out[done] = 0;
}

// Same rules as NameText, but the source is 16-bit text and its length is given in units, not
// bytes.
void PathText(api::IStringManager* sm, const uint16_t* path, uint32_t units, char* out,
              size_t size) {
    uint64_t done = 0;
    if (sm == nullptr ||
        sm->Convert(api::kStrUtf16, path, units, api::kStrUtf8, out, size - 1, &done) != api::kOk)
        done = 0;
    out[done] = 0;
}

}  // namespace

// Logs the marked objects below start with their paths. It resets the current path of the tree, so
// a caller that is in the middle of a walk using that path must not call it.
void UFileTree::PrintMarkedFiles(NameNode* start) {
    if (log == nullptr || !log->CanTrace(16))
        return;
    log->Trace(16, 6, "PrintMarkedFiles");
    SetCurPath(1, "/");
    NameNode* dir = start != nullptr ? start : &rootNode;
    // An explicit stack of directory positions keeps deep trees off the C stack.
    struct Level {
        SFileName* at;
    };
    Level* stack = static_cast<Level*>(mm->Malloc(sizeof(Level) * kMaxDepth, 0u));
    if (stack == nullptr || dir->info == nullptr)
        return mm->Free(stack);
    uint32_t depth = 0;
    stack[depth++] = {dir->info->GetFirstFile()};
    // A name takes one turn and the end of a directory another, so twice the name count covers a
    // sound tree; the limit ends the loop if the lists run in a circle.
    uint64_t steps = uint64_t{nameCount} * 2 + 2;
    while (depth != 0 && steps-- != 0) {
        SFileName* fn = stack[depth - 1].at;
        if (fn == nullptr) {
            // The starting directory added no name to the path, so nothing is cut when its level
            // ends.
            if (--depth != 0)
                CutLastName();
            continue;
        }
        // Moved on before a possible descent, so that the loop resumes at the next sibling when it
        // comes back.
        stack[depth - 1].at = fn->Next();
        SFileInfo* info = fn->GetInfo();
        if (info == nullptr)
            continue;
        // The deduplication mark wins when both flags are set.
        const char* mark = (info->flags & kObjDedupMarked) != 0 ? "DedupMarked"
                           : (info->flags & kObjSelected) != 0  ? "Marked"
                                                                : nullptr;
        if (mark != nullptr) {
            char path[1024], name[1024];
            PathText(strMgr, pathBuf, CurPathLength(), path, sizeof(path));
            NameText(strMgr, fn, name, sizeof(name));
            log->Trace(16, 6, "%s %s id=0x%llx nfl=0x%x fl=0x%x size=0x%llx %s %s", mark,
                       info->IsDir() ? "dir " : "file", static_cast<unsigned long long>(info->id),
                       fn->nameFlags, info->flags,
                       static_cast<unsigned long long>(info->IsDir() ? 0 : info->size), path, name);
        }
        // As in REnumTree, a directory with several names is entered through one of them. At full
        // depth its contents are skipped, not treated as an error.
        FAttrFileList* sub = info->GetDirList();
        if (sub == nullptr || depth == kMaxDepth || (sub->linkMe != nullptr && sub->linkMe != fn))
            continue;
        // When the name cannot be added the subtree is skipped, so the path and the stack stay in
        // step.
        if (AddCurName(fn->Kind(), reinterpret_cast<const uint8_t*>(fn) + offsetof(SFileName, name),
                       true) != api::kOk)
            continue;
        stack[depth++] = {sub->first};
    }
    mm->Free(stack);
}

// Logs every object of the tree with its record types and, while dstTree is set, the linked object
// of that tree on the next line for comparison.
void UFileTree::PrintFInfo() {
    if (log == nullptr || !log->CanTrace(32))
        return;
    log->Trace(32, 8, "PrintFInfo");
    ForEachObject([&](NameNode* node) {
        const SFileInfo* i = node->info;
        log->Trace(
            32, 8, "id=0x%llx cid=0x%llx a=0x%x hl=%d f=%x crt=%llx mt=%llx cht=%llx fs=%llx",
            static_cast<unsigned long long>(i->id), static_cast<unsigned long long>(node->linkId),
            i->attr, i->links, i->flags, static_cast<unsigned long long>(i->crtTime),
            static_cast<unsigned long long>(i->modTime),
            static_cast<unsigned long long>(i->chgTime),
            static_cast<unsigned long long>(i->IsDir() ? 0 : i->size));
        if (dstTree != nullptr) {
            if (NameNode* l = dstTree->GetLinkedNode(node); l != nullptr && l->info != nullptr) {
                const SFileInfo* o = l->info;
                log->Trace(32, 8, "cid=0x%llx a=0x%x hl=%d f=%x crt=%llx mt=%llx cht=%llx fs=%llx",
                           static_cast<unsigned long long>(o->id), o->attr, o->links, o->flags,
                           static_cast<unsigned long long>(o->crtTime),
                           static_cast<unsigned long long>(o->modTime),
                           static_cast<unsigned long long>(o->chgTime),
                           static_cast<unsigned long long>(o->IsDir() ? 0 : o->size));
            }
        }
        // Only directories have this list; both links are optional and are printed by name.
        if (FAttrFileList* list = i->GetDirList(); list != nullptr) {
            char name[1024];
            if (list->linkMe != nullptr) {
                NameText(strMgr, list->linkMe, name, sizeof(name));
                log->Trace(32, 8, "link me %s", name);
            }
            if (list->linkFather != nullptr) {
                NameText(strMgr, list->linkFather, name, sizeof(name));
                log->Trace(32, 8, "link father %s", name);
            }
        }
        for (SRecordHeader* r = i->firstAttr; r != nullptr; r = r->next)
            log->Trace(32, 8, "Attr 0x%x %d", r->type, static_cast<int>(r->size));
        return api::kOk;
    });
    log->Trace(32, 8, "~PrintFInfo");
}

// Logs one object in detail: path, attributes, times and each record with its runs. Does nothing
// unless the log takes level 64.
void UFileTree::PrintFileInfo(NameNode* node) {
    if (log == nullptr || node == nullptr || node->info == nullptr || !log->CanTrace(64))
        return;
    const SFileInfo* i = node->info;
    PrintFilePath(node, true, nullptr);
    log->Trace(
        64, 6, "FileInfo id=0x%llx attr=0x%x hl=%d f=%x crt=%llx mt=%llx size=0x%llx %s %s %s",
        static_cast<unsigned long long>(i->id), i->attr, i->links, i->flags,
        static_cast<unsigned long long>(i->crtTime), static_cast<unsigned long long>(i->modTime),
        static_cast<unsigned long long>(i->IsDir() ? 0 : i->size),
        (i->attr & kAttrCompressed) != 0 ? "+Cmp" : "",
        (i->attr & kAttrEncrypted) != 0 ? "+Enc" : "",
        (i->flags & kObjDeduped) != 0 ? "+Dedup" : "");
    PrintFileTime(i->crtTime, log);
    PrintFileTime(i->modTime, log);
    for (SRecordHeader* r = i->firstAttr; r != nullptr; r = r->next) {
        log->Trace(64, 6, "Attr 0x%x %s %d", r->type, RecordName(r->type),
                   static_cast<int>(r->size));
        // Null for records without runs, which are dumped as raw bytes further down.
        SClusterMap* map = GetAttrClusterMap(r);
        if (r->type == FATR_STM_EXT && map != nullptr && map->count != 0) {
            auto* stm = reinterpret_cast<FAttrStmExt*>(r);
            char name[512];
            // The stream's name starts 32 bytes into the record. Its length includes the
            // terminator, so 5 means 4 units of text, and a length of 0 must not be reduced.
            PathText(strMgr, reinterpret_cast<const uint16_t*>(reinterpret_cast<uint8_t*>(r) + 32),
                     stm->nameLen != 0 ? stm->nameLen - 1u : 0u, name, sizeof(name));
            log->Trace(64, 6, "stm: %s 0x%llx", name, static_cast<unsigned long long>(stm->size));
        }
        if (map != nullptr) {
            // Starts at zero for each record, so the offset printed for a continuation record is
            // relative to that record, not to the file.
            uint64_t fileCluster = 0;
            for (uint32_t k = 0; k < map->count; ++k) {
                const SClusterRun run = map->runs[k];
                log->Trace(64, 6, "%3d cls=0x%08x l=0x%x foff=0x%llx", static_cast<int>(k), run.lcn,
                           run.length, static_cast<unsigned long long>(fileCluster * clusterSize));
                fileCluster += run.length;
            }
        } else if (r->size > sizeof(SRecordHeader)) {
            // Reached only when bytes follow the header, so the length passed on is above zero.
            log->Dump(64, 6, reinterpret_cast<uint8_t*>(r) + sizeof(SRecordHeader),
                      r->size - sizeof(SRecordHeader));
        }
    }
}

// --- Entry ----------------------------------------------------------------------

Result ITE_EnumFileTree(api::IInterface* services, api::IIndexFile* index, uint32_t filter,
                        uint64_t context, EnumTreeCallback callback, uint8_t listKind,
                        const void* pathList) {
    if (services == nullptr || index == nullptr)
        return api::kErrInvalid;
    EntryFrame frame(services);
    if (Result r = frame.Open(); r != api::kOk)
        return r;
    // Needed under this name by QUERY_ERROR, as there is no member to fall back on here.
    api::ILog* log = frame.Log();
    UFileTree* tree = ITE_GetFileTree(frame.Mm(), services);
    if (tree == nullptr)
        return QUERY_ERROR(api::kErrNoMemory);
    frame.Trace("ITE_EnumFileTree");
    // Loading, reading the statistics and enumerating run as a chain in which the first failure
    // skips the rest, so the callback is not called on a tree that did not load.
    Result r = frame.RunWithBar("Enum File Tree ...", [&] {
        Result e = tree->LoadIndexFile(index, 2);
        if (e == api::kOk)
            e = tree->GetStat(nullptr);
        // Keeps the four filter bits that PassesFilter knows.
        if (e == api::kOk)
            e = tree->EnumTree(context, callback, listKind, pathList, filter & 0xF);
        return e;
    });
    // Reached whatever the lambda returned, so the tree is released after a failure or a stop by
    // the callback too.
    tree->Destroy();
    return r;
}

}  // namespace ite
