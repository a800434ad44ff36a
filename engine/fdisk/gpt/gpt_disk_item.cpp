// The GPT disk item: building its children, information, control codes,
// writing the table and checking that the tree still mirrors the disk.
#include <cstring>

#include "fdisk/extents.h"
#include "fdisk/fdisk.h"
#include "fdisk/fdisk_private.h"
#include "fdisk/gpt/gpt_item.h"
#include "fdisk/gpt/hybrid_mbr.h"
#include "fdisk/part_edit.h"
#include "fdisk/scheme_io.h"
#include "fdisk/trace.h"

namespace fdisk {
namespace {

api::Result Fail(api::IBaseLog* log, api::Result code, int line = __builtin_LINE()) {
    return LogError(log, code, kSrcGptItem, line);
}

}  // namespace

api::PARTITION_INFORMATION_EX GptFreeRecord(int64_t start, int64_t length) {
    api::PARTITION_INFORMATION_EX r{};
    r.PartitionStyle = api::PARTITION_STYLE_GPT;
    r.StartingOffset = start;
    r.PartitionLength = length;
    return r;
}

CGptDiskItem::~CGptDiskItem() {
    m_mm->Free(m_gpt);
    m_mm->Free(m_mbr);
}

void CGptDiskItem::DropMbr() {
    m_mm->Free(m_mbr);
    m_mbr = nullptr;
    m_mbrSize = 0;
}

void CGptDiskItem::ReadRetained(const api::DRIVE_LAYOUT_INFORMATION_EX* layout) {
    api::Result rc = GetDriveLayoutInt(m_device, m_mm, m_log, &m_disk, false, &m_mbr, &m_mbrSize);
    if (rc != api::kOk || m_mbr == nullptr) {
        m_retained = 0;
        DropMbr();
        return;
    }
    m_retained = IsGptRetained(m_mbr, layout) ? 1 : 0;
    if (m_retained != 0) {
        Trace(m_log, "Retained Gpt layout:");
        TraceLayout(m_mbr, m_log, int(m_disk.diskNumber), uint32_t(SectorSize()));
    } else {
        DropMbr();
    }
}

api::Result CGptDiskItem::ReadGptLayout() {
    api::Result rc = GetDriveLayoutExInt(m_device, m_mm, m_log, &m_disk, false, &m_gpt, &m_gptSize);
    if (rc != api::kOk) {
        return Fail(m_log, rc);
    }
    SortLayoutEx(m_gpt, m_mm);
    return api::kOk;
}

CGptPartItem* CGptDiskItem::AddFree(int64_t start, int64_t length, CItem* before) {
    return PlaceFree(
        NewObject<CGptPartItem>(m_mm, m_mm, m_log, m_manager, GptFreeRecord(start, length)), before,
        this);
}

api::Result CGptDiskItem::BuildTree(api::DRIVE_LAYOUT_INFORMATION_EX* layout) {
    if (layout == nullptr || layout->PartitionStyle != api::PARTITION_STYLE_GPT) {
        return Fail(m_log, api::kErrInvalid);
    }
    SetModified(false);
    if (layout != m_gpt) {
        const uint64_t need = api::DriveLayoutExSize(layout->PartitionCount);
        if (m_gpt == nullptr || m_gptSize < need) {
            m_mm->Free(m_gpt);
            m_gpt = static_cast<api::DRIVE_LAYOUT_INFORMATION_EX*>(
                m_mm->Malloc(need, api::kMallocZero));
            m_gptSize = m_gpt != nullptr ? need : 0;
            if (m_gpt == nullptr) {
                return Fail(m_log, api::kErrNoMemory);
            }
        }
        std::memcpy(m_gpt, layout, need);
    }
    m_diskId = m_gpt->Gpt.DiskId;
    m_firstUsable = m_gpt->Gpt.StartingUsableOffset;
    m_usableLength = m_gpt->Gpt.UsableLength;
    m_maxEntries = m_gpt->Gpt.MaxPartitionCount;
    ReadRetained(m_gpt);

    const int64_t end = UsableEnd();
    int64_t position = UsableStart();
    for (uint32_t i = 0; i < m_gpt->PartitionCount; ++i) {
        const auto& e = m_gpt->PartitionEntry[i];
        if (e.PartitionStyle != api::PARTITION_STYLE_GPT || GuidIsZero(e.Gpt.PartitionType)) {
            continue;
        }
        // An erroneous entry is shown but takes no room of its own: the free
        // blocks are those between the partitions.
        if (e.Erroneous == 0 && e.StartingOffset - position > kGptFreeBlockMin &&
            AddFree(position, e.StartingOffset - position, nullptr) == nullptr) {
            return Fail(m_log, api::kErrNoMemory);
        }
        api::PARTITION_INFORMATION_EX record = e;
        // The flag marks partitions made by this item, whose boot sectors
        // are cleared when the table is written: never one read from disk.
        record.RewritePartition = 0;
        auto* item = NewObject<CGptPartItem>(m_mm, m_mm, m_log, m_manager, record);
        if (item == nullptr) {
            return Fail(m_log, api::kErrNoMemory);
        }
        if (e.Erroneous != 0) {
            item->SetErroneous(true);
        } else if (IsErroneousEntry(e)) {
            Trace(m_log, "Partition %u [0x%llx,+0x%llx) lies over the partition tables",
                  e.PartitionNumber, (unsigned long long)e.StartingOffset,
                  (unsigned long long)e.PartitionLength);
            item->SetErroneous(true);
        }
        item->AppendTo(this);
        // An erroneous entry takes no part in the free blocks; one over the
        // primary table must not let a free block start in front of it.
        if (item->Erroneous()) {
            continue;
        }
        if (e.StartingOffset + e.PartitionLength > position) {
            position = e.StartingOffset + e.PartitionLength;
        }
        if (position >= end) {
            break;
        }
    }
    if (end - position >= kGptFreeBlockMin &&
        AddFree(position, end - position, nullptr) == nullptr) {
        return Fail(m_log, api::kErrNoMemory);
    }
    return api::kOk;
}

bool CGptDiskItem::IsErroneousEntry(const api::PARTITION_INFORMATION_EX& entry) const {
    // The reader clipped the usable area to what neither copy's array
    // takes; gdisk too counts anything outside it as over the tables.
    return entry.StartingOffset < UsableStart() || entry.PartitionLength <= 0 ||
           entry.PartitionLength > UsableEnd() - entry.StartingOffset;
}

api::Result CGptDiskItem::Refresh() {
    ReleaseAll(true, true);
    api::Result rc = ReadGptLayout();
    if (rc != api::kOk) {
        return rc;
    }
    return BuildTree(m_gpt);
}

api::Result CGptDiskItem::GetInfo(FDISK_ITEM* info) {
    if (info == nullptr) {
        return Fail(m_log, api::kErrInvalid);
    }
    info->ItemType = FDISK_ITEM_GPT_DISK;
    info->Reserved = 0;
    FDISK_GPT_DISK_INFO& d = info->GptDisk;
    d = FDISK_GPT_DISK_INFO{};
    d.Disk = m_disk;
    d.DiskId = m_diskId;
    d.StartingUsableOffset = m_firstUsable;
    d.UsableLength = m_usableLength;
    d.MaxPartitionCount = m_maxEntries;
    d.Retained = m_retained;
    return api::kOk;
}

api::Result CGptDiskItem::CreateRWBlock(api::IDeviceRWBlock** out, bool readOnly) {
    return CreatePartRWBlock(m_device, m_mm, m_log, 0, DiskBytes(), readOnly, out);
}

api::Result CGptDiskItem::GetFdiskExtents(FDISK_EXTENTS* extents, uint32_t capacity) {
    api::Result rc =
        DlGetFdiskExtents(nullptr, m_gpt, m_shift, m_device, m_mm, m_log, extents, capacity);
    return rc != api::kOk ? Fail(m_log, rc) : api::kOk;
}

uint32_t CGptDiskItem::GetFreePartitionNumber() const {
    for (uint32_t n = 1;; ++n) {
        bool taken = false;
        for (CItem* c = FirstChild(); c != nullptr && !taken; c = c->Next()) {
            auto* p = static_cast<CGptPartItem*>(c);
            taken = !p->IsFree() && p->Record().PartitionNumber == n;
        }
        if (!taken) {
            return n;
        }
    }
}

CGptPartItem* CGptDiskItem::GetPartition2(int64_t start, int64_t length) const {
    for (CItem* c = FirstChild(); c != nullptr; c = c->Next()) {
        auto* p = static_cast<CGptPartItem*>(c);
        if (p->Start() == start && p->Length() == length) {
            return p;
        }
    }
    return nullptr;
}

api::Result CGptDiskItem::Rewrite(api::DRIVE_LAYOUT_INFORMATION_EX* layout) {
    Trace(m_log, "Set new drivelayout...");
    TraceLayoutEx(layout, m_log, int(m_disk.diskNumber), uint32_t(SectorSize()));
    // On a Boot Camp disk the writer puts out the GPT, then the hybrid MBR
    // moved along with the partitions it mirrors, and puts both back when
    // either write fails.
    api::Result rc = SetDriveLayoutExInt(m_device, m_mm, m_log, &m_disk, layout);
    if (rc != api::kOk) {
        return Fail(m_log, rc);
    }
    // The hybrid MBR may have had to give way to a protective one.
    ReadRetained(layout);
    return api::kOk;
}

api::Result CGptDiskItem::WriteDriveLayout() {
    uint32_t count = 0;
    for (CItem* c = FirstChild(); c != nullptr; c = c->Next()) {
        count += static_cast<CGptPartItem*>(c)->IsFree() ? 0 : 1;
    }
    if (count > kGptMaxItems) {
        return api::kErrInvalid;
    }
    const uint64_t need = api::DriveLayoutExSize(count == 0 ? 1 : count);
    if (m_gpt == nullptr || m_gptSize < need) {
        m_mm->Free(m_gpt);
        m_gpt = static_cast<api::DRIVE_LAYOUT_INFORMATION_EX*>(m_mm->Malloc(need, 0));
        m_gptSize = m_gpt != nullptr ? need : 0;
        if (m_gpt == nullptr) {
            return Fail(m_log, api::kErrNoMemory);
        }
    }
    std::memset(m_gpt, 0, m_gptSize);
    m_gpt->PartitionStyle = api::PARTITION_STYLE_GPT;
    m_gpt->PartitionCount = count;
    m_gpt->Gpt.DiskId = m_diskId;
    m_gpt->Gpt.StartingUsableOffset = m_firstUsable;
    m_gpt->Gpt.UsableLength = m_usableLength;
    m_gpt->Gpt.MaxPartitionCount = m_maxEntries;

    uint32_t i = 0;
    for (CItem* c = FirstChild(); c != nullptr; c = c->Next()) {
        auto* p = static_cast<CGptPartItem*>(c);
        if (p->IsFree()) {
            continue;
        }
        auto& e = m_gpt->PartitionEntry[i++];
        e = p->Record();
        e.PartitionStyle = api::PARTITION_STYLE_GPT;
        e.RewritePartition = 1;
        if (p->Record().RewritePartition != 0) {
            api::Result rc = ClearBoot(m_device, m_mm, uint64_t(p->Start()));
            if (rc != api::kOk) {
                return Fail(m_log, rc);
            }
        }
    }
    api::Result rc = Rewrite(m_gpt);
    if (rc != api::kOk) {
        return rc;
    }
    // Partitions that had no unique GUID got one from the writer.
    i = 0;
    for (CItem* c = FirstChild(); c != nullptr; c = c->Next()) {
        auto* p = static_cast<CGptPartItem*>(c);
        if (!p->IsFree()) {
            p->Record().Gpt.PartitionId = m_gpt->PartitionEntry[i++].Gpt.PartitionId;
        }
    }
    m_diskId = m_gpt->Gpt.DiskId;
    return api::kOk;
}

api::Result CGptDiskItem::CheckDriveLayout() {
    api::Result rc = ReadGptLayout();
    if (rc != api::kOk) {
        return rc;
    }
    if (m_gpt->PartitionStyle != api::PARTITION_STYLE_GPT) {
        return Fail(m_log, kErrTreeOutOfStep);
    }
    for (uint32_t i = 0; i < m_gpt->PartitionCount; ++i) {
        const auto& e = m_gpt->PartitionEntry[i];
        if (e.PartitionStyle != api::PARTITION_STYLE_GPT) {
            return Fail(m_log, kErrTreeOutOfStep);
        }
        if (GuidIsZero(e.Gpt.PartitionType)) {
            continue;
        }
        CGptPartItem* p = GetPartition2(e.StartingOffset, e.PartitionLength);
        if (p == nullptr || p->IsFree()) {
            return Fail(m_log, kErrTreeOutOfStep);
        }
    }
    for (CItem* c = FirstChild(); c != nullptr; c = c->Next()) {
        auto* p = static_cast<CGptPartItem*>(c);
        if (p->IsFree()) {
            continue;
        }
        bool found = false;
        for (uint32_t i = 0; i < m_gpt->PartitionCount && !found; ++i) {
            const auto& e = m_gpt->PartitionEntry[i];
            found = !GuidIsZero(e.Gpt.PartitionType) && e.StartingOffset == p->Start() &&
                    e.PartitionLength == p->Length();
        }
        if (!found) {
            return Fail(m_log, kErrTreeOutOfStep);
        }
    }
    return api::kOk;
}

api::Result CGptDiskItem::Retain(const void* in, size_t inSize) {
    if (in == nullptr || inSize < sizeof(RETAIN_DISK)) {
        return api::kErrInvalid;
    }
    RETAIN_DISK retain{};
    std::memcpy(&retain, in, sizeof retain);
    // Slots are placed from the disk as it is now, never from an old copy.
    api::Result rc = ReadGptLayout();
    if (rc != api::kOk) {
        return rc;
    }
    rc = RetainGptDisk(m_device, m_mm, m_log, &m_disk, m_gpt, &retain);
    if (rc != api::kOk) {
        return Fail(m_log, rc);
    }
    ReadRetained(m_gpt);
    m_retained = 1;
    return api::kOk;
}

api::Result CGptDiskItem::Unretain() {
    api::Result rc = ReadGptLayout();
    if (rc != api::kOk) {
        return rc;
    }
    rc = UnretainGptDisk(m_device, m_mm, m_log, &m_disk, m_gpt);
    if (rc != api::kOk) {
        return Fail(m_log, rc);
    }
    m_retained = 0;
    DropMbr();
    return api::kOk;
}

api::Result CGptDiskItem::Convert(uint32_t code) {
    api::IBaseLog* log = m_log;
    api::Result rc = code == FDISK_IOCTL_CONVERT_TO_MBR
                         ? FormatMbrBasicDiskInt(m_device, m_mm, m_log, &m_disk)
                         : FormatAptBasicDiskInt(m_device, m_mm, m_log, &m_disk);
    if (rc != api::kOk) {
        return Fail(log, rc);
    }
    rc = HandOverToComputer();
    return rc != api::kOk ? Fail(log, rc) : api::kOk;
}

api::Result CGptDiskItem::ConvertKeepingData() {
    api::IBaseLog* log = m_log;
    api::Result rc = MarkGptYielding(m_device, m_mm, m_log, m_disk);
    if (rc != api::kOk) {
        return Fail(log, rc);
    }
    MemBuf buffer(m_mm, api::DriveLayoutExSize(0));
    MemBuf sector(m_mm, m_disk.bytesPerSector < 512 ? 512 : m_disk.bytesPerSector);
    if (!buffer || !sector) {
        return Fail(log, api::kErrNoMemory);
    }
    auto* layout = reinterpret_cast<api::DRIVE_LAYOUT_INFORMATION_EX*>(buffer.get());
    std::memset(layout, 0, api::DriveLayoutExSize(0));
    layout->PartitionStyle = api::PARTITION_STYLE_MBR;
    if (m_device->ReadBytes(0, sector.get(), 512, 0) == api::kOk) {
        layout->Mbr.Signature = LoadLe32(sector.get() + 440);
    }
    rc = HandOverToComputer(layout);
    return rc != api::kOk ? Fail(log, rc) : api::kOk;
}

api::Result CGptDiskItem::IoCtl(uint32_t code, const void* in, size_t inSize, void* out,
                                size_t outSize, size_t* returned) {
    if (returned != nullptr) {
        *returned = 0;
    }
    api::Result common = api::kOk;
    if (AnswerCommon(code, out, outSize, returned, kGptDiskInfoSize, &common)) {
        return common;
    }
    switch (code) {
        case FDISK_IOCTL_REFRESH:
            return RefreshOrHandOver(api::PARTITION_STYLE_GPT, [this] { return Refresh(); });
        case FDISK_IOCTL_CAN_CONVERT_TO_MBR:
        case FDISK_IOCTL_CAN_CONVERT_TO_APT:
        case FDISK_IOCTL_CAN_CONVERT_TO_DYNAMIC:
            return AnswerU32(out, outSize, returned, 1);
        case FDISK_IOCTL_CAN_CONVERT_TO_GPT:
        case FDISK_IOCTL_CAN_CONVERT_TO_BASIC:
            return AnswerU32(out, outSize, returned, 0);
        case FDISK_IOCTL_CONVERT_TO_MBR:
        case FDISK_IOCTL_CONVERT_TO_APT: {
            // A u32 input with bit 0: the partitions stay (ConvertKeepingData).
            uint32_t flags = 0;
            if (in != nullptr && inSize >= sizeof flags) {
                std::memcpy(&flags, in, sizeof flags);
            }
            AddRef();
            api::Result rc = code == FDISK_IOCTL_CONVERT_TO_MBR && (flags & kConvertKeepData) != 0
                                 ? ConvertKeepingData()
                                 : Convert(code);
            Release();
            return rc;
        }
        case FDISK_IOCTL_CONVERT_TO_DYNAMIC: {
            api::Result rc = FormatLdmDiskInt(m_device, m_mm, m_log, &m_disk);
            // The disk belongs to the dynamic model now, or its table is in
            // doubt: either way this item no longer describes it.
            ReleaseAll(true, false);
            return rc;
        }
        case FDISK_IOCTL_CAN_RETAIN_GPT: {
            if (in == nullptr || inSize < sizeof(RETAIN_DISK)) {
                return api::kErrInvalid;
            }
            if (!OutputFits(out, outSize, 4)) {
                return api::kErrBufferTooSmall;
            }
            api::Result rc = ReadGptLayout();
            if (rc != api::kOk) {
                return rc;
            }
            RETAIN_DISK retain{};
            std::memcpy(&retain, in, sizeof retain);
            return AnswerU32(out, outSize, returned,
                             CanGptBeRetained(m_mm, m_gpt, &retain) ? 1 : 0);
        }
        case FDISK_IOCTL_RETAIN_GPT:
            return Retain(in, inSize);
        case FDISK_IOCTL_UNRETAIN_GPT:
            return Unretain();
        default:
            return api::kErrInvalid;
    }
}

}  // namespace fdisk
