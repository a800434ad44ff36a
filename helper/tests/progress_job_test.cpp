// What a user sees of a resize: the helper program, linked with the engine,
// resizes a 4 GiB sample Boot Camp Mac whose volumes hold enough files that
// their data takes a while to move. Standard output carries the progress
// lines alone, rising from the start of the checks to one 100% at the end,
// with the move and the file-system resizes in between; standard error
// shows the sizes the partitions were given, which the partition table
// (read by sgdisk) confirms.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testing/sample_machine.h"
#include "testing/tools.h"

#ifndef HELPER_PROGRAM
#error "HELPER_PROGRAM must name larkspanx-helper"
#endif
#ifndef HELPER_MAKE_SAMPLE_MAC
#error "HELPER_MAKE_SAMPLE_MAC must name scripts/make-sample-mac"
#endif
#ifndef HELPER_VOZDFS
#error "HELPER_VOZDFS must name vozdfs"
#endif

namespace {

using plat::testing::Quote;
using plat::testing::ReadFile;
using plat::testing::RunShell;
using plat::testing::TempDir;

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kMacMiB = 1024;
constexpr uint64_t kFillMiB = 256;
// A resized end lies on a 2 MiB cylinder end.
constexpr uint64_t kCylinder = 2 * kMiB;

struct HelperRun {
    int status = -1;
    std::string out, err;
};

// The percents of standard output; false when a line is anything else.
bool Percents(const std::string& out, std::vector<int>* percents, std::string* stray) {
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        int p = -1;
        if (std::sscanf(line.c_str(), "progress: %d%%", &p) != 1 ||
            line != "progress: " + std::to_string(p) + "%") {
            *stray = line;
            return false;
        }
        percents->push_back(p);
    }
    return true;
}

// The number after `label` on the line of standard error that starts with
// it, or 0.
uint64_t SizeAfter(const std::string& err, const std::string& label) {
    std::istringstream in(err);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(label, 0) == 0) {
            return std::stoull(line.substr(label.size()));
        }
    }
    return 0;
}

class ProgressJob : public ::testing::Test {
protected:
    void SetUp() override {
        ORV_REQUIRE_TOOL("sgdisk", "sfdisk", "mkfs.fat", "mkntfs", "ntfscp", "mcopy", "mmd",
                         "sha256sum");
        m_mac = m_work / "mac";
        std::string out;
        ASSERT_EQ(RunShell("PATH=\"$PATH:/sbin:/usr/sbin\" VOZDFS=" + Quote(HELPER_VOZDFS) + " " +
                               Quote(HELPER_MAKE_SAMPLE_MAC) +
                               " --running-from disk2s1 --disk0-mib 4096 --mac-mib " +
                               std::to_string(kMacMiB) + " --fill-mib " + std::to_string(kFillMiB) +
                               " " + Quote(m_mac),
                           &out),
                  0)
            << out;
    }

    HelperRun Helper(const std::string& args) {
        HelperRun r;
        const std::string out = m_work / "helper.out", err = m_work / "helper.err";
        r.status = RunShell("(cd " + Quote(m_work.path()) + " && SIMMAC_ROOT=" + Quote(m_mac) +
                            " " + Quote(HELPER_PROGRAM) + " " + args + " >" + Quote(out) + " 2>" +
                            Quote(err) + ")");
        r.out = ReadFile(out);
        r.err = ReadFile(err);
        return r;
    }

    // The size in bytes of disk0's partition n by its GPT entry.
    uint64_t PartitionBytes(int n) const {
        std::string out;
        EXPECT_EQ(RunShell("PATH=\"$PATH:/sbin:/usr/sbin\" sgdisk -i " + std::to_string(n) + " " +
                               Quote(m_mac + "/disks/disk0.img"),
                           &out),
                  0);
        auto field = [&](const std::string& name) -> uint64_t {
            const size_t at = out.find(name);
            return at == std::string::npos ? 0 : std::stoull(out.substr(at + name.size()));
        };
        return (field("Last sector: ") - field("First sector: ") + 1) * 512;
    }

    void ExpectAResizeShownWhole(uint64_t asked) {
        SCOPED_TRACE("resize to " + std::to_string(asked));
        HelperRun r = Helper("resize disk0s2 " + std::to_string(asked));
        ASSERT_EQ(r.status, 0) << r.err << ReadFile(m_mac + "/run/system.log");

        std::vector<int> percents;
        std::string stray;
        ASSERT_TRUE(Percents(r.out, &percents, &stray))
            << "standard output holds a line that is no progress: '" << stray << "'\n"
            << r.out;
        ASSERT_FALSE(percents.empty());
        for (size_t i = 1; i < percents.size(); ++i) {
            EXPECT_LT(percents[i - 1], percents[i]) << "line " << i + 1 << " of\n" << r.out;
        }
        EXPECT_EQ(percents.back(), 100) << r.out;
        EXPECT_GT(std::set<int>(percents.begin(), percents.end()).size(), 10u) << r.out;
        // The data move and the file-system resizes are the last of the
        // resize's three operations: they show between two thirds and the end.
        size_t during = 0;
        for (int p : percents) {
            during += p > 67 && p < 100 ? 1 : 0;
        }
        EXPECT_GE(during, 8u) << r.out;

        const uint64_t left = SizeAfter(r.err, "  Left: Macintosh HD (disk0s2): ");
        const uint64_t right = SizeAfter(r.err, "  Right: BOOTCAMP: ");
        EXPECT_NE(r.err.find("* Resized Boot Camp disk:\n- "), std::string::npos) << r.err;
        EXPECT_EQ(left, PartitionBytes(2)) << r.err;
        EXPECT_EQ(right, PartitionBytes(3)) << r.err;
        EXPECT_GE(left + kCylinder, asked);
        EXPECT_LE(left, asked + kCylinder);
    }

    TempDir m_work;
    std::string m_mac;
};

TEST_F(ProgressJob, BothResizesShowRisingProgressToOneHundredAndTheSizesGiven) {
    // Windows gets 256 MiB and moves left by it, then gives it back.
    ExpectAResizeShownWhole((kMacMiB - 256) * kMiB);
    ExpectAResizeShownWhole(kMacMiB * kMiB + 100 * 1000);
}

}  // namespace
