// Owning wrappers over libdispatch objects: retain on copy, release on
// destruction, a move leaves the source empty. None of them throws.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>

#include "dispatch/dispatch.h"

namespace mcom::dispatch {

using Block = std::function<void()>;

class Queue {
public:
    Queue() noexcept = default;
    // Stores `queue` without retaining it (the caller's reference is taken).
    static Queue Adopt(plat::dispatch_queue_t queue) noexcept;
    // The default-priority global concurrent queue.
    static Queue Global() noexcept;
    static Queue Main() noexcept;
    // A new serial queue; `label` may be null or empty.
    static Queue Serial(const char* label);

    Queue(const Queue& other) noexcept;
    Queue& operator=(const Queue& other) noexcept;
    Queue(Queue&& other) noexcept;
    Queue& operator=(Queue&& other) noexcept;
    ~Queue();

    void Async(Block block) const;
    plat::dispatch_queue_t Get() const noexcept { return m_queue; }
    explicit operator bool() const noexcept { return m_queue != nullptr; }

private:
    explicit Queue(plat::dispatch_queue_t queue) noexcept : m_queue(queue) {}
    plat::dispatch_queue_t m_queue = nullptr;
};

class Group {
public:
    Group() noexcept = default;
    static Group Create();

    Group(const Group& other) noexcept;
    Group& operator=(const Group& other) noexcept;
    Group(Group&& other) noexcept;
    Group& operator=(Group&& other) noexcept;
    ~Group();

    // Runs `block` on `queue` as a member of the group.
    void Async(const Queue& queue, Block block) const;
    // True when every block of the group finished before `timeout`.
    bool Wait(plat::dispatch_time_t timeout) const;
    plat::dispatch_group_t Get() const noexcept { return m_group; }
    explicit operator bool() const noexcept { return m_group != nullptr; }

private:
    plat::dispatch_group_t m_group = nullptr;
};

class Semaphore {
public:
    // 0 for a signal, 1 for a lock; a negative value is taken as 0, so the
    // semaphore is never null.
    explicit Semaphore(long value);
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;
    ~Semaphore();

    // True when the semaphore was taken, false on time-out.
    bool Wait(plat::dispatch_time_t timeout) const;
    // True when a waiting thread was woken.
    bool Signal() const;
    plat::dispatch_semaphore_t Get() const noexcept { return m_semaphore; }

private:
    plat::dispatch_semaphore_t m_semaphore;
};

class Source {
public:
    Source() noexcept = default;
    // Sources are created suspended: install the handlers, then Resume. An
    // empty queue means the default-priority global queue.
    static Source Timer(const std::optional<Queue>& queue);
    // `port` names a receive right of this task.
    static Source MachReceive(uint32_t port, const std::optional<Queue>& queue);
    // Fires once when process `pid` exits.
    static Source Process(pid_t pid, const std::optional<Queue>& queue);

    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;
    Source(Source&& other) noexcept;
    Source& operator=(Source&& other) noexcept;
    ~Source();

    // A one-shot timer (`repeating` false) ignores `intervalNs`.
    void SetTimer(plat::dispatch_time_t start, uint64_t intervalNs, bool repeating) const;
    void SetEventHandler(Block handler) const;
    void SetCancelHandler(Block handler) const;
    void Resume() const;
    void Suspend() const;
    // The cancel handler runs afterwards on the source's queue (only for a
    // resumed source).
    void Cancel() const;
    plat::dispatch_source_t Get() const noexcept { return m_source; }
    explicit operator bool() const noexcept { return m_source != nullptr; }

private:
    explicit Source(plat::dispatch_source_t source) noexcept : m_source(source) {}
    plat::dispatch_source_t m_source = nullptr;
};

}  // namespace mcom::dispatch
