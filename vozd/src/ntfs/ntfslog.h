// The reader of $LogFile, the NTFS write-ahead log: its restart pages,
// their choice and the mount's decision about the log. One object lives
// for one mount's LoadLog.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/api/result.h"
#include "vozd/src/ntfs/ondisk.h"

namespace VOZD {

class CAttribute;
class CFileSystemNtfs;

// The least $LogFile the reader takes, after rounding down to 4 KiB.
inline constexpr uint32_t kNtfsLogLeastBytes = 0x32000;

// Restart page header fields.
namespace ntfs_rstr {
inline constexpr uint32_t kUsaOffset = 0x04, kUsaCount = 0x06, kCheckerLsn = 0x08,
                          kSystemPageSize = 0x10, kLogPageSize = 0x14, kRestartOffset = 0x18,
                          kMinor = 0x1A, kMajor = 0x1C;
}  // namespace ntfs_rstr
// Restart area fields.
namespace ntfs_ra {
inline constexpr uint32_t kCurrentLsn = 0x00, kClients = 0x08, kFreeList = 0x0A, kInUseList = 0x0C,
                          kFlags = 0x0E, kSeqNumberBits = 0x10, kLength = 0x14, kClientArray = 0x16,
                          kFileSize = 0x18, kDataLength = 0x20, kRecordHeaderLength = 0x24,
                          kPageDataOffset = 0x26, kOpenLogCount = 0x28;
inline constexpr uint16_t kNoClient = 0xFFFF;
inline constexpr uint32_t kClientSize = 96;
}  // namespace ntfs_ra

// Record page header ("RCRD"), at the start of every page from
// FirstLogPage on; update sequence protected.
struct RecordPageHdr {
    uint32_t signature;
    uint16_t usaOffset;
    uint16_t usaCount;
    uint64_t lastLsn;  // in a major-1 tail copy: the offset it belongs to
    uint32_t flags;
    uint16_t pageCount;     // pages of the multi-page write
    uint16_t pagePosition;  // from 1
    uint16_t nextRecordOffset;
    uint16_t reserved[3];
    uint64_t lastEndLsn;

    static constexpr uint32_t kSignature = 0x00, kUsaOffset = 0x04, kUsaCount = 0x06,
                              kLastLsn = 0x08, kFlags = 0x10, kPageCount = 0x14,
                              kPagePosition = 0x16, kNextRecordOffset = 0x18, kLastEndLsn = 0x20,
                              kSize = 0x28;
    // In a major-2 tail copy: the offset it belongs to (inside the array).
    static constexpr uint32_t kTailTarget2 = 0x3C;
    static constexpr uint32_t kFlagRecordEnds = 0x1;
    static constexpr uint32_t kSig = 0x44524352;  // "RCRD"

    static RecordPageHdr Load(const uint8_t* p);
};

// LFS record header, never split across pages; the client data follows.
struct LfsRecordHdr {
    uint64_t thisLsn;
    uint64_t clientPrevLsn;
    uint64_t clientUndoNextLsn;
    uint32_t clientDataLength;
    uint16_t clientSeqNumber;
    uint16_t clientIndex;
    uint32_t recordType;     // 1: client record
    uint32_t transactionId;  // offset of its transaction table entry
    uint16_t flags;
    uint16_t reserved[3];

    static constexpr uint32_t kThisLsn = 0x00, kClientPrevLsn = 0x08, kClientUndoNextLsn = 0x10,
                              kClientDataLength = 0x18, kClientSeqNumber = 0x1C,
                              kClientIndex = 0x1E, kRecordType = 0x20, kTransactionId = 0x24,
                              kFlags = 0x28, kSize = 0x30;
    static constexpr uint32_t kTypeClient = 1;
    static constexpr uint16_t kFlagMultiPage = 0x1;  // the data goes on over the next pages

    static LfsRecordHdr Load(const uint8_t* p);
};

// NTFS log record header, at the start of an NTFS client record's data.
struct LogRecHdr {
    uint16_t redoOperation;
    uint16_t undoOperation;
    uint16_t redoOffset;
    uint16_t redoLength;
    uint16_t undoOffset;
    uint16_t undoLength;
    uint16_t targetAttribute;  // offset of its open attribute entry
    uint16_t lcnsToFollow;
    uint16_t recordOffset;
    uint16_t attributeOffset;
    uint16_t clusterBlockOffset;  // 512-byte units
    uint16_t reserved;
    uint64_t targetVcn;
    uint64_t lcnsForPage[1];

    static constexpr uint32_t kRedoOperation = 0x00, kUndoOperation = 0x02, kRedoOffset = 0x04,
                              kRedoLength = 0x06, kUndoOffset = 0x08, kUndoLength = 0x0A,
                              kTargetAttribute = 0x0C, kLcnsToFollow = 0x0E, kRecordOffset = 0x10,
                              kAttributeOffset = 0x12, kClusterBlockOffset = 0x14,
                              kTargetVcn = 0x18, kLcnsForPage = 0x20, kSize = 0x28;

    // Bytes of the header with `lcns` clusters: one slot is always there.
    static constexpr uint32_t SizeFor(uint32_t lcns) {
        return lcns >= 2 ? kLcnsForPage + 8 * lcns : kSize;
    }
    static LogRecHdr Load(const uint8_t* p);
};

// Header of a dumped restart table; the entries follow, addressed by their
// byte offset from the table start.
struct RestartTable {
    uint16_t entrySize;
    uint16_t numberEntries;
    uint16_t numberAllocated;
    uint16_t reserved[3];
    uint32_t freeGoal;
    uint32_t firstFree;  // 0: none
    uint32_t lastFree;   // 0: none

    static constexpr uint32_t kEntrySize = 0x00, kNumberEntries = 0x02, kNumberAllocated = 0x04,
                              kFreeGoal = 0x0C, kFirstFree = 0x10, kLastFree = 0x14, kSize = 0x18;
    static constexpr uint32_t kAllocated = 0xFFFFFFFF;  // first word of an entry in use

    static RestartTable Load(const uint8_t* p);
};

// The NTFS client's restart area: the checkpoint and the LSNs and lengths
// of the four dumps (open attributes, their names, dirty pages,
// transactions).
struct NtfsRestart {
    uint32_t majorVersion;
    uint32_t minorVersion;
    uint64_t checkpointLsn;
    uint64_t dumpLsn[4];
    uint32_t dumpLength[4];

    static constexpr uint32_t kMajorVersion = 0x00, kMinorVersion = 0x04, kCheckpointLsn = 0x08,
                              kDumpLsn = 0x10, kDumpLength = 0x30, kSize = 0x40;
    enum Dump { kOpenAttributes = 0, kAttributeNames = 1, kDirtyPages = 2, kTransactions = 3 };

    static NtfsRestart Load(const uint8_t* p);
};

// The structures mirror the on-disk layouts field for field; they are
// filled through the little-endian loads, never cast over a page.
static_assert(offsetof(RecordPageHdr, lastLsn) == RecordPageHdr::kLastLsn &&
              offsetof(RecordPageHdr, flags) == RecordPageHdr::kFlags &&
              offsetof(RecordPageHdr, pageCount) == RecordPageHdr::kPageCount &&
              offsetof(RecordPageHdr, pagePosition) == RecordPageHdr::kPagePosition &&
              offsetof(RecordPageHdr, nextRecordOffset) == RecordPageHdr::kNextRecordOffset &&
              offsetof(RecordPageHdr, lastEndLsn) == RecordPageHdr::kLastEndLsn &&
              sizeof(RecordPageHdr) == RecordPageHdr::kSize);
static_assert(offsetof(LfsRecordHdr, clientPrevLsn) == LfsRecordHdr::kClientPrevLsn &&
              offsetof(LfsRecordHdr, clientUndoNextLsn) == LfsRecordHdr::kClientUndoNextLsn &&
              offsetof(LfsRecordHdr, clientDataLength) == LfsRecordHdr::kClientDataLength &&
              offsetof(LfsRecordHdr, clientSeqNumber) == LfsRecordHdr::kClientSeqNumber &&
              offsetof(LfsRecordHdr, clientIndex) == LfsRecordHdr::kClientIndex &&
              offsetof(LfsRecordHdr, recordType) == LfsRecordHdr::kRecordType &&
              offsetof(LfsRecordHdr, transactionId) == LfsRecordHdr::kTransactionId &&
              offsetof(LfsRecordHdr, flags) == LfsRecordHdr::kFlags &&
              sizeof(LfsRecordHdr) == LfsRecordHdr::kSize);
static_assert(offsetof(LogRecHdr, undoOperation) == LogRecHdr::kUndoOperation &&
              offsetof(LogRecHdr, redoOffset) == LogRecHdr::kRedoOffset &&
              offsetof(LogRecHdr, redoLength) == LogRecHdr::kRedoLength &&
              offsetof(LogRecHdr, undoOffset) == LogRecHdr::kUndoOffset &&
              offsetof(LogRecHdr, undoLength) == LogRecHdr::kUndoLength &&
              offsetof(LogRecHdr, targetAttribute) == LogRecHdr::kTargetAttribute &&
              offsetof(LogRecHdr, lcnsToFollow) == LogRecHdr::kLcnsToFollow &&
              offsetof(LogRecHdr, recordOffset) == LogRecHdr::kRecordOffset &&
              offsetof(LogRecHdr, attributeOffset) == LogRecHdr::kAttributeOffset &&
              offsetof(LogRecHdr, clusterBlockOffset) == LogRecHdr::kClusterBlockOffset &&
              offsetof(LogRecHdr, targetVcn) == LogRecHdr::kTargetVcn &&
              offsetof(LogRecHdr, lcnsForPage) == LogRecHdr::kLcnsForPage &&
              sizeof(LogRecHdr) == LogRecHdr::kSize);
static_assert(offsetof(RestartTable, numberEntries) == RestartTable::kNumberEntries &&
              offsetof(RestartTable, numberAllocated) == RestartTable::kNumberAllocated &&
              offsetof(RestartTable, freeGoal) == RestartTable::kFreeGoal &&
              offsetof(RestartTable, firstFree) == RestartTable::kFirstFree &&
              offsetof(RestartTable, lastFree) == RestartTable::kLastFree &&
              sizeof(RestartTable) == RestartTable::kSize);
static_assert(offsetof(NtfsRestart, checkpointLsn) == NtfsRestart::kCheckpointLsn &&
              offsetof(NtfsRestart, dumpLsn) == NtfsRestart::kDumpLsn &&
              offsetof(NtfsRestart, dumpLength) == NtfsRestart::kDumpLength &&
              sizeof(NtfsRestart) == NtfsRestart::kSize);

inline RecordPageHdr RecordPageHdr::Load(const uint8_t* p) {
    RecordPageHdr h{};
    h.signature = NtfsLoad32(p, kSignature);
    h.usaOffset = NtfsLoad16(p, kUsaOffset);
    h.usaCount = NtfsLoad16(p, kUsaCount);
    h.lastLsn = NtfsLoad64(p, kLastLsn);
    h.flags = NtfsLoad32(p, kFlags);
    h.pageCount = NtfsLoad16(p, kPageCount);
    h.pagePosition = NtfsLoad16(p, kPagePosition);
    h.nextRecordOffset = NtfsLoad16(p, kNextRecordOffset);
    h.lastEndLsn = NtfsLoad64(p, kLastEndLsn);
    return h;
}

inline LfsRecordHdr LfsRecordHdr::Load(const uint8_t* p) {
    LfsRecordHdr h{};
    h.thisLsn = NtfsLoad64(p, kThisLsn);
    h.clientPrevLsn = NtfsLoad64(p, kClientPrevLsn);
    h.clientUndoNextLsn = NtfsLoad64(p, kClientUndoNextLsn);
    h.clientDataLength = NtfsLoad32(p, kClientDataLength);
    h.clientSeqNumber = NtfsLoad16(p, kClientSeqNumber);
    h.clientIndex = NtfsLoad16(p, kClientIndex);
    h.recordType = NtfsLoad32(p, kRecordType);
    h.transactionId = NtfsLoad32(p, kTransactionId);
    h.flags = NtfsLoad16(p, kFlags);
    return h;
}

inline LogRecHdr LogRecHdr::Load(const uint8_t* p) {
    LogRecHdr h{};
    h.redoOperation = NtfsLoad16(p, kRedoOperation);
    h.undoOperation = NtfsLoad16(p, kUndoOperation);
    h.redoOffset = NtfsLoad16(p, kRedoOffset);
    h.redoLength = NtfsLoad16(p, kRedoLength);
    h.undoOffset = NtfsLoad16(p, kUndoOffset);
    h.undoLength = NtfsLoad16(p, kUndoLength);
    h.targetAttribute = NtfsLoad16(p, kTargetAttribute);
    h.lcnsToFollow = NtfsLoad16(p, kLcnsToFollow);
    h.recordOffset = NtfsLoad16(p, kRecordOffset);
    h.attributeOffset = NtfsLoad16(p, kAttributeOffset);
    h.clusterBlockOffset = NtfsLoad16(p, kClusterBlockOffset);
    h.targetVcn = NtfsLoad64(p, kTargetVcn);
    h.lcnsForPage[0] = NtfsLoad64(p, kLcnsForPage);
    return h;
}

inline RestartTable RestartTable::Load(const uint8_t* p) {
    RestartTable t{};
    t.entrySize = NtfsLoad16(p, kEntrySize);
    t.numberEntries = NtfsLoad16(p, kNumberEntries);
    t.numberAllocated = NtfsLoad16(p, kNumberAllocated);
    t.freeGoal = NtfsLoad32(p, kFreeGoal);
    t.firstFree = NtfsLoad32(p, kFirstFree);
    t.lastFree = NtfsLoad32(p, kLastFree);
    return t;
}

inline NtfsRestart NtfsRestart::Load(const uint8_t* p) {
    NtfsRestart r{};
    r.majorVersion = NtfsLoad32(p, kMajorVersion);
    r.minorVersion = NtfsLoad32(p, kMinorVersion);
    r.checkpointLsn = NtfsLoad64(p, kCheckpointLsn);
    for (uint32_t i = 0; i < 4; ++i) {
        r.dumpLsn[i] = NtfsLoad64(p, kDumpLsn + 8 * i);
        r.dumpLength[i] = NtfsLoad32(p, kDumpLength + 4 * i);
    }
    return r;
}

class CNtfsLog {
public:
    CNtfsLog(CFileSystemNtfs* volume, CAttribute* data);
    ~CNtfsLog();
    CNtfsLog(const CNtfsLog&) = delete;
    CNtfsLog& operator=(const CNtfsLog&) = delete;

    // One restart-page scan.
    struct RestartInfo {
        uint64_t lsn = 0;
        uint8_t* page = nullptr;  // the caller's once returned
        uint32_t offset = 0;
        bool checker = false;
        bool areaValid = false;
        bool notEmpty = false;  // some page carried a signature
        bool found = false;
    };

    // The mount's view of the log: `clean` when nothing needs recovery;
    // `incomplete` when recovery is needed and was not done (the volume
    // must then stay read-only); `needsCheck` when the log is of a version
    // this driver does not read; `version` (major << 16 | minor) of a log
    // needing recovery. A log the reader rejects answers kErrInconsistent
    // (or kErrNotSupported) and nothing is written.
    api::Result Init(bool* clean, bool* replayed, bool* incomplete, bool* needsCheck,
                     uint32_t* version);

    // The bytes from `offset` to the end of its log page, update sequence
    // removed unless never written; `*buffer` is allocated when null.
    api::Result ReadPage(uint32_t offset, uint8_t** buffer, bool acceptBaad, bool* baad);
    // Scans the candidate offsets below `limit` for a restart page.
    api::Result ReadRestart(uint32_t limit, bool firstCopy, RestartInfo* info);

    // LSN arithmetic over the geometry of the chosen restart area.
    uint64_t LsnToOffset(uint64_t lsn) const {
        return (lsn << m_SeqNumberBits) >> (m_SeqNumberBits - 3);
    }
    uint64_t LsnSequence(uint64_t lsn) const { return lsn >> (64 - m_SeqNumberBits); }

    uint32_t m_FileSize = 0;
    uint32_t m_SystemPageSize = 4096;
    uint32_t m_LogPageSize = 4096;
    uint32_t m_SeqNumberBits = 0;
    uint32_t m_Major = 1, m_Minor = 1;
    bool m_SecondPage = false;

    // A log context block: the record it stands on, with its client data,
    // and how it walks on: the transaction's undo chain, the client's
    // previous chain, or forward over the client's records.
    enum : uint32_t { kUndoChain = 0, kPreviousChain = 1, kForward = 2 };
    struct LCB {
        LfsRecordHdr hdr{};
        uint8_t* data = nullptr;  // hdr.clientDataLength bytes, owned
        uint32_t mode = kForward;
        uint16_t clientSeqNumber = 0;
        uint16_t clientIndex = 0;
    };
    // Geometry from a restart page whose header and area passed the scan.
    void InitFromRestartPage(const uint8_t* page);
    // Page sizes, masks, FirstLogPage and version from explicit sizes.
    void InitFromPgHeader(uint32_t systemPageSize, uint32_t logPageSize, uint32_t major,
                          uint32_t minor);
    // Recomputes m_CurrentAvail, the record space still free.
    void FindCurrentAvail();
    // File offset of the last byte of a record of `length` bytes (header
    // included) that begins at the offset of `lsn`.
    uint64_t FinalOffset(uint64_t lsn, uint64_t length) const;
    // The NTFS client's restart area into `*area`, with the LSN of its
    // record in `*lsn` (0 when the client has none, or it is empty).
    api::Result ReadRestartArea(NtfsRestart* area, uint64_t* lsn);
    // The record at `lsn`, which must lie between the oldest LSN and the
    // end of the log, into `*lcb` set up for walking in `mode`.
    api::Result ReadLogRecord(uint64_t lsn, uint32_t mode, LCB* lcb);
    // Gathers the client data of the record `hdr` heads over the pages it
    // runs across into `dest` (hdr.clientDataLength bytes).
    api::Result ReadLogRecord(const LfsRecordHdr& hdr, uint8_t* dest);
    // Loads the record at `lsn` into `*lcb`: its header and its whole
    // client data; every length and page link is checked first.
    api::Result FindLogRecord(uint64_t lsn, LCB* lcb);
    // Moves `*lcb` to the next record of its mode; `*lsn` 0 when none is
    // left (the block then keeps its record).
    api::Result ReadNextLogRecord(LCB* lcb, uint64_t* lsn);
    // The LSN of the next record of the block's mode, 0 at the end.
    api::Result FindClientNextLsn(const LCB& lcb, uint64_t* lsn);
    void FreeLogRecord(LCB* lcb);
    // The LSN of the record that physically follows `hdr`; 0 at the end.
    api::Result FindNextLsn(const LfsRecordHdr& hdr, uint64_t* next);
    // An NTFS client record's header against its client data length.
    bool CheckLogRecord(const uint8_t* data, uint32_t length, uint32_t transaction,
                        uint32_t entrySize) const;
    // A dumped restart table of `length` bytes.
    bool CheckRestartTable(const uint8_t* table, uint32_t length) const;
    // Reads the client restart area, checks the dumped tables and walks
    // every client record from the checkpoint to the end of the log,
    // tracing each; `*records` counts them. A bad record fails the walk.
    api::Result WalkLog(uint32_t* records);
    static const char* OperationName(uint32_t code);

    // The true end of a dirty log: from the end the restart area knows, the
    // record pages that go on in the same pass are followed, each page
    // taken from its regular place or from the tail copy that holds a newer
    // version of it. m_CurrentLsn moves to the last record found; the tail
    // copies used stand in for their pages in every later read (nothing is
    // written). A page after the end that belongs to this pass, or a tail
    // copy newer than the end that cannot be followed, fails the log.
    api::Result FindLastLsn();
    // True when the record page `page` at `offset` belongs to pass
    // `sequence` or a later one, i.e. it should have continued the log.
    bool CheckSubsequentLogPage(const uint8_t* page, uint32_t offset, uint64_t sequence) const;
    // Record pages read from a tail copy, by their regular offset.
    struct TailPage {
        uint32_t target = 0;
        uint8_t* page = nullptr;  // LogPageSize bytes, update sequence removed
    };
    static constexpr uint32_t kMaxTails = 16;
    TailPage m_Tails[kMaxTails];
    uint32_t m_TailCount = 0;
    uint32_t m_LastDataLength = 0;

    // Fresh geometry of a log of `fileSize` bytes that follows one whose
    // last LSN was `lastLsn`: the sequence number moves on by two.
    void Create(uint32_t fileSize, uint64_t lastLsn, uint32_t openLogCount, bool wrapped,
                bool clean);
    // A fresh restart area of the fresh geometry (SystemPageSize less the
    // restart offset bytes, the caller's to free); null without memory.
    uint8_t* CreateRestartArea();
    // A whole clean restart page of the fresh geometry into `page`
    // (LogPageSize bytes), update sequence applied.
    api::Result BuildRestartPage(uint8_t* page);

    uint32_t m_RestartOffset = 0x30;
    uint32_t m_OpenLogCount = 0;
    uint32_t m_FirstLogPage = 0;
    uint32_t m_DataOffset = 0x40;
    uint32_t m_RecordHeaderLength = 0x30;
    uint64_t m_CurrentLsn = 0;
    uint64_t m_OldestLsn = 0;
    uint64_t m_ClientRestartLsn = 0;
    uint64_t m_CheckpointLsn = 0;
    uint32_t m_LogFlags = 0;
    enum : uint32_t {
        kLogWrapped = 0x01,  // the end lies in the pass after the restart area's
        kLogClean = 0x02,
        kLogNoPage = 0x04,      // no log page in use yet
        kLogPageRoom = 0x10,    // the last page has room for another record
        kLogOldestEarly = 0x20  // the oldest LSN lies before FirstLogPage
    };
    // The page the next record would go to, and the record space: the
    // whole of it, and what the oldest record still needed leaves free.
    uint32_t m_NextLogPage = 0;
    uint64_t m_TotalAvail = 0;
    uint64_t m_CurrentAvail = 0;
    // The NTFS client in use: its sequence number and index.
    uint16_t m_ClientSeqNumber = 0;
    uint16_t m_ClientIndex = 0;

    // Replay. The mount sets m_ReplayAllowed once writes are allowed and
    // Windows is known not to be hibernated; without it Init only analyses
    // a dirty log and tells through m_Replayable that a replay could run.
    bool m_ReplayAllowed = false;
    bool m_Replayable = false;
    // An action could not be applied: the volume must be checked.
    bool m_NeedsCheck = false;
    uint32_t m_Actions = 0;
    struct ReplayState;
    // The open attribute entry (its offset in the table) that names the
    // attribute of header `attr` in record `record`; 0 when none.
    uint32_t FindLoadedAttribute(const uint8_t* attr, uint32_t record) const;
    // One redo or undo operation `code` of the record whose NTFS header is
    // `header`, with `data` of `length` bytes; `lsn` 0 in the undo pass.
    // A change that does not fit its target sets m_NeedsCheck and answers 0.
    api::Result DoAction(const uint8_t* header, uint32_t code, const uint8_t* data, uint32_t length,
                         uint32_t clientLength, uint64_t lsn);

private:
    bool CheckHeader(const uint8_t* page, uint32_t offset) const;
    bool CheckArea(const uint8_t* page, uint32_t offset) const;
    bool CheckClientLists(const uint8_t* area) const;
    // The page holding `lsn` into `*page` (the caller's) and the record
    // header there into `*hdr`; the offset is bounded first.
    api::Result ReadRecordPage(uint64_t lsn, uint8_t** page, LfsRecordHdr* hdr);
    // NextLogPage and flag 0x10 for an end whose last byte is at `endByte`.
    void SetNextLogPage(uint64_t endByte);

    // Analysis, redo, undo and the write of their pages (ntfslog_replay.cpp).
    api::Result Analyze();
    api::Result Redo();
    api::Result Undo();
    api::Result WriteReplay();
    api::Result WriteFreshRestart();
    bool ReplayHasWork() const;
    void FreeReplayState();
    void FreeTails();
    ReplayState* m_rs = nullptr;
    CFileSystemNtfs* m_volume;
    CAttribute* m_data;
};

}  // namespace VOZD
