// A block device over a host file (sparse where nothing was written), for
// tests whose data must be checked by tools outside the code under test.
#pragma once

#include <unistd.h>

#include <string>

#include "core/api/rwblock.h"
#include "enginetest/file_device.h"

namespace ite_test {

// An existing image that takes discards and answers every control; one that
// is not a query stamps the first sector, as a device that writes a layout
// of its own would.
class FileDevice final : public testing_dev::FileDevice {
public:
    // Opens `path` for reading and writing; `ok()` tells whether it worked.
    explicit FileDevice(const std::string& path, uint32_t sectorSize = 512)
        : testing_dev::FileDevice(path, Options{sectorSize, false, false, false}) {
        supportsDiscard = true;
    }

    api::Result IoControl(size_t code, const void*, size_t, void*, size_t,
                          size_t* returned) override {
        ++ioctls;
        lastIoctl = code;
        if (returned != nullptr) {
            *returned = 0;
        }
        if (!queries(code)) {
            const char stamp[] = "written by a control";
            if (::pwrite(fd, stamp, sizeof(stamp), 0) != static_cast<ssize_t>(sizeof(stamp))) {
                return api::kErrWrite;
            }
        }
        return api::kOk;
    }

    static bool queries(size_t code) {
        return code == 9 || code == 512 || code == 513 || code == 514 || code == 4096;
    }

    int ioctls = 0;
    size_t lastIoctl = 0;
};

}  // namespace ite_test
