// Control codes of a mounted file system and the records they exchange.
// Every driver's IoControl takes a code, an input, an output and a returned
// length; object-based codes begin their input with the driver's open object.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/api/message.h"

namespace api {
class IRestartSaver;
}

namespace VOZD {

enum FsIoControlCode : uint64_t {
    kIoGetFsType = 1,
    kIoGetVolumeBitmap = 10,
    kIoGetFsVersion = 11,
    kIoGetBytesPerVolume = 12,
    kIoGetVolumeLcn2Lbo = 13,
    kIoGetVolumeLbo2Lcn = 14,
    kIoGetDirty = 16,
    kIoSetDirty = 17,
    kIoClearDirty = 18,
    kIoGetFatBoot = 19,
    kIoGetVolumeInfo = 21,
    kIoGet8Dot3 = 22,
    kIoQueryFsExtend = 29,
    kIoFsExtend = 30,
    kIoFsResetLog = 31,
    kIoFsWipe = 32,
    kIoQueryFsShrink = 33,
    kIoFsShrink = 34,
    kIoFsMarkUsed = 35,
    kIoFsMarkFree = 36,
    kIoFsSieve = 38,
    kIoGetBadBlocks = 40,
    kIoSetBadBlocks = 41,
    kIoTrimRange = 44,
    kIoGetRetrievalPointers = 51,
    kIoSetRetrievalPointers = 53,
    kIoGetCompression = 55,
    kIoSetCompression = 57,
    kIoGetSparse = 59,
    kIoSetSparse = 61,
    kIoGetSecurityDesc = 63,
    kIoSetSecurityDesc = 65,
    kIoMoveFile = 67,
    kIoGetTimes = 73,
    kIoSetTimes = 75,
    kIoIsMetaFile = 77,
    kIoSetShortName = 79,
    kIoGetObjectId = 83,
    kIoSetObjectId = 85,
    kIoDeleteObjectId = 87,
    kIoGetSizes = 89,
    kIoSetValidData = 91,
    kIoSetZeroData = 93,
    kIoGetAttributes = 95,
    kIoGetReparsePoint = 97,
    kIoSetAttributes = 99,
    kIoGetStreams = 121,
    kIoSetStreams = 123,
    kIoReadStream = 125,
    kIoWriteStream = 127,
    kIoCreateStream = 129,
    kIoDeleteStream = 131,
    kIoSetStreamSize = 133,
    kIoOpenFork = 140,
    kIoGetRawRecord = 151,
    kIoGetRawRecordNum = 152,
    kIoGetMftZone = 153,
    kIoGetNtfsInfo = 154,
    kIoMftCompact = 155,
    kIoGetNtfsEntriesCount = 157,
    kIoMftDefrag = 158,
    kIoGetNtfsNames = 159,
    kIoForeignType = 280,
    kIoGetInodeNames = 512,
    kIoGetInodesCount = 513,
};

#pragma pack(push, 1)

// Counters a volume keeps from its mount (control code 19); the
// defragmenter copies the same record.
struct VOZD_FILESYSTEM_STATISTICS {
    uint64_t fileReadBytes;
    uint64_t fileWriteBytes;
    uint64_t metaReadBytes;   // FAT fragments, partial clusters, sectors, fixed root
    uint64_t metaWriteBytes;  // the same, boot and FSInfo sectors
    uint64_t fileReads;
    uint64_t deviceReads;
    uint64_t fileWrites;
    uint64_t deviceWrites;
    uint64_t metaReads;
    uint64_t metaWrites;
    uint64_t creates;
    uint64_t createsSucceeded;
    uint64_t createsFailed;
    uint8_t reserved[208];
    uint16_t fsType;
    uint16_t version;
    uint8_t pad[4];
};
static_assert(sizeof(VOZD_FILESYSTEM_STATISTICS) == 320);
static_assert(offsetof(VOZD_FILESYSTEM_STATISTICS, fsType) == 312);

// Extents of a file from a virtual cluster on (codes 51 and 53).
struct RETRIEVAL_POINTERS_BUFFER {
    uint32_t ExtentCount;
    uint32_t StartingVcn;
    struct {
        uint32_t NextVcn;  // where this extent ends
        uint32_t Lcn;      // where it begins on the volume
    } Extents[1];
};
static_assert(sizeof(RETRIEVAL_POINTERS_BUFFER) == 16);

// Code 21, zero-filled by the driver.
struct VOZD_VOLUME_INFO {
    char fsName[16];  // a driver may put a 4-byte signature and its own 12 bytes here
    char label[128];  // UTF-8, terminated within the field
    uint64_t serial;
    uint64_t lastByteOffset;
    uint64_t maxSize32;  // reachable with 32-bit cluster numbers
    uint64_t limit2;
    uint32_t maxNameLength;
    uint32_t flags;
    uint64_t objectCount;
    uint64_t further;
};
static_assert(sizeof(VOZD_VOLUME_INFO) == 200);
static_assert(offsetof(VOZD_VOLUME_INFO, serial) == 144);
static_assert(offsetof(VOZD_VOLUME_INFO, maxNameLength) == 176);
static_assert(offsetof(VOZD_VOLUME_INFO, flags) == 180);

// VOZD_VOLUME_INFO flags.
inline constexpr uint32_t kVolCaseSensitive = 0x1;
inline constexpr uint32_t kVolCasePreserved = 0x2;
inline constexpr uint32_t kVolUnicodeNames = 0x4;
inline constexpr uint32_t kVolReadOnly = 0x80000;
inline constexpr uint32_t kVolLogNotReplayed = 0x40000000;
inline constexpr uint32_t kVolNotClean = 0x80000000;

// Code 29.
struct VOZD_EXTEND_INFO {
    uint64_t maxSize;  // bytes
};

// Code 30. The device must already have the new size.
// The resize records end with the restart saver that records the change
// (null: none); a record cut before it, as older callers send, has none.
struct VOZD_FS_EXTEND {
    uint64_t newSize;  // bytes
    api::IMessage* sink;
    uint64_t verify;  // non-zero: read-check the added space first
    api::IRestartSaver* saver;
    static constexpr size_t kLeastBytes = 24;
};
static_assert(sizeof(VOZD_FS_EXTEND) == 32);
static_assert(offsetof(VOZD_FS_EXTEND, sink) == 8);
static_assert(offsetof(VOZD_FS_EXTEND, verify) == 16);
static_assert(offsetof(VOZD_FS_EXTEND, saver) == 24);

// Code 33; its optional input is one 64-bit mode word.
struct VOZD_SHRINK_INFO {
    uint64_t minSize;  // bytes
};
// The fast limit: the end of the last used cluster, nothing moved.
inline constexpr uint64_t kQueryShrinkFastLimit = 0x1;

// Code 34. Shorter input asks the driver to shrink to its own limit.
struct VOZD_FS_SHRINK {
    api::IMessage* sink;
    uint64_t options;  // kShrink* below; only the low byte is the drivers'
    uint64_t newSize;  // bytes
    api::IRestartSaver* saver;
    static constexpr size_t kLeastBytes = 24;
};
static_assert(sizeof(VOZD_FS_SHRINK) == 32);
static_assert(offsetof(VOZD_FS_SHRINK, options) == 8);
static_assert(offsetof(VOZD_FS_SHRINK, newSize) == 16);
static_assert(offsetof(VOZD_FS_SHRINK, saver) == 24);

// VOZD_FS_SHRINK option bits, the same for the engine that asks and every
// driver that shrinks.
inline constexpr uint64_t kShrinkFastOnly = 0x1;     // fail rather than move data
inline constexpr uint64_t kShrinkJournalTest = 0x2;  // HFS+
inline constexpr uint64_t kShrinkReportNames = 0x4;  // name each file whose blocks move
// No restart saver records the shrink: the driver closes its own journal
// for it instead.
inline constexpr uint64_t kShrinkNoRestartSaver = 0x8;
inline constexpr uint64_t kShrinkDriverOptions = 0xFF;

// The request record of a control code, copied from its input: false when
// there is none or it is shorter than the record (than its older, shorter
// form for a record that names one in kLeastBytes; the fields past the
// input are then zero).
template <class Request>
bool ReadRequest(const void* in, size_t inLength, Request* request) {
    size_t least = sizeof(Request);
    if constexpr (requires { Request::kLeastBytes; }) {
        least = Request::kLeastBytes;
    }
    if (in == nullptr || inLength < least) {
        return false;
    }
    std::memset(static_cast<void*>(request), 0, sizeof(Request));
    std::memcpy(static_cast<void*>(request), in, std::min(inLength, sizeof(Request)));
    return true;
}

#pragma pack(pop)

}  // namespace VOZD
