/*
 * Runs DirectIORWBlock over sectors held in memory and checks how byte requests turn into sector
 * calls. ReadBytes, WriteBytes and Prefetch come in at the top; MemoryBlock, underneath, logs the
 * resulting sector calls and serves them from a byte vector. The tests can thus compare the bytes
 * that moved as well as the number, order and extent of the calls. Requests that don't fit sector
 * bounds or memory alignment go through staged copies, which GetPrefetchCount and PrefetchRead
 * make visible. A block serves requests only after InitDirectIORWBlock has succeeded, which Make()
 * takes care of.
 */
#include "archive/direct_io_rwblock.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

namespace {

struct Call {
    char kind;  // 'r', 'w', 'v'
    uint64_t sector;
    uint64_t count;
    // Lets a test compare the whole log with an expected list, so an extra, missing or reordered
    // sector call fails it.
    bool operator==(const Call&) const = default;
};

// Sectors in memory; records every sector call.
class MemoryBlock final : public DirectIORWBlock {
public:
    explicit MemoryBlock(uint64_t bytes) : data(bytes) {
        // Byte i holds (i + 1) mod 256, so offset 1000 holds 233. The pattern repeats every 256
        // bytes; the logged sector numbers are what tell one sector from another.
        std::iota(data.begin(), data.end(), uint8_t(1));
    }

    uint64_t GetNumberOfBytes() const override { return data.size(); }
    api::Result Flush(uint32_t) override { return 0; }
    api::Result IoControl(size_t, const void*, size_t, void*, size_t, size_t*) override {
        return api::kErrNotSupported;
    }
    api::Result Close() override { return 0; }
    // The object frees itself, so it must come from new and be released once, through Deleter.
    void Destroy() override { delete this; }

    using DirectIORWBlock::Prefetch;
    using DirectIORWBlock::PrefetchRead;

    std::vector<uint8_t> data;
    std::vector<Call> calls;
    // While nonzero, WriteBlocks still logs the call but returns this value and leaves data
    // unchanged.
    api::Result failWrites = 0;

protected:
    api::Result ReadBlocks(const uint64_t& sector, void* memory, uint64_t count,
                           uint32_t) override {
        calls.push_back({'r', sector, count});
        // Sector calls must get 8-aligned memory, whatever the alignment of the caller's buffer.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(memory) % 8, 0u);
        std::memcpy(memory, data.data() + sector * m_sectorSize, count * m_sectorSize);
        return 0;
    }
    api::Result WriteBlocks(const uint64_t& sector, const void* memory, uint64_t count,
                            uint32_t) override {
        calls.push_back({'w', sector, count});
        EXPECT_EQ(reinterpret_cast<uintptr_t>(memory) % 8, 0u);
        if (failWrites) {
            return failWrites;
        }
        std::memcpy(data.data() + sector * m_sectorSize, memory, count * m_sectorSize);
        return 0;
    }
    api::Result VerifyBlocks(uint64_t sector, uint64_t count) override {
        calls.push_back({'v', sector, count});
        return 0;
    }
    uint32_t MinReadWriteSize() override { return m_sectorSize; }
};

struct Deleter {
    void operator()(MemoryBlock* b) const { b->Destroy(); }
};
using Block = std::unique_ptr<MemoryBlock, Deleter>;

Block Make(uint64_t bytes = 64 * 1024, uint32_t sector = 512, bool readOnly = false) {
    Block b(new MemoryBlock(bytes));
    // EXPECT rather than ASSERT, because a fatal assertion can't be used in a function that
    // returns a value.
    EXPECT_EQ(b->InitDirectIORWBlock(sector, readOnly), 0u);
    return b;
}

TEST(DirectIORWBlockTest, InitialisationTakesPowersOfTwoOnce) {
    struct Case {
        uint32_t size;
        api::Result result;
        uint32_t shift;
    };
    // The shift is the base-2 logarithm of the size: 512 gives 9 and 4096 gives 12. A single byte
    // is a valid sector, 1 << 25 is still accepted and 1 << 26 is not. A refused size leaves the
    // shift at 0.
    for (const Case& c : {Case{512, 0, 9}, Case{4096, 0, 12}, Case{1, 0, 0}, Case{1u << 25, 0, 25},
                          Case{3000, api::kErrInvalid, 0}, Case{0, api::kErrInvalid, 0},
                          Case{1u << 26, api::kErrInvalid, 0}}) {
        Block b(new MemoryBlock(4096));
        EXPECT_EQ(b->InitDirectIORWBlock(c.size, false), c.result) << c.size;
        EXPECT_EQ(b->GetSectorShift(), c.shift) << c.size;
        if (c.result == 0) {
            EXPECT_EQ(b->GetSectorSize(), c.size);
            EXPECT_EQ(b->InitDirectIORWBlock(c.size, false), api::kErrInvalid) << "second";
        }
    }
}

TEST(DirectIORWBlockTest, EverythingFailsBeforeInitialisation) {
    Block b(new MemoryBlock(4096));
    uint8_t buf[512];
    EXPECT_EQ(b->ReadBytes(0, buf, 512, 0), api::kErrInvalid);
    EXPECT_EQ(b->WriteBytes(0, buf, 512, 0), api::kErrInvalid);
    // Even a prefetch, which an initialised block answers with success, is refused here.
    EXPECT_EQ(b->ReadBytes(0, nullptr, 512, api::kRwPrefetch), api::kErrInvalid);
    EXPECT_EQ(b->DiscardRange(0, 512), api::kErrNotSupported);
    EXPECT_TRUE(b->calls.empty());
}

TEST(DirectIORWBlockTest, UnalignedReadStagesTheCoveringSectors) {
    Block b = Make();
    std::vector<uint8_t> out(100);
    ASSERT_EQ(b->ReadBytes(1000, out.data(), out.size(), 0), 0u);
    // Bytes 1000 to 1099 start in sector 1 (512 to 1023) and end in sector 2 (1024 to 1535), so
    // one call reads both.
    EXPECT_EQ(b->calls, (std::vector<Call>{{'r', 1, 2}}));
    EXPECT_EQ(0, std::memcmp(out.data(), b->data.data() + 1000, 100));
    EXPECT_EQ(b->GetPrefetchCount(), 0u);
}

TEST(DirectIORWBlockTest, UnalignedWritePatchesAndWritesWholeSectors) {
    Block b = Make();
    std::vector<uint8_t> before = b->data;
    std::vector<uint8_t> in(100, 0xAB);
    ASSERT_EQ(b->WriteBytes(1000, in.data(), in.size(), 0), 0u);
    // The read has to come first: bytes 512 to 999 and 1100 to 1535 are written back with the
    // patch and must keep their values.
    EXPECT_EQ(b->calls, (std::vector<Call>{{'r', 1, 2}, {'w', 1, 2}}));
    std::vector<uint8_t> expect = before;
    std::fill(expect.begin() + 1000, expect.begin() + 1100, 0xAB);
    EXPECT_EQ(b->data, expect);
    EXPECT_EQ(b->GetPrefetchCount(), 0u);
}

TEST(DirectIORWBlockTest, AlignedRequestsGoStraightToTheSectorCalls) {
    Block b = Make(64 * 1024, 4096);
    std::vector<uint64_t> words(1024, 0x1122334455667788);  // 8-aligned memory
    ASSERT_EQ(b->WriteBytes(8192, words.data(), 8192, 0), 0u);
    std::vector<uint64_t> back(1024);
    ASSERT_EQ(b->ReadBytes(8192, back.data(), 8192, 0), 0u);
    // With 4096-byte sectors, offset 8192 is sector 2 and 8192 bytes are two sectors. No read
    // precedes the write, since nothing around it needs keeping.
    EXPECT_EQ(b->calls, (std::vector<Call>{{'w', 2, 2}, {'r', 2, 2}}));
    EXPECT_EQ(back, words);

    // The same length from memory that is not 8-aligned is staged.
    b->calls.clear();
    std::vector<uint8_t> raw(4096 + 1, 0x3C);
    ASSERT_EQ(b->WriteBytes(0, raw.data() + 1, 4096, 0), 0u);
    EXPECT_EQ(b->calls, (std::vector<Call>{{'r', 0, 1}, {'w', 0, 1}}));
    EXPECT_EQ(b->data[0], 0x3C);
    EXPECT_EQ(b->data[4095], 0x3C);
}

TEST(DirectIORWBlockTest, FlagsAndEmptyRequests) {
    Block b = Make();
    // Length 0 touches nothing, aligned or not, with or without a buffer.
    EXPECT_EQ(b->ReadBytes(1001, nullptr, 0, 0), 0u);
    EXPECT_EQ(b->WriteBytes(7, nullptr, 0, 0), 0u);
    // Prefetch: nothing to do without a cache.
    EXPECT_EQ(b->ReadBytes(1000, nullptr, 4096, api::kRwPrefetch), 0u);
    EXPECT_TRUE(b->calls.empty());
    // A null buffer is refused without a flag that allows it.
    EXPECT_EQ(b->ReadBytes(0, nullptr, 512, 0), api::kErrInvalid);
    EXPECT_EQ(b->WriteBytes(0, nullptr, 512, 0), api::kErrInvalid);
    // Verify covers the sectors of the range and moves nothing.
    EXPECT_EQ(b->ReadBytes(1000, nullptr, 100, api::kRwVerify), 0u);
    // Unlike a plain read, a verify of length 0 is an error.
    EXPECT_EQ(b->ReadBytes(1000, nullptr, 0, api::kRwVerify), api::kErrInvalid);
    EXPECT_EQ(b->calls, (std::vector<Call>{{'v', 1, 2}}));
    // An offset and length that wrap around are refused.
    uint8_t one = 0;
    // UINT64_MAX + 2 wraps to 1, which would look like a small end offset if only the sum were
    // checked.
    EXPECT_EQ(b->ReadBytes(UINT64_MAX, &one, 2, 0), api::kErrInvalid);
}

TEST(DirectIORWBlockTest, ZeroFlagWritesZerosInBoundedPieces) {
    const uint64_t bytes = 4 << 20;
    Block b = Make(bytes);
    std::vector<uint8_t> before = b->data;
    // The range covers sectors 1 to 6146, with a partial sector at each end. At no more than 2048
    // sectors a call, it takes at least four writes.
    const uint64_t at = 1000, length = (3 << 20) + 100;
    ASSERT_EQ(b->WriteBytes(at, nullptr, size_t(length), api::kRwZero), 0u);
    for (uint64_t i = 0; i < bytes; ++i) {
        uint8_t want = i >= at && i < at + length ? 0 : before[i];
        ASSERT_EQ(b->data[i], want) << i;
    }
    for (const Call& c : b->calls) {
        EXPECT_LE(c.count * 512, uint64_t(1) << 20);
    }
}

TEST(DirectIORWBlockTest, ReadOnlyRefusesWritesBeforeStaging) {
    Block b = Make(64 * 1024, 512, true);
    EXPECT_TRUE(b->IsReadOnly());
    uint8_t buf[100] = {};
    EXPECT_EQ(b->WriteBytes(1000, buf, sizeof buf, 0), api::kErrReadOnly);
    EXPECT_EQ(b->WriteBytes(0, nullptr, 512, api::kRwZero), api::kErrReadOnly);
    // The first request is unaligned and would need a staging read, so an empty log shows that the
    // refusal came before it.
    EXPECT_TRUE(b->calls.empty());
}

TEST(DirectIORWBlockTest, FailedWriteLeavesNoStagedData) {
    Block b = Make();
    std::vector<uint8_t> before = b->data;
    b->failWrites = 0xA000100D;
    uint8_t buf[100];
    std::memset(buf, 0x77, sizeof buf);
    EXPECT_EQ(b->WriteBytes(1000, buf, sizeof buf, 0), 0xA000100Du);
    EXPECT_EQ(b->GetPrefetchCount(), 0u);
    b->failWrites = 0;
    uint8_t back[100];
    ASSERT_EQ(b->ReadBytes(1000, back, sizeof back, 0), 0u);
    // Had the patched copy stayed staged, this read could return 0x77 bytes that never reached the
    // sectors.
    EXPECT_EQ(0, std::memcmp(back, before.data() + 1000, sizeof back));
}

TEST(DirectIORWBlockTest, StagedEntriesStayCurrentAndAreEvictedByUse) {
    Block b = Make(1 << 20);
    // A kept entry survives eviction and follows aligned writes over it.
    ASSERT_EQ(b->Prefetch(0, 512, true, 0), 0u);
    std::vector<uint64_t> words(64, 0xFEEDFACECAFEBEEF);
    // This aligned write bypasses staging, so the copy held for sector 0 must be updated too, or
    // the next PrefetchRead returns old bytes.
    ASSERT_EQ(b->WriteBytes(0, words.data(), 512, 0), 0u);
    uint64_t staged = 0;
    ASSERT_EQ(b->PrefetchRead(8, &staged, 8), 0u);
    EXPECT_EQ(staged, 0xFEEDFACECAFEBEEF);

    // Eleven unkept entries, each used once but the one of sector 5.
    for (uint64_t s = 1; s <= 11; ++s) {
        ASSERT_EQ(b->Prefetch(s * 512, 512, false, 0), 0u);
        // Sector 5 stays at zero uses, which makes it the one to go when room is needed.
        if (s != 5) {
            uint8_t x;
            ASSERT_EQ(b->PrefetchRead(s * 512, &x, 1), 0u);
        }
    }
    EXPECT_EQ(b->GetPrefetchCount(), 12u);
    // The kept entry and the eleven others make twelve, so adding sector 20 pushes one out and the
    // count stays at twelve.
    ASSERT_EQ(b->Prefetch(20 * 512, 512, false, 0), 0u);
    EXPECT_EQ(b->GetPrefetchCount(), 12u);
    uint8_t x;
    // PrefetchRead serves staged data only and fails for a range not held, which makes it a test
    // of presence.
    EXPECT_EQ(b->PrefetchRead(5 * 512, &x, 1), api::kErrInvalid);  // evicted
    EXPECT_EQ(b->PrefetchRead(4 * 512, &x, 1), 0u);
    EXPECT_EQ(b->PrefetchRead(0, &x, 1), 0u);  // kept
    // A range already held is not read again.
    b->calls.clear();
    // Bytes 2058 to 2157 lie inside sector 4 (2048 to 2559), which is still staged.
    ASSERT_EQ(b->Prefetch(4 * 512 + 10, 100, false, 0), 0u);
    EXPECT_TRUE(b->calls.empty());
}

}  // namespace
