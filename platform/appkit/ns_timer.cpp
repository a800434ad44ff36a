/*
 * Runs timers whose dates are wall-clock seconds but whose deadlines lie on the program's own
 * clock, with NSDateNowSince1970 linking the two scales. Adding a timer to a run loop gives it a
 * source, schedules that in the mode and arms it; when the source fires, a repeating timer is
 * armed again and then the block runs. The loop's list keeps timers alive until invalidate takes
 * them out. Blocks run with no lock held, and a timer's lock is released before its loop's lock is
 * taken.
 */
#include "appkit/ns_timer.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "cf/cf_string.h"
#include "clock/clock.h"

namespace plat {

namespace {

double SystemWallClock() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Where the wall clock stood when the clock in force was first read. A
// different clock, or one that went back (a new fake), takes a new anchor.
struct Anchor {
    // Null at the start, so the first reading takes an anchor.
    clock::Clock* clock = nullptr;
    clock::Nanos at = 0;
    double wall = 0;
};

// Allocated and not destroyed, so it can still be locked while other statics are being torn down.
std::mutex& AnchorMutex() {
    static auto* m = new std::mutex;
    return *m;
}

Anchor& TheAnchor() {
    static Anchor anchor;
    return anchor;
}

// The shortest repeat interval, as the system has it.
constexpr double kMinimumInterval = 0.0001;

// Seconds from now as a deadline on plat::clock, kept within range so that
// a far or odd date neither overflows nor fires early.
clock::Nanos DeadlineIn(double seconds) {
    const clock::Nanos now = clock::Now();
    // NaN needs its own test because it compares false with everything, including zero.
    if (std::isnan(seconds) || seconds <= 0) {
        return now;
    }
    constexpr double kFar = 100.0 * 365 * 86400 * double(clock::kSecond);  // a century
    // The cap applies while the value is still a double, so even infinity comes down to a century
    // before the cast.
    const double ns = std::min(seconds * double(clock::kSecond), kFar);
    return now + clock::Nanos(ns);
}

// Owns the string for a mode name for the length of a scope. Copying is disabled because two
// owners would release the same reference twice.
struct ModeString {
    explicit ModeString(std::string_view mode)
        : ref(CFStringCreateWithBytes(nullptr, reinterpret_cast<const uint8_t*>(mode.data()),
                                      CFIndex(mode.size()), kCFStringEncodingUTF8, false)) {}
    ~ModeString() {
        // Creation gives null for bytes that are not valid UTF-8, and CFRelease must not be given
        // null.
        if (ref) {
            CFRelease(ref);
        }
    }
    ModeString(const ModeString&) = delete;
    ModeString& operator=(const ModeString&) = delete;
    CFStringRef ref;
};

}  // namespace

double NSDateNowSince1970() {
    clock::Clock& c = clock::Current();
    const clock::Nanos now = c.Now();
    std::lock_guard lock(AnchorMutex());
    Anchor& a = TheAnchor();
    if (a.clock != &c || now < a.at) {
        a = Anchor{&c, now, SystemWallClock()};
    }
    // With an anchor taken at clock 10 s and wall time 1000 s, a clock reading of 12.5 s gives
    // 1002.5. Later changes to the system's time do not show until a new anchor is taken.
    return a.wall + double(now - a.at) / double(clock::kSecond);
}

// ---- NSTimer

NSTimer::NSTimer(double fireDate, double interval, bool repeats, Block block)
    : m_fireDate(fireDate),
      m_interval(repeats ? std::max(std::isnan(interval) ? 0.0 : interval, kMinimumInterval) : 0),
      m_repeats(repeats),
      m_block(std::move(block)) {}

NSTimer::~NSTimer() {
    if (m_source) {
        m_source->Cancel();
    }
}

std::shared_ptr<NSTimer> NSTimer::timerWithFireDate(double fireDateSince1970, double interval,
                                                    bool repeats, Block block) {
    return std::shared_ptr<NSTimer>(
        new NSTimer(fireDateSince1970, interval, repeats, std::move(block)));
}

std::shared_ptr<NSTimer> NSTimer::timerWithTimeInterval(double interval, bool repeats,
                                                        Block block) {
    // A negative interval means now. So does NaN, because std::max returns its first argument when
    // the comparison is false.
    return timerWithFireDate(NSDateNowSince1970() + std::max(0.0, interval), interval, repeats,
                             std::move(block));
}

std::shared_ptr<NSTimer> NSTimer::scheduledTimerWithTimeInterval(double interval, bool repeats,
                                                                 Block block) {
    auto timer = timerWithTimeInterval(interval, repeats, std::move(block));
    NSRunLoop::currentRunLoop().addTimer(timer, NSDefaultRunLoopMode);
    return timer;
}

bool NSTimer::isValid() const {
    std::lock_guard lock(m_mutex);
    return m_valid;
}

double NSTimer::fireDate() const {
    std::lock_guard lock(m_mutex);
    return m_fireDate;
}

// The lock must be released before arm(), which takes it again. A timer not yet on a loop just
// stores the date, and addTimer arms it later.
void NSTimer::setFireDate(double fireDateSince1970) {
    {
        std::lock_guard lock(m_mutex);
        if (!m_valid) {
            return;
        }
        m_fireDate = fireDateSince1970;
    }
    arm();
}

void NSTimer::arm() {
    // The posted closure holds a weak pointer, so a pending firing does not keep the timer alive.
    std::weak_ptr<NSTimer> weak = weak_from_this();
    std::shared_ptr<runloop::Source> source;
    double fireDate = 0;
    {
        std::lock_guard lock(m_mutex);
        if (!m_valid || !m_source) {
            return;
        }
        source = m_source;
        fireDate = m_fireDate;
    }
    // One pending firing at a time: a moved date replaces the old one.
    source->Cancel();
    // The date becomes a distance from now: a fire date of 1005 at time 1002.5 is posted 2.5
    // seconds ahead.
    source->Post(DeadlineIn(fireDate - NSDateNowSince1970()), [weak] {
        if (auto timer = weak.lock()) {
            timer->fired();
        }
    });
}

void NSTimer::fired() {
    double scheduled = 0;
    {
        std::lock_guard lock(m_mutex);
        if (!m_valid) {
            return;
        }
        scheduled = m_fireDate;
        if (m_repeats) {
            // Missed firings are skipped: the next date after now on the
            // timer's own grid.
            const double now = NSDateNowSince1970();
            double next = m_fireDate + m_interval;
            if (next <= now) {
                // With a date of 100, an interval of 10 and now at 125, next starts at 110 and
                // moves two steps to 130. The small addition matters when now is exactly on the
                // grid: at 120 the result is 130, not 120 again.
                next += std::ceil((now - next) / m_interval + 1e-9) * m_interval;
            }
            m_fireDate = next;
        }
    }
    if (m_repeats) {
        // Arming comes before the block, so a block that calls setFireDate or invalidate has the
        // last word on the schedule.
        arm();
    }
    fire(scheduled);
}

void NSTimer::fire() {
    fire(fireDate());
}

void NSTimer::fire(double scheduledDate) {
    // The block may invalidate the timer and so drop the loop's reference; this one keeps the
    // object alive until the call ends. It requires a shared_ptr owner, which the factory
    // functions provide.
    std::shared_ptr<NSTimer> self = shared_from_this();
    Block block;
    {
        std::lock_guard lock(m_mutex);
        if (!m_valid) {
            return;
        }
        // A copy can run without the lock and survives invalidate() clearing the member during the
        // call.
        block = m_block;
    }
    if (block) {
        block(*this);
    }
    if (!m_repeats) {
        // Unless the block gave it a new date, a one-shot timer is done.
        bool moved = false;
        {
            std::lock_guard lock(m_mutex);
            // For a one-shot timer due at 100, a block that sets a date still ahead, say 105,
            // keeps it valid. Setting 50 does not, and the timer is invalidated.
            moved = m_fireDate != scheduledDate && m_fireDate > NSDateNowSince1970();
        }
        if (!moved) {
            invalidate();
        }
    }
}

void NSTimer::invalidate() {
    Block released;
    std::shared_ptr<runloop::Source> source;
    NSRunLoop* loop = nullptr;
    {
        std::lock_guard lock(m_mutex);
        if (!m_valid) {
            return;
        }
        // Cleared under the lock, so a second or concurrent call returns early and the cleanup
        // runs once.
        m_valid = false;
        released = std::move(m_block);
        m_block = nullptr;
        source = std::move(m_source);
        m_source = nullptr;
        loop = m_loop;
    }
    if (source) {
        source->Cancel();
    }
    // Keeps this object alive until the end of the call, even when the run
    // loop held the last reference.
    std::shared_ptr<NSTimer> self = weak_from_this().lock();
    if (loop) {
        loop->remove(this);
    }
    // `released` (and what the block captured) goes here, outside the
    // locks.
}

// ---- NSRunLoop

NSRunLoop& NSRunLoop::mainRunLoop() {
    static auto* loop = new NSRunLoop(CFRunLoopGetMain());
    return *loop;
}

NSRunLoop& NSRunLoop::currentRunLoop() {
    const CFRunLoopRef current = CFRunLoopGetCurrent();
    // The main thread must get the same object as mainRunLoop(), because addTimer tells loops
    // apart by address.
    if (current == CFRunLoopGetMain()) {
        return mainRunLoop();
    }
    thread_local std::unique_ptr<NSRunLoop> loop;
    if (!loop) {
        loop.reset(new NSRunLoop(current));
    }
    return *loop;
}

void NSRunLoop::addTimer(const std::shared_ptr<NSTimer>& timer, std::string_view mode) {
    if (!timer) {
        return;
    }
    std::shared_ptr<runloop::Source> source;
    {
        std::lock_guard lock(timer->m_mutex);
        if (!timer->m_valid || (timer->m_loop && timer->m_loop != this)) {
            return;
        }
        timer->m_loop = this;
        // Adding the timer again in another mode reuses its source, so one pending firing serves
        // all its modes.
        if (!timer->m_source) {
            timer->m_source = runloop::Source::Create();
        }
        source = timer->m_source;
    }
    {
        std::lock_guard lock(m_mutex);
        // Listed once however many modes it is in, so a single erase in remove() lets go of it.
        if (std::find(m_timers.begin(), m_timers.end(), timer) == m_timers.end()) {
            m_timers.push_back(timer);
        }
    }
    ModeString name(mode);
    source->Schedule(m_loop, name.ref);
    timer->arm();
}

void NSRunLoop::remove(const NSTimer* timer) {
    // Declared before the lock, so it is destroyed after the unlock: if this was the last
    // reference, the timer's destructor runs outside the mutex.
    std::shared_ptr<NSTimer> dropped;
    std::lock_guard lock(m_mutex);
    auto it = std::find_if(m_timers.begin(), m_timers.end(),
                           [timer](const std::shared_ptr<NSTimer>& t) { return t.get() == timer; });
    if (it != m_timers.end()) {
        dropped = std::move(*it);
        m_timers.erase(it);
    }
}

size_t NSRunLoop::timerCount() const {
    std::lock_guard lock(m_mutex);
    return m_timers.size();
}

bool NSRunLoop::runModeBeforeDate(std::string_view mode, double limitDateSince1970) {
    ModeString name(mode);
    // A limit already past gives 0 seconds, which makes the loop take a single pass.
    const double seconds = std::max(0.0, limitDateSince1970 - NSDateNowSince1970());
    return CFRunLoopRunInMode(name.ref, seconds, false) != kCFRunLoopRunFinished;
}

void NSRunLoop::runUntilDate(double limitDateSince1970) {
    // One run can end before the limit, for instance when the loop is stopped, so the date is
    // checked again. A mode with nothing scheduled ends the wait early instead of spinning.
    while (NSDateNowSince1970() < limitDateSince1970) {
        if (!runModeBeforeDate(NSDefaultRunLoopMode, limitDateSince1970)) {
            return;
        }
    }
}

}  // namespace plat
