// Test support for the recovery environment: the boot CD image made by
// xorriso from a tree holding the file table's files, MBR disk images laid
// out by sfdisk with FAT (mkfs.fat) and NTFS (mkntfs) volumes, the model
// over them, and the acts' record.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "ntsearch_support.h"
#include "orv/acts.h"
#include "stub1/model_root.h"
#include "testing/sha256.h"
#include "testing/tools.h"
#include "winfix/vsr_options.h"

namespace {
namespace vsr_test {

using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;

#define VSR_REQUIRE_ISO_TOOLS() ORV_REQUIRE_TOOL("xorriso")
#define VSR_REQUIRE_DISK_TOOLS() ORV_REQUIRE_TOOL("sfdisk", "mkfs.fat", "mcopy", "mdir", "dd")

// The bytes a test gives a file of the image: a pattern of its name, so
// that every file differs and a mix-up shows.
inline std::string Content(const std::string& name, size_t size) {
    std::string s(size, '\0');
    uint32_t x = 2166136261u;
    for (char c : name) {
        x = (x ^ uint8_t(c)) * 16777619u;
    }
    for (size_t i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s[i] = char(x);
    }
    return s;
}

// The boot manager's code files as the tests make them: "mbr.com" ends
// with a boot sector (its table empty, the 0x55AA mark), "boot.com" holds
// the "AlT_sIgN" record, "bm_hide" begins with an options block.
inline std::string BootManagerFile(const std::string& name) {
    if (name == "mbr.com") {
        std::string s = Content(name, 1024);
        std::fill(s.begin() + 512 + 446, s.begin() + 512 + 510, '\0');
        s[1022] = char(0x55);
        s[1023] = char(0xAA);
        return s;
    }
    if (name == "boot.com") {
        std::string s = Content(name, 8192);
        const std::string mark = "AlT_sIgN";
        s.replace(4000, mark.size(), mark);
        std::fill(s.begin() + 4000 + long(mark.size()), s.begin() + 4000 + long(mark.size()) + 85,
                  '\0');
        return s;
    }
    if (name == "bm_hide" || name == "bm_stat") {
        std::string s = Content(name, 1024);
        base::StoreLe32(reinterpret_cast<uint8_t*>(s.data()), 0xFEAA7C1D);
        return s;
    }
    if (name == "gptmbr.bin") {
        return Content(name, 440);
    }
    return Content(name, 3000);
}

// Path inside the image of every file of the table (DOS, Linux and the
// boot manager's), with its bytes. Windows PE adds its tree.
inline std::map<std::string, std::string> BootCdFiles(bool winPe = false) {
    std::map<std::string, std::string> files;
    for (const vsr::FileRow& row : vsr::kFileTable) {
        const std::string name = row.name;
        if (name == "*" || name == "boot.wim") {
            continue;
        }
        const std::string path = std::string(row.imageFolder) + name;
        files[path] =
            std::string(row.imageFolder) == "/vsr/" ? BootManagerFile(name) : Content(path, 70000);
    }
    if (winPe) {
        files["/I386/NTDETECT.COM"] = Content("ntdetect", 47564);
        files["/I386/SETUPLDR.BIN"] = Content("setupldr", 300000);
        files["/sources/boot.wim"] = Content("boot.wim", 200000);
        files["/RI2005/mbr.com"] = BootManagerFile("mbr.com");
        files["/RI2005/boot.com"] = BootManagerFile("boot.com");
    }
    return files;
}

// An ISO9660 image with Rock Ridge names made by xorriso from the files
// (paths inside the image, bytes).
inline void MakeIso(const std::string& iso, const std::map<std::string, std::string>& files) {
    namespace fs = std::filesystem;
    const fs::path tree = iso + ".tree";
    fs::remove_all(tree);
    fs::create_directories(tree);
    for (const auto& [path, bytes] : files) {
        const fs::path at = tree / path.substr(1);
        fs::create_directories(at.parent_path());
        ASSERT_TRUE(plat::testing::WriteFile(at.string(), bytes)) << at;
    }
    std::string out;
    ASSERT_EQ(RunShell("rm -f " + Quote(iso) + " && xorriso -as mkisofs -R -quiet -o " +
                           Quote(iso) + " " + Quote(tree.string()),
                       &out),
              0)
        << out;
    fs::remove_all(tree);
}

// A partition of a test disk: sectors, MBR type, active flag and what
// formats it ("fat32", "fat16", "ntfs" or "" for none).
struct Part {
    uint64_t start;
    uint64_t sectors;
    std::string type;
    bool active;
    std::string fs;
};

// A disk image of `mib` MiB with an MBR laid out by sfdisk (signature
// `signature`) and its volumes made by mkfs.fat and mkntfs.
inline void MakeMbrDisk(const std::string& image, uint64_t mib, const std::vector<Part>& parts,
                        uint32_t signature = 0x5EC7A11D) {
    char id[16];
    std::snprintf(id, sizeof id, "0x%08x", signature);
    std::string script = "label: dos\nlabel-id: " + std::string(id) + "\nunit: sectors\n";
    for (const Part& p : parts) {
        script += "start=" + std::to_string(p.start) + ", size=" + std::to_string(p.sectors) +
                  ", type=" + p.type + (p.active ? ", bootable" : "") + "\n";
    }
    std::string cmd = "rm -f " + Quote(image) + " && truncate -s " + std::to_string(mib << 20) +
                      " " + Quote(image) + " && printf %s " + Quote(script) + " | sfdisk -q " +
                      Quote(image) + " >/dev/null";
    for (const Part& p : parts) {
        const std::string at = std::to_string(p.start);
        if (p.fs == "fat32" || p.fs == "fat16") {
            cmd += " && mkfs.fat -F " + p.fs.substr(3) + " -s 1 --offset " + at + " " +
                   Quote(image) + " " + std::to_string(p.sectors / 2) + " >/dev/null 2>&1";
        } else if (p.fs == "ntfs") {
            const std::string vol = image + ".ntfs";
            cmd += " && truncate -s " + std::to_string(p.sectors * 512) + " " + Quote(vol) +
                   " && mkntfs -q -F -Q -s 512 -p " + at + " -H 255 -S 63 " + Quote(vol) +
                   " >/dev/null && dd if=" + Quote(vol) + " of=" + Quote(image) +
                   " bs=512 seek=" + at + " conv=notrunc,sparse status=none && rm " + Quote(vol);
        }
    }
    std::string out;
    ASSERT_EQ(RunShell(cmd, &out), 0) << out;
}

// The layout most tests use: a 96 MiB disk, an active FAT32 partition at
// 2048 (48 MiB) and a FAT16 one after it (16 MiB).
inline constexpr uint64_t kFatStart = 2048;
inline constexpr uint64_t kFatSectors = 98304;
inline constexpr uint64_t kSecondStart = kFatStart + kFatSectors;
inline constexpr uint64_t kSecondSectors = 32768;
inline void MakeStandardDisk(const std::string& image, bool withNtfs = false) {
    MakeMbrDisk(
        image, 96,
        {{kFatStart, kFatSectors, "c", true, "fat32"},
         {kSecondStart, kSecondSectors, withNtfs ? "7" : "6", false, withNtfs ? "ntfs" : "fat16"}});
}

// "mtools image@@offset" of the volume at the sector.
inline std::string At(const std::string& image, uint64_t sector) {
    return Quote(image + "@@" + std::to_string(sector * 512));
}

// The names `mdir -b` lists under the folder of the volume at the sector
// ("" when mdir fails), one per line, without the "::" prefix.
inline std::string Mdir(const std::string& image, uint64_t sector, const std::string& folder) {
    std::string out;
    if (RunShellStdout("mdir -b -i " + At(image, sector) + " " + Quote("::" + folder) +
                           " 2>/dev/null | sed 's|^::||'",
                       &out) != 0) {
        return {};
    }
    return out;
}

// The bytes of a file of the volume at the sector; "" and a false *found
// when mtools cannot copy it out.
inline std::string VolumeFile(const std::string& image, uint64_t sector, const std::string& path,
                              bool* found = nullptr) {
    const std::string local = image + ".taken";
    ::unlink(local.c_str());
    const int r = RunShell("mcopy -n -i " + At(image, sector) + " " + Quote("::" + path) + " " +
                           Quote(local) + " 2>/dev/null");
    if (found != nullptr) {
        *found = r == 0;
    }
    std::string bytes = r == 0 ? plat::testing::ReadFile(local) : std::string();
    ::unlink(local.c_str());
    return bytes;
}

// fsck.fat -n on the volume at the sector (copied out first); its output
// when it finds a fault, "" when the volume is clean. With `cutAllowed`
// what a power cut between the writes of one allocation leaves and
// costs no data is no fault: the FSInfo free count (a hint by the
// format), the second FAT behind the first, clusters taken but not yet
// linked to a file.
inline std::string FsckFat(const std::string& image, uint64_t sector, uint64_t sectors,
                           bool cutAllowed = false) {
    const std::string vol = image + ".vol";
    std::string out;
    const int r = RunShellStdout("dd if=" + Quote(image) + " of=" + Quote(vol) + " bs=512 skip=" +
                                     std::to_string(sector) + " count=" + std::to_string(sectors) +
                                     " status=none && fsck.fat -n " + Quote(vol) + " 2>&1",
                                 &out);
    ::unlink(vol.c_str());
    if (r == 0) {
        return {};
    }
    if (cutAllowed) {
        std::string faults;
        size_t at = 0;
        while (at < out.size()) {
            size_t end = out.find('\n', at);
            end = end == std::string::npos ? out.size() : end;
            const std::string line = out.substr(at, end - at);
            at = end + 1;
            if (line.rfind("fsck.fat ", 0) == 0 || line.find("Free cluster summary") == 0 ||
                line.find("Auto-correcting") != std::string::npos || line.empty() ||
                line.find("FATs differ but appear to be intact") == 0 ||
                line.find("  Using first FAT.") == 0 ||
                (line.find("Reclaimed ") == 0 &&
                 line.find(" unused cluster") != std::string::npos) ||
                line.find("Leaving filesystem unchanged") == 0 ||
                line.find(" files, ") != std::string::npos) {
                continue;
            }
            faults += line + "\n";
        }
        return faults;
    }
    return out.empty() ? "fsck.fat failed" : out;
}

// sfdisk's dump of the image's table.
inline std::string SfdiskDump(const std::string& image) {
    std::string out;
    EXPECT_EQ(RunShellStdout("sfdisk -d " + Quote(image), &out), 0);
    // The first line names the image file, which the copies change.
    return out.substr(out.find('\n') + 1);
}

// Sectors [first, first + count) of the image.
inline std::string Sectors(const std::string& image, uint64_t first, uint64_t count) {
    const std::string all = plat::testing::ReadFile(image);
    return all.substr(size_t(first * 512), size_t(count * 512));
}

// The acts' record with typed setters.
class Record {
public:
    Record() { Scenario(vsr::kScenarioBoot).Os(vsr::kOsLinux).SourceKind(1); }
    Record& Scenario(uint32_t v) { return U32(vsr::kOffScenario, v); }
    Record& Os(uint32_t v) { return U32(vsr::kOffOsKind, v); }
    Record& SourceKind(uint32_t v) { return U32(vsr::kOffSourceKind, v); }
    Record& U32(size_t off, uint32_t v) {
        m_r.set_u32(off, v);
        return *this;
    }
    // A local image path.
    Record& Image(const std::string& path) {
        m_r.set_u8(vsr::kOffImageOnPart, 0);
        m_r.SetText(vsr::kOffImagePath, vsr::kPathSize, path);
        return *this;
    }
    // An image on a partition's volume.
    Record& ImageOn(CModelRoot* man, CPartition* part, const std::string& path) {
        m_r.set_u8(vsr::kOffImageOnPart, 1);
        Ref(man, part, vsr::kOffImageHandle, vsr::kOffImageId);
        m_r.SetText(vsr::kOffImagePath, vsr::kPathSize, path);
        return *this;
    }
    // The target partition and the install folder on it ("" for the
    // default).
    Record& Target(CModelRoot* man, CPartition* part, const std::string& folder = "") {
        m_r.set_u8(vsr::kOffTargetIsPart, 1);
        Ref(man, part, vsr::kOffTargetHandle, vsr::kOffTargetId);
        m_r.SetText(vsr::kOffInstallFolder, vsr::kPathSize, folder);
        return *this;
    }
    Record& LocalTarget(const std::string& folder) {
        m_r.set_u8(vsr::kOffTargetIsPart, 0);
        m_r.SetText(vsr::kOffInstallFolder, vsr::kPathSize, folder);
        return *this;
    }
    Record& BmFiles(CModelRoot* man, CPartition* part, const std::string& folder) {
        if (part != nullptr) {
            Ref(man, part, vsr::kOffBmFilesHandle, vsr::kOffBmFilesId);
        }
        m_r.SetText(vsr::kOffBmFilesFolder, vsr::kBmFilesFolderSize, folder);
        return *this;
    }
    void* data() { return m_r.raw; }
    static constexpr size_t size() { return sizeof(VSR_OPTIONS); }
    uint32_t u32(size_t off) const { return m_r.u32(off); }
    uint8_t u8(size_t off) const { return m_r.u8(off); }
    std::string Text(size_t off, size_t size = vsr::kPathSize) const {
        return std::string(m_r.TextView(off, size));
    }
    std::string Folder() const { return Text(vsr::kOffInstallFolder); }
    std::string ImagePath() const { return Text(vsr::kOffImagePath); }

private:
    void Ref(CModelRoot* man, CPartition* part, size_t handleOff, size_t idOff) {
        m_r.set_u64(handleOff, part != nullptr ? part->GetHandle() : 0);
        ObjID_tag id{};
        if (part != nullptr) {
            EXPECT_EQ(man->GetObjID(part, &id), 0u);
        }
        std::memcpy(m_r.raw + idOff, &id, sizeof id);
    }
    VSR_OPTIONS m_r;
};

}  // namespace vsr_test
}  // namespace
