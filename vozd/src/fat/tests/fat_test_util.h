// Helpers of the FAT driver's tests: images made by mkfs.fat and filled by
// mtools, a volume mounted through the facade, and the fsck.fat verdicts.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/api/restart_saver.h"
#include "core/api/result.h"
#include "core/api/rwblock.h"
#include "enginetest/cut_device.h"
#include "enginetest/engine_services.h"
#include "enginetest/file_device.h"
#include "enginetest/mounted_volume.h"
#include "testing/tools.h"
#include "vozd/src/facade/fs_types.h"
#include "vozd/src/facade/vozd.h"
#include "vozd/src/fat/fat.h"
#include "vozd/src/fat/fat_fs.h"

namespace fat_test {

using plat::testing::Quote;
using plat::testing::ReadFile;
using plat::testing::RunShell;
using plat::testing::TempDir;
using plat::testing::WriteFile;
using VOZD::CVOZD;
using VOZD::FileInfo;
using VOZD::kNameUtf8;
using VOZD::Result;

// Covers the three FAT widths, so one Volume class can mount an image made with any value of
// Layout::bits.
constexpr uint64_t kFatMask = VOZD::kFsFat12 | VOZD::kFsFat16 | VOZD::kFsFat32;

using testing_vol::FixedTime;

// Repeatable test data: the same n and seed give the same bytes, so expected contents can be
// rebuilt instead of kept. A shorter pattern is a prefix of a longer one with the same seed.
inline std::string Pattern(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        // The low bits of this generator repeat after few steps, so the byte comes from bits 16 to
        // 23. Seed 0 starts at x = 1, steps to 1103527590, and yields 0xC6 first.
        s[i] = char(x >> 16);
    }
    return s;
}

// mtools over an image file, UTF-8 names.
inline std::string Mtools(const std::string& image, const std::string& args) {
    // The image option lands after args, so callers pass just the tool name and append the
    // operands to the result: "mmd" becomes mmd -i 'image', then the paths follow.
    return "LC_ALL=C.UTF-8 MTOOLS_SKIP_CHECK=1 MTOOLS_NO_VFAT=0 " + args + " -i " + Quote(image);
}

inline int Sh(const std::string& command, std::string* out = nullptr) {
    return RunShell(command, out);
}

// The first bytes of a file, without reading the rest.
inline std::string ReadHead(const std::string& path, size_t n) {
    std::string head(n, '\0');
    const int fd = ::open(path.c_str(), O_RDONLY);
    const ssize_t got = fd >= 0 ? ::pread(fd, head.data(), n, 0) : -1;
    if (fd >= 0) {
        ::close(fd);
    }
    // A short file gives a shorter string, and a failed open or read gives an empty one.
    head.resize(got > 0 ? size_t(got) : 0);
    return head;
}

inline std::string Trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) {
        s.pop_back();
    }
    return s;
}

// A mounted image seen through the facade.
class Volume : public testing_vol::MountedVolume {
public:
    // The base is constructed before the device member exists, so the device is hooked up in the
    // body. With over given, the volume works on that block device instead; it is kept as a raw
    // pointer and must outlive the volume. writeLimit is still set on the own device.
    explicit Volume(const std::string& image, int64_t writeLimit = INT64_MAX,
                    api::IDeviceRWBlock* over = nullptr)
        : MountedVolume(nullptr, kFatMask, false), device(image, false) {
        device.writeLimit = uint64_t(writeLimit);
        devices[0] = over != nullptr ? over : &device;
        readChunk = 70000;
    }
    // The volume goes before its device.
    ~Volume() override { Unmount(); }
    VOZD::CFileSystemFat* Fs() {
        // Unchecked cast, valid only while the mounted file system is the FAT one.
        return static_cast<VOZD::CFileSystemFat*>(facade.GetFileSystem());
    }
    // The open object behind a path, for the per-object codes.
    void* Object(const std::string& path, VOZD::VOZDFileHandle** handle) {
        *handle = nullptr;
        // On success the handle stays open and the caller has to close it.
        if (facade.Open(handle, kNameUtf8, path.c_str(), 0) != api::kOk) {
            return nullptr;
        }
        return (*handle)->file;
    }

    // Members of a derived class are destroyed before the base destructor runs, hence the
    // Unmount() in this class's own destructor.
    testing_dev::FileDevice device;
};

// Parameters for MakeImage. kib counts 1024-byte blocks, so 1440 makes 1474560 bytes. extra is
// pasted unquoted into the command so that it can hold several options; use "" for none, not null.
struct Layout {
    int bits;
    uint32_t kib;
    const char* extra;  // more mkfs.fat options
};

// A source tree with long, Unicode and short names on three levels; the
// larger files go in after every second small one was removed, so they
// are fragmented.
class SourceTree {
public:
    // Only the root directory is made here; the files stay in memory until CopyInto writes them
    // out. Sizes include 0, 1, exactly 512 and 4097, one past 4096, and each file has its own
    // seed, so mixed-up contents show.
    explicit SourceTree(const TempDir& tmp) : root(tmp / "src") {
        Sh("mkdir -p " + Quote(root));
        Add("README.TXT", Pattern(100, 1));
        Add("A long file name with spaces.text", Pattern(5000, 2));
        Add("Grüße aus Köln.txt", Pattern(777, 3));
        Add("日本語のファイル.dat", Pattern(4097, 4));
        Add("empty", "");
        Add("lower.txt", Pattern(512, 5));
        Add("Dir One/Second Level/third level/deep file.bin", Pattern(33000, 6));
        Add("Dir One/Second Level/x.y", Pattern(1, 7));
        Add("Dir One/MixedCase.Ext", Pattern(2048, 8));
        Add("SUBDIR/a.b", Pattern(3, 9));
    }
    // The path is relative, with '/' between parts; parent directories need no entry of their own.
    // Adding a path again replaces its data.
    void Add(const std::string& path, const std::string& data) { files[path] = data; }

    // Fills the image with mmd/mcopy, one tool run per directory: the
    // tools keep their argument order, so the layout is the same as with
    // one run per file.
    bool CopyInto(const std::string& image) {
        std::set<std::string> dirs;
        for (const auto& [path, data] : files) {
            // Collects each ancestor once: "Dir One/Second Level/x.y" gives "Dir One" and "Dir
            // One/Second Level".
            for (size_t p = path.find('/'); p != std::string::npos; p = path.find('/', p + 1)) {
                dirs.insert(path.substr(0, p));
            }
            const std::string local = root + "/" + path;
            Sh("mkdir -p " + Quote(local.substr(0, local.rfind('/'))));
            WriteFile(local, data);
        }
        // A parent sorts before its children.
        std::string mmd = Mtools(image, "mmd");
        for (const std::string& d : dirs) {
            mmd += " " + Quote("::/" + d);
        }
        if (!dirs.empty() && Sh(mmd) != 0) {
            return false;
        }
        // Small files first, every second one removed, then the rest.
        std::string fillers = Mtools(image, "mcopy");
        std::string removed = Mtools(image, "mdel");
        for (int i = 0; i < 24; ++i) {
            const std::string local = root + "/filler" + std::to_string(i);
            WriteFile(local, Pattern(700, 100 + i));
            fillers += " " + Quote(local);
            if (i % 2 == 0) {
                removed += " ::/filler" + std::to_string(i);
            }
        }
        if (Sh(fillers + " ::/") != 0 || Sh(removed) != 0) {
            return false;
        }
        // Only the odd fillers survive the mdel, so only they join the expected files, with the
        // seeds they were written with.
        for (int i = 1; i < 24; i += 2) {
            files["filler" + std::to_string(i)] = Pattern(700, 100 + i);
        }
        std::map<std::string, std::string> byDir;
        for (const auto& [path, data] : files) {
            // The fillers are already in the image. Names given to Add must therefore not begin
            // with "filler", or they would be skipped here too.
            if (path.rfind("filler", 0) == 0) {
                continue;
            }
            const size_t slash = path.rfind('/');
            const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash);
            byDir[dir] += " " + Quote(root + "/" + path);
        }
        for (const auto& [dir, sources] : byDir) {
            // The trailing slash marks the target as a directory, as several sources may go into
            // it.
            const std::string target = dir.empty() ? "::/" : "::/" + dir + "/";
            if (Sh(Mtools(image, "mcopy") + sources + " " + Quote(target)) != 0) {
                return false;
            }
        }
        return true;
    }

    std::string root;
    // Path to contents; after a successful CopyInto this is what the image should hold.
    std::map<std::string, std::string> files;
};

// Returns the image path, or an empty string when mkfs.fat fails. -C refuses an existing file, so
// each name can be used once per directory. The fixed label and volume ID keep images alike
// between runs.
inline std::string MakeImage(const TempDir& tmp, const Layout& layout, const std::string& name) {
    const std::string image = tmp / name;
    std::string cmd = "mkfs.fat -C -F " + std::to_string(layout.bits) + " -n TESTVOL -i 1234ABCD " +
                      layout.extra + " " + Quote(image) + " " + std::to_string(layout.kib) +
                      " >/dev/null";
    return Sh(cmd) == 0 ? image : std::string();
}

// "used/total" of fsck.fat -n -v.
inline bool FsckClusters(const std::string& image, uint64_t* used, uint64_t* total,
                         std::string* log) {
    std::string out;
    // The exit status is ignored: the counts are wanted even when fsck.fat has complaints.
    Sh("fsck.fat -n -v " + Quote(image) + " 2>&1", &out);
    *log = out;
    // Searches from the end, where the summary stands. " files, 120/4081 clusters" gives used 120
    // and total 4081.
    const size_t files = out.rfind(" files, ");
    if (files == std::string::npos) {
        return false;
    }
    return std::sscanf(out.c_str() + files, " files, %lu/%lu clusters",
                       reinterpret_cast<unsigned long*>(used),
                       reinterpret_cast<unsigned long*>(total)) == 2;
}

// Exit status 0 is not enough: output announcing a pending change or a wrong free count also fails
// the image. out must not be null, as it is searched after the run.
inline bool FsckClean(const std::string& image, std::string* out) {
    return Sh("fsck.fat -n " + Quote(image) + " 2>&1", out) == 0 &&
           out->find("will be") == std::string::npos &&
           out->find("Free cluster summary") == std::string::npos;
}

// The engine's restart area over a device of its own: its first sector
// holds "AREASAVE" and the data size, the data follow.
class AreaSaver final : public api::IRestartSaver {
public:
    // The device is borrowed and must outlive the saver.
    explicit AreaSaver(api::IDeviceRWBlock* device) : m_device(device) {}
    bool IsRunning() override { return m_running; }
    uint32_t Start() override {
        m_running = true;
        return 0;
    }
    uint32_t Stop() override {
        m_running = false;
        return 0;
    }
    // The head sector is not offered: a 1 MiB device reports 1048064 bytes.
    uint32_t QueryDataSpace(uint64_t* out) override {
        *out = m_device->GetNumberOfBytes() - 512;
        return 0;
    }
    uint32_t AllocData(const uint64_t& size) override { return PutSize(size); }
    // Keeps the signature and sets the size to 0; the old data bytes are not erased.
    uint32_t FreeData() override { return PutSize(0); }
    // A failed read or a missing signature counts as size 0 and still returns success, so a blank
    // device looks like one with nothing allocated.
    uint32_t GetDataSize(uint64_t* out) override {
        uint8_t head[16] = {};
        *out = 0;
        if (m_device->ReadBytes(0, head, sizeof(head), 0) == api::kOk &&
            std::memcmp(head, "AREASAVE", 8) == 0) {
            std::memcpy(out, head + 8, 8);
        }
        return 0;
    }
    uint32_t ReadData(const uint64_t& offset, size_t length, void* buffer) override {
        return m_device->ReadBytes(512 + offset, buffer, length, 0);
    }
    uint32_t WriteData(const uint64_t& offset, size_t length, const void* buffer) override {
        uint64_t size = 0;
        GetDataSize(&size);
        // Writes must fit the size recorded by AllocData, which therefore comes first. With 1000
        // allocated, offset 900 takes 100 bytes but not 101. The size is read from the device each
        // time, so a new saver over the same device honours an earlier allocation.
        if (offset + length > size) {
            return api::kErrInvalid;
        }
        return m_device->WriteBytes(512 + offset, buffer, length, 0);
    }
    uint32_t ReadCounter(uint8_t* out) override {
        *out = 0;
        return 0;
    }
    uint32_t WriteCounter(uint8_t) override { return 0; }

private:
    // Signature and size go out in one 512-byte write, with the rest of the sector zeroed. The
    // size is stored in the host's byte order, as GetDataSize reads it back.
    uint32_t PutSize(uint64_t size) {
        uint8_t head[512] = {};
        std::memcpy(head, "AREASAVE", 8);
        std::memcpy(head + 8, &size, 8);
        return m_device->WriteBytes(0, head, sizeof(head), 0);
    }
    api::IDeviceRWBlock* m_device;
    bool m_running = false;
};

// The lines of fsck.fat -n that a cut may leave: clusters of a chain that
// lost its last link, and FAT copies one write apart.
inline bool FsckAtMostLost(const std::string& image, std::string* out) {
    // The exit status is not used, since the tolerated findings can make it nonzero too; the lines
    // decide.
    RunShell("fsck.fat -n " + Quote(image) + " 2>&1", out);
    std::string rest;
    size_t at = 0;
    while (at < out->size()) {
        size_t nl = out->find('\n', at);
        // A last line without a newline is still checked; at then passes the end and the loop
        // stops.
        if (nl == std::string::npos) {
            nl = out->size();
        }
        const std::string line = out->substr(at, nl - at);
        at = nl + 1;
        // A list of what is allowed, so any line not foreseen here fails the image. rfind(text, 0)
        // == 0 tests for a prefix; find accepts the text anywhere in the line.
        const bool allowed =
            line.empty() || line.rfind("fsck.fat ", 0) == 0 ||
            line.find("FATs differ but appear to be intact") != std::string::npos ||
            line.find("Using first FAT") != std::string::npos || line.rfind("Reclaimed ", 0) == 0 ||
            line.find("Free cluster summary") != std::string::npos ||
            line.rfind("  Auto-correcting", 0) == 0 ||
            line.rfind("  Not auto-correcting", 0) == 0 ||
            line.find("Leaving filesystem unchanged") != std::string::npos ||
            line.find(" files, ") != std::string::npos;
        if (!allowed) {
            rest += line + "\n";
        }
    }
    return rest.empty();
}

}  // namespace fat_test
