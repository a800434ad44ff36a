// What a virtual-drive backup copies: one selection entry per partition of
// the model, built from the backup request, and the refusal of a backup
// whose archive would land on a partition it copies.
#pragma once

#include <cstddef>
#include <cstdint>

#include "orv/acts.h"
#include "stub1/ptrs_list.h"

class CDisk;
class CLogFile;
class CModelRoot;
class CPartition;
class CBaseObj;

namespace VD_Arc {
struct VDArc;
struct VDArcListItem;
struct _VDArcPart;
}  // namespace VD_Arc

namespace VD_ArcCore {

#pragma pack(push, 1)
// One selected partition, 70 bytes as the planning keeps it.
struct _VDPartSelect {
    CPartition* partition;
    uint16_t flags;  // kSel* below
    uint8_t reserved10[2];
    VD_Arc::_VDArcPart* archivePart;  // restored or continued; null for a full backup
    uint8_t itemSelector[8];          // archive disk index, archive partition index
    uint64_t newSize;
    uint8_t customFsType;  // with kSelCustomFs
    uint8_t recordFsType;  // with kSelRecordFs
    uint64_t excludeMasks;
    uint64_t excludeWriters;
    uint64_t fileMasks;  // with kSelFileLevel
    uint64_t lastList;   // backup: hash masks; restore and increment: inclusion masks
};
#pragma pack(pop)
static_assert(sizeof(_VDPartSelect) == 70);

inline constexpr uint16_t kSelImplicit = 1u << 0;
inline constexpr uint16_t kSelFileLevel = 1u << 1;
inline constexpr uint16_t kSelLiveShift = 2;  // 2 bits: 0 default, 1 always, 2 never
inline constexpr uint16_t kSelLiveMask = 3u << kSelLiveShift;
inline constexpr uint16_t kSelLeaveExisting = 1u << 4;
inline constexpr uint16_t kSelCustomFs = 1u << 5;
inline constexpr uint16_t kSelRecordFs = 1u << 6;
inline constexpr uint16_t kSelReplaceOnReboot = 1u << 7;
inline constexpr uint16_t kSelHashShift = 8;  // 2 bits
inline constexpr uint16_t kSelHashMask = 3u << kSelHashShift;
inline constexpr uint16_t kSelSkipData = 1u << 10;
inline constexpr uint16_t kSelSecurityMessages = 1u << 11;
inline constexpr uint16_t kSelNeedsRaw = 1u << 12;
inline constexpr uint16_t kSelEsxiFix = 1u << 13;

inline constexpr uint8_t kLiveAlways = 1;
inline constexpr uint8_t kLiveNever = 2;

struct _VDPartBDesc;
struct _VDPartRDesc;

}  // namespace VD_ArcCore

namespace VD_ArcSupp {

using SelectList = PtrsList<VD_ArcCore::_VDPartSelect>;

// Empties `out` and moves every entry of `from` to it, keeping their order.
void VD_ArcSupp_ReplaceSelectList(SelectList* out, SelectList* from);

// The known archive that the selector leading a request record names (its
// password copy wiped); null with `*result` set when there is none.
VD_Arc::VDArcListItem* VD_ArcSupp_GetRequestArchive(CModelRoot* manager, const uint8_t* record,
                                                    uint32_t* result);

// The values an add stores in an entry (the entry's fields of the same name).
struct PartSelectValues {
    uint64_t newSize = 0;
    uint64_t excludeMasks = 0;
    uint64_t excludeWriters = 0;
    bool needsRaw = false;
    bool skipData = false;
    bool fileLevel = false;
    bool leaveExisting = false;
    uint64_t fileMasks = 0;
    uint8_t livePolicy = 0;
    bool replaceOnReboot = false;
    bool securityMessages = false;
    bool esxiFix = false;
    uint8_t customFsType = 0xFF;  // 0xFF none
    uint8_t recordFsType = 0xFF;
    uint8_t hashPolicy = 0;
    uint64_t lastList = 0;
};

// Adds or removes the entry of one partition; a member of a dynamic volume
// stands for the whole volume (only its first member with
// `firstMemberOnly`). With `checkForBackup` a partition must allow a
// backup: an explicit add is refused with 0x11131, an implicit one ignored.
uint32_t VD_ArcSupp_AddRemovePartSelect(bool checkForBackup, SelectList* list, CPartition* part,
                                        bool add, bool implicit, VD_Arc::_VDArcPart* archivePart,
                                        const uint8_t* itemSelector, bool firstMemberOnly,
                                        const PartSelectValues& values);
uint32_t VD_ArcSupp_AddRemovePartSelectInternal(SelectList* list, CPartition* part, bool add,
                                                bool implicit, VD_Arc::_VDArcPart* archivePart,
                                                const uint8_t* itemSelector,
                                                const PartSelectValues& values);

// The entry of a partition (same disk number and start), or without one
// the entry that carries `archivePart`; null for none or a partition that
// is no longer valid.
VD_ArcCore::_VDPartSelect* VD_ArcSupp_GetPartSelect(const SelectList* list, CPartition* part,
                                                    const VD_Arc::_VDArcPart* archivePart);

// The number of distinct disks of the valid entries, in order of first
// appearance; with `disks` a new[] array of them (the caller frees it, null
// for none); with `archiveDisks` each distinct archive disk index appended.
uint32_t VD_ArcSupp_GetPartSelectDisksList(const SelectList* list, uint32_t unused, CDisk*** disks,
                                           PtrsList<uint32_t>* archiveDisks);

// The copy descriptor of a partition from its selection entry, appended to
// `descs`. A partition without an entry gets a skipped descriptor. A
// deduplicated partition needs the dedup setting: 0x1114B (a backup then
// appends nothing, a restore appends the descriptor all the same).
uint32_t VD_ArcSupp_AddPartDesc(const SelectList* list, PtrsList<VD_ArcCore::_VDPartBDesc>* descs,
                                CPartition* part, bool check, bool dedupNewPartitions);
uint32_t VD_ArcSupp_AddPartDesc(const SelectList* list, PtrsList<VD_ArcCore::_VDPartRDesc>* descs,
                                CPartition* part, bool check);

// Full backup: the request's items (disks, partitions, exclusions, all
// internal drives) into `out` in the computer's disk and partition order.
// `requestLength` bounds the items the record carries (0x1101A when the
// count does not fit). A null `out` validates only. A failure leaves `out`
// as it was.
uint32_t VD_ArcSupp_CreateBackupPartSelectList(CModelRoot* manager,
                                               const _BACKUP_TO_VIRTUAL_DRIVES_INFO* request,
                                               size_t requestLength, SelectList* out, bool listing,
                                               bool preferLive, bool skipRaw, CLogFile* log);
// The partitions of that selection into `objects`, which is marked as not
// owning them.
uint32_t VD_ArcSupp_GetBackupPartList(CModelRoot* manager,
                                      const _BACKUP_TO_VIRTUAL_DRIVES_INFO* request,
                                      size_t requestLength, PtrsList<CPartition>* objects,
                                      bool listing, bool preferLive);

// Increment: the partitions the continued archive's items came from
// (every item without a request), found again on the computer, into `out`.
// `disks` limits the disks searched. A failure leaves `out` as it was.
uint32_t VD_ArcSupp_CreateBackupIncPartSelectList(
    CModelRoot* manager, const _BACKUP_INCREMENT_TO_VIRTUAL_DRIVES_INFO* request,
    size_t requestLength, VD_Arc::VDArc* archive, SelectList* out, bool firstMemberOnly,
    bool preferLive, bool skipRaw, PtrsList<CDisk>* disks, CLogFile* log);

// The partitions of the increment over the request's archive (found in the
// known-archive list) into `objects`, not owned; a task block of "brv.log"
// frames the run. 0x1113F for an archive that takes no increments.
uint32_t VD_ArcSupp_GetBackupIncPartList(CModelRoot* manager,
                                         const _BACKUP_INCREMENT_TO_VIRTUAL_DRIVES_INFO* request,
                                         size_t requestLength, PtrsList<CPartition>* objects,
                                         bool listing, bool preferLive);

// System-state backup: the partitions of the request's paths (a run of
// texts at 2845 when the count at 2841 is not 0), each once, into
// `objects`, not owned. The run must end inside the record; a path that
// names no partition is passed over. 0, or 0x1101A for a cut run.
uint32_t VD_ArcSupp_GetBackupVssPartList(CModelRoot* manager, const void* request,
                                         size_t requestLength, PtrsList<CPartition>* objects,
                                         void* pendingAct);

// The hot-processing option byte: 0, or 6 (snapshots usable) / 5.
uint8_t VD_ArcSupp_GetHpOptions(bool noVss);

// 0x1102E (and *onItself) when the partition holding the archive folder
// is one of the selection's; else 0.
uint32_t VD_ArcSupp_CheckBackupToItself(CModelRoot* manager, const _STUB_FILE_INFO* folder,
                                        const SelectList* list, uint8_t hpOptions, bool* onItself,
                                        bool unused);

}  // namespace VD_ArcSupp
