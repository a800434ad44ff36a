#include "vozd/api/bitmap.h"

#include <algorithm>
#include <cstring>

namespace api {

void BitmapFuncs::InitFuncs(bool bigEndian) {
    if (bigEndian) {
        GetNumberOfSetBits = GetNumberOfSetBitsBe;
        GetFreeBitPos = GetFreeBitPosBe;
        GetUsedBitPos = GetUsedBitPosBe;
        GetBit = GetBitBe;
        SetBits = SetBitsBe;
        ClearBits = ClearBitsBe;
        AreBitsClear = AreBitsClearBe;
        AreBitsSet = AreBitsSetBe;
        FindClearBits = FindClearBitsBe;
        GetTailFree = GetTailFreeBe;
    } else {
        GetNumberOfSetBits = api::GetNumberOfSetBits;
        GetFreeBitPos = api::GetFreeBitPos;
        GetUsedBitPos = api::GetUsedBitPos;
        GetBit = api::GetBit;
        SetBits = api::SetBits;
        ClearBits = api::ClearBits;
        AreBitsClear = api::AreBitsClear;
        AreBitsSet = api::AreBitsSet;
        FindClearBits = api::FindClearBits;
        GetTailFree = api::GetTailFree;
    }
}

void GetBitmapStatistic(const void* bytes, uint64_t bits, BitmapStat* stat) {
    *stat = BitmapStat{0, 0, 0, 0, kNoBit};
    uint64_t pos = 0;
    while (pos < bits) {
        const uint64_t free = GetUsedBitPos(bytes, pos, bits - pos);
        if (free != 0) {
            ++stat->FreeRuns;
            if (free > stat->MaxFreeRun) {
                stat->MaxFreeRun = free;
                stat->MaxFreeRunStart = pos;
            }
            pos += free;
        }
        if (pos < bits) {
            const uint64_t used = GetFreeBitPos(bytes, pos, bits - pos);
            stat->UsedBits += used;
            stat->LastUsedBit = pos + used - 1;
            pos += used;
        }
    }
}

int32_t CompareBitmaps(const IBitmap* a, const IBitmap* b) {
    const uint64_t size = BitmapByteSize(a->m_nBits);
    if (size != BitmapByteSize(b->m_nBits))
        return 1;
    constexpr uint64_t kChunk = 512;
    uint8_t bufA[kChunk];
    uint8_t bufB[kChunk];
    for (uint64_t off = 0; off < size; off += kChunk) {
        const uint64_t n = std::min(kChunk, size - off);
        if (a->GetBitmap(bufA, off, n) != 0 || b->GetBitmap(bufB, off, n) != 0)
            return -1;
        if (std::memcmp(bufA, bufB, n) != 0)
            return 1;
    }
    return 0;
}

}  // namespace api
