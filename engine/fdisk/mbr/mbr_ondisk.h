// The MBR and EBR sector: boot code, disk signature at 440, four 16-byte
// slots at 446 and the 0x55 0xAA mark at 510.
#pragma once

#include <cstdint>

#include "fdisk/fdisk_private.h"

namespace fdisk {

inline constexpr size_t kMbrSignatureOffset = 440;
inline constexpr size_t kMbrSlotOffset = 446;
inline constexpr size_t kMbrSlotSize = 16;

struct MbrSlot {
    uint8_t status;  // bit 7: bootable
    uint8_t startChs[3];
    uint8_t type;
    uint8_t endChs[3];
    uint32_t startLba;
    uint32_t sectorCount;
};
static_assert(sizeof(MbrSlot) == 16);
static_assert(offsetof(MbrSlot, type) == 4);
static_assert(offsetof(MbrSlot, startLba) == 8);
static_assert(offsetof(MbrSlot, sectorCount) == 12);

inline bool HasMbrMark(const uint8_t* sector) {
    return sector[510] == 0x55 && sector[511] == 0xAA;
}

inline void SetMbrMark(uint8_t* sector) {
    sector[510] = 0x55;
    sector[511] = 0xAA;
}

inline MbrSlot LoadMbrSlot(const uint8_t* sector, int index) {
    const uint8_t* p = sector + kMbrSlotOffset + kMbrSlotSize * index;
    MbrSlot s{};
    s.status = p[0];
    s.startChs[0] = p[1];
    s.startChs[1] = p[2];
    s.startChs[2] = p[3];
    s.type = p[4];
    s.endChs[0] = p[5];
    s.endChs[1] = p[6];
    s.endChs[2] = p[7];
    s.startLba = LoadLe32(p + 8);
    s.sectorCount = LoadLe32(p + 12);
    return s;
}

inline void StoreMbrSlot(uint8_t* sector, int index, const MbrSlot& s) {
    uint8_t* p = sector + kMbrSlotOffset + kMbrSlotSize * index;
    p[0] = s.status;
    p[1] = s.startChs[0];
    p[2] = s.startChs[1];
    p[3] = s.startChs[2];
    p[4] = s.type;
    p[5] = s.endChs[0];
    p[6] = s.endChs[1];
    p[7] = s.endChs[2];
    StoreLe32(p + 8, s.startLba);
    StoreLe32(p + 12, s.sectorCount);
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
