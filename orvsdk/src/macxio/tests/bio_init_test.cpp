/*
 * Checks which disks the layer protects under System Integrity Protection for several layouts of
 * the system volume, and that stopping the layer leaves nothing behind. Each test lays out its
 * disks first, then starts the layer with the protection setting and, where needed, the name of
 * the system volume, and last asks about disks by name.
 */
#include "macxio/bio_init.h"

#include <gtest/gtest.h>

#include <set>

#include "iokit/iokit.h"
#include "macxio/bio_lock.h"
#include "macxio/bio_sysinfo.h"
#include "volsvc_fixture.h"

namespace volsvc {
namespace {

// Asks about disk0 to disk9 only; a disk numbered higher would not show up. The set makes the
// comparison independent of order and prints the whole answer on failure.
std::set<std::string> Protected() {
    std::set<std::string> out;
    for (int n = 0; n < 10; ++n) {
        std::string name = "disk" + std::to_string(n);
        if (BIO_IsSipProtectedDrive(name.c_str())) {
            out.insert(name);
        }
    }
    return out;
}

class Init : public VolsvcTest {};

TEST_F(Init, SipOffProtectsNothing) {
    if (!UseSample()) {
        return;
    }
    Start(kSipOff);
    EXPECT_TRUE(Protected().empty());
    EXPECT_EQ(TRASct, 127u);
    EXPECT_NE(TRA, nullptr);
}

TEST_F(Init, SipOnProtectsTheSystemDisk) {
    if (!UseSample()) {
        return;
    }
    Start(kSipOn);
    EXPECT_EQ(Protected(), std::set<std::string>{"disk0"});
    dprms_ system = Drive(0), external = Drive(1);
    EXPECT_TRUE(BIO_IsSIPDisk(&system));
    EXPECT_FALSE(BIO_IsSIPDisk(&external));
    // The drive parameters carry the protection as a read-only flag, so code that holds only a
    // dprms_ sees it as well.
    EXPECT_TRUE(system.flags & kDprmsReadOnly);
    EXPECT_FALSE(external.flags & kDprmsReadOnly);
}

TEST_F(Init, SipOnProtectsTheDisksUnderACoreStorageSystem) {
    std::string why;
    if (!m_machine.AddGptDisk(0, 64, {{"EF00", 8, "EFI"}, {"AF05", 0, "Macintosh HD"}}, &why) ||
        !m_machine.AddGptDisk(2, 16, {{"AF00", 0, "Other"}}, &why)) {
        ORV_TOOL_MISSING(why);
    }
    // The system runs from the logical volume disk1. Its group LVG-1 is also named by the physical
    // volume disk0s2, so protection passes on to disk0. Nothing ties disk2 to that group, and it
    // stays writable.
    m_machine.WriteFile("disks/disk0.json", R"({"partitions": {"2": {"CoreStorage": true,
        "com.apple.corestorage.pv.uuid": "PV-1", "com.apple.corestorage.lvg.uuid": "LVG-1"}}})");
    m_machine.WriteFile("disks/disk1.img", std::string(16 << 20, '\0'));
    m_machine.WriteFile("disks/disk1.json", R"({"media": {"CoreStorage": true, "UUID": "LV-1",
        "CoreStorage LVG UUID": "LVG-1", "Content": "Apple_HFS"}})");
    Start(kSipOn, "disk1");
    EXPECT_EQ(Protected(), (std::set<std::string>{"disk0", "disk1"}));
}

TEST_F(Init, SipOnProtectsTheStoresUnderAnApfsSystem) {
    std::string why;
    if (!m_machine.AddGptDisk(0, 64, {{"EF00", 8, "EFI"}, {"AF0A", 0, ""}}, &why) ||
        !m_machine.AddGptDisk(1, 16, {{"AF00", 0, "External"}}, &why)) {
        ORV_TOOL_MISSING(why);
    }
    // The volume disk2s1 lives in container disk2, whose store is disk0s2: following that chain
    // protects disk2 and disk0 but not the external disk1.
    m_machine.WriteFile("disks/apfs.json", R"({"containers": [{"bsd_name": "disk2",
        "stores": [{"bsd_name": "disk0s2"}], "volumes": [{"bsd_name": "disk2s1"}]}]})");
    Start(kSipOn, "disk2s1");
    // The call consumes the matching dictionary, so only the returned service needs a release.
    plat::io_service_t apfs = plat::IOServiceGetMatchingService(
        plat::kIOMainPortDefault, plat::IOServiceMatching("AppleAPFSVolume"));
    if (apfs) {
        plat::IOObjectRelease(apfs);
        EXPECT_EQ(Protected(), (std::set<std::string>{"disk0", "disk2"}));
    } else {
        // Without APFS media in the IORegistry the system's volume cannot be
        // told apart: every disk is protected rather than none.
        EXPECT_EQ(Protected(), (std::set<std::string>{"disk0", "disk1"}));
    }
}

TEST_F(Init, UnknownSystemDiskProtectsEveryDisk) {
    if (!UseSample()) {
        return;
    }
    // The named volume is on neither sample disk, so the answer widens to both.
    Start(kSipOn, "disk7s7");
    EXPECT_EQ(Protected(), (std::set<std::string>{"disk0", "disk1"}));
}

TEST_F(Init, StartAndStopLeaveNoSessionOrClaim) {
    if (!UseSample()) {
        return;
    }
    Start(kSipOff);
    EXPECT_EQ(plat::da::LiveSessionCount(), 1u);
    plat::CFDictionaryRef handle = nullptr;
    ASSERT_EQ(LockForWrite("/dev/disk0s3", 0, &handle), 0u);
    dprms_ usb = Drive(1);
    // The two locks report success differently: LockFullDisk returns 1, LockForWrite returns 0.
    ASSERT_EQ(LockFullDisk(&usb, 0, 1), 1u);
    EXPECT_EQ(plat::da::Claims().size(), 2u);
    UnlockFullDisk(&usb, 1);
    Unlock(handle);
    EXPECT_TRUE(plat::da::Claims().empty());
    Stop();
    EXPECT_EQ(plat::da::LiveSessionCount(), 0u);
    // The layer's globals are null after a stop, so a pointer taken from them must not be used
    // across one.
    EXPECT_EQ(DASession, nullptr);
    EXPECT_EQ(LockedDisks, nullptr);
    EXPECT_EQ(DrivesInfo[1], nullptr);

    // A lock left recorded is dropped with the layer; its claim ends with
    // the session.
    Start(kSipOff);
    // Left locked on purpose. This second start also shows that the layer can be started again in
    // the same process.
    ASSERT_EQ(LockForWrite("/dev/disk1s1", 0, &handle), 0u);
    EXPECT_EQ(plat::da::Claims(), std::vector<std::string>{"disk1s1"});
    Stop();
    EXPECT_TRUE(plat::da::Claims().empty());
    EXPECT_EQ(plat::da::LiveSessionCount(), 0u);
}

}  // namespace
}  // namespace volsvc
