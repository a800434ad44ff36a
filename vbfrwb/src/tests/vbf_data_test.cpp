// Tagged data files and list files: the bytes as stored, the refusals of
// short and damaged files, and saves cut after their k-th change.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "vbfrwb/src/tests/vbf_kit.h"
#include "vbfrwb/src/vbfexp.h"
#include "vbfrwb/src/vbfhdr.h"

namespace {

using vbftest::Cut;
using vbftest::Log;
using vbftest::MemFile;
using vbftest::Sum;
using vbftest::U32;

// One record or list item with its own copy of the bytes. A std::string can hold zero bytes, and
// the defaulted comparison lets whole vectors be checked with one EXPECT_EQ.
struct Rec {
    uint32_t tag;
    std::string data;
    bool operator==(const Rec&) const = default;
};

class VbfDataTest : public ::testing::Test {
protected:
    // Runs after each test, so a test has to destroy the readers and writers it opened before it
    // returns; a failed open or load that kept memory shows up here too.
    void TearDown() override { EXPECT_EQ(m_mem.InUse(), 0u) << "memory left behind"; }

    // Writes the records and the end of a tagged data file.
    uint32_t Write(MemFile* f, const std::vector<Rec>& recs) {
        // Returns the first failing code. Finalize runs only after every record went in, while
        // Destroy runs on both paths, so a writer cut halfway still gives its memory back.
        VBF::VbfDataFile* w = nullptr;
        uint32_t rc = VBF::CreateDataFile(m_mem.get(), &m_log, f, &w);
        if (rc != 0) {
            return rc;
        }
        for (const Rec& r : recs) {
            VBF::VbfTagData d{r.tag, r.data.data(), uint32_t(r.data.size())};
            if ((rc = w->AddData(&d)) != 0) {
                break;
            }
        }
        if (rc == 0) {
            rc = w->Finalize();
        }
        w->Destroy();
        return rc;
    }

    // Every record up to the end record; the first failure, or 0.
    uint32_t Read(MemFile* f, std::vector<Rec>* out) {
        out->clear();
        VBF::VbfDataFile* r = nullptr;
        uint32_t rc = VBF::OpenDataFile(m_mem.get(), &m_log, f, &r);
        if (rc != 0) {
            // A failed open must hand out no object, since the caller has nothing to destroy on
            // this path.
            EXPECT_EQ(r, nullptr);
            return rc;
        }
        // The open has already loaded the first record, so the loop takes the current record
        // before it asks for the next one. Calling LoadNext first would lose record 0.
        while (!r->IsEOF()) {
            VBF::VbfTagData d{};
            r->GetData(&d);
            // The bytes are copied because the records in out outlive the reader, which is
            // destroyed below.
            out->push_back({d.tag, std::string(static_cast<const char*>(d.data), d.size)});
            // Records read before the failure stay in out; the damage tests count them to see
            // where the reader stopped.
            if ((rc = r->LoadNext()) != 0) {
                break;
            }
        }
        r->Destroy();
        return rc;
    }

    vbftest::Memory m_mem;
    Log m_log;
};

// A plain record, an empty one, and a long one whose tag has four different bytes, so a wrong byte
// order shows. Stored sizes are 17, 9 and 1009 bytes; with 9 for the end record and 512 for the
// footer the file has 1556.
const std::vector<Rec> kRecs = {{7, "template"}, {1, ""}, {0x12345678, std::string(1000, 'x')}};

// The footer of a tagged data file as it must be stored.
std::vector<uint8_t> DataFooter(uint32_t version = 1) {
    std::vector<uint8_t> f(512, 0);
    std::memcpy(f.data(), "FBVD", 4);
    f[4] = uint8_t(version);
    // The sum is taken while byte 8 is still 0, so the checksum byte counts as zero in its own
    // sum. Fill in every other field before this line.
    f[8] = Sum(f, 0, 512);
    return f;
}

TEST_F(VbfDataTest, RecordsAndFooterAreStoredByteForByte) {
    // The old content is longer than the 1556 bytes to be written, so any 0xEE left behind the new
    // footer fails the comparison.
    MemFile f(std::vector<uint8_t>(3000, 0xEE));  // an old file is cut to nothing
    ASSERT_EQ(Write(&f, kRecs), 0u);
    std::vector<uint8_t> want;
    for (const Rec& r : kRecs) {
        // A record header is 9 bytes: tag at 0, data size at 4, and at 8 the sum of the first
        // eight bytes modulo 256. For tag 7 with 8 data bytes that is 7 + 8 = 0x0F; for tag
        // 0x12345678 with 1000 bytes the sum 511 is stored as 0xFF.
        uint8_t h[9] = {};
        std::memcpy(h, &r.tag, 4);
        const uint32_t n = uint32_t(r.data.size());
        std::memcpy(h + 4, &n, 4);
        for (int i = 0; i < 8; ++i) {
            h[8] = uint8_t(h[8] + h[i]);
        }
        want.insert(want.end(), h, h + 9);
        want.insert(want.end(), r.data.begin(), r.data.end());
    }
    // The end record is a header with tag 0 and size 0, whose checksum is therefore 0 as well.
    want.insert(want.end(), 9, 0);
    const auto footer = DataFooter();
    want.insert(want.end(), footer.begin(), footer.end());
    EXPECT_EQ(f.bytes, want);

    std::vector<Rec> back;
    const uint64_t writes = f.writes;
    EXPECT_EQ(Read(&f, &back), 0u);
    EXPECT_EQ(back, kRecs);
    EXPECT_EQ(f.writes, writes) << "a reader wrote";
}

TEST_F(VbfDataTest, RecordWithoutDataPointerIsZeroHeaderAndZeroBytes) {
    MemFile f;
    VBF::VbfDataFile* w = nullptr;
    ASSERT_EQ(VBF::CreateDataFile(m_mem.get(), &m_log, &f, &w), 0u);
    // The size says 4 but there is no data to take. The writer stores a 9-byte header of zeros,
    // without the tag 5, and then 4 zero bytes: 13 in all. There is no Finalize here, so no end
    // record or footer follows.
    VBF::VbfTagData d{5, nullptr, 4};
    ASSERT_EQ(w->AddData(&d), 0u);
    // The refused call must add no bytes either, which the exact comparison below covers.
    EXPECT_EQ(w->AddData(nullptr), 0x210A6u);
    w->Destroy();
    EXPECT_EQ(f.bytes, std::vector<uint8_t>(13, 0));
}

TEST_F(VbfDataTest, OpeningShortAndForeignFiles) {
    // An end record and a footer, 9 + 512 = 521 bytes, make a file without records.
    std::vector<uint8_t> endOnly(9, 0);
    const auto footer = DataFooter();
    endOnly.insert(endOnly.end(), footer.begin(), footer.end());
    ASSERT_EQ(endOnly.size(), 521u);
    {
        MemFile f(endOnly);
        VBF::VbfDataFile* r = nullptr;
        ASSERT_EQ(VBF::OpenDataFile(m_mem.get(), &m_log, &f, &r), 0u);
        EXPECT_TRUE(r->IsEOF());
        // The fields start out nonzero, so the zeros expected below prove that GetData writes them
        // at the end record.
        VBF::VbfTagData d{1, &d, 1};
        r->GetData(&d);
        EXPECT_EQ(d.tag, 0u);
        EXPECT_EQ(d.size, 0u);
        r->Destroy();
    }
    {
        MemFile f(std::vector<uint8_t>(511, 0));
        // The pointer starts as a non-null junk value that is never followed; finding it null
        // afterwards shows that the failing open cleared it.
        VBF::VbfDataFile* r = reinterpret_cast<VBF::VbfDataFile*>(&f);
        EXPECT_EQ(VBF::OpenDataFile(m_mem.get(), &m_log, &f, &r), 0x210B8u);
        EXPECT_EQ(r, nullptr);
    }
    // Any footer byte changed but the checksum makes the file foreign; the
    // version may change when the checksum follows.
    for (size_t at : {size_t(0), size_t(3), size_t(9), size_t(12), size_t(13), size_t(511)}) {
        auto b = endOnly;
        b[9 + at] ^= 0x01;
        MemFile f(b);
        std::vector<Rec> back;
        EXPECT_EQ(Read(&f, &back), 0x20022u) << "footer byte " << at;
    }
    {
        auto b = endOnly;
        b[9 + 4] = 7;
        // The old checksum has to be zeroed first, or it would be counted in the new sum.
        b[9 + 8] = 0;
        b[9 + 8] = Sum(b, 9, 512);
        MemFile f(b);
        std::vector<Rec> back;
        EXPECT_EQ(Read(&f, &back), 0u);
    }
    EXPECT_EQ(VBF::OpenDataFile(nullptr, &m_log, nullptr, nullptr), 0x210A6u);
}

TEST_F(VbfDataTest, DamagedRecordsAreRefusedWhereverTheyStart) {
    MemFile good;
    ASSERT_EQ(Write(&good, kRecs), 0u);
    // With kRecs the records start at 0, 17 and 26. The data area, end record included, is 1556 -
    // 512 = 1044 bytes long.
    const size_t second = 9 + kRecs[0].data.size();
    const size_t third = second + 9;
    const size_t dataEnd = good.bytes.size() - 512;
    struct Case {
        const char* what;
        size_t at;      // record start
        uint32_t size;  // new size field
        bool fixSum;    // header checksum made to agree
        bool flipSum = false;
    };
    // The first case keeps the true size 0, so only the checksum is off. The sizes are worked from
    // the 1044 bytes: at offset 0 at most 1035 fit behind the header, and the case asks for 1036.
    // At offset 26 a size of 1034 looks small enough, but the data would end at 26 + 9 + 1034 =
    // 1069, 25 bytes inside the footer. The huge size at 17 would wrap to an end of 10 in 32-bit
    // arithmetic and seem to fit.
    const Case cases[] = {
        {"checksum wrong", second, 0, true, true},
        {"size past the data area, first record", 0, uint32_t(dataEnd - 9 + 1), true},
        {"size past the data area, later record", third, uint32_t(dataEnd), true},
        // Smaller than the data area, but the record would run into the
        // footer from where it starts.
        {"record into the footer", third, uint32_t(dataEnd - 9 - 1), true},
        {"huge size", second, 0xFFFFFFF0u, true},
    };
    for (const Case& c : cases) {
        auto b = good.bytes;
        std::memcpy(b.data() + c.at + 4, &c.size, 4);
        // With the checksum made to agree again, the size check alone has to refuse the record.
        if (c.fixSum) {
            b[c.at + 8] = Sum(b, c.at, 8);
        }
        // This must follow the recalculation above, which would otherwise undo the flip.
        if (c.flipSum) {
            b[c.at + 8] ^= 0x40;
        }
        MemFile f(b);
        std::vector<Rec> back;
        EXPECT_EQ(Read(&f, &back), 0x20022u) << c.what;
        // No record is handed out from the damaged one on.
        const size_t before = c.at == 0 ? 0 : c.at == second ? 1 : 2;
        // Damage in the first record already fails the open, so none is read; damage at 17 leaves
        // one readable record, and damage at 26 leaves two.
        EXPECT_EQ(back.size(), before) << c.what;
    }
    // Records that fill the data area without an end record: the reader
    // stops at the footer instead of taking it for a record.
    {
        auto b = good.bytes;
        // Cuts out the 9 bytes just before the footer, which are the end record; the footer itself
        // stays valid.
        b.erase(b.begin() + long(dataEnd - 9), b.begin() + long(dataEnd));
        MemFile f(b);
        std::vector<Rec> back;
        EXPECT_EQ(Read(&f, &back), 0x20022u);
        EXPECT_EQ(back, kRecs);
    }
}

TEST_F(VbfDataTest, FailedLoadKeepsTheCurrentRecord) {
    MemFile f;
    ASSERT_EQ(Write(&f, kRecs), 0u);
    VBF::VbfDataFile* r = nullptr;
    ASSERT_EQ(VBF::OpenDataFile(m_mem.get(), &m_log, &f, &r), 0u);
    // From here on reads of the file fail, until the value -1 lifts the failure again.
    f.failReadsAfter = 0;
    EXPECT_EQ(r->LoadNext(), 0xA0001002u);  // the file's own code
    VBF::VbfTagData d{};
    r->GetData(&d);
    EXPECT_EQ(d.tag, 7u);
    EXPECT_EQ(std::string(static_cast<const char*>(d.data), d.size), "template");
    f.failReadsAfter = -1;
    // The failed call did not move the reader on, so the same call repeated loads the second
    // record, tag 1, and skips nothing.
    EXPECT_EQ(r->LoadNext(), 0u);
    r->GetData(&d);
    EXPECT_EQ(d.tag, 1u);
    r->Destroy();
    EXPECT_FALSE(m_log.errors.empty());
}

// A writer cut after its k-th change leaves a file that reads back whole or
// is refused; with no change at all the old file stays.
TEST_F(VbfDataTest, CutWriterNeverLeavesAFileThatReadsWrong) {
    MemFile old;
    ASSERT_EQ(Write(&old, {{9, "old"}}), 0u);
    for (bool torn : {false, true}) {
        // The number of changes a write needs is not fixed here. k grows until a write gets
        // through uncut, which ends the loop; the bound at the bottom stops a writer that never
        // succeeds.
        for (int64_t k = 0;; ++k) {
            MemFile f(old.bytes);
            Cut cut{k, torn};
            f.cut = &cut;
            const uint32_t wrote = Write(&f, kRecs);
            // The cut must be lifted before the file is read back, so that the reader is judged by
            // the stored bytes alone.
            f.cut = nullptr;
            std::vector<Rec> back;
            const uint32_t read = Read(&f, &back);
            // A write that reports success was not reached by the cut, so all records have to be
            // there.
            if (wrote == 0) {
                EXPECT_EQ(read, 0u);
                EXPECT_EQ(back, kRecs);
                break;
            }
            if (k == 0 && !torn) {
                EXPECT_EQ(f.bytes, old.bytes) << "nothing was written, nothing changed";
            }
            // A torn last write may still have put the whole footer down:
            // then every record is there too.
            if (read == 0 && back != kRecs) {
                EXPECT_EQ(back, (std::vector<Rec>{{9, "old"}})) << "k=" << k;
                EXPECT_EQ(k, 0) << "only an untouched file reads as the old one";
            }
            ASSERT_LT(k, 100);
        }
    }
}

// --- list files ---

class VbfListTest : public VbfDataTest {
protected:
    std::vector<uint8_t> SaveList(const std::vector<Rec>& items) {
        // df is a local object, so its destructor has to release the list before TearDown counts
        // the memory in use.
        VBF::VrdDataFile df(m_mem.get(), &m_log, nullptr);
        EXPECT_EQ(df.Init(), 0u);
        for (const Rec& r : items) {
            EXPECT_EQ(df.GetList()->Add(r.tag, uint32_t(r.data.size()), r.data.data()), 0u);
        }
        MemFile f;
        EXPECT_EQ(df.Save(&f), 0u);
        return f.bytes;
    }

    uint32_t LoadList(const std::vector<uint8_t>& bytes, std::vector<Rec>* out) {
        out->clear();
        VBF::VrdDataFile df(m_mem.get(), &m_log, nullptr);
        MemFile f(bytes);
        const uint32_t rc = df.Open(&f);
        // Checked on every load, failed ones included: opening a list must not write to the file.
        EXPECT_EQ(f.writes, 0u);
        if (rc != 0) {
            EXPECT_EQ(df.GetList(), nullptr);
            return rc;
        }
        for (uint32_t i = 0; i < df.GetList()->GetNumberOfItems(); ++i) {
            uint32_t tag = 0;
            uint32_t n = 0;
            const void* data = nullptr;
            df.GetList()->Get(i, &tag, &n, &data);
            out->push_back({tag, std::string(static_cast<const char*>(data), n)});
        }
        return 0;
    }
};

std::vector<uint8_t> ListFooter() {
    std::vector<uint8_t> f(512, 0);
    std::memcpy(f.data(), "VRDN", 4);
    // Summed with byte 8 still 0, as in DataFooter. This footer differs in its magic and has no
    // version byte set.
    f[8] = Sum(f, 0, 512);
    return f;
}

TEST_F(VbfListTest, ItemsPaddingAndFooterAreStoredByteForByte) {
    // The explicit length 13 is needed because the text starts with zero bytes; without it the
    // string would be empty. The odd length also shows that the next item follows directly, with
    // no alignment.
    const std::vector<Rec> items = {{3, std::string("\0\0\0\0/a/b\0\0\0\0\0", 13)}, {1, ""}};
    const auto b = SaveList(items);
    std::vector<uint8_t> want;
    for (const Rec& r : items) {
        // An item head is three 32-bit numbers: the length including these 12 bytes, a zero, and
        // the tag. The two items here store the lengths 25 and 12.
        const uint32_t head[3] = {uint32_t(r.data.size() + 12), 0, r.tag};
        const auto* p = reinterpret_cast<const uint8_t*>(head);
        want.insert(want.end(), p, p + 12);
        want.insert(want.end(), r.data.begin(), r.data.end());
    }
    // A zero length ends the list: 25 + 12 + 4 = 41 bytes, which the next line pads with zeros to
    // a full sector.
    want.insert(want.end(), 4, 0);
    want.resize(512, 0);
    const auto footer = ListFooter();
    want.insert(want.end(), footer.begin(), footer.end());
    EXPECT_EQ(b, want);

    std::vector<Rec> back;
    EXPECT_EQ(LoadList(b, &back), 0u);
    EXPECT_EQ(back, items);
}

TEST_F(VbfListTest, SizesAtTheSectorEdges) {
    // 508 bytes of items and the terminator fill one sector exactly.
    const auto full = SaveList({{1, std::string(496, 'a')}});
    EXPECT_EQ(full.size(), 1024u);
    EXPECT_EQ(U32(full, 508), 0u);
    EXPECT_EQ(std::memcmp(full.data() + 512, "VRDN", 4), 0);
    // One byte more gives 12 + 497 + 4 = 513 bytes, which takes two data sectors and the footer: 3
    // * 512 = 1536.
    EXPECT_EQ(SaveList({{1, std::string(497, 'a')}}).size(), 1536u);

    std::vector<Rec> back;
    // A lone footer, with no data sector and no terminator, loads as an empty list. Saving an
    // empty list still writes one sector for the terminator before the footer.
    EXPECT_EQ(LoadList(ListFooter(), &back), 0u);
    EXPECT_TRUE(back.empty());
    EXPECT_EQ(SaveList({}).size(), 1024u);

    // Cleared so that the last check judges only the three refusals that follow.
    m_log.errors.clear();
    EXPECT_EQ(LoadList(std::vector<uint8_t>(511, 0), &back), 0x210B8u);
    auto foreign = ListFooter();
    foreign[1] = 'X';
    EXPECT_EQ(LoadList(foreign, &back), 0x210B8u);
    auto badSum = ListFooter();
    badSum[100] = 1;
    EXPECT_EQ(LoadList(badSum, &back), 0x210B8u);
    EXPECT_TRUE(m_log.errors.empty()) << "a file that is no list is not an error to log";
}

TEST_F(VbfListTest, DamagedItemLengthsAreRefused) {
    const auto good = SaveList({{1, "abc"}, {2, "defgh"}});
    const size_t second = 15;
    struct Case {
        const char* what;
        size_t at;
        uint32_t value;
    };
    // The items take 15 and 17 bytes, so the terminator lies at 32 in a data area of 512. A length
    // of 11 is below the 12-byte head. A length of 512 from offset 15 ends at 527. A length of 480
    // from offset 32 ends exactly at 512 and leaves no room for a terminator.
    const Case cases[] = {
        {"size below the head", 0, 11},
        {"size past the data area", second, 512},
        {"size far past the file", second, 0xFFFFFFF0u},
        {"terminator missing: items up to the footer", 32, 480},
    };
    for (const Case& c : cases) {
        auto b = good;
        std::memcpy(b.data() + c.at, &c.value, 4);
        std::vector<Rec> back;
        EXPECT_EQ(LoadList(b, &back), 0x20022u) << c.what;
    }
    // A failed load leaves what was in the list.
    VBF::VrdDataList list(m_mem.get(), &m_log);
    ASSERT_EQ(list.Add(9, 2, "zz"), 0u);
    // The damage sits in the second item, so the loader has passed a sound first item when it
    // fails; that item must not be added to the list.
    auto b = good;
    const uint32_t bad = 11;
    std::memcpy(b.data() + second, &bad, 4);
    MemFile f(b);
    EXPECT_EQ(list.Load(&f), 0x20022u);
    EXPECT_EQ(list.GetNumberOfItems(), 1u);
    EXPECT_EQ(list.Load(nullptr), 0x210A6u);
}

TEST_F(VbfListTest, ListOperations) {
    VBF::VrdDataList list(m_mem.get(), nullptr);
    // Nonzero start values, so the zeros and the null below prove that Get resets its outputs for
    // an index past the end.
    uint32_t tag = 1;
    uint32_t n = 1;
    const void* data = &tag;
    list.Get(0, &tag, &n, &data);
    EXPECT_EQ(tag, 0u);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(list.CalcSize(), 4u);
    ASSERT_EQ(list.Add(1, 3, "one"), 0u);
    ASSERT_EQ(list.Add(2, 0, nullptr), 0u);
    ASSERT_EQ(list.Add(3, 5, "three"), 0u);
    // The terminator's 4 bytes plus a 12-byte head and the data of each item: 4 + 15 + 12 + 17 =
    // 48.
    EXPECT_EQ(list.CalcSize(), 4u + 15 + 12 + 17);
    // Delete takes an index, not a tag. Index 7 does not exist and changes nothing; index 1
    // removes the item with tag 2, and tag 3 moves down into its place.
    list.Delete(7);
    list.Delete(1);
    ASSERT_EQ(list.GetNumberOfItems(), 2u);
    list.Get(1, &tag, &n, &data);
    EXPECT_EQ(tag, 3u);
    EXPECT_EQ(std::string(static_cast<const char*>(data), n), "three");
    // Outputs that the caller does not want may be null.
    list.Get(0, nullptr, nullptr, &data);
    EXPECT_EQ(std::memcmp(data, "one", 3), 0);
    ASSERT_EQ(list.Add(4, 1, "x"), 0u);
    list.Get(2, &tag, nullptr, nullptr);
    EXPECT_EQ(tag, 4u);
    list.DeleteAll();
    EXPECT_EQ(list.GetNumberOfItems(), 0u);
    EXPECT_EQ(list.CalcSize(), 4u);
}

TEST_F(VbfListTest, TraceShowsItemsAndFooter) {
    VBF::VrdDataFile df(m_mem.get(), &m_log, nullptr);
    ASSERT_EQ(df.Init(), 0u);
    // The dump prints 16 bytes a row, so 17 bytes force a second row with the single value 67. The
    // size shown is 12 + 17 = 29, or 0x1d.
    ASSERT_EQ(df.GetList()->Add(0x21, 17, "0123456789abcdefg"), 0u);
    df.TraceInfo();
    const auto& t = m_log.traces;
    // Compares whole lines, so the column spacing of the trace is part of what is tested.
    auto has = [&](const std::string& line) {
        return std::find(t.begin(), t.end(), line) != t.end();
    };
    EXPECT_TRUE(has("Magic:             0x4e445256"));
    EXPECT_TRUE(has("----------- Part 000 ------------"));
    EXPECT_TRUE(has("Size:              0x0000001d"));
    EXPECT_TRUE(has("Tag:               0x00000021"));
    EXPECT_TRUE(
        has("Data::              30  31  32  33  34  35  36  37  38  39  61  62  63  64  "
            "65  66"));
    EXPECT_TRUE(has("67"));
}

// A save over an old list of the same length, cut after its k-th change:
// the file reads as the old list (nothing written), as the new one, or not
// at all; never as a mixture.
TEST_F(VbfListTest, CutSaveNeverReadsAsAMixedList) {
    // Both lists have the same tags and lengths, so heads and data lie at the same offsets. A
    // half-written file would parse without trouble, and only the footer can give it away.
    const std::vector<Rec> oldItems = {{3, "aaaaaaaa"}, {1, "bbbb"}};
    const std::vector<Rec> newItems = {{3, "AAAAAAAA"}, {1, "BBBB"}};
    const auto old = SaveList(oldItems);
    for (bool torn : {false, true}) {
        for (int64_t k = 0;; ++k) {
            VBF::VrdDataFile df(m_mem.get(), &m_log, nullptr);
            ASSERT_EQ(df.Init(), 0u);
            for (const Rec& r : newItems) {
                ASSERT_EQ(df.GetList()->Add(r.tag, uint32_t(r.data.size()), r.data.data()), 0u);
            }
            MemFile f(old);
            Cut cut{k, torn};
            f.cut = &cut;
            const uint32_t saved = df.Save(&f);
            // The load works on a copy of the bytes in a file of its own, so the cut does not
            // touch it.
            std::vector<Rec> back;
            const uint32_t read = LoadList(f.bytes, &back);
            if (saved == 0) {
                EXPECT_EQ(read, 0u);
                EXPECT_EQ(back, newItems);
                break;
            }
            EXPECT_EQ(saved, 0x20022u);
            if (read == 0 && back != newItems) {
                EXPECT_EQ(back, oldItems) << "k=" << k << " torn=" << torn;
                // Reading as the old list is allowed only if not one byte of the file has changed.
                EXPECT_EQ(f.bytes, old);
            }
            ASSERT_LT(k, 100);
        }
    }
}

}  // namespace
