// $LogFile restart pages: the scan for both copies, the checks of their
// header and restart area, and the mount's decision. Nothing here writes:
// a log that needs recovery stays as Windows left it.
#include "vozd/src/ntfs/ntfslog.h"

#include <cstring>

#include "vozd/src/ntfs/attrib.h"
#include "vozd/src/ntfs/ntfs_fs.h"
#include "vozd/src/ntfs/ondisk.h"

namespace VOZD {

namespace {

constexpr uint32_t kSigRstr = 0x52545352;  // "RSTR"
constexpr uint32_t kSigChkd = 0x444B4843;  // "CHKD"
constexpr uint32_t kSigBaad = 0x44414142;  // "BAAD"
constexpr uint32_t kScanPage = 4096;

bool PowerOfTwo(uint32_t v) {
    return v != 0 && (v & (v - 1)) == 0;
}

}  // namespace

CNtfsLog::CNtfsLog(CFileSystemNtfs* volume, CAttribute* data) : m_volume(volume), m_data(data) {}

CNtfsLog::~CNtfsLog() {
    FreeReplayState();
    FreeTails();
}

api::Result CNtfsLog::ReadPage(uint32_t offset, uint8_t** buffer, bool acceptBaad, bool* baad) {
    api::IBaseMemoryManager* mm = m_volume->Memory();
    api::IBaseLog* log = m_volume->GetLog();
    if (baad != nullptr)
        *baad = false;
    const uint32_t pageStart = offset & ~(m_LogPageSize - 1);
    const uint32_t within = offset - pageStart;
    const uint32_t bytes = m_LogPageSize - within;
    const bool own = *buffer == nullptr;
    if (own) {
        *buffer = static_cast<uint8_t*>(mm->Malloc(m_LogPageSize, 0));
        if (*buffer == nullptr)
            return NTFS_FAIL(log, api::kErrNoMemory);
    }
    auto fail = [&](api::Result r) {
        if (own) {
            mm->Free(*buffer);
            *buffer = nullptr;
        }
        return r;
    };
    uint8_t* page = *buffer;
    // A page whose newest version lives in a tail copy is read from there.
    for (uint32_t i = 0; i < m_TailCount; ++i)
        if (m_Tails[i].target == pageStart && uint64_t{pageStart} < m_FileSize) {
            std::memcpy(page, m_Tails[i].page + within, bytes);
            return 0;
        }
    if (uint64_t{pageStart} >= m_FileSize) {
        std::memset(page, 0, bytes);
        return 0;
    }
    // The whole page is needed for its update sequence; the caller gets
    // the part from the offset on.
    uint8_t* whole = within == 0 ? page : static_cast<uint8_t*>(mm->Malloc(m_LogPageSize, 0));
    if (whole == nullptr)
        return fail(NTFS_FAIL(log, api::kErrNoMemory));
    uint64_t got = 0;
    api::Result r = m_data->Read(pageStart, whole, m_LogPageSize, &got);
    if (r == 0 && got != m_LogPageSize)
        std::memset(whole + got, 0, size_t(m_LogPageSize - got));
    bool bad = false;
    if (r == 0 && NtfsLoad32(whole, 0) != 0xFFFFFFFF) {
        const int fix = CFileSystemNtfs::CorrectFixups(whole, m_LogPageSize, false);
        bad = fix != 1 || NtfsLoad32(whole, 0) == kSigBaad;
    }
    if (whole != page) {
        if (r == 0)
            std::memmove(page, whole + within, bytes);
        mm->Free(whole);
    }
    if (r != 0)
        return fail(r);
    if (bad && !acceptBaad)
        return fail(NTFS_FAIL(log, api::kErrInconsistent));
    if (baad != nullptr)
        *baad = bad;
    return 0;
}

bool CNtfsLog::CheckHeader(const uint8_t* page, uint32_t offset) const {
    const uint32_t system = NtfsLoad32(page, ntfs_rstr::kSystemPageSize);
    const uint32_t logPage = NtfsLoad32(page, ntfs_rstr::kLogPageSize);
    const uint32_t major = NtfsLoad16(page, ntfs_rstr::kMajor);
    const uint32_t minor = NtfsLoad16(page, ntfs_rstr::kMinor);
    const uint32_t restart = NtfsLoad16(page, ntfs_rstr::kRestartOffset);
    const uint32_t usa = NtfsLoad16(page, ntfs_rstr::kUsaOffset);
    if (system < 512 || logPage < 512 || !PowerOfTwo(system) || !PowerOfTwo(logPage))
        return false;
    if (offset != 0 && system != offset)
        return false;
    if (!((major <= 1 && minor != 0) || major == 2))
        return false;
    return (restart & 7) == 0 && restart <= system && restart >= usa + 2 * (system / 512) + 2;
}

bool CNtfsLog::CheckArea(const uint8_t* page, uint32_t) const {
    const uint32_t system = NtfsLoad32(page, ntfs_rstr::kSystemPageSize);
    const uint32_t restart = NtfsLoad16(page, ntfs_rstr::kRestartOffset);
    if (restart + 0x18 > 0x1FE)
        return false;
    const uint8_t* ra = page + restart;
    const uint32_t clients = NtfsLoad16(ra, ntfs_ra::kClients);
    if (clients > 1)
        return false;
    const uint32_t array = NtfsLoad16(ra, ntfs_ra::kClientArray);
    const uint32_t length = NtfsLoad16(ra, ntfs_ra::kLength);
    if ((array & 7) != 0 || array + restart > 0x1FE)
        return false;
    if (array + ntfs_ra::kClientSize * clients > system ||
        array + ntfs_ra::kClientSize * clients > length || length + restart > system)
        return false;
    const uint32_t freeHead = NtfsLoad16(ra, ntfs_ra::kFreeList);
    const uint32_t usedHead = NtfsLoad16(ra, ntfs_ra::kInUseList);
    if ((freeHead != ntfs_ra::kNoClient && freeHead >= clients) ||
        (usedHead != ntfs_ra::kNoClient && usedHead >= clients))
        return false;
    const uint32_t bits = NtfsLoad32(ra, ntfs_ra::kSeqNumberBits);
    if (bits < 36 || bits > 67)
        return false;
    const uint32_t n = 67 - bits;
    const uint64_t limit = n >= 32 ? (uint64_t{1} << 32) : (uint64_t{1} << n);
    const uint64_t fileSize = NtfsLoad64(ra, ntfs_ra::kFileSize) & 0xFFFFFFFFu;
    if (fileSize < limit / 2 || fileSize > limit)
        return false;
    return (NtfsLoad16(ra, ntfs_ra::kPageDataOffset) & 7) == 0 &&
           (NtfsLoad16(ra, ntfs_ra::kRecordHeaderLength) & 7) == 0;
}

// Both client lists: every index inside the array, no loop, heads without
// a previous link.
bool CNtfsLog::CheckClientLists(const uint8_t* area) const {
    const uint32_t clients = NtfsLoad16(area, ntfs_ra::kClients);
    const uint8_t* array = area + NtfsLoad16(area, ntfs_ra::kClientArray);
    for (uint32_t head : {uint32_t(NtfsLoad16(area, ntfs_ra::kFreeList)),
                          uint32_t(NtfsLoad16(area, ntfs_ra::kInUseList))}) {
        uint32_t steps = 0;
        bool first = true;
        for (uint32_t i = head; i != ntfs_ra::kNoClient;) {
            if (i >= clients || ++steps > clients)
                return false;
            const uint8_t* c = array + ntfs_ra::kClientSize * i;
            if (first && NtfsLoad16(c, 0x10) != ntfs_ra::kNoClient)
                return false;
            first = false;
            i = NtfsLoad16(c, 0x12);
        }
    }
    return true;
}

api::Result CNtfsLog::ReadRestart(uint32_t limit, bool firstCopy, RestartInfo* info) {
    api::IBaseLog* log = m_volume->GetLog();
    api::IBaseMemoryManager* mm = m_volume->Memory();
    *info = RestartInfo{};
    const uint32_t savedPage = m_LogPageSize;
    m_LogPageSize = kScanPage;
    uint8_t* page = nullptr;
    auto done = [&](api::Result r) {
        m_LogPageSize = savedPage;
        if (!info->found) {
            mm->Free(page);
            info->page = nullptr;
        }
        return r;
    };
    for (uint64_t at = firstCopy ? 0 : 512; at < limit; at = at == 0 ? 512 : at * 2) {
        bool baad = false;
        api::Result r = ReadPage(uint32_t(at), &page, true, &baad);
        if (r != 0) {
            if (log != nullptr)
                log->Trace(2, 0, "Failed to read page at %x, status=%x", unsigned(at), unsigned(r));
            if (r == api::kErrNoMemory)
                return done(r);
            continue;
        }
        const uint32_t sig = NtfsLoad32(page, 0);
        if (sig == 0xFFFFFFFF)
            continue;
        info->notEmpty = true;
        if (sig == RecordPageHdr::kSig) {
            if (log != nullptr)
                log->Trace(4, 2, "RCRD signature at offset %x", unsigned(at));
            return done(0);
        }
        if (sig != kSigRstr && sig != kSigChkd)
            continue;
        const bool checker = sig == kSigChkd;
        if (log != nullptr)
            log->Trace(4, 2, "%s at %x", checker ? "CHKD" : "RSRT", unsigned(at));
        const bool header = CheckHeader(page, uint32_t(at));
        if (!header && log != nullptr)
            log->Trace(2, 0, "Invalid restart page header at %x", unsigned(at));
        const bool area = header && CheckArea(page, uint32_t(at));
        if (header && !area && log != nullptr)
            log->Trace(2, 0, "Invalid restart area at %x", unsigned(at));
        if (checker) {
            info->lsn = NtfsLoad64(page, ntfs_rstr::kCheckerLsn);
            info->checker = true;
            info->areaValid = area;
            info->found = true;
            info->page = page;
            info->offset = uint32_t(at);
            return done(0);
        }
        if (!area)
            continue;
        const uint8_t* ra = page + NtfsLoad16(page, ntfs_rstr::kRestartOffset);
        if (NtfsLoad16(ra, ntfs_ra::kInUseList) != ntfs_ra::kNoClient) {
            // The area must read whole: a torn page is good only when the
            // area lies in its first sector.
            if (baad &&
                NtfsLoad16(page, ntfs_rstr::kRestartOffset) + NtfsLoad16(ra, ntfs_ra::kLength) >
                    0x1FE)
                continue;
            if (!CheckClientLists(ra))
                continue;
        }
        info->lsn = NtfsLoad64(ra, ntfs_ra::kCurrentLsn);
        info->areaValid = true;
        info->found = true;
        info->page = page;
        info->offset = uint32_t(at);
        return done(0);
    }
    return done(0);
}

api::Result CNtfsLog::Init(bool* clean, bool* replayed, bool* incomplete, bool* needsCheck,
                           uint32_t* version) {
    api::IBaseLog* log = m_volume->GetLog();
    api::IBaseMemoryManager* mm = m_volume->Memory();
    *clean = true;
    *replayed = false;
    *incomplete = false;
    *needsCheck = false;
    *version = 0;
    const uint64_t dataSize = m_data->GetDataSize();
    m_FileSize = uint32_t(dataSize);
    const uint32_t rounded = m_FileSize & ~(kScanPage - 1);
    if (rounded < kNtfsLogLeastBytes) {
        if (log != nullptr)
            log->Trace(2, 0, "Log file is too small %x", m_FileSize);
        return NTFS_FAIL(log, api::kErrInconsistent);
    }
    RestartInfo first, second;
    api::Result r = ReadRestart(rounded, true, &first);
    if (r != 0)
        return r;
    RestartInfo* chosen = first.found ? &first : nullptr;
    if (first.found && first.offset == 0) {
        r = ReadRestart(rounded, false, &second);
        if (r != 0) {
            mm->Free(first.page);
            return r;
        }
        if (second.found && second.lsn > first.lsn && !(first.checker && second.checker))
            chosen = &second;
    }
    struct Pages {
        api::IBaseMemoryManager* mm;
        RestartInfo* a;
        RestartInfo* b;
        ~Pages() {
            mm->Free(a->page);
            mm->Free(b->page);
        }
    } pages{mm, &first, &second};
    if (chosen == nullptr) {
        if (first.notEmpty) {
            if (log != nullptr)
                log->Trace(2, 0, "Log file has no restart area");
            return NTFS_FAIL(log, api::kErrInconsistent);
        }
        if (log != nullptr)
            log->Trace(4, 2, "Log file is not initialized");
        return 0;
    }
    const uint8_t* page = chosen->page;
    m_SecondPage = chosen->offset != 0;
    if (log != nullptr) {
        log->Trace(4, 2, "====== Restart page at offset %x =====", chosen->offset);
        log->Trace(4, 2, "Signature   : %c%c%c%c", page[0], page[1], page[2], page[3]);
        log->Trace(4, 2, "Lsn         : %llx", static_cast<unsigned long long>(chosen->lsn));
        log->Trace(4, 2, "SystemPage  : %x", NtfsLoad32(page, ntfs_rstr::kSystemPageSize));
        log->Trace(4, 2, "LogPage     : %x", NtfsLoad32(page, ntfs_rstr::kLogPageSize));
        log->Trace(4, 2, "RestartOff  : %x", unsigned(NtfsLoad16(page, ntfs_rstr::kRestartOffset)));
        log->Trace(4, 2, "Version     : %d.%d", int(int16_t(NtfsLoad16(page, ntfs_rstr::kMajor))),
                   int(int16_t(NtfsLoad16(page, ntfs_rstr::kMinor))));
        if (!chosen->areaValid)
            log->Trace(2, 0, "No valid restart pages!");
    }
    const uint8_t* ra = page + NtfsLoad16(page, ntfs_rstr::kRestartOffset);
    // A checker's page, or nobody in the client list: nothing to recover.
    if (chosen->checker || !chosen->areaValid ||
        NtfsLoad16(ra, ntfs_ra::kInUseList) == ntfs_ra::kNoClient)
        return 0;
    m_SystemPageSize = NtfsLoad32(page, ntfs_rstr::kSystemPageSize);
    m_LogPageSize = NtfsLoad32(page, ntfs_rstr::kLogPageSize);
    if (m_SystemPageSize != m_LogPageSize) {
        if (log != nullptr)
            log->Trace(2, 0, "Page size mismatch");
        return NTFS_FAIL(log, api::kErrInconsistent);
    }
    const uint64_t areaSize = NtfsLoad64(ra, ntfs_ra::kFileSize);
    if ((m_FileSize & ~(m_SystemPageSize - 1)) < areaSize) {
        if (log != nullptr)
            log->Trace(2, 0, "Log file has shrunk without clean shutdown");
        return NTFS_FAIL(log, api::kErrInconsistent);
    }
    // The record pages must exist behind the restart and tail pages; this
    // also keeps the LSN's offset bits within a 64-bit shift.
    // Counted in 64 bits: 34 pages of a huge page size overflow 32.
    const uint64_t firstLogPage =
        uint64_t{NtfsLoad16(page, ntfs_rstr::kMajor) > 1 ? 34u : 4u} * m_SystemPageSize;
    if (areaSize < firstLogPage + 2ull * m_SystemPageSize) {
        if (log != nullptr)
            log->Trace(2, 0, "Log file is too small %x", unsigned(areaSize));
        return NTFS_FAIL(log, api::kErrInconsistent);
    }
    m_SeqNumberBits = NtfsLoad32(ra, ntfs_ra::kSeqNumberBits);
    m_Major = NtfsLoad16(page, ntfs_rstr::kMajor);
    m_Minor = NtfsLoad16(page, ntfs_rstr::kMinor);
    *version = (m_Major << 16) | m_Minor;
    if (log != nullptr)
        log->Trace(4, 2, "$LogFile version %d.%d", int(m_Major), int(m_Minor));
    if (!((m_Major == 1 && (m_Minor == 0 || m_Minor == 1)) || (m_Major == 2 && m_Minor == 0))) {
        *needsCheck = true;
        return NTFS_FAIL(log, api::kErrNotSupported);
    }
    // The records are walked and checked before anything is decided: a
    // log with a bad record or table is left for Windows' own check.
    InitFromRestartPage(page);
    r = FindLastLsn();
    if (r != 0)
        return r;
    uint32_t records = 0;
    r = WalkLog(&records);
    if (r != 0)
        return r;
    if (log != nullptr)
        log->Trace(4, 2, "$LogFile holds %u client records", records);
    m_OpenLogCount = NtfsLoad32(ra, ntfs_ra::kOpenLogCount);
    // The analysis builds the tables; a log it finds unsound is left for
    // Windows' own check like one the walk rejects.
    r = Analyze();
    if (r != 0)
        return r;
    m_Replayable = true;
    const bool work = ReplayHasWork();
    if (!m_ReplayAllowed || (m_volume->m_State & kNtfsReadOnly) != 0) {
        // Until the mount allows writes the log stays as it is.
        if (log != nullptr)
            log->Trace(4, 2, "NTFS journal is not empty!");
        *clean = false;
        *incomplete = true;
        return 0;
    }
    if (!work) {
        // Nothing to redo or undo: fresh restart pages make the log clean.
        r = WriteFreshRestart();
        if (r != 0) {
            *clean = false;
            *incomplete = true;
            return r;
        }
        if (log != nullptr)
            log->Trace(4, 2, "End of journal read. Actions %x. %s", m_Actions, "empty");
        return 0;
    }
    if (log != nullptr)
        log->Trace(4, 2, "NTFS journal is not empty!");
    *clean = false;
    *incomplete = true;
    // Redo and undo change page copies only; an error leaves the disk as
    // it was.
    r = Redo();
    if (r == 0)
        r = Undo();
    if (r == 0)
        r = WriteReplay();
    if (r == 0)
        r = WriteFreshRestart();
    if (r != 0) {
        if (log != nullptr)
            log->Trace(2, 0, "Log replay stopped: %x", unsigned(r));
        return r;
    }
    *replayed = true;
    *incomplete = false;
    *needsCheck = m_NeedsCheck;
    if (log != nullptr)
        log->Trace(4, 2, "End of journal read. Actions %x. %s", m_Actions, "replayed");
    return 0;
}

}  // namespace VOZD
