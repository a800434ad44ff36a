/*
 * Tests locking of partitions and whole disks, mounting, unmounting, renaming and the lookups kept
 * during a build, all through a simulated DiskArbitration. A lock unmounts first, then claims; a
 * failure in either step must put the mounts back. run/diskarb.json scripts refusals, delays and
 * missing answers, while the request log and the list of claims show what the layer asked for and
 * still holds. Waits are measured with Seconds().
 */
#include "macxio/bio_lock.h"

#include <gtest/gtest.h>

#include "macxio/bio_live.h"
#include "macxio/bio_lookups.h"
#include "sysvol/sysvol.h"
#include "volsvc_fixture.h"
#include "volumes/volumes.h"

namespace volsvc {
namespace {

using plat::da::Claims;

class Lock : public VolsvcTest {
protected:
    void SetUp() override {
        VolsvcTest::SetUp();
        if (!UseSample()) {
            return;
        }
        Start();
    }
};

TEST_F(Lock, PartitionLockUnmountsClaimsAndGivesBack) {
    plat::CFDictionaryRef handle = nullptr;
    ASSERT_EQ(LockForWrite("/dev/disk0s3", 0, &handle), 0u);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(MountPoint("disk0s3"), "");
    EXPECT_EQ(Claims(), std::vector<std::string>{"disk0s3"});

    // The count is taken before the second lock, to prove that it is answered from the layer's own
    // record.
    size_t requests = plat::da::Requests().size();
    plat::CFDictionaryRef again = nullptr;
    EXPECT_EQ(LockForWrite("/dev/disk0s3", 0, &again), 0u);
    EXPECT_EQ(again, handle) << "the same record, not counted";
    EXPECT_EQ(plat::da::Requests().size(), requests) << "no DiskArbitration call";
    EXPECT_EQ(BIO_CheckAlreadyLocked("/dev/disk0s3"), handle);

    // One unlock is enough for both lock calls, since the record has no count.
    Unlock(handle);
    EXPECT_TRUE(Claims().empty());
    EXPECT_EQ(MountPoint("disk0s3"), "/Volumes/BOOTCAMP");
    EXPECT_EQ(BIO_CheckAlreadyLocked("/dev/disk0s3"), nullptr);
    Unlock(handle);  // stale: looked up, not read
}

TEST_F(Lock, UnmountedPartitionIsClaimedAndNotMountedAfterwards) {
    plat::CFDictionaryRef handle = nullptr;
    ASSERT_EQ(LockForWrite("/dev/disk0s1", 0, &handle), 0u);  // EFI, not mounted
    // The handle remembers whether the lock did the unmounting. Unlock mounts back only then, so a
    // volume that was not mounted stays that way.
    EXPECT_EQ(plat::CFDictionaryGetValue(handle, kOrvLockUnmountedKey), plat::kCFBooleanFalse);
    Unlock(handle);
    EXPECT_EQ(MountPoint("disk0s1"), "");
    EXPECT_TRUE(DARequests("mount").empty());

    // A device that is not there is locked without more ado.
    ASSERT_EQ(LockForWrite("/dev/disk0s9", 0, &handle), 0u);
    Unlock(handle);
}

TEST_F(Lock, BusyVolumeLocksAfterRetriesOrFailsAsItWas) {
    // Four refusals and one success make 5 requests with 4 waits of 3 seconds between them, 12
    // seconds in all.
    m_machine.WriteFile("run/diskarb.json", R"({"busy": {"disk0s3": {"refusals": 4}}})");
    plat::CFDictionaryRef handle = nullptr;
    double before = Seconds();
    ASSERT_EQ(LockForWrite("/dev/disk0s3", 0, &handle), 0u);
    EXPECT_EQ(DARequests("unmount").size(), 5u);
    EXPECT_GE(Seconds() - before, 12.0) << "3 seconds between attempts";
    Unlock(handle);

    // Without a number the volume refuses every time. The lock gives up after the same 5 attempts
    // and does not wait after the last, hence less than 13 seconds.
    m_machine.WriteFile("run/diskarb.json", R"({"busy": {"disk0s3": {}}})");
    // Empties the log so that the count below covers the second lock alone.
    plat::da::ClearRequests();
    before = Seconds();
    EXPECT_EQ(LockForWrite("/dev/disk0s3", 0, &handle), kBioErrRestartNeeded);
    EXPECT_EQ(DARequests("unmount").size(), 5u);
    EXPECT_LT(Seconds() - before, 13.0);
    EXPECT_EQ(MountPoint("disk0s3"), "/Volumes/BOOTCAMP") << "left as it was";
    EXPECT_TRUE(Claims().empty());
    // The claim comes only after a successful unmount, so here it was not even requested.
    EXPECT_TRUE(DARequests("claim").empty());
}

TEST_F(Lock, FailedClaimMountsBackWhatTheLockUnmounted) {
    // The unmount is answered and succeeds; only the claim gets no answer. The lock therefore has
    // a mount of its own to undo when it fails.
    m_machine.WriteFile("run/diskarb.json", R"({"unanswered": ["claim"]})");
    plat::CFDictionaryRef handle = nullptr;
    double before = Seconds();
    EXPECT_EQ(LockForWrite("/dev/disk0s3", 0, &handle), kBioErrRestartNeeded);
    EXPECT_GE(Seconds() - before, 30.0) << "the claim waits its 30 slices";
    EXPECT_LT(Seconds() - before, 31.0);
    EXPECT_EQ(MountPoint("disk0s3"), "/Volumes/BOOTCAMP");
}

TEST_F(Lock, UnansweredRequestFailsAfterThirtySlices) {
    plat::DADiskRef disk = plat::DADiskCreateFromBSDName(nullptr, DASession, "disk1s1");
    m_machine.WriteFile("run/diskarb.json", R"({"unanswered": ["claim"]})");
    // BioDADiskClaim is called directly here, so the test schedules the session itself. Answers
    // arrive only while the session is scheduled in the mode the wait runs.
    plat::DASessionScheduleWithRunLoop(DASession, plat::CFRunLoopGetCurrent(), kOrvDALoopMode);
    double before = Seconds();
    EXPECT_EQ(BioDADiskClaim(disk), plat::kDAReturnError);
    EXPECT_DOUBLE_EQ(Seconds() - before, 30.0);
    plat::DASessionUnscheduleFromRunLoop(DASession, plat::CFRunLoopGetCurrent(), kOrvDALoopMode);
    plat::CFRelease(disk);
    // Giving up the wait does not end the request: its record must stay valid until the answer
    // comes, even though the test has let go of the disk.
    EXPECT_EQ(BioDARequestsPending(), 1u) << "its answer may still come";
}

TEST_F(Lock, LateAnswerLandsInItsOwnRequest) {
    // The unmount's wait ends at 30 seconds, but its answer comes at 45. The mount starts at about
    // 30 and is answered at about 50, so the late answer arrives in the middle of its wait and
    // must not be taken for the mount's result.
    m_machine.WriteFile("run/diskarb.json", R"({"delay_ms": {"unmount": 45000, "mount": 20000}})");
    EXPECT_EQ(UmountLinuxPartition("/Volumes/BOOTCAMP", nullptr), kBioErrCannotUnmount);
    EXPECT_EQ(MountPoint("disk0s3"), "/Volumes/BOOTCAMP");
    dprms_ d = Drive(0);
    (void)d;
    // The mount's wait runs past the moment the late unmount answer comes.
    EXPECT_EQ(MountLinuxPartition(0x0101), 0u) << "its own answer, not the late one";
    EXPECT_EQ(MountPoint("disk0s1"), "/Volumes/EFI");
    // A timed-out unmount can still happen later: the volume was mounted when the call failed and
    // is gone now.
    EXPECT_EQ(MountPoint("disk0s3"), "") << "the late answer was taken";
    EXPECT_EQ(BioDARequestsPending(), 0u);
}

TEST_F(Lock, FrozenSystemRefusesPartitionWork) {
    // Each call is refused with its own error code before it reaches DiskArbitration, as the empty
    // request log shows.
    ASSERT_EQ(BIO_LockHFS("/"), 0u);
    plat::CFDictionaryRef handle = nullptr;
    EXPECT_EQ(LockForWrite("/dev/disk0s3", 0, &handle), kBioErrRestartNeeded);
    EXPECT_EQ(UmountLinuxPartition("/Volumes/BOOTCAMP", nullptr), kBioErrCannotUnmount);
    EXPECT_EQ(MountLinuxPartition(0x0101), kBioErrCannotMount);
    EXPECT_EQ(SetLabel(0x0103, "X"), kBioErrInternal);
    EXPECT_TRUE(plat::da::Requests().empty());
    ASSERT_EQ(BIO_UnlockHFS("/"), 0u);
}

TEST_F(Lock, UnmountByPathSparesTheRootAndPlainFolders) {
    EXPECT_EQ(UmountLinuxPartition("/", nullptr), 0u);
    // Writing a file creates the folder on the root volume. The folder is not a mount point, so
    // unmounting it succeeds without doing anything; acting on the volume that contains it would
    // hit the root.
    m_machine.WriteFile("root/Library/folder/x", "");
    EXPECT_EQ(UmountLinuxPartition("/Library/folder", nullptr), 0u);
    EXPECT_TRUE(plat::da::Requests().empty()) << "no volume is forced off for a folder";
    EXPECT_EQ(UmountLinuxPartition(nullptr, nullptr), api::kEngBadParam);
    EXPECT_EQ(UmountLinuxPartition("/Volumes/USBDISK", nullptr), 0u);
    EXPECT_EQ(MountPoint("disk1s1"), "");
    ASSERT_EQ(DARequests("unmount").size(), 1u);
    // A real mount point gets exactly one request, with force.
    EXPECT_EQ(DARequests("unmount")[0].options, plat::kDADiskUnmountOptionForce);
}

TEST_F(Lock, SetLabelRenamesTheVolume) {
    Drive(0);
    EXPECT_EQ(SetLabel(0x0103, "WINDOWS"), 0u);
    // The mount path follows the new label.
    EXPECT_EQ(MountPoint("disk0s3"), "/Volumes/WINDOWS");
    EXPECT_EQ(SetLabel(0x0109, "NONE"), 0u) << "a partition that is not there";
}

// What a build keeps of the system's answers, and what makes it ask again.
TEST_F(Lock, BuildKeepsAnswersUntilAChangeOrItsEnd) {
    Drive(0);
    // The buffers are zeroed, so a lookup that finds nothing reads as an empty string.
    auto mounted = [](uint16_t device) {
        char path[256] = {};
        PartMount(device, 0, path, sizeof path);
        return std::string(path);
    };
    auto name = [](uint16_t device) {
        char bsd[64] = {};
        PartName(device, 0, bsd, sizeof bsd);
        return std::string(bsd);
    };
    std::string error;
    {
        // Answers are kept from the first question inside this scope until the scope ends, the
        // layer changes something itself, or they are dropped by hand.
        const BioLookupScope build;
        EXPECT_EQ(mounted(0x0103), "/Volumes/BOOTCAMP");
        EXPECT_EQ(name(0x0103), "/dev/disk0s3");
        EXPECT_TRUE(BioMediaExists("/dev/disk0"));
        // Absence is an answer too. The name works with or without /dev/, as the last lines of the
        // test show.
        EXPECT_FALSE(BioMediaExists("/dev/disk9"));
        // Another process unmounts: this build goes on with what it was told.
        ASSERT_TRUE(plat::volumes::SetMount("disk0s3", "", &error)) << error;
        EXPECT_EQ(mounted(0x0103), "/Volumes/BOOTCAMP");
        // A short buffer gets the kept answer cut, a later long one all of it.
        char shortPath[5] = {};
        // Room for four characters and the terminator. The full path has to be kept, not the cut
        // one, or the next lookup would get "/Vol".
        PartMount(0x0103, 0, shortPath, sizeof shortPath);
        EXPECT_STREQ(shortPath, "/Vol");
        EXPECT_EQ(mounted(0x0103), "/Volumes/BOOTCAMP");
        // The engine's own mount is seen at once, and so is all else the
        // system says after it.
        EXPECT_EQ(mounted(0x0101), "");
        ASSERT_EQ(MountLinuxPartition(0x0101), 0u);
        EXPECT_EQ(mounted(0x0101), "/Volumes/EFI");
        // Mounting disk0s1 dropped every kept answer, not only its own, so the unmount of disk0s3
        // made above by another process is seen now.
        EXPECT_EQ(mounted(0x0103), "");
        ASSERT_TRUE(plat::volumes::SetMount("disk0s3", "/Volumes/BOOTCAMP", &error)) << error;
    }
    // The next build, and every question outside one, asks the system.
    ASSERT_TRUE(plat::volumes::SetMount("disk0s1", "", &error)) << error;
    // The unmount just before was made behind the layer's back; it is seen at once because no
    // scope is open.
    EXPECT_EQ(mounted(0x0101), "");
    EXPECT_EQ(mounted(0x0103), "/Volumes/BOOTCAMP");
    {
        const BioLookupScope build;
        EXPECT_EQ(mounted(0x0103), "/Volumes/BOOTCAMP");
        { const BioLookupScope nested; }
        ASSERT_TRUE(plat::volumes::SetMount("disk0s3", "", &error)) << error;
        EXPECT_EQ(mounted(0x0103), "/Volumes/BOOTCAMP") << "a nested scope ends nothing";
        // Drops the answers while the scope stays open, so the next question goes to the system
        // again.
        BioForgetLookups();
        EXPECT_EQ(mounted(0x0103), "");
    }
    EXPECT_FALSE(BioLookupsKept());
    EXPECT_TRUE(BioMediaExists("disk0"));
    EXPECT_FALSE(BioMediaExists("disk9"));
}

// A disk with an Apple boot partition next to the sample disks.
class WholeDisk : public VolsvcTest {
protected:
    void SetUp() override {
        VolsvcTest::SetUp();
        if (!UseSample()) {
            return;
        }
        std::string why;
        // Becomes disk2. It has to exist before Start(), and its first two partitions are the
        // kinds that an unlock does not mount again.
        if (!m_machine.AddGptDisk(
                2, 64, {{"EF00", 8, "EFI"}, {"AB00", 8, "Recovery HD"}, {"AF00", 0, "Data"}},
                &why)) {
            ORV_TOOL_MISSING(why);
        }
        Start();
    }

    // Mounts only the EFI and Apple boot partitions, which are not mounted by themselves; disk2s3
    // already is.
    void MountAll() {
        for (const char* bsd : {"disk2s1", "disk2s2"}) {
            std::string error;
            plat::volumes::SetMount(bsd, plat::volumes::FreeMountPath(bsd), &error);
        }
    }
};

TEST_F(WholeDisk, LockAndMountBackWithoutEfiAndAppleBoot) {
    MountAll();
    dprms_ d = Drive(2);
    ASSERT_EQ(LockFullDisk(&d, 0, 1), 1u);
    EXPECT_EQ(DrivesInfo[2]->claimed, 1u);
    for (const char* bsd : {"disk2s1", "disk2s2", "disk2s3"}) {
        EXPECT_EQ(MountPoint(bsd), "") << bsd;
    }
    // One claim on the whole disk covers its slices, so none is claimed separately.
    EXPECT_EQ(Claims(), std::vector<std::string>{"disk2"});

    UnlockFullDisk(&d, 1);
    EXPECT_EQ(DrivesInfo[2]->claimed, 0u);
    EXPECT_TRUE(Claims().empty());
    // Both were mounted before the lock, yet a normal unlock leaves them off. A lock that fails
    // does put them back, as the busy-volume test shows.
    EXPECT_EQ(MountPoint("disk2s1"), "") << "EFI stays unmounted";
    EXPECT_EQ(MountPoint("disk2s2"), "") << "the Apple boot partition too";
    EXPECT_EQ(MountPoint("disk2s3"), "/Volumes/Data");
}

// The claim ends once DiskArbitration describes the disk and its slices
// anew: at once when it does, after a second at most when one stays
// undescribed.
TEST_F(WholeDisk, UnlockWaitsForTheNewTableAtMostASecond) {
    dprms_ d = Drive(2);
    ASSERT_EQ(LockFullDisk(&d, 0, 1), 1u);
    double before = Seconds();
    UnlockFullDisk(&d, 0);
    // The time of an unlock with everything described, taken off the second measurement to leave
    // only the extra wait.
    const double known = Seconds() - before;
    EXPECT_LT(known, 0.5);
    EXPECT_TRUE(Claims().empty());

    ASSERT_EQ(LockFullDisk(&d, 0, 1), 1u);
    // Withholding the description of a single slice is enough to use up the whole wait.
    m_machine.WriteFile("run/diskarb.json", R"({"undescribed": ["describe:disk2s3"]})");
    before = Seconds();
    UnlockFullDisk(&d, 0);
    const double waited = Seconds() - before - known;
    EXPECT_GE(waited, 1.0);
    EXPECT_LT(waited, 1.05);
    EXPECT_TRUE(Claims().empty()) << "the claim ends all the same";
    EXPECT_EQ(DrivesInfo[2]->claimed, 0u);
}

TEST_F(WholeDisk, SystemDiskLocksAroundTheRunningSystem) {
    dprms_ d = Drive(0);
    ASSERT_EQ(LockFullDisk(&d, 0, 1), 1u);
    // The running system's volume stays mounted and does not fail the lock, unlike a busy volume
    // on another disk. The other slice is unmounted as usual.
    EXPECT_EQ(MountPoint("disk0s2"), "/");
    EXPECT_EQ(MountPoint("disk0s3"), "");
    UnlockFullDisk(&d, 0);
    EXPECT_EQ(MountPoint("disk0s3"), "") << "no mount-back asked";
    EXPECT_TRUE(Claims().empty());
}

TEST_F(WholeDisk, BusyVolumeFailsTheLockAndAllIsMountedAgain) {
    MountAll();
    // The first two partitions may already be off when disk2s3 refuses, so the failed lock has to
    // mount them again.
    m_machine.WriteFile("run/diskarb.json", R"({"busy": {"disk2s3": {}}})");
    dprms_ d = Drive(2);
    EXPECT_EQ(LockFullDisk(&d, 0, 1), 0u) << "no table rewrite under a mounted volume";
    EXPECT_EQ(DrivesInfo[2]->claimed, 0u);
    EXPECT_TRUE(Claims().empty());
    EXPECT_EQ(MountPoint("disk2s3"), "/Volumes/Data");
    EXPECT_NE(MountPoint("disk2s1"), "") << "mounted again";
    EXPECT_NE(MountPoint("disk2s2"), "");
    // With claimed at 0 the unlock returns without touching the mounts, so a caller may unlock
    // after a failed lock.
    UnlockFullDisk(&d, 1);  // not locked: nothing happens
    EXPECT_TRUE(DARequests("claim").empty());
}

TEST_F(WholeDisk, FailedClaimFailsTheLock) {
    // The claim is answered with a refusal here, not left unanswered. The volumes are already
    // unmounted by then and have to come back.
    m_machine.WriteFile("run/diskarb.json", R"({"dissent": {"claim": "0xF8DA0004"}})");
    dprms_ d = Drive(2);
    EXPECT_EQ(LockFullDisk(&d, 0, 1), 0u);
    EXPECT_EQ(MountPoint("disk2s3"), "/Volumes/Data") << "mounted again";
    EXPECT_EQ(LockFullDisk(&d, 0, 0), 0u);
    dprms_ none{};
    // A drive number with no drive behind it gives 0 like any failed lock.
    none.driveNumber = BaseDrv + 5;
    EXPECT_EQ(LockFullDisk(&none, 0, 0), 0u);
}

TEST_F(WholeDisk, FrozenSystemClaimsWithoutUnmountOrMountBack) {
    std::string error;
    // Unmounted outside the layer, so the lock finds nothing to unmount. While frozen it may claim
    // a disk but cannot unmount one.
    plat::volumes::SetMount("disk2s3", "", &error);
    dprms_ d = Drive(2);
    ASSERT_EQ(BIO_LockHFS("/"), 0u);
    ASSERT_EQ(LockFullDisk(&d, 0, 1), 1u) << "nothing of disk2 is mounted";
    EXPECT_TRUE(DARequests("unmount").empty());
    // Mount-back is asked for, but the freeze is still on, so no mount request is sent and only
    // the claim ends.
    UnlockFullDisk(&d, 1);
    EXPECT_TRUE(DARequests("mount").empty());
    EXPECT_TRUE(Claims().empty());
    ASSERT_EQ(BIO_UnlockHFS("/"), 0u);

    // With a volume of the disk mounted, a frozen system cannot lock it.
    plat::volumes::SetMount("disk2s3", "/Volumes/Data", &error);
    ASSERT_EQ(BIO_LockHFS("/"), 0u);
    EXPECT_EQ(LockFullDisk(&d, 0, 1), 0u);
    ASSERT_EQ(BIO_UnlockHFS("/"), 0u);
}

}  // namespace
}  // namespace volsvc
