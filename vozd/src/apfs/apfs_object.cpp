/*
 * Computes, stores and checks the Fletcher-64 checksum held in the first 8 bytes of a metadata
 * object. Summing starts at word 2, so the stored value stays out of its own sum and CheckFSum can
 * recompute it in place.
 */
#include "vozd/src/apfs/apfs_object.h"

namespace VOZD::apfs {

uint64_t ComputeFSum(const void* object, size_t length) {
    constexpr uint64_t kMod = 0xFFFFFFFFu;
    const auto* p = static_cast<const uint8_t*>(object);
    uint64_t sum1 = 0;
    uint64_t sum2 = 0;
    // Reduce rarely: 4096 words of 2^32 keep both sums below 2^64.
    size_t words = length / 4;
    size_t i = 2;
    while (i < words) {
        size_t end = words - i > 2048 ? i + 2048 : words;
        for (; i < end; ++i) {
            sum1 += Le32(p + 4 * i);
            sum2 += sum1;
        }
        sum1 %= kMod;
        sum2 %= kMod;
    }
    // With both sums 0 the two halves come out as 0xFFFFFFFF, so a zero-filled block fails
    // CheckFSum.
    uint64_t low = kMod - ((sum1 + sum2) % kMod);
    uint64_t high = kMod - ((sum1 + low) % kMod);
    return high << 32 | low;
}

void CreateFSum(void* object, size_t length) {
    Put64(static_cast<uint8_t*>(object), ComputeFSum(object, length));
}

bool CheckFSum(const void* object, size_t length) {
    return Le64(static_cast<const uint8_t*>(object)) == ComputeFSum(object, length);
}

}  // namespace VOZD::apfs
