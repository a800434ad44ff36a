// The "$Bad" stream of $BadClus: as long as the volume, a hole except the
// bad clusters, each mapped to itself.
#include <algorithm>

#include "vozd/src/fs_records.h"
#include "vozd/src/ntfs/attrib.h"
#include "vozd/src/ntfs/ntfs_fs.h"

namespace VOZD {

Result CAttribute::CreateBadClustersAttribute(const t_BadBlock* list, bool markUsed) {
    api::IBaseLog* log = GetLog();
    CFileSystemNtfs* v = m_Volume;
    const uint32_t total = v->m_TotalClusters;
    if (total == 0)
        return NTFS_FAIL(log, api::kErrInvalid);
    static const uint16_t kBad[4] = {'$', 'B', 'a', 'd'};
    if (CreateNonResidentAttribute(kAttrData, uint64_t{total} << v->m_ClusterBits, kBad, 4, 0) ==
            nullptr ||
        !m_Runs->AddEntry(0, kLcnHole, total))
        return NTFS_FAIL(log, api::kErrNoMemory);
    // Every entry is checked before a cluster is marked: a bad list leaves
    // the bitmap as it was.
    for (const t_BadBlock* b = list; b != nullptr && b->length != 0; ++b)
        if ((b->offset >> v->m_ClusterBits) >= total || b->offset + b->length < b->offset)
            return NTFS_FAIL(log, api::kErrInvalid);
    for (const t_BadBlock* b = list; b != nullptr && b->length != 0; ++b) {
        const uint64_t first = b->offset >> v->m_ClusterBits;
        const uint64_t last =
            std::min<uint64_t>((b->offset + b->length - 1) >> v->m_ClusterBits, total - 1);
        const uint32_t count = uint32_t(last - first + 1);
        if (!m_Runs->AddEntry(uint32_t(first), uint32_t(first), count))
            return NTFS_FAIL(log, api::kErrNoMemory);
        if (markUsed && v->m_ClusterBitmap != nullptr) {
            for (uint64_t c = first; c <= last; ++c)
                if (v->m_ClusterBitmap->IsFree(c, 1)) {
                    const int32_t m = v->m_ClusterBitmap->MarkAsUsed(c, 1);
                    if (m != 0)
                        return NTFS_FAIL(log, Result(m));
                }
        }
    }
    Attribute& h = MutableHeader();
    h.SetHighestVcn(uint64_t{total} - 1);
    h.SetValidSize(0);
    return 0;
}

}  // namespace VOZD
