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

ImgBlock Block(uint64_t start, uint64_t count, uint64_t offset, uint8_t flags = 0) {
    return ImgBlock{start, start + count, offset, flags};
}

// 2048 sectors per block (shift 11) unless told.
PartFragments Map(std::initializer_list<ImgBlock> blocks, uint32_t shift = 11) {
    PartFragments m;
    m.SetShift(shift);
    for (const ImgBlock& b : blocks) {
        m.Add(b);
    }
    return m;
}

uint64_t Offset(const ImgBlock* b) {
    return b != nullptr ? b->offset : ~uint64_t{0};
}

TEST(Fragments, LookupTable) {
    // Blocks of an archive with a gap at its start and one in its middle;
    // the third starts unaligned and reaches into the next bucket.
    const PartFragments m =
        Map({Block(4096, 2048, 100), Block(6144, 2048, 200), Block(10000, 2000, 300)});
    struct Case {
        const char* name;
        uint64_t s, n, offset;
    } cases[] = {
        {"inside a block", 5000, 1, 100},
        {"last sector of a block", 6143, 10, 100},
        {"first sector of the next", 6144, 1, 200},
        {"gap before the first block", 3000, 5000, 100},
        {"gap not reaching a block", 3000, 1096, ~uint64_t{0}},
        // Only three buckets are looked at: the reader steps over wider
        // gaps itself.
        {"gap wider than the buckets looked at", 0, 5000, ~uint64_t{0}},
        {"gap in the middle", 8192, 2000, 300},
        // 11000 lies in bucket 5; its block starts in bucket 4.
        {"through the bucket before", 11000, 1, 300},
        {"past the end", 12000, 100, ~uint64_t{0}},
        {"count reaching the top of the sector space", 9000, ~uint64_t{0}, 300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Offset(m.Find(c.s, c.n)), c.offset);
    }
}

TEST(Fragments, BlockFoundThroughTheBucketBefore) {
    // With 2048 sectors per block, a block at 2000 of 2000 sectors lies in
    // bucket 0 and holds sector 3000 of bucket 1.
    const PartFragments m = Map({Block(2000, 2000, 7)});
    EXPECT_EQ(Offset(m.Find(3000, 1)), 7u);
    // Bucket 0's bucket before is 255: a block of bucket 255 holds a
    // sector of bucket 0 after the wrap.
    const PartFragments wrap = Map({Block(255 * 16 + 8, 16, 9)}, 4);
    EXPECT_EQ(Offset(wrap.Find(256 * 16 + 2, 1)), 9u);
}

TEST(Fragments, EqualStartsAndTheStandAloneTieBreak) {
    // Equal starts keep their order: the first one added answers.
    const PartFragments same = Map({Block(0, 8, 1), Block(0, 8, 2)});
    EXPECT_EQ(Offset(same.Find(3, 1)), 1u);
    // A stand-alone block at 0 followed by one of the same start that is
    // not stand-alone: the second answers while it holds the sector.
    const PartFragments tie =
        Map({Block(0, 8, 1, ImgBlock::kStandAlone), Block(0, 4, 2, ImgBlock::kDelta)});
    EXPECT_EQ(Offset(tie.Find(3, 1)), 2u);
    EXPECT_EQ(Offset(tie.Find(5, 1)), 1u);
    // Empty fragments (link and end blocks) are never found.
    const PartFragments empty = Map({Block(0, 0, 5), Block(0, 0, 6)});
    EXPECT_EQ(empty.Find(0, 100), nullptr);
    EXPECT_EQ(empty.Count(), 2u);
}

TEST(Fragments, CandidatesOfThreeBucketsTheSmallestStartWins) {
    // s in bucket 1 (shift 4: 16 sectors a bucket); candidates in bucket 1
    // and bucket 2; the earlier one answers.
    const PartFragments m = Map({Block(40, 4, 2), Block(20, 4, 1)}, 4);
    EXPECT_EQ(Offset(m.Find(17, 100)), 1u);
    EXPECT_EQ(Offset(m.Find(17, 3)), ~uint64_t{0});
}

class FragmentFile : public ::testing::Test {
protected:
    // Writes the bytes to a file and opens it for reading.
    std::unique_ptr<CNAFile> Open(const std::vector<uint8_t>& bytes) {
        auto f = std::make_unique<CLinFile>();
        const std::string path = tmp / "map";
        EXPECT_EQ(f->OpenCreateFile(path.c_str(), kNaCreate, kNaReadWrite, 0), 0u);
        EXPECT_EQ(f->WriteFile(bytes.data(), uint32_t(bytes.size())), 0u);
        EXPECT_EQ(f->SetFilePointer(0), 0u);
        return f;
    }
    TempDir tmp;
};

TEST_F(FragmentFile, SavedMapLoadsBackInBothWidths) {
    for (bool wide : {true, false}) {
        SCOPED_TRACE(wide ? "wide" : "narrow");
        PartFragments m = Map({Block(4096, 2048, 100, ImgBlock::kBitmap), Block(0, 0, 9000)});
        if (wide) {
            m.Add(Block(0x1'0000'0000ull, 2048, 1ull << 40));
        }
        std::vector<uint8_t> bytes;
        m.Save(&bytes, 4096, 8192, 4096, wide);
        EXPECT_EQ(bytes.size(),
                  (wide ? 24u : 16u) + 256 * 4 + m.Count() * ImgBlock::StoredSize(wide));
        auto f = Open(bytes);
        MapReader in(f.get());
        PartFragments back;
        back.SetShift(11);
        uint64_t first = 0, end = 0;
        uint32_t units = 0;
        ASSERT_EQ(back.Load(&in, wide, &first, &end, &units), 0u);
        EXPECT_EQ(first, 4096u);
        EXPECT_EQ(end, 8192u);
        EXPECT_EQ(units, 4096u);
        EXPECT_EQ(back.Count(), m.Count());
        const ImgBlock* b = back.Find(5000, 1);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->offset, 100u);
        EXPECT_EQ(b->flags, ImgBlock::kBitmap);
        if (wide) {
            EXPECT_EQ(Offset(back.Find(0x1'0000'0000ull + 5, 1)), 1ull << 40);
        }
        EXPECT_EQ(in.Remaining(), 0u);
    }
}

TEST_F(FragmentFile, DamagedMapsAreRefusedAndLeaveTheMapEmpty) {
    const PartFragments m = Map({Block(4096, 2048, 100), Block(6144, 2048, 200)});
    std::vector<uint8_t> good;
    m.Save(&good, 0, 8192, 4096, true);
    // Bucket 2 holds both blocks (4096 >> 11 and 6144 >> 11 are 2 and 3:
    // bucket 2 holds the first, bucket 3 the second).
    const size_t bucket2 = 24 + 2 * 4;
    const size_t entry0 = bucket2 + 4;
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
        if (c.cutTo != 0) {
            bytes.resize(c.cutTo);
        }
        auto f = Open(bytes);
        MapReader in(f.get());
        PartFragments back;
        back.SetShift(11);
        back.Add(Block(1, 1, 1));
        uint64_t first = 7, end = 7;
        uint32_t units = 7;
        EXPECT_EQ(back.Load(&in, true, &first, &end, &units), c.code);
        EXPECT_EQ(back.Count(), 0u);
        EXPECT_EQ(first, 7u);
    }
}

TEST_F(FragmentFile, UnsortedBucketIsRefused) {
    // Two blocks of one bucket stored in the wrong order.
    std::vector<uint8_t> bytes;
    Map({Block(4096, 16, 1), Block(4200, 16, 2)}).Save(&bytes, 0, 0, 0, true);
    const size_t entry0 = 24 + 2 * 4 + 4;
    const size_t size = ImgBlock::StoredSize(true);
    std::vector<uint8_t> first(bytes.begin() + entry0, bytes.begin() + entry0 + size);
    std::copy(bytes.begin() + entry0 + size, bytes.begin() + entry0 + 2 * size,
              bytes.begin() + entry0);
    std::copy(first.begin(), first.end(), bytes.begin() + entry0 + size);
    auto f = Open(bytes);
    MapReader in(f.get());
    PartFragments back;
    back.SetShift(11);
    uint64_t a = 0, b = 0;
    uint32_t u = 0;
    EXPECT_EQ(back.Load(&in, true, &a, &b, &u), 0x20025u);
}

}  // namespace
