// Dispatch sources: timers on plat::clock, and descriptors watched by one
// epoll thread (a readable descriptor, a Mach receive right's ready
// descriptor, a process's pidfd).
//
// A source posts at most one block at a time to its queue, which runs the
// event handler or, once cancelled, the cancel handler: so the event handler
// never runs beside itself, even on a global queue. Descriptors are watched
// one shot and armed again after the handler ran, which makes them level
// triggered without spinning while the handler is pending.
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

#include "dispatch/dispatch.h"
#include "dispatch/dispatch_internal.h"
#include "mach/mach.h"

struct plat::dispatch_source_type_s {
    enum class Kind { kTimer, kMachRecv, kRead, kProc } kind;
};

namespace plat {

namespace internal = dispatch::internal;
using clock::Nanos;
using SourceKind = dispatch_source_type_s::Kind;

namespace {

const dispatch_source_type_s kTimerType{SourceKind::kTimer};
const dispatch_source_type_s kMachRecvType{SourceKind::kMachRecv};
const dispatch_source_type_s kReadType{SourceKind::kRead};
const dispatch_source_type_s kProcType{SourceKind::kProc};

}  // namespace

const dispatch_source_type_t DISPATCH_SOURCE_TYPE_TIMER = &kTimerType;
const dispatch_source_type_t DISPATCH_SOURCE_TYPE_MACH_RECV = &kMachRecvType;
const dispatch_source_type_t DISPATCH_SOURCE_TYPE_READ = &kReadType;
const dispatch_source_type_t DISPATCH_SOURCE_TYPE_PROC = &kProcType;

struct dispatch_source_s final : dispatch_object_s {
    dispatch_source_s(SourceKind k, uintptr_t h, uintptr_t m, dispatch_queue_t q)
        : dispatch_object_s(Kind::kSource, false), type(k), handle(h), mask(m), queue(q) {
        internal::Retain(queue);
    }
    ~dispatch_source_s() override {
        if (fd >= 0) {
            close(fd);
        }
        internal::Release(queue);
    }
    const SourceKind type;
    const uintptr_t handle;
    const uintptr_t mask;
    const dispatch_queue_t queue;  // retained

    std::mutex mutex;
    std::shared_ptr<dispatch_block_t> eventHandler;
    std::shared_ptr<dispatch_block_t> cancelHandler;
    int suspends = 1;
    bool activated = false;
    std::atomic<bool> cancelled{false};
    bool cancelDone = false;
    bool scheduled = false;  // a block of ours is posted or running
    uintptr_t pending = 0;
    std::atomic<uintptr_t> current{0};  // the data of the running event handler

    // Timer.
    bool timerSet = false;
    bool oneShot = false;
    Nanos due = 0;
    uint64_t interval = 0;
    uint64_t timerGen = 0;
    std::optional<internal::ItemKey> tickKey;

    // Descriptor: ours (a duplicate or a pidfd), watched under `pollId`.
    int fd = -1;
    bool gone = false;  // a process that no longer exists
    uint64_t pollId = 0;
    bool fdArmed = false;
};

namespace {

// Holds a reference for a posted block.
class SourceRef {
public:
    explicit SourceRef(dispatch_source_t s) : m_source(s) { internal::Retain(s); }
    SourceRef(const SourceRef& o) : m_source(o.m_source) { internal::Retain(m_source); }
    SourceRef& operator=(const SourceRef&) = delete;
    ~SourceRef() { internal::Release(m_source); }
    dispatch_source_t get() const { return m_source; }

private:
    dispatch_source_t m_source;
};

void OnReady(dispatch_source_t s);

// One thread waits on every watched descriptor. Registrations are looked up
// by id, so a descriptor that fires while its source is being cancelled
// finds nothing.
class Poller {
public:
    static Poller& Get() {
        static auto* poller = new Poller;
        return *poller;
    }

    // The source is retained until Unwatch.
    uint64_t Watch(dispatch_source_t s) {
        std::lock_guard lock(m_mutex);
        const uint64_t id = m_next++;
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLONESHOT;
        ev.data.u64 = id;
        if (epoll_ctl(m_epoll, EPOLL_CTL_ADD, s->fd, &ev) != 0) {
            std::fprintf(stderr, "dispatch: cannot watch descriptor %d: %s\n", s->fd,
                         std::strerror(errno));
            return 0;
        }
        internal::Retain(s);
        m_watched.emplace(id, s);
        return id;
    }

    void Arm(uint64_t id, int fd) {
        std::lock_guard lock(m_mutex);
        if (m_watched.count(id)) {
            epoll_event ev{};
            ev.events = EPOLLIN | EPOLLONESHOT;
            ev.data.u64 = id;
            epoll_ctl(m_epoll, EPOLL_CTL_MOD, fd, &ev);
        }
    }

    // Answers the source to release outside the caller's locks.
    dispatch_source_t Unwatch(uint64_t id, int fd) {
        std::lock_guard lock(m_mutex);
        auto it = m_watched.find(id);
        if (it == m_watched.end()) {
            return nullptr;
        }
        dispatch_source_t s = it->second;
        m_watched.erase(it);
        epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr);
        return s;
    }

private:
    Poller() : m_epoll(epoll_create1(EPOLL_CLOEXEC)) {
        std::thread([this] { Loop(); }).detach();
    }

    void Loop() {
        epoll_event events[64];
        for (;;) {
            int n = epoll_wait(m_epoll, events, 64, -1);
            for (int i = 0; i < n; ++i) {
                dispatch_source_t s = nullptr;
                {
                    std::lock_guard lock(m_mutex);
                    auto it = m_watched.find(events[i].data.u64);
                    if (it != m_watched.end()) {
                        s = it->second;
                        internal::Retain(s);
                    }
                }
                if (s) {
                    OnReady(s);
                    internal::Release(s);
                }
            }
        }
    }

    std::mutex m_mutex;
    const int m_epoll;
    uint64_t m_next = 1;
    std::unordered_map<uint64_t, dispatch_source_t> m_watched;
};

void Drain(dispatch_source_t s);

// Posts our block when there is something to run. With the lock held.
void Kick(dispatch_source_t s) {
    if (!s->activated || s->suspends > 0 || s->scheduled) {
        return;
    }
    if (s->cancelled ? s->cancelDone : s->pending == 0) {
        return;
    }
    s->scheduled = true;
    internal::Post(s->queue, internal::kAtOnce, [ref = SourceRef(s)] { Drain(ref.get()); });
}

// Watches the descriptor again once everything it reported was handled.
// With the lock held.
void Rearm(dispatch_source_t s) {
    if (s->type == SourceKind::kProc || s->pollId == 0 || s->fdArmed || s->cancelled ||
        s->suspends > 0 || s->pending != 0 || s->scheduled) {
        return;
    }
    s->fdArmed = true;
    Poller::Get().Arm(s->pollId, s->fd);
}

void OnReady(dispatch_source_t s) {
    std::lock_guard lock(s->mutex);
    s->fdArmed = false;
    if (s->cancelled) {
        return;
    }
    switch (s->type) {
        case SourceKind::kProc:
            s->pending |= DISPATCH_PROC_EXIT;
            break;
        case SourceKind::kRead: {
            int bytes = 0;
            s->pending = ioctl(s->fd, FIONREAD, &bytes) == 0 && bytes > 0 ? uintptr_t(bytes) : 1;
            break;
        }
        default:
            s->pending = 1;
            break;
    }
    Kick(s);
}

dispatch_queue_t TickQueue(dispatch_source_t s) {
    return s->queue->type == dispatch_queue_s::Type::kGlobal ? internal::TimerQueue() : s->queue;
}

// Takes back the posted tick, if any. With the lock held; answers the block
// to destroy after unlocking.
dispatch_block_t DropTick(dispatch_source_t s) {
    ++s->timerGen;
    dispatch_block_t old;
    if (s->tickKey) {
        old = internal::Unpost(TickQueue(s), *s->tickKey);
        s->tickKey.reset();
    }
    return old;
}

void Tick(dispatch_source_t s, uint64_t gen);

// With the lock held.
void PostTick(dispatch_source_t s) {
    if (!s->timerSet || !s->activated || s->suspends > 0 || s->cancelled) {
        return;
    }
    const uint64_t gen = ++s->timerGen;
    s->tickKey =
        internal::Post(TickQueue(s), s->due, [ref = SourceRef(s), gen] { Tick(ref.get(), gen); });
}

void Tick(dispatch_source_t s, uint64_t gen) {
    std::lock_guard lock(s->mutex);
    if (gen != s->timerGen || s->cancelled || !s->timerSet) {
        return;
    }
    s->tickKey.reset();
    if (s->oneShot) {
        s->timerSet = false;
        s->pending += 1;
    } else {
        const Nanos late = std::max<Nanos>(0, clock::Now() - s->due);
        const uint64_t fires = 1 + uint64_t(late) / s->interval;
        s->pending += fires;
        // Saturates: a beat past the end of the scale never comes.
        const uint64_t step =
            fires > uint64_t(INT64_MAX) / s->interval ? uint64_t(INT64_MAX) : fires * s->interval;
        s->due = step > uint64_t(INT64_MAX - s->due) ? INT64_MAX : s->due + Nanos(step);
        PostTick(s);
    }
    Kick(s);
}

// Watches the descriptor or the timer from the first resume on.
void Activate(dispatch_source_t s) {
    s->activated = true;
    internal::Retain(s);  // held until the cancellation is done
    if (s->cancelled) {
        return;
    }
    if (s->type == SourceKind::kTimer) {
        PostTick(s);
    } else if (s->type == SourceKind::kProc && s->gone) {
        s->pending |= DISPATCH_PROC_EXIT;
    } else if (s->fd >= 0) {
        s->pollId = Poller::Get().Watch(s);
        s->fdArmed = s->pollId != 0;
    }
}

void Drain(dispatch_source_t s) {
    std::unique_lock lock(s->mutex);
    if (s->suspends > 0) {
        s->scheduled = false;  // the resume posts again
        return;
    }
    if (s->cancelled) {
        // Kick posts nothing once the cancellation is done, so this runs once.
        s->cancelDone = true;
        auto handler = std::move(s->cancelHandler);
        auto event = std::move(s->eventHandler);
        lock.unlock();
        event.reset();
        if (handler && *handler) {
            (*handler)();
        }
        handler.reset();
        lock.lock();
        s->scheduled = false;
        lock.unlock();
        internal::Release(s);  // the hold taken by the first resume
        return;
    }
    const uintptr_t data = std::exchange(s->pending, 0);
    if (data != 0) {
        s->current = data;
        auto handler = s->eventHandler;
        lock.unlock();
        if (handler && *handler) {
            (*handler)();
        }
        handler.reset();
        lock.lock();
    }
    s->scheduled = false;
    Rearm(s);
    Kick(s);
}

int ProcessFd(pid_t pid, bool* gone) {
    int fd = int(syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0 && errno == ESRCH) {
        *gone = true;
    } else if (fd < 0) {
        std::fprintf(stderr, "dispatch: pidfd_open(%d): %s\n", int(pid), std::strerror(errno));
    }
    return fd;
}

}  // namespace

dispatch_object_t::dispatch_object_t(dispatch_source_t source) : object(source) {}

dispatch_source_t dispatch_source_create(dispatch_source_type_t type, uintptr_t handle,
                                         uintptr_t mask, dispatch_queue_t queue) {
    if (!type) {
        return nullptr;
    }
    if (!queue) {
        queue = dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0);
    }
    auto* s = new dispatch_source_s(type->kind, handle, mask, queue);
    switch (type->kind) {
        case SourceKind::kTimer:
            break;
        case SourceKind::kRead:
            s->fd = fcntl(int(handle), F_DUPFD_CLOEXEC, 0);
            break;
        case SourceKind::kMachRecv: {
            // The port keeps its descriptor; ours is a duplicate, so that
            // two sources on one port are watched apart.
            int ready = mach::PortReadyFd(mach_port_t(handle));
            s->fd = ready < 0 ? -1 : fcntl(ready, F_DUPFD_CLOEXEC, 0);
            break;
        }
        case SourceKind::kProc:
            if (mask & DISPATCH_PROC_EXIT) {
                s->fd = ProcessFd(pid_t(handle), &s->gone);
            }
            break;
    }
    return s;
}

void dispatch_source_set_timer(dispatch_source_t source, dispatch_time_t start, uint64_t interval,
                               uint64_t leeway) {
    (void)leeway;  // every timer fires at its time
    if (source->type != SourceKind::kTimer) {
        return;
    }
    dispatch_block_t old;
    {
        std::lock_guard lock(source->mutex);
        if (source->cancelled) {
            return;
        }
        old = DropTick(source);
        source->pending = 0;
        source->timerSet = start != DISPATCH_TIME_FOREVER;
        source->due = start == DISPATCH_TIME_NOW ? clock::Now() : internal::TimeOf(start);
        // Past INT64_MAX an interval never comes round: one shot too.
        source->oneShot = interval == DISPATCH_TIME_FOREVER || interval > uint64_t(INT64_MAX);
        source->interval = interval == 0 ? 1 : interval;
        PostTick(source);
    }
}

void dispatch_source_set_event_handler(dispatch_source_t source, dispatch_block_t handler) {
    auto h = std::make_shared<dispatch_block_t>(std::move(handler));
    std::lock_guard lock(source->mutex);
    if (!source->cancelDone) {
        source->eventHandler.swap(h);
    }
}

void dispatch_source_set_cancel_handler(dispatch_source_t source, dispatch_block_t handler) {
    auto h = std::make_shared<dispatch_block_t>(std::move(handler));
    std::lock_guard lock(source->mutex);
    if (!source->cancelDone) {
        source->cancelHandler.swap(h);
    }
}

void dispatch_source_cancel(dispatch_source_t source) {
    dispatch_block_t tick;
    dispatch_source_t watched = nullptr;
    {
        std::lock_guard lock(source->mutex);
        if (source->cancelled) {
            return;
        }
        source->cancelled = true;
        source->pending = 0;
        tick = DropTick(source);
        if (source->pollId != 0) {
            watched = Poller::Get().Unwatch(source->pollId, source->fd);
            source->pollId = 0;
        }
        Kick(source);
    }
    tick = nullptr;
    internal::Release(watched);
}

long dispatch_source_testcancel(dispatch_source_t source) {
    return source->cancelled ? 1 : 0;
}

uintptr_t dispatch_source_get_handle(dispatch_source_t source) {
    return source->handle;
}

uintptr_t dispatch_source_get_mask(dispatch_source_t source) {
    return source->mask;
}

uintptr_t dispatch_source_get_data(dispatch_source_t source) {
    return source->current;
}

void dispatch_suspend(dispatch_object_t object) {
    if (object.object && object.object->kind == dispatch_object_s::Kind::kQueue) {
        internal::SuspendQueue(static_cast<dispatch_queue_t>(object.object), +1);
        return;
    }
    if (!object.object || object.object->kind != dispatch_object_s::Kind::kSource) {
        return;
    }
    auto* s = static_cast<dispatch_source_t>(object.object);
    dispatch_block_t tick;
    {
        std::lock_guard lock(s->mutex);
        ++s->suspends;
        tick = DropTick(s);
    }
}

void dispatch_resume(dispatch_object_t object) {
    if (object.object && object.object->kind == dispatch_object_s::Kind::kQueue) {
        internal::SuspendQueue(static_cast<dispatch_queue_t>(object.object), -1);
        return;
    }
    if (!object.object || object.object->kind != dispatch_object_s::Kind::kSource) {
        return;
    }
    auto* s = static_cast<dispatch_source_t>(object.object);
    std::lock_guard lock(s->mutex);
    if (s->suspends == 0) {
        internal::Fatal("Over-resume of an object");
    }
    if (--s->suspends > 0) {
        return;
    }
    if (!s->activated) {
        Activate(s);
    } else {
        PostTick(s);
        Rearm(s);
    }
    Kick(s);
}

}  // namespace plat
