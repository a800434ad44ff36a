// Whole disks copied into virtual drives and back: the fit pass, locks,
// disk classes, volumes of dynamic disks one by one, basic disks whole,
// each partition aware or raw by the raw policy, the outcome written back
// into the descriptors.
#pragma once

#include <cstdint>

#include "stub1/ptrs_list.h"
#include "stub1/vdarc/vdarccore_desc.h"
#include "stub1/vdarc/vdarccore_records.h"

class CComputer;
class CDisk;
class CLogFile;
class CPartition;
class CModelRoot;
struct _STUB_FILE_INFO;

namespace VD_ArcCore {

// How the log lines name a volume's kind: "ldm", "lvm", "vmfs" for a
// volume of a volume manager, "mbr" for any other.
const char* VD_ArcCore_VolumeKind(CPartition* partition);

// Copies disk i of the source array onto disk i of the target array
// (physical to virtual with `backup`, else virtual to physical). 0 when
// every selected partition was copied or skipped by the rules.
uint32_t VD_ArcCore_BackupRestoreDisks(
    CComputer* computer, CLogFile* log, uint32_t count, CDisk** physicalDisks, CDisk** virtualDisks,
    bool backup, bool increment, uint8_t rawPolicy, uint8_t priority, bool metadataOnly, bool flag7,
    bool excludeArchivePaths, PtrsList<_VDDiskBDesc>* diskDescs, PtrsList<_VDPartBDesc>* partDescs,
    uint64_t excludeMasksList, uint64_t excludeWritersList, const char* archiveFolderPath,
    const _STUB_FILE_INFO* indexLocation, const _STUB_FILE_INFO* parentIndexLocation,
    PtrsList<_VDPartRDesc>* restoreDescs, PtrsList<_VDTargetRDesc>* targetDescs,
    bool* bitLockerNote, uint8_t diffMethod, VD_Arc::VDArc* parentArchive, bool noInheritedMasks);

// The custom lists a disk copy names by identifier live in the engine
// entry, which registers how a new one is made (its identifier, 0 on
// failure with the reason in *result).
using CustomListMaker = uint64_t (*)(CModelRoot* manager, const void* data, uint32_t length,
                                     uint32_t* result);
void VD_ArcCore_SetCustomListMaker(CustomListMaker maker);
// A new list through the registered maker; 0 and 0x100A4 without one.
uint64_t VD_ArcCore_MakeCustomList(CModelRoot* manager, const void* data, uint32_t length,
                                   uint32_t* result);

}  // namespace VD_ArcCore
