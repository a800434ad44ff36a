// Redo records, blocks and table paths: every offset and length read from
// the log is checked against the bytes it claims before it is used.
#include <cstring>

#include "core/api/result_codes.h"
#include "vozd/src/refs/refs3/refs3_keys.h"
#include "vozd/src/refs/refs3/refs3_redo.h"

namespace VOZD {

namespace {

// The bytes may start at any address, so the value is copied out instead of being read through a
// uint32_t pointer, which could be misaligned.
uint32_t ReadU32(const uint8_t* p) {
    uint32_t v = 0;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

void WriteU32(uint8_t* p, uint32_t v) {
    std::memcpy(p, &v, sizeof(v));
}

// Makes room for `needed` bytes (the contents are not kept).
Result Reserve(SmsRedoPath* path, uint32_t needed, api::IBaseMemoryManager* mm) {
    // The new buffer is obtained before the old one is freed, so a failed allocation leaves Buffer
    // and Capacity as they were. Length is not touched here: both callers set it to 0 beforehand
    // and to its real value once the bytes are written.
    if (path->Capacity >= needed) {
        return 0;
    }
    auto* buffer = static_cast<uint8_t*>(mm->Malloc(needed));
    if (buffer == nullptr) {
        return api::kErrNoMemory;
    }
    if (path->Buffer != nullptr) {
        mm->Free(path->Buffer);
    }
    path->Buffer = buffer;
    path->Capacity = needed;
    return 0;
}

}  // namespace

bool Refs3RedoCodeNeedsNoTable(uint32_t operation) {
    return operation == kRefs3RedoCreateTable ||
           (operation >= kRefs3RedoNoTable17 && operation <= kRefs3RedoReadCacheInvalidation);
}

Result CRedoRecordView::Init(const uint8_t* record, uint32_t available) {
    // Clearing m_record first makes a view whose Init failed refuse Key and Field calls, since
    // Reference tests it. kRefs3RedoRecordMinSize has to be at least sizeof(m_head), because the
    // copy of the head relies on this one length check.
    m_record = nullptr;
    if (record == nullptr || available < kRefs3RedoRecordMinSize) {
        return api::kNtDiskCorrupt;
    }
    std::memcpy(&m_head, record, sizeof(m_head));
    if (m_head.RecordSize < kRefs3RedoRecordMinSize || m_head.RecordSize > available) {
        return api::kNtDiskCorrupt;
    }
    m_record = record;
    m_flags = m_head.Flags;
    m_fieldCount = m_head.FieldCount;
    // The flag is used up here: it leaves m_flags and lowers the count that Field works with. With
    // FieldCount 3 and the flag set, fields 0 and 1 can be read and index 2 is refused; a count of
    // 0 stays 0 instead of wrapping.
    if ((m_flags & kRefs3RedoDropLastField) != 0) {
        m_flags &= ~kRefs3RedoDropLastField;
        if (m_fieldCount != 0) {
            --m_fieldCount;
        }
    }
    return 0;
}

Result CRedoRecordView::Reference(uint32_t tableOffset, uint32_t count, uint32_t index,
                                  uint32_t minLength, CmsKey* out) const {
    *out = CmsKey{0, nullptr};
    const uint64_t size = m_head.RecordSize;
    // The entry table lies inside the record and after its start.
    if (m_record == nullptr || index >= count || tableOffset == 0 ||
        uint64_t{tableOffset} + uint64_t{count} * sizeof(SmsRedoReference) > size) {
        return api::kNtDiskCorrupt;
    }
    // The result points into the record, so it is valid only while the caller keeps those bytes.
    // The end is summed in 64 bits: offset 0xFFFFFFF0 with length 0x20 gives 0x100000010, which
    // fails against size, where a 32-bit sum would wrap to 0x10.
    SmsRedoReference reference;
    std::memcpy(&reference, m_record + tableOffset + uint64_t{index} * sizeof(reference),
                sizeof(reference));
    if (reference.Offset == 0 || uint64_t{reference.Offset} + reference.Length > size ||
        reference.Length < minLength) {
        return api::kNtDiskCorrupt;
    }
    *out = CmsKey{reference.Length, m_record + reference.Offset};
    return 0;
}

Result CRedoRecordView::Key(uint32_t index, uint32_t minLength, CmsKey* out) const {
    return Reference(m_head.KeyTableOffset, m_head.KeyCount, index, minLength, out);
}

Result CRedoRecordView::Field(uint32_t index, uint32_t minLength, CmsKey* out) const {
    return Reference(m_head.FieldTableOffset, m_fieldCount, index, minLength, out);
}

Result CRedoRecordView::RootObjectId(SmsBigIdentifier* id) const {
    CmsKey key{};
    const Result status = Key(0, kRefs3RedoRootIdKeyMin, &key);
    if (status != 0) {
        return status;
    }
    // The minimum length asked of Key has to cover the prefix plus these 16 bytes, as the copies
    // make no check of their own.
    std::memcpy(&id->Low, key.Data + kRefs3RedoKeyPrefix, 8);
    std::memcpy(&id->High, key.Data + kRefs3RedoKeyPrefix + 8, 8);
    return 0;
}

Result Refs3CheckRedoBlock(const uint8_t* block, uint32_t available, SmsRedoHeader* header) {
    if (block == nullptr || available < sizeof(SmsRedoHeader)) {
        return api::kNtDiskCorrupt;
    }
    SmsRedoHeader h;
    std::memcpy(&h, block, sizeof(h));
    const uint64_t total = uint64_t{h.PayloadLength} + h.HeaderLength;
    if (total < kRefs3RedoBlockMinSize || h.PayloadLength < kRefs3RedoBlockMinPayload ||
        total > available) {
        return api::kNtDiskCorrupt;
    }
    if (header != nullptr) {
        *header = h;
    }
    return 0;
}

void SmsRedoPath::Free(api::IBaseMemoryManager* mm) {
    if (Buffer != nullptr) {
        mm->Free(Buffer);
    }
    Buffer = nullptr;
    Length = 0;
    Capacity = 0;
}

uint32_t SmsRedoPath::KeyCount() const {
    return Buffer != nullptr && Length >= 4 ? ReadU32(Buffer) : 0;
}

Result SmsRedoPath::Key(uint32_t index, CmsKey* out) const {
    *out = CmsKey{0, nullptr};
    if (Buffer == nullptr || Length < sizeof(SmsTablePath)) {
        return api::kNtDiskCorrupt;
    }
    // The count is at byte 0 and the entry table's offset at byte 4; entries are 8-byte pairs of
    // offset and length, with offsets counted from the start of the buffer. They are tested on
    // each call because Refs3CheckRedoPath passes in buffers that were not built here.
    const uint32_t count = ReadU32(Buffer);
    const uint32_t table = ReadU32(Buffer + 4);
    if (index >= count || uint64_t{table} + uint64_t{count} * 8 > Length) {
        return api::kNtDiskCorrupt;
    }
    const uint32_t offset = ReadU32(Buffer + table + uint64_t{index} * 8);
    const uint32_t length = ReadU32(Buffer + table + uint64_t{index} * 8 + 4);
    if (offset < sizeof(SmsTablePath) || uint64_t{offset} + length > Length) {
        return api::kNtDiskCorrupt;
    }
    *out = CmsKey{length, Buffer + offset};
    return 0;
}

Result SmsRedoPath::AsKeyAtDepth(uint32_t depth, uint8_t* scratch, uint32_t scratchLength,
                                 CmsKey* out) const {
    if (depth > KeyCount() || scratchLength < Length) {
        return api::kNtInvalidParameter;
    }
    // Shortening only rewrites the count. A path of 3 keys taken at depth 2 keeps its full Length
    // and the third key's bytes, but its count reads 2. The path itself stays as it was, and the
    // result lives in scratch.
    std::memcpy(scratch, Buffer, Length);
    WriteU32(scratch, depth);
    *out = CmsKey{Length, scratch};
    return 0;
}

Result Refs3BuildRedoPath(const CRedoRecordView& record, SmsRedoPath* path,
                          api::IBaseMemoryManager* mm) {
    const uint32_t count = record.KeyCount();
    path->Length = 0;
    if (count == 0) {
        return 0;
    }
    // The head and entry table, then each key padded to 8.
    uint64_t total = sizeof(SmsTablePath) + uint64_t{count} * 8;
    // This pass checks each key and sums the sizes, which is why the second pass can ignore the
    // status. For keys of 12 and 16 bytes the entries take 16 bytes, the keys start 16 and 32
    // bytes after the head, and the total is the head plus 48.
    for (uint32_t i = 0; i < count; ++i) {
        CmsKey key{};
        const Result status = record.Key(i, kRefs3RedoKeyPrefix, &key);
        if (status != 0) {
            return status;
        }
        total += RefsAlign8(key.Length);
    }
    if (total > 0xFFFFFFFFu) {
        return api::kNtDiskCorrupt;
    }
    const Result status = Reserve(path, uint32_t(total), mm);
    if (status != 0) {
        return status;
    }
    std::memset(path->Buffer, 0, size_t(total));
    WriteU32(path->Buffer, count);
    WriteU32(path->Buffer + 4, sizeof(SmsTablePath));
    uint32_t at = sizeof(SmsTablePath) + count * 8;
    for (uint32_t i = 0; i < count; ++i) {
        CmsKey key{};
        (void)record.Key(i, kRefs3RedoKeyPrefix, &key);
        WriteU32(path->Buffer + sizeof(SmsTablePath) + i * 8, at);
        WriteU32(path->Buffer + sizeof(SmsTablePath) + i * 8 + 4, key.Length);
        std::memcpy(path->Buffer + at, key.Data, key.Length);
        at += uint32_t(RefsAlign8(key.Length));
    }
    path->Length = uint32_t(total);
    return 0;
}

Result Refs3CopyRedoPath(const SmsRedoPath& from, SmsRedoPath* to, api::IBaseMemoryManager* mm) {
    // The two paths must be different objects, since clearing the target's Length first would
    // empty the source too.
    to->Length = 0;
    if (from.Length == 0) {
        return 0;
    }
    const Result status = Reserve(to, from.Length, mm);
    if (status != 0) {
        return status;
    }
    std::memcpy(to->Buffer, from.Buffer, from.Length);
    to->Length = from.Length;
    return 0;
}

Result Refs3CheckRedoPath(const uint8_t* buffer, uint32_t length) {
    if (buffer == nullptr || length < sizeof(SmsTablePath) || ReadU32(buffer) == 0) {
        return api::kNtDiskCorrupt;
    }
    // The view borrows the caller's buffer and is never freed here. Only key 0 is examined; later
    // entries are checked when Key is asked for them.
    SmsRedoPath view;
    view.Buffer = const_cast<uint8_t*>(buffer);
    view.Length = length;
    CmsKey key{};
    const Result status = view.Key(0, &key);
    if (status != 0) {
        return status;
    }
    return key.Length >= kRefs3RedoRootKeyMin ? 0 : api::kNtDiskCorrupt;
}

}  // namespace VOZD
