/*
 * Presents a whole disk as a byte-addressed block device on top of PlatformServices. Both Init
 * forms create the services, find the disk and go on to Open, which opens it and keeps its
 * description and size; reads and writes are checked against that size before they go down. An
 * Init that fails cleans up nothing itself, so Destroy is still needed to free the device record,
 * the services and the object.
 */
#include "posixrwblock.h"

#include <cerrno>
#include <cstring>

#include "log_error.h"
#include "rwblock_manager.h"

namespace rwmgm {
namespace {

constexpr char kSource[] = "posixrwblock";
// Zeros are written from a buffer of at most this size.
constexpr size_t kZeroChunk = 1 << 20;

}  // namespace

// The registry must not be null. The log may be missing, and when present it gets a reference that
// the destructor gives back.
PosixRWBlock::PosixRWBlock(api::IMemoryManager* mm, api::IInterface* registry)
    : api::CMemBased<PosixRWBlock>(mm),
      m_pLog(registry->Query<api::ILog>(api::kSvcLog)),
      m_pStrings(registry->Query<api::IStringManager>(api::kSvcStringManager)) {
    if (m_pLog != nullptr) {
        m_pLog->AddRef();
    }
}

PosixRWBlock::~PosixRWBlock() {
    if (m_pLog != nullptr) {
        m_pLog->Release();
    }
}

Result PosixRWBlock::Init(uint32_t diskNumber, uint32_t options) {
    m_pServices = api::MemNew<PlatformServices>(m_pMemMgr, m_pMemMgr);
    Result r = m_pServices != nullptr ? m_pServices->Init(m_pLog) : api::kErrNoMemory;
    if (r == api::kOk) {
        r = m_pServices->CreateDeviceFromDiskNumber(diskNumber, &m_pDevice);
    }
    if (r != api::kOk) {
        if (m_pLog != nullptr) {
            // A missing disk number is only traced here, while the path form below logs the same
            // failure as an error.
            m_pLog->Trace(kTraceMask, kTraceIndent, "DiskN=%d not found (error: 0x%08x)",
                          static_cast<int>(diskNumber), r);
        }
        return r;
    }
    return Open(options);
}

Result PosixRWBlock::Init(const char* path, uint32_t options) {
    m_pServices = api::MemNew<PlatformServices>(m_pMemMgr, m_pMemMgr);
    Result r = m_pServices != nullptr ? m_pServices->Init(m_pLog) : api::kErrNoMemory;
    if (r == api::kOk) {
        r = m_pServices->CreateDeviceFromPath(path, &m_pDevice);
    }
    if (r != api::kOk) {
        return LogError(m_pLog, r, kSource, __LINE__, "Device=%s not found", path);
    }
    return Open(options);
}

Result PosixRWBlock::Open(uint32_t options) {
    const char* name = m_pServices->GetDeviceName(m_pDevice);
    if (m_pLog != nullptr) {
        m_pLog->Trace(kTraceMask, kTraceIndent, "Open rw-block for device:\"%s\"", name);
    }
    m_readOnly = (options & kOptReadOnly) != 0;
    Result r = m_pServices->open(m_pDevice, m_readOnly);
    if (r != api::kOk) {
        // Copied before the logging call can change it.
        int error = errno;
        return LogError(m_pLog, r, kSource, __LINE__, "Can't open \"%s\" ( linux error: %s )", name,
                        std::strerror(error));
    }
    bool whole = false;
    r = m_pServices->GetDeviceInfo(m_pDevice, &whole, &m_info);
    if (r != api::kOk) {
        return LogError(m_pLog, r, kSource, __LINE__, "Can't get \"%s\" device info", name);
    }
    // The sector size is widened first, so the product is computed in 64 bits: 4096 * 1,048,576
    // would already overflow 32.
    m_size = uint64_t{m_info.bytesPerSector} * m_info.totalSectors;
    return api::kOk;
}

Result PosixRWBlock::ReadBytes(const uint64_t& offset, void* buffer, size_t length,
                               uint32_t flags) {
    // Prefetch asks for no data, and there is no cache here to fill, so it succeeds before the
    // device, buffer or range is looked at.
    if ((flags & api::kRwPrefetch) != 0) {
        return api::kOk;
    }
    if (m_pDevice == nullptr || m_pDevice->handle == nullptr) {
        return api::kErrInvalid;
    }
    // An empty read succeeds whatever the buffer or offset, as long as the device is open.
    if (length == 0) {
        return api::kOk;
    }
    if (buffer == nullptr) {
        return LogError(m_pLog, api::kErrInvalid, kSource, __LINE__);
    }
    if (!InRange(offset, length)) {
        return LogError(m_pLog, api::kErrInvalid, kSource, __LINE__);
    }
    ssize_t n = m_pServices->pread(m_pDevice, buffer, length, offset);
    // A short count is an error too. The buffer may then be partly filled.
    if (n < 0 || static_cast<size_t>(n) != length) {
        return LogError(m_pLog, api::kErrRead, kSource, __LINE__,
                        "Read error: offset: 0x%llx Num: 0x%zx.",
                        static_cast<unsigned long long>(offset), length);
    }
    return api::kOk;
}

Result PosixRWBlock::WriteBytes(const uint64_t& offset, const void* buffer, size_t length,
                                uint32_t flags) {
    if (m_pDevice == nullptr || m_pDevice->handle == nullptr) {
        return api::kErrInvalid;
    }
    if (length == 0) {
        return api::kOk;
    }
    const bool zero = (flags & api::kRwZero) != 0;
    // The two modes exclude each other: zeroing requires a null buffer, and a normal write
    // requires a real one.
    if (zero ? buffer != nullptr : buffer == nullptr) {
        return LogError(m_pLog, api::kErrInvalid, kSource, __LINE__);
    }
    // Checked after the empty-length case, so writing nothing to a read-only device still returns
    // kOk.
    if (m_readOnly) {
        return api::kErrReadOnly;
    }
    if (!InRange(offset, length)) {
        return LogError(m_pLog, api::kErrInvalid, kSource, __LINE__);
    }
    if (!zero) {
        ssize_t n = m_pServices->pwrite(m_pDevice, buffer, length, offset);
        if (n < 0 || static_cast<size_t>(n) != length) {
            return LogError(m_pLog, api::kErrWrite, kSource, __LINE__,
                            "Write error: offset: 0x%llx Num: 0x%zx.",
                            static_cast<unsigned long long>(offset), length);
        }
        return api::kOk;
    }
    // One zeroed buffer is written repeatedly, which bounds the memory used. A length of 2.5 MiB
    // goes out as 1 MiB, 1 MiB and 0.5 MiB.
    size_t chunk = length < kZeroChunk ? length : kZeroChunk;
    void* zeros = m_pMemMgr->Malloc(chunk, api::kMallocZero);
    if (zeros == nullptr) {
        return api::kErrNoMemory;
    }
    std::memset(zeros, 0, chunk);
    Result r = api::kOk;
    for (size_t done = 0; done < length && r == api::kOk;) {
        size_t n = length - done < chunk ? length - done : chunk;
        ssize_t put = m_pServices->pwrite(m_pDevice, zeros, n, offset + done);
        // The first failed chunk ends the loop, and the chunks before it stay zeroed on the disk.
        if (put < 0 || static_cast<size_t>(put) != n) {
            r = LogError(m_pLog, api::kErrWrite, kSource, __LINE__,
                         "Write error: offset: 0x%llx Num: 0x%zx.",
                         static_cast<unsigned long long>(offset + done), n);
        }
        done += n;
    }
    m_pMemMgr->Free(zeros);
    return r;
}

Result PosixRWBlock::IoControl(size_t code, const void*, size_t, void* out, size_t outLength,
                               size_t* returned) {
    if (code == api::RWIOCTL_IS_CACHED) {
        // One byte is enough for the answer, which is 0, and `returned` is left alone.
        if (out == nullptr || outLength == 0) {
            return api::kErrInvalid;
        }
        *static_cast<uint8_t*>(out) = 0;
        return api::kOk;
    }
    if (code == api::RWIOCTL_GET_DISK_INFO) {
        if (out == nullptr) {
            return api::kErrInvalid;
        }
        if (outLength < sizeof(api::DISK_INFORMATION)) {
            return api::kErrBufferTooSmall;
        }
        // Built in a local structure so that the bytes past kInfoSize reach the caller as zeros.
        api::DISK_INFORMATION info = {};
        std::memcpy(&info, &m_info, PlatformServices::kInfoSize);
        std::memcpy(out, &info, sizeof(info));
        if (returned != nullptr) {
            *returned = sizeof(info);
        }
        return api::kOk;
    }
    return api::kErrNotSupported;
}

Result PosixRWBlock::Close() {
    Result r = api::kOk;
    // Closing twice is harmless, because a closed device has no handle. The record stays, so the
    // sector size and byte count can still be asked for, while reads and writes return
    // kErrInvalid.
    if (m_pDevice != nullptr && m_pDevice->handle != nullptr) {
        r = m_pServices->close(m_pDevice);
    }
    return r;
}

void PosixRWBlock::Destroy() {
    // Closing first keeps DestroyDeviceHandle from logging the device as left open. The services
    // must outlive the record, since they free it, and they accept a null device after a failed
    // Init.
    Close();
    if (m_pServices != nullptr) {
        m_pServices->DestroyDeviceHandle(m_pDevice);
        m_pDevice = nullptr;
        delete m_pServices;
        m_pServices = nullptr;
    }
    delete this;
}

}  // namespace rwmgm
