// libFuzzer harness: an input is a disk image (its first byte picks the
// sector size and medium); every reader runs over it, the normal readers
// must not write, and a layout read is written back to a copy.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/mem_mgr.h"
#include "fdisk/fdisk.h"
#include "fdisk/fdisk_private.h"

namespace {

class FuzzDevice : public api::IDeviceRWBlock {
public:
    FuzzDevice(const uint8_t* data, size_t size, uint32_t sectorSize, uint32_t media)
        : bytes(data, data + size), m_sectorSize(sectorSize), m_media(media) {}
    bool IsReadOnly() const override { return false; }
    uint32_t GetSectorSize() const override { return m_sectorSize; }
    uint64_t GetNumberOfBytes() const override { return bytes.size(); }
    api::Result DiscardRange(const uint64_t&, const uint64_t&) override {
        return api::kErrNotSupported;
    }
    api::Result ReadBytes(const uint64_t& offset, void* buffer, size_t length, uint32_t) override {
        if (offset > bytes.size() || length > bytes.size() - offset) {
            return api::kErrRead;
        }
        std::memcpy(buffer, bytes.data() + offset, length);
        return api::kOk;
    }
    api::Result WriteBytes(const uint64_t& offset, const void* buffer, size_t length,
                           uint32_t) override {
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
            info.totalSectors = bytes.size() / m_sectorSize;
            info.mediaType = m_media;
            info.tracksPerCylinder = 255;
            info.sectorsPerTrack = 63;
            info.cylinders = info.totalSectors / (255 * 63);
            std::memcpy(out, &info, sizeof info);
            *returned = sizeof info;
            return api::kOk;
        }
        if (code == api::RWIOCTL_NEW_GUID && outLength >= 16) {
            std::memset(out, 0x5A, 16);
            *returned = 16;
            return api::kOk;
        }
        return code == api::RWIOCTL_UPDATE_DISK ? api::kOk : api::kErrNotSupported;
    }
    api::Result Close() override { return api::kOk; }
    void Destroy() override {}

    std::vector<uint8_t> bytes;
    int writes = 0;

private:
    uint32_t m_sectorSize;
    uint32_t m_media;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    static core::TMemMgr* mm = new core::TMemMgr(nullptr, 0);
    const uint32_t sectorSize = (data[0] & 1) != 0 ? 4096 : 512;
    const uint32_t media = (data[0] & 2) != 0 ? 11 : 12;
    FuzzDevice device(data + 1, size - 1, sectorSize, media);

    api::DRIVE_LAYOUT_INFORMATION* classic = nullptr;
    uint64_t classicSize = 0;
    GetDriveLayout(&device, mm, nullptr, &classic, &classicSize);
    api::DRIVE_LAYOUT_INFORMATION_EX* layout = nullptr;
    uint64_t layoutSize = 0;
    api::Result rc = GetDriveLayoutEx(&device, mm, nullptr, &layout, &layoutSize);
    if (device.writes != 0) {
        std::abort();  // a reader wrote
    }
    if (rc == api::kOk && api::DriveLayoutExSize(layout->PartitionCount) > layoutSize) {
        std::abort();
    }
    if (rc == api::kOk) {
        FuzzDevice copy(data + 1, size - 1, sectorSize, media);
        for (uint32_t i = 0; i < layout->PartitionCount; ++i) {
            layout->PartitionEntry[i].RewritePartition = 1;
        }
        SetDriveLayoutEx(&copy, mm, nullptr, layout);
    }
    if (rc == api::kOk && classic != nullptr && classic->PartitionCount != 0) {
        FuzzDevice copy(data + 1, size - 1, sectorSize, media);
        SetDriveLayout(&copy, mm, nullptr, classic);
    }
    GetDriveInternalLayoutEx(&device, mm, nullptr, nullptr, nullptr);
    mm->Free(classic);
    mm->Free(layout);
    return 0;
}
