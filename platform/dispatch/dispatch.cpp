#include "dispatch/dispatch.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace plat {

namespace {

using clock::Nanos;

// Plain async blocks sort before every timed one and keep their order among
// themselves, whatever clock is installed.
constexpr Nanos kAtOnce = INT64_MIN;
constexpr auto kPollSlice = std::chrono::milliseconds(5);

}  // namespace

struct dispatch_queue_s {
    std::string label;
    bool main = false;
    std::mutex mutex;
    std::condition_variable cv;
    // By (due time, order of posting).
    std::map<std::pair<Nanos, uint64_t>, dispatch_block_t> items;
    uint64_t posted = 0;
    bool worker = false;  // a serial queue's thread is running
};

namespace {

// Every queue, so that queues stay reachable until the process ends.
std::vector<dispatch_queue_t>& Queues() {
    static auto* v = new std::vector<dispatch_queue_t>;
    return *v;
}

std::mutex& QueuesMutex() {
    static auto* m = new std::mutex;
    return *m;
}

dispatch_queue_t NewQueue(const char* label, bool main) {
    auto* q = new dispatch_queue_s;
    q->label = label ? label : "";
    q->main = main;
    std::lock_guard lock(QueuesMutex());
    Queues().push_back(q);
    return q;
}

// The next block when one is due, else null after waiting a while: until
// something is posted, the first timed block is due, or `real_deadline`.
dispatch_block_t NextBlock(dispatch_queue_t q, std::unique_lock<std::mutex>& lock,
                           std::chrono::steady_clock::time_point real_deadline) {
    if (!q->items.empty()) {
        auto first = q->items.begin();
        Nanos due = first->first.first;
        if (due == kAtOnce || due <= clock::Now()) {
            dispatch_block_t block = std::move(first->second);
            q->items.erase(first);
            return block;
        }
        const uint64_t seen = q->posted;
        auto ready = [&] {
            return q->posted != seen || q->items.begin()->first.first <= clock::Now();
        };
        Nanos left = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         real_deadline - std::chrono::steady_clock::now())
                         .count();
        Nanos now = clock::Now();
        Nanos until = left > 0 && due - now > left ? now + left : due;
        clock::WaitUntil(q->cv, lock, until, ready);
        return nullptr;
    }
    const uint64_t seen = q->posted;
    q->cv.wait_until(lock, real_deadline, [&] { return q->posted != seen; });
    return nullptr;
}

void Post(dispatch_queue_t q, Nanos due, dispatch_block_t block);

void Work(dispatch_queue_t q) {
    std::unique_lock lock(q->mutex);
    for (;;) {
        if (q->items.empty()) {
            q->worker = false;
            return;
        }
        if (dispatch_block_t block =
                NextBlock(q, lock, std::chrono::steady_clock::time_point::max())) {
            lock.unlock();
            block();
            block = nullptr;
            lock.lock();
        }
    }
}

void Post(dispatch_queue_t q, Nanos due, dispatch_block_t block) {
    if (!q || !block) {
        return;
    }
    std::lock_guard lock(q->mutex);
    q->items.emplace(std::make_pair(due, q->posted++), std::move(block));
    q->cv.notify_all();
    if (!q->main && !q->worker) {
        q->worker = true;
        std::thread(Work, q).detach();
    }
}

bool Serve(const std::function<bool()>& done, std::chrono::steady_clock::time_point deadline) {
    dispatch_queue_t q = dispatch_get_main_queue();
    for (;;) {
        if (done && done()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return done ? done() : false;
        }
        // `done` may turn true by work on other threads that posts nothing
        // here, so it is asked again at least every few milliseconds.
        auto slice =
            done ? std::min(deadline, std::chrono::steady_clock::now() + kPollSlice) : deadline;
        std::unique_lock lock(q->mutex);
        if (dispatch_block_t block = NextBlock(q, lock, slice)) {
            lock.unlock();
            block();
        }
    }
}

}  // namespace

dispatch_queue_t dispatch_get_main_queue() {
    static dispatch_queue_t q = NewQueue("com.apple.main-thread", true);
    return q;
}

dispatch_queue_t dispatch_queue_create(const char* label, dispatch_queue_attr_t attr) {
    (void)attr;  // every queue made here is serial
    return NewQueue(label, false);
}

const char* dispatch_queue_get_label(dispatch_queue_t queue) {
    return queue ? queue->label.c_str() : "";
}

void dispatch_async(dispatch_queue_t queue, dispatch_block_t block) {
    Post(queue, kAtOnce, std::move(block));
}

void dispatch_after(dispatch_time_t when, dispatch_queue_t queue, dispatch_block_t block) {
    if (when == DISPATCH_TIME_FOREVER) {
        return;
    }
    Post(queue, when == DISPATCH_TIME_NOW ? kAtOnce : Nanos(when), std::move(block));
}

dispatch_time_t dispatch_time(dispatch_time_t when, int64_t delta) {
    if (when == DISPATCH_TIME_FOREVER) {
        return when;
    }
    Nanos base = when == DISPATCH_TIME_NOW ? clock::Now() : Nanos(when);
    Nanos t = delta > 0 && base > INT64_MAX - delta ? INT64_MAX : base + delta;
    // 0 would read as "now" and the all-ones value as "forever".
    return t <= 0 ? 1 : dispatch_time_t(t);
}

void dispatch_main() {
    Serve(nullptr, std::chrono::steady_clock::time_point::max());
    __builtin_unreachable();
}

namespace dispatch {

bool RunMainQueueUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    return Serve(
        done ? done : [] { return false; }, std::chrono::steady_clock::now() + timeout);
}

}  // namespace dispatch

}  // namespace plat
