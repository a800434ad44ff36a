// Hyper-V machine archives: the machine record ("VDh:") of the index file,
// the machine lookup, the partition lists of the machine backup acts and
// the ordering of a machine's snapshots into a tree. This engine has no
// machine query: it answers 0x10093, so every lookup ends with that code.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ite/index_file.h"
#include "stub1/act_records.h"
#include "stub1/ptrs_list.h"

class CLogFile;
class CModelRoot;
class CPartition;

#pragma pack(push, 1)
// One machine or snapshot, 1368 bytes.
struct _HV_MACHINE_ITEM_INFO : orv::ByteRecord<1368> {
    static constexpr size_t kOffDepth = 0;
    static constexpr size_t kOffInTree = 4;  // nonzero: has a place in the snapshot tree
    static constexpr size_t kOffName = 8;
    static constexpr size_t kNameSize = 260;
    static constexpr size_t kOffId = 272;        // GUID
    static constexpr size_t kOffParentId = 288;  // GUID, zero for a root
    static constexpr size_t kOffWords = 304;     // three u32
    static constexpr size_t kOffCreated = 316;   // u64; orders siblings
    static constexpr size_t kOffConfigPath = 344;
    static constexpr size_t kConfigPathSize = 1024;
};
#pragma pack(pop)
static_assert(sizeof(_HV_MACHINE_ITEM_INFO) == 1368);
// A machine list: a u32 count and that many records.
inline constexpr size_t kHvMachineListHead = 4;

namespace VD_ArcHv {

#pragma pack(push, 1)
// Machine record block, 1529 bytes followed by the configuration data.
struct VDArcHv {
    api::BlockHeader header;
    uint32_t length;  // total
    uint32_t version;
    uint32_t reserved40;
    uint8_t configKind;  // bits 0-1: kHvConfig* below
    uint8_t reserved45[127];
    char name[260];
    uint8_t machineId[16];
    uint8_t reserved448[8];
    uint64_t created;   // machine record offset 316
    uint32_t words[3];  // machine record offsets 304-315
    uint8_t reserved476[20];
    uint32_t dataOffset;  // counted from offset 1528: 1
    uint32_t dataLength;
    uint8_t reserved504[1024];
    uint8_t reserved1528;
};
#pragma pack(pop)
static_assert(sizeof(VDArcHv) == 1529);
static_assert(offsetof(VDArcHv, name) == 172);
static_assert(offsetof(VDArcHv, machineId) == 432);
static_assert(offsetof(VDArcHv, created) == 456);
static_assert(offsetof(VDArcHv, dataOffset) == 496);

inline constexpr uint32_t kVDArcHvVersion = 0x31;
// A record whose version has any of these bits is not ours.
inline constexpr uint32_t kVDArcHvVersionUnsupported = 0x00FFFFC0;
inline constexpr uint8_t kHvConfigNone = 0;
inline constexpr uint8_t kHvConfigXml = 1;   // UTF-8 text
inline constexpr uint8_t kHvConfigVmcx = 2;  // the file's bytes

// The machine record's configuration data (dataLength bytes).
inline const uint8_t* VD_ArcHv_GetConfigData(const VDArcHv* record) {
    return reinterpret_cast<const uint8_t*>(record) + 1528 + record->dataOffset;
}
// A machine record read from a file, freed by the caller.
void VD_ArcHv_FreeVDArcHv(VDArcHv* record);

// Builds the record of a machine from its information record (its
// configuration file read as the extension says) in a new buffer.
uint32_t VD_ArcHv_BuildVDArcHv(const _HV_MACHINE_ITEM_INFO* machine, VDArcHv** out, CLogFile* log);
// Appends the record of the machine with that GUID to the index file.
uint32_t VD_ArcHv_CreateWriteVDArcHv(CModelRoot* manager, const uint8_t* machineGuid,
                                     const _STUB_FILE_INFO* indexFile, CLogFile* log);
// Appends a record that is already built (its header words are set here).
uint32_t VD_ArcHv_WriteVDArcHv(CModelRoot* manager, VDArcHv* record,
                               const _STUB_FILE_INFO* indexFile, CLogFile* log);
// Read (update false): the first supported record, a new buffer in *record.
// Update: overwrites it in place with *record, of the stored length.
uint32_t VD_ArcHv_ReadUpdateVDArcHv(CModelRoot* manager, VDArcHv** record,
                                    const _STUB_FILE_INFO* indexFile, bool update, CLogFile* log);
// The same over an open index file.
uint32_t VD_ArcHv_WriteVDArcHvTo(api::IIndexFile* index, VDArcHv* record);
uint32_t VD_ArcHv_ReadUpdateVDArcHvIn(api::IIndexFile* index, VDArcHv** record, bool update);

}  // namespace VD_ArcHv

namespace VD_ArcSuppHv {

// A machine query in place of the engine's (tests; null: the engine's).
using HvMachineQuery = uint32_t (*)(void* list, size_t size);
void VD_ArcSuppHv_SetMachineQuery(HvMachineQuery query);

// The engine's machine query: the count and records into `list` of `size`
// bytes. This engine has none: 0x10093.
uint32_t VD_ArcSuppHv_QueryMachines(void* list, size_t size);
// The machine with that GUID, a new 1368-byte copy in *machine (when
// given); with `lastDescendant`, the identity reached by following the
// machine's snapshot line down.
uint32_t VD_ArcSuppHv_GetHvMachineById(const uint8_t* guid, _HV_MACHINE_ITEM_INFO** machine,
                                       uint8_t* lastDescendant);
// The partition lists of the machine backup (836) and increment (837):
// always empty and not owning; the result tells whether the machine (and
// for 837 the archive) can be used. `request` is the act's record.
uint32_t VD_ArcSuppHv_GetBackupPartList(CModelRoot* manager, const void* request,
                                        PtrsList<CPartition>* list, void* context);
uint32_t VD_ArcSuppHv_GetBackupIncPartList(CModelRoot* manager, const void* request,
                                           PtrsList<CPartition>* list, void* context);
// The machine's snapshots as a tree in list order: a new array of count
// records (depth at offset 0), freed with delete[].
uint32_t VD_ArcSuppHv_GetSnapshotsList(const uint8_t* guid, const uint8_t* machineList,
                                       _HV_MACHINE_ITEM_INFO** out, uint32_t* count);
// Appends the children of `parent` at `depth`, each followed by its own
// subtree.
uint32_t VD_ArcSuppHv_GetSnapshotsListInternal(const uint8_t* parent, const uint8_t* machineList,
                                               PtrsList<_HV_MACHINE_ITEM_INFO>* out,
                                               uint32_t depth);

}  // namespace VD_ArcSuppHv
