// One open volume log: the log checksum, header rules, the control pages and
// their two-copy rule, the moves of its start and end, and the write windows.
#include <algorithm>
#include <cstring>
#include <new>

#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/refs3_log.h"

namespace VOZD {

namespace {

constexpr const char* kSource = "logrefs";

// The copy through memcpy lets p have any alignment, which the checksum field needs because its
// offset comes from the entry itself.
uint64_t LoadLe64(const uint8_t* p) {
    uint64_t v = 0;
    std::memcpy(&v, p, 8);
    return v;
}

}  // namespace

MlLog::MlLog(api::IBaseMemoryManager* mm, CFileSystemRefs* volume) : m_mm(mm), m_volume(volume) {}

// CloseLog calls this explicitly, so whatever the log allocates from m_mm must be released here.
MlLog::~MlLog() {
    UninitializeFlushWindows();
    if (m_controlPage != nullptr) {
        m_mm->Free(m_controlPage);
        m_controlPage = nullptr;
    }
}

// The object is destroyed and its memory freed whatever the result, so the caller must drop its
// pointer even after an error. The log must have been placed in memory from m_mm, since that is
// where it is returned.
Result MlLog::CloseLog() {
    Result status = api::kOk;
    // This is a range test on the numeric order of MlState. A state added to the enumeration has
    // to be placed with this test and the one in SetEndOfLog in mind.
    if (m_state >= MlState::ControlUnreadable && m_state <= MlState::Fresh) {
        m_state = MlState::Closed;
    } else {
        status = api::kNtInvalidDeviceState;
    }
    // The manager is kept in a local because members may not be read once the destructor has run.
    api::IBaseMemoryManager* mm = m_mm;
    this->~MlLog();
    mm->Free(this);
    return status;
}

// ---- the log checksum ----

uint32_t MlLog::ChecksumBlock(uint32_t running, const uint8_t* block) {
    // Four accumulators per 64-byte step; XOR is order-free.
    uint64_t a = (running & 1) != 0 ? 0x8000000000000001ull : 0;
    uint64_t b = 0;
    uint64_t c = 0;
    uint64_t d = 0;
    for (uint32_t at = 0; at < kMlPageSize; at += 32) {
        a ^= LoadLe64(block + at);
        b ^= LoadLe64(block + at + 8);
        c ^= LoadLe64(block + at + 16);
        d ^= LoadLe64(block + at + 24);
    }
    // The 64-bit XOR is folded to 32 bits. Of the running value only bit 0 counts: when it is set,
    // the seed folds to 0x80000001. A block of zeros thus gives 0 after an even running value and
    // 0x80000001 after an odd one.
    const uint64_t x = a ^ b ^ c ^ d;
    return uint32_t(x >> 32) ^ uint32_t(x);
}

// Sums whole pages in order, feeding each result into the next block, so the order of the blocks
// matters. A tail shorter than a page is left out, and fewer bytes than one page give 0. The entry
// must at least hold its RecordHeaderOffset field.
uint32_t MlLog::ChecksumEntryHeader(const uint8_t* entry, uint32_t bytes) {
    uint32_t recordHeader = 0;
    std::memcpy(&recordHeader, entry + offsetof(MlEntry, RecordHeaderOffset), 4);
    // The sum is made in 64 bits, so a huge offset read from the device cannot wrap round to a
    // small one.
    const uint64_t field = uint64_t{recordHeader} + kMlChecksumInRecordHeader;
    uint32_t running = 0;
    uint8_t copy[kMlPageSize];
    for (uint64_t at = 0; at + kMlPageSize <= bytes; at += kMlPageSize) {
        const uint8_t* block = entry + at;
        // The field's bytes (it may straddle two blocks) count as zero.
        if (field < at + kMlPageSize && field + 8 > at) {
            std::memcpy(copy, block, kMlPageSize);
            // Clips the 8-byte field to this block. If it starts 4 bytes before the page end, the
            // first block clears its last 4 bytes (to is capped at kMlPageSize) and the next block
            // clears bytes 0 to 3 (from is 0, to is 4).
            const uint64_t from = field > at ? field - at : 0;
            const uint64_t to = std::min<uint64_t>(field + 8 - at, kMlPageSize);
            std::memset(copy + from, 0, size_t(to - from));
            block = copy;
        }
        running = ChecksumBlock(running, block);
    }
    return running;
}

Result MlLog::VerifyChecksumEntryHeader(const uint8_t* entry, uint32_t bytes) {
    uint32_t recordHeader = 0;
    std::memcpy(&recordHeader, entry + offsetof(MlEntry, RecordHeaderOffset), 4);
    const uint64_t field = uint64_t{recordHeader} + kMlChecksumInRecordHeader;
    // The offset comes from the entry, so it must be bounded before the 8 bytes are loaded. A
    // field outside the buffer counts as a checksum error.
    if (field + 8 > bytes) {
        return api::kNtChecksumError;
    }
    const uint64_t stored = LoadLe64(entry + field);
    // The stored field has 64 bits and the computed sum 32, so the upper half of the field must be
    // zero to match.
    return stored == ChecksumEntryHeader(entry, bytes) ? api::kOk : api::kNtChecksumError;
}

Result MlLog::RepairEntryHeader(uint8_t*, uint32_t, uint64_t, SmsLsn, bool) {
    return api::kNtChecksumError;
}

// ---- header rules ----

Result MlLog::ValidateEntryHeader(SmsLsn expected, SmsLsn expectedPrevious, const uint8_t* entry,
                                  uint64_t available, bool keepGeneration) {
    // The header is copied out, so entry needs no alignment, but it must hold at least
    // sizeof(MlEntry) readable bytes.
    MlEntry header;
    std::memcpy(&header, entry, sizeof(header));
    if (header.Signature != kMlSignature || header.VolumeSignature != m_volumeSignature ||
        header.PageSize != kMlPageSize) {
        return api::kNtLogEntryInvalid;
    }
    if (header.RecordHeaderOffset < kMlRecordHeaderMinOffset ||
        header.RecordHeaderOffset > uint64_t{header.PageCount} * kMlPageSize) {
        return api::kNtLogEntryInvalid;
    }
    if (header.CoveredPageCount > header.PageCount) {
        return api::kNtLogEntryInvalid;
    }
    // Log id, LSN and generation are compared only in these three states; in the others the
    // identity and size rules alone decide. Control pages are formatted with Lsn 0, which is why
    // ReadControlRecord can pass 0 as the expected LSN in any state.
    if (m_state == MlState::Opened || m_state == MlState::Scanning || m_state == MlState::Started) {
        // An expectedPrevious of 0 means that the caller does not know the previous LSN, and the
        // link is then not checked.
        if (std::memcmp(header.LogId, m_current.LogId, sizeof(header.LogId)) != 0 ||
            header.Lsn != expected ||
            (expectedPrevious != 0 && header.PreviousLsn != expectedPrevious)) {
            return api::kNtLogEntryInvalid;
        }
        if (m_state == MlState::Scanning) {
            // Generations may not fall during a scan. With the highest at 5, an entry of
            // generation 4 is refused; one of 7 passes and raises the mark, after which 5 and 6
            // are refused too. With keepGeneration the entry passes but the mark stays at 5.
            if (header.Generation < m_highestGeneration) {
                return api::kNtLogEntryInvalid;
            }
            if (header.Generation > m_highestGeneration && !keepGeneration) {
                m_highestGeneration = header.Generation;
            }
        }
    }
    // Tested last, so kNtLogEntryShort tells the caller that the header passed every rule above
    // and only more bytes are wanted.
    if (uint64_t{header.CoveredPageCount} * kMlPageSize > available) {
        return api::kNtLogEntryShort;
    }
    return api::kOk;
}

// ---- control pages ----

void MlLog::FormatControlPage(const MlHdr& area) {
    // Clearing the whole page keeps remains of the previous control record out of the gaps, which
    // the checksum also covers. The caller must have checked that m_controlPage is not null.
    std::memset(m_controlPage, 0, kMlPageSize);
    MlEntry header = {};
    header.Signature = kMlSignature;
    header.VolumeSignature = m_volumeSignature;
    header.Format = kMlFormat;
    header.PageSize = kMlPageSize;
    // Log id and generation come from m_current, while the payload is the area passed in.
    std::memcpy(header.LogId, m_current.LogId, sizeof(header.LogId));
    header.Generation = m_current.Generation;
    header.PageCount = 1;
    header.CoveredPageCount = 1;
    header.RecordHeaderOffset = kMlRecordHeaderOffset;
    header.PayloadLength = kMlControlAreaSize;
    header.PayloadOffset = kMlRecordPayloadOffset;
    header.RecordLength = kMlPageSize - kMlRecordHeaderOffset;
    header.RecordType = kMlRecordControl;
    std::memcpy(m_controlPage, &header, sizeof(header));
    // The reader finds the payload at RecordHeaderOffset plus PayloadOffset from the header, so
    // kMlPayloadOffset must equal kMlRecordHeaderOffset plus kMlRecordPayloadOffset.
    std::memcpy(m_controlPage + kMlPayloadOffset, &area, sizeof(area));
    if ((m_current.Flags & kMlFlagChecksums) != 0) {
        // The sum comes last because it covers the header and payload and finds its own field
        // through the RecordHeaderOffset already in the page. It is widened to 64 bits, which
        // leaves the upper half zero as VerifyChecksumEntryHeader expects.
        const uint64_t sum = ChecksumEntryHeader(m_controlPage, kMlPageSize);
        std::memcpy(m_controlPage + offsetof(MlEntry, Checksum), &sum, 8);
    }
}

Result MlLog::WriteControlRecord(uint64_t page, const MlHdr& area) {
    if (m_controlPage == nullptr) {
        return api::kErrNoMemory;
    }
    FormatControlPage(area);
    // After a failed metadata write on the volume no further control page goes out.
    if (m_volume->IsMetadataWriteFailed()) {
        return api::kNtVolumeDismounted;
    }
    uint64_t offset = page * kMlPageSize;
    return m_volume->ReadWriteBytes(offset, kMlPageSize, m_controlPage, RwCmdWrite);
}

// Writes m_staged to one of the two control pages, chosen by the parity of the old sequence. From
// sequence 6, copy 0 receives 7; the next write puts 8 into copy 1. A torn write therefore hits
// only the older copy. Callers load m_staged from m_current first.
Result MlLog::CoreWriteControlArea() {
    if (IsReadOnly()) {
        return api::kNtInvalidDeviceState;
    }
    const uint64_t sequence = m_staged.Sequence;
    m_staged.Sequence = sequence + 1;
    const Result status = WriteControlRecord(m_controlPages[(sequence & 1) != 0 ? 1 : 0], m_staged);
    if (status == api::kOk) {
        // m_current advances only after a successful write, so a retry that stages m_current again
        // aims at the same page and leaves the other copy alone.
        ++m_current.Sequence;
    }
    return status;
}

// Two writes in a row flip the parity, so both pages are replaced. SetEndOfLog needs this when it
// clears the fresh flag: CoreReadControlArea prefers a fresh copy over a higher sequence, so one
// stale fresh page would win.
Result MlLog::WriteBothControlCopies() {
    for (int copy = 0; copy < 2; ++copy) {
        // Staged anew in each pass, to pick up the sequence that the previous write advanced.
        m_staged = m_current;
        const Result status = CoreWriteControlArea();
        if (status != api::kOk) {
            return status;
        }
    }
    return api::kOk;
}

Result MlLog::ReadControlRecord(uint64_t page, MlHdr* area) {
    // The buffer spans m_controlPageCount pages, though only the first is validated and
    // checksummed. It is freed at the single exit below, so nothing in between may return early.
    uint8_t* buffer =
        static_cast<uint8_t*>(m_mm->Malloc(size_t{m_controlPageCount} * kMlPageSize, 0));
    if (buffer == nullptr) {
        return api::kErrNoMemory;
    }
    const uint32_t bytes = m_controlPageCount * kMlPageSize;
    const bool checksums = (m_current.Flags & kMlFlagChecksums) != 0;
    auto read = [&]() {
        uint64_t offset = page * kMlPageSize;
        return m_volume->ReadWriteBytes(offset, bytes, buffer, RwCmdRead);
    };
    auto check = [&]() {
        Result status = ValidateEntryHeader(0, 0, buffer, kMlPageSize, false);
        if (status == api::kOk && checksums) {
            status = VerifyChecksumEntryHeader(buffer, kMlPageSize);
        }
        return status;
    };
    Result readStatus = read();
    Result firstCheck = api::kOk;
    bool accepted = false;
    if (readStatus == api::kOk) {
        firstCheck = check();
        accepted = firstCheck == api::kOk;
    } else {
        // Only a failed device read is repeated, and only once. A page that was read but fails its
        // check is not read again.
        readStatus = read();
        accepted = readStatus == api::kOk && check() == api::kOk;
    }
    Result status = api::kOk;
    if (accepted) {
        MlEntry header;
        std::memcpy(&header, buffer, sizeof(header));
        // Both offsets come from the device, so they are added in 64 bits before being held
        // against the buffer size.
        const uint64_t at = uint64_t{header.RecordHeaderOffset} + header.PayloadOffset;
        if (ValidateEntryHeader(0, 0, buffer, kMlPageSize, false) != api::kOk ||
            header.PayloadLength != kMlControlAreaSize || at + kMlControlAreaSize > bytes) {
            status = api::kNtLogEntryInvalid;
        } else {
            // The caller's area is written only on success.
            std::memcpy(area, buffer + at, kMlControlAreaSize);
        }
    } else if (readStatus != api::kOk) {
        status = readStatus;
    } else {
        // firstCheck is still kOk when the first read failed and the second delivered a page that
        // did not pass; that case is reported as a checksum error.
        status = firstCheck != api::kOk ? firstCheck : api::kNtChecksumError;
    }
    m_mm->Free(buffer);
    return status;
}

// One readable copy is enough. If neither can be read the answer is kNtDiskCorrupt, whatever the
// two separate errors were.
Result MlLog::CoreReadControlArea(MlHdr* area) {
    MlHdr copies[2];
    Result status[2];
    for (uint32_t i = 0; i < 2; ++i) {
        status[i] = ReadControlRecord(m_controlPages[i], &copies[i]);
    }
    uint32_t chosen = 0;
    if (status[0] != api::kOk && status[1] != api::kOk) {
        return api::kNtDiskCorrupt;
    }
    if (status[0] != api::kOk) {
        chosen = 1;
    } else if (status[1] == api::kOk) {
        const bool freshA = (copies[0].Flags & kMlFlagFresh) != 0;
        const bool freshB = (copies[1].Flags & kMlFlagFresh) != 0;
        // A fresh copy wins regardless of sequence, and copy 0 wins if both are fresh.
        if (freshA || freshB) {
            chosen = freshA ? 0 : 1;
        } else {
            // Otherwise the later write wins: sequences 8 and 7 choose copy 0, 8 and 9 choose copy
            // 1. A tie goes to copy 0.
            chosen = copies[1].Sequence > copies[0].Sequence ? 1 : 0;
        }
    }
    *area = copies[chosen];
    // m_staged follows the chosen copy, but m_current is left as it was.
    m_staged = copies[chosen];
    return api::kOk;
}

// ---- the start and the end ----

Result MlLog::SetEndOfLog(SmsLsn lsn) {
    if (m_state < MlState::Opened || m_state > MlState::Fresh) {
        return api::kNtInvalidDeviceState;
    }
    // An end equal to m_pageCount, just past the last page, is accepted here, whereas a start must
    // lie on a real page.
    if (MlLsnPage(lsn) > m_pageCount) {
        return api::kNtInvalidParameter;
    }
    // Leaving the fresh state rewrites the control pages, which a read-only log cannot do. From
    // the other states only memory changes.
    if (m_state == MlState::Fresh && IsReadOnly()) {
        return api::kNtInvalidDeviceState;
    }
    m_current.EndLsn = lsn;
    m_durableLsn = lsn;
    m_lastLsn = 0;
    m_endCycle[0] = m_endCycle[1] = MlLsnCycle(lsn);
    // m_wrapLsn marks where the live range runs off the end of the log. With 100 pages, a start at
    // cycle 3 page 80 and an end at cycle 4 page 10, it becomes cycle 3 page 100. In the same
    // cycle there is no wrap.
    if (MlLsnCycle(lsn) == MlLsnCycle(m_current.StartLsn)) {
        m_wrapLsn = kMlLsnNone;
    } else {
        m_wrapLsn = MlMakeLsn(MlLsnCycle(m_current.StartLsn), m_pageCount);
    }
    if (m_state == MlState::Fresh) {
        m_current.Flags &= ~kMlFlagFresh;
        const Result status = WriteBothControlCopies();
        if (status != api::kOk) {
            return REFS_ERROR(m_volume->GetLog(), status, kSource);
        }
    }
    // Reached only after both copies are written, so a failed write leaves the state at Fresh.
    m_state = MlState::Started;
    return api::kOk;
}

Result MlLog::GetDiscardLogLsn(SmsLsn lsn, SmsLsn* out) const {
    if (MlLsnPage(lsn) >= m_pageCount) {
        return api::kNtInvalidParameter;
    }
    if (m_state != MlState::Opened && m_state != MlState::Scanning && m_state != MlState::Fresh) {
        return api::kNtInvalidDeviceState;
    }
    if (lsn < m_current.StartLsn) {
        return api::kNtInvalidParameter;
    }
    // The result depends on the start alone; lsn is merely checked. A start at cycle 3 page 80
    // gives cycle 4 page 80, one full turn of the log later. A fresh log gives its start itself.
    const SmsLsn start = m_current.StartLsn;
    *out = m_state == MlState::Fresh ? start : MlMakeLsn(MlLsnCycle(start) + 1, MlLsnPage(start));
    return api::kOk;
}

// Moves the start forward and records the restart LSN in the same control write. A newStart equal
// to the present start is accepted, so the restart LSN can be changed on its own.
Result MlLog::MlLogAdvanceLogStart(SmsLsn newStart, const SmsLsn* restartLsn, SmsLsn* out) {
    if (MlLsnPage(newStart) >= m_pageCount) {
        return api::kNtInvalidParameter;
    }
    if (m_state != MlState::Started || restartLsn == nullptr || IsReadOnly()) {
        return api::kNtInvalidDeviceState;
    }
    if (newStart < m_current.StartLsn) {
        return api::kNtInvalidParameter;
    }
    // The move holds only once its control page is on the device.
    const MlHdr before = m_current;
    const SmsLsn wrapBefore = m_wrapLsn;
    m_current.StartLsn = newStart;
    // Once the start has passed the wrap point it is in the end's cycle. With the wrap at cycle 3
    // page 100, a new start at cycle 4 page 5 removes it.
    if (m_wrapLsn != kMlLsnNone && newStart > m_wrapLsn) {
        m_wrapLsn = kMlLsnNone;
    }
    m_current.RestartLsn = *restartLsn;
    std::memset(m_current.Reserved4C, 0, sizeof(m_current.Reserved4C));
    m_staged = m_current;
    // One copy is enough here: the other still holds the previous start under a lower sequence and
    // serves if this write is torn.
    const Result status = CoreWriteControlArea();
    if (status != api::kOk) {
        m_current = before;
        m_wrapLsn = wrapBefore;
        return status;
    }
    if (out != nullptr) {
        *out = newStart;
    }
    return api::kOk;
}

// Null outputs are skipped. The return value is no success code: it is true just for a fresh log.
bool MlLog::GetLogInfo(SmsLsn* start, SmsLsn* end, SmsLsn* durable, uint64_t* freeBytes) const {
    if (start != nullptr) {
        *start = m_current.StartLsn;
    }
    if (end != nullptr) {
        *end = m_current.EndLsn;
    }
    if (durable != nullptr) {
        *durable = m_durableLsn;
    }
    if (freeBytes != nullptr) {
        // With 100 pages and no wrap, a start on page 10 and an end on page 60 give 10 - 60 + 100
        // = 50 free pages. With a wrap, start 80 and end 10 leave 70. A negative count is reported
        // as 0.
        int64_t pages = int64_t{MlLsnPage(m_current.StartLsn)} - MlLsnPage(m_current.EndLsn);
        if (m_wrapLsn == kMlLsnNone) {
            pages += m_pageCount;
        }
        *freeBytes = pages > 0 ? uint64_t(pages) * kMlPageSize : 0;
    }
    return m_state == MlState::Fresh;
}

uint8_t MlLog::LogGetLogUsedPercentage() const {
    const int64_t start = MlLsnPage(m_current.StartLsn);
    const int64_t end = MlLsnPage(m_current.EndLsn);
    int64_t used = 0;
    int64_t total = 0;
    // The same two cases as in GetLogInfo: pages 10 to 60 of 100 are 50 percent, and a wrapped log
    // with start 80 and end 10 uses 100 - 80 + 10 = 30 percent.
    if (m_wrapLsn == kMlLsnNone) {
        used = end - start;
        total = m_pageCount;
    } else {
        total = MlLsnPage(m_wrapLsn);
        used = total - start + end;
    }
    // Also keeps a zero total out of the division. The percentage rounds down, so a log with a few
    // entries may still show 0.
    if (total <= 0 || used <= 0) {
        return 0;
    }
    return uint8_t(std::min<int64_t>(used * 100 / total, 100));
}

// ---- write windows ----

Result MlLog::InitializeFlushWindows() {
    // Releases an earlier ring first, so a repeated call does not leak it.
    UninitializeFlushWindows();
    m_windows = static_cast<MlFlushWindow*>(
        m_mm->Malloc(sizeof(MlFlushWindow) * kMlFlushWindowCount, api::kMallocZero));
    if (m_windows == nullptr) {
        return api::kErrNoMemory;
    }
    std::memset(m_windows, 0, sizeof(MlFlushWindow) * kMlFlushWindowCount);
    m_currentWindow = 0;
    m_oldestWindow = 0;
    m_windowCount = kMlFlushWindowCount;
    return api::kOk;
}

// May be called repeatedly. The null pointer is what tells the other window methods that there is
// no ring.
void MlLog::UninitializeFlushWindows() {
    if (m_windows != nullptr) {
        m_mm->Free(m_windows);
        m_windows = nullptr;
    }
}

void MlLog::AdvanceNextFlushWindow() {
    if (m_windows == nullptr) {
        return;
    }
    const uint16_t next = uint16_t((m_currentWindow + 1) % m_windowCount);
    // The ring does not move on while the next slot still has writes out, which would mix two
    // windows, nor while the current slot is unused.
    if (m_windows[next].Outstanding != 0 || m_windows[m_currentWindow].Issued == 0) {
        return;
    }
    m_currentWindow = next;
}

void MlLog::RemoveWriteFromFlushWindow(SmsLsn end) {
    if (m_windows == nullptr) {
        return;
    }
    // The oldest slot with writes out whose end covers this one.
    for (uint32_t n = 0, i = m_oldestWindow; n < m_windowCount; ++n, i = (i + 1) % m_windowCount) {
        MlFlushWindow& w = m_windows[i];
        // Writes may finish in any order, so the slot is found by its end LSN. If none matches, no
        // count changes.
        if (w.Outstanding != 0 && w.EndLsn >= end) {
            --w.Outstanding;
            break;
        }
    }
    // Retires finished slots strictly from the oldest on, so m_durableLsn never skips a write
    // still out. With windows ending at 10, 20 and 30, finishing 20 first changes nothing; when 10
    // finishes, both retire and the durable LSN goes to 20.
    for (uint32_t n = 0; n < m_windowCount; ++n) {
        MlFlushWindow& w = m_windows[m_oldestWindow];
        if (w.Issued == 0 || w.Outstanding != 0) {
            break;
        }
        m_durableLsn = w.EndLsn;
        w.EndLsn = kMlLsnNone;
        w.Issued = 0;
        w.Outstanding = 0;
        // The oldest slot must not overtake the current one, which has just been emptied and is
        // used again in place.
        if (m_oldestWindow == m_currentWindow) {
            break;
        }
        m_oldestWindow = uint16_t((m_oldestWindow + 1) % m_windowCount);
    }
}

}  // namespace VOZD
