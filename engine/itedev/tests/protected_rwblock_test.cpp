/*
 * Tests a writable overlay on a block device, and the list of saved blocks that holds what was
 * written to it. The fixture builds the overlay with the factory over a read-only device in
 * memory, while other tests construct the overlay or the list directly to reach a flag, a size or
 * a swap device. Expected contents are kept in a plain byte vector that is changed in step with
 * the writes and compared with what is read back. The counters of the device in memory then show
 * which calls got through to it.
 */
#include "itedev/protected_rwblock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "enginetest/engine_services.h"
#include "enginetest/mem_device.h"
#include "itedev/itedev.h"
#include "itedev/save_blist.h"

namespace {

using testing_dev::MemDevice;
using testing_services::EngineServices;

// The same length and seed give the same bytes, because the standard fixes the sequence of
// mt19937. A test can therefore compute its expected data again instead of keeping a copy.
std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    std::mt19937 gen(seed);
    for (auto& b : v) {
        b = static_cast<uint8_t>(gen());
    }
    return v;
}

class ProtectedFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // The bytes are set directly, so filling the device does not count as a write, and they
        // are copied before the overlay exists.
        m_base.bytes = Pattern(m_base.bytes.size(), 1);
        m_original = m_base.bytes;
        ASSERT_EQ(ite::ITE_CreateProtectedRWBlock(m_env.registry, &m_base, nullptr, &m_dev),
                  api::kOk);
    }
    void TearDown() override {
        // A fatal failure in SetUp skips the test body but not TearDown, so the pointer can still
        // be null here.
        if (m_dev != nullptr) {
            m_dev->Destroy();
        }
        EXPECT_EQ(m_base.destroys, 0) << "the device below belongs to the caller";
    }
    // The 0xCC fill makes bytes that a read failed to deliver show up as a mismatch. The check is
    // EXPECT because a fatal assertion cannot be used in a function that returns a value.
    std::vector<uint8_t> Read(uint64_t offset, size_t n) {
        std::vector<uint8_t> out(n, 0xCC);
        EXPECT_EQ(m_dev->ReadBytes(offset, out.data(), n, 0), api::kOk);
        return out;
    }

    EngineServices m_env{false};
    MemDevice m_base{1 << 20, 512, /*readOnly=*/true};
    std::vector<uint8_t> m_original;
    // Destroyed in TearDown, while m_env and m_base still exist; the members go only after that.
    api::IDeviceRWBlock* m_dev = nullptr;
};

// Random writes of every shape against a model: what is read back is the
// model, and the device below never changes.
TEST_F(ProtectedFixture, WritesStayInTheOverlayAndReadBackLikeTheModel) {
    EXPECT_FALSE(m_dev->IsReadOnly()) << "writable over a read-only device";
    EXPECT_EQ(m_dev->GetSectorSize(), 512u);
    EXPECT_EQ(m_dev->GetNumberOfBytes(), m_base.bytes.size());
    std::vector<uint8_t> model = m_base.bytes;
    std::mt19937 gen(7);
    for (int i = 0; i < 400; ++i) {
        size_t offset = gen() % model.size();
        // Every fifth write may reach 20000 bytes and so cross dozens of sectors; the others stay
        // within about three or four.
        size_t n = 1 + gen() % (i % 5 == 0 ? 20000 : 1500);
        n = std::min(n, model.size() - offset);
        if (i % 7 == 0) {
            // Offset 1000 with 700 bytes becomes offset 512 with 1024 bytes. The device size is a
            // multiple of 512, so the run is still whole sectors after the clamp.
            offset -= offset % 512;  // aligned runs too
            n = ((n + 511) / 512) * 512;
            n = std::min(n, model.size() - offset);
        }
        // Kind 0 writes random bytes, 1 all ones, 2 zeros by flag and 3 zeros from a buffer.
        // Uniform runs matter because the list can keep them as marks instead of data, and kinds 2
        // and 3 must read back alike.
        int kind = static_cast<int>(gen() % 4);
        std::vector<uint8_t> data = Pattern(n, static_cast<uint32_t>(i + 100));
        if (kind == 1) {
            std::fill(data.begin(), data.end(), 0xFF);
        }
        if (kind == 2) {
            // With kRwZero there is no source buffer, only a length. The local data is zeroed
            // afterwards just to update the model.
            ASSERT_EQ(m_dev->WriteBytes(offset, nullptr, n, api::kRwZero), api::kOk);
            std::fill(data.begin(), data.end(), 0);
        } else if (kind == 3) {
            std::fill(data.begin(), data.end(), 0);
            ASSERT_EQ(m_dev->WriteBytes(offset, data.data(), n, 0), api::kOk);
        } else {
            ASSERT_EQ(m_dev->WriteBytes(offset, data.data(), n, 0), api::kOk);
        }
        std::memcpy(model.data() + offset, data.data(), n);
        // The read range is chosen independently of the write, so it can mix bytes just saved,
        // bytes saved earlier and bytes still only on the device. Checking after each write stops
        // the test at the first one that went wrong, and the fixed seeds make that repeatable.
        size_t ro = gen() % model.size();
        size_t rn = std::min<size_t>(1 + gen() % 9000, model.size() - ro);
        ASSERT_EQ(Read(ro, rn), std::vector<uint8_t>(model.begin() + ro, model.begin() + ro + rn))
            << "read " << ro << "+" << rn << " after write " << i;
    }
    EXPECT_EQ(Read(0, model.size()), model);
    EXPECT_EQ(m_base.writes, 0);
    EXPECT_EQ(m_base.bytes, m_original);
}

TEST_F(ProtectedFixture, PartialWritesKeepTheRestOfTheirBlock) {
    std::vector<uint8_t> model = m_original;
    std::vector<uint8_t> data(100, 0x5A);
    // Bytes 1000 to 1099 cross the sector boundary at 1024: 24 bytes fall in the first sector and
    // 76 in the next. The read of 512 to 1535 covers both sectors, so it also checks the bytes
    // around the write.
    ASSERT_EQ(m_dev->WriteBytes(1000, data.data(), data.size(), 0), api::kOk);
    std::fill(model.begin() + 1000, model.begin() + 1100, 0x5A);
    EXPECT_EQ(Read(512, 1024), std::vector<uint8_t>(model.begin() + 512, model.begin() + 1536));
    // A second write into the same block keeps the first.
    std::vector<uint8_t> more(10, 0x11);
    // Bytes 1020 to 1029 cross the same boundary inside the first write, so 1000 to 1019 and 1030
    // to 1099 must still be 0x5A.
    ASSERT_EQ(m_dev->WriteBytes(1020, more.data(), more.size(), 0), api::kOk);
    std::fill(model.begin() + 1020, model.begin() + 1030, 0x11);
    EXPECT_EQ(Read(0, 2048), std::vector<uint8_t>(model.begin(), model.begin() + 2048));
}

TEST_F(ProtectedFixture, ASavedRangeIsReadWithoutTheDevice) {
    std::vector<uint8_t> data = Pattern(4096, 3);
    ASSERT_EQ(m_dev->WriteBytes(8192, data.data(), data.size(), 0), api::kOk);
    // Taken after the write, so device reads that the write itself may cause are not counted.
    int before = m_base.reads;
    EXPECT_EQ(Read(8192 + 10, 4000), std::vector<uint8_t>(data.begin() + 10, data.begin() + 4010));
    EXPECT_EQ(m_base.reads, before);
    // Bytes 8000 to 8191 are not saved and 8192 to 8399 are, so one device read has to supply the
    // first part.
    Read(8000, 400);
    EXPECT_EQ(m_base.reads, before + 1) << "a range partly saved reads the device";
}

TEST_F(ProtectedFixture, RequestsOutsideTheDeviceAreRefused) {
    std::vector<uint8_t> buf(1024);
    const uint64_t size = m_base.bytes.size();
    EXPECT_EQ(m_dev->ReadBytes(size - 512, buf.data(), 1024, 0), api::kErrInvalid);
    EXPECT_EQ(m_dev->WriteBytes(size - 512, buf.data(), 1024, 0), api::kErrInvalid);
    // The offset is 2^64 - 11, and adding 100 wraps around to 89. A plain comparison of offset
    // plus length with the size would take this request for one inside the device.
    EXPECT_EQ(m_dev->WriteBytes(~uint64_t{0} - 10, buf.data(), 100, 0), api::kErrInvalid);
    EXPECT_EQ(m_dev->ReadBytes(~uint64_t{0} - 10, buf.data(), 100, 0), api::kErrInvalid);
    EXPECT_EQ(m_dev->ReadBytes(size - 512, buf.data(), 512, 0), api::kOk) << "ends at the end";
    EXPECT_EQ(m_dev->ReadBytes(0, buf.data(), 0, 0), api::kOk);
    // A null buffer is refused for a plain read but accepted for a prefetch, which hands no data
    // back.
    EXPECT_EQ(m_dev->ReadBytes(0, nullptr, 512, 0), api::kErrInvalid);
    EXPECT_EQ(m_dev->ReadBytes(0, nullptr, 512, api::kRwPrefetch), api::kOk);
    EXPECT_EQ(m_base.lastReadFlags, api::kRwPrefetch) << "the hint goes to the device";
}

TEST_F(ProtectedFixture, NothingReachesTheDeviceBelow) {
    uint64_t off = 0, len = 4096;
    // Discard, flush and close report success to the caller, yet the discard and the close must
    // not be passed on to the device.
    EXPECT_EQ(m_dev->DiscardRange(off, len), api::kOk);
    EXPECT_EQ(m_base.discards, 0);
    EXPECT_EQ(m_dev->Flush(0), api::kOk);
    EXPECT_EQ(m_dev->Close(), api::kOk);
    EXPECT_EQ(m_base.closes, 0);
    uint8_t layout[64] = {};
    EXPECT_EQ(m_dev->IoControl(api::RWIOCTL_SET_DRIVE_LAYOUT_EX, layout, sizeof(layout), nullptr, 0,
                               nullptr),
              api::kErrNotSupported);
    // Starts at a value other than 0, so the expected 0 must have been written by the call.
    uint8_t cached = 9;
    EXPECT_EQ(m_dev->IoControl(api::RWIOCTL_IS_CACHED, nullptr, 0, &cached, 1, nullptr), api::kOk);
    EXPECT_EQ(cached, 0) << "other codes go to the device";
    EXPECT_EQ(m_base.lastIoctl, api::RWIOCTL_IS_CACHED);
}

TEST_F(ProtectedFixture, BadBlocksReadAsZeros) {
    // An 8-byte header is followed by runs of 12 bytes: a 64-bit first sector and a 32-bit count.
    // The runs are byte arrays because a struct of those two fields would normally be padded to 16
    // bytes, and memcpy is used because the second run starts at byte 20, which is not aligned for
    // 64 bits.
    struct Record {
        uint32_t operation;
        uint32_t count;
        uint8_t runs[2][12];
    } record = {};
    auto setRun = [&](int i, uint64_t sector, uint32_t count) {
        std::memcpy(record.runs[i], &sector, 8);
        std::memcpy(record.runs[i] + 8, &count, 4);
    };
    // Sectors 4 and 5 are bytes 2048 to 3071, and sector 10 is bytes 5120 to 5631.
    setRun(0, 4, 2);
    setRun(1, 10, 1);
    record.count = 2;
    record.operation = 1;
    size_t returned = 99;
    ASSERT_EQ(m_dev->IoControl(1, &record, sizeof(record), nullptr, 0, &returned), api::kOk);
    EXPECT_EQ(Read(0, 8192), std::vector<uint8_t>(m_original.begin(), m_original.begin() + 8192))
        << "operation 1 adds nothing";

    record.operation = 0;
    ASSERT_EQ(m_dev->IoControl(1, &record, sizeof(record), nullptr, 0, &returned), api::kOk);
    EXPECT_EQ(returned, 0u);
    std::vector<uint8_t> want(m_original.begin(), m_original.begin() + 8192);
    std::fill(want.begin() + 4 * 512, want.begin() + 6 * 512, 0);
    std::fill(want.begin() + 10 * 512, want.begin() + 11 * 512, 0);
    EXPECT_EQ(Read(0, 8192), want);
    // Starts and ends inside a sector, with the first zeroed run in between, so the zeros must
    // also land correctly in an unaligned read.
    EXPECT_EQ(Read(100, 3000), std::vector<uint8_t>(want.begin() + 100, want.begin() + 3100));

    // A record shorter than it says is refused, not read past its end.
    record.count = 3;
    // Three runs need 8 + 3 * 12 = 44 bytes, but the record has 32.
    EXPECT_EQ(m_dev->IoControl(1, &record, sizeof(record), nullptr, 0, nullptr), api::kErrInvalid);
    // Header and one run take 20 bytes, so 19 is one short of the smallest record with a run in
    // it. The next call has a sufficient length but no buffer.
    EXPECT_EQ(m_dev->IoControl(1, &record, 19, nullptr, 0, nullptr), api::kErrInvalid);
    EXPECT_EQ(m_dev->IoControl(1, nullptr, 20, nullptr, 0, nullptr), api::kErrInvalid);
    EXPECT_TRUE(m_env.Logged("Input buffer is too small"));
}

TEST(ProtectedRWBlock, FactoryRefusesMissingParts) {
    EngineServices env(false);
    MemDevice base(4096, 512);
    api::IDeviceRWBlock* out = nullptr;
    EXPECT_EQ(ite::ITE_CreateProtectedRWBlock(nullptr, &base, nullptr, &out), api::kErrInvalid);
    EXPECT_EQ(ite::ITE_CreateProtectedRWBlock(env.registry, nullptr, nullptr, &out),
              api::kErrInvalid);
    EXPECT_EQ(ite::ITE_CreateProtectedRWBlock(env.registry, &base, nullptr, nullptr),
              api::kErrInvalid);
    // A sector size of 0 leaves the overlay without a unit to save blocks in.
    MemDevice noSector(4096, 0);
    EXPECT_EQ(ite::ITE_CreateProtectedRWBlock(env.registry, &noSector, nullptr, &out),
              api::kErrInvalid);
    // Comes last because the registry is shared: with the memory manager gone, the earlier calls
    // would fail for this reason and not for their own.
    env.registry->SaveInterface(api::kSvcMemoryManager, nullptr);
    EXPECT_EQ(ite::ITE_CreateProtectedRWBlock(env.registry, &base, nullptr, &out),
              api::kErrInvalid);
    // None of the refused calls may have touched the output pointer.
    EXPECT_EQ(out, nullptr);
}

TEST(ProtectedRWBlock, BlankBaseNeverReadsTheDevice) {
    EngineServices env(false);
    MemDevice base(8192, 512);
    // The device holds 0x77 throughout, so a byte taken from it would stand out among the expected
    // zeros.
    base.bytes.assign(8192, 0x77);
    // Constructed directly because the factory passes false for the last argument, the one that
    // makes the base count as blank.
    ite::CProtectedRWBlock dev(env.mm, env.log, &base, nullptr, true);
    std::vector<uint8_t> buf(8192, 0xCC);
    ASSERT_EQ(dev.ReadBytes(0, buf.data(), buf.size(), 0), api::kOk);
    EXPECT_EQ(buf, std::vector<uint8_t>(8192, 0));
    std::vector<uint8_t> data(10, 0x42);
    // The write covers only part of a sector. The rest of that sector has to be filled with zeros
    // and not from the device, which the read counter confirms below.
    ASSERT_EQ(dev.WriteBytes(600, data.data(), data.size(), 0), api::kOk);
    ASSERT_EQ(dev.ReadBytes(0, buf.data(), buf.size(), 0), api::kOk);
    EXPECT_EQ(buf[599], 0);
    EXPECT_EQ(buf[600], 0x42);
    EXPECT_EQ(base.reads, 0);
    dev.Destroy();  // on the stack: frees nothing but the lists
}

// A view made larger than its device (a file system extended into the
// sectors after it): the device's part reads through, the rest reads as
// zeros until written; nothing is read or written past the device's end,
// and the new size bounds requests. A smaller size bounds them too.
TEST(ProtectedRWBlock, SizeSetterExtendsAndBoundsTheView) {
    EngineServices env(false);
    MemDevice base(8192, 512, /*readOnly=*/true);
    base.bytes = Pattern(8192, 9);
    ite::CProtectedRWBlock dev(env.mm, env.log, &base, nullptr, false);
    // Twice the device's 8192 bytes, so the upper half has nothing behind it.
    dev.SetSize(16384);
    EXPECT_EQ(dev.GetNumberOfBytes(), 16384u);
    std::vector<uint8_t> buf(16384, 0xCC);
    ASSERT_EQ(dev.ReadBytes(0, buf.data(), buf.size(), 0), api::kOk);
    std::vector<uint8_t> expect = base.bytes;
    expect.resize(16384, 0);
    EXPECT_EQ(buf, expect);
    // A partial write across the device's end keeps both sides of it.
    std::vector<uint8_t> data(1000, 0x3C);
    // Bytes 7892 to 8891: 300 lie on the device and 700 past its end. The rest of the first sector
    // comes from the device and the rest of the last one is zeros.
    ASSERT_EQ(dev.WriteBytes(8192 - 300, data.data(), data.size(), 0), api::kOk);
    std::copy(data.begin(), data.end(), expect.begin() + 8192 - 300);
    ASSERT_EQ(dev.ReadBytes(4096, buf.data(), 12288, 0), api::kOk);
    EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 12288, expect.begin() + 4096));
    ASSERT_EQ(dev.ReadBytes(16384 - 512, buf.data(), 512, 0), api::kOk) << "ends at the end";
    EXPECT_EQ(dev.ReadBytes(16384 - 512, buf.data(), 1024, 0), api::kErrInvalid);
    EXPECT_EQ(dev.WriteBytes(16384, data.data(), 1, 0), api::kErrInvalid);
    EXPECT_EQ(base.writes, 0);
    EXPECT_EQ(base.bytes, Pattern(8192, 9));

    // The device still has bytes from 4096 to 8191, but the view's size decides, so they can no
    // longer be reached. The write below starts 10 bytes before the new end and runs 10 bytes past
    // it.
    dev.SetSize(4096);
    EXPECT_EQ(dev.ReadBytes(4096, buf.data(), 512, 0), api::kErrInvalid);
    EXPECT_EQ(dev.WriteBytes(4096 - 10, data.data(), 20, 0), api::kErrInvalid);
    dev.Destroy();
}

// The saved-block list on its own: marks, the memory limit, the swap
// device and writing the changes out.
TEST(SaveBList, ZeroAndOnesRunsCostNoMemory) {
    EngineServices env(false);
    ite::SaveBListNew list(env.mm, env.log, 4096, nullptr, 0);
    std::vector<uint8_t> data = Pattern(4096, 5);
    // Positions and counts are in blocks of the list's block size, so this saves block 3, which is
    // 4096 bytes.
    ASSERT_EQ(list.WriteBuffers(3, data.data(), 1, true), api::kOk);
    EXPECT_EQ(list.GetMemUsed(), 4096u);
    std::vector<uint8_t> zeros(4096, 0);
    ASSERT_EQ(list.WriteBuffers(3, zeros.data(), 1, true), api::kOk);
    EXPECT_EQ(list.GetMemUsed(), 0u) << "the run became a zero mark";
    std::vector<uint8_t> buf(4096, 0xCC);
    ASSERT_EQ(list.ReadBuffers(3, buf.data(), 1, 0, 0), api::kOk);
    EXPECT_EQ(buf, zeros);
    std::vector<uint8_t> ones(8192, 0xFF);
    ASSERT_EQ(list.WriteBuffers(10, ones.data(), 2, true), api::kOk);
    EXPECT_EQ(list.GetMemUsed(), 0u);
    // Part of a mark overwritten: it holds memory again and keeps the rest.
    ASSERT_EQ(list.WriteBuffers(11, data.data(), 1, true), api::kOk);
    // Filled with zeros first, so the 0xFF bytes must come from the part of the mark that is left.
    std::vector<uint8_t> two(8192, 0);
    ASSERT_EQ(list.ReadBuffers(10, two.data(), 2, 0, 0), api::kOk);
    EXPECT_EQ(std::vector<uint8_t>(two.begin(), two.begin() + 4096),
              std::vector<uint8_t>(4096, 0xFF));
    EXPECT_EQ(std::vector<uint8_t>(two.begin() + 4096, two.end()), data);
    EXPECT_TRUE(list.IsBlocksSaved(10, 2));
    // Block 10 is saved but block 9 is not; the answer is true only if the whole range is saved.
    EXPECT_FALSE(list.IsBlocksSaved(9, 2));
    // Blocks 3, 10 and 11 count in full here, although only block 11 still holds memory.
    EXPECT_EQ(list.GetUsedSize(true), 3u * 4096);
}

TEST(SaveBList, WithoutSwapTheMemoryLimitRefusesWrites) {
    EngineServices env(false);
    // The limit is exactly the eight blocks written first, so a ninth has no room and, without a
    // swap device, nowhere to go.
    ite::SaveBListNew list(env.mm, env.log, 4096, nullptr, 8 * 4096);
    std::vector<uint8_t> data = Pattern(8 * 4096, 9);
    ASSERT_EQ(list.WriteBuffers(0, data.data(), 8, true), api::kOk);
    EXPECT_EQ(list.WriteBuffers(100, data.data(), 1, true), api::kErrNoMemory);
    // Rewriting what is held needs no new memory.
    EXPECT_EQ(list.WriteBuffers(2, data.data(), 2, true), api::kOk);
}

TEST(SaveBList, SpillsToSwapAndWritesTheChangesOut) {
    EngineServices env(false);
    const size_t kBlock = 4096;
    const size_t kBlocks = 48 * 256;  // 48 MiB, above the 32 MiB kept in memory
    MemDevice swap(kBlocks * kBlock, 512);
    std::vector<uint8_t> model(kBlocks * kBlock, 0);
    {
        // The inner scope ends the list before swap.destroys is read, so that check covers the
        // list's destructor too.
        ite::SaveBListNew list(env.mm, env.log, kBlock, &swap, 0);
        for (size_t run = 0; run < kBlocks / 256; ++run) {
            std::vector<uint8_t> data = Pattern(256 * kBlock, static_cast<uint32_t>(run));
            // Leave a gap of one block between runs at every fourth run.
            size_t first = run * 256 + (run % 4 == 3 ? 1 : 0);
            // Run 3 starts at block 769 with 255 blocks and still ends at 1023, leaving block 768
            // unwritten and zero in the model.
            size_t count = run % 4 == 3 ? 255 : 256;
            ASSERT_EQ(list.WriteBuffers(first, data.data(), count, true), api::kOk);
            std::memcpy(model.data() + first * kBlock, data.data(), count * kBlock);
            if (run == 8) {
                // Written out once: runs that are no longer dirty must still
                // reach the swap device when they are spilled.
                MemDevice early(model.size(), 512);
                ASSERT_EQ(list.SaveBuffers(&early, 1 << 20, false), api::kOk);
            }
        }
        EXPECT_GT(list.GetSwapWrites(), 0u);
        // At most 40 MiB may be in memory while nearly 48 MiB were written, so the remainder must
        // be on the swap device.
        EXPECT_LE(list.GetMemUsed(), 0x2000000u + (8u << 20));

        // Starts as zeros, like the gaps in the model, so the comparison holds whether the list
        // fills the gaps or leaves them alone.
        std::vector<uint8_t> all(model.size(), 0);
        ASSERT_EQ(list.ReadBuffers(0, all.data(), kBlocks, 0, 0), api::kOk);
        EXPECT_TRUE(all == model);
        EXPECT_GT(list.GetSwapReads(), 0u);

        MemDevice target(model.size(), 512);
        int writesBefore = target.writes;
        // The target must receive the whole model, including the nine runs already written to the
        // early device.
        ASSERT_EQ(list.SaveBuffers(&target, 1 << 20, true), api::kOk);
        EXPECT_TRUE(target.bytes == model);
        // Allows at most one write for each run.
        EXPECT_LT(target.writes - writesBefore, static_cast<int>(list.GetRunCount()) + 1)
            << "adjacent runs are gathered";
    }
    EXPECT_EQ(swap.destroys, 0);
}

TEST(SaveBList, EnumeratesRunsInBlockOrder) {
    EngineServices env(false);
    ite::SaveBListNew list(env.mm, env.log, 512, nullptr, 0);
    std::vector<uint8_t> data = Pattern(512 * 4, 2);
    ASSERT_EQ(list.WriteBuffers(40, data.data(), 1, true), api::kOk);
    ASSERT_EQ(list.WriteBuffers(2, data.data(), 3, true), api::kOk);
    // Of blocks 1 to 4 only block 1 is new. It becomes a run of its own, while blocks 2 to 4 are
    // rewritten in their existing run; the two are not joined, as the expected list shows.
    ASSERT_EQ(list.WriteBuffers(1, data.data(), 4, true), api::kOk);  // fills the gap before 2
    std::vector<std::pair<uint64_t, uint32_t>> runs;
    // The lambda captures nothing, so it can serve as a plain callback, and the vector reaches it
    // through the context pointer.
    auto collect = [](uint64_t first, uint32_t count, void* context) -> api::Result {
        static_cast<std::vector<std::pair<uint64_t, uint32_t>>*>(context)->push_back(
            {first, count});
        return api::kOk;
    };
    ASSERT_EQ(list.EnumBuffers(collect, &runs), api::kOk);
    EXPECT_EQ(runs, (std::vector<std::pair<uint64_t, uint32_t>>{{1, 1}, {2, 3}, {40, 1}}));
    ASSERT_EQ(list.Reinit(), api::kOk);
    // The callback only appends, so old entries would hide that the list is now empty.
    runs.clear();
    ASSERT_EQ(list.EnumBuffers(collect, &runs), api::kOk);
    EXPECT_TRUE(runs.empty());
}

}  // namespace
