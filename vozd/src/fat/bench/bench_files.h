// What the FAT benchmarks share: a fixed clock, a shell runner, a work
// folder and files of pseudo-random data.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/api/time.h"

namespace fat_bench {

class FixedTime final : public api::ITime {
public:
    int64_t Time() override { return 133000000000000000; }
    int32_t GetBias() override { return 0; }
    void Destroy() override {}
};

inline int Run(const std::string& command) {
    return std::system(command.c_str());
}

// A new folder under $ORV_BENCH_DIR (or /tmp), empty on failure.
inline std::string MakeDir(const char* prefix) {
    const char* base = std::getenv("ORV_BENCH_DIR");
    std::string templ = std::string(base != nullptr ? base : "/tmp") + "/" + prefix + ".XXXXXX";
    std::vector<char> name(templ.begin(), templ.end());
    name.push_back(0);
    return mkdtemp(name.data()) != nullptr ? std::string(name.data()) : std::string();
}

// `count` files dir/file<i>.bin of `bytes` each; their quoted paths are
// appended to `sources`, each after a blank.
inline bool WriteDataFiles(const std::string& dir, int count, size_t bytes, std::string* sources) {
    std::vector<char> data(bytes);
    uint32_t x = 12345;
    for (int i = 0; i < count; ++i) {
        for (char& c : data) {
            x = x * 1103515245u + 12345u;
            c = char(x >> 16);
        }
        const std::string path = dir + "/file" + std::to_string(i) + ".bin";
        FILE* file = std::fopen(path.c_str(), "wb");
        if (file == nullptr) {
            return false;
        }
        const bool written = std::fwrite(data.data(), 1, data.size(), file) == data.size();
        std::fclose(file);
        if (!written) {
            return false;
        }
        *sources += " '";
        *sources += path;
        *sources += '\'';
    }
    return true;
}

}  // namespace fat_bench
