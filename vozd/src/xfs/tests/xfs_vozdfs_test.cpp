// vozdfs eas and bitmap over volumes Debian's tools made: the attributes
// and their bytes are those set on the source, the used clusters those the
// tools report.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testing/tools.h"

namespace {

using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;
using plat::testing::TempDir;
using plat::testing::WriteFile;

// Runs vozdfs as a separate program and compares its printed text with text worked out from the
// tools that made or inspected the image. Both attribute tests collect the expected lines per
// path, each with name, length and SHA-256, and compare them as multisets, so order is free. The
// bitmap checks on ext4 and XFS turn the tools' free extents into the used gaps between them and
// compare the whole output, order included; on FAT the total alone is compared. Each image lives
// in a TempDir of its test.
const std::string kSbin = "PATH=\"$PATH:/sbin:/usr/sbin\" ";

// vozdfs's standard output; *status gets its exit status.
std::string Vozdfs(const std::string& args, int* status = nullptr) {
    // Standard error is not captured here, so an expected empty output is not upset by messages.
    std::string out;
    const int rc = RunShellStdout(std::string(VOZDFS_PATH) + " " + args, &out);
    if (status != nullptr) {
        *status = rc;
    }
    return out;
}

std::string Sha256(const std::string& path) {
    std::string out;
    RunShellStdout("sha256sum " + Quote(path), &out);
    return out.substr(0, 64);
}

std::multiset<std::string> Lines(const std::string& text) {
    // Order is ignored but repeats count: an attribute listed twice does not match one listed
    // once.
    std::multiset<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        lines.insert(line);
    }
    return lines;
}

std::string Pattern(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    // Unsigned arithmetic wraps, so the same seed gives the same bytes everywhere. The multiplier
    // spreads neighbouring seeds far apart.
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        // Takes bits 16 to 23, because the low bits of such a generator repeat after a few steps.
        s[i] = char(x >> 16);
    }
    return s;
}

// Attributes set on a source tree with setfattr reach an ext4 image made
// with mkfs.ext4 -d; vozdfs eas lists each with its length and digest.
TEST(VozdfsEas, Ext4AttributesAreTheSource) {
    ORV_REQUIRE_TOOL("mkfs.ext4", "setfattr", "sha256sum");
    TempDir dir;
    const std::string src = dir / "src";
    RunShell("mkdir -p " + Quote(src + "/sub"));
    WriteFile(src + "/file", "data");
    WriteFile(src + "/bare", "no attributes");
    struct Set {
        std::string path;
        std::string name;
        std::string value;
    };
    // Covers a short value, one of 1000 bytes that is too long for a 256-byte inode, an empty one,
    // and one on a folder.
    const std::vector<Set> sets = {
        {"/file", "user.short", "hello"},
        {"/file", "user.binary", Pattern(1000, 1)},
        {"/file", "user.empty", ""},
        {"/sub", "user.folder", "x"},
    };
    std::map<std::string, std::multiset<std::string>> want;
    // Creates an empty set, so that a file without attributes is checked to print no lines.
    want["/bare"];
    for (size_t i = 0; i < sets.size(); ++i) {
        const Set& s = sets[i];
        const std::string valueFile = dir / ("value" + std::to_string(i));
        WriteFile(valueFile, s.value);
        // setfattr takes binary values as hex.
        std::string hex = "0x";
        // The unsigned type matters: a negative char would be widened to ffffff.. and the two
        // digits kept would be "ff". The buffer holds two digits and the end mark.
        for (unsigned char c : s.value) {
            char b[3];
            std::snprintf(b, sizeof b, "%02x", c);
            hex += b;
        }
        // An empty value is passed as the shell's empty string, as there are no bytes to write in
        // hex.
        const std::string value = s.value.empty() ? std::string("\"\"") : Quote(hex);
        ASSERT_EQ(RunShell("setfattr -n " + s.name + " -v " + value + " " + Quote(src + s.path)),
                  0);
        // The expected line for "user.short" is the name, a tab, 5, a tab and the digest of
        // "hello".
        want[s.path].insert(s.name + "\t" + std::to_string(s.value.size()) + "\t" +
                            Sha256(valueFile));
    }
    const std::string image = dir / "ext4.img";
    RunShell("truncate -s 64M " + Quote(image));
    ASSERT_EQ(RunShell(kSbin + "mkfs.ext4 -q -b 4096 -d " + Quote(src) + " " + Quote(image)), 0);
    for (const auto& [path, lines] : want) {
        SCOPED_TRACE(path);
        int status = 0;
        const std::string out = Vozdfs("eas " + Quote(image) + " " + Quote(path), &status);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(Lines(out), lines) << out;
    }
    // A path that does not exist gives exit status 1, a command line without its path argument 2.
    int status = 0;
    Vozdfs("eas " + Quote(image) + " /missing", &status);
    EXPECT_EQ(status, 1);
    Vozdfs("eas " + Quote(image), &status);
    EXPECT_EQ(status, 2);
}

// Inclusive ranges "A-B" (or "A") of a list, as dumpe2fs prints them.
std::vector<std::pair<uint64_t, uint64_t>> Ranges(const std::string& list) {
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    // "33-40, 50" gives (33, 40) and (50, 50); an empty list, as a full group has, gives none.
    const std::regex range("([0-9]+)(-([0-9]+))?");
    for (std::sregex_iterator it(list.begin(), list.end(), range), end; it != end; ++it) {
        const uint64_t a = std::stoull((*it)[1].str());
        const uint64_t b = (*it)[3].matched ? std::stoull((*it)[3].str()) : a;
        ranges.emplace_back(a, b);
    }
    return ranges;
}

// The used runs of an ext4 volume are the gaps between the free ranges
// dumpe2fs lists; those of a FAT volume hold the clusters of its one file.
TEST(VozdfsBitmap, UsedRunsAreTheTools) {
    ORV_REQUIRE_TOOL("mkfs.ext4", "dumpe2fs", "mkfs.vfat", "mcopy");
    TempDir dir;
    const std::string src = dir / "src";
    RunShell("mkdir -p " + Quote(src));
    WriteFile(src + "/one", Pattern(300000, 2));
    WriteFile(src + "/two", Pattern(5000, 3));
    const std::string ext = dir / "ext4.img";
    RunShell("truncate -s 64M " + Quote(ext));
    ASSERT_EQ(RunShell(kSbin + "mkfs.ext4 -q -b 4096 -d " + Quote(src) + " " + Quote(ext)), 0);
    std::string dump;
    RunShellStdout(kSbin + "dumpe2fs " + Quote(ext) + " 2>/dev/null", &dump);
    uint64_t blocks = 0;
    std::vector<std::pair<uint64_t, uint64_t>> free;
    std::istringstream in(dump);
    std::string line;
    const std::regex count("^Block count: +([0-9]+)");
    // The two leading blanks pick the lists of the groups; the superblock's own "Free blocks:"
    // line, a plain total, starts at the margin.
    const std::regex freeLine("^  Free blocks: (.*)$");
    while (std::getline(in, line)) {
        std::smatch m;
        if (std::regex_search(line, m, count)) {
            blocks = std::stoull(m[1].str());
        } else if (std::regex_search(line, m, freeLine)) {
            // Groups come in rising order, and the gap loop below relies on that order.
            for (const auto& r : Ranges(m[1].str())) {
                free.push_back(r);
            }
        }
    }
    // Without these two checks, a dump that could not be parsed would lead to a wrong `want` and a
    // confusing failure later.
    ASSERT_GT(blocks, 0u);
    ASSERT_FALSE(free.empty());
    std::string want;
    uint64_t at = 0;
    // `at` is the first block not yet accounted for. With free ranges 10-19 and 30-39 of 50
    // blocks, the loop writes runs (0, 10) and (20, 10) and the tail below adds (40, 10). Ranges
    // that touch at a group border leave no gap and write nothing.
    for (const auto& [a, b] : free) {
        if (a > at) {
            want += std::to_string(at) + "\t" + std::to_string(a - at) + "\n";
        }
        // The ranges include their last block, hence the 1.
        at = b + 1;
    }
    if (at < blocks) {
        want += std::to_string(at) + "\t" + std::to_string(blocks - at) + "\n";
    }
    int status = 0;
    EXPECT_EQ(Vozdfs("bitmap " + Quote(ext), &status), want);
    EXPECT_EQ(status, 0);
    EXPECT_NE(Vozdfs("info " + Quote(ext)).find("cluster size\t4096\n"), std::string::npos);

    // FAT16 with 2 KiB clusters: the file's 147 clusters and nothing else
    // (the root folder lies before the clusters).
    const std::string fat = dir / "fat.img";
    RunShell("truncate -s 64M " + Quote(fat));
    // Four sectors of 512 bytes make a cluster. 64 MiB then hold about 32000 clusters, within the
    // range FAT16 can have.
    ASSERT_EQ(RunShell(kSbin + "mkfs.vfat -F 16 -s 4 " + Quote(fat) + " >/dev/null"), 0);
    // mcopy writes into the image file directly, so nothing has to be mounted.
    ASSERT_EQ(RunShell("mcopy -i " + Quote(fat) + " " + Quote(src + "/one") + " ::/one"), 0);
    EXPECT_NE(Vozdfs("info " + Quote(fat)).find("cluster size\t2048\n"), std::string::npos);
    const std::string runs = Vozdfs("bitmap " + Quote(fat), &status);
    EXPECT_EQ(status, 0);
    uint64_t used = 0;
    std::istringstream r(runs);
    uint64_t start = 0, length = 0;
    // Adds up the lengths alone, since where the file lands is up to mcopy.
    while (r >> start >> length) {
        used += length;
    }
    // Rounded up: 300000 / 2048 is 146.5, so 147 clusters.
    EXPECT_EQ(used, (300000u + 2047) / 2048) << runs;
}

// Attributes xfs_db set on an XFS image, in the short-form, leaf (with a
// remote value) and node forms, are those vozdfs eas lists; vozdfs bitmap's
// used runs are the gaps between the free extents xfs_db freesp lists.
TEST(VozdfsEas, XfsAttributesAreThoseSet) {
    ORV_REQUIRE_TOOL("mkfs.xfs", "xfs_db", "sha256sum");
    for (const char* options : {"-m bigtime=0", "-m crc=0"}) {
        SCOPED_TRACE(options);
        TempDir dir;
        // The first "$" closes the folder "sub", the second the root. The files are empty, so what
        // is stored for them beyond their inodes is attributes.
        WriteFile(dir / "proto",
                  "/dev/null\n0 0\nd--755 0 0\nsf ---644 0 0 /dev/null\n"
                  "leaf ---644 0 0 /dev/null\nnode ---644 0 0 /dev/null\n"
                  "sub d--755 0 0\n$\n$\n");
        const std::string image = dir / "xfs.img";
        RunShell("truncate -s 300M " + Quote(image));
        ASSERT_EQ(RunShell(kSbin + "mkfs.xfs -q -f " + std::string(options) + " -p " +
                           Quote(dir / "proto") + " " + Quote(image) + " 2>&1"),
                  0);
        // Inode numbers stay text, as they go straight back into xfs_db commands.
        std::map<std::string, std::string> inodes;
        std::string out;
        RunShell(kSbin + "xfs_db -r -c 'ls /' " + Quote(image), &out);
        std::istringstream ls(out);
        std::string line;
        while (std::getline(ls, line)) {
            std::istringstream f(line);
            std::string offset, ino, type, hash, count, name;
            if (f >> offset >> ino >> type >> hash >> count >> name) {
                inodes["/" + name] = ino;
            }
        }
        struct Set {
            std::string path;
            std::string option;
            std::string name;
            uint32_t length;
        };
        // The option picks the namespace: none for user, -r for trusted, -s for security. The
        // value of 5000 bytes does not fit a 4096-byte block, which forces it out of the leaf.
        std::vector<Set> sets = {
            {"/sf", "", "a", 3},      {"/sf", "-r", "b", 1},        {"/sub", "-s", "c", 2},
            {"/leaf", "", "seed", 1}, {"/leaf", "-r", "big", 5000}, {"/leaf", "", "mid", 200},
            {"/node", "", "seed", 1},
        };
        for (int i = 0; i < 12; ++i) {
            sets.push_back({"/leaf", "", "leaf_" + std::to_string(i), uint32_t(10 * i + 1)});
        }
        // The values alone take 300 * 24 = 7200 bytes, more than one 4096-byte leaf holds, so the
        // attributes need several leaves and a node above them. Every third one, from node_0 on,
        // goes to the security namespace.
        for (int i = 0; i < 300; ++i) {
            sets.push_back({"/node", i % 3 == 0 ? "-s" : "", "node_" + std::to_string(i), 24});
        }
        std::map<std::string, std::multiset<std::string>> want;
        // The 319 attributes go in four runs of xfs_db, 100, 100, 100 and 19, which bounds the
        // length of a command line. -x allows xfs_db to write.
        for (size_t i = 0; i < sets.size(); i += 100) {
            std::string command = kSbin + "xfs_db -x";
            for (size_t k = i; k < std::min(sets.size(), i + 100); ++k) {
                const Set& s = sets[k];
                // attr_set works on the current inode, so each one follows an inode command of its
                // own.
                command += " -c " + Quote("inode " + inodes[s.path]) + " -c " +
                           Quote("attr_set " + s.option + " -v " + std::to_string(s.length) + " " +
                                 s.name);
            }
            ASSERT_EQ(RunShell(command + " " + Quote(image) + " 2>&1", &out), 0) << out;
        }
        std::map<uint32_t, std::string> digests;  // of that many 'v's
        for (const Set& s : sets) {
            // A reference into the map: filling it stores the digest, so the 300 values of length
            // 24 are hashed once.
            std::string& digest = digests[s.length];
            if (digest.empty()) {
                const std::string value = dir / "value";
                WriteFile(value, std::string(s.length, 'v'));
                digest = Sha256(value);
            }
            // vozdfs prints the full name with its namespace, while attr_set took the bare name
            // and an option.
            const char* prefix = s.option == "-r"   ? "trusted."
                                 : s.option == "-s" ? "security."
                                                    : "user.";
            want[s.path].insert(prefix + s.name + "\t" + std::to_string(s.length) + "\t" + digest);
        }
        for (const auto& [path, lines] : want) {
            SCOPED_TRACE(path);
            int status = 0;
            const std::string got = Vozdfs("eas " + Quote(image) + " " + Quote(path), &status);
            EXPECT_EQ(status, 0);
            EXPECT_EQ(Lines(got), lines);
        }
        int status = 0;
        // The root was given no attributes, so success with no output is expected, not an error.
        EXPECT_EQ(Vozdfs("eas " + Quote(image) + " /", &status), "");
        EXPECT_EQ(status, 0);

        // Free extents of every group, as linear blocks.
        std::string sb;
        RunShell(kSbin + "xfs_db -r -c 'sb 0' -c 'p agcount agblocks dblocks' " + Quote(image),
                 &sb);
        const std::regex field("(agcount|agblocks|dblocks) = ([0-9]+)");
        std::map<std::string, uint64_t> geometry;
        for (std::sregex_iterator it(sb.begin(), sb.end(), field), end; it != end; ++it) {
            geometry[(*it)[1].str()] = std::stoull((*it)[2].str());
        }
        // All three numbers are needed below; a missing one would be read as 0 by operator[].
        ASSERT_EQ(geometry.size(), 3u) << sb;
        std::vector<std::pair<uint64_t, uint64_t>> free;
        for (uint64_t ag = 0; ag < geometry["agcount"]; ++ag) {
            RunShell(
                kSbin + "xfs_db -r -c 'freesp -d -a " + std::to_string(ag) + "' " + Quote(image),
                &out);
            std::istringstream lines(out);
            while (std::getline(lines, line)) {
                std::istringstream f(line);
                uint64_t agno = 0, agbno = 0, len = 0;
                std::string rest;
                if (f >> agno >> agbno >> len && !(f >> rest) && agno == ag) {
                    // freesp counts blocks from the start of the group. With 19200 blocks a group,
                    // block 7 of group 1 becomes 19207.
                    free.emplace_back(ag * geometry["agblocks"] + agbno, len);
                }
            }
        }
        // freesp lists free-list blocks apart from the tree's extents, so the order has to be
        // restored before gaps can be read off. Those blocks count as free here, and vozdfs must
        // agree.
        std::sort(free.begin(), free.end());
        std::string used;
        uint64_t at = 0;
        // Free extents (6, 1), (7, 1) and (10, 5) give used runs (0, 6) and (8, 2); the second
        // extent touches the first and writes nothing.
        for (const auto& [first, count] : free) {
            if (first > at) {
                used += std::to_string(at) + "\t" + std::to_string(first - at) + "\n";
            }
            at = first + count;
        }
        // The end is dblocks, not agcount * agblocks, because the last group may be shorter than
        // the others.
        if (at < geometry["dblocks"]) {
            used += std::to_string(at) + "\t" + std::to_string(geometry["dblocks"] - at) + "\n";
        }
        EXPECT_EQ(Vozdfs("bitmap " + Quote(image), &status), used);
        EXPECT_EQ(status, 0);
    }
}

}  // namespace
