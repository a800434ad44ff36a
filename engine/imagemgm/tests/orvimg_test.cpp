// orvimg over raw images: create, write, read, map, info and convert, with
// qemu-img and cmp as the judges, and --cut-after ending the program right
// after an image write.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "testing/tools.h"

namespace {

using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::TempDir;

constexpr uint64_t kMiB = 1 << 20;

int Orvimg(const std::string& args, std::string* out = nullptr) {
    return RunShell(Quote(ORVIMG_PATH) + " " + args + " 2>&1", out);
}

uint64_t AllocatedBytes(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_blocks) * 512 : 0;
}

class OrvimgTest : public ::testing::Test {
protected:
    std::string Path(const char* name) { return m_dir / name; }

    TempDir m_dir;
};

TEST_F(OrvimgTest, RawImagesWriteReadMapAndInfo) {
    ORV_REQUIRE_TOOL("qemu-img", "cmp", "head", "dd");
    const std::string img = Path("d.img");
    const std::string data = Path("data.bin");
    std::string out;
    ASSERT_EQ(Orvimg("create raw " + Quote(img) + " 24M", &out), 0) << out;
    ASSERT_EQ(RunShell("qemu-img info --output=json -f raw " + Quote(img) +
                       " | grep -q '\"virtual-size\": 25165824'"),
              0)
        << "qemu-img sees the size";
    ASSERT_EQ(RunShell("head -c 300000 /dev/urandom > " + Quote(data)), 0);
    ASSERT_EQ(Orvimg("write " + Quote(img) + " 1000001 " + Quote(data), &out), 0) << out;
    // What landed, as a plain reader of the file sees it ...
    EXPECT_EQ(RunShell("cmp -n 300000 -i 1000001:0 " + Quote(img) + " " + Quote(data)), 0);
    // ... and as orvimg reads it back.
    ASSERT_EQ(RunShell(Quote(ORVIMG_PATH) + " read " + Quote(img) + " 1000001 300000 > " +
                       Quote(Path("back.bin"))),
              0);
    EXPECT_EQ(RunShell("cmp " + Quote(Path("back.bin")) + " " + Quote(data)), 0);
    // A flat disk is one allocated run.
    ASSERT_EQ(RunShell(Quote(ORVIMG_PATH) + " map " + Quote(img), &out), 0);
    EXPECT_EQ(out, "0 25165824\n");
    ASSERT_EQ(RunShell(Quote(ORVIMG_PATH) + " info " + Quote(img), &out), 0);
    EXPECT_NE(out.find("format: raw (raw image)\n"), std::string::npos) << out;
    EXPECT_NE(out.find("size: 25165824\n"), std::string::npos) << out;
    EXPECT_NE(out.find("sector size: 512\n"), std::string::npos) << out;
    EXPECT_NE(out.find("block size: 0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("file: " + img + "\n"), std::string::npos) << out;

    // Requests past the end, bad sizes and unknown formats or keys fail
    // with the code and its text.
    EXPECT_EQ(Orvimg("read " + Quote(img) + " 25165823 2", &out), 1);
    EXPECT_NE(out.find("0xA0001001"), std::string::npos) << out;
    EXPECT_EQ(Orvimg("create raw " + Quote(Path("x.img")) + " 1000", &out), 1) << out;
    EXPECT_EQ(Orvimg("create qcow2 " + Quote(Path("x.img")) + " 1M", &out), 1) << out;
    EXPECT_EQ(Orvimg("create -o vdi:type=fixed raw " + Quote(Path("x.img")) + " 1M", &out), 1);
    EXPECT_NE(out.find("unknown key vdi:type=fixed"), std::string::npos) << out;
    struct stat st;
    EXPECT_NE(::stat(Path("x.img").c_str(), &st), 0) << "nothing left by the refusals";
    EXPECT_EQ(Orvimg("frobnicate", &out), 1);
}

TEST_F(OrvimgTest, AChildTakesItsParentsSize) {
    const std::string parent = Path("p.img");
    std::string out;
    ASSERT_EQ(Orvimg("create raw " + Quote(parent) + " 21M", &out), 0) << out;
    ASSERT_EQ(Orvimg("create -b " + Quote(parent) + " raw " + Quote(Path("c.img")), &out), 0)
        << out;
    ASSERT_EQ(Orvimg("info " + Quote(Path("c.img")), &out), 0) << out;
    EXPECT_NE(out.find("size: 22020096\n"), std::string::npos) << out;
    EXPECT_EQ(Orvimg("create -b " + Quote(parent) + " raw " + Quote(Path("d.img")) + " 1M", &out),
              1)
        << "no size of its own";
}

TEST_F(OrvimgTest, ImagesOfOtherFormatsAreNotTakenForRaw) {
    ORV_REQUIRE_TOOL("qemu-img");
    const std::string vdi = Path("q.qcow2");
    std::string out;
    ASSERT_EQ(RunShell("qemu-img create -q -f qcow2 " + Quote(vdi) + " 64M", &out), 0) << out;
    EXPECT_EQ(Orvimg("info " + Quote(vdi), &out), 1);
    EXPECT_NE(out.find("0xA000103B"), std::string::npos) << out;
    // Nor is a device or a directory opened as an image.
    EXPECT_EQ(Orvimg("info /dev/zero", &out), 1) << out;
    EXPECT_EQ(Orvimg("info " + Quote(m_dir.path()), &out), 1) << out;
}

TEST_F(OrvimgTest, ConvertSkipsHolesAndZeroBlocks) {
    ORV_REQUIRE_TOOL("qemu-img", "cmp", "dd", "head");
    const std::string src = Path("src.raw");
    std::string out;
    // 40 MiB: data at 1 MiB and 30 MiB (and at the very end), 4 MiB of
    // written zeros at 10 MiB, holes between; the size is not a multiple of
    // 64 KiB.
    ASSERT_EQ(RunShell("qemu-img create -q -f raw " + Quote(src) + " 40M", &out), 0) << out;
    ASSERT_EQ(RunShell("head -c 700000 /dev/urandom | dd of=" + Quote(src) +
                           " bs=1M seek=1 conv=notrunc iflag=fullblock status=none && "
                           "dd if=/dev/zero of=" +
                           Quote(src) +
                           " bs=1M seek=10 count=4 conv=notrunc status=none && "
                           "head -c 100000 /dev/urandom | dd of=" +
                           Quote(src) +
                           " bs=1M seek=30 conv=notrunc iflag=fullblock status=none"
                           " && truncate -s 41943552 " +
                           Quote(src) + " && printf 'tail' | dd of=" + Quote(src) +
                           " bs=1 seek=41943548 conv=notrunc status=none",
                       &out),
              0)
        << out;
    const std::string dst = Path("dst.raw");
    ASSERT_EQ(Orvimg("convert raw raw:" + Quote(src) + " " + Quote(dst), &out), 0) << out;
    EXPECT_EQ(RunShell("cmp " + Quote(src) + " " + Quote(dst), &out), 0) << out;
    EXPECT_EQ(RunShell("qemu-img compare -q -f raw -F raw " + Quote(src) + " " + Quote(dst)), 0);
    // Only the data blocks (and sector 0, zeroed at creation) take space.
    EXPECT_LT(AllocatedBytes(dst), 2 * kMiB) << "the target stays sparse";
    EXPECT_GT(AllocatedBytes(dst), 800000u);

    // The converted image converts again, through the image reader.
    const std::string again = Path("again.raw");
    ASSERT_EQ(Orvimg("convert raw " + Quote(dst) + " " + Quote(again), &out), 0) << out;
    EXPECT_EQ(RunShell("cmp " + Quote(src) + " " + Quote(again)), 0);
    EXPECT_LT(AllocatedBytes(again), 2 * kMiB);
}

TEST_F(OrvimgTest, CutAfterEndsRightAfterThatWrite) {
    ORV_REQUIRE_TOOL("cmp", "head");
    const std::string img = Path("c.img");
    const std::string data = Path("data.bin");
    std::string out;
    ASSERT_EQ(Orvimg("create raw " + Quote(img) + " 24M", &out), 0) << out;
    ASSERT_EQ(RunShell("head -c 3145728 /dev/urandom > " + Quote(data)), 0);
    // The write goes out 1 MiB at a time: a cut after the second leaves two.
    EXPECT_EQ(Orvimg("--cut-after 2 write " + Quote(img) + " 0 " + Quote(data), &out), 99) << out;
    EXPECT_EQ(RunShell("cmp -n 2097152 " + Quote(img) + " " + Quote(data)), 0);
    EXPECT_EQ(RunShell("cmp -n 1048576 -i 2097152 " + Quote(img) + " /dev/zero"), 0)
        << "the third never reached the file";
    // Creating: the first write is the zeroed sector 0.
    EXPECT_EQ(Orvimg("--cut-after 1 create raw " + Quote(Path("n.img")) + " 24M", &out), 99);
    EXPECT_EQ(Orvimg("--cut-after 0 info " + Quote(img), &out), 1) << "N counts from 1";
}

}  // namespace

// zove images show no data through the disk interface: reads are zeros,
// writes refused; the keys set the store's parameters.
TEST_F(OrvimgTest, ZoveImagesCreateReadWriteMapAndConvert) {
    ORV_REQUIRE_TOOL("head", "truncate");
    const std::string img = Path("s.zove");
    std::string out;
    ASSERT_EQ(
        Orvimg("create -o zove:blocksize=64K,zove:compress=1,zove:level=6,zove:cipher=0x10001 "
               "zove " +
                   Quote(img) + " 8M",
               &out),
        0)
        << out;
    ASSERT_EQ(Orvimg("info " + Quote(img), &out), 0) << out;
    EXPECT_NE(out.find("format: zove (Veridan ZOVE)\n"), std::string::npos) << out;
    EXPECT_NE(out.find("size: 8388608\n"), std::string::npos) << out;
    EXPECT_NE(out.find("block size: 65536\n"), std::string::npos) << out;
    ASSERT_EQ(RunShell(Quote(ORVIMG_PATH) + " read " + Quote(img) +
                       " 4096 4096 | cmp -n 4096 - /dev/zero"),
              0);
    ASSERT_EQ(RunShell(Quote(ORVIMG_PATH) + " map " + Quote(img), &out), 0);
    EXPECT_EQ(out, "");
    ASSERT_EQ(RunShell("head -c 4096 /dev/urandom > " + Quote(Path("d.bin"))), 0);
    EXPECT_EQ(Orvimg("write " + Quote(img) + " 0 " + Quote(Path("d.bin")), &out), 1);
    EXPECT_NE(out.find("0xA0001020"), std::string::npos) << out;
    EXPECT_EQ(Orvimg("create -o zove:blocksize=3000 zove " + Quote(Path("b.zove")) + " 8M", &out),
              1);
    EXPECT_EQ(Orvimg("create -o zove:colour=1 zove " + Quote(Path("b.zove")) + " 8M", &out), 1);
    EXPECT_NE(out.find("unknown key zove:colour=1"), std::string::npos) << out;
    // A source of zeros converts to an empty store; data cannot be written.
    ASSERT_EQ(RunShell("truncate -s 8M " + Quote(Path("z.raw"))), 0);
    ASSERT_EQ(
        Orvimg("convert zove raw:" + Quote(Path("z.raw")) + " " + Quote(Path("z.zove")), &out), 0)
        << out;
    ASSERT_EQ(RunShell("head -c 65536 /dev/urandom | dd of=" + Quote(Path("z.raw")) +
                       " conv=notrunc status=none"),
              0);
    EXPECT_EQ(
        Orvimg("convert zove raw:" + Quote(Path("z.raw")) + " " + Quote(Path("y.zove")), &out), 1);
    EXPECT_NE(out.find("0xA0001020"), std::string::npos) << out;
}
