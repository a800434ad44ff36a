// Templates: the sparse overlay, saving and loading layouts, the checks a
// template read from a file must pass, tracing and the number texts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "archive/arc_errors.h"
#include "vbfrwb/src/tests/vbf_block_kit.h"
#include "vbfrwb/src/vbfexp.h"
#include "vbfrwb/src/vbfhdr.h"
#include "vbfrwb/src/vbftmpl.h"

namespace {

using vbftest::FakePart;
using vbftest::MemFile;
using vbftest::Memory;
using vbftest::RecordingLog;

// One overlay chunk with its own copy of the bytes, so it stays usable after the overlay changes
// or is destroyed.
struct ChunkView {
    uint64_t offset;
    uint32_t length;
    std::vector<uint8_t> bytes;
};

// Walks the overlay in its own order: null asks for the first chunk, each returned chunk asks for
// the next, and null ends the walk. The tests use it to see how writes were split up, which
// ReadBytes does not show.
std::vector<ChunkView> Chunks(VBF::VbfRW* o) {
    std::vector<ChunkView> out;
    uint64_t offset = 0;
    uint32_t length = 0;
    const uint8_t* data = nullptr;
    for (const void* c = o->NextChunk(nullptr, &offset, &length, &data); c != nullptr;
         c = o->NextChunk(c, &offset, &length, &data)) {
        out.push_back({offset, length, std::vector<uint8_t>(data, data + length)});
    }
    return out;
}

// Bytes that count up from `from` and wrap at 256: Seq(200, 512) runs from 200 to 255 and goes on
// at 0. A byte out of place therefore differs from its neighbours.
std::vector<uint8_t> Seq(uint8_t from, size_t n) {
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; ++i) {
        b[i] = uint8_t(from + i);
    }
    return b;
}

class OverlayTest : public ::testing::Test {
protected:
    // A fresh, empty overlay for each test; the log is given too, though these tests do not look
    // at it.
    void SetUp() override { ASSERT_EQ(VBF::CreateRW(m_mem.get(), &m_log, &m_rw), 0u); }
    void TearDown() override { m_rw->Destroy(); }
    Memory m_mem;
    RecordingLog m_log;
    VBF::VbfRW* m_rw = nullptr;
};

TEST_F(OverlayTest, WriteOverAChunkEndAddsOnlyTheUncoveredTail) {
    const auto a = Seq(1, 10);
    ASSERT_EQ(m_rw->WriteBytes(0, a.data(), 10), 0u);
    const auto b = Seq(101, 10);
    // Covers [5, 15) while a chunk holds [0, 10). Bytes 5 to 9 are replaced inside that chunk, and
    // only [10, 15) becomes a new one, so chunks never overlap.
    ASSERT_EQ(m_rw->WriteBytes(5, b.data(), 10), 0u);
    const auto chunks = Chunks(m_rw);
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0].offset, 0u);
    EXPECT_EQ(chunks[0].length, 10u);
    EXPECT_EQ(chunks[1].offset, 10u);
    EXPECT_EQ(chunks[1].length, 5u);
    std::vector<uint8_t> got(15);
    ASSERT_EQ(m_rw->ReadBytes(0, got.data(), got.size()), 0u);
    // 1 to 5 are left from the first write; from offset 5 on the later write wins.
    std::vector<uint8_t> want = {1, 2, 3, 4, 5, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110};
    EXPECT_EQ(got, want);
}

TEST_F(OverlayTest, ReadsZerosInGapsAndPastTheLastChunk) {
    const auto a = Seq(1, 10);
    const auto b = Seq(51, 10);
    // The higher offset is written first so that the order check at the end means something.
    ASSERT_EQ(m_rw->WriteBytes(20, b.data(), 10), 0u);
    ASSERT_EQ(m_rw->WriteBytes(0, a.data(), 10), 0u);
    std::vector<uint8_t> got(30, 0xEE);
    // Reads [5, 35): 5 bytes of the first chunk, 10 zeros for the gap, the 10 bytes at 20, then 5
    // zeros past the last chunk. The 0xEE fill shows that the zeros are really written.
    ASSERT_EQ(m_rw->ReadBytes(5, got.data(), got.size()), 0u);
    std::vector<uint8_t> want;
    want.insert(want.end(), a.begin() + 5, a.end());
    want.insert(want.end(), 10, 0);
    want.insert(want.end(), b.begin(), b.end());
    want.insert(want.end(), 5, 0);
    EXPECT_EQ(got, want);
    // Chunks stay in offset order whatever the order of the writes.
    const auto chunks = Chunks(m_rw);
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0].offset, 0u);
    EXPECT_EQ(chunks[1].offset, 20u);
}

TEST_F(OverlayTest, AWriteAcrossSeveralChunksFillsEveryGap) {
    const auto x = Seq(1, 4);
    ASSERT_EQ(m_rw->WriteBytes(10, x.data(), 4), 0u);
    ASSERT_EQ(m_rw->WriteBytes(20, x.data(), 4), 0u);
    const auto y = Seq(100, 30);
    // Covers [5, 35), around two chunks of 4 bytes. These keep their places and get new contents,
    // and the three uncovered stretches become chunks of their own.
    ASSERT_EQ(m_rw->WriteBytes(5, y.data(), y.size()), 0u);
    const auto chunks = Chunks(m_rw);
    // [5,10) [10,14) [14,20) [20,24) [24,35)
    ASSERT_EQ(chunks.size(), 5u);
    // Each chunk must start where the one before ended, which rules out both holes and overlaps
    // between 5 and 35.
    uint64_t next = 5;
    for (const auto& c : chunks) {
        EXPECT_EQ(c.offset, next);
        next = c.offset + c.length;
    }
    EXPECT_EQ(next, 35u);
    std::vector<uint8_t> got(30);
    ASSERT_EQ(m_rw->ReadBytes(5, got.data(), got.size()), 0u);
    EXPECT_EQ(got, y);
}

TEST_F(OverlayTest, BadArgumentsAreRefused) {
    uint8_t b[4] = {};
    EXPECT_EQ(m_rw->ReadBytes(0, nullptr, 4), kNaBadParam);
    EXPECT_EQ(m_rw->ReadBytes(0, b, 0), kNaBadParam);
    EXPECT_EQ(m_rw->WriteBytes(0, nullptr, 4), kNaBadParam);
    EXPECT_EQ(m_rw->WriteBytes(0, b, 0), kNaBadParam);
    // A range that wraps around the 64-bit offsets.
    EXPECT_EQ(m_rw->WriteBytes(~uint64_t{0} - 1, b, 4), kNaBadParam);
    EXPECT_EQ(m_rw->ReadBytes(~uint64_t{0} - 1, b, 4), kNaBadParam);
    // None of the refused writes left a chunk behind.
    EXPECT_TRUE(Chunks(m_rw).empty());
    EXPECT_EQ(VBF::CreateRW(nullptr, nullptr, nullptr), kNaBadParam);
}

// A layout of `parts` fake parts, placed one after another from sector 63.
struct Built {
    // Owns a layout that SaveTemplate and TraceTemplate only borrow. The parts keep the address of
    // `alive`, so a Built must stay where it is while they live. Declare it after its Memory, so
    // that it is destroyed first.
    VBF::VbfLayout* layout = nullptr;
    int alive = 0;
    Memory* mem = nullptr;
    ~Built() {
        // The parts are objects of their own and must go before the block of memory that holds the
        // pointers to them.
        if (layout != nullptr) {
            for (uint32_t i = 0; i < layout->PartCount; ++i) {
                if (layout->Parts[i].part != nullptr) {
                    layout->Parts[i].part->Destroy();
                }
            }
            mem->get()->Free(layout);
        }
    }
};

// Fills `b` with a layout whose parts differ in size, start, name and byte pattern, so that
// mixed-up entries show. With 0 parts it still describes a disk, of 63 sectors.
void MakeLayout(Memory& mem, uint32_t parts, Built* b) {
    b->mem = &mem;
    b->layout = static_cast<VBF::VbfLayout*>(mem.get()->Malloc(VBF::LayoutBytes(parts), 0));
    std::memset(b->layout, 0, VBF::LayoutBytes(parts));
    VBF::VbfLayout* l = b->layout;
    l->Flags = 0x5A;
    l->SectorSize = 512;
    l->Heads = 16;
    l->Sectors = 63;
    std::memcpy(l->Model, "Model text", 10);
    uint64_t at = 63;
    for (uint32_t i = 0; i < parts; ++i) {
        vbftest::PartitionFields f;
        f.size = 1000 * (i + 1);
        l->Parts[i].part =
            new FakePart(vbftest::PartitionHeader(f), "part" + std::to_string(i) + ".vbf",
                         uint8_t(i + 1), &b->alive);
        l->Parts[i].start = at;
        l->Parts[i].size = f.size;
        // 1008 is 16 heads times 63 sectors, one cylinder, and is left free after each part. Sizes
        // are 1000, 2000 and 3000, so the parts start at 63, 2071 and 5079.
        at += f.size + 1008;
    }
    l->PartCount = parts;
    // `at` has already passed the last gap, so the disk ends 1008 sectors behind its last part:
    // 9087 sectors for three parts. The division rounds down, which gives 9 cylinders.
    l->TotalSectors = at;
    l->Cylinders = at / (16 * 63);
}

TEST(TemplateFileTest, SavedAndLoadedTemplatesGiveTheSameLayoutNamesAndOverlay) {
    Memory mem;
    RecordingLog log;
    Built b;
    MakeLayout(mem, 3, &b);
    VBF::VbfRW* rw = nullptr;
    ASSERT_EQ(VBF::CreateRW(mem.get(), &log, &rw), 0u);
    const auto table = Seq(7, 66);
    // 66 bytes from 446 end exactly at 512, the end of the first sector.
    ASSERT_EQ(rw->WriteBytes(446, table.data(), table.size()), 0u);
    const auto far = Seq(200, 512);
    // An offset of 8 GiB does not fit in 32 bits, so a cut offset would show. It also lies far
    // beyond the disk of 9087 sectors: overlay chunks are kept even where the layout has no room
    // for them.
    ASSERT_EQ(rw->WriteBytes(uint64_t{1} << 33, far.data(), far.size()), 0u);

    MemFile file;
    ASSERT_EQ(VBF::SaveTemplate(mem.get(), &log, &file, rw, b.layout), 0u);

    VBF::VbfRW* ov = nullptr;
    VBF::VbfLayout* l = nullptr;
    char** names = nullptr;
    ASSERT_EQ(VBF::LoadTemplate(mem.get(), &log, &file, &ov, &l, &names), 0u);
    EXPECT_EQ(l->Flags, b.layout->Flags);
    EXPECT_EQ(l->SectorSize, 512u);
    EXPECT_EQ(l->TotalSectors, b.layout->TotalSectors);
    EXPECT_EQ(l->Cylinders, b.layout->Cylinders);
    EXPECT_EQ(l->Heads, 16u);
    EXPECT_EQ(l->Sectors, 63u);
    // Compares the whole 40 bytes of the field, including the zeros after the text.
    EXPECT_EQ(std::memcmp(l->Model, b.layout->Model, 40), 0);
    ASSERT_EQ(l->PartCount, 3u);
    for (uint32_t i = 0; i < 3; ++i) {
        // A template stores the place, size and file name of a part, not the open part. Whoever
        // loads it has to open the files from `names` and fill in these pointers.
        EXPECT_EQ(l->Parts[i].part, nullptr);
        EXPECT_EQ(l->Parts[i].start, b.layout->Parts[i].start);
        EXPECT_EQ(l->Parts[i].size, b.layout->Parts[i].size);
        EXPECT_STREQ(names[i], ("part" + std::to_string(i) + ".vbf").c_str());
    }
    // The list of names ends with a null entry, so it can be walked without the layout.
    EXPECT_EQ(names[3], nullptr);
    const auto chunks = Chunks(ov);
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0].offset, 446u);
    EXPECT_EQ(chunks[0].bytes, table);
    EXPECT_EQ(chunks[1].offset, uint64_t{1} << 33);
    EXPECT_EQ(chunks[1].bytes, far);

    // Each output is made only when asked for.
    VBF::VbfLayout* only = nullptr;
    // A null output pointer means that this output is not wanted; here only the layout is made,
    // and only it must be freed.
    ASSERT_EQ(VBF::LoadTemplate(mem.get(), &log, &file, nullptr, &only, nullptr), 0u);
    EXPECT_EQ(only->PartCount, 3u);
    mem.get()->Free(only);

    VBF::FreeNames(mem.get(), names);
    mem.get()->Free(l);
    ov->Destroy();
    rw->Destroy();
}

TEST(TemplateFileTest, ATemplateWithoutPartsLeavesTheNamesNull) {
    Memory mem;
    Built b;
    MakeLayout(mem, 0, &b);
    MemFile file;
    ASSERT_EQ(VBF::SaveTemplate(mem.get(), nullptr, &file, nullptr, b.layout), 0u);
    VBF::VbfLayout* l = nullptr;
    // A pointer that is not null and is never followed: LoadTemplate has to overwrite it, or the
    // check for null below fails.
    char** names = reinterpret_cast<char**>(&file);
    ASSERT_EQ(VBF::LoadTemplate(mem.get(), nullptr, &file, nullptr, &l, &names), 0u);
    EXPECT_EQ(names, nullptr);
    EXPECT_EQ(l->PartCount, 0u);
    mem.get()->Free(l);
}

// Template files written record by record.
struct Record {
    uint32_t tag;
    std::vector<uint8_t> data;
};

// Writes the records as they are, with a correct file around them. The checks of LoadTemplate on
// their contents are thus reached, rather than those of the data file.
MemFile WriteRecords(Memory& mem, const std::vector<Record>& records) {
    MemFile file;
    VBF::VbfDataFile* df = nullptr;
    EXPECT_EQ(VBF::CreateDataFile(mem.get(), nullptr, &file, &df), 0u);
    for (const auto& r : records) {
        VBF::VbfTagData d{r.tag, r.data.data(), uint32_t(r.data.size())};
        EXPECT_EQ(df->AddData(&d), 0u);
    }
    EXPECT_EQ(df->Finalize(), 0u);
    // The writer is finished and gone before `file` is returned, so nothing is still working on
    // it.
    df->Destroy();
    return file;
}

// A chunk record is an 8-byte offset, a 4-byte length and the bytes. `stored` is the length it
// claims and `carried` the number of bytes that follow, so a test can make the two disagree.
Record ChunkRecord(uint64_t offset, uint32_t stored, uint32_t carried) {
    Record r{VBF::kTagChunk, std::vector<uint8_t>(12 + carried, 0xAB)};
    vbftest::Put(r.data, 0, offset, 8);
    vbftest::Put(r.data, 8, stored, 4);
    return r;
}

// Size at byte 0, start at byte 8, and the name from byte 512 on with a closing zero. The size
// comes before the start in the arguments as well: PartRecord(10, 95, ...) is 10 sectors from
// sector 95.
Record PartRecord(uint64_t size, uint64_t start, const std::string& name) {
    Record r{VBF::kTagPart, std::vector<uint8_t>(512 + name.size() + 1, 0)};
    vbftest::Put(r.data, 0, size, 8);
    vbftest::Put(r.data, 8, start, 8);
    std::memcpy(r.data.data() + 512, name.c_str(), name.size());
    return r;
}

// 512 bytes with the sector size at 4 and the sector count at 8. The rest stays zero, so geometry
// and model text are empty.
Record DiskRecord(uint32_t sectorSize, uint64_t total) {
    Record r{VBF::kTagDisk, std::vector<uint8_t>(512, 0)};
    vbftest::Put(r.data, 4, sectorSize, 4);
    vbftest::Put(r.data, 8, total, 8);
    return r;
}

// Each case breaks one rule. Overlapping parts take [0, 10) and [5, 15). The part past the end
// needs sector 105 of 100. The wrapping part ends at 2^64 - 1 + 2, which comes out as 1 and would
// pass a plain comparison with the disk size. 4096 bytes times 2^60 sectors is 2^72. The wrapping
// chunk runs from 2^64 - 3 over 4 bytes and also ends at 1.
TEST(TemplateFileTest, MalformedOrUnsoundTemplatesAreRefusedWithNothingLeft) {
    struct Case {
        const char* what;
        std::vector<Record> records;
    };
    const std::vector<Case> cases = {
        {"chunk length disagrees with its size", {ChunkRecord(0, 5, 4), DiskRecord(512, 100)}},
        {"chunk record shorter than its head", {{VBF::kTagChunk, std::vector<uint8_t>(11, 0)}}},
        {"part record without a name", {{VBF::kTagPart, std::vector<uint8_t>(512, 0)}}},
        {"disk record of 511 bytes", {{VBF::kTagDisk, std::vector<uint8_t>(511, 0)}}},
        {"no disk record", {PartRecord(10, 0, "a.vbf")}},
        {"sector size 0", {PartRecord(10, 0, "a.vbf"), DiskRecord(0, 100)}},
        {"sector size 3000", {PartRecord(10, 0, "a.vbf"), DiskRecord(3000, 100)}},
        {"parts overlap",
         {PartRecord(10, 0, "a.vbf"), PartRecord(10, 5, "b.vbf"), DiskRecord(512, 100)}},
        {"parts out of order",
         {PartRecord(10, 50, "a.vbf"), PartRecord(10, 0, "b.vbf"), DiskRecord(512, 100)}},
        {"part past the disk's end", {PartRecord(10, 95, "a.vbf"), DiskRecord(512, 100)}},
        {"part end wraps around", {PartRecord(~uint64_t{0}, 2, "a.vbf"), DiskRecord(512, 100)}},
        {"disk bytes beyond 64 bits", {DiskRecord(4096, uint64_t{1} << 60)}},
        {"chunk wraps around the offsets", {ChunkRecord(~uint64_t{0} - 2, 4, 4)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Memory mem;
        MemFile file = WriteRecords(mem, c.records);
        // Some cases fail only after a chunk or part record was read. The outputs must still be
        // null: a caller gets all it asked for or nothing, and has nothing to free after a
        // refusal.
        VBF::VbfRW* ov = nullptr;
        VBF::VbfLayout* l = nullptr;
        char** names = nullptr;
        EXPECT_EQ(VBF::LoadTemplate(mem.get(), nullptr, &file, &ov, &l, &names), kNaBadParam);
        EXPECT_EQ(ov, nullptr);
        EXPECT_EQ(l, nullptr);
        EXPECT_EQ(names, nullptr);
    }
}

TEST(TemplateFileTest, WithoutADiskRecordOnlyTheOverlayLoads) {
    Memory mem;
    // The record with tag 77 does not stop the load; the chunk before it is still taken.
    MemFile file = WriteRecords(mem, {ChunkRecord(4096, 4, 4), {77, {1, 2, 3}}});
    VBF::VbfRW* ov = nullptr;
    ASSERT_EQ(VBF::LoadTemplate(mem.get(), nullptr, &file, &ov, nullptr, nullptr), 0u);
    uint8_t got[6] = {};
    // Starts 2 bytes before the chunk at 4096, hence two zeros and then its four bytes.
    ASSERT_EQ(ov->ReadBytes(4094, got, 6), 0u);
    const uint8_t want[6] = {0, 0, 0xAB, 0xAB, 0xAB, 0xAB};
    EXPECT_EQ(std::memcmp(got, want, 6), 0);
    ov->Destroy();
    VBF::VbfLayout* l = nullptr;
    // The same file is refused once the layout is asked for, because only a disk record can supply
    // it.
    EXPECT_EQ(VBF::LoadTemplate(mem.get(), nullptr, &file, nullptr, &l, nullptr), kNaBadParam);
    EXPECT_EQ(l, nullptr);
}

TEST(TemplateFileTest, ALaterDiskRecordReplacesAnEarlierOne) {
    Memory mem;
    // The two records differ in both fields, so a mixture of them would show as well.
    MemFile file = WriteRecords(mem, {DiskRecord(512, 10), DiskRecord(4096, 20)});
    VBF::VbfLayout* l = nullptr;
    ASSERT_EQ(VBF::LoadTemplate(mem.get(), nullptr, &file, nullptr, &l, nullptr), 0u);
    EXPECT_EQ(l->SectorSize, 4096u);
    EXPECT_EQ(l->TotalSectors, 20u);
    mem.get()->Free(l);
}

TEST(TemplateFileTest, ASaveCutAfterAnyWriteLoadsWholeOrIsRefused) {
    Memory mem;
    Built b;
    MakeLayout(mem, 2, &b);
    VBF::VbfRW* rw = nullptr;
    ASSERT_EQ(VBF::CreateRW(mem.get(), nullptr, &rw), 0u);
    const auto table = Seq(9, 64);
    ASSERT_EQ(rw->WriteBytes(446, table.data(), table.size()), 0u);
    ASSERT_EQ(rw->WriteBytes(512 * 2048, table.data(), table.size()), 0u);

    MemFile whole;
    ASSERT_EQ(VBF::SaveTemplate(mem.get(), nullptr, &whole, rw, b.layout), 0u);
    // The number of changes a full save makes to the file. The loop cuts a save after each of
    // them; with k equal to `writes` nothing is cut.
    const uint64_t writes = whole.changes;
    ASSERT_GT(writes, 4u);
    for (uint64_t k = 0; k <= writes; ++k) {
        SCOPED_TRACE(k);
        // The file held an older template before the save started.
        MemFile file;
        // The older template has the length of the new one and differs in byte 100 alone.
        // Comparing the bytes afterwards can therefore tell old, new and a mixture apart.
        file.data = whole.data;
        file.data[100] ^= 0xFF;
        const std::vector<uint8_t> old = file.data;
        file.cutAfter = k;
        const uint32_t saved = VBF::SaveTemplate(mem.get(), nullptr, &file, rw, b.layout);
        // The save must report the failure for each cut, even one that hits only its last write.
        EXPECT_EQ(saved == 0, k >= writes);
        VBF::VbfRW* ov = nullptr;
        VBF::VbfLayout* l = nullptr;
        const uint32_t loaded = VBF::LoadTemplate(mem.get(), nullptr, &file, &ov, &l, nullptr);
        if (saved == 0) {
            ASSERT_EQ(loaded, 0u);
            EXPECT_EQ(file.data, whole.data);
        }
        // A refused load passes as well. What must not happen is that a file which is partly old
        // and partly new loads without an error.
        if (loaded == 0) {
            // Either the new template whole or the old one untouched.
            EXPECT_TRUE(file.data == whole.data || file.data == old) << "a cut template loaded";
            EXPECT_EQ(l->PartCount, 2u);
            mem.get()->Free(l);
            ov->Destroy();
        }
    }
    rw->Destroy();
}

TEST(TemplateFileTest, TraceShowsTheLayoutWithNamesOrTheFirstVolumeFile) {
    Memory mem;
    Built b;
    MakeLayout(mem, 2, &b);
    // Set after MakeLayout, so Cylinders remains 5, from 5079 / 1008. The larger number shows that
    // all 64 bits are printed.
    b.layout->TotalSectors = 0x123456789AULL;
    RecordingLog log;
    VBF::TraceTemplate(&log, b.layout, nullptr);
    // The values follow from MakeLayout: part 1 starts at 63 + 1000 + 1008 = 2071, which is 0x817,
    // and its size of 2000 is 0x7d0. Without given names the name comes from the part itself.
    const std::vector<std::string> want = {
        "VBF layout\n",
        "Flags:        0x0000005a\n",
        "SectorSize:   0x00000200\n",
        "TotalSectors: 0x000000123456789a\n",
        "Cylinders:    0x0000000000000005\n",
        "Heads:        0x00000010\n",
        "Sectors:      0x0000003f\n",
        "Model:        Model text\n",
        "\n",
        "2 parts:\n",
        "---------------------------------",
        "  Name:       part0.vbf\n",
        "  StartSect:  0x000000000000003f\n",
        "  Size:       0x00000000000003e8\n",
        "---------------------------------",
        "  Name:       part1.vbf\n",
        "  StartSect:  0x0000000000000817\n",
        "  Size:       0x00000000000007d0\n",
    };
    EXPECT_EQ(log.lines, want);

    // Given names win; a layout without log or layout traces nothing.
    char n0[] = "given.vbf";
    // The list ends after one name while the layout has two parts, so the second part falls back
    // on its own file name.
    char* names[] = {n0, nullptr};
    log.lines.clear();
    VBF::TraceTemplate(&log, b.layout, names);
    ASSERT_EQ(log.lines.size(), 18u);
    EXPECT_EQ(log.lines[11], "  Name:       given.vbf\n");
    EXPECT_EQ(log.lines[15], "  Name:       part1.vbf\n");
    log.lines.clear();
    // No layout, no lines: the call returns quietly, not even printing the heading.
    VBF::TraceTemplate(&log, nullptr, nullptr);
    EXPECT_TRUE(log.lines.empty());
}

TEST(NumberTextTest, Num2strAndStr2num) {
    char b[32];
    struct Out {
        uint64_t value;
        uint32_t room, width, base;
        bool upper;
        const char* text;  // null: refused
    };
    // `width` is a least number of digits, filled up with zeros, and a longer number is not cut:
    // 1234567890 with width 3 keeps its ten digits. Refused are a text longer than `room` (255 is
    // "ff", room is 1), a width above `room` (4 in 3) and base 8.
    const Out outs[] = {
        {0, 16, 16, 16, false, "0000000000000000"},
        {0xABCDEF, 16, 0, 16, false, "abcdef"},
        {0xABCDEF, 16, 8, 16, true, "00ABCDEF"},
        {1234567890, 16, 3, 10, false, "1234567890"},
        {~uint64_t{0}, 32, 0, 10, false, "18446744073709551615"},
        {255, 1, 0, 16, false, nullptr},
        {5, 3, 4, 10, false, nullptr},
        {5, 8, 0, 8, false, nullptr},
    };
    for (const auto& o : outs) {
        SCOPED_TRACE(o.value);
        const uint32_t n = VBF::num2str(o.value, b, o.room, o.width, o.base, o.upper);
        if (o.text == nullptr) {
            EXPECT_EQ(n, 0u);
        } else {
            // The text is taken by the returned length, not up to a closing zero: 16 digits fill a
            // room of 16 completely.
            EXPECT_EQ(std::string(b, n), o.text);
        }
    }
    EXPECT_EQ(VBF::num2str(1, nullptr, 8, 0, 10, false), 0u);

    struct In {
        const char* text;
        uint32_t length, base, bytes;
        uint32_t used;
        uint64_t value;
    };
    // `length` is the most characters to look at and `bytes` the width the value must fit. Reading
    // stops at the first character that is no digit: "255x" uses 3. "256" does not fit one byte
    // and uses 0, and "123456" with length 3 gives 123. A width of 3 bytes is refused.
    const In ins[] = {
        {"255x", 10, 10, 1, 3, 255},
        {"256", 10, 10, 1, 0, 0},
        {"0255", 10, 10, 1, 0, 0},  // more digits than the width's largest value
        {"ff", 10, 16, 1, 2, 255},
        {"1ff", 10, 16, 1, 0, 0},
        {"FfFf:", 10, 16, 2, 4, 0xFFFF},
        {"4294967295", 10, 10, 4, 10, 0xFFFFFFFF},
        {"4294967296", 10, 10, 4, 0, 0},
        {"18446744073709551615", 30, 10, 8, 20, ~uint64_t{0}},
        {"18446744073709551616", 30, 10, 8, 0, 0},
        {"123456", 3, 10, 4, 3, 123},
        {"12", 2, 10, 3, 0, 0},
        {"ab", 2, 10, 4, 0, 0},
    };
    for (const auto& i : ins) {
        SCOPED_TRACE(i.text);
        // 99 is none of the expected values, so the rows with value 0 show that a refusal also
        // writes 0 to the output.
        uint64_t v = 99;
        EXPECT_EQ(VBF::str2num(i.text, i.length, &v, i.base, i.bytes), i.used);
        EXPECT_EQ(v, i.value);
    }
}

TEST(VirtualRWTest, ChunksGoToListItemsAndBack) {
    Memory mem;
    VBF::VirtualRW* a = nullptr;
    ASSERT_EQ(VBF::CreateVirtualRW(mem.get(), nullptr, &a), 0u);
    const auto x = Seq(1, 20);
    // Written with the higher offset first; the export below still lists the chunk at 10 as item
    // 0.
    ASSERT_EQ(a->WriteBytes(1000, x.data(), x.size()), 0u);
    ASSERT_EQ(a->WriteBytes(10, x.data(), 5), 0u);
    {
        VBF::VrdDataList list(mem.get(), nullptr);
        ASSERT_EQ(a->Export(&list), 0u);
        ASSERT_EQ(list.GetNumberOfItems(), 2u);
        uint32_t tag = 0;
        uint32_t length = 0;
        const void* data = nullptr;
        list.Get(0, &tag, &length, &data);
        EXPECT_EQ(tag, VBF::kTagListChunk);
        // An item is a 12-byte head, offset and length, followed by the 5 bytes of the chunk.
        EXPECT_EQ(length, 12u + 5u);
        // 77 bytes in all: 4 for the list, and for each item its length (17 and 32) plus 12 more.
        EXPECT_EQ(list.CalcSize(), 4u + (5 + 24) + (20 + 24));

        VBF::VirtualRW* b = nullptr;
        ASSERT_EQ(VBF::CreateVirtualRW(mem.get(), nullptr, &b), 0u);
        ASSERT_EQ(b->Import(&list), 0u);
        EXPECT_EQ(Chunks(b).size(), 2u);
        // 1100 bytes take in both chunks, [10, 15) and [1000, 1020), along with the zeros before,
        // between and after them.
        std::vector<uint8_t> got(1100), want(1100);
        ASSERT_EQ(a->ReadBytes(0, want.data(), want.size()), 0u);
        ASSERT_EQ(b->ReadBytes(0, got.data(), got.size()), 0u);
        EXPECT_EQ(got, want);
        b->Destroy();
    }
    {
        // An item whose stored length reaches past the bytes it carries.
        VBF::VrdDataList list(mem.get(), nullptr);
        std::vector<uint8_t> item(12 + 4, 0);
        // Claims 40 bytes where 4 follow the head. An import that believed it would read 36 bytes
        // beyond the item.
        vbftest::Put(item, 8, 40, 4);
        ASSERT_EQ(list.Add(VBF::kTagListChunk, uint32_t(item.size()), item.data()), 0u);
        VBF::VirtualRW* c = nullptr;
        ASSERT_EQ(VBF::CreateVirtualRW(mem.get(), nullptr, &c), 0u);
        EXPECT_EQ(c->Import(&list), kNaBadParam);
        EXPECT_TRUE(Chunks(c).empty());
        EXPECT_EQ(c->Export(nullptr), kNaBadParam);
        c->Destroy();
    }
    a->Destroy();
}

// Gives save and load a larger allowance of allocations each pass until both have succeeded once.
// Up to then each pass must end in success or in kNaOutOfMemory, with the memory in use back where
// it was.
TEST(TemplateMemoryTest, EveryRefusedAllocationFailsCleanly) {
    Memory mem;
    Built b;
    MakeLayout(mem, 3, &b);
    VBF::VbfRW* rw = nullptr;
    ASSERT_EQ(VBF::CreateRW(mem.get(), nullptr, &rw), 0u);
    const auto x = Seq(3, 200);
    ASSERT_EQ(rw->WriteBytes(446, x.data(), x.size()), 0u);
    ASSERT_EQ(rw->WriteBytes(4096, x.data(), x.size()), 0u);
    MemFile file;
    ASSERT_EQ(VBF::SaveTemplate(mem.get(), nullptr, &file, rw, b.layout), 0u);
    bool saved = false;
    bool loaded = false;
    for (uint64_t allow = 0; allow < 200 && !(saved && loaded); ++allow) {
        SCOPED_TRACE(allow);
        // The layout, its parts and the overlay stay allocated during the whole test, so the
        // comparison is with this figure and not with 0.
        const uint64_t before = mem.InUse();
        vbftest::ShortMemory shortMem(mem.get(), allow);
        if (!saved) {
            MemFile out;
            const uint32_t rc = VBF::SaveTemplate(&shortMem, nullptr, &out, rw, b.layout);
            saved = rc == 0;
            EXPECT_TRUE(rc == 0 || rc == kNaOutOfMemory) << std::hex << rc;
            EXPECT_EQ(mem.InUse(), before);
        }
        // A manager of its own, so that the load has the full allowance and not what the save left
        // over.
        vbftest::ShortMemory shortLoad(mem.get(), allow);
        VBF::VbfRW* ov = nullptr;
        VBF::VbfLayout* l = nullptr;
        char** names = nullptr;
        const uint32_t rc = VBF::LoadTemplate(&shortLoad, nullptr, &file, &ov, &l, &names);
        EXPECT_TRUE(rc == 0 || rc == kNaOutOfMemory) << std::hex << rc;
        if (rc == 0) {
            loaded = true;
            // `shortLoad` is built over `mem`, so its blocks can be given back there. It must
            // happen in this pass, before `shortLoad` goes out of scope and before the check of
            // the memory in use.
            VBF::FreeNames(mem.get(), names);
            mem.get()->Free(l);
            ov->Destroy();
        } else {
            // Also holds when the failure comes late, after one of the outputs could already have
            // been built.
            EXPECT_EQ(ov, nullptr);
            EXPECT_EQ(l, nullptr);
            EXPECT_EQ(names, nullptr);
        }
        EXPECT_EQ(mem.InUse(), before);
    }
    // Fails if 200 passes were not enough, as the loop would then have ended without a full save
    // or load.
    EXPECT_TRUE(saved);
    EXPECT_TRUE(loaded);
    rw->Destroy();
}

}  // namespace
