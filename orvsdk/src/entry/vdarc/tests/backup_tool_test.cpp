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

#include "../../tests/orv_arc_cut.h"
#include "../../tests/orv_arc_mac_fixture.h"
#include "testing/sample_machine.h"
#include "testing/sha256.h"
#include "testing/tools.h"

namespace {

namespace fs = std::filesystem;
using orvarctest::CallsOf;
using orvarctest::CutAt;
using orvarctest::CutPoints;
using plat::testing::Quote;
using plat::testing::RunShell;

const std::string kTool = ORV_VDARC_TOOL;
// What the tests wait for while the copy of disks into drives is not in
// the engine: the backup then answers "not implemented".
constexpr const char kWaits[] = "waits for VD_ArcCore_BackupRestoreDisks (the disk copy)";

class VdArcBackupTool : public orvarctest::SampleMacTest {
protected:
    std::vector<const char*> ExtraTools() const override {
        return {"qemu-img", "sfdisk", "7zz", "ntfsresize", "strace"};
    }

    int Vd(const std::string& args, std::string* out = nullptr, const std::string& env = "") {
        return RunTool(kTool, args, out, "", env);
    }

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
        if (format == "vvhd") {
            const uint64_t bytes = orvarctest::SizeOf(m_disk0);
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

    // The partition lines of `sfdisk -d`: start, size, type, uuid, name.
    static std::string Layout(const std::string& image) {
        std::string out;
        RunShell("sfdisk -d " + Quote(image) + " | grep '^/' | sed 's/^[^:]*://'", &out);
        return out;
    }

    // Every volume of `image` is clean and keeps its files.
    void ExpectVolumesOf(const std::string& image) {
        const std::string saved = m_disk0;
        m_disk0 = image;
        for (const char* bsd : {"disk0s1", "disk0s2", "disk0s3"}) {
            SCOPED_TRACE(bsd);
            std::string out;
            EXPECT_TRUE(CheckerClean(bsd, &out)) << out;
            EXPECT_EQ(RunShell("7zz t " + Quote(Slice(bsd, "7z.img")) + " 2>&1", &out), 0) << out;
            const std::vector<std::string> bad = FilesDiffering(bsd);
            EXPECT_TRUE(bad.empty()) << bad.front();
        }
        std::string out;
        EXPECT_EQ(
            RunShell("ntfsresize -f --info " + Quote(Slice("disk0s3", "r.img")) + " 2>&1", &out), 0)
            << out;
        m_disk0 = saved;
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
        if (format != "vvhd") {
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

// A base and two increments, files put between them: qemu-img follows the
// last drive back to the base, and each point shows its own files.
TEST_F(VdArcBackupTool, ChainOfThree) {
    std::string base;
    if (!Backup("chain", "vmdk", &base)) {
        GTEST_SKIP() << kWaits;
    }
    const orvarctest::Volume& v = m_volumes.at("disk0s3");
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
    std::vector<std::string> points = {base};
    for (int i = 1; i <= 2; ++i) {
        put("change" + std::to_string(i) + ".txt", "change " + std::to_string(i) + "\n");
        std::string out;
        ASSERT_EQ(Vd("increment " + Quote(base), &out), 0) << out;
        const size_t p = out.find("index ");
        ASSERT_NE(p, std::string::npos) << out;
        points.push_back(out.substr(p + 6, out.find('\n', p) - p - 6));
        EXPECT_NE(
            points.back().find("/inc_" + std::to_string(i) + "_" + std::to_string(i - 1) + "_" +
                               std::to_string(i) + "/inc_" + std::to_string(i) + ".vfi"),
            std::string::npos)
            << points.back();
    }
    const std::string last = fs::path(points[2]).parent_path() / "hdd-0-000002.vmdk";
    std::string chain;
    ASSERT_EQ(RunShell("qemu-img info --backing-chain " + Quote(last) + " 2>&1", &chain), 0)
        << chain;
    EXPECT_NE(chain.find("hdd-0-000001.vmdk"), std::string::npos) << chain;
    EXPECT_NE(chain.find("hdd-0.vmdk"), std::string::npos) << chain;
    for (int i = 0; i <= 2; ++i) {
        SCOPED_TRACE(i);
        const std::string drive = i == 0 ? Drive(points[0], "vmdk")
                                         : (fs::path(points[size_t(i)]).parent_path() /
                                            ("hdd-0-00000" + std::to_string(i) + ".vmdk"))
                                               .string();
        const std::string raw = RawOf(drive, "vmdk", "point.raw");
        const std::string saved = m_disk0;
        m_disk0 = raw;
        const std::string vol = Slice("disk0s3", "p3.img");
        m_disk0 = saved;
        for (int k = 1; k <= 2; ++k) {
            std::string text;
            const int rc = RunShell(
                "ntfscat " + Quote(vol) + " /change" + std::to_string(k) + ".txt 2>/dev/null",
                &text);
            if (k <= i) {
                EXPECT_EQ(text, "change " + std::to_string(k) + "\n");
            } else {
                EXPECT_NE(rc == 0 && !text.empty(), true) << "change " << k << " at point " << i;
            }
        }
        std::string out;
        EXPECT_TRUE(RunShell("ntfsfix -n " + Quote(vol) + " 2>&1", &out) == 0) << out;
        fs::remove(raw);
    }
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
    for (const char* call : {"rename", "renameat2", "unlink", "fsync"}) {
        const uint64_t total = CallsOf(kTool, m_dir.path(), m_mac, args, call);
        for (uint64_t k : CutPoints(total, 12)) {
            SCOPED_TRACE(std::string(call) + " " + std::to_string(k));
            CutAt(kTool, m_dir.path(), m_mac, args, call, k);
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

}  // namespace
