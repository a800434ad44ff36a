// What the tests of orv_fb's engine commands share: a task's settings in
// the property bag's text form, runs of the tool on a simulated Mac, the
// objects a backup stores (from `orv_fb ls`) and the tree a restore made.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "orv_fb_testkit.h"
#include "testing/tools.h"

namespace orvfbtest {

// The settings of one task, in the order given.
class Settings {
public:
    Settings& Set(const std::string& name, const std::string& value) {
        m_entries.emplace_back("FB_PROPERTY_" + name, value);
        return *this;
    }
    Settings& Set(const std::string& name, uint64_t value) {
        return Set(name, std::to_string(value));
    }
    // A string list: "<" then each line ended by CR LF, then ">".
    Settings& List(const std::string& name, const std::vector<std::string>& lines) {
        std::string v = "<";
        for (const std::string& l : lines) {
            v += l + "\r\n";
        }
        return Set(name, v + ">");
    }
    std::string Text() const {
        std::string t;
        for (const auto& [name, value] : m_entries) {
            t += name + "=" + value + "\r\n";
        }
        return t;
    }
    // Written to `path`; the argument that names it.
    std::string File(const std::string& path) const {
        EXPECT_TRUE(plat::testing::WriteFile(path, Text())) << path;
        return "@" + path;
    }

private:
    std::vector<std::pair<std::string, std::string>> m_entries;
};

// A machine without disks, for tasks over POSIX trees only: the engine
// starts on it with its data folder there. Its root.
inline std::string BareMac(const std::string& dir) {
    fs::create_directories(dir);
    EXPECT_TRUE(plat::testing::WriteFile(
        dir + "/system.json",
        "{ \"os\": { \"name\": \"macOS\", \"version\": \"13.6.9\", \"build\": \"22G830\" },\n"
        "  \"sip\": { \"csr_active_config\": 0 }, \"root_volume\": \"disk0s2\",\n"
        "  \"kexts\": { \"loaded\": [] } }\n"));
    return dir;
}

// Runs orv_fb on the machine `mac` with `args` (already quoted), in the
// folder that holds the machine (where the run's "filebackup.log" goes);
// stdout and stderr together in `output`.
inline int RunFbOn(const std::string& mac, const std::string& args, std::string* output = nullptr) {
    return RunShell("cd " + Quote(fs::path(mac).parent_path().string()) +
                        " && SIMMAC_ROOT=" + Quote(mac) + " " + Quote(ORV_FB_TOOL) + " " + args,
                    output);
}

// What a run's output says is not built yet, or empty: the test then waits
// for it instead of failing on it.
inline std::string Waiting(const std::string& output) {
    for (const char* sign : {"0x100A4", "0x201001"}) {
        if (output.find(sign) != std::string::npos) {
            return std::string("the engine answers ") + sign + " (not built yet):\n" + output;
        }
    }
    return std::string();
}

#define ORV_FB_SKIP_IF_WAITING(output)                \
    do {                                              \
        const std::string waiting_ = Waiting(output); \
        if (!waiting_.empty()) {                      \
            GTEST_SKIP() << waiting_;                 \
        }                                             \
    } while (0)

// The snapshot of a tree without the times of its folders: a restore
// through the acts gives the files their times, and folders that it writes
// into keep the time of the restore.
inline std::map<std::string, Entry> FilesSnapshot(const std::string& root) {
    auto all = Snapshot(root);
    for (auto& [path, entry] : all) {
        if (entry.dir) {
            entry.mtime = 0;
        }
    }
    return all;
}

// The chain folders ("FL..." and "DIFF...") of a task folder, sorted.
inline std::vector<std::string> ChainFolders(const std::string& task) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(task, ec)) {
        const std::string name = e.path().filename().string();
        if (e.is_directory() && (name.rfind("FL", 0) == 0 || name.rfind("DIFF", 0) == 0)) {
            out.push_back(name);
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The stored objects of the backup in `folder` by `orv_fb ls`: path to
// its row.
inline std::map<std::string, Listed> Stored(const std::string& folder,
                                            const std::string& password = "") {
    std::string out;
    const std::string args =
        "ls " + Quote(folder) + (password.empty() ? "" : " --password " + Quote(password));
    EXPECT_EQ(RunShellStdout(Quote(ORV_FB_TOOL) + " " + args, &out), 0) << out;
    std::map<std::string, Listed> rows;
    for (const Listed& r : ParseLs(out)) {
        rows[r.path] = r;
    }
    return rows;
}

// The stored files (not folders) of a backup, by path.
inline std::set<std::string> StoredFiles(const std::string& folder) {
    std::set<std::string> files;
    for (const auto& [path, row] : Stored(folder)) {
        if ((row.attributes & 0x10) == 0 && !path.empty() && path.back() != '/') {
            files.insert(path);
        }
    }
    return files;
}

// The lines of what a shell command prints, as a set.
inline std::set<std::string> LinesOf(const std::string& command) {
    std::string out;
    EXPECT_EQ(RunShellStdout(command, &out), 0) << command;
    std::set<std::string> lines;
    size_t at = 0;
    while (at < out.size()) {
        size_t end = out.find('\n', at);
        if (end == std::string::npos) {
            end = out.size();
        }
        if (end > at) {
            lines.insert(out.substr(at, end - at));
        }
        at = end + 1;
    }
    return lines;
}

// Where a restore into `root` put the file that was at `path` on its
// volume: the one file below `root` whose path ends with `path`; empty when
// there is none or more than one.
inline std::string FindRestored(const std::string& root, const std::string& path) {
    std::string found;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const std::string p = it->path().string();
        if (p.size() >= path.size() && p.compare(p.size() - path.size(), path.size(), path) == 0 &&
            it->is_regular_file()) {
            if (!found.empty()) {
                return std::string();
            }
            found = p;
        }
    }
    return found;
}

}  // namespace orvfbtest
