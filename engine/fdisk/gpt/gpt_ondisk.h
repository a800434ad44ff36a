// GPT header and entry as they lie on disk (little-endian), with explicit
// loads and stores.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/guid_text.h"

namespace fdisk {

inline constexpr uint32_t kGptRevision = 0x00010000;
inline constexpr uint32_t kGptHeaderSize = 92;
inline constexpr uint32_t kGptEntrySize = 128;
inline constexpr uint32_t kGptEntryCount = 128;
// Entry arrays beyond this size are refused: no real table comes near it,
// and the size read from a damaged disk must not decide an allocation.
inline constexpr uint64_t kGptMaxArrayBytes = 4u << 20;

struct EfiPartitionTableHeader {
    uint8_t Signature[8];
    uint32_t Revision;
    uint32_t HeaderSize;
    uint32_t HeaderCRC32;
    uint32_t Reserved;
    uint64_t MyLBA;
    uint64_t AlternateLBA;
    uint64_t FirstUsableLBA;
    uint64_t LastUsableLBA;
    core::GUID DiskGUID;
    uint64_t PartitionEntryLBA;
    uint32_t NumberOfPartitionEntries;
    uint32_t SizeOfPartitionEntry;
    uint32_t PartitionEntryArrayCRC32;
};
static_assert(offsetof(EfiPartitionTableHeader, Revision) == 8);
static_assert(offsetof(EfiPartitionTableHeader, HeaderSize) == 12);
static_assert(offsetof(EfiPartitionTableHeader, HeaderCRC32) == 16);
static_assert(offsetof(EfiPartitionTableHeader, Reserved) == 20);
static_assert(offsetof(EfiPartitionTableHeader, MyLBA) == 24);
static_assert(offsetof(EfiPartitionTableHeader, AlternateLBA) == 32);
static_assert(offsetof(EfiPartitionTableHeader, FirstUsableLBA) == 40);
static_assert(offsetof(EfiPartitionTableHeader, LastUsableLBA) == 48);
static_assert(offsetof(EfiPartitionTableHeader, DiskGUID) == 56);
static_assert(offsetof(EfiPartitionTableHeader, PartitionEntryLBA) == 72);
static_assert(offsetof(EfiPartitionTableHeader, NumberOfPartitionEntries) == 80);
static_assert(offsetof(EfiPartitionTableHeader, SizeOfPartitionEntry) == 84);
static_assert(offsetof(EfiPartitionTableHeader, PartitionEntryArrayCRC32) == 88);
// The header's bytes end at its last field (the struct has tail padding).
static_assert(offsetof(EfiPartitionTableHeader, PartitionEntryArrayCRC32) + 4 == kGptHeaderSize);
inline constexpr size_t kGptHeaderCrcOffset = offsetof(EfiPartitionTableHeader, HeaderCRC32);

struct EfiPartitionEntry {
    core::GUID PartitionTypeGUID;
    core::GUID UniquePartitionGUID;
    uint64_t StartingLBA;
    uint64_t EndingLBA;  // inclusive
    uint64_t Attributes;
    uint16_t PartitionName[36];
};
static_assert(sizeof(EfiPartitionEntry) == kGptEntrySize);
static_assert(offsetof(EfiPartitionEntry, PartitionTypeGUID) == 0);
static_assert(offsetof(EfiPartitionEntry, UniquePartitionGUID) == 16);
static_assert(offsetof(EfiPartitionEntry, StartingLBA) == 32);
static_assert(offsetof(EfiPartitionEntry, EndingLBA) == 40);
static_assert(offsetof(EfiPartitionEntry, Attributes) == 48);
static_assert(offsetof(EfiPartitionEntry, PartitionName) == 56);

void LoadGptHeader(const uint8_t* p, EfiPartitionTableHeader* h);
// Stores the 92 bytes of the header; the rest of the sector is left alone.
void StoreGptHeader(uint8_t* p, const EfiPartitionTableHeader& h);
// Recomputes the header CRC over `size` bytes with the CRC field zero.
uint32_t GptHeaderCrc(uint8_t* p, uint32_t size);

void LoadGptEntry(const uint8_t* p, EfiPartitionEntry* e);
void StoreGptEntry(uint8_t* p, const EfiPartitionEntry& e);

// Sectors of the entry array the writer puts behind each header: the 16 KiB
// of 128 entries plus one sector.
inline uint64_t WrittenArraySectors(uint32_t shift) {
    return ((uint64_t{1} << shift) + 16383) >> shift;
}

// A GPT written in place of an MBR that is still in sector 0 carries, in
// its header sector's reserved bytes (past the 92 the header CRC covers),
// the tag and the CRC-32 of that sector 0. While sector 0 is the very one
// named there, the conversion that wrote the GPT was stopped before it put
// the protective MBR down: the MBR still describes the disk and is taken,
// and the GPT waits for the conversion to be run again.
inline constexpr size_t kGptHeldTagOffset = 0x1F0;
inline constexpr size_t kGptHeldCrcOffset = 0x1F8;
inline constexpr char kGptHeldTag[8] = {'K', 'Z', 'N', 'C', 'N', 'V', '0', '0'};
// The other way, GPT to MBR: the GPT a conversion is about to replace
// carries this tag (no CRC) before the new MBR goes down; once sector 0 is
// an MBR that is not protective, that MBR is the disk's table.
inline constexpr char kGptYieldTag[8] = {'K', 'Z', 'N', 'C', 'N', 'V', '0', '1'};

// Sectors taken by an entry array of `bytes` bytes.
inline uint64_t ArraySectors(uint64_t bytes, uint32_t shift) {
    return (bytes + (uint64_t{1} << shift) - 1) >> shift;
}

}  // namespace fdisk
