// The size limits of a redistribution between a partition and its partner,
// and the clamping of a requested size to them. Moving the data and the
// partner's resize follow the disk model's move and resize operations.
#include <algorithm>

#include "core/api/result_codes.h"
#include "disk.h"
#include "part.h"

uint32_t CPartition::GetRedistributeSizes(uint64_t* minSize, uint64_t* maxSize,
                                          CPartition** partner) {
    if (partner != nullptr) {
        *partner = nullptr;
    }
    CPartition* right = GetRedistributePart(nullptr);
    if (right == nullptr) {
        return kBioErrInternal;
    }
    if (partner != nullptr) {
        *partner = right;
    }
    const uint64_t s = GetSize();
    const uint64_t p = right->GetSize();
    const uint64_t m = GetMinSize(nullptr, 1);
    const uint64_t q = right->GetMinSize(nullptr, 1);
    const uint64_t mMax = GetMaxFSSize(false);
    const uint64_t qMax = right->GetMaxFSSize(false);
    uint64_t high = s + p - q;
    if (high > mMax) {
        high = mMax;
    }
    uint64_t low = m;
    if (s + p - m > qMax) {
        low = s + p - qMax;
    }
    if (minSize != nullptr) {
        *minSize = low;
    }
    if (maxSize != nullptr) {
        *maxSize = high;
    }
    return 0;
}

uint64_t CDisk::ClampRedistributeSize(uint64_t size, uint64_t minSize, uint64_t maxSize,
                                      uint32_t sectorSize) {
    // Whole 4 KiB units: the maximum rounded down and the minimum up before
    // the clamp, so that the result never passes either limit.
    const uint64_t unit = sectorSize != 0 && sectorSize < 4096 ? 4096 / sectorSize : 1;
    const uint64_t high = maxSize / unit * unit;
    const uint64_t low = (minSize + unit - 1) / unit * unit;
    if (low > high) {
        return 0;
    }
    size = (size + unit - 1) / unit * unit;
    return std::clamp(size, low, high);
}

uint32_t CDisk::RedistributePartitions(CPartition* part, uint64_t newSize, uint32_t onlyLeft) {
    if (!CPartition::Valid(part)) {
        return api::kEngBadParam;
    }
    ACT_FLAGS flags{};
    int reason = 0;
    part->GetActionFlags(&flags, 1, &reason);
    const bool allowed = (flags.W & (uint64_t(1) << 51)) != 0;
    if (onlyLeft == 0 && !allowed) {
        return api::kEngBadOpCode;
    }
    uint64_t low = 0;
    uint64_t high = 0;
    if (onlyLeft == 0) {
        if (uint32_t r = part->GetRedistributeSizes(&low, &high, nullptr); r != 0) {
            return r;
        }
    } else {
        low = part->GetMinSize(nullptr, 1);
        high = std::max(part->GetMaxFSSize(false), low);
    }
    const uint64_t size = ClampRedistributeSize(newSize, low, high, part->GetSectorSize());
    if (size == 0) {
        return api::kEngBadParam;
    }
    if (size == part->GetSize()) {
        return 0;
    }
    // The resize of the partition, the move of the intermediates and the
    // partner's resize are the disk model's move and resize operations.
    return api::kEngNotImplemented;
}
