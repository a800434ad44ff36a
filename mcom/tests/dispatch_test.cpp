/*
 * Exercises the wrappers for queues, groups, semaphores and sources with real threads. Handlers
 * mostly run on other threads, so counters are atomic and the tests poll them with Eventually or
 * wait on a semaphore. A source gets its event handler and, for a timer, its times before Resume;
 * at the end it is cancelled and the test waits for the cancel handler. That wait matters because
 * handlers capture local variables by reference. Tests that depend on time install a clock of
 * their own.
 */
#include "mcom/dispatch.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "clock/clock.h"
#include "testing/eventually.h"

namespace mcom::dispatch {
namespace {

using namespace std::chrono_literals;
using plat::DISPATCH_TIME_FOREVER;
using plat::DISPATCH_TIME_NOW;

using plat::testing::Eventually;

TEST(McomDispatchThreads, TimerFiresOnceUnlessRepeating) {
    struct Case {
        bool repeating;
        bool once;
    };
    for (const Case c : {Case{false, true}, Case{true, false}}) {
        SCOPED_TRACE(c.repeating ? "repeating" : "one shot");
        plat::clock::ScopedFakeClock fake;
        std::atomic<int> fired{0};
        Source timer = Source::Timer(Queue::Serial("test.timer"));
        timer.SetEventHandler([&] { fired++; });
        timer.SetTimer(plat::dispatch_time(DISPATCH_TIME_NOW, plat::NSEC_PER_SEC),
                       10 * plat::NSEC_PER_MSEC, c.repeating);
        timer.Resume();
        ASSERT_TRUE(Eventually([&] { return fired.load() >= 1; }));
        // Far past many intervals: a one-shot timer stays at one.
        for (int i = 0; i < 20; ++i) {
            // Each step covers ten intervals of 10 ms, so the 20 steps cover 200. The short real
            // pause lets the queue's thread run the handler in between.
            fake.clock().Advance(100 * plat::NSEC_PER_MSEC);
            std::this_thread::sleep_for(2ms);
        }
        if (c.once) {
            // A wrong second firing could arrive late, so it is given real time to show up before
            // the count is checked.
            std::this_thread::sleep_for(50ms);
            EXPECT_EQ(fired.load(), 1);
        } else {
            EXPECT_TRUE(Eventually([&] { return fired.load() >= 3; }));
        }
        Semaphore cancelled(0);
        timer.SetCancelHandler([&] { cancelled.Signal(); });
        timer.Cancel();
        // The cancel handler runs after the last event handler, so from here on nothing uses the
        // captured locals.
        ASSERT_TRUE(cancelled.Wait(DISPATCH_TIME_FOREVER));
    }
}

TEST(McomDispatchThreads, SemaphoreNowFailsUntilSignalled) {
    Semaphore s(0);
    EXPECT_FALSE(s.Wait(DISPATCH_TIME_NOW));
    EXPECT_FALSE(s.Signal());  // nobody waits
    // The signal was kept although nobody waited: the count went from 0 to 1, and this wait takes
    // it back to 0.
    EXPECT_TRUE(s.Wait(DISPATCH_TIME_NOW));
    EXPECT_FALSE(s.Wait(DISPATCH_TIME_NOW));

    // A negative start would make a null semaphore: it is taken as 0.
    Semaphore negative(-3);
    EXPECT_FALSE(negative.Wait(DISPATCH_TIME_NOW));
    // One signal is enough only if the count began at 0. From -3 it would reach -2 and the wait
    // would fail.
    negative.Signal();
    EXPECT_TRUE(negative.Wait(DISPATCH_TIME_NOW));
}

// The system's time, telling when a thread has begun to wait on it: a
// waiter with a time limit waits through the clock, counted as waiting.
class WatchedClock final : public plat::clock::Clock {
public:
    // Install returns the clock used before, which the destructor puts back. The flag waiting is
    // declared ahead of m_previous, so it is initialised before other threads can reach this
    // clock.
    WatchedClock() : m_previous(plat::clock::Install(this)) {}
    ~WatchedClock() override { plat::clock::Install(m_previous); }
    plat::clock::Nanos Now() override {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    void SleepUntil(plat::clock::Nanos deadline) override {
        // A deadline already past gives a negative difference, which is cut to 0.
        std::this_thread::sleep_for(
            std::chrono::nanoseconds(std::max<int64_t>(0, deadline - Now())));
    }
    bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                   plat::clock::Nanos deadline, const std::function<bool()>& ready) override {
        // Set while the lock is held, and the lock is not let go before wait_for. Whoever sees the
        // flag and then gets the lock finds a thread that really waits.
        waiting = true;
        // wait_for may wake without cause, so the condition is tested again and the remaining time
        // worked out anew.
        while (!ready() && Now() < deadline) {
            cv.wait_for(lock, std::chrono::nanoseconds(deadline - Now()));
        }
        return ready();
    }

    std::atomic<bool> waiting{false};

private:
    plat::clock::Clock* m_previous;
};

TEST(McomDispatchThreads, SemaphoreSignalReportsAWokenWaiter) {
    WatchedClock clock;
    Semaphore s(0);
    std::atomic<bool> taken{false};
    // An hour counts as a time limit, so the wait goes through the clock, yet it does not run out
    // during the test.
    std::thread waiter(
        [&] { taken = s.Wait(plat::dispatch_time(DISPATCH_TIME_NOW, 3600 * plat::NSEC_PER_SEC)); });
    // Waiting, not merely started: a signal before the wait would find
    // nobody and say so.
    EXPECT_TRUE(Eventually([&] { return clock.waiting.load(); }, 60s));
    EXPECT_TRUE(s.Signal());
    waiter.join();
    EXPECT_TRUE(taken);
}

TEST(McomDispatchThreads, QueueCopiesKeepTheQueueAndMovesEmptyTheSource) {
    // Wrappers of the shared queues may come and go: the queues stay.
    for (int i = 0; i < 3; ++i) {
        Queue g = Queue::Global();
        Queue m = Queue::Main();
        Queue copy = g;
        // Assignment lets go of the global queue and takes the main one. The blocks below then
        // show that both queues still work.
        copy = m;
    }
    std::atomic<int> ran{0};
    Queue::Global().Async([&] { ran++; });
    ASSERT_TRUE(Eventually([&] { return ran.load() == 1; }));
    Queue::Main().Async([&] { ran++; });
    // The main queue's blocks run on this thread, inside this call, until the condition holds or
    // 10 s pass.
    ASSERT_TRUE(plat::dispatch::RunMainQueueUntil([&] { return ran.load() == 2; }, 10s));

    Queue copy;
    {
        Queue serial = Queue::Serial("test.copy");
        copy = serial;
        Queue moved = std::move(serial);
        EXPECT_FALSE(serial);
        EXPECT_EQ(moved.Get(), copy.Get());
    }
    // The copy's own reference keeps the queue after the others went.
    copy.Async([&] { ran++; });
    ASSERT_TRUE(Eventually([&] { return ran.load() == 3; }));
    EXPECT_STREQ(plat::dispatch_queue_get_label(copy.Get()), "test.copy");
}

TEST(McomDispatchThreads, GroupWaitsForEveryBlock) {
    Group group = Group::Create();
    // Holds all three blocks back, so the group is certain to be unfinished when it is polled
    // below.
    Semaphore gate(0);
    std::atomic<int> done{0};
    Queue q = Queue::Global();
    for (int i = 0; i < 3; ++i) {
        group.Async(q, [&] {
            gate.Wait(DISPATCH_TIME_FOREVER);
            done++;
        });
    }
    EXPECT_FALSE(group.Wait(DISPATCH_TIME_NOW));
    Group copy = group;  // waits on the same group
    for (int i = 0; i < 3; ++i) {
        gate.Signal();
    }
    EXPECT_TRUE(copy.Wait(DISPATCH_TIME_FOREVER));
    EXPECT_EQ(done.load(), 3);
    Group moved = std::move(group);
    EXPECT_FALSE(group);
    EXPECT_TRUE(moved.Wait(DISPATCH_TIME_NOW));
}

TEST(McomDispatchThreads, SourceMoveAssignmentReleasesTheOldSourceFirst) {
    std::atomic<int> a{0}, b{0};
    Source s = Source::Timer(std::nullopt);
    s.SetEventHandler([&] { a++; });
    Source t = Source::Timer(Queue::Serial("test.move"));
    t.SetEventHandler([&] { b++; });
    // s has never been resumed, so the assignment has to release a source that was not started.
    // Only b may count afterwards.
    s = std::move(t);
    EXPECT_FALSE(t);
    ASSERT_TRUE(s);
    s.SetTimer(DISPATCH_TIME_NOW, 0, false);
    s.Resume();
    ASSERT_TRUE(Eventually([&] { return b.load() == 1; }));
    EXPECT_EQ(a.load(), 0);
    Semaphore cancelled(0);
    s.SetCancelHandler([&] { cancelled.Signal(); });
    s.Cancel();
    EXPECT_TRUE(cancelled.Wait(DISPATCH_TIME_FOREVER));
}

TEST(McomDispatchThreads, ProcessSourceFiresOnceAtExitAndLeavesTheChildToReap) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The delay leaves time to set up the source while the child still runs. _exit then skips
        // the exit handlers and buffers inherited from the parent.
        usleep(100'000);
        _exit(7);
    }
    std::atomic<int> fired{0};
    Source exit = Source::Process(child, Queue::Serial("test.proc"));
    exit.SetEventHandler([&] { fired++; });
    exit.Resume();
    ASSERT_TRUE(Eventually([&] { return fired.load() == 1; }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(fired.load(), 1);
    int status = 0;
    // Returns the child's id only if the source has not reaped it; otherwise waitpid would give
    // -1.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7);
    Semaphore cancelled(0);
    exit.SetCancelHandler([&] { cancelled.Signal(); });
    exit.Cancel();
    EXPECT_TRUE(cancelled.Wait(DISPATCH_TIME_FOREVER));
}

}  // namespace
}  // namespace mcom::dispatch
