// The HFS+ check of blocks claimed twice (by two files, or by a file and
// the bad-block file) and of directory hard links, over volumes made by
// vozdfs format and put and then damaged: without the fix flag nothing is
// written, with it the volume is repaired, a second check finds nothing and
// the independent readers accept it. One repair is also cut after each of
// its writes in turn; the next check with the fix flag completes it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "enginetest/engine_services.h"
#include "hash/api/hash.h"
#include "hfs_check_kit.h"
#include "hfs_testkit.h"
#include "testing/tools.h"
#include "vozd/src/hfs/hfs.h"
#include "vozd/src/hfs/hfs_fs.h"
#include "vozd/src/hfs/ondisk.h"

namespace {

using namespace hfs_check;
using hfs_test::RunVozdfs;
using plat::testing::Quote;
using plat::testing::TempDir;

constexpr uint32_t kBlock = 4096;
// A file record's data fork: its first extent's start block and count.
constexpr uint32_t kFirstStart = 88 + 16;
constexpr uint32_t kFirstCount = 88 + 20;

// A volume made by one format and one put per filler, in that order, so
// that the files of an earlier put have the lower identifiers.
std::vector<uint8_t> BuildImage(const std::vector<std::function<void(const std::string&)>>& puts,
                                std::string* message) {
    TempDir dir;
    const std::string image = dir / "v.img";
    if (RunVozdfs("format " + Quote(image) + " " + std::to_string(kVolumeBytes) +
                      " --journal --label Links",
                  message) != 0) {
        return {};
    }
    for (size_t i = 0; i < puts.size(); ++i) {
        const std::string host = dir / ("src" + std::to_string(i));
        mkdir(host.c_str(), 0755);
        puts[i](host);
        if (RunVozdfs("put " + Quote(image) + " " + Quote(host) + " /", message) != 0) {
            return {};
        }
    }
    return ReadImage(image);
}

// The bytes of a file that lies in one extent.
std::string Bytes(std::vector<uint8_t>& image, const std::string& path) {
    Layout l(&image);
    const uint8_t* rec = l.Path(path);
    if (rec == nullptr) {
        return "";
    }
    const uint64_t size = base::LoadBe64(rec + 88);
    const uint64_t at = uint64_t(LoadBe32(rec + kFirstStart)) * l.blockSize;
    if (at + size > image.size()) {
        return "";
    }
    return std::string(reinterpret_cast<const char*>(&image[at]), size_t(size));
}

// Two pairs of 8-block files. In each pair the file put first is the
// owner; in the first pair it also comes first in the catalog (the root
// sorts before any folder), in the second it comes after its claimant.
class HfsCheckShared : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        base_ = new std::vector<uint8_t>(BuildImage(
            {[](const std::string& host) {
                 WriteFile(host + "/owner1.bin", Pattern(11, 8 * kBlock));
                 mkdir((host + "/d1").c_str(), 0755);
                 WriteFile(host + "/d1/owner2.bin", Pattern(12, 8 * kBlock));
             },
             [](const std::string& host) {
                 mkdir((host + "/d2").c_str(), 0755);
                 WriteFile(host + "/d2/claim1.bin", Pattern(21, 8 * kBlock));
                 WriteFile(host + "/claim2.bin", Pattern(22, 8 * kBlock));
                 WriteFile(host + "/other.txt", "left alone\n");
             }},
            &message_));
    }
    static void TearDownTestSuite() {
        delete base_;
        base_ = nullptr;
    }
    void SetUp() override { ASSERT_FALSE(base_->empty()) << message_; }

    // The claimant's first extent is pointed at the owner's; its own blocks
    // stay marked used, as a stray write would leave them.
    static std::vector<uint8_t> Share(const std::string& owner, const std::string& claimant) {
        std::vector<uint8_t> image = *base_;
        Layout l(&image);
        const uint8_t* o = l.Path(owner);
        uint8_t* c = l.Path(claimant);
        EXPECT_EQ(LoadBe32(o + kFirstCount), 8u);
        EXPECT_EQ(LoadBe32(c + kFirstCount), 8u);
        StoreBe32(c + kFirstStart, LoadBe32(o + kFirstStart));
        return image;
    }

    static inline std::vector<uint8_t>* base_ = nullptr;
    static inline std::string message_;
};

TEST_F(HfsCheckShared, OwnerKeepsItsBlocksWhicheverTheWalkMeetsFirst) {
    ORV_REQUIRE_TOOL("fsstat", "fls", "fshfsinfo", "7zz");
    const struct {
        const char* owner;
        const char* claimant;
        uint32_t seed;
    } cases[] = {
        {"/owner1.bin", "/d2/claim1.bin", 11},
        {"/d1/owner2.bin", "/claim2.bin", 12},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.owner);
        std::vector<uint8_t> image = Share(c.owner, c.claimant);
        Layout l(&image);
        ASSERT_LT(Layout::Id(l.Path(c.owner)), Layout::Id(l.Path(c.claimant)));
        const uint32_t start = LoadBe32(l.Path(c.owner) + kFirstStart);
        const Repaired fixed = FoundThenRepaired(image, "Overlapped extent");
        std::vector<uint8_t> after = fixed.image;
        Layout a(&after);
        EXPECT_EQ(LoadBe32(a.Path(c.owner) + kFirstStart), start);
        EXPECT_NE(LoadBe32(a.Path(c.claimant) + kFirstStart), start);
        const std::string want = hfs_test::HexDigest(api::kHashMd5, Pattern(c.seed, 8 * kBlock));
        const std::string owner = std::string(c.owner).substr(1);
        const std::string claimant = std::string(c.claimant).substr(1);
        ASSERT_EQ(fixed.listing.count(owner), 1u);
        ASSERT_EQ(fixed.listing.count(claimant), 1u);
        // The claimant's own data was lost with its pointer: it now reads
        // the data it shared.
        EXPECT_EQ(fixed.listing.at(owner).md5, want);
        EXPECT_EQ(fixed.listing.at(claimant).md5, want);
        ASSERT_EQ(fixed.listing.count("DamagedFiles"), 1u);
        EXPECT_EQ(fixed.listing.at("DamagedFiles").kind, 'd');
        EXPECT_EQ(fixed.listing.at("other.txt").md5,
                  hfs_test::HexDigest(api::kHashMd5, "left alone\n"));
    }
}

// The repair cut after each of its writes in turn: whatever landed, the
// next check with the fix flag ends it, and then nothing is found; the
// owner keeps its blocks and both files read the shared data.
TEST_F(HfsCheckShared, CopyCutAtEveryWriteIsCompletedByTheNextCheck) {
    const std::vector<uint8_t> damaged = Share("/d1/owner2.bin", "/claim2.bin");
    std::vector<uint8_t> probe = damaged;
    const uint32_t start = LoadBe32(Layout(&probe).Path("/d1/owner2.bin") + kFirstStart);
    const std::string want = Pattern(12, 8 * kBlock);
    for (int64_t k = 0;; ++k) {
        SCOPED_TRACE(k);
        std::vector<uint8_t> image = damaged;
        bool cut = false;
        {
            hfs_test::CutDevice dev(&image, k, false);
            const CheckRun run = CheckDevice(&dev, true);
            cut = dev.Cut();
            if (!cut) {
                EXPECT_EQ(uint64_t(run.info.Status), uint64_t(VOZD::kCheckRepaired)) << run.text;
            }
        }
        if (cut) {
            hfs_test::CutDevice dev(&image, INT64_MAX, false);
            const CheckRun again = CheckDevice(&dev, true);
            EXPECT_EQ(again.result, api::kOk) << again.text;
            EXPECT_TRUE(again.info.Status == VOZD::kCheckRepaired ||
                        again.info.Status == VOZD::kCheckClean)
                << again.text;
        }
        const CheckRun clean = CheckImage(image, false);
        EXPECT_EQ(uint64_t(clean.info.Status), uint64_t(VOZD::kCheckClean)) << clean.text;
        Layout l(&image);
        EXPECT_EQ(LoadBe32(l.Path("/d1/owner2.bin") + kFirstStart), start);
        EXPECT_EQ(Bytes(image, "/d1/owner2.bin"), want);
        EXPECT_EQ(Bytes(image, "/claim2.bin"), want);
        if (!cut || ::testing::Test::HasFailure()) {
            // The copy, the record and the bitmap take more than a few.
            EXPECT_GT(k, 4);
            break;
        }
    }
}

// A block the bad-block file lists stays allocated through a check: it is
// never handed back as free space.
class HfsCheckBadBlocks : public BaseImageSuite<HfsCheckBadBlocks> {
public:
    static constexpr const char* kLabel = "Bad";
    static void FillTree(const std::string& host) {
        WriteFile(host + "/data.bin", Pattern(31, 8 * kBlock));
        WriteFile(host + "/small.txt", "small\n");
    }
};

// Lists [first, first + count) in the bad-block file through the driver,
// with the blocks marked used.
void AddBadBlocks(std::vector<uint8_t>* image, uint32_t first, uint32_t count) {
    hfs_test::CutDevice dev(image, INT64_MAX, false);
    hfs_test::Volume v(&dev);
    ASSERT_EQ(v.Mount(), api::kOk);
    auto* fs = static_cast<VOZD::CFileSystemHfs*>(v.facade.GetFileSystem());
    ASSERT_EQ(fs->StartTransaction(), api::kOk);
    VOZD::HfsExtentKey key = {10, 0, 0, VOZD::kHfsBadBlockFileID, 0};
    VOZD::HfsExtent extents[8] = {};
    extents[0] = {first, count};
    VOZD::BTReserve reserve;
    ASSERT_EQ(fs->Extents()->ReserveSpace(0x10001, &reserve), api::kOk);
    ASSERT_EQ(fs->Extents()->InsertRecord(&key, VOZD::kHfsBadBlockFileID, extents,
                                          sizeof(extents)),
              api::kOk);
    fs->Extents()->EndReserve(&reserve);
    if (fs->Bitmap()->IsFree(first, count)) {
        ASSERT_EQ(fs->Bitmap()->MarkAsUsed(first, count), 0);
    }
    ASSERT_EQ(fs->EndTransaction(), api::kOk);
    ASSERT_EQ(v.facade.FlushAll(), api::kOk);
}

// Listed bad blocks that no file claims: the volume is clean, and a fix
// leaves them allocated.
TEST_F(HfsCheckBadBlocks, ListedBadBlocksStayAllocated) {
    std::vector<uint8_t> image = *base_;
    const uint32_t bad = Layout(&image).totalBlocks - 64;
    AddBadBlocks(&image, bad, 3);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(Layout(&image).BlockUsed(bad));
    const CheckRun look = CheckImage(image, false);
    EXPECT_EQ(uint64_t(look.info.Status), uint64_t(VOZD::kCheckClean)) << look.text;
    EXPECT_EQ(uint64_t(look.info.BadClusters), 3u);
    EXPECT_EQ(uint64_t(look.info.BadFragments), 1u);
    hfs_test::CutDevice dev(&image, INT64_MAX, false);
    const CheckRun fix = CheckDevice(&dev, true);
    EXPECT_EQ(uint64_t(fix.info.Status), uint64_t(VOZD::kCheckClean)) << fix.text;
    Layout l(&image);
    for (uint32_t b = bad; b < bad + 3; ++b) {
        EXPECT_TRUE(l.BlockUsed(b)) << b;
    }
}

// A file whose data lies partly in listed bad blocks: the blocks stay with
// the bad-block file, the file gets a copy in which what cannot be read is
// zeros and the rest is as written.
TEST_F(HfsCheckBadBlocks, FileInBadBlocksGetsACopyOfWhatCanBeRead) {
    ORV_REQUIRE_TOOL("fsstat", "fls", "fshfsinfo", "7zz");
    std::vector<uint8_t> image = *base_;
    Layout l(&image);
    const uint32_t start = LoadBe32(l.Path("/data.bin") + kFirstStart);
    AddBadBlocks(&image, start + 2, 1);
    ASSERT_FALSE(HasFatalFailure());
    const Repaired fixed = FoundThenRepaired(image, "Overlapped extent");
    std::vector<uint8_t> after = fixed.image;
    Layout a(&after);
    EXPECT_NE(LoadBe32(a.Path("/data.bin") + kFirstStart), start);
    EXPECT_TRUE(a.BlockUsed(start + 2));
    std::string want = Pattern(31, 8 * kBlock);
    std::memset(&want[2 * kBlock], 0, kBlock);
    ASSERT_EQ(fixed.listing.count("data.bin"), 1u);
    EXPECT_EQ(fixed.listing.at("data.bin").md5, hfs_test::HexDigest(api::kHashMd5, want));
    EXPECT_EQ(Bytes(after, "/data.bin"), want);
}

}  // namespace
