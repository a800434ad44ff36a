// Inputs of the metadata page harness: crafted damage to every kind of
// on-disk offset and length (sealed so that it gets past the checksums, or
// not), and what the harness once stopped on (fuzz/regress), replayed under
// the rules the harness holds every input to.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/mem_mgr.h"
#include "vozd/src/refs/refs3/fuzz/refs3_page_fuzz_input.h"

namespace {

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

struct Patch {
    uint8_t page;
    uint16_t offset;
    std::vector<uint8_t> bytes;
};

std::vector<uint8_t> Input(uint8_t flags, const std::vector<Patch>& patches) {
    std::vector<uint8_t> in{flags};
    for (const Patch& p : patches) {
        in.push_back(p.page);
        in.push_back(uint8_t(p.offset));
        in.push_back(uint8_t(p.offset >> 8));
        in.push_back(uint8_t(p.bytes.size()));
        in.insert(in.end(), p.bytes.begin(), p.bytes.end());
    }
    return in;
}

std::vector<uint8_t> U32(uint32_t v) {
    return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}
std::vector<uint8_t> U16(uint16_t v) {
    return {uint8_t(v), uint8_t(v >> 8)};
}

class Refs3PageFuzzInputs : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        mm = new core::TMemMgr(static_cast<api::IBaseLog*>(nullptr), 0);
        small = new Tree(refs3_page_fuzz::MakeTree(4096));
        large = new Tree(refs3_page_fuzz::MakeTree(65536));
    }
    static void TearDownTestSuite() {
        delete small;
        delete large;
        mm->Release();
    }
    // The rule the input broke, empty when all held.
    static std::string Run(const std::vector<uint8_t>& input) {
        const Tree& tree = !input.empty() && (input[0] & 2) != 0 ? *large : *small;
        const char* broken = refs3_page_fuzz::RunInput(tree, mm, input.data(), input.size());
        return broken != nullptr ? broken : "";
    }
    static core::TMemMgr* mm;
    static Tree* small;
    static Tree* large;
};
core::TMemMgr* Refs3PageFuzzInputs::mm = nullptr;
Tree* Refs3PageFuzzInputs::small = nullptr;
Tree* Refs3PageFuzzInputs::large = nullptr;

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

TEST_F(Refs3PageFuzzInputs, WhatTheHarnessFound) {
    std::vector<std::filesystem::path> paths;
    const std::filesystem::path dir = std::filesystem::path(ORV_TEST_SRCDIR) / "refs3/fuzz/regress";
    if (std::filesystem::is_directory(dir)) {
        for (const auto& e : std::filesystem::directory_iterator(dir)) {
            if (e.is_regular_file()) {
                paths.push_back(e.path());
            }
        }
    }
    std::sort(paths.begin(), paths.end());
    for (const auto& p : paths) {
        SCOPED_TRACE(p.filename().string());
        std::ifstream in(p, std::ios::binary);
        const std::vector<uint8_t> input{std::istreambuf_iterator<char>(in),
                                         std::istreambuf_iterator<char>()};
        EXPECT_EQ(Run(input), "");
    }
}

}  // namespace
