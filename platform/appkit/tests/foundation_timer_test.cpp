// Timers on the main run loop, on a fake clock: when they fire, which modes
// serve them, and that they fire inside an application-modal loop.
#include <gtest/gtest.h>

#include <QTimer>
#include <memory>
#include <string>
#include <vector>

#include "appkit/ns_application.h"
#include "appkit/ns_timer.h"
#include "appkit/ns_window.h"
#include "clock/clock.h"
#include "runloop/runloop.h"

namespace plat {
namespace {

using clock::kSecond;

// One turn of the main run loop in `mode`, without waiting.
void Turn(const char* mode = NSDefaultRunLoopMode) {
    NSRunLoop::mainRunLoop().runModeBeforeDate(mode, 0);
}

class Timers : public ::testing::Test {
protected:
    void TearDown() override {
        for (auto& t : m_made) {
            t->invalidate();
        }
        EXPECT_EQ(NSRunLoop::mainRunLoop().timerCount(), 0u);
    }

    // A timer counting its firings, kept for TearDown.
    std::shared_ptr<NSTimer> Counting(double fireDate, double interval, bool repeats) {
        auto timer = NSTimer::timerWithFireDate(
            fireDate, interval, repeats, [this](NSTimer& t) { m_fired.push_back(t.fireDate()); });
        m_made.push_back(timer);
        return timer;
    }

    clock::ScopedFakeClock m_clock;
    std::vector<std::shared_ptr<NSTimer>> m_made;
    std::vector<double> m_fired;
};

TEST_F(Timers, TheDateFollowsTheInstalledClock) {
    const double start = NSDateNowSince1970();
    // Close to the wall clock, then moved only by the fake clock.
    EXPECT_NEAR(start, CFAbsoluteTimeGetCurrent() + kCFAbsoluteTimeIntervalSince1970, 5);
    m_clock.clock().Advance(86400 * kSecond);
    EXPECT_DOUBLE_EQ(NSDateNowSince1970(), start + 86400);
    {
        // Another fake clock, which starts behind this one: the date goes on
        // from the wall clock rather than back by a day.
        clock::ScopedFakeClock other;
        EXPECT_NEAR(NSDateNowSince1970(), start, 5);
    }
}

TEST_F(Timers, AOneShotTimerFiresOnceAtItsDateAndLeavesTheLoop) {
    const double now = NSDateNowSince1970();
    auto timer = Counting(now + 3600, 0, false);
    NSRunLoop::mainRunLoop().addTimer(timer, NSRunLoopCommonModes);
    // The run loop holds it: no outside reference is needed.
    std::weak_ptr<NSTimer> weak = timer;
    timer.reset();
    m_made.clear();
    EXPECT_EQ(NSRunLoop::mainRunLoop().timerCount(), 1u);

    Turn();
    m_clock.clock().Advance(3599 * kSecond);
    Turn();
    EXPECT_TRUE(m_fired.empty());
    m_clock.clock().Advance(1 * kSecond);
    Turn();
    ASSERT_EQ(m_fired.size(), 1u);
    EXPECT_DOUBLE_EQ(m_fired[0], now + 3600);
    m_clock.clock().Advance(7200 * kSecond);
    Turn();
    EXPECT_EQ(m_fired.size(), 1u);
    EXPECT_EQ(NSRunLoop::mainRunLoop().timerCount(), 0u);
    EXPECT_TRUE(weak.expired());
}

TEST_F(Timers, APastDateFiresOnTheNextTurn) {
    auto timer = Counting(NSDateNowSince1970() - 86400, 0, false);
    NSRunLoop::mainRunLoop().addTimer(timer, NSDefaultRunLoopMode);
    EXPECT_TRUE(m_fired.empty());
    Turn();
    EXPECT_EQ(m_fired.size(), 1u);
    EXPECT_FALSE(timer->isValid());
}

TEST_F(Timers, ARepeatingTimerKeepsItsGridAndSkipsMissedFirings) {
    const double now = NSDateNowSince1970();
    auto timer = Counting(now + 2, 2, true);
    NSRunLoop::mainRunLoop().addTimer(timer, NSRunLoopCommonModes);
    for (int i = 0; i < 3; ++i) {
        m_clock.clock().Advance(2 * kSecond);
        Turn();
    }
    ASSERT_EQ(m_fired.size(), 3u);
    EXPECT_DOUBLE_EQ(timer->fireDate(), now + 8);
    // A jump over several firings gives one, and the next stays on the grid.
    m_clock.clock().Advance(7 * kSecond);
    Turn();
    EXPECT_EQ(m_fired.size(), 4u);
    EXPECT_DOUBLE_EQ(timer->fireDate(), now + 14);
    EXPECT_TRUE(timer->isValid());
    timer->invalidate();
    m_clock.clock().Advance(10 * kSecond);
    Turn();
    EXPECT_EQ(m_fired.size(), 4u);
}

TEST_F(Timers, InvalidatedOrMovedTimersDoNotFireAtTheirOldDate) {
    const double now = NSDateNowSince1970();
    auto dropped = Counting(now + 10, 0, false);
    auto moved = Counting(now + 10, 0, false);
    // Invalidates itself from its own block, as a repeating one would.
    int selfCalls = 0;
    auto self = NSTimer::timerWithFireDate(now + 10, 1, true, [&selfCalls](NSTimer& t) {
        ++selfCalls;
        t.invalidate();
    });
    m_made.push_back(self);
    for (auto& t : {dropped, moved, self}) {
        NSRunLoop::mainRunLoop().addTimer(t, NSRunLoopCommonModes);
    }
    dropped->invalidate();
    EXPECT_FALSE(dropped->isValid());
    moved->setFireDate(now + 20);
    m_clock.clock().Advance(10 * kSecond);
    Turn();
    EXPECT_TRUE(m_fired.empty());
    EXPECT_EQ(selfCalls, 1);
    m_clock.clock().Advance(10 * kSecond);
    Turn();
    EXPECT_EQ(m_fired, std::vector<double>{now + 20});
    EXPECT_EQ(selfCalls, 1);
    // An invalidated timer cannot be added again.
    NSRunLoop::mainRunLoop().addTimer(dropped, NSRunLoopCommonModes);
    EXPECT_EQ(NSRunLoop::mainRunLoop().timerCount(), 0u);
}

TEST_F(Timers, TheModeDecidesWhichLoopRunsServeATimer) {
    const struct {
        const char* added;
        const char* running;
        bool fires;
    } cases[] = {
        {NSRunLoopCommonModes, NSDefaultRunLoopMode, true},
        {NSRunLoopCommonModes, NSModalPanelRunLoopMode, true},
        {NSRunLoopCommonModes, NSEventTrackingRunLoopMode, true},
        {NSRunLoopCommonModes, "com.example.private", false},
        {NSDefaultRunLoopMode, NSDefaultRunLoopMode, true},
        {NSDefaultRunLoopMode, NSModalPanelRunLoopMode, false},
        {NSEventTrackingRunLoopMode, NSEventTrackingRunLoopMode, true},
    };
    for (const auto& c : cases) {
        m_fired.clear();
        auto timer = Counting(NSDateNowSince1970(), 0, false);
        NSRunLoop::mainRunLoop().addTimer(timer, c.added);
        Turn(c.running);
        EXPECT_EQ(m_fired.size(), c.fires ? 1u : 0u) << c.added << " run in " << c.running;
        timer->invalidate();
    }
}

TEST_F(Timers, ScheduledTimersGoToTheCurrentLoopsDefaultMode) {
    int calls = 0;
    auto timer = NSTimer::scheduledTimerWithTimeInterval(5, false, [&calls](NSTimer&) { ++calls; });
    m_made.push_back(timer);
    EXPECT_DOUBLE_EQ(timer->fireDate(), NSDateNowSince1970() + 5);
    EXPECT_EQ(NSRunLoop::mainRunLoop().timerCount(), 1u);
    // runUntilDate waits on the clock, which the fake moves at once.
    NSRunLoop::mainRunLoop().runUntilDate(NSDateNowSince1970() + 6);
    EXPECT_EQ(calls, 1);
}

TEST_F(Timers, FireRunsTheBlockNowAndKeepsARepeatingSchedule) {
    const double now = NSDateNowSince1970();
    auto repeating = Counting(now + 60, 60, true);
    auto once = Counting(now + 60, 0, false);
    NSRunLoop::mainRunLoop().addTimer(repeating, NSRunLoopCommonModes);
    NSRunLoop::mainRunLoop().addTimer(once, NSRunLoopCommonModes);
    repeating->fire();
    once->fire();
    EXPECT_EQ(m_fired.size(), 2u);
    EXPECT_TRUE(repeating->isValid());
    EXPECT_DOUBLE_EQ(repeating->fireDate(), now + 60);
    EXPECT_FALSE(once->isValid());
}

// The application's loop serves the timers in its nested loops too: a
// timer due while an application-modal window runs ends that run.
TEST(TimersInTheApplication, FireWhileAModalWindowRuns) {
    NSApplication* app = NSApplication::sharedApplication();
    auto window = std::make_unique<NSWindow>(NSMakeRect(0, 0, 200, 100), NSWindowStyleMaskTitled);
    auto timer = NSTimer::timerWithFireDate(NSDateNowSince1970() + 0.05, 0, false,
                                            [app](NSTimer&) { app->stopModalWithCode(1001); });
    NSRunLoop::mainRunLoop().addTimer(timer, NSRunLoopCommonModes);
    // Should the timer not fire, the run still ends.
    QTimer::singleShot(20000, [app] { app->stopModalWithCode(1002); });
    EXPECT_EQ(app->runModalForWindow(window.get()), 1001);
    EXPECT_FALSE(timer->isValid());
}

}  // namespace
}  // namespace plat
