// Reference counting, the row buffer and the packed object ids.
#include "vozd/src/refs/refs_rows.h"

#include <cstring>

namespace VOZD {

int32_t CmsReferenced::Release() {
    const int32_t left = --m_refCount;
    if (left == 0) {
        delete this;
    }
    return left;
}

// --- rows of runs and range-map entries ---------------------------------------

namespace {

// The range-map entry: its run (the key) and 8 bytes more.
constexpr uint32_t kRangeMapEntryLength = 24;

void CopyInto(uint8_t* target, uint32_t targetLength, const void* source, uint32_t length) {
    if (target != nullptr) {
        std::memcpy(target, source, length < targetLength ? length : targetLength);
    }
}

}  // namespace

CmsRow::CmsRow(const RANGE& range, SmsPreAllocatedRow* pre) {
    if (pre == nullptr) {
        Key = CmsKey{sizeof(RANGE), reinterpret_cast<const uint8_t*>(&range)};
        ValueLength = sizeof(RANGE);
        Value = reinterpret_cast<const uint8_t*>(&range);
        return;
    }
    CopyInto(pre->Key, pre->KeyLength, &range, sizeof(RANGE));
    CopyInto(pre->Value, pre->ValueLength, &range, sizeof(RANGE));
    Key = CmsKey{pre->KeyLength, pre->Key};
    ValueLength = pre->ValueLength;
    Value = pre->Value;
}

CmsRow::CmsRow(const SmsRangeMapEntry& entry, SmsPreAllocatedRow* pre) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(&entry);
    if (pre == nullptr) {
        Key = CmsKey{sizeof(RANGE), bytes};
        ValueLength = kRangeMapEntryLength;
        Value = bytes;
        return;
    }
    CopyInto(pre->Value, pre->ValueLength, bytes, kRangeMapEntryLength);
    Key = CmsKey{pre->KeyLength, pre->Key};
    ValueLength = pre->ValueLength;
    Value = pre->Value;
}

// --- CmsRowWithBuffer ---------------------------------------------------------------

CmsRowWithBuffer::CmsRowWithBuffer(api::IBaseMemoryManager* mm)
    : MemoryManager(mm), Row(), Buffer(InlineBuffer), BufferLength(kInlineLength), InlineBuffer{} {
    Row.Key.Data = Buffer;
    Row.Value = Buffer;
}

CmsRowWithBuffer::~CmsRowWithBuffer() {
    FreeBuffer();
}

void CmsRowWithBuffer::FreeBuffer() {
    if (Buffer != InlineBuffer && Buffer != nullptr && MemoryManager != nullptr) {
        MemoryManager->Free(Buffer);
    }
    Buffer = InlineBuffer;
    BufferLength = kInlineLength;
    Row = CmsRow();
    Row.Key.Data = Buffer;
    Row.Value = Buffer;
}

Result CmsRowWithBuffer::Grow(uint32_t needed) {
    if (needed <= BufferLength) {
        return api::kOk;
    }
    if (MemoryManager == nullptr) {
        return api::kErrNoMemory;
    }
    auto* fresh = static_cast<uint8_t*>(MemoryManager->Malloc(needed));
    if (fresh == nullptr) {
        return api::kErrNoMemory;
    }
    if (Buffer != InlineBuffer && Buffer != nullptr) {
        MemoryManager->Free(Buffer);
    }
    Buffer = fresh;
    BufferLength = needed;
    return api::kOk;
}

namespace {

// Zeroes the last 8 bytes of the rounded area of `length` bytes at `offset`,
// never past the buffer's end: once the caller copies the bytes in, the
// padding up to the next multiple of 8 is zero.
void ZeroTail(uint8_t* buffer, uint64_t bufferEnd, uint64_t offset, uint32_t length) {
    if (length == 0) {
        return;
    }
    uint64_t end = offset + RefsAlign8(length);
    if (end > bufferEnd) {
        end = bufferEnd;
    }
    const uint64_t start = end >= 8 ? end - 8 : 0;
    if (start < end && start >= offset) {
        std::memset(buffer + start, 0, size_t(end - start));
    } else if (offset < end) {
        std::memset(buffer + offset, 0, size_t(end - offset));
    }
}

}  // namespace

Result CmsRowWithBuffer::NewLength(const CmsRow& source, uint32_t valueGrowth, uint32_t keyGrowth) {
    const uint32_t kl = source.Key.Length;
    const uint32_t vl = source.ValueLength;
    const auto k = reinterpret_cast<uintptr_t>(source.Key.Data);
    const auto v = reinterpret_cast<uintptr_t>(source.Value);
    const bool embedded =
        source.Key.Data != nullptr && source.Value != nullptr && v <= k && k + kl <= v + vl;
    // The key grows by whole words only; the value area starts on a word.
    if (keyGrowth % 8 != 0) {
        return api::kNtNotSupported;
    }
    if (embedded && keyGrowth != 0 && k != v) {
        return api::kNtNotSupported;
    }
    const uint64_t needed =
        embedded ? RefsAlign8(vl) + keyGrowth + RefsAlign8(valueGrowth)
                 : RefsAlign8(kl) + keyGrowth + RefsAlign8(vl) + RefsAlign8(valueGrowth);
    if (needed > UINT32_MAX || uint64_t{kl} + keyGrowth > UINT32_MAX ||
        uint64_t{vl} + valueGrowth > UINT32_MAX) {
        return api::kErrNoMemory;
    }
    const Result grown = Grow(uint32_t(needed));
    if (grown != api::kOk) {
        return grown;
    }
    const uint32_t keyLength = kl + keyGrowth;
    const uint32_t valueLength = vl + valueGrowth;
    uint64_t keyOffset = 0;
    uint64_t valueOffset = 0;
    if (!embedded) {
        valueOffset = RefsAlign8(keyLength);
    } else if (keyGrowth != 0) {
        valueOffset = keyGrowth;
    } else {
        keyOffset = k - v;
    }
    Row.Key = CmsKey{keyLength, Buffer + keyOffset};
    Row.ValueLength = valueLength;
    Row.Value = Buffer + valueOffset;
    ZeroTail(Buffer, needed, keyOffset, keyLength);
    ZeroTail(Buffer, needed, valueOffset, valueLength);
    return api::kOk;
}

Result CmsRowWithBuffer::NewLength(uint32_t keyArea, uint32_t valueLength, uint32_t keyLength,
                                   uint32_t keyOffset) {
    if (keyLength != 0 && uint64_t{keyOffset} + keyLength > keyArea) {
        return api::kNtInvalidParameter;
    }
    const uint64_t needed = RefsAlign8(keyArea) + RefsAlign8(valueLength);
    if (needed > UINT32_MAX) {
        return api::kErrNoMemory;
    }
    const Result grown = Grow(uint32_t(needed));
    if (grown != api::kOk) {
        return grown;
    }
    const uint64_t keyStart = keyLength != 0 ? keyOffset : 0;
    const uint32_t keyBytes = keyLength != 0 ? keyLength : keyArea;
    Row.Key = CmsKey{keyBytes, Buffer + keyStart};
    Row.ValueLength = valueLength;
    Row.Value = Buffer + RefsAlign8(keyArea);
    ZeroTail(Buffer, RefsAlign8(keyArea), keyStart, keyBytes);
    ZeroTail(Buffer, needed, RefsAlign8(keyArea), valueLength);
    return api::kOk;
}

Result CmsRowWithBuffer::AddMetaKey(const CmsRow& source) {
    const Result status = NewLength(source, 0, 8);
    if (status != api::kOk) {
        return status;
    }
    if (source.ValueLength != 0) {
        std::memcpy(ValueBuffer(), source.Value, source.ValueLength);
    }
    uint8_t* key = KeyBuffer();
    std::memset(key, 0, 8);
    if (source.Key.Length != 0) {
        std::memmove(key + 8, source.Key.Data, source.Key.Length);
    }
    return api::kOk;
}

Result CmsRowWithBuffer::AddMetaKey(const CmsKey& source) {
    return AddMetaKey(CmsRow(source.Data, source.Length, nullptr, 0));
}

Result CmsRowWithBuffer::Copy(const CmsRow& source) {
    const Result status = NewLength(source, 0, 0);
    if (status != api::kOk) {
        return status;
    }
    if (source.ValueLength != 0) {
        std::memcpy(ValueBuffer(), source.Value, source.ValueLength);
    }
    if (source.Key.Length != 0) {
        std::memmove(KeyBuffer(), source.Key.Data, source.Key.Length);
    }
    return api::kOk;
}

// --- identifiers ---------------------------------------------------------------------

namespace {

uint32_t HexDigits(uint64_t x) {
    return x == 0 ? 0 : uint32_t(64 - __builtin_clzll(x) + 3) / 4;
}

uint64_t LowBits(uint64_t x, uint32_t bits) {
    return bits >= 64 ? x : x & ((uint64_t{1} << bits) - 1);
}

}  // namespace

uint64_t PackBigIdentifier(uint64_t high, uint64_t low) {
    const uint32_t h = HexDigits(high);
    const uint32_t l = HexDigits(low);
    if (h + l > 15) {
        return 0;
    }
    return high | (low << (4 * h)) | (uint64_t{h} << (4 * (h + l)));
}

Result UnPackBigIdentifier(uint64_t packed, uint64_t* high, uint64_t* low) {
    if (packed == 0) {
        return api::kNtInvalidParameter;
    }
    const uint32_t top = (63 - uint32_t(__builtin_clzll(packed))) & ~3u;
    const uint32_t h = uint32_t(packed >> top) & 0xF;
    if (top < 4 * h) {
        return api::kNtInvalidParameter;
    }
    *high = LowBits(packed, 4 * h);
    *low = LowBits(packed >> (4 * h), top - 4 * h);
    return api::kOk;
}

int32_t CompareBigIdentifiers(uint64_t high1, uint64_t low1, uint64_t high2, uint64_t low2) {
    if (high1 != high2) {
        return high1 < high2 ? -1 : 1;
    }
    if (low1 != low2) {
        return low1 < low2 ? -1 : 1;
    }
    return 0;
}

uint64_t SmsBigIdentifier1::Pack() const {
    return PackBigIdentifier(High, Low);
}

Result SmsBigIdentifier1::UnPack(const uint64_t& packed) {
    return UnPackBigIdentifier(packed, &High, &Low);
}

uint64_t SmsBigIdentifier::Pack() const {
    return PackBigIdentifier(High, Low);
}

Result SmsBigIdentifier::UnPack(const uint64_t& packed) {
    return UnPackBigIdentifier(packed, &High, &Low);
}

}  // namespace VOZD
