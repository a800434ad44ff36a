// Dispatch sources: timers on the fake clock, readable descriptors, process
// exit, suspension and cancellation.
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <utility>
#include <vector>

#include "dispatch/dispatch.h"
#include "mach/mach.h"
#include "testing/eventually.h"

namespace plat {
namespace {

using namespace std::chrono_literals;

// A global queue may run blocks in parallel, so a source that targets it gets no ordering from the
// queue and has to keep its own handler calls apart.
dispatch_queue_t DefaultQueue() {
    return dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0);
}

using testing::Eventually;

// Cancels a source and waits until its cancel handler ran.
void CancelAndWait(dispatch_source_t s) {
    // The handler writes to this local, so the function must not return before it has run. Call it
    // on the main thread and with the source resumed: a suspended source holds its cancel handler
    // back. It replaces any cancel handler set before. A failed ASSERT leaves only this helper,
    // not the calling test.
    std::atomic<bool> done{false};
    dispatch_source_set_cancel_handler(s, [&] { done = true; });
    dispatch_source_cancel(s);
    ASSERT_TRUE(dispatch::RunMainQueueUntil([&] { return done.load(); }, 20s));
}

// Runs the same one-shot timer on the main queue, a serial queue and the null queue, then checks a
// repeating timer whose second beat is out of reach.
TEST(DispatchThreads, OneShotTimerFiresOnceOnTheFakeClock) {
    clock::ScopedFakeClock fake;
    dispatch_queue_t serial = dispatch_queue_create("test.timer", DISPATCH_QUEUE_SERIAL);
    struct Case {
        const char* name;
        dispatch_queue_t queue;
    } cases[] = {{"main", dispatch_get_main_queue()}, {"serial", serial}, {"global", nullptr}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Read anew for each case, because the previous one moved the clock on by more than an
        // hour.
        const clock::Nanos start = fake.Now();
        // A new source is suspended; nothing fires before dispatch_resume.
        dispatch_source_t t = dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0, c.queue);
        ASSERT_NE(t, nullptr);
        // Atomic because the serial and global cases run the handler away from this thread.
        std::atomic<int> fires{0};
        std::atomic<clock::Nanos> at{0};
        std::atomic<uintptr_t> data{0};
        dispatch_source_set_event_handler(t, [&] {
            at = fake.Now();
            data = dispatch_source_get_data(t);
            // Counted last: a reader that sees fires > 0 also sees the time and data stored above.
            fires++;
        });
        // A one-shot timer whatever the leeway.
        dispatch_source_set_timer(t, dispatch_time(DISPATCH_TIME_NOW, 10 * NSEC_PER_SEC),
                                  DISPATCH_TIME_FOREVER, NSEC_PER_SEC);
        // The limit is real time and no fire is expected, so this wait always lasts the full 30 ms
        // when the test passes.
        EXPECT_FALSE(dispatch::RunMainQueueUntil([&] { return fires > 0; }, 30ms))
            << "fired while suspended";
        dispatch_resume(t);
        ASSERT_TRUE(dispatch::RunMainQueueUntil([&] { return fires > 0; }, 20s));
        // At least, not exactly, 10 s: the timer was given a leeway of 1 s and the handler reads
        // the clock when it runs.
        EXPECT_GE(at - start, 10 * clock::kSecond);
        // For a timer the data is the number of beats since the last handler call, here the single
        // one.
        EXPECT_EQ(data, 1u);
        // Time goes on; no second fire.
        fake.clock().Advance(3600 * clock::kSecond);
        EXPECT_FALSE(dispatch::RunMainQueueUntil([&] { return fires > 1; }, 50ms));
        EXPECT_EQ(fires, 1);
        // Must come before the end of the loop body, as the handler refers to fires, at, data and
        // t.
        CancelAndWait(t);
        dispatch_release(t);
    }
    dispatch_release(serial);

    // The longest repeating interval: the first fire, then a beat at the end
    // of the time scale that never comes.
    dispatch_source_t t =
        dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0, dispatch_get_main_queue());
    // No atomic needed: the target is the main queue, so the handler runs on this thread while it
    // serves that queue.
    int fires = 0;
    dispatch_source_set_event_handler(t, [&] { fires++; });
    // The second beat would be due at now + 1 s + INT64_MAX ns, more than a signed 64-bit count
    // holds, so the sum must not wrap into the past and fire at once.
    dispatch_source_set_timer(t, dispatch_time(DISPATCH_TIME_NOW, NSEC_PER_SEC), INT64_MAX, 0);
    dispatch_resume(t);
    ASSERT_TRUE(dispatch::RunMainQueueUntil([&] { return fires > 0; }, 20s));
    fake.clock().Advance(3600 * clock::kSecond);
    EXPECT_FALSE(dispatch::RunMainQueueUntil([&] { return fires > 1; }, 30ms));
    CancelAndWait(t);
    dispatch_release(t);
}

// A start past the end of the clock's scale (but not FOREVER) never comes,
// and the arithmetic on it does not overflow.
TEST(DispatchThreads, TimerStartPastTheScaleNeverFires) {
    clock::ScopedFakeClock fake;
    dispatch_source_t t =
        dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0, dispatch_get_main_queue());
    int fires = 0;
    dispatch_source_set_event_handler(t, [&] { fires++; });
    // 2^63 + 5 read as a signed number is INT64_MIN + 5, a time long past. A timer that made that
    // mistake would be due at once and, with its 1 s interval, would have thousands of beats to
    // report.
    dispatch_source_set_timer(t, (uint64_t{1} << 63) + 5, NSEC_PER_SEC, 0);
    dispatch_resume(t);
    // An hour would cover 3600 intervals, so the silence below is not for lack of time.
    fake.clock().Advance(3600 * clock::kSecond);
    EXPECT_FALSE(dispatch::RunMainQueueUntil([&] { return fires > 0; }, 30ms));
    CancelAndWait(t);
    dispatch_release(t);
}

// Records the time and count of each fire, pauses the timer from within its own handler, and
// compares the whole record in the end.
TEST(DispatchThreads, RepeatingTimerFiresPerIntervalAndCountsWhatItMissed) {
    clock::ScopedFakeClock fake;
    const clock::Nanos start = fake.Now();
    dispatch_source_t t =
        dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0, dispatch_get_main_queue());
    std::vector<std::pair<clock::Nanos, uintptr_t>> fires;  // main queue only
    dispatch_source_set_event_handler(t, [&] {
        // Times are kept relative to start, so the expected list does not depend on where the fake
        // clock begins.
        fires.emplace_back(fake.Now() - start, dispatch_source_get_data(t));
        if (fires.size() == 3) {
            // Suspending inside the third call fixes the pause at the 3 s beat; suspending from
            // the test after the wait could let another beat in.
            dispatch_suspend(t);
        }
    });
    dispatch_source_set_timer(t, dispatch_time(DISPATCH_TIME_NOW, NSEC_PER_SEC), NSEC_PER_SEC, 0);
    dispatch_resume(t);
    ASSERT_TRUE(dispatch::RunMainQueueUntil([&] { return fires.size() == 3; }, 20s));
    // Suspended at 3 s for 2.5 s: the fires at 4 and 5 s come as one with
    // their count at the resume, then the beat goes on at 6 s.
    EXPECT_FALSE(dispatch::RunMainQueueUntil([&] { return fires.size() > 3; }, 30ms));
    // Takes the clock from 3 s to 5.5 s, halfway between two beats, so that a late fire can be
    // told from one on the beat.
    fake.clock().Advance(2500 * clock::kMillisecond);
    // Balances the suspend made in the handler.
    dispatch_resume(t);
    ASSERT_TRUE(dispatch::RunMainQueueUntil([&] { return fires.size() == 5; }, 20s));
    // Stops the timer before the record is compared, so no beat can be appended after the fifth.
    CancelAndWait(t);
    const auto s = clock::kSecond;
    // The fourth entry carries the time of the resume, 5.5 s, and a count of 2 for the beats at 4
    // s and 5 s. The fifth is at 6 s, not 6.5 s: beats are counted from the timer's start, not
    // from the last fire.
    const std::vector<std::pair<clock::Nanos, uintptr_t>> want = {
        {1 * s, 1}, {2 * s, 1}, {3 * s, 1}, {5500 * clock::kMillisecond, 2}, {6 * s, 1}};
    EXPECT_EQ(fires, want);
    // Ten more beats would have come due here had the timer still been live.
    fake.clock().Advance(10 * s);
    EXPECT_FALSE(dispatch::RunMainQueueUntil([&] { return fires.size() > 5; }, 30ms))
        << "fired after cancel";
    dispatch_release(t);
}

TEST(DispatchThreads, ReadSourceFiresWhileReadableAndNeverBesideItself) {
    // An eventfd in semaphore mode: each read takes one, so it stays
    // readable while the count is above 0, like a port with messages queued.
    int efd = eventfd(0, EFD_SEMAPHORE | EFD_NONBLOCK | EFD_CLOEXEC);
    // ASSERT, since the source and the writes below need a real descriptor.
    ASSERT_GE(efd, 0);
    dispatch_source_t s = dispatch_source_create(DISPATCH_SOURCE_TYPE_READ, efd, 0, DefaultQueue());
    ASSERT_NE(s, nullptr);
    // The handle is the number the caller passed in, even though the source watches a duplicate.
    EXPECT_EQ(dispatch_source_get_handle(s), uintptr_t(efd));
    std::atomic<int> calls{0}, inside{0}, overlaps{0};
    dispatch_source_set_event_handler(s, [&] {
        // The old value is 0 when the handler is alone; a second call running beside it would see
        // 1.
        if (inside++ != 0) {
            overlaps++;
        }
        // Holds the call open while the descriptor is still readable, which gives a second call
        // the chance to start if the source allowed it.
        std::this_thread::sleep_for(1ms);
        uint64_t one;
        // The descriptor does not block, so a read at count 0 fails and is not counted. That makes
        // calls the number of units taken, not the number of times the handler ran.
        if (read(efd, &one, sizeof one) == sizeof one) {
            calls++;
        }
        inside--;
    });
    // One write adds 20 to the counter, and semaphore mode hands it out as 20 reads of 1.
    uint64_t n = 20;
    ASSERT_EQ(write(efd, &n, sizeof n), ssize_t(sizeof n));
    // The data arrived before the resume, so the source must notice a descriptor that is already
    // readable, not only a change.
    dispatch_resume(s);
    ASSERT_TRUE(Eventually([&] { return calls == 20; })) << calls;
    // Drained: no more calls until something arrives.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(calls, 20);
    // Suspended: what arrives waits for the resume.
    dispatch_suspend(s);
    n = 2;
    ASSERT_EQ(write(efd, &n, sizeof n), ssize_t(sizeof n));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(calls, 20);
    dispatch_resume(s);
    // 20 from the first write and 2 from the second.
    ASSERT_TRUE(Eventually([&] { return calls == 22; })) << calls;
    EXPECT_EQ(overlaps, 0);
    // Once this returns no handler call is running or to come, so efd and the counters are no
    // longer in use by the source.
    CancelAndWait(s);
    // The source watched its own duplicate: ours is still open.
    EXPECT_EQ(write(efd, &n, sizeof n), ssize_t(sizeof n));
    close(efd);
    dispatch_release(s);
}

// Queues a header-only message with id `id` on `port`.
void SendTo(mach_port_t port, mach_msg_id_t id) {
    mach_msg_header_t h{};
    // MAKE_SEND creates the send right from the receive right the task holds, so callers need no
    // send right of their own.
    h.msgh_bits = MACH_MSGH_BITS(MACH_MSG_TYPE_MAKE_SEND, 0);
    h.msgh_size = sizeof h;
    h.msgh_remote_port = port;
    h.msgh_id = id;
    // A failure leaves only this helper; the calling test goes on and fails later on its message
    // count.
    ASSERT_EQ(mach_msg(&h, MACH_SEND_MSG, sizeof h, 0, MACH_PORT_NULL, 0, MACH_PORT_NULL),
              MACH_MSG_SUCCESS);
}

// Three messages wait before the resume and a fourth comes after the port is drained, so both a
// standing backlog and a new arrival must wake the source.
TEST(DispatchThreads, MachReceiveSourceFiresWhileMessagesAreQueued) {
    mach_port_t port = MACH_PORT_NULL;
    ASSERT_EQ(mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_RECEIVE, &port), KERN_SUCCESS);
    dispatch_queue_t q = dispatch_queue_create("test.mach", DISPATCH_QUEUE_SERIAL);
    dispatch_source_t s = dispatch_source_create(DISPATCH_SOURCE_TYPE_MACH_RECV, port, 0, q);
    ASSERT_NE(s, nullptr);
    std::vector<mach_msg_id_t> got;  // on q only
    // Atomic because the test thread polls it while q runs the handler.
    std::atomic<int> calls{0};
    dispatch_source_set_event_handler(s, [&] {
        // One message a call: the source fires again while more are queued.
        struct {
            // The kernel interface appends a trailer to a received message, so the buffer needs
            // room beyond the header.
            mach_msg_header_t header;
            uint8_t trailer[64];
        } in{};
        // A timeout of 0 makes the receive return at once on an empty port; without it a needless
        // call would block q for good.
        if (mach_msg(&in.header, MACH_RCV_MSG | MACH_RCV_TIMEOUT, 0, sizeof in, port, 0,
                     MACH_PORT_NULL) == MACH_MSG_SUCCESS) {
            got.push_back(in.header.msgh_id);
        }
        // Counted whether or not a message came, so a call made on an empty port shows up as one
        // too many.
        calls++;
    });
    SendTo(port, 1);
    SendTo(port, 2);
    SendTo(port, 3);
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(calls, 0) << "fired while suspended";
    dispatch_resume(s);
    ASSERT_TRUE(Eventually([&] { return calls == 3; })) << calls;
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(calls, 3) << "fired with the queue drained";
    SendTo(port, 4);
    ASSERT_TRUE(Eventually([&] { return calls == 4; })) << calls;
    CancelAndWait(s);
    // Reading got on q itself keeps the vector on one thread at a time. The order 1, 2, 3, 4 shows
    // that messages are taken in the order sent.
    dispatch_sync(q, [&] { EXPECT_EQ(got, (std::vector<mach_msg_id_t>{1, 2, 3, 4})); });
    dispatch_release(s);

    // A name that is no receive right gives a source that never fires.
    dispatch_source_t none =
        dispatch_source_create(DISPATCH_SOURCE_TYPE_MACH_RECV, port + 1000, 0, q);
    // A bad port name is not reported by a null source; the source exists and stays silent.
    ASSERT_NE(none, nullptr);
    dispatch_resume(none);
    // It has nothing to watch, yet it must still take part in cancellation and run its cancel
    // handler.
    CancelAndWait(none);
    dispatch_release(none);
    // Gives up the receive right after the source on it was cancelled and released. Success also
    // shows that the source did not take the right away.
    EXPECT_EQ(mach_port_mod_refs(mach_task_self(), port, MACH_PORT_RIGHT_RECEIVE, -1),
              KERN_SUCCESS);
    dispatch_release(q);
}

TEST(DispatchThreads, EventHandlerNeverRunsBesideItselfOnAGlobalQueue) {
    // Events come faster than the handler ends: a 1 ms timer, a descriptor
    // that stays readable.
    int efd = eventfd(1, EFD_NONBLOCK | EFD_CLOEXEC);
    // The counter starts at 1 and the handler never reads it, so the descriptor stays readable
    // through the whole test.
    ASSERT_GE(efd, 0);
    // Both kinds share one handler, so the rule is checked in the same way for clock events and
    // descriptor events.
    for (dispatch_source_type_t type : {DISPATCH_SOURCE_TYPE_TIMER, DISPATCH_SOURCE_TYPE_READ}) {
        SCOPED_TRACE(type == DISPATCH_SOURCE_TYPE_TIMER ? "timer" : "read");
        dispatch_source_t s = dispatch_source_create(
            type, type == DISPATCH_SOURCE_TYPE_READ ? efd : 0, 0, DefaultQueue());
        std::atomic<int> calls{0}, inside{0}, overlaps{0};
        dispatch_source_set_event_handler(s, [&] {
            if (inside++ != 0) {
                overlaps++;
            }
            // Three times the timer's interval, so about three beats come due during each call.
            std::this_thread::sleep_for(3ms);
            inside--;
            // Counted at the end, so 20 calls means 20 finished ones, or at least 60 ms of handler
            // time.
            calls++;
        });
        dispatch_source_set_timer(s, DISPATCH_TIME_NOW, NSEC_PER_MSEC, 0);
        dispatch_resume(s);
        // EXPECT, so that a failure still reaches the cancel below before the counters go out of
        // scope.
        EXPECT_TRUE(Eventually([&] { return calls >= 20; }));
        CancelAndWait(s);
        EXPECT_EQ(overlaps, 0);
        dispatch_release(s);
    }
    close(efd);
}

// Checks that the source only observes the exit: the parent must still be able to collect the
// child's status, whether the source was made before or after the exit.
TEST(DispatchThreads, ProcessExitFiresAndLeavesTheChildToItsParent) {
    enum class When { kLater, kAlreadyExited };
    for (When when : {When::kLater, When::kAlreadyExited}) {
        SCOPED_TRACE(when == When::kLater ? "exits later" : "already exited");
        // The child sits in a read on this pipe until the parent closes the write end, which lets
        // the test choose the moment of the exit.
        int gate[2];
        ASSERT_EQ(pipe(gate), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            char c;
            // The child inherited the write end too; if it kept that copy open, its read would
            // never see the end of the file.
            close(gate[1]);
            (void)!read(gate[0], &c, 1);
            // _exit skips the exit handlers and buffered output copied from the parent. The 7 is
            // looked for in the status below.
            _exit(7);
        }
        close(gate[0]);
        if (when == When::kAlreadyExited) {
            // Closing the last write end lets the child go before the source exists.
            close(gate[1]);
            siginfo_t info{};
            // Waits for the exit but leaves the child a zombie.
            ASSERT_EQ(waitid(P_PID, id_t(child), &info, WEXITED | WNOWAIT), 0);
        }
        dispatch_source_t s = dispatch_source_create(DISPATCH_SOURCE_TYPE_PROC, uintptr_t(child),
                                                     DISPATCH_PROC_EXIT, dispatch_get_main_queue());
        std::atomic<int> fires{0};
        // Plain, because the handler runs on the main queue and thus on this thread.
        uintptr_t data = 0;
        dispatch_source_set_event_handler(s, [&] {
            data = dispatch_source_get_data(s);
            fires++;
        });
        dispatch_resume(s);
        if (when == When::kLater) {
            // The child is still held at the pipe, so a fire here would be a false report.
            EXPECT_FALSE(dispatch::RunMainQueueUntil([&] { return fires > 0; }, 30ms));
            close(gate[1]);
        }
        ASSERT_TRUE(dispatch::RunMainQueueUntil([&] { return fires > 0; }, 20s));
        // Only the exit bit is tested, so other bits in the data would not matter.
        EXPECT_EQ(data & DISPATCH_PROC_EXIT, DISPATCH_PROC_EXIT);
        // Not reaped: the parent still collects the status.
        int status = 0;
        // Had the source reaped the child, this would return -1 and the status would be lost.
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 7);
        // Reaping is a second change in the child's life and must not count as a second exit.
        EXPECT_FALSE(dispatch::RunMainQueueUntil([&] { return fires > 1; }, 30ms));
        // No wait is needed: the handler can run only while this thread serves the main queue, and
        // a cancelled source brings no more events.
        dispatch_source_cancel(s);
        dispatch_release(s);
    }

    // A process that is gone (its id reaped) counts as exited.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        _exit(0);
    }
    // After this the id names no process, so there is not even a zombie for the source to look at.
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    dispatch_source_t s = dispatch_source_create(DISPATCH_SOURCE_TYPE_PROC, uintptr_t(child),
                                                 DISPATCH_PROC_EXIT, dispatch_get_main_queue());
    bool fired = false;
    dispatch_source_set_event_handler(s, [&] { fired = true; });
    dispatch_resume(s);
    EXPECT_TRUE(dispatch::RunMainQueueUntil([&] { return fired; }, 20s));
    dispatch_source_cancel(s);
    dispatch_release(s);
}

// Takes timers and readable descriptors through three lives: cancelled and never resumed,
// cancelled before the resume, and cancelled while running. A last part checks the order of the
// two handlers on a global queue.
TEST(DispatchThreads, CancelHandlerRunsOnTheSourcesQueueOnlyOnceResumed) {
    // Only the address matters; being static, it is unique and outlives the queue.
    static char key;
    dispatch_queue_t q = dispatch_queue_create("test.cancel", DISPATCH_QUEUE_SERIAL);
    // Marks q, so a handler can find out whether it is running there by looking the key up.
    dispatch_queue_set_specific(q, &key, &key, nullptr);
    int efd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    ASSERT_GE(efd, 0);
    uint64_t one = 1;
    ASSERT_EQ(write(efd, &one, sizeof one), ssize_t(sizeof one));  // stays readable

    // What one source's handlers report. Atomic, since q writes while the test thread polls.
    struct Seen {
        std::atomic<int> events{0}, cancels{0};
        std::atomic<bool> onQueue{false};
    };
    // Returns a source that is still suspended, with an event already due. The handlers keep a
    // reference to seen, so each Seen has to outlive the activity of its source.
    auto make = [&](Seen& seen, dispatch_source_type_t type) {
        dispatch_source_t s =
            dispatch_source_create(type, type == DISPATCH_SOURCE_TYPE_READ ? efd : 0, 0, q);
        if (type == DISPATCH_SOURCE_TYPE_TIMER) {
            dispatch_source_set_timer(s, DISPATCH_TIME_NOW, NSEC_PER_MSEC, 0);
        }
        dispatch_source_set_event_handler(s, [&seen] { seen.events++; });
        dispatch_source_set_cancel_handler(s, [&seen] {
            seen.onQueue = dispatch_get_specific(&key) == &key;
            // Raised after onQueue is stored, so a test that sees the cancel also reads a settled
            // onQueue.
            seen.cancels++;
        });
        return s;
    };
    for (dispatch_source_type_t type : {DISPATCH_SOURCE_TYPE_TIMER, DISPATCH_SOURCE_TYPE_READ}) {
        SCOPED_TRACE(type == DISPATCH_SOURCE_TYPE_TIMER ? "timer" : "read");
        // Cancelled before any resume: due and readable, yet nothing runs.
        Seen never;
        dispatch_source_t a = make(never, type);
        dispatch_source_cancel(a);
        // The cancelled state shows at once, although the source is suspended and its handler has
        // not run.
        EXPECT_NE(dispatch_source_testcancel(a), 0);
        std::this_thread::sleep_for(30ms);
        dispatch_release(a);
        EXPECT_EQ(never.events, 0);
        EXPECT_EQ(never.cancels, 0);

        // Cancelled, then resumed: the cancel handler and no event.
        Seen late;
        dispatch_source_t b = make(late, type);
        dispatch_source_cancel(b);
        dispatch_resume(b);
        ASSERT_TRUE(Eventually([&] { return late.cancels == 1; }));
        // The event was due before the cancel, yet the resume must deliver the cancel handler
        // alone.
        EXPECT_EQ(late.events, 0);
        EXPECT_TRUE(late.onQueue);
        dispatch_release(b);

        // Running: events, then one cancel handler on the queue, then quiet.
        Seen running;
        dispatch_source_t c = make(running, type);
        EXPECT_EQ(dispatch_source_testcancel(c), 0);
        dispatch_resume(c);
        ASSERT_TRUE(Eventually([&] { return running.events >= 3; }));
        dispatch_source_cancel(c);
        // The second cancel must change nothing; cancels staying at 1 below proves it.
        dispatch_source_cancel(c);
        ASSERT_TRUE(Eventually([&] { return running.cancels == 1; }));
        // q is serial, so once the cancel handler has run no event handler can be half way
        // through; the number is final.
        const int events = running.events;
        std::this_thread::sleep_for(30ms);
        EXPECT_EQ(running.events, events) << "an event after the cancel handler";
        EXPECT_EQ(running.cancels, 1);
        EXPECT_TRUE(running.onQueue);
        dispatch_release(c);
    }

    // The cancel handler waits for the running event handler.
    dispatch_source_t d = dispatch_source_create(DISPATCH_SOURCE_TYPE_READ, efd, 0, DefaultQueue());
    // On a global queue nothing but the source itself keeps the two handlers apart.
    std::atomic<bool> inHandler{false}, handlerDone{false}, cancelAfter{false}, cancelled{false};
    dispatch_source_set_event_handler(d, [&] {
        inHandler = true;
        // Leaves time for the cancel to arrive while this call is still running.
        std::this_thread::sleep_for(50ms);
        handlerDone = true;
    });
    dispatch_source_set_cancel_handler(d, [&] {
        // Stored before cancelled is raised. If the cancel handler ran beside the event handler,
        // handlerDone would still be false here.
        cancelAfter = handlerDone.load();
        cancelled = true;
    });
    dispatch_resume(d);
    ASSERT_TRUE(Eventually([&] { return inHandler.load(); }));
    dispatch_source_cancel(d);
    ASSERT_TRUE(Eventually([&] { return cancelled.load(); }));
    EXPECT_TRUE(cancelAfter);
    dispatch_release(d);
    // Closed only after the cancel handlers have run, so the sources are done with the descriptor.
    close(efd);
    dispatch_release(q);
}

}  // namespace
}  // namespace plat
