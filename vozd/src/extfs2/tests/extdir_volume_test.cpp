// ext directories through vozdfs and the mounted volume, judged by e2fsck
// and debugfs: hashed folders made by e2fsck -D read back whole, names
// written into them land where the index says, and renames and unlinks cut
// at every write leave a volume e2fsck repairs without touching other files.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>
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

// Returns what RunShell returns, which the tests compare with exit codes such as 0 and 99.
// Commands that want error text in `out` add 2>&1 themselves.
int Sh(const std::string& command, std::string* out = nullptr) {
    return RunShell(command, out);
}

// debugfs's answer to one request, standard output only.
std::string Debugfs(const std::string& image, const std::string& request) {
    // The exit status of debugfs is dropped, so a request that fails shows up as an empty or
    // unexpected answer. Callers therefore compare content and do not treat the call itself as
    // proof of success.
    std::string out;
    RunShellStdout("debugfs -R " + Quote(request) + " " + Quote(image), &out);
    return out;
}

// The e2fsck exit status is what the tests judge by: 0 means nothing was wrong, 1 means problems
// were corrected, and 4 or more means errors remain or the run failed. That is why repair runs
// (-fy, -fyD) are accepted up to 1, while the read-only pass (-fn) that follows has to give 0.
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
    // The root already ends in a slash, so adding another would make a prefix that matches no
    // listed path. For "/big" the prefix is "/big/", and "/big/file-1.txt" is cut down to
    // "file-1.txt".
    const std::string prefix = path == "/" ? "/" : path + "/";
    while (std::getline(lines, line)) {
        // The path is taken from behind the last tab of the line; lines without a tab are no
        // entries. The result is a set, so a name listed twice counts once here.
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
        // Each record starts with a slash, so the first field is empty and the rest shift by one:
        // "/12/100644/0/0/a.txt/7/" gives f[1] = "12", the inode, and f[5] = "a.txt", the name.
        while (std::getline(fields, part, '/')) {
            f.push_back(part);
        }
        // Records without a name (unused ones debugfs shows) are left out.
        if (f.size() >= 6 && f[1] != "0" && !f[5].empty() && f[5] != "." && f[5] != "..") {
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
    // Works from the text of htree_dump in one pass, then compares neighbouring leaves. An empty
    // result also comes back when an index is there but no leaf or record was parsed, so a test
    // that depends on real content has to check `leaves` or `names` too.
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
    // Leaves are kept in the order in which the dump visits them, which is index order. The
    // comparison of leaf k - 1 with leaf k below relies on that.
    std::vector<Leaf> seen;
    unsigned lastIndex = 0, lastHash = 0, nodeStart = 0;
    bool haveEntry = false;
    std::istringstream lines(dump);
    std::string line;
    while (std::getline(lines, line)) {
        unsigned i = 0, hash = 0, block = 0, phys = 0;
        // The latest entry line is remembered because the line that follows tells what it leads
        // to: a leaf block or a lower index node. An entry line alone adds nothing to `seen`.
        if (std::sscanf(line.c_str(), "Entry #%u: Hash 0x%x, block %u", &i, &hash, &block) == 3) {
            lastIndex = i;
            lastHash = hash;
            haveEntry = true;
            continue;
        }
        if (line.rfind("Number of entries (count)", 0) == 0) {
            // A new node begins. The last entry seen before it is the parent entry that led here,
            // and its hash is the lower bound of the whole node. The root has no parent entry and
            // starts at 0.
            nodeStart = haveEntry ? lastHash : 0;
            continue;
        }
        if (std::sscanf(line.c_str(), "Reading directory block %u, phys %u", &block, &phys) == 2) {
            // Entry #0 of a node has no hash of its own, so its leaf inherits the start of the
            // node. In a node reached through an entry with hash 0x50000000, the first leaf starts
            // at 0x50000000, not at the 0 printed for entry #0.
            seen.push_back({block, lastIndex == 0 ? nodeStart : lastHash, {}});
            continue;
        }
        // "inode 0xHASH-MINOR (length) name"; unused records (inode 0)
        // carry no name.
        std::istringstream words(line);
        std::string w;
        std::string previous;
        while (words >> w) {
            unsigned h = 0, m = 0;
            // One line can hold several records, so it is searched word by word for the
            // 0xHASH-MINOR form. The word before it is the inode number; "0" there marks an unused
            // record, which must not be counted or compared.
            if (!seen.empty() && w.rfind("0x", 0) == 0 && previous != "0" &&
                std::sscanf(w.c_str(), "0x%x-%x", &h, &m) == 2) {
                seen.back().hashes.push_back(h);
                ++*names;
            }
            previous = w;
        }
    }
    *leaves = seen.size();
    std::string problems;
    char text[128];
    for (size_t k = 0; k < seen.size(); ++k) {
        // Bit 0 of an index hash is no part of the hash: it says that names with this same hash
        // already began in the leaf before. With start 0x5000a001 the bound is 0x5000a000; the
        // previous leaf may hold a name with exactly 0x5000a000, but one with 0x5000a002 is
        // reported.
        const unsigned lo = seen[k].start & ~1u;
        for (unsigned h : seen[k].hashes) {
            if (h < lo) {
                std::snprintf(text, sizeof(text), "block %u: %08x below its start %08x\n",
                              seen[k].block, h, lo);
                problems += text;
            }
        }
        // The first leaf has no predecessor whose upper bound could be checked. The last leaf gets
        // no upper check at all, since no start hash follows it.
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
    ASSERT_EQ(Sh("mkdir -p " + Quote(root + "/big") + " " + Quote(root + "/other/deep") + " " +
                 Quote(root + "/other/empty")),
              0);
    // The files are file-0.txt to file-(count-1).txt, each holding "data N" and a newline. With
    // moving.txt added below, big/ ends up with count + 1 names, which is where totals such as
    // 3001 and 401 in the tests come from.
    std::string script = "cd " + Quote(root + "/big") + " && i=0; while [ $i -lt " +
                         std::to_string(count) +
                         " ]; do echo \"data $i\" > file-$i.txt; i=$((i+1)); done";
    ASSERT_EQ(Sh(script), 0);
    // The blob is random and differs from run to run, so tests that compare it have to take its
    // checksum from the image they built and cannot use a fixed value.
    ASSERT_EQ(Sh("head -c 70000 /dev/urandom > " + Quote(root + "/other/blob") +
                 " && echo keep > " + Quote(root + "/other/deep/keep.txt") + " && echo moved > " +
                 Quote(root + "/big/moving.txt")),
              0);
}

// One way of making the image. `name` becomes the suffix of the test's name, where gtest accepts
// letters, digits and underscores only; `options` goes to mke2fs as it stands.
struct Layout {
    const char* name;
    const char* options;
    const char* tune = "";  // run on the image (IMG) before e2fsck -D
};

// Gives each test its own freshly made 96M image, with /big large enough to need an index. A test
// may damage or rewrite the image freely, because no other test sees it.
class ExtDirImage : public ::testing::TestWithParam<Layout> {
protected:
    void SetUp() override {
        ORV_REQUIRE_TOOL("mke2fs", "e2fsck", "debugfs", "tune2fs");
        src = dir / "src";
        image = dir / "e.img";
        MakeSource(src, 3000);
        ASSERT_EQ(Sh(std::string("mke2fs -q -F ") + GetParam().options + " -d " + Quote(src) + " " +
                     Quote(image) + " 96M"),
                  0);
        // The tuning has to come before e2fsck -D: it can change the hash algorithm or its
        // signedness, and an index built earlier would be ordered by the old hash. Each IMG is
        // replaced, as one command line may name the image more than once.
        std::string tune = GetParam().tune;
        for (size_t at; (at = tune.find("IMG")) != std::string::npos;) {
            tune.replace(at, 3, Quote(image));
        }
        if (!tune.empty()) {
            ASSERT_EQ(Sh(tune + " >/dev/null 2>&1"), 0) << tune;
        }
        // Index every folder, as e2fsck -D does.
        const int fixed = Fsck(image, "-fyD");
        // Rebuilding the folders modifies the image, so status 1 is an expected outcome here. The
        // -fn pass then makes sure that each test starts from a volume without errors, so that a
        // later complaint belongs to vozdfs.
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
    // With a single leaf any lookup would read the right block whatever hash it computed. More
    // than one leaf makes the opens below depend on the hash.
    ASSERT_GT(leaves, 1u);
    std::set<std::string> expected;
    for (int i = 0; i < 3000; ++i) {
        expected.insert("file-" + std::to_string(i) + ".txt");
    }
    expected.insert("moving.txt");
    EXPECT_EQ(VozdfsNames(image, "/big"), expected);
    // Every name is found by its hash: the mounted volume opens each.
    testing_dev::FileDevice dev(image, false);
    // The volume is given the address of `dev`, so the device is declared first and is destroyed
    // after the volume.
    testing_vol::MountedVolume vol(&dev, VOZD::kFsExt2);
    ASSERT_EQ(vol.Mount(), api::kOk) << vol.svc.capture.lines;
    // A step of 7 opens 429 files, numbers 0 to 2996, spread over the hash range, since
    // neighbouring numbers hash to unrelated places.
    for (int i = 0; i < 3000; i += 7) {
        std::string data;
        ASSERT_EQ(vol.Read("/big/file-" + std::to_string(i) + ".txt", &data), api::kOk) << i;
        EXPECT_EQ(data, "data " + std::to_string(i) + "\n");
    }
    std::string data;
    // One past the last number. A missing name has to end in kErrNotFound, so a lookup that stops
    // with some other error fails here as well.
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
    // 3000 files, moving.txt and 5000 new names make 8001. HtreeProblems counts records while the
    // listing below is a set, so both reaching 8001 shows that no name was entered twice.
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
    // The commands run in sequence on one image, and later ones build on earlier ones: newdir has
    // to exist before file-10.txt can move into it. Together they cover a move between folders, a
    // rename within one, a second link, a removal and a folder move.
    ASSERT_EQ(Sh(v + "mkdir " + img + "/other/newdir 2>&1", &out), 0) << out;
    ASSERT_EQ(Sh(v + "mv " + img + "/big/file-10.txt /other/newdir/ten 2>&1", &out), 0) << out;
    ASSERT_EQ(Sh(v + "mv " + img + "/big/file-11.txt /big/eleven 2>&1", &out), 0) << out;
    ASSERT_EQ(Sh(v + "ln " + img + "/big/file-12.txt /other/twelve 2>&1", &out), 0) << out;
    ASSERT_EQ(Sh(v + "rm " + img + "/big/file-13.txt 2>&1", &out), 0) << out;
    ASSERT_EQ(Sh(v + "mv " + img + "/other/deep /big/deep-moved 2>&1", &out), 0) << out;
    // Refusals write nothing.
    const std::string before = plat::testing::Sha256Of(image);
    // Each refusal has its own cause: the target name is taken, the folder would end up below
    // itself, the folder still holds keep.txt, and the new folder's name belongs to a file.
    EXPECT_NE(Sh(v + "mv " + img + "/big/file-14.txt /big/file-15.txt 2>&1"), 0);
    EXPECT_NE(Sh(v + "mv " + img + "/big/deep-moved /big/deep-moved/below 2>&1"), 0);
    EXPECT_NE(Sh(v + "rmdir " + img + "/big/deep-moved 2>&1"), 0);
    EXPECT_NE(Sh(v + "mkdir " + img + "/big/file-16.txt 2>&1"), 0);
    // The hash covers the whole image, so even a changed superblock field or timestamp counts as a
    // write.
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
    // Links of /big are its entry in the root, its own "." and the ".." of deep-moved, which makes
    // 3. Had the folder move left the counts alone, this would still be 2 and /other would still
    // have 5.
    const std::string parent = Debugfs(image, "stat /big");
    EXPECT_NE(parent.find("Links: 3"), std::string::npos) << parent;  // and deep-moved's ".."
    const std::string other = Debugfs(image, "stat /other");
    // Its own entry, ".", and the ".." of newdir and empty; deep moved away.
    EXPECT_NE(other.find("Links: 4"), std::string::npos) << other;

    // The folder has to be emptied first; the same rmdir was refused above while keep.txt was in
    // it.
    ASSERT_EQ(Sh(v + "rm " + img + "/big/deep-moved/keep.txt 2>&1", &out), 0) << out;
    ASSERT_EQ(Sh(v + "rmdir " + img + "/big/deep-moved 2>&1", &out), 0) << out;
    ASSERT_EQ(Fsck(image, "-fn", &out), 0) << out;
    EXPECT_EQ(DebugfsNames(image, "/big").count("deep-moved"), 0u);

    // A hashed folder moves: its root names the new parent, under a fresh
    // index checksum.
    ASSERT_EQ(Sh(v + "mv " + img + "/big /other/big-moved 2>&1", &out), 0) << out;
    ASSERT_EQ(Fsck(image, "-fn", &out), 0) << out;
    size_t leaves = 0;
    size_t names = 0;
    // HtreeProblems answers "no index" when the dump has no root node, so the empty string also
    // proves that the move kept the index.
    EXPECT_EQ(HtreeProblems(image, "/other/big-moved", &leaves, &names), "");
    EXPECT_EQ(Debugfs(image, "cat /other/big-moved/file-99.txt"), "data 99\n");
}

TEST_P(ExtDirImage, ImmutableAndAppendOnlyRefuseRemoval) {
    // debugfs's sif replaces the whole flags word, so the file's existing flags are read first and
    // put back with each case. If they were 0x80000, the three rounds would write 0x80010, 0x80020
    // and 0x80040, and no round inherits the flag of the one before.
    unsigned baseFlags = 0;
    const std::string st = Debugfs(image, "stat /big/file-20.txt");
    ASSERT_EQ(std::sscanf(st.c_str() + st.find("Flags:"), "Flags: 0x%x", &baseFlags), 1) << st;
    struct Case {
        unsigned flag;
        bool refused;
    } cases[] = {{0x10, true}, {0x20, true}, {0x40, false}};
    // The case that is not refused has to stay last, because it removes the file that the others
    // still need. It also shows that an additional flag does not by itself block a removal.
    for (const auto& c : cases) {
        std::string out;
        ASSERT_EQ(Sh("debugfs -w -R " +
                         Quote("sif /big/file-20.txt flags " + std::to_string(baseFlags | c.flag)) +
                         " " + Quote(image) + " 2>&1",
                     &out),
                  0)
            << out;
        // Taken after debugfs has set the flag, so that the comparison covers what vozdfs did and
        // nothing else.
        const std::string before = plat::testing::Sha256Of(image);
        const int rc = Sh(Vozdfs() + " rm " + Quote(image) + " /big/file-20.txt 2>&1", &out);
        if (c.refused) {
            EXPECT_NE(rc, 0) << c.flag;
            EXPECT_EQ(plat::testing::Sha256Of(image), before) << c.flag;
            EXPECT_EQ(Debugfs(image, "cat /big/file-20.txt"), "data 20\n");
        } else {
            EXPECT_EQ(rc, 0) << c.flag << out;
            EXPECT_EQ(DebugfsNames(image, "/big").count("file-20.txt"), 0u);
        }
        ASSERT_EQ(Fsck(image, "-fn", &out), 0) << out;
    }
}

TEST_P(ExtDirImage, RefusalsLeaveTheImageAlone) {
    std::string out;
    const std::string v = Vozdfs() + " ";
    const std::string img = Quote(image) + " ";
    // A file at the link limit takes no further name.
    ASSERT_EQ(Sh("debugfs -w -R " + Quote("sif /big/file-30.txt links_count 65000") + " " +
                     Quote(image) + " 2>&1",
                 &out),
              0);
    std::string before = plat::testing::Sha256Of(image);
    EXPECT_NE(Sh(v + "ln " + img + "/big/file-30.txt /other/thirty 2>&1"), 0);
    EXPECT_EQ(plat::testing::Sha256Of(image), before);
    // The link count goes back to the true value, so the parts that follow do not meet a file with
    // a false count.
    ASSERT_EQ(Sh("debugfs -w -R " + Quote("sif /big/file-30.txt links_count 1") + " " +
                     Quote(image) + " 2>&1",
                 &out),
              0);

    // Folders whose ".." entries make a loop: a move into them is refused
    // after a bounded walk.
    ASSERT_EQ(Sh("printf 'mkdir /x\\nmkdir /x/y\\nunlink /x/..\\nlink /x/y /x/..\\n' | "
                 "debugfs -w -f - " +
                 Quote(image) + " >/dev/null 2>&1"),
              0);
    // The script makes /x/y the parent of /x, while /x is still the parent of /x/y. Going up from
    // /x/y therefore alternates between the two and never meets the root, so a check for "is the
    // target below the moved folder" ends only if its steps are limited.
    before = plat::testing::Sha256Of(image);
    EXPECT_NE(Sh(v + "mv " + img + "/other/deep /x/y/z 2>&1"), 0);
    EXPECT_EQ(plat::testing::Sha256Of(image), before);

    // A damaged record: listing and adding fail with an error, nothing is
    // written.
    std::string blocks = Debugfs(image, "blocks /other/deep");
    // debugfs prints block numbers separated by spaces, and stoul stops at the first one, so this
    // is the folder's first block.
    const unsigned long first = std::stoul(blocks);
    // The block size is read off the mke2fs options: every layout that does not name 4096 uses
    // 1024. A new layout with another size has to be handled here, or the damage lands in the
    // wrong place.
    const unsigned bs =
        std::string(GetParam().options).find("4096") != std::string::npos ? 4096 : 1024;
    // The first record starts with a 4-byte inode number followed by its 2-byte length, so offset
    // 4 sets the length to 0, and a scan could never get past it. For block 500 of 1024 bytes the
    // offset is 500 * 1024 + 4 = 512004. conv=notrunc keeps the rest of the image. In layouts
    // without metadata checksums, the length itself has to give the damage away.
    ASSERT_EQ(Sh("printf '\\000\\000' | dd of=" + Quote(image) +
                 " bs=1 seek=" + std::to_string(first * bs + 4) + " conv=notrunc 2>/dev/null"),
              0);
    before = plat::testing::Sha256Of(image);
    EXPECT_NE(Sh(v + "ls " + img + "/other/deep 2>&1", &out), 0);
    EXPECT_NE(Sh(v + "mkdir " + img + "/other/deep/new 2>&1", &out), 0);
    EXPECT_EQ(plat::testing::Sha256Of(image), before);
}

// Every test of the fixture runs on every layout, five by five. The layouts vary what the index
// code depends on: block size, checksums, hash algorithm with signedness, and whether entries
// carry a file type.
INSTANTIATE_TEST_SUITE_P(Blocks, ExtDirImage,
                         ::testing::Values(Layout{"k1", "-t ext4 -b 1024"},
                                           Layout{"k4", "-t ext4 -b 4096"},
                                           Layout{"nocsum", "-t ext4 -b 1024 -O ^metadata_csum"},
                                           // TEA over unsigned name bytes.
                                           Layout{"teaunsigned", "-t ext4 -b 1024",
                                                  "tune2fs -E hash_alg=tea IMG && debugfs -w "
                                                  "-R 'ssv flags 2' IMG"},
                                           // Entries without file types.
                                           Layout{"notypes", "-t ext2 -b 1024 -O ^filetype"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A rename across folders, an unlink, a folder move, mkdir, rmdir and a
// hard link, each cut after each write in turn:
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
        // A path that cannot be read gives the checksum of empty input. That differs from the
        // checksum of the real content, so a lost file shows as a mismatch and needs no separate
        // check.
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
    // In `args` the subcommand comes first and IMG stands for the image; both facts are used below
    // to build the command line.
    struct Op {
        const char* what;
        std::string args;
    } ops[] = {
        {"rename", "mv IMG /big/moving.txt /other/deep/arrived.txt"},
        {"unlink", "rm IMG /big/file-2.txt"},
        {"folder move", "mv IMG /other/deep /big/deep2"},
        {"mkdir", "mkdir IMG /big/new-folder"},
        {"rmdir", "rmdir IMG /other/empty"},
        {"link", "ln IMG /big/file-3.txt /other/three"},
    };
    for (const auto& op : ops) {
        bool finished = false;
        int cuts = 0;
        // Run k stops after k writes. Status 99 means the cut came, 0 means the operation reached
        // its end first, which closes the series. The limit of 200 ends the loop when that never
        // happens, and the check on `finished` then fails.
        for (int k = 1; k < 200 && !finished; ++k) {
            const std::string img = dir / "cut.img";
            // Every cut starts from a new copy of the base, so damage and repairs from the
            // previous k cannot add up.
            ASSERT_EQ(Sh("cp --sparse=always " + Quote(base) + " " + Quote(img)), 0);
            std::string args = op.args;
            args.replace(args.find("IMG"), 3, Quote(img));
            // The option goes in at the first space, right behind the subcommand, so spaces in the
            // image path do not matter. "rm IMG /big/file-2.txt" with k = 3 becomes rm --cut-after
            // 3, then the image, then /big/file-2.txt.
            args.insert(args.find(' '), " --cut-after " + std::to_string(k));
            const int rc = Sh(Vozdfs() + " " + args + " >/dev/null 2>&1");
            ASSERT_TRUE(rc == 99 || rc == 0) << op.what << " k=" << k << " rc=" << rc;
            finished = rc == 0;
            cuts += rc == 99 ? 1 : 0;
            std::string out;
            // The repair pass may correct what the cut left behind, but nothing more serious than
            // status 1. The second pass proves that one repair was enough.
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
                // If keep.txt is at neither place, this is the checksum of empty input and the
                // comparison below still fails. The new place is tried only when the old one does
                // not give the right bytes.
                got["/other/deep/keep.txt"] = sum;
            }
            EXPECT_EQ(got, expected) << op.what << " k=" << k;
            // The moved object keeps a name: the old one or the new one.
            if (std::string(op.what) == "rename") {
                // Either name is enough, and both may be there after a cut. A file found only in
                // lost+found does not count, so the new entry must be in place before the old one
                // goes.
                const bool named = Debugfs(img, "cat /big/moving.txt") == "moved\n" ||
                                   Debugfs(img, "cat /other/deep/arrived.txt") == "moved\n";
                EXPECT_TRUE(named) << "k=" << k;
            }
            if (finished) {
                // The finished operation's result is there.
                if (std::string(op.what) == "rename") {
                    EXPECT_EQ(Debugfs(img, "cat /other/deep/arrived.txt"), "moved\n");
                } else if (std::string(op.what) == "unlink") {
                    EXPECT_EQ(DebugfsNames(img, "/big").count("file-2.txt"), 0u);
                } else if (std::string(op.what) == "folder move") {
                    EXPECT_EQ(Debugfs(img, "cat /big/deep2/keep.txt"), "keep\n");
                } else if (std::string(op.what) == "mkdir") {
                    EXPECT_EQ(DebugfsNames(img, "/big").count("new-folder"), 1u);
                } else if (std::string(op.what) == "rmdir") {
                    EXPECT_EQ(DebugfsNames(img, "/other").count("empty"), 0u);
                } else {
                    EXPECT_EQ(Debugfs(img, "cat /other/three"), "data 3\n");
                }
            }
        }
        EXPECT_TRUE(finished) << op.what;
        // At least three runs have to be cut. Otherwise a tool that ignored --cut-after would
        // finish at k = 1 and the test would have tried nothing.
        EXPECT_GE(cuts, 3) << op.what;
    }
}

// The volume's directory hash: version (with the unsigned flag) and seed,
// as dumpe2fs prints them.
struct VolumeHash {
    uint32_t version = 1;
    uint32_t seed[4] = {};
};

// Reads the hash settings from the superblock listing, so that the test can compute the same
// hashes as the volume. Lines that do not appear leave the defaults: version 1, a zero seed and
// signed names.
VolumeHash HashOf(const std::string& image) {
    VolumeHash h;
    std::string out;
    RunShellStdout("dumpe2fs -h " + Quote(image) + " 2>/dev/null", &out);
    std::istringstream lines(out);
    std::string line;
    bool unsignedFlag = false;
    while (std::getline(lines, line)) {
        if (line.rfind("Filesystem flags:", 0) == 0) {
            unsignedFlag = line.find("unsigned_directory_hash") != std::string::npos;
        } else if (line.rfind("Default directory hash:", 0) == 0) {
            // The numbers are the ext hash versions: legacy 0, half MD4 1, TEA 2. Whatever is
            // neither tea nor legacy is taken as half MD4.
            h.version = line.find("tea") != std::string::npos      ? 2
                        : line.find("legacy") != std::string::npos ? 0
                                                                   : 1;
        } else if (line.rfind("Directory Hash Seed:", 0) == 0) {
            std::string hex;
            for (char c : line.substr(line.find(':') + 1)) {
                // The seed is printed like a UUID; dropping the dashes and spaces leaves 32 hex
                // digits, two for each byte.
                if (std::isxdigit(static_cast<unsigned char>(c))) {
                    hex += c;
                }
            }
            uint8_t b[16] = {};
            for (size_t i = 0; i < 16 && 2 * i + 1 < hex.size(); ++i) {
                b[i] = uint8_t(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
            }
            for (int i = 0; i < 4; ++i) {
                // The four words are little-endian on disk. A seed that begins 12345678 gives the
                // bytes 12 34 56 78 and so seed[0] = 0x78563412.
                h.seed[i] = uint32_t(b[4 * i]) | uint32_t(b[4 * i + 1]) << 8 |
                            uint32_t(b[4 * i + 2]) << 16 | uint32_t(b[4 * i + 3]) << 24;
            }
        }
    }
    // Done after the loop, because the signedness and the algorithm come from different lines and
    // both have to be known.
    h.version = VOZD::ExtFS2::CExtDirHash::EffectiveVersion(uint8_t(h.version), unsignedFlag);
    return h;
}

// Names "g-N" whose hash is below `limit` (the first leaf's range).
std::vector<std::string> NamesBelow(const VolumeHash& h, uint32_t limit, size_t count) {
    // Tries g-0, g-1 and so on, and keeps those whose hash falls below `limit`, so the result is
    // the same for the same seed. The cap on i ends the search if too few names fit, and the list
    // is then shorter than `count`.
    std::vector<std::string> names;
    for (int i = 0; names.size() < count && i < 1000000; ++i) {
        const std::string n = "g-" + std::to_string(i);
        uint32_t hash = 0;
        VOZD::ExtFS2::CExtDirHash::ext2fs_dirhash(h.version, n.data(), uint32_t(n.size()), h.seed,
                                                  &hash, nullptr);
        if (hash < limit) {
            names.push_back(n);
        }
    }
    return names;
}

// Insertions that reshape a folder (a full one-block folder gets its index,
// a full leaf splits), cut after each write in turn: after e2fsck -fy every
// name the folder had is still in it, and no file lost its bytes.
TEST(ExtDirCut, IndexChangesCutAtEveryWrite) {
    ORV_REQUIRE_TOOL("mke2fs", "e2fsck", "debugfs", "dumpe2fs");
    TempDir dir;
    for (const bool split : {false, true}) {
        const char* what = split ? "leaf split" : "first index";
        // 61 names fill a 1024-byte block that has a 12-byte checksum tail. "." and ".." take 24
        // bytes and each f-NNN record 16, together 24 + 61 * 16 = 1000 of 1012. The record for
        // g-99999 needs 16 and only 12 are left, so adding it forces the first index.
        const int files = split ? 1500 : 61;
        const std::string src = dir / "src";
        const std::string base = dir / "base.img";
        ASSERT_EQ(Sh("rm -rf " + Quote(src) + " && mkdir -p " + Quote(src + "/d") + " && cd " +
                     Quote(src + "/d") + " && i=100; while [ $i -lt " +
                     std::to_string(100 + files) + " ]; do echo $i > f-$i; i=$((i+1)); done"),
                  0);
        ASSERT_EQ(Sh("mke2fs -q -F -t ext4 -b 1024 -d " + Quote(src) + " " + Quote(base) + " 32M"),
                  0);
        // The split case needs an index to begin with, so e2fsck -D builds one. The other case is
        // only checked, because its folder has to stay linear until vozdfs adds the name.
        ASSERT_LE(Fsck(base, split ? "-fyD" : "-fn"), 1);
        ASSERT_EQ(Fsck(base, "-fn"), 0);
        const std::string more = dir / "more";
        ASSERT_EQ(Sh("rm -rf " + Quote(more) + " && mkdir -p " + Quote(more)), 0);
        const auto blocksOf = [&](const std::string& image) {
            // This is the length of the printed block list, not a number of blocks. A folder that
            // gains a block gains digits in the list, which is enough to tell that it has grown.
            return Debugfs(image, "blocks /d").size();
        };
        if (split) {
            // Fill the first leaf (no cut) up to the name that splits it.
            const std::string dump = Debugfs(base, "htree_dump /d");
            // Entry #1 starts the second leaf, so its hash is the end of the first leaf's range.
            // Names below it all go into the first leaf.
            unsigned index = 0, limit = 0, block = 0;
            const size_t at = dump.find("Entry #1: Hash");
            ASSERT_NE(at, std::string::npos);
            ASSERT_EQ(std::sscanf(dump.c_str() + at, "Entry #%u: Hash 0x%x, block %u", &index,
                                  &limit, &block),
                      3);
            // A 1024-byte block has room for at most 85 records of the smallest size, 12 bytes, so
            // 120 names are more than one leaf can take and a split has to come before the list
            // runs out.
            const std::vector<std::string> names = NamesBelow(HashOf(base), limit, 120);
            bool found = false;
            for (const auto& n : names) {
                const std::string probe = dir / "probe.img";
                ASSERT_EQ(Sh("cp --sparse=always " + Quote(base) + " " + Quote(probe)), 0);
                // The source folder holds one name at a time, so each put inserts exactly one
                // entry, and the name that causes the split is known.
                ASSERT_EQ(
                    Sh("rm -f " + Quote(more) + "/* && echo " + n + " > " + Quote(more + "/" + n)),
                    0);
                ASSERT_EQ(Sh(Vozdfs() + " put " + Quote(probe) + " " + Quote(more) +
                             " /d >/dev/null 2>&1"),
                          0);
                // When the folder grows, the probe is thrown away: `base` stays as it was just
                // before the split, and `more` still holds the name that triggers it. Those two
                // are the starting point for the cuts. If nothing grew, the probe becomes the new
                // base.
                if (blocksOf(probe) != blocksOf(base)) {
                    found = true;
                    break;
                }
                ASSERT_EQ(Sh("mv " + Quote(probe) + " " + Quote(base)), 0);
            }
            ASSERT_TRUE(found) << "no name split the leaf";
            ASSERT_EQ(Fsck(base, "-fn"), 0);
        } else {
            ASSERT_EQ(Sh("echo g-99999 > " + Quote(more + "/g-99999")), 0);
        }
        // Taken after the filling, so the names added on the way to the split are protected by the
        // check below too.
        const std::set<std::string> names = DebugfsNames(base, "/d");
        bool finished = false;
        int cuts = 0;
        for (int k = 1; k < 400 && !finished; ++k) {
            const std::string img = dir / "cut.img";
            ASSERT_EQ(Sh("cp --sparse=always " + Quote(base) + " " + Quote(img)), 0);
            const int rc = Sh(Vozdfs() + " put --cut-after " + std::to_string(k) + " " +
                              Quote(img) + " " + Quote(more) + " /d >/dev/null 2>&1");
            ASSERT_TRUE(rc == 99 || rc == 0) << what << " k=" << k << " rc=" << rc;
            finished = rc == 0;
            cuts += rc == 99 ? 1 : 0;
            std::string out;
            EXPECT_LE(Fsck(img, "-fy", &out), 1) << what << " k=" << k << "\n" << out;
            EXPECT_EQ(Fsck(img, "-fn", &out), 0) << what << " k=" << k << "\n" << out;
            const std::set<std::string> now = DebugfsNames(img, "/d");
            for (const auto& n : names) {
                // The name being added may or may not be there after a cut; the names from before
                // must be. ASSERT stops at the first loss, which avoids a message for each of some
                // 1500 names.
                ASSERT_EQ(now.count(n), 1u) << what << " k=" << k << " lost " << n;
            }
            EXPECT_EQ(Debugfs(img, "cat /d/f-100"), "100\n") << what << " k=" << k;
            if (finished) {
                EXPECT_EQ(now.size(), names.size() + 1) << what;
                EXPECT_NE(Debugfs(img, "htree_dump /d").find("Root node dump"), std::string::npos)
                    << what;
                // The folder must have gained a block, otherwise the insertion found room and no
                // index or split was made during the run.
                EXPECT_GT(blocksOf(img), blocksOf(base)) << what;
            }
        }
        EXPECT_TRUE(finished) << what;
        EXPECT_GE(cuts, 3) << what;
    }
}

// Every kind of object Create makes, checked by e2fsck and debugfs.
TEST(ExtDirVolume, CreateMakesEveryKindOfObject) {
    ORV_REQUIRE_TOOL("mke2fs", "e2fsck", "debugfs");
    TempDir dir;
    const std::string image = dir / "kinds.img";
    ASSERT_EQ(Sh("mke2fs -q -F -t ext4 " + Quote(image) + " 16M"), 0);
    // 100 bytes do not fit into the 60 bytes an inode has for a short target, so this link needs a
    // data block, while the 5 bytes of "plain" stay in the inode. Both ways of storing a target
    // are covered.
    const std::string longTarget(100, 't');
    // Declared outside the block below because debugfs confirms it after the volume is unmounted
    // and the device is gone.
    uint64_t subId = 0;
    {
        testing_dev::FileDevice dev(image, false);
        testing_vol::MountedVolume vol(&dev, VOZD::kFsExt2);
        ASSERT_EQ(vol.Mount(), api::kOk) << vol.svc.capture.lines;
        ASSERT_EQ(vol.Write("/plain", "plain data"), api::kOk);
        VOZD::CDir* root = nullptr;
        ASSERT_EQ(vol.facade.OpenDir(VOZD::kNameUtf8, "/", &root), api::kOk);
        const uint8_t device[4] = {0x03, 0x01, 0, 0};  // 1:3 in the old form
        struct Kind {
            const char* name;
            // The upper four bits give the kind and the rest the permissions: 0x11A4 is a FIFO
            // (0x1000) with 0644, 0xA1FF a symbolic link (0xA000) with 0777.
            uint16_t mode;
            // Links pass their target here and device nodes their number; FIFO and socket pass
            // null with length 0. The length is exact and leaves out a terminator.
            const void* data;
            uint32_t length;
        } kinds[] = {
            {"fifo", 0x11A4, nullptr, 0},
            {"sock", 0xC1A4, nullptr, 0},
            {"chr", 0x21A4, device, 4},
            {"blk", 0x61A4, device, 4},
            {"short-link", 0xA1FF, "plain", 5},
            {"long-link", 0xA1FF, longTarget.data(), uint32_t(longTarget.size())},
        };
        for (const auto& k : kinds) {
            EXPECT_EQ(root->Create(VOZD::kNameUtf8, k.name, uint32_t(std::strlen(k.name)), k.mode,
                                   0, 0, k.data, k.length, nullptr),
                      api::kOk)
                << k.name;
        }
        EXPECT_EQ(root->Create(VOZD::kNameUtf8, "fifo", 4, 0x11A4, 0, 0, nullptr, 0, nullptr),
                  api::kErrExists);
        // A directory takes no hard link.
        VOZD::CDir* sub = nullptr;
        ASSERT_EQ(root->CreateDir(VOZD::kNameUtf8, "sub", 3, &sub), api::kOk);
        // The refusal is confirmed later by the absence of sub-link in debugfs's listing and by
        // the link count of 2 on /sub.
        EXPECT_NE(root->Link(sub, VOZD::kNameUtf8, "sub-link", 8), api::kOk);
        EXPECT_EQ(root->CloseDir(sub), api::kOk);
        // A listing from the entries alone: inode number and kind, no inode
        // read.
        VOZD::CEntryNumerator* search = nullptr;
        ASSERT_EQ(root->StartFind(&search, 8), api::kOk);
        std::map<std::string, VOZD::FileInfo> seen;
        VOZD::FileInfo info{};
        while (root->FindNext(search, &info) == api::kOk) {
            // The name is built from its length and not from a terminator.
            seen[std::string(reinterpret_cast<const char*>(info.name), info.nameLength)] = info;
        }
        search->Destroy();
        // Checked before the map is indexed, because operator[] would add an empty record for a
        // missing name and hide the reason for the failure.
        ASSERT_EQ(seen.count("sub"), 1u);
        EXPECT_EQ(seen["sub"].attributes, VOZD::kAttrDirectory);
        EXPECT_EQ(seen["short-link"].attributes, VOZD::kAttrSymLink);
        EXPECT_EQ(seen["plain"].attributes, 0u);
        // A directory entry holds no permissions, so a mode of 0 shows that the listing did not go
        // to the inode for them.
        EXPECT_EQ(seen["plain"].mode, 0u);
        EXPECT_EQ(seen.size(), 11u);  // ., .., lost+found, plain, six kinds, sub
        subId = seen["sub"].objectId;
        // The folder is closed before the unmount, and the unmount comes before e2fsck and debugfs
        // read the image from outside.
        EXPECT_EQ(vol.facade.CloseDir(root), api::kOk);
        vol.Unmount();
    }
    std::string out;
    ASSERT_EQ(Fsck(image, "-fn", &out), 0) << out;
    const std::string ls = Debugfs(image, "ls -l /");
    for (const char* n : {"fifo", "sock", "chr", "blk", "short-link", "long-link", "sub"}) {
        EXPECT_NE(ls.find(n), std::string::npos) << n;
    }
    EXPECT_EQ(ls.find("sub-link"), std::string::npos);
    EXPECT_NE(Debugfs(image, "stat /sub").find("Inode: " + std::to_string(subId)),
              std::string::npos);
    EXPECT_NE(Debugfs(image, "stat /chr").find("Device major/minor number: 01:03"),
              std::string::npos)
        << Debugfs(image, "stat /chr");
    EXPECT_NE(Debugfs(image, "stat /short-link").find("Fast link dest: \"plain\""),
              std::string::npos);
    EXPECT_EQ(Debugfs(image, "cat /long-link"), longTarget);
    EXPECT_NE(Debugfs(image, "stat /sub").find("Links: 2"), std::string::npos);
    EXPECT_NE(Debugfs(image, "stat /").find("Links: 4"), std::string::npos);  // ., .., l+f, sub
    // The folder's times are the volume clock's (the tests' clock stands
    // at 2022-06-18 04:26:40 UTC).
    const std::string root = Debugfs(image, "stat /");
    // 0x62ad5400 is 1655526400 seconds since 1970, the fixed time named above. A timestamp taken
    // from the machine's own clock would not match.
    EXPECT_NE(root.find("mtime: 0x62ad5400"), std::string::npos) << root;
    EXPECT_NE(root.find("ctime: 0x62ad5400"), std::string::npos) << root;
}

// Without dir_index a folder stays linear however many names it gets.
TEST(ExtDirVolume, NoDirIndexStaysLinear) {
    ORV_REQUIRE_TOOL("mke2fs", "e2fsck", "debugfs");
    TempDir dir;
    const std::string src = dir / "src";
    const std::string image = dir / "lin.img";
    MakeSource(src, 100);
    ASSERT_EQ(Sh("mke2fs -q -F -t ext4 -b 1024 -O ^dir_index -d " + Quote(src) + " " +
                 Quote(image) + " 32M"),
              0);
    const std::string more = dir / "more";
    ASSERT_EQ(Sh("mkdir -p " + Quote(more) + " && cd " + Quote(more) +
                 " && i=0; while [ $i -lt 300 ]; do echo $i > added-$i; i=$((i+1)); done"),
              0);
    std::string out;
    ASSERT_EQ(Sh(Vozdfs() + " put " + Quote(image) + " " + Quote(more) + " /big 2>&1", &out), 0)
        << out;
    ASSERT_EQ(Fsck(image, "-fn", &out), 0) << out;
    // The missing root node and the missing index bit in the folder's flags (0x1000, shown with
    // extents as 0x81000) are two separate signs that no index was made.
    EXPECT_EQ(Debugfs(image, "htree_dump /big").find("Root node dump"), std::string::npos);
    EXPECT_EQ(Debugfs(image, "stat /big").find("Flags: 0x81000"), std::string::npos);
    // 100 files, moving.txt and 300 added names make 401.
    EXPECT_EQ(DebugfsNames(image, "/big").size(), 401u);
    EXPECT_EQ(VozdfsNames(image, "/big").size(), 401u);
}

// Names of an encrypted folder are shown in their text form.
TEST(ExtDirVolume, EncryptedFolderNamesAsText) {
    ORV_REQUIRE_TOOL("mke2fs", "debugfs");
    TempDir dir;
    const std::string image = dir / "enc.img";
    const std::string content = dir / "content";
    ASSERT_TRUE(plat::testing::WriteFile(content, "secret bytes\n"));
    ASSERT_EQ(Sh("mke2fs -q -F -t ext4 -O encrypt " + Quote(image) + " 16M"), 0);
    // Names and data are written while /e is still an ordinary folder, and the flag is set last.
    // Nothing is really encrypted, so the file can be read back as plain bytes once its name is
    // found.
    ASSERT_EQ(Sh("printf 'mkdir /e\\nwrite " + content +
                 " /e/abc\\nwrite /dev/null /e/xy\\nsif /e flags 0x80800\\n' | debugfs -w -f - " +
                 Quote(image) + " >/dev/null 2>&1"),
              0);
    const std::set<std::string> names = VozdfsNames(image, "/e");
    // The three bytes of "abc" are listed as four characters, while the two-byte name comes out
    // unchanged.
    EXPECT_EQ(names, (std::set<std::string>{"hJ2Y", "xy"}));
    // The text form finds the entry; its raw bytes do not.
    std::string out;
    EXPECT_EQ(Sh(Vozdfs() + " cat " + Quote(image) + " /e/hJ2Y", &out), 0);
    EXPECT_EQ(out, "secret bytes\n");
    EXPECT_NE(Sh(Vozdfs() + " cat " + Quote(image) + " /e/abc >/dev/null 2>&1"), 0);
}

}  // namespace
