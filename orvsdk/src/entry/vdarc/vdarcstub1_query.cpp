// The query acts of the virtual-drive archives: information, tree,
// disks, partitions, dependences and volume blocks; they change nothing.
// None writes the task log, and none is kept as a pending act.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "core/api/result_codes.h"
#include "entry/stub1man.h"
#include "orv/acts.h"
#include "runtime/log_api.h"
#include "stub1/base_obj.h"
#include "stub1/comp.h"
#include "stub1/disk.h"
#include "stub1/part.h"
#include "stub1/vd_arc.h"
#include "stub1/vdarc/vdarccore_handles.h"
#include "stub1/vdarc/vdarccore_list.h"
#include "stub1/vdarc/vdarccore_records.h"
#include "stub1/vdarc/vdarcsupp_info.h"
#include "stub1/vdarc/vdarcsupp_restore.h"
#include "stub1/vdarc/vdarcsupp_sync.h"
#include "stub1/vdarc/vdarcsupphv.h"

namespace {

uint8_t* Bytes(void* record) {
    return static_cast<uint8_t*>(record);
}

uint32_t Load32(const void* record, size_t at) {
    uint32_t v = 0;
    std::memcpy(&v, static_cast<const uint8_t*>(record) + at, 4);
    return v;
}

void Store32(void* record, size_t at, uint32_t v) {
    std::memcpy(Bytes(record) + at, &v, 4);
}

void Store64(void* record, size_t at, uint64_t v) {
    std::memcpy(Bytes(record) + at, &v, 8);
}

// The checks every query makes first.
uint32_t CheckRecord(const void* record, size_t length, size_t minimum) {
    if (record == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    if (length < minimum) {
        return ORV_ERROR(api::kEngParamTooSmall);
    }
    return 0;
}

// The archive an item-headed record names by its key: known already, or
// read again; its password proved, nothing locked or repaired.
VD_Arc::VDArcListItem* ArchiveByKey(CModelRoot* manager, const void* record, uint32_t* result) {
    uint64_t key = 0;
    std::memcpy(&key, record, sizeof key);
    return VD_Arc::VD_Arc_VDArcList_GetItem(manager, &key, nullptr, result, nullptr, true, false,
                                            true, false, false);
}

// The disk and partition an item-headed record names; the partition only
// when `part` is given.
struct Item {
    VD_Arc::VDArcListItem* archive = nullptr;
    VD_Arc::_VDArcDisk* disk = nullptr;
    VD_Arc::_VDArcPart* part = nullptr;
    VD_Arc::_VDArcItemSelector selector;
};

uint32_t FindItem(CModelRoot* manager, const void* record, bool wantPart, Item* out) {
    uint32_t r = 0;
    out->archive = ArchiveByKey(manager, record, &r);
    if (out->archive == nullptr) {
        return r != 0 ? r : ORV_ERROR(api::kEngArchiveNotFound);
    }
    out->selector.diskIndex = Load32(record, 8);
    out->selector.partIndex = Load32(record, 12);
    out->disk =
        VD_Arc::VD_Arc_GetVDArcDisk(out->archive->descriptor, out->selector.diskIndex, &r, false);
    if (out->disk == nullptr) {
        return r != 0 ? r : ORV_ERROR(api::kEngBadArchive);
    }
    if (wantPart) {
        out->part = VD_Arc::VD_Arc_GetVDArcPart(out->disk, out->selector.partIndex, &r, false);
        if (out->part == nullptr) {
            return r != 0 ? r : ORV_ERROR(api::kEngBadArchive);
        }
        out->selector.part = out->part;
    }
    return 0;
}

template <class Info>
std::unique_ptr<Info> NewInfo() {
    return std::unique_ptr<Info>(new (std::nothrow) Info());
}

// The flag byte of acts 853 and 854 from a disk record's flags.
uint8_t DiskFlagByte(uint8_t flags) {
    uint8_t b = 0;
    b |= (flags & VD_Arc::kVDArcDiskPartBit3) != 0 ? kArcItemFlag0 : 0;
    b |= (flags & VD_Arc::kVDArcDiskPartBit4) != 0 ? kArcItemFlag1 : 0;
    b |= (flags & VD_Arc::kVDArcDiskPartBit8) != 0 ? kArcItemFlag3 : 0;
    return b;
}

uint8_t PartFlagByte(uint16_t flags) {
    uint8_t b = 0;
    b |= (flags & (1u << 3)) != 0 ? kArcItemFlag0 : 0;
    b |= (flags & (1u << 4)) != 0 ? kArcItemFlag1 : 0;
    b |= (flags & (1u << 8)) != 0 ? kArcItemFlag3 : 0;
    return b;
}

// The private model of an archive's volume blocks: its drives connected
// into a computer of its own, and the archive's lock, both held until the
// last block is closed or the known-archive list drops the archive.
class VolumeModel final : public VD_Arc::IVDArcComputer {
public:
    VolumeModel(CStubMan* manager, CComputer* computer, uint64_t key, bool locked)
        : m_manager(manager), m_computer(computer), m_key(key), m_locked(locked) {}
    VolumeModel(const VolumeModel&) = delete;
    VolumeModel& operator=(const VolumeModel&) = delete;

    CModelRoot* Owner() override { return m_manager; }
    CComputer* Computer() const { return m_computer; }
    void Release() override {
        Disconnect(m_computer);
        delete m_computer;
        if (m_locked) {
            unsigned error = 0;
            VD_ArcSuppSync::VD_ArcSuppSync_Lock_UpdateVDArcLock(&m_key, nullptr, false, false,
                                                                &error);
        }
        delete this;
    }

    // Takes the disks out of the computer and drops the connection's
    // reference to each drive: the last one closes the image.
    static void Disconnect(CComputer* computer) {
        std::vector<api::IDeviceRWBlock*> blocks;
        for (CBaseObj* o = computer->GetHead(); o != nullptr; o = computer->GetNextObj(o)) {
            blocks.push_back(static_cast<CDisk*>(o)->GetDiskRWBlock());
        }
        for (api::IDeviceRWBlock* block : blocks) {
            while (CDisk* disk = computer->GetDiskByRWBlock(block)) {
                computer->DeleteEntry(disk);
            }
            if (g_VDList != nullptr && block != nullptr) {
                g_VDList->RemoveDrive(block);
            }
        }
    }

private:
    ~VolumeModel() = default;

    CStubMan* m_manager;
    CComputer* m_computer;
    uint64_t m_key;
    bool m_locked;
};

}  // namespace

// Act 848: Hyper-V machines exist on no source of this platform.
uint32_t CStubMan::VD_QueryHvMachines(void* record, size_t length, int) {
    if (uint32_t r = CheckRecord(record, length, 1372); r != 0) {
        return r;
    }
    return api::kEngBadOpCode;
}

uint32_t CStubMan::VD_QueryHvMachineSnapshots(void* record, size_t length) {
    using R = _QUERY_HV_MACHINE_SNAPSHOTS;
    if (uint32_t r = CheckRecord(record, length, R::kSize); r != 0) {
        return r;
    }
    const uint32_t at = Load32(record, R::kOffMachineList);
    if (at == 0) {
        return ORV_ERROR(api::kEngBadParam);
    }
    // The caller's machine list must lie whole inside its record: its count
    // first, then that many entries.
    if (uint64_t(at) + kHvMachineListHead > length) {
        return ORV_ERROR(api::kEngParamTooSmall);
    }
    const uint32_t machines = Load32(record, at);
    if (uint64_t(at) + kHvMachineListHead + uint64_t(machines) * R::kEntrySize > length) {
        return ORV_ERROR(api::kEngParamTooSmall);
    }
    _HV_MACHINE_ITEM_INFO* list = nullptr;
    uint32_t count = 0;
    const uint32_t r = VD_ArcSuppHv::VD_ArcSuppHv_GetSnapshotsList(
        Bytes(record) + R::kOffMachineGuid, Bytes(record) + at, &list, &count);
    std::unique_ptr<_HV_MACHINE_ITEM_INFO[]> owned(list);
    if (r != 0) {
        return r;
    }
    if (count == 0 || list == nullptr) {
        return 0;
    }
    Store32(record, R::kOffCount, count);
    // The answer stops before the machine list: the count tells the caller
    // how much room a second call needs.
    if (R::kOffEntries + uint64_t(count) * R::kEntrySize > at) {
        return ORV_ERROR(api::kEngParamTooSmall);
    }
    for (uint32_t i = 0; i < count; ++i) {
        std::memcpy(Bytes(record) + R::kOffEntries + size_t(i) * R::kEntrySize, list[i].raw,
                    R::kEntrySize);
    }
    return 0;
}

uint32_t CStubMan::VD_GetArcInfo(void* record, size_t length) {
    using R = _GET_VIRTUAL_DRIVES_ARCHIVE_INFO;
    if (uint32_t r = CheckRecord(record, length, R::kSize); r != 0) {
        return r;
    }
    auto* info = static_cast<R*>(record);
    auto* selector = reinterpret_cast<_VIRTUAL_DRIVES_ARCHIVE_SELECTOR*>(info->raw);
    // A missing index file is looked for only when the caller asks and the
    // engine writes: a step in virtual mode only looks.
    const bool repair = info->u32(R::kOffRequest + 4) == 0 && CBaseObj::m_writeEnable != 0;
    uint32_t r = 0;
    VD_Arc::VDArcListItem* item = VD_Arc::VD_Arc_VDArcList_GetItem(
        this, nullptr, selector, &r, nullptr, false, true, true, true, repair);
    if (item == nullptr) {
        return r != 0 ? r : ORV_ERROR(api::kEngArchiveNotFound);
    }
    r = VD_ArcSupp::VD_ArcSupp_GetVDArcInfo(this, item, info, nullptr, nullptr, nullptr, nullptr);
    if (r != 0) {
        return r;
    }
    const VD_Arc::VDArc* arc = item->descriptor;
    if (arc == nullptr || info->u32(R::kOffRequest) == 0) {
        return 0;
    }
    const uint64_t masks = arc->excludeMasksLength;
    const uint64_t writers = arc->excludeWritersLength;
    if (masks != 0) {
        if (R::kSize + masks > length) {
            return ORV_ERROR(api::kEngParamTooSmall);
        }
        std::memcpy(Bytes(record) + R::kSize, VD_Arc::VD_Arc_GetVDArcExcludeMasks(arc),
                    size_t(masks));
    }
    if (writers != 0) {
        if (R::kSize + masks + writers > length) {
            return ORV_ERROR(api::kEngParamTooSmall);
        }
        std::memcpy(Bytes(record) + R::kSize + masks, VD_Arc::VD_Arc_GetVDArcExcludeWriters(arc),
                    size_t(writers));
    }
    return 0;
}

uint32_t CStubMan::VD_GetArcDiskInfo(void* record, size_t length) {
    using R = _GET_VIRTUAL_DRIVES_ARCHIVE_DISK_INFO;
    if (uint32_t r = CheckRecord(record, length, R::kSize); r != 0) {
        return r;
    }
    Item item;
    if (uint32_t r = FindItem(this, record, false, &item); r != 0) {
        return r;
    }
    auto* out = static_cast<R*>(record);
    auto disk = NewInfo<_DISK_INFO>();
    if (disk == nullptr) {
        return ORV_ERROR(api::kEngNoMemory);
    }
    VD_Arc::VD_Arc_FillDiskInfoFromVDArcDisk(disk.get(), item.disk, &item.selector);
    uint8_t flags = DiskFlagByte(item.disk->flags);
    const uint32_t parts = VD_Arc::VD_Arc_GetVDArcDiskPartsNumber(item.disk);
    // The image beside the index file, where the descriptor names it.
    _STUB_FILE_INFO image = item.archive->selector.location;
    if (VD_Arc::VD_Arc_FormatVDArcDiskPath(item.disk, image.path) == 0) {
        disk->set_u8(_DISK_INFO::kOffDiskFlags,
                     uint8_t(disk->u8(_DISK_INFO::kOffDiskFlags) | kDiskInfoImageBacked));
        disk->set_u32(_DISK_INFO::kOffVirtualLocation, kLocatorPath);
        std::memcpy(disk->raw + _DISK_INFO::kOffVirtualLocation + _VIRTUAL_DRIVE_LOCATOR::kOffFile,
                    &image, sizeof image);
    } else {
        image = item.archive->selector.location;
    }
    for (uint32_t j = 0; j < parts; ++j) {
        if (VD_ArcSupp::VD_ArcSupp_IsVDArcPartMounted(item.archive, item.selector.diskIndex, j)) {
            flags |= kArcItemMounted;
        }
    }
    std::memcpy(out->raw + R::kOffDisk, disk->raw, sizeof disk->raw);
    out->set_u8(R::kOffFlags, flags);
    std::memcpy(out->raw + R::kOffImage, &image, sizeof image);
    out->set_u32(R::kOffPartsNumber, parts);
    return 0;
}

uint32_t CStubMan::VD_GetArcPartInfo(void* record, size_t length) {
    using R = _GET_VIRTUAL_DRIVES_ARCHIVE_PART_INFO;
    if (uint32_t r = CheckRecord(record, length, R::kSize); r != 0) {
        return r;
    }
    Item item;
    if (uint32_t r = FindItem(this, record, true, &item); r != 0) {
        return r;
    }
    auto* out = static_cast<R*>(record);
    auto part = NewInfo<_PARTITION_INFO>();
    if (part == nullptr) {
        return ORV_ERROR(api::kEngNoMemory);
    }
    VD_Arc::VD_Arc_FillPartInfoFromVDArcPart(part.get(), item.part, &item.selector);
    uint8_t flags = PartFlagByte(item.part->flags);
    if (VD_ArcSupp::VD_ArcSupp_IsVDArcPartMounted(item.archive, item.selector.diskIndex,
                                                  item.selector.partIndex)) {
        // No archive partition is ever mounted here, so no mount value is
        // known beyond the mark.
        flags |= kArcItemMounted;
    }
    std::memcpy(out->raw + R::kOffPartition, part->raw, sizeof part->raw);
    out->set_u8(R::kOffFlags, flags);
    uint32_t lengths[3] = {};
    const char* lists[3] = {};
    for (int i = 0; i < 3; ++i) {
        lists[i] = VD_Arc::VD_Arc_GetVDArcPartMasks(item.part, i + 1, &lengths[i]);
        if (lists[i] == nullptr) {
            lengths[i] = 0;
        }
    }
    out->set_u32(R::kOffList1Length, lengths[0]);
    out->set_u32(R::kOffList2Length, lengths[1]);
    out->set_u32(R::kOffList3Length, lengths[2]);
    uint64_t at = R::kOffLists;
    const bool first = out->u32(R::kOffReturnLists12) != 0;
    if (first) {
        for (int i = 0; i < 2; ++i) {
            if (at + lengths[i] > length) {
                return ORV_ERROR(api::kEngParamTooSmall);
            }
            if (lengths[i] != 0) {
                std::memcpy(Bytes(record) + at, lists[i], lengths[i]);
            }
            at += lengths[i];
        }
    }
    if (out->u32(R::kOffReturnList3) != 0 && lengths[2] != 0) {
        if (at + lengths[2] > length) {
            return ORV_ERROR(api::kEngParamTooSmall);
        }
        std::memcpy(Bytes(record) + at, lists[2], lengths[2]);
    }
    return 0;
}

uint32_t CStubMan::VD_QueryArcVolumeParts(void* record, size_t length) {
    using R = _QUERY_VIRTUAL_DRIVES_ARCHIVE_VOLUME_PARTS;
    if (uint32_t r = CheckRecord(record, length, R::kSize); r != 0) {
        return r;
    }
    Item item;
    if (uint32_t r = FindItem(this, record, true, &item); r != 0) {
        return r;
    }
    VD_Arc::VDArcItemSelectorList members;
    const uint32_t r = VD_Arc::VD_Arc_AddRemoveVDArcPartItemSelector(
        item.archive->descriptor, item.part, item.selector.diskIndex, item.selector.partIndex,
        &members, true, false, false, VD_Arc::_VDArcItemOptions{});
    if (r != 0) {
        return r;
    }
    if (members.empty()) {
        return ORV_ERROR(api::kEngBadArchive);
    }
    const uint64_t count = members.size();
    Store32(record, R::kOffCount, uint32_t(count));
    if (R::kOffEntries + count * R::kEntrySize > length) {
        return ORV_ERROR(api::kEngParamTooSmall);
    }
    size_t at = R::kOffEntries;
    for (const VD_Arc::_VDArcItemSelector& m : members) {
        Store32(record, at, m.diskIndex);
        Store32(record, at + 4, m.partIndex);
        at += R::kEntrySize;
    }
    return 0;
}

uint32_t CStubMan::VD_QueryArcPartDependences(void* record, size_t length) {
    using R = _QUERY_VIRTUAL_DRIVES_ARCHIVE_PART_DEPENDENCES;
    if (uint32_t r = CheckRecord(record, length, R::kSize); r != 0) {
        return r;
    }
    Item item;
    if (uint32_t r = FindItem(this, record, false, &item); r != 0) {
        return r;
    }
    _VIRTUAL_DRIVES_PART_DEPENDENCES_ITEM* deps = nullptr;
    const uint32_t r =
        VD_ArcSupp::VD_ArcSupp_GetVDArcPartDepParts(item.disk, &item.selector, &deps);
    struct FreeOnExit {
        void* p;
        ~FreeOnExit() { std::free(p); }
    } owned{deps};
    if (r != 0) {
        return r;
    }
    uint32_t count = 0;
    while (deps != nullptr && deps[count].kind != 0) {
        ++count;
    }
    if (count == 0) {
        return 0;
    }
    // The caller's copy, freed with free().
    void* copy = std::calloc(count, R::kEntrySize);
    if (copy == nullptr) {
        return ORV_ERROR(api::kEngNoMemory);
    }
    std::memcpy(copy, deps, size_t(count) * R::kEntrySize);
    Store32(record, R::kOffCount, count);
    std::memcpy(Bytes(record) + R::kOffEntries, &copy, sizeof copy);
    return 0;
}

uint32_t CStubMan::VD_GetArcTree(void* record, size_t length) {
    using R = _GET_VIRTUAL_DRIVES_ARCHIVE_TREE;
    constexpr size_t kMinimum = kArchiveTreeHeaderSize + sizeof(_VIRTUAL_DRIVES_ARCHIVE_TREE_ITEM);
    if (uint32_t r = CheckRecord(record, length, kMinimum); r != 0) {
        return r;
    }
    auto* selector = static_cast<_VIRTUAL_DRIVES_ARCHIVE_SELECTOR*>(record);
    uint32_t r = 0;
    VD_Arc::VDArcListItem* item = VD_Arc::VD_Arc_VDArcList_GetItem(
        this, nullptr, selector, &r, nullptr, false, true, true, false, false);
    if (item == nullptr) {
        return r != 0 ? r : ORV_ERROR(api::kEngArchiveNotFound);
    }
    R* tree = nullptr;
    r = VD_ArcSupp::VD_ArcSupp_GetVDArcInfo(this, item, nullptr, nullptr, &tree, nullptr, nullptr);
    struct FreeOnExit {
        R* p;
        ~FreeOnExit() { std::free(p); }
    } owned{tree};
    if (r != 0) {
        return r;
    }
    if (tree == nullptr || tree->count == 0) {
        static const uint8_t kNone[16] = {};
        return std::memcmp(selector->jobGuid1, kNone, sizeof kNone) == 0
                   ? ORV_ERROR(api::kEngBadArchive)
                   : 0;
    }
    Store32(record, offsetof(R, baseBranches), tree->baseBranches);
    Store32(record, offsetof(R, count), tree->count);
    const uint64_t items = uint64_t(tree->count) * sizeof(_VIRTUAL_DRIVES_ARCHIVE_TREE_ITEM);
    if (kArchiveTreeHeaderSize + items > length) {
        return ORV_ERROR(api::kEngParamTooSmall);
    }
    std::memcpy(Bytes(record) + kArchiveTreeHeaderSize, tree->items, size_t(items));
    return 0;
}

uint32_t CStubMan::VD_GetArcVolumeRWBlock(void* record, size_t length, int open, int access) {
    using R = _GET_VIRTUAL_DRIVES_ARCHIVE_VOLUME_RWBLOCK;
    if (uint32_t r = CheckRecord(record, length, R::kSize); r != 0) {
        return r;
    }
    Item item;
    if (uint32_t r = FindItem(this, record, true, &item); r != 0) {
        return r;
    }
    auto info = NewInfo<_PARTITION_INFO>();
    if (info == nullptr) {
        return ORV_ERROR(api::kEngNoMemory);
    }
    VD_Arc::VD_Arc_FillPartInfoFromVDArcPart(info.get(), item.part, &item.selector);
    // Extended partitions and free space have no volume.
    if ((info->u64(_PARTITION_INFO::kOffPartFlags) & 0x42) != 0) {
        return ORV_ERROR(api::kEngBadArchive);
    }
    // Where the partition lies in the image: the stored place, which the
    // copy may have moved from where it was on the source disk.
    uint64_t start = item.part->stored.u64(VD_Arc::_VDPartHandle::kOffStart);
    if (start == 0) {
        start = info->u64(_PARTITION_INFO::kOffNewStart);
    }
    VD_Arc::VDArcListItem* archive = item.archive;
    auto* model = dynamic_cast<VolumeModel*>(archive->computer);
    if (archive->computer != nullptr && (model == nullptr || model->Owner() != this)) {
        // Another engine's model: this one cannot use its objects.
        return ORV_ERROR(kVdArcErrInUse);
    }
    VolumeModel* fresh = nullptr;
    if (model == nullptr) {
        if (!open) {
            return ORV_ERROR(api::kEngBadParam);
        }
        const uint64_t key = archive->descriptor->self.guid;
        std::vector<_VIRTUAL_DRIVE_LOCATOR> locators;
        uint32_t r = VD_Arc::VD_Arc_GetVDArcDriveLocators(
            archive->descriptor, &archive->selector.location, false, &locators, nullptr, nullptr);
        if (r != 0) {
            return r;
        }
        if (locators.empty()) {
            return ORV_ERROR(kBioErrInternal);
        }
        auto* computer = new (std::nothrow) CComputer();
        if (computer == nullptr) {
            return ORV_ERROR(api::kEngNoMemory);
        }
        computer->Create(this, nullptr);
        unsigned error = 0;
        const bool locked = VD_ArcSuppSync::VD_ArcSuppSync_Lock_UpdateVDArcLockAt(
            &key, archive->selector.location.path, nullptr, true, access == 0, &error);
        if (!locked && error != 0) {
            delete computer;
            return error;
        }
        fresh = new (std::nothrow) VolumeModel(this, computer, key, locked);
        if (fresh == nullptr) {
            delete computer;
            if (locked) {
                VD_ArcSuppSync::VD_ArcSuppSync_Lock_UpdateVDArcLock(&key, nullptr, false, false,
                                                                    &error);
            }
            return ORV_ERROR(api::kEngNoMemory);
        }
        const size_t size = _VIRTUAL_DRIVES_INFO::kOffLocations + locators.size() * 1855;
        std::vector<uint8_t> request(size, 0);
        // 0x1 read only, 0x8 no archive probe.
        Store32(request.data(), _VIRTUAL_DRIVES_INFO::kOffFlags, access != 0 ? 9 : 8);
        std::memcpy(request.data() + _VIRTUAL_DRIVES_INFO::kOffPassword, archive->selector.password,
                    sizeof archive->selector.password);
        Store32(request.data(), _VIRTUAL_DRIVES_INFO::kOffDisksNumber, uint32_t(locators.size()));
        for (size_t i = 0; i < locators.size(); ++i) {
            std::memcpy(request.data() + _VIRTUAL_DRIVES_INFO::kOffLocations + i * 1855,
                        locators[i].raw, 1855);
        }
        r = ConnectVHDs(request.data(), request.size(), computer, nullptr, false);
        explicit_bzero(request.data() + _VIRTUAL_DRIVES_INFO::kOffPassword, 256);
        if (r == 0 && computer->GetEntries() != locators.size()) {
            r = ORV_ERROR(kBioErrInternal);
        }
        if (r != 0) {
            fresh->Release();
            return r;
        }
        model = fresh;
    }
    // Whatever fails below, a model made for this call goes with its lock.
    auto failed = [&](uint32_t code) {
        if (fresh != nullptr) {
            archive->computer = fresh;
            VD_Arc::VD_Arc_VDArcList_ClearItemRWBlockComp(archive, this);
        }
        return code;
    };
    CDisk* disk = model->Computer()->GetDiskBySlot(item.selector.diskIndex);
    if (disk == nullptr) {
        return failed(ORV_ERROR(api::kEngBadParam));
    }
    CPartition* partition = disk->GetPartByStart(start);
    if (partition == nullptr || partition->IsExtended() || partition->IsFreeSpace()) {
        return failed(ORV_ERROR(api::kEngBadArchive));
    }
    if (open) {
        api::IDeviceRWBlock* block = partition->GetVolumeRWBlock(access, 0);
        if (block == nullptr) {
            const uint32_t e = partition->GetLastError();
            return failed(e != 0 ? e : ORV_ERROR(api::kEngBadArchive));
        }
        Store64(record, R::kOffBlock, reinterpret_cast<uintptr_t>(block));
        archive->computer = model;
        ++archive->useCount;
        return 0;
    }
    if (archive->useCount == 0) {
        return 0;
    }
    // Only a block handed out is given back: closing another partition
    // would count down a user whose block is still read.
    if (partition->GetVolumeRWBlockRefsNumber() == 0) {
        return ORV_ERROR(api::kEngBadParam);
    }
    partition->ReleaseVolumeRWBlock();
    Store64(record, R::kOffBlock, 0);
    if (archive->useCount == 1) {
        // The model goes, and with it the archive's lock.
        VD_Arc::VD_Arc_VDArcList_ClearItemRWBlockComp(archive, this);
    } else {
        --archive->useCount;
    }
    return 0;
}

uint32_t CStubMan::VD_GetArcItemSourceObject(void* record, size_t length) {
    using R = _GET_VIRTUAL_DRIVES_ARCHIVE_ITEM_SOURCE;
    if (uint32_t r = CheckRecord(record, length, R::kSize); r != 0) {
        return r;
    }
    const bool wholeDisk = Load32(record, R::kOffPartIndex) == kArchiveItemWholeDisk;
    Item item;
    if (uint32_t r = FindItem(this, record, !wholeDisk, &item); r != 0) {
        return r;
    }
    CComputer* computer = GetComputer();
    if (computer == nullptr) {
        const uint32_t e = GetLastError();
        return e != 0 ? e : ORV_ERROR(api::kEngBadParam);
    }
    const bool strict = (Bytes(record)[R::kOffFlags] & 0x1) != 0;
    CBaseObj* found = nullptr;
    if (wholeDisk) {
        auto info = NewInfo<_DISK_INFO>();
        if (info == nullptr) {
            return ORV_ERROR(api::kEngNoMemory);
        }
        VD_Arc::VD_Arc_FillDiskInfoFromVDArcDisk(info.get(), item.disk, &item.selector);
        ObjID_tag id;
        std::memcpy(&id, info->raw + _DISK_INFO::kOffId, sizeof id);
        CDisk* disk = nullptr;
        if (uint32_t r =
                VD_ArcSupp::VD_ArcSupp_GetVDArcPartDefDisk(computer, &id, nullptr, &disk, strict);
            r != 0) {
            return r;
        }
        found = disk;
    } else {
        CPartition* partition = nullptr;
        if (uint32_t r = VD_ArcSupp::VD_ArcSupp_GetVDArcPartDefPart(computer, nullptr, item.part,
                                                                    &partition, nullptr, strict);
            r != 0) {
            return r;
        }
        found = partition;
    }
    if (found == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    Store64(record, R::kOffObject, found->GetHandle());
    return 0;
}
