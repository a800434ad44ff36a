// A block device over a host file (sparse where nothing was written), for
// tests whose data must be checked by tools outside the code under test.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "core/api/rwblock.h"

namespace testing_dev {

class FileDevice final : public api::IDeviceRWBlock {
public:
    // Opens `path` for reading and writing; `ok()` tells whether it worked.
    explicit FileDevice(const std::string& path, uint32_t sectorSize = 512)
        : sector(sectorSize), fd(::open(path.c_str(), O_RDWR)) {
        struct stat st = {};
        if (fd >= 0 && ::fstat(fd, &st) == 0) {
            size = static_cast<uint64_t>(st.st_size);
        }
    }
    ~FileDevice() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    FileDevice(const FileDevice&) = delete;
    FileDevice& operator=(const FileDevice&) = delete;

    bool ok() const { return fd >= 0; }

    bool IsReadOnly() const override { return readOnly; }
    uint32_t GetSectorSize() const override { return sector; }
    uint64_t GetNumberOfBytes() const override { return size; }
    api::Result DiscardRange(const uint64_t&, const uint64_t&) override {
        ++discards;
        return api::kOk;
    }
    api::Result ReadBytes(const uint64_t& offset, void* buffer, size_t length, uint32_t) override {
        ++reads;
        if (buffer == nullptr || offset > size || length > size - offset) {
            return api::kErrRead;
        }
        return ::pread(fd, buffer, length, static_cast<off_t>(offset)) ==
                       static_cast<ssize_t>(length)
                   ? api::kOk
                   : api::kErrRead;
    }
    api::Result WriteBytes(const uint64_t& offset, const void* buffer, size_t length,
                           uint32_t) override {
        ++writes;
        if (readOnly) {
            return api::kErrReadOnly;
        }
        if (buffer == nullptr || offset > size || length > size - offset) {
            return api::kErrWrite;
        }
        return ::pwrite(fd, buffer, length, static_cast<off_t>(offset)) ==
                       static_cast<ssize_t>(length)
                   ? api::kOk
                   : api::kErrWrite;
    }
    api::Result Flush(uint32_t) override { return api::kOk; }
    // Every control is answered; one that is not a query stamps the first
    // sector, as a device that writes a layout of its own would.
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
    api::Result Close() override { return api::kOk; }
    void Destroy() override {}

    static bool queries(size_t code) {
        return code == 9 || code == 512 || code == 513 || code == 514 || code == 4096;
    }

    uint32_t sector;
    int fd;
    uint64_t size = 0;
    bool readOnly = false;
    int reads = 0;
    int writes = 0;
    int discards = 0;
    int ioctls = 0;
    size_t lastIoctl = 0;
};

}  // namespace testing_dev
