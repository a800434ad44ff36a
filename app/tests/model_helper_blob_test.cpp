// The disk model from the real helper's blob, on a sample Mac made with
// scripts/make-sample-mac --service from this build: the installer service
// starts the helper, an `lkctl hand-off` holds its port, and the probe,
// signed as the application, decodes the idle state's blob with LkDisk.
// Its sizes and limits must be those of the helper's own `list` line, and
// the sizes those of the partitions as sgdisk reads them.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "testing/eventually.h"
#include "testing/sample_machine.h"
#include "testing/tools.h"

#ifndef MODEL_BUILD_DIR
#error "MODEL_BUILD_DIR must name the build folder"
#endif

namespace {

using namespace std::chrono_literals;
using plat::testing::Quote;
using plat::testing::ReadFile;
using plat::testing::RunShell;

constexpr char kInstaller[] = "/Library/PrivilegedHelperTools/com.veridan-software.installer";
constexpr char kHelper[] =
    "/Library/Application Support/Veridan Software/com.veridan-software.larkspanx.helper";
constexpr char kLkctl[] = "/Applications/Veridan LarkSpan.app/Contents/MacOS/lkctl";
constexpr char kHandOff[] = "test.model.handoff";

struct Left {
    std::string bsd;
    unsigned long long min = 0, size = 0, max = 0, right = 0;
};

// "  Left: NAME (BSD): MIN <- SIZE -> MAX" and "  Right: NAME: SIZE".
std::vector<Left> ParseList(const std::string& text) {
    std::vector<Left> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        const size_t open = line.rfind(" (");
        const size_t close = line.rfind("): ");
        if (line.rfind("  Left: ", 0) == 0 && open != std::string::npos &&
            close != std::string::npos && close > open) {
            Left l;
            l.bsd = line.substr(open + 2, close - open - 2);
            if (std::sscanf(line.c_str() + close + 3, "%llu <- %llu -> %llu", &l.min, &l.size,
                            &l.max) == 3) {
                out.push_back(l);
            }
        } else if (line.rfind("  Right: ", 0) == 0 && !out.empty()) {
            out.back().right = std::strtoull(line.c_str() + line.rfind(": ") + 2, nullptr, 10);
        }
    }
    return out;
}

struct Probed {
    std::string left, right;
    unsigned long long size = 0, min = 0, max = 0, used = 0, cs = 0, rightSize = 0, rightUsed = 0,
                       diskSize = 0;
};

std::vector<Probed> ParseProbe(const std::string& text) {
    std::vector<Probed> out;
    std::istringstream in(text);
    std::string word;
    while (in >> word) {
        if (word == "disk") {
            Probed p;
            in >> p.left >> p.size >> p.min >> p.max >> p.used >> p.cs >> p.right >> p.rightSize >>
                p.rightUsed >> p.diskSize;
            out.push_back(p);
        }
    }
    return out;
}

// "Partition size: N sectors" of sgdisk -i, in bytes of 512.
unsigned long long SgdiskSize(const std::string& image, int partition) {
    std::string out;
    if (RunShell("PATH=\"$PATH:/sbin:/usr/sbin\" sgdisk -i " + std::to_string(partition) + " " +
                     Quote(image),
                 &out) != 0) {
        return 0;
    }
    const size_t at = out.find("Partition size: ");
    return at == std::string::npos ? 0 : std::strtoull(out.c_str() + at + 16, nullptr, 10) * 512;
}

class ModelFromTheHelper : public ::testing::Test {
protected:
    void SetUp() override {
        std::string missing = plat::testing::MissingTool(plat::testing::SampleMacTools());
        if (missing.empty()) {
            missing = plat::testing::MissingTool({"sgdisk", "/usr/bin/python3"});
        }
        if (!missing.empty()) {
            ORV_TOOL_MISSING(missing + " is not installed");
        }
        std::string out;
        ASSERT_TRUE(plat::testing::MakeSampleMac(m_mac, &out, "disk2s1",
                                                 "--service " + Quote(MODEL_BUILD_DIR)))
            << out;
    }
    void TearDown() override {
        for (const std::string& pidFile : {m_work / "handoff.pid", m_work / "installer.pid"}) {
            const std::string pid = ReadFile(pidFile);
            if (!pid.empty()) {
                ::kill(pid_t(std::atoi(pid.c_str())), SIGKILL);
            }
        }
    }
    std::string Host(const std::string& macPath) const { return m_mac + "/root" + macPath; }
    // Starts `command` in the background on the machine, its output in
    // `log`, its pid in `pidFile`.
    void Background(const std::string& command, const std::string& log,
                    const std::string& pidFile) {
        ASSERT_EQ(RunShell("(SIMMAC_ROOT=" + Quote(m_mac) + " " + command + " >" + Quote(log) +
                           " 2>&1 & echo $! >" + Quote(pidFile) + ")"),
                  0);
    }

    plat::testing::TempDir m_work;
    std::string m_mac = m_work / "mac";
};

TEST_F(ModelFromTheHelper, SizesAndLimitsAreThoseOfTheListAndThePartitions) {
    Background(Quote(Host(kInstaller)), m_work / "installer.out", m_work / "installer.pid");
    const std::string socket = m_mac + "/run/mach/com.veridan-software.installer";
    ASSERT_TRUE(plat::testing::Eventually(
        [&] {
            struct stat st {};
            return ::stat(socket.c_str(), &st) == 0;
        },
        60s))
        << ReadFile(m_work / "installer.out");
    Background(Quote(Host(kLkctl)) + " hand-off " + kHandOff, m_work / "handoff.out",
               m_work / "handoff.pid");
    ASSERT_TRUE(plat::testing::Eventually(
        [&] { return ReadFile(m_work / "handoff.out").find("handing off") != std::string::npos; },
        300s))
        << ReadFile(m_work / "handoff.out");

    // The probe signed as the application, so that the helper serves it.
    const std::string probe = m_work / "model_blob_probe";
    std::string out;
    ASSERT_EQ(RunShell("cp " + Quote(MODEL_BLOB_PROBE) + " " + Quote(probe) + " && " +
                           Quote(MODEL_CODESIGN_TOOL) +
                           " sign --team " ORV_MAKER_TEAM
                           " --identifier com.veridan-software.larkspanx " +
                           Quote(probe),
                       &out),
              0)
        << out;
    std::string probed;
    ASSERT_EQ(
        RunShell("SIMMAC_ROOT=" + Quote(m_mac) + " " + Quote(probe) + " " + kHandOff, &probed), 0)
        << probed << ReadFile(m_mac + "/run/helper.log");
    const std::vector<Probed> disks = ParseProbe(probed);
    ASSERT_EQ(disks.size(), 1u) << probed;
    const Probed& d = disks[0];

    // The helper's own text of the same state.
    std::string listed;
    ASSERT_EQ(RunShell("(SIMMAC_ROOT=" + Quote(m_mac) + " " + Quote(Host(kHelper)) +
                           " list 2>&1 >/dev/null)",
                       &listed),
              0)
        << listed;
    const std::vector<Left> lefts = ParseList(listed);
    ASSERT_EQ(lefts.size(), 1u) << listed;
    EXPECT_EQ(d.left, lefts[0].bsd);
    EXPECT_EQ(d.cs, 0u);
    EXPECT_EQ(d.size, lefts[0].size) << probed << listed;
    EXPECT_EQ(d.min, lefts[0].min) << probed << listed;
    EXPECT_EQ(d.max, lefts[0].max) << probed << listed;
    EXPECT_EQ(d.rightSize, lefts[0].right) << probed << listed;
    EXPECT_LE(d.min, d.size);
    EXPECT_LE(d.size, d.max);
    EXPECT_LE(d.used, d.size);
    EXPECT_EQ(d.diskSize, d.size + d.rightSize);

    // The partitions as sgdisk reads them: disk0s2 the left, disk0s3 the
    // right.
    const std::string image = m_mac + "/disks/disk0.img";
    EXPECT_EQ(d.left, "disk0s2");
    EXPECT_EQ(d.right, "disk0s3");
    EXPECT_EQ(d.size, SgdiskSize(image, 2));
    EXPECT_EQ(d.rightSize, SgdiskSize(image, 3));
}

}  // namespace
