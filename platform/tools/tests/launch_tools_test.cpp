// launchctl and rm over the simulated launch daemons: a daemon that is a
// shell script recording its start, bootstrapped, refused while it runs or
// while disabled, booted out; files removed below root/ only.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "simmac/json.h"
#include "testing/eventually.h"
#include "testing/test_machine.h"
#include "tool_run.h"

namespace plat {
namespace {

using plat::testing::RunOptions;
using plat::testing::TestMachine;
using plat::testing::ToolRun;

// Waits for the tool to exit and leaves it in the test's own working folder, so the paths given to
// it must be absolute Mac paths.
ToolRun Tool(std::vector<std::string> args) {
    return plat::testing::RunTool(std::move(args), RunOptions{0, ""});
}

// A path as the Mac sees it. The tool gets it unchanged, while SetUp puts "root" in front to write
// the same file into the machine's folder.
constexpr char kPlist[] = "/Library/LaunchDaemons/com.example.daemon.plist";

class LaunchTools : public ::testing::Test {
protected:
    // The script notes its start before it turns into sleep. With exec the sleeper keeps the
    // shell's pid, so the pid launchd recorded remains the live process and no child is left
    // behind when that pid is ended.
    void SetUp() override {
        m_machine.WriteFile("root/Library/PrivilegedHelperTools/com.example.daemon",
                            "#!/bin/sh\necho started >>\"$SIMMAC_ROOT/run/daemon-starts\"\n"
                            "exec sleep 60\n");
        ::chmod((m_machine / "root/Library/PrivilegedHelperTools/com.example.daemon").c_str(),
                0755);
        m_machine.WriteFile(
            std::string("root") + kPlist,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
            "<key>Label</key><string>com.example.daemon</string>"
            "<key>Program</key><string>/Library/PrivilegedHelperTools/com.example.daemon</string>"
            "</dict></plist>\n");
    }
    // Ends a daemon the test left running, which would otherwise sleep on for up to a minute. The
    // exit code is ignored because the test may have booted the job out already. It runs before
    // m_machine is destroyed, so the tool still finds its machine.
    void TearDown() override { Tool({"/bin/launchctl", "bootout", "system", kPlist}); }

    // Walks jobs, label and pid in run/launchd.json. A document that does not parse or lacks one
    // of these levels gives 0, which the tests read as "not running".
    pid_t Pid() const {
        auto doc = json::Parse(m_machine.ReadFile("run/launchd.json"), nullptr);
        if (!doc) {
            return 0;
        }
        const json::Value* jobs = doc->Find("jobs");
        const json::Value* job = jobs ? jobs->Find("com.example.daemon") : nullptr;
        const json::Value* pid = job ? job->Find("pid") : nullptr;
        return pid ? pid_t(pid->AsInteger()) : 0;
    }

    TestMachine m_machine;
};

TEST_F(LaunchTools, BootstrapStartsTheDaemonOnceAndBootoutEndsIt) {
    ToolRun start = Tool({"/bin/launchctl", "bootstrap", "system", kPlist});
    EXPECT_EQ(start.exit_code(), 0) << start.err;
    const pid_t pid = Pid();
    ASSERT_GT(pid, 0);
    // bootstrap may return before the script has written its line, hence the polling for up to ten
    // seconds.
    EXPECT_TRUE(plat::testing::Eventually([&] { return m_machine.Exists("run/daemon-starts"); },
                                          std::chrono::seconds(10)));
    // Signal 0 is not delivered; it just asks whether the process exists.
    EXPECT_EQ(::kill(pid, 0), 0);

    ToolRun again = Tool({"/bin/launchctl", "bootstrap", "system", kPlist});
    EXPECT_EQ(again.exit_code(), 37);
    // The same pid shows that the refused bootstrap neither restarted nor replaced the daemon.
    EXPECT_EQ(Pid(), pid);

    ToolRun out = Tool({"/bin/launchctl", "bootout", "system", kPlist});
    EXPECT_EQ(out.exit_code(), 0) << out.err;
    EXPECT_EQ(Pid(), 0);
    ToolRun twice = Tool({"/bin/launchctl", "bootout", "system", kPlist});
    EXPECT_EQ(twice.exit_code(), 3);
    EXPECT_NE(twice.err.find("No such process"), std::string::npos);
}

TEST_F(LaunchTools, ADisabledJobIsNotStartedUntilEnabled) {
    EXPECT_EQ(Tool({"/bin/launchctl", "disable", "system/com.example.daemon"}).exit_code(), 0);
    // The refusal must also leave no process behind, which the pid of 0 confirms.
    EXPECT_EQ(Tool({"/bin/launchctl", "bootstrap", "system", kPlist}).exit_code(), 119);
    EXPECT_EQ(Pid(), 0);
    EXPECT_EQ(Tool({"/bin/launchctl", "enable", "system/com.example.daemon"}).exit_code(), 0);
    EXPECT_EQ(Tool({"/bin/launchctl", "bootstrap", "system", kPlist}).exit_code(), 0);
    EXPECT_GT(Pid(), 0);
    // Without the "system/" domain in front, the label is a usage error.
    EXPECT_EQ(Tool({"/bin/launchctl", "enable", "com.example.daemon"}).exit_code(), 64);
    EXPECT_EQ(Tool({"/bin/launchctl", "bootstrap", "system", "/Library/LaunchDaemons/none.plist"})
                  .exit_code(),
              5);
    // Every run is in the tools' log, as the tests of the callers read it.
    const std::string log = m_machine.ReadFile("run/tools.log");
    EXPECT_NE(log.find("/bin/launchctl\tenable\tsystem/com.example.daemon"), std::string::npos);
}

TEST_F(LaunchTools, RmRemovesFilesBelowTheMachineOnly) {
    m_machine.WriteFile("root/Library/a", "a");
    m_machine.WriteFile("root/Library/b", "b");
    // The second path climbs further than its own depth: one ".." undoes /Library and two more
    // would leave the root. It must still end at root/Library/b.
    ToolRun rm = Tool({"/bin/rm", "/Library/a", "/Library/../../../Library/b"});
    EXPECT_EQ(rm.exit_code(), 0) << rm.err;
    EXPECT_FALSE(m_machine.Exists("root/Library/a"));
    EXPECT_FALSE(m_machine.Exists("root/Library/b"));
    ToolRun missing = Tool({"/bin/rm", "/Library/a"});
    EXPECT_EQ(missing.exit_code(), 1);
    EXPECT_NE(missing.err.find("No such file or directory"), std::string::npos);
    // The file is gone since the first run; -f turns that from an error into success.
    EXPECT_EQ(Tool({"/bin/rm", "-f", "/Library/a"}).exit_code(), 0);
    EXPECT_EQ(Tool({"/bin/rm", "/Library"}).exit_code(), 1);
    // The helper written by SetUp lies inside the folder just refused, so its survival shows that
    // nothing below was removed.
    EXPECT_TRUE(m_machine.Exists("root/Library/PrivilegedHelperTools/com.example.daemon"));
    EXPECT_EQ(Tool({"/bin/rm", "relative"}).exit_code(), 1);
}

}  // namespace
}  // namespace plat
