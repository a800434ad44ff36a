// A window over a disk's block device: a partition, a slice or the whole
// disk seen as a device of its own.
#pragma once

#include <cstdint>

#include "fdisk/fdisk_tree.h"
#include "fdisk/item.h"

namespace fdisk {

inline constexpr const char* kSrcPartRw = "fdisk/src/part/prtrw";

class CPartRWBlock final : public api::IDeviceRWBlock, public CMemObject {
public:
    CPartRWBlock(api::IBaseMemoryManager* mm, api::IBaseLog* log, api::IDeviceRWBlock* device,
                 uint64_t start, uint64_t length, bool readOnly);
    ~CPartRWBlock();

    bool IsReadOnly() const override { return m_readOnly != 0; }
    uint32_t GetSectorSize() const override { return m_sectorSize; }
    uint64_t GetNumberOfBytes() const override { return m_length; }
    api::Result DiscardRange(const uint64_t& offset, const uint64_t& length) override;
    api::Result ReadBytes(const uint64_t& offset, void* buffer, size_t length,
                          uint32_t flags) override;
    api::Result WriteBytes(const uint64_t& offset, const void* buffer, size_t length,
                           uint32_t flags) override;
    api::Result Flush(uint32_t flags) override;
    api::Result IoControl(size_t code, const void* in, size_t inLength, void* out, size_t outLength,
                          size_t* returned) override;
    api::Result Close() override;
    void Destroy() override;

    void SetReadWriteMode(bool readOnly) { m_readOnly = readOnly || m_pinned != 0 ? 1 : 0; }
    // Read-only for good: the read-write control can no longer lift it.
    void PinReadOnly() { m_readOnly = m_pinned = 1; }

private:
    bool Inside(uint64_t offset, size_t length) const {
        return offset <= m_length && length <= m_length - offset;
    }

    api::IBaseMemoryManager* m_mm;
    api::IBaseLog* m_log;
    api::IDeviceRWBlock* m_device;
    uint32_t m_deviceSectorSize;
    uint32_t m_sectorSize;
    uint8_t m_readOnly;
    uint8_t m_pinned = 0;
    uint64_t m_start;
    uint64_t m_length;
};

// A window that stays read-only whatever the caller asks of it later: over
// a range that the disk's own tables share.
api::Result CreatePinnedPartRWBlock(api::IDeviceRWBlock* device, api::IBaseMemoryManager* mm,
                                    api::IBaseLog* log, uint64_t start, uint64_t length,
                                    api::IDeviceRWBlock** out);

}  // namespace fdisk
