// NSTimer and the run loop that fires it. A timer added to a run loop in a
// mode fires while that loop runs in the mode; the common modes cover the
// default, the modal-panel and the event-tracking mode, so such a timer
// also fires while sheets and menus run. The main run loop is the main
// thread's CFRunLoop, which the application's event loop serves.
//
// Fire dates are seconds since 1970 on NSDateNowSince1970's scale, which
// moves with plat::clock: a test that installs a fake clock and advances
// it sees due timers fire when it next runs the loop.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "runloop/runloop.h"

namespace plat {

inline constexpr char NSDefaultRunLoopMode[] = "kCFRunLoopDefaultMode";
inline constexpr char NSRunLoopCommonModes[] = "kCFRunLoopCommonModes";
inline constexpr char NSModalPanelRunLoopMode[] = "NSModalPanelRunLoopMode";
inline constexpr char NSEventTrackingRunLoopMode[] = "NSEventTrackingRunLoopMode";

// The time of day the timers follow, in seconds since 1970: the system's
// wall clock when the clock in force was installed (or first read), plus
// how far that clock has moved since.
double NSDateNowSince1970();

class NSRunLoop;

class NSTimer : public std::enable_shared_from_this<NSTimer> {
public:
    using Block = std::function<void(NSTimer&)>;

    // A timer not yet on any run loop. `interval` is the repeat interval
    // (ignored unless `repeats`; a repeating timer's interval below 0.1 ms
    // is taken as 0.1 ms, as the system does).
    static std::shared_ptr<NSTimer> timerWithFireDate(double fireDateSince1970, double interval,
                                                      bool repeats, Block block);
    // First firing `interval` seconds from now.
    static std::shared_ptr<NSTimer> timerWithTimeInterval(double interval, bool repeats,
                                                          Block block);
    // The same, added to the current thread's run loop in the default mode.
    static std::shared_ptr<NSTimer> scheduledTimerWithTimeInterval(double interval, bool repeats,
                                                                   Block block);

    ~NSTimer();
    NSTimer(const NSTimer&) = delete;
    NSTimer& operator=(const NSTimer&) = delete;

    // Stops it for good: it leaves its run loop and never fires again. A
    // timer that is not repeating invalidates itself after firing.
    void invalidate();
    bool isValid() const;
    // The next firing, seconds since 1970.
    double fireDate() const;
    // Moves the next firing (at once when the date has passed).
    void setFireDate(double fireDateSince1970);
    double timeInterval() const { return m_repeats ? m_interval : 0; }
    bool repeats() const { return m_repeats; }
    // Runs the block now. A repeating timer keeps its schedule; another one
    // is invalidated.
    void fire();

private:
    friend class NSRunLoop;
    NSTimer(double fireDate, double interval, bool repeats, Block block);
    // Posts the next firing on the timer's source.
    void arm();
    void fired();
    void fire(double scheduledDate);

    mutable std::mutex m_mutex;
    double m_fireDate;
    double m_interval;
    bool m_repeats;
    bool m_valid = true;
    Block m_block;
    NSRunLoop* m_loop = nullptr;
    std::shared_ptr<runloop::Source> m_source;
};

class NSRunLoop {
public:
    static NSRunLoop& mainRunLoop();
    static NSRunLoop& currentRunLoop();

    CFRunLoopRef getCFRunLoop() const { return m_loop; }

    // Keeps the timer until it is invalidated and fires it while this loop
    // runs in `mode`. A timer can be added to one run loop only, in any
    // number of modes; an invalidated one is ignored.
    void addTimer(const std::shared_ptr<NSTimer>& timer, std::string_view mode);

    // Runs the loop in `mode` until `limitDateSince1970` (at least once):
    // false when nothing is scheduled in the mode.
    bool runModeBeforeDate(std::string_view mode, double limitDateSince1970);
    void runUntilDate(double limitDateSince1970);

    // The valid timers this loop holds.
    size_t timerCount() const;

private:
    friend class NSTimer;
    explicit NSRunLoop(CFRunLoopRef loop) : m_loop(loop) {}
    void remove(const NSTimer* timer);

    CFRunLoopRef m_loop;
    mutable std::mutex m_mutex;
    std::vector<std::shared_ptr<NSTimer>> m_timers;
};

}  // namespace plat
