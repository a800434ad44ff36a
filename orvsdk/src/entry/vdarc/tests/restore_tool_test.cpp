// orv_vdarc restore on a simulated Mac started from an external disk:
// an archive of disk0 (qemu-img convert of the disk, indexed by orv_vdarc
// index) restores single volumes onto the wiped ones. The checkers people
// trust (fsck.fat -n, fsstat -f hfs, ntfsfix -n) accept each restored
// volume, its manifest files read back by mtype, icat and ntfscat, the
// other volumes and the layout sfdisk shows stay as they were, and the
// archive's files are only read. A plan writes nothing; refusals write
// nothing; a restore cut after any write is whole when run again.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "orv_arc_mac_fixture.h"
#include "testing/sha256.h"
#include "testing/tools.h"

namespace {

using orvarctest::SampleMacTest;
using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::Sha256Of;
using plat::testing::SparseSha256Of;

const std::string kTool = ORV_VDARC_TOOL;

// The option naming partition `part` of archived disk `disk`.
std::string PartOption(unsigned disk, unsigned part) {
    return "--part " + std::to_string(disk) + "." + std::to_string(part);
}

// The archive partition index of each volume: `info` lists them in disk order.
const std::map<std::string, std::string> kArchivePart = {
    {"disk0s1", "0.0"}, {"disk0s2", "0.1"}, {"disk0s3", "0.2"}};

class VdarcRestore : public SampleMacTest {
protected:
    std::vector<const char*> ExtraTools() const override {
        return {"qemu-img", "sfdisk", "7zz", "python3"};
    }
    bool CopiesOneMachine() const override { return true; }

    void SetUp() override {
        SampleMacTest::SetUp();
        if (HasFatalFailure() || IsSkipped()) {
            return;
        }
        ASSERT_EQ(RunShell("mkdir " + Quote(Here("arc"))), 0);
        m_drive = Here("arc/hdd-0.vhdx");
        m_index = Here("arc/arc.vfi");
        std::string out;
        ASSERT_EQ(
            RunShell("qemu-img convert -O vhdx " + Quote(m_disk0) + " " + Quote(m_drive) + " 2>&1",
                     &out),
            0)
            << out;
        ASSERT_EQ(Tool("index " + Quote(m_index) + " " + Quote(m_drive), &out), 0) << out;
        m_layout = Layout();
        ASSERT_FALSE(m_layout.empty());
    }

    int Tool(const std::string& args, std::string* out, const std::string& env = "") {
        return RunTool(kTool, args, out, "", env);
    }

    std::string Layout() {
        std::string out;
        EXPECT_EQ(plat::testing::RunShellStdout("sfdisk -d " + Quote(m_disk0), &out), 0);
        return out;
    }

    std::string VolumeSha(const std::string& bsd) {
        const orvarctest::Volume& v = m_volumes.at(bsd);
        return plat::testing::SparseSha256Of(m_disk0, v.start * 512, v.size * 512);
    }

    std::map<std::string, std::string> ArchiveFiles() {
        return {{"drive", SparseSha256Of(m_drive)}, {"index", Sha256Of(m_index)}};
    }

    void ExpectWhole(const std::string& bsd) {
        std::string out;
        EXPECT_TRUE(CheckerClean(bsd, &out)) << bsd << "\n" << out;
        EXPECT_EQ(RunShell("7zz t " + Quote(Slice(bsd, "7z.img")) + " 2>&1", &out), 0) << out;
        const std::vector<std::string> bad = FilesDiffering(bsd);
        EXPECT_TRUE(bad.empty()) << bsd << ": " << (bad.empty() ? "" : bad.front());
    }

    std::string Restore(const std::string& bsd) {
        return "restore " + Quote(m_index) + " --part " + kArchivePart.at(bsd) + " " + bsd;
    }

    std::string m_drive, m_index, m_layout;
};

// Each volume wiped and restored out of the archive: whole, with its
// files, and nothing else changed.
TEST_F(VdarcRestore, EachVolumeRestoresWholeAndLeavesTheOthers) {
    const std::map<std::string, std::string> archive = ArchiveFiles();
    for (const auto& [bsd, item] : kArchivePart) {
        SCOPED_TRACE(bsd);
        std::map<std::string, std::string> others;
        for (const auto& [other, unused] : kArchivePart) {
            if (other != bsd) {
                others[other] = VolumeSha(other);
            }
        }
        Wipe(bsd);
        std::string out;
        EXPECT_FALSE(CheckerClean(bsd, &out));
        ASSERT_EQ(Tool(Restore(bsd), &out), 0) << out;
        EXPECT_NE(out.find("restored " + m_index), std::string::npos) << out;
        ExpectWhole(bsd);
        for (const auto& [other, sha] : others) {
            EXPECT_EQ(VolumeSha(other), sha) << other;
        }
        EXPECT_EQ(Layout(), m_layout);
    }
    // The restore only reads its archive.
    EXPECT_EQ(ArchiveFiles(), archive);
}

// --plan names what the restore would change and writes nothing: not the
// machine's disk, not the archive.
TEST_F(VdarcRestore, PlanListsTheTargetAndWritesNothing) {
    Wipe("disk0s3");
    const std::string disk = SparseSha256Of(m_disk0);
    const std::map<std::string, std::string> archive = ArchiveFiles();
    std::string out;
    ASSERT_EQ(Tool(Restore("disk0s3") + " --plan", &out), 0) << out;
    EXPECT_NE(out.find("changes disk0s3\n"), std::string::npos) << out;
    EXPECT_NE(out.find("planned " + m_index), std::string::npos) << out;
    EXPECT_EQ(SparseSha256Of(m_disk0), disk);
    EXPECT_EQ(ArchiveFiles(), archive);
}

// Acts 850 and 851 through --count: the archive's disks a restore reads
// and the machine's partitions it changes (the whole of disk0, its free
// block included; one partition), and nothing written.
TEST_F(VdarcRestore, CountsOfWhatARestoreTouches) {
    const std::string disk = SparseSha256Of(m_disk0);
    struct Case {
        std::string args;
        unsigned disks, least, most;
    };
    const std::vector<Case> cases = {
        {"--disk disk0", 1, 3, 8},
        {PartOption(0, 2) + " disk0s3", 1, 1, 1},
        {PartOption(0, 0) + " disk0s1", 1, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        std::string out;
        ASSERT_EQ(Tool("restore " + Quote(m_index) + " " + c.args + " --count", &out), 0) << out;
        unsigned disks = 0, parts = 0;
        ASSERT_EQ(std::sscanf(out.c_str(), "disks %u\npartitions %u", &disks, &parts), 2) << out;
        EXPECT_EQ(disks, c.disks);
        EXPECT_GE(parts, c.least);
        EXPECT_LE(parts, c.most);
    }
    EXPECT_EQ(SparseSha256Of(m_disk0), disk);
}

// Requests the restore refuses, each with its code; none writes anything.
TEST_F(VdarcRestore, RefusalsWriteNothing) {
    struct Case {
        std::string args;
        std::string expect;  // in the tool's output
    };
    const std::vector<Case> cases = {
        // No such archive partition.
        {"restore " + Quote(m_index) + " " + PartOption(0, 9) + " disk0s3",
         "orv_vdarc: restore: 0x"},
        // An archive made from existing drives has no original places.
        {"restore " + Quote(m_index) + " --as-is", "0x1113F"},
        // One partition onto a whole disk is no partition restore.
        {"restore " + Quote(m_index) + " " + PartOption(0, 2) + " disk0", "no such partition"},
        // No index file there.
        {"restore " + Quote(Here("arc/none.vfi")) + " " + PartOption(0, 2) + " disk0s3",
         "orv_vdarc: restore"},
        // A chain member the archive does not have.
        {"restore " + Quote(m_index) + " --item 5 " + PartOption(0, 2) + " disk0s3",
         "orv_vdarc: restore"},
    };
    const std::string disk = SparseSha256Of(m_disk0);
    const std::map<std::string, std::string> archive = ArchiveFiles();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        std::string out;
        EXPECT_NE(Tool(c.args, &out), 0) << out;
        EXPECT_NE(out.find(c.expect), std::string::npos) << out;
        EXPECT_EQ(SparseSha256Of(m_disk0), disk);
        EXPECT_EQ(ArchiveFiles(), archive);
    }
    // A damaged drive fails before anything is written.
    ASSERT_EQ(RunShell("cp " + Quote(m_drive) + " " + Quote(Here("keep.vhdx")) +
                       " && truncate -s 3M " + Quote(m_drive)),
              0);
    std::string out;
    EXPECT_NE(Tool(Restore("disk0s3"), &out), 0) << out;
    EXPECT_EQ(SparseSha256Of(m_disk0), disk);
}

// Another process holding the archive: the restore is refused with
// 0x1202F and writes nothing. A restore holds the archive for its whole
// run: a check started meanwhile is refused the same way.
TEST_F(VdarcRestore, TheArchiveLockIsHeldForTheWholeRestore) {
    ORV_REQUIRE_TOOL("strace");
    std::string out;
    ASSERT_EQ(Tool("info " + Quote(m_index), &out), 0) << out;
    const size_t at = out.find("\nlock ");
    ASSERT_NE(at, std::string::npos) << out;
    const std::string lock = out.substr(at + 6, out.find('\n', at + 6) - at - 6);
    const std::string ready = Here("held");
    ASSERT_TRUE(plat::testing::WriteFile(
        Here("hold.py"),
        "import fcntl,sys,time\n"
        "f=open(sys.argv[1],'a'); fcntl.flock(f, fcntl.LOCK_EX)\n"
        "open(sys.argv[2],'w').close(); time.sleep(float(sys.argv[3]))\n"));
    const std::string pid = Here("holder.pid");
    ASSERT_EQ(RunShell("python3 " + Quote(Here("hold.py")) + " " + Quote(lock) + " " +
                       Quote(ready) + " 20 >/dev/null 2>&1 & echo $! > " + Quote(pid) +
                       "; for i in $(seq 100); do [ -e " + Quote(ready) +
                       " ] && break; sleep 0.05; done; [ -e " + Quote(ready) + " ]"),
              0);
    Wipe("disk0s3");
    const std::string disk = SparseSha256Of(m_disk0);
    EXPECT_NE(Tool(Restore("disk0s3"), &out), 0) << out;
    EXPECT_NE(out.find("0x1202F"), std::string::npos) << out;
    EXPECT_EQ(SparseSha256Of(m_disk0), disk);
    RunShell("kill $(cat " + Quote(pid) + "); sleep 0.3");

    // The restore's own run: slowed at a write of the disk, while a check
    // of the same archive is tried.
    const std::string done = Here("restore.rc");
    // Under seccomp-bpf only the traced call stops the restore.
    ASSERT_EQ(RunShell("cd " + Quote(m_dir.path()) +
                       " && (ASAN_OPTIONS=detect_leaks=0 SIMMAC_ROOT=" + Quote(m_mac) +
                       " strace --seccomp-bpf -f -qq -o /dev/null -e trace=pwrite64 "
                       "-e inject=pwrite64:delay_enter=3000000:when=3 " +
                       Quote(kTool) + " " + Restore("disk0s3") + " >" + Quote(Here("restore.out")) +
                       " 2>&1; echo $? > " + Quote(done) + ") >/dev/null 2>&1 &"),
              0);
    // Once the restore holds the lock (the kernel's lock table names the
    // lock file's inode; looking takes no lock), a check meets it.
    ASSERT_EQ(RunShell("for i in $(seq 200); do ino=$(stat -c %i " + Quote(lock) +
                       " 2>/dev/null) && grep -q \":$ino \" /proc/locks && exit 0; "
                       "sleep 0.05; done; exit 1"),
              0);
    const bool refused =
        Tool("check " + Quote(m_index), &out) != 0 && out.find("0x1202F") != std::string::npos;
    EXPECT_TRUE(refused) << out;
    ASSERT_EQ(RunShell("for i in $(seq 300); do [ -s " + Quote(done) +
                       " ] && break; sleep 0.1; done; [ \"$(cat " + Quote(done) + ")\" = 0 ]"),
              0)
        << plat::testing::ReadFile(Here("restore.out"));
    ExpectWhole("disk0s3");
    EXPECT_EQ(Tool("check " + Quote(m_index), &out), 0) << out;
}

// The start, size and type of each partition sfdisk -d shows.
std::vector<std::string> Places(const std::string& dump) {
    std::vector<std::string> out;
    std::istringstream lines(dump);
    for (std::string line; std::getline(lines, line);) {
        const size_t s = line.find("start=");
        const size_t t = line.find("type=");
        if (s != std::string::npos && t != std::string::npos) {
            const size_t end = line.find(',', t);
            out.push_back(line.substr(s, line.find(',', s) - s) + " " +
                          line.substr(line.find("size=", s), line.find(',', line.find("size=", s)) -
                                                                 line.find("size=", s)) +
                          " " + line.substr(t, end == std::string::npos ? end : end - t));
        }
    }
    return out;
}

// disk0 blanked and restored whole from the archive: its layout as sfdisk
// showed it before, and every volume whole with its files. The plan of the
// same restore changes nothing.
TEST_F(VdarcRestore, WholeDiskRestoresOntoABlankDisk) {
    const std::vector<std::string> places = Places(m_layout);
    ASSERT_EQ(places.size(), 3u) << m_layout;
    // A plan with room for fewer changed partitions than the disk's is
    // refused before anything else; it writes nothing.
    const std::string whole = SparseSha256Of(m_disk0);
    std::string out;
    EXPECT_NE(Tool("restore " + Quote(m_index) + " --disk disk0 --plan --room 2", &out), 0) << out;
    EXPECT_NE(out.find("0x1101A"), std::string::npos) << out;
    EXPECT_EQ(SparseSha256Of(m_disk0), whole);
    const uint64_t size = orvarctest::SizeOf(m_disk0);
    ASSERT_EQ(RunShell("truncate -s 0 " + Quote(m_disk0) + " && truncate -s " +
                       std::to_string(size) + " " + Quote(m_disk0)),
              0);
    const std::string blank = SparseSha256Of(m_disk0);
    const std::map<std::string, std::string> archive = ArchiveFiles();
    // With no room the plan lists nothing.
    EXPECT_EQ(Tool("restore " + Quote(m_index) + " --disk disk0 --plan --room 0", &out), 0) << out;
    EXPECT_EQ(out.find("changes "), std::string::npos) << out;
    ASSERT_EQ(Tool("restore " + Quote(m_index) + " --disk disk0 --plan", &out), 0) << out;
    EXPECT_EQ(SparseSha256Of(m_disk0), blank);
    ASSERT_EQ(Tool("restore " + Quote(m_index) + " --disk disk0", &out), 0) << out;
    EXPECT_EQ(Places(Layout()), places) << Layout();
    for (const auto& [bsd, item] : kArchivePart) {
        SCOPED_TRACE(bsd);
        ExpectWhole(bsd);
    }
    EXPECT_EQ(ArchiveFiles(), archive);
}

uint64_t TracedWrites(const std::string& trace) {
    std::ifstream in(trace);
    std::string what;
    uint64_t n = 0, last = 0;
    while (in >> what >> n) {
        last = n;
    }
    return last;
}

// A restore cut after its k-th write, over the whole restore: the other
// volumes and the archive stay as they were, and the next run restores the
// volume whole.
TEST_F(VdarcRestore, ACutRestoreIsWholeWhenRunAgain) {
    const std::string bsd = "disk0s3";
    std::map<std::string, std::string> others;
    for (const char* other : {"disk0s1", "disk0s2"}) {
        others[other] = VolumeSha(other);
    }
    const std::map<std::string, std::string> archive = ArchiveFiles();
    std::string out;
    const std::string trace = Here("trace.txt");
    Wipe(bsd);
    ASSERT_EQ(Tool(Restore(bsd), &out, "SIMMAC_WRITE_TRACE=" + Quote(trace)), 0) << out;
    const uint64_t total = TracedWrites(trace);
    ASSERT_GT(total, 1u);
    std::vector<uint64_t> cuts;
    const uint64_t step = total <= 24 ? 1 : (total - 6) / 10;
    for (uint64_t k = 1; k < total; k += (k < 3 || k + 3 >= total) ? 1 : step) {
        cuts.push_back(k);
    }
    int cut = 0;
    for (const uint64_t k : cuts) {
        SCOPED_TRACE("cut after " + std::to_string(k));
        Wipe(bsd);
        const std::string loss = k % 2 == 0 ? " SIMMAC_POWER_CUT_LOSES_UNFLUSHED=all" : "";
        // The number of writes varies a little from run to run: a late
        // cut may find the restore done.
        if (Tool(Restore(bsd), &out, "SIMMAC_POWER_CUT_AFTER_WRITES=" + std::to_string(k) + loss) !=
            0) {
            ++cut;
        }
        for (const auto& [other, sha] : others) {
            EXPECT_EQ(VolumeSha(other), sha) << other;
        }
        EXPECT_EQ(ArchiveFiles(), archive);
        ASSERT_EQ(Tool(Restore(bsd), &out), 0) << out;
        ExpectWhole(bsd);
        EXPECT_EQ(Layout(), m_layout);
    }
    EXPECT_GT(cut, 0);
}

}  // namespace
