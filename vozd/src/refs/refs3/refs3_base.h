// What every part of the ReFS 3.x table engine shares: units, the statuses
// it answers with beyond those of the 1.x engine, cluster tuples and short
// ranges, and the names of its classes. The 1.x header brings the error
// record (REFS_ERROR), RANGE/VRANGE, kNtRowExists and RefsSucceeded.
#pragma once

#include <cstdint>

#include "vozd/src/refs/refs1_base.h"

namespace VOZD {

// A metadata page is 16 KiB on a volume of 4 KiB clusters and one cluster on
// a volume of 64 KiB clusters; the page body starts after its 80-byte header.
inline constexpr uint32_t kRefs3PageHeaderSize = 80;
inline constexpr uint32_t kRefs3SmallClusterSize = 4096;
inline constexpr uint32_t kRefs3LargeClusterSize = 65536;

// The four container cluster numbers that address one metadata page (16 KiB
// pages: four 4 KiB clusters; 64 KiB pages: one cluster, the others 0).
struct LcnTuple {
    uint64_t Lcn[4];

    bool operator==(const LcnTuple&) const = default;
    bool IsEmpty() const { return (Lcn[0] | Lcn[1] | Lcn[2] | Lcn[3]) == 0; }
};
static_assert(sizeof(LcnTuple) == 32);

// The key of a stream run row: first cluster and a 32-bit count.
struct SRANGE {
    uint64_t Start;
    uint32_t Length;
};

// A position in the volume log: the 4096-byte page index in the low 32 bits,
// the cycle in the high 32 bits.
using SmsLsn = uint64_t;

// The ReFS 3.x engine (names without the 1.x engine's trailing 1).
struct SmsKeyRule;
struct SmsExpression;
struct SmsPropertyDef;
struct SmsSchemaAndProperty;
struct SmsSchemaAndId;
struct SmsTablePath;
struct SmsIndexEntry;
struct SmsIndexHeader;
struct SmsIndexRoot;
struct SmsLookupStack;
struct SmsQuickIndex;
struct SmsUndoRecord;
struct SmsReparentUndoRecord;
struct SmsTopLevelAction;
struct SmsTriageContextNonOpaque;
struct SmsPageHeader;
struct SmsPage;
struct SmsView;
struct SmsCacheInfo;
struct SmsWritePlan;
struct SmsBindable;
struct SmsDirtyTableEntry;
struct SmsDirtyTableEntries;
struct SmsCheckpointContext;
struct SmsRun;
struct SmsRunHeader;
struct LcnWithChecksum;
struct SmsChecksumFamily;
struct SmsReservationRecord;
struct SmsAllocationRegion;
struct SmsCheckpointLocation;
struct SmsTrashCleanerEntry;
class CmsTransactionCore;
class CmsTrCtx;
class CmsKeyRules;
class CmsTableCursor;
class CmsMatchAllCursor;
class CmsMetaCursor;
class CmsMatchKeyPairCursor;
class CmsMatchLongCursor;
class CmsContainerCursor;
class CmsKeyRange;
class CmsReservedPools;
class CmsRangeMap;
class CmsCountMap;
class CmsRangeAndCountMap;
class CHashTable;
class CmsContainerRangeMap;
class CmsBlockCache;
class CmsReadCache;
class CmsCompositeBase;
class CmsCowRootComposite;
class CmsEmbeddedComposite;
class CmsPinCache;
class CmsCachedPin;
class CmsTable;
class CmsAvlTableLite;
class CmsAvlTable;
class CmsBPlusTable;
class CmsFailoverBPlusTable;
class CmsAllocatorBase;
class CmsGlobalAllocator;
class CmsRegionFactory;
class CmsSearchStrategy;
class CmsMetadataSearchStrategy;
class CmsComposedSearchStrategy;
class CmsUnboundedSearchStrategy;
class CmsTieringSearchStrategy;
class CmsCachedRuns;
class CmsIntegrityState;
class CmsBlockRefcount;
class CmsVolumeAnalyzer;
class CmsTrashTable;
class CmsVolumeContainer;
class CmsObjectTable;
class CmsSchemaTable;
class CmsStream;
class CmsData;
class CFileSystemRefs;

}  // namespace VOZD
