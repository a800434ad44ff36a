// orv_vdarc restore of archives the engine made itself (act 833 and two
// increments of act 834, files put into BOOTCAMP by vozdfs between them):
// each point of the chain restored onto a blanked disk0 shows that point's
// files and no later ones, every volume whole; one volume restored from an
// earlier point leaves the other volumes' bytes alone; a restore as is
// puts wiped volumes back where they were.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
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

using orvarctest::SampleMacTest;
using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::Sha256Of;

const std::string kTool = ORV_VDARC_TOOL;

class VdarcRestoreChain : public SampleMacTest {
protected:
    std::vector<const char*> ExtraTools() const override { return {"qemu-img", "sfdisk"}; }
    bool CopiesOneMachine() const override { return true; }

    void SetUp() override {
        SampleMacTest::SetUp();
        if (HasFatalFailure() || IsSkipped()) {
            return;
        }
        ASSERT_EQ(RunShell("mkdir " + Quote(Here("arcs"))), 0);
    }

    int Tool(const std::string& args, std::string* out) {
        return RunTool(kTool, args, out, "", "");
    }

    // The index file the command printed.
    static std::string IndexOf(const std::string& out) {
        const size_t p = out.find("index ");
        return p == std::string::npos ? "" : out.substr(p + 6, out.find('\n', p) - p - 6);
    }

    // The archive's "D.P" of the partition that starts at `start`.
    std::string ItemAt(const std::string& index, uint64_t start) {
        std::string out;
        EXPECT_EQ(Tool("info " + Quote(index), &out), 0) << out;
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) {
            unsigned d = 0, p = 0;
            unsigned long long s = 0, z = 0;
            if (std::sscanf(line.c_str(), "partition %u.%u %llu %llu", &d, &p, &s, &z) == 4 &&
                s == start) {
                return std::to_string(d) + "." + std::to_string(p);
            }
        }
        ADD_FAILURE() << "no partition at " << start << "\n" << out;
        return "";
    }

    void Put(const std::string& name) {
        const orvarctest::Volume& v = m_volumes.at("disk0s3");
        const std::string src = Here(name);
        std::ofstream(src) << "text of " << name << "\n";
        std::string out;
        ASSERT_EQ(RunShell(Quote(plat::testing::Vozdfs()) + " put --offset " +
                               std::to_string(v.start * 512) + " --length " +
                               std::to_string(v.size * 512) + " " + Quote(m_disk0) + " " +
                               Quote(src) + " /" + name + " 2>&1",
                           &out),
                  0)
            << out;
    }

    // Which of the change files BOOTCAMP holds now.
    std::vector<bool> Changes() {
        const std::string vol = Slice("disk0s3", "changes.img");
        std::vector<bool> have;
        for (const char* name : {"change1.txt", "change2.txt"}) {
            std::string text;
            const int rc = RunShell("ntfscat " + Quote(vol) + " /" + name + " 2>/dev/null", &text);
            have.push_back(rc == 0 && text == std::string("text of ") + name + "\n");
        }
        return have;
    }

    void ExpectWhole(const std::string& bsd) {
        std::string out;
        EXPECT_TRUE(CheckerClean(bsd, &out)) << bsd << "\n" << out;
        const std::vector<std::string> bad = FilesDiffering(bsd);
        EXPECT_TRUE(bad.empty()) << bsd << ": " << (bad.empty() ? "" : bad.front());
    }

    std::string VolumeSha(const std::string& bsd) {
        const orvarctest::Volume& v = m_volumes.at(bsd);
        return plat::testing::SparseSha256Of(m_disk0, v.start * 512, v.size * 512);
    }

    void Blank() {
        const uint64_t size = orvarctest::SizeOf(m_disk0);
        ASSERT_EQ(RunShell("truncate -s 0 " + Quote(m_disk0) + " && truncate -s " +
                           std::to_string(size) + " " + Quote(m_disk0)),
                  0);
    }

    // A base and two increments with a change file put before each increment.
    void MakeChain(std::string* base, std::vector<std::string>* points = nullptr) {
        std::string out;
        ASSERT_EQ(
            Tool("backup disk0 --folder " + Quote(Here("arcs")) + " --name chain --format vhdx",
                 &out),
            0)
            << out;
        *base = IndexOf(out);
        ASSERT_FALSE(base->empty()) << out;
        for (const char* name : {"change1.txt", "change2.txt"}) {
            Put(name);
            ASSERT_EQ(Tool("increment " + Quote(*base), &out), 0) << out;
            if (points != nullptr) {
                points->push_back(IndexOf(out));
            }
        }
    }
};

TEST_F(VdarcRestoreChain, EachPointRestoresItsOwnFiles) {
    std::string base;
    MakeChain(&base);
    if (HasFatalFailure()) {
        return;
    }
    ASSERT_EQ(Changes(), (std::vector<bool>{true, true}));
    for (int point = 0; point <= 2; ++point) {
        SCOPED_TRACE("point " + std::to_string(point));
        Blank();
        std::string out;
        ASSERT_EQ(
            Tool("restore " + Quote(base) + " --item " + std::to_string(point) + " --disk disk0",
                 &out),
            0)
            << out;
        EXPECT_EQ(Changes(), (std::vector<bool>{point >= 1, point >= 2}));
        for (const char* bsd : {"disk0s1", "disk0s2", "disk0s3"}) {
            ExpectWhole(bsd);
        }
    }
}

// BOOTCAMP alone back to the first increment: it loses the later file, the
// other volumes keep every byte.
TEST_F(VdarcRestoreChain, OneVolumeFromAnEarlierPointLeavesTheOthers) {
    std::string base;
    MakeChain(&base);
    if (HasFatalFailure()) {
        return;
    }
    const std::string s1 = VolumeSha("disk0s1");
    const std::string s2 = VolumeSha("disk0s2");
    std::string out;
    const std::string item = ItemAt(base, m_volumes.at("disk0s3").start);
    ASSERT_EQ(Tool("restore " + Quote(base) + " --item 1 --part " + item + " disk0s3", &out), 0)
        << out;
    EXPECT_EQ(Changes(), (std::vector<bool>{true, false}));
    ExpectWhole("disk0s3");
    EXPECT_EQ(VolumeSha("disk0s1"), s1);
    EXPECT_EQ(VolumeSha("disk0s2"), s2);
}

// A restore of the last point holds the chain it reads: deleting that
// increment while the restore copies is refused with 0x1202F and changes
// nothing; the restore ends whole. (Merges are refused with the same lock;
// these containers allow none.)
TEST_F(VdarcRestoreChain, ADeleteWhileARestoreReadsTheChainIsRefused) {
    ORV_REQUIRE_TOOL("strace");
    std::string base;
    std::vector<std::string> points;
    MakeChain(&base, &points);
    if (HasFatalFailure()) {
        return;
    }
    ASSERT_EQ(points.size(), 2u);
    std::string out;
    ASSERT_EQ(Tool("info " + Quote(points[1]), &out), 0) << out;
    const size_t at = out.find("\nlock ");
    ASSERT_NE(at, std::string::npos) << out;
    const std::string lock = out.substr(at + 6, out.find('\n', at + 6) - at - 6);
    const std::string baseSha = Sha256Of(base);
    Blank();
    const std::string done = Here("restore.rc");
    // Under seccomp-bpf only the traced call stops the restore.
    ASSERT_EQ(RunShell("cd " + Quote(m_dir.path()) +
                       " && (ASAN_OPTIONS=detect_leaks=0 SIMMAC_ROOT=" + Quote(m_mac) +
                       " strace --seccomp-bpf -f -qq -o /dev/null -e trace=pwrite64 "
                       "-e inject=pwrite64:delay_enter=3000000:when=3 " +
                       Quote(kTool) + " restore " + Quote(base) + " --item 2 --disk disk0 >" +
                       Quote(Here("restore.out")) + " 2>&1; echo $? > " + Quote(done) +
                       ") >/dev/null 2>&1 &"),
              0);
    ASSERT_EQ(RunShell("for i in $(seq 200); do ino=$(stat -c %i " + Quote(lock) +
                       " 2>/dev/null) && grep -q \":$ino \" /proc/locks && exit 0; "
                       "sleep 0.05; done; exit 1"),
              0);
    const std::string last = Sha256Of(points[1]);
    EXPECT_NE(Tool("delete " + Quote(base) + " --item 2", &out), 0) << out;
    EXPECT_NE(out.find("0x1202F"), std::string::npos) << out;
    ASSERT_EQ(RunShell("for i in $(seq 300); do [ -s " + Quote(done) +
                       " ] && break; sleep 0.1; done; [ \"$(cat " + Quote(done) + ")\" = 0 ]"),
              0)
        << plat::testing::ReadFile(Here("restore.out"));
    EXPECT_EQ(Sha256Of(base), baseSha);
    EXPECT_EQ(Sha256Of(points[1]), last);
    EXPECT_EQ(Changes(), (std::vector<bool>{true, true}));
    for (const char* bsd : {"disk0s1", "disk0s2", "disk0s3"}) {
        ExpectWhole(bsd);
    }
}

// Wiped volumes restored as is go back to their own places.
TEST_F(VdarcRestoreChain, AsIsPutsWipedVolumesBack) {
    std::string out;
    ASSERT_EQ(
        Tool("backup disk0 --folder " + Quote(Here("arcs")) + " --name asis --format vmdk", &out),
        0)
        << out;
    const std::string index = IndexOf(out);
    Wipe("disk0s1");
    Wipe("disk0s3");
    ASSERT_EQ(Tool("restore " + Quote(index) + " --as-is", &out), 0) << out;
    for (const char* bsd : {"disk0s1", "disk0s2", "disk0s3"}) {
        ExpectWhole(bsd);
    }
}

}  // namespace
