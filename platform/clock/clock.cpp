/*
 * Time for the whole process goes through one replaceable clock. The free functions forward to the
 * installed clock, or, when there is none, to one chosen once from the environment. The clocks
 * differ in how a sleep passes: really slept, added to a counter, jumped over, or slept in slices
 * while a file is watched.
 */
#include "clock/clock.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace plat::clock {

namespace {

class SteadyClock final : public Clock {
public:
    Nanos Now() override {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    void SleepUntil(Nanos deadline) override {
        Nanos left = deadline - Now();
        if (left > 0) {
            std::this_thread::sleep_for(std::chrono::nanoseconds(left));
        }
    }
    bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Nanos deadline,
                   const std::function<bool()>& ready) override {
        // A wake-up may be spurious or come too early, so ready is asked again and the rest
        // recomputed: a 5 s wait woken after 2 s goes on for 3. ready runs with the lock held, and
        // a last time after the deadline.
        while (!ready()) {
            Nanos left = deadline - Now();
            if (left <= 0) {
                return ready();
            }
            cv.wait_for(lock, std::chrono::nanoseconds(left));
        }
        return true;
    }
};

SteadyClock g_steady;
// Null means the process clock. The pointer is not owned.
std::atomic<Clock*> g_installed{nullptr};

// The steady clock ahead by the sleeps that were skipped.
class SkippingClock final : public Clock {
public:
    Nanos Now() override { return g_steady.Now() + m_skipped.load(); }
    void SleepUntil(Nanos deadline) override {
        // Adds just what is missing, so 30 s ahead becomes 30 s skipped. Threads sleeping at the
        // same moment each add their share, so time may pass the deadline but does not fall short
        // of it.
        const Nanos left = deadline - Now();
        if (left > 0) {
            m_skipped.fetch_add(left);
        }
        std::this_thread::yield();
    }
    bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Nanos deadline,
                   const std::function<bool()>& ready) override {
        // Blocks for real, since other threads need real time to make ready true. Sleeps they skip
        // shorten the rest at the next wake-up.
        while (!ready()) {
            const Nanos left = deadline - Now();
            if (left <= 0) {
                return ready();
            }
            cv.wait_for(lock, std::chrono::nanoseconds(left));
        }
        return true;
    }

private:
    std::atomic<Nanos> m_skipped{0};
};

SkippingClock g_skipping;

Clock& ProcessClock() {
    // The environment is read at the first use only; later changes to it have no effect.
    static Clock* clock = [] {
        const char* mode = std::getenv("ORV_TEST_CLOCK");
        return mode != nullptr && std::string(mode) == "skip-sleeps"
                   ? static_cast<Clock*>(&g_skipping)
                   : static_cast<Clock*>(&g_steady);
    }();
    return *clock;
}

}  // namespace

Clock& Current() {
    // Pairs with the exchange in Install, so a thread that sees a new pointer also sees the clock
    // fully built.
    Clock* c = g_installed.load(std::memory_order_acquire);
    return c ? *c : ProcessClock();
}

Nanos Now() {
    return Current().Now();
}

void SleepFor(Nanos duration) {
    // Fetched once, so the deadline is computed and slept on the same clock even if another is
    // installed in between.
    Clock& c = Current();
    c.SleepUntil(c.Now() + duration);
}

void SleepUntil(Nanos deadline) {
    Current().SleepUntil(deadline);
}

bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Nanos deadline,
               const std::function<bool()>& ready) {
    return Current().WaitUntil(cv, lock, deadline, ready);
}

Clock& SkippingSleepsClock() {
    return g_skipping;
}

// The clock must outlive its use. Passing the answer back, null included, restores the earlier
// state.
Clock* Install(Clock* clock) {
    return g_installed.exchange(clock, std::memory_order_acq_rel);
}

void FakeClock::MoveTo(Nanos t) {
    Nanos cur = m_now.load();
    // A failed exchange reloads cur, so the loop ends once this thread or another has reached t.
    // An earlier t changes nothing.
    while (cur < t && !m_now.compare_exchange_weak(cur, t)) {
    }
}

void FakeClock::SleepUntil(Nanos deadline) {
    MoveTo(deadline);
    // Lets another thread that shares the time run, as a sleep would.
    std::this_thread::yield();
}

bool FakeClock::WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                          Nanos deadline, const std::function<bool()>& ready) {
    (void)cv;
    if (ready()) {
        return true;
    }
    MoveTo(deadline);
    // Opens the mutex for a moment so another thread can change what ready looks at; the final
    // answer is taken with it held again.
    lock.unlock();
    std::this_thread::yield();
    lock.lock();
    return ready();
}

void FakeClock::Advance(Nanos duration) {
    MoveTo(Now() + duration);
}

namespace {

// The system's clock plus an offset a test writes into a file. Waits run
// in short slices so that a jump of the offset ends them.
class OffsetFileClock final : public Clock {
public:
    explicit OffsetFileClock(std::string path) : m_path(std::move(path)) {}

    Nanos Now() override { return SystemNow() + Offset(); }

    void SleepUntil(Nanos deadline) override {
        while (Now() < deadline) {
            std::this_thread::sleep_for(
                std::chrono::nanoseconds(std::min<Nanos>(deadline - Now(), kSlice)));
        }
    }

    bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Nanos deadline,
                   const std::function<bool()>& ready) override {
        while (!ready()) {
            const Nanos now = Now();
            if (now >= deadline) {
                return ready();
            }
            cv.wait_for(lock, std::chrono::nanoseconds(std::min<Nanos>(deadline - now, kSlice)));
        }
        return true;
    }

private:
    // Bounds how long a jump of the offset can go unnoticed during a sleep or wait.
    static constexpr Nanos kSlice = 10 * kMillisecond;

    static Nanos SystemNow() {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

    Nanos Offset() {
        std::lock_guard guard(m_lock);
        struct stat st {};
        // The file is read only when its time or size changed. The initial size of -1 matches no
        // file, so the first look always reads.
        if (::stat(m_path.c_str(), &st) == 0 &&
            (st.st_mtim.tv_sec != m_seen.tv_sec || st.st_mtim.tv_nsec != m_seen.tv_nsec ||
             st.st_size != m_seenSize)) {
            m_seen = st.st_mtim;
            m_seenSize = st.st_size;
            double seconds = 0;
            // Text that is no number, such as a file just emptied, keeps the old offset.
            if (std::ifstream(m_path) >> seconds) {
                // 300.5 becomes 300,500,000,000 ns. Taking the maximum keeps time from going back
                // when a smaller number is written.
                m_offset = std::max(m_offset, Nanos(seconds * double(kSecond)));
            }
        }
        return m_offset;
    }

    std::string m_path;
    std::mutex m_lock;
    timespec m_seen{};
    off_t m_seenSize = -1;
    Nanos m_offset = 0;
};

}  // namespace

bool InstallOffsetClockFromEnvironment() {
    const char* path = std::getenv("ORV_TEST_CLOCK_FILE");
    if (!path || !*path) {
        return false;
    }
    // Static because Install keeps a bare pointer. It is built once, so the path of the first
    // successful call stays.
    static OffsetFileClock clock{std::string(path)};
    Install(&clock);
    return true;
}

}  // namespace plat::clock
