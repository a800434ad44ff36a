// Inputs the engine harness once stopped on, kept in fuzz/regress/engine,
// and a few made here, replayed under the rules the harness holds every
// input to.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/mem_mgr.h"
#include "vozd/src/refs/fuzz/refs1_fuzz_input.h"

namespace {

// Returns the contents of each regular file in the directory, or an empty list when the directory
// is absent, so the crafted inputs still run without it. The paths are sorted because directory
// order is unspecified, and a failure names its input by number alone.
std::vector<std::vector<uint8_t>> Inputs() {
    std::vector<std::filesystem::path> paths;
    const std::filesystem::path dir =
        std::filesystem::path(ORV_TEST_SRCDIR) / "fuzz/regress/engine";
    if (std::filesystem::is_directory(dir)) {
        for (const auto& e : std::filesystem::directory_iterator(dir)) {
            if (e.is_regular_file()) {
                paths.push_back(e.path());
            }
        }
    }
    std::sort(paths.begin(), paths.end());
    std::vector<std::vector<uint8_t>> out;
    for (const auto& p : paths) {
        std::ifstream in(p, std::ios::binary);
        out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return out;
}

// One record: kind, index, offset, bytes.
void Add(std::vector<uint8_t>* input, uint8_t kind, uint8_t index, uint16_t offset,
         const std::vector<uint8_t>& bytes) {
    input->push_back(kind);
    input->push_back(index);
    // The offset goes low byte first: 0x100 is stored as 00 01.
    input->push_back(uint8_t(offset));
    input->push_back(uint8_t(offset >> 8));
    // The count is a single byte, so a record carries at most 255 bytes.
    input->push_back(uint8_t(bytes.size()));
    input->insert(input->end(), bytes.begin(), bytes.end());
}

// The image is built once and shared by the tests of the suite, so a test must not change it.
class EngineFuzzInputs : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        mm = new core::TMemMgr(static_cast<api::IBaseLog*>(nullptr), 0);
        image = new refs1_fuzz::Image(refs1_fuzz::MakeImage(mm));
    }
    static void TearDownTestSuite() {
        // The image was built with the manager, so it goes before the manager's reference is
        // dropped.
        delete image;
        mm->Release();
    }
    static core::TMemMgr* mm;
    static refs1_fuzz::Image* image;
};
core::TMemMgr* EngineFuzzInputs::mm = nullptr;
refs1_fuzz::Image* EngineFuzzInputs::image = nullptr;

TEST_F(EngineFuzzInputs, ImageStartsAndHoldsItsRows) {
    ASSERT_TRUE(image->ok);
    EXPECT_EQ(image->records.size(), 2u);
    // The device gets a copy of the bytes, which keeps the shared image as it was built.
    std::vector<uint8_t> bytes = image->bytes;
    testing_dev::ByteDevice device(&bytes, true, false, true);
    const refs1_fuzz::Outcome outcome = refs1_fuzz::StartAndWalk(mm, &device, false);
    EXPECT_EQ(outcome.start, api::kOk);
    EXPECT_GE(outcome.rows, refs1_fuzz::kRows);
    // Starting and walking the volume must not write to the device.
    EXPECT_EQ(device.writes, 0u);
}

// Crafted pages, sealed and not, on read-only and writable devices.
TEST_F(EngineFuzzInputs, CraftedPagesKeepTheRules) {
    ASSERT_TRUE(image->ok);
    std::vector<std::vector<uint8_t>> inputs;
    for (uint8_t options : {0, 1, 2, 3, 6}) {
        for (uint8_t kind : {1, 2, 3}) {
            for (uint16_t offset : {0x30, 0x38, 0x40, 0x58, 0x60, 0x68, 0x100}) {
                // An input opens with one options byte; the records follow it.
                std::vector<uint8_t> input{options};
                // The index is the offset's low byte, so it varies with the offset: 0x38 gives
                // 0x38, but 0x100 gives 0.
                Add(&input, kind, uint8_t(offset), offset, {0xFF, 0xFF, 0xFF, 0x7F, 0, 0, 0, 0x80});
                inputs.push_back(input);
            }
        }
    }
    // A boot sector of each signature with a short BootSize.
    for (const char* sig : {"ReFS", "ZUDI"}) {
        std::vector<uint8_t> input{1};
        Add(&input, 0, 0, 3, std::vector<uint8_t>(sig, sig + 4));
        Add(&input, 0, 0, 0x14, {0x10, 0});
        inputs.push_back(input);
    }
    // The loops above make 5 x 3 x 7 = 105 inputs and the signatures two more, so in a failure
    // message the stored files start at input 107.
    for (const auto& extra : Inputs()) {
        inputs.push_back(extra);
    }
    for (size_t i = 0; i < inputs.size(); ++i) {
        // A null result means every rule held; otherwise the text returned says which one broke
        // and is printed with the input's number.
        const char* broken = refs1_fuzz::RunInput(*image, mm, inputs[i].data(), inputs[i].size());
        EXPECT_EQ(broken, nullptr) << "input " << i << ": " << broken;
    }
}

}  // namespace
