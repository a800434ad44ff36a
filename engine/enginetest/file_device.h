// A block device over a POSIX file for tests and benchmarks that compare
// with tools working on the same file. A growing device (a dump, an
// archive) takes the file's size and follows its writes; a fixed one
// refuses requests past its end. Writes after the first `writeLimit` fail,
// which cuts the device after the k-th write.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "core/api/rwblock.h"

namespace testing_dev {

class FileDevice final : public api::IDeviceRWBlock {
public:
    // Opens (creating) `path`; the device owns the descriptor.
    FileDevice(const std::string& path, bool grow)
        : fd(::open(path.c_str(), O_RDWR | O_CREAT, 0600)), grow(grow), owns_(true) {
        Measure();
    }
    // Over a descriptor the caller keeps.
    FileDevice(int descriptor, bool grow) : fd(descriptor), grow(grow), owns_(false) { Measure(); }
    ~FileDevice() {
        if (owns_ && fd >= 0) {
            ::close(fd);
        }
    }
    FileDevice(const FileDevice&) = delete;
    FileDevice& operator=(const FileDevice&) = delete;

    bool IsReadOnly() const override { return false; }
    uint32_t GetSectorSize() const override { return sector; }
    uint64_t GetNumberOfBytes() const override { return size; }
    api::Result DiscardRange(const uint64_t&, const uint64_t&) override {
        return api::kErrNotSupported;
    }
    api::Result ReadBytes(const uint64_t& offset, void* buffer, size_t length, uint32_t) override {
        ++reads;
        if (buffer == nullptr || offset > size || length > size - offset) {
            return api::kErrRead;
        }
        return ::pread(fd, buffer, length, off_t(offset)) == ssize_t(length) ? api::kOk
                                                                             : api::kErrRead;
    }
    api::Result WriteBytes(const uint64_t& offset, const void* buffer, size_t length,
                           uint32_t) override {
        if (writes++ >= writeLimit || buffer == nullptr ||
            (!grow && (offset > size || length > size - offset))) {
            return api::kErrWrite;
        }
        if (::pwrite(fd, buffer, length, off_t(offset)) != ssize_t(length)) {
            return api::kErrWrite;
        }
        if (offset + length > size) {
            size = offset + length;
        }
        return api::kOk;
    }
    api::Result Flush(uint32_t) override { return api::kOk; }
    api::Result IoControl(size_t, const void*, size_t, void*, size_t, size_t*) override {
        return api::kErrNotSupported;
    }
    api::Result Close() override { return api::kOk; }
    void Destroy() override {}

    int fd;
    bool grow;
    uint32_t sector = 512;
    uint64_t size = 0;
    int64_t reads = 0;
    int64_t writes = 0;
    int64_t writeLimit = INT64_MAX;

private:
    void Measure() {
        struct stat st = {};
        size = fd >= 0 && ::fstat(fd, &st) == 0 ? uint64_t(st.st_size) : 0;
    }
    bool owns_;
};

}  // namespace testing_dev
