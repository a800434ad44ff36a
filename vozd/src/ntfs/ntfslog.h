// The reader of $LogFile, the NTFS write-ahead log: its restart pages,
// their choice and the mount's decision about the log. One object lives
// for one mount's LoadLog.
#pragma once

#include <cstdint>

#include "core/api/result.h"

namespace VOZD {

class CAttribute;
class CFileSystemNtfs;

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

    // Log records, read over the geometry of the chosen restart page.
    struct LogRecord {
        uint64_t lsn = 0;
        uint64_t prevLsn = 0;
        uint64_t undoNextLsn = 0;
        uint32_t dataLength = 0;
        uint16_t clientSeq = 0;
        uint16_t clientIndex = 0;
        uint32_t type = 0;
        uint32_t transaction = 0;
        uint16_t flags = 0;
        uint8_t* data = nullptr;  // dataLength bytes of client data, owned
    };
    // Geometry from a restart page whose header and area passed the scan.
    void InitFromRestartPage(const uint8_t* page);
    // File offset of the last byte of a record of `length` bytes (header
    // included) that begins at the offset of `lsn`.
    uint64_t FinalOffset(uint64_t lsn, uint64_t length) const;
    // The record at `lsn` with its client data gathered over the pages it
    // crosses; every length and page link is checked first.
    api::Result ReadLogRecord(uint64_t lsn, LogRecord* rec);
    void FreeLogRecord(LogRecord* rec);
    // The LSN of the record that physically follows `rec`; 0 at the end.
    api::Result FindNextLsn(const LogRecord& rec, uint64_t* next);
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
