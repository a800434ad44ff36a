/*
 * Keeps one libdispatch reference per non-empty wrapper: copies retain, destructors release, and
 * moves hand the reference over and leave null behind. Source can be moved but not copied, and
 * Semaphore can be neither. Other methods pass the stored handle on without checking it, so a
 * default-constructed or moved-from wrapper must not be used for work. A source is set up in
 * order: create it, install its handlers and any timer, then resume it.
 */
#include "mcom/dispatch.h"

#include <utility>

namespace mcom::dispatch {

namespace {

// The null test is needed because empty wrappers are copied and destroyed like full ones, and
// libdispatch doesn't accept null here.
template <typename T>
void RetainIf(T object) noexcept {
    if (object) {
        plat::dispatch_retain(object);
    }
}

template <typename T>
void ReleaseIf(T object) noexcept {
    if (object) {
        plat::dispatch_release(object);
    }
}

// No queue becomes null, which libdispatch takes as its default target queue.
plat::dispatch_queue_t TargetOf(const std::optional<Queue>& queue) {
    return queue ? queue->Get() : nullptr;
}

}  // namespace

// Queue

Queue Queue::Adopt(plat::dispatch_queue_t queue) noexcept {
    return Queue(queue);
}

// No retain is needed to balance the destructor: global queues, like the main queue, ignore retain
// and release.
Queue Queue::Global() noexcept {
    return Queue(plat::dispatch_get_global_queue(plat::DISPATCH_QUEUE_PRIORITY_DEFAULT, 0));
}

Queue Queue::Main() noexcept {
    return Queue(plat::dispatch_get_main_queue());
}

Queue Queue::Serial(const char* label) {
    return Queue(plat::dispatch_queue_create(label ? label : "", plat::DISPATCH_QUEUE_SERIAL));
}

Queue::Queue(const Queue& other) noexcept : m_queue(other.m_queue) {
    RetainIf(m_queue);
}

Queue& Queue::operator=(const Queue& other) noexcept {
    if (this != &other) {
        // The new reference is taken before the old one is dropped, so the count of a queue that
        // both sides share doesn't dip in between.
        RetainIf(other.m_queue);
        ReleaseIf(m_queue);
        m_queue = other.m_queue;
    }
    return *this;
}

Queue::Queue(Queue&& other) noexcept : m_queue(std::exchange(other.m_queue, nullptr)) {}

Queue& Queue::operator=(Queue&& other) noexcept {
    if (this != &other) {
        ReleaseIf(m_queue);
        m_queue = std::exchange(other.m_queue, nullptr);
    }
    return *this;
}

Queue::~Queue() {
    ReleaseIf(m_queue);
}

void Queue::Async(Block block) const {
    plat::dispatch_async(m_queue, std::move(block));
}

// Group

Group Group::Create() {
    Group g;
    g.m_group = plat::dispatch_group_create();
    return g;
}

Group::Group(const Group& other) noexcept : m_group(other.m_group) {
    RetainIf(m_group);
}

Group& Group::operator=(const Group& other) noexcept {
    if (this != &other) {
        RetainIf(other.m_group);
        ReleaseIf(m_group);
        m_group = other.m_group;
    }
    return *this;
}

Group::Group(Group&& other) noexcept : m_group(std::exchange(other.m_group, nullptr)) {}

Group& Group::operator=(Group&& other) noexcept {
    if (this != &other) {
        ReleaseIf(m_group);
        m_group = std::exchange(other.m_group, nullptr);
    }
    return *this;
}

Group::~Group() {
    ReleaseIf(m_group);
}

void Group::Async(const Queue& queue, Block block) const {
    plat::dispatch_group_async(m_group, queue.Get(), std::move(block));
}

// libdispatch answers 0 when the group emptied in time and nonzero on time-out. A time-out cancels
// nothing: the blocks still run.
bool Group::Wait(plat::dispatch_time_t timeout) const {
    return plat::dispatch_group_wait(m_group, timeout) == 0;
}

// Semaphore

Semaphore::Semaphore(long value)
    : m_semaphore(plat::dispatch_semaphore_create(value < 0 ? 0 : value)) {}

// libdispatch traps if a semaphore is destroyed with a count below its starting value, so one
// created with 1 as a lock must be signalled back first.
Semaphore::~Semaphore() {
    ReleaseIf(m_semaphore);
}

bool Semaphore::Wait(plat::dispatch_time_t timeout) const {
    return plat::dispatch_semaphore_wait(m_semaphore, timeout) == 0;
}

bool Semaphore::Signal() const {
    return plat::dispatch_semaphore_signal(m_semaphore) != 0;
}

// Source

Source Source::Timer(const std::optional<Queue>& queue) {
    return Source(
        plat::dispatch_source_create(plat::DISPATCH_SOURCE_TYPE_TIMER, 0, 0, TargetOf(queue)));
}

Source Source::MachReceive(uint32_t port, const std::optional<Queue>& queue) {
    return Source(plat::dispatch_source_create(plat::DISPATCH_SOURCE_TYPE_MACH_RECV, port, 0,
                                               TargetOf(queue)));
}

// The process id is the source's handle, and the mask limits its events to the exit.
Source Source::Process(pid_t pid, const std::optional<Queue>& queue) {
    return Source(plat::dispatch_source_create(plat::DISPATCH_SOURCE_TYPE_PROC, uintptr_t(pid),
                                               plat::DISPATCH_PROC_EXIT, TargetOf(queue)));
}

Source::Source(Source&& other) noexcept : m_source(std::exchange(other.m_source, nullptr)) {}

Source& Source::operator=(Source&& other) noexcept {
    if (this != &other) {
        ReleaseIf(m_source);
        m_source = std::exchange(other.m_source, nullptr);
    }
    return *this;
}

// Doesn't cancel the source. libdispatch traps when the last reference to a suspended source goes,
// so a source has to be resumed before it is dropped.
Source::~Source() {
    ReleaseIf(m_source);
}

// An interval of DISPATCH_TIME_FOREVER makes the timer one-shot. With 1000000000 ns and
// `repeating` true it fires at `start` and then each second; with false, once at `start`. The
// final 0 asks for no leeway.
void Source::SetTimer(plat::dispatch_time_t start, uint64_t intervalNs, bool repeating) const {
    plat::dispatch_source_set_timer(m_source, start,
                                    repeating ? intervalNs : plat::DISPATCH_TIME_FOREVER, 0);
}

void Source::SetEventHandler(Block handler) const {
    plat::dispatch_source_set_event_handler(m_source, std::move(handler));
}

void Source::SetCancelHandler(Block handler) const {
    plat::dispatch_source_set_cancel_handler(m_source, std::move(handler));
}

void Source::Resume() const {
    plat::dispatch_resume(m_source);
}

// Suspensions are counted, so each needs its own Resume before events flow again.
void Source::Suspend() const {
    plat::dispatch_suspend(m_source);
}

// Stops further events but doesn't interrupt a handler that is already running.
void Source::Cancel() const {
    plat::dispatch_source_cancel(m_source);
}

}  // namespace mcom::dispatch
