#include "macxio/bio_sysinfo.h"

#include <gtest/gtest.h>

#include <cstring>

#include "iokit/io_power.h"
#include "macxio/bio_init.h"
#include "sysvol/sysvol.h"
#include "volsvc_fixture.h"

namespace volsvc {
namespace {

class SysInfo : public VolsvcTest {
protected:
    void SetUp() override {
        VolsvcTest::SetUp();
        UseSample();
    }
};

TEST_F(SysInfo, SipConfigurationsThatRestrictTheFileSystem) {
    const struct {
        uint32_t config;
        bool restricted;
    } kCases[] = {{0x0, true},  {0x10, false}, {0x77, false}, {0x2, false},
                  {0x3, false}, {0x1, true},   {0x20, true}};
    for (auto& c : kCases) {
        m_machine.WriteSystem(c.config, "disk0s2");
        BIO_ForgetSipConfig();
        EXPECT_EQ(csr_check_fs_restricted(), c.restricted) << std::hex << c.config;
    }
    m_machine.WriteFile("run/dl.json", R"({"missing_symbols": ["csr_get_active_config"]})");
    BIO_ForgetSipConfig();
    uint32_t config = 9;
    EXPECT_NE(csr_get_active_config_comp(&config), 0);
    EXPECT_FALSE(csr_check_fs_restricted()) << "a system without SIP";
    BIO_ForgetSipConfig();
}

TEST_F(SysInfo, PowerAssertionIsHeldOnce) {
    EXPECT_EQ(ChangePowerSafeMode(1), 0u);
    EXPECT_EQ(ChangePowerSafeMode(1), 0u);
    auto held = plat::iokit::PowerAssertions();
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].type, "NoDisplaySleepAssertion");
    EXPECT_EQ(held[0].name, "Orv progress");
    EXPECT_EQ(ChangePowerSafeMode(0), 0u);
    EXPECT_TRUE(plat::iokit::PowerAssertions().empty());
    m_machine.WriteFile("run/power.json", R"({"refuse": true})");
    EXPECT_EQ(ChangePowerSafeMode(1), 1u);
    m_machine.WriteFile("run/power.json", "{}");
    EXPECT_EQ(ChangePowerSafeMode(1), 0u) << "the state stayed off";
    EXPECT_EQ(ChangePowerSafeMode(0), 0u);
}

TEST_F(SysInfo, MountableFileSystemsFromTheBundles) {
    auto bundle = [&](const char* name, const char* hints) {
        m_machine.WriteFile(
            std::string("root/System/Library/Filesystems/") + name + "/Contents/Info.plist",
            std::string("<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><dict>"
                        "<key>FSMediaTypes</key><dict>") +
                hints + "</dict></dict></plist>\n");
    };
    auto hint = [](const char* type, const char* content) {
        return std::string("<key>") + type +
               "</key><dict><key>FSMediaProperties</key><dict><key>Content Hint</key><string>" +
               content + "</string></dict></dict>";
    };
    bundle("hfs.fs",
           (hint("a", "Apple_HFS") + hint("b", "48465300-0000-11AA-AA11-00306543ECAC")).c_str());
    bundle("msdos.fs", (hint("a", "DOS_FAT_32") + hint("b", "DOS_FAT_16")).c_str());
    bundle("ntfs.fs", hint("a", "Windows_NTFS").c_str());
    bundle("broken.fs", "<key>x</key>");
    m_machine.WriteFile("root/System/Library/Filesystems/notabundle/Info.plist", "x");
    _InitFSMountable();
    for (uint32_t i : {23u, 2u, 0u, 4u, 22u}) {
        EXPECT_TRUE(IsFSMountable(i)) << FSMacName[i];
    }
    for (uint32_t i : {1u, 5u, 6u, 21u, 24u, 1000u}) {
        EXPECT_FALSE(IsFSMountable(i)) << i;
    }
    CloseFSMountable();
    EXPECT_FALSE(IsFSMountable(23));
}

TEST_F(SysInfo, ExclusionMasksOfTheSystemVolume) {
    m_machine.WriteFile(
        "root/System/Library/CoreServices/backupd.bundle/Contents/Resources/StdExclusions.plist",
        R"(<plist version="1.0"><dict>
        <key>PathsExcluded</key><array><string>/home</string><string>/dev</string>
            <string>/private/var/vm</string></array>
        <key>ContentsExcluded</key><array><string>/Volumes</string></array>
        <key>FileContentsExcluded</key><array><string>/Library/Caches</string></array>
        <key>UserPathsExcluded</key><array><string>Library/Caches</string></array>
        </dict></plist>)");
    m_machine.WriteFile("root/Library/Caches/a.db", "x");
    m_machine.WriteFile("root/Library/Caches/sub/b.db", "x");
    m_machine.WriteFile("root/Users/alice/Library/Caches/c", "x");
    m_machine.WriteFile("root/Users/bob/Documents/d", "x");
    char* masks = reinterpret_cast<char*>(1);
    ASSERT_EQ(BIO_GetSystemPredifinedBackupExcludeMasks("/", &masks), 0u);
    std::vector<std::string> list;
    for (const char* m = masks; *m; m += std::strlen(m) + 1) {
        list.emplace_back(m);
    }
    BIO_FreeMasksList(masks);
    EXPECT_EQ(list, (std::vector<std::string>{"/home/* /s", "/dev/* /s", "/private/var/vm",
                                              "/Volumes/* /s", "/Library/Caches/a.db",
                                              "/Library/Caches/sub/b.db",
                                              "/Users/alice/Library/Caches"}));

    char* untouched = nullptr;
    EXPECT_EQ(BIO_GetSystemPredifinedBackupExcludeMasks("/Volumes/BOOTCAMP", &untouched),
              api::kEngNotImplemented);
    EXPECT_EQ(BIO_GetSystemPredifinedBackupExcludeMasks(nullptr, &untouched), api::kEngBadParam);
    bIsSystemFreezed = 1;
    EXPECT_EQ(BIO_GetSystemPredifinedBackupExcludeMasks("/", &untouched), kBioErrInternal);
    bIsSystemFreezed = 0;
    m_machine.WriteFile(
        "root/System/Library/CoreServices/backupd.bundle/Contents/Resources/StdExclusions.plist",
        "not a plist");
    EXPECT_EQ(BIO_GetSystemPredifinedBackupExcludeMasks("/", &untouched), 0u);
    EXPECT_EQ(untouched, nullptr) << "no list: not an error";
}

TEST_F(SysInfo, FreeSpaceAndOpticalDrives) {
    std::string error;
    EXPECT_GT(GetFreeSpc("/Volumes/BOOTCAMP/file.txt"), 0u);
    EXPECT_EQ(GetFreeSpc(std::string(1100, 'a').c_str()), 0u);
    EXPECT_EQ(GetCDRomsCount(), 0u);
    EXPECT_EQ(GetCDROMpath(0), nullptr);
    uint32_t n = 99;
    EXPECT_EQ(GetCDROMNumberByMountPath("/Volumes/USBDISK", &n), 0u);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(GetCDROMNumberByMountPath("/nowhere", &n), kBioErrNoCdrom);
    EXPECT_EQ(MountCDROMByPath(0, "/"), kBioErrNoCdrom);
}

}  // namespace
}  // namespace volsvc
