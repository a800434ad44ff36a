// orv_copy split, estimate-split and estimate-min end to end, on NTFS
// volumes made by mkntfs and ntfscp and judged by ntfscat, ntfsfix and
// ntfsresize on each half (read as a dd'ed copy of its extent); the
// minimum size of a FAT32 reformat checked with mkfs.fat and mcopy. A split
// cut at any write and resumed leaves the old volume whole or both new ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "orv_copy_testkit.h"
#include "testing/tools.h"

namespace {

using orvcopytest::kTool;
using orvcopytest::kVozdfs;
using orvcopytest::Outcome;
using orvcopytest::Sh;
using orvcopytest::ShaOfOutput;
using orvcopytest::Writes;

using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;
using plat::testing::TempDir;

constexpr uint64_t kVolumeMiB = 256;
// A MiB is 2048 sectors of 512 bytes, hence the shift by 11: 256 MiB is 524288 sectors.
constexpr uint64_t kVolumeSectors = kVolumeMiB << 11;

// Exact multiples stay as they are; 5000 with unit 2048 becomes 7047 / 2048 * 2048 = 6144. The
// unit must not be zero.
uint64_t RoundUp(uint64_t v, uint64_t unit) {
    return (v + unit - 1) / unit * unit;
}

// One file of the test volume. The hash is taken from the host's data before the split and is what
// a half must return afterwards.
struct HostFile {
    std::string path;
    uint64_t bytes;
    // Drives both the --move list and the half in which HalvesWrong expects the file.
    bool moves;
    std::string sha;
};

// Fixture that builds a volume of known files, splits it and judges the halves. SetUp makes the
// image and records its hash, Sizes turns the tool's estimate into a layout, SplitArgs puts that
// layout on a command line, and HalvesWrong cuts the halves out and checks them. Sizes must run
// before the other two, since the layout is zero until then.
class SplitTool : public ::testing::Test {
public:
    // Reads `fat`, so a derived fixture has to set it in its constructor; gtest calls SetUp after
    // that.
    void SetUp() override {
        const std::string miss =
            fat ? plat::testing::MissingTool(
                      {"mkfs.fat", "mcopy", "mtype", "mdel", "fsck.fat", "sha256sum", "dd"})
                : plat::testing::MissingTool(
                      {"mkntfs", "ntfscp", "ntfscat", "ntfsfix", "ntfsresize", "sha256sum", "dd"});
        if (!miss.empty())
            ORV_TOOL_MISSING("needs " + miss);
        image = dir / "vol.img";
        temp = dir / "tmp.bin";
        if (fat)
            MakeFatVolume();
        else
            MakeVolume();
        ASSERT_EQ(Sh("truncate -s 64M " + Quote(temp)).rc, 0);
        // Taken once the volume is complete; the refusal and cut tests compare whole images with
        // this hash.
        original = ShaOfOutput("cat " + Quote(image));
    }

    // Six MiB stay and six move. /far must remain last, because both volume builders place it
    // behind the filler.
    void MakeFiles() {
        files = {{"/keep1", 1 << 20, false, {}},
                 {"/dir/keep2", 3 << 20, false, {}},
                 {"/move1", 2 << 20, true, {}},
                 {"/dir/move2", 4 << 20, true, {}},
                 {"/far", 2 << 20, false, {}}};
    }

    // The same files on FAT32 (2 KiB clusters), the far one after a filler.
    void MakeFatVolume() {
        MakeFiles();
        const std::string src = dir / "src";
        const std::string img = Quote(image);
        ASSERT_EQ(Sh("truncate -s " + std::to_string(kVolumeMiB) + "M " + img +
                     " && mkfs.fat -F 32 -s 4 " + img + " && mkdir -p " + Quote(src + "/dir"))
                      .rc,
                  0);
        for (HostFile& f : files) {
            const std::string host = src + f.path;
            ASSERT_EQ(
                Sh("head -c " + std::to_string(f.bytes) + " /dev/urandom > " + Quote(host)).rc, 0);
            f.sha = ShaOfOutput("cat " + Quote(host));
        }
        // Turns off the geometry checks of mtools, which can reject an image that has no matching
        // disk geometry.
        const std::string mt = "MTOOLS_SKIP_CHECK=1 ";
        // The order fixes the layout: the first files, 150 MiB of filler, then /far. Deleting the
        // filler leaves a gap with /far beyond it.
        ASSERT_EQ(Sh("cd " + Quote(src) + " && " + mt + "mcopy -s -i " + img +
                     " keep1 dir move1 ::/ && head -c 150M /dev/zero > filler && " + mt +
                     "mcopy -i " + img + " filler ::/filler && " + mt + "mcopy -i " + img +
                     " far ::/far && " + mt + "mdel -i " + img + " ::/filler")
                      .rc,
                  0);
        Sh("rm -rf " + Quote(src));
    }

    // Files kept and moved, in the root and a folder, and one whose data
    // lies far beyond any new end: written after a filler that is removed.
    void MakeVolume() {
        MakeFiles();
        ASSERT_EQ(Sh("truncate -s " + std::to_string(kVolumeMiB) + "M " + Quote(image) +
                     " && mkntfs -F -q -f -s 512 -c 4096 " + Quote(image))
                      .rc,
                  0);
        // The folder has to exist before ntfscp writes the files whose paths lie in it.
        ASSERT_EQ(Sh(kVozdfs + " mkdir " + Quote(image) + " /dir").rc, 0);
        const std::string src = dir / "src.bin";
        // One host file is reused for every entry, so each hash must be taken before the next
        // round overwrites it.
        for (HostFile& f : files) {
            if (f.path == "/far") {
                ASSERT_EQ(Sh("head -c 150M /dev/zero > " + Quote(src) + " && ntfscp -f " +
                             Quote(image) + " " + Quote(src) + " /filler")
                              .rc,
                          0);
            }
            // Random content gives each file its own hash, so data mixed up between files shows.
            ASSERT_EQ(Sh("head -c " + std::to_string(f.bytes) + " /dev/urandom > " + Quote(src) +
                         " && ntfscp -f " + Quote(image) + " " + Quote(src) + " " + f.path)
                          .rc,
                      0)
                << f.path;
            f.sha = ShaOfOutput("cat " + Quote(src));
        }
        // Frees the filler's clusters but leaves /far where it was written, past the end the first
        // volume will get.
        ASSERT_EQ(Sh(kVozdfs + " rm " + Quote(image) + " /filler").rc, 0);
        Sh("rm -f " + Quote(src));
    }

    // Empty when no file moves, which makes the split and the estimate run without a list.
    std::string Moves() const {
        std::string m;
        for (const HostFile& f : files)
            if (f.moves)
                m += " --move " + f.path;
        return m;
    }

    // False when the tool fails or prints fewer than two numbers; the results are then left unset.
    bool Estimate(uint64_t* a, uint64_t* b) {
        std::string out;
        if (RunShellStdout(kTool + " estimate-split " + Quote(image) + Moves(), &out) != 0)
            return false;
        // sscanf's %llu needs unsigned long long, which uint64_t need not be.
        unsigned long long x = 0, y = 0;
        if (std::sscanf(out.c_str(), "%llu %llu", &x, &y) != 2)
            return false;
        *a = x;
        *b = y;
        return true;
    }

    // Sizes of a split from the estimate, on 1 MiB bounds.
    void Sizes() {
        // The estimate is in sectors and depends on the --move list, so any change to `moves` has
        // to be made before this call.
        uint64_t a = 0, b = 0;
        ASSERT_TRUE(Estimate(&a, &b));
        // 2048 sectors are 1 MiB. Rounding goes up because a smaller size could fall below the
        // estimated minimum.
        size1 = RoundUp(a, 2048);
        // The second volume starts right where the first one ends.
        offset2 = size1;
        size2 = RoundUp(b, 2048);
        // The rounded halves must still fit. The next check keeps the first end below the filler's
        // end, or /far would not need to move and the tests would lose that case.
        ASSERT_LE(offset2 + size2, kVolumeSectors);
        // The far file lies past the first volume's end.
        ASSERT_LT(size1, uint64_t{fat ? 145u : 120u} << 11);
    }

    // Begins with a space and the subcommand, so callers can put options such as --stats or
    // --cut-after in front. Sizes and offset are in sectors.
    std::string SplitArgs(const std::string& img, const std::string& tmp) const {
        return " split " + Quote(img) + " " + std::to_string(size1) + " " +
               std::to_string(offset2) + " " + std::to_string(size2) + Moves() + " --temp " +
               Quote(tmp);
    }

    // What is wrong with the two halves of `img`, empty when both are
    // clean and hold exactly their files.
    std::string HalvesWrong(const std::string& img) {
        // Returns the first problem as text instead of asserting, so a caller can compare it with
        // "" and have gtest print the reason.
        const std::string v1 = dir / "v1.img";
        const std::string v2 = dir / "v2.img";
        // Each half is copied into its own image, so the checkers see a volume that starts at
        // offset zero and ends at its given size.
        if (Sh("dd status=none if=" + Quote(img) + " of=" + Quote(v1) + " bs=512 count=" +
               std::to_string(size1) + " && dd status=none if=" + Quote(img) + " of=" + Quote(v2) +
               " bs=512 skip=" + std::to_string(offset2) + " count=" + std::to_string(size2))
                .rc != 0)
            return "dd";
        std::string wrong;
        for (int half = 1; half <= 2 && wrong.empty(); ++half) {
            const std::string& v = half == 1 ? v1 : v2;
            const std::string tag = "volume " + std::to_string(half) + ": ";
            if (fat) {
                if (Outcome o = Sh("fsck.fat -n " + Quote(v)); o.rc != 0)
                    wrong = tag + "fsck.fat: " + o.out;
            } else if (Outcome o = Sh("ntfsfix -n " + Quote(v)); o.rc != 0) {
                wrong = tag + "ntfsfix: " + o.out;
            } else if (Outcome o = Sh("ntfsresize -f --info " + Quote(v)); o.rc != 0) {
                wrong = tag + "ntfsresize: " + o.out;
            }
            // A checker's complaint ends this loop at once, so the first problem is the one
            // reported.
            for (const HostFile& f : files) {
                if (!wrong.empty())
                    break;
                // A file that moves has `moves` true: for half 1 that is compared with false, so
                // it must be absent; for half 2 with true, so it must be present.
                const bool here = f.moves == (half == 2);
                const std::string read =
                    fat ? "MTOOLS_SKIP_CHECK=1 mtype -i " + Quote(v) + " ::" + f.path
                        : "ntfscat " + Quote(v) + " " + f.path;
                // Whether the file exists is judged by the reader's exit status; the content is
                // hashed only where the file belongs.
                const Outcome o = Sh(read + " > /dev/null");
                if (!here) {
                    if (o.rc == 0)
                        wrong = tag + f.path + " should not be there";
                    continue;
                }
                if (ShaOfOutput(read + " 2>/dev/null") != f.sha)
                    wrong = tag + f.path + " differs";
            }
        }
        Sh("rm -f " + Quote(v1) + " " + Quote(v2));
        return wrong;
    }

    // Cuts the split after write k (every one at first, then sparser, the
    // last ones too), resumes it, and judges the outcome.
    void CutSweep(uint64_t dense, uint64_t every) {
        // Sizes are fixed once from the untouched image, so each cut repeats the same split.
        Sizes();
        const std::string probe = dir / "probe.img";
        const std::string probeTmp = dir / "probe.tmp";
        // The full run is made on a copy, as `image` is the source for each cut below.
        ASSERT_EQ(Sh("cp --sparse=always " + Quote(image) + " " + Quote(probe) +
                     " && truncate -s 64M " + Quote(probeTmp))
                      .rc,
                  0);
        const Outcome full = Sh(kTool + " --stats" + SplitArgs(probe, probeTmp));
        ASSERT_EQ(full.rc, 0) << full.out;
        // The number of writes in an uncut run gives the range of useful cut points.
        const uint64_t total = Writes(full.out);
        // Also guarantees that the list of cuts is not empty before its last element is read.
        ASSERT_GT(total, 2u);
        Sh("rm -f " + Quote(probe) + " " + Quote(probeTmp));
        // Every write up to `dense`, then every `every`-th; the last ones too.
        std::vector<uint64_t> cuts;
        // With dense 30 and every 4 the cuts are 1, 2, ... 30, 34, 38 and so on, below the total.
        for (uint64_t k = 1; k < total; k += k < dense ? 1 : every)
            cuts.push_back(k);
        // The stride may step over the cut just before the final write, so it is added unless it
        // is already there.
        if (cuts.back() != total - 1)
            cuts.push_back(total - 1);
        int oldCount = 0, newCount = 0;
        for (uint64_t k : cuts) {
            SCOPED_TRACE("cut after write " + std::to_string(k) + " of " + std::to_string(total));
            const std::string img = dir / "cut.img";
            const std::string tmp = dir / "cut.tmp";
            // A cut run and its resume change both the volume and the temporary file, so each
            // round starts from new ones.
            ASSERT_EQ(Sh("cp --sparse=always " + Quote(image) + " " + Quote(img) + " && rm -f " +
                         Quote(tmp) + " && truncate -s 64M " + Quote(tmp))
                          .rc,
                      0);
            const Outcome cut =
                Sh(kTool + " --cut-after " + std::to_string(k) + SplitArgs(img, tmp));
            // Status 99 tells a run stopped by --cut-after from one that failed or finished.
            ASSERT_EQ(cut.rc, 99) << cut.out;
            // Resume gets no sizes or list, only the volume and the same temporary file, so what
            // it needs has to come from those two.
            const Outcome resumed = Sh(kTool + " resume " + Quote(img) + " --temp " + Quote(tmp));
            ASSERT_EQ(resumed.rc, 0) << resumed.out;
            // Going back means the whole image is byte for byte the original; any other result has
            // to pass as two complete volumes.
            if (ShaOfOutput("cat " + Quote(img)) == original) {
                ++oldCount;
                continue;
            }
            ++newCount;
            ASSERT_EQ(HalvesWrong(img), "");
        }
        // Both outcomes must occur, or the sweep did not reach both sides of the point where the
        // split starts to go forward.
        EXPECT_GT(oldCount, 0);
        EXPECT_GT(newCount, 0);
    }

    bool fat = false;
    TempDir dir;
    // `image` is the volume under test, `temp` the file given as --temp, and `original` the hash
    // of the untouched image.
    std::string image, temp, original;
    std::vector<HostFile> files;
    // Layout of the split in sectors, filled by Sizes.
    uint64_t size1 = 0, offset2 = 0, size2 = 0;
};

TEST_F(SplitTool, SplitAtTheEstimatedSizesMovesTheListedFiles) {
    Sizes();
    const Outcome o = Sh(kTool + " --stats" + SplitArgs(image, temp));
    ASSERT_EQ(o.rc, 0) << o.out;
    EXPECT_GT(Writes(o.out), 0u);
    EXPECT_EQ(HalvesWrong(image), "");
    // Nothing is left to finish.
    const Outcome again = Sh(kTool + " resume " + Quote(image) + " --temp " + Quote(temp));
    EXPECT_EQ(again.rc, 0) << again.out;
    // The status alone would not tell a finished split from one that resume had just completed;
    // the message does.
    EXPECT_NE(again.out.find("nothing pending"), std::string::npos) << again.out;
}

// No list: the second volume is freshly formatted and empty, and the files
// beyond the first one's new end still move inside it.
TEST_F(SplitTool, WithoutAListOnlyTheFilesPastTheNewEndMove) {
    // Must come before Sizes, so that the estimate is made without a list too. HalvesWrong then
    // expects each file in the first half and none in the second.
    for (HostFile& f : files)
        f.moves = false;
    Sizes();
    const Outcome o = Sh(kTool + SplitArgs(image, temp));
    ASSERT_EQ(o.rc, 0) << o.out;
    EXPECT_EQ(HalvesWrong(image), "");
}

class FatSplitTool : public SplitTool {
public:
    FatSplitTool() { fat = true; }
};

// The least FAT32 second volume is too small for FAT32: it becomes FAT16.
TEST_F(FatSplitTool, SplitAtTheEstimatedSizesMovesTheListedFiles) {
    Sizes();
    const Outcome o = Sh(kTool + SplitArgs(image, temp));
    ASSERT_EQ(o.rc, 0) << o.out;
    EXPECT_EQ(HalvesWrong(image), "");
    // The type name is eight characters padded with spaces, at byte 54 of a FAT16 boot sector and
    // byte 82 of a FAT32 one. The first read adds the second volume's start in bytes.
    std::string type;
    RunShellStdout("dd status=none if=" + Quote(image) +
                       " bs=1 count=8 skip=" + std::to_string(offset2 * 512 + 54),
                   &type);
    EXPECT_EQ(type, "FAT16   ");
    RunShellStdout("dd status=none if=" + Quote(image) + " bs=1 count=8 skip=82", &type);
    EXPECT_EQ(type, "FAT32   ");
}

// An HFS+ second volume is case-sensitive exactly when the first is, or
// moved names that differ only in case would collide; sleuthkit reads both.
TEST(HfsSplitTool, TheSecondVolumeTakesTheFirstsCaseSensitivity) {
    if (std::string miss = plat::testing::MissingTool({"fsstat", "fls", "icat", "sha256sum", "dd"});
        !miss.empty())
        ORV_TOOL_MISSING("needs " + miss);
    TempDir dir;
    const std::string img = dir / "hfs.img";
    const std::string tmp = dir / "tmp.bin";
    const std::string src = dir / "src";
    ASSERT_EQ(Sh("mkdir -p " + Quote(src) + " && head -c 1M /dev/urandom > " + Quote(src + "/a") +
                 " && head -c 2M /dev/urandom > " + Quote(src + "/Mv"))
                  .rc,
              0);
    const std::string moved = ShaOfOutput("cat " + Quote(src + "/Mv"));
    const std::string kept = ShaOfOutput("cat " + Quote(src + "/a"));
    // The tool's format option and the type fsstat must then report for both halves.
    struct Case {
        const char* format;
        const char* type;  // as fsstat names it: HFSX is the case-sensitive form
    };
    for (const Case& c : {Case{" --hfsx", "HFSX"}, Case{"", "HFS+"}}) {
        SCOPED_TRACE(c.type);
        // Each case formats the volume anew; 134217728 bytes is the 128M the image was truncated
        // to.
        ASSERT_EQ(Sh("rm -f " + Quote(img) + " " + Quote(tmp) + " && truncate -s 128M " +
                     Quote(img) + " && truncate -s 32M " + Quote(tmp) + " && " + kVozdfs +
                     " format " + Quote(img) + " 134217728 --journal" + c.format + " && " +
                     kVozdfs + " put " + Quote(img) + " " + Quote(src) + " /")
                      .rc,
                  0);
        // Both volumes are given by hand: the first takes 131072 sectors (64 MiB), the second
        // starts there and ends at 231072 of the image's 262144.
        const Outcome o = Sh(kTool + " split " + Quote(img) +
                             " 131072 131072 100000 --move /Mv --temp " + Quote(tmp));
        ASSERT_EQ(o.rc, 0) << o.out;
        const std::string v1 = dir / "v1.img";
        const std::string v2 = dir / "v2.img";
        ASSERT_EQ(Sh("dd status=none if=" + Quote(img) + " of=" + Quote(v1) +
                     " bs=512 count=131072 && dd status=none if=" + Quote(img) +
                     " of=" + Quote(v2) + " bs=512 skip=131072 count=100000")
                      .rc,
                  0);
        for (const std::string& v : {v1, v2}) {
            std::string stat;
            ASSERT_EQ(RunShellStdout("fsstat -f hfs " + Quote(v), &stat), 0);
            // The newline makes the type match as the whole value, not as the start of a longer
            // one.
            EXPECT_NE(stat.find(std::string("File System Type: ") + c.type + "\n"),
                      std::string::npos)
                << stat;
        }
        // Each file in its half, by its catalog id.
        auto idOf = [](const std::string& v, const std::string& name) {
            std::string list;
            RunShellStdout("fls -r -p -f hfs " + Quote(v), &list);
            // The tab in front and the newline behind make the name match a whole path, so a file
            // in a folder or with a longer name is not taken.
            const size_t at = list.find(":\t" + name + "\n");
            if (at == std::string::npos)
                return std::string();
            // The id stands between the last space and the colon: in "r/r 21:" followed by a tab
            // and "Mv", this returns "21".
            const size_t start = list.rfind(' ', at) + 1;
            return list.substr(start, at - start);
        };
        // Ids belong to one volume's catalog, so each is looked up in the half it is then read
        // from.
        const std::string mv = idOf(v2, "Mv"), a = idOf(v1, "a");
        // An empty id would leave icat without a file to read, so the test stops here first.
        ASSERT_FALSE(mv.empty());
        ASSERT_FALSE(a.empty());
        EXPECT_TRUE(idOf(v1, "Mv").empty());
        EXPECT_TRUE(idOf(v2, "a").empty());
        EXPECT_EQ(ShaOfOutput("icat -f hfs " + Quote(v2) + " " + mv), moved);
        EXPECT_EQ(ShaOfOutput("icat -f hfs " + Quote(v1) + " " + a), kept);
    }
}

TEST_F(SplitTool, RefusalsLeaveTheVolumeAsItWas) {
    struct Case {
        const char* what;
        std::string args;
        const char* code;
    };
    const std::string img = Quote(image);
    const std::string tmp = " --temp " + Quote(temp);
    // Each case breaks one rule. The first ends at sector 600000 of 524288, the second starts one
    // sector before the first volume's end, the third is a layout that fits but has no --temp, and
    // the last has an empty first volume.
    const Case cases[] = {
        {"sizes above the volume", " split " + img + " 200000 300000 300000" + tmp, "0xA0001023"},
        {"second inside the first", " split " + img + " 200000 199999 1000" + tmp, "0xA0001001"},
        {"no temporary device", " split " + img + " 200000 200000 100000", "0xA0001023"},
        {"a first size of zero", " split " + img + " 0 200000 100000" + tmp, "0xA0001001"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome o = Sh(kTool + c.args);
        EXPECT_EQ(o.rc, 1) << o.out;
        EXPECT_NE(o.out.find(c.code), std::string::npos) << o.out;
        // The hash covers the whole image, so a write made before the refusal would show wherever
        // it fell.
        EXPECT_EQ(ShaOfOutput("cat " + img), original);
    }
    // Two estimated halves that do not fit are refused too.
    const std::string small = dir / "small.img";
    // A 64 MiB volume holding a 20 MiB file, where the estimate itself must be refused instead of
    // printing sizes that cannot fit.
    ASSERT_EQ(Sh("truncate -s 64M " + Quote(small) + " && mkntfs -F -q -f " + Quote(small) +
                 " && head -c 20M /dev/urandom > " + Quote(dir / "b.bin") + " && ntfscp -f " +
                 Quote(small) + " " + Quote(dir / "b.bin") + " /b")
                  .rc,
              0);
    const Outcome e = Sh(kTool + " estimate-split " + Quote(small));
    EXPECT_EQ(e.rc, 1) << e.out;
    EXPECT_NE(e.out.find("0xA0001023"), std::string::npos) << e.out;
}

TEST_F(SplitTool, MinimumFat32SizeHoldsTheSameFiles) {
    // SetUp checked only the NTFS tools for this fixture, so the FAT ones are checked here.
    if (std::string miss = plat::testing::MissingTool({"mkfs.fat", "mcopy", "fsck.fat"});
        !miss.empty())
        ORV_TOOL_MISSING("needs " + miss);
    std::string out;
    ASSERT_EQ(RunShellStdout(kTool + " estimate-min " + Quote(image) + " --to fat32 --cluster 4096",
                             &out),
              0);
    unsigned long long sectors = 0;
    ASSERT_EQ(std::sscanf(out.c_str(), "%llu", &sectors), 1) << out;
    uint64_t data = 0;
    for (const HostFile& f : files)
        data += f.bytes;
    // A lower bound without any metadata: the files hold 12 MiB, so the answer must be at least
    // 24576 sectors.
    EXPECT_GE(sectors * 512, data);
    // A FAT32 volume of that size, clusters as asked, takes every file. The
    // estimate is of the library's layout, which does not align the data
    // area; mkfs.fat's aligned one would lose a few clusters (-a: none).
    const std::string fat = dir / "fat.img";
    const std::string src = dir / "copy";
    // Eight sectors of 512 bytes are the 4096-byte clusters the estimate was asked for; another
    // value would test a different size.
    ASSERT_EQ(Sh("truncate -s " + std::to_string(sectors * 512) + " " + Quote(fat) +
                 " && mkfs.fat -a -F 32 -s 8 -S 512 " + Quote(fat) + " && mkdir -p " +
                 Quote(src + "/dir"))
                  .rc,
              0);
    for (const HostFile& f : files) {
        // The files are read back from the volume, since its builder has removed the host copies.
        ASSERT_EQ(Sh("ntfscat " + Quote(image) + " " + f.path + " > " + Quote(src + f.path)).rc, 0);
    }
    // The glob stays outside the quotes so that the shell expands it.
    const Outcome put = Sh("mcopy -s -i " + Quote(fat) + " " + Quote(src) + "/* ::/");
    EXPECT_EQ(put.rc, 0) << put.out;
    const Outcome check = Sh("fsck.fat -n " + Quote(fat));
    EXPECT_EQ(check.rc, 0) << check.out;
    // Another cluster size is answered too, and nothing was written.
    out.clear();
    EXPECT_EQ(RunShellStdout(kTool + " estimate-min " + Quote(image) + " --to ntfs", &out), 0);
    EXPECT_EQ(ShaOfOutput("cat " + Quote(image)), original);
}

TEST_F(SplitTool, ACutSplitResumesToTheOldVolumeOrBothNewOnes) {
    // Cuts after each of the first 30 writes, then after every fourth one.
    CutSweep(30, 4);
}

// Sparser: the same run on the other type.
TEST_F(FatSplitTool, ACutSplitResumesToTheOldVolumeOrBothNewOnes) {
    CutSweep(8, 3);
}

}  // namespace
