// The exFAT on-disk structures, their checks, checksums and name hash, and
// the compressed up-case table. All fields are little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/api/log.h"
#include "core/api/memory.h"
#include "core/api/result.h"
#include "core/api/rwblock.h"

namespace VOZD {

using api::Result;

#pragma pack(push, 1)
// The first sector of each boot region.
struct exFATBoot {
    uint8_t JumpBoot[3];
    uint8_t FileSystemName[8];
    uint8_t MustBeZero[53];
    uint64_t PartitionOffset;
    uint64_t VolumeLength;
    uint32_t FatOffset;
    uint32_t FatLength;
    uint32_t ClusterHeapOffset;
    uint32_t ClusterCount;
    uint32_t FirstClusterOfRootDirectory;
    uint32_t VolumeSerialNumber;
    uint8_t FileSystemRevisionMinor;
    uint8_t FileSystemRevisionMajor;
    uint8_t VolumeFlags;
    uint8_t VolumeFlagsHigh;  // never changed
    uint8_t BytesPerSectorShift;
    uint8_t SectorsPerClusterShift;
    uint8_t NumberOfFats;
    uint8_t DriveSelect;
    uint8_t PercentInUse;
    uint8_t Reserved[7];
    uint8_t BootCode[390];
    uint16_t BootSignature;
};
static_assert(sizeof(exFATBoot) == 512);

// One 32-byte directory entry, with the views of the types the driver uses.
struct exFatDirEntry {
    uint8_t EntryType;
    union {
        uint8_t raw[31];
        struct {  // 0x81
            uint8_t BitmapFlags;
            uint8_t Reserved[18];
            uint32_t FirstCluster;
            uint64_t DataLength;
        } bitmap;
        struct {  // 0x82
            uint8_t Reserved1[3];
            uint32_t TableChecksum;
            uint8_t Reserved2[12];
            uint32_t FirstCluster;
            uint64_t DataLength;
        } upcase;
        struct {  // 0x83
            uint8_t CharacterCount;
            uint16_t VolumeLabel[15];
        } label;
        struct {  // 0x85
            uint8_t SecondaryCount;
            uint16_t SetChecksum;
            uint16_t FileAttributes;
            uint16_t Reserved1;
            uint32_t CreateTimestamp;
            uint32_t LastModifiedTimestamp;
            uint32_t LastAccessedTimestamp;
            uint8_t Create10msIncrement;
            uint8_t LastModified10msIncrement;
            uint8_t CreateUtcOffset;
            uint8_t LastModifiedUtcOffset;
            uint8_t LastAccessedUtcOffset;
            uint8_t Reserved2[7];
        } file;
        struct {  // 0xC0
            uint8_t GeneralSecondaryFlags;
            uint8_t Reserved1;
            uint8_t NameLength;
            uint16_t NameHash;
            uint16_t Reserved2;
            uint64_t ValidDataLength;
            uint32_t Reserved3;
            uint32_t FirstCluster;
            uint64_t DataLength;
        } stream;
        struct {  // 0xC1
            uint8_t GeneralSecondaryFlags;
            uint16_t FileName[15];
        } name;
    };
};
static_assert(sizeof(exFatDirEntry) == 32);
#pragma pack(pop)

// Entry types.
inline constexpr uint8_t kExFatEntryEnd = 0x00;
inline constexpr uint8_t kExFatEntryInUse = 0x80;
inline constexpr uint8_t kExFatEntryBitmap = 0x81;
inline constexpr uint8_t kExFatEntryUpCase = 0x82;
inline constexpr uint8_t kExFatEntryLabel = 0x83;
inline constexpr uint8_t kExFatEntryFile = 0x85;
inline constexpr uint8_t kExFatEntryStream = 0xC0;
inline constexpr uint8_t kExFatEntryName = 0xC1;
// GeneralSecondaryFlags.
inline constexpr uint8_t kExFatAllocationPossible = 0x01;
inline constexpr uint8_t kExFatNoFatChain = 0x02;
// VolumeFlags (low byte).
inline constexpr uint8_t kExFatActiveFat = 0x01;
inline constexpr uint8_t kExFatVolumeDirty = 0x02;
inline constexpr uint8_t kExFatMediaFailure = 0x04;
inline constexpr uint8_t kExFatClearToZero = 0x08;
// FileAttributes.
inline constexpr uint16_t kExFatAttrReadOnly = 0x01;
inline constexpr uint16_t kExFatAttrHidden = 0x02;
inline constexpr uint16_t kExFatAttrSystem = 0x04;
inline constexpr uint16_t kExFatAttrDirectory = 0x10;
inline constexpr uint16_t kExFatAttrArchive = 0x20;

// Limits.
inline constexpr uint32_t kExFatBootSectors = 12;
inline constexpr uint32_t kExFatMaxName = 255;
inline constexpr uint32_t kExFatNameUnitsPerEntry = 15;
inline constexpr uint64_t kExFatMaxDirSize = 0x10000000;
inline constexpr uint32_t kExFatMaxLabelRead = 15;
// Labels are written with at most this many units (what mkfs.exfat and
// exfatlabel accept).
inline constexpr uint32_t kExFatMaxLabelWrite = 11;
// Sector shift + cluster shift at most this (32 MiB clusters).
inline constexpr uint32_t kExFatMaxClusterShift = 25;
inline constexpr uint32_t kExFatFatEnd = 0xFFFFFFFF;
inline constexpr uint32_t kExFatFatBad = 0xFFFFFFF7;
// The checksum of the standard first 64 bytes of a boot sector.
inline constexpr uint32_t kExFatBootHeadSum = 0x00025D7E;

// The flash-parameters GUID in its stored byte order.
extern const uint8_t s_OemGuid[16];

// The standard compressed up-case table, its size and checksum.
inline constexpr size_t kExFatUpCaseCompressedSize = 5836;
inline constexpr uint32_t kExFatUpCaseChecksum = 0xE619D30D;
extern const uint8_t s_ExFatUpCaseCompressed[kExFatUpCaseCompressedSize];

// The boot-sector checks in order; the first that fails is logged (mask 2).
bool exFatCheckBoot(const exFATBoot* boot, api::IBaseLog* log);
// The boot checksum of the first `count` bytes (bytes 106, 107 and 112
// skipped, bytes 0 to 63 taken as the standard header).
uint32_t ExFatCheckSumBoot(const uint8_t* bytes, uint32_t count);
// Reads a boot region of 12 sectors from `firstSector` into `buffer` and
// checks its checksum sector: 0xA0001006 on a mismatch.
Result exFatCheckBootSectors(api::IDeviceRWBlock* device, api::IBaseLog* log, uint64_t firstSector,
                             uint8_t* buffer, uint32_t sectorSize, uint32_t* checksum,
                             uint32_t* eraseBlock, api::IBaseMemoryManager* mm);
uint32_t GetOEMEraseBlock(const uint8_t* oemSector, api::IBaseMemoryManager* mm);
void FormatOEMBlock(uint8_t* oemSector, uint32_t eraseBlock, api::IBaseMemoryManager* mm);

// The 32-bit rotate-and-add of the standard (up-case table checksum).
uint32_t ExFatCheckSum32(const uint8_t* bytes, size_t count, uint32_t start = 0);
// The set checksum over `count` bytes (32 * (SecondaryCount + 1)), bytes 2 and 3 of
// the file entry skipped.
uint16_t ExFatSetChecksum(const uint8_t* set, uint32_t count);
// A character folded as names are compared and hashed.
inline uint16_t ExFatFold(uint16_t c, const uint16_t* upcase) {
    if (c <= 0x60)
        return c;
    if (c <= 0x7A)
        return uint16_t(c - 0x20);
    return upcase != nullptr ? upcase[c] : c;
}
uint16_t ExFatNameHash(const uint16_t* name, uint32_t length, const uint16_t* upcase);
bool IsExFatNamesEqual(const uint16_t* name, uint32_t length, const uint16_t* other,
                       uint32_t otherLength, const uint16_t* upcase);
bool IsValidUnicodeString(const uint16_t* chars, uint32_t count, bool strict);
// Decodes one piece of a compressed table into `table` (65536 entries),
// carrying the pending 0xFFFF and the position across calls.
bool UnPackUpCase(const uint16_t* words, uint32_t bytes, bool* pendingRun, uint16_t* table,
                  uint32_t* position, api::IBaseLog* log);

// Special files stored in plain entries.
enum class ExFatSpecial : uint8_t { None, Fifo, Socket, SymLink, BlockDevice, CharDevice };
// The kind from the attributes, the size and the first bytes of the data
// (`head` holds min(size, 8) bytes).
ExFatSpecial ExFatSpecialKind(uint16_t attributes, uint64_t size, const uint8_t* head);
inline constexpr uint8_t kExFatLinkMagic[8] = {'I', 'n', 't', 'x', 'L', 'N', 'K', 0x01};
inline constexpr uint8_t kExFatBlkMagic[8] = {'I', 'n', 't', 'x', 'B', 'L', 'K', 0x00};
inline constexpr uint8_t kExFatChrMagic[8] = {'I', 'n', 't', 'x', 'C', 'H', 'R', 0x00};

}  // namespace VOZD
