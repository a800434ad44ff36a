// The four operations the application asks the helper to run, with what
// each carries.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "app/lk_disk.h"

namespace app {

struct LkOperation {
    enum class Kind { resize, fixLayout, createRecoveryDisk, setDiskBootable };

    static LkOperation resize(std::shared_ptr<const LkDisk> disk, int64_t delta);
    static LkOperation fixLayout(std::shared_ptr<const LkDisk> disk);
    // BSDName is the target's device path ("/dev/disk2").
    static LkOperation createRecoveryDisk(std::string BSDName, std::string visibleName, bool erase);
    static LkOperation setDiskBootable(std::string devicePath);

    Kind kind = Kind::resize;
    std::shared_ptr<const LkDisk> disk;  // resize, fixLayout
    int64_t delta = 0;                   // resize: bytes added to the left side
    std::string BSDName;                 // createRecoveryDisk
    std::string visibleName;             // createRecoveryDisk
    bool erase = false;                  // createRecoveryDisk
    std::string devicePath;              // setDiskBootable
};

}  // namespace app
