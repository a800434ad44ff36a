/*
 * Checks a run mapper, which turns ranges of virtual units into physical ones, for 32-bit and
 * 64-bit unit types. Small tables and single calls pin down how runs are overridden, merged,
 * split, looked up and cut. The growth tests use one 12-byte run type to watch the array's size in
 * bytes, under a size limit and when memory runs out. The random tests apply the same operations
 * to a mapper and to a map with one entry per unit, then compare the two. The mapper allocates
 * from the memory manager it is given, so each mapper here ends before its manager is released.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <tuple>
#include <vector>

#include "test_support.h"
#include "vozd/api/run_mapper.h"

namespace {

using namespace vozd_test;

// Typed fixture: each TYPED_TEST below runs once with 32-bit and once with 64-bit units, so the
// tables use values that fit both.
template <class T>
class RunMapperTest : public MemTest {
protected:
    using Mapper = api::CRunMapperT<T>;
    static constexpr T H = Mapper::kHole;

    // Reads the whole list by index into tuples, so that one comparison covers order, count and
    // contents. It uses EXPECT_TRUE because the ASSERT macros need a function that returns void.
    static std::vector<std::tuple<T, T, T>> Runs(const Mapper& m) {
        std::vector<std::tuple<T, T, T>> out;
        for (uint64_t i = 0; i < m.Count(); ++i) {
            T v, p, n;
            EXPECT_TRUE(m.GetEntry(i, &v, &p, &n));
            out.emplace_back(v, p, n);
        }
        return out;
    }
};

using Widths = ::testing::Types<unsigned int, unsigned long long>;
TYPED_TEST_SUITE(RunMapperTest, Widths);

// Each case gets a new mapper, applies its adds in order and compares the complete list. A later
// add wins wherever it overlaps an earlier one.
TYPED_TEST(RunMapperTest, AddEntryOverridesExtendsAndSplits) {
    using T = TypeParam;
    constexpr T H = TestFixture::H;
    struct Case {
        std::vector<std::tuple<T, T, T>> adds;
        std::vector<std::tuple<T, T, T>> runs;
    };
    // In the third case {12, 500, 3} lands inside {10, 100, 10}: units 10 and 11 keep 100, and the
    // rest resumes at 15, five units in, so at physical 105 with length 5. Runs join only if both
    // the virtual and the physical side carry on, or if both are holes. The last case shows that
    // an add of length 0 succeeds and stores nothing.
    const Case cases[] = {
        {{{10, 100, 5}, {15, 105, 5}}, {{10, 100, 10}}},
        {{{10, 100, 5}, {15, 200, 5}}, {{10, 100, 5}, {15, 200, 5}}},
        {{{10, 100, 10}, {12, 500, 3}}, {{10, 100, 2}, {12, 500, 3}, {15, 105, 5}}},
        {{{0, 100, 10}, {5, 105, 10}}, {{0, 100, 15}}},
        {{{0, 100, 10}, {20, 200, 10}, {5, 300, 20}}, {{0, 100, 5}, {5, 300, 20}, {25, 205, 5}}},
        {{{0, H, 8}, {8, H, 8}}, {{0, H, 16}}},
        {{{0, H, 8}, {8, 100, 8}}, {{0, H, 8}, {8, 100, 8}}},
        {{{8, 100, 8}, {0, H, 8}}, {{0, H, 8}, {8, 100, 8}}},
        // Same start, shorter: the rest of the old run stays.
        {{{10, 100, 10}, {10, 300, 4}}, {{10, 300, 4}, {14, 104, 6}}},
        // Covering several runs and the gaps between them.
        {{{0, 50, 2}, {4, 60, 2}, {8, 70, 2}, {1, 400, 8}}, {{0, 50, 1}, {1, 400, 8}, {9, 71, 1}}},
        // Filling a gap that joins both neighbours.
        {{{0, 100, 5}, {10, 110, 5}, {5, 105, 5}}, {{0, 100, 15}}},
        {{{0, 100, 5}, {7, 0, 0}}, {{0, 100, 5}}},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        // The test body is itself a template, so inherited names have to be reached through this->
        // or TestFixture.
        typename TestFixture::Mapper m(this->m_mm, TestFixture::Mapper::kNoLimit);
        for (const auto& [v, p, n] : cases[i].adds)
            ASSERT_TRUE(m.AddEntry(v, p, n));
        EXPECT_EQ(TestFixture::Runs(m), cases[i].runs) << "case " << i;
    }
}

TYPED_TEST(RunMapperTest, Lookups) {
    using T = TypeParam;
    constexpr T H = TestFixture::H;
    typename TestFixture::Mapper m(this->m_mm, TestFixture::Mapper::kNoLimit);
    T phys = 0, len = 0, virt = 0;
    // Starting from a nonzero value shows that a failed LookupIndex still writes the index, here 0
    // for an empty list.
    uint64_t index = 7;
    EXPECT_FALSE(m.LookupEntry(0, &phys, &len));
    EXPECT_FALSE(m.IsMapped(0, 100, &virt, &phys, &len));
    EXPECT_FALSE(m.LookupIndex(3, &index));
    EXPECT_EQ(index, 0u);

    ASSERT_TRUE(m.AddEntry(5, 300, 20));
    ASSERT_TRUE(m.AddEntry(40, H, 10));
    ASSERT_TRUE(m.AddEntry(60, 900, 5));
    // Unit 7 lies 2 units into the run 5..24, so the answer is physical 300 + 2 with 20 - 2 units
    // left, while virt gets the start of the run and not the unit asked for.
    EXPECT_TRUE(m.LookupEntry(7, &phys, &len, &index, &virt));
    EXPECT_EQ(phys, 302u);
    EXPECT_EQ(len, 18u);
    EXPECT_EQ(index, 0u);
    EXPECT_EQ(virt, 5u);
    // A stored hole counts as found, unlike the gap at 30. Its physical value stays H at any
    // offset, and only the length shrinks: 50 - 45 = 5.
    EXPECT_TRUE(m.LookupEntry(45, &phys, &len));
    EXPECT_EQ(phys, H);
    EXPECT_EQ(len, 5u);
    EXPECT_FALSE(m.LookupEntry(30, &phys, &len));

    // Both ends of the range are inclusive: 1..3 misses the run that starts at 5, and 1..5 touches
    // it.
    EXPECT_FALSE(m.IsMapped(1, 3, &virt, &phys, &len));
    EXPECT_TRUE(m.IsMapped(1, 5, &virt, &phys, &len));
    EXPECT_EQ(std::make_tuple(virt, phys, len), std::make_tuple(T{5}, T{300}, T{20}));
    // The result is cut at the front to the first unit asked for but not at the back: 10..10 still
    // reports the 15 units up to the end of the run.
    EXPECT_TRUE(m.IsMapped(10, 10, &virt, &phys, &len));
    EXPECT_EQ(std::make_tuple(virt, phys, len), std::make_tuple(T{10}, T{305}, T{15}));
    EXPECT_TRUE(m.IsMapped(30, 40, &virt, &phys, &len));
    EXPECT_EQ(std::make_tuple(virt, phys, len), std::make_tuple(T{40}, H, T{10}));
    // Unit 65 is the first one after the last run, and the outputs may be null.
    EXPECT_FALSE(m.IsMapped(65, 1000, nullptr, nullptr, nullptr));

    // On a miss the index is the place where a run for that unit would go: 0 before the first run,
    // 2 for the gap before 60, and 3, the count, after the last.
    EXPECT_FALSE(m.LookupIndex(3, &index));
    EXPECT_EQ(index, 0u);
    EXPECT_TRUE(m.LookupIndex(62, &index));
    EXPECT_EQ(index, 2u);
    EXPECT_FALSE(m.LookupIndex(55, &index));
    EXPECT_EQ(index, 2u);
    EXPECT_FALSE(m.LookupIndex(65, &index));
    EXPECT_EQ(index, 3u);
    EXPECT_FALSE(m.GetEntry(3, &virt, nullptr, nullptr));
}

// Truncate(u) keeps the units below u. 50 lies past the end and changes nothing, 25 drops the
// second run, and 12 cuts the first to units 10 and 11. Once no run is left the array is given
// back too, whether u equals the first start or lies below it.
TYPED_TEST(RunMapperTest, Truncate) {
    typename TestFixture::Mapper m(this->m_mm, TestFixture::Mapper::kNoLimit);
    ASSERT_TRUE(m.AddEntry(10, 100, 10));
    ASSERT_TRUE(m.AddEntry(30, 200, 10));
    m.Truncate(50);
    EXPECT_EQ(m.Count(), 2u);
    m.Truncate(25);
    EXPECT_EQ(m.Count(), 1u);
    m.Truncate(12);
    using T = TypeParam;
    EXPECT_EQ(TestFixture::Runs(m), (std::vector<std::tuple<T, T, T>>{{10, 100, 2}}));
    m.Truncate(10);
    EXPECT_EQ(m.Count(), 0u);
    EXPECT_EQ(m.Capacity(), 0u);
    ASSERT_TRUE(m.AddEntry(10, 100, 10));
    m.Truncate(3);
    EXPECT_EQ(m.Count(), 0u);
    EXPECT_EQ(m.Capacity(), 0u);
}

TEST(RunMapperGrowth, ArrayGrowsGeometricallyThenInSteps) {
    // The inner scope ends the mapper, which returns its array, before the manager is released.
    auto* mm = new core::TMemMgr(nullptr, 0);
    {
        api::CRunMapperT<unsigned int> m(mm, api::CRunMapperT<unsigned int>::kNoLimit);
        // Gaps of five units keep the runs from merging, so the count equals the number of adds.
        // Capacity is in bytes: 5 runs of 12 take 60 of 64, and the sixth needs 72, which doubles
        // the array to 128.
        for (unsigned i = 0; i < 5; ++i)
            ASSERT_TRUE(m.AddEntry(i * 10, i * 1000, 5));
        EXPECT_EQ(m.Capacity(), 64u);
        ASSERT_TRUE(m.AddEntry(50, 50000, 5));
        EXPECT_EQ(m.Capacity(), 128u);
        for (unsigned i = 6; i < 6000; ++i)
            ASSERT_TRUE(m.AddEntry(i * 10, i * 1000, 5));
        // Past 64 KiB of runs the array grows by 64 KiB at a time.
        EXPECT_EQ(m.Capacity() % 65536, 0u);
        // 6000 runs take 72000 bytes, so a single 64 KiB step is too small and 131072 is the only
        // multiple that passes both checks.
        EXPECT_LT(m.Capacity(), 6000u * 12 + 65536 + 1);
        EXPECT_TRUE(m.PreAllocate(10));
        ASSERT_TRUE(m.PreAllocate(20000));
        EXPECT_EQ(m.Capacity(), 20000u * 12);
        // Twelve bytes times this count does not fit in 64 bits. The request has to fail and not
        // wrap to a small size, and the stored runs stay.
        EXPECT_FALSE(m.PreAllocate(~uint64_t{0} / 4));
        EXPECT_EQ(m.Count(), 6000u);
    }
    mm->Release();
}

TEST(RunMapperGrowth, SizeLimitTrimsAwayFromTheInsertion) {
    auto* mm = new core::TMemMgr(nullptr, 0);
    {
        api::CRunMapperT<unsigned int> m(mm, 48);
        for (unsigned i = 0; i < 4; ++i)
            ASSERT_TRUE(m.AddEntry(i * 10, i * 1000, 5));
        // The limit is exclusive: four runs would take exactly 48 bytes, so one goes. The
        // insertion is at the end, so the run at the front is dropped.
        ASSERT_EQ(m.Count(), 3u);
        unsigned v = 0;
        ASSERT_TRUE(m.GetEntry(0, &v, nullptr, nullptr));
        EXPECT_EQ(v, 10u);
        EXPECT_EQ(m.Capacity(), 48u);
    }
    {
        // A limit below one run still leaves room for the run it stores.
        api::CRunMapperT<unsigned int> m(mm, 8);
        for (unsigned i = 0; i < 10; ++i)
            ASSERT_TRUE(m.AddEntry(i * 10, i * 1000, 5));
        EXPECT_GE(m.Capacity(), m.Count() * 12);
    }
    mm->Release();
}

TEST(RunMapperGrowth, OutOfMemoryKeepsTheListSound) {
    auto* mm = new core::TMemMgr(nullptr, 0);
    auto* lim = new core::TMemMgrLimit(mm, 0);
    {
        api::CRunMapperT<unsigned int> m(lim, api::CRunMapperT<unsigned int>::kNoLimit);
        for (unsigned i = 0; i < 5; ++i)
            ASSERT_TRUE(m.AddEntry(i * 10, i * 1000, 5));
        // The array holds 64 bytes with 60 in use. With no further memory to be had, a sixth run
        // cannot be stored and the add reports failure.
        lim->SetMemoryLimit(lim->GetBytesInUse());
        EXPECT_FALSE(m.AddEntry(100, 7, 5));
        EXPECT_EQ(m.Count(), 5u);
        // Splitting run 0 cuts it and then cannot store the rest.
        EXPECT_FALSE(m.AddEntry(2, 7, 1));
        unsigned v, p, n;
        ASSERT_TRUE(m.GetEntry(0, &v, &p, &n));
        // Units 0 and 1 are what remains of run 0. A failed add may therefore lose old mappings,
        // but those that stay are still right.
        EXPECT_EQ(n, 2u);
        EXPECT_FALSE(m.PreAllocate(100));
        EXPECT_EQ(m.Count(), 5u);
        lim->SetMemoryLimit(~uint64_t{0});
    }
    lim->Release();
    mm->Release();
}

// Random mappings against a per-unit model.
template <class T>
void RandomAgainstModel(api::IMemoryManager* mm, uint64_t limit, uint64_t seed) {
    using Mapper = api::CRunMapperT<T>;
    constexpr T H = Mapper::kHole;
    constexpr uint64_t kUnits = 3000;
    // With a fixed seed and a plain remainder the sequence is the same on every platform, so a
    // failure can be repeated. The standard's distributions do not promise that.
    std::mt19937_64 rng(seed);
    auto below = [&](uint64_t n) { return rng() % n; };
    for (int session = 0; session < 12; ++session) {
        Mapper m(mm, limit);
        std::map<uint64_t, T> model;
        for (int op = 0; op < 5000; ++op) {
            const uint64_t r = below(100);
            // Of 100 draws 70 add, 2 truncate and 28 look something up; the list checks below
            // follow every operation.
            if (r < 70) {
                const T v = static_cast<T>(below(kUnits));
                const T n = static_cast<T>(1 + below(below(4) == 0 ? 300 : 20));
                T p;
                // For unit 0 the subtraction wraps to a key that the model never holds.
                auto before = model.find(v - 1);
                if (below(3) == 0) {
                    p = H;
                } else if (v > 0 && before != model.end() && before->second != H && below(2)) {
                    p = before->second + 1;  // carries on the run before
                } else {
                    p = static_cast<T>(below(100000));
                }
                ASSERT_TRUE(m.AddEntry(v, p, n));
                for (T i = 0; i < n; ++i)
                    model[v + i] = p == H ? H : p + i;
            } else if (r < 72) {
                // Adds reach unit 3298 at most (2999 + 300 - 1), so positions up to 3299 also test
                // the space after the last run.
                const T u = static_cast<T>(below(kUnits + 300));
                m.Truncate(u);
                model.erase(model.lower_bound(u), model.end());
            } else {
                const T u = static_cast<T>(below(kUnits + 300));
                const T last = static_cast<T>(u + below(50));
                T phys = 0, len = 0, virt = 0;
                const auto it = model.find(u);
                const bool held = m.LookupEntry(u, &phys, &len);
                // Without a limit a miss has to mean that the unit is not mapped. With a limit,
                // runs may have been dropped, so only a hit can be checked.
                if (limit == Mapper::kNoLimit) {
                    ASSERT_EQ(held, it != model.end()) << u;
                    bool any = false;
                    for (T i = u; i <= last && !any; ++i)
                        any = model.count(i) != 0;
                    ASSERT_EQ(m.IsMapped(u, last, &virt, &phys, &len), any) << u << "-" << last;
                } else if (held) {
                    ASSERT_NE(it, model.end());
                    ASSERT_EQ(phys, it->second);
                }
                uint64_t index;
                if (m.LookupIndex(u, &index)) {
                    T rv, rn;
                    ASSERT_TRUE(m.GetEntry(index, &rv, nullptr, &rn));
                    // The order matters: the unsigned difference is meaningful only once u >= rv
                    // is known.
                    ASSERT_TRUE(u >= rv && u - rv < rn);
                }
            }
            // Sorted, disjoint, merged where they continue each other, and
            // (now and then, and at the end) every unit held as the model
            // has it.
            const bool units = op % 64 == 0 || op == 4999;
            uint64_t covered = 0;
            for (uint64_t i = 0; i < m.Count(); ++i) {
                T v, p, n;
                ASSERT_TRUE(m.GetEntry(i, &v, &p, &n));
                ASSERT_GT(n, 0u);
                if (i + 1 < m.Count()) {
                    T v2, p2, n2;
                    ASSERT_TRUE(m.GetEntry(i + 1, &v2, &p2, &n2));
                    ASSERT_LE(v + n, v2) << "overlap at run " << i;
                    const bool continues =
                        v + n == v2 && ((p == H && p2 == H) || (p != H && p2 != H && p + n == p2));
                    ASSERT_FALSE(continues) << "unmerged runs at " << i;
                }
                for (T k = 0; units && k < n; ++k) {
                    const auto it = model.find(v + k);
                    if (it == model.end() || it->second != (p == H ? H : T(p + k))) {
                        FAIL() << "unit " << v + k << " held as " << (p == H ? H : T(p + k));
                    }
                }
                covered += n;
            }
            // The runs are disjoint and each of their units is in the model, so an equal total
            // means that no unit of the model is missing.
            if (limit == Mapper::kNoLimit) {
                if (units) {
                    ASSERT_EQ(covered, model.size());
                }
            } else {
                ASSERT_LT(m.Count() * sizeof(typename Mapper::Run), limit);
            }
        }
    }
}

class RunMapperRandom : public MemTest {};

TEST_F(RunMapperRandom, Unlimited32) {
    RandomAgainstModel<unsigned int>(m_mm, ~uint64_t{0}, 11);
}
TEST_F(RunMapperRandom, Unlimited64) {
    RandomAgainstModel<unsigned long long>(m_mm, ~uint64_t{0}, 12);
}
// A bounded cache forgets runs but never holds a wrong one.
TEST_F(RunMapperRandom, Limited32) {
    // Runs must take less than 480 bytes, so at most 39 of 12 bytes are held. The 64-bit test
    // below allows 6 runs of 24 bytes.
    RandomAgainstModel<unsigned int>(m_mm, 12 * 40, 13);
}
TEST_F(RunMapperRandom, Limited64) {
    RandomAgainstModel<unsigned long long>(m_mm, 24 * 7, 14);
}

}  // namespace
