// The partitioning manager: a copy of the caller's device array and the
// item tree built over it.
#pragma once

#include <cstdint>

#include "fdisk/computer_item.h"

namespace fdisk {

extern const char s_szFDiskVersion[];
inline constexpr uint32_t kFDiskVersion = 0x00030002;

class CFDiskManager final : public IFDiskManager, public CMemObject {
public:
    explicit CFDiskManager(api::IBaseMemoryManager* mm) : m_mm(mm) {}
    ~CFDiskManager();

    api::Result Init(api::IBaseLog* log, api::IDeviceRWBlock** devices, uint32_t count);

    uint32_t AddRef() override;
    uint32_t Release() override;
    uint32_t GetRef() override;
    api::Result Refresh() override;
    IFDiskItem* GetRootItem() override;
    uint32_t GetFDiskVersion() override;
    api::IDeviceRWBlock* GetDiskRW(uint32_t index) override;
    api::Result GetDiskInfo(uint32_t index, api::DISK_INFORMATION* info) override;
    api::Result GetFDiskExtents(uint32_t diskIndex, FDISK_EXTENTS* extents, uint64_t size) override;

    uint32_t DeviceCount() const { return m_count; }

private:
    void ReleaseTree();

    api::IBaseMemoryManager* m_mm;
    api::IBaseLog* m_log = nullptr;
    uint32_t m_ref = 1;
    CComputerItem* m_root = nullptr;
    api::IDeviceRWBlock** m_devices = nullptr;
    uint32_t m_count = 0;
};

}  // namespace fdisk
