// A thread service over std::thread for tests of the engine's workers,
// with the failures a test may ask for.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/api/thread.h"

namespace testing_threads {

// Backs the engine's events and threads with the standard library, while the factory's fields
// decide which creations or starts fail. An event holds one signal: Set before Wait is remembered,
// repeated Sets merge into one, and a successful Wait uses it up. Events and threads are made with
// new and delete themselves in Destroy, so they must not be touched after it.
class StdEvent final : public api::IEvent {
public:
    void Destroy() override { delete this; }
    void Set() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_signalled = true;
        m_cv.notify_one();
    }
    void Reset() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_signalled = false;
    }
    api::Result Wait(uint32_t milliseconds) override {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The predicate absorbs spurious wakeups and lets a signal set earlier end the wait at
        // once.
        auto ready = [this] { return m_signalled; };
        if (milliseconds == api::kWaitForever)
            m_cv.wait(lock, ready);
        else if (!m_cv.wait_for(lock, std::chrono::milliseconds(milliseconds), ready))
            return api::kErrFailed;
        // Cleared under the same lock that saw it, so one Set releases one waiter. A timeout
        // returns before this.
        m_signalled = false;
        return api::kOk;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_signalled = false;
};

class StdThread final : public api::IThread {
public:
    explicit StdThread(bool failStart) : m_failStart(failStart) {}
    // Blocks until the procedure returns, so the worker must have been told to stop first.
    // Destroying a joinable std::thread would end the process.
    void Destroy() override {
        if (m_thread.joinable())
            m_thread.join();
        delete this;
    }
    // Meant for one start per object, since assigning over a joinable std::thread terminates the
    // program.
    api::Result Start(Procedure procedure, void* argument) override {
        if (m_failStart)
            return api::kErrFailed;
        m_thread = std::thread([procedure, argument] { procedure(argument); });
        return api::kOk;
    }

private:
    bool m_failStart;
    std::thread m_thread;
};

class StdThreadFactory final : public api::IThreadFactory {
public:
    // The factory belongs to the test and survives this call.
    void Destroy() override {}
    api::IThread* CreateThread() override {
        ++threadsMade;
        return noThread ? nullptr : new StdThread(failStart);
    }
    api::IMutex* CreateMutex() override { return nullptr; }
    api::IEvent* CreateEvent() override {
        // Counts down to 0 and then fails: with 2, two events are made and the third is null. A
        // negative value is never decremented.
        if (eventsLeft == 0)
            return nullptr;
        if (eventsLeft > 0)
            --eventsLeft;
        return new StdEvent;
    }

    bool noThread = false;
    bool failStart = false;
    int eventsLeft = -1;  // -1: no limit
    int threadsMade = 0;
};

}  // namespace testing_threads
