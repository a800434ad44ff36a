// The Apple partition map: a driver descriptor in block 0 and map entries in
// blocks 1 to 63, big-endian, 512-byte blocks, read and written as 32 KiB.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fdisk {

inline constexpr uint32_t kAptBlockSize = 512;
inline constexpr uint32_t kAptMapBytes = 32768;
inline constexpr uint32_t kAptMaxEntries = 63;
inline constexpr uint16_t kAptDescriptorSignature = 0x4552;  // "ER"
inline constexpr uint16_t kAptEntrySignature = 0x504D;       // "PM"

struct t_AptDescriptor {
    uint16_t sbSig;
    uint16_t sbBlkSize;
    uint32_t sbBlkCount;
    uint16_t sbDevType;
    uint16_t sbDevId;
    uint32_t sbData;
    uint16_t sbDrvrCount;
};
static_assert(offsetof(t_AptDescriptor, sbBlkSize) == 2);
static_assert(offsetof(t_AptDescriptor, sbBlkCount) == 4);
static_assert(offsetof(t_AptDescriptor, sbDevType) == 8);
static_assert(offsetof(t_AptDescriptor, sbDevId) == 10);
static_assert(offsetof(t_AptDescriptor, sbData) == 12);
static_assert(offsetof(t_AptDescriptor, sbDrvrCount) == 16);

// One map entry, one block.
struct t_Apt {
    uint16_t pmSig;
    uint16_t pmSigPad;
    uint32_t pmMapBlkCnt;
    uint32_t pmPyPartStart;
    uint32_t pmPartBlkCnt;
    char pmPartName[32];
    char pmParType[32];
    uint32_t pmLgDataStart;
    uint32_t pmDataCnt;
    uint32_t pmPartStatus;
    uint32_t pmLgBootStart;
    uint32_t pmBootSize;
    uint32_t pmBootAddr;
    uint32_t pmBootAddr2;
    uint32_t pmBootEntry;
    uint32_t pmBootEntry2;
    uint32_t pmBootCksum;
    char pmProcessor[16];
    uint8_t pmPad[376];
};
static_assert(sizeof(t_Apt) == 512);
static_assert(offsetof(t_Apt, pmSigPad) == 2);
static_assert(offsetof(t_Apt, pmMapBlkCnt) == 4);
static_assert(offsetof(t_Apt, pmPyPartStart) == 8);
static_assert(offsetof(t_Apt, pmPartBlkCnt) == 12);
static_assert(offsetof(t_Apt, pmPartName) == 16);
static_assert(offsetof(t_Apt, pmParType) == 48);
static_assert(offsetof(t_Apt, pmLgDataStart) == 80);
static_assert(offsetof(t_Apt, pmDataCnt) == 84);
static_assert(offsetof(t_Apt, pmPartStatus) == 88);
static_assert(offsetof(t_Apt, pmLgBootStart) == 92);
static_assert(offsetof(t_Apt, pmBootSize) == 96);
static_assert(offsetof(t_Apt, pmBootAddr) == 100);
static_assert(offsetof(t_Apt, pmBootAddr2) == 104);
static_assert(offsetof(t_Apt, pmBootEntry) == 108);
static_assert(offsetof(t_Apt, pmBootEntry2) == 112);
static_assert(offsetof(t_Apt, pmBootCksum) == 116);
static_assert(offsetof(t_Apt, pmProcessor) == 120);
static_assert(offsetof(t_Apt, pmPad) == 136);

// Swaps the byte order of the five leading numbers and the ten from
// offset 80, in place: disk order to host order and back.
void ConvertApt(t_Apt* entry);

// A block's big-endian bytes as an entry in host order, and back.
void LoadAptEntry(const uint8_t* block, t_Apt* entry);
void StoreAptEntry(uint8_t* block, const t_Apt& entry);
void LoadAptDescriptor(const uint8_t* block, t_AptDescriptor* d);
void StoreAptDescriptor(uint8_t* block, const t_AptDescriptor& d);

}  // namespace fdisk
