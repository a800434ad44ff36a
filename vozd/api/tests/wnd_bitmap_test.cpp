#include <gtest/gtest.h>

#include <vector>

#include "test_support.h"
#include "vozd/api/wnd_bitmap.h"

namespace {

using namespace vozd_test;
using api::CWndBitmap;
using api::kNoBit;

class WndBitmapTest : public MemTest {
protected:
    // These tests check the counts-only mode: no extent tree, every search
    // and test goes to the windows.
    CWndBitmap* Make(api::ILog* log = nullptr) {
        auto* bm = api::MemNew<CWndBitmap>(m_mm, m_mm, log);
        EXPECT_NE(bm, nullptr);
        if (bm != nullptr)
            bm->SetExtentTree(false);
        return bm;
    }
};

TEST_F(WndBitmapTest, FirstScanOfALargeBitmapReadsManyFrames) {
    CaptureLog log;
    Storage s;
    s.bytes.assign(8388608 / 8, 0);
    s.bytes[5] = 0xFF;
    CWndBitmap* bm = Make(log.log);
    ASSERT_EQ(bm->Init(8388608, 4096, Storage::Ops(), &s), 0);
    EXPECT_EQ(bm->GetFrameCount(), 256u);
    ASSERT_EQ(s.calls.size(), 2u);
    EXPECT_EQ(s.calls[0].count, 512u * 1024);
    EXPECT_EQ(s.calls[1].offset, 512u * 1024);
    EXPECT_TRUE(log.stream.HasText("Optimizing large bitmap reading"));
    EXPECT_TRUE(log.stream.HasText("Bitmap: Bits 800000, frames 100 x 1000, free 7ffff8"));
    EXPECT_EQ(bm->GetZeros(), 8388608u - 8);

    // Later scans go frame by frame.
    s.calls.clear();
    ASSERT_EQ(bm->ReScan(), 0);
    EXPECT_EQ(s.calls.size(), 256u);
    bm->Destroy();

    CaptureLog small;
    Storage t;
    t.bytes.assign(32 * 4096, 0);
    CWndBitmap* b2 = Make(small.log);
    ASSERT_EQ(b2->Init(32 * 4096 * 8, 4096, Storage::Ops(), &t), 0);
    EXPECT_EQ(t.calls.size(), 32u);
    ASSERT_EQ(small.stream.records.size(), 1u);
    EXPECT_EQ(small.stream.records[0].type, api::kLogTrace);
    b2->Destroy();
}

TEST_F(WndBitmapTest, ScanFailureLeavesUnreadFramesUsed) {
    Storage s;
    s.bytes.assign(4 * 64, 0);
    s.failReadAt = 2;
    CWndBitmap* bm = Make();
    ASSERT_EQ(bm->Init(4 * 512, 64, Storage::Ops(), &s), 0);
    EXPECT_EQ(bm->GetZeros(), 2 * 512u);
    EXPECT_TRUE(bm->IsUsed(2 * 512, 2 * 512));
    uint64_t at = 0;
    EXPECT_EQ(bm->FindFree(2048, 0, nullptr, 0, &at), 1024u);
    EXPECT_EQ(at, 0u);
    bm->Destroy();
}

TEST_F(WndBitmapTest, UniformFramesAreBuiltFromTheirCount) {
    Storage s;
    s.bytes.assign(4 * 64, 0);
    s.bytes[64 * 3] = 0x01;  // frame 3 mixed
    CWndBitmap* bm = Make();
    ASSERT_EQ(bm->Init(4 * 512, 64, Storage::Ops(), &s), 0);
    s.calls.clear();
    bm->MarkAsUsed(600, 10);
    EXPECT_TRUE(s.calls.empty());
    EXPECT_TRUE(bm->IsDirty());
    // The change shows before it is stored.
    std::vector<uint8_t> bytes(256);
    ASSERT_EQ(bm->GetBitmap(bytes.data(), 0, bytes.size()), 0);
    EXPECT_EQ(bytes[75], 0xFF);  // bits 600-607
    EXPECT_EQ(bytes[76], 0x03);  // 608, 609
    EXPECT_EQ(s.bytes[75], 0);
    s.calls.clear();
    ASSERT_EQ(bm->Write(Storage::Ops(), &s), 0);
    ASSERT_EQ(s.calls.size(), 1u);
    EXPECT_TRUE(s.calls[0].write);
    EXPECT_EQ(s.calls[0].offset, 64u);
    EXPECT_EQ(s.calls[0].count, 64u);
    EXPECT_FALSE(bm->IsDirty());
    // A mixed frame is read when its bits are asked for.
    s.calls.clear();
    EXPECT_TRUE(bm->IsFree(3 * 512 + 1, 100));
    EXPECT_EQ(s.ReadCount(), 1u);
    EXPECT_TRUE(bm->IsFree(0, 512));
    EXPECT_EQ(s.ReadCount(), 1u);
    bm->Destroy();
}

TEST_F(WndBitmapTest, RunBound) {
    Storage s;
    s.bytes.assign(64, 0xFF);
    s.bytes[10] = 0x00;  // bits 80-87
    s.bytes[20] = 0xC0;  // bits 160-165
    CWndBitmap* bm = Make();
    ASSERT_EQ(bm->Init(512, 16, Storage::Ops(), &s), 0);
    uint64_t at = 0;
    EXPECT_EQ(bm->FindFree(10, 0, nullptr, 0, &at), 8u);
    EXPECT_EQ(at, 80u);
    EXPECT_EQ(bm->GetRunBound(), 8u);
    // Asked for 10, searched for 8: the same first run.
    EXPECT_EQ(bm->FindFree(10, 100, nullptr, 0, &at), 8u);
    EXPECT_EQ(at, 80u);
    const size_t reads = s.ReadCount();
    EXPECT_EQ(bm->FindFree(9, 0, nullptr, api::kFindExact, &at), 0u);
    EXPECT_EQ(s.ReadCount(), reads);  // refused without reading
    bm->SetZone(0, 1);
    EXPECT_EQ(bm->GetRunBound(), kNoBit);

    // A search under a limit saw only some of the bitmap: no bound.
    const uint64_t limit = 150;
    EXPECT_EQ(bm->FindFree(20, 0, &limit, 0, &at), 8u);
    EXPECT_EQ(bm->GetRunBound(), kNoBit);
    // Freeing next to a free run may lengthen it beyond a known bound.
    EXPECT_EQ(bm->FindFree(20, 0, nullptr, 0, &at), 8u);
    EXPECT_EQ(bm->GetRunBound(), 8u);
    bm->MarkAsFree(88, 4);
    EXPECT_EQ(bm->FindFree(12, 0, nullptr, api::kFindExact, &at), 12u);
    EXPECT_EQ(at, 80u);
    bm->Destroy();
}

TEST_F(WndBitmapTest, ZoneWithUsedBitsDoesNotHideFreeOnes) {
    Storage s;
    s.bytes.assign(64, 0xFF);
    s.bytes[1] = 0x0F;  // bits 12-15 free, inside the zone below
    s.bytes[4] = 0x00;  // bits 32-39 free
    CWndBitmap* bm = Make();
    ASSERT_EQ(bm->Init(512, 64, Storage::Ops(), &s), 0);
    bm->SetZone(0, 16);
    // Free count 12, of which 4 lie in the 16-bit zone: 8 are elsewhere.
    uint64_t at = 0;
    EXPECT_EQ(bm->FindFree(8, 0, nullptr, api::kFindExact, &at), 8u);
    EXPECT_EQ(at, 32u);
    // The frame's free count equals its zone bits, yet the free bits lie
    // outside the zone.
    bm->SetZone(100, 12);
    EXPECT_EQ(bm->FindFree(8, 0, nullptr, 0, &at), 8u);
    EXPECT_EQ(at, 32u);
    bm->Destroy();
}

TEST_F(WndBitmapTest, GrowAndShrinkWriteTheLastFrame) {
    Storage s;
    s.bytes.assign(16, 0);
    CWndBitmap* bm = Make();
    bm->SetTail(true);
    ASSERT_EQ(bm->Init(100, 16, Storage::Ops(), &s), 0);  // frames of 128 bits
    bm->MarkAsUsed(90, 10);
    ASSERT_EQ(bm->Write(Storage::Ops(), &s), 0);
    s.calls.clear();
    // Growing inside the frame writes it at once, padding set.
    ASSERT_EQ(bm->Resize(120), 0);
    ASSERT_EQ(s.WriteCount(), 1u);
    EXPECT_EQ(s.calls.back().count, 16u);
    EXPECT_EQ(s.bytes[12], 0x0F);  // 96-99 used, 100-103 now free
    EXPECT_EQ(s.bytes[15], 0xFF);  // 120-127 padding
    EXPECT_EQ(bm->GetZeros(), 110u);
    // Growing into new frames writes each of them.
    s.calls.clear();
    ASSERT_EQ(bm->Resize(300), 0);
    EXPECT_EQ(s.WriteCount(), 3u);
    EXPECT_EQ(bm->GetZeros(), 290u);
    EXPECT_TRUE(bm->IsFree(100, 200));
    // Shrinking inside a frame writes it only when its padding was not all 1.
    s.calls.clear();
    ASSERT_EQ(bm->Resize(256), 0);
    EXPECT_EQ(s.WriteCount(), 0u);
    ASSERT_EQ(bm->Resize(250), 0);
    EXPECT_EQ(s.WriteCount(), 1u);
    EXPECT_EQ(s.bytes[31], 0xFC);
    EXPECT_EQ(bm->GetZeros(), 240u);
    bm->Destroy();
}

TEST_F(WndBitmapTest, FailedWriteKeepsTheWindowDirty) {
    CaptureLog log;
    Storage s;
    s.bytes.assign(128, 0);
    CWndBitmap* bm = Make(log.log);
    ASSERT_EQ(bm->Init(1024, 64, Storage::Ops(), &s), 0);
    bm->MarkAsUsed(5, 3);
    s.failWriteAt = 0;
    EXPECT_EQ(bm->Write(Storage::Ops(), &s), s.failCode);
    EXPECT_TRUE(bm->IsDirty());
    EXPECT_EQ(log.stream.Errors(), 1u);
    // The change is still pending, not lost.
    std::vector<uint8_t> bytes(8);
    ASSERT_EQ(bm->GetBitmap(bytes.data(), 0, 8), 0);
    EXPECT_EQ(bytes[0], 0xE0);
    EXPECT_EQ(s.bytes[0], 0x00);
    ASSERT_EQ(bm->Write(Storage::Ops(), &s), 0);
    EXPECT_FALSE(bm->IsDirty());
    EXPECT_EQ(s.bytes[0], 0xE0);
    bm->Destroy();
}

TEST_F(WndBitmapTest, RangesOutsideTheBitmap) {
    Storage s;
    s.bytes.assign(16, 0);
    CWndBitmap* bm = Make();
    ASSERT_EQ(bm->Init(100, 16, Storage::Ops(), &s), 0);
    EXPECT_FALSE(bm->IsFree(100, 1));
    EXPECT_FALSE(bm->IsUsed(200, 1));
    EXPECT_TRUE(bm->IsFree(0, 0));
    EXPECT_TRUE(bm->IsFree(90, 50));  // the bits inside
    bm->MarkAsUsed(95, 50);
    EXPECT_EQ(bm->GetZeros(), 95u);
    bm->MarkAsFree(300, 5);
    EXPECT_EQ(bm->GetZeros(), 95u);
    EXPECT_EQ(Res(bm->ReadWindow(1)), api::kErrInvalid);
    bm->Destroy();
}

TEST_F(WndBitmapTest, RescanFindsFramesThatBecameUsed) {
    Storage s;
    s.bytes.assign(32, 0);
    CWndBitmap* bm = Make();
    ASSERT_EQ(bm->Init(256, 8, Storage::Ops(), &s), 0);
    EXPECT_EQ(bm->GetZeros(), 256u);
    std::fill(s.bytes.begin(), s.bytes.begin() + 8, 0xFF);  // changed behind its back
    ASSERT_EQ(bm->ReScan(), 0);
    EXPECT_EQ(bm->GetZeros(), 192u);
    EXPECT_TRUE(bm->IsUsed(0, 64));
    bm->Destroy();
}

TEST_F(WndBitmapTest, WithoutCallbacksNothingIsFree) {
    CWndBitmap* bm = Make();
    ASSERT_EQ(bm->Init(1000, 16, nullptr, nullptr), 0);
    EXPECT_EQ(bm->GetZeros(), 0u);
    EXPECT_EQ(bm->GetOnes(), 1000u);
    uint64_t at = 0;
    EXPECT_EQ(bm->FindFree(1, 0, nullptr, 0, &at), 0u);
    // Freeing builds the frame from its count; storing needs callbacks.
    bm->MarkAsFree(0, 10);
    EXPECT_EQ(bm->GetZeros(), 10u);
    EXPECT_EQ(Res(bm->SyncWindow()), api::kErrInvalid);
    std::vector<uint8_t> bytes(8);
    EXPECT_EQ(Res(bm->GetBitmap(bytes.data(), 0, 8)), api::kErrInvalid);
    EXPECT_EQ(Res(bm->Init((uint64_t{1} << 32) + 8, 16, nullptr, nullptr)), api::kErrInvalid);
    bm->Destroy();
}

}  // namespace
