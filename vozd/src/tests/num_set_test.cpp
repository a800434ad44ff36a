#include "vozd/src/num_set.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <utility>
#include <vector>

#include "core/mem_mgr.h"

namespace {

// Every test gets its own manager; whatever a test leaves allocated fails it.
class NumSetTest : public ::testing::Test {
protected:
    void SetUp() override { m_mm = new core::TMemMgr(nullptr, 0); }
    void TearDown() override {
        api::IMemoryManager::MemStat stat{};
        m_mm->GetStat(&stat);
        EXPECT_EQ(stat.bytesInUse, 0u) << "memory left allocated";
        m_mm->Release();
    }
    core::TMemMgr* m_mm = nullptr;
};

template <class T>
std::vector<std::pair<T, T>> Ranges(const VOZD::CNumSetT<T>& s) {
    std::vector<std::pair<T, T>> out;
    T first, count;
    for (bool ok = s.GetFirstRange(&first, &count); ok; ok = s.GetNextRange(&first, &count))
        out.emplace_back(first, count);
    return out;
}

using R = std::vector<std::pair<unsigned, unsigned>>;

TEST_F(NumSetTest, AddMergesRemoveTrimsAndSplits) {
    VOZD::CNumSetT<unsigned> s(m_mm);
    unsigned n = 0, c = 0;
    EXPECT_FALSE(s.GetFirstNumber(&n));
    EXPECT_FALSE(s.GetNextNumber(&n));
    EXPECT_FALSE(s.GetFirstRange(&n, &c));
    ASSERT_TRUE(s.Add(5, 3));
    ASSERT_TRUE(s.Add(8, 2));
    EXPECT_EQ(Ranges(s), (R{{5, 5}}));
    ASSERT_TRUE(s.Add(1, 1));
    EXPECT_EQ(Ranges(s), (R{{1, 1}, {5, 5}}));
    ASSERT_TRUE(s.Remove(6, 2));
    EXPECT_EQ(Ranges(s), (R{{1, 1}, {5, 1}, {8, 2}}));
    ASSERT_TRUE(s.Add(20, 1));
    ASSERT_TRUE(s.Remove(1, 1));
    EXPECT_EQ(s.GetTotalNums(), 4u);
    ASSERT_TRUE(s.Add(6, 2));  // joins 5 and 8..9
    EXPECT_EQ(Ranges(s), (R{{5, 5}, {20, 1}}));
    EXPECT_EQ(s.GetTotalNums(), 6u);
    EXPECT_EQ(s.GetRanges(), 2u);
    // One range swallowing several, touching on both sides.
    ASSERT_TRUE(s.Add(30, 2));
    ASSERT_TRUE(s.Add(40, 2));
    ASSERT_TRUE(s.Add(10, 20));
    EXPECT_EQ(Ranges(s), (R{{5, 27}, {40, 2}}));
    ASSERT_TRUE(s.Remove(0, 100));
    EXPECT_EQ(s.GetRanges(), 0u);
    ASSERT_TRUE(s.Add(7, 0));
    EXPECT_EQ(s.GetRanges(), 0u);

    // A range past the largest number is refused whole.
    ASSERT_TRUE(s.Add(0xFFFFFFF0u, 0x10));
    EXPECT_TRUE(s.Lookup(0xFFFFFFFFu));
    EXPECT_FALSE(s.Add(0xFFFFFFF0u, 0x11));
    EXPECT_FALSE(s.Remove(0xFFFFFFF8u, 0x20));
    EXPECT_EQ(Ranges(s), (R{{0xFFFFFFF0u, 0x10}}));
    ASSERT_TRUE(s.Add(0, 1));
    ASSERT_TRUE(s.Remove(0xFFFFFFFFu, 1));
    EXPECT_EQ(Ranges(s), (R{{0, 1}, {0xFFFFFFF0u, 0xF}}));
}

TEST_F(NumSetTest, IterationAndSetOperations) {
    VOZD::CNumSetT<unsigned long long> a(m_mm), b(m_mm);
    ASSERT_TRUE(a.Add(5, 5));
    ASSERT_TRUE(a.Add(20, 1));
    ASSERT_TRUE(a.Add(1ull << 40, 2));
    std::vector<unsigned long long> nums;
    unsigned long long n;
    for (bool ok = a.GetFirstNumber(&n); ok; ok = a.GetNextNumber(&n))
        nums.push_back(n);
    EXPECT_EQ(nums,
              (std::vector<unsigned long long>{5, 6, 7, 8, 9, 20, 1ull << 40, (1ull << 40) + 1}));
    // A change ends an iteration instead of leaving a cursor on a freed node.
    ASSERT_TRUE(a.GetFirstNumber(&n));
    ASSERT_TRUE(a.Remove(5, 5));
    EXPECT_FALSE(a.GetNextNumber(&n));
    ASSERT_TRUE(a.Add(5, 5));

    ASSERT_TRUE(b.Add(8, 14));  // 8..21
    ASSERT_TRUE(b.Add(100, 1));
    ASSERT_TRUE(a.Add(b));
    EXPECT_EQ(Ranges(a), (std::vector<std::pair<unsigned long long, unsigned long long>>{
                             {5, 17}, {100, 1}, {1ull << 40, 2}}));
    ASSERT_TRUE(b.Remove(9, 2));
    ASSERT_TRUE(a.Remove(b));
    EXPECT_EQ(Ranges(a), (std::vector<std::pair<unsigned long long, unsigned long long>>{
                             {5, 3}, {9, 2}, {1ull << 40, 2}}));
    ASSERT_TRUE(a.Add(a));
    EXPECT_EQ(a.GetRanges(), 3u);
    ASSERT_TRUE(a.Remove(a));
    EXPECT_EQ(a.GetRanges(), 0u);
}

TEST_F(NumSetTest, AllocationFailuresLeaveTheSetAsItWas) {
    auto* lim = new core::TMemMgrLimit(m_mm, 0);
    {
        VOZD::CNumSetT<unsigned> s(lim);
        ASSERT_TRUE(s.Add(10, 10));
        lim->SetMemoryLimit(lim->GetBytesInUse());
        EXPECT_FALSE(s.Add(30, 1));
        EXPECT_FALSE(s.Remove(12, 2));  // a split needs a node
        EXPECT_EQ(Ranges(s), (R{{10, 10}}));
        // Merging and trimming need none.
        EXPECT_TRUE(s.Add(20, 5));
        EXPECT_TRUE(s.Remove(10, 2));
        EXPECT_EQ(Ranges(s), (R{{12, 13}}));
        lim->SetMemoryLimit(~uint64_t{0});
    }
    lim->Release();
}

// Random adds, removes and lookups against std::set, for both widths; the
// ranges must be exactly the runs of the model (sorted, disjoint and never
// adjacent).
template <class T>
void AgainstStdSet(api::IMemoryManager* mm, uint64_t seed, T base) {
    std::mt19937_64 rng(seed);
    auto below = [&](uint64_t n) { return static_cast<T>(rng() % n); };
    VOZD::CNumSetT<T> s(mm);
    VOZD::CNumSetT<T> other(mm);
    std::set<T> model;
    constexpr uint64_t kDomain = 5000;
    auto check = [&]() {
        std::vector<std::pair<T, T>> expect;
        for (const T v : model) {
            if (!expect.empty() && expect.back().first + expect.back().second == v) {
                ++expect.back().second;
            } else {
                expect.emplace_back(v, 1);
            }
        }
        ASSERT_EQ(Ranges(s), expect);
        ASSERT_EQ(s.GetRanges(), expect.size());
        ASSERT_EQ(s.GetTotalNums(), static_cast<T>(model.size()));
        std::vector<T> nums;
        T n;
        for (bool ok = s.GetFirstNumber(&n); ok; ok = s.GetNextNumber(&n))
            nums.push_back(n);
        ASSERT_EQ(nums, std::vector<T>(model.begin(), model.end()));
    };
    for (int op = 0; op < 100000; ++op) {
        const uint64_t r = rng() % 100;
        const T f = static_cast<T>(base + below(kDomain));
        const T c = below(8) == 0 ? below(300) : below(6);
        if (r < 45) {
            ASSERT_TRUE(s.Add(f, c));
            for (T i = 0; i < c; ++i)
                model.insert(static_cast<T>(f + i));
        } else if (r < 80) {
            ASSERT_TRUE(s.Remove(f, c));
            for (T i = 0; i < c; ++i)
                model.erase(static_cast<T>(f + i));
        } else if (r < 82) {
            // A set operation with a small random set.
            other.RemoveAll();
            std::set<T> o;
            for (int k = 0; k < 4; ++k) {
                const T of = static_cast<T>(base + below(kDomain));
                const T oc = below(40);
                ASSERT_TRUE(other.Add(of, oc));
                for (T i = 0; i < oc; ++i)
                    o.insert(static_cast<T>(of + i));
            }
            if (r == 80) {
                ASSERT_TRUE(s.Add(other));
                model.insert(o.begin(), o.end());
            } else {
                ASSERT_TRUE(s.Remove(other));
                for (const T v : o)
                    model.erase(v);
            }
        } else {
            ASSERT_EQ(s.Lookup(f), model.count(f) != 0) << f;
        }
        if (op % 2500 == 0)
            check();
    }
    check();
    // Ascending appends land at the end.
    s.RemoveAll();
    model.clear();
    for (T i = 0; i < 2000; ++i) {
        ASSERT_TRUE(s.Add(static_cast<T>(base + i * 3), 2));
        model.insert(static_cast<T>(base + i * 3));
        model.insert(static_cast<T>(base + i * 3 + 1));
    }
    check();
}

TEST_F(NumSetTest, RandomAgainstStdSet32) {
    AgainstStdSet<unsigned>(m_mm, 1, 0);
}
TEST_F(NumSetTest, RandomAgainstStdSet32AtTheTop) {
    AgainstStdSet<unsigned>(m_mm, 2, 0xFFFFFFFFu - 6000);
}
TEST_F(NumSetTest, RandomAgainstStdSet64) {
    AgainstStdSet<unsigned long long>(m_mm, 3, 0xFFFFFFFF00000000ull);
}

}  // namespace
