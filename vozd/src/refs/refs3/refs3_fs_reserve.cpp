// Space reservations of the volume.
#include "vozd/src/refs/refs3/refs3_alloc.h"
#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/refs3_pincache.h"
#include "vozd/src/refs/refs3/refs3_table.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"

namespace VOZD {

namespace {

constexpr const char* kSource = "fsrefs";

}  // namespace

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
        if ((ctxFlags & kRefs3CtxNoReserveFallback) != 0) {
            return REFS_ERROR(m_pLog, api::kNtDiskFull, kSource);
        }
        // Contexts that may draw on a global reserve take the rest from it.
        uint64_t* reserve = nullptr;
        if (!allocatorReserve && (ctxFlags & kRefs3CtxUseFirstReserve) != 0) {
            reserve = &r.FirstHeld;
        } else if (!allocatorReserve && (ctxFlags & kRefs3CtxUseSecondReserve) != 0) {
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

Result CFileSystemRefs::SetupGlobalReservations(CmsTrCtx*, uint64_t, uint64_t, bool) {
    return api::kNtNotSupported;
}

uint64_t CFileSystemRefs::GetReportedFreeClusters() {
    return 0;
}

void CFileSystemRefs::ChangeVolumeOptionDynamically(CmsTrCtx*, uint32_t, bool) {}

void CFileSystemRefs::ChangeVolumeSettingDynamically(uint32_t, const uint64_t*) {}

Result CFileSystemRefs::InitializeTrimQueue(uint8_t) {
    return api::kNtNotSupported;
}

void CFileSystemRefs::ReleaseTrimQueue() {}

void CFileSystemRefs::CancelTrim(CmsTrCtx*, bool, uint8_t, bool) {}

void CFileSystemRefs::PostTrim(CmsTrCtx*) {}

void CFileSystemRefs::TrimWorkItemMethod(CmsTrCtx*) {}

Result CFileSystemRefs::DiscardClusters(uint64_t, uint64_t) {
    return api::kErrNotSupported;
}

bool CFileSystemRefs::MarkLcn(uint8_t*, uint64_t, uint64_t) const {
    return false;
}

}  // namespace VOZD
