// Roll-back of the B+ table's row changes. Records are undone newest first,
// so each one meets its bucket exactly as the change left it; the record
// keeps the pages it names pinned, and its stack copy says where the change
// was. A record whose place does not look as expected is not applied at a
// stale place: it fails with api::kNtCorruptTable.
#include <cstring>

#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/refs3_bptree_write.h"
#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/refs3_page.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"

namespace VOZD {

namespace {

// Compares keys as raw bytes. The lengths are compared first, so memcmp never reads past the
// shorter key, and a key that is only a prefix of the other does not match.
bool SameKey(const SmsIndexEntry* a, const SmsIndexEntry* b) {
    return a->KeyLen() == b->KeyLen() &&
           std::memcmp(a->KeyBytes(), b->KeyBytes(), a->KeyLen()) == 0;
}

// The slot of the bucket whose entry has the saved entry's key: the
// recorded slot when it holds it, else a walk of the bucket.
bool FindSlotOf(const SmsIndexHeader* h, const SmsIndexEntry* saved, uint32_t hintSlot,
                uint32_t* slot) {
    // The hint is checked against KeyCount before EntryAt uses it, so a recorded slot that now
    // lies past the end simply falls through to the walk. *slot is written only when a match is
    // found.
    if (hintSlot < h->KeyCount && SameKey(h->EntryAt(hintSlot), saved)) {
        *slot = hintSlot;
        return true;
    }
    for (uint32_t i = 0; i < h->KeyCount; ++i) {
        if (SameKey(h->EntryAt(i), saved)) {
            *slot = i;
            return true;
        }
    }
    return false;
}

// Whether the saved bytes hold a whole entry.
bool SavedEntryFits(const SmsUndoRecord* record, uint32_t available) {
    // The fixed part has to be present before StoredLength can be read from it. The lower bound
    // below also matters: a stored length of 0 would pass the "stored <= available" test, yet
    // describes no entry.
    if (available < SmsIndexEntry::kFixedSize) {
        return false;
    }
    const auto* e = reinterpret_cast<const SmsIndexEntry*>(record->SavedBytes());
    const uint32_t stored = e->StoredLength();
    return stored >= SmsIndexEntry::kFixedSize && stored <= available && e->FitsIn(stored);
}

// Groups the operations whose row is absent from the tree while the change stands. RefindRow uses
// this to decide whether its search should miss or hit.
bool IsDeleteOperation(uint32_t operation) {
    return operation == kRefs3UndoDeleteEntry || operation == kRefs3UndoDeleteEntryForced ||
           operation == kRefs3UndoDeleteRangeRow;
}

// Rows of the leaves move between buckets when a later split or merge of
// the same transaction commits its action: such records find their row
// again by its key, and the record takes the pages the search pinned.
Result RefindRow(CmsTrCtx* ctx, SmsUndoRecord* record) {
    // Markers and records without kRefs3UndoFindByKey keep the place they recorded. A record
    // without a table also passes here with success; AbortRecord is the one that reports it, as
    // kNtInvalidParameter.
    if (IsRefs3UndoMarker(record) || (record->UndoFlags & kRefs3UndoFindByKey) == 0 ||
        record->Table == nullptr) {
        return api::kOk;
    }
    // A range-row delete uses only the first half of its data for this entry, so 200 saved bytes
    // give a limit of 100. For the other deletes the limit still includes the 8-byte trailer,
    // which UndoBPlusOperation subtracts when it checks again.
    const uint32_t available =
        IsDeleteOperation(record->Operation) && record->Operation == kRefs3UndoDeleteRangeRow
            ? record->DataLength / 2
            : record->DataLength;
    if (!SavedEntryFits(record, available)) {
        return api::kNtCorruptTable;
    }
    const auto* saved = reinterpret_cast<const SmsIndexEntry*>(record->SavedBytes());
    const CmsKey key{saved->KeyLen(), saved->KeyBytes()};
    CmsBPlusTable* table = record->Table;
    SmsLookupStack stack{};
    table->InitializeLookupStack(&stack);
    bool found = false;
    const Result st = table->FindFirstIndexEntry(
        ctx, &key, &stack, kRefs3FindWrite | kRefs3FindExact, 0, &found, nullptr, nullptr);
    // Undoing a delete needs the key to be missing, as a hit would mean putting in a second copy.
    // Undoing an insert or update needs the key to be there. Either mismatch is reported as
    // corruption, but a failure of the search itself takes precedence.
    const bool expected = !IsDeleteOperation(record->Operation);
    if (st != api::kOk || found != expected) {
        // The record has not been touched up to this point, so on failure only the new search's
        // stack is released and the record keeps its old pages and place.
        ctx->CleanupLookupStack(&stack);
        return st != api::kOk ? st : api::kNtCorruptTable;
    }
    for (SmsPage*& page : record->Pages) {
        if (page != nullptr) {
            page->Unpin(ctx, kRefs3UnpinCount | kRefs3UnpinDrop);
            page = nullptr;
        }
    }
    // A page found as both the page and its previous state holds two pins;
    // the record keeps one.
    if (stack.OldPage != nullptr && stack.OldPage == stack.Page) {
        stack.OldPage->Unpin(ctx, kRefs3UnpinCount | kRefs3UnpinDrop);
    }
    // Pages[1] is used only for a second, different page. With old page A and page B the record
    // holds {A, B}; with no old page it holds {B, null}; with A in both roles it holds {A, null}
    // and the single pin left above.
    record->Pages[0] = stack.OldPage != nullptr ? stack.OldPage : stack.Page;
    record->Pages[1] = stack.Page != record->Pages[0] ? stack.Page : nullptr;
    // The local stack is deliberately not cleaned up on this path: its pins now belong to the
    // record, and UndoBPlusOperation reads the bucket and slot from this copy.
    record->Stack = stack;
    return api::kOk;
}

Result AbortRecord(CmsTrCtx* ctx, SmsUndoRecord* record) {
    return record->Table != nullptr ? record->Table->UndoBPlusOperation(ctx, record)
                                    : api::kNtInvalidParameter;
}

// Commit-side counterpart of the roll-back: it hands the saved bytes to the table's queue
// processing. Markers and records without a table are skipped, and the result is kNtOk-like
// success in every case.
Result CommitProcessedDeleteQueue(CmsTrCtx* ctx, SmsUndoRecord* record) {
    if (record->Table != nullptr && !IsRefs3UndoMarker(record)) {
        record->Table->ProcessUndoProcessedDeleteQueue(ctx, record->SavedBytes(), true);
    }
    return api::kOk;
}

}  // namespace

// Puts a saved entry back at the slot of the bucket.
Result CmsBPlusTable::ReinsertSavedEntry(CmsTrCtx*, SmsLookupStack* stack,
                                         const SmsIndexEntry* saved, uint32_t slot) {
    SmsIndexHeader* h = stack->Header;
    const uint32_t size = saved->StoredLength();
    // A slot equal to KeyCount is valid and appends. FreeBytes is the bucket's total free space,
    // so this test says whether the entry can fit at all, not whether the room is in one piece.
    if (h == nullptr || slot > h->KeyCount || h->FreeBytes < Refs3BucketNeed(size)) {
        return api::kNtCorruptTable;
    }
    // The entry needs one contiguous gap between EntryEnd and the key index. With 200 bytes free,
    // a need of 60 and a gap of 40, the first test passes and compaction has to gather the space.
    // EntryEnd is read only afterwards, because compaction may move it.
    if (h->KeyIndexOffset - h->EntryEnd < Refs3BucketNeed(size)) {
        Refs3CompactBucket(h);
    }
    const uint32_t at = h->EntryEnd;
    auto* entry = reinterpret_cast<SmsIndexEntry*>(h->Base() + at);
    std::memcpy(entry, saved, size);
    // The saved copy may carry the deleted mark; left in place, the row would return to the bucket
    // still counted as deleted.
    entry->Flags &= uint16_t(~kRefs3EntryDeleted);
    h->EntryEnd = at + size;
    // EntryEnd moves by the entry's own bytes, while FreeBytes is charged the full bucket need,
    // the same figure the check above used. The two must stay in step or later fit tests go wrong.
    h->FreeBytes -= Refs3BucketNeed(size);
    Refs3InsertSlot(h, slot, at,
                    Refs3KeyHint(h, entry->KeyBytes(), entry->KeyLen(), entry->IsEnd()));
    // Only leaf entries count as rows; entries of inner buckets are directors to other buckets.
    if (h->Level == 0) {
        m_rowCount += 1;
    }
    if (stack->Page != nullptr) {
        stack->Page->ModificationCount += 1;
    }
    return api::kOk;
}

// Reverses one record at the place held in its own stack copy, which RefindRow may have refreshed.
// Each case restores the bucket contents it covers and the table's matching counters, such as
// rows, pages and root level. Operations without a case go to UndoTableOperation.
Result CmsBPlusTable::UndoBPlusOperation(CmsTrCtx* ctx, SmsUndoRecord* record) {
    if (IsRefs3UndoMarker(record)) {
        return api::kOk;
    }
    SmsLookupStack* stack = &record->Stack;
    SmsIndexHeader* h = stack->Header;
    const bool range =
        PropertyDef() != nullptr && (PropertyDef()->PropertyFlags & kRefs3PropertyRangeKeys) != 0;
    switch (record->Operation) {
        case kRefs3UndoInsertEntry:
        case kRefs3UndoInsertDuringSplit:
        case kRefs3UndoSliceRangeRows: {
            if (h == nullptr || !SavedEntryFits(record, record->DataLength)) {
                return api::kNtCorruptTable;
            }
            const auto* saved = reinterpret_cast<const SmsIndexEntry*>(record->SavedBytes());
            uint32_t slot = 0;
            // The recorded slot is only a hint here: the entry to remove is identified by its key,
            // so a row that shifted within the bucket is still found, and one that is gone fails
            // without changing anything.
            if (!FindSlotOf(h, saved, stack->SlotIndex, &slot)) {
                return api::kNtCorruptTable;
            }
            Refs3RemoveSlot(h, slot);
            // The count is unsigned, so the zero test keeps it from wrapping to a huge value.
            if (h->Level == 0 && m_rowCount != 0) {
                m_rowCount -= 1;
            }
            if (stack->Page != nullptr) {
                stack->Page->ModificationCount += 1;
            }
            return api::kOk;
        }
        case kRefs3UndoDeleteEntry:
        case kRefs3UndoDeleteEntryForced:
        case kRefs3UndoDeleteRangeRow: {
            // The data holds the entry followed by an 8-byte trailer. With 96 bytes the entry may
            // take at most 88; for a range row of 192 bytes the same limits apply to the first 96.
            // Testing half < 8 first keeps half - 8 from wrapping.
            const uint32_t half = record->Operation == kRefs3UndoDeleteRangeRow
                                      ? record->DataLength / 2
                                      : record->DataLength;
            if (h == nullptr || half < 8 || !SavedEntryFits(record, half - 8)) {
                return api::kNtCorruptTable;
            }
            const auto* saved = reinterpret_cast<const SmsIndexEntry*>(record->SavedBytes());
            struct {
                uint32_t Flags;
                uint32_t Level;
            } trailer;
            // The trailer starts right after the entry's stored length, and is copied out with
            // memcpy because that offset need not be aligned.
            std::memcpy(&trailer, record->SavedBytes() + saved->StoredLength(), sizeof(trailer));
            Result st = api::kOk;
            // Only a plain leaf row can take this route, since AddToIndex chooses the place by
            // key. A delete with trailer flags also changed neighbouring data or the level, so it
            // must return to its exact slot or fail in ReinsertSavedEntry.
            if (h->FreeBytes < Refs3BucketNeed(saved->StoredLength()) && h->Level == 0 &&
                trailer.Flags == 0) {
                // The bucket filled up since: the row goes back the way rows
                // go in, splits included (no records: this is the roll-back).
                const CmsRow row = saved->AsRow();
                // The stack is released before the insert searches the tree for itself. The row
                // stays valid because it points into the record's saved bytes, not into the
                // bucket.
                ctx->CleanupLookupStack(stack);
                const uint32_t flags = ctx->Flags;
                ctx->Flags |= kRefs3CtxNoUndo;
                st = AddToIndex(ctx, &row, kRefs3DefaultSplitPercent, 0, nullptr, nullptr, nullptr,
                                0);
                // The whole flag word is put back rather than one bit cleared, so a
                // kRefs3CtxNoUndo that was already set before the call stays set.
                ctx->Flags = flags;
                return st;
            }
            st = ReinsertSavedEntry(ctx, stack, saved, stack->SlotIndex);
            if (st != api::kOk) {
                return st;
            }
            // Bit 0x1 says the delete had exchanged director data with the next entry. After the
            // re-insert at slot 3, that neighbour stands at slot 4, so the two are swapped back;
            // the bucket must have such a neighbour.
            if ((trailer.Flags & 0x1) != 0 && stack->SlotIndex + 1 < h->KeyCount) {
                st = ctx->SwapDirectorData(h->EntryAt(stack->SlotIndex),
                                           h->EntryAt(stack->SlotIndex + 1));
                if (st != api::kOk) {
                    return st;
                }
            }
            // Bit 0x2 says the delete also changed the bucket's level. The level is restored only
            // after the re-insert, which is why ReinsertSavedEntry saw a leaf and counted a row.
            if ((trailer.Flags & 0x2) != 0) {
                h->Level = uint8_t(trailer.Level);
                h->BucketFlags |= kRefs3BucketInner;
                m_rootLevel = uint8_t(trailer.Level);
                // The re-inserted director was counted as a row of a leaf.
                if (m_rowCount != 0) {
                    m_rowCount -= 1;
                }
                UpdateGeometryGeneration();
            }
            return api::kOk;
        }
        case kRefs3UndoUpdateEntry:
        case kRefs3UndoUpdateDuringInsert: {
            if (h == nullptr || !SavedEntryFits(record, record->DataLength)) {
                return api::kNtCorruptTable;
            }
            const auto* saved = reinterpret_cast<const SmsIndexEntry*>(record->SavedBytes());
            const uint32_t slot = stack->SlotIndex;
            if (slot >= h->KeyCount) {
                return api::kNtCorruptTable;
            }
            SmsIndexEntry* entry = h->EntryAt(slot);
            // The old entry is copied over the current one in place, so both must have the same
            // stored length; a longer one would run into the next entry. Free space and EntryEnd
            // therefore need no change.
            if (entry->StoredLength() != saved->StoredLength()) {
                return api::kNtCorruptTable;
            }
            std::memcpy(entry, saved, saved->StoredLength());
            // The slot keeps its offset, the low 16 bits, but the hint is recomputed because the
            // copy replaced the key bytes too.
            h->SetSlot(slot, uint16_t(h->Slot(slot)),
                       Refs3KeyHint(h, entry->KeyBytes(), entry->KeyLen(), entry->IsEnd()));
            if (stack->Page != nullptr) {
                stack->Page->ModificationCount += 1;
            }
            return api::kOk;
        }
        case kRefs3UndoPushRoot: {
            SmsIndexHeader* child = stack->Header;
            SmsIndexHeader* root = stack->OldHeader;
            if (child == nullptr || root == nullptr) {
                return api::kNtCorruptTable;
            }
            // The child's entries move back up into the root. The root is emptied first, so their
            // size is compared with its whole capacity and not with its current FreeBytes.
            const uint32_t used = Refs3BucketCapacity(child) - child->FreeBytes;
            if (used > Refs3BucketCapacity(root)) {
                return api::kNtCorruptTable;
            }
            root->InitEmpty(root->BucketLength, child->Level,
                            uint8_t(child->BucketFlags | kRefs3BucketRootMade));
            root->KeyHintBase = child->KeyHintBase;
            MoveIndexEntries(root, child, 0, child->KeyCount, range, MemoryManager());
            m_rootLevel = child->Level;
            if (m_pageCount != 0) {
                m_pageCount -= 1;
            }
            SetStateFlags(kRefs3BtStatePagesChanged);
            UpdateGeometryGeneration();
            if (stack->OldPage != nullptr) {
                stack->OldPage->ModificationCount += 1;
            }
            return api::kOk;
        }
        case kRefs3UndoSplitFields: {
            SmsIndexHeader* upper = stack->Header;
            SmsIndexHeader* lower = stack->OldHeader;
            if (upper == nullptr || lower == nullptr ||
                record->DataLength < sizeof(SmsSplitInPlaceUndo)) {
                return api::kNtCorruptTable;
            }
            SmsSplitInPlaceUndo fields;
            std::memcpy(&fields, record->SavedBytes(), sizeof(fields));
            // The upper bucket's entries are appended to the lower one, which keeps its own, so
            // the limit here is the lower bucket's FreeBytes. With a capacity of 1000 and 700
            // free, the upper bucket brings back 300 bytes.
            const uint32_t used = Refs3BucketCapacity(upper) - upper->FreeBytes;
            if (used > lower->FreeBytes) {
                return api::kNtCorruptTable;
            }
            if (lower->KeyIndexOffset - lower->EntryEnd < used) {
                Refs3CompactBucket(lower);
            }
            lower->KeyHintBase = uint32_t(fields.OldKeyHintBase);
            Refs3AppendEntries(lower, upper, 0, upper->KeyCount);
            // Hints depend on KeyHintBase, which was just set back to its old value, so those of
            // every slot are rebuilt, including the entries that never left the lower bucket.
            if ((lower->BucketFlags & kRefs3BucketKeyHints) != 0) {
                for (uint32_t i = 0; i < lower->KeyCount; ++i) {
                    const SmsIndexEntry* e = lower->EntryAt(i);
                    lower->SetSlot(i, uint16_t(lower->Slot(i)),
                                   Refs3KeyHint(lower, e->KeyBytes(), e->KeyLen(), e->IsEnd()));
                }
            }
            if (stack->OldPage != nullptr) {
                stack->OldPage->ModificationCount += 1;
            }
            return api::kOk;
        }
        // Only the page count is taken back here; this record moves no entries.
        case kRefs3UndoBucketSplit:
            if (m_pageCount != 0) {
                m_pageCount -= 1;
            }
            SetStateFlags(kRefs3BtStatePagesChanged);
            return api::kOk;
        case kRefs3UndoMergeSiblings: {
            // The right page's rows leave the left page again.
            uint32_t kept = 0;
            uint32_t level = 0;
            if (h == nullptr || record->DataLength < 8) {
                return api::kNtCorruptTable;
            }
            std::memcpy(&kept, record->SavedBytes(), 4);
            std::memcpy(&level, record->SavedBytes() + 4, 4);
            // In an inner bucket the last kept slot is given up as well, as the saved end marker
            // returns there. With kept 5 and 9 entries, a leaf drops slots 5 to 8; an inner bucket
            // drops 4 to 8 and gets the marker at slot 4. For kept 0 on an inner level the
            // subtraction wraps, but the next test rejects it before use.
            const uint32_t from = level > 0 ? kept - 1 : kept;
            if (kept > h->KeyCount || (level > 0 && kept == 0)) {
                return api::kNtCorruptTable;
            }
            MmsMarkIndexEntriesDeleted(h, from, h->KeyCount - from, MemoryManager());
            if (level > 0) {
                // The inner left bucket gets its end marker back.
                const auto* end = reinterpret_cast<const SmsIndexEntry*>(record->SavedBytes() + 8);
                if (record->DataLength < 8 + SmsIndexEntry::kFixedSize ||
                    end->StoredLength() > record->DataLength - 8) {
                    return api::kNtCorruptTable;
                }
                const Result st = ReinsertSavedEntry(ctx, stack, end, from);
                if (st != api::kOk) {
                    return st;
                }
            }
            m_pageCount += 1;
            SetStateFlags(kRefs3BtStatePagesChanged);
            UpdateGeometryGeneration();
            return api::kOk;
        }
        case kRefs3UndoCollapseFreedPage:
            m_pageCount += 1;
            SetStateFlags(kRefs3BtStatePagesChanged);
            UpdateGeometryGeneration();
            return api::kOk;
        case kRefs3UndoCollapseRoot: {
            // The root's entries go back into the child, which the root names.
            SmsIndexHeader* root = stack->Header;
            SmsIndexHeader* child = stack->OldHeader;
            if (root == nullptr || child == nullptr || stack->OldPage == nullptr ||
                Refs3BucketCapacity(root) - root->FreeBytes > Refs3BucketCapacity(child)) {
                return api::kNtCorruptTable;
            }
            // The child is rebuilt empty with the root's level, flags and hint base before
            // PushIndexRoot fills it. kRefs3BucketRootMade is masked out because it belongs to the
            // root alone, mirroring the push-root case, which sets it.
            child->InitEmpty(child->BucketLength, root->Level,
                             uint8_t(root->BucketFlags & ~kRefs3BucketRootMade));
            child->KeyHintBase = root->KeyHintBase;
            const LcnTuple tuple = stack->OldPage->Tuple;
            const Result st = PushIndexRoot(ctx, root, stack, child, &tuple);
            // The page is counted again only when the push succeeded, so a failure leaves
            // m_pageCount unchanged.
            if (st == api::kOk) {
                m_pageCount += 1;
                SetStateFlags(kRefs3BtStatePagesChanged);
            }
            return st;
        }
        case kRefs3UndoRootData: {
            if (record->DataLength < 8) {
                return api::kNtCorruptTable;
            }
            uint32_t offset = 0;
            uint32_t length = 0;
            std::memcpy(&offset, record->SavedBytes(), 4);
            std::memcpy(&length, record->SavedBytes() + 4, 4);
            // The sum is done in 64 bits: a length of 0xFFFFFFFF plus 8 would wrap to 7 in 32 bits
            // and pass. The same care is taken for offset plus length below.
            if (uint64_t{length} + 8 > record->DataLength) {
                return api::kNtCorruptTable;
            }
            SmsLookupStack pinned{};
            InitializeLookupStack(&pinned);
            void* data = nullptr;
            uint32_t available = 0;
            Result st = PinDataWithRoot(ctx, true, &data, &available, &pinned, false);
            if (st == api::kOk) {
                if (uint64_t{offset} + length <= available) {
                    std::memcpy(static_cast<uint8_t*>(data) + offset, record->SavedBytes() + 8,
                                length);
                } else {
                    st = api::kNtFileCorrupt;
                }
            }
            // Runs whether or not the pin or the range test succeeded, so the local stack is
            // released on each path.
            ctx->CleanupLookupStack(&pinned);
            return st;
        }
        default:
            return UndoTableOperation(ctx, record);
    }
}

void Refs3InstallBPlusUndoHandlers() {
    // One handler set serves all these operations, with no commit step. Those without a case in
    // UndoBPlusOperation, such as kRefs3UndoDeleteTable, reach UndoTableOperation through its
    // default.
    const SmsUndoHandler rollBack{RefindRow, AbortRecord, nullptr};
    const uint32_t operations[] = {
        kRefs3UndoDeleteEntry,        kRefs3UndoDeleteEntryForced, kRefs3UndoInsertEntry,
        kRefs3UndoCollapseRoot,       kRefs3UndoPushRoot,          kRefs3UndoUpdateEntry,
        kRefs3UndoUpdateDuringInsert, kRefs3UndoMergeSiblings,     kRefs3UndoBucketSplit,
        kRefs3UndoRootData,           kRefs3UndoCollapseFreedPage, kRefs3UndoDeleteTable,
        kRefs3UndoIntegrity,          kRefs3UndoParentIdentifier,  kRefs3UndoSplitFields,
        kRefs3UndoInsertDuringSplit,  kRefs3UndoObjectPayload,     kRefs3UndoDeleteRangeRow,
        kRefs3UndoSliceRangeRows,
    };
    for (uint32_t op : operations) {
        CmsUndoDispatch::SetHandler(op, rollBack);
    }
    // This operation has no row to find again, so its first handler is null, and unlike the others
    // it has work to do on commit.
    CmsUndoDispatch::SetHandler(kRefs3UndoProcessedDeleteQueue,
                                SmsUndoHandler{nullptr, AbortRecord, CommitProcessedDeleteQueue});
}

}  // namespace VOZD
