// Writes through the vozdfs program on mkfs.exfat images: a tree put,
// renamed, moved and unlinked, checked with fsck.exfat and sleuthkit; and
// power cuts at every sampled write of a put, a move and an unlink, each
// repaired by our checker with fsck.exfat and the untouched files' contents
// as the judges.
#include <gtest/gtest.h>

#include <set>

#include "vozd/src/exfat/tests/exfat_test_util.h"

namespace exfat_test {
namespace {

constexpr uint64_t kMiB = 1 << 20;

#ifdef VOZDFS_PATH
// Stderr is folded into stdout, so `out` carries error messages too and can be streamed into a
// failed assertion. `args` goes to the shell as it stands: callers quote each path themselves.
int Vozdfs(const std::string& args, std::string* out = nullptr) {
    return Sh(Quote(VOZDFS_PATH) + " " + args + " 2>&1", out);
}
#endif

// Base 0 lets stoull take both decimal and 0x-prefixed fields. A field that does not start with a
// number throws and ends the test.
uint64_t DumpNumber(const std::string& image, const std::string& key) {
    return std::stoull(DumpField(image, key), nullptr, 0);
}

bool MakeHostFile(const std::string& path, const std::string& data) {
    return WriteFile(path, data);
}

// The contents sleuthkit reads for each of `expected`'s paths, compared.
void ExpectContents(const std::string& image, const std::map<std::string, std::string>& expected) {
    const auto paths = FlsPaths(image);
    for (const auto& [path, data] : expected) {
        const auto it = paths.find(path);
        if (it == paths.end()) {
            ADD_FAILURE() << path << " is not listed by fls";
            // A missing path is recorded and the loop goes on, so one run names every missing or
            // wrong file. Files on the image that `expected` lacks are not reported here.
            continue;
        }
        const std::string got = Icat(image, it->second);
        // EXPECT_TRUE on the comparison keeps megabytes of file data out of the failure text; only
        // the sizes are printed.
        EXPECT_TRUE(got == data) << path << ": " << got.size() << " bytes, " << data.size()
                                 << " expected";
    }
}

// fsck.exfat (1.2.0) does not look for bitmap bits that no file owns; a
// cut between an unlink's entry write and its bitmap write leaves such
// bits. sleuthkit shows them: clusters blkls calls allocated that no listed
// object's istat covers.
bool HasOwnerlessClusters(const std::string& image, uint64_t heapSector, uint32_t perCluster) {
    // Holds cluster indexes counted from 0 at the heap start, not exFAT cluster numbers, which
    // start at 2. With 8 sectors per cluster, the sector 15 past the heap start belongs to index
    // 1.
    std::set<uint64_t> owned;
    auto own = [&](const std::string& inode) {
        for (const uint64_t s : IstatSectors(image, inode)) {
            // Sectors before the heap have no cluster, and the unsigned subtraction below would
            // wrap for them.
            if (s >= heapSector) {
                owned.insert((s - heapSector) / perCluster);
            }
        }
    };
    own("2");  // the root directory
    for (const auto& [path, inode] : FlsPaths(image)) {
        own(inode);
    }
    for (const uint64_t s : BlklsAllocated(image)) {
        // One allocated sector in an unowned cluster settles the answer, so the scan stops there.
        if (s >= heapSector && owned.count((s - heapSector) / perCluster) == 0) {
            return true;
        }
    }
    return false;
}

class ExFatVozdfsTest : public ::testing::Test {
public:
    void SetUp() override {
#ifndef VOZDFS_PATH
        // A skip in SetUp keeps the test body from running, but it returns only from this
        // function; a derived SetUp has to ask IsSkipped itself.
        GTEST_SKIP() << "vozdfs is not built";
#else
        ORV_REQUIRE_TOOL("mkfs.exfat", "fsck.exfat", "fls", "icat");
#endif
    }
    TempDir tmp;
};

#ifdef VOZDFS_PATH

// `expected` follows each command as it is issued and is compared once at the end, so a later
// command that damages an earlier file is caught as well.
TEST_F(ExFatVozdfsTest, TreeNamesLinksRenamesAndFragmentedSpace) {
    const std::string image = MakeImage(tmp, "v.img", 32 * kMiB, "-c 4K");
    ASSERT_FALSE(image.empty());
    const std::string host = tmp / "tree";
    // A file name entry holds 15 UTF-16 units: 15 characters fill one entry, 16 spill into a
    // second, and 255, the longest name exFAT allows, take 17.
    const std::string name15(15, 'f');
    const std::string name16(16, 's');
    std::string name255;
    for (int i = 0; i < 255; ++i) {
        name255 += char('a' + i % 26);
    }
    ASSERT_EQ(Sh("mkdir -p " + Quote(host + "/dir/sub")), 0);
    // The sizes cover the cluster edges for 4 KiB clusters: nothing at all, less than one cluster,
    // exactly one, just over one (5000 bytes take 2) and many (70000 bytes take 18).
    std::map<std::string, std::string> expected = {
        {"x", "one unit"},
        {name15, Pattern(5000, 1)},
        {"dir/" + name16, Pattern(70000, 2)},
        {"dir/sub/" + name255, Pattern(4096, 3)},
        {"dir/empty", ""},
    };
    for (const auto& [path, data] : expected) {
        ASSERT_TRUE(MakeHostFile(host + "/" + path, data));
    }
    // The link is made after the loop and stays out of `expected`; it is checked only by name, in
    // the listing below and in the fls paths at the end.
    ASSERT_EQ(Sh("ln -s ../x " + Quote(host + "/dir/link")), 0);
    std::string out;
    ASSERT_EQ(Vozdfs("put " + Quote(image) + " " + Quote(host) + " /", &out), 0) << out;
    ASSERT_EQ(Vozdfs("ls -R " + Quote(image), &out), 0) << out;
    EXPECT_NE(out.find("l\t"), std::string::npos) << "no link listed:\n" << out;
    EXPECT_NE(out.find("/dir/link"), std::string::npos) << out;

    // A sparse write: 3 bytes at 2 MiB into a short file.
    ASSERT_EQ(Sh("printf abc | " + Quote(VOZDFS_PATH) + " write " + Quote(image) + " /x " +
                     std::to_string(2 * kMiB) + " 2>&1",
                 &out),
              0)
        << out;
    // The 8 old bytes stay, the gap up to 2 MiB has to read as zeros, and the file ends 3 bytes
    // past 2 MiB.
    expected["x"] = std::string("one unit") + std::string(2 * kMiB - 8, '\0') + "abc";

    // Renames in place and across directories, unlinks of a file and a tree.
    ASSERT_EQ(Vozdfs("mv " + Quote(image) + " /" + name15 + " /renamed", &out), 0) << out;
    expected["renamed"] = expected[name15];
    expected.erase(name15);
    ASSERT_EQ(Vozdfs("mv " + Quote(image) + " /dir/" + name16 + " /dir/sub/moved", &out), 0) << out;
    expected["dir/sub/moved"] = expected["dir/" + name16];
    expected.erase("dir/" + name16);
    // The directory gets a file before it is removed, so the later rm of /gone has to take a whole
    // tree.
    ASSERT_EQ(Vozdfs("mkdir " + Quote(image) + " /gone", &out), 0) << out;
    ASSERT_TRUE(MakeHostFile(tmp / "g", Pattern(9000, 4)));
    ASSERT_EQ(Vozdfs("put " + Quote(image) + " " + Quote(tmp / "g") + " /gone/g", &out), 0) << out;
    ASSERT_EQ(Vozdfs("rm " + Quote(image) + " /dir/empty", &out), 0) << out;
    expected.erase("dir/empty");
    ASSERT_EQ(Vozdfs("rm " + Quote(image) + " /gone", &out), 0) << out;

    // Fragmented free space: fill, free every other file, then one large
    // file has to take the holes.
    const std::string fill = tmp / "fill";
    ASSERT_EQ(Sh("mkdir -p " + Quote(fill)), 0);
    // 60 files of 400 KiB take 24000 of the volume's 32768 KiB. At most 8768 KiB are left outside
    // them, too little for the 12288 KiB file written below.
    for (int i = 0; i < 60; ++i) {
        ASSERT_TRUE(MakeHostFile(fill + "/f" + std::to_string(i), Pattern(400 * 1024, 100 + i)));
    }
    ASSERT_EQ(Vozdfs("mkdir " + Quote(image) + " /fill", &out), 0) << out;
    ASSERT_EQ(Vozdfs("put " + Quote(image) + " " + Quote(fill) + " /fill", &out), 0) << out;
    for (int i = 0; i < 60; i += 2) {
        ASSERT_EQ(Vozdfs("rm " + Quote(image) + " /fill/f" + std::to_string(i), &out), 0) << out;
    }
    // The odd files survive. The seed must be the 100 + i used when they were written, or the
    // comparison would fail on good data.
    for (int i = 1; i < 60; i += 2) {
        expected["fill/f" + std::to_string(i)] = Pattern(400 * 1024, 100 + i);
    }
    ASSERT_EQ(Vozdfs("info " + Quote(image), &out), 0) << out;
    const std::string large = Pattern(12 * kMiB, 7);
    ASSERT_TRUE(MakeHostFile(tmp / "large", large));
    ASSERT_EQ(Vozdfs("put " + Quote(image) + " " + Quote(tmp / "large") + " /large", &out), 0)
        << out;
    expected["large"] = large;

    EXPECT_TRUE(FsckClean(image, &out)) << out;
    EXPECT_EQ(Vozdfs("check " + Quote(image), &out), 0) << out;
    const auto paths = FlsPaths(image);
    // Each kind of removal is sampled: a directory, a file inside it, a single empty file and two
    // of the even-numbered fill files.
    for (const char* gone : {"gone", "gone/g", "dir/empty", "fill/f0", "fill/f38"}) {
        EXPECT_EQ(paths.count(gone), 0u) << gone;
    }
    EXPECT_EQ(paths.count("dir/link"), 1u);
    EXPECT_EQ(paths.count("dir/sub"), 1u);
    ExpectContents(image, expected);
    // The large file really is in pieces.
    const auto sectors = IstatSectors(image, paths.at("large"));
    // 12 MiB is a whole number of clusters, so istat's list has no slack sectors and must hold
    // exactly 24576 entries of 512 bytes.
    ASSERT_EQ(sectors.size(), large.size() / 512);
    size_t breaks = 0;
    for (size_t i = 1; i < sectors.size(); ++i) {
        // A break is a sector that does not directly follow the one before it; a file in one piece
        // has none.
        breaks += sectors[i] != sectors[i - 1] + 1 ? 1 : 0;
    }
    // At least 3520 KiB of the file must come from the freed 400 KiB files, which means nine of
    // them or more, so the bound of 5 leaves some room.
    EXPECT_GT(breaks, 5u);
}

// One command cut after each sampled write: the checker's verdict agrees
// with fsck.exfat -n, its repair leaves a clean volume, and the files the
// command did not touch keep their contents.
class ExFatCutSweep : public ExFatVozdfsTest {
public:
    void SetUp() override {
        ExFatVozdfsTest::SetUp();
        // The base SetUp returns here even after a skip or a fatal failure; going on would run
        // commands without the tools they need.
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        base = MakeImage(tmp, "base.img", 16 * kMiB, "-c 4K");
        ASSERT_FALSE(base.empty());
        const std::string host = tmp / "base";
        ASSERT_EQ(Sh("mkdir -p " + Quote(host + "/d1") + " " + Quote(host + "/d2")), 0);
        // Only files that no sweep command names belong here. They sit in the root and in both
        // directories the commands change, so damage to a neighbouring entry shows up.
        untouched = {
            {"u1", Pattern(10000, 11)},
            {"d1/u2", Pattern(50000, 12)},
            {"d2/u3", Pattern(3000, 13)},
        };
        for (const auto& [path, data] : untouched) {
            ASSERT_TRUE(WriteFile(host + "/" + path, data));
        }
        // These two are the targets of the move and the unlink. They stay out of `untouched`
        // because a cut may leave either the old or the new state.
        ASSERT_TRUE(WriteFile(host + "/d1/moving", Pattern(20000, 14)));
        ASSERT_TRUE(WriteFile(host + "/d2/doomed", Pattern(30000, 15)));
        std::string out;
        ASSERT_EQ(Vozdfs("put " + Quote(base) + " " + Quote(host) + " /", &out), 0) << out;
        ASSERT_EQ(Vozdfs("mkdir " + Quote(base) + " /d2/new", &out), 0) << out;
        heapSector = DumpNumber(base, "Cluster Heap Offset");
        // Follows from the -c 4K above and 512-byte sectors; it has to change together with the
        // cluster size of the image.
        perCluster = 4096 / 512;
        // The base must start clean, or its own errors would show up in the verdict of every cut.
        ASSERT_TRUE(FsckClean(base, &out)) << out;
        const std::string add = tmp / "add";
        ASSERT_EQ(Sh("mkdir -p " + Quote(add + "/inner")), 0);
        ASSERT_TRUE(WriteFile(add + "/n1", Pattern(9000, 16)));
        ASSERT_TRUE(WriteFile(add + "/inner/n2", Pattern(70000, 17)));
    }

    // The write counts tried: every one for the first 40, then sparser.
    static uint64_t NextCut(uint64_t n) { return n < 40 ? n + 1 : n < 100 ? n + 6 : n + 40; }

    // Set argsAfterImage before the call. Each round cuts a fresh copy, compares the verdicts,
    // repairs the copy and checks it again.
    void Sweep(const std::string& command) {
        const std::string cut = tmp / "cut.img";
        std::string out;
        int runs = 0;
        // Differing verdicts are kept aside and reported after the loop: a failure raised at once
        // would end the sweep at the first one through the HasFailure check.
        std::vector<std::string> disagreements;
        bool completed = false;
        int ownerlessRuns = 0;
        // Once n exceeds the number of writes the command makes, it runs to its end and returns 0.
        // That run is checked like the others and is the last.
        for (uint64_t n = 1; n < 5000 && !completed; n = NextCut(n)) {
            // The repair below changes the image in place, so each cut needs its own copy of the
            // base.
            ASSERT_EQ(Sh("cp --sparse=always " + Quote(base) + " " + Quote(cut)), 0);
            const int rc = Vozdfs(command + " --cut-after " + std::to_string(n) + " " + Quote(cut) +
                                      " " + argsAfterImage,
                                  &out);
            if (rc == 0) {
                completed = true;
            } else {
                // Status 99 is taken as the planned cut; any other nonzero status means the
                // command itself failed.
                ASSERT_EQ(rc, 99) << "cut after " << n << ": " << out;
            }
            ++runs;
            SCOPED_TRACE("cut after " + std::to_string(n));
            std::string fsckOut, ours;
            const bool fsckClean = FsckClean(cut, &fsckOut);
            const bool ownerless = HasOwnerlessClusters(cut, heapSector, perCluster);
            ownerlessRuns += ownerless ? 1 : 0;
            // The plain check has to come before --fix, since all verdicts must describe the same
            // damaged image.
            const int check = Vozdfs("check " + Quote(cut), &ours);
            EXPECT_LT(check, 8) << ours;
            // The checker must report damage exactly when fsck.exfat finds errors or clusters lack
            // an owner. Clean by fsck.exfat but with ownerless clusters still requires a nonzero
            // status from ours.
            if ((check == 0) != (fsckClean && !ownerless)) {
                disagreements.push_back(
                    "cut after " + std::to_string(n) + ": ours " + std::to_string(check) +
                    ", fsck.exfat " + (fsckClean ? "clean" : "errors") +
                    (ownerless ? ", ownerless clusters" : "") + "\n" + fsckOut + "\n" + ours);
            }
            const int fixed = Vozdfs("check --fix " + Quote(cut), &ours);
            EXPECT_TRUE(fixed == 0 || fixed == 1) << fixed << "\n" << ours;
            EXPECT_TRUE(FsckClean(cut, &fsckOut)) << fsckOut << "\n" << ours;
            ExpectContents(cut, untouched);
            if (HasFailure()) {
                return;
            }
        }
        EXPECT_TRUE(completed) << command << " never completed";
        RecordProperty("runs", runs);
        RecordProperty("ownerless", ownerlessRuns);
        // More than 3 runs means that at least three cuts really happened before the command
        // completed.
        EXPECT_GT(runs, 3);
        for (const std::string& d : disagreements) {
            ADD_FAILURE() << "verdicts differ, " << d;
        }
    }

    std::string base;
    // Pasted into the command line unquoted, since it may hold several arguments; whoever sets it
    // quotes the host paths.
    std::string argsAfterImage;
    uint64_t heapSector = 0;
    uint32_t perCluster = 8;
    std::map<std::string, std::string> untouched;
};

// A write far past the end, cut after each of its writes: whatever
// survives, the file never reads the stale bytes its new clusters held.
TEST_F(ExFatCutSweep, SparseWriteNeverShowsStaleData) {
    const uint64_t heap = DumpNumber(base, "Cluster Heap Offset") * 512;
    const std::string host = tmp / "short";
    // The file is put before the stale bytes are spread, so its single cluster already belongs to
    // it and is not overwritten.
    ASSERT_TRUE(WriteFile(host, "12345678"));
    std::string out;
    ASSERT_EQ(Vozdfs("put " + Quote(base) + " " + Quote(host) + " /short", &out), 0) << out;
    // Stale contents over the free part of the heap.
    ASSERT_EQ(Vozdfs("info " + Quote(base), &out), 0) << out;
    const uint64_t size = 16 * kMiB;
    // Leaves the first 64 clusters (256 KiB) alone. The six files put so far need 3 + 13 + 1 + 5 +
    // 8 + 1 = 31 of them, and directories and volume metadata need a few more.
    const uint64_t from = heap + 64 * 4096;
    std::string probe = tmp / "probe.img";
    ASSERT_EQ(Sh("cp " + Quote(base) + " " + Quote(probe)), 0);
    ASSERT_TRUE(Poke(probe, from, size - from, 0xAA));
    // Only free clusters may take the stale bytes: the volume stays clean.
    ASSERT_TRUE(FsckClean(probe, &out)) << out;
    ExpectContents(probe, untouched);
    const std::string cut = tmp / "cut.img";
    bool completed = false;
    for (uint64_t n = 1; n < 5000 && !completed; n = NextCut(n)) {
        SCOPED_TRACE("cut after " + std::to_string(n));
        // Copies the probe and not the base, so that every run starts with stale bytes in the free
        // clusters.
        ASSERT_EQ(Sh("cp --sparse=always " + Quote(probe) + " " + Quote(cut)), 0);
        const int rc =
            Sh("printf abc | " + Quote(VOZDFS_PATH) + " write --cut-after " + std::to_string(n) +
                   " " + Quote(cut) + " /short " + std::to_string(kMiB) + " 2>&1",
               &out);
        ASSERT_TRUE(rc == 0 || rc == 99) << rc << ": " << out;
        completed = rc == 0;
        std::string data;
        // The cut image is read without a repair in between. Stderr is dropped here, as a message
        // would mix with the file's data.
        ASSERT_EQ(Sh(Quote(VOZDFS_PATH) + " cat " + Quote(cut) + " /short 2>/dev/null", &data), 0);
        // The file can rightly hold only the digits, zeros and "abc", so a single 0xAA byte proves
        // that an old cluster's contents came through.
        EXPECT_EQ(data.find('\xAA'), std::string::npos) << "stale bytes read";
        EXPECT_EQ(data.compare(0, 8, "12345678"), 0);
        // The size is either the old 8 or the final 1048579 bytes; a value in between would expose
        // a half-done extension.
        EXPECT_TRUE(data.size() == 8 || data.size() == kMiB + 3) << data.size();
        if (completed) {
            EXPECT_EQ(data.size(), kMiB + 3);
            EXPECT_EQ(data.substr(kMiB), "abc");
        }
        if (HasFailure()) {
            return;
        }
    }
    EXPECT_TRUE(completed);
}

// The source is a tree with a subdirectory, so the cuts fall among directory creation, data and
// entry writes. The target directory is already in the base image.
TEST_F(ExFatCutSweep, Put) {
    argsAfterImage = Quote(tmp / "add") + " /d2/new";
    Sweep("put");
}

// The two directories each hold an untouched file, and cuts can fall between the changes to one
// and to the other.
TEST_F(ExFatCutSweep, RenameAcrossDirectories) {
    argsAfterImage = "/d1/moving /d2/moved";
    Sweep("mv");
}

// The file's 30000 bytes take 8 clusters, which the unlink has to free along with removing the
// entry.
TEST_F(ExFatCutSweep, Unlink) {
    argsAfterImage = "/d2/doomed";
    Sweep("rm");
}

#endif

}  // namespace
}  // namespace exfat_test
