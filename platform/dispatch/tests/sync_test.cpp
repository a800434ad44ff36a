// Global queues, dispatch_sync, groups, semaphores, once and queue-specific
// values.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dispatch/dispatch.h"
#include "mach/mach.h"
#include "testing/eventually.h"

namespace plat {
namespace {

using namespace std::chrono_literals;

dispatch_queue_t DefaultQueue() {
    // The second argument must be 0; a test below shows that 1 gives a null queue.
    return dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0);
}

using testing::Eventually;

// Parks 64 tasks on the pool and asks for one more. A pool with a fixed ceiling of 64 threads
// would never start it.
TEST(DispatchThreads, SixtyFourBlockedGlobalTasksDoNotStopASixtyFifth) {
    // Blocked on a plain condition variable (the pool is not told, and must
    // notice the stall), then on our own semaphore (it is told). The first
    // round grows the pool, so it is the one that shows a pool that does not.
    for (bool told : {false, true}) {
        SCOPED_TRACE(told ? "dispatch semaphore" : "foreign wait");
        // Created empty, so each waiting task stays blocked until a signal of its own.
        dispatch_semaphore_t gate = dispatch_semaphore_create(0);
        std::mutex mutex;
        std::condition_variable cv;
        bool open = false;
        std::atomic<int> blocked{0}, finished{0};
        // Lets the test wait until every task has left before the mutex, the counters and the gate
        // go away.
        dispatch_group_t group = dispatch_group_create();
        for (int i = 0; i < 64; ++i) {
            dispatch_group_async(group, DefaultQueue(), [&] {
                // Raised before the wait, so 64 means that all tasks hold a thread, each at the
                // gate or about to reach it.
                blocked++;
                if (told) {
                    dispatch_semaphore_wait(gate, DISPATCH_TIME_FOREVER);
                } else {
                    std::unique_lock lock(mutex);
                    // The condition is checked under the lock before sleeping, so a task that
                    // arrives after the gate opened goes straight through.
                    cv.wait(lock, [&] { return open; });
                }
                finished++;
            });
        }
        // Not ASSERT: the blocked tasks need the gate opened before we go.
        EXPECT_TRUE(Eventually([&] { return blocked == 64; })) << blocked;
        std::atomic<bool> ran{false};
        dispatch_async(DefaultQueue(), [&] { ran = true; });
        EXPECT_TRUE(Eventually([&] { return ran.load(); }));
        // None of the 64 has finished, so the extra task got a thread of its own and not one that
        // a task had given back.
        EXPECT_EQ(finished, 0);
        if (told) {
            for (int i = 0; i < 64; ++i) {
                // A signal lets one waiter through, so it takes as many signals as tasks.
                dispatch_semaphore_signal(gate);
            }
        } else {
            std::lock_guard lock(mutex);
            // Changed under the mutex, so no task can check the old value and then sleep through
            // the notification.
            open = true;
            cv.notify_all();
        }
        // Must return before the scope ends: the tasks refer to locals by reference.
        EXPECT_EQ(dispatch_group_wait(group, DISPATCH_TIME_FOREVER), 0);
        EXPECT_EQ(finished, 64);
        dispatch_release(group);
        dispatch_release(gate);
    }
}

TEST(Dispatch, GlobalQueuesByIdentifierAndImmuneToRelease) {
    dispatch_queue_t def = DefaultQueue();
    ASSERT_NE(def, nullptr);
    // The older priorities and the QoS classes are two sets of names for the same queues, so equal
    // pointers are expected, not just similar queues.
    EXPECT_EQ(dispatch_get_global_queue(QOS_CLASS_DEFAULT, 0), def);
    EXPECT_EQ(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_HIGH, 0),
              dispatch_get_global_queue(QOS_CLASS_USER_INITIATED, 0));
    EXPECT_EQ(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_LOW, 0),
              dispatch_get_global_queue(QOS_CLASS_UTILITY, 0));
    EXPECT_EQ(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_BACKGROUND, 0),
              dispatch_get_global_queue(QOS_CLASS_BACKGROUND, 0));
    EXPECT_NE(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_HIGH, 0), def);
    // 7 belongs to neither set of names, and an unknown identifier gives null, not a default
    // queue.
    EXPECT_EQ(dispatch_get_global_queue(7, 0), nullptr);
    EXPECT_EQ(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 1), nullptr);
    EXPECT_STREQ(dispatch_queue_get_label(def), "com.apple.root.default-qos");

    // Owners release the main and global queues they never retained.
    for (int i = 0; i < 5; ++i) {
        // On an ordinary queue, releases without a matching retain would free it under its other
        // users.
        dispatch_release(def);
        dispatch_release(dispatch_get_main_queue());
    }
    dispatch_retain(def);
    // Atomic because a pool thread writes it; main below is written and read on this thread.
    std::atomic<bool> global{false};
    bool main = false;
    dispatch_async(def, [&] { global = true; });
    dispatch_async(dispatch_get_main_queue(), [&] { main = true; });
    // Both queues must still run blocks after the extra releases, which is the point of the loop
    // above.
    EXPECT_TRUE(dispatch::RunMainQueueUntil([&] { return main && global; }, 20s));
}

TEST(DispatchThreads, SyncOnASerialQueueRunsAfterWhatWasPostedAndReturnsAfterTheBlock) {
    dispatch_queue_t q = dispatch_queue_create("test.sync", DISPATCH_QUEUE_SERIAL);
    std::vector<int> order;  // touched only on q
    for (int i = 0; i < 50; ++i) {
        dispatch_async(q, [&order, i] {
            // 50 blocks of at least 100 microseconds make a backlog of 5 ms or more, so the sync
            // call finds blocks still waiting.
            std::this_thread::sleep_for(std::chrono::microseconds(100));
            order.push_back(i);
        });
    }
    std::thread::id ranOn;
    size_t seenBefore = 0;
    dispatch_sync(q, [&] {
        // The size on entry tells how many earlier blocks had run; anything below 50 would mean
        // the sync block had overtaken some.
        seenBefore = order.size();
        order.push_back(50);
        ranOn = std::this_thread::get_id();
    });
    EXPECT_EQ(seenBefore, 50u);
    // Reading order on this thread is sound because dispatch_sync returns after its block, and no
    // other block is posted.
    ASSERT_EQ(order.size(), 51u);
    for (int i = 0; i <= 50; ++i) {
        EXPECT_EQ(order[i], i);
    }

    // Many threads at once: each block runs alone and each caller sees its
    // own block done.
    std::atomic<int> inside{0}, overlaps{0};
    int counter = 0;  // touched only on q
    std::vector<std::thread> callers;
    for (int t = 0; t < 8; ++t) {
        callers.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                // If the call returned before its block ran, both would still be -1, and the check
                // -1 == -1 + 1 below would fail.
                int before = -1, after = -1;
                dispatch_sync(q, [&] {
                    if (inside++ != 0) {
                        overlaps++;
                    }
                    // Both values are taken inside one block; with another block running in
                    // between, they could differ by more than 1.
                    before = counter++;
                    after = counter;
                    inside--;
                });
                EXPECT_EQ(after, before + 1);
            }
        });
    }
    for (auto& c : callers) {
        c.join();
    }
    EXPECT_EQ(overlaps, 0);
    // 8 threads with 50 calls each. The read goes through q as well, like every other use of the
    // counter.
    dispatch_sync(q, [&] { EXPECT_EQ(counter, 400); });

    // On a global queue the block runs on the caller's thread.
    dispatch_sync(DefaultQueue(), [&] { ranOn = std::this_thread::get_id(); });
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    dispatch_release(q);
}

// Calls in from a plain thread, from a serial queue's block and from a pool thread. Each caller
// waits while the block itself runs on the main thread.
TEST(DispatchThreads, SyncOntoTheMainQueueFromOtherThreads) {
    const auto mainThread = std::this_thread::get_id();
    std::atomic<int> done{0};
    // Needs no lock: the three blocks run one after another on the main thread, which also does
    // the reading.
    std::vector<std::thread::id> ranOn;  // main queue only
    std::thread plain([&] {
        dispatch_sync(dispatch_get_main_queue(),
                      [&] { ranOn.push_back(std::this_thread::get_id()); });
        // Reached only when the sync call has returned, so done counts callers set free, not just
        // blocks run.
        done++;
    });
    dispatch_queue_t q = dispatch_queue_create("test.sync-main", DISPATCH_QUEUE_SERIAL);
    dispatch_async(q, [&] {
        dispatch_sync(dispatch_get_main_queue(),
                      [&] { ranOn.push_back(std::this_thread::get_id()); });
        done++;
    });
    dispatch_async(DefaultQueue(), [&] {
        dispatch_sync(dispatch_get_main_queue(),
                      [&] { ranOn.push_back(std::this_thread::get_id()); });
        done++;
    });
    // This thread has to serve the main queue now, or the three callers would wait for ever.
    // EXPECT rather than ASSERT, because returning with the thread unjoined would end the process.
    EXPECT_TRUE(dispatch::RunMainQueueUntil([&] { return done == 3; }, 20s));
    // Joining before the loop above would deadlock: the thread waits for the main queue, and the
    // main queue for this thread.
    plain.join();
    ASSERT_EQ(ranOn.size(), 3u);
    for (auto id : ranOn) {
        EXPECT_EQ(id, mainThread);
    }
    dispatch_release(q);
}

TEST(DispatchThreads, ASuspendedQueueStartsNoBlockUntilResumed) {
    dispatch_queue_t serial = dispatch_queue_create("test.suspend", DISPATCH_QUEUE_SERIAL);
    for (dispatch_queue_t q : {serial, dispatch_get_main_queue()}) {
        SCOPED_TRACE(dispatch_queue_get_label(q));
        // The blocks of the serial queue run on another thread than the one that reads order.
        std::mutex mutex;
        std::vector<int> order;
        auto add = [&](int i) {
            // i is copied because add returns before the block runs; order and mutex are taken by
            // reference and last until the end of the round.
            return [&, i] {
                std::lock_guard lock(mutex);
                order.push_back(i);
            };
        };
        auto count = [&] {
            std::lock_guard lock(mutex);
            return order.size();
        };
        // Suspensions add up: after two of them, one resume still leaves the queue stopped.
        dispatch_suspend(q);
        dispatch_suspend(q);
        dispatch_async(q, add(1));
        // A block due now must take its place in the line like an async one, hence the expected
        // order 1, 2, 3.
        dispatch_after(DISPATCH_TIME_NOW, q, add(2));
        dispatch_async(q, add(3));
        // Serving the main queue here matters for the second round: the loop is running and must
        // still leave the suspended queue's blocks alone.
        EXPECT_FALSE(dispatch::RunMainQueueUntil([&] { return count() > 0; }, 50ms));
        dispatch_resume(q);
        EXPECT_FALSE(dispatch::RunMainQueueUntil([&] { return count() > 0; }, 30ms))
            << "ran with one suspension left";
        dispatch_resume(q);
        EXPECT_TRUE(dispatch::RunMainQueueUntil([&] { return count() == 3; }, 20s));
        std::lock_guard lock(mutex);
        EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    }
    // The global queues ignore it.
    dispatch_suspend(DefaultQueue());
    // Posted after the suspend above, so a global queue that honoured it would never run this
    // block.
    std::atomic<bool> ran{false};
    dispatch_async(DefaultQueue(), [&] { ran = true; });
    EXPECT_TRUE(Eventually([&] { return ran.load(); }));
    dispatch_resume(DefaultQueue());
    dispatch_release(serial);
}

TEST(DispatchDeathTest, FaultsOfTheCallerEndTheProcessWithAMessage) {
    // Each death test runs in a freshly started child, so the threads of earlier tests do not get
    // in the way.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The outer block holds q until it ends, and the inner one cannot start before that. The call
    // must end the process with a message instead of hanging.
    EXPECT_DEATH(
        {
            dispatch_queue_t q = dispatch_queue_create("test.self", DISPATCH_QUEUE_SERIAL);
            dispatch_sync(q, [q] { dispatch_sync(q, [] {}); });
        },
        "already owned by current thread");
    // The test thread counts as the owner of the main queue even outside any block, so no nesting
    // is needed here.
    EXPECT_DEATH(dispatch_sync(dispatch_get_main_queue(), [] {}),
                 "already owned by current thread");
    // A new group has a count of 0, and there is no enter for this leave to match.
    EXPECT_DEATH(dispatch_group_leave(dispatch_group_create()), "Unbalanced");
    // A queue starts out running, so the very first resume is one too many.
    EXPECT_DEATH(dispatch_resume(dispatch_queue_create("test.over", DISPATCH_QUEUE_SERIAL)),
                 "Over-resume");
    // A source starts suspended, unlike a queue: the first resume is right and the second is the
    // fault.
    EXPECT_DEATH(
        {
            dispatch_source_t s =
                dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0, DefaultQueue());
            dispatch_resume(s);
            dispatch_resume(s);
        },
        "Over-resume");
}

TEST(DispatchThreads, GroupWaitAndNotify) {
    dispatch_group_t group = dispatch_group_create();
    // An empty group: wait succeeds at once, notify runs at once.
    EXPECT_EQ(dispatch_group_wait(group, DISPATCH_TIME_NOW), 0);
    bool early = false;
    // The block still goes through the main queue, so it needs the loop below to run it.
    dispatch_group_notify(group, dispatch_get_main_queue(), [&] { early = true; });
    EXPECT_TRUE(dispatch::RunMainQueueUntil([&] { return early; }, 20s));

    std::atomic<int> finished{0};
    // Stays at -1 until the notify block runs, which tells "not notified" from "notified with 0
    // finished".
    std::atomic<int> atNotify{-1};
    bool notified = false;
    dispatch_semaphore_t gate = dispatch_semaphore_create(0);
    dispatch_queue_t serial = dispatch_queue_create("test.group", DISPATCH_QUEUE_SERIAL);
    for (int i = 0; i < 20; ++i) {
        // Odd numbers go to the serial queue and even ones to the global queue, 10 each. The
        // serial ones reach the gate one at a time, so the group must count posted blocks as well
        // as running ones.
        dispatch_group_async(group, i % 2 ? serial : DefaultQueue(), [&] {
            dispatch_semaphore_wait(gate, DISPATCH_TIME_FOREVER);
            finished++;
        });
    }
    // Makes 21 members: the 20 blocks and this one, which ends with the matching leave.
    dispatch_group_enter(group);  // work that is not a block
    dispatch_group_notify(group, dispatch_get_main_queue(), [&] {
        atNotify = finished.load();
        notified = true;
    });
    // With DISPATCH_TIME_NOW the wait only asks; a value other than 0 means members are left.
    EXPECT_NE(dispatch_group_wait(group, DISPATCH_TIME_NOW), 0);
    for (int i = 0; i < 20; ++i) {
        dispatch_semaphore_signal(gate);
    }
    // All the signals are out, so the entry made by hand is what must hold the notification back.
    EXPECT_FALSE(dispatch::RunMainQueueUntil([&] { return notified; }, 50ms))
        << "notified while the group was still entered";
    dispatch_group_leave(group);
    // Returns when the count reaches 0, whichever member leaves last.
    EXPECT_EQ(dispatch_group_wait(group, DISPATCH_TIME_FOREVER), 0);
    EXPECT_EQ(finished, 20);
    EXPECT_TRUE(dispatch::RunMainQueueUntil([&] { return notified; }, 20s));
    // The notify block itself read 20, so it ran after every block had finished, not merely after
    // the last leave was called.
    EXPECT_EQ(atNotify, 20);

    // A timed wait on the fake clock runs out at its time.
    {
        // The scope keeps the fake clock to the timed waits; it is gone again before the releases
        // below.
        clock::ScopedFakeClock fake;
        const clock::Nanos start = fake.Now();
        // Keeps the group from being empty, so the wait has to run to its time limit.
        dispatch_group_enter(group);
        EXPECT_EQ(dispatch_group_wait(group, dispatch_time(DISPATCH_TIME_NOW, 3 * NSEC_PER_SEC)),
                  KERN_OPERATION_TIMED_OUT);
        EXPECT_GE(fake.Now() - start, 3 * clock::kSecond);
        dispatch_group_leave(group);
        // The group is empty again after the leave, so a wait with a limit succeeds and does not
        // use it up.
        EXPECT_EQ(dispatch_group_wait(group, dispatch_time(DISPATCH_TIME_NOW, NSEC_PER_SEC)), 0);
    }
    dispatch_release(serial);
    dispatch_release(gate);
    dispatch_release(group);
}

TEST(DispatchThreads, SemaphoreWaitsAndSignals) {
    dispatch_semaphore_t s = dispatch_semaphore_create(0);
    // A negative start value is refused with null.
    EXPECT_EQ(dispatch_semaphore_create(-1), nullptr);
    // A wait that may not wait fails until a signal, then takes it once.
    EXPECT_NE(dispatch_semaphore_wait(s, DISPATCH_TIME_NOW), 0);
    EXPECT_NE(dispatch_semaphore_wait(s, DISPATCH_TIME_NOW), 0);
    // The result tells whether a waiter was woken. With none, the signal is kept and the count
    // becomes 1.
    EXPECT_EQ(dispatch_semaphore_signal(s), 0) << "nobody was waiting";
    EXPECT_EQ(dispatch_semaphore_wait(s, DISPATCH_TIME_NOW), 0);
    // The wait before took the count back to 0, so one signal serves one wait.
    EXPECT_NE(dispatch_semaphore_wait(s, DISPATCH_TIME_NOW), 0);

    // A waiter that timed out is no longer counted: the next signal wakes
    // nobody and stays for the next wait.
    {
        clock::ScopedFakeClock fake;
        const clock::Nanos start = fake.Now();
        EXPECT_EQ(dispatch_semaphore_wait(s, dispatch_time(DISPATCH_TIME_NOW, 2 * NSEC_PER_SEC)),
                  KERN_OPERATION_TIMED_OUT);
        EXPECT_GE(fake.Now() - start, 2 * clock::kSecond);
    }
    // Not 0 here would mean that the waiter that timed out was still on the books and had
    // swallowed the signal.
    EXPECT_EQ(dispatch_semaphore_signal(s), 0);
    EXPECT_EQ(dispatch_semaphore_wait(s, DISPATCH_TIME_NOW), 0);

    // A signal to a thread waiting for ever says it woke one.
    std::atomic<bool> waiting{false}, woke{false};
    std::thread waiter([&] {
        // Set just before the wait, not during it, so seeing it does not prove that the thread is
        // blocked yet; the sleep below gives it time to get there.
        waiting = true;
        EXPECT_EQ(dispatch_semaphore_wait(s, DISPATCH_TIME_FOREVER), 0);
        woke = true;
    });
    ASSERT_TRUE(Eventually([&] { return waiting.load(); }));
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(woke);
    // Not 0, in contrast to the signals above: this time a thread was waiting.
    EXPECT_NE(dispatch_semaphore_signal(s), 0);
    // After the join, woke has its final value.
    waiter.join();
    EXPECT_TRUE(woke);

    // As a lock (created with 1) it lets one thread in at a time.
    dispatch_semaphore_t lock = dispatch_semaphore_create(1);
    std::atomic<int> inside{0}, overlaps{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                dispatch_semaphore_wait(lock, DISPATCH_TIME_FOREVER);
                if (inside++ != 0) {
                    overlaps++;
                }
                // Lowered before the signal. The other way round, the next thread could enter
                // while the count was still 1 and report an overlap that never happened.
                inside--;
                dispatch_semaphore_signal(lock);
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(overlaps, 0);
    // Every wait was matched by a signal, so the count is back at its starting value of 1 when the
    // semaphore is released.
    dispatch_release(lock);
    dispatch_release(s);
}

TEST(DispatchThreads, OnceRunsOneBlockAndEveryCallerWaitsForIt) {
    // The token has to start at 0, which marks the block as not yet run.
    dispatch_once_t once = 0;
    std::atomic<int> runs{0};
    std::atomic<int> sawUnfinished{0};
    std::atomic<bool> finished{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) {
        threads.emplace_back([&] {
            dispatch_once(&once, [&] {
                runs++;
                // Keeps the one block running while the other 15 threads arrive, so they meet a
                // call in progress and not a finished one.
                std::this_thread::sleep_for(30ms);
                finished = true;
            });
            // Looked at after dispatch_once returns. A caller that was turned away without waiting
            // would see false here.
            if (!finished) {
                sawUnfinished++;
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(sawUnfinished, 0);
    // A different block with the same token: the token decides, so this one must not run.
    dispatch_once(&once, [&] { runs++; });
    EXPECT_EQ(runs, 1);
}

// Each entry serves both as a queue-specific value and as the count of how often that value was
// destroyed. At namespace scope it outlives the queues, whose values may be destroyed late.
int g_destroyed[4];
void CountDestroyed(void* context) {
    // Atomic because a queue may be freed, and its values destroyed, on another thread than the
    // test's.
    __atomic_fetch_add(static_cast<int*>(context), 1, __ATOMIC_SEQ_CST);
}

TEST(DispatchThreads, QueueSpecificValuesAreSeenFromTheQueuesBlocks) {
    static char key, other;
    // The array outlives the test, so a repeated run in the same process would otherwise start
    // with old counts.
    for (int& d : g_destroyed) {
        d = 0;
    }
    dispatch_queue_t q = dispatch_queue_create("test.specific", DISPATCH_QUEUE_SERIAL);
    dispatch_queue_t r = dispatch_queue_create("test.specific-other", DISPATCH_QUEUE_SERIAL);
    dispatch_queue_set_specific(q, &key, &g_destroyed[0], CountDestroyed);
    // Without a destructor, nothing is called when this value is removed at the end.
    dispatch_queue_set_specific(dispatch_get_main_queue(), &other, &g_destroyed[1], nullptr);
    EXPECT_EQ(dispatch_queue_get_specific(q, &key), &g_destroyed[0]);
    EXPECT_EQ(dispatch_queue_get_specific(r, &key), nullptr);

    void* onQ = nullptr;
    // Starts as something other than null, so a null afterwards proves that the lookup ran and
    // found nothing. The same goes for the other variables set to &key.
    void* onR = &key;
    void* onGlobal = &key;
    dispatch_sync(q, [&] { onQ = dispatch_get_specific(&key); });
    dispatch_sync(r, [&] { onR = dispatch_get_specific(&key); });
    dispatch_sync(DefaultQueue(), [&] { onGlobal = dispatch_get_specific(&key); });
    EXPECT_EQ(onQ, &g_destroyed[0]);
    EXPECT_EQ(onR, nullptr);
    EXPECT_EQ(onGlobal, nullptr);

    // The process's main thread counts as on the main queue; another thread
    // outside any block is on no queue.
    EXPECT_EQ(dispatch_get_specific(&other), &g_destroyed[1]);
    void* onThread = &key;
    // The join makes the plain variable readable on this thread.
    std::thread([&] { onThread = dispatch_get_specific(&other); }).join();
    EXPECT_EQ(onThread, nullptr);
    void* fromQ = &key;
    // Inside the block the current queue is q, even though the main thread is the one waiting, so
    // the main queue's value must not shine through.
    dispatch_sync(q, [&] { fromQ = dispatch_get_specific(&other); });
    EXPECT_EQ(fromQ, nullptr);

    // Replacing and removing give the old value to its destructor.
    dispatch_queue_set_specific(q, &key, &g_destroyed[2], CountDestroyed);
    // Checked straight after the call, so the old value has to be destroyed before the set
    // returns.
    EXPECT_EQ(g_destroyed[0], 1);
    // Setting null removes the entry; the destructor that runs is the one stored with the old
    // value, not the null passed here.
    dispatch_queue_set_specific(q, &key, nullptr, nullptr);
    EXPECT_EQ(g_destroyed[2], 1);
    EXPECT_EQ(dispatch_queue_get_specific(q, &key), nullptr);

    // A released queue runs the blocks still posted, then is freed with
    // its values.
    dispatch_queue_set_specific(q, &key, &g_destroyed[3], CountDestroyed);
    std::atomic<int> ran{0};
    for (int i = 0; i < 10; ++i) {
        dispatch_async(q, [&] {
            // At 1 ms a block, most of the ten are likely still waiting when the queue is released
            // below.
            std::this_thread::sleep_for(1ms);
            ran++;
        });
    }
    dispatch_release(q);
    // The destructor's count is the sign that the queue was freed; nothing may touch q after its
    // release.
    EXPECT_TRUE(Eventually([&] { return __atomic_load_n(&g_destroyed[3], __ATOMIC_SEQ_CST); }));
    // Read after the queue was seen to be freed, so fewer than 10 would mean that it dropped
    // blocks.
    EXPECT_EQ(ran, 10);
    // The main queue lives as long as the process, so the value would otherwise stay behind for
    // later tests.
    dispatch_queue_set_specific(dispatch_get_main_queue(), &other, nullptr, nullptr);
    dispatch_release(r);
}

}  // namespace
}  // namespace plat
