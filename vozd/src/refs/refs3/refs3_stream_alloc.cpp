// Which clusters a stream owns: growing and shrinking it, adding and
// deleting the allocation of a cluster range, trimming, stationary
// containers, the transaction's reserved clusters made into runs, and the
// volume reservation of sparse writes.
#include <cstring>

#include "vozd/src/refs/refs3/refs3_alloc.h"
#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/refs3_checksum.h"
#include "vozd/src/refs/refs3/refs3_container.h"
#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/refs3_rangemap.h"
#include "vozd/src/refs/refs3/refs3_record.h"
#include "vozd/src/refs/refs3/refs3_root.h"
#include "vozd/src/refs/refs3/refs3_stream.h"
#include "vozd/src/refs/refs3/refs3_table_internal.h"
#include "vozd/src/refs/refs3/refs3_trash.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"

namespace VOZD {

using table_detail::PooledRow;

namespace {

// Keeps three things in step as a stream gains or loses clusters: its run table, its recorded
// sizes and the record's byte counter. Resize, RefsAddAllocation and RefsDeleteAllocation cut a
// change into steps; a step opens a StepAction, changes runs through AddAllocation or
// DeleteAllocation, writes matching sizes, ends the action, and then moves the counter.
// AddAllocation and DeleteAllocation walk a range piece by piece inside a top-level action of
// their own, so a failed call undoes its run changes. Undo for the in-memory sizes is registered
// before anything changes. The sparse-write pair touches no runs and only moves reservation
// counts.
constexpr const char* kSource = "fsrefs";

// Steps one bounded AddAllocation call takes at most.
constexpr uint32_t kBoundedSteps = 10001;
// AddAllocation flags of the callers here: a sparse record, user data.
constexpr uint32_t kAddAllocSparse = 0x2;
// Passed by RefsAddAllocation alone, and only for the data stream of a user object.
constexpr uint32_t kAddAllocUserData = 0x2200;
// Volume flags: growth refused, and the volume tracks dirty ranges.
constexpr uint64_t kVolumeFlagNoGrowth = 0x10;
constexpr uint64_t kVolumeFlagDirtyRanges = 0x4;
// Volume options that make trim deallocate.
constexpr uint32_t kOptionTrimDeallocate = 0x80000;
// Cancels kOptionTrimDeallocate but has no effect on kOptionTrimAlways; FileLevelTrim combines the
// three.
constexpr uint32_t kOptionTrimKeep = 0x800000;
constexpr uint32_t kOptionTrimAlways = 0x1000000;
// Identifiers of user objects.
constexpr uint64_t kFirstUserObject = 0x600;
// Identifiers from 0x601 up to and including this one are not treated as user objects, although
// 0x600 itself is.
constexpr uint64_t kLastSystemObject = 0x6FF;
// A record's sparse attribute and its standard-information-changed bit.
constexpr uint32_t kSparseAttribute = 0x200;
constexpr uint32_t kRecordStdInfoChanged = 0x1;
// Transaction flag while reserved clusters become runs.
constexpr uint32_t kCtxPersistingReserve = 0x10000000;

// Parameters of the volume that depend on its cluster size: 320 MiB,
// 16 GiB and 64 GiB of clusters.
struct ChunkParameters {
    // Most clusters RefsDeleteAllocation removes in one step when it commits between steps.
    uint64_t DeleteChunk;
    // Clusters deleted since the last flush at which RefsDeleteAllocation updates the record
    // table's tree.
    uint64_t DeleteFlushThreshold;
    // The same limit for the growing side, counted in clusters by Resize and RefsAddAllocation.
    uint64_t AddFlushThreshold;
};

// Both sets describe the same byte amounts: 5120 clusters of 64 KiB and 81920 clusters of 4 KiB
// are each 320 MiB. A shift other than 16, and a null volume, get the 4 KiB set, so a new cluster
// size needs its own branch here.
ChunkParameters ChunkParametersOf(const CFileSystemRefs* volume) {
    if (volume != nullptr && volume->GetClusterShift() == 16) {
        return {5120, 0x40000, 0x100000};
    }
    return {81920, 0x400000, 0x1000000};
}

// Accepts a null volume so that the parameter checks at the top of the methods can build a
// REFS_ERROR before the volume is known to exist.
api::IBaseLog* LogOfVolume(const CFileSystemRefs* volume) {
    return volume != nullptr ? volume->GetLog() : nullptr;
}

// Clusters from a byte count, rounded up.
uint64_t ClustersOfBytes(uint64_t bytes, uint8_t shift) {
    // With shift 12 the mask is 4095, so 4096 bytes give 1 cluster, 4097 give 2 and 0 gives 0.
    // Adding the mask to a count near the 64-bit maximum would wrap to a tiny result, so such
    // counts take the other arm, which yields one more than the full clusters that fit.
    const uint64_t mask = (uint64_t{1} << shift) - 1;
    return bytes > ~uint64_t{0} - mask ? (~uint64_t{0} >> shift) + 1 : (bytes + mask) >> shift;
}

// A byte counter lowered, not below 0.
void SubtractBytes(uint64_t* counter, uint64_t bytes) {
    // Null means that the caller keeps no count, as when AddAllocation, FileLevelTrim and
    // PersistReserveAllocation delete.
    if (counter != nullptr) {
        *counter = *counter > bytes ? *counter - bytes : 0;
    }
}

// One step of a size change in its own top-level action: the runs and the
// sizes that describe them are kept together (a committed action is not
// undone by the transaction's abort) or undone together.
class StepAction {
public:
    explicit StepAction(CmsTrCtx* ctx) : m_ctx(ctx) {}
    // Aborts an action that is still open when the scope is left. After End has run, m_action is
    // null and this does nothing.
    ~StepAction() { (void)End(api::kNtUnsuccessful); }
    StepAction(const StepAction&) = delete;
    StepAction& operator=(const StepAction&) = delete;
    Result Begin() { return m_ctx->BeginTopLevelAction(false, &m_action); }
    // Commits on success, else aborts; the step's status (or the commit's).
    Result End(Result status) {
        // With no action open there is nothing to commit or abort, so a failure of Begin that left
        // m_action null comes back unchanged. This lets callers pass their status to End without
        // checking Begin separately.
        if (m_action == nullptr) {
            return status;
        }
        if (status == api::kOk) {
            // A failed commit replaces the good status, so callers must use the value returned
            // here and not the one they passed in.
            status = m_ctx->CommitTopLevelAction(m_action);
        } else {
            m_ctx->AbortTopLevelAction(m_action);
        }
        // The release follows both outcomes, and clearing the pointer afterwards keeps the
        // destructor from ending the same action twice.
        m_ctx->ReleaseTopLevelAction(m_action);
        m_action = nullptr;
        return status;
    }

private:
    CmsTrCtx* m_ctx;
    SmsTopLevelAction* m_action = nullptr;
};

// A null record counts as not sparse. Callers rely on this: wherever their sparse flag is set,
// they use the record without another null check.
bool RecordIsSparse(const CFileReFsRecord* record) {
    return record != nullptr && (record->Attributes & kSparseAttribute) != 0;
}

}  // namespace

// ---- growing and shrinking ----

Result CmsStream::Resize(CmsTrCtx* ctx, CFileReFsRecord* record, const uint64_t& newSize,
                         const uint64_t* validDataLength) {
    // Changes the runs first and the exact byte sizes last. The file size is left alone while
    // clusters are added, so a growth that fails midway leaves extra allocation beyond the old
    // file size, and a repeated call starts again from that size. Steps committed before the
    // failure stay in place.
    CFileSystemRefs* volume = m_volume;
    api::IBaseLog* log = LogOfVolume(volume);
    if (ctx == nullptr || volume == nullptr || m_table == nullptr) {
        return REFS_ERROR(log, api::kNtInvalidParameter, kSource);
    }
    const uint8_t shift = volume->GetClusterShift();
    // Both counts come from file sizes, not from the allocated size. With 4 KiB clusters, going
    // from 5000 to 6000 bytes is 2 clusters before and after, so neither branch runs and only the
    // sizes are written; going to 12288 makes want 3 and adds the range that starts at cluster 2.
    const uint64_t have = ClustersOfBytes(FileSize(), shift);
    const uint64_t want = ClustersOfBytes(newSize, shift);
    if (want > Refs3StreamClusterBound(volume)) {
        return REFS_ERROR(log, api::kErrInvalid, kSource);
    }
    const uint64_t given = validDataLength != nullptr ? *validDataLength : ValidDataLength();
    // The valid length may not pass the end of the file, so it is cut to the new size. It is
    // worked out here because a shrink below lowers the stream's own value on the way.
    const uint64_t newValid = given < newSize ? given : newSize;
    if (want > have) {
        // A volume that may not grow says so when clusters would be needed:
        // claiming success would leave the caller writing past what the
        // stream owns.
        if ((volume->GetVolumeFlags() & kVolumeFlagNoGrowth) != 0 &&
            (want << shift) > AllocatedSize()) {
            return REFS_ERROR(log, api::kErrNotSupported, kSource);
        }
        const ChunkParameters chunks = ChunkParametersOf(volume);
        const bool sparse = RecordIsSparse(record);
        // Taken once before the loop. While it is true, the sizes are looked at in every step,
        // which keeps a sparse stream's byte count current even in a step that does not move the
        // allocated end.
        const bool belowAtEntry = AllocatedSize() < (want << shift);
        uint64_t position = have;
        uint64_t sinceFlush = 0;
        while (position < want) {
            const RANGE range{position, want - position};
            uint64_t added = 0;
            StepAction step(ctx);
            Result st = step.Begin();
            if (st == api::kOk) {
                // The step bound ends the call early once kBoundedSteps pieces have been handled,
                // which limits the run changes held by one transaction. The loop then carries on
                // from what was added.
                st = AddAllocation(ctx, &range, &added,
                                   kRefs3AddAllocBoundedSteps | (sparse ? kAddAllocSparse : 0),
                                   nullptr, false, true);
            }
            uint64_t done = ClustersOfBytes(added, shift);
            // Progress is measured by newly added bytes. When nothing was added, or more than the
            // rest is reported, the whole rest counts as done; without this a range that is
            // already mapped would leave position unmoved and the loop would not end.
            if (done == 0 || done > want - position) {
                done = want - position;
            }
            const uint64_t newEnd = (position + done) << shift;
            if (st == api::kOk && (belowAtEntry || AllocatedSize() < newEnd)) {
                SmsStreamSizes sizes = Sizes();
                // The larger value wins, so filling a gap below the present end cannot lower the
                // allocated size.
                sizes.AllocatedSize = newEnd > sizes.AllocatedSize ? newEnd : sizes.AllocatedSize;
                if (sparse) {
                    // The record's counter is raised only after the step has ended, so this step's
                    // bytes are added by hand here.
                    sizes.AllocatedBytes = record->AllocatedAtOpen + added;
                }
                if (!(sizes == Sizes())) {
                    st = WriteSizes(ctx, sizes);
                }
            }
            // Ended explicitly and not left to the destructor: the status of the action's commit
            // is needed, and the action has to be closed before the transaction is committed
            // below.
            st = step.End(st);
            if (st != api::kOk) {
                return st;
            }
            if (record != nullptr) {
                // Moved only after the action has been kept. Raising it earlier would leave the
                // counter too high when the step is aborted.
                record->AllocatedAtOpen += added;
            }
            position += done;
            // Committing after each step makes the growth so far permanent, so a later failure
            // gives up only its own step.
            st = ctx->Commit();
            if (st != api::kOk) {
                return REFS_ERROR(log, st, kSource);
            }
            sinceFlush += done;
            if (sinceFlush >= chunks.AddFlushThreshold && record != nullptr &&
                record->RecordTable() != nullptr) {
                st = record->RecordTable()->UpdateTree(ctx, nullptr, 0, nullptr, nullptr);
                if (st != api::kOk) {
                    return REFS_ERROR(log, st, kSource);
                }
                sinceFlush = 0;
            }
        }
        if (record != nullptr) {
            record->SetFlags2(kRecordStdInfoChanged);
        }
    } else if (want < have) {
        const uint64_t last = ~uint64_t{0};
        // Deletes from the first cluster past the new end to the end of the allocation. A new size
        // of 0 gives want 0, which is the one case in which RefsDeleteAllocation tries again after
        // a full log or volume.
        const Result st = RefsDeleteAllocation(ctx, record, want, last, true);
        if (st != api::kOk) {
            return st;
        }
    }
    // The shrink above stops at a cluster boundary: cutting a longer file to 5000 bytes with 4 KiB
    // clusters leaves a file size of 8192, and the write below then sets 5000. If both values
    // already match, nothing is logged.
    if (FileSize() == newSize && ValidDataLength() == newValid) {
        return api::kOk;
    }
    SmsStreamSizes sizes = Sizes();
    sizes.FileSize = newSize;
    sizes.ValidDataLength = newValid;
    // An abort puts the root data back: the sizes in memory follow it.
    Result st = RegisterAllocationUndo(ctx);
    if (st == api::kOk) {
        st = WriteSizes(ctx, sizes);
    }
    return st;
}

// Removes clusters firstCluster to lastCluster, the last one included; the highest 64-bit value
// stands for the end of the allocation. It works from the back to the front, so that after each
// chunk the allocated size can be lowered to the chunk's start and the remaining runs still match
// the recorded sizes. With commitChunks the finished chunks are permanent even if a later one
// fails.
Result CmsStream::RefsDeleteAllocation(CmsTrCtx* ctx, CFileReFsRecord* record,
                                       const uint64_t& firstCluster, const uint64_t& lastCluster,
                                       bool commitChunks) {
    CFileSystemRefs* volume = m_volume;
    api::IBaseLog* log = LogOfVolume(volume);
    if (ctx == nullptr || volume == nullptr || m_table == nullptr) {
        return REFS_ERROR(log, api::kNtInvalidParameter, kSource);
    }
    const uint8_t shift = volume->GetClusterShift();
    const ChunkParameters chunks = ChunkParametersOf(volume);
    // Only a full deletion that commits as it goes gets a second attempt. The retry aborts the
    // transaction, and a caller that did not ask for commits may have other work in it.
    const bool everything = lastCluster == ~uint64_t{0} && firstCluster == 0;
    uint32_t attempts = everything && commitChunks ? 2 : 1;
    const bool sparse = RecordIsSparse(record);
    uint64_t scratch = AllocatedBytes();
    // Without a record the count runs on a local copy and is dropped at the end, so the loop needs
    // no separate path.
    uint64_t& counter = record != nullptr ? record->AllocatedAtOpen : scratch;
    Result st = api::kOk;
    while (attempts != 0) {
        --attempts;
        // Read again for each attempt, because chunks committed in the first one have already
        // lowered the allocated size.
        const uint64_t allocatedEnd = AllocatedSize() >> shift;
        const uint64_t end = lastCluster == ~uint64_t{0} || lastCluster + 1 > allocatedEnd
                                 ? allocatedEnd
                                 : lastCluster + 1;
        // Only a deletion that reaches the allocated end moves the sizes. A range in the middle
        // leaves a hole, and the stream ends where it did before.
        const bool toStreamEnd = end == allocatedEnd;
        uint64_t chunkEnd = end;
        uint64_t sinceFlush = 0;
        // Reset for the second attempt. If the first one had left nothing to delete, the loop
        // below would not run and the old error would be returned.
        st = api::kOk;
        while (chunkEnd > firstCluster) {
            uint64_t chunkStart = firstCluster;
            // With chunks of 81920 and 200000 clusters to delete from 0, the steps cover 118080 to
            // 200000, then 36160 to 118080, then 0 to 36160. Without commitChunks the whole range
            // is one step.
            if (commitChunks && chunkEnd - firstCluster > chunks.DeleteChunk) {
                chunkStart = chunkEnd - chunks.DeleteChunk;
            }
            const RANGE range{chunkStart, chunkEnd - chunkStart};
            // DeleteAllocation lowers this copy while it works. The real counter takes the value
            // only after the step has been kept, so an aborted step does not change it.
            uint64_t left = counter;
            StepAction step(ctx);
            st = step.Begin();
            if (st == api::kOk) {
                st = DeleteAllocation(ctx, &range, 0, &left);
            }
            if (st == api::kOk && toStreamEnd) {
                const uint64_t allocatedSize = chunkStart << shift;
                // File size and valid length are lowered with the allocation where they would pass
                // its new end, which keeps valid length, file size and allocated size in ascending
                // order after every chunk.
                const uint64_t fileSize = FileSize() < allocatedSize ? FileSize() : allocatedSize;
                const uint64_t valid = ValidDataLength();
                const uint64_t bytes = sparse ? left : AllocatedBytes();
                const SmsStreamSizes sizes{allocatedSize, fileSize,
                                           valid < fileSize ? valid : fileSize, bytes};
                if (!(sizes == Sizes())) {
                    st = WriteSizes(ctx, sizes);
                }
            }
            st = step.End(st);
            if (st == api::kOk) {
                counter = left;
            }
            if (st == api::kOk && commitChunks) {
                st = ctx->Commit();
                sinceFlush += range.Length;
                // The tree update waits for the last attempt. When a retry is still possible, the
                // first attempt runs without it.
                if (st == api::kOk && attempts == 0 && sinceFlush >= chunks.DeleteFlushThreshold &&
                    record != nullptr && record->RecordTable() != nullptr) {
                    st = record->RecordTable()->UpdateTree(ctx, nullptr, 0, nullptr, nullptr);
                    sinceFlush = 0;
                }
            }
            if (st != api::kOk) {
                break;
            }
            chunkEnd = chunkStart;
        }
        if (st == api::kOk) {
            return api::kOk;
        }
        // Other errors are final. On these two the transaction is aborted and the loop starts over
        // from the allocated size that is left.
        if (attempts == 0 || (st != api::kNtLogFull && st != api::kNtDiskFull)) {
            break;
        }
        // A full log or volume gives room after the abort: once more with
        // the sizes as they are now.
        ctx->Abort();
    }
    return REFS_ERROR(log, st, kSource);
}

// Maps count clusters from firstCluster and raises the file size to the allocated size whenever it
// updates the sizes, unlike Resize, which sets the file size itself at the end. Pieces that are
// already mapped are kept. Only user data is committed between steps; for other streams the commit
// is left to the caller.
Result CmsStream::RefsAddAllocation(CmsTrCtx* ctx, CFileReFsRecord* record,
                                    const uint64_t& firstCluster, const uint64_t& count, bool valid,
                                    const void* unused) {
    (void)unused;
    CFileSystemRefs* volume = m_volume;
    api::IBaseLog* log = LogOfVolume(volume);
    if (ctx == nullptr || volume == nullptr || m_table == nullptr) {
        return REFS_ERROR(log, api::kNtInvalidParameter, kSource);
    }
    const uint8_t shift = volume->GetClusterShift();
    // The first test catches a sum that wraps past 64 bits, which would otherwise look small
    // enough to pass the bound.
    if (firstCluster + count < firstCluster ||
        firstCluster + count > Refs3StreamClusterBound(volume)) {
        return REFS_ERROR(log, api::kErrInvalid, kSource);
    }
    // An empty request is let through, and so is one that stays within the allocated size, since
    // neither makes the volume grow.
    if ((volume->GetVolumeFlags() & kVolumeFlagNoGrowth) != 0 && count != 0 &&
        ((firstCluster + count) << shift) > AllocatedSize()) {
        return REFS_ERROR(log, api::kErrNotSupported, kSource);
    }
    const ChunkParameters chunks = ChunkParametersOf(volume);
    const bool sparse = RecordIsSparse(record);
    bool userData = false;
    if (record != nullptr) {
        // The data stream (attribute 0x80) of a user object.
        const uint64_t id = record->PackedId();
        // Comparing with the record's data stream keeps the record's other streams out, even when
        // they belong to a user object.
        userData =
            record->DataStream() == this && (id == kFirstUserObject || id > kLastSystemObject);
    }
    const uint32_t flags = (sparse ? kAddAllocSparse : 0) | (userData ? kAddAllocUserData : 0);
    const uint64_t wantEnd = (firstCluster + count) << shift;
    const bool belowAtEntry = AllocatedSize() < wantEnd;
    uint64_t position = firstCluster;
    const uint64_t end = firstCluster + count;
    uint64_t sinceFlush = 0;
    while (position < end) {
        const RANGE range{position, end - position};
        uint64_t added = 0;
        StepAction step(ctx);
        Result st = step.Begin();
        if (st == api::kOk) {
            st = AddAllocation(ctx, &range, &added, flags, nullptr, false, valid);
        }
        // If 4 of 10 clusters are already mapped and 6 real ones are added, position moves by 6.
        // The next pass looks at the last 4, adds nothing, and so counts them as done and ends the
        // loop.
        uint64_t done = ClustersOfBytes(added, shift);
        if (done == 0 || done > end - position) {
            done = end - position;
        }
        const uint64_t newEnd = (position + done) << shift;
        if (st == api::kOk && (belowAtEntry || AllocatedSize() < newEnd)) {
            SmsStreamSizes sizes = Sizes();
            // Neither size is ever lowered here, so a request inside the stream leaves them as
            // they are.
            sizes.AllocatedSize = newEnd > sizes.AllocatedSize ? newEnd : sizes.AllocatedSize;
            sizes.FileSize =
                sizes.AllocatedSize > sizes.FileSize ? sizes.AllocatedSize : sizes.FileSize;
            if (sparse) {
                sizes.AllocatedBytes = record->AllocatedAtOpen + added;
            }
            if (!(sizes == Sizes())) {
                st = WriteSizes(ctx, sizes);
            }
        }
        st = step.End(st);
        if (st != api::kOk) {
            return st;
        }
        if (record != nullptr) {
            record->AllocatedAtOpen += added;
        }
        position += done;
        // The commit and the tree update belong to user data only. userData implies a record,
        // which is why the record is used here without a null check.
        if (userData) {
            st = ctx->Commit();
            if (st != api::kOk) {
                return REFS_ERROR(log, st, kSource);
            }
            sinceFlush += done;
            if (sinceFlush >= chunks.AddFlushThreshold && record->RecordTable() != nullptr) {
                st = record->RecordTable()->UpdateTree(ctx, nullptr, 0, nullptr, nullptr);
                if (st != api::kOk) {
                    return REFS_ERROR(log, st, kSource);
                }
                sinceFlush = 0;
            }
        }
    }
    if (record != nullptr) {
        record->SetFlags2(kRecordStdInfoChanged);
    }
    return api::kOk;
}

// Makes the stream reach the byte offset end before data is written outside the record. A sparse
// stream only gets larger sizes, while other streams get clusters through RefsAddAllocation.
Result CmsStream::RefsAddAllocationForNonResidentWrite(CmsTrCtx* ctx, CFileReFsRecord* record,
                                                       const void* unused, const uint64_t& length,
                                                       const uint64_t& end) {
    CFileSystemRefs* volume = m_volume;
    api::IBaseLog* log = LogOfVolume(volume);
    if (ctx == nullptr || volume == nullptr || record == nullptr) {
        return REFS_ERROR(log, api::kNtInvalidParameter, kSource);
    }
    const uint8_t shift = volume->GetClusterShift();
    // The record's allocation unit is never set by this driver: clusters.
    const uint64_t unit = volume->GetClusterSize();
    // Keeps the rounding below from wrapping past 64 bits.
    if (end > ~uint64_t{0} - unit) {
        return REFS_ERROR(log, api::kErrInvalid, kSource);
    }
    // With 4096-byte clusters an end of 5000 becomes 8192, and an end that is already a multiple
    // stays as it is.
    const uint64_t roundedEnd = (end + unit - 1) / unit * unit;
    Result st = api::kOk;
    if (RecordIsSparse(record)) {
        // Allocation on demand: only the sizes cover the write.
        (void)length;
        const uint64_t covering = ClustersOfBytes(roundedEnd, shift) << shift;
        if (covering > AllocatedSize()) {
            SmsStreamSizes sizes = Sizes();
            sizes.AllocatedSize = covering;
            sizes.FileSize = covering > sizes.FileSize ? covering : sizes.FileSize;
            // The undo is registered before the sizes are written, so that an abort also brings
            // the sizes in memory back.
            st = RegisterAllocationUndo(ctx);
            if (st == api::kOk) {
                st = WriteSizes(ctx, sizes);
            }
        }
    } else {
        // Growth starts at the allocated end, so gaps below it are not filled. With 8192 bytes
        // allocated and an end of 13000, first is 2, last is 4 and two clusters are added.
        const uint64_t first = AllocatedSize() >> shift;
        const uint64_t last = ClustersOfBytes(roundedEnd, shift);
        if (last > first) {
            const uint64_t count = last - first;
            st = RefsAddAllocation(ctx, record, first, count, true, unused);
        }
    }
    if (st == api::kOk) {
        record->SetFlags2(kRecordStdInfoChanged);
    }
    return st;
}

// Data kept in the record takes no clusters, so the allocated size is a plain byte count without
// cluster rounding: an extra of 24 and a length of 100 give 124. The sizes are written only if
// that differs from the present value, but the record's counter is set in either case.
Result CmsStream::RefsAddAllocationForResidentWrite(CmsTrCtx* ctx, CFileReFsRecord* record,
                                                    const uint16_t* unused, const uint64_t& length,
                                                    uint32_t extra) {
    (void)unused;
    if (ctx == nullptr || record == nullptr) {
        return REFS_ERROR(LogOfVolume(m_volume), api::kNtInvalidParameter, kSource);
    }
    const uint64_t size = uint32_t(uint64_t{extra} + length);
    if (size != AllocatedSize()) {
        SmsStreamSizes sizes = Sizes();
        sizes.AllocatedSize = size;
        Result st = RegisterAllocationUndo(ctx);
        if (st == api::kOk) {
            st = WriteSizes(ctx, sizes);
        }
        if (st != api::kOk) {
            return st;
        }
    }
    record->AllocatedAtOpen = size;
    return api::kOk;
}

// ---- adding and deleting a range's allocation ----

Result CmsStream::AddAllocation(CmsTrCtx* ctx, const RANGE* range, uint64_t* addedBytes,
                                uint32_t flags, const SRANGE32* hint, bool useChecksumKind,
                                bool valid) {
    // Walks the range and fills what has no allocation, leaving pieces that are mapped already as
    // they are. New extents come from one of three sources: unbacked runs without clusters, the
    // caller's hint, or the allocator. They end up as runs or, with the reserve-only flag, as
    // entries in the reserve map. On failure everything placed by this call is undone and
    // addedBytes is not touched.
    CFileSystemRefs* volume = m_volume;
    api::IBaseLog* log = LogOfVolume(volume);
    CmsBPlusTable* table = m_table;
    if (ctx == nullptr || range == nullptr || volume == nullptr || table == nullptr ||
        range->Start + range->Length < range->Start) {
        return REFS_ERROR(log, api::kNtInvalidParameter, kSource);
    }
    const uint8_t shift = volume->GetClusterShift();
    const bool reserveOnly = (flags & kRefs3AddAllocReserveOnly) != 0;
    const bool limited = (flags & kRefs3AddAllocBoundedSteps) != 0;
    CmsVolumeContainer* containers = volume->GetVolumeContainer();
    const uint64_t containerClusters =
        containers != nullptr ? containers->GetClustersPerContainer() : 0;
    // The unbacked request is honoured only without a hint and without reserve-only, and only for
    // a range of at least one container unless the short flag is also given. Otherwise the call
    // quietly goes on to allocate real clusters.
    const bool unbacked = (flags & kRefs3AddAllocUnbacked) != 0 && hint == nullptr &&
                          !reserveOnly &&
                          ((flags & kRefs3AddAllocUnbackedShort) != 0 ||
                           (containerClusters != 0 && range->Length >= containerClusters));
    const uint8_t tableKind = table->StreamChecksumType();
    // Runs placed from a hint carry no checksum unless the caller asks for the table's kind
    // through useChecksumKind.
    const uint8_t kind = hint != nullptr && !useChecksumKind ? kRefs3ChecksumNone : tableKind;
    RANGE hintRange{};
    if (hint != nullptr) {
        hintRange = RANGE{hint->Start, hint->Length};
    }
    CmsAllocatorBase* allocator = volume->GetMediumAllocator();
    // Unbacked runs need no clusters, so only the other two sources require an allocator.
    if (!unbacked && allocator == nullptr) {
        return REFS_ERROR(log, api::kNtInvalidParameter, kSource);
    }
    Result st = table->EnterTree(ctx);
    if (st != api::kOk) {
        return REFS_ERROR(log, st, kSource);
    }
    SmsTopLevelAction* action = nullptr;
    st = ctx->BeginTopLevelAction(false, &action);
    if (st != api::kOk) {
        return REFS_ERROR(log, st, kSource);
    }
    // A failure here is not returned at once. It skips the loop and reaches the common exit, where
    // the action is aborted and released; a direct return would leave it open.
    st = RegisterAllocationUndo(ctx);
    uint64_t total = 0;
    uint64_t position = range->Start;
    const uint64_t end = range->Start + range->Length;
    for (uint32_t step = 0; st == api::kOk && position < end; ++step) {
        // Leaves with a good status, so the pieces done so far are committed. The caller learns
        // from addedBytes that the range may not be finished.
        if (limited && step >= kBoundedSteps) {
            break;
        }
        AllocationState state{};
        st = LookupAllocation(ctx, position, !unbacked, &state);
        if (st != api::kOk) {
            break;
        }
        const uint64_t remaining = end - position;
        // Works on one uniform piece at a time, cut to the range. A lookup count of 0 is taken as
        // the whole rest, which keeps the loop moving.
        uint64_t piece = state.Count < remaining && state.Count != 0 ? state.Count : remaining;
        // The hole marker alone does not decide: unbacked and ghosted pieces are excluded because
        // they are handled separately below.
        const bool hole =
            state.RealCluster == kRefs3HoleCluster && state.Unbacked == 0 && state.Ghosted == 0;
        if (state.Ghosted != 0) {
            // A ghosted piece is taken out and allocated anew.
            const RANGE ghost{position, piece};
            st = DeleteAllocation(ctx, &ghost, 0, nullptr);
            if (st != api::kOk) {
                break;
            }
        } else if (hint != nullptr && state.Unbacked != 0) {
            // Unbacked clusters give way to the hint's: the rest of the
            // range loses its runs (nothing to free) first.
            const RANGE rest{position, remaining};
            st = DeleteAllocation(ctx, &rest, kRefs3DeleteNoQueue, nullptr);
            if (st != api::kOk) {
                break;
            }
            piece = remaining;
        } else if (!hole) {
            // The piece already has an allocation. It is stepped over and not counted, which is
            // why addedBytes can be less than the size of the range.
            position += piece;
            continue;
        }
        // Allocating the piece.
        RANGE extents[kRefs3MaxAllocationRuns] = {};
        if (unbacked) {
            // No cluster is taken from the allocator. The extent carries the stream position as
            // its start, and the run inserted for it is marked unbacked.
            extents[0] = RANGE{position, piece};
        } else if (hint != nullptr) {
            // The hint has to cover every piece that needs clusters. With 100 clusters to fill and
            // a hint of 60, the first round places 60, the second finds the hint empty, and the
            // whole call is undone with a disk-full status.
            if (hintRange.Length == 0) {
                st = REFS_ERROR(log, api::kNtDiskFull, kSource);
                break;
            }
            const uint64_t take = piece < hintRange.Length ? piece : hintRange.Length;
            // The hint is in container clusters, while AllocateRange takes real ones. The run
            // later stores the container address, so both forms are kept.
            RANGE wanted{hintRange.Start, take};
            RANGE real{};
            st = containers != nullptr
                     ? containers->ContainerRangeToRealRangeUnsafe(ctx, wanted, &real)
                     : api::kOk;
            if (st == api::kOk && containers == nullptr) {
                real = wanted;
            }
            // The translation may cover only the front of what was asked. The piece is then
            // shortened to it, and the next round continues with the rest of the hint.
            if (st == api::kOk && real.Length < take) {
                wanted.Length = real.Length;
            }
            if (st == api::kOk) {
                st = allocator->AllocateRange(
                    ctx, RANGE{real.Start, wanted.Length},
                    (flags & kRefs3AddAllocRangeFlag20) != 0 ? kRefs3AllocFromReserved : 0);
            }
            if (st != api::kOk) {
                break;
            }
            ConsumeRange(&hintRange, wanted, false);
            extents[0] = wanted;
        } else {
            uint64_t* streamHint = &AllocationHint();
            // The search starts at the stream's own hint. The allocator may return several
            // extents, and if they do not cover the piece, the next round asks for the remainder.
            const RANGE request{*streamHint, piece};
            st = allocator->AllocateLcns(
                ctx, extents, request, kind != kRefs3ChecksumNone ? kRefs3AllocIntegrityStream : 0,
                Tier(), streamHint);
            if (st != api::kOk) {
                break;
            }
        }
        uint64_t placed = 0;
        if (reserveOnly) {
            SmsRangeMapEntry entries[kRefs3MaxAllocationRuns] = {};
            uint32_t n = 0;
            for (const RANGE& extent : extents) {
                // The array starts zeroed, so the first zero length marks the end of what was
                // filled in.
                if (extent.Length == 0) {
                    break;
                }
                entries[n++] = SmsRangeMapEntry{position + placed, extent.Length, extent.Start};
                placed += extent.Length;
            }
            // Reserved clusters go into the map and not into the run table, and total stays as it
            // is, so a reserve-only call reports no added bytes.
            st = AddEntriesToRsvpMap(ctx, entries, n);
        } else {
            for (const RANGE& extent : extents) {
                if (extent.Length == 0 || st != api::kOk) {
                    break;
                }
                // A run holds at most a 32-bit count.
                uint64_t left = extent.Length;
                uint64_t container = extent.Start;
                while (left != 0 && st == api::kOk) {
                    // An extent of 0x100000004 clusters becomes a run of 0xFFFFFFFF and a second
                    // one of 5, placed back to back in both the stream and the container
                    // addresses.
                    const uint64_t part = left < 0xFFFFFFFFu ? left : 0xFFFFFFFFu;
                    SmsRunInsert insert{};
                    insert.Range = SRANGE{position + placed, uint32_t(part)};
                    insert.FirstContainerCluster = container;
                    insert.ChecksumKind = kind;
                    insert.Valid = valid;
                    insert.Unbacked = unbacked;
                    insert.MatchAll = useChecksumKind;
                    insert.InsertHint = kRefs3RunInsertHintAdd;
                    st = InsertRun(ctx, insert);
                    placed += part;
                    container += part;
                    left -= part;
                }
                // Unbacked runs occupy no space on the volume and are left out of the byte count.
                if (st == api::kOk && !unbacked) {
                    total += extent.Length << shift;
                }
            }
            // A stream whose containers are held stationary must hold the new ones too, or the
            // mark would cover only its older clusters.
            if (st == api::kOk && placed != 0 &&
                (Flags() & kRefs3StreamContainersStationary) != 0) {
                const RANGE span{position, placed};
                st = SetContainersStationary(ctx, true, &span);
            }
            if (st == api::kOk && placed != 0 && (Flags() & kRefs3StreamPersistentCache) != 0) {
                if (tableKind != kRefs3ChecksumNone) {
                    st = REFS_ERROR(log, api::kNtNotSupported, kSource);
                } else {
                    AllocationState filled{};
                    st = LookupAllocation(ctx, position, false, &filled);
                }
            }
        }
        if (st != api::kOk) {
            break;
        }
        // An allocator that succeeds without giving anything would leave position unmoved and
        // repeat this round forever, so it is reported as a full volume.
        if (placed == 0) {
            st = REFS_ERROR(log, api::kNtDiskFull, kSource);
            break;
        }
        position += placed;
    }
    if (st != api::kOk) {
        ctx->AbortTopLevelAction(action);
        ctx->ReleaseTopLevelAction(action);
        return REFS_ERROR(log, st, kSource);
    }
    st = ctx->CommitTopLevelAction(action);
    ctx->ReleaseTopLevelAction(action);
    if (st != api::kOk) {
        return REFS_ERROR(log, st, kSource);
    }
    // The total is added to the caller's value, not assigned, so the caller has to start from zero
    // to get the amount of one call.
    if (addedBytes != nullptr) {
        *addedBytes += total;
    }
    return api::kOk;
}

// Removes the runs in the range, cutting those that reach beyond it, and queues their real
// clusters for release. Holes are skipped, and a range without runs succeeds. On failure the run
// changes are undone, but allocatedBytes may already have been lowered, so a caller that needs the
// old value must pass a copy, as RefsDeleteAllocation does.
Result CmsStream::DeleteAllocation(CmsTrCtx* ctx, const RANGE* range, uint32_t flags,
                                   uint64_t* allocatedBytes) {
    CFileSystemRefs* volume = m_volume;
    api::IBaseLog* log = LogOfVolume(volume);
    CmsBPlusTable* table = m_table;
    if (ctx == nullptr || range == nullptr || volume == nullptr || table == nullptr ||
        range->Start + range->Length < range->Start) {
        return REFS_ERROR(log, api::kNtInvalidParameter, kSource);
    }
    if (range->Length == 0) {
        return api::kOk;
    }
    const uint8_t shift = volume->GetClusterShift();
    Result st = table->EnterTree(ctx);
    if (st != api::kOk) {
        return REFS_ERROR(log, st, kSource);
    }
    // All row buffers are obtained before the action begins, so running out of memory here leaves
    // no open action behind.
    PooledRow found(ctx);
    PooledRow left(ctx);
    PooledRow right(ctx);
    if (!found || !left || !right) {
        return REFS_ERROR(log, api::kErrNoMemory, kSource);
    }
    SmsTopLevelAction* action = nullptr;
    st = ctx->BeginTopLevelAction(false, &action);
    if (st != api::kOk) {
        return REFS_ERROR(log, st, kSource);
    }
    // The sizes in memory must follow an abort of what is deleted here.
    st = RegisterAllocationUndo(ctx);
    const uint64_t a0 = range->Start;
    const uint64_t b = range->Start + range->Length;
    uint64_t position = a0;
    bool deleted = false;
    while (st == api::kOk && position < b) {
        // First the run that contains position, then, if position lies in a hole, the next run
        // after it. No further run simply means that the work is finished.
        st = FindRunHolding(ctx, position, found.get());
        if (st == api::kNtNotFound) {
            st = FindRunFrom(ctx, position, found.get());
            if (st == api::kNtNoMoreMatches) {
                st = api::kOk;
                break;
            }
        }
        if (st != api::kOk) {
            break;
        }
        SmsRun run;
        // The header is copied out because its addresses are still needed further down, after the
        // row has been split or deleted.
        std::memcpy(static_cast<SmsRunHeader*>(&run), found->Row.Value, sizeof(SmsRunHeader));
        const uint64_t s = run.FirstVirtualCluster;
        const uint64_t e = Refs3RunEnd(run);
        // The next run begins past the range, so what remains of the range is a hole.
        if (s >= b) {
            break;
        }
        const uint64_t a = position > s ? position : s;
        uint64_t partStart = s;
        uint64_t partEnd = e;
        // For a run of clusters 100 to 200 and a range of 120 to 150, the left piece is 20
        // clusters from offset 0 and the right piece 50 clusters from offset 50. Both are built
        // from the found row before it is deleted, and inserted only after that, since they lie
        // within the old run's extent.
        if (s < a && b < e) {
            // The range lies inside the run: the two ends stay.
            st = MakeRunPiece(ctx, found->Row, 0, a - s, left.get());
            if (st == api::kOk) {
                st = MakeRunPiece(ctx, found->Row, b - s, e - b, right.get());
            }
            if (st == api::kOk) {
                st = DeleteRunRow(ctx, run);
            }
            if (st == api::kOk) {
                st = InsertRunRow(ctx, left->Row, kRefs3RunInsertHint);
            }
            if (st == api::kOk) {
                st = InsertRunRow(ctx, right->Row, kRefs3RunInsertHint);
            }
            partStart = a;
            partEnd = b;
            SubtractBytes(allocatedBytes, (b - a) << shift);
        } else if (s < a) {
            // The run's front stays and its tail goes. The range covers the run's end here,
            // because the case of a range inside the run was taken above. SplitRun is handed the
            // byte counter, so it is not lowered a second time.
            st = SplitRun(ctx, a, true, true, false, allocatedBytes);
            partStart = a;
        } else if (b < e) {
            // The mirror case: the front of the run goes and the part from b onwards stays.
            st = SplitRun(ctx, b, false, false, true, allocatedBytes);
            partEnd = b;
        } else {
            st = DeleteRunRow(ctx, run);
            if (st == api::kOk) {
                SubtractBytes(allocatedBytes, uint64_t{run.ClusterCount} << shift);
            }
        }
        if (st != api::kOk) {
            break;
        }
        deleted = true;
        if ((flags & kRefs3DeleteNoQueue) == 0 && Refs3RunIsReal(run)) {
            // Freed at the checkpoint, never on the spot.
            const RANGE part{run.FirstContainerCluster + (partStart - s), partEnd - partStart};
            st = table->AddToDeleteQueue(ctx, part, false, false);
        }
        // Continues behind the removed part, so every round moves forward even when a run was only
        // cut.
        position = partEnd;
    }
    // The dirty marks and the cache are touched only if a run was removed. They get the whole
    // range, holes included, as copies because the caller's range is const.
    if (st == api::kOk && deleted) {
        if ((volume->GetVolumeFlags() & kVolumeFlagDirtyRanges) != 0 &&
            table->DirtyRangeTable() != nullptr) {
            RANGE dirty = *range;
            st = table->SetRangeDirty(ctx, &dirty, true, nullptr);
        }
        if (st == api::kOk) {
            RANGE cached = *range;
            st = RemoveRangeFromCache(ctx, &cached);
        }
    }
    if (st != api::kOk) {
        ctx->AbortTopLevelAction(action);
        ctx->ReleaseTopLevelAction(action);
        return REFS_ERROR(log, st, kSource);
    }
    st = ctx->CommitTopLevelAction(action);
    ctx->ReleaseTopLevelAction(action);
    return st == api::kOk ? st : REFS_ERROR(log, st, kSource);
}

// ---- trim, stationary containers ----

Result CmsStream::FileLevelTrim(CmsTrCtx* ctx, const RANGE* range, uint32_t flags) {
    // Either keeps the clusters and clears the valid state of the range, or gives the clusters up
    // and maps the range again without any. The second way leaves the range mapped, so it does not
    // turn into a hole.
    CFileSystemRefs* volume = m_volume;
    api::IBaseLog* log = LogOfVolume(volume);
    if (ctx == nullptr || range == nullptr || volume == nullptr) {
        return REFS_ERROR(log, api::kNtInvalidParameter, kSource);
    }
    if (range->Length == 0) {
        return api::kOk;
    }
    const uint32_t options = volume->GetVolumeOptions();
    // Deallocation needs its option without the keep option, or the always option, which wins over
    // keep.
    const bool deallocate =
        ((options & kOptionTrimDeallocate) != 0 && (options & kOptionTrimKeep) == 0) ||
        (options & kOptionTrimAlways) != 0;
    if (!deallocate) {
        return SetRangeValidState(ctx, 0, range, false);
    }
    Result st = DeleteAllocation(ctx, range, 0, nullptr);
    if (st != api::kOk) {
        return st;
    }
    uint64_t added = 0;
    // The short flag is needed because a trimmed range may be smaller than a container, and
    // AddAllocation would otherwise give it real clusters again.
    return AddAllocation(ctx, range, &added,
                         flags | kRefs3AddAllocUnbacked | kRefs3AddAllocUnbackedShort, nullptr,
                         false, false);
}

// Marks the containers under the stream as stationary, or releases them, and remembers the marked
// ones in a list so that each is marked once and released once. A null range means the whole
// stream. A call with a range is meant to extend a state that is already set and does nothing if
// the stream's state differs from the one requested.
Result CmsStream::SetContainersStationary(CmsTrCtx* ctx, bool on, const RANGE* range) {
    CFileSystemRefs* volume = m_volume;
    api::IBaseLog* log = LogOfVolume(volume);
    CmsVolumeContainer* containers = volume != nullptr ? volume->GetVolumeContainer() : nullptr;
    const bool stationary = (Flags() & kRefs3StreamContainersStationary) != 0;
    if (range != nullptr && stationary != on) {
        return api::kOk;
    }
    if (!on) {
        Result st = api::kOk;
        while (StationaryContainers() != nullptr) {
            StationaryNode* node = StationaryContainers();
            if (containers != nullptr) {
                st = containers->SetContainerStationaryVolatile(ctx, node->Container, false);
                if (st != api::kOk) {
                    return REFS_ERROR(log, st, kSource);
                }
            }
            // The node leaves the list only after its container has been released. If that fails,
            // the list still names what is marked, the stream's flag stays set, and the call can
            // be repeated.
            StationaryContainers() = node->Next;
            m_pMM->Free(node);
        }
        ClearFlags(kRefs3StreamContainersStationary);
        return api::kOk;
    }
    if (range != nullptr && range->Length == 0) {
        SetFlags(kRefs3StreamContainersStationary);
        return api::kOk;
    }
    const uint64_t bound = Refs3StreamClusterBound(volume);
    RANGE walk = range != nullptr ? *range : RANGE{0, bound};
    Result st = api::kOk;
    while (walk.Length != 0) {
        AllocationState state{};
        st = LookupAllocation(ctx, walk.Start, false, &state);
        if (st != api::kOk) {
            break;
        }
        // A count of 0 is taken as the rest of the walk, which ends the loop.
        uint64_t count = state.Count != 0 && state.Count < walk.Length ? state.Count : walk.Length;
        if (state.RealCluster != kRefs3HoleCluster && containers != nullptr) {
            const uint64_t number = containers->ContainerNumberOf(state.RealCluster);
            bool listed = false;
            // Several runs can share a container. Without this check it would be marked and listed
            // again for each of them.
            for (StationaryNode* n = StationaryContainers(); n != nullptr; n = n->Next) {
                listed = listed || n->Container == number;
            }
            if (!listed) {
                // The node is allocated before the container is marked, so a lack of memory cannot
                // leave a mark that the list does not know about.
                auto* node = static_cast<StationaryNode*>(m_pMM->Malloc(sizeof(StationaryNode)));
                if (node == nullptr) {
                    st = REFS_ERROR(log, api::kErrNoMemory, kSource);
                    break;
                }
                st = containers->SetContainerStationaryVolatile(ctx, number, true);
                if (st != api::kOk) {
                    m_pMM->Free(node);
                    break;
                }
                node->Container = number;
                node->Next = StationaryContainers();
                StationaryContainers() = node;
            }
        }
        walk.Start += count;
        walk.Length -= count;
    }
    if (st == api::kOk) {
        SetFlags(kRefs3StreamContainersStationary);
        return api::kOk;
    }
    // A failed pass over the whole stream drops all of its marks again. For a range, the marks
    // stay, because the stream was stationary before the call and its list still names them.
    if (range == nullptr) {
        (void)SetContainersStationary(ctx, false, nullptr);
    }
    return REFS_ERROR(log, st, kSource);
}

// ---- the transaction's reserved clusters made into runs ----

Result CmsStream::PersistReserveAllocation(CmsTrCtx* ctx, SRANGE32* range, uint32_t flags,
                                           uint64_t* addedBytes) {
    // Goes through the range and turns each piece found in the transaction's reserve map into a
    // run, replacing whatever was mapped there. The caller's range is moved forward as pieces are
    // finished, so after an error it starts at the piece that failed. Without a map there is
    // nothing to do and the range stays as it was.
    CFileSystemRefs* volume = m_volume;
    api::IBaseLog* log = LogOfVolume(volume);
    CmsBPlusTable* table = m_table;
    if (ctx == nullptr || range == nullptr || volume == nullptr || table == nullptr) {
        return REFS_ERROR(log, api::kNtInvalidParameter, kSource);
    }
    Result st = table->EnterTree(ctx);
    if (st != api::kOk) {
        return REFS_ERROR(log, st, kSource);
    }
    CmsRangeMap* map = ctx->ReserveAllocationMap;
    if (map == nullptr) {
        return api::kOk;
    }
    const uint8_t shift = volume->GetClusterShift();
    const uint8_t kind = table->StreamChecksumType();
    bool registered = false;
    // The earlier state of the bit is remembered and put back at the end, so a call made while it
    // is already set does not clear it. The loop leaves only by break for this reason: a return
    // from inside would skip the restore.
    const uint32_t saved = ctx->Flags & kCtxPersistingReserve;
    ctx->Flags |= kCtxPersistingReserve;
    while (st == api::kOk && range->Length != 0) {
        RANGE found{};
        const RANGE piece{range->Start, range->Length};
        const bool reserved = map->FindMappedValueInternal(ctx, piece, &found, true);
        // The length found is used for unreserved pieces as well, which are stepped over without a
        // change. A length of 0 or one beyond the range means the rest of the range.
        uint64_t length =
            found.Length != 0 && found.Length < range->Length ? found.Length : range->Length;
        if (reserved) {
            // Registered once, with the first reserved piece, so a range without any reserved
            // cluster registers no undo.
            if (!registered) {
                st = RegisterAllocationUndo(ctx);
                registered = st == api::kOk;
            }
            const RANGE part{range->Start, length};
            if (st == api::kOk) {
                // The old runs have to go first, since the new run covers the same stream
                // clusters. The same flags word steers the deletion and, below, the valid state of
                // the new run.
                st = DeleteAllocation(ctx, &part, flags, nullptr);
            }
            if (st == api::kOk) {
                SmsRunInsert insert{};
                insert.Range = SRANGE{range->Start, uint32_t(length)};
                insert.FirstContainerCluster = found.Start;
                insert.ChecksumKind = kind;
                insert.Valid = (flags & kRefs3CowValid) != 0;
                insert.InsertHint = kRefs3RunInsertHint;
                st = InsertRun(ctx, insert);
            }
            if (st == api::kOk && addedBytes != nullptr) {
                *addedBytes += length << shift;
            }
            if (st == api::kOk && (Flags() & kRefs3StreamContainersStationary) != 0) {
                st = SetContainersStationary(ctx, true, &part);
            }
            if (st == api::kOk && (Flags() & kRefs3StreamPersistentCache) != 0) {
                if (kind != kRefs3ChecksumNone) {
                    st = REFS_ERROR(log, api::kNtNotSupported, kSource);
                } else {
                    AllocationState filled{};
                    st = LookupAllocation(ctx, range->Start, false, &filled);
                }
            }
        }
        if (st != api::kOk) {
            break;
        }
        if (length == 0) {
            break;
        }
        range->Start += length;
        range->Length -= uint32_t(length);
    }
    ctx->Flags = (ctx->Flags & ~kCtxPersistingReserve) | saved;
    if (st != api::kOk) {
        return REFS_ERROR(log, st, kSource);
    }
    return api::kOk;
}

// ---- sparse-write reservations ----

Result CmsStream::AddReservationForSparseWrite(CmsTrCtx* ctx, const uint64_t& bytes) {
    // Adds bytes to the stream's sparse reservation and backs them with whole clusters at the
    // volume. The stream's count changes only once the clusters are granted, so a failed call
    // leaves it as it was.
    CFileSystemRefs* volume = m_volume;
    api::IBaseLog* log = LogOfVolume(volume);
    if (ctx == nullptr || volume == nullptr) {
        return REFS_ERROR(log, api::kNtInvalidParameter, kSource);
    }
    if (bytes == 0) {
        return api::kOk;
    }
    SmsVolumeReservations& r = volume->Reservations();
    const uint8_t shift = volume->GetClusterShift();
    const uint64_t held = SparseReservation();
    if (bytes > ~uint64_t{0} - held) {
        return REFS_ERROR(log, api::kErrInvalid, kSource);
    }
    // The stream's bytes are covered by whole clusters at the volume.
    uint64_t clusters = ClustersOfBytes(held + bytes, shift) - ClustersOfBytes(held, shift);
    SmsReservationRecord record{0, 0};
    if (clusters == 0) {
        SparseReservation() += bytes;
        return api::kOk;
    }
    // The quick grant needs enough spare clusters and no demand on the slow path. If such demand
    // exists, the slow path is taken even when enough is spare.
    if (r.SlowPathDemand != 0 || r.SpareFree < clusters) {
        const Result st =
            volume->ReserveForFailableOperationSlow(ctx, clusters, true, &record, false, false);
        if (st != api::kOk) {
            // Whatever the record notes as granted before the failure is handed back.
            volume->ProcessReservationUndo(&record);
            return REFS_ERROR(log, st, kSource);
        }
    } else {
        r.SpareFree -= clusters;
        r.ByOperations += clusters;
        // Describes the quick grant in the same form as the slow path, so the settlement at the
        // end works for both.
        record = SmsReservationRecord{clusters, kRefs3ResrvGranted};
    }
    SparseReservation() += bytes;
    r.SparseWrite += clusters;
    // The clusters move from the operations' count to the sparse-write count.
    volume->ProcessReservationUndo(&record);
    return api::kOk;
}

// Gives back bytes reserved by AddReservationForSparseWrite. Asking for more than is held returns
// just what is held, and a volume must exist even if nothing is held.
Result CmsStream::RemoveReservationForSparseWrite(CmsTrCtx* ctx, const uint64_t& bytes) {
    (void)ctx;
    CFileSystemRefs* volume = m_volume;
    if (volume == nullptr) {
        return api::kNtInvalidParameter;
    }
    // Only what this stream holds is given back: more would take other
    // operations' reservations with it.
    uint64_t& held = SparseReservation();
    const uint64_t removed = bytes < held ? bytes : held;
    held -= removed;
    const uint8_t shift = volume->GetClusterShift();
    // Clusters as the additions counted them: what the held bytes covered
    // before less what they cover now.
    const uint64_t clusters = ClustersOfBytes(held + removed, shift) - ClustersOfBytes(held, shift);
    SmsVolumeReservations& r = volume->Reservations();
    // The sparse-write count is used up first. Any excess comes out of the operations' count, and
    // both stop at 0, since an unsigned count would wrap to a huge reservation.
    if (r.SparseWrite >= clusters) {
        r.SparseWrite -= clusters;
    } else {
        const uint64_t excess = clusters - r.SparseWrite;
        r.ByOperations = r.ByOperations > excess ? r.ByOperations - excess : 0;
        r.SparseWrite = 0;
    }
    return api::kOk;
}

}  // namespace VOZD
