// The module's own platform services for whole disks: finding a disk in the
// IORegistry, describing it, and opening its raw device, through the tarvex
// kernel extension when macOS refuses the plain open.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "core/api/log.h"
#include "core/api/memory.h"
#include "core/api/rwblock.h"

namespace rwmgm {

using api::Result;

class PlatformServices : public api::CMemBased<PlatformServices> {
public:
    // An open device: its descriptor and the routines of the back-end that
    // opened it. Every transfer and the close go through them.
    struct Handle {
        int fd;
        int reserved;
        ssize_t (*read)(int fd, void* buffer, size_t length, off_t offset);
        ssize_t (*write)(int fd, const void* buffer, size_t length, off_t offset);
        int (*close)(int fd);
    };
    static_assert(sizeof(Handle) == 32);

    static constexpr size_t kNameSize = 256;
    // Bytes of the disk information the device keeps.
    static constexpr size_t kInfoSize = 156;

    struct Device {
        api::IMemoryManager* memoryManager;
        api::ILog* log;
        api::DISK_INFORMATION info;  // the first kInfoSize bytes are filled
        Handle* handle;              // null while closed
        char name[kNameSize];        // "disk2"
        char rawPath[kNameSize];     // "/dev/rdisk2"
        uint8_t whole;
    };

    explicit PlatformServices(api::IMemoryManager* mm) : api::CMemBased<PlatformServices>(mm) {}
    ~PlatformServices();
    PlatformServices(const PlatformServices&) = delete;
    PlatformServices& operator=(const PlatformServices&) = delete;

    Result Init(api::ILog* log);
    Result CreateDeviceFromDiskNumber(uint32_t disk, Device** out);
    // A whole, non-optical disk named by a path containing "disk"; opened
    // once read-only as a test, then closed again.
    Result CreateDeviceFromPath(const char* path, Device** out);
    // Read-only opens take no lock; read-write opens a shared lock, failing
    // at once (not waiting) while another process holds it exclusively.
    Result open(Device* device, bool readOnly);
    Result close(Device* device);
    // Bytes moved, or -1 (errno set). Short transfers are continued, so any
    // length a size_t holds is served whole.
    ssize_t pread(Device* device, void* buffer, size_t length, uint64_t offset);
    ssize_t pwrite(Device* device, const void* buffer, size_t length, uint64_t offset);
    Result GetDeviceInfo(Device* device, bool* whole, api::DISK_INFORMATION* info);
    const char* GetDeviceName(Device* device) const;
    // Closes a device left open (and says so) and frees the record.
    void DestroyDeviceHandle(Device* device);

private:
    struct PlatformServicesImp {
        api::IMemoryManager* memoryManager;
        api::ILog* log;
    };

    PlatformServicesImp* m_pImp = nullptr;
};

// LBA-assist description of a disk from its IORegistry entry properties;
// exposed for the geometry rule's tests.
void FillGeometry(uint64_t totalSectors, api::DISK_INFORMATION* info);

}  // namespace rwmgm
