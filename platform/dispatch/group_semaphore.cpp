// Groups, semaphores and once.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include "dispatch/dispatch.h"
#include "dispatch/dispatch_internal.h"
#include "mach/mach.h"

namespace plat {

namespace internal = dispatch::internal;

// Keeps counts under a mutex per object and blocks threads until those counts allow them on. A
// group counts open enters; the leave that brings the count to zero wakes waiters and posts the
// stored notify blocks. A semaphore tracks its value apart from the wakeups it has granted.
// Once-predicates hold their own state and share one process-wide mutex and condition variable for
// waiting.
struct dispatch_group_s final : dispatch_object_s {
    dispatch_group_s() : dispatch_object_s(Kind::kGroup, false) {}

    std::mutex mutex;
    std::condition_variable cv;
    long count = 0;
    std::vector<std::pair<dispatch_queue_t, dispatch_block_t>> notify;  // queues retained
};

struct dispatch_semaphore_s final : dispatch_object_s {
    explicit dispatch_semaphore_s(long v) : dispatch_object_s(Kind::kSemaphore, false), value(v) {}

    std::mutex mutex;
    std::condition_variable cv;
    long value;        // below 0: that many threads wait
    long wakeups = 0;  // signals handed to waiters not yet gone
};

dispatch_object_t::dispatch_object_t(dispatch_group_t group) : object(group) {}
dispatch_object_t::dispatch_object_t(dispatch_semaphore_t semaphore) : object(semaphore) {}

dispatch_group_t dispatch_group_create() {
    return new dispatch_group_s;
}

void dispatch_group_enter(dispatch_group_t group) {
    std::lock_guard lock(group->mutex);
    ++group->count;
}

void dispatch_group_leave(dispatch_group_t group) {
    std::vector<std::pair<dispatch_queue_t, dispatch_block_t>> due;
    {
        std::lock_guard lock(group->mutex);
        if (group->count == 0) {
            internal::Fatal("Unbalanced call to dispatch_group_leave()");
        }
        if (--group->count > 0) {
            return;
        }
        // Taking the whole list under the lock means each notify block is posted once, even if the
        // group fills and empties again. Posting waits until the lock is dropped.
        due.swap(group->notify);
        group->cv.notify_all();
    }
    for (auto& [queue, block] : due) {
        dispatch_async(queue, std::move(block));
        internal::Release(queue);
    }
}

void dispatch_group_async(dispatch_group_t group, dispatch_queue_t queue, dispatch_block_t block) {
    if (!queue || !block) {
        return;
    }
    // Entering before the post means a wait or notify that follows this call already counts the
    // block.
    dispatch_group_enter(group);
    internal::Retain(group);
    dispatch_async(queue, [group, block = std::move(block)]() mutable {
        block();
        // Destroys the block and its captures before the leave, so they are gone by the time a
        // waiter sees the group empty.
        block = nullptr;
        dispatch_group_leave(group);
        internal::Release(group);
    });
}

void dispatch_group_notify(dispatch_group_t group, dispatch_queue_t queue, dispatch_block_t block) {
    if (!queue || !block) {
        return;
    }
    {
        std::lock_guard lock(group->mutex);
        // Test and append share the lock that leave takes, so the last leave cannot slip between
        // them and strand the block.
        if (group->count > 0) {
            internal::Retain(queue);
            group->notify.emplace_back(queue, std::move(block));
            return;
        }
    }
    dispatch_async(queue, std::move(block));
}

long dispatch_group_wait(dispatch_group_t group, dispatch_time_t timeout) {
    std::unique_lock lock(group->mutex);
    return internal::WaitUntil(group->cv, lock, timeout, [&] { return group->count == 0; })
               ? 0
               : KERN_OPERATION_TIMED_OUT;
}

dispatch_semaphore_t dispatch_semaphore_create(long value) {
    return value < 0 ? nullptr : new dispatch_semaphore_s(value);
}

long dispatch_semaphore_signal(dispatch_semaphore_t semaphore) {
    std::lock_guard lock(semaphore->mutex);
    // Tests the old value: from -2 it becomes -1 and one wakeup is granted; from 0 it becomes 1
    // and nobody is woken.
    if (semaphore->value++ >= 0) {
        return 0;
    }
    ++semaphore->wakeups;
    semaphore->cv.notify_one();
    return 1;
}

long dispatch_semaphore_wait(dispatch_semaphore_t semaphore, dispatch_time_t timeout) {
    std::unique_lock lock(semaphore->mutex);
    if (--semaphore->value >= 0) {
        return 0;
    }
    // Waits for a granted wakeup rather than on the value, so a spurious wake takes nothing. On
    // timeout from -1 the value returns to 0.
    if (internal::WaitUntil(semaphore->cv, lock, timeout, [&] { return semaphore->wakeups > 0; })) {
        --semaphore->wakeups;
        return 0;
    }
    // Gave up: no longer counted among the waiters.
    ++semaphore->value;
    return KERN_OPERATION_TIMED_OUT;
}

namespace {

constexpr dispatch_once_t kOnceRunning = 1;
constexpr dispatch_once_t kOnceDone = ~dispatch_once_t(0);

std::mutex& OnceMutex() {
    // Never freed, so threads still waiting during process exit keep a valid mutex.
    static auto* m = new std::mutex;
    return *m;
}

std::condition_variable& OnceDone() {
    static auto* cv = new std::condition_variable;
    return *cv;
}

}  // namespace

void dispatch_once(dispatch_once_t* predicate, const dispatch_block_t& block) {
    std::atomic_ref<dispatch_once_t> state(*predicate);
    // Pairs with the release store below: a caller that sees kOnceDone also sees everything the
    // block wrote, without locking.
    if (state.load(std::memory_order_acquire) == kOnceDone) {
        return;
    }
    dispatch_once_t expected = 0;
    if (state.compare_exchange_strong(expected, kOnceRunning, std::memory_order_acq_rel)) {
        block();
        // Storing under the mutex keeps a waiter from missing the notify between its check and its
        // sleep.
        std::lock_guard lock(OnceMutex());
        state.store(kOnceDone, std::memory_order_release);
        OnceDone().notify_all();
        return;
    }
    internal::BlockingScope blocking;
    std::unique_lock lock(OnceMutex());
    OnceDone().wait(lock, [&] { return state.load(std::memory_order_acquire) == kOnceDone; });
}

}  // namespace plat
