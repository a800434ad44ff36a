// A block device over a POSIX file for tests and benchmarks that compare
// with tools working on the same file. A growing device (a dump, an
// archive) takes the file's size and follows its writes; a fixed one
// refuses requests past its end. Writes after the first `writeLimit` that
// landed fail, which cuts the device after the k-th write; reads and writes
// touching chosen ranges fail as a bad disk's would.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/api/rwblock.h"

namespace testing_dev {

class FileDevice : public api::IDeviceRWBlock {
public:
    struct Range {
        uint64_t offset, length;
    };
    struct Options {
        uint32_t sector = 512;
        // Opened for reading only, and every write refused.
        bool readOnly = false;
        // Made (empty) when missing; otherwise ok() tells whether it opened.
        bool create = true;
        bool grow = false;
        // Not 0: the file is made anew, sparse, of this many bytes.
        uint64_t size = 0;
    };

    // Opens (creating) `path`; the device owns the descriptor.
    FileDevice(const std::string& path, bool grow)
        : FileDevice(path, Options{512, false, true, grow}) {}
    FileDevice(const std::string& path, const Options& options)
        : fd(::open(path.c_str(),
                    (options.readOnly ? O_RDONLY : O_RDWR) | (options.create ? O_CREAT : 0) |
                        (options.size != 0 ? O_CREAT | O_TRUNC : 0),
                    0600)),
          grow(options.grow),
          sector(options.sector),
          readOnly(options.readOnly),
          m_owns(true) {
        if (fd >= 0 && options.size != 0 && ::ftruncate(fd, off_t(options.size)) != 0) {
            ::close(fd);
            fd = -1;
        }
        Measure();
    }
    // Over a descriptor the caller keeps.
    FileDevice(int descriptor, bool grow) : fd(descriptor), grow(grow), m_owns(false) { Measure(); }
    virtual ~FileDevice() {
        if (m_owns && fd >= 0) {
            ::close(fd);
        }
    }
    FileDevice(const FileDevice&) = delete;
    FileDevice& operator=(const FileDevice&) = delete;

    bool ok() const { return fd >= 0; }

    bool IsReadOnly() const override { return readOnly; }
    uint32_t GetSectorSize() const override { return sector; }
    uint64_t GetNumberOfBytes() const override { return size; }
    api::Result DiscardRange(const uint64_t& offset, const uint64_t& length) override {
        ++discardCalls;
        if (!supportsDiscard) {
            return api::kErrNotSupported;
        }
        discards.push_back({offset, length});
        return api::kOk;
    }
    api::Result ReadBytes(const uint64_t& offset, void* buffer, size_t length,
                          uint32_t flags) override {
        ++reads;
        if (buffer == nullptr) {
            // A verify read fails where a read would.
            if ((flags & api::kRwVerify) != 0 && Touches(failReads, offset, length)) {
                return api::kErrRead;
            }
            return (flags & (api::kRwPrefetch | api::kRwVerify)) != 0 ? api::kOk : api::kErrInvalid;
        }
        if (offset > size || length > size - offset || Touches(failReads, offset, length)) {
            return api::kErrRead;
        }
        for (size_t done = 0; done < length;) {
            const ssize_t n = ::pread(fd, static_cast<uint8_t*>(buffer) + done, length - done,
                                      off_t(offset + done));
            if (n <= 0) {
                return api::kErrRead;
            }
            done += size_t(n);
        }
        return api::kOk;
    }
    // A null buffer or kRwZero writes zeros.
    api::Result WriteBytes(const uint64_t& offset, const void* buffer, size_t length,
                           uint32_t flags) override {
        ++writeCalls;
        if (readOnly) {
            return api::kErrReadOnly;
        }
        if (writes >= writeLimit || (!grow && (offset > size || length > size - offset)) ||
            Touches(failWrites, offset, length)) {
            return api::kErrWrite;
        }
        std::vector<uint8_t> zeros;
        const auto* from = static_cast<const uint8_t*>(buffer);
        if (from == nullptr || (flags & api::kRwZero) != 0) {
            zeros.assign(length, 0);
            from = zeros.data();
        }
        for (size_t done = 0; done < length;) {
            const ssize_t n = ::pwrite(fd, from + done, length - done, off_t(offset + done));
            if (n <= 0) {
                return api::kErrWrite;
            }
            done += size_t(n);
        }
        if (offset + length > size) {
            size = offset + length;
        }
        ++writes;
        return api::kOk;
    }
    api::Result Flush(uint32_t) override {
        ++flushes;
        return api::kOk;
    }
    // RWIOCTL_COPY_RANGE (copy_file_range) when supportsCopy: one write,
    // under the same limits and failing ranges as WriteBytes.
    api::Result IoControl(size_t code, const void* in, size_t inLength, void*, size_t,
                          size_t* returned) override {
        if (returned != nullptr) {
            *returned = 0;
        }
        if (code != api::RWIOCTL_COPY_RANGE || !supportsCopy || in == nullptr ||
            inLength < sizeof(api::RW_COPY_RANGE)) {
            return api::kErrNotSupported;
        }
        api::RW_COPY_RANGE range;
        std::memcpy(&range, in, sizeof range);
        ++writeCalls;
        if (readOnly) {
            return api::kErrReadOnly;
        }
        if (range.from > size || range.length > size - range.from ||
            Touches(failReads, range.from, range.length)) {
            return api::kErrRead;
        }
        if (writes >= writeLimit || range.to > size || range.length > size - range.to ||
            Touches(failWrites, range.to, range.length)) {
            return api::kErrWrite;
        }
        loff_t from = loff_t(range.from), to = loff_t(range.to);
        for (uint64_t left = range.length; left != 0;) {
            const ssize_t n = ::copy_file_range(fd, &from, fd, &to, size_t(left), 0);
            if (n <= 0) {
                return api::kErrWrite;
            }
            left -= uint64_t(n);
        }
        ++writes;
        ++copies;
        return api::kOk;
    }
    api::Result Close() override { return api::kOk; }
    void Destroy() override {}

    int fd;
    bool grow;
    uint32_t sector = 512;
    bool readOnly = false;
    uint64_t size = 0;  // may be set below the file's size to cut the device
    uint64_t reads = 0;
    uint64_t writes = 0;      // writes that landed
    uint64_t writeCalls = 0;  // every write asked for, refused ones too
    uint64_t writeLimit = ~uint64_t{0};
    uint64_t flushes = 0;
    // Reads and writes touching these ranges fail.
    std::vector<Range> failReads;
    std::vector<Range> failWrites;
    bool supportsDiscard = false;
    std::vector<Range> discards;  // every discard taken
    uint64_t discardCalls = 0;    // every discard asked for, refused ones too
    bool supportsCopy = false;
    uint64_t copies = 0;  // RWIOCTL_COPY_RANGE calls that landed

private:
    static bool Touches(const std::vector<Range>& ranges, uint64_t offset, uint64_t length) {
        for (const Range& r : ranges) {
            if (offset < r.offset + r.length && r.offset < offset + length) {
                return true;
            }
        }
        return false;
    }
    void Measure() {
        struct stat st = {};
        size = fd >= 0 && ::fstat(fd, &st) == 0 ? uint64_t(st.st_size) : 0;
    }
    bool m_owns;
};

}  // namespace testing_dev
