// The Boot Camp disk of the tests, made by sgdisk, and readers of what the
// tools report about an image.
#pragma once

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace fdisk_test {

// Builds a GPT disk image with sgdisk and turns the text that sgdisk and fdisk print into values a
// test can compare. SgdiskInfo and SgdiskClean read the GPT side of an image, FdiskDos the MBR
// side, so a hybrid disk can be checked from both. The parsers depend on the exact wording and
// columns of the tools.
inline constexpr uint64_t kGiB = uint64_t{1} << 30;
inline constexpr uint64_t kMiB = uint64_t{1} << 20;

// 2 GiB: EFI (attribute bit 0), HFS+, Windows (attribute bit 63), with a
// hybrid MBR over partitions 2 and 3 as sgdisk -h writes it (`hybrid`: other
// -h arguments).
inline bool MakeBootCampImage(const std::string& path, const std::string& hybrid = "2:3") {
    ::unlink(path.c_str());
    // sgdisk runs its options in order, so a partition is made before its type, name and attribute
    // are set. Start 0 takes the next free place and end 0 the rest of the disk, a little under
    // 648 MiB for Windows.
    return MakeImage(path, 2 * kGiB) &&
           Shell(Tool("sgdisk") +
                 " -n 1:2048:+200M -t 1:EF00 -c 1:'EFI System Partition' -A 1:set:0"
                 " -n 2:0:+1200M -t 2:AF00 -c 2:'Macintosh HD'"
                 " -n 3:0:0 -t 3:0700 -c 3:BOOTCAMP -A 3:set:63 -h " +
                 hybrid + " '" + path + "'")
                   .status == 0;
}

struct SgdiskPartition {
    std::string type;
    std::string unique;
    uint64_t first = 0;
    uint64_t last = 0;
    uint64_t attributes = 0;
    std::string name;
};

// Returns the rest of the line behind the first key, or "" if the key is absent. On a last line
// without a newline, end is npos and substr stops at the end of the text.
inline std::string After(const std::string& text, const std::string& key) {
    size_t at = text.find(key);
    if (at == std::string::npos) {
        return "";
    }
    at += key.size();
    size_t end = text.find('\n', at);
    return text.substr(at, end - at);
}

inline SgdiskPartition SgdiskInfo(const std::string& image, int number) {
    std::string out =
        Shell(Tool("sgdisk") + " -i " + std::to_string(number) + " '" + image + "'").out;
    SgdiskPartition p;
    // A GUID is 36 characters long; the name sgdisk adds in brackets is cut off.
    p.type = After(out, "Partition GUID code: ").substr(0, 36);
    p.unique = After(out, "Partition unique GUID: ");
    // stoull stops at the blank in "2048 (at 1024.0 KiB)". It throws on the empty text that a
    // missing partition leaves.
    p.first = std::stoull(After(out, "First sector: "));
    p.last = std::stoull(After(out, "Last sector: "));
    p.attributes = std::stoull(After(out, "Attribute flags: "), nullptr, 16);
    std::string name = After(out, "Partition name: '");
    p.name = name.substr(0, name.rfind('\''));
    return p;
}

inline bool SgdiskClean(const std::string& image, std::string* report = nullptr) {
    ToolResult r = Shell(Tool("sgdisk") + " -v '" + image + "'");
    if (report != nullptr) {
        *report = r.out;
    }
    return r.status == 0 && r.out.find("No problems found") != std::string::npos;
}

struct DosSlot {
    bool boot = false;
    uint64_t start = 0;
    uint64_t sectors = 0;
    unsigned type = 0;
};

// The MBR slots as fdisk shows them (empty slots are not listed).
inline std::vector<DosSlot> FdiskDos(const std::string& image) {
    std::string out =
        Shell(Tool("fdisk") + " -l -t dos -o Device,Boot,Start,Sectors,Id '" + image + "'").out;
    std::vector<DosSlot> slots;
    std::istringstream in(out);
    std::string line;
    bool table = false;
    while (std::getline(in, line)) {
        if (line.rfind("Device", 0) == 0) {
            table = true;
            continue;
        }
        if (!table || line.empty() || line.rfind(image, 0) != 0) {
            continue;
        }
        // With the path cut off, blanks in it cannot shift the columns.
        std::istringstream fields(line.substr(image.size()));
        std::string number, first;
        fields >> number >> first;
        DosSlot s;
        // The boot column is blank unless set: "1 * 2048" has one word more than "2 2048".
        if (first == "*") {
            s.boot = true;
            fields >> first;
        }
        std::string type;
        fields >> s.sectors >> type;
        s.start = std::stoull(first);
        s.type = unsigned(std::stoul(type, nullptr, 16));
        slots.push_back(s);
    }
    return slots;
}

}  // namespace fdisk_test
