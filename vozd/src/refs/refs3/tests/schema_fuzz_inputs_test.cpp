// Inputs of the volume image harness: the image as made, crafted damage to
// the superblocks, the checkpoint records and the global tables' root
// pages (sealed so that it gets past the checksums, or not), and what the
// harness once stopped on (fuzz/regress-volume), replayed under the rules
// the harness holds every input to.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "vozd/src/refs/refs3/fuzz/refs3_fuzz_input.h"
#include "vozd/src/refs/refs3/tests/fuzz_inputs_kit.h"

namespace {

using refs3_fuzz::Image;
using refs3_fuzz_test::Input;
using refs3_fuzz_test::Patch;
using refs3_fuzz_test::U32;
using refs3_fuzz_test::U64;

struct VolumeHarness {
    using State = Image;
    static State Make(core::TMemMgr* mm, uint32_t clusterSize) {
        return refs3_fuzz::MakeImage(mm, clusterSize);
    }
    static const char* Run(const State& image, core::TMemMgr* mm, const uint8_t* data,
                           size_t size) {
        return refs3_fuzz::RunInput(image, mm, data, size);
    }
};

class Refs3VolumeFuzzInputs : public refs3_fuzz_test::HarnessInputs<VolumeHarness> {};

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
    for (const auto& [name, input] : refs3_fuzz_test::SavedInputs(
             std::filesystem::path(ORV_TEST_SRCDIR) / "refs3/fuzz/regress-volume")) {
        SCOPED_TRACE(name);
        EXPECT_EQ(Run(input), "");
    }
}

}  // namespace
