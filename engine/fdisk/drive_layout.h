// Helpers on drive layouts shared by the readers, writers and items: the
// library's own device controls, the MBR slot types and GPT partition types
// it treats specially, and tests and conversions of layouts.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/api/memory.h"
#include "core/api/result.h"
#include "core/guid_text.h"
#include "fdisk/fdisk.h"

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

// A classic copy of an MBR-style extended layout, allocated from mm.
api::Result TranslateDriveLayout(const api::DRIVE_LAYOUT_INFORMATION_EX* layout,
                                 api::IBaseMemoryManager* mm, api::IBaseLog* log,
                                 api::DRIVE_LAYOUT_INFORMATION** out);

// The extended copy of a classic layout, allocated from mm.
api::Result ClassicToLayoutEx(const api::DRIVE_LAYOUT_INFORMATION* classic,
                              api::IBaseMemoryManager* mm, api::IBaseLog* log,
                              api::DRIVE_LAYOUT_INFORMATION_EX** out);

// Two neighbouring entries whose numbers (both set) do not follow each other.
bool PartitionNumbersSkip(const api::DRIVE_LAYOUT_INFORMATION_EX* layout);

// Sorts the used entries by start, leaving unused ones in place; true when
// an entry moved.
bool SortLayoutEx(api::DRIVE_LAYOUT_INFORMATION_EX* layout, api::IBaseMemoryManager* mm);

}  // namespace fdisk
