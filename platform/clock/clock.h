// The time the stand-ins and their callers wait on: a monotonic clock that a
// test can replace by a fake one, so that the 1-second run-loop slices, the
// 30-second limits and the retry pauses of the callers pass at once.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace plat::clock {

// Nanoseconds on a monotonic scale; only differences mean anything.
using Nanos = int64_t;
inline constexpr Nanos kMillisecond = 1'000'000;
inline constexpr Nanos kSecond = 1'000'000'000;

class Clock {
public:
    virtual ~Clock() = default;
    virtual Nanos Now() = 0;
    virtual void SleepUntil(Nanos deadline) = 0;
    // Waits on `cv` (with `lock` held) until `ready` answers true or the
    // deadline passes; answers `ready`'s last answer.
    virtual bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                           Nanos deadline, const std::function<bool()>& ready) = 0;
};

// The clock in force: the system's steady clock unless a test installed
// another, or a process started with ORV_TEST_CLOCK=skip-sleeps, whose
// sleeps return at once and move its time on by what they would have
// slept (waits on a condition still wait for it): whole programs under test
// pass their fixed pauses without spending them.
Clock& Current();
Nanos Now();
void SleepFor(Nanos duration);
void SleepUntil(Nanos deadline);
bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Nanos deadline,
               const std::function<bool()>& ready);

// The clock of ORV_TEST_CLOCK=skip-sleeps, for a test to install.
Clock& SkippingSleepsClock();

// Installs `clock` for the whole process (null: the system clock again) and
// answers the one it replaces.
Clock* Install(Clock* clock);

// A clock that moves only when someone waits on it: a sleep or a wait that
// is not satisfied at once jumps to its deadline. Every thread shares the
// one time, which never goes back.
class FakeClock final : public Clock {
public:
    explicit FakeClock(Nanos start = 1000 * kSecond) : m_now(start) {}
    Nanos Now() override { return m_now.load(); }
    void SleepUntil(Nanos deadline) override;
    bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Nanos deadline,
                   const std::function<bool()>& ready) override;
    void Advance(Nanos duration);

private:
    void MoveTo(Nanos t);
    std::atomic<Nanos> m_now;
};

// For window tests of whole programs: when ORV_TEST_CLOCK_FILE names a file,
// installs a clock that runs with the system's but ahead of it by the
// seconds that file holds (a decimal number, read anew when the file
// changes; it only ever moves forward). A test moves a running program's
// timers on by writing a larger number. Answers whether it installed one.
bool InstallOffsetClockFromEnvironment();

// Installs a fake clock for the life of the object.
class ScopedFakeClock {
public:
    ScopedFakeClock() : m_previous(Install(&m_clock)) {}
    ~ScopedFakeClock() { Install(m_previous); }
    ScopedFakeClock(const ScopedFakeClock&) = delete;
    ScopedFakeClock& operator=(const ScopedFakeClock&) = delete;

    FakeClock& clock() { return m_clock; }
    Nanos Now() { return m_clock.Now(); }

private:
    FakeClock m_clock;
    Clock* m_previous;
};

}  // namespace plat::clock
