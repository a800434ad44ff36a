// orv_copy partition: act 152 between two images of a simulated Mac. The
// source disk is made by sgdisk with a FAT32 volume (mkfs.fat, mcopy) and an
// NTFS volume (mkntfs, ntfscp); each copy is checked by the tools people
// trust: sgdisk -v and -p for the table, fsck.fat -n, ntfsfix -n and
// ntfsresize --info for the volumes, and the files' SHA-256 read back by
// mtype and ntfscat. Refusals leave the target's SHA-256 as it was; a power
// cut at any write leaves a readable table and a source untouched, and the
// copy run again passes the checks.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "orv_copy_testkit.h"
#include "testing/sha256.h"
#include "testing/tools.h"

namespace {

using orvcopytest::kTool;
using orvcopytest::Outcome;
using orvcopytest::Sh;
using orvcopytest::Stdout;
using plat::testing::Quote;

constexpr uint64_t kMiB = 2048;  // sectors
constexpr uint64_t kFatStart = 2048;
constexpr uint64_t kFatSize = 40 * kMiB;  // FAT32 with 512-byte clusters
constexpr uint64_t kNtfsStart = kFatStart + kFatSize;
constexpr uint64_t kNtfsSize = 20 * kMiB;
constexpr uint64_t kHfsStart = 72 * kMiB;
constexpr uint64_t kHfsSize = 32 * kMiB;
constexpr int kPowerCut = 86;

struct Part {
    uint64_t start = 0;
    uint64_t size = 0;
    std::string code;
};

// The partitions `sgdisk -p` lists, in table order.
std::vector<Part> Table(const std::string& image) {
    std::vector<Part> parts;
    const std::string out = Stdout("sgdisk -p " + Quote(image) + " | sed -n '/^Number/,$p'");
    size_t at = out.find('\n');
    while (at != std::string::npos && at + 1 < out.size()) {
        const size_t end = out.find('\n', at + 1);
        const std::string line = out.substr(at + 1, end - at - 1);
        unsigned n = 0;
        unsigned long long first = 0, last = 0;
        char size[32], unit[16], code[16];
        if (std::sscanf(line.c_str(), "%u %llu %llu %31s %15s %15s", &n, &first, &last, size, unit,
                        code) == 6) {
            parts.push_back({first, last - first + 1, code});
        }
        at = end;
    }
    return parts;
}

bool SgdiskClean(const std::string& image) {
    return Stdout("sgdisk -v " + Quote(image)).find("No problems found") != std::string::npos;
}

class OrvCopyPartition : public ::testing::Test {
protected:
    void SetUp() override {
        m_cd = "cd " + Quote(m_dir.path()) + " && ";
        m_data = m_dir / "data";
        ASSERT_EQ(Sh("mkdir -p " + Quote(m_data)).rc, 0);
    }

    std::string P(const std::string& name) const { return m_dir / name; }

    // FAT32 and NTFS, each with a few files whose digests the checks
    // compare.
    void MakeSource() {
        ORV_REQUIRE_TOOL("sgdisk", "mkfs.fat", "mcopy", "mtype", "mkntfs", "ntfscp", "ntfscat");
        m_src = P("src.img");
        const std::string fat = P("fat.img");
        const std::string ntfs = P("ntfs.img");
        ASSERT_EQ(
            Sh("truncate -s 112M " + Quote(m_src) + " && sgdisk -n1:" + std::to_string(kFatStart) +
               ":+" + std::to_string(kFatSize) + " -t1:0700 -c1:fat -n2:" +
               std::to_string(kNtfsStart) + ":+" + std::to_string(kNtfsSize) +
               " -t2:0700 -c2:ntfs -n3:0:+4M -t3:8300 -n4:" + std::to_string(kHfsStart) + ":+" +
               std::to_string(kHfsSize) + " -t4:af00 -c4:hfs " + Quote(m_src))
                .rc,
            0);
        for (int i = 0; i < 3; ++i) {
            std::string text;
            for (int j = 0; j < 4000 * (i + 1); ++j) {
                text += char('a' + (i * 7 + j * 13) % 26);
            }
            const std::string name = "file" + std::to_string(i) + ".txt";
            ASSERT_TRUE(plat::testing::WriteFile(m_data + "/" + name, text));
            m_files.push_back(name);
            m_sha.push_back(plat::testing::Sha256Of(m_data + "/" + name));
        }
        ASSERT_EQ(Sh("truncate -s " + std::to_string(kFatSize * 512) + " " + Quote(fat) +
                     " && mkfs.fat -F 32 -s 1 -h " + std::to_string(kFatStart) + " -n COPYFAT " +
                     Quote(fat))
                      .rc,
                  0);
        ASSERT_EQ(
            Sh("truncate -s " + std::to_string(kNtfsSize * 512) + " " + Quote(ntfs) +
               " && mkntfs -q -F -p " + std::to_string(kNtfsStart) + " -L COPYNTFS " + Quote(ntfs))
                .rc,
            0);
        for (const std::string& f : m_files) {
            ASSERT_EQ(Sh("mcopy -i " + Quote(fat) + " " + Quote(m_data + "/" + f) + " ::" + f).rc,
                      0);
            ASSERT_EQ(Sh("ntfscp -q " + Quote(ntfs) + " " + Quote(m_data + "/" + f) + " " + f).rc,
                      0);
        }
        ASSERT_EQ(Sh("dd if=" + Quote(fat) + " of=" + Quote(m_src) +
                     " bs=512 seek=" + std::to_string(kFatStart) +
                     " conv=notrunc status=none && dd if=" + Quote(ntfs) + " of=" + Quote(m_src) +
                     " bs=512 seek=" + std::to_string(kNtfsStart) + " conv=notrunc status=none")
                      .rc,
                  0);
        const std::string at = " --offset " + std::to_string(kHfsStart * 512) + " ";
        ASSERT_EQ(
            Sh(orvcopytest::kVozdfs + " format" + at + Quote(m_src) + " " +
               std::to_string(kHfsSize * 512) + " --label COPYHFS >/dev/null 2>&1 && " +
               orvcopytest::kVozdfs + " put" + at + "--length " + std::to_string(kHfsSize * 512) +
               " " + Quote(m_src) + " " + Quote(m_data) + " / >/dev/null")
                .rc,
            0);
        m_srcSha = plat::testing::Sha256Of(m_src);
    }

    // An empty GPT disk, or one whose partitions sgdisk makes from `spec`
    // (its -n and -t options).
    std::string MakeTarget(const std::string& name, int mib, const std::string& spec = "") {
        const std::string image = P(name);
        EXPECT_EQ(Sh("rm -f " + Quote(image) + " && truncate -s " + std::to_string(mib) + "M " +
                     Quote(image) + " && sgdisk -o " + spec + " " + Quote(image))
                      .rc,
                  0);
        return image;
    }

    Outcome Copy(const std::string& args, const std::string& env = "") {
        return Sh(m_cd + env + " " + Quote(kTool) + " partition " + args);
    }

    // A slice of an image as a file of its own.
    std::string Slice(const std::string& image, const Part& p, const std::string& name) {
        const std::string out = P(name);
        EXPECT_EQ(Sh("dd if=" + Quote(image) + " of=" + Quote(out) + " bs=512 skip=" +
                     std::to_string(p.start) + " count=" + std::to_string(p.size) + " status=none")
                      .rc,
                  0);
        return out;
    }

    void ExpectFat(const std::string& image, const Part& p) {
        const std::string vol = Slice(image, p, "fat-check.img");
        EXPECT_EQ(Sh("fsck.fat -n " + Quote(vol)).rc, 0);
        for (size_t i = 0; i < m_files.size(); ++i) {
            EXPECT_EQ(orvcopytest::ShaOfOutput("mtype -i " + Quote(vol) + " ::" + m_files[i]),
                      m_sha[i])
                << m_files[i];
        }
    }

    void ExpectNtfs(const std::string& image, const Part& p, bool fills) {
        const std::string vol = Slice(image, p, "ntfs-check.img");
        EXPECT_EQ(Sh("ntfsfix -n " + Quote(vol)).rc, 0);
        for (size_t i = 0; i < m_files.size(); ++i) {
            EXPECT_EQ(orvcopytest::ShaOfOutput("ntfscat " + Quote(vol) + " " + m_files[i]),
                      m_sha[i])
                << m_files[i];
        }
        // The boot sector's hidden sectors are the partition's start.
        const std::string hidden = Stdout("od -An -tu4 -j28 -N4 " + Quote(vol) + " | tr -d ' \\n'");
        EXPECT_EQ(hidden, std::to_string(p.start));
        const std::string info = Stdout("ntfsresize -f --info " + Quote(vol));
        unsigned long long volumeBytes = 0;
        const size_t at = info.find("Current volume size: ");
        ASSERT_NE(at, std::string::npos) << info;
        std::sscanf(info.c_str() + at, "Current volume size: %llu", &volumeBytes);
        if (fills) {
            // NTFS keeps its backup boot sector in the last sector.
            EXPECT_GE(volumeBytes + 8 * 512, p.size * 512) << info;
        } else {
            EXPECT_LE(volumeBytes, kNtfsSize * 512) << info;
        }
    }

    // sleuthkit reads HFS+ by catalog ids: each file listed as a regular
    // file, its data the same.
    void ExpectHfs(const std::string& image, const Part& p) {
        const std::string vol = Slice(image, p, "hfs-check.img");
        EXPECT_EQ(Sh("fsstat -f hfs " + Quote(vol)).rc, 0);
        const std::string list = Stdout("fls -r -p -f hfs " + Quote(vol));
        for (size_t i = 0; i < m_files.size(); ++i) {
            const size_t at = list.find(":\t" + m_files[i] + "\n");
            ASSERT_NE(at, std::string::npos) << m_files[i] << "\n" << list;
            const size_t from =
                list.rfind('\n', at) == std::string::npos ? 0 : list.rfind('\n', at) + 1;
            const std::string head = list.substr(from, at - from);
            ASSERT_EQ(head.rfind("r/r ", 0), 0u) << head;
            EXPECT_EQ(orvcopytest::ShaOfOutput("icat -f hfs " + Quote(vol) + " " + head.substr(4)),
                      m_sha[i])
                << m_files[i];
        }
    }

    plat::testing::TempDir m_dir;
    std::string m_cd;
    std::string m_data;
    std::string m_src;
    std::string m_srcSha;
    std::vector<std::string> m_files;
    std::vector<std::string> m_sha;
};

TEST_F(OrvCopyPartition, OntoFreeSpace) {
    MakeSource();
    ORV_REQUIRE_TOOL("fsck.fat", "ntfsfix", "ntfsresize");
    const std::string dst = MakeTarget("dst.img", 160);
    // The FAT volume into the first free block, at the source's size.
    Outcome o = Copy(Quote(m_src) + " 1 " + Quote(dst));
    ASSERT_EQ(o.rc, 0) << o.out;
    std::vector<Part> t = Table(dst);
    ASSERT_EQ(t.size(), 1u) << o.out;
    EXPECT_EQ(t[0].size, kFatSize);
    EXPECT_TRUE(SgdiskClean(dst));
    ExpectFat(dst, t[0]);
    // The NTFS volume at a start of the caller's, not the source's (on a
    // boundary the disk's alignment keeps).
    const uint64_t at = (t[0].start + t[0].size + 4 * kMiB + 4095) / 4096 * 4096;
    o = Copy(Quote(m_src) + " 2 " + Quote(dst) + " --start " + std::to_string(at));
    ASSERT_EQ(o.rc, 0) << o.out;
    t = Table(dst);
    ASSERT_EQ(t.size(), 2u) << o.out;
    EXPECT_EQ(t[1].start, at);
    EXPECT_EQ(t[1].size, kNtfsSize);
    EXPECT_EQ(t[1].code, "0700");
    EXPECT_TRUE(SgdiskClean(dst));
    ExpectNtfs(dst, t[1], false);
    // The NTFS volume grown to a larger size of its own.
    const uint64_t grown = 36 * kMiB;
    o = Copy(Quote(m_src) + " 2 " + Quote(dst) + " --autoresize --size " + std::to_string(grown));
    ASSERT_EQ(o.rc, 0) << o.out;
    t = Table(dst);
    ASSERT_EQ(t.size(), 3u) << o.out;
    EXPECT_GE(t[2].size, grown - kMiB);
    EXPECT_LE(t[2].size, grown);
    EXPECT_TRUE(SgdiskClean(dst));
    ExpectNtfs(dst, t[2], true);
    EXPECT_EQ(plat::testing::Sha256Of(m_src), m_srcSha);
}

// Onto an MBR disk: the type bytes follow the file systems; HFS+ onto a
// GPT disk keeps its type.
TEST_F(OrvCopyPartition, TypesFollowTheTargetDisk) {
    MakeSource();
    ORV_REQUIRE_TOOL("sfdisk", "fsck.fat", "ntfsfix", "ntfsresize", "fsstat", "fls", "icat");
    const std::string mbr = P("mbr.img");
    ASSERT_EQ(
        Sh("truncate -s 96M " + Quote(mbr) + " && echo 'label: dos' | sfdisk -q " + Quote(mbr)).rc,
        0);
    Outcome o = Copy(Quote(m_src) + " 2 " + Quote(mbr));
    ASSERT_EQ(o.rc, 0) << o.out;
    o = Copy(Quote(m_src) + " 1 " + Quote(mbr));
    ASSERT_EQ(o.rc, 0) << o.out;
    const std::string dump = Stdout("sfdisk -d " + Quote(mbr));
    const std::string first = "start=        2048, size=       40960, type=7\n";
    EXPECT_NE(dump.find(first), std::string::npos) << dump;
    const size_t fat = dump.find("size=       81920, type=");
    ASSERT_NE(fat, std::string::npos) << dump;
    const std::string type = dump.substr(fat + 24, 2);
    EXPECT_TRUE(type == "b\n" || type == "c\n") << dump;
    ExpectNtfs(mbr, {2048, kNtfsSize, "7"}, false);
    unsigned long long start = 0;
    ASSERT_EQ(std::sscanf(dump.c_str() + dump.rfind("start="), "start= %llu", &start), 1);
    ExpectFat(mbr, {start, kFatSize, "b"});

    // A disk without a table gets one.
    const std::string blank = P("blank.img");
    ASSERT_EQ(Sh("truncate -s 64M " + Quote(blank)).rc, 0);
    o = Copy(Quote(m_src) + " 1 " + Quote(blank));
    ASSERT_EQ(o.rc, 0) << o.out;
    const std::string made = Stdout("sfdisk -d " + Quote(blank));
    ASSERT_EQ(std::sscanf(made.c_str() + made.rfind("start="), "start= %llu", &start), 1) << made;
    EXPECT_NE(made.find("size=       81920, type=b"), std::string::npos) << made;
    ExpectFat(blank, {start, kFatSize, "b"});

    const std::string gpt = MakeTarget("hfs.img", 64);
    o = Copy(Quote(m_src) + " 4 " + Quote(gpt));
    ASSERT_EQ(o.rc, 0) << o.out;
    const std::vector<Part> t = Table(gpt);
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].size, kHfsSize);
    EXPECT_EQ(t[0].code, "AF00");
    EXPECT_TRUE(SgdiskClean(gpt));
    ExpectHfs(gpt, t[0]);
    EXPECT_EQ(plat::testing::Sha256Of(m_src), m_srcSha);
}

TEST_F(OrvCopyPartition, OverAnExistingPartition) {
    MakeSource();
    ORV_REQUIRE_TOOL("fsck.fat", "ntfsfix", "ntfsresize");
    struct Case {
        const char* name;
        const char* flags;
        uint64_t size;  // of the partition copied over
        uint64_t want;  // of the copy
        bool fills;
    };
    const Case cases[] = {
        // Another size: deleted and made again at its start with the
        // source's size.
        {"recreated", "", 30 * kMiB, kNtfsSize, false},
        // The size asked for is the partition's own: it is kept and the
        // copy fills it.
        {"kept and filled", "--autoresize --size 61440", 30 * kMiB, 30 * kMiB, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dst = MakeTarget(
            "over.img", 64, "-n1:4096:+" + std::to_string(c.size) + " -t1:8300 -n2:0:+4M -t2:8300");
        const std::vector<Part> before = Table(dst);
        ASSERT_EQ(before.size(), 2u);
        const Outcome o = Copy(Quote(m_src) + " 2 " + Quote(dst) + " --over 1 " + c.flags);
        ASSERT_EQ(o.rc, 0) << o.out;
        const std::vector<Part> t = Table(dst);
        ASSERT_EQ(t.size(), 2u) << o.out;
        EXPECT_EQ(t[0].start, 4096u);
        EXPECT_EQ(t[0].size, c.want);
        EXPECT_EQ(t[0].code, "0700");
        EXPECT_EQ(t[1].start, before[1].start);
        EXPECT_TRUE(SgdiskClean(dst));
        ExpectNtfs(dst, t[0], c.fills);
    }
}

// File by file: into free space, where the new partition is formatted like
// the source; into an existing NTFS partition, which keeps its place, its
// size and the files it had.
TEST_F(OrvCopyPartition, FileByFile) {
    MakeSource();
    ORV_REQUIRE_TOOL("fsck.fat", "ntfsfix", "ntfsresize");
    const std::string dst = MakeTarget("files.img", 64);
    Outcome o = Copy(Quote(m_src) + " 1 " + Quote(dst) + " --file-level");
    ASSERT_EQ(o.rc, 0) << o.out;
    std::vector<Part> t = Table(dst);
    ASSERT_EQ(t.size(), 1u);
    EXPECT_TRUE(SgdiskClean(dst));
    ExpectFat(dst, t[0]);

    const std::string over = MakeTarget("into.img", 64, "-n1:4096:+30M -t1:0700");
    const std::string ntfs = P("into-ntfs.img");
    const std::string kept = m_data + "/kept.txt";
    ASSERT_TRUE(plat::testing::WriteFile(kept, "kept by the target\n"));
    ASSERT_EQ(Sh("truncate -s 30M " + Quote(ntfs) + " && mkntfs -q -F -p 4096 " + Quote(ntfs) +
                 " 2>/dev/null" + " && ntfscp -q " + Quote(ntfs) + " " + Quote(kept) +
                 " kept.txt && dd if=" + Quote(ntfs) + " of=" + Quote(over) +
                 " bs=512 seek=4096 conv=notrunc status=none")
                  .rc,
              0);
    o = Copy(Quote(m_src) + " 2 " + Quote(over) + " --over 1 --file-level");
    ASSERT_EQ(o.rc, 0) << o.out;
    t = Table(over);
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].start, 4096u);
    EXPECT_EQ(t[0].size, 30 * kMiB);
    EXPECT_TRUE(SgdiskClean(over));
    ExpectNtfs(over, t[0], true);
    EXPECT_EQ(orvcopytest::ShaOfOutput("ntfscat " + Quote(P("ntfs-check.img")) + " kept.txt"),
              plat::testing::Sha256Of(kept));
    EXPECT_EQ(plat::testing::Sha256Of(m_src), m_srcSha);
}

TEST_F(OrvCopyPartition, RefusalsWriteNothing) {
    MakeSource();
    struct Case {
        const char* name;
        int mib;
        const char* spec;
        const char* args;
        const char* code;
    };
    const Case cases[] = {
        // The FAT volume needs 40 MiB; the disk has less.
        {"no room", 32, "", "1 DST", "0x00010003"},
        // A raw copy cannot be resized on the way, and the block cannot
        // hold the source's size for a resize afterwards.
        {"raw copy and resize", 16, "", "2 DST --raw --autoresize --size 20480", "0x00011151"},
        // Far below what the volume's data need: refused before the
        // partition is deleted.
        {"too small over a partition", 64, "-n1:4096:+30M -t1:8300",
         "2 DST --over 1 --autoresize --size 2048", "0x00010003"},
        {"no such partition", 64, "", "7 DST", "has no partition 7"},
        // No file system to read file by file, none to write into.
        {"file-level from a raw volume", 64, "", "3 DST --file-level", "0x0001113E"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dst = MakeTarget("refused.img", c.mib, c.spec);
        const std::string before = plat::testing::Sha256Of(dst);
        std::string args = c.args;
        args.replace(args.find("DST"), 3, Quote(dst));
        const Outcome o = Copy(Quote(m_src) + " " + args);
        EXPECT_NE(o.rc, 0) << o.out;
        EXPECT_NE(o.out.find(c.code), std::string::npos) << o.out;
        EXPECT_EQ(plat::testing::Sha256Of(dst), before);
    }
    EXPECT_EQ(plat::testing::Sha256Of(m_src), m_srcSha);
}

// The power goes after the k-th write, for k from 1 until a run completes:
// the source is untouched, the target's table is readable, and the copy run
// again (over what the cut left) passes the checks. Into free space every k;
// over a partition, which is deleted and made again first, sampled.
TEST_F(OrvCopyPartition, PowerCutAtEachWrite) {
    MakeSource();
    ORV_REQUIRE_TOOL("fsck.fat", "ntfsfix", "ntfsresize");
    struct Case {
        const char* name;
        int number;
        const char* spec;
        bool everyK;
    };
    const Case cases[] = {
        {"into free space", 1, "", true},
        {"over a partition", 2, "-n1:4096:+30M -t1:8300", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string base = MakeTarget("base.img", 48, c.spec);
        const std::string dst = P("cut.img");
        const std::string over = c.spec[0] != '\0' ? " --over 1" : "";
        bool completed = false;
        uint64_t step = 1;
        for (uint64_t k = 1; k < 100000 && !completed; k += c.everyK ? 1 : step++) {
            SCOPED_TRACE(k);
            ASSERT_EQ(Sh("cp --sparse=always " + Quote(base) + " " + Quote(dst)).rc, 0);
            Outcome o =
                Copy(Quote(m_src) + " " + std::to_string(c.number) + " " + Quote(dst) + over,
                     "SIMMAC_POWER_CUT_AFTER_WRITES=" + std::to_string(k));
            if (o.rc == 0) {
                completed = true;
            } else {
                ASSERT_EQ(o.rc, kPowerCut) << o.out;
            }
            EXPECT_EQ(plat::testing::Sha256Of(m_src), m_srcSha);
            ASSERT_EQ(Sh("sgdisk -p " + Quote(dst)).rc, 0);
            if (!completed) {
                // The copy again: over what the cut left, else into free space.
                const std::vector<Part> left = Table(dst);
                o = Copy(Quote(m_src) + " " + std::to_string(c.number) + " " + Quote(dst) +
                         (left.empty() ? "" : " --over 1"));
                ASSERT_EQ(o.rc, 0) << o.out;
            }
            const std::vector<Part> t = Table(dst);
            ASSERT_EQ(t.size(), 1u);
            EXPECT_TRUE(SgdiskClean(dst));
            if (c.number == 1) {
                ExpectFat(dst, t[0]);
            } else {
                ExpectNtfs(dst, t[0], false);
            }
        }
        EXPECT_TRUE(completed);
    }
}

// Onto a disk without a table, which gets its table and a signature
// first: the power goes after the k-th write; the disk reads as blank or
// as an MBR table, never anything else, and the copy run again (over what
// the cut left) gives a sound volume on a disk that has a signature.
TEST_F(OrvCopyPartition, OntoABlankDiskCutAtEachWrite) {
    MakeSource();
    ORV_REQUIRE_TOOL("sfdisk", "fsck.fat");
    const std::string dst = P("blank-cut.img");
    auto dump = [&] {
        std::string out;
        const int rc =
            plat::testing::RunShellStdout("sfdisk -d " + Quote(dst) + " 2>/dev/null", &out);
        return rc == 0 ? out : std::string();
    };
    bool completed = false;
    int cuts = 0;
    // The table and the signature are the first writes: each of those, then
    // the copy behind them sampled ever more thinly.
    for (uint64_t k = 1; k < 100000 && !completed; k += k < 8 ? 1 : k) {
        SCOPED_TRACE(k);
        ASSERT_EQ(Sh("rm -f " + Quote(dst) + " && truncate -s 64M " + Quote(dst)).rc, 0);
        Outcome o = Copy(Quote(m_src) + " 1 " + Quote(dst),
                         "SIMMAC_POWER_CUT_AFTER_WRITES=" + std::to_string(k));
        if (o.rc == 0) {
            completed = true;
        } else {
            ASSERT_EQ(o.rc, kPowerCut) << o.out;
            ++cuts;
        }
        EXPECT_EQ(plat::testing::Sha256Of(m_src), m_srcSha);
        std::string made = dump();
        EXPECT_TRUE(made.empty() || made.find("label: dos") != std::string::npos) << made;
        if (!completed) {
            const bool hasPart = made.find("start=") != std::string::npos;
            o = Copy(Quote(m_src) + " 1 " + Quote(dst) + (hasPart ? " --over 1" : ""));
            ASSERT_EQ(o.rc, 0) << o.out;
            made = dump();
        }
        EXPECT_NE(made.find("label-id: 0x"), std::string::npos) << made;
        EXPECT_EQ(made.find("label-id: 0x00000000"), std::string::npos) << made;
        unsigned long long start = 0;
        ASSERT_EQ(std::sscanf(made.c_str() + made.rfind("start="), "start= %llu", &start), 1)
            << made;
        ExpectFat(dst, {start, kFatSize, "b"});
    }
    EXPECT_TRUE(completed);
    EXPECT_GT(cuts, 2);
}

}  // namespace
