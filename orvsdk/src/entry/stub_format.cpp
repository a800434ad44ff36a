// Acts 516, 519, 537 and 538: format a partition, defragment it, compact
// its master file table and draw its cluster use. Each checks its record
// before it reads it; a refusal writes nothing.
#include <cstring>
#include <memory>

#include "act_record.h"
#include "core/api/result_codes.h"
#include "fsprogress/defrag_sinks.h"
#include "orv/acts.h"
#include "runtime/log_api.h"
#include "stub1/act_records.h"
#include "stub1/part.h"
#include "stub1man.h"
#include "winfix/nt_searcher.h"

namespace {

using actrec::Load;
using F = _FORMAT_PARTITION_INFO;
using I = _PARTITION_INFO;

constexpr uint8_t kFsTypeBackupHaven = 22;

// The partition of a reference with the handle at `handleAt` and the
// identifier at `idAt`.
uint32_t PartitionAt(CStubMan* man, const void* record, size_t handleAt, size_t idAt,
                     CPartition** out) {
    const auto id = Load<ObjID_tag>(record, idAt);
    uint32_t e = 0;
    *out = GetStubObj<CPartition>(man, Load<uint64_t>(record, handleAt), &id, &e, 0, nullptr);
    return *out != nullptr ? 0 : (e != 0 ? e : CPartition::kNotValid);
}

void FoldClusters(uint8_t* bitmap, uint64_t clusters, uint8_t* cells, uint64_t count) {
    CompressingReduce reduce;
    reduce.SetSource(bitmap, clusters);
    reduce.SetImage(cells, count);
    reduce(0, clusters);
}

}  // namespace

uint32_t CStubMan::FormatPartition(void* record, size_t length, _STUBACTION* pending) {
    if (uint32_t r = ACT_CHECK_RECORD(record, length, sizeof(F)); r != 0) {
        return r;
    }
    PrepareStubActForCommit(pending);
    CPartition* part = nullptr;
    if (uint32_t r = PartitionAt(this, record, F::kOffPartition, F::kOffPartition + 8, &part);
        r != 0) {
        return r;
    }
    const auto* raw = static_cast<const uint8_t*>(record);
    const uint8_t type = raw[F::kOffFsType];
    if (type == kFsTypeBackupHaven) {
        // The Backup Haven conversion is not built: nothing is touched.
        return api::kEngNotImplemented;
    }
    uint8_t version = raw[F::kOffFsLibraryVersion];
    if (version == 0) {
        version = uint8_t(GetVozdFsVersion(0));
    }
    const uint32_t flags = Load<uint8_t>(record, F::kOffFormatFlags);
    auto info = std::make_unique<_PARTITION_INFO>();
    std::memset(info->raw, 0, sizeof info->raw);
    if (uint32_t r = part->GetInfo(info.get(), 0, 0, 0); r != 0) {
        return r;
    }
    ACT_FLAGS actions{};
    std::memcpy(&actions, info->raw + I::kOffActions, sizeof actions);
    actions.W = (actions.W & ~(1ull << 33)) | ((flags & kFormatActionBit33) ? 1ull << 33 : 0);
    std::memcpy(info->raw + I::kOffActions, &actions, sizeof actions);
    uint64_t state =
        info->u64(I::kOffPartFlags) & ~(kPartFlagFormatted | kPartFlagBootable | kPartFlagHidden);
    if (part->IsFormatted()) {
        state |= kPartFlagFormatted;
    }
    if (flags & kFormatBootable) {
        state |= kPartFlagBootable;
    }
    if (flags & kFormatHidden) {
        state |= kPartFlagHidden;
    }
    info->set_u64(I::kOffPartFlags, state);
    info->set_u8(I::kOffFSType, type);
    info->set_u8(I::kOffFATCount, raw[F::kOffFatCount]);
    info->set_u32(I::kOffClusterSize, Load<uint32_t>(record, F::kOffClusterSize));
    info->set_u32(I::kOffReservedSectors, Load<uint32_t>(record, F::kOffBootSize));
    info->set_u32(I::kOffRootEnries, Load<uint32_t>(record, F::kOffRootSize));
    std::memcpy(info->raw + I::kOffVolumeLabel, raw + F::kOffVolumeLabel, F::kVolumeLabelSize);
    info->raw[I::kOffVolumeLabel + I::kVolumeLabelSize - 1] = 0;
    if (flags & kFormatExtras) {
        std::memcpy(info->raw + I::kOffFormatExtras, raw + F::kOffFormatExtras, 8);
    }
    const int surface = (flags & kFormatSurfaceTest) ? 1 : 0;
    if (CBaseObj::m_writeEnable == 0 && !part->CheckWarning(516, type)) {
        return kBioErrAborted;
    }
    // The stores that start a Windows of the volume forget it once it is
    // formatted away.
    const PartGoneRef gone = Reg_TakePartGoneRef(part);
    const uint32_t r =
        part->Format(info.get(), version, surface, 0, (flags & kFormatExtras) ? 1 : 0);
    if (r == 0) {
        Reg_Correct_PartGone(gone);
    }
    return r;
}

uint32_t CStubMan::DefragmentPartition(void* record, size_t length, _STUBACTION* pending) {
    if (uint32_t r = ACT_CHECK_RECORD(record, length, sizeof(_DEFRAGMENT_PARAMS)); r != 0) {
        return r;
    }
    PrepareStubActForCommit(pending);
    CPartition* part = nullptr;
    if (uint32_t r = PartitionAt(this, record, offsetof(_DEFRAGMENT_PARAMS, partitionHandle),
                                 offsetof(_DEFRAGMENT_PARAMS, partitionId), &part);
        r != 0) {
        return r;
    }
    auto params = Load<_DEFRAGMENT_PARAMS>(record, 0);
    return part->Defragment(&params);
}

uint32_t CStubMan::CompactMFT(void* record, size_t length, _STUBACTION* pending) {
    if (uint32_t r = ACT_CHECK_RECORD(record, length, sizeof(_COMPACT_MFT_PARAMS)); r != 0) {
        return r;
    }
    PrepareStubActForCommit(pending);
    CPartition* part = nullptr;
    if (uint32_t r = PartitionAt(this, record, offsetof(_COMPACT_MFT_PARAMS, partitionHandle),
                                 offsetof(_COMPACT_MFT_PARAMS, partitionId), &part);
        r != 0) {
        return r;
    }
    auto params = Load<_COMPACT_MFT_PARAMS>(record, 0);
    return part->CompactMFT(&params);
}

uint32_t CStubMan::GetVolumeClustersMap(void* record, size_t length, _STUBACTION*) {
    if (uint32_t r = ACT_CHECK_RECORD(record, length, sizeof(_GET_CLUSTERS_MAP)); r != 0) {
        return r;
    }
    const uint64_t handle = Load<uint64_t>(record, offsetof(_GET_CLUSTERS_MAP, partHandle));
    uint32_t e = 0;
    CPartition* part =
        handle != 0 ? GetStubObj<CPartition>(this, handle, nullptr, &e, 0, nullptr) : nullptr;
    if (part == nullptr) {
        return api::kEngPartNotValid;
    }
    static const CPartition::ClustersFold kFold{&FoldClusters, &elementState};
    return part->GetClustersMap(static_cast<_GET_CLUSTERS_MAP*>(record), length, &kFold);
}
