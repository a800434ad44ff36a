// orv_copy merge end to end: a GPT disk made by sgdisk with two adjacent
// NTFS partitions (mkntfs on files laid into place with dd, filled by
// ntfscp), merged in place into the first; the merged volume is checked by
// ntfs-3g's tools and sleuthkit. The extent of both partitions is cut out
// of the disk with dd and handed to orv_copy as IMG; the merged extent is
// laid back, the table rewritten with one partition and read again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "orv_copy_testkit.h"
#include "testing/sha256.h"
#include "testing/tools.h"

namespace {

using orvcopytest::kTool;
using orvcopytest::kVozdfs;
using orvcopytest::Outcome;
using orvcopytest::Sh;
using orvcopytest::ShaOfOutput;
using orvcopytest::Stdout;
using orvcopytest::Writes;

using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;

constexpr uint64_t kPart1 = 2048;         // first sector of partition 1 on the disk
constexpr uint64_t kPartSectors = 40960;  // 20 MiB each
constexpr uint64_t kPart2 = kPart1 + kPartSectors;
constexpr uint64_t kMerged = 2 * kPartSectors;

// Path -> digest of the files a volume should hold.
using Files = std::map<std::string, std::string>;

class MergeTool : public ::testing::Test {
public:
    void SetUp() override {
        ORV_REQUIRE_TOOL("sgdisk", "mkntfs", "ntfscp", "ntfscat", "ntfsfix", "ntfsresize", "fls",
                         "sha256sum", "dd");
        dir = temp.path();
        ASSERT_FALSE(dir.empty());
    }

    std::string Path(const std::string& name) const { return dir + "/" + name; }

    // A host file of `size` random bytes, copied onto `image` at `path`.
    void Put(const std::string& image, const std::string& path, uint64_t size, Files* files,
             const std::string& prefix = "") {
        const std::string host = Path("host.bin");
        ASSERT_EQ(Sh("head -c " + std::to_string(size) + " /dev/urandom > " + Quote(host)).rc, 0);
        const Outcome o = Sh("ntfscp -q " + Quote(image) + " " + Quote(host) + " " + Quote(path));
        ASSERT_EQ(o.rc, 0) << o.out;
        (*files)[prefix + path] = plat::testing::Sha256Of(host);
    }

    // The disk, its two partitions and their files; ext.img is the extent
    // of both, the device orv_copy merges (the second volume at kPartSectors).
    void MakeDisk() {
        const std::string disk = Path("disk.img");
        Outcome o =
            Sh("truncate -s 48M " + Quote(disk) + " && sgdisk -n 1:" + std::to_string(kPart1) +
               ":+20M -n 2:" + std::to_string(kPart2) + ":+20M " + Quote(disk));
        ASSERT_EQ(o.rc, 0) << o.out;
        // The table says where the partitions are.
        ASSERT_NE(
            Stdout("sgdisk -i 2 " + Quote(disk)).find("First sector: " + std::to_string(kPart2)),
            std::string::npos);
        for (int i = 1; i <= 2; ++i) {
            const std::string part = Path("p" + std::to_string(i) + ".img");
            o = Sh("truncate -s 20M " + Quote(part) + " && mkntfs -F -Q -q -p " +
                   std::to_string(i == 1 ? kPart1 : kPart2) + " -H 255 -S 63 -L vol" +
                   std::to_string(i) + " " + Quote(part));
            ASSERT_EQ(o.rc, 0) << o.out;
        }
        const std::string p1 = Path("p1.img"), p2 = Path("p2.img");
        Put(p1, "/keep.bin", 16000000, &first);
        Put(p1, "/note.txt", 700, &first);
        Put(p2, "/small.txt", 100, &second);
        Put(p2, "/edge4096.bin", 4096, &second);
        Put(p2, "/big.bin", 3000001, &second);
        o = Sh(kVozdfs + " mkdir " + Quote(p2) + " /d1");
        ASSERT_EQ(o.rc, 0) << o.out;
        Put(p2, "/d1/mid.bin", 70000, &second);
        o = Sh("dd if=" + Quote(p1) + " of=" + Quote(disk) + " bs=512 seek=" +
               std::to_string(kPart1) + " conv=notrunc status=none && dd if=" + Quote(p2) +
               " of=" + Quote(disk) + " bs=512 seek=" + std::to_string(kPart2) +
               " conv=notrunc status=none && dd if=" + Quote(disk) +
               " of=" + Quote(Path("ext.img")) + " bs=512 skip=" + std::to_string(kPart1) +
               " count=" + std::to_string(kMerged) + " status=none");
        ASSERT_EQ(o.rc, 0) << o.out;
        pristine = plat::testing::Sha256Of(Path("ext.img"));
    }

    // A fresh copy of the unmerged extent and a temporary device.
    void Reset(uint64_t tmpBytes = 16 << 20) {
        const Outcome o = Sh("cp " + Quote(Path("ext.img")) + " " + Quote(Path("work.img")) +
                             " && rm -f " + Quote(Path("tmp.bin")) + " && truncate -s " +
                             std::to_string(tmpBytes) + " " + Quote(Path("tmp.bin")));
        ASSERT_EQ(o.rc, 0) << o.out;
    }
    std::string MergeCommand(const std::string& options = " --temp TMP") const {
        std::string opts = options;
        if (const size_t at = opts.find("TMP"); at != std::string::npos)
            opts.replace(at, 3, Quote(Path("tmp.bin")));
        return "merge " + Quote(Path("work.img")) + " " + std::to_string(kPartSectors) + " " +
               std::to_string(kMerged) + opts;
    }

    // Regular files fls lists on an NTFS image (no system files, no streams).
    static std::vector<std::string> Listed(const std::string& image,
                                           const std::string& extra = "") {
        std::vector<std::string> out;
        std::istringstream lines(
            Stdout("fls -r -p -f ntfs " + extra + " " + Quote(image) + " 2>/dev/null"));
        for (std::string line; std::getline(lines, line);) {
            const size_t tab = line.find('\t');
            if (line.rfind("r/r ", 0) != 0 || tab == std::string::npos)
                continue;
            const std::string name = "/" + line.substr(tab + 1);
            if (name.rfind("/$", 0) == 0 || name.find(':') != std::string::npos)
                continue;
            out.push_back(name);
        }
        return out;
    }
    // Whether `image` holds exactly `files` (by ntfscat) and its checkers
    // pass; `why` says what differs.
    static bool Holds(const std::string& image, const Files& files, std::string* why) {
        for (const char* c : {"ntfsfix -n ", "ntfsresize -f --info "}) {
            const Outcome o = Sh(c + Quote(image));
            if (o.rc != 0) {
                *why = c + o.out;
                return false;
            }
        }
        const std::vector<std::string> listed = Listed(image);
        if (listed.size() != files.size()) {
            *why = "fls lists " + std::to_string(listed.size()) + " files";
            return false;
        }
        for (const auto& [path, sha] : files) {
            if (ShaOfOutput("ntfscat " + Quote(image) + " " + Quote(path)) != sha) {
                *why = "content of " + path;
                return false;
            }
        }
        return true;
    }
    // The files the merged volume should hold: the first's as they are, the
    // second's under `folder`.
    Files MergedFiles(const std::string& folder) const {
        Files all = first;
        for (const auto& [path, sha] : second)
            all[folder + path] = sha;
        return all;
    }
    // Both volumes as before the merge: the first at the extent's start,
    // the second at its offset (each cut out to be checked).
    bool OldWhole(const std::string& image, std::string* why) const {
        const std::string a = Path("old1.img"), b = Path("old2.img");
        const Outcome o = Sh("dd if=" + Quote(image) + " of=" + Quote(a) +
                             " bs=512 count=" + std::to_string(kPartSectors) +
                             " status=none && dd if=" + Quote(image) + " of=" + Quote(b) +
                             " bs=512 skip=" + std::to_string(kPartSectors) + " status=none");
        if (o.rc != 0) {
            *why = o.out;
            return false;
        }
        std::string w1, w2;
        const bool ok = Holds(a, first, &w1) && Holds(b, second, &w2);
        *why = "first: " + w1 + "; second: " + w2;
        return ok;
    }
    static uint64_t VolumeBytes(const std::string& image) {
        const std::string out = Stdout("ntfsresize -f --info " + Quote(image));
        const size_t at = out.find("Current volume size: ");
        return at == std::string::npos ? 0 : std::strtoull(out.c_str() + at + 21, nullptr, 10);
    }

    plat::testing::TempDir temp;
    std::string dir;
    Files first, second;
    std::string pristine;
};

TEST_F(MergeTool, MergesTheSecondPartitionIntoTheFirst) {
    MakeDisk();
    Reset();
    const Outcome o = Sh(kTool + " " + MergeCommand());
    ASSERT_EQ(o.rc, 0) << o.out;
    const std::string work = Path("work.img");
    std::string why;
    EXPECT_TRUE(Holds(work, MergedFiles("/merged_files"), &why)) << why;
    // The file system reaches over both partitions.
    const uint64_t bytes = VolumeBytes(work);
    EXPECT_LE(bytes, kMerged * 512);
    EXPECT_GT(bytes, kMerged * 512 - 4096) << "volume size " << bytes;

    // Laid back into the disk under one partition over both extents, the
    // volume reads the same there.
    const std::string disk = Path("disk.img");
    const Outcome back = Sh(
        "dd if=" + Quote(work) + " of=" + Quote(disk) + " bs=512 seek=" + std::to_string(kPart1) +
        " conv=notrunc status=none && sgdisk -d 2 -d 1 -n 1:" + std::to_string(kPart1) + ":" +
        std::to_string(kPart1 + kMerged - 1) + " " + Quote(disk) + " && sgdisk -v " + Quote(disk));
    ASSERT_EQ(back.rc, 0) << back.out;
    std::vector<std::string> listed = Listed(disk, "-o " + std::to_string(kPart1));
    std::vector<std::string> expected;
    for (const auto& [path, sha] : MergedFiles("/merged_files"))
        expected.push_back(path);
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, expected);
}

// Refusals leave the extent as it was; a folder without a leading "/" gets
// one; another folder name is taken as given.
TEST_F(MergeTool, RefusalsAndFolders) {
    MakeDisk();
    struct Refusal {
        const char* what;
        std::string command;
        const char* code;
    };
    const std::string work = Quote(Path("work.img")), tmp = Quote(Path("tmp.bin"));
    const std::vector<Refusal> refusals = {
        {"offset 0", "merge " + work + " 0 " + std::to_string(kMerged) + " --temp " + tmp,
         "0xA0001001"},
        {"size 0", "merge " + work + " " + std::to_string(kPartSectors) + " 0 --temp " + tmp,
         "0xA0001001"},
        {"second volume past the merged end",
         "merge " + work + " " + std::to_string(kPartSectors) + " " + std::to_string(kMerged - 8) +
             " --temp " + tmp,
         "0xA0001001"},
        {"no temporary device", MergeCommand(""), "0xA0001023"},
    };
    for (const Refusal& r : refusals) {
        Reset();
        const Outcome o = Sh(kTool + " " + r.command);
        EXPECT_EQ(o.rc, 1) << r.what << ": " << o.out;
        EXPECT_NE(o.out.find(r.code), std::string::npos) << r.what << ": " << o.out;
        EXPECT_EQ(plat::testing::Sha256Of(Path("work.img")), pristine) << r.what;
    }
    struct Folder {
        const char* given;
        const char* lands;
    };
    for (const Folder& f : {Folder{"imported", "/imported"}, Folder{"/a/b", "/a/b"}}) {
        Reset();
        const Outcome o =
            Sh(kTool + " " + MergeCommand(std::string(" --temp TMP --folder ") + f.given));
        ASSERT_EQ(o.rc, 0) << f.given << ": " << o.out;
        std::string why;
        EXPECT_TRUE(Holds(Path("work.img"), MergedFiles(f.lands), &why)) << f.given << ": " << why;
    }
}

// A first volume whose journal holds a committed change not yet written
// home (vozdfs cut inside its journalled mkdir): the merge replays it, so
// the change is in the merged volume.
TEST_F(MergeTool, ACommittedJournalChangeOfTheTargetSurvives) {
    MakeDisk();
    const std::string p1 = Path("p1.img"), cut = Path("cut.img"), probe = Path("probe.img");
    bool found = false;
    for (int n = 1; n < 100 && !found; ++n) {
        Outcome o =
            Sh("cp " + Quote(p1) + " " + Quote(cut) + " && " + kVozdfs +
               " mkdir --journal --cut-after " + std::to_string(n) + " " + Quote(cut) + " /made");
        if (o.rc == 0)
            break;
        ASSERT_EQ(o.rc, 99) << o.out;
        // Pending: not on the volume as it lies, there once replayed.
        if (Stdout("fls -f ntfs " + Quote(cut)).find("made") != std::string::npos)
            continue;
        o = Sh("cp " + Quote(cut) + " " + Quote(probe) + " && " + kVozdfs + " replay " +
               Quote(probe));
        ASSERT_EQ(o.rc, 0) << o.out;
        found = Stdout("fls -f ntfs " + Quote(probe)).find("made") != std::string::npos;
    }
    ASSERT_TRUE(found) << "no cut left a committed change in the journal";
    Outcome o =
        Sh("dd if=" + Quote(cut) + " of=" + Quote(Path("ext.img")) + " conv=notrunc status=none");
    ASSERT_EQ(o.rc, 0) << o.out;
    Reset();
    o = Sh(kTool + " " + MergeCommand());
    ASSERT_EQ(o.rc, 0) << o.out;
    std::string why;
    EXPECT_TRUE(Holds(Path("work.img"), MergedFiles("/merged_files"), &why)) << why;
    EXPECT_NE(Stdout("fls -f ntfs " + Quote(Path("work.img"))).find("made"), std::string::npos);
}

// Cut after the K-th write (every write at first, then sampled), then
// resumed: both volumes as they were, or the merged one whole.
TEST_F(MergeTool, CutAtAnyWriteThenResumedLeavesOldOrMerged) {
    MakeDisk();
    Reset();
    const Outcome whole = Sh(kTool + " --stats " + MergeCommand());
    ASSERT_EQ(whole.rc, 0) << whole.out;
    const uint64_t total = Writes(whole.out);
    ASSERT_GT(total, 0u) << whole.out;
    std::vector<uint64_t> cuts;
    for (uint64_t k = 1; k <= total && k <= 40; ++k)
        cuts.push_back(k);
    const uint64_t step = std::max<uint64_t>(1, total / 20);
    for (uint64_t k = 41; k < total; k += step)
        cuts.push_back(k);
    if (total > 41)
        cuts.push_back(total - 1);
    const Files merged = MergedFiles("/merged_files");
    int olds = 0, news = 0;
    for (const uint64_t k : cuts) {
        SCOPED_TRACE("cut after " + std::to_string(k) + " of " + std::to_string(total));
        Reset();
        const Outcome cut = Sh(kTool + " --cut-after " + std::to_string(k) + " " + MergeCommand());
        ASSERT_TRUE(cut.rc == 99 || cut.rc == 0) << cut.out;
        const Outcome resume =
            Sh(kTool + " resume " + Quote(Path("work.img")) + " --temp " + Quote(Path("tmp.bin")));
        ASSERT_EQ(resume.rc, 0) << resume.out;
        std::string whyNew, whyOld;
        if (Holds(Path("work.img"), merged, &whyNew)) {
            ++news;
        } else if (OldWhole(Path("work.img"), &whyOld)) {
            ++olds;
        } else {
            ADD_FAILURE() << "neither merged (" << whyNew << ") nor old (" << whyOld << ")";
        }
    }
    RecordProperty("writes", std::to_string(total));
    RecordProperty("old", olds);
    RecordProperty("merged", news);
    EXPECT_GT(olds, 0) << "the first writes are the temporary device's: nothing pending";
    EXPECT_GT(news, 0);
}

}  // namespace
