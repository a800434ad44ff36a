// The program itself, linked with the engine: `list` on the sample machine
// runs to a clean end, whatever the engine's acts can answer yet.
#include <gtest/gtest.h>

#include <string>

#include "simmac/machine_root.h"
#include "syslog/syslog.h"
#include "testing/test_machine.h"
#include "testing/tools.h"

namespace {

using plat::testing::Quote;

TEST(HelperProgram, ListsTheSampleMachineAndEndsCleanly) {
    plat::testing::TestMachine mac;
    std::string why;
    if (!mac.UseSampleDisks(&why)) {
        ORV_TOOL_MISSING(why);
    }
    plat::testing::TempDir work;
    const std::string out = work / "out", err = work / "err";
    const int status =
        plat::testing::RunShell("(cd " + Quote(work.path()) + " && " + Quote(HELPER_PROGRAM) +
                                " list >" + Quote(out) + " 2>" + Quote(err) + ")");
    const std::string errors = plat::testing::ReadFile(err);
    ASSERT_TRUE(status == 0 || status == 1) << "status " << status << "\n" << errors;
    const auto critical = plat::system_log::Messages("Critical");
    if (status == 0) {
        // After the engine's start-up stages, which are trace lines too.
        const size_t header = errors.find("* Found ");
        ASSERT_NE(header, std::string::npos) << errors;
        EXPECT_TRUE(header == 0 || errors[header - 1] == '\n') << errors;
        EXPECT_TRUE(critical.empty());
    } else {
        ASSERT_EQ(critical.size(), 1u) << errors;
        EXPECT_TRUE(critical[0].rfind("Failed to init stub engine: 0x", 0) == 0 ||
                    critical[0].rfind("Failed to perform operation list: 0x", 0) == 0)
            << critical[0];
    }
    // The engine's files are in the data folder, none in the caller's.
    const std::string data = plat::simmac::HostPath(
        "/Library/Application Support/Veridan Software/"
        "com.veridan-software.larkspanx.helper-data");
    EXPECT_TRUE(
        mac.Exists("root/Library/Application Support/Veridan Software/"
                   "com.veridan-software.larkspanx.helper-data/pwlog.txt"))
        << data;
    EXPECT_EQ(plat::testing::RunShell("test -z \"$(ls -A " + Quote(work.path()) +
                                      " | grep -v -x -e out -e err)\""),
              0)
        << "files left in the caller's folder";
}

}  // namespace
