// The ReFS 3.x file-system harness's rules over crafted inputs: damage to
// each structure it patches, in turn, and whatever the harness once found
// (fuzz/regress-fs).
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/mem_mgr.h"
#include "vozd/src/refs/refs3/fuzz/refs3_fs_fuzz_input.h"

namespace {

// Feeds crafted byte strings to the fuzz harness and expects a null answer for each, since
// anything else is the text of the broken rule. One memory manager and one image are built on
// first use and shared by the tests, which hand the image on as const. The untouched image runs
// first, with an empty input; then come hand-made patch lists, and then the saved files of the
// regression folder. A test stops at once if the image could not be made.
core::TMemMgr* Memory() {
    static core::TMemMgr* mm = new core::TMemMgr(static_cast<api::IBaseLog*>(nullptr), 0);
    return mm;
}

// Built once and not retried: after a failed build later callers get the same image with ok false,
// so each test asserts ok before using it.
const refs3_fs_fuzz::Image& TheImage() {
    static const refs3_fs_fuzz::Image image = refs3_fs_fuzz::MakeImage(Memory());
    return image;
}

// One patch of `length` bytes of `value`.
std::vector<uint8_t> Patch(uint8_t kind, uint16_t which, uint16_t offset, uint8_t length,
                           uint8_t value) {
    // Both 16-bit fields go in low byte first. Patch(1, 2, 0xC0, 16, 0xEE) gives 01 02 00 C0 00 10
    // and then sixteen EE bytes, 22 in all.
    std::vector<uint8_t> p = {
        kind, uint8_t(which), uint8_t(which >> 8), uint8_t(offset), uint8_t(offset >> 8), length};
    p.insert(p.end(), length, value);
    return p;
}

TEST(Refs3FsFuzzInputs, TheVolumeIsMade) {
    const refs3_fs_fuzz::Image& image = TheImage();
    ASSERT_TRUE(image.ok) << image.failure;
    EXPECT_EQ(image.files, 3u);
    EXPECT_EQ(image.records.size(), 2u);
    EXPECT_GT(image.metadata.size(), 10u);
    // The volume as made passes every rule.
    EXPECT_EQ(refs3_fs_fuzz::RunInput(image, Memory(), nullptr, 0), nullptr);
}

TEST(Refs3FsFuzzInputs, DamageToEachStructure) {
    const refs3_fs_fuzz::Image& image = TheImage();
    ASSERT_TRUE(image.ok) << image.failure;
    const struct {
        const char* what;
        std::vector<uint8_t> input;
    } cases[] = {
        {"the boot sector's geometry", Patch(0, 0, 0x20, 8, 0xFF)},
        {"the boot sector's sector count", Patch(0, 0, 0x18, 8, 0x7F)},
        {"every superblock's checkpoint places",
         [] {
             std::vector<uint8_t> in;
             // The three patches are joined into one input of 66 bytes, so all three places are
             // damaged in the same run and none stays intact.
             for (uint16_t i = 0; i < 3; ++i) {
                 const std::vector<uint8_t> p = Patch(1, i, 0xC0, 16, 0xEE);
                 in.insert(in.end(), p.begin(), p.end());
             }
             return in;
         }()},
        {"a checkpoint record's references", Patch(2, 0, 0x138, 64, 0x41)},
        {"both records zeroed",
         [] {
             // The length field is one byte, so 255 is the most a single patch can cover.
             std::vector<uint8_t> in = Patch(2, 0, 0, 255, 0);
             const std::vector<uint8_t> p = Patch(2, 1, 0, 255, 0);
             in.insert(in.end(), p.begin(), p.end());
             return in;
         }()},
        {"a metadata page's header", Patch(3, 5, 0, 64, 0xA5)},
        {"a metadata page's body", Patch(3, 9, 0x400, 200, 0x01)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const char* broken =
            refs3_fs_fuzz::RunInput(image, Memory(), c.input.data(), c.input.size());
        EXPECT_EQ(broken, nullptr) << broken;
    }
}

TEST(Refs3FsFuzzInputs, WhatTheHarnessFound) {
    const refs3_fs_fuzz::Image& image = TheImage();
    ASSERT_TRUE(image.ok) << image.failure;
    const std::filesystem::path dir =
        std::filesystem::path(ORV_TEST_SRCDIR) / "refs3" / "fuzz" / "regress-fs";
    // With an error code the iterator does not throw on a folder it cannot open; the loop then has
    // no entries.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        SCOPED_TRACE(entry.path().filename().string());
        std::ifstream in(entry.path(), std::ios::binary);
        // The extra parentheses keep this from being parsed as a function declaration.
        const std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
        const char* broken = refs3_fs_fuzz::RunInput(image, Memory(), data.data(), data.size());
        EXPECT_EQ(broken, nullptr) << broken;
    }
}

}  // namespace
