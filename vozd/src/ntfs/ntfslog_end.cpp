// The end of a dirty $LogFile. Windows writes the last, partly filled
// record page to a tail copy before the page reaches its own place, so the
// newest records may exist only in a copy while the regular place still
// holds an older version of the page. The end is found by following the
// pages of the current pass; every page, copy or not, must fit the pass and
// the LSNs before it is used. Nothing here writes: the copies stand in for
// their pages in memory, and the replay's fresh restart pages make both
// obsolete.
#include <algorithm>
#include <cstring>

#include "vozd/src/ntfs/attrib.h"
#include "vozd/src/ntfs/ntfs_fs.h"
#include "vozd/src/ntfs/ntfslog.h"
#include "vozd/src/ntfs/ondisk.h"

namespace VOZD {

namespace {

// Major 2 keeps two sets of 16 copies from the third page on.
constexpr uint32_t kCopies2 = 32;

}  // namespace

void CNtfsLog::FreeTails() {
    for (uint32_t i = 0; i < m_TailCount; ++i)
        m_volume->Memory()->Free(m_Tails[i].page);
    m_TailCount = 0;
}

bool CNtfsLog::CheckSubsequentLogPage(const uint8_t* page, uint32_t offset,
                                      uint64_t sequence) const {
    const uint64_t last = NtfsLoad64(page, RecordPageHdr::kLastLsn);
    const uint64_t seq = LsnSequence(last);
    if (seq >= sequence)
        return true;
    // The first page of the pass may carry the record that began on the
    // last page of the pass before: its LSN is of that pass but the page
    // is of this one.
    const uint64_t lastPage = LsnToOffset(last) & ~uint64_t{m_LogPageSize - 1};
    return seq + 1 == sequence && offset == m_FirstLogPage && lastPage != offset;
}

api::Result CNtfsLog::FindLastLsn() {
    api::IBaseLog* log = m_volume->GetLog();
    api::IBaseMemoryManager* mm = m_volume->Memory();
    FreeTails();
    const uint32_t size = m_LogPageSize;
    const uint32_t mask = size - 1;
    if (m_FileSize <= m_FirstLogPage || m_SeqNumberBits < 4 || m_SeqNumberBits > 60)
        return 0;
    const uint32_t fileBits = 64 - m_SeqNumberBits;
    auto lsnOf = [&](uint64_t seq, uint64_t offset) { return (seq << fileBits) + offset / 8; };
    const uint64_t pages = (uint64_t{m_FileSize} - m_FirstLogPage) / size;

    // The copies that read whole and carry "RCRD", each with the regular
    // offset it belongs to. A torn or "BAAD" copy is an unfinished write
    // and is not used.
    struct Copy {
        uint32_t at = 0, target = 0;
        uint8_t* page = nullptr;
    } copies[kCopies2];
    uint32_t count = 0;
    struct Release {
        api::IBaseMemoryManager* mm;
        Copy* c;
        uint32_t* n;
        ~Release() {
            for (uint32_t i = 0; i < *n; ++i)
                mm->Free(c[i].page);
        }
    } release{mm, copies, &count};
    const uint32_t slots = m_Major > 1 ? kCopies2 : 2;
    for (uint32_t k = 0; k < slots; ++k) {
        const uint32_t at = m_Major > 1 ? (2 + k) * size : m_FirstLogPage - (k + 1) * size;
        uint8_t* page = nullptr;
        bool baad = false;
        if (ReadPage(at, &page, true, &baad) != 0)
            continue;
        const uint32_t target = m_Major > 1 ? NtfsLoad32(page, RecordPageHdr::kTailTarget2)
                                            : uint32_t(NtfsLoad64(page, RecordPageHdr::kLastLsn));
        if (baad || NtfsLoad32(page, 0) != RecordPageHdr::kSig || (target & mask) != 0 ||
            target < m_FirstLogPage || target >= m_FileSize) {
            mm->Free(page);
            continue;
        }
        // A major-1 copy keeps its target where the page's LastLsn goes:
        // the last record on a tail page is the last that ends there.
        if (m_Major <= 1)
            NtfsStore64(page, RecordPageHdr::kLastLsn,
                        NtfsLoad64(page, RecordPageHdr::kLastEndLsn));
        copies[count++] = Copy{at, target, page};
    }

    // One version of a page: where it comes from and what it claims.
    struct Version {
        uint8_t* page = nullptr;
        int copy = -1;  // index in copies, -1 for the regular place
        uint64_t last = 0, lastEnd = 0;
        bool ends = false;
    };
    uint8_t* regular = nullptr;
    struct Own {
        api::IBaseMemoryManager* mm;
        uint8_t** p;
        ~Own() { mm->Free(*p); }
    } own{mm, &regular};

    uint64_t seq = LsnSequence(m_CurrentLsn);
    uint64_t at;
    const bool empty = (m_LogFlags & kLogNoPage) != 0;
    if (empty) {
        at = m_FirstLogPage;
    } else {
        const uint64_t endByte =
            FinalOffset(m_CurrentLsn, uint64_t{m_RecordHeaderLength} + m_LastDataLength);
        if (endByte < LsnToOffset(m_CurrentLsn))
            ++seq;
        at = endByte & ~uint64_t{mask};
    }
    // An end outside the record pages has nothing to follow; the walk of
    // the records rejects such a restart area.
    if (at < m_FirstLogPage || at >= m_FileSize)
        return 0;
    uint64_t end = m_CurrentLsn;
    uint64_t prevLast = m_CurrentLsn;
    bool open = false;  // the record prevLast runs on into the next page
    bool accepted = false;
    uint64_t lastAt = at, lastSeq = seq;
    // The page of the last record that ends, and where the next would go.
    uint64_t endAt = 0;
    uint32_t endNext = 0;
    for (uint64_t step = 0; step <= pages; ++step) {
        const bool first = step == 0 && !empty;
        // Whether a version of the page at `at` goes on from what came before.
        auto fits = [&](const uint8_t* p) -> bool {
            if (NtfsLoad32(p, 0) != RecordPageHdr::kSig)
                return false;
            const uint64_t last = NtfsLoad64(p, RecordPageHdr::kLastLsn);
            const uint64_t lastEnd = NtfsLoad64(p, RecordPageHdr::kLastEndLsn);
            const bool ends = (NtfsLoad32(p, RecordPageHdr::kFlags) & 1) != 0;
            // Nothing on the page may begin after it, in this pass.
            if (last >= lsnOf(seq, at + size))
                return false;
            if (ends && (lastEnd > last || lastEnd < end))
                return false;
            if (first)
                return ends && lastEnd >= m_CurrentLsn;
            // Either the record of the page before continues here, or the
            // page's last record begins on it in this pass.
            if (open && last == prevLast)
                return true;
            if (open && !(ends && lastEnd >= prevLast))
                return false;
            return last >= lsnOf(seq, at + m_DataOffset) && (!ends || lastEnd > end);
        };
        Version best;
        bool baad = false;
        if (ReadPage(uint32_t(at), &regular, true, &baad) == 0 && !baad && fits(regular))
            best = Version{regular, -1};
        for (uint32_t i = 0; i < count; ++i) {
            if (copies[i].target != at || copies[i].page == nullptr || !fits(copies[i].page))
                continue;
            const uint8_t* p = copies[i].page;
            const uint8_t* b = best.page;
            // The newer version wins; on a tie the regular place stays.
            const bool newer =
                b == nullptr ||
                NtfsLoad64(p, RecordPageHdr::kLastLsn) > NtfsLoad64(b, RecordPageHdr::kLastLsn) ||
                (NtfsLoad64(p, RecordPageHdr::kLastLsn) == NtfsLoad64(b, RecordPageHdr::kLastLsn) &&
                 NtfsLoad64(p, RecordPageHdr::kLastEndLsn) >
                     NtfsLoad64(b, RecordPageHdr::kLastEndLsn) &&
                 (NtfsLoad32(p, RecordPageHdr::kFlags) & 1) != 0);
            if (newer)
                best = Version{copies[i].page, int(i)};
        }
        if (best.page == nullptr)
            break;
        best.last = NtfsLoad64(best.page, RecordPageHdr::kLastLsn);
        best.lastEnd = NtfsLoad64(best.page, RecordPageHdr::kLastEndLsn);
        best.ends = (NtfsLoad32(best.page, RecordPageHdr::kFlags) & 1) != 0;
        if (best.copy >= 0) {
            if (m_TailCount == kMaxTails)
                break;
            if (log != nullptr)
                log->Trace(4, 2, "Tail page for 0x%llx read from its copy at 0x%x",
                           static_cast<unsigned long long>(at), copies[best.copy].at);
            m_Tails[m_TailCount++] = TailPage{uint32_t(at), copies[best.copy].page};
            copies[best.copy].page = nullptr;
        }
        accepted = true;
        lastAt = at;
        lastSeq = seq;
        prevLast = best.last;
        if (best.ends) {
            end = best.lastEnd;
            endAt = at;
            endNext = NtfsLoad16(best.page, RecordPageHdr::kNextRecordOffset);
        }
        open = !best.ends || best.last != best.lastEnd;
        at += size;
        if (at >= m_FileSize) {
            at = m_FirstLogPage;
            ++seq;
        }
    }
    // A copy that claims records past the end yet could not be followed
    // disagrees with the log: the log is left for Windows' own check.
    for (uint32_t i = 0; i < count; ++i) {
        if (copies[i].page == nullptr)
            continue;
        const uint8_t* p = copies[i].page;
        const uint64_t claim = std::max(NtfsLoad64(p, RecordPageHdr::kLastLsn),
                                        NtfsLoad64(p, RecordPageHdr::kLastEndLsn));
        if (claim > end) {
            if (log != nullptr)
                log->Trace(2, 0, "Tail copy at 0x%x for 0x%x disagrees with the log", copies[i].at,
                           copies[i].target);
            FreeTails();
            return NTFS_FAIL(log, api::kErrInconsistent);
        }
    }
    if (!accepted)
        return 0;
    // The page after the end must be of an older pass.
    uint64_t next = lastAt + size, nextSeq = lastSeq;
    if (next >= m_FileSize) {
        next = m_FirstLogPage;
        ++nextSeq;
    }
    bool baad = false;
    bool tail = false;
    for (uint32_t i = 0; i < m_TailCount; ++i)
        tail = tail || m_Tails[i].target == next;
    if (!tail && ReadPage(uint32_t(next), &regular, true, &baad) == 0 && !baad &&
        NtfsLoad32(regular, 0) != 0 && NtfsLoad32(regular, 0) != 0xFFFFFFFF &&
        CheckSubsequentLogPage(regular, uint32_t(next), nextSeq)) {
        if (log != nullptr)
            log->Trace(2, 0, "Log file is fatally flawed");
        FreeTails();
        return NTFS_FAIL(log, api::kErrInconsistent);
    }
    if (end != m_CurrentLsn && log != nullptr)
        log->Trace(4, 2, "End of log moved from %llx to %llx",
                   static_cast<unsigned long long>(m_CurrentLsn),
                   static_cast<unsigned long long>(end));
    if (end != m_CurrentLsn && endAt != 0) {
        m_LogFlags &= ~uint32_t{kLogNoPage};
        if (endNext <= size && size - endNext >= m_RecordHeaderLength) {
            m_NextLogPage = uint32_t(endAt);
            m_LogFlags |= kLogPageRoom;
        } else {
            m_NextLogPage = endAt + size >= m_FileSize ? m_FirstLogPage : uint32_t(endAt + size);
            m_LogFlags &= ~uint32_t{kLogPageRoom};
        }
        if (LsnSequence(end) != LsnSequence(m_CurrentLsn))
            m_LogFlags |= kLogWrapped;
    }
    m_CurrentLsn = end;
    FindCurrentAvail();
    return 0;
}

}  // namespace VOZD
