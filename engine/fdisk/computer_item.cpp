/*
 * Builds and maintains the top of the disk tree: one item for each disk whose partitions can be
 * listed, then the branches of dynamic disk groups, LVM groups and VMFS volumes. BuildTree scans
 * the devices, keeps a layout and disk facts per device index, and hands those parallel arrays to
 * the three volume models, whose pointers the computer item owns until CloseModels. A refresh
 * first releases the items and then runs BuildTree again over the same device array. The two
 * Change methods replace a single disk's item without a new scan, and have to keep the counters in
 * step with it.
 */
#include "fdisk/computer_item.h"

#include <cstring>

#include "fdisk/apt/apt_item.h"
#include "fdisk/fdisk.h"
#include "fdisk/fdisk_private.h"
#include "fdisk/gpt/gpt_item.h"
#include "fdisk/ldm/ldm_api.h"
#include "fdisk/lvm/lvm_api.h"
#include "fdisk/mbr/mbr_item.h"
#include "fdisk/trace.h"
#include "fdisk/vmfs/vmfs_api.h"

namespace fdisk {
namespace {

// Types an MBR disk on its way to or from dynamic may carry beside 0x42.
bool IsDynamicCompanionType(uint8_t type) {
    switch (type) {
        // An empty slot must pass, or a table with unused slots would never qualify.
        case 0x00:
        case 0x05:
        case 0x0A:
        case 0x0F:
        case 0x12:
        case 0x27:
        case 0x42:
        case 0x84:
        case 0xA0:
        case 0xDE:
        case 0xFE:
            return true;
        default:
            return false;
    }
}

// The computer's children also include group and volume items, so this test comes before a cast of
// a child to CDiskItem.
bool IsDiskItemType(uint32_t type) {
    return type == FDISK_ITEM_MBR_DISK || type == FDISK_ITEM_GPT_DISK ||
           type == FDISK_ITEM_APT_DISK;
}

// Frees the per-device work arrays of a tree build.
struct BuildArrays {
    // The arrays run parallel to the device list: slot i of each belongs to device i.
    api::IBaseMemoryManager* mm;
    uint32_t count;
    api::IDeviceRWBlock** ldm = nullptr;
    api::IDeviceRWBlock** lvm = nullptr;
    api::IDeviceRWBlock** vmfs = nullptr;
    api::DRIVE_LAYOUT_INFORMATION_EX** layouts = nullptr;
    api::DISK_INFORMATION* infos = nullptr;

    template <class T>
    T* Alloc(size_t n) {
        // Zeroed, so that a device that is skipped or of another kind leaves a null slot at its
        // index.
        return static_cast<T*>(mm->Malloc(n * sizeof(T), api::kMallocZero));
    }
    // After a failure the arrays that were obtained remain set, and the destructor gives them
    // back.
    bool Make() {
        ldm = Alloc<api::IDeviceRWBlock*>(count);
        lvm = Alloc<api::IDeviceRWBlock*>(count);
        vmfs = Alloc<api::IDeviceRWBlock*>(count);
        layouts = Alloc<api::DRIVE_LAYOUT_INFORMATION_EX*>(count);
        infos = Alloc<api::DISK_INFORMATION>(count);
        return ldm && lvm && vmfs && layouts && infos;
    }
    // The layouts are freed one by one before the array that holds their pointers. The test is for
    // the loop, which would index a null array if Make had failed.
    ~BuildArrays() {
        if (layouts != nullptr) {
            for (uint32_t i = 0; i < count; ++i) {
                mm->Free(layouts[i]);
            }
        }
        mm->Free(ldm);
        mm->Free(lvm);
        mm->Free(vmfs);
        mm->Free(layouts);
        mm->Free(infos);
    }
};

}  // namespace

// Tells from the partition table alone whether a disk may belong to a dynamic group; the model
// decides later. A disk without used entries counts as a candidate too, while a missing layout
// does not.
bool IsLdmCandidate(const api::DRIVE_LAYOUT_INFORMATION_EX* layout, api::IBaseLog* log) {
    if (layout == nullptr) {
        return false;
    }
    switch (layout->PartitionStyle) {
        case api::PARTITION_STYLE_GPT: {
            uint32_t meta = 0;
            uint32_t data = 0;
            bool used = false;
            const api::PARTITION_INFORMATION_EX* firstData = nullptr;
            uint32_t firstIndex = 0;
            int64_t firstEnd = 0;
            for (uint32_t i = 0; i < layout->PartitionCount; ++i) {
                const auto& e = layout->PartitionEntry[i];
                if (!IsUsedEntry(e)) {
                    continue;
                }
                used = true;
                if (e.PartitionStyle != api::PARTITION_STYLE_GPT) {
                    continue;
                }
                // A dynamic GPT disk is known by exactly one metadata and one data partition.
                if (GuidEqual(e.Gpt.PartitionType, EfiPartTypeLdmMetaDataGuid)) {
                    ++meta;
                } else if (GuidEqual(e.Gpt.PartitionType, EfiPartTypeLdmDataGuid)) {
                    // An entry is joined when it starts where the joined area ends, so the entries
                    // must come in ascending order: data at 1 GiB with 2 GiB and data at 3 GiB
                    // count as one, and a third at the new end joins as well. With a gap between
                    // them they count as two and the disk is no candidate.
                    if (firstData != nullptr && data == 1 && e.StartingOffset == firstEnd) {
                        // A data area split in two adjacent entries is one.
                        TreeTrace(log, "Merge Ldm partitions %u and %u", firstIndex, i);
                        firstEnd = e.StartingOffset + e.PartitionLength;
                        continue;
                    }
                    if (firstData == nullptr) {
                        firstData = &e;
                        firstIndex = i;
                        firstEnd = e.StartingOffset + e.PartitionLength;
                    }
                    ++data;
                }
            }
            if (!used) {
                return true;
            }
            if (meta != 0 || data != 0) {
                TreeTrace(log, "Looks like dynamic gpt: LdmData %u, LdmMeta %u", data, meta);
            }
            return meta == 1 && data == 1;
        }
        case api::PARTITION_STYLE_APT:
            return false;
        // Takes MBR and whatever other style is neither GPT nor APT.
        default: {
            bool any = false;
            bool dynamic = false;
            bool companions = true;
            for (uint32_t i = 0; i < layout->PartitionCount; ++i) {
                const auto& e = layout->PartitionEntry[i];
                // An entry of another style becomes 0xFF, which is neither empty nor on the
                // companion list, so a single one rules the disk out.
                const uint8_t type =
                    e.PartitionStyle == api::PARTITION_STYLE_MBR ? e.Mbr.PartitionType : 0xFF;
                any = any || type != 0;
                dynamic = dynamic || type == 0x42;
                companions = companions && IsDynamicCompanionType(type);
            }
            // Types 0x42 and 0x27 qualify, 0x42 and 0x07 do not because 0x07 is not on the list,
            // and 0x27 alone does not because 0x42 is missing. A table of empty slots qualifies.
            return !any || (dynamic && companions);
        }
    }
}

CComputerItem::~CComputerItem() {
    CloseModels();
}

// Each pointer is cleared after its model is closed, so this can run again: BuildTree calls it
// before a scan and the destructor at the end.
void CComputerItem::CloseModels() {
    if (m_ldm != nullptr) {
        CloseLdm(m_ldm);
        m_ldm = nullptr;
    }
    if (m_lvm != nullptr) {
        DeleteLvmVgs(m_lvm);
        m_lvm = nullptr;
    }
    if (m_vmfs != nullptr) {
        DeleteVmfsVols(m_vmfs);
        m_vmfs = nullptr;
    }
}

// A delta of -1 becomes 0xFFFFFFFF, and the unsigned addition wraps to a subtraction: 3 gives 2.
// Styles other than GPT and APT have no counter here.
void CComputerItem::CountStyle(uint32_t style, int delta) {
    if (style == api::PARTITION_STYLE_GPT) {
        m_counters.GptDisks += uint32_t(delta);
    } else if (style == api::PARTITION_STYLE_APT) {
        m_counters.AptDisks += uint32_t(delta);
    }
}

// Makes the item for one disk and places it before the given sibling, or last when that is null. A
// disk that cannot be shown is no error: the result is kOk with *made false. The layout remains
// the caller's, but a GPT one is sorted in place.
api::Result CComputerItem::AddDiskItem(api::IDeviceRWBlock* device, uint32_t index,
                                       const api::DISK_INFORMATION& info,
                                       api::DRIVE_LAYOUT_INFORMATION_EX* layout, CItem* before,
                                       bool* made) {
    *made = false;
    CDiskItem* disk = nullptr;
    api::Result rc = api::kOk;
    switch (layout->PartitionStyle) {
        case api::PARTITION_STYLE_APT:
            rc = NewAptDiskItem(m_mm, m_log, m_manager, &disk);
            break;
        case api::PARTITION_STYLE_GPT:
            SortLayoutEx(layout, m_mm);
            disk = NewObject<CGptDiskItem>(m_mm, m_mm, m_log, m_manager);
            rc = disk != nullptr ? api::kOk : api::kErrNoMemory;
            break;
        default:
            rc = NewMbrDiskItem(m_mm, m_log, m_manager, &disk);
            break;
    }
    // A style without an item, as Apple-map disks are now, must not stop the scan of the other
    // disks.
    if (rc == api::kErrNotSupported) {
        TreeTrace(m_log, "Disk %u: no item for partition style %u", index, layout->PartitionStyle);
        return api::kOk;
    }
    // A maker that reports success without an item is treated as out of memory.
    if (rc != api::kOk || disk == nullptr) {
        return LogError(m_log, rc != api::kOk ? rc : api::kErrNoMemory, kSrcFDiskApi);
    }
    // The item gets its device and place in the tree before its partitions are built, so the
    // failure path below has to release it and cannot just drop the pointer.
    disk->SetDisk(device, index, info);
    if (before != nullptr) {
        disk->InsertBefore(before);
    } else {
        disk->AppendTo(this);
    }
    rc = disk->BuildTree(layout);
    // Lack of memory is reported to the caller, unlike the other failures below, but the item
    // stays in the tree.
    if (rc == api::kErrNoMemory) {
        // What was built stays usable.
        *made = true;
        return LogError(m_log, rc, kSrcFDiskApi);
    }
    // One unreadable disk is taken out again and the caller goes on with the next.
    if (rc != api::kOk) {
        TreeTrace(m_log, "Disk %u: its partitions cannot be listed. Error 0x%x", index, rc);
        disk->ReleaseAll(false, false);
        return api::kOk;
    }
    *made = true;
    return api::kOk;
}

// Keeps the devices pointer, not a copy, so the caller's array must live as long as a refresh may
// be asked for. Items already in the tree are not removed here; the caller releases them first.
api::Result CComputerItem::BuildTree(api::IDeviceRWBlock** devices, uint32_t count) {
    m_devices = devices;
    m_counters = FDISK_COMPUTER_INFO{};
    // Null slots are counted in Devices as well, because a refresh passes this number back as the
    // length of the array.
    m_counters.Devices = count;
    CloseModels();
    if (count == 0) {
        return api::kOk;
    }
    // Freed by its destructor on each return below, so the models cannot rely on these arrays
    // after this method ends.
    BuildArrays work{m_mm, count};
    if (!work.Make()) {
        return LogError(m_log, api::kErrNoMemory, kSrcFDiskApi);
    }

    for (uint32_t i = 0; i < count; ++i) {
        api::IDeviceRWBlock* device = devices[i];
        // Skipped without closing the gap: i stays the disk index in the items and in the arrays.
        if (device == nullptr) {
            continue;
        }
        api::DISK_INFORMATION& info = work.infos[i];
        api::Result rc = QueryDiskInfo(device, &info);
        if (rc != api::kOk) {
            TreeTrace(m_log, "Impossible to get drive info of disk %u from %u. Error 0x%x", i,
                      count, rc);
            continue;
        }
        TraceDiskInfo(m_log, &info, int(i));
        uint64_t size = 0;
        rc = GetDriveLayoutExInt(device, m_mm, m_log, &info, false, &work.layouts[i], &size);
        if (rc != api::kOk) {
            TreeTrace(m_log, "Impossible to get drive layout of disk %u from %u. Error 0x%x", i,
                      count, rc);
            // The slot is cleared after the free, or the destructor of work would free the same
            // layout again.
            m_mm->Free(work.layouts[i]);
            work.layouts[i] = nullptr;
            continue;
        }
        api::DRIVE_LAYOUT_INFORMATION_EX* layout = work.layouts[i];
        TraceLayoutEx(layout, m_log, int(info.diskNumber), info.bytesPerSector);

        // Counted before the item is made, so a disk that gets no item still shows in the
        // counters.
        CountStyle(layout->PartitionStyle, 1);
        bool made = false;
        rc = AddDiskItem(device, i, info, layout, nullptr, &made);
        // Ends the scan. Items made so far stay in the tree, but no volume model is opened.
        if (rc == api::kErrNoMemory) {
            return rc;
        }
        // The three tests are independent: a disk can be handed to more than one model besides
        // having its own item. This one must follow AddDiskItem, which sorts a GPT layout as the
        // merging of data partitions needs.
        if (IsLdmCandidate(layout, m_log)) {
            work.ldm[i] = device;
            ++m_counters.LdmDisks;
        }
        if (IsLvm(layout, device, m_mm)) {
            work.lvm[i] = device;
            ++m_counters.LvmDisks;
        }
        if (IsVmfs(m_log, layout, device, m_mm)) {
            work.vmfs[i] = device;
            ++m_counters.VmfsDisks;
        }
    }

    api::Result result = api::kOk;
    if (m_counters.LdmDisks != 0) {
        api::Result rc = InitLdmEx(work.ldm, work.layouts, work.infos, count, m_mm, m_log, &m_ldm);
        // Other errors from the dynamic disk model do not reach the caller. Whether groups are
        // listed depends on the model pointer, not on this code.
        if (rc == kErrLdmLinkedTwice) {
            result = rc;
        }
        if (m_ldm != nullptr) {
            CLdmDataBase* group = nullptr;
            GetFirstLdmGroup(m_log, m_ldm, &group);
            while (group != nullptr) {
                // A group whose branch cannot be built is left out.
                AddDynGroupItem(this, group);
                GetNextLdmGroup(m_log, m_ldm, &group);
            }
        }
    }
    // The conditions are evaluated from left to right, so the model is opened only if a candidate
    // was found, and used only if opening succeeded. A failure to open it leaves the result as it
    // was.
    if (m_counters.LvmDisks != 0 &&
        InitLvm(work.lvm, work.layouts, work.infos, count, m_mm, m_log, &m_lvm) == api::kOk &&
        m_lvm != nullptr) {
        api::Result rc = AddLvmGroupItems(this, m_lvm);
        // Replaces an earlier result, such as kErrLdmLinkedTwice; the build still goes on with the
        // VMFS volumes.
        if (rc == api::kErrNoMemory) {
            result = LogError(m_log, rc, kSrcFDiskApi);
        }
    }
    if (m_counters.VmfsDisks != 0 &&
        InitVmfs(work.vmfs, work.layouts, work.infos, count, m_mm, m_log, &m_vmfs) == api::kOk &&
        m_vmfs != nullptr) {
        api::Result rc = AddVmfsVolumeItems(this, m_vmfs);
        if (rc == api::kErrNoMemory) {
            result = LogError(m_log, rc, kSrcFDiskApi);
        }
    }
    return result;
}

api::Result CComputerItem::GetInfo(FDISK_ITEM* info) {
    if (info == nullptr) {
        return LogError(m_log, api::kErrInvalid, kSrcItem);
    }
    info->ItemType = FDISK_ITEM_COMPUTER;
    info->Reserved = 0;
    info->Computer = m_counters;
    return api::kOk;
}

// Answers the computer's two requests. An unknown code gives kErrInvalid without a log entry.
api::Result CComputerItem::IoCtl(uint32_t code, const void*, size_t, void* out, size_t outSize,
                                 size_t* returned) {
    // Set first, so that the refresh and unknown codes report no output bytes.
    if (returned != nullptr) {
        *returned = 0;
    }
    switch (code) {
        case FDISK_IOCTL_GET_INFO:
            return AnswerInfo(out, outSize, returned, kComputerInfoSize);
        case FDISK_IOCTL_REFRESH: {
            // The items go before BuildTree closes the models that the group and volume branches
            // were made from. Without this step the new items would be appended behind the old
            // ones.
            ReleaseAll(true, true);
            // The device count is passed by value, so it survives the reset of m_counters inside
            // BuildTree.
            api::Result rc = BuildTree(m_devices, m_counters.Devices);
            if (rc != api::kOk) {
                LogError(m_log, rc, kSrcFDiskApi);
            }
            return rc;
        }
        default:
            return api::kErrInvalid;
    }
}

// Replaces a disk's item after its partition table changed, either from a given layout or by
// reading the device again. The new item takes the old one's place among its siblings and keeps
// the disk index passed in.
api::Result CComputerItem::ChangeDiskType(api::IDeviceRWBlock* device, CItem* oldDisk,
                                          uint32_t diskIndex,
                                          const api::DRIVE_LAYOUT_INFORMATION_EX* given) {
    // The parent and type are checked before the cast to CDiskItem below.
    if (device == nullptr || oldDisk == nullptr || oldDisk->Parent() != this ||
        !IsDiskItemType(oldDisk->ItemType())) {
        return LogError(m_log, api::kErrInvalid, kSrcFDiskApi);
    }
    const uint32_t oldType = oldDisk->ItemType();
    // The disk facts are copied and the next sibling is noted before the release, as neither may
    // be read from the old item afterwards.
    const api::DISK_INFORMATION disk = static_cast<CDiskItem*>(oldDisk)->DiskInfo();
    CItem* next = oldDisk->Next();
    oldDisk->ReleaseAll(true, false);
    // The old style leaves the counters here and the new one enters them below: from GPT to MBR
    // GptDisks drops by one, and from MBR to GPT it rises by one.
    if (oldType == FDISK_ITEM_GPT_DISK) {
        CountStyle(api::PARTITION_STYLE_GPT, -1);
    } else if (oldType == FDISK_ITEM_APT_DISK) {
        CountStyle(api::PARTITION_STYLE_APT, -1);
    }

    api::DRIVE_LAYOUT_INFORMATION_EX* layout = nullptr;
    uint64_t size = 0;
    api::Result rc = api::kOk;
    if (given != nullptr) {
        size = api::DriveLayoutExSize(given->PartitionCount);
        // A private copy is needed because sorting changes the layout and the given one is const.
        // The size covers the header and PartitionCount entries.
        layout = static_cast<api::DRIVE_LAYOUT_INFORMATION_EX*>(m_mm->Malloc(size, 0));
        if (layout == nullptr) {
            return LogError(m_log, api::kErrNoMemory, kSrcFDiskApi);
        }
        std::memcpy(layout, given, size);
    } else {
        rc = GetDriveLayoutExInt(device, m_mm, m_log, &disk, false, &layout, &size);
    }
    if (rc != api::kOk) {
        m_mm->Free(layout);
        return LogError(m_log, rc, kSrcFDiskApi);
    }
    SortLayoutEx(layout, m_mm);
    CountStyle(layout->PartitionStyle, 1);
    bool made = false;
    // A null next means the old disk was the last child, and the new item is appended.
    rc = AddDiskItem(device, diskIndex, disk, layout, next, &made);
    // The layout is freed as soon as the item is built, so a disk item has to copy what it needs
    // and must not keep the pointer.
    m_mm->Free(layout);
    return rc;
}

// Gives a disk that was a member of a dynamic group an item of its own. The member's item serves
// for the type check alone and is neither released nor moved here, and the disk facts are asked
// from the device.
api::Result CComputerItem::ChangeLdmDiskType(api::IDeviceRWBlock* device, CItem* ldmDisk,
                                             uint32_t diskIndex,
                                             const api::DRIVE_LAYOUT_INFORMATION_EX* given) {
    if (device == nullptr || ldmDisk == nullptr || ldmDisk->ItemType() != FDISK_ITEM_DYN_DISK) {
        return LogError(m_log, api::kErrInvalid, kSrcFDiskApi);
    }
    api::DISK_INFORMATION disk{};
    api::Result rc = QueryDiskInfo(device, &disk);
    if (rc != api::kOk) {
        return LogError(m_log, rc, kSrcFDiskApi);
    }
    api::DRIVE_LAYOUT_INFORMATION_EX* layout = nullptr;
    uint64_t size = 0;
    if (given != nullptr) {
        size = api::DriveLayoutExSize(given->PartitionCount);
        layout = static_cast<api::DRIVE_LAYOUT_INFORMATION_EX*>(m_mm->Malloc(size, 0));
        if (layout == nullptr) {
            return LogError(m_log, api::kErrNoMemory, kSrcFDiskApi);
        }
        std::memcpy(layout, given, size);
    } else {
        rc = GetDriveLayoutExInt(device, m_mm, m_log, &disk, false, &layout, &size);
    }
    // The rc test comes first, so the layout is not looked at after a failed read. Just MBR and
    // GPT are accepted as the new style.
    if (rc == api::kOk && layout->PartitionStyle != api::PARTITION_STYLE_MBR &&
        layout->PartitionStyle != api::PARTITION_STYLE_GPT) {
        rc = api::kErrInvalid;
    }
    if (rc != api::kOk) {
        m_mm->Free(layout);
        return LogError(m_log, rc, kSrcFDiskApi);
    }
    SortLayoutEx(layout, m_mm);
    // The test keeps the unsigned counter from wrapping below zero.
    if (m_counters.LdmDisks != 0) {
        --m_counters.LdmDisks;
    }
    CountStyle(layout->PartitionStyle, 1);
    bool made = false;
    // There is no old place to take over, so the item goes behind the existing children, groups
    // and volumes included.
    rc = AddDiskItem(device, diskIndex, disk, layout, nullptr, &made);
    m_mm->Free(layout);
    return rc;
}

// Asks the disk items and then the open volume models for the extents of one disk. Each gets the
// same buffer and the same capacity, and the first error ends the search.
api::Result CComputerItem::GetFdiskExtents(uint32_t diskIndex, FDISK_EXTENTS* extents,
                                           uint32_t capacity) {
    for (CItem* child = FirstChild(); child != nullptr; child = child->Next()) {
        const uint32_t type = child->ItemType();
        if (!IsDiskItemType(type)) {
            continue;
        }
        auto* disk = static_cast<CDiskItem*>(child);
        // Apple-map disks are passed over before their index is compared, so they contribute
        // nothing even when asked for.
        if (type == FDISK_ITEM_APT_DISK) {
            TreeTrace(m_log, "GetFDiskExtentsHlp: AptDisk %p", static_cast<void*>(disk));
            continue;
        }
        if (disk->DiskIndex() != diskIndex) {
            continue;
        }
        api::Result rc = disk->GetFdiskExtents(extents, capacity);
        if (rc != api::kOk) {
            return LogError(m_log, rc, kSrcFDiskApi);
        }
    }
    // The models are asked even if a disk item has answered, because a disk can have its own item
    // and also belong to a model.
    api::Result rc = api::kOk;
    // A null model ends the condition before the call, which leaves rc at kOk and goes on to the
    // next model.
    if (m_ldm != nullptr &&
        (rc = GetLdmFdiskExtents(m_log, m_ldm, diskIndex, extents, capacity)) != api::kOk) {
        return LogError(m_log, rc, kSrcFDiskApi);
    }
    if (m_lvm != nullptr &&
        (rc = GetLvmFdiskExtents(m_lvm, diskIndex, extents, capacity)) != api::kOk) {
        return LogError(m_log, rc, kSrcFDiskApi);
    }
    if (m_vmfs != nullptr &&
        (rc = GetVmfsFdiskExtents(m_vmfs, diskIndex, extents, capacity)) != api::kOk) {
        return LogError(m_log, rc, kSrcFDiskApi);
    }
    return api::kOk;
}

}  // namespace fdisk
