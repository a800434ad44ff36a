// The budget policy of the run list and the operations the drivers add:
// TrimHead, GetTotal, Clone, Swap, IsEquivalent and Trace.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <tuple>
#include <vector>

#include "test_support.h"
#include "vozd/api/run_mapper.h"

namespace {

using namespace vozd_test;

// Each tuple is first virtual unit, first physical unit and length, in the order AddEntry takes
// them.
template <class T>
using Runs = std::vector<std::tuple<T, T, T>>;

// Copies the list out in index order, so that a snapshot can be compared after the list has
// changed.
template <class T>
Runs<T> RunsOf(const api::CRunMapperT<T>& m) {
    Runs<T> out;
    for (uint64_t i = 0; i < m.Count(); ++i) {
        T v, p, n;
        EXPECT_TRUE(m.GetEntry(i, &v, &p, &n));
        out.emplace_back(v, p, n);
    }
    return out;
}

template <class T>
class RunBudgetTest : public MemTest {
protected:
    using Mapper = api::CRunMapperT<T>;
    // Size of one stored run: 12 bytes for the 32-bit type and 24 for the 64-bit one. Budgets are
    // written as multiples of it, so both widths hold the same number of runs.
    static constexpr uint64_t kRec = sizeof(typename Mapper::Run);
};

using Widths = ::testing::Types<unsigned int, unsigned long long>;
TYPED_TEST_SUITE(RunBudgetTest, Widths);

TYPED_TEST(RunBudgetTest, TrimHeadKeepsTheNewestRunsWithinHalfTheBudget) {
    using T = TypeParam;
    using Mapper = typename TestFixture::Mapper;
    constexpr uint64_t kRec = TestFixture::kRec;
    // Half the budget rounded down to a power of two holds `keep` runs.
    const uint64_t budget = 20 * kRec;
    // 240 bytes: 64 / 12; 480 bytes: 128 / 24.
    const uint64_t keepRuns = 5;
    Mapper m(this->m_mm, budget, api::RunBound::kBudget);
    m.TrimHead();  // no array yet
    EXPECT_EQ(m.Capacity(), 0u);
    // Each run covers 5 of every 10 units; the gaps keep neighbours from merging, so the count
    // equals the number of calls.
    for (T i = 0; i < 9; ++i)
        ASSERT_TRUE(m.AddEntry(i * 10, 1000 + i * 100, 5));
    m.TrimHead();  // 9 runs: below half the budget
    EXPECT_EQ(m.Count(), 9u);
    // The tenth run reaches half the budget exactly, 120 of 240 bytes or 240 of 480, and that is
    // enough for TrimHead to act.
    ASSERT_TRUE(m.AddEntry(90, 1900, 5));
    const Runs<T> before = RunsOf(m);
    m.TrimHead();
    ASSERT_EQ(m.Count(), keepRuns);
    // The survivors are the tail of the old list, unchanged and in the same order.
    EXPECT_EQ(RunsOf(m), Runs<T>(before.end() - keepRuns, before.end()));
    m.TrimHead();  // now below half: stays
    EXPECT_EQ(m.Count(), keepRuns);

    // Without a budget TrimHead does nothing.
    Mapper free(this->m_mm, Mapper::kNoBudget, api::RunBound::kBudget);
    for (T i = 0; i < 100; ++i)
        ASSERT_TRUE(free.AddEntry(i * 10, i * 100, 5));
    free.TrimHead();
    EXPECT_EQ(free.Count(), 100u);
}

// Under a budget that is not reached, updates and lookups are those of the
// unbounded list.
TYPED_TEST(RunBudgetTest, UpdatesUnderABudgetMatchTheUnboundedList) {
    using T = TypeParam;
    using Mapper = typename TestFixture::Mapper;
    constexpr T H = Mapper::kHole;
    struct Case {
        Runs<T> adds;
        Runs<T> runs;
    };
    // In turn: a mapping that continues the last one merges with it; one inside a run splits it,
    // the rest resuming at 105 because five units are skipped; adjoining holes merge; and one laid
    // across two runs shortens both, the second resuming at 25 with 205.
    const Case cases[] = {
        {{{0, 100, 10}, {10, 110, 5}}, {{0, 100, 15}}},
        {{{0, 100, 10}, {3, 500, 2}}, {{0, 100, 3}, {3, 500, 2}, {5, 105, 5}}},
        {{{0, H, 10}, {10, H, 10}}, {{0, H, 20}}},
        {{{0, 100, 10}, {20, 200, 10}, {5, 300, 20}}, {{0, 100, 5}, {5, 300, 20}, {25, 205, 5}}},
    };
    for (const Case& c : cases) {
        Mapper m(this->m_mm, 1024, api::RunBound::kBudget);
        for (const auto& [v, p, n] : c.adds)
            ASSERT_TRUE(m.AddEntry(v, p, n));
        EXPECT_EQ(RunsOf(m), c.runs);
    }
    Mapper m(this->m_mm, 1024, api::RunBound::kBudget);
    ASSERT_TRUE(m.AddEntry(0, 100, 10));
    ASSERT_TRUE(m.AddEntry(20, 200, 5));
    T v = 0, p = 0, n = 0;
    // Unit 12 lies in the gap from 10 to 19. LookupEntry fails there, while IsMapped looks on
    // through the range and reports the run at 20, if the range reaches it.
    EXPECT_FALSE(m.LookupEntry(12, &p, &n));
    ASSERT_TRUE(m.IsMapped(12, 30, &v, &p, &n));
    EXPECT_EQ(std::make_tuple(v, p, n), std::make_tuple(T{20}, T{200}, T{5}));
    EXPECT_FALSE(m.IsMapped(12, 19, &v, &p, &n));
    // The total is the end of the last run, 20 + 5, with the gap included, not the 15 units that
    // are mapped.
    EXPECT_EQ(m.GetTotal(), 25u);
    // Cuts the first run from ten units to three and drops the one at 20 altogether.
    m.Truncate(3);
    EXPECT_EQ(RunsOf(m), (Runs<T>{{0, 100, 3}}));
    // Truncating to nothing also gives the array back, not just the runs.
    m.Truncate(0);
    EXPECT_EQ(m.Capacity(), 0u);
}

// The array never grows past the budget: an insertion that would pass it
// first drops the oldest runs.
TYPED_TEST(RunBudgetTest, GrowthStopsAtTheBudget) {
    using T = TypeParam;
    using Mapper = typename TestFixture::Mapper;
    constexpr uint64_t kRec = TestFixture::kRec;
    // Covers a budget smaller than one run, exactly one run, and sizes that are not a whole number
    // of runs.
    for (const uint64_t budget : {uint64_t{1}, kRec, 2 * kRec + 1, 20 * kRec, uint64_t{1000}}) {
        Mapper m(this->m_mm, budget, api::RunBound::kBudget);
        for (T i = 0; i < 1000; ++i) {
            ASSERT_TRUE(m.AddEntry(i * 10, 5000 + i * 7, 3));
            // One run is kept even when the budget is smaller than a run, hence the larger of the
            // two.
            ASSERT_LE(m.Capacity(), std::max(budget, kRec)) << budget;
            T phys, len;
            // The run just added is always held.
            ASSERT_TRUE(m.LookupEntry(i * 10 + 1, &phys, &len)) << budget << " " << i;
            EXPECT_EQ(phys, 5000 + i * 7 + 1);
        }
        EXPECT_GE(m.Count(), 1u);
    }
    // The limit policy keeps its own rule: a third goes on a full insert.
    Mapper lim(this->m_mm, 48 / 12 * kRec);
    for (T i = 0; i < 4; ++i)
        ASSERT_TRUE(lim.AddEntry(i * 10, i * 1000, 5));
    EXPECT_EQ(lim.Count(), 3u);
}

// Random mappings, trims and truncations against a per-unit model: whatever
// the list holds is what the model has, the list stays sorted, disjoint and
// merged, and its bytes stay within the budget.
template <class T>
void BudgetAgainstModel(api::IMemoryManager* mm, uint64_t budget, uint64_t seed) {
    using Mapper = api::CRunMapperT<T>;
    constexpr T H = Mapper::kHole;
    constexpr uint64_t kRec = sizeof(typename Mapper::Run);
    constexpr uint64_t kUnits = 4000;
    std::mt19937_64 rng(seed);
    // n must not be zero, as it is the divisor.
    auto below = [&](uint64_t n) { return rng() % n; };
    size_t trims = 0;
    for (int session = 0; session < 8; ++session) {
        Mapper m(mm, budget, api::RunBound::kBudget);
        // The model has no budget and forgets nothing but truncated units. The list may therefore
        // hold less than the model, but never something different.
        std::map<uint64_t, T> model;
        for (int op = 0; op < 4000; ++op) {
            const uint64_t r = below(100);
            // Out of 100 draws, 75 add a mapping, 3 truncate, 7 trim and 15 look a unit up.
            if (r < 75) {
                const T v = static_cast<T>(below(kUnits));
                // Most mappings are 1 to 12 units long and a quarter are drawn from up to 200, so
                // that some cover several older runs at once.
                const T n = static_cast<T>(1 + below(below(4) == 0 ? 200 : 12));
                const T p = below(4) == 0 ? H : static_cast<T>(below(1000000));
                ASSERT_TRUE(m.AddEntry(v, p, n));
                // Every unit of a hole has the same value, while the units of a real mapping count
                // up from p.
                for (T i = 0; i < n; ++i)
                    model[v + i] = p == H ? H : p + i;
                // The mapping just added survives its own insertion whole.
                T phys, len;
                ASSERT_TRUE(m.LookupEntry(v, &phys, &len));
                ASSERT_EQ(phys, p);
                // The run found may be longer than n, because it can have merged with what follows
                // it.
                ASSERT_GE(len, n);
            } else if (r < 78) {
                const T u = static_cast<T>(below(kUnits + 200));
                m.Truncate(u);
                // The model is cut at the same unit; u may lie past the end, and then nothing
                // goes.
                model.erase(model.lower_bound(u), model.end());
            } else if (r < 85) {
                const Runs<T> before = RunsOf(m);
                m.TrimHead();
                const Runs<T> after = RunsOf(m);
                // Checked first, because the comparison below steps back from the end of before by
                // the size of after.
                ASSERT_LE(after.size(), before.size());
                ASSERT_TRUE(std::equal(after.begin(), after.end(),
                                       before.end() - static_cast<ptrdiff_t>(after.size())));
                // Trimming starts once the runs fill half the budget and must leave at most half;
                // below that, nothing may go.
                if (before.size() * kRec >= budget / 2) {
                    ASSERT_LE(after.size() * kRec, budget / 2);
                    trims += after.size() != before.size();
                } else {
                    ASSERT_EQ(after.size(), before.size());
                }
            } else {
                const T u = static_cast<T>(below(kUnits + 200));
                T phys = 0, len = 0;
                // A miss proves nothing, since the run may have been dropped for the budget; only
                // a hit is compared.
                if (m.LookupEntry(u, &phys, &len)) {
                    const auto it = model.find(u);
                    ASSERT_NE(it, model.end()) << u;
                    ASSERT_EQ(phys, it->second) << u;
                }
            }
            ASSERT_LE(m.Count() * kRec, std::max(budget, kRec));
            ASSERT_LE(m.Capacity(), std::max(budget, kRec));
            // Comparing unit by unit is slow, so it is done on every 50th operation and on the
            // last; the order and merge checks run after each one.
            const bool units = op % 50 == 0 || op == 3999;
            for (uint64_t i = 0; i < m.Count(); ++i) {
                T v, p, n;
                ASSERT_TRUE(m.GetEntry(i, &v, &p, &n));
                ASSERT_GT(n, 0u);
                if (i + 1 < m.Count()) {
                    T v2, p2, n2;
                    ASSERT_TRUE(m.GetEntry(i + 1, &v2, &p2, &n2));
                    ASSERT_LE(v + n, v2);
                    // Two runs that touch must differ in kind or be physically apart, otherwise
                    // they should have been stored as one.
                    ASSERT_FALSE(v + n == v2 &&
                                 ((p == H && p2 == H) || (p != H && p2 != H && p + n == p2)));
                }
                for (T k = 0; units && k < n; ++k) {
                    const auto it = model.find(v + k);
                    ASSERT_TRUE(it != model.end() && it->second == (p == H ? H : T(p + k)))
                        << "unit " << v + k;
                }
            }
        }
    }
    // A budget below four runs holds a single update, so TrimHead never
    // finds enough to trim.
    if (budget >= 4 * kRec) {
        // Makes sure that trimming really took place, so the checks on it were not passed over.
        EXPECT_GT(trims, 0u);
    }
}

// An untyped fixture for the tests that choose their own integer width and budget.
class RunBudgetRandom : public MemTest {};

TEST_F(RunBudgetRandom, Budget32) {
    // 768 bytes, exactly 64 runs of 12 bytes.
    BudgetAgainstModel<unsigned int>(m_mm, 12 * 64, 21);
}
TEST_F(RunBudgetRandom, Budget64) {
    // 40 runs of 24 bytes and 5 bytes over, so the budget is no whole number of runs.
    BudgetAgainstModel<unsigned long long>(m_mm, 24 * 40 + 5, 22);
}
TEST_F(RunBudgetRandom, TinyBudget) {
    // Room for two runs of 12 bytes with 6 bytes over, so old runs are dropped all the time.
    BudgetAgainstModel<unsigned int>(m_mm, 30, 23);
}

TYPED_TEST(RunBudgetTest, TotalCloneSwapAndEquivalence) {
    using T = TypeParam;
    using Mapper = typename TestFixture::Mapper;
    constexpr T H = Mapper::kHole;
    Mapper a(this->m_mm, Mapper::kNoLimit);
    EXPECT_EQ(a.GetTotal(), 0u);
    ASSERT_TRUE(a.AddEntry(0, 100, 10));
    ASSERT_TRUE(a.AddEntry(20, 200, 5));
    ASSERT_TRUE(a.AddEntry(30, H, 4));
    // The last run ends at 30 + 4; a hole counts like any other run.
    EXPECT_EQ(a.GetTotal(), 34u);
    EXPECT_EQ(Mapper::GetMinBytesToStore(5), 5 * 3 * TestFixture::kRec);

    // b starts with another bound and policy, so the checks after Clone show that both are taken
    // over from a.
    Mapper b(this->m_mm, 4096, api::RunBound::kBudget);
    EXPECT_FALSE(b.IsEquivalent(a));
    ASSERT_TRUE(b.Clone(a));
    EXPECT_TRUE(b.IsEquivalent(a));
    EXPECT_EQ(b.Capacity(), a.Capacity());
    EXPECT_EQ(b.Bound(), a.Bound());
    EXPECT_EQ(b.Policy(), api::RunBound::kLimit);
    // Unit 22 lies inside the run from 20 to 24, so this splits it and the lists no longer match.
    ASSERT_TRUE(b.AddEntry(22, 900, 1));
    EXPECT_FALSE(b.IsEquivalent(a));
    // Same capacity: copied in place.
    ASSERT_TRUE(b.Clone(a));
    EXPECT_EQ(RunsOf(b), RunsOf(a));
    // Cloning a list onto itself must leave its runs intact.
    ASSERT_TRUE(b.Clone(b));
    EXPECT_EQ(RunsOf(b), RunsOf(a));

    Mapper empty(this->m_mm, 77, api::RunBound::kBudget);
    // Cloning an empty list releases the old array and still takes over the bound.
    ASSERT_TRUE(b.Clone(empty));
    EXPECT_EQ(b.Count(), 0u);
    EXPECT_EQ(b.Capacity(), 0u);
    EXPECT_EQ(b.Bound(), 77u);
    EXPECT_TRUE(b.IsEquivalent(empty));

    // Swap exchanges the lists whole, arrays with their managers.
    core::TMemMgr* other = new core::TMemMgr(nullptr, 0);
    {
        // c lives in its own block so that it is destroyed, along with the array it got from a,
        // before the other manager is examined.
        Mapper c(other, 500, api::RunBound::kBudget);
        ASSERT_TRUE(c.AddEntry(7, 70, 1));
        const Runs<T> ra = RunsOf(a), rc = RunsOf(c);
        a.Swap(c);
        EXPECT_EQ(RunsOf(a), rc);
        EXPECT_EQ(RunsOf(c), ra);
        EXPECT_EQ(a.Bound(), 500u);
        EXPECT_EQ(a.Policy(), api::RunBound::kBudget);
        EXPECT_EQ(c.Bound(), Mapper::kNoLimit);
        // Growing each after the swap frees the old arrays through the
        // managers they came from (the leak checks below would see a mix).
        for (T i = 0; i < 40; ++i) {
            ASSERT_TRUE(a.AddEntry(100 + i * 3, i, 1));
            ASSERT_TRUE(c.AddEntry(100 + i * 3, i, 1));
        }
    }
    // a's array came from the other manager; emptying a returns it there.
    a.Truncate(0);
    api::IMemoryManager::MemStat stat{};
    other->GetStat(&stat);
    EXPECT_EQ(stat.bytesInUse, 0u);
    other->Release();
}

TEST_F(RunBudgetRandom, CloneOutOfMemoryLeavesTheListAlone) {
    core::TMemMgrLimit* lim = Limited(~uint64_t{0});
    {
        api::CRunMapperT<unsigned int> a(m_mm, api::CRunMapperT<unsigned int>::kNoLimit);
        for (unsigned i = 0; i < 20; ++i)
            ASSERT_TRUE(a.AddEntry(i * 4, i * 100, 2));
        api::CRunMapperT<unsigned int> b(lim, 1000, api::RunBound::kBudget);
        ASSERT_TRUE(b.AddEntry(1, 2, 3));
        // With the limit at what is already in use, the next allocation from this manager fails.
        // The snapshot below is a std::vector and does not draw on it.
        lim->SetMemoryLimit(lim->GetBytesInUse());
        const auto before = RunsOf(b);
        EXPECT_FALSE(b.Clone(a));
        EXPECT_EQ(RunsOf(b), before);
        EXPECT_EQ(b.Bound(), 1000u);
        lim->SetMemoryLimit(~uint64_t{0});
        // The same call succeeds once the limit is lifted, so the failed attempt left b usable.
        EXPECT_TRUE(b.Clone(a));
        EXPECT_TRUE(b.IsEquivalent(a));
    }
    // Both lists are gone by now; b gives its array back to this manager when the block ends.
    lim->Release();
}

TYPED_TEST(RunBudgetTest, TraceWritesOneLinePerRun) {
    using T = TypeParam;
    using Mapper = typename TestFixture::Mapper;
    CaptureLog cap;
    Mapper m(this->m_mm, Mapper::kNoLimit);
    // An empty list still writes the heading, and a null log writes nothing. That is why the
    // expected text has two headings, the second belonging to the filled list.
    m.Trace(cap.log);
    m.Trace(nullptr);
    ASSERT_TRUE(m.AddEntry(0x10, 0xABC, 0x20));
    ASSERT_TRUE(m.AddEntry(0x40, Mapper::kHole, 2));
    m.Trace(cap.log);
    std::vector<std::string> lines;
    for (const Record& r : cap.stream.records) {
        // Only the low byte of the type is compared; other bits may be set.
        EXPECT_EQ(r.type & 0xFF, api::kLogTrace);
        lines.push_back(r.text);
    }
    // The hole value has all bits set, so it prints with 8 or 16 digits depending on the type,
    // while the small values are padded to 8 in both.
    const std::string hole = sizeof(T) == 4 ? "0xffffffff" : "0xffffffffffffffff";
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "#        VCN        LCN      LEN",
                         "#        VCN        LCN      LEN",
                         "0000 0x00000010 0x00000abc 0x00000020",
                         "0001 0x00000040 " + hole + " 0x00000002",
                     }));
}

}  // namespace
