// Shared by the tests of the stand-in drives: discs put into the simulated
// Mac's drives, the fingerprint of a drive's files, reproducible bytes and
// nodes of an imported tree found by path.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <string>

#include "cdb/src/cdb.h"
#include "testing/sha256.h"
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

// The stand-in drives of a simulated Mac under a fresh SIMMAC_ROOT.
class StandInDrives : public ::testing::Test {
protected:
    void Insert(int n, const std::string& kind, const std::string& image = "") {
        inspect::Insert(m_dir.path(), n, kind, image);
    }
    std::string Drive(int n, const std::string& suffix) const {
        return m_dir / ("optical/drive" + std::to_string(n) + suffix);
    }
    // Every file the drive keeps, by its SHA-256, so that a refusal is seen
    // to change none.
    std::string DriveFiles(int n) const {
        std::string all;
        for (const char* suffix : {".iso", ".bin", ".sub", ".cue", ".state.json", ".json"}) {
            const std::string f = Drive(n, suffix);
            all += std::string(suffix) + "=" +
                   (::access(f.c_str(), F_OK) == 0 ? plat::testing::Sha256Of(f) : "-") + ";";
        }
        return all;
    }
    // A Rock Ridge and Joliet image (xorriso) of one file of `bytes` random
    // bytes; empty when it could not be made.
    std::string DataIso(size_t bytes) {
        using plat::testing::Quote;
        const std::string tree = m_dir / "tree";
        const std::string iso = m_dir / "image.iso";
        std::string out;
        const int status = plat::testing::RunShell(
            "rm -rf " + Quote(tree) + " && mkdir -p " + Quote(tree) + " && head -c " +
                std::to_string(bytes) + " /dev/urandom > " + Quote(tree + "/data") +
                " && xorriso -as mkisofs -quiet -R -J -o " + Quote(iso) + " " + Quote(tree) +
                " 2>&1",
            &out);
        EXPECT_EQ(status, 0) << out;
        return status == 0 ? iso : "";
    }
    // A pressed audio disc of two tracks of 1000 blocks, the samples `pcm`
    // back to back: the cue sheet to insert.
    std::string AudioCue(const std::string& pcm) {
        const std::string cue = m_dir / "audio.cue";
        EXPECT_TRUE(plat::testing::WriteFile(m_dir / "audio.bin", pcm));
        EXPECT_TRUE(plat::testing::WriteFile(cue,
                                             "FILE \"audio.bin\" BINARY\n"
                                             "  TRACK 01 AUDIO\n"
                                             "    INDEX 01 00:00:00\n"
                                             "  TRACK 02 AUDIO\n"
                                             "    INDEX 01 00:13:25\n"));
        return cue;
    }

    plat::testing::TempDir m_dir;
    plat::testing::ScopedEnv m_env{"SIMMAC_ROOT", m_dir.path()};
};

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

// "path sha256" of every file below dir, names in upper case (a session
// without a Joliet tree carries ISO 9660 names), sorted.
inline std::string Digests(const std::string& dir) {
    std::string out;
    plat::testing::RunShellStdout("cd " + plat::testing::Quote(dir) +
                                      " && find . -type f -print0 | xargs -0 -r sha256sum | "
                                      "awk '{print toupper($2), $1}' | LC_ALL=C sort",
                                  &out);
    return out;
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
