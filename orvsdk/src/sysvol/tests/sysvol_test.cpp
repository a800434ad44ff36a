#include "sysvol/sysvol.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <string>

#include "testing/sample_machine.h"

namespace {

using plat::testing::ScopedEnv;
using plat::testing::TempDir;

// A machine folder with a system.json, the system tree under root/ and a
// second volume under root/Volumes/.
class SysVolTest : public ::testing::Test {
protected:
    void SetUp() override {
        WriteSystem("13.6.9");
        for (const char* d : {"/root", "/root/Library", "/root/Library/Logs", "/root/Volumes",
                              "/root/Volumes/Data", "/root/Volumes/Data/logs"}) {
            ASSERT_EQ(::mkdir((m_machine.path() + d).c_str(), 0755), 0) << d;
        }
    }

    void WriteSystem(const std::string& version) {
        std::ofstream(m_machine / "system.json")
            << "{\"os\": {\"name\": \"macOS\", \"version\": \"" << version << "\"},"
            << " \"sip\": {\"csr_active_config\": 0}, \"root_volume\": \"disk0s2\"}\n";
    }

    int32_t OnSystem(const std::string& path) {
        int32_t on = -1;
        EXPECT_EQ(BIO_IsPathOnSystemVolume(path.c_str(), &on), 0u) << path;
        return on;
    }

    TempDir m_machine;
    TempDir m_host;
    ScopedEnv m_env{"SIMMAC_ROOT", m_machine.path()};
};

TEST_F(SysVolTest, PathsOnTheRootVolume) {
    const std::string root = m_machine.path() + "/root";
    // A file path tests the folder that holds it (the file need not exist).
    EXPECT_EQ(OnSystem(root + "/Library/Logs/pwlog.txt"), 1);
    EXPECT_EQ(OnSystem(root + "/Library/Logs/"), 1);
    EXPECT_EQ(OnSystem(root + "/Volumes/x.txt"), 1);
    // Another volume of the machine, and the host outside the machine.
    EXPECT_EQ(OnSystem(root + "/Volumes/Data/logs/pwlog.txt"), 0);
    EXPECT_EQ(OnSystem(root + "/Volumes/Data/"), 0);
    EXPECT_EQ(OnSystem(m_host.path() + "/pwlog.txt"), 0);
}

TEST_F(SysVolTest, TrailingSlashTestsThatFolderItself) {
    const std::string root = m_machine.path() + "/root";
    // "Data" without a slash is a name in /Volumes; with it, the volume.
    EXPECT_EQ(OnSystem(root + "/Volumes/Data"), 1);
    EXPECT_EQ(OnSystem(root + "/Volumes/Data/"), 0);
}

TEST_F(SysVolTest, Failures) {
    int32_t on = 7;
    EXPECT_EQ(BIO_IsPathOnSystemVolume(nullptr, &on), 0x10060u);
    EXPECT_EQ(BIO_IsPathOnSystemVolume("/tmp/x", nullptr), 0x10060u);
    EXPECT_EQ(BIO_IsPathOnSystemVolume((m_machine.path() + "/nope/x.txt").c_str(), &on), 0x1001Bu);
    EXPECT_EQ(on, 7);
    ScopedEnv gone("SIMMAC_ROOT", m_host.path());  // no system.json there
    EXPECT_EQ(BIO_IsPathOnSystemVolume((m_host.path() + "/x").c_str(), &on), 0x1001Bu);
}

TEST_F(SysVolTest, FrozenFlag) {
    EXPECT_EQ(BIO_IsSystemFreezed(), 0);
    bIsSystemFreezed = 1;
    EXPECT_EQ(BIO_IsSystemFreezed(), 1);
    bIsSystemFreezed = 0;
}

TEST_F(SysVolTest, OsVersion) {
    int32_t major = -1, minor = -1, patch = -1;
    EXPECT_EQ(BIO_GetOsVersion(&major, &minor, &patch), 0u);
    EXPECT_EQ(major, 13);
    EXPECT_EQ(minor, 6);
    EXPECT_EQ(patch, 9);

    char text[64];
    ASSERT_EQ(BIO_GetOsVersionDescription(text, sizeof text), 0u);
    EXPECT_STREQ(text, "MacOS 13.6.9");
    std::memset(text, 'x', sizeof text);
    ASSERT_EQ(BIO_GetOsVersionDescription(text, 8), 0u);
    EXPECT_STREQ(text, "MacOS 1");
    EXPECT_EQ(BIO_GetOsVersionDescription(nullptr, 8), 1u);

    WriteSystem("14.4");
    EXPECT_EQ(BIO_GetOsVersion(&major, &minor, &patch), 0u);
    EXPECT_EQ(major, 14);
    EXPECT_EQ(minor, 4);
    EXPECT_EQ(patch, 0);
}

TEST_F(SysVolTest, UnreadableVersionIsZero) {
    ScopedEnv gone("SIMMAC_ROOT", m_host.path());
    int32_t major = -1, minor = -1, patch = -1;
    EXPECT_EQ(BIO_GetOsVersion(&major, &minor, &patch), 0u);
    EXPECT_EQ(major, 0);
    EXPECT_EQ(minor, 0);
    EXPECT_EQ(patch, 0);
    char text[32];
    ASSERT_EQ(BIO_GetOsVersionDescription(text, sizeof text), 0u);
    EXPECT_STREQ(text, "MacOS 0.0.0");
}

}  // namespace
