// Cabinets for the tests, made by gcab from files staged in a folder, and
// what cabextract takes out of them; a digest of a whole folder tree for the
// "nothing was written" checks.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "testing/tools.h"

namespace cab_test {

using plat::testing::Quote;
using plat::testing::RunShell;

// Bytes that do not repeat (so that MSZIP cannot squeeze them away) from a
// small generator: the same for every run.
inline std::string Noise(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s[i] = char(x >> 24);
    }
    return s;
}

// Text that compresses well, across several 32 KiB blocks.
inline std::string Text(size_t n) {
    std::string s;
    for (int i = 0; s.size() < n; ++i) {
        s += "line " + std::to_string(i) + " of the driver's readme\r\n";
    }
    s.resize(n);
    return s;
}

// Makes `cabinet` with gcab (-z for MSZIP) from the files (name inside the
// cabinet, bytes), staged in a folder of their own; names are taken as
// given, without the staging folder.
inline void MakeCab(const std::string& cabinet, bool mszip,
                    const std::vector<std::pair<std::string, std::string>>& files) {
    namespace fs = std::filesystem;
    const fs::path stage = cabinet + ".stage";
    fs::remove_all(stage);
    fs::create_directories(stage);
    std::string names;
    for (const auto& [name, bytes] : files) {
        ASSERT_TRUE(plat::testing::WriteFile((stage / name).string(), bytes)) << name;
        names += " " + Quote(name);
    }
    fs::create_directories(fs::path(cabinet).parent_path());
    std::string out;
    ASSERT_EQ(RunShell("cd " + Quote(stage.string()) + " && gcab -c" + (mszip ? "z" : "") + " " +
                           Quote(fs::absolute(cabinet).string()) + names,
                       &out),
              0)
        << out;
    fs::remove_all(stage);
}

// What `cabextract -F name` takes out of the cabinet; `found` false when it
// extracts nothing.
inline std::string CabextractFile(const std::string& cabinet, const std::string& name,
                                  bool* found = nullptr) {
    plat::testing::TempDir dir;
    std::string out;
    RunShell("cabextract -q -F " + Quote(name) + " -d " + Quote(dir.path()) + " " + Quote(cabinet),
             &out);
    std::string bytes;
    bool any = false;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path())) {
        if (e.is_regular_file()) {
            bytes = plat::testing::ReadFile(e.path().string());
            any = true;
        }
    }
    if (found != nullptr) {
        *found = any;
    }
    return bytes;
}

// Byte equality without printing megabytes: the sizes and the first
// difference.
inline ::testing::AssertionResult SameBytes(const std::string& got, const std::string& want) {
    if (got == want) {
        return ::testing::AssertionSuccess();
    }
    size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i]) {
        ++i;
    }
    return ::testing::AssertionFailure()
           << got.size() << " bytes against " << want.size() << ", first difference at " << i;
}

// The names, types and sizes of everything under the folder and the SHA-256
// of every file, as find and sha256sum print them.
inline std::string TreeDigest(const std::string& folder) {
    std::string out;
    plat::testing::RunShellStdout("cd " + Quote(folder) +
                                      " && find . -printf '%p %y %s\\n' | LC_ALL=C sort && find . "
                                      "-type f -exec sha256sum {} + | LC_ALL=C sort",
                                  &out);
    return out;
}

}  // namespace cab_test
