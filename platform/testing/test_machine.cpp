/*
 * Lays out a simulated machine as plain files in a temporary folder. The constructor makes the
 * folders and system.json; disks are then linked or created under disks/, and the file helpers
 * take paths relative to the same folder. The machine's state is on disk, so a program that
 * follows SIMMAC_ROOT sees a change once it is written.
 */
#include "testing/test_machine.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace plat::testing {

namespace {

void MakeDirs(const std::string& path) {
    // Makes each parent before its child: "/a/b" gives "/a", then "/a/b". Starting at 1 skips the
    // empty name before a leading slash, and folders that already exist just make mkdir fail
    // harmlessly.
    for (size_t i = 1; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') {
            ::mkdir(path.substr(0, i).c_str(), 0755);
        }
    }
}

}  // namespace

TestMachine::TestMachine(const std::string& system_members) : m_env("SIMMAC_ROOT", m_dir.path()) {
    for (const char* d : {"/disks", "/run", "/root/System/Library/CoreServices", "/root/Volumes",
                          "/root/Users", "/root/Library/Application Support"}) {
        MakeDirs(m_dir.path() + d);
    }
    WriteSystem(0, "disk0s2", system_members);
}

void TestMachine::WriteSystem(uint32_t csr_config, const std::string& root_volume,
                              const std::string& system_members) {
    std::ostringstream s;
    s << "{\"os\": {\"name\": \"macOS\", \"version\": \"13.6.9\", \"build\": \"22G830\"},"
      << " \"model\": \"MacBookPro14,1\", \"sip\": {\"csr_active_config\": " << csr_config
      << "}, \"root_volume\": \"" << root_volume << "\"";
    // The text goes in unchanged after a comma, so it must be JSON members without outer braces. A
    // rewrite drops members given earlier unless they are passed again.
    if (!system_members.empty()) {
        s << ", " << system_members;
    }
    s << "}\n";
    WriteFile("system.json", s.str());
}

bool TestMachine::UseSampleDisks(std::string* why) {
    const std::string& sample = SharedSampleMac(why);
    if (sample.empty()) {
        return false;
    }
    for (const char* f : {"disk0.img", "disk1.img", "disk0.json", "disk1.json"}) {
        std::string from = sample + "/disks/" + f;
        // A file the sample lacks is passed over, but a name already taken in disks/ makes symlink
        // fail. These are links, so writing through one changes the image other tests share.
        if (::access(from.c_str(), F_OK) == 0 &&
            ::symlink(from.c_str(), (m_dir.path() + "/disks/" + f).c_str()) != 0) {
            *why = "cannot link " + from;
            return false;
        }
    }
    return true;
}

bool TestMachine::AddGptDisk(uint32_t n, uint32_t mib, const std::vector<NewPartition>& parts,
                             std::string* why) {
    std::string missing = MissingTool({"sgdisk", "truncate"});
    if (!missing.empty()) {
        *why = missing + " is not installed";
        return false;
    }
    std::string image = m_dir.path() + "/disks/disk" + std::to_string(n) + ".img";
    std::ostringstream cmd;
    cmd << "truncate -s " << mib << "M " << Quote(image) << " && sgdisk -o -a 8";
    int k = 1;
    for (const NewPartition& p : parts) {
        // A first partition of type AF00 with 64 MiB becomes "-n 1:0:+64M -t 1:AF00"; the start of
        // 0 lets sgdisk choose. A size of 0 ends the partition at the default end, so it belongs
        // last in the list.
        cmd << " -n " << k << ":0:" << (p.mib ? "+" + std::to_string(p.mib) + "M" : "0") << " -t "
            << k << ":" << p.type << " -c " << k << ":" << Quote(p.name);
        ++k;
    }
    cmd << " " << Quote(image);
    std::string out;
    if (RunShell(cmd.str(), &out) != 0) {
        *why = "sgdisk failed: " + out;
        return false;
    }
    return true;
}

void TestMachine::WriteFile(const std::string& relative, const std::string& text) const {
    std::string full = m_dir.path() + "/" + relative;
    MakeDirs(full.substr(0, full.rfind('/')));
    std::ofstream(full, std::ios::binary | std::ios::trunc) << text;
}

std::string TestMachine::ReadFile(const std::string& relative) const {
    std::ifstream in(m_dir.path() + "/" + relative, std::ios::binary);
    std::ostringstream s;
    // A missing file gives the same empty string as an empty one; Exists tells them apart.
    s << in.rdbuf();
    return s.str();
}

bool TestMachine::Exists(const std::string& relative) const {
    return ::access((m_dir.path() + "/" + relative).c_str(), F_OK) == 0;
}

}  // namespace plat::testing
