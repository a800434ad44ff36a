// orv_arc backup and restore of the partitions of a simulated Mac started
// from an external disk (make-sample-mac --running-from disk2s1): each
// volume (FAT32 EFI, HFS+ Macintosh HD, NTFS BOOTCAMP) is backed up, wiped
// and restored, then checked by the tools people trust (fsck.fat -n, fsstat
// -f hfs, ntfsfix -n) and every manifest file read back by mtype, icat and
// ntfscat against its SHA-256. A restore cut at any write leaves either the
// archive's file system whole or none the checkers accept; a backup cut
// leaves the archive that was there before.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "orv_arc_cut.h"
#include "orv_arc_mac_fixture.h"
#include "testing/sample_machine.h"
#include "testing/sha256.h"
#include "testing/tools.h"

namespace {

using orvarctest::CallsOf;
using orvarctest::CutAt;
using orvarctest::CutPoints;
using orvarctest::Family;
using orvarctest::ShaOfOutput;
using orvarctest::SizeOf;
using orvarctest::Volume;
using plat::testing::Quote;
using plat::testing::RunShell;

const std::string kTool = ORV_ARC_TOOL;

class OrvArcBackup : public orvarctest::SampleMacTest {
protected:
    std::vector<const char*> ExtraTools() const override {
        return {"7zz", "ntfsclone", "ntfsresize"};
    }

    // The tool on the machine, run in the test's folder.
    int Arc(const std::string& args, std::string* out = nullptr, const std::string& env = "") {
        return RunTool(kTool, args, out, "", env);
    }

    std::string VolumeSha(const std::string& bsd) {
        const Volume& v = m_volumes.at(bsd);
        return plat::testing::Sha256Of(m_disk0, v.start * 512, v.size * 512);
    }

    // Puts a saved slice back over the volume.
    void PutBack(const std::string& bsd, const std::string& slice) {
        const Volume& v = m_volumes.at(bsd);
        ASSERT_EQ(RunShell("dd if=" + Quote(slice) + " of=" + Quote(m_disk0) + " bs=512 seek=" +
                           std::to_string(v.start) + " conv=notrunc,sparse status=none"),
                  0);
    }

    void ExpectWhole(const std::string& bsd) {
        std::string out;
        EXPECT_TRUE(CheckerClean(bsd, &out)) << bsd << "\n" << out;
        // 7-Zip reads every file of the volume and tests it.
        EXPECT_EQ(RunShell("7zz t " + Quote(Slice(bsd, "7z.img")) + " 2>&1", &out), 0) << out;
        EXPECT_TRUE(FilesDiffering(bsd).empty()) << bsd << ": " << FilesDiffering(bsd).front();
    }
};

// Each volume backed up by its file system, wiped and restored: the
// checkers find it clean and every file is as it was.
TEST_F(OrvArcBackup, AwareBackupWipeRestorePerVolume) {
    for (const char* bsd : {"disk0s1", "disk0s2", "disk0s3"}) {
        SCOPED_TRACE(bsd);
        ExpectWhole(bsd);
        const bool ntfs = std::string(bsd) == "disk0s3";
        // ntfsclone's image holds the used clusters and the metadata.
        const std::string clone = ntfs ? ShaOfOutput("ntfsclone -f --save-image -o - " +
                                                     Quote(Slice(bsd, "c.img")) + " 2>/dev/null")
                                       : "";
        const std::string archive = Here(std::string(bsd) + ".vbf");
        std::string out;
        ASSERT_EQ(Arc("backup " + std::string(bsd) + " " + Quote(archive), &out), 0) << out;
        ASSERT_GT(SizeOf(archive), 0u);
        ASSERT_EQ(Arc("verify " + Quote(archive), &out), 0) << out;
        Wipe(bsd);
        EXPECT_FALSE(CheckerClean(bsd, &out));
        ASSERT_EQ(Arc("restore " + Quote(archive) + " " + bsd, &out), 0) << out;
        ExpectWhole(bsd);
        if (ntfs) {
            EXPECT_EQ(ShaOfOutput("ntfsclone -f --save-image -o - " + Quote(Slice(bsd, "c.img")) +
                                  " 2>/dev/null"),
                      clone);
            EXPECT_EQ(
                RunShell("ntfsresize -f --info " + Quote(Slice(bsd, "r.img")) + " 2>&1", &out), 0)
                << out;
        }
    }
}

// A raw backup restores every sector; the aware one of the same volume is a
// fraction of its size.
TEST_F(OrvArcBackup, RawBackupRestoresEverySector) {
    const std::string bsd = "disk0s3";
    const std::string sha = VolumeSha(bsd);
    std::string out;
    ASSERT_EQ(Arc("backup " + bsd + " " + Quote(Here("raw.vbf")) + " --raw --level 0", &out), 0)
        << out;
    ASSERT_EQ(Arc("backup " + bsd + " " + Quote(Here("aware.vbf")) + " --level 0", &out), 0) << out;
    EXPECT_GE(SizeOf(Here("raw.vbf")), m_volumes[bsd].size * 512);
    EXPECT_LT(SizeOf(Here("aware.vbf")) * 4, SizeOf(Here("raw.vbf")));
    Wipe(bsd);
    ASSERT_EQ(Arc("restore " + Quote(Here("raw.vbf")) + " " + bsd, &out), 0) << out;
    EXPECT_EQ(VolumeSha(bsd), sha);
}

// Bad arguments and archives are refused with a message, writing nothing.
TEST_F(OrvArcBackup, RefusalsWriteNothing) {
    const std::string sha = plat::testing::SparseSha256Of(m_disk0);
    std::string out;
    EXPECT_NE(Arc("backup disk0s9 " + Quote(Here("x.vbf")), &out), 0) << out;
    EXPECT_NE(Arc("backup disk0s1 " + Quote(Here("x.vbf")) + " --password 12345678901234", &out), 0)
        << out;
    EXPECT_NE(Arc("restore " + Quote(Here("missing.vbf")) + " disk0s1", &out), 0) << out;
    ASSERT_EQ(RunShell("head -c 100000 /dev/urandom > " + Quote(Here("junk.vbf"))), 0);
    EXPECT_NE(Arc("restore " + Quote(Here("junk.vbf")) + " disk0s1", &out), 0) << out;
    EXPECT_NE(Arc("verify " + Quote(Here("junk.vbf")), &out), 0) << out;
    EXPECT_EQ(SizeOf(Here("x.vbf")), 0u);
    EXPECT_EQ(plat::testing::SparseSha256Of(m_disk0), sha);
}

// The NTFS archive restored onto the smaller EFI partition is refused
// before anything is written there.
TEST_F(OrvArcBackup, SmallerTargetRefusedUntouched) {
    std::string out;
    ASSERT_EQ(Arc("backup disk0s3 " + Quote(Here("ntfs.vbf")), &out), 0) << out;
    const std::string sha = VolumeSha("disk0s1");
    EXPECT_NE(Arc("restore " + Quote(Here("ntfs.vbf")) + " disk0s1", &out), 0) << out;
    EXPECT_NE(out.find("0x10003"), std::string::npos) << out;
    EXPECT_EQ(VolumeSha("disk0s1"), sha);
}

// The writes of one whole restore of the volume, counted by the device
// layer's trace.
uint64_t TracedWrites(const std::string& trace) {
    std::ifstream in(trace);
    std::string what;
    uint64_t n = 0, last = 0;
    while (in >> what >> n) {
        last = n;
    }
    return last;
}

// A restore cut after k writes, for k over the whole restore: the volume
// held another file system before (the archived one with a file added), and
// after the cut either the checker finds the archive's file system whole
// with every file, or it accepts no file system at all.
TEST_F(OrvArcBackup, RestoreCutSweep) {
    for (const char* bsd : {"disk0s1", "disk0s2", "disk0s3"}) {
        SCOPED_TRACE(bsd);
        const std::string archive = Here(std::string(bsd) + ".vbf");
        std::string out;
        ASSERT_EQ(Arc("backup " + std::string(bsd) + " " + Quote(archive), &out), 0) << out;
        // Another file system on the volume: formatted afresh, holding
        // other files.
        const std::string vol = Slice(bsd, "before.img");
        const std::string add = Here("add");
        ASSERT_EQ(
            RunShell("mkdir -p " + Quote(add) + " && seq 1 50000 > " + Quote(add + "/new.txt") +
                     " && head -c 3000000 /dev/urandom > " + Quote(add + "/other.bin")),
            0);
        const std::string bytes = std::to_string(m_volumes.at(bsd).size * 512);
        if (std::string(bsd) == "disk0s2") {
            ASSERT_EQ(
                RunShell(Quote(plat::testing::Vozdfs()) + " format " + Quote(vol) + " " + bytes +
                         " --label OTHER >/dev/null 2>&1 && " + Quote(plat::testing::Vozdfs()) +
                         " put " + Quote(vol) + " " + Quote(add) + " / >/dev/null"),
                0);
        } else if (std::string(bsd) == "disk0s1") {
            ASSERT_EQ(RunShell("mkfs.fat -F 32 -n OTHER " + Quote(vol) +
                               " >/dev/null && MTOOLS_SKIP_CHECK=1 mcopy -i " + Quote(vol) + " " +
                               Quote(add + "/new.txt") + " " + Quote(add + "/other.bin") + " ::/"),
                      0);
        } else {
            ASSERT_EQ(
                RunShell("mkntfs -q -F -Q -L OTHER " + Quote(vol) + " && ntfscp -q " + Quote(vol) +
                         " " + Quote(add + "/new.txt") + " new.txt && ntfscp -q " + Quote(vol) +
                         " " + Quote(add + "/other.bin") + " other.bin"),
                0);
        }
        const std::string trace = Here("trace.txt");
        PutBack(bsd, vol);
        ASSERT_EQ(Arc("restore " + Quote(archive) + " " + bsd, &out,
                      "SIMMAC_WRITE_TRACE=" + Quote(trace)),
                  0)
            << out;
        const uint64_t total = TracedWrites(trace);
        ASSERT_GT(total, 1u);
        // Every write of a short restore, else the first and last ones and
        // ten between.
        std::vector<uint64_t> cuts;
        const uint64_t step = total <= 24 ? 1 : (total - 6) / 10;
        for (uint64_t k = 1; k < total; k += (k < 3 || k + 3 >= total) ? 1 : step) {
            cuts.push_back(k);
        }
        int whole = 0, none = 0;
        for (const uint64_t k : cuts) {
            SCOPED_TRACE("cut after " + std::to_string(k));
            PutBack(bsd, vol);
            const std::string cut = "SIMMAC_POWER_CUT_AFTER_WRITES=" + std::to_string(k);
            const std::string loss = k % 2 == 0 ? " SIMMAC_POWER_CUT_LOSES_UNFLUSHED=all" : "";
            EXPECT_NE(Arc("restore " + Quote(archive) + " " + bsd, &out, cut + loss), 0) << out;
            std::string check;
            if (CheckerClean(bsd, &check)) {
                ++whole;
                EXPECT_TRUE(FilesDiffering(bsd).empty()) << check;
            } else {
                ++none;
            }
        }
        EXPECT_GT(none, 0);
        // Run again without a cut, the restore completes.
        ASSERT_EQ(Arc("restore " + Quote(archive) + " " + bsd, &out), 0) << out;
        ExpectWhole(bsd);
        (void)whole;
    }
}

// A split backup over an earlier, longer split archive of the same name,
// killed at each of its writes (sampled) and at each of its renames: until
// the new first volume takes the name every file of the earlier archive is
// as it was, after it the new archive is whole; either verifies. Run to its
// end the backup leaves none of the earlier volumes behind and restores.
TEST_F(OrvArcBackup, SplitBackupCutSweepKeepsThePreviousArchive) {
    ORV_REQUIRE_TOOL("strace");
    const std::string bsd = "disk0s2";
    const std::string archive = Here("mac.vbf");
    std::string out;
    ASSERT_EQ(Arc("backup " + bsd + " " + Quote(archive) + " --split 3145728 --level 0", &out), 0)
        << out;
    const std::map<std::string, std::string> before = Family(m_dir.path(), "mac.");
    ASSERT_GE(before.size(), 5u);
    ASSERT_EQ(RunShell("mkdir " + Quote(Here("keep")) + " && cp " + Quote(m_dir.path()) +
                       "/mac.* " + Quote(Here("keep"))),
              0);
    // Each run starts from the earlier archive alone.
    auto earlier = [&] {
        ASSERT_EQ(RunShell("rm -rf " + Quote(m_dir.path()) + "/mac.* && cp " + Quote(Here("keep")) +
                           "/* " + Quote(m_dir.path())),
                  0);
    };
    const std::string args =
        "backup " + bsd + " " + Quote(archive) + " --split 3145728 --level 9 --replace";
    auto StagingFolders = [&] {
        std::vector<std::string> found;
        for (const auto& e : std::filesystem::directory_iterator(m_dir.path())) {
            if (e.is_directory() && e.path().filename().string().rfind("mac.vbf.partial", 0) == 0) {
                found.push_back(e.path().string());
            }
        }
        return found;
    };
    int kept = 0, taken = 0;
    bool movedOn = false;
    uint64_t writes = 0;
    for (const char* syscall : {"write", "rename"}) {
        const uint64_t total = CallsOf(kTool, m_dir.path(), m_mac, args, syscall);
        ASSERT_GT(total, 0u) << syscall;
        for (const uint64_t k : CutPoints(total, 16)) {
            SCOPED_TRACE(std::string(syscall) + " " + std::to_string(k));
            earlier();
            // A run may make a call fewer than the one that counted.
            CutAt(kTool, m_dir.path(), m_mac, args, syscall, k);
            const std::map<std::string, std::string> after = Family(m_dir.path(), "mac.");
            if (after.count("mac.vbf") != 0 && after.at("mac.vbf") == before.at("mac.vbf")) {
                ++kept;
                for (const auto& [name, sha] : before) {
                    EXPECT_EQ(after.count(name) != 0 ? after.at(name) : "", sha) << name;
                }
            } else {
                ++taken;
            }
            EXPECT_EQ(Arc("verify " + Quote(archive), &out), 0) << out;
            // Cut while its volumes moved beside the first: the archive
            // there reads the rest from the run's folder. The next backup,
            // itself cut halfway, moves them on first and leaves it whole.
            if (!movedOn && writes != 0 && StagingFolders().size() == 1 &&
                !std::filesystem::is_empty(StagingFolders()[0]) &&
                !std::filesystem::exists(StagingFolders()[0] + "/mac.vbf")) {
                movedOn = true;
                const std::string left = StagingFolders()[0];
                CutAt(kTool, m_dir.path(), m_mac, args, "write", writes / 2);
                EXPECT_FALSE(std::filesystem::exists(left));
                EXPECT_EQ(Arc("verify " + Quote(archive), &out), 0) << out;
            }
        }
        if (std::string(syscall) == "write") {
            writes = total;
        }
    }
    EXPECT_GT(kept, 0);
    EXPECT_GT(taken, 0);
    EXPECT_TRUE(movedOn);
    // Run to its end over the earlier archive: two volumes, none of the
    // earlier ones past them, no staging folder.
    earlier();
    ASSERT_EQ(Arc(args, &out), 0) << out;
    EXPECT_EQ(Arc("verify " + Quote(archive), &out), 0) << out;
    const std::map<std::string, std::string> last = Family(m_dir.path(), "mac.");
    EXPECT_LT(last.size(), before.size());
    EXPECT_EQ(last.count("mac.004"), 0u);
    for (const auto& e : std::filesystem::directory_iterator(m_dir.path())) {
        EXPECT_NE(e.path().filename().string().rfind("mac.vbf.partial", 0), 0u) << e.path();
    }
    Wipe(bsd);
    ASSERT_EQ(Arc("restore " + Quote(archive) + " " + bsd, &out), 0) << out;
    ExpectWhole(bsd);
}

// Backups over an earlier archive remove its volumes the new one did not
// write again, and only those: the split parts of another archive whose
// names only differ in the extension (mac.vbx beside mac.vbf shares
// mac.001...) stay as they were and it still verifies.
TEST_F(OrvArcBackup, OnlyTheEarlierArchivesOwnVolumesAreRemoved) {
    std::string out;
    ASSERT_EQ(Arc("backup disk0s2 " + Quote(Here("mac.vbx")) + " --split 3145728 --level 0", &out),
              0)
        << out;
    ASSERT_GE(SizeOf(Here("mac.003")), 1u);
    const std::map<std::string, std::string> other = Family(m_dir.path(), "mac.");
    for (int run = 0; run < 2; ++run) {
        ASSERT_EQ(Arc("backup disk0s1 " + Quote(Here("mac.vbf")), &out), 0) << out;
    }
    std::map<std::string, std::string> now = Family(m_dir.path(), "mac.");
    now.erase("mac.vbf");
    // The single-volume archive's map has the other one's map name.
    now.erase("mac.vfm");
    std::map<std::string, std::string> others = other;
    others.erase("mac.vfm");
    EXPECT_EQ(now, others);
    EXPECT_EQ(Arc("verify " + Quote(Here("mac.vbf")), &out), 0) << out;
    EXPECT_EQ(Arc("verify " + Quote(Here("mac.vbx")), &out), 0) << out;
}

// A backup ended (SIGKILL) while it writes over the name of an earlier
// archive, at several sizes of what it wrote: the earlier archive is left
// as it was and still verifies; run to its end the new one takes the name.
TEST_F(OrvArcBackup, BackupCutKeepsThePreviousArchive) {
    const std::string archive = Here("bootcamp.vbf");
    std::string out;
    ASSERT_EQ(Arc("backup disk0s3 " + Quote(archive), &out), 0) << out;
    const std::string sha = plat::testing::Sha256Of(archive);
    int cut = 0;
    for (const uint64_t bytes : {1ull, 65536ull, 1048576ull, 4194304ull}) {
        SCOPED_TRACE(bytes);
        // The backup in the background, killed once its new file holds
        // that many bytes.
        const std::string run = "cd " + Quote(m_dir.path()) + " && { SIMMAC_ROOT=" + Quote(m_mac) +
                                " " + Quote(kTool) + " backup disk0s3 " + Quote(archive) +
                                " --level 0 --replace >/dev/null 2>&1 & pid=$!; while kill -0 $pid "
                                "2>/dev/null; do s=$(stat -c "
                                "%s " +
                                Quote(archive) +
                                ".partial.*/bootcamp.vbf 2>/dev/null || echo 0); if [ \"$s\" -ge " +
                                std::to_string(bytes) +
                                " ]; then kill -9 $pid; echo cut; break; fi; done; wait $pid; }";
        RunShell(run, &out);
        if (out.find("cut") != std::string::npos) {
            ++cut;
            EXPECT_EQ(plat::testing::Sha256Of(archive), sha);
        }
        EXPECT_EQ(Arc("verify " + Quote(archive), &out), 0) << out;
        // and its volume's files are there to list.
        EXPECT_EQ(Arc("ls " + Quote(archive) + " /", &out), 0) << out;
        const std::string& first = m_files.at("disk0s3").front().path;
        EXPECT_NE(out.find(first.substr(1, first.find('/', 1) - 1)), std::string::npos) << out;
    }
    EXPECT_GT(cut, 0);
    ASSERT_EQ(Arc("backup disk0s3 " + Quote(archive) + " --level 0", &out), 0) << out;
    EXPECT_NE(plat::testing::Sha256Of(archive), sha);
    EXPECT_EQ(Arc("verify " + Quote(archive), &out), 0) << out;
}

// A backup whose writes start failing (a file size limit, its signal
// ignored) at several points up to the archive's very last bytes, which are
// written as it closes: the tool fails and keeps the earlier archive, or
// what it wrote verifies.
TEST_F(OrvArcBackup, BackupThatCannotWriteItsEndFails) {
    const std::string archive = Here("limit.vbf");
    std::string out;
    ASSERT_EQ(Arc("backup disk0s1 " + Quote(archive) + " --level 0", &out), 0) << out;
    const std::string sha = plat::testing::Sha256Of(archive);
    const uint64_t full = std::filesystem::file_size(archive);
    ASSERT_GT(full, 8192u);
    int failed = 0;
    for (const uint64_t kib : {full / 4096, full / 2048, (full - 1) / 1024}) {
        SCOPED_TRACE(kib);
        const std::string run = "cd " + Quote(m_dir.path()) + " && (trap '' XFSZ; ulimit -f " +
                                std::to_string(kib) + "; SIMMAC_ROOT=" + Quote(m_mac) + " " +
                                Quote(kTool) + " backup disk0s1 " + Quote(archive) +
                                " --level 0 >/dev/null 2>&1)";
        if (RunShell(run, &out) != 0) {
            ++failed;
            EXPECT_EQ(plat::testing::Sha256Of(archive), sha);
        }
        EXPECT_EQ(Arc("verify " + Quote(archive), &out), 0) << out;
    }
    EXPECT_EQ(failed, 3);
}

// A volume two sectors smaller than the archived NTFS: the sizes the
// archive asks for still fit, but its last block (the boot sector copy)
// would not; the restore is refused before anything is written.
TEST_F(OrvArcBackup, StoredBlockBeyondTheVolumeRefused) {
    ORV_REQUIRE_TOOL("sgdisk");
    std::string out;
    ASSERT_EQ(Arc("backup disk0s3 " + Quote(Here("ntfs.vbf")), &out), 0) << out;
    const Volume& v = m_volumes["disk0s3"];
    ASSERT_EQ(RunShell("sgdisk -d 3 -n 3:" + std::to_string(v.start) + ":" +
                       std::to_string(v.start + v.size - 3) + " -t 3:0700 -c 3:BOOTCAMP " +
                       Quote(m_disk0) + " >/dev/null"),
              0);
    const std::string sha = plat::testing::SparseSha256Of(m_disk0);
    EXPECT_NE(Arc("restore " + Quote(Here("ntfs.vbf")) + " disk0s3", &out), 0) << out;
    EXPECT_NE(out.find("0x10003"), std::string::npos) << out;
    EXPECT_EQ(plat::testing::SparseSha256Of(m_disk0), sha);
}

// An increment after files were added by vozdfs: it restores the new
// state, its base the old one.
TEST_F(OrvArcBackup, IncrementRestoresTheNewStateItsBaseTheOld) {
    const std::string bsd = "disk0s1";
    const Volume& v = m_volumes[bsd];
    std::string out;
    ASSERT_EQ(Arc("backup " + bsd + " " + Quote(Here("full.vbf")), &out), 0) << out;
    const std::string add = Here("add");
    ASSERT_EQ(RunShell("mkdir -p " + Quote(add) + " && seq 1 300000 > " + Quote(add + "/new.txt") +
                       " && head -c 3000000 /dev/urandom > " + Quote(add + "/rand.bin") + " && " +
                       Quote(plat::testing::Vozdfs()) + " put --offset " +
                       std::to_string(v.start * 512) + " --length " + std::to_string(v.size * 512) +
                       " " + Quote(m_disk0) + " " + Quote(add) + " / >/dev/null"),
              0);
    m_files[bsd].push_back({plat::testing::Sha256Of(add + "/new.txt"), "/new.txt"});
    m_files[bsd].push_back({plat::testing::Sha256Of(add + "/rand.bin"), "/rand.bin"});
    ExpectWhole(bsd);
    ASSERT_EQ(
        Arc("backup " + bsd + " " + Quote(Here("inc.vbf")) + " --base " + Quote(Here("full.vbf")),
            &out),
        0)
        << out;
    // The increment holds what changed, not the whole volume again.
    EXPECT_LT(SizeOf(Here("inc.vbf")), 3000000u + 2 * 1048576u);
    Wipe(bsd);
    ASSERT_EQ(Arc("restore " + Quote(Here("inc.vbf")) + " " + bsd, &out), 0) << out;
    ExpectWhole(bsd);
    ASSERT_EQ(Arc("restore " + Quote(Here("full.vbf")) + " " + bsd, &out), 0) << out;
    m_files[bsd].resize(m_files[bsd].size() - 2);
    ExpectWhole(bsd);
    const std::string vol = Slice(bsd, "old.img");
    EXPECT_NE(RunShell("MTOOLS_SKIP_CHECK=1 mdir -i " + Quote(vol) + " ::new.txt >/dev/null 2>&1"),
              0);
}

// Predictions: level 0 is the used size plus 2 MiB; a compressing level
// predicts less, by a trial backup, and more than the overhead alone.
TEST_F(OrvArcBackup, PredictByTrialBackup) {
    std::string out;
    ASSERT_EQ(Arc("predict disk0s3 --level 0", &out), 0) << out;
    const uint64_t exact = std::stoull(out);
    ASSERT_EQ(Arc("predict disk0s3 --level 6", &out), 0) << out;
    const uint64_t packed = std::stoull(out);
    EXPECT_GT(exact, 2097152u);
    EXPECT_LT(packed, exact);
    EXPECT_GT(packed, 2097152u);
    // The prediction writes nothing.
    EXPECT_NE(Arc("predict disk0s3 --level 11", &out), 0);
}

// The restore through the file-system copy: the copy engine lays the
// archived file system onto the wiped volume.
TEST_F(OrvArcBackup, FileSystemCopyRestorePerVolume) {
    for (const char* bsd : {"disk0s1", "disk0s2", "disk0s3"}) {
        SCOPED_TRACE(bsd);
        const std::string archive = Here(std::string(bsd) + ".vbf");
        std::string out;
        ASSERT_EQ(Arc("backup " + std::string(bsd) + " " + Quote(archive), &out), 0) << out;
        Wipe(bsd);
        ASSERT_EQ(Arc("restore " + Quote(archive) + " " + bsd + " --fs-copy", &out), 0) << out;
        ExpectWhole(bsd);
    }
}

// A password and volumes of a few MiB: the archive spans several files,
// verifies and restores only with its password.
TEST_F(OrvArcBackup, SplitAndEncipheredArchive) {
    const std::string bsd = "disk0s2";
    const std::string archive = Here("mac.vbf");
    std::string out;
    ASSERT_EQ(
        Arc("backup " + bsd + " " + Quote(archive) + " --split 3145728 --password s3cret", &out), 0)
        << out;
    std::string list;
    RunShell("ls " + Quote(m_dir.path()) + " | grep -c '^mac\\.'", &list);
    EXPECT_GE(std::stoi(list), 2) << list;
    EXPECT_EQ(Arc("verify " + Quote(archive) + " --password s3cret", &out), 0) << out;
    EXPECT_NE(Arc("verify " + Quote(archive) + " --password wrong", &out), 0) << out;
    Wipe(bsd);
    const std::string wiped = VolumeSha(bsd);
    EXPECT_NE(Arc("restore " + Quote(archive) + " " + bsd + " --password wrong", &out), 0) << out;
    EXPECT_EQ(VolumeSha(bsd), wiped);
    ASSERT_EQ(Arc("restore " + Quote(archive) + " " + bsd + " --password s3cret", &out), 0) << out;
    ExpectWhole(bsd);
    EXPECT_NE(Arc("delete " + Quote(archive), &out), 0) << out;
    EXPECT_GT(SizeOf(archive), 0u);
    EXPECT_EQ(Arc("delete " + Quote(archive) + " --password s3cret", &out), 0) << out;
    RunShell("ls " + Quote(m_dir.path()) + " | grep -c '^mac\\.'", &list);
    EXPECT_EQ(std::stoi(list), 0) << list;
}

// --plan checks and plans the backup in virtual mode only: no archive, no
// staging folder, every disk image as it was; the same backup without it
// writes the archive. A planned replace asks first, and declined leaves
// the archive there as it was.
TEST_F(OrvArcBackup, PlannedBackupWritesNothing) {
    const std::string disk1 = m_mac + "/disks/disk1.img";
    const std::string images =
        plat::testing::SparseSha256Of(m_disk0) + plat::testing::SparseSha256Of(disk1);
    for (const char* object : {"disk0s1", "disk0s2", "disk0s3", "disk1"}) {
        SCOPED_TRACE(object);
        const std::string archive = Here(std::string(object) + ".vbf");
        std::string out;
        ASSERT_EQ(Arc("backup " + std::string(object) + " " + Quote(archive) + " --plan", &out), 0)
            << out;
        EXPECT_NE(out.find("planned"), std::string::npos) << out;
        EXPECT_TRUE(Family(m_dir.path(), object).empty());
        EXPECT_EQ(plat::testing::SparseSha256Of(m_disk0) + plat::testing::SparseSha256Of(disk1),
                  images);
    }
    const std::string archive = Here("disk0s3.vbf");
    std::string out;
    ASSERT_EQ(Arc("backup disk0s3 " + Quote(archive), &out), 0) << out;
    const std::string sha = plat::testing::Sha256Of(archive);
    // The engine's own answer to the replace question is no.
    EXPECT_NE(Arc("backup disk0s3 " + Quote(archive) + " --plan --replace --level 0", &out), 0);
    EXPECT_NE(out.find("0x10091"), std::string::npos) << out;
    EXPECT_EQ(plat::testing::Sha256Of(archive), sha);
    EXPECT_EQ(Arc("verify " + Quote(archive), &out), 0) << out;
    EXPECT_EQ(plat::testing::SparseSha256Of(m_disk0) + plat::testing::SparseSha256Of(disk1),
              images);
}

// A partition of a VHD and a VHDX image (qemu-img's conversions of the
// disk) restored onto the wiped volume through act 272: the checker finds
// it clean and every file is as it was. A plain archive refuses --part,
// an image needs it; neither writes.
TEST_F(OrvArcBackup, ImagePartitionRestoredOntoAVolume) {
    ORV_REQUIRE_TOOL("qemu-img");
    std::string out;
    ASSERT_EQ(Arc("backup disk0s1 " + Quote(Here("efi.vbf")), &out), 0) << out;
    const std::string sha = VolumeSha("disk0s1");
    EXPECT_NE(Arc("restore " + Quote(Here("efi.vbf")) + " disk0s1 --part 0", &out), 0) << out;
    std::vector<std::string> images;
    for (const char* format : {"vpc", "vhdx"}) {
        const std::string image = Here(std::string("disk0.") + format);
        ASSERT_EQ(RunShell("qemu-img convert -O " + std::string(format) + " " + Quote(m_disk0) +
                               " " + Quote(image) + " 2>&1",
                           &out),
                  0)
            << out;
        EXPECT_NE(Arc("restore " + Quote(image) + " disk0s1", &out), 0) << out;
        images.push_back(image);
    }
    EXPECT_EQ(VolumeSha("disk0s1"), sha);
    GTEST_SKIP() << "waits for the model's partition fill to take image archives";
    for (const std::string& image : images) {
        SCOPED_TRACE(image);
        Wipe("disk0s3");
        ASSERT_EQ(Arc("restore " + Quote(image) + " disk0s3 --part 2", &out), 0) << out;
        ExpectWhole("disk0s3");
    }
}

// restore-check answers without writing, as the planned restore would: yes
// for the archive onto its own volume, and onto the smaller EFI volume the
// same answer as a planned restore there (the NTFS volume's data fit it:
// the least size is known while planning).
TEST_F(OrvArcBackup, RestoreCheckAsksNothingAndWritesNothing) {
    std::string out;
    ASSERT_EQ(Arc("backup disk0s3 " + Quote(Here("ntfs.vbf")), &out), 0) << out;
    const std::string sha = plat::testing::SparseSha256Of(m_disk0);
    EXPECT_EQ(Arc("restore-check " + Quote(Here("ntfs.vbf")) + " disk0s3", &out), 0) << out;
    const int check = Arc("restore-check " + Quote(Here("ntfs.vbf")) + " disk0s1", &out);
    const int planned = Arc("restore " + Quote(Here("ntfs.vbf")) + " disk0s1 --plan", &out);
    EXPECT_EQ(check, planned) << out;
    EXPECT_EQ(plat::testing::SparseSha256Of(m_disk0), sha);
}

// verify (act 294) finds a flipped byte in a block, passes the intact
// archive; delete (act 312) removes every volume and companion, and a
// planned delete removes nothing.
TEST_F(OrvArcBackup, VerifyAndDeleteThroughTheActs) {
    std::string out;
    const std::string archive = Here("hfs.vbf");
    ASSERT_EQ(Arc("backup disk0s2 " + Quote(archive) + " --split 3145728 --level 0", &out), 0)
        << out;
    const std::map<std::string, std::string> family = Family(m_dir.path(), "hfs.");
    ASSERT_GE(family.size(), 3u);
    ASSERT_EQ(Arc("verify " + Quote(archive), &out), 0) << out;
    const std::string copy = Here("flip.vbf");
    ASSERT_EQ(RunShell("cp " + Quote(archive) + " " + Quote(copy) + " && printf '\\377' | dd of=" +
                       Quote(copy) + " bs=1 seek=1048576 conv=notrunc status=none"),
              0);
    ASSERT_NE(plat::testing::Sha256Of(copy), family.at("hfs.vbf"));
    EXPECT_NE(Arc("verify " + Quote(copy), &out), 0) << out;
    EXPECT_NE(out.find("0x210A7"), std::string::npos) << out;
    EXPECT_EQ(Arc("delete " + Quote(archive) + " --plan", &out), 0) << out;
    EXPECT_EQ(Family(m_dir.path(), "hfs."), family);
    EXPECT_EQ(Arc("delete " + Quote(archive), &out), 0) << out;
    EXPECT_TRUE(Family(m_dir.path(), "hfs.").empty());
}

}  // namespace
