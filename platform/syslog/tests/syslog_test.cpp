/*
 * Writes three messages with syslog, one under the program's own name and two under an openlog
 * ident, and checks the entries read back as well as the raw file.
 */
#include "syslog/syslog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "testing/test_machine.h"

namespace plat {
namespace {

TEST(SystemLog, OneLineAMessageWithProcessPidAndLevel) {
    testing::TestMachine mac;
    EXPECT_TRUE(system_log::Entries().empty());
    syslog(LOG_CRIT, "Failed to init stub engine: 0x%08x", 0x100a4u);
    openlog("larkspanx-helper", LOG_PID, LOG_DAEMON);
    syslog(LOG_INFO, "GPT check failed\n");
    // LOG_INFO | LOG_DAEMON is 6 | 24 = 30, whose low three bits are 6 again.
    syslog(LOG_INFO | LOG_DAEMON, "two\nlines \\ kept");
    // The ident belongs to the process and would outlast this test; the lines already written keep
    // theirs.
    openlog(nullptr, 0, 0);

    auto entries = system_log::Entries();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].process, program_invocation_short_name);
    EXPECT_EQ(entries[0].pid, ::getpid());
    EXPECT_EQ(entries[0].level, "Critical");
    EXPECT_EQ(entries[0].message, "Failed to init stub engine: 0x000100a4");
    EXPECT_EQ(entries[1].process, "larkspanx-helper");
    EXPECT_EQ(entries[1].message, "GPT check failed") << "the closing line end is dropped";
    EXPECT_EQ(entries[2].level, "Info") << "the facility bits do not change the level";
    EXPECT_EQ(entries[2].message, "two\nlines \\ kept");
    // Has to look at the raw file, because Entries undoes the escaping.
    EXPECT_EQ(mac.ReadFile("run/system.log").find("two\nlines"), std::string::npos)
        << "a message stays one line of the file";
    EXPECT_EQ(system_log::Messages("Critical"),
              std::vector<std::string>{"Failed to init stub engine: 0x000100a4"});
}

}  // namespace
}  // namespace plat
