#include "clock/clock.h"

#include <chrono>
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
std::atomic<Clock*> g_installed{nullptr};

}  // namespace

Clock& Current() {
    Clock* c = g_installed.load(std::memory_order_acquire);
    return c ? *c : g_steady;
}

Nanos Now() {
    return Current().Now();
}

void SleepFor(Nanos duration) {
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

Clock* Install(Clock* clock) {
    return g_installed.exchange(clock, std::memory_order_acq_rel);
}

void FakeClock::MoveTo(Nanos t) {
    Nanos cur = m_now.load();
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
    lock.unlock();
    std::this_thread::yield();
    lock.lock();
    return ready();
}

void FakeClock::Advance(Nanos duration) {
    MoveTo(Now() + duration);
}

}  // namespace plat::clock
