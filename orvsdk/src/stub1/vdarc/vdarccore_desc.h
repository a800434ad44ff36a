// Restore targets of a virtual-drive restore, and the private disk model a
// copy builds over a set of disks. A target carries the credentials of its
// destination folder: they are wiped before its memory is released.
#pragma once

#include <cstdint>

#include "orv/acts.h"
#include "stub1/ptrs_list.h"

class CBaseObj;
class CComputer;
class CDisk;
class CModelRoot;
namespace fdisk {
class IFDiskManager;
}

namespace VD_ArcCore {

#pragma pack(push, 1)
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
