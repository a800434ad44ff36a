// The ext driver's sparse and windowed bitmap engines, against a plain model
// of their bits and a byte store behind their callbacks.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "vozd/api/tests/test_support.h"
#include "vozd/src/extfs2/wndbitmap.h"

namespace {

using namespace vozd_test;
using api::BitmapStat;
using api::kNoBit;
using VOZD::ExtFS2::CExtBitmapBase;
using VOZD::ExtFS2::CExtSpBitmap;
using VOZD::ExtFS2::CExtWndBitmap;
using VOZD::ExtFS2::kFindNoWrap;

// Bits as the model and the bytes a store holds for them.
struct Model {
    std::vector<bool> bits;
    void Set(uint64_t first, uint64_t count, bool used) {
        for (uint64_t i = first; i < first + count && i < bits.size(); ++i)
            bits[i] = used;
    }
    bool AllAre(uint64_t first, uint64_t count, bool used) const {
        for (uint64_t i = first; i < first + count; ++i) {
            if (i >= bits.size() ? !used : bits[i] != used)
                return false;
        }
        return true;
    }
    uint64_t Free() const {
        uint64_t n = 0;
        for (bool b : bits)
            n += !b;
        return n;
    }
    // First fit from hint, then from 0 for runs starting at or below hint.
    uint64_t FindExact(uint64_t wanted, uint64_t hint, uint64_t end, uint64_t* first) const {
        const auto fits = [&](uint64_t p) { return p + wanted <= end && AllAre(p, wanted, false); };
        if (hint >= end)
            hint = 0;
        for (uint64_t p = hint; p + wanted <= end; ++p) {
            if (fits(p)) {
                *first = p;
                return wanted;
            }
        }
        for (uint64_t p = 0; p <= hint && p + wanted <= end; ++p) {
            if (fits(p)) {
                *first = p;
                return wanted;
            }
        }
        return 0;
    }
};

class ExtBitmapTest : public MemTest, public ::testing::WithParamInterface<bool> {
protected:
    bool Windowed() const { return GetParam(); }

    // A bitmap over store, initialised from its bytes (the windowed engine
    // gets its counts from the model, as the group descriptors give them).
    CExtBitmapBase* Make(uint64_t bits, uint32_t frameBytes, Storage* store, const Model& m,
                         bool tail = false) {
        if (Windowed()) {
            auto* w = api::MemNew<CExtWndBitmap>(m_mm, m_mm, nullptr);
            w->SetTail(tail);
            EXPECT_EQ(w->Init(bits, frameBytes, Storage::Ops(), store), 0);
            uint64_t total = 0;
            for (uint64_t f = 0; f < w->GetFrameCount(); ++f) {
                uint32_t free = 0;
                for (uint64_t i = f * frameBytes * 8; i < (f + 1) * frameBytes * 8 && i < bits; ++i)
                    free += !m.bits[i];
                w->SetFrameFree(f, free);
                total += free;
            }
            w->SetFreeTotal(total);
            return w;
        }
        auto* s = api::MemNew<CExtSpBitmap>(m_mm, m_mm, nullptr);
        s->SetTail(tail);
        EXPECT_EQ(s->Init(bits, frameBytes, Storage::Ops(), store), 0);
        return s;
    }
    static Storage StoreOf(const Model& m, uint32_t frameBytes) {
        Storage s;
        const size_t frames = (m.bits.size() + frameBytes * 8 - 1) / (frameBytes * 8);
        s.bytes = Pack(m.bits, false, frames * frameBytes);
        return s;
    }
};

INSTANTIATE_TEST_SUITE_P(Engines, ExtBitmapTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Windowed" : "Sparse"; });

// Random changes and queries of both engines against the model, with frames
// that are not a power of two in bits and a last frame cut short.
TEST_P(ExtBitmapTest, FollowsModelThroughRandomChanges) {
    const uint64_t bits = 10 * 24 * 8 + 77;  // 24-byte frames, 11 frames
    const uint32_t fb = 24;
    std::mt19937_64 rng(7);
    Model m;
    m.bits.resize(bits);
    for (uint64_t i = 0; i < bits; ++i)
        m.bits[i] = (i / 192) % 3 == 0 ? true : (i / 192) % 3 == 1 ? false : (rng() & 1) != 0;
    Storage store = StoreOf(m, fb);
    CExtBitmapBase* bm = Make(bits, fb, &store, m);
    for (int step = 0; step < 3000; ++step) {
        const uint64_t first = rng() % bits;
        const uint64_t count = 1 + rng() % (rng() % 4 == 0 ? 500 : 20);
        const uint64_t n = std::min(count, bits - first);
        switch (rng() % 6) {
            case 0:
                EXPECT_EQ(bm->MarkAsUsed(first, n), 0);
                m.Set(first, n, true);
                break;
            case 1:
                EXPECT_EQ(bm->MarkAsFree(first, n), 0);
                m.Set(first, n, false);
                break;
            case 2:
                EXPECT_EQ(bm->IsFree(first, count), m.AllAre(first, count, false))
                    << first << "+" << count;
                EXPECT_EQ(bm->IsUsed(first, count), m.AllAre(first, n, true))
                    << first << "+" << count;
                break;
            case 3: {
                uint64_t want = 0;
                const uint64_t got = m.FindExact(count, first, bits, &want);
                uint64_t at = kNoBit;
                ASSERT_EQ(bm->FindFree(count, first, nullptr, api::kFindExact, &at), got)
                    << count << " from " << first;
                if (got != 0) {
                    EXPECT_EQ(at, want);
                }
                break;
            }
            case 4: {
                uint64_t tail = 0;
                ASSERT_EQ(bm->GetNumberOfTailBits(first, &tail), 0);
                uint64_t used = 0;
                for (uint64_t i = first; i < bits; ++i)
                    used += m.bits[i];
                EXPECT_EQ(tail, used);
                break;
            }
            default: {
                uint64_t firstFree = bits;
                for (uint64_t i = 0; i < bits; ++i) {
                    if (!m.bits[i]) {
                        firstFree = i;
                        break;
                    }
                }
                EXPECT_EQ(bm->GetFirstFree(), firstFree);
            }
        }
        ASSERT_EQ(bm->GetZeros(), m.Free()) << "step " << step;
    }
    // What the bitmap shows and what reaches the store after a write.
    std::vector<uint8_t> shown(11 * fb);
    ASSERT_EQ(bm->GetBitmap(shown.data(), 0, shown.size()), 0);
    const std::vector<uint8_t> want = Pack(m.bits, false, 11 * fb);
    EXPECT_EQ(shown, want);
    ASSERT_EQ(bm->Write(Storage::Ops(), &store), 0);
    store.bytes.resize(want.size());
    EXPECT_EQ(store.bytes, want);

    BitmapStat st{};
    ASSERT_EQ(bm->GetBitmapStat(&st), 0);
    BitmapStat ref{};
    api::GetBitmapStatistic(want.data(), bits, &ref);
    EXPECT_EQ(st.FreeRuns, ref.FreeRuns);
    EXPECT_EQ(st.MaxFreeRun, ref.MaxFreeRun);
    EXPECT_EQ(st.MaxFreeRunStart, ref.MaxFreeRunStart);
    EXPECT_EQ(st.UsedBits, ref.UsedBits);
    EXPECT_EQ(st.LastUsedBit, ref.LastUsedBit);
    bm->Destroy();
}

// Searches: the table names the used runs of a 400-bit map (frames of 96
// bits) and what one FindFree answers.
TEST_P(ExtBitmapTest, FindFreeCases) {
    struct Case {
        const char* what;
        std::vector<std::pair<uint64_t, uint64_t>> free;  // free runs; the rest used
        uint64_t wanted, hint, flags;
        uint64_t zoneFirst, zoneLen;
        uint64_t answer, first;
    };
    const Case cases[] = {
        {"run crossing the hint is found by the second pass",
         {{100, 20}},
         10,
         115,
         api::kFindExact,
         0,
         0,
         10,
         100},
        {"no wrap keeps the search at and after the hint",
         {{100, 20}},
         10,
         115,
         api::kFindExact | kFindNoWrap,
         0,
         0,
         0,
         0},
        {"a run over frame boundaries", {{90, 200}}, 150, 0, api::kFindExact, 0, 0, 150, 90},
        {"first fit, not the longest",
         {{10, 30}, {200, 100}},
         20,
         0,
         api::kFindExact,
         0,
         0,
         20,
         10},
        {"exact answers 0 when only shorter runs exist",
         {{10, 5}, {50, 9}},
         10,
         0,
         api::kFindExact,
         0,
         0,
         0,
         0},
        {"else the longest, the first of equal ones",
         {{10, 9}, {50, 9}, {300, 4}},
         10,
         0,
         0,
         0,
         0,
         9,
         10},
        {"hint in the zone starts at the zone end",
         {{0, 400}},
         10,
         30,
         api::kFindExact,
         20,
         50,
         10,
         70},
        {"no run includes zone bits", {{60, 30}}, 20, 0, api::kFindExact, 70, 5, 0, 0},
        {"the longest run outside the zone", {{60, 30}}, 20, 0, 0, 70, 5, 15, 75},
        {"a hint past the end searches from the start",
         {{5, 10}},
         10,
         5000,
         api::kFindExact,
         0,
         0,
         10,
         5},
    };
    for (const Case& c : cases) {
        Model m;
        m.bits.assign(400, true);
        for (auto [a, n] : c.free)
            m.Set(a, n, false);
        Storage store = StoreOf(m, 12);
        CExtBitmapBase* bm = Make(400, 12, &store, m);
        bm->SetZone(c.zoneFirst, c.zoneLen);
        uint64_t first = kNoBit;
        EXPECT_EQ(bm->FindFree(c.wanted, c.hint, nullptr, c.flags, &first), c.answer) << c.what;
        if (c.answer != 0) {
            EXPECT_EQ(first, c.first) << c.what;
        }
        bm->Destroy();
    }
}

TEST_P(ExtBitmapTest, FindFreeMarksAndHonoursTheLimit) {
    Model m;
    m.bits.assign(400, false);
    Storage store = StoreOf(m, 12);
    CExtBitmapBase* bm = Make(400, 12, &store, m);
    const uint64_t limit = 150;
    uint64_t first = 0;
    EXPECT_EQ(bm->FindFree(100, 100, &limit, api::kFindExact | api::kFindMarkUsed, &first), 100u);
    EXPECT_EQ(first, 0u);  // [100, 150) is too short: the start wins
    EXPECT_TRUE(bm->IsUsed(0, 100));
    EXPECT_EQ(bm->GetZeros(), 300u);
    EXPECT_EQ(bm->FindFree(60, 0, &limit, api::kFindExact, &first), 0u);
    EXPECT_EQ(bm->FindFree(60, 0, &limit, 0, &first), 50u);
    EXPECT_EQ(first, 100u);
    bm->Destroy();
}

TEST_P(ExtBitmapTest, ExactSearchWithTooFewFreeBitsReadsNothing) {
    Model m;
    m.bits.assign(1000, true);
    m.Set(500, 9, false);
    Storage store = StoreOf(m, 16);
    CExtBitmapBase* bm = Make(1000, 16, &store, m);
    store.calls.clear();
    uint64_t first = 0;
    EXPECT_EQ(bm->FindFree(10, 0, nullptr, api::kFindExact, &first), 0u);
    EXPECT_TRUE(store.calls.empty());
    bm->Destroy();
}

TEST_P(ExtBitmapTest, BitsPastTheEndCountAsUsed) {
    Model m;
    m.bits.assign(100, false);
    Storage store = StoreOf(m, 8);
    CExtBitmapBase* bm = Make(100, 8, &store, m);
    EXPECT_FALSE(bm->IsFree(100, 1));
    EXPECT_FALSE(bm->IsFree(95, 10));
    EXPECT_TRUE(bm->IsFree(95, 5));
    EXPECT_TRUE(bm->IsUsed(100, 4));
    EXPECT_NE(bm->MarkAsUsed(100, 5), 0);
    EXPECT_NE(bm->MarkAsUsed(98, 5), 0);  // the part inside is marked
    EXPECT_TRUE(bm->IsUsed(98, 2));
    EXPECT_EQ(bm->GetZeros(), 98u);
    uint64_t tail = 7;
    EXPECT_EQ(bm->GetNumberOfTailBits(100, &tail), 0);
    EXPECT_EQ(tail, 0u);
    // Marking bits already in the state asked changes no count.
    EXPECT_EQ(bm->MarkAsFree(0, 50), 0);
    EXPECT_EQ(bm->MarkAsUsed(98, 2), 0);
    EXPECT_EQ(bm->GetZeros(), 98u);
    bm->Destroy();
}

// 100000 bits in 4096-byte frames: 4 frames, the last of 1696 bits, whose
// padding reaches the store as ones.
TEST_P(ExtBitmapTest, LastFramePaddingIsWrittenAsOnes) {
    Model m;
    m.bits.assign(100000, false);
    Storage store = StoreOf(m, 4096);
    CExtBitmapBase* bm = Make(100000, 4096, &store, m, true);
    EXPECT_EQ(bm->GetFrameCount(), 4u);
    EXPECT_EQ(bm->GetLastFrameBits(), 1696u);
    ASSERT_EQ(bm->MarkAsUsed(99990, 10), 0);
    ASSERT_EQ(bm->Write(Storage::Ops(), &store), 0);
    ASSERT_EQ(store.bytes.size(), 4u * 4096);
    for (uint64_t bit = 98304 + 1686; bit < 4 * 32768; ++bit)
        ASSERT_TRUE(BitOf(store.bytes.data(), bit, false)) << bit;
    EXPECT_FALSE(BitOf(store.bytes.data(), 99989, false));
    // The last frame went out whole.
    EXPECT_EQ(store.calls.back().offset, 3u * 4096);
    EXPECT_EQ(store.calls.back().count, 4096u);
    bm->Destroy();
}

TEST_P(ExtBitmapTest, TailBitsFromInsideTheLastFrame) {
    Model m;
    m.bits.assign(250, false);
    m.Set(10, 30, true);  // frame 0
    m.Set(200, 3, true);  // last frame (bits 192-249)
    m.Set(247, 3, true);
    Storage store = StoreOf(m, 12);
    store.bytes.back() |= 0xFC;  // padding set on the store does not count
    CExtBitmapBase* bm = Make(250, 12, &store, m, true);
    uint64_t n = 0;
    ASSERT_EQ(bm->GetNumberOfTailBits(201, &n), 0);
    EXPECT_EQ(n, 5u);
    ASSERT_EQ(bm->GetNumberOfTailBits(0, &n), 0);
    EXPECT_EQ(n, 36u);
    EXPECT_EQ(bm->GetZeros(), 214u);
    bm->Destroy();
}

TEST_P(ExtBitmapTest, GrowingFreesTheNewBitsAndPadsTheNewEnd) {
    Model m;
    m.bits.assign(100, true);  // frames of 64 bits: 1 whole, 1 of 36
    Storage store = StoreOf(m, 8);
    store.bytes[15] = 0xFF;  // padding of the old end as the store holds it
    CExtBitmapBase* bm = Make(100, 8, &store, m, true);
    ASSERT_EQ(bm->Resize(300), 0);
    EXPECT_EQ(bm->GetZeros(), 200u);
    EXPECT_TRUE(bm->IsUsed(0, 100));
    EXPECT_TRUE(bm->IsFree(100, 200));
    ASSERT_EQ(bm->Write(Storage::Ops(), &store), 0);
    ASSERT_GE(store.bytes.size(), 40u);
    for (uint64_t bit = 0; bit < 320; ++bit)
        ASSERT_EQ(BitOf(store.bytes.data(), bit, false), bit < 100 || bit >= 300) << bit;

    // Shrinking recounts the new last frame.
    ASSERT_EQ(bm->Resize(120), 0);
    EXPECT_EQ(bm->GetZeros(), 20u);
    EXPECT_EQ(bm->GetFrameCount(), 2u);
    EXPECT_FALSE(bm->IsFree(120, 1));
    bm->Destroy();
}

TEST_F(MemTest, SparseWholeFrameChangesKeepNoBuffer) {
    auto* bm = api::MemNew<CExtSpBitmap>(m_mm, m_mm, nullptr);
    ASSERT_EQ(bm->Init(3 * 256, 32, nullptr, nullptr), 0);
    ASSERT_EQ(bm->MarkAsUsed(0, 768), 0);
    EXPECT_EQ(bm->GetBufferCount(), 0u);
    ASSERT_EQ(bm->MarkAsFree(256, 256), 0);
    EXPECT_FALSE(bm->HasBuffer(1));
    EXPECT_EQ(bm->GetFrameFree(1), 256u);
    ASSERT_EQ(bm->MarkAsFree(520, 8), 0);
    EXPECT_TRUE(bm->HasBuffer(2));
    EXPECT_EQ(bm->GetBufferCount(), 1u);
    ASSERT_EQ(bm->MarkAsUsed(520, 8), 0);  // uniform again
    EXPECT_FALSE(bm->HasBuffer(2));
    EXPECT_EQ(bm->GetBufferCount(), 0u);
    EXPECT_EQ(bm->GetPeakBuffers(), 1u);
    EXPECT_EQ(bm->GetUsedBit(256, 1000), 256u);
    EXPECT_EQ(bm->GetFreeBit(0, 1000), 256u);
    // Only changed frames are written.
    Storage store;
    ASSERT_EQ(bm->Write(Storage::Ops(), &store), 0);
    EXPECT_EQ(store.WriteCount(), 3u);
    EXPECT_FALSE(bm->IsDirty());
    bm->Destroy();
}

TEST_F(MemTest, SparseReadErrorIsReturned) {
    Storage store;
    store.bytes.assign(64, 0x0F);
    store.failReadAt = 1;
    CaptureLog log;
    auto* bm = api::MemNew<CExtSpBitmap>(m_mm, m_mm, log.log);
    EXPECT_EQ(bm->Init(512, 16, Storage::Ops(), &store), store.failCode);
    EXPECT_GE(log.stream.Errors(), 1u);
    // The frames not read count as used.
    EXPECT_EQ(bm->GetZeros(), 64u);
    bm->Destroy();
}

// The window: changes are visible before they are written, and are written
// when another frame is loaded.
TEST_F(MemTest, WindowShowsAndWritesItsChanges) {
    Model m;
    m.bits.assign(512, false);
    m.Set(0, 10, true);
    m.Set(200, 10, true);
    Storage store;
    store.bytes = Pack(m.bits, false, 64);
    auto* bm = api::MemNew<CExtWndBitmap>(m_mm, m_mm, nullptr);
    ASSERT_EQ(bm->Init(512, 16, Storage::Ops(), &store), 0);  // 4 frames of 128 bits
    bm->SetFrameFree(0, 118);
    bm->SetFrameFree(1, 118);
    bm->SetFrameFree(2, 128);
    bm->SetFrameFree(3, 128);
    bm->SetFreeTotal(492);

    ASSERT_EQ(bm->MarkAsUsed(20, 4), 0);
    EXPECT_EQ(bm->GetWindowFrame(), 0u);
    EXPECT_TRUE(bm->IsDirty());
    EXPECT_EQ(store.WriteCount(), 0u);
    uint8_t shown[64];
    ASSERT_EQ(bm->GetBitmap(shown, 0, 64), 0);
    EXPECT_TRUE(BitOf(shown, 21, false));
    EXPECT_FALSE(BitOf(store.bytes.data(), 21, false));

    // An all-free frame is taken without reading; loading it writes frame 0.
    const size_t reads = store.ReadCount();
    ASSERT_EQ(bm->MarkAsUsed(300, 2), 0);
    EXPECT_EQ(store.ReadCount(), reads + 0);
    EXPECT_EQ(store.WriteCount(), 1u);
    EXPECT_TRUE(BitOf(store.bytes.data(), 21, false));
    EXPECT_EQ(bm->GetZeros(), 486u);
    EXPECT_EQ(bm->GetFrameFree(2), 126u);
    ASSERT_EQ(bm->Write(nullptr, nullptr), 0);
    EXPECT_TRUE(BitOf(store.bytes.data(), 301, false));
    EXPECT_FALSE(bm->IsDirty());
    bm->Destroy();
}

TEST_F(MemTest, WindowReadAndWriteErrors) {
    Model m;
    m.bits.assign(256, false);
    m.Set(0, 5, true);
    m.Set(128, 5, true);
    Storage store;
    store.bytes = Pack(m.bits, false, 32);
    CaptureLog log;
    auto* bm = api::MemNew<CExtWndBitmap>(m_mm, m_mm, log.log);
    ASSERT_EQ(bm->Init(256, 16, Storage::Ops(), &store), 0);
    bm->SetFrameFree(0, 123);
    bm->SetFrameFree(1, 123);
    bm->SetFreeTotal(246);
    store.failReadAt = 0;
    // A frame that cannot be read: the marking fails and no count changes.
    EXPECT_EQ(bm->MarkAsUsed(10, 2), store.failCode);
    EXPECT_EQ(bm->GetZeros(), 246u);
    EXPECT_EQ(bm->GetFrameFree(0), 123u);
    // A search treats it as having no free bits.
    uint64_t first = 0;
    store.failReadAt = 1;
    EXPECT_EQ(bm->FindFree(4, 0, nullptr, api::kFindExact, &first), 4u);
    EXPECT_EQ(first, 133u);
    // A failed write is reported and the window is no longer marked changed.
    ASSERT_EQ(bm->MarkAsUsed(140, 1), 0);
    store.failWriteAt = 0;
    EXPECT_EQ(bm->Write(nullptr, nullptr), store.failCode);
    EXPECT_FALSE(bm->IsDirty());
    EXPECT_GE(log.stream.Errors(), 3u);
    bm->Destroy();

    auto* locked = api::MemNew<CExtWndBitmap>(m_mm, m_mm, nullptr);
    locked->SetLocked(true);
    EXPECT_EQ(Res(locked->Init(256, 16, nullptr, nullptr)), api::kErrInvalid);
    locked->Destroy();
}

}  // namespace
