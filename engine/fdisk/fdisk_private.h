// The partitioning library's private header, for its own sources only: the
// internal readers and writers behind the exported entry points of fdisk.h,
// and the helpers they share (traces, error records, work buffers, byte
// order and sector I/O with overflow checks).
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/byte_order.h"
#include "core/api/log.h"
#include "core/api/memory.h"
#include "core/api/result.h"
#include "core/api/rwblock.h"
#include "core/guid_text.h"
#include "fdisk/drive_layout.h"
#include "fdisk/fdisk.h"

namespace fdisk {

// The 440-byte real-mode boot program (mbr/mbr_boot.S, assembled at build time).
extern const uint8_t s_MbrBootCode[440];

// --- internal readers ---

api::Result GetDriveLayoutInt(api::IDeviceRWBlock* device, api::IBaseMemoryManager* mm,
                              api::IBaseLog* log, const api::DISK_INFORMATION* info, bool internal,
                              api::DRIVE_LAYOUT_INFORMATION** layout, uint64_t* size);

// With internal set the disk alone is read (the layout pointer may then be
// null to check only); nothing is written.
api::Result GetDriveLayoutExInt(api::IDeviceRWBlock* device, api::IBaseMemoryManager* mm,
                                api::IBaseLog* log, const api::DISK_INFORMATION* info,
                                bool internal, api::DRIVE_LAYOUT_INFORMATION_EX** layout,
                                uint64_t* size);

// Checks the GPT copy whose header lies at `lba`: header (one sector,
// `header` must hold that many bytes) and entry array. On success *entries
// is the array, rounded up to whole sectors, owned by the caller (mm).
api::Result CheckGptTable(uint64_t lba, uint8_t* header, api::IBaseMemoryManager* mm,
                          api::IBaseLog* log, api::IDeviceRWBlock* device, uint32_t shift,
                          uint8_t** entries);

// Writes the other copy of a valid GPT (header and entries as CheckGptTable
// returned them). Refused when that copy would not sit at its standard place
// or would overlap a partition.
api::Result RestoreGptTable(const uint8_t* header, const uint8_t* entries,
                            api::IBaseMemoryManager* mm, api::IBaseLog* log,
                            api::IDeviceRWBlock* device, uint32_t shift);

// The LDM data and metadata partitions of a dynamic GPT disk, as copies
// owned by the caller (mm), or null for a layout that is not GPT.
api::Result LookupLdmPartitions(const api::DRIVE_LAYOUT_INFORMATION_EX* layout,
                                api::IBaseMemoryManager* mm, api::IBaseLog* log,
                                api::PARTITION_INFORMATION_EX** data,
                                api::PARTITION_INFORMATION_EX** metadata);

// --- internal writers ---

api::Result SetDriveLayoutInt(api::IDeviceRWBlock* device, api::IBaseMemoryManager* mm,
                              api::IBaseLog* log, const api::DISK_INFORMATION* info,
                              const api::DRIVE_LAYOUT_INFORMATION* layout);

// Partitions of a GPT layout that carry no unique GUID get a new one here,
// written back into the layout.
api::Result SetDriveLayoutExInt(api::IDeviceRWBlock* device, api::IBaseMemoryManager* mm,
                                api::IBaseLog* log, const api::DISK_INFORMATION* info,
                                api::DRIVE_LAYOUT_INFORMATION_EX* layout);

api::Result WritePartitionTableEx(api::IDeviceRWBlock* device, api::IBaseMemoryManager* mm,
                                  api::IBaseLog* log, const api::DISK_INFORMATION* info,
                                  api::DRIVE_LAYOUT_INFORMATION_EX* layout);

// Fresh schemes: only partition tables are written, never file systems.
api::Result FormatBasicDiskInt(api::IDeviceRWBlock* device, api::IBaseMemoryManager* mm,
                               api::IBaseLog* log, const api::DISK_INFORMATION* info);
api::Result FormatMbrBasicDiskInt(api::IDeviceRWBlock* device, api::IBaseMemoryManager* mm,
                                  api::IBaseLog* log, const api::DISK_INFORMATION* info);
api::Result FormatGptBasicDiskInt(api::IDeviceRWBlock* device, api::IBaseMemoryManager* mm,
                                  api::IBaseLog* log, const api::DISK_INFORMATION* info);
api::Result FormatAptBasicDiskInt(api::IDeviceRWBlock* device, api::IBaseMemoryManager* mm,
                                  api::IBaseLog* log, const api::DISK_INFORMATION* info);
api::Result FormatLdmDiskInt(api::IDeviceRWBlock* device, api::IBaseMemoryManager* mm,
                             api::IBaseLog* log, const api::DISK_INFORMATION* info);

// A new MBR disk signature, never 0.
uint32_t GetNewSignature(api::IDeviceRWBlock* device);

// --- shared helpers ---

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
// Asks the device to put what was written on the medium; a device without
// a cache to flush (kErrNotSupported) has nothing to do.
api::Result FlushWrites(api::IDeviceRWBlock* device);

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
