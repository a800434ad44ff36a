// Test support for the boot-entry and EFI boot tests: Windows volumes made
// by mkntfs and filled through ntfs-3g or made by mkfs.fat and filled by
// mtools, placed into sgdisk or sfdisk disk images, and read back with
// mtools and ntfs-3g's tools.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "bcd_support.h"
#include "ntsearch_support.h"
#include "zodure/layout_ini.h"

namespace {
namespace efi_test {

using nt_test::Quote;
using nt_test::RunShell;
using nt_test::RunShellStdout;

inline constexpr uint64_t kSector = 512;

inline void Sh(const std::string& command) {
    std::string out;
    ASSERT_EQ(RunShell(command, &out), 0) << command << "\n" << out;
}

inline std::string ShOut(const std::string& command) {
    std::string out;
    EXPECT_EQ(RunShellStdout(command, &out), 0) << command;
    return out;
}

// Files of a volume: (local source, path on the volume).
using Files = std::vector<std::pair<std::string, std::string>>;

// A tree staged on the host, for mcopy -s or a copy into a mounted volume.
inline std::string Stage(const std::string& dir, const Files& files,
                         const std::vector<std::string>& folders = {}) {
    namespace fs = std::filesystem;
    fs::remove_all(dir);
    fs::create_directories(dir);
    for (const std::string& f : folders) {
        fs::create_directories(fs::path(dir) / f.substr(1));
    }
    for (const auto& [local, target] : files) {
        const fs::path at = fs::path(dir) / target.substr(1);
        fs::create_directories(at.parent_path());
        fs::copy_file(local, at, fs::copy_options::overwrite_existing);
    }
    return dir;
}

// An NTFS volume image of `mib` MiB for a partition at `start`, filled
// through an ntfs-3g mount (the only tool that makes folders on NTFS).
// False, with why, when ntfs-3g cannot mount here (no FUSE).
inline bool MakeNtfs(const std::string& image, uint64_t mib, uint64_t start, const Files& files,
                     std::string* why) {
    const std::string tree = Stage(image + ".tree", files);
    const std::string mnt = image + ".mnt";
    Sh("rm -f " + Quote(image) + " && truncate -s " + std::to_string(mib) + "M " + Quote(image) +
       " && mkntfs -q -F -Q -s 512 -p " + std::to_string(start) + " -H 255 -S 63 " + Quote(image) +
       " >/dev/null 2>&1 && mkdir -p " + Quote(mnt));
    if (RunShell("ntfs-3g " + Quote(image) + " " + Quote(mnt), why) != 0) {
        *why = "ntfs-3g cannot mount a volume here: " + *why;
        std::filesystem::remove_all(tree);
        return false;
    }
    Sh("cp -r " + Quote(tree) + "/. " + Quote(mnt) + "/ ; rc=$?; umount " + Quote(mnt) +
       " && rmdir " + Quote(mnt) + " && exit $rc");
    std::filesystem::remove_all(tree);
    return true;
}

// A FAT volume image by mkfs.fat, filled by one recursive mcopy.
inline void MakeFat(const std::string& image, uint64_t mib, int bits, const std::string& label,
                    const Files& files, const std::vector<std::string>& folders = {}) {
    Sh("rm -f " + Quote(image) + " && mkfs.fat -C -F " + std::to_string(bits) + " -s 1 -n " +
       label + " " + Quote(image) + " " + std::to_string(mib * 1024) + " >/dev/null");
    if (files.empty() && folders.empty()) {
        return;
    }
    const std::string tree = Stage(image + ".tree", files, folders);
    Sh("cd " + Quote(tree) + " && mcopy -s -o -i " + Quote(image) + " * ::/");
    std::filesystem::remove_all(tree);
}

// A volume image written into a disk image at a sector.
inline std::string Place(const std::string& volume, const std::string& disk, uint64_t sector) {
    return "dd if=" + Quote(volume) + " of=" + Quote(disk) +
           " bs=1M oflag=seek_bytes seek=" + std::to_string(sector * kSector) +
           " conv=notrunc,sparse status=none";
}

// The volume at a sector of a disk image copied out.
inline std::string Take(const std::string& disk, uint64_t sector, uint64_t sectors,
                        const std::string& out) {
    Sh("rm -f " + Quote(out) + " && dd if=" + Quote(disk) + " of=" + Quote(out) +
       " bs=1M iflag=skip_bytes,count_bytes skip=" + std::to_string(sector * kSector) +
       " count=" + std::to_string(sectors * kSector) + " conv=sparse status=none");
    return out;
}

// mtools address of the FAT volume at a sector.
inline std::string At(const std::string& disk, uint64_t sector) {
    return Quote(disk + "@@" + std::to_string(sector * kSector));
}

// Every file of the FAT volume ("mdir -/ -b" names), sorted.
inline std::string Listing(const std::string& disk, uint64_t sector) {
    return ShOut("mdir -/ -b -i " + At(disk, sector) + " ::/ | sort");
}

// A file of the FAT volume, or "" when mtools finds none.
inline std::string FatFile(const std::string& disk, uint64_t sector, const std::string& path,
                           const std::string& local) {
    ::unlink(local.c_str());
    std::string out;
    if (RunShell("mcopy -n -i " + At(disk, sector) + " " + Quote("::" + path) + " " + Quote(local),
                 &out) != 0) {
        return "";
    }
    return plat::testing::ReadFile(local);
}

// fsck.fat -n over the volume at a sector; its output when it complains.
// After a cut, `cut` lets pass what a cut allocation leaves and loses no
// data (nt_test::FatCutLeftovers).
inline void ExpectCleanFat(const std::string& disk, uint64_t sector, uint64_t sectors,
                           const std::string& scratch, bool cut = false) {
    std::string out;
    const int rc = RunShell("fsck.fat -n " + Quote(Take(disk, sector, sectors, scratch)), &out);
    if (rc != 0 && cut) {
        EXPECT_EQ(nt_test::FatCutLeftovers(out), "") << out;
        return;
    }
    EXPECT_EQ(rc, 0) << out;
}

// A file of an NTFS volume at a sector, by ntfscat.
inline std::string NtfsFile(const std::string& disk, uint64_t sector, uint64_t sectors,
                            const std::string& path, const std::string& scratch) {
    Take(disk, sector, sectors, scratch);
    std::string out;
    RunShellStdout("ntfscat " + Quote(scratch) + " " + Quote(path) + " 2>/dev/null", &out);
    return out;
}

// Random bytes that stand for a boot program.
inline std::string Blob(const std::string& path, size_t bytes, uint32_t seed) {
    std::string data(bytes, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (char& c : data) {
        x = x * 1103515245u + 12345u;
        c = char(x >> 24);
    }
    plat::testing::WriteFile(path, data);
    return path;
}

// The settings as loaded, with "Do not correct bcd files" (96) and
// "Enable EFI fix-up for target disk" (157) as asked, for the life of the
// object.
class Settings {
public:
    explicit Settings(bool noBcdCorrection = false, bool efiFixup = false)
        : m_saved(CModelRoot::m_Layout) {
        t_Layout__& l = CModelRoot::m_Layout;
        SetLayoutDefaults(&l);
        l.set_u64(layout::kOffOptions64,
                  l.u64(layout::kOffOptions64) | (uint64_t{1} << layout::kLoadedMarkerBit));
        SetLayoutKeyValue(&l, 96, noBcdCorrection ? 1 : 0);
        SetLayoutKeyValue(&l, 157, efiFixup ? 1 : 0);
    }
    ~Settings() { CModelRoot::m_Layout = m_saved; }
    Settings(const Settings&) = delete;
    Settings& operator=(const Settings&) = delete;

private:
    t_Layout__ m_saved;
};

}  // namespace efi_test
}  // namespace
