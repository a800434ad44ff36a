// Changes a B+ table makes to its rows inside a transaction: insert (with
// compaction, bucket split and root push), update and delete, the
// delayed-process list, and the data kept with the root. Each change
// records its undo record first; the steps that touch several pages run in
// a top-level action, so a failure half-way (a disk that is full, memory
// that runs out) leaves the tree as it was.
#include <cstring>
#include <utility>

#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/refs3_bptree_write.h"
#include "vozd/src/refs/refs3/refs3_bptree_write_internal.h"
#include "vozd/src/refs/refs3/refs3_checksum.h"
#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/refs3_keys.h"
#include "vozd/src/refs/refs3/refs3_page.h"
#include "vozd/src/refs/refs3/refs3_root.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"

namespace VOZD {

namespace {

// Search flags of AddToIndex and the quick-index searches they pick.
constexpr uint32_t kSearchQuickNext = 0x2;
constexpr uint32_t kSearchQuickPrevious = 0x4;
constexpr uint32_t kSearchQuickNotFound = 0x8;
// Transaction flags that ask for delayed collapse.
constexpr uint32_t kCtxForceDelayedCollapse = 0x8002;
// Kinds of MarkPageChange.
constexpr uint32_t kChangeCompacted = 2;
constexpr uint32_t kChangeRootPushed = 10;

// Turns the search flags of AddToIndex into those of the index search. Write and exact are set
// whatever comes in; each quick bit then adds its own flag, so 0x6 asks for both the next and the
// previous quick search, and bits other than these three are dropped.
uint32_t WriteFlagsFor(uint32_t searchFlags) {
    uint32_t flags = kRefs3FindWrite | kRefs3FindExact;
    if ((searchFlags & kSearchQuickNext) != 0) {
        flags |= kRefs3FindQuickNext;
    }
    if ((searchFlags & kSearchQuickPrevious) != 0) {
        flags |= kRefs3FindQuickPrevious;
    }
    if ((searchFlags & kSearchQuickNotFound) != 0) {
        flags |= kRefs3FindQuickNotFound;
    }
    return flags;
}
}  // namespace

using namespace refs3_write;

// ---- small helpers shared with the table-wide operations ----

bool CmsBPlusTable::IsDelayCollapseTree() const {
    // A table that has neither the split-to-new-pages flag nor a composite root in its parent
    // delays its collapses without being asked. With either of them set, the table's own
    // delay-collapse flag decides. A table without a composite counts as having no composite
    // flags.
    const uint32_t flags = TableFlags();
    const uint32_t compositeFlags = m_composite != nullptr ? m_composite->GetFlags() : 0;
    if ((flags & kRefs3BtSplitToNewPages) == 0 &&
        (compositeFlags & kRefs3CompositeRootInParent) == 0) {
        return true;
    }
    return (flags & kRefs3BtDelayCollapse) != 0;
}

// The list owns its array and the key copies, not the pages: items hold a bare page pointer and no
// pin, so nothing is unpinned here. MemoryManager is set together with the first array, so a null
// one means there is nothing to free.
CmsBPlusTable::DelayedList::~DelayedList() {
    if (MemoryManager != nullptr) {
        for (uint32_t i = 0; i < Count; ++i) {
            MemoryManager->Free(Items[i].Key);
        }
        MemoryManager->Free(Items);
    }
}

// The list lives in the master table, so tables that share a master see the same list and the same
// indexes.
uint32_t CmsBPlusTable::DelayedPageCount() const {
    return m_master->m_delayed.Count;
}

// Looks item i up again by its clusters and returns the page pinned; the caller has to unpin it,
// as DropReplacedDelayedPages and ClearDelayedProcessList do. Null means an index past the end, no
// volume to look in, or a page that is no longer the one listed.
SmsPage* CmsBPlusTable::DelayedPage(uint32_t i) const {
    const DelayedList& list = m_master->m_delayed;
    if (i >= list.Count || m_composite == nullptr || m_composite->GetVolume() == nullptr) {
        return nullptr;
    }
    // Still the page the table knows under those clusters?
    SmsPage* page =
        m_composite->GetVolume()->LookupPageTableEntry(nullptr, m_master, list.Items[i].Tuple);
    // The listed pointer is compared but not followed, since the list keeps no pin and the page
    // behind it may be gone. When another page now stands under the same clusters, the pin the
    // lookup took is given back first.
    if (page != nullptr && page != list.Items[i].Page) {
        page->Unpin(nullptr, kRefs3UnpinDrop | kRefs3UnpinBypassSlots);
        return nullptr;
    }
    return page;
}

// Offers a page for later collapse or merging. The flag in the page keeps it from being listed
// twice, so a second offer succeeds without doing anything. The key is copied, because the
// caller's key may point into a page that changes later.
Result CmsBPlusTable::AddToDelayedProcessList(CmsTrCtx*, SmsPage* page, const CmsKey* key) {
    DelayedList& list = m_master->m_delayed;
    if ((page->Flags & kRefs3PageDelayedProcess) != 0) {
        return api::kOk;
    }
    api::IBaseMemoryManager* mm = m_master->MemoryManager();
    // A full list is first cleared of stale items and grows only if that freed no place: with 16
    // items of which 5 are stale, 11 stay and the array keeps its size.
    if (list.Count == list.Capacity && list.Count != 0) {
        DropReplacedDelayedPages();
    }
    if (list.Count == list.Capacity) {
        const uint32_t capacity = list.Capacity == 0 ? 16 : list.Capacity * 2;
        auto* items =
            static_cast<DelayedList::Item*>(mm->Malloc(sizeof(DelayedList::Item) * capacity));
        if (items == nullptr) {
            return api::kErrNoMemory;
        }
        // The items are copied as plain bytes, so the key copies now belong to the new array and
        // only the old array itself is freed. The test also keeps memcpy away from the null array
        // of a list that was never filled.
        if (list.Count != 0) {
            std::memcpy(items, list.Items, sizeof(DelayedList::Item) * list.Count);
        }
        mm->Free(list.Items);
        list.MemoryManager = mm;
        list.Items = items;
        list.Capacity = capacity;
    }
    // The item names the table that offered the page, because the list sits in the master and may
    // hold pages of several tables.
    DelayedList::Item item{page, page->Tuple, this, nullptr, 0};
    if (key != nullptr && key->Length != 0) {
        item.Key = static_cast<uint8_t*>(mm->Malloc(key->Length));
        // The page is not flagged yet at this point, so after a failure it can be offered again.
        // An array that has already grown stays and is used by the next offer.
        if (item.Key == nullptr) {
            return api::kErrNoMemory;
        }
        std::memcpy(item.Key, key->Data, key->Length);
        item.KeyLength = key->Length;
    }
    // Set once nothing can fail any more: a flagged page that was not on the list would be turned
    // away by the test at the top of this method.
    page->Flags |= kRefs3PageDelayedProcess;
    list.Items[list.Count++] = item;
    SetStateFlags(kRefs3BtStateDelayedPages);
    return api::kOk;
}

void CmsBPlusTable::DropReplacedDelayedPages() {
    // Pages the table no longer knows under their clusters (copied or
    // freed since they were listed) would only be skipped by the passes:
    // a list that is never worked off stays as long as its live pages.
    DelayedList& list = m_master->m_delayed;
    // The list is packed in place. kept never runs ahead of i, so an item is written only to a
    // place that has already been read, and the order of the remaining items is unchanged.
    uint32_t kept = 0;
    for (uint32_t i = 0; i < list.Count; ++i) {
        SmsPage* page = DelayedPage(i);
        if (page == nullptr) {
            // Only the key is freed for a dropped item; its page pointer must not be used, because
            // DelayedPage has just found that it no longer fits.
            if (list.MemoryManager != nullptr) {
                list.MemoryManager->Free(list.Items[i].Key);
            }
            continue;
        }
        page->Unpin(nullptr, kRefs3UnpinDrop | kRefs3UnpinBypassSlots);
        // The key copy moves along with the item. The old place still holds the same pointer, but
        // it is either overwritten or falls behind the new Count, so the key is not freed twice.
        list.Items[kept++] = list.Items[i];
    }
    list.Count = kept;
}

void CmsBPlusTable::ClearDelayedProcessList(CmsTransactionCore*) {
    DelayedList& list = m_master->m_delayed;
    for (uint32_t i = 0; i < list.Count; ++i) {
        if (SmsPage* page = DelayedPage(i)) {
            // Off the list, the page may be offered again.
            page->Flags &= ~kRefs3PageDelayedProcess;
            // InsertSimple offers a run table's page only while this mark is 0, so without the
            // reset the page would not be offered for merging again.
            page->OptimizeMark = 0;
            page->Unpin(nullptr, kRefs3UnpinDrop | kRefs3UnpinBypassSlots);
        }
        if (list.MemoryManager != nullptr) {
            list.MemoryManager->Free(list.Items[i].Key);
        }
    }
    // Only the count goes to zero; the array and its capacity stay for the next offers.
    list.Count = 0;
    ClearStateFlags(kRefs3BtStateDelayedPages);
}

// ---- bucket steps ----

void CmsBPlusTable::UpdateSimple(const CmsRow* row, SmsLookupStack* stack, bool withKey,
                                 uint32_t dataOffset) {
    // Overwrites an entry where it stands and checks no lengths: the caller must know that the key
    // and value fit the stored ones. It neither records undo nor raises the page's modification
    // count, so the caller does both, as UpdateInIndex shows.
    SmsIndexEntry* entry = stack->Entry;
    if (withKey && row->Key.Length != 0) {
        std::memmove(entry->KeyBytes(), row->Key.Data, row->Key.Length);
    }
    if (row->ValueLength != 0) {
        // memmove, so that a value that overlaps the entry's own bytes is still copied correctly.
        std::memmove(entry->DataBytes() + dataOffset, row->Value, row->ValueLength);
    }
}

// Puts a row into the bucket the stack names, at SlotIndex. The bucket must have room for it, and
// the undo record is the caller's task: it is allocated before this call and formatted after it,
// from the slot and entry left in the stack. InsertWithBucketSplit calls this with a stack it
// fills by hand.
Result CmsBPlusTable::InsertSimple(CmsTrCtx* ctx, const CmsRow* row, SmsLookupStack* stack,
                                   uint32_t zeroTail, SmsQuickIndex* quick) {
    SmsIndexHeader* h = stack->Header;
    const bool compact = RowIsCompactIn(h);
    const uint32_t size = Refs3EntrySize(row, compact);
    if (size == 0 || h->FreeBytes < Refs3BucketNeed(size)) {
        return api::kNtInvalidParameter;
    }
    // FreeBytes also counts the holes that removed entries left, while a new entry needs one
    // unbroken gap between the end of the entries and the slot index. With 200 bytes free but a
    // gap of only 40, a row that needs 72 passes the first test and gets its gap from the
    // compaction.
    if (h->KeyIndexOffset - h->EntryEnd < Refs3BucketNeed(size)) {
        Refs3CompactBucket(h);
        stack->Page->MarkPageChange(nullptr, kChangeCompacted);
    }
    // A slot past the end means behind the last entry, so that the slot index has no gap.
    const uint32_t slot = stack->SlotIndex <= h->KeyCount ? stack->SlotIndex : h->KeyCount;
    if ((h->BucketFlags & (kRefs3BucketRangeTable | kRefs3BucketKeyHints)) ==
        (kRefs3BucketRangeTable | kRefs3BucketKeyHints)) {
        // Has to come before the slot is made: the new row's hint is worked out from the header,
        // whose base or flag may change here.
        AdjustKeyHintsForInsert(h, slot, row->Key);
    }
    // The entry goes behind all the others whatever its key; the order of the rows is kept by the
    // slot index alone.
    const uint32_t at = h->EntryEnd;
    auto* entry = reinterpret_cast<SmsIndexEntry*>(h->Base() + at);
    // Clears what an earlier entry may have left here, so that bytes the row does not fill are
    // zero.
    std::memset(entry, 0, size);
    entry->MmsInitializeIndexEntry(row, zeroTail, compact, MemoryManager());
    h->EntryEnd = at + size;
    // The amount taken off is the one the two checks above used, not the bare entry size;
    // otherwise FreeBytes would drift away from what a later insert finds.
    h->FreeBytes -= Refs3BucketNeed(size);
    stack->Page->ModificationCount += 1;
    Refs3InsertSlot(h, slot, at, Refs3KeyHint(h, entry->KeyBytes(), entry->KeyLen(), false));
    // Director rows of the inner levels are not rows of the table, so only inserts at level 0 are
    // counted.
    if (h->Level == 0) {
        m_rowCount += 1;
    }
    // Callers read the final place from the stack: AddToIndexLoop and InsertWithBucketSplit format
    // their undo records from it.
    stack->SlotIndex = slot;
    stack->Entry = entry;
    if (quick != nullptr) {
        GenerateQuickIndex(ctx, stack, entry, quick);
    }
    // A stream's runs on this page may merge later (OptimizeTablePages); the
    // offer is only a hint, so a full list loses nothing.
    if ((TableFlags() & kRefs3BtRunTable) != 0 && stack->Page->OptimizeMark == 0 &&
        stack->CanPageBeOptimized()) {
        stack->Page->OptimizeMark = 1;
        (void)AddToDelayedProcessList(ctx, stack->Page, &row->Key);
    }
    return api::kOk;
}

// Key hints of a range bucket when a row goes to its first slot or behind
// its last: the base moves down to the new key, or hints go off.
void CmsBPlusTable::AdjustKeyHintsForInsert(SmsIndexHeader* h, uint32_t slot, const CmsKey& key) {
    // A hint is a 16-bit distance from the bucket's base, taken from the first 64 bits of the key.
    // The method runs before the new slot exists, so KeyCount and the slots still describe the
    // bucket without the row.
    const uint64_t first = Refs3KeyFirst64(key.Data, key.Length);
    if (slot == 0) {
        // The base is put one below the new first key, so that this key stands at distance 1. Key
        // 0 has nothing below it and keeps base 0.
        const uint64_t v = first != 0 ? first - 1 : 0;
        if (v < h->KeyHintBase) {
            uint64_t greatest = ~uint64_t{0};
            if (h->KeyCount != 0) {
                uint32_t last = h->KeyCount - 1;
                // An end marker has no key to compare, so the greatest key is that of the entry
                // before it.
                if (h->EntryAt(last)->IsEnd() && last > 0) {
                    --last;
                }
                const SmsIndexEntry* e = h->EntryAt(last);
                greatest = Refs3KeyFirst64(e->KeyBytes(), e->KeyLen());
            }
            // The greatest key must stay within 16 bits of the lower base. With v = 899 the limit
            // is 66433: a greatest key of 60000 lets the hints move, one of 70000 switches them
            // off.
            if (greatest < v + 0xFFFE) {
                // When the base goes down, the hints go up by the same amount. From base 1000 to
                // 899 delta is 101, and a hint of 50 becomes 151: both stand for 1050.
                const uint32_t delta = uint32_t(h->KeyHintBase - v);
                for (uint32_t i = 0; i < h->KeyCount; ++i) {
                    const uint32_t s = h->Slot(i);
                    const uint16_t hint = uint16_t(s >> 16);
                    // The no-hint value is a mark and not a distance; adding delta would turn it
                    // into a hint that looks real and leads a search astray.
                    if (hint != kRefs3NoKeyHint) {
                        h->SetSlot(i, uint16_t(s), uint16_t(hint + delta));
                    }
                }
                h->KeyHintBase = uint32_t(v);
            } else {
                SwitchKeyHintsOff(h);
            }
        } else if (h->KeyCount == 0 && v <= 0xFFFFFFFFu) {
            h->KeyHintBase = uint32_t(v);
        }
        return;
    }
    // KeyCount does not include the new row yet, so the test covers a place behind the last entry
    // as well as one just before it, where an end marker may stand. A key too far above the base
    // cannot be given as a distance, so the whole bucket goes without hints.
    if (slot + 1 >= h->KeyCount && first > uint64_t{h->KeyHintBase} + kRefs3KeyHintSpan) {
        SwitchKeyHintsOff(h);
    }
}

// Takes the hints off the whole bucket. Besides the flag, the hint in each slot is overwritten, so
// that no distance from an old base is left behind; the entry offset in the low 16 bits stays.
void CmsBPlusTable::SwitchKeyHintsOff(SmsIndexHeader* h) {
    h->BucketFlags &= uint8_t(~kRefs3BucketKeyHints);
    for (uint32_t i = 0; i < h->KeyCount; ++i) {
        h->SetSlot(i, uint16_t(h->Slot(i)), kRefs3NoKeyHint);
    }
}

// Tells in which form a row is stored in this bucket. Only leaves of tables with the compact
// property use the short form; directors are stored in full. Sizes must be worked out with this
// answer, since the same row can take a different number of bytes on another level.
bool CmsBPlusTable::RowIsCompactIn(const SmsIndexHeader* h) const {
    return !h->IsInner() && PropertyDef() != nullptr &&
           (PropertyDef()->PropertyFlags & kRefs3PropertyCompactLeaves) != 0;
}

// Sets a new hint base for one half of a split and works out its hints afresh. Side 'r' takes the
// base from the separator, the other side from its own first key. Hints that were off can come
// back on here when the half's keys lie close enough together.
void CmsBPlusTable::UpdateBucketRangeSplit(SmsIndexHeader* h, const CmsKey* separator, char side) {
    // With no entry there is no key to take a base from; hints stay off until they are set up
    // again.
    if (h->KeyCount == 0) {
        h->BucketFlags &= uint8_t(~kRefs3BucketKeyHints);
        return;
    }
    const uint32_t oldBase = h->KeyHintBase;
    const SmsIndexEntry* firstEntry = h->EntryAt(0);
    uint64_t base = oldBase;
    // A first entry that is an end marker has no key, so the old base stays. Otherwise the base
    // follows the first key: old base 1000 and first key 5000 give 4999, first key 800 gives 800.
    if (!firstEntry->IsEnd()) {
        const uint64_t first = Refs3KeyFirst64(firstEntry->KeyBytes(), firstEntry->KeyLen());
        if (first < base) {
            base = first;
        } else if (first > base && first != 0) {
            base = first - 1;
        }
    }
    // Rows that come later to the upper half can start just above the separator, below its present
    // first key, so the separator is the better lower bound and replaces the base found above.
    if (side == 'r' && separator != nullptr) {
        base = Refs3KeyFirst64(separator->Data, separator->Length);
    }
    uint32_t last = h->KeyCount - 1;
    if (h->EntryAt(last)->IsEnd() && last > 0) {
        --last;
    }
    const SmsIndexEntry* lastEntry = h->EntryAt(last);
    const uint64_t greatest = Refs3KeyFirst64(lastEntry->KeyBytes(), lastEntry->KeyLen());
    // The order of the tests matters: the subtraction is unsigned and would wrap if greatest were
    // below base. The base must also fit the header's 32-bit field.
    if (base > 0xFFFFFFFFu || greatest < base || greatest - base > kRefs3KeyHintSpan) {
        SwitchKeyHintsOff(h);
        return;
    }
    // Base and flag are stored before the loop, because Refs3KeyHint works from the header.
    h->KeyHintBase = uint32_t(base);
    h->BucketFlags |= kRefs3BucketKeyHints;
    for (uint32_t i = 0; i < h->KeyCount; ++i) {
        const SmsIndexEntry* e = h->EntryAt(i);
        h->SetSlot(i, uint16_t(h->Slot(i)),
                   Refs3KeyHint(h, e->KeyBytes(), e->KeyLen(), e->IsEnd()));
    }
}

// Searches again with a stack that may still hold the last search. The stack is cleaned up and set
// up anew first, so page, header and entry pointers taken from it earlier must not be used after
// the call. Write access is added whatever flags the caller gives.
Result CmsBPlusTable::SearchForWrite(CmsTrCtx* ctx, const CmsKey* key, SmsLookupStack* stack,
                                     uint32_t flags, int8_t level, bool* found,
                                     SmsQuickIndex* quick) {
    ctx->CleanupLookupStack(stack);
    InitializeLookupStack(stack);
    return FindFirstIndexEntry(ctx, key, stack, flags | kRefs3FindWrite, level, found, quick,
                               nullptr);
}

// Saves an entry's bytes for undo. It must run before the entry is changed, with source still
// holding the old bytes. When there is no memory nothing has been touched, and the caller can
// simply return the error.
Result CmsBPlusTable::RecordEntryUndo(CmsTrCtx* ctx, uint32_t operation, SmsLookupStack* stack,
                                      const void* source, uint32_t length) {
    SmsUndoRecord* record = ctx->AllocateUndo(this, REFS_UNDO_OPERATION(operation), length, 0);
    if (record == nullptr) {
        return api::kErrNoMemory;
    }
    ctx->FormatUndoRecord(record, stack, source);
    MarkFindByKey(record, stack);
    return api::kOk;
}

Result CmsBPlusTable::MakeDirectorData(CmsRowWithBuffer* director, const LcnTuple& tuple) {
    // The key stays; the data is the child reference with an empty blob
    // (its checksums are written with the child page).
    if (director->Row.ValueLength < LcnWithChecksum::kHeadSize) {
        return api::kNtInvalidParameter;
    }
    InitChildReference(reinterpret_cast<LcnWithChecksum*>(director->ValueBuffer()), tuple,
                       director->Row.ValueLength - LcnWithChecksum::kHeadSize);
    return api::kOk;
}

// A director row: the key (not inside the row's own buffer), then a zeroed
// child reference with room for the child page's checksums.
Result CmsBPlusTable::SetDirectorKey(CmsRowWithBuffer* director, const CmsKey& key) {
    // The key area is rounded up to 8 bytes so that the child reference behind it is aligned: a
    // 13-byte key gets an area of 16 and keeps its length of 13.
    const uint32_t keyArea = uint32_t(RefsAlign8(key.Length));
    // The same data layout as that of the end marker in PushIndexRoot, so a child reference has
    // the same length in both kinds of entry.
    const uint32_t valueLength = LcnWithChecksum::kHeadSize + ChildChecksumLength();
    const Result st = director->NewLength(keyArea, valueLength, key.Length, 0);
    if (st != api::kOk) {
        return st;
    }
    if (key.Length != 0) {
        std::memmove(director->KeyBuffer(), key.Data, key.Length);
    }
    std::memset(director->ValueBuffer(), 0, valueLength);
    return api::kOk;
}

// Room to leave behind a child reference for the checksums of one child page, rounded up to 8
// bytes. It is 0 when the checksum family or the volume is not known; a reference then consists of
// its head alone.
uint32_t CmsBPlusTable::ChildChecksumLength() const {
    const SmsChecksumFamily* family = MetadataChecksumFamilyOf(m_pageChecksumType);
    CFileSystemRefs* volume = m_composite != nullptr ? m_composite->GetVolume() : nullptr;
    if (family == nullptr || family->GetChecksumLength == nullptr || volume == nullptr) {
        return 0;
    }
    return uint32_t(RefsAlign8(family->GetChecksumLength(volume, ChildPageBytes())));
}

void CmsBPlusTable::InitChildReference(LcnWithChecksum* reference, const LcnTuple& tuple,
                                       uint32_t room) const {
    // The caller must own the head and room bytes behind it; all of them are cleared, so unused
    // room holds no old bytes.
    std::memset(reference, 0, LcnWithChecksum::kHeadSize + room);
    reference->Tuple = tuple;
    const SmsChecksumFamily* family = MetadataChecksumFamilyOf(m_pageChecksumType);
    CFileSystemRefs* volume = m_composite != nullptr ? m_composite->GetVolume() : nullptr;
    if (room != 0 && family != nullptr && family->InitChecksumBlob != nullptr &&
        volume != nullptr) {
        family->InitChecksumBlob(volume, ChildPageBytes(), &reference->Blob);
        // A blob is kept only if it fits head and room. Otherwise, and when there is no family,
        // volume or room, the lines at the end leave a blob that gives the checksum type but has
        // no checksums.
        if (reference->Blob.TotalLength() <= sizeof(SmsChecksumBlob) + room) {
            std::memset(reference->Blob.Entries(), 0, reference->Blob.ChecksumLength);
            return;
        }
    }
    reference->Blob = SmsChecksumBlob{};
    reference->Blob.ChecksumType = m_pageChecksumType;
    reference->Blob.ChecksumOffset = sizeof(SmsChecksumBlob);
}

api::IBaseLog* CmsBPlusTable::LogOfTable() const {
    CFileSystemRefs* volume = m_composite != nullptr ? m_composite->GetVolume() : nullptr;
    return volume != nullptr ? volume->GetLog() : nullptr;
}

// 0 without a volume. NewChildPage then reports a dismounted volume, and MaxEntryBytes gives 0, so
// AddToIndex refuses the row before it searches.
uint32_t CmsBPlusTable::ChildPageBytes() const {
    CFileSystemRefs* volume = m_composite != nullptr ? m_composite->GetVolume() : nullptr;
    return volume != nullptr ? volume->GetMetadataPageSize() : 0;
}

// A quarter of a page less 128 bytes, so that a full bucket has several entries to share out in a
// split: a page of 16384 bytes allows (16384 - 128) / 4 = 4064. The test keeps the unsigned
// subtraction from wrapping.
uint32_t CmsBPlusTable::MaxEntryBytes() const {
    const uint32_t page = ChildPageBytes();
    return page > 128 ? (page - 128) / 4 : 0;
}

// ---- insert ----

Result CmsBPlusTable::AddToIndex(CmsTrCtx* ctx, const CmsRow* row, uint32_t splitPercent,
                                 uint32_t zeroTail, SmsQuickIndex* quick,
                                 SmsPreAllocatedRow* preAllocated, uint64_t* limit,
                                 uint32_t searchFlags) {
    // The steps run from checks that change nothing, through the search for the leaf, to the
    // placing in AddToIndexLoop. Pre-allocated rows are not taken: a caller that passes one gets
    // an invalid-parameter error.
    api::IBaseLog* log = LogOfTable();
    if (preAllocated != nullptr || row == nullptr || PropertyDef() == nullptr) {
        return REFS_ERROR(log, api::kNtInvalidParameter, "fsrefs");
    }
    const bool compactLeaves = (PropertyDef()->PropertyFlags & kRefs3PropertyCompactLeaves) != 0;
    const uint32_t size = Refs3EntrySize(row, compactLeaves);
    // A row must fit a bucket with room to split it: bigger ones are refused
    // before anything changes.
    const uint32_t maxPiece = PropertyDef()->MaxRowSize;
    // In 64 bits: a schema without a limit (all ones) must not wrap to 15.
    if (size == 0 || (maxPiece != 0 && size > uint64_t{maxPiece} + 16) ||
        Refs3BucketNeed(size) > MaxEntryBytes()) {
        return REFS_ERROR(log, api::kNtFileTooLarge, "fsrefs");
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
    st = SearchForWrite(ctx, &row->Key, stack, WriteFlagsFor(searchFlags), 0, &found, quick);
    if (st != api::kOk) {
        return st;
    }
    if (found) {
        // The row is there: nothing changes, and the caller learns it.
        return kNtRowExists;
    }
    // With the root as the only bucket there are no directors to raise, so this concerns deeper
    // trees. The leaf found above stays in the stack and is handed on to AddToIndexLoop.
    if ((PropertyDef()->PropertyFlags & kRefs3PropertyRangeKeys) != 0 && m_rootLevel > 0) {
        st = GrowRangeDirectors(ctx, row, stack, limit);
        if (st != api::kOk) {
            return st;
        }
    }
    return AddToIndexLoop(ctx, row, splitPercent, zeroTail, quick, stack);
}

// Range tables: a new range whose last key lies above the bound of the
// bucket it goes to either collides with the next key (limit given) or
// raises the directors on its path.
Result CmsBPlusTable::GrowRangeDirectors(CmsTrCtx* ctx, const CmsRow* row, SmsLookupStack* stack,
                                         uint64_t* limit) {
    // Nothing to do when the row goes before an existing entry, when no bound is known (all ones),
    // or when the key is too short to hold a 64-bit start and a 64-bit length.
    if (stack->SlotIndex < stack->Header->KeyCount || stack->KeyHintValue == ~uint64_t{0} ||
        row->Key.Length < 16) {
        return api::kOk;
    }
    uint64_t start = 0;
    uint64_t length = 0;
    std::memcpy(&start, row->Key.Data, 8);
    std::memcpy(&length, row->Key.Data + 8, 8);
    // The last position that the range covers: start 100 and length 50 give 149. A length of 0
    // counts as the start alone, as length - 1 would wrap.
    const uint64_t last = length != 0 ? start + length - 1 : start;
    const uint64_t bound = stack->KeyHintValue;
    if (last <= bound) {
        return api::kOk;
    }
    // The caller that gives a limit wants to hear of the collision rather than have the directors
    // raised. With a last position of 149 and a bound of 127 it gets 128, the first position
    // beyond the bucket, and nothing has been changed.
    if (limit != nullptr) {
        *limit = bound + 1;
        return api::kNtRangeNotFound;
    }
    const SmsKeyRule* rule =
        CmsKeyRules::SelectRule(PropertyDef()->KeyType, PropertyDef()->PropertyFlags);
    if (rule == nullptr || rule->AdjustDirectorKey == nullptr) {
        return api::kOk;
    }
    // A second stack is used for the inner levels, because the caller goes on with the leaf in the
    // first one.
    PooledStack pooled(ctx);
    PooledRow adjusted(ctx);
    if (pooled.get() == nullptr || adjusted.get() == nullptr) {
        return api::kErrNoMemory;
    }
    SmsLookupStack* at = pooled.get();
    // Goes up from the parents of the leaves to the root, with a search by the row's key on each
    // level. A level whose director needs no change is passed over.
    for (uint8_t level = 1; level <= m_rootLevel; ++level) {
        bool found = false;
        Result st =
            SearchForWrite(ctx, &row->Key, at, kRefs3FindExact, int8_t(level), &found, nullptr);
        if (st != api::kOk) {
            return st;
        }
        // An end marker has no key and already covers everything above the last director.
        if (at->Entry == nullptr || at->Entry->IsEnd()) {
            continue;
        }
        const CmsRow director = at->Entry->AsRow();
        // The new key is written over the old one in place, so a key of another length cannot be
        // used.
        if (!rule->AdjustDirectorKey(this, adjusted.get(), director, row->Key) ||
            adjusted.get()->Row.Key.Length != director.Key.Length) {
            continue;
        }
        st = RecordEntryUndo(ctx, kRefs3UndoUpdateDuringInsert, at, at->Entry,
                             at->Entry->StoredLength());
        if (st != api::kOk) {
            return st;
        }
        // Only the key changes; the child reference behind it still names the same page.
        std::memcpy(at->Entry->KeyBytes(), adjusted.get()->Row.Key.Data, director.Key.Length);
        at->Page->ModificationCount += 1;
    }
    // The stack searched before still holds the leaf.
    return api::kOk;
}

Result CmsBPlusTable::AddToIndexLoop(CmsTrCtx* ctx, const CmsRow* row, uint32_t splitPercent,
                                     uint32_t zeroTail, SmsQuickIndex* quick,
                                     SmsLookupStack* stack) {
    // Two director rows in turn: the one being placed and the one its
    // bucket's split hands further up.
    PooledRow director(ctx);
    PooledRow nextDirector(ctx);
    if (director.get() == nullptr || nextDirector.get() == nullptr) {
        return api::kErrNoMemory;
    }
    // The splits and root pushes an insert needs run in one action, so that
    // a failure on the way up leaves every bucket as it was.
    ActionScope action(ctx, stack);
    // What is being placed changes on the way: first the caller's row in a leaf, then the director
    // that each split hands up, one level higher each time.
    const CmsRow* toPlace = row;
    CmsRowWithBuffer* directorRow = director.get();
    CmsRowWithBuffer* spareRow = nextDirector.get();
    int8_t level = 0;
    const bool rangeTable = (PropertyDef()->PropertyFlags & kRefs3PropertyRangeKeys) != 0;
    // Each round ends in one of three ways: the row fits and the loop is left, the root is pushed
    // down and the same row is tried again, or the bucket is split and its director becomes the
    // next row. The bound on the rounds stops a damaged tree from looping forever.
    for (uint32_t round = 0;; ++round) {
        if (round > 4u * (kRefs3MaxTreeLevel + 2)) {
            return REFS_ERROR(LogOfTable(), api::kNtCorruptTable, "fsrefs");
        }
        SmsIndexHeader* h = stack->Header;
        // Worked out anew each round, as both the row and the kind of bucket can have changed.
        const uint32_t size = Refs3EntrySize(toPlace, RowIsCompactIn(h));
        if (h->FreeBytes >= Refs3BucketNeed(size)) {
            const uint32_t operation =
                rangeTable && action.open() ? kRefs3UndoSliceRangeRows : kRefs3UndoInsertEntry;
            // Allocated before the insert, so that a lack of memory leaves the bucket alone, and
            // formatted after it, when the stack names the new entry. If the insert fails, the
            // unused record is freed.
            SmsUndoRecord* record =
                ctx->AllocateUndo(this, REFS_UNDO_OPERATION(operation), size, 0);
            if (record == nullptr) {
                return REFS_ERROR(LogOfTable(), api::kErrNoMemory, "fsrefs");
            }
            // The quick index is meant for the caller's row and so goes along only at level 0, not
            // with directors.
            Result st = InsertSimple(ctx, toPlace, stack, zeroTail, level == 0 ? quick : nullptr);
            if (st != api::kOk) {
                ctx->FreeUndoRecord(record);
                return st;
            }
            ctx->FormatUndoRecord(record, stack, stack->Entry);
            MarkFindByKey(record, stack);
            break;
        }

        // Reached on each round that finds no room, so one insert can come here several times; all
        // of its splits and root pushes belong to the one scope.
        Result st = action.Begin();
        if (st != api::kOk) {
            return REFS_ERROR(LogOfTable(), st, "fsrefs");
        }
        // The root has no parent to take a second director, so it is not split itself. Its entries
        // move to a child page and the root rises one level. The search on the same level then
        // finds that child, which is just as full and is split in the next round.
        if ((h->BucketFlags & kRefs3BucketRootMade) != 0) {
            st = PushIndexRoot(ctx, h, stack, nullptr, nullptr);
            if (st != api::kOk) {
                return st;
            }
            bool found = false;
            st = SearchForWrite(ctx, &toPlace->Key, stack, kRefs3FindExact, level, &found, nullptr);
            if (st != api::kOk) {
                return st;
            }
            continue;
        }
        SmsDirectorData directorData{};
        st = InsertWithBucketSplit(ctx, toPlace, splitPercent, stack, directorRow, &directorData,
                                   zeroTail, level == 0 ? quick : nullptr);
        if (st != api::kOk) {
            return st;
        }
        // The director row goes one level up, before the parent's entry
        // that covered the split bucket; that entry now names the new page.
        toPlace = &directorRow->Row;
        // toPlace still points into the row just filled. Without the swap, the next split would
        // write its director over the very row it is inserting.
        std::swap(directorRow, spareRow);
        level = int8_t(level + 1);
        bool found = false;
        // Searches the parent level by the separator. The entry it lands on covers the bucket that
        // was split, and its slot is where the new director has to go.
        st = SearchForWrite(ctx, &toPlace->Key, stack, kRefs3FindExact, level, &found, nullptr);
        if (st != api::kOk) {
            return st;
        }
        SmsIndexEntry* covering = stack->Entry;
        // The entry is about to be written as a director, so it must be in full form and have room
        // for the clusters. Anything else means a damaged tree.
        if (covering == nullptr || covering->IsCompact() ||
            covering->DataLen() < sizeof(SmsDirectorData)) {
            return REFS_ERROR(LogOfTable(), api::kNtCorruptTable, "fsrefs");
        }
        st = RecordEntryUndo(ctx, kRefs3UndoUpdateEntry, stack, covering, covering->StoredLength());
        if (st != api::kOk) {
            return REFS_ERROR(LogOfTable(), st, "fsrefs");
        }
        // The covering entry keeps its key and now names the new page with the upper rows, while
        // the director still to be placed names the old page. With a covering key of 90 and a
        // separator of 40, the parent ends up with 40 for the old page and 90 for the new one.
        std::memcpy(covering->DataBytes(), directorData.Lcn, sizeof(directorData.Lcn));
        stack->Page->ModificationCount += 1;
    }
    // Without an action, the record made in the loop already belongs to the transaction and
    // nothing more is needed.
    if (!action.open()) {
        return api::kOk;
    }
    // A committed action keeps its changes whatever the transaction does
    // later: the splits stay (they change no row), and the row itself gets
    // an undo record of its own in the transaction. The record and the row's
    // place are had before the action commits, so that a failure still
    // takes everything back.
    SmsUndoRecord* record = ctx->AllocateUndo(
        this, REFS_UNDO_OPERATION(rangeTable ? kRefs3UndoSliceRangeRows : kRefs3UndoInsertEntry),
        Refs3EntrySize(row, (PropertyDef()->PropertyFlags & kRefs3PropertyCompactLeaves) != 0), 0);
    if (record == nullptr) {
        return REFS_ERROR(LogOfTable(), api::kErrNoMemory, "fsrefs");
    }
    // Splits have moved rows and the stack may stand on an inner level, so the row's final leaf
    // and slot are searched again. Not finding a row that was just inserted means the tree is
    // damaged.
    bool found = false;
    Result st = SearchForWrite(ctx, &row->Key, stack, kRefs3FindExact, 0, &found, nullptr);
    if (st == api::kOk && !found) {
        st = api::kNtCorruptTable;
    }
    if (st == api::kOk) {
        // The last step that can fail. Formatting the record comes after it, so the transaction's
        // record is filled only once the splits are committed.
        st = action.End(true);
    }
    if (st != api::kOk) {
        ctx->FreeUndoRecord(record);
        return REFS_ERROR(LogOfTable(), st, "fsrefs");
    }
    ctx->FormatUndoRecord(record, stack, stack->Entry);
    MarkFindByKey(record, stack);
    return api::kOk;
}

// ---- split and root push ----

// Whether left <= director < right under the table's key order: a
// director key outside that would send rows to the wrong half.
bool CmsBPlusTable::SeparatesKeys(CmsTrCtx* ctx, const CmsKey& left, const CmsKey& director,
                                  const CmsKey& right) {
    const SmsPropertyDef* def = PropertyDef();
    SmsKeyContext context{ctx->Upcase, 0, def->KeyType};
    const uint32_t type =
        (def->PropertyFlags & kRefs3PropertyMetaKeys) != 0 ? MS_KEY_META : def->KeyType;
    // With left 10 and right 20, the directors 10 to 19 pass and 20 does not: a row equal to the
    // director belongs to the lower half.
    return CmsKeyRules::CompareKeys(type, context, left, director) <= 0 &&
           CmsKeyRules::CompareKeys(type, context, right, director) > 0;
}

// Makes the key that parts the two halves. Items are numbered as if the new row were already in
// place: e is its number and g is the last item of the lower half. It must run before any entry
// moves, because it reads the keys from the unsplit bucket.
Result CmsBPlusTable::MakeSeparator(CmsTrCtx* ctx, SmsIndexHeader* h, uint32_t e, const CmsRow* row,
                                    uint32_t g, CmsRowWithBuffer* director) {
    // Maps an item number to a key. With entries 10, 20, 40 and a new row 30 at e = 2, item 2 is
    // the new row and item 3 is entry 2, the key 40.
    auto itemKey = [&](uint32_t k) -> CmsKey {
        if (k == e) {
            return row->Key;
        }
        return KeyOfEntry(h->EntryAt(k < e ? k : k - 1));
    };
    const CmsKey left = itemKey(g);
    // Only leaves ask the key rule for a made-up separator; an inner bucket passes on the key of
    // its last lower director as it is.
    if (!h->IsInner()) {
        const SmsKeyRule* rule =
            CmsKeyRules::SelectRule(PropertyDef()->KeyType, PropertyDef()->PropertyFlags);
        if (rule != nullptr && rule->CreateDirectorKey != nullptr) {
            const CmsKey right = itemKey(g + 1);
            // A row of its own, because SetDirectorKey must not be given a key that lies in the
            // director's own buffer.
            PooledRow made(ctx);
            if (made.get() == nullptr) {
                return api::kErrNoMemory;
            }
            const Result st = rule->CreateDirectorKey(ctx, this, made.get(), left, right);
            if (st == api::kOk && SeparatesKeys(ctx, left, made.get()->Row.Key, right)) {
                return SetDirectorKey(director, made.get()->Row.Key);
            }
            // Lack of memory is passed on. Any other failure, or a key that does not part the two
            // neighbours, falls through to the left key, which serves as a separator because rows
            // equal to it go to the lower half.
            if (st == api::kErrNoMemory) {
                return st;
            }
        }
    }
    return SetDirectorKey(director, left);
}

// Makes an empty bucket on a new page. The page comes back pinned, and the caller must unpin it on
// its failure paths as well. Raising the table's page count is also left to the caller.
Result CmsBPlusTable::NewChildPage(CmsTrCtx* ctx, uint8_t level, uint8_t bucketFlags,
                                   uint32_t keyHintBase, SmsPage** page, SmsIndexHeader** header) {
    const uint32_t bytes = ChildPageBytes();
    if (bytes <= kRefs3PageHeaderSize + 128) {
        return api::kNtVolumeDismounted;
    }
    SmsView view;
    FillView(ctx, &view, level);
    LcnTuple tuple{};
    uint8_t* bucket = nullptr;
    uint8_t* previousBucket = nullptr;
    SmsPage* previousPage = nullptr;
    *page = nullptr;
    Result st = m_composite->PrepareWriteChild(ctx, &view, tuple, bytes, nullptr, &bucket,
                                               &previousBucket, 0, page, &previousPage);
    if (st != api::kOk) {
        return st;
    }
    // The page as it was holds a pin of its own, even when it is the same
    // page.
    if (previousPage != nullptr) {
        previousPage->Unpin(ctx, kRefs3UnpinCount | kRefs3UnpinDrop);
    }
    *header = Refs3InitChildBucket(bucket, bytes, level, bucketFlags, keyHintBase);
    (*page)->Level = level;
    return api::kOk;
}

// The old page keeps the lower items and the new page takes the upper ones. The caller gets two
// things to put into the parent: director, with the separator and the old page, and directorData,
// with the clusters of the new page. Until both are in place the parent does not describe the
// split.
Result CmsBPlusTable::InsertWithBucketSplit(CmsTrCtx* ctx, const CmsRow* row, uint32_t splitPercent,
                                            SmsLookupStack* stack, CmsRowWithBuffer* director,
                                            SmsDirectorData* directorData, uint32_t zeroTail,
                                            SmsQuickIndex* quick) {
    api::IBaseLog* log = LogOfTable();
    SmsIndexHeader* h = stack->Header;
    const uint32_t n = h->KeyCount;
    const uint32_t e = stack->SlotIndex <= n ? stack->SlotIndex : n;
    const bool compact = RowIsCompactIn(h);
    const uint32_t size = Refs3EntrySize(row, compact);
    // Each half needs an item of its own. A leaf reaches two with one row and the new one; an
    // inner bucket must already have two entries.
    if (n < 1 || (h->IsInner() && n < 2)) {
        return REFS_ERROR(log, api::kNtCorruptTable, "fsrefs");
    }
    // g is the last item of the lower half in the numbering that counts the new row, so the items
    // run from 0 to n.
    uint32_t g = Refs3SplitSlot(h, e, size, splitPercent);
    // Both halves must hold their items, the new row included; a split
    // point that would leave either over-full moves to the byte middle.
    {
        auto itemBytes = [&](uint32_t k) -> uint64_t {
            return k == e
                       ? uint64_t{size} + kRefs3SlotSize
                       : uint64_t{h->EntryAt(k < e ? k : k - 1)->StoredLength()} + kRefs3SlotSize;
        };
        uint64_t total = 0;
        for (uint32_t k = 0; k <= n; ++k) {
            total += itemBytes(k);
        }
        const uint64_t capacity = Refs3BucketCapacity(h);
        const uint64_t childCapacity = ChildPageBytes() - 128u;
        uint64_t lower = 0;
        for (uint32_t k = 0; k <= g; ++k) {
            lower += itemBytes(k);
        }
        if (lower > capacity || total - lower > childCapacity) {
            lower = 0;
            g = 0;
            // Stops before item n, so at least one item is left for the upper half. Items of 100,
            // 100, 300 and 100 bytes add up to 600; the sum reaches half at the third, so g is 2
            // and the halves hold 500 and 100.
            for (uint32_t k = 0; k < n; ++k) {
                lower += itemBytes(k);
                g = k;
                if (lower * 2 >= total) {
                    break;
                }
            }
            if (lower > capacity || total - lower > childCapacity) {
                return REFS_ERROR(log, api::kNtCorruptTable, "fsrefs");
            }
        }
    }
    // Has to happen before the entries move. The director gets copies of the key bytes and so does
    // not depend on the bucket afterwards.
    Result st = MakeSeparator(ctx, h, e, row, g, director);
    if (st != api::kOk) {
        return REFS_ERROR(log, st, "fsrefs");
    }
    // Callers run the split inside their own top-level action (a committed
    // action of its own could not be taken back with the rest of the insert).
    SmsUndoRecord* splitRecord = ctx->AllocateUndo(this, kRefs3UndoBucketSplit, 0, 0);
    SmsUndoRecord* fieldsRecord =
        ctx->AllocateUndo(this, kRefs3UndoSplitFields, sizeof(SmsSplitInPlaceUndo), 0);
    SmsUndoRecord* insertRecord = ctx->AllocateUndo(this, kRefs3UndoInsertDuringSplit, size, 0);
    // All three records are allocated before a page is made or an entry moves, so that no change
    // is ever left without its record. If one is missing, the others are freed and the tree is
    // untouched.
    if (splitRecord == nullptr || fieldsRecord == nullptr || insertRecord == nullptr) {
        ctx->FreeUndoRecord(splitRecord);
        ctx->FreeUndoRecord(fieldsRecord);
        ctx->FreeUndoRecord(insertRecord);
        return REFS_ERROR(log, api::kErrNoMemory, "fsrefs");
    }
    SmsPage* newPage = nullptr;
    SmsIndexHeader* upper = nullptr;
    // The new bucket has the level and hint base of the old one, so hints can be carried over
    // unchanged. The root mark is taken off, since this page is not a root.
    st = NewChildPage(ctx, h->Level, uint8_t(h->BucketFlags & ~kRefs3BucketRootMade),
                      h->KeyHintBase, &newPage, &upper);
    if (st != api::kOk) {
        ctx->FreeUndoRecord(splitRecord);
        ctx->FreeUndoRecord(fieldsRecord);
        ctx->FreeUndoRecord(insertRecord);
        return st;
    }
    ctx->FormatUndoRecord(splitRecord, nullptr, nullptr);

    // The upper part (items g + 1 to n) moves to the new page.
    const uint32_t first = e <= g ? g : g + 1;
    // The item numbers count the new row, the entries do not. With n = 5 and g = 2, a row at e = 1
    // gives first = 2 and three moved entries; a row at e = 4 gives first = 3, two moved entries,
    // and slot 4 - 3 = 1 for the row in the new page.
    const uint32_t moved = n - first;
    // Taken now, because UpdateBucketRangeSplit below can change both hint bases.
    SmsSplitInPlaceUndo fields{first, moved, h->KeyHintBase, upper->KeyHintBase};
    const bool hints = (h->BucketFlags & kRefs3BucketKeyHints) != 0;
    // The entries are copied to the new bucket first and then removed from the old one; the other
    // way round there would be nothing to copy.
    MoveIndexEntries(upper, h, first, moved, hints, MemoryManager());
    MmsMarkIndexEntriesDeleted(h, first, moved, MemoryManager());
    stack->Page->ModificationCount += 1;
    newPage->ModificationCount += 1;
    // A stack made by hand so that the undo record names both pages: the new one as the page, the
    // split one as the old page. A hint value of all ones stands for no bound.
    SmsLookupStack both{};
    both.Page = newPage;
    both.Header = upper;
    both.OldPage = stack->Page;
    both.OldHeader = h;
    both.KeyHintValue = ~uint64_t{0};
    ctx->FormatUndoRecord(fieldsRecord, &both, &fields);
    if ((PropertyDef()->PropertyFlags & kRefs3PropertyRangeKeys) != 0) {
        // The halves cover narrower ranges than before, so each gets its own base and hints. This
        // must precede InsertSimple, which fits the new row's hint to the base it finds.
        UpdateBucketRangeSplit(upper, &director->Row.Key, 'r');
        UpdateBucketRangeSplit(h, &director->Row.Key, 'l');
    }
    // The director names the old page, because the rows up to the separator stayed there.
    st = MakeDirectorData(director, stack->Page->Tuple);
    if (st != api::kOk) {
        // Only the record not yet formatted is freed. The two formatted ones describe changes
        // already made and are needed to take those back.
        ctx->FreeUndoRecord(insertRecord);
        newPage->Unpin(ctx, kRefs3UnpinCount | kRefs3UnpinDrop);
        return REFS_ERROR(log, st, "fsrefs");
    }
    std::memcpy(directorData->Lcn, newPage->Tuple.Lcn, sizeof(directorData->Lcn));
    directorData->Zero = 0;
    m_pageCount += 1;
    SetStateFlags(kRefs3BtStatePagesChanged);

    // The row goes into the half its slot falls in.
    SmsLookupStack half{};
    half.KeyHintValue = ~uint64_t{0};
    if (e <= g) {
        half.Page = stack->Page;
        half.Header = h;
        half.SlotIndex = e;
    } else {
        half.Page = newPage;
        half.Header = upper;
        half.SlotIndex = e - first;
    }
    // The room was checked with the new row counted in. In the old page it may consist of holes
    // left by the moved entries, which InsertSimple closes by compaction.
    st = InsertSimple(ctx, row, &half, zeroTail, quick);
    if (st != api::kOk) {
        ctx->FreeUndoRecord(insertRecord);
        newPage->Unpin(ctx, kRefs3UnpinCount | kRefs3UnpinDrop);
        return REFS_ERROR(log, st, "fsrefs");
    }
    ctx->FormatUndoRecord(insertRecord, &half, half.Entry);

    // An inner lower half ends with an end marker: its last director now
    // stands above everything below the separator.
    if (h->IsInner() && h->KeyCount != 0) {
        SmsLookupStack lowerLast{};
        lowerLast.Page = stack->Page;
        lowerLast.Header = h;
        lowerLast.SlotIndex = h->KeyCount - 1;
        lowerLast.Entry = h->EntryAt(lowerLast.SlotIndex);
        lowerLast.KeyHintValue = ~uint64_t{0};
        // Saved before the flag is set. This change concerns an entry that was there before the
        // split, so the split's own records do not cover it.
        st = RecordEntryUndo(ctx, kRefs3UndoUpdateEntry, &lowerLast, lowerLast.Entry,
                             lowerLast.Entry->StoredLength());
        if (st != api::kOk) {
            newPage->Unpin(ctx, kRefs3UnpinCount | kRefs3UnpinDrop);
            return REFS_ERROR(log, st, "fsrefs");
        }
        // The entry keeps its key bytes and its child; only the flag makes it the end marker. If
        // 40 and 60 stay below with 60 as the separator, the entry with 60 becomes the end. Its
        // hint is taken away, as it no longer stands for a key.
        lowerLast.Entry->Flags |= kRefs3EntryEnd;
        h->SetSlot(lowerLast.SlotIndex, uint16_t(h->Slot(lowerLast.SlotIndex)), kRefs3NoKeyHint);
    }
    newPage->Unpin(ctx, kRefs3UnpinCount | kRefs3UnpinDrop);
    UpdateGeometryGeneration();
    return api::kOk;
}

// Moves the root's entries into a child and leaves the root one level higher with a single end
// marker. With newChild null, the method makes the child page itself and writes an undo record;
// with a child and its clusters given, it does neither and leaves the page count alone.
Result CmsBPlusTable::PushIndexRoot(CmsTrCtx* ctx, SmsIndexHeader* root, SmsLookupStack* stack,
                                    SmsIndexHeader* newChild, const LcnTuple* childTuple) {
    api::IBaseLog* log = LogOfTable();
    // Refused while the log is replayed, before anything is touched.
    if ((ctx->CoreFlags & kRefs3CoreReplayingLog) != 0) {
        return REFS_ERROR(log, api::kNtInternalError, "fsrefs");
    }
    const bool range = (PropertyDef()->PropertyFlags & kRefs3PropertyRangeKeys) != 0;
    const uint8_t level = root->Level;
    if (uint32_t{level} + 1 >= kRefs3MaxTreeLevel) {
        return REFS_ERROR(log, api::kNtCorruptTable, "fsrefs");
    }
    SmsPage* childPage = nullptr;
    SmsIndexHeader* child = newChild;
    LcnTuple tuple = childTuple != nullptr ? *childTuple : LcnTuple{};
    SmsUndoRecord* record = nullptr;
    if (child == nullptr) {
        // The record comes first, so that no page has been made when memory runs out.
        record = ctx->AllocateUndo(this, kRefs3UndoPushRoot, 0, 0);
        if (record == nullptr) {
            return REFS_ERROR(log, api::kErrNoMemory, "fsrefs");
        }
        const Result st =
            NewChildPage(ctx, level, uint8_t(root->BucketFlags & ~kRefs3BucketRootMade),
                         root->KeyHintBase, &childPage, &child);
        if (st != api::kOk) {
            ctx->FreeUndoRecord(record);
            return st;
        }
        stack->Page->MarkPageChange(nullptr, kChangeRootPushed);
        tuple = childPage->Tuple;
    }
    // The used bytes of both buckets together must fit the child. An empty child with a capacity
    // of 16000 takes a root that uses 3000; a given child that already holds entries has less to
    // offer.
    if (Refs3BucketCapacity(child) - child->FreeBytes + Refs3BucketCapacity(root) -
            root->FreeBytes >
        Refs3BucketCapacity(child)) {
        if (childPage != nullptr) {
            childPage->Unpin(ctx, kRefs3UnpinCount | kRefs3UnpinDrop);
        }
        ctx->FreeUndoRecord(record);
        return REFS_ERROR(log, api::kNtCorruptTable, "fsrefs");
    }
    // Must come before InitEmpty, which wipes the root's entries. They keep their order and their
    // level, as the child has the level the root had.
    MoveIndexEntries(child, root, 0, root->KeyCount, range, MemoryManager());
    // The root again, one level higher, with the end marker naming the child.
    root->InitEmpty(
        root->BucketLength, uint8_t(level + 1),
        uint8_t(kRefs3BucketRootMade | (range ? kRefs3BucketRangeTable : 0) | kRefs3BucketInner));
    // The marker is built by hand as an entry without a key: key and data both start right behind
    // the fixed part. As the root's only entry it covers all keys, so each search goes on to the
    // child.
    const uint32_t room = ChildChecksumLength();
    const uint32_t endLength = SmsIndexEntry::kFixedSize + LcnWithChecksum::kHeadSize + room;
    auto* end = reinterpret_cast<SmsIndexEntry*>(root->Base() + root->EntryEnd);
    std::memset(end, 0, endLength);
    end->Length = endLength;
    end->KeyOffset = SmsIndexEntry::kFixedSize;
    end->KeyLength = 0;
    end->Flags = kRefs3EntryEnd;
    end->DataOffset = SmsIndexEntry::kFixedSize;
    end->DataLength = LcnWithChecksum::kHeadSize + room;
    InitChildReference(reinterpret_cast<LcnWithChecksum*>(end->DataBytes()), tuple, room);
    const uint32_t at = root->EntryEnd;
    root->EntryEnd = at + endLength;
    root->FreeBytes -= Refs3BucketNeed(endLength);
    Refs3InsertSlot(root, 0, at, kRefs3NoKeyHint);
    stack->Page->ModificationCount += 1;
    // Follows the level written into the root bucket. Searches by level and the checks for a tree
    // of one bucket depend on the two being equal.
    m_rootLevel = uint8_t(level + 1);
    // Child and root are both named, so that the entries can be brought back to the root. The page
    // is counted here because only a child made by this method is new to the table.
    if (record != nullptr) {
        SmsLookupStack both{};
        both.Page = childPage;
        both.Header = child;
        both.OldPage = stack->Page;
        both.OldHeader = root;
        both.KeyHintValue = ~uint64_t{0};
        ctx->FormatUndoRecord(record, &both, nullptr);
        m_pageCount += 1;
        SetStateFlags(kRefs3BtStatePagesChanged);
    }
    if (childPage != nullptr) {
        childPage->ModificationCount += 1;
        childPage->Unpin(ctx, kRefs3UnpinCount | kRefs3UnpinDrop);
    }
    UpdateGeometryGeneration();
    return api::kOk;
}

// ---- update and delete ----

Result CmsBPlusTable::UpdateInIndex(CmsTrCtx* ctx, const CmsRow* row) {
    api::IBaseLog* log = LogOfTable();
    if (row == nullptr) {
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
    st = SearchForWrite(ctx, &row->Key, stack, kRefs3FindExact, 0, &found, nullptr);
    if (st != api::kOk) {
        return st;
    }
    if (!found || stack->Entry == nullptr) {
        return api::kNtNotFound;
    }
    SmsIndexEntry* entry = stack->Entry;
    // A value of the same length is overwritten in place. The key is left out of the copy, since
    // the search has matched it exactly.
    if (entry->DataLen() == row->ValueLength) {
        st = RecordEntryUndo(ctx, kRefs3UndoUpdateEntry, stack, entry, entry->StoredLength());
        if (st != api::kOk) {
            return REFS_ERROR(log, st, "fsrefs");
        }
        UpdateSimple(row, stack, false, 0);
        stack->Page->ModificationCount += 1;
        return api::kOk;
    }
    // Another length: the row goes and comes back. A failed insert puts the
    // old row back, so the row is not lost even when the caller commits.
    PooledRow old(ctx);
    if (old.get() == nullptr) {
        return REFS_ERROR(log, api::kErrNoMemory, "fsrefs");
    }
    // Copied while the stack still holds the page: after the cleanup below, entry must not be used
    // any more.
    st = old.get()->Copy(entry->AsRow());
    if (st != api::kOk) {
        return REFS_ERROR(log, st, "fsrefs");
    }
    ctx->CleanupLookupStack(stack);
    // The collapse is put off because the row comes straight back; merging the bucket now could
    // force a split right afterwards.
    st = DeleteFromIndex(ctx, &row->Key, kDeleteExact | kDeleteDelayCollapse);
    if (st != api::kOk) {
        return st;
    }
    st = AddToIndex(ctx, row, kRefs3DefaultSplitPercent, 0, nullptr, nullptr, nullptr, 0);
    if (st != api::kOk) {
        (void)AddToIndex(ctx, &old.get()->Row, kRefs3DefaultSplitPercent, 0, nullptr, nullptr,
                         nullptr, 0);
        // The delete has just taken the row away, so a row that is still there means the key was
        // in the table twice.
        return st == kNtRowExists ? REFS_ERROR(log, api::kNtCorruptTable, "fsrefs") : st;
    }
    return api::kOk;
}

// Level -1 stands for an ordinary row: the leaf is searched and the key must match exactly.
Result CmsBPlusTable::DeleteFromIndex(CmsTrCtx* ctx, const CmsKey* key, uint32_t flags) {
    return DeleteFromIndexInternal(ctx, key, flags | kDeleteExact, -1);
}

// With a level of 0 or more, the entry the search lands on is removed even when its key is not
// equal, which is how the director that covers a key can be taken out. With a negative level, a
// missing key is reported as not found.
Result CmsBPlusTable::DeleteFromIndexInternal(CmsTrCtx* ctx, const CmsKey* key, uint32_t flags,
                                              int32_t level) {
    api::IBaseLog* log = LogOfTable();
    PooledStack pooled(ctx);
    SmsLookupStack* stack = pooled.get();
    if (stack == nullptr || key == nullptr) {
        return REFS_ERROR(log, stack == nullptr ? api::kErrNoMemory : api::kNtInvalidParameter,
                          "fsrefs");
    }
    Result st = EnterTree(ctx);
    if (st != api::kOk) {
        return st;
    }
    const int8_t searchLevel = level < 0 ? 0 : int8_t(level);
    bool found = false;
    // flags mixes search and delete bits, so only the exact bit is passed on to the search.
    st = SearchForWrite(ctx, key, stack, flags & kRefs3FindExact, searchLevel, &found, nullptr);
    if (st != api::kOk) {
        return st;
    }
    if (level < 0 && !found) {
        return api::kNtNotFound;
    }
    if (stack->Entry == nullptr) {
        return api::kNtNotFound;
    }
    st = DeleteIndexEntry(ctx, stack, false);
    if (st != api::kOk) {
        return st;
    }
    // The table, the caller or the transaction can each ask for the delay. The page is then only
    // listed, and only if it is mostly free and not the root of a tree with a single bucket.
    const bool delayed = IsDelayCollapseTree() || (flags & kDeleteDelayCollapse) != 0 ||
                         (ctx->Flags & kCtxForceDelayedCollapse) != 0;
    SmsIndexHeader* h = stack->Header;
    if (delayed) {
        if (Refs3BucketMostlyFree(h) && m_rootLevel > 0) {
            // A full list only delays the collapse further: not a failure.
            (void)AddToDelayedProcessList(ctx, stack->Page, key);
        }
        return api::kOk;
    }
    if (m_rootLevel > 0 && Refs3BucketMostlyFree(h)) {
        // Lets go of the leaf before the collapse reworks the pages. h must not be used after
        // this, and CollapseAlong starts again from the key.
        ctx->CleanupLookupStack(stack);
        ActionScope action(ctx, nullptr);
        st = action.Begin();
        if (st == api::kOk) {
            st = CollapseAlong(ctx, key);
        }
        // A collapse that cannot be made leaves a valid tree: the delete
        // stands.
        const Result end = action.End(st == api::kOk);
        (void)end;
    }
    return api::kOk;
}

// Trailer behind the saved entry of a delete's undo record.
namespace {
// Says that the end marker and the director before it exchanged their data before the entry was
// removed.
constexpr uint32_t kDeleteTrailerSwap = 0x1;
constexpr uint32_t kDeleteTrailerLeafRoot = 0x2;  // a root inner bucket became an empty leaf
// Level is the bucket's level before the delete, which cannot be read from the bucket any more
// once an emptied root has become a leaf.
struct DeleteTrailer {
    uint32_t Flags;
    uint32_t Level;
};
}  // namespace

// Removes the entry at the stack's slot and writes its undo record. forced only picks the kind of
// record. Afterwards the stack names the slot that was really emptied, which can be one before the
// slot asked for, and the entry that now follows there.
Result CmsBPlusTable::DeleteIndexEntry(CmsTrCtx* ctx, SmsLookupStack* stack, bool forced) {
    api::IBaseLog* log = LogOfTable();
    SmsIndexHeader* h = stack->Header;
    const uint32_t n = h->KeyCount;
    if (stack->SlotIndex >= n) {
        return REFS_ERROR(log, api::kNtNotFound, "fsrefs");
    }
    const bool delayed = IsDelayCollapseTree();
    const bool range = (PropertyDef()->PropertyFlags & kRefs3PropertyRangeKeys) != 0;
    uint32_t operation = forced ? kRefs3UndoDeleteEntryForced
                                : (delayed ? kRefs3UndoDeleteEntry : kRefs3UndoDeleteEntryForced);
    DeleteTrailer trailer{0, h->Level};
    uint32_t slot = stack->SlotIndex;
    // The last entry of an inner bucket is its end marker and has to stay. With 40 for A and the
    // end for B, removing B exchanges the two references and drops the entry with 40, so the end
    // remains and names A.
    if (h->IsInner() && slot == n - 1) {
        if (n >= 2) {
            trailer.Flags |= kDeleteTrailerSwap;
        } else if ((h->BucketFlags & kRefs3BucketRootMade) != 0) {
            trailer.Flags |= kDeleteTrailerLeafRoot;
        }
    }
    if ((trailer.Flags & kDeleteTrailerSwap) != 0) {
        slot = n - 2;
    }
    SmsIndexEntry* victim = h->EntryAt(slot);
    const uint32_t stored = victim->StoredLength();
    // The range form of the record is used for plain deletes in a tree with delayed collapse; a
    // swap or an emptied root needs the trailer flags and takes the ordinary form.
    const bool rangeUndo = range && delayed && !forced && (trailer.Flags == 0);
    if (rangeUndo) {
        operation = kRefs3UndoDeleteRangeRow;
    }
    // The saved bytes: the entry, then the trailer (a range delete keeps
    // twice the entry's size, the entry in the first half).
    const uint32_t savedLength = rangeUndo ? 2 * uint32_t(RefsAlign8(stored + sizeof(trailer)))
                                           : stored + uint32_t(sizeof(trailer));
    SmsUndoRecord* record = ctx->AllocateUndo(this, REFS_UNDO_OPERATION(operation), savedLength, 0);
    if (record == nullptr) {
        return REFS_ERROR(log, api::kErrNoMemory, "fsrefs");
    }
    // Done after the record is allocated, so that a lack of memory changes nothing, and before the
    // entry is saved: the saved bytes hold the data as it is after the swap, and the trailer flag
    // tells that.
    if ((trailer.Flags & kDeleteTrailerSwap) != 0) {
        const Result st = ctx->SwapDirectorData(h->EntryAt(n - 1), h->EntryAt(n - 2));
        if (st != api::kOk) {
            ctx->FreeUndoRecord(record);
            return REFS_ERROR(log, st, "fsrefs");
        }
    }
    // Set before the record is formatted, because the record takes its place from the stack and
    // the slot may have moved down by one.
    stack->SlotIndex = slot;
    stack->Entry = victim;
    // A marker stands in for a record and has no saved bytes to write to.
    if (!IsRefs3UndoMarker(record)) {
        uint8_t* saved = record->SavedBytes();
        std::memcpy(saved, victim, stored);
        std::memcpy(saved + stored, &trailer, sizeof(trailer));
    }
    ctx->FormatUndoRecord(record, stack, nullptr);
    if (trailer.Flags == 0) {
        MarkFindByKey(record, stack);
    }
    Refs3RemoveSlot(h, slot);
    // Counts leaf rows only, and stops at zero, since the unsigned count would wrap.
    if (h->Level == 0 && m_rowCount != 0) {
        m_rowCount -= 1;
    }
    stack->Page->ModificationCount += 1;
    // The entries behind the slot have moved up, so the same slot now holds the next one; null
    // means the last entry was removed.
    stack->Entry = slot < h->KeyCount ? h->EntryAt(slot) : nullptr;
    if ((trailer.Flags & kDeleteTrailerLeafRoot) != 0) {
        // The only director of the root went: the root is an empty leaf.
        h->Level = 0;
        h->BucketFlags &= uint8_t(~kRefs3BucketInner);
        // Keeps the table's level equal to the bucket's, so that the next insert goes into the
        // root as a leaf.
        m_rootLevel = 0;
        UpdateGeometryGeneration();
    }
    return api::kOk;
}

// ---- data with the root ----

Result CmsBPlusTable::UpdateDataWithRoot(CmsTrCtx* ctx, const void* data, uint32_t length,
                                         uint32_t offset) {
    api::IBaseLog* log = LogOfTable();
    // The sum is made in 64 bits so that a large offset cannot wrap and pass the check.
    if (PropertyDef() == nullptr || (length != 0 && data == nullptr) ||
        uint64_t{offset} + length > PropertyDef()->RootDataSize) {
        return REFS_ERROR(log, api::kNtInvalidParameter, "fsrefs");
    }
    // The saved bytes are the offset at 0, the length at 4 and the old data from 8 on, so a change
    // of 20 bytes saves 28.
    const uint32_t saved = uint32_t(sizeof(uint32_t) * 2) + length;
    SmsUndoRecord* record = ctx->AllocateUndo(this, kRefs3UndoRootData, saved, 0);
    if (record == nullptr) {
        return REFS_ERROR(log, api::kErrNoMemory, "fsrefs");
    }
    PooledStack pooled(ctx);
    SmsLookupStack* stack = pooled.get();
    if (stack == nullptr) {
        ctx->FreeUndoRecord(record);
        return REFS_ERROR(log, api::kErrNoMemory, "fsrefs");
    }
    void* rootData = nullptr;
    uint32_t rootLength = 0;
    Result st = PinDataWithRoot(ctx, true, &rootData, &rootLength, stack, false);
    if (st != api::kOk) {
        ctx->FreeUndoRecord(record);
        return st;
    }
    // The length the root really has is checked as well as the one in the property definition. A
    // shorter root means damaged data, and nothing has been written yet.
    if (uint64_t{offset} + length > rootLength) {
        ctx->FreeUndoRecord(record);
        return REFS_ERROR(log, api::kNtFileCorrupt, "fsrefs");
    }
    uint8_t* bytes = static_cast<uint8_t*>(rootData);
    if (!IsRefs3UndoMarker(record)) {
        uint8_t* out = record->SavedBytes();
        std::memcpy(out, &offset, 4);
        std::memcpy(out + 4, &length, 4);
        if (length != 0) {
            std::memcpy(out + 8, bytes + offset, length);
        }
    }
    // Comes before the write, so the old bytes are on record when the new ones go in.
    ctx->FormatUndoRecord(record, stack, nullptr);
    if (length != 0) {
        std::memmove(bytes + offset, data, length);
    }
    // Not each root comes with a page in the stack; without one there is no modification count to
    // raise.
    if (stack->Page != nullptr) {
        stack->Page->ModificationCount += 1;
    }
    return api::kOk;
}

// Raises the generation after the shape of the tree has changed: a split, a root push, or a root
// that became a leaf. It goes up the chain of masters and includes the bound parent of each table
// on the way.
void CmsBPlusTable::UpdateGeometryGeneration() {
    for (CmsBPlusTable* t = this;;) {
        t->m_geometryGeneration += 1;
        CmsBPlusTable* parent = t->m_boundParent;
        // A table bound to itself is not counted twice in one step, and this table is not raised
        // again as the parent of one of its masters.
        if (parent != nullptr && parent != t && parent != this) {
            parent->m_geometryGeneration += 1;
        }
        CmsBPlusTable* next = t->m_master;
        // The chain ends at a table without a master or at one that is its own master; without the
        // second test the loop would not end.
        if (next == nullptr || next == t) {
            break;
        }
        t = next;
    }
}

}  // namespace VOZD
