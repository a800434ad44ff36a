// Integrity streams: the checksums kept in a stream's runs, the state of a
// range of the stream (allocated, valid, shared, on another tier, unbacked,
// ghosted) and its change, and the stream's integrity setting.
//
// Every change to a run made in place on its pinned page records the row's
// image first (undo 7), so an aborted transaction finds its runs exactly as
// they were; the records of operations 30 and 32 carry a counted stream
// reference and drop what the stream's lookup caches knew of the range.
#include <algorithm>
#include <cstring>

#include "vozd/src/refs/refs1_bptree_undo.h"
#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/refs3_container.h"
#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/refs3_index.h"
#include "vozd/src/refs/refs3/refs3_page.h"
#include "vozd/src/refs/refs3/refs3_record.h"
#include "vozd/src/refs/refs3/refs3_refcount.h"
#include "vozd/src/refs/refs3/refs3_rows.h"
#include "vozd/src/refs/refs3/refs3_stream.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"

namespace VOZD {

namespace {

// The 12-byte key of a run row {first virtual cluster, count}; {cluster, 1}
// finds the run that holds a cluster.
struct RunKeyBytes {
    uint64_t Cluster;
    uint32_t Count;
    // Only kRefs3RunKeyLength bytes are handed to the table as the key, so this field fills the
    // struct up to its alignment and takes no part in the search.
    uint32_t Padding;
};

}  // namespace

// Pins the run that holds the cluster or, when none does, the next run above it; *holds tells the
// two apart. With runs [10, 20) and [30, 40), cluster 15 pins the first with true, 25 pins the
// second with false, and 40 answers kNtNoMoreMatches. A plain failure leaves *holds unset, so read
// it only after kOk.
Result CmsStream::RunPin::At(CmsBPlusTable* table, uint64_t cluster, bool write, bool* holds) {
    Release();
    m_table = table;
    if (table == nullptr) {
        return api::kNtInvalidParameter;
    }
    RunKeyBytes key{cluster, 1, 0};
    const CmsKey k{kRefs3RunKeyLength, reinterpret_cast<const uint8_t*>(&key)};
    Result st = table->PinRow(m_ctx, &k, write ? kRefs3FindWrite : 0, &m_row, &m_stack, nullptr);
    if (st == api::kOk) {
        m_pinned = true;
        *holds = true;
        return Check();
    }
    // The same stack serves the next search, so whatever the failed lookup left in it is cleaned
    // up first.
    m_ctx->CleanupLookupStack(&m_stack);
    if (st != api::kNtNotFound) {
        return st;
    }
    st = table->PinNextRow(m_ctx, &k, kRefs3EnumForward, 0, &m_row, &m_stack, nullptr);
    // Running out of rows becomes kNtNoMoreMatches, which the walks over a stream take as their
    // normal end; other statuses reach the caller unchanged.
    if (st != api::kOk) {
        m_ctx->CleanupLookupStack(&m_stack);
        return st == api::kNtNotFound ? api::kNtNoMoreMatches : st;
    }
    m_pinned = true;
    *holds = false;
    st = Check();
    // The step forward was made without kRefs3FindWrite. A reader is done with it, but a writer
    // must reach the same row again through a lookup that asks for writing.
    if (st != api::kOk || !write) {
        return st;
    }
    // The next run, again for writing.
    const uint64_t first = Run()->FirstVirtualCluster;
    bool again = false;
    // The key is now the first cluster of a run just seen, so the direct lookup should find it,
    // and anything else means a damaged table. The cluster was copied out beforehand because this
    // call begins by releasing the pin. *holds goes back to false since the cluster first asked
    // for still lies in no run.
    st = At(table, first, true, &again);
    *holds = false;
    if (st == api::kOk && !again) {
        return api::kNtDiskCorrupt;
    }
    return st;
}

// The length is tested before the row is read as a run, and a malformed row is released at once.
// After kOk from At(), callers can therefore read Run() without testing its shape again.
Result CmsStream::RunPin::Check() {
    CFileSystemRefs* volume = m_ctx->Volume;
    if (m_row.Value == nullptr || m_row.ValueLength < sizeof(SmsRun) ||
        !Refs3RunIsWellFormed(volume, m_row.Value, m_row.ValueLength)) {
        Release();
        return api::kNtDiskCorrupt;
    }
    return api::kOk;
}

// May be called repeatedly, as the stack is cleaned up only while a row is pinned. A run pointer
// taken from this pin must not be used afterwards, so callers copy the run first if they still
// need it.
void CmsStream::RunPin::Release() {
    if (m_pinned) {
        m_ctx->CleanupLookupStack(&m_stack);
        m_pinned = false;
    }
    m_stack.Clear();
    m_row = CmsRow();
}

// Must come after At() and before the first store into the run, because the record takes the entry
// as it stands now. The whole stored entry is kept, so an abort brings back the header and the
// checksum entries together.
Result CmsStream::RunPin::RecordImage() {
    SmsIndexEntry* entry = m_stack.Entry;
    if (!m_pinned || entry == nullptr) {
        return api::kNtInvalidParameter;
    }
    SmsUndoRecord* record =
        m_ctx->AllocateUndo(m_table, kRefs3UndoUpdateEntry, entry->StoredLength(), 0);
    if (record == nullptr) {
        return api::kErrNoMemory;
    }
    m_ctx->FormatUndoRecord(record, &m_stack, entry);
    // The marker stands for no record at all, so nothing may be written into it. A real record for
    // a row at level 0 is flagged to be found by its key.
    if (!IsRefs3UndoMarker(record) && m_stack.Header != nullptr && m_stack.Header->Level == 0) {
        record->UndoFlags |= kRefs3UndoFindByKey;
    }
    return api::kOk;
}

// Callers store through the run pointer and not through the table's own methods, so the page's
// change counter has to be raised by hand after such a store.
void CmsStream::RunPin::Touched() {
    if (m_stack.Page != nullptr) {
        m_stack.Page->ModificationCount += 1;
    }
}

namespace {

constexpr const char* kSource = "fsrefs";

// A top-level action that is aborted unless the status says otherwise
// (none while the log is replayed).
class Action {
public:
    explicit Action(CmsTrCtx* ctx) : m_ctx(ctx) {}
    ~Action() { End(api::kNtUnsuccessful); }
    Action(const Action&) = delete;
    Action& operator=(const Action&) = delete;
    Result Begin();
    // Commits on success, else aborts; the first failure is the answer.
    Result End(Result status);

private:
    CmsTrCtx* m_ctx;
    SmsTopLevelAction* m_action = nullptr;
};

// The transaction's bypass bit while the flags ask for it.
class BypassScope {
public:
    BypassScope(CmsTrCtx* ctx, uint32_t flags);
    ~BypassScope();
    BypassScope(const BypassScope&) = delete;
    BypassScope& operator=(const BypassScope&) = delete;

private:
    CmsTrCtx* m_ctx;
    bool m_was;
};

Result Action::Begin() {
    // During log replay m_action stays null, and End() then just hands its status back. A second
    // Begin() on an open action changes nothing.
    if (m_action != nullptr || (m_ctx->Flags & kRefs3CtxRedo) != 0) {
        return api::kOk;
    }
    return m_ctx->BeginTopLevelAction(false, &m_action);
}

// The action pointer is cleared here, so the destructor's own End() does nothing after an explicit
// one. A return path that skips End() aborts through the destructor. A commit failure becomes the
// answer, while a failed abort stays behind the status that caused it.
Result Action::End(Result status) {
    if (m_action == nullptr) {
        return status;
    }
    const Result st = status == api::kOk ? m_ctx->CommitTopLevelAction(m_action)
                                         : m_ctx->AbortTopLevelAction(m_action);
    m_ctx->ReleaseTopLevelAction(m_action);
    m_action = nullptr;
    return status != api::kOk ? status : st;
}

BypassScope::BypassScope(CmsTrCtx* ctx, uint32_t flags) : m_ctx(ctx) {
    // The earlier state is kept so that a nested scope does not clear the bit for the scope around
    // it: if the bit was set on entry, the destructor leaves it set.
    m_was = (ctx->Flags & kRefs3CtxInAllocation) != 0;
    if ((flags & (kRefs3CowBypass4 | kRefs3CowBypass8)) != 0) {
        ctx->Flags |= kRefs3CtxInAllocation;
    }
}

BypassScope::~BypassScope() {
    if (!m_was) {
        m_ctx->Flags &= ~kRefs3CtxInAllocation;
    }
}

// The payloads of undo 30 and 32.
struct SmsStreamRangeUndo {
    CmsStream* Stream;  // one reference, dropped when the record goes
    uint64_t First;
    uint64_t Count;
    uint64_t Valid;  // 32 only: the state the change set
};
// Operation 30 stores only the first 24 bytes of this struct, so Valid has to stay the last field
// and the three before it must keep their places.
static_assert(sizeof(SmsStreamRangeUndo) == 32);

SmsStreamRangeUndo* PayloadOf(SmsUndoRecord* record) {
    // 24 bytes is the shorter of the two payloads, so the check admits both. A record of operation
    // 30 ends before Valid, and that field must not be read from it.
    if (record == nullptr || record->DataLength < 24 || record->Data == nullptr) {
        return nullptr;
    }
    return static_cast<SmsStreamRangeUndo*>(record->Data);
}

// The pointer in the payload is cleared before the reference is given back, so a second call on
// the same record finds null and cannot drop the reference twice.
void DropPayloadStream(SmsUndoRecord* record) {
    SmsStreamRangeUndo* payload = PayloadOf(record);
    if (payload != nullptr && payload->Stream != nullptr) {
        CmsStream* stream = payload->Stream;
        payload->Stream = nullptr;
        stream->Release();
    }
}

// Serves both operations: on commit the change stands, and the only thing left to undo is the
// reference taken when the record was written.
Result CommitStreamRangeUndo(CmsTrCtx*, SmsUndoRecord* record) {
    DropPayloadStream(record);
    return api::kOk;
}

// The row images of the change put the runs back; what the caches knew of
// the range goes.
Result AbortValidStateUndo(CmsTrCtx* ctx, SmsUndoRecord* record) {
    SmsStreamRangeUndo* payload = PayloadOf(record);
    if (payload == nullptr || payload->Stream == nullptr) {
        return api::kOk;
    }
    RANGE range{payload->First, payload->Count};
    // The stream is used while the record's reference still holds it. Dropping the reference first
    // could end the stream's life before its cache is cleaned.
    payload->Stream->RemoveRangeFromCache(ctx, &range);
    DropPayloadStream(record);
    return api::kOk;
}

// The record holds the range but no checksum values, so the old entries cannot be put back from
// it. The range gets match-all checksums instead, and the reference is dropped whether or not that
// works.
Result AbortInvalidateChecksumsUndo(CmsTrCtx* ctx, SmsUndoRecord* record) {
    SmsStreamRangeUndo* payload = PayloadOf(record);
    if (payload == nullptr || payload->Stream == nullptr) {
        return api::kOk;
    }
    const Result st = payload->Stream->MatchAllRange(ctx, RANGE{payload->First, payload->Count});
    DropPayloadStream(record);
    return st;
}

// Records operation 30 or 32 for the range, holding a reference on the
// stream. The marker (no records) is fine.
Result RecordStreamRangeUndo(CmsTrCtx* ctx, CmsStream* stream, REFS_UNDO_OPERATION operation,
                             const RANGE& range, bool valid) {
    const uint32_t bytes =
        operation == kRefs3UndoStreamValidState ? sizeof(SmsStreamRangeUndo) : 24;
    // The reference is taken last, after each step that can return early. A failed allocation or
    // the marker leaves no record that could drop a reference later, so none may be taken on those
    // paths.
    SmsUndoRecord* record = ctx->AllocateUndo(stream->ExtentTable(), operation, bytes, 0);
    if (record == nullptr) {
        return api::kErrNoMemory;
    }
    if (IsRefs3UndoMarker(record)) {
        return api::kOk;
    }
    SmsStreamRangeUndo payload{stream, range.Start, range.Length, valid ? 1u : 0u};
    ctx->FormatUndoRecord(record, nullptr, &payload);
    stream->AddRef();
    return api::kOk;
}

// Not the opposite of IsReal(): an unbacked or ghosted piece has no real cluster, yet is no hole
// either. SetRangeValidState() passes over holes only, so the valid bit of unbacked and ghosted
// pieces is still changed.
bool IsHole(const AllocationState& st) {
    return st.RealCluster == kRefs3HoleCluster && st.Unbacked == 0 && st.Ghosted == 0;
}

bool IsReal(const AllocationState& st) {
    return st.RealCluster != kRefs3HoleCluster;
}

// The record's attribute cleared and its standard information written; a
// failure keeps the attribute.
Result ClearIntegrityAttribute(CmsTrCtx* ctx, CFileReFsRecord* record) {
    const uint32_t was = record->Attributes;
    if ((was & kRefs3AttrIntegrity) == 0) {
        return api::kOk;
    }
    record->Attributes = was & ~kRefs3AttrIntegrity;
    const Result st = record->RefsUpdateStandardInformation(ctx);
    if (st != api::kOk) {
        record->Attributes = was;
    }
    return st;
}

// Clusters of the piece inside [pos, end).
uint64_t PieceOf(const AllocationState& st, uint64_t pos, uint64_t end) {
    // Needs pos < end, as the difference is unsigned. A piece of 50 clusters at 100 with end 120
    // gives 20. Zero can then come only from an empty lookup answer, which callers turn into
    // kErrInvalid because their loops would never move on.
    return std::min(st.Count, end - pos);
}

}  // namespace

// Walks the range run by run and gives each checksummed run match-all entries for the part inside
// the range. Holes cost nothing, since the pin lands on the next run. A missing table or an empty
// range counts as success with nothing to do.
Result CmsStream::MatchAllRange(CmsTrCtx* ctx, const RANGE& range) {
    CmsBPlusTable* table = m_table;
    CFileSystemRefs* volume = Volume();
    if (table == nullptr || volume == nullptr || range.Length == 0) {
        return api::kOk;
    }
    const uint32_t shift = volume->GetClusterShift();
    const uint64_t end = range.Start + range.Length;
    uint64_t pos = range.Start;
    RunPin pin(ctx);
    Result status = api::kOk;
    while (pos < end) {
        bool holds = false;
        Result st = pin.At(table, pos, true, &holds);
        if (st == api::kNtNoMoreMatches) {
            break;
        }
        if (st != api::kOk) {
            status = st;
            break;
        }
        SmsRun* run = pin.Run();
        // The run's fields are packed: copied before they are compared.
        const uint64_t first = run->FirstVirtualCluster;
        // When no run holds pos, the pin may have landed on a run beyond the range, which must be
        // left alone.
        if (first >= end) {
            break;
        }
        const uint64_t runEnd = Refs3RunEnd(*run);
        const SmsChecksumFamily* family = StreamChecksumFamilyOf(run->ChecksumKind());
        if (run->ChecksumKind() != kRefs3ChecksumNone && family != nullptr) {
            // Only the overlap is touched: for the range [15, 35) and the run [10, 20) this is
            // [15, 20), and the entries of clusters 10 to 14 keep their values.
            const uint64_t a = std::max(pos, first);
            const uint64_t b = std::min(end, runEnd);
            const uint32_t chunk = family->GetChecksumChunkShift(volume);
            // Entries count chunks from the run's start, not from the stream's. With a cluster
            // shift of 16 and a chunk shift of 14, two clusters into the run are 131072 bytes, so
            // the index is 8.
            const uint32_t index = uint32_t(((a - first) << shift) >> chunk);
            family->SetMatchallChecksumStream(volume, index, run, uint32_t((b - a) << shift));
            pin.Touched();
        }
        // The walk moves on by at least one cluster, whatever end the run reports, so the loop
        // cannot stand still.
        pos = std::max(runEnd, pos + 1);
        pin.Release();
    }
    RANGE drop = range;
    // The cache is cleaned even after a failed walk, because runs before the failure have already
    // changed. The walk's own failure takes precedence in the answer.
    const Result removed = RemoveRangeFromCache(ctx, &drop);
    return status != api::kOk ? status : removed;
}

Result CmsStream::RecordRangeUndo(CmsTrCtx* ctx, uint32_t operation, const RANGE& range,
                                  bool valid) {
    return RecordStreamRangeUndo(ctx, this, REFS_UNDO_OPERATION(operation), range, valid);
}

void CmsStream::InstallIntegrityUndoHandlers() {
    // The two operations differ only in their abort handler. These must be in place before a
    // transaction holding such records ends, or the stream references in the records are not
    // returned.
    CmsUndoDispatch::SetHandler(
        kRefs3UndoStreamChecksums,
        SmsUndoHandler{nullptr, AbortInvalidateChecksumsUndo, CommitStreamRangeUndo});
    CmsUndoDispatch::SetHandler(
        kRefs3UndoStreamValidState,
        SmsUndoHandler{nullptr, AbortValidStateUndo, CommitStreamRangeUndo});
}

// ---- range states ----

Result CmsStream::GetRangeState(CmsTrCtx* ctx, const RANGE* range, bool* allocated, bool* valid,
                                bool* shared, bool* otherTier, bool* unbacked, bool* sixth,
                                bool* ghosted) {
    // Allocated and valid speak for the whole range, so they start true and one contrary piece
    // clears them. The others ask whether some piece has the property, so they start false and one
    // piece sets them. An empty range therefore reports allocated and valid.
    bool a = true;
    bool v = true;
    bool s = false;
    bool o = false;
    bool u = false;
    bool g = false;
    Result status = api::kOk;
    CFileSystemRefs* volume = Volume();
    // The last test catches a range whose end wraps past 64 bits. On a bad argument the loop below
    // does not run, but the outputs are still written.
    if (range == nullptr || volume == nullptr || range->Start + range->Length < range->Start) {
        status = api::kNtInvalidParameter;
    }
    const uint64_t end = status == api::kOk ? range->Start + range->Length : 0;
    const bool tiers = (volume != nullptr && (volume->GetVolumeFlags() & 0x8) != 0);
    for (uint64_t pos = status == api::kOk ? range->Start : 0; pos < end;) {
        AllocationState st{};
        status = LookupAllocation(ctx, pos, false, &st);
        if (status != api::kOk) {
            a = false;
            break;
        }
        const uint64_t n = PieceOf(st, pos, end);
        if (n == 0) {
            status = api::kErrInvalid;
            break;
        }
        if (!IsReal(st)) {
            a = false;
            u = u || st.Unbacked != 0;
            g = g || st.Ghosted != 0;
        }
        if (st.Valid == 0) {
            v = false;
        }
        // SharedIn() resets its answer on entry, so it must not be asked again once a shared piece
        // was found; the test of s also saves the remaining walks over the reference counts.
        if (!s && IsReal(st) && (m_flags & kRefs3StreamNoSharingChecks) == 0) {
            status = SharedIn(ctx, volume, RANGE{st.RealCluster, n}, &s);
            if (status != api::kOk) {
                break;
            }
        }
        // The tier is asked for by real cluster, so pieces without one are passed over. One piece
        // away from the volume's default tier settles the answer for the range.
        if (!o && IsReal(st) && tiers &&
            (m_flags & (kRefs3StreamContainersStationary | kRefs3StreamNoSharingChecks)) == 0) {
            const TIER_MEDIA_TYPE tier =
                volume->GetStorageTierForRange(ctx, RANGE{st.RealCluster, n});
            o = tier != volume->GetDefaultTier();
        }
        if (!a && !v && s && o) {
            break;
        }
        pos += n;
    }
    // Each output is optional and is written after a failure too, when it covers only the pieces
    // seen so far, so the status has to be looked at first.
    if (allocated != nullptr) {
        *allocated = a;
    }
    if (valid != nullptr) {
        *valid = v;
    }
    if (shared != nullptr) {
        *shared = s;
    }
    if (otherTier != nullptr) {
        *otherTier = o;
    }
    if (unbacked != nullptr) {
        *unbacked = u;
    }
    if (sixth != nullptr) {
        *sixth = false;
    }
    if (ghosted != nullptr) {
        *ghosted = g;
    }
    return status;
}

Result CmsStream::MsGetRangeState(CmsTrCtx* ctx, const RANGE* range, bool* allocated, bool* valid,
                                  bool* shared, bool* otherTier, bool* unbacked, bool* sixth,
                                  bool* ghosted) {
    // An action reads the context's flags as soon as it begins, so a call without a context goes
    // straight to the plain query.
    if (ctx == nullptr) {
        return GetRangeState(ctx, range, allocated, valid, shared, otherTier, unbacked, sixth,
                             ghosted);
    }
    Action action(ctx);
    Result st = action.Begin();
    if (st == api::kOk) {
        st = GetRangeState(ctx, range, allocated, valid, shared, otherTier, unbacked, sixth,
                           ghosted);
    }
    return action.End(st);
}

// Answers for real clusters, not for clusters of the stream. A count of zero means not shared, and
// the first range with another count ends the walk. A volume without reference counts shares
// nothing.
Result CmsStream::SharedIn(CmsTrCtx* ctx, CFileSystemRefs* volume, const RANGE& real,
                           bool* shared) {
    *shared = false;
    CmsBlockRefcount* refcount = volume != nullptr ? volume->GetBlockRefcount() : nullptr;
    if (refcount == nullptr || real.Length == 0) {
        return api::kOk;
    }
    uint64_t pos = real.Start;
    const uint64_t end = real.Start + real.Length;
    while (pos < end) {
        RANGE part{};
        uint16_t count = 0;
        const Result st = refcount->GetNextRange(ctx, RANGE{pos, end - pos}, &part, &count);
        if (st != api::kOk) {
            return st;
        }
        if (count != 0) {
            *shared = true;
            return api::kOk;
        }
        // An empty part would leave pos where it is, so the walk ends here with the answer not
        // shared.
        if (part.Length == 0) {
            break;
        }
        pos += std::min(part.Length, end - pos);
    }
    return api::kOk;
}

// Translates each piece of the range to its real clusters and asks SharedIn() about them. Holes
// and other pieces without a real cluster never count as shared, nor does any piece of a stream
// that carries kRefs3StreamNoSharingChecks.
Result CmsStream::IsRangeShared(CmsTrCtx* ctx, const RANGE* range, bool* shared) {
    if (range == nullptr || shared == nullptr) {
        return api::kNtInvalidParameter;
    }
    *shared = false;
    const uint64_t end = range->Start + range->Length;
    for (uint64_t pos = range->Start; pos < end;) {
        AllocationState st{};
        Result r = LookupAllocation(ctx, pos, false, &st);
        if (r != api::kOk) {
            return r;
        }
        const uint64_t n = PieceOf(st, pos, end);
        if (n == 0) {
            return api::kErrInvalid;
        }
        if (IsReal(st) && (m_flags & kRefs3StreamNoSharingChecks) == 0) {
            r = SharedIn(ctx, Volume(), RANGE{st.RealCluster, n}, shared);
            // The answer has to be returned at once: SharedIn() clears *shared on entry, so a
            // later unshared piece would overwrite it.
            if (r != api::kOk || *shared) {
                return r;
            }
        }
        pos += n;
    }
    return api::kOk;
}

Result CmsStream::MsIsRangeShared(CmsTrCtx* ctx, const RANGE* range, bool* shared) {
    if (ctx == nullptr) {
        return IsRangeShared(ctx, range, shared);
    }
    Action action(ctx);
    Result st = action.Begin();
    if (st == api::kOk) {
        st = IsRangeShared(ctx, range, shared);
    }
    return action.End(st);
}

// One piece that is not valid decides the answer and ends the walk. An empty range is valid, and
// after a failed lookup *valid may still be true, so check the status first.
Result CmsStream::IsRangeValid(CmsTrCtx* ctx, const RANGE* range, bool* valid) {
    if (range == nullptr || valid == nullptr) {
        return api::kNtInvalidParameter;
    }
    *valid = true;
    const uint64_t end = range->Start + range->Length;
    for (uint64_t pos = range->Start; pos < end;) {
        AllocationState st{};
        const Result r = LookupAllocation(ctx, pos, false, &st);
        if (r != api::kOk) {
            return r;
        }
        const uint64_t n = PieceOf(st, pos, end);
        if (n == 0) {
            return api::kErrInvalid;
        }
        if (st.Valid == 0) {
            *valid = false;
            return api::kOk;
        }
        pos += n;
    }
    return api::kOk;
}

// The mirror of IsRangeValid(): the answer starts false and the first ghosted piece sets it, so an
// empty range is not ghosted.
Result CmsStream::IsRangeGhosted(CmsTrCtx* ctx, const RANGE* range, bool* ghosted) {
    if (range == nullptr || ghosted == nullptr) {
        return api::kNtInvalidParameter;
    }
    *ghosted = false;
    const uint64_t end = range->Start + range->Length;
    for (uint64_t pos = range->Start; pos < end;) {
        AllocationState st{};
        const Result r = LookupAllocation(ctx, pos, false, &st);
        if (r != api::kOk) {
            return r;
        }
        const uint64_t n = PieceOf(st, pos, end);
        if (n == 0) {
            return api::kErrInvalid;
        }
        if (st.Ghosted != 0) {
            *ghosted = true;
            return api::kOk;
        }
        pos += n;
    }
    return api::kOk;
}

// ---- valid state ----

Result CmsStream::GenerateInvalidateChecksumsUndo(CmsTrCtx* ctx, const RANGE* range) {
    // Writes the undo record only; changing the checksums remains with the caller. If the
    // transaction aborts, the range ends up with match-all entries through MatchAllRange().
    if (ctx == nullptr || range == nullptr || m_table == nullptr) {
        return api::kNtInvalidParameter;
    }
    const Result st = RecordStreamRangeUndo(ctx, this, kRefs3UndoStreamChecksums, *range, false);
    return st == api::kOk ? st : REFS_ERROR(ctx->Log(), st, kSource);
}

// One run [s, e) inside the piece: its valid bit changed.
Result CmsStream::ChangeRunValidState(CmsTrCtx* ctx, uint64_t cluster, bool valid,
                                      uint64_t* runEnd) {
    const bool replaying = (ctx->Flags & kRefs3CtxRedo) != 0;
    RunPin pin(ctx);
    bool holds = false;
    Result st = pin.At(m_table, cluster, true, &holds);
    if (st != api::kOk) {
        return st;
    }
    // Nothing to change at this cluster. The start of the next run goes back as the end, so the
    // caller's loop steps over the gap in one move.
    if (!holds) {
        *runEnd = pin.Run()->FirstVirtualCluster;
        return api::kOk;
    }
    SmsRun* run = pin.Run();
    const RANGE runRange{run->FirstVirtualCluster, run->ClusterCount};
    *runEnd = Refs3RunEnd(*run);
    const uint8_t kind = ChecksumKind();
    CFileSystemRefs* volume = Volume();
    // Clearing the bit, replaying the log, or a run without checksums in a stream without them
    // needs no new entries, so one bit is enough. Making a run valid in a checksummed stream does
    // need entries of the stream's kind, and the row is then deleted and inserted again.
    if (!valid || replaying || (kind == kRefs3ChecksumNone && !Refs3RunIsChecksummed(*run))) {
        // In place: the bit alone (a stream without checksums keeps runs of
        // kind 0, whose header the bit does not change).
        st = pin.RecordImage();
        if (st != api::kOk) {
            return st;
        }
        if (valid) {
            run->Flags |= kRefs3RunValid;
        } else {
            run->Flags &= uint16_t(~kRefs3RunValid);
        }
        pin.Touched();
    } else {
        // The run again, of the table's kind, valid, with match-all
        // checksums: written data of any kind reads.
        SmsRun copy = *run;
        // The trailer lies in the pinned row, so its fields are copied before the release below.
        // Afterwards the pointer is only compared with null and must not be followed.
        const SmsGhostTrailer* trailer = Refs3RunGhostTrailer(volume, *run, pin.Row().ValueLength);
        SmsRecallMetadataHeader ghost{};
        if (trailer != nullptr) {
            ghost = SmsRecallMetadataHeader{trailer->First, trailer->Second, trailer->AllOnes,
                                            trailer->ExtraLength};
        }
        pin.Release();
        // The old row has to go first, since the new one covers the same clusters. Its unbacked
        // state and ghost data exist nowhere else by then, which is why both are carried over into
        // the insert.
        st = DeleteRunRow(ctx, copy);
        if (st != api::kOk) {
            return st;
        }
        SmsRunInsert insert{};
        insert.Range = SRANGE{copy.FirstVirtualCluster, copy.ClusterCount};
        insert.FirstContainerCluster = copy.FirstContainerCluster;
        insert.ChecksumKind = kind;
        insert.Valid = true;
        insert.Unbacked = Refs3RunIsUnbacked(copy);
        insert.MatchAll = kind != kRefs3ChecksumNone;
        insert.Ghost = trailer != nullptr ? &ghost : nullptr;
        insert.InsertHint = kRefs3RunInsertHint;
        st = InsertRun(ctx, insert);
        if (st != api::kOk) {
            return st;
        }
    }
    (void)volume;
    // Replay writes no undo records. Outside replay this one goes in after the rows have changed;
    // if it fails, the action of SetRangeValidState() aborts and takes the row changes back.
    if (!replaying) {
        st = RecordStreamRangeUndo(ctx, this, kRefs3UndoStreamValidState, runRange, valid);
        if (st != api::kOk) {
            return st;
        }
    }
    RANGE drop = runRange;
    return RemoveRangeFromCache(ctx, &drop);
}

// Looks the range up piece by piece, cuts the rows at both ends of a piece, then changes the runs
// between. Clearing [10, 30) of one valid run [0, 100) splits at 10 and at 30 and changes only the
// middle row. Everything happens in one action, so a failure halfway leaves no part of the range
// changed.
Result CmsStream::SetRangeValidState(CmsTrCtx* ctx, uint32_t flags, const RANGE* range,
                                     bool valid) {
    if (ctx == nullptr || range == nullptr || m_table == nullptr ||
        range->Start + range->Length < range->Start) {
        return api::kNtInvalidParameter;
    }
    const bool replaying = (ctx->Flags & kRefs3CtxRedo) != 0;
    Action action(ctx);
    Result status = replaying ? api::kOk : action.Begin();
    if (status == api::kOk) {
        status = m_table->EnterTree(ctx);
    }
    {
        // This scope closes with the block, so the bypass bit is back to its earlier state before
        // the action is committed or aborted.
        BypassScope bypass(ctx, flags);
        const uint64_t end = range->Start + range->Length;
        for (uint64_t pos = range->Start; status == api::kOk && pos < end;) {
            AllocationState st{};
            status = LookupAllocation(ctx, pos, valid, &st);
            if (status != api::kOk) {
                break;
            }
            const uint64_t n = PieceOf(st, pos, end);
            if (n == 0) {
                status = api::kErrInvalid;
                break;
            }
            // A piece already in the wanted state is left alone, so repeating a call splits no
            // rows and writes no undo records.
            if (IsHole(st) || (st.Valid != 0) == valid) {
                pos += n;
                continue;
            }
            // The piece as whole runs.
            uint64_t unused = 0;
            // The valid bit belongs to a whole row. Without these two cuts the change would spread
            // to clusters of the same run outside the range.
            status = SplitRun(ctx, pos, true, true, true, &unused);
            if (status == api::kOk) {
                status = SplitRun(ctx, pos + n, false, true, true, &unused);
            }
            // The piece may consist of several rows, so each call reports where its run ended and
            // the loop goes on from there.
            for (uint64_t c = pos; status == api::kOk && c < pos + n;) {
                uint64_t next = c;
                status = ChangeRunValidState(ctx, c, valid, &next);
                if (status == api::kOk && next <= c) {
                    // No run holds c any more (a hole the split left): past it.
                    next = next == c ? c + 1 : pos + n;
                }
                c = next;
            }
            pos += n;
        }
    }
    if (status != api::kOk) {
        REFS_ERROR(ctx->Log(), status, kSource);
    }
    // In replay no action was begun, so the status is returned as it is.
    return replaying ? status : action.End(status);
}

// ---- checksums ----

Result CmsStream::UpdateChecksumsInPlace(CmsTrCtx* ctx, SmsLookupStack* stack, SmsRun* run,
                                         const SmsChecksumBlob* blob, const void* data,
                                         uint32_t blobIndex, uint32_t, uint32_t runChunkIndex,
                                         uint32_t bytes, uint32_t, bool matchAll) {
    // Works on a run the caller has pinned for writing and whose image is already recorded, as the
    // stores below go straight into the page. The entries come from the blob if there is one, else
    // from match-all, else are computed from the data; with none of these they stay as they are.
    CFileSystemRefs* volume = Volume();
    if (ctx == nullptr || run == nullptr || volume == nullptr) {
        return api::kNtInvalidParameter;
    }
    const SmsChecksumFamily* family = StreamChecksumFamilyOf(run->ChecksumKind());
    if (family == nullptr) {
        return api::kNtDiskCorrupt;
    }
    // Only a run that is about to become valid needs the state record and the cache cleaning.
    // Cached answers would otherwise go on calling it not valid after the bit below is set.
    if (!Refs3RunIsValid(*run)) {
        Result st = RecordStreamRangeUndo(ctx, this, kRefs3UndoStreamValidState,
                                          RANGE{run->FirstVirtualCluster, run->ClusterCount}, true);
        if (st != api::kOk) {
            return st;
        }
        RANGE drop{run->FirstVirtualCluster, run->ClusterCount};
        st = RemoveRangeFromCache(ctx, &drop);
        if (st != api::kOk) {
            return st;
        }
    }
    run->Flags |= kRefs3RunValid;
    Result st = api::kOk;
    if (run->ChecksumKind() != kRefs3ChecksumNone) {
        // The entries the bytes need must lie inside the run's area.
        const uint32_t chunkShift = family->GetChecksumChunkShift(volume);
        const uint32_t width = 1u << family->GetChecksumShift(volume);
        const uint64_t chunks = (uint64_t{bytes} + (uint64_t{1} << chunkShift) - 1) >> chunkShift;
        // Checked in 64 bits before anything is written, so a bad index cannot run past the row.
        // With a chunk shift of 12, 5000 bytes round up to 2 chunks; at index 3 with entries of 4
        // bytes the area must hold (3 + 2) * 4 = 20 bytes.
        if ((uint64_t{runChunkIndex} + chunks) * width >
            Refs3RunChecksumBytes(volume, uint8_t(run->ChecksumKind()), run->ClusterCount)) {
            return api::kNtDiskCorrupt;
        }
        if (blob != nullptr) {
            st = family->CopyChecksum(volume, blobIndex, blob->Entries(), bytes, runChunkIndex,
                                      run->Entries());
        } else if (matchAll) {
            st = family->SetMatchallChecksumStream(volume, runChunkIndex, run, bytes);
        } else if (data != nullptr) {
            st = family->GenerateChecksum(volume, data, bytes, runChunkIndex, run->Entries());
        }
    }
    // Does what RunPin::Touched() does, for a caller that passes its lookup stack; without one the
    // page's counter is left alone.
    if (stack != nullptr && stack->Page != nullptr) {
        stack->Page->ModificationCount += 1;
    }
    return st;
}

// The range must lie wholly inside the run. Only the entries are written: the valid bit, the undo
// record and the page's change counter are not touched here. A stream without checksums or a null
// source is a success that copies nothing.
Result CmsStream::CopyChecksumIntoRun(CmsTrCtx* ctx, SmsRun* run, const void* checksums,
                                      const SRANGE* range) {
    CFileSystemRefs* volume = Volume();
    if (ctx == nullptr || run == nullptr || range == nullptr || volume == nullptr ||
        range->Start < run->FirstVirtualCluster ||
        range->Start + range->Length > Refs3RunEnd(*run)) {
        return api::kNtInvalidParameter;
    }
    const SmsChecksumFamily* family = StreamChecksumFamilyOf(ChecksumKind());
    if (family == nullptr || ChecksumKind() == kRefs3ChecksumNone || checksums == nullptr) {
        return api::kOk;
    }
    const uint32_t shift = volume->GetClusterShift();
    const uint32_t chunkShift = family->GetChecksumChunkShift(volume);
    // For a run starting at cluster 100 and a range starting at 104, a cluster shift of 12 and a
    // chunk shift of 14 give 16384 >> 14, so the copy begins at entry 1. The source is read from
    // its own entry 0.
    const uint32_t index =
        uint32_t(((range->Start - run->FirstVirtualCluster) << shift) >> chunkShift);
    const uint32_t bytes = uint32_t(uint64_t{range->Length} << shift);
    const uint32_t width = 1u << family->GetChecksumShift(volume);
    if ((uint64_t{index} + (uint64_t{bytes} >> chunkShift)) * width >
        Refs3RunChecksumBytes(volume, uint8_t(run->ChecksumKind()), run->ClusterCount)) {
        return api::kNtDiskCorrupt;
    }
    return family->CopyChecksum(volume, 0, checksums, bytes, index, run->Entries());
}

// Re-lays the part [a, b) of the run at `cluster` out as a run of `kind`,
// not valid, at the same container clusters; the parts outside keep what
// they had.
Result CmsStream::RelayRunForKind(CmsTrCtx* ctx, uint64_t cluster, uint64_t a, uint64_t b,
                                  uint8_t kind) {
    RunPin pin(ctx);
    bool holds = false;
    Result st = pin.At(m_table, cluster, false, &holds);
    if (st != api::kOk) {
        return st;
    }
    if (!holds) {
        return api::kOk;
    }
    // The header is copied because the splits and the delete below change the very row that is
    // pinned here.
    const SmsRun run = *pin.Run();
    pin.Release();
    const uint64_t s = run.FirstVirtualCluster;
    const uint64_t e = Refs3RunEnd(run);
    // Suppose the run is [100, 200) and the wanted part [120, 150): the rows are cut at 120 and
    // 150, and [100, 120) and [150, 200) stay as they were.
    const uint64_t from = std::max(a, s);
    const uint64_t to = std::min(b, e);
    uint64_t unused = 0;
    // Whole rows inside [from, to): the outer parts stay as rows of their own.
    if (s < from) {
        st = SplitRun(ctx, from, true, true, true, &unused);
    }
    if (st == api::kOk && to < e) {
        st = SplitRun(ctx, to, false, true, true, &unused);
    }
    if (st != api::kOk) {
        return st;
    }
    // The inner part is deleted and inserted again with the wanted kind.
    SmsRun inner = run;
    // After the cuts the row in the table starts at from and has the shorter count, so the copy
    // must be brought into line before it can name the row to delete.
    inner.FirstVirtualCluster = from;
    inner.ClusterCount = uint32_t(to - from);
    st = DeleteRunRow(ctx, inner);
    if (st != api::kOk) {
        return st;
    }
    SmsRunInsert insert{};
    insert.Range = SRANGE{from, uint32_t(to - from)};
    // The data does not move. If the run began at container cluster 5000 and the part starts 20
    // clusters in, the new row points at 5020.
    insert.FirstContainerCluster = run.FirstContainerCluster + (from - s);
    insert.ChecksumKind = kind;
    // The new row has no checksums for its data yet. It becomes valid when
    // UpdateChecksumsInPlace() fills in the entries.
    insert.Valid = false;
    insert.InsertHint = kRefs3RunInsertHint;
    st = InsertRun(ctx, insert);
    if (st != api::kOk) {
        return st;
    }
    RANGE drop{from, to - from};
    return RemoveRangeFromCache(ctx, &drop);
}

// Walks the runs under the byte range and brings each real one to the wanted kind with fresh
// entries. Holes and runs without real clusters are stepped over, but data and blob still advance
// across them, because both are laid out from offset. A null kind means the stream's own.
Result CmsStream::GenerateChecksumForRange(CmsTrCtx* ctx, uint32_t flags, const uint64_t& offset,
                                           const SmsChecksumBlob* blob, uint32_t, const void* data,
                                           uint32_t length, const uint8_t* kind, bool matchAll,
                                           bool markContainers) {
    CFileSystemRefs* volume = Volume();
    if (ctx == nullptr || m_table == nullptr || volume == nullptr) {
        return api::kNtInvalidParameter;
    }
    const uint8_t wanted = kind != nullptr ? *kind : ChecksumKind();
    if (wanted == kRefs3ChecksumNone || length == 0) {
        return api::kOk;
    }
    const SmsChecksumFamily* family = StreamChecksumFamilyOf(wanted);
    if (family == nullptr) {
        return api::kNtInvalidParameter;
    }
    const uint32_t shift = volume->GetClusterShift();
    const uint64_t mask = (uint64_t{1} << shift) - 1;
    const uint32_t chunkShift = family->GetChecksumChunkShift(volume);
    if ((offset & ((uint64_t{1} << chunkShift) - 1)) != 0) {
        // Checksums cover whole chunks from their start.
        return REFS_ERROR(ctx->Log(), api::kNtInvalidParameter, kSource);
    }
    // Bytes become clusters, with the end rounded up. At a cluster shift of 12, offset 8192 and
    // length 5000 give first 2 and end 17287 >> 12 = 4, so clusters 2 and 3 are covered.
    const uint64_t first = offset >> shift;
    const uint64_t end = (offset + length + mask) >> shift;
    BypassScope bypass(ctx, flags);
    Result status = m_table->EnterTree(ctx);
    const auto* bytes = static_cast<const uint8_t*>(data);
    uint64_t done = 0;  // bytes of the data behind us
    uint32_t blobIndex = 0;
    RunPin pin(ctx);
    while (status == api::kOk && done < length) {
        const uint64_t position = offset + done;
        const uint64_t cluster = position >> shift;
        bool holds = false;
        status = pin.At(m_table, cluster, true, &holds);
        // No runs are left above this point, so the remaining bytes have nothing to carry
        // checksums and the call succeeds.
        if (status == api::kNtNoMoreMatches) {
            status = api::kOk;
            break;
        }
        if (status != api::kOk) {
            break;
        }
        SmsRun* run = pin.Run();
        if (run->FirstVirtualCluster >= end) {
            break;
        }
        if (!holds) {
            // A hole: its bytes have no checksums.
            const uint64_t skip = (run->FirstVirtualCluster << shift) - position;
            // The skip is cut off at the length because the next run may start beyond the data.
            // The blob index is then worked out again from done, so it stays in step with the
            // bytes passed over.
            done = std::min<uint64_t>(length, done + skip);
            blobIndex = uint32_t(done >> chunkShift);
            pin.Release();
            continue;
        }
        const uint64_t s = run->FirstVirtualCluster;
        const uint64_t e = Refs3RunEnd(*run);
        if (!Refs3RunIsReal(*run)) {
            done = std::min<uint64_t>(length, (e << shift) - offset);
            blobIndex = uint32_t(done >> chunkShift);
            pin.Release();
            continue;
        }
        const bool sameKind = run->ChecksumKind() == wanted;
        // A run of another kind has to be laid out again. So does a run that is not valid and
        // starts before the range, because the valid bit covers the whole row and would also vouch
        // for the clusters in front, whose checksums are not being made.
        if (!(sameKind && (Refs3RunIsValid(*run) || s >= first))) {
            // The pin goes before rows are split and deleted, and the run is looked up afresh
            // afterwards, since the old pointer no longer describes it.
            pin.Release();
            status = RelayRunForKind(ctx, cluster, first, end, wanted);
            if (status == api::kOk) {
                status = pin.At(m_table, cluster, true, &holds);
                if (status == api::kOk && (!holds || pin.Run()->ChecksumKind() != wanted)) {
                    status = api::kNtDiskCorrupt;
                }
            }
            if (status != api::kOk) {
                break;
            }
            run = pin.Run();
        }
        const uint64_t runStart = run->FirstVirtualCluster;
        const uint64_t runEnd = Refs3RunEnd(*run);
        // One turn stays inside one run. At position 8192 in a run [0, 3) with a cluster shift of
        // 12, at most 4096 bytes are left, and with a chunk shift of 12 the first entry is 2.
        const uint64_t piece = std::min<uint64_t>((runEnd << shift) - position, length - done);
        const uint32_t runChunk = uint32_t((position - (runStart << shift)) >> chunkShift);
        // The image must be taken before the update, which sets the valid bit and overwrites
        // entries in the pinned row.
        status = pin.RecordImage();
        if (status == api::kOk) {
            status = UpdateChecksumsInPlace(ctx, pin.Stack(), run, blob,
                                            bytes != nullptr ? bytes + done : nullptr, blobIndex, 0,
                                            runChunk, uint32_t(piece), flags, matchAll);
        }
        if (status == api::kOk && markContainers && volume->GetVolumeContainer() != nullptr) {
            // The container is told about the same clusters by their place there: three clusters
            // into a run that begins at 5000 is 5003. The count is rounded up so that a last,
            // partly filled cluster is included.
            const uint64_t c0 = run->FirstContainerCluster + ((position >> shift) - runStart);
            const uint64_t n = ((position + piece + mask) >> shift) - (position >> shift);
            status = volume->GetVolumeContainer()->SetContainerRangeValid(
                ctx, RANGE{c0, n}, true, wanted, runChunk, run->Entries(), false);
        }
        done += piece;
        blobIndex = uint32_t(done >> chunkShift);
        pin.Release();
    }
    if (status != api::kOk) {
        REFS_ERROR(ctx->Log(), status, kSource);
    }
    return status;
}

// Checks the data against the stored entries piece by piece and stops at the first failure. Pieces
// that are not real or not valid are passed over without a check, so kOk does not mean that each
// byte was compared.
Result CmsStream::VerifyOrRepairFromChecksum(CmsTrCtx* ctx, const uint64_t& offset,
                                             const void* data, uint32_t length, uint32_t flags) {
    CFileSystemRefs* volume = Volume();
    if (volume == nullptr || m_table == nullptr || (data == nullptr && length != 0)) {
        return api::kNtInvalidParameter;
    }
    if (ChecksumKind() == kRefs3ChecksumNone) {
        return api::kOk;
    }
    const uint32_t shift = volume->GetClusterShift();
    const auto* bytes = static_cast<const uint8_t*>(data);
    uint64_t done = 0;
    bool retried = false;
    RunPin pin(ctx);
    while (done < length) {
        const uint64_t position = offset + done;
        const uint64_t cluster = position >> shift;
        AllocationState st{};
        Result r = LookupAllocation(ctx, cluster, false, &st);
        // These shortages are tried once more before they are reported. The flag is cleared after
        // each finished piece, so every piece gets its own second attempt.
        if (r == api::kNtDiskFull || r == api::kNtNoMemory || r == api::kNtLogFull) {
            if (retried) {
                return r;
            }
            retried = true;
            continue;
        }
        if (r != api::kOk) {
            return r;
        }
        if (st.Count == 0) {
            return api::kErrInvalid;
        }
        const uint64_t pieceEnd = (cluster + st.Count) << shift;
        const uint64_t piece = std::min<uint64_t>(pieceEnd - position, length - done);
        if (IsReal(st) && st.Valid != 0) {
            // The run itself: the lookup answer may come from a cache.
            bool holds = false;
            // The run may be missing here although the lookup just called the piece valid. That is
            // tolerated unless bit 0x2 of the flags is set, and the same bit turns a run without
            // checksums into an error.
            r = pin.At(m_table, cluster, false, &holds);
            if (r != api::kOk && r != api::kNtNoMoreMatches) {
                return r;
            }
            if (r == api::kOk && holds) {
                const SmsRun* run = pin.Run();
                const SmsChecksumFamily* family = StreamChecksumFamilyOf(run->ChecksumKind());
                if (run->ChecksumKind() == kRefs3ChecksumNone || family == nullptr) {
                    if ((flags & 0x2) != 0) {
                        return REFS_ERROR(ctx != nullptr ? ctx->Log() : nullptr,
                                          api::kNtDriverInternalError, kSource);
                    }
                } else {
                    const uint32_t chunkShift = family->GetChecksumChunkShift(volume);
                    // Both the position and the entry index are taken relative to the run. A
                    // position inside a chunk is refused below, since an entry covers its chunk as
                    // a whole and cannot vouch for part of it.
                    const uint64_t inRun = position - (run->FirstVirtualCluster << shift);
                    const uint32_t width = 1u << family->GetChecksumShift(volume);
                    const uint64_t chunks = (piece + (uint64_t{1} << chunkShift) - 1) >> chunkShift;
                    const uint64_t index = inRun >> chunkShift;
                    if ((inRun & ((uint64_t{1} << chunkShift) - 1)) != 0 ||
                        (index + chunks) * width >
                            Refs3RunChecksumBytes(volume, uint8_t(run->ChecksumKind()),
                                                  run->ClusterCount)) {
                        return api::kNtInvalidParameter;
                    }
                    // The entries are copied: verify may store into match-all ones.
                    uint32_t mode = 1;
                    r = family->VerifyChecksum(
                        volume, bytes + done, uint32_t(piece), uint32_t(index),
                        const_cast<uint8_t*>(run->Entries()), nullptr, &mode);
                    if (r != api::kOk) {
                        return r;
                    }
                }
            } else if ((flags & 0x2) != 0) {
                return api::kNtDriverInternalError;
            }
            pin.Release();
        }
        done += piece;
        retried = false;
    }
    return api::kOk;
}

// The offset and *done are in bytes, while end is a cluster number. *done counts the bytes walked,
// including pieces for which nothing was generated. One call generates for at most 10000 pieces,
// so the caller has to compare *done with what it wanted and call again for the rest.
Result CmsStream::ReadAndGenerateChecksumForRange(CmsTrCtx* ctx, uint32_t flags, uint64_t offset,
                                                  const uint64_t& end, uint64_t* done,
                                                  const void* data, uint32_t length,
                                                  const uint8_t* kind) {
    CFileSystemRefs* volume = Volume();
    if (ctx == nullptr || volume == nullptr || done == nullptr) {
        return api::kNtInvalidParameter;
    }
    *done = 0;
    const uint32_t shift = volume->GetClusterShift();
    // An end of all ones means the whole stream and is replaced by the largest cluster bound of
    // the volume.
    const uint64_t bound = end == ~uint64_t{0} ? Refs3StreamClusterBound(volume) : end;
    const bool replaying = (ctx->CoreFlags & kRefs3CoreReplayingLog) != 0;
    const auto* bytes = static_cast<const uint8_t*>(data);
    uint32_t generated = 0;
    // position: the byte the walk stands at; the data starts at offset.
    for (uint64_t position = offset; (position >> shift) < bound && generated < 10000;) {
        const uint64_t cluster = position >> shift;
        AllocationState st{};
        const Result r = LookupAllocation(ctx, cluster, false, &st);
        if (r != api::kOk) {
            return r;
        }
        const uint64_t n = std::min(st.Count, bound - cluster);
        if (n == 0) {
            return api::kErrInvalid;
        }
        const uint64_t pieceBytes = ((cluster + n) << shift) - position;
        const uint64_t used = position - offset;
        // Outside replay only valid pieces still lacking checksums qualify, so a repeated walk
        // does not redo finished ones; replay takes every real piece. Once the data is used up the
        // walk goes on, but generates nothing more.
        if (IsReal(st) && ((st.Valid != 0 && st.Checksummed == 0) || replaying) && used < length) {
            const uint32_t take = uint32_t(std::min<uint64_t>(pieceBytes, length - used));
            const Result g = GenerateChecksumForRange(ctx, flags, position, nullptr, 0,
                                                      bytes != nullptr ? bytes + used : nullptr,
                                                      take, kind, false, false);
            if (g != api::kOk) {
                return g;
            }
            ++generated;
        }
        *done += pieceBytes;
        position += pieceBytes;
    }
    return api::kOk;
}

// ---- the integrity setting ----

Result CmsStream::SetIntegrityInformation(CmsTrCtx* ctx,
                                          const MINSTORE_INTEGRITY_INFORMATION_BUFFER* info) {
    if (ctx == nullptr || info == nullptr || m_table == nullptr) {
        return api::kNtInvalidParameter;
    }
    // Checked before anything is changed, so a refused call leaves the dirty range table, the
    // caches and the setting as they were.
    if ((m_flags & (kRefs3StreamPersistentCache | kRefs3StreamNoSharingChecks)) != 0) {
        return api::kNtNotSupported;
    }
    if (m_table->DirtyRangeTable() != nullptr) {
        const Result st = m_table->EmptyDirtyRangeTable(ctx);
        if (st != api::kOk) {
            return st;
        }
    }
    // Both caches hold answers made under the old setting, so they are emptied before the table
    // takes the new one.
    m_persistentCache.DeleteAll();
    ctx->TeardownTransactionLookupCache(this, true);
    return m_table->SetIntegrityInformation(ctx, info);
}

// Turns each checksummed run below the given cluster count into a run without checksums at the
// same place. The walk may be repeated, because runs already of kind none are stepped over.
Result CmsStream::InvalidateAllRanges(CmsTrCtx* ctx, const uint64_t& clusters,
                                      bool markContainers) {
    CFileSystemRefs* volume = Volume();
    if (ctx == nullptr || m_table == nullptr || volume == nullptr) {
        return api::kNtInvalidParameter;
    }
    const uint32_t shift = volume->GetClusterShift();
    RunPin pin(ctx);
    for (uint64_t pos = 0; pos < clusters;) {
        bool holds = false;
        Result st = pin.At(m_table, pos, false, &holds);
        if (st == api::kNtNoMoreMatches) {
            return api::kOk;
        }
        if (st != api::kOk) {
            return REFS_ERROR(ctx->Log(), st, kSource);
        }
        const SmsRun run = *pin.Run();
        if (run.FirstVirtualCluster >= clusters) {
            return api::kOk;
        }
        const uint64_t runEnd = Refs3RunEnd(run);
        if (run.ChecksumKind() == kRefs3ChecksumNone) {
            pin.Release();
            pos = runEnd;
            continue;
        }
        // Read while the row is still pinned and copied into ghost; after the release the pointer
        // only tells whether there was a trailer.
        const SmsGhostTrailer* trailer =
            Refs3RunGhostTrailer(volume, *pin.Run(), pin.Row().ValueLength);
        SmsRecallMetadataHeader ghost{};
        if (trailer != nullptr) {
            ghost = SmsRecallMetadataHeader{trailer->First, trailer->Second, trailer->AllOnes,
                                            trailer->ExtraLength};
        }
        pin.Release();
        // The action spans the delete, the container marking, the insert and the cache cleaning. A
        // failure between them cannot leave the run's clusters without a row.
        Action action(ctx);
        st = action.Begin();
        if (st == api::kOk) {
            st = DeleteRunRow(ctx, run);
        }
        if (st == api::kOk && markContainers && Refs3RunIsReal(run) &&
            volume->GetVolumeContainer() != nullptr) {
            st = volume->GetVolumeContainer()->SetContainerRangeValid(
                ctx, RANGE{run.FirstContainerCluster, run.ClusterCount}, false,
                uint8_t(run.ChecksumKind()), 0, nullptr, false);
        }
        if (st == api::kOk) {
            SmsRunInsert insert{};
            insert.Range = SRANGE{run.FirstVirtualCluster, run.ClusterCount};
            insert.FirstContainerCluster = run.FirstContainerCluster;
            insert.ChecksumKind = kRefs3ChecksumNone;
            // Only the checksums go. The valid and unbacked states and the ghost data are taken
            // from the old run, so reads see the same state as before.
            insert.Valid = Refs3RunIsValid(run);
            insert.Unbacked = Refs3RunIsUnbacked(run);
            insert.Ghost = trailer != nullptr ? &ghost : nullptr;
            insert.InsertHint = kRefs3RunInsertHint;
            st = InsertRun(ctx, insert);
        }
        if (st == api::kOk) {
            RANGE drop{run.FirstVirtualCluster, run.ClusterCount};
            st = RemoveRangeFromCache(ctx, &drop);
        }
        st = action.End(st);
        if (st != api::kOk) {
            // The first failure ends the walk, and the caller hears of it.
            return REFS_ERROR(ctx->Log(), st, kSource);
        }
        pos = runEnd;
    }
    (void)shift;
    return api::kOk;
}

// Only switching integrity off is carried out; a request to enable it is refused before any work.
// The steps run in order: sharing test, table setting, runs, and last the record's attribute, if a
// record was given.
Result CmsStream::RefsSetIntegrity(CmsTrCtx* ctx, CFileReFsRecord* record, uint8_t enable) {
    CFileSystemRefs* volume = Volume();
    if (ctx == nullptr || m_table == nullptr || volume == nullptr) {
        return api::kNtInvalidParameter;
    }
    if (enable != 0) {
        return api::kErrNotSupported;
    }
    const uint32_t shift = volume->GetClusterShift();
    const uint64_t mask = (uint64_t{1} << shift) - 1;
    // Rounds a partly used last cluster up: with a cluster shift of 12, a size of 10000 gives
    // 14095 >> 12 = 3 clusters.
    const uint64_t clusters = (AllocatedSize() + mask) >> shift;
    bool shared = false;
    const RANGE all{0, clusters};
    Result st = IsRangeShared(ctx, &all, &shared);
    if (st != api::kOk) {
        return st;
    }
    // Tested before the action begins, so a stream with shared clusters is turned away with
    // nothing changed.
    if (shared) {
        return api::kNtNotSupported;
    }
    // A failure leaves the table's kind and the record's attribute as they
    // were: the stream stays an integrity stream. Runs already done are
    // rows of their own (each in its own action), readable without
    // checksums; a second call finishes them.
    Action action(ctx);
    st = action.Begin();
    MINSTORE_INTEGRITY_INFORMATION_BUFFER info{};
    if (st == api::kOk) {
        // The current setting is read first, so that only the checksum kind differs in what is
        // written back.
        m_table->GetIntegrityInformation(&info);
        info.ChecksumKind = kRefs3ChecksumNone;
        st = SetIntegrityInformation(ctx, &info);
    }
    if (st == api::kOk) {
        st = InvalidateAllRanges(ctx, clusters, true);
    }
    if (st == api::kOk && record != nullptr) {
        st = ClearIntegrityAttribute(ctx, record);
    }
    return action.End(st);
}

}  // namespace VOZD
