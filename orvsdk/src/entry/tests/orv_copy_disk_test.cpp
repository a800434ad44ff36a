// orv_copy disk: act 1 on a simulated Mac whose disk0 and disk1 are a GPT
// disk of an EFI FAT32 (mkfs.fat, mcopy), an HFS+ (vozdfs) and an NTFS
// volume (mkntfs -p, ntfscp) and a target image. The tools people trust read
// what the copy wrote: sgdisk -v and -p for the table, fsck.fat, fsstat,
// ntfsfix and ntfsresize for the volumes, mtype, icat and ntfscat for every
// file's checksum; a refusal leaves the target's SHA-256 as it was.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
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

constexpr uint64_t kEspStart = 2048;
constexpr uint64_t kEspSectors = 34 * 2048;
constexpr uint64_t kHfsSectors = 32 * 2048;
constexpr uint64_t kNtfsSectors = 16 * 2048;
constexpr uint64_t kSourceMiB = 88;

struct Part {
    uint64_t start = 0;
    uint64_t end = 0;
    std::string code;
    uint64_t sectors() const { return end - start + 1; }
};

// The rows of `sgdisk -p`: start, end and type code, in table order.
std::vector<Part> Rows(const std::string& image) {
    std::vector<Part> rows;
    std::istringstream in(Stdout("sgdisk -p " + Quote(image) +
                                 " 2>/dev/null | awk '$1 ~ /^[0-9]+$/ {print $2, $3, $6}'"));
    for (Part p; in >> p.start >> p.end >> p.code;) {
        rows.push_back(p);
    }
    return rows;
}

std::string Sha(const std::string& file) {
    return plat::testing::Sha256Of(file);
}

std::string ShaOf(const std::string& command) {
    return orvcopytest::ShaOfOutput(command);
}

// The volume of a partition copied out, for the tools that take no offset.
std::string Extract(const std::string& image, const Part& p, const std::string& out) {
    EXPECT_EQ(Sh("dd if=" + Quote(image) + " of=" + Quote(out) +
                 " bs=512 skip=" + std::to_string(p.start) +
                 " count=" + std::to_string(p.sectors()) + " conv=sparse status=none")
                  .rc,
              0);
    return out;
}

class OrvCopyDisk : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_dir = std::make_unique<plat::testing::TempDir>();
        const std::string& d = s_dir->path();
        const std::string src = d + "/src.img";
        const uint64_t hfs = kEspStart + kEspSectors;
        const uint64_t ntfs = hfs + kHfsSectors;
        s_sha = {};
        const Outcome o =
            Sh("set -e; cd " + Quote(d) + "; head -c 300001 /dev/urandom > f1; " +
               "head -c 70000 /dev/urandom > f2; mkdir tree; cp f1 f2 tree/; truncate -s " +
               std::to_string(kSourceMiB) + "M src.img; sgdisk -n1:" + std::to_string(kEspStart) +
               ":+" + std::to_string(kEspSectors) + " -t1:EF00 -n2:" + std::to_string(hfs) + ":+" +
               std::to_string(kHfsSectors) + " -t2:AF00 -n3:" + std::to_string(ntfs) + ":+" +
               std::to_string(kNtfsSectors) + " -t3:0700 src.img >/dev/null; " +
               "mkfs.fat -F 32 -s 1 -n EFI --offset " + std::to_string(kEspStart) + " src.img " +
               std::to_string(kEspSectors / 2) + " >/dev/null; mcopy -i src.img@@" +
               std::to_string(kEspStart * 512) + " f1 f2 ::/; " + Quote(kVozdfs) +
               " format --offset " + std::to_string(hfs * 512) + " src.img " +
               std::to_string(kHfsSectors * 512) + " >/dev/null; " + Quote(kVozdfs) +
               " put --offset " + std::to_string(hfs * 512) + " --length " +
               std::to_string(kHfsSectors * 512) + " src.img tree / >/dev/null; " + "truncate -s " +
               std::to_string(kNtfsSectors * 512) + " ntfs.part; " + "mkntfs -F -Q -q -s 512 -p " +
               std::to_string(ntfs) +
               " -H 255 -S 63 ntfs.part 2>/dev/null; ntfscp -q ntfs.part f1 f1; " +
               "ntfscp -q ntfs.part f2 f2; dd if=ntfs.part of=src.img bs=512 seek=" +
               std::to_string(ntfs) + " conv=notrunc,sparse status=none; rm ntfs.part");
        s_ready = o.rc == 0;
        s_why = o.out;
        s_sha.f1 = Sha(d + "/f1");
        s_sha.f2 = Sha(d + "/f2");
    }
    static void TearDownTestSuite() { s_dir.reset(); }

    void SetUp() override {
        ORV_REQUIRE_TOOL("sgdisk", "sfdisk", "mkfs.fat", "mcopy", "mtype", "fsck.fat", "mkntfs",
                         "ntfscp", "ntfscat", "ntfsfix", "ntfsresize", "fsstat", "fls", "icat",
                         "cmp");
        ASSERT_TRUE(s_ready) << s_why;
        m_source = Dir() + "/src.img";
        m_sourceSha = Sha(m_source);
    }
    void TearDown() override {
        // No copy changes its source.
        EXPECT_EQ(Sha(m_source), m_sourceSha);
    }

    static std::string Dir() { return s_dir->path(); }

    // A fresh target image of `mib` MiB, with a description when its
    // sectors are not 512 bytes.
    std::string Target(uint64_t mib, uint32_t blockSize = 512) {
        const std::string t = m_work / "dst.img";
        EXPECT_EQ(
            Sh("rm -f " + Quote(t) + "*; truncate -s " + std::to_string(mib) + "M " + Quote(t)).rc,
            0);
        if (blockSize != 512) {
            EXPECT_TRUE(plat::testing::WriteFile(
                t + ".json", "{\"block_size\": " + std::to_string(blockSize) + "}\n"));
        }
        return t;
    }

    Outcome Copy(const std::string& target, const std::string& options = "",
                 const std::string& env = "", const std::string& source = "") {
        return Sh("cd " + Quote(m_work.path()) + " && " + env + " " + Quote(kTool) + " disk " +
                  Quote(source.empty() ? m_source : source) + " " + Quote(target) + " " + options +
                  " 2>&1");
    }

    // Each copied volume checked by its own tool and each file by its
    // checksum; the rows are the target's FAT32, HFS+ and NTFS partitions.
    void ExpectVolumes(const std::string& image, const std::vector<Part>& rows) {
        ASSERT_EQ(rows.size(), 3u) << Stdout("sgdisk -p " + Quote(image));
        const std::string fat = Extract(image, rows[0], m_work / "fat.part");
        Outcome o = Sh("fsck.fat -n " + Quote(fat) + " 2>&1");
        EXPECT_EQ(o.rc, 0) << o.out;
        for (const char* f : {"f1", "f2"}) {
            EXPECT_EQ(ShaOf("mtype -i " + Quote(fat) + " ::/" + f + " 2>/dev/null"),
                      f[1] == '1' ? s_sha.f1 : s_sha.f2)
                << "FAT " << f;
        }
        const std::string at = " -o " + std::to_string(rows[1].start) + " ";
        o = Sh("fsstat -f hfs" + at + Quote(image) + " 2>&1");
        EXPECT_EQ(o.rc, 0) << o.out;
        EXPECT_NE(o.out.find("HFS+"), std::string::npos) << o.out;
        for (const char* f : {"f1", "f2"}) {
            const std::string inode =
                Stdout("fls -f hfs" + at + Quote(image) + " | awk -v n=" + f +
                       " '$3 == n {sub(\":\", \"\", $2); printf \"%s\", $2}'");
            ASSERT_FALSE(inode.empty()) << f;
            EXPECT_EQ(ShaOf("icat -f hfs" + at + Quote(image) + " " + inode),
                      f[1] == '1' ? s_sha.f1 : s_sha.f2)
                << "HFS+ " << f;
        }
        const std::string ntfs = Extract(image, rows[2], m_work / "ntfs.part");
        o = Sh("ntfsfix -n " + Quote(ntfs) + " 2>&1");
        EXPECT_EQ(o.rc, 0) << o.out;
        for (const char* f : {"f1", "f2"}) {
            EXPECT_EQ(ShaOf("ntfscat " + Quote(ntfs) + " " + f), f[1] == '1' ? s_sha.f1 : s_sha.f2)
                << "NTFS " << f;
        }
        // The boot sector's hidden sectors are the partition's start.
        const std::string hidden =
            Stdout("od -An -tu4 -j28 -N4 " + Quote(ntfs) + " | tr -d ' \\n'");
        EXPECT_EQ(hidden, std::to_string(rows[2].start));
    }

    void ExpectTableClean(const std::string& image) {
        const Outcome o = Sh("sgdisk -v " + Quote(image) + " 2>&1");
        EXPECT_NE(o.out.find("No problems found"), std::string::npos) << o.out;
    }

    // The source's bytes from `first` for `sectors`, equal on the target.
    void ExpectSameBytes(const std::string& target, uint64_t first, uint64_t sectors) {
        const Outcome o =
            Sh("cmp -i " + std::to_string(first * 512) + " -n " + std::to_string(sectors * 512) +
               " " + Quote(m_source) + " " + Quote(target));
        EXPECT_EQ(o.rc, 0) << o.out;
    }

    struct Digests {
        std::string f1, f2;
    };
    static inline std::unique_ptr<plat::testing::TempDir> s_dir;
    static inline bool s_ready = false;
    static inline std::string s_why;
    static inline Digests s_sha;
    plat::testing::TempDir m_work;
    std::string m_source;
    std::string m_sourceSha;
};

// Raw onto a larger disk: every byte of the source's partitions lands where
// it was, the table is the target's own (backup header at its end) and the
// volumes check out.
TEST_F(OrvCopyDisk, RawCopyOntoLargerDiskKeepsEveryPartition) {
    const std::string target = Target(120);
    const Outcome o = Copy(target, "--raw");
    ASSERT_EQ(o.rc, 0) << o.out;
    EXPECT_NE(o.out.find("disk: 0x00000000"), std::string::npos) << o.out;
    ExpectTableClean(target);
    const std::vector<Part> rows = Rows(target);
    const std::vector<Part> source = Rows(m_source);
    ASSERT_EQ(rows.size(), source.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].start, source[i].start) << i;
        EXPECT_EQ(rows[i].end, source[i].end) << i;
        EXPECT_EQ(rows[i].code, source[i].code) << i;
    }
    // Everything between the two GPT areas of the source.
    ExpectSameBytes(target, 34, kSourceMiB * 2048 - 34 - 33);
    ExpectVolumes(target, rows);
}

// Raw onto a disk of the same size: the target is the source byte for
// byte, its GPT (the disk's identity with it) included.
TEST_F(OrvCopyDisk, RawCopyOntoSameSizeDiskIsByteForByte) {
    const std::string target = Target(kSourceMiB);
    const Outcome o = Copy(target, "--raw");
    ASSERT_EQ(o.rc, 0) << o.out;
    ExpectTableClean(target);
    const Outcome same = Sh("cmp " + Quote(m_source) + " " + Quote(target));
    EXPECT_EQ(same.rc, 0) << same.out;
}

// Raw onto a smaller disk: exactly its size is copied and only the
// partitions that end within it come back.
TEST_F(OrvCopyDisk, RawCopyOntoSmallerDiskKeepsWhatFits) {
    const uint64_t mib = (kEspStart + kEspSectors + kHfsSectors) / 2048 + 4;
    const std::string target = Target(mib);
    const Outcome o = Copy(target, "--raw");
    ASSERT_EQ(o.rc, 0) << o.out;
    ExpectTableClean(target);
    const std::vector<Part> rows = Rows(target);
    ASSERT_EQ(rows.size(), 2u) << Stdout("sgdisk -p " + Quote(target));
    EXPECT_EQ(rows[0].code, "EF00");
    EXPECT_EQ(rows[1].code, "AF00");
    ExpectSameBytes(target, 34, mib * 2048 - 34 - 33);
    EXPECT_EQ(Stdout("stat -c %s " + Quote(target)), std::to_string(mib << 20) + "\n")
        << "the copy stays within the target";
}

// By partitions onto a larger disk: the planned layout keeps the types and
// their order, every volume checks out where it now lies, and the layout
// document the copy saves is well formed.
TEST_F(OrvCopyDisk, PartitionCopyOntoLargerDiskKeepsVolumesAndFiles) {
    ORV_REQUIRE_TOOL("xmllint");
    const std::string target = Target(120);
    const std::string document = m_work / "layout.xml";
    const Outcome o = Copy(target, "--test-file " + Quote(document));
    ASSERT_EQ(o.rc, 0) << o.out;
    ExpectTableClean(target);
    const std::vector<Part> rows = Rows(target);
    ASSERT_EQ(rows.size(), 3u) << Stdout("sgdisk -p " + Quote(target));
    EXPECT_EQ(rows[0].code, "EF00");
    EXPECT_EQ(rows[1].code, "AF00");
    EXPECT_EQ(rows[2].code, "0700");
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_GE(rows[i].sectors(), Rows(m_source)[i].sectors()) << i;
        if (i > 0) {
            EXPECT_GT(rows[i].start, rows[i - 1].end) << i;
        }
    }
    ExpectVolumes(target, rows);
    const Outcome xml = Sh("xmllint --noout " + Quote(document) + " 2>&1");
    EXPECT_EQ(xml.rc, 0) << xml.out;
    EXPECT_NE(plat::testing::ReadFile(document).find("<TargetDiskFacet>"), std::string::npos);
}

// An MBR source with logical partitions (sfdisk): by partitions the target
// gets the same kind of layout, and asked for GPT only primary partitions.
TEST_F(OrvCopyDisk, MbrSourceWithLogicalPartitions) {
    const std::string mbr = m_work / "mbr.img";
    ASSERT_EQ(Sh("set -e; truncate -s 64M " + Quote(mbr) +
                 "; printf 'label: dos\\n2048,32768,6\\n34816,81920,5\\n36864,24576,6\\n"
                 "63488,24576,6\\n' | sfdisk -q " +
                 Quote(mbr) + "; for at in 2048 36864 63488; do mkfs.fat -F 16 --offset $at " +
                 Quote(mbr) + " 12288 >/dev/null 2>&1; mcopy -i " + Quote(mbr) +
                 "@@$((at * 512)) " + Quote(Dir() + "/f1") + " ::/f1; done; sfdisk -q --activate " +
                 Quote(mbr) + " 1 2>/dev/null")
                  .rc,
              0);
    const std::string mbrSha = Sha(mbr);
    struct Case {
        const char* options;
        bool gpt;
    };
    for (const Case& c : {Case{"", false}, Case{"--style gpt", true}}) {
        SCOPED_TRACE(c.options);
        const std::string target = Target(80);
        const Outcome o = Copy(target, c.options, "", mbr);
        ASSERT_EQ(o.rc, 0) << o.out;
        EXPECT_EQ(Sha(mbr), mbrSha);
        std::vector<uint64_t> starts;
        if (c.gpt) {
            ExpectTableClean(target);
            const std::vector<Part> rows = Rows(target);
            ASSERT_EQ(rows.size(), 3u) << Stdout("sgdisk -p " + Quote(target));
            for (const Part& p : rows) {
                starts.push_back(p.start);
            }
        } else {
            // sfdisk -d: the primary, the extended and its two logicals.
            const std::string dump = Stdout("sfdisk -d " + Quote(target));
            std::istringstream in(Stdout("sfdisk -d " + Quote(target) +
                                         " | awk -F'[=,]' '/start=/ {print $2+0, $6}'"));
            std::vector<std::string> types;
            for (uint64_t start; in >> start;) {
                std::string type;
                in >> type;
                types.push_back(type);
                if (type != "5") {
                    starts.push_back(start);
                }
            }
            ASSERT_EQ(types.size(), 4u) << dump;
            EXPECT_EQ(types[1], "5") << dump;
            // The active partition stays the active one, and the only one.
            const size_t first = dump.find("start=");
            const size_t line = dump.find('\n', first);
            EXPECT_NE(dump.substr(first, line - first).find("bootable"), std::string::npos) << dump;
            EXPECT_EQ(dump.find("bootable", line), std::string::npos) << dump;
            EXPECT_NE(dump.find(Quote(target).substr(1, target.size()) + "5 "), std::string::npos)
                << dump;
        }
        ASSERT_EQ(starts.size(), 3u);
        for (uint64_t at : starts) {
            EXPECT_EQ(ShaOf("mtype -i " + Quote(target) + "@@" + std::to_string(at * 512) +
                            " ::/f1 2>/dev/null"),
                      s_sha.f1)
                << "partition at " << at;
        }
    }
}

// A Boot Camp disk: its hybrid MBR mirrors the HFS+ and NTFS partitions
// behind a protective entry over the EFI partition. By partitions the blank
// target gets a GPT and the same hybrid MBR at the new places; raw it gets
// the same bytes. Either way the GPT checks out and so do the volumes.
TEST_F(OrvCopyDisk, BootCampHybridMbrStays) {
    const std::string hybrid = m_work / "bootcamp.img";
    ASSERT_EQ(Sh("cp --sparse=always " + Quote(m_source) + " " + Quote(hybrid) +
                 " && sgdisk -h 2:3 " + Quote(hybrid) + " >/dev/null")
                  .rc,
              0);
    const std::string hybridSha = Sha(hybrid);
    // Type byte, first sector and length of each used entry of sector 0.
    auto mbr = [](const std::string& image) {
        std::string sector(512, '\0');
        std::ifstream(image, std::ios::binary).read(sector.data(), 512);
        std::string out;
        for (size_t e = 446; e < 510 && sector.size() == 512; e += 16) {
            const auto at = [&](size_t i) { return uint32_t(uint8_t(sector[e + i])); };
            const uint32_t start = at(8) | at(9) << 8 | at(10) << 16 | at(11) << 24;
            const uint32_t length = at(12) | at(13) << 8 | at(14) << 16 | at(15) << 24;
            if (at(4) != 0) {
                char line[64];
                std::snprintf(line, sizeof line, "%x %u %u\n", at(4), start, length);
                out += line;
            }
        }
        return out;
    };
    for (const char* options : {"", "--raw"}) {
        SCOPED_TRACE(options);
        const std::string target = Target(120);
        const Outcome o = Copy(target, options, "", hybrid);
        ASSERT_EQ(o.rc, 0) << o.out;
        ExpectTableClean(target);
        const std::vector<Part> rows = Rows(target);
        ASSERT_EQ(rows.size(), 3u);
        ExpectVolumes(target, rows);
        const std::string want =
            "ee 1 " + std::to_string(rows[0].end) + "\naf " + std::to_string(rows[1].start) + " " +
            std::to_string(rows[1].sectors()) + "\n7 " + std::to_string(rows[2].start) + " " +
            std::to_string(rows[2].sectors()) + "\n";
        EXPECT_EQ(mbr(target), want) << mbr(hybrid);
    }
    EXPECT_EQ(Sha(hybrid), hybridSha);
}

// What cannot be done is refused before the target is touched.
TEST_F(OrvCopyDisk, RefusalsLeaveTheTargetAsItWas) {
    struct Case {
        const char* what;
        uint64_t mib;
        uint32_t blockSize;
        const char* options;
        const char* code;
    };
    const Case cases[] = {
        {"raw across sector sizes", 120, 4096, "--raw", "0x00010051"},
        {"target too small for the layout", 40, 512, "", "0x00010003"},
        {"GPT layout onto MBR", 120, 512, "--style mbr", "0x000100A4"},
        {"a hybrid MBR with entries of its own", 120, 512, "", "0x000100A4"},
    };
    const std::string hybrid = m_work / "hybrid.img";
    ASSERT_EQ(Sh("cp --sparse=always " + Quote(m_source) + " " + Quote(hybrid) +
                 " && sgdisk -h 1:3 " + Quote(hybrid) + " >/dev/null")
                  .rc,
              0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string target = Target(c.mib, c.blockSize);
        // A table of its own, which a refusal must keep.
        if (c.blockSize == 512) {
            ASSERT_EQ(Sh("sgdisk -n1:2048:+8M -t1:0700 " + Quote(target) + " >/dev/null").rc, 0);
        }
        const std::string before = Sha(target);
        const bool fromHybrid = std::string(c.what).find("hybrid") != std::string::npos;
        const Outcome o = Copy(target, c.options, "", fromHybrid ? hybrid : "");
        EXPECT_NE(o.rc, 0) << o.out;
        EXPECT_NE(o.out.find(c.code), std::string::npos) << o.out;
        EXPECT_EQ(Sha(target), before);
    }
}

// The copy by partitions cut after the k-th write of a small disk: the
// source is never touched, the target's table stays readable, and a second
// run gives a target whose volume checks out with its file.
TEST_F(OrvCopyDisk, PartitionCopyCutAfterEachWriteCanBeRunAgain) {
    const std::string small = m_work / "small.img";
    ASSERT_EQ(Sh("set -e; truncate -s 12M " + Quote(small) + "; sgdisk -n1:2048:+8M -t1:0700 " +
                 Quote(small) + " >/dev/null; mkfs.fat --offset 2048 " + Quote(small) +
                 " 8192 >/dev/null; mcopy -i " + Quote(small) + "@@1048576 " +
                 Quote(Dir() + "/f1") + " ::/f1")
                  .rc,
              0);
    const std::string smallSha = Sha(small);
    const std::string target = m_work / "dst.img";
    uint64_t finished = 0;
    for (uint64_t k = 1; k <= 60 && finished == 0; ++k) {
        SCOPED_TRACE("cut after write " + std::to_string(k));
        Target(16);
        const Outcome cut =
            Copy(target, "", "SIMMAC_POWER_CUT_AFTER_WRITES=" + std::to_string(k), small);
        EXPECT_EQ(Sha(small), smallSha);
        if (cut.rc == 0) {
            finished = k;
            break;
        }
        ASSERT_EQ(cut.rc, 86) << cut.out;
        const Outcome table = Sh("sgdisk -p " + Quote(target) + " 2>&1");
        EXPECT_TRUE(table.rc == 0 || table.out.find("Backup header: OK") != std::string::npos)
            << table.out;
        if (k % 5 != 1) {
            continue;
        }
        const Outcome again = Copy(target, "", "", small);
        ASSERT_EQ(again.rc, 0) << again.out;
        ExpectTableClean(target);
        const std::vector<Part> rows = Rows(target);
        ASSERT_EQ(rows.size(), 1u);
        const std::string fat = Extract(target, rows[0], m_work / "fat.part");
        const Outcome fsck = Sh("fsck.fat -n " + Quote(fat) + " 2>&1");
        EXPECT_EQ(fsck.rc, 0) << fsck.out;
        EXPECT_EQ(ShaOf("mtype -i " + Quote(fat) + " ::/f1 2>/dev/null"), s_sha.f1);
    }
    EXPECT_NE(finished, 0u) << "the copy has more writes than the sweep reaches";
}

// The raw copy cut after the k-th write (a small disk of its own, so that
// the sweep reaches every write): the source is never touched, the target's
// table stays readable and a second run gives the whole copy.
TEST_F(OrvCopyDisk, RawCopyCutAfterEachWriteCanBeRunAgain) {
    const std::string small = m_work / "small.img";
    ASSERT_EQ(Sh("set -e; truncate -s 12M " + Quote(small) + "; sgdisk -n1:2048:+8M -t1:0700 " +
                 Quote(small) + " >/dev/null; mkfs.fat --offset 2048 " + Quote(small) +
                 " 8192 >/dev/null; mcopy -i " + Quote(small) + "@@1048576 " +
                 Quote(Dir() + "/f1") + " ::/f1")
                  .rc,
              0);
    const std::string smallSha = Sha(small);
    const std::string target = m_work / "dst.img";
    uint64_t finished = 0;
    for (uint64_t k = 1; k <= 40 && finished == 0; ++k) {
        SCOPED_TRACE("cut after write " + std::to_string(k));
        Target(16);
        const Outcome cut =
            Copy(target, "--raw", "SIMMAC_POWER_CUT_AFTER_WRITES=" + std::to_string(k), small);
        EXPECT_EQ(Sha(small), smallSha);
        if (cut.rc == 0) {
            finished = k;
            break;
        }
        ASSERT_EQ(cut.rc, 86) << cut.out;
        // Readable: sound, or sound through its backup header while the
        // empty table of the start was being written.
        const Outcome table = Sh("sgdisk -p " + Quote(target) + " 2>&1");
        EXPECT_TRUE(table.rc == 0 || table.out.find("Backup header: OK") != std::string::npos)
            << table.out;
        if (k % 4 != 1) {
            continue;
        }
        const Outcome again = Copy(target, "--raw", "", small);
        ASSERT_EQ(again.rc, 0) << again.out;
        ExpectTableClean(target);
        const Outcome same = Sh("cmp -i 17408 -n " + std::to_string((12 * 2048 - 34 - 33) * 512) +
                                " " + Quote(small) + " " + Quote(target));
        EXPECT_EQ(same.rc, 0) << same.out;
        EXPECT_EQ(ShaOf("mtype -i " + Quote(target) + "@@1048576 ::/f1 2>/dev/null"), s_sha.f1);
    }
    EXPECT_NE(finished, 0u) << "the copy has more writes than the sweep reaches";
}

// The partitions `fdisk -b BYTES -l` reads, start and sectors in units of
// the disk's own sectors: sgdisk takes every image for 512-byte sectors.
std::vector<Part> FdiskRows(const std::string& image, uint32_t sector) {
    std::vector<Part> rows;
    std::istringstream in(Stdout("fdisk -b " + std::to_string(sector) + " -l -o Start,End,Type " +
                                 Quote(image) + " 2>&1 | awk '$1 ~ /^[0-9]+$/ {print $1, $2}'"));
    for (Part p; in >> p.start >> p.end;) {
        rows.push_back(p);
    }
    return rows;
}

// Bytes the file system of a volume extracted to `file` (or lying at
// `start` of `image` for HFS+) spans, as its own tools tell.
uint64_t NtfsBytes(const std::string& file) {
    const std::string info = Stdout("ntfsresize -f --info " + Quote(file) + " 2>&1");
    const size_t at = info.find("Current volume size: ");
    return at == std::string::npos ? 0 : std::stoull(info.substr(at + 21));
}

uint64_t HfsBytes(const std::string& image, uint64_t start512) {
    std::istringstream in(Stdout("fsstat -f hfs -o " + std::to_string(start512) + " " +
                                 Quote(image) +
                                 " 2>/dev/null | awk '/^Block Range:/ {print $5} "
                                 "/^Allocation Block Size:/ {print $4}'"));
    uint64_t last = 0, block = 0;
    in >> last >> block;
    return (last + 1) * block;
}

// With --autoresize onto a blank disk every partition is created at its
// own size in the new table and grown after its copy, which takes its new
// slice (diskNsM) for the lock: the resizable volumes end up filling their
// larger partitions, and everything checks out.
TEST_F(OrvCopyDisk, AutoresizeOntoABlankDiskGrowsTheVolumes) {
    const std::string target = Target(120);
    const Outcome o = Copy(target, "--autoresize");
    ASSERT_EQ(o.rc, 0) << o.out;
    ExpectTableClean(target);
    const std::vector<Part> rows = Rows(target);
    const std::vector<Part> source = Rows(m_source);
    ASSERT_EQ(rows.size(), 3u) << Stdout("sgdisk -p " + Quote(target));
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].code, source[i].code) << i;
    }
    EXPECT_GT(rows[1].sectors(), source[1].sectors());
    EXPECT_GT(rows[2].sectors(), source[2].sectors());
    ExpectVolumes(target, rows);
    EXPECT_GE(HfsBytes(target, rows[1].start) + 4096, rows[1].sectors() * 512);
    EXPECT_GE(NtfsBytes(m_work / "ntfs.part") + 4096, rows[2].sectors() * 512);
}

// The same for logical partitions: the new extended chain names them
// disk1s5 and disk1s6 whichever slot of its records they take.
TEST_F(OrvCopyDisk, AutoresizeOfLogicalPartitionsOntoABlankDisk) {
    const std::string mbr = m_work / "mbr.img";
    ASSERT_EQ(Sh("set -e; truncate -s 64M " + Quote(mbr) +
                 "; printf 'label: dos\\n2048,24576,6\\n34816,81920,5\\n36864,24576,6\\n"
                 "63488,24576,6\\n' | sfdisk -q " +
                 Quote(mbr) + "; for at in 2048 36864 63488; do mkfs.fat -F 16 --offset $at " +
                 Quote(mbr) + " 12288 >/dev/null 2>&1; mcopy -i " + Quote(mbr) +
                 "@@$((at * 512)) " + Quote(Dir() + "/f1") + " ::/f1; done")
                  .rc,
              0);
    const std::string target = Target(120);
    const Outcome o = Copy(target, "--autoresize", "", mbr);
    ASSERT_EQ(o.rc, 0) << o.out;
    const std::string dump = Stdout("sfdisk -d " + Quote(target));
    std::istringstream in(
        Stdout("sfdisk -d " + Quote(target) + " | awk -F'[=,]' '/start=/ {print $2+0, $4+0, $6}'"));
    std::vector<Part> volumes;
    std::vector<std::string> types;
    for (Part p; in >> p.start >> p.end >> p.code;) {
        types.push_back(p.code);
        if (p.code != "5") {
            p.end = p.start + p.end - 1;
            volumes.push_back(p);
        }
    }
    ASSERT_EQ(types.size(), 4u) << dump;
    EXPECT_EQ(types[1], "5") << dump;
    ASSERT_EQ(volumes.size(), 3u) << dump;
    EXPECT_NE(dump.find(target + "5 "), std::string::npos) << dump;
    EXPECT_NE(dump.find(target + "6 "), std::string::npos) << dump;
    for (const Part& p : volumes) {
        SCOPED_TRACE("partition at " + std::to_string(p.start));
        EXPECT_GT(p.sectors(), 24576u);
        const std::string fat = Extract(target, p, m_work / "fat.part");
        const Outcome fsck = Sh("fsck.fat -n " + Quote(fat) + " 2>&1");
        EXPECT_EQ(fsck.rc, 0) << fsck.out;
        EXPECT_EQ(ShaOf("mtype -i " + Quote(fat) + " ::/f1 2>/dev/null"), s_sha.f1);
    }
}

// A file-level copy formats every partition anew and copies the files:
// asked for, or because the target's sectors are 4096 bytes, which no copy
// of blocks can bridge. The 4096-byte disk is read with those sectors
// (fdisk -b 4096); its NTFS has 4096-byte sectors and a backup boot sector
// that is the boot sector whole, and an HFS+ partition, which the file
// system's own maximum leaves unlimited, is planned like the others.
TEST_F(OrvCopyDisk, FileLevelCopyOntoEitherSectorSize) {
    ORV_REQUIRE_TOOL("fdisk");
    // NTFS is formatted from 20 MiB: a source of its own with a 24 MiB one.
    const std::string src = m_work / "fl.img";
    const std::string s = Quote(src);
    const std::string fat = Quote(m_work / "fl-fat.img");
    const std::string ntfs = Quote(m_work / "fl-ntfs.img");
    const std::string f1 = Quote(Dir() + "/f1");
    const std::string f2 = Quote(Dir() + "/f2");
    ASSERT_EQ(Sh("set -e; truncate -s 96M " + s +
                 "; sgdisk -n1:2048:+34M -t1:ef00 -n2:71680:+24M -t2:0700 -n3:120832:0 -t3:af00 " +
                 s + " >/dev/null; truncate -s 34M " + fat + "; mkfs.fat -F 32 -s 1 " + fat +
                 " >/dev/null 2>&1; mcopy -i " + fat + " " + f1 + " " + f2 + " ::; dd if=" + fat +
                 " of=" + s + " bs=512 seek=2048 conv=notrunc status=none; truncate -s 24M " +
                 ntfs + "; mkntfs -q -F -p 71680 " + ntfs + " >/dev/null 2>&1; ntfscp " + ntfs +
                 " " + f1 + " f1 >/dev/null; ntfscp " + ntfs + " " + f2 + " f2 >/dev/null; dd if=" +
                 ntfs + " of=" + s + " bs=512 seek=71680 conv=notrunc status=none; " +
                 Quote(kVozdfs) + " format --offset " + std::to_string(120832 * 512) + " " + s +
                 " " + std::to_string((196574 - 120832 + 1) * 512) + " >/dev/null; " +
                 Quote(kVozdfs) + " put --offset " + std::to_string(120832 * 512) + " " + s + " " +
                 Quote(Dir() + "/tree") + " / >/dev/null")
                  .rc,
              0);
    const std::string srcSha = Sha(src);
    struct Case {
        const char* options;
        uint32_t sector;
    };
    for (const Case& c : {Case{"--file-level", 512}, Case{"", 4096}}) {
        SCOPED_TRACE(std::string(c.options) + " onto " + std::to_string(c.sector));
        const std::string target = Target(160, c.sector);
        const Outcome o = Copy(target, c.options, "", src);
        ASSERT_EQ(o.rc, 0) << o.out;
        EXPECT_EQ(Sha(src), srcSha);
        const Outcome listing =
            Sh("fdisk -b " + std::to_string(c.sector) + " -l " + Quote(target) + " 2>&1");
        EXPECT_EQ(listing.out.find("corrupt"), std::string::npos) << listing.out;
        EXPECT_NE(listing.out.find("Disklabel type: gpt"), std::string::npos) << listing.out;
        if (c.sector == 512) {
            ExpectTableClean(target);
        }
        const std::vector<Part> rows = FdiskRows(target, c.sector);
        ASSERT_EQ(rows.size(), 3u) << listing.out;
        const std::string bs = " bs=" + std::to_string(c.sector);
        auto extract = [&](const Part& p, const std::string& out) {
            EXPECT_EQ(Sh("dd if=" + Quote(target) + " of=" + Quote(out) + bs +
                         " skip=" + std::to_string(p.start) +
                         " count=" + std::to_string(p.sectors()) + " status=none")
                          .rc,
                      0);
            return out;
        };
        const std::string outFat = extract(rows[0], m_work / "fl-fat.part");
        Outcome check = Sh("fsck.fat -n " + Quote(outFat) + " 2>&1");
        EXPECT_EQ(check.rc, 0) << check.out;
        EXPECT_EQ(ShaOf("mtype -i " + Quote(outFat) + " ::/f2 2>/dev/null"), s_sha.f2);
        const std::string outNtfs = extract(rows[1], m_work / "fl-ntfs.part");
        check = Sh("ntfsfix -n " + Quote(outNtfs) + " 2>&1");
        EXPECT_EQ(check.rc, 0) << check.out;
        EXPECT_NE(check.out.find("alternate boot sector... OK"), std::string::npos) << check.out;
        EXPECT_EQ(ShaOf("ntfscat " + Quote(outNtfs) + " f1"), s_sha.f1);
        EXPECT_EQ(Stdout("od -An -tu2 -j11 -N2 " + Quote(outNtfs) + " | tr -d ' \\n'"),
                  std::to_string(c.sector));
        EXPECT_EQ(Stdout("od -An -tu4 -j28 -N4 " + Quote(outNtfs) + " | tr -d ' \\n'"),
                  std::to_string(rows[1].start));
        const std::string at = " -o " + std::to_string(rows[2].start * (c.sector / 512)) + " ";
        check = Sh("fsstat -f hfs" + at + Quote(target) + " 2>&1");
        EXPECT_EQ(check.rc, 0) << check.out;
        const std::string inode =
            Stdout("fls -f hfs" + at + Quote(target) +
                   " | awk '$3 == \"f1\" {sub(\":\", \"\", $2); printf \"%s\", $2}'");
        ASSERT_FALSE(inode.empty());
        EXPECT_EQ(ShaOf("icat -f hfs" + at + Quote(target) + " " + inode), s_sha.f1);
    }
}

// An NTFS smaller than the formatter's 20 MiB cannot be made anew: the
// file-level copy leaves that partition without its files and says the
// copy is not whole, while the other volumes are copied.
TEST_F(OrvCopyDisk, FileLevelCopyThatCannotFormatAVolumeIsPartial) {
    const std::string target = Target(120);
    const Outcome o = Copy(target, "--file-level");
    EXPECT_NE(o.rc, 0) << o.out;
    EXPECT_NE(o.out.find("0x00011175"), std::string::npos) << o.out;
    ExpectTableClean(target);
    const std::vector<Part> rows = Rows(target);
    ASSERT_GE(rows.size(), 2u) << Stdout("sgdisk -p " + Quote(target));
    const std::string fat = Extract(target, rows[0], m_work / "fat.part");
    const Outcome fsck = Sh("fsck.fat -n " + Quote(fat) + " 2>&1");
    EXPECT_EQ(fsck.rc, 0) << fsck.out;
    EXPECT_EQ(ShaOf("mtype -i " + Quote(fat) + " ::/f1 2>/dev/null"), s_sha.f1);
    const Outcome hfs =
        Sh("fsstat -f hfs -o " + std::to_string(rows[1].start) + " " + Quote(target) + " 2>&1");
    EXPECT_EQ(hfs.rc, 0) << hfs.out;
}

// Cut after the k-th write (sampled), the copies above that make their
// table on a blank disk: the source is never touched and a second run
// gives a target whose volume checks out with its files.
TEST_F(OrvCopyDisk, CopiesOntoABlankDiskCutAfterAWriteCanBeRunAgain) {
    ORV_REQUIRE_TOOL("fdisk");
    const std::string small = m_work / "small.img";
    ASSERT_EQ(Sh("set -e; truncate -s 28M " + Quote(small) + "; sgdisk -n1:2048:+24M -t1:0700 " +
                 Quote(small) + " >/dev/null; mkfs.fat -F 16 --offset 2048 " + Quote(small) +
                 " 24576 >/dev/null; mcopy -i " + Quote(small) + "@@1048576 " +
                 Quote(Dir() + "/f1") + " " + Quote(Dir() + "/f2") + " ::/")
                  .rc,
              0);
    // The same volume as a logical partition, for the extended chain.
    const std::string logical = m_work / "logical.img";
    ASSERT_EQ(
        Sh("set -e; truncate -s 28M " + Quote(logical) +
           "; printf 'label: dos\\n2048,55296,5\\n4096,49152,6\\n' | sfdisk -q " + Quote(logical) +
           "; mkfs.fat -F 16 --offset 4096 " + Quote(logical) + " 24576 >/dev/null; mcopy -i " +
           Quote(logical) + "@@" + std::to_string(4096 * 512) + " " + Quote(Dir() + "/f1") + " " +
           Quote(Dir() + "/f2") + " ::/")
            .rc,
        0);
    struct Case {
        const char* options;
        uint64_t mib;
        uint32_t sector;
        const std::string* source;
        size_t rows;  // the volume is the last
    };
    const Case cases[] = {{"--autoresize", 40, 512, &small, 1},
                          {"--autoresize", 40, 512, &logical, 2},
                          {"", 32, 4096, &small, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.options) + " of " + *c.source + " onto " +
                     std::to_string(c.sector));
        const std::string sourceSha = Sha(*c.source);
        const std::string target = Target(c.mib, c.sector);
        const std::string trace = m_work / "trace";
        const Outcome whole =
            Copy(target, c.options, "SIMMAC_WRITE_TRACE=" + Quote(trace), *c.source);
        ASSERT_EQ(whole.rc, 0) << whole.out;
        const std::string text = plat::testing::ReadFile(trace);
        const size_t end = text.rfind("end ");
        ASSERT_NE(end, std::string::npos) << text;
        const uint64_t writes = std::stoull(text.substr(end + 4));
        ASSERT_GT(writes, 1u);
        // The tables' first writes one by one, then doubling to the last.
        std::vector<uint64_t> ks = {1, 2, 3};
        for (uint64_t k = 5; k < writes; k = k * 2 - 1) {
            ks.push_back(k);
        }
        ks.push_back(writes - 1);
        for (uint64_t k : ks) {
            SCOPED_TRACE("cut after write " + std::to_string(k));
            Target(c.mib, c.sector);
            const Outcome cut = Copy(
                target, c.options, "SIMMAC_POWER_CUT_AFTER_WRITES=" + std::to_string(k), *c.source);
            ASSERT_EQ(cut.rc, 86) << cut.out;
            EXPECT_EQ(Sha(*c.source), sourceSha);
            if (k != 2 && k != ks.back()) {
                continue;
            }
            const Outcome again = Copy(target, c.options, "", *c.source);
            ASSERT_EQ(again.rc, 0) << again.out;
            const std::vector<Part> rows = FdiskRows(target, c.sector);
            ASSERT_EQ(rows.size(), c.rows) << Stdout("fdisk -l " + Quote(target));
            const Part volume = rows.back();
            if (c.rows == 1 && c.sector == 512) {
                ExpectTableClean(target);
            }
            if (c.sector == 512) {
                EXPECT_GT(volume.sectors(), 49152u) << "grown with the larger disk";
            }
            const std::string fat = m_work / "cut.part";
            ASSERT_EQ(Sh("dd if=" + Quote(target) + " of=" + Quote(fat) + " bs=" +
                         std::to_string(c.sector) + " skip=" + std::to_string(volume.start) +
                         " count=" + std::to_string(volume.sectors()) + " status=none")
                          .rc,
                      0);
            const Outcome fsck = Sh("fsck.fat -n " + Quote(fat) + " 2>&1");
            EXPECT_EQ(fsck.rc, 0) << fsck.out;
            EXPECT_EQ(ShaOf("mtype -i " + Quote(fat) + " ::/f1 2>/dev/null"), s_sha.f1);
            EXPECT_EQ(ShaOf("mtype -i " + Quote(fat) + " ::/f2 2>/dev/null"), s_sha.f2);
        }
    }
}

}  // namespace
