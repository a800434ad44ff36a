// What the restart asks of the volume log, the streams and the volume
// container, kept apart from the record logic.
#pragma once

#include <cstdint>

#include "vozd/src/refs/refs3/refs3_base.h"
#include "vozd/src/refs/refs3/refs3_redo.h"

namespace VOZD {

// Walks the volume's log from start, handing each data payload to the
// restarter's analysis (redo false) or redo callback; end receives the
// first LSN after the last valid entry.
Result Refs3RedoScanLog(CmsRestarter* restarter, CmsTrCtx* ctx, SmsLsn start, bool redo,
                        SmsLsn* end);
// The LSN that empties the log (kNtNotFound: nothing to empty).
Result Refs3RedoDiscardLsn(CmsRestarter* restarter, SmsLsn endLsn, SmsLsn* discard);
// Makes the LSN the end of the log.
Result Refs3RedoSetEndOfLog(CmsRestarter* restarter, SmsLsn lsn);

// Container clusters to real clusters.
Result Refs3RedoContainerToReal(CmsTrCtx* ctx, CFileSystemRefs* volume, const RANGE& container,
                                RANGE* real);
// The real clusters of a whole container the container table does not mark
// (kNtNotFound: no such container, or a marked one).
Result Refs3RedoContainerClusters(CmsTrCtx* ctx, CFileSystemRefs* volume, uint64_t container,
                                  RANGE* real);

// The stream kept in the parent's row (opened, or made when openExisting
// is clear), its release, and its extent table with one more reference.
Result Refs3RedoOpenRowStream(CmsTrCtx* ctx, CmsBPlusTable* parent, const CmsKey& rowKey,
                              bool openExisting, CmsStream** stream);
void Refs3RedoReleaseStream(CmsStream* stream);
CmsBPlusTable* Refs3RedoStreamTable(CmsStream* stream);

// The stream operations of the redo codes 7, 8, 9 and 23.
Result Refs3RedoDeleteAllocation(CmsTrCtx* ctx, CmsStream* stream, const RANGE& range);
Result Refs3RedoSetRangeValidState(CmsTrCtx* ctx, CmsStream* stream, const RANGE& range,
                                   bool valid);
// The run at `cluster` (stream clusters): its real first cluster and the
// clusters it covers from there (0 real: not allocated).
Result Refs3RedoLookupRun(CmsTrCtx* ctx, CmsStream* stream, uint64_t cluster, uint64_t* real,
                          uint64_t* count);
// Writes the checksums (kind 1 or 2) of the range's runs from the data on
// the disk; every cluster of the range must be mapped.
Result Refs3RedoGenerateChecksum(CmsTrCtx* ctx, CmsStream* stream, const RANGE& range,
                                 uint8_t kind);

}  // namespace VOZD
