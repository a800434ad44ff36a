// The restart sector on a GPT image made by sgdisk: the saved sector 0 is on
// the disk before the restart sector replaces it, a later saver finds the
// interrupted operation, and the last Stop puts the original sector back
// with the partition table as it is then.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "core/api/result_codes.h"
#include "restart/restart_saver.h"
#include "stub1/testing/model_fixture.h"
#include "testing/tools.h"

namespace {

using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;
namespace rs = restart_sector;

class RestartSaverTest : public ModelFixture {
protected:
    // Two partitions from sector 2048 on a 32 MiB GPT disk, plus `extra`
    // sgdisk arguments.
    std::string Image(const std::string& extra = "") {
        const std::string image = Truncated("disk.img", 32);
        EXPECT_EQ(RunShell("sgdisk -n1:2048:+8M -t1:8200 -c1:A -n2:0:+8M -t2:8200 -c2:B " + extra +
                           " " + Quote(image) + " >/dev/null"),
                  0);
        return image;
    }
    std::string Sector(const std::string& image, uint64_t n) {
        return plat::testing::ReadFile(image).substr(n * 512, 512);
    }
    static OperationInfo Info() {
        OperationInfo info{};
        info.kind = 2;
        info.oldStart = 2048;
        info.oldEnd = 18431;
        info.newStart = 4096;
        info.newEnd = 18431;
        info.newRegistryFlags = 7;
        return info;
    }
    void ExpectVerifies(const std::string& image) {
        std::string out;
        EXPECT_EQ(RunShellStdout("sgdisk -v " + Quote(image), &out), 0);
        EXPECT_NE(out.find("No problems found"), std::string::npos) << out;
    }
};

TEST_F(RestartSaverTest, FirstTrackAreaSavesSectorZeroFirstAndRestoresIt) {
    ORV_REQUIRE_TOOL("sgdisk");
    const std::string image = Image();
    CDisk* disk = Build(image);
    ASSERT_NE(disk, nullptr);
    const std::string original = Sector(image, 0);
    CPartition* a = Used(disk).at(0);

    std::vector<std::string> journal;
    Device().journal = &journal;
    {
        COrvRestartSaver saver;
        ASSERT_EQ(saver.InitToLogOperation(disk, a), 0u);
        ASSERT_EQ(saver.GetAreas().size(), 1u);
        EXPECT_EQ(saver.GetAreas()[0]->type, uint32_t(kAreaFirstTrack));
        EXPECT_TRUE(journal.empty()) << "listing an area writes nothing";
        const OperationInfo info = Info();
        ASSERT_EQ(saver.SetOperationInfo(&info), 0u);

        uint64_t space = 0;
        ASSERT_EQ(saver.QueryDataSpace(&space), 0u);
        EXPECT_EQ(space, 512u);
        // No area holds two sectors: refused before anything is written.
        EXPECT_EQ(saver.AllocData(1024), api::kErrRestartAreaSmall);
        EXPECT_TRUE(journal.empty());
        EXPECT_FALSE(saver.IsRunning());

        ASSERT_EQ(saver.Start(), 0u);
        // The saved copy, flushed, before sector 0 changes.
        ASSERT_GE(journal.size(), 4u);
        EXPECT_EQ(journal[0], "W62");
        EXPECT_EQ(journal[1], "F");
        EXPECT_EQ(journal[2], "W0");
        EXPECT_EQ(Sector(image, 62), original);
        const std::string restart = Sector(image, 0);
        EXPECT_EQ(restart.substr(440, 4), "RSav");
        EXPECT_EQ(restart.substr(446), original.substr(446)) << "partition table kept";
        EXPECT_EQ(std::memcmp(restart.data(), GetRestartBootProgram(), rs::kBootProgramSize), 0);
        EXPECT_EQ(std::memcmp(restart.data() + rs::kOperationInfo, &info, sizeof info), 0);
        const auto* s = reinterpret_cast<const uint8_t*>(restart.data());
        EXPECT_EQ(base::LoadLe64(s + rs::kDataStart), 56u);
        EXPECT_EQ(base::LoadLe32(s + rs::kDataSectors), 1u);
        EXPECT_EQ(base::LoadLe64(s + rs::kMbrCopySector), 62u);
        EXPECT_EQ(s[rs::kAreaType], kAreaFirstTrack);

        // The journal's bytes, within the allocated size only.
        ASSERT_EQ(saver.AllocData(300), 0u);
        const std::string bytes(300, 'j');
        EXPECT_EQ(saver.WriteData(0, bytes.size(), bytes.data()), 0u);
        EXPECT_EQ(saver.WriteData(1, bytes.size(), bytes.data()), api::kErrInvalid);
        std::string back(300, '\0');
        EXPECT_EQ(saver.ReadData(0, back.size(), back.data()), 0u);
        EXPECT_EQ(back, bytes);
        EXPECT_EQ(Sector(image, 56).substr(0, 300), bytes);
        const std::string now = Sector(image, 0);
        EXPECT_EQ(base::LoadLe64(reinterpret_cast<const uint8_t*>(now.data()) + rs::kDataSize),
                  300u);

        // Nested: only the Stop that ends the outer Start restores.
        ASSERT_EQ(saver.Start(), 0u);
        ASSERT_EQ(saver.Stop(), 0u);
        EXPECT_EQ(Sector(image, 0).substr(440, 4), "RSav");
        EXPECT_TRUE(saver.IsRunning());
    }

    // A new saver finds the interrupted operation, as the next start does.
    Device().journal = nullptr;
    disk = Build(image);
    ASSERT_NE(disk, nullptr);
    COrvRestartSaver later;
    ASSERT_EQ(later.InitToContinue(disk), 0u);
    EXPECT_TRUE(later.IsRunning());
    OperationInfo found{};
    ASSERT_EQ(later.GetOperationInfo(&found), 0u);
    const OperationInfo info = Info();
    EXPECT_EQ(std::memcmp(&found, &info, sizeof info), 0);
    uint64_t size = 0;
    EXPECT_EQ(later.GetDataSize(&size), 0u);
    EXPECT_EQ(size, 300u);
    // The operation changed the table meanwhile: the protective entry now
    // covers the disk with the all-ones size.
    {
        std::string bytes = plat::testing::ReadFile(image);
        std::memset(bytes.data() + 446 + 12, 0xFF, 4);
        ASSERT_TRUE(plat::testing::WriteFile(image, bytes));
    }
    const std::string changed = Sector(image, 0);
    ASSERT_EQ(later.Stop(), 0u);
    EXPECT_FALSE(later.IsRunning());
    const std::string restored = Sector(image, 0);
    EXPECT_EQ(restored.substr(0, 446), original.substr(0, 446));
    EXPECT_EQ(restored.substr(446), changed.substr(446));
    ExpectVerifies(image);
}

TEST_F(RestartSaverTest, SignatureWithoutAnAreaIsIgnored) {
    ORV_REQUIRE_TOOL("sgdisk");
    const std::string image = Image();
    std::string bytes = plat::testing::ReadFile(image);
    std::memcpy(bytes.data() + 440, "RSav", 4);  // no copy sector, no type
    ASSERT_TRUE(plat::testing::WriteFile(image, bytes));
    CDisk* disk = Build(image);
    ASSERT_NE(disk, nullptr);
    COrvRestartSaver saver;
    EXPECT_EQ(saver.InitToContinue(disk), api::kErrFailed);
    EXPECT_FALSE(saver.IsRunning());
    EXPECT_EQ(Device().writes, 0);
}

// A restart sector that something else wrote over (archived boot code over
// its record, the disk signature kept) names nothing: the next operation
// saves it whole as the disk's sector 0, and its end puts that back with a
// disk signature of its own.
TEST_F(RestartSaverTest, OverwrittenRecordIsAPlainSectorZero) {
    ORV_REQUIRE_TOOL("sgdisk");
    for (const uint8_t type : {uint8_t(0), uint8_t(kAreaFirstTrack)}) {
        SCOPED_TRACE("area type " + std::to_string(type));
        ASSERT_EQ(RunShell("rm -f " + Quote(m_dir / "disk.img")), 0);
        const std::string image = Image();
        std::string bytes = plat::testing::ReadFile(image);
        std::memset(bytes.data(), 0x37, 440);  // the copy sector lies far past the disk
        std::memcpy(bytes.data() + 440, "RSav", 4);
        bytes[444] = char(type);
        ASSERT_TRUE(plat::testing::WriteFile(image, bytes));
        const std::string original = Sector(image, 0);
        CDisk* disk = Build(image);
        ASSERT_NE(disk, nullptr);
        {
            COrvRestartSaver stale;
            EXPECT_EQ(stale.InitToContinue(disk), api::kErrFailed);
        }
        COrvRestartSaver saver;
        ASSERT_EQ(saver.InitToLogOperation(disk, Used(disk).at(0)), 0u);
        const OperationInfo info = Info();
        ASSERT_EQ(saver.SetOperationInfo(&info), 0u);
        ASSERT_EQ(saver.Start(), 0u);
        EXPECT_EQ(Sector(image, 62), original);
        const std::string restart = Sector(image, 0);
        EXPECT_EQ(std::memcmp(restart.data(), GetRestartBootProgram(), rs::kBootProgramSize), 0);
        ASSERT_EQ(saver.Stop(), 0u);
        const std::string back = Sector(image, 0);
        EXPECT_EQ(back.substr(0, 440), original.substr(0, 440));
        EXPECT_NE(back.substr(440, 4), "RSav");
        EXPECT_EQ(back.substr(444), original.substr(444));
        ExpectVerifies(image);
        Forget();
    }
}

// Moving to an area of another type: the saved sector reaches the new copy
// place, flushed, before sector 0 names it.
TEST_F(RestartSaverTest, SwitchToAnotherAreaCopiesTheSavedSectorFirst) {
    ORV_REQUIRE_TOOL("sgdisk");
    const std::string image = Image("-n3:0:+1M -t3:0c01 -c3:MSR");
    CDisk* disk = Build(image);
    ASSERT_NE(disk, nullptr);
    const std::string original = Sector(image, 0);
    CPartition* msr = Used(disk).at(2);
    COrvRestartSaver saver;
    ASSERT_EQ(saver.InitToLogOperation(disk, Used(disk).at(0)), 0u);
    const OperationInfo info = Info();
    ASSERT_EQ(saver.SetOperationInfo(&info), 0u);
    ASSERT_EQ(saver.Start(), 0u);

    std::vector<std::string> journal;
    Device().journal = &journal;
    RestartArea other{msr->GetStart(), 1, msr->GetEnd(), kAreaMsr};
    ASSERT_EQ(saver.SwitchArea(&other), 0u);
    const std::vector<std::string> expected = {"W" + std::to_string(msr->GetEnd()), "F", "W0", "F"};
    EXPECT_EQ(journal, expected);
    EXPECT_EQ(Sector(image, msr->GetEnd()), original);
    const std::string now = Sector(image, 0);
    const auto* s = reinterpret_cast<const uint8_t*>(now.data());
    EXPECT_EQ(base::LoadLe64(s + rs::kMbrCopySector), msr->GetEnd());
    EXPECT_EQ(s[rs::kAreaType], kAreaMsr);
    Device().journal = nullptr;
    ASSERT_EQ(saver.Stop(), 0u);
    EXPECT_EQ(Sector(image, 0), original);
    ExpectVerifies(image);
}

// A Boot Camp layout: the EFI system partition at 40 leaves no first track,
// and without a reserved partition the area is the file "KZNRST00" of two
// clusters in one extent on the EFI partition.
TEST_F(RestartSaverTest, EfiPartitionFileHoldsTheArea) {
    ORV_REQUIRE_TOOL("sgdisk", "mkfs.fat", "mdir", "fsck.fat");
    const std::string image = Truncated("bootcamp.img", 256);
    ASSERT_EQ(RunShell("sgdisk -a 8 -n1:40:+200M -t1:ef00 -c1:EFI -n2:0:+16M -t2:8200 " +
                       Quote(image) + " >/dev/null"),
              0);
    const std::string efi = m_dir / "efi.img";
    ASSERT_EQ(RunShell("truncate -s 200M " + Quote(efi) + " && mkfs.fat -F 32 -n EFI " +
                       Quote(efi) + " >/dev/null 2>&1 && dd if=" + Quote(efi) +
                       " of=" + Quote(image) + " bs=512 seek=40 conv=notrunc,sparse status=none"),
              0);
    CDisk* disk = BuildWithVolumes(image);
    ASSERT_NE(disk, nullptr);
    const std::string original = Sector(image, 0);
    CBaseObj::m_writeEnable = 1;
    {
        COrvRestartSaver saver;
        ASSERT_EQ(saver.InitToLogOperation(disk, Used(disk).at(1)), 0u);
        ASSERT_EQ(saver.GetAreas().size(), 1u);
        const RestartArea& area = *saver.GetAreas()[0];
        EXPECT_EQ(area.type, uint32_t(kAreaEfi));
        EXPECT_GT(area.mbrCopySector, 40u);
        EXPECT_GT(area.dataSectors, 0u);
        EXPECT_EQ(area.dataStart, area.mbrCopySector + area.dataSectors);
        // The file of two clusters in one extent, as mtools reads it.
        std::string out;
        ASSERT_EQ(
            RunShellStdout("MTOOLS_SKIP_CHECK=1 mdir -b -i " + Quote(image) + "@@20480 ::/KZNRST00",
                           &out),
            0)
            << out;
        EXPECT_EQ(Sector(image, 0), original) << "only Start writes sector 0";
    }
    // The saver gone, the file is too, and fsck.fat finds the volume sound.
    std::string out;
    EXPECT_NE(
        RunShellStdout(
            "MTOOLS_SKIP_CHECK=1 mdir -b -i " + Quote(image) + "@@20480 ::/KZNRST00 2>&1", &out),
        0)
        << out;
    ASSERT_EQ(RunShell("dd if=" + Quote(image) + " of=" + Quote(efi) +
                       " bs=512 skip=40 count=409600 status=none"),
              0);
    EXPECT_EQ(RunShellStdout("fsck.fat -n " + Quote(efi) + " 2>&1", &out), 0) << out;
    CBaseObj::m_writeEnable = 0;
}

// The boot program is real-mode code a disassembler reads: it starts by
// masking interrupts, and its message sits at byte 103.
TEST(RestartBootProgram, DecodesAsRealModeCodeWithItsText) {
    ORV_REQUIRE_TOOL("objdump");
    plat::testing::TempDir dir;
    const std::string bin = dir / "boot.bin";
    ASSERT_TRUE(plat::testing::WriteFile(
        bin,
        std::string(reinterpret_cast<const char*>(GetRestartBootProgram()), rs::kBootProgramSize)));
    std::string out;
    ASSERT_EQ(RunShellStdout("objdump -D -b binary -m i8086 " + Quote(bin), &out), 0);
    EXPECT_NE(out.find("0:\tfa"), std::string::npos) << out;
    EXPECT_NE(out.find("int    $0x10"), std::string::npos) << out;
    EXPECT_NE(out.find("int    $0x13"), std::string::npos) << out;
    const char* text = reinterpret_cast<const char*>(GetRestartBootProgram()) + rs::kBootText;
    EXPECT_EQ(std::string(text),
              "\n\rInterrupted operation: Insert the Recovery CD or\n\r"
              "other Recovery Media and reboot your PC...        \n\r");
}

}  // namespace
