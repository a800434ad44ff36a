// What the Btrfs tests share: little-endian stores for patching images,
// mkfs.btrfs images, and a superblock mounted as far as its trees.
#pragma once

#include <cstdint>
#include <string>

#include "core/api/result.h"
#include "enginetest/engine_services.h"
#include "enginetest/file_device.h"
#include "testing/tools.h"
#include "vozd/src/btrfs/btrfs_super.h"

namespace btrfs_test {

inline void PutLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = uint8_t(v >> (8 * i));
    }
}

inline void PutLe64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) {
        p[i] = uint8_t(v >> (8 * i));
    }
}

// A 256 MiB image from mkfs.btrfs (of `source` when given); empty when
// mkfs.btrfs failed.
inline std::string MakeImage(const plat::testing::TempDir& tmp, const std::string& name,
                             const std::string& source, const std::string& options = "") {
    using plat::testing::Quote;
    const std::string image = tmp / name;
    const int rc = plat::testing::RunShell(
        "rm -f " + Quote(image) + " && truncate -s 256M " + Quote(image) + " && mkfs.btrfs -q " +
        options + (source.empty() ? std::string() : " --rootdir " + Quote(source)) + " " +
        Quote(image) + " 2>&1");
    return rc == 0 ? image : std::string();
}

// The superblock of a read-only image with its chunk, root and extent trees.
struct Mounted {
    explicit Mounted(const std::string& image)
        : device(image, testing_dev::FileDevice::Options{512, true, false, false, 0}) {
        super = new (svc.mm) VOZD::Btrfs::CBtrFsSuperBlock(svc.mm, svc.log);
        rc = super->Init(&device, svc.strings, nullptr, 0);
        if (rc == api::kOk) {
            rc = super->InitChunkTree();
        }
        if (rc == api::kOk) {
            rc = super->InitRootTree();
        }
        if (rc == api::kOk) {
            rc = super->InitExtentTree();
        }
    }
    ~Mounted() { delete super; }

    testing_services::EngineServices svc;
    testing_dev::FileDevice device;
    VOZD::Btrfs::CBtrFsSuperBlock* super = nullptr;
    VOZD::Result rc = api::kOk;
};

}  // namespace btrfs_test
