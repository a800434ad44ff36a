// Changes a B+ table makes to its rows inside a transaction: insert (with
// compaction, bucket split and root push), update, delete, range slices and
// the merge of two rows. Each change records its undo record first; the
// steps that touch several pages run in a top-level action, so a failure
// half-way (a disk that is full, memory that runs out) leaves the tree as
// it was.
#include <cstring>
#include <utility>

#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/refs3_bptree_write.h"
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
// DeleteFromIndexInternal flags.
constexpr uint32_t kDeleteExact = 0x8;
constexpr uint32_t kDeleteDelayCollapse = 0x80;
// Transaction flags that ask for delayed collapse.
constexpr uint32_t kCtxForceDelayedCollapse = 0x8002;
// Kinds of MarkPageChange.
constexpr uint32_t kChangeCompacted = 2;
constexpr uint32_t kChangeRootPushed = 10;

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

// Rows of leaves are found again by their key when rolled back: later
// splits may have moved them.
void MarkFindByKey(SmsUndoRecord* record, const SmsLookupStack* stack) {
    if (record != nullptr && !IsRefs3UndoMarker(record) && stack->Header != nullptr &&
        stack->Header->Level == 0) {
        record->UndoFlags |= kRefs3UndoFindByKey;
    }
}

}  // namespace

// ---- small helpers shared with the table-wide operations ----

bool CmsBPlusTable::IsDelayCollapseTree() const {
    const uint32_t flags = TableFlags();
    const uint32_t compositeFlags = m_composite != nullptr ? m_composite->GetFlags() : 0;
    if ((flags & kRefs3BtSplitToNewPages) == 0 &&
        (compositeFlags & kRefs3CompositeRootInParent) == 0) {
        return true;
    }
    return (flags & kRefs3BtDelayCollapse) != 0;
}

CmsBPlusTable::DelayedList::~DelayedList() {
    if (MemoryManager != nullptr) {
        for (uint32_t i = 0; i < Count; ++i) {
            MemoryManager->Free(Items[i].Key);
        }
        MemoryManager->Free(Items);
    }
}

uint32_t CmsBPlusTable::DelayedPageCount() const {
    return m_master->m_delayed.Count;
}

SmsPage* CmsBPlusTable::DelayedPage(uint32_t i) const {
    const DelayedList& list = m_master->m_delayed;
    if (i >= list.Count || m_composite == nullptr || m_composite->GetVolume() == nullptr) {
        return nullptr;
    }
    // Still the page the table knows under those clusters?
    SmsPage* page =
        m_composite->GetVolume()->LookupPageTableEntry(nullptr, m_master, list.Items[i].Tuple);
    if (page != nullptr && page != list.Items[i].Page) {
        page->Unpin(nullptr, kRefs3UnpinDrop | kRefs3UnpinBypassSlots);
        return nullptr;
    }
    return page;
}

Result CmsBPlusTable::AddToDelayedProcessList(CmsTrCtx*, SmsPage* page, const CmsKey* key) {
    DelayedList& list = m_master->m_delayed;
    if ((page->Flags & kRefs3PageDelayedProcess) != 0) {
        return api::kOk;
    }
    api::IBaseMemoryManager* mm = m_master->MemoryManager();
    if (list.Count == list.Capacity) {
        const uint32_t capacity = list.Capacity == 0 ? 16 : list.Capacity * 2;
        auto* items =
            static_cast<DelayedList::Item*>(mm->Malloc(sizeof(DelayedList::Item) * capacity));
        if (items == nullptr) {
            return api::kErrNoMemory;
        }
        if (list.Count != 0) {
            std::memcpy(items, list.Items, sizeof(DelayedList::Item) * list.Count);
        }
        mm->Free(list.Items);
        list.MemoryManager = mm;
        list.Items = items;
        list.Capacity = capacity;
    }
    DelayedList::Item item{page, page->Tuple, this, nullptr, 0};
    if (key != nullptr && key->Length != 0) {
        item.Key = static_cast<uint8_t*>(mm->Malloc(key->Length));
        if (item.Key == nullptr) {
            return api::kErrNoMemory;
        }
        std::memcpy(item.Key, key->Data, key->Length);
        item.KeyLength = key->Length;
    }
    page->Flags |= kRefs3PageDelayedProcess;
    list.Items[list.Count++] = item;
    SetStateFlags(kRefs3BtStateDelayedPages);
    return api::kOk;
}

void CmsBPlusTable::ClearDelayedProcessList(CmsTransactionCore*) {
    DelayedList& list = m_master->m_delayed;
    for (uint32_t i = 0; i < list.Count; ++i) {
        if (SmsPage* page = DelayedPage(i)) {
            page->Flags &= ~kRefs3PageDelayedProcess;
            page->Unpin(nullptr, kRefs3UnpinDrop | kRefs3UnpinBypassSlots);
        }
        if (list.MemoryManager != nullptr) {
            list.MemoryManager->Free(list.Items[i].Key);
        }
    }
    list.Count = 0;
    ClearStateFlags(kRefs3BtStateDelayedPages);
}

// ---- bucket steps ----

void CmsBPlusTable::UpdateSimple(const CmsRow* row, SmsLookupStack* stack, bool withKey,
                                 uint32_t dataOffset) {
    SmsIndexEntry* entry = stack->Entry;
    if (withKey && row->Key.Length != 0) {
        std::memmove(entry->KeyBytes(), row->Key.Data, row->Key.Length);
    }
    if (row->ValueLength != 0) {
        std::memmove(entry->DataBytes() + dataOffset, row->Value, row->ValueLength);
    }
}

Result CmsBPlusTable::InsertSimple(CmsTrCtx* ctx, const CmsRow* row, SmsLookupStack* stack,
                                   uint32_t zeroTail, SmsQuickIndex* quick) {
    SmsIndexHeader* h = stack->Header;
    const bool compact = RowIsCompactIn(h);
    const uint32_t size = Refs3EntrySize(row, compact);
    if (size == 0 || h->FreeBytes < Refs3BucketNeed(size)) {
        return api::kNtInvalidParameter;
    }
    if (h->KeyIndexOffset - h->EntryEnd < Refs3BucketNeed(size)) {
        Refs3CompactBucket(h);
        stack->Page->MarkPageChange(nullptr, kChangeCompacted);
    }
    const uint32_t slot = stack->SlotIndex <= h->KeyCount ? stack->SlotIndex : h->KeyCount;
    if ((h->BucketFlags & (kRefs3BucketRangeTable | kRefs3BucketKeyHints)) ==
        (kRefs3BucketRangeTable | kRefs3BucketKeyHints)) {
        AdjustKeyHintsForInsert(h, slot, row->Key);
    }
    const uint32_t at = h->EntryEnd;
    auto* entry = reinterpret_cast<SmsIndexEntry*>(h->Base() + at);
    std::memset(entry, 0, size);
    entry->MmsInitializeIndexEntry(row, zeroTail, compact, MemoryManager());
    h->EntryEnd = at + size;
    h->FreeBytes -= Refs3BucketNeed(size);
    stack->Page->ModificationCount += 1;
    Refs3InsertSlot(h, slot, at, Refs3KeyHint(h, entry->KeyBytes(), entry->KeyLen(), false));
    if (h->Level == 0) {
        m_rowCount += 1;
    }
    stack->SlotIndex = slot;
    stack->Entry = entry;
    if (quick != nullptr) {
        GenerateQuickIndex(ctx, stack, entry, quick);
    }
    return api::kOk;
}

// Key hints of a range bucket when a row goes to its first slot or behind
// its last: the base moves down to the new key, or hints go off.
void CmsBPlusTable::AdjustKeyHintsForInsert(SmsIndexHeader* h, uint32_t slot, const CmsKey& key) {
    const uint64_t first = Refs3KeyFirst64(key.Data, key.Length);
    if (slot == 0) {
        const uint64_t v = first != 0 ? first - 1 : 0;
        if (v < h->KeyHintBase) {
            uint64_t greatest = ~uint64_t{0};
            if (h->KeyCount != 0) {
                uint32_t last = h->KeyCount - 1;
                if (h->EntryAt(last)->IsEnd() && last > 0) {
                    --last;
                }
                const SmsIndexEntry* e = h->EntryAt(last);
                greatest = Refs3KeyFirst64(e->KeyBytes(), e->KeyLen());
            }
            if (greatest < v + 0xFFFE) {
                const uint32_t delta = uint32_t(h->KeyHintBase - v);
                for (uint32_t i = 0; i < h->KeyCount; ++i) {
                    const uint32_t s = h->Slot(i);
                    const uint16_t hint = uint16_t(s >> 16);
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
    if (slot + 1 >= h->KeyCount && first > uint64_t{h->KeyHintBase} + kRefs3KeyHintSpan) {
        SwitchKeyHintsOff(h);
    }
}

void CmsBPlusTable::SwitchKeyHintsOff(SmsIndexHeader* h) {
    h->BucketFlags &= uint8_t(~kRefs3BucketKeyHints);
    for (uint32_t i = 0; i < h->KeyCount; ++i) {
        h->SetSlot(i, uint16_t(h->Slot(i)), kRefs3NoKeyHint);
    }
}

bool CmsBPlusTable::RowIsCompactIn(const SmsIndexHeader* h) const {
    return !h->IsInner() && PropertyDef() != nullptr &&
           (PropertyDef()->PropertyFlags & kRefs3PropertyCompactLeaves) != 0;
}

void CmsBPlusTable::UpdateBucketRangeSplit(SmsIndexHeader* h, const CmsKey* separator, char side) {
    if (h->KeyCount == 0) {
        h->BucketFlags &= uint8_t(~kRefs3BucketKeyHints);
        return;
    }
    const uint32_t oldBase = h->KeyHintBase;
    const SmsIndexEntry* firstEntry = h->EntryAt(0);
    uint64_t base = oldBase;
    if (!firstEntry->IsEnd()) {
        const uint64_t first = Refs3KeyFirst64(firstEntry->KeyBytes(), firstEntry->KeyLen());
        if (first < base) {
            base = first;
        } else if (first > base && first != 0) {
            base = first - 1;
        }
    }
    if (side == 'r' && separator != nullptr) {
        base = Refs3KeyFirst64(separator->Data, separator->Length);
    }
    uint32_t last = h->KeyCount - 1;
    if (h->EntryAt(last)->IsEnd() && last > 0) {
        --last;
    }
    const SmsIndexEntry* lastEntry = h->EntryAt(last);
    const uint64_t greatest = Refs3KeyFirst64(lastEntry->KeyBytes(), lastEntry->KeyLen());
    if (base > 0xFFFFFFFFu || greatest < base || greatest - base > kRefs3KeyHintSpan) {
        SwitchKeyHintsOff(h);
        return;
    }
    h->KeyHintBase = uint32_t(base);
    h->BucketFlags |= kRefs3BucketKeyHints;
    for (uint32_t i = 0; i < h->KeyCount; ++i) {
        const SmsIndexEntry* e = h->EntryAt(i);
        h->SetSlot(i, uint16_t(h->Slot(i)),
                   Refs3KeyHint(h, e->KeyBytes(), e->KeyLen(), e->IsEnd()));
    }
}

namespace {

// A lookup stack lent by the transaction and given back on every way out.
class PooledStack {
public:
    explicit PooledStack(CmsTrCtx* ctx) : m_ctx(ctx) {
        if (ctx->PopLookupStack(&m_stack) != api::kOk) {
            m_stack = nullptr;
        }
    }
    ~PooledStack() {
        if (m_stack != nullptr) {
            m_ctx->CleanupLookupStack(m_stack);
            m_ctx->PushLookupStack(m_stack);
        }
    }
    PooledStack(const PooledStack&) = delete;
    PooledStack& operator=(const PooledStack&) = delete;
    SmsLookupStack* get() const { return m_stack; }

private:
    CmsTrCtx* m_ctx;
    SmsLookupStack* m_stack = nullptr;
};

// A row buffer lent by the transaction.
class PooledRow {
public:
    explicit PooledRow(CmsTrCtx* ctx) : m_ctx(ctx) {
        if (ctx->PopRow(&m_row) != api::kOk) {
            m_row = nullptr;
        }
    }
    ~PooledRow() {
        if (m_row != nullptr) {
            m_ctx->PushRow(m_row);
        }
    }
    PooledRow(const PooledRow&) = delete;
    PooledRow& operator=(const PooledRow&) = delete;
    CmsRowWithBuffer* get() const { return m_row; }

private:
    CmsTrCtx* m_ctx;
    CmsRowWithBuffer* m_row = nullptr;
};

// A top-level action that is aborted unless committed. The stack's pins go
// before an abort, which may abandon the pages they hold.
class ActionScope {
public:
    ActionScope(CmsTrCtx* ctx, SmsLookupStack* stack) : m_ctx(ctx), m_stack(stack) {}
    ~ActionScope() { End(false); }
    ActionScope(const ActionScope&) = delete;
    ActionScope& operator=(const ActionScope&) = delete;

    Result Begin() {
        if (m_action != nullptr) {
            return api::kOk;
        }
        return m_ctx->BeginTopLevelAction(false, &m_action);
    }
    bool open() const { return m_action != nullptr; }
    // Commits (or aborts) and gives the action back; the abort's own
    // failure is what the caller reports when it had none.
    Result End(bool commit) {
        if (m_action == nullptr) {
            return api::kOk;
        }
        if (!commit && m_stack != nullptr) {
            m_ctx->CleanupLookupStack(m_stack);
        }
        const Result st =
            commit ? m_ctx->CommitTopLevelAction(m_action) : m_ctx->AbortTopLevelAction(m_action);
        m_ctx->ReleaseTopLevelAction(m_action);
        m_action = nullptr;
        return st;
    }

private:
    CmsTrCtx* m_ctx;
    SmsLookupStack* m_stack;
    SmsTopLevelAction* m_action = nullptr;
};

CmsKey KeyOfEntry(const SmsIndexEntry* e) {
    return CmsKey{e->KeyLen(), e->KeyBytes()};
}

// A copy of a key, lent from the transaction's row pool.
Result CopyKey(CmsRowWithBuffer* out, const CmsKey& key) {
    const Result st = out->NewLength(uint32_t(RefsAlign8(key.Length)), 0, key.Length, 0);
    if (st != api::kOk) {
        return st;
    }
    if (key.Length != 0) {
        std::memcpy(out->KeyBuffer(), key.Data, key.Length);
    }
    return api::kOk;
}

}  // namespace

Result CmsBPlusTable::SearchForWrite(CmsTrCtx* ctx, const CmsKey* key, SmsLookupStack* stack,
                                     uint32_t flags, int8_t level, bool* found,
                                     SmsQuickIndex* quick) {
    ctx->CleanupLookupStack(stack);
    InitializeLookupStack(stack);
    return FindFirstIndexEntry(ctx, key, stack, flags | kRefs3FindWrite, level, found, quick,
                               nullptr);
}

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
    const uint32_t keyArea = uint32_t(RefsAlign8(key.Length));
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
    std::memset(reference, 0, LcnWithChecksum::kHeadSize + room);
    reference->Tuple = tuple;
    const SmsChecksumFamily* family = MetadataChecksumFamilyOf(m_pageChecksumType);
    CFileSystemRefs* volume = m_composite != nullptr ? m_composite->GetVolume() : nullptr;
    if (room != 0 && family != nullptr && family->InitChecksumBlob != nullptr &&
        volume != nullptr) {
        family->InitChecksumBlob(volume, ChildPageBytes(), &reference->Blob);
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

uint32_t CmsBPlusTable::ChildPageBytes() const {
    CFileSystemRefs* volume = m_composite != nullptr ? m_composite->GetVolume() : nullptr;
    return volume != nullptr ? volume->GetMetadataPageSize() : 0;
}

uint32_t CmsBPlusTable::MaxEntryBytes() const {
    const uint32_t page = ChildPageBytes();
    return page > 128 ? (page - 128) / 4 : 0;
}

// ---- insert ----

Result CmsBPlusTable::AddToIndex(CmsTrCtx* ctx, const CmsRow* row, uint32_t splitPercent,
                                 uint32_t zeroTail, SmsQuickIndex* quick,
                                 SmsPreAllocatedRow* preAllocated, uint64_t* limit,
                                 uint32_t searchFlags) {
    api::IBaseLog* log = LogOfTable();
    if (preAllocated != nullptr || row == nullptr || PropertyDef() == nullptr) {
        return REFS_ERROR(log, api::kNtInvalidParameter, "fsrefs");
    }
    const bool compactLeaves = (PropertyDef()->PropertyFlags & kRefs3PropertyCompactLeaves) != 0;
    const uint32_t size = Refs3EntrySize(row, compactLeaves);
    // A row must fit a bucket with room to split it: bigger ones are refused
    // before anything changes.
    const uint32_t maxPiece = PropertyDef()->MaxRowSize;
    if (size == 0 || (maxPiece != 0 && size > maxPiece + 16) ||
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
    if (stack->SlotIndex < stack->Header->KeyCount || stack->KeyHintValue == ~uint64_t{0} ||
        row->Key.Length < 16) {
        return api::kOk;
    }
    uint64_t start = 0;
    uint64_t length = 0;
    std::memcpy(&start, row->Key.Data, 8);
    std::memcpy(&length, row->Key.Data + 8, 8);
    const uint64_t last = length != 0 ? start + length - 1 : start;
    const uint64_t bound = stack->KeyHintValue;
    if (last <= bound) {
        return api::kOk;
    }
    if (limit != nullptr) {
        *limit = bound + 1;
        return api::kNtRangeNotFound;
    }
    const SmsKeyRule* rule =
        CmsKeyRules::SelectRule(PropertyDef()->KeyType, PropertyDef()->PropertyFlags);
    if (rule == nullptr || rule->AdjustDirectorKey == nullptr) {
        return api::kOk;
    }
    PooledStack pooled(ctx);
    PooledRow adjusted(ctx);
    if (pooled.get() == nullptr || adjusted.get() == nullptr) {
        return api::kErrNoMemory;
    }
    SmsLookupStack* at = pooled.get();
    for (uint8_t level = 1; level <= m_rootLevel; ++level) {
        bool found = false;
        Result st =
            SearchForWrite(ctx, &row->Key, at, kRefs3FindExact, int8_t(level), &found, nullptr);
        if (st != api::kOk) {
            return st;
        }
        if (at->Entry == nullptr || at->Entry->IsEnd()) {
            continue;
        }
        const CmsRow director = at->Entry->AsRow();
        if (!rule->AdjustDirectorKey(this, adjusted.get(), director, row->Key) ||
            adjusted.get()->Row.Key.Length != director.Key.Length) {
            continue;
        }
        st = RecordEntryUndo(ctx, kRefs3UndoUpdateDuringInsert, at, at->Entry,
                             at->Entry->StoredLength());
        if (st != api::kOk) {
            return st;
        }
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
    const CmsRow* toPlace = row;
    CmsRowWithBuffer* directorRow = director.get();
    CmsRowWithBuffer* spareRow = nextDirector.get();
    int8_t level = 0;
    const bool rangeTable = (PropertyDef()->PropertyFlags & kRefs3PropertyRangeKeys) != 0;
    for (uint32_t round = 0;; ++round) {
        if (round > 4u * (kRefs3MaxTreeLevel + 2)) {
            return REFS_ERROR(LogOfTable(), api::kNtCorruptTable, "fsrefs");
        }
        SmsIndexHeader* h = stack->Header;
        const uint32_t size = Refs3EntrySize(toPlace, RowIsCompactIn(h));
        if (h->FreeBytes >= Refs3BucketNeed(size)) {
            const uint32_t operation =
                rangeTable && action.open() ? kRefs3UndoSliceRangeRows : kRefs3UndoInsertEntry;
            SmsUndoRecord* record =
                ctx->AllocateUndo(this, REFS_UNDO_OPERATION(operation), size, 0);
            if (record == nullptr) {
                return REFS_ERROR(LogOfTable(), api::kErrNoMemory, "fsrefs");
            }
            Result st = InsertSimple(ctx, toPlace, stack, zeroTail, level == 0 ? quick : nullptr);
            if (st != api::kOk) {
                ctx->FreeUndoRecord(record);
                return st;
            }
            ctx->FormatUndoRecord(record, stack, stack->Entry);
            MarkFindByKey(record, stack);
            break;
        }

        Result st = action.Begin();
        if (st != api::kOk) {
            return REFS_ERROR(LogOfTable(), st, "fsrefs");
        }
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
        std::swap(directorRow, spareRow);
        level = int8_t(level + 1);
        bool found = false;
        st = SearchForWrite(ctx, &toPlace->Key, stack, kRefs3FindExact, level, &found, nullptr);
        if (st != api::kOk) {
            return st;
        }
        SmsIndexEntry* covering = stack->Entry;
        if (covering == nullptr || covering->IsCompact() ||
            covering->DataLen() < sizeof(SmsDirectorData)) {
            return REFS_ERROR(LogOfTable(), api::kNtCorruptTable, "fsrefs");
        }
        st = RecordEntryUndo(ctx, kRefs3UndoUpdateEntry, stack, covering, covering->StoredLength());
        if (st != api::kOk) {
            return REFS_ERROR(LogOfTable(), st, "fsrefs");
        }
        std::memcpy(covering->DataBytes(), directorData.Lcn, sizeof(directorData.Lcn));
        stack->Page->ModificationCount += 1;
    }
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
    bool found = false;
    Result st = SearchForWrite(ctx, &row->Key, stack, kRefs3FindExact, 0, &found, nullptr);
    if (st == api::kOk && !found) {
        st = api::kNtCorruptTable;
    }
    if (st == api::kOk) {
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
    return CmsKeyRules::CompareKeys(type, context, left, director) <= 0 &&
           CmsKeyRules::CompareKeys(type, context, right, director) > 0;
}

Result CmsBPlusTable::MakeSeparator(CmsTrCtx* ctx, SmsIndexHeader* h, uint32_t e, const CmsRow* row,
                                    uint32_t g, CmsRowWithBuffer* director) {
    auto itemKey = [&](uint32_t k) -> CmsKey {
        if (k == e) {
            return row->Key;
        }
        return KeyOfEntry(h->EntryAt(k < e ? k : k - 1));
    };
    const CmsKey left = itemKey(g);
    if (!h->IsInner()) {
        const SmsKeyRule* rule =
            CmsKeyRules::SelectRule(PropertyDef()->KeyType, PropertyDef()->PropertyFlags);
        if (rule != nullptr && rule->CreateDirectorKey != nullptr) {
            const CmsKey right = itemKey(g + 1);
            PooledRow made(ctx);
            if (made.get() == nullptr) {
                return api::kErrNoMemory;
            }
            const Result st = rule->CreateDirectorKey(ctx, this, made.get(), left, right);
            if (st == api::kOk && SeparatesKeys(ctx, left, made.get()->Row.Key, right)) {
                return SetDirectorKey(director, made.get()->Row.Key);
            }
            if (st == api::kErrNoMemory) {
                return st;
            }
        }
    }
    return SetDirectorKey(director, left);
}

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
    if (n < 1 || (h->IsInner() && n < 2)) {
        return REFS_ERROR(log, api::kNtCorruptTable, "fsrefs");
    }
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
    if (splitRecord == nullptr || fieldsRecord == nullptr || insertRecord == nullptr) {
        ctx->FreeUndoRecord(splitRecord);
        ctx->FreeUndoRecord(fieldsRecord);
        ctx->FreeUndoRecord(insertRecord);
        return REFS_ERROR(log, api::kErrNoMemory, "fsrefs");
    }
    SmsPage* newPage = nullptr;
    SmsIndexHeader* upper = nullptr;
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
    const uint32_t moved = n - first;
    SmsSplitInPlaceUndo fields{first, moved, h->KeyHintBase, upper->KeyHintBase};
    const bool hints = (h->BucketFlags & kRefs3BucketKeyHints) != 0;
    MoveIndexEntries(upper, h, first, moved, hints, MemoryManager());
    MmsMarkIndexEntriesDeleted(h, first, moved, MemoryManager());
    stack->Page->ModificationCount += 1;
    newPage->ModificationCount += 1;
    SmsLookupStack both{};
    both.Page = newPage;
    both.Header = upper;
    both.OldPage = stack->Page;
    both.OldHeader = h;
    both.KeyHintValue = ~uint64_t{0};
    ctx->FormatUndoRecord(fieldsRecord, &both, &fields);
    if ((PropertyDef()->PropertyFlags & kRefs3PropertyRangeKeys) != 0) {
        UpdateBucketRangeSplit(upper, &director->Row.Key, 'r');
        UpdateBucketRangeSplit(h, &director->Row.Key, 'l');
    }
    st = MakeDirectorData(director, stack->Page->Tuple);
    if (st != api::kOk) {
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
        st = RecordEntryUndo(ctx, kRefs3UndoUpdateEntry, &lowerLast, lowerLast.Entry,
                             lowerLast.Entry->StoredLength());
        if (st != api::kOk) {
            newPage->Unpin(ctx, kRefs3UnpinCount | kRefs3UnpinDrop);
            return REFS_ERROR(log, st, "fsrefs");
        }
        lowerLast.Entry->Flags |= kRefs3EntryEnd;
        h->SetSlot(lowerLast.SlotIndex, uint16_t(h->Slot(lowerLast.SlotIndex)), kRefs3NoKeyHint);
    }
    newPage->Unpin(ctx, kRefs3UnpinCount | kRefs3UnpinDrop);
    UpdateGeometryGeneration();
    return api::kOk;
}

Result CmsBPlusTable::PushIndexRoot(CmsTrCtx* ctx, SmsIndexHeader* root, SmsLookupStack* stack,
                                    SmsIndexHeader* newChild, const LcnTuple* childTuple) {
    api::IBaseLog* log = LogOfTable();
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
    if (Refs3BucketCapacity(child) - child->FreeBytes + Refs3BucketCapacity(root) -
            root->FreeBytes >
        Refs3BucketCapacity(child)) {
        if (childPage != nullptr) {
            childPage->Unpin(ctx, kRefs3UnpinCount | kRefs3UnpinDrop);
        }
        ctx->FreeUndoRecord(record);
        return REFS_ERROR(log, api::kNtCorruptTable, "fsrefs");
    }
    MoveIndexEntries(child, root, 0, root->KeyCount, range, MemoryManager());
    // The root again, one level higher, with the end marker naming the child.
    root->InitEmpty(
        root->BucketLength, uint8_t(level + 1),
        uint8_t(kRefs3BucketRootMade | (range ? kRefs3BucketRangeTable : 0) | kRefs3BucketInner));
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
    m_rootLevel = uint8_t(level + 1);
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
    st = old.get()->Copy(entry->AsRow());
    if (st != api::kOk) {
        return REFS_ERROR(log, st, "fsrefs");
    }
    ctx->CleanupLookupStack(stack);
    st = DeleteFromIndex(ctx, &row->Key, kDeleteExact | kDeleteDelayCollapse);
    if (st != api::kOk) {
        return st;
    }
    st = AddToIndex(ctx, row, kRefs3DefaultSplitPercent, 0, nullptr, nullptr, nullptr, 0);
    if (st != api::kOk) {
        (void)AddToIndex(ctx, &old.get()->Row, kRefs3DefaultSplitPercent, 0, nullptr, nullptr,
                         nullptr, 0);
        return st == kNtRowExists ? REFS_ERROR(log, api::kNtCorruptTable, "fsrefs") : st;
    }
    return api::kOk;
}

Result CmsBPlusTable::DeleteFromIndex(CmsTrCtx* ctx, const CmsKey* key, uint32_t flags) {
    return DeleteFromIndexInternal(ctx, key, flags | kDeleteExact, -1);
}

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
constexpr uint32_t kDeleteTrailerSwap = 0x1;
constexpr uint32_t kDeleteTrailerLeafRoot = 0x2;  // a root inner bucket became an empty leaf
struct DeleteTrailer {
    uint32_t Flags;
    uint32_t Level;
};
}  // namespace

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
    if ((trailer.Flags & kDeleteTrailerSwap) != 0) {
        const Result st = ctx->SwapDirectorData(h->EntryAt(n - 1), h->EntryAt(n - 2));
        if (st != api::kOk) {
            ctx->FreeUndoRecord(record);
            return REFS_ERROR(log, st, "fsrefs");
        }
    }
    stack->SlotIndex = slot;
    stack->Entry = victim;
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
    if (h->Level == 0 && m_rowCount != 0) {
        m_rowCount -= 1;
    }
    stack->Page->ModificationCount += 1;
    stack->Entry = slot < h->KeyCount ? h->EntryAt(slot) : nullptr;
    if ((trailer.Flags & kDeleteTrailerLeafRoot) != 0) {
        // The only director of the root went: the root is an empty leaf.
        h->Level = 0;
        h->BucketFlags &= uint8_t(~kRefs3BucketInner);
        m_rootLevel = 0;
        UpdateGeometryGeneration();
    }
    return api::kOk;
}

// ---- data with the root ----

Result CmsBPlusTable::UpdateDataWithRoot(CmsTrCtx* ctx, const void* data, uint32_t length,
                                         uint32_t offset) {
    api::IBaseLog* log = LogOfTable();
    if (PropertyDef() == nullptr || (length != 0 && data == nullptr) ||
        uint64_t{offset} + length > PropertyDef()->RootDataSize) {
        return REFS_ERROR(log, api::kNtInvalidParameter, "fsrefs");
    }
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
    ctx->FormatUndoRecord(record, stack, nullptr);
    if (length != 0) {
        std::memmove(bytes + offset, data, length);
    }
    if (stack->Page != nullptr) {
        stack->Page->ModificationCount += 1;
    }
    return api::kOk;
}

void CmsBPlusTable::UpdateGeometryGeneration() {
    for (CmsBPlusTable* t = this;;) {
        t->m_geometryGeneration += 1;
        CmsBPlusTable* parent = t->m_boundParent;
        if (parent != nullptr && parent != t && parent != this) {
            parent->m_geometryGeneration += 1;
        }
        CmsBPlusTable* next = t->m_master;
        if (next == nullptr || next == t) {
            break;
        }
        t = next;
    }
}

// ---- merges, collapse and range slices ----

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
    if ((TableFlags() & kRefs3BtSplitToNewPages) != 0 ||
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
