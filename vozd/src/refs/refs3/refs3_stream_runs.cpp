// The row-level steps under a stream's allocation changes: inserting,
// splitting and re-adding runs of the extent table, merging neighbouring
// runs of a leaf, taking ranges out of the lookup caches, and the undo
// record that drops a stream's cached allocation state on abort.
#include <cstring>

#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/refs3_checksum.h"
#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/refs3_index.h"
#include "vozd/src/refs/refs3/refs3_rangemap.h"
#include "vozd/src/refs/refs3/refs3_root.h"
#include "vozd/src/refs/refs3/refs3_stream.h"
#include "vozd/src/refs/refs3/refs3_table_internal.h"
#include "vozd/src/refs/refs3/refs3_trash.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"

namespace VOZD {

using table_detail::PooledRow;
using table_detail::PooledStack;

namespace {

// Changes the rows that map a stream's virtual clusters to container clusters, and keeps the
// cached view of them honest when a change is undone. AddRun is the guarded way in: it opens a
// top-level action, registers an undo record with the present sizes, and lets InsertRun cut the
// range into rows. SplitRun and the leaf merges rebuild rows from existing ones, carrying their
// checksums along. In a row the key repeats part of the value, so whatever changes a run's start
// or count must copy the key again before the row goes to the table.
constexpr const char* kSource = "fsrefs";

// Unbacked and ghosted pieces stay below this many clusters.
constexpr uint64_t kLongestUnbackedPiece = 0x7FFFFFFF;
// AddRun flags.
constexpr uint32_t kAddRunRewrite = 0x1;
// InsertRun marks a run valid for match-all checksums too, so kAddRunTableKind implies this flag.
constexpr uint32_t kAddRunValid = 0x2;
// Without this flag the source run still decides the checksum kind, but its entries are not
// copied.
constexpr uint32_t kAddRunCopy = 0x4;
// Leaves the caller's byte count as it is.
constexpr uint32_t kAddRunUncounted = 0x8;
// Takes the stream's own checksum kind, whatever the source has, and fills the area with match-all
// checksums, as there is no data to sum yet.
constexpr uint32_t kAddRunTableKind = 0x10;
constexpr uint32_t kAddRunUnbacked = 0x20;
// Needs a recall metadata header; AddRun refuses the flag without one.
constexpr uint32_t kAddRunGhosted = 0x80;

#pragma pack(push, 4)
// The key as it lies in the table: 8 bytes of start and 4 of count. Without the packing the
// compiler would pad the struct to 16 bytes, and the assertion below would fail.
struct RunKey {
    uint64_t Start;
    uint32_t Count;
};
#pragma pack(pop)
static_assert(sizeof(RunKey) == kRefs3RunKeyLength);

// The payload of the stream-allocation undo record: a counted reference to
// the stream and its sizes when the record was made.
struct StreamAllocationUndo {
    // The record holds raw bytes, so no destructor gives this reference back:
    // RegisterAllocationUndo adds it and EndAllocationUndo releases it.
    CmsStream* Stream;
    SmsStreamSizes Sizes;
};

api::IBaseLog* LogOfVolume(const CFileSystemRefs* volume) {
    return volume != nullptr ? volume->GetLog() : nullptr;
}

// Clusters whose checksums fit one run's area.
uint64_t MaxChecksummedClusters(const CFileSystemRefs* volume, uint8_t kind) {
    const SmsChecksumFamily* family = StreamChecksumFamilyOf(kind);
    // Zero stands for a kind that gives no limit. InsertRun turns it into an invalid parameter,
    // since pieces of zero clusters would never use up the range.
    if (volume == nullptr || family == nullptr || family->CalculateMaxBufferLength == nullptr) {
        return 0;
    }
    return uint64_t{family->CalculateMaxBufferLength(volume, kRefs3RunMaxChecksumBytes)} >>
           volume->GetClusterShift();
}

// Room for a run value of `length` bytes in out, zeroed; the row's key is
// the 12 bytes at value offset 12.
Result PrepareRunRow(CmsRowWithBuffer* out, uint32_t length) {
    const Result st = out->NewLength(kRefs3RunKeyLength, length, kRefs3RunKeyLength, 0);
    if (st != api::kOk) {
        return st;
    }
    // InsertRun uses one row for all its pieces, so the bytes of the piece before must not show
    // through.
    std::memset(out->ValueBuffer(), 0, length);
    return api::kOk;
}

// Copies the run's key from its value into the row's key.
void SyncRunKey(CmsRowWithBuffer* out) {
    // Must run after the start and the count have been set in the value; otherwise the row would
    // be filed under a key that does not match its run.
    std::memcpy(out->KeyBuffer(), out->ValueBuffer() + kRefs3RunKeyOffset, kRefs3RunKeyLength);
}

// The result points into `key` and copies nothing, so the RunKey has to outlive each use of it.
CmsKey KeyOf(const RunKey& key) {
    return CmsKey{uint16_t(sizeof(key)), reinterpret_cast<const uint8_t*>(&key)};
}

}  // namespace

// ---- helpers of the allocation steps ----

Result CmsStream::FindRunHolding(CmsTrCtx* ctx, uint64_t cluster, CmsRowWithBuffer* out) {
    if (m_table == nullptr || out == nullptr) {
        return api::kNtInvalidParameter;
    }
    // A search key of one cluster, which the table matches to the run around it.
    const RunKey key{cluster, 1};
    const CmsKey k = KeyOf(key);
    const Result st = m_table->FindRow(ctx, &k, out, 0);
    if (st != api::kOk) {
        return st;
    }
    // Checked here once, so that callers can read the header and entries of the row they get
    // without testing lengths again.
    if (!Refs3RunIsWellFormed(m_volume, out->Row.Value, out->Row.ValueLength)) {
        return REFS_ERROR(LogOfVolume(m_volume), api::kNtDiskCorrupt, kSource);
    }
    return api::kOk;
}

// Finds the first run that holds `cluster` or follows it. The end of the table is reported as
// kNtNoMoreMatches whichever way the table words it, so callers have one status to test.
Result CmsStream::FindRunFrom(CmsTrCtx* ctx, uint64_t cluster, CmsRowWithBuffer* out) {
    if (m_table == nullptr || out == nullptr) {
        return api::kNtInvalidParameter;
    }
    PooledStack stack(ctx);
    if (!stack) {
        return stack.Status();
    }
    const RunKey key{cluster, 1};
    const CmsKey k = KeyOf(key);
    CmsRow row;
    Result st = m_table->PinNextRow(ctx, &k, kRefs3EnumForward, 0, &row, stack.get(), nullptr);
    if (st == api::kNtNotFound) {
        st = api::kNtNoMoreMatches;
    }
    if (st != api::kOk) {
        return st;
    }
    // The row was handed out together with the stack, so it is copied into `out` before the stack
    // goes out of scope.
    st = out->Copy(row);
    if (st != api::kOk) {
        return st;
    }
    if (!Refs3RunIsWellFormed(m_volume, out->Row.Value, out->Row.ValueLength)) {
        return REFS_ERROR(LogOfVolume(m_volume), api::kNtDiskCorrupt, kSource);
    }
    return api::kOk;
}

Result CmsStream::InsertRunRow(CmsTrCtx* ctx, const CmsRow& row, uint32_t hint) {
    // Meta tables and ordinary tables take rows through different calls. DeleteRunRow and the
    // rewrite in AddRun make the same choice and have to stay in line with this one.
    Result st = m_table->IsMetaTable()
                    ? m_table->InsertMetaRow(ctx, &row, hint, 0, nullptr, nullptr)
                    : m_table->AddToIndex(ctx, &row, hint, 0, nullptr, nullptr, nullptr, 0);
    // A run that is there already is the table's collision.
    if (st == kNtRowExists) {
        st = api::kNtObjectNameCollision;
    }
    return st;
}

Result CmsStream::DeleteRunRow(CmsTrCtx* ctx, const SmsRun& run) {
    // The key is rebuilt from the run's header, so the header must be the one read from the table
    // and not an already changed copy.
    const RunKey key{run.FirstVirtualCluster, run.ClusterCount};
    const CmsKey k = KeyOf(key);
    return m_table->IsMetaTable() ? m_table->DeleteMetaRow(ctx, &k, 0)
                                  : m_table->DeleteFromIndex(ctx, &k, 0);
}

// Builds, but does not store, the row for `count` clusters that begin `offset` clusters into the
// source run. Container position and checksums come from the splice; the marks are added
// afterwards.
Result CmsStream::MakeRunPiece(CmsTrCtx* ctx, const CmsRow& source, uint64_t offset, uint64_t count,
                               CmsRowWithBuffer* out) {
    SmsRun run;
    std::memcpy(static_cast<SmsRunHeader*>(&run), source.Value, sizeof(SmsRunHeader));
    // A piece never needs more room than the whole run, so the source's length is enough; the true
    // length is set further down.
    Result st = PrepareRunRow(out, source.ValueLength);
    if (st != api::kOk) {
        return st;
    }
    CmsRow piece;
    st = SpliceRangeOnAbort(ctx, source, RANGE{run.FirstVirtualCluster + offset, count},
                            out->ValueBuffer(), 0, &piece);
    if (st != api::kOk) {
        return REFS_ERROR(LogOfVolume(m_volume), st, kSource);
    }
    auto* built = reinterpret_cast<SmsRunHeader*>(out->ValueBuffer());
    // A piece keeps the run's valid, unbacked and ghosted marks; an
    // unbacked piece names its own first cluster.
    built->Flags = uint16_t(built->Flags |
                            (run.Flags & (kRefs3RunValid | kRefs3RunUnbacked | kRefs3RunGhosted)));
    if (Refs3RunIsUnbacked(run)) {
        built->FirstContainerCluster = built->FirstVirtualCluster;
    }
    // The buffer was sized for the whole run. Left at that length, the row would carry unused
    // bytes behind the piece's checksums.
    out->Row.ValueLength = piece.ValueLength;
    SyncRunKey(out);
    return api::kOk;
}

// ---- runs ----

Result CmsStream::InsertRun(CmsTrCtx* ctx, const SmsRunInsert& insert) {
    api::IBaseLog* log = LogOfVolume(m_volume);
    if (ctx == nullptr || m_table == nullptr || m_volume == nullptr) {
        return REFS_ERROR(log, api::kNtInvalidParameter, kSource);
    }
    if (insert.Range.Length == 0) {
        return api::kOk;
    }
    const uint8_t kind = insert.ChecksumKind;
    const SmsChecksumFamily* family = StreamChecksumFamilyOf(kind);
    const SmsRun* source = insert.ChecksumSource;
    const SmsRecallMetadataHeader* ghost = insert.Ghost;
    // Entries are copied byte for byte from the source, which makes sense only if both runs use
    // the same checksum kind.
    if (family == nullptr || (source != nullptr && Refs3RunChecksumKind(source->Flags) != kind)) {
        return REFS_ERROR(log, api::kNtInvalidParameter, kSource);
    }
    const uint8_t shift = m_volume->GetClusterShift();
    uint64_t position = insert.Range.Start;
    uint64_t remaining = insert.Range.Length;
    if (position + remaining < position) {
        return REFS_ERROR(log, api::kNtInvalidParameter, kSource);
    }
    // An unbacked run has no container clusters and names its own virtual position. As both
    // counters move by the same amount below, this holds for each further piece too.
    uint64_t container = insert.Unbacked ? position : insert.FirstContainerCluster;
    PooledRow row(ctx);
    if (!row) {
        return REFS_ERROR(log, row.Status(), kSource);
    }
    // A run must not overlap one that is there (the table compares only
    // first clusters): refused before anything changes, so that no
    // cluster is mapped twice.
    Result st = FindRunFrom(ctx, position, row.get());
    if (st == api::kOk) {
        SmsRun there;
        std::memcpy(static_cast<SmsRunHeader*>(&there), row->Row.Value, sizeof(SmsRunHeader));
        // For 10 clusters from 100, a run found at 105 is below 110 and collides, as does one that
        // starts at 95 and reaches over 100. One at 110 merely touches the end and is fine.
        if (there.FirstVirtualCluster < position + remaining) {
            return REFS_ERROR(log, api::kNtObjectNameCollision, kSource);
        }
    } else if (st != api::kNtNoMoreMatches) {
        return REFS_ERROR(log, st, kSource);
    }
    // A run's cluster count is a 32-bit field. Checksums and the unbacked and ghosted kinds lower
    // this limit further.
    uint64_t maxPiece = 0xFFFFFFFFu;
    if (kind != kRefs3ChecksumNone) {
        maxPiece = MaxChecksummedClusters(m_volume, kind);
        if (maxPiece == 0) {
            return REFS_ERROR(log, api::kNtInvalidParameter, kSource);
        }
    }
    if ((insert.Unbacked || ghost != nullptr) && maxPiece > kLongestUnbackedPiece) {
        maxPiece = kLongestUnbackedPiece;
    }
    // Counts checksum entries in the source, not clusters or bytes; `width` turns it into a byte
    // position.
    uint32_t chunk = insert.SourceChunkIndex;
    const uint32_t width = kind == kRefs3Checksum64 ? 8 : 4;
    while (remaining != 0) {
        // An unbacked range of 0x80000000 clusters without checksums becomes two rows, of
        // 0x7FFFFFFF clusters and of 1.
        const uint64_t piece = remaining < maxPiece ? remaining : maxPiece;
        const uint32_t checksumBytes = Refs3RunChecksumBytes(m_volume, kind, piece);
        const uint32_t extra = ghost != nullptr ? ghost->ExtraLength : 0;
        const uint64_t length = uint64_t{sizeof(SmsRunHeader)} + checksumBytes +
                                (ghost != nullptr ? sizeof(SmsGhostTrailer) + uint64_t{extra} : 0);
        // The length has to fit 16 bits, since a ghosted run stores it in HeaderLength below.
        if (length > 0xFFFF) {
            return REFS_ERROR(log, api::kNtInvalidParameter, kSource);
        }
        st = PrepareRunRow(row.get(), uint32_t(length));
        if (st != api::kOk) {
            return REFS_ERROR(log, st, kSource);
        }
        auto* run = reinterpret_cast<SmsRunHeader*>(row->ValueBuffer());
        run->FirstContainerCluster = ghost != nullptr ? 0 : container;
        run->FirstVirtualCluster = position;
        run->ClusterCount = uint32_t(piece);
        // Sets up the checksum area before the marks are or-ed in, so that they add to the flags
        // it leaves in the header.
        family->InitChecksumBlobStream(m_volume, uint32_t(piece << shift), run);
        if (insert.Valid || insert.MatchAll) {
            run->Flags |= kRefs3RunValid;
        }
        if (insert.Unbacked) {
            run->Flags |= kRefs3RunUnbacked;
        }
        if (ghost != nullptr) {
            run->Flags |= kRefs3RunGhosted;
        }
        if (checksumBytes != 0 && insert.MatchAll) {
            st = family->SetMatchallChecksumStream(m_volume, 0, run, uint32_t(piece << shift));
            if (st != api::kOk) {
                return REFS_ERROR(log, st, kSource);
            }
        }
        if (checksumBytes != 0 && source != nullptr) {
            // The copy must stay inside the source's area: with 4-byte entries, starting at entry
            // 6 and needing 12 bytes ends at 36, which is refused if the source holds 32.
            if (uint64_t{chunk} * width + checksumBytes >
                Refs3RunChecksumBytes(m_volume, kind, source->ClusterCount)) {
                return REFS_ERROR(log, api::kNtDiskCorrupt, kSource);
            }
            // The source must have its entries in memory behind the header. A local SmsRun filled
            // by copying just the header, as elsewhere in these methods, will not do.
            std::memcpy(run->Entries(), source->Entries() + uint64_t{chunk} * width, checksumBytes);
            // The next piece goes on with the entry after the last one copied.
            chunk += checksumBytes / width;
        }
        if (ghost != nullptr) {
            // The value length counts the trailer and its extra bytes.
            const SmsGhostTrailer trailer{ghost->First, ghost->Second, ~uint64_t{0}, extra, 0};
            // HeaderLength still gives the place where the trailer belongs; it is overwritten with
            // the full length only after the copy.
            std::memcpy(row->ValueBuffer() + run->HeaderLength, &trailer, sizeof(trailer));
            run->HeaderLength = uint16_t(length);
        }
        SyncRunKey(row.get());
        st = InsertRunRow(ctx, row->Row, insert.InsertHint);
        if (st != api::kOk) {
            return REFS_ERROR(log, st, kSource);
        }
        // Virtual position, rest and container position move together, which keeps the pieces
        // contiguous on both sides.
        position += piece;
        remaining -= piece;
        container += piece;
    }
    return api::kOk;
}

// Cuts the run around `cluster` in two and stores the sides asked for; a side not kept loses its
// mapping. Where no run crosses that point nothing changes and the result is still success. The
// lookup caches and the stream's sizes are not touched here.
Result CmsStream::SplitRun(CmsTrCtx* ctx, const uint64_t& cluster, bool atStart, bool keepLeft,
                           bool keepRight, uint64_t* allocatedBytes) {
    api::IBaseLog* log = LogOfVolume(m_volume);
    if (ctx == nullptr || m_table == nullptr || m_volume == nullptr) {
        return REFS_ERROR(log, api::kNtInvalidParameter, kSource);
    }
    // There is no cluster before 0 to look for, and cluster - 1 would wrap round.
    if (!atStart && cluster == 0) {
        return api::kOk;
    }
    PooledRow found(ctx);
    PooledRow left(ctx);
    PooledRow right(ctx);
    if (!found || !left || !right) {
        return REFS_ERROR(log, api::kErrNoMemory, kSource);
    }
    // The two lookups differ only when `cluster` is a border between runs. If it lies inside a
    // run, both find that run.
    Result st = FindRunHolding(ctx, atStart ? cluster : cluster - 1, found.get());
    if (st == api::kNtNotFound) {
        return api::kOk;
    }
    if (st != api::kOk) {
        return REFS_ERROR(log, st, kSource);
    }
    SmsRun run;
    std::memcpy(static_cast<SmsRunHeader*>(&run), found->Row.Value, sizeof(SmsRunHeader));
    const uint64_t s = run.FirstVirtualCluster;
    const uint64_t e = Refs3RunEnd(run);
    // A cut at either end would leave one empty piece. The run 100 to 109 cut at 104 gives 4
    // clusters on the left and 6 on the right; a cut at 100 or 110 does nothing.
    if (!(s < cluster && cluster < e)) {
        return api::kOk;
    }
    const uint64_t leftCount = cluster - s;
    const uint64_t rightCount = e - cluster;
    st = MakeRunPiece(ctx, found->Row, 0, leftCount, left.get());
    if (st == api::kOk) {
        st = MakeRunPiece(ctx, found->Row, leftCount, rightCount, right.get());
    }
    if (st == api::kOk) {
        // Both pieces are finished before the old row goes, as they are built from it. It must be
        // gone before the left piece is inserted, because that piece starts at the same cluster
        // and would collide.
        st = DeleteRunRow(ctx, run);
    }
    const uint8_t shift = m_volume->GetClusterShift();
    if (st == api::kOk) {
        if (keepLeft) {
            st = InsertRunRow(ctx, left->Row, kRefs3RunInsertHint);
        } else if (allocatedBytes != nullptr) {
            // Only a dropped side lowers the count: 4 clusters of 4096 bytes take off 16384. The
            // count stops at zero instead of wrapping.
            const uint64_t bytes = leftCount << shift;
            *allocatedBytes = *allocatedBytes > bytes ? *allocatedBytes - bytes : 0;
        }
    }
    if (st == api::kOk) {
        if (keepRight) {
            st = InsertRunRow(ctx, right->Row, kRefs3RunInsertHint);
        } else if (allocatedBytes != nullptr) {
            const uint64_t bytes = rightCount << shift;
            *allocatedBytes = *allocatedBytes > bytes ? *allocatedBytes - bytes : 0;
        }
    }
    return st == api::kOk ? st : REFS_ERROR(log, st, kSource);
}

// Adds one range of clusters, or with kAddRunRewrite turns the run already there into a plain
// valid one. The insertion is all or nothing: rows, cached state and sizes go back together if any
// step fails.
Result CmsStream::AddRun(CmsTrCtx* ctx, const SRANGE* range, const uint64_t& firstContainerCluster,
                         uint32_t flags, uint64_t* addedBytes, const SmsRun* source,
                         uint32_t chunkIndex, const SmsRecallMetadataHeader* ghost,
                         const void* data) {
    (void)data;
    api::IBaseLog* log = LogOfVolume(m_volume);
    if (ctx == nullptr || range == nullptr || m_table == nullptr || m_volume == nullptr) {
        return REFS_ERROR(log, api::kNtInvalidParameter, kSource);
    }
    if ((flags & kAddRunRewrite) != 0) {
        // The row there becomes a valid run without checksums.
        PooledRow found(ctx);
        PooledRow rewritten(ctx);
        if (!found || !rewritten) {
            return REFS_ERROR(log, api::kErrNoMemory, kSource);
        }
        Result st = FindRunHolding(ctx, range->Start, found.get());
        if (st != api::kOk) {
            return REFS_ERROR(log, st, kSource);
        }
        // The new value is the bare header, so the old checksum entries fall away.
        st = PrepareRunRow(rewritten.get(), uint32_t(sizeof(SmsRunHeader)));
        if (st != api::kOk) {
            return REFS_ERROR(log, st, kSource);
        }
        auto* header = reinterpret_cast<SmsRunHeader*>(rewritten->ValueBuffer());
        std::memcpy(header, found->Row.Value, sizeof(SmsRunHeader));
        StreamChecksumTable[kRefs3ChecksumNone].InitChecksumBlobStream(m_volume, 0, header);
        header->Flags |= kRefs3RunValid;
        SyncRunKey(rewritten.get());
        // Start and count are unchanged, so the key is the same and the row can be updated in
        // place. No bytes are added, and addedBytes stays as it was.
        st = m_table->IsMetaTable() ? m_table->UpdateMetaRow(ctx, &rewritten->Row)
                                    : m_table->UpdateInIndex(ctx, &rewritten->Row);
        if (st == api::kOk) {
            InvalidateLookupCaches(ctx);
        }
        return st == api::kOk ? st : REFS_ERROR(log, st, kSource);
    }
    SmsTopLevelAction* action = nullptr;
    Result st = ctx->BeginTopLevelAction(false, &action);
    if (st != api::kOk) {
        return REFS_ERROR(log, st, kSource);
    }
    // Comes before the first insertion: the record must hold the sizes from before the change and
    // lie in this action, so that an abort finds it.
    st = RegisterAllocationUndo(ctx);
    if (st == api::kOk) {
        SmsRunInsert insert{};
        insert.Range = *range;
        insert.FirstContainerCluster = firstContainerCluster;
        // The stream's own kind goes first, then the kind of the source run. Without either, the
        // new run has no checksums.
        insert.ChecksumKind = (flags & kAddRunTableKind) != 0 ? ChecksumKind()
                              : source != nullptr             ? Refs3RunChecksumKind(source->Flags)
                                                              : kRefs3ChecksumNone;
        insert.Valid = (flags & kAddRunValid) != 0;
        insert.Unbacked = (flags & kAddRunUnbacked) != 0;
        insert.ChecksumSource = (flags & kAddRunCopy) != 0 ? source : nullptr;
        insert.SourceChunkIndex = chunkIndex;
        insert.MatchAll = (flags & kAddRunTableKind) != 0;
        insert.Ghost = (flags & kAddRunGhosted) != 0 ? ghost : nullptr;
        insert.InsertHint = kRefs3RunInsertHint;
        if ((flags & kAddRunGhosted) != 0 && ghost == nullptr) {
            st = REFS_ERROR(log, api::kNtInvalidParameter, kSource);
        } else {
            st = InsertRun(ctx, insert);
        }
    }
    if (st != api::kOk) {
        // An action is ended by abort or commit and then released; on each path after the begin
        // both steps are needed.
        ctx->AbortTopLevelAction(action);
        ctx->ReleaseTopLevelAction(action);
        return REFS_ERROR(log, st, kSource);
    }
    st = ctx->CommitTopLevelAction(action);
    ctx->ReleaseTopLevelAction(action);
    if (st != api::kOk) {
        return REFS_ERROR(log, st, kSource);
    }
    // Counted only after the commit, so a failed call leaves the caller's total alone. A range of
    // 16 clusters of 4096 bytes adds 65536.
    if ((flags & kAddRunUncounted) == 0 && addedBytes != nullptr) {
        *addedBytes += uint64_t{range->Length} << m_volume->GetClusterShift();
    }
    return api::kOk;
}

// ---- lookup caches ----

Result CmsStream::RemoveRangeFromCache(CmsTrCtx* ctx, RANGE* range) {
    if (range == nullptr || range->Length == 0) {
        return api::kOk;
    }
    if (CmsRangeMap* map = TransactionMap(ctx)) {
        if (map->DeleteRange(ctx, *range) != api::kOk) {
            ctx->TeardownTransactionLookupCache(this, true);
            return api::kOk;
        }
    }
    if (m_persistentCache.IsEmpty()) {
        return api::kOk;
    }
    RANGE found{};
    if (!m_persistentCache.FindMappedValueInternal(ctx, *range, &found, false)) {
        // The range begins at the first cached entry inside it.
        SmsRangeMapEntry first{};
        if (!m_persistentCache.FirstAtOrAfter(ctx, range->Start, &first) ||
            first.Start >= range->Start + range->Length) {
            return api::kOk;
        }
        // Uses the old start, so it has to come before the next line. For start 100 and length 50
        // with the first entry at 120, the range becomes start 120 and length 30.
        range->Length -= first.Start - range->Start;
        range->Start = first.Start;
    }
    if (m_persistentCache.DeleteRange(ctx, *range) != api::kOk) {
        m_persistentCache.DeleteAll();
    }
    return api::kOk;
}

// ---- leaf merges ----

Result CmsStream::MergeTwoRuns(CmsTrCtx* ctx, CmsBPlusTable* table, SmsLookupStack* stack,
                               CmsRow* first, CmsRow* second, uint32_t index, CmsRow* out,
                               bool* merged) {
    CFileSystemRefs* volume = ctx != nullptr ? ctx->Volume : nullptr;
    api::IBaseLog* log = LogOfVolume(volume);
    if (merged != nullptr) {
        *merged = false;
    }
    if (ctx == nullptr || table == nullptr || stack == nullptr || stack->Header == nullptr ||
        first == nullptr || second == nullptr || volume == nullptr) {
        return REFS_ERROR(log, api::kNtInvalidParameter, kSource);
    }
    if (!Refs3RunIsWellFormed(volume, first->Value, first->ValueLength) ||
        !Refs3RunIsWellFormed(volume, second->Value, second->ValueLength)) {
        return REFS_ERROR(log, api::kNtDiskCorrupt, kSource);
    }
    SmsRun a;
    SmsRun b;
    std::memcpy(static_cast<SmsRunHeader*>(&a), first->Value, sizeof(SmsRunHeader));
    std::memcpy(static_cast<SmsRunHeader*>(&b), second->Value, sizeof(SmsRunHeader));
    // Added in 64 bits, because two counts that fit 32 bits each may not fit together.
    if (!a.CanMergeRuns(volume, &b) || uint64_t{a.ClusterCount} + b.ClusterCount > 0xFFFFFFFFu) {
        return api::kOk;
    }
    const uint8_t kind = Refs3RunChecksumKind(a.Flags);
    const uint32_t count = a.ClusterCount + b.ClusterCount;
    const uint32_t firstBytes = a.EntryBytes();
    const uint32_t secondBytes = b.EntryBytes();
    // A checksummed run never outgrows its area's limit (two runs that
    // each fit may not fit together), and its area is the one the kind
    // gives its length.
    if (kind != kRefs3ChecksumNone &&
        (count > MaxChecksummedClusters(volume, kind) ||
         firstBytes + secondBytes != Refs3RunChecksumBytes(volume, kind, count))) {
        return api::kOk;
    }
    PooledRow row(ctx);
    if (!row) {
        return REFS_ERROR(log, row.Status(), kSource);
    }
    // The merged row is built in a buffer of its own, so `first` and `second` can be read in full
    // before the leaf changes.
    Result st = PrepareRunRow(row.get(), uint32_t(sizeof(SmsRunHeader)) + firstBytes + secondBytes);
    if (st != api::kOk) {
        return REFS_ERROR(log, st, kSource);
    }
    auto* run = reinterpret_cast<SmsRunHeader*>(row->ValueBuffer());
    *run = a;
    // The start stays that of the first run: 4 clusters at 100 and 6 at 104 become 10 at 100.
    run->ClusterCount = count;
    StreamChecksumTable[kind].InitChecksumBlobStream(
        volume, uint32_t(uint64_t{count} << volume->GetClusterShift()), run);
    // Puts the first run's marks back, whatever the setup of the checksum area did to the flags.
    run->Flags = a.Flags;
    // Entries come from the rows, because `a` and `b` hold only headers. The first run's go in
    // front, so that they follow the order of the clusters.
    std::memcpy(run->Entries(), first->Value + sizeof(SmsRunHeader), firstBytes);
    std::memcpy(run->Entries() + firstBytes, second->Value + sizeof(SmsRunHeader), secondBytes);
    SyncRunKey(row.get());
    st = table->MergeRowsInBucketNoAbort(ctx, stack, index, &row->Row, 0, nullptr);
    if (st != api::kOk) {
        return REFS_ERROR(log, st, kSource);
    }
    if (out != nullptr && index < stack->Header->KeyCount) {
        *out = stack->Header->EntryAt(index)->AsRow();
    }
    if (merged != nullptr) {
        *merged = true;
    }
    return api::kOk;
}

// Merges whatever neighbours it can in one leaf, within a single top-level action: if one merge
// fails, the earlier ones are undone as well.
Result CmsStream::OptimizeRunTablePage(CmsTrCtx* ctx, CmsBPlusTable* table, SmsLookupStack* stack) {
    if (ctx == nullptr || table == nullptr || stack == nullptr || stack->Header == nullptr ||
        stack->Header->Level != 0) {
        return api::kNtInvalidParameter;
    }
    SmsTopLevelAction* action = nullptr;
    Result st = ctx->BeginTopLevelAction(false, &action);
    if (st != api::kOk) {
        return st;
    }
    uint32_t i = 1;
    // The key count is read again in each round, since a merge takes a row out of the leaf. Either
    // a row goes or `i` grows, so the loop ends.
    while (st == api::kOk && i < stack->Header->KeyCount) {
        CmsRow previous = stack->Header->EntryAt(i - 1)->AsRow();
        CmsRow current = stack->Header->EntryAt(i)->AsRow();
        bool merged = false;
        CmsRow out;
        st = MergeTwoRuns(ctx, table, stack, &previous, &current, i - 1, &out, &merged);
        // A merged row is the new preceding row: its slot is tried again.
        if (st == api::kOk && !merged) {
            // With runs A, B and C, joining A and B leaves AB in slot 0; `i` stays at 1 and AB is
            // tried with C next.
            ++i;
        }
    }
    if (st != api::kOk) {
        ctx->AbortTopLevelAction(action);
    } else {
        st = ctx->CommitTopLevelAction(action);
    }
    ctx->ReleaseTopLevelAction(action);
    return st;
}

// ---- the stream-allocation undo record ----

namespace {

void EndAllocationUndo(CmsTrCtx* ctx, SmsUndoRecord* record, bool aborted) {
    // A marker carries no payload, and a record too short for one must not be read as if it did.
    if (IsRefs3UndoMarker(record) || record->Data == nullptr ||
        record->DataLength < sizeof(StreamAllocationUndo)) {
        return;
    }
    StreamAllocationUndo payload;
    std::memcpy(&payload, record->Data, sizeof(payload));
    if (payload.Stream == nullptr) {
        return;
    }
    // The record holds its reference once.
    std::memset(record->Data, 0, sizeof(payload));
    // On abort the stream takes back the sizes saved in the record and forgets its cached runs. On
    // commit only the reference is given back.
    if (aborted) {
        payload.Stream->DropAllocationState(ctx, payload.Sizes);
    }
    // Comes last, as this may be the final reference and the stream is still used above.
    payload.Stream->Release();
}

Result AbortAllocationUndo(CmsTrCtx* ctx, SmsUndoRecord* record) {
    EndAllocationUndo(ctx, record, true);
    return api::kOk;
}

Result CommitAllocationUndo(CmsTrCtx* ctx, SmsUndoRecord* record) {
    EndAllocationUndo(ctx, record, false);
    return api::kOk;
}

}  // namespace

void CmsStream::InstallAllocationUndoHandlers() {
    // Has to be in place before the first record of this kind ends, because these handlers give
    // the stream reference back.
    CmsUndoDispatch::SetHandler(kRefs3UndoStreamAllocation,
                                SmsUndoHandler{nullptr, AbortAllocationUndo, CommitAllocationUndo});
}

void CmsStream::DropAllocationState(CmsTrCtx* ctx, const SmsStreamSizes& sizes) {
    // The caches may hold runs that the abort has just taken out of the table, so both the
    // stream's and the transaction's go.
    InvalidateLookupCaches(ctx);
    if (ctx != nullptr) {
        ctx->TeardownTransactionLookupCache(this, true);
    }
    // The root data is rolled back by its own records; the copy in memory
    // follows it.
    m_sizes = sizes;
}

// Saves the present sizes and a reference to the stream for an abort. It must be called before the
// change it covers; afterwards it would save the new sizes.
Result CmsStream::RegisterAllocationUndo(CmsTrCtx* ctx) {
    if (ctx == nullptr || (ctx->Flags & kRefs3CtxRedo) != 0) {
        return api::kOk;
    }
    // One record at the level of the change it follows: a record in a
    // top-level action goes with the action, whose commit makes its changes
    // final.
    SmsUndoRecord* record = ctx->AllocateUndo(m_table, kRefs3UndoStreamAllocation,
                                              uint32_t(sizeof(StreamAllocationUndo)), 0);
    if (record == nullptr) {
        return REFS_ERROR(ctx->Log(), api::kErrNoMemory, kSource);
    }
    // There is no payload to fill in, so no reference is taken either; EndAllocationUndo skips
    // markers in the same way.
    if (IsRefs3UndoMarker(record)) {
        return api::kOk;
    }
    const StreamAllocationUndo payload{this, m_sizes};
    // Taken only once the record is sure to exist, so the failures above have nothing to give
    // back.
    AddRef();
    std::memcpy(record->Data, &payload, sizeof(payload));
    ctx->FormatUndoRecord(record, nullptr, nullptr);
    return api::kOk;
}

}  // namespace VOZD
