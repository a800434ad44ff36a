// Files inside volumes that the engine's own file-system drivers mount.
#pragma once

#include "archive/na_file.h"

namespace api {
class IDeviceRWBlock;
}

class CPartition;

// A buffered, unopened file object over the volume on a block device, or
// null when the volume cannot be bound.
CNAFile* CreateVozdFile(api::IDeviceRWBlock* device);

// A buffered, unopened file object on a partition's volume, or null.
CNAFile* CreateOrvVozdFile(CPartition* partition, int readOnly);

// The directory search over a partition's volume. The record is filled
// from the library's file information; bytes of it not listed stay as the
// caller set them.
#pragma pack(push, 1)
struct VozdFindRecord {
    uint32_t attributes;  // 0x1 read-only, 0x10 directory, ...
    uint32_t flags;
    uint64_t creationTime;  // 100 ns since 1601-01-01 UTC
    uint64_t accessTime;
    uint64_t writeTime;
    uint64_t size;
    uint8_t name[514];  // as the library gives it (UTF-8 for kind 1)
    uint8_t reserved554[1534];
    uint8_t altName[24];
    uint8_t nameKind;
    uint8_t altNameKind;
};
#pragma pack(pop)
static_assert(sizeof(VozdFindRecord) == 2114);

inline constexpr uint32_t kVozdAttrDirectory = 0x10;

// Starts a search of `mask` (a path whose last component is the mask; "/*"
// lists the root). The partition's volume block stays borrowed until
// FindCloseVozd; on failure it is returned at once. 0 and the first entry,
// 0x10060 for a missing partition or record, else the partition's error
// or the library's mapped code.
uint32_t FindFirstVozd(CPartition* partition, const char* mask, VozdFindRecord* record,
                       void** handle);
uint32_t FindNextVozd(const char* mask, void* handle, VozdFindRecord* record);
// Ends the search and returns the partition's volume block.
uint32_t FindCloseVozd(CPartition* partition, void* handle);
