// The in-memory plan of a virtual-drive backup or restore: one descriptor
// per disk and partition that takes part, what the copy did to each, the
// restore targets and the private disk model a copy builds over its disks.
// A target carries the credentials of its destination folder: they are
// wiped before its memory is released.
#pragma once

#include <cstddef>
#include <cstdint>

#include "orv/acts.h"
#include "stub1/ptrs_list.h"
#include "stub1/vdarc/vdarccore_handles.h"
#include "stub1/vdarc/vdarccore_records.h"

class CBaseObj;
class CComputer;
class CDisk;
class CLogFile;
class CModelRoot;
class CPartition;
namespace fdisk {
class IFDiskManager;
}

namespace VD_ArcCore {

#pragma pack(push, 1)
// One source disk of a backup.
struct _VDDiskBDesc {
    VD_Arc::_VDDiskHandle source;     // its disk number is the key
    VD_Arc::_VDDiskHandle target;     // the virtual disk it went to, after the copy
    VD_Arc::_VDArcDisk* archiveDisk;  // an increment: the parent's record
};
static_assert(sizeof(_VDDiskBDesc) == 2 * 2360 + 8);

// One partition of a source disk of a backup, 5873 bytes.
struct _VDPartBDesc {
    uint16_t flags;  // kPartB* below
    uint8_t reserved2[2];
    VD_Arc::_VDGuid guid;             // the partition's identity in the new archive
    VD_Arc::_VDPartHandle source;     // disk number and start are the key
    VD_Arc::_VDPartHandle target;     // filled by the copy
    VD_Arc::_VDArcPart* archivePart;  // an increment: the parent's record
    uint8_t customFsType;             // with kPartBCustomFs
    uint64_t excludeMasks;            // custom-list identifiers, 0 none
    uint64_t excludeWriters;
    uint64_t fileMasks;  // with kPartBFileLevel
    uint64_t hashMasks;
};
static_assert(sizeof(_VDPartBDesc) == 5873);
static_assert(offsetof(_VDPartBDesc, target) == 2922);
static_assert(offsetof(_VDPartBDesc, archivePart) == 5832);
static_assert(offsetof(_VDPartBDesc, excludeMasks) == 5841);

inline constexpr uint16_t kPartBHandled = 1u << 0;
inline constexpr uint16_t kPartBSkipped = 1u << 1;  // excluded before the copy, skipped after
inline constexpr uint16_t kPartBRaw = 1u << 2;
inline constexpr uint16_t kPartBFileLevel = 1u << 3;
inline constexpr uint16_t kPartBLiveShift = 4;  // 2 bits: 1 always, 2 never
inline constexpr uint16_t kPartBDedup = 1u << 6;
inline constexpr uint16_t kPartBCustomFs = 1u << 7;
inline constexpr uint16_t kPartBHashShift = 8;  // 2 bits
inline constexpr uint16_t kPartBEsxiFix = 1u << 10;

// One partition of an archive disk restored disk by disk, 33 bytes.
struct _VDPartRDesc {
    uint16_t flags;  // kPartR* below
    uint8_t reserved2[2];
    VD_Arc::_VDArcPart* archivePart;
    uint8_t customFsType;  // with kPartRFileLevel and kPartRFsDiffers
    uint32_t diskNumber;   // key
    uint64_t start;        // key
    uint64_t newSize;      // 0 none
};
static_assert(sizeof(_VDPartRDesc) == 33);

inline constexpr uint16_t kPartRHandled = 1u << 0;
inline constexpr uint16_t kPartRSkipped = 1u << 1;
inline constexpr uint16_t kPartRBitLocker = 1u << 2;
inline constexpr uint16_t kPartRFileLevel = 1u << 3;
inline constexpr uint16_t kPartRDedup = 1u << 4;
inline constexpr uint16_t kPartRFsDiffers = 1u << 5;
inline constexpr uint16_t kPartRSkipData = 1u << 6;
inline constexpr uint16_t kPartRRaw = 1u << 7;
inline constexpr uint16_t kPartREsxiFix = 1u << 8;

struct _VDTargetRDesc {
    CBaseObj* target;  // disk or partition; null for a folder-only target
    uint8_t flags;     // kTarget* below
    uint8_t reserved[3];
    uint64_t newStart;
    uint64_t newSize;
    _NetCredentials credentials;
    char path[1024];  // file-level destination, in the file library's form

    _VDTargetRDesc();
    ~_VDTargetRDesc();
    _VDTargetRDesc(const _VDTargetRDesc&) = delete;
    _VDTargetRDesc& operator=(const _VDTargetRDesc&) = delete;
};
#pragma pack(pop)
static_assert(sizeof(_VDTargetRDesc) == 8 + 1 + 3 + 8 + 8 + 654 + 1024);

inline constexpr uint8_t kTargetResize = 1u << 0;
inline constexpr uint8_t kTargetNoKeepLayout = 1u << 1;
inline constexpr uint8_t kTargetKeepIdentity = 1u << 2;

using TargetList = PtrsList<_VDTargetRDesc>;
using DiskBList = PtrsList<_VDDiskBDesc>;
using PartBList = PtrsList<_VDPartBDesc>;
using PartRList = PtrsList<_VDPartRDesc>;

// The descriptor of a disk (by its number) or, without one, the one that
// carries `archiveDisk`. Not found with a disk: 0x10010 into *result (when
// given) and a log line; without a disk: null, nothing reported.
_VDDiskBDesc* VD_ArcCoreBackup_GetDiskDesc(const DiskBList* list, CDisk* disk,
                                           const VD_Arc::_VDArcDisk* archiveDisk, uint32_t* result,
                                           CLogFile* log);
// The same for partitions, keyed by disk number and start. A restore list
// needs the partition.
_VDPartBDesc* VD_ArcCore_GetPartDesc(const PartBList* list, CPartition* part,
                                     const VD_Arc::_VDArcPart* archivePart, uint32_t* result,
                                     CLogFile* log);
_VDPartRDesc* VD_ArcCore_GetPartDesc(const PartRList* list, CPartition* part,
                                     const VD_Arc::_VDArcPart* archivePart, uint32_t* result,
                                     CLogFile* log);

// Records what the copy did to `source` (every extent of a dynamic volume):
// handled, skipped, raw; a backup also keeps the target's handle.
// 0x10060 for no source, 0x10022 for invalid dynamic volumes or a dynamic
// volume copied to or from a basic partition. A descriptor not found is
// logged, not an error.
uint32_t VD_ArcCore_SetVolumeDesc(PartBList* list, CPartition* source, CPartition* target,
                                  bool skipped, bool raw, CLogFile* log,
                                  PtrsList<CDisk>* sourceDisks, PtrsList<CDisk>* targetDisks);
uint32_t VD_ArcCore_SetVolumeDesc(PartRList* list, CPartition* source, CPartition* target,
                                  bool skipped, bool raw, CLogFile* log,
                                  PtrsList<CDisk>* sourceDisks, PtrsList<CDisk>* targetDisks);

// Appends a target; a path given with an object is rewritten into the file
// library's form. 0, or 0x10060 without a list, 0x1001A without memory.
uint32_t VD_ArcCoreRestore_AddTarget(CModelRoot* manager, TargetList* list, CBaseObj* target,
                                     bool resize, bool doNotKeepLayout, bool keepIdentity,
                                     uint64_t newStart, uint64_t newSize, const char* path,
                                     const _NetCredentials* credentials);

// A private model over the block devices of `disks` (null entries left
// out), each disk under its own number. The caller releases both outputs
// once they are set, also after a failure: the model with Destroy (or
// delete), the manager with Release.
uint32_t VD_ArcCore_MapDisksToComp(CModelRoot* manager, CDisk** disks, uint32_t count,
                                   fdisk::IFDiskManager** fdiskOut, CComputer** computerOut);

}  // namespace VD_ArcCore
