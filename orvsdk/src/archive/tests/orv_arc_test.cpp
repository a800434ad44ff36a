// orv_arc over real file-system images: archives made at every level,
// split, signed and enciphered extract to the source's checksum and pass
// fsck.fat / ntfsfix; sector reads equal dd; increments; damaged archives
// and cut runs. An independent reader (tests/arc_reader.py) rebuilds the
// unencrypted archives from the format alone.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "testing/sha256.h"
#include "testing/tools.h"

namespace {

using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::Sha256Of;
using plat::testing::TempDir;

const std::string kTool = ORV_ARC_TOOL;
const std::string kReader = ORV_ARC_READER;

// The output is handed back on failure as well, so that an assertion can print it. It replaces
// what the string held: a check on `log` sees the last command that was given it.
int Sh(const std::string& command, std::string* output = nullptr) {
    std::string out;
    const int rc = RunShell(command, &out);
    if (output != nullptr) {
        *output = out;
    }
    return rc;
}

// Only builds the command text and runs nothing. The arguments are pasted in as they are, so
// callers quote paths themselves and can append redirections or pipes.
std::string Arc(const std::string& args) {
    return Quote(kTool) + " " + args;
}

bool Exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// 0 stands for a missing file as well as for an empty one.
uint64_t SizeOf(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

// The images every test reads, made once: a FAT32 and an NTFS volume, each
// with a file of random bytes, a file of text and free space of zeros.
class OrvArcTest : public ::testing::Test {
protected:
    // Runs once before the first test of the suite. An image is made only when its tools are
    // installed, and the tests that read one ask for the tools through NeedFat or NeedNtfs.
    static void SetUpTestSuite() {
        dir = new TempDir;
        const std::string d = Quote(dir->path());
        // Two files of 3,000,000 bytes each: random bytes that don't compress and counted lines
        // that do. seq would give more, and head cuts it off at the size.
        const std::string make = "cd " + d + " && head -c 3000000 /dev/urandom > random.bin && " +
                                 "(seq 1 1000000 | head -c 3000000) > text.txt";
        ASSERT_EQ(Sh(make), 0);
        if (plat::testing::MissingTool({"mkfs.fat", "mcopy"}).empty()) {
            // 40960 KiB are 81920 sectors of 512 bytes. One sector per cluster keeps the cluster
            // count above the minimum that FAT32 needs, which larger clusters would miss at this
            // size.
            ASSERT_EQ(Sh("cd " + d +
                         " && mkfs.fat -F 32 -s 1 -C fat.img 40960 >/dev/null && "
                         "mcopy -i fat.img random.bin ::/RANDOM.BIN && "
                         "mcopy -i fat.img text.txt ::/TEXT.TXT"),
                      0);
        }
        if (plat::testing::MissingTool({"mkntfs", "ntfscp"}).empty()) {
            // -F is needed because the target is a plain file and not a block device; -Q skips the
            // slow initialisation.
            ASSERT_EQ(Sh("cd " + d +
                         " && truncate -s 32M ntfs.img && mkntfs -F -q -Q ntfs.img && "
                         "ntfscp ntfs.img random.bin random.bin && "
                         "ntfscp ntfs.img text.txt text.txt"),
                      0);
        }
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }

    // In names the images shared by the suite, which a test must not change because later tests
    // read them. Here names files in m_tmp, which is new for each test, since gtest builds a
    // fixture object per test.
    static std::string In(const std::string& name) { return *dir / name; }
    std::string Here(const std::string& name) { return m_tmp / name; }

    void NeedFat() { ORV_REQUIRE_TOOL("mkfs.fat", "mcopy", "fsck.fat"); }
    void NeedNtfs() { ORV_REQUIRE_TOOL("mkntfs", "ntfscp", "ntfsfix"); }

    // Static because SetUpTestSuite runs when no fixture object exists yet; a pointer so that the
    // folder is made and removed at the suite's own start and end.
    static TempDir* dir;
    TempDir m_tmp;
};

TempDir* OrvArcTest::dir = nullptr;

struct Image {
    const char* name;
    const char* check;  // the file system's own check, read-only
};

// Each archive is read back by two separate programs, the tool itself and the Python reader, and
// both results are held against the source's checksum. An error that writer and extractor share
// would still show up in the second reader.
TEST_F(OrvArcTest, RoundTripsAtEveryLevel) {
    const Image images[] = {{"fat.img", "fsck.fat -n"}, {"ntfs.img", "ntfsfix -n"}};
    for (const Image& image : images) {
        if (std::string(image.name) == "fat.img") {
            NeedFat();
        } else {
            NeedNtfs();
        }
        const std::string source = In(image.name);
        const std::string sha = Sha256Of(source);
        for (int level : {0, 1, 6, 10}) {
            SCOPED_TRACE(std::string(image.name) + " level " + std::to_string(level));
            const std::string arc = Here("a" + std::to_string(level) + ".vbf");
            const std::string out = Here("out.img");
            std::string log;
            ASSERT_EQ(Sh(Arc("create " + Quote(source) + " " + Quote(arc) + " --level " +
                             std::to_string(level)),
                         &log),
                      0)
                << log;
            ASSERT_EQ(Sh(Arc("check " + Quote(arc)), &log), 0) << log;
            ASSERT_EQ(Sh(Arc("extract " + Quote(arc) + " " + Quote(out)), &log), 0) << log;
            EXPECT_EQ(Sha256Of(out), sha);
            EXPECT_EQ(Sh(std::string(image.check) + " " + Quote(out), &log), 0) << log;
            if (level == 10) {
                continue;  // the independent reader has no LZRW3
            }
            ASSERT_EQ(
                Sh("python3 " + Quote(kReader) + " " + Quote(arc) + " " + Quote(Here("py.img")),
                   &log),
                0)
                << log;
            EXPECT_EQ(Sha256Of(Here("py.img")), sha);
            // The zero free space is left out through the bitmaps.
            EXPECT_NE(log.find("bitmaps: "), std::string::npos);
            if (level != 0) {
                // `log` now holds the Python reader's output. Level 0 stores data uncompressed and
                // gets no bound. For the FAT image the bound is 20 MiB of 40, which leaves ample
                // room for the 3,000,000 random bytes that can't shrink.
                EXPECT_LT(SizeOf(arc), SizeOf(source) / 2) << log;
            }
        }
    }
}

// Parts of exactly the limit, filler and link blocks, signatures: the
// independent reader follows them and checks every signature with crc32.
TEST_F(OrvArcTest, SplitAndSigned) {
    NeedFat();
    const std::string source = In("fat.img");
    const std::string arc = Here("s.vbf");
    std::string log;
    // Level 0 keeps the 6,000,000 bytes of file data at full size, so a limit of 4194304 bytes
    // must give at least two parts.
    ASSERT_EQ(
        Sh(Arc("create " + Quote(source) + " " + Quote(arc) + " --level 0 --split 4194304 --sign"),
           &log),
        0)
        << log;
    std::vector<std::string> parts = {arc};
    // Later parts take the archive's stem and a three-digit number: s.001 to s.009, then s.010.
    // The padding holds up to 99, and the walk ends at the first number that is not there.
    for (int i = 1; Exists(Here("s." + std::string(i < 10 ? "00" : "0") + std::to_string(i)));
         ++i) {
        parts.push_back(Here("s." + std::string(i < 10 ? "00" : "0") + std::to_string(i)));
    }
    ASSERT_GE(parts.size(), 2u);
    // Every part but the last must be filled to exactly the limit. Writing i + 1 < size avoids the
    // unsigned wrap that size() - 1 would have on an empty list.
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        EXPECT_EQ(SizeOf(parts[i]), 4194304u) << parts[i];
    }
    EXPECT_LE(SizeOf(parts.back()), 4194304u);
    ASSERT_EQ(Sh(Arc("info " + Quote(arc)), &log), 0) << log;
    EXPECT_NE(log.find("parts: " + std::to_string(parts.size())), std::string::npos) << log;
    EXPECT_NE(log.find("signed: yes"), std::string::npos) << log;
    ASSERT_EQ(Sh(Arc("extract " + Quote(arc) + " " + Quote(Here("out.img"))), &log), 0) << log;
    EXPECT_EQ(Sha256Of(Here("out.img")), Sha256Of(source));
    EXPECT_EQ(Sh("fsck.fat -n " + Quote(Here("out.img")), &log), 0) << log;

    ASSERT_EQ(
        Sh("python3 " + Quote(kReader) + " " + Quote(arc) + " " + Quote(Here("py.img")), &log), 0)
        << log;
    EXPECT_EQ(Sha256Of(Here("py.img")), Sha256Of(source));
    // Each part but the last ends with a filler and a link to the next one, so n parts give n - 1
    // of both: two parts show one link and one filler.
    EXPECT_NE(log.find("links: " + std::to_string(parts.size() - 1)), std::string::npos) << log;
    EXPECT_NE(log.find("fillers: " + std::to_string(parts.size() - 1)), std::string::npos) << log;
    // A reader that met no signature would also find no wrong one, so a count of zero has to fail
    // the test.
    EXPECT_EQ(log.find("signatures: 0\n"), std::string::npos) << log;
}

TEST_F(OrvArcTest, EncipheredArchives) {
    NeedFat();
    const std::string source = In("fat.img");
    // Both archives come from the same image and password, so a difference in their key bytes
    // can't come from the input. The text file counts past 99999, so that the grep below looks for
    // digits which the source does contain.
    const std::string a = Here("e1.vbf");
    const std::string b = Here("e2.vbf");
    std::string log;
    ASSERT_EQ(Sh(Arc("create " + Quote(source) + " " + Quote(a) + " --password s3cret"), &log), 0)
        << log;
    ASSERT_EQ(Sh(Arc("create " + Quote(source) + " " + Quote(b) + " --password s3cret"), &log), 0)
        << log;
    ASSERT_EQ(
        Sh(Arc("extract " + Quote(a) + " " + Quote(Here("out.img")) + " --password s3cret"), &log),
        0)
        << log;
    EXPECT_EQ(Sha256Of(Here("out.img")), Sha256Of(source));
    // Two key blobs of one password differ.
    EXPECT_NE(Sh("cmp -s -i 116:116 -n 100 " + Quote(a) + " " + Quote(b)), 0);
    // Nothing of the text is in the clear.
    EXPECT_NE(Sh("grep -c 99999 " + Quote(a)), 0);

    struct Case {
        const char* name;
        std::string args;
    } cases[] = {
        {"wrong password", " --password wrong"},
        {"no password", ""},
    };
    // A wrong password and a missing one must look alike: exit code 1 and 0x20036. Neither the
    // output nor the working file beside it may be left, and a sector read is refused just like a
    // full extract.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = Here("bad.img");
        EXPECT_EQ(Sh(Arc("extract " + Quote(a) + " " + Quote(out) + c.args), &log), 1);
        EXPECT_NE(log.find("0x20036"), std::string::npos) << log;
        EXPECT_FALSE(Exists(out));
        EXPECT_FALSE(Exists(out + ".orv_arc-part"));
        EXPECT_EQ(Sh(Arc("read " + Quote(a) + " 0 1" + c.args), &log), 1);
    }
    // The reader knows no cipher and says so.
    EXPECT_EQ(Sh("python3 " + Quote(kReader) + " " + Quote(a) + " " + Quote(Here("py.img")), &log),
              1);
}

TEST_F(OrvArcTest, SectorReadsEqualDd) {
    NeedFat();
    const std::string source = In("fat.img");
    const std::string arc = Here("r.vbf");
    std::string log;
    ASSERT_EQ(
        Sh(Arc("create " + Quote(source) + " " + Quote(arc) + " --level 6 --split 3145728"), &log),
        0)
        << log;
    ASSERT_TRUE(Exists(Here("r.001"))) << "the maps of several parts";
    ASSERT_EQ(Sh(Arc("map " + Quote(arc) + " " + Quote(Here("r.vfm"))), &log), 0) << log;
    // Positions and counts are in sectors of 512 bytes. {4095, 2} reads on both sides of sector
    // 4096. {81919, 1} is the last sector of the image, and {77000, 4920} ends exactly at its end,
    // 81920.
    struct Range {
        uint64_t first, count;
    } ranges[] = {
        {0, 1}, {4095, 2}, {100, 9000}, {16383, 4097}, {20000, 3}, {81919, 1}, {77000, 4920},
    };
    for (const Range& r : ranges) {
        // Each range is read twice, once from the archive alone and once with the saved map, and
        // both must give the same bytes.
        for (const char* via : {"", " --map "}) {
            const std::string extra = *via != 0 ? via + Quote(Here("r.vfm")) : "";
            SCOPED_TRACE(std::to_string(r.first) + "+" + std::to_string(r.count) + extra);
            const std::string ours = Here("ours");
            ASSERT_EQ(Sh(Arc("read " + Quote(arc) + " " + std::to_string(r.first) + " " +
                             std::to_string(r.count) + extra + " > " + Quote(ours)),
                         &log),
                      0)
                << log;
            // The pipeline's exit code is that of cmp, which also fails when one side is shorter,
            // so a short read can't pass.
            EXPECT_EQ(
                Sh("dd if=" + Quote(source) + " bs=512 skip=" + std::to_string(r.first) +
                   " count=" + std::to_string(r.count) + " status=none | cmp - " + Quote(ours)),
                0);
        }
    }
    // The map of another archive is refused.
    ASSERT_EQ(Sh(Arc("create " + Quote(source) + " " + Quote(Here("o.vbf")) + " --level 1")), 0);
    // Both archives hold the same image, so the refusal shows that a map belongs to one archive
    // and not to the content.
    EXPECT_EQ(Sh(Arc("read " + Quote(Here("o.vbf")) + " 0 1 --map " + Quote(Here("r.vfm"))), &log),
              1);
    EXPECT_NE(log.find("0x210B3"), std::string::npos) << log;
}

TEST_F(OrvArcTest, IncrementsHoldTheChangesOnly) {
    // 64 MiB: random and text halves of 24 MiB, zeros after; 2 MiB change.
    const std::string base = Here("base.img");
    const std::string changed = Here("changed.img");
    // Sector 30000 is byte 15,360,000, inside the random half. The change covers sectors 30000 to
    // 34095. conv=notrunc keeps the rest of the file, which dd would otherwise cut off behind the
    // change.
    ASSERT_EQ(Sh("cd " + Quote(m_tmp.path()) +
                 " && head -c 25165824 /dev/urandom > base.img && "
                 "seq 1 10000000 | head -c 25165824 >> base.img && truncate -s 64M base.img && "
                 "cp base.img changed.img && "
                 "head -c 2097152 /dev/urandom | dd of=changed.img bs=512 seek=30000 "
                 "conv=notrunc status=none"),
              0);
    std::string log;
    ASSERT_EQ(Sh(Arc("create " + Quote(base) + " " + Quote(Here("b.vbf")) + " --level 6"), &log), 0)
        << log;
    ASSERT_EQ(Sh(Arc("create " + Quote(changed) + " " + Quote(Here("i.vbf")) + " --base " +
                     Quote(Here("b.vbf"))),
                 &log),
              0)
        << log;
    // The 24 MiB of random data alone keep the base large, so an increment that copied much more
    // than the 2 MiB change would break the factor of four.
    EXPECT_LT(SizeOf(Here("i.vbf")) * 4, SizeOf(Here("b.vbf")));
    ASSERT_EQ(Sh(Arc("info " + Quote(Here("i.vbf"))), &log), 0);
    EXPECT_NE(log.find("increment: yes"), std::string::npos) << log;
    ASSERT_EQ(Sh(Arc("check " + Quote(Here("i.vbf"))), &log), 0) << log;
    ASSERT_EQ(Sh(Arc("extract " + Quote(Here("i.vbf")) + " " + Quote(Here("out.img"))), &log), 0)
        << log;
    // The base was named only at create. Check, extract and read get the increment alone, yet
    // b.vbf must still be there, as it holds the unchanged sectors.
    EXPECT_EQ(Sha256Of(Here("out.img")), Sha256Of(changed));
    // Sector reads through the increment: the change, and the base around it.
    ASSERT_EQ(
        Sh(Arc("read " + Quote(Here("i.vbf")) + " 28000 8000 > " + Quote(Here("ours"))), &log), 0)
        << log;
    // Sectors 28000 to 35999 take in 2000 unchanged ones, the 4096 changed ones and 1904 unchanged
    // ones after them, so one read goes from base to increment and back.
    EXPECT_EQ(Sh("dd if=" + Quote(changed) + " bs=512 skip=28000 count=8000 status=none | cmp - " +
                 Quote(Here("ours"))),
              0);

    // The same through the increment's saved map.
    ASSERT_EQ(Sh(Arc("map " + Quote(Here("i.vbf")) + " " + Quote(Here("i.vfm"))), &log), 0) << log;
    ASSERT_EQ(Sh(Arc("read " + Quote(Here("i.vbf")) + " 28000 8000 --map " + Quote(Here("i.vfm")) +
                     " > " + Quote(Here("ours"))),
                 &log),
              0)
        << log;
    EXPECT_EQ(Sh("dd if=" + Quote(changed) + " bs=512 skip=28000 count=8000 status=none | cmp - " +
                 Quote(Here("ours"))),
              0);

    // Unchanged: an increment of headers only.
    ASSERT_EQ(Sh(Arc("create " + Quote(base) + " " + Quote(Here("same.vbf")) + " --base " +
                     Quote(Here("b.vbf")))),
              0);
    // 64 KiB for a 64 MiB image leaves no room for data; the extract below must get all its
    // content from the base.
    EXPECT_LT(SizeOf(Here("same.vbf")), 64u * 1024);
    ASSERT_EQ(Sh(Arc("extract " + Quote(Here("same.vbf")) + " " + Quote(Here("same.img")))), 0);
    EXPECT_EQ(Sha256Of(Here("same.img")), Sha256Of(base));
}

// A damaged archive is reported by check and extract alike, with its code,
// and neither writes anything.
TEST_F(OrvArcTest, DamageIsReportedAndNothingIsWritten) {
    NeedFat();
    const std::string source = In("fat.img");
    std::string log;
    // Signed and uncompressed: a flipped data byte reaches the signature.
    // Named relative to the folder, so that copies follow their own parts.
    const std::string at = "cd " + Quote(m_tmp.path()) + " && ";
    ASSERT_EQ(Sh(at + Arc("create " + Quote(source) + " d.vbf --level 0 --sign --split 3145728")),
              0);
    ASSERT_EQ(Sh(at + Arc("create " + Quote(source) + " z.vbf --level 6")), 0);
    // The first block header lies right after the volume header; in d.vbf
    // its 64-byte bitmap and the data follow it raw.
    const uint64_t header = 1240 + 5200 + 16384;
    // Returns a shell command and runs nothing; the case loop runs it in its own copy of the
    // folder. printf turns octal escapes into bytes, so \377\377\377\177 becomes 0x7FFFFFFF when
    // read low byte first. Without conv=notrunc dd would cut the file after the written bytes.
    auto flip = [](const std::string& file, uint64_t offset, const std::string& bytes) {
        return "printf '" + bytes + "' | dd of=" + file + " bs=1 seek=" + std::to_string(offset) +
               " conv=notrunc status=none";
    };
    // `archive` is the file handed to the tool, while `damage` may hit another one, such as d.001
    // behind d.vbf. With a 95-byte block header and a 64-byte bitmap, the signed data case changes
    // byte 22824 + 95 + 64 + 10000 = 32983. The code is searched for as text, so "0x2002" accepts
    // 0x20020 to 0x2002F.
    struct Case {
        const char* name;
        const char* archive;
        std::string damage;  // shell run in the work folder
        const char* code;
    } cases[] = {
        {"volume magic", "d.vbf", flip("d.vbf", 0, "X"), "0x20025"},
        {"block header magic", "d.vbf", flip("d.vbf", header, "X"), "0x2001B"},
        {"signed data", "d.vbf", flip("d.vbf", header + 95 + 64 + 10000, "X"), "0x210A7"},
        {"bitmap stream length", "z.vbf", flip("z.vbf", header + 95, "\\377\\377\\377\\177"),
         "0x20025"},
        {"compressed data", "z.vbf", flip("z.vbf", header + 95 + 8 + 200, "XXXXXXXX"), "0x2002"},
        // The next part's name in the link block.
        {"link record", "d.vbf",
         "python3 -c \"d=open('d.vbf','rb').read(); f=open('d.vbf','r+b'); "
         "f.seek(d.rfind(b'd.001')); f.write(b'q'); f.close()\"",
         "0x20091"},
        {"other archive's part", "d.vbf", flip("d.001", 216, "X"), "0x20091"},
        {"last part cut short", "d.vbf", "truncate -s -1000 $(ls d.0* | tail -1)", "0x2001B"},
        {"middle part missing", "d.vbf", "rm d.001", "0x20091"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder with intact copies for each case, so that damage does not add up from one
        // case to the next.
        TempDir work;
        ASSERT_EQ(Sh("cp " + Quote(m_tmp.path()) + "/d.* " + Quote(m_tmp.path()) + "/z.vbf " +
                     Quote(work.path())),
                  0);
        ASSERT_EQ(Sh("cd " + Quote(work.path()) + " && " + c.damage, &log), 0) << log;
        // sha256sum prints names beside the sums, so the outer sum also changes when a file is
        // added, removed or renamed. It is taken after the damage, and `after` must equal it once
        // check and extract have run.
        const std::string sums = "cd " + Quote(work.path()) + " && sha256sum * | sha256sum";
        std::string before;
        ASSERT_EQ(plat::testing::RunShellStdout(sums, &before), 0);
        const std::string arc = c.archive;
        EXPECT_EQ(Sh("cd " + Quote(work.path()) + " && " + Arc("check " + arc), &log), 1);
        EXPECT_NE(log.find(c.code), std::string::npos) << log;
        EXPECT_EQ(
            Sh("cd " + Quote(work.path()) + " && " + Arc("extract " + arc + " out.img"), &log), 1);
        EXPECT_NE(log.find(c.code), std::string::npos) << log;
        EXPECT_FALSE(Exists(work / "out.img"));
        EXPECT_FALSE(Exists(work / "out.img.orv_arc-part"));
        std::string after;
        ASSERT_EQ(plat::testing::RunShellStdout(sums, &after), 0);
        EXPECT_EQ(after, before) << "a reader writes nothing";
    }
}

// An increment cut after each of its writes: the base never changes, and
// the cut increment either checks clean and extracts whole or fails check.
TEST_F(OrvArcTest, CutIncrementLeavesTheBaseAndFailsCheckOrIsWhole) {
    // 2 MiB of random bytes, 2 MiB of text and zeros up to 8 MiB. The change of 1 MiB starts at
    // byte 3,072,000 and stays inside the text half.
    ASSERT_EQ(Sh("cd " + Quote(m_tmp.path()) +
                 " && head -c 2097152 /dev/urandom > base.img && "
                 "seq 1 1000000 | head -c 2097152 >> base.img && truncate -s 8M base.img && "
                 "cp base.img changed.img && "
                 "head -c 1048576 /dev/urandom | dd of=changed.img bs=512 seek=6000 "
                 "conv=notrunc status=none"),
              0);
    ASSERT_EQ(Sh(Arc("create " + Quote(Here("base.img")) + " " + Quote(Here("b.vbf")) +
                     " --level 1 --split 4194304")),
              0);
    // The pattern takes in every part of the split base, so a write to b.001 would show as well as
    // one to b.vbf.
    const std::string baseSums = "cd " + Quote(m_tmp.path()) + " && cat b.* | sha256sum";
    std::string baseBefore;
    ASSERT_EQ(plat::testing::RunShellStdout(baseSums, &baseBefore), 0);
    const std::string changedSha = Sha256Of(Here("changed.img"));
    // `whole` is counted but not required, since a cut increment may be complete or refused. Only
    // `refused` has to be above zero at the end.
    int whole = 0;
    int refused = 0;
    int k = 1;
    // Run k is stopped after its k-th write and exits with 99. The first k that exits with 0 is
    // past the last write, and its finished increment is left for the checks behind the loop.
    for (;; ++k) {
        ASSERT_LT(k, 2000) << "the create never ends";
        SCOPED_TRACE(k);
        // Each run must start without an increment, or the files of the previous cut would be
        // taken for its own.
        Sh("rm -f " + Quote(m_tmp.path()) + "/i.* " + Quote(m_tmp.path()) + "/out.img");
        std::string log;
        const int rc = Sh(Quote(kTool) + " --cut-after " + std::to_string(k) + " create " +
                              Quote(Here("changed.img")) + " " + Quote(Here("i.vbf")) + " --base " +
                              Quote(Here("b.vbf")) + " --split 4194304",
                          &log);
        std::string baseAfter;
        ASSERT_EQ(plat::testing::RunShellStdout(baseSums, &baseAfter), 0);
        // Compared before the exit code is looked at, so the finished run is covered as well as
        // the cut ones.
        ASSERT_EQ(baseAfter, baseBefore) << "the base changed";
        if (rc == 0) {
            break;  // k is past the last write
        }
        ASSERT_EQ(rc, 99) << log;
        // The cut came before the first part had its name. There is nothing to check, and the run
        // counts as refused.
        if (!Exists(Here("i.vbf"))) {
            ++refused;
            continue;
        }
        // A clean check is a promise: the extract that follows must then succeed and match the
        // changed image. If check fails, extract must fail too and leave no output.
        const int check = Sh(Arc("check " + Quote(Here("i.vbf"))), &log);
        if (check == 0) {
            ASSERT_EQ(
                Sh(Arc("extract " + Quote(Here("i.vbf")) + " " + Quote(Here("out.img"))), &log), 0)
                << log;
            ASSERT_EQ(Sha256Of(Here("out.img")), changedSha);
            ++whole;
        } else {
            ASSERT_EQ(check, 1) << log;
            ++refused;
            EXPECT_NE(Sh(Arc("extract " + Quote(Here("i.vbf")) + " " + Quote(Here("out.img")))), 0);
            EXPECT_FALSE(Exists(Here("out.img")));
        }
    }
    // k ends on the first run that was not cut, so a value above 10 means that at least ten cut
    // points were tried.
    EXPECT_GT(k, 10);
    EXPECT_GT(refused, 0);
    // The finished increment is whole.
    ASSERT_EQ(Sh(Arc("extract " + Quote(Here("i.vbf")) + " " + Quote(Here("out.img")))), 0);
    EXPECT_EQ(Sha256Of(Here("out.img")), changedSha);
    (void)whole;
}

// What extract and map write appears whole or not at all, wherever the
// run is cut.
TEST_F(OrvArcTest, CutExtractAndMapLeaveNoPartialOutput) {
    ASSERT_EQ(Sh("cd " + Quote(m_tmp.path()) +
                 " && head -c 3000000 /dev/urandom > src.img && truncate -s 6M src.img"),
              0);
    ASSERT_EQ(Sh(Arc("create " + Quote(Here("src.img")) + " " + Quote(Here("a.vbf")) +
                     " --level 1 --split 3145728")),
              0);
    const std::string archiveSums = "cd " + Quote(m_tmp.path()) + " && cat a.* | sha256sum";
    std::string before;
    ASSERT_EQ(plat::testing::RunShellStdout(archiveSums, &before), 0);
    const std::string sha = Sha256Of(Here("src.img"));
    for (const char* command : {"extract", "map"}) {
        SCOPED_TRACE(command);
        const std::string out = Here(std::string(command) + ".out");
        int k = 1;
        for (;; ++k) {
            ASSERT_LT(k, 500);
            // The star stands outside the quotes so that the shell expands it, and leftovers whose
            // names begin with the output's name go too.
            Sh("rm -f " + Quote(out) + "*");
            const int rc = Sh(Quote(kTool) + " --cut-after " + std::to_string(k) + " " + command +
                              " " + Quote(Here("a.vbf")) + " " + Quote(out));
            if (rc == 0) {
                break;
            }
            ASSERT_EQ(rc, 99) << k;
            // Only the final name must be absent after a cut. A working file under another name
            // may remain, and the next round removes it.
            ASSERT_FALSE(Exists(out)) << "cut after write " << k;
        }
        // Without this, a command that finished on the first run would pass with no cut tried at
        // all.
        EXPECT_GT(k, 1);
        ASSERT_TRUE(Exists(out));
        if (std::string(command) == "extract") {
            EXPECT_EQ(Sha256Of(out), sha);
        } else {
            // A map has no checksum to compare with, so it is proved by use: 12288 sectors of 512
            // bytes are the whole 6 MiB image, read through the map and compared with the source.
            EXPECT_EQ(Sh(Arc("read " + Quote(Here("a.vbf")) + " 0 12288 --map " + Quote(out) +
                             " | cmp - " + Quote(Here("src.img")))),
                      0);
        }
    }
    std::string after;
    ASSERT_EQ(plat::testing::RunShellStdout(archiveSums, &after), 0);
    EXPECT_EQ(after, before) << "readers write nothing";
}

TEST_F(OrvArcTest, BadArgumentsAreRefusedBeforeAnyWrite) {
    const std::string src = Here("src.img");
    ASSERT_EQ(Sh("truncate -s 1M " + Quote(src)), 0);
    const std::string a = Quote(src) + " " + Quote(Here("a.vbf"));
    // Several values sit just past a limit: level 11 after 10, a password of 14 bytes after 13,
    // and a split of 4194305 bytes after the 4194304 used above. Others lack an argument, name an
    // unknown command, or give an option to a command that does not take it.
    const std::string cases[] = {
        "create " + a + " --password 12345678901234",
        "create " + a + " --password ''",
        "create " + a + " --level 11",
        "create " + a + " --level x",
        "create " + a + " --split 1000000",
        "create " + a + " --split 4194305",
        "create " + a + " --map x",
        "create " + Quote(src),
        "--cut-after 0 create " + a,
        "frobnicate " + a,
        "",
        "read " + Quote(Here("a.vbf")) + " 0",
    };
    for (const std::string& c : cases) {
        SCOPED_TRACE(c);
        std::string log;
        EXPECT_EQ(Sh(Arc(c), &log), 1);
        EXPECT_NE(log.find("0x210A6"), std::string::npos) << log;
        // No case may create a.vbf, so the file is absent at the start of each one and its absence
        // afterwards means something every time.
        EXPECT_FALSE(Exists(Here("a.vbf")));
    }
    // An increment written over its own base is refused before the base is
    // touched.
    const std::string b = Here("b.vbf");
    ASSERT_EQ(Sh(Arc("create " + Quote(src) + " " + Quote(b))), 0);
    const std::string sha = Sha256Of(b);
    // b.vbf is the base itself. b.img does not exist, but it shares the stem from which part names
    // are formed, so its later parts would be called b.001 and so on, like those of the base.
    for (const char* target : {"b.vbf", "b.img"}) {
        SCOPED_TRACE(target);
        std::string log;
        EXPECT_EQ(
            Sh(Arc("create " + Quote(src) + " " + Quote(Here(target)) + " --base " + Quote(b)),
               &log),
            1);
        EXPECT_NE(log.find("0x2002F"), std::string::npos) << log;
        // The error code alone would not show that the refusal came in time; the checksum proves
        // that the base was not written first.
        EXPECT_EQ(Sha256Of(b), sha);
        EXPECT_FALSE(Exists(Here("b.img")));
    }
    // A password of exactly 13 bytes is taken.
    EXPECT_EQ(Sh(Arc("create " + a + " --password 1234567890123")), 0);
    EXPECT_EQ(Sh(Arc("check " + Quote(Here("a.vbf")) + " --password 1234567890123")), 0);
}

}  // namespace
