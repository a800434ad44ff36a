// libdispatch over std::thread: the main queue, serial queues, the global
// concurrent queues, async, sync and after, groups, semaphores, once,
// queue-specific values, sources (timer, Mach receive, descriptor readable,
// process exit) and dispatch_main. Blocks are C++ callables.
//
// The main queue is served by the thread that calls dispatch_main (which
// never returns), or for a while by RunMainQueueUntil. A serial queue runs
// one block at a time, in the order posted, on a worker thread of its own
// that lives while the queue has work. The global queues share one pool of
// threads that grows while its tasks block. Timed blocks, timers and timed
// waits use the injectable plat::clock, so a test with a fake clock passes
// them at once.
//
// Objects are reference counted (dispatch_retain/dispatch_release); the main
// queue and the global queues ignore both. A serial queue is freed when the
// last reference and the last block posted to it are gone.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "clock/clock.h"

namespace plat {

struct dispatch_object_s;
struct dispatch_queue_s;
using dispatch_queue_t = dispatch_queue_s*;
struct dispatch_queue_attr_s;
using dispatch_queue_attr_t = const dispatch_queue_attr_s*;
struct dispatch_group_s;
using dispatch_group_t = dispatch_group_s*;
struct dispatch_semaphore_s;
using dispatch_semaphore_t = dispatch_semaphore_s*;
struct dispatch_source_s;
using dispatch_source_t = dispatch_source_s*;
struct dispatch_source_type_s;
using dispatch_source_type_t = const dispatch_source_type_s*;

using dispatch_block_t = std::function<void()>;
using dispatch_function_t = void (*)(void*);
// Nanoseconds on the plat::clock scale; the two constants are special.
using dispatch_time_t = uint64_t;
using dispatch_once_t = intptr_t;

// Any dispatch object, for the calls that take one of several kinds.
struct dispatch_object_t {
    dispatch_object_t(dispatch_queue_t queue);
    dispatch_object_t(dispatch_group_t group);
    dispatch_object_t(dispatch_semaphore_t semaphore);
    dispatch_object_t(dispatch_source_t source);
    dispatch_object_s* object;
};

inline constexpr dispatch_queue_attr_t DISPATCH_QUEUE_SERIAL = nullptr;
inline constexpr dispatch_time_t DISPATCH_TIME_NOW = 0;
inline constexpr dispatch_time_t DISPATCH_TIME_FOREVER = ~0ull;
inline constexpr int64_t NSEC_PER_MSEC = 1'000'000;
inline constexpr int64_t NSEC_PER_SEC = 1'000'000'000;

// Global queue identifiers: the old priorities and the quality-of-service
// classes name the same five queues.
inline constexpr intptr_t DISPATCH_QUEUE_PRIORITY_HIGH = 2;
inline constexpr intptr_t DISPATCH_QUEUE_PRIORITY_DEFAULT = 0;
inline constexpr intptr_t DISPATCH_QUEUE_PRIORITY_LOW = -2;
inline constexpr intptr_t DISPATCH_QUEUE_PRIORITY_BACKGROUND = INT16_MIN;
inline constexpr intptr_t QOS_CLASS_USER_INTERACTIVE = 0x21;
inline constexpr intptr_t QOS_CLASS_USER_INITIATED = 0x19;
inline constexpr intptr_t QOS_CLASS_DEFAULT = 0x15;
inline constexpr intptr_t QOS_CLASS_UTILITY = 0x11;
inline constexpr intptr_t QOS_CLASS_BACKGROUND = 0x09;
inline constexpr intptr_t QOS_CLASS_UNSPECIFIED = 0x00;

extern const dispatch_source_type_t DISPATCH_SOURCE_TYPE_TIMER;
extern const dispatch_source_type_t DISPATCH_SOURCE_TYPE_MACH_RECV;
extern const dispatch_source_type_t DISPATCH_SOURCE_TYPE_READ;
extern const dispatch_source_type_t DISPATCH_SOURCE_TYPE_PROC;
inline constexpr uintptr_t DISPATCH_PROC_EXIT = 0x80000000;

// ---- Queues

dispatch_queue_t dispatch_get_main_queue();
// One of the five global concurrent queues; null for an unknown identifier
// or flags other than 0.
dispatch_queue_t dispatch_get_global_queue(intptr_t identifier, uintptr_t flags);
// A new serial queue; the label is copied (null: empty).
dispatch_queue_t dispatch_queue_create(const char* label, dispatch_queue_attr_t attr);
const char* dispatch_queue_get_label(dispatch_queue_t queue);

void dispatch_async(dispatch_queue_t queue, dispatch_block_t block);
// Runs `block` on `queue` and returns when it has run. On a global queue the
// block runs at once on the calling thread. Called from a block of the same
// serial queue (or from the main queue onto itself) it would wait for ever:
// the process ends with a message instead.
void dispatch_sync(dispatch_queue_t queue, const dispatch_block_t& block);
// Runs `block` on `queue` at `when` or later; DISPATCH_TIME_FOREVER never.
void dispatch_after(dispatch_time_t when, dispatch_queue_t queue, dispatch_block_t block);
// `when` (DISPATCH_TIME_NOW: now) moved by `delta` nanoseconds.
dispatch_time_t dispatch_time(dispatch_time_t when, int64_t delta);

// Values kept on a queue under a key. A null context removes the key. The
// destructor (may be null) gets the old context when it is replaced or the
// queue is freed.
void dispatch_queue_set_specific(dispatch_queue_t queue, const void* key, void* context,
                                 dispatch_function_t destructor);
void* dispatch_queue_get_specific(dispatch_queue_t queue, const void* key);
// The value of `key` on the queue the caller runs on; the process's main
// thread counts as on the main queue when it runs no other queue's block.
void* dispatch_get_specific(const void* key);

// Serves the main queue on the calling thread for the rest of the process.
[[noreturn]] void dispatch_main();

// ---- Objects

void dispatch_retain(dispatch_object_t object);
void dispatch_release(dispatch_object_t object);
// No block of a suspended serial queue or main queue starts (the running
// one ends); the global queues ignore both. A source is created suspended
// once; its event and cancel handlers run only while it is not suspended.
// Resuming more often than suspending ends the process with a message, as a
// fault of the caller.
void dispatch_suspend(dispatch_object_t object);
void dispatch_resume(dispatch_object_t object);

// ---- Groups

dispatch_group_t dispatch_group_create();
void dispatch_group_enter(dispatch_group_t group);
// A leave without its enter ends the process with a message.
void dispatch_group_leave(dispatch_group_t group);
void dispatch_group_async(dispatch_group_t group, dispatch_queue_t queue, dispatch_block_t block);
// Posts `block` to `queue` once the group is empty (at once when it is).
void dispatch_group_notify(dispatch_group_t group, dispatch_queue_t queue, dispatch_block_t block);
// 0 when the group is empty by `timeout`, else KERN_OPERATION_TIMED_OUT.
long dispatch_group_wait(dispatch_group_t group, dispatch_time_t timeout);

// ---- Semaphores

// Null for a negative value.
dispatch_semaphore_t dispatch_semaphore_create(long value);
// Non-zero when a waiting thread was woken.
long dispatch_semaphore_signal(dispatch_semaphore_t semaphore);
// 0 when taken by `timeout`, else KERN_OPERATION_TIMED_OUT.
long dispatch_semaphore_wait(dispatch_semaphore_t semaphore, dispatch_time_t timeout);

// Runs `block` once per predicate for the whole process; every other caller
// waits until that one run has finished. The predicate starts at 0.
void dispatch_once(dispatch_once_t* predicate, const dispatch_block_t& block);

// ---- Sources

// A new source, suspended, whose handlers run on `queue` (null: the default
// global queue). TIMER: handle and mask 0. MACH_RECV: handle a receive right;
// fires while a message is queued on it. READ: handle a descriptor (the
// source keeps its own duplicate); fires while it is readable. PROC: handle a
// process id, mask DISPATCH_PROC_EXIT; fires once when the process has
// exited (or is gone), and never reaps it. Null for an unknown type.
dispatch_source_t dispatch_source_create(dispatch_source_type_t type, uintptr_t handle,
                                         uintptr_t mask, dispatch_queue_t queue);
// First fire at `start` (DISPATCH_TIME_FOREVER: never), then every
// `interval` nanoseconds; one shot when the interval is DISPATCH_TIME_FOREVER.
// Fires that fall due while the handler is pending are counted in the data.
void dispatch_source_set_timer(dispatch_source_t source, dispatch_time_t start, uint64_t interval,
                               uint64_t leeway);
void dispatch_source_set_event_handler(dispatch_source_t source, dispatch_block_t handler);
void dispatch_source_set_cancel_handler(dispatch_source_t source, dispatch_block_t handler);
// No event handler starts afterwards; the cancel handler runs on the
// source's queue once the running event handler returned and the source is
// not suspended.
void dispatch_source_cancel(dispatch_source_t source);
long dispatch_source_testcancel(dispatch_source_t source);
uintptr_t dispatch_source_get_handle(dispatch_source_t source);
uintptr_t dispatch_source_get_mask(dispatch_source_t source);
// In the event handler: timer fires since the last run, DISPATCH_PROC_EXIT,
// or for READ the bytes the descriptor reports readable (at least 1).
uintptr_t dispatch_source_get_data(dispatch_source_t source);

namespace dispatch {
// Serves the main queue on the calling thread until `done` answers true
// (asked before each block and after it) or `timeout` of real time passes:
// for tests and tools that keep their thread. Answers `done`'s last answer.
// Not while another thread serves the main queue.
bool RunMainQueueUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);
}  // namespace dispatch

}  // namespace plat
