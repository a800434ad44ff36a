// What the backup tool's tests stand on: a simulated Mac started from an external disk with its
// volumes and manifest files, the checks of a disk image's volumes by the
// tools people trust, and runs of orv_vdarc cut at a system call.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "testing/sample_machine.h"
#include "testing/tools.h"

namespace vdbackuptest {

using plat::testing::Quote;
using plat::testing::RunShell;

struct Volume {
    uint64_t start = 0;  // sectors
    uint64_t size = 0;
};

inline uint64_t FileSize(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

// The SHA-256 of a command's output; a failed command gives another.
inline std::string ShaOf(const std::string& command) {
    std::string out;
    RunShell("{ " + command + " || echo FAILED; } | sha256sum", &out);
    return out.substr(0, out.find(' '));
}

// A simulated Mac started from disk2s1: disk0 holds FAT32 EFI (disk0s1),
// HFS+ (disk0s2) and NTFS (disk0s3) volumes with their manifest files.
class MacTest : public ::testing::Test {
protected:
    virtual std::vector<const char*> Tools() const = 0;

    void SetUp() override {
        std::vector<const char*> tools(plat::testing::SampleMacTools());
        for (const char* t : {"fsck.fat", "mtype", "ntfsfix", "ntfscat", "fsstat", "fls", "icat"}) {
            tools.push_back(t);
        }
        for (const char* t : Tools()) {
            tools.push_back(t);
        }
        for (const char* t : tools) {
            ORV_REQUIRE_TOOL(t);
        }
        m_mac = m_dir / "mac";
        std::string out;
        ASSERT_TRUE(
            plat::testing::MakeSampleMac(m_mac, &out, "disk2s1", "--disk0-mib 1024 --mac-mib 256"))
            << out;
        m_disk0 = m_mac + "/disks/disk0.img";
        std::ifstream layout(m_mac + "/disks/disk0.layout");
        std::string bsd;
        Volume v;
        while (layout >> bsd >> v.start >> v.size) {
            m_volumes[bsd] = v;
        }
        std::ifstream manifest(m_mac + "/disks/disk0.manifest");
        for (std::string line; std::getline(manifest, line);) {
            std::istringstream fields(line);
            std::string sha, device, path;
            if (std::getline(fields, sha, '\t') && std::getline(fields, device, '\t') &&
                std::getline(fields, path)) {
                m_files[device].push_back({sha, path});
            }
        }
        ASSERT_EQ(m_volumes.size(), 3u);
    }

    // `tool` run on the machine in the test's folder.
    int Run(const std::string& tool, const std::string& args, std::string* out) {
        std::string text;
        const int rc = RunShell("cd " + Quote(m_dir.path()) + " && SIMMAC_ROOT=" + Quote(m_mac) +
                                    " " + Quote(tool) + " " + args + " 2>&1",
                                &text);
        if (out != nullptr) {
            *out = text;
        }
        return rc;
    }

    std::string Here(const std::string& name) const { return m_dir / name; }

    // A volume of `image` (laid out as disk0) as a file of its own.
    std::string Slice(const std::string& image, const std::string& bsd, const std::string& name) {
        const Volume& v = m_volumes.at(bsd);
        const std::string out = Here(name);
        EXPECT_TRUE(plat::testing::Extract(image, v.start * 512, v.size * 512, out));
        return out;
    }

    // The volume's own checker finds it clean.
    bool Clean(const std::string& image, const std::string& bsd, std::string* out) {
        const std::string vol = Quote(Slice(image, bsd, "check.img"));
        if (bsd == "disk0s1") {
            return RunShell("fsck.fat -n " + vol + " 2>&1", out) == 0;
        }
        if (bsd == "disk0s2") {
            return RunShell("fsstat -f hfs " + vol + " 2>&1", out) == 0;
        }
        return RunShell("ntfsfix -n " + vol + " 2>&1", out) == 0;
    }

    // The manifest files of the volume whose SHA-256, read by mtype,
    // icat or ntfscat, is not the manifest's.
    std::vector<std::string> Differing(const std::string& image, const std::string& bsd) {
        const std::string vol = Slice(image, bsd, "files.img");
        std::string listing;
        if (bsd == "disk0s2") {
            // HFS+ names are decomposed, the manifest's composed.
            RunShell("fls -r -p -f hfs " + Quote(vol) +
                         " | python3 -c 'import sys, unicodedata; "
                         "sys.stdout.write(unicodedata.normalize(\"NFC\", sys.stdin.read()))'",
                     &listing);
        }
        std::vector<std::string> bad;
        for (const auto& [sha, path] : m_files[bsd]) {
            std::string got;
            if (bsd == "disk0s1") {
                got =
                    ShaOf("MTOOLS_SKIP_CHECK=1 mtype -i " + Quote(vol) + " " + Quote("::" + path));
            } else if (bsd == "disk0s3") {
                got = ShaOf("ntfscat " + Quote(vol) + " " + Quote(path));
            } else {
                // "r/r 23:\tpath": the inode stands before the tab.
                const size_t at = listing.find(":\t" + path.substr(1) + "\n");
                if (at != std::string::npos) {
                    const size_t line = listing.rfind('\n', at);
                    const std::string head =
                        listing.substr(line == std::string::npos ? 0 : line + 1,
                                       at - (line == std::string::npos ? 0 : line + 1));
                    got =
                        ShaOf("icat -f hfs " + Quote(vol) + " " + head.substr(head.find(' ') + 1));
                }
            }
            if (got != sha) {
                bad.push_back(path);
            }
        }
        return bad;
    }

    plat::testing::TempDir m_dir;
    std::string m_mac;
    std::string m_disk0;
    std::map<std::string, Volume> m_volumes;
    std::map<std::string, std::vector<std::pair<std::string, std::string>>> m_files;
};

// `tool` on the machine under strace, killed as it enters its k-th call
// of `call`.
inline int RunCut(const std::string& tool, const std::string& dir, const std::string& mac,
                  const std::string& args, const std::string& call, uint64_t k) {
    // The leak checker does not run under a tracer.
    return RunShell("cd " + Quote(dir) + " && ASAN_OPTIONS=detect_leaks=0 SIMMAC_ROOT=" +
                    Quote(mac) + " strace -f -qq -o /dev/null -e trace=" + call +
                    " -e inject=" + call + ":signal=KILL:when=" + std::to_string(k) + " " +
                    Quote(tool) + " " + args + " >/dev/null 2>&1");
}

// How many calls of `call` a whole run makes.
inline uint64_t CountCalls(const std::string& tool, const std::string& dir, const std::string& mac,
                           const std::string& args, const std::string& call) {
    std::string out;
    RunShell("cd " + Quote(dir) + " && ASAN_OPTIONS=detect_leaks=0 SIMMAC_ROOT=" + Quote(mac) +
                 " strace -f -qq -c -o /dev/stdout -e trace=" + call + " " + Quote(tool) + " " +
                 args + " 2>/dev/null | awk '$NF == \"" + call + "\" { print $4 }'",
             &out);
    return out.empty() ? 0 : std::stoull(out);
}

// At most about `n` points of 1..total: every one of the first and last
// three, evenly spread between.
inline std::vector<uint64_t> Spread(uint64_t total, uint64_t n) {
    std::vector<uint64_t> points;
    const uint64_t step = total <= n || n <= 6 ? 1 : (total - 6) / (n - 6) + 1;
    for (uint64_t k = 1; k <= total;) {
        points.push_back(k);
        k += (k < 3 || k + 3 >= total) ? 1 : step;
    }
    return points;
}

}  // namespace vdbackuptest
