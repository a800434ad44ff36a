// orv_arc vol and rmdir on the volumes of a simulated Mac started from an
// external disk (make-sample-mac --running-from disk2s1): listings, sizes
// and times against ntfsls -l, mdir -a and fls -f hfs; copies, moves,
// deletions and folder removals read back by ntfscat, mtype and icat and
// checked by ntfsfix -n, fsck.fat -n and fsstat -f hfs; every writing
// command cut (SIGKILL) at its k-th device write leaves a volume the
// checker accepts and every file it does not touch as it was.
#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "orv_arc_cut.h"
#include "orv_arc_mac_fixture.h"
#include "testing/sha256.h"
#include "testing/tools.h"

namespace {

using orvarctest::CallsOf;
using orvarctest::CutAt;
using orvarctest::CutPoints;
using orvarctest::ShaOfOutput;
using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;

const std::string kTool = ORV_ARC_TOOL;
// The fixture's CheckerClean and FilesDiffering and the command lines of the cut test spell these
// same names out, so a change here has to be made there too.
constexpr const char* kFat = "disk0s1";
constexpr const char* kHfs = "disk0s2";
constexpr const char* kNtfs = "disk0s3";

// The common form to which each listing is reduced before comparison. The kind is 'd' or 'f', and
// the parsers of the other tools give a folder size 0, so our tool has to print 0 for folders as
// well.
struct Row {
    char kind = 'f';
    uint64_t size = 0;
    std::string time;  // as precise as the other tool prints it
};
using Listing = std::map<std::string, Row>;

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        out.push_back(line);
    }
    return out;
}

// Two separators in a row give an empty field, so later columns keep their index, while a
// separator at the very end adds none: "a\t\tb" gives three fields, "a\t" one.
std::vector<std::string> Fields(const std::string& line, char separator) {
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string f; std::getline(in, f, separator);) {
        out.push_back(f);
    }
    return out;
}

std::string Upper(std::string s) {
    for (char& c : s) {
        // The cast keeps bytes above 127 from reaching toupper as negative values, for which its
        // behaviour is undefined.
        c = char(std::toupper(uint8_t(c)));
    }
    return s;
}

// Runs the tool on the simulated machine, then judges the result by what other programs read from
// the disk image. Those programs get a slice of one volume, cut out again at each call, so they
// see what the last command wrote. Listings from both sides become a Listing keyed by name; file
// contents are compared as SHA-256 against the manifest. CopiesOneMachine is not overridden, so
// each test has a machine made for it.
class OrvArcVol : public orvarctest::SampleMacTest {
protected:
    std::vector<const char*> ExtraTools() const override { return {"ntfsls", "mdir", "strace"}; }
    int Arc(const std::string& args, std::string* out = nullptr) {
        // RunTool joins stderr to stdout, so `out` holds error messages too and can be printed
        // when a check fails.
        return RunTool(kTool, args, out, "", "");
    }
    // Our listing with times, cut to `precision` characters of the time.
    Listing Ours(const std::string& bsd, const std::string& folder, size_t precision) {
        std::string out;
        EXPECT_EQ(Arc("vol ls " + bsd + " " + Quote(folder) + " --times", &out), 0) << out;
        Listing l;
        for (const std::string& line : Lines(out)) {
            const auto f = Fields(line, '\t');
            // A name holding a tab, or a message among the rows, gives another count of fields and
            // fails the test instead of being passed over.
            if (f.size() != 4) {
                ADD_FAILURE() << "not KIND SIZE TIME NAME: " << line;
                continue;
            }
            // FAT names are compared without regard to case, so they are folded here as Mdir folds
            // its own. Precision 16 keeps "2024-01-05 13:07", and 19 keeps the seconds as well.
            l[bsd == kFat ? Upper(f[3]) : f[3]] = {f[0][0], std::stoull(f[1]),
                                                   f[2].substr(0, precision)};
        }
        return l;
    }
    // ntfsls -l: SIZE MON DAY HH:MM YEAR NAME, folders as <DIR>.
    Listing Ntfsls(const std::string& folder) {
        std::string out;
        // With TZ=UTC the times printed do not depend on the zone of the host that runs the tests.
        EXPECT_EQ(RunShellStdout("TZ=UTC ntfsls -l -p " + Quote(folder) + " " +
                                     Quote(Slice(kNtfs, "ntfs.img")),
                                 &out),
                  0);
        Listing l;
        for (const std::string& line : Lines(out)) {
            std::istringstream in(line);
            std::string size, month, day, clock, year;
            // Lines with fewer than five words, blank ones among them, are not entries.
            if (!(in >> size >> month >> day >> clock >> year)) {
                continue;
            }
            std::string name;
            // The rest of the line is the name, so spaces inside it survive; only the padding
            // before it is cut.
            std::getline(in, name);
            name = name.substr(name.find_first_not_of(' '));
            struct tm tm {};
            const std::string text = month + " " + day + " " + year + " " + clock;
            // Brings the date to the form our tool prints: "Jan 05 2024 13:07" becomes "2024-01-05
            // 13:07", the 16 characters that Ours keeps for NTFS.
            strptime(text.c_str(), "%b %d %Y %H:%M", &tm);
            char when[32];
            std::strftime(when, sizeof when, "%Y-%m-%d %H:%M", &tm);
            const bool dir = size == "<DIR>";
            // The folder test comes before the conversion because std::stoull would throw on
            // "<DIR>".
            l[name] = {dir ? 'd' : 'f', dir ? 0 : std::stoull(size), when};
        }
        return l;
    }
    // mdir -a: NAME EXT SIZE|<DIR> DATE TIME [LONG NAME].
    Listing Mdir(const std::string& folder) {
        std::string out;
        // FAT stores local time without a zone, so no TZ is set here, unlike for the other two
        // tools.
        EXPECT_EQ(RunShellStdout("MTOOLS_SKIP_CHECK=1 mdir -a -i " + Quote(Slice(kFat, "fat.img")) +
                                     " " + Quote("::" + folder),
                                 &out),
                  0);
        Listing l;
        for (const std::string& line : Lines(out)) {
            // Entries start in the first column. Summary lines start with a space, and the heading
            // and short lines are dropped as well, which also keeps the fixed-column substr calls
            // below within the line.
            if (line.size() < 39 || line[0] == ' ' || line.rfind("Directory for", 0) == 0) {
                continue;
            }
            // The short name fills columns 0 to 7 and the extension 9 to 11: "BOOTX64  EFI" gives
            // "BOOTX64" and "EFI", joined below as "BOOTX64.EFI" when no long name follows.
            std::string base = line.substr(0, 8);
            std::string ext = line.substr(9, 3);
            base.erase(base.find_last_not_of(' ') + 1);
            // For an extension of blanks only, find_last_not_of returns npos, and npos + 1 wraps
            // to 0, so the whole string is erased and no dot is added to the name.
            ext.erase(ext.find_last_not_of(' ') + 1);
            std::istringstream rest(line.substr(12));
            std::string size, date, clock;
            rest >> size >> date >> clock;
            std::string longName;
            std::getline(rest, longName);
            const size_t at = longName.find_first_not_of(' ');
            std::string name = at == std::string::npos ? base + (ext.empty() ? "" : "." + ext)
                                                       : longName.substr(at);
            if (name == "." || name == "..") {
                continue;
            }
            // An hour of one digit gets its zero back, "9:05" to "09:05", to match the width our
            // tool prints.
            if (clock.size() == 4) {
                clock = "0" + clock;
            }
            const bool dir = size == "<DIR>";
            l[Upper(name)] = {dir ? 'd' : 'f', dir ? 0 : std::stoull(size), date + " " + clock};
        }
        return l;
    }
    // fls -f hfs -l of a folder (its inode by ifind), the volume's own
    // files aside.
    Listing Fls(const std::string& folder) {
        const std::string vol = Quote(Slice(kHfs, "hfs.img"));
        std::string inode;
        // Without an inode fls lists the root, so only other folders need the lookup. ifind takes
        // the path without its leading slash, and only the first line of its answer is used.
        if (folder != "/") {
            RunShellStdout("ifind -f hfs -n " + Quote(folder.substr(1)) + " " + vol, &inode);
            inode = " " + inode.substr(0, inode.find('\n'));
        }
        std::string out;
        EXPECT_EQ(RunShellStdout("TZ=UTC fls -f hfs -l " + vol + inode, &out), 0);
        Listing l;
        for (const std::string& line : Lines(out)) {
            const auto f = Fields(line, '\t');
            // The count is tested first because fields up to f[6] are read: f[0] is type and
            // inode, f[1] the name, f[2] the modification time and f[6] the size. Names starting
            // with a dot are dropped too, so one that our tool lists makes the counts differ.
            if (f.size() < 7 || f[1][0] == '$' || f[1][0] == '.' ||
                f[1].find("HFS+ Private") != std::string::npos) {
                continue;
            }
            const bool dir = f[0][0] == 'd';
            // The first 19 characters end at the seconds and leave off the zone that fls prints
            // after them.
            l[f[1]] = {dir ? 'd' : 'f', dir ? 0 : std::stoull(f[6]), f[2].substr(0, 19)};
        }
        return l;
    }
    static void ExpectSame(const Listing& ours, const Listing& theirs) {
        // An empty listing from the other tool would let the loop below check nothing. With equal
        // sizes and each of their names found in ours, the two sets of names are the same.
        ASSERT_FALSE(theirs.empty());
        EXPECT_EQ(ours.size(), theirs.size());
        for (const auto& [name, row] : theirs) {
            SCOPED_TRACE(name);
            ASSERT_EQ(ours.count(name), 1u);
            EXPECT_EQ(ours.at(name).kind, row.kind);
            EXPECT_EQ(ours.at(name).size, row.size);
            EXPECT_EQ(ours.at(name).time, row.time);
        }
    }
    // The file's bytes as the volume's independent tool reads them.
    std::string ToolSha(const std::string& bsd, const std::string& path) {
        if (bsd == kNtfs) {
            return ShaOfOutput("ntfscat " + Quote(Slice(bsd, "t.img")) + " " + Quote(path));
        }
        if (bsd == kFat) {
            return ShaOfOutput("MTOOLS_SKIP_CHECK=1 mtype -i " + Quote(Slice(bsd, "t.img")) + " " +
                               Quote("::" + path));
        }
        const std::string vol = Quote(Slice(bsd, "t.img"));
        // sleuthkit reads file data by inode, so the path is resolved first. If that lookup fails,
        // icat gets no usable number, and the digest is that of a failed read, which matches no
        // manifest entry.
        std::string inode;
        RunShellStdout("ifind -f hfs -n " + Quote(path.substr(1)) + " " + vol, &inode);
        inode = inode.substr(0, inode.find('\n'));
        return ShaOfOutput("icat -f hfs " + vol + " " + Quote(inode));
    }
    bool ToolSees(const std::string& bsd, const std::string& path) {
        const std::string vol = Quote(Slice(bsd, "t.img"));
        if (bsd == kNtfs) {
            return RunShell("ntfscat " + vol + " " + Quote(path) + " >/dev/null 2>&1") == 0;
        }
        if (bsd == kFat) {
            return RunShell("MTOOLS_SKIP_CHECK=1 mdir -i " + vol + " " + Quote("::" + path) +
                            " >/dev/null 2>&1") == 0;
        }
        std::string inode;
        RunShellStdout("ifind -f hfs -n " + Quote(path.substr(1)) + " " + vol + " 2>/dev/null",
                       &inode);
        // The answer of ifind is judged by its text, not by its exit status: an inode number
        // starts with a digit, a message or empty output does not.
        return !inode.empty() && std::isdigit(uint8_t(inode[0]));
    }
    // The checker accepts the volume; a FAT cut short may have lost
    // clusters, a stale free count or copies of its table that differ,
    // never a damaged entry.
    void ExpectChecked(const std::string& bsd, bool cut) {
        std::string out;
        if (CheckerClean(bsd, &out)) {
            return;
        }
        // NTFS and HFS+ have to pass their checkers even after a cut; only a cut FAT goes on to
        // have its findings read.
        if (bsd != kFat || !cut) {
            ADD_FAILURE() << out;
            return;
        }
        // fsck.fat -n reports by exit status that something was found, not what, so its words are
        // searched. The match is by case and by substring, and a finding with none of these words
        // is accepted.
        for (const char* damage : {"cross-linked", "Contains a free cluster", "Bad short file name",
                                   "Bad long file name", "Orphaned long file name", "starts with",
                                   "beyond", "invalid", "Directory", "Duplicate"}) {
            EXPECT_EQ(out.find(damage), std::string::npos) << out;
        }
    }
    // The manifest files of the volume that differ, less those expected to.
    std::set<std::string> Damaged(const std::string& bsd, const std::set<std::string>& touched) {
        std::set<std::string> out;
        for (const std::string& f : FilesDiffering(bsd)) {
            bool inside = false;
            for (const std::string& t : touched) {
                // A touched path covers itself and what lies below it. The added slash keeps
                // neighbours apart: "/Library" covers "/Library/Preferences/x" but not
                // "/Library2/x".
                inside = inside || f == t || f.rfind(t + "/", 0) == 0;
            }
            if (!inside) {
                out.insert(f);
            }
        }
        return out;
    }
    std::string ManifestSha(const std::string& bsd, const std::string& path) {
        for (const auto& f : m_files[bsd]) {
            if (f.path == path) {
                return f.sha;
            }
        }
        // ASSERT macros return nothing and cannot be used in a function that returns a string, so
        // the failure is recorded and an empty digest is returned.
        ADD_FAILURE() << "no manifest file " << path;
        return "";
    }
    // Covers the whole disk, so an equal digest shows that none of its volumes was written.
    std::string ImageSha() { return plat::testing::Sha256Of(m_disk0); }
    // The system lets the volume go: the engine reaches it through its own
    // drivers from then on.
    void Unmount(const std::string& bsd) {
        // Until a mount changes, the machine keeps no record of them: the
        // sample machine's are written down first.
        const std::string mounts = m_mac + "/run/mounts.json";
        std::string out;
        // The first call writes the default table less one volume; later calls read that file and
        // take out one more, so calls add up. A volume not in the table is no error. disk0s1 is
        // not among the defaults, which is why the tests never unmount it.
        ASSERT_EQ(
            RunShell(
                "python3 -c 'import json, sys; p = sys.argv[1]; "
                "import os; m = json.load(open(p)) if os.path.exists(p) else {\"disk2s1\": \"/\", "
                "\"disk0s2\": \"/Volumes/Macintosh HD\", \"disk1s1\": \"/Volumes/USBDISK\", "
                "\"disk0s3\": \"/Volumes/BOOTCAMP\"}; m.pop(sys.argv[2], None);  json.dump(m, "
                "open(p, \"w\"))' " +
                    Quote(mounts) + " " + bsd + " 2>&1",
                &out),
            0)
            << out;
    }
};

TEST_F(OrvArcVol, ListingsSizesAndTimesAreTheToolsOwn) {
    // NTFS and FAT print minutes, sleuthkit seconds.
    ExpectSame(Ours(kNtfs, "/", 16), Ntfsls("/"));
    for (const char* folder : {"/", "/EFI", "/EFI/BOOT"}) {
        SCOPED_TRACE(folder);
        ExpectSame(Ours(kFat, folder, 16), Mdir(folder));
    }
    for (const char* folder : {"/", "/Library", "/System/Library/CoreServices"}) {
        SCOPED_TRACE(folder);
        ExpectSame(Ours(kHfs, folder, 19), Fls(folder));
    }
    std::string out;
    // In turn a missing folder, an unknown volume, an unknown verb and a copy without a target:
    // each has to end with a status other than 0.
    EXPECT_NE(Arc("vol ls " + std::string(kNtfs) + " /none", &out), 0);
    EXPECT_NE(Arc("vol ls disk0s9 /", &out), 0);
    EXPECT_NE(Arc("vol frob " + std::string(kNtfs) + " /", &out), 0);
    EXPECT_NE(Arc("vol cp " + std::string(kNtfs) + " /readme.txt", &out), 0);
}

TEST_F(OrvArcVol, CopiesMovesAndDeletionsAreWhatTheToolsRead) {
    const struct {
        const char* bsd;
        const char* copied;
        const char* moved;
        const char* removed;
    } volumes[] = {
        {kNtfs, "/data-1m.bin", "/odd-size.bin", "/readme.txt"},
        {kFat, "/EFI/BOOT/BOOTX64.EFI", "/EFI/APPLE/FIRMWARE.BIN", nullptr},
        {kHfs, "/System/Library/CoreServices/SystemVersion.plist",
         "/Library/Preferences/SystemConfiguration/com.apple.Boot.plist",
         "/Applications/Safari.app/Contents/Info.plist"},
    };
    for (const auto& v : volumes) {
        SCOPED_TRACE(v.bsd);
        const std::string bsd = v.bsd;
        std::string out;
        ASSERT_EQ(Arc("vol mkdir " + bsd + " /made", &out), 0) << out;
        ASSERT_EQ(Arc("vol cp " + bsd + " " + Quote(v.copied) + " /made/copy.bin", &out), 0) << out;
        ASSERT_EQ(Arc("vol mv " + bsd + " " + Quote(v.moved) + " /made/moved.bin", &out), 0) << out;
        // The source of the move is gone from its old path and would count as differing. The files
        // under /made are not in the manifest, so they need no entry.
        std::set<std::string> touched = {v.moved};
        if (v.removed != nullptr) {
            ASSERT_EQ(Arc("vol rm " + bsd + " " + Quote(v.removed), &out), 0) << out;
            touched.insert(v.removed);
            EXPECT_FALSE(ToolSees(bsd, v.removed));
        }
        // Run directly and not through Arc, whose output has stderr mixed in, since the digest
        // must cover the file's bytes alone.
        EXPECT_EQ(ShaOfOutput("SIMMAC_ROOT=" + Quote(m_mac) + " " + Quote(kTool) + " vol cat " +
                              bsd + " /made/copy.bin"),
                  ManifestSha(bsd, v.copied));
        EXPECT_EQ(ToolSha(bsd, "/made/copy.bin"), ManifestSha(bsd, v.copied));
        EXPECT_EQ(ToolSha(bsd, "/made/moved.bin"), ManifestSha(bsd, v.moved));
        EXPECT_FALSE(ToolSees(bsd, v.moved));
        ExpectChecked(bsd, false);
        EXPECT_EQ(Damaged(bsd, touched), std::set<std::string>{});
        // A move onto an existing file and a missing source are refused.
        EXPECT_NE(Arc("vol mv " + bsd + " /made/copy.bin /made/moved.bin", &out), 0);
        EXPECT_NE(Arc("vol rm " + bsd + " /made/none.bin", &out), 0);
        // The refused move must not have replaced its target, which still holds the bytes moved
        // there earlier.
        EXPECT_EQ(ToolSha(bsd, "/made/moved.bin"), ManifestSha(bsd, v.moved));
    }
}

TEST_F(OrvArcVol, RmdirRemovesTheFolderAndRefusesTheRoot) {
    Unmount(kNtfs);
    Unmount(kHfs);
    std::string out;
    const std::string before = ImageSha();
    for (const char* bsd : {kNtfs, kFat, kHfs}) {
        // The root is refused in each of its spellings, including a path that only comes back to
        // it through "..".
        for (const char* root : {"/", "\\", "/x/.."}) {
            EXPECT_NE(Arc("rmdir " + std::string(bsd) + " " + Quote(root), &out), 0) << root;
        }
    }
    EXPECT_NE(Arc("rmdir " + std::string(kNtfs) + " /none", &out), 0);
    EXPECT_EQ(ImageSha(), before) << "a refusal writes nothing";

    ASSERT_EQ(Arc("vol mkdir " + std::string(kNtfs) + " /arcs", &out), 0) << out;
    ASSERT_EQ(Arc("vol mkdir " + std::string(kNtfs) + " /arcs/sub", &out), 0) << out;
    ASSERT_EQ(Arc("vol cp " + std::string(kNtfs) + " /data-3m.bin /arcs/sub/a.vbf", &out), 0);
    ASSERT_EQ(Arc("vol cp " + std::string(kNtfs) + " /readme.txt /arcs/b.vbf", &out), 0);
    // Shows that ntfsls sees the folder beforehand; otherwise its absence after rmdir would prove
    // nothing.
    ASSERT_NE(Ntfsls("/").count("arcs"), 0u);
    ASSERT_EQ(Arc("rmdir " + std::string(kNtfs) + " /arcs --rows", &out), 0) << out;
    EXPECT_EQ(Ntfsls("/").count("arcs"), 0u);
    ExpectChecked(kNtfs, false);
    EXPECT_EQ(Damaged(kNtfs, {}), std::set<std::string>{});

    ASSERT_EQ(Arc("rmdir " + std::string(kHfs) + " /Library", &out), 0) << out;
    EXPECT_EQ(Fls("/").count("Library"), 0u);
    // A sibling still listed shows that the listing itself worked and that only the named folder
    // went.
    EXPECT_NE(Fls("/").count("System"), 0u);
    ExpectChecked(kHfs, false);
    EXPECT_EQ(Damaged(kHfs, {"/Library"}), std::set<std::string>{});

    ASSERT_EQ(Arc("rmdir " + std::string(kFat) + " /EFI/APPLE", &out), 0) << out;
    EXPECT_EQ(Mdir("/EFI").count("APPLE"), 0u);
    ExpectChecked(kFat, false);
    EXPECT_EQ(Damaged(kFat, {"/EFI/APPLE"}), std::set<std::string>{});
}

// A volume the system has mounted is worked on through the system's own
// file calls: its tree under the machine's root, not the image. A link in
// the folder goes, what it points at stays.
TEST_F(OrvArcVol, RmdirOnAMountedVolumeUsesTheSystemsTree) {
    const std::string host = m_mac + "/root/Volumes/BOOTCAMP";
    const std::string outside = Here("outside");
    // Lays out a nested file to be removed and a link to a folder outside the volume, whose file
    // "keep" must survive.
    ASSERT_EQ(
        RunShell("mkdir -p " + Quote(host + "/arcs/sub") + " " + Quote(outside) + " && echo a > " +
                 Quote(host + "/arcs/sub/a.vbf") + " && echo k > " + Quote(outside + "/keep") +
                 " && ln -s " + Quote(outside) + " " + Quote(host + "/arcs/link")),
        0);
    const std::string before = ImageSha();
    std::string out;
    EXPECT_NE(Arc("rmdir " + std::string(kNtfs) + " /", &out), 0);
    ASSERT_EQ(Arc("rmdir " + std::string(kNtfs) + " /arcs", &out), 0) << out;
    EXPECT_NE(RunShell("test -e " + Quote(host + "/arcs")), 0);
    EXPECT_EQ(plat::testing::ReadFile(outside + "/keep"), "k\n");
    // An unchanged image shows that the removal went through the mounted tree and not through the
    // engine's own drivers.
    EXPECT_EQ(ImageSha(), before);
}

// Each writing command killed as it enters its k-th write of the disk: the
// checker accepts the volume and the files it does not touch stay.
TEST_F(OrvArcVol, WritingCommandsCutAtEachWrite) {
    // The mount table lies outside the image, so this holds for all runs below even though the
    // image is restored before each of them.
    Unmount(kNtfs);
    Unmount(kHfs);
    const std::string base = Here("base.img");
    ASSERT_EQ(RunShell("cp --sparse=always " + Quote(m_disk0) + " " + Quote(base)), 0);
    const struct {
        const char* bsd;
        std::string args;
        std::set<std::string> touched;
    } runs[] = {
        {kNtfs, "vol cp disk0s3 /data-3m.bin /copy.bin", {}},
        {kFat, "vol cp disk0s1 /EFI/BOOT/BOOTX64.EFI /copy.bin", {}},
        {kHfs,
         "vol mv disk0s2 /System/Library/CoreServices/SystemVersion.plist /moved.plist",
         {"/System/Library/CoreServices/SystemVersion.plist"}},
        {kNtfs, "vol rm disk0s3 /data-1m.bin", {"/data-1m.bin"}},
        {kFat, "vol mkdir disk0s1 /made", {}},
        {kNtfs, "rmdir disk0s3 /arcs", {}},
        {kHfs, "rmdir disk0s2 /Applications", {"/Applications"}},
    };
    for (const auto& run : runs) {
        SCOPED_TRACE(run.args);
        // Puts back the disk as it was before the command. The rmdir of /arcs also needs the
        // folder and a file in it; they are made here so that their writes are not among those
        // counted or cut.
        auto fresh = [&] {
            ASSERT_EQ(RunShell("cp --sparse=always " + Quote(base) + " " + Quote(m_disk0)), 0);
            if (run.args.find("/arcs") != std::string::npos) {
                std::string out;
                ASSERT_EQ(Arc("vol mkdir disk0s3 /arcs", &out), 0) << out;
                ASSERT_EQ(Arc("vol cp disk0s3 /data-1m.bin /arcs/a.vbf", &out), 0) << out;
            }
        };
        fresh();
        const uint64_t total = CallsOf(kTool, m_dir.path(), m_mac, run.args, "pwrite64");
        // A run without writes would give no cut points, and the loop would pass without testing
        // anything.
        ASSERT_GT(total, 0u);
        for (const uint64_t k : CutPoints(total, 10)) {
            SCOPED_TRACE(k);
            // The counting run and each cut leave the image changed, so every cut starts from a
            // restored one.
            fresh();
            CutAt(kTool, m_dir.path(), m_mac, run.args, "pwrite64", k);
            // run.bsd is a plain pointer; turning it into a string makes this a comparison of text
            // and not of addresses.
            if (std::string(run.bsd) == kHfs) {
                // The journal holds what the cut left half done: the next
                // mount for writing replays it (sleuthkit reads without).
                std::string out;
                EXPECT_EQ(Arc("vol mkdir disk0s2 /replayed", &out), 0) << out;
            }
            ExpectChecked(run.bsd, true);
            // A touched file may be found whole, gone or moved, depending on where the cut fell.
            // The sources of the copies are not listed as touched, so they have to stay intact at
            // every cut.
            EXPECT_EQ(Damaged(run.bsd, run.touched), std::set<std::string>{});
        }
    }
}

}  // namespace
