// Test support for the Windows search and fix-ups: Windows kernels built
// with the mingw binutils, FAT volumes filled with mtools, disk images laid
// out with sgdisk, and the disk model built over them.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bcd_support.h"
#include "core/log_channel.h"
#include "core/mem_mgr.h"
#include "fdisk/fdisk.h"
#include "fdisk/fdisk_tree.h"
#include "stub1/comp.h"
#include "stub1/disk.h"
#include "stub1/part.h"
#include "stub1/testing/image_device.h"
#include "stub1/testing/test_root.h"
#include "testing/tools.h"
#include "vozd/src/manager/vozd_api.h"

namespace {
namespace nt_test {

using bcd_test::Bytes;
using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;

inline constexpr uint64_t kMiB = 1 << 20;

// pefile lives in Debian's own interpreter, not in whatever python3 PATH
// finds first.
inline const char* kPython = "/usr/bin/python3";

#define NT_REQUIRE_KERNEL_TOOLS()                                           \
    ORV_REQUIRE_TOOL("x86_64-w64-mingw32-windres", "x86_64-w64-mingw32-ld", \
                     "i686-w64-mingw32-windres", "i686-w64-mingw32-ld", "cpp", "/usr/bin/python3")

// A tiny PE image with a VERSIONINFO resource: `arch` is "x86_64" or
// "i686", `version` four numbers as in "10,0,19041,1".
inline std::string BuildKernel(const std::string& dir, const std::string& arch,
                               const std::string& version) {
    const std::string base = dir + "/kernel_" + arch;
    const std::string rc = base + ".rc";
    plat::testing::WriteFile(
        rc, "1 VERSIONINFO\nFILEVERSION " + version + "\nPRODUCTVERSION " + version +
                "\nFILEOS 0x40004\nFILETYPE 1\nBEGIN\n  BLOCK \"StringFileInfo\"\n"
                "  BEGIN\n    BLOCK \"040904B0\"\n    BEGIN\n"
                "      VALUE \"FileDescription\", \"NT Kernel & System\"\n"
                "    END\n  END\n  BLOCK \"VarFileInfo\"\n  BEGIN\n"
                "    VALUE \"Translation\", 0x409, 1200\n  END\nEND\n");
    const std::string tool = arch + "-w64-mingw32-";
    std::string out;
    EXPECT_EQ(RunShell(tool + "windres --preprocessor=cpp " + Quote(rc) + " -O coff -o " +
                           Quote(base + ".o") + " && " + tool + "ld --entry=0 -o " +
                           Quote(base + ".exe") + " " + Quote(base + ".o"),
                       &out),
              0)
        << out;
    return base + ".exe";
}

// What pefile reads from a PE file, as "name=value" pairs (numbers in
// decimal): the fixed file version, the machine and the file offsets of
// the structures the version lookup walks.
inline std::map<std::string, uint64_t> PefileFacts(const std::string& exe) {
    const std::string script = R"PY(
import sys, pefile
pe = pefile.PE(sys.argv[1])
fi = pe.VS_FIXEDFILEINFO[0]
print("ms=%d" % fi.FileVersionMS)
print("ls=%d" % fi.FileVersionLS)
print("machine=%d" % pe.FILE_HEADER.Machine)
print("lfanew=%d" % pe.DOS_HEADER.e_lfanew)
print("sections_count_at=%d" % (pe.FILE_HEADER.get_file_offset() + 2))
print("opt_size_at=%d" % (pe.FILE_HEADER.get_file_offset() + 16))
for s in pe.sections:
    if s.Name.rstrip(b"\0") == b".rsrc":
        print("rsrc_header=%d" % s.get_file_offset())
        print("rsrc_raw=%d" % s.PointerToRawData)
root = pe.DIRECTORY_ENTRY_RESOURCE
print("root_dir=%d" % root.struct.get_file_offset())
for t in root.entries:
    if t.id == 16:
        print("type_entry=%d" % t.struct.get_file_offset())
        print("name_dir=%d" % t.directory.struct.get_file_offset())
        n = t.directory.entries[0]
        print("name_entry=%d" % n.struct.get_file_offset())
        print("lang_dir=%d" % n.directory.struct.get_file_offset())
        l = n.directory.entries[0]
        print("lang_entry=%d" % l.struct.get_file_offset())
        print("data_entry=%d" % l.data.struct.get_file_offset())
        print("data_rva=%d" % l.data.struct.OffsetToData)
        print("data_at=%d" % pe.get_offset_from_rva(l.data.struct.OffsetToData))
)PY";
    const std::string path = exe + ".py";
    plat::testing::WriteFile(path, script);
    std::string out;
    EXPECT_EQ(RunShellStdout(std::string(kPython) + " " + Quote(path) + " " + Quote(exe), &out), 0);
    std::map<std::string, uint64_t> facts;
    size_t at = 0;
    while (at < out.size()) {
        size_t end = out.find('\n', at);
        if (end == std::string::npos) {
            end = out.size();
        }
        const std::string line = out.substr(at, end - at);
        const size_t eq = line.find('=');
        if (eq != std::string::npos) {
            facts[line.substr(0, eq)] = std::stoull(line.substr(eq + 1));
        }
        at = end + 1;
    }
    return facts;
}

// A FAT volume image made by mkfs.fat and filled by mtools: folders, then
// files (local source, path on the volume).
struct FatContent {
    std::vector<std::string> folders;
    std::vector<std::pair<std::string, std::string>> files;
};

inline void MakeFat(const std::string& image, uint64_t mib, int fatBits, const std::string& label,
                    const FatContent& content) {
    std::string out;
    ASSERT_EQ(
        RunShell("rm -f " + Quote(image) + " && mkfs.fat -C -F " + std::to_string(fatBits) +
                     " -s 1 -n " + label + " " + Quote(image) + " " + std::to_string(mib * 1024),
                 &out),
        0)
        << out;
    if (content.folders.empty() && content.files.empty()) {
        return;
    }
    // One recursive mcopy of a tree staged here: a process per file is slow.
    namespace fs = std::filesystem;
    const fs::path tree = image + ".tree";
    fs::remove_all(tree);
    fs::create_directories(tree);
    for (const std::string& f : content.folders) {
        fs::create_directories(tree / f.substr(1));
    }
    for (const auto& [local, target] : content.files) {
        const fs::path at = tree / target.substr(1);
        fs::create_directories(at.parent_path());
        fs::copy_file(local, at, fs::copy_options::overwrite_existing);
    }
    ASSERT_EQ(
        RunShell("cd " + Quote(tree.string()) + " && mcopy -s -o -i " + Quote(image) + " * ::/",
                 &out),
        0)
        << out;
    fs::remove_all(tree);
}

// dir/disk.img: an 80 MiB sfdisk disk (signature 0x1234abcd) whose one
// bootable partition, at sector 2048 for 131072 sectors, is the FAT32
// volume dir/vol.fat made with the content.
inline void MakeXpDisk(const std::string& dir, const FatContent& content) {
    MakeFat(dir + "/vol.fat", 64, 32, "XP", content);
    std::string out;
    ASSERT_EQ(RunShell("truncate -s 80M " + Quote(dir + "/disk.img") +
                           " && printf 'label: dos\\nlabel-id: 0x1234abcd\\nstart=2048, "
                           "size=131072, type=c, bootable\\n' | sfdisk -q " +
                           Quote(dir + "/disk.img") + " && dd if=" + Quote(dir + "/vol.fat") +
                           " of=" + Quote(dir + "/disk.img") +
                           " bs=1M oflag=seek_bytes seek=1048576 conv=notrunc,sparse status=none",
                       &out),
              0)
        << out;
}

// hivexregedit's export of each hive file in one run of its library (one
// process instead of one per hive), continuation lines joined; "" for a
// file hivex refuses.
inline std::vector<std::string> ExportEach(const std::vector<std::string>& files,
                                           const std::string& dir) {
    const std::string script = dir + "/export_each.pl";
    plat::testing::WriteFile(script, R"PL(
use strict;
use Win::Hivex;
use Win::Hivex::Regedit qw(reg_export);
my $prefix = shift @ARGV;
for my $f (@ARGV) {
    print "\n#HIVE#\n";
    my $h = eval { Win::Hivex->open($f) };
    next unless $h;
    print "Windows Registry Editor Version 5.00\n\n";
    eval { reg_export($h, "\\", \*STDOUT, prefix => $prefix); 1 } or print "\n#REFUSED#\n";
}
)PL");
    std::string command = "perl " + Quote(script) + " " + Quote(bcd_test::kPrefix);
    for (const std::string& f : files) {
        command += " " + Quote(f);
    }
    std::string out;
    EXPECT_EQ(RunShellStdout(command + " 2>/dev/null", &out), 0);
    std::vector<std::string> texts;
    const std::string marker = "\n#HIVE#\n";
    for (size_t at = out.find(marker); at != std::string::npos;) {
        const size_t from = at + marker.size();
        const size_t next = out.find(marker, from);
        std::string text =
            out.substr(from, next == std::string::npos ? std::string::npos : next - from);
        texts.push_back(text.find("#REFUSED#") != std::string::npos
                            ? std::string()
                            : bcd_test::JoinContinuations(text));
        at = next;
    }
    EXPECT_EQ(texts.size(), files.size());
    texts.resize(files.size());
    return texts;
}

// What fsck.fat -n reports beyond what a cut allocation leaves without
// losing data: clusters marked used that no file holds, a second FAT one
// write behind the first, and the stale free count of the FSInfo sector
// (a hint that FAT readers check). "" when that is all.
inline std::string FatCutLeftovers(const std::string& out) {
    std::string rest;
    for (size_t at = 0; at < out.size();) {
        size_t end = out.find('\n', at);
        end = end == std::string::npos ? out.size() : end;
        const std::string line = out.substr(at, end - at);
        at = end + 1;
        const bool benign = line.empty() || line.rfind("fsck.fat ", 0) == 0 ||
                            line.find(" files, ") != std::string::npos ||
                            line.rfind("Free cluster summary wrong", 0) == 0 ||
                            (line.rfind("Reclaimed ", 0) == 0 &&
                             line.find(" unused cluster") != std::string::npos) ||
                            line.rfind("FATs differ but appear to be intact", 0) == 0 ||
                            line.find("Using first FAT") != std::string::npos ||
                            line.find("Auto-correcting") != std::string::npos ||
                            line.find("Leaving filesystem unchanged") != std::string::npos;
        if (!benign) {
            rest += line + "\n";
        }
    }
    return rest;
}

// What fsck.fat -n finds beyond a cut allocation's leftovers: a copy over
// an existing file cut between the directory writes of its rename leaves
// the side file ".~vsrnew" sharing the clusters of the file it replaced
// (the file holds the whole new content; fsck truncates the side file).
// "" when that is all.
inline std::string HalCutDamage(const std::string& report) {
    std::string rest;
    size_t at = 0;
    while (at < report.size()) {
        size_t end = report.find('\n', at);
        end = end == std::string::npos ? report.size() : end;
        const std::string line = report.substr(at, end - at);
        at = end + 1;
        const bool side =
            line.find(".~vsrnew") != std::string::npos && line.rfind("/WINDOWS/SYSTEM32/", 0) == 0;
        const bool shared = line == "  share clusters." ||
                            line == "  Truncating second to 0 bytes." ||
                            line == "  Truncating file to 0 bytes." ||
                            (line.rfind("  File size is ", 0) == 0 &&
                             line.find("cluster chain length is 0 bytes.") != std::string::npos) ||
                            (line.rfind("/WINDOWS/SYSTEM32/", 0) == 0 && line.size() > 5 &&
                             line.substr(line.size() - 5) == "  and");
        if (!side && !shared) {
            rest += line + "\n";
        }
    }
    return FatCutLeftovers(rest);
}

// Copies a file of a volume inside a disk image (at a byte offset) out.
inline std::string TakeFile(const std::string& image, uint64_t offset, const std::string& path,
                            const std::string& local) {
    ::unlink(local.c_str());
    std::string out;
    EXPECT_EQ(RunShell("mcopy -n -i " + Quote(image + "@@" + std::to_string(offset)) + " " +
                           Quote("::" + path) + " " + Quote(local),
                       &out),
              0)
        << path << ": " << out;
    return local;
}

// Several files of one volume copied out in one shell run; the local
// paths, in order.
inline std::vector<std::string> TakeFiles(const std::string& image, uint64_t offset,
                                          const std::vector<std::string>& paths,
                                          const std::string& dir) {
    std::string script = "true";
    std::vector<std::string> locals;
    for (size_t i = 0; i < paths.size(); ++i) {
        locals.push_back(dir + "/taken" + std::to_string(i));
        script += " && rm -f " + Quote(locals[i]) + " && mcopy -n -i " +
                  Quote(image + "@@" + std::to_string(offset)) + " " + Quote("::" + paths[i]) +
                  " " + Quote(locals[i]);
    }
    std::string out;
    EXPECT_EQ(RunShell(script, &out), 0) << out;
    return locals;
}

inline Bytes Mbr12(uint32_t signature, uint64_t offset) {
    Bytes d(12);
    base::StoreLe32(d.data(), signature);
    base::StoreLe64(d.data() + 4, offset);
    return d;
}

inline Bytes GuidForm(const uint8_t guid[16]) {
    Bytes d = bcd_test::Vec("DMIO:ID:");
    d.insert(d.end(), guid, guid + 16);
    return d;
}

// The 16 bytes a GPT entry stores for the GUID text sgdisk prints.
inline std::vector<uint8_t> StoredGuid(const std::string& text) {
    base::Guid g{};
    EXPECT_TRUE(base::ParseGuid(text, &g)) << text;
    std::vector<uint8_t> out(16);
    base::StoreGuid(out.data(), g);
    return out;
}

// The value lines of a hive export that differ between two exports, each
// with its key: "+[key] line" (new or changed) or "-[key] line" (gone).
inline std::vector<std::string> ExportDiff(const std::string& before, const std::string& after) {
    const auto lines = [](const std::string& text) {
        std::map<std::string, std::string> m;
        std::string key;
        size_t at = 0;
        while (at < text.size()) {
            size_t end = text.find('\n', at);
            if (end == std::string::npos) {
                end = text.size();
            }
            const std::string l = text.substr(at, end - at);
            at = end + 1;
            if (!l.empty() && l[0] == '[') {
                key = l;
            } else if (!l.empty()) {
                m[key + " " + l.substr(0, l.find('='))] = l;
            }
        }
        return m;
    };
    const auto old = lines(before);
    const auto now = lines(after);
    std::vector<std::string> diff;
    for (const auto& [k, v] : now) {
        auto it = old.find(k);
        if (it == old.end() || it->second != v) {
            diff.push_back("+" + k.substr(0, k.find(']') + 1) + " " + v);
        }
    }
    for (const auto& [k, v] : old) {
        if (!now.count(k)) {
            diff.push_back("-" + k.substr(0, k.find(']') + 1) + " " + v);
        }
    }
    return diff;
}

// "Partition unique GUID" of `sgdisk -i`.
inline std::string SgdiskUniqueGuid(const std::string& image, int number) {
    std::string out;
    RunShellStdout("sgdisk -i " + std::to_string(number) + " " + Quote(image), &out);
    const std::string key = "Partition unique GUID: ";
    const size_t at = out.find(key);
    return at == std::string::npos ? "" : out.substr(at + key.size(), 36);
}

// The disk model of a set of images, as the engine builds it: the manager,
// the partitioning library's tree over the images and the model objects.
class Model {
public:
    explicit Model(const std::vector<std::string>& images, uint32_t sectorSize = 512) {
        uint32_t r = 1;
        m_man = std::make_unique<TestModelRoot>();
        r = m_man->GetLastError();
        EXPECT_EQ(r, 0u);
        m_mm = new core::TMemMgr(nullptr, 0);
        m_log = new core::TLog("model", 0);
        std::vector<api::IDeviceRWBlock*> list;
        for (size_t i = 0; i < images.size(); ++i) {
            m_devices.push_back(std::make_unique<ImageDevice>(images[i], uint32_t(i), sectorSize));
            EXPECT_TRUE(m_devices.back()->ok()) << images[i];
            list.push_back(m_devices.back().get());
        }
        EXPECT_EQ(CreateFDisk(list.data(), uint32_t(list.size()), m_mm, m_log, &m_fdisk), 0u);
        if (m_man->GetComputer() == nullptr) {
            m_man->AddComputer(nullptr);
        }
        if (m_fdisk != nullptr) {
            EXPECT_EQ(BuildComputer(m_fdisk->GetRootItem()->GetChild(), m_man->GetComputer(),
                                    m_fdisk, false),
                      0u);
        }
    }
    ~Model() {
        m_man.reset();
        if (m_fdisk != nullptr) {
            m_fdisk->Release();
        }
        for (auto& d : m_devices) {
            VOZDInformRWBlockDestroy(d.get());
        }
        m_devices.clear();
        m_log->Release();
        m_mm->Release();
    }
    Model(const Model&) = delete;
    Model& operator=(const Model&) = delete;

    CModelRoot* Manager() const { return m_man.get(); }
    CComputer* Computer() const { return m_man->GetComputer(); }
    CDisk* Disk(uint32_t number) const { return Computer()->GetDiskByNumber(number); }
    // The used partition of the disk that starts at the sector.
    CPartition* At(uint32_t disk, uint64_t sector) const {
        CDisk* d = Disk(disk);
        return d != nullptr ? d->GetPartByStart(sector) : nullptr;
    }
    ImageDevice* Device(size_t i) const { return m_devices[i].get(); }

private:
    std::unique_ptr<TestModelRoot> m_man;
    core::TMemMgr* m_mm = nullptr;
    core::TLog* m_log = nullptr;
    fdisk::IFDiskManager* m_fdisk = nullptr;
    std::vector<std::unique_ptr<ImageDevice>> m_devices;
};

// Writes enabled (physical mode) for the life of the object.
class PhysicalMode {
public:
    explicit PhysicalMode(uint32_t on = 1) : m_saved(CBaseObj::m_writeEnable) {
        CBaseObj::m_writeEnable = on;
    }
    ~PhysicalMode() { CBaseObj::m_writeEnable = m_saved; }

private:
    uint32_t m_saved;
};

}  // namespace nt_test
}  // namespace
