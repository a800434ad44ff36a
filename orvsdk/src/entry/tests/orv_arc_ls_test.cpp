// orv_arc ls and cat over archived volumes: an NTFS made by mkntfs (files
// put in by vozdfs) listed and read from its archive equal to ntfsls and
// ntfscat of the original image, also from split and enciphered archives;
// a FAT against mtools; refusals that leave the archive as it was; the
// backups orv_arc makes of a simulated Mac's FAT32, HFS+ and NTFS volumes
// against the machine's manifest, ntfsls and ntfscat, and an increment
// after a change; a whole-disk archive read by partition against ntfsls,
// ntfscat and mtools of the original volumes.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "testing/sample_machine.h"
#include "testing/sha256.h"
#include "testing/tools.h"

namespace {

using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;
using plat::testing::TempDir;

const std::string kTool = ORV_ARC_TOOL;
const std::string kVozdfs = VOZDFS_TOOL;

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // ntfsls shows "." in a folder below the root; ours never.
        if (!line.empty() && line != "." && line != "..") {
            lines.push_back(line);
        }
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

// disk0's volumes of the machine at `mac`: start and size in sectors by
// BSD name.
std::map<std::string, std::pair<uint64_t, uint64_t>> Disk0Layout(const std::string& mac) {
    std::map<std::string, std::pair<uint64_t, uint64_t>> volumes;
    std::ifstream layout(mac + "/disks/disk0.layout");
    std::string bsd;
    uint64_t start = 0;
    uint64_t size = 0;
    while (layout >> bsd >> start >> size) {
        volumes[bsd] = {start, size};
    }
    return volumes;
}

struct ManifestRow {
    std::string sha;
    std::string device;
    std::string path;
};

// The rows of disk0's manifest of the machine at `mac`.
std::vector<ManifestRow> Disk0Manifest(const std::string& mac) {
    std::vector<ManifestRow> rows;
    std::ifstream manifest(mac + "/disks/disk0.manifest");
    for (std::string line; std::getline(manifest, line);) {
        std::istringstream fields(line);
        ManifestRow r;
        if (std::getline(fields, r.sha, '\t') && std::getline(fields, r.device, '\t') &&
            std::getline(fields, r.path)) {
            rows.push_back(r);
        }
    }
    return rows;
}

// The tool on the machine at `mac`, run in `dir`; its exit status.
int ArcOn(const TempDir& dir, const std::string& mac, const std::string& args, std::string* out) {
    return RunShell("cd " + Quote(dir.path()) + " && SIMMAC_ROOT=" + Quote(mac) + " " +
                        Quote(kTool) + " " + args,
                    out);
}

std::string Sha(const std::string& command) {
    std::string out;
    if (RunShellStdout(command + " | sha256sum", &out) != 0) {
        return "failed";
    }
    return out.substr(0, 64);
}

class OrvArcLs : public ::testing::Test {
protected:
    void SetUp() override {
        if (const std::string missing =
                plat::testing::MissingTool({"mkntfs", "ntfsls", "ntfscat", "sha256sum"});
            !missing.empty()) {
            ORV_TOOL_MISSING(missing + " is not installed");
        }
    }
    std::string Here(const std::string& name) const { return m_dir / name; }
    int Arc(const std::string& args, std::string* out = nullptr) {
        return RunShellStdout(Quote(kTool) + " " + args, out);
    }
    // A 96 MiB NTFS holding a tree of files of several sizes.
    std::string MakeNtfs() {
        const std::string img = Here("ntfs.img");
        const std::string src = Here("src");
        std::string out;
        EXPECT_EQ(RunShell("truncate -s 96M " + Quote(img) + " && mkntfs -F -f -q -L ARCLS " +
                               Quote(img) + " && mkdir -p " + Quote(src + "/Docs/Deep") +
                               " && head -c 5000000 /dev/urandom > " + Quote(src + "/big.bin") +
                               " && seq 1 40000 > " + Quote(src + "/Docs/numbers.txt") +
                               " && printf x > " + Quote(src + "/Docs/Deep/one.txt") + " && : > " +
                               Quote(src + "/empty.txt") + " && " + Quote(kVozdfs) + " put " +
                               Quote(img) + " " + Quote(src) + " /",
                           &out),
                  0)
            << out;
        return img;
    }
    // Every folder's names and every file's data of the archive against
    // the original image.
    void ExpectSameAsNtfsTools(const std::string& img, const std::string& archive,
                               const std::string& password = "") {
        const std::string pw = password.empty() ? "" : " --password " + Quote(password);
        for (const std::string folder : {"/", "/Docs", "/Docs/Deep"}) {
            std::string ours;
            std::string theirs;
            ASSERT_EQ(Arc("ls " + Quote(archive) + " " + Quote(folder) + pw, &ours), 0) << folder;
            ASSERT_EQ(RunShellStdout("ntfsls -f -p " + Quote(folder) + " " + Quote(img), &theirs),
                      0);
            EXPECT_EQ(Lines(ours), Lines(theirs)) << folder;
        }
        for (const std::string file :
             {"/big.bin", "/empty.txt", "/Docs/numbers.txt", "/Docs/Deep/one.txt"}) {
            const std::string want = Sha("ntfscat -f " + Quote(img) + " " + Quote(file));
            ASSERT_NE(want, "failed") << file;
            EXPECT_EQ(Sha(Quote(kTool) + " cat " + Quote(archive) + " " + Quote(file) + pw), want)
                << file;
        }
    }

    TempDir m_dir;
};

TEST_F(OrvArcLs, ArchivedNtfsEqualsNtfslsAndNtfscat) {
    const std::string img = MakeNtfs();
    const std::string archive = Here("ntfs.vbf");
    std::string out;
    ASSERT_EQ(Arc("create " + Quote(img) + " " + Quote(archive), &out), 0) << out;
    ExpectSameAsNtfsTools(img, archive);

    // The long and recursive forms name every entry once, with its kind
    // and size.
    ASSERT_EQ(Arc("ls " + Quote(archive) + " --long --recursive", &out), 0);
    const std::vector<std::string> lines = Lines(out);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "f\t5000000\tbig.bin"), lines.end()) << out;
    EXPECT_NE(std::find(lines.begin(), lines.end(), "d\t0\tDocs/Deep"), lines.end()) << out;
    EXPECT_NE(std::find(lines.begin(), lines.end(), "f\t1\tDocs/Deep/one.txt"), lines.end()) << out;
}

TEST_F(OrvArcLs, SplitAndEncipheredArchives) {
    const std::string img = MakeNtfs();
    std::string out;
    const std::string split = Here("split.vbf");
    ASSERT_EQ(Arc("create " + Quote(img) + " " + Quote(split) + " --split 4194304", &out), 0)
        << out;
    ASSERT_EQ(RunShell("test -f " + Quote(Here("split.001"))), 0) << "no second part";
    ExpectSameAsNtfsTools(img, split);

    const std::string secret = Here("secret.vbf");
    ASSERT_EQ(Arc("create " + Quote(img) + " " + Quote(secret) + " --password Abc123", &out), 0)
        << out;
    ExpectSameAsNtfsTools(img, secret, "Abc123");
    // A wrong key reads nothing, a key over 13 characters is refused, not
    // cut to the first 13.
    EXPECT_NE(Arc("cat " + Quote(secret) + " /big.bin --password Wrong1", &out), 0);
    EXPECT_NE(Arc("ls " + Quote(secret) + " --password Abc123Abc123Abc", &out), 0);
}

TEST_F(OrvArcLs, FatAgainstMtools) {
    if (const std::string missing = plat::testing::MissingTool({"mkfs.fat", "mcopy", "mtype"});
        !missing.empty()) {
        ORV_TOOL_MISSING(missing + " is not installed");
    }
    const std::string img = Here("fat.img");
    std::string out;
    ASSERT_EQ(RunShell("cd " + Quote(m_dir.path()) +
                           " && mkfs.fat -C -F 16 fat.img 32768 >/dev/null"
                           " && seq 1 9999 > list.txt && head -c 700000 /dev/urandom > r.bin"
                           " && mmd -i fat.img ::/DIR && mcopy -i fat.img list.txt ::/"
                           " && mcopy -i fat.img r.bin ::/DIR/",
                       &out),
              0)
        << out;
    const std::string archive = Here("fat.vbf");
    ASSERT_EQ(Arc("create " + Quote(img) + " " + Quote(archive), &out), 0) << out;
    ASSERT_EQ(Arc("ls " + Quote(archive), &out), 0);
    // mcopy keeps the lower-case name in the entry's case bits.
    EXPECT_EQ(Lines(out), (std::vector<std::string>{"DIR", "list.txt"}));
    ASSERT_EQ(Arc("ls " + Quote(archive) + " /DIR --long", &out), 0);
    EXPECT_EQ(Lines(out), (std::vector<std::string>{"f\t700000\tr.bin"}));
    EXPECT_EQ(Sha(Quote(kTool) + " cat " + Quote(archive) + " /DIR/R.BIN"),
              Sha("mtype -i " + Quote(img) + " ::/DIR/R.BIN"));
    EXPECT_EQ(Sha(Quote(kTool) + " cat " + Quote(archive) + " /list.txt"),
              Sha("mtype -i " + Quote(img) + " ::/LIST.TXT"));
}

TEST_F(OrvArcLs, RefusalsLeaveTheArchiveAsItWas) {
    const std::string img = MakeNtfs();
    const std::string archive = Here("r.vbf");
    std::string out;
    ASSERT_EQ(Arc("create " + Quote(img) + " " + Quote(archive), &out), 0) << out;
    const std::string before = Sha("cat " + Quote(archive));
    // A missing file, a folder given to cat, a missing folder, bad
    // arguments, a file that is no archive, an archive cut short.
    EXPECT_NE(Arc("cat " + Quote(archive) + " /nothing.txt", &out), 0);
    EXPECT_NE(Arc("cat " + Quote(archive) + " /Docs", &out), 0);
    EXPECT_NE(Arc("ls " + Quote(archive) + " /Docs/nothing", &out), 0);
    ASSERT_EQ(Arc("ls " + Quote(archive) + " /Docs/numbers.txt --long", &out), 0);
    EXPECT_EQ(out, "f\t228894\tnumbers.txt\n");
    EXPECT_NE(Arc("ls", &out), 0);
    EXPECT_NE(Arc("cat " + Quote(archive), &out), 0);
    EXPECT_NE(Arc("ls " + Quote(archive) + " / --bogus", &out), 0);
    EXPECT_NE(Arc("ls " + Quote(img), &out), 0);
    EXPECT_EQ(Sha("cat " + Quote(archive)), before);
    const std::string cut = Here("cut.vbf");
    ASSERT_EQ(RunShell("head -c 3000000 " + Quote(archive) + " > " + Quote(cut)), 0);
    EXPECT_NE(Arc("cat " + Quote(cut) + " /big.bin", &out), 0);
}

// The disk model's partition backups of a simulated Mac started from an
// external disk: every manifest file of each volume read out of its
// archive, the NTFS folder listed as ntfsls lists the volume.
TEST(OrvArcLsMac, BackupsOfTheMacsVolumes) {
    for (const char* t : plat::testing::SampleMacTools()) {
        ORV_REQUIRE_TOOL(t);
    }
    ORV_REQUIRE_TOOL("ntfsls", "ntfscat", "sha256sum", "fls", "ifind", "python3");
    TempDir dir;
    const std::string mac = dir / "mac";
    std::string out;
    ASSERT_TRUE(
        plat::testing::MakeSampleMac(mac, &out, "disk2s1", "--disk0-mib 1024 --mac-mib 256"))
        << out;
    const std::map<std::string, std::pair<uint64_t, uint64_t>> volumes = Disk0Layout(mac);
    ASSERT_EQ(volumes.size(), 3u);
    for (const auto& [bsd, place] : volumes) {
        ASSERT_EQ(ArcOn(dir, mac, "backup " + bsd + " " + Quote(dir / (bsd + ".vbf")), &out), 0)
            << out;
    }
    // The maps the backups left beside their archives go: reading the
    // archives must not write them again.
    ASSERT_EQ(RunShell("rm -f " + Quote(dir.path()) + "/*.vfm"), 0);
    size_t files = 0;
    for (const auto& [sha, bsd, path] : Disk0Manifest(mac)) {
        if (volumes.count(bsd) == 0) {
            continue;
        }
        EXPECT_EQ(Sha(Quote(kTool) + " cat " + Quote(dir / (bsd + ".vbf")) + " " + Quote(path)),
                  sha)
            << bsd << " " << path;
        ++files;
    }
    EXPECT_GT(files, 10u);

    // The NTFS volume by the NTFS tools, on its own sectors.
    const auto [start, size] = volumes.at("disk0s3");
    const std::string slice = dir / "ntfs.fs";
    ASSERT_TRUE(plat::testing::Extract(mac + "/disks/disk0.img", start * 512, size * 512, slice));
    std::string ours;
    std::string theirs;
    ASSERT_EQ(RunShellStdout(Quote(kTool) + " ls " + Quote(dir / "disk0s3.vbf"), &ours), 0);
    ASSERT_EQ(RunShellStdout("ntfsls -f " + Quote(slice), &theirs), 0);
    EXPECT_EQ(Lines(ours), Lines(theirs));
    for (const std::string& name : Lines(theirs)) {
        EXPECT_EQ(
            Sha(Quote(kTool) + " cat " + Quote(dir / "disk0s3.vbf") + " " + Quote("/" + name)),
            Sha("ntfscat -f " + Quote(slice) + " " + Quote(name)))
            << name;
    }

    // A folder of the HFS+ volume as sleuthkit lists it.
    {
        const auto [hfsStart, hfsSize] = volumes.at("disk0s2");
        const std::string hfs = dir / "hfs.fs";
        ASSERT_TRUE(
            plat::testing::Extract(mac + "/disks/disk0.img", hfsStart * 512, hfsSize * 512, hfs));
        const std::string folder = "/Users/sim/Documents";
        std::string inode;
        ASSERT_EQ(RunShellStdout("ifind -f hfs -n " + Quote(folder) + " " + Quote(hfs), &inode), 0);
        inode.erase(inode.find_last_not_of(" \n") + 1);
        std::string listing;
        // HFS+ keeps names decomposed, our driver gives them composed.
        ASSERT_EQ(RunShellStdout("fls -f hfs " + Quote(hfs) + " " + inode +
                                     " | python3 -c 'import sys, unicodedata; "
                                     "sys.stdout.write(unicodedata.normalize(\"NFC\", "
                                     "sys.stdin.read()))'",
                                 &listing),
                  0);
        std::string names;
        for (const std::string& line : Lines(listing)) {
            names += line.substr(line.find('\t') + 1) + "\n";
        }
        ASSERT_EQ(
            RunShellStdout(Quote(kTool) + " ls " + Quote(dir / "disk0s2.vbf") + " " + Quote(folder),
                           &ours),
            0);
        EXPECT_EQ(Lines(ours), Lines(names));
        EXPECT_GE(Lines(ours).size(), 3u);
    }

    ASSERT_EQ(RunShell("cd " + Quote(dir.path()) + " && " + Quote(kTool) + " ls disk0s1.vbf", &out),
              0)
        << out;
    std::string written;
    RunShellStdout("cd " + Quote(dir.path()) + " && ls *.vfm 2>/dev/null", &written);
    EXPECT_EQ(written, "");

    // An increment after a change: it reads the new state, its base the old.
    ASSERT_EQ(RunShell("mkdir -p " + Quote(dir / "put") + " && echo fresh > " +
                           Quote(dir / "put/new.txt") + " && " + Quote(kVozdfs) + " put --offset " +
                           std::to_string(start * 512) + " --length " + std::to_string(size * 512) +
                           " " + Quote(mac + "/disks/disk0.img") + " " + Quote(dir / "put") + " /",
                       &out),
              0)
        << out;
    ASSERT_EQ(
        ArcOn(dir, mac,
              "backup disk0s3 " + Quote(dir / "inc.vbf") + " --base " + Quote(dir / "disk0s3.vbf"),
              &out),
        0)
        << out;
    ASSERT_EQ(RunShellStdout(Quote(kTool) + " cat " + Quote(dir / "inc.vbf") + " /new.txt", &out),
              0);
    EXPECT_EQ(out, "fresh\n");
    EXPECT_NE(
        RunShellStdout(Quote(kTool) + " cat " + Quote(dir / "disk0s3.vbf") + " /new.txt", &out), 0);
    ASSERT_EQ(RunShellStdout(Quote(kTool) + " ls " + Quote(dir / "inc.vbf"), &out), 0);
    std::vector<std::string> now = Lines(theirs);
    now.push_back("new.txt");
    std::sort(now.begin(), now.end());
    EXPECT_EQ(Lines(out), now);
}

// A whole-disk backup of the Mac's disk0 read by partition: the NTFS
// volume's root as ntfsls lists it and its files as ntfscat reads them,
// every manifest file of the FAT32 and HFS+ volumes as mtype and the
// manifest give it; also from a copy of the archive's files in another
// folder. Without a partition, or with one the archive does not have, or
// for a partition archive, the command fails and says why.
TEST(OrvArcLsMac, WholeDiskArchiveByPartition) {
    for (const char* t : plat::testing::SampleMacTools()) {
        ORV_REQUIRE_TOOL(t);
    }
    ORV_REQUIRE_TOOL("ntfsls", "ntfscat", "mtype", "sha256sum");
    TempDir dir;
    const std::string mac = dir / "mac";
    std::string out;
    ASSERT_TRUE(
        plat::testing::MakeSampleMac(mac, &out, "disk2s1", "--disk0-mib 1024 --mac-mib 256"))
        << out;
    const std::string archive = dir / "disk0.vbf";
    ASSERT_EQ(ArcOn(dir, mac, "backup disk0 " + Quote(archive), &out), 0) << out;
    const std::map<std::string, std::pair<uint64_t, uint64_t>> volumes = Disk0Layout(mac);
    ASSERT_EQ(volumes.size(), 3u);
    auto slice = [&](const std::string& name) {
        const std::string path = dir / (name + ".fs");
        EXPECT_TRUE(plat::testing::Extract(mac + "/disks/disk0.img", volumes.at(name).first * 512,
                                           volumes.at(name).second * 512, path));
        return path;
    };
    const std::string ntfs = slice("disk0s3");
    const std::string fat = slice("disk0s1");
    // A copy of the whole archive elsewhere reads the same.
    const std::string copy = dir / "copy";
    ASSERT_EQ(
        RunShell("mkdir " + Quote(copy) + " && cp " + Quote(dir.path()) + "/disk0* " + Quote(copy)),
        0);
    for (const std::string& arc : {archive, copy + "/disk0.vbf"}) {
        SCOPED_TRACE(arc);
        std::string ours;
        std::string theirs;
        ASSERT_EQ(RunShellStdout(Quote(kTool) + " ls " + Quote(arc) + " --partition 3", &ours), 0);
        ASSERT_EQ(RunShellStdout("ntfsls -f " + Quote(ntfs), &theirs), 0);
        EXPECT_EQ(Lines(ours), Lines(theirs));
        ASSERT_FALSE(Lines(theirs).empty());
        for (const std::string& name : Lines(theirs)) {
            EXPECT_EQ(Sha(Quote(kTool) + " cat " + Quote(arc) + " " + Quote("/" + name) +
                          " --partition 3"),
                      Sha("ntfscat -f " + Quote(ntfs) + " " + Quote(name)))
                << name;
        }
        size_t files = 0;
        for (const auto& [sha, device, path] : Disk0Manifest(mac)) {
            const std::string number = device.substr(device.size() - 1);
            const std::string got = Sha(Quote(kTool) + " cat " + Quote(arc) + " " + Quote(path) +
                                        " --partition " + number);
            EXPECT_EQ(got, sha) << device << " " << path;
            if (device == "disk0s1") {
                EXPECT_EQ(got, Sha("MTOOLS_SKIP_CHECK=1 mtype -i " + Quote(fat) + " " +
                                   Quote("::" + path)))
                    << path;
            }
            ++files;
        }
        EXPECT_GT(files, 10u);
    }
    EXPECT_NE(RunShell(Quote(kTool) + " ls " + Quote(archive) + " 2>&1", &out), 0);
    EXPECT_NE(out.find("--partition 1 to 3"), std::string::npos) << out;
    EXPECT_NE(RunShell(Quote(kTool) + " ls " + Quote(archive) + " --partition 4 2>&1", &out), 0);
    EXPECT_NE(RunShell(Quote(kTool) + " ls " + Quote(archive) + " --partition 0 2>&1", &out), 0);
    EXPECT_NE(
        RunShell(Quote(kTool) + " ls " + Quote(dir / "disk0_0003p.000") + " --partition 1 2>&1",
                 &out),
        0);
    EXPECT_NE(out.find("whole-disk"), std::string::npos) << out;
}

}  // namespace
