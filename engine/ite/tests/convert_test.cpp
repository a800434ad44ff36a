// The conversion of a volume's file system: what it refuses before the
// volume is written, and the protected view that keeps the new file
// system's writes and discards away from the volume until the in-place run.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "core/time_manager.h"
#include "enginetest/engine_services.h"
#include "enginetest/file_device.h"
#include "enginetest/mem_device.h"
#include "ite/restructure.h"
#include "ite/ufile_tree.h"
#include "itedev/protected_rwblock.h"
#include "testing/sha256.h"
#include "testing/tools.h"
#include "vozd/src/facade/fs_dispatch.h"

namespace {

using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::TempDir;
using testing_services::EngineServices;

// Gives each test its own service registry with a clock in it, and a temporary directory for the
// images it builds.
class Convert : public ::testing::Test {
public:
    void SetUp() override {
        ASSERT_EQ(core::TimeManager::Create(&clock), 0);
        env.registry->SaveInterface(api::kSvcTime, clock);
    }
    void TearDown() override {
        // The clock is taken out of the registry before it is destroyed, so the registry never
        // refers to a dead object.
        env.registry->SaveInterface(api::kSvcTime, nullptr);
        clock->Destroy();
    }
    // A 64 MiB FAT32 volume holding a folder, a file and an empty file.
    bool MakeFat32(const std::string& image) {
        const std::string src = dir / "src";
        // The steps are joined with &&, so the first one that fails decides the result. mcopy
        // writes straight into the image, which therefore needs no mounting.
        const std::string cmd =
            "mkdir -p " + Quote(src + "/sub") + " && head -c 300000 /dev/urandom > " +
            Quote(src + "/a.bin") + " && echo text > " + Quote(src + "/sub/b.txt") + " && : > " +
            Quote(src + "/empty") + " && truncate -s 64M " + Quote(image) + " && mkfs.fat -F 32 " +
            Quote(image) + " && mcopy -s -i " + Quote(image) + " " + Quote(src) + "/* ::/";
        std::string out;
        return RunShell(cmd, &out) == 0;
    }
    // A 64 MiB NTFS volume with a 4 GiB + 1 sparse file.
    bool MakeNtfsWithHugeFile(const std::string& image) {
        const std::string part = dir / "part";
        std::string out;
        if (RunShell("truncate -s 64M " + Quote(image) + " && mkntfs -F -q " + Quote(image) +
                         " && head -c 8192 /dev/urandom > " + Quote(part) + " && ntfscp " +
                         Quote(image) + " " + Quote(part) + " /huge",
                     &out) != 0)
            return false;
        std::string inode;
        // The inode number is looked up by name because ntfstruncate is given the inode, not a
        // path.
        if (plat::testing::RunShellStdout(
                "ntfsls -i " + Quote(image) + " | awk '$2 == \"huge\" {print $1}'", &inode) != 0 ||
            inode.empty())
            return false;
        // The newline has to go, as the number is placed in the middle of the next command and
        // would cut it in two.
        while (!inode.empty() && (inode.back() == '\n' || inode.back() == ' '))
            inode.pop_back();
        // Only the file's size grows. It can be far larger than its 64 MiB volume because the part
        // past the first 8192 bytes is sparse.
        return RunShell("ntfstruncate " + Quote(image) + " " + inode + " 0x80 4294967297", &out) ==
               0;
    }

    EngineServices env{false};
    api::ITime* clock = nullptr;
    TempDir dir;
};

// Each case spoils one argument and the temporary device is valid in both, so the refusal can come
// only from the argument under test.
TEST_F(Convert, BadArgumentsTouchNoDevice) {
    testing_dev::MemDevice volume(1 << 20, 512), tmp(1 << 20, 512);
    struct Case {
        const char* what;
        bool registry;
        api::IDeviceRWBlock* volume;
    };
    const Case cases[] = {
        {"no services", false, &volume},
        {"no volume", true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ite::ITE_ConvertFs(c.registry ? env.registry : nullptr, c.volume, ite::kFsNtfs, 0,
                                     0, nullptr, nullptr, 0, &tmp, 1, nullptr),
                  api::kErrInvalid);
    }
    // Reads are counted as well: the arguments must be refused before either device is looked at.
    EXPECT_EQ(volume.reads + volume.writes + tmp.reads + tmp.writes, 0);
}

TEST_F(Convert, OnlyTheWholeVolumeAndOnlyWithATemporaryDevice) {
    if (std::string miss = plat::testing::MissingTool({"mkfs.fat", "mcopy"}); !miss.empty())
        ORV_TOOL_MISSING("needs " + miss);
    const std::string image = dir / "fat.img";
    ASSERT_TRUE(MakeFat32(image));
    testing_dev::FileDevice volume(image, false);
    testing_dev::MemDevice tmp(8 << 20, 512);
    struct Case {
        const char* what;
        uint64_t start;
        int64_t sizeDelta;  // from the volume's sectors; no size with kNoSize
        bool tmp;
        api::Result expected;
    };
    // No real case can use this value as a difference, so it can stand for a size that is not
    // given.
    constexpr int64_t kNoSize = INT64_MIN;
    const Case cases[] = {
        {"a start", 1, kNoSize, true, api::kErrNotSupported},
        {"part of the volume", 0, -1, true, api::kErrNotSupported},
        {"more than the volume", 0, 1, true, api::kErrNotSupported},
        // The restart record needs the temporary device.
        {"no temporary device", 0, 0, false, api::kErrNoRoom},
        {"no temporary device, no size", 0, kNoSize, false, api::kErrNoRoom},
    };
    // The 64 MiB image has 131072 sectors, so the cases with a difference ask for 131071 and
    // 131073.
    const uint64_t sectors = volume.GetNumberOfBytes() / 512;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case scans with a fresh tree, so nothing a refused conversion leaves in it can
        // affect the next case.
        ite::UFileTree* tree =
            api::MemNew<ite::UFileTree>(env.mm, env.mm, env.registry, env.log, false);
        ASSERT_NE(tree, nullptr);
        EXPECT_EQ(tree->Init(&volume, nullptr, true), api::kOk);
        // A size of 0 stands for the whole volume: the last case gets past the size check and
        // fails only for want of the temporary device. A difference of -1 becomes a huge unsigned
        // number, but the sum wraps to one sector less.
        const uint64_t size = c.sizeDelta == kNoSize ? 0 : sectors + c.sizeDelta;
        EXPECT_EQ(tree->ConvertFS(c.start, size, ite::kFsNtfs, 0, 0, nullptr, nullptr,
                                  c.tmp ? &tmp : nullptr, 0, 1, nullptr),
                  c.expected);
        tree->Destroy();
    }
    // The devices live through all cases, so these counters cover every one of them. Reads are not
    // checked, since Init has to scan the volume.
    EXPECT_EQ(volume.writes, 0);
    EXPECT_EQ(volume.discardCalls, 0);
    EXPECT_EQ(tmp.writes, 0);
}

// Refusals that come after the scan and the creation through the view:
// the volume is neither written nor discarded, and its bytes stay.
TEST_F(Convert, RefusedConversionsLeaveTheVolumeAsItWas) {
    if (std::string miss = plat::testing::MissingTool(
            {"mkfs.fat", "mcopy", "mkntfs", "ntfscp", "ntfsls", "ntfstruncate"});
        !miss.empty())
        ORV_TOOL_MISSING("needs " + miss);
    const std::string fat = dir / "fat.img";
    const std::string ntfs = dir / "ntfs.img";
    ASSERT_TRUE(MakeFat32(fat));
    ASSERT_TRUE(MakeNtfsWithHugeFile(ntfs));
    struct Case {
        const char* what;
        std::string image;
        unsigned long type;
        uint32_t cluster;
        bool tmp;
        api::Result expected;
    };
    // A FAT file size is a 32-bit number that ends at 4294967295, and the sparse file has
    // 4294967297 bytes, so neither FAT type can hold it. The cluster size of 3000 is not a power
    // of two.
    const Case cases[] = {
        {"no temporary device", fat, ite::kFsNtfs, 0, false, api::kErrNoRoom},
        {"a 4 GiB file toward FAT32", ntfs, ite::kFsFat32, 512, true, api::kErrIncompatible},
        {"a 4 GiB file toward FAT16", ntfs, ite::kFsFat16, 0, true, api::kErrIncompatible},
        {"a cluster size the format refuses", fat, ite::kFsNtfs, 3000, true, api::kErrInvalid},
        {"a type without a driver", fat, 0x40000000ul, 0, true, api::kErrInvalid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Hashed anew for each case because the cases share two images; a case that did damage one
        // would not make the later ones fail as well.
        const std::string before = plat::testing::Sha256Of(c.image);
        {
            // The inner block closes the device before the image is hashed again, so the hash sees
            // the file in its final state.
            testing_dev::FileDevice volume(c.image, false);
            testing_dev::MemDevice tmp(16 << 20, 512);
            EXPECT_EQ(ite::ITE_ConvertFs(env.registry, &volume, c.type, c.cluster, 0, nullptr,
                                         nullptr, 0, c.tmp ? &tmp : nullptr, 1, nullptr),
                      c.expected);
            EXPECT_EQ(volume.writes, 0);
            EXPECT_EQ(volume.discardCalls, 0);
        }
        // The hash would also show a change that went past the device's counters.
        EXPECT_EQ(plat::testing::Sha256Of(c.image), before);
    }
}

// The format trims the whole range: through the protected view that trim
// is swallowed, and the blocks it never wrote read as zeros, whatever the
// volume holds.
TEST_F(Convert, TheFormatStaysInsideTheProtectedView) {
    const uint32_t bytes = 64u << 20;
    testing_dev::MemDevice volume(bytes, 512), spill(16 << 20, 512);
    // Marks the first byte of each 4 KiB block directly in the array, which leaves the device's
    // write counter at zero. The loop that reads everything back uses the same step and so meets
    // each mark.
    for (uint32_t i = 0; i < bytes; i += 4096)
        volume.bytes[i] = 0x5A;
    ite::CProtectedRWBlock view(env.mm, env.log, &volume, &spill, true);
    ASSERT_TRUE(view.IsValid());
    const uint64_t all = bytes;
    EXPECT_EQ(view.DiscardRange(0, all), api::kOk);
    // Filled with 0xFF so that a read which succeeds without filling the buffer does not pass for
    // zeros.
    std::vector<uint8_t> block(4096, 0xFF);
    ASSERT_EQ(view.ReadBytes(uint64_t{8} << 20, block.data(), block.size(), 0), api::kOk);
    EXPECT_EQ(std::count(block.begin(), block.end(), 0), 4096);
    ASSERT_EQ(VOZD::FormatFs(ite::kFsNtfs, env.mm, env.strings, &view, clock, nullptr, env.log,
                             true, 0, 4096, 1, "NEW", 3, nullptr, nullptr),
              api::kOk);
    // The blocks the format left alone read as zeros, not as the volume's
    // bytes.
    uint32_t volumeBytesSeen = 0;
    for (uint64_t at = 0; at < bytes; at += block.size()) {
        ASSERT_EQ(view.ReadBytes(at, block.data(), block.size(), 0), api::kOk);
        // The first byte is enough, since that is the only place where the volume carries its
        // mark.
        volumeBytesSeen += block[0] == 0x5A ? 1 : 0;
    }
    EXPECT_EQ(volumeBytesSeen, 0u);
    // Shows that the format really wrote something and that the view kept it; without this the
    // zero counters below would prove little.
    EXPECT_GT(view.GetSavedList()->GetUsedSize(false), 0u);
    EXPECT_EQ(volume.discards, 0);
    EXPECT_EQ(volume.writes, 0);
    // Not even a read gets through: after the discard the view answers for unwritten blocks by
    // itself.
    EXPECT_EQ(volume.reads, 0);
    EXPECT_EQ(volume.bytes[40u << 20], 0x5A);
}

// A whole conversion over a volume device that records discards: none
// ever reaches it.
TEST_F(Convert, NoDiscardReachesTheVolume) {
    if (std::string miss = plat::testing::MissingTool({"mkfs.fat", "mcopy"}); !miss.empty())
        ORV_TOOL_MISSING("needs " + miss);
    const std::string image = dir / "fat.img";
    ASSERT_TRUE(MakeFat32(image));
    testing_dev::FileDevice volume(image, false);
    // The device has to accept discards, or a count of zero could merely mean that it offered
    // none.
    volume.supportsDiscard = true;
    testing_dev::MemDevice tmp(32 << 20, 512);
    EXPECT_EQ(ite::ITE_ConvertFs(env.registry, &volume, ite::kFsNtfs, 0, 0, nullptr, nullptr, 0,
                                 &tmp, 1, nullptr),
              api::kOk);
    // The conversion must have written to the volume, so the missing discards are not just the
    // result of a run that did nothing.
    EXPECT_GT(volume.writes, 0);
    EXPECT_EQ(volume.discardCalls, 0);
    EXPECT_TRUE(volume.discards.empty());
}

}  // namespace
