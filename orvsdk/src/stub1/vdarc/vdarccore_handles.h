// The compact copies of a disk's and a partition's information record that
// an archive descriptor keeps for every item, how they are filled from the
// model and shown again as full records, the selection of archive items and
// the text dump of an archive's structure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "stub1/act_records.h"

class CDisk;
class CLogFile;
class CPartition;

namespace VD_Arc {

struct VDArc;
struct _VDArcDisk;
struct _VDArcPart;

// Disk handle, 2360 bytes; bytes not named here stay zero.
struct _VDDiskHandle : orv::ByteRecord<2360> {
    static constexpr size_t kOffId = 0;       // ObjID_tag; its word at 28 is the MBR signature
    static constexpr size_t kOffIdIndex = 4;  // the disk's index inside an archive (stored copy)
    static constexpr size_t kOffMbrSignature = 28;
    static constexpr size_t kOffDiskNumber = 156;
    static constexpr size_t kOffCylinders = 160;  // u64
    static constexpr size_t kOffHeads = 168;
    static constexpr size_t kOffSectorsPerTrack = 172;
    static constexpr size_t kOffSectorsPerCylinder = 176;
    static constexpr size_t kOffBytesPerSector = 180;
    static constexpr size_t kOffChsSectors = 184;   // u64
    static constexpr size_t kOffFullSectors = 192;  // u64
    static constexpr size_t kOffSerial = 200;       // 20 bytes
    static constexpr size_t kOffModel = 220;        // 80 bytes
    static constexpr size_t kModelSize = 80;
    static constexpr size_t kOffUsedPartitions = 300;
    static constexpr size_t kOffFlags = 304;         // u16, kVDDisk* below
    static constexpr size_t kOffDeviceName = 568;    // 256 bytes
    static constexpr size_t kOffLayoutId = 824;      // GPT: disk GUID; else two words
    static constexpr size_t kOffGptRetained = 840;   // GPT: "(rGPT)" marker
    static constexpr size_t kOffDynamicId = 1336;    // LDM/LVM identifier, 16 bytes
    static constexpr size_t kOffLdmRetained = 1352;  // LDM: "(rLDM)" marker
    static constexpr size_t kOffLvmWords = 1352;     // LVM: three u64
};
static_assert(sizeof(_VDDiskHandle) == 2360);

inline constexpr uint16_t kVDDiskLvm = 0x1;
inline constexpr uint16_t kVDDiskDynamic = 0x2;  // volume-manager disk
inline constexpr uint16_t kVDDiskGpt = 0x4;
inline constexpr uint16_t kVDDiskLdm = 0x100;
inline constexpr uint16_t kVDDiskVmfs = 0x200;

// Partition handle, 2910 bytes; bytes not named here stay zero.
struct _VDPartHandle : orv::ByteRecord<2910> {
    static constexpr size_t kOffId = 0;       // ObjID_tag
    static constexpr size_t kOffIdIndex = 4;  // the disk's index inside an archive (stored copy)
    static constexpr size_t kOffDiskIndex = 156;  // information 369
    static constexpr size_t kOffPartNumber = 160;
    static constexpr size_t kOffFsType = 172;
    static constexpr size_t kOffSize = 173;        // u64 sectors
    static constexpr size_t kOffMinSize = 181;     // 32 bytes from information 401
    static constexpr size_t kOffUsedSize = 213;    // information 433
    static constexpr size_t kOffStart = 221;       // u64
    static constexpr size_t kOffEnd = 229;         // u64
    static constexpr size_t kOffChs = 237;         // information 465, then 473 (28 bytes)
    static constexpr size_t kOffSectorSize = 269;  // u32
    static constexpr size_t kOffDeviceCode = 273;
    static constexpr size_t kOffFsWords = 275;  // information 1047..1059
    static constexpr size_t kOffClusterSize = 283;
    static constexpr size_t kOffFsUsed = 288;  // information 1060 (used), 1068 (fs size)
    static constexpr size_t kOffFsSize = 296;
    static constexpr size_t kOffNtfsVersion = 320;
    static constexpr size_t kOffCylinderBytes = 322;
    static constexpr size_t kOffSerialBytes = 330;
    static constexpr size_t kOffSerialLength = 346;
    static constexpr size_t kOffLabel = 347;  // 259 bytes
    static constexpr size_t kLabelSize = 259;
    static constexpr size_t kOffLabelMax = 607;
    static constexpr size_t kOffFlags = 608;  // u64, kVDPart* below
    static constexpr size_t kOffWinVersion = 616;
    static constexpr size_t kOffDeviceName = 620;  // 256 bytes
    static constexpr size_t kOffMbrType = 1132;
    static constexpr size_t kOffHiddenMbrType = 1133;
    static constexpr size_t kOffGptArea = 1198;  // 32 bytes from 1465, then the type GUID
    static constexpr size_t kOffPartTypeGuid = 1230;
    static constexpr size_t kOffGptAttributes = 1246;
    static constexpr size_t kOffGptEntry = 1254;
    static constexpr size_t kOffDynamic = 1374;
};
static_assert(sizeof(_VDPartHandle) == 2910);

inline constexpr uint64_t kVDPartPrimary = 1ull << 0;
inline constexpr uint64_t kVDPartExtended = 1ull << 1;
inline constexpr uint64_t kVDPartHidden = 1ull << 2;
inline constexpr uint64_t kVDPartActive = 1ull << 3;
inline constexpr uint64_t kVDPartFormatted = 1ull << 4;
inline constexpr uint64_t kVDPartFree = 1ull << 6;
inline constexpr uint64_t kVDPartDynamic = 1ull << 10;
inline constexpr uint64_t kVDPartGpt = 1ull << 12;
inline constexpr uint64_t kVDPartLvm = 1ull << 14;
inline constexpr uint64_t kVDPartLdm = 1ull << 22;
inline constexpr uint64_t kVDPartVmfs = 1ull << 23;

// One chosen partition (or whole disk) of an archive, in descriptor order.
struct _VDArcItemSelector {
    uint32_t diskIndex = 0;
    uint32_t partIndex = 0;  // all ones: the whole disk
    uint8_t flags = 0;       // kSel* below
    uint8_t cas = 0;
    _VDArcPart* part = nullptr;  // inside the descriptor
    uint64_t excludeMasks = 0;   // custom list ids
    uint64_t excludeWriters = 0;
    uint64_t fileMasks = 0;  // with kSelRestoreFiles only
    uint64_t includeMasks = 0;
};
inline constexpr uint8_t kSelImplicit = 0x1;
inline constexpr uint8_t kSelRestoreFiles = 0x2;
inline constexpr uint8_t kSelLiveModeShift = 2;  // bits 2-3
inline constexpr uint8_t kSelPartBitsShift = 4;  // bits 4-5: the record's flag bits 6-7
inline constexpr uint32_t kSelWholeDisk = 0xFFFFFFFF;

using VDArcItemSelectorList = std::vector<_VDArcItemSelector>;

// The options one addition carries.
struct _VDArcItemOptions {
    uint64_t excludeMasks = 0;
    uint64_t excludeWriters = 0;
    uint64_t includeMasks = 0;
    uint64_t fileMasks = 0;
    uint8_t cas = 0;
    bool restoreFiles = false;
    uint8_t liveMode = 0;  // 1 always, 2 never
    uint8_t partBits = 0;  // the partition record's flag bits 6-7, as 0..3
};

// Filling a handle from the live model; nothing when an argument is null.
void VD_Arc_FillVDDiskHandle(_VDDiskHandle* handle, CDisk* disk);
void VD_Arc_FillVDPartHandle(_VDPartHandle* handle, CPartition* partition);
// The same from the information records themselves.
void VD_Arc_FillVDDiskHandleFromInfo(_VDDiskHandle* handle, const _DISK_INFO* info);
void VD_Arc_FillVDPartHandleFromInfo(_VDPartHandle* handle, const _PARTITION_INFO* info);

// A handle presented as a full information record.
void VD_Arc_FillDiskInfoFromVDDiskHandle(_DISK_INFO* info, const _VDDiskHandle* handle);
void VD_Arc_FillPartInfoFromVDPartHandle(_PARTITION_INFO* info, const _VDPartHandle* handle);
// A descriptor's disk or partition presented as a record; a selector puts
// its indexes in the record's numbers.
void VD_Arc_FillDiskInfoFromVDArcDisk(_DISK_INFO* info, const _VDArcDisk* disk,
                                      const _VDArcItemSelector* selector);
void VD_Arc_FillPartInfoFromVDArcPart(_PARTITION_INFO* info, const _VDArcPart* part,
                                      const _VDArcItemSelector* selector);

// Adds or removes one partition, or every member of its multi-partition
// volume. 0 or an engine code.
uint32_t VD_Arc_AddRemoveVDArcPartItemSelector(VDArc* arc, _VDArcPart* part, uint32_t diskIndex,
                                               uint32_t partIndex, VDArcItemSelectorList* list,
                                               bool add, bool implicit, bool firstMatchOnly,
                                               const _VDArcItemOptions& options);
// One (disk, partition) pair, without the volume walk.
uint32_t VD_Arc_AddRemoveVDArcPartItemSelectorInternal(_VDArcPart* part, uint32_t diskIndex,
                                                       uint32_t partIndex,
                                                       VDArcItemSelectorList* list, bool add,
                                                       bool implicit,
                                                       const _VDArcItemOptions& options);
// The ordered selection of the caller's items (none, or the single
// whole-archive item: everything). On failure `out` is left as it was.
uint32_t VD_Arc_CreateVDArcPartItemSelectorList(const _VIRTUAL_DRIVES_ARCHIVE_ITEM* items,
                                                uint32_t count, VDArc* arc,
                                                VDArcItemSelectorList* out, bool firstMatchOnly);
// Number of distinct disk indexes of a selection.
uint32_t VD_Arc_GetVDArcPartItemsDisksNumber(const VDArcItemSelectorList* list);

// The structure dump of an archive into a log (nothing without one).
void VD_Arc_PutArcCompToLog(const VDArc* arc, CLogFile* log);
// The same text, for callers that keep it themselves.
std::string VD_Arc_FormatArcComp(const VDArc* arc);

// One locator (and basic information record, when asked) per disk of the
// archive whose index file is `indexFile`; `filter` limits the disk indexes.
uint32_t VD_Arc_GetVDArcDriveLocators(const VDArc* arc, const _STUB_FILE_INFO* indexFile,
                                      bool includeHidden,
                                      std::vector<_VIRTUAL_DRIVE_LOCATOR>* locators,
                                      std::vector<_VIRTUAL_DRIVE_BASIC_INFO>* basics,
                                      const std::vector<uint32_t>* filter);

}  // namespace VD_Arc
