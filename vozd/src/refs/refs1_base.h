// What every part of the ReFS 1.x table engine shares: units, the status
// values it answers with inside the engine, the error record, cluster runs
// and the names of its classes.
#pragma once

#include <cstdint>

#include "core/api/log.h"
#include "core/api/memory.h"
#include "core/api/result.h"

namespace VOZD {

using api::Result;

// A block of 16 KiB is the unit of every LCN and VCN and of a metadata page;
// the framework sees clusters of 64 KiB (four blocks).
inline constexpr uint32_t kRefs1BlockSize = 16384;
inline constexpr uint32_t kRefs1BlockShift = 14;
inline constexpr uint32_t kRefs1ClusterSize = 65536;
inline constexpr uint32_t kRefs1BlocksPerCluster = 4;

// Inside the engines results are NT statuses (api::kNt…); success is 0. A
// row with that key exists: informational, not an error for inserts of
// parent rows.
inline constexpr uint32_t kNtRowExists = 0x40000000;

// True for the statuses that are not failures (success and informational).
inline bool RefsSucceeded(Result status) {
    return status == api::kOk || status == kNtRowExists;
}

// The error record of a failure: the status, the source (fsrefs, dirrefs,
// filerefs, ctlrefs, chkrefs, cntrrefs, mkrefs) and the line. Returns the
// status so a failure path can end in one statement.
inline Result RefsLogError(api::IBaseLog* log, Result status, const char* source, int line) {
    if (log != nullptr) {
        log->Error(int32_t(status), source, uint64_t(line));
    }
    return status;
}
#define REFS_ERROR(log, status, source) ::VOZD::RefsLogError((log), (status), (source), __LINE__)

// A run of clusters (blocks in 1.x), and the same for stream positions.
struct RANGE {
    uint64_t Start;
    uint64_t Length;
};
struct VRANGE {
    uint64_t Start;
    uint64_t Length;
};

// Shared by both versions.
class CmsReferenced;
struct CmsKey;
struct CmsRow;
struct SmsPreAllocatedRow;
class CmsRowWithBuffer;
struct SmsBigIdentifier1;
struct SmsBigIdentifier;
struct RefsBoot;

// The ReFS 1.x engine.
struct SmsChecksumBlob;
struct SmsKeyRule1;
struct SmsExpression1;
struct SmsPropertyDef1;
struct SmsIndexEntry1;
struct SmsIndexHeader1;
struct SmsIndexRoot1;
struct SmsQuickIndex1;
struct SmsLookupStack1;
struct SmsPageHeader1;
struct SmsPage1;
struct SmsUndoRecord1;
struct SmsReparentUndoRecord1;
struct SmsTopLevelAction1;
struct SmsDetails1;
struct SmsWritePlan1;
struct SmsBindable1;
struct SmsCacheInfo1;
struct SmsDirtyTableEntries1;
struct SmsCheckpointContext1;
struct SmsRangeMapEntry;
struct SmsSchemaAndId1;
struct SmsSchemaAndProperty1;
struct SmsReservedPoolId;
struct SmsAllocatorParameters1;
class CmsTransactionCore1;
class CmsTrCtx1;
class CmsTable1;
class CmsAvlTableLite1;
class CmsAvlTable1;
class CmsBPlusTable1;
class CmsTableCursor1;
class CmsMetaCursor1;
class CmsMatchAllCursor1;
class CmsMatchKeyPairCursor1;
class CmsMatchLongCursor1;
class CmsContainerBase;
class CmsCowRootContainer;
class CmsEmbeddedContainer;
class CmsSchemaTable1;
class CmsObjectTable1;
class CmsRangeMap1;
class CmsAllocator;
class CmsKeyRange1;
class CmsCachedPin1;
class CmsReservedPools1;
class CFileSystemRefs1;
class CmsStream1;
class CFileReFsRecord1;
class CFileRefs1;
class CDirRefs1;
class CReFsEntryNumerator1;
struct RefsSecurityShared;
class CCheckRefs;
class CReFsFormat;

}  // namespace VOZD
