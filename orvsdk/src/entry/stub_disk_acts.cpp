// Acts over whole disks: bringing online, the factory-state test, the MBR
// services, address conversion, throttling, the primary slots, the
// conversion to GPT, the operating-system adjustments and the boot-file
// corrections; with the few small acts of the CoreStorage volume, the
// BitLocker key file, the default-answer switch and the archive table.
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "act_record.h"
#include "arcdir/arcdir_table.h"
#include "core/api/result_codes.h"
#include "macxio/dmfuncs.h"
#include "orv/acts.h"
#include "runtime/log_api.h"
#include "stub1/comp.h"
#include "stub1/disk.h"
#include "stub1/part.h"
#include "stub1/ptrs_list.h"
#include "stub1man.h"
#include "winfix/bcd_install.h"
#include "winfix/ntsearch_bootfiles.h"
#include "winfix/p2_adjust.h"

namespace {

using actrec::Load;
using actrec::Store;

// The object of the reference whose handle is at `handleAt` and whose
// identifier is at `idAt`; the lookup's code when it names none.
template <class T>
uint32_t Resolve(CStubMan* man, const void* record, size_t handleAt, size_t idAt, T** out) {
    const auto id = Load<ObjID_tag>(record, idAt);
    uint32_t e = 0;
    *out = GetStubObj<T>(man, Load<uint64_t>(record, handleAt), &id, &e, 0, nullptr);
    return *out != nullptr ? 0 : (e != 0 ? e : T::kNotValid);
}

// The disk of a record that starts with its reference (or, for the disk
// information record, holds it at 4).
uint32_t DiskOf(CStubMan* man, const void* record, size_t length, size_t min, size_t at,
                CDisk** out, const char* file, uint32_t line) {
    *out = nullptr;
    if (uint32_t r = actrec::CheckRecord(record, length, min, file, line); r != 0) {
        return r;
    }
    return Resolve(man, record, at, at + 8, out);
}

#define DISK_OF(record, length, min, at, out) \
    DiskOf(this, (record), (length), (min), (at), (out), __FILE__, __LINE__)

constexpr size_t kInfoAt = _DISK_INFO::kOffSelf;

bool WritesOn() {
    return CBaseObj::m_writeEnable != 0;
}

}  // namespace

// Act 9.
uint32_t CStubMan::OnlineDisk(void* record, size_t length, _STUBACTION*) {
    CDisk* disk = nullptr;
    if (uint32_t r = DISK_OF(record, length, sizeof(_DISK_INFO), kInfoAt, &disk); r != 0) {
        return r;
    }
    return disk->Online();
}

// Act 10: whether the disk is in its maker's factory state.
uint32_t CStubMan::FsaOemDisk(void* record, size_t length, _STUBACTION*) {
    CDisk* disk = nullptr;
    if (uint32_t r = DISK_OF(record, length, sizeof(_DISK_INFO), kInfoAt, &disk); r != 0) {
        return r;
    }
    return disk->IsFsaOem() ? 0 : kBioErrFailed;
}

// Act 11: the table written with fresh boot code; a Linux loader on the
// disk may need its correction afterwards.
uint32_t CStubMan::UpdateMBR(void* record, size_t length, _STUBACTION*) {
    CDisk* disk = nullptr;
    if (uint32_t r = DISK_OF(record, length, sizeof(_DISK_INFO), kInfoAt, &disk); r != 0) {
        return r;
    }
    const uint32_t r = disk->Commit(1, 1);
    if (r == 0) {
        disk->LinuxBoot_SetCorrect(1);
    }
    return r;
}

// Act 18: by the disk's alignment geometry, for cylinder, head and sector
// alike (so that a conversion there and back gives the sector again); 0
// where the geometry has none.
uint32_t CStubMan::GetAddressInfo(void* record, size_t length, _STUBACTION*) {
    using A = _DISK_ADDRESS_INFO;
    CDisk* disk = nullptr;
    if (uint32_t r = DISK_OF(record, length, sizeof(A), 0, &disk); r != 0) {
        return r;
    }
    const DiskGeometry& g = disk->GetLogicalGeometry();
    const uint64_t heads = g.heads;
    const uint64_t track = g.sectorsPerTrack;
    if (Load<uint32_t>(record, offsetof(A, toChs)) != 0) {
        const auto lba = Load<uint64_t>(record, offsetof(A, absoluteSector));
        const bool known = heads != 0 && track != 0;
        Store<uint64_t>(record, offsetof(A, cylinder), known ? lba / (heads * track) : 0);
        Store<uint32_t>(record, offsetof(A, head), known ? uint32_t(lba / track % heads) : 0);
        Store<uint32_t>(record, offsetof(A, sector), known ? uint32_t(lba % track + 1) : 0);
        return 0;
    }
    // The cylinder of a CHS address has 16 bits.
    const uint64_t cylinder = Load<uint64_t>(record, offsetof(A, cylinder)) & 0xFFFF;
    const uint64_t head = Load<uint32_t>(record, offsetof(A, head));
    const uint64_t sector = Load<uint32_t>(record, offsetof(A, sector));
    const uint64_t lba =
        track == 0 || sector == 0 ? 0 : (cylinder * heads + head) * track + sector - 1;
    Store<uint64_t>(record, offsetof(A, absoluteSector), lba);
    return 0;
}

// Act 19.
uint32_t CStubMan::PreserveMBR(void* record, size_t length, _STUBACTION*) {
    CDisk* disk = nullptr;
    if (uint32_t r = DISK_OF(record, length, sizeof(_DISK_INFO), kInfoAt, &disk); r != 0) {
        return r;
    }
    return disk->PreserveMBR();
}

// Act 20: the record's sector replaces the MBR's code.
uint32_t CStubMan::SubstituteMbr(void* record, size_t length, _STUBACTION*) {
    CDisk* disk = nullptr;
    if (uint32_t r = DISK_OF(record, length, sizeof(_SUBSTITUTE_MBR_INFO), 0, &disk); r != 0) {
        return r;
    }
    uint8_t sector[sizeof(_SUBSTITUTE_MBR_INFO::mbr)];
    std::memcpy(sector, static_cast<const uint8_t*>(record) + offsetof(_SUBSTITUTE_MBR_INFO, mbr),
                sizeof sector);
    return disk->SubstituteMBR(sector);
}

// Act 22.
uint32_t CStubMan::ThrottleDisk(void* record, size_t length, _STUBACTION*) {
    using T = _THROTTLE_DISK_INFO;
    CDisk* disk = nullptr;
    if (uint32_t r = DISK_OF(record, length, sizeof(T), 0, &disk); r != 0) {
        return r;
    }
    uint32_t v[6];
    std::memcpy(v, static_cast<const uint8_t*>(record) + offsetof(T, values), sizeof v);
    return disk->Throttle(int(v[0]), v[1], v[2], v[3], v[4], v[5]);
}

// Act 290: the disk by its handle alone.
uint32_t CStubMan::GetPrimarySlots(void* record, size_t length, _STUBACTION*) {
    if (uint32_t r = ACT_CHECK_RECORD(record, length, sizeof(_PRIMARY_SLOTS)); r != 0) {
        return r;
    }
    const auto handle = Load<uint64_t>(record, offsetof(_PRIMARY_SLOTS, disk));
    CBaseObj* obj = handle != 0 ? FindStubObj(handle, nullptr) : nullptr;
    if (!CDisk::Valid(obj)) {
        return kBioErrUnsuitable;
    }
    auto slots = Load<_PRIMARY_SLOTS>(record, 0);
    const uint32_t r = static_cast<CDisk*>(obj)->GetPrimarySlots(&slots);
    if (r == 0) {
        Store(record, 0, slots);
    }
    return r;
}

// Act 291: each slot names its partition by handle or identifier; one that
// names none leaves its slot empty.
uint32_t CStubMan::SetPrimarySlots(void* record, size_t length, _STUBACTION*) {
    using S = _PRIMARY_SLOTS;
    if (uint32_t r = ACT_CHECK_RECORD(record, length, sizeof(S)); r != 0) {
        return r;
    }
    CDisk* disk = nullptr;
    if (uint32_t r = Resolve(this, record, offsetof(S, disk), offsetof(S, diskId), &disk); r != 0) {
        return r;
    }
    auto slots = Load<S>(record, 0);
    for (int i = 0; i < 4; ++i) {
        CPartition* part = nullptr;
        const size_t handleAt = offsetof(S, slots) + 8 * size_t(i);
        const size_t idAt = offsetof(S, slotIds) + sizeof(ObjID_tag) * size_t(i);
        const bool found = Resolve(this, record, handleAt, idAt, &part) == 0;
        slots.slots[i] = found ? part->GetHandle() : 0;
    }
    return disk->SetPrimarySlots(&slots);
}

// Act 332: an MBR disk becomes a basic GPT disk with its EFI system
// partition. An empty MBR disk (as act 340 leaves one) gets it where an
// empty GPT disk does, at sector 40: it becomes GPT first, then the EFI
// partition is made on the empty GPT disk.
uint32_t CStubMan::ConvertMbrToGpt(void* record, size_t length, _STUBACTION*) {
    CDisk* disk = nullptr;
    if (uint32_t r = DISK_OF(record, length, sizeof(_DISK_INFO), kInfoAt, &disk); r != 0) {
        return r;
    }
    if (disk->DiskType == kDiskMbr && !disk->IsDynamic() && !disk->IsMBRAbsent() &&
        disk->IsEmpty()) {
        // Nothing is written unless the EFI system partition fits there.
        if (uint32_t r = disk->ConvertToBasicGpt(1, 1, 1); r != 0) {
            return r;
        }
        const uint32_t bps = disk->GetSectorSize();
        constexpr uint64_t kEfiStart = 40, kEfiBytes = 0xC800000;
        const uint64_t area = bps == 0 ? 0 : (16384 + bps - 1) / bps + (512 + bps - 1) / bps;
        if (bps < 512 || kEfiStart + kEfiBytes / bps + area > disk->GetSize()) {
            return kBioErrUnsuitable;
        }
        if (uint32_t r = disk->ConvertToBasicGpt(1, 0, 0); r != 0) {
            return r;
        }
    }
    return disk->ConvertToBasicGpt(1, 1, 0);
}

// Act 346: "Keep mac" clear means the disk is wiped first.
uint32_t CStubMan::InstallNewOs(void* record, size_t length, _STUBACTION*) {
    using I = _INSTALL_OS_INFO;
    CDisk* disk = nullptr;
    if (uint32_t r = DISK_OF(record, length, sizeof(I), 0, &disk); r != 0) {
        return r;
    }
    const int wipe = Load<uint32_t>(record, offsetof(I, keepMac)) == 0 ? 1 : 0;
    return disk->InstallNewOs(wipe, Load<uint64_t>(record, offsetof(I, windowsPartitionSize)));
}

// Acts 355 (new hardware) and 356 (virtual hardware): a partition or a
// whole disk.
uint32_t CStubMan::MakeP2Changes(void* record, size_t length, _STUBACTION*, bool physical) {
    using O = _ADJUST_OS_INFO;
    if (uint32_t r = ACT_CHECK_RECORD(record, length, sizeof(O)); r != 0) {
        return r;
    }
    CBaseObj* obj = nullptr;
    if (uint32_t r = Resolve(this, record, O::kOffTarget, O::kOffTarget + 8, &obj); r != 0) {
        return r;
    }
    // The whole record: act 355's custom driver list follows the fixed
    // part. Two NULs after it end any list the caller left open.
    std::vector<uint8_t> storage(length + 2, 0);
    auto* info = new (storage.data()) O;
    std::memcpy(storage.data(), record, length);
    const int mode = physical ? 1 : 0;
    // The virtual adjustment reports one result per installation.
    PtrsList<P2AdjustResult> results;
    void* list = physical ? nullptr : &results;
    uint32_t r = 0;
    if (obj->GetKind() == kObjDisk) {
        if (!CDisk::Valid(obj)) {
            return kBioErrUnsuitable;
        }
        r = static_cast<CDisk*>(obj)->MakeP2Changes(mode, info, list, nullptr);
    } else if (CPartition::Valid(obj)) {
        int changed = 0;
        r = static_cast<CPartition*>(obj)->MakeP2Changes(mode, info, list, &changed, nullptr);
    } else {
        return api::kEngObjNotValid;
    }
    return r;
}

// Act 539: the disk's boot.ini files rewritten, on replay only. A disk
// without MBR slots has nothing NTLDR reads; records that do not fit and a
// file that could not be saved are the act's failure. A correction that
// saved files is a success.
uint32_t CStubMan::CorrectBootIni(void* record, size_t length, _STUBACTION*) {
    CDisk* disk = nullptr;
    if (uint32_t r = DISK_OF(record, length, sizeof(_DISK_INFO), kInfoAt, &disk); r != 0) {
        return r;
    }
    if (!WritesOn() || !disk->AreMbrSlotsUsed()) {
        return 0;
    }
    CBootIniMan manager;
    if (manager.Init(disk) != 0) {
        return ORV_ERROR(manager.LastError() != 0 ? manager.LastError() : api::kEngBadParam);
    }
    manager.CorrectErrors();
    return manager.LastError() != 0 ? ORV_ERROR(manager.LastError()) : 0;
}

// Act 540: the boot-configuration stores of the disk get entries for its
// Windows and lose those of partitions gone, on replay only. What a store
// could not take is logged and shown as a warning: 0.
uint32_t CStubMan::CorrectBCD(void* record, size_t length, _STUBACTION*) {
    CDisk* disk = nullptr;
    if (uint32_t r = DISK_OF(record, length, sizeof(_DISK_INFO), kInfoAt, &disk); r != 0) {
        return r;
    }
    if (WritesOn()) {
        Bcd_Correct_Obj(GetComputer(), disk, nullptr, 1, 1, 1);
    }
    return 0;
}

// Act 373: no snapshot writers are listed by this system.
uint32_t CStubMan::GetVssWriters(void*, size_t, _STUBACTION*) {
    return 0;
}

// Act 524: 2 turns the default answers on, 1 off; other values change
// nothing.
uint32_t CStubMan::SetSwitcherMode(void* record, size_t length, _STUBACTION*) {
    if (uint32_t r = ACT_CHECK_RECORD(record, length, sizeof(uint32_t)); r != 0) {
        return r;
    }
    const auto mode = Load<uint32_t>(record, 0);
    if (mode == 2) {
        SetDefaultCritAns(1);
    } else if (mode == 1) {
        SetDefaultCritAns(0);
    }
    return 0;
}

// Act 532: the archive table, flushed and reloaded first. It stays the
// engine's.
uint32_t CStubMan::GetArchiveDirectory(void* record, size_t length, _STUBACTION*) {
    if (uint32_t r = ACT_CHECK_RECORD(record, length, sizeof(uint64_t)); r != 0) {
        return r;
    }
    InitArchiveDirectory(true);
    ArchiveDirectory::IArchiveTable* table = ArchiveDirectory::getArchiveTable();
    if (table == nullptr) {
        return api::kEngUndefinedError;
    }
    Store<uint64_t>(record, 0, uint64_t(reinterpret_cast<uintptr_t>(table)));
    return 0;
}

// Act 194: the key file of a BitLocker partition protected by one. The
// model reports no external-key protector, so no volume is searched and
// the path stays as the caller left it.
uint32_t CStubMan::FindBitlockerExternalKeyFile(void* record, size_t length, _STUBACTION*) {
    using K = _BITLOCKER_KEY_FILE_INFO;
    if (uint32_t r = ACT_CHECK_RECORD(record, length, sizeof(K)); r != 0) {
        return r;
    }
    uint32_t e = 0;
    CPartition* part =
        GetStubObj<CPartition>(this, Load<uint64_t>(record, 0), nullptr, &e, 0, nullptr);
    if (part == nullptr) {
        return ORV_ERROR(e != 0 ? e : api::kEngPartNotValid);
    }
    if (!part->IsEncryptedByBitlocker() || !part->IsEnabledBitlockerProtectorExternalKey()) {
        return 0;
    }
    return ORV_ERROR(api::kEngNotImplemented);
}

// Act 383: a CoreStorage group with one logical volume over the listed
// partitions. The list ends at the first empty entry; an entry that is
// given but names no partition fails the act, rather than build the group
// over fewer devices than asked.
uint32_t CStubMan::CreateCoreStorageLogicalVolume(void* record, size_t length, _STUBACTION*) {
    using C = _CORESTORAGE_CREATE_LOGICAL_VOLUME;
    if (uint32_t r = ACT_CHECK_RECORD(record, length, sizeof(C)); r != 0) {
        return r;
    }
    const auto request = std::make_unique<C>(Load<C>(record, 0));
    std::vector<CPartition*> volumes;
    const ObjID_tag none{};
    for (size_t i = 0; i < 10; ++i) {
        const size_t handleAt = offsetof(C, physicalHandles) + 8 * i;
        const size_t idAt = offsetof(C, physicalIds) + sizeof(ObjID_tag) * i;
        if (request->physicalHandles[i] == 0 &&
            std::memcmp(&request->physicalIds[i], &none, sizeof none) == 0) {
            break;
        }
        CPartition* part = nullptr;
        if (uint32_t r = Resolve(this, record, handleAt, idAt, &part); r != 0) {
            return ORV_ERROR(r);
        }
        volumes.push_back(part);
    }
    if (volumes.empty()) {
        return ORV_ERROR(api::kEngBadParam);
    }
    request->LogicalVolumeGroupName[sizeof request->LogicalVolumeGroupName - 1] = '\0';
    request->LogicalVolumeName[sizeof request->LogicalVolumeName - 1] = '\0';
    if (!WritesOn()) {
        // The model cannot stand for a group the system may refuse: the
        // volume is made only for real.
        return ORV_ERROR(api::kEngNotSupported);
    }
    std::vector<std::string> names;
    for (CPartition* part : volumes) {
        auto info = std::make_unique<_PARTITION_INFO>();
        std::memset(info->raw, 0, sizeof info->raw);
        if (uint32_t r = part->GetInfo(info.get(), 0, 0, 0); r != 0) {
            return ORV_ERROR(r);
        }
        const char* name =
            reinterpret_cast<const char*>(info->raw) + _PARTITION_INFO::kOffDeviceName;
        names.emplace_back(name, strnlen(name, _PARTITION_INFO::kDeviceNameSize));
    }
    std::vector<const char*> pvs;
    for (const std::string& n : names) {
        pvs.push_back(n.c_str());
    }
    const uint32_t r = BIO_CoreStorage_CreateLogicalVolume(
        pvs.data(), uint32_t(pvs.size()), request->LogicalVolumeGroupName,
        request->LogicalVolumeName, nullptr, nullptr, nullptr);
    if (r != 0) {
        return ORV_ERROR(r);
    }
    m_reinitStub = 1;
    return 0;
}

// Acts 341 and 349: the conversion to basic MBR with "PrimariesNumber"
// (u8 at 164) primary partitions, or (349) the least number that works
// written there.
uint32_t CStubMan::ConvertGptToMbr(void* record, size_t length, _STUBACTION* pending, bool query) {
    CDisk* disk = nullptr;
    if (uint32_t r = DISK_OF(record, length, sizeof(_GPT_TO_MBR_INFO), 0, &disk); r != 0) {
        return r;
    }
    constexpr size_t kPrimaries = offsetof(_GPT_TO_MBR_INFO, PrimariesNumber);
    if (query) {
        uint8_t least = 0;
        const uint32_t r = disk->GetConvertGptToMbrMinPrimaries(&least);
        if (r == 0) {
            Store<uint8_t>(record, kPrimaries, least);
        }
        return r;
    }
    PrepareStubActForCommit(pending);
    return disk->ConvertToBasicMbr(Load<uint8_t>(record, kPrimaries), 1, 1);
}

// Act 303: a dynamic disk made basic, of its own style; an MBR one keeps
// "PrimaryNumber" (u8 at 8) primaries.
uint32_t CStubMan::ConvertDynamicToBasic(void* record, size_t length, _STUBACTION* pending) {
    if (uint32_t r = ACT_CHECK_RECORD(record, length, sizeof(_DYNAMIC_TO_BASIC_INFO)); r != 0) {
        return r;
    }
    PrepareStubActForCommit(pending);
    // The identifier lies at 16 here, not behind the handle.
    CDisk* disk = nullptr;
    if (uint32_t r = Resolve(this, record, 0, offsetof(_DYNAMIC_TO_BASIC_INFO, diskId), &disk);
        r != 0) {
        return r;
    }
    if (disk->DiskType == kDiskGpt) {
        return disk->ConvertToBasicGpt(1, 0, 0);
    }
    return disk->ConvertToBasicMbr(
        Load<uint8_t>(record, offsetof(_DYNAMIC_TO_BASIC_INFO, PrimaryNumber)), 1, 1);
}
