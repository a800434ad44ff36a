// Drive-layout records: the classic (MBR) and extended (MBR, GPT, Apple map)
// descriptions of a disk that the readers fill and the writers take, laid out
// like the drive-layout records of the Windows disk API of the same names.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/api/log.h"
#include "core/api/memory.h"
#include "core/api/result.h"
#include "core/api/rwblock.h"
#include "core/guid_text.h"

namespace api {

inline constexpr uint32_t PARTITION_STYLE_MBR = 0;
inline constexpr uint32_t PARTITION_STYLE_GPT = 1;
inline constexpr uint32_t PARTITION_STYLE_APT = 128;

struct PARTITION_INFORMATION {
    int64_t StartingOffset;
    int64_t PartitionLength;
    uint32_t HiddenSectors;  // start as stored in its table
    uint32_t PartitionNumber;
    uint8_t PartitionType;
    uint8_t BootIndicator;
    uint8_t RecognizedPartition;
    uint8_t RewritePartition;
};
static_assert(sizeof(PARTITION_INFORMATION) == 32);
static_assert(offsetof(PARTITION_INFORMATION, HiddenSectors) == 16);
static_assert(offsetof(PARTITION_INFORMATION, PartitionNumber) == 20);
static_assert(offsetof(PARTITION_INFORMATION, PartitionType) == 24);
static_assert(offsetof(PARTITION_INFORMATION, RewritePartition) == 27);

// Four entries per table read: the MBR slots, then four per EBR.
struct DRIVE_LAYOUT_INFORMATION {
    uint32_t PartitionCount;
    uint32_t Signature;
    PARTITION_INFORMATION PartitionEntry[1];
};
static_assert(offsetof(DRIVE_LAYOUT_INFORMATION, PartitionEntry) == 8);

inline constexpr size_t DriveLayoutSize(size_t count) {
    return 8 + sizeof(PARTITION_INFORMATION) * count;
}

struct PARTITION_INFORMATION_MBR {
    uint8_t PartitionType;
    uint8_t BootIndicator;
    uint8_t RecognizedPartition;
    uint32_t HiddenSectors;
};
static_assert(sizeof(PARTITION_INFORMATION_MBR) == 8);
static_assert(offsetof(PARTITION_INFORMATION_MBR, HiddenSectors) == 4);

struct PARTITION_INFORMATION_GPT {
    core::GUID PartitionType;
    core::GUID PartitionId;
    uint64_t Attributes;
    uint16_t Name[36];  // UTF-16
};
static_assert(sizeof(PARTITION_INFORMATION_GPT) == 112);
static_assert(offsetof(PARTITION_INFORMATION_GPT, Attributes) == 32);
static_assert(offsetof(PARTITION_INFORMATION_GPT, Name) == 40);

struct PARTITION_INFORMATION_APT {
    char Name[32];
    char Type[32];
    uint32_t LgDataStart;
    uint32_t DataCnt;
    uint32_t PartStatus;
    uint32_t LgBootStart;
    uint32_t BootSize;
    uint32_t BootAddr;
    uint32_t BootEntry;
    uint32_t BootCksum;
    char Processor[16];
};
static_assert(sizeof(PARTITION_INFORMATION_APT) == 112);
static_assert(offsetof(PARTITION_INFORMATION_APT, LgDataStart) == 64);
static_assert(offsetof(PARTITION_INFORMATION_APT, Processor) == 96);

struct PARTITION_INFORMATION_EX {
    uint32_t PartitionStyle;
    int64_t StartingOffset;
    int64_t PartitionLength;
    uint32_t PartitionNumber;
    uint8_t RewritePartition;
    union {
        PARTITION_INFORMATION_MBR Mbr;
        PARTITION_INFORMATION_GPT Gpt;
        PARTITION_INFORMATION_APT Apt;
    };
};
static_assert(sizeof(PARTITION_INFORMATION_EX) == 144);
static_assert(offsetof(PARTITION_INFORMATION_EX, StartingOffset) == 8);
static_assert(offsetof(PARTITION_INFORMATION_EX, PartitionLength) == 16);
static_assert(offsetof(PARTITION_INFORMATION_EX, PartitionNumber) == 24);
static_assert(offsetof(PARTITION_INFORMATION_EX, RewritePartition) == 28);
static_assert(offsetof(PARTITION_INFORMATION_EX, Mbr) == 32);

struct DRIVE_LAYOUT_INFORMATION_MBR {
    uint32_t Signature;
};

struct DRIVE_LAYOUT_INFORMATION_GPT {
    core::GUID DiskId;
    uint64_t StartingUsableOffset;  // first usable LBA in bytes
    uint64_t UsableLength;          // usable LBAs in bytes
    uint32_t MaxPartitionCount;     // entries of the on-disk array
};
static_assert(sizeof(DRIVE_LAYOUT_INFORMATION_GPT) == 40);

struct DRIVE_LAYOUT_INFORMATION_APT {
    uint64_t DiskLength;  // descriptor block count times 512
};

struct DRIVE_LAYOUT_INFORMATION_EX {
    uint32_t PartitionStyle;
    uint32_t PartitionCount;
    union {
        DRIVE_LAYOUT_INFORMATION_MBR Mbr;
        DRIVE_LAYOUT_INFORMATION_GPT Gpt;
        DRIVE_LAYOUT_INFORMATION_APT Apt;
    };
    PARTITION_INFORMATION_EX PartitionEntry[1];
};
static_assert(offsetof(DRIVE_LAYOUT_INFORMATION_EX, Gpt) == 8);
static_assert(offsetof(DRIVE_LAYOUT_INFORMATION_EX, PartitionEntry) == 48);

inline constexpr size_t DriveLayoutExSize(size_t count) {
    return 48 + sizeof(PARTITION_INFORMATION_EX) * count;
}

}  // namespace api

namespace fdisk {

// Device controls beside those the block-device header names.
inline constexpr size_t kIoctlSetDriveLayout = 515;
inline constexpr size_t kIoctlGetDriveLayoutEx = 516;

// MBR slot types the library treats specially.
inline constexpr uint8_t kMbrTypeExtended = 0x05;
inline constexpr uint8_t kMbrTypeExtendedLba = 0x0F;
inline constexpr uint8_t kMbrTypeOverlay = 0x55;
inline constexpr uint8_t kMbrTypeProtective = 0xEE;

inline bool IsExtendedType(uint8_t type) {
    return type == kMbrTypeExtended || type == kMbrTypeExtendedLba;
}

// Well-known GPT partition types.
inline constexpr core::GUID EfiPartTypeSystemPartGuid = {
    0xC12A7328, 0xF81F, 0x11D2, {0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B}};
inline constexpr core::GUID EfiPartTypeLegacyMbrGuid = {
    0x024DEE41, 0x33E7, 0x11D3, {0x9D, 0x69, 0x00, 0x08, 0xC7, 0x81, 0xF3, 0x9F}};
inline constexpr core::GUID EfiPartTypeBasicDataGuid = {
    0xEBD0A0A2, 0xB9E5, 0x4433, {0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7}};
inline constexpr core::GUID EfiMsftReservedGuid = {
    0xE3C9E316, 0x0B5C, 0x4DB8, {0x81, 0x7D, 0xF9, 0x2D, 0xF0, 0x02, 0x15, 0xAE}};
inline constexpr core::GUID EfiPartTypeLdmMetaDataGuid = {
    0x5808C8AA, 0x7E8F, 0x42E0, {0x85, 0xD2, 0xE1, 0xE9, 0x04, 0x34, 0xCF, 0xB3}};
inline constexpr core::GUID EfiPartTypeLdmDataGuid = {
    0xAF9B60A0, 0x1431, 0x4F62, {0xBC, 0x68, 0x33, 0x11, 0x71, 0x4A, 0x69, 0xAD}};
inline constexpr core::GUID LvmPartType = {
    0xE6D6D379, 0xF507, 0x44C2, {0xA2, 0x3C, 0x23, 0x8F, 0x2A, 0x3D, 0xF9, 0x28}};

inline constexpr char16_t EfiBasicDataName[] = u"Basic data partition";
inline constexpr char16_t EfiMsftReservedName[] = u"Microsoft reserved partition";
inline constexpr char16_t EfiLdmMetaDataName[] = u"LDM metadata partition";
inline constexpr char16_t EfiLdmDataName[] = u"LDM data partition";

bool GuidEqual(const core::GUID& a, const core::GUID& b);
bool GuidIsZero(const core::GUID& g);

// Copies a UTF-16 text into a GPT name field, zero-padded.
void SetGptName(api::PARTITION_INFORMATION_GPT& gpt, const char16_t* name);

// log2 of the sector size: at least 512, any size that is not a power of two
// up to 2^25 counts as 512.
uint32_t SectorShift(uint32_t bytesPerSector);

// An entry that describes a partition, by its own style.
bool IsUsedEntry(const api::PARTITION_INFORMATION_EX& entry);

// The protective-MBR test: four entries, one of them 0xEE at LBA 1. `foreign`
// receives the number of other non-empty slots.
bool IsGpt(const api::DRIVE_LAYOUT_INFORMATION* layout, const api::DISK_INFORMATION* info,
           uint32_t* foreign);

// The hybrid-MBR test: slot 0 stands for a system partition (EFI or
// Microsoft reserved) and some slot ends where a GPT partition ends.
bool IsGptRetained(const api::DRIVE_LAYOUT_INFORMATION* mbr,
                   const api::DRIVE_LAYOUT_INFORMATION_EX* layout);

// A classic copy of an MBR-style extended layout, allocated from mm.
api::Result TranslateDriveLayout(const api::DRIVE_LAYOUT_INFORMATION_EX* layout,
                                 api::IBaseMemoryManager* mm, api::IBaseLog* log,
                                 api::DRIVE_LAYOUT_INFORMATION** out);

// Sorts the used entries by start, leaving unused ones in place; true when
// an entry moved.
bool SortLayoutEx(api::DRIVE_LAYOUT_INFORMATION_EX* layout, api::IBaseMemoryManager* mm);

}  // namespace fdisk
