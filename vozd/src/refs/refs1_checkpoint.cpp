// The ReFS 1.x checkpoint, flush, shutdown and space reservations.
#include <algorithm>

#include "vozd/src/refs/refs1_fs.h"

namespace VOZD {

namespace {

void Lower(uint64_t& value, uint64_t by) {
    value = value > by ? value - by : 0;
}

}  // namespace

uint64_t CFileSystemRefs1::FreeCount() const {
    return m_freeCountForTest;
}

Result CFileSystemRefs1::SetupGlobalReservations(uint64_t wantedSpare, uint64_t wantedFirst,
                                                 bool force) {
    const uint64_t free = FreeCount();
    m_spareCapacity.Wanted = wantedSpare;
    m_firstReserve.Wanted = wantedFirst;
    if (free < wantedFirst) {
        if (!force) {
            return REFS_ERROR(m_pLog, api::kErrFormatLimit, "fsrefs");
        }
        m_firstReserve.Held = free;
    } else {
        m_firstReserve.Held = wantedFirst;
    }
    if (free < wantedSpare) {
        if (!force) {
            return REFS_ERROR(m_pLog, api::kErrFormatLimit, "fsrefs");
        }
        m_spareCapacity.Held = free;
    } else {
        m_spareCapacity.Held = wantedSpare;
    }
    return api::kOk;
}

Result CFileSystemRefs1::QueryClusterCounts(CmsTrCtx1*, uint64_t* total, uint64_t* free,
                                            uint32_t* bytesPerCluster) {
    if (total != nullptr) {
        *total = m_pageCount;
    }
    if (bytesPerCluster != nullptr) {
        *bytesPerCluster = kRefs1ClusterSize;
    }
    if (free != nullptr) {
        uint64_t value = FreeCount();
        Lower(value, m_firstReserve.Held);
        Lower(value, m_spareCapacity.Held);
        Lower(value, m_reservedCount);
        Lower(value, m_secondReservedCount);
        *free = value;
    }
    return api::kOk;
}

}  // namespace VOZD
