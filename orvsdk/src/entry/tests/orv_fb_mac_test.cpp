// orv_fb on a simulated Mac started from an external disk: the volume
// paths of disk0's FAT32, HFS+ and NTFS volumes, a backup of all three into
// a POSIX folder and its restore into an empty one, the NTFS files restored
// onto their volume after their removal (and power cuts during that
// restore), and a file restored out of a sector archive of the NTFS volume
// made by orv_arc.
#include "orv_arc_mac_fixture.h"
#include "orv_fb_task_testkit.h"

namespace orvfbtest {
namespace {

using orvarctest::ManifestFile;
using plat::testing::Quote;

const char kFl0[] = "FL000000000000000000";

class OrvFbMac : public orvarctest::SampleMacTest {
protected:
    std::vector<const char*> ExtraTools() const override {
        return {"ntfsresize", "ntfsls", "sha256sum"};
    }

    int Fb(const std::string& args, std::string* out) {
        return RunTool(ORV_FB_TOOL, args, out, "", "");
    }

    // The volume path of a partition, as the file-level backup names it.
    std::string Volpath(const std::string& bsd, std::string* out) {
        if (Fb("volpath " + bsd, out) != 0) {
            return std::string();
        }
        std::string path = out->substr(0, out->find('\n'));
        return path;
    }

    int Task(const std::string& command, const Settings& s, std::string* out) {
        const std::string file = Here("settings-" + std::to_string(++m_runs) + ".txt");
        return Fb(command + " " + Quote(s.File(file)), out);
    }

    // Where a restore below `root` put the volume `bsd`: the folder that
    // holds its manifest files at their paths; empty when none does.
    std::string RestoredVolume(const std::string& root, const std::string& bsd) {
        const std::vector<ManifestFile>& files = m_files.at(bsd);
        const ManifestFile* longest = &files.front();
        for (const ManifestFile& f : files) {
            if (f.path.size() > longest->path.size()) {
                longest = &f;
            }
        }
        const std::string found = FindRestored(root, longest->path);
        return found.empty() ? found : found.substr(0, found.size() - longest->path.size());
    }

    std::string Constraint(const std::string& volpath) const {
        return volpath.back() == '/' ? volpath : volpath + "/";
    }

    int m_runs = 0;
};

TEST_F(OrvFbMac, VolumesBackUpAndRestoreWhole) {
    std::string out;
    std::map<std::string, std::string> volpaths;
    for (const char* bsd : {"disk0s1", "disk0s2", "disk0s3"}) {
        const std::string vp = Volpath(bsd, &out);
        ORV_FB_SKIP_IF_WAITING(out);
        ASSERT_FALSE(vp.empty()) << bsd << ": " << out;
        volpaths[bsd] = vp;
    }
    // Three volumes, three paths.
    EXPECT_EQ(std::set<std::string>({volpaths["disk0s1"], volpaths["disk0s2"], volpaths["disk0s3"]})
                  .size(),
              3u);
    EXPECT_NE(Fb("volpath disk0s9", &out), 0) << out;
    EXPECT_NE(Fb("volpath disk9", &out), 0) << out;

    Settings backup;
    backup.Set("ARCHIVE_PATH", Here("vols"))
        .List("WORKINGSET_CONSTRAINTS",
              {Constraint(volpaths["disk0s1"]), Constraint(volpaths["disk0s2"]),
               Constraint(volpaths["disk0s3"])});
    int rc = Task("backup", backup, &out);
    ORV_FB_SKIP_IF_WAITING(out);
    ASSERT_EQ(rc, 0) << out;
    const std::string index = Here("vols") + "/" + kFl0 + "/archive.vfi";
    ASSERT_TRUE(fs::is_regular_file(index)) << out;

    const std::string target = Here("out");
    fs::create_directories(target);
    Settings restore;
    restore.Set("ARCHIVE_PATH", index).Set("RESTORE_ROOT", target);
    rc = Task("restore", restore, &out);
    ASSERT_EQ(rc, 0) << out;
    for (const auto& [bsd, files] : m_files) {
        SCOPED_TRACE(bsd);
        const std::string root = RestoredVolume(target, bsd);
        ASSERT_FALSE(root.empty()) << "no restored folder of " << bsd;
        for (const ManifestFile& f : files) {
            EXPECT_EQ(plat::testing::Sha256Of(root + f.path), f.sha) << f.path;
        }
    }
    // The volumes themselves were only read.
    for (const char* bsd : {"disk0s1", "disk0s2", "disk0s3"}) {
        EXPECT_TRUE(CheckerClean(bsd, &out)) << bsd << ": " << out;
    }
}

TEST_F(OrvFbMac, NtfsFilesComeBackOntoTheirVolume) {
    std::string out;
    const std::string vp = Volpath("disk0s3", &out);
    ORV_FB_SKIP_IF_WAITING(out);
    ASSERT_FALSE(vp.empty()) << out;
    Settings backup;
    backup.Set("ARCHIVE_PATH", Here("ntfs")).List("WORKINGSET_CONSTRAINTS", {Constraint(vp)});
    int rc = Task("backup", backup, &out);
    ORV_FB_SKIP_IF_WAITING(out);
    ASSERT_EQ(rc, 0) << out;

    // The files go from the volume, by our own file-system tool.
    const orvarctest::Volume& v = m_volumes.at("disk0s3");
    const std::string window = " --offset " + std::to_string(v.start * 512) + " --length " +
                               std::to_string(v.size * 512) + " " + Quote(m_disk0) + " ";
    for (const ManifestFile& f : m_files.at("disk0s3")) {
        ASSERT_EQ(plat::testing::RunShell(
                      Quote(plat::testing::Vozdfs()) + " rm" + window + Quote(f.path), &out),
                  0)
            << f.path << ": " << out;
    }
    ASSERT_EQ(FilesDiffering("disk0s3").size(), m_files.at("disk0s3").size());

    // Restored where they were: no restore root.
    Settings restore;
    restore.Set("ARCHIVE_PATH", Here("ntfs") + "/" + kFl0 + "/archive.vfi");
    rc = Task("restore", restore, &out);
    ASSERT_EQ(rc, 0) << out;
    EXPECT_EQ(FilesDiffering("disk0s3"), std::vector<std::string>{});
    EXPECT_TRUE(CheckerClean("disk0s3", &out)) << out;
    const std::string slice = Slice("disk0s3", "resize.img");
    EXPECT_EQ(plat::testing::RunShell("ntfsresize -f --info " + Quote(slice) + " 2>&1", &out), 0)
        << out;
}

// Power cuts during a restore onto the NTFS volume: cut after each change
// k in turn, the volume stays clean for ntfs-3g and every file the restore
// does not write is as it was; the run that is not cut brings the file back.
TEST_F(OrvFbMac, CutRestoreOntoNtfsLeavesTheVolumeClean) {
    std::string out;
    const std::string vp = Volpath("disk0s3", &out);
    ORV_FB_SKIP_IF_WAITING(out);
    ASSERT_FALSE(vp.empty()) << out;
    const std::string file = "/readme.txt";
    Settings backup;
    backup.Set("ARCHIVE_PATH", Here("one")).List("WORKINGSET_CONSTRAINTS", {vp + file});
    int rc = Task("backup", backup, &out);
    ORV_FB_SKIP_IF_WAITING(out);
    ASSERT_EQ(rc, 0) << out;
    const orvarctest::Volume& v = m_volumes.at("disk0s3");
    ASSERT_EQ(plat::testing::RunShell(Quote(plat::testing::Vozdfs()) + " rm --offset " +
                                          std::to_string(v.start * 512) + " --length " +
                                          std::to_string(v.size * 512) + " " + Quote(m_disk0) +
                                          " " + Quote(file),
                                      &out),
              0)
        << out;
    const std::string saved = Here("disk0.saved");
    ASSERT_EQ(plat::testing::RunShell("cp --sparse=always " + Quote(m_disk0) + " " + Quote(saved)),
              0);
    std::vector<std::string> others;
    for (const ManifestFile& f : m_files.at("disk0s3")) {
        if (f.path != file) {
            others.push_back(f.path);
        }
    }
    Settings restore;
    restore.Set("ARCHIVE_PATH", Here("one") + "/" + kFl0 + "/archive.vfi");
    const std::string settings = restore.File(Here("restore.txt"));
    bool finished = false;
    std::vector<std::string> broken;
    for (uint64_t k = 1; k < 100000 && broken.size() < 10; ++k) {
        ASSERT_EQ(
            plat::testing::RunShell("cp --sparse=always " + Quote(saved) + " " + Quote(m_disk0)),
            0);
        rc = Fb("--cut-after " + std::to_string(k) + " restore " + Quote(settings), &out);
        if (rc == 0) {
            finished = true;
            break;
        }
        ASSERT_EQ(rc, 86) << "k=" << k << ": " << out;
        if (!CheckerClean("disk0s3", &out)) {
            broken.push_back("after cut " + std::to_string(k) + ": " + out);
            continue;
        }
        std::vector<std::string> differing;
        for (const std::string& d : FilesDiffering("disk0s3")) {
            if (d != file) {
                differing.push_back(d);
            }
        }
        if (!differing.empty()) {
            broken.push_back("after cut " + std::to_string(k) + ": " + differing.front() +
                             " changed");
        }
    }
    std::string all;
    for (const std::string& b : broken) {
        all += b + "\n";
    }
    EXPECT_TRUE(broken.empty()) << all;
    ASSERT_TRUE(finished);
    EXPECT_EQ(FilesDiffering("disk0s3"), std::vector<std::string>{});
    EXPECT_TRUE(CheckerClean("disk0s3", &out)) << out;
}

TEST_F(OrvFbMac, FileOutOfASectorArchive) {
    std::string out;
    const std::string archive = Here("ntfs.vbf");
    ASSERT_EQ(RunTool(ORV_ARC_TOOL, "backup disk0s3 " + Quote(archive), &out, "", ""), 0) << out;
    const std::string target = Here("out");
    fs::create_directories(target);
    Settings restore;
    restore.Set("ARCHIVE_PATH", archive).Set("ARCHIVE_IS_SECTOR", 1).Set("RESTORE_ROOT", target);
    const int rc = Task("restore", restore, &out);
    ORV_FB_SKIP_IF_WAITING(out);
    ASSERT_EQ(rc, 0) << out;
    const std::string root = RestoredVolume(target, "disk0s3");
    ASSERT_FALSE(root.empty()) << out;
    for (const ManifestFile& f : m_files.at("disk0s3")) {
        EXPECT_EQ(plat::testing::Sha256Of(root + f.path), f.sha) << f.path;
    }
    // The archive was only read.
    EXPECT_EQ(RunTool(ORV_ARC_TOOL, "verify " + Quote(archive), &out, "", ""), 0) << out;
}

}  // namespace
}  // namespace orvfbtest
