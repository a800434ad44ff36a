/*
 * Delivers posted callbacks on the thread that runs a loop, ordered by due time and then by
 * posting order. Source::Post inserts into the source's own queue and wakes the loops it is
 * scheduled on. CFRunLoopRunInMode gathers the sources serving its mode, runs the earliest due
 * callback, and otherwise sleeps until the next due time, the deadline, a wake or a stop. Queues,
 * schedules, loop flags and the source registry share one lock, which is released while a callback
 * runs. CFSource wraps a Source in a CF handle whose invalidation or release cancels pending work.
 */
#include "runloop/runloop.h"

#include <unistd.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "cf/cf_object.h"

namespace plat {

namespace {

// One lock for every run loop and source: the stand-ins carry few events.
std::mutex& Lock() {
    static auto* m = new std::mutex;
    return *m;
}

struct Event {
    clock::Nanos due;
    uint64_t order;
    std::function<void()> work;
};

// Guarded by Lock(). It counts across sources, so events with equal due times in different queues
// still have a definite order.
uint64_t g_order = 0;

}  // namespace

// Both flags are read and written under Lock(). A stop stays set until a run consumes it, so one
// made while the loop is idle ends the next run at once.
struct RunLoop {
    std::condition_variable cv;
    bool stop = false;
    bool wake = false;
};

struct runloop::Source::State {
    // Kept sorted by due, then order, so the front is the source's next event.
    std::deque<Event> events;
    // Run loops and mode names the source is scheduled in.
    std::vector<std::pair<RunLoop*, std::string>> scheduled;
};

namespace {

std::string ModeName(CFStringRef mode) {
    const char* p = mode ? CFStringGetCStringPtr(mode, kCFStringEncodingUTF8) : nullptr;
    return p ? p : "";
}

// Every live source, so that a run loop finds those scheduled on it.
std::vector<std::weak_ptr<runloop::Source::State>>& Sources() {
    // Allocated once and never freed, so a source destroyed during process exit can still lock its
    // registry entry's neighbours.
    static auto* v = new std::vector<std::weak_ptr<runloop::Source::State>>;
    return *v;
}

constexpr char kCommonModes[] = "kCFRunLoopCommonModes";

bool IsCommonMode(const std::string& mode) {
    return mode == "kCFRunLoopDefaultMode" || mode == "NSModalPanelRunLoopMode" ||
           mode == "NSEventTrackingRunLoopMode";
}

bool Serves(const runloop::Source::State& s, RunLoop* loop, const std::string& mode) {
    if (std::find(s.scheduled.begin(), s.scheduled.end(), std::make_pair(loop, mode)) !=
        s.scheduled.end()) {
        return true;
    }
    // A common-modes entry matches just the modes IsCommonMode lists; a run in a private mode
    // needs an entry of its own.
    return IsCommonMode(mode) &&
           std::find(s.scheduled.begin(), s.scheduled.end(),
                     std::make_pair(loop, std::string(kCommonModes))) != s.scheduled.end();
}

// Sources scheduled on `loop` in `mode`; prunes dead ones.
std::vector<std::shared_ptr<runloop::Source::State>> Serving(RunLoop* loop,
                                                             const std::string& mode) {
    // The caller must hold Lock(). These strong references keep each state alive while the run
    // loop uses it, even if a callback destroys the Source.
    std::vector<std::shared_ptr<runloop::Source::State>> out;
    auto& all = Sources();
    for (auto it = all.begin(); it != all.end();) {
        if (auto s = it->lock()) {
            if (Serves(*s, loop, mode)) {
                out.push_back(std::move(s));
            }
            ++it;
        } else {
            it = all.erase(it);
        }
    }
    return out;
}

}  // namespace

static RunLoop* MainLoop() {
    static auto* loop = new RunLoop;
    return loop;
}

CFRunLoopRef CFRunLoopGetCurrent() {
    // The process's first thread has the thread id of the process.
    if (::gettid() == ::getpid()) {
        return MainLoop();
    }
    thread_local RunLoop loop;
    return &loop;
}

CFRunLoopRef CFRunLoopGetMain() {
    return MainLoop();
}

int32_t CFRunLoopRunInMode(CFStringRef mode, CFTimeInterval seconds,
                           Boolean return_after_source_handled) {
    RunLoop* loop = CFRunLoopGetCurrent();
    const std::string name = ModeName(mode);
    // Negative seconds count as zero. A zero slice still runs what is already due, because the
    // deadline is tested only after due work.
    const clock::Nanos deadline =
        clock::Now() + clock::Nanos(std::max(0.0, seconds) * double(clock::kSecond));
    std::unique_lock lock(Lock());
    for (;;) {
        if (loop->stop) {
            loop->stop = false;
            return kCFRunLoopRunStopped;
        }
        // Gathered anew on each pass, since a callback or another thread may have changed the
        // schedules while the lock was free.
        auto sources = Serving(loop, name);
        if (sources.empty()) {
            return kCFRunLoopRunFinished;
        }
        // The earliest event of any source served here.
        runloop::Source::State* from = nullptr;
        for (auto& s : sources) {
            // Comparing the fronts is enough because each queue is sorted. With fronts (due 5,
            // order 7) and (due 5, order 3), the second wins.
            if (!s->events.empty() && (!from || s->events.front().due < from->events.front().due ||
                                       (s->events.front().due == from->events.front().due &&
                                        s->events.front().order < from->events.front().order))) {
                from = s.get();
            }
        }
        clock::Nanos now = clock::Now();
        if (from && from->events.front().due <= now) {
            // The event leaves the queue before the lock is released, so a callback that posts,
            // cancels or runs the loop again never meets it there.
            std::function<void()> work = std::move(from->events.front().work);
            from->events.pop_front();
            // The lock is not recursive, and callbacks may call Post, Cancel or CFRunLoopStop,
            // which take it.
            lock.unlock();
            work();
            lock.lock();
            if (return_after_source_handled) {
                return kCFRunLoopRunHandledSource;
            }
            continue;
        }
        if (now >= deadline) {
            return kCFRunLoopRunTimedOut;
        }
        // With a deadline at 1 s and the next event at 2.5 s, this sleeps to 1 s and the next pass
        // times out.
        clock::Nanos until = from ? std::min(deadline, from->events.front().due) : deadline;
        // Clearing an earlier wake loses nothing: the queues were scanned under this same hold of
        // the lock, and a later Post must wait until the sleep releases it.
        loop->wake = false;
        clock::WaitUntil(loop->cv, lock, until, [loop] { return loop->stop || loop->wake; });
    }
}

void CFRunLoopStop(CFRunLoopRef loop) {
    if (!loop) {
        return;
    }
    std::lock_guard lock(Lock());
    loop->stop = true;
    loop->cv.notify_all();
}

// Only makes a sleeping loop look at its sources again; the run goes on unless that pass ends it.
void CFRunLoopWakeUp(CFRunLoopRef loop) {
    if (!loop) {
        return;
    }
    std::lock_guard lock(Lock());
    loop->wake = true;
    loop->cv.notify_all();
}

namespace runloop {

std::shared_ptr<Source> Source::Create() {
    return std::shared_ptr<Source>(new Source);
}

// The registry keeps a weak reference, so m_state alone decides how long an idle source's state
// lives.
Source::Source() : m_state(std::make_shared<State>()) {
    std::lock_guard lock(Lock());
    Sources().push_back(m_state);
}

Source::~Source() {
    std::deque<Event> dropped;
    std::lock_guard lock(Lock());
    dropped.swap(m_state->events);
    // An outer run may still hold this state while its callback runs a nested loop; with no
    // schedule left, the nested run skips it.
    m_state->scheduled.clear();
    // `dropped` goes after the lock: the callbacks' captures may take it.
}

void Source::Schedule(CFRunLoopRef loop, CFStringRef mode) {
    if (!loop) {
        return;
    }
    std::lock_guard lock(Lock());
    auto key = std::make_pair(loop, ModeName(mode));
    // A repeated pair is stored once.
    if (std::find(m_state->scheduled.begin(), m_state->scheduled.end(), key) ==
        m_state->scheduled.end()) {
        m_state->scheduled.push_back(key);
    }
    // Events may have been queued before scheduling, so a loop already asleep has to recompute its
    // wait.
    loop->wake = true;
    loop->cv.notify_all();
}

// Removes just the exact pair: unscheduling the default mode leaves a common-modes entry in force.
// A null loop matches nothing, as Schedule stores none.
void Source::Unschedule(CFRunLoopRef loop, CFStringRef mode) {
    std::lock_guard lock(Lock());
    auto key = std::make_pair(loop, ModeName(mode));
    auto& v = m_state->scheduled;
    v.erase(std::remove(v.begin(), v.end(), key), v.end());
}

bool Source::IsScheduled() const {
    std::lock_guard lock(Lock());
    return !m_state->scheduled.empty();
}

void Source::Post(clock::Nanos due, std::function<void()> work) {
    std::lock_guard lock(Lock());
    auto& q = m_state->events;
    Event e{due, ++g_order, std::move(work)};
    // Posting due 5 into a queue with dues 5, 5, 9 inserts before the 9, since the new order
    // number is the highest.
    auto at = std::upper_bound(q.begin(), q.end(), e, [](const Event& a, const Event& b) {
        return a.due < b.due || (a.due == b.due && a.order < b.order);
    });
    q.insert(at, std::move(e));
    // Loops running in another mode are woken too; they find nothing new to serve and sleep again.
    for (auto& [loop, mode] : m_state->scheduled) {
        loop->wake = true;
        loop->cv.notify_all();
    }
}

// A callback that is already running is not counted, because it was popped first.
size_t Source::Pending() const {
    std::lock_guard lock(Lock());
    return m_state->events.size();
}

// Leaves the schedule in place, so later posts are still served. A callback already running is not
// interrupted.
void Source::Cancel() {
    std::deque<Event> dropped;
    {
        std::lock_guard lock(Lock());
        dropped.swap(m_state->events);
    }
    // The callbacks' captures are released outside the lock.
}

// CF type id of run-loop sources, after the CF layer's own.
constexpr cf::Kind kSourceKind = cf::Kind(120);

// Owns one reference to a Source until Take() removes it, which marks the handle invalid. The
// members are mutable because CFRunLoopSourceRef points to a const object.
class CFSource final : public cf::Object {
public:
    explicit CFSource(std::shared_ptr<Source> s) : cf::Object(kSourceKind, false), m_source(s) {}
    ~CFSource() override {
        if (auto s = Take()) {
            s->Cancel();
        }
    }
    bool Equals(const cf::Object& other) const override { return &other == this; }
    CFHashCode Hash() const override { return CFHashCode(this); }

    std::shared_ptr<Source> Get() const {
        std::lock_guard lock(m_mutex);
        return m_source;
    }
    // The exchange lets one caller at most receive the Source, so repeated invalidation does
    // nothing. m_mutex is released before the caller cancels, so it is never held while Lock() is
    // taken.
    std::shared_ptr<Source> Take() const {
        std::lock_guard lock(m_mutex);
        return std::exchange(m_source, nullptr);
    }

private:
    mutable std::mutex m_mutex;
    mutable std::shared_ptr<Source> m_source;
};

CFRunLoopSourceRef CreateCFSource(std::shared_ptr<Source> source) {
    return source ? new CFSource(std::move(source)) : nullptr;
}

std::shared_ptr<Source> SourceOf(CFRunLoopSourceRef source) {
    auto s = cf::As<CFSource>(source, kSourceKind);
    // Returns a copy of the reference, so the Source outlives the caller's use even if another
    // thread invalidates the handle meanwhile.
    return s ? s->Get() : nullptr;
}

}  // namespace runloop

void CFRunLoopAddSource(CFRunLoopRef loop, CFRunLoopSourceRef source, CFStringRef mode) {
    if (auto s = runloop::SourceOf(source)) {
        s->Schedule(loop, mode);
    }
}

void CFRunLoopRemoveSource(CFRunLoopRef loop, CFRunLoopSourceRef source, CFStringRef mode) {
    if (auto s = runloop::SourceOf(source)) {
        s->Unschedule(loop, mode);
    }
}

void CFRunLoopSourceInvalidate(CFRunLoopSourceRef source) {
    auto s = cf::As<runloop::CFSource>(source, runloop::kSourceKind);
    if (!s) {
        return;
    }
    // The producer holds its Source weakly: dropping this reference ends
    // it, unscheduled everywhere.
    if (auto taken = s->Take()) {
        taken->Cancel();
    }
}

Boolean CFRunLoopSourceIsValid(CFRunLoopSourceRef source) {
    return runloop::SourceOf(source) != nullptr;
}

}  // namespace plat
