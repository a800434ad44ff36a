// Helpers of the tests that run orv_disk over images: the tool run in the
// images' folder (its settings and logs live there), the entries sfdisk
// reads back, checksums, and the number of writes a command makes.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "testing/tools.h"

namespace orv_disk_kit {

using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;
using plat::testing::TempDir;

struct ToolRun {
    int status;
    std::string output;  // standard output and error
};

// orv_disk over the images in the first image's folder; `env` goes before
// the program ("SIMMAC_POWER_CUT_AFTER_WRITES=3").
inline ToolRun Tool(const std::vector<std::string>& images, const std::string& command,
                    bool plan = false, const std::string& env = "") {
    const std::string& first = images.front();
    std::string cmd = "cd " + Quote(first.substr(0, first.rfind('/') + 1)) + " && " + env +
                      (env.empty() ? "" : " ") + Quote(ORV_DISK_TOOL);
    if (plan) {
        cmd += " --plan";
    }
    for (const std::string& i : images) {
        cmd += " " + Quote(i);
    }
    ToolRun r{};
    r.status = RunShell(cmd + " -- " + command + " 2>&1", &r.output);
    return r;
}

// The writes a command makes to the images (the device layer's trace).
inline int WritesOf(const std::vector<std::string>& images, const std::string& command) {
    const std::string& first = images.front();
    const std::string trace = first.substr(0, first.rfind('/') + 1) + "writes.trace";
    ::unlink(trace.c_str());
    const ToolRun r = Tool(images, command, false, "SIMMAC_WRITE_TRACE=" + Quote(trace));
    EXPECT_EQ(r.status, 0) << r.output;
    const std::string text = plat::testing::ReadFile(trace);
    const size_t at = text.rfind("end ");
    ::unlink(trace.c_str());
    return at == std::string::npos ? -1 : std::stoi(text.substr(at + 4));
}

inline std::string Sha(const std::string& file) {
    std::string out;
    RunShellStdout("sha256sum < " + Quote(file), &out);
    return out;
}

// A shell command that must pass; its output.
inline std::string Shell(const std::string& cmd) {
    std::string out;
    EXPECT_EQ(RunShell("set -e; " + cmd, &out), 0) << cmd << "\n" << out;
    return out;
}

struct Entry {
    uint64_t start = 0;
    uint64_t size = 0;
    std::string type;
    bool bootable = false;
    uint64_t end() const { return start + size - 1; }
};

// The entries `sfdisk -d` gives; with `nested` those of sector 0's MBR of
// a GPT disk.
inline std::vector<Entry> Entries(const std::string& image, bool nested = false) {
    std::string out;
    RunShellStdout("sfdisk -d " + std::string(nested ? "--label-nested dos " : "") + Quote(image) +
                       " 2>/dev/null",
                   &out);
    std::vector<Entry> rows;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        const size_t s = line.find("start=");
        if (s == std::string::npos || line.find(" : ") == std::string::npos) {
            continue;
        }
        Entry e;
        e.start = std::stoull(line.substr(s + 6));
        e.size = std::stoull(line.substr(line.find("size=") + 5));
        std::string type = line.substr(line.find("type=") + 5);
        e.type = type.substr(0, type.find_first_of(", "));
        e.bootable = line.find("bootable") != std::string::npos;
        rows.push_back(e);
    }
    return rows;
}

// sfdisk's label of the image ("dos", "gpt"), empty when it reads none.
inline std::string Label(const std::string& image) {
    std::string out;
    RunShellStdout("sfdisk -d " + Quote(image) + " 2>/dev/null | sed -n 's/^label: //p'", &out);
    while (!out.empty() && out.back() == '\n') {
        out.pop_back();
    }
    return out;
}

// The partition's bytes as an image of their own, for the checkers
// without an offset option.
inline void Extract(const std::string& image, const Entry& e, const std::string& to) {
    Shell("dd if=" + Quote(image) + " of=" + Quote(to) + " bs=512 skip=" + std::to_string(e.start) +
          " count=" + std::to_string(e.size) + " conv=sparse status=none");
}

// fsck.fat -n of the partition: its exit status, the output in `out`.
inline int FsckFat(const std::string& image, const Entry& e, const std::string& scratch,
                   std::string* out) {
    Extract(image, e, scratch);
    const int status = RunShell("fsck.fat -n " + Quote(scratch) + " 2>&1", out);
    ::unlink(scratch.c_str());
    return status;
}

// The SHA-256 of a file of the FAT volume at the entry.
inline std::string FatFileSha(const std::string& image, const Entry& e, const std::string& path) {
    std::string out;
    RunShellStdout("MTOOLS_SKIP_CHECK=1 mtype -i " + Quote(image) + "@@" +
                       std::to_string(e.start * 512) + " " + Quote("::" + path) + " | sha256sum",
                   &out);
    return out;
}

}  // namespace orv_disk_kit
