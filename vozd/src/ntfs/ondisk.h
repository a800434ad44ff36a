// NTFS on-disk layouts: boot sector, multi-sector record header, MFT record
// header, attribute header, MFT reference, $STANDARD_INFORMATION, $FILE_NAME
// and attribute-list entries. Every field is named by its byte offset and
// read or written only through the little-endian helpers, so a record image
// is never cast to a structure; the static_asserts below keep the tables
// contiguous and of their published sizes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/byte_order.h"

namespace VOZD {

inline uint8_t NtfsLoad8(const uint8_t* p, size_t off) {
    return p[off];
}
inline uint16_t NtfsLoad16(const uint8_t* p, size_t off) {
    return base::LoadLe16(p + off);
}
inline uint32_t NtfsLoad32(const uint8_t* p, size_t off) {
    return base::LoadLe32(p + off);
}
inline uint64_t NtfsLoad64(const uint8_t* p, size_t off) {
    return base::LoadLe64(p + off);
}
inline void NtfsStore8(uint8_t* p, size_t off, uint8_t v) {
    p[off] = v;
}
inline void NtfsStore16(uint8_t* p, size_t off, uint16_t v) {
    base::StoreLe16(p + off, v);
}
inline void NtfsStore32(uint8_t* p, size_t off, uint32_t v) {
    base::StoreLe32(p + off, v);
}
inline void NtfsStore64(uint8_t* p, size_t off, uint64_t v) {
    base::StoreLe64(p + off, v);
}

// Boot sector (the first 512 bytes of the volume; a copy in the last 512).
namespace ntfs_boot {
constexpr size_t kJump = 0;                // 3
constexpr size_t kOem = 3;                 // 8, "NTFS    "
constexpr size_t kBytesPerSector = 11;     // u16
constexpr size_t kSectorsPerCluster = 13;  // u8; above 0x80: 2^(256 - value)
constexpr size_t kReservedSectors = 14;    // u16
constexpr size_t kUnused1 = 16;            // 5 zero bytes
constexpr size_t kMedia = 21;              // u8
constexpr size_t kUnused2 = 22;            // u16
constexpr size_t kSectorsPerTrack = 24;    // u16
constexpr size_t kHeads = 26;              // u16
constexpr size_t kHiddenSectors = 28;      // u32
constexpr size_t kUnused3 = 32;            // u32
constexpr size_t kUnused4 = 36;            // u32, 0x00800080
constexpr size_t kTotalSectors = 40;       // u64
constexpr size_t kMftLcn = 48;             // u64
constexpr size_t kMftMirrLcn = 56;         // u64
constexpr size_t kClustersPerRecord = 64;  // s8: negative n means 2^-n bytes
constexpr size_t kClustersPerIndex = 68;   // s8, same rule
constexpr size_t kSerial = 72;             // u64
constexpr size_t kChecksum = 80;           // u32
constexpr size_t kBootCode = 84;           // 426
constexpr size_t kEndMarker = 510;         // u16, 0xAA55
constexpr size_t kSize = 512;

static_assert(kOem == kJump + 3 && kBytesPerSector == kOem + 8);
static_assert(kSectorsPerCluster == kBytesPerSector + 2 &&
              kReservedSectors == kSectorsPerCluster + 1);
static_assert(kMedia == kUnused1 + 5 && kSectorsPerTrack == kUnused2 + 2);
static_assert(kHiddenSectors == kHeads + 2 && kTotalSectors == kUnused4 + 4);
static_assert(kMftLcn == kTotalSectors + 8 && kMftMirrLcn == kMftLcn + 8);
static_assert(kClustersPerRecord == kMftMirrLcn + 8 && kClustersPerIndex == kClustersPerRecord + 4);
static_assert(kSerial == kClustersPerIndex + 4 && kChecksum == kSerial + 8);
static_assert(kBootCode == kChecksum + 4 && kEndMarker == kBootCode + 426);
static_assert(kSize == kEndMarker + 2);

constexpr uint16_t kEndMarkerValue = 0xAA55;
}  // namespace ntfs_boot

// The boot sector's fields as numbers.
struct NtfsBootFields {
    uint16_t bytesPerSector;
    uint8_t sectorsPerCluster;  // raw byte
    uint64_t totalSectors;
    uint64_t mftLcn;
    uint64_t mftMirrLcn;
    int8_t clustersPerRecord;  // raw
    int8_t clustersPerIndex;   // raw
    uint64_t serial;
    uint16_t endMarker;
};

inline NtfsBootFields LoadNtfsBoot(const uint8_t* p) {
    using namespace ntfs_boot;
    NtfsBootFields f{};
    f.bytesPerSector = NtfsLoad16(p, kBytesPerSector);
    f.sectorsPerCluster = NtfsLoad8(p, kSectorsPerCluster);
    f.totalSectors = NtfsLoad64(p, kTotalSectors);
    f.mftLcn = NtfsLoad64(p, kMftLcn);
    f.mftMirrLcn = NtfsLoad64(p, kMftMirrLcn);
    f.clustersPerRecord = static_cast<int8_t>(NtfsLoad8(p, kClustersPerRecord));
    f.clustersPerIndex = static_cast<int8_t>(NtfsLoad8(p, kClustersPerIndex));
    f.serial = NtfsLoad64(p, kSerial);
    f.endMarker = NtfsLoad16(p, kEndMarker);
    return f;
}

// Multi-sector protected record header ("FILE", "INDX", "RSTR", "RCRD").
namespace ntfs_msh {
constexpr size_t kSignature = 0;  // 4
constexpr size_t kUsaOffset = 4;  // u16
constexpr size_t kUsaCount = 6;   // u16: 1 + strides
constexpr size_t kSize = 8;
static_assert(kUsaOffset == kSignature + 4 && kUsaCount == kUsaOffset + 2 &&
              kSize == kUsaCount + 2);

// The update sequence protects the last two bytes of every 512-byte stride,
// whatever the sector size.
constexpr uint32_t kStride = 512;
}  // namespace ntfs_msh

constexpr uint32_t kNtfsSigFile = 0x454C4946;  // "FILE"
constexpr uint32_t kNtfsSigBaad = 0x44414142;  // "BAAD"
constexpr uint32_t kNtfsSigIndx = 0x58444E49;  // "INDX"

// MFT record header.
namespace ntfs_rec {
constexpr size_t kSignature = 0;        // 4
constexpr size_t kUsaOffset = 4;        // u16
constexpr size_t kUsaCount = 6;         // u16
constexpr size_t kLsn = 8;              // u64
constexpr size_t kSequence = 16;        // u16
constexpr size_t kLinkCount = 18;       // u16
constexpr size_t kAttrOffset = 20;      // u16
constexpr size_t kFlags = 22;           // u16
constexpr size_t kBytesInUse = 24;      // u32
constexpr size_t kBytesAllocated = 28;  // u32
constexpr size_t kBaseRef = 32;         // MFTReference
constexpr size_t kNextInstance = 40;    // u16
constexpr size_t kUsa = 42;             // the array when the offset is 42
constexpr size_t kRecordNumber = 44;    // u32, when the array offset is 48 or more
constexpr size_t kMinUsaOffset = 42;

static_assert(kLsn == kUsaCount + 2 && kSequence == kLsn + 8 && kLinkCount == kSequence + 2);
static_assert(kAttrOffset == kLinkCount + 2 && kFlags == kAttrOffset + 2);
static_assert(kBytesInUse == kFlags + 2 && kBytesAllocated == kBytesInUse + 4);
static_assert(kBaseRef == kBytesAllocated + 4 && kNextInstance == kBaseRef + 8);
static_assert(kUsa == kNextInstance + 2 && kRecordNumber == kUsa + 2);

constexpr uint16_t kFlagInUse = 0x1;
constexpr uint16_t kFlagDirectory = 0x2;
}  // namespace ntfs_rec

// End of the attribute sequence.
constexpr uint32_t kNtfsEndMarker = 0xFFFFFFFF;

// 8-byte reference to an MFT record.
struct MFTReference {
    uint32_t number;
    uint16_t high;  // high part of the record number, written 0
    uint16_t sequence;

    static constexpr size_t kNumber = 0;
    static constexpr size_t kHigh = 4;
    static constexpr size_t kSequence = 6;
    static constexpr size_t kSize = 8;

    static MFTReference Load(const uint8_t* p) {
        return MFTReference{NtfsLoad32(p, kNumber), NtfsLoad16(p, kHigh), NtfsLoad16(p, kSequence)};
    }
    void Store(uint8_t* p) const {
        NtfsStore32(p, kNumber, number);
        NtfsStore16(p, kHigh, high);
        NtfsStore16(p, kSequence, sequence);
    }
    static MFTReference FromU64(uint64_t v) {
        return MFTReference{uint32_t(v), uint16_t(v >> 32), uint16_t(v >> 48)};
    }
    uint64_t ToU64() const {
        return uint64_t{number} | uint64_t{high} << 32 | uint64_t{sequence} << 48;
    }
};
static_assert(sizeof(MFTReference) == MFTReference::kSize);
static_assert(MFTReference::kHigh == MFTReference::kNumber + 4 &&
              MFTReference::kSequence == MFTReference::kHigh + 2);

// Attribute header.
namespace ntfs_attr {
constexpr size_t kType = 0;         // u32
constexpr size_t kLength = 4;       // u32, multiple of 8
constexpr size_t kNonResident = 8;  // u8
constexpr size_t kNameLength = 9;   // u8, UTF-16 units
constexpr size_t kNameOffset = 10;  // u16
constexpr size_t kFlags = 12;       // u16
constexpr size_t kInstance = 14;    // u16
// Resident form.
constexpr size_t kValueLength = 16;    // u32
constexpr size_t kValueOffset = 20;    // u16
constexpr size_t kResidentFlags = 22;  // u8
constexpr size_t kResidentPad = 23;    // u8
constexpr size_t kResidentSize = 24;
// Non-resident form.
constexpr size_t kLowestVcn = 16;        // u64
constexpr size_t kHighestVcn = 24;       // u64
constexpr size_t kPairsOffset = 32;      // u16
constexpr size_t kCompressionUnit = 34;  // u8
constexpr size_t kReserved = 35;         // 5
constexpr size_t kAllocatedSize = 40;    // u64
constexpr size_t kDataSize = 48;         // u64
constexpr size_t kValidSize = 56;        // u64
constexpr size_t kTotalAllocated = 64;   // u64, first segment of compressed or sparse
constexpr size_t kNonResidentSize = 64;
constexpr size_t kNonResidentCompressedSize = 72;
constexpr size_t kCommonSize = 16;

static_assert(kLength == kType + 4 && kNonResident == kLength + 4 &&
              kNameLength == kNonResident + 1);
static_assert(kNameOffset == kNameLength + 1 && kFlags == kNameOffset + 2 &&
              kInstance == kFlags + 2);
static_assert(kValueLength == kInstance + 2 && kValueOffset == kValueLength + 4);
static_assert(kResidentFlags == kValueOffset + 2 && kResidentSize == kResidentPad + 1);
static_assert(kLowestVcn == kCommonSize && kHighestVcn == kLowestVcn + 8);
static_assert(kPairsOffset == kHighestVcn + 8 && kCompressionUnit == kPairsOffset + 2);
static_assert(kAllocatedSize == kReserved + 5 && kDataSize == kAllocatedSize + 8);
static_assert(kValidSize == kDataSize + 8 && kTotalAllocated == kValidSize + 8);
static_assert(kNonResidentSize == kTotalAllocated &&
              kNonResidentCompressedSize == kTotalAllocated + 8);

constexpr uint16_t kFlagCompressed = 0x0001;
constexpr uint16_t kFlagCompressionMask = 0x00FF;
constexpr uint16_t kFlagEncrypted = 0x4000;
constexpr uint16_t kFlagSparse = 0x8000;
constexpr uint8_t kResidentIndexed = 0x1;
}  // namespace ntfs_attr

// Attribute type codes.
enum NtfsAttrType : uint32_t {
    kAttrStandardInformation = 0x10,
    kAttrAttributeList = 0x20,
    kAttrFileName = 0x30,
    kAttrObjectId = 0x40,
    kAttrSecurityDescriptor = 0x50,
    kAttrVolumeName = 0x60,
    kAttrVolumeInformation = 0x70,
    kAttrData = 0x80,
    kAttrIndexRoot = 0x90,
    kAttrIndexAllocation = 0xA0,
    kAttrBitmap = 0xB0,
    kAttrReparsePoint = 0xC0,
    kAttrEaInformation = 0xD0,
    kAttrEa = 0xE0,
    kAttrLoggedUtilityStream = 0x100,
    kAttrEnd = 0xFFFFFFFF,
};

// Types that never leave the record.
inline bool IsAlwaysResidentType(uint32_t type) {
    switch (type) {
        case kAttrStandardInformation:
        case kAttrFileName:
        case kAttrObjectId:
        case kAttrVolumeName:
        case kAttrVolumeInformation:
        case kAttrIndexRoot:
        case kAttrEaInformation:
            return true;
        default:
            return false;
    }
}

// $STANDARD_INFORMATION value: 48 bytes before NTFS 3.0, 72 from it.
namespace ntfs_si {
constexpr size_t kCreation = 0;         // u64, 100 ns since 1601
constexpr size_t kModification = 8;     // u64
constexpr size_t kMftChange = 16;       // u64
constexpr size_t kAccess = 24;          // u64
constexpr size_t kFileAttributes = 32;  // u32
constexpr size_t kMaxVersions = 36;     // u32
constexpr size_t kVersion = 40;         // u32
constexpr size_t kClassId = 44;         // u32
constexpr size_t kSizeV1 = 48;
constexpr size_t kOwnerId = 48;       // u32
constexpr size_t kSecurityId = 52;    // u32
constexpr size_t kQuotaCharged = 56;  // u64
constexpr size_t kUsn = 64;           // u64
constexpr size_t kSizeV3 = 72;
static_assert(kModification == kCreation + 8 && kMftChange == kModification + 8);
static_assert(kAccess == kMftChange + 8 && kFileAttributes == kAccess + 8);
static_assert(kMaxVersions == kFileAttributes + 4 && kVersion == kMaxVersions + 4);
static_assert(kClassId == kVersion + 4 && kSizeV1 == kClassId + 4 && kOwnerId == kSizeV1);
static_assert(kSecurityId == kOwnerId + 4 && kQuotaCharged == kSecurityId + 4);
static_assert(kUsn == kQuotaCharged + 8 && kSizeV3 == kUsn + 8);
}  // namespace ntfs_si

// File attribute bits of $STANDARD_INFORMATION and $FILE_NAME.
namespace ntfs_fa {
constexpr uint32_t kReadOnly = 0x1;
constexpr uint32_t kHidden = 0x2;
constexpr uint32_t kSystem = 0x4;
constexpr uint32_t kArchive = 0x20;
constexpr uint32_t kDevice = 0x40;
constexpr uint32_t kSparse = 0x200;
constexpr uint32_t kReparse = 0x400;
constexpr uint32_t kCompressed = 0x800;
constexpr uint32_t kEncrypted = 0x4000;
constexpr uint32_t kDirectoryIndex = 0x10000000;  // $FILE_NAME only
}  // namespace ntfs_fa

// $FILE_NAME value.
namespace ntfs_fn {
constexpr size_t kParent = 0;           // MFTReference
constexpr size_t kCreation = 8;         // u64
constexpr size_t kModification = 16;    // u64
constexpr size_t kMftChange = 24;       // u64
constexpr size_t kAccess = 32;          // u64
constexpr size_t kAllocatedSize = 40;   // u64
constexpr size_t kDataSize = 48;        // u64
constexpr size_t kFileAttributes = 56;  // u32
constexpr size_t kReparseOrEa = 60;     // u32
constexpr size_t kNameLength = 64;      // u8, UTF-16 units
constexpr size_t kNamespace = 65;       // u8
constexpr size_t kName = 66;            // UTF-16
constexpr size_t kHeaderSize = 66;
constexpr uint32_t kMaxNameLength = 255;
static_assert(kCreation == kParent + MFTReference::kSize && kModification == kCreation + 8);
static_assert(kMftChange == kModification + 8 && kAccess == kMftChange + 8);
static_assert(kAllocatedSize == kAccess + 8 && kDataSize == kAllocatedSize + 8);
static_assert(kFileAttributes == kDataSize + 8 && kReparseOrEa == kFileAttributes + 4);
static_assert(kNameLength == kReparseOrEa + 4 && kNamespace == kNameLength + 1);
static_assert(kName == kNamespace + 1 && kHeaderSize == kName);

constexpr uint8_t kNamespacePosix = 0;
constexpr uint8_t kNamespaceWin32 = 1;
constexpr uint8_t kNamespaceDos = 2;
constexpr uint8_t kNamespaceWin32AndDos = 3;
}  // namespace ntfs_fn

// $ATTRIBUTE_LIST entry.
namespace ntfs_al {
constexpr size_t kType = 0;        // u32
constexpr size_t kLength = 4;      // u16, multiple of 8
constexpr size_t kNameLength = 6;  // u8
constexpr size_t kNameOffset = 7;  // u8
constexpr size_t kLowestVcn = 8;   // u64
constexpr size_t kReference = 16;  // MFTReference of the record holding the attribute
constexpr size_t kInstance = 24;   // u16
constexpr size_t kName = 26;       // UTF-16
constexpr size_t kHeaderSize = 26;
static_assert(kLength == kType + 4 && kNameLength == kLength + 2 && kNameOffset == kNameLength + 1);
static_assert(kLowestVcn == kNameOffset + 1 && kReference == kLowestVcn + 8);
static_assert(kInstance == kReference + MFTReference::kSize && kName == kInstance + 2);
static_assert(kHeaderSize == kName);
}  // namespace ntfs_al

}  // namespace VOZD
