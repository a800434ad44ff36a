// The volume log on hand-built log areas: the log checksum against an
// independent one, the geometry rules, the choice between the two control
// pages, scans over chains, torn and damaged entries and both kinds of
// wrap, the emptying of a log, and appends read back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "vozd/src/refs/refs3/refs3_log.h"
#include "vozd/src/refs/refs3/tests/log3_writer.h"
#include "vozd/src/refs/refs3/tests/refs3_kit.h"

namespace {

using namespace VOZD;
using refs3_test::Bytes;
using refs3_test::ControlFields;
using refs3_test::EntryFields;
using refs3_test::LogPlace;
using refs3_test::LogWriter;

constexpr uint32_t kPage = 4096;

// A bare volume object over a memory image, with a log area of `pages`
// pages at page 64 and its control pages at 40 and 41.
struct LogArea {
    static refs3_test::VolumeOptions Options(uint32_t pages) {
        refs3_test::VolumeOptions o;
        // The area starts at page 64, so the image must grow with it: 6000 pages ask for 6128
        // clusters, while 16 pages stay at the minimum of 2048.
        o.clusters = std::max<uint64_t>(2048, uint64_t{pages} + 128);
        return o;
    }
    // v is built first, so its signature can be copied into the place; control pages and entries
    // made from that place then carry the signature of this volume.
    explicit LogArea(uint32_t pages = 16) : v(Options(pages)) {
        place.firstPage = 64;
        place.pageCount = pages;
        place.controlPage[0] = 40;
        place.controlPage[1] = 41;
        place.volumeSignature = v.options.volumeSignature;
    }
    ~LogArea() {
        // The body runs before the members are destroyed, so the log is closed while its volume
        // still exists.
        if (log != nullptr) {
            log->CloseLog();
        }
    }

    // Closes the current log first, so a second open works from what is on the device. The pointer
    // is cleared as well, so that a refused open does not leave the closed log behind in it.
    Result Open(bool create, uint32_t options, SmsLsn* base = nullptr) {
        if (log != nullptr) {
            log->CloseLog();
            log = nullptr;
        }
        return v.fs->OpenLog(create, uint64_t{place.pageCount} * kPage, place.firstPage * kPage,
                             place.controlPage[0] * kPage, place.controlPage[1] * kPage, options,
                             8192, base, &log);
    }
    Result OpenReadOnly() { return Open(false, kMlOpenChecksums | kMlOpenReadOnly); }

    Bytes Area() { return v.ReadBytes(place.firstPage * kPage, uint64_t{place.pageCount} * kPage); }
    Bytes Controls() { return v.ReadBytes(place.controlPage[0] * kPage, 2 * kPage); }

    // The LSNs a scan from `start` hands out, and where it says the log ends.
    Result Scan(SmsLsn start, std::vector<SmsLsn>* lsns, SmsLsn* end,
                std::vector<Bytes>* payloads = nullptr) {
        // ScanLog takes a plain callback with an object pointer, so the lambda captures nothing
        // and gets both output vectors through this struct.
        struct Seen {
            std::vector<SmsLsn>* lsns;
            std::vector<Bytes>* payloads;
        } seen{lsns, payloads};
        // The payloads are not cleared along with the LSNs, so callers that compare them pass an
        // empty vector.
        lsns->clear();
        return log->ScanLog(
            v.ctx, start,
            [](void* object, CmsTrCtx*, SmsLsn lsn, const uint8_t* payload, uint32_t length) {
                auto* s = static_cast<Seen*>(object);
                s->lsns->push_back(lsn);
                if (s->payloads != nullptr) {
                    s->payloads->emplace_back(payload, payload + length);
                }
                return Result(api::kOk);
            },
            &seen, end);
    }

    refs3_test::Volume v;
    LogPlace place;
    ControlFields control;
    MlLog* log = nullptr;
};

void PutBytes(refs3_test::Volume& v, const LogWriter& w) {
    for (const LogWriter::Write& write : w.Writes()) {
        v.WriteBytes(write.offset, write.bytes.data(), write.bytes.size());
    }
}

void PutControl(refs3_test::Volume& v, const LogPlace& place, const ControlFields& a,
                const ControlFields& b) {
    const Bytes pa = refs3_test::MakeControlPage(place, a);
    const Bytes pb = refs3_test::MakeControlPage(place, b);
    v.WriteBytes(place.controlPage[0] * kPage, pa.data(), pa.size());
    v.WriteBytes(place.controlPage[1] * kPage, pb.data(), pb.size());
}

// Byte i is seed + 7 * i modulo 256, so seed 1 gives 1, 8, 15. Tests can rebuild the expected
// bytes from length and seed instead of keeping them, and payloads with different seeds differ at
// each position.
Bytes Payload(size_t length, uint8_t seed) {
    Bytes p(length);
    for (size_t i = 0; i < length; ++i) {
        p[i] = uint8_t(seed + i * 7);
    }
    return p;
}

TEST(LogChecksum, KnownValuesAndIndependentSum) {
    // One word per block: x = word (even start), then the odd rule.
    std::vector<uint8_t> two(2 * kPage, 0);
    // The halves are 1 and 2. The header offset 0x78 adds to the upper half, 1 ^ 0x78 = 0x79, and
    // 0x79 ^ 2 gives c1 = 0x7B. That is odd, so the second block starts from the constant and its
    // sum is 0x80000001 ^ 3 = 0x80000002.
    const uint64_t word = 0x0000000100000002ull;
    std::memcpy(two.data(), &word, 8);
    std::memcpy(two.data() + kPage, &word, 8);
    const uint32_t offset = 0x78;
    // The field at 0x54 is the upper half of the 8-byte word at 0x50, hence the shift by 32 below.
    std::memcpy(two.data() + offsetof(MlEntry, RecordHeaderOffset), &offset, 4);
    // The offset field itself is a word of the first block.
    const uint64_t offsetWord = uint64_t{offset} << 32;
    const uint64_t x1 = word ^ offsetWord;
    const uint32_t c1 = uint32_t(x1 >> 32) ^ uint32_t(x1);
    EXPECT_EQ(MlLog::ChecksumEntryHeader(two.data(), kPage), c1);
    const uint64_t x2 = ((c1 & 1) != 0 ? 0x8000000000000001ull : 0) ^ word;
    const uint32_t c2 = uint32_t(x2 >> 32) ^ uint32_t(x2);
    EXPECT_EQ(MlLog::ChecksumEntryHeader(two.data(), 2 * kPage), c2);
    std::vector<uint8_t> zero(kPage, 0);
    EXPECT_EQ(MlLog::ChecksumBlock(0, zero.data()), 0u);
    EXPECT_EQ(MlLog::ChecksumBlock(1, zero.data()), 0x80000001u);

    // Random entries, the field anywhere (straddling a block edge too):
    // the engine's sum equals the writer's, and the field's bytes do not
    // count.
    std::mt19937 rng(7);
    // The checksum field starts 8 bytes into the record header. The four offsets put it at 0x80,
    // across the edge between the first two blocks, at the start of the second block, and in the
    // last 8 bytes of the second block.
    for (uint32_t recordHeader : {0x78u, 0x1000u - 12, 0x1000u - 8, 0x1FF0u}) {
        for (uint32_t pages : {1u, 2u, 3u}) {
            if (recordHeader + 16 > pages * kPage) {
                continue;
            }
            std::vector<uint8_t> e(pages * kPage);
            for (auto& b : e) {
                b = uint8_t(rng());
            }
            // Goes in after the random fill, because the engine finds the checksum field through
            // this offset.
            std::memcpy(e.data() + offsetof(MlEntry, RecordHeaderOffset), &recordHeader, 4);
            const uint32_t sum = MlLog::ChecksumEntryHeader(e.data(), pages * kPage);
            EXPECT_EQ(sum, refs3_test::LogChecksum(e.data(), e.size(), recordHeader + 8))
                << recordHeader << " " << pages;
            for (int i = 0; i < 8; ++i) {
                e[recordHeader + 8 + i] ^= 0x5A;
            }
            EXPECT_EQ(MlLog::ChecksumEntryHeader(e.data(), pages * kPage), sum);
            const uint64_t stored = sum;
            std::memcpy(e.data() + recordHeader + 8, &stored, 8);
            EXPECT_EQ(MlLog::VerifyChecksumEntryHeader(e.data(), pages * kPage), api::kOk);
            // With the header at 0x1FF0 and two pages, this last byte belongs to the stored sum
            // itself, so the check must compare the whole 8-byte field; in the other combinations
            // it lies in summed data.
            e[e.size() - 1] ^= 1;
            EXPECT_EQ(MlLog::VerifyChecksumEntryHeader(e.data(), pages * kPage),
                      api::kNtChecksumError);
        }
    }
}

TEST(LogOpen, Geometry) {
    struct Case {
        uint64_t size;
        uint64_t start;
        Result expected;
    };
    // Three pages are the smallest area accepted here, and both the size and the start must be
    // multiples of 4096.
    const Case cases[] = {
        {8192, 64 * kPage, api::kNtInvalidParameter},
        {4096, 64 * kPage, api::kNtInvalidParameter},
        {12288, 64 * kPage, api::kOk},
        {12288 + 512, 64 * kPage, api::kNtInvalidParameter},
        {12288, 64 * kPage + 512, api::kNtInvalidParameter},
        {16 * kPage, 64 * kPage, api::kOk},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        LogArea a;
        ASSERT_TRUE(a.v.ok());
        const Result st = a.v.fs->OpenLog(true, c.size, c.start, 40 * kPage, 41 * kPage,
                                          kMlOpenChecksums, 0, nullptr, &a.log);
        EXPECT_EQ(st, c.expected);
        EXPECT_EQ(a.log != nullptr, c.expected == api::kOk);
        if (a.log != nullptr) {
            EXPECT_EQ(a.log->GetState(), MlState::Started);
            // A log created without a base starts at LSN 1, with start equal to end, so it is
            // empty.
            EXPECT_EQ(a.log->StartLsn(), 1u);
            EXPECT_EQ(a.log->EndLsn(), 1u);
            EXPECT_EQ(a.log->MaxRecordSize(), kPage);  // 0 asks for one page
        }
    }
}

TEST(LogOpen, ControlCopyChoice) {
    enum Page { Good, Garbage, BadSum };
    struct Case {
        const char* name;
        Page a, b;
        uint64_t seqA, seqB;
        uint32_t flagsA, flagsB;
        int chosen;  // -1: refused
    };
    const uint32_t sums = kMlFlagChecksums;
    const uint32_t fresh = kMlFlagChecksums | kMlFlagFresh;
    // In the last case A is chosen for its larger sequence and then refused for lacking the
    // checksum flag; the open does not fall back on B.
    const Case cases[] = {
        {"equal sequences: A", Good, Good, 7, 7, sums, sums, 0},
        {"larger B", Good, Good, 7, 8, sums, sums, 1},
        {"larger A", Good, Good, 9, 8, sums, sums, 0},
        {"fresh B beats a larger A", Good, Good, 9, 2, sums, fresh, 1},
        {"fresh both: A", Good, Good, 1, 9, fresh, fresh, 0},
        {"A's checksum broken", BadSum, Good, 9, 2, sums, sums, 1},
        {"B unreadable as a page", Good, Garbage, 1, 9, sums, sums, 0},
        {"neither", Garbage, BadSum, 1, 2, sums, sums, -1},
        {"chosen copy without checksums", Good, Good, 3, 2, 0, sums, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogArea area;
        ASSERT_TRUE(area.v.ok());
        ControlFields fa, fb;
        fa.sequence = c.seqA;
        fa.flags = c.flagsA;
        // The two end LSNs differ so that EndLsn() tells which copy the open took.
        fa.endLsn = 0xA;
        fb.sequence = c.seqB;
        fb.flags = c.flagsB;
        fb.endLsn = 0xB;
        for (int i = 0; i < 2; ++i) {
            const Page kind = i == 0 ? c.a : c.b;
            Bytes page = refs3_test::MakeControlPage(area.place, i == 0 ? fa : fb);
            if (kind == Garbage) {
                page.assign(kPage, 0xEE);
            } else if (kind == BadSum) {
                // Breaks the sum in a byte that MakeControlPage leaves zero, so the copy's fields
                // still look right and the checksum alone gives it away.
                page[0x200] ^= 1;
            }
            area.v.WriteBytes(area.place.controlPage[i] * kPage, page.data(), page.size());
        }
        const Result st = area.OpenReadOnly();
        if (c.chosen < 0) {
            EXPECT_EQ(st, api::kNtDiskCorrupt);
            EXPECT_EQ(area.log, nullptr);
            continue;
        }
        ASSERT_EQ(st, api::kOk);
        EXPECT_EQ(area.log->EndLsn(), c.chosen == 0 ? 0xAu : 0xBu);
        EXPECT_EQ(area.log->GetState(), ((c.chosen == 0 ? c.flagsA : c.flagsB) & kMlFlagFresh) != 0
                                            ? MlState::Fresh
                                            : MlState::Opened);
    }
}

TEST(LogOpen, AreaThatDoesNotMatch) {
    struct Case {
        const char* name;
        void (*edit)(ControlFields&, LogPlace&);
    };
    const Case cases[] = {
        {"version 2", [](ControlFields& c, LogPlace&) { c.version = 2; }},
        {"other first page", [](ControlFields&, LogPlace& p) { p.firstPage += 1; }},
        {"other end page", [](ControlFields&, LogPlace& p) { p.pageCount += 1; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogArea area;
        ASSERT_TRUE(area.v.ok());
        ControlFields f;
        LogPlace written = area.place;
        // Edits a copy of the place. The control pages still go to 40 and 41 with valid sums, but
        // state another area: pages 65 to 81 after the first page is moved, 64 to 81 after the
        // count is raised. The open must refuse them for their contents.
        c.edit(f, written);
        PutControl(area.v, written, f, f);
        EXPECT_EQ(area.OpenReadOnly(), api::kNtDiskCorrupt);
    }
}

TEST(LogOpen, WritableOpenRewritesBothCopiesReadOnlyWritesNothing) {
    LogArea area;
    ASSERT_TRUE(area.v.ok());
    ControlFields a;
    a.sequence = 6;
    a.generation = 4;
    ControlFields b = a;
    b.sequence = 5;
    PutControl(area.v, area.place, a, b);
    const Bytes before = area.Controls();
    ASSERT_EQ(area.OpenReadOnly(), api::kOk);
    EXPECT_EQ(area.Controls(), before);
    // An open takes the chosen copy's generation plus one. Read-only, this stays in memory, so the
    // writable open below starts from 4 again and also gets 5; having stored it, it makes the next
    // open 6.
    EXPECT_EQ(area.log->Generation(), 5u);

    ASSERT_EQ(area.Open(false, kMlOpenChecksums), api::kOk);
    VOZD::MlHdr copies[2];
    for (int i = 0; i < 2; ++i) {
        const Bytes page = area.v.ReadBytes(area.place.controlPage[i] * kPage, kPage);
        uint64_t stored = 0;
        std::memcpy(&stored, page.data() + 0x80, 8);
        ASSERT_EQ(stored, refs3_test::LogChecksum(page.data(), kPage, 0x80));
        std::memcpy(&copies[i], page.data() + 0xB0, sizeof(MlHdr));
        EXPECT_EQ(copies[i].Generation, 5u);
    }
    const uint64_t high = std::max(copies[0].Sequence, copies[1].Sequence);
    const uint64_t low = std::min(copies[0].Sequence, copies[1].Sequence);
    // The rewrite leaves the copies one sequence apart, so a later open can tell which is newer.
    EXPECT_EQ(high, low + 1);
    EXPECT_EQ(area.log->ControlArea().Sequence, high);
    // The next open takes the newer copy.
    ASSERT_EQ(area.OpenReadOnly(), api::kOk);
    EXPECT_EQ(area.log->Generation(), 6u);
}

// A scan case: entries appended from `first`, then bytes changed.
struct ScanCase {
    const char* name;
    uint32_t pages;  // of the area
    uint64_t first;
    std::vector<uint32_t> entryPages;
    // Changes after the appends (may be null).
    void (*damage)(LogArea&, LogWriter&, std::vector<SmsLsn>&);
    std::vector<size_t> delivered;  // indexes of appended entries handed out
    int endAt;                      // index of the entry the scan ends at; -1: the writer's end
    // Needed where the scan stops at a skipped page, which is neither an entry's LSN nor the
    // writer's end. Zero means not used.
    SmsLsn fixedEnd = 0;            // else this end
};

// The offset may pass the first page to reach later pages of the same entry. The default mask
// leaves the parity of a page's sum alone, so a flip before the last page would not show in the
// entry's sum; mask 0x01 on the first byte of a word changes the parity and with it the next
// page's start value.
void FlipByte(LogArea& a, SmsLsn lsn, uint32_t at, uint8_t mask = 0x40) {
    const uint64_t offset = (a.place.firstPage + MlLsnPage(lsn)) * kPage + at;
    Bytes b = a.v.ReadBytes(offset, 1);
    b[0] ^= mask;
    a.v.WriteBytes(offset, b.data(), 1);
}

TEST(LogScan, HandBuiltAreas) {
    const std::vector<ScanCase> cases = {
        {"a chain", 16, 1, {1, 2, 1}, nullptr, {0, 1, 2}, -1},
        {"torn last entry",
         16,
         1,
         {1, 2, 1},
         [](LogArea& a, LogWriter&, std::vector<SmsLsn>& l) { FlipByte(a, l[2], 0x300); },
         {0, 1},
         2},
        {"torn first entry",
         16,
         1,
         {1, 1},
         [](LogArea& a, LogWriter&, std::vector<SmsLsn>& l) { FlipByte(a, l[0], 0x100); },
         {},
         0},
        // Each page's sum folds in only the parity of the pages before it:
        // a bit that changes that parity is what a middle page shows.
        {"torn middle page of a long entry",
         16,
         1,
         {1, 3, 1},
         [](LogArea& a, LogWriter&, std::vector<SmsLsn>& l) { FlipByte(a, l[1], kPage + 8, 0x01); },
         {0},
         1},
        {"an entry that is not data is stepped over",
         16,
         1,
         {1, 1, 1},
         [](LogArea& a, LogWriter& w, std::vector<SmsLsn>& l) {
             // The replacement has a valid sum, the same LSN and the right link, so its record
             // type is what keeps it from being handed out. Entry 2 still links to it, so the scan
             // has to carry the chain through an entry it does not deliver.
             EntryFields f;
             f.lsn = l[1];
             f.previousLsn = l[0];
             std::memcpy(f.logId, a.control.logId, 16);
             f.recordType = kMlRecordControl;
             const Bytes e = refs3_test::MakeEntry(a.place, f, Payload(40, 1));
             a.v.WriteBytes(w.Offset(l[1]), e.data(), e.size());
         },
         {0, 2},
         -1},
        {"a lower generation ends the log",
         16,
         1,
         {1, 1, 1},
         [](LogArea& a, LogWriter& w, std::vector<SmsLsn>& l) {
             // Entries 0 and 1 carry generation 3, entry 2 generation 2.
             for (size_t i = 0; i < 3; ++i) {
                 // Rewrites the chain with the payloads the test loop appended, so the comparison
                 // of delivered bytes still holds. Generation 3 is above that of the control area
                 // and is accepted; the drop from 3 to 2 is what stops the scan.
                 EntryFields f;
                 f.lsn = l[i];
                 f.previousLsn = i == 0 ? 0 : l[i - 1];
                 f.generation = i < 2 ? 3 : 2;
                 std::memcpy(f.logId, a.control.logId, 16);
                 const Bytes e = refs3_test::MakeEntry(a.place, f, Payload(100 + i, uint8_t(i)));
                 a.v.WriteBytes(w.Offset(l[i]), e.data(), e.size());
             }
         },
         {0, 1},
         2},
        {"another log's entry ends the log",
         16,
         1,
         {1, 1},
         [](LogArea& a, LogWriter& w, std::vector<SmsLsn>& l) {
             EntryFields f;
             f.lsn = l[1];
             f.previousLsn = l[0];
             // Sum, LSN and link are right, so the log id alone has to stop the scan.
             f.logId[0] = 0x99;
             const Bytes e = refs3_test::MakeEntry(a.place, f, Payload(40, 1));
             a.v.WriteBytes(w.Offset(l[1]), e.data(), e.size());
         },
         {0},
         1},
        {"a broken previous link ends the log",
         16,
         1,
         {1, 1},
         [](LogArea& a, LogWriter& w, std::vector<SmsLsn>& l) {
             EntryFields f;
             f.lsn = l[1];
             f.previousLsn = l[1];
             std::memcpy(f.logId, a.control.logId, 16);
             const Bytes e = refs3_test::MakeEntry(a.place, f, Payload(40, 1));
             a.v.WriteBytes(w.Offset(l[1]), e.data(), e.size());
         },
         {0},
         1},
        {"a payload longer than its entry ends the log",
         16,
         1,
         {1, 1},
         [](LogArea& a, LogWriter& w, std::vector<SmsLsn>& l) {
             EntryFields f;
             f.lsn = l[1];
             f.previousLsn = l[0];
             std::memcpy(f.logId, a.control.logId, 16);
             Bytes e = refs3_test::MakeEntry(a.place, f, Payload(40, 1));
             const uint32_t huge = 0x7FFFFFF0;
             std::memcpy(e.data() + 0x98, &huge, 4);
             // Sums the entry again after the change, so that the length stops the scan and not
             // the checksum. LogChecksum takes the field as zero, so the old sum need not be
             // cleared first.
             const uint64_t sum = refs3_test::LogChecksum(e.data(), e.size(), 0x80);
             std::memcpy(e.data() + 0x80, &sum, 8);
             a.v.WriteBytes(w.Offset(l[1]), e.data(), e.size());
         },
         {0},
         1},
        {"an entry that fills the area exactly", 16, 12, {2, 2, 2, 2}, nullptr, {0, 1, 2, 3}, -1},
        {"an early wrap",
         16,
         13,
         {2, 2, 2},
         [](LogArea& a, LogWriter& w, std::vector<SmsLsn>&) {
             // What the page before the wrap held before: an old entry.
             const Bytes old(kPage, 0x33);
             // The entry at 13 ends at page 15, and the next one needs two pages, so page 15 is
             // skipped. Finding no entry there, the scan has to go on at page 0 of cycle 1.
             a.v.WriteBytes(w.Offset(MlMakeLsn(0, 15)), old.data(), old.size());
         },
         {0, 1, 2},
         -1},
        {"an early wrap with nothing at page 0",
         16,
         13,
         {2, 2},
         [](LogArea& a, LogWriter& w, std::vector<SmsLsn>& l) {
             // Clears the wrapped entry, so the scan finds nothing at page 15 nor at page 0 of the
             // next cycle. It then reports page 15 of cycle 0, where the last good entry ended.
             const Bytes zero(2 * kPage, 0);
             a.v.WriteBytes(w.Offset(l[1]), zero.data(), zero.size());
         },
         {0},
         -1,
         MlMakeLsn(0, 15)},
    };
    for (const ScanCase& c : cases) {
        SCOPED_TRACE(c.name);
        LogArea area(c.pages);
        ASSERT_TRUE(area.v.ok());
        // The control area claims an empty log although entries follow, so the scan has to find
        // the end by walking the chain.
        area.control.startLsn = c.first;
        area.control.endLsn = c.first;
        PutControl(area.v, area.place, area.control, area.control);
        LogWriter w(area.place, area.control, c.first);
        std::vector<SmsLsn> appended;
        for (size_t i = 0; i < c.entryPages.size(); ++i) {
            // Entry i gets 100 + i bytes and seed i, whatever its page count, so its index is
            // enough to rebuild the payload.
            appended.push_back(w.Append(Payload(100 + i, uint8_t(i)), c.entryPages[i]));
            ASSERT_NE(appended.back(), kMlLsnNone);
        }
        PutBytes(area.v, w);
        if (c.damage != nullptr) {
            c.damage(area, w, appended);
        }
        ASSERT_EQ(area.OpenReadOnly(), api::kOk);
        std::vector<SmsLsn> lsns;
        std::vector<Bytes> payloads;
        SmsLsn end = 0;
        ASSERT_EQ(area.Scan(c.first, &lsns, &end, &payloads), api::kOk);
        std::vector<SmsLsn> expected;
        for (size_t i : c.delivered) {
            expected.push_back(appended[i]);
        }
        EXPECT_EQ(lsns, expected);
        // Both bounds matter: a wrong number of deliveries is already reported above and must not
        // index past either vector.
        for (size_t i = 0; i < payloads.size() && i < c.delivered.size(); ++i) {
            EXPECT_EQ(payloads[i], Payload(100 + c.delivered[i], uint8_t(c.delivered[i])));
        }
        if (c.fixedEnd != 0) {
            EXPECT_EQ(end, c.fixedEnd);
        } else {
            EXPECT_EQ(end, c.endAt < 0 ? w.EndLsn() : appended[size_t(c.endAt)]);
        }
    }
}

TEST(LogScan, StartRulesAndCallbackAnswer) {
    LogArea area;
    ASSERT_TRUE(area.v.ok());
    area.control.startLsn = 3;
    area.control.endLsn = 3;
    PutControl(area.v, area.place, area.control, area.control);
    LogWriter w(area.place, area.control, 3);
    w.Append(Payload(10, 1));
    w.Append(Payload(10, 2));
    PutBytes(area.v, w);
    ASSERT_EQ(area.OpenReadOnly(), api::kOk);
    std::vector<SmsLsn> lsns;
    SmsLsn end = 0;
    // The area starts at LSN 3, so 2 lies before the log and gives no end. Page 16 does not exist
    // in a 16-page area, whose pages are 0 to 15, and counts as a bad parameter.
    EXPECT_EQ(area.Scan(2, &lsns, &end), api::kNtEndOfFile);
    EXPECT_EQ(end, kMlLsnNone);
    EXPECT_EQ(area.Scan(MlMakeLsn(0, 16), &lsns, &end), api::kNtInvalidParameter);
    // A callback's failure ends the scan with it.
    int calls = 0;
    EXPECT_EQ(area.log->ScanLog(
                  area.v.ctx, 3,
                  [](void* object, CmsTrCtx*, SmsLsn, const uint8_t*, uint32_t) {
                      ++*static_cast<int*>(object);
                      return Result(api::kNtDiskCorrupt);
                  },
                  &calls, &end),
              api::kNtDiskCorrupt);
    // Two entries are there, so a single call shows that the scan stopped at the first failure.
    EXPECT_EQ(calls, 1);
}

// Entries far apart in a log of 24 MiB: the read window moves when an entry
// lies past its first 8 MiB and is read again at its end; every payload
// comes back whole.
TEST(LogScan, WindowsMoveAcrossALargeArea) {
    LogArea area(6000);
    ASSERT_TRUE(area.v.ok());
    area.control.startLsn = 1;
    area.control.endLsn = 1;
    PutControl(area.v, area.place, area.control, area.control);
    LogWriter w(area.place, area.control, 1);
    std::vector<SmsLsn> appended;
    // Eight entries of 700 pages take pages 1 to 5600 and stay clear of the area's end at 6000, so
    // no wrap mixes in. The third covers pages 1401 to 2100 and so crosses page 2048, where the
    // first 8 MiB of the area end.
    for (uint32_t i = 0; i < 8; ++i) {
        // Each entry claims 700 pages; its checksum covers the first.
        appended.push_back(w.Append(Payload(3000 + i, uint8_t(i)), 700,
                                    [](EntryFields& f) { f.coveredPages = 1; }));
        ASSERT_NE(appended.back(), kMlLsnNone);
    }
    PutBytes(area.v, w);
    ASSERT_EQ(area.OpenReadOnly(), api::kOk);
    std::vector<SmsLsn> lsns;
    std::vector<Bytes> payloads;
    SmsLsn end = 0;
    ASSERT_EQ(area.Scan(1, &lsns, &end, &payloads), api::kOk);
    EXPECT_EQ(lsns, appended);
    EXPECT_EQ(end, w.EndLsn());
    ASSERT_EQ(payloads.size(), 8u);
    for (uint32_t i = 0; i < 8; ++i) {
        EXPECT_EQ(payloads[i], Payload(3000 + i, uint8_t(i))) << i;
    }
}

// Entries whose header fields are changed (and summed again, so that the
// checksum lets them through): the scan hands out only payloads inside
// their entries, ends, and never reads outside its window.
TEST(LogScan, ChangedHeaderFieldsNeverLeadOutside) {
    LogArea area(32);
    ASSERT_TRUE(area.v.ok());
    area.control.startLsn = 1;
    area.control.endLsn = 1;
    PutControl(area.v, area.place, area.control, area.control);
    LogWriter w(area.place, area.control, 1);
    std::vector<SmsLsn> appended;
    for (uint32_t i = 0; i < 4; ++i) {
        // Payloads of 500, 2500, 4500 and 6500 bytes take one, one, two and two pages, so both
        // short and longer entries get changed.
        appended.push_back(w.Append(Payload(500 + 2000 * i, uint8_t(i))));
    }
    const uint32_t fields[] = {0x38, 0x3C, 0x54, 0x98, 0xA0, 0xA4, 0xA8};
    // Several values sit at limits: 0x77 is one below the real header offset 0x78, 4096 * 32 is
    // the area's length in bytes with one page less and one more beside it, and 0xFFFFFFF0 + 16
    // wraps to 0 in 32 bits.
    const uint32_t values[] = {0,         1,         2,          7,          0x77,
                               0x1000,    0x1FF8,    0x7FFFFFFF, 0xFFFFFFF0, 0xFFFFFFFF,
                               4096 * 31, 4096 * 32, 4096 * 33};
    // The fixed seed gives the same rounds on each run, so a failing round can be repeated.
    std::mt19937 rng(11);
    for (int round = 0; round < 150; ++round) {
        // Restores the four entries, so a round has one changed field and nothing left from the
        // round before.
        PutBytes(area.v, w);
        const size_t victim = rng() % appended.size();
        const uint64_t offset = w.Offset(appended[victim]);
        const uint32_t pages = refs3_test::EntryPages(500 + 2000 * victim);
        Bytes e = area.v.ReadBytes(offset, uint64_t{pages} * kPage);
        const uint32_t field = fields[rng() % std::size(fields)];
        const uint32_t value = values[rng() % std::size(values)];
        std::memcpy(e.data() + field, &value, 4);
        // Reads the header offset after the change, since the change may have hit it; the sum goes
        // where a reader would now look.
        uint32_t header = 0;
        std::memcpy(&header, e.data() + 0x54, 4);
        // Adding in 64 bits keeps an offset such as 0xFFFFFFF0 from wrapping to 0 and passing. If
        // the field would lie outside the entry, the old sum stays as it was.
        if (uint64_t{header} + 16 <= e.size()) {
            std::memset(e.data() + header + 8, 0, 8);
            const uint64_t sum = refs3_test::LogChecksum(e.data(), e.size(), header + 8);
            std::memcpy(e.data() + header + 8, &sum, 8);
        }
        area.v.WriteBytes(offset, e.data(), e.size());
        ASSERT_EQ(area.OpenReadOnly(), api::kOk);
        std::vector<SmsLsn> lsns;
        std::vector<Bytes> payloads;
        SmsLsn end = 0;
        ASSERT_EQ(area.Scan(1, &lsns, &end, &payloads), api::kOk) << field << " " << value;
        EXPECT_LE(lsns.size(), appended.size() + 1);
        EXPECT_NE(end, kMlLsnNone);
        for (size_t i = 0; i < lsns.size() && i < victim; ++i) {
            EXPECT_EQ(payloads[i], Payload(500 + 2000 * i, uint8_t(i)));
        }
    }
}

TEST(LogEnd, DiscardLsnLeavesNothingToScan) {
    LogArea area;
    ASSERT_TRUE(area.v.ok());
    area.control.startLsn = 2;
    area.control.endLsn = 2;
    PutControl(area.v, area.place, area.control, area.control);
    LogWriter w(area.place, area.control, 2);
    w.Append(Payload(10, 1));
    w.Append(Payload(10, 2), 3);
    PutBytes(area.v, w);
    ASSERT_EQ(area.Open(false, kMlOpenChecksums), api::kOk);
    std::vector<SmsLsn> lsns;
    SmsLsn end = 0;
    ASSERT_EQ(area.Scan(2, &lsns, &end), api::kOk);
    EXPECT_EQ(lsns.size(), 2u);
    SmsLsn discard = 0;
    ASSERT_EQ(area.log->GetDiscardLogLsn(2, &discard), api::kOk);
    // This is the start one cycle later: the same page 2, but above the LSNs of the entries
    // written in cycle 0.
    EXPECT_EQ(discard, MlMakeLsn(1, 2));
    EXPECT_EQ(area.log->GetDiscardLogLsn(1, &discard), api::kNtInvalidParameter);
    ASSERT_EQ(area.log->SetEndOfLog(MlMakeLsn(1, 2)), api::kOk);
    EXPECT_EQ(area.log->GetState(), MlState::Started);
    EXPECT_EQ(area.log->EndLsn(), MlMakeLsn(1, 2));
    EXPECT_EQ(area.log->DurableLsn(), MlMakeLsn(1, 2));
    // The old cycle counts as used up to its last page, so the wrap is at 16, the page count.
    EXPECT_EQ(area.log->WrapLsn(), MlMakeLsn(0, 16));
    // Every entry is a cycle behind: a scan from the new end finds none.
    ASSERT_EQ(area.Scan(MlMakeLsn(1, 2), &lsns, &end), api::kOk);
    EXPECT_TRUE(lsns.empty());
    EXPECT_EQ(end, MlMakeLsn(1, 2));
    EXPECT_EQ(area.log->SetEndOfLog(MlMakeLsn(1, 17)), api::kNtInvalidParameter);
}

TEST(LogEnd, FreshLogIsStartedByItsEnd) {
    LogArea area;
    ASSERT_TRUE(area.v.ok());
    SmsLsn base = MlMakeLsn(4, 9);
    ASSERT_EQ(area.Open(true, kMlOpenChecksums, &base), api::kOk);
    // The base is both read and written: the create moves it on by one cycle, keeps the page, and
    // starts the log there. Unlike a create without a base, it leaves the log fresh until an end
    // is set.
    EXPECT_EQ(base, MlMakeLsn(5, 9));
    EXPECT_EQ(area.log->GetState(), MlState::Fresh);
    EXPECT_EQ(area.log->StartLsn(), MlMakeLsn(5, 9));
    SmsLsn discard = 0;
    ASSERT_EQ(area.log->GetDiscardLogLsn(MlMakeLsn(5, 9), &discard), api::kOk);
    // A fresh log holds nothing to discard, so its start comes back as it is and not a cycle
    // later.
    EXPECT_EQ(discard, MlMakeLsn(5, 9));
    std::vector<SmsLsn> lsns;
    SmsLsn end = 0;
    ASSERT_EQ(area.Scan(MlMakeLsn(5, 9), &lsns, &end), api::kOk);
    EXPECT_EQ(end, MlMakeLsn(5, 9));
    ASSERT_EQ(area.log->SetEndOfLog(MlMakeLsn(5, 9)), api::kOk);
    EXPECT_EQ(area.log->GetState(), MlState::Started);
    EXPECT_EQ(area.log->ControlArea().Flags & kMlFlagFresh, 0u);
    ASSERT_EQ(area.OpenReadOnly(), api::kOk);
    // The reopened log is not fresh, so the cleared flag reached the control pages, along with the
    // start.
    EXPECT_EQ(area.log->GetState(), MlState::Opened);
    EXPECT_EQ(area.log->StartLsn(), MlMakeLsn(5, 9));
}

TEST(LogAppend, EntriesPlacedByTheWrapRulesAndReadBack) {
    LogArea area;
    ASSERT_TRUE(area.v.ok());
    ASSERT_EQ(area.Open(true, kMlOpenChecksums), api::kOk);
    // Start at page 10 so that the end wraps within a short area.
    const SmsLsn restart = 0;
    SmsLsn moved = 0;
    ASSERT_EQ(area.log->MlLogAdvanceLogStart(10, &restart, &moved), api::kOk);
    EXPECT_EQ(moved, 10u);
    // The start cannot move back, and a move without a restart LSN is refused with another status.
    EXPECT_EQ(area.log->MlLogAdvanceLogStart(9, &restart, nullptr), api::kNtInvalidParameter);
    EXPECT_EQ(area.log->MlLogAdvanceLogStart(11, nullptr, nullptr), api::kNtInvalidDeviceState);
    ASSERT_EQ(area.log->SetEndOfLog(10), api::kOk);
    struct Step {
        uint32_t payload;
        SmsLsn lsn;  // kMlLsnNone: refused
        SmsLsn endAfter;
    };
    // 4096-byte pages: 0xB0 header, so 3900 bytes take one page, 5000 two.
    const Step steps[] = {
        {3900, 10, 11},
        {5000, 11, 13},
        {5000, 13, 15},
        {5000, MlMakeLsn(1, 0), MlMakeLsn(1, 2)},  // does not fit before 16: early wrap
        {8000, MlMakeLsn(1, 2), MlMakeLsn(1, 4)},
        {8000, MlMakeLsn(1, 4), MlMakeLsn(1, 6)},
        {8000, MlMakeLsn(1, 6), MlMakeLsn(1, 8)},
        {8000, MlMakeLsn(1, 8), MlMakeLsn(1, 10)},  // ends at the start's page
        {100, kMlLsnNone, MlMakeLsn(1, 10)},        // full
    };
    std::vector<SmsLsn> written;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.payload);
        Bytes entry(size_t{refs3_test::EntryPages(s.payload)} * kPage);
        // The seed is the index among the written entries. The refused step comes last, so this
        // equals the step's index, which the final loop relies on.
        const Bytes payload = Payload(s.payload, uint8_t(written.size()));
        SmsLsn lsn = 0;
        const Result st = area.log->WriteLogRecord(nullptr, entry.data(), uint32_t(entry.size()),
                                                   payload.data(), s.payload, &lsn);
        EXPECT_EQ(lsn, s.lsn);
        EXPECT_EQ(st, s.lsn == kMlLsnNone ? api::kNtLogAreaFull : api::kOk);
        EXPECT_EQ(area.log->EndLsn(), s.endAfter);
        if (st == api::kOk) {
            written.push_back(lsn);
            EXPECT_EQ(area.log->DurableLsn(), s.endAfter);
            // The writer's own checksum agrees with what reached the device.
            const Bytes onDisk =
                area.v.ReadBytes((area.place.firstPage + MlLsnPage(lsn)) * kPage, entry.size());
            uint64_t stored = 0;
            std::memcpy(&stored, onDisk.data() + 0x80, 8);
            EXPECT_EQ(stored, refs3_test::LogChecksum(onDisk.data(), onDisk.size(), 0x80));
        }
    }
    // Cycle 0 stopped being used at page 15, because the two-page entry did not fit there. After
    // an exact fill the wrap would be at 16.
    EXPECT_EQ(area.log->WrapLsn(), MlMakeLsn(0, 15));
    // A new open scans them all back, across the wrap.
    ASSERT_EQ(area.OpenReadOnly(), api::kOk);
    std::vector<SmsLsn> lsns;
    std::vector<Bytes> payloads;
    SmsLsn end = 0;
    ASSERT_EQ(area.Scan(10, &lsns, &end, &payloads), api::kOk);
    EXPECT_EQ(lsns, written);
    EXPECT_EQ(end, MlMakeLsn(1, 10));
    for (size_t i = 0; i < payloads.size(); ++i) {
        EXPECT_EQ(payloads[i], Payload(steps[i].payload, uint8_t(i)));
    }
}

// The latest append taken back: an exact fill and an early wrap are undone
// with it.
TEST(LogAppend, TakingBackTheLatestAppend) {
    LogArea area;
    ASSERT_TRUE(area.v.ok());
    ASSERT_EQ(area.Open(true, kMlOpenChecksums), api::kOk);
    const SmsLsn restart = 0;
    ASSERT_EQ(area.log->MlLogAdvanceLogStart(10, &restart, nullptr), api::kOk);
    ASSERT_EQ(area.log->SetEndOfLog(10), api::kOk);
    // The check inside is an EXPECT because the lambda returns a value, and the fatal ASSERT
    // macros need a void function.
    auto append = [&](uint32_t pages) {
        Bytes entry(size_t{pages} * kPage);
        SmsLsn lsn = 0;
        EXPECT_EQ(
            area.log->WriteLogRecord(nullptr, entry.data(), uint32_t(entry.size()), "r", 1, &lsn),
            api::kOk);
        return lsn;
    };
    EXPECT_EQ(append(2), 10u);
    EXPECT_EQ(append(2), 12u);
    // The answer follows from the arguments: 14 + 2 reaches the end of the 16 pages and gives page
    // 0 of the next cycle, while 3 + 2 gives 5, although page 3 lies before the start.
    EXPECT_EQ(area.log->GetNextRecordLsn(14, 2), MlMakeLsn(1, 0));
    EXPECT_EQ(area.log->GetNextRecordLsn(3, 2), 5u);
    EXPECT_EQ(append(2), 14u);  // fills the area exactly
    EXPECT_EQ(area.log->EndLsn(), MlMakeLsn(1, 0));
    EXPECT_EQ(area.log->WrapLsn(), MlMakeLsn(0, 16));
    // Takes the page count, the LSN to take back and the one before it, which becomes the last LSN
    // again.
    ASSERT_EQ(area.log->LogDeallocateSpace(2, 14, 12), api::kOk);
    EXPECT_EQ(area.log->EndLsn(), 14u);
    EXPECT_EQ(area.log->LastLsn(), 12u);
    EXPECT_EQ(area.log->WrapLsn(), kMlLsnNone);
    EXPECT_EQ(append(1), 14u);
    EXPECT_EQ(append(2), MlMakeLsn(1, 0));  // does not fit before 16
    EXPECT_EQ(area.log->WrapLsn(), 15u);
    ASSERT_EQ(area.log->LogDeallocateSpace(2, MlMakeLsn(1, 0), 14), api::kOk);
    // The end returns to 15, the page the wrap had skipped, and not to page 0 of cycle 1, so that
    // page can be used again.
    EXPECT_EQ(area.log->EndLsn(), 15u);
    EXPECT_EQ(area.log->WrapLsn(), kMlLsnNone);
}

TEST(LogAppend, RefusedWhereNothingMayBeWritten) {
    LogArea area;
    ASSERT_TRUE(area.v.ok());
    // The create leaves valid control pages on the device, without which the read-only open would
    // be refused.
    ASSERT_EQ(area.Open(true, kMlOpenChecksums), api::kOk);
    ASSERT_EQ(area.OpenReadOnly(), api::kOk);
    Bytes entry(kPage);
    SmsLsn lsn = 0;
    const Bytes before = area.Area();
    EXPECT_EQ(area.log->WriteLogRecord(nullptr, entry.data(), kPage, "x", 1, &lsn),
              api::kNtInvalidDeviceState);
    EXPECT_EQ(lsn, kMlLsnNone);
    const SmsLsn restart = 0;
    EXPECT_EQ(area.log->MlLogAdvanceLogStart(2, &restart, nullptr), api::kNtInvalidDeviceState);
    EXPECT_EQ(area.Area(), before);
    // A started log refuses a payload that does not fit its entry.
    ASSERT_EQ(area.Open(true, kMlOpenChecksums), api::kOk);
    // The payload needs 176 bytes of header in front of it, so 4096 bytes do not fit one page; the
    // earlier snapshot just supplies enough bytes.
    EXPECT_EQ(area.log->WriteLogRecord(nullptr, entry.data(), kPage, before.data(), kPage, &lsn),
              api::kNtBufferTooSmall);
    // A volume in its failed state takes no control write.
    area.v.fs->SetVolumeOptions(kRefs3OptionFailed);
    const Bytes controls = area.Controls();
    EXPECT_EQ(area.log->MlLogAdvanceLogStart(2, &restart, nullptr), api::kNtVolumeDismounted);
    EXPECT_EQ(area.Controls(), controls);
    // The refused advance leaves the start in memory unchanged too, not just the control pages.
    EXPECT_EQ(area.log->StartLsn(), 1u);
}

TEST(LogSpace, UsedPercentageAndFreeBytes) {
    LogArea area(20);
    ASSERT_TRUE(area.v.ok());
    ASSERT_EQ(area.Open(true, kMlOpenChecksums), api::kOk);
    ASSERT_EQ(area.log->SetEndOfLog(11), api::kOk);
    // Start 1, end 11 of 20 pages: half in use.
    EXPECT_EQ(area.log->LogGetLogUsedPercentage(), 50);
    uint64_t free = 0;
    EXPECT_FALSE(area.log->GetLogInfo(nullptr, nullptr, nullptr, &free));
    EXPECT_EQ(free, 10u * kPage);
    // After a wrap: start 1 (cycle 0), end page 0 of cycle 1 with the wrap
    // at 20: all 19 pages from the start in use.
    ASSERT_EQ(area.log->SetEndOfLog(MlMakeLsn(1, 0)), api::kOk);
    // 19 of 20 pages is 95 percent; page 0, which lies before the start, is the one not counted.
    EXPECT_EQ(area.log->LogGetLogUsedPercentage(), 95);
}

}  // namespace
