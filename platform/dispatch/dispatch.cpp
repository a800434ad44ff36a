/*
 * Runs blocks on queues: a push to a global queue goes to one shared pool of threads, while other
 * queues keep their blocks ordered by due time. A serial queue gets a thread of its own while it
 * has work, and the main queue is drained by whichever thread is inside Serve. Post is the common
 * way in, and a thread-local current queue is set around each block so that code inside it can ask
 * where it runs. Reference counts keep a queue alive while blocks or a worker still need it. Waits
 * made on pool threads are reported to the pool, which may then start another thread.
 */
#include "dispatch/dispatch.h"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dispatch/dispatch_internal.h"

namespace plat {

using clock::Nanos;
using dispatch::internal::ItemKey;
using dispatch::internal::kAtOnce;

namespace {

constexpr auto kPollSlice = std::chrono::milliseconds(5);
constexpr int kGlobalBands = 5;

// Null outside a block. CurrentQueue then falls back to the main queue on the process's main
// thread and to null on other threads.
thread_local dispatch_queue_t t_current = nullptr;

// Every serial queue not yet freed, so that a queue its owner never releases
// stays reachable until the process ends.
std::vector<dispatch_queue_t>& Queues() {
    static auto* v = new std::vector<dispatch_queue_t>;
    return *v;
}

std::mutex& QueuesMutex() {
    static auto* m = new std::mutex;
    return *m;
}

// Sets the current queue for the life of the object.
class CurrentScope {
public:
    explicit CurrentScope(dispatch_queue_t q) : m_previous(t_current) { t_current = q; }
    ~CurrentScope() { t_current = m_previous; }
    CurrentScope(const CurrentScope&) = delete;
    CurrentScope& operator=(const CurrentScope&) = delete;

private:
    dispatch_queue_t m_previous;
};

bool IsProcessMainThread() {
    // On Linux the first thread of a process has a thread id equal to the process id.
    return gettid() == getpid();
}

// ---- The pool behind the global queues

// Threads start while there is more work than idle threads, up to one per
// core that is not waiting. A task that blocks without telling (a read, a
// foreign lock) is covered by the monitor: work that waits while no task
// starts gets one more thread every tick, up to a hard limit.
class Pool {
public:
    static Pool& Get() {
        // Never destroyed, because the detached worker and monitor threads may still use its mutex
        // and condition variables while the process exits.
        static auto* pool = new Pool;
        return *pool;
    }

    // Adds the block to its queue's band and makes sure that some thread will come for it. With a
    // soft limit of 8, eight threads of which two are blocked count as six, so a ninth may start
    // when pending blocks outnumber idle threads.
    void Push(dispatch_queue_t q, dispatch_block_t block) {
        bool wake = false;
        bool wakeMonitor = false;
        {
            std::lock_guard lock(m_mutex);
            m_bands[q->globalIndex].emplace_back(q, std::move(block));
            ++m_pending;
            if (t_worker && t_mayDefer) {
                // The first task a running task hands on is most often its
                // continuation: this thread takes it when the task ends,
                // rather than waking another. Should the task block instead,
                // Blocking wakes one; should it run on, the monitor does.
                t_mayDefer = false;
            } else {
                wake = m_idle > 0;
            }
            if (m_pending > m_idle && m_threads - m_blocked < m_softLimit) {
                StartThread();
            }
            if (!m_monitor) {
                m_monitor = true;
                std::thread([this] { Monitor(); }).detach();
            }
            wakeMonitor = m_monitorIdle;  // else its next tick looks anyway
        }
        // Woken after the lock is let go, so that the woken does not wait
        // for it at once.
        if (wake) {
            m_work.notify_one();
        }
        if (wakeMonitor) {
            m_monitorCv.notify_one();
        }
    }

    // Called with +1 before a pool thread waits and with -1 after. A thread started here is held
    // back only by the hard limit, since the caller is about to stop using its core.
    void Blocking(int delta) {
        std::lock_guard lock(m_mutex);
        // m_blocked is unsigned, so adding -1 wraps around and takes one off. Each +1 must
        // therefore be paired with exactly one -1.
        m_blocked += delta;
        if (delta > 0 && m_pending > 0) {
            if (m_idle > 0) {
                m_work.notify_one();  // what this task may have kept for itself
            }
            if (m_pending > m_idle) {
                StartThread();
            }
        }
    }

    static thread_local bool t_worker;
    static thread_local bool t_mayDefer;

private:
    Pool() : m_softLimit(std::max(4u, std::thread::hardware_concurrency())) {}

    // Needs m_mutex held. The thread is counted before it exists, so that later pushes under the
    // same lock see it and do not start too many.
    void StartThread() {
        if (m_threads >= kHardLimit) {
            return;
        }
        ++m_threads;
        std::thread([this] { Work(); }).detach();
    }

    // The life of a pool thread: take the first block of the lowest-numbered band that has one,
    // run it unlocked, repeat. Band 4 is reached only when bands 0 to 3 are empty.
    void Work() {
        t_worker = true;
        std::unique_lock lock(m_mutex);
        for (;;) {
            if (m_pending == 0) {
                ++m_idle;
                // The wait returns the predicate's last value with the lock held, so a false
                // result means nothing is pending and the thread can leave without stranding a
                // block.
                bool got = m_work.wait_for(lock, kIdleExit, [&] { return m_pending > 0; });
                --m_idle;
                if (!got) {
                    --m_threads;
                    return;
                }
            }
            // m_pending is the sum of the band sizes and is above zero here, so the search always
            // finds a band. Whoever adds or removes entries must change both under the same lock.
            auto band = std::find_if(std::begin(m_bands), std::end(m_bands),
                                     [](const auto& b) { return !b.empty(); });
            auto [q, block] = std::move(band->front());
            band->pop_front();
            --m_pending;
            ++m_started;
            lock.unlock();
            {
                CurrentScope scope(q);
                t_mayDefer = true;
                block();
                t_mayDefer = false;
                // Destroys the captures while the queue is still current and the pool is unlocked,
                // as their destructors may run code that pushes more work.
                block = nullptr;
            }
            lock.lock();
        }
    }

    // Sleeps until something is pending, then samples the pool, waits one tick and looks again.
    // Only if no block was started in between does it wake or start a thread.
    void Monitor() {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_monitorIdle = true;
            m_monitorCv.wait(lock, [&] { return m_pending > 0; });
            m_monitorIdle = false;
            const uint64_t seen = m_started;
            const size_t busy = m_threads - m_idle;
            const int64_t cpuBefore = ProcessCpuNanos();
            lock.unlock();
            std::this_thread::sleep_for(kTick);
            lock.lock();
            if (m_pending > 0 && m_started == seen) {
                // Past one thread a core, only tasks that wait get company:
                // when the busy threads used about a core each, they compute.
                const int64_t used = ProcessCpuNanos() - cpuBefore;
                const int64_t tick = std::chrono::nanoseconds(kTick).count();
                // With 4 busy threads and a 2 ms tick, full use would be 8 ms of processor time.
                // Half a tick is allowed for error, so 7 ms or more counts as computing. The clock
                // covers the whole process, including threads outside the pool.
                const bool computing = busy > 0 && used >= int64_t(busy) * tick - tick / 2;
                if (m_idle > 0) {
                    m_work.notify_one();
                } else if (m_threads - m_blocked < m_softLimit || !computing) {
                    StartThread();
                }
            }
        }
    }

    static int64_t ProcessCpuNanos() {
        timespec now{};
        ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
        return int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
    }

    static constexpr size_t kHardLimit = 512;
    static constexpr auto kIdleExit = std::chrono::seconds(5);
    static constexpr auto kTick = std::chrono::milliseconds(2);

    std::mutex m_mutex;
    std::condition_variable m_work;
    std::condition_variable m_monitorCv;
    std::deque<std::pair<dispatch_queue_t, dispatch_block_t>> m_bands[kGlobalBands];
    size_t m_pending = 0;
    size_t m_threads = 0;
    size_t m_idle = 0;
    size_t m_blocked = 0;
    uint64_t m_started = 0;
    bool m_monitor = false;
    bool m_monitorIdle = false;  // waiting for work, not ticking
    const size_t m_softLimit;
};

thread_local bool Pool::t_worker = false;
thread_local bool Pool::t_mayDefer = false;

// Builds the five queues once, on first use, and never frees them. The band must be 0 to 4; it is
// both the index here and the index of the pool's deque.
dispatch_queue_t GlobalQueue(int band) {
    static const auto* queues = [] {
        static const char* const labels[kGlobalBands] = {
            "com.apple.root.user-interactive-qos", "com.apple.root.user-initiated-qos",
            "com.apple.root.default-qos", "com.apple.root.utility-qos",
            "com.apple.root.background-qos"};
        auto* made = new dispatch_queue_t[kGlobalBands];
        for (int i = 0; i < kGlobalBands; ++i) {
            made[i] = new dispatch_queue_s(labels[i], dispatch_queue_s::Type::kGlobal, true);
            made[i]->globalIndex = i;
        }
        return made;
    }();
    return queues[band];
}

// ---- Serial queues and the main queue

// The next block when one is due, else null after waiting a while: until
// something is posted or taken back, the first timed block is due, or
// `real_deadline`.
dispatch_block_t NextBlock(dispatch_queue_t q, std::unique_lock<std::mutex>& lock,
                           std::chrono::steady_clock::time_point real_deadline) {
    // Every post, removal and suspend or resume bumps this counter under the queue's lock.
    // Comparing it with the snapshot tells a real change from a spurious wakeup.
    const uint64_t seen = q->changes;
    if (q->suspends > 0) {
        q->cv.wait_until(lock, real_deadline, [&] { return q->changes != seen; });
        return nullptr;
    }
    if (!q->items.empty()) {
        auto first = q->items.begin();
        Nanos due = first->first.first;
        if (due == kAtOnce || due <= clock::Now()) {
            dispatch_block_t block = std::move(first->second);
            // The block leaves the queue before it runs, so from here on Unpost no longer finds
            // it.
            q->items.erase(first);
            return block;
        }
        auto ready = [&] {
            return q->changes != seen ||
                   (!q->items.empty() && q->items.begin()->first.first <= clock::Now());
        };
        // The deadline is given on steady_clock but due times are on clock::Now(), so the deadline
        // is first turned into a remaining length of time.
        Nanos left = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         real_deadline - std::chrono::steady_clock::now())
                         .count();
        if (left <= 0) {
            return nullptr;  // the caller's deadline passed: it checks again
        }
        Nanos now = clock::Now();
        // The earlier of the two wins: a block due in 10 ms with 4 ms left gives a wait of 4 ms.
        // Comparing by subtraction first means now + left is formed only when it lies before due,
        // so a deadline of time_point::max() cannot overflow it.
        Nanos until = due - now > left ? now + left : due;
        clock::WaitUntil(q->cv, lock, until, ready);
        return nullptr;
    }
    q->cv.wait_until(lock, real_deadline, [&] { return q->changes != seen; });
    return nullptr;
}

void Work(dispatch_queue_t q);

// A serial queue's thread, when it has work it may start. With the lock held.
void StartWorker(dispatch_queue_t q) {
    // The worker flag allows one thread per queue at a time, which is what makes the blocks run
    // one after another. The main queue gets no thread here.
    if (q->type == dispatch_queue_s::Type::kSerial && !q->worker && q->suspends == 0 &&
        !q->items.empty()) {
        q->worker = true;
        dispatch::internal::Retain(q);  // the worker's hold
        std::thread(Work, q).detach();
    }
}

// Drains the queue and ends once it is empty or suspended. A later Post or resume starts a new
// thread.
void Work(dispatch_queue_t q) {
    std::unique_lock lock(q->mutex);
    for (;;) {
        if (q->items.empty() || q->suspends > 0) {
            // Cleared under the same lock as the check, so a Post that follows sees no worker and
            // starts one. The unlock must come before Release, which may delete the queue and its
            // mutex.
            q->worker = false;
            lock.unlock();
            dispatch::internal::Release(q);
            return;
        }
        if (dispatch_block_t block =
                NextBlock(q, lock, std::chrono::steady_clock::time_point::max())) {
            lock.unlock();
            {
                CurrentScope scope(q);
                block();
                block = nullptr;
            }
            // Dropped unlocked and after the captures are gone. The worker's own hold keeps the
            // queue alive, so its mutex can be locked again below.
            dispatch::internal::Release(q);  // the block's hold
            lock.lock();
        }
    }
}

// Runs main queue blocks on the calling thread until `done` holds or the deadline passes. Both are
// checked only between blocks, so a long block can overrun the deadline. A null `done` means there
// is no condition and the wait is not sliced.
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
            // The block may post to the main queue, which takes this same mutex. No Release
            // follows the block, because the main queue is immortal and Post's Retain did not
            // count.
            lock.unlock();
            CurrentScope scope(q);
            block();
        }
    }
}

}  // namespace

dispatch_queue_s::dispatch_queue_s(const char* name, Type t, bool forever)
    : dispatch_object_s(Kind::kQueue, forever), label(name ? name : ""), type(t) {}

// Hands each stored value to its destructor function, on whichever thread dropped the last
// reference.
dispatch_queue_s::~dispatch_queue_s() {
    for (auto& [key, value] : specific) {
        if (value.second) {
            value.second(value.first);
        }
    }
}

dispatch_object_t::dispatch_object_t(dispatch_queue_t queue) : object(queue) {}

namespace dispatch::internal {

void Retain(dispatch_object_s* object) {
    if (object && !object->immortal) {
        // Relaxed order is enough, because the caller must already hold the object and nothing is
        // read on the strength of the new count.
        object->refs.fetch_add(1, std::memory_order_relaxed);
    }
}

void Release(dispatch_object_s* object) {
    if (!object || object->immortal) {
        return;
    }
    // fetch_sub returns the count before the drop, so 1 marks the last holder. The acquire and
    // release order makes the other holders' earlier writes visible before the delete.
    if (object->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) {
        return;
    }
    if (object->kind == dispatch_object_s::Kind::kQueue) {
        std::lock_guard lock(QueuesMutex());
        auto& all = Queues();
        all.erase(std::remove(all.begin(), all.end(), object), all.end());
    }
    // Outside the QueuesMutex scope, so that destructor functions run by the delete can create or
    // release queues without deadlock.
    delete object;
}

// The returned key can be given to Unpost. It is empty for a null queue or block and for global
// queues, whose blocks cannot be taken back.
ItemKey Post(dispatch_queue_t q, Nanos due, dispatch_block_t block) {
    if (!q || !block) {
        return {};
    }
    if (q->type == dispatch_queue_s::Type::kGlobal) {
        if (due != kAtOnce) {
            Fatal("a timed block posted to a global queue");
        }
        Pool::Get().Push(q, std::move(block));
        return {};
    }
    Retain(q);  // the block's hold, dropped once it ran or was taken back
    std::lock_guard lock(q->mutex);
    // Pairs the due time with a running number, so blocks due at the same time keep their posting
    // order: of two posted at once as numbers 7 and 8, number 7 runs first.
    ItemKey key(due, q->posted++);
    q->items.emplace(key, std::move(block));
    ++q->changes;
    q->cv.notify_all();
    StartWorker(q);
    return key;
}

// Suspensions add up: two suspends need two resumes before blocks start again. A block already
// running is not interrupted. Global queues ignore the call.
void SuspendQueue(dispatch_queue_t q, int delta) {
    if (q->type == dispatch_queue_s::Type::kGlobal) {
        return;
    }
    std::lock_guard lock(q->mutex);
    if (delta < 0 && q->suspends == 0) {
        Fatal("Over-resume of an object");
    }
    q->suspends += delta;
    ++q->changes;
    q->cv.notify_all();
    StartWorker(q);
}

// Returns an empty block if the key's block has already been taken to run or was removed before.
// Otherwise the caller gets the block and destroys it outside the queue's lock.
dispatch_block_t Unpost(dispatch_queue_t q, ItemKey key) {
    dispatch_block_t block;
    {
        std::lock_guard lock(q->mutex);
        auto it = q->items.find(key);
        if (it == q->items.end()) {
            return block;
        }
        block = std::move(it->second);
        q->items.erase(it);
        ++q->changes;
        q->cv.notify_all();
    }
    // The worker's own hold keeps the queue while it runs, so this drop
    // never frees a queue someone still posts to.
    Release(q);
    return block;
}

dispatch_queue_t TimerQueue() {
    static dispatch_queue_t q =
        new dispatch_queue_s("com.apple.root.timers", dispatch_queue_s::Type::kSerial, true);
    return q;
}

dispatch_queue_t CurrentQueue() {
    if (t_current) {
        return t_current;
    }
    return IsProcessMainThread() ? dispatch_get_main_queue() : nullptr;
}

void Fatal(const char* what) {
    std::fprintf(stderr, "BUG IN CLIENT OF LIBDISPATCH: %s\n", what);
    std::fflush(stderr);
    std::abort();
}

// Counts only on pool threads; the threads of serial queues are not part of the pool's limits. The
// answer is stored so that the destructor undoes exactly what was done.
BlockingScope::BlockingScope() : m_counted(Pool::t_worker) {
    if (m_counted) {
        Pool::Get().Blocking(+1);
    }
}

BlockingScope::~BlockingScope() {
    if (m_counted) {
        Pool::Get().Blocking(-1);
    }
}

bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
               dispatch_time_t when, const std::function<bool()>& ready) {
    // Asked before the time is looked at, so a condition that already holds succeeds even with
    // DISPATCH_TIME_NOW, and a wait that never happens is not reported to the pool.
    if (ready()) {
        return true;
    }
    if (when == DISPATCH_TIME_NOW) {
        return false;
    }
    // Takes the pool's mutex while the caller's lock is held, on entry and again on exit. Code
    // holding the pool's mutex must therefore never take such a lock.
    BlockingScope blocking;
    if (when == DISPATCH_TIME_FOREVER) {
        cv.wait(lock, ready);
        return true;
    }
    return clock::WaitUntil(cv, lock, dispatch::internal::TimeOf(when), ready);
}

}  // namespace dispatch::internal

dispatch_queue_t dispatch_get_main_queue() {
    static dispatch_queue_t q =
        new dispatch_queue_s("com.apple.main-thread", dispatch_queue_s::Type::kMain, true);
    return q;
}

// Accepts both quality-of-service classes and the older priorities and maps them to five bands;
// utility and low priority, for example, share band 3. Nonzero flags or an unknown identifier give
// null.
dispatch_queue_t dispatch_get_global_queue(intptr_t identifier, uintptr_t flags) {
    if (flags != 0) {
        return nullptr;
    }
    switch (identifier) {
        case QOS_CLASS_USER_INTERACTIVE:
            return GlobalQueue(0);
        case QOS_CLASS_USER_INITIATED:
        case DISPATCH_QUEUE_PRIORITY_HIGH:
            return GlobalQueue(1);
        case QOS_CLASS_DEFAULT:
        case QOS_CLASS_UNSPECIFIED:
            return GlobalQueue(2);
        case QOS_CLASS_UTILITY:
        case DISPATCH_QUEUE_PRIORITY_LOW:
            return GlobalQueue(3);
        case QOS_CLASS_BACKGROUND:
        case DISPATCH_QUEUE_PRIORITY_BACKGROUND:
            return GlobalQueue(4);
        default:
            return nullptr;
    }
}

dispatch_queue_t dispatch_queue_create(const char* label, dispatch_queue_attr_t attr) {
    (void)attr;  // every queue made here is serial
    auto* q = new dispatch_queue_s(label, dispatch_queue_s::Type::kSerial, false);
    std::lock_guard lock(QueuesMutex());
    Queues().push_back(q);
    return q;
}

// The pointer belongs to the queue's own string, so it must not be used after the queue is freed.
const char* dispatch_queue_get_label(dispatch_queue_t queue) {
    return queue ? queue->label.c_str() : "";
}

void dispatch_async(dispatch_queue_t queue, dispatch_block_t block) {
    dispatch::internal::Post(queue, kAtOnce, std::move(block));
}

// For a global queue the block runs right here on the calling thread, bypassing the pool. For
// other queues it is posted, and the caller waits until the thread serving that queue has run it.
void dispatch_sync(dispatch_queue_t queue, const dispatch_block_t& block) {
    if (!queue || !block) {
        return;
    }
    if (queue->type == dispatch_queue_s::Type::kGlobal) {
        CurrentScope scope(queue);
        block();
        return;
    }
    // The queue runs one block at a time, so waiting here for a later one would never end.
    // Aborting with a message replaces a silent hang.
    if (dispatch::internal::CurrentQueue() == queue) {
        dispatch::internal::Fatal("dispatch_sync called on queue already owned by current thread");
    }
    struct Done {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
    };
    // Shared because the waiter can wake and return while the other thread is still notifying or
    // unlocking. The block itself can be captured by reference, since this function does not
    // return before it has run.
    auto state = std::make_shared<Done>();
    dispatch::internal::Post(queue, kAtOnce, [state, &block] {
        block();
        std::lock_guard lock(state->mutex);
        state->done = true;
        state->cv.notify_all();
    });
    dispatch::internal::BlockingScope blocking;
    std::unique_lock lock(state->mutex);
    state->cv.wait(lock, [&] { return state->done; });
}

void dispatch_after(dispatch_time_t when, dispatch_queue_t queue, dispatch_block_t block) {
    // A time of forever never comes, so the block is dropped without being run.
    if (when == DISPATCH_TIME_FOREVER || !queue || !block) {
        return;
    }
    Nanos due = when == DISPATCH_TIME_NOW ? kAtOnce : dispatch::internal::TimeOf(when);
    if (queue->type == dispatch_queue_s::Type::kGlobal && due != kAtOnce) {
        // The pool keeps no due times, so the timer queue holds the block until then and passes it
        // on. The raw queue pointer stays valid because global queues are never freed.
        dispatch::internal::Post(dispatch::internal::TimerQueue(), due,
                                 [queue, block = std::move(block)]() mutable {
                                     dispatch_async(queue, std::move(block));
                                 });
        return;
    }
    dispatch::internal::Post(queue, due, std::move(block));
}

dispatch_time_t dispatch_time(dispatch_time_t when, int64_t delta) {
    if (when == DISPATCH_TIME_FOREVER) {
        return when;
    }
    Nanos base = when == DISPATCH_TIME_NOW ? clock::Now() : dispatch::internal::TimeOf(when);
    // Stops at the top instead of overflowing: a base of INT64_MAX - 5 plus 10 gives INT64_MAX. A
    // negative delta may go below zero, as 100 - 300 = -200 does, and then becomes 1.
    Nanos t = delta > 0 && base > INT64_MAX - delta ? INT64_MAX : base + delta;
    // 0 would read as "now" and the all-ones value as "forever".
    return t <= 0 ? 1 : dispatch_time_t(t);
}

// Replaces the value under the key; a null context only removes it. The old value's destructor
// runs even when the same context is set again.
void dispatch_queue_set_specific(dispatch_queue_t queue, const void* key, void* context,
                                 dispatch_function_t destructor) {
    if (!queue || !key) {
        return;
    }
    std::pair<void*, dispatch_function_t> old{nullptr, nullptr};
    {
        std::lock_guard lock(queue->specificMutex);
        auto it = queue->specific.find(key);
        if (it != queue->specific.end()) {
            old = it->second;
            queue->specific.erase(it);
        }
        if (context) {
            queue->specific.emplace(key, std::make_pair(context, destructor));
        }
    }
    // Called after the lock is let go, so that the destructor may itself use this queue's specific
    // values.
    if (old.second) {
        old.second(old.first);
    }
}

void* dispatch_queue_get_specific(dispatch_queue_t queue, const void* key) {
    if (!queue || !key) {
        return nullptr;
    }
    // The lock covers the lookup only. The caller must see to it that the value is not replaced,
    // and so destroyed, while still in use.
    std::lock_guard lock(queue->specificMutex);
    auto it = queue->specific.find(key);
    return it == queue->specific.end() ? nullptr : it->second.first;
}

void* dispatch_get_specific(const void* key) {
    // On a thread with no current queue this passes null and so returns null.
    return dispatch_queue_get_specific(dispatch::internal::CurrentQueue(), key);
}

void dispatch_retain(dispatch_object_t object) {
    dispatch::internal::Retain(object.object);
}

void dispatch_release(dispatch_object_t object) {
    dispatch::internal::Release(object.object);
}

void dispatch_main() {
    // With no condition and a deadline that is never reached, Serve has no way to return, which is
    // what the next statement relies on.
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
