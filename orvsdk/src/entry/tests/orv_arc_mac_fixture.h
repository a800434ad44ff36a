// The simulated Mac the orv_arc tools' tests run on: started from an
// external disk (make-sample-mac --running-from disk2s1), disk0's volumes
// (FAT32 EFI, HFS+ Macintosh HD, NTFS BOOTCAMP) by their layout, and the
// manifest files each holds, checked by the tools people trust (fsck.fat -n,
// fsstat -f hfs, ntfsfix -n; mtype, icat and ntfscat against SHA-256).
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "testing/sample_machine.h"
#include "testing/tools.h"

namespace orvarctest {

struct Volume {
    std::string bsd;
    uint64_t start = 0;  // sectors
    uint64_t size = 0;
};

struct ManifestFile {
    std::string sha;
    std::string path;
};

inline uint64_t SizeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

// The SHA-256 of what the command writes; a failed read hashes otherwise.
inline std::string ShaOfOutput(const std::string& command) {
    std::string out;
    plat::testing::RunShell("{ " + command + " || echo READ-FAILED; } | sha256sum", &out);
    return out.substr(0, out.find(' '));
}

class SampleMacTest : public ::testing::Test {
protected:
    // What the test needs besides the checkers and the machine's tools.
    virtual std::vector<const char*> ExtraTools() const = 0;
    // True where each case may start from a copy of a machine made once
    // per test binary rather than from one made for it.
    virtual bool CopiesOneMachine() const { return false; }

    void SetUp() override {
        std::vector<const char*> tools(plat::testing::SampleMacTools());
        for (const char* t :
             {"fsck.fat", "mtype", "ntfsfix", "ntfscat", "fsstat", "fls", "icat", "fallocate"}) {
            tools.push_back(t);
        }
        for (const char* t : ExtraTools()) {
            tools.push_back(t);
        }
        for (const char* t : tools) {
            ORV_REQUIRE_TOOL(t);
        }
        m_mac = m_dir / "mac";
        std::string out;
        const char* options = "--disk0-mib 1024 --mac-mib 256";
        ASSERT_TRUE(CopiesOneMachine()
                        ? plat::testing::CopyOfSampleMac(m_mac, &out, "disk2s1", options)
                        : plat::testing::MakeSampleMac(m_mac, &out, "disk2s1", options))
            << out;
        m_disk0 = m_mac + "/disks/disk0.img";
        std::ifstream layout(m_mac + "/disks/disk0.layout");
        Volume v;
        while (layout >> v.bsd >> v.start >> v.size) {
            m_volumes[v.bsd] = v;
        }
        std::ifstream manifest(m_mac + "/disks/disk0.manifest");
        std::string line;
        while (std::getline(manifest, line)) {
            std::istringstream fields(line);
            std::string sha, device, path;
            if (std::getline(fields, sha, '\t') && std::getline(fields, device, '\t') &&
                std::getline(fields, path)) {
                m_files[device].push_back({sha, path});
            }
        }
        ASSERT_EQ(m_volumes.size(), 3u);
    }

    // The tool on the machine, run in the test's folder after the shell
    // text `before`, with the variables `env`.
    int RunTool(const std::string& tool, const std::string& args, std::string* out,
                const std::string& before, const std::string& env) {
        using plat::testing::Quote;
        std::string text;
        const int rc = plat::testing::RunShell("cd " + Quote(m_dir.path()) + " && " + before +
                                                   "SIMMAC_ROOT=" + Quote(m_mac) + " " + env + " " +
                                                   Quote(tool) + " " + args + " 2>&1",
                                               &text);
        if (out != nullptr) {
            *out = text;
        }
        return rc;
    }

    std::string Here(const std::string& name) const { return m_dir / name; }

    // The volume's sectors as a file of their own.
    std::string Slice(const std::string& bsd, const std::string& name) {
        const Volume& v = m_volumes.at(bsd);
        const std::string out = Here(name);
        EXPECT_TRUE(plat::testing::Extract(m_disk0, v.start * 512, v.size * 512, out));
        return out;
    }

    // Zeroes the volume in place (the image stays sparse).
    void Wipe(const std::string& bsd) {
        const Volume& v = m_volumes.at(bsd);
        ASSERT_EQ(plat::testing::RunShell("fallocate -p -o " + std::to_string(v.start * 512) +
                                          " -l " + std::to_string(v.size * 512) + " " +
                                          plat::testing::Quote(m_disk0)),
                  0);
    }

    // The volume's checker accepts it.
    bool CheckerClean(const std::string& bsd, std::string* out) {
        using plat::testing::Quote;
        using plat::testing::RunShell;
        const std::string vol = Slice(bsd, "check.img");
        if (bsd == "disk0s1") {
            return RunShell("fsck.fat -n " + Quote(vol) + " 2>&1", out) == 0;
        }
        if (bsd == "disk0s2") {
            return RunShell("fsstat -f hfs " + Quote(vol) + " 2>&1", out) == 0;
        }
        return RunShell("ntfsfix -n " + Quote(vol) + " 2>&1", out) == 0;
    }

    // Every manifest file of the volume read back by an independent tool;
    // the names of those that differ.
    std::vector<std::string> FilesDiffering(const std::string& bsd) {
        using plat::testing::Quote;
        const std::string vol = Slice(bsd, "files.img");
        std::vector<std::string> bad;
        std::string list;
        if (bsd == "disk0s2") {
            // HFS+ keeps names decomposed; the manifest has them composed.
            plat::testing::RunShell(
                "fls -r -p -f hfs " + Quote(vol) +
                    " | python3 -c 'import sys, unicodedata; "
                    "sys.stdout.write(unicodedata.normalize(\"NFC\", sys.stdin.read()))'",
                &list);
        }
        for (const ManifestFile& f : m_files[bsd]) {
            std::string sha;
            if (bsd == "disk0s1") {
                sha = ShaOfOutput("MTOOLS_SKIP_CHECK=1 mtype -i " + Quote(vol) + " " +
                                  Quote("::" + f.path));
            } else if (bsd == "disk0s3") {
                sha = ShaOfOutput("ntfscat " + Quote(vol) + " " + Quote(f.path));
            } else {
                const size_t at = list.find(":\t" + f.path.substr(1) + "\n");
                if (at != std::string::npos) {
                    const size_t from = list.rfind('\n', at);
                    const size_t begin = from == std::string::npos ? 0 : from + 1;
                    const std::string head = list.substr(begin, at - begin);
                    sha = ShaOfOutput("icat -f hfs " + Quote(vol) + " " +
                                      head.substr(head.find(' ') + 1));
                }
            }
            if (sha != f.sha) {
                bad.push_back(f.path);
            }
        }
        return bad;
    }

    plat::testing::TempDir m_dir;
    std::string m_mac;
    std::string m_disk0;
    std::map<std::string, Volume> m_volumes;
    std::map<std::string, std::vector<ManifestFile>> m_files;
};

}  // namespace orvarctest
