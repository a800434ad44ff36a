// The records of the acts that change or examine partitions and disks, and
// the small query records. Callers build them by byte offset: the small ones
// are packed structs, copied in and out whole; the large ones are byte
// records reached by named offsets.
#pragma once

#include <cstddef>
#include <cstdint>

#include "act_records.h"

#pragma pack(push, 1)

// Act 129: a partition of a disk by start, address or number.
struct _PART_FIND_INFO {
    uint32_t primary;  // non-zero: a primary partition by number
    uint32_t number;   // out: the relative number when found by place
    uint64_t start;
    uint64_t address;
    uint64_t diskHandle;
    uint64_t partHandle;  // out
    uint32_t findFlags;   // bit 0 by start even at 0, bit 1 by address even at 0
};
static_assert(sizeof(_PART_FIND_INFO) == 44);
static_assert(offsetof(_PART_FIND_INFO, start) == 8);
static_assert(offsetof(_PART_FIND_INFO, address) == 16);
static_assert(offsetof(_PART_FIND_INFO, diskHandle) == 24);
static_assert(offsetof(_PART_FIND_INFO, partHandle) == 32);
static_assert(offsetof(_PART_FIND_INFO, findFlags) == 40);

// Acts 302 and 313: an object's handle and identifier, one from the other.
using _OBJ_ID_QUERY = _OBJ_REF;

// Act 21: the handle of a disk by its number.
struct _DISK_HANDLE_INFO {
    uint32_t diskNumber;
    uint64_t diskHandle;  // out
};
static_assert(sizeof(_DISK_HANDLE_INFO) == 12);
static_assert(offsetof(_DISK_HANDLE_INFO, diskHandle) == 4);

// Acts 327 (a partition) and 36 (a disk).
struct _OBJ_CHECK_INFO {
    _OBJ_REF object;
    // 327: bit 0 fix errors, bit 1 scan for bad sectors, bit 2 dump the
    // check. 36: non-zero repairs the layout.
    uint32_t checkFlags;
};
static_assert(sizeof(_OBJ_CHECK_INFO) == 168);
static_assert(offsetof(_OBJ_CHECK_INFO, checkFlags) == 164);
inline constexpr uint32_t kCheckFix = 0x1;
inline constexpr uint32_t kCheckBadSectors = 0x2;
inline constexpr uint32_t kCheckDump = 0x4;

// Act 513.
struct _MOVE_PARTITION_INFO {
    uint16_t moveFlags;  // kMove* below
    uint8_t reserved2[2];
    uint64_t NewStart;
    uint64_t NewSize;
    _OBJ_REF partition;  // its handle is 0 again once the act returns
    uint32_t exactStart;
};
static_assert(sizeof(_MOVE_PARTITION_INFO) == 188);
static_assert(offsetof(_MOVE_PARTITION_INFO, NewStart) == 4);
static_assert(offsetof(_MOVE_PARTITION_INFO, NewSize) == 12);
static_assert(offsetof(_MOVE_PARTITION_INFO, partition) == 20);
static_assert(offsetof(_MOVE_PARTITION_INFO, exactStart) == 184);
inline constexpr uint16_t kMoveSurfaceTest = 0x1;
inline constexpr uint16_t kMoveOneToOne = 0x2;
inline constexpr uint16_t kMoveRight = 0x4;
inline constexpr uint16_t kMoveLeft = 0x8;
inline constexpr uint16_t kMoveAutoresize = 0x10;
inline constexpr uint16_t kMoveResizeExtended = 0x20;

// Acts 543 (the limits; 208 bytes carry the denial reason) and 544 (204
// bytes).
struct _REDISTRIBUTE_INFO {
    _OBJ_REF partition;  // the left partition
    uint64_t partner;    // out, 543
    uint64_t minSize;    // out, 543
    uint64_t maxSize;    // out, 543
    uint64_t NewSize;    // in, 544
    uint32_t fat32Limit;  // out, 544 in virtual mode
    uint32_t ResizeOnlyLeftPartition;
    uint32_t deniedReason;  // out, 543 with a 208-byte record
};
static_assert(sizeof(_REDISTRIBUTE_INFO) == 208);
static_assert(offsetof(_REDISTRIBUTE_INFO, partner) == 164);
static_assert(offsetof(_REDISTRIBUTE_INFO, minSize) == 172);
static_assert(offsetof(_REDISTRIBUTE_INFO, maxSize) == 180);
static_assert(offsetof(_REDISTRIBUTE_INFO, NewSize) == 188);
static_assert(offsetof(_REDISTRIBUTE_INFO, fat32Limit) == 196);
static_assert(offsetof(_REDISTRIBUTE_INFO, ResizeOnlyLeftPartition) == 200);
static_assert(offsetof(_REDISTRIBUTE_INFO, deniedReason) == 204);
inline constexpr size_t kRedistributeQuerySize = 208;
inline constexpr size_t kRedistributeSize = 204;

// Act 382: the computer's disks, with its system and Backup Haven
// partitions; zero-filled by the act.
struct PCHandle__ {
    uint8_t disksCount;
    uint64_t systemPartition;
    uint64_t bhPartition;
    uint64_t disks[128];
};
static_assert(sizeof(PCHandle__) == 1041);
static_assert(offsetof(PCHandle__, systemPartition) == 1);
static_assert(offsetof(PCHandle__, bhPartition) == 9);
static_assert(offsetof(PCHandle__, disks) == 17);

// Act 341 (and 349, which only fills the count).
struct _GPT_TO_MBR_INFO {
    _OBJ_REF disk;
    uint8_t PrimariesNumber;
};
static_assert(sizeof(_GPT_TO_MBR_INFO) == 165);

// Act 346.
struct _INSTALL_OS_INFO {
    _OBJ_REF target;
    uint32_t keepMac;
    uint64_t windowsPartitionSize;
};
static_assert(sizeof(_INSTALL_OS_INFO) == 176);
static_assert(offsetof(_INSTALL_OS_INFO, windowsPartitionSize) == 168);

// The disk-layout act: the partitioning style an empty disk is to take.
struct _DISK_LAYOUT {
    _OBJ_REF disk;
    uint8_t style;        // 0 MBR, 1 GPT
    uint8_t dynamicKind;  // 0 for a basic disk
};
static_assert(sizeof(_DISK_LAYOUT) == 166);
static_assert(offsetof(_DISK_LAYOUT, style) == 164);

// Act 20: the disk and the 512-byte sector that replaces its MBR.
struct _SUBSTITUTE_MBR_INFO {
    _OBJ_REF disk;
    uint8_t mbr[512];
};
static_assert(sizeof(_SUBSTITUTE_MBR_INFO) == 676);

// Act 303: handle, then the identifier after a gap.
struct _DYNAMIC_TO_BASIC_INFO {
    uint64_t diskHandle;
    uint8_t PrimaryNumber;
    uint8_t reserved9[7];
    ObjID_tag diskId;
};
static_assert(sizeof(_DYNAMIC_TO_BASIC_INFO) == 172);
static_assert(offsetof(_DYNAMIC_TO_BASIC_INFO, diskId) == 16);

// Acts 26 and 33.
struct _MIGRATE_DISK_INFO {
    _OBJ_REF source;
    _OBJ_REF target;
    uint64_t NewSize;
    uint32_t migrateFlags;  // bit 0 surface test, 1 verify, 2 delete free spaces,
                            // 3 copy identifiers, 4 shadow copy, 5 retain
    uint32_t HBOptions;
    uint8_t tempDrive;
};
static_assert(sizeof(_MIGRATE_DISK_INFO) == 345);
static_assert(offsetof(_MIGRATE_DISK_INFO, NewSize) == 328);
static_assert(offsetof(_MIGRATE_DISK_INFO, HBOptions) == 340);

// Act 187.
struct _ALIGN_PARTITION_INFO {
    _OBJ_REF partition;
    uint32_t heads;
    uint32_t trackSize;
    uint32_t logicalSectorAlign;
    uint32_t optimize;
    uint32_t useHotpat;
    uint8_t CheckFsPolicy;  // 0 never, 1 once, 2 always
    uint8_t RestartPolicy;  // 0 off, 1 fast, 2 safe
};
static_assert(sizeof(_ALIGN_PARTITION_INFO) == 186);
static_assert(offsetof(_ALIGN_PARTITION_INFO, CheckFsPolicy) == 184);

// Act 525: a disk and its extents (start, size) from offset 168.
struct _DISK_EXTENTS_INFO {
    _OBJ_REF disk;
    uint32_t extentsNumber;
};
static_assert(sizeof(_DISK_EXTENTS_INFO) == 168);

#pragma pack(pop)

// Act 515, 6455 bytes.
struct _CREATE_PARTITION_INFO : rec::ByteRecord<6455> {
    static constexpr size_t kOffTarget = 0;  // _OBJ_REF: the disk or free block
    static constexpr size_t kOffNewPartition = 164;  // out
    static constexpr size_t kOffStart = 172;
    static constexpr size_t kOffSize = 180;
    static constexpr size_t kOffFlags = 188;  // kCreate* below
    static constexpr size_t kOffRecoveryOptions = 192;  // VSR_OPTIONS, 5824 bytes
    static constexpr size_t kRecoveryOptionsSize = 5824;
    static constexpr size_t kOffBootTarget = 6016;  // _OBJ_REF
    static constexpr size_t kOffBootStart = 6180;
    static constexpr size_t kOffBootSize = 6188;
    static constexpr size_t kOffHavenParams = 6196;
    static constexpr size_t kHavenParamsSize = 259;
};
static_assert(sizeof(_CREATE_PARTITION_INFO) == 6455);
static_assert(_CREATE_PARTITION_INFO::kOffRecoveryOptions +
                  _CREATE_PARTITION_INFO::kRecoveryOptionsSize ==
              _CREATE_PARTITION_INFO::kOffBootTarget);
static_assert(_CREATE_PARTITION_INFO::kOffBootTarget + sizeof(_OBJ_REF) ==
              _CREATE_PARTITION_INFO::kOffBootStart);
static_assert(_CREATE_PARTITION_INFO::kOffHavenParams + _CREATE_PARTITION_INFO::kHavenParamsSize ==
              sizeof(_CREATE_PARTITION_INFO));
inline constexpr uint8_t kCreateExtended = 0x01;
inline constexpr uint8_t kCreatePrimary = 0x02;
inline constexpr uint8_t kCreateLogical = 0x04;
inline constexpr uint8_t kCreateBackupHaven = 0x08;
inline constexpr uint8_t kCreateBootableBackupHaven = 0x10;
inline constexpr uint8_t kCreateAutoResizeExtended = 0x20;
inline constexpr uint8_t kCreateAsIs = 0x80;

// Acts 516 and 517, 6322 bytes.
struct _FORMAT_PARTITION_INFO : rec::ByteRecord<6322> {
    static constexpr size_t kOffPartition = 0;  // _OBJ_REF
    static constexpr size_t kOffFlags = 164;    // kFormat* below
    static constexpr size_t kOffFsType = 168;   // FsTypeCode
    static constexpr size_t kOffClusterSize = 169;
    static constexpr size_t kOffParam1 = 173;  // partition record word 1112
    static constexpr size_t kOffParam2 = 177;  // word 1108
    static constexpr size_t kOffParam3 = 181;  // word 1116
    static constexpr size_t kOffBootSize = 185;
    static constexpr size_t kOffParam4 = 189;  // word 1096
    static constexpr size_t kOffParam5 = 193;  // word 1092
    static constexpr size_t kOffRootSize = 197;
    static constexpr size_t kOffParam6 = 201;  // word 1104
    static constexpr size_t kOffParam7 = 205;  // word 1100
    static constexpr size_t kOffFatCount = 209;
    static constexpr size_t kOffDefaultFlags = 213;  // ACT_FLAGS, out (517)
    static constexpr size_t kOffVolumeLabel = 229;
    static constexpr size_t kVolumeLabelSize = 259;
    static constexpr size_t kOffLabelMax = 488;
    static constexpr size_t kOffRecoveryOptions = 489;  // VSR_OPTIONS
    static constexpr size_t kOffFsLibraryVersion = 6313;
    static constexpr size_t kOffFormatExtras = 6314;  // u32[2]
};
static_assert(sizeof(_FORMAT_PARTITION_INFO) == 6322);
static_assert(_FORMAT_PARTITION_INFO::kOffFatCount + 4 == _FORMAT_PARTITION_INFO::kOffDefaultFlags);
static_assert(_FORMAT_PARTITION_INFO::kOffDefaultFlags + sizeof(ACT_FLAGS) ==
              _FORMAT_PARTITION_INFO::kOffVolumeLabel);
static_assert(_FORMAT_PARTITION_INFO::kOffVolumeLabel + _FORMAT_PARTITION_INFO::kVolumeLabelSize ==
              _FORMAT_PARTITION_INFO::kOffLabelMax);
static_assert(_FORMAT_PARTITION_INFO::kOffRecoveryOptions +
                  _CREATE_PARTITION_INFO::kRecoveryOptionsSize ==
              _FORMAT_PARTITION_INFO::kOffFsLibraryVersion);
static_assert(_FORMAT_PARTITION_INFO::kOffFormatExtras + 8 == sizeof(_FORMAT_PARTITION_INFO));
inline constexpr uint32_t kFormatSurfaceTest = 0x1;
inline constexpr uint32_t kFormatActionBit33 = 0x2;
inline constexpr uint32_t kFormatBootable = 0x4;
inline constexpr uint32_t kFormatHidden = 0x8;
inline constexpr uint32_t kFormatExtras = 0x10;

// Acts 1, 32 and 152: at least 8630 bytes, the inline lists from 8629.
struct _COPY_INFO : rec::ByteRecord<8630> {
    static constexpr size_t kOffSource = 0;  // _OBJ_REF
    static constexpr size_t kOffTarget = 164;
    static constexpr size_t kOffNewStart = 328;
    static constexpr size_t kOffNewSize = 336;
    static constexpr size_t kOffOptions = 344;      // option bits 0-31
    static constexpr size_t kOffOptionsHigh = 348;  // option bits 32-47
    static constexpr size_t kOffHBOptions = 352;
    static constexpr size_t kOffTempDrive = 356;
    static constexpr size_t kOffMinSizeWithExcludes = 357;
    static constexpr size_t kOffTargetIndex = 2208;   // _STUB_FILE_INFO
    static constexpr size_t kOffCopyTestFile = 4067;  // _STUB_FILE_INFO
    static constexpr size_t kFileInfoSize = 1843;
    static constexpr size_t kOffCustomFs = 5910;  // FsTypeCode, 0xFF none
    static constexpr size_t kOffCredentials = 5911;  // _NetCredentials, 654 bytes
    static constexpr size_t kOffSrcSubDir = 6565;
    static constexpr size_t kOffDstSubDir = 7589;
    static constexpr size_t kSubDirSize = 1024;
    static constexpr size_t kOffCopyMasksLength = 8613;
    static constexpr size_t kOffWritersLength = 8617;
    static constexpr size_t kOffExcludeLength = 8625;
    static constexpr size_t kOffExcludeMasks = 8629;
};
// 16 reserved bytes lie between the two file locators.
static_assert(_COPY_INFO::kOffTargetIndex + _COPY_INFO::kFileInfoSize + 16 ==
              _COPY_INFO::kOffCopyTestFile);
static_assert(_COPY_INFO::kOffCopyTestFile + _COPY_INFO::kFileInfoSize == _COPY_INFO::kOffCustomFs);
static_assert(_COPY_INFO::kOffCredentials + 654 == _COPY_INFO::kOffSrcSubDir);
static_assert(_COPY_INFO::kOffSrcSubDir + _COPY_INFO::kSubDirSize == _COPY_INFO::kOffDstSubDir);
static_assert(_COPY_INFO::kOffDstSubDir + _COPY_INFO::kSubDirSize ==
              _COPY_INFO::kOffCopyMasksLength);
static_assert(_COPY_INFO::kOffExcludeMasks + 1 == sizeof(_COPY_INFO));

// Act 30: 5923 bytes and a 241-byte entry for each partition.
struct ACT_COPY_DISK_IOSTRUCT : rec::ByteRecord<5923> {
    static constexpr size_t kOffSource = 4;  // _OBJ_REF
    static constexpr size_t kOffTarget = 168;
    static constexpr size_t kOffNewStart = 332;
    static constexpr size_t kOffNewSize = 340;
    static constexpr size_t kOffOptions = 348;  // u16
    static constexpr size_t kOffHBOptions = 352;
    static constexpr size_t kOffTempDrive = 356;
    static constexpr size_t kOffAlignment = 357;
    static constexpr size_t kOffSectorsPerTrack = 358;
    static constexpr size_t kOffTracksPerCylinder = 362;
    static constexpr size_t kOffTargetIndex = 2209;
    static constexpr size_t kOffCopyTestFile = 4052;
    static constexpr size_t kOffDiskExcludeMasks = 5895;    // custom-list identifier
    static constexpr size_t kOffDiskExcludeWriters = 5911;  // custom-list identifier
    static constexpr size_t kOffPartitionsNumber = 5919;
    static constexpr size_t kOffPartitions = 5923;
    // One partition entry.
    static constexpr size_t kEntrySize = 241;
    static constexpr size_t kEntryOptions = 188;  // u16
    static constexpr size_t kEntryExcludeMasks = 208;
    static constexpr size_t kEntryExcludeWriters = 216;
    static constexpr size_t kEntryFileMasks = 233;
};
static_assert(ACT_COPY_DISK_IOSTRUCT::kOffCopyTestFile + _COPY_INFO::kFileInfoSize ==
              ACT_COPY_DISK_IOSTRUCT::kOffDiskExcludeMasks);
static_assert(ACT_COPY_DISK_IOSTRUCT::kOffPartitionsNumber + 4 ==
              ACT_COPY_DISK_IOSTRUCT::kOffPartitions);
static_assert(ACT_COPY_DISK_IOSTRUCT::kEntryFileMasks + 8 == ACT_COPY_DISK_IOSTRUCT::kEntrySize);
