// orvcdb mkimage over one tree (nested and empty folders, files around the
// block size and one of 20 MiB, long and non-ASCII names, two names that
// reduce alike), each image checked by the tools people read discs with.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "inspect_support.h"
#include "testing/tools.h"

namespace {

using inspect::Bytes;
using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;

// At 81 characters this also exceeds the 64 that Joliet nominally allows, yet the Joliet test
// expects to find it whole in the listing.
const char kLongName[] =
    "A long file name that runs well past what ISO 9660 level two allows for names.txt";
// UTF-8 bytes of Latin letters with marks, then Cyrillic. The literal is split after \xAF and \xB8
// because a hex escape takes in every hex digit that follows: without the breaks, the "c" and the
// "d" would be read as part of the escapes.
const char kUnicodeName[] =
    "\xC3\x9Cn\xC3\xAF"
    "c\xC3\xB8"
    "d\xC3\xA9 \xD1\x84\xD0\xB0\xD0\xB9\xD0\xBB.txt";

// The folder of path must exist already, as the stream creates only the file. Binary mode keeps
// the bytes as given, and an empty string still yields an empty file.
void Put(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary);
    out << data;
}

// "path sha256" of every file below dir, sorted.
std::string Digests(const std::string& dir) {
    // Running find inside dir makes the paths relative, so the digests of a source tree and of an
    // extracted copy can be compared as strings. The NUL separators keep names with spaces whole,
    // and LC_ALL=C fixes the order whatever the locale. With no files, -r keeps sha256sum from
    // running on its standard input. Folders don't appear here, so an empty one that got lost has
    // to be checked for separately.
    std::string out;
    RunShellStdout("cd " + Quote(dir) +
                       " && find . -type f -print0 | LC_ALL=C sort -z | xargs -0 -r sha256sum",
                   &out);
    return out;
}

// The source tree is built once and shared by the tests of the suite, which only read it. Images
// and extra folders go beside it in the same temporary folder, under a name of their own for each
// test, so that no test picks up the output of another.
class OrvCdb : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        temp_ = new plat::testing::TempDir();
        src_ = *temp_ / "src";
        mkdir(src_.c_str(), 0755);
        // Parents come before their children, as mkdir makes one level at a time. With the root
        // these five make the six folders the UDF test counts.
        for (const char* d :
             {"empty", "nested", "nested/deeper", "nested/deeper/deepest", "boot"}) {
            mkdir((src_ + "/" + d).c_str(), 0755);
        }
        // These are 14 files, the number the UDF test expects; with the five folders they make the
        // 19 entries of the plain ISO test. A file added here changes both. The sizes 2047, 2048
        // and 2049 lie on either side of a 2048-byte block, and 4097 is one byte over two blocks.
        const std::vector<std::pair<std::string, size_t>> files = {
            {"zero.bin", 0},          {"one.bin", 1},         {"b2047.bin", 2047},
            {"b2048.bin", 2048},      {"b2049.bin", 2049},    {"b5000.bin", 5000},
            {"big.bin", 20 << 20},    {kLongName, 300},       {kUnicodeName, 77},
            {"a b.txt", 11},          {"a+b.txt", 12},        {"nested/deeper/deepest/leaf.txt", 1},
            {"nested/mid.dat", 4097}, {"boot/boot.img", 8192}};
        uint32_t seed = 1;
        for (const auto& [name, size] : files) {
            Put(src_ + "/" + name, Bytes(size, seed++));
        }
        // Modes that differ from the usual defaults, so that the Rock Ridge test can tell a
        // recorded mode from one made up by the tool. chmod sets them exactly, whereas the mode
        // given to mkdir is cut by the umask.
        chmod((src_ + "/big.bin").c_str(), 0640);
        chmod((src_ + "/nested").c_str(), 0750);
    }
    static void TearDownTestSuite() {
        delete temp_;
        temp_ = nullptr;
    }

    // Runs the tool; its exit status.
    static int Make(const std::string& options, const std::string& out,
                    std::string* output = nullptr) {
        // The options go in unquoted so that the shell splits them into words; the two paths are
        // quoted and stay single arguments. Options therefore can't hold a value with spaces.
        return RunShell(
            std::string(ORVCDB_TOOL) + " mkimage " + options + " " + Quote(src_) + " " + Quote(out),
            output);
    }

    // Static because SetUpTestSuite fills them before any test object exists. The folder is held
    // by pointer so that its lifetime runs from set-up to tear-down of the suite and not to the
    // end of the program.
    static plat::testing::TempDir* temp_;
    static std::string src_;
};

plat::testing::TempDir* OrvCdb::temp_ = nullptr;
std::string OrvCdb::src_;

// True for folders as well as files. Any failure of stat counts as absent, and a link is judged by
// its target.
bool Exists(const std::string& path) {
    struct stat st = {};
    return stat(path.c_str(), &st) == 0;
}

// One image is read in three ways: xorriso lists paths and modes, osirrox extracts the tree for
// comparison by digest, and isoinfo gives the volume data, the Rock Ridge names and the bare ISO
// 9660 identifiers.
TEST_F(OrvCdb, RockRidgeKeepsEveryNameAndByte) {
    const std::string missing = plat::testing::MissingTool({"xorriso", "osirrox", "isoinfo"});
    if (!missing.empty()) {
        ORV_TOOL_MISSING(missing + " is not installed");
    }
    const std::string img = *temp_ / "rr.iso";
    std::string output;
    ASSERT_EQ(Make("--rock-ridge --volume-id ORV_RR_TEST", img, &output), 0) << output;

    std::string listing;
    ASSERT_EQ(RunShell("xorriso -indev " + Quote(img) + " -find / -exec lsdl", &listing), 0)
        << listing;
    for (const std::string& name : std::vector<std::string>{
             "/empty", "/nested/deeper/deepest/leaf.txt", "/big.bin", "/zero.bin", "/a b.txt",
             "/a+b.txt", std::string("/") + kLongName, std::string("/") + kUnicodeName}) {
        // The quotes around the path make this a match of the whole path: a name cut short or
        // moved to another folder would not be found.
        EXPECT_NE(listing.find("'" + name + "'"), std::string::npos) << name << "\n" << listing;
    }

    // The PX entries carry the modes of the sources.
    for (const char* name : {"big.bin", "nested"}) {
        std::string mode;
        RunShellStdout("stat -c %A " + Quote(src_ + "/" + name), &mode);
        // Cuts the newline that stat prints after the ten mode characters. For big.bin with 0640
        // this leaves "-rw-r-----", for nested with 0750 "drwxr-x---".
        mode.resize(10);
        EXPECT_NE(listing.find(mode + " "), std::string::npos) << name << " " << mode;
        const size_t at = listing.find(std::string("'/") + name + "'");
        ASSERT_NE(at, std::string::npos);
        // Steps back from the path to the start of its line, where the mode stands. If the match
        // is on the first line, rfind gives npos, and npos + 1 wraps to 0, which is again the
        // start of the line.
        const size_t line = listing.rfind('\n', at);
        EXPECT_EQ(listing.substr(line + 1, 10), mode) << name;
    }

    const std::string out = *temp_ / "rr-out";
    ASSERT_EQ(RunShell("osirrox -indev " + Quote(img) + " -extract / " + Quote(out), &output), 0)
        << output;
    EXPECT_EQ(Digests(out), Digests(src_));
    EXPECT_TRUE(Exists(out + "/empty"));
    // Entries can't be removed from a folder without write permission, and extraction may bring
    // such modes along, so the owner's write bit is set first.
    RunShell("chmod -R u+w " + Quote(out) + " && rm -rf " + Quote(out));

    std::string info;
    ASSERT_EQ(RunShellStdout("isoinfo -d -i " + Quote(img), &info), 0);
    EXPECT_NE(info.find("Volume id: ORV_RR_TEST"), std::string::npos) << info;
    EXPECT_NE(info.find("Rock Ridge signatures version 1 found"), std::string::npos) << info;
    ASSERT_EQ(RunShellStdout("isoinfo -l -R -i " + Quote(img), &info), 0);
    // Every name of the tree once, "." and ".." aside.
    std::map<std::string, int> names;
    std::istringstream lines(info);
    for (std::string line; std::getline(lines, line);) {
        // Only entry lines have the bracket; folder headings and blank lines are skipped. Taking
        // the first "]  " means that a name which held the same characters would still be read
        // whole. The name starts three characters on, and the padding behind it is trimmed below.
        const size_t bracket = line.find("]  ");
        if (bracket == std::string::npos) {
            continue;
        }
        std::string name = line.substr(bracket + 3);
        while (!name.empty() && name.back() == ' ') {
            name.pop_back();
        }
        if (name != "." && name != "..") {
            ++names[name];
        }
    }
    std::string found;
    // -mindepth 1 leaves out the root, which has no name in the listing either. Both sides hold
    // base names with a count, so a name that is missing, doubled or altered makes the maps
    // differ.
    RunShellStdout("cd " + Quote(src_) + " && find . -mindepth 1 -printf '%f\\n'", &found);
    std::map<std::string, int> expected;
    std::istringstream entries(found);
    for (std::string entry; std::getline(entries, entry);) {
        ++expected[entry];
    }
    EXPECT_EQ(names, expected) << info;
    // The two names that reduce alike keep distinct ISO 9660 identifiers.
    ASSERT_EQ(RunShellStdout("isoinfo -l -i " + Quote(img), &info), 0);
    // Neither the space nor the plus sign is allowed in an ISO 9660 identifier, so "a b.txt" and
    // "a+b.txt" both become A_B.TXT. The second gets _1 before its extension; ";1" is the file
    // version.
    EXPECT_NE(info.find("A_B.TXT;1"), std::string::npos) << info;
    EXPECT_NE(info.find("A_B_1.TXT;1"), std::string::npos) << info;
}

TEST_F(OrvCdb, JolietKeepsEveryNameAndByte) {
    const std::string missing = plat::testing::MissingTool({"isoinfo", "7zz"});
    if (!missing.empty()) {
        ORV_TOOL_MISSING(missing + " is not installed");
    }
    const std::string img = *temp_ / "joliet.iso";
    std::string output;
    ASSERT_EQ(Make("--joliet --volume-id ORV_J", img, &output), 0) << output;

    std::string listing;
    ASSERT_EQ(RunShellStdout("isoinfo -J -l -i " + Quote(img), &listing), 0);
    for (const char* name : {kLongName, "a b.txt", "a+b.txt", "leaf.txt", "empty"}) {
        EXPECT_NE(listing.find(name), std::string::npos) << name << "\n" << listing;
    }
    // isoinfo prints one 8-bit code set; 7-Zip lists the names in UTF-8.
    ASSERT_EQ(RunShellStdout("7zz l " + Quote(img), &listing), 0);
    EXPECT_NE(listing.find(kUnicodeName), std::string::npos) << listing;
    const std::string out = *temp_ / "joliet-out";
    ASSERT_EQ(RunShell("7zz x -y -o" + Quote(out) + " " + Quote(img), &output), 0) << output;
    EXPECT_EQ(Digests(out), Digests(src_));
    EXPECT_TRUE(Exists(out + "/empty"));
    RunShell("rm -rf " + Quote(out));
}

TEST_F(OrvCdb, UdfOfEachRevisionKeepsEveryNameAndByte) {
    const std::string missing = plat::testing::MissingTool({"udfinfo", "7zz"});
    if (!missing.empty()) {
        ORV_TOOL_MISSING(missing + " is not installed");
    }
    for (const char* revision : {"1.02", "1.50", "2.01"}) {
        const std::string img = *temp_ / (std::string("udf") + revision + ".img");
        std::string output;
        ASSERT_EQ(Make(std::string("--udf ") + revision + " --volume-id ORV_UDF", img, &output), 0)
            << output;
        std::string info;
        RunShellStdout("udfinfo " + Quote(img), &info);
        // The newline closes the value: without it "numfiles=14" below would also match 140.
        EXPECT_NE(info.find(std::string("udfrev=") + revision + "\n"), std::string::npos)
            << revision << "\n"
            << info;
        EXPECT_NE(info.find("numfiles=14\n"), std::string::npos) << info;
        EXPECT_NE(info.find("numdirs=6\n"), std::string::npos) << info;  // the root too
        EXPECT_NE(info.find("integrity=closed\n"), std::string::npos) << info;
        EXPECT_NE(info.find("label=ORV_UDF\n"), std::string::npos) << info;
        // The partition lies clear of the anchors and the reserve sequence.
        RunShell("udfinfo " + Quote(img) + " 2>&1 >/dev/null", &info);
        EXPECT_EQ(info, "") << revision;
        // -tudf makes 7-Zip open the image as UDF and nothing else, so the check can't pass by way
        // of another file system in the same image.
        EXPECT_EQ(RunShell("7zz t -tudf " + Quote(img), &output), 0) << revision << "\n" << output;
        const std::string out = *temp_ / "udf-out";
        ASSERT_EQ(RunShell("7zz x -tudf -y -o" + Quote(out) + " " + Quote(img), &output), 0)
            << output;
        EXPECT_EQ(Digests(out), Digests(src_)) << revision;
        RunShell("rm -rf " + Quote(out));
        unlink(img.c_str());
    }
}

// A VIDEO_TS folder read in name order is laid out in the order players
// expect: VIDEO_TS.IFO, .VOB, .BUP, then per title set 0.IFO, the VOBs,
// 0.BUP.
TEST_F(OrvCdb, DvdVideoLaysOutTitleSetsInPlayerOrder) {
    const std::string missing = plat::testing::MissingTool({"udfinfo", "7zz", "xorriso"});
    if (!missing.empty()) {
        ORV_TOOL_MISSING(missing + " is not installed");
    }
    const std::string dvd = *temp_ / "dvd";
    mkdir(dvd.c_str(), 0755);
    mkdir((dvd + "/VIDEO_TS").c_str(), 0755);
    mkdir((dvd + "/AUDIO_TS").c_str(), 0755);
    // This is the expected order on disc, which differs from name order: sorted by name, each .BUP
    // would come before its .IFO, and VTS_01_0.BUP before VTS_01_1.VOB.
    const std::vector<std::string> order = {
        "VIDEO_TS.IFO", "VIDEO_TS.VOB", "VIDEO_TS.BUP", "VTS_01_0.IFO", "VTS_01_1.VOB",
        "VTS_01_2.VOB", "VTS_01_0.BUP", "VTS_02_0.IFO", "VTS_02_1.VOB", "VTS_02_0.BUP"};
    uint32_t seed = 50;
    for (const std::string& name : order) {
        // The sizes run from 3350 to 3413 bytes, so each file fills two blocks. None is empty,
        // which matters below, where files are told apart by their first block.
        Put(dvd + "/VIDEO_TS/" + name, Bytes(3000 + seed * 7, seed));
        ++seed;
    }
    const std::string img = *temp_ / "dvd.img";
    std::string output;
    ASSERT_EQ(
        RunShell(std::string(ORVCDB_TOOL) + " mkimage --dvd-video " + Quote(dvd) + " " + Quote(img),
                 &output),
        0)
        << output;
    std::string report;
    ASSERT_EQ(
        RunShell("xorriso -indev " + Quote(img) + " -find /VIDEO_TS -exec report_lba", &report), 0)
        << report;
    // "File data lba:  0 ,      276 ,        5 ,    10000 , '/VIDEO_TS/VIDEO_TS.IFO'"
    std::map<unsigned long, std::string> byBlock;
    std::istringstream lines(report);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("File data lba:", 0) != 0) {
            continue;
        }
        const size_t firstComma = line.find(',');
        const size_t quote = line.find("'/VIDEO_TS/");
        ASSERT_NE(quote, std::string::npos) << line;
        // stoul skips the blanks after the first comma and stops at the next one, giving 276 in
        // the sample line. The prefix '/VIDEO_TS/ with its quote has 11 characters and the closing
        // quote is one more: from the 24 characters of '/VIDEO_TS/VIDEO_TS.IFO' the 12 of
        // VIDEO_TS.IFO remain.
        byBlock[std::stoul(line.substr(firstComma + 1))] =
            line.substr(quote + 11, line.size() - quote - 12);
    }
    std::vector<std::string> laidOut;
    // The map is sorted by block number, so walking it gives the names in the order they lie on
    // the disc.
    for (const auto& [block, name] : byBlock) {
        laidOut.push_back(name);
    }
    EXPECT_EQ(laidOut, order) << report;
    std::string info;
    RunShellStdout("udfinfo " + Quote(img), &info);
    EXPECT_NE(info.find("integrity=closed\n"), std::string::npos) << info;
    // No --udf was given: --dvd-video alone has to settle on revision 1.02, the one DVD-Video
    // uses.
    EXPECT_NE(info.find("udfrev=1.02\n"), std::string::npos) << info;
    EXPECT_EQ(RunShell("7zz t -tudf " + Quote(img), &output), 0) << output;
}

TEST_F(OrvCdb, PlainIsoHasDistinctIdentifiers) {
    const std::string missing = plat::testing::MissingTool({"isoinfo", "xorriso"});
    if (!missing.empty()) {
        ORV_TOOL_MISSING(missing + " is not installed");
    }
    for (const char* level : {"1", "2"}) {
        const std::string img = *temp_ / (std::string("iso") + level + ".iso");
        std::string output;
        ASSERT_EQ(Make(std::string("--iso --level ") + level, img, &output), 0) << output;
        std::string listing;
        ASSERT_EQ(RunShellStdout("isoinfo -l -i " + Quote(img), &listing), 0);
        // Every identifier of the root once: count the file lines.
        std::map<std::string, int> seen;
        std::istringstream lines(listing);
        std::string line;
        std::string directory;
        while (std::getline(lines, line)) {
            if (line.rfind("Directory listing of ", 0) == 0) {
                // The heading before the path has 21 characters. The path becomes part of the key,
                // since "." and ".." and other names may rightly occur once in each folder.
                directory = line.substr(21);
                continue;
            }
            const size_t bracket = line.rfind("] ");
            if (bracket != std::string::npos && line.size() > bracket + 2) {
                ++seen[directory + line.substr(bracket + 2)];
            }
        }
        for (const auto& [name, count] : seen) {
            EXPECT_EQ(count, 1) << name << "\n" << listing;
        }
        // xorriso reads the whole tree: 19 files and folders besides the root.
        std::string found;
        ASSERT_EQ(RunShell("xorriso -indev " + Quote(img) + " -find / -exec lsdl", &found), 0);
        EXPECT_EQ(std::count(found.begin(), found.end(), '\n') > 19, true) << found;
    }
}

// The El Torito entries of "xorriso -report_el_torito plain" (from the
// entry number on) and the catalogue's block.
struct BootReport {
    // After the cut the columns of an entry are: 0 number, 1 platform, 2 bootable, 3 emulation, 4
    // load segment, 5 partition type, 6 load size in 512-byte sectors, 7 first block.
    std::vector<std::vector<std::string>> entries;
    // 0 stands for "no catalogue line seen"; block 0 belongs to the system area and can't hold a
    // catalogue.
    unsigned long catalog = 0;
};

BootReport ReadBootReport(const std::string& report) {
    // "El Torito boot img :   1  BIOS  y   none  0x0000  0x00      4          27"
    BootReport out;
    std::istringstream lines(report);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string word; words >> word;) {
            w.push_back(word);
        }
        // The sample line splits into 13 words, of which "El Torito boot img :" makes five, so the
        // entry starts at word 5. A shorter line is passed over, which keeps the fixed indexes
        // used by the caller in range.
        if (line.rfind("El Torito boot img :", 0) == 0 && w.size() >= 13) {
            out.entries.push_back(std::vector<std::string>(w.begin() + 5, w.end()));
        }
        if (line.rfind("El Torito catalog  :", 0) == 0 && w.size() >= 5) {
            out.catalog = std::stoul(w[4]);
        }
    }
    return out;
}

// The El Torito entries as xorriso reports them, and the blocks they name.
TEST_F(OrvCdb, BootEntriesPointAtTheBootFile) {
    const std::string missing = plat::testing::MissingTool({"xorriso"});
    if (!missing.empty()) {
        ORV_TOOL_MISSING(missing + " is not installed");
    }
    struct Case {
        const char* options;
        std::vector<std::vector<std::string>> expected;  // platform, emulation, load size
    };
    // With no emulation the BIOS entry loads 4 sectors, with hard disk emulation 1. The EFI entry
    // covers the whole file: 8192 / 512 = 16. The second case also checks that a leading slash in
    // the boot path is accepted.
    const Case cases[] = {
        {"--rock-ridge --boot boot/boot.img --no-emulation --efi",
         {{"BIOS", "none", "4"}, {"UEFI", "none", "16"}}},  // 8192 bytes in 512-byte sectors
        {"--iso --boot /boot/boot.img", {{"BIOS", "hd", "1"}}},
        {"--joliet --boot boot/boot.img --no-emulation", {{"BIOS", "none", "4"}}},
    };
    const std::string boot = plat::testing::ReadFile(src_ + "/boot/boot.img");
    for (const Case& c : cases) {
        const std::string img = *temp_ / "boot.iso";
        std::string output;
        ASSERT_EQ(Make(c.options, img, &output), 0) << output;
        std::string report;
        ASSERT_EQ(RunShell("xorriso -indev " + Quote(img) + " -report_el_torito plain", &report), 0)
            << report;
        const BootReport parsed = ReadBootReport(report);
        ASSERT_EQ(parsed.entries.size(), c.expected.size()) << c.options << "\n" << report;
        const std::string image = plat::testing::ReadFile(img);
        for (size_t i = 0; i < c.expected.size(); ++i) {
            const std::vector<std::string>& entry = parsed.entries[i];
            EXPECT_EQ(entry[1], c.expected[i][0]) << c.options << "\n" << report;
            EXPECT_EQ(entry[2], "y") << c.options;
            EXPECT_EQ(entry[3], c.expected[i][1]) << c.options << "\n" << report;
            EXPECT_EQ(entry[6], c.expected[i][2]) << c.options << "\n" << report;
            const unsigned long lba = std::stoul(entry[7]);
            // Must hold before the bytes are compared, as substr throws for a start past the end.
            // An entry at block 27 means offset 27 * 2048 = 55296, and the 8192 bytes from there
            // have to be the boot file.
            ASSERT_LE(lba * 2048 + boot.size(), image.size());
            EXPECT_EQ(image.substr(lba * 2048, boot.size()), boot) << c.options;
        }
        ASSERT_NE(parsed.catalog, 0u) << report;
        // The catalogue starts with a 32-byte validation entry whose 16 little-endian words have
        // to add up to 0 modulo 65536. The casts to unsigned char keep bytes of 0x80 and above
        // from being sign-extended, and the shift binds tighter than the |.
        uint32_t sum = 0;
        for (unsigned int i = 0; i < 32; i += 2) {
            sum += static_cast<unsigned char>(image[parsed.catalog * 2048 + i]) |
                   static_cast<unsigned char>(image[parsed.catalog * 2048 + i + 1]) << 8;
        }
        EXPECT_EQ(sum & 0xFFFF, 0u) << c.options;
        unlink(img.c_str());
    }
}

TEST_F(OrvCdb, RefusalsLeaveNoImage) {
    struct Case {
        const char* options;
        int status;
    };
    // The exit status is part of what is tested, so 1 and 2 are not interchangeable here. In the
    // "--boot" case the option has no value of its own: the next word on the command line is the
    // source folder.
    const Case cases[] = {
        {"--rock-ridge --boot boot/none.img", 1},  // the boot file is not in DIR
        {"--dvd-video --boot boot/boot.img", 1},   // a catalogue would cut the UDF recognition
        {"--udf 2.50", 2},
        {"--boot", 2},
        {"--level 4", 2},
        {"--efi", 2},  // --efi needs --boot
    };
    for (const Case& c : cases) {
        const std::string img = *temp_ / "refused.iso";
        std::string output;
        // EXPECT lets the remaining cases run after a failure. They share one image name, so an
        // image left by one case also shows up in the checks after it.
        EXPECT_EQ(Make(c.options, img, &output), c.status) << c.options << "\n" << output;
        EXPECT_FALSE(Exists(img)) << c.options;
    }
    std::string output;
    const std::string img = *temp_ / "nothing.iso";
    EXPECT_EQ(RunShell(std::string(ORVCDB_TOOL) + " mkimage " + Quote(*temp_ / "absent") + " " +
                           Quote(img),
                       &output),
              1)
        << output;
    EXPECT_FALSE(Exists(img));
    // No leftovers of the temporary image beside OUT.
    std::string left;
    RunShellStdout("ls " + Quote(temp_->path()), &left);
    // The dot after the name matches files named after the image with a suffix added.
    EXPECT_EQ(left.find("refused.iso."), std::string::npos) << left;
}

// A file past 4 GiB (sparse): levels 1 and 2 refuse it naming the limit;
// level 3 lays it out in extents that xorriso and 7-Zip read whole, under
// Rock Ridge and Joliet; and the extents xorriso writes are read back as one
// file. Some 40 s, as the limit shows only past 4 GiB; files are compared
// with cmp, which is three times as fast as hashing them.
TEST(OrvCdbLevel3, FilesPastFourGiB) {
    const std::string missing = plat::testing::MissingTool({"xorriso", "7zz", "cmp"});
    if (!missing.empty()) {
        ORV_TOOL_MISSING(missing + " is not installed");
    }
    plat::testing::TempDir dir;
    const std::string src = dir / "src";
    const std::string huge = src + "/huge.bin";
    // 4362076160 bytes, more than the 32-bit length of one ISO 9660 extent can hold. The first
    // extent ends at 0xFFFFF800, the highest multiple of 2048 below 4 GiB. "across" is written
    // three bytes before it, so "acr" falls in the first extent and "oss" in the second; "end"
    // fills the last three bytes. conv=notrunc keeps dd from cutting the file, and the rest stays
    // a hole that reads as zeros.
    const uint64_t size = (4ull << 30) + (64 << 20);
    // Data at the start, across the end of the first extent and at the end.
    ASSERT_EQ(RunShell("mkdir -p " + Quote(src) + " && truncate -s " + std::to_string(size) + " " +
                       Quote(huge) + " && printf start | dd of=" + Quote(huge) +
                       " conv=notrunc status=none && printf across | dd of=" + Quote(huge) +
                       " bs=1 seek=" + std::to_string(0xFFFFF800ull - 3) +
                       " conv=notrunc status=none && printf end | dd of=" + Quote(huge) +
                       " bs=1 seek=" + std::to_string(size - 3) +
                       " conv=notrunc status=none && echo small > " + Quote(src + "/small.txt")),
              0);
    std::string output;
    const std::string img = dir / "l3.iso";
    ASSERT_EQ(RunShell(std::string(ORVCDB_TOOL) + " mkimage --rock-ridge " + Quote(src) + " " +
                           Quote(img),
                       &output),
              1);
    EXPECT_NE(output.find("under 4 GiB; --level 3"), std::string::npos) << output;
    EXPECT_FALSE(Exists(img));
    for (const char* kind : {"--rock-ridge", "--joliet"}) {
        SCOPED_TRACE(kind);
        ASSERT_EQ(RunShell(std::string(ORVCDB_TOOL) + " mkimage --level 3 " + kind + " " +
                               Quote(src) + " " + Quote(img),
                           &output),
                  0)
            << output;
        std::string listing;
        ASSERT_EQ(RunShellStdout(
                      "xorriso -indev " + Quote(img) + " -find / -type f -exec lsdl 2>/dev/null",
                      &listing),
                  0);
        // The full size in one line shows that the extents are joined into one file and not listed
        // piece by piece.
        EXPECT_NE(listing.find(std::to_string(size) + " "), std::string::npos) << listing;
        EXPECT_NE(listing.find("'/huge.bin'"), std::string::npos) << listing;
        EXPECT_EQ(RunShell("7zz t " + Quote(img), &output), 0) << output;
        // The file is piped straight into cmp, so no extracted copy of over 4 GiB is put on disk.
        // The status checked is that of cmp, the last command of the pipe.
        if (std::string(kind) == "--rock-ridge") {
            EXPECT_EQ(
                RunShell("7zz e -so " + Quote(img) + " huge.bin 2>/dev/null | cmp - " + Quote(huge),
                         &output),
                0)
                << output;
        }
    }

    // xorriso's level 3, kept sparse on its way to disk.
    const std::string theirs = dir / "x3.iso";
    ASSERT_EQ(RunShell("xorriso -as mkisofs -quiet -iso-level 3 -R -J -o - " + Quote(src) +
                       " 2>/dev/null | cp --sparse=always /dev/stdin " + Quote(theirs)),
              0);
    ASSERT_EQ(RunShellStdout(std::string(ORVCDB_TOOL) + " ls " + Quote(theirs), &output), 0);
    EXPECT_NE(output.find("huge.bin " + std::to_string(size) + "\n"), std::string::npos) << output;
    ASSERT_EQ(RunShell(std::string(ORVCDB_TOOL) + " extract " + Quote(theirs) + " huge.bin " +
                           Quote(dir / "ours.bin"),
                       &output),
              0)
        << output;
    EXPECT_EQ(RunShell("cmp " + Quote(dir / "ours.bin") + " " + Quote(huge), &output), 0) << output;
}

// Links and special files are left out, with a note: a link is never
// followed out of DIR.
TEST_F(OrvCdb, LinksAndSpecialFilesAreLeftOut) {
    if (!plat::testing::HaveTool("xorriso")) {
        ORV_TOOL_MISSING("xorriso is not installed");
    }
    // A folder of its own, since links and pipes in the shared tree would disturb the counts of
    // the other tests.
    const std::string odd = *temp_ / "odd";
    mkdir(odd.c_str(), 0755);
    Put(odd + "/kept.txt", "kept");
    // Both calls must succeed, or the absence of the two names from the listing would prove
    // nothing.
    ASSERT_EQ(symlink("/etc/passwd", (odd + "/outside").c_str()), 0);
    ASSERT_EQ(mkfifo((odd + "/pipe").c_str(), 0644), 0);
    const std::string img = *temp_ / "odd.iso";
    std::string output;
    ASSERT_EQ(RunShell(std::string(ORVCDB_TOOL) + " mkimage --rock-ridge " + Quote(odd) + " " +
                           Quote(img),
                       &output),
              0)
        << output;
    EXPECT_NE(output.find("/outside left out"), std::string::npos) << output;
    EXPECT_NE(output.find("/pipe left out"), std::string::npos) << output;
    std::string listing;
    ASSERT_EQ(RunShell("xorriso -indev " + Quote(img) + " -find / -exec lsdl", &listing), 0);
    EXPECT_NE(listing.find("'/kept.txt'"), std::string::npos) << listing;
    // The words are searched for in the whole output and not as quoted paths, so the names of the
    // image and of the kept file must not contain them.
    EXPECT_EQ(listing.find("outside"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("pipe"), std::string::npos) << listing;
}

// The output cut short after k KiB, swept over k: the tool fails, the image
// that was there stays as it was and nothing is left beside it.
TEST_F(OrvCdb, CutWritesLeaveTheOldImage) {
    if (!plat::testing::HaveTool("bash") || !plat::testing::HaveTool("xorriso")) {
        ORV_TOOL_MISSING("bash or xorriso is not installed");
    }
    const std::string small = *temp_ / "small";
    mkdir(small.c_str(), 0755);
    mkdir((small + "/sub").c_str(), 0755);
    Put(small + "/a.bin", Bytes(70000, 91));
    Put(small + "/sub/b.bin", Bytes(5000, 92));
    const std::string out = *temp_ / "cut.iso";
    const std::string old = "an older image";
    ASSERT_TRUE(plat::testing::WriteFile(out, old));
    // bash counts ulimit -f in units of 1024 bytes. Going over the limit normally kills the
    // process with SIGXFSZ; with the signal ignored, which exec passes on, the write fails instead
    // and the tool can clean up and return its own status. The paths are quoted twice over, once
    // for the inner bash and once for the shell that starts it.
    auto run = [&](const std::string& limit) {
        std::string output;
        return RunShell("bash -c " + Quote("ulimit -f " + limit + "; trap '' XFSZ; exec " +
                                           std::string(ORVCDB_TOOL) + " mkimage --rock-ridge " +
                                           Quote(small) + " " + Quote(out)),
                        &output);
    };
    // Fourteen runs, from 0 to 104 KiB. Each limit has to stay below the size of the image, so a
    // smaller tree or a tighter layout needs a lower bound here.
    for (int k = 0; k < 112; k += 8) {  // the image has about 114 KiB
        EXPECT_EQ(run(std::to_string(k)), 1) << k;
        EXPECT_EQ(plat::testing::ReadFile(out), old) << k;
    }
    std::string left;
    RunShellStdout("ls " + Quote(temp_->path()), &left);
    EXPECT_EQ(left.find("cut.iso."), std::string::npos) << left;
    // The same command without a limit succeeds, which shows that the failures above came from the
    // limit, and it may now replace the old image.
    ASSERT_EQ(run("unlimited"), 0);
    std::string listing;
    ASSERT_EQ(RunShell("xorriso -indev " + Quote(out) + " -find / -exec lsdl", &listing), 0);
    EXPECT_NE(listing.find("'/sub/b.bin'"), std::string::npos) << listing;
}

}  // namespace
