// Test data and the independent tools the tests check against.
// BASE_NEED_TOOL is the tree-wide skip-or-fail rule of ORV_REQUIRE_TOOL.
#pragma once

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "testing/tools.h"

#define BASE_NEED_TOOL(path) ORV_REQUIRE_TOOL(path)

namespace base_test {

inline std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    std::vector<uint8_t> out(n);
    for (auto& b : out) {
        b = uint8_t(gen());
    }
    return out;
}

// A file in a fresh temporary folder, removed with the object.
class TempFile {
public:
    explicit TempFile(const void* data, size_t n) {
        plat::testing::WriteFile(path(), std::string(static_cast<const char*>(data), n));
    }
    std::string path() const { return m_dir / "data"; }

private:
    plat::testing::TempDir m_dir;
};

// The standard output of a shell command; false when it fails.
inline bool Run(const std::string& command, std::string* output) {
    return plat::testing::RunShellStdout(command, output) == 0;
}

}  // namespace base_test
