// orv_copy convert end to end: FAT32 volumes made by mkfs.fat and mcopy,
// NTFS volumes made by mkntfs and ntfscp, converted in place each way and
// judged by the tools people trust (mtype, ntfscat, fsck.fat, ntfsfix,
// ntfsresize). Refusals leave the image's bytes; a conversion cut at any
// write and resumed leaves the old file system whole or the new one whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <set>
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
using orvcopytest::Writes;

using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;
using plat::testing::TempDir;

struct HostFile {
    std::string path;  // on the volume, from its root
    std::string sha;
};

enum class Fs { kFat32, kNtfs, kHfs };

class ConvertTool : public ::testing::Test {
public:
    void SetUp() override {
        if (std::string miss = plat::testing::MissingTool(
                {"mkfs.fat", "mcopy", "mtype", "fsck.fat", "mkntfs", "ntfscp", "ntfscat", "ntfsfix",
                 "ntfsresize", "ntfsls", "ntfstruncate", "sha256sum"});
            !miss.empty())
            ORV_TOOL_MISSING("needs " + miss);
        MakeHostTree(0);
    }

    // Files of several sizes in nested folders, an empty one among them,
    // and a random file of `fill` bytes when that is not 0.
    void MakeHostTree(uint64_t fill) {
        const std::string src = dir / "src";
        std::string cmd = "set -e; rm -rf " + Quote(src) + "; mkdir -p " +
                          Quote(src + "/sub/deep") + "; cd " + Quote(src) +
                          "; head -c 300000 /dev/urandom > a.bin; echo text > sub/b.txt;"
                          " head -c 1500000 /dev/urandom > sub/deep/c.bin; : > empty;"
                          " head -c 5000000 /dev/urandom > big.bin;"
                          " for i in 1 2 3 4 5 6 7 8 9 10 11 12; do"
                          " head -c $((i * 3000 + 17)) /dev/urandom > sub/s$i.dat; done";
        if (fill != 0)
            cmd += "; head -c " + std::to_string(fill) + " /dev/urandom > fill.bin";
        ASSERT_EQ(Sh(cmd).rc, 0);
        files.clear();
        std::string list;
        RunShellStdout("cd " + Quote(src) + " && find . -type f | sed 's|^\\./||' | sort", &list);
        size_t at = 0;
        while (at < list.size()) {
            const size_t end = list.find('\n', at);
            const std::string rel = list.substr(at, end - at);
            at = end == std::string::npos ? list.size() : end + 1;
            if (rel.empty())
                continue;
            files.push_back({"/" + rel, ShaOfOutput("cat " + Quote(src + "/" + rel))});
        }
        ASSERT_EQ(files.size(), fill != 0 ? 18u : 17u);
    }

    void MakeFat32(const std::string& image) {
        ASSERT_EQ(Sh("truncate -s 64M " + Quote(image) + " && mkfs.fat -F 32 " + Quote(image) +
                     " && mcopy -s -i " + Quote(image) + " " + Quote(dir / "src") + "/* ::/")
                      .rc,
                  0);
    }

    void MakeNtfs(const std::string& image) {
        ASSERT_EQ(Sh("truncate -s 64M " + Quote(image) + " && mkntfs -F -q " + Quote(image)).rc, 0);
        // ntfscp makes no folders: the driver's tool makes them empty.
        for (const char* folder : {"/sub", "/sub/deep"})
            ASSERT_EQ(Sh(kVozdfs + " mkdir " + Quote(image) + " " + folder).rc, 0) << folder;
        for (const HostFile& f : files)
            ASSERT_EQ(
                Sh("ntfscp " + Quote(image) + " " + Quote(dir / "src" + f.path) + " " + f.path).rc,
                0)
                << f.path;
    }

    void Make(Fs fs, const std::string& image) {
        if (fs == Fs::kFat32)
            MakeFat32(image);
        else
            MakeNtfs(image);
    }

    // Every file's digest read by the type's own tool; the first that
    // differs is named.
    std::string FilesDiffer(Fs fs, const std::string& image) const {
        if (fs == Fs::kHfs)
            return HfsFilesDiffer(image);
        for (const HostFile& f : files) {
            const std::string sha =
                fs == Fs::kFat32
                    ? ShaOfOutput("MTOOLS_SKIP_CHECK=1 mtype -i " + Quote(image) + " ::" + f.path)
                    : ShaOfOutput("ntfscat " + Quote(image) + " " + f.path + " 2>/dev/null");
            if (sha != f.sha)
                return f.path;
        }
        return {};
    }

    // sleuthkit reads HFS+ by catalog ids: every file must be listed as a
    // regular file with a thread ("r/r"), and its data must match.
    std::string HfsFilesDiffer(const std::string& image) const {
        std::string list;
        RunShellStdout("fls -r -p -f hfs " + Quote(image), &list);
        for (const HostFile& f : files) {
            const std::string tail = ":\t" + f.path.substr(1) + "\n";
            const size_t at = list.find(tail);
            if (at == std::string::npos)
                return f.path + " not listed";
            const size_t lineStart =
                list.rfind('\n', at) == std::string::npos ? 0 : list.rfind('\n', at) + 1;
            const std::string head = list.substr(lineStart, at - lineStart);
            if (head.rfind("r/r ", 0) != 0)
                return f.path + " listed as " + head;
            const std::string inode = head.substr(4);
            if (ShaOfOutput("icat -f hfs " + Quote(image) + " " + inode) != f.sha)
                return f.path;
        }
        return {};
    }

    // The checkers of the type: empty when they all pass, else their words.
    static std::string Unclean(Fs fs, const std::string& image) {
        if (fs == Fs::kFat32) {
            const Outcome o = Sh("fsck.fat -n " + Quote(image));
            return o.rc == 0 ? std::string() : "fsck.fat: " + o.out;
        }
        if (fs == Fs::kHfs) {
            const Outcome st = Sh("fsstat -f hfs " + Quote(image));
            if (st.rc != 0)
                return "fsstat: " + st.out;
            const Outcome t = Sh("7zz t " + Quote(image));
            return t.rc == 0 ? std::string() : "7zz: " + t.out;
        }
        const Outcome fix = Sh("ntfsfix -n " + Quote(image));
        if (fix.rc != 0)
            return "ntfsfix: " + fix.out;
        const Outcome info = Sh("ntfsresize -f --info " + Quote(image));
        if (info.rc != 0 || info.out.find("inconsistent") != std::string::npos)
            return "ntfsresize: " + info.out;
        return {};
    }

    // The whole file system of the type with every file as it was.
    std::string Whole(Fs fs, const std::string& image) const {
        if (std::string u = Unclean(fs, image); !u.empty())
            return u;
        if (std::string f = FilesDiffer(fs, image); !f.empty())
            return "file differs: " + f;
        return {};
    }

    Outcome Convert(const std::string& image, const char* type, const std::string& temp,
                    const std::string& before = {}, bool logged = false) const {
        std::string cmd = (logged ? "ORV_COPY_LOG=1 " : "") + kTool + " " + before + " convert " +
                          Quote(image) + " " + type;
        if (!temp.empty())
            cmd += " --temp " + Quote(temp);
        return Sh(cmd);
    }

    TempDir dir;
    std::vector<HostFile> files;
};

struct Direction {
    const char* what;
    Fs from, to;
    const char* type;
};

const Direction kDirections[] = {
    {"FAT32 to NTFS", Fs::kFat32, Fs::kNtfs, "ntfs"},
    {"NTFS to FAT32", Fs::kNtfs, Fs::kFat32, "fat32"},
};

// Whether the log says the named swap device kept nothing ("used=0x0").
bool KeptNothing(const std::string& log, const std::string& device) {
    const std::string key = "~" + device + " used=0x0";
    const size_t at = log.find(key);
    if (at == std::string::npos)
        return false;
    const size_t next = at + key.size();
    return next >= log.size() || !std::isxdigit(static_cast<unsigned char>(log[next]));
}

enum class SwapPlace { kTemporary, kFreeClusters, kEither };

// The volumes of 64 MiB hold the host tree and a file that fills them:
// with 30 MB the new file system's free clusters cannot take the swap, and
// the temporary device does; with 15 MB they can, and the temporary device
// of 48 MiB holds the record of every saved block but not the swap beside
// it.
struct RunCase {
    Direction direction;
    uint64_t fill;
    const char* tempSize;
    SwapPlace place;
};

const RunCase kRuns[] = {
    {kDirections[0], 30000000, "96M", SwapPlace::kTemporary},
    {kDirections[0], 15000000, "48M", SwapPlace::kFreeClusters},
    {kDirections[1], 30000000, "64M", SwapPlace::kTemporary},
    {kDirections[1], 15000000, "48M", SwapPlace::kFreeClusters},
    {{"FAT32 to HFS+", Fs::kFat32, Fs::kHfs, "hfs"}, 15000000, "48M", SwapPlace::kEither},
    {{"NTFS to HFS+", Fs::kNtfs, Fs::kHfs, "hfs"}, 15000000, "48M", SwapPlace::kEither},
};

TEST_F(ConvertTool, EachWayWithTheSwapOnTheTemporaryDeviceOrInFreeClusters) {
    for (const RunCase& c : kRuns) {
        const Direction& d = c.direction;
        SCOPED_TRACE(std::string(d.what) + ", fill " + std::to_string(c.fill) + ", temporary " +
                     c.tempSize);
        MakeHostTree(c.fill);
        const std::string image = dir / "vol.img";
        const std::string temp = dir / "tmp.bin";
        std::remove(image.c_str());
        Make(d.from, image);
        ASSERT_EQ(
            Sh("rm -f " + Quote(temp) + " && truncate -s " + c.tempSize + " " + Quote(temp)).rc, 0);
        ASSERT_EQ(Whole(d.from, image), "");
        const Outcome o = Convert(image, d.type, temp, {}, true);
        ASSERT_EQ(o.rc, 0) << o.out.substr(o.out.size() > 4000 ? o.out.size() - 4000 : 0);
        EXPECT_EQ(Whole(d.to, image), "");
        if (c.place == SwapPlace::kTemporary) {
            EXPECT_FALSE(KeptNothing(o.out, "CSwapRWBlock"));
            EXPECT_TRUE(KeptNothing(o.out, "CFreeRWBlock"));
        } else if (c.place == SwapPlace::kFreeClusters) {
            EXPECT_FALSE(KeptNothing(o.out, "CFreeRWBlock"));
        }
        // Nothing is pending on the temporary device afterwards.
        const Outcome resume = Sh(kTool + " resume " + Quote(image) + " --temp " + Quote(temp));
        EXPECT_EQ(resume.rc, 0) << resume.out;
        EXPECT_NE(resume.out.find("nothing pending"), std::string::npos) << resume.out;
    }
}

TEST_F(ConvertTool, RefusalsLeaveTheImage) {
    const std::string fat = dir / "fat.img";
    const std::string ntfs = dir / "huge.img";
    const std::string full = dir / "full.img";
    MakeFat32(fat);
    // A sparse file of 4 GiB + 1 in a 64 MiB NTFS volume.
    ASSERT_EQ(Sh("truncate -s 64M " + Quote(ntfs) + " && mkntfs -F -q " + Quote(ntfs) +
                 " && ntfscp " + Quote(ntfs) + " " + Quote(dir / "src/a.bin") + " /huge")
                  .rc,
              0);
    std::string inode;
    RunShellStdout("ntfsls -i " + Quote(ntfs) + " | awk '$2 == \"huge\" {print $1}' | tr -d '\\n'",
                   &inode);
    ASSERT_FALSE(inode.empty());
    ASSERT_EQ(Sh("ntfstruncate " + Quote(ntfs) + " " + inode + " 0x80 4294967297").rc, 0);
    ASSERT_EQ(Unclean(Fs::kNtfs, ntfs), "");
    // A FAT32 volume whose new file system has too few free clusters for
    // the swap: 16 MiB of temporary device cannot take it either, 40 MiB
    // can, but not beside the record.
    MakeHostTree(30000000);
    MakeFat32(full);
    struct Case {
        const char* what;
        std::string image;
        const char* type;
        const char* tempSize;  // null: no temporary device
        const char* code;
    };
    const Case cases[] = {
        {"no temporary device", fat, "ntfs", nullptr, "0xA0001023"},
        {"a 4 GiB file toward FAT32", ntfs, "fat32", "48M", "0xA0001031"},
        {"too little swap space", full, "ntfs", "16M", "0xA0001023"},
        {"too little swap space beside the record", full, "ntfs", "40M", "0xA0001023"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string temp = dir / "tmp.bin";
        std::string tempArg;
        if (c.tempSize != nullptr) {
            ASSERT_EQ(
                Sh("rm -f " + Quote(temp) + " && truncate -s " + c.tempSize + " " + Quote(temp)).rc,
                0);
            tempArg = temp;
        }
        const std::string before = plat::testing::Sha256Of(c.image);
        const Outcome o = Convert(c.image, c.type, tempArg);
        EXPECT_EQ(o.rc, 1) << o.out;
        EXPECT_EQ(plat::testing::Sha256Of(c.image), before);
        EXPECT_NE(o.out.find(std::string("convert: ") + c.code), std::string::npos) << o.out;
    }
}

TEST_F(ConvertTool, UsageErrors) {
    const std::string image = dir / "fat.img";
    MakeFat32(image);
    const std::string before = plat::testing::Sha256Of(image);
    for (const char* args :
         {"", "IMG", "IMG ext4", "IMG ntfs --cluster x", "IMG ntfs --bogus", "IMG ntfs extra"}) {
        SCOPED_TRACE(args);
        std::string words = args;
        if (const size_t at = words.find("IMG"); at != std::string::npos)
            words.replace(at, 3, Quote(image));
        EXPECT_EQ(Sh(kTool + " convert " + words).rc, 2);
    }
    EXPECT_EQ(plat::testing::Sha256Of(image), before);
}

// The cut points of a run of `total` writes: every one of the first 40,
// then a few dozen spread over the rest, the last ones included.
std::vector<uint64_t> CutPoints(uint64_t total) {
    std::set<uint64_t> points;
    for (uint64_t k = 1; k <= std::min<uint64_t>(total, 40); ++k)
        points.insert(k);
    if (total > 40) {
        const uint64_t upTo200 = std::min<uint64_t>(total, 200);
        for (uint64_t k = 40; k <= upTo200; k += 16)
            points.insert(k);
        if (total > 200) {
            const uint64_t step = std::max<uint64_t>((total - 200) / 16, 1);
            for (uint64_t k = 200; k < total; k += step)
                points.insert(k);
        }
        points.insert(total - 1);
        points.insert(total);
    }
    return {points.begin(), points.end()};
}

TEST_F(ConvertTool, CutAtAnyWriteThenResumedLeavesOneWholeFileSystem) {
    // One sweep with the swap on the temporary device, one in free clusters.
    for (const RunCase& c : {kRuns[0], kRuns[3]}) {
        const Direction& d = c.direction;
        SCOPED_TRACE(d.what);
        MakeHostTree(c.fill);
        const std::string pristine = dir / "pristine.img";
        const std::string image = dir / "vol.img";
        const std::string temp = dir / "tmp.bin";
        std::remove(pristine.c_str());
        Make(d.from, pristine);
        auto fresh = [&] {
            return Sh("cp --sparse=always " + Quote(pristine) + " " + Quote(image) + " && rm -f " +
                      Quote(temp) + " && truncate -s " + c.tempSize + " " + Quote(temp))
                       .rc == 0;
        };
        ASSERT_TRUE(fresh());
        const Outcome full = Convert(image, d.type, temp, "--stats");
        ASSERT_EQ(full.rc, 0) << full.out;
        const uint64_t total = Writes(full.out);
        ASSERT_GT(total, 0u) << full.out;
        ASSERT_EQ(Whole(d.to, image), "");
        uint32_t oldSeen = 0, newSeen = 0;
        for (uint64_t k : CutPoints(total)) {
            SCOPED_TRACE("cut after write " + std::to_string(k) + " of " + std::to_string(total));
            ASSERT_TRUE(fresh());
            const Outcome cut = Convert(image, d.type, temp, "--cut-after " + std::to_string(k));
            ASSERT_TRUE(cut.rc == 99 || (cut.rc == 0 && k >= total)) << cut.out;
            const Outcome resume = Sh(kTool + " resume " + Quote(image) + " --temp " + Quote(temp));
            ASSERT_EQ(resume.rc, 0) << resume.out;
            const std::string asOld = Whole(d.from, image);
            if (asOld.empty()) {
                ++oldSeen;
                continue;
            }
            const std::string asNew = Whole(d.to, image);
            ASSERT_EQ(asNew, "") << "neither the old file system (" << asOld << ") nor the new";
            ++newSeen;
        }
        // The sweep saw both sides of the commit.
        EXPECT_GT(oldSeen, 0u);
        EXPECT_GT(newSeen, 0u);
    }
}

}  // namespace
