// Where a virtual drive lives, as act records and the disk information
// record carry it.
#pragma once

#include <cstddef>

#include "act_records.h"

// 1855 bytes. Kind 1: an image file, optionally on a partition of the disk
// model; kind 2: a disk of a virtualisation host.
struct _VIRTUAL_DRIVE_LOCATOR : rec::ByteRecord<1855> {
    static constexpr size_t kOffKind = 0;  // u32
    // Kind 1.
    static constexpr size_t kOffOnPartition = 4;  // u8: the path lies on a partition
    static constexpr size_t kOffPartition = 5;    // _OBJ_REF
    static constexpr size_t kOffFilePath = 169;
    static constexpr size_t kFilePathSize = 1024;
    // Kind 2.
    static constexpr size_t kOffServer = 4;
    static constexpr size_t kServerSize = 128;
    static constexpr size_t kOffPort = 132;  // u16
    static constexpr size_t kOffDisk = 906;
    static constexpr size_t kDiskSize = 260;
};
static_assert(sizeof(_VIRTUAL_DRIVE_LOCATOR) == 1855);
static_assert(_VIRTUAL_DRIVE_LOCATOR::kOffFilePath + _VIRTUAL_DRIVE_LOCATOR::kFilePathSize <= 1855);
static_assert(_DISK_INFO::kOffVirtualLocation + sizeof(_VIRTUAL_DRIVE_LOCATOR) <= 2337);

inline constexpr uint32_t kLocatorPath = 1;
inline constexpr uint32_t kLocatorHost = 2;
