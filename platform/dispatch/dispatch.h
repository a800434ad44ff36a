// libdispatch over std::thread: the main queue, serial queues, async and
// after, and dispatch_main. Blocks are C++ callables.
//
// The main queue is served by the thread that calls dispatch_main (which
// never returns), or for a while by RunMainQueueUntil. Every other queue is
// serial: one block at a time, in the order posted, on a worker thread of its
// own that lives while the queue has work. Timed blocks wait on the
// injectable plat::clock, so a test with a fake clock passes them at once.
// Queues live until the process ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "clock/clock.h"

namespace plat {

struct dispatch_queue_s;
using dispatch_queue_t = dispatch_queue_s*;
struct dispatch_queue_attr_s;
using dispatch_queue_attr_t = const dispatch_queue_attr_s*;
using dispatch_block_t = std::function<void()>;
// Nanoseconds on the plat::clock scale; the two constants are special.
using dispatch_time_t = uint64_t;

inline constexpr dispatch_queue_attr_t DISPATCH_QUEUE_SERIAL = nullptr;
inline constexpr dispatch_time_t DISPATCH_TIME_NOW = 0;
inline constexpr dispatch_time_t DISPATCH_TIME_FOREVER = ~0ull;
inline constexpr int64_t NSEC_PER_MSEC = 1'000'000;
inline constexpr int64_t NSEC_PER_SEC = 1'000'000'000;

dispatch_queue_t dispatch_get_main_queue();
// A new serial queue; the label is copied (null: empty).
dispatch_queue_t dispatch_queue_create(const char* label, dispatch_queue_attr_t attr);
const char* dispatch_queue_get_label(dispatch_queue_t queue);

void dispatch_async(dispatch_queue_t queue, dispatch_block_t block);
// Runs `block` on `queue` at `when` or later; DISPATCH_TIME_FOREVER never.
void dispatch_after(dispatch_time_t when, dispatch_queue_t queue, dispatch_block_t block);
// `when` (DISPATCH_TIME_NOW: now) moved by `delta` nanoseconds.
dispatch_time_t dispatch_time(dispatch_time_t when, int64_t delta);

// Serves the main queue on the calling thread for the rest of the process.
[[noreturn]] void dispatch_main();

namespace dispatch {
// Serves the main queue on the calling thread until `done` answers true
// (asked before each block and after it) or `timeout` of real time passes:
// for tests and tools that keep their thread. Answers `done`'s last answer.
// Not while another thread serves the main queue.
bool RunMainQueueUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);
}  // namespace dispatch

}  // namespace plat
