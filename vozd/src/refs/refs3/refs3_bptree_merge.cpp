// Shrinking a B+ table and reshaping its rows: empty buckets leave the tree,
// siblings merge, a one-director root pulls its child up, range rows are
// sliced into pieces and two rows of a bucket become one. The reshaping of
// pages runs in top-level actions; the rows' own changes keep undo records
// in the transaction.
#include <cstring>
#include <utility>

#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/refs3_bptree_write.h"
#include "vozd/src/refs/refs3/refs3_bptree_write_internal.h"
#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/refs3_page.h"
#include "vozd/src/refs/refs3/refs3_root.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"

namespace VOZD {

using namespace refs3_write;

Result CmsBPlusTable::AttemptSiblingMerge(CmsTrCtx* ctx, const CmsKey* key, SmsLookupStack*,
                                          uint32_t, uint32_t* rootCapacity) {
    if (rootCapacity != nullptr) {
        *rootCapacity = 0;
    }
    bool merged = false;
    const Result st = MergeWithSibling(ctx, key, 0, &merged);
    return st != api::kOk ? st : (merged ? api::kOk : api::kNtBufferTooSmall);
}

// An empty bucket below the root leaves the tree: its page is deleted and
// its director removed from the parent (which may empty in turn).
Result CmsBPlusTable::RemoveEmptyBucket(CmsTrCtx* ctx, const CmsKey* key, int8_t level,
                                        bool* removed) {
    *removed = false;
    PooledStack pooled(ctx);
    PooledStack parent(ctx);
    SmsLookupStack* stack = pooled.get();
    if (stack == nullptr || parent.get() == nullptr) {
        return api::kErrNoMemory;
    }
    bool found = false;
    Result st = SearchForWrite(ctx, key, stack, 0, level, &found, nullptr);
    if (st != api::kOk) {
        return st;
    }
    if (stack->Header->KeyCount != 0 || uint32_t(level) >= m_rootLevel) {
        return api::kOk;
    }
    st = SearchForWrite(ctx, key, parent.get(), 0, int8_t(level + 1), &found, nullptr);
    if (st != api::kOk) {
        return st;
    }
    SmsLookupStack* up = parent.get();
    if (up->SlotIndex >= up->Header->KeyCount) {
        up->SlotIndex = up->Header->KeyCount - 1;
        up->Entry = up->Header->EntryAt(up->SlotIndex);
    }
    // The director must name the empty page.
    const auto* child = reinterpret_cast<const LcnWithChecksum*>(up->Entry->DataBytes());
    if (!(child->Tuple == stack->Page->Tuple)) {
        return api::kNtCorruptTable;
    }
    SmsUndoRecord* record = ctx->AllocateUndo(this, kRefs3UndoCollapseFreedPage, 0, 0);
    if (record == nullptr) {
        return api::kErrNoMemory;
    }
    st = DeleteIndexEntry(ctx, up, true);
    if (st != api::kOk) {
        ctx->FreeUndoRecord(record);
        return st;
    }
    ctx->FormatUndoRecord(record, stack, nullptr);
    st = m_composite->DeleteChild(ctx, stack->Page);
    stack->Page->MarkPageChange(nullptr, 8);
    if (m_pageCount != 0) {
        m_pageCount -= 1;
    }
    SetStateFlags(kRefs3BtStatePagesChanged);
    UpdateGeometryGeneration();
    *removed = st == api::kOk;
    return st;
}

// A mostly free bucket and its neighbour become one page when together
// they leave a fifth of a bucket free: the right one's entries join the
// left page, the right page goes, and the parent's entry of the right one
// names the left page. In inner buckets the left one's end marker becomes a
// director with the parent's separator key.
Result CmsBPlusTable::MergeWithSibling(CmsTrCtx* ctx, const CmsKey* key, int8_t level,
                                       bool* merged) {
    *merged = false;
    if (uint32_t(level) >= m_rootLevel) {
        return api::kOk;
    }
    PooledStack parentPool(ctx);
    SmsLookupStack* up = parentPool.get();
    if (up == nullptr) {
        return api::kErrNoMemory;
    }
    bool found = false;
    Result st = SearchForWrite(ctx, key, up, 0, int8_t(level + 1), &found, nullptr);
    if (st != api::kOk) {
        return st;
    }
    SmsIndexHeader* ph = up->Header;
    const uint32_t n = ph->KeyCount;
    if (n < 2) {
        return api::kOk;
    }
    uint32_t i = up->SlotIndex < n ? up->SlotIndex : n - 1;
    const uint32_t a = i + 1 < n ? i : i - 1;  // the pair (a, a + 1)
    const uint32_t pageBytes = ChildPageBytes();
    SmsView view;
    FillView(ctx, &view, uint8_t(level));
    SmsPage* pages[2] = {nullptr, nullptr};
    SmsIndexHeader* buckets[2] = {nullptr, nullptr};
    for (uint32_t k = 0; k < 2 && st == api::kOk; ++k) {
        auto* child = reinterpret_cast<LcnWithChecksum*>(ph->EntryAt(a + k)->DataBytes());
        uint8_t* bucket = nullptr;
        uint8_t* previousBucket = nullptr;
        SmsPage* previousPage = nullptr;
        st = m_composite->PrepareWriteChild(ctx, &view, child->Tuple, pageBytes, &child->Blob,
                                            &bucket, &previousBucket, 0, &pages[k], &previousPage);
        if (st != api::kOk) {
            break;
        }
        if (previousPage != nullptr) {
            previousPage->Unpin(ctx, kRefs3UnpinCount | kRefs3UnpinDrop);
        }
        uint32_t offset = 0;
        std::memcpy(&offset, bucket, 4);
        const uint32_t available = pageBytes - kRefs3PageHeaderSize;
        auto* h = reinterpret_cast<SmsIndexHeader*>(bucket + offset);
        if (offset != kRefs3ChildHeaderOffset || h->CheckBucket(available - offset) != api::kOk ||
            h->Level != uint8_t(level) ||
            (level > 0 && (h->KeyCount == 0 || !h->EntryAt(h->KeyCount - 1)->IsEnd()))) {
            st = api::kNtCorruptTable;
            break;
        }
        buckets[k] = h;
    }
    auto unpinBoth = [&]() {
        for (SmsPage* p : pages) {
            if (p != nullptr) {
                p->Unpin(ctx, kRefs3UnpinCount | kRefs3UnpinDrop);
            }
        }
    };
    if (st != api::kOk) {
        unpinBoth();
        return st;
    }
    SmsIndexHeader* left = buckets[0];
    SmsIndexHeader* right = buckets[1];
    const uint64_t freeBoth = uint64_t{left->FreeBytes} + right->FreeBytes;
    const bool fits = freeBoth * 100 >= uint64_t{120} * Refs3BucketCapacity(right) ||
                      right->KeyCount == 0 || left->KeyCount == 0;
    const uint32_t rightUsed = Refs3BucketCapacity(right) - right->FreeBytes;
    const CmsKey separator = KeyOfEntry(ph->EntryAt(a));
    // An inner left bucket's end marker takes the separator as its key.
    const SmsIndexEntry* leftEnd = level > 0 ? left->EntryAt(left->KeyCount - 1) : nullptr;
    // The rebuilt director replaces the end marker: it takes the
    // separator's key area instead of the marker's.
    int64_t need = rightUsed;
    if (leftEnd != nullptr) {
        need += int64_t(SmsIndexEntry::kFixedSize + RefsAlign8(separator.Length) +
                        RefsAlign8(leftEnd->DataLen())) -
                int64_t(leftEnd->StoredLength());
    }
    if (!fits || need > int64_t{left->FreeBytes} || (leftEnd != nullptr && leftEnd->IsCompact())) {
        unpinBoth();
        return api::kOk;
    }
    // Records first: nothing can fail once the entries move.
    const uint32_t endBytes = leftEnd != nullptr ? leftEnd->StoredLength() : 0;
    SmsUndoRecord* moveRecord =
        ctx->AllocateUndo(this, kRefs3UndoMergeSiblings, 2 * sizeof(uint32_t) + endBytes, 0);
    PooledRow rebuilt(ctx);
    if (leftEnd != nullptr &&
        (rebuilt.get() == nullptr ||
         rebuilt.get()->NewLength(uint32_t(RefsAlign8(separator.Length)), leftEnd->DataLen(),
                                  separator.Length, 0) != api::kOk)) {
        ctx->FreeUndoRecord(moveRecord);
        unpinBoth();
        return api::kErrNoMemory;
    }
    SmsIndexEntry* rightDirector = ph->EntryAt(a + 1);
    SmsUndoRecord* pointRecord =
        ctx->AllocateUndo(this, kRefs3UndoUpdateEntry, rightDirector->StoredLength(), 0);
    if (moveRecord == nullptr || pointRecord == nullptr) {
        ctx->FreeUndoRecord(moveRecord);
        ctx->FreeUndoRecord(pointRecord);
        unpinBoth();
        return api::kErrNoMemory;
    }
    // The left page's child reference, before its director goes.
    uint8_t reference[LcnWithChecksum::kHeadSize + 128];
    const SmsIndexEntry* leftDirector = ph->EntryAt(a);
    const uint32_t referenceLength = leftDirector->DataLen();
    if (referenceLength > sizeof(reference) || referenceLength != rightDirector->DataLen()) {
        ctx->FreeUndoRecord(moveRecord);
        ctx->FreeUndoRecord(pointRecord);
        unpinBoth();
        return api::kOk;
    }
    std::memcpy(reference, leftDirector->DataBytes(), referenceLength);
    up->SlotIndex = a;
    up->Entry = ph->EntryAt(a);
    st = DeleteIndexEntry(ctx, up, true);
    if (st != api::kOk) {
        ctx->FreeUndoRecord(moveRecord);
        ctx->FreeUndoRecord(pointRecord);
        unpinBoth();
        return st;
    }
    // The right one's director (now at slot a) names the left page.
    up->SlotIndex = a;
    up->Entry = ph->EntryAt(a);
    ctx->FormatUndoRecord(pointRecord, up, up->Entry);
    std::memcpy(up->Entry->DataBytes(), reference, referenceLength);
    up->Page->ModificationCount += 1;
    // The entries move; the record names the left page (entries appended
    // behind `kept`, the end marker it had) and, first, the right page
    // (its deleted mark goes on abort).
    uint8_t head[2 * sizeof(uint32_t)];
    const uint32_t kept = left->KeyCount;
    const uint32_t levelWord = uint32_t(level);
    std::memcpy(head, &kept, 4);
    std::memcpy(head + 4, &levelWord, 4);
    if (!IsRefs3UndoMarker(moveRecord)) {
        std::memcpy(moveRecord->SavedBytes(), head, sizeof(head));
        if (leftEnd != nullptr) {
            std::memcpy(moveRecord->SavedBytes() + sizeof(head), leftEnd, endBytes);
        }
    }
    if (leftEnd != nullptr) {
        // The director that replaces the end marker: the separator, then
        // the end marker's child reference.
        if (separator.Length != 0) {
            std::memcpy(rebuilt.get()->KeyBuffer(), separator.Data, separator.Length);
        }
        std::memcpy(rebuilt.get()->ValueBuffer(), leftEnd->DataBytes(), leftEnd->DataLen());
        Refs3RemoveSlot(left, kept - 1);
        SmsLookupStack at{};
        at.Page = pages[0];
        at.Header = left;
        at.SlotIndex = left->KeyCount;
        at.KeyHintValue = ~uint64_t{0};
        (void)InsertSimple(ctx, &rebuilt.get()->Row, &at, 0, nullptr);
    }
    if (left->KeyIndexOffset - left->EntryEnd < rightUsed + kRefs3SlotSize * right->KeyCount) {
        Refs3CompactBucket(left);
    }
    Refs3AppendEntries(left, right, 0, right->KeyCount);
    SmsLookupStack both{};
    both.Page = pages[0];
    both.Header = left;
    both.OldPage = pages[1];
    both.OldHeader = right;
    both.KeyHintValue = ~uint64_t{0};
    ctx->FormatUndoRecord(moveRecord, &both, nullptr);
    pages[0]->ModificationCount += 1;
    (void)m_composite->DeleteChild(ctx, pages[1]);
    pages[1]->MarkPageChange(nullptr, 8);
    if (m_pageCount != 0) {
        m_pageCount -= 1;
    }
    SetStateFlags(kRefs3BtStatePagesChanged);
    UpdateGeometryGeneration();
    unpinBoth();
    *merged = true;
    return api::kOk;
}

// A root with one director takes its child's entries when they fit, and the
// tree is one level lower.
Result CmsBPlusTable::CollapseRoot(CmsTrCtx* ctx, const CmsKey* key, bool* collapsed) {
    *collapsed = false;
    if (m_rootLevel == 0) {
        return api::kOk;
    }
    PooledStack rootPool(ctx);
    PooledStack childPool(ctx);
    SmsLookupStack* top = rootPool.get();
    SmsLookupStack* below = childPool.get();
    if (top == nullptr || below == nullptr) {
        return api::kErrNoMemory;
    }
    bool found = false;
    const uint8_t level = m_rootLevel;
    Result st = SearchForWrite(ctx, key, top, 0, int8_t(level), &found, nullptr);
    if (st != api::kOk) {
        return st;
    }
    SmsIndexHeader* root = top->Header;
    if (root->KeyCount != 1) {
        return api::kOk;
    }
    st = SearchForWrite(ctx, key, below, 0, int8_t(level - 1), &found, nullptr);
    if (st != api::kOk) {
        return st;
    }
    SmsIndexHeader* child = below->Header;
    const uint32_t used = Refs3BucketCapacity(child) - child->FreeBytes;
    if (used > Refs3BucketCapacity(root)) {
        return api::kOk;
    }
    SmsUndoRecord* record = ctx->AllocateUndo(this, kRefs3UndoCollapseRoot, 0, 0);
    if (record == nullptr) {
        return api::kErrNoMemory;
    }
    const bool range = (PropertyDef()->PropertyFlags & kRefs3PropertyRangeKeys) != 0;
    root->InitEmpty(root->BucketLength, child->Level,
                    uint8_t(child->BucketFlags | kRefs3BucketRootMade));
    root->KeyHintBase = child->KeyHintBase;
    MoveIndexEntries(root, child, 0, child->KeyCount, range, MemoryManager());
    SmsLookupStack both{};
    both.Page = below->Page;
    both.Header = child;
    both.OldPage = top->Page;
    both.OldHeader = root;
    both.KeyHintValue = ~uint64_t{0};
    // Formatted with the child first: an abort clears its deleted mark.
    std::swap(both.Page, both.OldPage);
    std::swap(both.Header, both.OldHeader);
    ctx->FormatUndoRecord(record, &both, nullptr);
    (void)m_composite->DeleteChild(ctx, below->Page);
    below->Page->MarkPageChange(nullptr, 8);
    top->Page->ModificationCount += 1;
    m_rootLevel = child->Level;
    if (m_pageCount != 0) {
        m_pageCount -= 1;
    }
    SetStateFlags(kRefs3BtStatePagesChanged);
    UpdateGeometryGeneration();
    *collapsed = true;
    return api::kOk;
}

Result CmsBPlusTable::CollapseAlong(CmsTrCtx* ctx, const CmsKey* key) {
    for (uint32_t round = 0; round < 4 * kRefs3MaxTreeLevel; ++round) {
        bool changed = false;
        for (int8_t level = 0; uint32_t(level) < m_rootLevel; ++level) {
            bool removed = false;
            Result st = RemoveEmptyBucket(ctx, key, level, &removed);
            if (st != api::kOk) {
                return st;
            }
            if (!removed) {
                bool merged = false;
                st = MergeWithSibling(ctx, key, level, &merged);
                if (st != api::kOk) {
                    return st;
                }
                removed = merged;
            }
            changed = changed || removed;
        }
        bool collapsed = false;
        const Result st = CollapseRoot(ctx, key, &collapsed);
        if (st != api::kOk) {
            return st;
        }
        if (!changed && !collapsed) {
            return api::kOk;
        }
    }
    return api::kOk;
}

Result CmsBPlusTable::TryToCollapseFromPage(CmsTrCtx* ctx, SmsPage* page) {
    SmsIndexHeader* header = nullptr;
    SmsIndexEntry* entry = nullptr;
    CmsRow first;
    const Result found = page->FindHeaderAndFirstIndexEntry(&header, &entry, &first);
    if (found != kRefs3FirstEntryFound || header == nullptr || header->Level != 0) {
        return found == kRefs3FirstEntryFound || found == kRefs3FirstEntryEmptyKey ? api::kOk
                                                                                   : found;
    }
    if (!Refs3BucketMostlyFree(header)) {
        return api::kOk;
    }
    PooledRow key(ctx);
    if (key.get() == nullptr) {
        return api::kErrNoMemory;
    }
    Result st = CopyKey(key.get(), first.Key);
    if (st != api::kOk) {
        return st;
    }
    ActionScope action(ctx, nullptr);
    st = action.Begin();
    if (st == api::kOk) {
        st = CollapseAlong(ctx, &key.get()->Row.Key);
    }
    const Result end = action.End(st == api::kOk);
    return st != api::kOk ? st : end;
}

bool CmsBPlusTable::TryToCollapseTree(CmsTrCtx* ctx) {
    if ((TableFlags() & kRefs3BtSplitToNewPages) != 0 || TreeUpdateMarker() == 0 ||
        (m_stateFlags & kRefs3BtStateDelayedPages) == 0 || CacheInfo() == nullptr) {
        return false;
    }
    bool tried = false;
    DelayedList& list = m_master->m_delayed;
    for (uint32_t i = 0; i < list.Count && m_rootLevel > 0; ++i) {
        SmsPage* page = DelayedPage(i);
        if (page == nullptr) {
            continue;
        }
        const DelayedList::Item item = list.Items[i];
        const bool candidate =
            item.Table == this && page->Level == 0 && page->DeletedGeneration == 0;
        page->Unpin(nullptr, kRefs3UnpinDrop | kRefs3UnpinBypassSlots);
        if (!candidate) {
            continue;
        }
        const CmsKey key{item.KeyLength, item.Key};
        ActionScope action(ctx, nullptr);
        Result st = action.Begin();
        if (st == api::kOk) {
            st = CollapseAlong(ctx, &key);
        }
        (void)action.End(st == api::kOk);
        tried = true;
        if (st == api::kNtCorruptTable) {
            // The tree cannot be trusted below here: stop rather than guess.
            SetTableFlags(kRefs3BtCorrupt);
            break;
        }
    }
    ClearDelayedProcessList(ctx);
    return tried;
}

// Pieces of a slice: key {start (u64), length (u64)}; length 0 is absent.
namespace {
uint64_t PieceLength(const CmsRowWithBuffer& piece) {
    uint64_t length = 0;
    if (piece.Row.Key.Length >= 16) {
        std::memcpy(&length, piece.Row.Key.Data + 8, 8);
    }
    return length;
}
}  // namespace

Result CmsBPlusTable::SliceRangeRow(CmsTrCtx* ctx, const CmsRow* row, CmsRowWithBuffer* pieces,
                                    uint64_t* limit, SmsQuickIndex* quick) {
    api::IBaseLog* log = LogOfTable();
    if (row == nullptr || pieces == nullptr ||
        (PropertyDef()->PropertyFlags & kRefs3PropertyRangeKeys) == 0) {
        return REFS_ERROR(log, api::kNtInvalidParameter, "fsrefs");
    }
    PooledStack pooled(ctx);
    SmsLookupStack* stack = pooled.get();
    if (stack == nullptr) {
        return REFS_ERROR(log, api::kErrNoMemory, "fsrefs");
    }
    Result st = EnterTree(ctx);
    if (st != api::kOk) {
        return st;
    }
    bool found = false;
    st = SearchForWrite(ctx, &row->Key, stack, kRefs3FindExact, 0, &found, quick);
    if (st != api::kOk) {
        return st;
    }
    if (!found) {
        return api::kOk;
    }
    uint32_t reused = 0;
    uint32_t others[3] = {};
    uint32_t slots[3] = {};
    if (CanSliceBeFastPathed(stack, row, pieces, &reused, others, slots)) {
        return SliceInPlace(ctx, stack, pieces, reused);
    }
    // Otherwise the row goes and its pieces come in one by one: each insert
    // finds its own bucket, splitting it when needed.
    ctx->CleanupLookupStack(stack);
    st = DeleteFromIndexInternal(ctx, &row->Key, kDeleteExact | 0x200, -1);
    if (st != api::kOk) {
        return st;
    }
    for (uint32_t i = 0; i < 3; ++i) {
        if (PieceLength(pieces[i]) == 0) {
            continue;
        }
        st = AddToIndex(ctx, &pieces[i].Row, kRefs3DefaultSplitPercent, 0, nullptr, nullptr, limit,
                        0);
        if (st != api::kOk) {
            return st;
        }
    }
    return api::kOk;
}

bool CmsBPlusTable::CanSliceBeFastPathed(SmsLookupStack* stack, const CmsRow*,
                                         CmsRowWithBuffer* pieces, uint32_t* reusedPiece,
                                         uint32_t* otherPieces, uint32_t* slotOffsets) {
    // The piece whose entry is the largest not above the old entry's size
    // could take the old entry's place when the bucket holds the others.
    SmsIndexEntry* old = stack->Entry;
    if (old == nullptr) {
        return false;
    }
    const bool compact = RowIsCompactIn(stack->Header);
    uint32_t best = 3;
    uint32_t bestSize = 0;
    uint32_t othersNeed = 0;
    for (uint32_t i = 0; i < 3; ++i) {
        if (PieceLength(pieces[i]) == 0) {
            continue;
        }
        const uint32_t size = Refs3EntrySize(&pieces[i].Row, compact);
        if (size <= old->StoredLength() && size >= bestSize) {
            best = i;
            bestSize = size;
        }
    }
    if (best == 3) {
        return false;
    }
    uint32_t n = 0;
    for (uint32_t i = 0; i < 3; ++i) {
        if (i == best || PieceLength(pieces[i]) == 0) {
            continue;
        }
        othersNeed += Refs3BucketNeed(Refs3EntrySize(&pieces[i].Row, compact));
        otherPieces[n] = i;
        slotOffsets[n] = i < best ? 0 : 1;
        ++n;
    }
    *reusedPiece = best;
    return othersNeed <= stack->Header->FreeBytes;
}

// Records of an in-place slice: one 34 per present piece (entries[0..2],
// null for absent ones) and the 33 of the old entry (entries[3]), all
// allocated before anything changes.
Result CmsBPlusTable::AddUndoForSliceFastPath(CmsTrCtx* ctx, SmsLookupStack* stack,
                                              CmsRowWithBuffer* pieces, SmsUndoRecord** entries) {
    const bool compact = RowIsCompactIn(stack->Header);
    const uint32_t stored = stack->Entry->StoredLength();
    bool ok = true;
    for (uint32_t i = 0; i < 3; ++i) {
        entries[i] = nullptr;
        if (PieceLength(pieces[i]) != 0) {
            entries[i] = ctx->AllocateUndo(this, kRefs3UndoSliceRangeRows,
                                           Refs3EntrySize(&pieces[i].Row, compact), 0);
            ok = ok && entries[i] != nullptr;
        }
    }
    entries[3] =
        ctx->AllocateUndo(this, kRefs3UndoDeleteRangeRow, 2 * uint32_t(RefsAlign8(stored + 8)), 0);
    ok = ok && entries[3] != nullptr;
    if (!ok) {
        for (uint32_t i = 0; i < 4; ++i) {
            ctx->FreeUndoRecord(entries[i]);
            entries[i] = nullptr;
        }
        return api::kErrNoMemory;
    }
    return api::kOk;
}

// The largest piece takes the old entry's place, the others go beside it in
// the same bucket. The records say: the old row deleted, every piece
// inserted, so a roll-back takes the pieces out and puts the row back.
Result CmsBPlusTable::SliceInPlace(CmsTrCtx* ctx, SmsLookupStack* stack, CmsRowWithBuffer* pieces,
                                   uint32_t reused) {
    SmsUndoRecord* records[4] = {};
    Result st = AddUndoForSliceFastPath(ctx, stack, pieces, records);
    if (st != api::kOk) {
        return REFS_ERROR(LogOfTable(), st, "fsrefs");
    }
    SmsIndexHeader* h = stack->Header;
    const bool compact = RowIsCompactIn(h);
    const uint32_t slot = stack->SlotIndex;
    SmsIndexEntry* old = stack->Entry;
    const uint32_t stored = old->StoredLength();
    // The old row, as a delete of it saves it: the entry, then no flags.
    if (!IsRefs3UndoMarker(records[3])) {
        uint8_t* saved = records[3]->SavedBytes();
        std::memcpy(saved, old, stored);
        std::memset(saved + stored, 0, 8);
    }
    ctx->FormatUndoRecord(records[3], stack, nullptr);
    MarkFindByKey(records[3], stack);
    // The reused piece over the old entry; the bytes it leaves are free.
    const uint32_t size = Refs3EntrySize(&pieces[reused].Row, compact);
    uint8_t* at = reinterpret_cast<uint8_t*>(old);
    std::memset(at, 0, stored);
    old->MmsInitializeIndexEntry(&pieces[reused].Row, 0, compact, MemoryManager());
    h->FreeBytes += stored - size;
    h->SetSlot(slot, uint16_t(h->Slot(slot)),
               Refs3KeyHint(h, old->KeyBytes(), old->KeyLen(), false));
    stack->Page->ModificationCount += 1;
    ctx->FormatUndoRecord(records[reused], stack, old);
    MarkFindByKey(records[reused], stack);
    // The pieces before it go in front, those after it behind, in order.
    uint32_t reusedSlot = slot;
    for (uint32_t i = 0; i < 3; ++i) {
        if (i == reused || PieceLength(pieces[i]) == 0) {
            continue;
        }
        stack->SlotIndex = reusedSlot;
        if (i > reused) {
            // Behind the reused piece and any earlier piece behind it.
            uint32_t behind = reusedSlot + 1;
            for (uint32_t j = reused + 1; j < i; ++j) {
                behind += PieceLength(pieces[j]) != 0 ? 1 : 0;
            }
            stack->SlotIndex = behind;
        }
        st = InsertSimple(ctx, &pieces[i].Row, stack, 0, nullptr);
        if (st != api::kOk) {
            // Checked to fit: a failure here is a bucket that lied.
            for (uint32_t j = i; j < 3; ++j) {
                ctx->FreeUndoRecord(records[j]);
            }
            return REFS_ERROR(LogOfTable(), api::kNtCorruptTable, "fsrefs");
        }
        if (i < reused) {
            reusedSlot += 1;
        }
        ctx->FormatUndoRecord(records[i], stack, stack->Entry);
        MarkFindByKey(records[i], stack);
    }
    // One row became the pieces: InsertSimple counted the others.
    return api::kOk;
}

Result CmsBPlusTable::MergeRowsInBucketNoAbort(CmsTrCtx* ctx, SmsLookupStack* stack, uint32_t slot,
                                               const CmsRow* row, uint32_t zeroTail,
                                               SmsQuickIndex* quick) {
    SmsIndexHeader* h = stack->Header;
    if (h == nullptr || row == nullptr || h->KeyCount < slot + 2) {
        return REFS_ERROR(LogOfTable(), api::kNtInvalidParameter, "fsrefs");
    }
    const uint32_t size = Refs3EntrySize(row, RowIsCompactIn(h));
    const uint32_t both = h->EntryAt(slot)->StoredLength() + h->EntryAt(slot + 1)->StoredLength();
    if (both < size) {
        return REFS_ERROR(LogOfTable(), api::kNtInvalidParameter, "fsrefs");
    }
    Refs3RemoveSlot(h, slot + 1);
    Refs3RemoveSlot(h, slot);
    // Two rows become one: the count drops by one (InsertSimple adds one).
    m_rowCount = m_rowCount >= 2 ? m_rowCount - 2 : 0;
    stack->SlotIndex = slot;
    const Result st = InsertSimple(ctx, row, stack, zeroTail, quick);
    if (m_rowCount == 0) {
        m_rowCount = 1;
    }
    if (st == api::kOk && Refs3BucketMostlyFree(h) && m_rootLevel > 0) {
        (void)AddToDelayedProcessList(ctx, stack->Page, &row->Key);
    }
    return st;
}

}  // namespace VOZD
