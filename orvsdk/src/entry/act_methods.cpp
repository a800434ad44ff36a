// The per-act operations the dispatcher routes to. Each is specified with
// the act it serves; those not built yet answer "not implemented", so that a
// caller can tell a missing operation from a failed one.
#include <cstddef>
#include <cstring>
#include <string>

#include "core/api/result_codes.h"
#include "orv/acts.h"
#include "runtime/log_api.h"
#include "stub1/arc/arc.h"
#include "stub1/comp.h"
#include "stub1/copy/copy_disk_ex.h"
#include "stub1/disk.h"
#include "stub1/part.h"
#include "stub1man.h"
#include "unbuilt_act.h"

namespace {

constexpr uint32_t kLater = api::kEngNotImplemented;
// Act 30 takes at least one partition entry; act 35 at least one disk.
constexpr size_t kCopyDiskEntrySize = ACT_COPY_DISK_IOSTRUCT::kEntrySize;

uint32_t Unbuilt(const void* record, size_t length, size_t min) {
    return UnbuiltAct(record, length, min);
}

}  // namespace

// Act 1: the disk copy of a _COPY_INFO record and its lists.
uint32_t CStubMan::CopyDisk(void* record, size_t length, _STUBACTION*) {
    if (record == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    if (length < sizeof(_COPY_INFO)) {
        return ORV_ERROR(api::kEngParamTooSmall);
    }
    auto* request = static_cast<_COPY_INFO*>(record);
    // The four lists must lie within the record the caller handed in.
    uint64_t tail = _COPY_INFO::kOffExcludeMasks;
    for (size_t at = _COPY_INFO::kOffCopyMasksLength; at <= _COPY_INFO::kOffExcludeLength;
         at += 4) {
        tail += request->u32(at);
    }
    if (tail > length) {
        return ORV_ERROR(api::kEngParamTooSmall);
    }
    ObjID_tag ids[2];
    std::memcpy(&ids[0], request->raw + _COPY_INFO::kOffSource + 8, sizeof ids[0]);
    std::memcpy(&ids[1], request->raw + _COPY_INFO::kOffTarget + 8, sizeof ids[1]);
    uint32_t e = 0;
    if (GetStubObj<CDisk>(this, request->u64(_COPY_INFO::kOffSource), &ids[0], &e, 0, nullptr) ==
            nullptr ||
        GetStubObj<CDisk>(this, request->u64(_COPY_INFO::kOffTarget), &ids[1], &e, 0, nullptr) ==
            nullptr) {
        return e != 0 ? e : 0x10011;
    }
    CComputer* computer = GetComputer();
    if (computer == nullptr) {
        return 0x1100F;
    }
    return computer->CopyDisk(request, 1, length);
}

uint32_t CStubMan::MigrateDisk(void* record, size_t length, _STUBACTION*) {
    return Unbuilt(record, length, sizeof(_MIGRATE_DISK_INFO));
}

// Act 28: two file locations, the input document at 0 and the output at
// 1843, each a present byte, a partition handle, its identifier and a path
// of up to 1678 bytes. A partition that cannot be found is passed as none.
uint32_t CStubMan::TestDiskCopy(void* record, size_t length, _STUBACTION*) {
    constexpr size_t kLocation = 1843;
    constexpr size_t kPathAt = 165;
    if (record == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    if (length < 2 * kLocation) {
        return ORV_ERROR(api::kEngParamTooSmall);
    }
    CComputer* computer = GetComputer();
    if (computer == nullptr) {
        return ORV_ERROR(api::kEngNoStubManager);
    }
    const auto* bytes = static_cast<const uint8_t*>(record);
    std::string paths[2];
    CPartition* partitions[2] = {nullptr, nullptr};
    for (int i = 0; i < 2; ++i) {
        const uint8_t* at = bytes + i * kLocation;
        const char* path = reinterpret_cast<const char*>(at + kPathAt);
        // The caller's path need not end inside its field.
        paths[i].assign(path, strnlen(path, kLocation - kPathAt));
        if (at[0] != 0) {
            uint64_t handle = 0;
            ObjID_tag id;
            std::memcpy(&handle, at + 1, sizeof handle);
            std::memcpy(&id, at + 9, sizeof id);
            uint32_t e = 0;
            partitions[i] = GetStubObj<CPartition>(this, handle, &id, &e, 0, nullptr);
        }
    }
    return computer->CopyDisk_TestCopy(paths[0].c_str(), partitions[0],
                                       paths[1].empty() ? nullptr : paths[1].c_str(),
                                       partitions[1]);
}

// Act 30: the record and each partition entry it counts must lie within
// what the caller gave.
uint32_t CStubMan::CopyDiskEx(void* record, size_t length, _STUBACTION*) {
    const uint32_t r = Unbuilt(record, length, sizeof(ACT_COPY_DISK_IOSTRUCT) + kCopyDiskEntrySize);
    if (r != kLater) {
        return r;
    }
    uint32_t count = 0;
    std::memcpy(&count,
                static_cast<uint8_t*>(record) + ACT_COPY_DISK_IOSTRUCT::kOffPartitionsNumber,
                sizeof count);
    if ((length - sizeof(ACT_COPY_DISK_IOSTRUCT)) / kCopyDiskEntrySize < count) {
        return ORV_ERROR(api::kEngParamTooSmall);
    }
    CComputer* computer = GetComputer();
    if (computer == nullptr) {
        return ORV_ERROR(api::kEngNoStubManager);
    }
    return computer->CopyDiskEx(static_cast<ACT_COPY_DISK_IOSTRUCT*>(record), 1, 0.0f, 100.0f);
}

// Act 31: the two sizes, then the request of act 30.
uint32_t CStubMan::CopyDiskGetMinMaxTargetSize(void* record, size_t length, _STUBACTION*) {
    CComputer* computer = GetComputer();
    if (record != nullptr && computer == nullptr) {
        return ORV_ERROR(api::kEngNoStubManager);
    }
    return CopyDisk_GetMinMaxTargetSize(computer, record, length);
}

// Act 32: the source disk by handle and identifier at 0 and 8, the target
// at 164 and 172. In virtual mode only the lookups are made.
uint32_t CStubMan::CopyDiskExtents(void* record, size_t length, _STUBACTION*) {
    if (record == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    if (length < sizeof(_COPY_INFO)) {
        return ORV_ERROR(api::kEngParamTooSmall);
    }
    const auto* bytes = static_cast<const uint8_t*>(record);
    CDisk* disks[2] = {nullptr, nullptr};
    const size_t at[2] = {_COPY_INFO::kOffSource, _COPY_INFO::kOffTarget};
    for (int i = 0; i < 2; ++i) {
        uint64_t handle = 0;
        ObjID_tag id;
        std::memcpy(&handle, bytes + at[i], sizeof handle);
        std::memcpy(&id, bytes + at[i] + offsetof(_OBJ_REF, id), sizeof id);
        uint32_t e = 0;
        disks[i] = GetStubObj<CDisk>(this, handle, &id, &e, 0, nullptr);
        if (disks[i] == nullptr) {
            return e != 0 ? e : ORV_ERROR(kBioErrUnsuitable);
        }
    }
    if (CBaseObj::m_writeEnable == 0) {
        return 0;
    }
    return CComputer::CopyDiskExtents(disks[0], disks[1]);
}

uint32_t CStubMan::CopyDiskEstimateExclude(void* record, size_t length, _STUBACTION*) {
    CComputer* computer = GetComputer();
    if (record != nullptr && computer == nullptr) {
        return ORV_ERROR(api::kEngNoStubManager);
    }
    return CopyDisk_EstimateExclude(computer, record, length);
}

// No device layer of this system reads S.M.A.R.T. data.
uint32_t CStubMan::GetDiskSmartInfo(void*, size_t, _STUBACTION*) {
    return 0x10095;
}

uint32_t CStubMan::CopyPartitionToZip(void* record, size_t length, _STUBACTION*) {
    return Unbuilt(record, length, sizeof(_COPY_PARTITION_TO_ZIP_INFO));
}

// Act 152: the partition copy, with the fix-ups and the BitLocker notes of
// the planning pass, over the whole bar.
uint32_t CStubMan::CopyPartition(void* record, size_t length, _STUBACTION*) {
    if (record == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    if (length < sizeof(_COPY_INFO)) {
        return ORV_ERROR(api::kEngParamTooSmall);
    }
    CComputer* computer = GetComputer();
    if (computer == nullptr) {
        return ORV_ERROR(api::kEngNoStubManager);
    }
    return computer->CopyPartition(static_cast<const _COPY_INFO*>(record), length, nullptr, 1, 0, 1,
                                   0, 0.0f, 100.0f);
}

// The estimate (act 191) answers "not implemented" whatever its record.
uint32_t CStubMan::SplitPartition(void* record, size_t length, _STUBACTION*, bool trial) {
    return trial ? kLater : Unbuilt(record, length, sizeof(_SPLIT_PARTITION_INFO));
}

uint32_t CStubMan::MergePartitions(void* record, size_t length, _STUBACTION*) {
    return Unbuilt(record, length, sizeof(_MERGE_PARTITIONS_INFO));
}

uint32_t CStubMan::QueryPartDependences(void*, size_t, _STUBACTION*) {
    return kLater;
}

uint32_t CStubMan::Vbf_UpdateArcPathInDB(void*, size_t, _STUBACTION*) {
    return kLater;
}

uint32_t CStubMan::SearchAddArchivesToDB(void*, size_t, _STUBACTION*) {
    return kLater;
}

uint32_t CStubMan::Vbf_ClearArchiveDB(void*, size_t, _STUBACTION*) {
    return kLater;
}

uint32_t CStubMan::MakeIncrementCDP(void* record, size_t length, _STUBACTION*) {
    return Unbuilt(record, length, sizeof(_MAKE_CDP_INCREMENT_INFO));
}

uint32_t CStubMan::ConvertPartition(void* record, size_t length, _STUBACTION*) {
    return Unbuilt(record, length, sizeof(_CONVERT_PARTITION_INFO));
}

uint32_t CStubMan::GetDefaultConvertInfo(void* record, size_t length, _STUBACTION*) {
    return Unbuilt(record, length, sizeof(_CONVERT_PARTITION_INFO));
}

uint32_t CStubMan::DedupBaseManage(void* record, size_t length, _STUBACTION*, int) {
    return Unbuilt(record, length, sizeof(_DEDUP_BASE_INFO));
}

uint32_t CStubMan::ConvertGptToRetainedGpt(void* record, size_t length, _STUBACTION*) {
    return Unbuilt(record, length, sizeof(_DISK_INFO));
}
