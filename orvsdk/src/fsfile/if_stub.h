// The engine's functions for the index file of a file-level partition
// backup: its block device and index file, the partition blocks ("Prt:")
// and signature blocks ("Sig:") written into it, and the search for the
// source partition of an incremental backup. Results are engine codes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "stub1/act_records.h"
#include "stub1/stub_file_info.h"

namespace api {
class IDeviceRWBlock;
class IIndexFile;
}  // namespace api

class CPartition;
class CModelRoot;
struct RWBlockCredentials;

namespace IF_Stub {

// Index file open modes.
enum IF_FMODE : uint32_t {
    IF_READ = 0,   // the existing file, read-only
    IF_WRITE = 1,  // for writing, created when missing
    // any other value: the existing file for writing
};

#pragma pack(push, 1)
// Where a partition lay: its identifier, first sector, length in sectors
// and sector size.
struct IF_PartLocator {
    ObjID_tag id;
    uint64_t start;
    uint64_t length;
    uint32_t sectorSize;
};
#pragma pack(pop)
static_assert(sizeof(IF_PartLocator) == 176);

// Little-endian tags.
inline constexpr uint32_t kTagPart = 0x3A747250;  // "Prt:"
inline constexpr uint32_t kTagSign = 0x3A676953;  // "Sig:"

// Partition block, 5270 bytes; every byte not listed is zero.
inline constexpr size_t kPartBlockSize = 5270;
inline constexpr uint32_t kPartVersion = 0x20110201;  // older blocks are skipped
inline constexpr size_t kOffTag = 0;
inline constexpr size_t kOffOne = 8;        // 1
inline constexpr size_t kOffBodySize = 16;  // kBlockBodySize
inline constexpr size_t kOffVersion = 32;
inline constexpr size_t kOffFsType = 160;     // information byte 368
inline constexpr size_t kOffMbrType = 161;    // information byte 1463
inline constexpr size_t kOffPartFlags = 162;  // information word 1138 (u64)
inline constexpr size_t kOffPartWord = 170;   // information word 1162 (u32)
inline constexpr size_t kOffLocator = 174;    // IF_PartLocator of the partition
inline constexpr size_t kOffLocatorStart = kOffLocator + offsetof(IF_PartLocator, start);
inline constexpr size_t kOffArcId1 = 606;
inline constexpr size_t kOffArcId2 = 610;
inline constexpr size_t kOffSrcLocator = 742;  // IF_PartLocator of the source
inline constexpr uint32_t kBlockBodySize = 5238;
// Bit of the information flags that makes the length the one at 417.
inline constexpr uint64_t kPartFlagLongLength = 0x400;

// Signature block, 300 bytes: the same head with its own data size, then
// the value.
inline constexpr size_t kSignBlockSize = 300;
inline constexpr uint32_t kSignVersion = 0x20160216;  // older blocks are skipped
inline constexpr size_t kOffSignValue = 164;          // u64
inline constexpr uint32_t kSignBodySize = kSignBlockSize - 32;

// An incremental backup's request for its source partition.
struct IF_IncRequest {
    uint32_t flags;        // kIncHasFile required; kIncById: match the archive identifier
    _STUB_FILE_INFO file;  // the index file of the previous backup
};
inline constexpr uint32_t kIncById = 0x1;
inline constexpr uint32_t kIncHasFile = 0x4;

// The block device of an index file: the file at `path` (on `host` when
// given), or for an empty path the index file of the backup a virtual-disk
// partition lives in. `createNew` makes a new file, else the existing one
// is opened (and created when missing with `createIfMissing`).
uint32_t IF_GetRWBlock(CPartition* partition, const char* path, CPartition* host,
                       const RWBlockCredentials* credentials, api::IDeviceRWBlock** out,
                       bool writable, bool createIfMissing, bool createNew);

// Opens a backup's index file: its block device and the index file over
// it, both handed to the caller. On failure neither is left.
uint32_t IF_GetFile(CModelRoot* manager, CPartition* partition, const _STUB_FILE_INFO* locator,
                    uint32_t mode, api::IDeviceRWBlock** block, api::IIndexFile** index);

// Appends the partition's block; the source locator defaults to the
// partition's own, the archive identifier is kept only when both words are
// non-zero.
uint32_t IF_WritePart(api::IIndexFile* index, CPartition* partition, const IF_PartLocator* source,
                      uint32_t arcId1, uint32_t arcId2);

// Save: appends a signature block with the value. Check: 0 when a
// signature block of the current version carries the value. A value of 0
// does nothing and answers 0.
uint32_t IF_SaveLoadIndexSign(bool save, api::IIndexFile* index, uint64_t value);

// The partition block of an index file that matches the identifier words
// (when both are non-zero) or else the first sector; its source locator
// goes to `source` when given.
uint32_t IF_FindPartBlock(api::IIndexFile* index, uint32_t arcId1, uint32_t arcId2, uint64_t start,
                          IF_PartLocator* source);

// The source partition of an incremental backup of `partition`, found in
// the index file the request names.
uint32_t IF_GetSrcPart(CModelRoot* manager, CPartition** source, CPartition* partition,
                       const IF_IncRequest* request);

// The engine setting the index key is derived from: 8 bytes, "ORVIDX01"
// unless set, the same wherever index files are written and read. The key
// it gives protects nothing (anyone can derive it). Null restores the
// default.
void IF_SetIndexKeyMaterial(const uint8_t* material);
const uint8_t* IF_GetIndexKeyMaterial();

}  // namespace IF_Stub
