// Key ranges of B+ pages and the reserved buffer pools.
#include "vozd/src/refs/refs1_keyrange.h"

#include <cstring>

namespace VOZD {

CmsKeyRange1::~CmsKeyRange1() {
    if (KeyBuffer != nullptr && MemoryManager != nullptr) {
        MemoryManager->Free(KeyBuffer);
    }
}

void CmsKeyRange1::Update(const CmsKey* newLow, const CmsKey* newHigh) {
    if ((RangeFlags & kInvalid) != 0 || (newLow == nullptr && newHigh == nullptr)) {
        return;
    }
    const uint32_t lowLength =
        newLow != nullptr && newLow->Length > LowKeyLength ? newLow->Length : LowKeyLength;
    const uint32_t highLength =
        newHigh != nullptr && newHigh->Length > HighKeyLength ? newHigh->Length : HighKeyLength;
    const uint64_t needed = RefsAlign8(lowLength) + RefsAlign8(highLength);
    if (needed > BufferCapacity) {
        uint8_t* fresh = nullptr;
        if (MemoryManager != nullptr && needed + kSlack <= UINT32_MAX) {
            fresh = static_cast<uint8_t*>(MemoryManager->Malloc(size_t(needed + kSlack)));
        }
        if (fresh == nullptr) {
            // Searches go on without the range: it is simply no longer narrowed.
            RangeFlags |= kInvalid;
            return;
        }
        if (KeyBuffer != nullptr) {
            std::memcpy(fresh, KeyBuffer, BufferCapacity);
            MemoryManager->Free(KeyBuffer);
        }
        KeyBuffer = fresh;
        BufferCapacity = uint32_t(needed + kSlack);
    }
    if (newLow != nullptr) {
        const bool highStored = (RangeFlags & kNoUpperBound) == 0;
        if (newHigh == nullptr && highStored &&
            RefsAlign8(newLow->Length) != RefsAlign8(LowKeyLength) && HighKeyLength != 0) {
            std::memmove(KeyBuffer + RefsAlign8(newLow->Length),
                         KeyBuffer + RefsAlign8(LowKeyLength), HighKeyLength);
        }
        if (newLow->Length != 0) {
            std::memmove(KeyBuffer, newLow->Data, newLow->Length);
        }
        LowKeyLength = newLow->Length;
        RangeFlags &= ~kNoLowerBound;
    }
    if (newHigh != nullptr) {
        if (newHigh->Length != 0) {
            std::memmove(KeyBuffer + RefsAlign8(LowKeyLength), newHigh->Data, newHigh->Length);
        }
        HighKeyLength = newHigh->Length;
        RangeFlags &= ~kNoUpperBound;
    }
}

bool CmsKeyRange1::IsInRange(int32_t (*compare)(void* arg, const CmsKey& rangeKey),
                             void* arg) const {
    if ((RangeFlags & kNoLowerBound) == 0 && compare(arg, LowKey()) != 1) {
        return false;
    }
    if ((RangeFlags & kNoUpperBound) != 0) {
        return true;
    }
    return compare(arg, HighKey()) != 1;
}

// --- reserved pools ----------------------------------------------------------------

CmsReservedPools1::~CmsReservedPools1() {
    for (Pool& pool : Pools) {
        FreePool(pool);
    }
}

void CmsReservedPools1::FreePool(Pool& pool) {
    if (pool.Entries == nullptr || MemoryManager == nullptr) {
        return;
    }
    for (uint32_t i = 0; i < pool.Count; ++i) {
        if (pool.Entries[i].Buffer != nullptr) {
            MemoryManager->Free(pool.Entries[i].Buffer);
        }
    }
    MemoryManager->Free(pool.Entries);
    pool = Pool{};
}

Result CmsReservedPools1::InitializePool(SmsReservedPoolId id, uint32_t count, uint32_t size) {
    if (id.Id >= kPools) {
        return api::kNtInvalidParameter;
    }
    Pool& pool = Pools[id.Id];
    if (pool.Entries != nullptr) {
        return api::kOk;
    }
    if (MemoryManager == nullptr || count == 0) {
        return count == 0 ? api::kOk : api::kErrNoMemory;
    }
    auto* entries =
        static_cast<Entry*>(MemoryManager->Malloc(sizeof(Entry) * size_t(count), api::kMallocZero));
    if (entries == nullptr) {
        return api::kErrNoMemory;
    }
    pool.Entries = entries;
    pool.Count = count;
    pool.InUse = 0;
    for (uint32_t i = 0; i < count; ++i) {
        entries[i].Buffer = MemoryManager->Malloc(size);
        if (entries[i].Buffer == nullptr) {
            return api::kErrNoMemory;
        }
    }
    return api::kOk;
}

void* CmsReservedPools1::AllocateFromPool(SmsReservedPoolId id) {
    if (id.Id >= kPools) {
        return nullptr;
    }
    Pool& pool = Pools[id.Id];
    for (uint32_t i = 0; pool.Entries != nullptr && i < pool.Count; ++i) {
        Entry& entry = pool.Entries[i];
        // An entry whose buffer never came (a short initialisation) is no use.
        if ((entry.Flags & kEntryInUse) == 0 && entry.Buffer != nullptr) {
            entry.Flags |= kEntryInUse;
            ++pool.InUse;
            return entry.Buffer;
        }
    }
    return nullptr;
}

bool CmsReservedPools1::FreeToPool(SmsReservedPoolId id, void* buffer) {
    if (id.Id >= kPools || buffer == nullptr) {
        return false;
    }
    Pool& pool = Pools[id.Id];
    if (pool.Entries == nullptr || pool.InUse == 0) {
        return false;
    }
    for (uint32_t i = 0; i < pool.Count; ++i) {
        Entry& entry = pool.Entries[i];
        if (entry.Buffer == buffer) {
            if ((entry.Flags & kEntryInUse) == 0) {
                return false;
            }
            entry.Flags &= ~kEntryInUse;
            --pool.InUse;
            return true;
        }
    }
    return false;
}

}  // namespace VOZD
