// Copy on write of stream clusters: before a range is written, the clusters
// that must not change in place (shared with another owner, checksummed, in
// a container on the move) get new ones, reserved in the transaction's
// reserve allocation map; the persist turns the reservation into runs, one
// row rewritten or sliced in place when the step touched a single piece.
//
// A reallocated cluster takes the bytes of the one it replaces (or zeros
// when that held nothing written) before the reservation is seen, so a
// write of part of a cluster never leaves the rest of it stale.
#include <algorithm>
#include <cstring>

#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/refs3_container.h"
#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/refs3_index.h"
#include "vozd/src/refs/refs3/refs3_page.h"
#include "vozd/src/refs/refs3/refs3_refcount.h"
#include "vozd/src/refs/refs3/refs3_stream.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"

namespace VOZD {

namespace {

constexpr const char* kSource = "fsrefs";
// Device transfers of the copy go in pieces of this many bytes.
constexpr uint32_t kCopyPiece = 1u << 20;
// Counts of pieces that are not valid are cut to this.
constexpr uint64_t kMaxUnwrittenPiece = 0x7FFFFFFF;

api::IBaseLog* LogOf(CmsTrCtx* ctx) {
    return ctx != nullptr ? ctx->Log() : nullptr;
}

// A top-level action aborted unless ended with success.
class CowAction {
public:
    explicit CowAction(CmsTrCtx* ctx) : m_ctx(ctx) {}
    // An action still open here is aborted, so an early return undoes its work without a call of
    // its own. After an explicit End the pointer is null and this does nothing.
    ~CowAction() { End(api::kNtUnsuccessful); }
    CowAction(const CowAction&) = delete;
    CowAction& operator=(const CowAction&) = delete;
    Result Begin() {
        // A second Begin keeps the action already open. In a redo context none is opened: m_action
        // stays null, End just hands its argument back, and a failure rolls back nothing at this
        // level.
        if (m_action != nullptr || (m_ctx->Flags & kRefs3CtxRedo) != 0) {
            return api::kOk;
        }
        return m_ctx->BeginTopLevelAction(false, &m_action);
    }
    // Commits only when the caller's status is kOk and aborts otherwise. A failure of the caller
    // wins over the result of the abort, while on success the commit's own result is returned, so
    // callers must use the returned value and not the status they passed in.
    Result End(Result status) {
        if (m_action == nullptr) {
            return status;
        }
        const Result st = status == api::kOk ? m_ctx->CommitTopLevelAction(m_action)
                                             : m_ctx->AbortTopLevelAction(m_action);
        m_ctx->ReleaseTopLevelAction(m_action);
        // Cleared so that the destructor, which runs End again, does not abort an action that is
        // already finished and released.
        m_action = nullptr;
        return status != api::kOk ? status : st;
    }

private:
    CmsTrCtx* m_ctx;
    SmsTopLevelAction* m_action = nullptr;
};

bool IsReal(const AllocationState& st) {
    return st.RealCluster != kRefs3HoleCluster;
}

// Container clusters to device clusters (identity without a translating
// container); the translated length may be shorter.
Result ToReal(CmsTrCtx* ctx, CFileSystemRefs* volume, const RANGE& container, RANGE* real) {
    // Callers must take the length from the result and loop: one call may translate only the first
    // part of the range, when the clusters after it lie elsewhere on the device.
    CmsVolumeContainer* containers = volume->GetVolumeContainer();
    if (containers == nullptr || !containers->IsTranslating()) {
        *real = container;
        return api::kOk;
    }
    return containers->ContainerRangeToRealRangeUnsafe(ctx, container, real);
}

// A row buffer for a run value of `length` bytes whose key lies inside it.
Result SizeRunRow(CmsRowWithBuffer* row, uint32_t length) {
    const Result st = row->NewLength(0, length, 0, 0);
    if (st != api::kOk) {
        return st;
    }
    std::memset(row->ValueBuffer(), 0, length);
    // The key is a pointer into the value buffer, not a copy. It is set after NewLength, which
    // provides that buffer, and it follows whatever is later stored at that offset, so the run's
    // fields can be filled in after this call.
    row->Row.Key = CmsKey{kRefs3RunKeyLength, row->ValueBuffer() + kRefs3RunKeyOffset};
    return api::kOk;
}

// A row of the transaction's pool, given back on every path.
class PooledRow {
public:
    // When PopRow fails m_row stays null and the destructor gives nothing back. Users check
    // status() before get().
    explicit PooledRow(CmsTrCtx* ctx) : m_ctx(ctx) { m_status = ctx->PopRow(&m_row); }
    ~PooledRow() {
        if (m_row != nullptr) {
            m_ctx->PushRow(m_row);
        }
    }
    PooledRow(const PooledRow&) = delete;
    PooledRow& operator=(const PooledRow&) = delete;
    Result status() const { return m_status; }
    CmsRowWithBuffer* get() const { return m_row; }

private:
    CmsTrCtx* m_ctx;
    CmsRowWithBuffer* m_row = nullptr;
    Result m_status;
};

}  // namespace

// ---- reallocation ----

Result CmsStream::FillReallocated(CmsTrCtx* ctx, uint64_t firstVirtual, const RANGE& target,
                                  bool written) {
    // Fills new container clusters that will stand for the virtual ones from firstVirtual on. Each
    // round handles the longest stretch that is contiguous on the device on both sides, then moves
    // it in pieces of at most kCopyPiece. It has to run before the reservation is entered in the
    // map, since the lookup of the old clusters would otherwise find the new ones.
    CFileSystemRefs* volume = Volume();
    const uint32_t shift = volume->GetClusterShift();
    api::IBaseMemoryManager* mm = ctx->MemoryManager();
    uint8_t* buffer = nullptr;
    Result status = api::kOk;
    for (uint64_t done = 0; status == api::kOk && done < target.Length;) {
        RANGE to{};
        status = ToReal(ctx, volume, RANGE{target.Start + done, target.Length - done}, &to);
        if (status != api::kOk) {
            break;
        }
        // The round is cut first by the target's translation and, for a copy, by the source's
        // below. With 10 clusters to fill, a target contiguous for 6 and a source for 4, this
        // round does 4 and the next starts at done = 4.
        uint64_t n = std::min(to.Length, target.Length - done);
        bool copy = false;
        RANGE source{};
        if (written) {
            // The old clusters of these virtual ones (the reserve map does not
            // hold them yet).
            AllocationState st{};
            status = LookupAllocation(ctx, firstVirtual + done, true, &st);
            // Only clusters that are real and valid have bytes worth keeping. For a hole or an
            // unwritten piece copy stays false and the new clusters are zeroed, even when the
            // caller passed written.
            if (status == api::kOk && IsReal(st) && st.Valid != 0) {
                status = ToReal(ctx, volume, RANGE{st.RealCluster, std::min(st.Count, n)}, &source);
                n = std::min(n, source.Length);
                copy = true;
            }
            if (status != api::kOk) {
                break;
            }
        }
        // A translation of length zero would leave done where it is and repeat the loop forever,
        // so it ends as an error.
        if (n == 0) {
            status = api::kErrInvalid;
            break;
        }
        const uint64_t bytes = n << shift;
        // The buffer is taken at the first stretch that needs a copy and reused for the later
        // ones; a fill with zeros alone allocates nothing.
        if (copy && buffer == nullptr) {
            buffer = static_cast<uint8_t*>(mm->Malloc(kCopyPiece));
            if (buffer == nullptr) {
                status = api::kErrNoMemory;
                break;
            }
        }
        for (uint64_t at = 0; status == api::kOk && at < bytes;) {
            const uint32_t part = uint32_t(std::min<uint64_t>(bytes - at, kCopyPiece));
            if (copy) {
                uint64_t readAt = (source.Start << shift) + at;
                status = volume->ReadWriteBytes(readAt, part, buffer, RwCmdRead);
            }
            if (status == api::kOk) {
                uint64_t writeAt = (to.Start << shift) + at;
                // Without a source the write gets a null buffer, which stands for zeros. It is
                // skipped when the read failed, so the buffer's old content is not written as
                // data.
                status = volume->ReadWriteBytes(writeAt, part, copy ? buffer : nullptr, RwCmdWrite);
            }
            at += part;
        }
        done += n;
    }
    if (buffer != nullptr) {
        mm->Free(buffer);
    }
    return status;
}

Result CmsStream::ReallocateContiguousRangeForCow(CmsTrCtx* ctx, const RANGE* range, uint32_t flags,
                                                  bool written, bool unmapped) {
    // Gives every cluster of the range a new one: allocate, fill, then enter the pair in the
    // reserve allocation map. The stream's runs are not changed here; that is left to the persist.
    // The allocator may return less than asked, so the outer loop goes on from the first virtual
    // cluster not yet placed.
    CFileSystemRefs* volume = Volume();
    if (ctx == nullptr || range == nullptr || volume == nullptr || m_table == nullptr) {
        return api::kNtInvalidParameter;
    }
    CmsAllocatorBase* allocator = volume->GetMediumAllocator();
    if (allocator == nullptr) {
        return REFS_ERROR(LogOf(ctx), api::kNtInvalidParameter, kSource);
    }
    if ((m_flags & kRefs3StreamPersistentCache) != 0 && ChecksumKind() != kRefs3ChecksumNone) {
        return REFS_ERROR(LogOf(ctx), api::kNtNotSupported, kSource);
    }
    // kRefs3CowBypass8 counts only when written clusters are copied from a container that is
    // mapped. The context flag is then held just for the allocator call and cleared only if it was
    // not set on entry, so a caller that set it keeps it.
    const bool bypass = written && !unmapped && (flags & kRefs3CowBypass8) != 0;
    const bool wasBypass = (ctx->Flags & kRefs3CtxInAllocation) != 0;
    Result status = api::kOk;
    uint64_t position = range->Start;
    const uint64_t end = range->Start + range->Length;
    while (status == api::kOk && position < end) {
        RANGE runs[kRefs3MaxAllocationRuns] = {};
        if (bypass) {
            ctx->Flags |= kRefs3CtxInAllocation;
        }
        // The start of this range is a hint and only its length is a demand. The allocator updates
        // m_allocationHint, so the next request, in this loop or a later call, carries on from
        // there.
        status = allocator->AllocateLcns(ctx, runs, RANGE{m_allocationHint, end - position},
                                         kRefs3AllocIntegrityStream, volume->GetDefaultTier(),
                                         &m_allocationHint);
        if (bypass && !wasBypass) {
            ctx->Flags &= ~kRefs3CtxInAllocation;
        }
        if (status != api::kOk) {
            break;
        }
        SmsRangeMapEntry entries[kRefs3MaxAllocationRuns] = {};
        uint32_t count = 0;
        uint64_t placed = 0;
        // Runs are used in order up to the first empty one. If 10 clusters are wanted and runs of
        // 6 and 3 come back, the entries map position + 0 for 6 and position + 6 for 3, placed is
        // 9, and the outer loop asks for the last cluster.
        for (const RANGE& run : runs) {
            if (run.Length == 0 || position + placed >= end) {
                break;
            }
            // A run longer than what is left is cut, so no entry reaches past the end of the
            // range.
            const uint64_t n = std::min(run.Length, end - position - placed);
            status = FillReallocated(ctx, position + placed, RANGE{run.Start, n}, written);
            if (status != api::kOk) {
                break;
            }
            entries[count++] = SmsRangeMapEntry{position + placed, n, run.Start};
            placed += n;
        }
        // A successful call that gave no clusters would make no progress, so it is reported as a
        // full disk.
        if (status == api::kOk && count == 0) {
            status = api::kNtDiskFull;
        }
        if (status == api::kOk) {
            // The entries go in only after all their clusters were filled. If a copy fails, none
            // of this round's clusters becomes visible through the map.
            status = AddEntriesToRsvpMap(ctx, entries, count);
        }
        // For a stream whose containers are to stay put, the containers of the newly placed
        // clusters have to be marked as well. The span holds virtual clusters, so this comes after
        // the entries are in the map.
        if (status == api::kOk && (m_flags & kRefs3StreamContainersStationary) != 0) {
            const RANGE span{position, placed};
            status = SetContainersStationary(ctx, true, &span);
        }
        position += placed;
    }
    if (status != api::kOk) {
        REFS_ERROR(LogOf(ctx), status, kSource);
    }
    return status;
}

Result CmsStream::PrecowSharedRanges(CmsTrCtx* ctx, const RANGE* range, uint32_t flags,
                                     bool* reallocated, bool* partial) {
    // Walks the range piece by piece as the allocation lookup returns it, splits each piece where
    // sharing or translation changes, and reallocates the parts that may not be written in place.
    // It leaves three things for the persist: the reserve map, the counters in m_cow and the
    // unwritten-range mark. All reservations are made under one top-level action, which a failure
    // aborts.
    CFileSystemRefs* volume = Volume();
    if (ctx == nullptr || range == nullptr || volume == nullptr || m_table == nullptr ||
        range->Start + range->Length < range->Start) {
        return api::kNtInvalidParameter;
    }
    bool anyReallocated = false;
    // PersistReserveAllocationAndGenerateChecksum reads these counters to choose its fast path, so
    // they must describe this pass alone.
    m_cow = CowCounters{};
    // The unwritten-range mark belongs to this pass and the persist after
    // it; nothing resets it between transactions.
    ctx->CoreFlags = uint8_t(ctx->CoreFlags & ~kRefs3CoreUnwrittenRange);
    CowAction action(ctx);
    Result status = action.Begin();
    const bool wasBypass = (ctx->Flags & kRefs3CtxInAllocation) != 0;
    const bool bypass = (flags & (kRefs3CowBypass4 | kRefs3CowBypass8)) != 0;
    CmsBlockRefcount* refcount = volume->GetBlockRefcount();
    const bool tiers = volume->GetTierCount() > 1;
    const uint64_t end = range->Start + range->Length;
    for (uint64_t pos = range->Start; status == api::kOk && pos < end;) {
        AllocationState st{};
        // Either bypass flag covers the lookup, whereas the allocation honours only
        // kRefs3CowBypass8. The flag is restored right after the call, before the status is looked
        // at, so that an error cannot leave it set.
        if (bypass) {
            ctx->Flags |= kRefs3CtxInAllocation;
        }
        status = LookupAllocation(ctx, pos, true, &st);
        if (bypass && !wasBypass) {
            ctx->Flags &= ~kRefs3CtxInAllocation;
        }
        if (status != api::kOk) {
            break;
        }
        const uint64_t n = std::min(st.Count, end - pos);
        if (n == 0) {
            status = api::kErrInvalid;
            break;
        }
        ++m_cow.PrecowPieces;
        // A hole is handled whole and makes no sharing check. SharingChecks therefore stays 0 for
        // it, and the persist does not count such a pass as simple.
        if (!IsReal(st)) {
            // Nothing to copy: new clusters, zeroed.
            const RANGE piece{pos, n};
            status = ReallocateContiguousRangeForCow(ctx, &piece, flags, false, false);
            ++m_cow.PrecowReallocations;
            anyReallocated = true;
            pos += n;
            continue;
        }
        // Part by part of the piece's clusters.
        for (uint64_t done = 0; status == api::kOk && done < n;) {
            const uint64_t real = st.RealCluster + done;
            uint64_t length = n - done;
            bool shared = false;
            ++m_cow.SharingChecks;
            if ((m_flags & kRefs3StreamAllUnshared) == 0 && refcount != nullptr) {
                RANGE part{};
                uint16_t count = 0;
                status = refcount->GetNextRange(ctx, RANGE{real, length}, &part, &count);
                // On a corrupt refcount table the triage record is freed and its pointer cleared,
                // so no later step frees it again. The status is kept and still ends the pass.
                if (status == api::kNtCorruptTable && ctx->Triage != nullptr) {
                    ctx->MemoryManager()->Free(ctx->Triage);
                    ctx->Triage = nullptr;
                }
                if (status != api::kOk) {
                    break;
                }
                // The answer holds only for the part returned, so length shrinks to it. An empty
                // part leaves the length as it was.
                if (part.Length != 0) {
                    length = std::min(length, part.Length);
                }
                // A count of zero means there is no other owner; any other count makes the part
                // shared.
                shared = count != 0;
            }
            // A checksummed part always moves in this pass, even with a single owner.
            // ReallocateForCow differs here: it leaves an unshared checksummed piece where it is.
            bool move = shared || st.Checksummed != 0;
            bool unmappedPart = false;
            if (!move) {
                // A container that is not there (or on the move) cannot be
                // written in place; another tier than the volume's default
                // is left for new clusters too.
                RANGE translated{};
                const Result t = ToReal(ctx, volume, RANGE{real, length}, &translated);
                // A failed translation is not an error of the pass but a reason to move the part,
                // so t is kept apart from status. A start with the top bit set counts as not
                // mapped too.
                if (t != api::kOk || (translated.Start >> 63) != 0) {
                    move = true;
                    unmappedPart = true;
                } else {
                    length = std::min(length, translated.Length == 0 ? length : translated.Length);
                    // The tier is compared only when the volume has more than one and neither
                    // stream flag pins the clusters. Otherwise the part stays without asking for
                    // its tier.
                    const bool stays =
                        (m_flags &
                         (kRefs3StreamContainersStationary | kRefs3StreamNoSharingChecks)) != 0 ||
                        !tiers ||
                        volume->GetStorageTierForRange(ctx, translated) == volume->GetDefaultTier();
                    move = !stays;
                }
            }
            if (!move) {
                // An unwritten part keeps its clusters, but its run must become valid once data is
                // there. The mark in CoreFlags tells the persist to do that, and anyReallocated is
                // set although nothing moved, because the persist still has work.
                if (st.Valid == 0) {
                    ++m_cow.UnwrittenFinds;
                    ctx->CoreFlags |= kRefs3CoreUnwrittenRange;
                    anyReallocated = true;
                }
            } else {
                const RANGE part{pos + done, length};
                status =
                    ReallocateContiguousRangeForCow(ctx, &part, flags, st.Valid != 0, unmappedPart);
                ++m_cow.PrecowReallocations;
                anyReallocated = true;
            }
            // length is by now the smallest of the sharing part and the translated stretch, so the
            // next round starts exactly where this decision stops holding.
            done += length;
        }
        pos += n;
    }
    if (partial != nullptr) {
        *partial = false;
    }
    if (reallocated != nullptr) {
        *reallocated = anyReallocated;
    }
    // The result comes from End and not from status, so a commit that fails is reported.
    return action.End(status);
}

Result CmsStream::ReallocateForCow(CmsTrCtx* ctx, const RANGE* range, const void* data,
                                   SmsChecksumBlob** blob, uint32_t flags) {
    // The pass for a caller that rewrites whole ranges, with its data if it has it at hand. It
    // reserves new clusters for the pieces that must move and can also build the checksum blob
    // which the persist later stores in the run. Unlike PrecowSharedRanges it opens no top-level
    // action of its own, so undoing its reservations on failure is left to the caller's
    // transaction.
    CFileSystemRefs* volume = Volume();
    if (ctx == nullptr || range == nullptr || volume == nullptr || m_table == nullptr ||
        range->Start + range->Length < range->Start) {
        return api::kNtInvalidParameter;
    }
    const uint32_t shift = volume->GetClusterShift();
    std::memset(ctx->QuickIndexes, 0, sizeof(ctx->QuickIndexes));
    m_cow = CowCounters{};
    CmsBlockRefcount* refcount = volume->GetBlockRefcount();
    Result status = api::kOk;
    // With dirty-range tracking the range is marked dirty, and an abort
    // leaves its checksums accepting whatever the clusters then hold.
    if ((volume->GetVolumeOptions() & 0x40000) != 0 && m_table->DirtyRangeTable() != nullptr) {
        // SetRangeDirty gets a copy because it takes a pointer it may write through; the caller's
        // range has to stay as it is for the loop below.
        RANGE dirty = *range;
        status = m_table->SetRangeDirty(ctx, &dirty, true, nullptr);
        if (status == api::kOk) {
            status = RecordRangeUndo(ctx, kRefs3UndoStreamChecksums, *range, false);
        }
    }
    const uint64_t end = range->Start + range->Length;
    ++m_cow.Passes;
    for (uint64_t pos = range->Start; status == api::kOk && pos < end;) {
        AllocationState st{};
        status = LookupAllocation(ctx, pos, true, &st);
        if (status != api::kOk) {
            break;
        }
        ++m_cow.Lookups;
        uint64_t n = std::min(st.Count, end - pos);
        if (n == 0) {
            status = api::kErrInvalid;
            break;
        }
        // A longer unwritten piece is handled in several rounds: 0x80000000 clusters become one of
        // 0x7FFFFFFF and, after another lookup, one of 1. This makes Lookups 2, so the persist
        // then takes the slow path.
        if (st.Valid == 0) {
            n = std::min(n, kMaxUnwrittenPiece);
        }
        // Counts an answer that covers the whole range at once. It uses n after the cut above, so
        // a shortened unwritten piece is not exact.
        if (IsReal(st) && pos == range->Start && n == range->Length) {
            ++m_cow.ExactAnswers;
        }
        if (st.Checksummed != 0) {
            ++m_cow.ChecksummedAnswers;
        }
        bool shared = false;
        if (IsReal(st) && (m_flags & kRefs3StreamAllUnshared) == 0 && refcount != nullptr) {
            status = SharedIn(ctx, volume, RANGE{st.RealCluster, n}, &shared);
            if (status != api::kOk) {
                break;
            }
        }
        const bool hole = !IsReal(st);
        // An unshared checksummed piece is rewritten with its checksums; an
        // unshared piece not yet written stays where it is.
        const bool move = hole || shared || (st.Checksummed == 0 && st.Valid != 0);
        // Among real, unshared pieces only a written one without checksums moves. Holes and shared
        // pieces move whatever else holds for them.
        if (move) {
            const RANGE piece{pos, n};
            status =
                ReallocateContiguousRangeForCow(ctx, &piece, flags, !hole && st.Valid != 0, shared);
            ++m_cow.Reallocations;
        }
        pos += n;
    }
    if (status == api::kOk && blob != nullptr) {
        const uint8_t kind = ChecksumKind();
        const SmsChecksumFamily* family = StreamChecksumFamilyOf(kind);
        *blob = nullptr;
        // A stream without checksums gets a null blob and still succeeds, so callers must accept
        // null.
        if (family != nullptr && kind != kRefs3ChecksumNone) {
            const uint64_t bytes = range->Length << shift;
            if (bytes > 0xFFFFFFFFu) {
                status = api::kErrInvalid;
            } else {
                // The header is first made on the stack, as only it tells how long the blob with
                // its entries is. It is then copied to the front of the allocation and the entries
                // are zeroed before they are filled.
                SmsChecksumBlob head{};
                family->InitChecksumBlob(volume, uint32_t(bytes), &head);
                auto* made = static_cast<SmsChecksumBlob*>(
                    ctx->MemoryManager()->Malloc(size_t(head.TotalLength())));
                if (made == nullptr) {
                    status = api::kErrNoMemory;
                } else {
                    std::memcpy(made, &head, sizeof(head));
                    std::memset(made->Entries(), 0, head.ChecksumLength);
                    status =
                        data != nullptr
                            ? family->GenerateChecksumBlobe(volume, data, uint32_t(bytes), 0, made)
                            : family->SetMatchallChecksum(volume, 0, made, uint32_t(bytes));
                    if (status == api::kOk) {
                        *blob = made;
                    } else {
                        ctx->MemoryManager()->Free(made);
                    }
                }
            }
        }
    }
    if (status != api::kOk) {
        if (blob != nullptr && *blob != nullptr) {
            ctx->MemoryManager()->Free(*blob);
            *blob = nullptr;
        }
        REFS_ERROR(LogOf(ctx), status, kSource);
    }
    return status;
}

// ---- persisting the reservation ----

Result CmsStream::PersistReserveAllocationAndGenerateChecksum(CmsTrCtx* ctx, const SRANGE* range,
                                                              uint32_t flags, uint64_t* addedBytes,
                                                              const uint64_t& offset,
                                                              const SmsChecksumBlob* blob,
                                                              const void* data, uint32_t length) {
    // Turns what the pass before it reserved into rows of the run tree. If the counters say that a
    // single piece was touched, one row is replaced or sliced; otherwise the reservation is
    // persisted in general form, checksums are generated on request and unwritten runs are made
    // valid. Either way the reserve map, the counters and the unwritten mark are gone afterwards,
    // so they serve one persist only.
    CFileSystemRefs* volume = Volume();
    if (ctx == nullptr || range == nullptr || volume == nullptr || m_table == nullptr) {
        return api::kNtInvalidParameter;
    }
    Result status = m_table->EnterTree(ctx);
    if (status != api::kOk) {
        return status;
    }
    const uint32_t shift = volume->GetClusterShift();
    // The largest range whose checksums still fit one run, counting one checksum byte per KiB of
    // data. With 4 KiB clusters (shift 12) this is a quarter of kRefs3RunMaxChecksumBytes, in
    // clusters.
    const uint64_t fits = uint64_t{kRefs3RunMaxChecksumBytes} << 10 >> shift;
    const CowCounters& c = m_cow;
    // Passes is raised only by ReallocateForCow and PrecowPieces only by PrecowSharedRanges, and
    // each resets the counters, so one half at most can hold. The second half wants one piece with
    // one sharing check that ended either in one reallocation or in one unwritten find, not both.
    const bool simple = (c.Passes == 1 && c.Lookups == 1 &&
                         ((c.ChecksummedAnswers == 1 && c.Reallocations <= 1) ||
                          (c.ExactAnswers == 1 && c.ChecksummedAnswers == 1))) ||
                        (c.PrecowPieces == 1 && c.SharingChecks == 1 &&
                         ((c.PrecowReallocations == 1 && c.UnwrittenFinds == 0) ||
                          (c.PrecowReallocations == 0 && c.UnwrittenFinds == 1)));
    if (range->Length <= fits && simple) {
        bool done = false;
        status = TryPersistAndGenerateFastPath(
            ctx, range, flags, (flags & kRefs3CowGenerateChecksums) != 0 ? blob : nullptr, &done);
        // Only done decides. When it is false the status of the fast path is dropped and the
        // general path below starts over. The unwritten mark can be cleared here since both row
        // rewrites set the valid flag themselves.
        if (done) {
            ctx->ReleaseReserveAllocationMap();
            m_cow = CowCounters{};
            ctx->CoreFlags = uint8_t(ctx->CoreFlags & ~kRefs3CoreUnwrittenRange);
            return status;
        }
    }
    if (ctx->Triage != nullptr) {
        ctx->MemoryManager()->Free(ctx->Triage);
        ctx->Triage = nullptr;
    }
    // A copy is passed on, since PersistReserveAllocation takes it by pointer; range is needed
    // unchanged for the valid state below.
    SRANGE32 rest = *range;
    uint64_t added = 0;
    status = PersistReserveAllocation(ctx, &rest, flags, &added);
    if (status == api::kOk && (flags & kRefs3CowGenerateChecksums) != 0) {
        const uint8_t kind = ChecksumKind();
        status =
            GenerateChecksumForRange(ctx, flags, offset, blob, 0, data, length, &kind, false, true);
    }
    // Released on failure as well, so a later step of the transaction does not find these
    // reservations.
    ctx->ReleaseReserveAllocationMap();
    m_cow = CowCounters{};
    // Clusters that were allocated but unwritten kept their place, so no reservation covers them
    // and the persist above did not make them valid. This happens only if the caller asked for
    // kRefs3CowValid.
    if (status == api::kOk && (flags & kRefs3CowValid) != 0 &&
        (ctx->CoreFlags & kRefs3CoreUnwrittenRange) != 0) {
        const RANGE all{range->Start, range->Length};
        status = SetRangeValidState(ctx, flags, &all, true);
    }
    ctx->CoreFlags = uint8_t(ctx->CoreFlags & ~kRefs3CoreUnwrittenRange);
    if (status == api::kOk && addedBytes != nullptr) {
        *addedBytes += added;
    }
    return status;
}

Result CmsStream::TryPersistAndGenerateFastPath(CmsTrCtx* ctx, const SRANGE* range, uint32_t,
                                                const SmsChecksumBlob* blob, bool* done) {
    *done = false;
    CmsRangeMap* reserved = ctx->ReserveAllocationMap;
    // More than one entry cannot be expressed as a change of a single row. The caller sees done
    // still false and goes the general way.
    if (reserved != nullptr && reserved->Count() > 1) {
        return api::kNtMoreProcessingRequired;
    }
    RunPin pin(ctx);
    bool holds = false;
    Result status = pin.At(m_table, range->Start, true, &holds);
    if (status == api::kNtNoMoreMatches) {
        return api::kOk;
    }
    if (status != api::kOk) {
        return status;
    }
    const SmsRun* run = pin.Run();
    // The whole range must lie in one real run. A hole, or a range that runs on into the next row,
    // is left to the general path.
    if (!holds || !Refs3RunIsReal(*run) || range->Start + range->Length > Refs3RunEnd(*run)) {
        return api::kOk;
    }
    // The reservation must cover the whole range or none of it.
    uint64_t location = 0;
    bool located = false;
    if (reserved != nullptr && !reserved->IsEmpty()) {
        RANGE found{};
        if (reserved->FindMappedValueInternal(ctx, RANGE{range->Start, range->Length}, &found,
                                              true)) {
            // The map answers for the first stretch only. If 10 clusters are asked for and the
            // answer covers 4, mapped or not, then the other 6 are in a different state, and one
            // row cannot describe both.
            if (found.Length < range->Length) {
                return api::kOk;
            }
            location = found.Start;
            located = true;
        } else if (found.Length < range->Length) {
            return api::kOk;
        }
    }
    const bool whole =
        run->FirstVirtualCluster == range->Start && run->ClusterCount == range->Length;
    // Part of a run that is valid already and gets no new clusters offers nothing to slice.
    if (!whole && !located && Refs3RunIsValid(*run)) {
        return api::kOk;
    }
    CowAction action(ctx);
    status = action.Begin();
    if (status == api::kOk) {
        status = whole ? ReplaceRunInPlace(ctx, &pin, *range, located ? &location : nullptr, blob)
                       : SliceRunInPlace(ctx, &pin, *range, located ? &location : nullptr, blob);
    }
    // The pin is given up before the cache is touched and the action ends.
    pin.Release();
    if (status == api::kOk) {
        RANGE drop{range->Start, range->Length};
        // The cache may still hold the old location or the unwritten state of these clusters, and
        // a later lookup would return it.
        status = RemoveRangeFromCache(ctx, &drop);
    }
    // done is set only after a successful commit. If the rewrite or the commit fails, the caller
    // still has the reserve map and can take the general path.
    status = action.End(status);
    *done = status == api::kOk;
    return status;
}

Result CmsStream::FastPathRowReplace(CmsTrCtx* ctx, SmsLookupStack*, const CmsRow* row) {
    if (ctx == nullptr || row == nullptr || row->Value == nullptr ||
        row->ValueLength < sizeof(SmsRun)) {
        return api::kNtInvalidParameter;
    }
    // The row serves only to find the run: its first virtual cluster is looked up, and the range
    // replaced is that of the run found in the tree.
    const auto* run = reinterpret_cast<const SmsRun*>(row->Value);
    RunPin pin(ctx);
    bool holds = false;
    Result status = pin.At(m_table, run->FirstVirtualCluster, true, &holds);
    // The lookup can land on a row that does not contain the cluster. This is reported as not
    // found, so a neighbouring run is never changed.
    if (status == api::kOk && !holds) {
        status = api::kNtNotFound;
    }
    if (status != api::kOk) {
        return status;
    }
    const SRANGE range{pin.Run()->FirstVirtualCluster, pin.Run()->ClusterCount};
    return ReplaceRunInPlace(ctx, &pin, range, nullptr, nullptr);
}

Result CmsStream::FastPathRowSlice(CmsTrCtx* ctx, SmsLookupStack*, const CmsRow* row,
                                   CmsRowWithBuffer*) {
    if (ctx == nullptr || row == nullptr || row->Value == nullptr ||
        row->ValueLength < sizeof(SmsRun)) {
        return api::kNtInvalidParameter;
    }
    const auto* piece = reinterpret_cast<const SmsRun*>(row->Value);
    RunPin pin(ctx);
    bool holds = false;
    Result status = pin.At(m_table, piece->FirstVirtualCluster, true, &holds);
    if (status == api::kOk && !holds) {
        status = api::kNtNotFound;
    }
    if (status != api::kOk) {
        return status;
    }
    // Location and blob are null, so the middle piece keeps its clusters and gets entries that
    // accept any content, while its run becomes valid.
    return SliceRunInPlace(ctx, &pin, SRANGE{piece->FirstVirtualCluster, piece->ClusterCount},
                           nullptr, nullptr);
}

Result CmsStream::ReplaceRunInPlace(CmsTrCtx* ctx, RunPin* pin, const SRANGE& range,
                                    const uint64_t* location, const SmsChecksumBlob* blob) {
    // Rewrites the pinned row where it lies. The row keeps its size, key and cluster count; only
    // the location, the checksum entries and the valid flag change. The range must therefore be
    // exactly the run's.
    CFileSystemRefs* volume = Volume();
    SmsRun* run = pin->Run();
    const uint32_t shift = volume->GetClusterShift();
    const SmsChecksumFamily* family = StreamChecksumFamilyOf(run->ChecksumKind());
    // The entries are overwritten in place and the row cannot grow, so a blob longer than the
    // run's own checksum space is refused before anything is changed.
    if (blob != nullptr &&
        blob->ChecksumLength >
            Refs3RunChecksumBytes(volume, uint8_t(run->ChecksumKind()), run->ClusterCount)) {
        return REFS_ERROR(LogOf(ctx), api::kNtUnsuccessful, kSource);
    }
    // The image has to be recorded before the first change to the row, otherwise an undo would
    // bring back a row that is already altered.
    Result status = pin->RecordImage();
    if (status != api::kOk) {
        return status;
    }
    if (location != nullptr) {
        // The old clusters are freed at the checkpoint (shared ones lose
        // a count instead).
        status = m_table->AddToDeleteQueue(
            ctx, RANGE{run->FirstContainerCluster, run->ClusterCount}, false, false);
        if (status != api::kOk) {
            return status;
        }
        run->FirstContainerCluster = *location;
    }
    const uint32_t bytes = uint32_t(uint64_t{range.Length} << shift);
    if (run->ChecksumKind() != kRefs3ChecksumNone && family != nullptr) {
        if (blob != nullptr) {
            status = family->CopyChecksum(volume, 0, blob->Entries(), bytes, 0, run->Entries());
            if (status == api::kOk && volume->GetVolumeContainer() != nullptr) {
                // Uses the run's location as it is now, so with a reallocation the new clusters
                // are the ones marked valid, with the blob's checksums.
                status = volume->GetVolumeContainer()->SetContainerRangeValid(
                    ctx, RANGE{run->FirstContainerCluster, run->ClusterCount}, true,
                    blob->ChecksumType, 0, blob->Entries(), false);
            }
        } else {
            // Data written straight to the clusters: its checksums are not
            // known here, so the entries accept any.
            status = family->SetMatchallChecksumStream(volume, 0, run, bytes);
        }
        if (status != api::kOk) {
            return status;
        }
    }
    // Set in both cases: a moved run has been filled, and an unwritten one is about to hold data.
    run->Flags |= kRefs3RunValid;
    // Comes after the last change to the row, so the page is marked with all of them made.
    pin->Touched();
    return api::kOk;
}

Result CmsStream::SliceRunInPlace(CmsTrCtx* ctx, RunPin* pin, const SRANGE& range,
                                  const uint64_t* location, const SmsChecksumBlob* blob) {
    // Replaces one row by up to three: the part before the range, the range itself and the part
    // after it. The outer parts keep the flags, clusters and checksums of the old run, so an
    // unwritten rest stays unwritten. All rows are built before the old one is deleted, so a
    // failure while building leaves the tree untouched.
    CFileSystemRefs* volume = Volume();
    const uint32_t shift = volume->GetClusterShift();
    const SmsRun* run = pin->Run();
    const uint64_t s = run->FirstVirtualCluster;
    const uint64_t e = Refs3RunEnd(*run);
    if (range.Start < s || range.Start + range.Length > e || range.Length == 0) {
        return api::kNtInvalidParameter;
    }
    PooledRow left(ctx);
    PooledRow middle(ctx);
    PooledRow right(ctx);
    if (left.status() != api::kOk || middle.status() != api::kOk || right.status() != api::kOk) {
        return api::kErrNoMemory;
    }
    // For a run of virtual clusters 100 to 119 and a range of 5 from 105, front is 5 and back is
    // 10. The left row drops 15 clusters at its end and holds 100 to 104; the right one skips 10
    // and holds 110 to 119.
    const uint64_t front = range.Start - s;
    const uint64_t back = e - (range.Start + range.Length);
    Result status = api::kOk;
    if (front != 0) {
        status = ConstructShorterRun(ctx, left.get(), run, 0, e - range.Start);
    }
    if (status == api::kOk && back != 0) {
        status = ConstructShorterRun(ctx, right.get(), run, range.Start + range.Length - s, 0);
    }
    // Without a new location the middle stays on its old clusters, front clusters into the run: in
    // the example above, the run's first container cluster plus 5.
    const SRANGE at{location != nullptr ? *location : run->FirstContainerCluster + front,
                    range.Length};
    if (status == api::kOk) {
        status = ConstructRun(ctx, middle.get(), &range, &at, blob);
    }
    if (status != api::kOk) {
        return status;
    }
    // run points into the pinned page and must not be used after the release. The copy keeps the
    // fixed fields that the delete queue and the row's removal need; the checksum entries are in
    // the new rows by now.
    const SmsRun old = *run;
    pin->Release();
    if (location != nullptr) {
        // Only the clusters of the middle are replaced, so only they are queued. The left and
        // right rows still use theirs.
        status = m_table->AddToDeleteQueue(
            ctx, RANGE{old.FirstContainerCluster + front, range.Length}, false, false);
        if (status != api::kOk) {
            return status;
        }
    }
    // The old row goes first: the left piece, or the middle one when front is 0, starts at the
    // same virtual cluster as the old run.
    status = DeleteRunRow(ctx, old);
    for (CmsRowWithBuffer* piece : {left.get(), middle.get(), right.get()}) {
        if (status != api::kOk) {
            break;
        }
        // A value length of zero marks an outer piece that was not built because front or back was
        // 0.
        if (piece->Row.ValueLength == 0) {
            continue;
        }
        status = InsertRunRow(ctx, piece->Row, kRefs3RunInsertHint);
    }
    if (status == api::kOk && blob != nullptr && volume->GetVolumeContainer() != nullptr) {
        status = volume->GetVolumeContainer()->SetContainerRangeValid(
            ctx, RANGE{at.Start, at.Length}, true, blob->ChecksumType, 0, blob->Entries(), false);
    }
    (void)shift;
    return status;
}

Result CmsStream::ConstructRun(CmsTrCtx* ctx, CmsRowWithBuffer* row, const SRANGE* range,
                               const SRANGE* location, const SmsChecksumBlob* blob) {
    // Builds a complete, valid run row in memory for the given virtual range and location; the
    // tree is not touched. The checksum family works out the header first, as the row's size
    // depends on the number of entries.
    CFileSystemRefs* volume = Volume();
    if (ctx == nullptr || row == nullptr || range == nullptr || location == nullptr ||
        volume == nullptr || range->Length == 0) {
        return api::kNtInvalidParameter;
    }
    // Without a blob the stream's own kind, with match-all entries: an
    // integrity stream keeps checksums in every run.
    const uint8_t kind = blob != nullptr ? blob->ChecksumType : ChecksumKind();
    const SmsChecksumFamily* family = StreamChecksumFamilyOf(kind);
    if (family == nullptr) {
        return api::kNtInvalidParameter;
    }
    const uint32_t shift = volume->GetClusterShift();
    const uint64_t bytes = uint64_t{range->Length} << shift;
    // The families take the length in 32 bits. With 4 KiB clusters 1048575 clusters still fit, and
    // 1048576 make exactly 4 GiB and are refused.
    if (bytes > 0xFFFFFFFFu) {
        return REFS_ERROR(LogOf(ctx), api::kNtDriverInternalError, kSource);
    }
    SmsRunHeader head{};
    family->InitChecksumBlobStream(volume, uint32_t(bytes), &head);
    // The row is sized for the range, so a blob with more entries than that would be copied past
    // its end.
    if (blob != nullptr && blob->ChecksumLength > head.EntryBytes()) {
        return api::kNtUnsuccessful;
    }
    Result status = SizeRunRow(row, head.HeaderLength);
    if (status != api::kOk) {
        return status;
    }
    auto* run = reinterpret_cast<SmsRun*>(row->ValueBuffer());
    run->FirstContainerCluster = location->Start;
    run->Flags = uint16_t(head.Flags | kRefs3RunValid);
    run->HeaderLength = head.HeaderLength;
    run->FirstVirtualCluster = range->Start;
    run->ClusterCount = range->Length;
    if (kind != kRefs3ChecksumNone) {
        status = blob != nullptr
                     ? family->CopyChecksum(volume, 0, blob->Entries(), uint32_t(bytes), 0,
                                            run->Entries())
                     : family->SetMatchallChecksumStream(volume, 0, run, uint32_t(bytes));
    }
    return status;
}

Result CmsStream::ConstructShorterRun(CmsTrCtx* ctx, CmsRowWithBuffer* row, const SmsRun* run,
                                      const uint64_t& skipFront, const uint64_t& trimBack) {
    // Builds a row for run without its first skipFront and last trimBack clusters. Kind, flags and
    // the matching checksum entries are carried over, so the data need not be read again.
    CFileSystemRefs* volume = Volume();
    if (ctx == nullptr || row == nullptr || run == nullptr || volume == nullptr) {
        return api::kNtInvalidParameter;
    }
    // The second test catches a sum that wrapped round, which the first could miss because the
    // wrapped value may be small.
    if (skipFront + trimBack > 0xFFFFFFFFu || skipFront + trimBack < skipFront) {
        return REFS_ERROR(LogOf(ctx), api::kNtDriverInternalError, kSource);
    }
    // At least one cluster must remain. Past this check count is 1 or more and the subtraction
    // cannot go below zero.
    if (skipFront + trimBack >= run->ClusterCount) {
        return api::kNtInvalidParameter;
    }
    const uint32_t count = uint32_t(run->ClusterCount - skipFront - trimBack);
    const uint32_t shift = volume->GetClusterShift();
    const uint64_t bytes = uint64_t{count} << shift;
    const uint8_t kind = uint8_t(run->ChecksumKind());
    const SmsChecksumFamily* family = StreamChecksumFamilyOf(kind);
    if (family == nullptr || bytes > 0xFFFFFFFFu) {
        return api::kNtDriverInternalError;
    }
    SmsRunHeader head = *run;
    family->InitChecksumBlobStream(volume, uint32_t(bytes), &head);
    // The header keeps the run's flags; a kind of none sets no kind bit.
    head.Flags = uint16_t((run->Flags & ~(kRefs3RunChecksum32 | kRefs3RunChecksum64)) |
                          (head.Flags & (kRefs3RunChecksum32 | kRefs3RunChecksum64)));
    Result status = SizeRunRow(row, head.HeaderLength);
    if (status != api::kOk) {
        return status;
    }
    auto* out = reinterpret_cast<SmsRun*>(row->ValueBuffer());
    *static_cast<SmsRunHeader*>(out) = head;
    out->FirstVirtualCluster = run->FirstVirtualCluster + skipFront;
    // Only a real run has a container location to move forward along with the virtual start.
    if (Refs3RunIsReal(*run)) {
        out->FirstContainerCluster = run->FirstContainerCluster + skipFront;
    }
    out->ClusterCount = count;
    if (kind != kRefs3ChecksumNone) {
        // Copying starts skipFront clusters into the old entries, so each remaining cluster keeps
        // the checksum it had.
        status = CopyChecksumLcns(family, volume, skipFront, run->Entries(), count, out->Entries());
    }
    return status;
}

// ---- the write path's steps ----

Result CmsStream::PrepareRangeForWrite(CmsTrCtx* ctx, uint64_t offset, uint64_t length) {
    // Makes the clusters under a byte range writable in place before the data goes out. A first
    // walk only looks and decides whether anything has to be done; the reallocation and the
    // persist run only if it does. No checksums of the new data are made here, that is the job of
    // ChecksumWrittenRange after the write.
    CFileSystemRefs* volume = Volume();
    if (ctx == nullptr || volume == nullptr || m_table == nullptr) {
        return api::kNtInvalidParameter;
    }
    if (length == 0) {
        return api::kOk;
    }
    const uint32_t shift = volume->GetClusterShift();
    const uint64_t mask = (uint64_t{1} << shift) - 1;
    // Partly covered clusters count as whole. With 4 KiB clusters, 5000 bytes from offset 5000
    // give first = 1 and end = 3, so clusters 1 and 2 are prepared.
    const uint64_t first = offset >> shift;
    const uint64_t end = (offset + length + mask) >> shift;
    // A hole must be allocated first; nothing to do for a range of
    // unshared, unchecksummed, valid clusters.
    const RANGE all{first, end - first};
    // An integrity stream always goes through the copy on write, whatever state its clusters are
    // in. The walk below still runs for it, to refuse plain holes.
    bool needed = ChecksumKind() != kRefs3ChecksumNone;
    Result status = api::kOk;
    for (uint64_t pos = first; pos < end;) {
        AllocationState st{};
        status = LookupAllocation(ctx, pos, true, &st);
        if (status != api::kOk) {
            return status;
        }
        const uint64_t n = std::min(st.Count, end - pos);
        if (n == 0) {
            return REFS_ERROR(LogOf(ctx), api::kErrInvalid, kSource);
        }
        // A piece without clusters is accepted only if it is marked unbacked or ghosted. Any other
        // hole stops the write here, before anything has been changed.
        if (!IsReal(st) && st.Unbacked == 0 && st.Ghosted == 0) {
            return REFS_ERROR(LogOf(ctx), api::kErrNotSupported, kSource);
        }
        if (!IsReal(st) || st.Valid == 0) {
            // The refcounts are asked only while no reason has been found yet, as one is enough to
            // run the pass over the whole range.
            needed = true;
        } else if (!needed && (m_flags & kRefs3StreamAllUnshared) == 0) {
            bool shared = false;
            status = SharedIn(ctx, volume, RANGE{st.RealCluster, n}, &shared);
            if (status != api::kOk) {
                return status;
            }
            needed = shared;
        }
        pos += n;
    }
    if (!needed) {
        return api::kOk;
    }
    bool reallocated = false;
    bool partial = false;
    status = PrecowSharedRanges(ctx, &all, 0, &reallocated, &partial);
    for (uint64_t at = first; status == api::kOk && at < end;) {
        const uint64_t piece = std::min(end - at, kRefs3PersistPieceClusters);
        const SRANGE part{at, uint32_t(piece)};
        uint64_t added = 0;
        status = PersistReserveAllocationAndGenerateChecksum(ctx, &part, kRefs3CowValid, &added,
                                                             at << shift, nullptr, nullptr, 0);
        at += piece;
    }
    if (status != api::kOk) {
        REFS_ERROR(LogOf(ctx), status, kSource);
    }
    return status;
}

Result CmsStream::ChecksumWrittenRange(CmsTrCtx* ctx, uint64_t offset, uint64_t length) {
    // Reads the written range back from its clusters and stores checksums for it, replacing
    // entries that accept any content. It must run after the data has reached the clusters. A
    // stream without checksums, or an empty range, needs nothing and succeeds.
    CFileSystemRefs* volume = Volume();
    if (ctx == nullptr || volume == nullptr || m_table == nullptr) {
        return api::kNtInvalidParameter;
    }
    const uint8_t kind = ChecksumKind();
    const SmsChecksumFamily* family = StreamChecksumFamilyOf(kind);
    if (kind == kRefs3ChecksumNone || family == nullptr || length == 0) {
        return api::kOk;
    }
    // Whole clusters, as they hold them now: a cluster is valid as a whole,
    // so a chunk of it past the written bytes (16 KiB chunks in a 64 KiB
    // cluster) is summed too, else a verify of the cluster fails there.
    const uint32_t chunkShift =
        std::max<uint32_t>(family->GetChecksumChunkShift(volume), volume->GetClusterShift());
    const uint64_t chunkMask = (uint64_t{1} << chunkShift) - 1;
    // With 16 KiB chunks and 64 KiB clusters the larger unit counts. For 100 bytes at offset
    // 70000, from is 65536 and to is 131072, so the whole cluster is read and summed.
    const uint64_t from = offset & ~chunkMask;
    const uint64_t to = (offset + length + chunkMask) & ~chunkMask;
    api::IBaseMemoryManager* mm = ctx->MemoryManager();
    // Short ranges get a buffer of just their size. Longer ones reuse one of kCopyPiece, and as
    // from is aligned, each piece begins on a chunk boundary as long as a chunk is no larger than
    // 1 MiB.
    const size_t room = size_t(std::min<uint64_t>(to - from, kCopyPiece));
    auto* buffer = static_cast<uint8_t*>(mm->Malloc(room));
    if (buffer == nullptr) {
        return api::kErrNoMemory;
    }
    Result status = api::kOk;
    for (uint64_t at = from; status == api::kOk && at < to;) {
        const uint32_t part = uint32_t(std::min<uint64_t>(to - at, kCopyPiece));
        status = ReadWriteRaw(ctx, at, buffer, part, false);
        if (status == api::kOk) {
            status =
                GenerateChecksumForRange(ctx, 0, at, nullptr, 0, buffer, part, &kind, false, true);
        }
        at += part;
    }
    mm->Free(buffer);
    return status;
}

}  // namespace VOZD
