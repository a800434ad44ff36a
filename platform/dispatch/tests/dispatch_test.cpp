/*
 * Drives queues, delayed blocks and the main-queue loop through the public calls, with the test's
 * own thread serving the main queue. Blocks go to serial queues or the main queue, and
 * RunMainQueueUntil then runs the main queue until a condition over the state they wrote holds or
 * the limit passes. That state is atomic, kept to one queue, or read after a later block has been
 * seen to run, so no test here takes a lock. The last test runs in a child process, because
 * dispatch_main is left only by ending the process.
 */
#include "dispatch/dispatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace plat {
namespace {

using namespace std::chrono_literals;

TEST(DispatchThreads, SerialQueueRunsBlocksOneAtATimeInTheOrderPosted) {
    dispatch_queue_t q = dispatch_queue_create("test.serial", DISPATCH_QUEUE_SERIAL);
    EXPECT_STREQ(dispatch_queue_get_label(q), "test.serial");
    constexpr int kThreads = 4, kEach = 300;
    std::atomic<int> inside{0}, overlaps{0}, ran{0};
    // One vector for each poster: the order between posters is open, so only the order within a
    // poster can be checked.
    std::vector<std::vector<int>> seen(kThreads);  // written only on the queue
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
        posters.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                dispatch_async(q, [&, t, i] {
                    // fetch_add gives the value before the add, so anything but 0 means another
                    // block is between here and the decrement.
                    if (inside.fetch_add(1) != 0) {
                        overlaps++;
                    }
                    seen[t].push_back(i);
                    inside--;
                    if (++ran == kThreads * kEach) {
                        // The block that brings the count to 4 * 300 = 1200 gives the main queue
                        // something to run when the condition below becomes true.
                        dispatch_async(dispatch_get_main_queue(), [] {});
                    }
                });
            }
        });
    }
    for (auto& p : posters) {
        // After the joins all 1200 blocks are posted, so the block posted further down is last in
        // line on q.
        p.join();
    }
    ASSERT_TRUE(dispatch::RunMainQueueUntil([&] { return ran == kThreads * kEach; }, 20s));
    // The last block may still be leaving the queue; one more block orders
    // every write before the reads below.
    std::atomic<bool> drained{false};
    dispatch_async(q, [&] { dispatch_async(dispatch_get_main_queue(), [&] { drained = true; }); });
    ASSERT_TRUE(dispatch::RunMainQueueUntil([&] { return drained.load(); }, 20s));
    EXPECT_EQ(overlaps, 0);
    for (int t = 0; t < kThreads; ++t) {
        // ASSERT, because the loop below indexes up to kEach - 1.
        ASSERT_EQ(seen[t].size(), size_t(kEach));
        for (int i = 0; i < kEach; ++i) {
            ASSERT_EQ(seen[t][i], i) << "poster " << t;
        }
    }
}

TEST(DispatchThreads, BlocksPostedToTheMainQueueRunOnTheThreadServingIt) {
    dispatch_queue_t q = dispatch_queue_create("test.hop", DISPATCH_QUEUE_SERIAL);
    const auto me = std::this_thread::get_id();
    std::thread::id worker, completion;
    // A plain bool will do: it is written in a main-queue block and read by the condition, both on
    // this thread.
    bool done = false;
    dispatch_async(q, [&] {
        worker = std::this_thread::get_id();
        dispatch_async(dispatch_get_main_queue(), [&] {
            completion = std::this_thread::get_id();
            done = true;
        });
    });
    ASSERT_TRUE(dispatch::RunMainQueueUntil([&] { return done; }, 20s));
    EXPECT_NE(worker, me);
    EXPECT_EQ(completion, me);
}

TEST(DispatchThreads, TimedBlocksRunByDueTimeOnTheInjectedClock) {
    clock::ScopedFakeClock fake;
    const clock::Nanos start = fake.Now();
    dispatch_queue_t main = dispatch_get_main_queue();
    dispatch_queue_t q = dispatch_queue_create("test.after", DISPATCH_QUEUE_SERIAL);
    std::vector<std::string> order;  // main queue only
    // Posted in the reverse of their due order, so running them in posting order would put "+2s"
    // first.
    dispatch_after(dispatch_time(DISPATCH_TIME_NOW, 2 * NSEC_PER_SEC), main,
                   [&] { order.push_back("+2s"); });
    dispatch_after(dispatch_time(DISPATCH_TIME_NOW, 1 * NSEC_PER_SEC), main,
                   [&] { order.push_back("+1s"); });
    dispatch_after(DISPATCH_TIME_FOREVER, main, [&] { order.push_back("never"); });
    dispatch_async(main, [&] { order.push_back("now"); });
    std::atomic<clock::Nanos> serial_ran{0};
    // The stored time doubles as the flag: 0 means the block has not run yet.
    dispatch_after(dispatch_time(DISPATCH_TIME_NOW, 5 * NSEC_PER_SEC), q,
                   [&] { serial_ran = fake.Now(); });
    ASSERT_TRUE(dispatch::RunMainQueueUntil([&] { return order.size() == 3; }, 20s));
    EXPECT_EQ(order, (std::vector<std::string>{"now", "+1s", "+2s"}));
    EXPECT_GE(fake.Now() - start, 2 * clock::kSecond);
    ASSERT_TRUE(dispatch::RunMainQueueUntil([&] { return serial_ran.load() != 0; }, 20s));
    EXPECT_GE(serial_ran - start, 5 * clock::kSecond);
    EXPECT_FALSE(dispatch::RunMainQueueUntil([&] { return order.size() > 3; }, 50ms))
        << "a block after DISPATCH_TIME_FOREVER never runs";
}

TEST(Dispatch, TimeArithmetic) {
    clock::ScopedFakeClock fake;
    EXPECT_EQ(dispatch_time(DISPATCH_TIME_NOW, NSEC_PER_MSEC),
              dispatch_time_t(fake.Now() + clock::kMillisecond));
    EXPECT_EQ(dispatch_time(1000, 500), 1500u);
    // FOREVER absorbs every offset, even a negative one, instead of becoming a finite time just
    // before it.
    EXPECT_EQ(dispatch_time(DISPATCH_TIME_FOREVER, -5), DISPATCH_TIME_FOREVER);
    // 1000 + INT64_MAX does not fit a signed 64-bit count; the sum stops at INT64_MAX and does not
    // turn into FOREVER.
    EXPECT_EQ(dispatch_time(1000, INT64_MAX), dispatch_time_t(INT64_MAX));
}

TEST(DispatchMain, ServesTheMainQueueUntilABlockEndsTheProcess) {
    // The threadsafe style starts the test binary afresh for the child, so it does not depend on
    // threads left by earlier tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            dispatch_queue_t q = dispatch_queue_create("test.exit", DISPATCH_QUEUE_SERIAL);
            dispatch_async(q, [] {
                // Exit code 3 can only come from this block, so it proves that a delayed block
                // posted from another queue was served.
                dispatch_after(dispatch_time(DISPATCH_TIME_NOW, 10 * NSEC_PER_MSEC),
                               dispatch_get_main_queue(), [] { std::exit(3); });
            });
            dispatch_main();
        },
        ::testing::ExitedWithCode(3), "");
}

}  // namespace
}  // namespace plat
