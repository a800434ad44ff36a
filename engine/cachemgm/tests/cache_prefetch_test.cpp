// The prefetch queue, watched through the storage reads the worker makes.
// A held read keeps the worker inside one piece while requests arrive.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "cache_fixture.h"

namespace {

using cachetest::CacheEnv;
using cachetest::CountingDevice;
using cachetest::Transfer;
using cachetest::WaitFor;

constexpr uint64_t K64 = 0x10000;
constexpr uint64_t M = 0x100000;

class Prefetch : public ::testing::Test {
public:
    void Open(uint32_t blockSize, uint64_t budget, size_t size) {
        disk = std::make_unique<CountingDevice>(size);
        ASSERT_EQ(c.Make(blockSize, budget), api::kOk);
        dev = c.Wrap(disk.get());
    }
    void TearDown() override {
        disk->Release();
        if (dev != nullptr) {
            dev->Destroy();
        }
    }
    void Ask(uint64_t off, size_t len) {
        ASSERT_EQ(dev->ReadBytes(off, nullptr, len, api::kRwPrefetch), api::kOk);
    }
    // The worker is done once it has made `reads` reads, the queue is empty
    // and no piece is in progress.
    void Settle(size_t reads) {
        ASSERT_TRUE(WaitFor([&] { return disk->Reads().size() >= reads; }));
        ASSERT_TRUE(WaitFor([&] { return c.Manager()->GetTaskManager()->QueuedCount() == 0; }));
        c.Manager()->GetTaskManager()->CheckRequestInPrefetchList(c.Record(dev), 0, ~0ull >> 8);
    }

    CacheEnv c;
    std::unique_ptr<CountingDevice> disk;
    api::IDeviceRWBlock* dev = nullptr;
};

TEST_F(Prefetch, RequestsAreWidenedToBlocksAndReadInPiecesOf2MiB) {
    Open(K64, 4096, 8 * M);
    Ask(0x12345, 0x100);
    disk->HoldReadsAt(2 * M);
    Ask(2 * M, 5 * M);
    disk->WaitForReads(2);
    // A write in the middle of the queued part cuts it out and does not
    // wait for the piece in progress (a read would wait for the device).
    std::vector<uint8_t> out(K64, 0x77);
    ASSERT_EQ(dev->WriteBytes(4 * M + M / 2, out.data(), out.size(), 0), api::kOk);
    disk->Release();
    Settle(5);
    EXPECT_EQ(
        disk->Reads(),
        (std::vector<Transfer>{
            {K64, K64}, {2 * M, 2 * M}, {4 * M, M / 2}, {0x490000, 2 * M}, {0x690000, 0x70000}}));
    EXPECT_TRUE(c.env.Logged("Add prefetch request: DeviceId=0x0, Offset=0x10000, Size=0x10000"));
    disk->Forget();
    std::vector<uint8_t> all(5 * M);
    ASSERT_EQ(dev->ReadBytes(2 * M, all.data(), all.size(), 0), api::kOk);
    EXPECT_TRUE(disk->Reads().empty()) << "everything came from the cache";
}

TEST_F(Prefetch, QueuedRequestsMergeAndThePieceInProgressIsCutOut) {
    Open(K64, 4096, 16 * M);
    disk->HoldReadsAt(4 * M);
    Ask(4 * M, 2 * M);
    disk->WaitForReads(1);
    Ask(10 * K64, K64);
    Ask(10 * K64, K64);  // the same again
    Ask(20 * K64, 2 * K64);
    Ask(24 * K64, 2 * K64);
    Ask(21 * K64, 4 * K64);             // meets both
    Ask(4 * M + K64, K64);              // inside the piece in progress
    Ask(4 * M - K64, 2 * M + 2 * K64);  // around it: two requests
    disk->Release();
    Settle(5);
    EXPECT_EQ(disk->Reads(), (std::vector<Transfer>{{4 * M, 2 * M},
                                                    {10 * K64, K64},
                                                    {20 * K64, 6 * K64},
                                                    {6 * M, K64},
                                                    {4 * M - K64, K64}}));
    EXPECT_TRUE(c.env.Logged("Split prefetch request"));
}

TEST_F(Prefetch, AWriteTakesItsRangeOutOfTheQueue) {
    Open(K64, 4096, 16 * M);
    disk->HoldReadsAt(4 * M);
    Ask(4 * M, K64);
    disk->WaitForReads(1);
    Ask(40 * K64, 4 * K64);
    std::vector<uint8_t> data(K64, 0x5A);
    ASSERT_EQ(dev->WriteBytes(41 * K64, data.data(), data.size(), 0), api::kOk);
    disk->Release();
    Settle(3);
    EXPECT_EQ(disk->Reads(),
              (std::vector<Transfer>{{4 * M, K64}, {40 * K64, K64}, {42 * K64, 2 * K64}}));
}

TEST_F(Prefetch, BudgetAndCountLimits) {
    Open(0x1000, 4096, 32 * M);  // a budget of 16 MiB
    disk->HoldReadsAt(0);
    Ask(0, 0x1000);
    disk->WaitForReads(1);
    Ask(M, 16 * M + 0x1000);  // larger than the budget
    for (uint64_t i = 1; i <= 514; ++i) {
        Ask(i * 0x2000, 0x1000);
    }
    Ask(20 * M, 15 * M);  // fits alone, not with what is queued
    disk->Release();
    Settle(514);
    EXPECT_EQ(disk->Reads().size(), 514u) << "the 513th is read, the 514th is not";
    EXPECT_TRUE(
        c.env.Logged("Prefetch size (0x1001000) is more than cache size (0x1000000) for data"));
    EXPECT_TRUE(c.env.Logged(
        "Current prefetch count 513 is more than prefetch count limit 512. Request ignored"));
    EXPECT_TRUE(
        c.env.Logged("Sum of prefetch sizes (0x1102000) is more than cache size (0x1000000)"))
        << "the piece in progress counts too";
}

TEST_F(Prefetch, CloseWaitsForThePieceInProgress) {
    Open(K64, 4096, 8 * M);
    disk->HoldReadsAt(M);
    Ask(M, 2 * K64);
    disk->WaitForReads(1);
    Ask(3 * M, K64);  // queued: dropped by the close
    std::atomic<bool> closed{false};
    std::thread closer([&] {
        EXPECT_EQ(dev->Close(), api::kOk);
        closed = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(closed.load());
    disk->Release();
    closer.join();
    EXPECT_TRUE(closed.load());
    EXPECT_EQ(disk->Reads(), (std::vector<Transfer>{{M, 2 * K64}}));
}

}  // namespace

// The test's own threads say who they are; the cache's workers are the rest.
enum class Role { kWorker, kTest, kCloser };
thread_local Role t_role = Role::kWorker;

// Events that open a window the scheduler rarely gives: a worker's Set comes
// late, and the closer looks at an event only some time after it asked.
class LateEvents final : public api::IThreadFactory {
public:
    void Destroy() override {}
    api::IThread* CreateThread() override { return m_std->CreateThread(); }
    api::IMutex* CreateMutex() override { return m_std->CreateMutex(); }
    api::IEvent* CreateEvent() override { return new LateEvent(m_std->CreateEvent()); }

private:
    class LateEvent final : public api::IEvent {
    public:
        explicit LateEvent(api::IEvent* e) : m_e(e) {}
        void Destroy() override {
            m_e->Destroy();
            delete this;
        }
        void Set() override {
            if (t_role == Role::kWorker) {
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
            }
            m_e->Set();
        }
        void Reset() override { m_e->Reset(); }
        api::Result Wait(uint32_t ms) override {
            if (t_role == Role::kCloser) {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
            }
            return m_e->Wait(ms);
        }

    private:
        api::IEvent* m_e;
    };
    api::IThreadFactory* m_std = cachemgm::GetStdThreadFactory();
};

// The cache shuts down while the worker ends a pass with a wake-up of its
// own still pending: the worker leaves at once, its two signs of idleness
// run into one, and the shutdown must not wait for a second.
TEST(PrefetchShutdown, TheCacheClosesAsTheWorkerEndsAPass) {
    t_role = Role::kTest;
    LateEvents late;
    CacheEnv c;
    c.env.registry->SaveInterface(api::kSvcThreadFactory, &late);
    ASSERT_EQ(c.Make(K64, 64), api::kOk);
    CountingDevice disk(4 * M);
    disk.HoldReadsAt(0);
    api::IDeviceRWBlock* dev = c.Wrap(&disk);
    ASSERT_NE(dev, nullptr);
    ASSERT_EQ(dev->ReadBytes(0, nullptr, K64, api::kRwPrefetch), api::kOk);
    disk.WaitForReads(1);
    disk.Release();
    dev->Destroy();  // back once the piece is done, while the pass goes on
    std::atomic<bool> down{false};
    std::thread closer([&] {
        t_role = Role::kCloser;
        c.cache->Destroy();
        c.cache = nullptr;
        down = true;
    });
    if (!WaitFor([&] { return down.load(); }, 10)) {
        ADD_FAILURE() << "the cache's shutdown hangs";
        std::abort();  // the worker and the closer wait on each other for good
    }
    closer.join();
    t_role = Role::kWorker;
}
