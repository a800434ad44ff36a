// A minimal CFRunLoop: each thread has one, and it runs in a named mode for
// a time slice. Producers of asynchronous answers (DiskArbitration sessions,
// DiskManagement managers) post their callbacks to a runloop::Source; a
// source's callbacks run only on a run loop that has the source scheduled in
// the mode it is running in, so a caller that waits in a private mode is
// served nothing else. Time is the injectable plat::clock.
#pragma once

#include <functional>
#include <memory>

#include "cf/cf.h"
#include "clock/clock.h"

namespace plat {

struct RunLoop;
using CFRunLoopRef = RunLoop*;
namespace runloop {
class CFSource;
}
// A source as CoreFoundation hands them out (IOKit's power-source
// notifications): a CF object over a producer's queue; CFRelease frees it
// and drops what it posted and has not run.
using CFRunLoopSourceRef = const runloop::CFSource*;
using CFTimeInterval = double;

enum CFRunLoopRunResult : int32_t {
    kCFRunLoopRunFinished = 1,
    kCFRunLoopRunStopped = 2,
    kCFRunLoopRunTimedOut = 3,
    kCFRunLoopRunHandledSource = 4,
};

#define kCFRunLoopDefaultMode CFSTR("kCFRunLoopDefaultMode")
// A source scheduled in the common modes is served in each of them: the
// default mode, the modal-panel mode and the event-tracking mode.
#define kCFRunLoopCommonModes CFSTR("kCFRunLoopCommonModes")

// The calling thread's run loop, made on first use and kept for the thread.
CFRunLoopRef CFRunLoopGetCurrent();
// The main thread's run loop (the process's first thread), from any thread.
CFRunLoopRef CFRunLoopGetMain();

// Runs the current thread's run loop in `mode` for at most `seconds`:
// Finished at once when no source is scheduled in the mode, HandledSource
// after the first callback when `return_after_source_handled` is set,
// Stopped after CFRunLoopStop, else TimedOut at the end of the slice.
int32_t CFRunLoopRunInMode(CFStringRef mode, CFTimeInterval seconds,
                           Boolean return_after_source_handled);
void CFRunLoopStop(CFRunLoopRef loop);
void CFRunLoopWakeUp(CFRunLoopRef loop);

// Schedules or unschedules a source's callbacks on `loop` in `mode`.
void CFRunLoopAddSource(CFRunLoopRef loop, CFRunLoopSourceRef source, CFStringRef mode);
void CFRunLoopRemoveSource(CFRunLoopRef loop, CFRunLoopSourceRef source, CFStringRef mode);
// Unschedules it everywhere and drops what it posted; it posts no more.
void CFRunLoopSourceInvalidate(CFRunLoopSourceRef source);
Boolean CFRunLoopSourceIsValid(CFRunLoopSourceRef source);

namespace runloop {

// The queue of one producer. Callbacks posted while the source is not
// scheduled wait for a run loop that schedules it later.
class Source {
public:
    static std::shared_ptr<Source> Create();
    ~Source();
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;

    void Schedule(CFRunLoopRef loop, CFStringRef mode);
    void Unschedule(CFRunLoopRef loop, CFStringRef mode);
    bool IsScheduled() const;
    // Runs `work` on a run loop that serves this source, at `due` or later.
    void Post(clock::Nanos due, std::function<void()> work);
    void PostNow(std::function<void()> work) { Post(clock::Now(), std::move(work)); }
    size_t Pending() const;
    // Drops everything posted and not yet run.
    void Cancel();

    struct State;

private:
    Source();
    std::shared_ptr<State> m_state;
};

// A CF source over `source`, with one reference for the caller. The
// producer keeps the Source and posts to it while it is valid.
CFRunLoopSourceRef CreateCFSource(std::shared_ptr<Source> source);
// The producer's Source, or null once the CF source was invalidated.
std::shared_ptr<Source> SourceOf(CFRunLoopSourceRef source);

}  // namespace runloop
}  // namespace plat
