// The layout repair on a device whose k-th write fails, for each k in
// turn: the tables afterwards are those of the damaged disk or of the
// repaired one, never a mix, and the saved tables bring the damaged disk
// back. With the device gone after k writes (a power cut), the repair run
// again completes: sgdisk finds no problem and the tables are the repaired
// ones.
#include <gtest/gtest.h>

#include <dirent.h>

#include <string>
#include <vector>

#include "stub1/disk.h"
#include "stub1/disk_layout_check.h"
#include "stub1/testing/layout_damage.h"
#include "stub1/testing/model_fixture.h"
#include "testing/sha256.h"
#include "testing/tools.h"

namespace {

using layout_damage::Damage;
using plat::testing::Quote;

// What sgdisk and fdisk read of the tables.
std::string Tables(const std::string& image) {
    std::string gpt;
    std::string mbr;
    plat::testing::RunShellStdout("sgdisk -p " + Quote(image) + " | sed -n '/^Number/,$p'", &gpt);
    plat::testing::RunShellStdout(
        "fdisk -l -t dos -o Start,End,Id,Boot " + Quote(image) + " | sed -n '/Start/,$p'", &mbr);
    return gpt + mbr;
}

class LayoutRepairCut : public ModelFixture {};

TEST_F(LayoutRepairCut, EachWriteFailingInTurn) {
    ORV_REQUIRE_TOOL("sgdisk", "fdisk", "mkntfs", "ntfscp", "ntfsresize", "ntfsfix", "mkfs.fat");
    // The whole disk is claimed for the commit.
    TestLayers().lockFullDisk = [](uint32_t, int) { return 1; };
    TestLayers().unlockFullDisk = [](uint32_t, int) {};
    layout_damage::Layout l;
    std::string why;
    const std::string base = m_dir / "base.img";
    ASSERT_TRUE(layout_damage::MakeImage(base, m_dir.path(), &l, &why)) << why;
    const std::string image = m_dir / "disk.img";
    for (Damage d : {Damage::kWinShrunk, Damage::kWinGptDeleted}) {
        SCOPED_TRACE(int(d));
        const std::string damaged = m_dir / "damaged.img";
        ASSERT_EQ(
            plat::testing::RunShell("cp --sparse=always " + Quote(base) + " " + Quote(damaged)), 0);
        ASSERT_TRUE(layout_damage::Apply(damaged, m_dir.path(), l, d));
        const std::string before = Tables(damaged);
        const std::string beforeSha = plat::testing::SparseSha256Of(damaged);

        std::string after;
        int total = -1;
        for (int k = 0; k < 64 && total < 0; ++k) {
            SCOPED_TRACE(k);
            ASSERT_EQ(plat::testing::RunShell("cp --sparse=always " + Quote(damaged) + " " +
                                              Quote(image)),
                      0);
            CDisk* disk = BuildWithVolumes(image);
            ASSERT_NE(disk, nullptr);
            ASSERT_EQ(disk->CheckLayout(0), 0x1114Cu);
            CBaseObj::m_writeEnable = 1;
            Device().writes = 0;
            Device().failAt = k;
            const uint32_t r = disk->CheckLayout(1);
            const int written = Device().writes;
            Device().failAt = -1;
            CBaseObj::m_writeEnable = 0;
            const std::string tables = Tables(image);
            if (r == 0) {
                total = written;
                after = tables;
                EXPECT_NE(after, before);
            } else {
                EXPECT_NE(r, 0u);
                EXPECT_TRUE(tables == before || (!after.empty() && tables == after)) << tables;
                if (tables != before) {
                    after = tables;
                }
            }
            // The backup, written before the first write to the device,
            // restores the damaged disk.
            const std::string& saved = DiskLayoutChecker::LastBackup();
            ASSERT_FALSE(saved.empty());
            std::vector<DiskLayoutChecker::SavedRange> ranges;
            ASSERT_TRUE(DiskLayoutChecker::ReadBackup(saved, 512, &ranges));
            EXPECT_EQ(ranges.size(), 5u);  // sector 0, two headers, two arrays
            for (const auto& range : ranges) {
                ASSERT_TRUE(layout_damage::Patch(image, range.first * 512, range.bytes.data(),
                                                 range.bytes.size()));
            }
            EXPECT_EQ(plat::testing::SparseSha256Of(image), beforeSha);
            ::unlink(saved.c_str());
        }
        EXPECT_GT(total, 0);

        // The device gone after k writes, as at a power cut: nothing can be
        // put back, and the repair run again on the next start completes it.
        for (int k = 0; k < total; ++k) {
            SCOPED_TRACE("device gone after " + std::to_string(k));
            ASSERT_EQ(plat::testing::RunShell("cp --sparse=always " + Quote(damaged) + " " +
                                              Quote(image)),
                      0);
            CDisk* disk = BuildWithVolumes(image);
            ASSERT_NE(disk, nullptr);
            CBaseObj::m_writeEnable = 1;
            Device().writes = 0;
            Device().writeBudget = k;
            EXPECT_NE(disk->CheckLayout(1), 0u);
            Device().writeBudget = -1;
            CBaseObj::m_writeEnable = 0;
            ::unlink(DiskLayoutChecker::LastBackup().c_str());
            Forget();
            disk = BuildWithVolumes(image);
            ASSERT_NE(disk, nullptr);
            CBaseObj::m_writeEnable = 1;
            const uint32_t again = disk->CheckLayout(1);
            CBaseObj::m_writeEnable = 0;
            EXPECT_EQ(again, 0u);
            EXPECT_EQ(Tables(image), after);
            std::string verify;
            plat::testing::RunShellStdout("sgdisk -v " + Quote(image), &verify);
            EXPECT_NE(verify.find("No problems found"), std::string::npos) << verify;
            if (!DiskLayoutChecker::LastBackup().empty()) {
                ::unlink(DiskLayoutChecker::LastBackup().c_str());
            }
            Forget();
        }
    }
}

// A backup file cut short or with a wild count is refused.
TEST(LayoutBackup, MalformedFilesAreRefused) {
    plat::testing::TempDir dir;
    const std::string path = dir / "backup.bin";
    auto write = [&](const std::vector<uint8_t>& bytes) {
        FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        if (!bytes.empty()) {
            std::fwrite(bytes.data(), 1, bytes.size(), f);
        }
        std::fclose(f);
    };
    std::vector<uint8_t> good(16 + 512, 0xA5);
    const uint64_t one = 1;
    std::memset(good.data(), 0, 8);
    std::memcpy(good.data() + 8, &one, 8);
    std::vector<DiskLayoutChecker::SavedRange> ranges;
    write(good);
    ASSERT_TRUE(DiskLayoutChecker::ReadBackup(path, 512, &ranges));
    ASSERT_EQ(ranges.size(), 1u);
    EXPECT_EQ(ranges[0].bytes[511], 0xA5);

    std::vector<uint8_t> cut(good.begin(), good.end() - 1);
    std::vector<uint8_t> trailing = good;
    trailing.push_back(0);
    std::vector<uint8_t> wild = good;
    const uint64_t huge = ~uint64_t{0};
    std::memcpy(wild.data() + 8, &huge, 8);
    for (const auto& bytes : {cut, trailing, wild, std::vector<uint8_t>{}}) {
        write(bytes);
        EXPECT_FALSE(DiskLayoutChecker::ReadBackup(path, 512, &ranges));
    }
}

}  // namespace
