// What the XFS tests share: the path with the XFS tools, pattern bytes,
// and a superblock mounted over a read-only image file.
#pragma once

#include <cstdint>
#include <string>

#include "core/api/result.h"
#include "enginetest/engine_services.h"
#include "enginetest/file_device.h"
#include "vozd/src/xfs/xfs_super.h"

namespace xfs_test {

// Debian keeps mkfs.xfs and xfs_db in /usr/sbin.
inline const std::string kSbin = "PATH=\"$PATH:/sbin:/usr/sbin\" ";

// `n` bytes that differ from file to file and from offset to offset.
inline std::string Pattern(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = char(x >> 16);
    }
    return s;
}

struct Mounted {
    explicit Mounted(const std::string& image)
        : device(image, testing_dev::FileDevice::Options{512, true, false, false, 0}) {
        super = new (svc.mm) VOZD::Xfs::CXfsSuperBlock(svc.mm, svc.log);
        rc = super->Init(&device, svc.strings, nullptr, &flags, false, 0, 0);
    }
    ~Mounted() { delete super; }

    testing_services::EngineServices svc;
    testing_dev::FileDevice device;
    VOZD::Xfs::CXfsSuperBlock* super = nullptr;
    uint64_t flags = 0;
    VOZD::Result rc = api::kOk;
};

}  // namespace xfs_test
