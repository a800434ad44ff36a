// SystemInfo over the simulated Mac: the environment, the root device, the
// applications' bundles and the CoreStorage groups of the IORegistry; and
// the IORegistry wrappers' ownership.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/iokit_object.h"
#include "app/system_info.h"
#include "testing/test_machine.h"
#include "testing/tools.h"

namespace {

using app::SystemInfo;
using Kind = app::SystemInfo::SoftwareKind;
using plat::testing::ScopedEnv;

// Sets up an environment variable or the files of a simulated Mac, then checks what SystemInfo
// reports from them. The software tests write application bundles and read their versions back.
// The registry tests share a fixture with three disks: JSON files written beside the disks give
// partitions and media their CoreStorage properties, and the queries must join these into volume
// groups. The fixture also compares the number of live IORegistry objects before and after each
// test, so a handle that a query or wrapper fails to release makes the test fail.
TEST(SystemInfoEnvironment, InstallerEnvironmentFromTheVariable) {
    const struct {
        const char* value;
        bool expected;
    } cases[] = {{"1", true},   {"YES", true}, {"true", true},  {"  +007", true},
                 {"y", true},   {"0", false},  {"NO", false},   {"", false},
                 {"-0", false}, {" x", false}, {"false", false}};
    // "  +007" is true because blanks, the sign and leading zeros are passed over until the 7,
    // while "-0" has no digit but zero. Otherwise the first letter decides: "y" is enough, and "
    // x" is false.
    for (const auto& c : cases) {
        ScopedEnv env("__OSINSTALL_ENVIRONMENT", c.value);
        EXPECT_EQ(SystemInfo::isOSInstallEnvironment(), c.expected) << "'" << c.value << "'";
    }
    ::unsetenv("__OSINSTALL_ENVIRONMENT");
    // An unset variable must read as false, just like one set to an empty text.
    EXPECT_FALSE(SystemInfo::isOSInstallEnvironment());
}

TEST(SystemInfoSoftware, KindsInOrderWithTheirTexts) {
    const auto& all = SystemInfo::allSoftwareKinds();
    ASSERT_EQ(all.size(), 11u);
    const char* raws[] = {"AcronisTrueImage", "Backblaze",  "CarbonCopyCloner", "Carbonite",
                          "ChronoSync",       "Crashplan",  "DataBackup",       "Dropbox",
                          "ParallelsDesktop", "SuperDuper", "VMwareFusion"};
    // The numeric values run from 0 in list order, and each raw text must lead back to its kind. A
    // kind added in the middle shifts all later numbers.
    for (size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(uint8_t(all[i]), i);
        EXPECT_STREQ(SystemInfo::rawValue(all[i]), raws[i]);
        EXPECT_EQ(SystemInfo::softwareKindFromRawValue(raws[i]), all[i]);
    }
    EXPECT_STREQ(SystemInfo::description(Kind::SuperDuper), "SuperDuper!");
    EXPECT_STREQ(SystemInfo::description(Kind::AcronisTrueImage), "Acronis True Image");
    EXPECT_EQ(SystemInfo::appPath(Kind::Backblaze), "/Library/Backblaze.bzpkg/bzbmenu.app");
    EXPECT_EQ(SystemInfo::appPath(Kind::Crashplan), "/Applications/CrashPlan.app");
    // The lookup is exact: neither a trailing blank nor another case is forgiven.
    EXPECT_EQ(SystemInfo::softwareKindFromRawValue("Dropbox "), std::nullopt);
    EXPECT_EQ(SystemInfo::softwareKindFromRawValue("dropbox"), std::nullopt);
}

// The entries go in unescaped, so callers must pass well-formed plist elements.
std::string InfoPlist(const std::string& entries) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\"><dict>" +
           entries + "</dict></plist>\n";
}

TEST(SystemInfoSoftware, InstalledVersionFromTheBundle) {
    plat::testing::TestMachine machine;
    // Run before any bundle is written, so that the versions found later can only come from the
    // files below.
    for (Kind k : SystemInfo::allSoftwareKinds()) {
        EXPECT_EQ(SystemInfo::installedVersion(k), std::nullopt) << SystemInfo::rawValue(k);
    }
    // Paths are relative to the machine's folder, where "root" holds the Mac's file system:
    // appPath's "/Applications/Dropbox.app" is "root/Applications/Dropbox.app" here.
    machine.WriteFile(
        "root/Applications/Dropbox.app/Contents/Info.plist",
        InfoPlist("<key>CFBundleShortVersionString</key><string>191.4.4995</string>"));
    machine.WriteFile("root/Library/Backblaze.bzpkg/bzbmenu.app/Contents/Info.plist",
                      InfoPlist("<key>CFBundleShortVersionString</key><string>9.0.1</string>"));
    // A number where the text belongs, and no such key at all.
    machine.WriteFile("root/Applications/SuperDuper!.app/Contents/Info.plist",
                      InfoPlist("<key>CFBundleShortVersionString</key><real>3.8</real>"));
    // CFBundleVersion must not stand in for the missing short version.
    machine.WriteFile("root/Applications/ChronoSync.app/Contents/Info.plist",
                      InfoPlist("<key>CFBundleVersion</key><string>11</string>"));
    // A folder that holds no information dictionary, and a damaged one.
    machine.WriteFile("root/Applications/Carbonite.app/Contents/MacOS/x", "");
    machine.WriteFile("root/Applications/VMware Fusion.app/Contents/Info.plist", "<plist>");
    EXPECT_EQ(SystemInfo::installedVersion(Kind::Dropbox), "191.4.4995");
    EXPECT_EQ(SystemInfo::installedVersion(Kind::Backblaze), "9.0.1");
    EXPECT_EQ(SystemInfo::installedVersion(Kind::SuperDuper), std::nullopt);
    EXPECT_EQ(SystemInfo::installedVersion(Kind::ChronoSync), std::nullopt);
    EXPECT_EQ(SystemInfo::installedVersion(Kind::Carbonite), std::nullopt);
    EXPECT_EQ(SystemInfo::installedVersion(Kind::VMwareFusion), std::nullopt);
    EXPECT_EQ(SystemInfo::installedVersion(Kind::ParallelsDesktop), std::nullopt);
}

// disk0 has three partitions, disk1 two and disk2 none. The first two hold the physical volumes,
// and disk2 plays the logical volume.
class SystemInfoRegistry : public ::testing::Test {
protected:
    void SetUp() override {
        // Counted before anything else, as the baseline that TearDown and the wrapper test compare
        // with.
        m_objects = plat::iokit::LiveObjectCount();
        std::string why;
        // The chain stops at the first disk that cannot be made, so the reason reported is that
        // disk's own.
        if (!m_machine.AddGptDisk(
                0, 64, {{"EF00", 8, "EFI"}, {"AF00", 24, "Macintosh HD"}, {"AF05", 0, "PV"}},
                &why) ||
            !m_machine.AddGptDisk(1, 32, {{"EF00", 8, "EFI"}, {"AF05", 0, "PV"}}, &why) ||
            !m_machine.AddGptDisk(2, 32, {}, &why)) {
            ORV_TOOL_MISSING(why);
        }
    }
    void TearDown() override {
        // Every handle the wrappers took was released.
        EXPECT_EQ(plat::iokit::LiveObjectCount(), m_objects);
    }
    // A physical volume of group `group` on partition `part` of disk `n`.
    static std::string Pv(const std::string& part, const std::string& uuid,
                          const std::string& group) {
        // Gives one member of a JSON object, not a whole object: the caller adds the braces and
        // joins several with ", ". The disk is set by the file the text goes into, so "3" in
        // disk0.json means disk0s3.
        return "\"" + part + "\": {\"com.apple.corestorage.pv.uuid\": \"" + uuid +
               "\", \"com.apple.corestorage.lvg.uuid\": \"" + group + "\"}";
    }
    // Marks the whole of disk2 as a logical volume. Its group UUID is what ties it to the physical
    // volumes, and the group's encrypted flag is expected to come from here. Writing disk2.json
    // again replaces these properties.
    void LogicalVolume(const std::string& group, bool encrypted) {
        m_machine.WriteFile("disks/disk2.json",
                            R"({"media": {"CoreStorage": true, "CoreStorage LVG UUID": ")" + group +
                                R"(", "CoreStorage Encrypted": )" + (encrypted ? "true" : "false") +
                                "}}");
    }

    plat::testing::TestMachine m_machine;
    size_t m_objects = 0;
};

TEST_F(SystemInfoRegistry, RootDeviceIsTheMountedFromName) {
    EXPECT_EQ(SystemInfo::rootDevice(), "/dev/disk0s2");
    // The answer must change within the same process, so rootDevice may not remember its first
    // result.
    m_machine.WriteSystem(0, "disk1s2");
    EXPECT_EQ(SystemInfo::rootDevice(), "/dev/disk1s2");
}

// The AF05 partitions exist here but carry no CoreStorage properties; the partition type alone
// makes no group.
TEST_F(SystemInfoRegistry, NoCoreStorageGivesNoGroups) {
    EXPECT_TRUE(SystemInfo::CoreStorage::physicalVolumes().empty());
}

TEST_F(SystemInfoRegistry, AGroupOnTwoInternalDisksPassesTheCheck) {
    // The shared "LVG-1" joins partition 3 of disk0 and partition 2 of disk1 into one group. It
    // passes the check because its members are internal and sit on two different disks.
    m_machine.WriteFile("disks/disk0.json", "{\"partitions\": {" + Pv("3", "PV-0", "LVG-1") + "}}");
    m_machine.WriteFile("disks/disk1.json", "{\"partitions\": {" + Pv("2", "PV-1", "LVG-1") + "}}");
    LogicalVolume("LVG-1", true);
    const auto groups = SystemInfo::CoreStorage::physicalVolumes();
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].uuid, "LVG-1");
    EXPECT_TRUE(groups[0].encrypted);
    ASSERT_EQ(groups[0].physicalVolumes.size(), 2u);
    EXPECT_EQ(groups[0].physicalVolumes[0].bsdName, "disk0s3");
    EXPECT_EQ(groups[0].physicalVolumes[0].uuid, "PV-0");
    EXPECT_EQ(groups[0].physicalVolumes[1].bsdName, "disk1s2");
    EXPECT_EQ(groups[0].physicalVolumes[1].uuid, "PV-1");
    EXPECT_TRUE(SystemInfo::CoreStorage::checkVolumeGroup(groups[0]));
}

TEST_F(SystemInfoRegistry, AnExternalMemberOrOneDiskFailsTheCheck) {
    m_machine.WriteFile("disks/disk0.json", "{\"partitions\": {" + Pv("3", "PV-0", "LVG-1") + "}}");
    // The external disk does not keep its volume out of the group: two members are still listed,
    // and only checkVolumeGroup turns the group down.
    m_machine.WriteFile("disks/disk1.json", "{\"internal\": false, \"partitions\": {" +
                                                Pv("2", "PV-1", "LVG-1") + "}}");
    LogicalVolume("LVG-1", false);
    auto groups = SystemInfo::CoreStorage::physicalVolumes();
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_FALSE(groups[0].encrypted);
    ASSERT_EQ(groups[0].physicalVolumes.size(), 2u);
    EXPECT_FALSE(SystemInfo::CoreStorage::checkVolumeGroup(groups[0]));

    // Both members on disk0: one unit.
    m_machine.WriteFile("disks/disk0.json", "{\"partitions\": {" + Pv("2", "PV-A", "LVG-1") + ", " +
                                                Pv("3", "PV-B", "LVG-1") + "}}");
    // Takes away disk1's volume and its external mark, so that only the shared disk0 can fail the
    // second check. The logical volume on disk2 stays as written above.
    m_machine.WriteFile("disks/disk1.json", "{}");
    groups = SystemInfo::CoreStorage::physicalVolumes();
    ASSERT_EQ(groups.size(), 1u);
    ASSERT_EQ(groups[0].physicalVolumes.size(), 2u);
    EXPECT_FALSE(SystemInfo::CoreStorage::checkVolumeGroup(groups[0]));

    // Names that find no service: false.
    const SystemInfo::CoreStorage::VolumeGroup gone{"LVG-9", {{"disk7s2", "X"}, {"disk8s2", "Y"}}};
    EXPECT_FALSE(SystemInfo::CoreStorage::checkVolumeGroup(gone));
}

TEST_F(SystemInfoRegistry, MembersWithoutTheirUuidOrOfAnotherGroupAreLeftOut) {
    // The physical volume of another group, and one without its own UUID.
    m_machine.WriteFile("disks/disk0.json",
                        "{\"partitions\": {" + Pv("3", "PV-0", "LVG-2") +
                            ", \"2\": {\"com.apple.corestorage.lvg.uuid\": \"LVG-1\"}}}");
    // LVG-1 now has a logical volume, but its only candidate, disk0s2, lacks a UUID of its own.
    // disk0s3 is complete but belongs to LVG-2, which has no logical volume. A group left without
    // members is not listed at all.
    LogicalVolume("LVG-1", false);
    EXPECT_TRUE(SystemInfo::CoreStorage::physicalVolumes().empty());
    // A logical volume without its group's UUID is no entry either.
    m_machine.WriteFile("disks/disk0.json", "{\"partitions\": {" + Pv("3", "PV-0", "LVG-1") + "}}");
    // Now the physical volume is complete and it is the logical side that lacks the UUID to join
    // on.
    m_machine.WriteFile("disks/disk2.json", R"({"media": {"CoreStorage": true}})");
    EXPECT_TRUE(SystemInfo::CoreStorage::physicalVolumes().empty());
}

TEST_F(SystemInfoRegistry, WrappersOwnTheirHandles) {
    EXPECT_FALSE(app::IOKit::Object::fromRawValue(0));
    EXPECT_FALSE(app::IOKit::Object::withBSDName("disk9"));
    {
        auto media = app::IOKit::Object::withBSDName("disk0s2");
        ASSERT_TRUE(media);
        // One wrapper holds one handle. The property reads below must leave none behind, or the
        // later count of two would be off.
        EXPECT_EQ(plat::iokit::LiveObjectCount(), m_objects + 1);
        EXPECT_EQ(media->className(), "IOMedia");
        EXPECT_EQ(media->stringProperty(kIOBSDNameKey), "disk0s2");
        EXPECT_EQ(media->integerProperty(kIOBSDUnitKey), 0);
        EXPECT_EQ(media->boolProperty(kIOMediaWholeKey), false);
        // Of the wrong type, or missing: absent.
        EXPECT_FALSE(media->property(kIOBSDNameKey, plat::CFNumberGetTypeID()));
        EXPECT_FALSE(media->stringProperty("No Such Key"));
        // Found on an ancestor, not on the media itself.
        EXPECT_FALSE(
            media->property(kIOPropertyProtocolCharacteristicsKey, plat::CFDictionaryGetTypeID()));
        EXPECT_TRUE(media->searchProperty(kIOPropertyProtocolCharacteristicsKey,
                                          plat::CFDictionaryGetTypeID()));
        auto parent = media->parent();
        ASSERT_TRUE(parent);
        // The move hands over the handle and leaves 0 in the source, so it is released once, not
        // twice. The two live objects counted below are media and moved; the emptied parent adds
        // none.
        auto moved = std::move(*parent);
        EXPECT_EQ(parent->rawValue(), 0u);
        EXPECT_EQ(plat::iokit::LiveObjectCount(), m_objects + 2);
        // With true the iterator climbs through all ancestors, so it must reach the whole disk
        // disk0; with false, further down, it gives the single direct parent only.
        auto up = app::IOKit::Iterator::parentsOf(media->rawValue(), true);
        ASSERT_TRUE(up);
        size_t ancestors = 0;
        bool whole = false;
        while (auto p = up->next()) {
            ++ancestors;
            whole = whole || p->stringProperty(kIOBSDNameKey) == "disk0";
        }
        EXPECT_TRUE(whole);
        EXPECT_GE(ancestors, 3u);
        auto direct = app::IOKit::Iterator::parentsOf(media->rawValue(), false);
        ASSERT_TRUE(direct);
        size_t parents = 0;
        while (auto p = direct->next()) {
            ++parents;
        }
        EXPECT_EQ(parents, 1u);
        auto all = app::IOKit::Iterator::matching(kIOMediaClass);
        ASSERT_TRUE(all);
        size_t count = 0;
        while (auto m = all->next()) {
            ++count;
        }
        // disk0 gives 1 + 3, disk1 gives 1 + 2 and disk2 gives 1.
        EXPECT_EQ(count, 8u);  // three whole disks, five partitions
    }
    // The inner scope has ended, so every wrapper and iterator in it has been destroyed and the
    // count must be back at the baseline.
    EXPECT_EQ(plat::iokit::LiveObjectCount(), m_objects);
}

}  // namespace
