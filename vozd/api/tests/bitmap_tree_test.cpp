// The window bitmap's extent tree and lazy mode, and the sparse bitmap's
// counts, tail bits and trimming.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "test_support.h"
#include "vozd/api/sp_bitmap.h"
#include "vozd/api/wnd_bitmap.h"

namespace {

using namespace vozd_test;
using api::CSpBitmap;
using api::CWndBitmap;
using api::kNoBit;
using Extents = std::vector<std::pair<uint64_t, uint64_t>>;

class TreeTest : public MemTest {
protected:
    CWndBitmap* Make(Storage& s, uint64_t bits, uint32_t window, bool lazy = false) {
        auto* bm = api::MemNew<CWndBitmap>(m_mm, m_mm, nullptr);
        EXPECT_NE(bm, nullptr);
        bm->SetLazy(lazy);
        EXPECT_EQ(bm->Init(bits, window, Storage::Ops(), &s), 0);
        return bm;
    }
    static Extents Of(const CWndBitmap* bm) {
        Extents e;
        bm->ForEachExtent([&](uint64_t f, uint64_t n) { e.emplace_back(f, n); });
        return e;
    }
    // Bytes of a little-endian bitmap of `bits` bits, all used but the runs.
    static std::vector<uint8_t> Used(uint64_t bits, const Extents& free) {
        std::vector<bool> m(bits, true);
        for (const auto& [f, n] : free) {
            for (uint64_t i = f; i < f + n; ++i)
                m[i] = false;
        }
        return Pack(m, false, api::BitmapByteSize(bits));
    }
};

TEST_F(TreeTest, AnEntirelyFreeBitmapAnswersItsExtent) {
    Storage s;
    s.bytes.assign(512, 0);
    CWndBitmap* bm = Make(s, 4096, 64);
    EXPECT_EQ(Of(bm), (Extents{{0, 4096}}));
    EXPECT_EQ(bm->GetTreeStatus(), CWndBitmap::kTreeComplete);
    s.calls.clear();
    uint64_t at = kNoBit;
    EXPECT_EQ(bm->FindFree(100, 0, nullptr, api::kFindExact, &at), 100u);
    EXPECT_EQ(at, 0u);
    EXPECT_EQ(bm->FindFree(5000, 0, nullptr, 0, &at), 4096u);
    EXPECT_EQ(bm->FindFree(4096, 0, nullptr, api::kFindExact | api::kFindMarkUsed, &at), 4096u);
    EXPECT_EQ(bm->GetZeros(), 0u);
    EXPECT_EQ(bm->GetExtentCount(), 0u);
    EXPECT_EQ(bm->FindFree(1, 0, nullptr, 0, &at), 0u);
    EXPECT_EQ(s.ReadCount(), 0u);  // the tree and the counts answered everything
    bm->Destroy();
}

TEST_F(TreeTest, AFailedScanLeavesTheTreeIncomplete) {
    Storage s;
    s.bytes = Used(2048, {{10, 20}, {600, 300}, {1500, 40}});
    s.failReadAt = 1;  // the second of four windows
    CWndBitmap* bm = Make(s, 2048, 64);
    EXPECT_EQ(bm->GetTreeStatus(), CWndBitmap::kTreeIncomplete);
    EXPECT_EQ(Of(bm), (Extents{{10, 20}}));
    // The windows not read count as used, so nothing unread is answered.
    uint64_t at = kNoBit;
    EXPECT_EQ(bm->FindFree(25, 0, nullptr, 0, &at), 20u);
    EXPECT_EQ(at, 10u);
    EXPECT_EQ(bm->FindFree(25, 0, nullptr, api::kFindExact, &at), 0u);
    // A later scan that succeeds completes it.
    EXPECT_EQ(bm->ReScan(), 0);
    EXPECT_EQ(bm->GetTreeStatus(), CWndBitmap::kTreeComplete);
    EXPECT_EQ(Of(bm), (Extents{{10, 20}, {600, 300}, {1500, 40}}));
    s.failReadAt = s.reads + 2;
    EXPECT_EQ(bm->ReScan(), s.failCode);
    EXPECT_EQ(bm->GetTreeStatus(), CWndBitmap::kTreeIncomplete);
    bm->Destroy();
}

TEST_F(TreeTest, MarkingOnlyMovesWhatChanges) {
    Storage s;
    s.bytes = Used(1024, {{100, 50}, {300, 10}});
    CWndBitmap* bm = Make(s, 1024, 128);
    // A double free over a mixed range frees only the used bits once.
    bm->MarkAsFree(90, 70);
    EXPECT_EQ(bm->GetZeros(), 70u + 10);
    EXPECT_EQ(Of(bm), (Extents{{90, 70}, {300, 10}}));
    bm->MarkAsFree(80, 100);
    EXPECT_EQ(bm->GetZeros(), 100u + 10);
    EXPECT_EQ(Of(bm), (Extents{{80, 100}, {300, 10}}));
    // Using part of a used range takes only the free bits out.
    bm->MarkAsUsed(170, 200);
    EXPECT_EQ(bm->GetZeros(), 90u);
    EXPECT_EQ(Of(bm), (Extents{{80, 90}}));
    EXPECT_TRUE(bm->IsUsed(170, 200));
    uint64_t at = kNoBit;
    EXPECT_EQ(bm->FindFree(200, 0, nullptr, 0, &at), 90u);
    EXPECT_EQ(at, 80u);
    // Freeing the gap between two extents leaves one, and one node fewer.
    bm->MarkAsUsed(120, 10);
    EXPECT_EQ(bm->GetExtentCount(), 2u);
    bm->MarkAsFree(120, 10);
    EXPECT_EQ(Of(bm), (Extents{{80, 90}}));
    bm->Destroy();
}

TEST_F(TreeTest, HintAndAlignment) {
    Storage s;
    s.bytes = Used(1024, {{10, 4}, {100, 100}, {403, 20}, {603, 12}});
    CWndBitmap* bm = Make(s, 1024, 128);
    uint64_t at = kNoBit;
    // Without the exact flag the hint's extent answers, short as it is.
    EXPECT_EQ(bm->FindFree(50, 11, nullptr, 0, &at), 3u);
    EXPECT_EQ(at, 11u);
    EXPECT_EQ(bm->FindFree(50, 11, nullptr, api::kFindExact, &at), 50u);
    EXPECT_EQ(at, 100u);
    // The largest extent comes first, not the lowest.
    EXPECT_EQ(bm->FindFree(8, 0, nullptr, 0, &at), 8u);
    EXPECT_EQ(at, 100u);
    // Aligned: moved up when the run allows, kept where it does not.
    const uint64_t eight = 8;
    EXPECT_EQ(bm->FindFree(10, 405, nullptr, &eight, api::kFindExact, &at), 10u);
    EXPECT_EQ(at, 408u);
    EXPECT_EQ(bm->FindFree(10, 604, nullptr, &eight, 0, &at), 10u);
    EXPECT_EQ(at, 604u);  // 608 + 10 would pass the run's end at 615
    bm->Destroy();
}

TEST_F(TreeTest, MoreRunsThanTheTreeHolds) {
    // Every second bit free, and ten runs of three at the top.
    constexpr uint64_t kBits = uint64_t{1} << 17;
    Extents runs;
    for (uint64_t i = 1; i < kBits - 64; i += 2)
        runs.emplace_back(i, 1);
    for (uint64_t k = 0; k < 10; ++k)
        runs.emplace_back(kBits - 60 + 6 * k, 3);
    Storage s;
    s.bytes = Used(kBits, runs);
    CWndBitmap* bm = Make(s, kBits, 4096);
    EXPECT_EQ(bm->GetExtentCount(), CWndBitmap::kMaxExtents);
    EXPECT_EQ(bm->GetTreeStatus(), CWndBitmap::kTreeIncomplete);
    EXPECT_EQ(bm->GetDroppedLength(), 1u);
    uint64_t at = kNoBit;
    EXPECT_EQ(bm->GetLongestExtent(&at), 3u);
    EXPECT_EQ(at, kBits - 60);
    // The windows answer what the tree lost.
    const Extents kept = Of(bm);
    uint64_t lost = kNoBit;
    for (size_t i = 0; i < runs.size() && lost == kNoBit; ++i) {
        if (i >= kept.size() || kept[i] != runs[i])
            lost = runs[i].first;
    }
    ASSERT_NE(lost, kNoBit);
    EXPECT_TRUE(bm->IsFree(lost, 1));
    EXPECT_EQ(bm->GetFirstFree(), 1u);
    EXPECT_EQ(bm->FindFree(1, lost, nullptr, api::kFindExact, &at), 1u);
    EXPECT_EQ(at, lost);
    // Once the kept extents are used up the tree is built again.
    for (const auto& [f, n] : Of(bm))
        bm->MarkAsUsed(f, n);
    EXPECT_EQ(bm->GetTreeStatus(), CWndBitmap::kTreeComplete);
    EXPECT_EQ(bm->GetExtentCount(), runs.size() - CWndBitmap::kMaxExtents);
    EXPECT_EQ(bm->GetZeros(), bm->GetExtentCount());
    bm->Destroy();
}

TEST_F(TreeTest, ZoneMovesGiveBackOnlyFreeBits) {
    Storage s;
    s.bytes = Used(1024, {{0, 40}, {50, 100}});
    CWndBitmap* bm = Make(s, 1024, 128);
    bm->SetZone(20, 100);  // bits 40-49 in it are used
    EXPECT_EQ(Of(bm), (Extents{{0, 20}, {120, 30}}));
    uint64_t at = kNoBit;
    EXPECT_EQ(bm->FindFree(25, 30, nullptr, api::kFindExact, &at), 25u);
    EXPECT_EQ(at, 120u);
    bm->SetZone(0, 0);
    EXPECT_EQ(Of(bm), (Extents{{0, 40}, {50, 100}}));
    EXPECT_FALSE(bm->IsFree(40, 1));
    // Freeing inside the zone keeps the zone out of the tree.
    bm->SetZone(30, 30);
    bm->MarkAsFree(40, 10);
    EXPECT_EQ(Of(bm), (Extents{{0, 30}, {60, 90}}));
    EXPECT_EQ(bm->GetFirstFree(), 0u);
    bm->Destroy();
}

TEST_F(TreeTest, GrowthJoinsTheLastExtent) {
    Storage s;
    s.bytes = Used(1000, {{900, 100}});
    CWndBitmap* bm = Make(s, 1000, 64);
    s.calls.clear();
    ASSERT_EQ(bm->Resize(3000), 0);
    EXPECT_EQ(Of(bm), (Extents{{900, 2100}}));
    EXPECT_EQ(s.WriteCount(), 5u);  // windows 1 to 5, each written at once
    ASSERT_EQ(bm->Resize(950), 0);
    EXPECT_EQ(Of(bm), (Extents{{900, 50}}));
    EXPECT_EQ(bm->GetZeros(), 50u);
    bm->Destroy();
}

TEST_F(TreeTest, LazyModeCountsWindowsOnFirstUse) {
    Storage s;
    s.bytes = Used(4096, {{0, 1000}, {3000, 96}});
    CWndBitmap* bm = Make(s, 4096, 64, true);  // eight windows
    EXPECT_EQ(s.ReadCount(), 0u);
    EXPECT_EQ(bm->GetCountedWindows(), 0u);
    // A window is read once, when it is first needed.
    EXPECT_TRUE(bm->IsFree(10, 10));
    EXPECT_EQ(s.ReadCount(), 1u);
    EXPECT_EQ(bm->GetCountedWindows(), 1u);
    EXPECT_EQ(bm->GetZeros(), 1096u);
    EXPECT_EQ(s.ReadCount(), 8u);
    EXPECT_EQ(bm->GetCountedWindows(), 8u);
    EXPECT_EQ(bm->GetZeros(), 1096u);
    EXPECT_EQ(s.ReadCount(), 8u);
    EXPECT_EQ(bm->GetExtentCount(), 0u);
    uint64_t at = kNoBit;
    EXPECT_EQ(bm->FindFree(90, 1000, nullptr, api::kFindExact, &at), 90u);
    EXPECT_EQ(at, 3000u);
    bm->Destroy();

    // Marking counts the window it touches first.
    Storage t;
    t.bytes = Used(4096, {{0, 1000}});
    bm = Make(t, 4096, 64, true);
    bm->MarkAsUsed(5, 5);
    EXPECT_EQ(t.ReadCount(), 1u);
    EXPECT_EQ(bm->GetZeros(), 995u);
    bm->Destroy();
}

TEST_F(TreeTest, XfsViewRefusesMarking) {
    Storage s;
    s.bytes = Used(1024, {{100, 50}});
    auto* bm = api::MemNew<api::CXfsBitmap>(m_mm, m_mm, nullptr);
    ASSERT_EQ(bm->Init(1024, 128, Storage::Ops(), &s), 0);
    EXPECT_EQ(Res(bm->MarkAsUsed(100, 10)), api::kErrNotSupported);
    EXPECT_EQ(Res(bm->MarkAsFree(0, 10)), api::kErrNotSupported);
    EXPECT_EQ(bm->GetZeros(), 50u);
    uint64_t at = kNoBit;
    // A search that would take the run answers nothing.
    EXPECT_EQ(bm->FindFree(10, 0, nullptr, api::kFindMarkUsed, &at), 0u);
    EXPECT_EQ(bm->FindFree(10, 0, nullptr, 0, &at), 10u);
    EXPECT_EQ(at, 100u);
    EXPECT_FALSE(bm->IsDirty());
    bm->Destroy();
}

// A read or write that fails part-way through marking: whatever was done
// stays done, and the counts and the tree keep describing the bits the
// bitmap shows.
TEST_F(TreeTest, FailedReadsAndWritesLeaveCountsAndTreeInStep) {
    const Extents start = {{0, 300}, {700, 900}, {2000, 48}};
    for (int k = 0; k < 24; ++k) {
        const bool reads = k >= 12;
        SCOPED_TRACE((reads ? "read " : "write ") + std::to_string(k % 12) + " fails");
        Storage s;
        s.bytes = Used(2048, start);
        CWndBitmap* bm = Make(s, 2048, 64);  // four windows
        if (reads) {
            s.failReadAt = s.reads + k % 12;
        } else {
            s.failWriteAt = k;
        }
        const std::pair<uint64_t, uint64_t> used[] = {{100, 1000}, {1900, 148}, {0, 50}};
        const std::pair<uint64_t, uint64_t> freed[] = {{200, 1200}, {1500, 548}};
        int failures = 0;
        for (const auto& [f, n] : used)
            failures += bm->MarkAsUsed(f, n) != 0;
        for (const auto& [f, n] : freed)
            failures += bm->MarkAsFree(f, n) != 0;
        failures += bm->Write(Storage::Ops(), &s) != 0;
        if (!reads) {
            EXPECT_EQ(failures != 0, k < s.writes);
        }
        s.failReadAt = s.failWriteAt = -1;
        std::vector<uint8_t> bytes(256);
        ASSERT_EQ(bm->GetBitmap(bytes.data(), 0, bytes.size()), 0);
        std::vector<bool> m(2048);
        uint64_t zeros = 0;
        for (uint64_t i = 0; i < 2048; ++i) {
            m[i] = BitOf(bytes.data(), i, false);
            zeros += !m[i];
        }
        EXPECT_EQ(bm->GetZeros(), zeros);
        Extents want;
        for (uint64_t i = 0; i < 2048;) {
            uint64_t j = i;
            while (j < 2048 && !m[j])
                ++j;
            if (j > i)
                want.emplace_back(i, j - i);
            i = j + 1;
        }
        EXPECT_EQ(Of(bm), want);
        bm->Destroy();
    }
}

TEST_F(TreeTest, SixWindowsKeepTheirCountsInline) {
    Storage s;
    s.bytes.assign(64, 0xFF);
    core::TMemMgrLimit* lim = Limited(8);  // the window alone
    auto* bm = api::MemNew<CWndBitmap>(m_mm, lim, nullptr);
    ASSERT_EQ(bm->Init(6 * 64, 8, Storage::Ops(), &s), 0);
    EXPECT_EQ(bm->GetFrameCount(), 6u);
    EXPECT_EQ(Res(bm->Init(7 * 64, 8, Storage::Ops(), &s)), api::kErrNoMemory);
    lim->SetMemoryLimit(~uint64_t{0});
    ASSERT_EQ(bm->Init(7 * 64, 8, Storage::Ops(), &s), 0);
    ASSERT_EQ(bm->Resize(5 * 64), 0);  // back inline
    ASSERT_EQ(bm->Resize(7 * 64 + 3), 0);
    EXPECT_EQ(bm->GetZeros(), 2 * 64u + 3);
    bm->Destroy();
    lim->Release();
}

class SparseExtras : public MemTest {};

TEST_F(SparseExtras, LoadedCountsFirstFreeAndTailBits) {
    auto* bm = api::MemNew<CSpBitmap>(m_mm, m_mm, nullptr);
    ASSERT_EQ(bm->Init(40000, 4096, nullptr, nullptr), 0);
    EXPECT_EQ(bm->GetFirstFree(), 0u);
    bm->MarkAsUsed(0, 1);
    EXPECT_EQ(bm->GetLoadedCount(), 1u);
    EXPECT_EQ(bm->GetFirstFree(), 1u);
    bm->MarkAsFree(0, 1);
    EXPECT_EQ(bm->GetLoadedCount(), 0u);
    EXPECT_EQ(bm->GetPeakLoaded(), 1u);
    bm->MarkAsUsed(0, 32768 + 10);
    EXPECT_EQ(bm->GetFirstFree(), 32778u);
    uint64_t used = 0;
    EXPECT_EQ(bm->GetNumberOfTailBits(32000, &used), 0);
    EXPECT_EQ(used, 778u);
    EXPECT_EQ(bm->GetNumberOfTailBits(40000, &used), 0);
    EXPECT_EQ(used, 0u);
    bm->MarkAsUsed(32778, 40000 - 32778);
    EXPECT_EQ(bm->GetFirstFree(), 40000u);
    api::BitmapStat st{};
    EXPECT_EQ(bm->GetBitmapStat(&st), 0);
    EXPECT_EQ(st.FreeRuns, 0u);
    EXPECT_EQ(st.UsedBits, 40000u);
    EXPECT_EQ(st.LastUsedBit, 39999u);
    bm->Destroy();
}

TEST_F(SparseExtras, TrimRightKeepsTheFirstLoadedBlocks) {
    auto* bm = api::MemNew<CSpBitmap>(m_mm, m_mm, nullptr);
    ASSERT_EQ(bm->Init(8 * 512, 64, nullptr, nullptr), 0);  // eight blocks of 512 bits
    for (uint64_t b : {1, 3, 4, 6})
        bm->MarkAsUsed(b * 512 + 7, 3);
    EXPECT_EQ(bm->TrimRight(4 * 64), 0u);  // all fit: nothing changes
    EXPECT_EQ(bm->GetLoadedCount(), 4u);
    EXPECT_EQ(bm->TrimRight(2 * 64 + 10), 4 * 512u);
    EXPECT_EQ(bm->GetLoadedCount(), 2u);
    EXPECT_TRUE(bm->IsUsed(4 * 512, 512));
    EXPECT_TRUE(bm->IsUsed(6 * 512, 512));
    EXPECT_EQ(bm->GetZeros(), 8 * 512u - 6 - 2 * 512);
    // A budget below one block still keeps one.
    EXPECT_EQ(bm->TrimRight(0), 3 * 512u);
    EXPECT_EQ(bm->GetLoadedCount(), 1u);
    bm->Destroy();
}

TEST_F(SparseExtras, MarkingAnswersACode) {
    core::TMemMgrLimit* lim = Limited(~uint64_t{0});
    auto* bm = api::MemNew<CSpBitmap>(m_mm, lim, nullptr);
    ASSERT_EQ(bm->Init(1024, 8, nullptr, nullptr), 0);
    EXPECT_EQ(bm->MarkAsUsed(2000, 5), 0);  // out of range is no error here
    lim->SetMemoryLimit(lim->GetBytesInUse());
    EXPECT_EQ(Res(bm->MarkAsUsed(3, 2)), api::kErrNoMemory);
    EXPECT_EQ(bm->MarkAsUsed(64, 64), 0);  // a whole block needs no buffer
    bm->Destroy();
    lim->Release();

    api::CSpBitmapMem mem(m_mm);
    ASSERT_EQ(mem.Init(100, 8, nullptr, nullptr), 0);
    EXPECT_EQ(Res(mem.MarkAsUsed(100, 1)), api::kErrInvalid);
    EXPECT_EQ(mem.MarkAsUsed(10, 5), 0);
    EXPECT_EQ(mem.MarkAsFree(10, 5), 0);
}

}  // namespace
