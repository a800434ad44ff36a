// orv_arc chain and deps on a simulated Mac: the partition archives of a
// disk archive in the order and at the places sfdisk reads from the disk,
// and an increment's parent.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "testing/sample_machine.h"
#include "testing/tools.h"

namespace {

using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;

const std::string kTool = ORV_ARC_TOOL;

std::vector<std::vector<std::string>> Lines(const std::string& text, const std::string& kind) {
    std::vector<std::vector<std::string>> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> fields;
        std::istringstream f(line);
        for (std::string field; std::getline(f, field, '\t');) {
            fields.push_back(field);
        }
        if (!fields.empty() && fields[0] == kind) {
            out.push_back(fields);
        }
    }
    return out;
}

class OrvArcChain : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* t : plat::testing::SampleMacTools()) {
            ORV_REQUIRE_TOOL(t);
        }
        ORV_REQUIRE_TOOL("sfdisk", "mcopy");
        m_mac = m_dir / "mac";
        std::string out;
        ASSERT_TRUE(
            plat::testing::MakeSampleMac(m_mac, &out, "disk2s1", "--disk0-mib 1024 --mac-mib 256"))
            << out;
    }
    int Tool(const std::string& args, std::string* out) {
        return RunShell("SIMMAC_ROOT=" + Quote(m_mac) + " " + Quote(kTool) + " " + args + " 2>&1",
                        out);
    }
    // The start sectors sfdisk reads from the disk image, in table order.
    std::vector<std::string> Starts(int disk) {
        std::string out;
        RunShellStdout("sfdisk -d " + Quote(m_mac + "/disks/disk" + std::to_string(disk) + ".img") +
                           " | sed -n 's/.*start= *\\([0-9]*\\),.*/\\1/p'",
                       &out);
        std::vector<std::string> starts;
        std::istringstream in(out);
        for (std::string s; in >> s;) {
            starts.push_back(s);
        }
        return starts;
    }

    plat::testing::TempDir m_dir;
    std::string m_mac;
};

TEST_F(OrvArcChain, DiskArchivePartsAtTheirPlaces) {
    const std::string arc = m_dir / "disk0.vbf";
    std::string out;
    ASSERT_EQ(Tool("backup disk0 " + Quote(arc), &out), 0) << out;
    ASSERT_EQ(Tool("chain " + Quote(arc), &out), 0) << out;
    const auto self = Lines(out, "archive");
    ASSERT_EQ(self.size(), 1u) << out;
    EXPECT_EQ(self[0][1], "disk") << out;
    EXPECT_TRUE(Lines(out, "parent").empty()) << out;
    const auto parts = Lines(out, "part");
    const std::vector<std::string> starts = Starts(0);
    ASSERT_EQ(parts.size(), starts.size()) << out;
    for (size_t i = 0; i < parts.size(); ++i) {
        ASSERT_EQ(parts[i].size(), 4u) << out;
        EXPECT_EQ(parts[i][1], parts[0][1]) << "one disk";
        EXPECT_EQ(parts[i][2], starts[i]) << i << "\n" << out;
    }
    // Its direct children hold at least the partitions.
    EXPECT_GE(Lines(out, "child").size(), parts.size()) << out;

    ASSERT_EQ(Tool("deps " + Quote(arc), &out), 0) << out;
    // Not an archive, and no archive at all.
    EXPECT_NE(Tool("chain " + Quote(m_mac + "/disks/disk1.img"), &out), 0) << out;
    EXPECT_EQ(Tool("chain", &out), 2) << out;
}

TEST_F(OrvArcChain, IncrementNamesItsBase) {
    const std::string base = m_dir / "base.vbf";
    const std::string inc = m_dir / "inc.vbf";
    std::string out;
    ASSERT_EQ(Tool("backup disk1s1 " + Quote(base), &out), 0) << out;
    ASSERT_EQ(RunShell("mcopy -o -i " + Quote(m_mac + "/disks/disk1.img") +
                       "@@1048576 /etc/hostname ::/NEW.TXT"),
              0);
    ASSERT_EQ(Tool("backup disk1s1 " + Quote(inc) + " --base " + Quote(base), &out), 0) << out;
    ASSERT_EQ(Tool("chain " + Quote(inc), &out), 0) << out;
    const auto parents = Lines(out, "parent");
    ASSERT_EQ(parents.size(), 1u) << out;
    EXPECT_EQ(parents[0][2], base) << out;
    ASSERT_EQ(Tool("chain " + Quote(base), &out), 0) << out;
    EXPECT_TRUE(Lines(out, "parent").empty()) << out;
}

}  // namespace
