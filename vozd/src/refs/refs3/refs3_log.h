// The volume log of a ReFS 3.x volume: a circular area of 4096-byte pages
// with two control pages. MlLog is one open log (control pages, the log
// checksum, entry validation, scans with wraps, its start and end moves and
// the append); CmsDurableLog is the volume's log object that opens it at
// mount and hands a log that may hold records to the restart; CmsTxMemLog is
// a transaction's list of pending redo blocks.
//
// Nothing in the driver appends to the log: the volume's changes become
// durable through checkpoints. The layouts must still match what other
// writers put on disk.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vozd/src/refs/refs3/refs3_base.h"

namespace VOZD {

class MlLog;
class CmsDurableLog;
class CmsRestarter;

// ---- on-disk layout ----

inline constexpr uint32_t kMlPageSize = 4096;
inline constexpr uint32_t kMlSignature = 0x676F4C4D;  // "MLog"
inline constexpr uint32_t kMlFormat = 1;
inline constexpr uint32_t kMlVersion = 1;
// The record header follows the page header; the payload follows the record
// header's 56 bytes.
inline constexpr uint32_t kMlRecordHeaderOffset = 0x78;
inline constexpr uint32_t kMlRecordPayloadOffset = 56;
inline constexpr uint32_t kMlPayloadOffset = kMlRecordHeaderOffset + kMlRecordPayloadOffset;
// The checksum sits 8 bytes into the record header, wherever that is.
inline constexpr uint32_t kMlChecksumInRecordHeader = 8;
inline constexpr uint32_t kMlRecordHeaderMinOffset = 7;
inline constexpr uint32_t kMlRecordControl = 1;
inline constexpr uint32_t kMlRecordData = 2;
inline constexpr uint32_t kMlControlAreaSize = 3656;
// Control-area flags: entries and control pages carry checksums; the log
// was made from a base LSN and has not been started.
inline constexpr uint32_t kMlFlagChecksums = 0x1;
inline constexpr uint32_t kMlFlagFresh = 0x2;
// A log smaller than this (or of this size) is refused.
inline constexpr uint64_t kMlMinLogBytes = 8192;
inline constexpr SmsLsn kMlLsnNone = ~SmsLsn{0};
// Scans read windows of 16 MiB; an entry past the first 8 MiB moves the
// window.
inline constexpr uint32_t kMlScanBufferBytes = 16u << 20;
inline constexpr uint32_t kMlScanMoveOffset = 8u << 20;
inline constexpr uint32_t kMlFlushWindowCount = 256;

inline constexpr uint32_t MlLsnPage(SmsLsn lsn) {
    return uint32_t(lsn);
}
inline constexpr uint32_t MlLsnCycle(SmsLsn lsn) {
    return uint32_t(lsn >> 32);
}
inline constexpr SmsLsn MlMakeLsn(uint32_t cycle, uint32_t page) {
    return SmsLsn{cycle} << 32 | page;
}

// The header of every control page and data entry (0xB0 bytes), then the
// payload. Little-endian.
struct MlEntry {
    uint32_t Signature;        // kMlSignature
    uint32_t VolumeSignature;  // the volume's
    uint32_t Format;           // 1 when written, not read
    uint32_t PageSize;         // 4096
    uint8_t LogId[16];
    uint32_t Generation;
    uint32_t Reserved24;
    SmsLsn Lsn;          // 0 in control pages
    SmsLsn PreviousLsn;  // 0 in control pages
    uint32_t PageCount;
    uint32_t CoveredPageCount;  // what the checksum covers, at most PageCount
    uint32_t Reserved40;
    uint8_t Reserved44[16];
    uint32_t RecordHeaderOffset;  // 0x78
    uint8_t Reserved58[32];
    // The record header.
    SmsLsn RecordLsn;
    uint64_t Checksum;  // 32 bits, zero-extended
    uint64_t Reserved88;
    SmsLsn RecordPreviousLsn;
    uint32_t PayloadLength;  // 3656 in control pages
    uint32_t Reserved9C;
    uint32_t PayloadOffset;  // from the record header: 56
    uint32_t RecordLength;   // entry bytes - 0x78
    uint32_t RecordType;     // kMlRecordControl or kMlRecordData
    uint32_t ReservedAC;
};
static_assert(sizeof(MlEntry) == kMlPayloadOffset);
static_assert(offsetof(MlEntry, Generation) == 0x20);
static_assert(offsetof(MlEntry, Lsn) == 0x28);
static_assert(offsetof(MlEntry, PageCount) == 0x38);
static_assert(offsetof(MlEntry, RecordHeaderOffset) == 0x54);
static_assert(offsetof(MlEntry, RecordLsn) == 0x78);
static_assert(offsetof(MlEntry, Checksum) == 0x80);
static_assert(offsetof(MlEntry, RecordPreviousLsn) == 0x90);
static_assert(offsetof(MlEntry, PayloadLength) == 0x98);
static_assert(offsetof(MlEntry, PayloadOffset) == 0xA0);
static_assert(offsetof(MlEntry, RecordType) == 0xA8);

// The control area, payload of a control page (3656 bytes).
#pragma pack(push, 1)
struct MlHdr {
    uint64_t Sequence;   // grows with each control write; the larger copy wins
    uint64_t FirstPage;  // log start / 4096
    uint64_t EndPage;    // (log start + log size) / 4096
    SmsLsn StartLsn;     // the oldest the log holds
    SmsLsn EndLsn;       // where the next entry goes
    uint8_t LogId[16];
    uint32_t Generation;  // 1 at creation, +1 at each open
    uint32_t Flags;       // kMlFlag…
    uint32_t Version;     // 1
    SmsLsn RestartLsn;    // written by MlLogAdvanceLogStart
    uint8_t Reserved4C[3576];
    uint32_t ReservedE44;
};
#pragma pack(pop)
static_assert(sizeof(MlHdr) == kMlControlAreaSize);
static_assert(offsetof(MlHdr, StartLsn) == 0x18);
static_assert(offsetof(MlHdr, LogId) == 0x28);
static_assert(offsetof(MlHdr, Generation) == 0x38);
static_assert(offsetof(MlHdr, Version) == 0x40);
static_assert(offsetof(MlHdr, RestartLsn) == 0x44);
static_assert(offsetof(MlHdr, ReservedE44) == 0xE44);

// A data entry's payload is a merged redo block: a sequence of redo blocks
// (SmsRedoHeader and the records of refs3_redo.h), walked by the restart.

// ---- MlLog ----

// OpenLog options.
inline constexpr uint32_t kMlOpenChecksums = 0x1;
inline constexpr uint32_t kMlOpenOption4 = 0x4;
inline constexpr uint32_t kMlOpenReadOnly = 0x10;

enum class MlState : uint32_t {
    Closed = 1,
    ReadingControl = 2,
    ControlUnreadable = 3,
    Opened = 4,    // from disk, not yet scanned
    Scanning = 5,  // the generation rule applies
    Started = 6,   // end set; appends allowed
    Fresh = 7,     // made from a base LSN; nothing to scan
};

// What ScanLog hands each data payload to: a non-zero answer ends the scan
// with it. `payload` points into the scan window.
using MlScanCallback = Result (*)(void* object, CmsTrCtx* ctx, SmsLsn lsn, const uint8_t* payload,
                                  uint32_t length);

// The read window of a scan.
struct Unk4 {
    SmsLsn Start;
    uint32_t Pages;
    bool EndsAtAreaEnd;  // reached the area's end without starting at page 0
};

// One write window: the end LSN covered and its write counters.
struct MlFlushWindow {
    SmsLsn EndLsn;
    uint16_t Outstanding;
    uint16_t Issued;
};

// One open log. Made by CFileSystemRefs::OpenLog; freed by CloseLog.
class MlLog {
public:
    MlLog(api::IBaseMemoryManager* mm, CFileSystemRefs* volume);
    ~MlLog();
    MlLog(const MlLog&) = delete;
    MlLog& operator=(const MlLog&) = delete;

    // Closes and frees the log (the pointer is dangling after). States 3
    // to 7 become closed; any other answers kNtInvalidDeviceState, the log
    // is freed all the same.
    Result CloseLog();

    // Walks the entries from `start` and hands each data payload to the
    // callback. `end` receives the LSN of the first entry that is not valid
    // (the log's natural end). A fresh log holds nothing: end = start.
    // kNtInvalidParameter for a start outside the area, kNtEndOfFile below
    // the log's start, kNtInvalidDeviceState in a wrong state, kErrNoMemory.
    Result ScanLog(CmsTrCtx* ctx, SmsLsn start, MlScanCallback callback, void* object, SmsLsn* end);
    // Makes `lsn` the end of the log (and the durable LSN); a fresh log
    // becomes started and its control pages are written.
    Result SetEndOfLog(SmsLsn lsn);
    // The LSN that empties the log: the start's page one cycle on (the
    // start itself in a fresh log).
    Result GetDiscardLogLsn(SmsLsn lsn, SmsLsn* out) const;
    // Moves the start forward and writes a control page (nothing changes
    // when that write fails). restartLsn must be given.
    Result MlLogAdvanceLogStart(SmsLsn newStart, const SmsLsn* restartLsn, SmsLsn* out);
    // Start, end and durable LSNs and the free bytes (each may be null);
    // true when the log is fresh.
    bool GetLogInfo(SmsLsn* start, SmsLsn* end, SmsLsn* durable, uint64_t* freeBytes) const;
    // Pages in use out of the area, 0..100.
    uint8_t LogGetLogUsedPercentage() const;

    // Formats one data entry in `entry` (entrySize bytes, whole pages) with
    // the payload at 0xB0, places it by the wrap rules and writes it
    // through the volume; `lsn` receives its LSN (all ones on failure).
    // kNtInvalidDeviceState unless started and writable, kNtLogAreaFull
    // when it would overrun the start, kNtBufferTooSmall when the payload
    // does not fit the entry or the maximum record size.
    Result WriteLogRecord(CmsDurableLog* durable, uint8_t* entry, uint32_t entrySize,
                          const void* payload, uint32_t payloadLength, SmsLsn* lsn);
    // The LSN after an entry of `pages` pages at `lsn`, by the wrap rules.
    SmsLsn GetNextRecordLsn(SmsLsn lsn, uint32_t pages) const;
    // Takes back the latest append: the end returns to `lsn`, the last LSN
    // to `lastLsn`, a wrap it caused is undone.
    Result LogDeallocateSpace(uint32_t pages, SmsLsn lsn, SmsLsn lastLsn);

    // Header rules: 0 valid, kNtLogEntryInvalid, or kNtLogEntryShort when
    // the covered pages exceed `available` bytes. Expected previous LSN 0:
    // not checked.
    Result ValidateEntryHeader(SmsLsn expected, SmsLsn expectedPrevious, const uint8_t* entry,
                               uint64_t available, bool keepGeneration);
    // kNtChecksumError when the stored checksum is not that of the covered
    // `bytes` (a checksum field outside them does not match either).
    static Result VerifyChecksumEntryHeader(const uint8_t* entry, uint32_t bytes);
    // The log checksum of `bytes` (whole 4096-byte blocks) of an entry,
    // its checksum field taken as zero; ChecksumBlock folds one block into
    // the running value.
    static uint32_t ChecksumEntryHeader(const uint8_t* entry, uint32_t bytes);
    static uint32_t ChecksumBlock(uint32_t running, const uint8_t* block);
    // Never repairs: kNtChecksumError.
    Result RepairEntryHeader(uint8_t* entry, uint32_t length, uint64_t position, SmsLsn lsn,
                             bool flag);

    // One control page in or out; the two copies.
    Result ReadControlRecord(uint64_t page, MlHdr* area);
    Result WriteControlRecord(uint64_t page, const MlHdr& area);
    // Reads both pages and chooses the copy (a fresh one first, else the
    // larger sequence, A on a tie) into `area` and the staged area.
    Result CoreReadControlArea(MlHdr* area);
    // One control write by the two-copy rule, from the staged area.
    Result CoreWriteControlArea();

    Result InitializeFlushWindows();
    void UninitializeFlushWindows();
    void AdvanceNextFlushWindow();
    // A write ending at `end` finished.
    void RemoveWriteFromFlushWindow(SmsLsn end);

    // What the log is now.
    MlState GetState() const { return m_state; }
    const MlHdr& ControlArea() const { return m_current; }
    SmsLsn StartLsn() const { return m_current.StartLsn; }
    SmsLsn EndLsn() const { return m_current.EndLsn; }
    SmsLsn DurableLsn() const { return m_durableLsn; }
    SmsLsn LastLsn() const { return m_lastLsn; }
    SmsLsn WrapLsn() const { return m_wrapLsn; }
    uint32_t Generation() const { return m_current.Generation; }
    uint32_t HighestGeneration() const { return m_highestGeneration; }
    uint32_t PageCount() const { return m_pageCount; }
    uint64_t FirstPage() const { return m_current.FirstPage; }
    uint64_t ControlPage(uint32_t index) const { return m_controlPages[index & 1]; }
    uint32_t MaxRecordSize() const { return m_maxRecordSize; }
    bool IsReadOnly() const { return (m_options & kReadOnly) != 0; }
    bool ChecksumsOn() const { return (m_current.Flags & kMlFlagChecksums) != 0; }
    const MlFlushWindow* FlushWindows() const { return m_windows; }

private:
    friend class CFileSystemRefs;
    static constexpr uint8_t kOption4 = 0x8;
    static constexpr uint8_t kReadOnly = 0x10;

    Result CoreFetchDataRecord(SmsLsn lsn, uint8_t* buffer, Unk4* window, uint8_t** entry,
                               uint64_t* available);
    // One step of the walk: status 0 (payload handed out), kNtMoreEntries
    // (an entry stepped over, or a wrap found), or the entry's failure.
    Result CoreScanDataRecord(SmsLsn lsn, uint8_t* buffer, Unk4* window, const uint8_t** payload,
                              uint32_t* payloadLength, SmsLsn* next);
    Result CoreWriteDataRecord(uint8_t* entry, uint32_t entrySize, const void* payload,
                               uint32_t payloadLength, SmsLsn* lsn);
    // Fills the control page buffer from `area` and writes it.
    void FormatControlPage(const MlHdr& area);
    // Writes the current area twice by the two-copy rule (open, fresh end).
    Result WriteBothControlCopies();

    api::IBaseMemoryManager* m_mm;
    CFileSystemRefs* m_volume;
    MlHdr m_current = {};
    MlState m_state = MlState::Closed;
    uint32_t m_highestGeneration = 0;
    uint32_t m_controlPageCount = 1;
    uint64_t m_controlPages[2] = {};
    uint32_t m_lowestPage = 0;
    uint32_t m_endCycle[2] = {};
    uint32_t m_pageCount = 0;
    SmsLsn m_wrapLsn = kMlLsnNone;
    SmsLsn m_lastLsn = 0;
    MlFlushWindow* m_windows = nullptr;
    uint16_t m_currentWindow = 0;
    uint16_t m_oldestWindow = 0;
    uint16_t m_windowCount = kMlFlushWindowCount;
    SmsLsn m_durableLsn = 0;
    uint8_t* m_controlPage = nullptr;  // one page
    MlHdr m_staged = {};
    uint8_t m_options = 0;
    uint32_t m_volumeSignature = 0;
    uint32_t m_maxRecordSize = kMlPageSize;
    uint32_t m_copiesPerControlRead = 1;
};

// ---- CmsDurableLog ----

// A link of the LSN-ordered lists (record references and waiters).
struct SmsLsnLink {
    SmsLsnLink* Next = nullptr;
    SmsLsnLink* Previous = nullptr;
    SmsLsn Lsn = 0;
    bool Linked = false;
};
struct SmsLsnList {
    SmsLsnLink* First = nullptr;
    SmsLsnLink* Last = nullptr;
};
// A record reference pins a log record.
using CmsMemLog = SmsLsnLink;

// A queued write of the log writer.
struct SmsPendingLogWrite {
    SmsPendingLogWrite* Next;
    uint32_t Bytes;
};

// Mount-info flag of the log start: the log opened (the restart's flags
// are in refs3_redo.h).
inline constexpr uint64_t kRefs3MountLogOpened = 0x1000000;

// The volume's log object: one per mounted volume.
class CmsDurableLog {
public:
    explicit CmsDurableLog(CFileSystemRefs* volume);
    // Closes and frees the log when one is open.
    ~CmsDurableLog();
    CmsDurableLog(const CmsDurableLog&) = delete;
    CmsDurableLog& operator=(const CmsDurableLog&) = delete;

    // Opens (mount) or creates the volume's log; the four places are
    // clusters. A mounted log that may hold records goes to the restart.
    // A log that cannot be opened is never re-made: its bytes stay, the
    // volume is left read-only, the status is kept (GetOpenStatus) and
    // logged, and the start answers 0 so the mount goes on read-only. The
    // restart's answer is the start's (a replay it cannot do keeps the log
    // the same way; the volume's redo status says why).
    // info (may be null) gets kRefs3MountLogOpened when the log opened.
    Result Start(CmsTrCtx* ctx, bool mount, uint64_t logStart, uint64_t logSize, uint64_t controlA,
                 uint64_t controlB, SmsLsn oldestLsn, uint64_t* info);

    // 0 when no log is open; during a restart its current LSN + 1; else
    // the log's durable LSN.
    SmsLsn GetRecoveryDurableLsn() const;
    // The log's durable LSN, all ones without a log.
    SmsLsn LastWrittenLsn() const;
    // The oldest record reference's LSN; else the restart's current LSN
    // while one runs; else the log's end LSN; else 0.
    SmsLsn GetOldestRecordReference(bool noWait) const;
    // Unlinks a linked reference and clears it.
    void ReleaseRecordReference(CmsMemLog* reference);
    // Rounds up to whole pages and adds to the reserved bytes; never fails.
    Result ReserveSpaceForRecordOfSize(uint32_t bytes, uint32_t* reserved);
    // Gives reserved bytes back.
    void ReleaseReservedSpace(uint32_t bytes);
    // The log's use in percent; 0 without a log or while a restart runs.
    uint8_t GetLogFullPercentage() const;
    static void InsertIntoOrderedLsnList(SmsLsnList& list, SmsLsnLink* link);

    // Writer bookkeeping (nothing appends in this system; kept for the
    // layout of a writer).
    void CheckForVirtualWaiterMigration(SmsLsn written);
    void CheckForPendingVirtualWaiterMigration();
    void CheckForDurableWaiterMigration();
    void ReleaseActiveLogWriter();
    Result WaitForVirtualToRecordReferenceMigration();
    bool ShouldDoubleBufferWrites() const;
    // Reads (command RwCmdRead) or writes (RwCmdWrite) log bytes through
    // the volume; a write on a volume in its failed state is
    // kNtVolumeDismounted.
    static Result SyncLogLibraryIo(CFileSystemRefs* volume, uint32_t command, void* buffer,
                                   uint32_t length, uint64_t position);

    MlLog* Log() const { return m_log; }
    bool IsUsable() const { return (m_stateFlags & kUsable) != 0; }
    uint32_t ReservedBytes() const { return m_reservedBytes; }
    SmsLsn MigrationLsn() const { return m_migrationLsn; }
    // Why the mounted log was not opened (0 when it was, or none was asked).
    Result GetOpenStatus() const { return m_openStatus; }
    // The restart while it runs (the LSN questions answer from its
    // current LSN), else null.
    CmsRestarter* GetRestarter() const { return m_restarter; }

private:
    static constexpr uint32_t kUsable = 0x4;
    // Builds the restart for the opened log and runs it (refs3_log_restart.cpp).
    Result RunRestart(CmsTrCtx* ctx, SmsLsn oldestLsn, uint64_t* info);
    // The mounted log cannot be opened: keep it, go read-only, log, and
    // add kRefs3MountJournalNotReplayed to info (may be null).
    Result KeepUnopenedLog(Result status, uint64_t* info);

    api::IBaseMemoryManager* m_mm;
    SmsLsnList m_references;
    MlLog* m_log = nullptr;
    CFileSystemRefs* m_volume;
    SmsPendingLogWrite* m_pendingWrites = nullptr;
    SmsLsn m_writtenLsn = 0;
    SmsLsn m_migrationLsn = 0;
    SmsLsnList m_pendingWaiters;
    SmsLsnList m_virtualWaiters;
    SmsLsnList m_durableWaiters;
    uint32_t m_activeWriter = 0;
    CmsRestarter* m_restarter = nullptr;
    uint32_t m_reservedBytes = 0;
    uint32_t m_stateFlags = 0;
    Result m_openStatus = api::kOk;
};

// ---- CmsTxMemLog ----

// One pending redo block: its buffer and the next block.
struct SmsRedoBlock {
    uint8_t* Buffer;
    SmsRedoBlock* Next;
};
// A position in a block list: the block that follows it.
struct SmsRedoMarker {
    SmsRedoBlock* Following;
};

// A transaction's (or tree update's) in-memory list of pending redo blocks.
class CmsTxMemLog {
public:
    CmsTxMemLog() = default;
    // Frees both lists and gives the reserved bytes back to `durable`
    // (may be null).
    void DiscardPendingRecords(CmsDurableLog* durable, api::IBaseMemoryManager* mm);
    // The first block after the marker; the list's first block when the
    // marker is the list head; null without a marker.
    SmsRedoBlock* HasPendingRecordsBeyondMarker(const SmsRedoMarker* marker) const;
    static void FreeRedoBlock(SmsRedoBlock* block, api::IBaseMemoryManager* mm);
    static void FreeBufferList(SmsRedoBlock* first, api::IBaseMemoryManager* mm);

    // Appends a block (its buffer taken over) to the pending list.
    void Append(SmsRedoBlock* block);
    const SmsRedoMarker* ListHead() const { return &m_head; }
    SmsRedoBlock* FirstPending() const { return m_head.Following; }
    uint32_t& ReservedBytes() { return m_reserved; }
    uint64_t Counter() const { return m_counter; }

private:
    // The pending list: its head doubles as the marker "nothing written
    // yet"; the second list holds blocks handed on.
    SmsRedoMarker m_head = {nullptr};
    SmsRedoBlock* m_tail = nullptr;
    uint32_t m_reserved = 0;
    SmsRedoBlock* m_second = nullptr;
    SmsRedoBlock* m_secondTail = nullptr;
    uint64_t m_counter = 0;
};

}  // namespace VOZD
