// Space reservations of the volume, the free space it reports, its trim
// queue and its run-time options.
#include <algorithm>
#include <cstring>

#include "vozd/api/bit_primitives.h"
#include "vozd/src/refs/refs3/refs3_alloc.h"
#include "vozd/src/refs/refs3/refs3_analyzer.h"
#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/refs3_cache.h"
#include "vozd/src/refs/refs3/refs3_container.h"
#include "vozd/src/refs/refs3/refs3_crmap.h"
#include "vozd/src/refs/refs3/refs3_failover.h"
#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/refs3_global.h"
#include "vozd/src/refs/refs3/refs3_hash.h"
#include "vozd/src/refs/refs3/refs3_objtable.h"
#include "vozd/src/refs/refs3/refs3_pincache.h"
#include "vozd/src/refs/refs3/refs3_table.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"

namespace VOZD {

namespace {

// Decides how many free clusters an operation may count on, and gives freed clusters back to the
// device through the trim. A reservation is computed as free clusters less everything already
// promised, is booked in ByOperations and is described in a record that ProcessReservationUndo can
// reverse. Clusters waiting in the trim queue count as promised until TrimWorkItemMethod or
// CancelTrim takes them out and unmasks them in the allocator's filtered view. The reservation
// counters and the trim state are members of the volume that these methods share, so a change to
// one counter shifts what later requests are granted.
constexpr const char* kSource = "fsrefs";

// Offsets of the two stored arguments of SetupGlobalReservations inside the
// medium allocator's summary (its bytes after the first five words).
constexpr uint32_t kSummarySecondReserve = 0x28 - 0x28;
constexpr uint32_t kSummaryFirstReserve = 0x30 - 0x28;
// The context's state bit after which a global setup leaves no spare.
constexpr uint32_t kCtxNoSpareAfterSetup = 0x400;
// How often the trim runs again for entries that came in meanwhile.
constexpr uint32_t kTrimPasses = 8;

// Adds two cluster counts and stops at the largest 64-bit value. A wrapped sum would look small
// and make promised space seem free.
uint64_t SaturatingAdd(uint64_t a, uint64_t b) {
    return a > ~uint64_t{0} - b ? ~uint64_t{0} : a + b;
}

// Whether a table or any table it hangs from is deleted or doomed.
bool ChainDeletedOrDoomed(CmsBPlusTable* table) {
    // The depth limit ends the walk if the masters form a loop, and a table that is its own master
    // ends it at once. A chain with no marked table in its first 64 steps counts as live.
    for (uint32_t depth = 0; table != nullptr && depth < 64; ++depth) {
        if ((table->TableFlags() & kRefs3TableDeletedOrDoomed) != 0) {
            return true;
        }
        CmsBPlusTable* master = table->Master();
        table = master != table ? master : nullptr;
    }
    return false;
}

}  // namespace

// Applies the changes named by the record's flags, each by the same Amount. The flags are cleared
// at the end, so a second call with the same record changes nothing, while Amount stays readable.
void CFileSystemRefs::ProcessReservationUndo(SmsReservationRecord* record) {
    if (record == nullptr) {
        return;
    }
    const uint64_t amount = record->Amount;
    if (amount != 0) {
        SmsVolumeReservations& r = m_reservations;
        const uint32_t flags = record->Flags;
        if ((flags & kRefs3ResrvAddOperations) != 0) {
            r.ByOperations += amount;
        }
        // Takes a grant back out of ByOperations. If less is left there than was granted, the rest
        // comes off SpareFree: with 6 in ByOperations, 10 spare and an amount of 8, they end at 0
        // and 8.
        if ((flags & kRefs3ResrvGranted) != 0) {
            if (r.ByOperations >= amount) {
                r.ByOperations -= amount;
            } else {
                const uint64_t shortfall = amount - r.ByOperations;
                r.ByOperations = 0;
                r.SpareFree = r.SpareFree > shortfall ? r.SpareFree - shortfall : 0;
            }
        }
        if ((flags & kRefs3ResrvAddObjectTable) != 0) {
            r.ObjectTable += amount;
        }
        if ((flags & kRefs3ResrvAddParentChild) != 0) {
            r.ParentChild += amount;
        }
        if (m_mediumAllocator != nullptr) {
            uint64_t& reserved = m_mediumAllocator->ReservedClusterCount();
            // The counterpart of a grant taken from the allocator's own reserve: the clusters go
            // back to the count they were drawn from.
            if ((flags & kRefs3ResrvAddAllocator) != 0) {
                reserved += amount;
            }
            if ((flags & kRefs3ResrvTakeAllocator) != 0) {
                reserved = reserved > amount ? reserved - amount : 0;
                m_mediumAllocator->MarkSummaryChanged();
            }
        }
    }
    record->Flags = 0;
}

// Recomputes the free space from all counters instead of relying on SpareFree. On success the
// grant is in ByOperations and in the record; clusters may come back smaller than asked unless
// keepRequest is set, so callers must read it or the record's Amount again.
Result CFileSystemRefs::ReserveForFailableOperationSlow(CmsTrCtx* ctx, uint64_t& clusters,
                                                        bool keepRequest,
                                                        SmsReservationRecord* record,
                                                        bool pageGranular, bool allocatorReserve) {
    SmsVolumeReservations& r = m_reservations;
    // Cleared before anything can fail, so a failed call leaves no spare behind from an earlier
    // calculation.
    r.SlowPathDemand = 0;
    r.SpareFree = 0;
    if (record == nullptr || m_mediumAllocator == nullptr) {
        return REFS_ERROR(m_pLog, api::kNtInvalidParameter, kSource);
    }
    uint64_t& allocatorReserved = m_mediumAllocator->ReservedClusterCount();
    uint64_t committed = 0;
    for (uint64_t part :
         {r.FirstHeld, r.SecondHeld, r.ByOperations, r.ObjectTable, r.ParentChild, r.SparseWrite,
          r.Further, r.Container, r.CheckpointFrees, m_trim.QueueCount}) {
        committed = SaturatingAdd(committed, part);
    }
    // A request against the allocator's reserve is meant to use those clusters, so they are not
    // subtracted from what is available to it.
    if (!allocatorReserve) {
        committed = SaturatingAdd(committed, allocatorReserved);
    }
    const uint64_t freeCount = m_mediumAllocator->GetFreeClusterCount();
    // Promises can exceed the free count, and then nothing is available rather than a huge wrapped
    // number.
    uint64_t available = freeCount > committed ? freeCount - committed : 0;
    if (!allocatorReserve) {
        // Top the two global reserves up first, then the reserves the
        // object table and its parent-child table need for their updates.
        const uint64_t first = r.FirstTarget > r.FirstHeld ? r.FirstTarget - r.FirstHeld : 0;
        // The first reserve is served before the second, each with no more than is left. With 10
        // available and gaps of 7 and 5, the first gets 7 and the second 3, and nothing remains
        // for the request itself.
        const uint64_t takeFirst = first < available ? first : available;
        r.FirstHeld += takeFirst;
        available -= takeFirst;
        const uint64_t second = r.SecondTarget > r.SecondHeld ? r.SecondTarget - r.SecondHeld : 0;
        const uint64_t takeSecond = second < available ? second : available;
        r.SecondHeld += takeSecond;
        available -= takeSecond;
        if (m_objectTable != nullptr) {
            CmsObjectTable* objects = m_objectTable;
            const int32_t pending = objects->PendingUpdates();
            if (objects->Table() != nullptr) {
                const uint64_t needed = objects->CalculateTotalRequiredReserve(
                    ctx, objects->Table(), pending > 0 ? uint64_t(pending) : 0);
                // Takes available by address, so what the object table's reserve changes here is
                // seen by the parent-child step and by the request below.
                objects->AdjustReservationForTableUpdate(
                    ctx, &available, needed, r.ObjectTable,
                    &CFileSystemRefs::AddReservationForObjectTableUpdate,
                    &CFileSystemRefs::RemoveReservationForObjectTableUpdate);
            }
            CmsBPlusTable* links = objects->ParentChildTable();
            // A parent-child table that is deleted or doomed, itself or through a master, gets no
            // reserve for updates.
            if (links != nullptr && !ChainDeletedOrDoomed(links)) {
                const int32_t linkPending = objects->PendingLinkUpdates();
                const uint64_t needed = objects->CalculateTotalRequiredReserve(
                    ctx, links, linkPending > 0 ? uint64_t(linkPending) : 0);
                objects->AdjustReservationForTableUpdate(
                    ctx, &available, needed, r.ParentChild,
                    &CFileSystemRefs::AddReservationForParentChildTableUpdate,
                    &CFileSystemRefs::RemoveReservationForParentChildTableUpdate);
            }
        }
    }
    // With 4 KB clusters the amount is cut to a multiple of four: 11 available clusters count as
    // 8.
    if (pageGranular && m_clusterShift == 12) {
        available &= ~uint64_t{3};
    }
    uint64_t wanted = clusters;
    // A request that may shrink takes what there is: 100 wanted with 30 available becomes 30. With
    // nothing available it falls to one metadata page, or to one cluster if pages do not matter,
    // and that minimum then has to come from a global reserve below or fail.
    if (available < wanted && !keepRequest) {
        if (available != 0) {
            wanted = available;
        } else if (pageGranular) {
            if (wanted >= m_clustersPerMetadataPage) {
                wanted = m_clustersPerMetadataPage;
            }
        } else {
            wanted = 1;
        }
        clusters = wanted;
    }
    if (available < wanted) {
        const uint32_t ctxFlags = ctx != nullptr ? ctx->Flags : 0;
        if ((ctxFlags & kRefs3CtxNoReserveFallback) != 0) {
            return REFS_ERROR(m_pLog, api::kNtDiskFull, kSource);
        }
        // Contexts that may draw on a global reserve take the rest from it.
        uint64_t* reserve = nullptr;
        if (!allocatorReserve && (ctxFlags & kRefs3CtxUseFirstReserve) != 0) {
            reserve = &r.FirstHeld;
        } else if (!allocatorReserve && (ctxFlags & kRefs3CtxUseSecondReserve) != 0) {
            reserve = &r.SecondHeld;
        }
        // The reserve pays just the part that available does not cover. With 10 held, 3 available
        // and 8 wanted, 5 stay in the reserve. SpareFree remains 0 on this path, since the
        // available clusters are used up.
        if (reserve != nullptr && *reserve + available >= wanted) {
            *reserve = *reserve + available - wanted;
            if (reserve == &r.SecondHeld && !pageGranular) {
                r.SecondLoans += wanted;
            }
            r.ByOperations += wanted;
            record->Flags |= kRefs3ResrvGranted;
            record->Amount = wanted;
            return api::kOk;
        }
        // Counts space that is due back from checkpoint frees and the trim queue. If that would
        // cover the request the answer is log full, otherwise the disk really lacks the room and
        // the answer is disk full.
        const uint64_t later = SaturatingAdd(SaturatingAdd(r.CheckpointFrees, r.PendingFrees),
                                             SaturatingAdd(m_trim.QueueCount, available));
        const Result status = later >= wanted ? api::kNtLogFull : api::kNtDiskFull;
        return REFS_ERROR(m_pLog, status, kSource);
    }
    // The clusters move from the allocator's count to ByOperations, and the extra flag lets the
    // undo move them back. An ordinary grant instead leaves its remainder in SpareFree, where
    // SetupGlobalReservations can take from it without a new calculation.
    if (allocatorReserve) {
        allocatorReserved = allocatorReserved > wanted ? allocatorReserved - wanted : 0;
        m_mediumAllocator->MarkSummaryChanged();
        record->Flags |= kRefs3ResrvAddAllocator;
    } else {
        r.SpareFree = available - wanted;
    }
    r.ByOperations += wanted;
    record->Flags |= kRefs3ResrvGranted;
    record->Amount = wanted;
    return api::kOk;
}

Result CFileSystemRefs::IsRangeFree(CmsTrCtx* ctx, const RANGE& range, bool* isFree,
                                    uint32_t flag) {
    if (isFree == nullptr) {
        return REFS_ERROR(m_pLog, api::kNtInvalidParameter, kSource);
    }
    *isFree = false;
    if (m_mediumAllocator == nullptr) {
        return REFS_ERROR(m_pLog, api::kNtInvalidParameter, kSource);
    }
    // Starts as true, so an output the call leaves unset reads as not free.
    bool allocated = true;
    Result status = m_mediumAllocator->IsAnyAllocated(ctx, range, &allocated, flag, 0);
    if (status != api::kOk) {
        return REFS_ERROR(m_pLog, status, kSource);
    }
    if (allocated) {
        return api::kOk;
    }
    // Having no allocated cluster is not enough: the range must also pass the allocator's check of
    // valid ranges without being touched. Any error there leaves the answer at not free.
    bool touched = true;
    status = m_mediumAllocator->CheckValidAllocationRanges(ctx, range, nullptr, &touched);
    *isFree = status == api::kOk && !touched;
    return status;
}

// Sets the targets of the two global reserves and fills them with one grant. The grant is booked
// under operations first, then split between the reserves, then undone, so that the clusters end
// up counted once. A failure on a writable volume returns before the targets change.
Result CFileSystemRefs::SetupGlobalReservations(CmsTrCtx* ctx, uint64_t second, uint64_t first,
                                                bool keepStored) {
    if (m_mediumAllocator == nullptr) {
        return REFS_ERROR(m_pLog, api::kNtInvalidParameter, kSource);
    }
    if (!keepStored) {
        uint8_t* rest = m_mediumAllocator->Summary().Rest;
        // The two values lie next to each other at bytes 0 and 8 of the summary's rest and are
        // copied in the machine's own byte order. With keepStored the summary is left as it is.
        std::memcpy(rest + kSummarySecondReserve, &second, 8);
        std::memcpy(rest + kSummaryFirstReserve, &first, 8);
        m_mediumAllocator->MarkSummaryChanged();
    }
    // The second reserve is at most twice the log's length in sectors.
    const uint8_t sectorShift = m_sectorShift != 0 ? m_sectorShift : 9;
    // The extra one in the shift is the doubling. With a cluster shift of 12 and a sector shift of
    // 9 the length is shifted left by 4, so 1000 becomes 16000.
    const uint32_t up = uint32_t(m_clusterShift) + 1;
    uint64_t cap = m_logLength;
    if (up > sectorShift) {
        const uint32_t by = up - sectorShift;
        // A shift that would push bits out at the top gives the largest value, which means no cap.
        cap = cap > (~uint64_t{0} >> by) ? ~uint64_t{0} : cap << by;
    } else {
        cap >>= sectorShift - up;
    }
    const uint64_t secondWanted = second < cap ? second : cap;
    const uint64_t need = SaturatingAdd(secondWanted, first);

    SmsVolumeReservations& r = m_reservations;
    SmsReservationRecord grant{};
    // The quick way takes the whole need from SpareFree. Anything less goes through the slow
    // calculation, which may grant only part, since keepRequest is false.
    if (r.SlowPathDemand == 0 && r.SpareFree >= need) {
        r.SpareFree -= need;
        r.ByOperations += need;
        grant.Amount = need;
        grant.Flags = kRefs3ResrvGranted;
    } else {
        uint64_t asked = need;
        const Result st = ReserveForFailableOperationSlow(ctx, asked, false, &grant, false, false);
        if (ctx != nullptr && (ctx->Flags & kCtxNoSpareAfterSetup) != 0) {
            r.SpareFree = 0;
        }
        if (st != api::kOk) {
            if (!IsReadOnly()) {
                ProcessReservationUndo(&grant);
                return REFS_ERROR(m_pLog, st, kSource);
            }
            // A read-only volume reserves what it can and goes on.
        }
    }
    const uint64_t granted = grant.Amount;
    r.SecondTarget = secondWanted;
    r.FirstTarget = first;
    // The first reserve is filled before the second. A grant of 120 for targets of 100 and 50
    // holds 100 and 20; the slow path later tops the second one up towards its target. An empty
    // grant on a read-only volume leaves both at zero.
    r.FirstHeld = granted < first ? granted : first;
    const uint64_t rest = granted - r.FirstHeld;
    r.SecondHeld = rest < secondWanted ? rest : secondWanted;
    // The clusters now sit in the two reserves instead of with operations.
    ProcessReservationUndo(&grant);
    return api::kOk;
}

// Subtracts fewer counters than the slow reservation path: clusters in CheckpointFrees and in the
// trim queue are not taken off here, although a request could not be granted from them yet.
uint64_t CFileSystemRefs::GetReportedFreeClusters() {
    if (m_mediumAllocator == nullptr) {
        return 0;
    }
    const SmsVolumeReservations& r = m_reservations;
    uint64_t taken = m_mediumAllocator->ReservedClusterCount();
    for (uint64_t part : {r.FirstHeld, r.SecondHeld, r.ByOperations, r.ObjectTable, r.ParentChild,
                          r.SparseWrite, r.Further, r.Container}) {
        taken = SaturatingAdd(taken, part);
    }
    const uint64_t freeCount = m_mediumAllocator->GetFreeClusterCount();
    return freeCount > taken ? freeCount - taken : 0;
}

void CFileSystemRefs::ChangeVolumeOptionDynamically(CmsTrCtx* ctx, uint32_t bits, bool on) {
    const uint32_t before = m_volumeOptions;
    if (on) {
        // A volume with fewer than two tiers cannot have the tiered option turned on; that bit is
        // dropped without an error and the others still apply.
        if (m_tierCount < 2) {
            bits &= ~kRefs3OptionTiered;
        }
        m_volumeOptions |= bits;
        // The comparison with the old options makes this run just when the option really changes.
        // Setting it again does not cancel a second time.
        if ((before & kRefs3OptionNoTrim) == 0 && (bits & kRefs3OptionNoTrim) != 0) {
            CancelTrim(ctx, false, 1, false);
        }
        return;
    }
    m_volumeOptions &= ~bits;
    // Turning the option off also lifts a stop for good, so PostTrim can start trims again.
    if ((before & kRefs3OptionNoTrim) != 0 && (bits & kRefs3OptionNoTrim) != 0) {
        m_trim.CancelArgument = 0;
        m_trim.Stopped = false;
    }
    // Container moves go with the tiered option.
    if ((before & kRefs3OptionTiered) != 0 && (bits & kRefs3OptionTiered) != 0 &&
        m_analyzer != nullptr) {
        m_analyzer->ClearStateFlags(kRefs3AnalyzerMoves);
    }
}

void CFileSystemRefs::ChangeVolumeSettingDynamically(uint32_t number, const uint64_t* value) {
    // Settings are numbered from 1 and stored from index 0. A null value or a number out of range
    // is ignored.
    if (value != nullptr && number >= 1 && number <= kRefs3VolumeSettings) {
        m_settings[number - 1] = *value;
    }
}

// ---- trim ----

Result CFileSystemRefs::InitializeTrimQueue(uint8_t containerShift) {
    // A second call keeps the existing map with its queued entries, and leaves QueueCount alone so
    // that it still matches them.
    if (m_trimQueue.Map != nullptr) {
        return api::kOk;
    }
    m_trimQueue.Map = CmsContainerRangeMap::Create(m_pMM, containerShift, kRefs3TrimQueueBuckets);
    if (m_trimQueue.Map == nullptr) {
        return REFS_ERROR(m_pLog, api::kErrNoMemory, kSource);
    }
    m_trim.QueueCount = 0;
    return api::kOk;
}

void SmsOwnedRangeMap::Reset() {
    if (Map != nullptr) {
        Map->DeleteAll();
        delete Map;
        Map = nullptr;
    }
}

void CFileSystemRefs::ReleaseTrimQueue() {
    // The global allocator may still point to this map, so its slot is cleared before the map is
    // deleted. The comparison leaves a different map in that slot untouched.
    if (m_globalAllocator != nullptr && m_globalAllocator->GetRecentlyFreedMap(
                                            CmsAllocatorBase::kTrimQueueSlot) == m_trimQueue.Map) {
        m_globalAllocator->SetRecentlyFreedMap(CmsAllocatorBase::kTrimQueueSlot, nullptr);
    }
    m_trimQueue.Reset();
    m_trim.QueueCount = 0;
}

// The medium allocator's table lock, held while the trim changes the
// allocator's filtered view.
namespace {

class TableLock {
public:
    TableLock(CmsAllocatorBase* allocator, CmsTrCtx* ctx) : m_allocator(allocator), m_ctx(ctx) {}
    ~TableLock() { Unlock(); }
    TableLock(const TableLock&) = delete;
    TableLock& operator=(const TableLock&) = delete;

    bool Lock() {
        // Without a table or a context the lock is not taken and the result is false, so callers
        // must test it before they change the view. Locking twice is harmless, because a held lock
        // is not requested again.
        if (!m_held && m_allocator != nullptr && m_allocator->GetTable() != nullptr &&
            m_ctx != nullptr) {
            m_held = m_allocator->LockTableAllocator(m_ctx) == api::kOk;
        }
        return m_held;
    }
    void Unlock() {
        if (m_held) {
            m_allocator->UnlockTableAllocator(m_ctx);
            m_held = false;
        }
    }
    bool Held() const { return m_held; }

private:
    CmsAllocatorBase* m_allocator;
    CmsTrCtx* m_ctx;
    bool m_held = false;
};

}  // namespace

// If a trim is running, this just sets the flags: the worker then skips further discards and
// empties the queue itself. Otherwise the queue is emptied here. The table lock is given up before
// the commit in either case.
void CFileSystemRefs::CancelTrim(CmsTrCtx* ctx, bool, uint8_t cancelArgument, bool stopForGood) {
    TableLock lock(m_mediumAllocator, ctx);
    lock.Lock();
    m_trim.CancelRequested = true;
    if (stopForGood) {
        m_trim.Stopped = true;
    }
    m_trim.CancelArgument = cancelArgument;
    if (!m_trim.Running && m_trimQueue.Map != nullptr) {
        // Back to the filtered view: allocatable again, not discarded.
        if (lock.Held() && m_globalAllocator != nullptr && m_trimQueue.Map->TotalEntries() != 0) {
            // Must come before DeleteAll, because the queue's entries tell the allocator which
            // ranges to unmask.
            const Result st = m_globalAllocator->UnmaskRangesFromFilteredView(ctx, m_trimQueue.Map);
            if (st != api::kOk) {
                REFS_ERROR(m_pLog, st, kSource);
            }
        }
        lock.Unlock();
        m_trimQueue.Map->DeleteAll();
        m_trim.QueueCount = 0;
    }
    lock.Unlock();
    if (ctx != nullptr) {
        const Result st = ctx->Commit();
        if (st != api::kOk) {
            REFS_ERROR(m_pLog, st, kSource);
        }
    }
}

void CFileSystemRefs::PostTrim(CmsTrCtx* ctx) {
    // A start in progress keeps what its checkpoints queue for later.
    if (m_mounting || m_trim.Running || m_trim.Stopped || m_trimQueue.Map == nullptr ||
        m_trimQueue.Map->TotalEntries() == 0) {
        return;
    }
    // A cancel asked of an earlier trim does not hold this one back.
    m_trim.CancelRequested = false;
    // Set before the work starts, so a PostTrim or CancelTrim that arrives during the trim leaves
    // the queue to the worker.
    m_trim.Running = true;
    TrimWorkItemMethod(ctx);
}

Result CFileSystemRefs::DiscardClusters(uint64_t first, uint64_t count) {
    // Once the device has answered that it does not support discards, later calls return at once,
    // without logging and without reaching the device.
    if (m_trim.DiscardUnsupported) {
        return api::kErrNotSupported;
    }
    if (m_pDevice == nullptr || IsReadOnly() || WritesSuppressed()) {
        return REFS_ERROR(m_pLog, api::kErrReadOnly, kSource);
    }
    // Written as a subtraction so that first + count cannot wrap. The earlier test makes sure that
    // m_clusterCount - first is above zero.
    if (count == 0 || first >= m_clusterCount || count > m_clusterCount - first) {
        return REFS_ERROR(m_pLog, api::kNtInvalidParameter, kSource);
    }
    const uint64_t offset = first << m_clusterShift;
    const uint64_t length = count << m_clusterShift;
    // Done before the discard, since pages verified earlier may no longer hold the same content
    // afterwards, even if the call reports an error.
    ForgetVerifiedPages(first, count);
    const Result st = m_pDevice->DiscardRange(offset, length);
    if (st == api::kErrNotSupported) {
        m_trim.DiscardUnsupported = true;
    }
    return st;
}

// The bitmap needs one bit for each cluster of the volume. A count of zero succeeds without
// touching it, as long as first is inside the volume.
bool CFileSystemRefs::MarkLcn(uint8_t* bitmap, uint64_t first, uint64_t count) const {
    if (bitmap == nullptr || first >= m_clusterCount || count > m_clusterCount - first) {
        return false;
    }
    if (count != 0) {
        api::SetBits(bitmap, first, count);
    }
    return true;
}

// Each pass walks the queue container by container, discards the merged runs, unmasks them and
// drops their entries, then commits. Another pass follows if entries came in meanwhile. A cancel
// does not end the walk: the remaining entries leave the queue without being discarded.
void CFileSystemRefs::TrimWorkItemMethod(CmsTrCtx* ctx) {
    for (uint32_t pass = 0; pass < kTrimPasses; ++pass) {
        if (m_trimQueue.Map == nullptr) {
            break;
        }
        CmsContainerRangeMap* queue = m_trimQueue.Map;
        CmsBPlusTable* table =
            m_mediumAllocator != nullptr ? m_mediumAllocator->GetTable() : nullptr;
        if (table != nullptr && ctx != nullptr) {
            const Result st = table->EnterTree(ctx);
            if (st != api::kOk) {
                REFS_ERROR(m_pLog, st, kSource);
            }
        }
        // Counted before the walk, so the totals also include clusters that a cancel or a device
        // without discard support leaves undiscarded.
        m_trim.TrimmedClusters = SaturatingAdd(m_trim.TrimmedClusters, m_trim.QueueCount);
        m_trim.TrimmedEntries = SaturatingAdd(m_trim.TrimmedEntries, queue->TotalEntries());

        // Entries leave the queue through a map of their own, which frees
        // them with its heads.
        CmsContainerRangeMap* done =
            CmsContainerRangeMap::Create(m_pMM, queue->ContainerShift(), 4);
        const uint8_t shift = queue->ContainerShift();
        const uint32_t mask = queue->OffsetMask();
        SmsHashQuickIndex at{};
        CHashTable* hash = queue->Hash();
        // If the second map could not be allocated the walk is skipped, and the whole queue goes
        // back to the view undiscarded at the end of the pass.
        for (SmsHashEntry* e = hash != nullptr ? hash->Next(&at) : nullptr;
             e != nullptr && done != nullptr; e = hash->Next(&at)) {
            auto* head = reinterpret_cast<SmsContainerRangeMapListHead*>(e);
            const uint64_t base = head->Container() << shift;
            uint64_t runClusters = 0;
            // The runs go to the device in cluster order, those that touch
            // as one discard.
            uint32_t listed = 0;
            for (SmsContainerRangeMapEntry* run = head->First; run != nullptr; run = run->Next) {
                ++listed;
            }
            // If this allocation fails, the runs are discarded one by one in list order; merging
            // is lost but no run is.
            auto* sorted = listed != 0
                               ? static_cast<RANGE*>(m_pMM->Malloc(sizeof(RANGE) * listed, 0))
                               : nullptr;
            uint32_t kept = 0;
            auto discardRange = [&](const RANGE& r) {
                const Result st = DiscardClusters(r.Start, r.Length);
                if (st != api::kOk && st != api::kErrNotSupported) {
                    REFS_ERROR(m_pLog, st, kSource);
                }
            };
            for (SmsContainerRangeMapEntry* run = head->First; run != nullptr; run = run->Next) {
                if ((run->Flags & kCrmRunDone) != 0) {
                    continue;
                }
                // Rebuilds the cluster number from the container's base and the offset inside it.
                // With a shift of 10 and a mask of 0x3FF, offset 5 in container 3 is 3072 | 5 =
                // 3077.
                const RANGE range{base | (run->Offset & mask), run->Length};
                runClusters += range.Length;
                // A read-only volume discards nothing: it is a write.
                if (!m_trim.DiscardUnsupported && !m_trim.CancelRequested && !IsReadOnly() &&
                    !WritesSuppressed() && m_pDevice != nullptr) {
                    // The queue holds the real clusters the checkpoints
                    // freed (their freed-cluster maps are real).
                    const RANGE real = range;
                    // A run that reaches past the end of the volume is logged and not discarded,
                    // but it still counts in runClusters and leaves the queue with its container.
                    if (real.Start + real.Length <= m_clusterCount) {
                        if (sorted != nullptr) {
                            sorted[kept++] = real;
                        } else {
                            discardRange(real);
                        }
                    } else {
                        REFS_ERROR(m_pLog, api::kNtInvalidParameter, kSource);
                    }
                    if (m_readCache != nullptr) {
                        (void)m_readCache->InvalidateCacheInformation(ctx, real, 0);
                    }
                }
            }
            if (sorted != nullptr) {
                std::sort(sorted, sorted + kept,
                          [](const RANGE& a, const RANGE& b) { return a.Start < b.Start; });
                RANGE pending{0, 0};
                for (uint32_t i = 0; i < kept; ++i) {
                    // Runs 10+5, 15+3 and 20+2 show the merge: the second starts at 15, where the
                    // first ends, and extends it to 10+8. The third starts beyond 18, so 10+8 is
                    // discarded and 20+2 becomes the pending run.
                    if (pending.Length != 0 && sorted[i].Start <= pending.Start + pending.Length) {
                        const uint64_t end = sorted[i].Start + sorted[i].Length;
                        // A run that lies inside the pending one must not shorten it.
                        if (end > pending.Start + pending.Length) {
                            pending.Length = end - pending.Start;
                        }
                        continue;
                    }
                    if (pending.Length != 0) {
                        discardRange(pending);
                    }
                    pending = sorted[i];
                }
                // The loop sends a run when the next one does not touch it, so the last run is
                // still waiting here.
                if (pending.Length != 0) {
                    discardRange(pending);
                }
                m_pMM->Free(sorted);
            }
            // The queue count falls by what leaves the queue, whatever part of
            // it the view still held masked.
            TableLock lock(m_mediumAllocator, ctx);
            // The clusters are unmasked after their discard. In the other order they could be
            // allocated and written first, and the discard would then destroy new data.
            if (lock.Lock() && m_globalAllocator != nullptr) {
                uint64_t unmasked = 0;
                uint64_t lowest = uint64_t{0x7FFFFFFFFFFFFFFF};
                const Result st = m_globalAllocator->UnmaskTrimRangesFromFilteredView(
                    ctx, head, &unmasked, &lowest);
                if (st != api::kOk) {
                    REFS_ERROR(m_pLog, st, kSource);
                }
            }
            const uint64_t count = runClusters;
            // The container's entries go to the second map, which is deleted after the walk. The
            // cursor is passed along because the loop continues from it once this head has left
            // the queue.
            done->MoveBucket(base, queue, &head, &at);
            uint64_t& queued = m_trim.QueueCount;
            queued = queued > count ? queued - count : 0;
            lock.Unlock();
        }
        if (done != nullptr) {
            done->DeleteAll();
            delete done;
        }

        // Whatever is still queued goes back to the view undiscarded. The
        // queue is empty now, and so is its count, whatever the tallies
        // added to it said (a count left over would keep clusters from
        // every reservation until the volume goes).
        {
            TableLock lock(m_mediumAllocator, ctx);
            // Heads are checked as well as entries, so that a container left without runs is also
            // cleared.
            if (queue->TotalEntries() != 0 || queue->HeadCount() != 0) {
                if (lock.Lock() && m_globalAllocator != nullptr) {
                    const Result st = m_globalAllocator->UnmaskRangesFromFilteredView(ctx, queue);
                    if (st != api::kOk) {
                        REFS_ERROR(m_pLog, st, kSource);
                    }
                }
                queue->DeleteAll();
            }
            m_trim.QueueCount = 0;
        }
        // Cleared before the commit, so a CancelTrim from here on empties the queue itself instead
        // of leaving that to the worker.
        m_trim.Running = false;
        if (ctx != nullptr) {
            const Result st = ctx->Commit();
            if (st != api::kOk) {
                REFS_ERROR(m_pLog, st, kSource);
            }
        }
        // The map is read again after the commit, as it may have been filled or released
        // meanwhile. A stop for good ends the passes even with entries queued.
        if (m_trimQueue.Map == nullptr || m_trimQueue.Map->TotalEntries() == 0 || m_trim.Stopped) {
            break;
        }
        m_trim.Running = true;
    }
    m_trim.Running = false;
}

}  // namespace VOZD
