/*
 * Checks the scripted outcomes of fsck and tmutil, the error for an unknown program, and the way a
 * resolved program finds out which tool it is. A test writes a script such as run/fsck.json into
 * the machine's folder, spawns the tool and then looks at the raw wait status, its output and the
 * log of runs. The raw status matters because exits, signals and stops have to be told apart. The
 * scripts are read at each run, so a test can replace one halfway to change what the next run
 * does.
 */
#include "tools/tools.h"

#include <gtest/gtest.h>

#include "testing/test_machine.h"
#include "tool_run.h"
#include "volumes/fsys.h"

namespace plat {
namespace {

using plat::testing::TestMachine;

using plat::testing::RunOptions;
using plat::testing::ToolRun;

// Takes wait flags, unlike a plain run, for the sake of the checker that stops itself and does not
// exit.
ToolRun Spawn(std::vector<std::string> args, int wait_flags = 0) {
    return plat::testing::RunTool(std::move(args), RunOptions{wait_flags, ""});
}

class Tools : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!m_machine.UseSampleDisks(&why)) {
            ORV_TOOL_MISSING(why);
        }
    }
    TestMachine m_machine;
};

TEST_F(Tools, FsckOutcomesAsScripted) {
    // One outcome per device; disk0s1 is left out on purpose for the unscripted case below.
    m_machine.WriteFile("run/fsck.json", R"({
        "disk0s2": {"outcome": "clean", "progress": [50],
                    "messages": [{"type": "INFORMATION", "string": "Hi %1$@",
                                  "parameters": ["there"]}]},
        "disk0s3": {"outcome": "errors"},
        "disk1s1": {"outcome": "signal"}})");
    ToolRun clean = Spawn({"/sbin/fsck_hfs", "-fn", "-l", "-x", "/dev/disk0s2"});
    ASSERT_TRUE(WIFEXITED(clean.status));
    EXPECT_EQ(WEXITSTATUS(clean.status), 0);
    EXPECT_NE(clean.out.find("<string>PROGRESS</string>"), std::string::npos);
    EXPECT_NE(clean.out.find("<integer>50</integer>"), std::string::npos);
    // The message keeps its placeholder: "%1$@" is printed as scripted and not filled in with
    // "there".
    EXPECT_NE(clean.out.find("<string>Hi %1$@</string>"), std::string::npos);
    EXPECT_NE(clean.out.find("<string>SUCCESS</string>"), std::string::npos);
    EXPECT_NE(clean.out.find("<string>Macintosh HD</string>"), std::string::npos);

    // The raw device name rdisk0s3 has to find the script entry of disk0s3.
    ToolRun errors = Spawn({"/sbin/fsck_apfs", "-n", "-l", "-x", "/dev/rdisk0s3"});
    EXPECT_EQ(WEXITSTATUS(errors.status), 8);
    EXPECT_NE(errors.out.find("<string>FAIL</string>"), std::string::npos);

    ToolRun killed = Spawn({"/sbin/fsck_hfs", "-fn", "-x", "/dev/disk1s1"});
    // WTERMSIG has a meaning only when a signal ended the child, so this is asserted first.
    ASSERT_TRUE(WIFSIGNALED(killed.status));
    EXPECT_EQ(WTERMSIG(killed.status), SIGKILL);

    ToolRun unchecked = Spawn({"/sbin/fsck_hfs", "-fn", "-x", "/dev/disk0s1"});
    EXPECT_EQ(WEXITSTATUS(unchecked.status), 8) << "never a check it did not make";
    EXPECT_NE(unchecked.out.find("no checker"), std::string::npos);

    ToolRun missing = Spawn({"/sbin/fsck_hfs", "-fn", "/dev/disk0s9"});
    EXPECT_EQ(WEXITSTATUS(missing.status), 8);

    m_machine.WriteFile("run/fsck.json", R"({"disk0s2": {"outcome": "stop"}})");
    // A stopped child does not exit, so a plain wait would hang. With WUNTRACED the runner returns
    // the stop status and kills the child itself.
    ToolRun stopped = Spawn({"/sbin/fsck_hfs", "-fn", "-x", "/dev/disk0s2"}, WUNTRACED);
    EXPECT_TRUE(WIFSTOPPED(stopped.status));

    auto runs = tools::Runs();
    ASSERT_GE(runs.size(), 2u);
    EXPECT_EQ(runs[0],
              (std::vector<std::string>{"/sbin/fsck_hfs", "-fn", "-l", "-x", "/dev/disk0s2"}));
}

TEST_F(Tools, TmutilDeletesLocalSnapshotsByDate) {
    std::string error;
    // One name ends in ".local" and the other does not; the date given to tmutil must find the
    // first despite its suffix.
    ASSERT_TRUE(volumes::SetSnapshots(
        "disk0s2",
        {"com.apple.TimeMachine.2024-05-01-101010.local", "com.apple.TimeMachine.2024-06-01"},
        &error));
    EXPECT_EQ(
        WEXITSTATUS(Spawn({"/usr/bin/tmutil", "deletelocalsnapshots", "2024-05-01-101010"}).status),
        0);
    EXPECT_EQ(
        WEXITSTATUS(Spawn({"/usr/bin/tmutil", "deletelocalsnapshots", "2024-05-01-101010"}).status),
        1)
        << "gone already";
    // "*" refuses all deletions, so the June snapshot has to survive although its date matches.
    m_machine.WriteFile("run/tmutil.json", R"({"fail": ["*"]})");
    EXPECT_EQ(WEXITSTATUS(Spawn({"/usr/bin/tmutil", "deletelocalsnapshots", "2024-06-01"}).status),
              1);
    EXPECT_EQ(volumes::Snapshots("disk0s2"),
              std::vector<std::string>{"com.apple.TimeMachine.2024-06-01"});

    // The runner refuses before there is a child, which shows as a negative errno and not as an
    // exit code.
    EXPECT_EQ(Spawn({"/usr/bin/nothere"}).status, -ENOENT);
}

// A caller that forks and executes the resolved program, with the macOS path
// as argv[0] and without the runner's environment, still gets the tool.
TEST_F(Tools, ResolvedProgramRunsTheToolItsArgvNames) {
    std::string program = tools::Resolve("/usr/sbin/diskutil");
    ASSERT_FALSE(program.empty());
    std::string out = m_machine / "list.txt";
    // `exec -a` sets argv[0] and is a bash feature, hence the explicit bash. The command is quoted
    // once more below because RunShell passes it through a shell of its own.
    std::string cmd = "exec -a /usr/sbin/diskutil " + plat::testing::Quote(program) + " list >" +
                      plat::testing::Quote(out);
    ASSERT_EQ(plat::testing::RunShell("bash -c " + plat::testing::Quote(cmd)), 0);
    EXPECT_NE(m_machine.ReadFile("list.txt").find("Macintosh HD"), std::string::npos);
    EXPECT_NE(plat::testing::RunShell(plat::testing::Quote(program) + " list"), 0)
        << "not named as a tool";
    // The unnamed run must not be logged, so the diskutil run is the sole entry.
    EXPECT_EQ(tools::Runs().size(), 1u);
}

}  // namespace
}  // namespace plat
