// What the parts of the dispatch layer share: the objects' layouts, posting
// to and taking back from a queue, and the hint a waiting thread gives the
// global pool.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "dispatch/dispatch.h"

namespace plat {

struct dispatch_object_s {
    enum class Kind { kQueue, kGroup, kSemaphore, kSource };
    dispatch_object_s(Kind k, bool forever) : kind(k), immortal(forever) {}
    virtual ~dispatch_object_s() = default;
    dispatch_object_s(const dispatch_object_s&) = delete;
    dispatch_object_s& operator=(const dispatch_object_s&) = delete;

    const Kind kind;
    const bool immortal;  // the main and global queues
    std::atomic<long> refs{1};
};

struct dispatch_queue_s final : dispatch_object_s {
    enum class Type { kMain, kSerial, kGlobal };
    dispatch_queue_s(const char* name, Type t, bool forever);
    ~dispatch_queue_s() override;

    std::string label;
    const Type type;
    int globalIndex = 0;  // the pool's priority band of a global queue
    std::mutex mutex;
    std::condition_variable cv;
    // By (due time, order of posting).
    std::map<std::pair<clock::Nanos, uint64_t>, dispatch_block_t> items;
    uint64_t posted = 0;
    uint64_t changes = 0;  // every post and every take-back
    bool worker = false;   // a serial queue's thread is running
    int suspends = 0;      // serial and main queues: no block starts while above 0

    std::mutex specificMutex;
    std::map<const void*, std::pair<void*, dispatch_function_t>> specific;
};

namespace dispatch::internal {

using ItemKey = std::pair<clock::Nanos, uint64_t>;
// Plain async blocks sort before every timed one and keep their order among
// themselves, whatever clock is installed.
inline constexpr clock::Nanos kAtOnce = INT64_MIN;
// A time on the simulated clock; times past its end stay at its end, so
// the arithmetic on them cannot overflow.
inline clock::Nanos TimeOf(dispatch_time_t t) {
    return t > uint64_t(INT64_MAX) ? INT64_MAX : clock::Nanos(t);
}

void Retain(dispatch_object_s* object);
void Release(dispatch_object_s* object);

// Posts `block` to run on `q` at `due` (kAtOnce: in turn). Timed posts go to
// the main queue or a serial queue only.
ItemKey Post(dispatch_queue_t q, clock::Nanos due, dispatch_block_t block);
// Takes back a block not yet started; answers it (empty when it had started)
// so that the caller destroys it outside every lock.
dispatch_block_t Unpost(dispatch_queue_t q, ItemKey key);
// dispatch_suspend (+1) and dispatch_resume (-1) of a queue; the global
// queues ignore both.
void SuspendQueue(dispatch_queue_t q, int delta);
// The serial queue that times what is due on a global queue.
dispatch_queue_t TimerQueue();
// The queue whose block the calling thread runs (the main thread outside any
// block: the main queue), else null.
dispatch_queue_t CurrentQueue();

// Ends the process with a message about a fault of the caller.
[[noreturn]] void Fatal(const char* what);

// Held while a thread waits for someone else: a pool thread that blocks
// lets the pool start another at once.
class BlockingScope {
public:
    BlockingScope();
    ~BlockingScope();
    BlockingScope(const BlockingScope&) = delete;
    BlockingScope& operator=(const BlockingScope&) = delete;

private:
    bool m_counted;
};

// Waits on `cv` until `ready` or the dispatch time `when` passes; answers
// `ready`'s last answer.
bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
               dispatch_time_t when, const std::function<bool()>& ready);

}  // namespace dispatch::internal

}  // namespace plat
