/*
 * Tests raw disk images through the public create, open, read, write, query and close calls, and
 * checks the results from outside with stat, cmp and files made by qemu-img. The tests come in two
 * fixtures that each give a test its own directory and engine services, plus one table test of the
 * LBA geometry function that needs no image. An image returned by a successful create or open
 * belongs to the test until Close(), which also closes its parents. File contents and deletion are
 * checked from outside after Close(). Refused calls are checked by result code, and in places by
 * the logged message or an out value that was set beforehand.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "core/api/rwblock.h"
#include "enginetest/engine_services.h"
#include "image_test_kit.h"
#include "imagemgm/base/imdisk.h"
#include "imagemgm/image_disk.h"
#include "testing/sample_machine.h"

namespace {

using plat::testing::MissingTool;
using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::TempDir;
using testing_services::EngineServices;

constexpr uint64_t kMiB = 1 << 20;

// A stat that fails for whatever reason counts as absent, which is enough for the tests that check
// a file was not created or was deleted.
bool Exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// The create and open helpers here take a path and leave closing to the test. GoogleTest builds a
// new fixture for each test, so a message found through m_env.Logged was logged within that same
// test.
class FlatImage : public ::testing::Test {
protected:
    imagemgm::ImageParam Param() {
        return imtest::ParamOf(m_env, nullptr, nullptr, m_env.registry);
    }
    imagemgm::ImageDisk* Create(const std::string& path, uint64_t sectors) {
        imagemgm::ImageCreationInfo info = {};
        info.size = sectors;
        imagemgm::ImageParam param = Param();
        imagemgm::ImageDisk* disk = nullptr;
        // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in
        // a function that returns a pointer. On failure the caller sees the null disk and stops at
        // its own ASSERT_NE.
        EXPECT_EQ(imagemgm::CreateImageDisk(&param, path.c_str(), nullptr, 0, imagemgm::kFormatFlat,
                                            0, &info, nullptr, &disk),
                  api::kOk);
        return disk;
    }
    // Hands the result code back unchecked, since several tests expect the open to fail.
    api::Result Open(const std::string& path, uint32_t flags, imagemgm::ImageDisk** out) {
        imagemgm::ImageParam param = Param();
        return imagemgm::OpenImageDisk(&param, imagemgm::kAllFormats, path.c_str(), flags, nullptr,
                                       0, out);
    }

    TempDir m_dir;
    EngineServices m_env;
};

TEST_F(FlatImage, CreatedImageIsARawFileOfItsSize) {
    std::string path = m_dir / "new.img";
    imagemgm::ImageDisk* disk = Create(path, 40960);
    ASSERT_NE(disk, nullptr);
    imagemgm::ImageInfo info;
    disk->GetInfo(&info);
    EXPECT_EQ(info.vendor, imagemgm::kFormatFlat);
    EXPECT_EQ(info.size, 40960u);
    EXPECT_EQ(info.sectorSize, 512u);
    std::vector<uint8_t> data(4096);
    for (size_t i = 0; i < data.size(); ++i) {
        // Byte 0 becomes 0x5C and byte 1 0x5D, so the block starts with values that differ from
        // zeroed space. The cast keeps the low 8 bits, so the pattern repeats after 256 bytes.
        data[i] = static_cast<uint8_t>(i ^ 0x5C);
    }
    size_t done = 0;
    // The offset is deliberately unaligned: 3 MiB is the start of sector 6144, so 4096 bytes from
    // byte 17 of it end inside sector 6152. Nine sectors are touched, the first and last of them
    // partly.
    ASSERT_EQ(disk->WriteBytes(3 * kMiB + 17, data.data(), data.size(), done, 0), api::kOk);
    EXPECT_EQ(done, data.size());
    EXPECT_EQ(disk->Close(), api::kOk);

    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), 40960u * 512);
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // cmp reads the file.
    std::ofstream(m_dir / "expect.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()),
               static_cast<std::streamsize>(data.size()));
    ORV_REQUIRE_TOOL("cmp");
    // The -i option skips 3145745 bytes of the image and none of expect.bin. A match shows that
    // disk offsets are file offsets, with no header in front.
    EXPECT_EQ(RunShell("cmp -n 4096 -i " + std::to_string(3 * kMiB + 17) + ":0 " + Quote(path) +
                       " " + Quote(m_dir / "expect.bin")),
              0);
    EXPECT_EQ(RunShell("cmp -n 512 " + Quote(path) + " /dev/zero"), 0) << "sector 0 is zeroed";
}

TEST_F(FlatImage, QemuRawImageOpensAndReadsWhatWasWritten) {
    ORV_REQUIRE_TOOL("qemu-img");
    std::string path = m_dir / "q.raw";
    std::string out;
    ASSERT_EQ(RunShell("qemu-img create -q -f raw " + Quote(path) + " 24M", &out), 0) << out;
    // With bs=1 the seek counts bytes, so the text lands at exactly 1 MiB. Without conv=notrunc dd
    // would cut the file there, and the 24 MiB size check below would fail.
    ASSERT_EQ(RunShell("printf 'hello raw' | dd of=" + Quote(path) +
                           " bs=1 seek=1048576 conv=notrunc status=none",
                       &out),
              0)
        << out;
    imagemgm::ImageDisk* disk = nullptr;
    ASSERT_EQ(Open(path, imagemgm::kOpenFlat | imagemgm::kOpenReadOnly, &disk), api::kOk);
    imagemgm::ImageInfo info;
    disk->GetInfo(&info);
    EXPECT_EQ(info.size, 24 * kMiB / 512);
    // Nine bytes hold the text without a terminator, hence the explicit length when the string is
    // built.
    char text[9] = {};
    size_t done = 0;
    ASSERT_EQ(disk->ReadBytes(kMiB, text, 9, done, 0), api::kOk);
    EXPECT_EQ(std::string(text, 9), "hello raw");
    EXPECT_TRUE(disk->IsReadOnly());
    EXPECT_EQ(disk->WriteBytes(0, text, 9, done, 0), api::kErrReadOnly);
    EXPECT_EQ(disk->Close(), api::kOk);
}

TEST_F(FlatImage, OtherFormatsAreNotThisFormat) {
    ORV_REQUIRE_TOOL("qemu-img");
    std::string path = m_dir / "q.qcow2";
    std::string out;
    ASSERT_EQ(RunShell("qemu-img create -q -f qcow2 " + Quote(path) + " 64M", &out), 0) << out;
    // A non-null marker that is never dereferenced: the null check after the failed open passes
    // only if the call itself cleared the pointer.
    imagemgm::ImageDisk* disk = reinterpret_cast<imagemgm::ImageDisk*>(1);
    // No format takes it; flat is never probed.
    EXPECT_EQ(Open(path, 0, &disk), api::kErrNotImplemented);
    EXPECT_EQ(disk, nullptr);
    // Asked for as flat it is too small to be one.
    EXPECT_EQ(Open(path, imagemgm::kOpenFlat, &disk), api::kErrNotImplemented);
    EXPECT_EQ(disk, nullptr);
}

TEST_F(FlatImage, BadRequestsAndArgumentsAreRefused) {
    std::string path = m_dir / "b.img";
    imagemgm::ImageDisk* disk = Create(path, 40960);
    ASSERT_NE(disk, nullptr);
    const uint64_t end = 40960u * 512;
    std::vector<uint8_t> buf(1024);
    size_t done = 99;
    EXPECT_EQ(disk->ReadBytes(end - 512, buf.data(), 512, done, 0), api::kOk) << "ends at the end";
    EXPECT_EQ(disk->ReadBytes(end, buf.data(), 1, done, 0), api::kErrInvalid);
    // Starts inside the disk and runs 512 bytes past its end. The request is refused as a whole,
    // not shortened to the part that fits.
    EXPECT_EQ(disk->ReadBytes(end - 512, buf.data(), 1024, done, 0), api::kErrInvalid);
    // The offset is 2^64 - 6, so adding the length wraps to 94. A bounds check that simply
    // compared offset + length with the disk size would let this through.
    EXPECT_EQ(disk->ReadBytes(~uint64_t{0} - 5, buf.data(), 100, done, 0), api::kErrInvalid);
    EXPECT_EQ(disk->ReadBytes(0, nullptr, 10, done, 0), api::kErrInvalid);
    EXPECT_EQ(disk->ReadBytes(0, buf.data(), 0, done, 0), api::kOk);
    EXPECT_EQ(done, 0u);
    // The zero flag and the buffer exclude each other: with the flag the buffer must be null,
    // without it a non-null one is needed. The third call is the valid form and zeroes sector 1.
    EXPECT_EQ(disk->WriteBytes(0, buf.data(), 10, done, api::kRwZero), api::kErrInvalid);
    EXPECT_EQ(disk->WriteBytes(0, nullptr, 10, done, 0), api::kErrInvalid);
    EXPECT_EQ(disk->WriteBytes(512, nullptr, 512, done, api::kRwZero), api::kOk);
    disk->Close();

    imagemgm::ImageParam param = Param();
    imagemgm::ImageCreationInfo info = {};
    info.size = 40960;
    imagemgm::ImageDisk* none = nullptr;
    // Code 1 matches no ImageFormat value, the lowest being 0x2. The refusal must come before a
    // file is made, which the Exists check below confirms.
    EXPECT_EQ(imagemgm::CreateImageDisk(&param, (m_dir / "x.bin").c_str(), nullptr, 0, 1, 0, &info,
                                        nullptr, &none),
              api::kErrNotImplemented);
    EXPECT_TRUE(m_env.Logged("Unsupported or unknown disk format!"));
    EXPECT_FALSE(Exists(m_dir / "x.bin"));
    EXPECT_EQ(Open(m_dir / "missing.img", imagemgm::kOpenFlat, &none), api::kErrNotFound);
    EXPECT_EQ(none, nullptr);
    // First the whole parameter block is null, then just its required fileIo. The path names the
    // image created above, so a file that cannot be found is not the cause.
    EXPECT_EQ(imagemgm::OpenImageDisk(nullptr, 0, path.c_str(), 0, nullptr, 0, &none),
              api::kErrInvalid);
    param.fileIo = nullptr;
    EXPECT_EQ(imagemgm::OpenImageDisk(&param, 0, path.c_str(), 0, nullptr, 0, &none),
              api::kErrInvalid);
}

TEST(ImageGeometry, LbaAssistRule) {
    // Cylinders are sectors / (heads * spt), rounded down: 40960 / (16 * 63) gives 40, and 2^31 /
    // (255 * 63) gives 133674. One sector is less than a cylinder and so gives 0 cylinders with
    // heads and spt still set, while 0 sectors gives 0 for all three.
    struct Case {
        uint64_t sectors, cylinders;
        uint32_t heads, spt;
    } cases[] = {
        {0, 0, 0, 0},
        {1, 0, 16, 63},
        {40960, 40, 16, 63},
        {2097152, 1040, 32, 63},
        {uint64_t{1} << 31, 133674, 255, 63},
    };
    for (const Case& c : cases) {
        // The outputs start at 1 so that the row for 0 sectors fails if the function leaves them
        // unwritten.
        uint64_t cyl = 1;
        uint32_t heads = 1, spt = 1;
        imagemgm::CalculateLBAGeometry(c.sectors, cyl, heads, spt);
        EXPECT_EQ(cyl, c.cylinders) << c.sectors;
        EXPECT_EQ(heads, c.heads) << c.sectors;
        EXPECT_EQ(spt, c.spt) << c.sectors;
    }
}

}  // namespace

namespace {

// These tests call CreateImageDisk directly with small disks of 100 or 300 sectors, so sizes and
// ranges can be checked by hand.
class FlatOnBase : public ::testing::Test {
protected:
    imagemgm::ImageParam Param() {
        return imtest::ParamOf(m_env, nullptr, nullptr, m_env.registry);
    }

    TempDir m_dir;
    EngineServices m_env;
};

TEST_F(FlatOnBase, SmallCreatedImageFilesAndFacts) {
    ORV_REQUIRE_TOOL("cmp");
    const std::string path = m_dir / "small.img";
    std::string out;
    // Whatever the file held before, sector 0 of the new disk is zeros.
    ASSERT_EQ(RunShell("head -c 51200 /dev/urandom > " + Quote(path)), 0);
    imagemgm::ImageCreationInfo info = {};
    info.size = 100;
    imagemgm::ImageParam param = Param();
    imagemgm::ImageDisk* disk = nullptr;
    ASSERT_EQ(imagemgm::CreateImageDisk(&param, path.c_str(), nullptr, 0, imagemgm::kFormatFlat, 0,
                                        &info, nullptr, &disk),
              api::kOk);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 51200);
    EXPECT_EQ(RunShell("cmp -n 512 " + Quote(path) + " /dev/zero"), 0);

    imagemgm::ImageInfo facts;
    // Filled with a nonzero pattern so that the zero uuid and format below must have been written
    // by GetInfo.
    std::memset(&facts, 0xAB, sizeof(facts));
    disk->GetInfo(&facts);
    EXPECT_EQ(facts.extents, 1u);
    const imagemgm::ImageInfo zero = {};
    EXPECT_EQ(std::memcmp(facts.uuid, zero.uuid, 16), 0);
    EXPECT_EQ(std::memcmp(&facts.format, &zero.format, sizeof(zero.format)), 0);
    // IsStreamOptimized is not part of the ImageDisk interface, so the test has to reach the
    // ImDisk base class behind it.
    auto* base = dynamic_cast<imagemgm::ImDisk*>(disk);
    ASSERT_NE(base, nullptr);
    EXPECT_TRUE(base->IsStreamOptimized());
    imagemgm::ImageExtentInfo extent = {};
    disk->GetExtentInfo(0, &extent);
    EXPECT_EQ(extent.size, 100u);
    EXPECT_EQ(extent.blockSize, 0u);

    // The whole disk is one allocated run, cut at what was asked.
    uint64_t length = 0;
    bool allocated = false;
    // 1000 sectors are asked for from sector 10, but the disk has 100, so the run is cut to 90.
    // The next call asks for less than remains and gets its 5. Sector 100 is one past the last and
    // is refused even for a count of 1.
    ASSERT_EQ(disk->GetAllocRange(10, 1000, 0, &length, &allocated), api::kOk);
    EXPECT_EQ(length, 90u);
    EXPECT_TRUE(allocated);
    ASSERT_EQ(disk->GetAllocRange(10, 5, 3, &length, &allocated), api::kOk);
    EXPECT_EQ(length, 5u);
    EXPECT_EQ(disk->GetAllocRange(100, 1, 0, &length, &allocated), api::kErrInvalid);

    // One file of one part.
    EXPECT_EQ(disk->GetNumberOfFiles(), 1u);
    EXPECT_STREQ(disk->GetFilePath(0), path.c_str());
    EXPECT_EQ(disk->GetFilePath(1), nullptr);
    imagemgm::ImageFileInfo file = {};
    ASSERT_EQ(disk->GetFileInfo(0, &file), api::kOk);
    EXPECT_EQ(file.size, 51200u);
    EXPECT_NE(file.mode & api::kFileWrite, 0u);
    // The call for a part that does not exist still returns kOk, so a caller cannot tell from the
    // result that nothing was filled. The 77 makes that visible.
    imagemgm::ImageFileInfo untouched = {};
    untouched.size = 77;
    EXPECT_EQ(disk->GetFileInfo(1, &untouched), api::kOk);
    EXPECT_EQ(untouched.size, 77u) << "beyond the last part nothing is filled";
    EXPECT_EQ(disk->GetNumberOfParentPaths(), 0u);
    // Having no parent is not an error: the call succeeds and sets the pointer to null. The marker
    // value shows that it was really written.
    imagemgm::ImageDisk* parent = reinterpret_cast<imagemgm::ImageDisk*>(1);
    EXPECT_EQ(disk->OpenParent(0, &parent, nullptr, 0), api::kOk);
    EXPECT_EQ(parent, nullptr);
    EXPECT_EQ(disk->SetParentLink("x", nullptr), api::kErrNotSupported);
    EXPECT_EQ(disk->Close(), api::kOk);
}

TEST_F(FlatOnBase, ControlCodesNameTheFiles) {
    const std::string path = m_dir / "ctl.img";
    imagemgm::ImageCreationInfo info = {};
    info.size = 100;
    imagemgm::ImageParam param = Param();
    imagemgm::ImageDisk* disk = nullptr;
    ASSERT_EQ(imagemgm::CreateImageDisk(&param, path.c_str(), nullptr, 0, imagemgm::kFormatFlat, 0,
                                        &info, nullptr, &disk),
              api::kOk);
    uint32_t value = 0;
    size_t returned = 9;
    ASSERT_EQ(disk->IoControl(1, nullptr, 0, &value, 4, &returned), api::kOk);
    EXPECT_EQ(value, 1u);
    EXPECT_EQ(returned, 4u);
    EXPECT_EQ(disk->IoControl(1, nullptr, 0, &value, 3, &returned), api::kErrInvalid);
    // Input words for the control codes: code 2 reads the first as the file number, code 3 also
    // reads the second as the part within that file. Both count from 0, so 1 is already out of
    // range for this image.
    uint32_t in[2] = {0, 0};
    ASSERT_EQ(disk->IoControl(2, in, 4, &value, 4, &returned), api::kOk);
    EXPECT_EQ(value, 1u) << "parts of file 0";
    in[0] = 1;
    EXPECT_EQ(disk->IoControl(2, in, 4, &value, 4, &returned), api::kErrInvalid);
    EXPECT_TRUE(m_env.Logged("Extent number '1' is out of range."));
    EXPECT_EQ(disk->IoControl(2, in, 3, &value, 4, &returned), api::kErrInvalid);

    in[0] = 0;
    // A size query, a short buffer, enough buffer, no way to answer.
    ASSERT_EQ(disk->IoControl(3, in, 8, nullptr, 0, &returned), api::kOk);
    // The reported size includes the terminating zero. A buffer of path.size() bytes is therefore
    // one short and gives kErrMoreData, while one more byte is enough.
    EXPECT_EQ(returned, path.size() + 1);
    std::vector<char> text(path.size() + 1, 'x');
    EXPECT_EQ(disk->IoControl(3, in, 8, text.data(), static_cast<uint32_t>(path.size()), &returned),
              api::kErrMoreData);
    EXPECT_TRUE(m_env.Logged("Output buffer size is not sufficient to store the result."));
    ASSERT_EQ(disk->IoControl(3, in, 8, text.data(), static_cast<uint32_t>(text.size()), &returned),
              api::kOk);
    EXPECT_STREQ(text.data(), path.c_str());
    // With neither an output buffer nor a place for the size there is nowhere to put an answer,
    // unlike the size query above, which passes `returned`.
    EXPECT_EQ(disk->IoControl(3, in, 8, nullptr, 0, nullptr), api::kErrInvalid);
    EXPECT_TRUE(m_env.Logged("You need to provide 'outBuf' or 'ret' argument."));
    in[1] = 1;
    EXPECT_EQ(disk->IoControl(3, in, 8, text.data(), 100, &returned), api::kErrInvalid);
    EXPECT_TRUE(m_env.Logged("Extent's file number '1' is to large: nFiles = '1'."));
    EXPECT_EQ(disk->IoControl(4, in, 8, text.data(), 100, &returned), api::kErrNotImplemented);

    // Deleting on close takes the file with it.
    disk->DeleteOnClose(true);
    EXPECT_EQ(disk->Close(), api::kOk);
    EXPECT_FALSE(Exists(path));
}

TEST_F(FlatOnBase, AChildTakesItsParentsSizeAndOwnsIt) {
    imagemgm::ImageCreationInfo info = {};
    info.size = 300;
    imagemgm::ImageParam param = Param();
    imagemgm::ImageDisk* base = nullptr;
    const std::string basePath = m_dir / "base.img";
    ASSERT_EQ(imagemgm::CreateImageDisk(&param, basePath.c_str(), nullptr, 0, imagemgm::kFormatFlat,
                                        0, &info, nullptr, &base),
              api::kOk);
    imagemgm::ImageDisk* child = nullptr;
    const std::string childPath = m_dir / "child.img";
    // The info argument may be null because a parent is given; the child takes its 300 sectors
    // from it. From here the child owns base, so the test must not close base itself.
    ASSERT_EQ(imagemgm::CreateImageDisk(&param, childPath.c_str(), nullptr, 0,
                                        imagemgm::kFormatFlat, 0, nullptr, base, &child),
              api::kOk);
    imagemgm::ImageInfo facts;
    child->GetInfo(&facts);
    EXPECT_EQ(facts.size, 300u);
    EXPECT_EQ(child->GetParent(), base);
    ASSERT_EQ(child->GetNumberOfParentPaths(), 1u);
    EXPECT_STREQ(child->GetParentPath(0), basePath.c_str());
    // Both files go when the chain is marked.
    child->DeleteOnClose(true);
    // One Close() on the child ends the whole chain, and the mark set on the child also removes
    // the parent's file.
    EXPECT_EQ(child->Close(), api::kOk);
    EXPECT_FALSE(Exists(basePath));
    EXPECT_FALSE(Exists(childPath));
}

}  // namespace
