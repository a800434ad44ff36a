// The connect check scripts/test runs every test under: what it lets
// through, what it reports, and that the programs under it keep their
// sanitizers' leak check.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "testing/tools.h"

namespace {

using plat::testing::Quote;
using plat::testing::ReadFile;
using plat::testing::RunShell;
using plat::testing::TempDir;

// Run only as a child of the test below (disabled otherwise).
TEST(ConnectCheckChild, DISABLED_Leaks) {
    volatile char* lost = static_cast<char*>(std::malloc(4711));
    lost[0] = 1;
    lost = nullptr;
}

std::string Connect(const char* family, const std::string& address) {
    return "python3 -c " +
           Quote(std::string("import socket,sys\ns=socket.socket(socket.") + family +
                 ")\ntry: s.connect(" + address + ")\nexcept OSError: pass\n");
}

TEST(ConnectCheck, ReportsEveryConnectButToTheLoopbackAndLocalSockets) {
    ORV_REQUIRE_TOOL("python3");
    TempDir dir;
    const struct {
        std::string command;
        int status;
        const char* reported;  // in the report, or null for none
    } cases[] = {
        {Connect("AF_INET", "('127.0.0.1', 9)"), 0, nullptr},
        {Connect("AF_INET", "('127.0.0.2', 9)"), 1, "connect to 127.0.0.2:9 by "},
        {Connect("AF_INET", "('192.0.2.1', 9)"), 1, "connect to 192.0.2.1:9 by "},
        {Connect("AF_INET6", "('::1', 9)"), 1, "connect to [::1]:9 by "},
        {Connect("AF_UNIX", Quote(dir / "no-socket")), 0, nullptr},
        // A grandchild started in the background is seen too.
        {"sh -c " + Quote(Connect("AF_INET", "('127.0.0.3', 9)") + " & wait"), 1,
         "connect to 127.0.0.3:9 by "},
        // The command's own failure comes first.
        {"sh -c 'exit 3'", 3, nullptr},
    };
    for (const auto& c : cases) {
        const std::string log = dir / "log";
        std::string out;
        const int status =
            RunShell(Quote(PLAT_CONNECT_CHECK) + " --log " + Quote(log) + " -- " + c.command, &out);
        EXPECT_EQ(status, c.status) << c.command << "\n" << out;
        const std::string report = ReadFile(log);
        if (c.reported) {
            EXPECT_NE(report.find(c.reported), std::string::npos) << c.command << "\n" << report;
            EXPECT_NE(out.find(c.reported), std::string::npos) << c.command << "\n" << out;
        } else {
            EXPECT_EQ(report.find("connect to"), std::string::npos) << c.command << "\n" << report;
        }
    }
}

TEST(ConnectCheck, AProgramUnderItKeepsItsLeakCheck) {
#if !defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "not an AddressSanitizer build";
#else
    char self[PATH_MAX] = {};
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
    std::string out;
    const int status = RunShell(
        "ASAN_OPTIONS=detect_leaks=1 " + Quote(PLAT_CONNECT_CHECK) + " -- " + Quote(self) +
            " --gtest_also_run_disabled_tests --gtest_filter=ConnectCheckChild.DISABLED_Leaks",
        &out);
    EXPECT_NE(status, 0) << out;
    EXPECT_NE(out.find("LeakSanitizer: detected memory leaks"), std::string::npos) << out;
    EXPECT_NE(out.find("4711 byte(s) leaked"), std::string::npos) << out;
#endif
}

}  // namespace
