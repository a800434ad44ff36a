// The volume's side of its log: making or opening an MlLog, and the start's
// log step (the logfile information table, then the durable log).
#include <cstring>
#include <new>

#include "vozd/src/fs_helpers.h"
#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/refs3_failover.h"
#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/refs3_log.h"
#include "vozd/src/refs/refs3/refs3_superblock.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"

namespace VOZD {

namespace {

// Builds the in-memory log over its area on the volume and runs the log step of a volume's start.
// InitializeVolumeRedoLog deals with the logfile table pair first, reading its row on a mount or
// writing its rows on creation, and commits that before it makes the durable log object. It then
// calls Start on that object, which comes back into OpenLog for the MlLog itself. OpenLog hands
// out a log only when its control data and flush windows are ready, and closes it on failure. The
// durable log object stays with the volume until Reset.
constexpr const char* kSource = "logrefs";
// The logfile information table: a failover pair of meta tables.
constexpr uint64_t kLogfileFirstId = 0x0A;
constexpr uint64_t kLogfileSecondId = 0x09;
constexpr uint32_t kLogfileSchema = 0xE090;
constexpr char kLogfileName[] = "Logfile Information Table";
constexpr uint32_t kLogfileNameLength = sizeof(kLogfileName) - 1;  // 25
// Options: the mount's volume log is not started yet.
constexpr uint32_t kOptionLogNotStarted = 0x40000000;

// Takes the pointer by reference and clears it, so the caller is not left with a released table.
// Caching is shut down first, while the table is still held.
void ReleaseLogfilePair(CmsFailoverBPlusTable*& pair) {
    if (pair != nullptr) {
        pair->UninitializeCaching(nullptr);
        pair->Release();
        pair = nullptr;
    }
}

// The key is stored as the four bytes of the integer. Meta tables take rows through their own
// insert call, so the kind of table is asked first.
Result InsertLogfileRow(CmsTrCtx* ctx, CmsTable* table, uint32_t key, const void* data,
                        uint32_t length) {
    const CmsRow row(&key, 4, data, length);
    if (table->IsMetaTable()) {
        return table->InsertMetaRow(ctx, &row, 0, 0, nullptr, nullptr);
    }
    return table->AddToIndex(ctx, &row, 0, 0, nullptr, nullptr, nullptr, 0);
}

}  // namespace

// The object was built by placement new in memory from Memory, so its destructor is called by
// hand, which closes any open log, before the same manager frees the block. A second call finds
// Log null and does nothing.
void CFileSystemRefs::SmsOwnedDurableLog::Reset() {
    if (Log != nullptr) {
        Log->~CmsDurableLog();
        Memory->Free(Log);
        Log = nullptr;
    }
}

// Also kOk when there is no durable log object, so kOk alone does not prove that a log is open.
Result CFileSystemRefs::GetLogOpenStatus() const {
    return m_durableLog.Log != nullptr ? m_durableLog.Log->GetOpenStatus() : api::kOk;
}

// Places and sizes are in bytes here and in pages inside the log. On any failure *out stays null.
Result CFileSystemRefs::OpenLog(bool create, uint64_t logSize, uint64_t logStart, uint64_t controlA,
                                uint64_t controlB, uint32_t options, uint32_t maxRecordSize,
                                SmsLsn* baseLsn, MlLog** out) {
    *out = nullptr;
    // The log must be larger than kMlMinLogBytes and made of whole pages. The page count has to
    // fit in 32 bits, the width of m_pageCount and of the page half of an LSN.
    if (logSize <= kMlMinLogBytes || logSize % kMlPageSize != 0 ||
        (logStart & (kMlPageSize - 1)) != 0 || logSize / kMlPageSize > 0xFFFFFFFFull) {
        return api::kNtInvalidParameter;
    }
    void* memory = m_pMM->Malloc(sizeof(MlLog), api::kMallocZero);
    if (memory == nullptr) {
        return api::kErrNoMemory;
    }
    MlLog* log = ::new (memory) MlLog(m_pMM, this);
    log->m_controlPage = static_cast<uint8_t*>(m_pMM->Malloc(kMlPageSize, api::kMallocZero));
    if (log->m_controlPage == nullptr) {
        // From the constructor on, each failure is cleaned up through CloseLog.
        log->CloseLog();
        return api::kErrNoMemory;
    }
    log->m_state = MlState::Closed;
    log->m_maxRecordSize = maxRecordSize != 0 ? maxRecordSize : kMlPageSize;
    const bool checksums = (options & kMlOpenChecksums) != 0;
    log->m_current.Flags = checksums ? kMlFlagChecksums : 0;
    log->m_options = (options & kMlOpenOption4) != 0 ? MlLog::kOption4 : 0;
    if ((options & kMlOpenReadOnly) != 0) {
        log->m_options |= MlLog::kReadOnly;
    }
    log->m_volumeSignature = m_volumeSignature;
    log->m_controlPages[0] = controlA / kMlPageSize;
    log->m_controlPages[1] = controlB / kMlPageSize;
    // EndPage is exclusive. With 4096-byte pages, a start of 0x100000 and a size of 0x400000 give
    // FirstPage 0x100, EndPage 0x500 and 0x400 pages.
    log->m_current.FirstPage = logStart / kMlPageSize;
    log->m_current.EndPage = (logStart + logSize) / kMlPageSize;
    log->m_pageCount = uint32_t(logSize / kMlPageSize);
    log->m_wrapLsn = kMlLsnNone;
    log->m_controlPageCount = 1;
    if (create) {
        if (baseLsn != nullptr) {
            // Starting a cycle later puts each LSN of the new log above those of the base's cycle:
            // base cycle 3, page 5 gives cycle 4, page 5. The caller's value moves by the same
            // step.
            log->m_current.StartLsn = MlMakeLsn(MlLsnCycle(*baseLsn) + 1, MlLsnPage(*baseLsn));
            *baseLsn += uint64_t{1} << 32;
            log->m_current.Flags |= kMlFlagFresh;
            log->m_state = MlState::Fresh;
        } else {
            // Without a base the log begins at LSN 1 and goes straight to Started, the state
            // WriteLogRecord asks for.
            log->m_current.StartLsn = 1;
            log->m_state = MlState::Started;
        }
        log->m_current.EndLsn = log->m_current.StartLsn;
        log->m_current.Generation = 1;
        log->m_current.Version = kMlVersion;
        VOZD_UuidCreate(m_pTime, log->m_current.LogId);
    } else {
        log->m_state = MlState::ReadingControl;
        MlHdr area;
        // The control area must describe the same pages the caller named. If checksums were asked
        // for, a log written without them is refused.
        Result status = log->CoreReadControlArea(&area);
        if (status == api::kOk &&
            (area.Version != kMlVersion || area.FirstPage != log->m_current.FirstPage ||
             area.EndPage != log->m_current.EndPage ||
             (checksums && (area.Flags & kMlFlagChecksums) == 0) ||
             // A start or end outside the area would fail the replay's end
             // after its tables were written.
             MlLsnPage(area.StartLsn) >= log->m_pageCount ||
             MlLsnPage(area.EndLsn) >= log->m_pageCount)) {
            status = api::kNtDiskCorrupt;
        }
        if (status != api::kOk) {
            log->m_state = MlState::ControlUnreadable;
            log->CloseLog();
            // Only lack of memory keeps its own status; any other cause, a failed read included,
            // is reported as kNtDiskCorrupt.
            return status == api::kErrNoMemory ? status : api::kNtDiskCorrupt;
        }
        // The stored values replace what was set up above, flags included. The generation then
        // goes up by one, and entries written from now on carry the new number.
        log->m_current = area;
        ++log->m_current.Generation;
        log->m_endCycle[0] = log->m_endCycle[1] = MlLsnCycle(area.EndLsn);
        log->m_state = (area.Flags & kMlFlagFresh) != 0 ? MlState::Fresh : MlState::Opened;
    }
    // Durability is counted from the start of the log, not from the end recorded in the control
    // area.
    log->m_durableLsn = log->m_current.StartLsn;
    log->m_lastLsn = 0;
    Result status = log->InitializeFlushWindows();
    // A writable open writes to the device here, before any replay; a read-only one must leave the
    // control copies alone.
    if (status == api::kOk && !log->IsReadOnly()) {
        status = log->WriteBothControlCopies();
        if (status != api::kOk) {
            REFS_ERROR(m_pLog, status, kSource);
        }
    }
    if (status != api::kOk) {
        log->CloseLog();
        return status;
    }
    *out = log;
    return api::kOk;
}

// Options of the volume, the table pair and ctx are left settled on the failure paths too: the
// pair is released and the transaction is aborted. What Start reports is added to *report, and
// bits already there are kept.
Result CFileSystemRefs::InitializeVolumeRedoLog(CmsTrCtx* ctx, bool open, uint64_t* report) {
    if (ctx == nullptr) {
        return REFS_ERROR(m_pLog, api::kNtInvalidParameter, kSource);
    }
    m_logReport = 0;
    // A volume whose allocators gave it no log area (test volumes with
    // lent allocators) is made, and mounts, without a log.
    if (!open && m_logLength == 0) {
        return api::kOk;
    }
    CmsFailoverBPlusTable* pair = nullptr;
    Result status = CreateDurableFailoverTableObject(&pair, ctx, kLogfileFirstId, kLogfileSecondId,
                                                     kLogfileSchema, open);
    // A mount that finds no logfile table succeeds without a durable log object.
    if (open && status == api::kNtNotFound) {
        REFS_ERROR(m_pLog, status, kSource);
        ClearVolumeOptions(kOptionLogNotStarted);
        return api::kOk;
    }
    if (status != api::kOk) {
        return REFS_ERROR(m_pLog, status, kSource);
    }
    if (open) {
        CmsRowWithBuffer* row = nullptr;
        status = ctx->PopRow(&row);
        if (status == api::kOk) {
            // Row 1 is the one that creation fills with the logfile information; row 0 holds only
            // the name.
            const uint32_t key = 1;
            const CmsKey k{4, reinterpret_cast<const uint8_t*>(&key)};
            status = pair->FindRow(ctx, &k, row, 0);
            if (status == api::kOk) {
                status = LoadLogfileInformation(row->Row.Value, row->Row.ValueLength);
            } else if (status == api::kNtNotFound) {
                // A missing row leaves the values as they are.
                status = api::kOk;
            }
            // The row is borrowed from ctx and goes back whether or not the lookup worked.
            ctx->PushRow(row);
        }
        if (status == api::kOk) {
            status = ctx->Commit();
        } else {
            ClearVolumeOptions(kOptionLogNotStarted);
            ctx->Abort();
        }
    } else {
        // Set before GetLogfileInformation fills the row that is stored.
        m_logSequence = m_checkpointSequence;
        uint8_t info[sizeof(SmsLogfileInformation)];
        GetLogfileInformation(info);
        status = InsertLogfileRow(ctx, pair, 0, kLogfileName, kLogfileNameLength);
        if (status == api::kOk) {
            status = InsertLogfileRow(ctx, pair, 1, info, sizeof(info));
        }
        if (status == api::kOk) {
            status = ctx->Commit();
        }
        if (status == api::kOk) {
            // The tree is updated only once both rows are committed; a failure at any of these
            // steps leads to the abort below.
            status = pair->UpdateTree(ctx, nullptr, 0, nullptr, nullptr);
        }
        if (status != api::kOk) {
            ClearVolumeOptions(kOptionLogNotStarted);
            ctx->Abort();
        }
    }
    if (status != api::kOk) {
        ReleaseLogfilePair(pair);
        return REFS_ERROR(m_pLog, status, kSource);
    }
    // An existing object is used again, and its Start returns at once if it already holds a log.
    if (m_durableLog.Log == nullptr) {
        void* memory = m_pMM->Malloc(sizeof(CmsDurableLog), api::kMallocZero);
        if (memory == nullptr) {
            ReleaseLogfilePair(pair);
            return REFS_ERROR(m_pLog, api::kErrNoMemory, kSource);
        }
        // Reset frees through this manager, so it has to be recorded along with the pointer.
        m_durableLog.Memory = m_pMM;
        m_durableLog.Log = ::new (memory) CmsDurableLog(this);
    }
    uint64_t info = 0;
    status = m_durableLog.Log->Start(ctx, open, m_logStart, m_logLength, m_logControl[0],
                                     m_logControl[1], m_oldestLsn, &info);
    // Cleared whatever Start returned, as the attempt is over either way.
    ClearVolumeOptions(kOptionLogNotStarted);
    m_logReport |= info;
    if (report != nullptr) {
        *report |= info;
    }
    if (status != api::kOk) {
        ctx->Abort();
        REFS_ERROR(m_pLog, status, kSource);
    }
    ReleaseLogfilePair(pair);
    return status;
}

}  // namespace VOZD
