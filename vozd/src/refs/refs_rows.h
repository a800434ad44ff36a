// Records both ReFS table engines exchange: the reference-counted base of
// engine objects, keys and rows, the growable row buffer, and the 128-bit
// object identifiers with their packed 64-bit form.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vozd/src/fs_object.h"
#include "vozd/src/refs/refs1_base.h"

namespace VOZD {

// Base of every table, stream, allocator, container and cache of the
// engines. Born with one reference (its creator's); the holder whose
// Release takes the count to 0 destroys it and returns its memory to the
// manager it came from. No locking: one caller works on a volume at a time.
class CmsReferenced : public UMemBased {
public:
    explicit CmsReferenced(api::IBaseMemoryManager* mm) : UMemBased(mm), m_refCount(1) {}
    virtual ~CmsReferenced() = default;

    CmsReferenced(const CmsReferenced&) = delete;
    CmsReferenced& operator=(const CmsReferenced&) = delete;

    api::IBaseMemoryManager* MemoryManager() const { return m_pMM; }
    int32_t RefCount() const { return m_refCount; }

    void AddRef() { ++m_refCount; }
    // Drops one reference; the last one destroys the object. Returns the
    // count left (0 when the object is gone).
    int32_t Release();

protected:
    int32_t m_refCount;
};

// A key: byte count and the bytes; never owns them.
struct CmsKey {
    uint32_t Length;
    const uint8_t* Data;
};

// Buffers of a row prepared ahead, inside an index entry its table made.
struct SmsPreAllocatedRow {
    uint32_t KeyLength;
    uint8_t* Key;
    uint32_t ValueLength;
    uint8_t* Value;
    SmsIndexEntry1* Entry;
};

// A row: key and value. Never owns its bytes; the key may lie inside the
// value.
struct CmsRow {
    CmsKey Key;
    uint32_t ValueLength;
    const uint8_t* Value;

    CmsRow() : Key{0, nullptr}, ValueLength(0), Value(nullptr) {}
    CmsRow(const void* key, uint32_t keyLength, const void* value, uint32_t valueLength)
        : Key{keyLength, static_cast<const uint8_t*>(key)},
          ValueLength(valueLength),
          Value(static_cast<const uint8_t*>(value)) {}
    // Key and value are both the 16-byte run; with a pre-allocated row the
    // run is copied into its key and value buffers and the row takes them.
    explicit CmsRow(const RANGE& range, SmsPreAllocatedRow* pre = nullptr);
    // Key the first 16 bytes, value the whole 24-byte entry; with a
    // pre-allocated row the entry is copied into its value buffer only (its
    // key lies at the start of the value).
    explicit CmsRow(const SmsRangeMapEntry& entry, SmsPreAllocatedRow* pre = nullptr);
};

// A row with a buffer of its own: 64 bytes inline, a larger buffer from the
// manager when a row needs it. Not copyable (the row points into it). A key
// length of 0 marks a free slot of a pool of these.
class CmsRowWithBuffer {
public:
    static constexpr uint32_t kInlineLength = 64;

    explicit CmsRowWithBuffer(api::IBaseMemoryManager* mm = nullptr);
    ~CmsRowWithBuffer();
    CmsRowWithBuffer(const CmsRowWithBuffer&) = delete;
    CmsRowWithBuffer& operator=(const CmsRowWithBuffer&) = delete;

    // For rows made in an array before their manager is known.
    void SetMemoryManager(api::IBaseMemoryManager* mm) { MemoryManager = mm; }

    // Room for a copy of source whose value grows by valueGrowth bytes and
    // whose key grows by keyGrowth bytes in front (0 or 8). The row's
    // lengths and places are set, padding zeroed; the caller copies the
    // bytes. 0, kErrNoMemory, or kNtNotSupported for a key growth an
    // embedded key that does not start its value can't take. Source must
    // not point into this buffer.
    Result NewLength(const CmsRow& source, uint32_t valueGrowth, uint32_t keyGrowth);
    // A key area of keyArea bytes then a value of valueLength bytes; with
    // keyLength not 0 the key is keyLength bytes at keyOffset of the area.
    // 0, kErrNoMemory, or kNtInvalidParameter when that key leaves the area.
    Result NewLength(uint32_t keyArea, uint32_t valueLength, uint32_t keyLength,
                     uint32_t keyOffset);

    // The row with 8 zero bytes in front of its key (value unchanged).
    Result AddMetaKey(const CmsRow& source);
    // The key with 8 zero bytes in front; empty value.
    Result AddMetaKey(const CmsKey& source);
    // The row unchanged.
    Result Copy(const CmsRow& source);

    // Writable views of the row's key and value inside the buffer.
    uint8_t* KeyBuffer() { return const_cast<uint8_t*>(Row.Key.Data); }
    uint8_t* ValueBuffer() { return const_cast<uint8_t*>(Row.Value); }

    // Empties the row (a free pool slot); the buffer stays.
    void Clear() { Row = CmsRow(); }
    // Returns a large buffer to the manager and goes back to the inline one.
    void FreeBuffer();

    api::IBaseMemoryManager* MemoryManager;
    CmsRow Row;
    uint8_t* Buffer;
    uint32_t BufferLength;
    alignas(8) uint8_t InlineBuffer[kInlineLength];

private:
    Result Grow(uint32_t needed);
};

// A 1.x object identifier: High (the directory's or table's object id),
// then Low (the number within it). Ordered High first, both unsigned.
struct SmsBigIdentifier1 {
    uint64_t High;
    uint64_t Low;

    // The packed 64-bit id, 0 when the two need more than 15 hex digits.
    uint64_t Pack() const;
    // 0, or kNtInvalidParameter (identifier unchanged) for a value that is
    // no packed id.
    Result UnPack(const uint64_t& packed);

    friend bool operator==(const SmsBigIdentifier1&, const SmsBigIdentifier1&) = default;
};

// The 3.x identifier: a little-endian 128-bit number (Low first).
struct SmsBigIdentifier {
    uint64_t Low;
    uint64_t High;

    uint64_t Pack() const;
    Result UnPack(const uint64_t& packed);

    friend bool operator==(const SmsBigIdentifier&, const SmsBigIdentifier&) = default;
};

// Identifiers compare High first, then Low: -1, 0 or 1.
int32_t CompareBigIdentifiers(uint64_t high1, uint64_t low1, uint64_t high2, uint64_t low2);

// The packed form shared by both identifiers.
uint64_t PackBigIdentifier(uint64_t high, uint64_t low);
Result UnPackBigIdentifier(uint64_t packed, uint64_t* high, uint64_t* low);

// x raised to a multiple of 8.
inline constexpr uint64_t RefsAlign8(uint64_t x) {
    return (x + 7) & ~uint64_t{7};
}

}  // namespace VOZD
