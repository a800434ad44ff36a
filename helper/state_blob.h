// The helper's state blob: a 20-byte header and one 532-byte record per
// Boot Camp disk, back to back, little-endian, texts NUL-terminated in fixed
// fields. The application reads it by these offsets.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

static_assert(std::endian::native == std::endian::little,
              "the blob's integers are stored as the host holds them");

#pragma pack(push, 1)

struct lkStateHeader {
    uint8_t reserved[8];
    uint32_t listingStatus;  // 1, 2 or 3
    uint8_t windowsFlags;
    uint8_t bitLocker;
    uint8_t apfsOrCoreStorage;
    uint8_t protectedAccess;
    uint8_t noT2Controller;
    uint8_t zero[3];
};
static_assert(sizeof(lkStateHeader) == 20);
static_assert(offsetof(lkStateHeader, listingStatus) == 8);
static_assert(offsetof(lkStateHeader, windowsFlags) == 12);
static_assert(offsetof(lkStateHeader, bitLocker) == 13);
static_assert(offsetof(lkStateHeader, apfsOrCoreStorage) == 14);
static_assert(offsetof(lkStateHeader, protectedAccess) == 15);
static_assert(offsetof(lkStateHeader, noT2Controller) == 16);

struct lkDiskRecord {
    uint8_t flags;  // kDiskRecord* below
    uint8_t zero[3];
    char diskName[40];
    char diskDescription[40];
    char diskBSDName[32];  // bad-layout records only
    char CSBSDName[32];
    uint64_t diskSize;
    uint64_t leftSize;
    uint64_t leftMinSize;
    uint64_t leftMaxSize;
    uint64_t leftUsed;
    uint64_t CSDeadweightSize;
    char leftName[128];
    char leftBSDName[32];
    uint64_t rightSize;
    uint64_t rightUsed;
    char rightName[128];
    char rightBSDName[32];
};
static_assert(sizeof(lkDiskRecord) == 532);
static_assert(offsetof(lkDiskRecord, diskName) == 4);
static_assert(offsetof(lkDiskRecord, diskDescription) == 44);
static_assert(offsetof(lkDiskRecord, diskBSDName) == 84);
static_assert(offsetof(lkDiskRecord, CSBSDName) == 116);
static_assert(offsetof(lkDiskRecord, diskSize) == 148);
static_assert(offsetof(lkDiskRecord, leftSize) == 156);
static_assert(offsetof(lkDiskRecord, leftMinSize) == 164);
static_assert(offsetof(lkDiskRecord, leftMaxSize) == 172);
static_assert(offsetof(lkDiskRecord, leftUsed) == 180);
static_assert(offsetof(lkDiskRecord, CSDeadweightSize) == 188);
static_assert(offsetof(lkDiskRecord, leftName) == 196);
static_assert(offsetof(lkDiskRecord, leftBSDName) == 324);
static_assert(offsetof(lkDiskRecord, rightSize) == 356);
static_assert(offsetof(lkDiskRecord, rightUsed) == 364);
static_assert(offsetof(lkDiskRecord, rightName) == 372);
static_assert(offsetof(lkDiskRecord, rightBSDName) == 500);

#pragma pack(pop)

inline constexpr uint8_t kDiskRecordBadLayout = 0x04;
inline constexpr uint8_t kDiskRecordApfsOrCoreStorage = 0x10;

// Copies a text into a fixed field, cut so that the NUL fits; the rest of
// the field is zeroed.
template <size_t N>
void setField(char (&field)[N], const std::string& text) {
    size_t n = text.size() < N ? text.size() : N - 1;
    for (size_t i = 0; i < N; ++i) {
        field[i] = i < n ? text[i] : '\0';
    }
}

class OrvEngine;

// The header and the records of the last listing, in one block.
std::vector<uint8_t> buildStateBlob(const OrvEngine& engine);
