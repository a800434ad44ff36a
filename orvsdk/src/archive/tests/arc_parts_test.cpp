// The parts of an archive: the fragment lookup of one part and over the
// list, part files found whatever the case of their name.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "archive/arc_file.h"
#include "archive/arc_parts.h"
#include "testing/tools.h"

namespace {

using plat::testing::TempDir;

ImgBlock Frag(uint64_t start, uint64_t end, uint64_t offset, uint8_t flags = 0) {
    ImgBlock f;
    f.start = start;
    f.end = end;
    f.offset = offset;
    f.flags = flags;
    return f;
}

// 2048 sectors per block: buckets of 2048 sectors.
struct PartMap : ArchPart {
    PartMap() : ArchPart(nullptr, nullptr) { m_hashShift = 11; }
};

TEST(ArchPartMap, LookupFindsHoldersAndNextFragments) {
    PartMap p;
    p.addFragment(Frag(0, 0, 9000));  // an end block: never found
    p.addFragment(Frag(2000, 4000, 100));
    p.addFragment(Frag(4096, 6144, 200));
    p.addFragment(Frag(10000, 10010, 300));
    struct Case {
        uint64_t sector, count;
        int64_t offset;  // -1: none
    } cases[] = {
        {3000, 1, 100},     // held by a block that began in the bucket before
        {2000, 1, 100},     // its first sector
        {3999, 1, 100},     // its last
        {4000, 1, -1},      // the gap, one sector asked
        {4000, 97, 200},    // the gap, the next block within the range
        {4000, 96, -1},     // ... just out of it
        {0, 1, -1},         // before everything
        {0, 2001, 100},     // a range reaching the first block
        {10005, 1, 300},    // a short block
        {1u << 30, 8, -1},  // far beyond
    };
    for (const auto& c : cases) {
        const ImgBlock* f = p.findFragment(c.sector, c.count);
        SCOPED_TRACE(testing::Message() << c.sector << "+" << c.count);
        if (c.offset < 0) {
            EXPECT_EQ(f, nullptr);
        } else {
            ASSERT_NE(f, nullptr);
            EXPECT_EQ(f->offset, uint64_t(c.offset));
        }
    }
    EXPECT_EQ(p.FragmentCount(), 4u);
    p.clearFragmentsList();
    EXPECT_EQ(p.findFragment(3000, 1), nullptr);
}

// Equal starts keep their order; a stand-alone block at sector 0 gives way to
// the block after it that is not stand-alone.
TEST(ArchPartMap, EqualStartsAndTheStandAloneBlockAtZero) {
    PartMap p;
    p.addFragment(Frag(0, 64, 1, ImgBlock::kFragStandAlone));
    p.addFragment(Frag(0, 32, 2, ImgBlock::kFragDelta));
    p.addFragment(Frag(0, 64, 3));
    ASSERT_NE(p.findFragment(10, 1), nullptr);
    EXPECT_EQ(p.findFragment(10, 1)->offset, 2u);
    // Past the second one's end the stand-alone block holds the sector.
    EXPECT_EQ(p.findFragment(40, 1)->offset, 1u);
    EXPECT_EQ(p.Bucket(0)[2].offset, 3u);
}

TEST(ArchPartsList, FirstHolderWinsElseTheSmallestStart) {
    ArchParts parts;
    auto* a = new PartMap;
    auto* b = new PartMap;
    auto* c = new PartMap;
    a->addFragment(Frag(5000, 6000, 1));
    b->addFragment(Frag(4500, 5500, 2));
    b->addFragment(Frag(100, 200, 3));
    c->addFragment(Frag(100, 200, 4));
    c->addFragment(Frag(4200, 4300, 5));
    parts.Append(a);
    parts.Append(b);
    parts.Append(c);
    EXPECT_EQ(parts.m_count, 3u);
    ArchPart* part = nullptr;
    ImgBlock f;
    ASSERT_TRUE(parts.findFragment(5200, 1, &part, &f));
    EXPECT_EQ(part, a);  // a and b hold it: the list order decides
    ASSERT_TRUE(parts.findFragment(4000, 2000, &part, &f));
    EXPECT_EQ(f.offset, 5u);  // none holds 4000: the smallest start
    EXPECT_EQ(part, c);
    ASSERT_TRUE(parts.findFragment(150, 1, &part, &f));
    EXPECT_EQ(part, b);
    EXPECT_FALSE(parts.findFragment(7000, 10, &part, &f));
    parts.clearArchParts();
    EXPECT_FALSE(parts.findFragment(5200, 1, &part, &f));
}

TEST(ArchPartNames, LastComponentAndTruncatedReference) {
    EXPECT_STREQ(getFileNameFromPath("/a/b/c.vbf"), "c.vbf");
    EXPECT_STREQ(getFileNameFromPath("a\\b\\C.VBF"), "C.VBF");
    EXPECT_STREQ(getFileNameFromPath("c.vbf"), "c.vbf");
    EXPECT_STREQ(getFileNameFromPath("/a/"), "");
    EXPECT_EQ(getFileNameFromPath(""), nullptr);
    EXPECT_EQ(getFileNameFromPath(nullptr), nullptr);

    std::vector<uint8_t> b(300, 0);
    const char texts[] = "lead\0/x/a.vbf\0/x/a.vfi";
    std::memcpy(b.data() + imgref_::kOffTexts, texts, sizeof texts);
    b[0] = uint8_t(b.size());
    b[1] = uint8_t(b.size() >> 8);
    EXPECT_EQ(GetTruncatedReferenceSize(reinterpret_cast<imgref_*>(b.data())),
              imgref_::kOffTexts + 5 + 9);
}

// The reference may name a part in another case than the medium has it;
// only the last component is turned, and a missing file stays missing.
TEST(ArchPartNames, OpenFileTriesUpperThenLowerCase) {
    TempDir dir;
    ASSERT_TRUE(plat::testing::WriteFile(dir / "UP.001", "u"));
    ASSERT_TRUE(plat::testing::WriteFile(dir / "low.002", "l"));
    ASSERT_TRUE(plat::testing::WriteFile(dir / "Mixed.003", "m"));
    struct Case {
        std::string name;
        bool opens;
    } cases[] = {
        {"up.001", true},    {"UP.001", true},     {"LOW.002", true},   {"Low.002", true},
        {"Mixed.003", true}, {"mixed.003", false}, {"none.004", false},
    };
    for (const auto& c : cases) {
        ArchPart part(CreateArcFile(), nullptr);
        SCOPED_TRACE(c.name);
        const uint32_t r = naOpenFile(&part, (dir / c.name).c_str(), kNaRead);
        EXPECT_EQ(r == 0, c.opens) << std::hex << r;
    }
    // The folder's case is never changed.
    ASSERT_EQ(mkdir((dir / "Sub").c_str(), 0700), 0);
    ASSERT_TRUE(plat::testing::WriteFile(dir / "Sub/IN.001", "i"));
    ArchPart part(CreateArcFile(), nullptr);
    EXPECT_EQ(naOpenFile(&part, (dir / "Sub/in.001").c_str(), kNaRead), 0u);
    part.DropFile();
    part.m_file = CreateArcFile();
    EXPECT_NE(naOpenFile(&part, (dir / "sub/in.001").c_str(), kNaRead), 0u);
    EXPECT_EQ(naOpenFile(&part, nullptr, kNaRead), 0x210A6u);
    EXPECT_EQ(naOpenFile(nullptr, "x", kNaRead), 0x210A6u);
}

}  // namespace
