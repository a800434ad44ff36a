// The volume object's facts and control codes over images mke2fs makes:
// the volume bitmap and the quick shrink answer against dumpe2fs and
// debugfs, the bad-block list against mke2fs -l, the extension's argument
// checks, and the metadata bitmap against the tables dumpe2fs lists. None
// of these writes to the image.
#include <gtest/gtest.h>

#include <sstream>

#include "vozd/src/ext2fs/ext_tools.h"
#include "vozd/src/extfs2/extfs2.h"
#include "vozd/src/extfs2/tests/ext_test_util.h"
#include "vozd/src/fs_ioctl.h"

namespace {

using namespace ext_test;
using VOZD::ExtFS2::CExtFsFileSystem;
using VOZD::ExtFS2::Le32;
using VOZD::ExtFS2::PutLe32;

#define NEED_TOOLS() ORV_REQUIRE_TOOL("mke2fs", "dumpe2fs", "debugfs", "e2fsck")

// An image file device that names its file, as e2fsprogs' programs need.
class NamedDevice : public testing_dev::FileDevice {
public:
    NamedDevice(const std::string& image, bool readOnly)
        : FileDevice(image, Options{512, readOnly, false, false, 0}), m_path(image) {}
    api::Result IoControl(size_t code, const void* in, size_t inLength, void* out, size_t outLength,
                          size_t* returned) override {
        if (code != VOZD::ExtFS::kRwIoctlHostPath) {
            return FileDevice::IoControl(code, in, inLength, out, outLength, returned);
        }
        if (out == nullptr || outLength < sizeof(VOZD::ExtFS::EXT_HOST_PATH)) {
            return api::kErrInvalid;
        }
        auto* info = static_cast<VOZD::ExtFS::EXT_HOST_PATH*>(out);
        std::memset(info, 0, sizeof(*info));
        info->length = GetNumberOfBytes();
        std::snprintf(info->path, sizeof(info->path), "%s", m_path.c_str());
        if (returned != nullptr) {
            *returned = sizeof(*info);
        }
        return api::kOk;
    }

private:
    std::string m_path;
};

// The volume object mounted over an image file.
struct Volume {
    explicit Volume(const std::string& image, bool readOnly = false) : device(image, readOnly) {
        fs = static_cast<CExtFsFileSystem*>(
            VOZD::CreateFsExt2(svc.mm, svc.strings, &clock, svc.log));
        api::IDeviceRWBlock* devices[1] = {&device};
        rc = fs->Init(devices, 1, 0, &status);
    }
    ~Volume() {
        fs->CloseAll();
        fs->Destroy();
    }
    Result Io(uint64_t code, const void* in, size_t inLength, void* out, size_t outLength,
              size_t* returned) {
        return fs->IoControl(code, in, inLength, out, outLength, returned);
    }

    testing_services::EngineServices svc;
    testing_vol::FixedTime clock;
    NamedDevice device;
    CExtFsFileSystem* fs = nullptr;
    uint64_t status = 0;
    Result rc = api::kOk;
};

// Free block ranges of every group as dumpe2fs lists them.
std::vector<std::pair<uint64_t, uint64_t>> FreeRanges(const std::string& image) {
    std::string out;
    RunShellStdout("dumpe2fs " + Quote(image) + " 2>/dev/null", &out);
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t at = line.find("  Free blocks: ");
        if (at != 0) {
            continue;
        }
        std::istringstream items(line.substr(15));
        std::string item;
        while (std::getline(items, item, ',')) {
            const std::vector<uint64_t> n = Numbers(item);
            if (n.size() == 1) {
                ranges.emplace_back(n[0], n[0]);
            } else if (n.size() == 2) {
                ranges.emplace_back(n[0], n[1]);
            }
        }
    }
    return ranges;
}

bool IsFreeIn(const std::vector<std::pair<uint64_t, uint64_t>>& ranges, uint64_t block) {
    for (const auto& [a, b] : ranges) {
        if (block >= a && block <= b) {
            return true;
        }
    }
    return false;
}

class ExtVolumeTest : public ::testing::TestWithParam<Flavour> {
protected:
    void SetUp() override {
        NEED_TOOLS();
        m_files = MakeSource(m_tmp / "src");
        m_image = MakeImage(m_tmp, "vol.img", GetParam(), m_tmp / "src");
        ASSERT_FALSE(m_image.empty());
        m_before = Sha256(ReadFile(m_image));
    }
    void TearDown() override {
        if (!m_image.empty()) {
            EXPECT_EQ(Sha256(ReadFile(m_image)), m_before) << "the image changed";
        }
    }

    TempDir m_tmp;
    std::map<std::string, std::string> m_files;
    std::string m_image;
    std::string m_before;
};

// Every bit of code 10 from block 13 on is dumpe2fs's: used unless in a
// free range; the record starts at block 8, and block 0 of a 1 KiB volume
// (before the first data block) counts as used.
TEST_P(ExtVolumeTest, VolumeBitmapIsDumpe2fsBitmap) {
    Volume v(m_image);
    ASSERT_EQ(v.rc, api::kOk) << v.svc.Lines();
    const uint64_t blocks = v.fs->GetBlocksCount();
    const auto free = FreeRanges(m_image);
    ASSERT_FALSE(free.empty());
    uint8_t in[4];
    PutLe32(in, 0, 13);
    std::vector<uint8_t> out(8 + (blocks + 7) / 8);
    size_t got = 0;
    ASSERT_EQ(v.Io(VOZD::kIoGetVolumeBitmap, in, 4, out.data(), out.size(), &got), api::kOk);
    EXPECT_EQ(Le32(out.data(), 0), 8u);
    EXPECT_EQ(Le32(out.data(), 4), blocks - 8);
    EXPECT_EQ(got, 8 + (blocks - 8 + 7) / 8);
    uint64_t wrong = 0;
    for (uint64_t b = 8; b < blocks; ++b) {
        const bool used = ((out[8 + (b - 8) / 8] >> ((b - 8) % 8)) & 1) != 0;
        wrong += used == IsFreeIn(free, b) ? 1 : 0;
    }
    EXPECT_EQ(wrong, 0u);
    // From block 0: block 0 is used on every volume.
    PutLe32(in, 0, 0);
    ASSERT_EQ(v.Io(VOZD::kIoGetVolumeBitmap, in, 4, out.data(), out.size(), &got), api::kOk);
    EXPECT_EQ(out[8] & 1, 1);
    // Short outputs: none of the bytes fits, or only some of them.
    EXPECT_EQ(v.Io(VOZD::kIoGetVolumeBitmap, in, 4, out.data(), 8, &got), api::kErrBufferTooSmall);
    std::vector<uint8_t> part(8 + 5);
    ASSERT_EQ(v.Io(VOZD::kIoGetVolumeBitmap, in, 4, part.data(), part.size(), &got),
              api::kErrMoreData);
    EXPECT_EQ(got, part.size());
    EXPECT_TRUE(std::equal(part.begin() + 8, part.end(), out.begin() + 8));
    PutLe32(in, 0, uint32_t(blocks + 1));
    EXPECT_EQ(v.Io(VOZD::kIoGetVolumeBitmap, in, 4, out.data(), out.size(), &got),
              api::kErrInvalid);
}

// The quick shrink answer is the block after the last used one.
TEST_P(ExtVolumeTest, QuickShrinkQueryIsTheEndOfTheLastUsedBlock) {
    Volume v(m_image);
    ASSERT_EQ(v.rc, api::kOk);
    const auto free = FreeRanges(m_image);
    uint64_t last = v.fs->GetBlocksCount() - 1;
    while (last > 0 && IsFreeIn(free, last)) {
        --last;
    }
    uint8_t out[8];
    size_t got = 0;
    ASSERT_EQ(v.Io(VOZD::kIoQueryFsShrink, nullptr, 0, out, sizeof(out), &got), api::kOk);
    EXPECT_EQ(got, 8u);
    EXPECT_EQ(VOZD::ExtFS2::Le64(out, 0), (last + 1) * v.fs->GetBlockSize());
}

// The extension refuses what it cannot be asked, and the same size is
// done at once without a write.
TEST_P(ExtVolumeTest, ExtendArgumentsAreChecked) {
    Volume v(m_image);
    ASSERT_EQ(v.rc, api::kOk);
    const uint64_t bs = v.fs->GetBlockSize();
    const uint64_t blocks = v.fs->GetBlocksCount();
    uint8_t in[24] = {};
    size_t got = 0;
    VOZD::ExtFS2::PutLe64(in, 0, blocks * bs);
    EXPECT_EQ(v.Io(VOZD::kIoFsExtend, in, 24, nullptr, 0, &got), api::kOk);
    VOZD::ExtFS2::PutLe64(in, 0, (blocks - 1) * bs);
    EXPECT_EQ(v.Io(VOZD::kIoFsExtend, in, 24, nullptr, 0, &got), api::kErrInvalid);
    VOZD::ExtFS2::PutLe64(in, 0, (uint64_t{1} << 32) * bs);
    EXPECT_EQ(v.Io(VOZD::kIoFsExtend, in, 24, nullptr, 0, &got), api::kErrInvalid);
    VOZD::ExtFS2::PutLe64(in, 0, v.device.GetNumberOfBytes() + 64 * bs);
    EXPECT_EQ(v.Io(VOZD::kIoFsExtend, in, 24, nullptr, 0, &got), api::kErrInvalid);
}

TEST_P(ExtVolumeTest, NoBadBlocksAnswersAnEmptyList) {
    Volume v(m_image);
    ASSERT_EQ(v.rc, api::kOk);
    uint8_t out[64];
    std::memset(out, 0xAA, sizeof(out));
    size_t got = 0;
    ASSERT_EQ(v.Io(VOZD::kIoGetBadBlocks, nullptr, 0, out, sizeof(out), &got), api::kOk);
    EXPECT_EQ(got, 4u);
    EXPECT_EQ(Le32(out, 0), 0u);
}

// The facts of the volume object.
TEST_P(ExtVolumeTest, NameAndLimits) {
    Volume v(m_image);
    ASSERT_EQ(v.rc, api::kOk);
    EXPECT_EQ(v.fs->GetFsName(), TypeOf(GetParam()));
    const uint64_t bs = v.fs->GetBlockSize();
    const uint64_t p = bs / 4;
    EXPECT_EQ(v.fs->GetMaxFileSize(),
              TypeOf(GetParam()) == "ext4" ? bs << 32 : bs * (12 + p + p * p + p * p * p));
    EXPECT_FALSE(v.fs->IsFsDirty());
    uint32_t length = 0;
    const char* label = v.fs->GetVolumeName(&length);
    EXPECT_EQ(std::string(label, length), "vozdtest");
    uint8_t major = 9, minor = 9;
    v.fs->GetFsVersion(&major, &minor);
    EXPECT_EQ(major, 1);
    EXPECT_EQ(minor, 0);
}

// The metadata bitmap holds the superblock, the descriptors, every group's
// bitmaps and inode table, every directory's blocks and the mapping blocks
// of files, and none of the files' data blocks.
TEST_P(ExtVolumeTest, MetadataBitmapHoldsTheTablesAndDirectories) {
    testing_services::EngineServices svc;
    testing_dev::FileDevice device(m_image,
                                   testing_dev::FileDevice::Options{512, false, false, false, 0});
    uint8_t* bitmap = nullptr;
    uint64_t blocks = 0;
    uint32_t shift = 0;
    uint32_t errors = 0;
    ASSERT_EQ(
        VOZD::ExtGetVolumeMetaBitmap(svc.mm, &device, nullptr, &bitmap, &blocks, &shift, &errors),
        api::kOk)
        << svc.Lines();
    ASSERT_NE(bitmap, nullptr);
    EXPECT_EQ(errors, 0u);
    EXPECT_EQ(std::to_string(blocks), DumpField(m_image, "Block count"));
    EXPECT_EQ(std::to_string(1u << shift), DumpField(m_image, "Block size"));
    auto marked = [&](uint64_t b) { return b < blocks && ((bitmap[b / 8] >> (b % 8)) & 1) != 0; };
    // The group tables from dumpe2fs.
    std::string out;
    RunShellStdout("dumpe2fs " + Quote(m_image) + " 2>/dev/null", &out);
    std::istringstream lines(out);
    std::string line;
    uint32_t tables = 0;
    while (std::getline(lines, line)) {
        for (const char* key : {"Block bitmap at ", "Inode bitmap at ", "Inode table at "}) {
            const size_t at = line.find(key);
            if (at == std::string::npos) {
                continue;
            }
            const std::vector<uint64_t> n = Numbers(line.substr(at + std::strlen(key)));
            ASSERT_FALSE(n.empty());
            const uint64_t last = std::string(key) == "Inode table at " ? n[1] : n[0];
            for (uint64_t b = n[0]; b <= last; ++b) {
                EXPECT_TRUE(marked(b)) << key << b;
            }
            ++tables;
        }
    }
    EXPECT_GT(tables, 2u);
    for (const char* dir : {"/", "/dir", "/dir/sub", "/dir/sub/deeper", "/empty_dir"}) {
        for (uint64_t b : BlocksOf(m_image, dir)) {
            EXPECT_TRUE(marked(b)) << dir << " " << b;
        }
    }
    // Data of files is left out; the indirect blocks of a block map are in.
    for (const char* file : {"/big.bin", "/dir/sub/b.bin", "/odd.bin"}) {
        for (uint64_t b : BlocksOf(m_image, file)) {
            EXPECT_FALSE(marked(b)) << file << " " << b;
        }
        const std::string stat = Debugfs(m_image, std::string("stat ") + file);
        for (size_t at = stat.find("IND):"); at != std::string::npos;
             at = stat.find("IND):", at + 1)) {
            EXPECT_TRUE(marked(std::stoull(stat.substr(at + 5)))) << file;
        }
    }
    svc.mm->Free(bitmap);
}

INSTANTIATE_TEST_SUITE_P(Flavours, ExtVolumeTest, ::testing::ValuesIn(kFlavours),
                         [](const auto& info) { return std::string(info.param.name); });

// The dirty state asked for is what the volume is left in: written at the
// close and read back by dumpe2fs, while the volume's own writes in
// between do not undo it.
TEST(ExtVolumeState, DirtyStateAskedForIsKept) {
    NEED_TOOLS();
    TempDir tmp;
    const std::string image = MakeImage(tmp, "vol.img", kFlavours[0], "");
    ASSERT_FALSE(image.empty());
    {
        Volume v(image);
        ASSERT_EQ(v.rc, api::kOk);
        v.fs->SetFsDirty(true);
        EXPECT_TRUE(v.fs->IsFsDirty());
        ASSERT_EQ(v.fs->Flush(false), api::kOk);
    }
    EXPECT_EQ(DumpField(image, "Filesystem state"), "not clean");
    {
        Volume v(image);
        ASSERT_EQ(v.rc, api::kOk);
        EXPECT_TRUE(v.fs->IsFsDirty());
        v.fs->SetFsDirty(false);
        EXPECT_FALSE(v.fs->IsFsDirty());
    }
    EXPECT_EQ(DumpField(image, "Filesystem state"), "clean");
}

// The exact shrink query and the shrink go to the volume object over the
// ext library on the same device: the answer is resize2fs -P's, the shrink
// leaves e2fsck clean with every file's data, and this volume object reads
// the new size afresh and goes on working.
TEST(ExtVolumeShrink, HandedToTheLibraryAndReadAfresh) {
    ORV_REQUIRE_TOOL("mke2fs", "dumpe2fs", "debugfs", "e2fsck", "resize2fs");
    TempDir tmp;
    const std::map<std::string, std::string> files = MakeSource(tmp / "src");
    const std::string image =
        MakeImage(tmp, "vol.img", Flavour{"x", "-t ext4", 64u << 20}, tmp / "src");
    ASSERT_FALSE(image.empty());
    std::string minimum;
    RunShellStdout("resize2fs -P " + Quote(image) + " 2>/dev/null", &minimum);
    const std::vector<uint64_t> n = Numbers(minimum);
    ASSERT_FALSE(n.empty());
    {
        Volume v(image);
        ASSERT_EQ(v.rc, api::kOk) << v.svc.Lines();
        const uint64_t bs = v.fs->GetBlockSize();
        uint8_t flags[8] = {};  // bit 0 clear: the exact answer
        uint8_t out[8];
        size_t got = 0;
        ASSERT_EQ(v.Io(VOZD::kIoQueryFsShrink, flags, sizeof(flags), out, sizeof(out), &got),
                  api::kOk)
            << v.svc.Lines();
        EXPECT_EQ(VOZD::ExtFS2::Le64(out, 0), n.back() * bs);
        const uint64_t target = (n.back() + 2048) * bs;
        VOZD::VOZD_FS_SHRINK request{};
        request.newSize = target;
        ASSERT_EQ(v.Io(VOZD::kIoFsShrink, &request, sizeof(request), nullptr, 0, &got), api::kOk)
            << v.svc.Lines();
        EXPECT_EQ(v.fs->GetBlocksCount() * bs, target);
        // Still mounted and writable over the new layout.
        uint64_t first = 0, count = 0;
        auto* super = v.fs->ExtSuper();
        ASSERT_EQ(super->AllocDiskSpace(1, &first, &count, 0), api::kOk);
        EXPECT_LT(first, target / bs);
        ASSERT_EQ(super->ReleaseDiskSpace(first, count, true), api::kOk);
    }
    std::string out;
    EXPECT_EQ(Fsck(image, &out), 0) << out;
    for (const auto& [path, data] : files) {
        if (path.find("link") == std::string::npos) {
            EXPECT_TRUE(CatOf(image, path) == data) << path;
        }
    }
}

// Bad blocks given to mke2fs -l come back as runs of code 40; an output
// room for one run gives that run and says there is more.
TEST(ExtVolumeBadBlocks, ListedAsMke2fsMarkedThem) {
    NEED_TOOLS();
    TempDir tmp;
    WriteFile(tmp / "bad.txt", "3000\n3001\n3002\n5000\n7001\n7002\n");
    const std::string image = MakeImage(tmp, "vol.img", Flavour{"x", "-t ext2 -b 1024", 16u << 20},
                                        "", "-l " + Quote(tmp / "bad.txt"));
    ASSERT_FALSE(image.empty());
    Volume v(image);
    ASSERT_EQ(v.rc, api::kOk) << v.svc.Lines();
    uint8_t out[64];
    size_t got = 0;
    ASSERT_EQ(v.Io(VOZD::kIoGetBadBlocks, nullptr, 0, out, sizeof(out), &got), api::kOk);
    ASSERT_EQ(Le32(out, 0), 3u);
    EXPECT_EQ(got, 4u + 3 * 8);
    const uint32_t expect[3][2] = {{3000, 3}, {5000, 1}, {7001, 2}};
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(Le32(out, 4 + 8 * i), expect[i][0]);
        EXPECT_EQ(Le32(out, 8 + 8 * i), expect[i][1]);
    }
    ASSERT_EQ(v.Io(VOZD::kIoGetBadBlocks, nullptr, 0, out, 12, &got), api::kErrMoreData);
    EXPECT_EQ(got, 12u);
    EXPECT_EQ(Le32(out, 4), 3000u);
}

}  // namespace
