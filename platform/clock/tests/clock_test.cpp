/*
 * Drives the clocks through the free functions, as callers do, and checks both how far time moves
 * and that it never goes back. The installed clock is shared by the whole process, so every test
 * puts back what it replaced or installs null at its end.
 */
#include "clock/clock.h"

#include "testing/tools.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

namespace plat::clock {
namespace {

TEST(FakeClock, SleepsAndUnsatisfiedWaitsJumpToTheirDeadline) {
    ScopedFakeClock fake;
    const Nanos start = Now();
    SleepFor(30 * kSecond);
    EXPECT_EQ(Now() - start, 30 * kSecond);
    SleepUntil(start);  // the past: time does not go back
    EXPECT_EQ(Now() - start, 30 * kSecond);

    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lock(m);
    EXPECT_TRUE(WaitUntil(cv, lock, Now() + kSecond, [] { return true; }));
    EXPECT_EQ(Now() - start, 30 * kSecond) << "a satisfied wait takes no time";
    // The unsatisfied wait jumps by its full 5 s, which makes 35 with the 30 slept before.
    EXPECT_FALSE(WaitUntil(cv, lock, Now() + 5 * kSecond, [] { return false; }));
    EXPECT_EQ(Now() - start, 35 * kSecond);
}

TEST(FakeClock, InstallsAndRestores) {
    Nanos real = Now();
    {
        ScopedFakeClock fake;
        fake.clock().Advance(kSecond);
        EXPECT_EQ(&Current(), &fake.clock());
    }
    EXPECT_GE(Now(), real);
    // Holds whichever clock the environment chose for the process.
    EXPECT_EQ(dynamic_cast<FakeClock*>(&Current()), nullptr);
}

TEST(FakeClock, ThreadsShareOneTimeThatNeverGoesBack) {
    ScopedFakeClock fake;
    const Nanos start = Now();
    std::vector<std::thread> threads;
    // The total is at least 1000 ms, not 4000: threads that sleep towards the same deadline share
    // one jump.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([] {
            Nanos last = Now();
            for (int i = 0; i < 1000; ++i) {
                SleepFor(kMillisecond);
                Nanos now = Now();
                EXPECT_GE(now, last + kMillisecond);
                last = now;
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_GE(Now() - start, 1000 * kMillisecond);
}

}  // namespace
}  // namespace plat::clock

namespace plat::clock {
namespace {

// Sleeps pass at once and move the time on; a wait still waits for what it
// waits on.
TEST(SkippingSleepsClock, SleepsPassAtOnceAndWaitsStillWait) {
    Clock* previous = Install(&SkippingSleepsClock());
    const auto began = std::chrono::steady_clock::now();
    const Nanos before = Now();
    SleepFor(30 * kSecond);
    EXPECT_GE(Now() - before, 30 * kSecond);
    // The wide margin allows for a slow machine while staying well below the 30 s asked for.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));

    std::mutex m;
    std::condition_variable cv;
    bool ready = false;
    std::thread other([&] {
        // A real sleep, so that the waiter has to block.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::lock_guard lock(m);
        ready = true;
        cv.notify_all();
    });
    std::unique_lock lock(m);
    EXPECT_TRUE(WaitUntil(cv, lock, Now() + 60 * kSecond, [&] { return ready; }));
    // Released before the join: had the wait timed out, the thread could still need the mutex, and
    // joining would hang.
    lock.unlock();
    other.join();
    Install(previous);
}

TEST(OffsetClock, FollowsTheSecondsItsFileHolds) {
    plat::testing::TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string file = dir / "clock";
    std::ofstream(file) << "0\n";
    plat::testing::ScopedEnv clockFile("ORV_TEST_CLOCK_FILE", file);
    // Declared after the folder and the variable, so it is destroyed before them and takes the
    // clock out first, also when an ASSERT returns early.
    struct Uninstall {
        ~Uninstall() { Install(nullptr); }
    } uninstall;
    ASSERT_TRUE(InstallOffsetClockFromEnvironment());
    const Nanos before = Now();
    // Each text written here differs in length from the one before, so the change is noticed even
    // when the file times are equal.
    std::ofstream(file) << "300.5\n";
    EXPECT_GE(Now() - before, 300 * kSecond + 500 * kMillisecond);
    // A wait whose deadline the jump passed ends at once.
    const Nanos deadline = Now() + 60 * kSecond;
    // Moves time on by 99.5 s, past the 60 s deadline.
    std::ofstream(file) << "400\n";
    SleepUntil(deadline);
    EXPECT_GE(Now(), deadline);
    // It never goes back.
    const Nanos later = Now();
    std::ofstream(file) << "1\n";
    EXPECT_GE(Now(), later);
}

}  // namespace
}  // namespace plat::clock
