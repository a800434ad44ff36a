// Unmounting over the DiskArbitration stand-in, the snapshot removal over
// the tmutil stand-in, the child-process runner and the restart record, on
// a simulated Mac of the test's own.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/system_operations.h"
#include "dispatch/dispatch.h"
#include "simmac/run_state.h"
#include "syslog/syslog.h"
#include "testing/eventually.h"
#include "testing/test_machine.h"
#include "testing/tools.h"
#include "tools/tools.h"
#include "volumes/fsys.h"
#include "volumes/volumes.h"

namespace {

using app::AsyncTask;
using app::UnmountDiskOptions;
using namespace std::chrono_literals;

TEST(UnmountDiskOptions, BehavesAsABitSet) {
    constexpr UnmountDiskOptions none;
    constexpr UnmountDiskOptions both{UnmountDiskOptions::force, UnmountDiskOptions::remount};
    static_assert(UnmountDiskOptions::force.rawValue == 1);
    static_assert(UnmountDiskOptions::remount.rawValue == 2);
    static_assert(both.rawValue == 3 && none.isEmpty());
    EXPECT_TRUE(both.contains(UnmountDiskOptions::force));
    EXPECT_FALSE(none.contains(UnmountDiskOptions::force));
    EXPECT_TRUE(UnmountDiskOptions::force.isSubset(both));
    EXPECT_TRUE(both.isSuperset(UnmountDiskOptions::remount));
    EXPECT_FALSE(UnmountDiskOptions::force.isSuperset(both));
    EXPECT_EQ(both & UnmountDiskOptions::remount, UnmountDiskOptions::remount);
    EXPECT_EQ(both ^ UnmountDiskOptions::remount, UnmountDiskOptions::force);
    EXPECT_EQ(UnmountDiskOptions::force | UnmountDiskOptions::remount, both);
    UnmountDiskOptions o;
    o.insert(UnmountDiskOptions::remount);
    o.insert(UnmountDiskOptions::force);
    o.remove(UnmountDiskOptions::force);
    EXPECT_EQ(o, UnmountDiskOptions::remount);
}

class SystemOperations : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        // disk0s2 is the running system's volume, disk0s3 a second one
        // mounted at /Volumes/Data.
        if (!m_machine.AddGptDisk(
                0, 64, {{"EF00", 8, "EFI"}, {"AF00", 24, "Macintosh HD"}, {"AF00", 0, "Data"}},
                &why)) {
            ORV_TOOL_MISSING(why);
        }
    }

    struct Answer {
        bool called = false;
        int calls = 0;
        plat::DAReturn status = 0;  // 0: no dissenter
        bool onThisThread = false;
    };

    // unmountDisk on this thread, running its run loop (and the main queue,
    // which this thread serves) until the answer came.
    Answer Unmount(const std::string& bsd, UnmountDiskOptions options) {
        Answer a;
        const std::thread::id caller = std::this_thread::get_id();
        app::unmountDisk(bsd, options, [&a, caller](plat::DADissenterRef d) {
            a.onThisThread = std::this_thread::get_id() == caller;
            a.called = true;
            ++a.calls;
            a.status = d ? plat::DADissenterGetStatus(d) : 0;
        });
        const auto end = std::chrono::steady_clock::now() + 60s;
        while (!a.called && std::chrono::steady_clock::now() < end) {
            plat::CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.05, true);
            plat::dispatch::RunMainQueueUntil([&] { return a.called; }, 10ms);
        }
        return a;
    }
    // Serves this thread's run loop for a moment (a remount is answered
    // after the completion).
    static void Spin(const std::function<bool()>& done) {
        const auto end = std::chrono::steady_clock::now() + 60s;
        while (!done() && std::chrono::steady_clock::now() < end) {
            plat::CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.05, true);
        }
    }
    static bool Mounted(const std::string& bsd) {
        return plat::volumes::MountPoint(bsd).has_value();
    }

    plat::testing::TestMachine m_machine;
};

TEST_F(SystemOperations, UnmountsAnIdleVolumeAndCountsNotMountedAsDone) {
    ASSERT_TRUE(Mounted("disk0s3"));
    plat::da::ClearRequests();
    Answer a = Unmount("disk0s3", {});
    EXPECT_TRUE(a.called);
    EXPECT_EQ(a.calls, 1);
    EXPECT_EQ(a.status, 0);
    EXPECT_TRUE(a.onThisThread);
    EXPECT_FALSE(Mounted("disk0s3"));
    // One volume, not the whole disk, and not forced.
    const auto requests = plat::da::Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].operation, "unmount");
    EXPECT_EQ(requests[0].bsd_name, "disk0s3");
    EXPECT_EQ(requests[0].options, plat::kDADiskUnmountOptionDefault);
    // Already unmounted: success.
    a = Unmount("disk0s3", {});
    EXPECT_TRUE(a.called);
    EXPECT_EQ(a.status, 0);
    // A name without a disk: success, on the main queue.
    a = Unmount("disk9s9", UnmountDiskOptions::force);
    EXPECT_TRUE(a.called);
    EXPECT_TRUE(a.onThisThread);
    EXPECT_EQ(a.calls, 1);
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(plat::da::LiveSessionCount(), 0u);
}

TEST_F(SystemOperations, ABusyVolumeIsRefusedUnlessForced) {
    m_machine.WriteFile("run/diskarb.json", R"({"busy": {"disk0s3": {}}})");
    plat::da::ClearRequests();
    Answer a = Unmount("disk0s3", {});
    EXPECT_TRUE(a.called);
    EXPECT_EQ(a.status, plat::kDAReturnBusy);
    EXPECT_TRUE(Mounted("disk0s3"));
    a = Unmount("disk0s3", UnmountDiskOptions::force);
    EXPECT_EQ(a.status, 0);
    EXPECT_FALSE(Mounted("disk0s3"));
    const auto requests = plat::da::Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].options, plat::kDADiskUnmountOptionForce);

    // A volume that refuses even a forced unmount: its dissenter comes back.
    m_machine.WriteFile("run/diskarb.json", R"({"busy": {"disk0s2": {"force": false}}})");
    a = Unmount("disk0s2", UnmountDiskOptions::force);
    EXPECT_EQ(a.status, plat::kDAReturnBusy);
    EXPECT_TRUE(Mounted("disk0s2"));
    EXPECT_EQ(plat::da::LiveSessionCount(), 0u);
}

TEST_F(SystemOperations, RemountMountsTheVolumeAgain) {
    plat::da::ClearRequests();
    const Answer a = Unmount("disk0s3", UnmountDiskOptions::remount);
    EXPECT_TRUE(a.called);
    EXPECT_EQ(a.status, 0);
    Spin([] { return Mounted("disk0s3"); });
    EXPECT_TRUE(Mounted("disk0s3"));
    Spin([] { return plat::da::LiveSessionCount() == 0; });
    EXPECT_EQ(plat::da::LiveSessionCount(), 0u);
    const auto requests = plat::da::Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].operation, "mount");
    EXPECT_EQ(requests[1].path, "");
    // A refused unmount is not followed by a mount.
    m_machine.WriteFile("run/diskarb.json", R"({"busy": {"disk0s3": {}}})");
    plat::da::ClearRequests();
    EXPECT_EQ(Unmount("disk0s3", UnmountDiskOptions::remount).status, plat::kDAReturnBusy);
    EXPECT_EQ(plat::da::Requests().size(), 1u);
}

// The tool runs of run/tools.log whose first word is `verb`.
std::vector<std::vector<std::string>> RunsOf(const std::string& verb) {
    std::vector<std::vector<std::string>> out;
    for (auto& run : plat::tools::Runs()) {
        for (const std::string& word : run) {
            if (word == verb) {
                out.push_back(run);
                break;
            }
        }
    }
    return out;
}

// Calls removeLocalSnapshots and waits for its completion; how often the
// completion ran, counted until a moment after.
int RemoveSnapshots() {
    std::atomic<int> calls{0};
    app::removeLocalSnapshots([&calls] { ++calls; });
    EXPECT_TRUE(plat::testing::Eventually([&] { return calls.load() > 0; }, 60s));
    // A second call would come from another deletion ending; they have all
    // ended by the time the first call is made.
    return calls.load();
}

TEST_F(SystemOperations, EachSnapshotIsDeletedAndTheCompletionRunsOnce) {
    m_machine.WriteFile("run/snapshots.json", R"({"disk0s2": [
        "com.apple.TimeMachine.2024-05-01-101010.local",
        "com.apple.TimeMachine.2024-05-02-111111.local"]})");
    EXPECT_EQ(RemoveSnapshots(), 1);
    EXPECT_EQ(RunsOf("listlocalsnapshots").size(), 1u);
    const auto deletions = RunsOf("deletelocalsnapshots");
    ASSERT_EQ(deletions.size(), 2u);
    std::vector<std::string> dates;
    for (const auto& run : deletions) {
        dates.push_back(run.back());
    }
    std::sort(dates.begin(), dates.end());
    EXPECT_EQ(dates,
              (std::vector<std::string>{"2024-05-01-101010.local", "2024-05-02-111111.local"}));
    EXPECT_TRUE(plat::volumes::Snapshots("disk0s2").empty());
    const auto notices = plat::system_log::Messages("Notice");
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0],
              "Time Machine snapshots will be removed: 2024-05-01-101010.local, "
              "2024-05-02-111111.local");
}

TEST_F(SystemOperations, FailedDeletionsStillComplete) {
    m_machine.WriteFile("run/snapshots.json", R"({"disk0s2": [
        "com.apple.TimeMachine.2024-05-01-101010.local",
        "com.apple.TimeMachine.2024-05-02-111111.local"]})");
    m_machine.WriteFile("run/tmutil.json", R"({"fail": ["*"]})");
    EXPECT_EQ(RemoveSnapshots(), 1);
    EXPECT_EQ(RunsOf("deletelocalsnapshots").size(), 2u);
    EXPECT_EQ(plat::volumes::Snapshots("disk0s2").size(), 2u);
}

TEST_F(SystemOperations, NoSnapshotsCompletesWithoutDeleting) {
    EXPECT_EQ(RemoveSnapshots(), 1);
    EXPECT_EQ(RunsOf("listlocalsnapshots").size(), 1u);
    EXPECT_TRUE(RunsOf("deletelocalsnapshots").empty());
}

TEST(SnapshotDates, OnlyTimeMachineLines) {
    EXPECT_EQ(app::snapshotDates("Snapshots for disk /:\n"
                                 "com.apple.TimeMachine.2024-05-01-101010.local\n"
                                 "\n"
                                 "com.apple.os.update-ABC\n"
                                 "com.apple.TimeMachine.2024-05-02-111111.local\n"
                                 "\n"),
              (std::vector<std::string>{"2024-05-01-101010.local", "2024-05-02-111111.local"}));
    EXPECT_TRUE(app::snapshotDates("").empty());
    EXPECT_TRUE(app::snapshotDates("\n\n").empty());
    EXPECT_TRUE(app::snapshotDates(" com.apple.TimeMachine.x\n").empty());
    EXPECT_EQ(app::snapshotDates("com.apple.TimeMachine."), (std::vector<std::string>{""}));
}

class AsyncTaskTest : public SystemOperations {
protected:
    // An executable script at `macPath` of the machine.
    void Script(const std::string& macPath, const std::string& body) {
        m_machine.WriteFile("root" + macPath, "#!/bin/sh\n" + body);
        ASSERT_EQ(::chmod((m_machine / ("root" + macPath)).c_str(), 0755), 0);
    }
    struct Outcome {
        std::string output;
        int32_t status = -1;
        int calls = 0;
        bool onCaller = false;
    };
    static Outcome Run(const std::string& command, std::vector<std::string> arguments = {}) {
        auto result = std::make_shared<Outcome>();
        auto done = std::make_shared<std::atomic<bool>>(false);
        auto mutex = std::make_shared<std::mutex>();
        const std::thread::id caller = std::this_thread::get_id();
        AsyncTask::create(command, std::move(arguments))
            ->run([result, done, mutex, caller](const std::string& output, int32_t status) {
                std::lock_guard lock(*mutex);
                result->onCaller = std::this_thread::get_id() == caller;
                result->output = output;
                result->status = status;
                ++result->calls;
                done->store(true);
            });
        EXPECT_TRUE(plat::testing::Eventually([&] { return done->load(); }, 60s));
        std::lock_guard lock(*mutex);
        return *result;
    }
};

TEST_F(AsyncTaskTest, OutputAndErrorInOneTextWithTheStatus) {
    Script("/usr/local/bin/both", "echo out\necho err >&2\necho \"$1|$2\"\nexit 3\n");
    const Outcome o = Run("/usr/local/bin/both", {"a b", "c"});
    EXPECT_EQ(o.output, "out\nerr\na b|c\n");
    EXPECT_EQ(o.status, 3);
    EXPECT_EQ(o.calls, 1);
    EXPECT_FALSE(o.onCaller);
}

TEST_F(AsyncTaskTest, NonUtf8OutputGivesTheEmptyText) {
    Script("/usr/local/bin/bytes", "printf 'ok\\377\\n'\n");
    const Outcome o = Run("/usr/local/bin/bytes");
    EXPECT_EQ(o.output, "");
    EXPECT_EQ(o.status, 0);
}

TEST_F(AsyncTaskTest, ASignalIsTheStatusAndAMissingToolGives127) {
    Script("/usr/local/bin/killed", "echo before\nkill -9 $$\n");
    Outcome o = Run("/usr/local/bin/killed");
    EXPECT_EQ(o.output, "before\n");
    EXPECT_EQ(o.status, 9);
    o = Run("/usr/local/bin/none");
    EXPECT_EQ(o.output, "");
    EXPECT_EQ(o.status, 127);
    EXPECT_EQ(o.calls, 1);
}

// A task that runs on keeps its pipe to itself: a task started meanwhile
// inherits no end of it, so neither waits for the other's end.
TEST_F(AsyncTaskTest, AChildInheritsNoOtherTasksPipe) {
    const std::string flag = m_machine / "go";
    const std::string first = m_machine / "first-pipe";
    Script("/usr/local/bin/waiter",
           "out=$(readlink /proc/$$/fd/1)\necho \"$out\" > '" + first + "'\n" +
               "i=0; while [ ! -e '" + flag +
               "' ] && [ $i -lt 6000 ]; do sleep 0.01; i=$((i+1)); done\n" + "echo waited\n");
    Script("/usr/local/bin/fds", "for f in /proc/$$/fd/*; do readlink \"$f\"; done\n");
    std::atomic<bool> firstDone{false};
    std::string firstOutput;
    AsyncTask::create("/usr/local/bin/waiter", std::nullopt)
        ->run([&](const std::string& output, int32_t) {
            firstOutput = output;
            firstDone = true;
        });
    ASSERT_TRUE(
        plat::testing::Eventually([&] { return !plat::testing::ReadFile(first).empty(); }, 60s));
    std::string pipe = plat::testing::ReadFile(first);
    pipe.erase(pipe.find_last_not_of('\n') + 1);
    ASSERT_EQ(pipe.rfind("pipe:", 0), 0u) << pipe;
    const Outcome second = Run("/usr/local/bin/fds");
    EXPECT_EQ(second.output.find(pipe), std::string::npos) << pipe << " in\n" << second.output;
    EXPECT_FALSE(firstDone.load());
    plat::testing::WriteFile(flag, "");
    ASSERT_TRUE(plat::testing::Eventually([&] { return firstDone.load(); }, 60s));
    EXPECT_EQ(firstOutput, "waited\n");
}

TEST_F(SystemOperations, RestartIsRecorded) {
    app::restartComputer();
    app::restartComputer();
    std::string error;
    const auto doc = plat::simmac::LoadRunState("restart.json", &error);
    ASSERT_TRUE(doc) << error;
    const plat::json::Value* events =
        plat::simmac::Member(*doc, "events", plat::json::Type::kArray);
    ASSERT_TRUE(events);
    ASSERT_EQ(events->size(), 2u);
    const plat::json::Value& e = (*events)[0];
    EXPECT_EQ(e.Find("class")->AsString(), "aevt");
    EXPECT_EQ(e.Find("id")->AsString(), "rest");
    ASSERT_TRUE(e.Find("process") && e.Find("process")->IsArray());
    EXPECT_EQ((*e.Find("process"))[0].AsInteger(), 0);
    EXPECT_EQ((*e.Find("process"))[1].AsInteger(), 1);
}

}  // namespace
