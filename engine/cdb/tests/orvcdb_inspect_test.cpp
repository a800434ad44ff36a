// orvcdb's inspect commands run as a user runs them: info, ls and extract of
// xorriso images checked against osirrox, and the drives of a simulated Mac.
#include <gtest/gtest.h>

#include <string>

#include "inspect_support.h"
#include "testing/tools.h"

namespace {

using inspect::Digests;
using plat::testing::Quote;
using plat::testing::ReadFile;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;
using plat::testing::WriteFile;

class OrvCdbInspect : public ::testing::Test {
protected:
    int Run(const std::string& arguments, std::string* out) {
        return RunShell(
            "SIMMAC_ROOT=" + Quote(m_dir.path()) + " " + Quote(ORVCDB_TOOL) + " " + arguments, out);
    }
    // For output that is compared whole or parsed for a block number, where a stray message on
    // standard error would spoil the result.
    int Stdout(const std::string& arguments, std::string* out) {
        return RunShellStdout(
            "SIMMAC_ROOT=" + Quote(m_dir.path()) + " " + Quote(ORVCDB_TOOL) + " " + arguments, out);
    }
    // Builds the tree and an image of it. options goes to the shell unquoted, so it may carry
    // several switches and quotes of its own. The path is the same on every call, so a second
    // image replaces the first, and the tree stays behind for tests that compare against it.
    std::string MakeImage(const std::string& options) {
        const std::string tree = m_dir / "tree";
        RunShell("mkdir -p " + Quote(tree + "/sub/deeper"));
        // The sizes cover the block edges: 5000 ends inside its third block, 4096 fills exactly
        // two, one file is empty and one lies two folders down. The second argument tells the
        // contents apart, and the same pair of arguments gives the same bytes again.
        EXPECT_TRUE(WriteFile(tree + "/f5000.bin", inspect::Bytes(5000, 1)));
        EXPECT_TRUE(WriteFile(tree + "/f4096.bin", inspect::Bytes(4096, 2)));
        EXPECT_TRUE(WriteFile(tree + "/empty.txt", ""));
        EXPECT_TRUE(WriteFile(tree + "/sub/deeper/big.dat", inspect::Bytes(70000, 3)));
        EXPECT_TRUE(WriteFile(tree + "/boot.img", inspect::Bytes(2048, 4)));
        const std::string iso = m_dir / "image.iso";
        std::string log;
        EXPECT_EQ(RunShell("xorriso -as mkisofs -quiet " + options + " -o " + Quote(iso) + " " +
                               Quote(tree) + " 2>&1",
                           &log),
                  0)
            << log;
        return iso;
    }

    // Serves as the simulated Mac's root and as scratch space at once: the drives live in optical/
    // below it, everything else lies beside that.
    plat::testing::TempDir m_dir;
};

TEST_F(OrvCdbInspect, InfoOfImages) {
    ORV_REQUIRE_TOOL("xorriso");
    const std::string iso = MakeImage("-R -J -b boot.img -no-emul-boot");
    std::string out;
    ASSERT_EQ(Stdout("info " + Quote(iso), &out), 0) << out;
    // Each switch given to xorriso shows up as a count: -J adds the supplementary descriptor, -b
    // the boot record.
    EXPECT_EQ(out, "primary 1\nsupplementary 1\nudf 0\nboot record 1\n");
    EXPECT_EQ(Run("info " + Quote(m_dir / "missing.iso"), &out), 1);
    EXPECT_NE(out.find("status 2"), std::string::npos) << out;
    // No argument at all, a drive 0 where drives count from 1, a track that isn't a number, and a
    // drive without its track: all are errors of usage, status 2, unlike the missing image above,
    // which gives 1.
    for (const char* bad :
         {"info", "info --drive 0 --track 1", "info --drive 1 --track x", "info --drive 1"}) {
        EXPECT_EQ(Run(bad, &out), 2) << bad;
    }
}

TEST_F(OrvCdbInspect, InfoOfADiscTrack) {
    ORV_REQUIRE_TOOL("xorriso");
    inspect::Insert(m_dir.path(), 1, "cd-rom",
                    MakeImage("-R -J -b boot.img -no-emul-boot -V 'MY DISC'"));
    inspect::Insert(m_dir.path(), 2, "none");
    std::string out;
    ASSERT_EQ(Stdout("info --drive 1 --track 1", &out), 0) << out;
    // The space in the name given to -V comes back as an underscore, which shows that the
    // identifier is read from the disc's descriptor.
    EXPECT_EQ(out, "primary 1\nsupplementary 1\nudf 0\nboot record 1\nvolume identifier MY_DISC\n");
    // A track that isn't there and a drive without a medium both exit with 1; the status in the
    // message tells them apart, so both are checked.
    EXPECT_EQ(Run("info --drive 1 --track 2", &out), 1);
    EXPECT_NE(out.find("status 22"), std::string::npos) << out;
    EXPECT_EQ(Run("info --drive 2 --track 1", &out), 1);
    EXPECT_NE(out.find("status 28"), std::string::npos) << out;
}

// ls shows the Joliet names with their sizes; extract of each equals what
// osirrox extracts, through either tree.
TEST_F(OrvCdbInspect, ListAndExtractAgreeWithOsirrox) {
    ORV_REQUIRE_TOOL("xorriso", "osirrox");
    for (const char* options : {"-R -J", "-R"}) {
        SCOPED_TRACE(options);
        // Both folders are left from the round before. MakeImage builds the tree again, and ref
        // must hold only what this image gives.
        RunShell("rm -rf " + Quote(m_dir / "tree") + " " + Quote(m_dir / "ref"));
        const std::string iso = MakeImage(options);
        const bool joliet = std::string(options).find("-J") != std::string::npos;
        std::string out;
        ASSERT_EQ(Stdout("ls " + Quote(iso), &out), 0) << out;
        // Without Joliet the tool lists the plain ISO 9660 names in upper case, although -R has
        // stored the original names in the image as well.
        const std::string want =
            joliet ? "boot.img 2048\nempty.txt 0\nf4096.bin 4096\nf5000.bin 5000\nsub/\n"
                     "sub/deeper/\nsub/deeper/big.dat 70000\n"
                   : "BOOT.IMG 2048\nEMPTY.TXT 0\nF4096.BIN 4096\nF5000.BIN 5000\nSUB/\n"
                     "SUB/DEEPER/\nSUB/DEEPER/BIG.DAT 70000\n";
        std::string sorted;
        // The order in which ls prints isn't part of the test, so the lines are sorted by byte
        // value, the order in which want is written.
        RunShellStdout("printf '%s' " + Quote(out) + " | LC_ALL=C sort", &sorted);
        EXPECT_EQ(sorted, want);

        const std::string ref = m_dir / "ref";
        ASSERT_EQ(RunShell("osirrox -indev " + Quote(iso) + " -extract / " + Quote(ref), &out), 0)
            << out;
        // The paths are in lower case for both images, so on the second one the lookup has to find
        // F5000.BIN under f5000.bin.
        for (const char* path : {"f5000.bin", "f4096.bin", "empty.txt", "sub/deeper/big.dat"}) {
            // One target serves all four files. As 5000 bytes are followed by 4096 and then by
            // none, an extract that left the old tail in place would be caught.
            const std::string target = m_dir / "extracted";
            ASSERT_EQ(Run("extract " + Quote(iso) + " " + path + " " + Quote(target), &out), 0)
                << path << ": " << out;
            EXPECT_TRUE(ReadFile(target) == ReadFile(ref + "/" + path)) << path;
        }
        EXPECT_EQ(Run("extract " + Quote(iso) + " sub/none " + Quote(m_dir / "x"), &out), 1);
        // A folder is refused just like a name that doesn't exist.
        EXPECT_EQ(Run("extract " + Quote(iso) + " sub " + Quote(m_dir / "x"), &out), 1);
    }
}

// Joliet names of characters beyond 16 bits (stored as pairs of units):
// ls shows them as the UTF-8 they were given, extract finds a file by them,
// in images xorriso writes and in our own, which xorriso and 7-Zip read
// back by those names; a name cut to Joliet's length never keeps half a
// pair.
TEST_F(OrvCdbInspect, NamesBeyondSixteenBits) {
    ORV_REQUIRE_TOOL("xorriso", "7zz");
    // Each name holds a character of four UTF-8 bytes, which UTF-16 stores as two units. The
    // second also has one of two bytes, which takes a single unit.
    const std::string smile = "\xF0\x9F\x98\x82 smile.txt";
    const std::string tea = "caf\xC3\xA9\xF0\x9F\x8D\xB5.txt";
    const std::string folder = "\xF0\x9F\x93\x81 folder";
    const std::string tree = m_dir / "tree";
    ASSERT_EQ(RunShell("mkdir -p " + Quote(tree + "/" + folder)), 0);
    ASSERT_TRUE(WriteFile(tree + "/" + smile, inspect::Bytes(3000, 5)));
    ASSERT_TRUE(WriteFile(tree + "/" + folder + "/" + tea, inspect::Bytes(70000, 6)));
    // In byte order, to match the sorted listing: the first three names begin with F0 9F 93 and
    // the last with F0 9F 98, so the folder comes before the smile.
    const std::string want =
        "" + folder + "/\n" + folder + "/" + tea + " 70000\n" + smile + " 3000\n";
    const std::string theirs = m_dir / "theirs.iso";
    const std::string ours = m_dir / "ours.iso";
    std::string out;
    // -joliet-utf16 makes xorriso store such names as pairs of units; plain Joliet names are
    // limited to 16-bit characters.
    ASSERT_EQ(RunShell("xorriso -as mkisofs -quiet -J -joliet-utf16 -o " + Quote(theirs) + " " +
                           Quote(tree) + " 2>&1",
                       &out),
              0)
        << out;
    ASSERT_EQ(Run("mkimage --joliet " + Quote(tree) + " " + Quote(ours), &out), 0) << out;
    for (const std::string& iso : {theirs, ours}) {
        SCOPED_TRACE(iso);
        ASSERT_EQ(Stdout("ls " + Quote(iso), &out), 0) << out;
        std::string sorted;
        RunShellStdout("printf '%s' " + Quote(out) + " | LC_ALL=C sort", &sorted);
        EXPECT_EQ(sorted, want);
        const std::string target = m_dir / "extracted";
        // The path is quoted here because the folder's name contains a space.
        ASSERT_EQ(
            Run("extract " + Quote(iso) + " " + Quote(folder + "/" + tea) + " " + Quote(target),
                &out),
            0)
            << out;
        EXPECT_TRUE(ReadFile(target) == inspect::Bytes(70000, 6));
    }
    ASSERT_EQ(RunShellStdout("xorriso -indev " + Quote(ours) + " -find / 2>/dev/null", &out), 0);
    for (const std::string& name : {smile, folder + "/" + tea}) {
        // xorriso prints every path between single quotes. Searching with both quotes means that a
        // shortened or longer name doesn't match.
        EXPECT_NE(out.find("'/" + name + "'"), std::string::npos) << name << out;
    }
    ASSERT_EQ(RunShell("7zz t " + Quote(ours), &out), 0) << out;

    // 106 units and a pair: the pair goes whole.
    RunShell("rm -rf " + Quote(tree) + " " + Quote(ours));
    // The name is 108 units long: 106 letters and a pair. Cutting off one unit would leave 107,
    // ending in half a character, so the expected name is the 106 letters alone.
    const std::string longName = std::string(106, 'n') + "\xF0\x9F\x98\x82";
    ASSERT_EQ(RunShell("mkdir -p " + Quote(tree + "/" + longName)), 0);
    ASSERT_EQ(Run("mkimage --joliet " + Quote(tree) + " " + Quote(ours), &out), 0) << out;
    ASSERT_EQ(Stdout("ls " + Quote(ours), &out), 0) << out;
    EXPECT_EQ(out, std::string(106, 'n') + "/\n");
}

TEST_F(OrvCdbInspect, DrivesOfTheSimulatedMac) {
    std::string out;
    // A Mac without drives is not an error: the list is empty and the status 0.
    ASSERT_EQ(Stdout("drives", &out), 0) << out;
    EXPECT_EQ(out, "");
    inspect::Insert(m_dir.path(), 1, "cd-r");
    inspect::Insert(m_dir.path(), 2, "none");
    ASSERT_EQ(Stdout("drives", &out), 0) << out;
    EXPECT_NE(out.find("1: SIMMAC"), std::string::npos) << out;
    EXPECT_NE(out.find("CD-R, blank"), std::string::npos) << out;
    // A drive is listed even when there is nothing in it.
    EXPECT_NE(out.find("2: "), std::string::npos) << out;
    EXPECT_NE(out.find("no medium"), std::string::npos) << out;
    EXPECT_EQ(Run("drives extra", &out), 2);
}

// Sessions appended to a blank CD-R: each holds the files of those before
// it where they stand and its own; all read back from the disc with their
// bytes.
TEST_F(OrvCdbInspect, AppendedSessionsListEverySessionsFiles) {
    ORV_REQUIRE_TOOL("xorriso", "osirrox");
    const std::string one = m_dir / "one";
    const std::string two = m_dir / "two";
    // docs exists in both folders, so the second session has to merge its own files into a folder
    // that the first one brought.
    RunShell("mkdir -p " + Quote(one + "/docs") + " " + Quote(two + "/more") + " " +
             Quote(two + "/docs"));
    ASSERT_TRUE(WriteFile(one + "/a.txt", "first session\n"));
    ASSERT_TRUE(WriteFile(one + "/docs/b.bin", inspect::Bytes(5000, 5)));
    ASSERT_TRUE(WriteFile(two + "/c.txt", "second session\n"));
    ASSERT_TRUE(WriteFile(two + "/more/d.bin", inspect::Bytes(70000, 6)));
    ASSERT_TRUE(WriteFile(two + "/docs/e.bin", inspect::Bytes(4096, 7)));
    inspect::Insert(m_dir.path(), 1, "cd-r");
    const std::string disc = m_dir / "optical/drive1.iso";

    std::string out;
    ASSERT_EQ(Stdout("append 1 " + Quote(one), &out), 0) << out;
    EXPECT_EQ(out.rfind("session of ", 0), 0u) << out;
    ASSERT_EQ(Stdout("append 1 " + Quote(two), &out), 0) << out;
    // The tool reports where the session starts, and that block is needed to open it below. The
    // text searched for is 18 characters long, hence the + 18, and stoi stops at the first
    // character that isn't a digit.
    const size_t at = out.find(" written at block ");
    ASSERT_NE(at, std::string::npos) << out;
    const std::string second = std::to_string(std::stoi(out.substr(at + 18)));
    // Block 0 would mean that the session had been written over the first one.
    EXPECT_NE(second, "0");

    ASSERT_EQ(RunShellStdout("xorriso -abort_on FAILURE -load sbsector " + second + " -indev " +
                                 Quote(disc) + " -find / 2>/dev/null",
                             &out),
              0)
        << out;
    // The second session's tree lists the files of both folders, with docs holding one from each.
    EXPECT_EQ(out,
              "'/'\n'/a.txt'\n'/c.txt'\n'/docs'\n'/docs/b.bin'\n'/docs/e.bin'\n'/more'\n"
              "'/more/d.bin'\n");
    const std::string back = m_dir / "back";
    ASSERT_EQ(RunShell("osirrox -load sbsector " + second + " -indev " + Quote(disc) +
                           " -extract / " + Quote(back),
                       &out),
              0)
        << out;
    // The expected result is made by copying both folders into one, in the order in which they
    // were burnt.
    RunShell("mkdir -p " + Quote(m_dir / "both") + " && cp -r " + Quote(one) + "/. " + Quote(two) +
             "/. " + Quote(m_dir / "both"));
    EXPECT_EQ(Digests(back), Digests(m_dir / "both"));
    // The second track's descriptors, read through the disc's table of
    // contents.
    ASSERT_EQ(Stdout("info --drive 1 --track 2", &out), 0) << out;
    // Only the beginning is compared, since the volume identifier line follows the counts.
    EXPECT_EQ(out.rfind("primary 1\nsupplementary 1\nudf 0\nboot record 0\n", 0), 0u) << out;
    // The first session still reads as it was.
    ASSERT_EQ(RunShellStdout(
                  "xorriso -abort_on FAILURE -indev " + Quote(disc) + " -find / 2>/dev/null", &out),
              0);
    // Read without -load, the disc gives the first session, which must not show any file added
    // later.
    EXPECT_EQ(out, "'/'\n'/a.txt'\n'/docs'\n'/docs/b.bin'\n");

    // A third session reaches the files of both before it, and replaces
    // the one it brings again.
    const std::string three = m_dir / "three";
    RunShell("mkdir -p " + Quote(three + "/docs"));
    // The same path as in the first session, but 9 bytes in place of 5000, so a tree that still
    // pointed to the old file would give another digest.
    ASSERT_TRUE(WriteFile(three + "/docs/b.bin", "replaced\n"));
    ASSERT_TRUE(WriteFile(three + "/f.txt", "third session\n"));
    ASSERT_EQ(Stdout("append 1 " + Quote(three), &out), 0) << out;
    const size_t at3 = out.find(" written at block ");
    ASSERT_NE(at3, std::string::npos) << out;
    const std::string third = std::to_string(std::stoi(out.substr(at3 + 18)));
    RunShell("rm -rf " + Quote(back) + " && osirrox -load sbsector " + third + " -indev " +
                 Quote(disc) + " -extract / " + Quote(back),
             &out);
    // Copied last, so that docs/b.bin replaces the older one, just as the newest session does on
    // the disc.
    RunShell("cp -r " + Quote(three) + "/. " + Quote(m_dir / "both"));
    EXPECT_EQ(Digests(back), Digests(m_dir / "both"));
    ASSERT_EQ(Stdout("info --drive 1 --track 0", &out), 2);  // tracks count from 1
}

// A tool image burnt with --multi, then a folder appended: the second
// session lists the files of both, whose bytes read back from the disc, on
// each medium that takes sessions.
TEST_F(OrvCdbInspect, BurnMultiThenAppend) {
    ORV_REQUIRE_TOOL("xorriso", "osirrox");
    // Without -b, boot.img is an ordinary file here and has to turn up in the listing like the
    // others.
    const std::string iso = MakeImage("-R -J");
    const std::string two = m_dir / "two";
    // The same folders as in the image, so more.bin has to end up beside big.dat.
    RunShell("mkdir -p " + Quote(two + "/sub/deeper"));
    ASSERT_TRUE(WriteFile(two + "/added.txt", "appended\n"));
    ASSERT_TRUE(WriteFile(two + "/sub/deeper/more.bin", inspect::Bytes(9000, 8)));
    for (const char* kind : {"cd-r", "dvd+r", "bd-r"}) {
        SCOPED_TRACE(kind);
        inspect::Insert(m_dir.path(), 1, kind);
        const std::string disc = m_dir / "optical/drive1.iso";
        std::string out;
        // --multi leaves the disc open for another session; a plain burn closes it, and the append
        // would be refused.
        ASSERT_EQ(Run("burn 1 " + Quote(iso) + " --multi", &out), 0) << out;
        ASSERT_EQ(Stdout("append 1 " + Quote(two), &out), 0) << out;
        const size_t at = out.find(" written at block ");
        ASSERT_NE(at, std::string::npos) << out;
        const std::string second = std::to_string(std::stoi(out.substr(at + 18)));
        ASSERT_EQ(RunShellStdout("xorriso -abort_on FAILURE -load sbsector " + second + " -indev " +
                                     Quote(disc) + " -find / -type f 2>/dev/null | LC_ALL=C sort",
                                 &out),
                  0)
            << out;
        // -type f leaves out the folders. The first five files come from both sources, and
        // sub/deeper holds one file from each.
        EXPECT_EQ(out,
                  "'/added.txt'\n'/boot.img'\n'/empty.txt'\n'/f4096.bin'\n'/f5000.bin'\n"
                  "'/sub/deeper/big.dat'\n'/sub/deeper/more.bin'\n");
        const std::string back = m_dir / "back";
        // Both folders are filled again for each medium, so what is left from the last one has to
        // go first.
        RunShell("rm -rf " + Quote(back) + " " + Quote(m_dir / "both"));
        ASSERT_EQ(RunShell("osirrox -load sbsector " + second + " -indev " + Quote(disc) +
                               " -extract / " + Quote(back),
                           &out),
                  0)
            << out;
        RunShell("mkdir -p " + Quote(m_dir / "both") + " && cp -r " + Quote(m_dir / "tree") +
                 "/. " + Quote(two) + "/. " + Quote(m_dir / "both"));
        EXPECT_EQ(Digests(back), Digests(m_dir / "both"));
    }
}

// A disc without a Joliet tree gets its next session in ISO 9660 names.
TEST_F(OrvCdbInspect, AppendOverAnIsoOnlySession) {
    ORV_REQUIRE_TOOL("xorriso");
    // No options, hence neither Joliet nor Rock Ridge: the image has only its ISO 9660 names.
    const std::string iso = MakeImage("");
    const std::string two = m_dir / "two";
    RunShell("mkdir -p " + Quote(two));
    ASSERT_TRUE(WriteFile(two + "/added.txt", "appended\n"));
    inspect::Insert(m_dir.path(), 1, "cd-r");
    std::string out;
    ASSERT_EQ(Run("burn 1 " + Quote(iso) + " --multi", &out), 0) << out;
    ASSERT_EQ(Stdout("append 1 " + Quote(two), &out), 0) << out;
    const size_t at = out.find(" written at block ");
    ASSERT_NE(at, std::string::npos) << out;
    ASSERT_EQ(RunShellStdout("xorriso -abort_on FAILURE -load sbsector " +
                                 std::to_string(std::stoi(out.substr(at + 18))) + " -indev " +
                                 Quote(m_dir / "optical/drive1.iso") +
                                 " -find / -type f 2>/dev/null | LC_ALL=C sort",
                             &out),
              0);
    // The appended file takes the form of the names already on the disc: added.txt is stored as
    // ADDED.TXT.
    EXPECT_EQ(out,
              "'/ADDED.TXT'\n'/BOOT.IMG'\n'/EMPTY.TXT'\n'/F4096.BIN'\n'/F5000.BIN'\n"
              "'/SUB/DEEPER/BIG.DAT'\n");
}

// Refusals leave every file of the drive as it was.
TEST_F(OrvCdbInspect, AppendRefusals) {
    ORV_REQUIRE_TOOL("xorriso");
    const std::string iso = MakeImage("-R");
    // One drive for each reason to refuse: a pressed disc is closed, the second drive is empty,
    // and the blank CD-R is too small for the large folder.
    inspect::Insert(m_dir.path(), 1, "cd-rom", iso);
    inspect::Insert(m_dir.path(), 2, "none");
    inspect::Insert(m_dir.path(), 3, "cd-r");
    // More than a CD-R holds, sparse.
    const std::string huge = m_dir / "huge";
    RunShell("mkdir -p " + Quote(huge) + " && truncate -s 900M " + Quote(huge + "/huge.bin"));
    const std::string tree = m_dir / "tree";
    std::string before;
    // The drives' lock files come and go with every process.
    const std::string hashes =
        "cd " + Quote(m_dir / "optical") + " && sha256sum $(ls | grep -v '[.]lock$')";
    // The shell lists the folder again on each run, so a file added or removed changes the result
    // as much as a changed one does.
    RunShellStdout(hashes, &before);
    std::string out;
    EXPECT_EQ(Run("append 1 " + Quote(tree), &out), 1) << out;  // pressed: closed
    EXPECT_NE(out.find("closed"), std::string::npos) << out;
    EXPECT_EQ(Run("append 2 " + Quote(tree), &out), 1) << out;  // no medium
    EXPECT_EQ(Run("append 3 " + Quote(huge), &out), 1) << out;
    EXPECT_NE(out.find("status 27"), std::string::npos) << out;
    // A folder that doesn't exist counts as a wrong argument, status 2, and so do drive 0 and a
    // missing folder argument. Status 1 is kept for what the drive or the size of the data
    // prevents.
    EXPECT_EQ(Run("append 1 " + Quote(m_dir / "missing"), &out), 2) << out;
    EXPECT_EQ(Run("append 0 " + Quote(tree), &out), 2) << out;
    EXPECT_EQ(Run("append 1", &out), 2) << out;
    std::string after;
    // Compared once after all the refusals, so a difference doesn't tell which of them caused it.
    RunShellStdout(hashes, &after);
    EXPECT_EQ(after, before);
}

}  // namespace
