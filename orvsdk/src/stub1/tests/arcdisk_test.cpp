// Disk archives: the range arithmetic, the layout runs, the fit of a
// restore, the free-space name and the texts beside a disk archive.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "archive/imgref.h"
#include "stub1/arc/arcdisk.h"
#include "stub1/disk.h"

namespace {

TEST(ArcDiskRanges, Intersection) {
    struct Case {
        uint64_t s1, l1, s2, l2, start, length;
    };
    const Case cases[] = {
        {0, 10, 5, 10, 5, 5},    // [0,10) and [5,15)
        {0, 10, 5, 5, 5, 5},     // [0,10) and [5,10)
        {0, 10, 10, 10, 0, 0},   // touching: empty
        {0, 3, 2, 3, 2, 1},      // odd lengths: midpoints alone would miss it
        {2, 3, 0, 3, 2, 1},      // either order
        {0, 100, 40, 2, 40, 2},  // one inside the other
        {40, 2, 0, 100, 40, 2},
        {7, 9, 7, 9, 7, 9},  // equal ranges overlap wholly
        {0, 1, 1, 1, 0, 0},
        {5, 0, 0, 10, 0, 0},  // an empty range overlaps nothing
        {UINT64_MAX - 4, 10, UINT64_MAX - 2, 1, UINT64_MAX - 2, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.s1) + "+" + std::to_string(c.l1) + " / " +
                     std::to_string(c.s2) + "+" + std::to_string(c.l2));
        uint64_t start = 99;
        uint64_t length = 99;
        GetIntersection(c.s1, c.l1, c.s2, c.l2, &start, &length);
        EXPECT_EQ(start, c.start);
        EXPECT_EQ(length, c.length);
    }
    uint64_t start = 99;
    GetIntersection(0, 10, 5, 10, &start, nullptr);
    EXPECT_EQ(start, 99u);
}

// A partition-table sector with the given slot types and starts.
std::vector<uint8_t> TableSector(std::vector<std::pair<uint8_t, uint32_t>> slots,
                                 bool signature = true) {
    std::vector<uint8_t> s(512, 0);
    for (size_t i = 0; i < slots.size(); ++i) {
        s[446 + 16 * i + 4] = slots[i].first;
        std::memcpy(&s[446 + 16 * i + 8], &slots[i].second, 4);
    }
    if (signature) {
        s[510] = 0x55;
        s[511] = 0xAA;
    }
    return s;
}

TEST(ArcDiskRanges, NextExtendedBootRecord) {
    EXPECT_EQ(CDisk::GetNextEPRPosition(0, TableSector({{0x07, 2048}, {0x0F, 40960}}).data()),
              40960u);
    // The last extended slot counts; the base is added.
    EXPECT_EQ(CDisk::GetNextEPRPosition(
                  40960, TableSector({{0x05, 100}, {0x83, 63}, {0x05, 8000}}).data()),
              48960u);
    // The chain ends: no extended slot, or no signature.
    EXPECT_EQ(CDisk::GetNextEPRPosition(40960, TableSector({{0x83, 63}}).data()), 0u);
    EXPECT_EQ(CDisk::GetNextEPRPosition(0, TableSector({{0x05, 2048}}, false).data()), 0u);
    EXPECT_EQ(CDisk::GetNextEPRPosition(0, nullptr), 0u);
}

TEST(ArcDiskRanges, GptLayoutRuns) {
    // 128 entries of 512-byte sectors: 34 sectors at the start, 33 at the end.
    EXPECT_EQ(ArcGptLayoutRuns(512, 128, 1 << 20),
              (std::vector<ArcSectorRun>{{0, 34}, {(1 << 20) - 33, 33}}));
    // 4 KiB sectors: one header and four entry sectors.
    EXPECT_EQ(ArcGptLayoutRuns(4096, 128, 1000), (std::vector<ArcSectorRun>{{0, 6}, {995, 5}}));
    EXPECT_TRUE(ArcGptLayoutRuns(512, 128, 66).empty());
    EXPECT_TRUE(ArcGptLayoutRuns(0, 128, 1000).empty());
}

TEST(ArcDiskFit, TwiceLargerDiskDoubles) {
    const uint64_t parts[] = {409600, 1048576, 3000001};
    uint64_t sum = 0;
    for (uint64_t p : parts) {
        sum += p;
    }
    const uint32_t p = ArcFitPercent(2 * sum, sum);
    EXPECT_EQ(p, 200u);
    for (uint64_t size : parts) {
        EXPECT_EQ(ArcFitSize(size, p), 2 * size);
    }
    // A disk no larger, or nothing to fit: no fit.
    EXPECT_EQ(ArcFitPercent(sum, sum), 100u);
    EXPECT_EQ(ArcFitPercent(sum / 2, sum), 100u);
    EXPECT_EQ(ArcFitPercent(1000, 0), 100u);
    // A large disk does not overflow.
    EXPECT_EQ(ArcFitPercent(uint64_t{1} << 62, uint64_t{1} << 61), 200u);
    EXPECT_EQ(ArcFitSize(uint64_t{1} << 61, 200), uint64_t{1} << 62);
    EXPECT_EQ(ArcFitSize(999, 150), 1498u);
}

TEST(ArcDiskNames, FreeSpaceName) {
    EXPECT_EQ(ArcFreeSpaceName("/backups/Data.vbf", 128), "/backups/Data12800.f00");
    EXPECT_EQ(ArcFreeSpaceName("/backups/ab", 128), "/backups/ab__12800.f00");
    EXPECT_EQ(ArcFreeSpaceName("a.b.c.vbf", 129), "a_b_12900.f00");
    EXPECT_EQ(ArcFreeSpaceName("x\\y\\Disk1.vbf", 130), "x\\y\\Disk13000.f00");
    EXPECT_EQ(ArcFreeSpaceName("", 128), "____12800.f00");
}

// A reference of `length` bytes with the three texts and an identifier.
std::vector<uint8_t> Ref(size_t length, const std::string& file, const std::string& index) {
    std::vector<uint8_t> r(length, 0);
    auto* ref = reinterpret_cast<imgref_*>(r.data());
    ref->length = uint16_t(length);
    ref->kind = 4;
    size_t at = imgref_::kOffTexts;
    r[at++] = 0;
    std::memcpy(&r[at], file.c_str(), file.size() + 1);
    at += file.size() + 1;
    std::memcpy(&r[at], index.c_str(), index.size() + 1);
    EXPECT_EQ(imgRef_SetGUID(ref, 0x1122334455667788ull, 1), 1u);
    return r;
}

TEST(ArcDiskNames, ReferenceFileNameReplaced) {
    std::vector<uint8_t> r = Ref(400, "/b/ab", "/b/ab.vfi");
    auto* ref = reinterpret_cast<imgref_*>(r.data());
    const std::string name = ArcFreeSpaceName(imgRef_GetFileName(ref), 128);
    ASSERT_TRUE(ArcSetRefFileName(ref, name.c_str()));
    EXPECT_STREQ(imgRef_GetFileName(ref), "/b/ab__12800.f00");
    EXPECT_STREQ(imgRef_GetIdxFName(ref), "/b/ab.vfi");
    EXPECT_EQ(imgRef_GetGUID(ref), 0x1122334455667788ull);
    EXPECT_EQ(ref->length, 400u);
    // A name that does not fit leaves the record as it was.
    const std::vector<uint8_t> before = r;
    EXPECT_FALSE(ArcSetRefFileName(ref, std::string(300, 'x').c_str()));
    EXPECT_EQ(r, before);
}

TEST(ArcDiskTexts, InfoText) {
    const std::vector<uint8_t> t =
        ArcInfoText(0x0123456789abcdefull, 2, 128, "host-of-a-very-long-name", "Fri Jan  1");
    ASSERT_EQ(t.size(), kArcInfoTextSize);
    const std::string text(reinterpret_cast<const char*>(t.data()));
    EXPECT_EQ(text,
              "DiskID: 01234567:89abcdef:2\r\nArchive of the disk #128 \r\n"
              "Computer name: host-of-a-very-long-name\r\nCD creation time:  Fri Jan  1\r\n"
              "CD Disk #2\r\n");
    for (size_t i = text.size(); i < t.size(); ++i) {
        ASSERT_EQ(t[i], 0) << i;
    }
    // The computer name is cut at 51 characters.
    const std::vector<uint8_t> longName = ArcInfoText(0, 1, 0, std::string(80, 'c').c_str(), "t");
    const std::string shown(reinterpret_cast<const char*>(longName.data()));
    EXPECT_NE(shown.find("Computer name: " + std::string(51, 'c') + "\r\n"), std::string::npos);
}

TEST(ArcDiskTexts, BootSectorKeepsTableAndSignature) {
    std::vector<uint8_t> archived(512, 0xAB);
    std::vector<uint8_t> current(512, 0x11);
    for (size_t i = 440; i < 510; ++i) {
        current[i] = uint8_t(i);
    }
    std::vector<uint8_t> out(512);
    ArcMergeBootSector(archived.data(), current.data(), 512, out.data());
    for (size_t i = 0; i < 512; ++i) {
        const bool kept = (i >= 440 && i < 444) || (i >= 446 && i < 510);
        ASSERT_EQ(out[i], kept ? current[i] : archived[i]) << i;
    }
    // In place over the current sector.
    ArcMergeBootSector(archived.data(), current.data(), 512, current.data());
    EXPECT_EQ(current, out);
}

}  // namespace
