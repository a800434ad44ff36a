// The formatter through vozdfs and the format dispatcher: sparse volumes of
// 40 MiB to 200 GiB that sleuthkit, libfshfs and 7-Zip accept, journal
// sizes, the summary messages, and refusals that write nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "hfs_testkit.h"
#include "testing/sha256.h"
#include "testing/tools.h"
#include "vozd/src/facade/fs_dispatch.h"
#include "vozd/src/fs_options.h"
#include "vozd/src/fs_records.h"
#include "vozd/src/hfs/hfs.h"

namespace {

using hfs_test::RunVozdfs;
using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;
using plat::testing::TempDir;

constexpr uint64_t kMiB = 1 << 20;

// Reads the decimal number right after the first place key occurs in text; stoull skips blanks
// before it and stops at the first non-digit. An absent key gives all ones, which is no size these
// tests expect, so the comparison fails instead of the parse.
uint64_t Number(const std::string& text, const std::string& key) {
    const size_t at = text.find(key);
    return at == std::string::npos ? ~uint64_t{0}
                                   : uint64_t(std::stoull(text.substr(at + key.size())));
}

// The journal info block of an image: flags, journal offset and size.
struct JournalInfo {
    uint32_t flags = 0;
    uint64_t offset = 0;
    uint64_t size = 0;
};

// Follows the volume header at byte 1024 to the journal info block: its block number is at header
// offset 12 and the allocation block size at 40, both big-endian. Block 2 of 4096 bytes, for
// example, is read at byte 8192. The flags come first there, then 32 bytes that are passed over,
// so the offset sits at 36 and the size at 44.
JournalInfo ReadJournalInfo(const std::string& image) {
    JournalInfo j;
    FILE* f = std::fopen(image.c_str(), "rb");
    if (f == nullptr) {
        return j;
    }
    uint8_t vh[512];
    uint8_t info[512];
    if (std::fseek(f, 1024, SEEK_SET) == 0 && std::fread(vh, 1, 512, f) == 512) {
        const uint64_t block = base::LoadBe32(vh + 12);
        const uint64_t size = base::LoadBe32(vh + 40);
        // Block number zero means no journal, so the seek is left out and the zeros of j go back.
        if (block != 0 && std::fseek(f, long(block * size), SEEK_SET) == 0 &&
            std::fread(info, 1, 512, f) == 512) {
            j.flags = base::LoadBe32(info);
            j.offset = base::LoadBe64(info + 36);
            j.size = base::LoadBe64(info + 44);
        }
    }
    std::fclose(f);
    return j;
}

class HfsFormat : public testing::Test {
protected:
    void SetUp() override { ORV_REQUIRE_TOOL("fsstat", "fls", "istat", "fshfsinfo", "7zz"); }
};

TEST_F(HfsFormat, SparseVolumesEveryReaderAccepts) {
    // One row gives the command line after the image name and what the volume must then show. The
    // 200G row with a journal holds one whole 128 GiB, so it expects 16 + 16 = 32 MiB.
    struct Case {
        const char* args;
        uint32_t block;
        bool hfsx;
        uint64_t journal;  // bytes, 0 without
        const char* summary;
    } cases[] = {
        {"40M", 4096, false, 0, "HFS+  format complete."},
        {"40M --journal", 4096, false, 16 * kMiB, "HFS+  with 16M journal format complete."},
        {"1G --block 512 --hfsx", 512, true, 0, "HFS+ (case-sensitive) format complete."},
        {"1G --block 8192 --journal=1M", 8192, false, kMiB,
         "HFS+  with 1M journal format complete."},
        // Below 1 MiB the request gives way to the default.
        {"33M --block 512 --journal=600K", 512, false, 16 * kMiB,
         "HFS+  with 16M journal format complete."},
        // 16 MiB for every whole 128 GiB, on top of the first 16.
        {"200G --journal --hfsx", 4096, true, 32 * kMiB,
         "HFS+ (case-sensitive) with 32M journal format complete."},
        {"200G --block 8192", 8192, false, 0, "HFS+  format complete."},
    };
    TempDir dir;
    TempDir host;
    RunShell("mkdir -p " + Quote(host / "d") + " && printf 'x' > " + Quote(host / "d/f"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        // All rows share one path. The image of the row before is removed first, so format starts
        // without old bytes or an old length; the result isn't checked, as the first row has
        // nothing to remove.
        const std::string image = dir / "v.img";
        ::unlink(image.c_str());
        std::string out;
        ASSERT_EQ(RunVozdfs("format " + Quote(image) + " " + c.args + " --label Fresh", &out), 0)
            << out;
        EXPECT_NE(out.find(c.summary), std::string::npos) << out;
        // A block of 512 bytes would come out as 0K in the division, so it has its own text; 8192
        // gives 8K.
        EXPECT_NE(out.find(c.block == 512 ? "Block allocation size    512."
                                          : "Block allocation size    " +
                                                std::to_string(c.block / 1024) + "K."),
                  std::string::npos)
            << out;
        EXPECT_EQ(hfs_test::ReadersRefuse(image), "");
        std::string fsstat, info;
        RunShellStdout("fsstat " + Quote(image), &fsstat);
        RunVozdfs("info " + Quote(image), &info);
        EXPECT_NE(fsstat.find(c.hfsx ? "File System Type: HFSX" : "File System Type: HFS+"),
                  std::string::npos)
            << fsstat;
        EXPECT_NE(fsstat.find("Volume Name: Fresh"), std::string::npos);
        EXPECT_EQ(Number(fsstat, "Allocation Block Size: "), c.block);
        EXPECT_EQ(Number(fsstat, "Number of Free Blocks: "), Number(info, "free clusters\t"));
        EXPECT_EQ(Number(info, "cluster size\t"), c.block);

        const JournalInfo j = ReadJournalInfo(image);
        if (c.journal == 0) {
            EXPECT_EQ(fsstat.find("Journal Info Block"), std::string::npos);
            continue;
        }
        // In the file system, to be set up by the first mount.
        EXPECT_EQ(j.flags, 5u);
        EXPECT_EQ(j.size, c.journal);
        const auto listed = hfs_test::ListImage(image);
        ASSERT_TRUE(listed.count(".journal"));
        std::string istat;
        RunShellStdout("istat " + Quote(image) + " " + listed.at(".journal").inode, &istat);
        const auto blocks = hfs_test::IstatBlocks(istat);
        // The journal info block holds one offset and one length, so the file has to be a single
        // run of blocks.
        ASSERT_EQ(blocks.size(), 1u) << istat;
        EXPECT_EQ(uint64_t(blocks[0].first) * c.block, j.offset);
        // The run's last block is included, hence the + 1: 16 MiB in blocks of 4096 bytes is 4096
        // blocks.
        EXPECT_EQ(uint64_t(blocks[0].second - blocks[0].first + 1) * c.block, c.journal);

        // The first writes set the journal up; the readers still agree.
        ASSERT_EQ(RunVozdfs("put " + Quote(image) + " " + Quote(host.path()) + " /", &out), 0)
            << out;
        // The value 4 that asked for setting up is gone; 1, a journal inside the volume, stays.
        EXPECT_EQ(ReadJournalInfo(image).flags, 1u);
        EXPECT_EQ(hfs_test::ReadersRefuse(image), "");
        std::string cat;
        RunVozdfs("cat " + Quote(image) + " /d/f", &cat);
        EXPECT_EQ(cat, "x");
    }
}

// Each refusal leaves the image as it was: nothing is trimmed or written.
TEST_F(HfsFormat, RefusalsWriteNothing) {
    TempDir dir;
    const std::string image = dir / "keep.img";
    // Random bytes make a stray write change the hash, even one of zeros, which a blank image
    // would hide.
    ASSERT_EQ(RunShell("head -c 40M /dev/urandom > " + Quote(image)), 0);
    const std::string sha = plat::testing::Sha256Of(image);
    const std::string longLabel(256, 'L');
    // The block sizes come back in hex: 3000 is 0xbb8 and no power of two, while 131072 is
    // 0x20000, a power of two that is still refused.
    struct Case {
        std::string args;
        const char* says;
    } cases[] = {
        {"31M", "Volume too small to be formatted as HFS+."},
        {"40M --label " + longLabel, "0xA0001015"},
        {"40M --block 3000", "The required cluster 0xbb8."},
        {"40M --block 131072", "The required cluster 0x20000."},
    };
    for (const Case& c : cases) {
        std::string out;
        EXPECT_NE(RunVozdfs("format " + Quote(image) + " " + c.args, &out), 0) << c.args;
        EXPECT_NE(out.find(c.says), std::string::npos) << c.args << "\n" << out;
        EXPECT_EQ(plat::testing::Sha256Of(image), sha) << c.args;
    }

    // Through the dispatcher: an options record with a serial length other
    // than 0 and 8, and a label over 255 HFS+ characters once decomposed.
    hfs_test::SliceDevice probe(image, 0, 40 * kMiB);
    testing_services::EngineServices svc;
    hfs_test::FixedTime clock;
    VOZD::CEmptyMessage quiet;
    VOZD::OptFormat options{};
    options.serialLength = 3;
    EXPECT_EQ(VOZD::FormatFs(0x20, svc.mm, svc.strings, &probe, &clock, &quiet, nullptr, true, 512,
                             4096, VOZD::kNameUtf8, "x", 1, &options, "probe"),
              api::kErrInvalid);
    std::string decomposes;
    // 128 letters fit as they stand, but decomposed they are 128 * 2 = 256, one over the limit, so
    // the length has to be checked after decomposition.
    for (int i = 0; i < 128; ++i) {
        decomposes += "é";  // two HFS+ characters each
    }
    EXPECT_EQ(VOZD::FormatFs(0x20, svc.mm, svc.strings, &probe, &clock, &quiet, nullptr, true, 512,
                             4096, VOZD::kNameUtf8, decomposes.data(), uint32_t(decomposes.size()),
                             nullptr, "probe"),
              api::kErrNameTooLong);
    // The counter also catches a write that puts back the same bytes, which the hash can't show.
    EXPECT_EQ(probe.writes, 0u);
    EXPECT_EQ(plat::testing::Sha256Of(image), sha);

    // The parameters: below 32 MiB and odd sector sizes.
    VOZD::t_FormatParams params{};
    // The first argument counts sectors: 31 * 2048 of 512 bytes is 31 MiB. The next call has 2^22
    // sectors of 256 bytes, 1 GiB, so there it is the sector size that is refused, not the
    // volume's.
    EXPECT_FALSE(VOZD::GetHfsFormatParameters(31 * 2048, 512, nullptr, &params));
    EXPECT_FALSE(VOZD::GetHfsFormatParameters(1 << 22, 256, nullptr, &params));
    ASSERT_TRUE(VOZD::GetHfsFormatParameters(1 << 22, 512, nullptr, &params));
    EXPECT_EQ(params.defaultClusterSize, 4096u);
}

}  // namespace
