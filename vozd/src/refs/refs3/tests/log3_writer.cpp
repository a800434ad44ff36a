/*
 * Builds control pages, data entries and redo records as byte vectors and lays them out as a log
 * on a volume under test. Pages start zeroed, PutHeader fills the shared fields, the payload goes
 * in at 0xB0, and the checksum comes last because it sums the finished bytes. LogWriter tracks the
 * log's end and wraps and holds its writes in memory until WriteTo puts them on the device.
 * LogStateOf and ReadControlArea go the other way, from a running volume or its device to the
 * values a writer needs.
 */
#include "vozd/src/refs/refs3/tests/log3_writer.h"

#include <algorithm>
#include <cstring>

#include "vozd/src/refs/refs3/refs3_fs.h"

namespace refs3_test {

using namespace VOZD;

namespace {

constexpr uint32_t kPage = 4096;

void Put32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        b[at + i] = uint8_t(v >> (8 * i));
    }
}
void Put64(Bytes& b, size_t at, uint64_t v) {
    Put32(b, at, uint32_t(v));
    Put32(b, at + 4, uint32_t(v >> 32));
}
uint32_t Get32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint64_t Get64(const uint8_t* p) {
    return uint64_t(Get32(p)) | uint64_t(Get32(p + 4)) << 32;
}
size_t Align8(size_t v) {
    return (v + 7) & ~size_t{7};
}

// The page header and record header every control page and entry share.
void PutHeader(Bytes& page, const LogPlace& place, const uint8_t logId[16], uint32_t generation,
               uint64_t lsn, uint64_t previous, uint32_t pages, uint32_t covered,
               uint32_t payloadLength, uint32_t recordType) {
    Put32(page, 0x00, 0x676F4C4D);
    Put32(page, 0x04, place.volumeSignature);
    Put32(page, 0x08, 1);
    Put32(page, 0x0C, kPage);
    std::memcpy(page.data() + 0x10, logId, 16);
    Put32(page, 0x20, generation);
    Put64(page, 0x28, lsn);
    Put64(page, 0x30, previous);
    Put32(page, 0x38, pages);
    Put32(page, 0x3C, covered);
    // The record header starts at 0x78, and its checksum field lies 8 bytes in, at 0x80. That
    // field stays zero here, because the payload is not in place yet and the caller sums the page
    // afterwards.
    Put32(page, 0x54, 0x78);
    Put64(page, 0x78, lsn);
    Put64(page, 0x90, previous);
    Put32(page, 0x98, payloadLength);
    Put32(page, 0xA0, 56);
    Put32(page, 0xA4, uint32_t(page.size() - 0x78));
    Put32(page, 0xA8, recordType);
}

}  // namespace

// Folds whole blocks one after another; a tail shorter than 4096 bytes is left out, and less than
// one block gives 0.
uint32_t LogChecksum(const uint8_t* data, size_t bytes, size_t checksumOffset) {
    uint32_t c = 0;
    for (size_t block = 0; block + kPage <= bytes; block += kPage) {
        // Of the previous block's sum only the lowest bit carries over. An odd sum starts the next
        // block from the constant, so a following block of zeros gives 0x80000001 rather than 0.
        uint64_t x = (c & 1) != 0 ? 0x8000000000000001ull : 0;
        for (size_t w = 0; w < kPage; w += 8) {
            uint8_t word[8];
            for (size_t i = 0; i < 8; ++i) {
                const size_t at = block + w + i;
                // The field counts as zero byte by byte, so the result is the same before and
                // after the sum is stored there, and a field that straddles two words or blocks
                // works too.
                word[i] = at >= checksumOffset && at < checksumOffset + 8 ? 0 : data[at];
            }
            x ^= Get64(word);
        }
        // Both halves are folded together: a block whose XOR is 0x0000000100000002 gives 1 ^ 2 =
        // 3, which is odd and so changes the start of the next block.
        c = uint32_t(x >> 32) ^ uint32_t(x & 0xFFFFFFFF);
    }
    return c;
}

ControlFields ControlFieldsOf(const MlHdr& area) {
    ControlFields c;
    c.sequence = area.Sequence;
    c.startLsn = area.StartLsn;
    c.endLsn = area.EndLsn;
    std::memcpy(c.logId, area.LogId, 16);
    c.generation = area.Generation;
    c.flags = area.Flags;
    c.version = area.Version;
    c.restartLsn = area.RestartLsn;
    return c;
}

Bytes MakeControlPage(const LogPlace& place, const ControlFields& control, bool checksum) {
    Bytes page(kPage, 0);
    // A control page has no LSN or previous link of its own and is one page long. The length 3656
    // must stay equal to the one ReadControlArea checks, or the page is not accepted when read
    // back.
    PutHeader(page, place, control.logId, control.generation, 0, 0, 1, 1, 3656, 1);
    const size_t a = 0xB0;
    Put64(page, a + 0x00, control.sequence);
    Put64(page, a + 0x08, place.firstPage);
    Put64(page, a + 0x10, place.firstPage + place.pageCount);
    Put64(page, a + 0x18, control.startLsn);
    Put64(page, a + 0x20, control.endLsn);
    std::memcpy(page.data() + a + 0x28, control.logId, 16);
    Put32(page, a + 0x38, control.generation);
    Put32(page, a + 0x3C, control.flags);
    Put32(page, a + 0x40, control.version);
    Put64(page, a + 0x44, control.restartLsn);
    if (checksum) {
        Put64(page, 0x80, LogChecksum(page.data(), kPage, 0x80));
    }
    return page;
}

// The 176 bytes before the payload count too: 3920 bytes still fit one page, 3921 take two, and an
// empty payload takes one.
uint32_t EntryPages(size_t payloadLength) {
    return uint32_t((0xB0 + payloadLength + kPage - 1) / kPage);
}

Bytes MakeEntry(const LogPlace& place, const EntryFields& fields, const Bytes& payload) {
    const uint32_t pages = fields.pages != 0 ? fields.pages : EntryPages(payload.size());
    const uint32_t covered = fields.coveredPages != 0 ? fields.coveredPages : pages;
    Bytes entry(size_t{pages} * kPage, 0);
    PutHeader(entry, place, fields.logId, fields.generation, fields.lsn, fields.previousLsn, pages,
              covered, uint32_t(payload.size()), fields.recordType);
    const size_t room = entry.size() - 0xB0;
    // A forced page count may be too small for the payload. The copy then stops at the entry's
    // end, while the header still states the full length.
    std::memcpy(entry.data() + 0xB0, payload.data(), std::min(room, payload.size()));
    if (fields.checksum) {
        const size_t bytes = std::min<size_t>(size_t{covered} * kPage, entry.size());
        Put64(entry, 0x80, LogChecksum(entry.data(), bytes, 0x80));
    }
    return entry;
}

// Works in two passes, since the tables hold offsets of data that comes after them. With one
// 28-byte key and one 8-byte field, the key table is at 48, the field table at 56, the key at 64,
// the field at 96, and the record is 104 bytes long.
Bytes MakeRedoRecord(const RedoRecord& record) {
    const size_t keyTable = 0x30;
    const size_t fieldTable = keyTable + 8 * record.keys.size();
    size_t at = Align8(fieldTable + 8 * record.fields.size());
    std::vector<size_t> keyAt, fieldAt;
    for (const Bytes& k : record.keys) {
        keyAt.push_back(at);
        at = Align8(at + k.size());
    }
    for (const Bytes& f : record.fields) {
        fieldAt.push_back(at);
        at = Align8(at + f.size());
    }
    const size_t size = Align8(std::max<size_t>(at, record.minimumSize));
    Bytes out(size, 0);
    Put32(out, 0x00, uint32_t(size));
    Put32(out, 0x04, record.operation);
    Put32(out, 0x08, uint32_t(record.keys.size()));
    Put32(out, 0x0C, uint32_t(keyTable));
    Put32(out, 0x10, uint32_t(record.fields.size()));
    Put32(out, 0x14, uint32_t(fieldTable));
    Put64(out, 0x20, record.clock);
    Put32(out, 0x2C, record.flags);
    for (size_t i = 0; i < record.keys.size(); ++i) {
        Put32(out, keyTable + 8 * i, uint32_t(keyAt[i]));
        Put32(out, keyTable + 8 * i + 4, uint32_t(record.keys[i].size()));
        std::memcpy(out.data() + keyAt[i], record.keys[i].data(), record.keys[i].size());
    }
    for (size_t i = 0; i < record.fields.size(); ++i) {
        Put32(out, fieldTable + 8 * i, uint32_t(fieldAt[i]));
        Put32(out, fieldTable + 8 * i + 4, uint32_t(record.fields[i].size()));
        std::memcpy(out.data() + fieldAt[i], record.fields[i].data(), record.fields[i].size());
    }
    return out;
}

Bytes RootTableKey(uint32_t schema, uint64_t idLow, uint64_t idHigh) {
    Bytes key(28, 0);
    Put32(key, 4, schema);
    Put64(key, 12, idLow);
    Put64(key, 20, idHigh);
    return key;
}

Bytes ChildTableKey(uint32_t schema, const Bytes& rowKey) {
    Bytes key(12, 0);
    Put32(key, 4, schema);
    key.insert(key.end(), rowKey.begin(), rowKey.end());
    return key;
}

Bytes MakeRedoBlock(const std::vector<Bytes>& records, uint32_t headerLength) {
    Bytes payload;
    for (const Bytes& r : records) {
        payload.insert(payload.end(), r.begin(), r.end());
    }
    if (payload.size() < 56) {
        payload.resize(56, 0);
    }
    Bytes block(8, 0);
    // The length counts the padded payload but not the head, so an empty list of records gives a
    // length of 56 and, with the default head, a block of 64 bytes.
    Put32(block, 0, uint32_t(payload.size()));
    Put32(block, 4, headerLength);
    if (headerLength > 8) {
        block.resize(headerLength, 0);
    }
    block.insert(block.end(), payload.begin(), payload.end());
    return block;
}

Bytes MergeRedoBlocks(const std::vector<Bytes>& blocks) {
    Bytes out;
    for (const Bytes& b : blocks) {
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}

Bytes Le32Bytes(uint32_t v) {
    Bytes b(4, 0);
    Put32(b, 0, v);
    return b;
}

Bytes Le64Bytes(uint64_t v) {
    Bytes b(8, 0);
    Put64(b, 0, v);
    return b;
}

Bytes RangeBytes(uint64_t start, uint64_t length) {
    Bytes b(16, 0);
    Put64(b, 0, start);
    Put64(b, 8, length);
    return b;
}

LogState LogStateOf(CFileSystemRefs* fs) {
    LogState s;
    uint8_t row[48];
    fs->GetLogfileInformation(row);
    const uint8_t shift = fs->GetClusterShift();
    // The row counts in clusters, so values pass through bytes to become 4096-byte pages: with 64
    // KiB clusters the shift is 16 and cluster 4 becomes page 64.
    s.place.firstPage = (Get64(row) << shift) / kPage;
    s.place.pageCount = uint32_t((Get64(row + 16) << shift) / kPage);
    s.place.controlPage[0] = (Get64(row + 24) << shift) / kPage;
    s.place.controlPage[1] = (Get64(row + 32) << shift) / kPage;
    s.place.volumeSignature = fs->GetVolumeSignature();
    s.oldestLsn = fs->GetOldestLsn();
    CmsDurableLog* durable = fs->GetDurableLog();
    if (durable != nullptr && durable->Log() != nullptr) {
        s.logOpen = true;
        s.control = ControlFieldsOf(durable->Log()->ControlArea());
    }
    return s;
}

LogWriter::LogWriter(const LogPlace& place, const ControlFields& control, uint64_t firstLsn)
    : m_place(place), m_control(control), m_start(firstLsn), m_end(firstLsn) {}

// An LSN holds the cycle in its upper 32 bits and the page within the area in its lower 32. The
// cycle drops out here, so LSNs one cycle apart share an offset: with the area at page 64, page 2
// is device page 66 in either cycle.
uint64_t LogWriter::Offset(uint64_t lsn) const {
    return (m_place.firstPage + uint32_t(lsn)) * kPage;
}

// Works out the LSN, the new end and the wrap state in locals and stores them once the entry is
// made, so a refused append leaves the writer unchanged. In a 16-page area with the start at page
// 13, two 2-page entries get page 13 and then page 0 of the next cycle, because 15 + 2 passes 16.
uint64_t LogWriter::Append(const Bytes& payload, uint32_t pages, void (*edit)(EntryFields&)) {
    const uint32_t p = pages != 0 ? pages : EntryPages(payload.size());
    const uint32_t cycle = uint32_t(m_end >> 32);
    const uint32_t page = uint32_t(m_end);
    const uint32_t startPage = uint32_t(m_start);
    const uint64_t n = m_place.pageCount;
    uint64_t lsn = m_end;
    uint64_t end = 0;
    bool wrapped = m_wrapped;
    if (m_wrapped) {
        // Once wrapped, the free pages run up to the start's page. Ending exactly on it is
        // allowed: from page 8, two pages reach a start at 10.
        if (uint64_t{page} + p > startPage) {
            return kMlLsnNone;
        }
        end = MlMakeLsn(cycle, page + p);
    } else if (uint64_t{page} + p < n) {
        end = MlMakeLsn(cycle, page + p);
    } else if (uint64_t{page} + p == n) {
        end = MlMakeLsn(cycle + 1, 0);
        wrapped = true;
    } else {
        if (p > startPage) {
            return kMlLsnNone;
        }
        lsn = MlMakeLsn(cycle + 1, 0);
        end = MlMakeLsn(cycle + 1, p);
        wrapped = true;
    }
    EntryFields f;
    f.lsn = lsn;
    f.previousLsn = m_last;
    f.generation = m_control.generation;
    std::memcpy(f.logId, m_control.logId, 16);
    f.pages = p;
    if (edit != nullptr) {
        // The edit runs before the sum is made, so the checksum covers the changed fields. The
        // placement, the next end and the next previous link follow the unedited values.
        edit(f);
    }
    Place(lsn, MakeEntry(m_place, f, payload));
    m_last = lsn;
    m_end = end;
    m_wrapped = wrapped;
    return lsn;
}

void LogWriter::Place(uint64_t lsn, const Bytes& entry) {
    m_writes.push_back(Write{Offset(lsn), entry});
}

void LogWriter::WriteTo(StartedVolume& volume) const {
    for (const Write& w : m_writes) {
        volume.WriteBytes(w.offset, w.bytes.data(), w.bytes.size());
    }
}

bool ReadControlArea(StartedVolume& volume, const LogPlace& place, MlHdr* out, int* which) {
    MlHdr copies[2] = {};
    bool valid[2] = {};
    for (int i = 0; i < 2; ++i) {
        const Bytes page = volume.ReadBytes(place.controlPage[i] * kPage, kPage);
        if (page.size() != kPage || Get32(page.data()) != 0x676F4C4D ||
            Get32(page.data() + 0x98) != 3656) {
            continue;
        }
        valid[i] = Get64(page.data() + 0x80) == LogChecksum(page.data(), kPage, 0x80);
        std::memcpy(&copies[i], page.data() + 0xB0, sizeof(MlHdr));
    }
    int chosen = -1;
    if (valid[0] && valid[1]) {
        const bool freshA = (copies[0].Flags & kMlFlagFresh) != 0;
        const bool freshB = (copies[1].Flags & kMlFlagFresh) != 0;
        // A fresh copy wins over a higher sequence, and A wins if both are fresh. With neither
        // fresh, B needs a strictly larger sequence, so 7 against 7 picks A.
        if (freshA || freshB) {
            chosen = freshA ? 0 : 1;
        } else {
            chosen = copies[1].Sequence > copies[0].Sequence ? 1 : 0;
        }
    } else if (valid[0] || valid[1]) {
        chosen = valid[0] ? 0 : 1;
    }
    if (which != nullptr) {
        *which = chosen;
    }
    if (chosen < 0) {
        return false;
    }
    *out = copies[chosen];
    return true;
}

void WriteControlPages(StartedVolume& volume, const LogPlace& place, const ControlFields& a,
                       const ControlFields& b) {
    const Bytes pa = MakeControlPage(place, a);
    const Bytes pb = MakeControlPage(place, b);
    volume.WriteBytes(place.controlPage[0] * kPage, pa.data(), pa.size());
    volume.WriteBytes(place.controlPage[1] * kPage, pb.data(), pb.size());
}

Result AppendThroughEngine(CFileSystemRefs* fs, const Bytes& payload, uint64_t* lsn) {
    *lsn = kMlLsnNone;
    CmsDurableLog* durable = fs->GetDurableLog();
    if (durable == nullptr || durable->Log() == nullptr) {
        return api::kNtInvalidDeviceState;
    }
    MlLog* log = durable->Log();
    if (log->LastLsn() == 0 && log->StartLsn() != log->EndLsn()) {
        // An emptied log ends a cycle past its start: the start comes up to
        // the end before the first append.
        const SmsLsn restart = log->EndLsn();
        // The new start doubles as the restart LSN. A failure returns before anything is appended,
        // with *lsn still kMlLsnNone.
        const Result status = log->MlLogAdvanceLogStart(log->EndLsn(), &restart, nullptr);
        if (status != api::kOk) {
            return status;
        }
    }
    Bytes entry(size_t{EntryPages(payload.size())} * kPage, 0);
    return durable->Log()->WriteLogRecord(durable, entry.data(), uint32_t(entry.size()),
                                          payload.data(), uint32_t(payload.size()), lsn);
}

}  // namespace refs3_test
