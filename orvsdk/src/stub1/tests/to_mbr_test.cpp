// orv_disk to-mbr (acts 349 and 341) and to-basic (act 303) over images
// that sgdisk, sfdisk, mkfs.fat, mkntfs, mke2fs and scripts/make-ldm-disks
// made: the MBR sfdisk reads holds every partition at its place, no GPT
// header is left, each volume passes its checker with its file unchanged;
// a cut after any write, the drive's cache kept or lost, leaves the old
// table or the new one holding every partition, and a rerun finishes;
// refusals write nothing.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "orv_disk_kit.h"

namespace {

using namespace orv_disk_kit;

// These are prefixes for the tool's environment. The trailing blank separates the setting from the
// cut setting that is appended to it, and the empty first entry runs the cuts with the cache kept.
constexpr const char* kLoss[] = {"", "SIMMAC_POWER_CUT_LOSES_UNFLUSHED=all "};

// A GPT header begins with the eight characters "EFI PART". Callers look for it at sector 1 and on
// the last sector, where the primary and the backup header lie.
std::string HeaderAt(const std::string& image, uint64_t lba) {
    std::string out;
    RunShellStdout("dd if=" + Quote(image) + " bs=512 skip=" + std::to_string(lba) +
                       " count=1 status=none | head -c 8",
                   &out);
    return out;
}

uint64_t Sectors(const std::string& image) {
    std::string out;
    RunShellStdout("stat -c %s " + Quote(image), &out);
    return std::stoull(out) / 512;
}

// The data partitions of sfdisk's MBR reading (no extended container).
std::vector<Entry> DataEntries(const std::string& image) {
    std::vector<Entry> rows;
    for (const Entry& e : Entries(image)) {
        // 5, f and 85 are the MBR types of extended partitions, which sfdisk lists as rows of
        // their own next to the logical ones inside them.
        if (e.type != "5" && e.type != "f" && e.type != "85") {
            rows.push_back(e);
        }
    }
    return rows;
}

// The used objects `list` prints.
int ListedVolumes(const std::string& image) {
    // The tool's status isn't checked; a run that prints no rows counts as 0 and fails the
    // caller's comparison.
    const ToolRun r = Tool({image}, "list");
    int n = 0;
    // The tabs on both sides make the word match as a whole column. Dynamic volumes count as well,
    // so the number stays comparable before and after a conversion to basic.
    for (const char* kind : {"\tprimary\t", "\tlogical\t", "\tdynamic\t"}) {
        for (size_t p = r.output.find(kind); p != std::string::npos;
             p = r.output.find(kind, p + 1)) {
            ++n;
        }
    }
    return n;
}

class ToMbr : public ::testing::Test {
protected:
    void SetUp() override {
        ORV_REQUIRE_TOOL("sgdisk", "sfdisk", "mkfs.fat", "mcopy", "mtype", "fsck.fat", "mkntfs",
                         "ntfscp", "ntfscat", "ntfsfix", "mke2fs", "debugfs", "e2fsck");
        // The four files are random and differ in length, from 200000 to 350000 bytes, so a volume
        // that ended up in another's place would show in the hash.
        for (int i = 0; i < 4; ++i) {
            Shell("head -c " + std::to_string(200000 + 50000 * i) + " /dev/urandom > " +
                  Quote(m_dir / ("f" + std::to_string(i))));
        }
    }

    // 176 MiB: EFI (FAT32), NTFS, ext4 and a FAT16 that ends on the last
    // usable sector, 32 MiB apart; a file on each.
    std::string MakeGpt() {
        const std::string image = m_dir / "gpt.img";
        const std::string img = Quote(image);
        // The layout runs 1-35, 67-75, 107-115 and 147 MiB to the last usable sector. The gaps
        // matter: each logical partition needs a table sector in front of it, and partitions may
        // not move to make room. The last one is just under 29 MiB, which decides its MBR type
        // later.
        Shell("rm -f " + img + "; truncate -s 176M " + img + "; sgdisk -n 1:2048:+34M -t 1:EF00 " +
              "-n 2:+32M:+8M -t 2:0700 -n 3:+32M:+8M -t 3:8300 -n 4:+32M:0 -t 4:0700 " + img +
              " >/dev/null");
        // The extents are kept as they were before any conversion, and ExpectVolumes measures
        // every later table against them.
        m_gpt = Entries(image);
        EXPECT_EQ(m_gpt.size(), 4u);
        // Returning here keeps the code below from indexing missing entries. Tests assert the size
        // of m_gpt again, since this function can't stop them.
        if (m_gpt.size() != 4) {
            return image;
        }
        auto at = [&](size_t i) { return img + "@@" + std::to_string(m_gpt[i].start * 512); };
        const std::string part = Quote(m_dir / "vol.img");
        // mkfs.fat takes its offset in sectors but its size in blocks of 1024 bytes, hence the
        // division by 2. FAT32 needs at least 65525 clusters, and 34 MiB is only 69632 sectors, so
        // clusters have to be one sector each.
        Shell("mkfs.fat -F 32 -s 1 --offset " + std::to_string(m_gpt[0].start) + " " + img + " " +
              std::to_string(m_gpt[0].size / 2) + " >/dev/null; mcopy -i " + at(0) + " " +
              Quote(m_dir / "f0") + " ::/f0");
        // The volume is built in a separate file and copied in. The -p option records the
        // partition's start sector in the boot sector, and conv=notrunc keeps dd from cutting the
        // image off behind the copy.
        Shell("rm -f " + part + "; truncate -s " + std::to_string(m_gpt[1].size * 512) + " " +
              part + "; mkntfs -q -F -Q -p " + std::to_string(m_gpt[1].start) + " " + part +
              " >/dev/null 2>&1; ntfscp -q " + part + " " + Quote(m_dir / "f1") +
              " f1 >/dev/null; dd if=" + part + " of=" + img +
              " bs=512 seek=" + std::to_string(m_gpt[1].start) + " conv=notrunc status=none");
        // vol.img is used again for ext4, so it is removed first and no NTFS data remains in it.
        Shell("rm -f " + part + "; truncate -s " + std::to_string(m_gpt[2].size * 512) + " " +
              part + "; mke2fs -q -F -t ext4 " + part + "; debugfs -w -R " +
              Quote("write " + m_dir / "f2" + " f2") + " " + part + " >/dev/null 2>&1; dd if=" +
              part + " of=" + img + " bs=512 seek=" + std::to_string(m_gpt[2].start) +
              " conv=notrunc status=none; rm " + part);
        Shell("mkfs.fat -F 16 --offset " + std::to_string(m_gpt[3].start) + " " + img + " " +
              std::to_string(m_gpt[3].size / 2) + " >/dev/null 2>&1; mcopy -i " + at(3) + " " +
              Quote(m_dir / "f3") + " ::/f3");
        return image;
    }

    // Each volume at the extent `rows` gives checks clean and holds its file.
    void ExpectVolumes(const std::string& image, const std::vector<Entry>& rows) {
        // An ASSERT in a helper leaves only the helper, so a caller goes on after a wrong count;
        // the check is here to protect the indexing below.
        ASSERT_EQ(rows.size(), 4u);
        const std::string part = m_dir / "part.img";
        std::string out;
        for (size_t i = 0; i < 4; ++i) {
            SCOPED_TRACE("volume " + std::to_string(i));
            EXPECT_EQ(rows[i].start, m_gpt[i].start);
            EXPECT_EQ(rows[i].size, m_gpt[i].size);
            // The checkers work on a copy of the extent that the new table gives. A wrong start or
            // size in the table therefore also shows as a damaged file system.
            Extract(image, rows[i], part);
            std::string check, read;
            // The order is that of MakeGpt: FAT at both ends, NTFS second, ext4 third.
            if (i == 0 || i == 3) {
                check = "fsck.fat -n ";
                read = "mtype -i " + Quote(part) + " ::/f" + std::to_string(i);
            } else if (i == 1) {
                check = "ntfsfix -n ";
                read = "ntfscat " + Quote(part) + " f1";
            } else {
                check = "e2fsck -fn ";
                read = "debugfs -R 'cat f2' " + Quote(part) + " 2>/dev/null";
            }
            EXPECT_EQ(RunShell(check + Quote(part) + " 2>&1", &out), 0) << out;
            std::string got;
            // A pipe's status is that of sha256sum, so it says nothing about the reading tool. A
            // failed read is caught by the hash instead, which is then that of empty or partial
            // data.
            RunShellStdout(read + " | sha256sum", &got);
            EXPECT_EQ(got, Sha(m_dir / ("f" + std::to_string(i))));
        }
        ::unlink(part.c_str());
    }

    // The MBR the conversion with two primaries gives.
    void ExpectMbr(const std::string& image) {
        EXPECT_EQ(Label(image), "dos");
        const std::vector<Entry> all = Entries(image);
        // Rows without the container are matched with the four GPT entries; `all` keeps the
        // container so that the number of table rows can be checked too.
        const std::vector<Entry> rows = DataEntries(image);
        ASSERT_EQ(rows.size(), 4u);
        EXPECT_EQ(rows[0].type, "ef");
        EXPECT_EQ(rows[1].type, "7");
        EXPECT_EQ(rows[2].type, "83");
        EXPECT_EQ(rows[3].type, "4");  // FAT16 below 32 MiB
        EXPECT_EQ(all.size(), 5u) << "two primaries, the extended one and two logicals";
        EXPECT_NE(HeaderAt(image, 1), "EFI PART");
        EXPECT_NE(HeaderAt(image, Sectors(image) - 1), "EFI PART");
        std::string p;
        // sgdisk says this when it finds an MBR and no usable GPT, which confirms the two header
        // checks with another reader.
        RunShellStdout("sgdisk -p " + Quote(image) + " 2>&1", &p);
        EXPECT_NE(p.find("invalid GPT and valid MBR"), std::string::npos) << p;
        ExpectVolumes(image, rows);
    }

    TempDir m_dir;
    std::vector<Entry> m_gpt;
};

TEST_F(ToMbr, TwoPrimariesAndTwoLogicalsWhereThePartitionsWere) {
    const std::string image = MakeGpt();
    ASSERT_EQ(m_gpt.size(), 4u);
    const std::string before = Sha(image);
    ToolRun r = Tool({image}, "to-mbr 0 --min");
    ASSERT_EQ(r.status, 0) << r.output;
    // The whole output is compared, so --min has to print the bare number and nothing else.
    EXPECT_EQ(r.output, "1\n");
    // The plan alone writes nothing.
    r = Tool({image}, "to-mbr 0 --primaries 2", true);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(Sha(image), before);
    r = Tool({image}, "to-mbr 0 --primaries 2");
    ASSERT_EQ(r.status, 0) << r.output;
    ExpectMbr(image);
    // Run again on the MBR disk: nothing to do.
    const std::string done = Sha(image);
    // Success alone would not show that nothing was rewritten, so the image's hash is compared as
    // well.
    EXPECT_EQ(Tool({image}, "to-mbr 0 --primaries 2").status, 0);
    EXPECT_EQ(Sha(image), done);
}

TEST_F(ToMbr, ACutAnywhereLeavesEveryPartitionInATableAndARerunFinishes) {
    const std::string image = MakeGpt();
    ASSERT_EQ(m_gpt.size(), 4u);
    const std::string clean = m_dir / "clean.img";
    // The copy is taken before WritesOf, which runs the conversion on the image itself and leaves
    // it changed.
    Shell("cp --sparse=always " + Quote(image) + " " + Quote(clean));
    const int total = WritesOf({image}, "to-mbr 0 --primaries 2");
    ASSERT_GT(total, 3);
    for (const char* loss : kLoss) {
        // Cuts stop short of the full count, because a run that makes all its writes isn't
        // interrupted. With the cache lost every second point is tried: for 10 writes that is 1,
        // 3, 5, 7 and 9 instead of all nine.
        for (int k = 1; k < total; k += *loss != 0 ? 2 : 1) {
            SCOPED_TRACE(std::string(loss) + "cut after " + std::to_string(k) + " writes");
            // The pass before left a converted disk, so each cut starts again from the untouched
            // copy.
            Shell("cp --sparse=always " + Quote(clean) + " " + Quote(image));
            ToolRun r =
                Tool({image}, "to-mbr 0 --primaries 2", false,
                     loss + std::string("SIMMAC_POWER_CUT_AFTER_WRITES=") + std::to_string(k));
            // 86 is the status of a run ended by the simulated cut. Any other value means that the
            // cut didn't happen and the checks below would prove nothing.
            EXPECT_EQ(r.status, 86) << r.output;
            // sfdisk and the engine both find the four.
            const std::string label = Label(image);
            EXPECT_TRUE(label == "gpt" || label == "dos") << label;
            // On the MBR side the container has to be left out to get to four; the GPT has no such
            // row.
            EXPECT_EQ(label == "gpt" ? Entries(image).size() : DataEntries(image).size(), 4u);
            EXPECT_EQ(ListedVolumes(image), 4);
            // No cut is set this time. The command has to succeed from whatever state the cut
            // left, including one where the MBR is already in force.
            r = Tool({image}, "to-mbr 0 --primaries 2");
            ASSERT_EQ(r.status, 0) << r.output;
            ExpectMbr(image);
        }
    }
}

// A GPT disk with a hybrid MBR: its three partitions become primaries of
// their mirrored types; fewer primaries than partitions is refused.
TEST_F(ToMbr, ARetainedGptKeepsEveryPartitionPrimary) {
    const std::string image = m_dir / "hybrid.img";
    Shell("truncate -s 300M " + Quote(image) + "; sgdisk -n 1:2048:+200M -t 1:EF00 -n " +
          "2:0:+40M -t 2:AF00 -n 3:0:+40M -t 3:0700 " + Quote(image) + " >/dev/null" +
          "; sgdisk -h 2:3 " + Quote(image) + " >/dev/null");
    const std::vector<Entry> gpt = Entries(image);
    ASSERT_EQ(gpt.size(), 3u);
    const std::string before = Sha(image);
    ToolRun r = Tool({image}, "to-mbr 0 --primaries 2");
    EXPECT_EQ(r.status, 1) << r.output;
    // A refusal is recognised by its error code in the output, together with status 1 and an
    // unchanged image.
    EXPECT_NE(r.output.find("0x00012002"), std::string::npos) << r.output;
    EXPECT_EQ(Sha(image), before);
    r = Tool({image}, "to-mbr 0 --min");
    // The fewest primaries equal the number of partitions here, which is why asking for 2 was
    // refused above.
    EXPECT_EQ(r.output, "3\n");
    r = Tool({image}, "to-mbr 0");
    ASSERT_EQ(r.status, 0) << r.output;
    const std::vector<Entry> mbr = Entries(image);
    // Entries is used rather than DataEntries, so an extended container would raise the count and
    // fail here.
    ASSERT_EQ(mbr.size(), 3u);
    const char* types[] = {"ef", "af", "7"};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(mbr[i].start, gpt[i].start) << i;
        EXPECT_EQ(mbr[i].size, gpt[i].size) << i;
        EXPECT_EQ(mbr[i].type, types[i]) << i;
    }
    EXPECT_NE(HeaderAt(image, 1), "EFI PART");
}

// Five partitions: four primaries leave no slot for the extended one; three
// do, the last two becoming logical.
TEST_F(ToMbr, FivePartitionsTakeAtMostThreePrimaries) {
    const std::string image = m_dir / "five.img";
    std::string args;
    for (int i = 1; i <= 5; ++i) {
        // Each partition starts 4 MiB into the remaining free space, which leaves room for the
        // table sector that a logical one needs. Five times 24 MiB fits well within the 256 MiB
        // image.
        args += " -n " + std::to_string(i) + ":+4M:+20M";
    }
    Shell("truncate -s 256M " + Quote(image) + "; sgdisk" + args + " " + Quote(image) +
          " >/dev/null");
    const std::vector<Entry> gpt = Entries(image);
    ASSERT_EQ(gpt.size(), 5u);
    const std::string before = Sha(image);
    ToolRun r = Tool({image}, "to-mbr 0 --primaries 4");
    // An MBR has four slots, and an extended partition takes one of them. Four primaries would
    // leave the fifth partition without a place.
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("0x00012002"), std::string::npos) << r.output;
    EXPECT_EQ(Sha(image), before);
    r = Tool({image}, "to-mbr 0 --primaries 3");
    ASSERT_EQ(r.status, 0) << r.output;
    const std::vector<Entry> rows = DataEntries(image);
    ASSERT_EQ(rows.size(), 5u);
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(rows[i].start, gpt[i].start) << i;
        EXPECT_EQ(rows[i].size, gpt[i].size) << i;
        // No type was given to sgdisk, so its default, Linux data, maps to 83 for all five.
        EXPECT_EQ(rows[i].type, "83") << i;
    }
    // Three primaries, the extended one and two logicals.
    EXPECT_EQ(Entries(image).size(), 6u);
}

// to-basic of a dynamic disk of one simple volume that holds a FAT file
// system, of either style: one basic entry at the volume's place, no
// dynamic group left for ldmtool, the volume and its file as they were; a
// cut after any write leaves the dynamic disk or the basic one, and a
// rerun finishes.
TEST_F(ToMbr, ADynamicDiskBecomesBasicCutAnywhere) {
    ORV_REQUIRE_TOOL("python3", "ldmtool");
    const std::string scripts = std::string(ORV_TEST_SRCDIR) + "/../../../scripts/";
    for (const char* style : {"mbr", "gpt"}) {
        SCOPED_TRACE(style);
        const std::string dir = m_dir / style;
        Shell("mkdir -p " + Quote(dir) + "; python3 " + Quote(scripts + "make-ldm-disks") +
              " --out " + Quote(dir) + " --layout simple --style " + style +
              " --disks 1 --size-mib 48 --volume-mib 16 >/dev/null");
        const std::string image = dir + "/disk0.img";
        ToolRun r = Tool({image}, "list");
        Entry volume;
        const size_t at = r.output.find("\tdynamic\t");
        ASSERT_NE(at, std::string::npos) << r.output;
        // "\tdynamic\t" is 9 characters long; the first sector follows it and the last sector
        // comes after the next tab. A row with 2048 and 34815 gives 34815 - 2048 + 1 = 32768
        // sectors, which is 16 MiB.
        const size_t tab = r.output.find('\t', at + 9);
        volume.start = std::stoull(r.output.substr(at + 9));
        volume.size = std::stoull(r.output.substr(tab + 1)) - volume.start + 1;
        // The size is asserted before mkfs.fat writes at the parsed offset, since a misread row
        // would damage the dynamic disk's own data.
        ASSERT_EQ(volume.size, 16u * 2048);
        Shell("mkfs.fat -F 16 --offset " + std::to_string(volume.start) + " " + Quote(image) + " " +
              std::to_string(volume.size / 2) + " >/dev/null 2>&1; mcopy -i " + Quote(image) +
              "@@" + std::to_string(volume.start * 512) + " " + Quote(m_dir / "f0") + " ::/f0");
        const std::string clean = dir + "/clean.img";
        // The copy has to come after the file system and its file are in place and before WritesOf
        // converts the image.
        Shell("cp --sparse=always " + Quote(image) + " " + Quote(clean));
        // The lambda reads the image's current state by reference, so it serves after every
        // conversion. Its ASSERT leaves only the lambda, and the surrounding loop goes on.
        auto expectBasic = [&]() {
            std::vector<Entry> rows = Entries(image);
            ASSERT_EQ(rows.size(), 1u);
            EXPECT_EQ(rows[0].start, volume.start);
            EXPECT_EQ(rows[0].size, volume.size);
            std::string out;
            EXPECT_EQ(FsckFat(image, rows[0], m_dir / "part.img", &out), 0) << out;
            EXPECT_EQ(FatFileSha(image, rows[0], "/f0"), Sha(m_dir / "f0"));
            RunShellStdout("ldmtool scan " + Quote(image) + " 2>/dev/null", &out);
            // ldmtool names each disk group by its GUID, so a hyphen in the output means that a
            // group was found.
            EXPECT_EQ(out.find('-'), std::string::npos) << "a dynamic group is left: " << out;
            // sgdisk's verification applies to the GPT style only; it covers both headers, their
            // checksums and the entries.
            if (std::string(style) == "gpt") {
                RunShellStdout("sgdisk -v " + Quote(image), &out);
                EXPECT_NE(out.find("No problems found"), std::string::npos) << out;
            }
        };
        const int total = WritesOf({image}, "to-basic 0");
        ASSERT_GT(total, 1);
        // WritesOf has already carried out the whole conversion to count its writes, so its result
        // is checked before the cuts begin.
        expectBasic();
        for (const char* loss : kLoss) {
            for (int k = 1; k < total; k += *loss != 0 ? 2 : 1) {
                SCOPED_TRACE(std::string(loss) + "cut after " + std::to_string(k) + " writes");
                Shell("cp --sparse=always " + Quote(clean) + " " + Quote(image));
                r = Tool({image}, "to-basic 0", false,
                         loss + std::string("SIMMAC_POWER_CUT_AFTER_WRITES=") + std::to_string(k));
                EXPECT_EQ(r.status, 86) << r.output;
                // The volume may be listed as dynamic or as primary at this point, depending on
                // how far the run got, but it has to be listed exactly once.
                EXPECT_EQ(ListedVolumes(image), 1);
                r = Tool({image}, "to-basic 0");
                ASSERT_EQ(r.status, 0) << r.output;
                expectBasic();
            }
        }
    }
}

}  // namespace
