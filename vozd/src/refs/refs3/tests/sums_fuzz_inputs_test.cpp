// Inputs of the metadata page harness: crafted damage to every kind of
// on-disk offset and length (sealed so that it gets past the checksums, or
// not), and what the harness once stopped on (fuzz/regress), replayed under
// the rules the harness holds every input to.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "vozd/src/refs/refs3/fuzz/refs3_page_fuzz_input.h"
#include "vozd/src/refs/refs3/tests/fuzz_inputs_kit.h"

namespace {

using refs3_fuzz_test::Input;
using refs3_fuzz_test::Patch;
using refs3_fuzz_test::U16;
using refs3_fuzz_test::U32;
using refs3_page_fuzz::Tree;

// Page indexes of the harness's tree: leaves 0-2 under inner 3, 4-6 under 7,
// 8-10 under 11; the root is 12.
constexpr uint8_t kLeaf = 0;
constexpr uint8_t kInner = 3;
constexpr uint8_t kRoot = 12;
// Offsets in a child page (header 80, header-offset word, bucket at 88) and
// in the root page (index root at 80, bucket at 120).
constexpr uint16_t kChildBucket = 88;
constexpr uint16_t kRootBucket = 120;

struct PageHarness {
    using State = Tree;
    static State Make(core::TMemMgr*, uint32_t clusterSize) {
        return refs3_page_fuzz::MakeTree(clusterSize);
    }
    static const char* Run(const State& tree, core::TMemMgr* mm, const uint8_t* data, size_t size) {
        return refs3_page_fuzz::RunInput(tree, mm, data, size);
    }
};

class Refs3PageFuzzInputs : public refs3_fuzz_test::HarnessInputs<PageHarness> {};

TEST_F(Refs3PageFuzzInputs, TheTreeIsWhole) {
    for (const Tree* tree : {small, large}) {
        ASSERT_TRUE(tree->ok);
        EXPECT_EQ(tree->pages.size(), 13u);
        EXPECT_EQ(tree->keys.size(), 54u);
    }
    // Nothing patched: every row found, both enumerations whole.
    EXPECT_EQ(Run({0}), "");
    EXPECT_EQ(Run({1}), "");
    EXPECT_EQ(Run({2}), "");
    EXPECT_EQ(Run({}), "");
}

TEST_F(Refs3PageFuzzInputs, CraftedDamage) {
    struct Case {
        const char* what;
        std::vector<Patch> patches;
    };
    const Case cases[] = {
        {"page signature", {{kLeaf, 0, U32(0x12345678)}}},
        {"page tuple", {{kInner, 0x20, U32(7)}}},
        {"page version", {{kRoot, 4, {3}}}},
        {"volume signature", {{kLeaf, 0x0C, U32(1)}}},
        {"bucket header offset word", {{kLeaf, 80, U32(0xFFFF)}}},
        {"key count", {{kLeaf, kChildBucket + 0x14, U32(0xFFFFFFFF)}}},
        {"key index offset", {{kInner, kChildBucket + 0x10, U32(0xFFFFFFF0)}}},
        {"bucket length", {{kLeaf, kChildBucket + 0x20, U32(0x7FFFFFFF)}}},
        {"entry start", {{kLeaf, kChildBucket, U32(3)}}},
        {"entry key offset", {{kLeaf, kChildBucket + 40 + 4, U16(0xFFF0)}}},
        {"entry key length", {{kLeaf, kChildBucket + 40 + 6, U16(0xFFFF)}}},
        {"entry data offset", {{kLeaf, kChildBucket + 40 + 10, U16(0xFFF8)}}},
        {"entry data length", {{kLeaf, kChildBucket + 40 + 12, U32(0xFFFFFFFF)}}},
        {"entry length", {{kInner, kChildBucket + 40, U32(0)}}},
        {"compact flag on an inner entry", {{kInner, kChildBucket + 40 + 8, U16(0x40)}}},
        {"slot pointing outside", {{kLeaf, 16384 - 4, U32(0xFFFF)}}},
        {"child tuple", {{kInner, kChildBucket + 40 + 24, U32(0x7FFFFFF)}}},
        {"child blob length", {{kRoot, kRootBucket + 40 + 24 + 0x24, U32(0xFFFFFFF0)}}},
        {"child blob offset", {{kRoot, kRootBucket + 40 + 24 + 0x23, {0xFF}}}},
        {"child blob type", {{kRoot, kRootBucket + 40 + 24 + 0x22, {9}}}},
        {"index root length", {{kRoot, 80, U32(0xFFFFFF)}}},
        {"index root data offset", {{kRoot, 84, U16(0xFFFF)}}},
        {"index root schema word", {{kRoot, 80 + 0x0C, U32(0xDEAD)}}},
        {"root level", {{kRoot, kRootBucket + 0x0C, {0}}}},
        {"leaf claims a level", {{kLeaf, kChildBucket + 0x0C, {5}}}},
        {"leaf claims inner", {{kLeaf, kChildBucket + 0x0D, {1}}}},
        {"end entry dropped", {{kInner, kChildBucket + 40 + 2 * 72 + 8, U16(0)}}},
        {"several at once",
         {{kLeaf, kChildBucket + 0x14, U32(2)},
          {kInner, kChildBucket + 0x14, U32(1)},
          {kRoot, kRootBucket + 0x14, U32(5)}}},
    };
    for (const Case& c : cases) {
        for (const uint8_t flags : {0, 1, 2, 3}) {
            SCOPED_TRACE(testing::Message() << c.what << " flags " << int(flags));
            EXPECT_EQ(Run(Input(flags, c.patches)), "");
        }
    }
}

// The record reader both harnesses share: offsets little-endian, a record
// cut at the input's end, the record cap, and a harness that takes fewer
// bytes than a record holds reading the next record behind what it took.
TEST(Refs3FuzzRecords, RecordsAndTheirBounds) {
    struct Seen {
        uint8_t target;
        uint16_t offset;
        size_t length;
        uint8_t first;
        bool operator==(const Seen&) const = default;
    };
    struct Case {
        const char* what;
        std::vector<uint8_t> input;
        size_t take;  // the most bytes the harness takes of a record
        uint32_t most;
        std::vector<Seen> want;
    };
    const Case cases[] = {
        {"none", {3}, 255, 64, {}},
        {"a record head without all its bytes",
         {0, 7, 0x34, 0x12, 200, 0xAB},
         255,
         64,
         {{7, 0x1234, 1, 0xAB}}},
        {"a short head", {0, 1, 2, 3}, 255, 64, {}},
        {"two records",
         {1, 1, 2, 0, 1, 0xA1, 2, 3, 0, 2, 0xB1, 0xB2},
         255,
         64,
         {{1, 2, 1, 0xA1}, {2, 3, 2, 0xB1}}},
        {"the cap", {1, 1, 2, 0, 1, 0xA1, 2, 3, 0, 2, 0xB1, 0xB2}, 255, 1, {{1, 2, 1, 0xA1}}},
        {"a record taken in part",
         {1, 5, 0, 0, 5, 9, 6, 0, 0, 0},
         1,
         64,
         {{5, 0, 5, 9}, {6, 0, 0, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Seen> seen;
        refs3_fuzz_common::ForEachPatch(
            c.input.data(), c.input.size(), c.most, [&](const refs3_fuzz_common::PatchRecord& r) {
                seen.push_back(
                    {r.target, r.offset, r.length, r.length != 0 ? r.bytes[0] : uint8_t{0}});
                return std::min(r.length, c.take);
            });
        EXPECT_TRUE(seen == c.want) << seen.size() << " records";
    }
}

TEST_F(Refs3PageFuzzInputs, WhatTheHarnessFound) {
    for (const auto& [name, input] : refs3_fuzz_test::SavedInputs(
             std::filesystem::path(ORV_TEST_SRCDIR) / "refs3/fuzz/regress")) {
        SCOPED_TRACE(name);
        EXPECT_EQ(Run(input), "");
    }
}

}  // namespace
