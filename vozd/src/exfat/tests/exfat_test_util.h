// Helpers of the exFAT driver's tests: images made by mkfs.exfat, a volume
// mounted through the facade, and the verdicts of fsck.exfat and dump.exfat.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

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
        : MountedVolume(nullptr, VOZD::kFsExFat, false), device(image, readOnly) {
        devices[0] = over != nullptr ? over : &device;
    }
    ~Volume() override { Unmount(); }
    VOZD::CFileSystemExFat* Fs() {
        return static_cast<VOZD::CFileSystemExFat*>(facade.GetFileSystem());
    }

    testing_dev::FileDevice device;
};

// ---- shared helpers added by the driver's tests below this line ----

}  // namespace exfat_test
