// A disk's partitioning layout given to another disk, sector for sector:
// the byte ranges the partition-table library names as metadata (MBR and
// GPT tables, LDM, LVM and VMFS areas) are blanked on the target, then the
// source's ranges are copied to the same addresses. No partition data moves.
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "core/api/interface.h"
#include "core/api/result_codes.h"
#include "fdisk/fdisk.h"
#include "fdisk/fdisk_tree.h"
#include "runtime/error_text.h"
#include "runtime/log_api.h"
#include "runtime/services.h"
#include "stub1/comp.h"
#include "stub1/disk.h"

namespace {

constexpr uint32_t kSectorSizeNotAllowed = kBioErrSectorSize;
constexpr uint32_t kDiskTooSmall = 0x11133;
constexpr size_t kTransferBytes = 2u << 20;

struct ExtentList {
    ~ExtentList() { ::operator delete(p); }
    fdisk::FDISK_EXTENTS* p = nullptr;
};

// The metadata ranges of the disk: a first guess of one range, then once
// more with room for all the library counted.
uint32_t QueryExtents(fdisk::IFDiskManager* manager, uint32_t number, ExtentList* list) {
    constexpr size_t kFirst = sizeof(fdisk::FDISK_EXTENTS);
    list->p = static_cast<fdisk::FDISK_EXTENTS*>(::operator new(kFirst, std::nothrow));
    if (list->p == nullptr) {
        return ORV_ERROR(api::kEngNoMemory);
    }
    std::memset(list->p, 0, kFirst);
    api::Result rc = manager->GetFDiskExtents(number, list->p, kFirst);
    if (rc == api::kErrMoreData) {
        const uint32_t count = list->p->Count;
        const uint64_t bytes = uint64_t{count} * sizeof(fdisk::FDISK_EXTENT) + 8;
        ::operator delete(list->p);
        list->p =
            bytes <= SIZE_MAX
                ? static_cast<fdisk::FDISK_EXTENTS*>(::operator new(size_t(bytes), std::nothrow))
                : nullptr;
        if (list->p == nullptr) {
            return ORV_ERROR(api::kEngNoMemory);
        }
        std::memset(list->p, 0, size_t(bytes));
        list->p->Count = count;
        rc = manager->GetFDiskExtents(number, list->p, bytes);
    }
    return rc == api::kOk ? 0 : MapVozError(int32_t(rc));
}

}  // namespace

// Without `other` the disk's own ranges are zeroed; with it they are copied
// to `other` at the same sectors.
static uint32_t CopyDiskExtentsCore(CDisk* disk, CDisk* other) {
    if (disk == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    fdisk::IFDiskManager* manager = disk->GetFDisk();
    if (manager == nullptr) {
        return ORV_ERROR(api::kEngInternalNotFound);
    }
    if (other != nullptr) {
        fdisk::IFDiskManager* otherManager = other->GetFDisk();
        // One manager's view of a dynamic group spans both disks: the
        // ranges of one could name the other's sectors.
        if (otherManager == nullptr || (otherManager == manager && disk->IsDynamic())) {
            return ORV_ERROR(api::kEngInternalNotFound);
        }
    }
    ExtentList list;
    if (uint32_t r = QueryExtents(manager, disk->GetFDiskNumber(), &list); r != 0) {
        return r;
    }
    if (list.p->Count == 0) {
        return 0;
    }
    const uint32_t bps = disk->GetSectorSize();
    if (bps == 0 || kTransferBytes % bps != 0) {
        return ORV_ERROR(kSectorSizeNotAllowed);
    }
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kTransferBytes]);
    if (!buffer) {
        return ORV_ERROR(api::kEngNoMemory);
    }
    const uint64_t chunkLimit = kTransferBytes / bps;
    // Blanking goes from the last range to the first and copying the other
    // way, so that the tables at the disk's start are the last blanked and
    // the first copied: a run cut short leaves a primary table the library
    // still reads (or none), and running it again completes it.
    const uint32_t count = list.p->Count;
    for (uint32_t n = 0; n < count; ++n) {
        const fdisk::FDISK_EXTENT& e = list.p->Extent[other != nullptr ? n : count - 1 - n];
        if (e.Length == 0) {
            continue;
        }
        // Whole sectors: the start rounded down and the end up, so that an
        // unaligned range is covered to its last byte.
        if (e.Length > UINT64_MAX - e.Offset) {
            return ORV_ERROR(api::kEngInternalNotFound);
        }
        uint64_t sector = e.Offset / bps;
        const uint64_t end = e.Offset + e.Length;
        uint64_t left = end / bps + (end % bps != 0 ? 1 : 0) - sector;
        while (left != 0) {
            const uint32_t chunk = uint32_t(left < chunkLimit ? left : chunkLimit);
            std::memset(buffer.get(), 0, kTransferBytes);
            uint32_t r;
            if (other != nullptr) {
                r = disk->DirectReadWrite(true, sector, chunk, buffer.get(), false);
                if (r == 0) {
                    r = other->DirectReadWrite(false, sector, chunk, buffer.get(), false);
                }
            } else {
                r = disk->DirectReadWrite(false, sector, chunk, buffer.get(), false);
            }
            if (r != 0) {
                return r;
            }
            sector += chunk;
            left -= chunk;
        }
    }
    return 0;
}

uint32_t CComputer::CopyDiskExtents(CDisk* source, CDisk* target) {
    if (source == nullptr || target == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    if (source == target) {
        return ORV_ERROR(kBioErrUnsuitable);
    }
    // A smaller target cannot hold the source's layout (a GPT's backup
    // lies at the disk's end): refused before anything is written, whatever
    // the source, rather than leaving the target without any table.
    if (target->GetSize() < source->GetSize()) {
        return ORV_ERROR(kDiskTooSmall);
    }
    if (source->GetSectorSize() != target->GetSectorSize()) {
        return ORV_ERROR(kSectorSizeNotAllowed);
    }
    if (m_writeEnable == 0) {
        return 0;
    }
    // The copy's own refusal of the managers, made before the target is
    // blanked rather than after.
    if (source->GetFDisk() == nullptr || target->GetFDisk() == nullptr ||
        (source->GetFDisk() == target->GetFDisk() && source->IsDynamic())) {
        return ORV_ERROR(api::kEngInternalNotFound);
    }
    // An MBR-described target keeps its own identity; a GPT-only or
    // dynamic layout, or an image, takes the one the copied sectors carry.
    const bool keepSignature =
        (target->GetFlags() & kDiskFlagVirtual) == 0 && !source->IsDynamic() &&
        (source->DiskType == kDiskMbr || (source->DiskType == kDiskGpt && source->DiskRetained));
    if (uint32_t r = target->Lock(2); r != 0) {
        return r;
    }
    const uint32_t signature = keepSignature ? target->GetMbrID() : 0;
    uint32_t r = CopyDiskExtentsCore(target, nullptr);
    if (r == 0) {
        r = CopyDiskExtentsCore(source, target);
    }
    if (keepSignature) {
        // A signature that could not be put back is a failure of its own.
        const uint32_t restored = target->SetMbrID(signature, 0);
        if (r == 0) {
            r = restored;
        }
    }
    target->UnLock();
    if (r != 0) {
        return r;
    }

    auto* mm = static_cast<api::IBaseMemoryManager*>(VOZD_GetInterface(api::kSvcMemoryManager));
    auto* log = static_cast<api::IBaseLog*>(VOZD_GetInterface(api::kSvcLog));
    api::DRIVE_LAYOUT_INFORMATION_EX* layout = nullptr;
    if (source->IsDynamic() && source->IsVmfs()) {
        // The copied metadata describes the layout now on the target; the
        // library writes it again in its own form.
        if (mm == nullptr || target->GetDiskRWBlock() == nullptr) {
            return ORV_ERROR(kBioErrInternal);
        }
        const api::Result rc =
            GetDriveInternalLayoutEx(target->GetDiskRWBlock(), mm, log, &layout, nullptr);
        if (rc != api::kOk) {
            if (layout != nullptr) {
                mm->Free(layout);
            }
            return MapVozError(int32_t(rc));
        }
    }
    target->UpdateProperties();
    if (layout != nullptr) {
        const api::Result rc = SetDriveLayoutEx(target->GetDiskRWBlock(), mm, log, layout);
        r = rc == api::kOk ? 0 : MapVozError(int32_t(rc));
        mm->Free(layout);
    }
    return r;
}
