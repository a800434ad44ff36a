// Windows boot configuration (BCD) stores: finding, updating, adding and
// removing the boot entries that name a partition, and a dump of a whole
// store into the engine log. A store is a registry hive; every call takes
// its file as a reg::RegApi (a RegFile, or any other), opens it, works and
// closes it. A call that changes the store writes it only when every step
// succeeded, and returns the result of that write.
//
// Results are 0 or a registry code; besides those, 0xC0000034 nothing
// matched for a removal, 0xC000009A out of memory, 0xC0000102 a malformed
// identifier cache, 0x8000001A an exhausted one.
#pragma once

#include <cstddef>
#include <cstdint>

// The device record of a device element that names a partition (88 bytes,
// little-endian). An element longer than 88 bytes carries it 52 bytes in.
#pragma pack(push, 1)
struct BcdPartDevice {
    uint8_t zero0[16];
    // 6 for a partition. A 64-bit 8 here (deviceType 8, zero20 0) marks a
    // device that stands for any partition: presence queries count it as a
    // match, updates leave it alone.
    uint32_t deviceType;
    uint32_t zero20;
    uint32_t length;  // of what follows offset 16: 72
    uint32_t zero28;
    // MBR: the partition's start in bytes (u64) and 8 zero bytes; GPT: the
    // partition GUID.
    uint8_t partition[16];
    uint32_t zero48;
    uint32_t partitionStyle;  // 1 MBR, 0 GPT
    // MBR: the disk signature (u32) and 12 zero bytes; GPT: the disk GUID.
    uint8_t disk[16];
    uint8_t zero72[16];
};
#pragma pack(pop)
static_assert(sizeof(BcdPartDevice) == 88);
static_assert(offsetof(BcdPartDevice, deviceType) == 16);
static_assert(offsetof(BcdPartDevice, length) == 24);
static_assert(offsetof(BcdPartDevice, partition) == 32);
static_assert(offsetof(BcdPartDevice, partitionStyle) == 52);
static_assert(offsetof(BcdPartDevice, disk) == 56);

inline constexpr uint32_t kBcdDevicePartition = 6;
inline constexpr uint32_t kBcdDeviceAny = 8;
inline constexpr uint32_t kBcdStyleGpt = 0;
inline constexpr uint32_t kBcdStyleMbr = 1;
// Where an element longer than the record carries it.
inline constexpr uint32_t kBcdDeviceOffsetInLong = 52;

// The kind of Windows an entry is made for; as a filter 11 selects legacy
// loaders and any other nonzero value Windows loaders.
enum BCD_BOOT_TYPE : uint32_t {
    BCD_BOOT_ANY = 0,
    BCD_BOOT_VISTA = 1,
    BCD_BOOT_SERVER_2008 = 2,
    BCD_BOOT_WIN7 = 3,
    BCD_BOOT_SERVER_2008_R2 = 4,
    BCD_BOOT_WIN8 = 5,
    BCD_BOOT_SERVER_2012 = 6,
    BCD_BOOT_WIN81 = 7,
    BCD_BOOT_SERVER_2012_R2 = 8,
    BCD_BOOT_WIN10 = 9,
    BCD_BOOT_SERVER_2016 = 10,
    BCD_BOOT_LEGACY = 11,
};

// Called for each device element found, with the element's bytes inside
// the loaded store and their number: 88 or more for a partition record, 46
// for a location element (only under a type filter), which holds no
// partition record. A callback reads no further than `length`, may change
// the record in place and returns nonzero when it did.
using BcdDeviceCallback = int32_t (*)(BcdPartDevice* device, uint32_t length, void* context);

// Walks the device elements "11000001", "21000001" and "31000003" of every
// object (the boot manager's unless skipped; its changes are not counted),
// of the kind `filter` selects (BCD_BOOT_ANY: all). *changed (may be null)
// counts the records the callback changed.
uint32_t EnumerateBootDevices(void* file, BcdDeviceCallback callback, void* context,
                              bool skipBootManager, BCD_BOOT_TYPE filter, uint32_t* changed,
                              void* unused);

uint32_t BcdIsMbrPartitionIn(void* file, uint32_t signature, uint64_t start, BCD_BOOT_TYPE kind,
                             int32_t* found);
uint32_t BcdIsGptPartitionIn(void* file, const uint8_t* diskGuid, const uint8_t* partGuid,
                             BCD_BOOT_TYPE kind, int32_t* found);
// Rewrites every record naming the old partition. *count (may be null)
// counts those outside the boot manager; *second is only zeroed.
uint32_t BcdUpdateMbrBootEntry(void* file, uint32_t oldSignature, uint32_t newSignature,
                               uint64_t oldStart, uint64_t newStart, uint32_t* count,
                               uint32_t* second);
uint32_t BcdUpdateGptBootEntry(void* file, const uint8_t* oldDiskGuid, const uint8_t* newDiskGuid,
                               const uint8_t* oldPartGuid, const uint8_t* newPartGuid,
                               uint32_t* count, uint32_t* second);
uint32_t BcdAddMbrBootEntry(void* file, uint32_t signature, uint64_t start, BCD_BOOT_TYPE kind);
uint32_t BcdAddGptBootEntry(void* file, const uint8_t* diskGuid, const uint8_t* partGuid,
                            BCD_BOOT_TYPE kind);
// A firmware boot manager entry. An all-zero *objectGuid is replaced by a
// new identifier, which the caller gets back.
uint32_t BcdAddGptBootEntryForEfiNvram(void* file, const uint8_t* diskGuid, const uint8_t* partGuid,
                                       uint32_t diskNumber, int32_t entryOnly, uint8_t* objectGuid);
uint32_t BcdRemoveMbrBootEntry(void* file, uint32_t signature, uint64_t start);
uint32_t BcdRemoveGptBootEntry(void* file, const uint8_t* diskGuid, const uint8_t* partGuid);
uint32_t TraceBcd(void* file);

extern "C" {
// EnumerateBootDevices skipping the boot manager, without a filter.
uint32_t BCD_External_EnumerateBootDevices(void* file, BcdDeviceCallback callback, void* context,
                                           uint32_t* changed, void* unused);
uint32_t BCD_External_IsMbrPartitionInBcd(void* file, uint32_t signature, uint64_t start,
                                          BCD_BOOT_TYPE kind, int32_t* found);
uint32_t BCD_External_IsGptPartitionInBcd(void* file, const uint8_t* diskGuid,
                                          const uint8_t* partGuid, BCD_BOOT_TYPE kind,
                                          int32_t* found);
uint32_t BCD_External_UpdateMbrPartitionInBcd(void* file, uint32_t oldSignature,
                                              uint32_t newSignature, uint64_t oldStart,
                                              uint64_t newStart, uint32_t* count, uint32_t* second);
uint32_t BCD_External_UpdateGptPartitionInBcd(void* file, const uint8_t* oldDiskGuid,
                                              const uint8_t* newDiskGuid,
                                              const uint8_t* oldPartGuid,
                                              const uint8_t* newPartGuid, uint32_t* count,
                                              uint32_t* second);
uint32_t BCD_External_AddMbrPartitionInBcd(void* file, uint32_t signature, uint64_t start,
                                           BCD_BOOT_TYPE kind);
uint32_t BCD_External_AddGptPartitionInBcd(void* file, const uint8_t* diskGuid,
                                           const uint8_t* partGuid, BCD_BOOT_TYPE kind);
uint32_t BCD_External_AddGptPartitionInBcdForEfiNvram(void* file, const uint8_t* diskGuid,
                                                      const uint8_t* partGuid, uint32_t diskNumber,
                                                      int32_t entryOnly, uint8_t* objectGuid);
uint32_t BCD_External_RemoveMbrPartitionInBcd(void* file, uint32_t signature, uint64_t start);
uint32_t BCD_External_RemoveGptPartitionInBcd(void* file, const uint8_t* diskGuid,
                                              const uint8_t* partGuid);
uint32_t BCD_External_TraceBcd(void* file);
}
