// The ReFS 3.x volume object: construction, the size-dependent values, and
// the least forms of commit, flush, reservations and the checkpoint slots
// that the mount and checkpoint work fill in later.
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

// The flags RefsFlushVolume drops on a read-only volume, and the mount flag
// that drops them too.
constexpr uint32_t kFlushWriteBits = 0x3;
constexpr uint64_t kMountNoCheckpointWrites = 0x8000000;

// Transaction flags the slow reservation path reads: no fallback at all,
// and the global reserve the context may draw on when space is short.
constexpr uint32_t kCtxNoReserveFallback = 0x1000000;
constexpr uint32_t kCtxUseFirstReserve = 0x80000;
constexpr uint32_t kCtxUseSecondReserve = 0x100000;

}  // namespace

CFileSystemRefs::CFileSystemRefs(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm,
                                 api::ITime* time, api::IBaseLog* log)
    : CFileSystem(mm, sm, time, log) {}

CFileSystemRefs::~CFileSystemRefs() {
    for (CmsTable*& slot : m_checkpointTables) {
        if (slot != nullptr) {
            slot->Release();
            slot = nullptr;
        }
    }
}

CFileSystemRefs* CFileSystemRefs::Create(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm,
                                         api::ITime* time, api::IBaseLog* log) {
    if (mm == nullptr) {
        return nullptr;
    }
    return new (mm) CFileSystemRefs(mm, sm, time, log);
}

void CFileSystemRefs::Destroy() {
    delete this;
}

Result CFileSystemRefs::Init(api::IDeviceRWBlock**, uint32_t, uint64_t, uint64_t*) {
    // Mounting a ReFS 3.x volume is not built yet.
    return api::kErrNotSupported;
}

Result CFileSystemRefs::GetVolumeInfo(uint64_t*, uint64_t*, uint32_t*, void*, uint32_t, uint32_t*,
                                      uint8_t, void*, uint32_t, VolumeState*, uint32_t*) {
    return api::kErrNotSupported;
}

Result CFileSystemRefs::SetVolumeInfo(const void*, uint32_t, uint8_t, const void*, VolumeState) {
    return api::kErrNotSupported;
}

Result CFileSystemRefs::IoControl(uint64_t, const void*, size_t, void*, size_t, size_t*) {
    return api::kErrNotSupported;
}

Result CFileSystemRefs::InitFromDevice(api::IDeviceRWBlock* device, uint32_t clusterSize,
                                       uint32_t volumeSignature) {
    if (device == nullptr) {
        return REFS_ERROR(m_pLog, api::kErrInvalid, kSource);
    }
    const uint32_t oldSize = m_clusterSize;
    m_clusterSize = clusterSize;
    if (!InitInternals()) {
        m_clusterSize = oldSize;
        return REFS_ERROR(m_pLog, api::kNtNotSupported, kSource);
    }
    m_pDevice = device;
    m_clusterCount = device->GetNumberOfBytes() >> m_clusterShift;
    m_volumeSignature = volumeSignature;
    m_readOnly = device->IsReadOnly();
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
            break;
        default:
            return false;
    }
    m_streamChecksumRow = StreamChecksumFamilyOf(m_streamChecksumKind);
    // Regions of 64 MiB.
    m_regionGranularity = uint64_t{0x4000000} >> m_clusterShift;
    return true;
}

// ==== least forms of what later work fills ====

Result CFileSystemRefs::CommitTx(CmsTrCtx* ctx, bool, bool, SmsLsn*, CmsTable** tableOut) {
    if (tableOut != nullptr) {
        *tableOut = nullptr;
    }
    if (ctx == nullptr) {
        return REFS_ERROR(m_pLog, api::kNtInvalidParameter, kSource);
    }
    // Cached pins move to the tables' caches: they outlive the transaction.
    if (ctx->PinCache != nullptr) {
        CmsPinCache::TransferTransactionCachedPins(ctx);
    }
    if (ctx->UndoList == nullptr) {
        return api::kOk;
    }
    if (tableOut != nullptr && ctx->UndoList->Table != nullptr) {
        ctx->UndoList->Table->AddRef();
        *tableOut = ctx->UndoList->Table;
    }
    const Result status = ctx->CommitUndoRecords(nullptr);
    if (status != api::kOk) {
        return REFS_ERROR(m_pLog, status, kSource);
    }
    return api::kOk;
}

Result CFileSystemRefs::vFlush(CmsTrCtx*, uint32_t flags, const void*, uint32_t, bool* outFlag) {
    if (outFlag != nullptr) {
        *outFlag = false;
    }
    // No checkpoint is written yet: what reached the device is made durable.
    ++m_flushCount;
    if (m_pDevice == nullptr || WritesSuppressed() || m_readOnly) {
        return api::kOk;
    }
    Result status = m_pDevice->Flush(0);
    if (status == api::kOk && (flags & 0x10) != 0) {
        ++m_flushCount;
        status = m_pDevice->Flush(0);
    }
    if (status != api::kOk) {
        return REFS_ERROR(m_pLog, status, kSource);
    }
    return api::kOk;
}

Result CFileSystemRefs::RefsFlushVolume(CmsTrCtx* ctx, uint32_t flags) {
    if (m_readOnly || (m_mountFlags & kMountNoCheckpointWrites) != 0) {
        flags &= ~kFlushWriteBits;
    }
    m_flushPending = false;
    return vFlush(ctx, flags, nullptr, 0, nullptr);
}

void CFileSystemRefs::ProcessReservationUndo(SmsReservationRecord* record) {
    if (record == nullptr) {
        return;
    }
    const uint64_t amount = record->Amount;
    if (amount != 0) {
        SmsVolumeReservations& r = m_reservations;
        const uint32_t flags = record->Flags;
        if ((flags & kRefs3ResrvAddOperations) != 0) {
            r.ByOperations += amount;
        }
        if ((flags & kRefs3ResrvGranted) != 0) {
            if (r.ByOperations >= amount) {
                r.ByOperations -= amount;
            } else {
                const uint64_t shortfall = amount - r.ByOperations;
                r.ByOperations = 0;
                r.SpareFree = r.SpareFree > shortfall ? r.SpareFree - shortfall : 0;
            }
        }
        if ((flags & kRefs3ResrvAddObjectTable) != 0) {
            r.ObjectTable += amount;
        }
        if ((flags & kRefs3ResrvAddParentChild) != 0) {
            r.ParentChild += amount;
        }
        if (m_mediumAllocator != nullptr) {
            uint64_t& reserved = m_mediumAllocator->ReservedClusterCount();
            if ((flags & kRefs3ResrvAddAllocator) != 0) {
                reserved += amount;
            }
            if ((flags & kRefs3ResrvTakeAllocator) != 0) {
                reserved = reserved > amount ? reserved - amount : 0;
                m_mediumAllocator->MarkSummaryChanged();
            }
        }
    }
    record->Flags = 0;
}

Result CFileSystemRefs::ReserveForFailableOperationSlow(CmsTrCtx* ctx, uint64_t& clusters,
                                                        bool keepRequest,
                                                        SmsReservationRecord* record,
                                                        bool pageGranular, bool allocatorReserve) {
    SmsVolumeReservations& r = m_reservations;
    r.SlowPathDemand = 0;
    r.SpareFree = 0;
    if (record == nullptr || m_mediumAllocator == nullptr) {
        return REFS_ERROR(m_pLog, api::kNtInvalidParameter, kSource);
    }
    uint64_t& allocatorReserved = m_mediumAllocator->ReservedClusterCount();
    uint64_t committed = r.FirstHeld + r.SecondHeld + r.ByOperations + r.ObjectTable +
                         r.ParentChild + r.SparseWrite + r.Further + r.Container +
                         r.CheckpointFrees + r.TrimQueue;
    if (!allocatorReserve) {
        committed += allocatorReserved;
    }
    const uint64_t freeCount = m_mediumAllocator->GetFreeClusterCount();
    uint64_t available = freeCount > committed ? freeCount - committed : 0;
    if (!allocatorReserve) {
        // Top the two global reserves up first; the object-table reserves
        // come with the object table.
        const uint64_t first = r.FirstTarget > r.FirstHeld ? r.FirstTarget - r.FirstHeld : 0;
        const uint64_t takeFirst = first < available ? first : available;
        r.FirstHeld += takeFirst;
        available -= takeFirst;
        const uint64_t second = r.SecondTarget > r.SecondHeld ? r.SecondTarget - r.SecondHeld : 0;
        const uint64_t takeSecond = second < available ? second : available;
        r.SecondHeld += takeSecond;
        available -= takeSecond;
    }
    if (pageGranular && m_clusterShift == 12) {
        available &= ~uint64_t{3};
    }
    uint64_t wanted = clusters;
    if (available < wanted && !keepRequest) {
        if (available != 0) {
            wanted = available;
        } else if (pageGranular) {
            if (wanted >= m_clustersPerMetadataPage) {
                wanted = m_clustersPerMetadataPage;
            }
        } else {
            wanted = 1;
        }
        clusters = wanted;
    }
    if (available < wanted) {
        const uint32_t ctxFlags = ctx != nullptr ? ctx->Flags : 0;
        if ((ctxFlags & kCtxNoReserveFallback) != 0) {
            return REFS_ERROR(m_pLog, api::kNtDiskFull, kSource);
        }
        // Contexts that may draw on a global reserve take the rest from it.
        uint64_t* reserve = nullptr;
        if (!allocatorReserve && (ctxFlags & kCtxUseFirstReserve) != 0) {
            reserve = &r.FirstHeld;
        } else if (!allocatorReserve && (ctxFlags & kCtxUseSecondReserve) != 0) {
            reserve = &r.SecondHeld;
        }
        if (reserve != nullptr && *reserve + available >= wanted) {
            *reserve = *reserve + available - wanted;
            if (reserve == &r.SecondHeld && !pageGranular) {
                r.SecondLoans += wanted;
            }
            r.ByOperations += wanted;
            record->Flags |= kRefs3ResrvGranted;
            record->Amount = wanted;
            return api::kOk;
        }
        const uint64_t later = r.CheckpointFrees + r.PendingFrees + r.TrimQueue + available;
        const Result status = later >= wanted ? api::kNtLogFull : api::kNtDiskFull;
        return REFS_ERROR(m_pLog, status, kSource);
    }
    if (allocatorReserve) {
        allocatorReserved = allocatorReserved > wanted ? allocatorReserved - wanted : 0;
        m_mediumAllocator->MarkSummaryChanged();
        record->Flags |= kRefs3ResrvAddAllocator;
    } else {
        r.SpareFree = available - wanted;
    }
    r.ByOperations += wanted;
    record->Flags |= kRefs3ResrvGranted;
    record->Amount = wanted;
    return api::kOk;
}

Result CFileSystemRefs::IsRangeFree(CmsTrCtx* ctx, const RANGE& range, bool* isFree,
                                    uint32_t flag) {
    if (isFree == nullptr) {
        return REFS_ERROR(m_pLog, api::kNtInvalidParameter, kSource);
    }
    *isFree = false;
    if (m_mediumAllocator == nullptr) {
        return REFS_ERROR(m_pLog, api::kNtInvalidParameter, kSource);
    }
    bool allocated = true;
    Result status = m_mediumAllocator->IsAnyAllocated(ctx, range, &allocated, flag, 0);
    if (status != api::kOk) {
        return REFS_ERROR(m_pLog, status, kSource);
    }
    if (allocated) {
        return api::kOk;
    }
    bool touched = true;
    status = m_mediumAllocator->CheckValidAllocationRanges(ctx, range, nullptr, &touched);
    *isFree = status == api::kOk && !touched;
    return status;
}

void CFileSystemRefs::NotifyUnrecoverableMetadata(Result, uint64_t, const SmsBigIdentifier*) {}

TIER_MEDIA_TYPE CFileSystemRefs::GetStorageTierForRange(CmsTransactionCore*, const RANGE&) const {
    // The tier map comes with the mount; until then every range is on the
    // default tier.
    return m_defaultTier;
}

Result CFileSystemRefs::BindTableToCheckpoint(uint32_t slot, CmsTable* table) {
    if (slot >= kCheckpointSlots || table == nullptr || m_checkpointTables[slot] != nullptr) {
        return REFS_ERROR(m_pLog, api::kNtInvalidParameter, kSource);
    }
    table->AddRef();
    m_checkpointTables[slot] = table;
    return api::kOk;
}

Result CFileSystemRefs::RemoveTableFromCheckpoint(CmsTable* table) {
    bool found = false;
    for (CmsTable*& slot : m_checkpointTables) {
        if (table != nullptr && slot == table) {
            slot = nullptr;
            found = true;
            table->Release();
        }
    }
    return found ? api::kOk : api::kNtNotFoundList;
}

// ==== end of least forms of what later work fills ====

}  // namespace VOZD
