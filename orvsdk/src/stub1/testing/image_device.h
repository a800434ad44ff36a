// A disk image file as the block-device layer serves it, with faults a
// test can switch on.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/api/rwblock.h"

namespace {

// A disk image as the block-device layer serves it: geometry and number
// through the device controls, reads that can fail over a range.
class ImageDevice final : public api::IDeviceRWBlock {
public:
    ImageDevice(const std::string& path, uint32_t number, uint32_t sectorSize = 512)
        : m_number(number), m_sectorSize(sectorSize) {
        m_fd = ::open(path.c_str(), O_RDWR);
        struct stat st {};
        if (m_fd >= 0 && fstat(m_fd, &st) == 0) {
            m_size = uint64_t(st.st_size);
        }
    }
    ~ImageDevice() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    bool IsReadOnly() const override { return false; }
    uint32_t GetSectorSize() const override { return m_sectorSize; }
    uint64_t GetNumberOfBytes() const override { return m_size; }
    api::Result DiscardRange(const uint64_t&, const uint64_t&) override {
        return api::kErrNotSupported;
    }
    api::Result ReadBytes(const uint64_t& offset, void* buffer, size_t length, uint32_t) override {
        ++reads;
        if (offset < badTo && offset + length > badFrom) {
            return api::kErrRead;
        }
        if (offset > m_size || length > m_size - offset) {
            return api::kErrRead;
        }
        if (buffer == nullptr) {
            return api::kOk;  // a verification: the range is readable
        }
        return ::pread(m_fd, buffer, length, off_t(offset)) == ssize_t(length) ? api::kOk
                                                                               : api::kErrRead;
    }
    api::Result WriteBytes(const uint64_t& offset, const void* buffer, size_t length,
                           uint32_t) override {
        if (cutAt >= 0 && writes >= cutAt) {
            ::_exit(kCutExitStatus);  // the power goes before this write
        }
        if (writeBudget >= 0 && writes >= writeBudget) {
            return api::kErrWrite;  // the device is cut off
        }
        if (writes++ == failAt) {
            return api::kErrWrite;  // this one write fails, the device goes on
        }
        if (offset > m_size || length > m_size - offset) {
            return api::kErrWrite;
        }
        if (journal != nullptr) {
            journal->push_back("W" + std::to_string(offset / 512));
        }
        return ::pwrite(m_fd, buffer, length, off_t(offset)) == ssize_t(length) ? api::kOk
                                                                                : api::kErrWrite;
    }
    api::Result Flush(uint32_t) override {
        if (journal != nullptr) {
            journal->push_back("F");
        }
        return api::kOk;
    }
    api::Result IoControl(size_t code, const void*, size_t, void* out, size_t outLength,
                          size_t* returned) override {
        if (returned != nullptr) {
            *returned = 0;
        }
        if (code == api::RWIOCTL_GET_DISK_INFO && outLength >= sizeof(api::DISK_INFORMATION)) {
            api::DISK_INFORMATION info{};
            info.bytesPerSector = m_sectorSize;
            info.totalSectors = m_size / m_sectorSize;
            info.mediaType = 12;
            api::LbaAssistGeometry(info.totalSectors, info);
            info.diskNumber = m_number;
            std::memcpy(info.description, "IMAGE DISK", 10);
            std::memcpy(out, &info, sizeof info);
            *returned = sizeof info;
            return api::kOk;
        }
        if (code == api::RWIOCTL_GET_DRIVE_PARAMS && outLength >= 44) {
            uint8_t params[44] = {};
            const uint32_t physical = 4096;
            std::memcpy(params + 36, &physical, 4);
            std::memcpy(out, params, 44);
            *returned = 44;
            return api::kOk;
        }
        if (code == api::RWIOCTL_NEW_GUID && outLength >= 16) {
            std::memset(out, 0x5A, 16);
            *returned = 16;
            return api::kOk;
        }
        return api::kErrNotSupported;
    }
    api::Result Close() override { return api::kOk; }
    void Destroy() override {}

    bool ok() const { return m_fd >= 0; }
    // The process ends at once when it would make write number cutAt + 1
    // (-1: never), as at a power cut; whole writes only.
    static constexpr int kCutExitStatus = 86;
    int cutAt = -1;
    int writes = 0;
    int reads = 0;
    // When set, each write ("W" and its first sector) and flush ("F") in
    // order.
    std::vector<std::string>* journal = nullptr;
    // Writes past this many fail and change nothing; -1 for no limit.
    int writeBudget = -1;
    // The write of this index (from 0) fails and changes nothing; -1 for none.
    int failAt = -1;
    // Reads that touch [badFrom, badTo) bytes fail.
    uint64_t badFrom = 0;
    uint64_t badTo = 0;

private:
    int m_fd = -1;
    uint64_t m_size = 0;
    uint32_t m_number;
    uint32_t m_sectorSize;
};

}  // namespace
