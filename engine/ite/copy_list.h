// The copy list of a file-level copy: chains of clusters to move from the
// source volume to the target volume, sorted by target cluster.
#pragma once

#include <cstdint>

#include "core/api/log.h"
#include "core/api/memory.h"
#include "core/api/result.h"
#include "ite/ftree_records.h"

namespace ite {

// Object flags the copy list reads and writes.
inline constexpr uint16_t kObjCompared = 0x20;          // data to be compared (with 0x100)
inline constexpr uint16_t kObjChanged = 0x40;           // chains were added for it
inline constexpr uint16_t kObjCopyCompressed = 0x1000;  // compressed data copied as stored
inline constexpr uint16_t kObjDataWritten = 0x2000;     // data already written at creation
inline constexpr uint16_t kObjNoCopy = 0x4000;          // never copied

// One range to move. Lengths and offsets are in 512-byte units.
struct SCopyChain {
    SCopyChain* next;
    SCopyChain* prev;
    uint32_t scls;  // kNoCluster: no source, the range is zero-filled
    uint32_t dcls;
    uint32_t len;  // bit 0 unused; bits 1-31: length in 512-byte units
    uint16_t soff;
    uint16_t doff;

    uint64_t Bytes() const { return uint64_t{len >> 1} * 512; }
};
static_assert(sizeof(SCopyChain) == 32);

// Longest chain, so that its length fits the 31 bits.
inline constexpr uint64_t kMaxChainBytes = 0x80000000ull;

class SCopyList {
public:
    static constexpr uint32_t kChainsPerBlock = 8191;
    static constexpr uint32_t kBlockBytes = 8 + kChainsPerBlock * sizeof(SCopyChain);
    static constexpr uint32_t kIndexSize = 2048;
    static_assert(kBlockBytes == 262120);

    SCopyList();
    ~SCopyList();
    SCopyList(const SCopyList&) = delete;
    SCopyList& operator=(const SCopyList&) = delete;

    // Holds a reference on the log, since the list may outlive its tree's.
    void Attach(api::IMemoryManager* mm, api::ILog* newLog);
    Result Init(bool sortBySource, uint64_t srcClsSize, uint64_t dstClsSize, uint32_t srcRes,
                uint32_t dstRes, int64_t sectorShift, uint64_t srcSectors);
    // Volume sizes in clusters that every run must lie within (0: not known).
    void SetBounds(uint64_t srcClusters, uint64_t dstClusters) {
        srcTotalClusters = srcClusters;
        dstTotalClusters = dstClusters;
    }
    void Clear();
    // Logs every chain out of order; answers how many were (for tests only).
    uint32_t Check();
    Result AddCopyChain(const SCopyChain* chain);
    Result CopyAttribute(const SFileInfo* info, SRecordHeader* srcRuns, SRecordHeader* dstRuns,
                         uint64_t validLength, bool wholeCopy, bool* changed,
                         const FAttrBlockId* refIds, const FAttrBlockId* dstIds,
                         uint32_t dedupBlockSize);

    // Calls back for the target sectors of every chain and claims the
    // source clusters each chain is the first to read (bit 0 of len).
    using SwapSpaceFn = Result (*)(uint64_t sector, uint32_t count, void* context);
    Result CalcSwapSpace(uint32_t sectorSize, SwapSpaceFn callback, void* context);

    SCopyChain* First() { return count != 0 ? chains.next : nullptr; }
    SCopyChain* Next(SCopyChain* c) { return c->next != Head() ? c->next : nullptr; }
    uint32_t Count() const { return count; }

    // Fields.
    api::IMemoryManager* memoryManager = nullptr;
    api::ILog* log = nullptr;
    SCopyChain* index[kIndexSize];
    SCopyChain chains;  // the head: only next and prev are used
    uint32_t count = 0;
    void* blocks = nullptr;
    bool bySource = false;
    uint64_t srcClusterSize = 512;
    uint64_t dstClusterSize = 512;
    uint32_t srcReserved = 0;
    uint32_t dstReserved = 0;
    int64_t shift = 0;
    uint64_t srcTotalSectors = 0;
    int64_t totalBytes = 0;
    uint64_t srcTotalClusters = 0;
    uint64_t dstTotalClusters = 0;

private:
    SCopyChain* Head() { return &chains; }
    uint32_t Key(const SCopyChain* c) const { return bySource ? c->scls : c->dcls; }
    // Releases every block; answers how many.
    uint32_t FreeBlocks();
    void Empty();
    void RebuildIndex();
};

// Target clusters to zero after the data copy, each from a byte offset on
// (the data past a file's valid length).
class STailClusters {
public:
    struct Entry {
        uint32_t cluster;
        uint32_t offset;
    };
    STailClusters() = default;
    ~STailClusters() { Clear(); }
    STailClusters(const STailClusters&) = delete;
    STailClusters& operator=(const STailClusters&) = delete;

    void Attach(api::IMemoryManager* mm) { memoryManager = mm; }
    Result Add(uint32_t cluster, uint32_t offset);
    void Clear();
    uint32_t Count() const { return count; }
    const Entry& operator[](uint32_t i) const { return entries[i]; }

    api::IMemoryManager* memoryManager = nullptr;
    Entry* entries = nullptr;
    uint32_t count = 0;
    uint32_t capacity = 0;
};

}  // namespace ite
