// The FAT12, FAT16 and FAT32 driver's entry points.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

#include "core/api/message.h"
#include "vozd/src/defrag_report.h"
#include "vozd/src/fs_ioctl.h"
#include "vozd/src/fs_object.h"
#include "vozd/src/fs_options.h"
#include "vozd/src/fs_records.h"
// The defragmenters' sort, declared here before it was shared.
#include "vozd/src/qsort_ex.h"

namespace VOZD {

#pragma pack(push, 1)
// The FAT12/16/32 boot sector with its BIOS parameter block, under the
// field names of the published FAT format description.
struct FatBootSector {
    uint8_t BS_jmpBoot[3];
    uint8_t BS_OEMName[8];
    uint16_t BPB_BytsPerSec;
    uint8_t BPB_SecPerClus;
    uint16_t BPB_RsvdSecCnt;
    uint8_t BPB_NumFATs;
    uint16_t BPB_RootEntCnt;
    uint16_t BPB_TotSec16;
    uint8_t BPB_Media;
    uint16_t BPB_FATSz16;
    uint16_t BPB_SecPerTrk;
    uint16_t BPB_NumHeads;
    uint32_t BPB_HiddSec;
    uint32_t BPB_TotSec32;
    union {
        struct {  // FAT12 and FAT16, from offset 36
            uint8_t BS_DrvNum;
            uint8_t BS_Reserved1;
            uint8_t BS_BootSig;
            uint32_t BS_VolID;
            uint8_t BS_VolLab[11];
            uint8_t BS_FilSysType[8];
            uint8_t BootCode[448];
        } fat16;
        struct {  // FAT32, from offset 36
            uint32_t BPB_FATSz32;
            uint16_t BPB_ExtFlags;
            uint16_t BPB_FSVer;
            uint32_t BPB_RootClus;
            uint16_t BPB_FSInfo;
            uint16_t BPB_BkBootSec;
            uint8_t BPB_Reserved[12];
            uint8_t BS_DrvNum;
            uint8_t BS_Reserved1;
            uint8_t BS_BootSig;
            uint32_t BS_VolID;
            uint8_t BS_VolLab[11];
            uint8_t BS_FilSysType[8];
            uint8_t BootCode[420];
        } fat32;
    };
    uint16_t Signature;  // 0xAA55
};
static_assert(sizeof(FatBootSector) == 512);

// The FAT32 FSInfo sector: a free-cluster count and a next-free hint,
// 0xFFFFFFFF each when unknown.
struct FAT32Info {
    uint32_t FSI_LeadSig;  // "RRaA"
    uint8_t FSI_Reserved1[480];
    uint32_t FSI_StrucSig;  // "rrAa"
    uint32_t FSI_Free_Count;
    uint32_t FSI_Nxt_Free;
    uint8_t FSI_Reserved2[12];
    uint32_t FSI_TrailSig;  // 0xAA550000
};
static_assert(sizeof(FAT32Info) == 512);
#pragma pack(pop)

// Both records are read and written in place: the host order must be the disk's.
static_assert(std::endian::native == std::endian::little);

inline constexpr uint32_t kFat32InfoLeadSig = 0x41615252;
inline constexpr uint32_t kFat32InfoStrucSig = 0x61417272;
inline constexpr uint32_t kFat32InfoTrailSig = 0xAA550000;

// A whole FSInfo sector with that free count and next-free hint.
void FillFat32InfoSector(FAT32Info* info, uint32_t freeCount, uint32_t nextFree,
                         api::IBaseMemoryManager* mm);

// A new unmounted volume object, null when memory runs out.
CFileSystem* CreateFsFat12(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm,
                           api::ITime* time, api::IBaseLog* log);
CFileSystem* CreateFsFat16(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm,
                           api::ITime* time, api::IBaseLog* log);
CFileSystem* CreateFsFat32(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm,
                           api::ITime* time, api::IBaseLog* log);

// The width a boot sector's parameters give (kFsFat12, kFsFat16 or
// kFsFat32, by the published cluster-count limits), 0 when they describe
// no FAT volume.
uint64_t FatTypeOfBoot(const uint8_t* sector, size_t length);

// The metadata bitmap of a FAT12, FAT16 or FAT32 volume (boot area, FATs,
// fixed root, directories), one bit per cluster-sized block from sector 0;
// the bitmap comes from `mm`. The `type`, `sink` and `flags` are not used.
Result FatGetVolumeMetaBitmap(uint64_t type, api::IBaseMemoryManager* mm,
                              api::IDeviceRWBlock* device, api::IMessage* sink, uint32_t flags,
                              uint8_t** bitmap, uint64_t* bits, uint32_t* clusterPower,
                              uint64_t* count);

// Checks a FAT12, FAT16 or FAT32 volume and writes nothing; findings go to
// the sink and set the summary's status to kCheckErrorsLeft.
// kErrNotRecognised when the device holds no FAT volume.
Result CheckFat(api::IBaseMemoryManager* mm, api::IDeviceRWBlock* device,
                api::IBaseStringManager* sm, api::ITime* time, api::IMessage* sink,
                api::IBaseLog* log, const OptCheck* options, CHKDSK_INFO* info);

// Layout arithmetic: the cluster count a FAT16 or FAT32 layout of `sectors`
// sectors gives, 0 when none fits the type. With `align` the system area
// ends on an 8-sector boundary (the root or reserved sectors grow). The
// returned layout always lies inside the sectors given.
uint32_t GetFat16Clusters(uint64_t sectors, uint32_t sectorsPerCluster, uint32_t fats,
                          uint32_t rootSectors, uint32_t sectorSize, bool align,
                          uint32_t* rootSectorsOut, uint32_t* fatSize);
uint32_t GetFat32Clusters(uint64_t sectors, uint32_t sectorsPerCluster, uint32_t fats,
                          uint32_t reserved, uint32_t sectorSize, bool align, uint32_t* reservedOut,
                          uint32_t* fatSize);
// The cluster sizes a FAT16 (type 4) or FAT32 (type 8) volume of that many
// sectors may have; false when none. `wish`: root sectors (FAT16) or
// reserved sectors (FAT32) wanted, may be null.
bool GetFatFormatParameters(uint64_t type, uint64_t sectors, uint32_t sectorSize,
                            api::IMessage* sink, t_FormatParams* params, uint32_t* wish);
// Smallest volume, in sectors, holding that many data clusters, files and
// directories.
Result GetFatMinSize(uint64_t type, uint16_t sectorSize, uint32_t clusterSize, uint64_t clusters,
                     uint64_t files, uint64_t directories, uint64_t* size);
// Writes a new FAT16 or FAT32 volume over the device. FAT12 is refused
// before any write.
Result FormatFat(uint64_t type, api::IBaseMemoryManager* mm, api::IDeviceRWBlock* device,
                 api::IBaseStringManager* sm, api::ITime* time, api::IMessage* sink,
                 api::IBaseLog* log, uint16_t sectorSize, uint32_t clusterSize, uint8_t labelKind,
                 const void* label, uint32_t labelLength, const t_BadBlock* badBlocks,
                 const OptFormat* options, const uint16_t* wish);
// The two in the form of the format dispatcher's table.
bool FatFormatParametersEntry(uint64_t type, uint64_t sectors, uint16_t sectorSize,
                              const OptFormat* options, api::IMessage* sink,
                              t_FormatParams* params);
Result FatFormatEntry(uint64_t type, api::IBaseMemoryManager* mm, api::IDeviceRWBlock* device,
                      api::IBaseStringManager* sm, api::ITime* time, api::IMessage* sink,
                      api::IBaseLog* log, uint16_t sectorSize, uint32_t clusterSize,
                      uint8_t labelKind, const void* label, uint32_t labelLength,
                      const t_BadBlock* badBlocks, const OptFormat* options);
// Defragments a FAT12, FAT16 or FAT32 volume (type bit): every file and
// directory in one run, packed from the first data cluster in the order of
// discovery or of the request's ordering bits. A volume already in that
// order is left unwritten. `request`, `sink`, `report` and `statistics`
// may be null.
Result FullFatDefrag(uint64_t type, api::IBaseMemoryManager* mm, api::IDeviceRWBlock* device,
                     api::IBaseStringManager* sm, api::ITime* time, api::IMessage* sink,
                     const VOZD_FS_DEFRAG* request, VOZD_DEFRAG_REPORT* report, uint32_t reportSize,
                     uint32_t* reportSizeOut, VOZD_FILESYSTEM_STATISTICS* statistics);

// Whole boot sectors holding our loader, two sets: the first answers the
// Windows 7 target (version 61), the other every other version. The FAT16
// sectors give bytes 62-509, the first FAT32 ones bytes 90-509, the second
// FAT32 ones the loader's second sector, written whole to sector 12.
using FatBootCode = std::array<uint8_t, 512>;
extern const FatBootCode s_Win7_16BootCode;
extern const FatBootCode s_Win2K_16BootCode;
extern const FatBootCode s_Win7_32BootCode1;
extern const FatBootCode s_Win2K_32BootCode1;
extern const FatBootCode s_Win7_32BootCode2;
extern const FatBootCode s_Win2K_32BootCode2;

// The second sector of the FAT32 loader; version 61 picks the first set.
void GetFat32BootCode2(uint8_t* sector, uint32_t version);
// Our jump and loader in a FAT16 (or FAT32) boot sector image, for a
// volume whose width changed under code made for the other one.
void FatPutBootCode(uint8_t* boot, bool fat32, uint32_t version);

}  // namespace VOZD
