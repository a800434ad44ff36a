// The copy list: the target's runs brought to the source's content.
#include "ite/copy_list.h"

#include <cstring>

#include "ite/cmp_id.h"
#include "ite/ite_frame.h"
#include "ite/ufile_tree.h"

namespace ite {

namespace {

constexpr const char* kUnit = "core/copydata";
#define LIST_ERROR(code) ReportError(log, (code), kUnit, __LINE__)

// Walks the runs of one stream: its first run record and the FATR_EXT_NEXT
// records that follow it. Runs of length 0 are passed over.
class RunWalker {
public:
    RunWalker(SRecordHeader* first, uint64_t clusterSize, uint64_t volumeClusters)
        : m_rec(first), m_clusterSize(clusterSize), m_volumeClusters(volumeClusters) {}

    // The next run into *lcn and *bytes; false at the end. *bad is set when
    // a record or run does not fit the record or the volume.
    bool Next(uint32_t* lcn, uint64_t* bytes, bool* bad) {
        for (;;) {
            if (m_rec == nullptr)
                return false;
            if (m_map == nullptr) {
                if (!Load(bad))
                    return false;
            }
            if (m_run >= m_count) {
                SRecordHeader* next = m_rec->next;
                m_rec = next != nullptr && next->type == FATR_EXT_NEXT ? next : nullptr;
                m_map = nullptr;
                continue;
            }
            SClusterRun r = m_map->runs[m_run++];
            if (r.length == 0)
                continue;
            if (r.lcn != kNoCluster) {
                const uint64_t end = uint64_t{r.lcn} + r.length;
                if (end > kNoCluster || (m_volumeClusters != 0 && end > m_volumeClusters)) {
                    *bad = true;
                    return false;
                }
            }
            *lcn = r.lcn;
            *bytes = uint64_t{r.length} * m_clusterSize;
            return true;
        }
    }
    // Whether any run still to come (from the current position) is allocated
    // inside the first `limit` bytes, counting from `pos`.
    bool AllocatedBefore(uint64_t pos, uint64_t limit) {
        uint32_t lcn;
        uint64_t bytes;
        bool bad = false;
        while (pos < limit && Next(&lcn, &bytes, &bad)) {
            if (lcn != kNoCluster)
                return true;
            pos += bytes;
        }
        return bad;
    }
    // Whether the first record has no runs; *bad when it does not hold them.
    bool Empty(bool* bad) { return m_rec == nullptr || !Load(bad) || m_count == 0; }

private:
    bool Load(bool* bad) {
        SClusterMap* map = GetAttrClusterMap(m_rec);
        if (map == nullptr) {
            *bad = true;
            return false;
        }
        const uint64_t at = static_cast<uint64_t>(reinterpret_cast<uint8_t*>(map) -
                                                  reinterpret_cast<uint8_t*>(m_rec));
        if (at + 4 > m_rec->size || at + 4 + 8 * uint64_t{map->count} > m_rec->size) {
            *bad = true;
            return false;
        }
        m_map = map;
        m_count = map->count;
        m_run = 0;
        return true;
    }

    SRecordHeader* m_rec;
    SClusterMap* m_map = nullptr;
    uint32_t m_count = 0;
    uint32_t m_run = 0;
    uint64_t m_clusterSize;
    uint64_t m_volumeClusters;
};

uint64_t Min3(uint64_t a, uint64_t b, uint64_t c) {
    uint64_t m = a < b ? a : b;
    return m < c ? m : c;
}

}  // namespace

// --- The list -------------------------------------------------------------------

SCopyList::SCopyList() {
    std::memset(index, 0, sizeof index);
    chains = SCopyChain{};
    Empty();
}

SCopyList::~SCopyList() {
    Clear();
    if (log != nullptr)
        log->Release();
}

void SCopyList::Attach(api::IMemoryManager* mm, api::ILog* newLog) {
    if (blocks != nullptr && mm != memoryManager)
        FreeBlocks();
    memoryManager = mm;
    if (newLog != nullptr)
        newLog->AddRef();
    if (log != nullptr)
        log->Release();
    log = newLog;
}

void SCopyList::Empty() {
    chains.next = Head();
    chains.prev = Head();
    std::memset(index, 0, sizeof index);
    count = 0;
}

uint32_t SCopyList::FreeBlocks() {
    uint32_t n = 0;
    while (blocks != nullptr) {
        void* next;
        std::memcpy(&next, blocks, sizeof next);
        memoryManager->Free(blocks);
        blocks = next;
        ++n;
    }
    return n;
}

Result SCopyList::Init(bool sortBySource, uint64_t srcClsSize, uint64_t dstClsSize, uint32_t srcRes,
                       uint32_t dstRes, int64_t sectorShift, uint64_t srcSectors) {
    // Chains count whole 512-byte units.
    if (srcClsSize % 512 != 0 || dstClsSize % 512 != 0)
        return LIST_ERROR(api::kErrInvalid);
    Check();
    FreeBlocks();
    Empty();
    bySource = sortBySource;
    srcClusterSize = srcClsSize != 0 ? srcClsSize : 512;
    dstClusterSize = dstClsSize != 0 ? dstClsSize : 512;
    srcReserved = srcRes;
    dstReserved = dstRes;
    shift = sectorShift;
    srcTotalSectors = srcSectors;
    totalBytes = 0;
    return api::kOk;
}

void SCopyList::Clear() {
    if (memoryManager == nullptr && blocks == nullptr)
        return;
    Check();
    const uint32_t chainsBefore = count;
    const uint32_t n = FreeBlocks();
    if (log != nullptr) {
        log->Trace(kTracePhase, 6, "SCopyList count=%d num=%d size=%lu",
                   static_cast<int>(chainsBefore), static_cast<int>(n),
                   static_cast<unsigned long>(uint64_t{n} * kBlockBytes));
    }
    Empty();
}

uint32_t SCopyList::Check() {
    const uint64_t unit = bySource ? srcClusterSize : dstClusterSize;
    uint32_t errors = 0;
    bool havePrev = false;
    uint32_t prevKey = 0;
    uint32_t prevLen = 0;
    uint64_t prevEnd = 0;
    uint64_t sum = 0;
    for (SCopyChain* c = chains.next; c != Head(); c = c->next) {
        const uint32_t key = Key(c);
        const uint32_t sectors = c->len >> 1;
        const uint64_t units = uint64_t{sectors} * 512 / unit;
        sum += sectors;
        if (havePrev && key < prevEnd) {
            ++errors;
            if (log != nullptr) {
                log->Trace(kTracePhase, 6, "SCopyList ERR pc=0x%x pl=0x%x c=0x%x l=0x%x", prevKey,
                           prevLen, key, sectors);
            }
        }
        if (key != 0 && key != kNoCluster) {
            havePrev = true;
            prevKey = key;
            prevLen = sectors;
            prevEnd = uint64_t{key} + units;
        }
    }
    if (log != nullptr) {
        log->Trace(kTracePhase, 6, "SCopyList check %d sect(512)=0x%llx", static_cast<int>(count),
                   static_cast<unsigned long long>(sum));
    }
    return errors;
}

void SCopyList::RebuildIndex() {
    const uint32_t step = count / kIndexSize;
    SCopyChain* c = chains.next;
    for (uint32_t i = 0; i < kIndexSize; ++i) {
        index[i] = c;
        for (uint32_t s = 0; s < step && c != Head(); ++s)
            c = c->next;
    }
}

Result SCopyList::AddCopyChain(const SCopyChain* chain) {
    if (chain == nullptr)
        return LIST_ERROR(api::kErrInvalid);
    totalBytes += static_cast<int64_t>(chain->Bytes());
    if (count % kChainsPerBlock == 0) {
        void* block = memoryManager != nullptr ? memoryManager->Malloc(kBlockBytes, 1u) : nullptr;
        if (block == nullptr)
            return LIST_ERROR(api::kErrNoMemory);
        std::memcpy(block, &blocks, sizeof blocks);
        blocks = block;
    }
    const uint32_t key = Key(chain);
    SCopyChain* from = chains.next;
    if (count >= kIndexSize) {
        uint32_t lo = 0;
        uint32_t hi = kIndexSize;
        while (lo + 1 < hi) {
            const uint32_t mid = lo + (hi - lo) / 2;
            if (Key(index[mid]) < key) {
                lo = mid;
            } else {
                hi = mid;
            }
        }
        SCopyChain* p = index[hi < kIndexSize ? hi : kIndexSize - 1];
        if (Key(p) < key) {
            from = p;
        } else if (lo != 0) {
            from = index[lo];
        }
    }
    SCopyChain* at = from;
    while (at != Head() && Key(at) <= key)
        at = at->next;
    auto* slot =
        reinterpret_cast<SCopyChain*>(static_cast<uint8_t*>(blocks) + 8) + count % kChainsPerBlock;
    *slot = *chain;
    slot->len &= ~1u;
    // Before `at` (the head: at the end).
    slot->next = at;
    slot->prev = at->prev;
    at->prev->next = slot;
    at->prev = slot;
    ++count;
    if (count % kIndexSize == 0)
        RebuildIndex();
    return api::kOk;
}

Result SCopyList::CopyAttribute(const SFileInfo* info, SRecordHeader* srcRuns,
                                SRecordHeader* dstRuns, uint64_t validLength, bool wholeCopy,
                                bool* changed, const FAttrBlockId* refIds,
                                const FAttrBlockId* dstIds, uint32_t dedupBlockSize) {
    RunWalker src(srcRuns, srcClusterSize, srcTotalClusters);
    RunWalker dst(dstRuns, dstClusterSize, dstTotalClusters);
    {
        RunWalker a(srcRuns, srcClusterSize, 0);
        RunWalker b(dstRuns, dstClusterSize, 0);
        bool bad = false;
        const bool empty = a.Empty(&bad) || b.Empty(&bad);
        if (bad)
            return LIST_ERROR(api::kErrBadData);
        if (empty) {
            if (log != nullptr)
                log->Trace(kTracePhase, 6, "CopyAttribute empty MAP");
            return api::kOk;
        }
    }
    CmpId cmp(refIds, dstIds, dedupBlockSize / 512);
    const uint64_t v = validLength;
    const uint64_t id = info != nullptr ? info->id : 0;
    const uint64_t size = info != nullptr && !info->IsDir() ? info->size : 0;
    uint64_t f = 0;
    uint64_t t = 0;
    uint32_t dl = 0;
    uint64_t e = 0;
    bool bad = false;
    if (!dst.Next(&dl, &e, &bad) && bad)
        return LIST_ERROR(api::kErrBadData);
    uint32_t sl = 0;
    uint64_t g = 0;
    while (e != 0 && src.Next(&sl, &g, &bad)) {
        for (;;) {
            uint64_t h = Min3(e, g, kMaxChainBytes);
            if (!wholeCopy && f < v && f + h > v) {
                const uint64_t end = (v + srcClusterSize - 1) / srcClusterSize * srcClusterSize;
                if (end - f < h)
                    h = end - f;
            }
            bool equal = false;
            uint64_t sameStart = 0;
            uint64_t sameLength = 0;
            if (cmp.GetSameInterval(f, h, &sameStart, &sameLength) != 0) {
                if (sameStart == f) {
                    equal = true;
                    h = sameLength;
                } else {
                    h = sameStart - f;
                }
            }
            if (dl == kNoCluster) {
                if (sl != kNoCluster)
                    return LIST_ERROR(api::kErrInvalid);
            } else if (!equal) {
                SCopyChain c{};
                c.scls = wholeCopy || f < v ? sl : kNoCluster;
                c.soff = static_cast<uint16_t>((f % srcClusterSize) / 512);
                c.dcls = dl;
                c.doff = static_cast<uint16_t>((t % dstClusterSize) / 512);
                c.len = static_cast<uint32_t>(h / 512) * 2;
                // Sector 0 of a device means "no source" and "nothing to
                // write" to the data copy: a run there is corrupt.
                if ((c.scls != kNoCluster && c.scls == 0 && srcReserved == 0 && c.soff == 0) ||
                    (c.dcls == 0 && dstReserved == 0 && c.doff == 0))
                    return LIST_ERROR(api::kErrBadData);
                if (log != nullptr) {
                    log->Trace(kTraceRun, 12, "Changed file 0x%llx size 0x%llx offset=0x%llx",
                               static_cast<unsigned long long>(id),
                               static_cast<unsigned long long>(size),
                               static_cast<unsigned long long>(f));
                    log->Trace(kTraceObjectDetail, 10,
                               "AddCopyChain scls=0x%x len=0x%x soff=0x%x dcls=0x%x, doff=0x%x",
                               c.scls, c.len, c.soff, c.dcls, c.doff);
                }
                if (changed != nullptr)
                    *changed = true;
                if (Result r = AddCopyChain(&c); r != api::kOk)
                    return r;
            }
            if (sl != kNoCluster)
                sl += static_cast<uint32_t>(((f % srcClusterSize) + h) / srcClusterSize);
            if (dl != kNoCluster)
                dl += static_cast<uint32_t>(((t % dstClusterSize) + h) / dstClusterSize);
            f += h;
            if (h < g && f >= v && !wholeCopy)
                return api::kOk;
            if (h == e) {
                e = 0;
                if (!dst.Next(&dl, &e, &bad) && bad)
                    return LIST_ERROR(api::kErrBadData);
            } else {
                e -= h;
            }
            t += h;
            if (h == g) {
                g = 0;
                break;
            }
            g -= h;
            if (e == 0)
                break;
        }
    }
    if (bad)
        return LIST_ERROR(api::kErrBadData);
    if (e == 0) {
        // The target's runs ended: source data still due below the valid
        // length (all of it for a whole copy) would be lost.
        const uint64_t limit = wholeCopy ? ~uint64_t{0} : v;
        if (f < limit && ((g != 0 && sl != kNoCluster) || src.AllocatedBefore(f + g, limit))) {
            if (log != nullptr) {
                log->Trace(kTraceWarn, 0, "CopyAttribute id 0x%llx target runs end at 0x%llx",
                           static_cast<unsigned long long>(id), static_cast<unsigned long long>(f));
            }
            return LIST_ERROR(api::kErrBadData);
        }
    }
    return api::kOk;
}

// --- Clusters zeroed after the copy -------------------------------------------

Result STailClusters::Add(uint32_t cluster, uint32_t offset) {
    if (count == capacity) {
        const uint32_t grown = capacity != 0 ? capacity * 2 : 256;
        auto* bigger = memoryManager != nullptr
                           ? static_cast<Entry*>(memoryManager->Malloc(grown * sizeof(Entry), 1u))
                           : nullptr;
        if (bigger == nullptr)
            return api::kErrNoMemory;
        if (count != 0)
            std::memcpy(bigger, entries, count * sizeof(Entry));
        if (entries != nullptr)
            memoryManager->Free(entries);
        entries = bigger;
        capacity = grown;
    }
    entries[count++] = Entry{cluster, offset};
    return api::kOk;
}

void STailClusters::Clear() {
    if (entries != nullptr)
        memoryManager->Free(entries);
    entries = nullptr;
    count = capacity = 0;
}

// --- Generation over a tree ----------------------------------------------------

#undef LIST_ERROR
#define TREE_ERROR(code) ReportError(log, (code), kUnit, __LINE__)

namespace {

constexpr uint64_t kSupportStreams = 0x40;
constexpr uint64_t kSupportForks = 0x800;
// Names, attributes, runs and information; with the data scan or an
// index file also the scan's extra object data.
constexpr uint64_t kTargetScan = 0x1B;
constexpr uint64_t kTargetScanFull = 0x41B;
constexpr uint32_t kStreamBlockSize = 0x80000;

bool SameStream(const FAttrStmExt* a, const FAttrStmExt* b) {
    if (a->size != b->size || a->streamType != b->streamType || a->streamFlags != b->streamFlags ||
        a->nameLen != b->nameLen)
        return false;
    const uint64_t bytes = 2 * uint64_t{a->nameLen};
    if (32 + bytes > a->hdr.size || 32 + bytes > b->hdr.size)
        return false;
    return std::memcmp(a->name, b->name, bytes) == 0;
}

FAttrStmExt* FindStream(SRecordHeader* from, SRecordHeader* upTo, const FAttrStmExt* want) {
    for (SRecordHeader* r = from; r != nullptr && r != upTo; r = r->next) {
        if (r->type == FATR_STM_EXT) {
            auto* s = reinterpret_cast<FAttrStmExt*>(r);
            if (SameStream(s, want))
                return s;
        }
    }
    return nullptr;
}

}  // namespace

Result UFileTree::AddCopyChain(const SCopyChain* chain) {
    if (copyList.memoryManager == nullptr)
        copyList.Attach(mm, log);
    return copyList.AddCopyChain(chain);
}

Result UFileTree::GenCopyList(api::IDeviceRWBlock* target, uint8_t nameKind, const void* sourcePath,
                              const void* targetPath, const void* includeList, bool dataScan,
                              api::IIndexFile* index, bool freshList, UFileTree* reference) {
    if (target == nullptr)
        return TREE_ERROR(api::kErrInvalid);
    if (log != nullptr)
        log->Trace(kTraceStep, 2, "UFileTree::GenCopyList");
    if (msg != nullptr)
        msg->PutMessage(1, "Preparing to copy...");
    if (dstTree == nullptr) {
        auto* tree = api::MemNew<UFileTree>(mm, mm, iface, log, false);
        if (tree == nullptr)
            return TREE_ERROR(api::kErrNoMemory);
        if (!tree->IsValid()) {
            tree->Destroy();
            return TREE_ERROR(api::kErrNoMemory);
        }
        if (log != nullptr)
            log->AddRef();
        tree->ownLog = log != nullptr;
        if (Result r = tree->Init(target, nullptr, false); r != api::kOk) {
            tree->Destroy();
            return TREE_ERROR(r);
        }
        dstTree = tree;
    }
    const uint64_t scanFlags = dataScan || index != nullptr ? kTargetScanFull : kTargetScan;
    if (Result r = dstTree->ScanFS(scanFlags, nameKind, nullptr, nullptr); r != api::kOk) {
        dstTree->CloseVozd(true);
        return r;
    }
    // Past the scan the target's volume is open: every way out closes it;
    // the tree stays for the data copy.
    auto afterScan = [&]() -> Result {
        if (reference != nullptr) {
            // Unchanged target files take the source's block identities, so
            // that blocks named alike on both sides are not copied.
            if (Result r = dstTree->CopyBlockIds(this, false); r != api::kOk)
                return r;
        }
        if (index != nullptr) {
            if (Result r = dstTree->SaveIndexFile(index, 0); r != api::kOk)
                return r;
        }
        FTreeStat own{};
        FTreeStat other{};
        GetStat(&own);
        dstTree->GetStat(&other);
        dstSectorSize = other.sectorSize;
        dstClusterSize = other.clusterSize;
        dstReserved = other.reservedSectors;
        dstSectorsPerCluster = dstSectorSize != 0 ? dstClusterSize / dstSectorSize : 0;
        if (dstTree->fs == nullptr)
            return TREE_ERROR(api::kErrNotMounted);
        directReadDevice = device;
        dstDevice = target;
        dstFs = dstTree->fs;
        dstFsType = dstTree->fsType;
        dstSupport = GetSupportFlags(dstTree->fsType);

        copyList.Attach(mm, log);
        tailClusters.Attach(mm);
        tailClusters.Clear();
        if (Result r = copyList.Init(false, own.clusterSize, other.clusterSize, own.reservedSectors,
                                     other.reservedSectors, 0, totalSectors);
            r != api::kOk)
            return r;
        copyList.SetBounds(totalClusters, dstTree->totalClusters);

        NameNode* srcStart = rootNodePtr != nullptr ? rootNodePtr : &rootNode;
        NameNode* dstStart =
            dstTree->rootNodePtr != nullptr ? dstTree->rootNodePtr : &dstTree->rootNode;
        struct Start {
            UFileTree* tree;
            const void* path;
            NameNode** node;
        } starts[2] = {{dstTree, targetPath, &dstStart}, {this, sourcePath, &srcStart}};
        for (const Start& s : starts) {
            if (IsMultistringEmpty(nameKind, s.path))
                continue;
            uint32_t units = 0;
            uint32_t maskFlags = 0;
            const uint32_t room = pathBufSize / 2;
            auto* fixed = static_cast<uint16_t*>(mm->Malloc(2 * uint64_t{room}, 1u));
            if (fixed == nullptr)
                return TREE_ERROR(api::kErrNoMemory);
            Result r = s.tree->FixPath(nameKind, 0, s.path, false, fixed, room, &units, &maskFlags);
            bool root = r == api::kOk;
            for (uint32_t i = 0; root && i < units && fixed[i] != 0; ++i)
                root = fixed[i] == '\\' || fixed[i] == '/';
            mm->Free(fixed);
            if (root)
                continue;  // the root itself
            NameNode* node = nullptr;
            if (r == api::kOk)
                r = s.tree->FindFile(nameKind, s.path, false, &node);
            if (r == api::kErrNotFound ||
                (r == api::kOk &&
                 (node == nullptr || node->info == nullptr || !node->info->IsDir())))
                return TREE_ERROR(api::kErrBadValue);
            if (r != api::kOk)
                return r;
            *s.node = node;
        }

        if (!freshList) {
            NameNode* ownRoot = rootNodePtr != nullptr ? rootNodePtr : &rootNode;
            for (FileMask* m = pathList.first; m != nullptr;) {
                FileMask* next = m->next;
                mm->Free(m);
                m = next;
            }
            pathList = FileMaskList{};
            if (!IsMultistringEmpty(nameKind, includeList)) {
                if (Result r = AddPathList(nameKind, includeList, false, &pathList); r != api::kOk)
                    return r;
            }
            if (!pathList.Empty()) {
                if (Result r = MarkSubdir(ownRoot, kMarkUnselect, true); r != api::kOk)
                    return r;
                for (FileMask* m = pathList.first; m != nullptr; m = m->next) {
                    if (Result r = MarkPath(m, false, &UFileTree::s_MarkFile); r != api::kOk)
                        return r;
                }
            } else if (Result r = MarkSubdir(ownRoot, kMarkSelect, true); r != api::kOk) {
                return r;
            }
        }
        return GenCopyListInt(srcStart, dstStart, reference);
    };
    Result r = afterScan();
    dstTree->CloseVozd(true);
    dstFs = nullptr;
    return r;
}

Result UFileTree::GenCopyListInt(NameNode* sourceStart, NameNode* targetStart,
                                 UFileTree* reference) {
    if (dstTree == nullptr || sourceStart == nullptr || targetStart == nullptr)
        return TREE_ERROR(api::kErrInvalid);
    if (log != nullptr)
        log->Trace(kTraceStep, 2, "GenCopyListInt\n");
    if (copyList.memoryManager == nullptr)
        copyList.Attach(mm, log);
    tailClusters.Attach(mm);
    NameNode* root = rootNodePtr != nullptr ? rootNodePtr : &rootNode;
    for (const char* special : {"PAGEFILE.SYS", "HIBERFIL.SYS", "SWAPFILE.SYS"}) {
        NameNode* n = FindNameNode(root, 1, special, false, false, true);
        if (n != nullptr && n->fileName != nullptr)
            n->fileName->nameFlags &= ~kNameSelected;
    }
    if (Result r = LinkSubTree(dstTree, sourceStart, targetStart, true, true); r != api::kOk)
        return r;
    if (log != nullptr)
        log->Trace(kTracePhase, 6, "CopyList");
    const uint64_t dcs = copyList.dstClusterSize;
    Result r = dstTree->ForEachObject([&](NameNode* first) -> Result {
        SFileInfo* dInfo = first->info;
        if (dInfo->links == 0)
            return api::kOk;
        NameNode* dNode = first->linkId != 0 ? first : dstTree->GetHardLinkNode(first);
        if (dNode == nullptr || dNode->linkId == 0)
            return api::kOk;
        NameNode* sNode = GetLinkedNode(dNode);
        if (sNode == nullptr)
            sNode = NameNode::LookupInode(idRoot, dNode->linkId);
        if (sNode == nullptr || sNode->info == nullptr)
            return api::kOk;
        SFileInfo* sInfo = sNode->info;
        if ((sInfo->flags & kObjNoCopy) != 0 || sInfo->firstAttr == nullptr ||
            dInfo->firstAttr == nullptr)
            return api::kOk;
        SNodeParsed src(sNode, sInfo);
        SNodeParsed dst(dNode, dInfo);
        src.ParseFull();
        dst.ParseFull();
        const bool marked = (sInfo->flags & (kObjSelected | kObjCompared)) != 0;
        if (sInfo->IsDir()) {
            if (!marked)
                return api::kOk;
        } else {
            SNodeParsed ref;
            if (reference != nullptr) {
                NameNode* rNode = reference->GetNameNode(dInfo->id);
                if (rNode != nullptr && rNode->info != nullptr && rNode->info->links != 0 &&
                    rNode->linkId == dNode->linkId) {
                    ref = SNodeParsed(rNode, rNode->info);
                    ref.ParseFull();
                }
            }
            if (!marked && (ref.blockId == nullptr || dst.blockId == nullptr))
                return api::kOk;
            const uint64_t v = src.ValidSize();
            if (src.validSize != nullptr && src.validSize->validSize != sInfo->size &&
                dst.ValidSize() != v && dst.dataExt != nullptr) {
                if (v % dcs != 0 && log != nullptr) {
                    log->Trace(kTraceWarn, 0, "ValidSize unaligned id 0x%llx size=0x%llx vs=0x%llx",
                               static_cast<unsigned long long>(dInfo->id),
                               static_cast<unsigned long long>(sInfo->size),
                               static_cast<unsigned long long>(v));
                }
                const uint64_t endCls = (dst.ValidSize() + dcs - 1) / dcs;
                for (uint64_t c = v / dcs; c < endCls && c < kNoCluster; ++c) {
                    uint32_t lcn = kNoCluster;
                    uint32_t len = 0;
                    dst.Vcn2Lcn(static_cast<uint32_t>(c), &lcn, &len);
                    if (lcn == kNoCluster)
                        continue;
                    const uint32_t off = c == v / dcs ? static_cast<uint32_t>(v % dcs) : 0;
                    if (Result e = tailClusters.Add(lcn, off); e != api::kOk)
                        return TREE_ERROR(e);
                }
            }
            if (src.dataExt != nullptr && dst.dataExt != nullptr &&
                (sInfo->flags & kObjDataWritten) == 0) {
                if ((sInfo->flags & kObjCopyCompressed) != 0)
                    dInfo->flags |= kObjCopyCompressed;
                bool changed = false;
                Result e = copyList.CopyAttribute(sInfo, &src.dataExt->hdr, &dst.dataExt->hdr, v,
                                                  (sInfo->flags & kObjSpecialCompressed) != 0,
                                                  &changed, ref.blockId, dst.blockId, 0);
                if (e != api::kOk)
                    return e;
                if (changed) {
                    sInfo->flags |= kObjChanged;
                } else {
                    sInfo->flags &= ~kObjChanged;
                }
            }
        }
        if ((dstSupport & (kSupportStreams | kSupportForks)) == 0 || src.stream == nullptr ||
            dst.stream == nullptr)
            return api::kOk;
        SRecordHeader* searchFrom = dst.stream;
        for (SRecordHeader* rec = src.stream; rec != nullptr; rec = rec->next) {
            if (rec->type != FATR_STM_EXT)
                continue;
            auto* s = reinterpret_cast<FAttrStmExt*>(rec);
            if (s->size <= smallDataLimit && GetAttrDataPointer(sInfo, rec, s->size) != nullptr)
                continue;
            FAttrStmExt* match = FindStream(searchFrom, nullptr, s);
            if (match == nullptr)
                match = FindStream(dInfo->firstAttr, searchFrom, s);
            if (match == nullptr)
                break;
            searchFrom = &match->hdr;
            Result e = copyList.CopyAttribute(sInfo, rec, &match->hdr, s->size, false, nullptr,
                                              nullptr, nullptr, kStreamBlockSize);
            if (e != api::kOk)
                return e;
        }
        return api::kOk;
    });
    if (log != nullptr) {
        log->Trace(kTraceSummary, 4, "CopyList size 0x%llx",
                   static_cast<unsigned long long>(copyList.totalBytes));
    }
    return r;
}

}  // namespace ite
