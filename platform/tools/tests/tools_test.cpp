#include "tools/tools.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "testing/test_machine.h"
#include "volumes/fsys.h"

namespace plat {
namespace {

using plat::testing::TestMachine;

struct ToolRun {
    int status = -1;
    std::string out;
};

// Runs a tool with its output on a pipe and waits for it.
ToolRun Spawn(std::vector<std::string> args, int wait_flags = 0) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    ToolRun r;
    int e = plat::posix_spawn(&pid, args[0].c_str(), &fa, nullptr, argv.data(), nullptr);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    if (e != 0) {
        ::close(fds[0]);
        r.status = -e;
        return r;
    }
    if (wait_flags & WUNTRACED) {
        ::waitpid(pid, &r.status, WUNTRACED);
        ::kill(pid, SIGKILL);
        int ignored;
        ::waitpid(pid, &ignored, 0);
    }
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) {
        r.out.append(buf, size_t(n));
    }
    ::close(fds[0]);
    if (!(wait_flags & WUNTRACED)) {
        ::waitpid(pid, &r.status, 0);
    }
    return r;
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
    EXPECT_NE(clean.out.find("<string>Hi %1$@</string>"), std::string::npos);
    EXPECT_NE(clean.out.find("<string>SUCCESS</string>"), std::string::npos);
    EXPECT_NE(clean.out.find("<string>Macintosh HD</string>"), std::string::npos);

    ToolRun errors = Spawn({"/sbin/fsck_apfs", "-n", "-l", "-x", "/dev/rdisk0s3"});
    EXPECT_EQ(WEXITSTATUS(errors.status), 8);
    EXPECT_NE(errors.out.find("<string>FAIL</string>"), std::string::npos);

    ToolRun killed = Spawn({"/sbin/fsck_hfs", "-fn", "-x", "/dev/disk1s1"});
    ASSERT_TRUE(WIFSIGNALED(killed.status));
    EXPECT_EQ(WTERMSIG(killed.status), SIGKILL);

    ToolRun unchecked = Spawn({"/sbin/fsck_hfs", "-fn", "-x", "/dev/disk0s1"});
    EXPECT_EQ(WEXITSTATUS(unchecked.status), 8) << "never a check it did not make";
    EXPECT_NE(unchecked.out.find("no checker"), std::string::npos);

    ToolRun missing = Spawn({"/sbin/fsck_hfs", "-fn", "/dev/disk0s9"});
    EXPECT_EQ(WEXITSTATUS(missing.status), 8);

    m_machine.WriteFile("run/fsck.json", R"({"disk0s2": {"outcome": "stop"}})");
    ToolRun stopped = Spawn({"/sbin/fsck_hfs", "-fn", "-x", "/dev/disk0s2"}, WUNTRACED);
    EXPECT_TRUE(WIFSTOPPED(stopped.status));

    auto runs = tools::Runs();
    ASSERT_GE(runs.size(), 2u);
    EXPECT_EQ(runs[0],
              (std::vector<std::string>{"/sbin/fsck_hfs", "-fn", "-l", "-x", "/dev/disk0s2"}));
}

TEST_F(Tools, TmutilDeletesLocalSnapshotsByDate) {
    std::string error;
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
    m_machine.WriteFile("run/tmutil.json", R"({"fail": ["*"]})");
    EXPECT_EQ(WEXITSTATUS(Spawn({"/usr/bin/tmutil", "deletelocalsnapshots", "2024-06-01"}).status),
              1);
    EXPECT_EQ(volumes::Snapshots("disk0s2"),
              std::vector<std::string>{"com.apple.TimeMachine.2024-06-01"});

    EXPECT_EQ(Spawn({"/usr/bin/nothere"}).status, -ENOENT);
}

}  // namespace
}  // namespace plat
