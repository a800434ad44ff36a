// Helpers shared by the library's sources: traces, error records, work
// buffers, byte order and sector I/O with overflow checks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/byte_order.h"
#include "core/api/log.h"
#include "core/api/memory.h"
#include "core/api/result.h"
#include "core/api/rwblock.h"
#include "core/guid_text.h"

namespace fdisk {

inline constexpr const char* kSrcDl = "fdisk/src/dl";
inline constexpr const char* kSrcGptItem = "fdisk/src/gpt/gptitem";

// Layout and table traces: mask 8, indent 4.
inline constexpr uint32_t kTraceMask = 8;
inline constexpr int32_t kTraceIndent = 4;

// One formatted line into the log at mask 8; nothing without a log.
void Trace(api::IBaseLog* log, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Records the error where it arises and hands the code back.
// The line is the caller's (gcc and clang fill the default at the call).
api::Result LogError(api::IBaseLog* log, api::Result code, const char* file = kSrcDl,
                     int line = __builtin_LINE());

// A zero-filled block from a memory manager, freed when it goes out of scope.
class MemBuf {
public:
    MemBuf(api::IBaseMemoryManager* mm, size_t size) : m_mm(mm), m_size(size) {
        m_data = size != 0 ? static_cast<uint8_t*>(mm->Malloc(size, api::kMallocZero)) : nullptr;
    }
    ~MemBuf() { Reset(); }
    MemBuf(const MemBuf&) = delete;
    MemBuf& operator=(const MemBuf&) = delete;

    uint8_t* get() const { return m_data; }
    size_t size() const { return m_size; }
    explicit operator bool() const { return m_data != nullptr; }
    // Hands the block to the caller.
    uint8_t* release() {
        uint8_t* p = m_data;
        m_data = nullptr;
        return p;
    }
    void Reset() {
        if (m_data != nullptr) {
            m_mm->Free(m_data);
            m_data = nullptr;
        }
    }

private:
    api::IBaseMemoryManager* m_mm;
    uint8_t* m_data;
    size_t m_size;
};

using base::LoadBe16;
using base::LoadBe32;
using base::LoadLe16;
using base::LoadLe32;
using base::LoadLe64;
using base::StoreBe16;
using base::StoreBe32;
using base::StoreLe16;
using base::StoreLe32;
using base::StoreLe64;

// GUIDs as they lie on disk: three little-endian fields, then eight bytes.
using base::LoadGuid;
using base::StoreGuid;

// Lower-case GUID text for traces.
struct GuidText {
    explicit GuidText(const core::GUID& g);
    char text[40];
};

// Byte offset of an LBA; false when it does not fit in 63 bits.
inline bool LbaToOffset(uint64_t lba, uint32_t shift, uint64_t* offset) {
    if (lba > (uint64_t{INT64_MAX} >> shift)) {
        return false;
    }
    *offset = lba << shift;
    return true;
}

// Reads or writes `length` bytes at an LBA; an LBA beyond 63 bits fails with
// kErrRead/kErrWrite before the device is asked.
api::Result ReadAt(api::IDeviceRWBlock* device, uint64_t lba, uint32_t shift, void* buffer,
                   size_t length);
api::Result WriteAt(api::IDeviceRWBlock* device, uint64_t lba, uint32_t shift, const void* buffer,
                    size_t length);

// The disk description from device control 513.
api::Result QueryDiskInfo(api::IDeviceRWBlock* device, api::DISK_INFORMATION* info);
// The caller's disk description when given, else the device's (a failure is logged).
api::Result DiskOf(api::IDeviceRWBlock* device, api::IBaseLog* log,
                   const api::DISK_INFORMATION* info, api::DISK_INFORMATION* disk);

// A new unique identifier: device control 512, else the system's random
// source as a version-4 UUID. Never all zero.
void NewUniqueId(api::IDeviceRWBlock* device, core::GUID* out);

// Sends control 519 so that the platform re-reads the partitions.
void NotifyTableWritten(api::IDeviceRWBlock* device, api::IBaseLog* log,
                        const api::DISK_INFORMATION& info);

}  // namespace fdisk
