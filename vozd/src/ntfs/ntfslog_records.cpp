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

// The position in the table is the operation code, so names must never be reordered. The count 38
// is repeated as a bound in OperationName and WalkLog and has to change with it. A row holds 30
// bytes; the longest name takes 28 characters plus its terminator.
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
    // Codes from 38 up give a null pointer, so a caller printing a code taken from the log has to
    // test the result first.
    return code < 38 ? kOperationNames[code] : nullptr;
}

// Sets the geometry that the offset arithmetic rests on. With 4096-byte pages, major 1 puts the
// first record page at 2 * 4096 + 2 * 4096 = 0x4000, while major 2 puts it at 34 * 4096 = 0x22000.
void CNtfsLog::InitFromPgHeader(uint32_t systemPageSize, uint32_t logPageSize, uint32_t major,
                                uint32_t minor) {
    m_SystemPageSize = systemPageSize;
    m_LogPageSize = logPageSize;
    m_Major = major;
    m_Minor = minor;
    // Major 1 keeps two restart pages and two tail copies before the
    // record pages, major 2 two sets of 16 copies.
    m_FirstLogPage = major > 1 ? 34 * logPageSize : 2 * systemPageSize + 2 * logPageSize;
}

// Takes over the state of an existing log from its restart page. m_FileSize must already hold the
// size of the log, because the area's own figure can only lower it. The order matters: page size
// and header lengths come first, then the file size, then the offsets and free space derived from
// them.
void CNtfsLog::InitFromRestartPage(const uint8_t* page) {
    const uint8_t* ra = page + NtfsLoad16(page, ntfs_rstr::kRestartOffset);
    const uint32_t pageSize = NtfsLoad32(page, ntfs_rstr::kSystemPageSize);
    InitFromPgHeader(pageSize, pageSize, NtfsLoad16(page, ntfs_rstr::kMajor),
                     NtfsLoad16(page, ntfs_rstr::kMinor));
    m_SeqNumberBits = NtfsLoad32(ra, ntfs_ra::kSeqNumberBits);
    m_CurrentLsn = NtfsLoad64(ra, ntfs_ra::kCurrentLsn);
    m_LastDataLength = NtfsLoad32(ra, ntfs_ra::kDataLength);
    m_RecordHeaderLength = NtfsLoad16(ra, ntfs_ra::kRecordHeaderLength);
    m_DataOffset = NtfsLoad16(ra, ntfs_ra::kPageDataOffset);
    // The area's own figures are kept only when sound: the header must
    // fit a page with room for data, and the data must start past the
    // page header's update sequence.
    if (m_RecordHeaderLength < LfsRecordHdr::kSize || m_RecordHeaderLength >= m_LogPageSize / 2)
        m_RecordHeaderLength = LfsRecordHdr::kSize;
    // For a 4096-byte page the lower bound is (16 + 41) & ~7 = 56, and an offset that fails the
    // test is replaced by (16 + 49) & ~7 = 64. Both are multiples of 8, as record positions are.
    const uint32_t minData = ((m_LogPageSize / 512) * 2 + 0x29) & ~7u;
    if (m_DataOffset < minData || m_DataOffset + m_RecordHeaderLength > m_LogPageSize)
        m_DataOffset = ((m_LogPageSize / 512) * 2 + 0x31) & ~7u;
    // Only a smaller size is accepted, which also guarantees that the 64-bit figure fits the
    // 32-bit member.
    const uint64_t areaSize = NtfsLoad64(ra, ntfs_ra::kFileSize);
    if (areaSize < m_FileSize)
        m_FileSize = uint32_t(areaSize);
    // Drops a partial page at the end, so that stepping page by page reaches m_FileSize exactly
    // and the wrap tests with >= hold. The mask needs a page size that is a power of two.
    m_FileSize &= ~(m_LogPageSize - 1);
    m_OldestLsn = 0;
    m_ClientRestartLsn = 0;
    m_ClientSeqNumber = 0;
    m_ClientIndex = 0;
    // Takes the client at the head of the in-use list. Its index and sequence number are kept
    // because FindClientNextLsn matches records against both. Without a client all four members
    // stay 0, and ReadRestartArea then reports that there is no restart area.
    const uint16_t used = NtfsLoad16(ra, ntfs_ra::kInUseList);
    if (used != ntfs_ra::kNoClient) {
        const uint8_t* client =
            ra + NtfsLoad16(ra, ntfs_ra::kClientArray) + ntfs_ra::kClientSize * used;
        // An oldest LSN beyond the current one is ignored. m_OldestLsn then stays 0, which the
        // range checks elsewhere take as having no lower limit.
        const uint64_t oldest = NtfsLoad64(client, 0x00);
        if (oldest != 0 && oldest <= m_CurrentLsn)
            m_OldestLsn = oldest;
        m_ClientRestartLsn = NtfsLoad64(client, 0x08);
        m_ClientSeqNumber = NtfsLoad16(client, 0x14);
        m_ClientIndex = used;
    }
    m_LogFlags = 0;
    if ((NtfsLoad16(ra, ntfs_ra::kFlags) & 1) == 0)
        m_LogFlags |= kLogWrapped | kLogClean;
    // The comparison keeps the unsigned subtraction from wrapping when the file has no room for
    // record pages. A 4 MiB log with 4096-byte pages, major 1 and data offset 64 has (4194304 -
    // 16384) / 4096 = 1020 pages, hence 1020 * 4032 = 4112640 bytes for records.
    const uint64_t pages =
        m_FileSize > m_FirstLogPage ? (uint64_t{m_FileSize} - m_FirstLogPage) / m_LogPageSize : 0;
    m_TotalAvail = pages * (m_LogPageSize - m_DataOffset);
    // A current LSN that points below the record pages means that no record has been written yet.
    // Create produces this state, since its first LSN has offset 0. Writing then starts at the
    // first record page.
    if (LsnToOffset(m_CurrentLsn) < m_FirstLogPage) {
        m_LogFlags |= kLogNoPage;
        m_NextLogPage = m_FirstLogPage;
    } else {
        // A record that ends at or before its own start has run over the end of the file and
        // continued at the first record page, so the log has wrapped.
        const uint64_t endByte =
            FinalOffset(m_CurrentLsn, uint64_t{m_RecordHeaderLength} + m_LastDataLength);
        if (endByte <= LsnToOffset(m_CurrentLsn))
            m_LogFlags |= kLogWrapped;
        SetNextLogPage(endByte);
    }
    if (m_OldestLsn != 0 && LsnToOffset(m_OldestLsn) < m_FirstLogPage)
        m_LogFlags |= kLogOldestEarly;
    // Must come last: it reads m_NextLogPage, m_OldestLsn and the page flags set above.
    FindCurrentAvail();
}

// Decides whether the page holding endByte, the last byte in use, can take another record header.
// With 4096-byte pages and a 48-byte header, an end at 0x4FCF puts the next record at 0xFD0 in the
// page, and 4048 + 48 = 4096 still fits. An end at 0x4FD7 gives 4056 + 48 = 4104, so the next page
// 0x5000 is used.
void CNtfsLog::SetNextLogPage(uint64_t endByte) {
    const uint64_t page = endByte & ~uint64_t{m_LogPageSize - 1};
    // The next record would begin on the 8-byte boundary after the end.
    const uint64_t nextAt = (endByte + 8) & ~uint64_t{7};
    if (nextAt - page + m_RecordHeaderLength <= m_LogPageSize) {
        m_NextLogPage = uint32_t(page);
        m_LogFlags |= kLogPageRoom;
        return;
    }
    m_LogFlags &= ~uint32_t{kLogPageRoom};
    const uint64_t next = page + m_LogPageSize;
    // The page after the last one is the first record page, not offset 0, because the restart
    // pages lie before it.
    m_NextLogPage = next >= m_FileSize ? m_FirstLogPage : uint32_t(next);
}

// Estimates the bytes still free for client data, counting one record header per free page. It
// relies on m_NextLogPage and the flags kLogNoPage, kLogPageRoom and kLogOldestEarly being up to
// date.
void CNtfsLog::FindCurrentAvail() {
    const uint64_t perRecord = m_LogPageSize > m_DataOffset + m_RecordHeaderLength
                                   ? m_LogPageSize - m_DataOffset - m_RecordHeaderLength
                                   : 0;
    if (m_FileSize <= m_FirstLogPage || m_LogPageSize == 0) {
        m_CurrentAvail = 0;
        return;
    }
    const uint64_t pages = (uint64_t{m_FileSize} - m_FirstLogPage) / m_LogPageSize;
    if ((m_LogFlags & kLogNoPage) != 0) {
        m_CurrentAvail = pages * perRecord;
        return;
    }
    // Free pages run from the one after the page in use up to the oldest
    // page still needed, over the end of the file.
    uint64_t from = m_NextLogPage;
    // With room left, m_NextLogPage is the page still in use, which does not count as free, so
    // counting starts one page later. Without room it already names the following page.
    if ((m_LogFlags & kLogPageRoom) != 0)
        from += m_LogPageSize;
    if (from >= m_FileSize)
        from = m_FirstLogPage;
    uint64_t oldest = (m_LogFlags & kLogOldestEarly) != 0 || m_OldestLsn == 0
                          ? m_FirstLogPage
                          : LsnToOffset(m_OldestLsn) & ~uint64_t{m_LogPageSize - 1};
    if (oldest < m_FirstLogPage || oldest >= m_FileSize)
        oldest = m_FirstLogPage;
    // The second case covers a free range that runs over the end of the file. With record pages
    // from 0x4000 to 0x10000, from at 0xC000 and oldest at 0x6000, it gives 0x4000 + 0x2000 =
    // 0x6000 bytes, or six pages. When the two offsets are equal, nothing is free.
    const uint64_t bytes =
        oldest >= from ? oldest - from : (m_FileSize - from) + (oldest - m_FirstLogPage);
    m_CurrentAvail = std::min(bytes / m_LogPageSize, pages) * perRecord;
}

// Returns the file offset of the last byte of a run of length bytes that starts at lsn, header
// included, skipping the page header of each further page. A length of 0 returns the start itself.
// If the run wraps, the result lies before the start, and callers use that to detect it.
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
    // Take 4096-byte pages, data offset 64, first page 0x4000, start 0x4F00 and length 5000. The
    // first page holds 256 bytes, leaving rest 4744. At 4032 bytes a page that needs 2 more pages
    // with 712 bytes on the last, so the end is 0x6000 + 64 + 712 - 1 = 0x6307.
    const uint64_t rest = length - (m_LogPageSize - within);
    const uint64_t more = (rest + perPage - 1) / perPage;
    const uint64_t last = rest - (more - 1) * perPage;
    const uint64_t index = o >= m_FirstLogPage ? (o - m_FirstLogPage) / m_LogPageSize : 0;
    // The modulo carries the page index from the last record page back to the first. The fallback
    // of one page above keeps the divisor from being 0 when the file has no record pages.
    const uint64_t page = m_FirstLogPage + ((index + more) % pages) * m_LogPageSize;
    return page + m_DataOffset + last - 1;
}

// Clears only the data and the header. Mode and client identity stay, so the same LCB can go on to
// the next record, and a second call finds nothing left to release.
void CNtfsLog::FreeLogRecord(LCB* lcb) {
    if (lcb->data != nullptr)
        m_volume->Memory()->Free(lcb->data);
    lcb->data = nullptr;
    lcb->hdr = LfsRecordHdr{};
}

// On success the caller owns the page and must free it. When the page content is refused, the
// buffer is freed here and the pointer cleared.
api::Result CNtfsLog::ReadRecordPage(uint64_t lsn, uint8_t** page, LfsRecordHdr* hdr) {
    api::IBaseLog* log = m_volume->GetLog();
    const uint64_t offset = LsnToOffset(lsn);
    const uint32_t mask = m_LogPageSize - 1;
    // The header must lie whole in a record page, past its page header.
    if (lsn == 0 || offset < m_FirstLogPage || offset >= m_FileSize || (offset & 7) != 0 ||
        (offset & mask) < m_DataOffset || (offset & mask) + LfsRecordHdr::kSize > m_LogPageSize) {
        if (log != nullptr)
            log->Trace(2, 0, "Invalid LSN %llx", static_cast<unsigned long long>(lsn));
        return NTFS_FAIL(log, api::kErrInconsistent);
    }
    api::Result r = ReadPage(uint32_t(offset & ~uint64_t{mask}), page, false, nullptr);
    if (r != 0)
        return r;
    const char* what = nullptr;
    if (NtfsLoad32(*page, RecordPageHdr::kSignature) != RecordPageHdr::kSig) {
        what = "not in a record page";
    } else {
        *hdr = LfsRecordHdr::Load(*page + (offset & mask));
        // The log is reused in rounds, so an offset may still hold a record from an earlier one.
        // Its stored LSN then carries another sequence number, and this comparison rejects it.
        if (hdr->thisLsn != lsn)
            what = "record does not carry its LSN";
    }
    if (what == nullptr)
        return 0;
    if (log != nullptr)
        log->Trace(2, 0, "%llx: %s", static_cast<unsigned long long>(lsn), what);
    m_volume->Memory()->Free(*page);
    *page = nullptr;
    return NTFS_FAIL(log, api::kErrInconsistent);
}

// Starts a walk at lsn in the given mode. The LCB is overwritten without releasing what it held,
// so a used one must go through FreeLogRecord first. On success the LCB owns the data buffer.
api::Result CNtfsLog::ReadLogRecord(uint64_t lsn, uint32_t mode, LCB* lcb) {
    api::IBaseLog* log = m_volume->GetLog();
    *lcb = LCB{};
    if (mode > kForward) {
        if (log != nullptr)
            log->Trace(2, 0, "Invalid context mode %x", mode);
        return NTFS_FAIL(log, api::kErrInvalid);
    }
    // Only LSNs from the oldest to the current one can be read. An oldest LSN of 0 leaves the
    // lower end open.
    if (lsn == 0 || lsn > m_CurrentLsn || (m_OldestLsn != 0 && lsn < m_OldestLsn)) {
        if (log != nullptr)
            log->Trace(2, 0, "Invalid LSN %llx", static_cast<unsigned long long>(lsn));
        return NTFS_FAIL(log, api::kErrInconsistent);
    }
    lcb->mode = mode;
    lcb->clientSeqNumber = m_ClientSeqNumber;
    lcb->clientIndex = m_ClientIndex;
    return FindLogRecord(lsn, lcb);
}

// Loads one record into an LCB whose mode and client are already set. The previous record is
// released first, so after a failure the LCB holds no data and a further FreeLogRecord does no
// harm.
api::Result CNtfsLog::FindLogRecord(uint64_t lsn, LCB* lcb) {
    api::IBaseLog* log = m_volume->GetLog();
    api::IBaseMemoryManager* mm = m_volume->Memory();
    FreeLogRecord(lcb);
    uint8_t* page = nullptr;
    LfsRecordHdr hdr{};
    api::Result r = ReadRecordPage(lsn, &page, &hdr);
    if (r != 0)
        return r;
    const uint32_t within = uint32_t(LsnToOffset(lsn) & (m_LogPageSize - 1));
    // Frees the page itself, so it may be used only while this function still holds the page.
    auto fail = [&](const char* what) {
        if (log != nullptr)
            log->Trace(2, 0, "%llx: %s", static_cast<unsigned long long>(lsn), what);
        mm->Free(page);
        return NTFS_FAIL(log, api::kErrInconsistent);
    };
    const bool continues = (hdr.flags & LfsRecordHdr::kFlagMultiPage) != 0;
    if (NtfsLoad64(page, RecordPageHdr::kLastLsn) < lsn)
        return fail("record page does not hold the record");
    // The length comes from disk and sizes the allocation below, so it is held under the capacity
    // of the whole log before any memory is requested.
    if (uint64_t{m_RecordHeaderLength} + hdr.clientDataLength >= m_TotalAvail)
        return fail("record is longer than the log");
    const uint64_t firstBytes = uint64_t{m_LogPageSize} - within - m_RecordHeaderLength;
    if (!continues && hdr.clientDataLength > firstBytes)
        return fail("record runs past its page");
    uint8_t* data = nullptr;
    // A record without client data is valid and leaves the data pointer null with a length of 0.
    // Users of the LCB must allow for that, as CheckLogRecord does.
    if (hdr.clientDataLength != 0) {
        data = static_cast<uint8_t*>(mm->Malloc(hdr.clientDataLength, 0));
        if (data == nullptr) {
            mm->Free(page);
            return NTFS_FAIL(log, api::kErrNoMemory);
        }
    }
    if (!continues) {
        if (hdr.clientDataLength != 0)
            std::memcpy(data, page + within + m_RecordHeaderLength, hdr.clientDataLength);
        mm->Free(page);
    } else {
        // The gathering overload reads the record again from its first page, so this copy of the
        // page is not needed while it runs.
        mm->Free(page);
        r = ReadLogRecord(hdr, data);
        if (r != 0) {
            mm->Free(data);
            return r;
        }
    }
    lcb->hdr = hdr;
    lcb->data = data;
    return 0;
}

// Copies the client data of a record that may span pages into dest, which must have room for
// hdr.clientDataLength bytes. The header must be one that ReadRecordPage has loaded, because its
// thisLsn gives the position.
api::Result CNtfsLog::ReadLogRecord(const LfsRecordHdr& hdr, uint8_t* dest) {
    api::IBaseLog* log = m_volume->GetLog();
    api::IBaseMemoryManager* mm = m_volume->Memory();
    const uint64_t lsn = hdr.thisLsn;
    const uint64_t offset = LsnToOffset(lsn);
    const uint32_t mask = m_LogPageSize - 1;
    const uint64_t pages =
        m_FileSize > m_FirstLogPage ? (uint64_t{m_FileSize} - m_FirstLogPage) / m_LogPageSize : 0;
    uint8_t* page = nullptr;
    auto fail = [&](const char* what) {
        if (log != nullptr)
            log->Trace(2, 0, "%llx: %s", static_cast<unsigned long long>(lsn), what);
        mm->Free(page);
        return NTFS_FAIL(log, api::kErrInconsistent);
    };
    if (offset < m_FirstLogPage || offset >= m_FileSize ||
        (offset & mask) + m_RecordHeaderLength > m_LogPageSize)
        return fail("record lies outside the record pages");
    // Gathers the client data page by page: each page must still carry
    // this record, and the last one must end it.
    uint64_t pageStart = offset & ~uint64_t{mask};
    uint64_t copied = 0;
    uint64_t at = (offset & mask) + m_RecordHeaderLength;
    // With 4096-byte pages, data offset 64 and a 48-byte header, 5000 bytes of data for a record
    // at 0x4F00 are taken as 208, 4032 and 760 bytes from three pages.
    for (uint64_t steps = 0;; ++steps) {
        api::Result r = ReadPage(uint32_t(pageStart), &page, true, nullptr);
        if (r != 0) {
            mm->Free(page);
            return r;
        }
        if (NtfsLoad32(page, RecordPageHdr::kSignature) != RecordPageHdr::kSig)
            return fail(steps == 0 ? "not in a record page"
                                   : "record continues into a page that is not a record page");
        const RecordPageHdr ph = RecordPageHdr::Load(page);
        // The last LSN of a page that holds part of this record cannot be lower than the record's
        // own. A lower one shows a page left from before the record was written.
        if (ph.lastLsn < lsn)
            return fail("record page does not hold the record");
        const uint64_t take = std::min<uint64_t>(hdr.clientDataLength - copied, m_LogPageSize - at);
        if (take != 0)
            std::memcpy(dest + copied, page + at, size_t(take));
        copied += take;
        // Having all the bytes is not enough: the last page must also state that a record ends on
        // it, and that this end is not older than the record. A record with no data reaches this
        // test on the first page.
        if (copied == hdr.clientDataLength) {
            if ((ph.flags & RecordPageHdr::kFlagRecordEnds) == 0 || ph.lastEndLsn < lsn)
                return fail("record does not end where its data does");
            break;
        }
        // Equal LSNs say that the last record on the page also ends there, which contradicts data
        // still being missing.
        if (ph.lastLsn == ph.lastEndLsn)
            return fail("record page ends before the record");
        // Bounds the walk by the number of record pages, so a false length cannot keep it circling
        // through the log.
        if (steps > pages)
            return fail("record wraps over the whole log");
        pageStart += m_LogPageSize;
        if (pageStart >= m_FileSize)
            pageStart = m_FirstLogPage;
        at = m_DataOffset;
    }
    mm->Free(page);
    return 0;
}

// Computes where the record physically following hdr would begin and builds its LSN, without
// reading that record. Success with *next at 0 means that the log ends here.
api::Result CNtfsLog::FindNextLsn(const LfsRecordHdr& hdr, uint64_t* next) {
    api::IBaseMemoryManager* mm = m_volume->Memory();
    *next = 0;
    const uint64_t offset = LsnToOffset(hdr.thisLsn);
    const uint32_t mask = m_LogPageSize - 1;
    uint64_t seq = LsnSequence(hdr.thisLsn);
    const uint64_t last =
        FinalOffset(hdr.thisLsn, uint64_t{m_RecordHeaderLength} + hdr.clientDataLength);
    // An end before the start means the record wrapped, so whatever follows it belongs to the next
    // round and needs the next sequence number.
    if (last < offset)
        ++seq;
    uint8_t* page = nullptr;
    const uint64_t lastPage = last & ~uint64_t{mask};
    api::Result r = ReadPage(uint32_t(lastPage), &page, false, nullptr);
    if (r != 0)
        return r;
    // If this record is the last one noted on its final page, no other begins there and the search
    // moves to the next page.
    const bool lastOnPage = NtfsLoad64(page, RecordPageHdr::kLastLsn) == hdr.thisLsn;
    mm->Free(page);
    uint64_t at = (last + 8) & ~uint64_t{7};
    // The middle test catches a record ending on the last byte of its page. Rounding up then
    // already yields the start of the next page, where a page header lies, not a record.
    if (lastOnPage || (at & mask) == 0 || (at & mask) + m_RecordHeaderLength > m_LogPageSize) {
        at = lastPage + m_LogPageSize;
        if (at >= m_FileSize) {
            at = m_FirstLogPage;
            ++seq;
        }
        at += m_DataOffset;
    }
    const uint32_t fileBits = 64 - m_SeqNumberBits;
    // The low part of an LSN counts 8-byte units, the high part is the sequence number. With 44
    // sequence bits, sequence 3 and offset 0x4040 give (3 << 20) + 0x808 = 0x300808.
    const uint64_t lsn = (seq << fileBits) + at / 8;
    // A position outside the valid range ends the log and is not an error. Demanding a larger LSN
    // also gives the forward loop in FindClientNextLsn its progress: each step rises and cannot
    // pass m_CurrentLsn.
    if (lsn <= hdr.thisLsn || lsn > m_CurrentLsn || (m_OldestLsn != 0 && lsn < m_OldestLsn))
        return 0;
    *next = lsn;
    return 0;
}

// Finds the record to visit after the one in lcb, either by its stored links or by physical order,
// and leaves lcb unchanged. Success with *lsn at 0 is the normal end of a walk.
api::Result CNtfsLog::FindClientNextLsn(const LCB& lcb, uint64_t* lsn) {
    api::IBaseMemoryManager* mm = m_volume->Memory();
    *lsn = 0;
    if (lcb.mode != kForward) {
        // A chain ends at 0 or at a link outside what the log still holds.
        const uint64_t link =
            lcb.mode == kUndoChain ? lcb.hdr.clientUndoNextLsn : lcb.hdr.clientPrevLsn;
        if (link == 0)
            return 0;
        // Each link points back: a chain that does not would loop.
        if (link >= lcb.hdr.thisLsn)
            return NTFS_FAIL(m_volume->GetLog(), api::kErrInconsistent);
        // A link older than the oldest LSN points to space that may have been reused, so the chain
        // counts as finished.
        if (m_OldestLsn != 0 && link < m_OldestLsn)
            return 0;
        *lsn = link;
        return 0;
    }
    // Forward over the records physically following, skipping those of
    // other clients and the client's restart records.
    LfsRecordHdr hdr = lcb.hdr;
    for (;;) {
        uint64_t next = 0;
        api::Result r = FindNextLsn(hdr, &next);
        if (r != 0 || next == 0)
            return r;
        uint8_t* page = nullptr;
        // Only the header copied into hdr is needed: it is either the match or the starting point
        // of the next step.
        r = ReadRecordPage(next, &page, &hdr);
        mm->Free(page);
        if (r != 0)
            return r;
        if (hdr.clientSeqNumber == lcb.clientSeqNumber && hdr.clientIndex == lcb.clientIndex &&
            hdr.recordType == LfsRecordHdr::kTypeClient) {
            *lsn = next;
            return 0;
        }
    }
}

// Moves the LCB one record on. The next LSN has to be found before FindLogRecord clears the header
// it is taken from. At the end of the walk the LCB still holds the last record, and the caller
// must free it.
api::Result CNtfsLog::ReadNextLogRecord(LCB* lcb, uint64_t* lsn) {
    api::Result r = FindClientNextLsn(*lcb, lsn);
    if (r != 0 || *lsn == 0)
        return r;
    return FindLogRecord(*lsn, lcb);
}

// Reads the client's restart record. Success with *lsn at 0 means that there is none or that it is
// empty, and the area then stays at its defaults.
api::Result CNtfsLog::ReadRestartArea(NtfsRestart* area, uint64_t* lsn) {
    api::IBaseLog* log = m_volume->GetLog();
    *area = NtfsRestart{};
    *lsn = 0;
    if (m_ClientRestartLsn == 0) {
        if (log != nullptr)
            log->Trace(4, 2, "No client restart area exists");
        return 0;
    }
    LCB lcb;
    api::Result r = ReadLogRecord(m_ClientRestartLsn, kPreviousChain, &lcb);
    if (r != 0)
        return r;
    const unsigned long long at = m_ClientRestartLsn;
    const uint32_t length = lcb.hdr.clientDataLength;
    if (length == 0) {
        if (log != nullptr)
            log->Trace(4, 2, "=== Restart area at %llx === is empty", at);
        FreeLogRecord(&lcb);
        return 0;
    }
    if (length < NtfsRestart::kSize) {
        if (log != nullptr)
            log->Trace(2, 0, "=== Restart area at %llx === is too little (%u)", at, length);
        FreeLogRecord(&lcb);
        return NTFS_FAIL(log, api::kErrInconsistent);
    }
    *area = NtfsRestart::Load(lcb.data);
    *lsn = lcb.hdr.thisLsn;
    // Comes after thisLsn has been taken, because releasing the record resets its header too.
    FreeLogRecord(&lcb);
    if (log != nullptr) {
        log->Trace(4, 2, "=== Restart area at %llx ===", at);
        log->Trace(4, 2, "Version         : %d.%d", int(area->majorVersion),
                   int(area->minorVersion));
        log->Trace(4, 2, "CheckPoint      : %llx",
                   static_cast<unsigned long long>(area->checkpointLsn));
        static const char* const kFields[4] = {
            "OpenAttribute   : %llx, %x", "AttributeNames  : %llx, %x",
            "DirtyPage       : %llx, %x", "Transaction     : %llx, %x"};
        for (int i = 0; i < 4; ++i)
            log->Trace(4, 2, kFields[i], static_cast<unsigned long long>(area->dumpLsn[i]),
                       area->dumpLength[i]);
    }
    return 0;
}

// Checks the client data of a log record before its fields are used. entrySize is the size of an
// open attribute entry, which depends on the version of the restart area.
bool CNtfsLog::CheckLogRecord(const uint8_t* data, uint32_t length, uint32_t transaction,
                              uint32_t entrySize) const {
    api::IBaseLog* log = m_volume->GetLog();
    if (data == nullptr || length < LogRecHdr::kSize)
        return false;
    // A transaction id is a byte offset into a table of 40-byte entries that follow the table
    // header, so only RestartTable::kSize plus a multiple of 40 passes.
    if (transaction == 0 || transaction < RestartTable::kSize ||
        (transaction - RestartTable::kSize) % 40 != 0)
        return false;
    const LogRecHdr h = LogRecHdr::Load(data);
    if ((h.redoOffset & 7) != 0 || (h.undoOffset & 7) != 0)
        return false;
    // Both data parts lie inside the client data: the replay copies them.
    if ((h.redoLength != 0 && uint32_t{h.redoOffset} + h.redoLength > length) ||
        (h.undoLength != 0 && uint32_t{h.undoOffset} + h.undoLength > length))
        return false;
    if (h.targetAttribute == 0 && (NeedsTarget(h.redoOperation) || NeedsTarget(h.undoOperation)))
        return false;
    // A record that lists clusters must name an entry of the open attribute table. Zero is ruled
    // out before the remainder is taken, so that it never divides by 0.
    if (h.lcnsToFollow != 0 && (h.targetAttribute < RestartTable::kSize || entrySize == 0 ||
                                (h.targetAttribute - RestartTable::kSize) % entrySize != 0)) {
        if (log != nullptr)
            log->Trace(2, 0, "TargetAttribute %x, %zx %x", unsigned(h.targetAttribute),
                       size_t{RestartTable::kSize}, entrySize);
        return false;
    }
    // The list of clusters follows the fixed part of the record, so the needed length grows with
    // lcnsToFollow.
    return length >= LogRecHdr::SizeFor(h.lcnsToFollow);
}

// Checks the layout of a dumped table and its chain of free entries. The later steps depend on the
// earlier ones: the bounds of the table must hold before an entry is read, and the links before
// they are followed.
bool CNtfsLog::CheckRestartTable(const uint8_t* table, uint32_t length) const {
    api::IBaseLog* log = m_volume->GetLog();
    if (table == nullptr || length < RestartTable::kSize)
        return false;
    const RestartTable t = RestartTable::Load(table);
    const uint32_t entrySize = t.entrySize, entries = t.numberEntries;
    if (log != nullptr)
        log->Trace(4, 2, "Restart Table: %x, %x, %x", entrySize, t.firstFree, entries);
    // Entries begin with a 32-bit word, hence the minimum of 4, which also keeps the loop below
    // moving and the remainder defined. The product is formed in 64 bits so that a large entry
    // count cannot wrap below length.
    if (entrySize < 4 || entrySize + RestartTable::kSize > length ||
        RestartTable::kSize + uint64_t{entries} * entrySize > length || t.numberAllocated > entries)
        return false;
    const uint32_t end = RestartTable::kSize + entries * entrySize;
    auto entryOffset = [&](uint32_t v) {
        return v >= RestartTable::kSize && v < end && (v - RestartTable::kSize) % entrySize == 0;
    };
    if ((t.firstFree != 0 && !entryOffset(t.firstFree)) ||
        (t.lastFree != 0 && !entryOffset(t.lastFree)))
        return false;
    // The first word of an entry is 0, the mark of an allocated entry, or the offset of another
    // entry. Anything else would lead the walk of the free chain outside the table.
    for (uint32_t at = RestartTable::kSize; at < end; at += entrySize) {
        const uint32_t w = NtfsLoad32(table, at);
        if (w != 0 && w != RestartTable::kAllocated && !entryOffset(w))
            return false;
    }
    // The free chain ends within as many steps as there are entries.
    uint32_t steps = 0;
    // Links were checked above, so each load stays inside the table. A cycle is caught by the
    // count: with three entries, A to B and back to A, the fourth step exceeds 3. An allocated
    // entry on the free chain is refused as well.
    for (uint32_t at = t.firstFree; at != 0; at = NtfsLoad32(table, at)) {
        if (NtfsLoad32(table, at) == RestartTable::kAllocated || ++steps > entries)
            return false;
    }
    return true;
}

// Checks the restart area, then its dumped tables, then the records from the checkpoint to the end
// of the log. *records counts the client records that passed, and after a failure it keeps the
// number reached. A log without a restart area succeeds with 0.
api::Result CNtfsLog::WalkLog(uint32_t* records) {
    api::IBaseLog* log = m_volume->GetLog();
    *records = 0;
    m_CheckpointLsn = 0;
    NtfsRestart area;
    uint64_t areaLsn = 0;
    api::Result r = ReadRestartArea(&area, &areaLsn);
    if (r != 0 || areaLsn == 0)
        return r;
    // Open attribute entries take 44 bytes in areas of major version 0 and 40 bytes otherwise.
    // CheckLogRecord needs the right size to recognise valid target attributes.
    const uint32_t entrySize = area.majorVersion == 0 ? 0x2C : 0x28;
    m_CheckpointLsn = area.checkpointLsn != 0 ? area.checkpointLsn : areaLsn;
    if (log != nullptr)
        log->Trace(4, 2, "Lsn: [0x%llx 0x%llx]", static_cast<unsigned long long>(m_OldestLsn),
                   static_cast<unsigned long long>(m_CurrentLsn));
    // The dumps: open attributes, names, dirty pages, transactions. Each
    // must be a sound record; the three tables must pass their check.
    static const char* const kDumps[4] = {"Open Attribute Table", "Attribute Names",
                                          "Dirty Page Table", "Transaction Table"};
    for (int i = 0; i < 4; ++i) {
        // A length of 0 means that the table was not dumped, so its LSN is not looked at.
        if (area.dumpLength[i] == 0)
            continue;
        if (log != nullptr)
            log->Trace(4, 2, "Read %s at %llx", kDumps[i],
                       static_cast<unsigned long long>(area.dumpLsn[i]));
        LCB dump;
        r = ReadLogRecord(area.dumpLsn[i], kPreviousChain, &dump);
        if (r != 0)
            return r;
        const uint32_t length = dump.hdr.clientDataLength;
        bool ok = CheckLogRecord(dump.data, length, dump.hdr.transactionId, entrySize);
        // The attribute names are not a restart table and get only the record check. The other
        // dumps hold their table at the redo offset, and at < length is tested first so that
        // length - at cannot wrap.
        if (ok && i != NtfsRestart::kAttributeNames) {
            const uint32_t at = NtfsLoad16(dump.data, LogRecHdr::kRedoOffset);
            ok = at < length && CheckRestartTable(dump.data + at, length - at);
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
    LCB rec;
    r = ReadLogRecord(m_CheckpointLsn, kForward, &rec);
    while (r == 0) {
        // The type matters only for the first record, since the forward walk returns nothing but
        // client records. The first is read directly and may be the restart record itself when the
        // area names no checkpoint.
        if (rec.hdr.recordType == LfsRecordHdr::kTypeClient) {
            const uint32_t transaction = rec.hdr.transactionId;
            if (!CheckLogRecord(rec.data, rec.hdr.clientDataLength, transaction, entrySize)) {
                if (log != nullptr)
                    log->Trace(2, 0, "%llx: invalid log record",
                               static_cast<unsigned long long>(rec.hdr.thisLsn));
                FreeLogRecord(&rec);
                return NTFS_FAIL(log, api::kErrInconsistent);
            }
            ++*records;
            // These fields may be loaded only after CheckLogRecord, which rules out missing or
            // short data.
            const uint32_t redo = NtfsLoad16(rec.data, LogRecHdr::kRedoOperation);
            const uint32_t undo = NtfsLoad16(rec.data, LogRecHdr::kUndoOperation);
            const unsigned long long lsn = rec.hdr.thisLsn;
            if (log != nullptr) {
                if (redo >= 38 || undo >= 38)
                    log->Trace(4, 2, "%llx: %x/%x, tr=%x", lsn, redo, undo, transaction);
                else if (redo != undo)
                    log->Trace(4, 2, "%llx: '%s'/'%s', tr=%x", lsn, kOperationNames[redo],
                               kOperationNames[undo], transaction);
                else
                    log->Trace(4, 2, "%llx: '%s', tr=%x", lsn, kOperationNames[redo], transaction);
            }
        }
        uint64_t next = 0;
        r = ReadNextLogRecord(&rec, &next);
        if (r == 0 && next == 0)
            break;
    }
    // Needed on the normal way out, where the LCB still owns the last record. After a failed read
    // there is nothing left to release.
    FreeLogRecord(&rec);
    return r;
}

// Sets up the state of a new, empty log of major version 1. The page sizes must already be set,
// because they are passed back in unchanged. CreateRestartArea and BuildRestartPage then write
// this state out.
void CNtfsLog::Create(uint32_t fileSize, uint64_t lastLsn, uint32_t openLogCount, bool wrapped,
                      bool clean) {
    InitFromPgHeader(m_SystemPageSize, m_LogPageSize, 1, 1);
    m_FileSize = fileSize & ~(m_LogPageSize - 1);
    // Windows and the other readers take the bit length of the size, so
    // that a 4 MiB log numbers its LSNs with 44 sequence bits.
    uint32_t bits = 0;
    // Counts the bits of the size: 4194304 has 23, so m_SeqNumberBits becomes 67 - 23 = 44 and 20
    // bits remain for the offset. The 3 bits by which 67 exceeds 64 come from counting in units of
    // 8 bytes.
    while (bits < 32 && (uint64_t{fileSize} >> bits) != 0)
        ++bits;
    m_SeqNumberBits = 67 - bits;
    const uint32_t fileBits = 64 - m_SeqNumberBits;
    // Moves past the sequence number last used, so that new LSNs exceed the old ones. A last LSN
    // of 0x300808 has sequence 3 with 20 offset bits, which gives 5 and a first LSN of 0x500000.
    uint64_t seq = (lastLsn >> fileBits) + 2;
    seq &= (uint64_t{1} << m_SeqNumberBits) - 1;
    // If the number wraps to 0, the LSN would be 0 too, which the readers refuse as invalid.
    if (seq == 0)
        seq = 1;
    m_CurrentLsn = seq << fileBits;
    m_OldestLsn = m_CurrentLsn;
    // The new LSN has offset 0, before the first record page, which is what both kLogNoPage and
    // kLogOldestEarly state.
    m_LogFlags = kLogNoPage | kLogOldestEarly | (wrapped ? uint32_t{kLogWrapped} : 0) |
                 (clean ? uint32_t{kLogClean} : 0);
    m_NextLogPage = m_FirstLogPage;
    m_DataOffset = ((m_LogPageSize / 512) * 2 + 0x31) & ~7u;
    m_RecordHeaderLength = LfsRecordHdr::kSize;
    // With 4096-byte pages this is (16 + 39) & ~7 = 48, the first byte after the update sequence
    // array that BuildRestartPage places at 0x1E with 9 entries of 2 bytes.
    m_RestartOffset = ((m_SystemPageSize / 512) * 2 + 0x27) & ~7u;
    m_OpenLogCount = openLogCount;
    const uint64_t pages =
        m_FileSize > m_FirstLogPage ? (uint64_t{m_FileSize} - m_FirstLogPage) / m_LogPageSize : 0;
    m_TotalAvail = pages * (m_LogPageSize - m_DataOffset);
    FindCurrentAvail();
}

// Returns a zeroed buffer with the restart area, which the caller must free, or null when memory
// runs out. Create must have run before, as the values come from its members.
uint8_t* CNtfsLog::CreateRestartArea() {
    const uint32_t bytes = m_SystemPageSize - m_RestartOffset;
    auto* ra = static_cast<uint8_t*>(m_volume->Memory()->Malloc(bytes, 0));
    if (ra == nullptr)
        return nullptr;
    std::memset(ra, 0, bytes);
    NtfsStore64(ra, ntfs_ra::kCurrentLsn, m_CurrentLsn);
    NtfsStore16(ra, ntfs_ra::kClients, 1);
    // The single client record heads the free list and the in-use list is empty. When such a page
    // is read back, no client is found and thus no restart area to replay.
    NtfsStore16(ra, ntfs_ra::kFreeList, 0);
    NtfsStore16(ra, ntfs_ra::kInUseList, ntfs_ra::kNoClient);
    // Bit 1 tells the other readers that the volume was left clean.
    NtfsStore16(ra, ntfs_ra::kFlags, (m_LogFlags & kLogClean) != 0 ? 2 : 0);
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
    // These are the two list links of the client record. It is the only one, so both are closed
    // with kNoClient.
    NtfsStore16(ra, 0x40 + 0x10, ntfs_ra::kNoClient);
    NtfsStore16(ra, 0x40 + 0x12, ntfs_ra::kNoClient);
    return ra;
}

// Fills page, which must have room for m_LogPageSize bytes, with a complete restart page for a log
// set up by Create.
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
    // Copies only the 224 bytes in use, 64 for the area and 160 for its client record. The rest of
    // the page was zeroed above.
    std::memcpy(page + m_RestartOffset, ra, 0x40 + 0xA0);
    m_volume->Memory()->Free(ra);
    // Must stay the last step: the fixups move the closing bytes of the sectors into the update
    // sequence array, so a later write to the page could break them.
    if (!CFileSystemNtfs::PrepareFixups(page, m_LogPageSize))
        return NTFS_FAIL(log, api::kErrInvalid);
    return 0;
}

}  // namespace VOZD
