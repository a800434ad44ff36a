/*
 * Checks the cache manager's pool of objects and the small base classes under it, with log output
 * captured by a fake printer. An object goes round in a loop: it is taken from the clean queue,
 * filled, marked dirty, fetched from the dirty queue and marked clean again. The single-threaded
 * tests pin the order and the failure statuses of that loop, and the last test runs it from two
 * threads at once. Allocation failures come from one shared switch, so a test that sets it must
 * set it back to -1.
 */
#include "cdb/src/ccdb_cache_manager.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "cdb/src/ccdb_base.h"
#include "cdb/src/os_wrap_private.h"
#include "fake_drive.h"

namespace {

// Ties the OS layer and its log to the scope of one test. The log is emptied first, so a text
// found later was printed by this test.
struct Started {
    Started() {
        fake::ClearLog();
        OsWrap_Init(fake::Printer);
    }
    ~Started() { OsWrap_Done(); }
};

TEST(CacheManager, CountLimit) {
    Started s;
    // The constructor cannot return a status, so the object is still built and keeps 22 for
    // GetInitStatus. AllocateCacheMemory then refuses with the same 22.
    std::unique_ptr<Ccdb_CacheManager> over(new Ccdb_CacheManager(1025));
    EXPECT_EQ(over->GetInitStatus(), 22u);
    EXPECT_NE(fake::Log().find("Ccdb_CacheManager::Ccdb_CacheManager(): EXITing with failure, "
                               "cache objects out of range ( 1025 > 1024 ), status 22 ( 0x16 )\n"),
              std::string::npos);
    EXPECT_EQ(over->AllocateCacheMemory(), 22);
    std::unique_ptr<Ccdb_CacheManager> full(new Ccdb_CacheManager(1024));
    EXPECT_EQ(full->GetInitStatus(), 0u);
    EXPECT_FALSE(full->IsAllocated());  // nothing taken before a session
    // A negative count is below the upper limit of 1024, so this covers the other end of the
    // range.
    std::unique_ptr<Ccdb_CacheManager> negative(new Ccdb_CacheManager(-1));
    EXPECT_EQ(negative->GetInitStatus(), 22u);
}

TEST(CacheManager, QueuesAreFirstInFirstOut) {
    Started s;
    std::unique_ptr<Ccdb_CacheManager> m(new Ccdb_CacheManager(4));
    int status = -1;
    // Before AllocateCacheMemory both queues hand out null. Only the clean side has a status
    // argument, and it must replace the -1 with 9.
    EXPECT_EQ(m->GetCleanCacheObject(0, nullptr, &status), nullptr);
    EXPECT_EQ(status, 9);
    EXPECT_EQ(m->GetDirtyCacheObject(), nullptr);
    EXPECT_NE(fake::Log().find("Ccdb_CacheManager::GetCleanCacheObject(): EXITing with failure, "
                               "cache memory was not allocated yet, status 9 ( 0x9 )\n"),
              std::string::npos);

    ASSERT_EQ(m->AllocateCacheMemory(), 0);
    std::vector<Ccdb_CacheObject*> taken;
    for (int i = 0; i < 3; ++i) {
        taken.push_back(m->GetCleanCacheObject(0, nullptr, &status));
        ASSERT_NE(taken.back(), nullptr);
        EXPECT_EQ(status, 0);
        // Fresh objects leave the clean queue in index order, so 0, 1 and 2 are taken and 3 stays
        // behind.
        EXPECT_EQ(taken.back()->m__INT__Index, i);
    }
    // The order 2, 0, 1 is neither ascending nor descending, so a queue sorted by index or working
    // as a stack would fail below. All fields get non-zero values (the start addresses are -148,
    // -150 and -149) so that the later reset can be seen.
    for (int i : {2, 0, 1}) {
        taken[i]->m__UCHAR__Data[0] = 0xAB;
        taken[i]->m__ULONG__ByteCount = 2048;
        taken[i]->m__ULONG__BlockCount = 1;
        taken[i]->m__INT__StartAddress = -150 + i;
        m->MarkCleanCacheObjectAsDirty(taken[i]);
    }
    EXPECT_EQ(m->GetDirtyCount(), 3);
    // A second allocation keeps the queues as they are.
    EXPECT_EQ(m->AllocateCacheMemory(), 0);
    EXPECT_EQ(m->GetDirtyCount(), 3);

    // Only two of the three dirty objects are taken, which leaves object 1 dirty for the
    // invalidation further down.
    for (int expected : {2, 0}) {
        Ccdb_CacheObject* o = m->GetDirtyCacheObject();
        ASSERT_NE(o, nullptr);
        EXPECT_EQ(o->m__INT__Index, expected);
        m->MarkDirtyCacheObjectAsClean(o);
        // Marking an object clean also wipes its data and its fields, so whatever is needed from
        // it must be read before that call.
        EXPECT_EQ(o->m__UCHAR__Data[0], 0);
        EXPECT_EQ(o->m__ULONG__ByteCount, 0u);
        EXPECT_EQ(o->m__ULONG__BlockCount, 0u);
        EXPECT_EQ(o->m__INT__StartAddress, 0);
    }
    EXPECT_EQ(m->GetDirtyCount(), 1);
    // The clean queue: the one never taken, then the two made clean again.
    for (int expected : {3, 2, 0}) {
        Ccdb_CacheObject* o = m->GetCleanCacheObject(0, nullptr, &status);
        ASSERT_NE(o, nullptr);
        EXPECT_EQ(o->m__INT__Index, expected);
    }

    // Invalidation: everything clean again, in index order.
    m->InvalidateCache();
    // Until the invalidation object 1 was dirty and 3, 2 and 0 were still held by the caller. All
    // four are back in the pool now, so pointers taken earlier no longer give a claim to an
    // object.
    EXPECT_EQ(m->GetDirtyCount(), 0);
    EXPECT_EQ(m->GetDirtyCacheObject(), nullptr);
    for (int expected = 0; expected < 4; ++expected) {
        Ccdb_CacheObject* o = m->GetCleanCacheObject(0, nullptr, &status);
        ASSERT_NE(o, nullptr);
        EXPECT_EQ(o->m__INT__Index, expected);
    }
}

TEST(CacheManager, FailedAllocationKeepsNothing) {
    Started s;
    std::unique_ptr<Ccdb_CacheManager> m(new Ccdb_CacheManager(4));
    // Two allocations succeed and the third fails, which is object 2 in the log line. Objects 0
    // and 1 already exist then, yet the manager must report itself as not allocated and be able to
    // start over.
    OsWrap_FailAllocationsAfter(2);
    EXPECT_EQ(m->AllocateCacheMemory(), 12);
    OsWrap_FailAllocationsAfter(-1);
    EXPECT_FALSE(m->IsAllocated());
    EXPECT_NE(fake::Log().find("new Ccdb_CacheObject( 2 ) failed, status 12 ( 0xC )"),
              std::string::npos);
    EXPECT_EQ(m->AllocateCacheMemory(), 0);
}

TEST(ObjectBase, AllocationFailureBuildsNothing) {
    OsWrap_FailAllocationsAfter(0);
    // The new expression yields null here instead of throwing, and in that case C++ does not run
    // the constructor. The buffer on the stack is constructed, but its data pointer is null.
    Ccdb_CacheManager* m = new Ccdb_CacheManager(1);
    Ccdb_MemoryManager buffer(16);
    OsWrap_FailAllocationsAfter(-1);
    EXPECT_EQ(m, nullptr);
    EXPECT_EQ(buffer.GetData(), nullptr);
    EXPECT_EQ(buffer.GetPUSHORTData(), nullptr);

    Ccdb_MemoryManager zeroed(64);
    ASSERT_NE(zeroed.GetPUCHARData(), nullptr);
    for (int i = 0; i < 64; ++i) {
        EXPECT_EQ(zeroed.GetPUCHARData()[i], 0);
    }
}

TEST(ObjectBase, SpinLockReleasesOnEveryExit) {
    _CDB_CRITICAL_SECTION lock;
    ASSERT_EQ(OsWrap_CreateCriticalSection(&lock), 0);
    // Both return paths rely on the destructor of hold to leave the lock, as neither does so
    // explicitly.
    auto guarded = [&](bool early) {
        Ccdb_SpinLock hold(&lock);
        if (early) {
            return 1;
        }
        return 2;
    };
    EXPECT_EQ(guarded(true), 1);
    // A successful trylock takes the mutex itself, so each one is paired with a leave before the
    // lock is used again or destroyed.
    EXPECT_EQ(pthread_mutex_trylock(&lock.mutex), 0);
    OsWrap_LeaveCriticalSection(&lock);
    EXPECT_EQ(guarded(false), 2);
    EXPECT_EQ(pthread_mutex_trylock(&lock.mutex), 0);
    OsWrap_LeaveCriticalSection(&lock);
    OsWrap_DestroyCriticalSection(&lock);
}

// A writer and a cache thread pass every object through the two queues, as
// a session does: the writer waits for clean objects while the pool is all
// dirty, the cache thread waits on a semaphore for dirty ones.
TEST(CacheManagerThreads, WriterAndCacheThreadKeepTheOrder) {
    Started s;
    std::unique_ptr<Ccdb_CacheManager> m(new Ccdb_CacheManager(4));
    ASSERT_EQ(m->AllocateCacheMemory(), 0);
    _CDB_EVENT_HANDLE queued{}, wake{};
    ASSERT_EQ(OsWrap_CreateSemaphore(&queued), 0);
    ASSERT_EQ(OsWrap_CreateEvent(&wake), 0);
    // With 4 objects for 300 blocks each object has to be reused many times, so the test cannot
    // pass without clean objects coming back.
    constexpr int kBlocks = 300;
    // Only the cache thread writes this vector and the main thread reads it after the join, so it
    // needs no lock.
    std::vector<int> seen;
    std::thread cache([&] {
        for (int i = 0; i < kBlocks; ++i) {
            OsWrap_WaitSemaphore(&queued);
            Ccdb_CacheObject* o = m->GetDirtyCacheObject();
            ASSERT_NE(o, nullptr);
            seen.push_back(o->m__INT__StartAddress);
            // The tag is the block number cut to 8 bits, for example 43 for block 299. It shows
            // that the data travelled together with its start address.
            EXPECT_EQ(o->m__UCHAR__Data[100], static_cast<unsigned char>(i));
            m->MarkDirtyCacheObjectAsClean(o);
        }
    });
    for (int i = 0; i < kBlocks; ++i) {
        int status = -1;
        // The test never signals wake itself. It only lends the event to the manager for the time
        // when no clean object is left.
        Ccdb_CacheObject* o = m->GetCleanCacheObject(0, &wake, &status);
        ASSERT_NE(o, nullptr);
        o->m__INT__StartAddress = i;
        o->m__UCHAR__Data[100] = static_cast<unsigned char>(i);
        o->m__ULONG__BlockCount = 1;
        m->MarkCleanCacheObjectAsDirty(o);
        // The signal must follow the queueing. The other way round the cache thread could wake,
        // find the dirty queue empty and get null.
        OsWrap_SignalSemaphore(&queued);
    }
    cache.join();
    ASSERT_EQ(seen.size(), static_cast<size_t>(kBlocks));
    for (int i = 0; i < kBlocks; ++i) {
        EXPECT_EQ(seen[i], i);
    }
    EXPECT_EQ(m->GetDirtyCount(), 0);
    // Both threads use these objects, so they may go only after the join.
    OsWrap_DestroySemaphore(&queued);
    OsWrap_DestroyEvent(&wake);
}

}  // namespace
