// Helpers of the exFAT driver's tests: images made by mkfs.exfat, a volume
// mounted through the facade, and the verdicts of fsck.exfat and dump.exfat.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/api/result.h"
#include "core/api/rwblock.h"
#include "enginetest/cut_device.h"
#include "enginetest/engine_services.h"
#include "enginetest/file_device.h"
#include "enginetest/mounted_volume.h"
#include "testing/tools.h"
#include "vozd/src/exfat/exfat.h"
#include "vozd/src/exfat/exfat_fs.h"
#include "vozd/src/facade/fs_types.h"
#include "vozd/src/facade/vozd.h"

namespace exfat_test {

using plat::testing::Quote;
using plat::testing::ReadFile;
using plat::testing::RunShell;
using plat::testing::TempDir;
using plat::testing::WriteFile;
using VOZD::CVOZD;
using VOZD::FileInfo;
using VOZD::kNameUtf8;
using VOZD::Result;

using testing_vol::FixedTime;

inline int Sh(const std::string& command, std::string* out = nullptr) {
    return RunShell(command, out);
}

inline std::string Pattern(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = char(x >> 16);
    }
    return s;
}

// A sparse image of `bytes` bytes formatted by mkfs.exfat with `options`
// ("-c 4K -L NAME ..."); empty on failure.
inline std::string MakeImage(const TempDir& tmp, const std::string& name, uint64_t bytes,
                             const std::string& options) {
    const std::string image = tmp / name;
    const std::string cmd = "truncate -s " + std::to_string(bytes) + " " + Quote(image) +
                            " && mkfs.exfat " + options + " " + Quote(image) + " >/dev/null 2>&1";
    return Sh(cmd) == 0 ? image : std::string();
}

// fsck.exfat -n: true when it found nothing.
inline bool FsckClean(const std::string& image, std::string* out) {
    return Sh("fsck.exfat -n " + Quote(image) + " 2>&1", out) == 0;
}

// The value after "KEY:" in dump.exfat's output (first match), trimmed.
inline std::string DumpField(const std::string& image, const std::string& key) {
    std::string out;
    Sh("dump.exfat " + Quote(image) + " 2>/dev/null", &out);
    const size_t at = out.find(key);
    if (at == std::string::npos)
        return std::string();
    size_t p = out.find(':', at + key.size());
    if (p == std::string::npos)
        return std::string();
    ++p;
    while (p < out.size() && (out[p] == ' ' || out[p] == '\t'))
        ++p;
    const size_t end = out.find('\n', p);
    std::string value = out.substr(p, end == std::string::npos ? std::string::npos : end - p);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\r'))
        value.pop_back();
    return value;
}

// A mounted image seen through the facade.
class Volume : public testing_vol::MountedVolume {
public:
    explicit Volume(const std::string& image, bool readOnly = false,
                    api::IDeviceRWBlock* over = nullptr)
        : MountedVolume(nullptr, VOZD::kFsExFat, false),
          device(image, testing_dev::FileDevice::Options{512, readOnly, false, false}) {
        devices[0] = over != nullptr ? over : &device;
    }
    ~Volume() override { Unmount(); }
    VOZD::CFileSystemExFat* Fs() {
        return static_cast<VOZD::CFileSystemExFat*>(facade.GetFileSystem());
    }

    testing_dev::FileDevice device;
};

// ---- shared helpers added by the driver's tests below this line ----

// A name as the 16-bit units the driver's objects take.
inline std::vector<uint16_t> U16(const std::string& ascii) {
    return std::vector<uint16_t>(ascii.begin(), ascii.end());
}

// A fixture over one mkfs.exfat image of the test's temporary folder, with
// the volume mounted on demand and files made or opened in its root.
class ImageFixture : public ::testing::Test {
public:
    bool MakeTestImage(uint64_t bytes, const std::string& options) {
        image = MakeImage(tmp, "v.img", bytes, options);
        return !image.empty();
    }
    void Mount(bool readOnly = false) {
        vol = std::make_unique<Volume>(image);
        vol->device.readOnly = readOnly;
        ASSERT_EQ(vol->Mount(), api::kOk);
        fs = vol->Fs();
        ASSERT_NE(fs, nullptr);
    }
    void Unmount() {
        vol.reset();
        fs = nullptr;
    }
    VOZD::CFileExFat* Create(const std::string& name) {
        VOZD::CFile* file = nullptr;
        const auto units = U16(name);
        EXPECT_EQ(
            fs->Root()->CreateFile(VOZD::kNameUtf16, units.data(), uint32_t(units.size()), &file),
            api::kOk);
        return static_cast<VOZD::CFileExFat*>(file);
    }
    VOZD::CFileExFat* Open(const std::string& name) {
        VOZD::CFile* file = nullptr;
        const auto units = U16(name);
        EXPECT_EQ(
            fs->Root()->OpenFile(VOZD::kNameUtf16, units.data(), uint32_t(units.size()), &file),
            api::kOk);
        return static_cast<VOZD::CFileExFat*>(file);
    }

    TempDir tmp;
    std::string image;
    std::unique_ptr<Volume> vol;
    VOZD::CFileSystemExFat* fs = nullptr;
};

// sleuthkit's view: `fls -r -p` as path -> inode, the sectors `istat`
// lists for an inode, the sectors `blkls -a` calls allocated, `icat`.
inline std::map<std::string, std::string> FlsPaths(const std::string& image) {
    std::string out;
    std::map<std::string, std::string> paths;
    if (plat::testing::RunShellStdout("fls -r -p " + Quote(image), &out) != 0)
        return paths;
    size_t at = 0;
    while (at < out.size()) {
        size_t end = out.find('\n', at);
        if (end == std::string::npos)
            end = out.size();
        const std::string line = out.substr(at, end - at);
        at = end + 1;
        const size_t tab = line.find('\t');
        const size_t space = line.find(' ');
        if (tab == std::string::npos || space == std::string::npos || space > tab)
            continue;
        std::string inode = line.substr(space + 1, tab - space - 1);
        while (!inode.empty() &&
               (inode.back() == ':' || inode.back() == '*' || inode.back() == ' '))
            inode.pop_back();
        if (inode.empty() || inode[0] == '*')
            continue;  // a deleted entry
        paths[line.substr(tab + 1)] = inode;
    }
    return paths;
}

inline std::vector<uint64_t> IstatSectors(const std::string& image, const std::string& inode) {
    std::string out;
    std::vector<uint64_t> sectors;
    plat::testing::RunShellStdout("istat " + Quote(image) + " " + inode, &out);
    const size_t at = out.find("Sectors:");
    if (at == std::string::npos)
        return sectors;
    size_t p = at + 8;
    while (p < out.size()) {
        while (p < out.size() && (out[p] == ' ' || out[p] == '\n' || out[p] == '\r'))
            ++p;
        if (p >= out.size() || out[p] < '0' || out[p] > '9')
            break;
        size_t used = 0;
        sectors.push_back(std::stoull(out.substr(p), &used));
        p += used;
    }
    return sectors;
}

inline std::vector<uint64_t> BlklsAllocated(const std::string& image) {
    std::string out;
    std::vector<uint64_t> sectors;
    plat::testing::RunShellStdout("blkls -a -l " + Quote(image), &out);
    size_t at = 0;
    while (at < out.size()) {
        size_t end = out.find('\n', at);
        if (end == std::string::npos)
            end = out.size();
        const std::string line = out.substr(at, end - at);
        at = end + 1;
        if (line.size() >= 3 && line[0] >= '0' && line[0] <= '9' &&
            line.compare(line.size() - 2, 2, "|a") == 0)
            sectors.push_back(std::stoull(line));
    }
    return sectors;
}

inline std::string Icat(const std::string& image, const std::string& inode) {
    std::string out;
    plat::testing::RunShellStdout("icat " + Quote(image) + " " + inode, &out);
    return out;
}

// Overwrites [offset, offset + length) of an image with `byte`: stale
// contents for the tests that look for them.
inline bool Poke(const std::string& image, uint64_t offset, uint64_t length, uint8_t byte) {
    const int fd = ::open(image.c_str(), O_RDWR);
    if (fd < 0)
        return false;
    std::vector<uint8_t> bytes(1 << 16, byte);
    bool ok = true;
    while (ok && length != 0) {
        const size_t n = size_t(std::min<uint64_t>(length, bytes.size()));
        ok = ::pwrite(fd, bytes.data(), n, off_t(offset)) == ssize_t(n);
        offset += n;
        length -= n;
    }
    ::close(fd);
    return ok;
}

}  // namespace exfat_test
