// The first NTFS defragmenter's cluster remapping. Data standing where a
// file goes is parked in free space; a direct map (cluster number named by
// run lists -> physical cluster holding its data now) and an inverse map
// (physical -> cluster number) keep parked data reachable, and a device
// view reads through the direct map. In the memory pass nothing is read or
// written and the maps are the whole plan. On disk each parked piece is
// handed to OnParked, which writes its owner with the new place before
// anything can be written over the old one; once that is done the maps
// drop the piece, so a cut never leaves data only the maps know of.
#pragma once

#include <cstdint>
#include <vector>

#include "core/api/memory.h"
#include "core/api/result.h"
#include "core/api/rwblock.h"
#include "vozd/api/run_mapper.h"
#include "vozd/src/mapped_rwblock.h"

namespace VOZD {

using api::Result;

class CNtfsDefragRemap {
public:
    using Map = api::CRunMapperT<unsigned int>;
    static constexpr uint32_t kUnmapped = Map::kHole;
    static constexpr uint32_t kMoveBufferBytes = 0x2000000;
    // Kinds of move notice: a read of a source, the write of a target, a
    // piece parked.
    static constexpr uint32_t kNoticeRead = 1;
    static constexpr uint32_t kNoticeWrite = 2;
    static constexpr uint32_t kNoticePark = 3;

    explicit CNtfsDefragRemap(api::IBaseMemoryManager* mm);
    virtual ~CNtfsDefragRemap();
    CNtfsDefragRemap(const CNtfsDefragRemap&) = delete;
    CNtfsDefragRemap& operator=(const CNtfsDefragRemap&) = delete;

    // Binds the raw device, the cluster count and shift; the two move
    // buffers hold bufferBytes each (a piece never exceeds one).
    Result InitRemap(api::IDeviceRWBlock* raw, uint32_t clusters, uint32_t shift,
                     uint32_t bufferBytes = kMoveBufferBytes);
    // Both maps become one unmapped run over every cluster.
    Result ResetMaps();
    // The work cluster bitmap, one bit per physical cluster (LSB first).
    std::vector<uint8_t>& WorkClusters() { return m_work; }
    std::vector<uint8_t>& WorkRecords() { return m_workRecords; }
    const Map& DirectMap() const { return m_direct; }
    const Map& InverseMap() const { return m_inverse; }
    // The volume seen through the direct map.
    api::IDeviceRWBlock* View() { return &m_mapView; }
    uint32_t BufferClusters() const { return m_bufferClusters; }
    uint32_t& AllocationHint() { return m_hint; }

    // Moves the data of count clusters named source.. to target.
    Result MoveClusters(uint32_t source, uint32_t target, uint32_t count, bool memoryPass);
    // Empties the physical range by parking what is there.
    Result CreateAHole(uint32_t start, uint32_t count, bool memoryPass);
    // Parks the data of a used physical range in free space.
    Result MapClusters(uint32_t start, uint32_t count, bool memoryPass);
    // Frees the clusters of runs (vcn, lcn, length), parked pieces included.
    Result FreeMappedClusters(const Map& runs);
    // Rewrites runs to where their parked pieces lie; *changed when any did.
    Result UpdateMappedRun(Map* runs, bool* changed);
    void MarkAllRunsInNewBitmap(const Map& runs, bool free);
    // Clusters the direct map maps elsewhere (parked).
    uint64_t GetMappedCount() const;
    // The place of the data of [c, c + n): *place, for *length clusters.
    Result GetMapped(uint32_t c, uint32_t n, uint32_t* place, uint32_t* length) const;
    // Free space for count clusters in the work bitmap, from the hint
    // (0: the allocation hint) and then from the start; option 1: any free
    // run will do. The allocation hint moves to the end of what is found.
    Result FindWorkFree(uint32_t hint, uint32_t count, uint32_t* start, uint32_t* length,
                        uint32_t option);
    // Where parked data goes; by default FindWorkFree.
    virtual Result LookForFreeSpace(uint32_t hint, uint32_t count, uint32_t* start,
                                    uint32_t* length, uint32_t option);

    bool SaveState();
    void RestoreState();

    bool IsUsed(uint32_t first, uint32_t count) const;
    bool IsFree(uint32_t first, uint32_t count) const;
    void MarkUsed(uint32_t first, uint32_t count, bool used);
    uint64_t FreeClusters() const;

protected:
    // Disk pass: copies the data lying at [a, a + n) to x..; *persisted
    // when its owners were written with the new place (the maps then need
    // not know it). By default a raw copy that OnParked follows.
    virtual Result CopyAside(uint32_t a, uint32_t x, uint32_t n, bool* persisted);
    // Disk pass: copies the data of count clusters named source.. to
    // target, the hole being made; by default a raw copy, then OnMoved.
    virtual Result CopyToTarget(uint32_t source, uint32_t target, uint32_t count);
    // A piece named `cluster`.. was copied to `place` (disk pass). Answers
    // *persisted when its owner now names `place` on disk: the maps then
    // forget it.
    virtual Result OnParked(uint32_t cluster, uint32_t count, uint32_t place, bool* persisted);
    // count clusters named source.. now lie at target (disk pass), before
    // the source is given back.
    virtual Result OnMoved(uint32_t source, uint32_t target, uint32_t count);
    // Before the raw device is written in [first, first + count).
    virtual Result OnBeforeWrite(uint32_t first, uint32_t count);
    virtual void OnNotice(uint32_t kind, uint32_t source, uint32_t destination, uint32_t count);

    api::IDeviceRWBlock* m_raw = nullptr;
    uint32_t m_totalClustersRemap = 0;
    uint32_t m_shiftRemap = 0;

private:
    Result TakeBuffers();
    Result MoveOnce(uint32_t source, uint32_t target, uint32_t count, bool memoryPass);
    Result ReadRaw(uint32_t cluster, uint32_t count, uint8_t* buffer);
    Result WriteRaw(uint32_t cluster, uint32_t count, const uint8_t* buffer);
    uint32_t InverseOf(uint32_t physical, uint32_t count, uint32_t* length) const;

    api::IBaseMemoryManager* m_remapMemory;
    Map m_direct;
    Map m_inverse;
    CMappedRWBlock<unsigned int> m_mapView;
    std::vector<uint8_t> m_work;
    std::vector<uint8_t> m_workRecords;
    std::vector<uint8_t> m_buffer1;
    std::vector<uint8_t> m_buffer2;
    uint32_t m_bufferClusters = 0;
    uint32_t m_hint = 0;

    Map m_savedDirect;
    Map m_savedInverse;
    std::vector<uint8_t> m_savedWork;
    std::vector<uint8_t> m_savedRecords;
    uint32_t m_savedHint = 0;
    bool m_saved = false;
};

}  // namespace VOZD
