// The in-memory device of the fdisk fuzzers: the disk controls the library
// asks for, and writes that can be made to fail from a given one on.
#pragma once

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "core/api/rwblock.h"
#include "fdisk/fdisk.h"

namespace fdisk_fuzz {

// Each device owns its own copy of the disk, so a harness can run one edit on two devices and
// compare them. Results are taken straight from the public bytes and writes.
class FuzzDevice : public api::IDeviceRWBlock {
public:
    FuzzDevice(const uint8_t* data, size_t size, uint32_t sectorSize, uint32_t media)
        : bytes(data, data + size), m_sectorSize(sectorSize), m_media(media) {}
    FuzzDevice(std::vector<uint8_t> data, uint32_t sectorSize, uint32_t media)
        : bytes(std::move(data)), m_sectorSize(sectorSize), m_media(media) {}
    bool IsReadOnly() const override { return false; }
    uint32_t GetSectorSize() const override { return m_sectorSize; }
    uint64_t GetNumberOfBytes() const override { return bytes.size(); }
    api::Result DiscardRange(const uint64_t&, const uint64_t&) override {
        return api::kErrNotSupported;
    }
    api::Result ReadBytes(const uint64_t& offset, void* buffer, size_t length, uint32_t) override {
        // Testing offset first keeps the subtraction from wrapping: with 1024 bytes, offset 1000
        // and length 100, 100 > 24 is refused.
        if (offset > bytes.size() || length > bytes.size() - offset) {
            return api::kErrRead;
        }
        std::memcpy(buffer, bytes.data() + offset, length);
        return api::kOk;
    }
    api::Result WriteBytes(const uint64_t& offset, const void* buffer, size_t length,
                           uint32_t) override {
        // With failFrom 2, writes 0 and 1 land and all later ones are refused whole, leaving bytes
        // untouched.
        if (failFrom >= 0 && writes >= failFrom) {
            // Refused writes count too, so a zero count proves that no write was even attempted.
            ++writes;
            return api::kErrWrite;
        }
        ++writes;
        if (offset > bytes.size() || length > bytes.size() - offset) {
            return api::kErrWrite;
        }
        std::memcpy(bytes.data() + offset, buffer, length);
        return api::kOk;
    }
    api::Result Flush(uint32_t) override { return api::kOk; }
    api::Result IoControl(size_t code, const void*, size_t, void* out, size_t outLength,
                          size_t* returned) override {
        *returned = 0;
        if (code == api::RWIOCTL_GET_DISK_INFO && outLength >= sizeof(api::DISK_INFORMATION)) {
            api::DISK_INFORMATION info{};
            info.bytesPerSector = m_sectorSize;
            // A trailing partial sector is dropped here, though GetNumberOfBytes still includes
            // it.
            info.totalSectors = bytes.size() / m_sectorSize;
            info.mediaType = m_media;
            info.tracksPerCylinder = 255;
            info.sectorsPerTrack = 63;
            // Rounds down: 16384 sectors / 16065 gives 1 cylinder.
            info.cylinders = info.totalSectors / (255 * 63);
            std::memcpy(out, &info, sizeof info);
            *returned = sizeof info;
            return api::kOk;
        }
        if (code == api::RWIOCTL_NEW_GUID && outLength >= 16) {
            // A fixed value keeps runs repeatable: random ids would make the same edit on two
            // devices read back as different layouts.
            std::memset(out, 0x5A, 16);
            *returned = 16;
            return api::kOk;
        }
        return code == api::RWIOCTL_UPDATE_DISK ? api::kOk : api::kErrNotSupported;
    }
    api::Result Close() override { return api::kOk; }
    // Nothing to free, as the harnesses hold their devices as local variables.
    void Destroy() override {}

    std::vector<uint8_t> bytes;
    int writes = 0;
    // A negative value turns failures off; 0 refuses every write.
    int failFrom = -1;  // writes from this one (counting from 0) fail

private:
    uint32_t m_sectorSize;
    uint32_t m_media;
};

}  // namespace fdisk_fuzz
