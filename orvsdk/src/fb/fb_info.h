// The record in which every layer describes a file, folder or stream, and
// the record of the volume that carries it.
#pragma once

#include <cstdint>

#include "fb/fb_types.h"

namespace FB {

// Attribute bits of FILE_INFO (the engine's own set).
inline constexpr uint32_t FB_ATTR_SYSTEM = 0x001;
inline constexpr uint32_t FB_ATTR_HIDDEN = 0x002;
inline constexpr uint32_t FB_ATTR_READONLY = 0x004;
inline constexpr uint32_t FB_ATTR_ARCHIVE = 0x008;
inline constexpr uint32_t FB_ATTR_DIRECTORY = 0x010;
// The object is an alternate data stream of a file.
inline constexpr uint32_t FB_ATTR_STREAM = 0x020;
// The file has alternate data streams.
inline constexpr uint32_t FB_ATTR_HAS_STREAMS = 0x040;
inline constexpr uint32_t FB_ATTR_COMPRESSED = 0x080;
inline constexpr uint32_t FB_ATTR_ENCRYPTED = 0x100;
// The root of its volume (the copy routine clears system, hidden, read-only).
inline constexpr uint32_t FB_ATTR_VOLUME_ROOT = 0x200;
// A folder whose own information is applied after its descendants.
inline constexpr uint32_t FB_ATTR_DEFERRED_INFO = 0x400;
// The backup root "*/".
inline constexpr uint32_t FB_ATTR_BACKUP_ROOT = FB_ATTR_DIRECTORY | FB_ATTR_VOLUME_ROOT;

// origin marker: the record was read from a backup's data file.
inline constexpr uint32_t FB_ORIGIN_FROM_DATA_FILE = 16;
// origin flags: the parent backup serves the object (data already plain).
inline constexpr uint32_t FB_ORIGIN_FLAG_PARENT = 0x4;

inline constexpr uint32_t kFileInfoStamp = 185;
inline constexpr uint32_t kVolumeInfoStamp = 44;

struct FILE_INFO {
    uint32_t size = kFileInfoStamp;  // 185 when valid; 0 after ClearFileInfo
    String path;                     // full engine path; a folder's ends with the separator
    uint64_t creationTime = 0;       // DATE; POSIX objects give the status-change time
    uint64_t modificationTime = 0;
    uint64_t accessTime = 0;
    uint32_t attributes = 0;      // FB_ATTR_*
    uint32_t descendants = 0;     // streams stored for a file; entries below for a folder
    uint64_t dataSize = 0;        // 0 for a folder
    uint64_t compressedSize = 0;  // bytes in the data file
    uint64_t dataOffset = 0;      // position in the data file
    uint32_t linkCount = 0;       // 1 for a stream, 0 from POSIX objects
    uint8_t reserved[16] = {};
    uint32_t originMarker = 0;  // FB_ORIGIN_FROM_DATA_FILE or 0
    uint32_t reservedWord = 0;
    uint64_t reservedQuad = 0;
    uint32_t aclCompressedSize = 0;   // bytes of the security descriptor block
    uint32_t parentLookupResult = 0;  // result of the lookup in the parent backup
    uint32_t status = 0;              // result of reading this information (0 valid)
    uint8_t dataStored = 0;           // the data lies in this backup's own data file
    String volumePart;                // volume or root part of path
    String pathInVolume;              // the rest of path
    uint32_t originFlags = 0;         // FB_ORIGIN_FLAG_*; carried unchanged
};

struct VOLUME_INFO {
    uint32_t size = kVolumeInfoStamp;  // 44 when valid
    String volumeName;                 // "/" for a POSIX tree
    uint32_t volumeFlags = 0;          // 0x4: can hold alternate streams
    uint64_t reservedQuad = 0;
    uint32_t maxPathLength = 0;  // 260 for POSIX trees, 0 inside a backup
};

// Stamp 0, every number from the creation time through the data stored flag
// 0; the strings stay. Null is ignored.
void ClearFileInfo(FILE_INFO* info);

// 0 for a record stamped 185, kFbInvalidPointer for null, else kFbInvalidArg.
uint32_t CheckFileInfo(const FILE_INFO* info);
// The same for 44.
uint32_t CheckVolumeInfo(const VOLUME_INFO* info);

}  // namespace FB
