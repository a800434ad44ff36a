// orv_copy disk and disk-ex between disks of different partition styles: a
// Boot Camp source (GPT with a hybrid MBR mirroring its HFS+ and NTFS
// partitions, sgdisk -h) copied by partitions onto a blank or an MBR disk,
// and an MBR source (sfdisk) onto a GPT disk. sgdisk -v and -p, sfdisk -d,
// fsck.fat, fsstat, ntfsfix and the files' SHA-256 (mtype, icat, ntfscat)
// check what the copies wrote; a refusal keeps the target's SHA-256, and a
// copy cut after the k-th write leaves a readable table and runs again.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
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

// The Boot Camp source: EFI (FAT), HFS+ and NTFS, 56 MiB.
constexpr uint64_t kEfi = 2048, kEfiSectors = 8 * 2048;
constexpr uint64_t kHfs = kEfi + kEfiSectors, kHfsSectors = 32 * 2048;
constexpr uint64_t kNtfs = kHfs + kHfsSectors, kNtfsSectors = 8 * 2048;

struct Part {
    uint64_t start = 0;
    uint64_t end = 0;
    std::string code;
    uint64_t sectors() const { return end - start + 1; }
};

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

// Type byte, first sector and length of each used entry of sector 0.
std::string MbrEntries(const std::string& image) {
    std::string sector(512, '\0');
    std::ifstream(image, std::ios::binary).read(sector.data(), 512);
    std::string out;
    for (size_t e = 446; e < 510; e += 16) {
        const auto at = [&](size_t i) { return uint32_t(uint8_t(sector[e + i])); };
        if (at(4) == 0) {
            continue;
        }
        char line[64];
        std::snprintf(line, sizeof line, "%x %u %u\n", at(4),
                      at(8) | at(9) << 8 | at(10) << 16 | at(11) << 24,
                      at(12) | at(13) << 8 | at(14) << 16 | at(15) << 24);
        out += line;
    }
    return out;
}

// The hybrid MBR a Boot Camp copy must carry: the protective entry up to
// the EFI partition's end, the HFS+ and NTFS partitions where they are now.
std::string WantedHybrid(const std::vector<Part>& rows) {
    return "ee 1 " + std::to_string(rows[0].end) + "\naf " + std::to_string(rows[1].start) + " " +
           std::to_string(rows[1].sectors()) + "\n7 " + std::to_string(rows[2].start) + " " +
           std::to_string(rows[2].sectors()) + "\n";
}

// Whether the sector holds a GPT header.
bool GptHeaderAt(const std::string& image, uint64_t lba) {
    return Stdout("dd if=" + Quote(image) + " bs=512 skip=" + std::to_string(lba) +
                  " count=1 status=none | head -c 8") == "EFI PART";
}

class OrvCopyHybrid : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_dir = std::make_unique<plat::testing::TempDir>();
        const std::string d = s_dir->path();
        auto n = [](uint64_t v) { return std::to_string(v); };
        const Outcome o =
            Sh("set -e; cd " + Quote(d) +
               "; head -c 200001 /dev/urandom > f1; mkdir tree; cp f1 tree/; truncate -s 56M "
               "bootcamp.img; sgdisk -n1:" +
               n(kEfi) + ":+" + n(kEfiSectors) + " -t1:EF00 -n2:" + n(kHfs) + ":+" +
               n(kHfsSectors) + " -t2:AF00 -n3:" + n(kNtfs) + ":+" + n(kNtfsSectors) +
               " -t3:0700 bootcamp.img >/dev/null; mkfs.fat --offset " + n(kEfi) +
               " bootcamp.img " + n(kEfiSectors / 2) + " >/dev/null 2>&1; mcopy -i bootcamp.img@@" +
               n(kEfi * 512) + " f1 ::/; " + Quote(kVozdfs) + " format --offset " + n(kHfs * 512) +
               " bootcamp.img " + n(kHfsSectors * 512) + " >/dev/null 2>&1; " + Quote(kVozdfs) +
               " put --offset " + n(kHfs * 512) + " --length " + n(kHfsSectors * 512) +
               " bootcamp.img tree / >/dev/null; truncate -s " + n(kNtfsSectors * 512) +
               " ntfs.part; mkntfs -F -Q -q -s 512 -p " + n(kNtfs) +
               " -H 255 -S 63 ntfs.part 2>/dev/null; ntfscp -q ntfs.part f1 f1; dd if=ntfs.part "
               "of=bootcamp.img bs=512 seek=" +
               n(kNtfs) +
               " conv=notrunc,sparse status=none; rm ntfs.part; sgdisk -h 2:3 bootcamp.img "
               ">/dev/null; cp --sparse=always bootcamp.img own.img; sgdisk -h 1:3 own.img "
               ">/dev/null; truncate -s 32M mbr.img; printf 'label: dos\\n2048,16384,6\\n"
               "18432,,5\\n20480,8192,6\\n' | sfdisk -q mbr.img; for at in 2048 20480; do "
               "mkfs.fat --offset $at mbr.img 4096 >/dev/null; mcopy -i mbr.img@@$((at * 512)) "
               "f1 ::/f1; done; truncate -s 16M mbr1.img; printf 'label: dos\\n2048,16384,6\\n' | "
               "sfdisk -q mbr1.img; mkfs.fat --offset 2048 mbr1.img 4096 >/dev/null 2>&1; mcopy -i "
               "mbr1.img@@1048576 f1 ::/f1");
        s_ready = o.rc == 0;
        s_why = o.out;
        s_f1 = Sha(d + "/f1");
    }
    static void TearDownTestSuite() {
        s_blanks.clear();
        s_dir.reset();
    }

    void SetUp() override {
        ORV_REQUIRE_TOOL("sgdisk", "sfdisk", "mkfs.fat", "mcopy", "mtype", "fsck.fat", "mkntfs",
                         "ntfscp", "ntfscat", "ntfsfix", "fsstat", "fls", "icat");
        ASSERT_TRUE(s_ready) << s_why;
        for (const char* s : {"bootcamp.img", "own.img", "mbr.img", "mbr1.img"}) {
            m_sources.push_back({Source(s), Sha(Source(s))});
        }
    }
    void TearDown() override {
        // No copy changes its source.
        for (const auto& [image, sha] : m_sources) {
            EXPECT_EQ(Sha(image), sha) << image;
        }
    }

    static std::string Source(const std::string& name) { return s_dir->path() + "/" + name; }

    // A fresh target of `mib` MiB, with the table the command makes: made
    // once per size and table (sgdisk waits a second after each write) and
    // copied with its holes for every use.
    std::string Target(uint64_t mib, const std::string& table = "") {
        const std::string key = std::to_string(mib) + "M " + table;
        auto [made, fresh] =
            s_blanks.try_emplace(key, Source("blank" + std::to_string(s_blanks.size()) + ".img"));
        const std::string& blank = made->second;
        if (fresh) {
            EXPECT_EQ(Sh("truncate -s " + std::to_string(mib) + "M " + Quote(blank) +
                         (table.empty() ? "" : " && " + table + " " + Quote(blank)) + " >/dev/null")
                          .rc,
                      0)
                << table;
        }
        const std::string t = m_work / "dst.img";
        EXPECT_EQ(
            Sh("rm -f " + Quote(t) + " && cp --sparse=always " + Quote(blank) + " " + Quote(t)).rc,
            0);
        return t;
    }

    Outcome Copy(const std::string& command, const std::string& source, const std::string& target,
                 const std::string& env = "") {
        std::istringstream words(command);
        std::string verb, options, w;
        words >> verb;
        while (words >> w) {
            options += " " + w;
        }
        return Sh("cd " + Quote(m_work.path()) + " && " + env + " " + Quote(kTool) + " " + verb +
                  " " + Quote(source) + " " + Quote(target) + options + " 2>&1");
    }

    std::string Extract(const std::string& image, const Part& p, const std::string& name) {
        const std::string out = m_work / name;
        EXPECT_EQ(Sh("dd if=" + Quote(image) + " of=" + Quote(out) +
                     " bs=512 skip=" + std::to_string(p.start) +
                     " count=" + std::to_string(p.sectors()) + " conv=sparse status=none")
                      .rc,
                  0);
        return out;
    }

    // The Boot Camp copy as the tools read it: a clean GPT of the three
    // partitions, the hybrid MBR over their new places, each volume sound
    // with its file.
    void ExpectBootCampCopy(const std::string& image) {
        const Outcome v = Sh("sgdisk -v " + Quote(image) + " 2>&1");
        EXPECT_NE(v.out.find("No problems found"), std::string::npos) << v.out;
        const std::vector<Part> rows = Rows(image);
        ASSERT_EQ(rows.size(), 3u) << Stdout("sgdisk -p " + Quote(image));
        EXPECT_EQ(rows[0].code, "EF00");
        EXPECT_EQ(rows[1].code, "AF00");
        EXPECT_EQ(rows[2].code, "0700");
        EXPECT_EQ(MbrEntries(image), WantedHybrid(rows));
        const std::string fat = Extract(image, rows[0], "efi.part");
        Outcome o = Sh("fsck.fat -n " + Quote(fat) + " 2>&1");
        EXPECT_EQ(o.rc, 0) << o.out;
        EXPECT_EQ(ShaOf("mtype -i " + Quote(fat) + " ::/f1 2>/dev/null"), s_f1) << "EFI";
        const std::string at = " -o " + std::to_string(rows[1].start) + " ";
        o = Sh("fsstat -f hfs" + at + Quote(image) + " 2>&1");
        EXPECT_EQ(o.rc, 0) << o.out;
        const std::string inode =
            Stdout("fls -f hfs" + at + Quote(image) +
                   " | awk '$3 == \"f1\" {sub(\":\", \"\", $2); printf \"%s\", $2}'");
        ASSERT_FALSE(inode.empty());
        EXPECT_EQ(ShaOf("icat -f hfs" + at + Quote(image) + " " + inode), s_f1) << "HFS+";
        const std::string ntfs = Extract(image, rows[2], "ntfs.part");
        o = Sh("ntfsfix -n " + Quote(ntfs) + " 2>&1");
        EXPECT_EQ(o.rc, 0) << o.out;
        EXPECT_EQ(ShaOf("ntfscat " + Quote(ntfs) + " f1"), s_f1) << "NTFS";
        EXPECT_EQ(Stdout("od -An -tu4 -j28 -N4 " + Quote(ntfs) + " | tr -d ' \\n'"),
                  std::to_string(rows[2].start));
    }

    // The MBR source's copy: a plain MBR disk (sfdisk reads dos, no GPT
    // header left at either end) with the primary, the extended and its
    // logical partition, both FAT volumes sound with their file.
    void ExpectMbrCopy(const std::string& image) {
        const std::string dump = Stdout("sfdisk -d " + Quote(image) + " 2>&1");
        EXPECT_NE(dump.find("label: dos"), std::string::npos) << dump;
        EXPECT_FALSE(GptHeaderAt(image, 1));
        const uint64_t last = std::stoull(Stdout("stat -c %s " + Quote(image))) / 512 - 1;
        EXPECT_FALSE(GptHeaderAt(image, last));
        std::istringstream in(Stdout("sfdisk -d " + Quote(image) +
                                     " | awk -F'[=,]' '/start=/ {print $2+0, $4+0, $6}'"));
        std::vector<Part> fats;
        std::vector<std::string> types;
        for (Part p; in >> p.start >> p.end >> p.code;) {
            types.push_back(p.code);
            if (p.code != "5" && p.code != "f") {
                p.end = p.start + p.end - 1;
                fats.push_back(p);
            }
        }
        ASSERT_EQ(types.size(), 3u) << dump;
        ASSERT_EQ(fats.size(), 2u) << dump;
        for (const Part& p : fats) {
            const std::string fat = Extract(image, p, "fat.part");
            const Outcome o = Sh("fsck.fat -n " + Quote(fat) + " 2>&1");
            EXPECT_EQ(o.rc, 0) << o.out;
            EXPECT_EQ(ShaOf("mtype -i " + Quote(fat) + " ::/f1 2>/dev/null"), s_f1) << p.start;
        }
    }

    static inline std::unique_ptr<plat::testing::TempDir> s_dir;
    static inline bool s_ready = false;
    static inline std::string s_why;
    static inline std::string s_f1;
    static inline std::map<std::string, std::string> s_blanks;
    plat::testing::TempDir m_work;
    std::vector<std::pair<std::string, std::string>> m_sources;
};

const char kMbrTable[] = "printf 'label: dos\\n2048,20000,7\\n' | sfdisk -q";
const char kGptTable[] = "sgdisk -n1:2048:+8M -t1:0700";

// The Boot Camp source by partitions onto a disk without a GPT: the target
// gets one, and the hybrid MBR made again over the partitions' new places.
TEST_F(OrvCopyHybrid, BootCampByPartitionsOntoBlankAndMbrDisks) {
    struct Case {
        const char* command;
        const char* table;
    };
    // disk onto a blank disk is among the disk copy's own tests.
    const Case cases[] = {
        {"disk", kMbrTable},
        {"disk-ex", kMbrTable},
        {"disk-ex --proportional", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " onto " + (*c.table ? c.table : "a blank disk"));
        const std::string target = Target(80, c.table);
        const Outcome o = Copy(c.command, Source("bootcamp.img"), target);
        ASSERT_EQ(o.rc, 0) << o.out;
        ExpectBootCampCopy(target);
        if (std::string(c.command).find("proportional") != std::string::npos) {
            EXPECT_GT(Rows(target)[1].sectors(), kHfsSectors) << "the HFS+ partition grows";
        }
    }
}

// An MBR source onto a GPT disk: the emptied target becomes an MBR disk, by
// partitions and raw alike.
TEST_F(OrvCopyHybrid, MbrSourceMakesGptTargetMbr) {
    for (const char* command : {"disk", "disk-ex", "disk --raw"}) {
        SCOPED_TRACE(command);
        const std::string target = Target(48, kGptTable);
        const Outcome o = Copy(command, Source("mbr.img"), target);
        ASSERT_EQ(o.rc, 0) << o.out;
        ExpectMbrCopy(target);
    }
}

// An MBR source onto a GPT disk with a hybrid MBR: the target stays GPT,
// decided on the disk as it was before its partitions went.
TEST_F(OrvCopyHybrid, MbrSourceOntoHybridTargetKeepsItGpt) {
    for (const char* command : {"disk", "disk-ex"}) {
        SCOPED_TRACE(command);
        const std::string target =
            Target(48, "sgdisk -n1:2048:+8M -t1:EF00 -n2:0:+8M -t2:0700 -h 2");
        const Outcome o = Copy(command, Source("mbr1.img"), target);
        ASSERT_EQ(o.rc, 0) << o.out;
        const Outcome v = Sh("sgdisk -v " + Quote(target) + " 2>&1");
        EXPECT_NE(v.out.find("No problems found"), std::string::npos) << v.out;
        const std::vector<Part> rows = Rows(target);
        ASSERT_EQ(rows.size(), 1u) << Stdout("sgdisk -p " + Quote(target));
        const std::string fat = Extract(target, rows[0], "fat.part");
        const Outcome fsck = Sh("fsck.fat -n " + Quote(fat) + " 2>&1");
        EXPECT_EQ(fsck.rc, 0) << fsck.out;
        EXPECT_EQ(ShaOf("mtype -i " + Quote(fat) + " ::/f1 2>/dev/null"), s_f1);
    }
}

// A hybrid MBR with entries of its own (the EFI partition mirrored behind a
// protective entry of the first MiB) is not copied by partitions: refused
// before the target changes.
TEST_F(OrvCopyHybrid, RefusalsKeepTheTarget) {
    for (const char* command : {"disk", "disk-ex"}) {
        for (const char* table : {"", kMbrTable}) {
            SCOPED_TRACE(std::string(command) + " onto " + (*table ? table : "a blank disk"));
            const std::string target = Target(80, table);
            const std::string before = Sha(target);
            const Outcome o = Copy(command, Source("own.img"), target);
            EXPECT_NE(o.rc, 0) << o.out;
            EXPECT_NE(o.out.find("0x000100A4"), std::string::npos) << o.out;
            EXPECT_EQ(Sha(target), before);
        }
    }
}

// Each copy that changes the target's style, cut after the k-th write
// (sampled, denser over the table writes at the start): the target's table
// stays readable by sgdisk or sfdisk, and a second run gives the whole copy.
TEST_F(OrvCopyHybrid, StyleChangingCopiesCutAfterEachWriteCanBeRunAgain) {
    struct Case {
        const char* command;
        const char* source;
        uint64_t mib;
        const char* table;
        bool bootCamp;
        std::vector<uint64_t> cuts;  // ascending, the last beyond the copy's writes
        int rerunEvery;
    };
    const std::vector<uint64_t> wide = {1, 8, 32, 128};
    const std::vector<uint64_t> early = {1, 3, 6, 16, 128};
    const Case cases[] = {
        {"disk", "bootcamp.img", 80, kMbrTable, true, wide, 2},
        {"disk-ex", "bootcamp.img", 80, "", true, wide, 2},
        {"disk", "mbr.img", 48, kGptTable, false, early, 2},
        {"disk-ex", "mbr.img", 48, kGptTable, false, {2, 6, 128}, 2},
        {"disk --raw", "mbr.img", 48, kGptTable, false, {1, 2, 3, 4, 6, 8, 12, 16, 24, 64, 256}, 3},
    };
    for (const Case& c : cases) {
        bool finished = false;
        int rerun = 0;
        for (uint64_t k : c.cuts) {
            SCOPED_TRACE(std::string(c.command) + " " + c.source + ", cut after write " +
                         std::to_string(k));
            const std::string target = Target(c.mib, c.table);
            const Outcome cut = Copy(c.command, Source(c.source), target,
                                     "SIMMAC_POWER_CUT_AFTER_WRITES=" + std::to_string(k));
            if (cut.rc == 0) {
                finished = true;
                break;
            }
            ASSERT_EQ(cut.rc, 86) << cut.out;
            const Outcome gpt = Sh("sgdisk -p " + Quote(target) + " 2>&1");
            const Outcome mbr = Sh("sfdisk -d " + Quote(target) + " 2>&1");
            EXPECT_TRUE(gpt.rc == 0 || gpt.out.find("Backup header: OK") != std::string::npos ||
                        mbr.rc == 0)
                << gpt.out << mbr.out;
            if (rerun++ % c.rerunEvery != 0) {
                continue;
            }
            const Outcome again = Copy(c.command, Source(c.source), target);
            ASSERT_EQ(again.rc, 0) << again.out;
            if (c.bootCamp) {
                ExpectBootCampCopy(target);
            } else {
                ExpectMbrCopy(target);
            }
        }
        EXPECT_TRUE(finished) << c.command << " " << c.source
                              << ": more writes than the sweep reaches";
    }
}

}  // namespace
