// $LogFile record pages: the geometry of a dirty log, records read by LSN
// with their client data gathered over pages, the physical walk and the
// checks of record headers and dumped restart tables. Every field read from
// the log is bounded before it is used: a crafted log fails, never reads
// outside its buffers.
#include <algorithm>
#include <cstring>

#include "vozd/src/ntfs/attrib.h"
#include "vozd/src/ntfs/ntfs_fs.h"
#include "vozd/src/ntfs/ntfslog.h"
#include "vozd/src/ntfs/ondisk.h"

namespace VOZD {

namespace {

constexpr uint32_t kSigRcrd = 0x44524352;  // "RCRD"

// Record page header.
constexpr uint32_t kPgLastLsn = 0x08, kPgFlags = 0x10, kPgLastEndLsn = 0x20;
// LFS record header.
constexpr uint32_t kRecLsn = 0x00, kRecPrev = 0x08, kRecUndoNext = 0x10, kRecLength = 0x18,
                   kRecSeq = 0x1C, kRecIndex = 0x1E, kRecType = 0x20, kRecTransaction = 0x24,
                   kRecFlags = 0x28, kRecHeader = 0x30;
// NTFS client restart area.
constexpr uint32_t kNrCheckpoint = 0x08, kNrTableLsns = 0x10, kNrTableLengths = 0x30;
constexpr uint32_t kNrMin = 0x40;

const char kOperationNames[38][30] = {"Noop",
                                      "CompensationLogRecord",
                                      "InitializeFileRecordSegment",
                                      "DeallocateFileRecordSegment",
                                      "WriteEndOfFileRecordSegment",
                                      "CreateAttribute",
                                      "DeleteAttribute",
                                      "UpdateResidentValue",
                                      "UpdateNonresidentValue",
                                      "UpdateMappingPairs",
                                      "DeleteDirtyClusters",
                                      "SetNewAttributeSizes",
                                      "AddIndexEntryRoot",
                                      "DeleteIndexEntryRoot",
                                      "AddIndexEntryAllocation",
                                      "DeleteIndexEntryAllocation",
                                      "WriteEndOfIndexBuffer",
                                      "SetIndexEntryVcnRoot",
                                      "SetIndexEntryVcnAllocation",
                                      "UpdateFileNameRoot",
                                      "UpdateFileNameAllocation",
                                      "SetBitsInNonresidentBitMap",
                                      "ClearBitsInNonresidentBitMap",
                                      "HotFix",
                                      "EndTopLevelAction",
                                      "PrepareTransaction",
                                      "CommitTransaction",
                                      "ForgetTransaction",
                                      "OpenNonresidentAttribute",
                                      "OpenAttributeTableDump",
                                      "AttributeNamesDump",
                                      "DirtyPageTableDump",
                                      "TransactionTableDump",
                                      "UpdateRecordDataRoot",
                                      "UpdateRecordDataAllocation",
                                      "UpdateRelativeDataInIndex",
                                      "UpdateRelativeDataInIndex2",
                                      "ZeroEndOfFileRecord"};

// Operations that change a target attribute: codes 2-9, 11-23, 28, 33, 34.
bool NeedsTarget(uint32_t code) {
    return (code >= 2 && code <= 9) || (code >= 11 && code <= 23) || code == 28 || code == 33 ||
           code == 34;
}

}  // namespace

const char* CNtfsLog::OperationName(uint32_t code) {
    return code < 38 ? kOperationNames[code] : nullptr;
}

void CNtfsLog::InitFromRestartPage(const uint8_t* page) {
    const uint8_t* ra = page + NtfsLoad16(page, ntfs_rstr::kRestartOffset);
    m_SystemPageSize = NtfsLoad32(page, ntfs_rstr::kSystemPageSize);
    m_LogPageSize = m_SystemPageSize;
    m_Major = NtfsLoad16(page, ntfs_rstr::kMajor);
    m_Minor = NtfsLoad16(page, ntfs_rstr::kMinor);
    m_FirstLogPage = m_Major > 1 ? 34 * m_LogPageSize : 4 * m_LogPageSize;
    m_SeqNumberBits = NtfsLoad32(ra, ntfs_ra::kSeqNumberBits);
    m_CurrentLsn = NtfsLoad64(ra, ntfs_ra::kCurrentLsn);
    m_LastDataLength = NtfsLoad32(ra, ntfs_ra::kDataLength);
    m_RecordHeaderLength = NtfsLoad16(ra, ntfs_ra::kRecordHeaderLength);
    m_DataOffset = NtfsLoad16(ra, ntfs_ra::kPageDataOffset);
    // The area's own figures are kept only when sound: the header must
    // fit a page with room for data, and the data must start past the
    // page header's update sequence.
    if (m_RecordHeaderLength < kRecHeader || m_RecordHeaderLength >= m_LogPageSize / 2)
        m_RecordHeaderLength = kRecHeader;
    const uint32_t minData = ((m_LogPageSize / 512) * 2 + 0x29) & ~7u;
    if (m_DataOffset < minData || m_DataOffset + m_RecordHeaderLength > m_LogPageSize)
        m_DataOffset = ((m_LogPageSize / 512) * 2 + 0x31) & ~7u;
    const uint64_t areaSize = NtfsLoad64(ra, ntfs_ra::kFileSize);
    if (areaSize < m_FileSize)
        m_FileSize = uint32_t(areaSize);
    m_FileSize &= ~(m_LogPageSize - 1);
    m_OldestLsn = 0;
    m_ClientRestartLsn = 0;
    const uint16_t used = NtfsLoad16(ra, ntfs_ra::kInUseList);
    if (used != ntfs_ra::kNoClient) {
        const uint8_t* client =
            ra + NtfsLoad16(ra, ntfs_ra::kClientArray) + ntfs_ra::kClientSize * used;
        const uint64_t oldest = NtfsLoad64(client, 0x00);
        if (oldest != 0 && oldest <= m_CurrentLsn)
            m_OldestLsn = oldest;
        m_ClientRestartLsn = NtfsLoad64(client, 0x08);
    }
    m_LogFlags = 0;
    if (LsnToOffset(m_CurrentLsn) < m_FirstLogPage)
        m_LogFlags |= 0x04;
    if (m_OldestLsn != 0 && LsnToOffset(m_OldestLsn) < m_FirstLogPage)
        m_LogFlags |= 0x20;
}

uint64_t CNtfsLog::FinalOffset(uint64_t lsn, uint64_t length) const {
    const uint64_t o = LsnToOffset(lsn);
    const uint64_t within = o & (m_LogPageSize - 1);
    if (length == 0)
        return o;
    if (within + length <= m_LogPageSize)
        return o + length - 1;
    const uint64_t perPage = m_LogPageSize - m_DataOffset;
    const uint64_t pages =
        m_FileSize > m_FirstLogPage ? (uint64_t{m_FileSize} - m_FirstLogPage) / m_LogPageSize : 1;
    const uint64_t rest = length - (m_LogPageSize - within);
    const uint64_t more = (rest + perPage - 1) / perPage;
    const uint64_t last = rest - (more - 1) * perPage;
    const uint64_t index = o >= m_FirstLogPage ? (o - m_FirstLogPage) / m_LogPageSize : 0;
    const uint64_t page = m_FirstLogPage + ((index + more) % pages) * m_LogPageSize;
    return page + m_DataOffset + last - 1;
}

void CNtfsLog::FreeLogRecord(LogRecord* rec) {
    if (rec->data != nullptr)
        m_volume->Memory()->Free(rec->data);
    *rec = LogRecord{};
}

api::Result CNtfsLog::ReadLogRecord(uint64_t lsn, LogRecord* rec) {
    api::IBaseLog* log = m_volume->GetLog();
    api::IBaseMemoryManager* mm = m_volume->Memory();
    *rec = LogRecord{};
    const uint64_t offset = LsnToOffset(lsn);
    const uint32_t mask = m_LogPageSize - 1;
    const uint64_t pages =
        m_FileSize > m_FirstLogPage ? (uint64_t{m_FileSize} - m_FirstLogPage) / m_LogPageSize : 0;
    const uint64_t space = pages * (m_LogPageSize - m_DataOffset);
    if (lsn == 0 || lsn > m_CurrentLsn || (m_OldestLsn != 0 && lsn < m_OldestLsn) ||
        offset < m_FirstLogPage || offset >= m_FileSize || (offset & 7) != 0 ||
        (offset & mask) < m_DataOffset || (offset & mask) + kRecHeader > m_LogPageSize) {
        if (log != nullptr)
            log->Trace(2, 0, "Invalid LSN %llx", static_cast<unsigned long long>(lsn));
        return NTFS_FAIL(log, api::kErrInconsistent);
    }
    uint8_t* page = nullptr;
    auto fail = [&](const char* what) {
        if (log != nullptr)
            log->Trace(2, 0, "%llx: %s", static_cast<unsigned long long>(lsn), what);
        mm->Free(page);
        FreeLogRecord(rec);
        return NTFS_FAIL(log, api::kErrInconsistent);
    };
    uint64_t pageStart = offset & ~uint64_t{mask};
    api::Result r = ReadPage(uint32_t(pageStart), &page, false, nullptr);
    if (r != 0)
        return r;
    if (NtfsLoad32(page, 0) != kSigRcrd)
        return fail("not in a record page");
    const uint8_t* h = page + (offset & mask);
    if (NtfsLoad64(h, kRecLsn) != lsn)
        return fail("record does not carry its LSN");
    rec->lsn = lsn;
    rec->prevLsn = NtfsLoad64(h, kRecPrev);
    rec->undoNextLsn = NtfsLoad64(h, kRecUndoNext);
    rec->dataLength = NtfsLoad32(h, kRecLength);
    rec->clientSeq = NtfsLoad16(h, kRecSeq);
    rec->clientIndex = NtfsLoad16(h, kRecIndex);
    rec->type = NtfsLoad32(h, kRecType);
    rec->transaction = NtfsLoad32(h, kRecTransaction);
    rec->flags = NtfsLoad16(h, kRecFlags);
    const bool continues = (rec->flags & 1) != 0;
    if (uint64_t{m_RecordHeaderLength} + rec->dataLength >= space)
        return fail("record is longer than the log");
    const uint64_t firstBytes = m_LogPageSize - (offset & mask) - m_RecordHeaderLength;
    if (!continues && rec->dataLength > firstBytes)
        return fail("record runs past its page");
    if (rec->dataLength != 0) {
        rec->data = static_cast<uint8_t*>(mm->Malloc(rec->dataLength, 0));
        if (rec->data == nullptr) {
            mm->Free(page);
            return NTFS_FAIL(log, api::kErrNoMemory);
        }
    }
    // Gathers the client data page by page: each page must still carry
    // this record, and the last one must end it.
    uint64_t copied = 0;
    uint64_t at = (offset & mask) + m_RecordHeaderLength;
    for (uint64_t steps = 0;; ++steps) {
        if (NtfsLoad64(page, kPgLastLsn) < lsn)
            return fail("record page does not hold the record");
        const uint64_t take = std::min<uint64_t>(rec->dataLength - copied, m_LogPageSize - at);
        if (take != 0)
            std::memcpy(rec->data + copied, page + at, size_t(take));
        copied += take;
        if (copied == rec->dataLength) {
            if (continues &&
                ((NtfsLoad32(page, kPgFlags) & 1) == 0 || NtfsLoad64(page, kPgLastEndLsn) < lsn))
                return fail("record does not end where its data does");
            break;
        }
        if (NtfsLoad64(page, kPgLastLsn) == NtfsLoad64(page, kPgLastEndLsn))
            return fail("record page ends before the record");
        if (steps > pages)
            return fail("record wraps over the whole log");
        pageStart += m_LogPageSize;
        if (pageStart >= m_FileSize)
            pageStart = m_FirstLogPage;
        r = ReadPage(uint32_t(pageStart), &page, true, nullptr);
        if (r != 0) {
            mm->Free(page);
            FreeLogRecord(rec);
            return r;
        }
        if (NtfsLoad32(page, 0) != kSigRcrd)
            return fail("record continues into a page that is not a record page");
        at = m_DataOffset;
    }
    mm->Free(page);
    return 0;
}

api::Result CNtfsLog::FindNextLsn(const LogRecord& rec, uint64_t* next) {
    api::IBaseMemoryManager* mm = m_volume->Memory();
    *next = 0;
    const uint64_t offset = LsnToOffset(rec.lsn);
    const uint32_t mask = m_LogPageSize - 1;
    uint64_t seq = LsnSequence(rec.lsn);
    const uint64_t last = FinalOffset(rec.lsn, uint64_t{m_RecordHeaderLength} + rec.dataLength);
    if (last < offset)
        ++seq;
    uint8_t* page = nullptr;
    const uint64_t lastPage = last & ~uint64_t{mask};
    api::Result r = ReadPage(uint32_t(lastPage), &page, false, nullptr);
    if (r != 0)
        return r;
    const bool lastOnPage = NtfsLoad64(page, kPgLastLsn) == rec.lsn;
    mm->Free(page);
    uint64_t at = (last + 8) & ~uint64_t{7};
    if (lastOnPage || (at & mask) == 0 || (at & mask) + m_RecordHeaderLength > m_LogPageSize) {
        at = lastPage + m_LogPageSize;
        if (at >= m_FileSize) {
            at = m_FirstLogPage;
            ++seq;
        }
        at += m_DataOffset;
    }
    const uint32_t fileBits = 64 - m_SeqNumberBits;
    const uint64_t lsn = (seq << fileBits) + at / 8;
    if (lsn <= rec.lsn || lsn > m_CurrentLsn || (m_OldestLsn != 0 && lsn < m_OldestLsn))
        return 0;
    *next = lsn;
    return 0;
}

bool CNtfsLog::CheckLogRecord(const uint8_t* data, uint32_t length, uint32_t transaction,
                              uint32_t entrySize) const {
    api::IBaseLog* log = m_volume->GetLog();
    if (data == nullptr || length < 0x28)
        return false;
    if (transaction == 0 || transaction < 24 || (transaction - 24) % 40 != 0)
        return false;
    const uint32_t redo = NtfsLoad16(data, 0x00), undo = NtfsLoad16(data, 0x02);
    const uint32_t redoOffset = NtfsLoad16(data, 0x04), redoLength = NtfsLoad16(data, 0x06);
    const uint32_t undoOffset = NtfsLoad16(data, 0x08), undoLength = NtfsLoad16(data, 0x0A);
    const uint32_t target = NtfsLoad16(data, 0x0C), lcns = NtfsLoad16(data, 0x0E);
    if ((redoOffset & 7) != 0 || (undoOffset & 7) != 0)
        return false;
    // Both data parts lie inside the client data: the replay copies them.
    if ((redoLength != 0 && redoOffset + redoLength > length) ||
        (undoLength != 0 && undoOffset + undoLength > length))
        return false;
    if (target == 0 && (NeedsTarget(redo) || NeedsTarget(undo)))
        return false;
    if (lcns != 0 && (target < 24 || (target - 24) % entrySize != 0)) {
        if (log != nullptr)
            log->Trace(2, 0, "TargetAttribute %x, %zx %x", target, size_t{0x18}, entrySize);
        return false;
    }
    const uint32_t header = lcns >= 2 ? 0x20 + 8 * lcns : 0x28;
    return length >= header;
}

bool CNtfsLog::CheckRestartTable(const uint8_t* table, uint32_t length) const {
    api::IBaseLog* log = m_volume->GetLog();
    if (table == nullptr || length < 24)
        return false;
    const uint32_t entrySize = NtfsLoad16(table, 0x00);
    const uint32_t entries = NtfsLoad16(table, 0x02);
    const uint32_t allocated = NtfsLoad16(table, 0x04);
    const uint32_t firstFree = NtfsLoad32(table, 0x10);
    const uint32_t lastFree = NtfsLoad32(table, 0x14);
    if (log != nullptr)
        log->Trace(4, 2, "Restart Table: %x, %x, %x", entrySize, firstFree, entries);
    if (entrySize < 4 || entrySize + 24 > length || 24 + uint64_t{entries} * entrySize > length ||
        allocated > entries)
        return false;
    const uint32_t end = 24 + entries * entrySize;
    auto entryOffset = [&](uint32_t v) { return v >= 24 && v < end && (v - 24) % entrySize == 0; };
    if ((firstFree != 0 && !entryOffset(firstFree)) || (lastFree != 0 && !entryOffset(lastFree)))
        return false;
    for (uint32_t at = 24; at < end; at += entrySize) {
        const uint32_t w = NtfsLoad32(table, at);
        if (w != 0 && w != 0xFFFFFFFF && !entryOffset(w))
            return false;
    }
    // The free chain ends within as many steps as there are entries.
    uint32_t steps = 0;
    for (uint32_t at = firstFree; at != 0; at = NtfsLoad32(table, at)) {
        if (NtfsLoad32(table, at) == 0xFFFFFFFF || ++steps > entries)
            return false;
    }
    return true;
}

api::Result CNtfsLog::WalkLog(uint32_t* records) {
    api::IBaseLog* log = m_volume->GetLog();
    *records = 0;
    m_CheckpointLsn = 0;
    if (m_ClientRestartLsn == 0) {
        if (log != nullptr)
            log->Trace(4, 2, "No client restart area exists");
        return 0;
    }
    LogRecord area;
    api::Result r = ReadLogRecord(m_ClientRestartLsn, &area);
    if (r != 0)
        return r;
    if (area.dataLength == 0) {
        if (log != nullptr)
            log->Trace(4, 2, "=== Restart area at %llx === is empty",
                       static_cast<unsigned long long>(m_ClientRestartLsn));
        FreeLogRecord(&area);
        return 0;
    }
    if (area.dataLength < kNrMin) {
        if (log != nullptr)
            log->Trace(2, 0, "=== Restart area at %llx === is too little (%u)",
                       static_cast<unsigned long long>(m_ClientRestartLsn), area.dataLength);
        FreeLogRecord(&area);
        return NTFS_FAIL(log, api::kErrInconsistent);
    }
    const uint32_t clientMajor = NtfsLoad32(area.data, 0);
    const uint32_t entrySize = clientMajor == 0 ? 0x2C : 0x28;
    m_CheckpointLsn = NtfsLoad64(area.data, kNrCheckpoint);
    if (m_CheckpointLsn == 0)
        m_CheckpointLsn = area.lsn;
    uint64_t tableLsn[4];
    uint32_t tableLength[4];
    for (int i = 0; i < 4; ++i) {
        tableLsn[i] = NtfsLoad64(area.data, kNrTableLsns + 8 * i);
        tableLength[i] = NtfsLoad32(area.data, kNrTableLengths + 4 * i);
    }
    FreeLogRecord(&area);
    if (log != nullptr)
        log->Trace(4, 2, "Lsn: [0x%llx 0x%llx]", static_cast<unsigned long long>(m_OldestLsn),
                   static_cast<unsigned long long>(m_CurrentLsn));
    // The dumps: open attributes, names, dirty pages, transactions. Each
    // must be a sound record; the three tables must pass their check.
    static const char* const kDumps[4] = {"Open Attribute Table", "Attribute Names",
                                          "Dirty Page Table", "Transaction Table"};
    for (int i = 0; i < 4; ++i) {
        if (tableLength[i] == 0)
            continue;
        if (log != nullptr)
            log->Trace(4, 2, "Read %s at %llx", kDumps[i],
                       static_cast<unsigned long long>(tableLsn[i]));
        LogRecord dump;
        r = ReadLogRecord(tableLsn[i], &dump);
        if (r != 0)
            return r;
        bool ok = CheckLogRecord(dump.data, dump.dataLength, dump.transaction, entrySize);
        if (ok && i != 1) {
            const uint32_t at = NtfsLoad16(dump.data, 0x04);
            ok = at < dump.dataLength && CheckRestartTable(dump.data + at, dump.dataLength - at);
        }
        FreeLogRecord(&dump);
        if (!ok) {
            if (log != nullptr)
                log->Trace(2, 0, "Invalid %s", kDumps[i]);
            return NTFS_FAIL(log, api::kErrInconsistent);
        }
    }
    if (log != nullptr) {
        log->Trace(4, 2, "=========================");
        log->Trace(4, 2, "Start analysis from %llx",
                   static_cast<unsigned long long>(m_CheckpointLsn));
        log->Trace(4, 2, "=========================");
    }
    LogRecord rec;
    r = ReadLogRecord(m_CheckpointLsn, &rec);
    if (r != 0)
        return r;
    for (;;) {
        if (rec.type == 1) {
            if (!CheckLogRecord(rec.data, rec.dataLength, rec.transaction, entrySize)) {
                if (log != nullptr)
                    log->Trace(2, 0, "%llx: invalid log record",
                               static_cast<unsigned long long>(rec.lsn));
                FreeLogRecord(&rec);
                return NTFS_FAIL(log, api::kErrInconsistent);
            }
            ++*records;
            const uint32_t redo = NtfsLoad16(rec.data, 0), undo = NtfsLoad16(rec.data, 2);
            const unsigned long long lsn = rec.lsn;
            if (log != nullptr) {
                if (redo >= 38 || undo >= 38)
                    log->Trace(4, 2, "%llx: %x/%x, tr=%x", lsn, redo, undo, rec.transaction);
                else if (redo != undo)
                    log->Trace(4, 2, "%llx: '%s'/'%s', tr=%x", lsn, kOperationNames[redo],
                               kOperationNames[undo], rec.transaction);
                else
                    log->Trace(4, 2, "%llx: '%s', tr=%x", lsn, kOperationNames[redo],
                               rec.transaction);
            }
        }
        uint64_t next = 0;
        r = FindNextLsn(rec, &next);
        FreeLogRecord(&rec);
        if (r != 0)
            return r;
        if (next == 0)
            break;
        r = ReadLogRecord(next, &rec);
        if (r != 0)
            return r;
    }
    return 0;
}

void CNtfsLog::Create(uint32_t fileSize, uint64_t lastLsn, uint32_t openLogCount, bool wrapped,
                      bool clean) {
    m_Major = 1;
    m_Minor = 1;
    m_FirstLogPage = 4 * m_LogPageSize;
    m_FileSize = fileSize & ~(m_LogPageSize - 1);
    // Windows and the other readers take the bit length of the size, so
    // that a 4 MiB log numbers its LSNs with 44 sequence bits.
    uint32_t bits = 0;
    while (bits < 32 && (uint64_t{fileSize} >> bits) != 0)
        ++bits;
    m_SeqNumberBits = 67 - bits;
    const uint32_t fileBits = 64 - m_SeqNumberBits;
    uint64_t seq = (lastLsn >> fileBits) + 2;
    seq &= (uint64_t{1} << m_SeqNumberBits) - 1;
    if (seq == 0)
        seq = 1;
    m_CurrentLsn = seq << fileBits;
    m_OldestLsn = m_CurrentLsn;
    m_LogFlags = 0x24 | (wrapped ? 0x01 : 0) | (clean ? 0x02 : 0);
    m_DataOffset = ((m_LogPageSize / 512) * 2 + 0x31) & ~7u;
    m_RecordHeaderLength = kRecHeader;
    m_RestartOffset = ((m_SystemPageSize / 512) * 2 + 0x27) & ~7u;
    m_OpenLogCount = openLogCount;
}

uint8_t* CNtfsLog::CreateRestartArea() {
    const uint32_t bytes = m_SystemPageSize - m_RestartOffset;
    auto* ra = static_cast<uint8_t*>(m_volume->Memory()->Malloc(bytes, 0));
    if (ra == nullptr)
        return nullptr;
    std::memset(ra, 0, bytes);
    NtfsStore64(ra, ntfs_ra::kCurrentLsn, m_CurrentLsn);
    NtfsStore16(ra, ntfs_ra::kClients, 1);
    NtfsStore16(ra, ntfs_ra::kFreeList, 0);
    NtfsStore16(ra, ntfs_ra::kInUseList, ntfs_ra::kNoClient);
    // Bit 1 tells the other readers that the volume was left clean.
    NtfsStore16(ra, ntfs_ra::kFlags, (m_LogFlags & 0x02) != 0 ? 2 : 0);
    NtfsStore32(ra, ntfs_ra::kSeqNumberBits, m_SeqNumberBits);
    // The client array at 0x40 holds one 160-byte client record (its name
    // has room for 64 units): an area of 0xA0 bytes would cut it short
    // and other readers refuse such a page.
    NtfsStore16(ra, ntfs_ra::kLength, 0x40 + 0xA0);
    NtfsStore16(ra, ntfs_ra::kClientArray, 0x40);
    NtfsStore64(ra, ntfs_ra::kFileSize, m_FileSize);
    NtfsStore32(ra, ntfs_ra::kDataLength, 0);
    NtfsStore16(ra, ntfs_ra::kRecordHeaderLength, uint16_t(m_RecordHeaderLength));
    NtfsStore16(ra, ntfs_ra::kPageDataOffset, uint16_t(m_DataOffset));
    NtfsStore32(ra, ntfs_ra::kOpenLogCount, m_OpenLogCount + 1);
    NtfsStore16(ra, 0x40 + 0x10, ntfs_ra::kNoClient);
    NtfsStore16(ra, 0x40 + 0x12, ntfs_ra::kNoClient);
    return ra;
}

api::Result CNtfsLog::BuildRestartPage(uint8_t* page) {
    api::IBaseLog* log = m_volume->GetLog();
    uint8_t* ra = CreateRestartArea();
    if (ra == nullptr)
        return NTFS_FAIL(log, api::kErrNoMemory);
    std::memset(page, 0, m_LogPageSize);
    NtfsStore32(page, 0, 0x52545352);  // "RSTR"
    NtfsStore16(page, ntfs_rstr::kUsaOffset, 0x1E);
    NtfsStore16(page, ntfs_rstr::kUsaCount, uint16_t(m_LogPageSize / 512 + 1));
    NtfsStore32(page, ntfs_rstr::kSystemPageSize, m_LogPageSize);
    NtfsStore32(page, ntfs_rstr::kLogPageSize, m_LogPageSize);
    NtfsStore16(page, ntfs_rstr::kRestartOffset, uint16_t(m_RestartOffset));
    NtfsStore16(page, ntfs_rstr::kMinor, 1);
    NtfsStore16(page, ntfs_rstr::kMajor, 1);
    std::memcpy(page + m_RestartOffset, ra, 0x40 + 0xA0);
    m_volume->Memory()->Free(ra);
    if (!CFileSystemNtfs::PrepareFixups(page, m_LogPageSize))
        return NTFS_FAIL(log, api::kErrInvalid);
    return 0;
}

}  // namespace VOZD
