// What an archive is and what may be done with it: the information record
// built from a known-archive list entry, the tree of its chain (the base
// and its increments) with the operations each member allows, the size of
// its files, and the mounted and connected questions.
#pragma once

#include <cstddef>
#include <cstdint>

#include "stub1/act_records.h"

#include "stub1/vdarc/vdarccore_list.h"
#include "stub1/vdarc/vdarcsupphv.h"

class CLogFile;
class CModelRoot;

// The information record of act 852, 9193 bytes; the caller's request
// words at 2140 to 2147 are left alone.
struct _GET_VIRTUAL_DRIVES_ARCHIVE_INFO : orv::ByteRecord<9193> {
    static constexpr size_t kOffSelector = 0;  // 2140
    static constexpr size_t kOffRequest = 2140;
    static constexpr size_t kOffFormatVersion = 2148;
    static constexpr size_t kOffFlags = 2152;
    static constexpr size_t kOffContainer = 2156;
    static constexpr size_t kOffContainerAttributes = 2160;
    static constexpr size_t kOffPasswordSet = 2164;   // VMDK: adapter type
    static constexpr size_t kOffCompression = 2168;   // VMDK: adapter subtype
    static constexpr size_t kOffMachineName = 2172;   // 260
    static constexpr size_t kOffMachineWords = 2432;  // 3 x u32
    static constexpr size_t kOffMachineTime = 2444;
    static constexpr size_t kOffMachineTimeText = 2452;  // 20
    static constexpr size_t kOffName = 2472;             // 80
    static constexpr size_t kOffLabel = 2552;            // 512
    static constexpr size_t kOffHint = 3064;             // 512
    static constexpr size_t kOffSize = 3576;
    static constexpr size_t kOffCreated = 3584;
    static constexpr size_t kOffDuration = 3592;
    static constexpr size_t kOffChainNumber = 3600;
    static constexpr size_t kOffGuid = 3604;
    static constexpr size_t kOffLocation = 3612;  // _STUB_FILE_INFO
    static constexpr size_t kOffParentChainNumber = 5455;
    static constexpr size_t kOffParentGuid = 5459;
    static constexpr size_t kOffParentLocation = 5467;
    static constexpr size_t kOffBaseGuid = 7310;
    static constexpr size_t kOffBaseLocation = 7318;
    static constexpr size_t kOffLevel = 9161;
    static constexpr size_t kOffNextChainNumber = 9165;
    static constexpr size_t kOffMembers = 9169;
    static constexpr size_t kOffWindowsFlags = 9173;
    static constexpr size_t kOffAllowed = 9177;  // 3 bytes
    static constexpr size_t kOffDisks = 9181;
    static constexpr size_t kOffExcludeMasksLength = 9185;
    static constexpr size_t kOffExcludeWritersLength = 9189;
};

// One member of an archive tree, 9140 bytes.
struct _VIRTUAL_DRIVES_ARCHIVE_TREE_ITEM : orv::ByteRecord<9140> {
    static constexpr size_t kOffDisplayName = 0;  // 80
    static constexpr size_t kOffName = 80;        // 80
    static constexpr size_t kOffLabel = 160;      // 512
    static constexpr size_t kOffHint = 672;       // 512
    static constexpr size_t kOffCreated = 1184;
    static constexpr size_t kOffDuration = 1192;
    static constexpr size_t kOffFlags = 1200;  // u16
    static constexpr size_t kOffPosition = 1204;
    static constexpr size_t kOffIndex = 1208;
    static constexpr size_t kOffLevel = 1212;
    static constexpr size_t kOffGuid = 1216;
    static constexpr size_t kOffLocation = 1224;
    static constexpr size_t kOffJobRecord = 3067;  // 2319
    static constexpr size_t kOffParentPosition = 5386;
    static constexpr size_t kOffParentIndex = 5390;
    static constexpr size_t kOffParentGuid = 5394;
    static constexpr size_t kOffParentLocation = 5402;
    static constexpr size_t kOffParentJobGuid = 7245;
    static constexpr size_t kOffChildPosition = 7261;
    static constexpr size_t kOffChildIndex = 7265;
    static constexpr size_t kOffChildGuid = 7269;
    static constexpr size_t kOffChildLocation = 7277;
    static constexpr size_t kOffChildJobGuid = 9120;
    static constexpr size_t kOffAllowed = 9136;  // 3 bytes
};

// The tree: a 2148-byte header (zeros, the base branch count at 2140, the
// item count at 2144) and the items; one buffer the caller frees with
// std::free.
struct _GET_VIRTUAL_DRIVES_ARCHIVE_TREE {
    uint8_t reserved[2140];
    uint32_t baseBranches;
    uint32_t count;
    _VIRTUAL_DRIVES_ARCHIVE_TREE_ITEM items[1];
};
inline constexpr size_t kArchiveTreeHeaderSize = 2148;

// One dependency of an archived partition, 9 bytes; kind 0 ends the array.
struct _VIRTUAL_DRIVES_PART_DEPENDENCES_ITEM {
    uint8_t kind;  // 1 boot or MBR recovery, 3 GPT recovery, 4 EFI system, 5 Microsoft reserved
    uint32_t disk;
    uint32_t partition;
} __attribute__((packed));
static_assert(sizeof(_VIRTUAL_DRIVES_PART_DEPENDENCES_ITEM) == 9);

namespace VD_ArcSupp {

// Item flags of the tree.
inline constexpr uint16_t kItemIncrement = 1u << 0;
inline constexpr uint16_t kItemFileLevel = 1u << 1;
inline constexpr uint16_t kItemEncrypted = 1u << 2;
inline constexpr uint16_t kItemPinned = 1u << 3;
inline constexpr uint16_t kItemLaterPinned = 1u << 4;
inline constexpr uint16_t kItemDeduped = 1u << 5;
inline constexpr uint16_t kItemMetaOnly = 1u << 6;
inline constexpr uint16_t kItemLocked = 1u << 7;

// Allowed operations; the acts refuse what is clear.
inline constexpr uint32_t kAllowReachable = 1u << 0;
inline constexpr uint32_t kAllowExport = 1u << 1;
inline constexpr uint32_t kAllowIncrement = 1u << 2;
inline constexpr uint32_t kAllowDelete = 1u << 3;
inline constexpr uint32_t kAllowMerge = 1u << 5;
inline constexpr uint32_t kAllowCheck = 1u << 7;
inline constexpr uint32_t kAllowPin = 1u << 8;
inline constexpr uint32_t kAllowLabel = 1u << 9;
inline constexpr uint32_t kAllowBootTest = 1u << 11;
inline constexpr uint32_t kAllowRestore = 1u << 12;
inline constexpr uint32_t kAllowMount = 1u << 16;
inline constexpr uint32_t kAllowConvert = 1u << 17;

inline uint32_t TreeItemAllowed(const _VIRTUAL_DRIVES_ARCHIVE_TREE_ITEM& item) {
    return uint32_t(item.u8(item.kOffAllowed)) | uint32_t(item.u8(item.kOffAllowed + 1)) << 8 |
           uint32_t(item.u8(item.kOffAllowed + 2)) << 16;
}

// Fills `info` (may be null) from the entry, and gives the base's entry,
// the tree (the caller frees it with std::free) and the Hyper-V machine
// record when asked. 0x10060 without an entry; 0x11136 the base of an
// increment cannot be opened; 0x10025 the base is an increment, or the
// archive is missing from its chain.
uint32_t VD_ArcSupp_GetVDArcInfo(CModelRoot* manager, VD_Arc::VDArcListItem* item,
                                 _GET_VIRTUAL_DRIVES_ARCHIVE_INFO* info,
                                 VD_Arc::VDArcListItem** base,
                                 _GET_VIRTUAL_DRIVES_ARCHIVE_TREE** tree,
                                 VD_ArcHv::VDArcHv** machine, CLogFile* log);

// Bytes of the index file and the images of every disk (or of `disk`, the
// index of one), 0 on any failure.
uint64_t VD_ArcSupp_GetArcSize(CModelRoot* manager, const VD_Arc::VDArc* descriptor,
                               const _STUB_FILE_INFO* indexFile, const uint32_t* disk);

_VIRTUAL_DRIVES_ARCHIVE_TREE_ITEM* VD_ArcSupp_GetVDArcTreeItem(
    _GET_VIRTUAL_DRIVES_ARCHIVE_TREE* tree, uint32_t index);
// Null for a null tree or the base; else the last member reached through
// the children.
_VIRTUAL_DRIVES_ARCHIVE_TREE_ITEM* VD_ArcSupp_GetVDArcTreeChainLastItem(
    _GET_VIRTUAL_DRIVES_ARCHIVE_TREE* tree, _VIRTUAL_DRIVES_ARCHIVE_TREE_ITEM* item);
// Members with a VD GUID, a location and delete allowed.
uint32_t VD_ArcSupp_GetVDArcTreeDeleteItemsCount(const _GET_VIRTUAL_DRIVES_ARCHIVE_TREE* tree);

// The partitions an archived Windows partition needs to boot (boot or
// recovery, EFI system, Microsoft reserved), as a new array ended by kind
// 0 (the caller frees it with std::free), or none (*out null) with 0. The
// selector names the disk's listed partition.
uint32_t VD_ArcSupp_GetVDArcPartDepParts(const VD_Arc::_VDArcDisk* disk,
                                         const VD_Arc::_VDArcItemSelector* selector,
                                         _VIRTUAL_DRIVES_PART_DEPENDENCES_ITEM** out);

// Nothing is ever mounted or connected in this system.
bool VD_ArcSupp_IsVDArcMounted(const void* archive);
bool VD_ArcSupp_IsVDArcChainMounted(const void* archive);
bool VD_ArcSupp_IsVDArcPartMounted(const void* archive, uint32_t disk, uint32_t partition);
bool VD_ArcSupp_IsVDArcChainConnected(const void* archive);

}  // namespace VD_ArcSupp
