// The internal disk of a simulated Boot Camp Mac (make-sample-mac: GPT and
// a hybrid MBR, FAT32 EFI, HFS+ "Macintosh HD", NTFS BOOTCAMP) copied into
// a VHDX drive and back onto a wiped disk: qemu-img check is clean, the
// drive and the restored disk have the disk's layout, each volume passes
// its checker and keeps its manifest files.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/testing/sample_machine.h"
#include "stub1/vdarc/tests/copy_kit.h"

namespace {

using namespace copykit;

// Both numbers go to Extract exactly as the layout file gives them, so any change of unit has to
// be made on both sides.
struct Extent {
    uint64_t start = 0, size = 0;
};

class CopyMac : public CopyModel {
protected:
    Services m_services;

    // Hashes whatever the shell command prints, as lower-case hex without the trailing file name.
    // The braces make the stderr redirect cover the whole command, and a command that prints
    // nothing still yields the hash of empty input, not an empty string.
    std::string Sha(const std::string& command) {
        std::string out;
        RunShellStdout("{ " + command + "; } 2>/dev/null | sha256sum | cut -d' ' -f1", &out);
        return Trim(out);
    }

    // The manifest files of one volume image that do not read back equal.
    std::vector<std::string> Differing(const std::string& bsd, const std::string& vol) {
        std::vector<std::string> bad;
        std::string names;
        // Only HFS+ needs a listing up front, because icat addresses a file by its inode and not
        // by its path. HFS+ stores names decomposed, so the listing is normalised to NFC before
        // the manifest paths are searched in it byte for byte.
        if (bsd == "disk0s2") {
            RunShellStdout("fls -r -p -f hfs " + Quote(vol) +
                               " | python3 -c 'import sys, unicodedata; sys.stdout.write("
                               "unicodedata.normalize(\"NFC\", sys.stdin.read()))'",
                           &names);
        }
        for (const auto& [sha, path] : m_files[bsd]) {
            std::string got;
            if (bsd == "disk0s1") {
                got = Sha("MTOOLS_SKIP_CHECK=1 mtype -i " + Quote(vol) + " " + Quote("::" + path));
            } else if (bsd == "disk0s3") {
                got = Sha("ntfscat " + Quote(vol) + " " + Quote(path));
            } else {
                // "r/r 23:\tpath" lines: the inode before the tab.
                const size_t at = names.find(":\t" + path.substr(1) + "\n");
                // For path "/a/b" the search text is ":\ta/b\n"; both ends are anchored, so
                // "x/a/b" or "a/bc" cannot match. From the line "r/r 23:\ta/b", head becomes "r/r
                // 23" and the part after its first space, "23", goes to icat. A path not listed
                // leaves got empty, which no hash equals, so it is reported as differing.
                if (at != std::string::npos) {
                    const size_t line = names.rfind('\n', at);
                    const std::string head =
                        names.substr(line == std::string::npos ? 0 : line + 1,
                                     at - (line == std::string::npos ? 0 : line + 1));
                    got = Sha("icat -f hfs " + Quote(vol) + " " + head.substr(head.find(' ') + 1));
                }
            }
            if (got != sha) {
                bad.push_back(path);
            }
        }
        return bad;
    }

    // The hybrid MBR's entries, as sfdisk reads the nested table.
    static std::string Hybrid(const std::string& image) {
        std::string out;
        // sed keeps each entry from "start=" on and drops the device name before the colon. That
        // name contains the image path, so without this two equal tables in different files would
        // never compare equal.
        RunShellStdout("sfdisk --label-nested dos -d " + Quote(image) +
                           " 2>/dev/null | sed -n 's/^[^:]*: *\\(start=.*\\)/\\1/p'",
                       &out);
        return out;
    }

    std::map<std::string, Extent> m_volumes;
    // Keyed by the same device names as m_volumes; each pair is hash first, then path.
    std::map<std::string, std::vector<std::pair<std::string, std::string>>> m_files;
};

TEST_F(CopyMac, BootCampDiskIntoAVhdxDriveAndBack) {
    for (const char* t : plat::testing::SampleMacTools()) {
        ORV_REQUIRE_TOOL(t);
    }
    ORV_REQUIRE_TOOL("fsck.fat", "mtype", "ntfsfix", "ntfscat", "fsstat", "fls", "icat", "qemu-img",
                     "sfdisk", "python3");
    const std::string mac = m_dir / "mac";
    std::string out;
    ASSERT_TRUE(plat::testing::MakeSampleMac(mac, &out, "disk2s1", "--disk0-mib 600 --mac-mib 128"))
        << out;
    const std::string disk0 = mac + "/disks/disk0.img";
    {
        std::ifstream layout(mac + "/disks/disk0.layout");
        std::string bsd;
        Extent e;
        while (layout >> bsd >> e.start >> e.size) {
            m_volumes[bsd] = e;
        }
        std::ifstream manifest(mac + "/disks/disk0.manifest");
        std::string line;
        while (std::getline(manifest, line)) {
            // Split on tabs, with the path taken as the rest of the line, so a path containing
            // spaces stays whole. Lines with fewer than three fields are ignored.
            std::istringstream f(line);
            std::string sha, device, path;
            if (std::getline(f, sha, '\t') && std::getline(f, device, '\t') &&
                std::getline(f, path)) {
                m_files[device].push_back({sha, path});
            }
        }
    }
    ASSERT_EQ(m_volumes.size(), 3u);
    // Taken before the backup so that the source can be compared with itself afterwards.
    const std::string diskSha = plat::testing::Sha256Of(disk0);
    struct stat st {};
    ASSERT_EQ(::stat(disk0.c_str(), &st), 0);
    const std::string vhdx = m_dir / "hdd-0.vhdx";
    // The drive gets the source's size in 512-byte sectors; an image of 600 MiB gives 1228800.
    BuildPair(disk0, "", MakeVhdx(vhdx, uint64_t(st.st_size) / 512, 1));
    BackupDescs(Disk(0));
    const uint32_t r = Backup(2);
    ASSERT_EQ(r, 0u) << LogText();
    // The model lets go of its files before the hash, qemu-img and the extraction read them from
    // outside.
    CloseAll();
    EXPECT_EQ(plat::testing::Sha256Of(disk0), diskSha) << "a backup reads its source only";
    EXPECT_EQ(RunShellStdout("qemu-img check " + Quote(vhdx) + " 2>&1", &out), 0) << out;
    const std::string raw = AsRaw(vhdx, "drive.raw");
    const std::string layout = Layout(disk0);
    // One line per partition. The count guards the comparison below, which two empty layouts would
    // also pass.
    EXPECT_EQ(std::count(layout.begin(), layout.end(), '\n'), 3) << layout;
    EXPECT_EQ(Layout(raw), layout);
    const std::string hybrid = Hybrid(disk0);
    EXPECT_NE(hybrid.find("type=7, bootable"), std::string::npos) << hybrid;
    EXPECT_EQ(Hybrid(raw), hybrid) << "the hybrid MBR goes with the disk";
    for (const auto& [bsd, e] : m_volumes) {
        SCOPED_TRACE(bsd);
        const std::string vol = Extract(raw, e.start, e.size, bsd + ".img");
        // The checker follows the file system, and each one runs without changing the image: -n
        // does that for fsck.fat and ntfsfix, while fsstat only reads the HFS+ metadata.
        const std::string check = bsd == "disk0s1"   ? "fsck.fat -n "
                                  : bsd == "disk0s2" ? "fsstat -f hfs "
                                                     : "ntfsfix -n ";
        EXPECT_EQ(RunShellStdout(check + Quote(vol) + " 2>&1", &out), 0) << out;
        // operator[] creates an empty list for a device the manifest does not name, and Differing
        // would then find nothing to complain about.
        EXPECT_FALSE(m_files[bsd].empty());
        EXPECT_EQ(Differing(bsd, vol), std::vector<std::string>{});
    }

    // And back onto a wiped disk of the same size.
    const std::string wiped = MakeBlank("wiped.img", int(st.st_size >> 20));
    // The roles are swapped: the wiped image is disk 0, the target, and the drive is opened as
    // disk 1, the source.
    BuildRestore(wiped, OpenDrive(vhdx, 1, true));
    RestoreDescs(Disk(1));
    ASSERT_EQ(Restore(2), 0u) << LogText();
    CloseAll();
    EXPECT_EQ(Layout(wiped), layout);
    EXPECT_EQ(Hybrid(wiped), hybrid);
    // These volumes have been through both copies. Since the drive's volumes were compared above,
    // a difference that appears only here comes from the way back. The "-back" suffix keeps the
    // images extracted earlier.
    for (const auto& [bsd, e] : m_volumes) {
        SCOPED_TRACE("restored " + bsd);
        const std::string vol = Extract(wiped, e.start, e.size, bsd + "-back.img");
        const std::string check = bsd == "disk0s1"   ? "fsck.fat -n "
                                  : bsd == "disk0s2" ? "fsstat -f hfs "
                                                     : "ntfsfix -n ";
        EXPECT_EQ(RunShellStdout(check + Quote(vol) + " 2>&1", &out), 0) << out;
        EXPECT_EQ(Differing(bsd, vol), std::vector<std::string>{});
    }
}

}  // namespace
