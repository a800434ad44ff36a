#include "vozd/src/qsort_ex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <utility>
#include <vector>

namespace {

// Keys with a parallel array of tags and a log of every comparison.
struct Items {
    std::vector<int> keys;
    std::vector<int> tags;
    std::vector<std::pair<size_t, size_t>> compares;
    size_t swaps = 0;
};

int Compare(size_t a, size_t b, void* context) {
    auto* items = static_cast<Items*>(context);
    items->compares.emplace_back(a, b);
    const int x = items->keys[a];
    const int y = items->keys[b];
    return x < y ? -1 : (x > y ? 1 : 0);
}

void Swap(size_t a, size_t b, void* context) {
    auto* items = static_cast<Items*>(context);
    EXPECT_NE(a, b);
    std::swap(items->keys[a], items->keys[b]);
    std::swap(items->tags[a], items->tags[b]);
    ++items->swaps;
}

Items Make(const std::vector<int>& keys) {
    Items items;
    items.keys = keys;
    for (size_t i = 0; i < keys.size(); ++i)
        items.tags.push_back(keys[i]);
    return items;
}

// Sorted keys, each still beside its own tag.
void ExpectSorted(const Items& items) {
    EXPECT_TRUE(std::is_sorted(items.keys.begin(), items.keys.end()));
    for (size_t i = 0; i < items.keys.size(); ++i)
        ASSERT_EQ(items.tags[i], items.keys[i]) << i;
}

TEST(QsortEx, ShapesAndSizes) {
    std::mt19937 rng(7);
    for (size_t n : {0, 1, 2, 3, 7, 8, 9, 10, 31, 100, 1000, 20000}) {
        std::vector<std::vector<int>> shapes(6, std::vector<int>(n));
        for (size_t i = 0; i < n; ++i) {
            shapes[0][i] = int(rng() % 1000000);    // random
            shapes[1][i] = int(i);                  // sorted
            shapes[2][i] = int(n - i);              // reversed
            shapes[3][i] = 5;                       // all equal
            shapes[4][i] = int(rng() % 3);          // few keys
            shapes[5][i] = int(i % 2 ? i : n - i);  // organ pipe
        }
        for (const auto& keys : shapes) {
            Items items = Make(keys);
            VOZD::QsortEx(items.keys.size(), Compare, Swap, &items);
            ExpectSorted(items);
            std::vector<int> want = keys;
            std::sort(want.begin(), want.end());
            EXPECT_EQ(items.keys, want) << n;
        }
    }
}

// Eight items: the selection pass alone (each round compares the rest with
// the largest so far, left to right, from item 1 against item 0).
TEST(QsortEx, EightItemsOnlySelect) {
    Items items = Make({5, 3, 8, 1, 9, 2, 7, 4});
    VOZD::QsortEx(8, Compare, Swap, &items);
    ExpectSorted(items);
    ASSERT_EQ(items.compares.size(), 7u + 6 + 5 + 4 + 3 + 2 + 1);
    EXPECT_EQ(items.compares[0], std::make_pair(size_t{1}, size_t{0}));
    for (const auto& c : items.compares)
        EXPECT_LT(c.first, 8u);
}

// Nine items: the median of three (first, middle, last) comes first.
TEST(QsortEx, NineItemsPartition) {
    Items items = Make({5, 3, 8, 1, 9, 2, 7, 4, 6});
    VOZD::QsortEx(9, Compare, Swap, &items);
    ExpectSorted(items);
    ASSERT_GE(items.compares.size(), 3u);
    EXPECT_EQ(items.compares[0], std::make_pair(size_t{0}, size_t{4}));
    EXPECT_EQ(items.compares[1], std::make_pair(size_t{0}, size_t{8}));
    EXPECT_EQ(items.compares[2], std::make_pair(size_t{4}, size_t{8}));
}

}  // namespace
