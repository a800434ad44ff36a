// The first defragmenter's work on the volume's own files: $MFT, $MFTMirr
// and $Bitmap move like any file, through the objects the driver reads and
// writes them with, and the boot sectors follow $MFT's and $MFTMirr's first
// clusters in the same transaction as the records that name them. Bad
// clusters are stepped over piece by piece.
#include <algorithm>
#include <vector>

#include "vozd/src/ntfs/attrib.h"
#include "vozd/src/ntfs/frecord.h"
#include "vozd/src/ntfs/ntdefrag.h"
#include "vozd/src/ntfs/ntfs_resize.h"

namespace VOZD {

namespace {

constexpr uint32_t kMirrorRecord = 1;

}  // namespace

Result CNtfsDefrag::UpdateMetaAttributes(uint32_t record, CAttribute* attr, const RunList* runs) {
    api::IBaseLog* log = GetLog();
    if (record != kNtfsMftNumber && record != kMirrorRecord && record != 6)
        return 0;
    // A copy of a metadata attribute that the volume does not read through
    // would leave the driver with the old runs: an internal fault.
    const bool mftData = record == kNtfsMftNumber && attr->IsUnnamedData();
    CAttribute* own = mftData ? (m_MftRecord != nullptr ? m_MftRecord->m_DataAttr : nullptr)
                              : NtfsVolumeAttribute(this, record, &attr->Header());
    if (own == nullptr && !mftData)
        return 0;
    if (own != attr || runs != attr->Runs())
        return NTFS_FAIL(log, api::kErrInvalid);
    if (!mftData && record != kMirrorRecord)
        return 0;
    uint32_t first = 0, length = 0;
    if (runs == nullptr || !runs->LookupEntry(0, &first, &length) || first == kLcnHole)
        return NTFS_FAIL(log, api::kErrInconsistent);
    uint32_t& start = mftData ? m_MftLcn : m_MftMirrLcn;
    if (start == first)
        return 0;
    start = first;
    if (mftData)
        m_mftDone = true;
    // Written in the move's transaction: the journal commits the boot
    // sectors with the records and the bitmap.
    return UpdateBoot(nullptr);
}

Result CNtfsDefrag::FinishMft() {
    // The volume's $MFT objects took every move as it happened: their runs
    // are the ones on disk, and only the boot sectors may be behind.
    const CAttribute* data = m_MftRecord != nullptr ? m_MftRecord->m_DataAttr : nullptr;
    if (data == nullptr || data->Runs() != m_MftData.runs)
        return NTFS_FAIL(GetLog(), api::kErrInconsistent);
    const Result r = UpdateBoot(nullptr);
    if (r != 0)
        return NTFS_FAIL(GetLog(), r);
    EnableBreak(true);
    m_mftDone = true;
    return 0;
}

uint32_t CNtfsDefrag::GetNextNonBad(uint32_t from, uint32_t length) const {
    std::vector<std::pair<uint32_t, uint64_t>> bad;
    if (m_BadList != nullptr) {
        uint32_t vcn = 0, lcn = 0, n = 0;
        for (uint64_t i = 0; m_BadList->GetEntry(i, &vcn, &lcn, &n); ++i)
            if (lcn != kLcnHole && n != 0)
                bad.emplace_back(lcn, uint64_t{lcn} + n);
    }
    std::sort(bad.begin(), bad.end());
    uint64_t at = from;
    for (const auto& [first, end] : bad) {
        if (end <= at)
            continue;
        if (first >= at + length)
            break;
        at = end;
    }
    if (length == 0 || at + length > m_TotalClusters)
        return kLcnHole;
    return uint32_t(at);
}

Result CNtfsDefrag::PlaceAroundBad(DefragFragmets* ctx, uint32_t count, uint32_t* want,
                                   uint32_t* room) {
    bool told = false;
    while (*room != 0 &&
           HitsBadCluster(uint64_t{*want} << m_ClusterBits, uint64_t{*room} << m_ClusterBits)) {
        if (ctx->memoryPass && !told) {
            told = true;
            // Without a sink or a code for the notice the layout goes on.
            const Result r = ShowBad(ctx->file);
            if (r == api::kErrCancelled)
                return r;
        }
        const uint32_t next = GetNextNonBad(*want, *room);
        if (next == kLcnHole) {
            if (m_sink != nullptr)
                (void)m_sink->MessageBox(0,
                                         "Impossible perform full defragmetation due to bad "
                                         "blocks");
            return NTFS_FAIL(GetLog(), api::kErrInvalid);
        }
        *want = NextFree(next, count, room);
    }
    return 0;
}

}  // namespace VOZD
