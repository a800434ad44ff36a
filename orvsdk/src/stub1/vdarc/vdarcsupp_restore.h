// Restore targets and scenarios of a virtual-drive restore: whether the
// request fits its mode, the target list the copy consumes, where an
// archived disk came from, and the refusal of a restore over the archive
// itself or the hidden backup partition.
#pragma once

#include <cstddef>
#include <cstdint>

#include "orv/acts.h"
#include "stub1/ptrs_list.h"
#include "stub1/vdarc/vdarccore_desc.h"
#include "stub1/vdarc/vdarcsupp_select.h"

class CComputer;
class CDisk;
class CLogFile;
class CModelRoot;
class CPartition;

namespace VD_ArcSupp {

inline constexpr uint8_t kRestoreDisks = 1;
inline constexpr uint8_t kRestoreAsIs = 2;
inline constexpr uint8_t kRestorePartition = 3;

// The parts of a restore request the checks read, with the record's length
// checked: null when the counts do not fit `length`.
struct RestoreRequestView {
    uint8_t mode = 0;
    uint32_t targets = 0;
    uint32_t items = 0;
    const _VIRTUAL_DRIVES_ARCHIVE_ITEM* item = nullptr;  // `items` of them
    const _RESTORE_FROM_VIRTUAL_DRIVES_TARGET* target = nullptr;
};
// 0, 0x10060 for no record, 0x1101A when the record is shorter than its
// counts say.
uint32_t VD_ArcSupp_ReadRestoreRequest(const _RESTORE_FROM_VIRTUAL_DRIVES_INFO* request,
                                       size_t length, RestoreRequestView* view);

// Whether the request fits its mode: 0x11006 for counts that do not,
// 0x11009 / 0x10005 for a target that is not a valid disk / partition,
// 0x10060 for an unknown mode.
uint32_t VD_ArcSupp_CheckRestoreScenario(CModelRoot* manager,
                                         const _RESTORE_FROM_VIRTUAL_DRIVES_INFO* request,
                                         size_t length, const SelectList* selection,
                                         PtrsList<CDisk>* sourceDisks, CLogFile* log);

// The target list of a restore to disks (mode 1), as is (mode 2: the
// places `archive`'s partitions came from on `computer`, else the
// manager's) or to one partition (mode 3); any other mode leaves the list
// empty.
uint32_t VD_ArcSupp_CreateRestoreTargetObjList(CModelRoot* manager,
                                               const _RESTORE_FROM_VIRTUAL_DRIVES_INFO* request,
                                               size_t length, VD_Arc::VDArc* archive,
                                               VD_ArcCore::TargetList* out, bool firstMemberOnly,
                                               bool preferLive, CComputer* computer, CLogFile* log);

// The restore's selection over the connected archive drives (`drives`:
// drive d holds archive disk d): each archive partition maps to the drive's
// partition at the archived start. No items, or one for the whole archive,
// select every listed partition. 0x1112E for a whole disk excluded,
// 0x10025 for a partition without its counterpart, 0x10022 for a drive
// missing. A failure leaves `out` as it was.
uint32_t VD_ArcSupp_CreateArcPartSelectList(const _VIRTUAL_DRIVES_ARCHIVE_ITEM* items,
                                            uint32_t count, const VD_Arc::VDArc* archive,
                                            SelectList* out, PtrsList<CDisk>* drives,
                                            bool firstMemberOnly);

// The partitions a restore changes (dispatcher's objects question), into
// `objects`, not owned: every entry of a target disk, a target partition.
uint32_t VD_ArcSupp_GetRestorePartList(CModelRoot* manager,
                                       const _RESTORE_FROM_VIRTUAL_DRIVES_INFO* request,
                                       size_t length, PtrsList<CPartition>* objects,
                                       bool firstMemberOnly, bool preferLive, CLogFile* log);

// The disk an archived disk's identifier names on `computer`: exact match,
// then (not strict) a loose one. 0x1102F not found, 0x11121 two disks
// carry the identity, 0x10060 without a computer.
uint32_t VD_ArcSupp_GetVDArcPartDefDisk(CComputer* computer, const ObjID_tag* id,
                                        PtrsList<CDisk>* disks, CDisk** out, bool strict);

// Where an archived partition came from: the partition of its disk at the
// archived start (or the next cylinder start) with the archived size, or a
// free block at least as large. 0x11030 when the place no longer matches,
// else the disk look-up's code. The archived start into *start.
uint32_t VD_ArcSupp_GetVDArcPartDefPart(CComputer* computer, PtrsList<CDisk>* disks,
                                        const VD_Arc::_VDArcPart* archivePart, CPartition** out,
                                        uint64_t* start, bool strict);

// A restore onto the partition holding the archive (`archivePart`) passes
// only as a file-level restore through the live file system: else 0x1102C.
// Partition targets (mode 3).
uint32_t VD_ArcSupp_CheckRestorePartsToItself(CModelRoot* manager, CPartition* archivePart,
                                              const SelectList* selection,
                                              const VD_ArcCore::TargetList* targets);
// Disk targets (mode 1): 0x1102C for the archive's disk or partition,
// 0x11043 for the hidden backup partition or its disk.
uint32_t VD_ArcSupp_CheckRestoreDisksToItself(CModelRoot* manager, CPartition* archivePart,
                                              const VD_ArcCore::TargetList* targets);

}  // namespace VD_ArcSupp
