// The volume-level tables and storage tiers.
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

TIER_MEDIA_TYPE CFileSystemRefs::GetStorageTierForRange(CmsTransactionCore*, const RANGE&) const {
    // The tier map comes with the mount; until then every range is on the
    // default tier.
    return m_defaultTier;
}

}  // namespace VOZD
