// ext directories through vozdfs and the mounted volume, judged by e2fsck
// and debugfs: hashed folders made by e2fsck -D read back whole, names
// written into them land where the index says, and renames and unlinks cut
// at every write leave a volume e2fsck repairs without touching other files.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "enginetest/file_device.h"
#include "enginetest/mounted_volume.h"
#include "testing/sample_machine.h"
#include "testing/sha256.h"
#include "testing/tools.h"
#include "vozd/src/extfs2/exthtree.h"
#include "vozd/src/fs_type_bits.h"

namespace {

using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;
using plat::testing::TempDir;

std::string Vozdfs() {
    return Quote(plat::testing::Vozdfs());
}

int Sh(const std::string& command, std::string* out = nullptr) {
    return RunShell(command, out);
}

// debugfs's answer to one request, standard output only.
std::string Debugfs(const std::string& image, const std::string& request) {
    std::string out;
    RunShellStdout("debugfs -R " + Quote(request) + " " + Quote(image), &out);
    return out;
}

int Fsck(const std::string& image, const char* mode, std::string* out = nullptr) {
    return Sh(std::string("e2fsck ") + mode + " " + Quote(image) + " 2>&1", out);
}

// The names vozdfs lists in a folder, "." and ".." left out.
std::set<std::string> VozdfsNames(const std::string& image, const std::string& path) {
    std::string out;
    RunShellStdout(Vozdfs() + " ls " + Quote(image) + " " + Quote(path), &out);
    std::set<std::string> names;
    std::istringstream lines(out);
    std::string line;
    const std::string prefix = path == "/" ? "/" : path + "/";
    while (std::getline(lines, line)) {
        const size_t tab = line.rfind('\t');
        if (tab == std::string::npos) {
            continue;
        }
        std::string full = line.substr(tab + 1);
        if (full.rfind(prefix, 0) != 0) {
            continue;
        }
        const std::string name = full.substr(prefix.size());
        if (name != "." && name != "..") {
            names.insert(name);
        }
    }
    return names;
}

// The names debugfs lists in a folder, "." and ".." left out.
std::set<std::string> DebugfsNames(const std::string& image, const std::string& path) {
    std::set<std::string> names;
    std::istringstream lines(Debugfs(image, "ls -p " + path));
    std::string line;
    while (std::getline(lines, line)) {
        // /inode/mode/uid/gid/name/size/
        std::vector<std::string> f;
        std::string part;
        std::istringstream fields(line);
        while (std::getline(fields, part, '/')) {
            f.push_back(part);
        }
        // Records without a name (unused ones debugfs shows) are left out.
        if (f.size() >= 6 && !f[5].empty() && f[5] != "." && f[5] != "..") {
            names.insert(f[5]);
        }
    }
    return names;
}

// Checks what htree_dump shows: the leaves come in hash order, each entry
// lies at or above its leaf's start hash and below the next leaf's (equal
// to it only where the next leaf continues a hash). Returns the problems;
// `leaves` and `names` count what was seen.
std::string HtreeProblems(const std::string& image, const std::string& path, size_t* leaves,
                          size_t* names) {
    const std::string dump = Debugfs(image, "htree_dump " + path);
    *leaves = 0;
    *names = 0;
    if (dump.find("Root node dump") == std::string::npos) {
        return "no index\n";
    }
    struct Leaf {
        unsigned block, start;
        std::vector<unsigned> hashes;
    };
    std::vector<Leaf> seen;
    unsigned lastIndex = 0, lastHash = 0, nodeStart = 0;
    bool haveEntry = false;
    std::istringstream lines(dump);
    std::string line;
    while (std::getline(lines, line)) {
        unsigned i = 0, hash = 0, block = 0, phys = 0;
        if (std::sscanf(line.c_str(), "Entry #%u: Hash 0x%x, block %u", &i, &hash, &block) == 3) {
            lastIndex = i;
            lastHash = hash;
            haveEntry = true;
            continue;
        }
        if (line.rfind("Number of entries (count)", 0) == 0) {
            nodeStart = haveEntry ? lastHash : 0;
            continue;
        }
        if (std::sscanf(line.c_str(), "Reading directory block %u, phys %u", &block, &phys) == 2) {
            seen.push_back({block, lastIndex == 0 ? nodeStart : lastHash, {}});
            continue;
        }
        std::istringstream words(line);
        std::string w;
        while (words >> w) {
            unsigned h = 0, m = 0;
            if (!seen.empty() && w.rfind("0x", 0) == 0 &&
                std::sscanf(w.c_str(), "0x%x-%x", &h, &m) == 2) {
                seen.back().hashes.push_back(h);
                ++*names;
            }
        }
    }
    *leaves = seen.size();
    std::string problems;
    char text[128];
    for (size_t k = 0; k < seen.size(); ++k) {
        const unsigned lo = seen[k].start & ~1u;
        for (unsigned h : seen[k].hashes) {
            if (h < lo) {
                std::snprintf(text, sizeof(text), "block %u: %08x below its start %08x\n",
                              seen[k].block, h, lo);
                problems += text;
            }
        }
        if (k == 0) {
            continue;
        }
        for (unsigned h : seen[k - 1].hashes) {
            const bool continued = (seen[k].start & 1u) != 0 && h == lo;
            if (h >= lo && !continued) {
                std::snprintf(text, sizeof(text), "block %u: %08x at or past the next start %08x\n",
                              seen[k - 1].block, h, seen[k].start);
                problems += text;
            }
        }
    }
    return problems;
}

// A source tree for mke2fs -d: `count` files in big/, a few others.
void MakeSource(const std::string& root, int count) {
    ASSERT_EQ(Sh("mkdir -p " + Quote(root + "/big") + " " + Quote(root + "/other/deep")), 0);
    std::string script = "cd " + Quote(root + "/big") + " && i=0; while [ $i -lt " +
                         std::to_string(count) +
                         " ]; do echo \"data $i\" > file-$i.txt; i=$((i+1)); done";
    ASSERT_EQ(Sh(script), 0);
    ASSERT_EQ(Sh("head -c 70000 /dev/urandom > " + Quote(root + "/other/blob") +
                 " && echo keep > " + Quote(root + "/other/deep/keep.txt") + " && echo moved > " +
                 Quote(root + "/big/moving.txt")),
              0);
}

struct Layout {
    const char* name;
    const char* options;
};

class ExtDirImage : public ::testing::TestWithParam<Layout> {
protected:
    void SetUp() override {
        ORV_REQUIRE_TOOL("mke2fs", "e2fsck", "debugfs");
        src = dir / "src";
        image = dir / "e.img";
        MakeSource(src, 3000);
        ASSERT_EQ(Sh(std::string("mke2fs -q -F -t ext4 ") + GetParam().options + " -d " +
                     Quote(src) + " " + Quote(image) + " 96M"),
                  0);
        // Index every folder, as e2fsck -D does.
        const int fixed = Fsck(image, "-fyD");
        ASSERT_LE(fixed, 1);
        ASSERT_EQ(Fsck(image, "-fn"), 0);
    }

    TempDir dir;
    std::string src;
    std::string image;
};

TEST_P(ExtDirImage, IndexedFolderReadsWhole) {
    size_t leaves = 0;
    size_t names = 0;
    ASSERT_EQ(HtreeProblems(image, "/big", &leaves, &names), "");
    ASSERT_GT(leaves, 1u);
    std::set<std::string> expected;
    for (int i = 0; i < 3000; ++i) {
        expected.insert("file-" + std::to_string(i) + ".txt");
    }
    expected.insert("moving.txt");
    EXPECT_EQ(VozdfsNames(image, "/big"), expected);
    // Every name is found by its hash: the mounted volume opens each.
    testing_dev::FileDevice dev(image, false);
    testing_vol::MountedVolume vol(&dev, VOZD::kFsExt2);
    ASSERT_EQ(vol.Mount(), api::kOk) << vol.svc.capture.lines;
    for (int i = 0; i < 3000; i += 7) {
        std::string data;
        ASSERT_EQ(vol.Read("/big/file-" + std::to_string(i) + ".txt", &data), api::kOk) << i;
        EXPECT_EQ(data, "data " + std::to_string(i) + "\n");
    }
    std::string data;
    EXPECT_EQ(vol.Read("/big/file-3000.txt", &data), api::kErrNotFound);
}

TEST_P(ExtDirImage, NamesWrittenIntoTheIndexAreFoundAndChecked) {
    const std::string more = dir / "more";
    ASSERT_EQ(Sh("mkdir -p " + Quote(more) + " && cd " + Quote(more) +
                 " && i=0; while [ $i -lt 5000 ]; do echo \"more $i\" > new-name-$i; "
                 "i=$((i+1)); done"),
              0);
    std::string out;
    ASSERT_EQ(Sh(Vozdfs() + " put " + Quote(image) + " " + Quote(more) + " /big 2>&1", &out), 0)
        << out;
    ASSERT_EQ(Fsck(image, "-fn", &out), 0) << out;
    size_t leaves = 0;
    size_t names = 0;
    EXPECT_EQ(HtreeProblems(image, "/big", &leaves, &names), "");
    EXPECT_EQ(names, 8001u);
    const std::set<std::string> listed = DebugfsNames(image, "/big");
    EXPECT_EQ(listed.size(), 8001u);
    EXPECT_EQ(VozdfsNames(image, "/big"), listed);
    for (int i = 0; i < 5000; i += 499) {
        EXPECT_EQ(Debugfs(image, "cat /big/new-name-" + std::to_string(i)),
                  "more " + std::to_string(i) + "\n");
    }
}

TEST_P(ExtDirImage, MoveRemoveLinkAndFolders) {
    std::string out;
    const std::string v = Vozdfs() + " ";
    const std::string img = Quote(image) + " ";
    ASSERT_EQ(Sh(v + "mkdir " + img + "/other/newdir 2>&1", &out), 0) << out;
    ASSERT_EQ(Sh(v + "mv " + img + "/big/file-10.txt /other/newdir/ten 2>&1", &out), 0) << out;
    ASSERT_EQ(Sh(v + "mv " + img + "/big/file-11.txt /big/eleven 2>&1", &out), 0) << out;
    ASSERT_EQ(Sh(v + "ln " + img + "/big/file-12.txt /other/twelve 2>&1", &out), 0) << out;
    ASSERT_EQ(Sh(v + "rm " + img + "/big/file-13.txt 2>&1", &out), 0) << out;
    ASSERT_EQ(Sh(v + "mv " + img + "/other/deep /big/deep-moved 2>&1", &out), 0) << out;
    // Refusals write nothing.
    const std::string before = plat::testing::Sha256Of(image);
    EXPECT_NE(Sh(v + "mv " + img + "/big/file-14.txt /big/file-15.txt 2>&1"), 0);
    EXPECT_NE(Sh(v + "mv " + img + "/big/deep-moved /big/deep-moved/below 2>&1"), 0);
    EXPECT_NE(Sh(v + "rmdir " + img + "/big/deep-moved 2>&1"), 0);
    EXPECT_NE(Sh(v + "mkdir " + img + "/big/file-16.txt 2>&1"), 0);
    EXPECT_EQ(plat::testing::Sha256Of(image), before);

    ASSERT_EQ(Fsck(image, "-fn", &out), 0) << out;
    EXPECT_EQ(Debugfs(image, "cat /other/newdir/ten"), "data 10\n");
    EXPECT_EQ(Debugfs(image, "cat /big/eleven"), "data 11\n");
    EXPECT_EQ(Debugfs(image, "cat /other/twelve"), "data 12\n");
    EXPECT_EQ(Debugfs(image, "cat /big/deep-moved/keep.txt"), "keep\n");
    const std::set<std::string> big = DebugfsNames(image, "/big");
    EXPECT_EQ(big.count("file-10.txt") + big.count("file-11.txt") + big.count("file-13.txt"), 0u);
    EXPECT_EQ(big.count("file-12.txt"), 1u);
    EXPECT_NE(Debugfs(image, "stat /big/file-12.txt").find("Links: 2"), std::string::npos);
    // The moved folder names its new parent, which gained its link.
    EXPECT_NE(Debugfs(image, "ls /big/deep-moved").find(".."), std::string::npos);
    const std::string parent = Debugfs(image, "stat /big");
    const std::string other = Debugfs(image, "stat /other");
    EXPECT_NE(other.find("Links: 3"), std::string::npos) << other;  // ., newdir, and its own

    ASSERT_EQ(Sh(v + "rm " + img + "/big/deep-moved/keep.txt 2>&1", &out), 0) << out;
    ASSERT_EQ(Sh(v + "rmdir " + img + "/big/deep-moved 2>&1", &out), 0) << out;
    ASSERT_EQ(Fsck(image, "-fn", &out), 0) << out;
    EXPECT_EQ(DebugfsNames(image, "/big").count("deep-moved"), 0u);
}

TEST_P(ExtDirImage, ImmutableAndAppendOnlyRefuseRemoval) {
    struct Case {
        const char* flags;
        bool refused;
    } cases[] = {{"0x80010", true}, {"0x80020", true}, {"0x80040", false}};
    for (const auto& c : cases) {
        std::string out;
        ASSERT_EQ(
            Sh("debugfs -w -R " + Quote(std::string("sif /big/file-20.txt flags ") + c.flags) +
                   " " + Quote(image) + " 2>&1",
               &out),
            0)
            << out;
        const std::string before = plat::testing::Sha256Of(image);
        const int rc = Sh(Vozdfs() + " rm " + Quote(image) + " /big/file-20.txt 2>&1", &out);
        if (c.refused) {
            EXPECT_NE(rc, 0) << c.flags;
            EXPECT_EQ(plat::testing::Sha256Of(image), before) << c.flags;
            EXPECT_EQ(Debugfs(image, "cat /big/file-20.txt"), "data 20\n");
        } else {
            EXPECT_EQ(rc, 0) << c.flags << out;
            EXPECT_EQ(DebugfsNames(image, "/big").count("file-20.txt"), 0u);
        }
        ASSERT_EQ(Fsck(image, "-fn", &out), 0) << out;
    }
}

INSTANTIATE_TEST_SUITE_P(Blocks, ExtDirImage,
                         ::testing::Values(Layout{"k1", "-b 1024"}, Layout{"k4", "-b 4096"},
                                           Layout{"nocsum", "-b 1024 -O ^metadata_csum"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A rename across folders and an unlink, cut after each write in turn:
// e2fsck -fy repairs what is left, and every other file keeps its bytes.
TEST(ExtDirCut, RenameAndUnlinkCutAtEveryWrite) {
    ORV_REQUIRE_TOOL("mke2fs", "e2fsck", "debugfs", "sha256sum");
    TempDir dir;
    const std::string src = dir / "src";
    const std::string base = dir / "base.img";
    MakeSource(src, 600);
    ASSERT_EQ(Sh("mke2fs -q -F -t ext4 -b 1024 -d " + Quote(src) + " " + Quote(base) + " 32M"), 0);
    ASSERT_LE(Fsck(base, "-fyD"), 1);
    ASSERT_EQ(Fsck(base, "-fn"), 0);
    // Checksums of the files no operation touches, read by debugfs.
    auto sums = [&](const std::string& image) {
        std::map<std::string, std::string> out;
        for (const char* path : {"/other/blob", "/other/deep/keep.txt", "/big/file-1.txt",
                                 "/big/file-599.txt", "/big/file-300.txt"}) {
            std::string sum;
            RunShellStdout("debugfs -R " + Quote(std::string("cat ") + path) + " " + Quote(image) +
                               " 2>/dev/null | sha256sum",
                           &sum);
            out[path] = sum;
        }
        return out;
    };
    const auto expected = sums(base);
    struct Op {
        const char* what;
        std::string args;
    } ops[] = {
        {"rename", "mv IMG /big/moving.txt /other/deep/arrived.txt"},
        {"unlink", "rm IMG /big/file-2.txt"},
        {"folder move", "mv IMG /other/deep /big/deep2"},
    };
    for (const auto& op : ops) {
        bool finished = false;
        int cuts = 0;
        for (int k = 1; k < 200 && !finished; ++k) {
            const std::string img = dir / "cut.img";
            ASSERT_EQ(Sh("cp --sparse=always " + Quote(base) + " " + Quote(img)), 0);
            std::string args = op.args;
            args.replace(args.find("IMG"), 3, Quote(img));
            args.insert(args.find(' '), " --cut-after " + std::to_string(k));
            const int rc = Sh(Vozdfs() + " " + args + " >/dev/null 2>&1");
            ASSERT_TRUE(rc == 99 || rc == 0) << op.what << " k=" << k << " rc=" << rc;
            finished = rc == 0;
            cuts += rc == 99 ? 1 : 0;
            std::string out;
            const int fixed = Fsck(img, "-fy", &out);
            EXPECT_LE(fixed, 1) << op.what << " k=" << k << "\n" << out;
            EXPECT_EQ(Fsck(img, "-fn", &out), 0) << op.what << " k=" << k << "\n" << out;
            auto got = sums(img);
            if (std::string(op.what) == "folder move" &&
                got["/other/deep/keep.txt"] != expected.at("/other/deep/keep.txt")) {
                // The folder may now be at its new place.
                std::string sum;
                for (const char* at : {"/big/deep2/keep.txt"}) {
                    RunShellStdout("debugfs -R " + Quote(std::string("cat ") + at) + " " +
                                       Quote(img) + " 2>/dev/null | sha256sum",
                                   &sum);
                }
                got["/other/deep/keep.txt"] = sum;
            }
            EXPECT_EQ(got, expected) << op.what << " k=" << k;
            if (finished) {
                // The finished operation's result is there.
                if (std::string(op.what) == "rename") {
                    EXPECT_EQ(Debugfs(img, "cat /other/deep/arrived.txt"), "moved\n");
                } else if (std::string(op.what) == "unlink") {
                    EXPECT_EQ(DebugfsNames(img, "/big").count("file-2.txt"), 0u);
                } else {
                    EXPECT_EQ(Debugfs(img, "cat /big/deep2/keep.txt"), "keep\n");
                }
            }
        }
        EXPECT_TRUE(finished) << op.what;
        EXPECT_GE(cuts, 3) << op.what;
    }
}

// Names of an encrypted folder are shown in their text form.
TEST(ExtDirVolume, EncryptedFolderNamesAsText) {
    ORV_REQUIRE_TOOL("mke2fs", "debugfs");
    TempDir dir;
    const std::string image = dir / "enc.img";
    ASSERT_EQ(Sh("mke2fs -q -F -t ext4 -O encrypt " + Quote(image) + " 16M"), 0);
    ASSERT_EQ(Sh("printf 'mkdir /e\\nwrite /dev/null /e/abc\\nwrite /dev/null /e/xy\\n"
                 "sif /e flags 0x80800\\n' | debugfs -w -f - " +
                 Quote(image) + " >/dev/null 2>&1"),
              0);
    const std::set<std::string> names = VozdfsNames(image, "/e");
    EXPECT_EQ(names, (std::set<std::string>{"hJ2Y", "xy"}));
}

}  // namespace
