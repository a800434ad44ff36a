// The table base: meta rows, lookup into a caller's buffer, enumeration and
// the release of pooled tables.
#include "vozd/src/refs/refs1_table.h"

#include <new>

#include "vozd/src/refs/refs1_cursor.h"
#include "vozd/src/refs/refs1_schema.h"
#include "vozd/src/refs/refs1_trctx.h"

namespace VOZD {

namespace {

// A pooled row or lookup stack of the context, given back on every path.
class PooledRow {
public:
    // A failed pop leaves the pointer null and is not reported otherwise, so users test the object
    // before they touch the row.
    explicit PooledRow(CmsTrCtx1* ctx) : m_ctx(ctx) {
        if (ctx->PopRow(&m_row) != api::kOk) {
            m_row = nullptr;
        }
    }
    ~PooledRow() {
        if (m_row != nullptr) {
            m_ctx->PushRow(m_row);
        }
    }
    // A copy would push the same row back to the context twice.
    PooledRow(const PooledRow&) = delete;
    PooledRow& operator=(const PooledRow&) = delete;
    CmsRowWithBuffer* operator->() const { return m_row; }
    CmsRowWithBuffer* get() const { return m_row; }
    explicit operator bool() const { return m_row != nullptr; }

private:
    CmsTrCtx1* m_ctx;
    CmsRowWithBuffer* m_row = nullptr;
};

// The same guard for a lookup stack. Its users call InitializeLookupStack before the first pin,
// since a popped stack is not prepared here.
class PooledStack {
public:
    explicit PooledStack(CmsTrCtx1* ctx) : m_ctx(ctx) {
        if (ctx->PopLookupStack(&m_stack) != api::kOk) {
            m_stack = nullptr;
        }
    }
    ~PooledStack() {
        if (m_stack != nullptr) {
            m_ctx->PushLookupStack(m_stack);
        }
    }
    PooledStack(const PooledStack&) = delete;
    PooledStack& operator=(const PooledStack&) = delete;
    SmsLookupStack1* get() const { return m_stack; }
    explicit operator bool() const { return m_stack != nullptr; }

private:
    CmsTrCtx1* m_ctx;
    SmsLookupStack1* m_stack = nullptr;
};

// Copies the bytes because a key may start at an address that is not aligned for a 32-bit read.
uint32_t ReadU32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// The prefix holds the byte length of the whole row value first, then the offset of this chunk
// within that value. Stored chunks carry the real total, while search keys carry 0 there.
void WriteMetaPrefix(uint8_t* p, uint32_t total, uint32_t offset) {
    std::memcpy(p, &total, 4);
    std::memcpy(p + 4, &offset, 4);
}

// Data bytes of the chunk that starts `remaining` bytes before the end of a
// meta row with a key of keyLength bytes: every chunk keeps
// align8(key + prefix) + align8(chunk) within the limit.
uint32_t MetaChunkLength(uint32_t keyLength, uint32_t remaining, uint32_t limit) {
    // With an 8-byte prefix, a 16-byte key and a limit of 100, the key area is 24 and the room
    // (100 - 24) rounded down to 72. A 200-byte value is then cut into 72, 72 and 56.
    // InsertMetaRow and DeleteMetaRow both depend on this rule: deletion recomputes the offsets
    // instead of reading them, so key length and limit must give the same cuts both times.
    const uint64_t keyArea = Refs1Align8(uint64_t{keyLength} + kRefs1MetaPrefix);
    // The last chunk keeps its exact length; padding counts towards the limit but is not part of
    // the result. The sum is 64-bit, so a large remainder cannot wrap.
    if (keyArea + Refs1Align8(uint64_t{remaining}) <= limit) {
        return remaining;
    }
    // The padded chunk must fit too, whatever the limit's alignment.
    const uint64_t room = limit > keyArea ? (limit - keyArea) & ~uint64_t{7} : 0;
    return uint32_t(remaining < room ? remaining : room);
}

// The meta search key {0, offset, key} into a pooled row.
Result BuildMetaKey(CmsRowWithBuffer* buffer, const CmsKey* key, uint32_t offset) {
    // The finished key lives in the pooled row's buffer. Callers copy just the pointer and length
    // out of it, so the pooled row has to outlive each use of that key.
    const Result status = buffer->NewLength(kRefs1MetaPrefix + key->Length, 0, 0, 0);
    if (status != api::kOk) {
        return status;
    }
    uint8_t* k = buffer->KeyBuffer();
    WriteMetaPrefix(k, 0, offset);
    if (key->Length > 0) {
        std::memcpy(k + kRefs1MetaPrefix, key->Data, key->Length);
    }
    return api::kOk;
}

// Strips the meta prefix of a pinned row; several chunks cannot be pinned.
Result StripPinnedMetaRow(CmsRow* row) {
    if (row->Key.Length < kRefs1MetaPrefix) {
        return api::kNtCorruptTable;
    }
    // The stored total equals the chunk's own length just when the row is a single chunk. A
    // 200-byte row whose first chunk holds 72 bytes is refused, because a pinned row must be one
    // contiguous piece.
    if (ReadU32(row->Key.Data) != row->ValueLength) {
        return api::kNtNotSupported;
    }
    // Only the pointer and length move; the pinned bytes stay as they are.
    row->Key.Data += kRefs1MetaPrefix;
    row->Key.Length -= kRefs1MetaPrefix;
    return api::kOk;
}

}  // namespace

// ---- CmsTable1 ---------------------------------------------------------------

CmsTable1::CmsTable1(api::IBaseMemoryManager* mm, const SmsPropertyDef1* propertyDef,
                     uint32_t tableFlags)
    : CmsReferenced(mm), m_propertyDef(propertyDef), m_tableFlags(tableFlags) {}

CmsTable1::~CmsTable1() = default;

// A destroying delete receives the object while it is still alive, so it can read the flags and
// decide who owns the memory before the destructor runs.
void CmsTable1::operator delete(CmsTable1* table, std::destroying_delete_t) {
    if ((table->m_tableFlags & kRefs1TablePooled) != 0) {
        // The block's memory is the block's: only its reference goes.
        CmsReferenced* block = table->m_poolBlock;
        // The block pointer was saved above because members may not be read after this call. The
        // release comes last, since dropping the final reference may free the memory the table
        // stood in.
        table->~CmsTable1();
        if (block != nullptr) {
            block->Release();
        }
        return;
    }
    table->~CmsTable1();
    UMemBased::operator delete(table);
}

void CmsTable1::ReleaseTable() {
    CmsReferenced* block = m_poolBlock;
    if (block != nullptr) {
        block->Release();
    }
}

// A table without a property definition counts as one with plain keys, so its rows go to the index
// unsplit.
bool CmsTable1::HasMetaKeys() const {
    return m_propertyDef != nullptr && (m_propertyDef->PropertyFlags & kRefs1PropertyMetaKeys) != 0;
}

// Without a property definition there is no limit, expressed as the largest 32-bit value.
uint32_t CmsTable1::MaxRowSize() const {
    return m_propertyDef != nullptr ? m_propertyDef->MaxRowSize : 0xFFFFFFFFu;
}

// Searches within the node already set in the stack. The key is not a parameter: it comes from the
// context's active expression, which a meta table replaces for the length of the search.
Result CmsTable1::SearchIndex(CmsTrCtx1* ctx, SmsLookupStack1* stack, bool* found) {
    *found = false;
    if ((m_tableFlags & kRefs1TableInMemory) != 0) {
        return api::kNtNotSupported;
    }
    if (stack == nullptr || stack->Node == nullptr) {
        return api::kNtInvalidParameter;
    }
    if (!HasMetaKeys()) {
        *found = BinarySearchIndex(ctx, stack);
        return api::kOk;
    }
    const SmsExpression1* active = ctx->GetActiveExpression();
    if (active == nullptr || active->Key == nullptr) {
        return api::kNtInvalidParameter;
    }
    PooledRow key(ctx);
    if (!key) {
        return api::kNtNoMemory;
    }
    Result status = BuildMetaKey(key.get(), active->Key, 0);
    if (status != api::kOk) {
        return status;
    }
    const CmsKey metaKey = key->Row.Key;
    // The pushed expression refers to metaKey and through it to the pooled row, so it must be
    // popped before either goes out of scope. The flags of the caller's expression are carried
    // over.
    if (ctx->PushActiveExpression(this, &metaKey, m_propertyDef, active->Flags) == nullptr) {
        return api::kNtNoMemory;
    }
    *found = BinarySearchIndex(ctx, stack);
    ctx->PopActiveExpression();
    return api::kOk;
}

// Reads just the key of the given row. Offset 0 in the meta key aims the search at the row's first
// chunk.
Result CmsTable1::FindRow(CmsTrCtx1* ctx, const CmsRow* row, CmsRowWithBuffer* out,
                          uint32_t flags) {
    if (!HasMetaKeys()) {
        return FindInIndex(ctx, &row->Key, out, flags, nullptr);
    }
    PooledRow key(ctx);
    if (!key) {
        return api::kNtNoMemory;
    }
    const Result status = BuildMetaKey(key.get(), &row->Key, 0);
    if (status != api::kOk) {
        return status;
    }
    const CmsKey metaKey = key->Row.Key;
    return FindInIndex(ctx, &metaKey, out, flags, nullptr);
}

// The pin is held in the caller's stack and is not undone here, even when the strip below fails
// after a successful pin.
Result CmsTable1::PinRow(CmsTrCtx1* ctx, const CmsRow* row, uint32_t flags, CmsRow* out,
                         SmsLookupStack1* stack, SmsQuickIndex1* quick) {
    if (!HasMetaKeys()) {
        return PinInIndex(ctx, &row->Key, flags, out, stack, quick);
    }
    PooledRow key(ctx);
    if (!key) {
        return api::kNtNoMemory;
    }
    Result status = BuildMetaKey(key.get(), &row->Key, 0);
    if (status != api::kOk) {
        return status;
    }
    const CmsKey metaKey = key->Row.Key;
    status = PinInIndex(ctx, &metaKey, flags, out, stack, quick);
    if (status != api::kOk) {
        return status;
    }
    return StripPinnedMetaRow(out);
}

Result CmsTable1::PinNextRow(CmsTrCtx1* ctx, const CmsRow* row, uint32_t flags, uint32_t flags2,
                             CmsRow* out, SmsLookupStack1* stack, SmsQuickIndex1* quick) {
    if (!HasMetaKeys()) {
        return PinNextInIndex(ctx, &row->Key, flags, flags2, out, stack, quick);
    }
    PooledRow key(ctx);
    if (!key) {
        return api::kNtNoMemory;
    }
    Result status = BuildMetaKey(key.get(), &row->Key, 0);
    if (status != api::kOk) {
        return status;
    }
    const CmsKey metaKey = key->Row.Key;
    // The caller's quick index is not passed on for a meta table, unlike in PinRow. If the next
    // entry is a later chunk of a split row, the strip refuses it, as its length is below the
    // total.
    status = PinNextInIndex(ctx, &metaKey, flags, flags2, out, stack, nullptr);
    if (status != api::kOk) {
        return status;
    }
    return StripPinnedMetaRow(out);
}

// Moves the cursor entry by entry until one passes the cursor's Match, then hands it out by
// reference or as a copy. A direction flag is required. On a walk error or at the end the cursor
// is cleaned up; after a by-reference hit it stays on the entry, so a later call with the step
// flag can go on from there.
Result CmsTable1::Enumerate(CmsTrCtx1* ctx, CmsTableCursor1* cursor, uint32_t flags,
                            CmsRowWithBuffer* out, uint8_t level) {
    if ((flags & (kRefs1EnumForward | kRefs1EnumBackward)) == 0) {
        return api::kNtInvalidParameter;
    }
    const bool meta = HasMetaKeys();
    // A meta table is searched with the zero prefix in front of the key; the
    // cursor's own match key stays the bare key its Match compares with.
    PooledRow search(ctx);
    // Saved because the cursor's key is swapped for the prefixed one around each walk and put back
    // before Match sees it.
    const CmsKey bareKey = cursor->MatchKey;
    if (meta) {
        // The pooled row is requested for plain tables as well, but its absence matters only here.
        if (!search) {
            return api::kNtNoMemory;
        }
        const Result status = BuildMetaKey(search.get(), &bareKey, 0);
        if (status != api::kOk) {
            return status;
        }
    }
    // The first round steps off the current entry only if the caller asked for it. After a skipped
    // entry the step is forced, or the loop would meet the same entry again.
    uint32_t step = flags & kRefs1EnumStep;
    for (;;) {
        // The mode bits come from the caller each round and the step bit from the local state; the
        // cursor's other flags are kept.
        cursor->Flags = (cursor->Flags & ~(kRefs1CursorModeMask | kRefs1EnumStep)) |
                        (flags & kRefs1CursorModeMask) | step;
        if (meta) {
            cursor->MatchKey = search->Row.Key;
        }
        Result status = EnumerateWithCursor(ctx, cursor, level);
        if (meta) {
            cursor->MatchKey = bareKey;
        }
        if (status != api::kOk) {
            EnumerateWithCursorClean(ctx, cursor);
            return status;
        }
        SmsIndexEntry1* entry = cursor->LookupStack.Entry;
        if (entry == nullptr) {
            EnumerateWithCursorClean(ctx, cursor);
            return api::kNtNoMoreMatches;
        }
        CmsKey candidate{entry->KeyLength, entry->KeyBytes()};
        if (meta) {
            // The offset is read at byte 4, so a key shorter than the prefix must be turned away
            // first.
            if (candidate.Length < kRefs1MetaPrefix) {
                EnumerateWithCursorClean(ctx, cursor);
                return api::kNtCorruptTable;
            }
            if (ReadU32(candidate.Data + 4) != 0) {
                step = kRefs1EnumStep;  // a later chunk: its row starts before it
                continue;
            }
            candidate.Data += kRefs1MetaPrefix;
            candidate.Length -= kRefs1MetaPrefix;
        }
        status = cursor->Match(ctx, &candidate);
        if (status == api::kNtNoMatch) {
            step = kRefs1EnumStep;
            continue;
        }
        if (status != api::kOk) {
            EnumerateWithCursorClean(ctx, cursor);
            return status;
        }
        // The row points at the entry's own bytes, so it is usable only as long as the cursor
        // keeps that entry in place. In a meta table the value is then the first chunk alone, not
        // the joined row. In-memory tables take this path whatever the flags say.
        if ((flags & kRefs1EnumByReference) != 0 || (m_tableFlags & kRefs1TableInMemory) != 0) {
            out->Row.Key = candidate;
            out->Row.ValueLength = entry->DataLength;
            out->Row.Value = entry->DataBytes();
            return api::kOk;
        }
        status = OutputRow(ctx, entry, out);
        if (status == api::kNtNoMatch) {
            step = kRefs1EnumStep;
            continue;
        }
        return status;
    }
}

// Copies one entry into the caller's buffer and, in a meta table, collects the row's other chunks
// around it. The entry may be any chunk: with a 200-byte row cut 72, 72, 56 and the entry at
// offset 72, the loop fetches offset 0, skips from 72 to 144, then fetches 144 and ends at 200.
Result CmsTable1::OutputRow(CmsTrCtx1* ctx, const SmsIndexEntry1* entry, CmsRowWithBuffer* out) {
    const bool meta = HasMetaKeys();
    const uint32_t keyLength = entry->KeyLength;
    const uint32_t dataLength = entry->DataLength;
    uint32_t total = dataLength;
    uint32_t offset = 0;
    if (meta) {
        if (keyLength < kRefs1MetaPrefix) {
            return api::kNtCorruptTable;
        }
        total = ReadU32(entry->KeyBytes());
        offset = ReadU32(entry->KeyBytes() + 4);
        // Added in 64 bits so that a damaged offset cannot wrap past the test; the copy below
        // relies on the chunk lying inside the total.
        if (uint64_t(offset) + dataLength > total) {
            return api::kNtNotFound;
        }
    }
    // The buffer is sized for the whole row at once, while the key still includes its prefix until
    // the end.
    Result status = out->NewLength(keyLength, total, 0, 0);
    if (status != api::kOk) {
        return status;
    }
    if (keyLength > 0) {
        std::memcpy(out->KeyBuffer(), entry->KeyBytes(), keyLength);
    }
    if (dataLength > 0) {
        std::memcpy(out->ValueBuffer() + offset, entry->DataBytes(), dataLength);
    }
    if (meta) {
        // Join the other chunks: each lies at the first byte still missing.
        uint32_t position = 0;
        while (position < total) {
            // The entry's own chunk is already copied. An empty one is excluded, as it could not
            // advance the position.
            if (position == offset && dataLength > 0) {
                position += dataLength;
                continue;
            }
            PooledRow key(ctx);
            PooledStack stack(ctx);
            if (!key || !stack) {
                return api::kNtNoMemory;
            }
            // The bare key is taken from the copy in the output buffer, behind the prefix.
            const CmsKey bare{keyLength - kRefs1MetaPrefix, out->KeyBuffer() + kRefs1MetaPrefix};
            status = BuildMetaKey(key.get(), &bare, position);
            if (status != api::kOk) {
                return status;
            }
            const CmsKey chunkKey = key->Row.Key;
            CmsRow chunk;
            InitializeLookupStack(stack.get());
            status = PinInIndex(ctx, &chunkKey, 0, &chunk, stack.get(), nullptr);
            if (status == api::kOk) {
                const uint32_t chunkOffset =
                    chunk.Key.Length >= kRefs1MetaPrefix ? ReadU32(chunk.Key.Data + 4) : ~0u;
                // The search may land on another chunk, so its offset is compared. An empty chunk
                // would keep the loop from advancing, one past the total would overrun the buffer,
                // and one reaching over the entry's offset would overlap bytes already copied.
                if (chunkOffset != position || chunk.ValueLength == 0 ||
                    uint64_t(position) + chunk.ValueLength > total ||
                    (position < offset && position + chunk.ValueLength > offset)) {
                    status = api::kNtNotFound;
                } else {
                    std::memcpy(out->ValueBuffer() + position, chunk.Value, chunk.ValueLength);
                    position += chunk.ValueLength;
                }
            }
            // Runs after the copy, because chunk.Value points at pinned data, and also after a
            // failed pin.
            UnpinInIndex(ctx, stack.get(), status);
            if (status != api::kOk) {
                // A missing chunk means the row is incomplete, so running off the end of the index
                // is reported as not found too.
                return status == api::kNtNotFound || status == api::kNtNoMoreMatches
                           ? api::kNtNotFound
                           : status;
            }
        }
        out->Row.Key.Data += kRefs1MetaPrefix;
        out->Row.Key.Length -= kRefs1MetaPrefix;
    }
    return api::kOk;
}

// Cuts the value into chunks and adds each as its own index row under the same key. An error
// partway returns at once and does not take back the chunks already added.
Result CmsTable1::InsertMetaRow(CmsTrCtx1* ctx, const CmsRow* row, uint32_t splitPercent,
                                uint32_t zeroTail, SmsQuickIndex1* quick,
                                SmsPreAllocatedRow* preAllocated) {
    const uint32_t limit = MaxRowSize();
    const uint32_t keyLength = row->Key.Length;
    // The first test keeps limit - kRefs1MetaPrefix from wrapping for the second; the third counts
    // the key area with its padding.
    if (limit < kRefs1MetaPrefix || keyLength >= limit - kRefs1MetaPrefix ||
        Refs1Align8(uint64_t{keyLength} + kRefs1MetaPrefix) >= limit) {
        return api::kNtNotSupported;
    }
    // A node made ahead holds the logical row, not a chunk.
    if (preAllocated != nullptr) {
        return api::kNtInvalidParameter;
    }
    const uint32_t total = row->ValueLength;
    // A zero tail as long as the value or longer covers all of it.
    const uint32_t zeroFrom = zeroTail >= total ? 0 : total - zeroTail;
    uint32_t remaining = total;
    bool first = true;
    // The body runs once even for an empty value; otherwise such a row would leave no entry and
    // its key could not be found.
    do {
        const uint32_t offset = total - remaining;
        const uint32_t length = MetaChunkLength(keyLength, remaining, limit);
        PooledRow chunk(ctx);
        if (!chunk) {
            return api::kNtNoMemory;
        }
        Result status = chunk->NewLength(kRefs1MetaPrefix + keyLength, length, 0, 0);
        if (status != api::kOk) {
            return status;
        }
        // Each chunk repeats the full total, which lets OutputRow size its buffer from whichever
        // chunk it starts with.
        WriteMetaPrefix(chunk->KeyBuffer(), total, offset);
        if (keyLength > 0) {
            std::memcpy(chunk->KeyBuffer() + kRefs1MetaPrefix, row->Key.Data, keyLength);
        }
        if (length > 0) {
            std::memcpy(chunk->ValueBuffer(), row->Value + offset, length);
        }
        // The zeroed tail of the row, as far as it falls in this chunk.
        const uint32_t end = offset + length;
        // For 200 bytes with a zero tail of 100, zeroFrom is 100. The chunks 0-72, 72-144 and
        // 144-200 get 0, 144 - 100 = 44 and 56, together 100.
        const uint32_t chunkZeros =
            end > zeroFrom ? end - (zeroFrom > offset ? zeroFrom : offset) : 0;
        // The quick index goes with the first chunk only.
        status = AddToIndex(ctx, &chunk->Row, splitPercent, chunkZeros, first ? quick : nullptr,
                            nullptr);
        if (status != api::kOk) {
            return status;
        }
        first = false;
        remaining -= length;
    } while (remaining > 0);
    return api::kOk;
}

// Pins the first chunk to learn how the row is stored, then either updates that one entry or
// deletes the row and inserts it anew.
Result CmsTable1::UpdateMetaRow(CmsTrCtx1* ctx, const CmsRow* row) {
    PooledRow key(ctx);
    PooledStack stack(ctx);
    if (!key || !stack) {
        return api::kNtNoMemory;
    }
    Result status = BuildMetaKey(key.get(), &row->Key, 0);
    if (status != api::kOk) {
        return status;
    }
    const CmsKey metaKey = key->Row.Key;
    CmsRow pinned;
    InitializeLookupStack(stack.get());
    status = PinInIndex(ctx, &metaKey, 0, &pinned, stack.get(), nullptr);
    if (status != api::kOk) {
        UnpinInIndex(ctx, stack.get(), status);
        return status;
    }
    if (pinned.Key.Length < kRefs1MetaPrefix) {
        UnpinInIndex(ctx, stack.get(), api::kNtCorruptTable);
        return api::kNtCorruptTable;
    }
    const uint32_t total = ReadU32(pinned.Key.Data);
    // In place needs an unchanged length and a row stored as one chunk. Both facts are taken
    // before the unpin, since the pinned key may not be read afterwards.
    const bool inPlace = total == row->ValueLength && pinned.ValueLength == total;
    UnpinInIndex(ctx, stack.get(), api::kOk);
    if (inPlace) {
        PooledRow chunk(ctx);
        if (!chunk) {
            return api::kNtNoMemory;
        }
        status = chunk->NewLength(metaKey.Length, row->ValueLength, 0, 0);
        if (status != api::kOk) {
            return status;
        }
        std::memcpy(chunk->KeyBuffer(), metaKey.Data, metaKey.Length);
        if (row->ValueLength > 0) {
            std::memcpy(chunk->ValueBuffer(), row->Value, row->ValueLength);
        }
        return UpdateInIndex(ctx, &chunk->Row);
    }
    // Passing the new row is enough: deletion uses its key and takes the old length from the
    // stored prefix.
    status = DeleteMetaRow(ctx, row, 0);
    if (status != api::kOk) {
        return status;
    }
    return InsertMetaRow(ctx, row, 50, 0, nullptr, nullptr);
}

// Reads the total and the first chunk's length, deletes that chunk, then works out where the
// others start. For 200 bytes with a first chunk of 72, it deletes offset 0, then 72 and 144. Each
// deletion gets the caller's flags.
Result CmsTable1::DeleteMetaRow(CmsTrCtx1* ctx, const CmsRow* row, uint32_t flags) {
    PooledRow key(ctx);
    PooledStack stack(ctx);
    if (!key || !stack) {
        return api::kNtNoMemory;
    }
    Result status = BuildMetaKey(key.get(), &row->Key, 0);
    if (status != api::kOk) {
        return status;
    }
    CmsKey metaKey = key->Row.Key;
    CmsRow pinned;
    InitializeLookupStack(stack.get());
    status = PinInIndex(ctx, &metaKey, 0, &pinned, stack.get(), nullptr);
    uint32_t total = 0;
    uint32_t first = 0;
    if (status == api::kOk) {
        // A first chunk longer than the total would make total - first wrap below.
        if (pinned.Key.Length < kRefs1MetaPrefix || pinned.ValueLength > ReadU32(pinned.Key.Data)) {
            status = api::kNtCorruptTable;
        } else {
            total = ReadU32(pinned.Key.Data);
            first = pinned.ValueLength;
        }
    }
    // The pin is dropped before the index is changed, with both lengths already copied out.
    UnpinInIndex(ctx, stack.get(), status);
    if (status != api::kOk) {
        return status;
    }
    status = DeleteFromIndex(ctx, &metaKey, flags);
    if (status != api::kOk) {
        return status;
    }
    const uint32_t limit = MaxRowSize();
    uint32_t remaining = total - first;
    while (remaining > 0) {
        const uint32_t length = MetaChunkLength(row->Key.Length, remaining, limit);
        // A zero length would leave the remainder unchanged and the loop without an end.
        if (length == 0) {
            return api::kNtCorruptTable;
        }
        // The bare key behind the prefix stays in the buffer; only the offset changes from chunk
        // to chunk.
        WriteMetaPrefix(key->KeyBuffer(), 0, total - remaining);
        metaKey = key->Row.Key;
        status = DeleteFromIndex(ctx, &metaKey, flags);
        if (status != api::kOk) {
            return status;
        }
        remaining -= length;
    }
    return api::kOk;
}

Result CmsTable1::MsUpdateRows(CmsTrCtx1* ctx, const CmsRow* row) {
    // The flag marks the context for the duration of the update. Remembering its earlier state
    // keeps a nested call from clearing it for the outer one, and it is restored on failure as
    // well.
    const bool wasSet = (ctx->Flags & kRefs1CtxUpdatingRows) != 0;
    ctx->Flags |= kRefs1CtxUpdatingRows;
    const Result status = HasMetaKeys() ? UpdateMetaRow(ctx, row) : UpdateInIndex(ctx, row);
    if (!wasSet) {
        ctx->Flags &= ~kRefs1CtxUpdatingRows;
    }
    return status;
}

// No preallocated node is passed, which InsertMetaRow would refuse for a meta table.
Result CmsTable1::InsertRow(CmsTrCtx1* ctx, const CmsRow* row, uint32_t splitPercent,
                            uint32_t zeroTail) {
    return HasMetaKeys() ? InsertMetaRow(ctx, row, splitPercent, zeroTail, nullptr, nullptr)
                         : AddToIndex(ctx, row, splitPercent, zeroTail, nullptr, nullptr);
}

// Only the row's key matters here; its value may be left unset.
Result CmsTable1::DeleteRow(CmsTrCtx1* ctx, const CmsRow* row, uint32_t flags) {
    return HasMetaKeys() ? DeleteMetaRow(ctx, row, flags) : DeleteFromIndex(ctx, &row->Key, flags);
}

}  // namespace VOZD
