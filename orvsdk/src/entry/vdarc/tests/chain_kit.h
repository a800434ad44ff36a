// Archive chains for the chain tests: a base archive made by orv_vdarc
// index over a qemu-made VHDX of an sfdisk disk, and increments over it as
// an increment backup lays them out (an "inc_L_P_N" folder in the base's
// folder with "inc_N.vfi" and a differencing drive "hdd-0-00000N.vhdx" made
// by orv_vdarc image diff), each point written with its own patterns. The
// raw view of every point is kept to compare the chain with afterwards:
// qemu-img reads a drive without a parent, the engine's reader the others
// (qemu-img does not follow a VHDX parent).
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "orv/acts.h"
#include "stub1/vdarc/vdarccore_index.h"
#include "stub1/vdarc/vdarccore_records.h"
#include "testing/tools.h"

namespace chainkit {

using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;
using plat::testing::TempDir;

struct Point {
    uint32_t index = 0;
    uint32_t parent = 0xFFFFFFFF;
    std::string folder;  // the item's own folder
    std::string indexPath;
    std::string drive;
    std::string view;  // raw image of the chain up to this point
};

class Chain {
public:
    explicit Chain(const std::string& root) : m_root(root) {}

    const std::string& Root() const { return m_root; }
    std::string Mac() const { return m_root + "/mac"; }
    const std::string& BaseIndex() const { return m_points.at(0).indexPath; }
    const Point& At(uint32_t index) const { return m_points.at(index); }

    // The machine folder orv_vdarc runs on.
    ::testing::AssertionResult MakeMachine() {
        for (const char* d : {"/mac", "/mac/disks", "/mac/run", "/mac/root", "/mac/root/Library",
                              "/mac/root/Library/Application Support", "/arc", "/views", "/tmp"}) {
            if (::mkdir((m_root + d).c_str(), 0700) != 0) {
                return ::testing::AssertionFailure() << "mkdir " << d;
            }
        }
        if (!plat::testing::WriteFile(
                m_root + "/mac/system.json",
                "{\"os\": {\"name\": \"macOS\", \"version\": \"13.6.9\", \"build\": \"22G830\"}, "
                "\"sip\": {\"csr_active_config\": 0}, \"root_volume\": \"disk9s1\"}\n")) {
            return ::testing::AssertionFailure() << "system.json";
        }
        return ::testing::AssertionSuccess();
    }

    int Tool(const std::string& tool, const std::string& args, std::string* out = nullptr) const {
        return RunShell("SIMMAC_ROOT=" + Quote(Mac()) + " " + Quote(tool) + " " + args + " 2>&1",
                        out);
    }

    // The base: an 8 MiB MBR disk with one partition, two patterns in it.
    ::testing::AssertionResult MakeBase(const std::string& tool) {
        Point p;
        p.index = 0;
        p.folder = m_root + "/arc";
        p.indexPath = p.folder + "/arc.vfi";
        p.drive = p.folder + "/hdd-0.vhdx";
        std::string out;
        if (RunShell("cd " + Quote(m_root) +
                         " && truncate -s 8M disk.raw"
                         " && printf 'label: dos\\nstart=2048, type=83\\n' | sfdisk -q disk.raw"
                         " && qemu-img convert -O vhdx disk.raw " +
                         Quote(p.drive) + " && rm disk.raw",
                     &out) != 0) {
            return ::testing::AssertionFailure() << out;
        }
        m_tool = tool;
        if (!Write(p.drive, 0x11, 1 << 20, 64 << 10) || !Write(p.drive, 0x12, 5 << 20, 4 << 10)) {
            return ::testing::AssertionFailure() << "base writes";
        }
        if (Tool(tool, "index " + Quote(p.indexPath) + " " + Quote(p.drive), &out) != 0) {
            return ::testing::AssertionFailure() << out;
        }
        if (!View(&p)) {
            return ::testing::AssertionFailure() << "view 0";
        }
        m_points[0] = p;
        return ::testing::AssertionSuccess();
    }

    // Increment `index` over `parent`, written with its own patterns.
    ::testing::AssertionResult AddIncrement(uint32_t index, uint32_t parent) {
        const Point& up = m_points.at(parent);
        const uint32_t level = Level(parent) + 1;
        Point p;
        p.index = index;
        p.parent = parent;
        p.folder = m_root + "/arc/inc_" + std::to_string(level) + "_" + std::to_string(parent) +
                   "_" + std::to_string(index);
        p.indexPath = p.folder + "/inc_" + std::to_string(index) + ".vfi";
        char name[32];
        std::snprintf(name, sizeof name, "hdd-0-%06u.vhdx", index);
        p.drive = p.folder + "/" + name;
        std::string out;
        if (::mkdir(p.folder.c_str(), 0700) != 0 ||
            Tool(m_tool, "image diff " + Quote(up.drive) + " " + Quote(p.drive), &out) != 0) {
            return ::testing::AssertionFailure() << out;
        }
        const uint8_t pattern = uint8_t(0x20 + index * 0x10);
        if (!Write(p.drive, pattern, (1 + index) << 20, 64 << 10) ||
            !Write(p.drive, uint8_t(pattern + 1), (1 << 20) + (index << 14), 8 << 10)) {
            return ::testing::AssertionFailure() << "writes " << index;
        }
        // Its descriptor: the parent's, made an increment of the chain.
        _STUB_FILE_INFO baseFile = File(BaseIndex());
        _STUB_FILE_INFO parentFile = File(up.indexPath);
        _STUB_FILE_INFO file = File(p.indexPath);
        VD_Arc::VDArc* base = nullptr;
        VD_Arc::VDArc* arc = nullptr;
        uint32_t r = VD_Arc::VD_Arc_ReadUpdateVDArc(nullptr, &base, &baseFile, false, nullptr);
        if (r == 0) {
            r = VD_Arc::VD_Arc_ReadUpdateVDArc(nullptr, &arc, &parentFile, false, nullptr);
        }
        if (r == 0) {
            arc->parent = arc->self;
            arc->base = base->self;
            r = VD_Arc::VD_Arc_CreateArcID(nullptr, &file, &arc->self, nullptr);
        }
        if (r == 0) {
            arc->flags |= VD_Arc::kVDArcIncrement;
            arc->chainNumber = index;
            arc->parentChainNumber = parent;
            arc->created += index * 3600;
            arc->duration = 10 + index;
            std::snprintf(arc->name, sizeof arc->name, "inc_%u", index);
            VD_Arc::_VDArcDisk* disk = VD_Arc::VD_Arc_GetFirstVDArcDisk(arc);
            std::memset(disk->imageName, 0, sizeof disk->imageName);
            std::snprintf(disk->imageName, sizeof disk->imageName, "%s", name);
            r = VD_Arc::VD_Arc_WriteNewIndexFile(nullptr, arc, &file, false, false, nullptr);
        }
        if (r == 0) {
            VD_Arc::VDArcRef ref;
            VD_Arc::VD_Arc_MakeVDArcRef(arc, false, &ref);
            r = VD_Arc::VD_Arc_WriteVDArcRef(nullptr, &ref, &baseFile, nullptr);
        }
        VD_Arc::VD_Arc_FreeVDArc(base);
        VD_Arc::VD_Arc_FreeVDArc(arc);
        if (r != 0) {
            return ::testing::AssertionFailure() << "records 0x" << std::hex << r;
        }
        if (!View(&p)) {
            return ::testing::AssertionFailure() << "view " << index;
        }
        m_points[index] = p;
        return ::testing::AssertionSuccess();
    }

    // base, 1 over it, 2 over 1.
    ::testing::AssertionResult MakeThree(const std::string& tool) {
        if (auto a = MakeMachine(); !a) {
            return a;
        }
        if (auto a = MakeBase(tool); !a) {
            return a;
        }
        if (auto a = AddIncrement(1, 0); !a) {
            return a;
        }
        return AddIncrement(2, 1);
    }

    // Keeps everything below the root in `to` (an empty folder), holes and
    // times kept, for Restore to lay back.
    ::testing::AssertionResult Keep(const std::string& to) const {
        std::string out;
        if (RunShell("cp -a --sparse=always " + Quote(m_root + "/.") + " " + Quote(to), &out) !=
            0) {
            return ::testing::AssertionFailure() << "keep: " << out;
        }
        return ::testing::AssertionSuccess();
    }
    // The root as Keep left it, whatever ran since. The copy goes back to
    // the same root: the drives name their parents by absolute path.
    ::testing::AssertionResult Restore(const std::string& from) const {
        std::string out;
        if (RunShell("find " + Quote(m_root) + " -mindepth 1 -delete && cp -a --sparse=always " +
                         Quote(from + "/.") + " " + Quote(m_root),
                     &out) != 0) {
            return ::testing::AssertionFailure() << "restore: " << out;
        }
        return ::testing::AssertionSuccess();
    }

    // True when `drive` (with its parents) reads as the raw view: through
    // the engine's reader, and through qemu-img when it has no parent.
    bool Same(const std::string& drive, const std::string& view, std::string* out) const {
        const std::string copy = m_root + "/tmp/read.raw";
        if (Tool(m_tool,
                 "image read " + Quote(drive) + " 0 " + std::to_string(kSize) + " > " + Quote(copy),
                 out) != 0 ||
            RunShell("cmp " + Quote(copy) + " " + Quote(view), out) != 0) {
            return false;
        }
        if (HasParent(drive)) {
            return true;
        }
        return RunShell("qemu-img compare -q -f vhdx -F raw " + Quote(drive) + " " + Quote(view),
                        out) == 0;
    }
    // qemu-img opens only a VHDX without a parent.
    static bool HasParent(const std::string& drive) {
        return RunShell("qemu-img info -f vhdx " + Quote(drive) + " >/dev/null 2>&1") != 0;
    }
    static bool Clean(const std::string& drive, std::string* out) {
        return RunShell("qemu-img check -q -f vhdx " + Quote(drive), out) == 0;
    }

    // SHA-256 of every file below the archive folder, by path.
    std::map<std::string, std::string> Hashes() const {
        std::string out;
        RunShellStdout("cd " + Quote(m_root + "/arc") +
                           " && find . -type f -print0 | sort -z | xargs -0 sha256sum",
                       &out);
        std::map<std::string, std::string> h;
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) {
            if (line.size() > 66) {
                h[line.substr(66)] = line.substr(0, 64);
            }
        }
        return h;
    }

    // The "tree" lines of orv_vdarc info: index to flags.
    static std::map<uint32_t, uint32_t> TreeFlags(const std::string& info) {
        std::map<uint32_t, uint32_t> out;
        std::istringstream lines(info);
        for (std::string line; std::getline(lines, line);) {
            unsigned pos = 0, index = 0, level = 0, flags = 0;
            if (std::sscanf(line.c_str(), "tree %u index %u level %u flags 0x%x", &pos, &index,
                            &level, &flags) == 4) {
                out[index] = flags;
            }
        }
        return out;
    }

    static _STUB_FILE_INFO File(const std::string& path) {
        _STUB_FILE_INFO f{};
        std::snprintf(f.path, sizeof f.path, "%s", path.c_str());
        return f;
    }

private:
    uint32_t Level(uint32_t index) const {
        uint32_t level = 0;
        for (uint32_t i = index; m_points.at(i).parent != 0xFFFFFFFF; i = m_points.at(i).parent) {
            ++level;
        }
        return level;
    }
    bool Write(const std::string& drive, uint8_t pattern, uint64_t offset, uint64_t length) const {
        const std::string data = m_root + "/tmp/pattern.bin";
        if (!plat::testing::WriteFile(data, std::string(size_t(length), char(pattern)))) {
            return false;
        }
        return Tool(m_tool, "image write " + Quote(drive) + " " + std::to_string(offset) + " " +
                                Quote(data)) == 0;
    }
    bool View(Point* p) const {
        p->view = m_root + "/views/" + std::to_string(p->index) + ".raw";
        return Tool(m_tool, "image read " + Quote(p->drive) + " 0 " + std::to_string(kSize) +
                                " > " + Quote(p->view)) == 0;
    }

    static constexpr uint64_t kSize = 8u << 20;
    std::string m_root;
    std::string m_tool;
    std::map<uint32_t, Point> m_points;
};

}  // namespace chainkit
