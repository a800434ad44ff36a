// orv_arc backup --burn of a simulated Mac started from an external disk:
// a partition and the whole disk0 burnt onto the emulator's pseudo burners
// (ISO files) and onto a stand-in burner of the machine. The discs are read
// with isoinfo (labels, INFO.TXT and its lines) and extracted by osirrox;
// the archives on them verify and restore, and the volumes are checked by
// fsck.fat, fsstat, ntfsfix and their files by mtype, icat and ntfscat
// against the manifest. A burn whose disc writes fail never reports done.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "orv_arc_mac_fixture.h"
#include "testing/sample_machine.h"
#include "testing/sha256.h"
#include "testing/tools.h"

namespace {

using orvarctest::SizeOf;
using orvarctest::Volume;
using plat::testing::Quote;
using plat::testing::RunShell;

const std::string kTool = ORV_ARC_TOOL;

bool Exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// The value of "KEY: value" in isoinfo -d's report, trailing blanks cut.
std::string IsoField(const std::string& iso, const std::string& key) {
    std::string out;
    RunShell("isoinfo -d -i " + Quote(iso), &out);
    const size_t at = out.find("\n" + key + ": ");
    if (at == std::string::npos) {
        return "?";
    }
    const size_t from = at + key.size() + 3;
    std::string value = out.substr(from, out.find('\n', from) - from);
    value.erase(value.find_last_not_of(' ') + 1);
    return value;
}

// The files of the disc's root as isoinfo -R -l lists them: name and size.
std::map<std::string, uint64_t> IsoFiles(const std::string& iso) {
    std::string out;
    RunShell("isoinfo -R -l -i " + Quote(iso), &out);
    std::map<std::string, uint64_t> files;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.size() < 2 || line[0] != '-') {
            continue;
        }
        std::istringstream f(line);
        std::string mode, links, uid, gid, size;
        f >> mode >> links >> uid >> gid >> size;
        const size_t close = line.find(']');
        std::string name = close == std::string::npos ? "" : line.substr(close + 1);
        name.erase(0, name.find_first_not_of(' '));
        name.erase(name.find_last_not_of(' ') + 1);
        files[name] = std::stoull(size);
    }
    return files;
}

// INFO.TXT of the disc: its bytes, and its lines before the zeros.
std::string InfoBytes(const std::string& iso) {
    std::string out;
    RunShell("isoinfo -R -x /INFO.TXT -i " + Quote(iso), &out);
    return out;
}
std::vector<std::string> InfoLines(const std::string& bytes) {
    const std::string text = bytes.substr(0, bytes.find('\0'));
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find("\r\n", at);
        if (end == std::string::npos) {
            lines.push_back(text.substr(at));
            break;
        }
        lines.push_back(text.substr(at, end - at));
        at = end + 2;
    }
    return lines;
}

std::string HostName() {
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    return name;
}

// "hhhhhhhh:hhhhhhhh:N": the session identifier and the disc number.
bool IsDiscId(const std::string& text, unsigned disc) {
    if (text.size() < 19 || text[8] != ':' || text[17] != ':') {
        return false;
    }
    for (size_t i : {0u, 9u}) {
        for (size_t j = i; j < i + 8; ++j) {
            if (!std::isxdigit(static_cast<unsigned char>(text[j])) ||
                std::isupper(static_cast<unsigned char>(text[j]))) {
                return false;
            }
        }
    }
    return text.substr(18) == std::to_string(disc);
}

class OrvArcBackupBurn : public orvarctest::SampleMacTest {
protected:
    std::vector<const char*> ExtraTools() const override {
        return {"isoinfo", "xorriso", "sfdisk"};
    }

    // The tool on the machine, run in the test's folder; `limit` KiB caps
    // every file it writes (its writes past it fail, as on a full disc).
    int Arc(const std::string& args, std::string* out = nullptr, uint64_t limit = 0) {
        const std::string cap =
            limit != 0 ? "trap '' XFSZ; ulimit -f " + std::to_string(limit) + "; " : "";
        return RunTool(kTool, args, out, cap, "");
    }

    void ExpectWhole(const std::string& bsd) {
        std::string out;
        EXPECT_TRUE(CheckerClean(bsd, &out)) << bsd << "\n" << out;
        const std::vector<std::string> bad = FilesDiffering(bsd);
        EXPECT_TRUE(bad.empty()) << bsd << ": " << bad.front();
        EXPECT_FALSE(m_files[bsd].empty());
    }

    // Everything the discs hold, extracted by osirrox into `to`, the later
    // discs over the earlier ones.
    void ExtractDiscs(const std::vector<std::string>& isos, const std::string& to) {
        for (const std::string& iso : isos) {
            std::string out;
            ASSERT_EQ(RunShell("xorriso -osirrox on -indev " + Quote(iso) + " -extract / " +
                                   Quote(to) + " 2>&1 && chmod -R u+w " + Quote(to),
                               &out),
                      0)
                << out;
        }
    }

    // What sfdisk reads of disk0's tables (GPT entry names are not kept by
    // an archive).
    std::string Tables() {
        std::string out;
        RunShell("sfdisk -d " + Quote(m_disk0) + " | sed 's/, name=.*//'", &out);
        return out;
    }
};

// A partition archive on an emulated CD and DVD, by its file system and
// sector by sector with a password: the disc's labels and INFO.TXT name the
// partition and the burn; the archive extracted from the disc verifies (only
// with its password) and brings the wiped volume back whole.
TEST_F(OrvArcBackupBurn, PartitionOntoEmulatedDiscsRestores) {
    const std::string host = HostName();
    struct Case {
        std::string bsd;
        std::string burner;
        std::string options;  // of the backup
        std::string password;
    };
    const Case cases[] = {
        {"disk0s1", "e", "", ""},
        {"disk0s3", "f", "", ""},
        {"disk0s2", "e", " --raw --password secret", "secret"},
    };
    for (const Case& c : cases) {
        const std::string& bsd = c.bsd;
        const std::string& burner = c.burner;
        const std::string pass = c.password.empty() ? "" : " --password " + c.password;
        SCOPED_TRACE(bsd);
        const Volume& v = m_volumes.at(bsd);
        const std::string sectors = plat::testing::Sha256Of(m_disk0, v.start * 512, v.size * 512);
        const std::string archive = Here("out-" + bsd + "/part.vbf");
        const std::string isos = Here("isos-" + bsd);
        std::string out;
        ASSERT_EQ(Arc("backup " + bsd + " " + Quote(archive) + " --burn " + burner + " --iso-dir " +
                          Quote(isos) + c.options,
                      &out),
                  0)
            << out;
        // Only the disc is written, nothing where the archive is named.
        EXPECT_FALSE(Exists(Here("out-" + bsd)));
        const std::string iso = isos + "/part_0.iso";
        ASSERT_TRUE(Exists(iso)) << out;
        EXPECT_FALSE(Exists(isos + "/part_1.iso"));

        EXPECT_EQ(IsoField(iso, "Application id"), "VERIDAN_CD;");
        EXPECT_EQ(IsoField(iso, "Abstract File id"), "INFO.TXT");
        const std::string volumeSet = IsoField(iso, "Volume set id");
        EXPECT_TRUE(IsDiscId(volumeSet, 1)) << volumeSet;
        const std::string volumeId = IsoField(iso, "Volume id");
        const std::string prefix = "CD1:" + host.substr(0, 10) + ":0:";
        ASSERT_EQ(volumeId.rfind(prefix, 0), 0u) << volumeId;
        const std::string partNumber = volumeId.substr(prefix.size());

        const std::map<std::string, uint64_t> files = IsoFiles(iso);
        ASSERT_EQ(files.count("INFO.TXT"), 1u);
        EXPECT_EQ(files.at("INFO.TXT"), 2048u);
        ASSERT_EQ(files.count("part.VBF"), 1u);
        const std::string info = InfoBytes(iso);
        ASSERT_EQ(info.size(), 2048u);
        const std::vector<std::string> lines = InfoLines(info);
        ASSERT_EQ(lines.size(), 6u) << info.c_str();
        EXPECT_EQ(lines[0], "DiskId: " + volumeSet);
        EXPECT_EQ(lines[1], "Archive of the Partition #0:" + partNumber + " ");
        EXPECT_EQ(lines[2], "Archive file name: " + archive + " ");
        EXPECT_EQ(lines[3], "Computer name: " + host.substr(0, 66));
        EXPECT_EQ(lines[4].rfind("CD creation time:  ", 0), 0u);
        EXPECT_GT(lines[4].size(), 30u);
        EXPECT_EQ(lines[5], "CD Disk #1");
        // Zeros after the text, to the end of its block.
        EXPECT_EQ(info.find_first_not_of('\0', info.find('\0')), std::string::npos);

        const std::string disc = Here("disc-" + bsd);
        ExtractDiscs({iso}, disc);
        ::unlink(iso.c_str());
        if (!c.password.empty()) {
            EXPECT_NE(Arc("verify " + Quote(disc + "/part.VBF") + " --password wrong", &out), 0)
                << out;
        }
        ASSERT_EQ(Arc("verify " + Quote(disc + "/part.VBF") + pass, &out), 0) << out;
        Wipe(bsd);
        EXPECT_FALSE(CheckerClean(bsd, &out));
        ASSERT_EQ(Arc("restore " + Quote(disc + "/part.VBF") + " " + bsd + pass, &out), 0) << out;
        ExpectWhole(bsd);
        if (c.options.find("--raw") != std::string::npos) {
            // Sector by sector: every sector as it was.
            EXPECT_EQ(plat::testing::Sha256Of(m_disk0, v.start * 512, v.size * 512), sectors);
        }
        RunShell("rm -rf " + Quote(disc));
    }
}

// The whole disk0 onto emulated CDs: its three volumes take two discs, each
// with INFO.TXT and DISK.VBF, the last one holding the finished disk
// archive; the ISO files go beside the archive's name. Extracted where the
// archive was named, the disk archive verifies and restores the wiped disk:
// its tables and every volume's files come back.
TEST_F(OrvArcBackupBurn, WholeDiskOverTwoEmulatedCdsRestores) {
    const std::string tables = Tables();
    const std::string archive = Here("mac-disk/Mac.vbf");
    std::string out;
    ASSERT_EQ(Arc("backup disk0 " + Quote(archive) + " --burn e", &out), 0) << out;
    std::vector<std::string> isos;
    RunShell("ls " + Quote(Here("mac-disk")) + "/*.iso", &out);
    std::istringstream names(out);
    for (std::string n; names >> n;) {
        isos.push_back(n);
    }
    ASSERT_EQ(isos.size(), 2u) << out;
    const std::string host = HostName();
    std::string lastDisk;
    for (size_t i = 0; i < isos.size(); ++i) {
        SCOPED_TRACE(isos[i]);
        const unsigned disc = unsigned(i + 1);
        // The discs are numbered in their names from 0.
        EXPECT_NE(isos[i].find("_" + std::to_string(i) + ".iso"), std::string::npos);
        EXPECT_EQ(IsoField(isos[i], "Volume id"),
                  "CD" + std::to_string(disc) + ":" + host.substr(0, 10) + ":0");
        const std::string volumeSet = IsoField(isos[i], "Volume set id");
        EXPECT_TRUE(IsDiscId(volumeSet, disc)) << volumeSet;
        const std::map<std::string, uint64_t> files = IsoFiles(isos[i]);
        ASSERT_EQ(files.count("INFO.TXT"), 1u);
        EXPECT_EQ(files.at("INFO.TXT"), 2048u);
        ASSERT_EQ(files.count("DISK.VBF"), 1u);
        EXPECT_GE(files.size(), 4u);  // and the pool files
        const std::vector<std::string> lines = InfoLines(InfoBytes(isos[i]));
        ASSERT_EQ(lines.size(), 5u);
        EXPECT_EQ(lines[0], "DiskID: " + volumeSet);
        EXPECT_EQ(lines[1], "Archive of the disk #0 ");
        EXPECT_EQ(lines[2], "Computer name: " + host.substr(0, 51));
        EXPECT_EQ(lines[3].rfind("CD creation time:  ", 0), 0u);
        EXPECT_EQ(lines[4], "CD Disk #" + std::to_string(disc));
        if (i == 0) {
            EXPECT_EQ(volumeSet.substr(0, 17), IsoField(isos[1], "Volume set id").substr(0, 17));
        }
    }
    const std::string disc = Here("mac-disk");
    ExtractDiscs(isos, disc);
    for (const std::string& iso : isos) {
        ::unlink(iso.c_str());
    }
    ASSERT_EQ(Arc("verify " + Quote(disc + "/DISK.VBF"), &out), 0) << out;
    ASSERT_EQ(
        RunShell("fallocate -p -o 0 -l " + std::to_string(SizeOf(m_disk0)) + " " + Quote(m_disk0)),
        0);
    ASSERT_EQ(Arc("restore " + Quote(disc + "/DISK.VBF") + " disk0", &out), 0) << out;
    EXPECT_EQ(Tables(), tables);
    for (const char* bsd : {"disk0s1", "disk0s2", "disk0s3"}) {
        ExpectWhole(bsd);
    }
}

// A disk without partitions fills no pool file: its one disc holds the
// disk archive and INFO.TXT alone, and the archive from it restores the
// disk's partitioning scheme and identifier.
TEST_F(OrvArcBackupBurn, DiskWithoutPartitionsOntoOneDisc) {
    const std::string disks = m_mac + "/disks/";
    ASSERT_EQ(
        RunShell("sed s/SIMUSB0001/SIMUSB0003/ " + Quote(disks + "disk1.json") + " > " +
                 Quote(disks + "disk3.json") + " && truncate -s 64M " + Quote(disks + "disk3.img") +
                 " && echo 'label: gpt' | sfdisk -q " + Quote(disks + "disk3.img")),
        0);
    std::string before;
    RunShell("sfdisk -d " + Quote(disks + "disk3.img") + " | grep '^label'", &before);
    ASSERT_NE(before.find("label-id: "), std::string::npos) << before;
    std::string out;
    ASSERT_EQ(Arc("backup disk3 " + Quote(Here("empty/Empty.vbf")) + " --burn e", &out), 0) << out;
    const std::string iso = Here("empty/Empty_0.iso");
    const std::map<std::string, uint64_t> files = IsoFiles(iso);
    ASSERT_EQ(files.size(), 2u) << out;
    EXPECT_EQ(files.at("INFO.TXT"), 2048u);
    ASSERT_EQ(files.count("DISK.VBF"), 1u);
    const std::vector<std::string> lines = InfoLines(InfoBytes(iso));
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[1], "Archive of the disk #3 ");
    EXPECT_EQ(IsoField(iso, "Volume id"), "CD1:" + HostName().substr(0, 10) + ":3");
    ExtractDiscs({iso}, Here("empty"));
    ASSERT_EQ(Arc("verify " + Quote(Here("empty/DISK.VBF")), &out), 0) << out;
    ASSERT_EQ(RunShell("fallocate -p -o 0 -l " + std::to_string(64 << 20) + " " +
                       Quote(disks + "disk3.img")),
              0);
    ASSERT_EQ(Arc("restore " + Quote(Here("empty/DISK.VBF")) + " disk3", &out), 0) << out;
    std::string after;
    RunShell("sfdisk -d " + Quote(disks + "disk3.img") + " | grep '^label'", &after);
    EXPECT_EQ(after, before);
}

// A partition onto a blank CD-R in the machine's stand-in burner: the disc
// holds the archive, which restores the volume; a second burn onto the
// written disc is refused and leaves it as it was; a burn whose drive
// writes fail part way never reports done.
TEST_F(OrvArcBackupBurn, StandInBurnerOfTheMachine) {
    std::string out;
    const std::string insert =
        Quote(ORV_TEST_SRCDIR "/../../../scripts/insert-disc") + " " + Quote(m_mac) + " 1 ";
    ASSERT_EQ(RunShell(insert + "cd-r", &out), 0) << out;
    const std::string archive = Here("efi.vbf");
    ASSERT_EQ(Arc("backup disk0s1 " + Quote(archive) + " --burn 1", &out), 0) << out;
    const std::string drive = m_mac + "/optical/drive1.iso";
    EXPECT_EQ(IsoField(drive, "Application id"), "VERIDAN_CD;");
    EXPECT_EQ(IsoFiles(drive).count("INFO.TXT"), 1u);
    const std::string disc = Here("disc");
    ASSERT_EQ(RunShell("xorriso -osirrox on -indev " + Quote(drive) + " -extract /efi.VBF " +
                           Quote(disc + "/efi.VBF") + " 2>&1",
                       &out),
              0)
        << out;
    Wipe("disk0s1");
    ASSERT_EQ(Arc("restore " + Quote(disc + "/efi.VBF") + " disk0s1", &out), 0) << out;
    ExpectWhole("disk0s1");

    const std::string state = m_mac + "/optical/drive1.state.json";
    const std::string before = plat::testing::Sha256Of(drive) + plat::testing::Sha256Of(state);
    EXPECT_EQ(Arc("backup disk0s1 " + Quote(archive) + " --burn 1", &out), 1) << out;
    EXPECT_NE(out.find("0x20091"), std::string::npos) << out;
    EXPECT_EQ(plat::testing::Sha256Of(drive) + plat::testing::Sha256Of(state), before);

    // The drive's files stop growing part way through the disc.
    ASSERT_EQ(RunShell(insert + "cd-r", &out), 0) << out;
    EXPECT_NE(Arc("backup disk0s1 " + Quote(archive) + " --burn 1", &out, 40000), 0) << out;
    EXPECT_EQ(out.find("burnt onto"), std::string::npos) << out;
}

// The ISO file's writes cut at a sweep of places, from the image's head to
// the closing of the last disc, for a partition and for the whole disk
// over two discs: no run reports the burn as done, none leaves the disc's
// ISO file of a disc it did not finish, the volumes are as they were, and
// the burn run again without the cut completes.
TEST_F(OrvArcBackupBurn, CutDiscWritesNeverReportDone) {
    struct Case {
        const char* object;
        const char* isoName;           // the ISO of the disc the cut falls on
        std::vector<uint64_t> limits;  // KiB
    };
    const Case cases[] = {
        {"disk0s1", "part_0.iso", {8, 64, 2048, 65536, 400000, 511000, 650000, 699000}},
        // disk0's first disc, to its on-close files: DISK.VBF and INFO.TXT
        // lie in its last blocks.
        {"disk0", "Mac_0000p_0.iso", {16, 300000, 699000}},
    };
    const std::string sha = plat::testing::Sha256Of(m_disk0);
    for (const Case& c : cases) {
        const std::string object = c.object;
        const std::string isos = Here("isos-" + object);
        const std::string archive = Here(object == "disk0" ? "Mac.vbf" : "part.vbf");
        const std::string burn =
            "backup " + object + " " + Quote(archive) + " --burn e --iso-dir " + Quote(isos);
        for (const uint64_t kib : c.limits) {
            SCOPED_TRACE(object + " cut at " + std::to_string(kib) + " KiB");
            RunShell("rm -rf " + Quote(isos));
            std::string out;
            EXPECT_NE(Arc(burn, &out, kib), 0) << out;
            EXPECT_EQ(out.find("burnt onto"), std::string::npos) << out;
            EXPECT_FALSE(Exists(isos + "/" + c.isoName)) << out;
            EXPECT_FALSE(Exists(isos + "/" + c.isoName + ".part"));
        }
        RunShell("rm -rf " + Quote(isos));
        std::string out;
        ASSERT_EQ(Arc(burn, &out), 0) << out;
        EXPECT_TRUE(Exists(isos + "/" + c.isoName)) << out;
        RunShell("rm -rf " + Quote(isos));
    }
    EXPECT_EQ(plat::testing::Sha256Of(m_disk0), sha);
}

// Wrong burn options are refused before the machine is touched.
TEST_F(OrvArcBackupBurn, BadOptionsAreRefused) {
    const struct {
        std::string args;
        const char* why;
    } cases[] = {
        {"disk0s1 " + Quote(Here("a.vbf")) + " --burn x", "--burn takes"},
        {"disk0s1 " + Quote(Here("a.vbf")) + " --burn 0", "--burn takes"},
        {"disk0s1 " + Quote(Here("a.vbff")) + " --burn e", "three-character extension"},
        {"disk0s1 " + Quote(Here("a.vbf")) + " --burn e --split 10485760", "unknown option"},
        {"disk0 " + Quote(Here("a.vbf")) + " --mbr --burn e", "unknown option"},
        {"disk0s1 " + Quote(Here("a.vbf")) + " --burn e --password 12345678901234",
         "1 to 13 characters"},
        {"disk0s1 --burn e", "OBJECT ARCHIVE"},
        {"disk0s1 " + Quote(Here("a.vbf")) + " --burn", "option without its value"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        std::string out;
        EXPECT_EQ(Arc("backup " + c.args, &out), 2) << out;
        EXPECT_NE(out.find(c.why), std::string::npos) << out;
        EXPECT_FALSE(Exists(Here("a_0.iso")));
    }
    std::string out;
    EXPECT_EQ(Arc("backup disk0s1 " + Quote(Here("a.vbf")) + " --burn 3", &out), 1) << out;
    EXPECT_NE(out.find("no burner 3"), std::string::npos) << out;
}

}  // namespace
