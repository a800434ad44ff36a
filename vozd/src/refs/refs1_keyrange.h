// The key range of one B+ page (the two director keys around it in its
// parent), a page kept pinned between searches with its range, and the
// fixed pools of buffers the volume makes at start so that work inside a
// checkpoint need not allocate them.
#pragma once

#include <cstdint>

#include "vozd/src/refs/refs1_base.h"
#include "vozd/src/refs/refs_rows.h"

namespace VOZD {

// Half open: a key belongs when it sorts after the low key and not after
// the high key. A fresh range is the whole key space.
class CmsKeyRange1 {
public:
    static constexpr uint32_t kNoUpperBound = 0x1;
    static constexpr uint32_t kNoLowerBound = 0x2;
    // The buffer could not be grown; the range is no longer narrowed.
    static constexpr uint32_t kInvalid = 0x4;
    // Slack taken on top of what an update needs.
    static constexpr uint32_t kSlack = 32;

    explicit CmsKeyRange1(api::IBaseMemoryManager* mm = nullptr) : MemoryManager(mm) {}
    ~CmsKeyRange1();
    CmsKeyRange1(const CmsKeyRange1&) = delete;
    CmsKeyRange1& operator=(const CmsKeyRange1&) = delete;

    void SetMemoryManager(api::IBaseMemoryManager* mm) { MemoryManager = mm; }

    // Narrows the range by the position the stack followed in an index
    // node: the low key from the slot before, the high key from the entry
    // followed unless it is the node's end entry.
    void UpdateKeyRange(CmsTable1* table, const SmsLookupStack1* stack);
    // The same with the two keys given (null: that bound is not given).
    void Update(const CmsKey* newLow, const CmsKey* newHigh);

    // True when the context's active expression lies in the range.
    bool IsExpressionInRange(CmsTransactionCore1* ctx, CmsTable1* table) const;
    // The same with the comparison given: compare(arg, k) is the search
    // key against k (-1, 0, 1).
    bool IsInRange(int32_t (*compare)(void* arg, const CmsKey& rangeKey), void* arg) const;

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
};

// A page kept pinned between searches, with its key range.
class CmsCachedPin1 {
public:
    static constexpr uint32_t kPinned = 0x1;
    static constexpr uint32_t kWritable = 0x2;
    // Unpin mode handed to the page.
    static constexpr uint32_t kUnpinMode = 18;

    explicit CmsCachedPin1(api::IBaseMemoryManager* mm = nullptr) : KeyRange(mm) {}

    // Releases the pinned page when it is pinned; otherwise nothing.
    void Unpin(CmsTransactionCore1* core);

    CmsCachedPin1* Next = nullptr;  // the table's list of cached pins
    CmsTable1* Table = nullptr;
    SmsPage1* Page = nullptr;
    uint64_t Generation = 0;  // the page's generation when it was cached
    CmsKeyRange1 KeyRange;
    uint32_t PinFlags = 0;
};

// Selects one of the two reserved pools.
struct SmsReservedPoolId {
    uint32_t Id;
};
inline constexpr SmsReservedPoolId kRefs1DirtyEntryPool{0};
inline constexpr SmsReservedPoolId kRefs1SparePool{1};
// The volume's pool 0: dirty-table entries of the checkpointed tables.
inline constexpr uint32_t kRefs1DirtyEntryPoolCount = 10;
inline constexpr uint32_t kRefs1DirtyEntryPoolSize = 72;

class CmsReservedPools1 {
public:
    struct Entry {
        void* Buffer;
        uint32_t Flags;  // bit 0 in use
        uint32_t Unused;
    };
    struct Pool {
        Entry* Entries;
        uint32_t Count;
        uint32_t InUse;
    };
    static constexpr uint32_t kPools = 2;
    static constexpr uint32_t kEntryInUse = 0x1;

    explicit CmsReservedPools1(api::IBaseMemoryManager* mm = nullptr) : MemoryManager(mm) {}
    ~CmsReservedPools1();
    CmsReservedPools1(const CmsReservedPools1&) = delete;
    CmsReservedPools1& operator=(const CmsReservedPools1&) = delete;

    void SetMemoryManager(api::IBaseMemoryManager* mm) { MemoryManager = mm; }

    // count buffers of size bytes; a pool that has entries stays as it is.
    // 0, kErrNoMemory (entries filled so far kept), kNtInvalidParameter for
    // an unknown pool.
    Result InitializePool(SmsReservedPoolId id, uint32_t count, uint32_t size);
    // A free buffer of the pool, null when none is free.
    void* AllocateFromPool(SmsReservedPoolId id);
    // True when buffer belonged to the pool and was in use.
    bool FreeToPool(SmsReservedPoolId id, void* buffer);

    api::IBaseMemoryManager* MemoryManager = nullptr;
    Pool Pools[kPools] = {};

private:
    void FreePool(Pool& pool);
};

}  // namespace VOZD
