// Slices the allocator sources and the region factory share: region keys,
// the checks every row read from a table or view passes, bit runs of a
// region bitmap and a lookup stack lent for one call.
#pragma once

#include <cstdint>
#include <cstring>

#include "vozd/src/refs/refs3/refs3_alloc.h"
#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"

namespace VOZD::alloc_detail {

inline constexpr const char* kSource = "fsrefs";

// The 16-byte key {start, length}; a lookup with {lcn, 1} finds the row
// holding lcn.
struct RegionKey {
    uint64_t Start;
    uint64_t Length;
    CmsKey Key() const { return CmsKey{16, reinterpret_cast<const uint8_t*>(this)}; }
};

// Whether a stored row is a well-formed region row: the fixed part, a
// length of 1 to 0xFFFFFFFF, and for a bitmap row its whole bitmap inside
// the value. Rows are read from disk: nothing past them is ever touched.
inline bool IsValidRegionRow(const CmsRow& row) {
    if (row.Value == nullptr || row.ValueLength < sizeof(SmsAllocationRegion)) {
        return false;
    }
    SmsAllocationRegion r;
    std::memcpy(&r, row.Value, sizeof(r));
    if (r.Length == 0 || r.Length > kRefs3RegionMaxLength || r.Start + r.Length < r.Start) {
        return false;
    }
    if ((r.Flags & kRefs3RegionBitmap) != 0) {
        if (r.BitmapOffset != kRefs3RegionBitmapOffset ||
            row.ValueLength < kRefs3RegionBitmapOffset + RegionBitmapBytes(r.Length) ||
            r.FreeCount > r.Length) {
            return false;
        }
    }
    return true;
}

inline SmsAllocationRegion* RegionOf(const CmsRow& row) {
    return reinterpret_cast<SmsAllocationRegion*>(const_cast<uint8_t*>(row.Value));
}

inline uint64_t RowBytes(const SmsAllocationRegion& r) {
    return r.IsBitmap() ? kRefs3RegionBitmapOffset + RegionBitmapBytes(r.Length)
                        : sizeof(SmsAllocationRegion);
}

inline bool TestBit(const uint8_t* bitmap, uint64_t bit) {
    return (bitmap[bit >> 3] & (1u << (bit & 7))) != 0;
}
inline void SetBits(uint8_t* bitmap, uint64_t from, uint64_t count) {
    for (uint64_t b = from; b < from + count; ++b) {
        bitmap[b >> 3] |= uint8_t(1u << (b & 7));
    }
}
inline void ClearBits(uint8_t* bitmap, uint64_t from, uint64_t count) {
    for (uint64_t b = from; b < from + count; ++b) {
        bitmap[b >> 3] &= uint8_t(~(1u << (b & 7)));
    }
}
inline bool AllClear(const uint8_t* bitmap, uint64_t from, uint64_t count) {
    for (uint64_t b = from; b < from + count; ++b) {
        if (TestBit(bitmap, b)) {
            return false;
        }
    }
    return true;
}
inline bool AnySet(const uint8_t* bitmap, uint64_t from, uint64_t count) {
    return !AllClear(bitmap, from, count);
}
inline uint64_t CountClear(const uint8_t* bitmap, uint64_t from, uint64_t count) {
    uint64_t n = 0;
    for (uint64_t b = from; b < from + count; ++b) {
        n += TestBit(bitmap, b) ? 0 : 1;
    }
    return n;
}
// The first run of clear bits in [from, bits), at most maxLength long:
// true with its start and length.
inline bool FindClearRun(const uint8_t* bitmap, uint64_t bits, uint64_t from, uint64_t maxLength,
                         uint64_t* start, uint64_t* length) {
    uint64_t b = from;
    while (b < bits && TestBit(bitmap, b)) {
        ++b;
    }
    if (b >= bits || maxLength == 0) {
        return false;
    }
    uint64_t e = b;
    while (e < bits && e - b < maxLength && !TestBit(bitmap, e)) {
        ++e;
    }
    *start = b;
    *length = e - b;
    return true;
}

// A lookup stack from the transaction's pool for one call, cleaned and
// given back at the end.
class LentStack {
public:
    explicit LentStack(CmsTrCtx* ctx) : m_ctx(ctx) {
        m_status = ctx->PopLookupStack(&m_stack);
        if (m_status != api::kOk) {
            m_stack = nullptr;
        }
    }
    ~LentStack() { Release(); }
    LentStack(const LentStack&) = delete;
    LentStack& operator=(const LentStack&) = delete;
    SmsLookupStack* get() const { return m_stack; }
    Result status() const { return m_status; }
    void Clean() {
        if (m_stack != nullptr) {
            m_ctx->CleanupLookupStack(m_stack);
        }
    }
    void Release() {
        if (m_stack != nullptr) {
            m_ctx->CleanupLookupStack(m_stack);
            m_ctx->PushLookupStack(m_stack);
            m_stack = nullptr;
        }
    }

private:
    CmsTrCtx* m_ctx;
    SmsLookupStack* m_stack = nullptr;
    Result m_status = api::kOk;
};

// Copies the stored row (key and value) into out.
inline Result CopyRow(const CmsRow& row, CmsRowWithBuffer* out) {
    return out->Copy(row);
}

// The row of the view or table holding lcn, copied into out; kNtNotFound.
Result FindRowHolding(CmsTrCtx* ctx, CmsTable* table, uint64_t lcn, CmsRowWithBuffer* out);
// The first row starting after lcn, copied into out; kNtNotFound at the end.
Result FindRowAfter(CmsTrCtx* ctx, CmsTable* table, uint64_t lcn, CmsRowWithBuffer* out);
// Inserts a region row (key = its first 16 bytes) into the view or table.
Result InsertRegionRow(CmsTrCtx* ctx, CmsTable* table, const SmsAllocationRegion* region,
                       uint32_t valueLength, uint32_t splitPercent);
// Deletes the row with the region's start from the view or table.
Result DeleteRegionRow(CmsTrCtx* ctx, CmsTable* table, uint64_t start);

}  // namespace VOZD::alloc_detail
