// The volume's log object: opening the log at mount (a log that cannot be
// opened is kept as it is, and the volume goes read-only), the LSN answers
// for checkpoints and tables, log-space reservations, and a transaction's
// list of pending redo blocks.
#include <cstring>

#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/refs3_log.h"
#include "vozd/src/refs/refs3/refs3_redo.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"

namespace VOZD {

namespace {

// Gives the volume one object to ask about its log, and looks after the lists that hang on LSNs.
// Start opens the log through the volume and then creates, flushes or replays as the log's state
// demands; a mount that cannot open its log still succeeds, read-only. The LSN answers come from
// m_log, except that a running restarter's position takes precedence in some of them. Waiters pass
// from the pending list to the virtual one and then to the durable one, each kept in ascending LSN
// order. CmsTxMemLog separately holds a transaction's redo blocks and the log space reserved for
// them.
constexpr const char* kSource = "logrefs";
// Options: the mount's volume log is not started yet; the read-only mark's
// mirror.
constexpr uint32_t kOptionLogNotStarted = 0x40000000;
constexpr uint32_t kOptionReadOnlyMirror = 0x2;
// The flush a fresh log is started behind: two checkpoints.
constexpr uint32_t kFreshLogFlush = 0x11;

// The link must be in this list: a missing neighbour is taken to mean that the link is the first
// or last, and the list's own end is rewritten. Removing the only link leaves First and Last both
// null.
void Unlink(SmsLsnList& list, SmsLsnLink* link) {
    if (link->Previous != nullptr) {
        link->Previous->Next = link->Next;
    } else {
        list.First = link->Next;
    }
    if (link->Next != nullptr) {
        link->Next->Previous = link->Previous;
    } else {
        list.Last = link->Previous;
    }
    // A cleared Linked is what ReleaseRecordReference tests, so releasing the same reference again
    // does not unlink it twice.
    link->Next = nullptr;
    link->Previous = nullptr;
    link->Linked = false;
}

}  // namespace

CmsDurableLog::CmsDurableLog(CFileSystemRefs* volume)
    : m_mm(volume->GetMemMgr()), m_volume(volume) {}

CmsDurableLog::~CmsDurableLog() {
    if (m_log != nullptr) {
        m_log->CloseLog();
        m_log = nullptr;
    }
}

// Returns kOk so that the mount goes on, with the cause kept in m_openStatus. m_log stays null, so
// later questions get their no-log answers, such as 0 from GetRecoveryDurableLsn and kMlLsnNone
// from LastWrittenLsn.
Result CmsDurableLog::KeepUnopenedLog(Result status, uint64_t* info) {
    // The log may hold committed work that only a replay can bring back:
    // its bytes stay as they are and nothing else is written. What it
    // holds was not replayed, and the mount says so.
    m_openStatus = status;
    if (info != nullptr) {
        *info |= kRefs3MountJournalNotReplayed;
    }
    REFS_ERROR(m_volume->GetLog(), status, kSource);
    m_volume->SetReadOnly(true);
    m_volume->SetVolumeOptions(kOptionReadOnlyMirror);
    return api::kOk;
}

// Places and sizes come in clusters and are turned into bytes here. With mount false a new log is
// made and any failure is returned; with mount true an open that fails ends in KeepUnopenedLog.
// Once a log is held, a further call does nothing and returns kOk.
Result CmsDurableLog::Start(CmsTrCtx* ctx, bool mount, uint64_t logStart, uint64_t logSize,
                            uint64_t controlA, uint64_t controlB, SmsLsn oldestLsn,
                            uint64_t* info) {
    if (m_log != nullptr) {
        return api::kOk;
    }
    const uint8_t shift = m_volume->GetClusterShift();
    // Checked before the shifts below, which would silently drop high bits. With a shift of 12 the
    // largest value accepted is 0x000FFFFFFFFFFFFF.
    if (logStart > (~uint64_t{0} >> shift) || logSize > (~uint64_t{0} >> shift) ||
        controlA > (~uint64_t{0} >> shift) || controlB > (~uint64_t{0} >> shift)) {
        return mount ? KeepUnopenedLog(api::kNtInvalidParameter, info)
                     : REFS_ERROR(m_volume->GetLog(), api::kNtInvalidParameter, kSource);
    }
    const bool readOnly = m_volume->WritesForbidden();
    uint32_t options = kMlOpenChecksums;
    if (readOnly) {
        options |= kMlOpenReadOnly;
    }
    const uint32_t maxRecord = 2 * m_volume->GetClusterSize();
    // OpenLog moves the LSN it is handed on by one cycle, so it gets this copy; the moved value is
    // not read back.
    SmsLsn base = oldestLsn;
    MlLog* log = nullptr;
    Result status = m_volume->OpenLog(!mount, logSize << shift, logStart << shift,
                                      controlA << shift, controlB << shift, options, maxRecord,
                                      !mount && oldestLsn != 0 ? &base : nullptr, &log);
    if (status != api::kOk) {
        m_volume->ClearVolumeOptions(kOptionLogNotStarted);
        if (!mount) {
            return REFS_ERROR(m_volume->GetLog(), status, kSource);
        }
        return KeepUnopenedLog(status, info);
    }
    // The log and its usable flag are set before the flush and the restart below, since the LSN
    // answers need both while those run.
    m_log = log;
    m_stateFlags |= kUsable;
    if (info != nullptr) {
        *info |= kRefs3MountLogOpened;
    }
    if (!mount) {
        // A new log starts one cycle after the oldest LSN it was given: cycle 3, page 5 leads to
        // cycle 4, page 5. That start becomes the volume's oldest LSN.
        m_migrationLsn = log->StartLsn();
        if (m_migrationLsn != 0) {
            m_volume->SetOldestLsn(m_migrationLsn);
        }
        return api::kOk;
    }
    if (log->GetState() == MlState::Fresh) {
        // A read-only mount has nothing to replay from a fresh log and may not flush, so it ends
        // here with the log left as found.
        if (readOnly) {
            return api::kOk;
        }
        m_volume->ClearVolumeOptions(kOptionLogNotStarted);
        if (log->StartLsn() != 0) {
            m_volume->SetOldestLsn(log->StartLsn());
        }
        // The end is set only after this flush has succeeded. Failure of either step goes back to
        // the caller, unlike a failed open at mount.
        status = m_volume->vFlush(ctx, kFreshLogFlush, nullptr, 0, nullptr);
        if (status == api::kOk) {
            // A fresh log holds nothing: it ends where it starts.
            status = log->SetEndOfLog(m_migrationLsn != 0 ? m_migrationLsn : log->StartLsn());
        }
        return status == api::kOk ? api::kOk : REFS_ERROR(m_volume->GetLog(), status, kSource);
    }
    // A replay that cannot be done keeps the log and leaves the volume
    // read-only itself (the volume's redo status says why).
    return RunRestart(ctx, oldestLsn, info);
}

// The answer is an exclusive bound. During a restart the + 1 makes the record now being replayed
// count as durable: a current LSN of 7 gives 8.
SmsLsn CmsDurableLog::GetRecoveryDurableLsn() const {
    if (m_log == nullptr || !IsUsable()) {
        return 0;
    }
    if (m_restarter != nullptr) {
        return m_restarter->CurrentLsn() + 1;
    }
    return m_log->DurableLsn();
}

SmsLsn CmsDurableLog::LastWrittenLsn() const {
    return m_log != nullptr ? m_log->DurableLsn() : kMlLsnNone;
}

// Takes the first entry as the oldest, so it relies on m_references being in ascending order. A
// first entry whose Lsn is kMlLsnNone does not count, and the restarter's position or the log's
// end answers instead.
SmsLsn CmsDurableLog::GetOldestRecordReference(bool) const {
    if (m_references.First != nullptr && m_references.First->Lsn != kMlLsnNone) {
        return m_references.First->Lsn;
    }
    if (m_restarter != nullptr) {
        return m_restarter->CurrentLsn();
    }
    if (m_log != nullptr && IsUsable()) {
        return m_log->EndLsn();
    }
    return 0;
}

// Accepts null and references that are in no list. The reference itself is not freed; it stays
// with the caller with its Lsn set to 0.
void CmsDurableLog::ReleaseRecordReference(CmsMemLog* reference) {
    if (reference == nullptr) {
        return;
    }
    if (reference->Linked) {
        Unlink(m_references, reference);
    }
    reference->Lsn = 0;
}

Result CmsDurableLog::ReserveSpaceForRecordOfSize(uint32_t bytes, uint32_t* reserved) {
    // Rounds up to whole pages in 64 bits, so a size near 4 GiB cannot wrap to a small one. With
    // 4096-byte pages, 1 byte takes 4096, 4097 bytes take 8192 and 0 takes nothing.
    const uint64_t rounded = (uint64_t{bytes} + kMlPageSize - 1) / kMlPageSize * kMlPageSize;
    const uint32_t amount = rounded > 0xFFFFF000u ? 0xFFFFF000u : uint32_t(rounded);
    m_reservedBytes += amount;
    if (reserved != nullptr) {
        *reserved = amount;
    }
    return api::kOk;
}

void CmsDurableLog::ReleaseReservedSpace(uint32_t bytes) {
    // The total stops at zero instead of wrapping: giving back 8192 bytes when 4096 are reserved
    // leaves 0.
    m_reservedBytes = bytes < m_reservedBytes ? m_reservedBytes - bytes : 0;
}

uint8_t CmsDurableLog::GetLogFullPercentage() const {
    if (m_log == nullptr || m_restarter != nullptr) {
        return 0;
    }
    return m_log->LogGetLogUsedPercentage();
}

// Searches back from the tail for the last link whose Lsn is not greater. Equal LSNs keep their
// order of arrival: a second 20 put into 10, 20, 30 lands after the first 20. The link must not be
// in a list at the time, as its pointers are overwritten.
void CmsDurableLog::InsertIntoOrderedLsnList(SmsLsnList& list, SmsLsnLink* link) {
    SmsLsnLink* after = list.Last;
    while (after != nullptr && after->Lsn > link->Lsn) {
        after = after->Previous;
    }
    link->Previous = after;
    link->Next = after != nullptr ? after->Next : list.First;
    if (link->Next != nullptr) {
        link->Next->Previous = link;
    } else {
        list.Last = link;
    }
    if (after != nullptr) {
        after->Next = link;
    } else {
        list.First = link;
    }
    link->Linked = true;
}

// With written at 20, waiters at 10 and 20 go on to the durable list and one at 30 stays; the
// ascending order lets the loop stop there. After a failed metadata write, or when the log is not
// usable, all the virtual waiters leave the lists at once.
void CmsDurableLog::CheckForVirtualWaiterMigration(SmsLsn written) {
    const bool releaseAll = m_volume->IsMetadataWriteFailed() || !IsUsable();
    while (m_virtualWaiters.First != nullptr &&
           (releaseAll || m_virtualWaiters.First->Lsn <= written)) {
        SmsLsnLink* waiter = m_virtualWaiters.First;
        // Must come before the insert, because the lists share the link's Next and Previous
        // fields.
        Unlink(m_virtualWaiters, waiter);
        if (releaseAll) {
            waiter->Lsn = m_log != nullptr ? m_log->DurableLsn() : 0;
        } else {
            InsertIntoOrderedLsnList(m_durableWaiters, waiter);
        }
    }
}

void CmsDurableLog::CheckForPendingVirtualWaiterMigration() {
    while (m_pendingWaiters.First != nullptr && m_pendingWaiters.First->Lsn <= m_writtenLsn) {
        SmsLsnLink* waiter = m_pendingWaiters.First;
        Unlink(m_pendingWaiters, waiter);
        InsertIntoOrderedLsnList(m_virtualWaiters, waiter);
    }
}

void CmsDurableLog::CheckForDurableWaiterMigration() {
    const SmsLsn durable = m_log != nullptr ? m_log->DurableLsn() : kMlLsnNone;
    // The comparison is strict because the durable LSN is an exclusive bound: at 20, a waiter for
    // 10 is released and one for 20 keeps waiting.
    while (m_durableWaiters.First != nullptr && m_durableWaiters.First->Lsn < durable) {
        Unlink(m_durableWaiters, m_durableWaiters.First);
    }
}

void CmsDurableLog::ReleaseActiveLogWriter() {
    m_activeWriter = 0;
}

Result CmsDurableLog::WaitForVirtualToRecordReferenceMigration() {
    // No writer runs beside the caller: nothing is ever in flight.
    return api::kOk;
}

// Counts the leading pending writes that fit together in 0x3FFFF bytes, up to 64 of them, and says
// yes from two on. Two writes of 0x10000 bytes qualify; 0x30000 followed by 0x10000 makes 0x40000,
// so only the first counts and the answer is no.
bool CmsDurableLog::ShouldDoubleBufferWrites() const {
    uint32_t count = 0;
    uint64_t bytes = 0;
    for (const SmsPendingLogWrite* w = m_pendingWrites; w != nullptr && count < 64; w = w->Next) {
        if (bytes + w->Bytes > 0x3FFFF) {
            break;
        }
        bytes += w->Bytes;
        ++count;
    }
    return count >= 2;
}

Result CmsDurableLog::SyncLogLibraryIo(CFileSystemRefs* volume, uint32_t command, void* buffer,
                                       uint32_t length, uint64_t position) {
    // Only writes are refused after a failed metadata write; reads of the log still go through.
    if (command == RwCmdWrite && volume->IsMetadataWriteFailed()) {
        return api::kNtVolumeDismounted;
    }
    uint64_t offset = position;
    return volume->ReadWriteBytes(offset, length, buffer, command);
}

// ---- CmsTxMemLog ----

void CmsTxMemLog::FreeRedoBlock(SmsRedoBlock* block, api::IBaseMemoryManager* mm) {
    if (block != nullptr) {
        mm->Free(block->Buffer);
        mm->Free(block);
    }
}

void CmsTxMemLog::FreeBufferList(SmsRedoBlock* first, api::IBaseMemoryManager* mm) {
    while (first != nullptr) {
        // Read before the block is freed, since Next lies inside it.
        SmsRedoBlock* next = first->Next;
        FreeRedoBlock(first, mm);
        first = next;
    }
}

// The chain takes over the block: DiscardPendingRecords later frees it and its buffer. With no
// tail yet, the block is hung on m_head, which is a marker and not a block.
void CmsTxMemLog::Append(SmsRedoBlock* block) {
    block->Next = nullptr;
    if (m_tail != nullptr) {
        m_tail->Next = block;
    } else {
        m_head.Following = block;
    }
    m_tail = block;
    ++m_counter;
}

// Frees both chains and returns the reservation to the durable log. Clearing m_reserved and the
// pointers makes a second call harmless to the shared total and to the freed blocks.
void CmsTxMemLog::DiscardPendingRecords(CmsDurableLog* durable, api::IBaseMemoryManager* mm) {
    FreeBufferList(m_head.Following, mm);
    FreeBufferList(m_second, mm);
    m_head.Following = nullptr;
    m_tail = nullptr;
    m_second = nullptr;
    m_secondTail = nullptr;
    if (durable != nullptr) {
        durable->ReleaseReservedSpace(m_reserved);
    }
    m_reserved = 0;
    m_counter = 0;
}

// For m_head the answer is the first block of the chain, or null when nothing has been appended.
SmsRedoBlock* CmsTxMemLog::HasPendingRecordsBeyondMarker(const SmsRedoMarker* marker) const {
    if (marker == nullptr) {
        return nullptr;
    }
    if (marker == &m_head) {
        return m_head.Following;
    }
    return marker->Following;
}

}  // namespace VOZD
