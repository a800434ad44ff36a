// The system probes: SIP, version and T2 decisions, and the cached probes
// on a simulated Mac (each in a process of its own, since they are read
// once per process).
#include "helper/system_probes.h"

#include <gtest/gtest.h>

#include <memory>

#include "testing/test_machine.h"

namespace {

TEST(SystemProbes, SipDecision) {
    const struct {
        int32_t result;
        uint32_t config;
        bool protects;
    } cases[] = {
        {0, 0, true},     {0, 0x1, true},  {0, 0x2, false},  {0, 0x10, false}, {0, 0x77, false},
        {0, 0x12, false}, {0, 0x11, true}, {0, 0x7F, false}, {2, 0, false},    {1, 0x1, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sipStatusProtectsFileSystem({c.result, c.config}), c.protects)
            << "result " << c.result << ", configuration 0x" << std::hex << c.config;
    }
}

TEST(SystemProbes, VersionComparison) {
    const uint64_t unknown = packVersion(-1, -1);
    EXPECT_EQ(packVersion(10, 15), 0xA0000000Fu);
    EXPECT_EQ(packVersion(14, 4), 0xE00000004u);
    const struct {
        uint64_t a, b;
        int result;
    } cases[] = {
        {packVersion(11, -1), packVersion(10, 15), 1},
        {packVersion(10, -1), packVersion(10, 15), 0},
        {unknown, packVersion(14, 4), 0},
        {packVersion(14, 4), packVersion(14, 4), 0},
        {packVersion(14, 3), packVersion(14, 4), -1},
        {packVersion(10, 15), packVersion(10, 9), 1},
        {packVersion(9, 9), packVersion(10, 0), -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(compareVersions(c.a, c.b), c.result) << std::hex << c.a << " vs " << c.b;
    }
}

TEST(SystemProbes, VersionFromTheSystemVersionFile) {
    plat::testing::TestMachine mac;
    auto plist = [](const std::string& body) {
        return "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>" + body + "</dict></plist>";
    };
    const struct {
        const char* content;
        int32_t major, minor;
    } cases[] = {
        {"<key>ProductVersion</key><string>10.15.7</string>", 10, 15},
        {"<key>ProductVersion</key><string>11</string>", 11, -1},
        {"<key>ProductVersion</key><string>14.4</string>", 14, 4},
        {"<key>ProductVersion</key><integer>14</integer>", -1, -1},
        {"<key>ProductName</key><string>macOS</string>", -1, -1},
    };
    for (const auto& c : cases) {
        mac.WriteFile("v.plist", plist(c.content));
        EXPECT_EQ(readSystemVersion(mac / "v.plist"), packVersion(c.major, c.minor)) << c.content;
    }
    mac.WriteFile("v.plist", "<plist><dict><key>ProductVersion");
    EXPECT_EQ(readSystemVersion(mac / "v.plist"), packVersion(-1, -1)) << "malformed";
    EXPECT_EQ(readSystemVersion(mac / "missing.plist"), packVersion(-1, -1));
}

// One process per machine: the probes keep their first answer.
int ProbeBits() {
    return (isFileSystemProtectedBySIP() ? 1 : 0) | (isT2Platform() ? 2 : 0) |
           (systemVersion() == packVersion(10, 15) ? 4 : 0) | (readSIPStatus().result != 0 ? 8 : 0);
}

void ProbeCase(uint32_t csr, const std::string& members, const std::string& dl, int expected) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // Built and removed inside the child, which ends by exit().
            auto mac = std::make_unique<plat::testing::TestMachine>();
            mac->WriteSystem(csr, "disk0s2", members);
            mac->WriteFile("root/System/Library/CoreServices/SystemVersion.plist",
                           "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>"
                           "ProductVersion</key><string>10.15.7</string></dict></plist>");
            if (!dl.empty()) {
                mac->WriteFile("run/dl.json", dl);
            }
            const int bits = ProbeBits();
            mac.reset();
            std::exit(bits);
        },
        ::testing::ExitedWithCode(expected), "")
        << "csr 0x" << std::hex << csr << " " << members << " " << dl;
}

TEST(SystemProbes, CachedProbesOnTheMachine) {
    ProbeCase(0, "", "", 1 | 4);
    ProbeCase(0x2, "\"t2_controller\": true", "", 2 | 4);
    // A missing configuration function reads as not protected.
    ProbeCase(0, "", R"({"missing_symbols": ["csr_get_active_config"]})", 4 | 8);
}

}  // namespace
