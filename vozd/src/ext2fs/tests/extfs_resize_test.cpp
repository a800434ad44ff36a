#include "vozd/src/ext2fs/extfs_resize.h"

#include <gtest/gtest.h>

#include <string>

#include "enginetest/engine_services.h"
#include "testing/tools.h"
#include "vozd/src/ext2fs/extfs.h"
#include "vozd/src/ext2fs/tests/ext_test_kit.h"
#include "vozd/src/fs_ioctl.h"

namespace {

using ext_kit::FileSums;
using ext_kit::FsckExit;
using ext_kit::Part;
using ext_kit::Sha;
using ext_kit::SuperField;
using ext_kit::WindowDevice;
using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;
namespace ext = VOZD::ExtFS;

// The resizer writes: its volume is an object of its own.
constexpr uint64_t kOffset = 0;
constexpr uint64_t kBytes = 96ull << 20;

class ExtResize : public ::testing::Test {
protected:
    void SetUp() override {
        ORV_REQUIRE_TOOL("mke2fs", "e2fsck", "resize2fs", "debugfs", "dumpe2fs");
        m_image = m_dir / "disk.img";
        const std::string tree = m_dir / "tree";
        // Files spread over the volume, some of them past the shrink target.
        ASSERT_EQ(RunShell("mkdir -p " + Quote(tree + "/d1/d2") + " && for i in $(seq 1 24); do " +
                           "head -c $((i * 131072 + 77)) /dev/urandom > " + Quote(tree) +
                           "/f$i; done && echo small > " + Quote(tree + "/d1/d2/s")),
                  0);
        Make("-t ext4 -d " + Quote(tree));
    }
    void Make(const std::string& options) {
        ASSERT_EQ(RunShell("rm -f " + Quote(m_image) + " && truncate -s " +
                           std::to_string(kOffset + kBytes) + " " + Quote(m_image) +
                           " && mke2fs -q -F -b 4096 -E offset=" + std::to_string(kOffset) + " " +
                           options + " " + Quote(m_image) + " " + std::to_string(kBytes / 4096) +
                           " 2>&1"),
                  0);
    }
    uint64_t ToolMinimum() {
        std::string out;
        RunShellStdout("resize2fs -P " + Quote(Part(m_image, kOffset)) + " 2>/dev/null", &out);
        const size_t at = out.find(": ");
        return at == std::string::npos ? 0 : std::stoull(out.substr(at + 2));
    }
    uint64_t Blocks() { return std::stoull("0" + SuperField(m_image, kOffset, "Block count")); }

    plat::testing::TempDir m_dir;
    // The restart records of the resizes go with the test's folder.
    plat::testing::ScopedEnv m_records{"ORV_EXT_RESIZE_DIR", m_dir.path()};
    std::string m_image;
};

TEST_F(ExtResize, MinimumIsTheResizersAndReadsOnly) {
    const std::string before = Sha(m_image);
    WindowDevice device(m_image, kOffset, kBytes);
    uint64_t blocks = 0;
    ASSERT_EQ(ext::GetMinimumBlocks(&device, &blocks), api::kOk);
    EXPECT_EQ(blocks, ToolMinimum());
    EXPECT_GT(blocks, 0u);
    EXPECT_EQ(Sha(m_image), before);
}

// A volume inside an image (behind another partition, or before other
// bytes) is resized alone, over a loop device of its window or over a copy
// of it whose changes go back: only the window changes, the image keeps its
// size, and no loop device is left behind.
TEST_F(ExtResize, InsideAnImageOnlyTheWindowChanges) {
    const std::string disk = m_dir / "disk2.img";
    constexpr uint64_t kAt = 1 << 20;
    const std::string sums = FileSums(m_image, 0);
    struct Case {
        const char* what;
        uint64_t offset;
        const char* loop;  // ORV_EXT_LOOP
    };
    const bool root = ::geteuid() == 0 && RunShell("test -e /dev/loop-control") == 0;
    for (const Case& c :
         {Case{"behind a partition, loop", kAt, "1"}, Case{"behind a partition, copy", kAt, "0"},
          Case{"before other bytes, copy", 0, "0"}}) {
        SCOPED_TRACE(c.what);
        if (std::string(c.loop) == "1" && !root) {
            std::printf("skipped %s: loop devices need root and /dev/loop-control\n", c.what);
            continue;
        }
        ASSERT_EQ(RunShell("head -c " + std::to_string(c.offset) + " /dev/urandom > " +
                           Quote(disk) + " && cat " + Quote(m_image) + " >> " + Quote(disk) +
                           " && head -c 65536 /dev/urandom >> " + Quote(disk)),
                  0);
        const uint64_t size = c.offset + kBytes + 65536;
        const std::string head = ext_kit::RangeSha(disk, 0, c.offset);
        const std::string tail = ext_kit::RangeSha(disk, c.offset + kBytes, 65536);
        WindowDevice device(disk, c.offset, kBytes);
        uint64_t blocks = 0;
        ASSERT_EQ(ext::GetMinimumBlocks(&device, &blocks), api::kOk);
        const uint64_t target = blocks + blocks / 20;
        {
            plat::testing::ScopedEnv loop("ORV_EXT_LOOP", c.loop);
            ext_kit::Sink sink;
            EXPECT_EQ(ext::_resize_fs(&device, target, 0, &sink), api::kOk) << sink.text;
        }
        std::string out;
        EXPECT_EQ(FsckExit(disk, c.offset, &out), 0) << out;
        EXPECT_EQ(std::stoull("0" + SuperField(disk, c.offset, "Block count")), target);
        EXPECT_EQ(FileSums(disk, c.offset), sums);
        EXPECT_EQ(ext_kit::RangeSha(disk, 0, c.offset), head);
        EXPECT_EQ(ext_kit::RangeSha(disk, c.offset + kBytes, 65536), tail);
        EXPECT_EQ(ext_kit::FileBytes(disk), size);
        EXPECT_EQ(ext_kit::LoopDevicesOver(disk), "");
        EXPECT_EQ(RunShell("test -e " + Quote(ext::ResizeRecordPath(disk, c.offset, kBytes))), 1);
    }
}

TEST_F(ExtResize, ShrinkAboveTheMinimumThenExtendKeepFiles) {
    // A hole in the middle: the last files must move down.
    std::string removals;
    for (int i = 13; i <= 20; ++i) {
        removals += "rm /f" + std::to_string(i) + "\n";
    }
    ASSERT_EQ(RunShell("printf " + Quote(removals) + " | debugfs -w -f - " +
                       Quote(Part(m_image, kOffset)) + " >/dev/null 2>&1"),
              0);
    // Mounted since its last check: the resizer wants the check stamped.
    ASSERT_EQ(
        RunShell("printf 'ssv mtime 20210101\\nssv lastcheck 20200101\\n' | debugfs -w -f - " +
                 Quote(Part(m_image, kOffset)) + " >/dev/null 2>&1"),
        0);
    ASSERT_NE(SuperField(m_image, kOffset, "Last mount time").find("2021"), std::string::npos);
    const std::string sums = FileSums(m_image, kOffset);
    ASSERT_NE(sums.find("./f24"), std::string::npos);
    WindowDevice device(m_image, kOffset, kBytes);
    uint64_t minimum = 0;
    ASSERT_EQ(ext::GetMinimumBlocks(&device, &minimum), api::kOk);
    const uint64_t target = minimum + minimum / 20;
    ext_kit::Sink sink;
    ASSERT_EQ(ext::_resize_fs(&device, target, 0, &sink), api::kOk) << sink.text;
    EXPECT_EQ(Blocks(), target);
    std::string out;
    EXPECT_EQ(FsckExit(m_image, kOffset, &out), 0) << out;
    EXPECT_EQ(FileSums(m_image, kOffset), sums);
    // The resizer's passes reach the sink.
    EXPECT_FALSE(sink.titles.empty());
    EXPECT_NE(sink.text.find("..."), std::string::npos);

    // resize2fs cut the image file to the volume: it grows first again.
    ASSERT_EQ(RunShell("truncate -s " + std::to_string(kBytes) + " " + Quote(m_image)), 0);
    ASSERT_EQ(ext::_resize_fs(&device, kBytes / 4096, 0, nullptr), api::kOk);
    EXPECT_EQ(Blocks(), kBytes / 4096);
    EXPECT_EQ(FsckExit(m_image, kOffset, &out), 0) << out;
    EXPECT_EQ(FileSums(m_image, kOffset), sums);
}

TEST_F(ExtResize, RefusedTargetsLeaveTheVolume) {
    const std::string sums = FileSums(m_image, kOffset);
    WindowDevice device(m_image, kOffset, kBytes);
    uint64_t minimum = 0;
    ASSERT_EQ(ext::GetMinimumBlocks(&device, &minimum), api::kOk);
    // Past the device: refused before anything runs.
    const std::string before = Sha(m_image);
    EXPECT_EQ(ext::_resize_fs(&device, kBytes / 4096 + 1, 0, nullptr), api::kErrInvalid);
    EXPECT_EQ(ext::_resize_fs(&device, 0, 0, nullptr), api::kErrInvalid);
    EXPECT_EQ(Sha(m_image), before);
    // Below the minimum: the resizer refuses, the files stay.
    EXPECT_EQ(ext::_resize_fs(&device, minimum / 2, 0, nullptr), api::kErrFormatLimit);
    EXPECT_EQ(Blocks(), kBytes / 4096);
    EXPECT_EQ(FsckExit(m_image, kOffset), 0);
    EXPECT_EQ(FileSums(m_image, kOffset), sums);
    // A read-only device.
    WindowDevice readOnly(m_image, kOffset, kBytes, true);
    EXPECT_EQ(ext::_resize_fs(&readOnly, minimum * 2, 0, nullptr), api::kErrReadOnly);
    // No host object.
    device.namesHost = false;
    EXPECT_EQ(ext::_resize_fs(&device, minimum * 2, 0, nullptr), api::kErrNotSupported);
    EXPECT_EQ(Blocks(), kBytes / 4096);
}

// The restart record is played back onto the disk: one another user could
// plant or swap is never used, and nothing is written.
TEST_F(ExtResize, RecordsOthersCouldChangeAreRefused) {
    WindowDevice device(m_image, kOffset, kBytes);
    uint64_t minimum = 0;
    ASSERT_EQ(ext::GetMinimumBlocks(&device, &minimum), api::kOk);
    const std::string before = Sha(m_image);
    const std::string record = ext::ResizeRecordPath(m_image, kOffset, kBytes);
    const std::string folder = record.substr(0, record.rfind('/'));
    ASSERT_EQ(RunShell("chmod 0777 " + Quote(folder)), 0);
    ext_kit::Sink sink;
    EXPECT_EQ(ext::_resize_fs(&device, minimum * 2, 0, &sink), api::kErrAccessDenied);
    EXPECT_NE(sink.text.find("other users"), std::string::npos) << sink.text;
    EXPECT_EQ(Sha(m_image), before);
    ASSERT_EQ(RunShell("chmod 0700 " + Quote(folder)), 0);
    // A record that is a link to somewhere else.
    ASSERT_EQ(RunShell("ln -s /dev/null " + Quote(record)), 0);
    EXPECT_EQ(ext::_resize_fs(&device, minimum * 2, 0, nullptr), api::kErrAccessDenied);
    EXPECT_EQ(ext::FinishInterruptedResize(&device, nullptr, nullptr), api::kErrAccessDenied);
    EXPECT_EQ(Sha(m_image), before);
    ASSERT_EQ(RunShell("rm " + Quote(record)), 0);
    EXPECT_EQ(ext::_resize_fs(&device, minimum * 2, 0, nullptr), api::kOk);
}

TEST_F(ExtResize, DamagedVolumeIsNotResized) {
    ASSERT_EQ(RunShell("debugfs -w -R " + Quote("clri /f3") + " " + Quote(Part(m_image, kOffset)) +
                       " >/dev/null 2>&1"),
              0);
    WindowDevice device(m_image, kOffset, kBytes);
    ext_kit::Sink sink;
    EXPECT_EQ(ext::_resize_fs(&device, kBytes / 4096 - 1000, 0, &sink), api::kErrInconsistent);
    EXPECT_EQ(Blocks(), kBytes / 4096);
    EXPECT_NE(sink.text.find("errors"), std::string::npos);
}

// resize2fs 1.47 cannot keep its undo record on some 1 KiB-block ext4
// volumes (it reads the resize inode wrongly through it): such a resize is
// refused and the volume stays; where it can, the resize is sound.
TEST_F(ExtResize, WithoutItsRestartRecordNoResize) {
    constexpr uint64_t kSize = 200ull << 20;
    ASSERT_EQ(RunShell("rm -f " + Quote(m_image) + " && truncate -s " + std::to_string(kSize) +
                       " " + Quote(m_image) + " && mke2fs -q -F -t ext4 -b 1024 -d " +
                       Quote(m_dir / "tree") + " " + Quote(m_image) + " 2>&1"),
              0);
    const std::string sums = FileSums(m_image, 0);
    const uint64_t blocks = Blocks();
    const uint64_t target = (100ull << 20) / 1024;
    ASSERT_GT(target, ToolMinimum());
    WindowDevice device(m_image, 0, kSize);
    ext_kit::Sink sink;
    const api::Result r = ext::_resize_fs(&device, target, 0, &sink);
    if (r == api::kOk) {
        EXPECT_EQ(Blocks(), target);
    } else {
        EXPECT_EQ(r, api::kErrNotSupported) << sink.text;
        EXPECT_NE(sink.text.find("restart record"), std::string::npos);
        EXPECT_EQ(Blocks(), blocks);
    }
    EXPECT_EQ(FsckExit(m_image, 0), 0);
    EXPECT_EQ(FileSums(m_image, 0), sums);
    EXPECT_EQ(RunShell("test -e " + Quote(ext::ResizeRecordPath(m_image, 0, kSize))), 1);
}

TEST_F(ExtResize, FlexGroupsWithoutResizeInodeAreRefused) {
    Make("-t ext4 -O ^resize_inode");
    const std::string before = Sha(m_image);
    WindowDevice device(m_image, kOffset, kBytes);
    ext_kit::Sink sink;
    EXPECT_EQ(ext::_resize_fs(&device, kBytes / 4096 / 2, 0, &sink), api::kErrInconsistent);
    EXPECT_NE(sink.text.find("FLEX_BG and RESIZE_INODE"), std::string::npos);
    EXPECT_EQ(Sha(m_image), before);
}

TEST_F(ExtResize, LastUsedBlockIsTheBitmapsHighest) {
    ext2_filsys fs = nullptr;
    const std::string options = "offset=" + std::to_string(kOffset);
    ASSERT_EQ(ext2fs_open2(m_image.c_str(), options.c_str(), EXT2_FLAG_64BITS, 0, 0,
                           unix_io_manager, &fs),
              0);
    uint32_t count = 0;
    ASSERT_EQ(ext::GetLastUsedBlock(fs, &count), api::kOk);
    const uint64_t total = ext2fs_blocks_count(fs->super);
    ext2fs_close_free(&fs);
    ASSERT_GT(count, 1u);
    std::string out;
    RunShellStdout("debugfs -R " + Quote("testb " + std::to_string(count - 1)) + " " +
                       Quote(Part(m_image, kOffset)) + " 2>/dev/null",
                   &out);
    EXPECT_NE(out.find("marked in use"), std::string::npos) << out;
    if (count < total) {
        RunShellStdout(
            "debugfs -R " +
                Quote("testb " + std::to_string(count) + " " + std::to_string(total - count)) +
                " " + Quote(Part(m_image, kOffset)) + " 2>/dev/null",
            &out);
        EXPECT_EQ(out.find("marked in use"), std::string::npos);
    }
    EXPECT_EQ(ext::GetLastUsedBlock(nullptr, &count), api::kErrInvalid);
}

#ifdef VOZDFS_PATH
// vozdfs over the image: its minimum is resize2fs -P's; shrinking 5 % above
// it and growing back keep every file and leave a clean volume.
TEST_F(ExtResize, VozdfsQueryShrinkAndResize) {
    std::string out;
    ASSERT_EQ(ext_kit::Vozdfs("query-shrink " + Quote(m_image) + " default", &out), 0);
    const uint64_t minimum = ToolMinimum();
    ASSERT_GT(minimum, 0u);
    EXPECT_EQ(out, std::to_string(minimum * 4096) + "\n");
    const std::string sums = FileSums(m_image, 0);
    const uint64_t target = (minimum + minimum / 20) * 4096;
    ASSERT_EQ(ext_kit::Vozdfs("shrink " + Quote(m_image) + " " + std::to_string(target)), 0);
    EXPECT_EQ(Blocks(), target / 4096);
    RunShellStdout("stat -c %s " + Quote(m_image), &out);
    EXPECT_EQ(out, std::to_string(target) + "\n");
    EXPECT_EQ(FsckExit(m_image, 0, &out), 0) << out;
    EXPECT_EQ(FileSums(m_image, 0), sums);
    ASSERT_EQ(ext_kit::Vozdfs("extend " + Quote(m_image) + " " + std::to_string(kBytes)), 0);
    EXPECT_EQ(Blocks(), kBytes / 4096);
    EXPECT_EQ(FsckExit(m_image, 0, &out), 0) << out;
    EXPECT_EQ(FileSums(m_image, 0), sums);
    // Through the own driver, which hands code 33 to the library object.
    ASSERT_EQ(ext_kit::Vozdfs("minsize " + Quote(m_image) + " --mode 0", &out), 0);
    EXPECT_EQ(out, std::to_string(ToolMinimum() * 4096) + "\n");
    // Below the minimum: refused, nothing lost.
    EXPECT_NE(ext_kit::Vozdfs("shrink " + Quote(m_image) + " " + std::to_string(minimum * 2048)),
              0);
    EXPECT_EQ(Blocks(), kBytes / 4096);
    EXPECT_EQ(FileSums(m_image, 0), sums);
}
#endif

// The resize cut after its k-th write, swept over k: the resize reports the
// failure and its restart step (the undo record) gives back the old volume,
// which e2fsck passes with every file as it was; a record left by a cut the
// engine did not see is undone by the next resize.
TEST_F(ExtResize, CutResizeGivesBackTheOldVolume) {
    ORV_REQUIRE_TOOL("cc", "e2undo");
    const std::string shim = ext_kit::BuildCutShim(m_dir.path());
    ASSERT_FALSE(shim.empty());
    // Moved data: a hole in the middle.
    std::string removals;
    for (int i = 13; i <= 20; ++i) {
        removals += "rm /f" + std::to_string(i) + "\n";
    }
    ASSERT_EQ(RunShell("printf " + Quote(removals) + " | debugfs -w -f - " + Quote(m_image) +
                       " >/dev/null 2>&1"),
              0);
    const std::string pristine = m_dir / "pristine.img";
    ASSERT_EQ(RunShell("cp --sparse=always " + Quote(m_image) + " " + Quote(pristine)), 0);
    const std::string sums = FileSums(m_image, 0);
    const uint64_t target = ToolMinimum() + ToolMinimum() / 20;
    bool completed = false;
    int cuts = 0;
    for (uint64_t k = 1; !completed && k < 1000000; k = k < 8 ? k + 1 : k * 2) {
        SCOPED_TRACE("cut after write " + std::to_string(k));
        ASSERT_EQ(RunShell("cp --sparse=always " + Quote(pristine) + " " + Quote(m_image)), 0);
        api::Result r;
        {
            plat::testing::ScopedEnv preload("LD_PRELOAD", shim);
            plat::testing::ScopedEnv cut("CUT_AFTER", std::to_string(k));
            plat::testing::ScopedEnv program("CUT_PROGRAM", "resize2fs");
            WindowDevice device(m_image, 0, kBytes);
            r = ext::_resize_fs(&device, target, 0, nullptr);
        }
        std::string out;
        ASSERT_EQ(FsckExit(m_image, 0, &out), 0) << out;
        EXPECT_EQ(FileSums(m_image, 0), sums);
        if (r == api::kOk) {
            EXPECT_EQ(Blocks(), target);
            completed = true;
        } else {
            ++cuts;
            EXPECT_EQ(Blocks(), kBytes / 4096);
        }
        // Nothing is left behind either way.
        EXPECT_EQ(RunShell("test -e " + Quote(ext::ResizeRecordPath(m_image, kOffset, kBytes))), 1);
    }
    EXPECT_TRUE(completed);
    EXPECT_GT(cuts, 8);

    // A cut the engine never saw (it was cut too): the record stays, and the
    // restart step puts the old volume back.
    ASSERT_EQ(RunShell("cp --sparse=always " + Quote(pristine) + " " + Quote(m_image)), 0);
    const std::string record = ext::ResizeRecordPath(m_image, kOffset, kBytes);
    ASSERT_EQ(RunShell("CUT_PROGRAM=resize2fs CUT_AFTER=400 LD_PRELOAD=" + Quote(shim) +
                       " resize2fs -z " + Quote(record) + " " + Quote(m_image) + " " +
                       std::to_string(target) + " >/dev/null 2>&1"),
              99);
    WindowDevice device(m_image, 0, kBytes);
    EXPECT_EQ(ext::FinishInterruptedResize(&device, nullptr), api::kOk);
    EXPECT_EQ(Blocks(), kBytes / 4096);
    EXPECT_EQ(FsckExit(m_image, 0), 0);
    EXPECT_EQ(FileSums(m_image, 0), sums);
    EXPECT_EQ(RunShell("test -e " + Quote(record)), 1);
    // With no record the restart step has nothing to do.
    EXPECT_EQ(ext::FinishInterruptedResize(&device, nullptr), api::kOk);
}

class Clock final : public api::ITime {
public:
    int64_t Time() override { return 133500000000000000; }
    int32_t GetBias() override { return 0; }
    void Destroy() override {}
};

// The library volume object's codes 33, 34, 29 and 30, as the own driver
// hands them over.
TEST_F(ExtResize, VolumeObjectCodes) {
    const std::string sums = FileSums(m_image, kOffset);
    testing_services::EngineServices services(false);
    Clock clock;
    WindowDevice device(m_image, kOffset, kBytes);
    api::IDeviceRWBlock* devices[1] = {&device};
    auto mount = [&] {
        auto* fs = static_cast<ext::CExtFileSystem*>(
            ext::CreateFsExt(services.mm, services.strings, &clock, services.log));
        EXPECT_EQ(fs->Init(devices, 1, 0, nullptr), api::kOk);
        return fs;
    };
    ext::CExtFileSystem* fs = mount();
    uint64_t bytes = 0;
    size_t returned = 0;
    // No input or mode bit 0: the last block in use; mode 0: the resizer's.
    uint32_t last = 0;
    ASSERT_EQ(fs->GetLastUsedBlock(&last), api::kOk);
    ASSERT_EQ(fs->IoControl(ext::kIoctlQueryShrink, nullptr, 0, &bytes, 8, &returned), api::kOk);
    EXPECT_EQ(bytes, uint64_t(last) * 4096);
    EXPECT_EQ(returned, 8u);
    uint64_t mode = 1;
    ASSERT_EQ(fs->IoControl(ext::kIoctlQueryShrink, &mode, 8, &bytes, 8, &returned), api::kOk);
    EXPECT_EQ(bytes, uint64_t(last) * 4096);
    mode = 0;
    ASSERT_EQ(fs->IoControl(ext::kIoctlQueryShrink, &mode, 8, &bytes, 8, &returned), api::kOk);
    EXPECT_EQ(bytes, ToolMinimum() * 4096);
    ASSERT_EQ(fs->IoControl(ext::kIoctlQueryExtend, nullptr, 0, &bytes, 8, &returned), api::kOk);
    ext::ExtGeometry g;
    ASSERT_EQ(ext::ReadExtGeometry(&device, &g), api::kOk);
    EXPECT_EQ(bytes, ext::GetExtendLimit(g) * 4096);

    // To the current size: nothing runs, no bar opens.
    ext_kit::Sink sink;
    VOZD::VOZD_FS_SHRINK same{&sink, 0, kBytes, nullptr};
    EXPECT_EQ(fs->IoControl(ext::kIoctlShrink, &same, sizeof same, nullptr, 0, &returned),
              api::kOk);
    EXPECT_TRUE(sink.bars.empty());
    EXPECT_NE(fs->Volume(), nullptr);

    const uint64_t target = (ToolMinimum() + ToolMinimum() / 20) * 4096;
    VOZD::VOZD_FS_SHRINK shrink{&sink, 0, target, nullptr};
    ASSERT_EQ(fs->IoControl(ext::kIoctlShrink, &shrink, sizeof shrink, nullptr, 0, &returned),
              api::kOk)
        << sink.text;
    EXPECT_EQ(fs->Volume(), nullptr);  // the resizer had the volume
    EXPECT_EQ(sink.bars, std::vector<std::string>{"Shrinking extfs volume..."});
    EXPECT_EQ(sink.closed, 1);
    fs->Destroy();
    EXPECT_EQ(Blocks(), target / 4096);
    std::string out;
    EXPECT_EQ(FsckExit(m_image, kOffset, &out), 0) << out;
    EXPECT_EQ(FileSums(m_image, kOffset), sums);

    // Growing back (the image file first: resize2fs cut it to the volume);
    // a size below the current one is no extension.
    ASSERT_EQ(RunShell("truncate -s " + std::to_string(kBytes) + " " + Quote(m_image)), 0);
    fs = mount();
    VOZD::VOZD_FS_EXTEND smaller{target / 2, nullptr, 0, nullptr};
    EXPECT_EQ(fs->IoControl(ext::kIoctlExtend, &smaller, sizeof smaller, nullptr, 0, &returned),
              api::kOk);
    EXPECT_NE(fs->Volume(), nullptr);
    VOZD::VOZD_FS_EXTEND grow{kBytes, nullptr, 0, nullptr};
    ASSERT_EQ(fs->IoControl(ext::kIoctlExtend, &grow, sizeof grow, nullptr, 0, &returned),
              api::kOk);
    fs->Destroy();
    EXPECT_EQ(Blocks(), kBytes / 4096);
    EXPECT_EQ(FsckExit(m_image, kOffset, &out), 0) << out;
    EXPECT_EQ(FileSums(m_image, kOffset), sums);

    // A read-only device refuses both.
    WindowDevice readOnly(m_image, kOffset, kBytes, true);
    devices[0] = &readOnly;
    fs = mount();
    EXPECT_EQ(fs->IoControl(ext::kIoctlShrink, &shrink, sizeof shrink, nullptr, 0, &returned),
              api::kErrReadOnly);
    EXPECT_EQ(fs->IoControl(ext::kIoctlExtend, &grow, sizeof grow, nullptr, 0, &returned),
              api::kErrReadOnly);
    fs->Destroy();
}

#ifdef VOZDFS_PATH
// A GPT disk image: partition 1 ext4 with its files past the shrink target,
// partition 2 FAT32. vozdfs shrinks partition 1 alone (--offset, --length)
// to resize2fs's minimum and 5 %: the volume checks, has the target's
// blocks and its files, every byte outside it and the image's size are
// as they were, and no loop device is left. resize2fs and vozdfs killed
// together after resize2fs's k-th write (a power cut) leave a volume that
// the repair gives back whole (odd k) and the next shrink undoes and then
// shrinks (even k and after the repair).
class ExtPartitionShrink : public ::testing::Test {
protected:
    static constexpr uint64_t kStart = 1 << 20;  // partition 1 at sector 2048
    static constexpr uint64_t kLength = 96ull << 20;
    static constexpr uint64_t kDisk = 176ull << 20;

    void SetUp() override {
        ORV_REQUIRE_TOOL("sgdisk", "mke2fs", "e2fsck", "resize2fs", "debugfs", "dumpe2fs",
                         "mkfs.fat", "mcopy", "e2undo", "cc");
        m_disk = m_dir / "disk.img";
        const std::string tree = m_dir / "tree";
        // A placeholder over the free space but for the files and a margin,
        // the files behind it, then the placeholder gone: every file lies
        // past the target.
        std::string cmd = "mkdir -p " + Quote(tree) + " && for i in $(seq 1 12); do head -c " +
                          "$((i * 400000 + 77)) /dev/urandom > " + Quote(tree) +
                          "/f$i; done && truncate -s " + std::to_string(kDisk) + " " +
                          Quote(m_disk) + " && sgdisk -q -n 1:2048:+96M -t 1:8300 -n 2:0:+48M " +
                          "-t 2:0700 " + Quote(m_disk) + " >/dev/null && mke2fs -q -F -t ext4 -b " +
                          "4096 -E offset=" + std::to_string(kStart) + " " + Quote(m_disk) + " " +
                          std::to_string(kLength / 4096);
        ASSERT_EQ(RunShell(cmd + " 2>&1"), 0);
        const uint64_t free = std::stoull("0" + SuperField(m_disk, kStart, "Free blocks"));
        const uint64_t pad = free - (12 * 400000 * 13 / 2 / 4096 + 3000);
        std::string script =
            "write /dev/null /pad\nfallocate /pad 0 " + std::to_string(pad - 1) + "\n";
        for (int i = 1; i <= 12; ++i)
            script += "write " + tree + "/f" + std::to_string(i) + " /f" + std::to_string(i) + "\n";
        script += "rm /pad\n";
        ASSERT_EQ(RunShell("printf " + Quote(script) + " | debugfs -w -f - " +
                           Quote(Part(m_disk, kStart)) + " >/dev/null 2>&1"),
                  0);
        const uint64_t fatStart = kStart + kLength;
        ASSERT_EQ(
            RunShell("mkfs.fat -F 32 -s 1 --offset " + std::to_string(fatStart / 512) + " " +
                     Quote(m_disk) + " " + std::to_string((48u << 20) / 1024) +
                     " >/dev/null 2>&1 && MTOOLS_SKIP_CHECK=1 mcopy -i " + Quote(m_disk) + "@@" +
                     std::to_string(fatStart) + " " + Quote(tree + "/f1") + " ::/ 2>&1"),
            0);
        std::string out;
        ASSERT_EQ(FsckExit(m_disk, kStart, &out), 0) << out;
        m_sums = FileSums(m_disk, kStart);
        m_oldBlocks = Blocks();
        uint64_t minimum = 0;
        RunShellStdout("resize2fs -P " + Quote(Part(m_disk, kStart)) + " 2>/dev/null", &out);
        const size_t at = out.find(": ");
        ASSERT_NE(at, std::string::npos) << out;
        minimum = std::stoull(out.substr(at + 2));
        m_target = minimum + minimum / 20;
        ASSERT_LT(m_target, m_oldBlocks);
        m_head = ext_kit::RangeSha(m_disk, 0, kStart);
        m_tail = ext_kit::RangeSha(m_disk, kStart + kLength, kDisk - kStart - kLength);
        m_pristine = m_dir / "pristine.img";
        ASSERT_EQ(RunShell("cp --sparse=always " + Quote(m_disk) + " " + Quote(m_pristine)), 0);
    }

    uint64_t Blocks() { return std::stoull("0" + SuperField(m_disk, kStart, "Block count")); }
    std::string Window() const {
        return "--offset " + std::to_string(kStart) + " --length " + std::to_string(kLength) + " " +
               Quote(m_disk);
    }
    int Vozdfs(const std::string& command, const std::string& env = "",
               std::string* out = nullptr) {
        return RunShell(env + " " + Quote(VOZDFS_PATH) + " " + command + " " + Window() +
                            (command == "shrink" ? " " + std::to_string(m_target * 4096) : "") +
                            " 2>&1",
                        out);
    }
    // The volume at `blocks`, whole, and nothing else of the disk changed.
    void ExpectVolume(uint64_t blocks) {
        std::string out;
        EXPECT_EQ(FsckExit(m_disk, kStart, &out), 0) << out;
        EXPECT_EQ(Blocks(), blocks);
        EXPECT_EQ(FileSums(m_disk, kStart), m_sums);
        EXPECT_EQ(ext_kit::RangeSha(m_disk, 0, kStart), m_head);
        EXPECT_EQ(ext_kit::RangeSha(m_disk, kStart + kLength, kDisk - kStart - kLength), m_tail);
        EXPECT_EQ(ext_kit::FileBytes(m_disk), kDisk);
        EXPECT_EQ(ext_kit::LoopDevicesOver(m_disk), "");
        EXPECT_EQ(RunShell("test -e " + Quote(ext::ResizeRecordPath(m_disk, kStart, kLength))), 1);
    }

    plat::testing::TempDir m_dir;
    plat::testing::ScopedEnv m_records{"ORV_EXT_RESIZE_DIR", m_dir.path()};
    std::string m_disk, m_pristine, m_sums, m_head, m_tail;
    uint64_t m_oldBlocks = 0, m_target = 0;
};

TEST_F(ExtPartitionShrink, OnlyThePartitionShrinks) {
    for (const char* loop : {"1", "0"}) {
        SCOPED_TRACE(std::string("ORV_EXT_LOOP=") + loop);
        ASSERT_EQ(RunShell("cp --sparse=always " + Quote(m_pristine) + " " + Quote(m_disk)), 0);
        std::string out;
        ASSERT_EQ(Vozdfs("shrink", std::string("ORV_EXT_LOOP=") + loop, &out), 0) << out;
        ExpectVolume(m_target);
    }
}

TEST_F(ExtPartitionShrink, KilledTogetherMidShrinkIsUndoneThenShrunk) {
    const std::string shim = ext_kit::BuildCutShim(m_dir.path());
    ASSERT_FALSE(shim.empty());
    // The programs vozdfs runs, resize2fs with the shim preloaded: vozdfs
    // itself is not (a sanitizer's runtime must come first in its process).
    const std::string tools = m_dir / "tools";
    ASSERT_EQ(RunShell("mkdir -p " + Quote(tools) + " && for p in e2fsck e2undo; do ln -s " +
                       "$(PATH=$PATH:/sbin:/usr/sbin command -v $p) " + Quote(tools) +
                       "/$p; done && printf '#!/bin/sh\\nLD_PRELOAD=%s exec %s \"$@\"\\n' " +
                       Quote(shim) + " $(PATH=$PATH:/sbin:/usr/sbin command -v resize2fs) > " +
                       Quote(tools + "/resize2fs") + " && chmod +x " + Quote(tools + "/resize2fs")),
              0);
    bool completed = false;
    int cuts = 0;
    for (uint64_t k = 1; !completed && k < 1000000; k = k < 8 ? k + 1 : k * 2) {
        SCOPED_TRACE("killed after write " + std::to_string(k));
        ASSERT_EQ(RunShell("cp --sparse=always " + Quote(m_pristine) + " " + Quote(m_disk)), 0);
        std::string out;
        const int rc =
            Vozdfs("shrink",
                   "ORV_E2FSPROGS_DIR=" + Quote(tools) +
                       " CUT_PROGRAM=resize2fs CUT_PARENT=1 CUT_AFTER=" + std::to_string(k),
                   &out);
        ASSERT_TRUE(rc == 0 || rc == 128 + 9) << rc << "\n" << out;
        if (rc == 0) {
            completed = true;
            ExpectVolume(m_target);
            break;
        }
        ++cuts;
        // The engine was killed with the resizer: its loop device went too.
        EXPECT_EQ(ext_kit::LoopDevicesOver(m_disk), "");
        if (k % 2 == 1) {
            const int repaired = Vozdfs("repair", "", &out);
            EXPECT_TRUE(repaired == 0 || repaired == 1) << repaired << "\n" << out;
            ExpectVolume(m_oldBlocks);
        }
        EXPECT_EQ(Vozdfs("shrink", "", &out), 0) << out;
        ExpectVolume(m_target);
        if (HasFailure())
            break;
    }
    EXPECT_TRUE(completed);
    EXPECT_GT(cuts, 8);
}
#endif

TEST(ExtResizeRules, ExtendLimitAndRefusals) {
    ext::ExtGeometry g;
    g.blockSize = 4096;
    g.blocksPerGroup = 32768;
    g.blocks = 32768 * 3;
    g.compat = EXT2_FEATURE_COMPAT_RESIZE_INODE;
    EXPECT_EQ(ext::GetExtendLimit(g), 0xFFFFFFFFull);  // no flexible groups
    g.logGroupsPerFlex = 4;
    g.incompat = EXT4_FEATURE_INCOMPAT_FLEX_BG;
    g.reservedGdtBlocks = 10;
    // (10 reserved + 1 in use) descriptor blocks of 128 descriptors.
    EXPECT_EQ(ext::GetExtendLimit(g), 11ull * 128 * 32768);
    g.incompat |= EXT4_FEATURE_INCOMPAT_64BIT;
    g.descSize = 64;
    EXPECT_EQ(ext::GetExtendLimit(g), 11ull * 64 * 32768);
    g.reservedGdtBlocks = 4096;
    EXPECT_EQ(ext::GetExtendLimit(g), 0xFFFFFFFFull);  // 32-bit block counts
    g.incompat |= EXT2_FEATURE_INCOMPAT_META_BG;
    g.firstMetaBg = 5;
    EXPECT_EQ(ext::GetExtendLimit(g), 5ull * 32768);

    EXPECT_EQ(ext::ResizeRefusal(g), nullptr);
    g.compat = 0;
    EXPECT_NE(ext::ResizeRefusal(g), nullptr);
}

TEST(ExtResizeRules, BreakQuestionDecides) {
    struct {
        int32_t answer;
        bool stops;
    } const table[] = {{6, true}, {7, false}, {0, false}};
    for (const auto& row : table) {
        ext_kit::Sink sink;
        sink.answer = row.answer;
        sink.breakAfter = 0;
        EXPECT_FALSE(ext::resize_progress_func(&sink, 2, 0, 10));  // opens the pass
        EXPECT_EQ(sink.text, "Relocating blocks...\n");
        EXPECT_EQ(ext::resize_progress_func(&sink, 2, 5, 10), row.stops) << row.answer;
        EXPECT_EQ(sink.boxes.size(), 1u);
        EXPECT_EQ(sink.pos, 5u);
    }
    EXPECT_FALSE(ext::resize_progress_func(nullptr, 2, 5, 10));
}

}  // namespace
