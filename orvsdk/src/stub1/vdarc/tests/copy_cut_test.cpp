// Copies cut off after their k-th write, swept over k: a backup whose drive
// stops taking writes, a restore whose disk does. The source stays as it
// was, the copy is never reported done, the drive's file stays sound under
// qemu-img check, and a restore run again after the cut restores whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>

#include "stub1/vdarc/tests/copy_kit.h"

namespace {

using namespace copykit;

class CopyCut : public CopyModel {
protected:
    Services m_services;

    // The cut points: the first writes, then spread to the last one.
    static std::vector<int> Points(int total) {
        std::set<int> points{0, 1, 2};
        for (int i = 1; i < 10; ++i) {
            points.insert(total * i / 10);
        }
        points.insert(total - 1);
        std::vector<int> out;
        for (int k : points) {
            if (k >= 0 && k < total) {
                out.push_back(k);
            }
        }
        return out;
    }
};

TEST_F(CopyCut, ABackupCutOffIsNeverDone) {
    ORV_REQUIRE_TOOL("sgdisk", "mkfs.fat", "mkntfs", "ntfscp", "mcopy", "qemu-img");
    const std::string src = MakeSource();
    const std::string srcSha = plat::testing::Sha256Of(src);
    const std::string vhdx = m_dir / "cut.vhdx";
    CutImage* counted = nullptr;
    BuildPair(src, "", MakeVhdx(vhdx, uint64_t(kDiskMiB) * kMiB, 1, -1, &counted));
    BackupDescs(Disk(0));
    ASSERT_EQ(Backup(1), 0u) << LogText();
    const int total = counted->writes;
    CloseAll();
    ASSERT_GT(total, 3);
    for (int k : Points(total)) {
        SCOPED_TRACE("cut after " + std::to_string(k) + " of " + std::to_string(total));
        std::remove(vhdx.c_str());
        BuildPair(src, "", MakeVhdx(vhdx, uint64_t(kDiskMiB) * kMiB, 1, k));
        BackupDescs(Disk(0));
        EXPECT_NE(Backup(1), 0u) << "a backup that lost writes is not done";
        CloseAll();
        EXPECT_EQ(plat::testing::Sha256Of(src), srcSha);
        std::string out;
        EXPECT_EQ(RunShellStdout("qemu-img check " + Quote(vhdx) + " 2>&1", &out), 0) << out;
    }
}

TEST_F(CopyCut, ARestoreCutOffIsNeverDoneAndRunsAgainWhole) {
    ORV_REQUIRE_TOOL("sgdisk", "sfdisk", "mkfs.fat", "mkntfs", "ntfscp", "ntfscat", "ntfsfix",
                     "fsck.fat", "mcopy", "mtype", "qemu-img");
    const std::string src = MakeSource();
    const std::string vhdx = BackedUp(src, "hdd-0.vhdx");
    const std::string driveSha = plat::testing::Sha256Of(vhdx);
    const std::string disk = m_dir / "disk0.img";
    MakeBlank("disk0.img", kDiskMiB);
    BuildRestore(disk, OpenDrive(vhdx, 1, true));
    RestoreDescs(Disk(1));
    ImageDevice* device = m_devices[0].get();
    ASSERT_EQ(Restore(1), 0u) << LogText();
    const int total = device->writes;
    CloseAll();
    ASSERT_GT(total, 3);
    int n = 0;
    for (int k : Points(total)) {
        SCOPED_TRACE("cut after " + std::to_string(k) + " of " + std::to_string(total));
        MakeBlank("disk0.img", kDiskMiB);
        BuildRestore(disk, OpenDrive(vhdx, 1, true));
        RestoreDescs(Disk(1));
        m_devices[0]->writeBudget = k;
        EXPECT_NE(Restore(1), 0u) << "a restore that lost writes is not done";
        CloseAll();
        EXPECT_EQ(plat::testing::Sha256Of(vhdx), driveSha);
        if (n++ % 3 != 0) {
            continue;
        }
        // The next run over what the cut left restores the whole disk.
        BuildRestore(disk, OpenDrive(vhdx, 1, true));
        RestoreDescs(Disk(1));
        ASSERT_EQ(Restore(1), 0u) << LogText();
        CloseAll();
        ExpectVolumesWhole(disk);
    }
}

}  // namespace
