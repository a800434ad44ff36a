// The key range a cached pin covers, and the fixed pools of a transaction.
//
// A key range holds the two director keys around one B+ page as its parent
// node shows them; the descent narrows it level by level and the pin cache
// asks it whether a search key falls on the page. Up to 48 bytes of keys
// live in the transaction context's scratch buffer (48 bytes with an in-use
// byte right behind them), so the first cached pin of a transaction needs
// no allocation; only one range holds the scratch buffer at a time.
#pragma once

#include <cstdint>

#include "vozd/src/refs/refs1_keyrange.h"
#include "vozd/src/refs/refs3/refs3_base.h"
#include "vozd/src/refs/refs_rows.h"

namespace VOZD {

inline constexpr uint32_t kRefs3ScratchKeyBytes = 48;

// Half open: a key belongs when it sorts after the low key and not after
// the high key. A fresh range (flags 3) is the whole key space.
class CmsKeyRange {
public:
    static constexpr uint32_t kNoUpperBound = 0x1;
    static constexpr uint32_t kNoLowerBound = 0x2;
    // The buffer could not be grown; the range is no longer narrowed.
    static constexpr uint32_t kInvalid = 0x4;
    // The key buffer is the transaction context's scratch buffer.
    static constexpr uint32_t kScratch = 0x8;
    static constexpr uint32_t kSlack = 32;
    // Index entry flags UpdateKeyRange reads.
    static constexpr uint32_t kEntryEnd = 0x2;
    static constexpr uint32_t kEntryCompact = 0x40;
    // A compact entry's key: 12 bytes at entry byte 12.
    static constexpr uint32_t kCompactKeyOffset = 12;
    static constexpr uint32_t kCompactKeyLength = 12;

    explicit CmsKeyRange(api::IBaseMemoryManager* mm = nullptr) : MemoryManager(mm) {}
    ~CmsKeyRange();
    CmsKeyRange(const CmsKeyRange&) = delete;
    CmsKeyRange& operator=(const CmsKeyRange&) = delete;

    void SetMemoryManager(api::IBaseMemoryManager* mm) { MemoryManager = mm; }

    // Narrows the range by the position the stack followed in an index
    // node: the low key from slot s - 1 when that is below the node's slot
    // count, the high key from the entry followed unless it is the end
    // entry. Bounds that lie outside the node are not taken.
    void UpdateKeyRange(CmsTable* table, const SmsLookupStack* stack);
    // The same with the two keys given (null: that bound is not given).
    void Update(const CmsKey* newLow, const CmsKey* newHigh);

    // True when the context's active expression lies in the range.
    bool IsExpressionInRange(CmsTransactionCore* ctx, CmsTable* table) const;
    // The same with the comparison given: compare(arg, k) orders the search
    // key against k (-1, 0, 1).
    bool IsInRange(int32_t (*compare)(void* arg, const CmsKey& rangeKey), void* arg) const;

    // A buffer of at least `length` bytes: the context's scratch buffer
    // when it is free, the length fits and force is not set, else memory of
    // its own. The old bytes (up to the new length) move over; with a
    // source, length bytes are copied from it. False when memory runs out.
    bool ReallocateKeysBuffer(CmsTrCtx* ctx, uint32_t length, const void* source, bool force);
    // The same with the scratch buffer given (kRefs3ScratchKeyBytes bytes
    // then the in-use byte; null: none).
    bool ReallocateKeysBufferWith(uint8_t* scratch, uint32_t length, const void* source,
                                  bool force);

    // Range keys {first cluster, length}: the clusters strictly between the
    // bounds ({1, all ones - 1} for the whole space). False when invalid.
    bool GetInnerRange(RANGE* out) const;

    // Makes destination a copy (its buffer from the context's scratch when
    // that is free). False when memory runs out.
    bool CopyTo(CmsTrCtx* ctx, CmsKeyRange* destination) const;
    bool CopyToWith(uint8_t* scratch, CmsKeyRange* destination) const;

    // Gives the buffer back (a scratch buffer is marked free) and makes the
    // range fresh.
    void Reset();

    CmsKey LowKey() const { return CmsKey{LowKeyLength, KeyBuffer}; }
    CmsKey HighKey() const {
        return CmsKey{HighKeyLength, KeyBuffer ? KeyBuffer + RefsAlign8(LowKeyLength) : nullptr};
    }

    api::IBaseMemoryManager* MemoryManager = nullptr;
    uint8_t* KeyBuffer = nullptr;  // low key at 0, high key at align8(low length)
    uint32_t BufferCapacity = 0;
    uint32_t LowKeyLength = 0;
    uint32_t HighKeyLength = 0;
    uint32_t RangeFlags = kNoUpperBound | kNoLowerBound;

private:
    void ReleaseBuffer();
};

// The context's scratch buffer for key ranges (refs3_keyrange_ctx.cpp).
uint8_t* Refs3KeyRangeScratch(CmsTrCtx* ctx);

// The 3.x twin of the 1.x pools: the same two pools and operations.
class CmsReservedPools : public CmsReservedPools1 {
public:
    explicit CmsReservedPools(api::IBaseMemoryManager* mm = nullptr) : CmsReservedPools1(mm) {}
};

}  // namespace VOZD
