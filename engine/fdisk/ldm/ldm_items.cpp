// The item branch of a disk group, and the information records it answers.
#include "fdisk/ldm/ldm_items.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/api/result_codes.h"
#include "fdisk/computer_item.h"
#include "fdisk/fdisk_private.h"
#include "fdisk/ldm/ldm_api.h"
#include "fdisk/ldm/ldm_edit.h"
#include "fdisk/ldm/ldm_volume_rw.h"
#include "fdisk/part/part_rwblock.h"

namespace fdisk {

namespace {

constexpr const char* kSrcLdmItem = "fdisk/src/ldm/ldmitem";

api::Result Err(api::IBaseLog* log, api::Result code, int line = __builtin_LINE()) {
    return LogError(log, code, kSrcLdmItem, line);
}

void CopyText(char* out, size_t size, const char* in) {
    std::snprintf(out, size, "%s", in);
}

void CopyWide(char* out, size_t size, const uint16_t* in) {
    size_t n = 0;
    for (; in != nullptr && in[n] != 0 && n + 1 < size; ++n) {
        out[n] = char(in[n] & 0xFF);
    }
    out[n] = 0;
}

// The common part of the branch's items: a record answered from byte 8.
template <uint32_t Kind, class Info, size_t Size>
class CDynItem : public CItem {
public:
    using CItem::CItem;
    uint32_t ItemType() const override { return Kind; }
    api::Result GetInfo(FDISK_ITEM* info) override {
        if (info == nullptr) {
            return Err(m_log, api::kErrInvalid);
        }
        std::memset(info, 0, sizeof *info);
        info->ItemType = Kind;
        std::memcpy(info->Raw, &m_info, sizeof m_info);
        return api::kOk;
    }

protected:
    api::Result Answer(void* out, size_t outSize, size_t* returned) {
        if (!OutputFits(out, outSize, Size)) {
            return api::kErrBufferTooSmall;
        }
        return AnswerInfo(out, outSize, returned, Size);
    }
    // Codes a volume or plex hands to its first child.
    api::Result ToFirstChild(uint32_t code, const void* in, size_t inSize, void* out,
                             size_t outSize, size_t* returned) {
        CItem* child = FirstChild();
        if (child == nullptr) {
            return Err(m_log, api::kErrInvalid);
        }
        return child->IoCtl(code, in, inSize, out, outSize, returned);
    }
    Info m_info{};
};

class CDynDiskItem : public CDynItem<FDISK_ITEM_DYN_DISK, DYN_DISK_INFORMATION, 304> {
public:
    CDynDiskItem(api::IBaseMemoryManager* mm, api::IBaseLog* log, IFDiskManager* manager,
                 CLdmDisk* disk)
        : CDynItem(mm, log, manager), m_disk(disk) {}

    api::Result Init() {
        api::Result rc = GetLdmDiskRWBlock(m_log, m_disk, &m_device, &m_index);
        if (rc != api::kOk) {
            return rc;
        }
        if (m_device != nullptr) {
            QueryDiskInfo(m_device, &m_info.Disk);
            m_shift = 9;
            for (uint32_t s = 0; s <= 25; ++s) {
                if (m_info.Disk.bytesPerSector == (1u << s)) {
                    m_shift = s;
                }
            }
        }
        return GetLdmDiskInfo(m_log, m_disk, &m_info);
    }
    api::IDeviceRWBlock* GetDiskRWBlock() override { return m_device; }
    api::Result CreateRWBlock(api::IDeviceRWBlock** out, bool readOnly) override {
        if (out == nullptr || m_device == nullptr) {
            return Err(m_log, api::kErrInvalid);
        }
        auto* rw = NewObject<CPartRWBlock>(m_mm, m_mm, m_log, m_device, m_info.DataStart << m_shift,
                                           m_info.DataSize << m_shift, readOnly);
        *out = rw;
        return rw != nullptr ? api::kOk : Err(m_log, api::kErrNoMemory);
    }
    api::Result IoCtl(uint32_t code, const void* in, size_t inSize, void* out, size_t outSize,
                      size_t* returned) override {
        if (returned != nullptr) {
            *returned = 0;
        }
        uint32_t flags = 0;
        if (in != nullptr && inSize >= sizeof flags) {
            std::memcpy(&flags, in, sizeof flags);
        }
        switch (code) {
            case FDISK_IOCTL_GET_INFO:
                return Answer(out, outSize, returned);
            case FDISK_IOCTL_REFRESH:
                ReleaseAll(true, true);
                return api::kOk;
            case FDISK_IOCTL_GET_DISK_NUMBER:
                return AnswerU32(out, outSize, returned, m_info.Disk.diskNumber);
            case FDISK_IOCTL_GET_SECTOR_SIZE:
                return AnswerU32(out, outSize, returned, m_info.Disk.bytesPerSector);
            case 277:
            case 279:
            case 283: {
                const bool single = m_disk->m_parts.size() == 1 && m_disk->m_parts[0]->IsFree();
                return AnswerU32(out, outSize, returned, single ? 0 : 1);
            }
            case 285:
                return AnswerU32(out, outSize, returned, 0);
            case 278:
                return MakeBasic(false);
            case 284:
                return (flags & kConvertKeepData) != 0 ? MakeBasicKeepingData() : MakeBasic(true);
            default:
                return Err(m_log, api::kErrInvalid);
        }
    }
    uint32_t Shift() const { return m_shift; }
    const DYN_DISK_INFORMATION& Info() const { return m_info; }

private:
    // The disk becomes a basic one of its table's style with nothing
    // written: the caller commits the basic entries that replace the
    // dynamic ones (and with them the dynamic disk) in one table write.
    api::Result MakeBasicKeepingData() {
        if (m_device == nullptr) {
            return Err(m_log, api::kErrInvalid);
        }
        api::DRIVE_LAYOUT_INFORMATION_EX* read = nullptr;
        uint64_t size = 0;
        api::Result rc =
            GetDriveLayoutExInt(m_device, m_mm, m_log, &m_info.Disk, false, &read, &size);
        if (rc != api::kOk || read == nullptr ||
            (read->PartitionStyle != api::PARTITION_STYLE_MBR &&
             read->PartitionStyle != api::PARTITION_STYLE_GPT)) {
            m_mm->Free(read);
            return Err(m_log, rc != api::kOk ? rc : api::kErrInvalid);
        }
        read->PartitionCount = 0;
        CItem* top = Parent();
        while (top != nullptr && top->ItemType() != FDISK_ITEM_COMPUTER) {
            top = top->Parent();
        }
        rc = top == nullptr ? api::kErrInvalid
                            : static_cast<CComputerItem*>(top)->ChangeLdmDiskType(m_device, this,
                                                                                  m_index, read);
        m_mm->Free(read);
        return rc != api::kOk ? Err(m_log, rc) : api::kOk;
    }

    // A fresh basic table over the disk: MBR only, or of the style the
    // disk's table has. The group's database stays where it was but no
    // entry names it any more, so the disk reads as basic from now on; the
    // computer item then gets a basic item for it.
    api::Result MakeBasic(bool keepStyle) {
        if (m_device == nullptr) {
            return Err(m_log, api::kErrInvalid);
        }
        api::Result rc = keepStyle ? FormatBasicDiskInt(m_device, m_mm, m_log, &m_info.Disk)
                                   : FormatMbrBasicDiskInt(m_device, m_mm, m_log, &m_info.Disk);
        if (rc != api::kOk) {
            return Err(m_log, rc);
        }
        if (!keepStyle) {
            ReleaseAll(true, true);
            return api::kOk;
        }
        CItem* top = Parent();
        while (top != nullptr && top->ItemType() != FDISK_ITEM_COMPUTER) {
            top = top->Parent();
        }
        if (top == nullptr) {
            return api::kOk;
        }
        rc = static_cast<CComputerItem*>(top)->ChangeLdmDiskType(m_device, this, m_index);
        return rc != api::kOk ? Err(m_log, rc) : api::kOk;
    }

private:
    CLdmDisk* m_disk;
    api::IDeviceRWBlock* m_device = nullptr;
    uint32_t m_index = ~0u;
    uint32_t m_shift = 9;
};

// Makes a child, initialised and built; one that fails is dropped.
template <class T, class... A>
api::Result AddChild(CItem* parent, A... args) {
    T* item = NewObject<T>(parent->MemMgr(), parent->MemMgr(), parent->Log(),
                           parent->GetFDiskManager(), args...);
    if (item == nullptr) {
        return Err(parent->Log(), api::kErrNoMemory);
    }
    item->AppendTo(parent);
    api::Result rc = item->Init();
    if (rc == api::kOk) {
        rc = item->BuildTree();
    }
    if (rc != api::kOk) {
        item->ReleaseAll(false, false);
    }
    return rc == api::kErrNoMemory ? rc : api::kOk;
}

class CDynPartItem : public CDynItem<FDISK_ITEM_DYN_PARTITION, LDM_PART_INFO, 72> {
public:
    CDynPartItem(api::IBaseMemoryManager* mm, api::IBaseLog* log, IFDiskManager* manager,
                 CLdmPartition* part)
        : CDynItem(mm, log, manager), m_part(part) {}
    api::Result Init() { return GetLdmPartitionInfo(m_log, m_part, &m_info); }
    api::Result BuildTree() {
        CLdmDisk* disk = nullptr;
        if (GetLdmDisk(m_log, m_part, &disk) != api::kOk || disk == nullptr) {
            return api::kOk;
        }
        auto* item = NewObject<CDynDiskItem>(m_mm, m_mm, m_log, GetFDiskManager(), disk);
        if (item == nullptr) {
            return Err(m_log, api::kErrNoMemory);
        }
        item->AppendTo(this);
        if (item->Init() != api::kOk) {
            item->ReleaseAll(false, false);
        }
        return api::kOk;
    }
    CDynDiskItem* Disk() const { return static_cast<CDynDiskItem*>(FirstChild()); }
    api::Result CreateRWBlock(api::IDeviceRWBlock** out, bool readOnly) override {
        CDynDiskItem* disk = Disk();
        if (out == nullptr || disk == nullptr || disk->GetDiskRWBlock() == nullptr) {
            return Err(m_log, api::kErrInvalid);
        }
        const uint64_t start = (disk->Info().DataStart << disk->Shift()) + m_info.Start;
        auto* rw = NewObject<CPartRWBlock>(m_mm, m_mm, m_log, disk->GetDiskRWBlock(), start,
                                           m_info.Size, readOnly);
        *out = rw;
        return rw != nullptr ? api::kOk : Err(m_log, api::kErrNoMemory);
    }
    api::Result IoCtl(uint32_t code, const void* in, size_t inSize, void* out, size_t outSize,
                      size_t* returned) override {
        if (returned != nullptr) {
            *returned = 0;
        }
        switch (code) {
            case FDISK_IOCTL_GET_INFO:
                return Answer(out, outSize, returned);
            case FDISK_IOCTL_GET_DISK_NUMBER:
            case FDISK_IOCTL_GET_SECTOR_SIZE:
                if (Disk() == nullptr) {
                    return Err(m_log, api::kErrInvalid);
                }
                return Disk()->IoCtl(code, in, inSize, out, outSize, returned);
            case FDISK_IOCTL_GET_POSITION: {
                if (!OutputFits(out, outSize, 16)) {
                    return api::kErrBufferTooSmall;
                }
                CDynDiskItem* disk = Disk();
                if (disk == nullptr || disk->Info().Disk.bytesPerSector == 0) {
                    return Err(m_log, api::kErrInvalid);
                }
                const uint64_t sector =
                    m_info.Start / disk->Info().Disk.bytesPerSector + disk->Info().DataStart;
                const uint32_t number = disk->Info().Disk.diskNumber;
                std::memcpy(out, &sector, 8);
                std::memcpy(static_cast<uint8_t*>(out) + 8, &number, 4);
                return AnsweredSize(returned, 16);
            }
            default:
                return Err(m_log, api::kErrInvalid);
        }
    }

private:
    CLdmPartition* m_part;
};

class CDynPlexItem : public CDynItem<FDISK_ITEM_DYN_PLEX, LDM_PLEX_INFO, 48> {
public:
    CDynPlexItem(api::IBaseMemoryManager* mm, api::IBaseLog* log, IFDiskManager* manager,
                 CLdmPlex* plex)
        : CDynItem(mm, log, manager), m_plex(plex) {}
    api::Result Init() { return GetLdmPlexInfo(m_log, m_plex, &m_info); }
    api::Result BuildTree() {
        CLdmPartition* x = nullptr;
        for (GetFirstLdmPartition(m_log, m_plex, &x); x != nullptr;
             GetNextLdmPartition(m_log, m_plex, &x)) {
            if (AddChild<CDynPartItem>(this, x) == api::kErrNoMemory) {
                return api::kErrNoMemory;
            }
        }
        return api::kOk;
    }
    api::Result IoCtl(uint32_t code, const void* in, size_t inSize, void* out, size_t outSize,
                      size_t* returned) override {
        if (returned != nullptr) {
            *returned = 0;
        }
        switch (code) {
            case FDISK_IOCTL_GET_INFO:
                return Answer(out, outSize, returned);
            case FDISK_IOCTL_REFRESH:
                ReleaseAll(true, true);
                return BuildTree();
            case FDISK_IOCTL_GET_DISK_NUMBER:
            case FDISK_IOCTL_GET_SECTOR_SIZE:
            case FDISK_IOCTL_GET_POSITION:
                return ToFirstChild(code, in, inSize, out, outSize, returned);
            default:
                return Err(m_log, api::kErrInvalid);
        }
    }

private:
    CLdmPlex* m_plex;
};

class CDynVolumeItem : public CDynItem<FDISK_ITEM_DYN_VOLUME, LDM_VOLUME_INFO, 176> {
public:
    CDynVolumeItem(api::IBaseMemoryManager* mm, api::IBaseLog* log, IFDiskManager* manager,
                   CLdmVolume* volume)
        : CDynItem(mm, log, manager), m_volume(volume) {}
    api::Result Init() { return GetLdmVolumeInfo(m_log, m_volume, &m_info); }
    api::Result BuildTree() {
        CLdmPlex* p = nullptr;
        for (GetFirstLdmPlex(m_log, m_volume, &p); p != nullptr;
             GetNextLdmPlex(m_log, m_volume, &p)) {
            if (AddChild<CDynPlexItem>(this, p) == api::kErrNoMemory) {
                return api::kErrNoMemory;
            }
        }
        return api::kOk;
    }
    api::Result CreateRWBlock(api::IDeviceRWBlock** out, bool readOnly) override {
        if (out == nullptr) {
            return Err(m_log, api::kErrInvalid);
        }
        CLdmVolumeRW* rw = nullptr;
        api::Result rc = CreateLdmVolumeRWBlock(m_log, m_volume, &rw, readOnly);
        *out = rw;
        return rc;
    }
    api::Result IoCtl(uint32_t code, const void* in, size_t inSize, void* out, size_t outSize,
                      size_t* returned) override;

private:
    api::Result Extents(const void* in, size_t inSize, void* out, size_t outSize, size_t* returned,
                        bool range);
    CLdmVolume* m_volume;
};

api::Result CDynVolumeItem::Extents(const void* in, size_t inSize, void* out, size_t outSize,
                                    size_t* returned, bool range) {
    if (!OutputFits(out, outSize, 32) || (range && (in == nullptr || inSize < 16))) {
        return api::kErrBufferTooSmall;
    }
    CLdmVolumeRW* rw = nullptr;
    api::Result rc = CreateLdmVolumeRWBlock(m_log, m_volume, &rw, true);
    if (rc != api::kOk) {
        return Err(m_log, rc);
    }
    const uint64_t s = rw->GetSectorSize();
    uint64_t offset = 0, length = m_info.Size;
    if (range) {
        uint64_t first = 0, count = 0;
        std::memcpy(&first, in, 8);
        std::memcpy(&count, static_cast<const uint8_t*>(in) + 8, 8);
        if (count >= (uint64_t{1} << 32) || first > UINT64_MAX / s) {
            rw->Destroy();
            return Err(m_log, api::kErrInvalid);
        }
        offset = first * s;
        length = count * s;
    }
    LDM_VOLUME2DISK_MAP* map = nullptr;
    rc = TranslateLdmVolumeBytes(rw, offset, length, m_mm, m_log, &map);
    rw->Destroy();
    if (rc != api::kOk) {
        return rc;
    }
    auto* bytes = static_cast<uint8_t*>(out);
    std::memset(bytes, 0, 32);
    const size_t capacity = (outSize - 8) / 24;
    uint32_t count = 0;
    while (map != nullptr) {
        if (count < capacity) {
            uint8_t* e = bytes + 8 + 24 * count;
            if (range) {
                std::memcpy(e, &map->DiskIndex, 4);
                const uint64_t sector = map->DiskSector, n = map->SectorCount;
                std::memcpy(e + 8, &sector, 8);
                std::memcpy(e + 16, &n, 8);
            } else {
                const uint64_t at = map->DiskSector * s, n = uint64_t(map->SectorCount) * s;
                std::memcpy(e, &at, 8);
                std::memcpy(e + 8, &n, 8);
                std::memcpy(e + 16, &map->DiskIndex, 4);
            }
        }
        ++count;
        LDM_VOLUME2DISK_MAP* next = map->Next;
        m_mm->Free(map);
        map = next;
    }
    std::memcpy(bytes, &count, 4);
    AnsweredSize(returned, 8 + 24 * std::min<size_t>(count, capacity));
    return count > capacity ? api::kErrMoreData : api::kOk;
}

api::Result CDynVolumeItem::IoCtl(uint32_t code, const void* in, size_t inSize, void* out,
                                  size_t outSize, size_t* returned) {
    if (returned != nullptr) {
        *returned = 0;
    }
    switch (code) {
        case FDISK_IOCTL_GET_INFO:
            return Answer(out, outSize, returned);
        case FDISK_IOCTL_REFRESH:
            ReleaseAll(true, true);
            Init();
            return BuildTree();
        case FDISK_IOCTL_GET_DISK_NUMBER:
        case FDISK_IOCTL_GET_SECTOR_SIZE:
        case FDISK_IOCTL_GET_POSITION:
            return ToFirstChild(code, in, inSize, out, outSize, returned);
        case FDISK_IOCTL_QUERY_RESIZE_MOVE: {
            if (!OutputFits(out, outSize, 16)) {
                return api::kErrBufferTooSmall;
            }
            FDISK_RESIZE_MOVE answer{};
            api::Result rc = ResizeAndMoveLdmVolume(m_log, m_volume, nullptr, true, &answer, 16);
            if (rc != api::kOk) {
                return Err(m_log, rc);
            }
            std::memcpy(out, &answer, 16);
            return AnsweredSize(returned, 16);
        }
        case FDISK_IOCTL_RESIZE_MOVE:
        case FDISK_IOCTL_TEST_RESIZE_MOVE: {
            const bool test = code == FDISK_IOCTL_TEST_RESIZE_MOVE;
            if (in == nullptr || inSize < 16 || (test && !OutputFits(out, outSize, 16))) {
                return api::kErrBufferTooSmall;
            }
            FDISK_RESIZE_MOVE request{};
            std::memcpy(&request, in, 16);
            FDISK_RESIZE_MOVE answer{};
            api::Result rc = ResizeAndMoveLdmVolume(m_log, m_volume, &request, test, &answer, 16);
            if (rc != api::kOk) {
                return Err(m_log, rc);
            }
            if (OutputFits(out, outSize, 16)) {
                std::memcpy(out, &answer, 16);
                AnsweredSize(returned, 16);
            }
            if (!test) {
                Init();
                NotifyAll(FDISK_NOTIFICATION(0), nullptr);
            }
            return api::kOk;
        }
        case 273:
            return AnswerU32(out, outSize, returned, 1);
        case FDISK_IOCTL_DELETE: {
            api::Result rc = DeleteLdmVolume(m_log, m_volume);
            if (rc != api::kOk) {
                return Err(m_log, rc);
            }
            ReleaseAll(true, false);
            return api::kOk;
        }
        case FDISK_IOCTL_GET_EXTENTS:
            return Extents(in, inSize, out, outSize, returned, false);
        case FDISK_IOCTL_TRANSLATE:
            return Extents(in, inSize, out, outSize, returned, true);
        default:
            return Err(m_log, api::kErrInvalid);
    }
}

class CDynGroupItem : public CDynItem<FDISK_ITEM_DYN_GROUP, LDM_GROUP_INFO, 84> {
public:
    CDynGroupItem(api::IBaseMemoryManager* mm, api::IBaseLog* log, IFDiskManager* manager,
                  CLdmDataBase* group)
        : CDynItem(mm, log, manager), m_group(group) {}
    api::Result Init() { return GetLdmGroupInfo(m_log, m_group, &m_info); }
    api::Result BuildTree() {
        CLdmVolume* v = nullptr;
        for (GetFirstLdmVolume(m_log, m_group, &v); v != nullptr;
             GetNextLdmVolume(m_log, m_group, &v)) {
            if (AddChild<CDynVolumeItem>(this, v) == api::kErrNoMemory) {
                return api::kErrNoMemory;
            }
        }
        return api::kOk;
    }
    api::Result IoCtl(uint32_t code, const void*, size_t, void* out, size_t outSize,
                      size_t* returned) override {
        if (returned != nullptr) {
            *returned = 0;
        }
        switch (code) {
            case FDISK_IOCTL_GET_INFO:
                return Answer(out, outSize, returned);
            case FDISK_IOCTL_REFRESH:
                ReleaseAll(true, true);
                return BuildTree();
            default:
                return Err(m_log, api::kErrInvalid);
        }
    }

private:
    CLdmDataBase* m_group;
};

}  // namespace

api::Result AddDynGroupItem(CItem* parent, CLdmDataBase* group) {
    if (parent == nullptr || group == nullptr || group->m_group == nullptr) {
        return api::kErrInvalid;
    }
    auto* item = NewObject<CDynGroupItem>(parent->MemMgr(), parent->MemMgr(), parent->Log(),
                                          parent->GetFDiskManager(), group);
    if (item == nullptr) {
        return Err(parent->Log(), api::kErrNoMemory);
    }
    item->AppendTo(parent);
    api::Result rc = item->Init();
    if (rc == api::kOk) {
        rc = item->BuildTree();
    }
    if (rc != api::kOk) {
        item->ReleaseAll(false, false);
    }
    return rc;
}

}  // namespace fdisk

using namespace fdisk;

api::Result GetLdmGroupInfo(api::IBaseLog* log, CLdmDataBase* group, LDM_GROUP_INFO* out) {
    if (group == nullptr || out == nullptr || group->m_group == nullptr) {
        return Err(log, api::kErrInvalid);
    }
    *out = LDM_GROUP_INFO{};
    out->State = group->m_state;
    CopyText(out->Name, sizeof out->Name, group->m_group->m_common.name);
    CopyText(out->Guid, sizeof out->Guid, GuidText(group->m_group->m_r.guid).text);
    return api::kOk;
}

api::Result GetLdmVolumeInfo(api::IBaseLog* log, CLdmVolume* v, LDM_VOLUME_INFO* out) {
    if (v == nullptr || out == nullptr) {
        return Err(log, api::kErrInvalid);
    }
    *out = LDM_VOLUME_INFO{};
    out->Size = uint64_t(v->m_r.size) * 512;
    out->State = v->GetState();
    for (CLdmPlex* p : v->m_plexes) {
        out->Types |= p->GetType();
    }
    out->Plexes = uint32_t(v->m_plexes.size());
    out->PartitionType = v->Revision() >= 4 ? uint8_t(v->m_r.partType) : 0;
    CopyText(out->StateText, sizeof out->StateText, v->m_r.state);
    CopyText(out->TypeText, sizeof out->TypeText, v->m_r.type);
    CopyText(out->Guid, sizeof out->Guid, GuidText(v->m_r.guid).text);
    CopyWide(out->Hint, sizeof out->Hint, v->m_r.hint);
    CopyText(out->Name, sizeof out->Name, v->m_common.name);
    GetLdmVolumeTypeStr(v, out->Layout, sizeof out->Layout);
    return api::kOk;
}

api::Result GetLdmPlexInfo(api::IBaseLog* log, CLdmPlex* plex, LDM_PLEX_INFO* out) {
    if (plex == nullptr || out == nullptr) {
        return Err(log, api::kErrInvalid);
    }
    *out = LDM_PLEX_INFO{};
    out->Type = plex->GetType();
    out->Partitions = uint32_t(plex->m_parts.size());
    CopyText(out->Name, sizeof out->Name, plex->m_common.name);
    return api::kOk;
}

api::Result GetLdmPartitionInfo(api::IBaseLog* log, CLdmPartition* x, LDM_PART_INFO* out) {
    if (x == nullptr || out == nullptr) {
        return Err(log, api::kErrInvalid);
    }
    *out = LDM_PART_INFO{};
    out->VolumeOffset = x->m_r.volumeOffset * 512;
    out->Start = x->m_r.start * 512;
    out->Size = x->m_r.size * 512;
    if (!x->IsFree()) {
        CopyText(out->Name, sizeof out->Name, x->m_common.name);
    }
    out->Free = x->IsFree() ? 1 : 0;
    out->RetainedSlot = x->m_retained ? uint8_t(x->m_slotIndex + 1) : 0;
    return api::kOk;
}

api::Result GetLdmDiskInfo(api::IBaseLog* log, CLdmDisk* disk, DYN_DISK_INFORMATION* out) {
    if (disk == nullptr || out == nullptr) {
        return Err(log, api::kErrInvalid);
    }
    CDynDisk* phys = disk->m_phys;
    out->DataStart = phys != nullptr ? phys->m_head.logicalStart : 0;
    out->DataSize = phys != nullptr ? phys->m_head.logicalSize : 0;
    out->DiskIndex = phys != nullptr ? phys->m_index : ~0u;
    CopyText(out->Guid, sizeof out->Guid, GuidText(disk->m_r.guid).text);
    CopyWide(out->AltName, sizeof out->AltName, disk->m_r.alt);
    out->Gpt = phys != nullptr && phys->m_gptData != nullptr && phys->m_gptMeta != nullptr;
    out->Retained = phys != nullptr && phys->m_retained != nullptr;
    out->Flags = phys != nullptr ? 1 : 0;
    return api::kOk;
}

api::Result GetLdmDiskRWBlock(api::IBaseLog* log, CLdmDisk* disk, api::IDeviceRWBlock** device,
                              uint32_t* index) {
    if (disk == nullptr || device == nullptr || index == nullptr) {
        return Err(log, api::kErrInvalid);
    }
    *device = disk->m_phys != nullptr ? disk->m_phys->m_device : nullptr;
    *index = disk->m_phys != nullptr ? disk->m_phys->m_index : ~0u;
    return api::kOk;
}
