/*
 * Carries the common steps beneath the partition-table readers and writers: log output, sector
 * I/O, the disk description and new identifiers. ReadAt and WriteAt turn an LBA into a byte offset
 * and reach the device only when the range can be expressed. Nothing is kept between calls; the
 * device and log passed in carry all state.
 */
#include "fdisk/fdisk_private.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <unistd.h>

#include "fdisk/guid_text.h"

namespace fdisk {

void Trace(api::IBaseLog* log, const char* format, ...) {
    if (log == nullptr || !log->CanTrace(kTraceMask)) {
        return;
    }
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    log->Trace(kTraceMask, kTraceIndent, "%s", text);
}

api::Result LogError(api::IBaseLog* log, api::Result code, const char* file, int line) {
    if (log != nullptr) {
        log->Error(int32_t(code), file, uint64_t(line));
    }
    return code;
}

GuidText::GuidText(const core::GUID& g) {
    Guid2String(&g, text, sizeof text, 0);
}

api::Result ReadAt(api::IDeviceRWBlock* device, uint64_t lba, uint32_t shift, void* buffer,
                   size_t length) {
    uint64_t offset = 0;
    // LbaToOffset bounds the start, and the second test catches a length that would wrap the end
    // past 64 bits. With shift 9 the largest LBA accepted is 2^54 - 1.
    if (!LbaToOffset(lba, shift, &offset) || offset + length < offset) {
        return api::kErrRead;
    }
    return device->ReadBytes(offset, buffer, length, 0);
}

api::Result WriteAt(api::IDeviceRWBlock* device, uint64_t lba, uint32_t shift, const void* buffer,
                    size_t length) {
    uint64_t offset = 0;
    if (!LbaToOffset(lba, shift, &offset) || offset + length < offset) {
        return api::kErrWrite;
    }
    return device->WriteBytes(offset, buffer, length, 0);
}

api::Result FlushWrites(api::IDeviceRWBlock* device) {
    const api::Result rc = device->Flush(0);
    return rc == api::kErrNotSupported ? api::kOk : rc;
}

api::Result QueryDiskInfo(api::IDeviceRWBlock* device, api::DISK_INFORMATION* info) {
    std::memset(info, 0, sizeof *info);
    size_t returned = 0;
    return device->IoControl(api::RWIOCTL_GET_DISK_INFO, nullptr, 0, info, sizeof *info, &returned);
}

api::Result DiskOf(api::IDeviceRWBlock* device, api::IBaseLog* log,
                   const api::DISK_INFORMATION* info, api::DISK_INFORMATION* disk) {
    if (info != nullptr) {
        *disk = *info;
        return api::kOk;
    }
    api::Result rc = QueryDiskInfo(device, disk);
    return rc != api::kOk ? LogError(log, rc) : api::kOk;
}

void NewUniqueId(api::IDeviceRWBlock* device, core::GUID* out) {
    uint8_t bytes[16] = {};
    size_t returned = 0;
    // A short answer counts as a failure even if the control succeeds, since all 16 bytes are
    // needed.
    bool ok =
        device != nullptr &&
        device->IoControl(api::RWIOCTL_NEW_GUID, nullptr, 0, bytes, sizeof bytes, &returned) == 0 &&
        returned >= sizeof bytes;
    bool zero = true;
    for (uint8_t b : bytes) {
        zero = zero && b == 0;
    }
    if (!ok || zero) {
        // Version 4, variant 1: what a random UUID is expected to carry.
        if (getentropy(bytes, sizeof bytes) != 0) {
            std::memset(bytes, 0, sizeof bytes);
        }
        // The third GUID field lies little-endian in bytes 6 and 7, so the version nibble is the
        // high half of byte 7: 0xB7 becomes 0x47.
        bytes[7] = uint8_t((bytes[7] & 0x0F) | 0x40);
        bytes[8] = uint8_t((bytes[8] & 0x3F) | 0x80);
        bytes[0] |= 1;  // never all zero, even from a broken source
    }
    LoadGuid(bytes, out);
}

void NotifyTableWritten(api::IDeviceRWBlock* device, api::IBaseLog* log,
                        const api::DISK_INFORMATION& info) {
    size_t returned = 0;
    // A refusal is only traced; the caller gets no result to act on.
    if (device->IoControl(api::RWIOCTL_UPDATE_DISK, nullptr, 0, nullptr, 0, &returned) != 0) {
        Trace(log, "Unable to update disk %d properties.", int(info.diskNumber));
    }
}

}  // namespace fdisk
