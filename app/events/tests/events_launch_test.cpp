// The launch report over the simulated Mac's registry, disks, disk
// management and preferences; and whole runs of the probe for what holds
// once per process: the shared logger, the one launch event, the user's
// switching.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/events/event_logger.h"
#include "app/events/tests/events_kit.h"
#include "app/ui/system_info.h"
#include "appkit/ns_user_defaults.h"
#include "cf/cf_number.h"
#include "cfprefs/cf_preferences.h"
#include "helper/state_blob.h"
#include "testing/test_machine.h"
#include "testing/tools.h"

namespace app {
namespace {

using events_testing::Event;
using events_testing::EventsFile;
using events_testing::Names;
using events_testing::ReadEvents;
using Properties = std::map<std::string, std::string>;

constexpr uint64_t kGiB = 1ull << 30;

const std::vector<std::string> kFixedKeys = {"CoreStorage",
                                             "Fusion Drive",
                                             "File Vault 2",
                                             "BitLocker",
                                             "APFS",
                                             "FullDiskAccess",
                                             "Missing Recovery HD",
                                             "SIP Status",
                                             "TimeMachine Autobackup",
                                             "System BootCamp Proportion",
                                             "Windows"};

std::shared_ptr<const LkDisk> Disk(uint64_t left, uint64_t whole) {
    lkDiskRecord r{};
    setField(r.leftBSDName, "disk0s2");
    r.leftSize = left;
    r.rightSize = whole - left;
    r.diskSize = whole;
    return std::make_shared<LkDisk>(reinterpret_cast<const uint8_t*>(&r));
}

void SetTimeMachine(plat::CFPropertyListRef value) {
    plat::CFPreferencesSetAppValue(CFSTR("AutoBackup"), value, CFSTR("com.apple.TimeMachine"));
    ASSERT_TRUE(plat::CFPreferencesAppSynchronize(CFSTR("com.apple.TimeMachine")));
}

class LaunchProperties : public ::testing::Test {
protected:
    plat::testing::TestMachine m_machine;
};

TEST_F(LaunchProperties, ABareMachineReportsNoAndNotFound) {
    const Properties p = EventLogger::launchProperties(false, false, false, nullptr, std::nullopt);
    ASSERT_EQ(p.size(), 22u);
    for (SystemInfo::SoftwareKind kind : SystemInfo::allSoftwareKinds()) {
        EXPECT_EQ(p.at(SystemInfo::description(kind)), "Not Found");
    }
    const Properties fixed = {
        {"CoreStorage", "No"},
        {"Fusion Drive", "No"},
        {"File Vault 2", "No"},
        {"BitLocker", "No"},
        {"APFS", "No"},
        {"FullDiskAccess", "No"},
        // No disk at "/" to ask about.
        {"Missing Recovery HD", "Yes"},
        {"TimeMachine Autobackup", "Disabled"},
        {"System BootCamp Proportion", "Unknown"},
        {"Windows", "Unknown/Not Found"},
    };
    for (const auto& [key, value] : fixed) {
        EXPECT_EQ(p.at(key), value) << key;
    }
    EXPECT_NE(p.find("SIP Status"), p.end());
}

// disk0: EFI, the system, its Apple boot partition and a CoreStorage
// physical volume; disk1: the group's second physical volume; disk2 the
// group's logical volume, encrypted.
TEST_F(LaunchProperties, AFusionDriveWithFileVaultRecoveryAndSoftware) {
    std::string why;
    if (!m_machine.AddGptDisk(0, 64,
                              {{"EF00", 8, "EFI"},
                               {"AF00", 24, "Macintosh HD"},
                               {"AB00", 8, "Recovery HD"},
                               {"AF05", 0, "PV"}},
                              &why) ||
        !m_machine.AddGptDisk(1, 32, {{"EF00", 8, "EFI"}, {"AF05", 0, "PV"}}, &why) ||
        !m_machine.AddGptDisk(2, 32, {}, &why)) {
        ORV_TOOL_MISSING(why);
    }
    auto pv = [](const std::string& part, const std::string& uuid) {
        return "{\"partitions\": {\"" + part + "\": {\"com.apple.corestorage.pv.uuid\": \"" + uuid +
               "\", \"com.apple.corestorage.lvg.uuid\": \"LVG-1\"}}}";
    };
    m_machine.WriteFile("disks/disk0.json", pv("4", "PV-0"));
    m_machine.WriteFile("disks/disk1.json", pv("2", "PV-1"));
    m_machine.WriteFile("disks/disk2.json",
                        R"({"media": {"CoreStorage": true, "CoreStorage LVG UUID": "LVG-1",
                            "CoreStorage Encrypted": true}})");
    m_machine.WriteFile("root/Applications/Dropbox.app/Contents/Info.plist",
                        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
                        "<key>CFBundleShortVersionString</key><string>191.4.4995</string>"
                        "</dict></plist>");
    SetTimeMachine(plat::kCFBooleanTrue);

    const auto disk = Disk(3 * kGiB, 4 * kGiB);
    ASSERT_EQ(disk->diskSize(), 4 * kGiB);
    Properties p = EventLogger::launchProperties(true, true, true, disk.get(), "Windows 10");
    ASSERT_EQ(p.size(), 22u);
    const Properties fixed = {
        {"CoreStorage", "Yes"},
        {"Fusion Drive", "Yes"},
        {"File Vault 2", "Yes"},
        {"BitLocker", "Yes"},
        {"APFS", "Yes"},
        {"FullDiskAccess", "Yes"},
        {"Missing Recovery HD", "No"},
        {"TimeMachine Autobackup", "Enabled"},
        {"System BootCamp Proportion", "0.75"},
        {"Windows", "Windows 10"},
    };
    for (const auto& [key, value] : fixed) {
        EXPECT_EQ(p.at(key), value) << key;
    }
    EXPECT_EQ(p.at("Dropbox"), "191.4.4995");
    EXPECT_EQ(p.at("Backblaze"), "Not Found");

    // Only a Boolean true enables Time Machine; a failing booter query and a
    // framework without the call are a missing recovery disk; a disk of no
    // size has no proportion.
    const int32_t yes = 1;
    auto one = mcom::CFRef<plat::CFNumberRef>::Adopt(
        plat::CFNumberCreate(nullptr, plat::kCFNumberSInt32Type, &yes));
    SetTimeMachine(one.get());
    m_machine.WriteFile("run/diskmgmt.json", R"({"errors": {"copyBooterDiskForDisk": -69845}})");
    p = EventLogger::launchProperties(true, true, true, Disk(0, 0).get(), "Windows 10");
    EXPECT_EQ(p.at("TimeMachine Autobackup"), "Disabled");
    EXPECT_EQ(p.at("Missing Recovery HD"), "Yes");
    EXPECT_EQ(p.at("System BootCamp Proportion"), "Unknown");
    m_machine.WriteFile("run/diskmgmt.json", R"({"missing": ["copyBooterDiskForDisk:error:"]})");
    p = EventLogger::launchProperties(true, true, true, nullptr, std::nullopt);
    EXPECT_EQ(p.at("Missing Recovery HD"), "Yes");

    // The system on the second disk, whose only partition is no Apple boot
    // one.
    m_machine.WriteFile("run/diskmgmt.json", "{}");
    m_machine.WriteSystem(0, "disk1s2");
    p = EventLogger::launchProperties(true, true, true, nullptr, std::nullopt);
    EXPECT_EQ(p.at("Missing Recovery HD"), "Yes");
}

// ---- whole runs ---------------------------------------------------------------------

class EventRuns : public ::testing::Test {
protected:
    // The probe's output; its exit status is checked.
    std::string Run(const std::string& arguments, int expected_status = 0) {
        std::string out;
        const int status = plat::testing::RunShellStdout(
            plat::testing::Quote(EVENTS_PROBE) + " " + arguments, &out);
        EXPECT_EQ(status, expected_status) << arguments << ": " << out;
        return out;
    }
    // The probe's own defaults domain, as a run stores them.
    plat::NSUserDefaults m_defaults{"events_probe"};
    plat::testing::TestMachine m_machine;
};

TEST_F(EventRuns, OneLaunchEventPerRunWithTheElevenAndElevenKeys) {
    m_machine.WriteSystem(0x02, "disk0s2");
    EXPECT_EQ(Run("launch launch resize:1 launch await-launch"), "logger\n");
    auto events = ReadEvents();
    ASSERT_EQ(events.size(), 2u);
    // The launch report is gathered off the caller's thread: the resize may
    // come first.
    const Event& launch = events[0].name == "Launch" ? events[0] : events[1];
    EXPECT_EQ(launch.name, "Launch");
    const Properties& p = launch.properties;
    ASSERT_EQ(p.size(), 22u);
    for (const std::string& key : kFixedKeys) {
        EXPECT_NE(p.find(key), p.end()) << key;
    }
    for (SystemInfo::SoftwareKind kind : SystemInfo::allSoftwareKinds()) {
        EXPECT_EQ(p.at(SystemInfo::description(kind)), "Not Found");
    }
    EXPECT_EQ(p.at("BitLocker"), "Yes");
    EXPECT_EQ(p.at("APFS"), "No");
    EXPECT_EQ(p.at("FullDiskAccess"), "Yes");
    EXPECT_EQ(p.at("System BootCamp Proportion"), "0.75");
    EXPECT_EQ(p.at("Windows"), "Windows 10");
    EXPECT_EQ(p.at("SIP Status"), "FS Protection Disabled");

    // The next run reports again, also when it ends at once: the exit waits
    // for the report.
    Run("launch");
    events = ReadEvents();
    EXPECT_EQ(Names(events).size(), 3u);
    EXPECT_EQ(events.back().name, "Launch");
}

TEST_F(EventRuns, ARunStartedWithAnalyticsOffWritesNoFile) {
    // The user switched off in an earlier run.
    EXPECT_EQ(Run("off"), "logger\n");
    ASSERT_EQ(Names(ReadEvents()), std::vector<std::string>{"Analytics Disabled"});
    EXPECT_EQ(m_defaults.boolValue("AnalyticsDisabled"), true);
    ASSERT_EQ(::unlink(EventsFile().c_str()), 0);

    // Switching on waits for the next start: not even "Analytics Enabled".
    EXPECT_EQ(Run("launch resize:1 media:1 support on resize:2 off on media:0"), "no logger\n");
    EXPECT_EQ(::access(EventsFile().c_str(), F_OK), -1);
    EXPECT_EQ(m_defaults.boolValue("AnalyticsDisabled"), false);

    EXPECT_EQ(Run("media:1"), "logger\n");
    EXPECT_EQ(Names(ReadEvents()), std::vector<std::string>{"Create BootMedia"});
}

TEST_F(EventRuns, SwitchedOffMidRunNothingFollowsAnalyticsDisabled) {
    Run("resize:1500000000 off resize:1 media:1 support");
    EXPECT_EQ(Names(ReadEvents()),
              (std::vector<std::string>{"Successful resize", "Analytics Disabled"}));
    EXPECT_EQ(m_defaults.boolValue("AnalyticsDisabled"), true);

    // Switched on again in the same run: the logger of that run goes on.
    ASSERT_EQ(::unlink(EventsFile().c_str()), 0);
    m_defaults.setBool(false, "AnalyticsDisabled");
    Run("off media:1 on media:0");
    const auto events = ReadEvents();
    ASSERT_EQ(Names(events), (std::vector<std::string>{"Analytics Disabled", "Analytics Enabled",
                                                       "Create BootMedia"}));
    EXPECT_EQ(events[0].properties, Properties{});
    EXPECT_EQ(events[1].properties, Properties{});
    EXPECT_EQ(events[2].properties.at("Created successfully"), "No");
}

}  // namespace
}  // namespace app
