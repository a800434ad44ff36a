// The Unix-like storage layer over a toy superblock and a device that
// records every write and can refuse writes or be cut after the k-th one.
#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <vector>

#include "core/api/result.h"
#include "enginetest/engine_services.h"
#include "vozd/api/wnd_bitmap.h"
#include "vozd/src/unixfs/unix_bitmap.h"
#include "vozd/src/unixfs/unix_superblock.h"

namespace {

using VOZD::CUnixBitmap;
using VOZD::CUnixBlock;
using VOZD::CUnixSmartBlockPtr;
using VOZD::CUnixSuperBlock;
using VOZD::Result;

// The same 512 serves as sector size, cache block size and bitmap window size, so one cached block
// is one device sector and one window holds 512 * 8 = 4096 units.
constexpr uint32_t kBlock = 512;

// Each write request is all or nothing: the cut refuses every write after
// the first `cutAfter` ones.
class RecordingDevice final : public api::IDeviceRWBlock {
public:
    // The vector starts zero-filled, and the tests lean on that: a block that still reads as 0 was
    // not written.
    explicit RecordingDevice(uint64_t blocks) : bytes(blocks * kBlock) {}

    bool IsReadOnly() const override { return false; }
    uint32_t GetSectorSize() const override { return kBlock; }
    uint64_t GetNumberOfBytes() const override { return bytes.size(); }
    Result DiscardRange(const uint64_t&, const uint64_t&) override { return api::kOk; }
    // The counter goes up before the range check, so refused reads count too. Testing the offset
    // first keeps the subtraction from wrapping: on a 4-block device of 2048 bytes, block 9 starts
    // at 4608 and is refused before the length is looked at.
    Result ReadBytes(const uint64_t& offset, void* buffer, size_t length, uint32_t) override {
        ++reads;
        if (buffer == nullptr || offset > bytes.size() || length > bytes.size() - offset) {
            return api::kErrRead;
        }
        std::memcpy(buffer, bytes.data() + offset, length);
        return api::kOk;
    }
    Result WriteBytes(const uint64_t& offset, const void* buffer, size_t length,
                      uint32_t) override {
        // A negative cutAfter means no cut, and 0 refuses the first write already. Since writes
        // holds accepted requests only, cutAfter = 2 lets two through and refuses from the third
        // on. The refusal comes before the copy, so a refused request changes no byte.
        if (failWrites || (cutAfter >= 0 && int(writes.size()) >= cutAfter)) {
            ++refused;
            return api::kErrWrite;
        }
        if (buffer == nullptr || offset > bytes.size() || length > bytes.size() - offset) {
            return api::kErrWrite;
        }
        // Logged in blocks, one entry per request however long it is: 3072 bytes at offset 50176
        // become {98, 6}. The tests read coalescing off this list.
        writes.emplace_back(offset / kBlock, length / kBlock);
        std::memcpy(bytes.data() + offset, buffer, length);
        return api::kOk;
    }
    Result Flush(uint32_t) override { return api::kOk; }
    Result IoControl(size_t, const void*, size_t, void*, size_t, size_t*) override {
        return api::kErrNotSupported;
    }
    Result Close() override { return api::kOk; }
    void Destroy() override {}

    // Gives direct access to the device bytes, past the counters, the write log and the cache.
    // There is no bounds check, so the caller keeps n within the device.
    uint8_t* Block(uint64_t n) { return bytes.data() + n * kBlock; }

    std::vector<uint8_t> bytes;
    std::vector<std::pair<uint64_t, uint64_t>> writes;  // first block, block count
    bool failWrites = false;
    int cutAfter = -1;
    int reads = 0;
    int refused = 0;
};

// The cache under test lives in the base class. The overrides here are stubs that satisfy its
// interface, so a test can use the block calls but no inode or allocation call.
class ToySuperBlock final : public CUnixSuperBlock {
public:
    ToySuperBlock(api::IBaseMemoryManager* mm, api::IBaseLog* log, api::IDeviceRWBlock* dev)
        : CUnixSuperBlock(mm, log) {
        // The device is an object on the test's stack, held here by plain pointer. Destruction
        // still flushes through it, so the superblock has to be deleted while the device is in
        // scope.
        m_pDevice = dev;
        SetBlockSize(kBlock);
    }

    const void* SuperBlock() const override { return nullptr; }
    uint64_t GetFreeBlocksCount() const override { return 0; }
    uint64_t GetBlocksCount() const override { return 0; }
    uint64_t GetInodesCount() const override { return 0; }
    uint64_t GetFreeInodesCount() const override { return 0; }
    uint64_t GetUsedInodesCount() const override { return 0; }
    Result GetInode(uint64_t, VOZD::CUnixInode**, bool) override { return api::kErrNotSupported; }
    Result UnlinkInode(VOZD::CUnixInode*) override { return api::kErrNotSupported; }
    Result GetBitmap(void*, uint64_t, uint64_t) override { return api::kErrNotSupported; }
    Result AllocDiskSpace(uint64_t, uint64_t*, uint64_t*, uint64_t) override {
        return api::kErrNotSupported;
    }
    Result ReleaseDiskSpace(uint64_t, uint64_t, bool) override { return api::kErrNotSupported; }
};

// A bitmap whose windows are the cached blocks from `base` on.
class ToyBitmap final : public CUnixBitmap {
public:
    ToyBitmap(api::IBaseMemoryManager* mm, CUnixSuperBlock* super, uint64_t base)
        : CUnixBitmap(mm), m_super(super), m_base(base) {}

    // The bitmap keeps no dirty state of its own. Its changes sit in the superblock's cached
    // blocks, so flushing it flushes everything that cache holds, not just the windows.
    Result Flush() override { return m_super->Flush(); }
    Result FindFree(uint64_t, uint64_t, const uint64_t*, uint64_t, uint64_t*) override {
        return api::kErrNotSupported;
    }
    uint64_t GetFirstFree() const override { return 0; }
    uint64_t GetZeros() const override { return 0; }
    uint64_t GetOnes() const override { return 0; }
    Result GetBitmap(void*, uint64_t, uint64_t) const override { return api::kErrNotSupported; }
    CUnixSuperBlock* GetSuper() override { return m_super; }
    const CUnixSuperBlock* GetSuper() const override { return m_super; }
    uint32_t GetBitsPerWnd() const override { return kBlock * 8; }
    // Window w is cached block m_base + w, taken for the length of the call. The count rises
    // before the block is fetched, so failed fetches are included, and on failure the buffer is
    // left as it was. The offset and count must fit one window; nothing here checks that.
    Result ReadBlockInternal(void* buffer, uint32_t offset, uint32_t count,
                             uint64_t window) override {
        ++windowReads;
        CUnixSmartBlockPtr p;
        const Result rc = p.Init(m_super, m_base + window);
        if (rc == api::kOk) {
            std::memcpy(buffer, p.Data() + offset, count);
        }
        return rc;
    }
    // Changes the cached block and marks it dirty while it is still held. Nothing goes to the
    // device here; the bytes wait for a flush or an eviction.
    Result WriteBlockInternal(const void* buffer, uint32_t offset, uint32_t count,
                              uint64_t window) override {
        CUnixSmartBlockPtr p;
        const Result rc = p.Init(m_super, m_base + window);
        if (rc == api::kOk) {
            std::memcpy(p.Data() + offset, buffer, count);
            p.SetDirty(true);
        }
        return rc;
    }
    Result MarkAsFreeInternal(uint64_t first, uint64_t count) override {
        return Set(first, count, false);
    }
    Result MarkAsUsedInternal(uint64_t first, uint64_t count) override {
        return Set(first, count, true);
    }
    bool IsUsedInternal(uint64_t first, uint64_t count) const override {
        // One query is counted per call, whatever the length of the range, which lets a test tell
        // probing by ranges from probing unit by unit. An empty range answers true here and in the
        // free test alike.
        ++queries;
        for (uint64_t i = first; i < first + count; ++i) {
            if (!Bit(i)) {
                return false;
            }
        }
        return true;
    }
    bool IsFreeInternal(uint64_t first, uint64_t count) const override {
        ++queries;
        for (uint64_t i = first; i < first + count; ++i) {
            if (Bit(i)) {
                return false;
            }
        }
        return true;
    }

    mutable int queries = 0;
    int windowReads = 0;

private:
    // Units are numbered from the lowest bit of each byte: unit 100 is bit 4 of byte 12. The cast
    // is needed because Read is not const, while the queries that end up here are.
    bool Bit(uint64_t i) const {
        uint8_t byte = 0;
        const_cast<ToyBitmap*>(this)->Read(&byte, i / 8, 1);
        return (byte >> (i % 8) & 1) != 0;
    }
    // Goes unit by unit, with one read and one write through the cache for each. It stops at the
    // first failure, and the units before that one keep their new state.
    Result Set(uint64_t first, uint64_t count, bool used) {
        for (uint64_t i = first; i < first + count; ++i) {
            uint8_t byte = 0;
            Result rc = Read(&byte, i / 8, 1);
            // The shift binds tighter than the | and so needs no brackets on the left. For unit
            // 509 the byte is 63 and the mask 1 << 5 = 0x20. The new value is computed even after
            // a failed read, but is written back only if the read succeeded.
            byte = uint8_t(used ? byte | 1u << (i % 8) : byte & ~(1u << (i % 8)));
            if (rc == api::kOk) {
                rc = Write(&byte, i / 8, 1);
            }
            if (rc != api::kOk) {
                return rc;
            }
        }
        return api::kOk;
    }

    CUnixSuperBlock* m_super;
    uint64_t m_base;
};

class UnixCacheTest : public ::testing::Test {
protected:
    // The superblock comes from the environment's memory manager, and the test that made it
    // deletes it. That delete is part of what is tested, since it flushes whatever is still dirty.
    ToySuperBlock* Make(RecordingDevice& dev) {
        return new (m_env.mm) ToySuperBlock(m_env.mm, m_env.log, &dev);
    }
    // Takes the block, fills it with `fill` and marks it dirty.
    void Dirty(CUnixSuperBlock* sb, uint64_t n, uint8_t fill, CUnixSmartBlockPtr& p) {
        // A fatal assertion leaves just this helper; the calling test carries on after it.
        ASSERT_EQ(p.Init(sb, n), api::kOk);
        std::memset(p.Data(), fill, kBlock);
        p.SetDirty(true);
    }
    // Leaves the block dirty in the cache with no holder, which is the state that Flush and
    // eviction work on. Close is called by hand so that its result can be checked.
    void DirtyAndRelease(CUnixSuperBlock* sb, uint64_t n, uint8_t fill) {
        CUnixSmartBlockPtr p;
        Dirty(sb, n, fill, p);
        EXPECT_EQ(p.Close(), api::kOk);
    }
    // Compares the whole block, so a block that was half written counts neither as the old fill
    // nor as the new one.
    static bool Filled(const uint8_t* p, uint8_t fill) {
        for (uint32_t i = 0; i < kBlock; ++i) {
            if (p[i] != fill) {
                return false;
            }
        }
        return true;
    }

    testing_services::EngineServices m_env{false};
};

TEST_F(UnixCacheTest, GetBlockSharesOneCachedObjectAndNewZeroesIt) {
    RecordingDevice dev(16);
    std::memset(dev.Block(3), 0xAB, kBlock);
    ToySuperBlock* sb = Make(dev);
    CUnixBlock* a = nullptr;
    CUnixBlock* b = nullptr;
    ASSERT_EQ(sb->GetBlock(3, &a), api::kOk);
    EXPECT_TRUE(Filled(a->Data(), 0xAB));
    EXPECT_FALSE(a->IsDirty());
    // Asking for the block as new zeroes the object that `a` already holds, and marks it dirty,
    // without a second device read. Both pointers see the change because they are the same object.
    ASSERT_EQ(sb->GetBlock(3, &b, true, 0), api::kOk);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a->RefCount(), 2);
    EXPECT_EQ(dev.reads, 1);
    EXPECT_TRUE(Filled(a->Data(), 0));
    EXPECT_TRUE(a->IsDirty());
    // The first Release takes the count from 2 to 1. The second takes it to 0 and puts the block
    // among the released ones, still cached.
    EXPECT_EQ(a->Release(), api::kOk);
    EXPECT_EQ(b->Release(), api::kOk);
    EXPECT_EQ(sb->ReleasedCount(), 1u);
    // A new block is not read at all.
    CUnixSmartBlockPtr p;
    ASSERT_EQ(p.Init(sb, 5, true), api::kOk);
    EXPECT_EQ(dev.reads, 1);
    EXPECT_TRUE(p.IsDirty());
    // Handed back before the superblock goes, since the smart pointer would otherwise outlive the
    // cache its block belongs to.
    p.Close();
    delete sb;
    // Destruction flushed both new blocks.
    EXPECT_TRUE(Filled(dev.Block(3), 0));
    // Blocks 3 and 5 are not neighbours, so they take two requests.
    EXPECT_EQ(dev.writes.size(), 2u);
}

TEST_F(UnixCacheTest, SmartPointerRefusesBlockZeroAndNoSuperblock) {
    RecordingDevice dev(16);
    ToySuperBlock* sb = Make(dev);
    CUnixSmartBlockPtr p;
    ASSERT_EQ(p.Init(sb, 2), api::kOk);
    // Init on a pointer that already holds a block lets go of that block even when the new request
    // is refused. After a failure the pointer is empty and does not fall back to block 2.
    EXPECT_EQ(p.Init(sb, 0), api::kErrInvalid);
    EXPECT_FALSE(p);
    EXPECT_EQ(p.Init(nullptr, 2), api::kErrInvalid);
    EXPECT_FALSE(p);
    EXPECT_FALSE(p.IsDirty());
    // An empty pointer has nothing to write, and its Flush counts as success.
    EXPECT_EQ(p.Flush(), api::kOk);
    EXPECT_EQ(sb->ReleasedCount(), 1u);  // block 2 was released by the first refusal
    delete sb;
}

TEST_F(UnixCacheTest, FailedReadCachesNothing) {
    RecordingDevice dev(4);
    ToySuperBlock* sb = Make(dev);
    CUnixSmartBlockPtr p;
    EXPECT_EQ(p.Init(sb, 9), api::kErrRead);  // past the device's end
    EXPECT_FALSE(p);
    // A failed read must leave no entry behind, or a later request for that number would be
    // answered from a block that was never filled.
    EXPECT_EQ(sb->CachedCount(), 0u);
    delete sb;
}

// Blocks 98..103 are dirty; 100 is the oldest released one when the limit is
// reached, so its eviction writes all six in one request.
TEST_F(UnixCacheTest, EvictionAtLimitWritesTheDirtyRunInOneRequest) {
    RecordingDevice dev(200 + CUnixSuperBlock::kCacheLimit);
    ToySuperBlock* sb = Make(dev);
    CUnixSmartBlockPtr held[5];
    const uint64_t heldNumbers[5] = {98, 99, 101, 102, 103};
    // Held blocks are dirty and cached but do not count towards the limit, which is measured on
    // released blocks alone.
    for (int i = 0; i < 5; ++i) {
        Dirty(sb, heldNumbers[i], uint8_t(heldNumbers[i]), held[i]);
    }
    DirtyAndRelease(sb, 100, 100);
    // With block 100 these make 1 + (limit - 2) = limit - 1 released blocks, one short of an
    // eviction. They are clean, so the write log stays empty up to here.
    for (uint64_t n = 0; n < CUnixSuperBlock::kCacheLimit - 2; ++n) {
        CUnixSmartBlockPtr p;
        ASSERT_EQ(p.Init(sb, 200 + n), api::kOk);
    }
    EXPECT_EQ(sb->ReleasedCount(), CUnixSuperBlock::kCacheLimit - 1);
    EXPECT_TRUE(dev.writes.empty());
    {
        CUnixSmartBlockPtr p;
        // This release is the one that reaches the limit. Block 100, the oldest, is evicted and
        // the count falls back to limit - 1.
        ASSERT_EQ(p.Init(sb, 200 + CUnixSuperBlock::kCacheLimit - 2), api::kOk);
        EXPECT_EQ(p.Close(), api::kOk);
    }
    EXPECT_EQ(sb->ReleasedCount(), CUnixSuperBlock::kCacheLimit - 1);
    ASSERT_EQ(dev.writes.size(), 1u);
    // The run grows from 100 in both directions and takes in the five held blocks as well. They
    // are written and become clean, but stay cached because they are in use.
    EXPECT_EQ(dev.writes[0], std::make_pair(uint64_t{98}, uint64_t{6}));
    EXPECT_EQ(sb->FindCachedBlock(100), nullptr);
    EXPECT_NE(sb->FindCachedBlock(200), nullptr);  // the next oldest stays
    for (auto& p : held) {
        EXPECT_FALSE(p.IsDirty());
    }
    for (uint64_t n = 98; n <= 103; ++n) {
        EXPECT_TRUE(Filled(dev.Block(n), uint8_t(n))) << n;
    }
    for (auto& p : held) {
        p.Close();
    }
    delete sb;
    EXPECT_EQ(dev.writes.size(), 1u);  // nothing was left dirty
}

TEST_F(UnixCacheTest, FlushCoalescesRunsOfAtMost256) {
    RecordingDevice dev(400);
    ToySuperBlock* sb = Make(dev);
    // Blocks 10 to 309 are 300 in a row, so they split into 256 + 44, the second request starting
    // at 10 + 256 = 266. Block 320 stands apart and gets its own. The 301 released blocks must
    // stay below kCacheLimit, or evictions would write some of them before Flush does.
    for (uint64_t n = 10; n < 310; ++n) {
        DirtyAndRelease(sb, n, uint8_t(n));
    }
    DirtyAndRelease(sb, 320, 1);
    ASSERT_EQ(sb->Flush(), api::kOk);
    const std::vector<std::pair<uint64_t, uint64_t>> want = {{10, 256}, {266, 44}, {320, 1}};
    EXPECT_EQ(dev.writes, want);
    for (uint64_t n = 10; n < 310; ++n) {
        ASSERT_TRUE(Filled(dev.Block(n), uint8_t(n))) << n;
        ASSERT_FALSE(sb->FindCachedBlock(n)->IsDirty());
    }
    EXPECT_TRUE(m_env.Logged("CUnixSuperBlock::Flush, dirty = 0"));
    ASSERT_EQ(sb->Flush(), api::kOk);
    EXPECT_EQ(dev.writes.size(), 3u);  // all clean: nothing more
    delete sb;
}

TEST_F(UnixCacheTest, WriteBlocksRefreshesCachedCopies) {
    RecordingDevice dev(20);
    ToySuperBlock* sb = Make(dev);
    CUnixSmartBlockPtr p;
    // Block 11 is held while blocks 10 to 12 are written past it, so it should end up with the
    // middle third of the buffer, 0x51. It stays clean because the device then has the same bytes.
    ASSERT_EQ(p.Init(sb, 11), api::kOk);
    std::vector<uint8_t> buf(3 * kBlock);
    for (int i = 0; i < 3; ++i) {
        std::memset(buf.data() + i * kBlock, 0x50 + i, kBlock);
    }
    ASSERT_EQ(sb->WriteBlocks(10, buf.data(), 3), api::kOk);
    EXPECT_TRUE(Filled(p.Data(), 0x51));
    EXPECT_FALSE(p.IsDirty());
    // A refused write leaves the cached copy as the device has it.
    dev.failWrites = true;
    std::memset(buf.data(), 0x77, buf.size());
    // The cached copy may change only after the device has accepted the write. Updating it first
    // would leave 0x77 in a clean block that the device does not have.
    EXPECT_EQ(sb->WriteBlocks(10, buf.data(), 3), api::kErrWrite);
    EXPECT_TRUE(Filled(p.Data(), 0x51));
    std::vector<uint8_t> back(kBlock);
    ASSERT_EQ(sb->ReadBlocks(12, back.data(), 1), api::kOk);
    EXPECT_TRUE(Filled(back.data(), 0x52));
    p.Close();
    delete sb;
}

TEST_F(UnixCacheTest, DeleteBlockFromCacheDropsPendingData) {
    RecordingDevice dev(20);
    ToySuperBlock* sb = Make(dev);
    CUnixSmartBlockPtr held;
    Dirty(sb, 4, 0x44, held);
    DirtyAndRelease(sb, 5, 0x55);
    // Three cases: a held block stays cached for its holder but loses its dirty mark, a released
    // block leaves the cache at once, and a block that was not cached is no error.
    EXPECT_EQ(sb->DeleteBlockFromCache(4), api::kOk);
    EXPECT_EQ(sb->DeleteBlockFromCache(5), api::kOk);
    EXPECT_EQ(sb->DeleteBlockFromCache(6), api::kOk);
    EXPECT_EQ(sb->FindCachedBlock(4), held.Get());
    EXPECT_FALSE(held.IsDirty());
    EXPECT_EQ(sb->FindCachedBlock(5), nullptr);
    EXPECT_EQ(sb->ReleasedCount(), 0u);
    held.Close();
    ASSERT_EQ(sb->Flush(), api::kOk);
    // Checked after the delete as well, because the flush at destruction is the last chance for
    // dropped data to reach the device.
    delete sb;
    EXPECT_TRUE(dev.writes.empty());
}

TEST_F(UnixCacheTest, FailedFlushKeepsBlocksDirtyUntilALaterFlushWritesThem) {
    RecordingDevice dev(40);
    ToySuperBlock* sb = Make(dev);
    for (uint64_t n = 5; n < 9; ++n) {
        DirtyAndRelease(sb, n, 0xC0);
    }
    DirtyAndRelease(sb, 20, 0xC1);
    dev.failWrites = true;
    EXPECT_EQ(sb->Flush(), api::kErrWrite);
    // Blocks 5 to 8 form one run and 20 another. Two refusals show that Flush goes on to the next
    // run after a failure and reports the error at the end.
    EXPECT_EQ(dev.refused, 2);  // both runs were tried
    for (uint64_t n : {5, 6, 7, 8, 20}) {
        EXPECT_TRUE(sb->FindCachedBlock(n)->IsDirty()) << n;
        EXPECT_TRUE(Filled(dev.Block(n), 0)) << n;
    }
    EXPECT_EQ(sb->Flush(), api::kErrWrite);
    dev.failWrites = false;
    ASSERT_EQ(sb->Flush(), api::kOk);
    for (uint64_t n : {5, 6, 7, 8}) {
        EXPECT_TRUE(Filled(dev.Block(n), 0xC0)) << n;
    }
    EXPECT_TRUE(Filled(dev.Block(20), 0xC1));
    delete sb;
}

// A volume torn down over a device that refuses writes says so; the
// blocks are still released.
TEST_F(UnixCacheTest, DestructionReportsAFailedFlush) {
    RecordingDevice dev(8);
    ToySuperBlock* sb = Make(dev);
    DirtyAndRelease(sb, 3, 0x33);
    dev.failWrites = true;
    // A destructor has no result to return, so the log is the one place where the failed flush can
    // show.
    delete sb;
    EXPECT_TRUE(m_env.Logged("Flushing of superblock returned error"));
    EXPECT_TRUE(Filled(dev.Block(3), 0));
}

// The oldest released block cannot be written when the limit is reached: it
// stays cached and dirty, a clean block makes room instead, and the failure
// is reported by the release and again by Flush until the device takes it.
TEST_F(UnixCacheTest, FailedEvictionKeepsTheBlockForTheNextFlush) {
    // The highest block used is 100 + limit - 2, which this size still covers.
    RecordingDevice dev(100 + CUnixSuperBlock::kCacheLimit);
    ToySuperBlock* sb = Make(dev);
    DirtyAndRelease(sb, 1, 0xE1);
    // Block 1 was released first and is the oldest. With these clean ones the released count is
    // limit - 1, so the next release has to evict.
    for (uint64_t n = 0; n < CUnixSuperBlock::kCacheLimit - 2; ++n) {
        CUnixSmartBlockPtr p;
        ASSERT_EQ(p.Init(sb, 100 + n), api::kOk);
    }
    dev.failWrites = true;
    {
        CUnixSmartBlockPtr p;
        ASSERT_EQ(p.Init(sb, 100 + CUnixSuperBlock::kCacheLimit - 2), api::kOk);
        // The block being closed is itself clean. The error belongs to the eviction of block 1
        // that this release set off.
        EXPECT_EQ(p.Close(), api::kErrWrite);
    }
    CUnixBlock* kept = sb->FindCachedBlock(1);
    ASSERT_NE(kept, nullptr);
    EXPECT_TRUE(kept->IsDirty());
    EXPECT_EQ(sb->FindCachedBlock(100), nullptr);  // the oldest clean one went
    EXPECT_EQ(sb->ReleasedCount(), CUnixSuperBlock::kCacheLimit - 1);
    EXPECT_EQ(sb->Flush(), api::kErrWrite);
    EXPECT_TRUE(Filled(dev.Block(1), 0));
    dev.failWrites = false;
    ASSERT_EQ(sb->Flush(), api::kOk);
    EXPECT_TRUE(Filled(dev.Block(1), 0xE1));
    // The pointer from FindCachedBlock is used again here, after two flushes: writing a block
    // leaves it in the cache as the same object.
    EXPECT_FALSE(kept->IsDirty());
    delete sb;
}

// Every dirty block held by the cache when the device is cut after its
// k-th write is afterwards either wholly old or wholly new; a flush after
// the cut is mended writes the rest.
TEST_F(UnixCacheTest, CutAfterKthWriteLeavesEveryBlockOldOrNew) {
    constexpr uint64_t kBlocks = 64;
    const std::vector<uint64_t> changed = {2, 3, 4, 7, 9, 10, 20, 21, 22, 23, 24, 25, 40};
    const auto isChanged = [&](uint64_t n) {
        for (uint64_t c : changed) {
            if (c == n) {
                return true;
            }
        }
        return false;
    };
    int total = -1;
    // The loop has no upper bound of its own. It ends at the first k that the flush does not
    // reach, which is when k equals the number of runs.
    for (int k = 0;; ++k) {
        RecordingDevice dev(kBlocks);
        for (uint64_t n = 0; n < kBlocks; ++n) {
            std::memset(dev.Block(n), 0x10, kBlock);
        }
        ToySuperBlock* sb = Make(dev);
        for (uint64_t n : changed) {
            DirtyAndRelease(sb, n, 0x20);
        }
        dev.cutAfter = k;
        const Result rc = sb->Flush();
        // Taken before the repairing flush below, which adds to the same list.
        const int done = int(dev.writes.size());
        for (uint64_t n = 0; n < kBlocks; ++n) {
            const bool fresh = Filled(dev.Block(n), 0x20);
            ASSERT_TRUE(fresh || Filled(dev.Block(n), 0x10)) << "k=" << k << " block " << n;
            // A block outside the changed set must not carry the new fill, which would mean that a
            // run was written too long or in the wrong place.
            ASSERT_TRUE(!fresh || isChanged(n)) << "k=" << k << " block " << n;
            // What did not reach the device is still pending.
            if (isChanged(n) && !fresh) {
                ASSERT_TRUE(sb->FindCachedBlock(n)->IsDirty()) << "k=" << k << " block " << n;
            }
        }
        dev.cutAfter = -1;
        ASSERT_EQ(sb->Flush(), api::kOk);
        for (uint64_t n : changed) {
            ASSERT_TRUE(Filled(dev.Block(n), 0x20)) << "k=" << k << " block " << n;
        }
        delete sb;
        if (rc == api::kOk) {
            total = done;
            break;
        }
        ASSERT_EQ(rc, api::kErrWrite);
        // After the cut every further run is refused too, so a failed flush has exactly k accepted
        // writes. A flush that wrote a run twice would break this.
        ASSERT_EQ(done, k);
    }
    EXPECT_EQ(total, 5);  // runs 2-4, 7, 9-10, 20-25, 40
}

TEST_F(UnixCacheTest, BitmapReadAndWriteGoThroughTheCache) {
    RecordingDevice dev(60);
    // Three windows at blocks 50..52; unit u is bit u % 8 of byte u / 8.
    std::memset(dev.Block(50), 0xFF, 8);  // units 0..63 used
    dev.Block(51)[0] = 0x01;              // unit 4096 used
    ToySuperBlock* sb = Make(dev);
    {
        // The inner scope ends the bitmap before the superblock is deleted, since it holds a
        // pointer to it.
        ToyBitmap bm(m_env.mm, sb, 50);
        uint8_t buf[4];
        EXPECT_EQ(bm.Read(nullptr, 0, 1), api::kErrInvalid);
        EXPECT_EQ(bm.Write(nullptr, 0, 1), api::kErrInvalid);
        // A read across a window edge takes two windows.
        ASSERT_EQ(bm.Read(buf, kBlock - 2, 4), api::kOk);
        // Bytes 510 to 513 take two from each window, so buf[2] is the first byte of block 51. The
        // count of 2 also shows that the two null-buffer calls above touched no window.
        EXPECT_EQ(bm.windowReads, 2);
        EXPECT_EQ(buf[2], 0x01);

        // That is 12288 - 100 = 12188 units, so the third window is used only in part.
        const uint64_t bits = 3 * kBlock * 8 - 100;
        auto* wnd = api::MemNew<api::CWndBitmap>(m_env.mm, m_env.mm, m_env.log);
        ASSERT_NE(wnd, nullptr);
        ASSERT_EQ(wnd->Init(bits, kBlock, CUnixBitmap::Operations(), &bm), api::kOk);
        EXPECT_TRUE(wnd->IsUsed(0, 64));
        EXPECT_TRUE(wnd->IsFree(64, 4000));
        EXPECT_TRUE(wnd->IsUsed(4096, 1));
        EXPECT_TRUE(wnd->IsFree(4097, 100));
        EXPECT_NE(sb->FindCachedBlock(52), nullptr);  // read through the cache
        // Units 8192 to 8207 are the first 16 of the third window, that is bytes 0 and 1 of block
        // 52. Byte 2 is checked later to show that the change went no further.
        ASSERT_EQ(wnd->MarkAsUsed(8192, 16), api::kOk);
        ASSERT_EQ(wnd->Write(CUnixBitmap::Operations(), &bm), api::kOk);
        wnd->Destroy();
        // The change sits in the cached window, not yet on the device.
        ASSERT_NE(sb->FindCachedBlock(52), nullptr);
        EXPECT_TRUE(sb->FindCachedBlock(52)->IsDirty());
        EXPECT_EQ(dev.Block(52)[0], 0);
        ASSERT_EQ(bm.Flush(), api::kOk);
        EXPECT_EQ(dev.Block(52)[0], 0xFF);
        EXPECT_EQ(dev.Block(52)[1], 0xFF);
        EXPECT_EQ(dev.Block(52)[2], 0);
    }
    delete sb;
}

TEST_F(UnixCacheTest, GetAllocRangeFindsTheFirstUsedRun) {
    RecordingDevice dev(60);
    ToySuperBlock* sb = Make(dev);
    ToyBitmap bm(m_env.mm, sb, 50);
    ASSERT_EQ(bm.MarkAsUsed(100, 300), api::kOk);   // 100..399
    ASSERT_EQ(bm.MarkAsUsed(509, 3), api::kOk);     // 509..511
    ASSERT_EQ(bm.MarkAsUsed(700, 2000), api::kOk);  // 700..2699
    struct Case {
        uint64_t first, count, start, length;
    };
    const Case cases[] = {
        {500, 12, 509, 3},     // last three of the range used
        {150, 100, 150, 100},  // fully used
        {400, 100, 500, 0},    // free: start is the end
        {0, 1000, 100, 300},   // free lead, then the first run only
        {390, 300, 390, 10},   // starts inside a run
        {600, 3000, 700, 2000},
    };
    for (const Case& c : cases) {
        // Both start at 1, a value no case expects, so a call that leaves an output unset is
        // noticed.
        uint64_t start = 1, length = 1;
        ASSERT_EQ(bm.GetAllocRange(c.first, c.count, &start, &length), api::kOk);
        EXPECT_EQ(start, c.start) << c.first << "+" << c.count;
        EXPECT_EQ(length, c.length) << c.first << "+" << c.count;
    }
    uint64_t start = 0;
    EXPECT_EQ(bm.GetAllocRange(0, 10, &start, nullptr), api::kErrInvalid);
    // Long uniform runs take few probes.
    bm.queries = 0;
    uint64_t length = 0;
    ASSERT_EQ(bm.GetAllocRange(700, 2000, &start, &length), api::kOk);
    EXPECT_EQ(length, 2000u);
    // Asking about one unit at a time would take about 2000 queries for this run. The bound holds
    // only if whole ranges are tested at once.
    EXPECT_LT(bm.queries, 24);
    ASSERT_EQ(bm.Flush(), api::kOk);
    delete sb;
}

}  // namespace
