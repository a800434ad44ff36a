// Inputs of the volume image harness: the image as made, crafted damage to
// the superblocks, the checkpoint records and the global tables' root
// pages (sealed so that it gets past the checksums, or not), and what the
// harness once stopped on (fuzz/regress-volume), replayed under the rules
// the harness holds every input to.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/mem_mgr.h"
#include "vozd/src/refs/refs3/fuzz/refs3_fuzz_input.h"

namespace {

using refs3_fuzz::Image;

struct Patch {
    uint8_t region;
    uint16_t offset;
    std::vector<uint8_t> bytes;
};

std::vector<uint8_t> Input(uint8_t flags, const std::vector<Patch>& patches) {
    std::vector<uint8_t> in{flags};
    for (const Patch& p : patches) {
        in.push_back(p.region);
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
std::vector<uint8_t> U64(uint64_t v) {
    std::vector<uint8_t> out(8);
    for (int i = 0; i < 8; ++i) {
        out[i] = uint8_t(v >> (8 * i));
    }
    return out;
}

class Refs3VolumeFuzzInputs : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        mm = new core::TMemMgr(static_cast<api::IBaseLog*>(nullptr), 0);
        small = new Image(refs3_fuzz::MakeImage(mm, 4096));
        large = new Image(refs3_fuzz::MakeImage(mm, 65536));
    }
    static void TearDownTestSuite() {
        delete small;
        delete large;
        mm->Release();
    }
    static std::string Run(const std::vector<uint8_t>& input) {
        const Image& image = !input.empty() && (input[0] & 2) != 0 ? *large : *small;
        const char* broken = refs3_fuzz::RunInput(image, mm, input.data(), input.size());
        return broken != nullptr ? broken : "";
    }
    static core::TMemMgr* mm;
    static Image* small;
    static Image* large;
};
core::TMemMgr* Refs3VolumeFuzzInputs::mm = nullptr;
Image* Refs3VolumeFuzzInputs::small = nullptr;
Image* Refs3VolumeFuzzInputs::large = nullptr;

// Regions: 0-2 the superblock copies, 3-4 the checkpoint records, then the
// root pages the records name.
constexpr uint8_t kSuper = 0;
constexpr uint8_t kRecord = 3;
constexpr uint8_t kRoot = 5;

TEST_F(Refs3VolumeFuzzInputs, TheImageStarts) {
    ASSERT_TRUE(small->ok);
    ASSERT_TRUE(large->ok);
    EXPECT_GE(small->regions.size(), 6u);
    // The seal reads the self checksums as the mount does.
    EXPECT_TRUE(small->sealMatches);
    EXPECT_TRUE(large->sealMatches);
    EXPECT_EQ(Run({0}), "");
    EXPECT_EQ(Run({1}), "");
    EXPECT_EQ(Run({2}), "");
    EXPECT_EQ(Run({3}), "");
    EXPECT_EQ(Run({}), "");
}

// The image as made mounts read-only, so unpatched inputs walk the tables.
TEST_F(Refs3VolumeFuzzInputs, TheImageMountsReadOnly) {
    EXPECT_EQ(small->startStatus, api::kOk) << std::hex << small->startStatus;
    EXPECT_EQ(large->startStatus, api::kOk) << std::hex << large->startStatus;
}

TEST_F(Refs3VolumeFuzzInputs, CraftedDamage) {
    const std::vector<std::vector<Patch>> cases = {
        // Superblocks: a copy's sequence and checkpoint places.
        {{kSuper, 0x68, U64(~uint64_t{0})}},
        {{kSuper, 0xC0, U64(0xFFFFFFFFFFull)}, {kSuper + 1, 0xC0, U64(1)}},
        {{kSuper, 0x70, U32(0xFFFFFFF0)}, {kSuper + 2, 0x74, U32(1000)}},
        // Checkpoint records: the reference count and offsets, the restart
        // data, the self reference.
        {{kRecord, 0x90, U32(0xFFFFFFFF)}},
        {{kRecord, 0x94, U32(0xFFFFFFF0)}, {kRecord + 1, 0x98, U32(3)}},
        {{kRecord, 0x88, U32(0x7FFFFFFF)}, {kRecord, 0x8C, U32(0x7FFFFFFF)}},
        {{kRecord, 0x58, U32(0xFFFFFF00)}},
        // Root pages: the header's tuple, the index root, the bucket.
        {{kRoot, 0x20, U64(0)}},
        {{kRoot, 0x50, U32(0xFFFFFFFF)}},
        {{kRoot, 0x54, U32(0x7FFFFFFF)}, {kRoot + 1, 0x80, U32(0x10000)}},
        {{kRoot + 2, 0x78, U64(~uint64_t{0})}, {kRoot + 3, 0x90, U32(0xFFFF)}},
        {{kRoot + 4, 0xA0, std::vector<uint8_t>(64, 0xFF)}},
        {{kRoot + 5, 0x88, std::vector<uint8_t>(200, 0x41)}},
    };
    for (uint8_t flags : {0, 1, 2, 3}) {
        for (size_t i = 0; i < cases.size(); ++i) {
            EXPECT_EQ(Run(Input(flags, cases[i])), "") << "case " << i << " flags " << int(flags);
        }
    }
}

TEST_F(Refs3VolumeFuzzInputs, WhatTheHarnessFound) {
    std::vector<std::filesystem::path> paths;
    const std::filesystem::path dir =
        std::filesystem::path(ORV_TEST_SRCDIR) / "refs3/fuzz/regress-volume";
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
