// The volume the NTFS harnesses patch: 2 MiB made by mkntfs at start-up,
// and the device over its bytes.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/api/rwblock.h"
#include "enginetest/byte_device.h"

namespace ntfs_fuzz {

using MemoryDevice = testing_dev::ByteDevice;

inline std::vector<uint8_t> MakeVolume() {
    const char* tmp = std::getenv("TMPDIR");
    std::string dir =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vozd_ntfs_fuzz.XXXXXX";
    if (mkdtemp(dir.data()) == nullptr)
        std::abort();
    const std::string path = dir + "/v.img";
    const std::string cmd = "truncate -s 2M '" + path + "' && mkntfs -F -f -q -c 512 -L fz '" +
                            path + "' >/dev/null 2>&1";
    std::vector<uint8_t> bytes(2u << 20);
    bool made = std::system(cmd.c_str()) == 0;
    if (made) {
        FILE* f = std::fopen(path.c_str(), "rb");
        made = f != nullptr && std::fread(bytes.data(), 1, bytes.size(), f) == bytes.size();
        if (f != nullptr)
            std::fclose(f);
    }
    // Gone before a failure ends the process.
    unlink(path.c_str());
    rmdir(dir.c_str());
    if (!made) {
        std::fprintf(stderr, "mkntfs failed: the harness needs ntfs-3g\n");
        std::abort();
    }
    return bytes;
}

}  // namespace ntfs_fuzz
