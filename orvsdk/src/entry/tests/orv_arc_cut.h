// Cuts of an orv_arc run for the tools' tests: the run under strace, killed
// (SIGKILL) as it enters its k-th call of one system call, and the files a
// backup leaves, to compare before and after.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "testing/sha256.h"
#include "testing/tools.h"

namespace orvarctest {

using plat::testing::Quote;
using plat::testing::RunShell;

// The tool run under strace, killed as it enters its k-th call of
// `syscall` (counted per call name); its exit status.
inline int CutAt(const std::string& tool, const std::string& dir, const std::string& mac,
                 const std::string& args, const std::string& syscall, uint64_t k) {
    // Leak checking does not run under a tracer.
    return RunShell("cd " + Quote(dir) + " && ASAN_OPTIONS=detect_leaks=0 SIMMAC_ROOT=" +
                    Quote(mac) + " strace -f -qq -o /dev/null -e trace=" + syscall +
                    " -e inject=" + syscall + ":signal=KILL:when=" + std::to_string(k) + " " +
                    Quote(tool) + " " + args + " >/dev/null 2>&1");
}

// How often a whole run of the tool calls `syscall`.
inline uint64_t CallsOf(const std::string& tool, const std::string& dir, const std::string& mac,
                        const std::string& args, const std::string& syscall) {
    std::string out;
    RunShell("cd " + Quote(dir) + " && ASAN_OPTIONS=detect_leaks=0 SIMMAC_ROOT=" + Quote(mac) +
                 " strace -f -qq -c -o /dev/stdout -e trace=" + syscall + " " + Quote(tool) + " " +
                 args + " 2>/dev/null | awk '$NF == \"" + syscall + "\" { print $4 }'",
             &out);
    return out.empty() ? 0 : std::stoull(out);
}

// Up to `n` cut points over 1..total: the first and last few, the rest
// spread between.
inline std::vector<uint64_t> CutPoints(uint64_t total, uint64_t n) {
    std::vector<uint64_t> cuts;
    const uint64_t step = total <= n ? 1 : (total - 6) / (n - 6);
    for (uint64_t k = 1; k <= total; k += (k < 3 || k + 3 >= total) ? 1 : step) {
        cuts.push_back(k);
    }
    return cuts;
}

// The plain files of `dir` whose names start with `stem`, with their
// SHA-256.
inline std::map<std::string, std::string> Family(const std::string& dir, const std::string& stem) {
    std::map<std::string, std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (e.is_regular_file() && name.rfind(stem, 0) == 0) {
            files[name] = plat::testing::Sha256Of(e.path().string());
        }
    }
    return files;
}

}  // namespace orvarctest
