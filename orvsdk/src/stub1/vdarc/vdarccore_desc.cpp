// Copy descriptors of a virtual-drive backup or restore, restore targets
// and the private model a copy builds over its disks.
#include "stub1/vdarc/vdarccore_desc.h"

#include <cstring>
#include <new>
#include <string.h>
#include <vector>

#include "core/api/result_codes.h"
#include "fdisk/fdisk.h"
#include "fdisk/fdisk_tree.h"
#include "runtime/error_text.h"
#include "runtime/log_api.h"
#include "runtime/services.h"
#include "stub1/comp.h"
#include "stub1/disk.h"
#include "stub1/model_root.h"

namespace VD_ArcCore {

_VDTargetRDesc::_VDTargetRDesc() {
    std::memset(static_cast<void*>(this), 0, sizeof *this);
}

_VDTargetRDesc::~_VDTargetRDesc() {
    // The credentials of a network destination must not outlive the target.
    explicit_bzero(static_cast<void*>(this), sizeof *this);
}

namespace {

// The file library's form of a destination path: "X:\a\b" becomes "/a/b",
// and the backslashes of a rooted host path become slashes.
void ToLibraryPath(char* path) {
    if (CModelRoot::IsWin32LocalPath(path)) {
        for (char* c = path; *c; ++c) {
            *c = *c == '\\' ? '/' : *c;
        }
        const size_t n = std::strlen(path);
        std::memmove(path, path + 2, n - 1);
        if (path[0] != '\0') {
            path[0] = '/';
        }
    } else if (path[0] == '/' && path[1] != '/' && path[1] != '\\') {
        CModelRoot::ConvertSlashes(path, true);
    }
}

}  // namespace

uint32_t VD_ArcCoreRestore_AddTarget(CModelRoot*, TargetList* list, CBaseObj* target,
                                     bool resize, bool doNotKeepLayout, bool keepIdentity,
                                     uint64_t newStart, uint64_t newSize, const char* path,
                                     const _NetCredentials* credentials) {
    if (list == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    auto* t = new (std::nothrow) _VDTargetRDesc();
    if (t == nullptr) {
        return ORV_ERROR(api::kEngNoMemory);
    }
    t->target = target;
    t->flags = uint8_t((resize ? kTargetResize : 0) | (doNotKeepLayout ? kTargetNoKeepLayout : 0) |
                       (keepIdentity ? kTargetKeepIdentity : 0));
    t->newStart = newStart;
    t->newSize = newSize;
    if (path != nullptr) {
        const size_t n = strnlen(path, sizeof t->path - 1);
        std::memcpy(t->path, path, n);
        t->path[n] = '\0';
        if (target != nullptr) {
            ToLibraryPath(t->path);
        }
    }
    if (credentials != nullptr) {
        std::memcpy(&t->credentials, credentials, sizeof t->credentials);
    }
    list->AddTail(t);
    return 0;
}

uint32_t VD_ArcCore_MapDisksToComp(CModelRoot* manager, CDisk** disks, uint32_t count,
                                   fdisk::IFDiskManager** fdiskOut, CComputer** computerOut) {
    if (disks == nullptr || fdiskOut == nullptr || computerOut == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    *fdiskOut = nullptr;
    *computerOut = nullptr;
    uint32_t highest = 0;
    bool any = false;
    for (uint32_t i = 0; i < count; ++i) {
        if (disks[i] != nullptr) {
            highest = std::max(highest, disks[i]->GetDiskNumber());
            any = true;
        }
    }
    if (!any) {
        return ORV_ERROR(api::kEngBadParam);
    }
    // The library numbers its disks by their index in the array.
    std::vector<api::IDeviceRWBlock*> blocks(size_t(highest) + 1, nullptr);
    for (uint32_t i = 0; i < count; ++i) {
        if (disks[i] != nullptr) {
            blocks[disks[i]->GetDiskNumber()] = disks[i]->GetDiskRWBlock();
        }
    }
    auto* mm = static_cast<api::IBaseMemoryManager*>(VOZD_GetInterface(0xFB01));
    auto* log = static_cast<api::IBaseLog*>(VOZD_GetInterface(0xFB05));
    fdisk::IFDiskManager* library = nullptr;
    const uint32_t e = MapVozError(
        int32_t(CreateFDisk(blocks.data(), uint32_t(blocks.size()), mm, log, &library)));
    if (e != 0) {
        return ORV_ERROR(e);
    }
    *fdiskOut = library;
    auto* comp = new (std::nothrow) CComputer();
    if (comp == nullptr) {
        return ORV_ERROR(api::kEngNoMemory);
    }
    *computerOut = comp;
    comp->SetStubMan(manager);
    fdisk::IFDiskItem* root = library->GetRootItem();
    if (root == nullptr) {
        return ORV_ERROR(api::kEngInternalNotFound);
    }
    return BuildComputer(root->GetChild(), comp, library, false);
}

}  // namespace VD_ArcCore
