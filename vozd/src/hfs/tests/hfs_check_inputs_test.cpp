// The HFS+ check harness's rules (fuzz/check_input.h) over a fixed budget
// of seeded inputs, so that every build runs them under the sanitizers,
// and over the inputs the harness once stopped on (fuzz/regress/check).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "vozd/src/hfs/fuzz/check_input.h"

namespace {

// Patches of the harness's form: mostly a few bytes set or a bit flipped,
// with the repair asked for three times in four.
std::vector<uint8_t> Input(std::mt19937* rng, size_t units) {
    std::uniform_int_distribution<int> byte(0, 255);
    std::vector<uint8_t> in;
    in.push_back(uint8_t(byte(*rng) % 4 != 0 ? 1 : 0));
    const int patches = 1 + byte(*rng) % 6;
    for (int p = 0; p < patches; ++p) {
        const bool flip = byte(*rng) % 2 == 0;
        const uint8_t count = flip ? 0 : uint8_t(byte(*rng) % 4);
        in.push_back(uint8_t(byte(*rng) % units));
        in.push_back(uint8_t(byte(*rng)));
        in.push_back(uint8_t(byte(*rng)));
        in.push_back(uint8_t(count | (flip ? 8 : 0)));
        for (int k = 0; k <= count; ++k) {
            in.push_back(flip ? uint8_t(1u << (byte(*rng) % 8)) : uint8_t(byte(*rng)));
        }
    }
    return in;
}

TEST(HfsCheckFuzz, SeededInputsHoldTheRules) {
    const std::vector<uint8_t> pristine = hfs_fuzz::FilledVolume();
    const std::vector<hfs_fuzz::Unit> units = hfs_fuzz::Units(pristine);
    ASSERT_GE(units.size(), 5u);
    hfs_fuzz::Services services;
    const uint64_t baseline = hfs_fuzz::InUse(services);
    // The clean seed first: nothing to find, nothing to repair.
    const uint8_t none[1] = {1};
    EXPECT_EQ(hfs_fuzz::CheckInput(pristine, units, services, baseline, none, 1), nullptr);
    std::mt19937 rng(20261229);
    // A fixed count of inputs, with a time bound for slow machines.
    constexpr int kInputs = 400;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(50);
    int ran = 0;
    // Repairs by the status they gave, to show the inputs reach them.
    std::map<uint32_t, int> statuses;
    for (; ran < kInputs && std::chrono::steady_clock::now() < deadline; ++ran) {
        const std::vector<uint8_t> in = Input(&rng, units.size());
        uint32_t status = 0;
        const char* broken = hfs_fuzz::CheckInput(pristine, units, services, baseline, in.data(),
                                                  in.size(), &status);
        ++statuses[status];
        if (broken != nullptr) {
            std::string hex;
            for (uint8_t b : in) {
                static const char kDigits[] = "0123456789abcdef";
                hex += kDigits[b >> 4];
                hex += kDigits[b & 15];
            }
            ADD_FAILURE() << broken << " (input " << ran << ": " << hex << ")";
        }
    }
    EXPECT_GE(ran, 50);
    EXPECT_GT(statuses[VOZD::kCheckRepaired], 0);
    for (const auto& [status, n] : statuses) {
        std::printf("status %u: %d inputs\n", status, n);
    }
}

TEST(HfsCheckFuzz, RegressionInputsHoldTheRules) {
    const std::filesystem::path dir = std::filesystem::path(ORV_TEST_SRCDIR) / "fuzz/regress/check";
    std::vector<std::filesystem::path> inputs;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        if (e.is_regular_file()) {
            inputs.push_back(e.path());
        }
    }
    if (inputs.empty()) {
        GTEST_SKIP() << "no regression inputs in " << dir;
    }
    std::sort(inputs.begin(), inputs.end());
    const std::vector<uint8_t> pristine = hfs_fuzz::FilledVolume();
    const std::vector<hfs_fuzz::Unit> units = hfs_fuzz::Units(pristine);
    hfs_fuzz::Services services;
    const uint64_t baseline = hfs_fuzz::InUse(services);
    for (const auto& p : inputs) {
        SCOPED_TRACE(p.filename().string());
        std::ifstream in(p, std::ios::binary);
        const std::vector<uint8_t> data{std::istreambuf_iterator<char>(in),
                                        std::istreambuf_iterator<char>()};
        const char* broken =
            hfs_fuzz::CheckInput(pristine, units, services, baseline, data.data(), data.size());
        EXPECT_EQ(broken, nullptr) << broken;
    }
}

}  // namespace
