// Table-wide operations of a B+ table that are not row changes: deleting a
// whole table (its pages go to the processed delete queue), the integrity
// settings, moving an embedded table under another parent, the object
// record's parent id and payload, and the in-memory dirty range table.
#include <cstring>

#include "vozd/src/refs/refs1_bptree_undo.h"
#include "vozd/src/refs/refs3/refs3_bindable.h"
#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/refs3_bptree_internal.h"
#include "vozd/src/refs/refs3/refs3_bptree_write.h"
#include "vozd/src/refs/refs3/refs3_cache.h"
#include "vozd/src/refs/refs3/refs3_crmap.h"
#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/refs3_hash.h"
#include "vozd/src/refs/refs3/refs3_keys.h"
#include "vozd/src/refs/refs3/refs3_objtable.h"
#include "vozd/src/refs/refs3/refs3_page.h"
#include "vozd/src/refs/refs3/refs3_root.h"
#include "vozd/src/refs/refs3/refs3_stream.h"
#include "vozd/src/refs/refs3/refs3_table.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"
#include "vozd/src/refs/refs3/refs3_writeplan.h"

namespace VOZD {

namespace {

// Statuses of pages that cannot be read (the page reader's bad page among
// them): a deleted table is deleted anyway.
bool IsDamagedPageStatus(Result st) {
    // Callers use this to split failures in two: a status listed here lets the delete go on and is
    // only remembered, while one not listed, such as no memory, stops the walk and fails the
    // delete so that the transaction can be rolled back.
    return st == api::kNtCrcError || st == api::kNtDeviceDataError || st == api::kNtCorruptTable ||
           st == api::kNtChecksumError || st == api::kNtFileCorrupt || st == api::kErrInconsistent;
}

// Transaction flags read here.
constexpr uint32_t kCtxSkipPageFree = 0x10000;
// Only the volume's count of deleted tables depends on this flag. A delete that carries it still
// removes the object record and queues the pages.
constexpr uint32_t kCtxNoDeletedCount = 0x100000;
// Integrity.
constexpr uint16_t kIntegrityKeep = 0xFFFF;
// Kinds 0, 1 and 2 are accepted, and so is 0xFFFF, which means "leave the kind alone". A value
// such as 3 is refused before anything is pinned or logged.
constexpr uint16_t kIntegrityMaxType = 2;
constexpr uint32_t kIntegrityEnforced = 0x1;
// The container shift the processed delete queue uses (containers of
// 64 MiB at most are 2^14 clusters of 4 KiB).
constexpr uint8_t kQueueContainerShift = 14;
constexpr uint32_t kQueueBuckets = 1000;

// The dirty range table's rows are keyed by their region start (the first
// 8 bytes of the 16-byte key).
const SmsPropertyDef kDirtyRangeProperty = {
    sizeof(SmsPropertyDef), 1, 0, 0, 0, kRefs3DirtyRegionSchema, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
};

}  // namespace

// The two parts are tested apart because they come from different places. The id and payload
// buffers belong to the memory manager that SetParentObjectId and StorePayload note here before
// they allocate. AddToProcessedDeleteQueue makes the queue without setting that field, so a queue
// can exist while MemoryManager is still null. Undo payloads carry a raw pointer to the queue, so
// this state has to outlive a transaction that can still roll back a queued range.
CmsBPlusTable::ObjectRecordState::~ObjectRecordState() {
    if (MemoryManager != nullptr) {
        MemoryManager->Free(PriorParentId);
        MemoryManager->Free(Payload);
    }
    if (ProcessedDeleteQueue != nullptr) {
        delete ProcessedDeleteQueue;
    }
}

// ---- deleting a table ----

Result CmsBPlusTable::DeleteTable(CmsTrCtx* ctx) {
    // Steps that can fail come before the deleted flag is set, so an error return leaves the table
    // not marked as deleted. With a null ctx none of them run: no undo record is made and no page
    // is queued, and the table is only flagged and perhaps counted.
    api::IBaseLog* log = LogOfTable();
    if ((TableFlags() & kRefs3BtDeleted) != 0) {
        // Its pages are queued already: a second delete must not queue
        // them again.
        return api::kOk;
    }
    SmsUndoRecord* record = nullptr;
    if (ctx != nullptr) {
        Result st = EnterTree(ctx);
        if (st != api::kOk) {
            return st;
        }
        // The undo record is taken before the first change, so lack of memory is found while there
        // is nothing to take back. From here on an error return has to hand the record back with
        // FreeUndoRecord; the success path formats it.
        record = ctx->AllocateUndo(this, kRefs3UndoDeleteTable, 0, 0);
        if (record == nullptr) {
            return REFS_ERROR(log, api::kErrNoMemory, "fsrefs");
        }
        st = EnqueueTreeUpdate(ctx, 0);
        bool freePages = true;
        if (st != api::kOk) {
            // A table with cache state must get its tree update, so the failure ends the delete.
            // One without cache state is still marked deleted, but freePages goes false, which
            // skips the reservations, the object record and the page walk below.
            if (CacheInfo() != nullptr) {
                ctx->FreeUndoRecord(record);
                return st;
            }
            freePages = false;
        }
        // The object table's update needs its reservation before the record is removed. When that
        // is refused the delete still succeeds, but the record and the pages both stay. Dropping
        // only one of them would leave a record that names freed clusters, or clusters that no
        // record names.
        if (freePages && (TableFlags() & kRefs3BtObjectTracked) != 0 && m_composite != nullptr &&
            m_composite->ReserveForObjectTableUpdate(ctx) != api::kOk) {
            freePages = false;
        }
        if (freePages && (TableFlags() & kRefs3BtHasParentId) != 0 && m_composite != nullptr) {
            st = m_composite->ReserveForParentChildTableUpdate(ctx);
            if (st != api::kOk) {
                ctx->FreeUndoRecord(record);
                return st;
            }
        }
        // A transaction with the skip flag gets the undo record and the deleted flag, while the
        // object record and the pages are left alone.
        if (freePages && (ctx->Flags & kCtxSkipPageFree) == 0) {
            // The object table stops naming the table in the same
            // transaction: a record left behind would name freed clusters.
            st = DeleteObjectRecord(ctx);
            if (st != api::kOk) {
                ctx->FreeUndoRecord(record);
                return st;
            }
            // The object record goes first and the pages second. A damaged page does not fail the
            // delete; another error does, and the ranges queued up to then keep their own undo
            // records in the transaction, so a roll-back takes them off the queue again.
            st = FreeTableBuckets(ctx);
            if (st != api::kOk && !IsDamagedPageStatus(st)) {
                ctx->FreeUndoRecord(record);
                return st;
            }
            if (st != api::kOk) {
                // Pages that cannot be read keep their clusters: say so and
                // have the volume checked, rather than lose them silently.
                REFS_ERROR(log, st, "fsrefs");
                if (CFileSystemRefs* volume = m_composite->GetVolume()) {
                    volume->SetVolumeFlags(kRefs3VolumeNeedsCheck);
                }
            }
        }
        ctx->FormatUndoRecord(record, nullptr, nullptr);
    }
    SetTableFlags(kRefs3BtDeleted);
    // The count goes up at most once for each delete, and only for a table with a tree update
    // marker. The flag records that this table was counted, and UndoTableOperation lowers the
    // volume's count only when it finds the flag, so both sides stay in step even when the count
    // was skipped.
    if ((TableFlags() & kRefs3BtDeleteCounted) == 0 && TreeUpdateMarker() != 0 &&
        (ctx == nullptr || (ctx->Flags & kCtxNoDeletedCount) == 0) && m_composite != nullptr &&
        m_composite->GetVolume() != nullptr) {
        m_composite->GetVolume()->DeletedTableCount() += 1;
        SetTableFlags(kRefs3BtDeleteCounted);
    }
    return api::kOk;
}

Result CmsBPlusTable::DeleteObjectRecord(CmsTrCtx* ctx) {
    CFileSystemRefs* volume = m_composite != nullptr ? m_composite->GetVolume() : nullptr;
    CmsObjectTable* objects = volume != nullptr ? volume->GetObjectTable() : nullptr;
    // A record is removed only for a tracked table that is its own master and carries an
    // identifier. For other tables, and when the volume has no object table, there is nothing to
    // do and the answer is success, so DeleteTable goes on to the pages.
    if (objects == nullptr || (TableFlags() & kRefs3BtObjectTracked) == 0 || m_master != this ||
        m_bindable == nullptr || !m_bindable->m_hasIdentifier) {
        return api::kOk;
    }
    const SmsBigIdentifier id{m_bindable->m_identifierLo, m_bindable->m_identifierHi};
    const Result st = objects->DeleteIdentifier(ctx, id);
    // A table no update wrote has no record yet.
    if (st == api::kNtNotFound) {
        return api::kOk;
    }
    if (st != api::kOk) {
        return REFS_ERROR(LogOfTable(), st, "fsrefs");
    }
    return api::kOk;
}

// Frees every child of the bucket (a bucket at `level` >= 1), the children
// of children first.
Result CmsBPlusTable::FreeSubtree(CmsTrCtx* ctx, SmsView* view, SmsIndexHeader* h, uint8_t level) {
    // A subtree is queued bottom up because the references to the lower pages are stored in the
    // page above them. With a root at level 2, the loop pins each level 1 child, recurses to queue
    // its leaves, unpins it and then queues the child itself. At level 1 nothing is pinned here
    // and the entries go straight to FreeTableBuckets_hlp. The first damaged status is kept and
    // returned after the remaining entries have been tried.
    Result first = api::kOk;
    const uint32_t pageBytes = ChildPageBytes();
    for (uint32_t i = 0; i < h->KeyCount; ++i) {
        auto* child = reinterpret_cast<LcnWithChecksum*>(h->EntryAt(i)->DataBytes());
        if (level > 1) {
            LcnTuple tuple = child->Tuple;
            uint8_t* bucket = nullptr;
            SmsPage* page = nullptr;
            // Set again in each round, because the recursion below works on the same view and
            // leaves a lower level in it.
            view->Level = uint8_t(level - 1);
            Result st =
                m_composite->PinChild(ctx, view, tuple, pageBytes, &child->Blob, &bucket, 0, &page);
            if (st == api::kOk) {
                uint32_t offset = 0;
                std::memcpy(&offset, bucket, 4);
                auto* below = reinterpret_cast<SmsIndexHeader*>(bucket + offset);
                // The offset counts from the start of the bucket, which lies behind the page
                // header, so the room is the page size less that header.
                const uint32_t available = pageBytes - kRefs3PageHeaderSize;
                // The order of these tests matters. The offset and the size are proved before
                // CheckBucket reads the header, and the sum is made in 64 bits so that an offset
                // near the 32-bit limit cannot wrap to a small number. The level must be exactly
                // one lower than the parent's, which makes the recursion end even when a damaged
                // page refers back to one above it.
                if (offset < kRefs3ChildHeaderOffset || (offset & 7u) != 0 ||
                    uint64_t{offset} + SmsIndexHeader::kSize > available ||
                    below->CheckBucket(available - offset) != api::kOk ||
                    below->Level != level - 1 || !below->IsInner()) {
                    st = api::kNtCorruptTable;
                } else {
                    st = FreeSubtree(ctx, view, below, uint8_t(level - 1));
                }
                // Unpinned before the child's own clusters are queued, since FreeTableBuckets_hlp
                // pins the page again by itself.
                page->Unpin(ctx, kRefs3UnpinCount | kRefs3UnpinDrop);
            }
            if (st != api::kOk) {
                if (!IsDamagedPageStatus(st)) {
                    return st;
                }
                // Only what lies below the damaged child is given up. The child itself is still
                // handed to FreeTableBuckets_hlp, and its siblings are still visited.
                first = first == api::kOk ? st : first;
            }
        }
        const Result st = FreeTableBuckets_hlp(ctx, view, child->Tuple, &child->Blob);
        if (st != api::kOk) {
            if (!IsDamagedPageStatus(st)) {
                return st;
            }
            first = first == api::kOk ? st : first;
        }
    }
    return first;
}

// The queued ranges' undo records stay with the transaction (no action of
// their own): a delete that is aborted must take its pages off the queue
// again, or they would be freed under a table still in use.
Result CmsBPlusTable::FreeTableBuckets(CmsTrCtx* ctx) {
    // The work runs in three steps: the pages below the root, then the root page, then the older
    // copies found in the page table. A damaged page in one step does not keep the next from
    // running, and its status is returned at the end so that DeleteTable can flag the volume. A
    // stack that was popped is cleaned and pushed back whatever the outcome.
    SmsLookupStack* stack = nullptr;
    Result st = ctx->PopLookupStack(&stack);
    if (st == api::kOk) {
        InitializeLookupStack(stack);
        SmsView view;
        FillView(ctx, &view, kRefs3LevelUnknown);
        st = PinRootInto(ctx, &view, stack, false, 0);
        if (st == api::kOk) {
            // A root at level 0 holds the rows itself and has no child pages, so only the root
            // page remains to be queued.
            if (stack->Header->Level > 0) {
                st = FreeSubtree(ctx, &view, stack->Header, stack->Header->Level);
            }
            // When the root lives inside its parent's page, the clusters belong to the parent.
            // Queuing them here would free a page that another table still uses, so such a root is
            // left out below.
            const bool inParent = (m_composite->GetFlags() & kRefs3CompositeRootInParent) != 0;
            const LcnTuple rootTuple = m_composite->GetRootLcnTuple();
            // The root's own reference holds its checksums, when the
            // composite keeps one.
            SmsChecksumBlob emptyBlob{};
            emptyBlob.ChecksumOffset = sizeof(SmsChecksumBlob);
            const LcnWithChecksum* record = m_composite->GetObjectRecord();
            const SmsChecksumBlob& blob = record != nullptr ? record->Blob : emptyBlob;
            // The root's pin is dropped before the page is pinned again for queuing. The tuple was
            // copied above, and neither it nor the checksum blob is read through the stack, so
            // both can still be used after this.
            ctx->CleanupLookupStack(stack);
            if ((st == api::kOk || IsDamagedPageStatus(st)) && !inParent && !rootTuple.IsEmpty()) {
                SmsView rootView;
                FillView(ctx, &rootView, kRefs3LevelUnknown);
                // A durable table's root page may be smaller than a
                // metadata page; read at the wrong size it fails its
                // checksum and its clusters would stay allocated.
                const auto* cow = dynamic_cast<CmsCowRootComposite*>(m_composite);
                const Result rootSt = FreeTableBuckets_hlp(
                    ctx, &rootView, rootTuple, &blob, cow != nullptr ? cow->GetClusterCount() : 0);

                if (st == api::kOk) {
                    st = rootSt;
                }
            }
            if (st == api::kOk || IsDamagedPageStatus(st)) {
                const Result pagesSt = ForEachTablePageInPageTable(ctx);
                if (st == api::kOk) {
                    st = pagesSt;
                }
            }
        }
        ctx->CleanupLookupStack(stack);
        ctx->PushLookupStack(stack);
    }
    return st;
}

Result CmsBPlusTable::FreeTableBuckets_hlp(CmsTrCtx* ctx, SmsView* view, const LcnTuple& tuple,
                                           const SmsChecksumBlob* blob, uint32_t clusters) {
    CFileSystemRefs* volume = m_composite->GetVolume();
    if (volume == nullptr) {
        return api::kNtVolumeDismounted;
    }
    // The page's clusters are merged into runs before they are queued. Four clusters in a row, say
    // 100 to 103, become the single range of start 100 and length 4, while scattered clusters give
    // one range for each run.
    RANGE runs[4];
    const uint32_t count = CompactLcnToRange(tuple, runs);
    SmsPageHeader* header = nullptr;
    SmsPage* page = nullptr;
    // The page is pinned with its checksums before any cluster is queued, so a reference that does
    // not lead to a readable page queues nothing. A cluster count of 0 stands for the volume's
    // metadata page size.
    const Result st = volume->PinSinglePage(
        ctx, view, tuple, clusters != 0 ? clusters : volume->GetClustersPerMetadataPage(), 0, blob,
        &header, &page);
    if (st != api::kOk) {
        REFS_ERROR(LogOfTable(), st, "fsrefs");
        return st;
    }
    Result first = api::kOk;
    // If a later run fails, the earlier ones stay queued. Each has an undo record of its own, so
    // the roll-back that follows the error removes them one by one.
    for (uint32_t i = 0; i < count; ++i) {
        const Result added = AddToProcessedDeleteQueue(ctx, runs[i], true, nullptr, 0, 0);
        if (added != api::kOk) {
            first = added;
            break;
        }
    }
    page->Unpin(ctx, kRefs3UnpinCount | kRefs3UnpinDrop);
    return first;
}

// The walk above frees the pages the table names now. Older copies that a
// page replaced since the last tree update, and pages deleted in this
// generation, are still on disk under the last checkpoint's tree; no tree
// update takes them once the table is deleted, so they are queued here.
Result CmsBPlusTable::ForEachTablePageInPageTable(CmsTrCtx* ctx) {
    SmsCacheInfo* cache = CacheInfo();
    if (cache == nullptr || cache->PageTable == nullptr) {
        return api::kOk;
    }
    // Marks of a tree update that freed the page already.
    constexpr uint32_t kFreedAlready = kRefs3PageQueued2 | kRefs3PagePreFreed;
    constexpr uint32_t kNotInTable = kRefs3PageDiscarded | kRefs3PageOutOfTable;
    SmsHashQuickIndex position{};
    for (SmsHashEntry* e = cache->PageTable->Next(&position); e != nullptr;
         e = cache->PageTable->Next(&position)) {
        auto* p = reinterpret_cast<SmsPage*>(e);
        // Passed over are pages of other tables in the same page table, pages being torn down,
        // pages discarded or out of the table, and pages a tree update has freed. Queuing one of
        // the last would put the same clusters on the queue twice.
        if (p->Table != this || p->Teardown != 0 ||
            (p->Flags & (kNotInTable | kFreedAlready)) != 0) {
            continue;
        }
        const bool deletedNow =
            p->DeletedGeneration >= 2 && p->DeletedGeneration == ViewGeneration();
        // A page with no newer copy that was not deleted in this generation is a current page, and
        // the walk over the tree queues those. If a page was copied twice, the two older copies
        // have a newer one and are queued here, while the third is left to the walk.
        if (p->NewerCopy == nullptr && !deletedNow) {
            continue;
        }
        RANGE runs[4];
        const uint32_t count = CompactLcnToRange(p->Tuple, runs);
        for (uint32_t i = 0; i < count; ++i) {
            const Result st = AddToProcessedDeleteQueue(ctx, runs[i], true, nullptr, 0, 0);
            if (st != api::kOk) {
                return st;
            }
        }
    }
    return api::kOk;
}

Result CmsBPlusTable::AddToProcessedDeleteQueue(CmsTrCtx* ctx, const RANGE& range, bool counted,
                                                const uint8_t* checksums, uint32_t checksumLength,
                                                uint32_t checksumOffset) {
    api::IBaseLog* log = LogOfTable();
    // The queue and its cluster count are kept on the top table, so tables below the same top
    // table share one queue. It is created on first use; when that fails the pointer stays null
    // and the next call tries again.
    CmsBPlusTable* owner = TopTable();
    ObjectRecordState& state = owner->m_object;
    if (state.ProcessedDeleteQueue == nullptr) {
        state.ProcessedDeleteQueue = CmsContainerRangeMap::Create(
            owner->MemoryManager(), kQueueContainerShift, kQueueBuckets);
        if (state.ProcessedDeleteQueue == nullptr) {
            return REFS_ERROR(log, api::kErrNoMemory, "fsrefs");
        }
    }
    // The undo record is reserved before the range goes in. In the other order, a failed
    // allocation would leave a range on the queue that a roll-back could not find.
    SmsUndoRecord* record = ctx->AllocateUndo(m_master, kRefs3UndoProcessedDeleteQueue,
                                              sizeof(SmsProcessedDeleteUndo), 0);
    if (record == nullptr) {
        return REFS_ERROR(log, api::kErrNoMemory, "fsrefs");
    }
    // Checksum data is passed on only when there is both a buffer and a length. Otherwise the
    // range is added with a null pointer and a length of 0, whatever the offset says.
    const void* data =
        checksumLength != 0 && checksums != nullptr ? checksums + checksumOffset : nullptr;
    const Result st = state.ProcessedDeleteQueue->AddRange(
        ctx, range, data, data != nullptr ? checksumLength : 0, 0, 0, false, nullptr, nullptr);
    if (st != api::kOk) {
        ctx->FreeUndoRecord(record);
        return REFS_ERROR(log, st, "fsrefs");
    }
    SmsProcessedDeleteUndo payload{};
    // The payload holds all that a roll-back needs: the exact range, the queue it went to, and
    // whether it was added to the cluster count. A range added uncounted must not be subtracted
    // later.
    payload.RangeStart = range.Start;
    payload.RangeLength = range.Length;
    payload.Queue = state.ProcessedDeleteQueue;
    payload.Counted = counted ? 1 : 0;
    ctx->FormatUndoRecord(record, nullptr, &payload);
    if (counted) {
        state.QueuedClusters += range.Length;
    }

    return api::kOk;
}

void CmsBPlusTable::ProcessUndoProcessedDeleteQueue(CmsTrCtx*, const void* payload, bool commit) {
    // A commit leaves the range on the queue. Only a roll-back takes it out again.
    if (commit || payload == nullptr) {
        return;
    }
    SmsProcessedDeleteUndo undo;
    std::memcpy(&undo, payload, sizeof(undo));
    if (undo.Queue != nullptr) {
        undo.Queue->RemoveRange(RANGE{undo.RangeStart, undo.RangeLength});
    }
    if (undo.Counted != 0) {
        ObjectRecordState& state = TopTable()->m_object;
        // The count stops at zero and cannot wrap. With 10 clusters queued, undoing a range of 4
        // leaves 6; with 3 queued, the same undo leaves 0.
        state.QueuedClusters =
            state.QueuedClusters > undo.RangeLength ? state.QueuedClusters - undo.RangeLength : 0;
    }
}

// ---- integrity ----

void CmsBPlusTable::GetIntegrityInformation(MINSTORE_INTEGRITY_INFORMATION_BUFFER* info) const {
    // Answered from the in-memory copies alone, so no page is pinned. For kind 1 the shift of 12
    // means chunks of 4096 bytes, for kind 2 the shift of 14 means 16384 bytes, and another kind
    // reports 0.
    info->ChecksumKind = m_streamChecksumType;
    // The field after the kind holds the chunk shift of the type.
    info->Reserved = m_streamChecksumType == 1 ? 12 : (m_streamChecksumType == 2 ? 14 : 0);
    info->Flags = (TableFlags() & kRefs3BtIntegrity) != 0 ? kIntegrityEnforced : 0;
}

// The table's root, pinned for writing (unpin with UnpinStack).
Result CmsBPlusTable::PinOwnRootForWrite(CmsTrCtx* ctx, SmsLookupStack* stack,
                                         SmsIndexRoot** root) {
    // The composite gives the first index root of the bucket, and the table's own root is then
    // looked up by the id in its property definition. The pages are put in the stack before that
    // search, so a root that is not found can be unpinned here. After an error the caller
    // therefore has nothing to unpin.
    SmsView view;
    FillView(ctx, &view, kRefs3LevelUnknown);
    SmsIndexRoot* first = nullptr;
    SmsIndexRoot* previous = nullptr;
    SmsPage* page = nullptr;
    SmsPage* previousPage = nullptr;
    Result st =
        m_composite->PrepareWriteRoot(ctx, &view, &first, &previous, 0, &page, &previousPage);
    if (st != api::kOk) {
        return st;
    }
    stack->Page = page;
    stack->OldPage = previousPage;
    uint8_t* end = m_composite->EndOfRootBucket(page, first->Base());
    *root = FindIndexRootInBucket(first->Base(), end, PropertyDef()->RootId);
    if (*root == nullptr) {
        UnpinStack(ctx, stack);
        return api::kNtFileCorrupt;
    }
    return api::kOk;
}

Result CmsBPlusTable::SetIntegrityInformation(CmsTrCtx* ctx,
                                              const MINSTORE_INTEGRITY_INFORMATION_BUFFER* info) {
    api::IBaseLog* log = LogOfTable();
    // The flags are applied even when the kind is to be kept. A request with kind 0xFFFF and flags
    // 0 leaves the checksum type as it is but turns enforcement off, so a caller who wants to
    // change only one of the two has to pass the present value of the other.
    if (info == nullptr ||
        (info->ChecksumKind > kIntegrityMaxType && info->ChecksumKind != kIntegrityKeep)) {
        return REFS_ERROR(log, api::kNtInvalidParameter, "fsrefs");
    }
    Result st = EnterTree(ctx);
    if (st != api::kOk) {
        return st;
    }
    SmsUndoRecord* record =
        ctx->AllocateUndo(this, kRefs3UndoIntegrity, sizeof(SmsIntegrityUndo), 0);
    if (record == nullptr) {
        return REFS_ERROR(log, api::kErrNoMemory, "fsrefs");
    }
    SmsLookupStack stack{};
    InitializeLookupStack(&stack);
    SmsIndexRoot* root = nullptr;
    st = PinOwnRootForWrite(ctx, &stack, &root);
    if (st != api::kOk) {
        ctx->FreeUndoRecord(record);
        return st;
    }
    // The in-memory copy of the type is a single byte. A root that holds a larger value than this
    // limit is reported as corrupt before either place is changed.
    if (root->StreamChecksumType > 254) {
        UnpinStack(ctx, &stack);
        ctx->FreeUndoRecord(record);
        return REFS_ERROR(log, api::kNtDiskCorrupt, "fsrefs");
    }
    // The old state is saved once nothing more can fail and before the first write. The type and
    // the enforcement flag each live both in the root page and in the table object, and the lines
    // below change the two places together.
    SmsIntegrityUndo old{m_streamChecksumType,
                         uint8_t((TableFlags() & kRefs3BtIntegrity) != 0 ? 1 : 0)};
    ctx->FormatUndoRecord(record, nullptr, &old);
    if (info->ChecksumKind != kIntegrityKeep) {
        root->StreamChecksumType = info->ChecksumKind;
        m_streamChecksumType = uint8_t(info->ChecksumKind);
    }
    if ((info->Flags & kIntegrityEnforced) != 0) {
        root->RootFlags |= kRefs3RootIntegrity;
        SetTableFlags(kRefs3BtIntegrity);
    } else {
        root->RootFlags &= uint16_t(~kRefs3RootIntegrity);
        ClearTableFlags(kRefs3BtIntegrity);
    }
    // The page was edited in place through the root pointer, so the change is counted on the page
    // while it is still pinned.
    stack.Page->ModificationCount += 1;
    UnpinStack(ctx, &stack);
    return api::kOk;
}

// ---- reparenting ----

Result CmsBPlusTable::Reparent(CmsTrCtx* ctx, CmsBPlusTable* newParent, const CmsKey* key) {
    api::IBaseLog* log = LogOfTable();
    auto* embedded = dynamic_cast<CmsEmbeddedComposite*>(m_composite);
    CmsBPlusTable* oldParent = m_boundParent;
    // Only a table whose root is embedded in a parent can be moved, and it must be bound to a
    // parent other than itself. A missing new parent or key gets the same answer.
    if (oldParent == this || embedded == nullptr || newParent == nullptr || key == nullptr ||
        oldParent == nullptr) {
        return REFS_ERROR(log, api::kNtNotSupported, "fsrefs");
    }
    CmsCompositeBase* a = oldParent->GetComposite();
    CmsCompositeBase* b = newParent->GetComposite();
    // Both parents must be of the same kind, either both embedded themselves or both not. A move
    // from an embedded parent to one with a root of its own is refused before either tree is
    // entered.
    if (a == nullptr || b == nullptr ||
        (dynamic_cast<CmsEmbeddedComposite*>(a) != nullptr) !=
            (dynamic_cast<CmsEmbeddedComposite*>(b) != nullptr)) {
        return REFS_ERROR(log, api::kNtNotSupported, "fsrefs");
    }
    Result st = oldParent->EnterTree(ctx);
    if (st == api::kOk) {
        st = newParent->EnterTree(ctx);
    }
    if (st != api::kOk) {
        return st;
    }
    SmsUndoRecord* record =
        ctx->AllocateUndo(this, kRefs3UndoReparent, sizeof(SmsReparentUndoRecord), 0);
    if (record == nullptr) {
        return REFS_ERROR(log, api::kErrNoMemory, "fsrefs");
    }
    SmsReparentUndoRecord undo{};
    // The composite does the move and fills the undo data on the way, so the record can be
    // formatted only afterwards. The bound parent changes last, and a failed move leaves it
    // pointing to the old one.
    st = embedded->Reparent(ctx, this, &undo, newParent, *key);
    if (st != api::kOk) {
        ctx->FreeUndoRecord(record);
        return st;
    }
    ctx->FormatUndoRecord(record, nullptr, &undo);
    m_boundParent = newParent;
    UpdateGeometryGeneration();
    return api::kOk;
}

void CmsBPlusTable::MoveToMaster(CmsTrCtx* ctx, CmsBPlusTable* master) {
    CmsBPlusTable* old = m_master;
    // The move is made only from one master to another: the table must not be its own master, the
    // target must be its own, and both need a page table. In other cases the call returns with
    // nothing changed.
    if (master == nullptr || master == old || old == this || master == this ||
        master->m_master != master || old->m_cacheInfo == nullptr ||
        old->m_cacheInfo->PageTable == nullptr || master->m_cacheInfo == nullptr ||
        master->m_cacheInfo->PageTable == nullptr) {
        return;
    }
    // The pages first (each copy of each): nothing has changed when there
    // is no room to name them.
    CHashTable* from = old->m_cacheInfo->PageTable;
    CHashTable* to = master->m_cacheInfo->PageTable;
    uint32_t count = 0;
    SmsHashQuickIndex position{};
    for (SmsHashEntry* e = from->Next(&position); e != nullptr; e = from->Next(&position)) {
        // The pages are counted and collected in two passes before one is moved, because taking
        // entries out of the hash table while stepping through it would disturb the iteration.
        count += reinterpret_cast<SmsPage*>(e)->Table == this ? 1 : 0;
    }
    api::IBaseMemoryManager* mm = MemoryManager();
    SmsPage** pages = nullptr;
    if (count != 0) {
        pages = static_cast<SmsPage**>(mm->Malloc(sizeof(SmsPage*) * count));
        if (pages == nullptr) {
            REFS_ERROR(LogOfTable(), api::kErrNoMemory, "fsrefs");
            return;
        }
        uint32_t n = 0;
        position = SmsHashQuickIndex{};
        for (SmsHashEntry* e = from->Next(&position); e != nullptr && n < count;
             e = from->Next(&position)) {
            auto* page = reinterpret_cast<SmsPage*>(e);
            if (page->Table == this) {
                pages[n++] = page;
            }
        }
        count = n;
    }
    // Out of the old tree's queue (its update would write this table's
    // pages under a root another tree holds).
    const bool queued = m_treeUpdateMarker != 0;
    const bool durable = m_durableMark != 0;
    CmsBPlusTable* oldTop = TopTable();
    if (oldTop != this && oldTop->m_bindable != nullptr) {
        oldTop->m_bindable->m_dirtyTables.Remove(this);
    }
    m_treeUpdateMarker = 0;
    m_durableMark = 0;
    // Pins cached for the table in the old master name its pages there.
    old->ReleaseCachedPinList(ctx, this, false, 0);
    // Its entries of the old master's delayed list go (the pages move).
    DelayedList& list = old->m_delayed;
    uint32_t kept = 0;
    for (uint32_t i = 0; i < list.Count; ++i) {
        if (list.Items[i].Table != this) {
            list.Items[kept++] = list.Items[i];
            continue;
        }
        // This runs while m_master is still the old master, whose list is the one being compacted.
        // Kept entries move down over dropped ones: from the entries A, this table, B, the last
        // one moves to slot 1 and the count becomes 2. Slot i is still intact when it is read, as
        // the write position never passes it.
        if (SmsPage* page = DelayedPage(i)) {
            page->Flags &= ~kRefs3PageDelayedProcess;
            page->OptimizeMark = 0;
            page->Unpin(nullptr, kRefs3UnpinDrop | kRefs3UnpinBypassSlots);
        }
        if (list.MemoryManager != nullptr) {
            list.MemoryManager->Free(list.Items[i].Key);
        }
    }
    list.Count = kept;
    for (uint32_t i = 0; i < count; ++i) {
        SmsPage* page = pages[i];
        from->Delete(page->Tuple.Lcn[0]);
        if (!to->Add(reinterpret_cast<SmsHashEntry*>(page))) {
            // The new tree names those clusters already: the page stays
            // where it was rather than be lost.
            from->Add(reinterpret_cast<SmsHashEntry*>(page));
            REFS_ERROR(LogOfTable(), api::kNtCorruptTable, "fsrefs");
        }
    }
    mm->Free(pages);
    if (count != 0) {
        // The mark a page table entry leaves on its master.
        constexpr uint32_t kMasterHasPages = 0x8;
        master->SetStateFlags(kMasterHasPages);
    }
    // The new master is referenced before the pointer changes. The old one is released as the very
    // last step, because its page table and delayed list are used up to there and the release may
    // drop the last reference.
    master->AddRef();
    m_master = master;
    UpdateGeometryGeneration();
    if (queued) {
        (void)EnqueueTreeUpdate(
            ctx, (durable ? kRefs3EnqueueDurable : 0) | kRefs3EnqueueTolerateNoMemory);
    }
    old->Release();
}

// ---- the object record ----

Result CmsBPlusTable::SetParentObjectId(CmsTrCtx* ctx, const SmsBigIdentifier* id, uint32_t mode) {
    api::IBaseLog* log = LogOfTable();
    if (id == nullptr) {
        return REFS_ERROR(log, api::kNtInvalidParameter, "fsrefs");
    }
    ObjectRecordState& state = m_object;
    state.MemoryManager = MemoryManager();
    const bool hadId = (TableFlags() & kRefs3BtHasParentId) != 0;
    // A first id counts as a change even when it equals the bytes already stored, since the table
    // had no parent id until then.
    const bool changes = !hadId || !(state.ParentId == *id);
    // Only mode 0 writes an undo record. It keeps the current id, the prior id if there is one,
    // and the three parent flags as they stand before this call touches them. Having no prior id
    // is noted as a flag, so that a roll-back can tell it from one whose bytes are all zero.
    if (changes && mode == 0) {
        SmsUndoRecord* record =
            ctx->AllocateUndo(this, kRefs3UndoParentIdentifier, sizeof(SmsParentIdUndo), 0);
        if (record == nullptr) {
            return REFS_ERROR(log, api::kErrNoMemory, "fsrefs");
        }
        SmsParentIdUndo undo{};
        std::memcpy(undo.OldId, &state.ParentId, 16);
        if (state.PriorParentId != nullptr) {
            std::memcpy(undo.PriorId, state.PriorParentId, 16);
        } else {
            undo.Flags |= kRefs3ParentUndoNoPrior;
        }
        undo.Flags |= hadId ? kRefs3ParentUndoHadId : 0;
        undo.Flags |= (TableFlags() & kRefs3BtParentIdChanged) != 0 ? kRefs3ParentUndoChanged : 0;
        undo.Flags |= (TableFlags() & kRefs3BtParentIdMode) != 0 ? kRefs3ParentUndoMode : 0;
        ctx->FormatUndoRecord(record, nullptr, &undo);
    }
    Result st = EnterTree(ctx);
    if (st != api::kOk) {
        return st;
    }
    // The prior id is saved only on the first change. When the parent goes from A to B and then to
    // C, the second call finds the changed flag set and skips this block, so the prior id remains
    // A. Overwriting it would lose the parent that was in place before the changes began.
    if (changes && mode != 1 &&
        (TableFlags() & (kRefs3BtParentIdChanged | kRefs3BtParentIdMode)) == 0) {
        st = EnqueueTreeUpdate(nullptr, 1);
        if (st == api::kOk && m_composite != nullptr) {
            st = ReserveObjectUpdates(ctx);
        }
        if (st != api::kOk) {
            return st;
        }
        if (state.PriorParentId == nullptr) {
            state.PriorParentId = static_cast<uint8_t*>(MemoryManager()->Malloc(16));
            if (state.PriorParentId == nullptr) {
                return REFS_ERROR(log, api::kErrNoMemory, "fsrefs");
            }
        }
        std::memcpy(state.PriorParentId, &state.ParentId, 16);
        SetTableFlags(kRefs3BtParentIdChanged);
    }
    SetTableFlags(kRefs3BtHasParentId);
    if (mode != 0) {
        st = EnqueueTreeUpdate(nullptr, 1);
        if (st == api::kOk) {
            st = ReserveObjectUpdates(ctx);
        }
        if (st != api::kOk) {
            return st;
        }
        SetTableFlags(kRefs3BtParentIdMode);
    }
    // Written last, so an error return above leaves the old id in place.
    state.ParentId = *id;
    return api::kOk;
}

// Reservations for the object and parent-child table updates. Composites
// that keep no object record answer kNtNotSupported: nothing to reserve.
Result CmsBPlusTable::ReserveObjectUpdates(CmsTrCtx* ctx) {
    if (m_composite == nullptr) {
        return api::kOk;
    }
    // A kNtNotSupported from the first reservation does not end the work, and the parent-child
    // table is still asked. Another failure skips the second call and is returned.
    Result st = m_composite->ReserveForObjectTableUpdate(ctx);
    if (st == api::kOk || st == api::kNtNotSupported) {
        st = m_composite->ReserveForParentChildTableUpdate(ctx);
    }
    return st == api::kNtNotSupported ? api::kOk : st;
}

Result CmsBPlusTable::SetObjectRecordPayload(CmsTrCtx* ctx, const CmsData* payload) {
    const uint8_t* bytes = nullptr;
    uint32_t length = 0;
    // A null payload is stored as an empty one, with a length of 0.
    if (payload != nullptr) {
        Refs3DataBytes(payload, &bytes, &length);
    }
    return StorePayload(ctx, bytes, length);
}

Result CmsBPlusTable::MsUpdateObjectRecordPayload(CmsTrCtx* ctx, const uint64_t* value) {
    // The eight bytes are stored as they lie in memory, in the byte order of the machine. A null
    // pointer empties the payload.
    return value != nullptr ? StorePayload(ctx, reinterpret_cast<const uint8_t*>(value), 8)
                            : StorePayload(ctx, nullptr, 0);
}

Result CmsBPlusTable::StorePayload(CmsTrCtx* ctx, const uint8_t* bytes, uint32_t length) {
    api::IBaseLog* log = LogOfTable();
    ObjectRecordState& state = m_object;
    state.MemoryManager = MemoryManager();
    Result st = EnterTree(ctx);
    if (st != api::kOk) {
        return st;
    }
    // The saved data has a variable length: a small head followed by the old payload. A payload of
    // 24 bytes therefore asks for the head's size plus 24, and an empty one for the head alone.
    const uint32_t old = state.PayloadLength;
    SmsUndoRecord* record =
        ctx->AllocateUndo(this, kRefs3UndoObjectPayload, uint32_t(sizeof(SmsPayloadUndo)) + old, 0);
    if (record == nullptr) {
        return REFS_ERROR(log, api::kErrNoMemory, "fsrefs");
    }
    // AllocateUndo can answer with a marker in place of a record, and the saved bytes are written
    // only for a real record. They are filled in by hand here, so FormatUndoRecord gets no
    // payload.
    if (!IsRefs3UndoMarker(record)) {
        SmsPayloadUndo head{8, old};
        std::memcpy(record->SavedBytes(), &head, sizeof(head));
        if (old != 0) {
            std::memcpy(record->SavedBytes() + sizeof(head), state.Payload, old);
        }
    }
    ctx->FormatUndoRecord(record, nullptr, nullptr);
    if ((TableFlags() & kRefs3BtObjectTracked) == 0) {
        // Only tables tracked by the object table have a record to write.
        return api::kOk;
    }
    st = EnqueueTreeUpdate(nullptr, 1);
    if (st == api::kOk && m_composite != nullptr) {
        st = m_composite->ReserveForObjectTableUpdate(ctx);
        if (st == api::kNtNotSupported) {
            st = api::kOk;
        }
    }
    if (st != api::kOk) {
        return st;
    }
    // The buffer is replaced only when it is missing or too small, and it never shrinks in this
    // method. A length of 13 takes 16 bytes, and an empty payload still gets 8, so that the
    // pointer is not null. Roll-back depends on this: it copies the old bytes into whatever buffer
    // is present and needs its capacity to be at least the old length.
    if (length > state.PayloadCapacity || state.Payload == nullptr) {
        const uint32_t capacity = uint32_t(RefsAlign8(length == 0 ? 8 : length));
        auto* buffer = static_cast<uint8_t*>(MemoryManager()->Malloc(capacity));
        if (buffer == nullptr) {
            return REFS_ERROR(log, api::kErrNoMemory, "fsrefs");
        }
        // The old buffer is freed only after the new one was obtained, so lack of memory leaves
        // the old payload whole. Its bytes are not carried over, because the new payload replaces
        // all of them.
        MemoryManager()->Free(state.Payload);
        state.Payload = buffer;
        state.PayloadCapacity = capacity;
    }
    if (length != 0) {
        std::memcpy(state.Payload, bytes, length);
    }
    state.PayloadLength = length;
    SetTableFlags(kRefs3BtPayloadChanged);
    return api::kOk;
}

// ---- roll-back of the table-wide records ----

Result CmsBPlusTable::UndoTableOperation(CmsTrCtx* ctx, SmsUndoRecord* record) {
    switch (record->Operation) {
        case kRefs3UndoProcessedDeleteQueue:
            ProcessUndoProcessedDeleteQueue(ctx, record->SavedBytes(), false);
            return api::kOk;
        // Only the table's own marks are taken back here. The queued pages have undo records of
        // their own, handled by the case above. The reserved log space and the deleted table count
        // are lowered only when their flags say that they were raised, and both stop at zero.
        case kRefs3UndoDeleteTable:
            ClearTableFlags(kRefs3BtDeleted);
            if ((TableFlags() & kRefs3BtLogReserved) != 0) {
                m_object.ReservedLogSpace =
                    m_object.ReservedLogSpace > 4096 ? m_object.ReservedLogSpace - 4096 : 0;
                ClearTableFlags(kRefs3BtLogReserved);
            }
            if ((TableFlags() & kRefs3BtDeleteCounted) != 0 && m_composite != nullptr &&
                m_composite->GetVolume() != nullptr) {
                uint64_t& count = m_composite->GetVolume()->DeletedTableCount();
                count = count != 0 ? count - 1 : 0;
                ClearTableFlags(kRefs3BtDeleteCounted);
            }
            return api::kOk;
        // The in-memory copies are restored first. If the root then cannot be pinned, the table
        // object already shows the old setting and the status tells the caller that the page was
        // not reached.
        case kRefs3UndoIntegrity: {
            SmsIntegrityUndo old;
            std::memcpy(&old, record->SavedBytes(), sizeof(old));
            m_streamChecksumType = old.StreamChecksumType;
            if (old.Enforced != 0) {
                SetTableFlags(kRefs3BtIntegrity);
            } else {
                ClearTableFlags(kRefs3BtIntegrity);
            }
            SmsLookupStack stack{};
            InitializeLookupStack(&stack);
            SmsIndexRoot* root = nullptr;
            const Result st = PinOwnRootForWrite(ctx, &stack, &root);
            if (st != api::kOk) {
                return st;
            }
            root->StreamChecksumType = old.StreamChecksumType;
            if (old.Enforced != 0) {
                root->RootFlags |= kRefs3RootIntegrity;
            } else {
                root->RootFlags &= uint16_t(~kRefs3RootIntegrity);
            }
            UnpinStack(ctx, &stack);
            return api::kOk;
        }
        // Having had no prior id is restored by freeing the buffer and clearing the pointer,
        // because SetParentObjectId takes a null pointer to mean just that. Each of the three
        // flags is then set or cleared to match its saved bit, so a flag raised by the undone call
        // does not remain.
        case kRefs3UndoParentIdentifier: {
            SmsParentIdUndo undo;
            std::memcpy(&undo, record->SavedBytes(), sizeof(undo));
            std::memcpy(&m_object.ParentId, undo.OldId, 16);
            if ((undo.Flags & kRefs3ParentUndoNoPrior) != 0) {
                if (m_object.PriorParentId != nullptr) {
                    MemoryManager()->Free(m_object.PriorParentId);
                    m_object.PriorParentId = nullptr;
                }
            } else if (m_object.PriorParentId != nullptr) {
                std::memcpy(m_object.PriorParentId, undo.PriorId, 16);
            }
            const struct {
                uint8_t bit;
                uint32_t flag;
            } flags[] = {{kRefs3ParentUndoHadId, kRefs3BtHasParentId},
                         {kRefs3ParentUndoChanged, kRefs3BtParentIdChanged},
                         {kRefs3ParentUndoMode, kRefs3BtParentIdMode}};
            for (const auto& f : flags) {
                if ((undo.Flags & f.bit) != 0) {
                    SetTableFlags(f.flag);
                } else {
                    ClearTableFlags(f.flag);
                }
            }
            return api::kOk;
        }
        // The old bytes go back into the present buffer, without an allocation that could fail
        // during a roll-back. An old payload longer than that buffer is refused before the copy.
        case kRefs3UndoObjectPayload: {
            SmsPayloadUndo head;
            std::memcpy(&head, record->SavedBytes(), sizeof(head));
            if (head.OldLength > m_object.PayloadCapacity) {
                return head.OldLength == 0 ? api::kOk : api::kNtCorruptTable;
            }
            if (head.OldLength != 0) {
                std::memcpy(m_object.Payload, record->SavedBytes() + sizeof(head), head.OldLength);
            }
            m_object.PayloadLength = head.OldLength;
            return api::kOk;
        }
        default:
            return api::kNtInvalidParameter;
    }
}

// ---- the dirty range table ----

namespace {

// The region row of the unit: its key (start, 512) as the row's first 16
// data bytes.
CmsRow RegionRow(SmsDirtyRegion* region) {
    return CmsRow(region, 16, region, sizeof(SmsDirtyRegion));
}

bool UnitIsDirty(const SmsDirtyRegion* region, uint64_t unit) {
    // The unit is counted from the start of the region, not of the table, and must be less than
    // the number of units in a region. Unit 13 is bit 5 of byte 1.
    return (region->Bits[unit / 8] & (1u << (unit % 8))) != 0;
}

}  // namespace

Result CmsBPlusTable::InitializeDirtyRangeTable(CmsTrCtx* ctx) {
    // The table is made on first use. SetRangeDirty and ReturnFirstCleanRange call this before
    // anything else, because CreateDirtyLockRegion and PinDirtyRegion use the table pointer
    // without a test. Once the table exists, the call returns without entering the tree again.
    if (m_dirtyRangeTable != nullptr) {
        return api::kOk;
    }
    Result st = EnterTree(ctx);
    if (st == api::kOk) {
        st = EnqueueTreeUpdate(ctx, 0);
    }
    if (st != api::kOk) {
        return st;
    }
    m_dirtyRangeTable = new (MemoryManager()) CmsAvlTable(MemoryManager(), &kDirtyRangeProperty);
    if (m_dirtyRangeTable == nullptr) {
        return REFS_ERROR(LogOfTable(), api::kErrNoMemory, "fsrefs");
    }
    return api::kOk;
}

Result CmsBPlusTable::CreateDirtyLockRegion(CmsTrCtx* ctx, const RANGE& range,
                                            SmsQuickIndex* quick) {
    Result st = EnqueueTreeUpdate(ctx, 0);
    if (st != api::kOk) {
        return st;
    }
    SmsDirtyRegion region{};
    // The start is rounded down to a whole region, which needs the region size to be a power of
    // two. With 512 units, a range starting at 1300 gets the region at 1024. The new region has
    // all its bits clear, so creating it does not make a unit dirty.
    region.Start = range.Start & ~(kRefs3DirtyRegionUnits - 1);
    region.Units = kRefs3DirtyRegionUnits;
    const CmsRow row = RegionRow(&region);
    const SmsPropertyDef* def = m_dirtyRangeTable->PropertyDef();
    if (def != nullptr && (def->PropertyFlags & kRefs3PropertyMetaKeys) != 0) {
        st = m_dirtyRangeTable->InsertMetaRow(ctx, &row, 0, kRefs3DirtyRegionZeroTail, quick,
                                              nullptr);
    } else {
        st = m_dirtyRangeTable->AddToIndex(ctx, &row, 0, kRefs3DirtyRegionZeroTail, quick, nullptr,
                                           nullptr, 0);
    }
    // A row that exists already is as good as a new one, since the caller wants the region to be
    // there and looks it up again.
    return st == kNtRowExists ? api::kOk : st;
}

// The region holding the unit, pinned in place (its bytes live in the
// in-memory table's node); null with the status when there is none.
Result CmsBPlusTable::PinDirtyRegion(CmsTrCtx* ctx, uint64_t unit, bool create,
                                     SmsDirtyRegion** region) {
    uint64_t key[2] = {unit & ~(kRefs3DirtyRegionUnits - 1), kRefs3DirtyRegionUnits};
    const CmsKey k{16, reinterpret_cast<const uint8_t*>(key)};
    // Two rounds are enough: the first finds the region or creates it, and the second finds the
    // one just created. Without create, a missing region comes back as kNtNotFound, which
    // ReturnFirstCleanRange reads as "no dirty unit here".
    for (uint32_t attempt = 0; attempt < 2; ++attempt) {
        CmsRow row;
        Result st = m_dirtyRangeTable->PinInIndex(ctx, &k, 0, &row, nullptr, nullptr);
        if (st == api::kOk) {
            // The caller gets a pointer into the row and reads and writes the whole region through
            // it, so a shorter row must be refused or the access would run past its end.
            if (row.ValueLength < sizeof(SmsDirtyRegion)) {
                return api::kNtCorruptTable;
            }
            *region = reinterpret_cast<SmsDirtyRegion*>(const_cast<uint8_t*>(row.Value));
            return api::kOk;
        }
        if (st != api::kNtNotFound || !create) {
            return st;
        }
        st = CreateDirtyLockRegion(ctx, RANGE{unit, 1}, nullptr);
        if (st != api::kOk) {
            return st;
        }
    }
    return api::kNtNotFound;
}

Result CmsBPlusTable::SetRangeDirty(CmsTrCtx* ctx, RANGE* range, bool dirty,
                                    SmsQuickIndex* /*quick*/) {
    Result st = InitializeDirtyRangeTable(ctx);
    if (st != api::kOk) {
        return st;
    }
    // The transaction remembers one span that covers the dirty ranges it is given, gaps included:
    // 100 to 110 and then 300 to 310 become start 100 and length 210. The first range also takes a
    // reference on this table for the transaction. Clearing units does not narrow the span.
    if (dirty && range->Length != 0) {
        if (ctx->DirtyRangeTable == nullptr) {
            ctx->DirtyRangeTable = this;
            AddRef();
            ctx->DirtyRange = *range;
        } else {
            const uint64_t start =
                ctx->DirtyRange.Start < range->Start ? ctx->DirtyRange.Start : range->Start;
            const uint64_t end0 = ctx->DirtyRange.Start + ctx->DirtyRange.Length;
            const uint64_t end1 = range->Start + range->Length;
            ctx->DirtyRange = RANGE{start, (end0 > end1 ? end0 : end1) - start};
        }
    }
    // The caller's range is used up region by region. Start 500 and length 20 are done as 12 units
    // in the region at 0 and 8 in the region at 512. On success the length ends at 0; after an
    // error the range describes the part not yet done.
    while (range->Length != 0) {
        SmsDirtyRegion* region = nullptr;
        st = PinDirtyRegion(ctx, range->Start, true, &region);
        if (st != api::kOk) {
            return st;
        }
        const uint64_t first = range->Start - region->Start;
        uint64_t count = kRefs3DirtyRegionUnits - first;
        if (count > range->Length) {
            count = range->Length;
        }
        for (uint64_t u = first; u < first + count; ++u) {
            const uint8_t bit = uint8_t(1u << (u % 8));
            if (dirty) {
                region->Bits[u / 8] |= bit;
            } else {
                region->Bits[u / 8] &= uint8_t(~bit);
            }
        }
        range->Start += count;
        range->Length -= count;
    }
    return api::kOk;
}

Result CmsBPlusTable::ReturnFirstCleanRange(CmsTrCtx* ctx, RANGE* range, RANGE* clean, bool* found,
                                            SmsQuickIndex* /*quick*/) {
    *found = false;
    *clean = RANGE{0, 0};
    Result st = InitializeDirtyRangeTable(ctx);
    if (st != api::kOk) {
        return st;
    }
    // One region is looked at in each round: first past the dirty units, then along the clean
    // ones. A clean run ends at the region's edge even if the next region is clean too. With no
    // regions stored, a search of start 500 and length 100 answers start 500 and length 12.
    while (range->Length != 0) {
        const uint64_t regionStart = range->Start & ~(kRefs3DirtyRegionUnits - 1);
        const uint64_t regionEnd = regionStart + kRefs3DirtyRegionUnits;
        const uint64_t end = range->Start + range->Length;
        const uint64_t stop = end < regionEnd ? end : regionEnd;
        SmsDirtyRegion* region = nullptr;
        st = PinDirtyRegion(ctx, range->Start, false, &region);
        // A missing region is not an error here. The pointer stays null, and the whole part of the
        // range inside that region counts as clean.
        if (st != api::kOk && st != api::kNtNotFound) {
            return st;
        }
        uint64_t u = range->Start;
        if (region != nullptr) {
            while (u < stop && UnitIsDirty(region, u - regionStart)) {
                ++u;
            }
        }
        if (u < stop) {
            uint64_t v = u;
            while (v < stop && (region == nullptr || !UnitIsDirty(region, v - regionStart))) {
                ++v;
            }
            *clean = RANGE{u, v - u};
            *found = true;
            return api::kOk;
        }
        // The rest of the range after a fully dirty part. When no clean unit is left, the loop
        // ends with a length of 0 and the answer is success with found still false.
        range->Length = end - stop;
        range->Start = stop;
    }
    return api::kOk;
}

Result CmsBPlusTable::EmptyDirtyRangeTable(CmsTrCtx*) {
    if (m_dirtyRangeTable != nullptr) {
        // Only the rows go; the table object stays, so the next use does not have to create it
        // again. Region pointers obtained from PinDirtyRegion must not be used after this.
        m_dirtyRangeTable->Lite().DeleteAll();
    }
    return api::kOk;
}

// ---- optimisation and the tree update's director rows ----

void CmsBPlusTable::OptimizeBPlusTableContents(CmsTrCtx* ctx) {
    // Without delayed pages or cache state there is nothing to optimise, and the commit below is
    // not made either.
    if ((m_stateFlags & kRefs3BtStateDelayedPages) == 0 || CacheInfo() == nullptr) {
        return;
    }
    OptimizeTablePages(ctx, nullptr, nullptr, DelayedPageCount());
    (void)ctx->Commit();
}

void CmsBPlusTable::OptimizeTablePages(CmsTrCtx* ctx, const SmsWritePlan* plan, SmsPage*,
                                       uint32_t count) {
    // Only stream run tables optimise their pages, through the stream
    // layer; every other table's listed pages (and its list) stay as they
    // are. The marks are cleared so a later pass does not look again.
    // Merging may list more pages; they are past the count taken here.
    if ((TableFlags() & kRefs3BtRunTable) == 0) {
        return;
    }
    if (plan != nullptr && !ShouldVerbTable(plan, 6, nullptr)) {
        return;
    }
    const uint32_t listed = DelayedPageCount();
    for (uint32_t i = 0; i < count && i < listed; ++i) {
        // With a plan, the master's list is shared with other tables and only this table's entries
        // are handled. Without one, the loop looks at all listed pages and the whole list is
        // cleared afterwards.
        if (plan != nullptr && m_master->m_delayed.Items[i].Table != this) {
            continue;
        }
        SmsPage* page = DelayedPage(i);
        if (page == nullptr) {
            continue;
        }
        // The item is copied because a merge may add to the list while it is in use. The key it
        // points to is still owned by the list and is freed only by the clean-up after this loop.
        const DelayedList::Item item = m_master->m_delayed.Items[i];
        // The leaf is the bucket the search at level 0 reaches: a run table
        // embedded in its parent's page does not give that page its level.
        const bool candidate = ctx != nullptr && item.Table == this && page->IsDirty(uint32_t{0}) &&
                               page->DeletedGeneration == 0 && page->OptimizeMark != 0;
        // The mark is cleared and the pin dropped before the merge starts. The merge finds the
        // leaf again by key, so it does not depend on this page staying where it was. Whether the
        // page qualifies was worked out above, while the mark could still be read.
        page->OptimizeMark = 0;
        page->Unpin(nullptr, kRefs3UnpinDrop | kRefs3UnpinBypassSlots);
        if (candidate) {
            // A failed merge aborts its own action and leaves the runs as
            // they were: nothing to hand on.
            (void)OptimizeRunPageAt(ctx, CmsKey{item.KeyLength, item.Key});
        }
    }
    if (plan == nullptr) {
        ClearDelayedProcessList(nullptr);
        return;
    }
    // Off the list: this table's entries (looked at above, or listed by
    // the merges) and those whose pages are gone. Entries of other tables
    // are only compared, never followed: their tables may be gone.
    DelayedList& list = m_master->m_delayed;
    uint32_t kept = 0;
    // This runs to the list's present count, not to the count taken before the merges, so entries
    // the merges added are removed as well. Kept entries take their key pointer with them; only
    // the keys of dropped entries are freed.
    for (uint32_t i = 0; i < list.Count; ++i) {
        SmsPage* page = DelayedPage(i);
        const bool mine = list.Items[i].Table == this;
        if (page != nullptr) {
            if (mine) {
                page->Flags &= ~kRefs3PageDelayedProcess;
                page->OptimizeMark = 0;
            }
            page->Unpin(nullptr, kRefs3UnpinDrop | kRefs3UnpinBypassSlots);
        }
        if (mine || page == nullptr) {
            if (list.MemoryManager != nullptr) {
                list.MemoryManager->Free(list.Items[i].Key);
            }
            continue;
        }
        list.Items[kept++] = list.Items[i];
    }
    list.Count = kept;
    ClearStateFlags(kRefs3BtStateDelayedPages);
}

Result CmsBPlusTable::OptimizeRunPageAt(CmsTrCtx* ctx, const CmsKey& key) {
    Result st = EnterTree(ctx);
    if (st != api::kOk) {
        return st;
    }
    SmsLookupStack* stack = nullptr;
    st = ctx->PopLookupStack(&stack);
    if (st != api::kOk) {
        return st;
    }
    InitializeLookupStack(stack);
    bool hit = false;
    // An empty key cannot be searched for, so the search then asks for the first entry instead.
    // The hit result is not looked at: the key may have gone since the page was listed, and the
    // leaf the search ends on is what gets optimised.
    const bool keyed = key.Length != 0;
    st = FindFirstIndexEntry(ctx, keyed ? &key : nullptr, stack,
                             kRefs3FindWrite | (keyed ? 0u : kRefs3FindFirst), 0, &hit, nullptr,
                             nullptr);
    if (st == api::kOk && stack->Header != nullptr) {
        st = CmsStream::OptimizeRunTablePage(ctx, this, stack);
    }
    // The stack is cleaned and returned after a failed search too, because it was taken from the
    // transaction's pool.
    ctx->CleanupLookupStack(stack);
    ctx->PushLookupStack(stack);
    return st;
}

void CmsBPlusTable::UpdateParentDirectorRow(CmsTrCtx* ctx, SmsPage* page, uint8_t level,
                                            const CmsRow* row) {
    // The root page has no row in a parent, so there is nothing to update. The call returns
    // without marking the page, as it does for a row too short to hold the head of a page
    // reference.
    if (page == nullptr || row == nullptr || row->ValueLength < LcnWithChecksum::kHeadSize ||
        (m_composite != nullptr && m_composite->IsRootPage(page))) {
        return;
    }
    SmsIndexHeader* header = nullptr;
    SmsIndexEntry* entry = nullptr;
    CmsRow first;
    // The page's first key leads to its row in the parent. The method returns no status, so from
    // here on a failure is left on the page as the kRefs3PageParentNotUpdated flag.
    const Result found = page->FindHeaderAndFirstIndexEntry(&header, &entry, &first);
    if (found != kRefs3FirstEntryFound && found != kRefs3FirstEntryEmptyKey) {
        page->Flags |= kRefs3PageParentNotUpdated;
        return;
    }
    SmsLookupStack* stack = nullptr;
    if (ctx->PopLookupStack(&stack) != api::kOk) {
        page->Flags |= kRefs3PageParentNotUpdated;
        return;
    }
    InitializeLookupStack(stack);
    bool hit = false;
    const bool keyed = found == kRefs3FirstEntryFound && first.Key.Length != 0;
    // The search stops one level above the page: for a leaf at level 0 it ends in the bucket at
    // level 1, on the entry that refers to the leaf. A page whose first key is empty is looked for
    // as the first entry.
    const Result st = FindFirstIndexEntry(ctx, keyed ? &first.Key : nullptr, stack,
                                          kRefs3FindWrite | (keyed ? 0u : kRefs3FindFirst),
                                          int8_t(level + 1), &hit, nullptr, nullptr);
    SmsIndexEntry* director = st == api::kOk ? stack->Entry : nullptr;
    // The row is overwritten in place and cannot grow, so the new value must fit in the data
    // already there. An entry with 48 bytes takes a value of 40, and its last 8 bytes stay as they
    // are. A value that is too long, or a compact entry, leaves the parent untouched and marks the
    // page.
    if (director == nullptr || director->IsCompact() || director->DataLen() < row->ValueLength) {
        page->Flags |= kRefs3PageParentNotUpdated;
    } else {
        std::memcpy(director->DataBytes(), row->Value, row->ValueLength);
        stack->Page->ModificationCount += 1;
    }
    ctx->CleanupLookupStack(stack);
    ctx->PushLookupStack(stack);
}

}  // namespace VOZD
