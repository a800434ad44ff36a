// Shrinking and growing FAT volumes in place, checked by fsck.fat, minfo
// and the files mtools reads back, with the device cut after every write.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/api/restart_saver.h"
#include "core/api/result.h"
#include "enginetest/message_sink.h"
#include "testing/sha256.h"
#include "testing/tools.h"
#include "vozd/src/facade/fs_dispatch.h"
#include "vozd/src/facade/fs_types.h"
#include "vozd/src/fat/fat.h"
#include "vozd/src/fat/fat_fs.h"
#include "vozd/src/fat/fat_journal.h"
#include "vozd/src/fat/tests/fat_test_util.h"
#include "vozd/src/fs_ioctl.h"

namespace {

using namespace fat_test;
using plat::testing::Sha256Of;
using plat::testing::SparseSha256Of;

// The constant is 64 bits wide, so a product such as 8192 * kMiB (8 GiB) is worked out in 64 bits
// and does not wrap.
constexpr uint64_t kMiB = 1 << 20;

// "sha256  ./path" lines into a map by relative path.
std::map<std::string, std::string> ParseSums(const std::string& out) {
    std::map<std::string, std::string> hashes;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        // A line holds 64 hex digits, two separator characters and "./", so the relative path
        // starts at offset 68. A line of 68 characters or fewer carries no path and is skipped.
        if (line.size() > 68) {
            hashes[line.substr(68)] = line.substr(0, 64);
        }
    }
    return hashes;
}

// What mtools reads out of the image: SHA-256 of every file, by relative
// path, in one shell (the cut sweeps run this once per write).
std::map<std::string, std::string> HashImage(const TempDir& tmp, const std::string& image,
                                             const std::string& pattern = "::/*") {
    const std::string out = tmp / "readback";
    std::string sums;
    // The folder is emptied first, or files of an earlier read would still be hashed. mcopy is
    // followed by ";" and its messages are dropped, so a file it cannot read shows up as a missing
    // map entry and not as a shell error. With -r, xargs runs nothing for an empty volume and the
    // map comes back empty. The quoted pattern reaches mtools without the host shell expanding it.
    Sh("rm -rf " + Quote(out) + " && mkdir " + Quote(out) + " && { " +
           Mtools(image, "mcopy -s -n -Q") + " " + Quote(pattern) + " " + Quote(out) +
           " 2>/dev/null; cd " + Quote(out) +
           " && find . -type f -print0 | xargs -0 -r sha256sum; }",
       &sums);
    return ParseSums(sums);
}

std::string Minfo(const std::string& image) {
    std::string out;
    // Error output is merged in, so an assertion that prints the report also shows why minfo
    // failed.
    Sh(Mtools(image, "minfo") + " 2>&1", &out);
    return out;
}

// A number of minfo's report ("big size: 123 sectors", "Big fatlen=45").
uint64_t MinfoField(const std::string& info, const std::string& name) {
    // The leading newline ties the name to the start of a line, so a name inside another field's
    // text does not match. A name that is not found yields 0, which callers cannot tell from a
    // field whose value is 0.
    size_t at = info.find("\n" + name);
    if (at == std::string::npos) {
        return 0;
    }
    at += name.size() + 1;
    while (at < info.size() && (info[at] == ':' || info[at] == '=' || info[at] == ' ')) {
        ++at;
    }
    // Base 0 lets strtoull take both decimal numbers and those written with 0x.
    return std::strtoull(info.c_str() + at, nullptr, 0);
}

// Asks through control code 33 for the smallest size in bytes. The flag word goes in as eight
// bytes and the answer comes back in eight. The flags change the answer for the same volume: on
// the FAT32 images below, 0 leads to a FAT16 size of 4,085 clusters and 0x10 to a FAT32 size of
// 65,525.
Result Query(Volume& v, uint64_t flags, uint64_t* bytes, bool withInput = true) {
    size_t n = 0;
    return v.facade.FsIoControl(33, withInput ? &flags : nullptr, withInput ? 8 : 0, bytes, 8, &n);
}

// The saver the resize requests carry while a test runs.
api::IRestartSaver* g_saver = nullptr;

// The saver is read from g_saver at the moment of the call, so a shrink outside a SaverScope
// carries a null saver.
Result Shrink(Volume& v, uint64_t bytes) {
    VOZD::VOZD_FS_SHRINK request{nullptr, 0, bytes, g_saver};
    size_t n = 0;
    return v.facade.FsIoControl(34, &request, sizeof(request), nullptr, 0, &n);
}

// A tree of `count` files in three levels with long names, copied by mtools
// in two rounds: the second fills the holes left by removing every fourth
// file of the first, so many of its files are fragmented.
struct HostTree {
    // The host folder that holds the tree. Each path in the list is relative to it and is used
    // unchanged below "::/", so one string names both the source and its copy on the volume.
    std::string root;
    std::vector<std::string> files;  // relative paths

    // The ASSERT macros return from the function they stand in, so this one returns void. A
    // failure here ends Make but not its caller.
    void Make(const TempDir& tmp, const std::string& name, int count, uint64_t bytes,
              int firstDir) {
        root = tmp / name;
        const uint64_t average = bytes / uint64_t(count);
        for (int i = 0; i < count; ++i) {
            // Each level-two folder gets 20 files and each top folder 200. With firstDir 5, file
            // 437 goes to Folder 7 (5 + 437 / 200) and Level two 1 (437 / 20 = 21, and 21 % 10 =
            // 1).
            const int d = firstDir + i / 200;
            const int s = (i / 20) % 10;
            const std::string dir =
                "Folder " + std::to_string(d) + "/Level two " + std::to_string(s);
            const std::string file =
                dir + "/Document number " + std::to_string(i) + " with a long name.dat";
            // 7919 and 1000 share no factor, so 1000 successive files take each step from 0 to 999
            // once and the sizes spread evenly from 1 byte to about twice the average. For 48 MiB
            // over 1000 files the average is 50,331, and file 1 gets 1 + 919 * 50,331 * 2 / 1000 =
            // 92,509 bytes. The leading 1 keeps any file from being empty.
            const uint64_t size = 1 + (uint64_t(i) * 7919 % 1000) * average * 2 / 1000;
            // The folder name changes only when i reaches a multiple of 20, so one mkdir serves
            // the 20 files that follow.
            if (i % 20 == 0) {
                ASSERT_EQ(Sh("mkdir -p " + Quote(root + "/" + dir)), 0);
            }
            // The seed differs for every file of both trees (0 to 999 with firstDir 0, 5000 to
            // 5999 with firstDir 5), so files whose contents were swapped or mixed up do not pass
            // as equal.
            WriteFile(root + "/" + file, Pattern(size_t(size), uint32_t(firstDir * 1000 + i)));
            files.push_back(file);
        }
    }
    // mmd and mcopy, one run per level-two folder.
    void CopyInto(const std::string& image) const {
        // Sources are grouped by target folder to keep the number of mtools runs low: 1000 files
        // make 50 mcopy runs.
        std::map<std::string, std::string> byDir;
        std::set<std::string> dirs;
        for (const std::string& f : files) {
            // "Folder 0/Level two 3/x.dat" adds both "Folder 0" and "Folder 0/Level two 3". The
            // ordered set puts a name before any longer name that begins with it, so the single
            // mmd run below creates each parent ahead of its children.
            const std::string dir = f.substr(0, f.rfind('/'));
            dirs.insert(dir.substr(0, dir.find('/')));
            dirs.insert(dir);
            byDir[dir] += " " + Quote(root + "/" + f);
        }
        std::string mmd = Mtools(image, "mmd");
        for (const std::string& d : dirs) {
            mmd += " " + Quote("::/" + d);
        }
        ASSERT_EQ(Sh(mmd), 0);
        for (const auto& [dir, sources] : byDir) {
            ASSERT_EQ(Sh(Mtools(image, "mcopy") + sources + " " + Quote("::/" + dir + "/")), 0);
        }
    }
};

// A file of `bytes` whose clusters are taken without writing data.
void Allocate(Volume& v, const std::string& name, uint64_t bytes) {
    // The data of such a file is whatever the clusters held before, so tests leave these files out
    // of their comparisons or delete them first.
    VOZD::CDir* root = v.Fs()->GetRoot();
    VOZD::CFile* file = nullptr;
    ASSERT_EQ(root->CreateFile(kNameUtf8, name.c_str(), uint32_t(name.size()), &file), api::kOk);
    ASSERT_EQ(file->SetSize(bytes, nullptr, nullptr), api::kOk);
    ASSERT_EQ(root->CloseFile(file), api::kOk);
}

// The 4 GiB FAT32 volume (hidden sectors of a partition at 1 MiB), 70 %
// full: ~2,000 files of random data in three levels, fragmented, and three
// files whose clusters are taken without data: BULK.BIN below the new end,
// a 1.5 GB PAGEFILE.SYS, and a spacer removed at the end so that the second
// round of files, past it, has to move down.
class FatShrinkLarge : public ::testing::Test {
protected:
    // Runs once for the suite, because building the image is slow. The order decides the layout:
    // the first files, holes among them, three big allocations, then the second files, which fill
    // the holes and spill over past the allocations. Deleting the spacer last opens a free gap of
    // 1000 MiB below them.
    static void SetUpTestSuite() {
        if (!ToolsPresent()) {
            // The pointers stay null here, as they do when an ASSERT below stops the setup early.
            // The test checks the map for null before it uses it.
            return;
        }
        // Held by pointer so that the folder lives until TearDownTestSuite deletes it and not
        // until static destruction at program exit.
        tmp = new TempDir;
        image = *tmp / "large.img";
        // -s 8 gives clusters of 4 KiB. The 2048 hidden sectors describe a partition at 1 MiB, and
        // the test checks that the shrink keeps that number.
        Sh("truncate -s 4G " + Quote(image) + " && mkfs.fat -F 32 -s 8 -h 2048 -n LARGE " +
           Quote(image) + " >/dev/null");
        HostTree first, second;
        // 1000 files fill five top folders, so the first tree takes Folder 0 to 4 and the second,
        // starting at 5, takes Folder 5 to 9. The names never meet on the volume.
        first.Make(*tmp, "first", 1000, 48 * kMiB, 0);
        second.Make(*tmp, "second", 1000, 64 * kMiB, 5);
        first.CopyInto(image);
        std::string removed = Mtools(image, "mdel");
        // Removes 250 of the 1000 files, which leaves 1,750 data files once the second tree is in.
        for (size_t i = 0; i < first.files.size(); i += 4) {
            removed += " " + Quote("::/" + first.files[i]);
        }
        Sh(removed);
        {
            // The block ends this mount before mtools opens the image again, so the two never work
            // on the same FAT at once.
            Volume v(image);
            ASSERT_EQ(v.Mount(), api::kOk);
            // The three allocations take 3,700 of 4,096 MiB. Without the spacer 2,700 MiB remain,
            // which with about 100 MiB of files comes to some 70 % of the volume.
            Allocate(v, "SPACER.BIN", 1000 * kMiB);
            Allocate(v, "BULK.BIN", 1200 * kMiB);
            Allocate(v, "PAGEFILE.SYS", 1500 * kMiB);
        }
        second.CopyInto(image);
        Sh(Mtools(image, "mdel") + " ::/SPACER.BIN");
        // The data files; BULK.BIN and PAGEFILE.SYS hold no data of ours.
        expected = new std::map<std::string, std::string>(HashImage(*tmp, image, "::/Folder*"));
    }
    static void TearDownTestSuite() {
        // Deleting a null pointer does nothing, so this also serves a suite whose setup returned
        // early.
        delete expected;
        delete tmp;
        expected = nullptr;
        tmp = nullptr;
    }
    static bool ToolsPresent() {
        return plat::testing::HaveTool("mkfs.fat") && plat::testing::HaveTool("mcopy");
    }
    static TempDir* tmp;
    static std::string image;
    static std::map<std::string, std::string>* expected;
};

TempDir* FatShrinkLarge::tmp = nullptr;
std::string FatShrinkLarge::image;
std::map<std::string, std::string>* FatShrinkLarge::expected = nullptr;

TEST_F(FatShrinkLarge, ShrinksToTheQueriedSizeWithEveryFileIntact) {
    ORV_REQUIRE_TOOL("mkfs.fat", "fsck.fat", "mcopy", "minfo");
    ASSERT_NE(expected, nullptr);
    ASSERT_GT(expected->size(), 1500u);
    const std::string work = *tmp / "work.img";
    // The shrink works on a copy, so the suite's image stays as the setup made it. The sparse copy
    // does not spend disk space on runs of zeros.
    ASSERT_EQ(Sh("cp --sparse=always " + Quote(image) + " " + Quote(work)), 0);
    uint64_t smallest = 0;
    uint64_t target = 0;
    {
        Volume v(work);
        ASSERT_EQ(v.Mount(), api::kOk);
        ASSERT_EQ(Query(v, 0, &smallest), api::kOk);
        // MaxLcn is the cluster count plus 2, because cluster numbers start at 2. The figure is
        // therefore two clusters (8 KiB) above what is really in use.
        const uint64_t used =
            (v.Fs()->MaxLcn() - v.Fs()->FreeClusters()) * uint64_t(v.Fs()->ClusterSize());
        EXPECT_GT(smallest, used);
        // The lower bound holds because the boot area and the FATs come on top of the used
        // clusters. The upper one allows 2 % plus 4 MiB: for 2,800 MiB in use the answer may be at
        // most 60 MiB larger.
        EXPECT_LT(smallest, used + used / 50 + 4 * kMiB);
        // One MiB above the smallest size, so the target is not the exact limit that was just
        // reported.
        target = smallest + kMiB;
        ASSERT_EQ(Shrink(v, target), api::kOk);
        // The same object answers with the new size.
        uint64_t total = 0;
        ASSERT_EQ(v.Fs()->GetVolumeInfo(nullptr, &total, nullptr, nullptr, 0, nullptr, 0, nullptr,
                                        0, nullptr, nullptr),
                  api::kOk);
        EXPECT_EQ(v.Fs()->TotalSectors(), target / 512);
    }
    std::string out;
    EXPECT_TRUE(FsckClean(work, &out)) << out;
    // The report is read after the block above has closed the volume, so it shows what reached the
    // image and not what the mounted object believes.
    const std::string info = Minfo(work);
    EXPECT_EQ(MinfoField(info, "big size"), target / 512) << info;
    EXPECT_EQ(MinfoField(info, "hidden sectors"), 2048u) << info;
    EXPECT_TRUE(HashImage(*tmp, work, "::/Folder*") == *expected);
    uint64_t used = 0;
    uint64_t clusters = 0;
    ASSERT_TRUE(FsckClusters(work, &used, &clusters, &out)) << out;
    // Integer form of "more than 60 % used". It shows that the shrink really left a tightly filled
    // volume and that the two allocated files still hold their clusters.
    EXPECT_GT(used * 10, clusters * 6);
}

// A small FAT32 volume whose files lie past a spacer that is then removed.
std::string MakeMovingImage(const TempDir& tmp, const std::string& name, int bits,
                            const std::string& options, uint32_t kib, uint64_t spacer, int files,
                            uint32_t fileBytes) {
    const std::string image = tmp / name;
    Sh("mkfs.fat -C -F " + std::to_string(bits) + " " + options + " -n MOVING " + Quote(image) +
       " " + std::to_string(kib) + " >/dev/null");
    {
        Volume v(image);
        // A fatal ASSERT needs a function that returns void, so helpers that return a path use
        // EXPECT and carry on after a failure.
        EXPECT_EQ(v.Mount(), api::kOk);
        // The spacer goes in while the volume is still empty and takes the low clusters, which
        // pushes everything copied later above it.
        Allocate(v, "SPACER.BIN", spacer);
    }
    std::string script = "set -e; mkdir -p " + Quote(tmp / "src") + "; cd " + Quote(tmp / "src");
    std::string copy = Mtools(image, "mcopy");
    for (int i = 0; i < files; ++i) {
        const std::string f = "file number " + std::to_string(i) + ".bin";
        // Sizes grow by 977 bytes per file (30,000, 30,977, 31,954 and so on), so the last
        // clusters are filled to different degrees. The contents are random on each run, so tests
        // compare with hashes taken from the image beforehand and not with fixed ones.
        script += "; head -c " + std::to_string(fileBytes + uint32_t(i) * 977) +
                  " /dev/urandom > " + Quote(f);
        copy += " " + Quote(tmp / "src" + "/" + f);
    }
    EXPECT_EQ(Sh(script), 0);
    EXPECT_EQ(Sh(Mtools(image, "mmd") + " ::/sub ::/sub/deeper"), 0);
    EXPECT_EQ(Sh(copy + " ::/sub/deeper/"), 0);
    // A second copy of file 0 goes into the root folder, so the image holds one file more than the
    // caller asked for.
    EXPECT_EQ(Sh(Mtools(image, "mcopy") + " " + Quote(tmp / "src" + "/file number 0.bin") +
                 " ::/TOP.BIN"),
              0);
    // Only now is there free space below the files for a shrink to move them into.
    EXPECT_EQ(Sh(Mtools(image, "mdel") + " ::/SPACER.BIN"), 0);
    return image;
}

TEST(FatShrink, FastCaseWritesOnlyTheBootArea) {
    ORV_REQUIRE_TOOL("mkfs.fat", "fsck.fat", "mcopy", "minfo");
    TempDir tmp;
    const std::string image = tmp / "fast.img";
    // 60,000 KiB at one sector per cluster is about 118,000 clusters, well above the 65,525 at
    // which FAT32 begins, so the shrink has a large free tail to cut off.
    ASSERT_EQ(Sh("mkfs.fat -C -F 32 -s 1 -n FAST " + Quote(image) + " 60000 >/dev/null"), 0);
    WriteFile(tmp / "a.bin", Pattern(100000, 1));
    ASSERT_EQ(Sh(Mtools(image, "mcopy") + " " + Quote(tmp / "a.bin") + " ::/A.BIN"), 0);
    const auto before = HashImage(tmp, image);
    // With this budget the device never cuts. It is used here for the list of written ranges it
    // keeps.
    int64_t budget = INT64_MAX;
    uint32_t reserved = 0;
    {
        testing_dev::FileDevice file(image, false);
        testing_dev::CutDevice cut(&file);
        cut.shared = &budget;
        Volume v(image, INT64_MAX, &cut);
        ASSERT_EQ(v.Mount(), api::kOk);
        reserved = v.Fs()->ReservedSectors();
        uint64_t smallest = 0;
        ASSERT_EQ(Query(v, 1, &smallest), api::kOk);
        // Bit 0 keeps every cluster: the count stays at FAT32's smallest.
        EXPECT_EQ(smallest, uint64_t(v.Fs()->FirstDataSector()) * 512 + 65525u * 512);
        size_t n = 0;
        // A shrink without a request goes to the smallest size by itself: the new MaxLcn of 65,527
        // stands for 65,525 clusters.
        ASSERT_EQ(v.facade.FsIoControl(34, nullptr, 0, nullptr, 0, &n), api::kOk);
        EXPECT_EQ(v.Fs()->MaxLcn(), 65527u);
        // Unmounting first makes sure that writes held back until then are in the list that is
        // checked next.
        v.Unmount();
        // Without this check the loop below would pass even if nothing had been written.
        ASSERT_FALSE(cut.spans.empty());
        for (const auto& [at, length] : cut.spans) {
            // The first FAT starts right after the reserved sectors, so a write that ends at or
            // before that point touched neither a FAT nor any data.
            EXPECT_LE(at + length, uint64_t(reserved) * 512) << at;
        }
    }
    std::string out;
    EXPECT_TRUE(FsckClean(image, &out)) << out;
    EXPECT_EQ(HashImage(tmp, image), before);
    const std::string info = Minfo(image);
    // Reserved sectors, two FATs at the length minfo reports and 65,525 one-sector clusters must
    // add up to the total the boot sector states.
    EXPECT_EQ(MinfoField(info, "big size"), reserved + 2 * MinfoField(info, "Big fatlen") + 65525u)
        << info;
}

// The saver is a local object of the caller, so the global pointer must not outlive it. The
// destructor clears the pointer even when an ASSERT leaves the function early. It sets null and
// not the former value, so scopes must not be nested.
struct SaverScope {
    explicit SaverScope(api::IRestartSaver* saver) { g_saver = saver; }
    ~SaverScope() { g_saver = nullptr; }
};

// The first cluster of a root entry, as the image holds it.
uint32_t RootCluster32(const std::string& image) {
    const std::string boot = ReadHead(image, 512);
    // The field is stored with its lowest byte first. Going through uint8_t keeps a byte of 0x80
    // or more from being sign-extended and setting all the higher bits.
    return uint32_t(uint8_t(boot[44])) | uint32_t(uint8_t(boot[45])) << 8 |
           uint32_t(uint8_t(boot[46])) << 16 | uint32_t(uint8_t(boot[47])) << 24;
}

std::string DiskType(const std::string& image) {
    const std::string boot = ReadHead(image, 512);
    // Bytes 22 and 23 hold the 16-bit FAT length, which is zero on FAT32. That decides whether the
    // type text stands at offset 54 (FAT12 and FAT16) or 82 (FAT32). The text is eight characters
    // padded with blanks, so comparisons must include the blanks.
    return boot.substr(boot[22] != 0 || boot[23] != 0 ? 54 : 82, 8);
}

// FAT32 with 95,000 clusters of 512 bytes whose files and root directory
// lie past 65,527: a shrink to 65,525 clusters moves them all.
std::string MakeFat32Moving(const TempDir& tmp, const std::string& name, int files) {
    // The 35 MiB spacer covers 71,680 clusters of 512 bytes, so files copied after it start beyond
    // 65,527.
    const std::string image =
        MakeMovingImage(tmp, name, 32, "-s 1", 48000, 35 * kMiB, files, 30000);
    Volume v(image);
    EXPECT_EQ(v.Mount(), api::kOk);
    auto* root = static_cast<VOZD::CFatDir*>(v.Fs()->GetRoot());
    // mkfs puts the root folder at the start of the data area, so it has to be moved by hand to
    // lie past the new end. Cluster MaxLcn() - 20 is free, because the few hundred KiB of files
    // end far below it.
    EXPECT_EQ(root->MoveFile(0, v.Fs()->MaxLcn() - 20, 1, nullptr, nullptr, false), api::kOk);
    return image;
}

TEST(FatShrink, ChainsAndTheFat32RootPastTheEndMoveBelowIt) {
    ORV_REQUIRE_TOOL("mkfs.fat", "fsck.fat", "mcopy", "minfo");
    TempDir tmp;
    const std::string image = MakeFat32Moving(tmp, "m32.img", 12);
    const auto before = HashImage(tmp, image);
    // Twelve files in the subfolder and the copy in the root.
    ASSERT_EQ(before.size(), 13u);
    // Checks the starting point: if the root were already below the new end, the test would prove
    // nothing about moving it.
    EXPECT_GT(RootCluster32(image), 65527u);
    uint32_t system = 0;
    {
        Volume v(image);
        ASSERT_EQ(v.Mount(), api::kOk);
        // Kept for the checks after the mount is gone. The new total must be this same number of
        // sectors plus 65,525, so the system area keeps its length.
        system = v.Fs()->FirstDataSector();
        uint64_t smallest = 0;
        // Bit 4: FAT32 stays FAT32, at its smallest count.
        ASSERT_EQ(Query(v, 0x10, &smallest), api::kOk);
        EXPECT_EQ(smallest, (uint64_t(system) + 65525) * 512);
        ASSERT_EQ(Shrink(v, smallest), api::kOk);
        EXPECT_EQ(v.Fs()->MaxLcn(), 65527u);
        EXPECT_EQ(std::string(v.Fs()->GetFsName()), "FAT32");
    }
    std::string out;
    EXPECT_TRUE(FsckClean(image, &out)) << out;
    EXPECT_LT(RootCluster32(image), 65527u);
    EXPECT_EQ(MinfoField(Minfo(image), "big size"), system + 65525u);
    EXPECT_EQ(HashImage(tmp, image), before);
}

TEST(FatShrink, Fat32WithFewUsedClustersIsRebuiltAsFat16) {
    ORV_REQUIRE_TOOL("mkfs.fat", "fsck.fat", "mcopy", "minfo");
    TempDir tmp;
    const std::string image = MakeFat32Moving(tmp, "to16.img", 8);
    const auto before = HashImage(tmp, image);
    uint32_t system = 0;
    {
        Volume v(image);
        ASSERT_EQ(v.Mount(), api::kOk);
        system = v.Fs()->FirstDataSector();
        uint64_t smallest = 0;
        // 4,085 clusters is the smallest count that makes a FAT16 volume. Nine files of 30 to 37
        // KB need only about 600 of them, so the type and not the used space sets the limit.
        ASSERT_EQ(Query(v, 0, &smallest), api::kOk);
        EXPECT_EQ(smallest, (uint64_t(system) + 4085) * 512);
        ASSERT_EQ(Shrink(v, smallest), api::kOk);
        EXPECT_EQ(std::string(v.Fs()->GetFsName()), "FAT16");
        // FAT16 needs far less room for its FATs, yet the data area must start at the same sector
        // as before.
        EXPECT_EQ(v.Fs()->FirstDataSector(), system);
        EXPECT_EQ(v.Fs()->MaxLcn(), 4087u);
    }
    std::string out;
    EXPECT_TRUE(FsckClean(image, &out)) << out;
    // Checks the text in the boot sector as well, since GetFsName above only tells what the
    // mounted object reports.
    EXPECT_EQ(DiskType(image), "FAT16   ");
    EXPECT_EQ(HashImage(tmp, image), before);
}

// A FAT16 volume of 8,000 clusters cut to 3,000: FAT12 over the same data
// area, every file where it was.
TEST(FatShrink, Fat16BelowItsSmallestCountBecomesFat12WithFilesInPlace) {
    ORV_REQUIRE_TOOL("mkfs.fat", "fsck.fat", "mcopy", "minfo");
    TempDir tmp;
    const std::string image = tmp / "f16.img";
    ASSERT_EQ(Sh("mkfs.fat -C -F 16 -s 1 -n SIXTEEN " + Quote(image) + " 4200 >/dev/null"), 0);
    SourceTree tree(tmp);
    ASSERT_TRUE(tree.CopyInto(image));
    const auto before = HashImage(tmp, image);
    // The old image is kept because the shrink changes its file in place, and the data areas are
    // compared at the end. The same offset serves both files only because the first data sector
    // does not move.
    const std::string copy = tmp / "before.img";
    ASSERT_EQ(Sh("cp " + Quote(image) + " " + Quote(copy)), 0);
    uint32_t system = 0;
    {
        Volume v(image);
        ASSERT_EQ(v.Mount(), api::kOk);
        system = v.Fs()->FirstDataSector();
        // 3,000 clusters are fewer than the 4,085 FAT16 needs, so the volume has to change type to
        // get this small.
        ASSERT_EQ(Shrink(v, (uint64_t(system) + 3000) * 512), api::kOk);
        EXPECT_EQ(std::string(v.Fs()->GetFsName()), "FAT12");
        EXPECT_EQ(v.Fs()->MaxLcn(), 3002u);
    }
    std::string out;
    EXPECT_TRUE(FsckClean(image, &out)) << out;
    EXPECT_EQ(DiskType(image), "FAT12   ");
    EXPECT_EQ(HashImage(tmp, image), before);
    // The data area is byte for byte the old one's.
    EXPECT_EQ(Sh("cmp -n " + std::to_string(3000 * 512) + " -i " + std::to_string(system * 512) +
                 " " + Quote(image) + " " + Quote(copy)),
              0);
}

TEST(FatShrink, RefusalsComeBeforeAnyWrite) {
    ORV_REQUIRE_TOOL("mkfs.fat", "mcopy");
    TempDir tmp;
    const std::string image = tmp / "refuse.img";
    ASSERT_EQ(Sh("mkfs.fat -C -F 32 -s 1 " + Quote(image) + " 48000 >/dev/null"), 0);
    // The file starts with a hibernation signature, in small letters here and in capitals in the
    // extend and defragment tests.
    WriteFile(tmp / "hiber", "hibr" + Pattern(5000, 3));
    ASSERT_EQ(Sh(Mtools(image, "mcopy") + " " + Quote(tmp / "hiber") + " ::/HIBERFIL.SYS"), 0);
    // Taken after the hibernation file was added, because this is the state each refusal must
    // leave behind.
    const std::string hash = Sha256Of(image);
    struct Case {
        const char* name;
        // A function and not a number, because the sizes depend on the first data sector, which is
        // known only once the volume is mounted.
        std::function<uint64_t(VOZD::CFileSystemFat*)> size;
        Result result;
    };
    // 66,000 clusters is a size the volume can take, as the last step shows, so only the
    // hibernation file explains the first refusal. The other two must give kErrInvalid although
    // that file is still present, so the size has to be judged before the file.
    const Case cases[] = {
        {"a hibernated Windows",
         [](VOZD::CFileSystemFat* fs) { return (uint64_t(fs->FirstDataSector()) + 66000) * 512; },
         api::kErrObjectsOpen},
        {"below the system area",
         [](VOZD::CFileSystemFat* fs) { return uint64_t(fs->FirstDataSector()) * 512 - 512; },
         api::kErrInvalid},
        {"larger than the volume",
         [](VOZD::CFileSystemFat* fs) { return (fs->TotalSectors() + 64) * 512; },
         api::kErrInvalid},
    };
    for (const Case& c : cases) {
        Volume v(image);
        ASSERT_EQ(v.Mount(), api::kOk);
        EXPECT_EQ(Shrink(v, c.size(v.Fs())), c.result) << c.name;
        v.Unmount();
        // The count is read after the unmount, so late writes are included. It also catches a
        // write that puts back the same bytes, which the hash below would miss.
        EXPECT_EQ(v.device.writeCalls, 0) << c.name;
        EXPECT_EQ(Sha256Of(image), hash) << c.name;
    }
    // Without the image the shrink goes on.
    ASSERT_EQ(Sh(Mtools(image, "mdel") + " ::/HIBERFIL.SYS"), 0);
    Volume v(image);
    ASSERT_EQ(v.Mount(), api::kOk);
    EXPECT_EQ(Shrink(v, (uint64_t(v.Fs()->FirstDataSector()) + 66000) * 512), api::kOk);
}

// Every cut of a resize, each write in turn: the old or the new volume
// comes back (after the restart step when the record was kept), every file
// reads back equal through mtools and fsck.fat finds at most lost clusters.
void SweepCuts(const TempDir& tmp, const std::string& base,
               const std::function<Result(Volume&)>& resize, const char* name) {
    const auto expected = HashImage(tmp, base);
    const std::string image = tmp / "cut.img";
    const std::string area = tmp / "area.bin";
    int64_t total = -1;
    // The first pass has no limit and only counts the writes. It then sets k to -1 so that the
    // loop starts again at 0. From there k is the number of writes let through before the cut, up
    // to k equal to total, where nothing is cut and the resize must succeed. A resize of 12 writes
    // takes 1 + 13 passes.
    for (int64_t k = 0;; ++k) {
        // Each pass starts from a fresh volume and an area of zeros, so no record from an earlier
        // cut can be found by the restart step.
        ASSERT_EQ(Sh("cp --sparse=always " + Quote(base) + " " + Quote(image) + " && rm -f " +
                     Quote(area) + " && truncate -s 8M " + Quote(area)),
                  0);
        int64_t budget = total < 0 ? INT64_MAX : k;
        Result r = api::kOk;
        {
            testing_dev::FileDevice file(image, false);
            testing_dev::FileDevice areaFile(area, false);
            testing_dev::CutDevice cut(&file);
            testing_dev::CutDevice areaCut(&areaFile);
            // Both devices draw on one budget, so their writes are counted in the order they
            // happen and a cut can fall between writing the record and changing the volume.
            cut.shared = areaCut.shared = &budget;
            AreaSaver saver(&areaCut);
            // Declared after the saver and before the volume: on leaving the block the volume goes
            // first, then the global pointer is cleared, and only then are the saver and the
            // devices destroyed.
            SaverScope scope(&saver);
            Volume v(image, INT64_MAX, &cut);
            // This must succeed even with a budget of 0, so mounting cannot depend on a successful
            // write.
            ASSERT_EQ(v.Mount(), api::kOk);
            r = resize(v);
            // Done before the writes are totalled, so those made while unmounting get their own
            // cuts too.
            v.Unmount();
            if (total < 0) {
                ASSERT_EQ(r, api::kOk) << name;
                total = cut.accepted + areaCut.accepted;
                k = -1;
                continue;
            }
        }
        {
            testing_dev::FileDevice file(image, false);
            testing_dev::FileDevice areaFile(area, false);
            AreaSaver saver(&areaFile);
            // Runs on the plain devices, as after a new start, and before anything else reads the
            // volume. The "no record" answer is allowed because a cut may fall where no record is
            // kept, and the volume must then be whole without one. The same call serves shrinks,
            // extends and defragmentation.
            const Result restart = VOZD::FatRestartResize(&saver, &file, nullptr);
            EXPECT_TRUE(restart == api::kOk || restart == api::kErrNoRestartRecord)
                << name << " cut " << k << " " << std::hex << restart;
        }
        std::string out;
        // Weaker than the clean result asked of uncut runs: clusters already marked as taken but
        // not yet owned by any file may be left over.
        EXPECT_TRUE(FsckAtMostLost(image, &out)) << name << " cut " << k << "\n" << out;
        EXPECT_EQ(HashImage(tmp, image), expected) << name << " cut " << k;
        if (k >= total) {
            EXPECT_EQ(r, api::kOk);
            break;
        }
    }
    // A resize with so few writes would have hardly any inner step at which to cut it.
    EXPECT_GT(total, 3) << name;
}

TEST(FatCut, ShrinksSurviveACutAfterEachWrite) {
    ORV_REQUIRE_TOOL("mkfs.fat", "fsck.fat", "mcopy");
    TempDir tmp;
    // Three files are enough, since every further write costs a whole pass with a copy, a check
    // and a read back.
    const std::string moving = MakeFat32Moving(tmp, "m32.img", 3);
    SweepCuts(
        tmp, moving,
        [](Volume& v) { return Shrink(v, (uint64_t(v.Fs()->FirstDataSector()) + 65525) * 512); },
        "FAT32 moves");
    // The same base serves again, because the sweep only changes its own copies.
    SweepCuts(
        tmp, moving,
        [](Volume& v) { return Shrink(v, (uint64_t(v.Fs()->FirstDataSector()) + 4085) * 512); },
        "FAT32 to FAT16");
    const std::string f16 = tmp / "f16.img";
    ASSERT_EQ(Sh("mkfs.fat -C -F 16 -s 1 " + Quote(f16) + " 4200 >/dev/null"), 0);
    WriteFile(tmp / "a", Pattern(3000, 1));
    // The two files take 6 and 1,368 clusters of 512 bytes, 1,374 together, so they fit into the
    // 1,500 clusters of the shrunken volume.
    WriteFile(tmp / "b", Pattern(700000, 2));
    ASSERT_EQ(Sh(Mtools(f16, "mcopy") + " " + Quote(tmp / "a") + " " + Quote(tmp / "b") + " ::/"),
              0);
    SweepCuts(
        tmp, f16,
        [](Volume& v) { return Shrink(v, (uint64_t(v.Fs()->FirstDataSector()) + 1500) * 512); },
        "FAT16 to FAT12");
}

// Sends control code 30. As with Shrink, the saver comes from g_saver. A null sink means there is
// nobody to ask, and verify becomes the value 1 in the request's flags.
Result Extend(Volume& v, uint64_t bytes, api::IMessage* sink = nullptr, bool verify = false) {
    VOZD::VOZD_FS_EXTEND request{bytes, sink, verify ? 1u : 0u, g_saver};
    size_t n = 0;
    return v.facade.FsIoControl(30, &request, sizeof(request), nullptr, 0, &n);
}

// A FAT image filled with the source tree, then its file made larger.
std::string MakeGrowing(const TempDir& tmp, const std::string& name, const std::string& mkfs,
                        const std::string& size) {
    // The file has the size mkfs saw when this returns. Callers hash the contents first and then
    // lengthen the file themselves, so there is room for the volume to grow into.
    const std::string image = tmp / name;
    EXPECT_EQ(Sh("rm -f " + Quote(image) + " && truncate -s " + size + " " + Quote(image) +
                 " && mkfs.fat " + mkfs + " -n GROWING " + Quote(image) + " >/dev/null"),
              0);
    SourceTree tree(tmp);
    EXPECT_TRUE(tree.CopyInto(image));
    return image;
}

// One growth step: the volume as mkfs makes it, and the type text and cluster size expected once
// it has newBytes.
struct GrowCase {
    const char* name;
    const char* mkfs;
    const char* size;
    uint64_t newBytes;
    const char* type;  // after
    uint32_t clusterBytes;
};

TEST(FatExtend, GrownVolumesPassFsckWithEveryFileIntact) {
    ORV_REQUIRE_TOOL("mkfs.fat", "fsck.fat", "mcopy", "minfo");
    // Each row crosses a different limit. 64 MiB would need about 131,000 clusters of 512 bytes,
    // more than the 65,524 FAT16 can have, and doubling the cluster size brings the count back
    // under it. 8 GiB in clusters of 32 KiB is about 262,000, which needs FAT32. 8 MiB in clusters
    // of 512 bytes is about 16,000, past the 4,084 of FAT12.
    const GrowCase cases[] = {
        {"FAT32, the same cluster size", "-F 32 -s 1", "48M", 96 * kMiB, "FAT32   ", 512},
        {"FAT16 past its largest count, doubled clusters", "-F 16 -s 1", "32M", 64 * kMiB,
         "FAT16   ", 1024},
        {"FAT16 of 2 GiB to 8 GiB: FAT32", "-F 16 -s 64", "2047M", 8192 * kMiB, "FAT32   ", 32768},
        {"FAT12 to FAT16", "-F 12 -s 1", "1M", 8 * kMiB, "FAT16   ", 512},
    };
    for (const GrowCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const std::string image = MakeGrowing(tmp, "grow.img", c.mkfs, c.size);
        const auto before = HashImage(tmp, image);
        // Guards against comparing two empty maps at the end.
        ASSERT_GT(before.size(), 10u);
        ASSERT_EQ(Sh("truncate -s " + std::to_string(c.newBytes) + " " + Quote(image)), 0);
        {
            Volume v(image);
            ASSERT_EQ(v.Mount(), api::kOk);
            size_t n = 0;
            uint64_t largest = 0;
            // Control code 29 gives the largest size the format allows. The sector count is a
            // 32-bit field, so this is 0xFFFFFFFF sectors however long the image file is.
            ASSERT_EQ(v.facade.FsIoControl(29, nullptr, 0, &largest, 8, &n), api::kOk);
            EXPECT_EQ(largest, uint64_t(0xFFFFFFFF) * 512);
            ASSERT_EQ(Extend(v, c.newBytes), api::kOk);
            EXPECT_EQ(v.Fs()->TotalSectors(), c.newBytes / 512);
            EXPECT_EQ(v.Fs()->ClusterSize(), c.clusterBytes);
        }
        std::string out;
        EXPECT_TRUE(FsckClean(image, &out)) << out;
        EXPECT_EQ(DiskType(image), c.type);
        const std::string info = Minfo(image);
        // A FAT boot sector has a 16-bit and a 32-bit field for the total, and the one not in use
        // is 0. The 16,384 sectors of an 8 MiB volume fit the small field, those of 64 MiB do not,
        // and the larger value is right in both cases.
        const uint64_t sectors =
            std::max(MinfoField(info, "big size"), MinfoField(info, "small size"));
        EXPECT_EQ(sectors, c.newBytes / 512) << info;
        EXPECT_EQ(HashImage(tmp, image), before);
    }
}

// "EA DATA. SF" of a FAT16 volume on its way to FAT32: asked, and gone on
// a yes.
TEST(FatExtend, Fat16ToFat32AsksAboutTheExtendedAttributeFile) {
    ORV_REQUIRE_TOOL("mkfs.fat", "fsck.fat", "mcopy", "mdir");
    TempDir tmp;
    const std::string image = MakeGrowing(tmp, "ea.img", "-F 16 -s 64", "2047M");
    // Taken before the attribute file is added, so equality at the end shows both that this file
    // is gone and that the others are unchanged.
    const auto before = HashImage(tmp, image);
    // 32,768 bytes fill exactly one cluster of 64 sectors.
    std::string ea(32768, '\0');
    ea[0] = 'E';
    ea[1] = 'D';
    WriteFile(tmp / "EADATA.SF", ea);
    ASSERT_EQ(Sh(Mtools(image, "mcopy") + " " + Quote(tmp / "EADATA.SF") + " ::/EADATA.SF"), 0);
    // The short name as OS/2 writes it: "EA DATA  SF".
    ASSERT_EQ(Sh("python3 -c \"import sys; d=open(sys.argv[1],'r+b'); b=d.read(1<<20); "
                 "i=b.find(b'EADATA  SF '); assert i>0; d.seek(i); d.write(b'EA DATA  SF')\" " +
                 Quote(image)),
              0);
    ASSERT_EQ(Sh("truncate -s 8G " + Quote(image)), 0);
    {
        Volume v(image);
        ASSERT_EQ(v.Mount(), api::kOk);
        testing_dev::MessageSink sink;
        sink.answer = 6;
        ASSERT_EQ(Extend(v, 8192 * kMiB, &sink), api::kOk);
        // Exactly one question may be asked, and the next check makes sure that it names the file.
        ASSERT_EQ(sink.boxes.size(), 1u);
        EXPECT_NE(sink.boxes[0].find("EA DATA. SF"), std::string::npos);
    }
    std::string out;
    EXPECT_TRUE(FsckClean(image, &out)) << out;
    EXPECT_EQ(DiskType(image), "FAT32   ");
    EXPECT_EQ(HashImage(tmp, image), before);
}

// Reads of a range fail, as on a disk with unreadable sectors there.
class BadRange final : public api::CRWBlockA {
public:
    // The range is half open: first is unreadable, end is readable again. The wrapped device
    // belongs to the caller, and Destroy does nothing because the object lives on the test's
    // stack.
    BadRange(api::IDeviceRWBlock* inner, uint64_t first, uint64_t end)
        : CRWBlockA(inner), m_first(first), m_end(end) {}
    api::Result ReadBytes(const uint64_t& offset, void* buffer, size_t length,
                          uint32_t flags) override {
        // The two ranges overlap if each starts before the other ends. For bytes 62,914,560 to
        // 62,918,656, a read that ends exactly at 62,914,560 still succeeds. This comes before the
        // verify shortcut, or a verify read of the bad range would be answered as good.
        if (offset < m_end && offset + length > m_first) {
            return api::kErrRead;
        }
        if (buffer == nullptr && (flags & api::kRwVerify) != 0) {
            return api::kOk;  // the file answers every verify read
        }
        return m_pInner->ReadBytes(offset, buffer, length, flags);
    }
    void Destroy() override {}

private:
    uint64_t m_first, m_end;
};

TEST(FatExtend, VerifiedExtendMarksUnreadableAddedClustersBad) {
    ORV_REQUIRE_TOOL("mkfs.fat", "fsck.fat", "mcopy");
    TempDir tmp;
    const std::string image = MakeGrowing(tmp, "bad.img", "-F 32 -s 1", "48M");
    const auto before = HashImage(tmp, image);
    ASSERT_EQ(Sh("truncate -s 64M " + Quote(image)), 0);
    // Past the old end at 48 MiB, so the unreadable bytes lie only in the clusters being added.
    const uint64_t badAt = 60 * kMiB;
    {
        testing_dev::FileDevice file(image, false);
        BadRange bad(&file, badAt, badAt + 4096);
        Volume v(image, INT64_MAX, &bad);
        ASSERT_EQ(v.Mount(), api::kOk);
        ASSERT_EQ(Extend(v, 64 * kMiB, nullptr, true), api::kOk);
        VOZD::CFileSystemFat* fs = v.Fs();
        // Bad exactly where a cluster overlaps the unreadable bytes.
        uint32_t marked = 0;
        // Goes through every valid cluster number, from 2 up to but not including MaxLcn, so a
        // good cluster marked bad is found as well as a bad one that was missed.
        for (uint32_t c = 2; c < fs->MaxLcn(); ++c) {
            uint32_t value = 0;
            ASSERT_EQ(fs->GetFAT(c, &value), api::kOk);
            const uint64_t at = fs->ClusterOffset(c);
            const bool inside = at < badAt + 4096 && at + fs->ClusterSize() > badAt;
            EXPECT_EQ(value == VOZD::kFatBad, inside) << c << " at " << at;
            marked += value == VOZD::kFatBad ? 1 : 0;
        }
        // With clusters of 512 bytes the 4,096 unreadable bytes cover exactly eight. The count
        // also makes sure that the loop met the range at all.
        EXPECT_EQ(marked, 4096 / fs->ClusterSize());
    }
    std::string out;
    EXPECT_TRUE(FsckClean(image, &out)) << out;
    EXPECT_EQ(HashImage(tmp, image), before);
}

// A partition of a disk image: `length` bytes from `offset`.
class PartitionDevice final : public api::CRWBlockA {
public:
    PartitionDevice(api::IDeviceRWBlock* inner, uint64_t offset, uint64_t length)
        : CRWBlockA(inner), m_offset(offset), m_length(length) {}
    // The volume sees the length of its partition here and not that of the whole disk, so this is
    // the limit for growing it.
    uint64_t GetNumberOfBytes() const override { return m_length; }
    api::Result ReadBytes(const uint64_t& offset, void* buffer, size_t length,
                          uint32_t flags) override {
        // The length is compared with what is left after the offset, since offset + length could
        // wrap round. In a partition of 100 bytes, a read of 20 at offset 90 is refused because
        // only 10 remain.
        if (offset > m_length || length > m_length - offset) {
            return api::kErrRead;
        }
        return m_pInner->ReadBytes(m_offset + offset, buffer, length, flags);
    }
    api::Result WriteBytes(const uint64_t& offset, const void* buffer, size_t length,
                           uint32_t flags) override {
        // The same limit for writes keeps the volume from changing anything behind its partition.
        if (offset > m_length || length > m_length - offset) {
            return api::kErrWrite;
        }
        return m_pInner->WriteBytes(m_offset + offset, buffer, length, flags);
    }
    // Answered here and not passed on, because the offsets count from the start of the partition
    // and would hit the wrong place on the disk.
    api::Result DiscardRange(const uint64_t&, const uint64_t&) override { return api::kOk; }
    void Destroy() override {}

private:
    uint64_t m_offset, m_length;
};

// The partition of a disk grown with truncate and sfdisk, the volume then
// grown to fill it; the tools see it at its offset.
TEST(FatExtend, AVolumeInAPartitionGrownBySfdisk) {
    ORV_REQUIRE_TOOL("mkfs.fat", "fsck.fat", "mcopy", "sfdisk", "minfo");
    TempDir tmp;
    const std::string disk = tmp / "disk.img";
    // 81,920 sectors from sector 2048 are 40 MiB starting at 1 MiB. mkfs.fat takes its offset in
    // sectors but the size in KiB, hence 40960 for the same length.
    ASSERT_EQ(
        Sh("truncate -s 41M " + Quote(disk) +
           " && echo 'start=2048, size=81920, type=c' | sfdisk -q " + Quote(disk) +
           " && mkfs.fat -F 32 -s 1 -n PART --offset 2048 " + Quote(disk) + " 40960 >/dev/null"),
        0);
    WriteFile(tmp / "a", Pattern(300000, 7));
    // "@@1M" tells mtools at which byte of the disk image the volume begins.
    ASSERT_EQ(Sh(Mtools(disk + "@@1M", "mmd") + " ::/dir && " + Mtools(disk + "@@1M", "mcopy") +
                 " " + Quote(tmp / "a") + " ::/dir/A.BIN"),
              0);
    const auto before = HashImage(tmp, disk + "@@1M");
    // The empty start keeps the partition where it is, and "+" gives it all the space up to the
    // end of the longer disk.
    ASSERT_EQ(Sh("truncate -s 57M " + Quote(disk) + " && echo ', +' | sfdisk -q -N 1 " +
                 Quote(disk) + " >/dev/null 2>&1"),
              0);
    std::string dump;
    ASSERT_EQ(Sh("sfdisk -d " + Quote(disk) + " | grep 'start='", &dump), 0);
    // The new length is read back from sfdisk and not assumed, because the tool may align the end.
    // strtoull skips the blanks that follow "size=".
    const size_t at = dump.find("size=");
    ASSERT_NE(at, std::string::npos) << dump;
    const uint64_t sectors = std::strtoull(dump.c_str() + at + 5, nullptr, 10);
    ASSERT_GT(sectors, 81920u);
    {
        testing_dev::FileDevice file(disk, false);
        PartitionDevice part(&file, kMiB, sectors * 512);
        Volume v(disk, INT64_MAX, &part);
        ASSERT_EQ(v.Mount(), api::kOk);
        ASSERT_EQ(Extend(v, sectors * 512), api::kOk);
    }
    const std::string alone = tmp / "alone.img";
    // Leaves out the first MiB, so that fsck.fat gets a file in which the volume starts at byte 0.
    ASSERT_EQ(Sh("dd if=" + Quote(disk) + " of=" + Quote(alone) + " bs=1M skip=1 status=none"), 0);
    std::string out;
    EXPECT_TRUE(FsckClean(alone, &out)) << out;
    EXPECT_EQ(MinfoField(Minfo(disk + "@@1M"), "big size"), sectors);
    EXPECT_EQ(HashImage(tmp, disk + "@@1M"), before);
}

TEST(FatExtend, RefusalsComeBeforeAnyWrite) {
    ORV_REQUIRE_TOOL("mkfs.fat", "mcopy");
    TempDir tmp;
    const std::string image = MakeGrowing(tmp, "refuse.img", "-F 32 -s 1", "48M");
    WriteFile(tmp / "hiber", "HIBR" + Pattern(5000, 3));
    ASSERT_EQ(Sh(Mtools(image, "mcopy") + " " + Quote(tmp / "hiber") + " ::/HIBERFIL.SYS"), 0);
    // The file now has 64 MiB while the volume still has 48, so 64 MiB is a size it could grow to
    // and 65 MiB is past the device.
    ASSERT_EQ(Sh("truncate -s 64M " + Quote(image)), 0);
    const std::string hash = Sha256Of(image);
    // The first row asks for a possible size, so only the hibernation file can stop it. The others
    // must get their own answers although that file is present. Asking for the present size
    // succeeds but must write nothing either. 2^41 bytes are 2^32 sectors, one more than the
    // 32-bit count can hold.
    const struct {
        const char* name;
        uint64_t bytes;
        Result result;
    } cases[] = {
        {"a hibernated Windows", 64 * kMiB, api::kErrObjectsOpen},
        {"smaller", 40 * kMiB, api::kErrNotSupported},
        {"the same size", 48 * kMiB, api::kOk},
        {"past the device", 65 * kMiB, api::kErrInvalid},
        {"past 2^32 sectors", uint64_t(1) << 41, api::kErrInvalid},
    };
    for (const auto& c : cases) {
        Volume v(image);
        ASSERT_EQ(v.Mount(), api::kOk);
        EXPECT_EQ(Extend(v, c.bytes), c.result) << c.name;
        v.Unmount();
        EXPECT_EQ(v.device.writeCalls, 0) << c.name;
        EXPECT_EQ(Sha256Of(image), hash) << c.name;
    }
}

TEST(FatCut, ExtendsSurviveACutAfterEachWrite) {
    ORV_REQUIRE_TOOL("mkfs.fat", "fsck.fat", "mcopy");
    TempDir tmp;
    const std::string image = tmp / "grow.img";
    ASSERT_EQ(Sh("truncate -s 40M " + Quote(image) + " && mkfs.fat -F 32 -s 1 " + Quote(image) +
                 " >/dev/null"),
              0);
    WriteFile(tmp / "a", Pattern(3000, 1));
    WriteFile(tmp / "b", Pattern(40000, 2));
    ASSERT_EQ(Sh(Mtools(image, "mmd") + " ::/dir"), 0);
    ASSERT_EQ(Sh(Mtools(image, "mcopy") + " " + Quote(tmp / "a") + " ::/dir/ && " +
                 Mtools(image, "mcopy") + " " + Quote(tmp / "b") + " ::/"),
              0);
    // Lengthened before the sweep, so each copy it makes already has room for the larger volume.
    ASSERT_EQ(Sh("truncate -s 48M " + Quote(image)), 0);
    SweepCuts(
        tmp, image, [](Volume& v) { return Extend(v, 48 * kMiB); }, "FAT32 grown");
}

// ---- defragmentation ----

// Small files with every other one removed, then larger files poured into
// the holes: the larger ones and a directory grown in between end up in
// many runs.
std::string MakeFragmented(const TempDir& tmp, const std::string& name, const std::string& mkfs,
                           uint32_t kib, int holes) {
    const std::string image = tmp / name;
    EXPECT_EQ(Sh("mkfs.fat -C " + mkfs + " -n FRAG " + Quote(image) + " " + std::to_string(kib) +
                 " >/dev/null"),
              0);
    const std::string src = tmp / (name + ".src");
    Sh("rm -rf " + Quote(src) + " && mkdir -p " + Quote(src + "/small") + " " +
       Quote(src + "/big"));
    std::string small;
    for (int i = 0; i < holes; ++i) {
        // 1,500 bytes take three clusters of 512, so each file removed later leaves a hole of
        // three clusters with a neighbour still in place on the other side.
        WriteFile(src + "/small/s" + std::to_string(i), Pattern(1500, uint32_t(i)));
        small += " " + Quote(src + "/small/s" + std::to_string(i));
    }
    EXPECT_EQ(Sh(Mtools(image, "mmd") + " ::/dir"), 0);
    EXPECT_EQ(Sh(Mtools(image, "mcopy") + small + " ::/"), 0);
    std::string gone;
    for (int i = 0; i < holes; i += 2) {
        gone += " ::/s" + std::to_string(i);
    }
    EXPECT_EQ(Sh(Mtools(image, "mdel") + gone), 0);
    for (int i = 0; i < 3; ++i) {
        // With 24 small files this is 16,800 bytes, or 33 clusters. The 12 holes give 36, so the
        // first large file already uses up nearly all of them in many short runs.
        WriteFile(src + "/big/b" + std::to_string(i), Pattern(size_t(holes) * 700, 100u + i));
        // Only FAT32 has this hint. Byte 1004 is offset 492 of sector 1, and the value written is
        // 2, the first cluster number. Other FAT types have no such sector there, so their bytes
        // must not be touched. It is repeated for each file because mcopy moves the hint on.
        if (mkfs.find("-F 32") != std::string::npos) {
            // mtools takes FAT32 space from the FSInfo hint on: back to the holes.
            Sh("printf '\\002\\000\\000\\000' | dd of=" + Quote(image) +
               " bs=1 seek=1004 conv=notrunc 2>/dev/null");
        }
        EXPECT_EQ(Sh(Mtools(image, "mcopy") + " " + Quote(src + "/big/b" + std::to_string(i)) +
                     " ::/dir/"),
                  0);
    }
    return image;
}

// The runs of every file and directory as istat lists their sectors.
std::map<std::string, int> RunsOf(const std::string& image) {
    std::string listing;
    // Lists entries that are not deleted, through all folders and with their full paths, so small
    // files removed earlier do not appear.
    Sh("fls -r -p -u " + Quote(image) + " 2>/dev/null", &listing);
    std::map<std::string, int> runs;
    std::istringstream lines(listing);
    std::string line;
    while (std::getline(lines, line)) {
        // "r/r 7:\tdir/b0" or "d/d 5:\tdir"
        const size_t colon = line.find(':');
        const size_t tab = line.find('\t');
        // Leaves out the volume label and the entries whose names contain "$", which the tool adds
        // for areas such as the FATs. A real file with "$" in its name would be left out too.
        if (colon == std::string::npos || tab == std::string::npos ||
            line.find("$") != std::string::npos ||
            line.find("(Volume Label") != std::string::npos) {
            continue;
        }
        // The type field and its blank take four characters, so "r/r 7:" gives the number 7.
        const std::string inode = line.substr(4, colon - 4);
        std::string out;
        Sh("istat " + Quote(image) + " " + inode + " 2>/dev/null", &out);
        const size_t sectors = out.find("Sectors:");
        if (sectors == std::string::npos) {
            continue;
        }
        std::istringstream words(out.substr(sectors + 8));
        // -2 makes the first sector start a run whatever its number is, even 0, since -2 + 1 is
        // not a valid sector.
        long previous = -2;
        int count = 0;
        std::string word;
        while (words >> word) {
            const long s = std::strtol(word.c_str(), nullptr, 10);
            // A sector that does not follow the one before opens a new run: 100 101 102 200 201
            // counts as 2.
            if (s != previous + 1) {
                ++count;
            }
            previous = s;
        }
        runs[line.substr(tab + 1)] = count;
    }
    return runs;
}

// Opens the image anew for each run, so nothing carries over from one run to the next except what
// is on disk. A null request leaves the choice of settings to the defragmenter.
Result Defrag(const std::string& image, uint64_t type, testing_dev::MessageSink* sink,
              const VOZD::VOZD_FS_DEFRAG* request = nullptr, int64_t* writes = nullptr,
              api::IDeviceRWBlock* over = nullptr) {
    testing_services::EngineServices svc{false};
    FixedTime clock;
    testing_dev::FileDevice file(image, false);
    uint8_t report[4096] = {};
    uint32_t reported = 0;
    const Result r = VOZD::DefragFs(
        type, svc.mm, over != nullptr ? over : &file, svc.strings, &clock, sink, request,
        reinterpret_cast<VOZD::VOZD_DEFRAG_REPORT*>(report), sizeof(report), &reported, nullptr);
    // Filled in for failed runs as well, since the refusal tests need the count together with an
    // error result.
    if (writes != nullptr) {
        *writes = file.writeCalls;
    }
    return r;
}

bool Boxed(const testing_dev::MessageSink& sink, const std::string& text) {
    return std::any_of(sink.boxes.begin(), sink.boxes.end(),
                       [&](const std::string& b) { return b.find(text) != std::string::npos; });
}

TEST(FatDefrag, EveryFileEndsInOneRunAndASecondRunWritesNothing) {
    ORV_REQUIRE_TOOL("mkfs.fat", "fsck.fat", "mcopy", "mdel", "istat", "fls");
    TempDir tmp;
    const struct {
        const char* name;
        const char* mkfs;
        uint32_t kib;
        uint64_t type;
    } layouts[] = {
        {"FAT16", "-F 16 -s 1", 20000, VOZD::kFsFat16},
        {"FAT32", "-F 32 -s 1", 40000, VOZD::kFsFat32},
        {"FAT12", "-F 12 -s 1", 1400, VOZD::kFsFat12},
    };
    for (const auto& l : layouts) {
        const std::string image =
            MakeFragmented(tmp, std::string(l.name) + ".img", l.mkfs, l.kib, 24);
        const auto before = HashImage(tmp, image);
        const auto fragmented = RunsOf(image);
        // Makes sure there is something to do: a file already in one run would let the checks
        // below pass without any move.
        ASSERT_GT(fragmented.at("dir/b0"), 1) << l.name;
        testing_dev::MessageSink sink;
        VOZD::VOZD_FS_DEFRAG request{};
        request.size = sizeof(request);
        request.listLimit = 10;
        // Codes under which the defragmenter calls the sink, which lists each one in requests so
        // that the test can count reports and moves.
        request.reportCode = VOZD::kDefragRequestReport;
        request.moveCode = VOZD::kDefragRequestMove;
        sink.syncAnswer = 1;
        ASSERT_EQ(Defrag(image, l.type, &sink, &request), api::kOk) << l.name;
        const auto reports =
            std::count(sink.requests.begin(), sink.requests.end(), VOZD::kDefragRequestReport);
        EXPECT_EQ(reports, 2) << l.name;  // before and after the moves
        EXPECT_GT(std::count(sink.requests.begin(), sink.requests.end(), VOZD::kDefragRequestMove),
                  0)
            << l.name;
        std::string out;
        EXPECT_TRUE(FsckClean(image, &out)) << l.name << "\n" << out;
        EXPECT_EQ(HashImage(tmp, image), before) << l.name;
        const auto runs = RunsOf(image);
        // A lost entry would not fail the loop below, as it is simply absent there, so the number
        // of entries is compared first.
        EXPECT_EQ(runs.size(), fragmented.size()) << l.name;
        for (const auto& [path, count] : runs) {
            EXPECT_EQ(count, 1) << l.name << " " << path;
        }
        // Packed: no free cluster below the last used one.
        uint64_t used = 0;
        uint64_t total = 0;
        ASSERT_TRUE(FsckClusters(image, &used, &total, &out)) << out;
        {
            Volume v(image);
            ASSERT_EQ(v.Mount(), api::kOk);
            // Cluster numbers start at 2, so if fsck.fat counts 100 used clusters, exactly 2 to
            // 101 must be taken. A gap among them would mean a used cluster farther up.
            for (uint32_t c = 2; c < used + 2; ++c) {
                EXPECT_TRUE(v.Fs()->IsClusterUsed(c)) << l.name << " cluster " << c;
            }
        }
        testing_dev::MessageSink again;
        const std::string hash = Sha256Of(image);
        int64_t writes = -1;
        // Run without a request, so the packed volume must also count as finished under the
        // default settings.
        EXPECT_EQ(Defrag(image, l.type, &again, nullptr, &writes), api::kOk) << l.name;
        EXPECT_TRUE(Boxed(again, "Volume is already defragged!")) << l.name;
        EXPECT_EQ(writes, 0) << l.name;
        EXPECT_EQ(Sha256Of(image), hash) << l.name;
    }
}

TEST(FatDefrag, RefusalsComeBeforeAnyWrite) {
    ORV_REQUIRE_TOOL("mkfs.fat", "mcopy", "mdel");
    TempDir tmp;
    const std::string base = MakeFragmented(tmp, "base.img", "-F 16 -s 1", 8000, 6);
    const std::string image = tmp / "refuse.img";
    const struct {
        const char* name;
        // Changes the fresh copy just before the run. It captures by reference, and an ASSERT
        // inside it ends only this step and not the test.
        std::function<void()> damage;
        Result result;
        const char* box;
    } cases[] = {
        {"a hibernated Windows",
         [&] {
             WriteFile(tmp / "hiber", "HIBR" + Pattern(5000, 3));
             ASSERT_EQ(Sh(Mtools(image, "mcopy") + " " + Quote(tmp / "hiber") + " ::/HIBERFIL.SYS"),
                       0);
         },
         api::kErrObjectsOpen, "shut it down fully"},
        {"a bad cluster",
         [&] {
             Volume v(image);
             ASSERT_EQ(v.Mount(), api::kOk);
             // The last valid cluster is MaxLcn() - 1. One close to the end is free on this nearly
             // empty volume, so the mark harms no file. The FAT is flushed so that the mark is on
             // disk before the image is hashed.
             ASSERT_EQ(v.Fs()->SetFAT(v.Fs()->MaxLcn() - 3, VOZD::kFatBad), api::kOk);
             ASSERT_EQ(v.Fs()->FlushFat(), api::kOk);
         },
         api::kErrObjectsOpen, "1 bad blocks found! Can't defragment this volume"},
        {"lost clusters",
         [&] {
             Volume v(image);
             ASSERT_EQ(v.Mount(), api::kOk);
             // An end mark without any folder entry leading to it is a chain of one cluster that
             // nobody owns.
             ASSERT_EQ(v.Fs()->SetFAT(v.Fs()->MaxLcn() - 3, VOZD::kFatEoc), api::kOk);
             ASSERT_EQ(v.Fs()->FlushFat(), api::kOk);
         },
         api::kErrInconsistent, "Lost clusters! Run chkdsk /f for this volume"},
    };
    for (const auto& c : cases) {
        // Every case starts from the undamaged base, so the damage of one does not reach the next.
        ASSERT_EQ(Sh("cp " + Quote(base) + " " + Quote(image)), 0);
        c.damage();
        const std::string hash = Sha256Of(image);
        testing_dev::MessageSink sink;
        // Starts at -1, so the later check for 0 also shows that the count was really delivered.
        int64_t writes = -1;
        EXPECT_EQ(Defrag(image, VOZD::kFsFat16, &sink, nullptr, &writes), c.result) << c.name;
        EXPECT_TRUE(Boxed(sink, c.box)) << c.name << ": " << ::testing::PrintToString(sink.boxes);
        EXPECT_EQ(writes, 0) << c.name;
        EXPECT_EQ(Sha256Of(image), hash) << c.name;
    }
}

TEST(FatCut, DefragsSurviveACutAfterEachWrite) {
    ORV_REQUIRE_TOOL("mkfs.fat", "fsck.fat", "mcopy", "mdel");
    TempDir tmp;
    const std::string base = MakeFragmented(tmp, "cut16.img", "-F 16 -s 1", 8000, 6);
    SweepCuts(
        tmp, base,
        [](Volume& v) {
            // The device is fetched while the volume is mounted. It is the cutting device the
            // sweep handed in, so the defragmenter's writes count against the same budget.
            api::IDeviceRWBlock* device = v.devices[0];
            // The defragmenter opens the volume itself, so the mount must end first, or two FAT
            // states would exist at once. SweepCuts calls Unmount again after this returns.
            v.Unmount();
            testing_services::EngineServices svc{false};
            FixedTime clock;
            // The defaults of a run without a request, with the saver.
            VOZD::VOZD_FS_DEFRAG request{};
            request.size = sizeof request;
            request.flags = VOZD::kDefragSystemFiles;
            request.listLimit = 50;
            // Set by the sweep's SaverScope, so the records go to the area that the restart step
            // reads after the cut.
            request.saver = g_saver;
            return VOZD::FullFatDefrag(VOZD::kFsFat16, svc.mm, device, svc.strings, &clock, nullptr,
                                       &request, nullptr, 0, nullptr, nullptr);
        },
        "FAT16 defragmented");
}

}  // namespace
