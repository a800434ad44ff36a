// What the vozdfs power-cut sweeps over ReFS 3.x images share: running
// vozdfs, the tree a volume shows (kind, size and SHA-256 of each entry),
// and the soundness every cut must leave (the next mount works, the check
// finds nothing, the independent checker is clean).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <sstream>
#include <string>

#include "platform/testing/tools.h"
#include "vozd/src/refs/refs3/tests/checker_kit.h"

#ifndef VOZDFS_PATH
#define VOZDFS_PATH ""
#endif

namespace fscut3_test {

using plat::testing::Quote;
using plat::testing::RunShell;

// vozdfs's exit status right after its --cut-after write.
constexpr int kCutExit = 99;

inline std::string Vozdfs() {
    return Quote(VOZDFS_PATH);
}

// One entry of a volume's tree.
struct Entry {
    char kind = 0;  // d, f or l
    uint64_t size = 0;
    std::string sha;  // files only

    bool operator==(const Entry& o) const {
        return kind == o.kind && size == o.size && sha == o.sha;
    }
};
using Tree = std::map<std::string, Entry>;

inline std::string Describe(const Tree& tree) {
    std::string out;
    for (const auto& [path, e] : tree) {
        out += std::string(1, e.kind) + " " + std::to_string(e.size) + " " +
               (e.sha.empty() ? "-" : e.sha.substr(0, 12)) + " " + path + "\n";
    }
    return out;
}

// The whole tree of the volume (vozdfs ls -R and sums); false, with the
// tools' words in `text`, when either fails.
inline bool ReadTree(const std::string& image, Tree* tree, std::string* text) {
    tree->clear();
    std::string listing, sums;
    if (RunShell(Vozdfs() + " ls -R " + Quote(image) + " / 2>&1", &listing) != 0 ||
        RunShell(Vozdfs() + " sums " + Quote(image) + " / 2>&1", &sums) != 0) {
        *text = listing + sums;
        return false;
    }
    std::istringstream in(listing);
    for (std::string line; std::getline(in, line);) {
        // KIND<TAB>ID<TAB>SIZE<TAB>/PATH
        const size_t a = line.find('\t');
        const size_t b = a == std::string::npos ? a : line.find('\t', a + 1);
        const size_t c = b == std::string::npos ? b : line.find('\t', b + 1);
        if (c == std::string::npos || a != 1) {
            *text = "unexpected ls line: " + line;
            return false;
        }
        Entry e;
        e.kind = line[0];
        e.size = std::stoull(line.substr(b + 1, c - b - 1));
        (*tree)[line.substr(c + 1)] = e;
    }
    std::istringstream sin(sums);
    for (std::string line; std::getline(sin, line);) {
        const size_t tab = line.find('\t');
        if (tab != 64) {
            *text = "unexpected sums line: " + line;
            return false;
        }
        auto it = tree->find(line.substr(tab + 1));
        if (it == tree->end()) {
            *text = "sums names a file ls did not: " + line;
            return false;
        }
        it->second.sha = line.substr(0, tab);
    }
    return true;
}

// The check finds nothing (exit 0, "status: 0") and the independent checker
// is clean. The caller has made sure the checker is there.
inline void ExpectChecksClean(const std::string& image, uint32_t clusterSize) {
    std::string out;
    EXPECT_EQ(RunShell(Vozdfs() + " check " + Quote(image) + " 2>&1", &out), 0) << out;
    EXPECT_NE(out.find("status: 0"), std::string::npos) << out;
    std::string report;
    EXPECT_EQ(refs3_test::RunChecker(image, clusterSize, &report), 0) << report;
}

}  // namespace fscut3_test
