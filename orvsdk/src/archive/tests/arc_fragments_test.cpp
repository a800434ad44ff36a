// The fragment map of a part: lookups over three buckets, its stored form
// and a loader that trusts nothing of it.
#include "archive/arc_fragments.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "archive/local_file.h"
#include "testing/tools.h"

namespace {

using plat::testing::TempDir;

// The end is one past the last sector, so Block(4096, 2048, ...) covers 4096 to 6143 and a block
// starting at 6144 touches it without overlap.
ImgBlock Block(uint64_t start, uint64_t count, uint64_t offset, uint8_t flags = 0) {
    ImgBlock b;
    b.start = start;
    b.end = start + count;
    b.offset = offset;
    b.flags = flags;
    return b;
}

// 2048 sectors per block (shift 11) unless told.
struct Part : ArchPart {
    // The shift turns a sector into its bucket, so it is set here, before a test adds or loads
    // blocks.
    explicit Part(uint32_t shift = 11) : ArchPart(nullptr, nullptr) { m_hashShift = shift; }
};

void Fill(ArchPart* p, std::initializer_list<ImgBlock> blocks) {
    for (const ImgBlock& b : blocks) {
        p->addFragment(b);
    }
}

// A missed lookup gives all ones, an offset no test stores, so the comparison fails instead of
// dereferencing null.
uint64_t Offset(const ImgBlock* b) {
    return b != nullptr ? b->offset : ~uint64_t{0};
}

TEST(Fragments, BucketBeforeTheFirstIsTheLast) {
    // A block of bucket 255 holds a sector of bucket 0 after the wrap.
    Part p(4);
    // With shift 4 the block spans sectors 4088 to 4103 and is filed by its start: 4088 >> 4 is
    // 255. Sector 4098 gives 256, which wraps to bucket 0, so the lookup has to step back from
    // bucket 0 to 255.
    Fill(&p, {Block(255 * 16 + 8, 16, 9)});
    EXPECT_EQ(Offset(p.findFragment(256 * 16 + 2, 1)), 9u);
}

class FragmentFile : public ::testing::Test {
protected:
    // Writes the bytes to a file and opens it for reading.
    std::unique_ptr<CNAFile> Open(const std::vector<uint8_t>& bytes) {
        auto f = std::make_unique<CLinFile>();
        const std::string path = m_tmp / "map";
        EXPECT_EQ(f->OpenCreateFile(path.c_str(), kNaCreate, kNaReadWrite, 0), 0u);
        EXPECT_EQ(f->WriteFile(bytes.data(), uint32_t(bytes.size())), 0u);
        // Writing left the position at the end, and Load reads from the current position.
        EXPECT_EQ(f->SetFilePointer(0), 0u);
        return f;
    }
    TempDir m_tmp;
};

TEST_F(FragmentFile, SavedMapLoadsBackInBothWidths) {
    for (bool wide : {true, false}) {
        SCOPED_TRACE(wide ? "wide" : "narrow");
        Part m;
        Fill(&m, {Block(4096, 2048, 100, ImgBlock::kFragBitmap), Block(0, 0, 9000)});
        if (wide) {
            // Neither the start nor the offset fits in 32 bits, so this block is added for the
            // wide form alone.
            m.addFragment(Block(0x1'0000'0000ull, 2048, 1ull << 40));
        }
        m.m_firstSector = 4096;
        m.m_endSector = 8192;
        m.m_unitsWritten = 4096;
        std::vector<uint8_t> bytes;
        StorePartMap(m, &bytes, wide);
        // The stored form is a head, then for each of the 256 buckets a 4-byte count followed
        // directly by that bucket's entries.
        EXPECT_EQ(bytes.size(),
                  (wide ? 24u : 16u) + 256 * 4 + m.FragmentCount() * FragmentEntrySize(wide));
        auto f = Open(bytes);
        Part back;
        ASSERT_EQ(back.Load(f.get(), wide), 0u);
        EXPECT_EQ(back.m_firstSector, 4096u);
        EXPECT_EQ(back.m_endSector, 8192u);
        EXPECT_EQ(back.m_unitsWritten, 4096u);
        EXPECT_EQ(back.FragmentCount(), m.FragmentCount());
        const ImgBlock* b = back.findFragment(5000, 1);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->offset, 100u);
        EXPECT_EQ(b->flags, ImgBlock::kFragBitmap);
        if (wide) {
            EXPECT_EQ(Offset(back.findFragment(0x1'0000'0000ull + 5, 1)), 1ull << 40);
        }
        // Load must consume exactly the map's own bytes, leaving the position just behind them.
        EXPECT_EQ(f->GetFilePointer(), bytes.size());
    }
}

TEST_F(FragmentFile, DamagedMapsAreRefusedAndLeaveTheMapEmpty) {
    Part m;
    Fill(&m, {Block(4096, 2048, 100), Block(6144, 2048, 200)});
    std::vector<uint8_t> good;
    StorePartMap(m, &good, true);
    // 4096 >> 11 is bucket 2, which holds the first block.
    const size_t bucket2 = 24 + 2 * 4;
    // Buckets 0 and 1 are empty and take only their counts, so bucket 2's count is at byte 32 and
    // its first entry at 36.
    const size_t entry0 = bucket2 + 4;
    // The bytes overwrite the good map from offset at. In the entry case, 0x20 in the second byte
    // turns start 0x1000 into 0x2000, and 8192 >> 11 is bucket 4, not 2.
    struct Case {
        const char* name;
        size_t at;
        std::vector<uint8_t> bytes;
        size_t cutTo;
        uint32_t code;
    } cases[] = {
        {"another shift", 20, {12}, 0, 0x20025},
        {"count beyond the file", bucket2, {0xFF, 0xFF, 0xFF, 0x7F}, 0, 0x20025},
        {"entry in another bucket", entry0 + 1, {0x20}, 0, 0x20025},
        {"end before start", entry0 + 8, {0, 0, 0, 0, 0, 0, 0, 0}, 0, 0x20025},
        {"cut short", 0, {}, good.size() - 3, 0x20025},
        {"cut in the head", 0, {}, 10, 0x20025},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = good;
        std::copy(c.bytes.begin(), c.bytes.end(), bytes.begin() + c.at);
        // Zero means the length stays as it was.
        if (c.cutTo != 0) {
            bytes.resize(c.cutTo);
        }
        auto f = Open(bytes);
        Part back;
        // The part is not fresh: a refused load must drop this earlier block too, yet keep the
        // first sector set below.
        back.addFragment(Block(1, 1, 1));
        back.m_firstSector = 7;
        EXPECT_EQ(back.Load(f.get(), true), c.code);
        EXPECT_EQ(back.FragmentCount(), 0u);
        EXPECT_EQ(back.m_firstSector, 7u);
    }
}

TEST_F(FragmentFile, UnsortedBucketIsRefused) {
    // Two blocks of one bucket stored in the wrong order.
    Part m;
    Fill(&m, {Block(4096, 16, 1), Block(4200, 16, 2)});
    std::vector<uint8_t> bytes;
    StorePartMap(m, &bytes, true);
    const size_t entry0 = 24 + 2 * 4 + 4;
    const size_t size = FragmentEntrySize(true);
    // Rotating by one entry swaps the two neighbours. The count and both entries stay valid in
    // themselves, so only their order can cause the refusal.
    std::rotate(bytes.begin() + entry0, bytes.begin() + entry0 + size,
                bytes.begin() + entry0 + 2 * size);
    auto f = Open(bytes);
    Part back;
    EXPECT_EQ(back.Load(f.get(), true), 0x20025u);
    EXPECT_EQ(back.FragmentCount(), 0u);
}

}  // namespace
