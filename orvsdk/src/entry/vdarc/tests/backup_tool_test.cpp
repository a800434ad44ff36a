// orv_vdarc backup and increment (acts 833 and 834) of disk0 of a
// simulated Mac started from an external disk: the drives are checked by
// qemu-img (vvhd, which qemu does not read, through the engine's own
// reader), their disk has disk0's layout by sfdisk, each volume passes its
// checker and 7-Zip, and every manifest file keeps its SHA-256; a chain of
// increments is followed by qemu-img; --plan writes nothing; a backup over
// an archive cut at any step leaves the old archive or the new one whole.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "backup_kit.h"
#include "testing/sample_machine.h"
#include "testing/sha256.h"
#include "testing/tools.h"

namespace {

namespace fs = std::filesystem;
using plat::testing::Quote;
using plat::testing::RunShell;
using vdbackuptest::CountCalls;
using vdbackuptest::RunCut;
using vdbackuptest::Spread;

const std::string kTool = ORV_VDARC_TOOL;
// What the tests wait for while the copy of disks into drives is not in
// the engine: the backup then answers "not implemented".
constexpr const char kWaits[] = "waits for VD_ArcCore_BackupRestoreDisks (the disk copy)";

class VdArcBackupTool : public vdbackuptest::MacTest {
protected:
    std::vector<const char*> Tools() const override {
        return {"qemu-img", "sfdisk", "7zz", "ntfsresize", "strace", "vhdiinfo"};
    }

    int Vd(const std::string& args, std::string* out = nullptr) { return Run(kTool, args, out); }

    // Backs disk0 up; false with the test skipped when the copy is missing.
    bool Backup(const std::string& name, const std::string& format, std::string* index,
                const std::string& more = "") {
        fs::create_directories(Here("arcs"));
        std::string out;
        const int rc = Vd("backup disk0 --folder " + Quote(Here("arcs")) + " --name " + name +
                              " --format " + format + " " + more,
                          &out);
        if (rc != 0 && out.find("0x100A4") != std::string::npos) {
            return false;
        }
        EXPECT_EQ(rc, 0) << out;
        const size_t at = out.find("index ");
        EXPECT_NE(at, std::string::npos) << out;
        if (at != std::string::npos) {
            *index = out.substr(at + 6, out.find('\n', at) - at - 6);
        }
        return rc == 0;
    }

    // The disk a drive (and its parents) shows, as a raw image.
    std::string RawOf(const std::string& drive, const std::string& format, const std::string& as) {
        const std::string raw = Here(as);
        std::string out;
        if (format == "vvhd" || format == "ours") {
            // As far as the GPT's backup header, which the primary names.
            std::string head;
            RunShell(
                Quote(kTool) + " image read " + Quote(drive) + " 512 512 | od -An -tu8 -j32 -N8",
                &head);
            uint64_t bytes = vdbackuptest::FileSize(m_disk0);
            if (!head.empty()) {
                bytes = std::max<uint64_t>(bytes, (std::stoull(head) + 1) * 512);
            }
            EXPECT_EQ(Vd("image read " + Quote(drive) + " 0 " + std::to_string(bytes) + " > " +
                             Quote(raw),
                         &out),
                      0)
                << out;
        } else {
            EXPECT_EQ(
                RunShell("qemu-img convert -O raw " + Quote(drive) + " " + Quote(raw) + " 2>&1",
                         &out),
                0)
                << out;
        }
        return raw;
    }

    // The partition lines of `sfdisk -d`: start, size, type and uuid.
    static std::string Layout(const std::string& image) {
        std::string out;
        RunShell("sfdisk -d " + Quote(image) +
                     " | grep '^/' | sed 's/^[^:]*://; s/, name=.*//; s/, attrs=.*//'",
                 &out);
        return out;
    }

    // Every volume of `image` is clean and keeps its files.
    void ExpectVolumesOf(const std::string& image) {
        for (const char* bsd : {"disk0s1", "disk0s2", "disk0s3"}) {
            SCOPED_TRACE(bsd);
            std::string out;
            EXPECT_TRUE(Clean(image, bsd, &out)) << out;
            EXPECT_EQ(RunShell("7zz t " + Quote(Slice(image, bsd, "7z.img")) + " 2>&1", &out), 0)
                << out;
            const std::vector<std::string> bad = Differing(image, bsd);
            EXPECT_TRUE(bad.empty()) << bad.front();
        }
        std::string out;
        EXPECT_EQ(
            RunShell("ntfsresize -f --info " + Quote(Slice(image, "disk0s3", "r.img")) + " 2>&1",
                     &out),
            0)
            << out;
    }

    std::string Drive(const std::string& index, const std::string& ext) {
        return fs::path(index).parent_path() / ("hdd-0." + ext);
    }
};

TEST_F(VdArcBackupTool, PlanWritesNothing) {
    fs::create_directories(Here("arcs"));
    const std::string before = plat::testing::Sha256Of(m_disk0);
    std::string out;
    ASSERT_EQ(
        Vd("backup disk0 --folder " + Quote(Here("arcs")) + " --name plan --format vhdx --plan",
           &out),
        0)
        << out;
    EXPECT_NE(out.find("plan "), std::string::npos) << out;
    EXPECT_TRUE(fs::is_empty(Here("arcs")));
    EXPECT_EQ(plat::testing::Sha256Of(m_disk0), before);
    // Refusals write nothing either.
    for (const char* bad : {"..", "a/b", "."}) {
        SCOPED_TRACE(bad);
        EXPECT_NE(
            Vd("backup disk0 --folder " + Quote(Here("arcs")) + " --name " + Quote(bad), &out), 0);
        EXPECT_NE(out.find("0x11142"), std::string::npos) << out;
        EXPECT_TRUE(fs::is_empty(Here("arcs")));
    }
    EXPECT_NE(Vd("backup disk9 --folder " + Quote(Here("arcs")) + " --name x", &out), 0);
    EXPECT_TRUE(fs::is_empty(Here("arcs")));
    EXPECT_EQ(plat::testing::Sha256Of(m_disk0), before);
}

// Each container: the drive is sound by qemu-img (or our reader), its
// disk has disk0's layout, and each volume is clean with its files.
TEST_F(VdArcBackupTool, FullBackupInEveryContainer) {
    const std::string layout = Layout(m_disk0);
    ASSERT_FALSE(layout.empty());
    const std::map<std::string, std::string> ext = {
        {"vhdx", "vhdx"}, {"vhd", "vhd"}, {"vmdk", "vmdk"}, {"vvhd", "vvhd"}};
    for (const auto& [format, extension] : ext) {
        SCOPED_TRACE(format);
        std::string index;
        if (!Backup("full-" + format, format, &index)) {
            GTEST_SKIP() << kWaits;
        }
        ASSERT_TRUE(fs::exists(index));
        const std::string drive = Drive(index, extension);
        ASSERT_TRUE(fs::exists(drive)) << drive;
        std::string out;
        if (format == "vhd") {
            // qemu-img has no check of VHD images.
            EXPECT_EQ(RunShell("vhdiinfo " + Quote(drive) + " 2>&1", &out), 0) << out;
        } else if (format != "vvhd") {
            EXPECT_EQ(RunShell("qemu-img check " + Quote(drive) + " 2>&1", &out), 0) << out;
        }
        EXPECT_EQ(Vd("check " + Quote(index), &out), 0) << out;
        const std::string raw = RawOf(drive, format, format + ".raw");
        EXPECT_EQ(Layout(raw), layout);
        ExpectVolumesOf(raw);
        fs::remove(raw);
        // No work folder is left beside the archive.
        for (const auto& e : fs::directory_iterator(Here("arcs"))) {
            EXPECT_NE(e.path().filename().string()[0], '.') << e.path();
        }
    }
}

// The raw policy reaches the task log's header as asked.
TEST_F(VdArcBackupTool, RawPolicyOfTheRequest) {
    fs::create_directories(Here("arcs"));
    const std::map<std::string, std::string> shown = {
        {"ask", "Ask user"}, {"raw", "Process"}, {"skip", "Skip"}};
    for (const auto& [policy, text] : shown) {
        SCOPED_TRACE(policy);
        std::string out;
        ASSERT_EQ(
            Vd("backup disk0 --folder " + Quote(Here("arcs")) + " --name p --plan --raw " + policy,
               &out),
            0)
            << out;
        std::string log;
        RunShell("tail -n 12 " + Quote(m_mac + "/run/orv_vdarc/brv.log"), &log);
        EXPECT_NE(log.find("Raw policy             : " + text), std::string::npos) << log;
    }
    std::string out;
    EXPECT_EQ(Vd("backup disk0 --folder " + Quote(Here("arcs")) + " --name p --raw some", &out), 2);
}

// A base and two increments, files put between them: each increment's
// drive names its parent, and each point of the chain, read through the
// engine's reader, shows its own files and a clean volume. (VHDX: the
// image layer opens VHDX children; qemu-img follows VMDK children only.)
TEST_F(VdArcBackupTool, ChainOfThree) {
    std::string base;
    if (!Backup("chain", "vhdx", &base)) {
        GTEST_SKIP() << kWaits;
    }
    const vdbackuptest::Volume& v = m_volumes.at("disk0s3");
    const std::string at = " --offset " + std::to_string(v.start * 512) + " --length " +
                           std::to_string(v.size * 512) + " ";
    auto put = [&](const std::string& name, const std::string& text) {
        const std::string src = Here(name);
        std::ofstream(src) << text;
        std::string out;
        EXPECT_EQ(RunShell(Quote(plat::testing::Vozdfs()) + " put" + at + Quote(m_disk0) + " " +
                               Quote(src) + " /" + name + " 2>&1",
                           &out),
                  0)
            << out;
    };
    std::vector<std::string> drives = {Drive(base, "vhdx")};
    for (int i = 1; i <= 2; ++i) {
        put("change" + std::to_string(i) + ".txt", "change " + std::to_string(i) + "\n");
        std::string out;
        ASSERT_EQ(Vd("increment " + Quote(base) + (i == 2 ? " --item 1" : ""), &out), 0) << out;
        const size_t p = out.find("index ");
        ASSERT_NE(p, std::string::npos) << out;
        const std::string index = out.substr(p + 6, out.find('\n', p) - p - 6);
        const std::string n = std::to_string(i);
        EXPECT_NE(
            index.find("/inc_" + n + "_" + std::to_string(i - 1) + "_" + n + "/inc_" + n + ".vfi"),
            std::string::npos)
            << index;
        drives.push_back(fs::path(index).parent_path() / ("hdd-0-00000" + n + ".avhdx"));
        ASSERT_TRUE(fs::exists(drives.back())) << drives.back();
        // The parent locator of the VHDX child holds the parent's name.
        std::string names;
        RunShell("strings -el " + Quote(drives.back()), &names);
        EXPECT_NE(names.find(fs::path(drives[size_t(i - 1)]).filename().string()),
                  std::string::npos)
            << names;
        EXPECT_EQ(Vd("check " + Quote(base) + " --item " + n, &out), 0) << out;
    }
    for (size_t i = 0; i < drives.size(); ++i) {
        SCOPED_TRACE(i);
        const std::string raw = RawOf(drives[i], "ours", "point.raw");
        const std::string vol = Slice(raw, "disk0s3", "p3.img");
        for (size_t k = 1; k <= 2; ++k) {
            std::string text;
            RunShell("ntfscat " + Quote(vol) + " /change" + std::to_string(k) + ".txt 2>/dev/null",
                     &text);
            const std::string want = "change " + std::to_string(k) + "\n";
            if (k <= i) {
                EXPECT_EQ(text, want) << "change " << k << " at point " << i;
            } else {
                EXPECT_NE(text, want) << "change " << k << " at point " << i;
            }
        }
        std::string out;
        EXPECT_EQ(RunShell("ntfsfix -n " + Quote(vol) + " 2>&1", &out), 0) << out;
        fs::remove(raw);
    }
}

// An increment in virtual mode writes nothing; one over an archive made of
// existing drives is refused, as is one over a missing index file.
// VMDK increments sit in folders beside their base's and name their
// parents by relative hints, which qemu-img follows as well as we do.
TEST_F(VdArcBackupTool, VmdkChainNamesItsParents) {
    ORV_REQUIRE_TOOL("qemu-img");
    std::string base;
    if (!Backup("vmchain", "vmdk", &base)) {
        GTEST_SKIP() << kWaits;
    }
    std::vector<std::string> drives = {Drive(base, "vmdk")};
    for (int i = 1; i <= 2; ++i) {
        std::string out;
        ASSERT_EQ(Vd("increment " + Quote(base) + (i == 2 ? " --item 1" : ""), &out), 0) << out;
        const size_t p = out.find("index ");
        ASSERT_NE(p, std::string::npos) << out;
        const fs::path folder =
            fs::path(out.substr(p + 6, out.find('\n', p) - p - 6)).parent_path();
        std::string drive;
        for (const auto& e : fs::directory_iterator(folder)) {
            const std::string name = e.path().filename().string();
            if (name.rfind("hdd-0-", 0) == 0 && e.path().extension() == ".vmdk") {
                drive = e.path().string();
            }
        }
        ASSERT_FALSE(drive.empty()) << folder;
        drives.push_back(drive);
        EXPECT_EQ(Vd("check " + Quote(base) + " --item " + std::to_string(i), &out), 0) << out;
    }
    std::string chain;
    ASSERT_EQ(RunShell("qemu-img info --backing-chain " + Quote(drives.back()) + " 2>&1", &chain),
              0)
        << chain;
    // qemu-img names each member through the relative hints that led to it.
    std::vector<std::string> named;
    for (size_t at = chain.find("image: "); at != std::string::npos;
         at = chain.find("image: ", at + 1)) {
        const size_t from = at + 7;
        named.push_back(fs::weakly_canonical(chain.substr(from, chain.find('\n', from) - from)));
    }
    ASSERT_EQ(named.size(), drives.size()) << chain;
    for (size_t i = 0; i < drives.size(); ++i) {
        EXPECT_EQ(named[drives.size() - 1 - i], fs::weakly_canonical(drives[i]).string()) << chain;
    }
    std::string out;
    EXPECT_EQ(RunShell("qemu-img check " + Quote(drives.back()) + " 2>&1", &out), 0) << out;
}

TEST_F(VdArcBackupTool, IncrementPlanAndRefusals) {
    std::string base;
    if (!Backup("plan", "vhdx", &base)) {
        GTEST_SKIP() << kWaits;
    }
    const std::string before = plat::testing::Sha256Of(base);
    std::string out;
    ASSERT_EQ(Vd("increment " + Quote(base) + " --plan", &out), 0) << out;
    EXPECT_EQ(plat::testing::Sha256Of(base), before);
    for (const auto& e : fs::directory_iterator(fs::path(base).parent_path())) {
        EXPECT_EQ(e.path().filename().string().rfind("inc_", 0), std::string::npos) << e.path();
        EXPECT_NE(e.path().filename().string()[0], '.') << e.path();
    }
    // An archive made of existing drives takes no increments.
    const std::string drive = Here("loose.vhdx");
    ASSERT_EQ(
        RunShell("qemu-img convert -O vhdx " + Quote(m_disk0) + " " + Quote(drive) + " 2>&1", &out),
        0)
        << out;
    const std::string loose = Here("loose.vfi");
    ASSERT_EQ(Vd("index " + Quote(loose) + " " + Quote(drive), &out), 0) << out;
    const std::string looseSha = plat::testing::Sha256Of(loose);
    EXPECT_NE(Vd("increment " + Quote(loose), &out), 0);
    EXPECT_NE(out.find("0x1113F"), std::string::npos) << out;
    EXPECT_EQ(plat::testing::Sha256Of(loose), looseSha);
    EXPECT_NE(Vd("increment " + Quote(Here("none.vfi")), &out), 0);
    EXPECT_FALSE(fs::exists(Here("inc_1_0_1")));
}

// A pinned archive is not replaced: the backup over it is refused and
// leaves every file as it was; unpinned, it is replaced.
TEST_F(VdArcBackupTool, PinnedArchiveIsKept) {
    std::string index;
    if (!Backup("kept", "vhdx", &index)) {
        GTEST_SKIP() << kWaits;
    }
    std::string out;
    ASSERT_EQ(Vd("pin " + Quote(index) + " --item 0", &out), 0) << out;
    const std::string drive = Drive(index, "vhdx");
    const std::string indexSha = plat::testing::Sha256Of(index);
    const std::string driveSha = plat::testing::Sha256Of(drive);
    const std::string args =
        "backup disk0 --folder " + Quote(Here("arcs")) + " --name kept --format vhdx";
    EXPECT_NE(Vd(args, &out), 0);
    EXPECT_NE(out.find("0x11137"), std::string::npos) << out;
    EXPECT_EQ(plat::testing::Sha256Of(index), indexSha);
    EXPECT_EQ(plat::testing::Sha256Of(drive), driveSha);
    for (const auto& e : fs::directory_iterator(Here("arcs"))) {
        EXPECT_NE(e.path().filename().string()[0], '.') << e.path();
    }
    ASSERT_EQ(Vd("unpin " + Quote(index) + " --item 0", &out), 0) << out;
    EXPECT_EQ(Vd(args, &out), 0) << out;
    EXPECT_NE(plat::testing::Sha256Of(index), indexSha);
    EXPECT_EQ(Vd("check " + Quote(index), &out), 0) << out;
}

// A backup over an existing archive, cut at each step that commits it:
// afterwards the place holds the old archive or the new one, whole, and
// the next backup there works.
TEST_F(VdArcBackupTool, ReplaceCutLeavesOldOrNew) {
    std::string index;
    if (!Backup("same", "vhdx", &index)) {
        GTEST_SKIP() << kWaits;
    }
    std::string out;
    ASSERT_EQ(Vd("info " + Quote(index), &out), 0) << out;
    const std::string args =
        "backup disk0 --folder " + Quote(Here("arcs")) + " --name same --format vhdx";
    // The steps that commit: the folder renames and exchange, and the
    // flushes before them.
    for (const char* call : {"renameat2", "rename", "fsync"}) {
        const uint64_t total = CountCalls(kTool, m_dir.path(), m_mac, args, call);
        for (uint64_t k : Spread(total, 8)) {
            SCOPED_TRACE(std::string(call) + " " + std::to_string(k));
            RunCut(kTool, m_dir.path(), m_mac, args, call, k);
            ASSERT_TRUE(fs::exists(index));
            EXPECT_EQ(Vd("check " + Quote(index), &out), 0) << out;
            EXPECT_EQ(Vd("info " + Quote(index), &out), 0) << out;
        }
    }
    // The next backup puts right what a cut left.
    ASSERT_EQ(Vd(args, &out), 0) << out;
    EXPECT_EQ(Vd("check " + Quote(index), &out), 0) << out;
    for (const auto& e : fs::directory_iterator(Here("arcs"))) {
        EXPECT_NE(e.path().filename().string()[0], '.') << e.path();
    }
}

// An increment cut at each step that commits it: the base still checks
// clean, and the chain holds the increment whole or not at all; the next
// increment works and leaves no work folder.
TEST_F(VdArcBackupTool, IncrementCutLeavesTheChainWhole) {
    std::string base;
    if (!Backup("cutinc", "vhdx", &base)) {
        GTEST_SKIP() << kWaits;
    }
    const std::string args = "increment " + Quote(base);
    std::string out;
    for (const char* call : {"rename", "fsync"}) {
        const uint64_t total = CountCalls(kTool, m_dir.path(), m_mac, args, call);
        for (uint64_t k : Spread(total, 8)) {
            SCOPED_TRACE(std::string(call) + " " + std::to_string(k));
            RunCut(kTool, m_dir.path(), m_mac, args, call, k);
            EXPECT_EQ(Vd("check " + Quote(base), &out), 0) << out;
            ASSERT_EQ(Vd("info " + Quote(base), &out), 0) << out;
            // Every increment the base names reads whole.
            for (size_t at = out.find("tree "); at != std::string::npos;
                 at = out.find("tree ", at + 1)) {
                const size_t i = out.find(" index ", at);
                const std::string n = out.substr(i + 7, out.find(' ', i + 7) - i - 7);
                if (n != "0") {
                    std::string item;
                    EXPECT_EQ(Vd("check " + Quote(base) + " --item " + n, &item), 0) << item;
                }
            }
        }
    }
    ASSERT_EQ(Vd(args, &out), 0) << out;
    for (const auto& e : fs::directory_iterator(fs::path(base).parent_path())) {
        EXPECT_NE(e.path().filename().string()[0], '.') << e.path();
    }
}

}  // namespace
