// What changed on a volume since a previous state of it, written to an
// output device at the same sector positions.
#pragma once

#include <cstdint>

#include "core/api/interface.h"
#include "core/api/log.h"
#include "core/api/memory.h"
#include "core/api/message.h"
#include "core/api/result.h"
#include "core/api/rwblock.h"
#include "core/api/string.h"
#include "core/api/time.h"
#include "ite/ufile_tree.h"
#include "vozd/api/run_mapper.h"

namespace api {
class IIndexFile;
class IFileBlockDedupServer;
}  // namespace api

namespace ite {

// ITE_SectorDiffFs takes the method as a plain uint32_t, so the written-out numbers are part of
// its contract: renumbering an enumerator changes what a caller's number selects.
enum SectorDiffMethod : uint32_t {
    DiffByTree = 0,
    DiffBySectors = 1,
    DiffByTreeAndSectors = 2,
    DiffByHash = 3,
    DiffByFileSync = 4,
};

// One batch: up to 64 ranges read into an 8 MiB buffer.
struct RData {
    static constexpr uint32_t kMaxRanges = 64;
    // A compared range needs its sectors twice, once as data and once as prevData: 1024 sectors of
    // 512 bytes come to 1 MiB when compared, but to 512 KiB when prevData is null.
    struct Range {
        uint64_t sector;
        uint64_t count;
        uint8_t* data;
        uint8_t* prevData;  // null: written without comparing
    };
    // The struct has no destructor, so the buffer is not released with it, and a copied RData
    // would share the buffer and the range pointers with the original.
    uint8_t* buffer = nullptr;
    // This and free count sectors, not bytes: 8 MiB are 16384 sectors of 512 bytes, or 2048
    // sectors of 4096 bytes.
    uint64_t capacity = 0;  // sectors
    uint64_t free = 0;      // sectors
    uint32_t count = 0;
    // The ranges start zeroed, so an entry whose prevData is never set counts as one to be written
    // without comparing.
    Range ranges[kMaxRanges] = {};
};

// Changed-block tracker: the next changed range at or after `from` (bytes);
// 0 while a range is returned, a zero length ends the walk.
using ChangedBlockFn = api::Result (*)(uint64_t context, uint64_t from, uint64_t* start,
                                       uint64_t* length);

// Holds the current and the previous state side by side, each as a device, a tree and its
// statistics, and gathers ranges into batches that a worker thread can write. The operations share
// trees, maps, batches and counters through the fields, so the result of one depends on what
// earlier calls left there.
class CSectorDiff {
public:
    CSectorDiff(api::IMemoryManager* mm, api::IInterface* services, api::ILog* log);
    ~CSectorDiff();
    // A copy would hold the same raw tree, map, buffer and thread pointers as the original, with
    // nothing to tell which of the two owns them.
    CSectorDiff(const CSectorDiff&) = delete;
    CSectorDiff& operator=(const CSectorDiff&) = delete;

    Result ScanVolumes(api::IDeviceRWBlock* current, api::IDeviceRWBlock* previous,
                       api::IIndexFile* currentIndex, api::IIndexFile* previousIndex, uint8_t kind,
                       const void* excludes, api::IDeviceRWBlock* tmp);
    Result CmpVolumes(uint32_t hashFlags, bool treeCompare, bool hashCompare);
    Result CmpColdVolumes(uint32_t hashFlags);
    Result CmpSectors(bool write, uint64_t sector, uint64_t count);
    Result CmpWriteBuffers(RData* batch);
    Result CmpRange(const RData::Range& range);
    Result WriteChangedSectors(uint64_t sector, uint64_t count, const uint8_t* data);
    Result WriteSectorDiff(api::IDeviceRWBlock* output);
    Result CmpWriteSectorDiff(api::IDeviceRWBlock* output);
    // Each side has its own start and count, so a run can be set against clusters that lay
    // elsewhere in the previous state.
    Result CmpClusters(uint64_t cluster, uint64_t count, uint64_t prevCluster, uint64_t prevCount);
    // The callback's walk is in bytes and has to be moved on by the caller: after a range at
    // 1048576 of length 65536 the next call asks from 1114112. Asking again from the old place
    // would yield the same range.
    Result WriteChangedBlocks(uint64_t context, api::IDeviceRWBlock* current,
                              api::IDeviceRWBlock* output, api::IIndexFile* outputIndex,
                              ChangedBlockFn callback, api::IDeviceRWBlock* tmp, uint8_t kind,
                              const void* excludes);
    Result WriteChangedBlocksEx(api::IDeviceRWBlock* output, uint64_t context,
                                ChangedBlockFn callback);
    // excludedClusters holds the figure of the last call only, so a total over several files has
    // to be added up after each call.
    Result DelNotChangedBlocks(NameNode* file, uint64_t validClusters);
    Result SaveIndexFile(api::IIndexFile* index);

    // Steps the operations above share.
    Result MakeTree(UFileTree** out);
    Result ScanPrevious(uint8_t kind, const void* excludes);
    Result TakeGeometry(const FTreeStat& stat);
    Result RebuildWriteMap();
    Result AllocBuffers();
    void FreeBuffers();
    Result AppendRange(bool compare, uint64_t sector, uint64_t count);
    // Reads the current batch and hands it to the writer (or writes it).
    Result ProcessBatch();
    Result BeginWrite(api::IDeviceRWBlock* output, const char* text);
    // The last batch, then the writer's end; the first error wins.
    Result FinishWrite(Result result);
    Result WriteRun(bool compare, uint64_t cluster, uint64_t count);
    Result ExcludeUnchanged(uint64_t first, uint64_t count, bool begin);
    Result ExcludePiece(uint64_t first, uint64_t count, bool begin);
    Result StartThread();
    Result StopThread();
    // The previous state read on the worker; the scan's result.
    Result StartScanThread(uint8_t kind, const void* excludes);
    Result StopScanThread();
    // Static because a thread procedure has no object of its own; the CSectorDiff arrives as the
    // void pointer and must outlive the thread.
    static int s_ScanPrevProc(void* self);
    static int s_WriteProc(void* self);
    // Returns nothing, so a failure in here can reach the other thread only through shared state
    // such as threadError.
    void WriteProc();

    // This pointer, services and log are the only members without a default value, so the
    // constructor has to set them. The others start null, zero or, for threadError, as kOk.
    api::IMemoryManager* memoryManager;
    api::IInterface* services;
    api::ILog* log;
    api::IStringManager* stringManager = nullptr;
    api::ITime* time = nullptr;
    api::IMessage* message = nullptr;
    api::IThreadFactory* threadFactory = nullptr;
    api::IFileBlockDedupServer* dedupServer = nullptr;
    void* perfService = nullptr;
    api::IDeviceRWBlock* current = nullptr;
    api::IDeviceRWBlock* previous = nullptr;
    api::IDeviceRWBlock* output = nullptr;
    CProtectedRWBlock* protectedView = nullptr;
    api::IIndexFile* previousIndex = nullptr;
    UFileTree* currentTree = nullptr;
    UFileTree* previousTree = nullptr;
    FTreeStat currentStat{};
    FTreeStat previousStat{};
    api::CRunMapperT<unsigned int>* writeMap = nullptr;
    api::CRunMapperT<unsigned int>* previousMap = nullptr;
    api::CRunMapperT<unsigned int>* changedMap = nullptr;
    // There is one thread pointer for two kinds of worker, the scan and the writer, so only one
    // can be tracked at a time: the scan has to be stopped before the writer starts.
    api::IThread* thread = nullptr;
    api::IEvent* idleEvent = nullptr;
    api::IEvent* workEvent = nullptr;
    uint32_t threadState = 0;
    Result threadError = api::kOk;
    // With two batches one can be filled while the writer works on the other. currentBatch and
    // writerBatch tell them apart, and the filling side must leave the writer's batch alone until
    // it is handed back.
    RData batchA;
    RData batchB;
    RData* currentBatch = nullptr;
    RData* writerBatch = nullptr;
    // This and the two fields below start at zero, so converting between bytes, sectors and
    // clusters gives zero or divides by zero until the geometry is set.
    uint32_t sectorSize = 0;
    uint32_t reservedSectors = 0;
    uint32_t sectorsPerCluster = 0;
    uint64_t progressMax = 0;
    uint64_t changedSectors = 0;
    uint32_t changedChains = 0;
    uint64_t excludedClusters = 0;  // by the last DelNotChangedBlocks
    // The scan's thread procedure receives nothing but the object, so its arguments travel in
    // these two fields. scanExcludes is a bare pointer: what it points to has to live until the
    // scan has ended.
    uint8_t scanKind = 0;           // the previous scan's arguments
    const void* scanExcludes = nullptr;
};

Result ITE_SectorDiffFs(api::IInterface* services, api::IDeviceRWBlock* current,
                        api::IDeviceRWBlock* previous, api::IIndexFile* previousIndex,
                        api::IDeviceRWBlock* output, api::IIndexFile* outputIndex, uint8_t kind,
                        const void* excludes, api::IDeviceRWBlock* tmp, uint32_t method,
                        uint32_t flags);

// Takes an index of the current state as well, which ITE_SectorDiffFs does not, and no method.
Result ITE_SectorDiffCold(api::IInterface* services, api::IDeviceRWBlock* current,
                          api::IIndexFile* currentIndex, api::IDeviceRWBlock* previous,
                          api::IIndexFile* previousIndex, api::IDeviceRWBlock* output,
                          api::IIndexFile* outputIndex, uint8_t kind, const void* excludes,
                          api::IDeviceRWBlock* tmp, uint32_t flags);

Result ITE_WriteChangedBlocks(api::IInterface* services, uint64_t context,
                              api::IDeviceRWBlock* current, api::IDeviceRWBlock* output,
                              api::IIndexFile* outputIndex, ChangedBlockFn callback,
                              api::IDeviceRWBlock* tmp, uint8_t kind, const void* excludes);

// Has an index of the previous state but no device for it, so the earlier sector contents are not
// at hand for a comparison.
Result ITE_WriteChangedBlocksEx(api::IInterface* services, api::IDeviceRWBlock* current,
                                api::IIndexFile* previousIndex, api::IDeviceRWBlock* output,
                                api::IIndexFile* outputIndex, uint64_t context,
                                ChangedBlockFn callback, api::IDeviceRWBlock* tmp, uint8_t kind,
                                const void* excludes, uint32_t flags);

}  // namespace ite
