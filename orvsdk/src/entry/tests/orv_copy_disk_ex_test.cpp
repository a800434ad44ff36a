// orv_copy disk-ex, disk-limits and disk-excludes (acts 30, 31, 34) over a
// GPT disk that sgdisk laid out with an EFI FAT32 (mkfs.fat, mcopy), an NTFS
// (mkntfs -p, ntfscp) and an HFS+ volume (vozdfs format), and an MBR disk
// with logical partitions (sfdisk): the copies sgdisk and sfdisk read back,
// their volumes fsck.fat, ntfsfix and fsstat check, every file by its
// SHA-256; refusals that leave the target's bytes; the estimates a copy can
// go by; and a copy cut after each of its writes.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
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
using orvcopytest::Stdout;
using plat::testing::Quote;
using plat::testing::Sha256Of;

constexpr uint64_t kSource = 96;  // MiB

struct Part {
    uint64_t start = 0, end = 0;
    std::string code;
};

// The partitions sgdisk prints, in table order.
std::vector<Part> GptParts(const std::string& image) {
    std::vector<Part> parts;
    std::istringstream in(Stdout("sgdisk -p " + Quote(image) + " 2>/dev/null"));
    std::string line;
    bool table = false;
    while (std::getline(in, line)) {
        if (line.rfind("Number", 0) == 0) {
            table = true;
            continue;
        }
        unsigned n = 0;
        unsigned long long s = 0, e = 0;
        char code[8] = {};
        if (table &&
            std::sscanf(line.c_str(), " %u %llu %llu %*s %*s %7s", &n, &s, &e, code) == 4) {
            parts.push_back({s, e, code});
        }
    }
    return parts;
}

std::string Codes(const std::vector<Part>& parts) {
    std::string codes;
    for (const Part& p : parts) {
        codes += (codes.empty() ? "" : " ") + p.code;
    }
    return codes;
}

class OrvCopyDiskEx : public ::testing::Test {
protected:
    void SetUp() override {
        if (const std::string missing = plat::testing::MissingTool(
                {"sgdisk", "sfdisk", "mkfs.fat", "mcopy", "mtype", "fsck.fat", "mkntfs", "ntfscp",
                 "ntfscat", "ntfsfix", "ntfsresize", "fsstat", "icat", "xmllint"});
            !missing.empty()) {
            ORV_TOOL_MISSING(missing + " is not installed");
        }
        m_src = m_dir / "src.img";
        ASSERT_EQ(Sh("head -c 300000 /dev/urandom > " + File("b.bin") + " && echo hello > " +
                     File("a.txt"))
                      .rc,
                  0);
        MakeSource();
        m_srcSha = Sha256Of(m_src);
    }

    std::string File(const std::string& name) const { return Quote(m_dir / name); }

    // The EFI FAT32, NTFS and HFS+ disk, each volume written at its place.
    void MakeSource() {
        const std::string s = Quote(m_src);
        ASSERT_EQ(Sh("truncate -s " + std::to_string(kSource) + "M " + s +
                     " && sgdisk -n1:2048:+34M -t1:ef00 -n2:0:+24M -t2:0700 -n3:0:0 -t3:af00 " + s +
                     " >/dev/null")
                      .rc,
                  0);
        const std::vector<Part> p = GptParts(m_src);
        ASSERT_EQ(p.size(), 3u);
        const std::string fat = File("fat.img"), ntfs = File("ntfs.img");
        ASSERT_EQ(Sh("truncate -s 34M " + fat + " && mkfs.fat -F 32 -s 1 " + fat +
                     " >/dev/null 2>&1 && mcopy -i " + fat + " " + File("a.txt") + " " +
                     File("b.bin") + " :: && dd if=" + fat + " of=" + s +
                     " bs=512 seek=" + std::to_string(p[0].start) + " conv=notrunc status=none")
                      .rc,
                  0);
        ASSERT_EQ(Sh("truncate -s 24M " + ntfs + " && mkntfs -q -F -p " +
                     std::to_string(p[1].start) + " " + ntfs + " >/dev/null 2>&1 && ntfscp " +
                     ntfs + " " + File("b.bin") + " b.bin >/dev/null && dd if=" + ntfs + " of=" +
                     s + " bs=512 seek=" + std::to_string(p[1].start) + " conv=notrunc status=none")
                      .rc,
                  0);
        ASSERT_EQ(Sh(Quote(kVozdfs) + " format --offset " + std::to_string(p[2].start * 512) + " " +
                     s + " " + std::to_string((p[2].end - p[2].start + 1) * 512) + " >/dev/null")
                      .rc,
                  0);
        m_hfsSums =
            Stdout(Quote(kVozdfs) + " sums --offset " + std::to_string(p[2].start * 512) + " " + s);
    }

    std::string Target(const std::string& name, uint64_t mib, const char* table = "sgdisk -o") {
        const std::string t = m_dir / name;
        EXPECT_EQ(Sh("rm -f " + Quote(t) + " && truncate -s " + std::to_string(mib) + "M " +
                     Quote(t) + " && " + table + " " + Quote(t) + " >/dev/null 2>&1")
                      .rc,
                  0);
        return t;
    }

    Outcome Tool(const std::string& args) {
        return Sh("cd " + Quote(m_dir.path()) + " && " + Quote(kTool) + " " + args + " 2>&1");
    }

    // The three volumes of a copy: checked by their own tools, each file by
    // its digest, the NTFS boot sector's hidden sectors at its start.
    void CheckVolumes(const std::string& image) {
        const std::vector<Part> p = GptParts(image);
        ASSERT_EQ(Codes(p), "EF00 0700 AF00");
        const std::string img = Quote(image);
        EXPECT_NE(Stdout("sgdisk -v " + img).find("No problems found"), std::string::npos);
        const std::string fat = File("out-fat.img"), ntfs = File("out-ntfs.img");
        ASSERT_EQ(Sh("dd if=" + img + " of=" + fat + " bs=512 skip=" + std::to_string(p[0].start) +
                     " count=" + std::to_string(p[0].end - p[0].start + 1) + " status=none")
                      .rc,
                  0);
        EXPECT_EQ(Sh("fsck.fat -n " + fat).rc, 0);
        EXPECT_EQ(Stdout("mtype -i " + fat + " ::b.bin | sha256sum"),
                  Stdout("sha256sum < " + File("b.bin")));
        EXPECT_EQ(Stdout("mtype -i " + fat + " ::a.txt"), "hello\n");
        ASSERT_EQ(Sh("dd if=" + img + " of=" + ntfs + " bs=512 skip=" + std::to_string(p[1].start) +
                     " count=" + std::to_string(p[1].end - p[1].start + 1) + " status=none")
                      .rc,
                  0);
        EXPECT_EQ(Sh("ntfsfix -n " + ntfs).rc, 0);
        const Outcome info = Sh("ntfsresize -f --info " + ntfs + " 2>&1");
        EXPECT_EQ(info.rc, 0) << info.out;
        EXPECT_EQ(Stdout("ntfscat " + ntfs + " b.bin | sha256sum"),
                  Stdout("sha256sum < " + File("b.bin")));
        const std::string hidden = Stdout("od -An -tu4 -j28 -N4 " + ntfs + " | tr -d ' \\n'");
        EXPECT_EQ(hidden, std::to_string(p[1].start));
        EXPECT_EQ(
            Sh("fsstat -f hfs -o " + std::to_string(p[2].start) + " " + img + " >/dev/null").rc, 0);
        EXPECT_EQ(Stdout(Quote(kVozdfs) + " sums --offset " + std::to_string(p[2].start * 512) +
                         " " + img),
                  m_hfsSums);
    }

    plat::testing::TempDir m_dir;
    std::string m_src, m_srcSha, m_hfsSums;
};

TEST_F(OrvCopyDiskEx, CopiesEveryPartitionOntoALargerDisk) {
    struct Case {
        const char* what;
        const char* options;
        bool samePlaces;
    };
    const Case cases[] = {
        {"planned layout", "--test-file facet.xml", false},
        {"places kept", "--keep-layout", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string target = Target(std::string("dst-") + c.what[0] + ".img", 160);
        const Outcome o = Tool("disk-ex src.img " + Quote(target) + " " + c.options);
        ASSERT_EQ(o.rc, 0) << o.out;
        CheckVolumes(target);
        const std::vector<Part> from = GptParts(m_src), to = GptParts(target);
        ASSERT_EQ(to.size(), from.size());
        for (size_t i = 0; i < to.size(); ++i) {
            EXPECT_EQ(to[i].end - to[i].start, from[i].end - from[i].start) << i;
            if (c.samePlaces) {
                EXPECT_EQ(to[i].start, from[i].start) << i;
            } else {
                EXPECT_EQ(to[i].start % 2048, 0u) << i;
            }
        }
        EXPECT_EQ(Sha256Of(m_src), m_srcSha);
    }
    // The layout document of the first copy is well formed, and the layout
    // test plans it again to the same layout.
    EXPECT_EQ(Sh("xmllint --noout " + File("facet.xml")).rc, 0);
    const Outcome t = Tool("facet-test facet.xml");
    EXPECT_EQ(t.rc, 0) << t.out;
}

// Resized proportionally the NTFS and HFS+ volumes grow with their
// partitions into the larger target.
TEST_F(OrvCopyDiskEx, ProportionalCopyGrowsTheVolumes) {
    const std::string target = Target("dst.img", 160);
    const Outcome o = Tool("disk-ex src.img dst.img --proportional");
    ASSERT_EQ(o.rc, 0) << o.out;
    CheckVolumes(target);
    const std::vector<Part> from = GptParts(m_src), to = GptParts(target);
    ASSERT_EQ(to.size(), 3u);
    EXPECT_GT(to[1].end - to[1].start, from[1].end - from[1].start);
    EXPECT_GT(to[2].end - to[2].start, from[2].end - from[2].start);
    // The NTFS fills its partition: all but the backup boot sector.
    const std::string info = Stdout("ntfsresize -f --info " + File("out-ntfs.img") + " 2>&1");
    const size_t at = info.find("Current volume size: ");
    ASSERT_NE(at, std::string::npos) << info;
    const unsigned long long bytes = std::stoull(info.substr(at + 21));
    EXPECT_GE(bytes + 4096, (to[1].end - to[1].start) * 512);
}

TEST_F(OrvCopyDiskEx, RefusalsLeaveTheTargetAsItWas) {
    struct Case {
        const char* what;
        uint64_t mib;
        const char* table;
        const char* options;
        const char* code;
    };
    const Case cases[] = {
        {"too small", 40, "sgdisk -o", "", "0x00010003"},
        {"too small, with a partition", 40, "sgdisk -o -n1:2048:+8M", "", "0x00010003"},
        {"selective with kept places", 160, "sgdisk -o", "--selective --keep-layout", "0x00010060"},
        {"proportional with kept places", 160, "sgdisk -o", "--proportional --keep-layout",
         "0x00010060"},
        {"a size the partition cannot take", 160, "sgdisk -o", "--part 2:100", "0x00010060"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string target = Target("refused.img", c.mib, c.table);
        const std::string before = Sha256Of(target);
        const Outcome o = Tool("disk-ex src.img " + Quote(target) + " " + c.options);
        EXPECT_NE(o.rc, 0);
        EXPECT_NE(o.out.find(c.code), std::string::npos) << o.out;
        EXPECT_EQ(Sha256Of(target), before);
    }
    // A hybrid MBR with entries of its own (the EFI partition mirrored
    // behind a protective entry) is refused as a whole.
    ASSERT_EQ(Sh("cp " + Quote(m_src) + " " + File("hybrid.img") + " && sgdisk -h 1:2:3 " +
                 File("hybrid.img") + " >/dev/null")
                  .rc,
              0);
    {
        const std::string target = Target("refused.img", 160);
        const std::string before = Sha256Of(target);
        const Outcome o = Tool("disk-ex hybrid.img refused.img");
        EXPECT_NE(o.out.find("0x000100A4"), std::string::npos) << o.out;
        EXPECT_EQ(Sha256Of(target), before);
    }
    EXPECT_EQ(Sha256Of(m_src), m_srcSha);
}

// The limits act 31 answers are the sizes a copy fits in: a target whose
// usable end is the maximum takes the copy, one a MiB short refuses it.
TEST_F(OrvCopyDiskEx, TargetLimitsAreTheSizesACopyNeeds) {
    const std::string probe = Target("probe.img", 160);
    const std::string before = Sha256Of(probe);
    Outcome o = Tool("disk-limits src.img probe.img");
    ASSERT_EQ(o.rc, 0) << o.out;
    unsigned long long low = 0, high = 0;
    ASSERT_EQ(std::sscanf(o.out.c_str(), "min %llu\nmax %llu", &low, &high), 2) << o.out;
    // Without proportional resizing both are the last sector the plan uses.
    EXPECT_EQ(low, high);
    EXPECT_EQ(Sha256Of(probe), before);

    o = Tool("disk-limits src.img probe.img --proportional");
    ASSERT_EQ(o.rc, 0) << o.out;
    unsigned long long pLow = 0, pHigh = 0;
    ASSERT_EQ(std::sscanf(o.out.c_str(), "min %llu\nmax %llu", &pLow, &pHigh), 2) << o.out;
    EXPECT_LT(pLow, pHigh);
    EXPECT_LE(pHigh, 160ull * 2048);

    // The plan uses whole cylinders (two 1 MiB tracks); a GPT keeps 33
    // sectors after its last usable one.
    const uint64_t fits = ((high + 4096) / 4096 * 4096 + 34) * 512;
    const std::string exact = m_dir / "exact.img";
    ASSERT_EQ(Sh("truncate -s " + std::to_string(fits) + " " + Quote(exact) + " && sgdisk -o " +
                 Quote(exact) + " >/dev/null")
                  .rc,
              0);
    o = Tool("disk-ex src.img exact.img");
    EXPECT_EQ(o.rc, 0) << o.out;
    CheckVolumes(exact);
    const std::string shorter = m_dir / "short.img";
    ASSERT_EQ(Sh("truncate -s " + std::to_string(fits - (1 << 20)) + " " + Quote(shorter) +
                 " && sgdisk -o " + Quote(shorter) + " >/dev/null")
                  .rc,
              0);
    o = Tool("disk-ex src.img short.img");
    EXPECT_NE(o.out.find("0x00010003"), std::string::npos) << o.out;
}

// Act 34: a resizable volume without the excluded file is smaller by about
// that file; partitions that keep their size get their plain minimum.
TEST_F(OrvCopyDiskEx, ExclusionsLowerTheMinimumOfResizablePartitions) {
    const std::string target = Target("dst.img", 160);
    Outcome o = Tool("disk-excludes src.img dst.img --part 2");
    ASSERT_EQ(o.rc, 0) << o.out;
    unsigned n = 0;
    unsigned long long plain = 0, excluded = 0;
    ASSERT_EQ(std::sscanf(o.out.c_str(), "%u %llu", &n, &plain), 2) << o.out;
    o = Tool("disk-excludes src.img dst.img --part 2 --exclude b.bin");
    ASSERT_EQ(o.rc, 0) << o.out;
    ASSERT_EQ(std::sscanf(o.out.c_str(), "%u %llu", &n, &excluded), 2) << o.out;
    EXPECT_LT(excluded, plain);
    EXPECT_GE(plain - excluded, 300000u / 512);
    EXPECT_LE(plain - excluded, 300000u / 512 + 64);
    // The EFI partition is not resized: the list changes nothing there.
    o = Tool("disk-excludes src.img dst.img --part 1 --exclude b.bin");
    ASSERT_EQ(o.rc, 0) << o.out;
    const std::string withList = o.out;
    o = Tool("disk-excludes src.img dst.img --part 1");
    EXPECT_EQ(o.out, withList);
}

// Selective mode onto an MBR disk: the first three of five partitions
// primary, the others logical in one extended partition.
TEST_F(OrvCopyDiskEx, SelectiveModeLaysFivePartitionsOutOnMbr) {
    const std::string m = m_dir / "m.img";
    ASSERT_EQ(Sh("truncate -s 64M " + Quote(m) +
                 " && printf 'label: dos\\nstart=2048,size=8192,type=7\\nstart=10240,size=8192,"
                 "type=7\\nstart=18432,size=8192,type=83\\nstart=26624,size=40960,type=5\\n"
                 "start=28672,size=8192,type=83\\nstart=38912,size=8192,type=83\\n' | sfdisk -q " +
                 Quote(m) + " && mkfs.fat -F 12 --offset=28672 " + Quote(m) +
                 " 4096 >/dev/null 2>&1 && mcopy -i " + Quote(m) + "@@" +
                 std::to_string(28672 * 512) + " " + File("b.bin") + " ::b.bin")
                  .rc,
              0);
    const std::string t = Target("mt.img", 96, "printf 'label: dos\\n' | sfdisk -q");
    const Outcome o = Tool("disk-ex m.img mt.img --selective");
    ASSERT_EQ(o.rc, 0) << o.out;
    std::istringstream in(Stdout("sfdisk -d " + Quote(t)));
    std::string line;
    std::vector<std::pair<unsigned long long, unsigned long long>> rows;
    bool extended = false;
    while (std::getline(in, line)) {
        unsigned long long s = 0, z = 0;
        if (line.find(": start=") != std::string::npos &&
            std::sscanf(line.c_str() + line.find("start="), "start= %llu, size= %llu", &s, &z) ==
                2) {
            rows.push_back({s, z});
            extended |= line.find("type=5") != std::string::npos ||
                        line.find("type=f") != std::string::npos;
        }
    }
    ASSERT_EQ(rows.size(), 6u) << Stdout("sfdisk -d " + Quote(t));
    EXPECT_TRUE(extended);
    // Rows 5 and 6 are the logical ones, inside the extended row 4.
    EXPECT_GT(rows[4].first, rows[3].first);
    EXPECT_LE(rows[5].first + rows[5].second, rows[3].first + rows[3].second);
    EXPECT_EQ(Stdout("mtype -i " + Quote(t) + "@@" + std::to_string(rows[4].first * 512) +
                     " ::b.bin | sha256sum"),
              Stdout("sha256sum < " + File("b.bin")));
}

// A proportional copy cut after the k-th write of the real pass: the source
// keeps its bytes, the target's table reads, and a second run makes the
// full copy.
TEST_F(OrvCopyDiskEx, CopyCutAtEachWriteRecovers) {
    const std::string clean = Target("clean.img", 160);
    const std::string target = m_dir / "cut.img";
    // The number of writes of a whole run, from the device layer's trace.
    Outcome o = Sh("cd " + Quote(m_dir.path()) +
                   " && cp clean.img cut.img && SIMMAC_WRITE_TRACE=" + File("trace") + " " +
                   Quote(kTool) + " disk-ex src.img cut.img --proportional 2>&1");
    ASSERT_EQ(o.rc, 0) << o.out;
    const std::string trace = plat::testing::ReadFile(m_dir / "trace");
    const size_t at = trace.rfind("end ");
    ASSERT_NE(at, std::string::npos) << trace;
    const uint64_t writes = std::stoull(trace.substr(at + 4));
    ASSERT_GT(writes, 0u);
    std::vector<uint64_t> ks;
    // Every one of the first writes (the tables), then a sample through the
    // volumes' data to the last.
    for (uint64_t k = 1; k <= writes; k += k < 6 ? 1 : 16) {
        ks.push_back(k);
    }
    if (ks.back() != writes) {
        ks.push_back(writes);
    }
    for (uint64_t k : ks) {
        SCOPED_TRACE(k);
        o = Sh("cd " + Quote(m_dir.path()) +
               " && cp clean.img cut.img && SIMMAC_POWER_CUT_AFTER_WRITES=" + std::to_string(k) +
               " " + Quote(kTool) + " disk-ex src.img cut.img --proportional 2>&1");
        EXPECT_TRUE(o.rc == 86 || k >= writes) << o.rc << " " << o.out;
        EXPECT_EQ(Sha256Of(m_src), m_srcSha);
        EXPECT_EQ(Sh("sgdisk -p " + Quote(target) + " >/dev/null 2>&1").rc, 0) << o.out;
        if (k == 2 || k == ks.back()) {
            o = Tool("disk-ex src.img cut.img --proportional");
            ASSERT_EQ(o.rc, 0) << o.out;
            CheckVolumes(target);
        }
    }
}

// Onto a disk without a table: the copy writes the GPT and each new
// partition is known by its slice (diskNsM) to the locks and resizes that
// follow, with every layout mode.
TEST_F(OrvCopyDiskEx, CopiesOntoABlankDisk) {
    struct Case {
        const char* options;
        bool grows;
        bool samePlaces;
    };
    const Case cases[] = {
        {"", false, false},
        {"--proportional", true, false},
        {"--keep-layout", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        const std::string target = Target("blank.img", 160, "true");
        ASSERT_EQ(Sh("cmp -n 1048576 " + Quote(target) + " /dev/zero").rc, 0) << "no table";
        const Outcome o = Tool("disk-ex src.img blank.img " + std::string(c.options));
        ASSERT_EQ(o.rc, 0) << o.out;
        CheckVolumes(target);
        const std::vector<Part> from = GptParts(m_src), to = GptParts(target);
        ASSERT_EQ(to.size(), from.size());
        for (size_t i = 1; i < to.size(); ++i) {
            if (c.grows) {
                EXPECT_GT(to[i].end - to[i].start, from[i].end - from[i].start) << i;
            } else {
                EXPECT_EQ(to[i].end - to[i].start, from[i].end - from[i].start) << i;
            }
            if (c.samePlaces) {
                EXPECT_EQ(to[i].start, from[i].start) << i;
            }
        }
        EXPECT_EQ(Sha256Of(m_src), m_srcSha);
    }
}

// Onto a blank disk of 4096-byte sectors (read with them: fdisk -b 4096)
// the copy goes file by file, and proportionally the NTFS and HFS+ volumes,
// whose limits are the file systems' own, grow with their partitions.
TEST_F(OrvCopyDiskEx, ProportionalCopyOntoABlankDiskOf4096ByteSectors) {
    ORV_REQUIRE_TOOL("fdisk");
    const std::string target = m_dir / "big.img";
    ASSERT_EQ(Sh("truncate -s 160M " + Quote(target)).rc, 0);
    ASSERT_TRUE(plat::testing::WriteFile(target + ".json", "{\"block_size\": 4096}\n"));
    const Outcome o = Tool("disk-ex src.img big.img --proportional");
    ASSERT_EQ(o.rc, 0) << o.out;
    EXPECT_EQ(Sha256Of(m_src), m_srcSha);
    const Outcome listing = Sh("fdisk -b 4096 -l " + Quote(target) + " 2>&1");
    EXPECT_EQ(listing.out.find("corrupt"), std::string::npos) << listing.out;
    std::istringstream in(Stdout("fdisk -b 4096 -l -o Start,Sectors " + Quote(target) +
                                 " | awk '$1 ~ /^[0-9]+$/ {print $1, $2}'"));
    std::vector<std::pair<uint64_t, uint64_t>> rows;
    for (uint64_t start = 0, count = 0; in >> start >> count;) {
        rows.push_back({start, count});
    }
    const std::vector<Part> from = GptParts(m_src);
    ASSERT_EQ(rows.size(), 3u) << listing.out;
    auto extract = [&](size_t i, const char* name) {
        EXPECT_EQ(Sh("dd if=" + Quote(target) + " of=" + File(name) +
                     " bs=4096 skip=" + std::to_string(rows[i].first) +
                     " count=" + std::to_string(rows[i].second) + " status=none")
                      .rc,
                  0);
        return File(name);
    };
    const std::string fat = extract(0, "big-fat.img");
    EXPECT_EQ(Sh("fsck.fat -n " + fat).rc, 0);
    EXPECT_EQ(Stdout("mtype -i " + fat + " ::b.bin | sha256sum"),
              Stdout("sha256sum < " + File("b.bin")));
    const std::string ntfs = extract(1, "big-ntfs.img");
    const Outcome fix = Sh("ntfsfix -n " + ntfs + " 2>&1");
    EXPECT_EQ(fix.rc, 0) << fix.out;
    EXPECT_NE(fix.out.find("alternate boot sector... OK"), std::string::npos) << fix.out;
    EXPECT_EQ(Stdout("ntfscat " + ntfs + " b.bin | sha256sum"),
              Stdout("sha256sum < " + File("b.bin")));
    EXPECT_GT(rows[1].second * 8, from[1].end - from[1].start + 1);
    const std::string info = Stdout("ntfsresize -f --info " + ntfs + " 2>&1");
    const size_t at = info.find("Current volume size: ");
    ASSERT_NE(at, std::string::npos) << info;
    EXPECT_GE(std::stoull(info.substr(at + 21)) + 4096, rows[1].second * 4096);
    EXPECT_GT(rows[2].second * 8, from[2].end - from[2].start + 1);
    const std::string hfs = " -o " + std::to_string(rows[2].first * 8) + " " + Quote(target);
    EXPECT_EQ(Sh("fsstat -f hfs" + hfs + " >/dev/null").rc, 0);
    EXPECT_NE(Stdout("fsstat -f hfs" + hfs)
                  .find("Block Range: 0 - " + std::to_string(rows[2].second - 1)),
              std::string::npos);
}

// The proportional copy onto a blank disk cut after the k-th write
// (sampled: the first ones, where the new table is made, then doubling):
// the source keeps its bytes and a second run makes the whole copy.
TEST_F(OrvCopyDiskEx, CopyOntoABlankDiskCutAfterAWriteRecovers) {
    const std::string small = m_dir / "small.img";
    ASSERT_EQ(Sh("set -e; truncate -s 28M " + Quote(small) + "; sgdisk -n1:2048:+24M -t1:0700 " +
                 Quote(small) + " >/dev/null; mkfs.fat -F 16 --offset 2048 " + Quote(small) +
                 " 24576 >/dev/null; mcopy -i " + Quote(small) + "@@1048576 " + File("b.bin") +
                 " " + File("a.txt") + " ::/")
                  .rc,
              0);
    const std::string smallSha = Sha256Of(small);
    const std::string target = m_dir / "cut.img";
    auto run = [&](const std::string& env) {
        return Sh("cd " + Quote(m_dir.path()) + " && rm -f cut.img && truncate -s 40M cut.img && " +
                  env + " " + Quote(kTool) + " disk-ex small.img cut.img --proportional 2>&1");
    };
    Outcome o = run("SIMMAC_WRITE_TRACE=" + File("trace"));
    ASSERT_EQ(o.rc, 0) << o.out;
    const std::string trace = plat::testing::ReadFile(m_dir / "trace");
    const size_t at = trace.rfind("end ");
    ASSERT_NE(at, std::string::npos) << trace;
    const uint64_t writes = std::stoull(trace.substr(at + 4));
    ASSERT_GT(writes, 4u);
    std::vector<uint64_t> ks = {1, 2, 3};
    for (uint64_t k = 5; k < writes; k = k * 2 - 1) {
        ks.push_back(k);
    }
    ks.push_back(writes - 1);
    for (uint64_t k : ks) {
        SCOPED_TRACE("cut after write " + std::to_string(k));
        o = run("SIMMAC_POWER_CUT_AFTER_WRITES=" + std::to_string(k));
        ASSERT_EQ(o.rc, 86) << o.out;
        EXPECT_EQ(Sha256Of(small), smallSha);
        if (k != 2 && k != ks.back()) {
            continue;
        }
        o = Tool("disk-ex small.img cut.img --proportional");
        ASSERT_EQ(o.rc, 0) << o.out;
        EXPECT_NE(Stdout("sgdisk -v " + Quote(target)).find("No problems found"),
                  std::string::npos);
        const std::vector<Part> p = GptParts(target);
        ASSERT_EQ(p.size(), 1u);
        EXPECT_GT(p[0].end - p[0].start + 1, 24u * 2048) << "grown with the larger disk";
        const std::string fat = File("cut-fat.img");
        ASSERT_EQ(Sh("dd if=" + Quote(target) + " of=" + fat +
                     " bs=512 skip=" + std::to_string(p[0].start) +
                     " count=" + std::to_string(p[0].end - p[0].start + 1) + " status=none")
                      .rc,
                  0);
        EXPECT_EQ(Sh("fsck.fat -n " + fat).rc, 0);
        EXPECT_EQ(Stdout("mtype -i " + fat + " ::b.bin | sha256sum"),
                  Stdout("sha256sum < " + File("b.bin")));
        EXPECT_EQ(Stdout("mtype -i " + fat + " ::a.txt"), "hello\n");
    }
}

}  // namespace
