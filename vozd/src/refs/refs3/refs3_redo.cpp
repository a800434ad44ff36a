// The restarter: analysis of the volume log, the redo decision per
// transaction, the open-table index and the end of a restart. The log is
// emptied only after a checkpoint made the replayed state durable; a failed
// analysis or redo keeps the log and leaves the volume read-only.
#include <cstring>
#include <new>

#include "core/api/result_codes.h"
#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/refs3_cache.h"
#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/refs3_index.h"
#include "vozd/src/refs/refs3/refs3_keys.h"
#include "vozd/src/refs/refs3/refs3_log.h"
#include "vozd/src/refs/refs3/refs3_objtable.h"
#include "vozd/src/refs/refs3/refs3_rangemap.h"
#include "vozd/src/refs/refs3/refs3_redo.h"
#include "vozd/src/refs/refs3/refs3_redo_internal.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"

namespace VOZD {

namespace {

constexpr const char* kSource = "logrefs";

// The open-table index orders its rows by table path.
const SmsPropertyDef kOpenTableProperty = {
    sizeof(SmsPropertyDef), MS_KEY_TABLE_PATH, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFFFFFFFF, 0, 0, 0, 0};

// One table LSN of the hash.
struct SmsTableLsnEntry {
    // This has to stay the first member, because FindObjectTableLSN casts the SmsHashEntry pointer
    // that the hash returns straight back to SmsTableLsnEntry.
    SmsHashEntry Hash;  // key: the object id's high half
    SmsLsn Lsn;
};

// Picks out the shortages of memory or quota. Restart returns these to its caller and marks the
// volume failed for them, unless a metadata write has already failed. Any other analysis or redo
// failure is kept as the redo status while Restart itself returns 0.
bool IsResourceStatus(Result status) {
    return status == api::kNtNoMemory || status == api::kNtWorkingSetQuota;
}

// Objects that are not UMemBased come from the manager and go back to it.
template <typename T, typename... Args>
T* Make(api::IBaseMemoryManager* mm, Args&&... args) {
    // The block is zeroed before the constructor runs in it. If the allocation fails, no
    // constructor runs and the caller gets null. An object made here must be given up through
    // Unmake with the same manager, not with delete.
    void* block = mm->Malloc(sizeof(T), api::kMallocZero);
    return block != nullptr ? ::new (block) T(static_cast<Args&&>(args)...) : nullptr;
}

// Takes the pointer by reference and clears it, so a second call does nothing. The destructor
// relies on this for the open-table index, which Teardown may already have destroyed.
template <typename T>
void Unmake(api::IBaseMemoryManager* mm, T*& object) {
    if (object != nullptr) {
        object->~T();
        mm->Free(object);
        object = nullptr;
    }
}

}  // namespace

const SmsPropertyDef* CmsRestarter::OpenTableProperty() {
    return &kOpenTableProperty;
}

// Allocates nothing. Prepare creates the LSN hash and the range maps, and BeginRedoPass creates
// the queue and the open-table index. A null volume leaves m_mm null, and Restart refuses to run
// in that state.
CmsRestarter::CmsRestarter(CFileSystemRefs* volume, CmsDurableLog* log)
    : m_mm(volume != nullptr ? volume->GetMemMgr() : nullptr), m_log(log), m_volume(volume) {}

CmsRestarter::~CmsRestarter() {
    Unmake(m_mm, m_queue);
    if (m_openTables != nullptr) {
        // Teardown released the tables; only rows could be left.
        m_openTables->DeleteAll();
        Unmake(m_mm, m_openTables);
    }
    FreeTableLsns();
    delete m_reservedRanges;
    m_reservedRanges = nullptr;
    // The allocators may still point at the volume-wide map, so they are detached before it is
    // deleted. After the delete they would hold a dangling pointer.
    AttachReservedRanges(false);
    delete m_volumeReservedRanges;
    m_volumeReservedRanges = nullptr;
}

void CmsRestarter::FreeTableLsns() {
    if (m_tableLsns != nullptr) {
        m_tableLsns->DeleteAll();
        delete m_tableLsns;
        m_tableLsns = nullptr;
    }
}

// Works once per object: an existing hash means an earlier call, and the new one is refused. When
// an allocation fails, whatever was already built stays in the members and the destructor frees
// it.
Result CmsRestarter::Prepare(SmsLsn oldestLsn) {
    if (m_tableLsns != nullptr) {
        return api::kNtInvalidParameter;
    }
    m_tableLsns = new (m_mm) CHashTable(m_mm);
    m_reservedRanges = new (m_mm) CmsRangeMap(m_mm);
    m_volumeReservedRanges = new (m_mm) CmsRangeMap(m_mm);
    if (m_tableLsns == nullptr || m_reservedRanges == nullptr ||
        m_volumeReservedRanges == nullptr || m_tableLsns->Init(0) != 0) {
        return api::kErrNoMemory;
    }
    // All three positions start at the oldest LSN. If the analysis fails, m_endLsn keeps this
    // value, because AnalyzePass replaces it only after a successful scan.
    m_startLsn = oldestLsn;
    m_endLsn = oldestLsn;
    m_currentLsn = oldestLsn;
    m_restartClock = m_volume->GetRestartClock();
    if (m_volume->GetObjectTable() != nullptr) {
        // The starting point for new object ids is the last id the object table knows.
        // NoteCreatedObjectId raises it for ids met during the restart, and Finish hands the
        // result back to the object table.
        m_minimumNewObjectId = m_volume->GetObjectTable()->LastObjectId();
    }
    return 0;
}

// The allocators keep clear of the ranges the log's transactions allocated
// while the restart runs.
void CmsRestarter::AttachReservedRanges(bool attach) {
    if (m_volume == nullptr) {
        return;
    }
    CmsAllocatorBase* allocators[3] = {m_volume->GetContainerAllocator(),
                                       m_volume->GetMediumAllocator(),
                                       m_volume->GetSmallAllocator()};
    for (CmsAllocatorBase* allocator : allocators) {
        if (allocator == nullptr) {
            continue;
        }
        // Detaching clears an allocator's map only if it is still this restarter's own, so a map
        // set by someone else in the meantime stays in place. Any of the three allocators may be
        // absent.
        if (attach) {
            allocator->SetReservedRangeMap(m_volumeReservedRanges);
        } else if (allocator->GetReservedRangeMap() == m_volumeReservedRanges) {
            allocator->SetReservedRangeMap(nullptr);
        }
    }
}

// Runs analysis, then redo if complete transactions were found and writes are allowed, then the
// checkpoint in Finish, and tears everything down at the end. A return of 0 does not mean that the
// log was replayed: a failure that is not a resource shortage shows up in the redo status, the
// info flags and the read-only state instead.
Result CmsRestarter::Restart(CmsTrCtx* ctx, SmsLsn oldestLsn, uint64_t, uint64_t* infoFlags) {
    if (ctx == nullptr || m_volume == nullptr || m_mm == nullptr) {
        return api::kNtInvalidParameter;
    }
    api::IBaseLog* log = m_volume->GetLog();
    // Remembered so that the redo flag is cleared on the way out only if this call set it. A
    // caller already in redo mode keeps its flag.
    const bool redoModeAtEntry = (ctx->Flags & kRefs3CtxRedo) != 0;
    Result status = Prepare(oldestLsn);
    if (status != 0) {
        // Nothing was read: the log stays as it is, nothing is flushed.
        Teardown(ctx);
        if (!redoModeAtEntry) {
            ctx->Flags &= ~kRefs3CtxRedo;
        }
        m_state = kRefs3RestartFinished;
        return REFS_ERROR(log, api::kErrNoMemory, kSource);
    }
    ctx->Flags |= kRefs3CtxRedo;
    AttachReservedRanges(true);

    bool redoFailed = false;
    status = AnalyzePass(ctx);
    // The context is committed even after a failed analysis, so nothing stays open in it. The
    // commit's own status counts only if the analysis succeeded, which keeps the earlier error
    // visible.
    const Result commit = ctx->Commit();
    if (status == 0) {
        status = commit;
    }
    if (status == 0) {
        m_volume->ClearVolumeOptions(kRefs3OptionLogNotStarted);
        if (m_completeTransactions != 0) {
            if (!m_volume->WritesForbidden()) {
                status = RedoPass(ctx);
                redoFailed = status != 0;
            }
            // EndRedoPass brings m_completeTransactions down to 0 when each transaction was redone
            // or skipped on purpose. A count left over, a failed redo or a volume that may not be
            // written therefore all report the journal as not replayed.
            const bool left =
                m_volume->WritesForbidden() || redoFailed || m_completeTransactions != 0;
            if (infoFlags != nullptr) {
                *infoFlags |= left ? kRefs3MountJournalNotReplayed : kRefs3MountJournalReplayed;
            }
        }
    }

    m_volume->ClearVolumeOptions(kRefs3OptionLogNotStarted);
    m_state = kRefs3RestartFinished;
    // The map is emptied here but stays attached until after Teardown. The allocations that the
    // final checkpoint makes are thus no longer held back by ranges from the log.
    if (m_volumeReservedRanges != nullptr) {
        m_volumeReservedRanges->DeleteAll();
    }

    Result result = 0;
    if (status != 0) {
        // What was not replayed stays in the log for a later mount (or a
        // repair), and nothing of a partial replay reaches the disk: the
        // volume goes on read-only and keeps the status.
        REFS_ERROR(log, status, kSource);
        m_volume->SetRedoStatus(status);
        // Also after a failed analysis: the log may hold complete work.
        if (infoFlags != nullptr) {
            *infoFlags = (*infoFlags & ~kRefs3MountJournalReplayed) | kRefs3MountJournalNotReplayed;
        }
        if (IsResourceStatus(status)) {
            if (!m_volume->IsMetadataWriteFailed()) {
                m_volume->ChangeVolumeOptionDynamically(ctx, kRefs3OptionFailed, true);
            }
            result = status;
        }
        // The whole address range is invalidated, so that later reads on the read-only volume do
        // not meet cached data that a partial replay changed.
        if (m_volume->GetReadCache() != nullptr) {
            (void)m_volume->GetReadCache()->InvalidateCacheInformation(ctx, RANGE{0, ~uint64_t{0}},
                                                                       0);
        }
        // This comes before Teardown, which asks the volume whether writes are forbidden before it
        // updates trees or flushes.
        m_volume->SetReadOnly(true);
    } else if (!m_volume->WritesForbidden()) {
        // Also reached when the log held no complete transaction: the checkpoint still runs and
        // the log can still be emptied. With writes forbidden and no error, neither branch runs
        // and the log stays untouched.
        result = Finish(ctx);
        if (result != 0) {
            REFS_ERROR(log, result, kSource);
            // The replay is not known to be durable.
            if (infoFlags != nullptr && (*infoFlags & kRefs3MountJournalReplayed) != 0) {
                *infoFlags =
                    (*infoFlags & ~kRefs3MountJournalReplayed) | kRefs3MountJournalNotReplayed;
            }
            m_volume->SetRedoStatus(result);
            if (!m_volume->IsMetadataWriteFailed()) {
                m_volume->ChangeVolumeOptionDynamically(ctx, kRefs3OptionFailed, true);
            }
            m_volume->SetReadOnly(true);
        }
    }
    Teardown(ctx);
    AttachReservedRanges(false);
    if (!redoModeAtEntry) {
        ctx->Flags &= ~kRefs3CtxRedo;
    }
    return result;
}

Result CmsRestarter::Finish(CmsTrCtx* ctx) {
    CmsObjectTable* objects = m_volume->GetObjectTable();
    if (objects != nullptr) {
        // kNtInvalidParameter from the object table is tolerated and the checkpoint goes ahead.
        // Any other failure stops here, before the log can be emptied.
        const Result status = objects->SetMinimumNewObjectId(m_minimumNewObjectId);
        if (status != 0 && status != api::kNtInvalidParameter) {
            return status;
        }
    }
    return FlushAndCheckpoint(ctx, m_endLsn);
}

Result CmsRestarter::AnalyzePass(CmsTrCtx* ctx) {
    m_state = kRefs3RestartAnalysing;
    SmsLsn end = ~SmsLsn{0};
    const Result status = Refs3RedoScanLog(this, ctx, m_startLsn, false, &end);
    if (status == 0) {
        m_endLsn = end;
    }
    return status;
}

// Creates just what is missing. If one of the two allocations fails, the other object stays in its
// member, and EndRedoPass and Teardown both cope with either being null.
Result CmsRestarter::BeginRedoPass() {
    m_state = kRefs3RestartRedoing;
    if (m_queue == nullptr) {
        m_queue = Make<CmsLogRedoQueue>(m_mm, m_mm, this);
    }
    if (m_openTables == nullptr) {
        m_openTables = Make<CmsAvlTableLite>(m_mm, m_mm);
    }
    if (m_queue == nullptr || m_openTables == nullptr) {
        return api::kErrNoMemory;
    }
    return 0;
}

// Settles the result of the pass in a fixed order: a scan error first, then the first error met
// while redoing, then the count. With 5 complete transactions, 3 redone and 1 skipped, done is 4,
// so 1 is left and the pass fails with kNtDiskCorrupt. A done above the count gives 0 instead of
// wrapping below zero.
Result CmsRestarter::EndRedoPass(Result scanStatus) {
    if (m_queue != nullptr) {
        m_queue->AbortOpenTransaction();
    }
    if (scanStatus != 0) {
        RecordRedoError(scanStatus);
        return scanStatus;
    }
    // Reset because no block is being redone any more. FlushAndCheckpoint raises it again to the
    // end of the log before it writes.
    m_currentLsn = 0;
    if (m_firstRedoError != 0) {
        return m_firstRedoError;
    }
    const uint32_t redone = m_queue != nullptr ? m_queue->RedoneTransactions() : 0;
    const uint64_t done = uint64_t{redone} + m_skippedTransactions;
    m_completeTransactions =
        done >= m_completeTransactions ? 0 : uint32_t(m_completeTransactions - done);
    if (m_completeTransactions != 0) {
        return api::kNtDiskCorrupt;
    }
    return 0;
}

// The scan starts at the first complete transaction, not at the oldest LSN, since blocks before it
// would be dropped anyway. EndRedoPass runs even if the preparation failed, so that the error is
// recorded.
Result CmsRestarter::RedoPass(CmsTrCtx* ctx) {
    Result status = BeginRedoPass();
    if (status == 0) {
        SmsLsn end = 0;
        status = Refs3RedoScanLog(this, ctx, m_firstLsn, true, &end);
    }
    return EndRedoPass(status);
}

// ---- analysis ----

Result CmsRestarter::AnalyzeOneMergedRecordBlock(CmsTrCtx* ctx, SmsLsn lsn, const void* payload,
                                                 uint32_t length) {
    if (payload == nullptr) {
        return 0;
    }
    if (length < kRefs3RedoBlockMinSize) {
        return api::kNtDiskCorrupt;
    }
    const auto* bytes = static_cast<const uint8_t*>(payload);
    uint32_t at = 0;
    // Several blocks can be packed into one payload, each starting where the previous one's header
    // and payload end. A payload length of zero, or one larger than the rest, ends the walk
    // without an error, whereas a block that fails Refs3CheckRedoBlock fails the analysis.
    // RedoOneMergedRecordBlock must walk and count in the same way, because the index kept here
    // decides there which blocks belong to complete transactions.
    for (uint32_t index = 0; length - at >= kRefs3RedoBlockMinSize; ++index) {
        SmsRedoHeader header;
        std::memcpy(&header, bytes + at, sizeof(header));
        if (header.PayloadLength == 0 || header.PayloadLength > length - at) {
            break;
        }
        Result status = Refs3CheckRedoBlock(bytes + at, length - at, &header);
        if (status == 0) {
            status = AnalyzeOneRecordBlock(ctx, lsn, index, bytes + at, length - at);
        }
        if (status != 0) {
            return status;
        }
        at += header.HeaderLength + header.PayloadLength;
    }
    return 0;
}

Result CmsRestarter::AnalyzeOneRecordBlock(CmsTrCtx* ctx, SmsLsn lsn, uint32_t index,
                                           const uint8_t* block, uint32_t length) {
    SmsRedoHeader header;
    const Result status = Refs3CheckRedoBlock(block, length, &header);
    if (status != 0) {
        return status;
    }
    return Refs3ForEachRedoRecord(
        block + header.HeaderLength, header.PayloadLength,
        [&](const CRedoRecordView& record) { return AnalyzeOneRecord(ctx, lsn, index, record); });
}

// A durable marker names a table by a 16-byte id and says from which LSN on its changes need
// redoing. Bytes 8 to 15 hold the high half, which alone is the key of the hash. A field of any
// other length counts as corruption.
Result CmsRestarter::PreAnalyzeOneRecord(CmsTrCtx*, SmsLsn lsn, const CRedoRecordView& record) {
    CmsKey field{};
    Result status = record.Field(0, 16, &field);
    if (status != 0 || field.Length != 16) {
        return api::kNtDiskCorrupt;
    }
    uint64_t high = 0;
    std::memcpy(&high, field.Data + 8, 8);
    status = StoreObjectTableLSN(high, lsn);
    // A second marker for a table keeps the first one's LSN: the earlier
    // LSN redoes more, never less.
    return status == kNtRowExists ? 0 : status;
}

// Tracks transactions across blocks. Markers are handled whether or not a transaction is open, and
// count only if their clock is older than the restart clock. Other records outside a transaction
// are ignored, and a begin inside an open one is corruption. One record may be both begin and end,
// which makes a complete transaction on its own.
Result CmsRestarter::AnalyzeOneRecord(CmsTrCtx* ctx, SmsLsn lsn, uint32_t index,
                                      const CRedoRecordView& record) {
    if (record.Operation() == kRefs3RedoDurableMarker) {
        return record.Clock() < m_restartClock ? PreAnalyzeOneRecord(ctx, lsn, record) : 0;
    }
    if (record.IsBegin()) {
        if (m_inTransaction) {
            return api::kNtDiskCorrupt;
        }
        m_inTransaction = true;
        m_openTransaction = lsn;
        m_openBlock = index;
    }
    if (!m_inTransaction) {
        return 0;
    }
    // Ranges are gathered per transaction first and reach the volume-wide map only with the end
    // record. A transaction cut off by the end of the log therefore reserves nothing with the
    // allocators and is not counted.
    Result status = AnalyzeRecordForReservedRanges(ctx, record, m_reservedRanges);
    if (status != 0) {
        return status;
    }
    if (record.IsEnd()) {
        status = m_volumeReservedRanges->Merge(ctx, m_reservedRanges);
        if (status != 0) {
            return status;
        }
        m_reservedRanges->DeleteAll();
        // The first position is set once, while the last one moves with each completed
        // transaction. Together they bound the window of blocks that RedoOneRecordBlock looks at.
        if (!m_haveFirst) {
            m_haveFirst = true;
            m_firstLsn = m_openTransaction;
            m_firstBlock = m_openBlock;
        }
        ++m_completeTransactions;
        m_inTransaction = false;
        m_openTransaction = 0;
        m_lastLsn = lsn;
        m_lastBlock = index;
    }
    return 0;
}

// Collects the clusters that the log's transactions allocated. Records older than the restart
// clock are passed over, the opposite of the test for durable markers. Each operation code has its
// own layout, and a field that is missing or too short ends the analysis with the error from
// Field.
Result CmsRestarter::AnalyzeRecordForReservedRanges(CmsTrCtx* ctx, const CRedoRecordView& record,
                                                    CmsRangeMap* map) {
    const uint32_t code = record.Operation();
    if ((code != kRefs3RedoReservedContainerRange && code != kRefs3RedoReservedRange &&
         code != kRefs3RedoReservedRangePair && code != kRefs3RedoReservedRangesAndContainer) ||
        record.Clock() < m_restartClock) {
        return 0;
    }
    // An empty range is dropped, and one that the map already holds counts as success, so repeated
    // records do no harm.
    auto add = [&](uint64_t start, uint64_t count) -> Result {
        if (count == 0) {
            return 0;
        }
        const Result status = map->AddRange(ctx, RANGE{start, count});
        return status == kNtRowExists ? 0 : status;
    };
    CmsKey field{};
    Result status = 0;
    if (code == kRefs3RedoReservedRangePair) {
        // Fields 2 and 3 each hold one range, as an 8-byte start followed by an 8-byte count.
        for (uint32_t i = 2; i < 4 && status == 0; ++i) {
            status = record.Field(i, 16, &field);
            if (status == 0) {
                uint64_t range[2];
                std::memcpy(range, field.Data, 16);
                status = add(range[0], range[1]);
            }
        }
        return status;
    }
    if (code == kRefs3RedoReservedRangesAndContainer) {
        status = record.Field(0, 16, &field);
        if (status != 0) {
            return status;
        }
        // Field 0 holds up to four ranges of 16 bytes, and a count of zero ends the list early. A
        // field of 40 bytes yields two ranges, since the third would need 48.
        for (uint32_t i = 0; i < 4 && uint64_t{i + 1} * 16 <= field.Length; ++i) {
            uint64_t range[2];
            std::memcpy(range, field.Data + i * 16, 16);
            if (range[1] == 0) {
                break;
            }
            status = add(range[0], range[1]);
            if (status != 0) {
                return status;
            }
        }
        status = record.Field(2, 8, &field);
        if (status != 0) {
            return status;
        }
        uint64_t container = 0;
        std::memcpy(&container, field.Data, 8);
        RANGE real{};
        status = Refs3RedoContainerClusters(ctx, m_volume, container, &real);
        // A container that can't be found adds nothing and is no error. The ranges added from
        // field 0 above stay in the map.
        if (status == api::kNtNotFound) {
            return 0;
        }
        return status == 0 ? add(real.Start, real.Length) : status;
    }
    // Codes 6 and 19: a flag byte with bit 0x20 adds nothing.
    CmsKey flags{};
    status = record.Field(1, 4, &flags);
    if (status != 0) {
        return status;
    }
    RANGE range{};
    if (code == kRefs3RedoReservedContainerRange) {
        status = record.Field(0, 12, &field);
        if (status != 0) {
            return status;
        }
        // Tested before the translation, so a record marked as not reserved does not need its
        // container to be resolvable.
        if ((flags.Data[0] & kRefs3RedoRangeNotReserved) != 0) {
            return 0;
        }
        uint64_t cluster = 0;
        uint32_t count = 0;
        std::memcpy(&cluster, field.Data, 8);
        std::memcpy(&count, field.Data + 8, 4);
        status = Refs3RedoContainerToReal(ctx, m_volume, RANGE{cluster, count}, &range);
    } else {
        status = record.Field(0, 16, &field);
        if (status == 0) {
            std::memcpy(&range, field.Data, 16);
        }
    }
    if (status != 0) {
        return status;
    }
    if ((flags.Data[0] & kRefs3RedoRangeNotReserved) != 0 || range.Length == 0) {
        return 0;
    }
    if (m_volumeReservedRanges->IsRangeIntersectingRangeMap(ctx, range)) {
        return 0;
    }
    return add(range.Start, range.Length);
}

// ---- redo ----

Result CmsRestarter::RedoOneMergedRecordBlock(CmsTrCtx* ctx, SmsLsn lsn, const void* payload,
                                              uint32_t length) {
    if (payload == nullptr) {
        return 0;
    }
    if (length < kRefs3RedoBlockMinSize) {
        return api::kNtDiskCorrupt;
    }
    m_currentLsn = lsn;
    const auto* bytes = static_cast<const uint8_t*>(payload);
    uint32_t at = 0;
    for (uint32_t index = 0; length - at >= kRefs3RedoBlockMinSize; ++index) {
        SmsRedoHeader header;
        std::memcpy(&header, bytes + at, sizeof(header));
        if (header.PayloadLength == 0 || header.PayloadLength > length - at) {
            break;
        }
        Result status = Refs3CheckRedoBlock(bytes + at, length - at, &header);
        if (status == 0) {
            // Passes the exact size of this block rather than the rest of the payload, because
            // RedoOneRecordBlock copies that many bytes into the queue entry.
            status = RedoOneRecordBlock(ctx, lsn, index, bytes + at,
                                        header.HeaderLength + header.PayloadLength);
        }
        if (status != 0) {
            return status;
        }
        at += header.HeaderLength + header.PayloadLength;
    }
    return 0;
}

// Filters one block and queues a copy of it. Blocks outside the window found by the analysis are
// dropped: if the first transaction begins in block 2 of an LSN, blocks 0 and 1 of that LSN are
// ignored. The decision taken at a begin block is kept in m_redoDecision and applies to the
// following blocks until the next begin.
Result CmsRestarter::RedoOneRecordBlock(CmsTrCtx* ctx, SmsLsn lsn, uint32_t index,
                                        const uint8_t* block, uint32_t length) {
    SmsRedoHeader header;
    Result status = Refs3CheckRedoBlock(block, length, &header);
    if (status != 0) {
        return status;
    }
    const uint8_t* records = block + header.HeaderLength;
    CRedoRecordView first;
    status = first.Init(records, header.PayloadLength);
    if (status != 0) {
        return status;
    }
    // Blocks outside the complete transactions, and durable markers.
    if (!m_haveFirst || lsn < m_firstLsn || (lsn == m_firstLsn && index < m_firstBlock) ||
        lsn > m_lastLsn || (lsn == m_lastLsn && index > m_lastBlock) ||
        first.Operation() == kRefs3RedoDurableMarker) {
        return 0;
    }
    if (first.IsBegin()) {
        bool redo = true;
        status = ShouldPerformRedo(ctx, lsn, first, &redo);
        if (status != 0) {
            (void)ctx->Abort();
            return status;
        }
        // Deciding may have read the object table through this context, so that work is closed
        // before the block goes on to the queue.
        status = ctx->Commit();
        if (status != 0) {
            return status;
        }
        m_redoDecision = redo;
        if (!redo) {
            // Counted at the begin block alone, hence once per transaction. EndRedoPass adds this
            // number to the redone ones; without it a deliberately skipped transaction would look
            // like a lost one.
            ++m_skippedTransactions;
            return 0;
        }
    }
    if (!m_redoDecision) {
        return 0;
    }
    // After the first failure no further block is queued, since later transactions may build on
    // the one that failed. Blocks of skipped transactions have already returned above.
    if (m_firstRedoError != 0) {
        return m_firstRedoError;
    }
    if (first.IsBegin()) {
        CmsKey key{};
        status = first.Key(0, kRefs3RedoRootKeyMin, &key);
        if (status != 0) {
            return status;
        }
    }
    // Every record is checked before anything of the block is applied.
    status = Refs3ForEachRedoRecord(records, header.PayloadLength, [](const CRedoRecordView& r) {
        CmsKey key{};
        if (r.Operation() == kRefs3RedoTableReference ||
            r.Operation() == kRefs3RedoTableReference2) {
            Result s = r.Field(0, sizeof(SmsTablePath), &key);
            if (s == 0) {
                s = Refs3CheckRedoPath(key.Data, key.Length);
            }
            if (s != 0) {
                return s;
            }
        }
        if (r.KeyCount() != 0 && !r.IsBegin()) {
            return r.Key(0, kRefs3RedoRootKeyMin, &key);
        }
        return Result{0};
    });
    if (status != 0) {
        return status;
    }
    // Both allocations are tried before either is checked, so the failure path frees whichever one
    // succeeded.
    auto* entry = static_cast<SmsRedoEntry*>(m_mm->Malloc(sizeof(SmsRedoEntry), api::kMallocZero));
    uint8_t* copy = static_cast<uint8_t*>(m_mm->Malloc(length));
    if (entry == nullptr || copy == nullptr) {
        if (entry != nullptr) {
            m_mm->Free(entry);
        }
        if (copy != nullptr) {
            m_mm->Free(copy);
        }
        return api::kErrNoMemory;
    }
    // The entry gets its own copy of the block, so it does not depend on the caller's payload once
    // this call returns. From QueueEntry on, the entry and the copy are no longer freed here.
    std::memcpy(copy, block, length);
    entry->Type = kRefs3RedoEntryBlock;
    entry->Lsn = lsn;
    entry->BlockIndex = index;
    entry->Block = copy;
    entry->BlockSize = length;
    if (m_queue == nullptr) {
        m_mm->Free(copy);
        m_mm->Free(entry);
        return api::kNtInvalidParameter;
    }
    m_queue->QueueEntry(entry);
    return 0;
}

// Decides for a whole transaction from the root table of its begin record. The tests run from the
// most specific to the most general: tables with a fixed answer or a clock test, then the LSN
// hash, then the object table, then table creation. An equal LSN still means redo: with a stored
// LSN of 500, a transaction at 500 is redone and one at 499 is skipped.
Result CmsRestarter::ShouldPerformRedo(CmsTrCtx* ctx, SmsLsn lsn, const CRedoRecordView& record,
                                       bool* redo) {
    *redo = true;
    SmsBigIdentifier id{};
    Result status = record.KeyCount() == 0 ? api::kNtDiskCorrupt : record.RootObjectId(&id);
    if (status != 0) {
        return status;
    }
    if (id.Low == 0) {
        if (id.High == kRefs3RedoNeverTable) {
            *redo = false;
            return 0;
        }
        // These three tables are judged by the clock instead of an LSN: a record at or after the
        // restart clock is redone.
        if (id.High == 1 || id.High == 11 || id.High == 14) {
            *redo = record.Clock() >= m_restartClock;
            return 0;
        }
        if (id.High == kRefs3RedoAlwaysTable) {
            return 0;
        }
    }
    SmsLsn stored = 0;
    if (FindObjectTableLSN(id.High, &stored) == 0) {
        *redo = lsn >= stored;
        return 0;
    }
    CmsObjectTable* objects = m_volume->GetObjectTable();
    bool found = false;
    if (objects != nullptr) {
        status = objects->GetLastFlushedLsnOfIdentifier(ctx, id, &stored, &found);
        // An identifier that the object table does not know is no error. It leads on to the test
        // for table creation below.
        if (status == api::kNtNotFound) {
            found = false;
            status = 0;
        }
        if (status != 0) {
            return status;
        }
    }
    if (found) {
        // The answer is kept in the hash, so later transactions on the same table are decided
        // without asking the object table again.
        status = StoreObjectTableLSN(id.High, stored);
        if (status != 0 && status != kNtRowExists) {
            return status;
        }
        *redo = lsn >= stored;
        return 0;
    }
    *redo = record.Operation() == kRefs3RedoCreateTable && record.KeyCount() == 1;
    // An unknown table is redone only if the transaction begins by creating it with a single key.
    // Storing LSN 0 then lets each later transaction on that table pass the test lsn >= 0. Without
    // this entry they would find no table and be skipped.
    if (*redo) {
        status = StoreObjectTableLSN(id.High, 0);
        if (status != 0 && status != kNtRowExists) {
            return status;
        }
    }
    return 0;
}

// ---- the table LSN hash ----

Result CmsRestarter::StoreObjectTableLSN(uint64_t objectIdHigh, SmsLsn lsn) {
    if (m_tableLsns == nullptr) {
        return api::kNtInvalidParameter;
    }
    auto* entry =
        static_cast<SmsTableLsnEntry*>(m_mm->Malloc(sizeof(SmsTableLsnEntry), api::kMallocZero));
    if (entry == nullptr) {
        return api::kErrNoMemory;
    }
    entry->Hash.Key = objectIdHigh;
    entry->Lsn = lsn;
    if (!m_tableLsns->Add(&entry->Hash)) {
        m_mm->Free(entry);
        return kNtRowExists;
    }
    return 0;
}

Result CmsRestarter::FindObjectTableLSN(uint64_t objectIdHigh, SmsLsn* lsn) const {
    const SmsHashEntry* entry = m_tableLsns != nullptr ? m_tableLsns->Find(objectIdHigh) : nullptr;
    if (entry == nullptr) {
        return api::kNtNotFound;
    }
    *lsn = reinterpret_cast<const SmsTableLsnEntry*>(entry)->Lsn;
    return 0;
}

// Raises the mark to one past the given id unless the mark already reaches it in both halves. With
// equal low halves and a mark of 0x700, id 0x705 moves it to 0x706, and id 0x703 afterwards
// changes nothing.
void CmsRestarter::NoteCreatedObjectId(const SmsBigIdentifier& id) {
    if (!(m_minimumNewObjectId.Low >= id.Low && m_minimumNewObjectId.High >= id.High)) {
        m_minimumNewObjectId = SmsBigIdentifier{id.Low, id.High + 1};
    }
}

// ---- the open-table index ----

uint32_t CmsRestarter::OpenTableCount() const {
    return m_openTables != nullptr ? m_openTables->Count() : 0;
}

// Before the redo pass has created the index, each table counts as not open. The value is copied
// out, so the caller does not hold on to the row, and a row of another size is reported as
// corruption.
Result CmsRestarter::FindOpenTable(CmsTrCtx* ctx, const CmsKey& pathKey, SmsOpenTable* out) {
    if (m_openTables == nullptr) {
        return api::kNtNotFound;
    }
    CmsRow row;
    const Result status =
        m_openTables->PinInIndex(ctx, &kOpenTableProperty, &pathKey, 0, &row, nullptr, nullptr);
    if (status != 0) {
        return status;
    }
    if (row.ValueLength != sizeof(SmsOpenTable)) {
        return api::kNtDiskCorrupt;
    }
    std::memcpy(out, row.Value, sizeof(SmsOpenTable));
    return 0;
}

Result CmsRestarter::StoreOpenTable(CmsTrCtx* ctx, const CmsKey& pathKey,
                                    const SmsOpenTable& table) {
    if (m_openTables == nullptr) {
        return api::kNtInvalidParameter;
    }
    const CmsRow row(pathKey.Data, pathKey.Length, &table, sizeof(table));
    return m_openTables->AddToIndex(ctx, &kOpenTableProperty, &row, 0, nullptr, nullptr);
}

// The table is released last, because removing it from the checkpoint and ending its caching still
// need it. Only the caller's copy is cleared: the row in the index keeps the old pointers, which
// is why Teardown drops all rows right after its loop.
void CmsRestarter::ReleaseOpenTable(CmsTrCtx*, SmsOpenTable* table) {
    if (table->Table != nullptr) {
        if ((table->Table->TableFlags() & kRefs3BtBindOnlyWhenAllowed) != 0) {
            (void)m_volume->RemoveTableFromCheckpoint(table->Table);
        }
        (void)table->Table->UninitializeCaching(table->Table);
    }
    Refs3RedoReleaseStream(table->Stream);
    table->Stream = nullptr;
    if (table->Table != nullptr) {
        table->Table->Release();
        table->Table = nullptr;
    }
}

// ---- the end ----

Result CmsRestarter::RedoTUTables(const SmsOpenTable& table) {
    void* block = m_mm->Malloc(sizeof(CmsTrCtx), api::kMallocZero);
    if (block == nullptr) {
        return api::kErrNoMemory;
    }
    auto* ctx = ::new (block) CmsTrCtx(m_volume, m_mm, m_volume->GetLog());
    Result status = ctx->Init();
    if (status == 0) {
        ctx->Flags |= kRefs3CtxRedo;
        ctx->CoreFlags |= kRefs3CoreReplayingLog;
        status = table.Table->UpdateTree(ctx, nullptr, 1, nullptr, nullptr);
        if (status == 0) {
            status = ctx->Commit();
        } else {
            (void)ctx->Abort();
        }
    }
    (void)ctx->Release();
    ctx->~CmsTrCtx();
    m_mm->Free(block);
    return status;
}

// Writes the replayed tables, then the checkpoint, and empties the log last. Any error on the way
// returns before Refs3RedoSetEndOfLog, so a later mount can replay the log again.
Result CmsRestarter::FlushAndCheckpoint(CmsTrCtx* ctx, SmsLsn endLsn) {
    if (endLsn != 0 && endLsn > m_currentLsn) {
        m_currentLsn = endLsn;
    }
    // Without them the record would name the emptied log over the tables'
    // old state.
    Result first = m_volume->RegisterGlobalTablesForRedo();
    if (m_openTables != nullptr) {
        SmsQuickIndex quick{};
        CmsRow row;
        Result step =
            m_openTables->PinInIndex(ctx, &kOpenTableProperty, nullptr, 0x2, &row, nullptr, &quick);
        // The loop goes on after a failure, so each table gets its turn, but the first error is
        // the one kept. Only tables that are their own master and bound parent are updated here,
        // and those flagged kRefs3BtBindOnlyWhenAllowed are left out.
        while (step == 0) {
            SmsOpenTable open{};
            std::memcpy(&open, row.Value, sizeof(open));
            CmsBPlusTable* table = open.Table;
            if (table != nullptr && table->Master() == table && table->BoundParent() == table &&
                (table->TableFlags() & kRefs3BtBindOnlyWhenAllowed) == 0) {
                const Result status = RedoTUTables(open);
                if (status != 0 && first == 0) {
                    first = status;
                }
                const Result commit = ctx->Commit();
                if (commit != 0 && first == 0) {
                    first = commit;
                }
            }
            step = m_openTables->PinNextInIndex(kRefs3EnumForward, &row, nullptr, &quick);
        }
    }
    Result status = ctx->Commit();
    if (first == 0) {
        first = status;
    }
    if (first != 0) {
        // A table that could not be written leaves the log as it is.
        return first;
    }
    SmsLsn discard = 0;
    bool emptyLog = false;
    if (endLsn != 0) {
        status = Refs3RedoDiscardLsn(this, endLsn, &discard);
        // No discard position means that the log is not emptied. The flush below still runs, with
        // the oldest LSN unchanged.
        if (status == api::kNtNotFound) {
            status = 0;
        } else if (status == 0) {
            emptyLog = true;
            // An emptied log keeps its start, so the start may lag the
            // checkpoint's oldest LSN by cycles; one cycle past the scan's
            // start is past every entry the scan read all the same, where
            // the start's own discard would name the first of them again.
            if (discard <= m_startLsn) {
                // With a scan start in cycle 7, page 3 and a discard LSN in cycle 5, the result is
                // cycle 8, page 3.
                discard = MlMakeLsn(MlLsnCycle(m_startLsn) + 1, MlLsnPage(m_startLsn));
            }
        }
        if (status != 0) {
            return status;
        }
    }
    // The checkpoint names the LSN that empties the log before the log is
    // emptied: a cut between the two replays nothing twice, and a cut
    // before the checkpoint replays everything again.
    const SmsLsn oldest = m_volume->GetOldestLsn();
    if (emptyLog) {
        m_currentLsn = discard;
        m_volume->SetOldestLsn(discard);
    }
    status = m_volume->vFlush(ctx, 0x811, nullptr, 0, nullptr);
    if (status == api::kNtNotFound) {
        status = api::kNtFileNotAvailable;
    }
    if (status != 0) {
        // The failed flush did not establish the new oldest LSN, so the old one is put back. It
        // then again matches the log, which has not been emptied.
        m_volume->SetOldestLsn(oldest);
        return status;
    }
    return emptyLog ? Refs3RedoSetEndOfLog(this, discard) : 0;
}

// Releases what the redo pass opened, after success as well as failure. The queue's open
// transaction is aborted first, before the tables go away. If the pass never began, both members
// are null and just the commit and the flush are left.
void CmsRestarter::Teardown(CmsTrCtx* ctx) {
    if (m_volume == nullptr || ctx == nullptr) {
        return;
    }
    // Read once at the start, so the tree updates and the final flush follow the same answer. A
    // volume that may not be written, or whose metadata write failed, has its tables released
    // without being updated.
    const bool writable = !m_volume->WritesForbidden() && !m_volume->IsMetadataWriteFailed();
    if (m_queue != nullptr) {
        m_queue->AbortOpenTransaction();
    }
    if (m_openTables != nullptr) {
        SmsQuickIndex quick{};
        CmsRow row;
        Result step =
            m_openTables->PinInIndex(ctx, &kOpenTableProperty, nullptr, 0x2, &row, nullptr, &quick);
        while (step == 0) {
            SmsOpenTable open{};
            std::memcpy(&open, row.Value, sizeof(open));
            if (writable && open.Table != nullptr &&
                (open.Table->TableFlags() & kRefs3BtBindOnlyWhenAllowed) == 0) {
                (void)open.Table->UpdateTree(ctx, nullptr, 2, nullptr, nullptr);
            }
            // Releases the copied entry while the row itself stays in the index, so the cursor can
            // still step to the next row. The rows go together after the loop.
            ReleaseOpenTable(ctx, &open);
            step = m_openTables->PinNextInIndex(kRefs3EnumForward, &row, nullptr, &quick);
        }
        m_openTables->DeleteAll();
        Unmake(m_mm, m_openTables);
    }
    (void)ctx->Commit();
    if (writable) {
        (void)m_volume->vFlush(ctx, 0x11, nullptr, 0, nullptr);
    }
}

}  // namespace VOZD
