// A partition's volume mounted through the file-system library for the
// length of a scope.
#pragma once

#include "core/api/result_codes.h"
#include "stub1/part.h"
#include "vozd/src/manager/vozd_api.h"

class MountedVolume {
public:
    MountedVolume(CPartition* partition, bool writable) : m_partition(partition) {
        m_block = writable ? partition->GetVolumeRWBlock(0, 1) : partition->GetVolumeRWBlock(1, 0);
        if (m_block != nullptr && VOZDOpenVolume(m_block, &m_mounted) != api::kOk) {
            m_mounted = nullptr;
        }
    }
    ~MountedVolume() {
        if (m_mounted != nullptr) {
            VOZDCloseVolume(m_mounted);
        }
        if (m_block != nullptr) {
            m_partition->ReleaseVolumeRWBlock();
        }
    }
    MountedVolume(const MountedVolume&) = delete;
    MountedVolume& operator=(const MountedVolume&) = delete;

    // The volume's block, mounted or not; null when the partition gave none.
    api::IDeviceRWBlock* Block() const { return m_block; }
    bool Mounted() const { return m_mounted != nullptr; }
    // The block only when the volume mounted.
    api::IDeviceRWBlock* MountedBlock() const { return m_mounted != nullptr ? m_block : nullptr; }

private:
    CPartition* m_partition;
    api::IDeviceRWBlock* m_block = nullptr;
    VOZD::CVOZD* m_mounted = nullptr;
};
