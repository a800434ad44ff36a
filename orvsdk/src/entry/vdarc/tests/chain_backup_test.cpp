// The chain commands over a chain the engine made itself: act 833 of disk0
// of a sample Mac into VHDX and two increments of act 834 in a row, with a
// file put into BOOTCAMP by vozdfs before each. Merging the first
// increment leaves a base that qemu-img reads as the first increment's
// point and a last increment that reads as before; deleting the last one
// then keeps the base.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "entry/vdarc/tests/chain_kit.h"
#include "orv_arc_mac_fixture.h"
#include "testing/sample_machine.h"
#include "testing/tools.h"

namespace {

using orvarctest::SampleMacTest;
using plat::testing::Quote;
using plat::testing::RunShell;

const std::string kTool = ORV_VDARC_TOOL;

bool Exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

class VdarcChainOfBackups : public SampleMacTest {
protected:
    std::vector<const char*> ExtraTools() const override { return {"qemu-img", "cmp", "python3"}; }

    void SetUp() override {
        SampleMacTest::SetUp();
        if (HasFatalFailure() || IsSkipped()) {
            return;
        }
        ASSERT_EQ(RunShell("mkdir " + Quote(Here("arcs")) + " " + Quote(Here("views"))), 0);
    }

    int Tool(const std::string& args, std::string* out) {
        return RunTool(kTool, args, out, "", "");
    }

    static std::string IndexOf(const std::string& out) {
        const size_t p = out.find("index ");
        return p == std::string::npos ? "" : out.substr(p + 6, out.find('\n', p) - p - 6);
    }

    // The drive of an item: its index file's folder and the image name of
    // its one disk, as info shows it.
    std::string DriveOf(const std::string& index) {
        std::string out;
        EXPECT_EQ(Tool("info " + Quote(index), &out), 0) << out;
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) {
            char name[256] = {};
            unsigned disk = 0;
            if (std::sscanf(line.c_str(), "disk %u %255s", &disk, name) == 2 && disk == 0) {
                return index.substr(0, index.rfind('/') + 1) + name;
            }
        }
        ADD_FAILURE() << "no disk in " << out;
        return "";
    }

    // What the engine's reader shows of a drive with its parents, as far
    // as the base drive goes (beyond the disk: the drive's backup GPT).
    bool Read(const std::string& drive, const std::string& to) {
        std::string out;
        return Tool("image read " + Quote(drive) + " 0 " + std::to_string(m_size) + " > " +
                        Quote(to),
                    &out) == 0;
    }
    uint64_t m_size = 0;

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
};

TEST_F(VdarcChainOfBackups, MergeAndDeleteKeepEachPointsData) {
    std::string out;
    ASSERT_EQ(
        Tool("backup disk0 --folder " + Quote(Here("arcs")) + " --name chain --format vhdx", &out),
        0)
        << out;
    std::vector<std::string> index{IndexOf(out)};
    ASSERT_FALSE(index[0].empty()) << out;
    Put("change1.txt");
    ASSERT_EQ(Tool("increment " + Quote(index[0]), &out), 0) << out;
    index.push_back(IndexOf(out));
    Put("change2.txt");
    ASSERT_EQ(Tool("increment " + Quote(index[0]) + " --item 1", &out), 0) << out;
    index.push_back(IndexOf(out));
    std::vector<std::string> drive, view;
    const std::string baseDrive = DriveOf(index[0]);
    ASSERT_EQ(
        plat::testing::RunShellStdout(
            "qemu-img info --output=json " + Quote(baseDrive) +
                " | python3 -c 'import json,sys; print(json.load(sys.stdin)[\"virtual-size\"])'",
            &out),
        0);
    m_size = std::stoull(out);
    for (int i = 0; i < 3; ++i) {
        drive.push_back(DriveOf(index[i]));
        view.push_back(Here("views/" + std::to_string(i) + ".raw"));
        ASSERT_TRUE(Read(drive[i], view[i])) << i;
    }
    ASSERT_NE(RunShell("cmp -s " + Quote(view[1]) + " " + Quote(view[2])), 0)
        << "the points differ";
    ASSERT_EQ(Tool("info " + Quote(index[0]), &out), 0) << out;
    ASSERT_EQ(chainkit::Chain::TreeFlags(out),
              (std::map<uint32_t, uint32_t>{{0, 0}, {1, 1}, {2, 1}}))
        << out;

    ASSERT_EQ(Tool("merge " + Quote(index[0]) + " --item 1", &out), 0) << out;
    ASSERT_EQ(Tool("info " + Quote(index[0]), &out), 0) << out;
    EXPECT_EQ(chainkit::Chain::TreeFlags(out), (std::map<uint32_t, uint32_t>{{0, 0}, {2, 1}}))
        << out;
    EXPECT_FALSE(Exists(index[1]));
    EXPECT_EQ(
        RunShell("qemu-img compare -q -f vhdx -F raw " + Quote(drive[0]) + " " + Quote(view[1]),
                 &out),
        0)
        << out;
    EXPECT_EQ(RunShell("qemu-img check -q -f vhdx " + Quote(drive[0]), &out), 0) << out;
    const std::string again = Here("views/again.raw");
    ASSERT_TRUE(Read(drive[2], again));
    EXPECT_EQ(RunShell("cmp " + Quote(again) + " " + Quote(view[2]), &out), 0) << out;

    ASSERT_EQ(Tool("delete " + Quote(index[0]) + " --item 2", &out), 0) << out;
    EXPECT_FALSE(Exists(index[2]));
    EXPECT_TRUE(Exists(index[0]));
    EXPECT_EQ(
        RunShell("qemu-img compare -q -f vhdx -F raw " + Quote(drive[0]) + " " + Quote(view[1]),
                 &out),
        0)
        << out;
}

}  // namespace
