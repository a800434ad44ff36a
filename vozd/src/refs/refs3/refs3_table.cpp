// The table base: index entries, meta rows, copying rows out, enumeration
// and the release of tables living in a combined block.
#include "vozd/src/refs/refs3/refs3_table.h"

#include <cstring>

#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/refs3_cursor.h"
#include "vozd/src/refs/refs3/refs3_index.h"
#include "vozd/src/refs/refs3/refs3_keys.h"
#include "vozd/src/refs/refs3/refs3_table_internal.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"

namespace VOZD {

using namespace table_detail;

namespace {

bool KeyInsideData(const CmsRow* row) {
    if (row->Key.Length == 0 || row->ValueLength == 0 || row->Key.Data == nullptr ||
        row->Value == nullptr) {
        return false;
    }
    const auto k = reinterpret_cast<uintptr_t>(row->Key.Data);
    const auto d = reinterpret_cast<uintptr_t>(row->Value);
    return k >= d && k + row->Key.Length <= d + row->ValueLength;
}

uint32_t ReadU32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

uint16_t ReadU16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

void WriteMetaPrefix(uint8_t* p, uint32_t total, uint32_t offset) {
    std::memcpy(p, &total, 4);
    std::memcpy(p + 4, &offset, 4);
}

// The key area of every piece of a meta row: prefix and user key, rounded up.
uint64_t MetaKeyArea(uint32_t keyLength) {
    return RefsAlign8(uint64_t{keyLength} + kRefs3MetaPrefix);
}

// Data bytes of the piece that holds the last `remaining` bytes' start; the
// insert and the delete step alike through it.
uint32_t MetaPieceLength(uint32_t keyLength, uint32_t remaining, uint32_t maxPiece) {
    const uint64_t keyArea = MetaKeyArea(keyLength);
    if (keyArea + remaining <= maxPiece) {
        return remaining;
    }
    const uint64_t room = maxPiece > keyArea ? maxPiece - keyArea : 0;
    return uint32_t(remaining < room ? remaining : room);
}

// The meta key {total, offset} + key into a borrowed row.
Result BuildMetaKey(CmsRowWithBuffer* buffer, const CmsKey* key, uint32_t total, uint32_t offset) {
    const Result status = buffer->NewLength(kRefs3MetaPrefix + key->Length, 0, 0, 0);
    if (status != api::kOk) {
        return status;
    }
    uint8_t* k = buffer->KeyBuffer();
    WriteMetaPrefix(k, total, offset);
    if (key->Length > 0) {
        std::memcpy(k + kRefs3MetaPrefix, key->Data, key->Length);
    }
    return api::kOk;
}

// The key of a meta row's first piece, built in a row of the context's
// pool and given back with it.
class PooledMetaKey {
public:
    PooledMetaKey(CmsTrCtx* ctx, const CmsKey* key) : m_row(ctx) {
        m_status = m_row ? BuildMetaKey(m_row.get(), key, 0, 0) : m_row.Status();
    }
    Result Status() const { return m_status; }
    CmsRowWithBuffer* operator->() const { return m_row.get(); }

private:
    PooledRow m_row;
    Result m_status;
};

// What a meta row's first piece (key `k`) says: the row's total length
// and the piece's own. kNtCorruptTable when the piece has no prefix.
Result ReadFirstMetaPiece(CmsTable* table, CmsTrCtx* ctx, const CmsKey* k, uint32_t* total,
                          uint32_t* firstLength) {
    PooledStack stack(ctx);
    if (!stack) {
        return stack.Status();
    }
    CmsRow pinned;
    const Result status = table->PinInIndex(ctx, k, 0, &pinned, stack.get(), nullptr);
    if (status != api::kOk) {
        return status;
    }
    if (pinned.Key.Length < kRefs3MetaPrefix) {
        return api::kNtCorruptTable;
    }
    *total = ReadU32(pinned.Key.Data);
    *firstLength = pinned.ValueLength;
    return api::kOk;
}

// A pinned meta piece must hold the whole row; its key then loses the prefix.
Result StripPinnedMetaRow(CmsRow* row) {
    if (row->Key.Length < kRefs3MetaPrefix) {
        return api::kNtCorruptTable;
    }
    if (ReadU32(row->Key.Data) != row->ValueLength) {
        return api::kNtNotSupported;
    }
    row->Key.Data += kRefs3MetaPrefix;
    row->Key.Length -= kRefs3MetaPrefix;
    return api::kOk;
}

}  // namespace

// ---- SmsIndexEntry -------------------------------------------------------------

uint32_t SmsIndexEntry::SizeFor(const CmsRow* row, bool compact) {
    if (compact) {
        const uint64_t length =
            row->ValueLength > kCompactMinLength ? row->ValueLength : kCompactMinLength;
        return length > 0xFFFF ? 0 : uint32_t(RefsAlign8(length));
    }
    if (row->Key.Length > 0xFFFF) {
        return 0;
    }
    uint64_t keyArea = kFixedSize;
    if (!KeyInsideData(row)) {
        keyArea += RefsAlign8(uint64_t{row->Key.Length});
    }
    if (keyArea > 0xFFFF) {
        return 0;
    }
    const uint64_t total = keyArea + RefsAlign8(uint64_t{row->ValueLength});
    if (KeyInsideData(row) && kFixedSize + (reinterpret_cast<uintptr_t>(row->Key.Data) -
                                            reinterpret_cast<uintptr_t>(row->Value)) >
                                  0xFFFF) {
        return 0;
    }
    return total > 0xFFFFFFF8u ? 0 : uint32_t(total);
}

void SmsIndexEntry::MmsInitializeIndexEntry(const CmsRow* row, uint32_t zeroTail, bool compact,
                                            api::IBaseMemoryManager*) {
    const uint32_t d = row->ValueLength;
    const uint32_t zeros = zeroTail > d ? d : zeroTail;
    if (compact) {
        // The row's data is the entry; a row without data keeps its first
        // twelve key bytes where compact keys live.
        const uint32_t length = SizeFor(row, true);
        std::memset(Base(), 0, length);
        uint16_t compactLength = uint16_t(kCompactMinLength);
        if (d > 0) {
            std::memmove(Base(), row->Value, d - zeros);
            compactLength = uint16_t(d > kCompactMinLength ? d : kCompactMinLength);
        } else if (row->Key.Length > 0) {
            const uint32_t k =
                row->Key.Length < kCompactKeyLength ? row->Key.Length : kCompactKeyLength;
            std::memcpy(Base() + kCompactKeyOffset, row->Key.Data, k);
        }
        Flags = uint16_t((Flags & kRefs3EntryCompactKept) | kRefs3EntryCompact);
        DataOffset = compactLength;
        return;
    }
    const uint32_t k = row->Key.Length;
    uint32_t dataOffset = kFixedSize;
    if (KeyInsideData(row)) {
        KeyOffset = uint16_t(kFixedSize + (reinterpret_cast<uintptr_t>(row->Key.Data) -
                                           reinterpret_cast<uintptr_t>(row->Value)));
    } else {
        KeyOffset = uint16_t(kFixedSize);
        if (k > 0) {
            const uint32_t padded = uint32_t(RefsAlign8(k));
            std::memset(Base() + kFixedSize + padded - 8, 0, 8);
            std::memcpy(Base() + kFixedSize, row->Key.Data, k);
            dataOffset += padded;
        }
    }
    Length = dataOffset + uint32_t(RefsAlign8(d));
    KeyLength = uint16_t(k);
    Flags = 0;
    DataOffset = uint16_t(dataOffset);
    DataLength = d;
    if (d > 0) {
        std::memset(Base() + dataOffset + RefsAlign8(d) - 8, 0, 8);
        // A caller may rebuild an entry from its own bytes.
        std::memmove(Base() + dataOffset, row->Value, d - zeros);
        std::memset(Base() + dataOffset + (d - zeros), 0, zeros);
    }
}

bool SmsIndexEntry::FitsIn(uint32_t available) const {
    if (available < kFixedSize) {
        return false;
    }
    if (IsCompact()) {
        const uint32_t length = CompactLength();
        if (length < kCompactMinLength || RefsAlign8(length) > available) {
            return false;
        }
        const uint32_t units = ReadU16(Base() + 0x14);
        if ((Flags & kRefs3EntryCompactUnits4) != 0 &&
            uint64_t(kCompactMinLength) + 4u * units > length) {
            return false;
        }
        if ((Flags & kRefs3EntryCompactUnits32) != 0 &&
            uint64_t(kCompactMinLength) + 32u * units > length) {
            return false;
        }
        return true;
    }
    if (Length < kFixedSize || Length > available || (Length & 7u) != 0) {
        return false;
    }
    if (KeyOffset < kFixedSize || uint32_t(KeyOffset) + KeyLength > Length) {
        return false;
    }
    if (DataOffset < kFixedSize || uint64_t(DataOffset) + DataLength > Length) {
        return false;
    }
    return true;
}

// ---- CmsTable ------------------------------------------------------------------

CmsTable::CmsTable(api::IBaseMemoryManager* mm, const SmsPropertyDef* propertyDef,
                   uint32_t tableFlags)
    : CmsReferenced(mm), m_propertyDef(propertyDef), m_tableFlags(tableFlags) {}

CmsTable::~CmsTable() = default;

void CmsTable::operator delete(CmsTable* table, std::destroying_delete_t) {
    if ((table->m_tableFlags & kRefs3TableCombinedBlock) != 0) {
        // The block's memory is the block's: only its reference goes.
        CmsReferenced* block = table->m_combinedBlock;
        table->~CmsTable();
        if (block != nullptr) {
            block->Release();
        }
        return;
    }
    table->~CmsTable();
    UMemBased::operator delete(table);
}

void CmsTable::ReleaseTable() {
    CmsReferenced* block = m_combinedBlock;
    m_combinedBlock = nullptr;
    if (block != nullptr) {
        block->Release();
    }
}

bool CmsTable::IsMetaTable() const {
    return m_propertyDef != nullptr &&
           (PropertyFlagsOf(m_propertyDef) & kRefs3PropertyMetaKeys) != 0;
}

uint32_t CmsTable::MaxMetaPieceSize() const {
    return m_propertyDef != nullptr ? MaxMetaPieceOf(m_propertyDef) : 0;
}

Result CmsTable::SearchIndex(CmsTrCtx* ctx, SmsLookupStack* stack, bool* found) {
    *found = false;
    if ((m_tableFlags & kRefs3TableInMemory) != 0) {
        return api::kNtNotSupported;
    }
    if (stack == nullptr || stack->Header == nullptr) {
        return api::kNtInvalidParameter;
    }
    if (!IsMetaTable()) {
        *found = BinarySearchIndex(ctx, stack);
        return api::kOk;
    }
    const SmsExpression* active = ActiveExpressionOf(ctx);
    if (active == nullptr || ExpressionKeyOf(active) == nullptr) {
        return api::kNtInvalidParameter;
    }
    PooledRow key(ctx);
    if (!key) {
        return key.Status();
    }
    Result status = BuildMetaKey(key.get(), ExpressionKeyOf(active), 0, 0);
    if (status != api::kOk) {
        return status;
    }
    const CmsKey metaKey = key->Row.Key;
    status = PushExpression(ctx, this, &metaKey, m_propertyDef, ExpressionFlagsOf(active));
    if (status != api::kOk) {
        return status;
    }
    *found = BinarySearchIndex(ctx, stack);
    PopExpression(ctx);
    return api::kOk;
}

Result CmsTable::FindRow(CmsTrCtx* ctx, const CmsKey* key, CmsRowWithBuffer* out, uint32_t flags) {
    if (!IsMetaTable()) {
        return FindInIndex(ctx, key, out, flags, nullptr);
    }
    PooledMetaKey metaKey(ctx, key);
    const Result status = metaKey.Status();
    if (status != api::kOk) {
        return status;
    }
    const CmsKey k = metaKey->Row.Key;
    return FindInIndex(ctx, &k, out, flags, nullptr);
}

Result CmsTable::PinRow(CmsTrCtx* ctx, const CmsKey* key, uint32_t flags, CmsRow* out,
                        SmsLookupStack* stack, SmsQuickIndex* quick) {
    if (!IsMetaTable()) {
        return PinInIndex(ctx, key, flags, out, stack, quick);
    }
    PooledMetaKey metaKey(ctx, key);
    Result status = metaKey.Status();
    if (status != api::kOk) {
        return status;
    }
    const CmsKey k = metaKey->Row.Key;
    status = PinInIndex(ctx, &k, flags, out, stack, quick);
    if (status != api::kOk) {
        return status;
    }
    return StripPinnedMetaRow(out);
}

Result CmsTable::PinNextRow(CmsTrCtx* ctx, const CmsKey* key, uint32_t flags, uint32_t flags2,
                            CmsRow* out, SmsLookupStack* stack, SmsQuickIndex* quick) {
    if (!IsMetaTable()) {
        return PinNextInIndex(ctx, key, flags, flags2, out, stack, quick);
    }
    PooledMetaKey metaKey(ctx, key);
    Result status = metaKey.Status();
    if (status != api::kOk) {
        return status;
    }
    const CmsKey k = metaKey->Row.Key;
    status = PinNextInIndex(ctx, &k, flags, flags2, out, stack, nullptr);
    if (status != api::kOk) {
        return status;
    }
    return StripPinnedMetaRow(out);
}

// ---- meta rows -------------------------------------------------------------------

Result CmsTable::InsertMetaRow(CmsTrCtx* ctx, const CmsRow* row, uint32_t splitPercent,
                               uint32_t zeroTail, SmsQuickIndex* quick,
                               SmsPreAllocatedRow* preAllocated) {
    const uint32_t maxPiece = MaxMetaPieceSize();
    const uint32_t k = row->Key.Length;
    if (uint64_t{k} + kRefs3MetaPrefix >= maxPiece) {
        return api::kNtNotSupported;
    }
    // A node made ahead holds the logical row, not one of its pieces.
    if (preAllocated != nullptr && preAllocated->Entry != nullptr) {
        return api::kNtInvalidParameter;
    }
    const uint32_t total = row->ValueLength;
    const uint32_t zeroFrom = zeroTail >= total ? 0 : total - zeroTail;
    // The zeroed tail of the row, as far as it falls in [offset, offset + length).
    auto piecesZeros = [zeroFrom](uint32_t offset, uint32_t length) -> uint32_t {
        const uint32_t end = offset + length;
        if (end <= zeroFrom) {
            return 0;
        }
        return end - (zeroFrom > offset ? zeroFrom : offset);
    };
    uint32_t offset = 0;
    bool first = true;
    // A key that starts the data keeps that shape in the first piece: its
    // data begins with the key.
    if (row->Key.Data != nullptr && row->Key.Data == row->Value && k <= total && k > 0) {
        const uint32_t length =
            total < maxPiece - kRefs3MetaPrefix ? total : maxPiece - kRefs3MetaPrefix;
        PooledRow piece(ctx);
        if (!piece) {
            return piece.Status();
        }
        Result status = BuildMetaKey(piece.get(), &row->Key, total, 0);
        if (status != api::kOk) {
            return status;
        }
        const CmsRow pieceRow(piece->Row.Key.Data, piece->Row.Key.Length, row->Value, length);
        status = AddToIndex(ctx, &pieceRow, splitPercent, piecesZeros(0, length), quick, nullptr,
                            nullptr, 0);
        if (status != api::kOk) {
            return status;
        }
        offset = length;
        first = false;
    }
    // Every further piece; a row without data still stores its first piece.
    while (offset < total || first) {
        const uint32_t length = MetaPieceLength(k, total - offset, maxPiece);
        if (length == 0 && offset < total) {
            return api::kNtNotSupported;
        }
        PooledRow piece(ctx);
        if (!piece) {
            return piece.Status();
        }
        Result status = piece->NewLength(uint32_t(kRefs3MetaPrefix + k), length, 0, 0);
        if (status != api::kOk) {
            return status;
        }
        WriteMetaPrefix(piece->KeyBuffer(), total, offset);
        if (k > 0) {
            std::memcpy(piece->KeyBuffer() + kRefs3MetaPrefix, row->Key.Data, k);
        }
        if (length > 0) {
            std::memcpy(piece->ValueBuffer(), row->Value + offset, length);
        }
        status = AddToIndex(ctx, &piece->Row, splitPercent, piecesZeros(offset, length),
                            first ? quick : nullptr, nullptr, nullptr, 0);
        if (status != api::kOk) {
            return status;
        }
        first = false;
        offset += length;
    }
    return api::kOk;
}

Result CmsTable::DeleteMetaRow(CmsTrCtx* ctx, const CmsKey* key, uint32_t flags) {
    PooledMetaKey metaKey(ctx, key);
    Result status = metaKey.Status();
    if (status != api::kOk) {
        return status;
    }
    CmsKey k = metaKey->Row.Key;
    uint32_t total = 0;
    uint32_t firstLength = 0;
    status = ReadFirstMetaPiece(this, ctx, &k, &total, &firstLength);
    if (status != api::kOk) {
        return status;
    }
    if (firstLength > total) {
        return api::kNtCorruptTable;
    }
    status = DeleteFromIndex(ctx, &k, flags);
    if (status != api::kOk) {
        return status;
    }
    const uint32_t maxPiece = MaxMetaPieceSize();
    uint32_t remaining = total - firstLength;
    while (remaining > 0) {
        const uint32_t length = MetaPieceLength(key->Length, remaining, maxPiece);
        if (length == 0) {
            return api::kNtCorruptTable;
        }
        WriteMetaPrefix(metaKey->KeyBuffer(), 0, total - remaining);
        k = metaKey->Row.Key;
        status = DeleteFromIndex(ctx, &k, flags);
        if (status != api::kOk) {
            return status;
        }
        remaining -= length;
    }
    return api::kOk;
}

Result CmsTable::UpdateMetaRow(CmsTrCtx* ctx, const CmsRow* row) {
    PooledMetaKey metaKey(ctx, &row->Key);
    Result status = metaKey.Status();
    if (status != api::kOk) {
        return status;
    }
    const CmsKey k = metaKey->Row.Key;
    uint32_t total = 0;
    uint32_t firstLength = 0;
    status = ReadFirstMetaPiece(this, ctx, &k, &total, &firstLength);
    if (status != api::kOk) {
        return status;
    }
    const bool inPlace = total == row->ValueLength && firstLength == total;
    if (!inPlace) {
        status = DeleteMetaRow(ctx, &row->Key, 0);
        if (status != api::kOk) {
            return status;
        }
        return InsertMetaRow(ctx, row, 50, 0, nullptr, nullptr);
    }
    PooledRow piece(ctx);
    if (!piece) {
        return piece.Status();
    }
    status = piece->NewLength(k.Length, row->ValueLength, 0, 0);
    if (status != api::kOk) {
        return status;
    }
    std::memcpy(piece->KeyBuffer(), k.Data, k.Length);
    // The piece keeps its prefix whatever the table rewrites.
    WriteMetaPrefix(piece->KeyBuffer(), row->ValueLength, 0);
    if (row->ValueLength > 0) {
        std::memcpy(piece->ValueBuffer(), row->Value, row->ValueLength);
    }
    return UpdateInIndex(ctx, &piece->Row);
}

// ---- copying out -------------------------------------------------------------------

Result CmsTable::OutputKey(const SmsIndexEntry* entry, uint32_t flags, CmsRowWithBuffer* out) {
    const uint32_t keyLength = entry->KeyLen();
    const bool strip = IsMetaTable() && (flags & kRefs3EnumRawKeys) == 0;
    if (strip && keyLength < kRefs3MetaPrefix) {
        return api::kNtCorruptTable;
    }
    const Result status = out->NewLength(keyLength, 0, 0, 0);
    if (status != api::kOk) {
        return status;
    }
    if (keyLength > 0) {
        std::memcpy(out->KeyBuffer(), entry->KeyBytes(), keyLength);
    }
    if (strip) {
        out->Row.Key.Data += kRefs3MetaPrefix;
        out->Row.Key.Length -= kRefs3MetaPrefix;
    }
    return api::kOk;
}

Result CmsTable::OutputRow(CmsTrCtx* ctx, const SmsIndexEntry* entry, uint32_t flags,
                           CmsRowWithBuffer* out) {
    const uint32_t keyLength = entry->KeyLen();
    const uint32_t dataLength = entry->DataLen();
    if (!IsMetaTable() || (flags & kRefs3EnumRawKeys) != 0) {
        const CmsRow row = entry->AsRow();
        const Result status = out->NewLength(keyLength, dataLength, 0, 0);
        if (status != api::kOk) {
            return status;
        }
        if (keyLength > 0) {
            std::memcpy(out->KeyBuffer(), row.Key.Data, keyLength);
        }
        if (dataLength > 0) {
            std::memcpy(out->ValueBuffer(), row.Value, dataLength);
        }
        return api::kOk;
    }
    if (keyLength < kRefs3MetaPrefix) {
        return api::kNtCorruptTable;
    }
    const uint32_t total = ReadU32(entry->KeyBytes());
    const uint32_t firstOffset = ReadU32(entry->KeyBytes() + 4);
    if (uint64_t(firstOffset) + dataLength > total) {
        return api::kNtNotFound;
    }
    Result status = out->NewLength(keyLength, total, 0, 0);
    if (status != api::kOk) {
        return status;
    }
    std::memcpy(out->KeyBuffer(), entry->KeyBytes(), keyLength);
    if (dataLength > 0) {
        std::memcpy(out->ValueBuffer() + firstOffset, entry->DataBytes(), dataLength);
    }
    if (total != dataLength) {
        status = GatherMetaPieces(ctx, out, firstOffset, dataLength, total);
        if (status != api::kOk) {
            return status;
        }
    }
    out->Row.Key.Data += kRefs3MetaPrefix;
    out->Row.Key.Length -= kRefs3MetaPrefix;
    return api::kOk;
}

Result CmsTable::GatherMetaPieces(CmsTrCtx* ctx, CmsRowWithBuffer* out, uint32_t firstOffset,
                                  uint32_t firstLength, uint32_t total) {
    // Each further piece lies at the first byte still missing; the meta rule
    // finds it by its offset (the total length takes no part).
    const CmsKey bare{out->Row.Key.Length - kRefs3MetaPrefix, out->KeyBuffer() + kRefs3MetaPrefix};
    uint32_t position = 0;
    while (position < total) {
        if (position == firstOffset && firstLength > 0) {
            position += firstLength;
            continue;
        }
        PooledRow key(ctx);
        if (!key) {
            return key.Status();
        }
        Result status = BuildMetaKey(key.get(), &bare, 0, position);
        if (status != api::kOk) {
            return status;
        }
        const CmsKey pieceKey = key->Row.Key;
        PooledStack stack(ctx);
        if (!stack) {
            return stack.Status();
        }
        CmsRow piece;
        status = PinInIndex(ctx, &pieceKey, 0, &piece, stack.get(), nullptr);
        if (status == api::kOk) {
            const uint32_t offset =
                piece.Key.Length >= kRefs3MetaPrefix ? ReadU32(piece.Key.Data + 4) : ~0u;
            const uint64_t end = uint64_t(position) + piece.ValueLength;
            const bool overlapsFirst = position < firstOffset && end > firstOffset;
            if (offset != position || piece.ValueLength == 0 || end > total || overlapsFirst) {
                status = api::kNtNotFound;
            } else {
                std::memcpy(out->ValueBuffer() + position, piece.Value, piece.ValueLength);
                position = uint32_t(end);
            }
        }
        if (status != api::kOk) {
            return status == api::kNtNoMoreMatches ? api::kNtNotFound : status;
        }
    }
    return api::kOk;
}

// ---- enumeration -------------------------------------------------------------------

// The cursor's start entry, built from its match key (with the meta prefix
// under meta handling) and made its current row; storage beyond the inline
// size comes from the table's memory manager for the time of the copy.
Result CmsTable::BuildCursorStartEntry(CmsTrCtx* ctx, CmsTableCursor* cursor, uint32_t flags,
                                       bool meta) {
    constexpr uint32_t kInline = 96;
    alignas(8) uint8_t local[kInline];
    PooledRow key(ctx);
    if (!key) {
        return key.Status();
    }
    CmsRow start;
    if (meta) {
        const Result status = BuildMetaKey(key.get(), &cursor->MatchKey, 0, 0);
        if (status != api::kOk) {
            return status;
        }
        start.Key = key->Row.Key;
    } else {
        start.Key = cursor->MatchKey;
    }
    if ((flags & kRefs3EnumWithData) != 0) {
        start.ValueLength = cursor->CurrentRow.ValueLength;
        start.Value = cursor->CurrentRow.Value;
    }
    const uint32_t size = SmsIndexEntry::SizeFor(&start, false);
    if (size == 0) {
        return api::kNtInvalidParameter;
    }
    uint8_t* storage = local;
    if (size > kInline) {
        storage = static_cast<uint8_t*>(m_pMM->Malloc(size, 0));
        if (storage == nullptr) {
            return api::kErrNoMemory;
        }
    }
    std::memset(storage, 0, size);
    auto* entry = reinterpret_cast<SmsIndexEntry*>(storage);
    entry->MmsInitializeIndexEntry(&start, 0, false, m_pMM);
    SmsLookupStack* stack = CursorStackOf(cursor);
    SmsIndexEntry* held = stack->Entry;
    stack->Entry = entry;
    const Result status = UpdateCursorFromEntry(cursor, ctx);
    stack->Entry = held;
    if (storage != local) {
        m_pMM->Free(storage);
    }
    return status;
}

Result CmsTable::Enumerate(CmsTrCtx* ctx, CmsTableCursor* cursor, uint32_t flags,
                           CmsRowWithBuffer* out, uint8_t level) {
    if ((flags & (kRefs3EnumForward | kRefs3EnumBackward)) == 0) {
        return api::kNtInvalidParameter;
    }
    const bool meta = IsMetaTable() && (flags & kRefs3EnumRawKeys) == 0;
    if (CursorNeedsStart(cursor)) {
        const Result status = BuildCursorStartEntry(ctx, cursor, flags, meta);
        if (status != api::kOk) {
            return status;
        }
    }
    uint32_t step = 0;
    for (;;) {
        SetCursorFlags(cursor, (CursorFlagsOf(cursor) & ~kRefs3EnumStep) | flags | step);
        Result status = EnumerateWithCursor(ctx, cursor, int8_t(level));
        if (status != api::kOk) {
            EnumerateWithCursorClean(ctx, cursor);
            return status;
        }
        const SmsIndexEntry* entry = CursorFoundEntryOf(cursor);
        if (entry == nullptr) {
            EnumerateWithCursorClean(ctx, cursor);
            return api::kNtNoMoreMatches;
        }
        CmsKey candidate{entry->KeyLen(), entry->KeyBytes()};
        if (meta) {
            if (candidate.Length < kRefs3MetaPrefix) {
                EnumerateWithCursorClean(ctx, cursor);
                return api::kNtCorruptTable;
            }
            if (ReadU32(candidate.Data + 4) != 0) {
                // A later piece: its row was returned with the first.
                step = kRefs3EnumStep;
                EnumerateWithCursorClean(ctx, cursor);
                continue;
            }
            candidate.Data += kRefs3MetaPrefix;
            candidate.Length -= kRefs3MetaPrefix;
        }
        status = MatchCursor(cursor, ctx, &candidate);
        if (status == api::kNtNoMatch) {
            step = kRefs3EnumStep;
            EnumerateWithCursorClean(ctx, cursor);
            continue;
        }
        if (status != api::kOk) {
            EnumerateWithCursorClean(ctx, cursor);
            return status;
        }
        if ((flags & kRefs3EnumByReference) != 0 || (m_tableFlags & kRefs3TableInMemory) != 0) {
            out->Row =
                CmsRow(candidate.Data, candidate.Length, entry->DataBytes(), entry->DataLen());
            return api::kOk;
        }
        if ((flags & kRefs3EnumPositionOnly) != 0) {
            return api::kOk;
        }
        return level != 0 ? OutputKey(entry, flags, out) : OutputRow(ctx, entry, flags, out);
    }
}

}  // namespace VOZD
