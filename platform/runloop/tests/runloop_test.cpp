/*
 * Checks mode filtering, common modes, per-thread loops, due times, stopping and cross-thread
 * wake-ups through the public run loop calls. Most tests install a fake clock, on which a waiting
 * run moves time forward itself, so slices end without real delay and elapsed time can be compared
 * exactly. The last one uses the system clock because it needs a real second thread to post.
 */
#include "runloop/runloop.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace plat {
namespace {

using clock::kSecond;

#define kPrivateMode CFSTR("TestPrivateMode")

TEST(RunLoop, CallbacksRunOnlyInTheModesTheirSourceIsScheduledIn) {
    clock::ScopedFakeClock fake;
    CFRunLoopRef loop = CFRunLoopGetCurrent();
    EXPECT_EQ(CFRunLoopRunInMode(kPrivateMode, 1, true), kCFRunLoopRunFinished)
        << "nothing scheduled in the mode";

    auto source = runloop::Source::Create();
    auto other = runloop::Source::Create();
    source->Schedule(loop, kPrivateMode);
    other->Schedule(loop, kCFRunLoopDefaultMode);
    std::vector<int> ran;
    // Posted first, so it would also run first if modes were ignored; the private run must pass
    // over it.
    other->PostNow([&] { ran.push_back(2); });
    source->PostNow([&] { ran.push_back(1); });

    EXPECT_EQ(CFRunLoopRunInMode(kPrivateMode, 1, true), kCFRunLoopRunHandledSource);
    EXPECT_EQ(ran, std::vector<int>{1}) << "the default-mode source waits";
    // The private source is still scheduled but its queue is empty, so the run waits out its slice
    // instead of returning Finished.
    EXPECT_EQ(CFRunLoopRunInMode(kPrivateMode, 1, true), kCFRunLoopRunTimedOut);
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 1, true), kCFRunLoopRunHandledSource);
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

TEST(RunLoop, CommonModesServeTheDefaultModeButNoPrivateOne) {
    clock::ScopedFakeClock fake;
    CFRunLoopRef loop = CFRunLoopGetCurrent();
    auto source = runloop::Source::Create();
    source->Schedule(loop, kCFRunLoopCommonModes);
    int ran = 0;
    source->PostNow([&] { ++ran; });
    // Finished rather than TimedOut shows that the source was not considered at all, although its
    // callback was already due.
    EXPECT_EQ(CFRunLoopRunInMode(kPrivateMode, 1, true), kCFRunLoopRunFinished);
    EXPECT_EQ(ran, 0);
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 1, true), kCFRunLoopRunHandledSource);
    EXPECT_EQ(ran, 1);
    source->Unschedule(loop, kCFRunLoopCommonModes);
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 1, true), kCFRunLoopRunFinished);
}

TEST(RunLoop, TheMainLoopIsTheFirstThreadsFromEveryThread) {
    clock::ScopedFakeClock fake;
    CFRunLoopRef main = CFRunLoopGetMain();
    EXPECT_EQ(main, CFRunLoopGetCurrent()) << "tests run on the process's first thread";
    CFRunLoopRef seen = nullptr;
    CFRunLoopRef own = nullptr;
    // Joining before the checks makes the plain pointers readable here. The thread's own loop ends
    // with it, so only its address is compared.
    std::thread([&] {
        seen = CFRunLoopGetMain();
        own = CFRunLoopGetCurrent();
    }).join();
    EXPECT_EQ(seen, main);
    EXPECT_NE(own, main);

    // Work scheduled on the main loop from another thread runs there.
    auto source = runloop::Source::Create();
    std::thread([&] { source->Schedule(CFRunLoopGetMain(), kCFRunLoopCommonModes); }).join();
    bool ran = false;
    source->PostNow([&] { ran = true; });
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 1, true), kCFRunLoopRunHandledSource);
    EXPECT_TRUE(ran);
}

TEST(RunLoop, SlicesWaitForDueTimesOnTheInjectedClock) {
    clock::ScopedFakeClock fake;
    const clock::Nanos start = fake.Now();
    auto source = runloop::Source::Create();
    source->Schedule(CFRunLoopGetCurrent(), kPrivateMode);
    bool ran = false;
    // Due at 2.5 s, which falls inside the third one-second slice.
    source->Post(start + 2 * kSecond + kSecond / 2, [&] { ran = true; });

    EXPECT_EQ(CFRunLoopRunInMode(kPrivateMode, 1, true), kCFRunLoopRunTimedOut);
    EXPECT_EQ(CFRunLoopRunInMode(kPrivateMode, 1, true), kCFRunLoopRunTimedOut);
    EXPECT_FALSE(ran);
    // Two full slices have passed, so the clock stands at exactly 2 s.
    EXPECT_EQ(fake.Now() - start, 2 * kSecond);
    EXPECT_EQ(CFRunLoopRunInMode(kPrivateMode, 1, true), kCFRunLoopRunHandledSource);
    EXPECT_TRUE(ran);
    // The third slice could last until 3 s but returns at 2.5 s, as soon as the event is due.
    EXPECT_EQ(fake.Now() - start, 2 * kSecond + kSecond / 2);

    // Without return-after-source the slice runs to its end.
    int count = 0;
    source->PostNow([&] { ++count; });
    source->PostNow([&] { ++count; });
    // Both callbacks are due at once; the run handles them, then waits for its deadline and
    // reports TimedOut despite having done work.
    EXPECT_EQ(CFRunLoopRunInMode(kPrivateMode, 1, false), kCFRunLoopRunTimedOut);
    EXPECT_EQ(count, 2);
}

TEST(RunLoop, PostsWaitWhileUnscheduledAndStopEndsARun) {
    clock::ScopedFakeClock fake;
    CFRunLoopRef loop = CFRunLoopGetCurrent();
    auto source = runloop::Source::Create();
    int ran = 0;
    // Queued with no schedule, so the run below finds no source and leaves the event pending.
    source->PostNow([&] { ++ran; });
    EXPECT_EQ(source->Pending(), 1u);
    EXPECT_EQ(CFRunLoopRunInMode(kPrivateMode, 1, true), kCFRunLoopRunFinished);

    source->Schedule(loop, kPrivateMode);
    // Comes after the earlier post in order, so the counter reaches 1 before the stop takes
    // effect.
    source->PostNow([&] { CFRunLoopStop(loop); });
    // Return-after-source is off, so only the stop can end this run before its 30 s are up.
    EXPECT_EQ(CFRunLoopRunInMode(kPrivateMode, 30, false), kCFRunLoopRunStopped);
    EXPECT_EQ(ran, 1);

    source->PostNow([&] { ++ran; });
    // Cancel empties the queue but keeps the schedule, which is why Unschedule is still needed
    // before IsScheduled turns false.
    source->Cancel();
    EXPECT_EQ(source->Pending(), 0u);
    source->Unschedule(loop, kPrivateMode);
    EXPECT_FALSE(source->IsScheduled());
}

TEST(RunLoop, ThreadsPostIntoAWaitingLoop) {
    // The system clock: the loop must wake when another thread posts.
    CFRunLoopRef loop = CFRunLoopGetCurrent();
    auto source = runloop::Source::Create();
    source->Schedule(loop, kPrivateMode);
    std::atomic<bool> ran{false};
    // The post may land before or during the wait. Either order gives HandledSource: the first
    // scan finds the event, or the wake flag ends the sleep.
    std::thread poster([&] { source->PostNow([&] { ran = true; }); });
    // The 60 s are only an upper limit; a missed wake would show up as a late return.
    EXPECT_EQ(CFRunLoopRunInMode(kPrivateMode, 60, true), kCFRunLoopRunHandledSource);
    poster.join();
    EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace plat
