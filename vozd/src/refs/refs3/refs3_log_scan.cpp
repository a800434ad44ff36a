// Reading the volume log entry by entry in large windows (with the wraps a
// writer makes), and the append that places entries by the same rules.
#include <algorithm>
#include <cstring>

#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/refs3_log.h"

namespace VOZD {

namespace {

// Statuses that mean the log ends here.
bool IsNaturalEnd(Result status) {
    // ScanLog takes these as the end of the log and not as errors, since the page after the last
    // entry holds something that fails such a check. A device read error is not among them and
    // stops the scan with its own status.
    return status == api::kNtLogEntryInvalid || status == api::kNtLogEntryPastEnd ||
           status == api::kNtChecksumError;
}

}  // namespace

// Finds the page of lsn in the buffer, or reads it, and keeps window in step with what the buffer
// holds. The returned pointer is good only until the next fetch, which may move or overwrite the
// bytes.
Result MlLog::CoreFetchDataRecord(SmsLsn lsn, uint8_t* buffer, Unk4* window, uint8_t** entry,
                                  uint64_t* available) {
    if (m_state == MlState::Opened) {
        m_state = MlState::Scanning;
    }
    const uint32_t page = MlLsnPage(lsn);
    if (page >= m_pageCount) {
        return api::kNtLogEntryPastEnd;
    }
    const uint32_t windowPage = MlLsnPage(window->Start);
    uint64_t held = 0;
    // The cycle has to match as well as the page, so a step into the next cycle reads the device
    // again.
    if (window->Pages != 0 && MlLsnCycle(lsn) == MlLsnCycle(window->Start) && page >= windowPage &&
        page < uint64_t{windowPage} + window->Pages) {
        const uint64_t offset = uint64_t{page - windowPage} * kMlPageSize;
        if (offset < kMlScanMoveOffset) {
            *entry = buffer + offset;
            *available = uint64_t{window->Pages} * kMlPageSize - offset;
            return api::kOk;
        }
        // Past the first half: keep what is held from the entry on.
        held = uint64_t{window->Pages} * kMlPageSize - offset;
        // Source and target can overlap, hence memmove. If the window holds 256 pages from page
        // 100 and page 300 is wanted past the move offset, the last 56 pages go to the front and
        // reading continues behind them.
        std::memmove(buffer, buffer + offset, size_t(held));
    }
    window->Start = lsn;
    const uint64_t toAreaEnd = uint64_t{m_pageCount - page} * kMlPageSize;
    // A window never runs past the end of the area; the wrap to page 0 is left to the caller.
    const uint64_t want = std::min<uint64_t>(toAreaEnd, kMlScanBufferBytes);
    window->EndsAtAreaEnd = toAreaEnd <= kMlScanBufferBytes && page != 0;
    window->Pages = uint32_t(held / kMlPageSize);
    // When the window already reached the area's end, all that is wanted is held and no read is
    // made.
    if (want > held) {
        uint64_t offset = (m_current.FirstPage + page) * kMlPageSize + held;
        const Result status =
            m_volume->ReadWriteBytes(offset, uint32_t(want - held), buffer + held, RwCmdRead);
        if (status != api::kOk) {
            // A failed read leaves the buffer in doubt, so the window is emptied and the next
            // fetch starts afresh.
            window->Pages = 0;
            return status;
        }
    }
    window->Pages = uint32_t(want / kMlPageSize);
    *entry = buffer;
    *available = want;
    return api::kOk;
}

// Returns kOk with a payload for a data record, and kNtMoreEntries for a step that has none, which
// is another record type or a wrap. *next is set in these two cases only. The payload points into
// buffer, so it must be used before the next fetch.
Result MlLog::CoreScanDataRecord(SmsLsn lsn, uint8_t* buffer, Unk4* window, const uint8_t** payload,
                                 uint32_t* payloadLength, SmsLsn* next) {
    uint8_t* entry = nullptr;
    uint64_t available = 0;
    Result status = CoreFetchDataRecord(lsn, buffer, window, &entry, &available);
    // An LSN past the last page is not final yet: the writer may have wrapped there, so it goes on
    // to the test at the bottom.
    if (status != api::kOk && status != api::kNtLogEntryPastEnd) {
        return status;
    }
    MlEntry header = {};
    if (status == api::kOk) {
        status = ValidateEntryHeader(lsn, m_lastLsn, entry, kMlPageSize, false);
        // The first check offers one page. An entry that needs more is checked again with all the
        // bytes at hand, and one that is still short counts as invalid.
        if (status == api::kNtLogEntryShort) {
            status = ValidateEntryHeader(lsn, m_lastLsn, entry, available, false);
            if (status == api::kNtLogEntryShort) {
                status = api::kNtLogEntryInvalid;
            }
        }
    }
    if (status == api::kOk) {
        std::memcpy(&header, entry, sizeof(header));
        // An entry of no pages, or one reaching past the area, would take
        // the walk nowhere or outside the log.
        if (header.PageCount == 0 || uint64_t{MlLsnPage(lsn)} + header.PageCount > m_pageCount) {
            status = api::kNtLogEntryInvalid;
        }
    }
    if (status == api::kOk && ChecksumsOn()) {
        status = VerifyChecksumEntryHeader(entry, header.CoveredPageCount * kMlPageSize);
    }
    if (status == api::kOk) {
        const uint64_t recordHeader = header.RecordHeaderOffset;
        uint32_t type = 0;
        uint32_t length = 0;
        uint32_t offset = 0;
        const uint64_t limit =
            std::min<uint64_t>(uint64_t{header.PageCount} * kMlPageSize, available);
        // The last field read below is four bytes at 0x30, so 0x34 bytes of record header must be
        // present.
        if (recordHeader + 0x34 > limit) {
            status = api::kNtLogEntryInvalid;
        } else {
            std::memcpy(&length, entry + recordHeader + 0x20, 4);
            std::memcpy(&offset, entry + recordHeader + 0x28, 4);
            std::memcpy(&type, entry + recordHeader + 0x30, 4);
            if (type == kMlRecordData) {
                // Added up in 64 bits, so large stored values cannot wrap and slip under the
                // limit.
                if (recordHeader + offset + length > limit) {
                    status = api::kNtLogEntryInvalid;
                } else {
                    *payload = entry + recordHeader + offset;
                    *payloadLength = length;
                }
            } else {
                status = api::kNtMoreEntries;
            }
        }
    }
    if (status == api::kOk || status == api::kNtMoreEntries) {
        const uint64_t sum = uint64_t{MlLsnPage(lsn)} + header.PageCount;
        // Once a wrap is known, its page stands in for the area's end. In an area of 1024 pages
        // with no known wrap, 2 pages at page 1000 lead to page 1002, and 2 pages at page 1022
        // lead to page 0 of the next cycle.
        const uint64_t wrapAt = m_wrapLsn != kMlLsnNone ? MlLsnPage(m_wrapLsn) : m_pageCount;
        if (sum > 0xFFFFFFFFull) {
            *next = kMlLsnNone;
        } else if (sum == wrapAt) {
            m_wrapLsn = MlMakeLsn(MlLsnCycle(lsn), uint32_t(sum));
            *next = MlMakeLsn(MlLsnCycle(lsn) + 1, 0);
        } else {
            *next = MlMakeLsn(MlLsnCycle(lsn), uint32_t(sum));
        }
        // The next entry is validated against this LSN as its predecessor, so it moves only past
        // entries that passed the checks.
        m_lastLsn = lsn;
        return status;
    }
    // A writer goes to page 0 of the next cycle when an entry does not fit
    // before the area's end: near the end, an entry there that follows the
    // last one marks the wrap.
    const uint64_t reach = (uint64_t{m_maxRecordSize} + 4271) & ~uint64_t{kMlPageSize - 1};
    // The limit on this LSN keeps the walk within one cycle of the log's start. For a start at
    // cycle 2, page 5, cycle 3, page 0 is accepted and cycle 4, page 0 is not.
    const SmsLsn wrapped = MlMakeLsn(MlLsnCycle(lsn) + 1, 0);
    if (MlLsnPage(lsn) + reach >= m_pageCount && MlLsnCycle(lsn) != 0xFFFFFFFFu &&
        wrapped < m_current.StartLsn + (uint64_t{1} << 32)) {
        uint8_t* other = nullptr;
        uint64_t otherAvailable = 0;
        const Result fetched =
            CoreFetchDataRecord(wrapped, buffer, window, &other, &otherAvailable);
        if (fetched == api::kOk) {
            const Result valid = ValidateEntryHeader(wrapped, m_lastLsn, other, kMlPageSize, true);
            // One page is enough to recognise the entry, so a short one passes. It gets its full
            // check when the scan comes to it, still against the same m_lastLsn.
            if (valid == api::kOk || valid == api::kNtLogEntryShort) {
                m_wrapLsn = lsn;
                *next = wrapped;
                return api::kNtMoreEntries;
            }
        }
    }
    // No wrap was found, so the first status stands and normally ends the scan.
    return status;
}

// Walks the entries from start in order and hands each data payload to callback; a null callback
// just finds the end. *end becomes the LSN where the first unusable entry was met, and stays
// kMlLsnNone when the scan fails or the callback stops it.
Result MlLog::ScanLog(CmsTrCtx* ctx, SmsLsn start, MlScanCallback callback, void* object,
                      SmsLsn* end) {
    if (m_state == MlState::Fresh) {
        *end = m_current.StartLsn;
        return api::kOk;
    }
    *end = kMlLsnNone;
    if (MlLsnPage(start) >= m_pageCount) {
        return api::kNtInvalidParameter;
    }
    if (m_state != MlState::Opened && m_state != MlState::Scanning && m_state != MlState::Started) {
        return api::kNtInvalidDeviceState;
    }
    if (start < m_current.StartLsn) {
        return api::kNtEndOfFile;
    }
    // The same cap limits each window in CoreFetchDataRecord, so a window fits in this buffer.
    const uint64_t bytes =
        std::min<uint64_t>(uint64_t{m_pageCount} * kMlPageSize, kMlScanBufferBytes);
    uint8_t* buffer = static_cast<uint8_t*>(m_mm->Malloc(size_t(bytes), api::kMallocZero));
    if (buffer == nullptr) {
        return api::kErrNoMemory;
    }
    std::memset(buffer, 0, size_t(bytes));
    Unk4 window = {start, 0, false};
    // The first entry has no known predecessor; 0 clears what an earlier scan left behind.
    m_lastLsn = 0;
    Result result = api::kOk;
    SmsLsn lsn = start;
    for (;;) {
        const uint8_t* payload = nullptr;
        uint32_t length = 0;
        SmsLsn next = kMlLsnNone;
        const Result status = CoreScanDataRecord(lsn, buffer, &window, &payload, &length, &next);
        if (IsNaturalEnd(status)) {
            *end = lsn;
            break;
        }
        if (status != api::kOk && status != api::kNtMoreEntries) {
            result = status;
            break;
        }
        if (status == api::kOk && callback != nullptr) {
            // Any answer but kOk stops the scan and becomes its result. The payload is only lent
            // for the call.
            const Result answer = callback(object, ctx, lsn, payload, length);
            if (answer != api::kOk) {
                result = answer;
                break;
            }
        }
        if (next == kMlLsnNone) {
            *end = next;
            break;
        }
        lsn = next;
    }
    m_mm->Free(buffer);
    return result;
}

// Follows the same stepping rules as the scan but records nothing. With a wrap known at page 1020,
// 2 pages at page 1018 lead to page 0 of the next cycle.
SmsLsn MlLog::GetNextRecordLsn(SmsLsn lsn, uint32_t pages) const {
    const uint64_t sum = uint64_t{MlLsnPage(lsn)} + pages;
    const uint64_t wrapAt = m_wrapLsn != kMlLsnNone ? MlLsnPage(m_wrapLsn) : m_pageCount;
    if (sum > 0xFFFFFFFFull) {
        return kMlLsnNone;
    }
    if (sum == wrapAt) {
        return MlMakeLsn(MlLsnCycle(lsn) + 1, 0);
    }
    return MlMakeLsn(MlLsnCycle(lsn), uint32_t(sum));
}

Result MlLog::WriteLogRecord(CmsDurableLog*, uint8_t* entry, uint32_t entrySize,
                             const void* payload, uint32_t payloadLength, SmsLsn* lsn) {
    *lsn = kMlLsnNone;
    // A mounted log that is still Opened or Scanning cannot be written; it has to reach Started
    // first.
    if (m_state != MlState::Started || IsReadOnly()) {
        return api::kNtInvalidDeviceState;
    }
    return CoreWriteDataRecord(entry, entrySize, payload, payloadLength, lsn);
}

// Builds the entry in the caller's buffer, whose contents are overwritten, and writes it at the
// log's end. The buffer must be whole pages with room for the payload behind kMlPayloadOffset.
Result MlLog::CoreWriteDataRecord(uint8_t* entry, uint32_t entrySize, const void* payload,
                                  uint32_t payloadLength, SmsLsn* lsn) {
    if (entry == nullptr || entrySize == 0 || entrySize % kMlPageSize != 0) {
        return api::kNtInvalidParameter;
    }
    if (uint64_t{payloadLength} + kMlPayloadOffset > entrySize || payloadLength > m_maxRecordSize) {
        return api::kNtBufferTooSmall;
    }
    const uint32_t pages = entrySize / kMlPageSize;
    if (pages >= m_pageCount) {
        return api::kNtLogAreaFull;
    }
    // Where it goes, and the log's end after it; nothing changes until the
    // entry is on the device.
    const SmsLsn oldEnd = m_current.EndLsn;
    const SmsLsn oldLast = m_lastLsn;
    const SmsLsn oldWrap = m_wrapLsn;
    const uint32_t cycle = MlLsnCycle(oldEnd);
    const uint32_t page = MlLsnPage(oldEnd);
    const uint32_t startPage = MlLsnPage(m_current.StartLsn);
    SmsLsn at = oldEnd;
    SmsLsn newEnd = 0;
    SmsLsn newWrap = oldWrap;
    // After a wrap the free pages lie between the end and the start. With the end at page 10 and
    // the start at page 20, 10 pages still fit and 11 do not.
    if (oldWrap != kMlLsnNone) {
        if (uint64_t{page} + pages > startPage) {
            return api::kNtLogAreaFull;
        }
        newEnd = MlMakeLsn(cycle, page + pages);
    } else if (uint64_t{page} + pages < m_pageCount) {
        newEnd = MlMakeLsn(cycle, page + pages);
    } else if (uint64_t{page} + pages == m_pageCount) {
        // An exact fit: 2 pages at page 1022 of 1024 put the wrap at page 1024 and the new end at
        // page 0 of the next cycle.
        newWrap = MlMakeLsn(cycle, m_pageCount);
        newEnd = MlMakeLsn(cycle + 1, 0);
    } else {
        if (pages > startPage) {
            return api::kNtLogAreaFull;
        }
        // Too long for what is left: 4 pages at page 1022 of 1024 go to page 0 of the next cycle,
        // if the start leaves room there. The wrap is marked at 1022, and the tail pages are
        // skipped.
        newWrap = oldEnd;
        at = MlMakeLsn(cycle + 1, 0);
        newEnd = MlMakeLsn(cycle + 1, pages);
    }
    // Goes first because the payload may lie inside the entry buffer, where clearing the header
    // would destroy it.
    std::memmove(entry + kMlPayloadOffset, payload, payloadLength);
    std::memset(entry, 0, kMlPayloadOffset);
    std::memset(entry + kMlPayloadOffset + payloadLength, 0,
                entrySize - kMlPayloadOffset - payloadLength);
    MlEntry header = {};
    header.Signature = kMlSignature;
    header.VolumeSignature = m_volumeSignature;
    header.Format = kMlFormat;
    header.PageSize = kMlPageSize;
    std::memcpy(header.LogId, m_current.LogId, sizeof(header.LogId));
    header.Generation = m_current.Generation;
    header.Lsn = at;
    header.PreviousLsn = oldLast;
    header.PageCount = pages;
    header.CoveredPageCount = pages;
    header.RecordHeaderOffset = kMlRecordHeaderOffset;
    header.RecordLsn = at;
    header.RecordPreviousLsn = oldLast;
    header.PayloadLength = payloadLength;
    header.PayloadOffset = kMlRecordPayloadOffset;
    header.RecordLength = entrySize - kMlRecordHeaderOffset;
    header.RecordType = kMlRecordData;
    std::memcpy(entry, &header, sizeof(header));
    if (ChecksumsOn()) {
        // Computed last, over the finished entry with its Checksum field still zero.
        const uint64_t sum = ChecksumEntryHeader(entry, entrySize);
        std::memcpy(entry + offsetof(MlEntry, Checksum), &sum, 8);
    }
    m_current.EndLsn = newEnd;
    m_lastLsn = at;
    m_wrapLsn = newWrap;
    m_endCycle[0] = m_endCycle[1] = MlLsnCycle(newEnd);
    if (m_windows != nullptr) {
        MlFlushWindow& w = m_windows[m_currentWindow];
        ++w.Outstanding;
        ++w.Issued;
        w.EndLsn = newEnd;
        AdvanceNextFlushWindow();
    }
    // No writer runs in the background: the request is carried out here.
    const Result status =
        CmsDurableLog::SyncLogLibraryIo(m_volume, RwCmdWrite, entry, entrySize,
                                        (m_current.FirstPage + MlLsnPage(at)) * kMlPageSize);
    // Runs whether or not the write worked, to match the count raised above.
    RemoveWriteFromFlushWindow(newEnd);
    if (status != api::kOk) {
        // A failed write puts the end, predecessor and wrap back, so the next entry goes to the
        // same place. The durable LSN is held to the old end, because the window already reported
        // the new one.
        m_current.EndLsn = oldEnd;
        m_lastLsn = oldLast;
        m_wrapLsn = oldWrap;
        m_endCycle[0] = m_endCycle[1] = MlLsnCycle(oldEnd);
        m_durableLsn = std::min(m_durableLsn, oldEnd);
        return status;
    }
    *lsn = at;
    return api::kOk;
}

// Cuts the log back so that the next entry goes to lsn and names lastLsn as its predecessor. Only
// the in-memory state changes here.
Result MlLog::LogDeallocateSpace(uint32_t, SmsLsn lsn, SmsLsn lastLsn) {
    if (m_state != MlState::Started) {
        return api::kNtInvalidDeviceState;
    }
    SmsLsn end = lsn;
    if (m_wrapLsn != kMlLsnNone) {
        // The entry that wrapped went to page 0 of the next cycle: the end
        // returns to where the writer left the cycle before.
        if (lsn == MlMakeLsn(MlLsnCycle(m_wrapLsn) + 1, 0) && MlLsnPage(m_wrapLsn) < m_pageCount) {
            // With the wrap at cycle 2, page 1022, cutting back to cycle 3, page 0 returns the end
            // to page 1022. After an exact fit the wrap lies at the area's end, so the end stays
            // at page 0 and the wrap is kept.
            end = m_wrapLsn;
            m_wrapLsn = kMlLsnNone;
        } else if (lsn <= m_wrapLsn) {
            // A cut at or before the wrap removes it, as the log no longer reaches the next cycle.
            m_wrapLsn = kMlLsnNone;
        }
    }
    m_current.EndLsn = end;
    m_lastLsn = lastLsn;
    m_endCycle[0] = m_endCycle[1] = MlLsnCycle(end);
    return api::kOk;
}

}  // namespace VOZD
