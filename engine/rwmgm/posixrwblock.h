// A whole disk as a block device, through the module's platform services.
#pragma once

#include "core/api/interface.h"
#include "core/api/log.h"
#include "core/api/memory.h"
#include "core/api/rwblock.h"
#include "core/api/string.h"
#include "platform_mac.h"

namespace rwmgm {

// The destructor is private, so an instance lives on the heap and ends with Destroy(). One Init
// has to succeed before use; until then the sector size and byte count are 0 and transfers return
// kErrInvalid.
class PosixRWBlock final : public api::IDeviceRWBlock, public api::CMemBased<PosixRWBlock> {
public:
    PosixRWBlock(api::IMemoryManager* mm, api::IInterface* registry);

    // The disk "/dev/disk<n>", or the disk a device path names.
    Result Init(uint32_t diskNumber, uint32_t options);
    Result Init(const char* path, uint32_t options);

    bool IsReadOnly() const override { return m_readOnly; }
    uint32_t GetSectorSize() const override { return m_info.bytesPerSector; }
    uint64_t GetNumberOfBytes() const override { return m_size; }
    Result DiscardRange(const uint64_t&, const uint64_t&) override { return api::kErrNotSupported; }
    Result ReadBytes(const uint64_t& offset, void* buffer, size_t length, uint32_t flags) override;
    Result WriteBytes(const uint64_t& offset, const void* buffer, size_t length,
                      uint32_t flags) override;
    // This class holds back no written data, and the call does not go down to the disk.
    Result Flush(uint32_t) override { return api::kOk; }
    Result IoControl(size_t code, const void* in, size_t inLength, void* out, size_t outLength,
                     size_t* returned) override;
    Result Close() override;
    void Destroy() override;

private:
    ~PosixRWBlock();
    Result Open(uint32_t options);
    bool InRange(uint64_t offset, size_t length) const {
        // Subtracting avoids the wrap that offset + length could have, and the first test keeps
        // the difference from going below zero. With a size of 1000, offset 900 and length 200
        // fail because 200 > 100.
        return offset <= m_size && length <= m_size - offset;
    }

    api::ILog* m_pLog;  // one reference held
    // Borrowed from the registry; no reference is taken.
    api::IStringManager* m_pStrings;
    PlatformServices* m_pServices = nullptr;  // owned
    bool m_readOnly = false;
    uint64_t m_size = 0;
    api::DISK_INFORMATION m_info = {};
    PlatformServices::Device* m_pDevice = nullptr;  // owned
};

}  // namespace rwmgm
