// The on-disk records of VHDX images: the file identifier, the two headers,
// the region tables, the log, the BAT, the metadata table with its known
// items and the parent locator; the GUIDs that name regions and items; the
// byte-order functions and the CRC-32C every checksummed record uses.
//
// Every integer on disk is little-endian and every GUID is stored with its
// three leading fields little-endian. The records below are laid out as on
// disk; CorrectEndianes (and LED for a GUID) turns one between the disk's
// order and the host's, after reading and before writing. On little-endian
// hosts they change nothing.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "imagemgm/base/imutil.h"

namespace imagemgm::VHDX {

inline constexpr uint64_t kKiB = 1024;
inline constexpr uint64_t kMiB = 1024 * kKiB;

// ---- file identifier (offset 0) ---------------------------------------------

inline constexpr uint64_t kFileIdentifierOffset = 0;
inline constexpr char kFileIdentifierSignature[8] = {'v', 'h', 'd', 'x', 'f', 'i', 'l', 'e'};

struct FileIdentifier {
    uint8_t signature[8];   // "vhdxfile"
    uint16_t creator[256];  // UTF-16LE, zero-padded
};
static_assert(sizeof(FileIdentifier) == 520);

// ---- headers (0x10000 and 0x20000) ------------------------------------------

inline constexpr uint32_t kHeaderSize = 4096;
inline constexpr uint32_t kHeaderSignature = 0x64616568;  // "head"
inline constexpr uint16_t kHeaderVersion = 1;

struct Header {
    uint32_t signature;  // "head"
    uint32_t checksum;   // CRC-32C of the 4 KiB with this field as zero
    uint64_t sequenceNumber;
    GUID fileWriteGuid;
    GUID dataWriteGuid;
    GUID logGuid;
    uint16_t logVersion;
    uint16_t version;  // 1
    uint32_t logLength;
    uint64_t logOffset;
    uint8_t reserved[4016];
};
static_assert(sizeof(Header) == kHeaderSize);
static_assert(offsetof(Header, logVersion) == 64 && offsetof(Header, logOffset) == 72);

// ---- region tables (0x30000 and 0x40000) ------------------------------------

inline constexpr uint64_t kRegionTableSize = 64 * kKiB;
inline constexpr uint64_t kRegionTable1Offset = 0x30000;
inline constexpr uint64_t kRegionTable2Offset = 0x40000;
inline constexpr uint32_t kRegionTableSignature = 0x69676572;  // "regi"
// The most entries a table holds (16 + 32 x 2047 bytes fill the 64 KiB):
// indices 0 to 2046.
inline constexpr uint32_t kRegionTableMaxEntries = 2047;

struct RegionTableHeader {
    uint32_t signature;  // "regi"
    uint32_t checksum;   // CRC-32C of the whole 64 KiB with this field as zero
    uint32_t entryCount;
    uint32_t reserved;
};
static_assert(sizeof(RegionTableHeader) == 16);

inline constexpr uint32_t kRegionEntryRequired = 1;

struct RegionTableEntry {
    GUID guid;
    uint64_t fileOffset;  // non-zero multiple of 1 MiB
    uint32_t length;      // non-zero multiple of 1 MiB
    uint32_t flags;       // bit 0: required
};
static_assert(sizeof(RegionTableEntry) == 32);

// ---- log -------------------------------------------------------------------

inline constexpr uint32_t kLogSectorSize = 4096;
inline constexpr uint32_t kLogEntrySignature = 0x65676f6c;       // "loge"
inline constexpr uint32_t kLogZeroDescSignature = 0x6f72657a;    // "zero"
inline constexpr uint32_t kLogDataDescSignature = 0x63736564;    // "desc"
inline constexpr uint32_t kLogDataSectorSignature = 0x61746164;  // "data"

struct LogEntryHeader {
    uint32_t signature;  // "loge"
    uint32_t checksum;   // CRC-32C of the whole entry with this field as zero
    uint32_t entryLength;
    uint32_t tail;
    uint64_t sequenceNumber;
    uint32_t descriptorCount;
    uint32_t reserved;
    GUID logGuid;
    uint64_t flushedFileOffset;
    uint64_t lastFileOffset;
};
static_assert(sizeof(LogEntryHeader) == 64);

// Both descriptor kinds in one record. "zero": `trailingBytes` is the
// reserved field and `leadingBytes` the zero length; "desc": they are bytes
// 4092-4095 and 0-7 of the data sector.
struct LogDescriptor {
    uint32_t signature;  // "zero" or "desc"
    uint32_t trailingBytes;
    uint64_t leadingBytes;
    uint64_t fileOffset;
    uint64_t sequenceNumber;
};
static_assert(sizeof(LogDescriptor) == 32);

struct LogDataSector {
    uint32_t signature;     // "data"
    uint32_t sequenceHigh;  // upper half of the entry's sequence number
    uint8_t data[4084];     // bytes 8-4091 of the sector
    uint32_t sequenceLow;
};
static_assert(sizeof(LogDataSector) == kLogSectorSize);

// ---- BAT -------------------------------------------------------------------

// State in bits 0-2, the block's file offset in MiB in bits 20-63.
struct BatTableEntry {
    uint64_t value;
};
static_assert(sizeof(BatTableEntry) == 8);

// ---- metadata region ---------------------------------------------------------

inline constexpr uint64_t kMetadataTableSize = 64 * kKiB;
inline constexpr uint64_t kMetadataRegionSize = kMiB;
inline constexpr uint64_t kMetadataMaxItemLength = kMiB;
inline constexpr uint8_t kMetadataSignature[8] = {'m', 'e', 't', 'a', 'd', 'a', 't', 'a'};
// The count must be below this.
inline constexpr uint16_t kMetadataMaxEntries = 2048;

struct MetadataTableHeader {
    uint8_t signature[8];  // "metadata"
    uint16_t reserved;
    uint16_t entryCount;
    uint8_t reserved2[20];
};
static_assert(sizeof(MetadataTableHeader) == 32);

inline constexpr uint32_t kMetadataFlagUser = 1;
inline constexpr uint32_t kMetadataFlagVirtualDisk = 2;
inline constexpr uint32_t kMetadataFlagRequired = 4;

struct MetadataTableEntry {
    GUID itemId;
    uint32_t offset;  // from the region start
    uint32_t length;
    uint32_t flags;
    uint32_t reserved;
};
static_assert(sizeof(MetadataTableEntry) == 32);

inline constexpr uint32_t kFileParamsLeaveBlocksAllocated = 1;
inline constexpr uint32_t kFileParamsHasParent = 2;

struct MetadataItemFileParametres {
    uint32_t blockSize;
    uint32_t flags;  // bit 0 leave blocks allocated, bit 1 has parent
};
static_assert(sizeof(MetadataItemFileParametres) == 8);

struct MetadataItemDiskSize {
    uint64_t virtualDiskSize;
};
static_assert(sizeof(MetadataItemDiskSize) == 8);

struct MetadataItemPage83Data {
    GUID pageId;
};
static_assert(sizeof(MetadataItemPage83Data) == 16);

struct MetadataItemVdLogicalSectorSize {
    uint32_t logicalSectorSize;
};
static_assert(sizeof(MetadataItemVdLogicalSectorSize) == 4);

struct MetadataItemVdPhysicalSectorSize {
    uint32_t physicalSectorSize;
};
static_assert(sizeof(MetadataItemVdPhysicalSectorSize) == 4);

// ---- parent locator item ----------------------------------------------------

struct ParentLocatorHeader {
    GUID locatorType;
    uint16_t reserved;
    uint16_t keyValueCount;
};
static_assert(sizeof(ParentLocatorHeader) == 20);

struct ParentLocatorEntry {
    uint32_t keyOffset;  // from the item start
    uint32_t valueOffset;
    uint16_t keyLength;  // bytes
    uint16_t valueLength;
};
static_assert(sizeof(ParentLocatorEntry) == 12);

// ---- GUIDs -------------------------------------------------------------------

inline constexpr GUID REGION_TBL_ENTRY_GUID_BAT = {
    0x2DC27766, 0xF623, 0x4200, {0x9D, 0x64, 0x11, 0x5E, 0x9B, 0xFD, 0x4A, 0x08}};
inline constexpr GUID REGION_TBL_ENTRY_GUID_METADATA = {
    0x8B7CA206, 0x4790, 0x4B9A, {0xB8, 0xFE, 0x57, 0x5F, 0x05, 0x0F, 0x88, 0x6E}};
inline constexpr GUID PARENT_LOCATOR_TYPE_VHDX_GUID = {
    0xB04AEFB7, 0xD19E, 0x4A81, {0xB7, 0x89, 0x25, 0xB8, 0xE9, 0x44, 0x59, 0x13}};

inline constexpr GUID METADATA_TBL_ENTRY_GUID_FILE_PARAMS = {
    0xCAA16737, 0xFA36, 0x4D43, {0xB3, 0xB6, 0x33, 0xF0, 0xAA, 0x44, 0xE7, 0x6B}};
inline constexpr GUID METADATA_TBL_ENTRY_GUID_VDISK_SIZE = {
    0x2FA54224, 0xCD1B, 0x4876, {0xB2, 0x11, 0x5D, 0xBE, 0xD8, 0x3B, 0xF4, 0xB8}};
inline constexpr GUID METADATA_TBL_ENTRY_GUID_PAGE83_DATA = {
    0xBECA12AB, 0xB2E6, 0x4523, {0x93, 0xEF, 0xC3, 0x09, 0xE0, 0x00, 0xC7, 0x46}};
inline constexpr GUID METADATA_TBL_ENTRY_GUID_LOG_SECT_SIZE = {
    0x8141BF1D, 0xA96F, 0x4709, {0xBA, 0x47, 0xF2, 0x33, 0xA8, 0xFA, 0xAB, 0x5F}};
inline constexpr GUID METADATA_TBL_ENTRY_GUID_PHYS_SECT_SIZE = {
    0xCDA348C7, 0x445D, 0x4471, {0x9C, 0xC9, 0xE9, 0x88, 0x52, 0x51, 0xC5, 0x56}};
inline constexpr GUID METADATA_TBL_ENTRY_GUID_PARENT_LOCATOR = {
    0xA8D35F2D, 0xB30B, 0x454D, {0xAB, 0xF7, 0xD3, 0xD8, 0x48, 0x34, 0xAB, 0x0C}};

inline bool GuidEqual(const GUID& a, const GUID& b) {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) {
        return false;
    }
    for (int i = 0; i < 8; ++i) {
        if (a.Data4[i] != b.Data4[i]) {
            return false;
        }
    }
    return true;
}

inline bool GuidIsZero(const GUID& g) {
    return GuidEqual(g, GUID{});
}

// ---- byte order -------------------------------------------------------------

namespace detail {
inline constexpr bool kHostLittle = std::endian::native == std::endian::little;

inline void Le(uint16_t& v) {
    if constexpr (!kHostLittle) {
        v = static_cast<uint16_t>((v >> 8) | (v << 8));
    }
}
inline void Le(uint32_t& v) {
    if constexpr (!kHostLittle) {
        v = ((v & 0xFFu) << 24) | ((v & 0xFF00u) << 8) | ((v >> 8) & 0xFF00u) | (v >> 24);
    }
}
inline void Le(uint64_t& v) {
    if constexpr (!kHostLittle) {
        uint32_t lo = static_cast<uint32_t>(v);
        uint32_t hi = static_cast<uint32_t>(v >> 32);
        Le(lo);
        Le(hi);
        v = (static_cast<uint64_t>(lo) << 32) | hi;
    }
}
}  // namespace detail

// A GUID between the disk's order and the host's.
inline void LED(GUID& g) {
    detail::Le(g.Data1);
    detail::Le(g.Data2);
    detail::Le(g.Data3);
}

inline void CorrectEndianes(FileIdentifier& r) {
    for (uint16_t& c : r.creator) {
        detail::Le(c);
    }
}
inline void CorrectEndianes(Header& r) {
    detail::Le(r.signature);
    detail::Le(r.checksum);
    detail::Le(r.sequenceNumber);
    LED(r.fileWriteGuid);
    LED(r.dataWriteGuid);
    LED(r.logGuid);
    detail::Le(r.logVersion);
    detail::Le(r.version);
    detail::Le(r.logLength);
    detail::Le(r.logOffset);
}
inline void CorrectEndianes(RegionTableHeader& r) {
    detail::Le(r.signature);
    detail::Le(r.checksum);
    detail::Le(r.entryCount);
    detail::Le(r.reserved);
}
inline void CorrectEndianes(RegionTableEntry& r) {
    LED(r.guid);
    detail::Le(r.fileOffset);
    detail::Le(r.length);
    detail::Le(r.flags);
}
inline void CorrectEndianes(LogEntryHeader& r) {
    detail::Le(r.signature);
    detail::Le(r.checksum);
    detail::Le(r.entryLength);
    detail::Le(r.tail);
    detail::Le(r.sequenceNumber);
    detail::Le(r.descriptorCount);
    detail::Le(r.reserved);
    LED(r.logGuid);
    detail::Le(r.flushedFileOffset);
    detail::Le(r.lastFileOffset);
}
// The leading and trailing bytes of a data descriptor are sector bytes, kept
// as they lie; only the zero length of a "zero" descriptor is a number.
inline void CorrectEndianes(LogDescriptor& r) {
    bool zero = r.signature == kLogZeroDescSignature;
    detail::Le(r.signature);
    if (zero || r.signature == kLogZeroDescSignature) {
        detail::Le(r.leadingBytes);
        detail::Le(r.trailingBytes);
    }
    detail::Le(r.fileOffset);
    detail::Le(r.sequenceNumber);
}
inline void CorrectEndianes(LogDataSector& r) {
    detail::Le(r.signature);
    detail::Le(r.sequenceHigh);
    detail::Le(r.sequenceLow);
}
inline void CorrectEndianes(BatTableEntry& r) {
    detail::Le(r.value);
}
inline void CorrectEndianes(MetadataTableHeader& r) {
    detail::Le(r.reserved);
    detail::Le(r.entryCount);
}
inline void CorrectEndianes(MetadataTableEntry& r) {
    LED(r.itemId);
    detail::Le(r.offset);
    detail::Le(r.length);
    detail::Le(r.flags);
    detail::Le(r.reserved);
}
inline void CorrectEndianes(MetadataItemFileParametres& r) {
    detail::Le(r.blockSize);
    detail::Le(r.flags);
}
inline void CorrectEndianes(MetadataItemDiskSize& r) {
    detail::Le(r.virtualDiskSize);
}
inline void CorrectEndianes(MetadataItemPage83Data& r) {
    LED(r.pageId);
}
inline void CorrectEndianes(MetadataItemVdLogicalSectorSize& r) {
    detail::Le(r.logicalSectorSize);
}
inline void CorrectEndianes(MetadataItemVdPhysicalSectorSize& r) {
    detail::Le(r.physicalSectorSize);
}
inline void CorrectEndianes(ParentLocatorHeader& r) {
    LED(r.locatorType);
    detail::Le(r.reserved);
    detail::Le(r.keyValueCount);
}
inline void CorrectEndianes(ParentLocatorEntry& r) {
    detail::Le(r.keyOffset);
    detail::Le(r.valueOffset);
    detail::Le(r.keyLength);
    detail::Le(r.valueLength);
}

// ---- CRC-32C -----------------------------------------------------------------

// CRC-32C (Castagnoli) of `length` bytes, the bytes of [skip, skip +
// skipLength) counted as zeros (no skip with a null pointer or length 0).
// Seed 0 starts afresh; a result passed back continues over further data.
uint32_t CalulateCrc32cCheckSumm(const void* data, size_t length, const void* skip,
                                 size_t skipLength, uint32_t seed);

}  // namespace imagemgm::VHDX
