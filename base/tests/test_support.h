// Test data and the independent tools the tests check against.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace base_test {

inline std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    std::vector<uint8_t> out(n);
    for (auto& b : out) {
        b = uint8_t(gen());
    }
    return out;
}

inline bool ToolsRequired() {
    const char* v = std::getenv("ORV_REQUIRE_TOOLS");
    return v != nullptr && std::strcmp(v, "1") == 0;
}

inline bool HaveTool(const char* path) {
    return access(path, X_OK) == 0;
}

// Skips the test when the tool is absent, and fails it instead where the
// tools are required.
#define BASE_NEED_TOOL(path)                             \
    do {                                                 \
        if (!::base_test::HaveTool(path)) {              \
            if (::base_test::ToolsRequired()) {          \
                FAIL() << path << " is not installed";   \
            }                                            \
            GTEST_SKIP() << path << " is not installed"; \
        }                                                \
    } while (0)

// A file in a fresh temporary folder, removed with the object.
class TempFile {
public:
    explicit TempFile(const void* data, size_t n) {
        std::string pattern = (std::filesystem::temp_directory_path() / "orv-base-XXXXXX").string();
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()) != nullptr) {
            m_dir = buf.data();
            std::ofstream out(path(), std::ios::binary);
            out.write(static_cast<const char*>(data), std::streamsize(n));
        }
    }
    ~TempFile() {
        std::error_code ec;
        if (!m_dir.empty()) {
            std::filesystem::remove_all(m_dir, ec);
        }
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    std::string path() const { return m_dir + "/data"; }

private:
    std::string m_dir;
};

// The standard output of a shell command; false when it fails.
inline bool Run(const std::string& command, std::string* output) {
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return false;
    }
    output->clear();
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) {
        output->append(buf, n);
    }
    return pclose(pipe) == 0;
}

}  // namespace base_test
