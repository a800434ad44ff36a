// The update of one bound set: the queued tables' changed pages get fresh
// headers and their checksums into their parents' child references (leaves
// first, then the root's reference), are written where copy on write put
// them, the device is flushed, and the replaced pages' clusters join the
// owner's delete queue.
#include <cstring>

#include "vozd/src/refs/refs3/refs3_bindable.h"
#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/refs3_bptree_internal.h"
#include "vozd/src/refs/refs3/refs3_bptree_write.h"
#include "vozd/src/refs/refs3/refs3_cache.h"
#include "vozd/src/refs/refs3/refs3_checkpoint.h"
#include "vozd/src/refs/refs3/refs3_container.h"
#include "vozd/src/refs/refs3/refs3_crmap.h"
#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/refs3_hash.h"
#include "vozd/src/refs/refs3/refs3_index.h"
#include "vozd/src/refs/refs3/refs3_log.h"
#include "vozd/src/refs/refs3/refs3_objtable.h"
#include "vozd/src/refs/refs3/refs3_page.h"
#include "vozd/src/refs/refs3/refs3_page_internal.h"
#include "vozd/src/refs/refs3/refs3_root.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"
#include "vozd/src/refs/refs3/refs3_writeplan.h"

namespace VOZD {

namespace {

constexpr const char* kSource = "fsrefs";
constexpr uint32_t kChainBound = 64;
constexpr uint32_t kMaxTreeDepth = 16;
// Entries of a will-free map made for one update.
constexpr uint32_t kWillFreeEntries = 500;
// Room for a child reference: the tuple, the blob header and its checksums.
constexpr uint32_t kReferenceRoom = LcnWithChecksum::kHeadSize + 256;

// Marks the tree update keeps on a page while it runs.
constexpr uint32_t kPlanned = kRefs3PageQueued;
constexpr uint32_t kReleased = kRefs3PageQueued2;

bool DirtyNow(const SmsPage* page) {
    return page->Table != nullptr && page->DirtyGeneration >= 2 && page->IsDirty(uint32_t{0});
}

bool DeletedNow(const SmsPage* page) {
    return page->Table != nullptr && page->DeletedGeneration >= 2 &&
           page->DeletedGeneration == page->Table->ViewGeneration();
}

bool Gone(const SmsPage* page) {
    return page->Teardown != 0 || (page->Flags & (kRefs3PageDiscarded | kRefs3PageOutOfTable)) != 0;
}

bool Writable(const SmsPage* page) {
    return DirtyNow(page) && !DeletedNow(page) && !Gone(page) && page->Buffer != nullptr;
}

SmsPage* Newest(SmsPage* page) {
    for (uint32_t i = 0; page->NewerCopy != nullptr && i < kChainBound; ++i) {
        page = page->NewerCopy;
    }
    return page;
}

SmsIndexHeader* ChildHeaderOf(const SmsPage* page, uint32_t pageBytes, uint8_t level) {
    if (page->Buffer == nullptr || pageBytes <= kRefs3PageHeaderSize) {
        return nullptr;
    }
    uint8_t* bucket = page->Buffer + kRefs3PageHeaderSize;
    const uint32_t available = pageBytes - kRefs3PageHeaderSize;
    uint32_t offset = 0;
    std::memcpy(&offset, bucket, 4);
    if (offset < kRefs3ChildHeaderOffset || (offset & 7u) != 0 ||
        uint64_t{offset} + SmsIndexHeader::kSize > available) {
        return nullptr;
    }
    auto* header = reinterpret_cast<SmsIndexHeader*>(bucket + offset);
    if (header->CheckBucket(available - offset) != api::kOk || header->Level != level) {
        return nullptr;
    }
    return header;
}

void Queue(SmsWritePlan* plan, SmsPage* page) {
    if ((page->Flags & kPlanned) != 0) {
        return;
    }
    page->Flags |= kPlanned;
    Refs3AppendToPlanList(plan->WriteList, page, false);
    ++plan->PagesToWrite;
}

// The tables of the ring of bound sets the owner's set is in.
struct QueuedTables {
    explicit QueuedTables(api::IBaseMemoryManager* memory) : mm(memory) {}
    ~QueuedTables() {
        if (Tables != nullptr) {
            mm->Free(Tables);
        }
    }
    QueuedTables(const QueuedTables&) = delete;
    QueuedTables& operator=(const QueuedTables&) = delete;

    api::IBaseMemoryManager* mm;
    CmsBPlusTable** Tables = nullptr;
    uint32_t Count = 0;
};

// Every member of the ring, bounded; null when the ring does not close.
template <typename Fn>
bool ForEachBindable(SmsBindable* head, Fn&& fn) {
    SmsBindable* b = head;
    for (uint32_t i = 0; i < kChainBound * 64; ++i) {
        fn(b);
        b = b->m_next;
        if (b == head) {
            return true;
        }
        if (b == nullptr) {
            return false;
        }
    }
    return false;
}

// Takes every set of the ring through `start` off the volume's queued list
// and releases what the membership held. A release may destroy a member's
// owner and with it its set (which leaves the ring), so the walk starts
// again from `start`, whose owner the caller holds, after each one.
void TakeRingOffQueuedList(SmsBindable* start) {
    for (uint32_t round = 0; round < kChainBound * 64; ++round) {
        SmsBindable* queued = nullptr;
        ForEachBindable(start, [&](SmsBindable* b) {
            if (queued == nullptr && b->m_queuedOn != nullptr) {
                queued = b;
            }
        });
        if (queued == nullptr) {
            return;
        }
        CmsBPlusTable* held = Refs3TakeOffQueuedList(queued);
        if (held != nullptr) {
            held->Release();
        }
    }
}

// A checkpoint's update writes the container rows and root data changed
// since the last one into the container table when that table is among
// the queued ones, before any table is prepared: the pages the rows copy
// come from the container allocator, whose table is written with them.
Result PersistContainerRows(CmsTrCtx* ctx, CFileSystemRefs* volume, const QueuedTables& queued) {
    CmsVolumeContainer* containers = volume->GetVolumeContainer();
    if ((ctx->Flags & kRefs3CtxCheckpointMode) == 0 || containers == nullptr) {
        return api::kOk;
    }
    for (uint32_t i = 0; i < queued.Count; ++i) {
        if (containers->IsContainerTable(queued.Tables[i])) {
            // Each row goes in its own action: a failed one leaves nothing.
            return containers->PersistContainerInfoDuringCheckpoint(ctx);
        }
    }
    return api::kOk;
}

Result CollectQueuedTables(SmsBindable* head, QueuedTables* out) {
    uint32_t total = 0;
    if (!ForEachBindable(head, [&](SmsBindable* b) { total += b->m_dirtyTables.Count; })) {
        return api::kNtCorruptTable;
    }
    if (total == 0) {
        return api::kOk;
    }
    out->Tables = static_cast<CmsBPlusTable**>(
        out->mm->Malloc(sizeof(CmsBPlusTable*) * total, api::kMallocZero));
    if (out->Tables == nullptr) {
        return api::kErrNoMemory;
    }
    ForEachBindable(head, [&](SmsBindable* b) {
        for (SmsDirtyTableEntries::Block* block = b->m_dirtyTables.First; block != nullptr;
             block = block->Next) {
            for (uint32_t i = 0; i < block->Count && out->Count < total; ++i) {
                CmsBPlusTable* t = block->Entries[i].Table;
                // The pages of tables deleted inside this top table wait
                // with it (see UpdateBoundTrees).
                if (t != nullptr) {
                    t->TopTable()->HandQueuedClustersToVolume(false);
                }
                // A deleted table (or one inside a deleted tree) has nothing
                // left to write: its deletion queued its pages.
                if (t == nullptr || (t->TableFlags() & kRefs3BtDeleted) != 0 ||
                    (t->TopTable()->TableFlags() & kRefs3BtDeleted) != 0) {
                    continue;
                }
                bool seen = false;
                for (uint32_t j = 0; j < out->Count && !seen; ++j) {
                    seen = out->Tables[j] == t;
                }
                if (!seen) {
                    out->Tables[out->Count++] = t;
                }
            }
        }
    });
    // Embedded tables first: their roots live in their parents' rows, so
    // the parents' pages are checksummed after them.
    for (uint32_t i = 1; i < out->Count; ++i) {
        CmsBPlusTable* t = out->Tables[i];
        const uint32_t depth = t->GetComposite() != nullptr ? t->GetComposite()->GetDepth() : 0;
        uint32_t j = i;
        for (; j > 0; --j) {
            CmsBPlusTable* u = out->Tables[j - 1];
            const uint32_t d = u->GetComposite() != nullptr ? u->GetComposite()->GetDepth() : 0;
            if (d >= depth) {
                break;
            }
            out->Tables[j] = u;
        }
        out->Tables[j] = t;
    }
    return api::kOk;
}

// Adds a page's clusters to a will-free map, split where a container ends.
Result AddPageClusters(CmsTrCtx* ctx, CmsContainerRangeMap* map, const LcnTuple& tuple,
                       uint64_t* clusters) {
    RANGE runs[4] = {};
    const uint32_t count = CompactLcnToRange(tuple, runs);
    const uint64_t containerSize = uint64_t{1} << map->ContainerShift();
    for (uint32_t i = 0; i < count; ++i) {
        RANGE run = runs[i];
        while (run.Length != 0) {
            const uint64_t room = containerSize - (run.Start & (containerSize - 1));
            const RANGE piece{run.Start, run.Length < room ? run.Length : room};
            const Result st = map->AddRange(ctx, piece, nullptr, 0, 0, 0, false, nullptr, nullptr);
            if (st != api::kOk) {
                return st;
            }
            *clusters += piece.Length;
            run.Start += piece.Length;
            run.Length -= piece.Length;
        }
    }
    return api::kOk;
}

// Gives back the page's hold on its containers, if it has one.
void ReleaseStationary(CmsTrCtx* ctx, SmsPage* page) {
    if ((page->Flags & kRefs3PageStationary) == 0) {
        return;
    }
    CFileSystemRefs* volume = Refs3VolumeOf(page);
    CmsVolumeContainer* container = volume != nullptr ? volume->GetVolumeContainer() : nullptr;
    if (container != nullptr) {
        container->SetContainerStationaryVolatile(ctx, page->Tuple, false);
    }
    page->Flags &= ~kRefs3PageStationary;
}

// Frees a page that nothing holds, or leaves it to its last pin.
void DropPage(CmsTrCtx* ctx, SmsPage* page) {
    if (page->OlderCopy != nullptr && page->OlderCopy->NewerCopy == page) {
        page->OlderCopy->NewerCopy = nullptr;
    }
    if (page->NewerCopy != nullptr && page->NewerCopy->OlderCopy == page) {
        page->NewerCopy->OlderCopy = nullptr;
    }
    page->OlderCopy = nullptr;
    page->NewerCopy = nullptr;
    page->DirtyGeneration = 0;
    page->DeletedGeneration = 0;
    page->Flags &= ~(kPlanned | kReleased | kRefs3PageCowLinked);
    if ((page->Flags & kRefs3PageOutOfTable) == 0) {
        Refs3RemoveFromPageTable(page);
        page->Flags |= kRefs3PageOutOfTable;
    }
    if (page->Pins == 0) {
        ReleaseStationary(ctx, page);
        api::IBaseMemoryManager* mm = page->Table->MemoryManager();
        if (page->Buffer != nullptr) {
            mm->Free(page->Buffer);
        }
        mm->Free(page);
        return;
    }
    // A pin still held (a transaction's recently pinned slot) frees it.
    page->Flags |= kRefs3PageDiscarded;
}

}  // namespace

// ---- preparation ----

Result CmsBPlusTable::ChecksumSubtree(CmsTrCtx* ctx, SmsWritePlan* plan, SmsIndexHeader* header,
                                      uint32_t depth, const SmsBigIdentifier* objectId) {
    CFileSystemRefs* volume = plan->Volume;
    api::IBaseLog* log = volume->GetLog();
    if (header->Level == 0) {
        return api::kOk;
    }
    if (depth > kMaxTreeDepth || header->Level > kMaxTreeDepth) {
        return REFS_ERROR(log, api::kNtCorruptTable, kSource);
    }
    const uint32_t pageBytes = volume->GetMetadataPageSize();
    const uint8_t childLevel = uint8_t(header->Level - 1);
    for (uint32_t i = 0; i < header->KeyCount; ++i) {
        SmsIndexEntry* entry = header->EntryAt(i);
        if (entry->IsCompact() || entry->DataLen() < LcnWithChecksum::kHeadSize) {
            return REFS_ERROR(log, api::kNtCorruptTable, kSource);
        }
        auto* reference = reinterpret_cast<LcnWithChecksum*>(entry->DataBytes());
        SmsPage* found = volume->LookupPageTableEntry(ctx, this, reference->Tuple);
        if (found == nullptr) {
            continue;  // clean and not cached: on disk as the entry says
        }
        // The entry may still name a copy that was replaced: the reference
        // takes the newest copy's place.
        SmsPage* child = Newest(found);
        --found->Pins;
        if (!Writable(child)) {
            continue;
        }
        if (child->Table != this) {
            return REFS_ERROR(log, api::kNtCorruptTable, kSource);
        }
        if (childLevel != 0) {
            SmsIndexHeader* childHeader = ChildHeaderOf(child, pageBytes, childLevel);
            if (childHeader == nullptr) {
                return REFS_ERROR(log, api::kNtCorruptTable, kSource);
            }
            const Result st = ChecksumSubtree(ctx, plan, childHeader, depth + 1, objectId);
            if (st != api::kOk) {
                return st;
            }
        }
        volume->FormatPageHeader(reinterpret_cast<SmsPageHeader*>(child->Buffer), child->Tuple,
                                 kRefs3SignatureBTable, objectId);
        alignas(8) uint8_t room[kReferenceRoom] = {};
        auto* fresh = reinterpret_cast<LcnWithChecksum*>(room);
        fresh->Tuple = child->Tuple;
        CmsRow row(nullptr, 0, room, kReferenceRoom);
        const Result st = child->ChecksumMetadataPage(ctx, &row);
        if (st != api::kOk) {
            return REFS_ERROR(log, st, kSource);
        }
        if (row.ValueLength > entry->DataLen()) {
            return REFS_ERROR(log, api::kNtCorruptTable, kSource);
        }
        std::memcpy(entry->DataBytes(), room, row.ValueLength);
        child->Level = childLevel;
        Queue(plan, child);
    }
    return api::kOk;
}

Result CmsBPlusTable::PrepareTreeUpdate(CmsTrCtx* ctx, SmsWritePlan* plan) {
    CFileSystemRefs* volume = plan->Volume;
    api::IBaseLog* log = volume->GetLog();
    if (m_master->m_cacheInfo == nullptr || m_master->m_cacheInfo->PageTable == nullptr) {
        return api::kOk;
    }
    SmsLookupStack* stack = nullptr;
    Result st = ctx->PopLookupStack(&stack);
    if (st != api::kOk) {
        return REFS_ERROR(log, st, kSource);
    }
    InitializeLookupStack(stack);
    SmsView view;
    FillView(ctx, &view, kRefs3LevelUnknown);
    view.NoTreeUpdate = 1;
    st = PinRootInto(ctx, &view, stack, false, 0);
    if (st != api::kOk) {
        ctx->CleanupLookupStack(stack);
        ctx->PushLookupStack(stack);
        return REFS_ERROR(log, st, kSource);
    }
    SmsPage* rootPage = stack->Page;
    const bool ownRootPage = m_composite->IsRootPage(rootPage) && m_composite->GetDepth() == 0;
    // A root on a page of its own that is not dirty has no dirty page under
    // it; an embedded root is in its parent's row, whatever the parent is.
    if (!ownRootPage || Writable(rootPage)) {
        CmsBPlusTable* top = TopTable();
        SmsBindable* set = top != nullptr ? top->m_bindable : nullptr;
        SmsBigIdentifier identifier{};
        const SmsBigIdentifier* id = nullptr;
        if (set != nullptr && set->m_hasIdentifier) {
            identifier = SmsBigIdentifier{set->m_identifierLo, set->m_identifierHi};
            id = &identifier;
        }
        st = ChecksumSubtree(ctx, plan, stack->Header, 0, id);
        if (st == api::kOk && ownRootPage) {
            volume->FormatPageHeader(reinterpret_cast<SmsPageHeader*>(rootPage->Buffer),
                                     rootPage->Tuple, kRefs3SignatureBTable, id);
            LcnWithChecksum* record = m_composite->GetObjectRecord();
            alignas(8) uint8_t room[kReferenceRoom] = {};
            auto* fresh = reinterpret_cast<LcnWithChecksum*>(room);
            fresh->Tuple = rootPage->Tuple;
            CmsRow row(nullptr, 0, room, kReferenceRoom);
            st = rootPage->ChecksumMetadataPage(ctx, &row);
            if (st == api::kOk && record != nullptr) {
                if (row.ValueLength >
                    sizeof(LcnTuple) + sizeof(SmsChecksumBlob) + CmsCowRootComposite::kEntryRoom) {
                    st = REFS_ERROR(log, api::kNtCorruptTable, kSource);
                } else {
                    std::memcpy(record, room, row.ValueLength);
                }
            }
            if (st == api::kOk) {
                Queue(plan, rootPage);
            }
        }
    }
    UnpinStack(ctx, stack);
    ctx->CleanupLookupStack(stack);
    ctx->PushLookupStack(stack);
    return st;
}

Result CmsBPlusTable::QueueReleasedPages(CmsTrCtx* ctx, SmsWritePlan* plan) {
    SmsCacheInfo* cache = m_cacheInfo;
    if (cache == nullptr || cache->PageTable == nullptr) {
        return api::kOk;
    }
    api::IBaseLog* log = plan->Volume->GetLog();
    uint32_t orphans = 0;
    SmsHashQuickIndex position{};
    for (SmsHashEntry* e = cache->PageTable->Next(&position); e != nullptr;
         e = cache->PageTable->Next(&position)) {
        auto* p = reinterpret_cast<SmsPage*>(e);
        if (Gone(p) || (p->Flags & kReleased) != 0) {
            continue;
        }
        const bool replaced = p->NewerCopy != nullptr;
        if (replaced || DeletedNow(p)) {
            // Freed already for this checkpoint, or waiting for the next one
            // by its allocator; pages of an allocator the volume does not
            // own go through the delete queue.
            Result st = api::kOk;
            if ((p->Flags & kRefs3PagePreFreed) == 0 &&
                !plan->Volume->QueueReplacedPage(ctx, p->Table, p->Tuple, &st)) {
                st = AddPageClusters(ctx, plan->WillFree[0], p->Tuple, &plan->WillFreeClusters);
            }
            if (st != api::kOk) {
                return REFS_ERROR(log, st, kSource);
            }
            p->Flags |= kReleased;
            Refs3AppendToPlanList(plan->DiscardList, p, true);
            ++plan->DiscardPages;
            if (DeletedNow(p)) {
                ++(DirtyNow(p) ? plan->DirtyDeletedPages : plan->CleanDeletedPages);
            }
        } else if (Writable(p) && (p->Flags & kPlanned) == 0 &&
                   (p->Table->TableFlags() & kRefs3BtDeleted) == 0) {
            // Changed but no parent names it: nothing would read it back.
            // Its clusters are kept (a leak, not a reuse) and the volume
            // wants a check.
            ++orphans;
            plan->Volume->NotifyUnrecoverableMetadata(api::kNtCorruptTable, p->Tuple.Lcn[0],
                                                      nullptr);
        }
    }
    if (orphans != 0) {
        REFS_ERROR(log, api::kNtCorruptTable, kSource);
    }
    return api::kOk;
}

Result CmsBPlusTable::PreFreeReplacedPages(CmsTrCtx* ctx, SmsCheckpointContext* checkpoint,
                                           uint32_t* freed) {
    SmsCacheInfo* cache = m_cacheInfo;
    CFileSystemRefs* volume = m_composite != nullptr ? m_composite->GetVolume() : nullptr;
    if (cache == nullptr || cache->PageTable == nullptr || volume == nullptr) {
        return api::kOk;
    }
    // Freeing changes allocator pages, which may join this table's page
    // table while it is walked: each walk takes a batch first and frees it
    // after, and walks go on until one finds nothing (bounded). No page
    // leaves the table before the update completes.
    constexpr uint32_t kBatch = 64;
    for (uint32_t pass = 0; pass < (1u << 20); ++pass) {
        SmsPage* batch[kBatch] = {};
        uint32_t count = 0;
        SmsHashQuickIndex position{};
        for (SmsHashEntry* e = cache->PageTable->Next(&position); e != nullptr && count < kBatch;
             e = cache->PageTable->Next(&position)) {
            auto* p = reinterpret_cast<SmsPage*>(e);
            if (Gone(p) || (p->Flags & (kReleased | kRefs3PagePreFreed)) != 0 ||
                (p->NewerCopy == nullptr && !DeletedNow(p))) {
                continue;
            }
            if (volume->FreesReplacedPages(p->Table)) {
                batch[count++] = p;
            }
        }
        if (count == 0) {
            return api::kOk;
        }
        for (uint32_t i = 0; i < count; ++i) {
            SmsPage* next = batch[i];
            next->Flags |= kRefs3PagePreFreed;
            const Result st = volume->FreeReplacedPage(ctx, next->Table, next->Tuple, checkpoint);
            if (st != api::kOk) {
                next->Flags &= ~kRefs3PagePreFreed;
                return st;
            }
            ++*freed;
        }
    }
    return REFS_ERROR(volume->GetLog(), api::kNtUnsuccessful, kSource);
}

void CmsBPlusTable::CompleteTreeUpdate(CmsTrCtx* ctx, SmsWritePlan* plan) {
    // Cached pins may hold the pages that go now.
    ReleaseCachedPinList(ctx, nullptr, true, 0);
    for (SmsPage* p = plan->WriteList.First; p != nullptr;) {
        SmsPage* next = p->WriteLink.Next;
        if (p->Table != nullptr && p->Table->Master() == this) {
            p->Flags &= ~(kRefs3PageUnwritten | kRefs3PageNewBuffer | kRefs3PageNoChecksum |
                          kRefs3PageWritePending | kPlanned);
            p->Flags |= kRefs3PageLoaded | kRefs3PageValid;
            p->DirtyGeneration = 0;
            ++p->ModificationCount;
            // Written: the container mover may take its containers again.
            ReleaseStationary(ctx, p);
        }
        p = next;
    }
    // The plan is shared by every table of the bound set: a dropped page
    // leaves the list, so the next table's pass never reads it.
    for (SmsPage* p = plan->DiscardList.First; p != nullptr;) {
        SmsPage* next = p->ChecksumLink.Next;
        if (p->Table != nullptr && p->Table->Master() == this) {
            SmsPage* prev = p->ChecksumLink.Prev;
            (prev != nullptr ? prev->ChecksumLink.Next : plan->DiscardList.First) = next;
            (next != nullptr ? next->ChecksumLink.Prev : plan->DiscardList.Last) = prev;
            p->ChecksumLink = SmsPageLink{nullptr, nullptr};
            DropPage(ctx, p);
        }
        p = next;
    }
}

// ---- the object table ----

Result CmsBPlusTable::UpdateObjectTable(CmsTrCtx* ctx) {
    CFileSystemRefs* volume = m_composite != nullptr ? m_composite->GetVolume() : nullptr;
    CmsObjectTable* objects = volume != nullptr ? volume->GetObjectTable() : nullptr;
    // Only a tracked top table has a record: an embedded table's root is
    // in its parent's row, the global tables' in the checkpoint record.
    if (objects == nullptr || (TableFlags() & kRefs3BtObjectTracked) == 0 ||
        (TableFlags() & kRefs3BtDeleted) != 0 || m_master != this || m_bindable == nullptr ||
        !m_bindable->m_hasIdentifier) {
        return api::kOk;
    }
    const LcnWithChecksum* root = m_composite->GetObjectRecord();
    if (root == nullptr || root->Tuple.Lcn[0] == 0) {
        return api::kOk;
    }
    const SmsBigIdentifier id{m_bindable->m_identifierLo, m_bindable->m_identifierHi};
    // A payload set since the table was made is the one the record keeps.
    const bool changed = (TableFlags() & kRefs3BtPayloadChanged) != 0;
    CmsData payload;
    payload.Length = changed ? m_object.PayloadLength : m_bindable->m_payloadLength;
    payload.Data = changed ? m_object.Payload : m_bindable->m_payload;
    const CmsData* given = payload.Length != 0 || changed ? &payload : nullptr;
    Result st = objects->UpdateIdentifierLcn(ctx, id, root, 0, given, nullptr);
    if (st == api::kNtNotFound) {
        st = objects->AddIdentifierAtLcn(ctx, id, root, 0, given, nullptr);
    }
    if (st != api::kOk) {
        ctx->Abort();
        return REFS_ERROR(LogOfTable(), st, kSource);
    }
    objects->UpdateCarriedOut();
    return Refs3CommitContext(ctx);
}

// ---- the update ----

Result CmsBPlusTable::UpdateBoundTrees(CmsTrCtx* ctx, SmsCheckpointContext* checkpoint,
                                       uint32_t updateFlags, bool* written, bool* moreNeeded,
                                       uint64_t token) {
    if (written != nullptr) {
        *written = false;
    }
    CFileSystemRefs* volume = m_composite != nullptr ? m_composite->GetVolume() : nullptr;
    if (ctx == nullptr || volume == nullptr) {
        return api::kNtInvalidParameter;
    }
    api::IBaseLog* log = volume->GetLog();
    // Checkpoint mode: a context given or the transaction marked by the
    // checkpoint; the checkpoint pass is its second update, which advances
    // the values page headers carry.
    const bool checkpointMode =
        checkpoint != nullptr || (ctx->Flags & kRefs3CtxCheckpointMode) != 0;
    const bool checkpointPass = checkpointMode && (ctx->Flags2 & kRefs3Ctx2CheckpointPass) != 0;
    if (!checkpointMode && (TableFlags() & kRefs3BtBindOnlyWhenAllowed) != 0) {
        return api::kOk;
    }
    CmsBPlusTable* owner = TopTable();
    if (owner == nullptr || owner->m_inTreeUpdate != 0) {
        return api::kOk;
    }
    if (!checkpointPass && moreNeeded != nullptr) {
        const Result drained = DrainBoundTrees(ctx);
        if (drained != api::kOk) {
            return drained;
        }
        *moreNeeded = false;
    }
    if (checkpointMode && token != 0 && token != kRefs3CheckpointToken) {
        return REFS_ERROR(log, api::kNtUnsuccessful, kSource);
    }
    SmsBindable* set = owner->m_bindable;
    SmsBindable* head = set != nullptr ? set->ListHead() : nullptr;
    if (volume->IsMetadataWriteFailed()) {
        // Nothing more reaches the disk.
        return checkpointMode ? api::kOk : REFS_ERROR(log, api::kNtVolumeDismounted, kSource);
    }
    if (head == nullptr) {
        return api::kOk;
    }

    SmsWritePlan plan(volume, set, owner, checkpoint, updateFlags);
    CmsVolumeContainer* container = volume->GetVolumeContainer();
    const uint8_t shift = uint8_t(container != nullptr ? container->GetContainerShift() : 16);
    api::IBaseMemoryManager* mm = MemoryManager();
    plan.WillFree[0] = CmsContainerRangeMap::Create(mm, shift, kWillFreeEntries);
    plan.WillFree[1] = CmsContainerRangeMap::Create(
        mm, uint8_t(shift < CmsContainerRangeMap::kMaxContainerShift ? shift + 1 : shift),
        kWillFreeEntries);
    struct MapsGuard {
        SmsWritePlan* plan;
        ~MapsGuard() {
            for (CmsContainerRangeMap*& map : plan->WillFree) {
                delete map;
                map = nullptr;
            }
        }
    } maps{&plan};
    if (plan.WillFree[0] == nullptr || plan.WillFree[1] == nullptr) {
        return REFS_ERROR(log, api::kErrNoMemory, kSource);
    }

    // The caller's changes are part of what is written.
    Result st = Refs3CommitContext(ctx);
    if (st != api::kOk) {
        return REFS_ERROR(log, st, kSource);
    }
    QueuedTables queued(mm);
    st = CollectQueuedTables(head, &queued);
    if (st != api::kOk) {
        return REFS_ERROR(log, st, kSource);
    }

    struct RunningGuard {
        CmsBPlusTable* owner;
        ~RunningGuard() { owner->m_inTreeUpdate = 0; }
    } running{owner};
    owner->m_inTreeUpdate = 1;

    // What may fail comes before any write: first the run tables' listed
    // leaves merge their neighbouring runs (verb 6). The leaves are this
    // generation's copies already, so nothing more is queued.
    if (!volume->IsReadOnly()) {
        for (uint32_t i = 0; i < queued.Count; ++i) {
            CmsBPlusTable* t = queued.Tables[i];
            if ((t->TableFlags() & kRefs3BtRunTable) != 0 && t->DelayedPageCount() != 0) {
                t->OptimizeTablePages(ctx, &plan, nullptr, t->DelayedPageCount());
            }
        }
        st = Refs3CommitContext(ctx);
        if (st != api::kOk) {
            return REFS_ERROR(log, st, kSource);
        }
    }

    // The delete queues move one generation on; a checkpoint pass hands
    // the previous generation to the allocators. The pages of tables
    // deleted since the last update (kept by the top table that held them)
    // go to the volume for the next checkpoint: the trees it writes no
    // longer name them, and the top table may live on past it, which would
    // leave them owned by nothing after a cut.
    ForEachBindable(head, [&](SmsBindable* b) {
        if (b->m_owner != nullptr) {
            b->m_owner->HandQueuedClustersToVolume(false);
            b->m_owner->MergeDeleteQueueIntoPreviousGeneration(ctx);
        }
    });
    // In checkpoint mode without a context the volume's current one takes
    // what the delete queues hand on.
    if (checkpointMode && checkpoint == nullptr) {
        checkpoint = volume->GetCurrentCheckpointContext();
    }
    if (checkpoint != nullptr) {
        ForEachBindable(head, [&](SmsBindable* b) {
            if (st == api::kOk && b->m_owner != nullptr) {
                st =
                    ProcessDeleteQueue(ctx, volume, checkpoint, b->m_owner, plan.UpdateFlags, true);
            }
        });
        if (st == api::kOk) {
            st = Refs3ProcessHandedDeleteQueues(ctx, volume, checkpoint, plan.UpdateFlags);
        }
        if (st != api::kOk && !volume->IsMetadataWriteFailed()) {
            return REFS_ERROR(log, st, kSource);
        }
    }
    if (!volume->IsReadOnly()) {
        st = PersistContainerRows(ctx, volume, queued);
        if (st != api::kOk) {
            return REFS_ERROR(log, st, kSource);
        }
    }
    if (checkpoint != nullptr && !volume->IsReadOnly()) {
        // Every replaced page is given back in the checkpoint that stops
        // naming it, so none is left over when the volume stops: first what
        // updates since the last checkpoint replaced, then, in rounds, what
        // the queued tables replaced, with the allocators' own pages the
        // frees change.
        st = volume->FreeQueuedReplacedPages(ctx, checkpoint);
        for (uint32_t round = 0; st == api::kOk; ++round) {
            uint32_t freed = 0;
            for (uint32_t i = 0; i < queued.Count && st == api::kOk; ++i) {
                CmsBPlusTable* t = queued.Tables[i];
                if (t->m_master == t) {
                    st = t->PreFreeReplacedPages(ctx, checkpoint, &freed);
                }
            }
            if (st == api::kOk) {
                st = volume->PersistAllocatorState(ctx);
            }
            if (st != api::kOk || freed == 0) {
                break;
            }
            if (round >= kMaxTreeDepth * 4) {
                st = api::kNtUnsuccessful;
            }
        }
        // (Each pass of a checkpoint: the one that advances the sequence is
        // not told apart once the binding has committed.)
        if (st == api::kOk) {
            st = PreprocessDeleteQueueForGlobalAllocators(ctx, checkpoint, plan.UpdateFlags);
        }
        if (st != api::kOk && !volume->IsMetadataWriteFailed()) {
            return REFS_ERROR(log, st, kSource);
        }
    }
    if (checkpointPass) {
        // With the volume log open, redo starts at the oldest record still
        // needed (while a restart runs: where it stands), as the log says.
        CmsDurableLog* durable = volume->GetDurableLog();
        if (!volume->IsReadOnly() && durable != nullptr && durable->IsUsable()) {
            const SmsLsn oldest = durable->GetOldestRecordReference(false);
            if (oldest != 0) {
                volume->SetOldestLsn(oldest);
            }
        }
        // The pages written now carry the sequence of the checkpoint that
        // makes them durable.
        volume->SetCheckpointSequence(volume->GetCheckpointSequence() + 1);
        volume->SetTreeUpdateCount(0);
    }
    if (queued.Count == 0) {
        // Nothing of the ring is queued: the list need not name it.
        TakeRingOffQueuedList(set);
        return api::kOk;
    }
    if (volume->IsReadOnly()) {
        return REFS_ERROR(log, api::kNtNotSupported, kSource);
    }
    // The counts the frees above changed (the pages are copies already).
    st = PersistContainerRows(ctx, volume, queued);
    if (st != api::kOk) {
        return REFS_ERROR(log, st, kSource);
    }

    for (uint32_t i = 0; i < queued.Count && !plan.Failed(); ++i) {
        st = queued.Tables[i]->PrepareTreeUpdate(ctx, &plan);
        if (st != api::kOk) {
            plan.Fail(st);
        }
    }
    for (uint32_t i = 0; i < queued.Count && !plan.Failed(); ++i) {
        CmsBPlusTable* master = queued.Tables[i]->m_master;
        if (master == queued.Tables[i]) {
            st = master->QueueReleasedPages(ctx, &plan);
            if (st != api::kOk) {
                plan.Fail(st);
            }
        }
    }
    if (plan.Failed()) {
        // Nothing was written: the tables stay queued for the next attempt.
        for (SmsPage* p = plan.WriteList.First; p != nullptr; p = p->WriteLink.Next) {
            p->Flags &= ~kPlanned;
        }
        for (SmsPage* p = plan.DiscardList.First; p != nullptr; p = p->ChecksumLink.Next) {
            p->Flags &= ~kReleased;
        }
        volume->SetUpdateFailureCount(volume->GetUpdateFailureCount() + 1);
        return plan.Error;
    }

    SortWritePlanList(&plan, 0);
    SortWritePlanList(&plan, 1);
    for (SmsPageList* list : {&plan.FirstWriteList, &plan.WriteList}) {
        for (SmsPage* p = list->First; p != nullptr && plan.LastWriteError == api::kOk;
             p = p->WriteLink.Next) {
            st = volume->ReadWritePage(p, RwCmdWrite);
            if (st != api::kOk) {
                plan.LastWriteError = st;
                break;
            }
            ++plan.PagesWritten;
            plan.Written = true;
        }
    }
    if (plan.LastWriteError == api::kOk && plan.PagesWritten != 0 && checkpointMode &&
        volume->GetDevice() != nullptr) {
        // The tree's pages are on the device before anyone names them. Only
        // a checkpoint record names them durably, and the checkpoint flushes
        // the device before writing it: an update between checkpoints need
        // not wait for the device.
        st = volume->GetDevice()->Flush(0);
        if (st != api::kOk) {
            plan.LastWriteError = st;
        }
    }
    if (plan.LastWriteError != api::kOk) {
        // The old tree is untouched on disk (copies went to new clusters);
        // the pages stay dirty and the tables queued.
        for (SmsPage* p = plan.WriteList.First; p != nullptr; p = p->WriteLink.Next) {
            p->Flags &= ~kPlanned;
        }
        for (SmsPage* p = plan.DiscardList.First; p != nullptr; p = p->ChecksumLink.Next) {
            p->Flags &= ~kReleased;
        }
        const Result failure = plan.LastWriteError;
        if (failure != api::kNtChecksumError && failure != api::kNtDeviceDataError &&
            failure != api::kNtCrcError) {
            volume->SetVolumeOptions(kRefs3OptionFailed);
        } else if (checkpointMode) {
            volume->SetVolumeOptions(kRefs3OptionFailed);
        }
        volume->SetUpdateFailureCount(volume->GetUpdateFailureCount() + 1);
        return REFS_ERROR(log, failure, kSource);
    }

    // The object table names the new roots before anything of the old
    // trees is released; it is written by its own next update. Until it
    // names them, the old trees stay whole and the tables queued.
    owner->m_inTreeUpdate = 0;
    for (uint32_t i = 0; i < queued.Count; ++i) {
        st = queued.Tables[i]->UpdateObjectTable(ctx);
        if (st != api::kOk) {
            for (SmsPage* p = plan.WriteList.First; p != nullptr; p = p->WriteLink.Next) {
                p->Flags &= ~kPlanned;
            }
            for (SmsPage* p = plan.DiscardList.First; p != nullptr; p = p->ChecksumLink.Next) {
                p->Flags &= ~kReleased;
            }
            volume->SetUpdateFailureCount(volume->GetUpdateFailureCount() + 1);
            return REFS_ERROR(log, st, kSource);
        }
    }
    owner->m_inTreeUpdate = 1;

    // Written: the pages are the on-disk state, the replaced ones go, their
    // clusters wait in the owner's delete queue, the generation moves on.
    for (uint32_t i = 0; i < queued.Count; ++i) {
        CmsBPlusTable* t = queued.Tables[i];
        if (t->m_master == t) {
            t->CompleteTreeUpdate(ctx, &plan);
        }
    }
    SmsDeleteQueue& current = owner->m_deleteQueues.Current;
    if (plan.WillFreeClusters != 0) {
        if (current.Map == nullptr) {
            current.Map = plan.WillFree[0];
            plan.WillFree[0] = nullptr;
        } else {
            current.Map->Merge(plan.WillFree[0]);
        }
        current.Total += plan.WillFreeClusters;
    }
    for (uint32_t i = 0; i < queued.Count; ++i) {
        CmsBPlusTable* t = queued.Tables[i];
        t->IncrementPersistGeneration(ctx);
        t->ResetStateForNextGeneration(ctx);
        if (t->m_master != t && t->m_master->m_treeUpdateMarker == 0) {
            t->m_master->IncrementPersistGeneration(ctx);
        }
    }
    ForEachBindable(head, [&](SmsBindable* b) {
        b->m_dirtyTables.Clear(b->m_memoryManager);
        b->m_pendingCount = 0;
    });
    if (!checkpointMode) {
        volume->SetTreeUpdateCount(volume->GetTreeUpdateCount() + 1);
    }
    if (written != nullptr) {
        *written = true;
    }
    // The generation is reset: the sets leave the volume's list (last, as
    // the release of a counted set may end a member's owner).
    owner->m_inTreeUpdate = 0;
    // Outside a checkpoint nothing frees the queues, and the table may not
    // live to the next one: the volume keeps them for it.
    if (checkpoint == nullptr) {
        ForEachBindable(head, [&](SmsBindable* b) {
            if (b->m_owner != nullptr) {
                Refs3HandOnDeleteQueues(b->m_owner->m_deleteQueues, volume->HandedDeleteQueues());
            }
        });
    }
    TakeRingOffQueuedList(set);
    return api::kOk;
}

}  // namespace VOZD
