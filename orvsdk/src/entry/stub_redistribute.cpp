// Acts 543 and 544: the limits of a redistribution between a partition and
// its right-hand partner, and the redistribution itself.
#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <iterator>

#include "act_record.h"
#include "core/api/result_codes.h"
#include "orv/acts.h"
#include "runtime/log_api.h"
#include "stub1/comp.h"
#include "stub1/disk.h"
#include "stub1/part.h"
#include "stub1man.h"
#include "stub_action.h"
#include "vozd/src/facade/fs_dispatch.h"
#include "vozd/src/fs_options.h"
#include "zodure/layout_ini.h"

namespace {

// Acts 543 and 544 may hand a record shorter than the structure (204
// bytes without the reason), so fields are copied one at a time.
using R = _REDISTRIBUTE_INFO;
// The records of 543, 544 and 187 open with the partition's reference.
static_assert(offsetof(R, partition) == 0 && offsetof(_ALIGN_PARTITION_INFO, partition) == 0);
constexpr size_t kOffHandle = offsetof(_OBJ_REF, handle);
constexpr size_t kOffId = offsetof(_OBJ_REF, id);
// The dispatcher's answer to a record shorter than its act needs.
constexpr uint32_t kBadOpRecordSize = api::kEngParamTooSmall;
// Larger FAT32 volumes are refused by some systems.
constexpr uint64_t kFat32LimitBytes = 0x800000000ull;

using actrec::Load;
using actrec::Store;

// The partition the record's reference names.
uint32_t RecordPartition(CStubMan* man, const void* record, CPartition** part) {
    const ObjID_tag id = Load<ObjID_tag>(record, kOffId);
    return GetStubObj<CPartition>(man, Load<uint64_t>(record, kOffHandle), &id, part, 0, nullptr);
}

bool Allowed(CPartition* part, int* reason) {
    ACT_FLAGS flags{};
    const uint32_t r = part->GetActionFlags(&flags, 1, reason);
    return r == 0 && (flags.W & (uint64_t(1) << 51)) != 0;
}

}  // namespace

uint32_t CStubMan::GetRedistributeInfo(void* record, size_t length, _STUBACTION*) {
    if (record == nullptr || length < kRedistributeSize ||
        Load<uint64_t>(record, kOffHandle) == 0) {
        return api::kEngBadParam;
    }
    CPartition* part = nullptr;
    if (uint32_t r = RecordPartition(this, record, &part); r != 0) {
        return r;
    }
    ACT_FLAGS flags{};
    int reason = 0;
    if (uint32_t r = part->GetActionFlags(&flags, 1, &reason); r != 0) {
        return r;
    }
    if ((flags.W & (uint64_t(1) << 51)) == 0) {
        if (length == kRedistributeQuerySize) {
            Store<uint32_t>(record, offsetof(R, deniedReason), uint32_t(reason));
        }
        logprintf("%s:%d: redistribute for partition at %llu is not allowed b/c of: %s (%d)\n",
                  "GetRedistributeInfo", __LINE__,
                  static_cast<unsigned long long>(part->GetStart()),
                  CPartition::OperationDeniedReason(reason), reason);
        return 0;
    }
    uint64_t low = 0;
    uint64_t high = 0;
    CPartition* partner = nullptr;
    const uint32_t r = part->GetRedistributeSizes(&low, &high, &partner);
    Store<uint64_t>(record, offsetof(R, partner), partner != nullptr ? partner->GetHandle() : 0);
    Store<uint64_t>(record, offsetof(R, minSize), low);
    Store<uint64_t>(record, offsetof(R, maxSize), high);
    const uint64_t sector = part->GetSectorSize();
    logprintf(
        "%s:%d: redistribute for partition at %llu allowed: minSize=%llu maxSize=%llu "
        "curSize=%llu\n",
        "GetRedistributeInfo", __LINE__, static_cast<unsigned long long>(part->GetStart()),
        static_cast<unsigned long long>(low * sector),
        static_cast<unsigned long long>(high * sector),
        static_cast<unsigned long long>(part->GetSize() * sector));
    return r;
}

uint32_t CStubMan::RedistributePartitions(void* record, size_t length, _STUBACTION* pending) {
    if (record == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    if (length < kRedistributeSize) {
        return ORV_ERROR(kBadOpRecordSize);
    }
    PrepareStubActForCommit(pending);
    CPartition* part = nullptr;
    if (uint32_t r = RecordPartition(this, record, &part); r != 0) {
        return r;
    }
    const uint32_t onlyLeft = Load<uint32_t>(record, offsetof(R, ResizeOnlyLeftPartition));
    int reason = 0;
    if (!Allowed(part, &reason) && onlyLeft == 0) {
        return api::kEngBadOpCode;
    }
    CDisk* disk = part->GetDisk();
    if (!CDisk::Valid(disk)) {
        return part->GetLastError();
    }
    const uint64_t newSize = Load<uint64_t>(record, offsetof(R, NewSize));
    uint32_t r = 0;
    if (part->IsCoreStoragePhysicalVolume()) {
        // A CoreStorage volume is resized together with its group, never
        // alone.
        r = onlyLeft != 0 ? api::kEngBadParam
                          : disk->RedistributePartitionsCoreStorage(part, newSize, onlyLeft);
    } else {
        r = disk->RedistributePartitions(part, newSize, onlyLeft);
    }
    if (CBaseObj::m_writeEnable == 0 && onlyLeft == 0) {
        const uint64_t limit =
            kFat32LimitBytes / (disk->GetSectorSize() ? disk->GetSectorSize() : 512);
        CPartition* partner = part->GetRedistributePart(nullptr);
        if ((part->IsFAT32() && part->GetSize() > limit) ||
            (partner != nullptr && partner->IsFAT32() && partner->GetSize() > limit)) {
            Store<uint32_t>(record, offsetof(R, fat32Limit), 1);
        }
    }
    return r;
}

namespace {

constexpr int32_t kKeyCheckPolicy = 134;
constexpr int32_t kKeyFailSafe = 27;

template <class T>
T* Live(uint64_t handle) {
    CBaseObj* obj = handle != 0 ? CBaseObj::FromHandle(handle) : nullptr;
    return T::Valid(obj) ? static_cast<T*>(obj) : nullptr;
}

}  // namespace

uint32_t CStubMan::EstimateMinPartSize(void* record, size_t length, _STUBACTION*) {
    if (record == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    if (length < sizeof(_ESTIMATE_MIN_SIZE_INFO)) {
        return ORV_ERROR(api::kEngParamTooSmall);
    }
    using E = _ESTIMATE_MIN_SIZE_INFO;
    auto* part = Live<CPartition>(Load<uint64_t>(record, offsetof(E, partitionHandle)));
    if (part == nullptr) {
        return api::kEngBadParam;
    }
    uint64_t minimum = part->GetMinSize(nullptr, 1);
    Store<uint64_t>(record, offsetof(E, minSize), minimum);
    const std::string masks =
        Load<uint32_t>(record, offsetof(E, masksPresent)) != 0
            ? actrec::InlineList(record, length, offsetof(E, excludeMasks), length)
            : std::string();
    ACT_FLAGS flags{};
    part->GetActionFlags(&flags, 0, nullptr);
    if (masks.empty() || (flags.W & (uint64_t(1) << 52)) == 0) {
        return 0;
    }
    const uint32_t r = part->GetEstimateMinSize(
        Load<uint8_t>(record, offsetof(E, targetType)),
        Load<uint32_t>(record, offsetof(E, targetSectorSize)),
        Load<uint32_t>(record, offsetof(E, targetClusterSize)), masks.c_str(), nullptr, nullptr,
        Load<uint8_t>(record, offsetof(E, estimateFlags)) & 1, &minimum);
    Store<uint64_t>(record, offsetof(E, minSize), minimum);
    return r;
}

namespace {

// The types a new file system may be, by code, in the record's order.
constexpr uint8_t kNewFsCandidates[] = {kFsFat16, kFsFat32, kFsApfs,  kFsNtfs, kFsExt2,
                                        kFsSwap,  kFsSwap2, kFsExt3,  kFsHfs,  kFsExt4,
                                        kFsReFs,  kFsXfs,   kFsReFs3, kFsBtrFs};
constexpr size_t kNewFsHeader = sizeof(_NEW_FS_LIMITS);
constexpr size_t kNewFsEntry = sizeof(_NEW_FS_LIMIT_ENTRY);
constexpr size_t kNewFsMinRecord = kNewFsLimitsMinSize;
constexpr int32_t kKeyFat32Over32GiB = 29;

bool Formattable(uint64_t type, uint64_t sectors, uint32_t sectorSize) {
    VOZD::OptFormat options{};
    VOZD::CEmptyMessage sink;
    VOZD::t_FormatParams params{};
    return VOZD::GetFsFormatParameters(type, sectors, uint16_t(sectorSize), &options, &sink,
                                       &params);
}

}  // namespace

// Act 193: the smallest and largest file system of each type the library
// can format on the disk, found by asking its parameter calls.
uint32_t CStubMan::GetNewFsLimits(void* record, size_t length, _STUBACTION*) {
    if (record == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    if (length < kNewFsMinRecord) {
        return ORV_ERROR(kBadOpRecordSize);
    }
    using L = _NEW_FS_LIMITS;
    auto* disk = Live<CDisk>(Load<uint64_t>(record, offsetof(L, diskHandle)));
    if (disk == nullptr) {
        return api::kEngBadParam;
    }
    uint8_t types[std::size(kNewFsCandidates)];
    size_t n = 0;
    for (uint8_t code : kNewFsCandidates) {
        if (FsTypeBitOfCode(code) != 0) {
            types[n++] = code;
        }
    }
    const size_t needed = n == 0 ? kNewFsMinRecord : kNewFsEntry * n + kNewFsHeader;
    if (Load<uint32_t>(record, offsetof(L, length)) < needed) {
        Store<uint32_t>(record, offsetof(L, length), uint32_t(needed));
        return ORV_ERROR(kBadOpRecordSize);
    }
    const uint64_t c = disk->GetPhysicalCylinderSize();
    const uint64_t a = disk->GetLogicalCylinderSize();
    const uint32_t sectorSize = disk->GetLogicalGeometry().bytesPerSector != 0
                                    ? disk->GetLogicalGeometry().bytesPerSector
                                    : disk->GetSectorSize();
    const uint64_t diskSize = disk->GetSize();
    const uint64_t gib = sectorSize != 0 ? 0x40000000ull / sectorSize : 0;
    const bool bigFat = GetLayoutKeyValue(GetLayout(), kKeyFat32Over32GiB) != 0;
    uint8_t count = 0;
    auto* out = static_cast<uint8_t*>(record);
    for (size_t i = 0; i < n && c != 0 && a != 0 && gib != 0; ++i) {
        const uint64_t type = FsTypeBitOfCode(types[i]);
        uint64_t smallest = 0;
        for (uint64_t size = c; size <= std::min<uint64_t>(diskSize, 0x40000); size += a) {
            if (Formattable(type, size, sectorSize)) {
                smallest = size;
                break;
            }
        }
        if (smallest == 0) {
            continue;
        }
        uint64_t largest = diskSize;
        if ((types[i] == kFsFat16 || types[i] == kFsFat32) && !bigFat) {
            largest = std::min(largest, kFat32LimitBytes / sectorSize);
        }
        while (largest >= c && !Formattable(type, largest, sectorSize)) {
            largest = largest > gib ? largest - gib : (largest >= a ? largest - a : 0);
        }
        if (largest < c) {
            continue;
        }
        uint8_t* entry = out + kNewFsHeader + kNewFsEntry * count;
        Store<uint8_t>(entry, offsetof(_NEW_FS_LIMIT_ENTRY, type), types[i]);
        Store<uint64_t>(entry, offsetof(_NEW_FS_LIMIT_ENTRY, smallest), smallest);
        Store<uint64_t>(entry, offsetof(_NEW_FS_LIMIT_ENTRY, largest), largest);
        ++count;
    }
    Store<uint8_t>(record, offsetof(L, count), count);
    return 0;
}

// Act 188: whether a copy of the partition fits on the given target, or
// anywhere on the computer's disks.
uint32_t CStubMan::EstimateMinPartSizeWithExcludes(void* record, size_t length, _STUBACTION*) {
    using C = _COPY_INFO;
    if (record == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    if (length < sizeof(C)) {
        return ORV_ERROR(kBadOpRecordSize);
    }
    auto* source = Live<CPartition>(Load<uint64_t>(record, C::kOffSource));
    if (source == nullptr) {
        return api::kEngBadParam;
    }
    if (source->IsExtended()) {
        return 0;
    }
    const uint32_t options = Load<uint32_t>(record, C::kOffCopyOptions);
    uint64_t needed = 0;
    if (options & 1) {
        needed = source->GetMinSize(nullptr, 1);
        Store<uint64_t>(record, C::kOffMinSizeWithExcludes, needed);
        const uint32_t excludeLength = Load<uint32_t>(record, C::kOffExcludeLength);
        const std::string excludes =
            excludeLength != 0
                ? actrec::InlineList(record, length, C::kOffExcludeMasks, excludeLength)
                : std::string();
        const std::string writers =
            Load<uint32_t>(record, C::kOffWritersLength) != 0
                ? actrec::InlineList(record, length, C::kOffExcludeMasks + excludeLength, length)
                : std::string();
        if (!excludes.empty() || !writers.empty()) {
            source->EnableLock();
            const uint32_t r = source->GetEstimateMinSize(
                0, 0, 0, excludes.empty() ? nullptr : excludes.c_str(), nullptr,
                writers.empty() ? nullptr : writers.c_str(), (options >> 9) & 1, &needed);
            source->DisableLock();
            Store<uint64_t>(record, C::kOffMinSizeWithExcludes, needed);
            if (r != 0) {
                return r;
            }
        }
    } else {
        needed = source->GetVolumeSize();
    }
    auto allowed = [&](CPartition* p, CDisk* disk) {
        if (p->IsFreeSpace()) {
            return true;
        }
        return (options & (disk->IsDynamic() ? (1u << 21) : (1u << 22))) != 0;
    };
    if (auto* target = Live<CPartition>(Load<uint64_t>(record, C::kOffTarget))) {
        CDisk* disk = target->GetDisk();
        if (!CDisk::Valid(disk)) {
            return kBioErrUnsuitable;
        }
        if (!allowed(target, disk)) {
            return api::kEngNoFreeSpace;
        }
        return target->GetSize() >= needed ? 0 : api::kEngNoFreeSpace;
    }
    CComputer* comp = GetComputer();
    if (!CComputer::Valid(comp)) {
        return api::kEngBadComputer;
    }
    for (CBaseObj* o = comp->GetHead(); o != nullptr; o = comp->GetNextObj(o)) {
        auto* disk = static_cast<CDisk*>(o);
        for (CPartition* p = disk->GetFirstPartitionEx(); p != nullptr;
             p = disk->GetNextPartitionEx(p)) {
            if (allowed(p, disk) && p->GetSize() >= needed) {
                return 0;
            }
        }
    }
    return api::kEngNoFreeSpace;
}

uint32_t CStubMan::GetNeighbourPartition(void* record, size_t length, _STUBACTION*) {
    if (record == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    if (length < sizeof(_NEIGHBOUR_PARTITION_INFO)) {
        return ORV_ERROR(api::kEngParamTooSmall);
    }
    using N = _NEIGHBOUR_PARTITION_INFO;
    const uint8_t walk = Load<uint8_t>(record, offsetof(N, walkFlags));
    const int flags =
        ((walk & kWalkLogicalWithPrimaries) ? 1 : 0) | ((walk & kWalkSkipFree) ? 2 : 0);
    CPartition* found = nullptr;
    const uint64_t start = Load<uint64_t>(record, offsetof(N, partitionHandle));
    if (auto* part = Live<CPartition>(start)) {
        if (CDisk* disk = part->GetDisk(); CDisk::Valid(disk)) {
            if (walk & kWalkNext) {
                found = disk->GetNextPartition(part, flags);
            } else if (walk & kWalkPrevious) {
                found = disk->GetPrevPartition(part, flags);
            }
        }
    } else if (start == 0) {
        if (auto* disk = Live<CDisk>(Load<uint64_t>(record, offsetof(N, diskHandle)))) {
            if (walk & kWalkNext) {
                found = disk->GetFirstPartition(flags);
            } else if (walk & kWalkPrevious) {
                found = disk->GetLastPartition(flags);
            }
        }
    }
    Store<uint64_t>(record, offsetof(N, neighbourHandle),
                    found != nullptr ? found->GetHandle() : 0);
    return 0;
}

uint32_t CStubMan::AlignPartitionToGeometry(void* record, size_t length, _STUBACTION* pending) {
    if (record == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    if (length < sizeof(_ALIGN_PARTITION_INFO)) {
        return ORV_ERROR(api::kEngParamTooSmall);
    }
    PrepareStubActForCommit(pending);
    CPartition* part = nullptr;
    if (uint32_t r = RecordPartition(this, record, &part); r != 0) {
        return r;
    }
    CDisk* disk = part->GetDisk();
    if (!CDisk::Valid(disk)) {
        return kBioErrInternal;
    }
    // The act's own policies hold for its run only.
    t_Layout__* layout = GetLayout();
    const t_Layout__ saved = *layout;
    _ALIGN_PARTITION_INFO a;
    std::memcpy(&a, record, sizeof a);
    SetLayoutKeyValue(layout, kKeyCheckPolicy, a.CheckFsPolicy & 7);
    SetLayoutKeyValue(layout, kKeyFailSafe, a.RestartPolicy);
    const uint32_t r = disk->AlignPartitionToGeometry(
        part, a.heads, a.trackSize, int(a.logicalSectorAlign), int(a.optimize), int(a.useHotpat));
    *layout = saved;
    return r;
}
