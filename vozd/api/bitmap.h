// Allocation maps: one bit per allocation unit, 1 = used, 0 = free.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vozd/api/bit_primitives.h"

namespace api {

// Bitmap objects address their bits with 32-bit block arithmetic.
inline constexpr uint64_t kBitmapMaxBits = uint64_t{1} << 32;

// Bytes an n-bit bitmap takes: whole 64-bit words, at most 2^29.
constexpr uint64_t BitmapByteSize(uint64_t bits) {
    return bits <= 0xFFFFFFF8u ? ((bits + 7) / 8 + 7) / 8 * 8 : 0x20000000u;
}

// The primitives of one bit order, called by the bitmap objects.
struct BitmapFuncs {
    uint64_t (*GetNumberOfSetBits)(const void* bytes, uint64_t first, uint64_t count);
    uint64_t (*GetFreeBitPos)(const void* bytes, uint64_t first, uint64_t count);
    uint64_t (*GetUsedBitPos)(const void* bytes, uint64_t first, uint64_t count);
    int (*GetBit)(const void* bytes, uint64_t bit);
    void (*SetBits)(void* bytes, uint64_t first, uint64_t count);
    void (*ClearBits)(void* bytes, uint64_t first, uint64_t count);
    bool (*AreBitsClear)(const void* bytes, uint64_t first, uint64_t count);
    bool (*AreBitsSet)(const void* bytes, uint64_t first, uint64_t count);
    uint64_t (*FindClearBits)(const void* bytes, uint64_t bits, uint64_t hint, uint64_t wanted,
                              bool noWrap);
    uint64_t (*GetTailFree)(const void* bytes, uint64_t bits);

    void InitFuncs(bool bigEndian);
};

struct BitmapStat {
    uint64_t FreeRuns;
    uint64_t MaxFreeRun;
    uint64_t MaxFreeRunStart;  // the lowest of equally long runs
    uint64_t UsedBits;
    uint64_t LastUsedBit;  // kNoBit when no bit is used
};

// Little-endian order only.
void GetBitmapStatistic(const void* bytes, uint64_t bits, BitmapStat* stat);

// Where the caller keeps a bitmap's bytes. The offset counts from the
// bitmap's first byte; 0 is success, anything else an error code passed on.
struct bitmap_operations {
    int32_t (*read)(void* context, uint64_t& offset, size_t count, void* dst);
    int32_t (*write)(void* context, uint64_t& offset, size_t count, const void* src);
};

// `used` is 1 when the range is being marked used, 0 when marked free.
using BitmapChangeFn = void (*)(uint64_t first, uint64_t count, int32_t used, void* context);

// FindFree flags.
inline constexpr uint64_t kFindMarkUsed = 1;  // mark the returned run used
inline constexpr uint64_t kFindExact = 2;     // only a run of the full length

class IBitmap {
public:
    uint64_t m_nBits = 0;
    BitmapChangeFn m_pfnChange = nullptr;  // called before every MarkAs*
    void* m_pChangeCtx = nullptr;

    // Block size: bytes per block, at most 4096 are used; a power of two
    // from 8. With callbacks the bits are read through ops->read.
    virtual int32_t Init(uint64_t bits, uint32_t blockSize, const bitmap_operations* ops,
                         void* context) = 0;
    virtual void Destroy() = 0;
    virtual bool IsDirty() const = 0;
    virtual uint64_t GetOnes() const = 0;
    virtual uint64_t GetZeros() const = 0;
    // Bytes as they would be stored, padding included.
    virtual int32_t GetBitmap(void* dst, uint64_t offset, uint64_t count) const = 0;
    virtual bool IsFree(uint64_t first, uint64_t count) = 0;
    virtual bool IsUsed(uint64_t first, uint64_t count) = 0;
    // Lowest free bit; m_nBits when none.
    virtual uint64_t GetFirstFree() = 0;
    // Length found (0 for none); *first receives its start when not 0. A
    // non-null alignment asks for a start on a multiple of it where the run
    // allows (bitmaps that do not align ignore it).
    virtual uint64_t FindFree(uint64_t wanted, uint64_t hint, const uint64_t* limit,
                              const uint64_t* alignment, uint64_t flags, uint64_t* first) = 0;
    uint64_t FindFree(uint64_t wanted, uint64_t hint, const uint64_t* limit, uint64_t flags,
                      uint64_t* first) {
        return FindFree(wanted, hint, limit, nullptr, flags, first);
    }
    // 0, or why the range could not be marked (the part before stays marked).
    virtual int32_t MarkAsFree(uint64_t first, uint64_t count) = 0;
    virtual int32_t MarkAsUsed(uint64_t first, uint64_t count) = 0;
    virtual int32_t Write(const bitmap_operations* ops, void* context) = 0;
    virtual int32_t Resize(uint64_t bits) = 0;
    virtual uint64_t GetZoneBit() const = 0;
    virtual uint64_t GetZoneLen() const = 0;
    // FindFree never answers bits of the zone.
    virtual void SetZone(uint64_t first, uint64_t length) = 0;
    // Statistics of the whole bitmap; 0 or why its bits could not be read.
    virtual int32_t GetBitmapStat(BitmapStat* stat) = 0;
    // *count = used bits in [first, m_nBits).
    virtual int32_t GetNumberOfTailBits(uint64_t first, uint64_t* count) = 0;

protected:
    IBitmap() = default;
    ~IBitmap() = default;
};

// 0 for the same bytes, 1 for a different size or content, -1 when either
// bitmap cannot present its bytes.
int32_t CompareBitmaps(const IBitmap* a, const IBitmap* b);

}  // namespace api
