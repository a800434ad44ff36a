// A virtual drive copied back onto a physical disk: onto a wiped disk and
// over the disk it came from, the volumes clean and their files whole, the
// raw partitions byte for byte; the drive is only read; the target is held
// locked from the check until its copy; the planning pass changes only the
// model; a restore that copies nothing is no success.
#include <gtest/gtest.h>

#include "stub1/vdarc/tests/copy_kit.h"

namespace {

using namespace copykit;
using VD_ArcCore::kPartRHandled;
using VD_ArcCore::kPartRRaw;
using VD_ArcCore::kPartRSkipped;

class CopyRestore : public CopyModel {
protected:
    Services m_services;
};

TEST_F(CopyRestore, OntoAWipedDiskAndOverItsOwnDisk) {
    ORV_REQUIRE_TOOL("sgdisk", "sfdisk", "mkfs.fat", "mkntfs", "ntfscp", "ntfscat", "ntfsfix",
                     "fsck.fat", "mcopy", "mtype", "qemu-img");
    const std::string src = MakeSource();
    const std::string vhdx = BackedUp(src, "hdd-0.vhdx");
    const std::string driveSha = plat::testing::Sha256Of(vhdx);
    const std::string layout = Layout(src);
    const std::string rawSha =
        plat::testing::Sha256Of(Extract(src, kRawAStart, 2 * kRawSize, "raw-src.bin"));
    struct Case {
        const char* name;
        bool wiped;
    };
    for (const Case c : {Case{"wiped disk", true}, Case{"its own disk", false}}) {
        SCOPED_TRACE(c.name);
        const std::string disk = m_dir / "disk0.img";
        if (c.wiped) {
            MakeBlank("disk0.img", kDiskMiB);
        } else {
            ASSERT_EQ(RunShell("cp " + Quote(src) + " " + Quote(disk)), 0);
        }
        BuildRestore(disk, OpenDrive(vhdx, 1, true));
        RestoreDescs(Disk(1));
        Questions q;
        q.answers = {1};
        q.mustBeLocked = Used(Disk(0));
        g_questions = &q;
        ASSERT_EQ(Restore(0), 0u) << LogText();
        EXPECT_EQ(q.asked, 2) << "each raw partition is asked for";
        EXPECT_TRUE(q.allLocked) << "the target is held until its copy";
        for (VD_ArcCore::_VDPartRDesc* d : m_restoreDescs) {
            const bool raw = d->start == kRawAStart || d->start == kRawBStart;
            EXPECT_EQ(d->flags & 0x83u, raw ? kPartRHandled | kPartRRaw : kPartRHandled)
                << d->start;
        }
        CloseAll();
        EXPECT_EQ(plat::testing::Sha256Of(vhdx), driveSha) << "the drive is only read";
        EXPECT_EQ(Layout(disk), layout);
        ExpectVolumesWhole(disk);
        EXPECT_EQ(plat::testing::Sha256Of(Extract(disk, kRawAStart, 2 * kRawSize, "raw-dst.bin")),
                  rawSha);
    }
    const std::string text = LogText();
    EXPECT_NE(text.find("[PID]: Copy basic disk 1 to disk 0 (1 of 1) ... Ok\n"), std::string::npos)
        << text;
}

// The archive's raw partitions come back only as the policy allows, onto
// a disk smaller than the drive; with none left there is nothing restored,
// which is no success.
TEST_F(CopyRestore, PolicyAndNothingRestored) {
    ORV_REQUIRE_TOOL("sgdisk", "mkfs.fat", "mkntfs", "ntfscp", "mcopy", "qemu-img");
    const std::string src = MakeSource();
    const std::string vhdx = BackedUp(src, "hdd-0.vhdx");
    // A disk one sector smaller than the drive: a restore has no fit pass.
    const std::string disk = MakeBlank("disk0.img", kDiskMiB);
    ASSERT_EQ(RunShell("truncate -s -512 " + Quote(disk)), 0);
    BuildRestore(disk, OpenDrive(vhdx, 1, true));
    RestoreDescs(Disk(1));
    ASSERT_EQ(Restore(2), 0u) << LogText();
    for (VD_ArcCore::_VDPartRDesc* d : m_restoreDescs) {
        const bool raw = d->start == kRawAStart || d->start == kRawBStart;
        EXPECT_EQ(d->flags & 0x83u, raw ? kPartRHandled | kPartRSkipped : kPartRHandled);
    }
    CloseAll();
    const std::string sha = plat::testing::Sha256Of(disk);

    BuildRestore(disk, OpenDrive(vhdx, 1, true));
    RestoreDescs(Disk(1));
    for (VD_ArcCore::_VDPartRDesc* d : m_restoreDescs) {
        d->flags |= kPartRSkipped;
    }
    EXPECT_EQ(Restore(1), api::kEngNothingPassed);
    const std::string text = LogText();
    EXPECT_NE(text.find("!!!Error: No parts are processed during restore, "), std::string::npos)
        << text;
    CloseAll();
    EXPECT_EQ(plat::testing::Sha256Of(disk), sha) << "a restore of nothing writes nothing";
}

// With writes off the target disk of the model gets the partitions; no
// question is asked and no file changes.
TEST_F(CopyRestore, PlanningChangesOnlyTheModel) {
    ORV_REQUIRE_TOOL("sgdisk", "mkfs.fat", "mkntfs", "ntfscp", "mcopy", "qemu-img");
    const std::string src = MakeSource();
    const std::string vhdx = BackedUp(src, "hdd-0.vhdx");
    const std::string disk = MakeBlank("disk0.img", kDiskMiB);
    const std::string diskSha = plat::testing::Sha256Of(disk);
    const std::string driveSha = plat::testing::Sha256Of(vhdx);
    BuildRestore(disk, OpenDrive(vhdx, 1, true));
    RestoreDescs(Disk(1));
    Questions q;
    g_questions = &q;
    bool note = false;
    ASSERT_EQ(Restore(0, false, &note), 0u) << LogText();
    EXPECT_EQ(q.asked, 0);
    EXPECT_FALSE(note);
    // A volume archived encrypted comes back unencrypted: the planning says
    // so; one restored file by file does not.
    for (const bool fileLevel : {true, false}) {
        BuildRestore(disk, OpenDrive(vhdx, 1, true));
        RestoreDescs(Disk(1));
        m_restoreDescs.Get(1)->flags |= VD_ArcCore::kPartRBitLocker;
        if (fileLevel) {
            m_restoreDescs.Get(1)->flags |= VD_ArcCore::kPartRFileLevel;
        }
        note = false;
        ASSERT_EQ(Restore(0, false, &note), 0u) << LogText();
        EXPECT_EQ(note, !fileLevel);
    }
    std::vector<uint64_t> starts;
    for (CPartition* p : Used(Disk(0))) {
        starts.push_back(p->GetStart());
    }
    EXPECT_EQ(starts, (std::vector<uint64_t>{kFatStart, kNtfsStart, kRawAStart, kRawBStart}));
    CloseAll();
    EXPECT_EQ(plat::testing::Sha256Of(disk), diskSha);
    EXPECT_EQ(plat::testing::Sha256Of(vhdx), driveSha);
}

}  // namespace
