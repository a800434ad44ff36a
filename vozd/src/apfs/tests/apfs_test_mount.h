// The APFS tests' mounts over image files: the container superblock alone
// (with a power-cut device in front), and the whole volume object.
#pragma once

#include <cstdint>
#include <string>

#include "core/api/result.h"
#include "enginetest/cut_device.h"
#include "enginetest/engine_services.h"
#include "enginetest/file_device.h"
#include "enginetest/mounted_volume.h"
#include "vozd/src/apfs/apfs_fs.h"
#include "vozd/src/apfs/apfs_super.h"
#include "vozd/src/apfs/apfs_volume.h"

namespace apfs_test {

// The container superblock over an image. `cutAfter` >= 0: writes after
// that many fail, as at a power cut; `history` mounts that many
// checkpoints back.
struct Mounted {
    explicit Mounted(const std::string& image, bool readOnly = false, int64_t cutAfter = -1,
                     uint64_t history = 0)
        : clock(133000000000000000),
          device(image, testing_dev::FileDevice::Options{512, readOnly, false, false, 0}),
          cut(&device) {
        // A negative value leaves the cut device's own limit alone, so the default mount sees no
        // cut.
        if (cutAfter >= 0) {
            cut.allowed = cutAfter;
        }
        // The superblock works through `cut`, which passes on to `device`. Both are members, so
        // they are destroyed after the destructor's body has closed the superblock.
        super = new (svc.mm) VOZD::apfs::CApfsSuperBlock(svc.mm, svc.log);
        VOZD::PreInitParams params;
        params.targetType = VOZD::apfs::kApfsType;
        params.value = history;
        // The result is kept in `rc` and nothing is thrown; a test has to look at it before it
        // uses the volume.
        rc = super->Init(nullptr, &cut, svc.strings, &clock, 0, params, &flags);
    }
    ~Mounted() { Close(); }
    Mounted(const Mounted&) = delete;
    Mounted& operator=(const Mounted&) = delete;

    // Unmounts (flushing what is left).
    void Close() {
        // Clearing the pointer makes a second call harmless, so a test may close early to inspect
        // the image and the destructor then does nothing. Volume() must not be called after this.
        delete super;
        super = nullptr;
    }
    VOZD::apfs::CApfsVolumeSb* Volume() const { return super->Volume(0); }

    testing_services::EngineServices svc;
    testing_vol::FixedTime clock;
    testing_dev::FileDevice device;
    testing_dev::CutDevice cut;
    VOZD::apfs::CApfsSuperBlock* super = nullptr;
    uint64_t flags = 0;
    VOZD::Result rc = api::kOk;
};

// The file-system object over an image, mounted with `flags`.
struct Mount {
    explicit Mount(const std::string& image, uint64_t flags = 0, bool readOnly = false,
                   uint64_t history = 0)
        : clock(133000000000000000),
          device(image, testing_dev::FileDevice::Options{512, readOnly, false, false, 0}) {
        devices[0] = &device;
        fs = new (svc.mm) VOZD::apfs::CApfsFileSystem(svc.mm, svc.strings, &clock, svc.log);
        // The history value goes in through PreInit, which has to precede Init; an ordinary mount
        // skips the call altogether.
        if (history != 0) {
            VOZD::PreInitParams params;
            params.targetType = VOZD::apfs::kApfsType;
            params.value = history;
            fs->PreInit(&params);
        }
        rc = fs->Init(devices, 1, flags, &status);
    }
    ~Mount() { Unmount(); }
    Mount(const Mount&) = delete;
    Mount& operator=(const Mount&) = delete;

    void Unmount() {
        // The object is given up through Destroy and the pointer cleared, so an explicit unmount
        // followed by the destructor destroys it once. The accessors below dereference `fs` and
        // are for a mounted object.
        if (fs != nullptr) {
            fs->Destroy();
            fs = nullptr;
        }
    }
    VOZD::CDir* Root() const { return fs->GetRoot(); }
    VOZD::apfs::CApfsSuperBlock* Container() const { return fs->Container(); }
    VOZD::apfs::CApfsVolumeSb* Volume0() const { return Container()->Volume(0); }
    VOZD::Result Io(uint64_t code, const void* in, size_t inLength, void* out, size_t outLength,
                    size_t* returned) {
        return fs->IoControl(code, in, inLength, out, outLength, returned);
    }

    // Members are destroyed in reverse order, after ~Mount has unmounted, so the services, clock
    // and device outlive the file system that uses them.
    testing_services::EngineServices svc;
    testing_vol::FixedTime clock;
    testing_dev::FileDevice device;
    api::IDeviceRWBlock* devices[1] = {};
    VOZD::apfs::CApfsFileSystem* fs = nullptr;
    uint64_t status = 0;
    // Starts as a failure and is replaced by what Init returns.
    VOZD::Result rc = api::kErrFailed;
};

}  // namespace apfs_test
