// The two devices of an in-place restructuring: the old volume seen with its
// swapped-out runs redirected to where they were kept, and a device that
// grows into the free clusters of the new file system.
#pragma once

#include <cstdint>

#include "core/api/log.h"
#include "core/api/memory.h"
#include "core/api/rwblock.h"
#include "vozd/api/run_mapper.h"

namespace ite {

using api::Result;

class CIteBitmap;
class CInPlaceRecord;

// Read-only view of the source; WriteBytes answers kErrNotSupported.
class CSwapRWBlock : public api::CRWBlockA {
public:
    // `swap` may be null: then nothing is ever swapped.
    CSwapRWBlock(api::IDeviceRWBlock* device, api::IMemoryManager* mm, api::ILog* log,
                 api::IDeviceRWBlock* swap);
    virtual ~CSwapRWBlock();

    Result ReadBytes(const uint64_t& offset, void* buffer, size_t length, uint32_t flags) override;
    Result WriteBytes(const uint64_t& offset, const void* buffer, size_t length,
                      uint32_t flags) override;
    void Destroy() override {}

    // Keeps the source sectors [sector, sector + count) that are not kept
    // yet. The record, when set, hears of every new run before it returns.
    Result SwapBlocks(uint64_t& sector, uint64_t count);
    void SetRecord(CInPlaceRecord* record) { m_record = record; }
    // A run kept before (a restart puts the recorded map back).
    Result AddRun(uint64_t sourceSector, uint64_t swapSector, uint64_t count);
    // Whether every sector of [sector, sector + count) is kept.
    bool IsSwapped(uint64_t sector, uint64_t count) const;
    // Flushes the swap device and tells the record of the runs kept since
    // the last time. SwapBlocks does it before it returns unless holdNotes
    // is set (a batch gathers the runs of all its writes first).
    Result Settle();
    bool holdNotes = false;

    api::IDeviceRWBlock* device;
    api::ILog* log;
    api::IMemoryManager* memoryManager;
    api::IDeviceRWBlock* swapDevice;
    uint32_t sectorSize;
    api::CRunMapperT<unsigned long long> runMap;
    uint64_t used = 0;
    // Sectors the swap area may take (0: the swap device's size); past
    // them a swap answers kErrNoRoom before it writes anything.
    uint64_t limit = 0;

private:
    CInPlaceRecord* m_record = nullptr;
    uint64_t* m_pending = nullptr;  // (source, swap, count) of runs not yet told
    uint64_t m_pendingCount = 0;
    uint64_t m_pendingCapacity = 0;
};

// A device over the free clusters of a bitmap, allocated as it is written.
class CFreeRWBlock : public api::CRWBlockA {
public:
    CFreeRWBlock(api::IDeviceRWBlock* device, api::IMemoryManager* mm, uint64_t areaStart,
                 uint64_t clusterBytes, CIteBitmap* bitmap, api::ILog* log);
    virtual ~CFreeRWBlock();

    Result ReadBytes(const uint64_t& offset, void* buffer, size_t length, uint32_t flags) override;
    Result WriteBytes(const uint64_t& offset, const void* buffer, size_t length,
                      uint32_t flags) override;
    void Destroy() override {}

    Result ReadWriteMappedBytes(uint64_t offset, void* buffer, size_t length, uint32_t flags,
                                bool write);
    // Puts back a run taken before (a restart): the next virtual sectors
    // map onto `count` sectors from `deviceSector` (relative to the area).
    Result AddMapped(uint64_t deviceSector, uint64_t count);
    // The first free cluster at or after `from` (bitmapSize when none).
    uint64_t NextFree(uint64_t from) const;

    api::IDeviceRWBlock* device;
    api::ILog* log;
    api::IMemoryManager* memoryManager;
    uint64_t areaStart;
    uint32_t sectorSize;
    uint64_t clusterBytes;
    uint64_t sectorsPerCluster;
    CIteBitmap* bitmap;
    uint64_t nextCluster = 0;
    uint64_t bitmapSize = 0;
    api::CRunMapperT<unsigned long long> runMap;
    uint64_t mapped = 0;
};

}  // namespace ite
