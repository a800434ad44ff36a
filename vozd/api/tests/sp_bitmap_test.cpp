/*
 * Tests a bitmap that is divided into blocks and keeps a buffer only for blocks with both free and
 * used bits. A set bit means used. The tests mark ranges, query and search them, and check the
 * free count and the number of buffers after each step. Storage stands in for the medium: it
 * records the callbacks' calls and can fail a chosen read or write, while a limited memory manager
 * makes allocations fail at a chosen point. The last two tests cover a simpler in-memory bitmap
 * with the same style of interface.
 */
#include <gtest/gtest.h>

#include <vector>

#include "test_support.h"
#include "vozd/api/sp_bitmap.h"
#include "vozd/api/wnd_bitmap.h"

namespace {

using namespace vozd_test;
using api::CSpBitmap;
using api::kNoBit;

class SpBitmapTest : public MemTest {
protected:
    // The manager is passed twice: the first allocates the object, the second goes to the
    // constructor for whatever the bitmap allocates later. The object is ended with Destroy(), not
    // with delete.
    CSpBitmap* Make(api::IMemoryManager* from = nullptr, api::ILog* log = nullptr) {
        api::IMemoryManager* m = from != nullptr ? from : m_mm;
        auto* bm = api::MemNew<CSpBitmap>(m, m, log);
        EXPECT_NE(bm, nullptr);
        return bm;
    }
};

TEST_F(SpBitmapTest, FreshBitmapGeometry) {
    CSpBitmap* bm = Make();
    // With no callbacks Init reads nothing and every bit starts free. That state counts as
    // unchanged, so the Write below makes no call.
    ASSERT_EQ(bm->Init(100, 4096, nullptr, nullptr), 0);
    EXPECT_EQ(bm->GetBlockCount(), 1u);
    EXPECT_EQ(bm->GetZeros(), 100u);
    EXPECT_EQ(bm->GetOnes(), 0u);
    EXPECT_FALSE(bm->IsDirty());
    Storage s;
    EXPECT_EQ(bm->Write(Storage::Ops(), &s), 0);
    EXPECT_TRUE(s.calls.empty());

    // Blocks are at most 4096 bytes; the last one holds the rest.
    ASSERT_EQ(bm->Init(70000, 65536, nullptr, nullptr), 0);
    // 65536 bytes are cut to 4096, which is 32768 bits. 70000 bits then make two full blocks and a
    // last one of 70000 - 65536 = 4464 bits.
    EXPECT_EQ(bm->GetBlockBits(), 32768u);
    EXPECT_EQ(bm->GetBlockCount(), 3u);
    bm->MarkAsUsed(65536, 4464);
    EXPECT_TRUE(bm->IsUsed(65536, 4464));
    EXPECT_EQ(bm->GetZeros(), 65536u);
    EXPECT_EQ(bm->GetBufferCount(), 0u);  // the whole last block
    bm->Destroy();
}

TEST_F(SpBitmapTest, RefusesUnusableSizes) {
    CSpBitmap* bm = Make();
    // 4 is a power of two but below 8, and 3000 is a multiple of 8 but no power of two; both are
    // refused.
    for (uint32_t blockSize : {0u, 4u, 7u, 12u, 3000u}) {
        EXPECT_EQ(Res(bm->Init(1000, blockSize, nullptr, nullptr)), api::kErrInvalid) << blockSize;
    }
    // Bit numbers are 32-bit inside: a larger bitmap is refused, not wrapped.
    EXPECT_EQ(Res(bm->Init((uint64_t{1} << 32) + 1, 4096, nullptr, nullptr)), api::kErrInvalid);
    ASSERT_EQ(bm->Init(1000, 512, nullptr, nullptr), 0);
    // A refused Resize leaves the old size in place. Exactly 2^32 bits are still accepted, as the
    // next test shows.
    EXPECT_EQ(Res(bm->Resize((uint64_t{1} << 32) + 64)), api::kErrInvalid);
    EXPECT_EQ(bm->m_nBits, 1000u);
    bm->Destroy();
}

TEST_F(SpBitmapTest, FullSizeBitmapAddressesItsLastBits) {
    // 2^32 bits: 131072 blocks, none with a buffer until touched.
    CSpBitmap* bm = Make();
    const uint64_t n = uint64_t{1} << 32;
    ASSERT_EQ(bm->Init(n, 4096, nullptr, nullptr), 0);
    EXPECT_EQ(bm->GetBlockCount(), 131072u);
    // The two calls leave bits n - 20 to n - 11 free, which the exact search has to find near the
    // top of the 32-bit range.
    bm->MarkAsUsed(n - 10, 10);
    bm->MarkAsUsed(0, n - 20);
    EXPECT_EQ(bm->GetZeros(), 10u);
    uint64_t at = 0;
    EXPECT_EQ(bm->FindFree(10, 0, nullptr, api::kFindExact, &at), 10u);
    EXPECT_EQ(at, n - 20);
    EXPECT_TRUE(bm->IsUsed(n - 1, 1));
    EXPECT_FALSE(bm->IsFree(n, 1));
    bm->Destroy();
}

TEST_F(SpBitmapTest, UniformBlocksHoldNoBuffer) {
    CSpBitmap* bm = Make();
    ASSERT_EQ(bm->Init(3 * 32768, 4096, nullptr, nullptr), 0);
    bm->MarkAsUsed(0, 32768);
    EXPECT_EQ(bm->GetBufferCount(), 0u);
    std::vector<uint8_t> bytes(4096);
    // Block 0 has no buffer, so its bytes have to be produced from its state alone.
    ASSERT_EQ(bm->GetBitmap(bytes.data(), 0, bytes.size()), 0);
    EXPECT_EQ(bytes, std::vector<uint8_t>(4096, 0xFF));
    Storage s;
    ASSERT_EQ(bm->Write(Storage::Ops(), &s), 0);
    // Only the changed block is stored, as one call for the whole block, with offset and count in
    // bytes.
    ASSERT_EQ(s.calls.size(), 1u);
    EXPECT_EQ(s.calls[0].offset, 0u);
    EXPECT_EQ(s.calls[0].count, 4096u);
    EXPECT_EQ(std::vector<uint8_t>(s.bytes.begin(), s.bytes.begin() + 4096),
              std::vector<uint8_t>(4096, 0xFF));

    bm->MarkAsUsed(32768 + 10, 5);
    EXPECT_EQ(bm->GetBufferCount(), 1u);
    bm->MarkAsFree(32768 + 10, 5);
    EXPECT_EQ(bm->GetBufferCount(), 0u);
    // Block 1 has its first contents again and has dropped its buffer, but it stays marked as
    // changed until it is written.
    EXPECT_TRUE(bm->IsDirty());
    ASSERT_EQ(bm->Write(Storage::Ops(), &s), 0);
    EXPECT_FALSE(bm->IsDirty());
    bm->Destroy();
}

// Marking bits that are already in the target state moves no count, so a
// repeated free cannot make a mixed block look free.
TEST_F(SpBitmapTest, CountsFollowTheBitsThatChange) {
    CSpBitmap* bm = Make();
    ASSERT_EQ(bm->Init(256, 8, nullptr, nullptr), 0);  // 64-bit blocks
    // Ten used bits leave 246 free, and the first free of five makes 251. The next two calls find
    // nothing to change; if they were counted by their length, the block would seem empty while
    // bits 5 to 9 are still used.
    bm->MarkAsUsed(0, 10);
    bm->MarkAsFree(0, 5);
    bm->MarkAsFree(0, 5);
    bm->MarkAsFree(2, 3);
    EXPECT_EQ(bm->GetZeros(), 251u);
    EXPECT_FALSE(bm->IsFree(0, 64));
    EXPECT_TRUE(bm->IsUsed(5, 5));
    EXPECT_EQ(bm->GetBufferCount(), 1u);
    // Five of the 64 bits are used already, so 59 change: 251 - 59 = 192. The block is now uniform
    // and its buffer goes.
    bm->MarkAsUsed(0, 64);  // some bits used already
    EXPECT_EQ(bm->GetZeros(), 192u);
    EXPECT_EQ(bm->GetBufferCount(), 0u);
    // Bits 60 to 63 lie in the full block and do not change. Bits 64 to 69 do, giving 192 - 6 =
    // 186.
    bm->MarkAsUsed(60, 10);  // across a full and a free block
    EXPECT_EQ(bm->GetZeros(), 186u);
    bm->Destroy();
}

TEST_F(SpBitmapTest, RangeQueries) {
    CSpBitmap* bm = Make();
    ASSERT_EQ(bm->Init(200, 8, nullptr, nullptr), 0);
    bm->MarkAsUsed(190, 10);
    struct Case {
        uint64_t first, count;
        bool free, used;
    } cases[] = {
        {200, 1, false, false},  // past the end
        {0, 0, true, true},      // empty range
        {185, 5, true, false},
        {190, 50, false, true},  // runs past the end: the bits inside count
        {180, 15, false, false},
    };
    // An empty range is both free and used, and a mixed range is neither. A range that starts past
    // the end is neither as well.
    for (const Case& c : cases) {
        EXPECT_EQ(bm->IsFree(c.first, c.count), c.free) << c.first << "+" << c.count;
        EXPECT_EQ(bm->IsUsed(c.first, c.count), c.used) << c.first << "+" << c.count;
    }
    // These return a distance from the first bit, not a bit number: 190 - 100 = 90. If no such bit
    // lies in the range the result is its length, as in the next line, so a caller has to compare
    // it with the count.
    EXPECT_EQ(bm->GetUsedBit(100, 100), 90u);
    EXPECT_EQ(bm->GetFreeBit(190, 10), 10u);
    EXPECT_EQ(bm->GetFreeBit(100, 10), 0u);
    bm->Destroy();
}

// The tail setting decides the value of the padding bits after the last real bit, both in what is
// stored and in what GetBitmap shows.
TEST_F(SpBitmapTest, PaddingAsStoredAndPresented) {
    for (bool tail : {false, true}) {
        CSpBitmap* bm = Make();
        bm->SetTail(tail);
        ASSERT_EQ(bm->Init(100, 4096, nullptr, nullptr), 0);
        bm->MarkAsUsed(96, 4);
        Storage s;
        ASSERT_EQ(bm->Write(Storage::Ops(), &s), 0);
        ASSERT_EQ(s.calls.size(), 1u);
        // 100 bits are rounded up to two 64-bit words, so 16 bytes are stored. Bits 96 to 99 are
        // the low half of byte 12; its high half and bytes 13 to 15 are padding.
        EXPECT_EQ(s.calls[0].count, 16u);
        EXPECT_EQ(s.bytes[12], 0x0F | (tail ? 0xF0 : 0));
        EXPECT_EQ(s.bytes[13], tail ? 0xFF : 0);
        EXPECT_EQ(s.bytes[15], tail ? 0xFF : 0);

        // GetBitmap shows the padding up to the next 64-bit boundary.
        std::vector<uint8_t> bytes(16);
        // The copy starts at byte 8, so bytes[4] is byte 12 of the bitmap.
        ASSERT_EQ(bm->GetBitmap(bytes.data(), 8, 8), 0);
        EXPECT_EQ(bytes[4], 0x0F | (tail ? 0xF0 : 0));
        EXPECT_EQ(bytes[7], tail ? 0xFF : 0);
        bm->Destroy();
    }
}

TEST_F(SpBitmapTest, FindFreeSingleBitsAndFullBitmap) {
    CSpBitmap* bm = Make();
    ASSERT_EQ(bm->Init(1000, 16, nullptr, nullptr), 0);
    bm->MarkAsUsed(0, 1000);
    bm->MarkAsFree(300, 1);
    bm->MarkAsFree(700, 1);
    uint64_t at = 0;
    // The arguments are the wanted length, the bit to start from, an optional end, flags and the
    // place for the answer; the result is the length found.
    EXPECT_EQ(bm->FindFree(1, 500, nullptr, 0, &at), 1u);
    EXPECT_EQ(at, 700u);
    // Nothing is free from 800 on, so the search wraps round to the front.
    EXPECT_EQ(bm->FindFree(1, 800, nullptr, 0, &at), 1u);
    EXPECT_EQ(at, 300u);
    bm->MarkAsUsed(300, 1);
    bm->MarkAsUsed(700, 1);
    // The odd value shows that a search that finds nothing leaves the output alone.
    at = 12345;
    EXPECT_EQ(bm->FindFree(1, 0, nullptr, 0, &at), 0u);
    EXPECT_EQ(at, 12345u);
    bm->Destroy();
}

TEST_F(SpBitmapTest, FindFreeLongestRunAndFlags) {
    CSpBitmap* bm = Make();
    ASSERT_EQ(bm->Init(512, 8, nullptr, nullptr), 0);
    bm->MarkAsUsed(0, 512);
    bm->MarkAsFree(10, 20);   // 20 bits
    bm->MarkAsFree(100, 40);  // 40 bits across a block boundary
    bm->MarkAsFree(300, 40);  // as long, later
    uint64_t at = 0;
    // Without kFindExact a request that is too long gets the longest run there is. Two runs have
    // 40 bits, and the first one met wins.
    EXPECT_EQ(bm->FindFree(64, 0, nullptr, 0, &at), 40u);
    EXPECT_EQ(at, 100u);
    EXPECT_EQ(bm->FindFree(64, 0, nullptr, api::kFindExact, &at), 0u);
    EXPECT_EQ(bm->FindFree(50, 0, nullptr, api::kFindExact, &at), 0u);
    // A limit cuts the run at its end.
    const uint64_t limit = 120;
    // With the end at 120 the run at 100 counts only 20 bits, as many as the run at 10, which
    // comes first.
    EXPECT_EQ(bm->FindFree(30, 0, &limit, 0, &at), 20u);
    EXPECT_EQ(at, 10u);
    // The hint lies inside the run 100..139, so the search takes 110..139. Marking those 30 bits
    // leaves 100 - 30 = 70 free.
    EXPECT_EQ(bm->FindFree(30, 110, nullptr, api::kFindMarkUsed, &at), 30u);
    EXPECT_EQ(at, 110u);
    EXPECT_TRUE(bm->IsUsed(110, 30));
    EXPECT_EQ(bm->GetZeros(), 70u);
    bm->Destroy();
}

TEST_F(SpBitmapTest, ZoneIsNeverAnswered) {
    CSpBitmap* bm = Make();
    ASSERT_EQ(bm->Init(4096, 64, nullptr, nullptr), 0);  // 512-bit blocks
    bm->SetZone(0, 100);
    EXPECT_EQ(bm->GetZoneBit(), 0u);
    EXPECT_EQ(bm->GetZoneLen(), 100u);
    uint64_t at = 0;
    // The hint is inside the zone, so the answer starts right after it.
    EXPECT_EQ(bm->FindFree(10, 50, nullptr, 0, &at), 10u);
    EXPECT_EQ(at, 100u);

    // A free run that crosses the zone is split by it.
    bm->MarkAsUsed(0, 4096);
    bm->MarkAsFree(1000, 100);
    bm->SetZone(1040, 20);
    // The zone 1040..1059 leaves 1000..1039 and 1060..1099, 40 bits each. The whole run of 100 is
    // never offered, and the earlier half wins.
    EXPECT_EQ(bm->FindFree(100, 0, nullptr, 0, &at), 40u);
    EXPECT_EQ(at, 1000u);
    EXPECT_EQ(bm->FindFree(40, 1050, nullptr, 0, &at), 40u);
    EXPECT_EQ(at, 1060u);
    // The zone's bits are marked like any other.
    EXPECT_TRUE(bm->IsFree(1040, 20));

    // A hint after the zone in the zone's own block: the search of that
    // block starts at the zone's end.
    bm->MarkAsUsed(0, 4096);
    bm->MarkAsFree(1030, 1);
    bm->MarkAsFree(1070, 1);
    bm->SetZone(1024, 5);
    // Block 2 begins at 1024, so the search starts at 1029 and meets bit 1030 before 1070,
    // although 1030 lies before the hint.
    EXPECT_EQ(bm->FindFree(1, 1050, nullptr, 0, &at), 1u);
    EXPECT_EQ(at, 1030u);
    bm->Destroy();
}

TEST_F(SpBitmapTest, LoadsThroughCallbacks) {
    CaptureLog log;
    for (bool be : {false, true}) {
        Storage s;
        s.bytes.assign(3 * 512, 0);
        // Bit 0 is the lowest bit of its byte in one order and the highest in the other. Byte 1100
        // is set entirely and reads the same in both.
        s.bytes[0] = be ? 0x80 : 0x01;                                   // block 0 mixed
        std::fill(s.bytes.begin() + 512, s.bytes.begin() + 1024, 0xFF);  // block 1 used
        s.bytes[1100] = 0xFF;                                            // block 2 mixed
        CSpBitmap* bm = Make(nullptr, log.log);
        bm->SetBigEndian(be);
        ASSERT_EQ(bm->Init(3 * 4096, 512, Storage::Ops(), &s), 0);
        // Of 12288 bits, one is used in block 0, all 4096 in block 1 and eight in block 2. Only
        // the two mixed blocks keep a buffer.
        EXPECT_EQ(bm->GetZeros(), 3 * 4096u - 1 - 4096 - 8);
        EXPECT_EQ(bm->GetBufferCount(), 2u);
        EXPECT_TRUE(bm->IsUsed(0, 1));
        EXPECT_TRUE(bm->IsFree(1, 4095));
        EXPECT_TRUE(bm->IsUsed(1100 * 8, 8));
        EXPECT_FALSE(bm->IsDirty());
        ASSERT_EQ(s.ReadCount(), 3u);
        EXPECT_EQ(s.calls[1].offset, 512u);
        EXPECT_EQ(s.calls[1].count, 512u);
        const size_t calls = s.calls.size();
        // What was just loaded matches the storage, so there is nothing to write.
        EXPECT_EQ(bm->Write(Storage::Ops(), &s), 0);
        EXPECT_EQ(s.calls.size(), calls);
        bm->Destroy();
    }
    EXPECT_EQ(log.stream.Errors(), 0u);
}

TEST_F(SpBitmapTest, ReadFailureEndsInitAndLeavesTheRestUsed) {
    CaptureLog log;
    Storage s;
    s.bytes.assign(3 * 64, 0);
    // Reads are counted from 0, so the read of block 1 fails, after block 0 has loaded.
    s.failReadAt = 1;
    CSpBitmap* bm = Make(nullptr, log.log);
    EXPECT_EQ(bm->Init(3 * 512, 64, Storage::Ops(), &s), s.failCode);
    EXPECT_EQ(log.stream.Errors(), 1u);
    EXPECT_EQ(log.stream.records.back().code, s.failCode);
    // Only what was read can be handed out.
    EXPECT_EQ(bm->GetZeros(), 512u);
    uint64_t at = 0;
    EXPECT_EQ(bm->FindFree(600, 0, nullptr, 0, &at), 512u);
    EXPECT_EQ(at, 0u);
    bm->Destroy();
}

TEST_F(SpBitmapTest, FailedWriteIsRetried) {
    CaptureLog log;
    Storage s;
    CSpBitmap* bm = Make(nullptr, log.log);
    ASSERT_EQ(bm->Init(3 * 512, 64, nullptr, nullptr), 0);
    bm->MarkAsUsed(0, 3 * 512);
    s.failWriteAt = 1;
    // The pass stops at the failing block 1 and returns the callback's code. Block 0 is no longer
    // marked as changed, so the next Write resumes with block 1.
    EXPECT_EQ(bm->Write(Storage::Ops(), &s), s.failCode);
    EXPECT_TRUE(bm->IsDirty());
    EXPECT_EQ(log.stream.Errors(), 1u);
    ASSERT_EQ(bm->Write(Storage::Ops(), &s), 0);
    EXPECT_FALSE(bm->IsDirty());
    // Block 0 was written the first time; blocks 1 and 2 the second.
    ASSERT_EQ(s.WriteCount(), 4u);
    EXPECT_EQ(s.calls[2].offset, 64u);
    EXPECT_EQ(s.calls[3].offset, 128u);
    EXPECT_EQ(s.bytes, std::vector<uint8_t>(192, 0xFF));
    // Without a write callback a changed bitmap is refused, not stored.
    bm->MarkAsFree(0, 1);
    EXPECT_EQ(Res(bm->Write(nullptr, nullptr)), api::kErrInvalid);
    const api::bitmap_operations readOnly{&Storage::Read, nullptr};
    EXPECT_EQ(Res(bm->Write(&readOnly, &s)), api::kErrInvalid);
    EXPECT_TRUE(bm->IsDirty());
    bm->Destroy();
}

TEST_F(SpBitmapTest, ChangeCallbackSeesEveryRequest) {
    struct Seen {
        std::vector<std::vector<uint64_t>> calls;
    } seen;
    CSpBitmap* bm = Make();
    ASSERT_EQ(bm->Init(100, 8, nullptr, nullptr), 0);
    // The callback is a plain function pointer, to which only a lambda without captures converts,
    // so the record is reached through the context pointer.
    bm->m_pChangeCtx = &seen;
    bm->m_pfnChange = [](uint64_t first, uint64_t count, int32_t used, void* ctx) {
        static_cast<Seen*>(ctx)->calls.push_back({first, count, static_cast<uint64_t>(used)});
    };
    bm->MarkAsUsed(10, 5);
    bm->MarkAsFree(500, 5);  // outside: reported all the same
    uint64_t at = 0;
    // A search that marks its result reports the range it found, bits 0 to 2, and not just direct
    // marking calls.
    EXPECT_EQ(bm->FindFree(3, 0, nullptr, api::kFindMarkUsed, &at), 3u);
    const std::vector<std::vector<uint64_t>> want = {{10, 5, 1}, {500, 5, 0}, {0, 3, 1}};
    EXPECT_EQ(seen.calls, want);
    bm->Destroy();
}

TEST_F(SpBitmapTest, CopyEngineWalk) {
    // Free a range the way the copy engine does: used runs only.
    CSpBitmap* bm = Make();
    ASSERT_EQ(bm->Init(1024, 16, nullptr, nullptr), 0);
    bm->MarkAsUsed(100, 50);
    bm->MarkAsUsed(300, 200);
    // The walk covers 120..399 and alternates between used and free stretches: it frees 120..149,
    // skips 150 free bits, then frees 300..399.
    uint64_t bit = 120;
    const uint64_t end = 400;
    while (bit < end) {
        if (bm->ProcessBlock(bit, 1, &CSpBitmap::IsUsed2, nullptr)) {
            const uint64_t run = bm->GetFreeBit(bit, end - bit);
            // A run of 0 would leave the loop in place for ever, so the test ends here instead.
            ASSERT_GT(run, 0u);
            ASSERT_TRUE(bm->ProcessBlock(bit, run, &CSpBitmap::MarkAsFree2, nullptr));
            bit += run;
        } else {
            const uint64_t run = bm->GetUsedBit(bit, end - bit);
            ASSERT_GT(run, 0u);
            bit += run;
        }
    }
    EXPECT_TRUE(bm->IsUsed(100, 20));
    EXPECT_TRUE(bm->IsFree(120, 280));
    EXPECT_TRUE(bm->IsUsed(400, 100));
    // Still used are 100..119 and 400..499, 120 bits in all.
    EXPECT_EQ(bm->GetZeros(), 1024u - 120);
    // Block operations refuse ranges outside their block.
    EXPECT_FALSE(bm->MarkAsFree2(0, 120, 10, nullptr));
    EXPECT_FALSE(bm->MarkAsUsed2(99, 0, 1, nullptr));
    EXPECT_FALSE(bm->IsFree2(8, 0, 1, nullptr));
    EXPECT_FALSE(bm->ProcessBlock(1024, 1, &CSpBitmap::IsFree2, nullptr));
    bm->Destroy();
}

TEST_F(SpBitmapTest, ResizeKeepsBitsAndFreesNewOnes) {
    for (bool tail : {false, true}) {
        Storage s;
        CSpBitmap* bm = Make();
        bm->SetTail(tail);
        ASSERT_EQ(bm->Init(100, 8, nullptr, nullptr), 0);  // 64-bit blocks
        bm->MarkAsUsed(0, 100);
        ASSERT_EQ(bm->Write(Storage::Ops(), &s), 0);
        // Bits 100 to 127 were padding in the last block and now become real, free bits. With the
        // tail set they were stored as ones, so that block has to be written again, or the bitmap
        // read back below would show them as used.
        ASSERT_EQ(bm->Resize(300), 0);
        EXPECT_EQ(bm->GetZeros(), 200u);
        EXPECT_TRUE(bm->IsUsed(0, 100));
        EXPECT_TRUE(bm->IsFree(100, 200));
        // What is stored reads back the same, the grown old last block too.
        ASSERT_EQ(bm->Write(Storage::Ops(), &s), 0);
        CSpBitmap* again = Make();
        again->SetTail(tail);
        ASSERT_EQ(again->Init(300, 8, Storage::Ops(), &s), 0);
        EXPECT_EQ(again->GetZeros(), 200u);
        EXPECT_EQ(api::CompareBitmaps(bm, again), 0);
        again->Destroy();

        // All 90 bits that remain were among the first 100 and are still used. Growing from size 0
        // further down gives free bits again.
        ASSERT_EQ(bm->Resize(90), 0);
        EXPECT_EQ(bm->GetZeros(), 0u);
        EXPECT_EQ(bm->GetBlockCount(), 2u);
        ASSERT_EQ(bm->Resize(0), 0);
        EXPECT_EQ(bm->GetBlockCount(), 0u);
        EXPECT_EQ(bm->GetZeros(), 0u);
        ASSERT_EQ(bm->Resize(64), 0);
        EXPECT_EQ(bm->GetZeros(), 64u);
        bm->Destroy();
    }
}

TEST_F(SpBitmapTest, CloneAndSwap) {
    CSpBitmap* a = Make();
    a->SetBigEndian(true);
    a->SetTail(true);
    ASSERT_EQ(a->Init(1000, 16, nullptr, nullptr), 0);
    a->MarkAsUsed(5, 300);
    a->SetZone(10, 20);
    CSpBitmap* b = Make();
    ASSERT_EQ(b->Init(1000, 16, nullptr, nullptr), 0);
    // Besides the bits the copy takes over the zone. It starts with nothing to write, although a
    // has been marked and never stored.
    ASSERT_TRUE(b->Clone(a));
    // The copy takes the bit order and reads its buffers in it.
    EXPECT_TRUE(b->IsBigEndian());
    EXPECT_TRUE(b->IsUsed(5, 300));
    EXPECT_TRUE(b->IsFree(305, 695));
    EXPECT_EQ(b->GetZoneBit(), 10u);
    EXPECT_EQ(api::CompareBitmaps(a, b), 0);
    EXPECT_FALSE(b->IsDirty());

    CSpBitmap* other = Make();
    ASSERT_EQ(other->Init(999, 16, nullptr, nullptr), 0);
    // 999 and 1000 bits both take eight 128-bit blocks, so the bit count alone is enough for a
    // refusal.
    EXPECT_FALSE(other->Clone(a));
    other->Swap(a);  // different geometry: nothing happens
    EXPECT_EQ(a->GetZeros(), 700u);
    other->Destroy();

    CSpBitmap* c = Make();
    c->SetBigEndian(true);
    ASSERT_EQ(c->Init(1000, 16, nullptr, nullptr), 0);
    c->MarkAsUsed(900, 100);
    // Equal geometry lets the contents change places, and the free counts move with them: 700 to c
    // and 900 to a.
    c->Swap(a);
    EXPECT_TRUE(c->IsUsed(5, 300));
    EXPECT_EQ(c->GetZeros(), 700u);
    EXPECT_TRUE(a->IsUsed(900, 100));
    EXPECT_EQ(a->GetZeros(), 900u);
    a->Destroy();
    b->Destroy();
    c->Destroy();
}

// The result is 0 for equal, 1 for different and -1 if the bytes cannot be had. Sizes are compared
// after rounding to 64-bit words: 100 and 120 bits both give 16 bytes, but 64 and 65 give 8 and
// 16.
TEST_F(SpBitmapTest, CompareBitmapsBySize) {
    CSpBitmap* a = Make();
    CSpBitmap* b = Make();
    ASSERT_EQ(a->Init(100, 4096, nullptr, nullptr), 0);
    ASSERT_EQ(b->Init(120, 4096, nullptr, nullptr), 0);
    EXPECT_EQ(api::CompareBitmaps(a, b), 0);  // both 16 bytes, all 0
    b->MarkAsUsed(110, 1);
    EXPECT_EQ(api::CompareBitmaps(a, b), 1);
    ASSERT_EQ(a->Init(64, 4096, nullptr, nullptr), 0);
    ASSERT_EQ(b->Init(65, 4096, nullptr, nullptr), 0);
    EXPECT_EQ(api::CompareBitmaps(a, b), 1);
    ASSERT_EQ(a->Init(0, 4096, nullptr, nullptr), 0);
    ASSERT_EQ(b->Init(0, 4096, nullptr, nullptr), 0);
    EXPECT_EQ(api::CompareBitmaps(a, b), 0);

    // A bitmap that cannot present its bytes.
    Storage s;
    s.bytes.assign(16, 0);
    auto* w = api::MemNew<api::CWndBitmap>(m_mm, m_mm, nullptr);
    ASSERT_EQ(w->Init(100, 4096, Storage::Ops(), &s), 0);
    ASSERT_EQ(a->Init(100, 4096, nullptr, nullptr), 0);
    EXPECT_EQ(api::CompareBitmaps(a, w), 0);
    // Makes the very next read fail, whatever number of reads the calls before it needed.
    s.failReadAt = s.reads;
    EXPECT_EQ(api::CompareBitmaps(a, w), -1);
    w->Destroy();
    a->Destroy();
    b->Destroy();
}

TEST_F(SpBitmapTest, OutOfMemory) {
    // The object lives in mm; everything it allocates comes from a budget.
    core::TMemMgrLimit* lim = Limited(0);
    CSpBitmap* bm = api::MemNew<CSpBitmap>(m_mm, lim, nullptr);
    ASSERT_NE(bm, nullptr);
    EXPECT_EQ(Res(bm->Init(1000, 8, nullptr, nullptr)), api::kErrNoMemory);
    EXPECT_EQ(bm->m_nBits, 0u);
    EXPECT_FALSE(bm->IsFree(0, 1));

    // Marking stops at the first block that needs a buffer it cannot get;
    // the counts keep agreeing with the bits.
    lim->SetMemoryLimit(~uint64_t{0});
    ASSERT_EQ(bm->Init(64 * 64, 8, nullptr, nullptr), 0);  // 64 blocks of 64 bits
    // The tables already exist, so the rest of the budget is just two 8-byte block buffers.
    lim->SetMemoryLimit(lim->GetBytesInUse() + 2 * 8);     // two buffers
    for (uint64_t b = 0; b < 5; ++b)
        bm->MarkAsUsed(b * 64 + 1, 2);
    // Blocks 0 and 1 get the buffers. Blocks 2 to 4 get none and stay entirely free, so four bits
    // are counted and not ten.
    EXPECT_EQ(bm->GetBufferCount(), 2u);
    EXPECT_EQ(bm->GetZeros(), 64 * 64u - 4);
    EXPECT_TRUE(bm->IsFree(2 * 64, 3 * 64));
    bm->MarkAsUsed(10 * 64, 128);  // whole blocks need no buffer
    EXPECT_EQ(bm->GetZeros(), 64 * 64u - 4 - 128);

    // Storing a uniform block needs a buffer to fill.
    Storage s;
    lim->SetMemoryLimit(lim->GetBytesInUse());
    EXPECT_EQ(Res(bm->Write(Storage::Ops(), &s)), api::kErrNoMemory);
    EXPECT_TRUE(bm->IsDirty());
    lim->SetMemoryLimit(~uint64_t{0});
    ASSERT_EQ(bm->Write(Storage::Ops(), &s), 0);
    // Blocks are 8 bytes, so byte 80 begins block 10. Byte 0 holds bits 1 and 2, which is 0x06.
    EXPECT_EQ(s.bytes[10 * 8], 0xFF);
    EXPECT_EQ(s.bytes[0], 0x06);

    // A clone that runs out of buffers hands out nothing it cannot back.
    CSpBitmap* copy = api::MemNew<CSpBitmap>(m_mm, lim, nullptr);
    ASSERT_EQ(copy->Init(64 * 64, 8, nullptr, nullptr), 0);
    // The source has two mixed blocks, but there is room for one buffer. Block 0 is copied and
    // block 1 becomes used throughout, which costs its 62 free bits in the count.
    lim->SetMemoryLimit(lim->GetBytesInUse() + 8);  // its own tables are reused room
    EXPECT_FALSE(copy->Clone(bm));
    EXPECT_TRUE(copy->IsUsed(1, 2));
    EXPECT_TRUE(copy->IsUsed(64, 64));
    EXPECT_EQ(copy->GetZeros(), bm->GetZeros() - 62);
    lim->SetMemoryLimit(~uint64_t{0});
    copy->Destroy();
    bm->Destroy();
    lim->Release();
}

TEST_F(SpBitmapTest, ClearNeedsInit) {
    CSpBitmap* bm = Make();
    ASSERT_EQ(bm->Init(1000, 16, nullptr, nullptr), 0);
    bm->MarkAsUsed(3, 7);
    // Clear(true) leaves every bit used, so searches find nothing; Clear(false) leaves no blocks
    // at all. A new Init brings the bits back as free.
    bm->Clear(true);
    EXPECT_EQ(bm->GetZeros(), 0u);
    EXPECT_EQ(bm->GetBufferCount(), 0u);
    uint64_t at = 0;
    EXPECT_EQ(bm->FindFree(1, 0, nullptr, 0, &at), 0u);
    bm->Clear(false);
    EXPECT_EQ(bm->GetBlockCount(), 0u);
    ASSERT_EQ(bm->Init(1000, 16, nullptr, nullptr), 0);
    EXPECT_EQ(bm->GetZeros(), 1000u);
    bm->Destroy();
}

class SpBitmapMemTest : public MemTest {};

TEST_F(SpBitmapMemTest, BasicsAndEnds) {
    api::CSpBitmapMem bm(m_mm);
    ASSERT_EQ(bm.Init(200, 8, nullptr, nullptr), 0);
    bm.MarkAsUsed(60, 10);
    EXPECT_TRUE(bm.IsUsed(60, 10));
    EXPECT_FALSE(bm.IsFree(55, 10));
    EXPECT_TRUE(bm.IsUsed(195, 0));
    bm.MarkAsUsed(190, 10);
    EXPECT_TRUE(bm.IsUsed(190, 50));  // past the end counts as used
    EXPECT_FALSE(bm.IsFree(100, 200));
    EXPECT_FALSE(bm.IsUsed(200, 1));
    uint64_t at = 0;
    // Free stretches are 0..59 and 70..189, and the longer one has 120 bits. The exact search for
    // 60 then fits 0..59 and marks it, so 60 + 10 + 10 bits are used.
    EXPECT_EQ(bm.FindFree(130, 0, nullptr, 0, &at), 120u);
    EXPECT_EQ(at, 70u);
    EXPECT_EQ(bm.FindFree(60, 0, nullptr, api::kFindExact | api::kFindMarkUsed, &at), 60u);
    EXPECT_EQ(bm.CountFree(), 200u - 80);
    // Bits 0 to 64 are all used. Bits 65 to 69 were used too, but once cut off they come back free
    // when the bitmap grows: 1000 - 65 = 935.
    ASSERT_EQ(bm.Resize(65), 0);
    EXPECT_EQ(bm.CountFree(), 0u);
    ASSERT_EQ(bm.Resize(1000), 0);
    EXPECT_EQ(bm.CountFree(), 935u);
    EXPECT_EQ(Res(bm.Resize((uint64_t{1} << 32) + 1)), api::kErrInvalid);
    EXPECT_EQ(Res(bm.Init(10, 6, nullptr, nullptr)), api::kErrInvalid);
}

TEST_F(SpBitmapMemTest, ShrinkThatCannotAllocateChangesNothing) {
    core::TMemMgrLimit* lim = Limited(~uint64_t{0});
    {
        api::CSpBitmapMem bm(lim);
        ASSERT_EQ(bm.Init(64 * 100, 8, nullptr, nullptr), 0);
        // This bit lies in block 50, the first one the shrink would drop, so it shows whether the
        // failed call has touched the old contents.
        bm.MarkAsUsed(64 * 50 + 3, 1);
        // Room for the first new table only.
        lim->SetMemoryLimit(lim->GetBytesInUse() + 50 * 8 + 8);
        EXPECT_EQ(Res(bm.Resize(64 * 50)), api::kErrNoMemory);
        EXPECT_EQ(bm.GetBits(), 64 * 100u);
        EXPECT_TRUE(bm.IsUsed(64 * 50 + 3, 1));
        // The total is as before the call: 8 and 2 bytes for each of 100 blocks plus one 8-byte
        // buffer. The new 400-byte table, allocated before the second one failed, has been
        // returned.
        EXPECT_EQ(lim->GetBytesInUse(), 100u * 8 + 100 * 2 + 8);
        lim->SetMemoryLimit(~uint64_t{0});
    }
    lim->Release();
}

}  // namespace
