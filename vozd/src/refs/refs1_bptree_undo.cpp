// Undo records of a B+ table and their rollback; root data, integrity
// settings, reparenting, table deletion and the delete queue.
#include <cstring>

#include "vozd/src/refs/refs1_alloc.h"
#include "vozd/src/refs/refs1_bptree.h"
#include "vozd/src/refs/refs1_bptree_undo.h"
#include "vozd/src/refs/refs1_bptree_update.h"
#include "vozd/src/refs/refs1_bptree_write.h"
#include "vozd/src/refs/refs1_fs.h"
#include "vozd/src/refs/refs1_page.h"
#include "vozd/src/refs/refs1_rangemap.h"
#include "vozd/src/refs/refs1_root.h"
#include "vozd/src/refs/refs1_schema.h"
#include "vozd/src/refs/refs1_trctx.h"

namespace VOZD {

namespace {

// Makes the undo records that table changes leave with the transaction, and plays them back on
// rollback. A change gets its record from AllocateUndo, and FormatUndoRecord then saves the old
// bytes and the lookup stack, counts a hold on the pages and links the record into the context,
// which owns it from then on. UndoBPlusOperation switches on the record's operation and reverses
// the change together with the table's row and page counts. With undo switched off, a shared
// marker stands in for the record, so code that handles records has to tell null, marker and real
// record apart.
const char* const kSource = "fsrefs";

// The row points into the record's saved bytes and copies nothing, so it lives no longer than the
// record. Call it only after SavedEntryValid has passed.
CmsRow SavedRow(SmsUndoRecord1* record) {
    const auto* e = reinterpret_cast<const SmsIndexEntry1*>(record->Data);
    return CmsRow(e->KeyBytes(), e->KeyLength, e->DataBytes(), e->DataLength);
}

// The saved entry lies whole inside the saved bytes.
bool SavedEntryValid(const SmsUndoRecord1* record) {
    // The size test comes first because the lengths read below lie in the entry's fixed part; a
    // shorter record would be read past its end.
    if (record->Data == nullptr || record->DataLength < SmsIndexEntry1::kFixedSize) {
        return false;
    }
    const auto* e = reinterpret_cast<const SmsIndexEntry1*>(record->Data);
    return e->Length <= record->DataLength && e->FitsIn(record->DataLength);
}

// Level 0 is the leaf level. Rollback uses this to change the row count for leaf entries only,
// since entries of index nodes are not rows.
bool IsLeaf(const SmsLookupStack1& stack) {
    return stack.Node != nullptr && stack.Node->Level == 0;
}

}  // namespace

SmsUndoRecord1* CmsBPlusTable1::AllocateUndo(CmsTrCtx1* ctx, uint32_t operation, uint32_t length,
                                             uint32_t dataOffset) {
    // Three results are possible: null when memory ran out, the marker when the context keeps no
    // undo, or a real record. Callers treat null alone as failure and may pass the marker on to
    // FormatUndoRecord and FreeUndo.
    if ((ctx->Flags & kRefs1CtxNoUndo) != 0) {
        return kRefs1UndoMarker;
    }
    // Header and saved bytes share one block, so one Free ends both. The length is rounded up for
    // the block only: 13 bytes take 16, while DataLength stays 13 and later copies are exact.
    size_t bytes = sizeof(SmsUndoRecord1) + Refs1Align8(length);
    void* block = MemoryManager()->Malloc(bytes, api::kMallocZero);
    if (block == nullptr) {
        return nullptr;
    }
    std::memset(block, 0, bytes);
    auto* record = static_cast<SmsUndoRecord1*>(block);
    record->Operation = operation;
    record->Table = this;
    record->DataLength = length;
    // A record without saved bytes keeps Data null, which the undo cases test before they read it.
    if (length != 0) {
        record->Data = record->SavedBytes();
        record->DataOffset = dataOffset;
    }
    return record;
}

void CmsBPlusTable1::FreeUndo(SmsUndoRecord1* record) {
    // The marker is no heap block and must not reach Free. Null is accepted, so callers can clear
    // their pointer after linking the record and still call this on every path.
    if (record != nullptr && !IsRefs1UndoMarker(record)) {
        MemoryManager()->Free(record);
    }
}

void CmsBPlusTable1::FormatUndoRecord(CmsTrCtx1* ctx, SmsUndoRecord1* record,
                                      SmsLookupStack1* stack, const void* source) {
    if (record == nullptr || IsRefs1UndoMarker(record)) {
        return;
    }
    record->Table = this;
    if (stack != nullptr) {
        uint32_t op = record->Operation;
        record->MarkKind[0] = op == kRefs1UndoNewPage ? kRefs1MarkUpdate : 3;
        record->MarkKind[1] = kRefs1MarkUpdate;
        record->MarkKind[2] = kRefs1MarkUpdate;
        // Pages[0] is the page before the change and Pages[1], set below, the copy that took its
        // place. Undoing a root collapse reads its child from the first, undoing a root push from
        // the second. The hold count keeps the page record for as long as the undo record may need
        // it.
        record->Pages[0] = stack->OldPage;
        if (stack->OldPage != nullptr) {
            ++stack->OldPage->UndoHolds;
        }
        record->Pages[1] = nullptr;
        record->Pages[2] = nullptr;
        // The whole stack is copied, since the caller clears or reuses its own; rollback works
        // from the node and position saved here.
        record->Stack = *stack;
        // Marks records whose place may be searched again by key. Allocator tables and the three
        // page operations are left out, and the page has to be a leaf of this table, unless the
        // table has no level above its root.
        if ((m_tableFlags & kRefs1BtAllocatorTable) == 0 && op != kRefs1UndoAllocateClusters &&
            op != kRefs1UndoNewPage && op != kRefs1UndoCollapseFreedPage &&
            stack->Page != nullptr &&
            ((stack->Page->LevelMark == 0 && stack->Page->Table == this) || m_height == 0)) {
            record->UndoFlags |= kRefs1UndoFindByKey;
        }
        if (stack->Page != nullptr && stack->Page != stack->OldPage) {
            record->Pages[1] = stack->Page;
            ++stack->Page->UndoHolds;
            if (stack->Page->BaseCopy != nullptr && stack->Page->BaseCopy == stack->OldPage) {
                record->MarkKind[1] = 5;
            }
        }
    }
    // The source is the start of the area, not of the changed bytes, as DataOffset is added here.
    // With offset 16 and length 8, source bytes 16 to 23 are saved. This has to run before the
    // caller overwrites them.
    if (source != nullptr && record->DataLength != 0 && record->Data != nullptr) {
        std::memcpy(record->Data, static_cast<const uint8_t*>(source) + record->DataOffset,
                    record->DataLength);
    }
    // From here on the context owns the record; a caller that freed it as well would free it
    // twice.
    ctx->LinkUndoRecord(record);
    // The record names the table, so it takes a reference that keeps a freshly created table alive
    // until the record is dealt with.
    if (record->Operation == kRefs1UndoCreateTable) {
        AddRef();
    }
}

// Undoes one record. Positions in the records fit the node only as it was right after the change,
// so records must come newest first. A place that no longer fits gives kNtCorruptTable before the
// node is touched, and an operation without a case here counts as done.
Result CmsBPlusTable1::UndoBPlusOperation(CmsTrCtx1* ctx, SmsUndoRecord1* record) {
    uint32_t op = record->Operation;
    SmsLookupStack1& stack = record->Stack;
    Result st = api::kOk;
    // The dispatch found the place again: by key (the stack), or in the
    // recorded page, where the slot names the entry (a later compaction may
    // have moved it; later changes are already undone).
    bool byKey =
        (record->UndoFlags & kRefs1UndoFindByKey) != 0 &&
        (op == kRefs1UndoDeleteEntry || op == kRefs1UndoInsertEntry || op == kRefs1UndoUpdateEntry);
    // A position equal to the slot count is a valid place to insert at but names no entry, so
    // Entry becomes null there. The cases that need an existing entry test for that.
    if (!byKey && stack.Node != nullptr) {
        stack.Entry =
            stack.Position < stack.Node->SlotCount ? stack.Node->EntryAt(stack.Position) : nullptr;
    }
    switch (op) {
        case kRefs1UndoDeleteEntry:
        case kRefs1UndoDeleteEntryForced: {
            if (!SavedEntryValid(record) || stack.Node == nullptr) {
                return REFS_ERROR(ctx->Log(), api::kNtCorruptTable, kSource);
            }
            CmsRow row = SavedRow(record);
            // The position may equal the slot count, because a deleted last entry goes back behind
            // the others: with 5 slots left, position 5 is accepted and 6 is not. The free space
            // is checked first, as the row must fit without a split.
            if (stack.Position > stack.Node->SlotCount ||
                stack.Node->FreeBytes < SmsIndexEntry1::SizeFor(row.Key.Data, row.Key.Length,
                                                                row.Value, row.ValueLength) +
                                            4) {
                return REFS_ERROR(ctx->Log(), api::kNtCorruptTable, kSource);
            }
            st = InsertSimple(ctx, &row, &stack, 0, nullptr);
            if (st != api::kOk) {
                return st;
            }
            // The row count follows leaf rows only; an index entry put back leaves it alone.
            if (IsLeaf(stack) && !stack.Node->IsIndex()) {
                ++m_rowCount;
            }
            if ((record->UndoFlags & kRefs1UndoDirectorSwap) != 0) {
                SmsIndexHeader1* node = stack.Node;
                // With fewer than two entries there is no pair to swap. A nonzero SavedLevel then
                // restores the table height and the node's level together, as the two must agree,
                // and a remaining entry becomes the end entry.
                if (node->SlotCount < 2) {
                    if (record->SavedLevel != 0) {
                        m_height = record->SavedLevel;
                        node->Level = record->SavedLevel;
                        node->NodeFlags |= kRefs1NodeIndex;
                    }
                    if (node->SlotCount != 0) {
                        node->EntryAt(0)->Flags |= kRefs1EntryEnd;
                    }
                } else {
                    st = ctx->SwapDirectorData(node->EntryAt(node->SlotCount - 2),
                                               node->EntryAt(node->SlotCount - 1));
                }
            }
            return st;
        }
        case kRefs1UndoInsertEntry:
            if (stack.Node == nullptr || stack.Position >= stack.Node->SlotCount) {
                return REFS_ERROR(ctx->Log(), api::kNtCorruptTable, kSource);
            }
            // An inserted entry is undone by marking its slot deleted. The count is tested for
            // zero before it is lowered, as an unsigned count would wrap to a huge value.
            Refs1NodeMarkDeleted(stack.Node, stack.Node->EntryAt(stack.Position), stack.Position);
            if (IsLeaf(stack) && m_rowCount != 0) {
                --m_rowCount;
            }
            return api::kOk;
        case kRefs1UndoCollapseRoot: {
            // The child page still holds the entries the root took.
            SmsPage1* childPage = record->Pages[0];
            SmsIndexHeader1* child = Refs1ChildPageNode(childPage);
            if (child == nullptr || stack.Node == nullptr) {
                return REFS_ERROR(ctx->Log(), api::kNtCorruptTable, kSource);
            }
            // The rollback puts back a level even where new pushes are barred.
            uint32_t flags = ctx->Flags;
            ctx->Flags &= ~0x40000u;
            st = PushIndexRoot(ctx, stack.Node, &stack, child, childPage->Lcn);
            // Puts back the whole flags word, so nothing that was set or cleared during the push
            // stays with the context.
            ctx->Flags = flags;
            ++m_pageCount;
            return st;
        }
        case kRefs1UndoPushRoot: {
            SmsPage1* childPage = record->Pages[1];
            SmsIndexHeader1* child = Refs1ChildPageNode(childPage);
            if (child == nullptr || stack.Node == nullptr) {
                return REFS_ERROR(ctx->Log(), api::kNtCorruptTable, kSource);
            }
            // The root takes its old entries back from the child page, so the tree has one page
            // less afterwards.
            PopIndexRoot(stack.Node, child);
            if (m_pageCount != 0) {
                --m_pageCount;
            }
            return api::kOk;
        }
        case kRefs1UndoUpdateEntry:
        case kRefs1UndoRaiseDirector: {
            // The entry was found by the key search of the dispatch or through the slot lookup
            // above; either way it must exist, since the old row is written over it.
            if (!SavedEntryValid(record) || stack.Entry == nullptr) {
                return REFS_ERROR(ctx->Log(), api::kNtCorruptTable, kSource);
            }
            CmsRow row = SavedRow(record);
            UpdateSimple(&row, &stack, op == kRefs1UndoRaiseDirector);
            return api::kOk;
        }
        case kRefs1UndoMergeSiblings:
            // A merge took one page away, so undoing it counts one more. Reserved clusters are
            // handed back only if the record holds some.
            if (record->Data != nullptr && static_cast<ResrvUndo1*>(record->Data)->Clusters != 0) {
                m_container->GetVolume()->ProcessReservationUndo(
                    static_cast<ResrvUndo1*>(record->Data));
            }
            ++m_pageCount;
            return api::kOk;
        // The split had added a page, so the count drops by one, but not below zero.
        case kRefs1UndoBucketSplit:
            if (m_pageCount != 0) {
                --m_pageCount;
            }
            return api::kOk;
        case kRefs1UndoRootData: {
            SmsLookupStack1 rootStack{};
            uint8_t* data = nullptr;
            uint32_t length = 0;
            // The root is pinned anew for writing instead of going through the saved stack, which
            // does not say where the root data lies now.
            st = PinDataWithRoot(ctx, true, &data, &length, &rootStack, false);
            if (st == api::kOk) {
                // Added in 64 bits: offset 0xFFFFFFF0 with length 0x20 gives 0x100000010 and is
                // refused, where a 32-bit sum would wrap to 0x10 and pass.
                if (uint64_t(record->DataOffset) + record->DataLength > length) {
                    st = REFS_ERROR(ctx->Log(), api::kNtFileCorrupt, kSource);
                } else if (record->DataLength != 0) {
                    std::memcpy(data + record->DataOffset, record->Data, record->DataLength);
                }
            }
            CleanupLookupStack(ctx, &rootStack, st != api::kOk);
            return st;
        }
        case kRefs1UndoCollapseFreedPage:
            ++m_pageCount;
            return api::kOk;
        case kRefs1UndoDeleteQueue:
            if (record->Data == nullptr) {
                return api::kOk;
            }
            return ProcessUndoDeleteQueue(ctx, static_cast<SmsDetails1*>(record->Data), false);
        case kRefs1UndoReparent: {
            auto* undo = static_cast<SmsReparentUndoRecord1*>(record->Data);
            if (undo != nullptr && undo->Container != nullptr) {
                undo->Container->UndoReparent(*undo);
            }
            return api::kOk;
        }
        case kRefs1UndoDeleteTable:
            // Undoing a deletion only needs the marks cleared: DeleteTable leaves the pages where
            // they are, and they are dropped no earlier than the next tree update.
            m_tableFlags &= ~(kRefs1BtDeleted | kRefs1BtDeletedChild);
            return api::kOk;
        default:
            return api::kOk;
    }
}

Result CmsBPlusTable1::UpdateDataWithRoot(CmsTrCtx1* ctx, const void* data, uint32_t length,
                                          uint32_t offset) {
    // A write ending exactly at the root data's end is in bounds.
    if (uint64_t(offset) + length > m_propertyDef->RootDataSize) {
        return REFS_ERROR(ctx->Log(), api::kNtInvalidParameter, kSource);
    }
    // The record and the stack are obtained before the root is pinned, so running out of memory
    // leaves the root data unchanged.
    SmsUndoRecord1* record = AllocateUndo(ctx, kRefs1UndoRootData, length, offset);
    if (record == nullptr) {
        return REFS_ERROR(ctx->Log(), api::kErrNoMemory, kSource);
    }
    SmsLookupStack1* stack = nullptr;
    Result st = ctx->PopLookupStack(&stack);
    if (st != api::kOk || stack == nullptr) {
        FreeUndo(record);
        return REFS_ERROR(ctx->Log(), st != api::kOk ? st : api::kErrNoMemory, kSource);
    }
    // Cleared at once because the code at the end looks at both page pointers, even when EnterTree
    // fails before the stack is initialized.
    stack->Clear();
    do {
        st = EnterTree(ctx);
        if (st != api::kOk) {
            break;
        }
        InitializeLookupStack(stack);
        uint8_t* rootData = nullptr;
        uint32_t rootLength = 0;
        st = PinDataWithRoot(ctx, true, &rootData, &rootLength, stack, false);
        if (st != api::kOk) {
            break;
        }
        // The first check was against the schema's size. This one is against the length actually
        // found in the root, which decides what may be written.
        if (uint64_t(offset) + length > rootLength) {
            st = REFS_ERROR(ctx->Log(), api::kNtFileCorrupt, kSource);
            break;
        }
        SmsPage1* oldPage = stack->OldPage;
        // For the record alone, the page being written also stands in as the old page, so the
        // record holds just that page. The true old page goes back right after, since its pin
        // still has to be dropped below.
        stack->OldPage = stack->Page;
        FormatUndoRecord(ctx, record, stack, rootData);
        stack->OldPage = oldPage;
        // The record is linked and belongs to the context; null turns the FreeUndo below into a
        // no-op.
        record = nullptr;
        if (length != 0) {
            std::memcpy(rootData + offset, data, length);
        }
    } while (false);
    FreeUndo(record);
    // Both pointers may name one page, which then carries one pin to drop, not two.
    if (stack->OldPage != nullptr && stack->OldPage != stack->Page) {
        stack->OldPage->Unpin(ctx, 3);
    }
    if (stack->Page != nullptr) {
        stack->Page->Unpin(ctx, 3);
    }
    stack->Clear();
    ctx->PushLookupStack(stack);
    return st;
}

Result CmsBPlusTable1::SetIntegrityInformation(CmsTrCtx1* ctx,
                                               const MINSTORE_INTEGRITY_INFORMATION_BUFFER* info) {
    // kRefs1IntegrityKeep leaves the checksum kind as it is, but the enforcement flag is still set
    // or cleared from the caller's flags. The table's fields and the root record are changed side
    // by side, so they agree afterwards.
    uint16_t kind = info->ChecksumKind;
    if (kind != kRefs1IntegrityNone && kind != kRefs1IntegrityCrc64 &&
        kind != kRefs1IntegrityKeep) {
        return REFS_ERROR(ctx->Log(), api::kNtInvalidParameter, kSource);
    }
    Result st = EnterTree(ctx);
    if (st != api::kOk) {
        return st;
    }
    SmsIndexRoot1* root = nullptr;
    SmsIndexRoot1* previousRoot = nullptr;
    SmsPage1* page = nullptr;
    SmsPage1* previousPage = nullptr;
    st = m_container->PrepareWriteRoot(ctx, this, &root, &previousRoot, 0x10, &page, &previousPage);
    if (st == api::kOk && root != nullptr) {
        if (kind != kRefs1IntegrityKeep) {
            m_integrityKind = uint8_t(kind);
            root->IntegrityKind = kind;
        }
        if ((info->Flags & kRefs1IntegrityNotEnforced) != 0) {
            root->Flags |= kRefs1RootNotEnforced;
            m_integrityNotEnforced = 1;
        } else {
            root->Flags &= uint16_t(~kRefs1RootNotEnforced);
            m_integrityNotEnforced = 0;
        }
    }
    // PrepareWriteRoot may return the same page twice, so the old one is unpinned only when it
    // differs. This also runs after a failure, as either page may have been set by then.
    if (previousPage != nullptr && previousPage != page) {
        previousPage->Unpin(ctx, 3);
    }
    if (page != nullptr) {
        page->Unpin(ctx, 3);
    }
    return st;
}

Result CmsBPlusTable1::MsReparentChildTable(CmsTrCtx1* ctx, CmsEmbeddedContainer* container,
                                            CmsBPlusTable1* newParent, const CmsKey* key) {
    SmsUndoRecord1* record =
        AllocateUndo(ctx, kRefs1UndoReparent, sizeof(SmsReparentUndoRecord1), 0);
    if (record == nullptr) {
        return REFS_ERROR(ctx->Log(), api::kErrNoMemory, kSource);
    }
    if (IsRefs1UndoMarker(record)) {
        // Without a record there is nothing to undo the move with.
        return REFS_ERROR(ctx->Log(), api::kNtNotSupported, kSource);
    }
    // Linked while its bytes are still zero. Rollback skips a record whose Container is null, so a
    // move that fails before filling it in leaves nothing to undo.
    FormatUndoRecord(ctx, record, nullptr, nullptr);
    return container->Reparent(ctx, this, static_cast<SmsReparentUndoRecord1*>(record->Data),
                               newParent, *key);
}

// Marks the table as deleted and leaves its pages to the next tree update. Each step that can fail
// comes before the mark, so a table whose deletion failed is not marked. A null context skips the
// tree entry, the allocator work and the undo record.
Result CmsBPlusTable1::DeleteTable(CmsTrCtx1* ctx) {
    if (ctx != nullptr) {
        Result st = EnterTree(ctx);
        if (st != api::kOk) {
            return st;
        }
    }
    Result st = EnqueueTreeUpdate(ctx, 0);
    if (st != api::kOk && (ctx != nullptr || CacheInfo() != nullptr)) {
        return st;
    }
    if (ctx != nullptr) {
        if ((m_tableFlags & kRefs1BtHasObjectRecord) != 0) {
            st = m_container->ReserveForObjectTableUpdate(ctx);
            if (st != api::kOk) {
                return st;
            }
        }
        // Only a table's own allocator goes with it, never the volume's.
        if (m_baseTable == this && m_allocator != nullptr &&
            (m_allocator->Flags() & kRefs1AllocVolume) == 0) {
            st = m_allocator->DeleteAllRegions(ctx);
            if (st != api::kOk) {
                return st;
            }
        }
        if ((ctx->Flags & kRefs1CtxNoUndo) == 0) {
            SmsUndoRecord1* record = AllocateUndo(ctx, kRefs1UndoDeleteTable, 0, 0);
            if (record == nullptr) {
                return REFS_ERROR(ctx->Log(), api::kErrNoMemory, kSource);
            }
            FormatUndoRecord(ctx, record, nullptr, nullptr);
        }
    }
    // The update reads this flag to drop the table's pages unwritten and to remove its row from
    // the object table.
    m_tableFlags |= kRefs1BtDeleted;
    return api::kOk;
}

// Climbs to the top table, then to the owner named in that table's bound-set record, and repeats
// until the owner is the table it started from. Null means no owner was found or 64 rounds did not
// settle; AddToDeleteQueue reports both as an invalid parameter.
CmsBPlusTable1* CmsBPlusTable1::DeleteQueueOwner() {
    CmsBPlusTable1* from = this;
    // Bounded: a ring of owners that never settles is a damaged state.
    for (uint32_t round = 0; round < 64; ++round) {
        CmsBPlusTable1* top = from->TopTable();
        SmsBindable1* bindable = top != nullptr ? top->Bindable() : nullptr;
        CmsBPlusTable1* owner =
            bindable != nullptr && bindable->Owner != nullptr ? bindable->Owner : top;
        if (owner == nullptr || owner == from) {
            return owner;
        }
        from = owner;
    }
    return nullptr;
}

Result CmsBPlusTable1::AddToDeleteQueue(CmsTrCtx1* ctx, const RANGE& range,
                                        SmsUndoRecord1** lastRecord) {
    CmsBPlusTable1* owner = DeleteQueueOwner();
    SmsBindable1* bindable = owner != nullptr ? owner->Bindable() : nullptr;
    if (bindable == nullptr || bindable->DeleteQueue == nullptr) {
        return REFS_ERROR(ctx->Log(), api::kNtInvalidParameter, kSource);
    }
    CmsRangeMap1* queue = bindable->DeleteQueue;
    // An empty range is refused, and so is one whose end wraps: start 0xFFFFFFFFFFFFFFFF with
    // length 2 ends at 1, below its start.
    if (range.Length == 0 || range.Start + range.Length < range.Start) {
        return REFS_ERROR(ctx->Log(), api::kNtInvalidParameter, kSource);
    }

    // Adjacent to the range queued last by the same caller: one record.
    if (lastRecord != nullptr && *lastRecord != nullptr && !IsRefs1UndoMarker(*lastRecord) &&
        (*lastRecord)->Data != nullptr) {
        auto* details = static_cast<SmsDetails1*>((*lastRecord)->Data);
        uint64_t s = details->RangeStart, n = details->RangeLength;
        uint64_t t = range.Start, m = range.Length;
        bool noWrap = s + n >= s && t + m >= t;
        if (noWrap && (s + n == t || t + m == s) && details->RangeMap == queue) {
            // Either side may touch. With 100 for 8 clusters queued, a new 108 for 4 gives start
            // 100 and length 12, and a new 96 for 4 also gives length 12 but start 96. The record
            // changes only after the map accepted the joined range, so it does not claim more than
            // was queued.
            uint64_t start = s < t ? s : t;
            SmsRangeMapEntry entry{start, n + m, start};
            Result st = queue->AddEntry(ctx, entry, nullptr);
            if (st != api::kOk) {
                return st;
            }
            details->RangeStart = start;
            details->RangeLength = n + m;
            return api::kOk;
        }
    }

    SmsRangeMapEntry entry{range.Start, range.Length, range.Start};
    if ((ctx->Flags & kRefs1CtxNoUndo) != 0) {
        return queue->AddEntry(ctx, entry, nullptr);
    }
    // Made through the owner, not this table, because the record's Table must be the one that
    // holds the queue; freeing and formatting go through the owner for the same reason.
    SmsUndoRecord1* record =
        owner->AllocateUndo(ctx, kRefs1UndoDeleteQueue, sizeof(SmsDetails1), 0);
    if (record == nullptr) {
        return REFS_ERROR(ctx->Log(), api::kErrNoMemory, kSource);
    }
    auto* details = static_cast<SmsDetails1*>(record->Data);
    details->RangeStart = range.Start;
    details->RangeLength = range.Length;
    details->RangeMap = queue;
    details->PreAllocated.Node = nullptr;
    if (queue->PreAllocateEntry(&details->PreAllocated) != api::kOk) {
        owner->FreeUndo(record);
        return REFS_ERROR(ctx->Log(), api::kErrNoMemory, kSource);
    }
    Result st = queue->AddEntry(ctx, entry, nullptr);
    if (st != api::kOk) {
        // The reserved node hangs off the record's bytes, so it has to go before the record is
        // freed.
        queue->CleanupPreAllocatedEntry(&details->PreAllocated);
        owner->FreeUndo(record);
        return st;
    }
    // Linked only once the range is in the map; a rollback therefore does not try to take out a
    // range that was not added.
    owner->FormatUndoRecord(ctx, record, nullptr, nullptr);
    if (lastRecord != nullptr) {
        *lastRecord = record;
    }
    return api::kOk;
}

Result CmsBPlusTable1::ProcessUndoDeleteQueue(CmsTrCtx1* ctx, SmsDetails1* details, bool commit) {
    Result st = api::kOk;
    if (details->RangeMap == nullptr) {
        return api::kOk;
    }
    if (!commit) {
        // Covers the range as it stands now, with everything later joined to it, so one record
        // takes back all the joined pieces.
        SmsRangeMapEntry entry{details->RangeStart, details->RangeLength, details->RangeStart};
        st = details->RangeMap->DeleteEntry(ctx, entry, &details->PreAllocated);
    }
    // At commit the range stays queued and nothing is discarded: the last
    // durable checkpoint may still name these clusters. They are discarded
    // and reused once the checkpoint that releases them is durable.
    details->RangeMap->CleanupPreAllocatedEntry(&details->PreAllocated);
    return st;
}

}  // namespace VOZD
