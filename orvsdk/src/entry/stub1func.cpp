// Acts that hand one partition or disk to one operation of the model, the
// disk-handle query and the snapshot of the computer's disks. Every act
// checks the record before it reads it and names the object by handle, or
// by identifier when the handle is stale.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "act_record.h"
#include "core/api/result_codes.h"
#include "orv/acts.h"
#include "runtime/log_api.h"
#include "stub1/act_records.h"
#include "stub1/comp.h"
#include "stub1/disk.h"
#include "stub1/part.h"
#include "stub1man.h"
#include "zodure/layout_ini.h"

namespace {

using actrec::Load;
using actrec::Store;
using I = _PARTITION_INFO;

constexpr uint32_t kTooSmall = api::kEngParamTooSmall;
constexpr uint32_t kNoDrive = kBioErrNotFound;
constexpr size_t kMaxSnapshotDisks = 128;

// The record's size; a refusal is reported where it happened.
uint32_t CheckRecord(const void* record, size_t length, size_t min, const char* file,
                     uint32_t line) {
    if (record == nullptr) {
        return OrvError(api::kEngBadParam, file, line);
    }
    if (length < min) {
        return OrvError(kTooSmall, file, line);
    }
    return 0;
}

#define CHECK_RECORD(record, length, min) CheckRecord((record), (length), (min), __FILE__, __LINE__)

// The object of the reference at `at`: handle there, identifier after it.
template <class T>
uint32_t Resolve(CStubMan* man, const void* record, size_t at, T** out) {
    const auto id = Load<ObjID_tag>(record, at + 8);
    uint32_t e = 0;
    *out = GetStubObj<T>(man, Load<uint64_t>(record, at), &id, &e, 0, nullptr);
    return *out != nullptr ? 0 : (e != 0 ? e : T::kNotValid);
}

// The partition a partition information record names.
uint32_t PartitionOf(CStubMan* man, const void* record, size_t length, CPartition** out,
                     const char* file, uint32_t line) {
    *out = nullptr;
    if (uint32_t r = CheckRecord(record, length, sizeof(I), file, line); r != 0) {
        return r;
    }
    return Resolve(man, record, I::kOffSelf, out);
}

// The object a check record names.
template <class T>
uint32_t CheckedObject(CStubMan* man, const void* record, size_t length, T** out, const char* file,
                       uint32_t line) {
    *out = nullptr;
    if (uint32_t r = CheckRecord(record, length, sizeof(_OBJ_CHECK_INFO), file, line); r != 0) {
        return r;
    }
    return Resolve(man, record, offsetof(_OBJ_CHECK_INFO, object), out);
}

#define CHECKED_OBJECT(record, length, out) \
    CheckedObject(this, (record), (length), (out), __FILE__, __LINE__)

#define PARTITION_OF(record, length, out) \
    PartitionOf(this, (record), (length), (out), __FILE__, __LINE__)

}  // namespace

// Act 21: the handle of the computer's disk with that number.
uint32_t CStubMan::GetDiskHandle(void* record, size_t length, _STUBACTION*) {
    if (uint32_t r = CHECK_RECORD(record, length, sizeof(_DISK_HANDLE_INFO)); r != 0) {
        return r;
    }
    CDisk* disk = GetDiskByNumber(Load<uint32_t>(record, offsetof(_DISK_HANDLE_INFO, diskNumber)));
    if (!CComputer::Valid(GetComputer())) {
        return GetLastError();
    }
    if (disk == nullptr || CComputer::Validate(disk) != 0) {
        return kNoDrive;
    }
    Store<uint64_t>(record, offsetof(_DISK_HANDLE_INFO, diskHandle), disk->GetHandle());
    return 0;
}

// Act 36: the layout check of a disk, repaired with "FixErrors".
uint32_t CStubMan::CheckDiskLayout(void* record, size_t length, _STUBACTION*) {
    CDisk* disk = nullptr;
    if (uint32_t r = CHECKED_OBJECT(record, length, &disk); r != 0) {
        return r;
    }
    return disk->CheckLayout(int(Load<uint32_t>(record, offsetof(_OBJ_CHECK_INFO, checkFlags))));
}

// Act 130: the record's "VolumeLabel" becomes the volume's label.
uint32_t CStubMan::PartSetLabel(void* record, size_t length, _STUBACTION*) {
    CPartition* part = nullptr;
    if (uint32_t r = PARTITION_OF(record, length, &part); r != 0) {
        return r;
    }
    uint8_t label[I::kVolumeLabelSize];
    std::memcpy(label, static_cast<uint8_t*>(record) + I::kOffVolumeLabel, sizeof label);
    label[sizeof label - 1] = 0;
    return part->ChangeLabel(label);
}

// Acts 24 and 25: the partitioning style and dynamic kind of the disk at
// 0, read (24) or asked for (25).
uint32_t CStubMan::GetSetDiskLayout(void* record, size_t length, _STUBACTION*, bool get) {
    if (uint32_t r = CHECK_RECORD(record, length, sizeof(_DISK_LAYOUT)); r != 0) {
        return r;
    }
    CDisk* disk = nullptr;
    if (uint32_t r = Resolve(this, record, offsetof(_DISK_LAYOUT, disk), &disk); r != 0) {
        return r;
    }
    if (!get) {
        const auto layout = Load<_DISK_LAYOUT>(record, 0);
        return disk->ModifyLayout(&layout);
    }
    const uint8_t style = disk->DiskType == kDiskGpt && disk->DiskRetained == 0 ? 1 : 0;
    const uint8_t kind = disk->IsLdm() ? 1 : disk->IsLvm() ? 2 : disk->IsVmfs() ? 3 : 0;
    Store<uint8_t>(record, offsetof(_DISK_LAYOUT, style), style);
    Store<uint8_t>(record, offsetof(_DISK_LAYOUT, dynamicKind), kind);
    return 0;
}

// Act 533: the engine's bad-sector maps (null before the engine made them).
uint32_t CStubMan::GetBadBlockMaps(void* record, size_t length, _STUBACTION*) {
    if (uint32_t r = CHECK_RECORD(record, length, sizeof(uint64_t)); r != 0) {
        return r;
    }
    Store<uint64_t>(record, 0, uint64_t(reinterpret_cast<uintptr_t>(m_pBadBlockMaps)));
    return 0;
}

// Act 167: mounts or unmounts the partition at 14. The mount point runs
// from 348 to the record's end and must end inside it.
uint32_t CStubMan::Mount(void* record, size_t length, _STUBACTION*) {
    constexpr size_t kPartAt = 14;
    if (uint32_t r = CHECK_RECORD(record, length, _MOUNT_PARAMS::kOffPath + 1); r != 0) {
        return r;
    }
    const auto* raw = static_cast<const uint8_t*>(record);
    const size_t tail = std::min(length, sizeof(_MOUNT_PARAMS)) - _MOUNT_PARAMS::kOffPath;
    if (std::memchr(raw + _MOUNT_PARAMS::kOffPath, 0, tail) == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    CPartition* part = nullptr;
    if (uint32_t r = Resolve(this, record, kPartAt, &part); r != 0) {
        return r;
    }
    auto params = std::make_unique<_MOUNT_PARAMS>();
    std::memset(params->raw, 0, sizeof params->raw);
    std::memcpy(params->raw, raw, std::min(length, sizeof params->raw));
    return part->Mount(params.get(), 1);
}

// Act 177: the record's serial bytes become the volume's serial number.
uint32_t CStubMan::PartSetSerial(void* record, size_t length, _STUBACTION*) {
    CPartition* part = nullptr;
    if (uint32_t r = PARTITION_OF(record, length, &part); r != 0) {
        return r;
    }
    uint8_t serial[I::kSerialBytesSize];
    std::memcpy(serial, static_cast<uint8_t*>(record) + I::kOffSerialBytes, sizeof serial);
    return part->ChangeSerialNumber(serial);
}

// Act 131: the NTFS boot code, rewritten only when writes are on.
uint32_t CStubMan::UpdateNtfsBoot(void* record, size_t length, _STUBACTION*) {
    CPartition* part = nullptr;
    if (uint32_t r = PARTITION_OF(record, length, &part); r != 0) {
        return r;
    }
    return m_writeEnable != 0 ? part->UpdateNtfsBoot(1) : 0;
}

// Act 523: the boot record fitted to the entry, only when writes are on.
uint32_t CStubMan::CorrectBootRecord(void* record, size_t length, _STUBACTION*) {
    CPartition* part = nullptr;
    if (uint32_t r = PARTITION_OF(record, length, &part); r != 0) {
        return r;
    }
    return m_writeEnable != 0 ? part->CorrectBootRecord() : 0;
}

// Act 181: the check the settings' policy asks for.
uint32_t CStubMan::CheckFS(void* record, size_t length, _STUBACTION*) {
    CPartition* part = nullptr;
    if (uint32_t r = PARTITION_OF(record, length, &part); r != 0) {
        return r;
    }
    return part->CheckFS();
}

// Act 327: check, and repair or scan for bad sectors as the flags ask.
uint32_t CStubMan::FixFS(void* record, size_t length, _STUBACTION*) {
    CPartition* part = nullptr;
    if (uint32_t r = CHECKED_OBJECT(record, length, &part); r != 0) {
        return r;
    }
    const auto flags = Load<uint8_t>(record, offsetof(_OBJ_CHECK_INFO, checkFlags));
    return part->FixFS(flags & kCheckFix, (flags & kCheckBadSectors) ? 1 : 0, false,
                       (flags & kCheckDump) != 0);
}

// Act 183: the partition's type byte where the disk has a table that holds
// one, otherwise (a GPT disk) its GPT type; nothing for any other disk.
uint32_t CStubMan::PartSetType(void* record, size_t length, _STUBACTION*) {
    CPartition* part = nullptr;
    if (uint32_t r = PARTITION_OF(record, length, &part); r != 0) {
        return r;
    }
    CDisk* disk = part->GetDisk();
    if (disk == nullptr) {
        return part->GetLastError();
    }
    const bool gpt = disk->DiskType == kDiskGpt;
    const auto mbrType = Load<uint8_t>(record, I::kOffPartMbrType);
    if (mbrType != 0) {
        if (!disk->IsDynamic() || (gpt && disk->DiskRetained != 0)) {
            return part->SetPartType(mbrType);
        }
        return 0;
    }
    if (gpt && !disk->IsDynamic()) {
        part->SetVolumeGptTypeGUID(static_cast<const uint8_t*>(record) + I::kOffPartTypeGuid);
        // A table that could not be written is a failure of the change.
        return disk->Commit(0, 1);
    }
    return 0;
}

// Act 184: the partition's number as the disk counts it.
uint32_t CStubMan::GetPartIndex(void* record, size_t length, _STUBACTION*) {
    CPartition* part = nullptr;
    if (uint32_t r = PARTITION_OF(record, length, &part); r != 0) {
        return r;
    }
    CDisk* disk = part->GetDisk();
    if (disk == nullptr) {
        return part->GetLastError();
    }
    Store<uint32_t>(record, I::kOffLinuxNumber, disk->GetPartNumber(part));
    return 0;
}

// Act 162: the Windows versions found on the volume.
uint32_t CStubMan::GetPartWinVersionFlags(void* record, size_t length, _STUBACTION*) {
    CPartition* part = nullptr;
    if (uint32_t r = PARTITION_OF(record, length, &part); r != 0) {
        return r;
    }
    uint32_t flags = 0;
    part->GetWindowsVersionOffline(&flags);
    Store<uint32_t>(record, I::kOffWinVersionFlags, flags);
    return 0;
}

// Act 340: every partition of the disk deleted and the empty table
// written. The write lock is only a probe: nothing may hold a volume of
// the disk open while its table goes.
uint32_t CStubMan::DeleteAllPartitions(void* record, size_t length, _STUBACTION*) {
    using D = _DISK_INFO;
    if (uint32_t r = CHECK_RECORD(record, length, sizeof(D)); r != 0) {
        return r;
    }
    CDisk* disk = nullptr;
    if (uint32_t r = Resolve(this, record, D::kOffSelf, &disk); r != 0) {
        return r;
    }
    if (uint32_t r = disk->Lock(2); r != 0) {
        return ORV_ERROR(r);
    }
    if (uint32_t r = disk->UnLock(); r != 0) {
        return r;
    }
    if (disk->IsMBRAbsent()) {
        // A disk without a table holds one volume, as its only entry.
        const std::vector<CPartition*> used = disk->GetUsedPartitions();
        if (!used.empty()) {
            if (uint32_t r = disk->DeletePartition(used.front(), 0, 1, 0); r != 0) {
                return r;
            }
        }
    } else {
        disk->DeleteAllPartitions(1);
    }
    if (uint32_t r = disk->CorrectPartitionsList(); r != 0) {
        return r;
    }
    return disk->Commit(0, 1);
}

// Act 382: the computer's disks in the model's order, as many as the
// settings show, with the running system's and the backup partition.
uint32_t CStubMan::BuildPCHandle(void* record) {
    PCHandle__ snapshot{};
    CComputer* comp = GetComputer();
    if (CComputer::Valid(comp)) {
        size_t count = comp->GetEntries();
        const uint32_t most = GetLayout()->u32(layout::kOffMaxDrivesToShow);
        if (most != 0 && most < count) {
            count = most;
        }
        if (count > kMaxSnapshotDisks) {
            count = kMaxSnapshotDisks;
        }
        size_t n = 0;
        for (CBaseObj* o = comp->GetHead(); o != nullptr && n < count; o = comp->GetNextObj(o)) {
            snapshot.disks[n++] = o->GetHandle();
        }
        snapshot.disksCount = uint8_t(n);
        CPartition* system = GetSysPart();
        CPartition* haven = GetBhPart();
        snapshot.systemPartition = system != nullptr ? system->GetHandle() : 0;
        snapshot.bhPartition = haven != nullptr ? haven->GetHandle() : 0;
    }
    std::memcpy(record, &snapshot, sizeof snapshot);
    return 0;
}
