// The HFS+ check of blocks claimed twice (by two files, or by a file and
// the bad-block file) and of directory hard links, over volumes made by
// vozdfs format and put and then damaged: without the fix flag nothing is
// written, with it the volume is repaired, a second check finds nothing and
// the independent readers accept it. One repair is also cut after each of
// its writes in turn; the next check with the fix flag completes it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>

#include <cctype>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "enginetest/engine_services.h"
#include "hash/api/hash.h"
#include "hfs_check_kit.h"
#include "hfs_testkit.h"
#include "testing/tools.h"
#include "vozd/src/hfs/chkhfs.h"
#include "vozd/src/hfs/hfs.h"
#include "vozd/src/hfs/hfs_fs.h"
#include "vozd/src/hfs/ondisk.h"

namespace {

using namespace hfs_check;
using hfs_test::RunVozdfs;
using plat::testing::Quote;
using plat::testing::TempDir;

// Links and the chains that reach them are compared as sets: the order
// they are met in does not count, a link more or less, or one under
// another inode, does; the last bucket takes only the low 32 bits.
TEST(HfsPrimeBuckets, EqualForTheSameSetOnly) {
    using VOZD::hfscheck::PrimeBuckets;
    const uint64_t links[] = {(20ull << 32) | 31, (20ull << 32) | 33, (57ull << 32) | 40};
    PrimeBuckets forward;
    PrimeBuckets backward;
    for (uint64_t v : links) {
        forward.Add(v);
    }
    for (size_t i = 3; i-- > 0;) {
        backward.Add(links[i]);
    }
    EXPECT_TRUE(forward == backward);
    PrimeBuckets fewer;
    fewer.Add(links[0]);
    fewer.Add(links[1]);
    EXPECT_FALSE(forward == fewer);
    PrimeBuckets moved;
    moved.Add(links[0]);
    moved.Add(links[1]);
    moved.Add((58ull << 32) | 40);
    EXPECT_FALSE(forward == moved);
    // 7 of the first bucket and 0 of the last: value 7 and 2^32 + 7 differ
    // only in the buckets that see the high bits.
    PrimeBuckets low;
    low.Add(7);
    EXPECT_EQ(low.counts[0], 1u);
    EXPECT_EQ(low.counts[234 - 32 + 7], 1u);
    PrimeBuckets high;
    high.Add((1ull << 32) + 7);
    EXPECT_EQ(high.counts[234 - 32 + 7], 1u);
    EXPECT_FALSE(low == high);
    uint32_t total = 0;
    for (uint32_t c : high.counts) {
        total += c;
    }
    EXPECT_EQ(total, 11u);
}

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

// The leaf records of the attributes tree (one extent).
struct AttrTree {
    explicit AttrTree(std::vector<uint8_t>* image) : b(*image) {
        const uint32_t blockSize = LoadBe32(&b[1024 + 40]);
        start = uint64_t(LoadBe32(&b[1024 + 352 + 16])) * blockSize;
        nodeSize = LoadBe16(&b[start + 14 + 18]);
    }
    uint8_t* Node(uint32_t n) { return &b[start + uint64_t(n) * nodeSize]; }
    // The data of the record of `owner` named `name` (null when absent).
    uint8_t* Find(uint32_t owner, const std::string& name) {
        for (uint32_t n = LoadBe32(Node(0) + 14 + 10); n != 0; n = LoadBe32(Node(n))) {
            for (uint32_t i = 0; i < LoadBe16(Node(n) + 10); ++i) {
                uint8_t* key = Node(n) + LoadBe16(Node(n) + nodeSize - 2 * (i + 1));
                std::string have;
                for (uint32_t k = 0; k < LoadBe16(key + 12); ++k) {
                    have += char(LoadBe16(key + 14 + 2 * k));
                }
                if (LoadBe32(key + 4) == owner && have == name) {
                    return key + 2 + LoadBe16(key);
                }
            }
        }
        return nullptr;
    }
    // The text of an inline value (without its final NUL).
    static std::string Text(const uint8_t* data) {
        const uint32_t size = LoadBe32(data + 12);
        return size == 0 ? "" : std::string(reinterpret_cast<const char*>(data + 16), size - 1);
    }

    std::vector<uint8_t>& b;
    uint64_t start = 0;
    uint32_t nodeSize = 0;
};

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
                 // Too large to lie inline: the value has a block of its own.
                 const std::string value = Pattern(41, 3950);
                 setxattr((host + "/other.txt").c_str(), "user.big", value.data(), value.size(), 0);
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
        const Repaired fixed = FoundThenRepaired(image, "Crosslinked blocks");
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

// An attribute's block pointed into a file's data: the file, made first,
// keeps it; the attribute's fork gets a copy, its record names it.
TEST_F(HfsCheckShared, AttributeForkSharingAFilesBlockGetsTheCopy) {
    ORV_REQUIRE_TOOL("fsstat", "fls", "fshfsinfo", "7zz");
    std::vector<uint8_t> image = *base_;
    Layout l(&image);
    const uint32_t start = LoadBe32(l.Path("/owner1.bin") + kFirstStart);
    const uint32_t owner = Layout::Id(l.Path("/other.txt"));
    uint8_t* fork = AttrTree(&image).Find(owner, "big");
    ASSERT_NE(fork, nullptr);
    ASSERT_EQ(LoadBe32(fork + 28), 1u);
    StoreBe32(fork + 24, start + 3);
    const Repaired fixed = FoundThenRepaired(image, "Crosslinked blocks");
    std::vector<uint8_t> after = fixed.image;
    Layout a(&after);
    EXPECT_EQ(LoadBe32(a.Path("/owner1.bin") + kFirstStart), start);
    EXPECT_EQ(fixed.listing.at("owner1.bin").md5,
              hfs_test::HexDigest(api::kHashMd5, Pattern(11, 8 * kBlock)));
    fork = AttrTree(&after).Find(owner, "big");
    ASSERT_NE(fork, nullptr);
    const uint32_t moved = LoadBe32(fork + 24);
    EXPECT_NE(moved, start + 3);
    EXPECT_TRUE(a.BlockUsed(moved));
    EXPECT_EQ(std::memcmp(&after[uint64_t(moved) * kBlock],
                          Pattern(11, 8 * kBlock).data() + 3 * kBlock, kBlock),
              0);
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
    ASSERT_EQ(fs->Extents()->InsertRecord(&key, VOZD::kHfsBadBlockFileID, extents, sizeof(extents)),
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
    const Repaired fixed = FoundThenRepaired(image, "Crosslinked blocks");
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

// An image in memory whose reads of some bytes fail, as a disk's worn
// sectors would; writes land (a remapped sector reads again).
class WornDevice final : public api::IDeviceRWBlock {
public:
    WornDevice(std::vector<uint8_t>* bytes, uint64_t badFirst, uint64_t badLength)
        : m_bytes(*bytes), m_first(badFirst), m_end(badFirst + badLength) {}
    bool IsReadOnly() const override { return false; }
    uint32_t GetSectorSize() const override { return 512; }
    uint64_t GetNumberOfBytes() const override { return m_bytes.size(); }
    api::Result DiscardRange(const uint64_t&, const uint64_t&) override {
        return api::kErrNotSupported;
    }
    api::Result ReadBytes(const uint64_t& offset, void* buffer, size_t length, uint32_t) override {
        if (offset + length > m_bytes.size()) {
            return api::kErrRead;
        }
        if (offset < m_end && offset + length > m_first) {
            return api::kErrRead;
        }
        // Without a buffer the read only verifies.
        if (buffer != nullptr) {
            std::memcpy(buffer, &m_bytes[offset], length);
        }
        return api::kOk;
    }
    api::Result WriteBytes(const uint64_t& offset, const void* buffer, size_t length,
                           uint32_t) override {
        if (offset + length > m_bytes.size()) {
            return api::kErrWrite;
        }
        std::memcpy(&m_bytes[offset], buffer, length);
        ++writes;
        return api::kOk;
    }
    api::Result Flush(uint32_t) override { return api::kOk; }
    api::Result IoControl(size_t, const void*, size_t, void*, size_t, size_t*) override {
        return api::kErrNotSupported;
    }
    api::Result Close() override { return api::kOk; }
    void Destroy() override {}

    uint64_t writes = 0;

private:
    std::vector<uint8_t>& m_bytes;
    uint64_t m_first;
    uint64_t m_end;
};

CheckRun ScanCheck(api::IDeviceRWBlock* dev, bool fix) {
    CheckRun run;
    testing_services::EngineServices svc;
    hfs_test::FixedTime clock;
    testing_dev::MessageSink sink;
    VOZD::OptCheck options = {};
    options.fix = fix ? 1 : 0;
    options.scanBad = 1;
    run.result =
        VOZD::CheckHfs(svc.mm, dev, svc.strings, &clock, &sink, nullptr, &options, &run.info);
    run.text = Text(sink);
    return run;
}

// A sector of a file that can no longer be read, found by the scan that
// the bad-block option asks for: without the fix flag it is an error and
// nothing is written; with it the block joins the bad-block file and the
// file gets a copy in which only that block is lost.
TEST_F(HfsCheckBadBlocks, ScanMovesFilesOutOfUnreadableBlocks) {
    ORV_REQUIRE_TOOL("fsstat", "fls", "fshfsinfo", "7zz");
    std::vector<uint8_t> image = *base_;
    Layout l(&image);
    const uint32_t start = LoadBe32(l.Path("/data.bin") + kFirstStart);
    const uint64_t worn = (uint64_t(start) + 5) * kBlock + 1024;
    {
        WornDevice dev(&image, worn, 512);
        const CheckRun look = ScanCheck(&dev, false);
        EXPECT_EQ(look.result, api::kOk) << look.text;
        EXPECT_EQ(uint64_t(look.info.Status), uint64_t(VOZD::kCheckErrorsLeft)) << look.text;
        EXPECT_NE(look.text.find("are not in the bad-block file."), std::string::npos) << look.text;
        EXPECT_EQ(dev.writes, 0u);
    }
    EXPECT_EQ(image, *base_);
    {
        WornDevice dev(&image, worn, 512);
        const CheckRun fix = ScanCheck(&dev, true);
        EXPECT_EQ(fix.result, api::kOk) << fix.text;
        EXPECT_EQ(uint64_t(fix.info.Status), uint64_t(VOZD::kCheckRepaired)) << fix.text;
        EXPECT_EQ(uint64_t(fix.info.BadClusters), 1u) << fix.text;
        // Scanned again: the block is known, nothing is left to do.
        const CheckRun again = ScanCheck(&dev, true);
        EXPECT_EQ(uint64_t(again.info.Status), uint64_t(VOZD::kCheckClean)) << again.text;
    }
    const CheckRun clean = CheckImage(image, false);
    EXPECT_EQ(uint64_t(clean.info.Status), uint64_t(VOZD::kCheckClean)) << clean.text;
    Layout a(&image);
    EXPECT_NE(LoadBe32(a.Path("/data.bin") + kFirstStart), start);
    EXPECT_TRUE(a.BlockUsed(start + 5));
    std::string want = Pattern(31, 8 * kBlock);
    std::memset(&want[5 * kBlock], 0, kBlock);
    EXPECT_EQ(Bytes(image, "/data.bin"), want);
    TempDir dir;
    const std::string file = dir / "s.img";
    ASSERT_TRUE(hfs_test::WriteImage(image, file));
    EXPECT_EQ(hfs_test::ReadersRefuse(file), "");
}

constexpr const char kFirstLink[] = "com.apple.system.hfs.firstlink";
constexpr const char kDirLinks[] = ".HFS+ Private Directory Data\r";

VOZD::HfsCatalogKey CatKey(uint32_t parent, const std::string& name) {
    VOZD::HfsCatalogKey key = {};
    key.parentID = parent;
    key.nodeName.length = uint16_t(name.size());
    for (size_t i = 0; i < name.size(); ++i) {
        key.nodeName.unicode[i] = uint8_t(name[i]);
    }
    key.keyLength = uint16_t(6 + 2 * name.size());
    return key;
}

// A folder with a file in it, made a directory inode with two links: the
// folder goes, under "dir_<id>", into the private folder of the directory
// links; two empty files become its links, chained in order; its
// first-link attribute names the first. What moves is done by the driver's
// tree code, the fields that stay in place are patched after.
class HfsCheckDirLinks : public BaseImageSuite<HfsCheckDirLinks> {
public:
    static constexpr const char* kLabel = "DirLinks";
    static void FillTree(const std::string& host) {
        mkdir((host + "/target").c_str(), 0755);
        WriteFile(host + "/target/in.txt", "inside\n");
        mkdir((host + "/d1").c_str(), 0755);
        mkdir((host + "/d2").c_str(), 0755);
        WriteFile(host + "/d1/link", "");
        WriteFile(host + "/d2/link", "");
        WriteFile(host + "/plain.txt", "plain\n");
        setxattr((host + "/plain.txt").c_str(), "user.note", "n", 1, 0);
    }

protected:
    void SetUp() override {
        BaseImageSuite<HfsCheckDirLinks>::SetUp();
        if (linked_ == nullptr) {
            linked_ = new std::vector<uint8_t>(*base_);
            Link(linked_);
        }
        ASSERT_FALSE(linked_->empty());
    }
    static void TearDownTestSuite() {
        delete linked_;
        linked_ = nullptr;
        BaseImageSuite<HfsCheckDirLinks>::TearDownTestSuite();
    }

    static void Link(std::vector<uint8_t>* image) {
        Layout l(image);
        const uint32_t target = Layout::Id(l.Path("/target"));
        const uint32_t link1 = Layout::Id(l.Path("/d1/link"));
        const uint32_t link2 = Layout::Id(l.Path("/d2/link"));
        const uint8_t* folder = l.Find(2, kDirLinks);
        if (folder == nullptr) {
            image->clear();
            return;
        }
        const uint32_t privateId = Layout::Id(folder);
        const std::string name = "dir_" + std::to_string(target);
        {
            hfs_test::CutDevice dev(image, INT64_MAX, false);
            hfs_test::Volume v(&dev);
            ASSERT_EQ(v.Mount(), api::kOk);
            auto* fs = static_cast<VOZD::CFileSystemHfs*>(v.facade.GetFileSystem());
            VOZD::CBTreeHfs* cat = fs->Catalog();
            alignas(8) VOZD::HfsCatalogRec rec = {};
            alignas(8) VOZD::HfsCatalogKey key = {};
            ASSERT_EQ(fs->GetCatalogRecById(target, &rec, &key), api::kOk);
            ASSERT_EQ(fs->StartTransaction(), api::kOk);
            VOZD::BTReserve reserve;
            ASSERT_EQ(cat->ReserveSpace(0x20002, &reserve), api::kOk);
            const VOZD::HfsCatalogKey threadKey = CatKey(target, "");
            ASSERT_EQ(cat->DeleteRecord(&key, key.parentID, false), api::kOk);
            ASSERT_EQ(cat->DeleteRecord(&threadKey, target, false), api::kOk);
            const VOZD::HfsCatalogKey moved = CatKey(privateId, name);
            rec.folder.flags |= VOZD::kHfsHasLinkChain | VOZD::kHfsHasAttributes;
            rec.folder.bsdInfo.special = 2;
            ASSERT_EQ(cat->InsertRecord(&moved, privateId, &rec, sizeof(VOZD::HfsCatalogFolder)),
                      api::kOk);
            VOZD::HfsCatalogThread thread = {};
            thread.recordType = VOZD::kHfsFolderThread;
            thread.parentID = privateId;
            thread.nodeName = moved.nodeName;
            ASSERT_EQ(
                cat->InsertRecord(&threadKey, target, &thread, 10 + 2 * uint32_t(name.size())),
                api::kOk);
            cat->EndReserve(&reserve);
            ASSERT_NE(fs->Attributes(), nullptr);
            VOZD::HfsAttrKey akey = {};
            akey.fileID = target;
            for (uint32_t i = 0; kFirstLink[i] != 0; ++i) {
                akey.name[i] = uint16_t(kFirstLink[i]);
                akey.nameLength = uint16_t(i + 1);
            }
            akey.keyLength = uint16_t(12 + 2 * akey.nameLength);
            VOZD::HfsAttrInline value = {};
            value.recordType = 0x10;
            const std::string digits = std::to_string(link1);
            std::memcpy(value.data, digits.c_str(), digits.size() + 1);
            value.attrSize = uint32_t(digits.size() + 1);
            ASSERT_EQ(fs->Attributes()->ReserveSpace(0x10001, &reserve), api::kOk);
            ASSERT_EQ(fs->Attributes()->InsertRecord(&akey, target, &value, 16 + value.attrSize),
                      api::kOk);
            fs->Attributes()->EndReserve(&reserve);
            ASSERT_EQ(fs->EndTransaction(), api::kOk);
            ASSERT_EQ(v.facade.FlushAll(), api::kOk);
        }
        Layout a(image);
        // The valences follow the move.
        uint8_t* root = nullptr;
        a.ForEach([&](uint32_t, uint32_t, uint32_t parent, const std::string&, uint8_t* data) {
            if (parent == VOZD::kHfsRootParentID && LoadBe16(data) == 1) {
                root = data;
                return false;
            }
            return true;
        });
        ASSERT_NE(root, nullptr);
        uint8_t* priv = a.Find(2, kDirLinks);
        StoreBe32(root + 4, LoadBe32(root + 4) - 1);
        StoreBe32(priv + 4, LoadBe32(priv + 4) + 1);
        if ((LoadBe16(root + 2) & 0x10) != 0) {
            StoreBe32(root + 84, LoadBe32(root + 84) - 1);
            StoreBe32(priv + 84, LoadBe32(priv + 84) + 1);
        }
        // Every folder above a link says so.
        for (uint8_t* f : {root, a.Path("/d1"), a.Path("/d2")}) {
            StoreBe16(f + 2, uint16_t(LoadBe16(f + 2) | 0x40));
        }
        const uint32_t chain[2][2] = {{0, link2}, {link1, 0}};
        int i = 0;
        for (const char* path : {"/d1/link", "/d2/link"}) {
            uint8_t* f = a.Path(path);
            StoreBe16(f + 2, uint16_t(LoadBe16(f + 2) | VOZD::kHfsHasLinkChain));
            StoreBe32(f + 32, chain[i][0]);
            StoreBe32(f + 36, chain[i][1]);
            f[32 + 9] |= 2;
            StoreBe32(f + 44, target);
            StoreBe32(f + 48, VOZD::FourCC('f', 'd', 'r', 'p'));
            StoreBe32(f + 52, VOZD::FourCC('M', 'A', 'C', 'S'));
            StoreBe16(f + 56, uint16_t(LoadBe16(f + 56) | 0x8000));
            ++i;
        }
    }

    struct Ids {
        uint32_t target;
        uint32_t link1;
        uint32_t link2;
    };
    static Ids IdsOf(std::vector<uint8_t>* image) {
        Layout l(image);
        const uint32_t priv = Layout::Id(l.Find(2, kDirLinks));
        Ids ids = {0, Layout::Id(l.Path("/d1/link")), Layout::Id(l.Path("/d2/link"))};
        l.ForEach([&](uint32_t, uint32_t, uint32_t parent, const std::string& name, uint8_t* d) {
            if (parent == priv && name.rfind("dir_", 0) == 0 && LoadBe16(d) == 1) {
                ids.target = Layout::Id(d);
                return false;
            }
            return true;
        });
        return ids;
    }

    static inline std::vector<uint8_t>* linked_ = nullptr;
};

TEST_F(HfsCheckDirLinks, LinkedVolumeIsClean) {
    ORV_REQUIRE_TOOL("fsstat", "fls", "fshfsinfo", "7zz");
    const CheckRun run = CheckImage(*linked_, false);
    EXPECT_EQ(uint64_t(run.info.Status), uint64_t(VOZD::kCheckClean)) << run.text;
    EXPECT_EQ(run.writes, 0u);
    TempDir dir;
    const std::string file = dir / "l.img";
    ASSERT_TRUE(hfs_test::WriteImage(*linked_, file));
    EXPECT_EQ(hfs_test::ReadersRefuse(file), "");
}

struct DirDamage {
    const char* name;
    // Patches the linked image, given the ids of the inode and its links.
    std::function<void(std::vector<uint8_t>*, uint32_t, uint32_t, uint32_t)> apply;
    const char* finding;
};

class HfsCheckDirLinkDamage : public HfsCheckDirLinks,
                              public ::testing::WithParamInterface<DirDamage> {};

uint8_t* FirstLinkAttr(std::vector<uint8_t>* image, uint32_t inode) {
    return AttrTree(image).Find(inode, kFirstLink);
}

const DirDamage kDirDamages[] = {
    {"first link with a letter",
     [](std::vector<uint8_t>* image, uint32_t inode, uint32_t, uint32_t) {
         uint8_t* data = FirstLinkAttr(image, inode);
         ASSERT_NE(data, nullptr);
         data[16 + 1] = 'a';
     },
     "first link EA attrData contains non-digit 0x61 for dirinode="},
    {"first link without its end",
     [](std::vector<uint8_t>* image, uint32_t inode, uint32_t, uint32_t) {
         uint8_t* data = FirstLinkAttr(image, inode);
         ASSERT_NE(data, nullptr);
         data[16 + LoadBe32(data + 12) - 1] = '7';
     },
     "first link EA attrData is not NULL terminated for dirinode="},
    {"first link naming the second link",
     [](std::vector<uint8_t>* image, uint32_t inode, uint32_t, uint32_t link2) {
         uint8_t* data = FirstLinkAttr(image, inode);
         ASSERT_NE(data, nullptr);
         const std::string digits = std::to_string(link2);
         ASSERT_EQ(digits.size() + 1, LoadBe32(data + 12));
         std::memcpy(data + 16, digits.data(), digits.size());
     },
     "Incorrect prevLinkID for link="},
    {"chain cut after its first link",
     [](std::vector<uint8_t>* image, uint32_t, uint32_t, uint32_t) {
         StoreBe32(Layout(image).Path("/d1/link") + 36, 0);
     },
     "Incorrect linkCount for inode="},
    {"second link naming no previous link",
     [](std::vector<uint8_t>* image, uint32_t, uint32_t, uint32_t) {
         StoreBe32(Layout(image).Path("/d2/link") + 32, 0);
     },
     "Incorrect prevLinkID for link="},
};

TEST_P(HfsCheckDirLinkDamage, IsFoundWithoutWritesAndRepaired) {
    ORV_REQUIRE_TOOL("fsstat", "fls", "fshfsinfo", "7zz");
    std::vector<uint8_t> image = *linked_;
    const Ids ids = IdsOf(&image);
    ASSERT_NE(ids.target, 0u);
    GetParam().apply(&image, ids.target, ids.link1, ids.link2);
    ASSERT_FALSE(HasFatalFailure());
    const Repaired fixed = FoundThenRepaired(image, GetParam().finding);
    std::vector<uint8_t> after = fixed.image;
    // The chain as it was made: the first link first, then the second.
    uint8_t* data = FirstLinkAttr(&after, ids.target);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(AttrTree::Text(data), std::to_string(ids.link1));
    Layout a(&after);
    EXPECT_EQ(LoadBe32(a.Path("/d1/link") + 32), 0u);
    EXPECT_EQ(LoadBe32(a.Path("/d1/link") + 36), ids.link2);
    EXPECT_EQ(LoadBe32(a.Path("/d2/link") + 32), ids.link1);
    EXPECT_EQ(LoadBe32(a.Path("/d2/link") + 36), 0u);
    ASSERT_EQ(fixed.listing.count("plain.txt"), 1u);
    EXPECT_EQ(fixed.listing.at("plain.txt").md5, hfs_test::HexDigest(api::kHashMd5, "plain\n"));
}

// Both links name an inode that is not there: they go, and the inode that
// nothing names any more moves, with what it holds, into lost+found.
TEST_F(HfsCheckDirLinks, LinksToNoInodeGoAndTheInodeMovesToLostFound) {
    ORV_REQUIRE_TOOL("fsstat", "fls", "fshfsinfo", "7zz");
    std::vector<uint8_t> image = *linked_;
    const Ids ids = IdsOf(&image);
    ASSERT_NE(ids.target, 0u);
    Layout l(&image);
    for (const char* path : {"/d1/link", "/d2/link"}) {
        StoreBe32(l.Path(path) + 44, 9999);
    }
    const Repaired fixed = FoundThenRepaired(image, "names no directory inode (9999).");
    const std::string moved = "lost+found/dir_" + std::to_string(ids.target) + "/in.txt";
    ASSERT_EQ(fixed.listing.count(moved), 1u) << moved;
    EXPECT_EQ(fixed.listing.at(moved).md5, hfs_test::HexDigest(api::kHashMd5, "inside\n"));
    EXPECT_EQ(fixed.listing.count("d1/link"), 0u);
    EXPECT_EQ(fixed.listing.count("d2/link"), 0u);
    EXPECT_EQ(fixed.listing.count("d1"), 1u);
}

// The chain's repair (links, count and first-link attribute) cut after
// each of its writes in turn: the next check with the fix flag ends it.
TEST_F(HfsCheckDirLinks, ChainRepairCutAtEveryWriteIsCompletedByTheNextCheck) {
    std::vector<uint8_t> damaged = *linked_;
    const Ids ids = IdsOf(&damaged);
    ASSERT_NE(ids.target, 0u);
    uint8_t* data = FirstLinkAttr(&damaged, ids.target);
    ASSERT_NE(data, nullptr);
    data[16 + 1] = 'a';
    StoreBe32(Layout(&damaged).Path("/d1/link") + 36, 0);
    for (int64_t k = 0;; ++k) {
        SCOPED_TRACE(k);
        std::vector<uint8_t> image = damaged;
        bool cut = false;
        {
            hfs_test::CutDevice dev(&image, k, false);
            CheckDevice(&dev, true);
            cut = dev.Cut();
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
        uint8_t* value = FirstLinkAttr(&image, ids.target);
        ASSERT_NE(value, nullptr);
        EXPECT_EQ(AttrTree::Text(value), std::to_string(ids.link1));
        EXPECT_EQ(LoadBe32(Layout(&image).Path("/d1/link") + 36), ids.link2);
        if (!cut || ::testing::Test::HasFailure()) {
            EXPECT_GT(k, 2);
            break;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, HfsCheckDirLinkDamage, ::testing::ValuesIn(kDirDamages),
                         [](const ::testing::TestParamInfo<DirDamage>& info) {
                             std::string name;
                             for (const char* c = info.param.name; *c != 0; ++c) {
                                 name += std::isalnum(uint8_t(*c)) ? *c : '_';
                             }
                             return name;
                         });

}  // namespace
