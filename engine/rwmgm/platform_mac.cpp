/*
 * Finds a whole disk by its BSD name in the IORegistry, records its size and geometry, and moves
 * bytes to and from its raw node. CreateDeviceFromPath builds a Device record and test-opens it;
 * open then attaches a Handle whose function pointers belong to the back-end that gave the
 * descriptor, and pread, pwrite and close go through those pointers. Init has to come first, since
 * creating, opening and transferring fail without the block it allocates. Device records are freed
 * through DestroyDeviceHandle, so they have to go before the services object does.
 */
#include "platform_mac.h"

#include <cerrno>
#include <cstring>

#include "dev/dev.h"
#include "iokit/iokit.h"
#include "log_error.h"
#include "tarvex.h"

namespace rwmgm {
namespace {

constexpr char kSource[] = "platform_mac";
// Longest name looked up in the registry: "disk" and five more characters. Anything after that is
// cut off.
constexpr size_t kBsdNameLength = 9;

// These wrappers have the exact signatures of the Handle pointers, so open can choose between them
// and the tarvex routines in one expression.
ssize_t PosixRead(int fd, void* buffer, size_t length, off_t offset) {
    return plat::pread(fd, buffer, length, offset);
}
ssize_t PosixWrite(int fd, const void* buffer, size_t length, off_t offset) {
    return plat::pwrite(fd, buffer, length, offset);
}
int PosixClose(int fd) {
    return plat::close(fd);
}

// An IORegistry property found on the entry or one of its ancestors; the
// caller releases it.
plat::CFTypeRef Search(plat::io_registry_entry_t entry, const char* key) {
    plat::CFStringRef name =
        plat::CFStringCreateWithCString(nullptr, key, plat::kCFStringEncodingUTF8);
    plat::CFTypeRef value = plat::IORegistryEntrySearchCFProperty(
        entry, plat::kIOServicePlane, name, nullptr,
        plat::kIORegistryIterateRecursively | plat::kIORegistryIterateParents);
    plat::CFRelease(name);
    return value;
}

// False when the property is absent or not a boolean; *out is then untouched, so callers preset it
// with their default.
bool ReadBool(plat::io_registry_entry_t entry, const char* key, bool* out) {
    plat::CFTypeRef value = Search(entry, key);
    if (value == nullptr) {
        return false;
    }
    bool ok = plat::CFGetTypeID(value) == plat::CFBooleanGetTypeID();
    if (ok) {
        *out = plat::CFBooleanGetValue(static_cast<plat::CFBooleanRef>(value)) != 0;
    }
    plat::CFRelease(value);
    return ok;
}

// The number is read as a signed 64-bit value, and a negative one is refused rather than turned
// into a huge unsigned size. On false, *out keeps the caller's preset.
bool ReadNumber64(plat::io_registry_entry_t entry, const char* key, uint64_t* out) {
    plat::CFTypeRef value = Search(entry, key);
    if (value == nullptr) {
        return false;
    }
    int64_t n = 0;
    bool ok = plat::CFGetTypeID(value) == plat::CFNumberGetTypeID() &&
              plat::CFNumberGetValue(static_cast<plat::CFNumberRef>(value),
                                     plat::kCFNumberSInt64Type, &n) != 0 &&
              n >= 0;
    if (ok) {
        *out = static_cast<uint64_t>(n);
    }
    plat::CFRelease(value);
    return ok;
}

// Whether a string property (searched, or inside a searched dictionary)
// equals `want`.
bool StringIs(plat::io_registry_entry_t entry, const char* dictionary, const char* key,
              const char* want) {
    // With a dictionary name, the search is for the dictionary, and the key is then looked up
    // inside it.
    plat::CFTypeRef value = Search(entry, dictionary != nullptr ? dictionary : key);
    if (value == nullptr) {
        return false;
    }
    plat::CFTypeRef text = value;
    if (dictionary != nullptr) {
        text = nullptr;
        if (plat::CFGetTypeID(value) == plat::CFDictionaryGetTypeID()) {
            plat::CFStringRef name =
                plat::CFStringCreateWithCString(nullptr, key, plat::kCFStringEncodingUTF8);
            // The dictionary keeps ownership of the string it returns, so only `value` is
            // released, and not before the comparison is finished.
            text = plat::CFDictionaryGetValue(static_cast<plat::CFDictionaryRef>(value), name);
            plat::CFRelease(name);
        }
    }
    bool same = false;
    if (text != nullptr && plat::CFGetTypeID(text) == plat::CFStringGetTypeID()) {
        // A property that needs more than 64 bytes with its terminator fails to convert and counts
        // as not equal.
        char buffer[64];
        same = plat::CFStringGetCString(static_cast<plat::CFStringRef>(text), buffer,
                                        sizeof(buffer), plat::kCFStringEncodingUTF8) != 0 &&
               std::strcmp(buffer, want) == 0;
    }
    plat::CFRelease(value);
    return same;
}

void FillDiskInfo(plat::io_registry_entry_t entry, api::DISK_INFORMATION* info) {
    std::memset(info, 0, sizeof(*info));
    uint64_t blockSize = 0;
    // Zero would break the division below and a larger value would not fit the 32-bit field, so
    // both fall back to 512, as does a missing property.
    if (!ReadNumber64(entry, kIOMediaPreferredBlockSizeKey, &blockSize) || blockSize == 0 ||
        blockSize > 0xFFFFFFFFu) {
        blockSize = 512;
    }
    info->bytesPerSector = static_cast<uint32_t>(blockSize);
    uint64_t size = 0;
    ReadNumber64(entry, kIOMediaSizeKey, &size);
    // Whole sectors only: 1,000,000 bytes at 512 give 1953 sectors, and the last 64 bytes are
    // dropped. A missing size gives 0 sectors.
    info->totalSectors = size / blockSize;
    bool removable = false;
    ReadBool(entry, kIOMediaRemovableKey, &removable);
    // Either sign is enough: a disk with fixed media still gets the removable flag when its
    // interconnect location reads "External".
    if (removable || StringIs(entry, kIOPropertyProtocolCharacteristicsKey,
                              kIOPropertyPhysicalInterconnectLocationKey, "External")) {
        info->mediaType = 11;
        info->flags |= api::kDiskInfoRemovable;
    }
    bool writable = true;
    // Write protection needs a property that was read and is false; a missing one leaves the disk
    // described as writable.
    if (ReadBool(entry, kIOMediaWritableKey, &writable) && !writable) {
        info->flags |= api::kDiskInfoWriteProtected;
    }
    uint64_t unit = 0;
    if (ReadNumber64(entry, kIOBSDUnitKey, &unit)) {
        info->diskNumber = static_cast<uint32_t>(unit);
    }
    FillGeometry(info->totalSectors, info);
}

}  // namespace

// Picks heads and cylinders for a fixed 63 sectors per track, starting from 4 heads (4 * 63 = 252
// sectors per cylinder). For 1,000,000 sectors, 3968 cylinders at 4 heads become 1984 at 8 and
// then 992 at 16, where the loop stops.
void FillGeometry(uint64_t totalSectors, api::DISK_INFORMATION* info) {
    uint32_t heads = 4;
    uint64_t cylinders = totalSectors / 252;
    // 258300 is 252 * 1025, the first size whose cylinder count passes 1024 at 4 heads. Smaller
    // disks keep 4 heads.
    if (totalSectors >= 258300) {
        uint64_t before;
        do {
            before = cylinders;
            heads *= 2;
            cylinders /= 2;
        } while (before >= 2050 && heads < 256);
        // 256 heads are brought down to 255, and the cylinders are counted afresh from 255 * 63 =
        // 16065 sectors each. A disk of 1,953,525,168 sectors ends up with 121601 cylinders.
        if (heads >= 256) {
            heads = 255;
            cylinders = totalSectors / 16065;
        }
    }
    info->tracksPerCylinder = heads;
    info->cylinders = cylinders;
    info->sectorsPerTrack = 63;
}

PlatformServices::~PlatformServices() {
    if (m_pImp != nullptr) {
        m_pMemMgr->Free(m_pImp);
    }
}

Result PlatformServices::Init(api::ILog* log) {
    // A repeated call succeeds without effect, so the log given the first time stays in use.
    if (m_pImp != nullptr) {
        return api::kOk;
    }
    m_pImp = static_cast<PlatformServicesImp*>(
        m_pMemMgr->Malloc(sizeof(PlatformServicesImp), uint32_t{0}));
    if (m_pImp == nullptr) {
        return api::kErrNoMemory;
    }
    m_pImp->memoryManager = m_pMemMgr;
    m_pImp->log = log;
    return api::kOk;
}

Result PlatformServices::CreateDeviceFromDiskNumber(uint32_t disk, Device** out) {
    char path[32];
    std::snprintf(path, sizeof(path), "/dev/disk%u", disk);
    return CreateDeviceFromPath(path, out);
}

Result PlatformServices::CreateDeviceFromPath(const char* path, Device** out) {
    if (m_pImp == nullptr || path == nullptr || out == nullptr) {
        return api::kErrInvalid;
    }
    *out = nullptr;
    api::ILog* log = m_pImp->log;
    const char* tail = std::strstr(path, "disk");
    // The 7 bytes are "/dev/r" and the terminator, so the raw path built from the tail further
    // down fits its 256-byte field without being cut.
    if (tail == nullptr || std::strlen(tail) + 7 > kNameSize) {
        return LogError(log, api::kErrInvalid, kSource, __LINE__,
                        "invalid device path, should be \"/dev/diskNsM\", actual: %s", path);
    }
    // The BSD name is the device name from "disk" on, so that the raw node
    // ("/dev/rdisk2") names the same entry as the block node.
    char bsd[kBsdNameLength + 1] = {};
    // strncpy adds no terminator when it fills the whole count; the extra zeroed byte of the array
    // supplies it.
    std::strncpy(bsd, tail, kBsdNameLength);
    // The lookup consumes the matching dictionary, so only the returned entry is left to release.
    plat::io_service_t entry = plat::IOServiceGetMatchingService(
        plat::kIOMainPortDefault, plat::IOBSDNameMatching(plat::kIOMainPortDefault, 0, bsd));
    // An unknown disk is traced and not logged as an error. Nothing has been allocated yet, so
    // returning directly leaks nothing.
    if (entry == 0) {
        if (log != nullptr) {
            log->Trace(kTraceMask, kTraceIndent, "%s:%d: DiskN=%s not found in io registry",
                       kSource, __LINE__, bsd);
        }
        return api::kErrInvalid;
    }
    bool whole = false;
    Result r = api::kOk;
    if (!ReadBool(entry, kIOMediaWholeKey, &whole)) {
        r = LogError(log, api::kErrFailed, kSource, __LINE__, "check disk %s is whole error", bsd);
    } else {
        bool optical = StringIs(entry, nullptr, "Type", "CD-ROM") ||
                       StringIs(entry, nullptr, "Type", "CD-R") ||
                       StringIs(entry, nullptr, "Type", "CD-RW");
        // A partition such as "disk2s1" has its own registry entry but is not whole, so it is
        // refused here, as is optical media.
        if (!whole || optical) {
            r = LogError(log, api::kErrInvalid, kSource, __LINE__,
                         "disk %s is not suitable (is optical or is not whole)", bsd);
        }
    }
    Device* device = nullptr;
    if (r == api::kOk) {
        device = static_cast<Device*>(m_pMemMgr->Malloc(sizeof(Device), api::kMallocZero));
        if (device == nullptr) {
            r = LogError(log, api::kErrNoMemory, kSource, __LINE__);
        }
    }
    if (r == api::kOk) {
        std::memset(device, 0, sizeof(*device));
        device->memoryManager = m_pMemMgr;
        device->log = log;
        device->whole = 1;
        FillDiskInfo(entry, &device->info);
        // Both "/dev/disk2" and "/dev/rdisk2" have the tail "disk2", so either one gives the raw
        // path "/dev/rdisk2" and the name "disk2".
        std::snprintf(device->rawPath, kNameSize, "/dev/r%s", tail);
        std::snprintf(device->name, kNameSize, "%s", tail);
        r = open(device, true);
        if (r != api::kOk) {
            // errno is copied first, because the logging and freeing that follow may change it.
            int error = errno;
            LogError(log, r, kSource, __LINE__, "DiskN=%s could not be opened (error: %d (%s))",
                     device->name, error, std::strerror(error));
            m_pMemMgr->Free(device);
            device = nullptr;
        } else {
            close(device);
        }
    }
    // Each path after a successful lookup comes through here, so the entry is released once, and
    // *out is null unless the result is kOk.
    plat::IOObjectRelease(entry);
    *out = device;
    return r;
}

Result PlatformServices::open(Device* device, bool readOnly) {
    if (m_pImp == nullptr || device == nullptr) {
        return LogError(m_pImp != nullptr ? m_pImp->log : nullptr, api::kErrInvalid, kSource,
                        __LINE__, "Invalid device handle.");
    }
    api::ILog* log = m_pImp->log;
    // A second open would overwrite the handle and lose the first descriptor.
    if (device->handle != nullptr) {
        return LogError(log, api::kErrCannotOpen, kSource, __LINE__, "Device already opened.");
    }
    // Without O_NONBLOCK a lock held elsewhere would make the open wait
    // for as long as it is held.
    int flags = readOnly ? O_RDONLY : O_RDWR | plat::O_SHLOCK | O_NONBLOCK;
    // O_CLOEXEC keeps the descriptor from being inherited by programs this process starts. The
    // lock flags above belong to the read-write branch alone, since "|" binds tighter than "?:".
    int fd = plat::open(device->rawPath, flags | O_CLOEXEC);
    bool kext = false;
    if (fd < 0) {
        int error = errno;
        // The extension is tried only after the plain open has failed, and it takes the BSD name
        // instead of the raw path.
        if (tarvex_kext_available()) {
            fd = tarvex_open(device->name, readOnly ? 0 : 1);
            kext = fd >= 0;
        }
        if (fd < 0) {
            // The caller reports errno, so the reason of the plain open is put back over whatever
            // the extension calls left there.
            errno = error;
            return api::kErrCannotOpen;
        }
    }
    auto* handle = static_cast<Handle*>(m_pMemMgr->Malloc(sizeof(Handle), uint32_t{0}));
    if (handle == nullptr) {
        // No record will hold the descriptor, so it is closed here, by the back-end that opened
        // it.
        kext ? tarvex_close(fd) : plat::close(fd);
        return api::kErrNoMemory;
    }
    handle->fd = fd;
    handle->reserved = 0;
    // All three routines must come from the same back-end as the descriptor; `kext` is true only
    // when tarvex_open supplied it.
    handle->read = kext ? tarvex_read : PosixRead;
    handle->write = kext ? tarvex_write : PosixWrite;
    handle->close = kext ? tarvex_close : PosixClose;
    device->handle = handle;
    if (log != nullptr) {
        log->Trace(kTraceMask, kTraceIndent, "Device \"%s\" successfully opened with %s",
                   device->name, kext ? "tarvex" : "posix");
    }
    return api::kOk;
}

Result PlatformServices::close(Device* device) {
    if (m_pImp == nullptr) {
        return api::kErrInvalid;
    }
    if (device == nullptr || device->handle == nullptr) {
        return static_cast<Result>(-1);
    }
    int rc = device->handle->close(device->handle->fd);
    // The handle is dropped only after a successful close. After a failure the device still counts
    // as open, and the back-end's own return value is passed on as the result.
    if (rc == 0) {
        m_pMemMgr->Free(device->handle);
        device->handle = nullptr;
    }
    return static_cast<Result>(rc);
}

ssize_t PlatformServices::pread(Device* device, void* buffer, size_t length, uint64_t offset) {
    if (m_pImp == nullptr || device == nullptr || device->handle == nullptr) {
        errno = EBADF;
        return -1;
    }
    size_t done = 0;
    while (done < length) {
        ssize_t n = device->handle->read(device->handle->fd, static_cast<uint8_t*>(buffer) + done,
                                         length - done, static_cast<off_t>(offset + done));
        // A result of 0 ends the transfer with the bytes moved so far, so a caller has to compare
        // the count with the length. An error gives -1 even if earlier rounds moved data.
        if (n <= 0) {
            return n < 0 ? -1 : static_cast<ssize_t>(done);
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

ssize_t PlatformServices::pwrite(Device* device, const void* buffer, size_t length,
                                 uint64_t offset) {
    if (m_pImp == nullptr || device == nullptr || device->handle == nullptr) {
        errno = EBADF;
        return -1;
    }
    size_t done = 0;
    while (done < length) {
        // Each round continues where the last one stopped: after 1024 of 4096 bytes, the next asks
        // for 3072 at offset + 1024. When -1 is returned, earlier rounds may already have changed
        // the disk.
        ssize_t n =
            device->handle->write(device->handle->fd, static_cast<const uint8_t*>(buffer) + done,
                                  length - done, static_cast<off_t>(offset + done));
        if (n <= 0) {
            return n < 0 ? -1 : static_cast<ssize_t>(done);
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

Result PlatformServices::GetDeviceInfo(Device* device, bool* whole, api::DISK_INFORMATION* info) {
    if (m_pImp == nullptr) {
        return api::kErrInvalid;
    }
    if (device == nullptr) {
        return LogError(m_pImp->log, api::kErrInvalid, kSource, __LINE__, "Invalid device handle.");
    }
    if (whole != nullptr) {
        *whole = device->whole != 0;
    }
    if (info != nullptr) {
        // Only the first kInfoSize bytes come from the record; the rest of the caller's structure
        // is zero. Either output pointer may be null.
        std::memset(info, 0, sizeof(*info));
        std::memcpy(info, &device->info, kInfoSize);
    }
    return api::kOk;
}

// The text lives inside the device record and must not be used after DestroyDeviceHandle.
const char* PlatformServices::GetDeviceName(Device* device) const {
    return device != nullptr ? device->name : "";
}

void PlatformServices::DestroyDeviceHandle(Device* device) {
    if (device == nullptr) {
        return;
    }
    if (device->handle != nullptr) {
        LogError(device->log, api::kErrFailed, kSource, __LINE__,
                 "Device %s is not properly closed.", device->name);
        if (device->handle->fd != -1) {
            // The result is not looked at: the record is freed next, so no later attempt to close
            // could be made.
            device->handle->close(device->handle->fd);
        }
        m_pMemMgr->Free(device->handle);
        device->handle = nullptr;
    }
    m_pMemMgr->Free(device);
}

}  // namespace rwmgm
