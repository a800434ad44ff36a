// The external disks that may receive recovery media, the running system's
// recovery partition and the mode selector's condition, over scripted
// machines.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/external_disks.h"
#include "diskarb/diskarb.h"
#include "testing/test_machine.h"
#include "volumes/volumes.h"

namespace app {
namespace {

using mcom::CFRef;
using plat::testing::ScopedEnv;
using plat::testing::TestMachine;

constexpr char kAppleBoot[] = "426F6F74-0000-11AA-AA11-00306543ECAC";
constexpr char kApfsStore[] = "7C3457EF-0000-11AA-AA11-00306543ECAC";

std::string Text(plat::CFTypeRef v) {
    if (!v || plat::CFGetTypeID(v) != plat::CFStringGetTypeID()) {
        return "";
    }
    const char* p =
        plat::CFStringGetCStringPtr(static_cast<plat::CFStringRef>(v), plat::kCFStringEncodingUTF8);
    return p ? p : "";
}

// A listed disk: its BSD name and whether it carries the builder's key.
struct Listed {
    std::string bsd;
    bool resizable = false;
    bool operator==(const Listed&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Listed& l) {
    return out << l.bsd << (l.resizable ? "+" : "");
}

std::vector<Listed> List(uint32_t options, const ExternalDiskFilter& filter = {}) {
    CFRef<plat::CFArrayRef> disks = copyExternalDisks(options, filter);
    EXPECT_TRUE(disks) << "never absent";
    std::vector<Listed> out;
    auto key = plat::CFStringCreateWithCString(nullptr, kRecoveryBuilderResizableKey,
                                               plat::kCFStringEncodingUTF8);
    for (plat::CFIndex i = 0; disks && i < plat::CFArrayGetCount(disks.get()); ++i) {
        auto d = static_cast<plat::CFDictionaryRef>(plat::CFArrayGetValueAtIndex(disks.get(), i));
        Listed l;
        l.bsd = Text(plat::CFDictionaryGetValue(d, kDADiskDescriptionMediaBSDNameKey));
        plat::CFTypeRef r = plat::CFDictionaryGetValue(d, key);
        if (r) {
            EXPECT_EQ(r, plat::kCFBooleanTrue) << l.bsd;
            l.resizable = true;
        }
        EXPECT_NE(plat::CFDictionaryGetValue(d, kDADiskDescriptionMediaSizeKey), nullptr);
        out.push_back(l);
    }
    plat::CFRelease(key);
    return out;
}

std::vector<Listed> Names(std::initializer_list<const char*> names, bool resizable = false) {
    std::vector<Listed> out;
    for (const char* n : names) {
        out.push_back({n, resizable});
    }
    return out;
}

// The path of this test program.
std::string Self() {
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    return n > 0 ? std::string(self, size_t(n)) : std::string();
}

class Targets : public ::testing::Test {
protected:
    void SetUp() override { ORV_REQUIRE_TOOL("sgdisk", "truncate"); }

    void Gpt(uint32_t n, uint32_t mib, const std::vector<plat::testing::NewPartition>& parts,
             const std::string& json = "") {
        std::string why;
        ASSERT_TRUE(m_machine.AddGptDisk(n, mib, parts, &why)) << why;
        if (!json.empty()) {
            m_machine.WriteFile("disks/disk" + std::to_string(n) + ".json", json);
        }
    }
    // A disk without a partition map; `json` may script its size.
    void Raw(uint32_t n, uint32_t mib, const std::string& json = "") {
        const std::string image = m_machine / ("disks/disk" + std::to_string(n) + ".img");
        m_machine.WriteFile("disks/disk" + std::to_string(n) + ".img", "");
        ASSERT_EQ(::truncate(image.c_str(), off_t(mib) << 20), 0);
        if (!json.empty()) {
            m_machine.WriteFile("disks/disk" + std::to_string(n) + ".json", json);
        }
    }

    // Outside disks every machine below has: a USB stick, an attached
    // image, the two small disks either side of the screen's limit, and an
    // external disk holding an APFS container (disk7, synthesized).
    void OutsideDisks() {
        Gpt(1, 64, {{"EF00", 8, "EFI"}, {"0700", 0, "STICK"}},
            R"({"internal": false, "removable": true, "protocol": "USB"})");
        Raw(3, 4, R"({"internal": false, "protocol": "Virtual Interface"})");
        Raw(4, 1, R"({"internal": false, "protocol": "USB", "media": {"Size": 943718400}})");
        Raw(5, 1, R"({"internal": false, "protocol": "USB", "media": {"Size": 943718401}})");
        Gpt(6, 32, {{"EF00", 8, "EFI"}, {kApfsStore, 0, "Container"}},
            R"({"internal": false, "protocol": "USB"})");
    }

    // disks/apfs.json with the outside container and `more` containers.
    void Apfs(const std::string& more = "") {
        m_machine.WriteFile(
            "disks/apfs.json",
            R"({"containers": [)" + more + (more.empty() ? "" : ", ") +
                R"({"bsd_name": "disk7", "uuid": "C7", "stores": [{"bsd_name": "disk6s2"}],
                  "volumes": [{"bsd_name": "disk7s1", "name": "Outside", "role": "Data"}]}]})");
    }

    TestMachine m_machine;
};

TEST_F(Targets, HfsSystemOnAPartitionIsLeftOut) {
    Gpt(0, 64, {{"EF00", 8, "EFI"}, {"AF00", 0, "Macintosh HD"}});
    OutsideDisks();
    Apfs();
    m_machine.WriteSystem(0, "disk0s2");
    // The options as a table: system disks kept (bit 0), images kept (bit 1).
    const struct {
        uint32_t options;
        std::vector<Listed> listed;
    } cases[] = {
        {0, Names({"disk1", "disk4", "disk5", "disk6"})},
        {2, Names({"disk1", "disk3", "disk4", "disk5", "disk6"})},
        {1, Names({"disk0", "disk1", "disk4", "disk5", "disk6"})},
        {3, Names({"disk0", "disk1", "disk3", "disk4", "disk5", "disk6"})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        // disk7, APFS's synthesized disk, never.
        EXPECT_EQ(List(c.options), c.listed);
    }
}

TEST_F(Targets, ApfsSystemLeavesOutTheDiskOfItsStore) {
    Gpt(0, 64, {{"EF00", 8, "EFI"}, {kApfsStore, 0, "Container"}});
    OutsideDisks();
    Apfs(R"({"bsd_name": "disk2", "uuid": "C2", "stores": [{"bsd_name": "disk0s2"}],
             "volumes": [{"bsd_name": "disk2s1", "name": "Macintosh HD", "role": "System"},
                         {"bsd_name": "disk2s2", "name": "Data", "role": "Data"}]})");
    m_machine.WriteSystem(0, "disk2s1");
    EXPECT_EQ(List(0), Names({"disk1", "disk4", "disk5", "disk6"}));
    EXPECT_EQ(List(2), Names({"disk1", "disk3", "disk4", "disk5", "disk6"}));
    // Kept on request; the synthesized disks stay out even then.
    EXPECT_EQ(List(3), Names({"disk0", "disk1", "disk3", "disk4", "disk5", "disk6"}));
}

// Macintosh HD on a CoreStorage logical volume (disk2) whose physical
// volumes lie on disk0 and disk8: both disks are the system's.
TEST_F(Targets, CoreStorageSystemLeavesOutEveryDiskOfItsPhysicalVolumes) {
    const std::string pv = R"({"partitions": {"2": {"com.apple.corestorage.lvg.uuid": "LVG-1",
                                                   "com.apple.corestorage.pv.uuid": "PV-N"}}})";
    Gpt(0, 64, {{"EF00", 8, "EFI"}, {"AF05", 0, "PV"}}, pv);
    Gpt(8, 64, {{"EF00", 8, "EFI"}, {"AF05", 0, "PV"}}, pv);
    Raw(2, 32,
        R"({"media": {"Content": "48465300-0000-11AA-AA11-00306543ECAC", "CoreStorage": true,
                      "CoreStorage LVG UUID": "LVG-1"}})");
    OutsideDisks();
    Apfs();
    m_machine.WriteSystem(0, "disk2");
    EXPECT_EQ(List(0), Names({"disk1", "disk4", "disk5", "disk6"}));
    EXPECT_EQ(List(2), Names({"disk1", "disk3", "disk4", "disk5", "disk6"}));
    // The logical volume is synthesized: never listed, even with the
    // system's disks kept.
    EXPECT_EQ(List(3), Names({"disk0", "disk1", "disk3", "disk4", "disk5", "disk6", "disk8"}));
}

TEST_F(Targets, NoDiskForTheRootLeavesNothingOut) {
    Gpt(0, 64, {{"EF00", 8, "EFI"}, {"AF00", 0, "Macintosh HD"}});
    OutsideDisks();
    Apfs();
    // The running system's volume is on a disk the machine does not have.
    m_machine.WriteSystem(0, "disk9s1");
    EXPECT_EQ(List(0), Names({"disk0", "disk1", "disk4", "disk5", "disk6"}));
}

TEST_F(Targets, TheFilterMarksWhatItAcceptsAndHearsTheMinimumSize) {
    Gpt(0, 64, {{"EF00", 8, "EFI"}, {"AF00", 0, "Macintosh HD"}});
    OutsideDisks();
    Apfs();
    EXPECT_EQ(List(2), Names({"disk1", "disk3", "disk4", "disk5", "disk6"}))
        << "without a filter no description has the key";
    EXPECT_EQ(List(2, [](const char*, uint64_t) { return true; }),
              Names({"disk1", "disk3", "disk4", "disk5", "disk6"}, true));

    std::vector<std::pair<std::string, uint64_t>> asked;
    const auto listed = List(0, [&](const char* bsd, uint64_t minimum) {
        asked.emplace_back(bsd, minimum);
        return std::string(bsd) == "disk5";
    });
    EXPECT_EQ(listed, (std::vector<Listed>{{"disk1"}, {"disk4"}, {"disk5", true}, {"disk6"}}))
        << "a refused disk is listed unchanged";
    const std::vector<std::pair<std::string, uint64_t>> expected = {
        {"disk1", kRecoveryMinimumSize},
        {"disk4", kRecoveryMinimumSize},
        {"disk5", kRecoveryMinimumSize},
        {"disk6", kRecoveryMinimumSize}};
    EXPECT_EQ(asked, expected) << "asked only of disks that are listed, without a T2 controller";
}

// The two small disks keep their exact sizes: the screen tells them apart
// by one byte.
TEST_F(Targets, DescriptionsKeepTheMediaSize) {
    OutsideDisks();
    CFRef<plat::CFArrayRef> disks = copyExternalDisks(1);
    std::vector<std::pair<std::string, int64_t>> sizes;
    for (plat::CFIndex i = 0; i < plat::CFArrayGetCount(disks.get()); ++i) {
        auto d = static_cast<plat::CFDictionaryRef>(plat::CFArrayGetValueAtIndex(disks.get(), i));
        int64_t size = 0;
        plat::CFNumberGetValue(static_cast<plat::CFNumberRef>(
                                   plat::CFDictionaryGetValue(d, kDADiskDescriptionMediaSizeKey)),
                               plat::kCFNumberSInt64Type, &size);
        sizes.emplace_back(Text(plat::CFDictionaryGetValue(d, kDADiskDescriptionMediaBSDNameKey)),
                           size);
    }
    const std::vector<std::pair<std::string, int64_t>> expected = {
        {"disk1", 64 << 20}, {"disk4", 943718400}, {"disk5", 943718401}, {"disk6", 32 << 20}};
    EXPECT_EQ(sizes, expected);
}

// A fresh process computes the T2 answer anew: the filter of a Mac with a
// T2 controller hears the larger minimum.
TEST_F(Targets, TheMinimumSizeWithAT2Controller) {
    if (std::getenv("RECOVERY_TARGETS_T2_CHILD")) {
        GTEST_SKIP() << "run by the parent test only";
    }
    OutsideDisks();
    m_machine.WriteSystem(0, "disk0s2", R"("t2_controller": true)");
    const std::string self = Self();
    ASSERT_FALSE(self.empty());
    std::string out;
    const int status = plat::testing::RunShell(
        "RECOVERY_TARGETS_T2_CHILD=1 " + plat::testing::Quote(self) +
            " --gtest_filter=TargetsChild.* --gtest_also_run_disabled_tests",
        &out);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

// The child's body: disabled so that only the test above runs it.
TEST(TargetsChild, DISABLED_MinimumSizeHeardOnThisMachine) {
    if (!std::getenv("RECOVERY_TARGETS_T2_CHILD")) {
        GTEST_SKIP() << "run in a child process by TheMinimumSizeWithAT2Controller";
    }
    std::vector<uint64_t> minimums;
    copyExternalDisks(0, [&](const char*, uint64_t minimum) {
        minimums.push_back(minimum);
        return false;
    });
    ASSERT_FALSE(minimums.empty());
    for (uint64_t m : minimums) {
        EXPECT_EQ(m, kRecoveryMinimumSizeT2);
    }
}

// ---- the recovery partition ------------------------------------------------------

class RecoveryPartition : public Targets {
protected:
    void SetUp() override {
        Targets::SetUp();
        Gpt(0, 64,
            {{"EF00", 8, "EFI"}, {"AF00", 32, "Macintosh HD"}, {kAppleBoot, 0, "Recovery HD"}});
        m_machine.WriteFile("volumes/disk0s3/com.apple.recovery.boot/BaseSystem.dmg", "image");
        m_machine.WriteSystem(0, "disk0s2");
    }
    void Mounts(const std::string& json) { m_machine.WriteFile("run/mounts.json", json); }
    void WithoutDiskManagement() {
        m_machine.WriteFile("run/diskmgmt.json",
                            R"({"missing": ["copyRecoveryDiskForDisk:error:"]})");
    }
    std::vector<std::string> MountArgumentsOf(const std::string& bsd) {
        std::vector<std::string> out;
        for (const plat::da::Request& r : plat::da::Requests()) {
            if (r.operation == "mount" && r.bsd_name == bsd) {
                out.insert(out.end(), r.arguments.begin(), r.arguments.end());
                out.push_back("|");
            }
        }
        return out;
    }
};

TEST_F(RecoveryPartition, FoundThroughDiskManagementOrByTheGuidAndLeftAsFound) {
    for (bool guid : {false, true}) {
        for (bool mounted : {false, true}) {
            SCOPED_TRACE(std::string(guid ? "by GUID" : "DiskManagement") +
                         (mounted ? ", mounted" : ", unmounted"));
            if (guid) {
                WithoutDiskManagement();
            }
            Mounts(R"({"disk0s2": "/"})");
            if (mounted) {
                ASSERT_TRUE(plat::volumes::SetMount("disk0s3", "/Volumes/Recovery HD", nullptr));
            }
            plat::da::ClearRequests();
            EXPECT_TRUE(hasRecoveryPartition());
            EXPECT_EQ(plat::volumes::MountPoint("disk0s3").has_value(), mounted);
            if (guid && !mounted) {
                // Mounted hidden for the look, then unmounted again.
                EXPECT_EQ(MountArgumentsOf("disk0s3"), (std::vector<std::string>{"nobrowse", "|"}));
            } else {
                EXPECT_TRUE(MountArgumentsOf("disk0s3").empty());
            }
        }
    }
}

TEST_F(RecoveryPartition, EveryFailureAnswersFalse) {
    WithoutDiskManagement();
    Mounts(R"({"disk0s2": "/"})");
    // No image on the partition: it is looked at and unmounted again.
    ::unlink((m_machine / "volumes/disk0s3/com.apple.recovery.boot/BaseSystem.dmg").c_str());
    EXPECT_FALSE(hasRecoveryPartition());
    EXPECT_FALSE(plat::volumes::MountPoint("disk0s3").has_value());

    // The image is there but the mount is refused.
    m_machine.WriteFile("volumes/disk0s3/com.apple.recovery.boot/BaseSystem.dmg", "image");
    m_machine.WriteFile("run/diskarb.json", R"({"dissent": {"mount:disk0s3": "0xF8DA0008"}})");
    EXPECT_FALSE(hasRecoveryPartition());
    m_machine.WriteFile("run/diskarb.json", "{}");
    EXPECT_TRUE(hasRecoveryPartition()) << "the same machine with the mount allowed";

    // DiskManagement's own error: the search by GUID still looks, and
    // finds nothing once the image is gone.
    m_machine.WriteFile("run/diskmgmt.json", R"({"errors": {"copyRecoveryDiskForDisk": -69808}})");
    EXPECT_TRUE(hasRecoveryPartition());
    ::unlink((m_machine / "volumes/disk0s3/com.apple.recovery.boot/BaseSystem.dmg").c_str());
    EXPECT_FALSE(hasRecoveryPartition());

    // No disk for "/".
    m_machine.WriteFile("run/diskmgmt.json", "{}");
    Mounts("{}");
    EXPECT_FALSE(hasRecoveryPartition());
}

// ---- the mode selector ----------------------------------------------------------------

// The macOS version is read once per process: each case asks a child.
TEST(ModeToolbarItem, ShownBelowMacOS11OutsideTheInstaller) {
    if (std::getenv("RECOVERY_TARGETS_MODE_CHILD")) {
        GTEST_SKIP() << "run by the parent test only";
    }
    const struct {
        const char* version;
        const char* environment;  // null: unset
        bool shown;
    } cases[] = {
        {"10.15.7", nullptr, true}, {"10.15.7", "0", true},        {"10.15.7", "NO", true},
        {"10.15.7", "", true},      {"10.15.7", "1", false},       {"10.15.7", "YES", false},
        {"10.15.7", "true", false}, {"10.13.6", "  +0012", false}, {"11.0", nullptr, false},
        {"11.0", "0", false},       {"13.6.9", nullptr, false},    {"10.12.6", nullptr, true},
    };
    const std::string self = Self();
    ASSERT_FALSE(self.empty());
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.version) + " / " + (c.environment ? c.environment : "unset"));
        TestMachine machine;
        machine.WriteFile("root/System/Library/CoreServices/SystemVersion.plist",
                          std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                      "<plist version=\"1.0\"><dict><key>ProductVersion</key>"
                                      "<string>") +
                              c.version + "</string></dict></plist>\n");
        const std::string environment =
            c.environment ? "__OSINSTALL_ENVIRONMENT=" + plat::testing::Quote(c.environment)
                          : std::string("-u __OSINSTALL_ENVIRONMENT");
        std::string out;
        const int status = plat::testing::RunShell(
            "env " + environment + " RECOVERY_TARGETS_MODE_CHILD=1 " + plat::testing::Quote(self) +
                " --gtest_filter=ModeToolbarChild.* --gtest_also_run_disabled_tests",
            &out);
        EXPECT_EQ(status, 0) << out;
        EXPECT_NE(out.find(c.shown ? "mode item: shown" : "mode item: caption"), std::string::npos)
            << out;
    }
}

// The child's body: disabled so that only the test above runs it.
TEST(ModeToolbarChild, DISABLED_Answer) {
    if (!std::getenv("RECOVERY_TARGETS_MODE_CHILD")) {
        GTEST_SKIP() << "run in a child process by ShownBelowMacOS11OutsideTheInstaller";
    }
    std::printf("mode item: %s\n", showsModeToolbarItem() ? "shown" : "caption");
}

}  // namespace
}  // namespace app
