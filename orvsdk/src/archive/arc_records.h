// The stored records of a sector archive: the volume header, the block
// header, the archive parameters and the disk information record, with the
// archive and password callbacks. All little-endian and packed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "archive/imgref.h"
#include "orv/acts.h"

#pragma pack(push, 1)

// Volume header at offset 0 of every part; the variable area, the
// reference area and the reserved tail follow the fixed part.
struct IMGHDR {
    uint8_t magic[4];            // "VImg"
    uint32_t version;            // 0x30001 in new archives
    uint32_t engineVersion;      // caller's
    uint32_t headerLength;       // the whole header
    uint64_t creationTime;       // seconds since 1970 UTC
    uint32_t sectorsPerBlock;    // largest block; a power of two for direct access
    uint8_t kind;                // archive kind; 5: no base archive is opened
    uint32_t legacyFirstSector;  // up to 0x20010
    uint32_t sectorCount;        // sectors of the part
    uint8_t refCount;            // records in the reference area
    uint8_t archFlags;           // kArcFlag*
    uint8_t partFlags;           // kPartFlag*
    uint64_t firstSector;        // above 0x20010; all ones: no range kept
    uint32_t varLength;          // variable area after the fixed part
    char comment[64];
    uint8_t keyCheck[100];  // key blob of an encrypted archive
    ARCHIV_GUID guid;
    ARCHIV_GUID baseGuid;
    uint32_t optionFlags;  // kOpt*
    uint32_t tailLength;   // reserved tail at the header's end
    uint8_t sectorShift;   // 0 means 9
    uint8_t level;         // compression level at creation
    uint8_t reserved[998];

    static constexpr uint32_t kFixedSize = 1240;
    static constexpr uint32_t kVersion = 0x30001;
    static constexpr uint32_t kMaxVersion = 0x3FFFF;
    static constexpr uint64_t kNoRange = ~uint64_t{0};

    static constexpr uint8_t kArcFlagCompressed = 0x01;
    static constexpr uint8_t kArcFlagEncrypted = 0x02;
    static constexpr uint8_t kArcFlagOne2One = 0x04;
    static constexpr uint8_t kArcFlagNotIncrement = 0x40;  // must be clear in an increment
    static constexpr uint8_t kArcFlagIncrement = 0x80;

    static constexpr uint8_t kPartFlagFirst = 0x01;
    static constexpr uint8_t kPartFlagFirstRef = 0x20;
    static constexpr uint8_t kPartFlagNextRef = 0x40;

    static constexpr uint32_t kOptSigned = 0x01;
    static constexpr uint32_t kOptReportStored = 0x02;

    static constexpr uint8_t kKindComplex = 5;
};

// Block header; its data follows (Unit: sectors per unit × sector size).
struct imgblk_ {
    uint16_t magic;  // "VB"
    uint8_t flags;   // kFlag*, type in bits 5 to 7
    uint32_t legacyStart;
    uint32_t units;
    uint32_t dataSize;  // before compression
    uint8_t reserved1[8];
    uint8_t signature[8];  // CRC-32 of the data in the first 4 bytes
    uint8_t level;
    uint8_t legacySectorsPerUnit;
    uint8_t flags2;  // kFlag2*
    uint64_t start;  // with kFlagStart64
    uint32_t sectorsPerUnit;
    uint8_t reserved2[49];

    static constexpr uint16_t kMagic = 0x4256;
    static constexpr uint32_t kSize = 95;

    static constexpr uint8_t kFlagCompressed = 0x01;
    static constexpr uint8_t kFlagBitmap = 0x04;
    static constexpr uint8_t kFlagBitmap2 = 0x08;
    static constexpr uint8_t kFlagStart64 = 0x10;
    static constexpr uint8_t kTypeMask = 0xE0;

    static constexpr uint8_t kTypeData = 0;
    static constexpr uint8_t kTypeLink = 1;
    static constexpr uint8_t kTypeEnd = 3;
    static constexpr uint8_t kTypeFiller = 4;
    static constexpr uint8_t kTypeAborted = 5;

    static constexpr uint8_t kFlag2StandAlone = 0x01;
    static constexpr uint8_t kFlag2Delta = 0x02;

    uint8_t Type() const { return uint8_t(flags >> 5); }
    void SetType(uint8_t type) { flags = uint8_t((flags & ~kTypeMask) | (type << 5)); }
    uint64_t Start() const { return (flags & kFlagStart64) != 0 ? start : legacyStart; }
    // The normalised sectors per unit (never 0).
    uint32_t SectorsPerUnit() const {
        return sectorsPerUnit != 0         ? sectorsPerUnit
               : legacySectorsPerUnit != 0 ? legacySectorsPerUnit
                                           : 1;
    }
    // Delta flag set, no bitmap: the block carries no bytes after its header.
    bool HeaderOnly() const { return (flags2 & kFlag2Delta) != 0 && (flags & kFlagBitmap) == 0; }
};

// Free-space question to the archive callback (code 11).
struct arcfreespace_ {
    const imgref_* ref;
    uint64_t freeBytes;
};

// The archive callback: (code, argument, context, result, extra). Only the
// low 8 bits of the code matter; codes kArcCb*.
using ArchiveCallback = uint32_t (*)(uint32_t code, void* arg, void* context, void* result,
                                     void* extra);
// Non-zero once it has stored the key in the 14-byte buffer.
using PasswordCallback = uint32_t (*)(uint8_t* key, uint32_t one, void* context);

inline constexpr uint32_t kArcCbNextPart = 0;
inline constexpr uint32_t kArcCbFindPart = 2;
inline constexpr uint32_t kArcCbCreateFile = 4;
inline constexpr uint32_t kArcCbCreateMediaFile = 5;
inline constexpr uint32_t kArcCbBadSignature = 6;
inline constexpr uint32_t kArcCbPartStarted = 7;
inline constexpr uint32_t kArcCbPartOpened = 8;
inline constexpr uint32_t kArcCbBeforeWrite = 9;
inline constexpr uint32_t kArcCbAfterRead = 10;
inline constexpr uint32_t kArcCbFreeSpace = 11;
inline constexpr uint32_t kArcCbNewMedia = 12;
inline constexpr uint32_t kArcCbFindBase = 13;

// Reference kinds the container writes; media types it tells apart.
inline constexpr uint8_t kRefKindFirstPart = 0;
inline constexpr uint8_t kRefKindNextPart = 1;
inline constexpr uint8_t kRefKindBase = 10;
inline constexpr uint8_t kRefMediaFile = 0;
inline constexpr uint8_t kRefMediaCd = 1;
inline constexpr uint8_t kRefMediaDvd = 2;
inline constexpr uint8_t kRefMediaVolumeFile = 3;
inline constexpr uint8_t kRefMediaNull = 4;
inline constexpr uint8_t kRefMediaDisk = 6;

// Archive parameters (the container keeps its own copy).
struct archprms_ {
    imgref_* ref;        // the first part's reference
    uint32_t partLimit;  // in sectors; kNoPartLimit = none
    uint8_t level;       // 0 none, 1 run-length, 2..9 zlib, 10 LZRW3
    uint8_t fromParent;  // 1: limit and level come from the parent
    ArchiveCallback callback;
    void* callbackContext;
    PasswordCallback passwordCallback;
    void* passwordContext;
    uint32_t readOnly;
    uint8_t key[14];  // first byte 0: no key

    static constexpr uint32_t kNoPartLimit = 0xFFFFFFFF;
    static constexpr uint8_t kLevelNone = 0;
    static constexpr uint8_t kLevelRle = 1;
    static constexpr uint8_t kLevelLzrw3 = 10;
};

// Disk information record (GetDiskInfo).
struct arcdiskinfo_ {
    uint32_t one;
    uint8_t partitionType;
    uint32_t sectorCount;
    uint32_t one2;
    uint32_t one2one;
    uint8_t sector0[512];
    uint8_t zero[1024];
};

#pragma pack(pop)

static_assert(sizeof(IMGHDR) == IMGHDR::kFixedSize);
static_assert(offsetof(IMGHDR, kind) == 28);
static_assert(offsetof(IMGHDR, firstSector) == 40);
static_assert(offsetof(IMGHDR, keyCheck) == 116);
static_assert(offsetof(IMGHDR, guid) == 216);
static_assert(offsetof(IMGHDR, sectorShift) == 240);
static_assert(sizeof(imgblk_) == imgblk_::kSize);
static_assert(offsetof(imgblk_, signature) == 23);
static_assert(offsetof(imgblk_, start) == 34);
static_assert(offsetof(imgblk_, sectorsPerUnit) == 42);
static_assert(sizeof(archprms_) == 64);
static_assert(offsetof(archprms_, key) == 50);
static_assert(sizeof(arcdiskinfo_) == 1553);
static_assert(offsetof(arcdiskinfo_, sector0) == 17);
