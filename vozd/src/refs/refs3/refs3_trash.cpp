// The trash table, attribute keys and contexts, run rows, bucket edits and
// table paths.
#include "vozd/src/refs/refs3/refs3_trash.h"

#include <cstring>
#include <new>

#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/refs3_checksum.h"
#include "vozd/src/refs/refs3/refs3_cursor.h"
#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/refs3_objtable.h"
#include "vozd/src/refs/refs3/refs3_root.h"
#include "vozd/src/refs/refs3/refs3_table_internal.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"

namespace VOZD {

namespace {

using table_detail::EndTransaction;

// Keeps stream tables that wait to be freed on an in-memory list beside a durable table, and holds
// helpers for attribute rows, runs, index buckets and table paths. Init opens or makes the table,
// Load turns its rows into list entries, and AddStreamTable links further entries under an undo
// record, so that an abort unlinks them again. Damage found while loading leads through
// DoomTrashTable back into Init, which then makes a fresh table. An attribute context tracks by
// flag bits what it must give back. The bucket and path functions check offsets before they change
// or hand out bytes.
constexpr const char* kSource = "fsrefs";
// Trash rows are keyed by a RANGE; the walk over them is bounded.
constexpr uint32_t kKeyLength = sizeof(RANGE);
// Load needs one step beyond the last row to see the end, so 2^24 - 1 rows is the most it accepts;
// with 2^24 rows the loop runs out and the table counts as corrupt.
constexpr uint32_t kMaxTrashRows = 1u << 24;

}  // namespace

// ---- the trash table ----

CmsTrashTable::CmsTrashTable(api::IBaseMemoryManager* mm, CFileSystemRefs* volume)
    : m_pMM(mm), m_volume(volume) {}

CmsTrashTable::~CmsTrashTable() {
    // Entries kept through Shutdown by SetKeepEntries are released here at the latest. After
    // Shutdown m_table is already null, so the table is not released twice.
    ReleaseEntries(nullptr);
    if (m_table != nullptr) {
        m_table->UninitializeCaching(nullptr);
        m_table->Release();
        m_table = nullptr;
    }
}

// The table comes back with a reference that Init stores in m_table; Shutdown, DoomTrashTable or
// the destructor gives it up later.
Result CmsTrashTable::OpenTable(CmsTrCtx* ctx, bool open, CmsBPlusTable** table) {
    return m_volume->CreateDurableTableObject(table, ctx, kRefs3TrashObject, kRefs3TrashSchema,
                                              open, false);
}

// Gives back the two references AddStreamTable took, then the memory. Entries made by Load hold
// null in both fields, because they are allocated zeroed and get just a key. The entry must
// already be off the list.
void CmsTrashTable::FreeEntry(api::IBaseMemoryManager* mm, SmsTrashCleanerEntry* entry) {
    if (entry->Table != nullptr) {
        entry->Table->UninitializeCaching(nullptr);
        entry->Table->Release();
    }
    if (entry->Other != nullptr) {
        entry->Other->Release();
    }
    mm->Free(entry);
}

void CmsTrashTable::ReleaseEntries(CmsTrCtx*) {
    // The list is detached before the first entry is freed, so m_first and m_last do not point at
    // freed memory while the releases run. m_counter is left as it is.
    SmsTrashCleanerEntry* entry = m_first;
    m_first = nullptr;
    m_last = nullptr;
    while (entry != nullptr) {
        SmsTrashCleanerEntry* next = entry->Next;
        FreeEntry(m_pMM, entry);
        entry = next;
    }
}

uint32_t CmsTrashTable::EntryCount() const {
    uint32_t n = 0;
    for (const SmsTrashCleanerEntry* e = m_first; e != nullptr; e = e->Next) {
        ++n;
    }
    return n;
}

// Takes ownership of the entry and appends it, so the list keeps the order of arrival. Both ends
// are null when the list is empty, and m_last->Next is null otherwise.
void CmsTrashTable::AddTrashCleanerEntry(SmsTrashCleanerEntry* entry) {
    if (entry == nullptr) {
        return;
    }
    entry->Next = nullptr;
    if (m_last == nullptr) {
        m_first = entry;
    } else {
        m_last->Next = entry;
    }
    m_last = entry;
    // The counter is unsigned and starts at 0, so the first entry wraps it to 0xFFFFFFFF; undoing
    // that entry adds one and brings it back to 0.
    --m_counter;
}

Result CmsTrashTable::Load(CmsTrCtx* ctx) {
    const table_detail::PooledWalk walk(ctx);
    if (!walk) {
        return walk.Status();
    }
    CmsMatchAllCursor* cursor = walk.cursor();
    CmsRowWithBuffer* row = walk.row();
    Result status = api::kOk;
    // The walk is positioned by an all-zero RANGE. The first Enumerate call goes without the step
    // flag, and the later ones carry it to move on from the row before.
    RANGE start{0, 0};
    CmsRow startRow(&start, kKeyLength, nullptr, 0);
    cursor->ReInit(m_table, &startRow);
    uint32_t flags = kRefs3EnumForward;
    bool ended = false;
    for (uint32_t n = 0; n < kMaxTrashRows; ++n) {
        status = m_table->Enumerate(ctx, cursor, flags, row, 0);
        flags = kRefs3EnumForward | kRefs3EnumStep;
        // The normal end, kNtNoMoreMatches, also leaves here with `ended` set. A complete load
        // therefore closes the trash for AddStreamTable just as an error from the table does;
        // running out of memory for an entry does not.
        if (status != api::kOk) {
            ended = true;
            break;
        }
        // The length is checked before the copy below, which reads exactly one RANGE from the
        // row's key.
        if (row->Row.Key.Length != kKeyLength) {
            status = REFS_ERROR(m_volume->GetLog(), api::kNtCorruptTable, kSource);
            ended = true;
            break;
        }
        auto* entry = static_cast<SmsTrashCleanerEntry*>(
            m_pMM->Malloc(sizeof(SmsTrashCleanerEntry), api::kMallocZero));
        if (entry == nullptr) {
            // The loading stops; the table stays open for new entries.
            status = REFS_ERROR(m_volume->GetLog(), api::kErrNoMemory, kSource);
            break;
        }
        std::memcpy(&entry->Key, row->Row.Key.Data, kKeyLength);
        AddTrashCleanerEntry(entry);
    }
    if (!ended && status == api::kOk) {
        status = REFS_ERROR(m_volume->GetLog(), api::kNtCorruptTable, kSource);
        ended = true;
    }
    if (ended) {
        m_closed = true;
        m_doomed = false;
    }
    // Running out of rows is success for the caller; other codes pass through, and Init reacts to
    // kNtCorruptTable by making the table again.
    return status == api::kNtNoMoreMatches ? api::kOk : status;
}

Result CmsTrashTable::Init(CmsTrCtx* ctx, bool load) {
    // A table already held is shut down or doomed first.
    if (ctx == nullptr || m_volume == nullptr || m_table != nullptr) {
        return api::kNtInvalidParameter;
    }
    CmsBPlusTable* table = nullptr;
    Result status = OpenTable(ctx, load, &table);
    // No table is held yet on this path, so aborting is enough. If DoomTrashTable is the caller,
    // m_doomed is still set and the trash is closed as well.
    if (status != api::kOk) {
        if (m_doomed) {
            m_closed = true;
        }
        ctx->Abort();
        return status;
    }
    table->SetTableFlags(kRefs3TrashTableFlag);
    m_table = table;
    status = ctx->Commit();
    // A newly made table is also written out with UpdateTree; an opened one skips this. A failure
    // of either the commit or the write ends in the cleanup below, which leaves m_table null so
    // that Init can be called again.
    if (status == api::kOk && !load) {
        uint64_t count = 0;
        bool written = false;
        status = m_table->UpdateTree(ctx, nullptr, 1, &count, &written);
        if (status != api::kOk) {
            ctx->Abort();
        }
    }
    if (status != api::kOk) {
        // A table that was not made whole is not kept.
        if (m_doomed) {
            m_closed = true;
        }
        m_table->UninitializeCaching(nullptr);
        m_table->Release();
        m_table = nullptr;
        return REFS_ERROR(m_volume->GetLog(), status, kSource);
    }
    if (!load) {
        m_doomed = false;
        m_ready = true;
        return api::kOk;
    }
    // On a read-only volume the rows are not loaded: the trash is ready with its table open and no
    // entries added, and a damaged table is not replaced.
    if (m_volume->IsReadOnly()) {
        m_ready = true;
        return api::kOk;
    }
    status = Load(ctx);
    if (status == api::kNtCorruptTable) {
        // A damaged trash is made again on a writable volume.
        ctx->Abort();
        // The recursion ends after one round, since DoomTrashTable calls Init with load false and
        // that path returns before Load. Entries read ahead of the damage are dropped there.
        return DoomTrashTable(ctx);
    }
    if (status == api::kOk) {
        m_ready = true;
    } else if (m_doomed) {
        m_closed = true;
    }
    return EndTransaction(ctx, status);
}

// Links an entry in memory and writes no row to the trash table. Everything that can fail comes
// before the references are taken, so an error path has at most the bare entry to free.
Result CmsTrashTable::AddStreamTable(CmsTrCtx* ctx, const RANGE& range, CmsBPlusTable* table,
                                     CmsReferenced* other) {
    // This comes before the argument check, so a closed or doomed trash answers kNtCorruptTable
    // even for a null table.
    if (m_closed || m_doomed) {
        return api::kNtCorruptTable;
    }
    if (ctx == nullptr || table == nullptr) {
        return api::kNtInvalidParameter;
    }
    auto* entry = static_cast<SmsTrashCleanerEntry*>(
        m_pMM->Malloc(sizeof(SmsTrashCleanerEntry), api::kMallocZero));
    if (entry == nullptr) {
        return REFS_ERROR(m_volume->GetLog(), api::kErrNoMemory, kSource);
    }
    // The record saves the entry's address, not its contents: sizeof(entry) is the size of a
    // pointer. The undo later looks for this address in the list.
    SmsUndoRecord* record =
        ctx->AllocateUndo(table, kRefs3UndoTrashTable, uint32_t(sizeof(entry)), 0);
    if (record == nullptr) {
        m_pMM->Free(entry);
        return REFS_ERROR(m_volume->GetLog(), api::kErrNoMemory, kSource);
    }
    entry->Key = range;
    entry->Table = table;
    table->AddRef();
    entry->Other = other;
    if (other != nullptr) {
        other->AddRef();
    }
    // A marker is not a full record, so nothing is saved into it.
    if (!IsRefs3UndoMarker(record)) {
        std::memcpy(record->SavedBytes(), &entry, sizeof(entry));
    }
    ctx->FormatUndoRecord(record, nullptr, nullptr);
    AddTrashCleanerEntry(entry);
    return api::kOk;
}

// Static because the undo dispatch calls it with just the context and record; the trash is found
// through the volume. With no trash, or when the entry has already left the list, there is nothing
// to undo and the answer is kOk.
Result CmsTrashTable::UndoAddStreamTable(CmsTrCtx* ctx, SmsUndoRecord* record) {
    if (ctx == nullptr || record == nullptr || ctx->Volume == nullptr) {
        return api::kOk;
    }
    CmsTrashTable* trash = ctx->Volume->GetTrash();
    if (trash == nullptr) {
        return api::kOk;
    }
    SmsTrashCleanerEntry* entry = nullptr;
    std::memcpy(&entry, record->SavedBytes(), sizeof(entry));
    SmsTrashCleanerEntry* previous = nullptr;
    // The saved address is compared and not followed until it is found in the list, so an entry
    // released earlier is not touched. The list is singly linked, hence the trailing `previous`,
    // which also becomes the new m_last when the tail goes.
    for (SmsTrashCleanerEntry* e = trash->m_first; e != nullptr; previous = e, e = e->Next) {
        if (e != entry) {
            continue;
        }
        if (previous == nullptr) {
            trash->m_first = e->Next;
        } else {
            previous->Next = e->Next;
        }
        if (trash->m_last == e) {
            trash->m_last = previous;
        }
        ++trash->m_counter;
        FreeEntry(trash->m_pMM, e);
        break;
    }
    return api::kOk;
}

// Must run before a transaction that used AddStreamTable can abort, because the rollback reaches
// UndoAddStreamTable through this registration.
void Refs3InstallTrashUndoHandlers() {
    CmsUndoDispatch::SetHandler(
        kRefs3UndoTrashTable, SmsUndoHandler{nullptr, &CmsTrashTable::UndoAddStreamTable, nullptr});
}

Result CmsTrashTable::DoomTrashTable(CmsTrCtx* ctx) {
    // Set before Init runs: a successful remake clears it, while a failed one leaves it set, and
    // AddStreamTable then keeps refusing.
    m_doomed = true;
    if (ctx != nullptr && ctx->Triage != nullptr) {
        ctx->MemoryManager()->Free(ctx->Triage);
        ctx->Triage = nullptr;
    }
    CmsBPlusTable* old = m_table;
    // Init rejects a call while m_table is held, so the old table is detached first. The local
    // pointer keeps its reference until the new table has been tried, and it is released whether
    // or not that worked.
    m_table = nullptr;
    if (old != nullptr) {
        old->SetTableFlags(kRefs3TableDoomed);
        if (CmsCompositeBase* composite = old->GetComposite()) {
            composite->SetFlags(kRefs3CompositeDoomed);
        }
    }
    ReleaseEntries(ctx);
    const Result status = Init(ctx, false);
    if (old != nullptr) {
        old->UninitializeCaching(nullptr);
        old->Release();
    }
    return status;
}

Result CmsTrashTable::Shutdown(CmsTrCtx* ctx) {
    m_shutDown = true;
    m_ready = false;
    if (!m_keepEntries) {
        ReleaseEntries(ctx);
    }
    if (m_table == nullptr) {
        return api::kOk;
    }
    Result status = api::kOk;
    if (ctx != nullptr && !m_volume->IsReadOnly()) {
        uint64_t count = 0;
        bool written = false;
        status = m_table->UpdateTree(ctx, nullptr, 1, &count, &written);
        // Commits if the write succeeded, otherwise aborts and keeps the write's error; the comma
        // expression yields `status` after the Abort. The table is dropped below in both cases.
        const Result committed = status == api::kOk ? ctx->Commit() : (ctx->Abort(), status);
        status = committed;
    }
    m_table->UninitializeCaching(nullptr);
    m_table->Release();
    m_table = nullptr;
    return status;
}

// ---- attribute keys and contexts ----

AttributeExpression::~AttributeExpression() {
    FreeBuffer();
}

// Leaves m_key on the inline buffer with length 0, so it may be called repeatedly and Init can
// start from it for a reused object.
void AttributeExpression::FreeBuffer() {
    if (m_key != m_inline && m_key != nullptr) {
        m_pMM->Free(m_key);
    }
    m_key = m_inline;
    m_keyLength = 0;
}

Result AttributeExpression::Init(uint16_t type, const uint16_t* name, uint32_t nameLength,
                                 CmsKey* key, bool* anyAttribute) {
    FreeBuffer();
    if (anyAttribute != nullptr) {
        *anyAttribute = type == 0;
    }
    const bool named = name != nullptr && nameLength != 0;
    // An index entry holds a 16-bit key length.
    if (named && nameLength > 0x7FFD) {
        return api::kNtInvalidParameter;
    }
    // A name of 2 units gives 4 + 2 * 2 = 8 bytes and stays inline; 3 units give 10 and need an
    // allocation. The longest name allowed, 0x7FFD units, gives 0xFFFE, while one more would give
    // 0x10000 and overflow 16 bits.
    const uint32_t length = named ? 4 + 2 * nameLength : 6;
    if (length > kInlineBytes) {
        auto* bytes = static_cast<uint8_t*>(m_pMM->Malloc(length, api::kMallocZero));
        if (bytes == nullptr) {
            return api::kErrNoMemory;
        }
        m_key = bytes;
    }
    // An inline buffer may still hold an earlier key, so its full 8 bytes are cleared. This also
    // supplies the zero u16 after the type and, without a name, the one after that.
    std::memset(m_key, 0, length < kInlineBytes ? kInlineBytes : length);
    const uint16_t stored = type == 0 ? 0xFFFF : type;
    std::memcpy(m_key, &stored, 2);
    if (named) {
        std::memcpy(m_key + 4, name, 2 * size_t{nameLength});
    }
    m_keyLength = length;
    // The key handed out points into this object's buffer. It holds until the next Init or
    // FreeBuffer, or until the object is destroyed.
    if (key != nullptr) {
        *key = CmsKey{m_keyLength, m_key};
    }
    return api::kOk;
}

namespace {

// The rows come from placement new, so the destructor is called by hand before Free. The pointer
// is taken by reference and nulled, which makes a second call on the same field do nothing.
void FreeRow(api::IBaseMemoryManager* mm, CmsRowWithBuffer*& row) {
    if (row != nullptr) {
        row->~CmsRowWithBuffer();
        mm->Free(row);
        row = nullptr;
    }
}

}  // namespace

Result AttributeContext::ConvertFoundRowToAttribute(CmsTrCtx*, const CmsRow* row) {
    if (row == nullptr) {
        FoundKey = nullptr;
        FoundKeyLength = 0;
        FoundValue = nullptr;
        FoundValueLength = 0;
        return api::kOk;
    }
    const uint8_t* value = row->Value;
    uint32_t valueLength = row->ValueLength;
    uint16_t type = 0;
    // A key shorter than 2 bytes leaves type 0, and the value is then taken whole.
    if (row->Key.Length >= 2) {
        std::memcpy(&type, row->Key.Data, 2);
    }
    if (type == 0x80) {
        // A resident attribute: the value starts behind its header.
        uint16_t offset = 0;
        // The offset occupies value bytes 4 and 5, so 6 bytes must exist before it is read. For
        // example, a 40-byte value with offset 24 yields the last 16 bytes; offset 40 yields an
        // empty value.
        if (row->ValueLength < 6) {
            return api::kNtFileCorrupt;
        }
        std::memcpy(&offset, row->Value + 4, 2);
        if (offset > row->ValueLength) {
            return api::kNtFileCorrupt;
        }
        // The length shrinks with the start, or a reader runs past the row.
        value += offset;
        valueLength -= offset;
    }
    // These pointers borrow from the row. They hold only while the row stays pinned or its buffer
    // lives, which is why the cleanup methods null them.
    FoundKey = row->Key.Data;
    FoundKeyLength = row->Key.Length;
    FoundValue = value;
    FoundValueLength = valueLength;
    return api::kOk;
}

void AttributeContext::UnpinPinnedRowInContext(CmsTrCtx* ctx) {
    // The stack is cleaned before it goes back to the pool, and a ctx is needed for both. The
    // found lengths keep their old values, so test the pointers to see whether an attribute is
    // present.
    if ((Flags & kRefs3AttrRowPinned) != 0) {
        if (Stack != nullptr && ctx != nullptr) {
            ctx->CleanupLookupStack(Stack);
            ctx->PushLookupStack(Stack);
        }
        Stack = nullptr;
        FoundKey = nullptr;
        FoundValue = nullptr;
    }
    if ((Flags & kRefs3AttrRowBuffer) != 0) {
        FreeRow(MemoryManager, Row);
        FoundKey = nullptr;
        FoundValue = nullptr;
    }
    Flags &= ~(kRefs3AttrRowPinned | kRefs3AttrRowBuffer);
}

void AttributeContext::EndAndCleanupEnumeration() {
    if ((Flags & kRefs3AttrEnumRow) != 0) {
        FreeRow(MemoryManager, EnumRow);
        Flags &= ~kRefs3AttrEnumRow;
    }
    FoundKey = nullptr;
    FoundValue = nullptr;
    FoundValueLength = 0;
    if ((Flags & kRefs3AttrCursor) != 0 && Cursor != nullptr) {
        // The table cleans the cursor while its transaction and table pointers can still be read;
        // deleting it first would leave nothing to clean with.
        if (Cursor->EnumeratedTable != nullptr && Cursor->Transaction != nullptr) {
            Cursor->EnumeratedTable->EnumerateWithCursorClean(Cursor->Transaction, Cursor);
        }
        delete Cursor;
        Cursor = nullptr;
        Flags &= ~kRefs3AttrCursor;
    }
    // An inline key stays in place with its length; a heap key is freed and its length becomes 0.
    if (!SearchKey.IsInline()) {
        SearchKey.FreeBuffer();
    }
}

void AttributeContext::RefsCleanupAttributeContext(CmsTrCtx* ctx) {
    UnpinPinnedRowInContext(ctx);
    EndAndCleanupEnumeration();
    // Also takes an EnumRow whose flag is not set. If the call above freed the row, the pointer is
    // already null and this does nothing.
    FreeRow(MemoryManager, EnumRow);
}

void AttributeContext::RefsUnmapAttribute(CmsRowWithBuffer* row) {
    Flags2 &= uint8_t(~kRefs3AttrMapped);
    // FreeRow nulls just the local parameter here, so the field and its flag must be cleared as
    // well, or UnpinPinnedRowInContext would free the row a second time.
    if (row == Row) {
        Row = nullptr;
        Flags &= ~kRefs3AttrRowBuffer;
    }
    FreeRow(MemoryManager, row);
}

// ---- run rows ----

uint32_t SmsRun::ChecksumKind() const {
    // The 64-bit flag is tested first and wins if both are set.
    if ((Flags & kRefs3RunChecksum64) != 0) {
        return 2;
    }
    return (Flags & kRefs3RunChecksum32) != 0 ? 1 : 0;
}

bool SmsRun::CanMergeRuns(const CFileSystemRefs* volume, const SmsRun* next) const {
    // The XOR finds merge-mask flags that differ between the runs; flags outside the mask may
    // differ. The OR refuses a ghosted run on either side, even when both are ghosted.
    if (next == nullptr || ((Flags ^ next->Flags) & kRefs3RunMergeMask) != 0 ||
        ((Flags | next->Flags) & kRefs3RunGhosted) != 0) {
        return false;
    }
    // The runs must touch in both address spaces: with container cluster 1000, virtual cluster 50
    // and 8 clusters here, the next run must start at 1008 and 58.
    if (FirstContainerCluster + ClusterCount != next->FirstContainerCluster ||
        FirstVirtualCluster + ClusterCount != next->FirstVirtualCluster) {
        return false;
    }
    if (ClusterCount > 0x7FFFFFFE || (ClusterCount & 0x40000000) != 0) {
        return false;
    }
    const uint32_t kind = ChecksumKind();
    if (kind != next->ChecksumKind()) {
        return false;
    }
    // Without checksums the merge needs no size limit, and `volume` may be null.
    if (kind == 0) {
        return true;
    }
    const SmsChecksumFamily* family = StreamChecksumFamilyOf(kind);
    if (volume == nullptr || family == nullptr || family->CalculateMaxBufferLength == nullptr) {
        return false;
    }
    const uint64_t maxBytes = family->CalculateMaxBufferLength(volume, 3584);
    // The byte limit is turned into clusters: 0x10000 bytes with a cluster shift of 12 allow a
    // next run of up to 16 clusters.
    return next->ClusterCount <= (maxBytes >> volume->GetClusterShift());
}

// ---- index bucket edits ----

namespace {

uint32_t StoredSize(const SmsIndexEntry* entry) {
    return entry->StoredLength();
}

// The live slots' entries checked against the bucket.
bool BucketHolds(const SmsIndexHeader* header) {
    return header != nullptr && header->BucketLength >= SmsIndexHeader::kSize &&
           header->CheckBucket(header->BucketLength) == api::kOk;
}

// The hint is the low 16 bits of the key's first 8 bytes minus the bucket's base. On a
// little-endian machine key bytes 05 01 read as 0x105, and a base of 0x100 gives hint 5. Shorter
// keys are padded with zeros; an empty key counts as all ones.
uint16_t CollationHint(const SmsIndexHeader* header, const SmsIndexEntry* entry, bool collate) {
    if (!collate || (header->BucketFlags & kRefs3BucketKeyHints) == 0 || entry->IsEnd()) {
        return kRefs3NoKeyHint;
    }
    uint64_t first = ~uint64_t{0};
    const uint32_t keyLength = entry->KeyLen();
    if (keyLength != 0) {
        first = 0;
        std::memcpy(&first, entry->KeyBytes(), keyLength < 8 ? keyLength : 8);
    }
    return uint16_t(first - header->KeyHintBase);
}

}  // namespace

Result Refs3DeleteSimpleForUndo(SmsIndexHeader* header, SmsUndoRecord*, uint32_t slot,
                                bool* endEntry) {
    *endEntry = false;
    if (!BucketHolds(header) || slot >= header->KeyCount) {
        return api::kNtCorruptTable;
    }
    // A slot holds the entry's offset in its low 16 bits and the key hint in the high 16.
    const uint32_t offset = header->Slot(slot) & 0xFFFFu;
    SmsIndexEntry* entry = header->EntryAt(slot);
    const uint32_t size = StoredSize(entry);
    *endEntry =
        entry->IsEnd() && header->IsInner() && (entry->IsCompact() || entry->KeyLength != 0);
    entry->Flags |= kRefs3EntryDeleted;
    header->FreeBytes += size + 4;
    // The last entry's space returns to the gap at once: 40 bytes at offset 200 with EntryEnd 240
    // move EntryEnd to 200. Elsewhere the entry stays as a marked hole until
    // Refs3CompressIndexBucket runs. FreeBytes grows by 44 either way, counting the 4-byte slot.
    if (offset + size == header->EntryEnd) {
        header->EntryEnd -= size;
    }
    // The slots before it move up by one.
    uint8_t* slots = header->Base() + header->KeyIndexOffset;
    std::memmove(slots + 4, slots, 4 * size_t{slot});
    header->KeyIndexOffset += 4;
    header->KeyCount -= 1;
    return api::kOk;
}

Result Refs3CompressIndexBucket(SmsIndexHeader* header) {
    if (!BucketHolds(header)) {
        return api::kNtCorruptTable;
    }
    // First the walk alone: every entry from the first to the end of the
    // area must lie inside it.
    for (uint32_t at = header->EntryStart; at < header->EntryEnd;) {
        if (header->EntryEnd - at < SmsIndexEntry::kFixedSize) {
            return api::kNtCorruptTable;
        }
        const auto* entry = reinterpret_cast<const SmsIndexEntry*>(header->Base() + at);
        const uint32_t size = StoredSize(entry);
        // A size of 0 would keep the walk from advancing. BucketHolds covers live slots, so
        // deleted entries get their check here, before the second pass moves anything.
        if (size < SmsIndexEntry::kFixedSize || size % 8 != 0 || size > header->EntryEnd - at) {
            return api::kNtCorruptTable;
        }
        at += size;
    }
    uint32_t write = header->EntryStart;
    for (uint32_t at = header->EntryStart; at < header->EntryEnd;) {
        auto* entry = reinterpret_cast<SmsIndexEntry*>(header->Base() + at);
        const uint32_t size = StoredSize(entry);
        if (!entry->IsDeleted()) {
            if (write != at) {
                // The slot is found by its old offset and keeps its hint. `write` is below `at`,
                // and later offsets are higher, so a slot already changed cannot match a later
                // entry.
                for (uint32_t i = 0; i < header->KeyCount; ++i) {
                    const uint32_t s = header->Slot(i);
                    if ((s & 0xFFFFu) == at) {
                        header->SetSlot(i, uint16_t(write), uint16_t(s >> 16));
                    }
                }
                // Source and target overlap when the hole is smaller than the entry, hence
                // memmove. The move may overwrite the old entry bytes, so the loop advances by the
                // saved size.
                std::memmove(header->Base() + write, entry, size);
            }
            write += size;
        }
        at += size;
    }
    // With a live entry of 32 bytes at 48, a deleted one of 24 at 80 and a live one of 40 at 104,
    // the last moves to 80 and EntryEnd drops from 144 to 120. FreeBytes stays, since the deletion
    // already counted the hole.
    header->EntryEnd = write;
    return api::kOk;
}

// Copies entries and leaves the source as it was. Keys are not compared, so the caller must pass
// entries that sort after those already in the bucket.
Result Refs3MoveIndexEntriesCollateHigh(SmsIndexHeader* header, const SmsIndexHeader* source,
                                        uint32_t count, bool collate) {
    if (!BucketHolds(header) || !BucketHolds(source) || count > source->KeyCount) {
        return api::kNtCorruptTable;
    }
    uint64_t bytes = 0;
    for (uint32_t i = 0; i < count; ++i) {
        bytes += StoredSize(source->EntryAt(i));
    }
    const uint64_t slotBytes = 4 * uint64_t{count};
    // The first test keeps the subtraction in the second from wrapping. With EntryEnd 300 and
    // KeyIndexOffset 400, two 40-byte entries fit (380 against 392), three do not (420 against
    // 388). Holes count in FreeBytes but not in this gap, so a fragmented bucket may need
    // compressing first.
    if (header->KeyIndexOffset < slotBytes ||
        uint64_t{header->EntryEnd} + bytes > header->KeyIndexOffset - slotBytes ||
        bytes + slotBytes > header->FreeBytes) {
        return api::kNtBufferTooSmall;
    }
    // The flag of the last entry before the move goes to the new last one.
    const bool moveEnd = header->IsInner() && header->KeyCount != 0 && count != 0;
    if (moveEnd) {
        header->EntryAt(header->KeyCount - 1)->Flags &= uint16_t(~kRefs3EntryEnd);
    }
    const uint32_t oldSlots = header->KeyIndexOffset;
    header->KeyIndexOffset -= uint32_t(slotBytes);
    // The slot array grows downward, so the old slots slide down to keep their indexes and the new
    // ones fill the room behind them.
    std::memmove(header->Base() + header->KeyIndexOffset, header->Base() + oldSlots,
                 4 * size_t{header->KeyCount});
    for (uint32_t i = 0; i < count; ++i) {
        const SmsIndexEntry* from = source->EntryAt(i);
        const uint32_t size = StoredSize(from);
        const uint32_t at = header->EntryEnd;
        std::memcpy(header->Base() + at, from, size);
        const auto* copy = reinterpret_cast<const SmsIndexEntry*>(header->Base() + at);
        header->SetSlot(header->KeyCount, uint16_t(at), CollationHint(header, copy, collate));
        header->KeyCount += 1;
        header->EntryEnd += size;
        header->FreeBytes -= size + 4;
    }
    if (moveEnd) {
        // The copy loop may have given this entry a hint before it became the end entry; end
        // entries carry none, so it is replaced. An inner bucket that was empty skips this and
        // keeps the flags copied from the source.
        SmsIndexEntry* last = header->EntryAt(header->KeyCount - 1);
        last->Flags |= kRefs3EntryEnd;
        header->SetSlot(header->KeyCount - 1, uint16_t(header->Slot(header->KeyCount - 1)),
                        kRefs3NoKeyHint);
    }
    return api::kOk;
}

// ---- table paths ----

Result GetTableKeyComponent(const uint8_t* buffer, uint32_t bufferLength, uint32_t pathOffset,
                            uint32_t index, const uint8_t** valuePointer,
                            const uint8_t** component) {
    *valuePointer = nullptr;
    *component = nullptr;
    // The sum is made in 64 bits, so a large pathOffset cannot wrap past the check. Both outputs
    // are already null on every error return.
    if (buffer == nullptr || uint64_t{pathOffset} + 8 > bufferLength) {
        return api::kNtDiskCorrupt;
    }
    const uint8_t* path = buffer + pathOffset;
    const uint64_t room = bufferLength - pathOffset;
    uint32_t count = 0;
    uint32_t arrayOffset = 0;
    std::memcpy(&count, path, 4);
    std::memcpy(&arrayOffset, path + 4, 4);
    if (index >= count) {
        return api::kNtInvalidParameter;
    }
    // Offsets inside a path count from the path's start, not the buffer's. With count 3 and
    // arrayOffset 8 the array covers bytes 8 to 31, and index 1 is read at byte 16.
    if (uint64_t{arrayOffset} + 8 * uint64_t{count} > room) {
        return api::kNtDiskCorrupt;
    }
    const uint8_t* vp = path + arrayOffset + 8 * uint64_t{index};
    uint32_t offset = 0;
    uint32_t length = 0;
    std::memcpy(&offset, vp, 4);
    std::memcpy(&length, vp + 4, 4);
    // A component at offset 32 with length 12 needs a room of at least 44. The pointers returned
    // lead into the caller's buffer and need not be aligned, which is why fields are read with
    // memcpy.
    if (length < 12 || uint64_t{offset} + length > room) {
        return api::kNtDiskCorrupt;
    }
    *valuePointer = vp;
    *component = path + offset;
    return api::kOk;
}

}  // namespace VOZD
