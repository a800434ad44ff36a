// The block device ("RW block") every disk, partition window, file, image
// and wrapper is seen through. Addressing is in bytes; a transfer moves all
// of its length or fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "core/api/result.h"

namespace api {

// Transfer flags.
inline constexpr uint32_t kRwVerify = 0x20000000;    // read: check the sectors, move nothing
inline constexpr uint32_t kRwPrefetch = 0x40000000;  // read: warm a cache, move nothing
inline constexpr uint32_t kRwZero = 0x80000000;      // write: zeros over the range

// Control codes.
enum RwIoctl : size_t {
    RWIOCTL_SET_BADBLOCKS = 1,
    RWIOCTL_GET_FREE_SPACE = 2,
    RWIOCTL_IMAGE_CONTROL = 3,
    RWIOCTL_IS_CACHED = 9,
    RWIOCTL_SET_RW_MODE = 290,
    RWIOCTL_NEW_GUID = 512,
    RWIOCTL_GET_DISK_INFO = 513,
    RWIOCTL_GET_DRIVE_LAYOUT = 514,
    RWIOCTL_SET_DRIVE_LAYOUT_EX = 517,
    RWIOCTL_GROW_PARTITION = 518,
    RWIOCTL_UPDATE_DISK = 519,
    RWIOCTL_GET_DRIVE_PARAMS = 4096,
    // Copies bytes inside the device without a round trip through the
    // caller's memory (in: RW_COPY_RANGE). A device without it answers
    // kErrNotSupported and the caller reads and writes.
    RWIOCTL_COPY_RANGE = 0x10000,
    // The host file or device node the device reads and writes directly, and
    // the window of it the device is (out: RW_HOST_OBJECT), so that a child
    // program can be run over the same bytes. A device with a cache of its
    // own between (RWIOCTL_IS_CACHED says so) or over something else
    // answers kErrNotSupported; a window over a device that answers gives
    // the parent's object with its window inside it.
    RWIOCTL_HOST_OBJECT = 0x10E2F,
};

#pragma pack(push, 1)
struct RW_HOST_OBJECT {
    uint64_t offset;  // byte offset of the device's first byte in the host object
    uint64_t length;  // bytes of the device
    char path[4080];  // absolute, NUL-terminated
};
#pragma pack(pop)
static_assert(sizeof(RW_HOST_OBJECT) == 4096);

// The ranges of RWIOCTL_COPY_RANGE: they do not overlap.
struct RW_COPY_RANGE {
    uint64_t from;
    uint64_t to;
    uint64_t length;
};

class IDeviceRWBlock {
public:
    virtual bool IsReadOnly() const = 0;
    virtual uint32_t GetSectorSize() const = 0;
    virtual uint64_t GetNumberOfBytes() const = 0;
    virtual Result DiscardRange(const uint64_t& offset, const uint64_t& length) = 0;
    virtual Result ReadBytes(const uint64_t& offset, void* buffer, size_t length,
                             uint32_t flags) = 0;
    virtual Result WriteBytes(const uint64_t& offset, const void* buffer, size_t length,
                              uint32_t flags) = 0;
    virtual Result Flush(uint32_t flags) = 0;
    virtual Result IoControl(size_t code, const void* in, size_t inLength, void* out,
                             size_t outLength, size_t* returned) = 0;
    virtual Result Close() = 0;
    virtual void Destroy() = 0;

protected:
    ~IDeviceRWBlock() = default;
};

// State a device's CheckInvariant is asked to confirm.
enum _INSTANCE_STATE : int {
    kStateUninitialised = 1,
    kStateInitialised = 2,
};

// The disk information record of RWIOCTL_GET_DISK_INFO: a fixed 160-byte
// exchange record, cleared before it is filled.
struct DISK_INFORMATION {
    uint64_t cylinders;
    uint32_t mediaType;  // 12 fixed, 11 removable, 0 unknown
    uint32_t tracksPerCylinder;
    uint32_t sectorsPerTrack;
    uint32_t bytesPerSector;
    uint64_t totalSectors;
    uint32_t diskNumber;
    uint8_t reserved36[4];
    char description[40];
    uint8_t reserved80[48];
    char serial[20];
    uint8_t flags;  // bit 0 removable or external, bit 2 write-protected
    uint8_t reserved149[11];
};
static_assert(sizeof(DISK_INFORMATION) == 160);
static_assert(offsetof(DISK_INFORMATION, mediaType) == 8);
static_assert(offsetof(DISK_INFORMATION, totalSectors) == 24);
static_assert(offsetof(DISK_INFORMATION, diskNumber) == 32);
static_assert(offsetof(DISK_INFORMATION, description) == 40);
static_assert(offsetof(DISK_INFORMATION, serial) == 128);
static_assert(offsetof(DISK_INFORMATION, flags) == 148);

inline constexpr uint8_t kDiskInfoRemovable = 0x01;
inline constexpr uint8_t kDiskInfoWriteProtected = 0x04;

// Geometry for devices without a real one (LBA assist).
inline void LbaAssistGeometry(uint64_t totalSectors, DISK_INFORMATION& info) {
    info.sectorsPerTrack = 63;
    for (uint32_t heads : {4u, 8u, 16u, 32u, 64u, 128u}) {
        if (totalSectors / (uint64_t{heads} * 63) <= 1024) {
            info.tracksPerCylinder = heads;
            info.cylinders = totalSectors / (uint64_t{heads} * 63);
            return;
        }
    }
    info.tracksPerCylinder = 255;
    info.cylinders = totalSectors / 16065;
}

// Forwarding base of the wrapping devices. Destroy() destroys the inner
// device, not the wrapper, which belongs to whoever embeds it.
class CRWBlockA : public IDeviceRWBlock {
public:
    explicit CRWBlockA(IDeviceRWBlock* inner = nullptr) : m_pInner(inner) {}

    bool IsReadOnly() const override { return m_pInner ? m_pInner->IsReadOnly() : true; }
    uint32_t GetSectorSize() const override { return m_pInner ? m_pInner->GetSectorSize() : 1; }
    uint64_t GetNumberOfBytes() const override {
        return m_pInner ? m_pInner->GetNumberOfBytes() : 1;
    }
    Result DiscardRange(const uint64_t& offset, const uint64_t& length) override {
        return m_pInner ? m_pInner->DiscardRange(offset, length) : kErrInvalid;
    }
    Result ReadBytes(const uint64_t& offset, void* buffer, size_t length, uint32_t flags) override {
        return m_pInner ? m_pInner->ReadBytes(offset, buffer, length, flags) : kErrInvalid;
    }
    Result WriteBytes(const uint64_t& offset, const void* buffer, size_t length,
                      uint32_t flags) override {
        return m_pInner ? m_pInner->WriteBytes(offset, buffer, length, flags) : kErrInvalid;
    }
    Result Flush(uint32_t flags) override {
        return m_pInner ? m_pInner->Flush(flags) : kErrInvalid;
    }
    Result IoControl(size_t code, const void* in, size_t inLength, void* out, size_t outLength,
                     size_t* returned) override {
        return m_pInner ? m_pInner->IoControl(code, in, inLength, out, outLength, returned)
                        : kErrInvalid;
    }
    Result Close() override { return m_pInner ? m_pInner->Close() : kErrInvalid; }
    void Destroy() override {
        if (m_pInner != nullptr) {
            m_pInner->Destroy();
            m_pInner = nullptr;
        }
    }

    IDeviceRWBlock* GetInner() const { return m_pInner; }
    void SetInner(IDeviceRWBlock* inner) { m_pInner = inner; }

protected:
    ~CRWBlockA() = default;

    IDeviceRWBlock* m_pInner;
};

}  // namespace api
