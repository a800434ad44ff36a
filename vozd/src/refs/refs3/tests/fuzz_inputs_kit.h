// What the tests of the harnesses' inputs share: inputs written as patch
// records (the layout of fuzz/refs3_fuzz_common.h), a suite fixture that
// makes a harness's state once for both cluster sizes, and the inputs a
// harness once stopped on, read back from their folder.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "core/mem_mgr.h"
#include "vozd/src/refs/refs3/fuzz/refs3_fuzz_common.h"

namespace refs3_fuzz_test {

using Bytes = std::vector<uint8_t>;

struct Patch {
    uint8_t target;
    uint16_t offset;
    Bytes bytes;
};

inline Bytes Input(uint8_t flags, const std::vector<Patch>& patches) {
    Bytes in{flags};
    for (const Patch& p : patches) {
        in.push_back(p.target);
        in.push_back(uint8_t(p.offset));
        in.push_back(uint8_t(p.offset >> 8));
        in.push_back(uint8_t(p.bytes.size()));
        in.insert(in.end(), p.bytes.begin(), p.bytes.end());
    }
    return in;
}

// Little-endian fields.
inline Bytes Le(uint64_t v, size_t bytes) {
    Bytes out(bytes);
    for (size_t i = 0; i < bytes; ++i) {
        out[i] = uint8_t(v >> (8 * i));
    }
    return out;
}
inline Bytes U16(uint16_t v) {
    return Le(v, 2);
}
inline Bytes U32(uint32_t v) {
    return Le(v, 4);
}
inline Bytes U64(uint64_t v) {
    return Le(v, 8);
}

// The files of a folder of saved inputs, by name; none when it is absent.
inline std::vector<std::pair<std::string, Bytes>> SavedInputs(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> paths;
    if (std::filesystem::is_directory(dir)) {
        for (const auto& e : std::filesystem::directory_iterator(dir)) {
            if (e.is_regular_file()) {
                paths.push_back(e.path());
            }
        }
    }
    std::sort(paths.begin(), paths.end());
    std::vector<std::pair<std::string, Bytes>> inputs;
    for (const auto& p : paths) {
        std::ifstream in(p, std::ios::binary);
        inputs.emplace_back(p.filename().string(), Bytes{std::istreambuf_iterator<char>(in),
                                                         std::istreambuf_iterator<char>()});
    }
    return inputs;
}

// A suite over one harness, whose traits give its state and its run:
//   using State = ...;
//   static State Make(core::TMemMgr*, uint32_t clusterSize);
//   static const char* Run(const State&, core::TMemMgr*, const uint8_t*, size_t);
// The states of both cluster sizes are made once for the suite.
template <class Harness>
class HarnessInputs : public ::testing::Test {
protected:
    using State = typename Harness::State;

    static void SetUpTestSuite() {
        mm = new core::TMemMgr(static_cast<api::IBaseLog*>(nullptr), 0);
        small = new State(Harness::Make(mm, 4096));
        large = new State(Harness::Make(mm, 65536));
    }
    static void TearDownTestSuite() {
        delete small;
        delete large;
        small = nullptr;
        large = nullptr;
        mm->Release();
        mm = nullptr;
    }
    // The rule the input broke, empty when all held; the input's flags
    // choose the cluster size as the harness does.
    static std::string Run(const Bytes& input) {
        const bool useLarge =
            refs3_fuzz_common::Flag(input.data(), input.size(), refs3_fuzz_common::kLargeClusters);
        const char* broken =
            Harness::Run(useLarge ? *large : *small, mm, input.data(), input.size());
        return broken != nullptr ? broken : "";
    }

    static inline core::TMemMgr* mm = nullptr;
    static inline State* small = nullptr;
    static inline State* large = nullptr;
};

}  // namespace refs3_fuzz_test
