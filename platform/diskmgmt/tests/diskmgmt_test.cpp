#include "diskmgmt/diskmgmt.h"

#include <gtest/gtest.h>

#include "simmac/json.h"
#include "testing/test_machine.h"

namespace plat {
namespace {

using plat::testing::TestMachine;

// Takes a CFTypeRef so that array elements can be passed without a cast. A null string, or one
// whose characters CFStringGetCStringPtr cannot expose directly, comes back as "", which fails a
// comparison instead of crashing.
std::string Text(CFTypeRef s) {
    const char* p =
        s ? CFStringGetCStringPtr(static_cast<CFStringRef>(s), kCFStringEncodingUTF8) : nullptr;
    return p ? p : "";
}

// Returns -1 when the key is absent, so a missing entry cannot pass for a stored 0. The dictionary
// must not be null. The number is borrowed from it, so only the temporary key is released.
int64_t Num(CFDictionaryRef d, const char* key) {
    CFStringRef k = CFStringCreateWithCString(nullptr, key, kCFStringEncodingUTF8);
    auto n = static_cast<CFNumberRef>(CFDictionaryGetValue(d, k));
    CFRelease(k);
    int64_t v = -1;
    if (n) {
        CFNumberGetValue(n, kCFNumberSInt64Type, &v);
    }
    return v;
}

// disk0: EFI and an APFS store holding container disk1 with the system.
class DmApfs : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!m_machine.AddGptDisk(0, 128, {{"EF00", 8, "EFI"}, {"AF0A", 0, ""}}, &why)) {
            ORV_TOOL_MISSING(why);
        }
        m_machine.WriteSystem(0, "disk1s1");
        // 52428800 bytes are 50 MiB in use and 1048576 are 1 MiB in reserve; the space and limit
        // tests below depend on both numbers. The volume order matters too, as the first test
        // takes element 0 to be the system volume.
        m_machine.WriteFile("disks/apfs.json", R"({"containers": [
            {"bsd_name": "disk1", "used": 52428800, "reserve": 1048576,
             "stores": [{"bsd_name": "disk0s2"}],
             "volumes": [{"bsd_name": "disk1s1", "name": "Macintosh HD"},
                         {"bsd_name": "disk1s2", "name": "Data"}]}]})");
        m_session = DASessionCreate(nullptr);
        m_manager.setDefaultDASession(m_session);
        m_store = DADiskCreateFromBSDName(nullptr, m_session, "disk0s2");
        // A fatal failure here skips the test body, but TearDown still runs, which is why it
        // checks its pointers for null.
        ASSERT_NE(m_store, nullptr);
        dm::ClearRequests();
    }
    void TearDown() override {
        if (m_store) {
            CFRelease(m_store);
        }
        // The manager gives up the session and drops undelivered messages before the fixture
        // releases its own reference.
        m_manager.done();
        if (m_session) {
            CFRelease(m_session);
        }
    }

    // Members are destroyed in reverse order, so the manager goes before the machine it reads
    // from, and the fake clock outlasts both.
    clock::ScopedFakeClock m_clock;
    TestMachine m_machine;
    DASessionRef m_session = nullptr;
    DMManager m_manager;
    DADiskRef m_store = nullptr;
};

TEST_F(DmApfs, ContainersVolumesAndTheRootDisk) {
    DMAPFS apfs(&m_manager);
    DADiskRef container = nullptr;
    ASSERT_EQ(apfs.containerForPhysicalStore(m_store, &container), 0);
    EXPECT_STREQ(DADiskGetBSDName(container), "disk1");
    // Starts as true so that the expected false can only come from the call having written it.
    bool fusion = true;
    EXPECT_EQ(apfs.isFusionContainer(container, &fusion), 0);
    EXPECT_FALSE(fusion);
    CFArrayRef vols = nullptr;
    ASSERT_EQ(apfs.volumesForContainer(container, &vols), 0);
    ASSERT_EQ(CFArrayGetCount(vols), 2);
    DMErr err = 1;
    // The disk passed in is borrowed from the array, so vols is released only after this call. The
    // point is "/" because SetUp put the system on disk1s1.
    CFStringRef point = m_manager.copyMountPointForDisk(
        static_cast<DADiskRef>(CFArrayGetValueAtIndex(vols, 0)), &err);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(Text(point), "/");
    CFRelease(point);
    CFRelease(vols);
    // Asks about the container rather than a volume: the root volume disk1s1 lies on disk1, so the
    // whole disk itself counts as the same one.
    EXPECT_TRUE(m_manager.isOnSameWholeDiskAsRoot(container, &err));

    DADiskRef efi = DADiskCreateFromBSDName(nullptr, m_session, "disk0s1");
    DADiskRef none = nullptr;
    EXPECT_EQ(apfs.containerForPhysicalStore(efi, &none), kDMErrNotFound);
    EXPECT_EQ(none, nullptr);
    CFRelease(efi);

    // The script is written after the same query has already succeeded, so this also shows that an
    // earlier answer is not kept.
    m_machine.WriteFile("run/diskmgmt.json", R"({"errors": {"isFusionContainer": -69808}})");
    EXPECT_EQ(apfs.isFusionContainer(container, &fusion), -69808);
    CFRelease(container);

    CFDictionaryRef info = nullptr;
    ASSERT_EQ(APFSExtendedSpaceInfo("disk1", &info), 0);
    // The outer dictionary is keyed by container name, and the entry is borrowed from it, so info
    // must stay alive until the last Num call.
    auto entry = static_cast<CFDictionaryRef>(CFDictionaryGetValue(info, CFSTR("disk1")));
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(Num(entry, "used"), 52428800);
    EXPECT_EQ(Num(entry, "reserve"), 1048576);
    EXPECT_GT(Num(entry, "size"), 100 << 20);
    CFRelease(info);
    // This function fails with a plain errno, not a DiskManagement code. By now info refers to a
    // released dictionary, so nothing after this may read or release it.
    EXPECT_EQ(APFSExtendedSpaceInfo("disk9", &info), ENOENT);
}

TEST_F(DmApfs, ResizeLimitsGivenOrComputed) {
    DMPartitionDisk pd(&m_manager);
    CFDictionaryRef info = nullptr;
    ASSERT_EQ(pd.getResizeLimits(m_store, &info), 0);
    // 52428800 + 1048576 = 53477376, which is exactly 51 MiB, so rounding up adds nothing here.
    EXPECT_EQ(Num(info, "MinNoFloor"), 51 << 20) << "used and reserve, in whole MiB";
    EXPECT_GT(Num(info, "Min"), Num(info, "MinNoFloor"));
    EXPECT_GE(Num(info, "Max"), Num(info, "Min"));
    CFRelease(info);

    // Neither 7000 nor 5000 is a multiple of 1 MiB, so getting them back unchanged shows that
    // given limits are neither rounded nor recomputed. The container list is empty, so there is no
    // usage left to compute from.
    m_machine.WriteFile("disks/apfs.json", R"({"containers": [], "limits":
        {"disk0s2": {"Min": 7000, "MinNoFloor": 5000}}})");
    ASSERT_EQ(pd.getResizeLimits(m_store, &info), 0);
    EXPECT_EQ(Num(info, "Min"), 7000);
    EXPECT_EQ(Num(info, "MinNoFloor"), 5000);
    CFRelease(info);
}

// Keeps what an asynchronous operation reports so that it can be compared afterwards. The started
// message is left to the empty base method.
struct Recorder : DMAsyncDelegate {
    void dmAsyncProgressForDisk(DADiskRef, bool, float percent) override {
        // Truncated to int so that scripted percentages compare exactly.
        progress.push_back(int(percent));
    }
    void dmAsyncMessageForDisk(DADiskRef, CFStringRef s, CFDictionaryRef) override {
        messages.push_back(Text(s));
    }
    void dmAsyncFinishedForDisk(DADiskRef, DMErr main, DMErr, CFDictionaryRef) override {
        done = true;
        result = main;
    }
    std::vector<int> progress;
    std::vector<std::string> messages;
    bool done = false;
    // 1 is neither success nor one of the negative codes used here, so it shows that no finish has
    // arrived.
    DMErr result = 1;
};

TEST_F(DmApfs, ResizesAreRefusedUnlessScripted) {
    DMAPFS apfs(&m_manager);
    Recorder r;
    // The manager keeps a bare pointer, so the recorder has to outlive message delivery; the loop
    // below runs until the finish for that reason.
    m_manager.setDelegate(&r);
    CFNumberRef size = nullptr;
    int64_t bytes = 64 << 20;
    size = CFNumberCreate(nullptr, kCFNumberSInt64Type, &bytes);
    const void* k[] = {CFSTR("ExplicitPhysicalStore")};
    const void* v[] = {kCFBooleanTrue};
    CFDictionaryRef options = CFDictionaryCreate(nullptr, k, v, 1, &kCFTypeDictionaryKeyCallBacks,
                                                 &kCFTypeDictionaryValueCallBacks);
    // With no script present the call itself is refused, yet it is still logged, which matters for
    // the count at the end.
    EXPECT_EQ(apfs.resizeContainer(m_store, size, nullptr, options), kDMErrUnsupported);

    m_machine.WriteFile("run/diskmgmt.json",
                        R"({"apfs_resize": [{"error": -69606, "progress": [20, 80],
                                            "messages": ["Resizing"]}]})");
    // Success here means only that the operation started. The scripted -69606 belongs to the
    // finish and reaches the delegate later.
    ASSERT_EQ(apfs.resizeContainer(m_store, size, nullptr, options), 0);
    EXPECT_FALSE(r.done) << "answers come on the run loop";
    // Each pass returns once a source has been handled, so several are needed: two progress
    // reports, one message and the finish. The limit of 10 keeps a finish that never comes from
    // hanging the test.
    for (int i = 0; i < 10 && !r.done; ++i) {
        CFRunLoopRunInMode(kCFRunLoopDefaultMode, 1, true);
    }
    EXPECT_TRUE(r.done);
    EXPECT_EQ(r.result, -69606);
    EXPECT_EQ(r.progress, (std::vector<int>{20, 80}));
    EXPECT_EQ(r.messages, std::vector<std::string>{"Resizing"});
    auto log = dm::Requests();
    // Entry 0 is the refused attempt and entry 1 the scripted one.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1].target, "disk0s2");
    EXPECT_EQ(log[1].size, bytes);
    EXPECT_NE(log[1].options.find("ExplicitPhysicalStore"), std::string::npos);
    CFRelease(options);
    CFRelease(size);
}

TEST(DmCoreStorage, GroupsAndVolumesFromTheRegistry) {
    TestMachine machine;
    std::string why;
    if (!machine.AddGptDisk(0, 64, {{"EF00", 8, "EFI"}, {"AF05", 0, "Macintosh HD"}}, &why) ||
        !machine.AddGptDisk(1, 32, {}, &why)) {
        ORV_TOOL_MISSING(why);
    }
    // Properties are given per partition number, so "2" describes disk0s2. The physical volume
    // here and the logical volume on disk1 are tied together only by both naming LVG-1.
    machine.WriteFile("disks/disk0.json", R"({"partitions": {"2": {"CoreStorage": true,
        "com.apple.corestorage.pv.uuid": "PV-1", "com.apple.corestorage.lvg.uuid": "LVG-1",
        "com.apple.corestorage.lvg.name": "Macintosh HD"}}})");
    machine.WriteFile("disks/disk1.json", R"({"model": "Macintosh HD", "media": {
        "CoreStorage": true, "UUID": "LV-1", "CoreStorage LVG UUID": "LVG-1"}})");
    DASessionRef session = DASessionCreate(nullptr);
    DMManager manager;
    manager.setDefaultDASession(session);
    DMCoreStorage cs(&manager);

    DADiskRef lv = nullptr, pv = nullptr;
    ASSERT_EQ(cs.copyDiskForLogicalVolume(CFSTR("LV-1"), &lv), 0);
    EXPECT_STREQ(DADiskGetBSDName(lv), "disk1");
    ASSERT_EQ(cs.copyDiskForPhysicalVolume(CFSTR("PV-1"), &pv), 0);
    EXPECT_STREQ(DADiskGetBSDName(pv), "disk0s2");
    CFArrayRef groups = nullptr;
    ASSERT_EQ(cs.logicalVolumeGroups(&groups), 0);
    // Two devices name LVG-1, but the group must be listed once.
    ASSERT_EQ(CFArrayGetCount(groups), 1);
    EXPECT_EQ(Text(CFArrayGetValueAtIndex(groups, 0)), "LVG-1");
    CFRelease(groups);
    CFStringRef name = nullptr;
    ASSERT_EQ(cs.nameForLogicalVolumeGroup(CFSTR("LVG-1"), &name), 0);
    EXPECT_EQ(Text(name), "Macintosh HD");
    CFRelease(name);
    CFDictionaryRef lvs = nullptr;
    ASSERT_EQ(cs.logicalVolumesForLogicalVolumeGroup(CFSTR("LVG-1"), &lvs), 0);
    // The inner arrays and dictionaries are borrowed from lvs, so it is released after the last
    // look at them. LVUUID is itself an array, even for a single volume.
    auto infos = static_cast<CFArrayRef>(CFDictionaryGetValue(lvs, CFSTR("LVInfoDictionaries")));
    ASSERT_EQ(CFArrayGetCount(infos), 1);
    auto ids = static_cast<CFArrayRef>(CFDictionaryGetValue(
        static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(infos, 0)), CFSTR("LVUUID")));
    EXPECT_EQ(Text(CFArrayGetValueAtIndex(ids, 0)), "LV-1");
    CFRelease(lvs);

    DMPartitionDisk pd(&manager);
    CFDictionaryRef limits = nullptr;
    ASSERT_EQ(pd.getResizeLimitsForCoreStorageLogicalVolume(lv, pv, &limits), 0);
    // No volume use is recorded for disk1, so the fixed 64 MiB is the whole answer.
    EXPECT_EQ(Num(limits, "MinForCSResizeStack"), 64 << 20);
    CFRelease(limits);

    int64_t bytes = 40 << 20;
    CFNumberRef size = CFNumberCreate(nullptr, kCFNumberSInt64Type, &bytes);
    // The null map and options do not count as bad arguments; the refusal is the one for an
    // unsupported operation.
    EXPECT_EQ(
        cs.resizeLogicalAndPhysicalStackForLogicalVolume(CFSTR("LV-1"), size, nullptr, nullptr),
        kDMErrUnsupported);
    CFRelease(size);
    uint64_t delta = 0;
    EXPECT_EQ(CoreStorageCalcMinResizeDeltaForPhysicalVolume(CFSTR("PV-1"), &delta),
              kDMErrUnsupported);
    CFRelease(lv);
    CFRelease(pv);
    manager.done();
    CFRelease(session);
}

// The boot preference over the sample machine: disk0s2 the running system,
// disk1s1 (USBDISK) mounted on /Volumes/USBDISK, disk0s1 (EFI) unmounted.
TEST(DmBootPreference, RecordsTheStartUpOnlyForAMountedVolumeAndItsFolder) {
    TestMachine machine;
    std::string why;
    if (!machine.UseSampleDisks(&why)) {
        ORV_TOOL_MISSING(why);
    }
    DASessionRef session = DASessionCreate(nullptr);
    DMManager manager;
    manager.setDefaultDASession(session);
    dm::ClearRequests();
    // CopyDisk makes disks of the default session, so the session has to be set before this.
    DADiskRef usb = manager.CopyDisk("disk1s1");
    DADiskRef efi = manager.CopyDisk("disk0s1");
    ASSERT_NE(usb, nullptr);
    ASSERT_NE(efi, nullptr);
    CFStringRef usb_folder = CFSTR("/Volumes/USBDISK/System/Library/CoreServices");

    // The path with ".." begins with the volume's mount point but resolves to
    // /Volumes/Other/System, so comparing prefixes alone would wrongly accept it.
    struct {
        const char* what;
        DADiskRef disk;
        CFStringRef folder;
        bool os9;
        DMErr want;
    } refused[] = {
        {"no disk", nullptr, usb_folder, false, kDMErrNotFound},
        {"not mounted", efi, CFSTR("/Volumes/EFI/System/Library/CoreServices"), false,
         kDMErrNotFound},
        {"folder on another volume", usb, CFSTR("/System/Library/CoreServices"), false,
         kDMErrBadArgument},
        {"folder leaving the volume", usb, CFSTR("/Volumes/USBDISK/../Other/System"), false,
         kDMErrBadArgument},
        {"no folder", usb, nullptr, false, kDMErrBadArgument},
        {"OS 9", usb, usb_folder, true, kDMErrUnsupported},
    };
    for (const auto& c : refused) {
        EXPECT_EQ(manager.setDiskForBootPreference(c.disk, c.folder, c.os9), c.want) << c.what;
    }
    EXPECT_FALSE(machine.Exists("run/boot.json")) << "a refusal selects nothing";

    machine.WriteFile("run/diskmgmt.json", R"({"errors": {"setDiskForBootPreference": -69877}})");
    EXPECT_EQ(manager.setDiskForBootPreference(usb, usb_folder, false), -69877);
    // Clears the scripted failure; otherwise the call below would return -69877 again and write no
    // record.
    machine.WriteFile("run/diskmgmt.json", "{}");

    ASSERT_EQ(manager.setDiskForBootPreference(usb, usb_folder, false), 0);
    auto boot = json::Parse(machine.ReadFile("run/boot.json"), nullptr);
    ASSERT_TRUE(boot && boot->IsObject());
    EXPECT_EQ(boot->Find("folder")->AsString(), "/Volumes/USBDISK/System/Library/CoreServices");
    EXPECT_EQ(boot->Find("device")->AsString(), "disk1s1");
    EXPECT_EQ(boot->Find("volume")->AsString(), "USBDISK");
    EXPECT_TRUE(boot->Find("setBoot")->AsBool());
    EXPECT_FALSE(boot->Find("nextonly")->AsBool()) << "a preference lasts";
    EXPECT_EQ(boot->Find("by")->AsString(), "DiskManagement");

    auto requests = dm::Requests();
    // Six refusals, one scripted failure and one success make 8: a call is logged whatever its
    // outcome, even with a null disk.
    ASSERT_EQ(requests.size(), 8u);
    EXPECT_EQ(requests.back().operation, "boot_preference");
    EXPECT_EQ(requests.back().target, "disk1s1");
    EXPECT_EQ(requests.back().options,
              "folder=/Volumes/USBDISK/System/Library/CoreServices;isOS9=0;");
    CFRelease(usb);
    CFRelease(efi);
    manager.done();
    CFRelease(session);
}

// disk0: the system and its recovery volume; disk1: another Apple boot
// partition that is not the system's.
TEST(DmRecovery, TheRecoveryVolumeIsTheAppleBootPartitionOfTheSystemsDisk) {
    TestMachine machine;
    std::string why;
    if (!machine.AddGptDisk(0, 64, {{"AF00", 32, "macOS"}, {"AB00", 0, "Recovery HD"}}, &why) ||
        !machine.AddGptDisk(1, 64, {{"AB00", 16, "Other Recovery"}, {"AF00", 0, "Data"}}, &why)) {
        ORV_TOOL_MISSING(why);
    }
    machine.WriteSystem(0, "disk0s1");
    DASessionRef session = DASessionCreate(nullptr);
    DMManager manager;
    ASSERT_TRUE(manager.respondsToSelector("copyRecoveryDiskForDisk:error:"));
    DMErr error = 1;
    EXPECT_EQ(manager.copyRecoveryDiskForDisk(nullptr, &error), nullptr);
    EXPECT_EQ(error, kDMErrBadArgument) << "no session yet";
    manager.setDefaultDASession(session);

    // Covers asking by the system's partition, by the whole disk, and by a partition that follows
    // the boot partition, so a search that only looked onward from the disk asked about would fail
    // the last case.
    struct Case {
        const char* asked;
        const char* found;  // null: none
    } cases[] = {{"disk0s1", "disk0s2"}, {"disk0", "disk0s2"}, {"disk1s2", "disk1s1"}};
    for (const Case& c : cases) {
        DADiskRef disk = DADiskCreateFromBSDName(nullptr, session, c.asked);
        ASSERT_NE(disk, nullptr) << c.asked;
        DADiskRef recovery = manager.copyRecoveryDiskForDisk(disk, &error);
        ASSERT_NE(recovery, nullptr) << c.asked;
        EXPECT_STREQ(DADiskGetBSDName(recovery), c.found);
        EXPECT_EQ(error, 0);
        CFRelease(recovery);
        CFRelease(disk);
    }

    // A disk without one, a scripted failure, a framework without the call.
    ASSERT_TRUE(machine.AddGptDisk(2, 16, {{"AF00", 0, "Plain"}}, &why)) << why;
    DADiskRef plain = DADiskCreateFromBSDName(nullptr, session, "disk2s1");
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(manager.copyRecoveryDiskForDisk(plain, &error), nullptr);
    EXPECT_EQ(error, kDMErrNotFound);
    DADiskRef system = DADiskCreateFromBSDName(nullptr, session, "disk0s1");
    // The two keys are spelled differently: "errors" takes the selector's first part, "missing"
    // the full selector with its colons. They also act separately, since the call still returns
    // its scripted code while respondsToSelector denies it.
    machine.WriteFile("run/diskmgmt.json", R"({"errors": {"copyRecoveryDiskForDisk": -69845},
                                               "missing": ["copyRecoveryDiskForDisk:error:"]})");
    EXPECT_EQ(manager.copyRecoveryDiskForDisk(system, &error), nullptr);
    EXPECT_EQ(error, -69845);
    EXPECT_FALSE(manager.respondsToSelector("copyRecoveryDiskForDisk:error:"));
    EXPECT_TRUE(manager.respondsToSelector("setDiskForBootPreference:atFolderLocation:isOS9:"));
    CFRelease(system);
    CFRelease(plain);
    manager.done();
    CFRelease(session);
}

// The booter is the system's Apple boot partition too; its failures are
// scripted apart from the recovery query's.
TEST(DmRecovery, TheBooterDiskIsTheAppleBootPartitionOfTheSystemsDisk) {
    TestMachine machine;
    std::string why;
    if (!machine.AddGptDisk(0, 64, {{"AF00", 32, "macOS"}, {"AB00", 0, "Recovery HD"}}, &why) ||
        !machine.AddGptDisk(1, 16, {{"AF00", 0, "Plain"}}, &why)) {
        ORV_TOOL_MISSING(why);
    }
    DASessionRef session = DASessionCreate(nullptr);
    DMManager manager;
    // These disks come straight from the session while the manager has none, so the bad argument
    // below is due to the missing default session alone, not to a null disk.
    DADiskRef system = DADiskCreateFromBSDName(nullptr, session, "disk0s1");
    DADiskRef plain = DADiskCreateFromBSDName(nullptr, session, "disk1s1");
    ASSERT_NE(system, nullptr);
    ASSERT_NE(plain, nullptr);
    DMErr error = 1;
    EXPECT_EQ(manager.copyBooterDiskForDisk(system, &error), nullptr);
    EXPECT_EQ(error, kDMErrBadArgument) << "no session yet";
    manager.setDefaultDASession(session);
    ASSERT_TRUE(manager.respondsToSelector("copyBooterDiskForDisk:error:"));

    DADiskRef booter = manager.copyBooterDiskForDisk(system, &error);
    ASSERT_NE(booter, nullptr);
    EXPECT_STREQ(DADiskGetBSDName(booter), "disk0s2");
    EXPECT_EQ(error, 0);
    CFRelease(booter);
    // disk0 does have an Apple boot partition, so a null here shows that the search stays on the
    // disk asked about.
    EXPECT_EQ(manager.copyBooterDiskForDisk(plain, &error), nullptr);
    EXPECT_EQ(error, kDMErrNotFound);

    machine.WriteFile("run/diskmgmt.json", R"({"errors": {"copyBooterDiskForDisk": -69845},
                                               "missing": ["copyBooterDiskForDisk:error:"]})");
    EXPECT_EQ(manager.copyBooterDiskForDisk(system, &error), nullptr);
    EXPECT_EQ(error, -69845);
    EXPECT_FALSE(manager.respondsToSelector("copyBooterDiskForDisk:error:"));
    DADiskRef recovery = manager.copyRecoveryDiskForDisk(system, &error);
    ASSERT_NE(recovery, nullptr) << "the recovery query is not scripted to fail";
    CFRelease(recovery);
    CFRelease(plain);
    CFRelease(system);
    manager.done();
    CFRelease(session);
}

}  // namespace
}  // namespace plat
