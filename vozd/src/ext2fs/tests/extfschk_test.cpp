/*
 * Holds the ext check and repair to the answers of e2fsck itself. The fixture makes a new image
 * for each test, debugfs damages it, CheckExt works on it through a WindowDevice, and a separate
 * e2fsck run judges what is left. Where nothing may be written, a hash of the image is compared
 * before and after. A sweep also interrupts the repair at growing write counts and expects the
 * next repair to finish the job. The mapping of exit codes and the parsing of counts are tested
 * without an image.
 */
#include "vozd/src/ext2fs/extfschk.h"

#include "vozd/src/ext2fs/extfs_resize.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "testing/tools.h"
#include "vozd/src/ext2fs/tests/ext_test_kit.h"
#include "vozd/src/facade/fs_dispatch.h"

namespace {

using ext_kit::FsckExit;
using ext_kit::Sha;
using ext_kit::WindowDevice;
using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;
using VOZD::CHKDSK_INFO;
using VOZD::OptCheck;
using VOZD::ExtFS::CheckExt;

// 32 MiB, which makes 32768 blocks of 1 KiB, the count handed to mke2fs.
constexpr uint64_t kBytes = 32 << 20;

// The volume fills its image; ExtCheckInside puts it 1 MiB into a disk.
class ExtCheck : public ::testing::Test {
protected:
    // gtest builds a new fixture object for every test, so the offset can be a constant set by the
    // derived class.
    explicit ExtCheck(uint64_t offset = 0) : m_kOffset(offset) {}
    void SetUp() override {
        ORV_REQUIRE_TOOL("mke2fs", "e2fsck", "debugfs", "dumpe2fs");
        m_image = m_dir / "disk.img";
        const std::string tree = m_dir / "tree";
        ASSERT_EQ(
            RunShell("mkdir -p " + Quote(tree + "/sub/deeper") + " && head -c 300000 " +
                     "/dev/urandom > " + Quote(tree + "/big") + " && echo hello > " +
                     Quote(tree + "/sub/a.txt") + " && echo x > " + Quote(tree + "/sub/deeper/b")),
            0);
        // The image goes on for 1 MiB after the volume: 33 MiB at offset 0 and 34 MiB at offset 1
        // MiB. The explicit block count keeps mke2fs from spreading the file system over that
        // tail.
        ASSERT_EQ(RunShell("truncate -s " + std::to_string(m_kOffset + kBytes + (1 << 20)) + " " +
                           Quote(m_image) + " && mke2fs -q -F -t ext4 -b 1024 -E offset=" +
                           std::to_string(m_kOffset) + " -d " + Quote(tree) + " " + Quote(m_image) +
                           " " + std::to_string(kBytes / 1024) + " 2>&1"),
                  0);
    }
    // debugfs -w over the volume.
    void Damage(const std::string& request) {
        // A failed ASSERT in a helper leaves only the helper, and the calling test runs on with
        // the failure recorded.
        ASSERT_EQ(RunShell("debugfs -w -R " + Quote(request) + " " +
                           Quote(ext_kit::Part(m_image, m_kOffset)) + " >/dev/null 2>&1"),
                  0);
    }
    // Leaves the result and info for the caller to judge. fix is the one option set; the rest stay
    // zero and the other services are null, so a check has to manage without them.
    VOZD::Result Check(WindowDevice& device, bool fix, CHKDSK_INFO* info,
                       api::IMessage* sink = nullptr) {
        OptCheck options = {};
        options.fix = fix ? 1 : 0;
        return CheckExt(nullptr, &device, nullptr, nullptr, sink, nullptr, &options, info);
    }

    // The sweep of CutRepairIsUndoneAndRedone.
    void SweepCutRepair();

    const uint64_t m_kOffset;
    // Must stay above m_records, whose initialiser reads its path; members are built in the order
    // they are declared.
    plat::testing::TempDir m_dir;
    // The restart records of the repairs go with the test's folder.
    plat::testing::ScopedEnv m_records{"ORV_EXT_RESIZE_DIR", m_dir.path()};
    std::string m_image;
};

class ExtCheckInside : public ExtCheck {
protected:
    ExtCheckInside() : ExtCheck(1 << 20) {}
};

// Each round puts the damaged image back, lets a repair be cut after k writes, then repairs again
// without the cut and compares the result with e2fsck and the old file sums. The sweep ends at the
// first k that lies beyond the repair's last write.
void ExtCheck::SweepCutRepair() {
    ORV_REQUIRE_TOOL("cc", "e2undo");
    const std::string shim = ext_kit::BuildCutShim(m_dir.path());
    ASSERT_FALSE(shim.empty());
    Damage("freeb 300 40");
    Damage("clri /sub/a.txt");
    ASSERT_EQ(FsckExit(m_image, m_kOffset), 4);
    // Taken after the damage: freeing blocks in the bitmap leaves the content of big readable, and
    // the cleared a.txt is not among the files compared later.
    const std::string intact = ext_kit::FileSums(m_image, m_kOffset);
    ASSERT_NE(intact.find("./big"), std::string::npos);
    // Every round starts from this copy, so no round builds on what an earlier repair left.
    const std::string damaged = m_dir / "damaged.img";
    ASSERT_EQ(RunShell("cp --sparse=always " + Quote(m_image) + " " + Quote(damaged)), 0);
    bool completed = false;
    int cuts = 0;
    // k runs through 1 to 8 one by one, then 16, 32 and so on up to 524288. The first writes are
    // thus each tried, while a long repair still takes few rounds.
    for (uint64_t k = 1; !completed && k < 1000000; k = k < 8 ? k + 1 : k * 2) {
        SCOPED_TRACE("cut after write " + std::to_string(k));
        ASSERT_EQ(RunShell("cp --sparse=always " + Quote(damaged) + " " + Quote(m_image)), 0);
        VOZD::Result r;
        CHKDSK_INFO info = {};
        {
            // The three variables live only in this block. The uncut repair, the copies and the
            // e2fsck runs of the round must not start with the shim loaded.
            plat::testing::ScopedEnv preload("LD_PRELOAD", shim);
            plat::testing::ScopedEnv cut("CUT_AFTER", std::to_string(k));
            plat::testing::ScopedEnv program("CUT_PROGRAM", "e2fsck");
            WindowDevice device(m_image, m_kOffset, kBytes);
            r = Check(device, true, &info);
        }
        // test -e exits with 1 when the file is absent. This runs before the second repair, so the
        // interrupted call itself must have used up its record.
        EXPECT_EQ(
            RunShell("test -e " + Quote(VOZD::ExtFS::ResizeRecordPath(m_image, m_kOffset, kBytes))),
            1);
        // Success counts only together with the repaired status; any other outcome is taken as a
        // cut and must then carry an error result.
        if (r == api::kOk && info.Status == VOZD::kCheckRepaired) {
            completed = true;
        } else {
            ++cuts;
            EXPECT_NE(r, api::kOk);
            // The restart: the repair again, uncut.
            WindowDevice device(m_image, m_kOffset, kBytes);
            CHKDSK_INFO again = {};
            EXPECT_EQ(Check(device, true, &again), api::kOk);
            // Either clean or repaired is fine here, as the cut may have come at any stage; only
            // errors left behind would be wrong.
            EXPECT_NE(again.Status, VOZD::kCheckErrorsLeft);
        }
        std::string out;
        EXPECT_EQ(FsckExit(m_image, m_kOffset, &out), 0) << out;
        const std::string sums = ext_kit::FileSums(m_image, m_kOffset);
        for (const char* file : {"./big", "./sub/deeper/b"}) {
            const size_t at = intact.find(file);
            ASSERT_NE(at, std::string::npos);
            // at points to the file name and the sum stands in the 66 characters before it. For
            // "./big" the piece is 66 + 5 = 71 characters, so sum and name must turn up again
            // together.
            const std::string line = intact.substr(at - 66, 66 + std::strlen(file));
            EXPECT_NE(sums.find(line), std::string::npos) << file;
        }
    }
    EXPECT_TRUE(completed);
    // Shows that the shim really interrupted something. Had it not been loaded, the first round
    // would complete with no cuts and the sweep would prove nothing.
    EXPECT_GT(cuts, 3);
}

TEST_F(ExtCheck, CleanVolumeFillsTheSummaryAndWritesNothing) {
    const std::string before = Sha(m_image);
    WindowDevice device(m_image, m_kOffset, kBytes);
    ext_kit::Sink sink;
    CHKDSK_INFO info = {};
    // A status that CheckExt leaves untouched would still read 99 and fail the test, while the
    // zero from the initialiser could go unnoticed.
    info.Status = 99;
    ASSERT_EQ(Check(device, false, &info, &sink), api::kOk) << sink.text;
    EXPECT_EQ(info.Status, VOZD::kCheckClean);
    EXPECT_EQ(info.BytesPerCluster, 1024u);
    // Compared as text, because SuperField returns the field as a string.
    EXPECT_EQ(std::to_string(info.TotalClusters),
              ext_kit::SuperField(m_image, m_kOffset, "Block count"));
    EXPECT_EQ(std::to_string(info.FreeClusters),
              ext_kit::SuperField(m_image, m_kOffset, "Free blocks"));
    // big, a.txt, b; the root, lost+found, sub, deeper.
    EXPECT_EQ(info.Files, 3u);
    EXPECT_EQ(info.Directories, 4u);
    // The counter covers writes through the device only. The checker works on the image itself, so
    // the hash below is needed as well.
    EXPECT_EQ(device.writes, 0u);
    EXPECT_EQ(Sha(m_image), before);
    // The passes' progress reaches the sink, e2fsck's texts as messages.
    ASSERT_FALSE(sink.titles.empty());
    EXPECT_EQ(sink.titles.front(), "Check step 1");
    // Pass 5 is the last pass of e2fsck, so its text shows that the check ran to the end.
    EXPECT_NE(sink.text.find("Pass 5"), std::string::npos);
}

// Asking for a repair is not enough to report one: without errors the status must be clean, not
// repaired.
TEST_F(ExtCheck, CleanVolumeInRepairModeStaysClean) {
    WindowDevice device(m_image, m_kOffset, kBytes);
    CHKDSK_INFO info = {};
    ASSERT_EQ(Check(device, true, &info), api::kOk);
    EXPECT_EQ(info.Status, VOZD::kCheckClean);
    EXPECT_EQ(FsckExit(m_image, m_kOffset), 0);
}

// Damage made with debugfs: the read-only verdict is e2fsck -fn's and writes
// nothing; the repair leaves a volume e2fsck -fn passes.
TEST_F(ExtCheck, DamageIsReportedReadOnlyAndRepaired) {
    struct Case {
        const char* name;
        std::vector<std::string> requests;
    };
    const Case cases[] = {
        {"used blocks freed", {"freeb 300 40"}},
        {"file inode cleared", {"clri /sub/a.txt"}},
        {"directory inode cleared", {"clri /sub/deeper"}},
        {"inode bitmap bit cleared", {"freei /big"}},
    };
    // The copy is put back before each case, so the damage of one does not add to the next.
    const std::string pristine = m_dir / "pristine.img";
    ASSERT_EQ(RunShell("cp --sparse=always " + Quote(m_image) + " " + Quote(pristine)), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(RunShell("cp --sparse=always " + Quote(pristine) + " " + Quote(m_image)), 0);
        for (const std::string& r : c.requests) {
            Damage(r);
        }
        // The expected code comes from e2fsck at run time, not from the table. That it is not 0
        // proves the debugfs request did harm, without which the case would test nothing.
        const int expected = FsckExit(m_image, m_kOffset);
        ASSERT_NE(expected, 0);
        // Hashed after the damage, so the comparison covers the check alone.
        const std::string before = Sha(m_image);
        {
            WindowDevice device(m_image, m_kOffset, kBytes);
            CHKDSK_INFO info = {};
            const VOZD::Result r = Check(device, false, &info);
            // kOk says only that the check ran; the errors are told by Status, and CheckExitStatus
            // joins the two into one exit code.
            EXPECT_EQ(r, api::kOk);
            EXPECT_EQ(VOZD::CheckExitStatus(r, info), expected);
            EXPECT_EQ(info.Status, VOZD::kCheckErrorsLeft);
        }
        EXPECT_EQ(Sha(m_image), before) << "a read-only check wrote";
        {
            // A new device for the repair, so nothing held by the one of the read-only check
            // carries over.
            WindowDevice device(m_image, m_kOffset, kBytes);
            CHKDSK_INFO info = {};
            EXPECT_EQ(Check(device, true, &info), api::kOk);
            EXPECT_EQ(info.Status, VOZD::kCheckRepaired);
        }
        std::string out;
        EXPECT_EQ(FsckExit(m_image, m_kOffset, &out), 0) << out;
    }
}

// A journal to replay: a read-only check says so and goes on without it;
// a repair replays it.
TEST_F(ExtCheck, PendingJournalIsReplayedOnlyByARepair) {
    // Sets the flag in the superblock that makes e2fsck want to replay the journal.
    Damage("feature needs_recovery");
    const std::string before = Sha(m_image);
    {
        WindowDevice device(m_image, m_kOffset, kBytes);
        ext_kit::Sink sink;
        CHKDSK_INFO info = {};
        EXPECT_EQ(Check(device, false, &info, &sink), api::kOk);
        EXPECT_NE(sink.text.find("skipping journal recovery"), std::string::npos) << sink.text;
        // The skipped journal must not end the check early; the last pass still has to be reached.
        EXPECT_NE(sink.text.find("Pass 5"), std::string::npos);
    }
    EXPECT_EQ(Sha(m_image), before);
    WindowDevice device(m_image, m_kOffset, kBytes);
    CHKDSK_INFO info = {};
    EXPECT_EQ(Check(device, true, &info), api::kOk);
    // Replaying the journal clears the flag, so its absence shows that the repair took that step.
    EXPECT_EQ(ext_kit::SuperField(m_image, m_kOffset, "Filesystem features").find("needs_recovery"),
              std::string::npos);
    EXPECT_EQ(FsckExit(m_image, m_kOffset), 0);
}

// A zeroed primary superblock (1 KiB blocks): the check works from the
// backup at block 8193 and the repair writes the primary again.
TEST_F(ExtCheck, BadPrimarySuperblockIsRepairedFromTheBackup) {
    // The primary superblock lies 1024 bytes into the volume, hence the + 1 in 1 KiB units: block
    // 1 at offset 0. conv=notrunc matters, as dd would otherwise cut the image off after that
    // block. Groups here hold 8192 blocks counted from block 1, which puts the first backup at 1 +
    // 8192 = 8193.
    ASSERT_EQ(RunShell("dd if=/dev/zero of=" + Quote(m_image) + " bs=1024 seek=" +
                       std::to_string(m_kOffset / 1024 + 1) + " count=1 conv=notrunc status=none"),
              0);
    const int expected = FsckExit(m_image, m_kOffset);
    ASSERT_NE(expected, 0);
    const std::string before = Sha(m_image);
    {
        WindowDevice device(m_image, m_kOffset, kBytes);
        CHKDSK_INFO info = {};
        const VOZD::Result r = Check(device, false, &info);
        EXPECT_EQ(VOZD::CheckExitStatus(r, info), expected);
    }
    EXPECT_EQ(Sha(m_image), before);
    WindowDevice device(m_image, m_kOffset, kBytes);
    CHKDSK_INFO info = {};
    EXPECT_EQ(Check(device, true, &info), api::kOk);
    EXPECT_EQ(info.Status, VOZD::kCheckRepaired);
    // The block size is reported although the primary superblock held only zeros when the repair
    // began.
    EXPECT_EQ(info.BytesPerCluster, 1024u);
    EXPECT_EQ(FsckExit(m_image, m_kOffset), 0);
}

// A repair that cannot write falls back to a check: the call succeeds and reports the errors as
// left. The hash matters because the checker opens the image by itself, so the read-only state of
// the device has to reach it too.
TEST_F(ExtCheck, FixOnAReadOnlyDeviceOnlyReports) {
    Damage("freeb 300 40");
    const std::string before = Sha(m_image);
    WindowDevice device(m_image, m_kOffset, kBytes, /*readOnly=*/true);
    CHKDSK_INFO info = {};
    EXPECT_EQ(Check(device, true, &info), api::kOk);
    EXPECT_EQ(info.Status, VOZD::kCheckErrorsLeft);
    EXPECT_EQ(Sha(m_image), before);
}

// CheckExt returns kOk for a volume with errors left, but CheckFs turns the same finding into
// kErrInconsistent. The exit code must come out as errors left all the same, not as a check that
// failed to run.
TEST_F(ExtCheck, ThroughTheDispatcherErrorsLeftAreNoSuccess) {
    Damage("clri /sub/a.txt");
    WindowDevice device(m_image, m_kOffset, kBytes);
    CHKDSK_INFO info = {};
    OptCheck options = {};
    const VOZD::Result r = VOZD::CheckFs(64, nullptr, nullptr, &device, nullptr, nullptr, nullptr,
                                         &options, "ext", &info);
    EXPECT_EQ(r, api::kErrInconsistent);
    EXPECT_EQ(VOZD::CheckExitStatus(r, info), VOZD::kCheckExitErrorsLeft);
}

// The device cases ask for a repair, the mode that could write, so the unchanged hash at the end
// means something.
TEST_F(ExtCheck, RefusalsWriteNothing) {
    const std::string before = Sha(m_image);
    {
        // No host object to hand to the checker.
        WindowDevice device(m_image, m_kOffset, kBytes);
        device.namesHost = false;
        CHKDSK_INFO info = {};
        EXPECT_EQ(Check(device, true, &info), api::kErrNotSupported);
        EXPECT_EQ(info.Status, VOZD::kCheckNotSupported);
    }
    {
        // A cache would not see the checker's writes.
        WindowDevice device(m_image, m_kOffset, kBytes);
        device.cached = true;
        CHKDSK_INFO info = {};
        EXPECT_EQ(Check(device, true, &info), api::kErrNotSupported);
    }
    {
        // Not an ext volume: the window starts after the superblock.
        WindowDevice device(m_image, m_kOffset + (4 << 20), kBytes / 2);
        CHKDSK_INFO info = {};
        EXPECT_EQ(Check(device, true, &info), api::kErrNotRecognised);
    }
    {
        ext_kit::WindowDevice* none = nullptr;
        // options and info are null too, so the call has to be turned down before either is used.
        EXPECT_EQ(CheckExt(nullptr, none, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
                  api::kErrInvalid);
    }
    EXPECT_EQ(Sha(m_image), before);
}

TEST_F(ExtCheck, BreakStopsTheCheckAsCancelled) {
    Damage("freeb 300 40");
    const std::string before = Sha(m_image);
    WindowDevice device(m_image, m_kOffset, kBytes);
    ext_kit::Sink sink;
    sink.breakAfter = 0;
    CHKDSK_INFO info = {};
    EXPECT_EQ(Check(device, false, &info, &sink), api::kErrCancelled);
    // A cancelled check has not seen the whole volume, so it must not call it clean even if it
    // found nothing so far.
    EXPECT_NE(info.Status, VOZD::kCheckClean);
    EXPECT_NE(sink.text.find("ERROR Check canceled"), std::string::npos);
    EXPECT_EQ(Sha(m_image), before);
}

// A feature bit the checker does not know: nothing is checked, and that is
// never a success.
TEST_F(ExtCheck, UnsupportedFeatureIsNoSuccess) {
    // Without metadata checksums the superblock can be patched in place.
    ASSERT_EQ(RunShell("mke2fs -q -F -t ext4 -O ^metadata_csum -b 1024 -E offset=" +
                       std::to_string(m_kOffset) + " " + Quote(m_image) + " " +
                       std::to_string(kBytes / 1024) + " 2>&1"),
              0);
    // Incompatible feature bit 30, unknown to e2fsprogs.
    ASSERT_EQ(RunShell("printf '\\100' | dd of=" + Quote(m_image) + " bs=1 seek=" +
                       std::to_string(m_kOffset + 1024 + 0x60 + 3) + " conv=notrunc status=none"),
              0);
    WindowDevice device(m_image, m_kOffset, kBytes);
    ext_kit::Sink sink;
    sink.answer = 1;  // "go on at my own risk" changes nothing
    CHKDSK_INFO info = {};
    const VOZD::Result r = Check(device, true, &info, &sink);
    EXPECT_NE(r, api::kOk);
    // Kept apart from both clean and errors left, since nothing is known about the volume; the
    // exit code likewise says that no check was run.
    EXPECT_EQ(info.Status, VOZD::kCheckUnsupportedFeatures);
    EXPECT_EQ(VOZD::CheckExitStatus(r, info), VOZD::kCheckExitNotRun);
}

// Inside a disk image e2fsck works through its offset option: the verdict
// is e2fsck -fn's, the repair leaves a clean volume and every byte of the
// image outside the volume as it was.
TEST_F(ExtCheckInside, ChecksAndRepairsThroughTheOffset) {
    // Random bytes fill the 1 MiB before the volume, and 64 KiB more are added at the end of the
    // image. Over zeros, a stray write of zeros would go unnoticed.
    ASSERT_EQ(
        RunShell("head -c " + std::to_string(m_kOffset) +
                 " /dev/urandom | dd of=" + Quote(m_image) +
                 " conv=notrunc status=none && head -c 65536 /dev/urandom >> " + Quote(m_image)),
        0);
    Damage("freeb 300 40");
    Damage("clri /sub/a.txt");
    const int expected = FsckExit(m_image, m_kOffset);
    ASSERT_EQ(expected, 4);
    const std::string before = Sha(m_image);
    WindowDevice device(m_image, m_kOffset, kBytes);
    CHKDSK_INFO info = {};
    const VOZD::Result r = Check(device, false, &info);
    EXPECT_EQ(r, api::kOk);
    EXPECT_EQ(VOZD::CheckExitStatus(r, info), expected);
    EXPECT_EQ(Sha(m_image), before);
    // Hashes what lies before and after the volume. tail -c +N counts from 1, so the + 1 starts at
    // the first byte behind the volume: 34603009 for 1 MiB + 32 MiB.
    auto outside = [&] {
        std::string head, tail;
        RunShellStdout(
            "head -c " + std::to_string(m_kOffset) + " " + Quote(m_image) + " | sha256sum", &head);
        RunShellStdout("tail -c +" + std::to_string(m_kOffset + kBytes + 1) + " " + Quote(m_image) +
                           " | sha256sum",
                       &tail);
        return head + tail;
    };
    const std::string around = outside();
    // 1 + 32 + 1 MiB and the added 65536 bytes make 35717120. The repair may neither lengthen nor
    // shorten the image.
    const std::string size = std::to_string(m_kOffset + kBytes + (1 << 20) + 65536);
    EXPECT_EQ(Check(device, true, &info), api::kOk);
    EXPECT_EQ(info.Status, VOZD::kCheckRepaired);
    EXPECT_EQ(FsckExit(m_image, m_kOffset), 0);
    EXPECT_EQ(outside(), around);
    std::string now;
    RunShellStdout("stat -c %s " + Quote(m_image), &now);
    EXPECT_EQ(now, size + "\n");
}

// The repair cut after its k-th write, swept over k: the check reports no
// success, its restart record is applied (nothing is left of it), and the
// next repair runs through to a volume e2fsck passes, with the files the
// damage did not touch as they were.
TEST_F(ExtCheck, CutRepairIsUndoneAndRedone) {
    SweepCutRepair();
}

TEST_F(ExtCheckInside, CutRepairIsUndoneAndRedone) {
    SweepCutRepair();
}

#ifdef VOZDFS_PATH
// vozdfs check exits as e2fsck does: 0 clean, 4 errors left, 1 repaired.
TEST_F(ExtCheck, VozdfsCheckExitsAsFsck) {
    std::string out;
    EXPECT_EQ(ext_kit::Vozdfs("check " + Quote(m_image), &out), 0) << out;
    Damage("clri /sub/deeper");
    const int expected = FsckExit(m_image, m_kOffset);
    EXPECT_EQ(ext_kit::Vozdfs("check " + Quote(m_image), &out), expected) << out;
    EXPECT_EQ(expected, 4);
    // The exit is 1 although the volume is sound afterwards, since it tells that errors were found
    // and corrected; only the next plain check gives 0.
    EXPECT_EQ(ext_kit::Vozdfs("check --fix " + Quote(m_image), &out), 1) << out;
    EXPECT_EQ(FsckExit(m_image, m_kOffset), 0);
    EXPECT_EQ(ext_kit::Vozdfs("check " + Quote(m_image), &out), 0) << out;
}
#endif

TEST(ExtCheckParse, StatusOfExitAndCounts) {
    // e2fsck's exit code is a sum of flags, so the rows with several bits fix which one wins. 5 is
    // 4 + 1, some errors corrected and some left, and counts as errors left; 12 is 8 + 4, and the
    // failed operation outweighs the errors. -1 is no exit code of e2fsck and must not pass for a
    // finished check.
    struct {
        int exit;
        uint32_t status;
    } const table[] = {{0, VOZD::kCheckClean},         {1, VOZD::kCheckRepaired},
                       {2, VOZD::kCheckRepaired},      {3, VOZD::kCheckRepaired},
                       {4, VOZD::kCheckErrorsLeft},    {5, VOZD::kCheckErrorsLeft},
                       {8, VOZD::kCheckNotSupported},  {12, VOZD::kCheckNotSupported},
                       {16, VOZD::kCheckNotSupported}, {32, VOZD::kCheckNotSupported},
                       {-1, VOZD::kCheckNotSupported}};
    for (const auto& row : table) {
        EXPECT_EQ(VOZD::ExtFS::CheckStatusOfExit(row.exit), row.status) << row.exit;
    }
    // The sample mixes singular and plural labels and a line on inodes that matches none of the
    // three counts. The last call has a label without a number in front, which must be refused
    // rather than read as zero.
    VOZD::ExtFS::CheckCounts counts;
    EXPECT_TRUE(
        VOZD::ExtFS::ParseCheckCounts("          14 inodes used (0.17%, out of 8192)\n"
                                      "           1 bad block\n"
                                      "           1 regular file\n"
                                      "         123 directories\n",
                                      &counts));
    EXPECT_EQ(counts.files, 1u);
    EXPECT_EQ(counts.directories, 123u);
    EXPECT_EQ(counts.badBlocks, 1u);
    EXPECT_FALSE(VOZD::ExtFS::ParseCheckCounts("x regular files\n", &counts));
}

}  // namespace
