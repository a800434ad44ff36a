// Shared by the inspection and drive function tests: discs put into the
// simulated Mac's stand-in drives, images made by the tools people trust,
// and nodes of an imported tree found by path.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "cdb/src/cdb.h"
#include "testing/tools.h"

namespace inspect {

inline void Insert(const std::string& root, int n, const std::string& kind,
                   const std::string& image = "") {
    using plat::testing::Quote;
    std::string out;
    ASSERT_EQ(plat::testing::RunShell(Quote(ORV_TEST_SRCDIR "/../../scripts/insert-disc") + " " +
                                          Quote(root) + " " + std::to_string(n) + " " + kind +
                                          (image.empty() ? "" : " " + Quote(image)),
                                      &out),
              0)
        << out;
}

// Reproducible bytes.
inline std::string Bytes(size_t size, uint32_t seed) {
    std::string data(size, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        data[i] = static_cast<char>(x);
    }
    return data;
}

// 16-bit units of a node name as ASCII ('?' for anything else).
inline std::string Narrow(const unsigned short* units) {
    std::string s;
    for (int i = 0; units[i] != 0; ++i) {
        s += units[i] < 0x80 ? static_cast<char>(units[i]) : '?';
    }
    return s;
}

// The node at a path of names separated by "/" under the root, 0 when
// missing.
inline uint64_t Find(uint64_t fileSystem, const std::string& path) {
    uint64_t node = 0;
    if (cdbGetFileSystemRootNode(fileSystem, &node) != 0) {
        return 0;
    }
    size_t at = 0;
    while (at < path.size()) {
        size_t end = path.find('/', at);
        if (end == std::string::npos) {
            end = path.size();
        }
        const std::string name = path.substr(at, end - at);
        at = end + 1;
        int isDirectory = 0;
        uint64_t kid = 0;
        if (cdbGetFirstKid(node, &isDirectory, &kid) != 0) {
            return 0;
        }
        while (kid != 0) {
            unsigned short units[300] = {};
            if (cdbGetTreeNodeName(kid, units) == 0 && Narrow(units) == name) {
                break;
            }
            uint64_t next = 0;
            if (cdbGetNextSibling(kid, &isDirectory, &next) != 0) {
                return 0;
            }
            kid = next;
        }
        if (kid == 0) {
            return 0;
        }
        node = kid;
    }
    return node;
}

}  // namespace inspect
