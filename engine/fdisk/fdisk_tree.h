// The item tree of a computer's disks: the partitioning manager, the item
// interface with its numbered control codes and the records they exchange.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/api/log.h"
#include "core/api/memory.h"
#include "core/api/result.h"
#include "core/api/rwblock.h"
#include "fdisk/drive_layout.h"
#include "fdisk/gpt/hybrid_mbr.h"  // RETAIN_DISK of the retain codes

namespace fdisk {

class IFDiskManager;

enum FDISK_ITEM_TYPE : uint32_t {
    FDISK_ITEM_COMPUTER = 1,
    FDISK_ITEM_MBR_DISK = 2,
    FDISK_ITEM_MBR_PARTITION = 3,
    FDISK_ITEM_MBR_EXTENDED = 4,
    FDISK_ITEM_MBR_LOGICAL = 5,
    FDISK_ITEM_DYN_GROUP = 6,
    FDISK_ITEM_DYN_VOLUME = 7,
    FDISK_ITEM_DYN_PLEX = 8,
    FDISK_ITEM_DYN_PARTITION = 9,
    FDISK_ITEM_DYN_DISK = 10,
    FDISK_ITEM_SCO = 11,
    FDISK_ITEM_SCO_SLICE = 12,
    FDISK_ITEM_GPT_DISK = 13,
    FDISK_ITEM_GPT_PARTITION = 14,
    FDISK_ITEM_APT_DISK = 15,
    FDISK_ITEM_APT_PARTITION = 16,
    FDISK_ITEM_LVM_GROUP = 17,
    FDISK_ITEM_LVM_LV = 18,
    FDISK_ITEM_LVM_LE = 19,
    FDISK_ITEM_LVM_PE = 20,
    FDISK_ITEM_LVM_DISK = 22,
    FDISK_ITEM_VMFS_VOLUME = 23,
    FDISK_ITEM_VMFS_DEVICE = 24,
};

enum FDISK_IOCONTROL : uint32_t {
    FDISK_IOCTL_GET_INFO = 0x100,
    FDISK_IOCTL_REFRESH = 0x101,
    FDISK_IOCTL_GET_MODIFIED = 0x102,
    FDISK_IOCTL_GET_DISK_NUMBER = 0x103,
    FDISK_IOCTL_GET_SECTOR_SIZE = 0x104,
    FDISK_IOCTL_GET_POSITION = 0x105,
    FDISK_IOCTL_QUERY_RESIZE_MOVE = 0x106,
    FDISK_IOCTL_RESIZE_MOVE = 0x107,
    FDISK_IOCTL_TEST_RESIZE_MOVE = 0x108,
    FDISK_IOCTL_GROW = 0x109,
    FDISK_IOCTL_CAN_SET_TYPE = 0x10a,
    FDISK_IOCTL_SET_TYPE = 0x10b,
    FDISK_IOCTL_GET_CREATE_VOLUME = 0x10c,
    FDISK_IOCTL_GET_CREATE_VOLUME_BASIC = 0x10d,
    FDISK_IOCTL_CREATE_VOLUME_BASIC = 0x10f,
    FDISK_IOCTL_CAN_DELETE = 0x111,
    FDISK_IOCTL_DELETE = 0x112,
    FDISK_IOCTL_GET_EXTENTS = 0x113,
    FDISK_IOCTL_TRANSLATE = 0x114,
    FDISK_IOCTL_CAN_CONVERT_TO_MBR = 0x115,
    FDISK_IOCTL_CONVERT_TO_MBR = 0x116,
    FDISK_IOCTL_CAN_CONVERT_TO_GPT = 0x117,
    FDISK_IOCTL_CONVERT_TO_GPT = 0x118,
    FDISK_IOCTL_CAN_CONVERT_TO_APT = 0x119,
    FDISK_IOCTL_CONVERT_TO_APT = 0x11a,
    FDISK_IOCTL_CAN_CONVERT_TO_BASIC = 0x11b,
    FDISK_IOCTL_CONVERT_TO_BASIC = 0x11c,
    FDISK_IOCTL_CAN_CONVERT_TO_DYNAMIC = 0x11d,
    FDISK_IOCTL_CONVERT_TO_DYNAMIC = 0x11e,
    FDISK_IOCTL_CAN_RETAIN_GPT = 0x11f,
    FDISK_IOCTL_RETAIN_GPT = 0x120,
    FDISK_IOCTL_UNRETAIN_GPT = 0x121,
};

// FDISK_IOCTL_CONVERT_TO_MBR's u32 input (none: 0): bit 0 keeps the
// partitions. The GPT is then only tagged to yield to the MBR the caller
// commits, and the disk's item becomes an empty MBR item; without it the
// disk gets an empty MBR at once.
inline constexpr uint32_t kConvertKeepData = 1;

enum FDISK_NOTIFICATION : uint32_t {
    FDISK_NOTIFY_CHANGED = 0,
    FDISK_NOTIFY_RELEASED = 1,
};

enum BASIC_VOLUME_TYPE : uint32_t {
    BASIC_VOLUME_PRIMARY = 0,
    BASIC_VOLUME_EXTENDED = 1,
    BASIC_VOLUME_LOGICAL = 2,
};

// --- records of the control codes ---

struct FDISK_RESIZE_MOVE {
    int64_t StartDelta;  // change of the starting offset, bytes
    uint64_t NewLength;  // bytes
};
static_assert(sizeof(FDISK_RESIZE_MOVE) == 16);

struct FDISK_CREATE_VOLUME_BASIC {
    uint64_t Offset;  // inside the free block, bytes
    uint64_t Size;    // bytes; 0 takes SizeMiB
    uint32_t SizeMiB;
    uint32_t VolumeType;  // BASIC_VOLUME_TYPE
};
static_assert(sizeof(FDISK_CREATE_VOLUME_BASIC) == 24);
static_assert(offsetof(FDISK_CREATE_VOLUME_BASIC, SizeMiB) == 16);

struct FDISK_GET_CREATE_VOLUME {
    uint8_t CanCreate;
    uint8_t Reserved1;
    uint8_t Primary;
    uint8_t Extended;
    uint8_t Logical;
    uint8_t Reserved5;
};
static_assert(sizeof(FDISK_GET_CREATE_VOLUME) == 6);

struct FDISK_GET_CREATE_VOLUME_BASIC {
    uint64_t MinSize;
    uint64_t MaxSize;
};
static_assert(sizeof(FDISK_GET_CREATE_VOLUME_BASIC) == 16);

struct FDISK_POSITION {
    uint64_t StartSector;
    uint32_t DiskNumber;
    uint32_t Reserved;
};
static_assert(sizeof(FDISK_POSITION) == 16);

// Answer of FDISK_IOCTL_GET_EXTENTS.
struct FDISK_ITEM_EXTENT {
    uint32_t Count;  // 1
    uint32_t Reserved4;
    uint64_t Offset;
    uint64_t Length;
    uint32_t DiskNumber;
    uint32_t Reserved28;
};
static_assert(sizeof(FDISK_ITEM_EXTENT) == 32);
static_assert(offsetof(FDISK_ITEM_EXTENT, DiskNumber) == 24);

struct FDISK_TRANSLATE_IN {
    uint64_t Sector;  // relative to the item
    uint64_t Count;
};
static_assert(sizeof(FDISK_TRANSLATE_IN) == 16);

struct FDISK_TRANSLATE_OUT {
    uint32_t Count;  // 1
    uint32_t DiskNumber;
    uint64_t Sector;  // absolute
    uint64_t SectorCount;
    uint64_t Reserved;
};
static_assert(sizeof(FDISK_TRANSLATE_OUT) == 32);
static_assert(offsetof(FDISK_TRANSLATE_OUT, Sector) == 8);

// The disk ranges that hold partitioning metadata (GetFDiskExtents).
struct FDISK_EXTENT {
    uint64_t Offset;
    uint64_t Length;
};
struct FDISK_EXTENTS {
    uint32_t Count;
    uint32_t Reserved;
    FDISK_EXTENT Extent[1];
};
static_assert(offsetof(FDISK_EXTENTS, Extent) == 8);
static_assert(sizeof(FDISK_EXTENT) == 16);

// --- item information ---

struct FDISK_COMPUTER_INFO {
    uint32_t Devices;
    uint32_t LdmDisks;
    uint32_t GptDisks;
    uint32_t AptDisks;
    uint32_t LvmDisks;
    uint32_t VmfsDisks;
};
static_assert(sizeof(FDISK_COMPUTER_INFO) == 24);

struct FDISK_GPT_DISK_INFO {
    api::DISK_INFORMATION Disk;
    core::GUID DiskId;
    uint64_t StartingUsableOffset;
    uint64_t UsableLength;
    uint32_t MaxPartitionCount;
    uint32_t Reserved;
    uint32_t Retained;
    uint32_t Reserved2;
};
static_assert(sizeof(FDISK_GPT_DISK_INFO) == 208);
static_assert(offsetof(FDISK_GPT_DISK_INFO, Retained) == 200);

// The answer of GetInfo and FDISK_IOCTL_GET_INFO: the type, then the
// record of that type from byte 8. Only as many bytes as the type's
// minimum are written.
struct FDISK_ITEM {
    uint32_t ItemType;  // FDISK_ITEM_TYPE
    uint32_t Reserved;
    union {
        FDISK_COMPUTER_INFO Computer;
        FDISK_GPT_DISK_INFO GptDisk;
        api::PARTITION_INFORMATION_EX Partition;
        uint8_t Raw[296];
    };
};
static_assert(sizeof(FDISK_ITEM) == 304);
static_assert(offsetof(FDISK_ITEM, Computer) == 8);

// What the items of a dynamic-disk group answer from byte 8 of FDISK_ITEM,
// each its own fields, so that one record asked of a component and then of
// its disk holds both: a component its byte offset inside its disk's data
// area and its MBR slot byte, a disk its number, the first sector of its
// data area and a marker of -1 when the disk is missing.
struct FDISK_DYN_ITEM_INFO {
    uint64_t ComponentOffset;
    uint8_t SlotNumber;
    uint8_t Reserved9[3];
    uint32_t DiskNumber;
    uint64_t DataStart;
    int32_t Marker;
    uint32_t Reserved28;
};
static_assert(sizeof(FDISK_DYN_ITEM_INFO) == 32);

// Bytes of FDISK_ITEM that an item of the type writes.
inline constexpr size_t kComputerInfoSize = 32;
inline constexpr size_t kGptDiskInfoSize = 216;
inline constexpr size_t kGptPartitionInfoSize = 152;

// --- interfaces ---

// A user's observer of an item; the items call Notify only.
class IFDiskNotify {
public:
    virtual uint32_t AddRef() { return 0; }
    virtual uint32_t Release() { return 0; }
    virtual uint32_t GetRef() { return 0; }
    virtual void Notify(FDISK_NOTIFICATION code, void* data) = 0;

protected:
    ~IFDiskNotify() = default;
};

// An item of the tree. AddRef answers the count before the increment,
// Release the count after the decrement; the getters add no reference.
class IFDiskItem {
public:
    virtual uint32_t AddRef() = 0;
    virtual uint32_t Release() = 0;
    virtual uint32_t GetRef() = 0;
    virtual IFDiskItem* GetChild() = 0;
    virtual IFDiskItem* GetParent() = 0;
    virtual IFDiskItem* GetNext() = 0;
    virtual IFDiskItem* GetPrev() = 0;
    virtual IFDiskManager* GetFDiskManager() = 0;
    virtual api::Result AddNotify(IFDiskNotify* notify) = 0;
    virtual api::Result RemoveNotify(IFDiskNotify* notify) = 0;
    virtual api::Result CreateRWBlock(api::IDeviceRWBlock** out, bool readOnly) = 0;
    virtual api::Result IoCtl(uint32_t code, const void* in, size_t inSize, void* out,
                              size_t outSize, size_t* returned) = 0;
    virtual api::Result GetInfo(FDISK_ITEM* info) = 0;
    virtual ~IFDiskItem() = default;
    virtual api::IDeviceRWBlock* GetDiskRWBlock() = 0;
};

class IFDiskManager {
public:
    virtual uint32_t AddRef() = 0;
    virtual uint32_t Release() = 0;
    virtual uint32_t GetRef() = 0;
    virtual api::Result Refresh() = 0;
    virtual IFDiskItem* GetRootItem() = 0;
    virtual uint32_t GetFDiskVersion() = 0;
    virtual api::IDeviceRWBlock* GetDiskRW(uint32_t index) = 0;
    virtual api::Result GetDiskInfo(uint32_t index, api::DISK_INFORMATION* info) = 0;
    // `size` is the record's size in bytes.
    virtual api::Result GetFDiskExtents(uint32_t diskIndex, FDISK_EXTENTS* extents,
                                        uint64_t size) = 0;

protected:
    ~IFDiskManager() = default;
};

}  // namespace fdisk

// A manager over the caller's devices (which must outlive it); the caller
// holds one reference.
api::Result CreateFDisk(api::IDeviceRWBlock** devices, uint32_t count, api::IBaseMemoryManager* mm,
                        api::IBaseLog* log, fdisk::IFDiskManager** out);

// A block device over [start, start + length) of `device`. Reads and writes
// stay inside that window; a read-only window refuses writes.
api::Result CreatePartRWBlock(api::IDeviceRWBlock* device, api::IBaseMemoryManager* mm,
                              api::IBaseLog* log, uint64_t start, uint64_t length, bool readOnly,
                              api::IDeviceRWBlock** out);
