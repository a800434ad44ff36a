// The test support itself: the builders' GPT and MBR images as the
// partitioning tools read them, the CRC against zlib's, and the image
// digests.
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "bootcamp_image.h"
#include "image_builders.h"

namespace fdisk_test {
namespace {

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

TEST(Support, Crc32IsZlibs) {
    REQUIRE_TOOL("python3");
    TempDir dir;
    std::mt19937 rng(7);
    std::vector<uint8_t> bytes(16384 + 93);
    for (auto& b : bytes) {
        b = uint8_t(rng());
    }
    const std::string file = dir.File("data");
    WriteFile(file, bytes);
    const std::vector<size_t> lengths = {0, 1, 92, 512, bytes.size()};
    std::string expected;
    std::string script = "import sys, zlib; data = open(sys.argv[1], 'rb').read()\n";
    for (size_t length : lengths) {
        script += "print(zlib.crc32(data[:" + std::to_string(length) + "]))\n";
        expected += std::to_string(Crc32(bytes.data(), length)) + "\n";
    }
    std::ofstream(dir.File("crc.py")) << script;
    ToolResult z = Shell("python3 '" + dir.File("crc.py") + "' '" + file + "'");
    ASSERT_EQ(z.status, 0) << z.out;
    EXPECT_EQ(z.out, expected);
}

// The hand-built GPT as sgdisk reads it: an offset or a CRC wrong in the
// builder shows here rather than agreeing with the same mistake in the reader.
TEST(Support, BuiltGptIsReadBySgdisk) {
    REQUIRE_TOOL("sgdisk");
    TempDir dir;
    const std::string image = dir.File("gpt.img");
    WriteFile(image, MakeGptImage(8 * kMiB, 128, 2048, 4095));
    std::string report;
    EXPECT_TRUE(SgdiskClean(image, &report)) << report;
    std::string p = Shell(Tool("sgdisk") + " -p '" + image + "'").out;
    EXPECT_EQ(After(p, "Disk identifier (GUID): "), "0000CAFE-0001-4002-8009-090909090909");
    EXPECT_EQ(After(p, "Partition table holds up to "), "128 entries");
    EXPECT_EQ(After(p, "First usable sector is "), "34, last usable sector is 16350");
    SgdiskPartition s = SgdiskInfo(image, 1);
    EXPECT_EQ(s.type, "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7");
    EXPECT_EQ(s.unique, "12345678-9ABC-4DEF-8001-020304050607");
    EXPECT_EQ(s.first, 2048u);
    EXPECT_EQ(s.last, 4095u);
}

TEST(Support, BuiltChainIsReadBySfdisk) {
    REQUIRE_TOOL("sfdisk");
    TempDir dir;
    const std::string image = dir.File("mbr.img");
    WriteFile(image, MakeChainImage(256 * 1024));
    // Logicals start one sector into each EBR, 64 sectors apart from 256.
    ToolResult r = Shell(Tool("sfdisk") + " -d '" + image + "' | sed 's/^.*img//'");
    ASSERT_EQ(r.status, 0) << r.out;
    for (const char* line : {"1 : start=          63, size=         100, type=83, bootable",
                             "2 : start=         256, size=         256, type=5",
                             "5 : start=         257, size=          30, type=7",
                             "6 : start=         321, size=          30, type=7",
                             "7 : start=         385, size=          30, type=7"}) {
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    }
}

// The digest of a sparse image follows its bytes, not how they are stored.
TEST(Support, ImageDigestFollowsTheBytes) {
    REQUIRE_TOOL("sha256sum");
    TempDir dir;
    const std::string image = dir.File("disk.img");
    ASSERT_TRUE(MakeImage(image, 64 * kMiB));
    auto put = [&](uint64_t offset, const std::string& bytes) {
        ASSERT_EQ(Shell("printf '" + bytes + "' | dd of='" + image +
                        "' bs=1 seek=" + std::to_string(offset) + " conv=notrunc status=none")
                      .status,
                  0);
    };
    put(512, "EFI PART");
    const std::string first = ImageSha256(image);
    EXPECT_EQ(ImageSha256(image), first);
    // Zeros written into a hole change nothing.
    ASSERT_EQ(
        Shell("dd if=/dev/zero of='" + image + "' bs=64K seek=100 count=3 conv=notrunc status=none")
            .status,
        0);
    EXPECT_EQ(ImageSha256(image), first);
    // One byte anywhere does, and so does the size.
    put(40 * kMiB + 12345, "x");
    const std::string second = ImageSha256(image);
    EXPECT_NE(second, first);
    put(40 * kMiB + 12345, "\\0");
    EXPECT_EQ(ImageSha256(image), first);
    ASSERT_TRUE(MakeImage(image, 64 * kMiB + 512));
    EXPECT_NE(ImageSha256(image), first);

    // The plain form is the file's own SHA-256.
    const std::string small = dir.File("small");
    WriteFile(small, std::vector<uint8_t>(1000, 0x5A));
    if (HaveTool("python3")) {
        EXPECT_EQ(plat::testing::Sha256Of(small) + "\n",
                  Shell("python3 -c 'import hashlib, sys; "
                        "print(hashlib.sha256(open(sys.argv[1], \"rb\").read()).hexdigest())' '" +
                        small + "'")
                      .out);
    }
    EXPECT_EQ(plat::testing::Sha256Of(small), plat::testing::Sha256Of(small, 0, 1000));
    EXPECT_EQ(plat::testing::Sha256Of(dir.File("absent")), "");
    EXPECT_EQ(plat::testing::SparseSha256Of(dir.File("absent")), "");
}

}  // namespace
}  // namespace fdisk_test
