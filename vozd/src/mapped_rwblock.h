// A block device that shows another device through a run list: cluster v
// of this device is the device cluster the list maps v to, and v itself
// where the list holds no mapping, a hole or a mapping onto the same number.
// The defragmenter and the FAT extender read the volume through it as
// though their planned moves were already done.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/api/rwblock.h"
#include "vozd/api/run_mapper.h"

namespace VOZD {

template <class T>
class CMappedRWBlock final : public api::CRWBlockA {
public:
    // Clusters up to 2 GiB keep every device offset within 64 bits.
    static constexpr uint32_t kMaxShift = 31;

    CMappedRWBlock() = default;
    ~CMappedRWBlock() = default;
    CMappedRWBlock(const CMappedRWBlock&) = delete;
    CMappedRWBlock& operator=(const CMappedRWBlock&) = delete;

    // Binds the view; the device and the run list stay the caller's. A null
    // run list shows the device unmapped.
    api::Result Init(api::IDeviceRWBlock* device, const api::CRunMapperT<T>* runs,
                     uint32_t clusterShift);

    // The device cluster holding vcn and how many clusters from it (at most
    // count) lie contiguous on the device.
    bool GetMapped(T vcn, T count, T* cluster, T* length) const;

    // Moves bytes through the run list, piece by contiguous piece; a piece
    // keeps the byte's place inside its cluster, so requests need not be
    // cluster-aligned. The flags go to the device with every piece.
    api::Result ReadWriteMapped(uint64_t offset, void* buffer, size_t bytes, bool write,
                                uint32_t flags = 0);

    api::Result ReadBytes(const uint64_t& offset, void* buffer, size_t length,
                          uint32_t flags) override {
        return ReadWriteMapped(offset, buffer, length, false, flags);
    }
    api::Result WriteBytes(const uint64_t& offset, const void* buffer, size_t length,
                           uint32_t flags) override {
        return ReadWriteMapped(offset, const_cast<void*>(buffer), length, true, flags);
    }
    // The view owns neither the device nor the list: it only lets go of them.
    void Destroy() override {
        m_pInner = nullptr;
        m_pRuns = nullptr;
    }

private:
    void* m_pReserved = nullptr;
    const api::CRunMapperT<T>* m_pRuns = nullptr;
    uint32_t m_shift = 0;
};

extern template class CMappedRWBlock<unsigned int>;

}  // namespace VOZD
