// The MBR and EBR sector: boot code, disk signature at 440, four 16-byte
// slots at 446 and the 0x55 0xAA mark at 510.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fdisk/fdisk_private.h"

namespace fdisk {

inline constexpr size_t kMbrSignatureOffset = 440;
inline constexpr size_t kMbrSlotOffset = 446;
inline constexpr size_t kMbrMarkOffset = 510;

struct MbrSlot {
    uint8_t status;  // bit 7: bootable
    uint8_t startChs[3];
    uint8_t type;
    uint8_t endChs[3];
    uint32_t startLba;
    uint32_t sectorCount;
};
static_assert(sizeof(MbrSlot) == 16);
static_assert(offsetof(MbrSlot, status) == 0);
static_assert(offsetof(MbrSlot, startChs) == 1);
static_assert(offsetof(MbrSlot, type) == 4);
static_assert(offsetof(MbrSlot, endChs) == 5);
static_assert(offsetof(MbrSlot, startLba) == 8);
static_assert(offsetof(MbrSlot, sectorCount) == 12);
inline constexpr size_t kMbrSlotSize = sizeof(MbrSlot);
// The four slots end where the mark starts.
static_assert(kMbrSlotOffset + 4 * kMbrSlotSize == kMbrMarkOffset);

inline bool HasMbrMark(const uint8_t* sector) {
    return sector[kMbrMarkOffset] == 0x55 && sector[kMbrMarkOffset + 1] == 0xAA;
}

inline void SetMbrMark(uint8_t* sector) {
    sector[kMbrMarkOffset] = 0x55;
    sector[kMbrMarkOffset + 1] = 0xAA;
}

// Byte positions are the slot's own, whose offsets are asserted above.
inline MbrSlot LoadMbrSlot(const uint8_t* sector, int index) {
    const uint8_t* p = sector + kMbrSlotOffset + kMbrSlotSize * index;
    MbrSlot s{};
    s.status = p[offsetof(MbrSlot, status)];
    std::memcpy(s.startChs, p + offsetof(MbrSlot, startChs), sizeof s.startChs);
    s.type = p[offsetof(MbrSlot, type)];
    std::memcpy(s.endChs, p + offsetof(MbrSlot, endChs), sizeof s.endChs);
    s.startLba = LoadLe32(p + offsetof(MbrSlot, startLba));
    s.sectorCount = LoadLe32(p + offsetof(MbrSlot, sectorCount));
    return s;
}

inline void StoreMbrSlot(uint8_t* sector, int index, const MbrSlot& s) {
    uint8_t* p = sector + kMbrSlotOffset + kMbrSlotSize * index;
    p[offsetof(MbrSlot, status)] = s.status;
    std::memcpy(p + offsetof(MbrSlot, startChs), s.startChs, sizeof s.startChs);
    p[offsetof(MbrSlot, type)] = s.type;
    std::memcpy(p + offsetof(MbrSlot, endChs), s.endChs, sizeof s.endChs);
    StoreLe32(p + offsetof(MbrSlot, startLba), s.startLba);
    StoreLe32(p + offsetof(MbrSlot, sectorCount), s.sectorCount);
}

// CHS packing of an absolute sector: head, then sector with the cylinder's
// top two bits, then the cylinder's low byte. Cylinders at or above the
// limit become limit - 1.
struct ChsGeometry {
    uint32_t cylinderLimit;  // at most 1024
    uint32_t heads;
    uint32_t sectors;
};

inline void PackChs(uint32_t lba, const ChsGeometry& g, uint8_t out[3]) {
    uint32_t perCylinder = g.heads * g.sectors;
    uint32_t cylinder = lba / perCylinder;
    uint32_t rest = lba % perCylinder;
    uint32_t head = rest / g.sectors;
    uint32_t sector = rest % g.sectors + 1;
    if (cylinder >= g.cylinderLimit) {
        cylinder = g.cylinderLimit - 1;
    }
    out[0] = uint8_t(head);
    out[1] = uint8_t((sector & 0x3F) | ((cylinder >> 2) & 0xC0));
    out[2] = uint8_t(cylinder & 0xFF);
}

}  // namespace fdisk
