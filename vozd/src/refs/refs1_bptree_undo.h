// Records of the B+ table's undo side that the transaction context and the
// tree update handle: the delete-queue details an undo record carries, and
// the integrity settings a caller hands to SetIntegrityInformation.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vozd/src/refs/refs1_base.h"
#include "vozd/src/refs/refs1_rangemap.h"

namespace VOZD {

// Saved bytes of a queued deletion: the range, the map entry reserved when
// it was queued (so an abort needs no memory; empty once used or freed) and
// the map that holds the range.
struct SmsDetails1 {
    uint64_t RangeStart;
    uint64_t RangeLength;
    SmsRangeMapNode PreAllocated;
    CmsRangeMap1* RangeMap;
};

// Integrity checksum kinds a table may be given.
inline constexpr uint16_t kRefs1IntegrityNone = 0;
inline constexpr uint16_t kRefs1IntegrityCrc64 = 2;
inline constexpr uint16_t kRefs1IntegrityKeep = 0xFFFF;
// The table's data is not checked against its integrity checksums.
inline constexpr uint32_t kRefs1IntegrityNotEnforced = 0x1;

struct MINSTORE_INTEGRITY_INFORMATION_BUFFER {
    uint16_t ChecksumKind;
    uint16_t Reserved;
    uint32_t Flags;
};
static_assert(sizeof(MINSTORE_INTEGRITY_INFORMATION_BUFFER) == 8);
static_assert(offsetof(MINSTORE_INTEGRITY_INFORMATION_BUFFER, Reserved) == 2);
static_assert(offsetof(MINSTORE_INTEGRITY_INFORMATION_BUFFER, Flags) == 4);

}  // namespace VOZD
