// A GPT disk whose sector 0 mirrors up to four of its partitions (a hybrid
// MBR), the way back to a plain protective MBR, and an empty MBR disk
// turned into one volume without any table.
#include <algorithm>
#include <cstring>
#include <vector>

#include "break_guard.h"
#include "core/api/result_codes.h"
#include "disk.h"
#include "extended.h"
#include "fdisk/fdisk_tree.h"
#include "model_root.h"
#include "part.h"
#include "part_guids.h"
#include "runtime/error_text.h"
#include "runtime/log_api.h"
#include "teletype.h"
#include "windows_fixups.h"
#include "zodure/layout_ini.h"

namespace {

// GPT type -> MBR type of a mirrored partition, in search order.
struct RetainType {
    const gpt_type::Bytes& gpt;
    uint8_t mbr;
};

const RetainType kRetainTypes[] = {
    {gpt_type::kEfi, 0xEE},         {gpt_type::kMsReserved, 0xEE}, {gpt_type::kHfsPlus, 0xAF},
    {gpt_type::kApfs, 0xFF},        {gpt_type::kAppleBoot, 0xAB},  {gpt_type::kCoreStorage, 0xAC},
    {gpt_type::kBackupHaven, 0xBC}, {gpt_type::kVmfs, 0xFB},
};

// The type byte a mirrored partition gets in the hybrid MBR.
uint8_t RetainedType(CPartition* p) {
    const uint8_t* type = p->GetVolumeGptTypeGUID();
    for (const RetainType& t : kRetainTypes) {
        if (gpt_type::Is(type, t.gpt)) {
            return t.mbr;
        }
    }
    if (gpt_type::Is(type, gpt_type::kBasicData) && p->IsFormatted()) {
        if (const uint8_t own = p->GetTypeByFSType(p->GetFSType()); own != 0) {
            return own;
        }
    }
    return p->GetType();
}

bool HoldsWindows(CPartition* p) {
    if (p->GetWindowsVersionOffline(nullptr) >= 3) {
        return true;
    }
    // A partition of the disk as it is (not a step's copy) whose
    // file-system object has no physical link yet is looked into itself.
    IWindowsFixups* fixups = WindowsFixups();
    return fixups != nullptr && p->GetPhysicalPartition() == p && p->GetFileSystem() != nullptr &&
           p->GetFileSystem()->GetPhysicalFS() == nullptr &&
           (fixups->CheckContainWindows(p, nullptr) & kWinVersionMask) >= 3;
}

constexpr uint64_t kMbrReach = 0xFFFFFFFFull;

}  // namespace

uint32_t (*CDisk::m_conversionFault)() = nullptr;

int CDisk::CanConvertToRetainedGPT(CDisk* disk) {
    if (disk == nullptr || disk->DiskType != kDiskGpt) {
        return 0;
    }
    const std::vector<CPartition*> used = disk->GetUsedPartitions();
    if (used.size() < 2 || !used.front()->IsMsr()) {
        return 0;
    }
    if (disk->GetSize() > kMbrReach && used.back()->GetEnd() > kMbrReach) {
        return 0;
    }
    return 1;
}

uint32_t CDisk::Retain(int updateOsReferences, int withWindows) {
    if (CModelRoot::GetLayout()->u8(layout::kOffRetainedEntries) != 4) {
        logprintf("Retained MBR entries setting is not 4: no retain.\n");
        return kBioErrInternal;
    }
    const std::vector<CPartition*> used = GetUsedPartitions();
    std::vector<CPartition*> chosen;
    if (!used.empty()) {
        chosen.push_back(used.front());
    }
    auto listed = [&](CPartition* p) {
        for (CPartition* c : chosen) {
            if (c == p) {
                return true;
            }
        }
        return false;
    };
    if (withWindows && m_writeEnable) {
        for (CPartition* p : used) {
            if (HoldsWindows(p)) {
                // What the Windows partition depends on on a GPT disk (the
                // EFI system partition) is the first partition already.
                if (!listed(p)) {
                    chosen.push_back(p);
                }
                break;
            }
        }
    }
    // The partitions after the first one fill the slots left, in disk
    // order, placed after the first.
    size_t at = 1;
    for (size_t i = 1; i < used.size() && chosen.size() <= 3; ++i) {
        if (listed(used[i])) {
            continue;
        }
        chosen.insert(chosen.begin() + long(at), used[i]);
        ++at;
    }
    fdisk::RETAIN_DISK record{};
    for (size_t i = 0; i < chosen.size() && i < 4; ++i) {
        std::memcpy(&record.PartitionId[i], chosen[i]->GetVolumeGptGUID(), 16);
    }
    return RetainEx(&record, updateOsReferences, withWindows);
}

uint32_t CDisk::RetainEx(fdisk::RETAIN_DISK* record, int updateOsReferences,
                         int makeWindowsActive) {
    if (record == nullptr) {
        return api::kEngBadParam;
    }
    if (CanConvertToRetainedGPT(this) == 0) {
        return api::kEngCantRetainGpt;
    }
    IWindowsFixups* fixups = m_writeEnable && updateOsReferences ? WindowsFixups() : nullptr;
    const std::vector<ConversionRef> before =
        fixups != nullptr ? CollectConversionRefs(this) : std::vector<ConversionRef>{};
    uint32_t result = 0;
    if (!m_writeEnable) {
        DiskRetained = 1;
        if (m_lastUsable > kMbrReach) {
            m_lastUsable = kMbrReach;
        }
    } else {
        if (m_pFDiskItem == nullptr) {
            return kBioErrInternal;
        }
        uint8_t answer[8] = {};
        size_t returned = 0;
        uint32_t r = m_pFDiskItem->IoCtl(fdisk::FDISK_IOCTL_CAN_RETAIN_GPT, record, sizeof *record,
                                         answer, sizeof answer, &returned);
        if (r != 0) {
            return MapVozError(int32_t(r));
        }
        uint32_t can = 0;
        std::memcpy(&can, answer, 4);
        if (can == 0) {
            return api::kEngCantRetainGpt;
        }
        r = m_pFDiskItem->IoCtl(fdisk::FDISK_IOCTL_RETAIN_GPT, record, sizeof *record, nullptr, 0,
                                &returned);
        if (r != 0) {
            return MapVozError(int32_t(r));
        }
        fdisk::FDISK_ITEM info{};
        if (m_pFDiskItem->GetInfo(&info) != 0 || info.ItemType != fdisk::FDISK_ITEM_GPT_DISK) {
            return kBioErrInternal;
        }
        DiskRetained = info.GptDisk.Retained != 0 ? 1 : 0;
        if (m_lastUsable > kMbrReach) {
            m_lastUsable = kMbrReach;
        }
        if (DiskRetained == 0) {
            return kBioErrInternal;
        }
        m_retainedSlotBudget = CModelRoot::GetLayout()->u8(layout::kOffRetainedEntries);

        EnableCommit(0);
        for (auto& slot : m_primarySlots) {
            slot = nullptr;
        }
        m_usedPrimarySlots = 0;
        for (CBaseObj* o = GetHead(); o != nullptr; o = GetNextObj(o)) {
            static_cast<CPartition*>(o)->SetSlotNumber(kNoSlot);
        }
        for (CBaseObj* o = GetHead(); o != nullptr && result == 0; o = GetNextObj(o)) {
            auto* p = static_cast<CPartition*>(o);
            if (p->GetFDiskItem() == nullptr) {
                continue;
            }
            int slot = -1;
            for (int i = 0; i < 4 && slot < 0; ++i) {
                if (!gpt_type::IsEmpty(p->GetVolumeGptGUID()) &&
                    std::memcmp(&record->PartitionId[i], p->GetVolumeGptGUID(), 16) == 0) {
                    slot = i;
                }
            }
            if (slot < 0) {
                continue;
            }
            p->SetSlotNumber(uint8_t(slot));
            AddPartitionSlot(p);
            const uint8_t type = RetainedType(p);
            if (type != p->GetType()) {
                p->MakeNotBootable(0);
                result = p->SetPartType(type);
            }
            if (result == 0 && makeWindowsActive && HoldsWindows(p)) {
                if (DoesContainPart(0, nullptr) == 0) {
                    logprintf("Make partition bootable.\n");
                    result = p->MakeBootable(0);
                } else {
                    logprintf(
                        "Can't make bootable partition, already bootable partition "
                        "exists.\n");
                }
            }
        }
        EnableCommit(1);
        if (result == 0) {
            result = Commit(0, 1);
        }
    }
    if (result == 0 && updateOsReferences) {
        BootIni_SetCorrect(1);
    }
    if (result == 0 && fixups != nullptr) {
        fixups->CorrectAfterConversion(this, before, false);
    }
    return result;
}

uint32_t CDisk::ConvertEmptyDiskToSuperFloppy() {
    const char* refusal = DiskType != kDiskMbr ? "the disk is not an MBR disk"
                          : IsDynamic()        ? "the disk is dynamic"
                          : IsEmpty() == 0     ? "the disk has partitions"
                          : m_primarySlots[0] != nullptr || m_primarySlots[1] != nullptr ||
                                  m_primarySlots[2] != nullptr || m_primarySlots[3] != nullptr
                              ? "a primary slot is occupied"
                          : m_usedPrimarySlots != 0 ? "primary slots are counted"
                          : m_pExtended != nullptr  ? "the disk has an extended partition"
                                                    : nullptr;
    if (refusal != nullptr) {
        logprintf("Cannot make disk %u a super-floppy: %s.\n", m_diskNumber, refusal);
        return api::kEngBadParam;
    }
    DestroyPartitionsList();
    m_convertibleToBasic = 0;
    // The volume starts at sector 0: no commit may put an MBR there.
    m_mbrAbsent = 1;
    m_firstUsable = 0;
    m_activeRetainedStart = 0;
    m_activeRetainedSize = 0;
    m_lastUsable = GetEnd();
    if (uint32_t r = CorrectPartitionsList(); r != 0) {
        logprintf("Super-floppy: the partition list cannot be corrected (0x%08X).\n", r);
        return r;
    }
    if (uint32_t r = GetInfo(nullptr); r != 0) {
        logprintf("Super-floppy: the disk information cannot be read (0x%08X).\n", r);
        return r;
    }
    return 0;
}

uint32_t CDisk::Convert_MbrGpt_Into_GptOnly(int updateOsReferences, int checkOnly) {
    if (checkOnly) {
        return 0;
    }
    DeleteFreeBlocksList();
    const uint32_t r = ConvertUnretainGptByFDiskLib(updateOsReferences);
    if (r != 0) {
        logprintf("Disk %u: the hybrid MBR cannot be removed (0x%08X).\n", m_diskNumber, r);
        CorrectPartitionsList();
        return r;
    }
    return 0;
}

uint32_t CDisk::ConvertUnretainGptByFDiskLib(int updateOsReferences) {
    const uint32_t bps = GetSectorSize();
    if (!m_writeEnable) {
        DiskRetained = 0;
        m_lastUsable = GetSize() - m_firstUsable;
    } else {
        if (m_pFDiskItem == nullptr) {
            return kBioErrInternal;
        }
        if (updateOsReferences) {
            CStub1Teletype(1, 910u, m_diskNumber);
        }
        size_t returned = 0;
        uint32_t r = 0;
        {
            BreakGuard guard(Layers().Disks());
            r = m_pFDiskItem->IoCtl(fdisk::FDISK_IOCTL_UNRETAIN_GPT, nullptr, 0, nullptr, 0,
                                    &returned);
        }
        if (r != 0) {
            logprintf("Unretain request failed (0x%08X).\n", r);
            return r;
        }
        fdisk::FDISK_ITEM info{};
        if (m_pFDiskItem->GetInfo(&info) == 0 && info.ItemType == fdisk::FDISK_ITEM_GPT_DISK &&
            bps != 0) {
            DiskRetained = info.GptDisk.Retained != 0 ? 1 : 0;
            m_lastUsable = m_firstUsable + info.GptDisk.UsableLength / bps - 1;
        }
    }
    // No partition is mirrored any more.
    for (auto& slot : m_primarySlots) {
        slot = nullptr;
    }
    m_usedPrimarySlots = 0;
    for (CBaseObj* o = GetHead(); o != nullptr; o = GetNextObj(o)) {
        static_cast<CPartition*>(o)->SetSlotNumber(kNoSlot);
    }
    m_activeRetainedStart = 0;
    m_activeRetainedSize = 0;
    return CorrectPartitionsList();
}

uint32_t CDisk::SaveTables(TableCopy* copy) {
    const uint32_t bps = GetSectorSize();
    if (copy == nullptr || bps == 0) {
        return kBioErrInternal;
    }
    if (!m_writeEnable) {
        return 0;
    }
    const uint64_t area = (16384 + bps - 1) / bps + (512 + bps - 1) / bps;
    if (GetSize() <= 2 * area + 1) {
        return kBioErrUnsuitable;
    }
    copy->head.resize(size_t((area + 1) * bps));
    copy->tail.resize(size_t(area * bps));
    copy->tailAt = GetSize() - area;
    uint32_t r = DirectReadWrite(true, 0, uint32_t(area + 1), copy->head.data(), false);
    if (r == 0) {
        r = DirectReadWrite(true, copy->tailAt, uint32_t(area), copy->tail.data(), false);
    }
    return r;
}

uint32_t CDisk::RestoreTables(const TableCopy& copy, uint32_t failure) {
    const uint32_t bps = GetSectorSize();
    if (!m_writeEnable || copy.head.empty() || bps == 0) {
        return failure;
    }
    // The copy's own buffers: the writer takes a non-const one.
    std::vector<uint8_t> head = copy.head;
    std::vector<uint8_t> tail = copy.tail;
    uint32_t back =
        DirectReadWrite(false, copy.tailAt, uint32_t(tail.size() / bps), tail.data(), false);
    if (back == 0) {
        back = DirectReadWrite(false, 0, uint32_t(head.size() / bps), head.data(), false);
    }
    if (back == 0) {
        back = SyncMedium();
    }
    if (back == 0) {
        logprintf("Conversion of disk %u failed (0x%08X): the old tables were put back.\n",
                  m_diskNumber, failure);
    } else {
        logprintf(
            "Conversion of disk %u failed (0x%08X) and the old tables could not be put "
            "back (0x%08X).\n",
            m_diskNumber, failure, back);
    }
    return failure;
}

// --- dynamic (LDM) disks of GPT style ---------------------------------------

namespace {

// The disk item of type `type` under `parent` whose library disk number is
// `number`.
fdisk::IFDiskItem* FindDiskItem(fdisk::IFDiskItem* parent, uint32_t number) {
    for (fdisk::IFDiskItem* c = parent != nullptr ? parent->GetChild() : nullptr; c != nullptr;
         c = c->GetNext()) {
        fdisk::FDISK_ITEM info{};
        if (c->GetInfo(&info) != 0) {
            continue;
        }
        if (info.ItemType != fdisk::FDISK_ITEM_GPT_DISK &&
            info.ItemType != fdisk::FDISK_ITEM_MBR_DISK) {
            continue;
        }
        api::DISK_INFORMATION device{};
        std::memcpy(&device, info.Raw, sizeof device);
        if (device.diskNumber == number) {
            return c;
        }
    }
    return nullptr;
}

}  // namespace

uint32_t CDisk::CheckPartitionsLockableAndStoreMountPoint() {
    std::vector<CPartition*> locked;
    for (CPartition* p : GetUsedPartitions()) {
        if (uint32_t r = p->LockToWriteEx(0, 1); r != 0) {
            logprintf("Partition at 0x%llX cannot be locked (0x%08X).\n",
                      static_cast<unsigned long long>(p->GetStart()), r);
            for (auto it = locked.rbegin(); it != locked.rend(); ++it) {
                (*it)->UnLockEx();
            }
            return r;
        }
        locked.push_back(p);
        p->SetStoredLetter(p->GetLockedLetter());
        if (uint32_t r = p->UnLock(); r != 0) {
            return r;
        }
    }
    return 0;
}

uint32_t CDisk::MountPartitionsToStoredMountPoints() {
    for (CPartition* p : GetUsedPartitions()) {
        const uint16_t letter = p->GetStoredLetter();
        if (letter == 0) {
            continue;
        }
        p->SetStoredLetter(0);
        if (uint32_t r = p->Mount(letter, 0, 0, 0); r != 0) {
            logprintf("Partition at 0x%llX cannot be mounted again (0x%08X).\n",
                      static_cast<unsigned long long>(p->GetStart()), r);
            return r;
        }
    }
    return 0;
}

uint32_t CDisk::CovertLdmToBasicByFDiskLib(int keepData) {
    const uint32_t bps = GetSectorSize();
    if (m_writeEnable) {
        if (m_pFDiskItem == nullptr || bps == 0) {
            return kBioErrInternal;
        }
        fdisk::IFDiskItem* computer = m_pFDiskItem->GetParent();
        for (; computer != nullptr; computer = computer->GetParent()) {
            fdisk::FDISK_ITEM info{};
            if (computer->GetInfo(&info) == 0 && info.ItemType == fdisk::FDISK_ITEM_COMPUTER) {
                break;
            }
        }
        if (computer == nullptr) {
            return kBioErrInternal;
        }
        size_t returned = 0;
        const uint32_t flags = keepData != 0 ? fdisk::kConvertKeepData : 0;
        const uint32_t r = m_pFDiskItem->IoCtl(fdisk::FDISK_IOCTL_CONVERT_TO_BASIC, &flags,
                                               sizeof flags, nullptr, 0, &returned);
        if (r != 0) {
            logprintf("Dynamic-to-basic request failed (0x%08X).\n", r);
            return MapVozError(int32_t(r));
        }
        m_pFDiskItem->Release();
        m_pFDiskItem = FindDiskItem(computer, m_fdiskNumber);
        if (m_pFDiskItem == nullptr) {
            return kBioErrInternal;
        }
        m_pFDiskItem->AddRef();
        fdisk::FDISK_ITEM info{};
        if (m_pFDiskItem->GetInfo(&info) != 0) {
            return kBioErrInternal;
        }
        if (info.ItemType == fdisk::FDISK_ITEM_GPT_DISK) {
            m_firstUsable = info.GptDisk.StartingUsableOffset / bps;
            m_lastUsable = m_firstUsable + info.GptDisk.UsableLength / bps - 1;
        } else {
            api::DISK_INFORMATION device{};
            std::memcpy(&device, info.Raw, sizeof device);
            m_firstUsable = 1;
            m_lastUsable = device.totalSectors - 1;
        }
    } else if (DiskType == kDiskGpt) {
        m_firstUsable = 1 + (512 + bps - 1) / bps + (16384 + bps - 1) / bps;
        m_lastUsable = GetSize() - m_firstUsable;
    } else {
        m_firstUsable = 1;
        m_lastUsable = std::min<uint64_t>(GetEnd(), kMbrReach);
    }
    m_dynamic = 0;
    m_dynamicNative = 0;
    m_ldm = 0;
    DiskRetained = 0;
    return 0;
}

uint32_t CDisk::Convert_LdmGpt_Into_GptOnly(int, int checkOnly) {
    if (m_convertibleToBasic == 0) {
        return kBioErrNotForThisObject;
    }
    if (checkOnly) {
        return 0;
    }
    if (uint32_t r = CheckPartitionsLockableAndStoreMountPoint(); r != 0) {
        return r;
    }
    TableCopy saved;
    if (uint32_t r = SaveTables(&saved); r != 0) {
        return r;
    }
    std::vector<CPartition*> held = GetUsedPartitions();
    if (m_writeEnable) {
        for (CPartition* p : held) {
            p->SetFDiskItem(nullptr, nullptr);
        }
    }
    DeleteFreeBlocksList();
    for (CPartition* p : held) {
        RemoveEntry(p);
    }
    DeleteAllEntries();
    // The volume objects are ours until the end, whatever happens.
    struct Held {
        std::vector<CPartition*>& list;
        ~Held() {
            for (CPartition* p : list) {
                delete p;
            }
        }
    } hold{held};
    // Nothing is written until the commit puts the basic entries down in
    // place of the dynamic ones: a cut before leaves the dynamic disk.
    if (uint32_t r = CovertLdmToBasicByFDiskLib(1); r != 0) {
        logprintf("Disk %u: the dynamic disk cannot be made basic (0x%08X).\n", m_diskNumber, r);
        return RestoreTables(saved, r);
    }
    DiskType = kDiskGpt;
    UpdateProperties();
    for (CPartition* volume : held) {
        tag_Partition entry{};
        volume->GetParams(&entry);
        entry.type = 0xEE;
        entry.flags = uint8_t(kEntryPrimary | kNoSlot << 5);
        CPartition* made = nullptr;
        if (uint32_t r = AddPartition(&entry, &made); r != 0 || made == nullptr) {
            logprintf("Disk %u: a volume cannot be added as a partition (0x%08X).\n", m_diskNumber,
                      r);
            return RestoreTables(saved, r != 0 ? r : kBioErrInternal);
        }
        made->SetStoredLetter(volume->GetStoredLetter());
        _PARTITION_INFO info{};
        volume->GetInfo(&info, 0, 0, 0);
        const uint64_t flags = info.u64(_PARTITION_INFO::kOffPartFlags);
        info.set_u64(_PARTITION_INFO::kOffPartFlags,
                     (flags & ~(uint64_t{1} << 10)) | uint64_t{1} << 12);
        if (made->GetFileSystem() != nullptr) {
            made->GetFileSystem()->SetInfo(&info);
        }
        made->SetVolumeGptTypeGUID(volume->GetVolumeGptTypeGUID());
        made->SetVolumeGptGUID(volume->GetVolumeGptGUID());
        made->CorrectPartIDByFSType();
    }
    if (uint32_t r = Commit(0, 1); r != 0) {
        logprintf("Disk %u: the basic GPT cannot be written (0x%08X).\n", m_diskNumber, r);
        return RestoreTables(saved, r);
    }
    MountPartitionsToStoredMountPoints();
    return 0;
}
