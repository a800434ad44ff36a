// Direct sector access: reads and writes by sector range over the parts'
// fragment maps, and the fragment map file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "archive/arc_fragments.h"
#include "archive/hd_archive.h"
#include "archive/local_file.h"
#include "archive/testing/arc_support.h"
#include "testing/tools.h"

namespace {

using arctest::MakeHeader;
using arctest::MakeParams;
using arctest::MakeRef;
using arctest::ReadAll;
using arctest::Volumes;
using arctest::WriteAll;
using plat::testing::TempDir;

// A full block is 8 units of 8 sectors, 32768 bytes. Sector s falls into bucket s / 64, so blocks
// planned at 0, 64 and 1024 begin buckets 0, 1 and 16.
constexpr uint32_t kSpb = 64;  // sectors per block: buckets of 64 sectors
constexpr uint32_t kSpu = 8;   // sectors per unit
constexpr uint32_t kSs = 512;

// The byte every sector of the source holds: its sector number's mark.
uint8_t Mark(uint64_t sector) {
    // The final OR makes the mark odd, so it can never equal the even 0xCC that Read fills its
    // buffer with. Sector 0 gives 11, and sector 1 gives 48, which becomes 49. Neighbouring
    // sectors differ, so an access that is off by one sector shows.
    return uint8_t(sector * 37 + 11) | 1;
}

// One block to write: [start, start + units × 8) with the units the mask
// leaves present (bit i: unit i; all ones: no bitmap).
struct Planned {
    uint64_t start;
    uint32_t units;
    // Only all ones means no bitmap: 0xFF with 8 units has every unit present and still writes
    // one.
    uint32_t present;
};

// Make writes an archive with known sector contents, Open gives a fresh object on it, and Read and
// Holds compare what comes back with Mark. The tests call DirectAccessInit themselves, since some
// of them check what happens before it or when it refuses.
class DirectTest : public ::testing::Test {
protected:
    std::string Path(const std::string& name) { return m_tmp / name; }

    // An archive of the planned blocks; its GUID.
    ARCHIV_GUID Make(const std::string& path, const std::vector<Planned>& blocks, uint8_t level = 0,
                     uint32_t options = 0, uint32_t spb = kSpb, uint8_t archFlags = 0,
                     const char* key = nullptr) {
        auto header = MakeHeader(4096, 600, 16, spb, options);
        // The flags go into the raw header before CreateArchive takes it, because they choose the
        // layout the blocks are written in.
        reinterpret_cast<IMGHDR*>(header.data())->archFlags = archFlags;
        auto ref = MakeRef(path);
        archprms_ p = MakeParams(reinterpret_cast<imgref_*>(ref.data()), &m_volumes, level, key);
        CHDArchive arc;
        EXPECT_EQ(arc.CreateArchive(&p, reinterpret_cast<IMGHDR*>(header.data()), nullptr, nullptr),
                  0u);
        // The buffer covers every unit of the block, the absent ones too; the bitmap alone tells
        // which of them count.
        for (const Planned& b : blocks) {
            std::vector<uint8_t> data(size_t(b.units) * kSpu * kSs);
            for (uint32_t s = 0; s < b.units * kSpu; ++s) {
                std::memset(data.data() + size_t(s) * kSs, Mark(b.start + s), kSs);
            }
            uint8_t bitmap[8] = {};
            // Copies the mask's four bytes as they lie in memory, which puts unit i at bit i % 8
            // of byte i / 8 on a little-endian machine. The upper four bytes stay zero.
            std::memcpy(bitmap, &b.present, 4);
            imgblk_ h{};
            h.flags = uint8_t((b.present != ~0u ? imgblk_::kFlagBitmap : 0) |
                              (level != 0 ? imgblk_::kFlagCompressed : 0));
            h.start = b.start;
            h.units = b.units;
            h.sectorsPerUnit = kSpu;
            uint32_t units = 0;
            EXPECT_EQ(arc.SequenceWriteBlock(&h, b.present != ~0u ? bitmap : nullptr, data.data(),
                                             &units),
                      0u);
        }
        // There is no explicit close: arc is destroyed on return, before the caller can open the
        // path.
        return arc.GetImageGUID();
    }

    // Reports a failed open with EXPECT and still returns the object, since ASSERT cannot be used
    // in a function that returns a value. The reference and parameters are kept in the fixture, so
    // they outlast this call.
    std::unique_ptr<CHDArchive> Open(const std::string& path, bool readOnly = true,
                                     const char* key = nullptr) {
        m_refs.push_back(MakeRef(path));
        m_params.push_back(
            MakeParams(reinterpret_cast<imgref_*>(m_refs.back().data()), &m_volumes, 0, key));
        m_params.back().readOnly = readOnly ? 1 : 0;
        auto arc = std::make_unique<CHDArchive>();
        EXPECT_EQ(arc->OpenArchive(&m_params.back(), nullptr, nullptr, nullptr, 0), 0u);
        return arc;
    }

    // Reads through the public entry into a buffer first filled with 0xCC.
    std::vector<uint8_t> Read(CHDArchive* arc, uint64_t s, uint32_t n, uint32_t* rc) {
        std::vector<uint8_t> b(size_t(n) * kSs, 0xCC);
        uint32_t done = 0;
        *rc = arc->ReadWriteSectorsFull(0, s, n, b.data(), &done);
        if (*rc == 0) {
            // On success the count covers the whole request, including sectors that are not stored
            // and were left alone.
            EXPECT_EQ(done, n);
        }
        return b;
    }

    // Whether sector i of a read from s holds the source's mark, or 0xCC.
    static bool Holds(const std::vector<uint8_t>& b, uint64_t s, uint64_t i, bool stored) {
        // All 512 bytes are compared, so a sector that was filled only in part fails in either
        // case.
        const uint8_t want = stored ? Mark(s + i) : 0xCC;
        for (size_t k = 0; k < kSs; ++k) {
            if (b[size_t(i) * kSs + k] != want) {
                return false;
            }
        }
        return true;
    }

    TempDir m_tmp;
    Volumes m_volumes;
    // Growing the outer vector moves the inner ones, but their buffers stay where they are, so
    // pointers taken with data() for earlier archives remain valid.
    std::vector<std::vector<uint8_t>> m_refs;
    std::vector<archprms_> m_params;
};

// Stored sectors read as written; gaps, absent units and sectors outside
// the archive are left as the caller had them.
TEST_F(DirectTest, ReadsFillStoredSectorsOnly) {
    const std::string path = Path("a.vbf");
    // Block 1 lacks its units 2 and 5; a gap of 14 buckets before block 2.
    Make(path, {{0, 8, ~0u}, {64, 8, 0xDB}, {1024, 8, ~0u}});
    // Level 0 stores the blocks plainly and level 6 compresses them; the same reads must give the
    // same sectors from both.
    for (uint8_t level : {0, 6}) {
        SCOPED_TRACE(int(level));
        const std::string p = Path("l" + std::to_string(level) + ".vbf");
        Make(p, {{0, 8, ~0u}, {64, 8, 0xDB}, {1024, 8, ~0u}}, level);
        auto arc = Open(p);
        ASSERT_EQ(arc->DirectAccessInit(), 0u);
        struct Case {
            const char* name;
            uint64_t s;
            uint32_t n;
        } cases[] = {
            {"inside one block", 3, 20},     {"across two blocks and an absent unit", 50, 60},
            {"from a narrow gap", 130, 900}, {"from a wide gap", 200, 900},
            {"past the end", 1080, 100},     {"outside the archive", 5000, 10},
        };
        // The second case reads sectors 50 to 109, which takes in all of absent unit 2 (80 to 87)
        // and most of unit 5 (104 to 111). The wide gap read ends at 1099, 12 sectors past the
        // last block. Sector 5000 is beyond everything and still answers 0.
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            uint32_t rc = 1;
            const auto b = Read(arc.get(), c.s, c.n, &rc);
            ASSERT_EQ(rc, 0u);
            for (uint64_t i = 0; i < c.n; ++i) {
                const uint64_t s = c.s + i;
                // For sector 80 the shift is (80 - 64) / 8 = 2, and bit 2 of 0xDB is clear, so the
                // unit is absent.
                const bool absent = s >= 64 && s < 128 && ((0xDBu >> ((s - 64) / 8)) & 1) == 0;
                const bool stored = (s < 128 && !absent) || (s >= 1024 && s < 1088);
                ASSERT_TRUE(Holds(b, c.s, i, stored)) << "sector " << s;
            }
        }
    }
}

TEST_F(DirectTest, RefusalsBeforeAndWithoutMaps) {
    const std::string path = Path("a.vbf");
    Make(path, {{0, 8, ~0u}});
    auto arc = Open(path);
    uint8_t buf[kSs];
    uint64_t first = 0;
    uint32_t count = 0;
    EXPECT_EQ(arc->ReadBlockEx(0, 1, &first, &count, nullptr), kNaIoFailed) << "not ready";
    ASSERT_EQ(arc->DirectAccessInit(), 0u);
    // Starts at a value other than 0, so the check below proves that a refused call cleared the
    // count.
    uint32_t done = 7;
    EXPECT_EQ(arc->ReadWriteSectorsFull(0, 0, 1, nullptr, &done), kNaBadParam);
    // The first argument is the operation: 0 reads, 1 writes, and 2 is refused.
    EXPECT_EQ(arc->ReadWriteSectorsFull(2, 0, 1, buf, &done), kNaBadParam);
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(arc->ReadWriteSectorsFull(0, 0, 0, buf, &done), 0u);

    // A block size that is not a power of two has no maps.
    const std::string odd = Path("odd.vbf");
    // Blocks of 6 units of 8 sectors match the header's 48 sectors per block, so the archive
    // itself is written without error and only the maps are refused.
    Make(odd, {{0, 6, ~0u}}, 0, 0, 48);
    auto oddArc = Open(odd);
    EXPECT_EQ(oddArc->DirectAccessInit(), kNaNotAllowed);
    CLinFile f;
    ASSERT_EQ(f.OpenCreateFile(Path("odd.vfm").c_str(), kNaCreate, kNaReadWrite, 0), 0u);
    EXPECT_EQ(oddArc->DirectAccessSavePFM(&f), kNaNotAllowed);
    EXPECT_EQ(oddArc->DirectAccessLoadPFM(&f), kNaNotAllowed);
}

// Starts each test with an archive of three blocks and the bytes of its saved map, which the tests
// alter in memory and hand to Load.
class MapFileTest : public DirectTest {
protected:
    void SetUp() override {
        m_path = Path("a.vbf");
        m_guid = Make(m_path, {{0, 8, ~0u}, {64, 8, 0x0F}, {1024, 8, ~0u}});
        auto arc = Open(m_path);
        ASSERT_EQ(arc->DirectAccessInit(), 0u);
        CLinFile f;
        ASSERT_EQ(f.OpenCreateFile(Path("a.vfm").c_str(), kNaCreate, kNaReadWrite, 0), 0u);
        ASSERT_EQ(arc->DirectAccessSavePFM(&f), 0u);
        // Read back by path while f is still open, so everything DirectAccessSavePFM wrote must
        // already be visible in the file.
        m_map = ReadAll(Path("a.vfm"));
    }

    // Loads `bytes` as the map of a freshly opened object.
    uint32_t Load(const std::vector<uint8_t>& bytes, std::unique_ptr<CHDArchive>* out) {
        // The map file is closed again when f goes out of scope on return, so later reads through
        // the object must manage with what the load took in.
        const std::string p = Path("try.vfm");
        EXPECT_TRUE(WriteAll(p, bytes));
        *out = Open(m_path);
        CLinFile f;
        EXPECT_EQ(f.OpenCreateFile(p.c_str(), kNaOpenExisting, kNaRead, 0), 0u);
        return (*out)->DirectAccessLoadPFM(&f);
    }

    std::string m_path;
    ARCHIV_GUID m_guid = 0;
    std::vector<uint8_t> m_map;
};

TEST_F(MapFileTest, SavedMapLoadsAndServesReads) {
    ASSERT_GE(m_map.size(), 20u);
    EXPECT_EQ(std::memcmp(m_map.data(), "Vfm0", 4), 0);
    // Copied out with memcpy because byte 8 of a byte vector need not be aligned for a 64-bit
    // read.
    uint64_t stored = 0;
    std::memcpy(&stored, m_map.data() + 8, 8);
    EXPECT_EQ(stored, m_guid);
    std::unique_ptr<CHDArchive> arc;
    ASSERT_EQ(Load(m_map, &arc), 0u);
    EXPECT_TRUE(arc->IsDirectAccessReady());
    uint32_t rc = 1;
    // Sectors 60 to 69 cross from block 0 into unit 0 of block 1, so two buckets of the loaded map
    // are used.
    const auto b = Read(arc.get(), 60, 10, &rc);
    ASSERT_EQ(rc, 0u);
    for (uint64_t i = 0; i < 10; ++i) {
        EXPECT_TRUE(Holds(b, 60, i, true)) << i;
    }
}

TEST_F(MapFileTest, DamagedMapsAreRefused) {
    // The first entry is at byte 48, right after bucket 0's 4-byte entry count at 44. An entry
    // takes 25 bytes and holds its block's file offset in the 8 bytes from 16 on.
    const size_t firstEntry = 20 + 24 + 4;  // bucket 0's first entry
    struct Case {
        const char* name;
        size_t at;
        std::vector<uint8_t> put;
        uint32_t load;  // the load's answer
        uint32_t read;  // then a read of sector 3
    } cases[] = {
        {"first magic byte", 0, {'X'}, kNaMapBadFirstByte, kNaIoFailed},
        {"not a map", 1, {'x'}, kNaMapNotMap, kNaIoFailed},
        {"version 2", 4, {2}, kNaMapBadVersion, kNaIoFailed},
        {"another archive", 8, {0x5A}, kNaMapOtherArchive, kNaIoFailed},
        {"entry pointing at another block", firstEntry + 16, {0x10, 0x20}, 0, kNaBadArchive},
        {"entry count beyond the file", 20 + 24, {0xFF, 0xFF, 0xFF}, kNaBadArchive, kNaIoFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto bytes = m_map;
        if (c.at == 8) {
            // XOR with a value other than 0 is certain to change the GUID, whereas a fixed byte
            // might be the one already there.
            bytes[8] ^= c.put[0];
        } else if (c.at == firstEntry + 16) {
            // The offset of bucket 1's block: a real block, of other sectors.
            const size_t bucket1Entry = 20 + 24 + 4 + 25 + 4;
            // Bucket 0 has one entry, so bucket 1's count is at 48 + 25 = 73 and its entry at 77.
            // Its offset, bytes 93 to 100, replaces bytes 64 to 71. The case's own put bytes are
            // not used here.
            std::copy(m_map.begin() + bucket1Entry + 16, m_map.begin() + bucket1Entry + 24,
                      bytes.begin() + c.at);
        } else {
            std::copy(c.put.begin(), c.put.end(), bytes.begin() + c.at);
        }
        std::unique_ptr<CHDArchive> arc;
        EXPECT_EQ(Load(bytes, &arc), c.load);
        // A refused load must leave the object not ready. A misdirected entry loads without
        // complaint and is found out only when the read reaches a block that holds other sectors.
        EXPECT_EQ(arc->IsDirectAccessReady(), c.load == 0);
        uint32_t rc = 0;
        Read(arc.get(), 3, 1, &rc);
        EXPECT_EQ(rc, c.read);
    }
    // A legacy first byte loads.
    auto legacy = m_map;
    legacy[0] = 'P';
    std::unique_ptr<CHDArchive> arc;
    EXPECT_EQ(Load(legacy, &arc), 0u);
}

TEST_F(DirectTest, WritesChangeStoredUncompressedSectorsInPlace) {
    const std::string path = Path("w.vbf");
    Make(path, {{0, 8, ~0u}, {64, 8, 0x0F}, {1024, 8, ~0u}}, 0, IMGHDR::kOptSigned);
    const auto before = ReadAll(path);
    {
        // The scope destroys the writing archive before the file is read back and compared.
        auto arc = Open(path, false);
        ASSERT_EQ(arc->DirectAccessInit(), 0u);
        const size_t entries = arc->Parts()->m_head->FragmentCount();
        std::vector<uint8_t> ones(100 * kSs, 0x77);
        uint32_t done = 0;
        // From sector 40 over the end of block 0 into block 1, whose units
        // 4 to 7 (sectors 96 to 127) are absent and drop their part.
        EXPECT_EQ(arc->ReadWriteSectorsFull(1, 40, 100, ones.data(), &done), 0u);
        // Of sectors 40 to 139, only 40 to 95 are stored. The rest, 96 to 127 in absent units and
        // 128 to 139 in the gap, are skipped yet counted as done.
        EXPECT_EQ(done, 100u);
        // Sector 300 lies in a gap. A write that meets no stored sector at all is an error, unlike
        // one that is partly dropped.
        EXPECT_EQ(arc->ReadWriteSectorsFull(1, 300, 1, ones.data(), &done), kNaSectorNotStored);
        EXPECT_EQ(arc->Parts()->m_head->FragmentCount(), entries) << "a block is listed once";
        uint32_t rc = 1;
        const auto b = Read(arc.get(), 0, 200, &rc);
        ASSERT_EQ(rc, 0u);
        for (uint64_t s = 0; s < 200; ++s) {
            const bool written = s >= 40 && s < 96;
            const bool stored = s < 96;
            const uint8_t want = written ? 0x77 : stored ? Mark(s) : 0xCC;
            // Looks at the first byte of each sector only, which is enough to tell 0x77, the mark
            // and the untouched fill apart at the borders 40 and 96.
            ASSERT_EQ(b[s * kSs], want) << "sector " << s;
        }
    }
    const auto after = ReadAll(path);
    EXPECT_EQ(after.size(), before.size()) << "the archive never grows";
    // Read again from the file: blocks and their signatures stay whole.
    auto arc = Open(path);
    std::vector<uint8_t> dest(kSpb * kSs);
    imgblk_ h{};
    uint8_t* bitmap = nullptr;
    uint32_t units = 0;
    // The archive is signed, so a block whose data changed without its signature being renewed
    // would fail here instead of answering 0.
    ASSERT_EQ(arc->SequenceReadBlock(&h, &bitmap, dest.data(), &units), 0u);
    EXPECT_EQ(dest[40 * kSs], 0x77);
    EXPECT_EQ(dest[39 * kSs], Mark(39));
    ASSERT_EQ(arc->SequenceReadBlock(&h, &bitmap, dest.data(), &units), 0u);
    ASSERT_EQ(arc->SequenceReadBlock(&h, &bitmap, dest.data(), &units), 0u);
    EXPECT_EQ(arc->SequenceReadBlock(&h, &bitmap, dest.data(), &units), kNaEndOfArchive);
    EXPECT_EQ(m_volumes.signatureCalls, 0u);
}

TEST_F(DirectTest, WritesRefusedWhereTheyCannotStay) {
    const std::string packed = Path("z.vbf");
    // Level 6 makes the one block compressed, so the write is refused even though the archive is
    // opened for writing.
    Make(packed, {{0, 8, ~0u}}, 6);
    const auto before = ReadAll(packed);
    {
        auto arc = Open(packed, false);
        ASSERT_EQ(arc->DirectAccessInit(), 0u);
        std::vector<uint8_t> b(kSs, 1);
        uint32_t done = 0;
        EXPECT_EQ(arc->ReadWriteSectorsFull(1, 3, 1, b.data(), &done), kNaNotAllowed);
        auto ro = Open(packed, true);
        ASSERT_EQ(ro->DirectAccessInit(), 0u);
        EXPECT_EQ(ro->ReadWriteSectorsFull(1, 3, 1, b.data(), &done), kNaNotAllowed);
    }
    // The whole file is compared, which shows that the refusals came before anything was written.
    EXPECT_EQ(ReadAll(packed), before);
}

// The one-to-one layout: sectors read and written in place at their
// block's data, enciphered at their own stream offset.
TEST_F(DirectTest, OneToOneLayoutReadsAndWritesInPlace) {
    // The cast is needed because nullptr and a string literal share no type from which the list
    // could be deduced.
    for (const char* key : {static_cast<const char*>(nullptr), "k3y"}) {
        SCOPED_TRACE(key != nullptr ? "enciphered" : "plain");
        const std::string path = Path(key != nullptr ? "e.vbf" : "p.vbf");
        Make(path, std::vector<Planned>{{0, 8, ~0u}, {64, 8, ~0u}}, 0, 0, kSpb,
             IMGHDR::kArcFlagOne2One, key);
        const auto before = ReadAll(path);
        auto arc = Open(path, false, key);
        ASSERT_EQ(arc->DirectAccessInit(), 0u);
        uint32_t rc = 1;
        auto b = Read(arc.get(), 60, 10, &rc);
        ASSERT_EQ(rc, 0u);
        for (uint64_t i = 0; i < 10; ++i) {
            EXPECT_TRUE(Holds(b, 60, i, true)) << i;
        }
        std::vector<uint8_t> w(3 * kSs, 0x55);
        uint32_t done = 0;
        // Sectors 63 to 65 are the last of the first block and the first two of the second, so one
        // call has to write at two places in the file.
        ASSERT_EQ(arc->ReadWriteSectorsFull(1, 63, 3, w.data(), &done), 0u);
        EXPECT_EQ(done, 3u);
        // Reads 62 to 66, one sector more on each side, to show that the neighbours kept their
        // marks.
        b = Read(arc.get(), 62, 5, &rc);
        ASSERT_EQ(rc, 0u);
        EXPECT_EQ(b[0], Mark(62));
        EXPECT_EQ(b[kSs], 0x55);
        EXPECT_EQ(b[3 * kSs], 0x55);
        EXPECT_EQ(b[4 * kSs], Mark(66));
        // A sector that is not stored is refused in this layout.
        EXPECT_EQ(arc->ReadWriteSectorsFull(0, 200, 1, b.data(), &done), kNaSectorNotStored);
        EXPECT_EQ(arc->ReadWriteSectorsFull(1, 200, 1, w.data(), &done), kNaSectorNotStored);
        arc.reset();
        const auto after = ReadAll(path);
        ASSERT_EQ(after.size(), before.size());
        // Three sectors changed in place and nothing else.
        size_t changed = 0;
        for (size_t i = 0; i < after.size(); ++i) {
            // In the plain file all 1536 bytes change, as 0x55 is 85 and the old marks are 39, 75
            // and 113. The lower limit of 1486 leaves room for enciphered bytes that happen to
            // equal the ones they replace.
            changed += after[i] != before[i] ? 1 : 0;
        }
        EXPECT_GT(changed, 3 * kSs - 50);
        EXPECT_LE(changed, 3 * kSs);
        if (key != nullptr) {
            // Nothing written in the clear.
            EXPECT_EQ(std::search(after.begin(), after.end(), w.begin(), w.begin() + 64),
                      after.end());
        }
    }
}

// A block of that layout stored otherwise (here with a bitmap) is neither
// read as sectors nor written over.
TEST_F(DirectTest, OneToOneLayoutRefusesBlocksStoredOtherwise) {
    const std::string path = Path("b.vbf");
    // Sector 3 is in unit 0, which the bitmap marks present, so both refusals below come from the
    // way the block is stored and not from missing data.
    Make(path, std::vector<Planned>{{0, 8, 0x0F}}, 0, 0, kSpb, IMGHDR::kArcFlagOne2One);
    const auto before = ReadAll(path);
    {
        auto arc = Open(path, false);
        ASSERT_EQ(arc->DirectAccessInit(), 0u);
        std::vector<uint8_t> b(kSs, 0x55);
        uint32_t done = 0;
        EXPECT_EQ(arc->ReadWriteSectorsFull(0, 3, 1, b.data(), &done), kNaBadArchive);
        EXPECT_EQ(arc->ReadWriteSectorsFull(1, 3, 1, b.data(), &done), kNaNotAllowed);
    }
    EXPECT_EQ(ReadAll(path), before);
}

// A local file whose writes stop after a budget, as if the machine had
// stopped there: later writes do nothing and report success.
class CutFile : public CLinFile {
public:
    explicit CutFile(int64_t* budget) : m_budget(budget) {}
    // The budget counts calls, not bytes. A dropped write still advances the file pointer by n, so
    // that the code above it sees the position it expects and carries on.
    uint32_t WriteFile(const void* b, uint32_t n) override {
        if (*m_budget <= 0) {
            return SetFilePointer(GetFilePointer() + n);
        }
        --*m_budget;
        return CLinFile::WriteFile(b, n);
    }
    // A positioned write draws on the same budget; when that is used up, it reports success and
    // leaves the file as it is.
    uint32_t WriteFileEx(const void* b, uint32_t n, uint64_t at) override {
        if (*m_budget <= 0) {
            return 0;
        }
        --*m_budget;
        return CLinFile::WriteFileEx(b, n, at);
    }

private:
    // Not owned. Files created in one run share this counter, so the cut falls after a total
    // number of writes, and the test can read what is left once they are gone.
    int64_t* m_budget;
};

int64_t g_budget = 0;

// The low byte of code selects the event. For a file creation it hands out a new CutFile through
// result and does not keep it, so deleting it falls to the receiver. A search for a missing part
// is cancelled, and other events get 0.
uint32_t CutCallback(uint32_t code, void*, void*, void* result, void*) {
    if ((code & 0xFF) == kArcCbCreateFile) {
        *static_cast<CNAFile**>(result) = new CutFile(&g_budget);
        return 0;
    }
    return (code & 0xFF) == kArcCbFindPart ? kNaCancelled : 0;
}

// Sectors written in place, cut after every write: each block reads back
// whole, old or new, or its signature tells it is damaged; the independent
// reader agrees.
TEST_F(DirectTest, CutInPlaceWritesLeaveBlocksOldNewOrDetected) {
    const std::string path = Path("c.vbf");
    // The mask 0xFF stores all eight units but still adds a bitmap, so the cuts hit one block
    // without a bitmap and one with it.
    Make(path, {{0, 8, ~0u}, {64, 8, 0xFF}}, 0, IMGHDR::kOptSigned);
    const auto original = ReadAll(path);
    int outcomes[3] = {};  // whole, detected, finished
    // Each round allows one more write than the last and ends the loop once a run has budget to
    // spare. The limit of 100 keeps a run that never finishes from looping forever.
    for (int64_t k = 0;; ++k) {
        ASSERT_LT(k, 100);
        SCOPED_TRACE(k);
        ASSERT_TRUE(WriteAll(path, original));
        // Set before the archive is opened, so any write made during opening or DirectAccessInit
        // counts as well.
        g_budget = k;
        {
            auto ref = MakeRef(path);
            archprms_ p = MakeParams(reinterpret_cast<imgref_*>(ref.data()), &m_volumes);
            p.callback = CutCallback;
            CHDArchive arc;
            ASSERT_EQ(arc.OpenArchive(&p, nullptr, nullptr, nullptr, 0), 0u);
            ASSERT_EQ(arc.DirectAccessInit(), 0u);
            std::vector<uint8_t> w(100 * kSs, 0x77);
            uint32_t done = 0;
            // Holds for every k, because a dropped write reports success and the archive cannot
            // notice the cut.
            ASSERT_EQ(arc.ReadWriteSectorsFull(1, 20, 100, w.data(), &done), 0u);
        }
        // Evaluated after the archive is destroyed, so writes made on closing are included. A
        // budget that is used up exactly ends at 0 and does not count as finished; the next round
        // does.
        const bool finished = g_budget > 0;
        // Every block as the sequential reader sees it.
        auto arc = Open(path);
        std::vector<uint8_t> dest(kSpb * kSs);
        bool detected = false;
        for (uint64_t start : {0u, 64u}) {
            imgblk_ h{};
            uint8_t* bitmap = nullptr;
            uint32_t units = 0;
            m_volumes.signatureCalls = 0;
            const uint32_t rc = arc->SequenceReadBlock(&h, &bitmap, dest.data(), &units);
            if (rc == kNaBadSignature) {
                detected = true;
                break;
            }
            ASSERT_EQ(rc, 0u);
            ASSERT_EQ(h.Start(), start);
            // The first written sector of the block decides whether it is new: 20 in the first
            // block, 64 in the second. Their marks are 239 and 75, so neither can be taken for
            // 0x77 (119).
            const bool isNew = dest[(std::max<uint64_t>(start, 20) - start) * kSs] == 0x77;
            for (uint64_t sct = start; sct < start + 64; ++sct) {
                const bool written = sct >= 20 && sct < 120;
                const uint8_t want = isNew && written ? 0x77 : Mark(sct);
                // Having decided for old or new, every other sector must agree. A mixture that
                // passes its signature fails here, and sectors 0 to 19 and 120 to 127 must keep
                // their marks in both cases.
                ASSERT_EQ(dest[(sct - start) * kSs], want) << "sector " << sct;
            }
        }
        std::string log;
        const int reader = plat::testing::RunShell(
            "python3 " + plat::testing::Quote(ORV_ARC_READER) + " " + plat::testing::Quote(path) +
                " " + plat::testing::Quote(Path("py.img")) + " --raw",
            &log);
        if (detected) {
            // The separate reader must reach the same verdict: exit code 1 and a signature message
            // for a damaged block, 0 otherwise.
            EXPECT_EQ(reader, 1) << log;
            EXPECT_NE(log.find("bad signature"), std::string::npos) << log;
            ++outcomes[1];
        } else {
            EXPECT_EQ(reader, 0) << log;
            ++outcomes[0];
        }
        if (finished) {
            // With all writes made, both blocks have to read back whole.
            EXPECT_FALSE(detected);
            ++outcomes[2];
            break;
        }
    }
    EXPECT_GT(outcomes[1], 0) << "some cut leaves a block the signature catches";
    EXPECT_EQ(outcomes[2], 1);
}

// An increment's maps wait for its base's; its sector reads then take the
// base's sectors where it stores none.
TEST_F(DirectTest, IncrementMapsNeedTheBaseFirst) {
    using plat::testing::Quote;
    const std::string tool = Quote(ORV_ARC_TOOL);
    // The base is 3000000 random bytes extended with zeros to 6 MiB, 12288 sectors. The new image
    // differs only in 7 bytes at the start of sector 5000, so the increment has little of its own
    // to store.
    ASSERT_EQ(plat::testing::RunShell(
                  "cd " + Quote(m_tmp.path()) +
                  " && head -c 3000000 /dev/urandom > base.img && truncate -s 6M base.img && "
                  "cp base.img new.img && printf 'changed' | dd of=new.img bs=512 seek=5000 "
                  "conv=notrunc status=none && " +
                  tool + " create base.img b.vbf --level 0 && " + tool +
                  " create new.img i.vbf --base b.vbf"),
              0);
    auto child = Open(Path("i.vbf"));
    // The base was opened together with the child; the test only borrows the pointer and never
    // deletes it.
    CHDArchive* base = child->GetBaseArchive();
    ASSERT_NE(base, nullptr);
    EXPECT_EQ(child->DirectAccessInit(), kNaChildBeforeBase);
    CLinFile f;
    ASSERT_EQ(f.OpenCreateFile(Path("i.vfm").c_str(), kNaCreate, kNaReadWrite, 0), 0u);
    EXPECT_EQ(child->DirectAccessLoadPFM(&f), kNaChildBeforeBase);
    // The order matters: the same call on the child was refused above and succeeds once the base
    // has its maps.
    ASSERT_EQ(base->DirectAccessInit(), 0u);
    ASSERT_EQ(child->DirectAccessInit(), 0u);
    const auto source = ReadAll(Path("new.img"));
    // Sector 0 starts in unchanged random data, 4990 to 5029 span the changed sector, and 9000
    // lies in the zeros.
    for (uint64_t s : {uint64_t{0}, uint64_t{4990}, uint64_t{9000}}) {
        SCOPED_TRACE(s);
        // Filled with zeros because a read leaves sectors that are not stored untouched. Should
        // neither archive store the zeros at 9000, the buffer still matches the source.
        std::vector<uint8_t> b(40 * kSs, 0);
        uint32_t done = 0;
        ASSERT_EQ(child->ReadWriteSectorsFull(0, s, 40, b.data(), &done), 0u);
        EXPECT_TRUE(std::equal(b.begin(), b.end(), source.begin() + std::ptrdiff_t(s * kSs)));
    }
    // An increment is never written in place.
    std::vector<uint8_t> b(kSs, 1);
    uint32_t done = 0;
    EXPECT_EQ(child->ReadWriteSectorsFull(1, 0, 1, b.data(), &done), kNaNotAllowed);
}

}  // namespace
