// The restart's calls into the volume log, the streams and the volume
// container.
#include <algorithm>

#include "core/api/result_codes.h"
#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/refs3_container.h"
#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/refs3_log.h"
#include "vozd/src/refs/refs3/refs3_redo_internal.h"
#include "vozd/src/refs/refs3/refs3_stream.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"

namespace VOZD {

namespace {
// The bytes a checksum redo reads at a time.
constexpr uint64_t kPieceBytes = uint64_t{1} << 20;
}  // namespace

// Adds nothing of its own: the result is whatever RegisterGlobalTables reports, so the restart
// gets its global tables by that same route.
Result CFileSystemRefs::RegisterGlobalTablesForRedo() {
    return RegisterGlobalTables();
}

Result Refs3RedoContainerToReal(CmsTrCtx* ctx, CFileSystemRefs* volume, const RANGE& container,
                                RANGE* real) {
    // The volume container translates the range, and its status is passed on unchanged. With no
    // container object the input range is handed back as it came, so callers need no separate path
    // for such volumes.
    CmsVolumeContainer* containers = volume->GetVolumeContainer();
    if (containers == nullptr) {
        // A volume without containers addresses real clusters.
        *real = container;
        return 0;
    }
    return containers->ContainerRangeToRealRangeUnsafe(ctx, container, real);
}

// Pins the container just long enough to read its row flags, then translates its full cluster
// range. Whatever the reason a pin fails, the caller sees kNtNotFound, while an error from the
// translation itself is passed on as it is.
Result Refs3RedoContainerClusters(CmsTrCtx* ctx, CFileSystemRefs* volume, uint64_t container,
                                  RANGE* real) {
    CmsVolumeContainer* containers = volume->GetVolumeContainer();
    if (containers == nullptr) {
        return api::kNtNotFound;
    }
    SmsContainer* pinned = nullptr;
    Result status = containers->PinContainer(ctx, container, &pinned, nullptr);
    if (status != 0) {
        return api::kNtNotFound;
    }
    // The flag is copied out while the pin is held, because the row is reached through the pinned
    // container and must not be read after UnpinContainer.
    const bool marked = (pinned->Row()->Flags & 0x4) != 0;
    const uint8_t shift = uint8_t(containers->GetContainerShift());
    containers->UnpinContainer(nullptr, ctx, container, nullptr);
    // The shift must be below 64 to be defined, and the container number must survive it without
    // losing high bits. With shift 14, container 3 gives the range {49152, 16384}, and the largest
    // number accepted is 2^50 - 1.
    if (marked || shift >= 64 || container > (~uint64_t{0} >> shift)) {
        return api::kNtNotFound;
    }
    const RANGE range{container << shift, uint64_t{1} << shift};
    status = containers->ContainerRangeToRealRangeUnsafe(ctx, range, real);
    return status;
}

namespace {

// Null when the restarter has no durable log. The three callers below test for this and answer in
// their own way: a scan or a new log end fails with kNtInvalidDeviceState, while the discard query
// says kNtNotFound, which means there is nothing to empty.
MlLog* LogOf(CmsRestarter* restarter) {
    CmsDurableLog* durable = restarter->DurableLog();
    return durable != nullptr ? durable->Log() : nullptr;
}

// The log knows its callback's target just as an untyped pointer. The cast holds because
// Refs3RedoScanLog passes the restarter itself as that object, and both callbacks depend on this.
Result AnalyzeCallback(void* object, CmsTrCtx* ctx, SmsLsn lsn, const uint8_t* payload,
                       uint32_t length) {
    return static_cast<CmsRestarter*>(object)->AnalyzeOneMergedRecordBlock(ctx, lsn, payload,
                                                                           length);
}

Result RedoCallback(void* object, CmsTrCtx* ctx, SmsLsn lsn, const uint8_t* payload,
                    uint32_t length) {
    return static_cast<CmsRestarter*>(object)->RedoOneMergedRecordBlock(ctx, lsn, payload, length);
}

}  // namespace

Result Refs3RedoScanLog(CmsRestarter* restarter, CmsTrCtx* ctx, SmsLsn start, bool redo,
                        SmsLsn* end) {
    MlLog* log = LogOf(restarter);
    if (log == nullptr) {
        return api::kNtInvalidDeviceState;
    }
    // The same walk serves both passes; the flag picks nothing but the callback. An error returned
    // by the restarter goes back to the log as the callback's result.
    return log->ScanLog(ctx, start, redo ? RedoCallback : AnalyzeCallback, restarter, end);
}

Result Refs3RedoDiscardLsn(CmsRestarter* restarter, SmsLsn endLsn, SmsLsn* discard) {
    MlLog* log = LogOf(restarter);
    if (log == nullptr) {
        return api::kNtNotFound;
    }
    return log->GetDiscardLogLsn(endLsn, discard);
}

Result Refs3RedoSetEndOfLog(CmsRestarter* restarter, SmsLsn lsn) {
    MlLog* log = LogOf(restarter);
    if (log == nullptr) {
        return api::kNtInvalidDeviceState;
    }
    return log->SetEndOfLog(lsn);
}

// ---- streams ----

Result Refs3RedoOpenRowStream(CmsTrCtx* ctx, CmsBPlusTable* parent, const CmsKey& rowKey,
                              bool openExisting, CmsStream** stream) {
    *stream = nullptr;
    CmsStream* made = nullptr;
    // Opening and creating use the same call and differ in the mode given. A stream just created
    // still needs InitializeEmptyStream before use, whereas an existing one must not be
    // initialized again, as its row already holds its state.
    Result status = parent->MsCreateStream(
        &made, ctx, &rowKey, 0, openExisting ? kRefs3StreamRowExists : kRefs3StreamCreate, 0);
    if (status == 0 && !openExisting) {
        status = made->InitializeEmptyStream(ctx);
    }
    // Covers a failed initialization as well as a failed create: any stream object obtained is
    // released here, and the caller's pointer stays null.
    if (status != 0) {
        if (made != nullptr) {
            made->Release();
        }
        return status;
    }
    *stream = made;
    return 0;
}

// The added reference belongs to the caller and is separate from the one on the stream, so the
// table and the stream are each released on their own.
CmsBPlusTable* Refs3RedoStreamTable(CmsStream* stream) {
    CmsBPlusTable* table = stream->ExtentTable();
    if (table != nullptr) {
        table->AddRef();
    }
    return table;
}

void Refs3RedoReleaseStream(CmsStream* stream) {
    if (stream != nullptr) {
        stream->Release();
    }
}

Result Refs3RedoDeleteAllocation(CmsTrCtx* ctx, CmsStream* stream, const RANGE& range) {
    return stream->DeleteAllocation(ctx, &range, 0, nullptr);
}

// A hole's marker cluster is turned into 0, which gives callers a single test for unallocated
// clusters. The count is still filled in for a hole, so a caller can step over it. Neither output
// is written when the lookup fails.
Result Refs3RedoLookupRun(CmsTrCtx* ctx, CmsStream* stream, uint64_t cluster, uint64_t* real,
                          uint64_t* count) {
    AllocationState state{};
    const Result status = stream->MsLookupAllocation(ctx, cluster, 0, &state);
    if (status != 0) {
        return status;
    }
    *real = state.RealCluster == kRefs3HoleCluster ? 0 : state.RealCluster;
    *count = state.Count;
    return 0;
}

Result Refs3RedoSetRangeValidState(CmsTrCtx* ctx, CmsStream* stream, const RANGE& range,
                                   bool valid) {
    return stream->SetRangeValidState(ctx, 0, &range, valid);
}

Result Refs3RedoGenerateChecksum(CmsTrCtx* ctx, CmsStream* stream, const RANGE& range,
                                 uint8_t kind) {
    CFileSystemRefs* volume = stream->Volume();
    if (volume == nullptr) {
        return api::kNtInvalidParameter;
    }
    const uint8_t shift = volume->GetClusterShift();
    if (range.Length == 0) {
        return 0;
    }
    // Start and Length must each fit in 64 bits once shifted to bytes, and their sum must not
    // wrap. A wrapped end would lie below the start, and the loop would finish at once and report
    // success with nothing summed.
    if (range.Start > (~uint64_t{0} >> shift) || range.Length > (~uint64_t{0} >> shift) ||
        range.Start + range.Length < range.Start) {
        return api::kNtDiskCorrupt;
    }
    // The data is read run by run and summed in pieces of whole clusters.
    const uint64_t pieceClusters = std::max<uint64_t>(1, kPieceBytes >> shift);
    api::IBaseMemoryManager* mm = stream->MemoryManager();
    // With 4 KiB clusters a piece is 256 clusters and the buffer 1 MiB. With 2 MiB clusters the
    // division gives 0, so the minimum of one cluster applies and the buffer grows to 2 MiB.
    auto* buffer = static_cast<uint8_t*>(mm->Malloc(size_t(pieceClusters << shift)));
    if (buffer == nullptr) {
        return api::kErrNoMemory;
    }
    Result status = 0;
    const uint64_t end = range.Start + range.Length;
    // Errors leave by break or by the loop condition, never by return, so the one Free after the
    // loop serves every path.
    for (uint64_t at = range.Start; at < end && status == 0;) {
        uint64_t real = 0;
        uint64_t count = 0;
        status = Refs3RedoLookupRun(ctx, stream, at, &real, &count);
        if (status != 0) {
            break;
        }
        if (real == 0 || count == 0) {
            // A cluster of the range without data on the disk.
            status = api::kNtDiskCorrupt;
            break;
        }
        // A step ends at the nearest of the run's end, the range's end and the buffer's end. For
        // range {10, 600} with 256-cluster pieces and a first run of 400 clusters, the steps are
        // 256 and 144, and the next lookup is at 410 with 200 clusters left.
        count = std::min({count, end - at, pieceClusters});
        // The disk is read at the real address, while the checksum call below takes the stream
        // address, at << shift.
        uint64_t offset = real << shift;
        status = volume->ReadWriteBytes(offset, uint32_t(count << shift), buffer, RwCmdRead);
        if (status == 0) {
            status =
                stream->GenerateChecksumForRange(ctx, 0, at << shift, nullptr, 0, buffer,
                                                 uint32_t(count << shift), &kind, false, false);
        }
        at += count;
    }
    mm->Free(buffer);
    return status;
}

}  // namespace VOZD
