// The ReFS 3.x volume object: construction and the size-dependent values.
#include <cstring>
#include <new>

#include "vozd/src/refs/refs3/refs3_alloc.h"
#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/refs3_checksum.h"
#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/refs3_pincache.h"
#include "vozd/src/refs/refs3/refs3_table.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"

namespace VOZD {

namespace {

constexpr const char* kSource = "fsrefs";

}  // namespace

CFileSystemRefs::CFileSystemRefs(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm,
                                 api::ITime* time, api::IBaseLog* log)
    : CFileSystem(mm, sm, time, log) {}

// The order matters: Dtor() and DropVerifiedPages() run while the context and the checkpoint
// tables still exist. The base class is destroyed after this body, so m_pMM is still usable here.
CFileSystemRefs::~CFileSystemRefs() {
    Dtor();
    DropVerifiedPages();
    if (m_ownContext != nullptr) {
        CmsTrCtx* ctx = m_ownContext;
        // m_trctx may point to a context a caller set; only the volume's own one is cleared and
        // freed.
        if (m_trctx == ctx) {
            m_trctx = nullptr;
        }
        m_ownContext = nullptr;
        // Built by placement new in a Malloc block, so it is destroyed by hand and the block freed
        // separately.
        ctx->~CmsTrCtx();
        m_pMM->Free(ctx);
    }
    for (CmsTable*& slot : m_checkpointTables) {
        if (slot != nullptr) {
            slot->Release();
            slot = nullptr;
        }
    }
}

// Returns null when mm is null or either allocation fails. The context is only constructed here;
// InitFromDevice runs its Init once the geometry is known.
CFileSystemRefs* CFileSystemRefs::Create(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm,
                                         api::ITime* time, api::IBaseLog* log) {
    if (mm == nullptr) {
        return nullptr;
    }
    CFileSystemRefs* volume = new (mm) CFileSystemRefs(mm, sm, time, log);
    if (volume == nullptr) {
        return nullptr;
    }
    // The volume's own transaction context, made with it and freed with it.
    void* block = mm->Malloc(sizeof(CmsTrCtx), api::kMallocZero);
    if (block == nullptr) {
        // m_ownContext is still null at this point, so the destructor skips the context.
        volume->Destroy();
        return nullptr;
    }
    volume->m_ownContext = ::new (block) CmsTrCtx(volume, mm, log);
    volume->m_trctx = volume->m_ownContext;
    return volume;
}

void CFileSystemRefs::Destroy() {
    delete this;
}

Result CFileSystemRefs::InitFromDevice(api::IDeviceRWBlock* device, uint32_t clusterSize,
                                       uint32_t volumeSignature) {
    if (device == nullptr) {
        return REFS_ERROR(m_pLog, api::kErrInvalid, kSource);
    }
    // InitInternals reads m_clusterSize, so the new size goes in first. A refused size changes no
    // other field, and restoring this one leaves the volume as it was.
    const uint32_t oldSize = m_clusterSize;
    m_clusterSize = clusterSize;
    if (!InitInternals()) {
        m_clusterSize = oldSize;
        return REFS_ERROR(m_pLog, api::kNtNotSupported, kSource);
    }
    m_pDevice = device;
    // The shift drops a partial last cluster: 10000 bytes in 4 KiB clusters give 2 clusters and a
    // volume size of 8192, while m_deviceSize stays 10000.
    m_clusterCount = device->GetNumberOfBytes() >> m_clusterShift;
    m_volumeSize = m_clusterCount << m_clusterShift;
    m_deviceSize = device->GetNumberOfBytes();
    m_volumeSignature = volumeSignature;
    m_readOnly = device->IsReadOnly();
    if (m_ownContext != nullptr) {
        // Runs after the geometry is set; on failure the device and geometry stay set.
        const Result status = m_ownContext->Init();
        if (status != api::kOk) {
            return REFS_ERROR(m_pLog, status, kSource);
        }
    }
    return api::kOk;
}

bool CFileSystemRefs::InitInternals() {
    switch (m_clusterSize) {
        case kRefs3LargeClusterSize:
            m_clusterShift = 16;
            m_metadataPageSize = kRefs3LargeClusterSize;
            m_clustersPerMetadataPage = 1;
            m_metadataChunkLength = kRefs3LargeClusterSize;
            m_metadataChunkShift = 16;
            m_stream64BufferShift = 0;
            m_metadata64BufferShift = 0;
            m_streamChecksumKind = 2;
            // Both cases describe equal byte sizes: cluster shift plus container shift is 26 (16 +
            // 10, 12 + 14), or 64 MiB. Counted in clusters, the thresholds are 320 MiB, 16 GiB and
            // 64 GiB, and the highest cluster ends at byte 2^63. Change the two cases together.
            m_containerShiftOfVolume = 10;
            m_sizeThresholds[0] = 5120;
            m_sizeThresholds[1] = 0x40000;
            m_sizeThresholds[2] = 0x100000;
            m_highestCluster = (uint64_t{1} << 47) - 1;
            break;
        case kRefs3SmallClusterSize:
            m_clusterShift = 12;
            m_metadataPageSize = 16384;
            m_clustersPerMetadataPage = 4;
            m_metadataChunkLength = 16384;
            m_metadataChunkShift = 14;
            m_stream64BufferShift = 2;
            m_metadata64BufferShift = 2;
            m_streamChecksumKind = 1;
            m_containerShiftOfVolume = 14;
            m_sizeThresholds[0] = 81920;
            m_sizeThresholds[1] = 0x400000;
            m_sizeThresholds[2] = 0x1000000;
            m_highestCluster = (uint64_t{1} << 51) - 1;
            break;
        default:
            return false;
    }
    // Looked up after the switch because it depends on the kind chosen there.
    m_streamChecksumRow = StreamChecksumFamilyOf(m_streamChecksumKind);
    // Regions of 64 MiB.
    m_regionGranularity = uint64_t{0x4000000} >> m_clusterShift;
    return true;
}

}  // namespace VOZD
