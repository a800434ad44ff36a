// Copy descriptors of a virtual-drive backup or restore, restore targets
// and the private model a copy builds over its disks.
#include "stub1/vdarc/vdarccore_desc.h"

#include <string.h>
#include <cstring>
#include <memory>
#include <new>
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
#include "stub1/part.h"
#include "stub1/partdyn.h"
#include "stub1/vdarc/vdarcsuppop_log.h"

namespace VD_ArcCore {

// Zeroes the whole object in one sweep, so a new target starts with null pointers, no flags, an
// empty path and blank credentials. VD_ArcCoreRestore_AddTarget relies on this and writes only the
// fields it was given.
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
    // Paths that fit neither branch, such as one starting with two slashes, are left as they are.
    if (CModelRoot::IsWin32LocalPath(path)) {
        for (char* c = path; *c; ++c) {
            *c = *c == '\\' ? '/' : *c;
        }
        // The length is taken before the shift: n - 1 bytes are the n - 2 characters after the
        // drive prefix plus the terminator. For "X:\a", n is 4 and three bytes move, giving "/a".
        // The ranges overlap, hence memmove.
        const size_t n = std::strlen(path);
        std::memmove(path, path + 2, n - 1);
        // A bare "X:" has become an empty string here and stays empty; writing a slash would
        // overwrite its terminator.
        if (path[0] != '\0') {
            path[0] = '/';
        }
    } else if (path[0] == '/' && path[1] != '/' && path[1] != '\\') {
        CModelRoot::ConvertSlashes(path, true);
    }
}

// Handles are read through fixed byte offsets, so these two readers must follow the layout that
// VD_Arc_FillVDPartHandle writes.
uint32_t HandleDisk(const VD_Arc::_VDPartHandle& h) {
    return h.u32(VD_Arc::_VDPartHandle::kOffDiskIndex);
}
uint64_t HandleStart(const VD_Arc::_VDPartHandle& h) {
    return h.u64(VD_Arc::_VDPartHandle::kOffStart);
}

// A partition is identified by disk number and start together, since the same start can occur on
// several disks. The archive record counts only when no partition is given, and is compared by
// address, not by content.
bool Matches(const _VDPartBDesc* d, CPartition* part, const VD_Arc::_VDArcPart* archivePart) {
    if (part != nullptr) {
        return HandleDisk(d->source) == part->GetDiskNumber() &&
               HandleStart(d->source) == part->GetStart();
    }
    return archivePart != nullptr && d->archivePart == archivePart;
}
// Restore descriptors are found by disk and start alone; the archive record is ignored, so a
// lookup without a partition matches nothing.
bool Matches(const _VDPartRDesc* d, CPartition* part, const VD_Arc::_VDArcPart*) {
    return part != nullptr && d->diskNumber == part->GetDiskNumber() &&
           d->start == part->GetStart();
}

// Linear search in which the first match wins. A hit leaves *result untouched, so a caller that
// tests it must set it beforehand. The returned descriptor is still the list's own, and changes to
// it show there.
template <class Desc>
Desc* FindPartDesc(const PtrsList<Desc>* list, CPartition* part,
                   const VD_Arc::_VDArcPart* archivePart, uint32_t* result, CLogFile* log) {
    // A null partition is let through for the lookup by archive record, while a non-null one must
    // pass Valid before its disk and start are read.
    if (list != nullptr && (part == nullptr || CPartition::Valid(part))) {
        for (Desc* d : *list) {
            if (Matches(d, part, archivePart)) {
                return d;
            }
        }
    }
    // Only a miss on a valid partition is logged and reported in *result; other misses show just
    // as the null return.
    if (CPartition::Valid(part)) {
        if (result != nullptr) {
            *result = api::kEngInternalNotFound;
        }
        VD_LOG_ERROR(log,
                     "Try to internal find descriptor of partition (disk %u, start 0x%llu) ... "
                     "Failed",
                     part->GetDiskNumber(), static_cast<unsigned long long>(part->GetStart()));
    }
    return nullptr;
}

// Clears the three low bits before setting the new outcome, so marking a descriptor again replaces
// the old skipped and raw state instead of adding to it. Higher bits survive.
void Mark(_VDPartBDesc* d, bool skipped, bool raw) {
    d->flags = uint16_t((d->flags & ~0x7u) | kPartBHandled | (skipped ? kPartBSkipped : 0) |
                        (raw ? kPartBRaw : 0));
}
// Same replacement as for backup descriptors, but the outcome bits lie elsewhere: mask 0x83 clears
// bits 0, 1 and 7 and keeps bits 2 to 6.
void Mark(_VDPartRDesc* d, bool skipped, bool raw) {
    d->flags = uint16_t((d->flags & ~0x83u) | kPartRHandled | (skipped ? kPartRSkipped : 0) |
                        (raw ? kPartRRaw : 0));
}
// With no target, the handle already in the descriptor is kept.
void KeepTarget(_VDPartBDesc* d, CPartition* target) {
    if (target != nullptr) {
        VD_Arc::VD_Arc_FillVDPartHandle(&d->target, target);
    }
}
// Empty on purpose for the template: SetVolume calls it for both descriptor types, and for
// restores the target is not recorded.
void KeepTarget(_VDPartRDesc*, CPartition*) {}

// Records one volume's outcome. A dynamic volume is spread over its partitions, each with its own
// descriptor; a basic one has a single descriptor. Mixed kinds are refused before anything is
// marked.
template <class Desc>
uint32_t SetVolume(PtrsList<Desc>* list, CPartition* source, CPartition* target, bool skipped,
                   bool raw, CLogFile* log, PtrsList<CDisk>* sourceDisks,
                   PtrsList<CDisk>* targetDisks) {
    if (source == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    const bool sourceDyn = source->IsDynamic();
    const bool targetDyn = target != nullptr && target->IsDynamic();
    if (sourceDyn && targetDyn) {
        if (!CDynamicVolume::Valid(source) || !CDynamicVolume::Valid(target)) {
            return ORV_ERROR(kBioErrInternal);
        }
        // The arrays end with a null entry. The unique_ptr frees the array only, not the
        // partitions it points to.
        std::unique_ptr<CPartition*[]> from(
            static_cast<CDynamicVolume*>(source)->GetVolumePartitions(sourceDisks));
        std::unique_ptr<CPartition*[]> to(
            static_cast<CDynamicVolume*>(target)->GetVolumePartitions(targetDisks));
        // Source and target partitions are paired by position, and the shorter array ends the
        // walk: with three source and two target partitions, the third source descriptor stays
        // unmarked.
        for (size_t i = 0; from && to && from[i] != nullptr && to[i] != nullptr; ++i) {
            Desc* d = FindPartDesc(list, from[i], nullptr, nullptr, log);
            if (d == nullptr) {
                // The first missing descriptor ends the walk; pairs already marked stay marked and
                // the call still returns 0, the miss being visible only in the log.
                break;
            }
            Mark(d, skipped, raw);
            KeepTarget(d, to[i]);
        }
        return 0;
    }
    // A basic source without a target passes, which lets a skipped partition be marked. A dynamic
    // source without one is refused, as is any basic and dynamic mix.
    if (sourceDyn != targetDyn && (target != nullptr || sourceDyn)) {
        const uint32_t r = ORV_ERROR(kBioErrInternal);
        VD_LOG_FAILED(log, r,
                      "Source and target disks structure compatibility (disk %u and disk %u)",
                      source->GetDiskNumber(), target ? target->GetDiskNumber() : 0u);
        return r;
    }
    // No result pointer is passed, so a missing descriptor is logged but does not fail the call.
    Desc* d = FindPartDesc(list, source, nullptr, nullptr, log);
    if (d != nullptr) {
        Mark(d, skipped, raw);
        KeepTarget(d, target);
    }
    return 0;
}

}  // namespace

// When a disk is given, its number alone decides and the archive record is not looked at; the
// record is compared by address only for a null disk. A miss sets *result and logs only in the
// first case.
_VDDiskBDesc* VD_ArcCoreBackup_GetDiskDesc(const DiskBList* list, CDisk* disk,
                                           const VD_Arc::_VDArcDisk* archiveDisk, uint32_t* result,
                                           CLogFile* log) {
    if (list != nullptr) {
        for (_VDDiskBDesc* d : *list) {
            if (disk != nullptr
                    ? d->source.u32(VD_Arc::_VDDiskHandle::kOffDiskNumber) == disk->GetDiskNumber()
                    : archiveDisk != nullptr && d->archiveDisk == archiveDisk) {
                return d;
            }
        }
    }
    if (disk != nullptr) {
        if (result != nullptr) {
            *result = api::kEngInternalNotFound;
        }
        VD_LOG_ERROR(log, "Try to internal find disk (disk %u) ... Failed", disk->GetDiskNumber());
    }
    return nullptr;
}

_VDPartBDesc* VD_ArcCore_GetPartDesc(const PartBList* list, CPartition* part,
                                     const VD_Arc::_VDArcPart* archivePart, uint32_t* result,
                                     CLogFile* log) {
    return FindPartDesc(list, part, archivePart, result, log);
}

_VDPartRDesc* VD_ArcCore_GetPartDesc(const PartRList* list, CPartition* part,
                                     const VD_Arc::_VDArcPart* archivePart, uint32_t* result,
                                     CLogFile* log) {
    return FindPartDesc(list, part, archivePart, result, log);
}

// The list type selects the Mark and KeepTarget overloads: here each marked descriptor also
// receives the handle of its target partition.
uint32_t VD_ArcCore_SetVolumeDesc(PartBList* list, CPartition* source, CPartition* target,
                                  bool skipped, bool raw, CLogFile* log,
                                  PtrsList<CDisk>* sourceDisks, PtrsList<CDisk>* targetDisks) {
    return SetVolume(list, source, target, skipped, raw, log, sourceDisks, targetDisks);
}

// The restore variant updates the flags only.
uint32_t VD_ArcCore_SetVolumeDesc(PartRList* list, CPartition* source, CPartition* target,
                                  bool skipped, bool raw, CLogFile* log,
                                  PtrsList<CDisk>* sourceDisks, PtrsList<CDisk>* targetDisks) {
    return SetVolume(list, source, target, skipped, raw, log, sourceDisks, targetDisks);
}

// Appends one restore target to the list. The object pointer is stored as given, while path and
// credentials are copied, so the caller's buffers may go away afterwards. Position and size are
// stored unchecked.
uint32_t VD_ArcCoreRestore_AddTarget(CModelRoot*, TargetList* list, CBaseObj* target, bool resize,
                                     bool doNotKeepLayout, bool keepIdentity, uint64_t newStart,
                                     uint64_t newSize, const char* path,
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
        // Longer paths are cut to leave room for the terminator.
        const size_t n = strnlen(path, sizeof t->path - 1);
        std::memcpy(t->path, path, n);
        t->path[n] = '\0';
        // Conversion works on the copy, leaving the caller's string unchanged. Without a target
        // object the path is kept exactly as passed.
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

// Builds a separate computer model over the given disks. Both outputs are handed over as soon as
// they exist, so after a failure they may be non-null and remain the caller's to release.
uint32_t VD_ArcCore_MapDisksToComp(CModelRoot* manager, CDisk** disks, uint32_t count,
                                   fdisk::IFDiskManager** fdiskOut, CComputer** computerOut) {
    if (disks == nullptr || fdiskOut == nullptr || computerOut == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    *fdiskOut = nullptr;
    *computerOut = nullptr;
    uint32_t highest = 0;
    // Needed because a highest number of 0 could mean either disk 0 or no disk at all. Null
    // entries in the array are allowed, but not an array of nothing else.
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
    // Disks 0 and 3 give four slots with 1 and 2 left null, so numbers in the new model equal the
    // original ones. Should two entries share a number, the later one wins.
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
    // The manager is attached before BuildComputer fills the model.
    comp->SetStubMan(manager);
    fdisk::IFDiskItem* root = library->GetRootItem();
    if (root == nullptr) {
        return ORV_ERROR(api::kEngInternalNotFound);
    }
    // The build starts at the root's first child, not the root itself, and its result is returned
    // unchanged.
    return BuildComputer(root->GetChild(), comp, library, false);
}

}  // namespace VD_ArcCore
