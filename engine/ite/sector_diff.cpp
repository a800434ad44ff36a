/*
 * Finds what changed on a volume since an earlier state and writes those sectors to an output
 * device, at the offsets they have on the current volume. The earlier state is a second device, a
 * saved index or a callback that lists changed ranges. With a previous tree, comparison removes
 * clusters from the current tree's bitmap, and what stays becomes writeMap, whose runs are queued
 * in batches. The calling thread reads the current volume into one batch while a writer thread, if
 * there is one, compares and writes the other. Geometry must be taken before writing starts.
 */
#include "ite/sector_diff.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "core/api/thread.h"
#include "ite/file_sync.h"
#include "ite/index_file.h"
#include "ite/ite_frame.h"
#include "ite/rw_views.h"
#include "itedev/protected_rwblock.h"
#include "itedev/save_blist.h"
#include "vozd/api/dedup_server.h"

namespace ite {

namespace {

constexpr const char* kUnit = "commands/sdiff";
#define SD_ERROR(code) ReportError(log, (code), kUnit, __LINE__)

// One batch, in bytes. A compared range holds the current and the previous data side by side, so
// its chunk is half of this: two times 4 MiB fill one batch.
constexpr uint64_t kBatchBytes = 8u << 20;
constexpr uint64_t kCompareChunkBytes = 4u << 20;
constexpr uint64_t kScanPrevious = 0x413;
constexpr uint64_t kScanCurrent = 0x4FB;
constexpr uint64_t kScanTracked = 0x8004FB;
constexpr uint64_t kScanTrackedNoTree = 0x480;
constexpr uint32_t kHashByMask = 0x20000;
constexpr uint32_t kFlagHashByMask = 0x10000;
constexpr uint32_t kLoadWithFiles = 2;
constexpr size_t kStagingBytes = 1u << 20;

using RunMap = api::CRunMapperT<unsigned int>;

int64_t Now(api::ITime* time) {
    return time != nullptr ? time->Time() : 0;
}

// The clock counts 10,000,000 units a second: a difference of 25,000,000 gives 2. A clock that
// went back, or a missing one, gives 0.
int Seconds(api::ITime* time, int64_t from) {
    const int64_t now = Now(time);
    return now > from ? static_cast<int>((now - from) / 10000000) : 0;
}

// The used cluster runs of a tree's bitmap, virtual = running count.
Result FillMap(UFileTree* tree, RunMap* map) {
    // Emptied first, so filling again replaces the old runs; a null tree leaves the map empty.
    // Used clusters 2 to 4 and 10 become (0, 2, 3) and (3, 10, 1): virtual start, physical start,
    // length.
    map->Truncate(0);
    if (tree == nullptr)
        return api::kOk;
    uint64_t virt = 0;
    for (uint64_t pos = 0; pos < tree->totalClusters;) {
        uint64_t start = 0;
        const uint64_t n = tree->FindUsedClustersRange(pos, &start);
        if (n == 0 || start >= tree->totalClusters)
            break;
        // The map holds unsigned int values; larger numbers are refused here instead of being cut
        // by the casts below.
        if (start + n > kMaxTreeUnits || virt + n > kMaxTreeUnits)
            return api::kErrNotSupported;
        if (!map->AddEntry(static_cast<unsigned>(virt), static_cast<unsigned>(start),
                           static_cast<unsigned>(n)))
            return api::kErrNoMemory;
        virt += n;
        pos = start + n;
    }
    return api::kOk;
}

RunMap* NewMap(api::IMemoryManager* mm) {
    void* block = mm != nullptr ? mm->Malloc(sizeof(RunMap), 1u) : nullptr;
    return block != nullptr ? new (block) RunMap(mm, RunMap::kNoLimit) : nullptr;
}

// The map was built by placement new in a block of the memory manager, so its destructor is called
// by hand before the block goes back.
void DeleteMap(api::IMemoryManager* mm, RunMap* map) {
    if (map == nullptr)
        return;
    map->~RunMap();
    mm->Free(map);
}

}  // namespace

// Every service may be missing, and the effect shows at its use: without a dedup server hash
// comparison returns kErrNotSupported, without a thread factory all work runs on the calling
// thread, and without a message sink or clock progress and times are left out.
CSectorDiff::CSectorDiff(api::IMemoryManager* mm, api::IInterface* s, api::ILog* l)
    : memoryManager(mm), services(s), log(l) {
    if (services != nullptr) {
        stringManager = services->Query<api::IStringManager>(api::kSvcStringManager);
        time = services->Query<api::ITime>(api::kSvcTime);
        message = services->Query<api::IMessage>(api::kSvcMessage);
        threadFactory = services->Query<api::IThreadFactory>(api::kSvcThreadFactory);
        dedupServer = services->Query<api::IFileBlockDedupServer>(api::kSvcDedupServer);
        perfService = services->QueryInterface(api::kSvcPerfCounter);
    }
    writeMap = NewMap(mm);
    previousMap = NewMap(mm);
    changedMap = NewMap(mm);
}

// Workers are stopped before anything is freed, because they use the trees and buffers; each of
// the two calls ignores the other's worker. The current tree goes before protectedView, through
// which it reads.
CSectorDiff::~CSectorDiff() {
    StopScanThread();
    StopThread();
    if (currentTree != nullptr)
        currentTree->Destroy();
    if (previousTree != nullptr)
        previousTree->Destroy();
    FreeBuffers();
    if (protectedView != nullptr)
        protectedView->Destroy();
    DeleteMap(memoryManager, writeMap);
    DeleteMap(memoryManager, previousMap);
    DeleteMap(memoryManager, changedMap);
}

// --- Trees -------------------------------------------------------------------

Result CSectorDiff::MakeTree(UFileTree** out) {
    auto* tree = api::MemNew<UFileTree>(memoryManager, memoryManager, services, log, false);
    if (tree == nullptr)
        return SD_ERROR(api::kErrNoMemory);
    if (!tree->IsValid()) {
        tree->Destroy();
        return SD_ERROR(api::kErrNoMemory);
    }
    *out = tree;
    return api::kOk;
}

// Runs on the calling thread or, through s_ScanPrevProc, on the scan worker. The tree comes from
// the saved index when there is one, otherwise from a scan of the device. The caller's exclusions
// are not applied to the previous state.
Result CSectorDiff::ScanPrevious(uint8_t kind, const void* excludes) {
    (void)kind;
    (void)excludes;
    const int64_t start = Now(time);
    Result r = api::kOk;
    if (previous != nullptr)
        r = previousTree->Init(previous, nullptr, false);
    if (r == api::kOk && previousIndex != nullptr) {
        // The tree is read from the start whatever the caller read before.
        r = previousIndex->Rewind();
        if (r == api::kOk)
            r = previousTree->LoadIndexFile(previousIndex, kLoadWithFiles);
        if (r == api::kOk)
            r = previousTree->ExcludeSpecialFiles();
    } else if (r == api::kOk) {
        r = previousTree->ScanFS(kScanPrevious, 1, nullptr, nullptr);
    }
    if (log != nullptr)
        log->Trace(kTraceSummary, 4, "Time: ScanPrevVolume %d", Seconds(time, start));
    return r != api::kOk ? SD_ERROR(r) : api::kOk;
}

// Builds both trees and checks that the two states can be compared. On success previousMap holds
// the previous state's used clusters and the geometry is set, both needed by the writing methods.
// writeMap is filled only later, by RebuildWriteMap.
Result CSectorDiff::ScanVolumes(api::IDeviceRWBlock* cur, api::IDeviceRWBlock* prev,
                                api::IIndexFile* currentIndex, api::IIndexFile* prevIndex,
                                uint8_t kind, const void* excludes, api::IDeviceRWBlock* tmp) {
    if (cur == nullptr || (prev == nullptr && prevIndex == nullptr))
        return SD_ERROR(api::kErrInvalid);
    if (writeMap == nullptr || previousMap == nullptr || changedMap == nullptr)
        return SD_ERROR(api::kErrNoMemory);
    current = cur;
    previous = prev;
    previousIndex = prevIndex;
    const int64_t start = Now(time);
    protectedView =
        api::MemNew<CProtectedRWBlock>(memoryManager, memoryManager, log, cur, tmp, false);
    if (protectedView == nullptr)
        return SD_ERROR(api::kErrNoMemory);
    protectedView->SetOwnedByFactory();
    if (!protectedView->IsValid())
        return SD_ERROR(api::kErrNoMemory);
    if (Result r = MakeTree(&previousTree); r != api::kOk)
        return r;
    if (message != nullptr)
        message->PutMessage(1, "%s", "Scan the previous volume state.");
    Result r = MakeTree(&currentTree);
    if (r != api::kOk)
        return r;
    // A saved tree is read on the worker while the current volume is
    // scanned; the sink stays with the caller's thread.
    bool parallel = false;
    if (currentIndex != nullptr || previousIndex != nullptr) {
        previousTree->msg = nullptr;
        if (r = StartScanThread(kind, excludes); r != api::kOk)
            return r;
        // StartScanThread also returns kOk when it could not start a worker. threadState tells the
        // cases apart: 0 means that the previous state is read inline below.
        parallel = threadState != 0;
    }
    if (!parallel) {
        if (r = ScanPrevious(kind, excludes); r != api::kOk)
            return r;
    }
    const int prevSeconds = Seconds(time, start);
    if (message != nullptr)
        message->PutMessage(1, "%s", "Scan the current volume state.");
    r = currentTree->Init(protectedView, nullptr, false);
    if (r == api::kOk && currentIndex != nullptr) {
        r = currentIndex->Rewind();
        if (r == api::kOk)
            r = currentTree->LoadIndexFile(currentIndex, kLoadWithFiles);
        if (r == api::kOk)
            r = currentTree->ExcludeSpecialFiles();
    } else if (r == api::kOk) {
        r = currentTree->ScanFS(kScanCurrent, kind, excludes, nullptr);
    }
    // The worker is joined even when the current scan failed, since it is still filling
    // previousTree. If both failed, the current scan's error is returned.
    if (parallel) {
        const Result prev = StopScanThread();
        if (r == api::kOk)
            r = prev;
    }
    if (r != api::kOk)
        return SD_ERROR(r);
    if (log != nullptr)
        log->Trace(kTraceSummary, 4, "Time: ScanVolumes prev=%d current=%d", prevSeconds,
                   Seconds(time, start));
    currentTree->GetStat(&currentStat);
    previousTree->GetStat(&previousStat);
    if (r = FillMap(previousTree, previousMap); r != api::kOk)
        return SD_ERROR(r);
    // Sectors are compared at equal offsets and clusters by equal numbers, so a difference in any
    // of these values would pair unrelated data.
    if (currentStat.fsType != previousStat.fsType ||
        currentStat.sectorSize != previousStat.sectorSize ||
        currentStat.clusterSize != previousStat.clusterSize ||
        currentStat.reservedSectors != previousStat.reservedSectors ||
        currentStat.totalClusters != previousStat.totalClusters) {
        if (log != nullptr)
            log->Error(api::kErrIncompatible, kUnit, __LINE__, "Incompatible volumes");
        return api::kErrIncompatible;
    }
    return TakeGeometry(currentStat);
}

// Turns the tree's geometry into the units used for writing and resets the change counters. With
// 4096-byte clusters, 512-byte sectors and 32 reserved sectors there are 8 sectors per cluster,
// and cluster 100 starts at sector 832.
Result CSectorDiff::TakeGeometry(const FTreeStat& stat) {
    sectorSize = stat.sectorSize;
    reservedSectors = stat.reservedSectors;
    sectorsPerCluster = sectorSize != 0 ? stat.clusterSize / sectorSize : 0;
    // The zero test stands before the remainder, which would otherwise divide by zero. A cluster
    // has to be a whole number of sectors.
    if (sectorSize == 0 || sectorsPerCluster == 0 || stat.clusterSize % sectorSize != 0)
        return SD_ERROR(api::kErrBadData);
    progressMax = stat.totalClusters * sectorsPerCluster + reservedSectors;
    changedSectors = 0;
    changedChains = 0;
    return api::kOk;
}

// Has to run after the last change to the current tree's bitmap: WriteSectorDiff and
// CmpWriteSectorDiff walk writeMap, not the bitmap, and would otherwise still write excluded
// clusters.
Result CSectorDiff::RebuildWriteMap() {
    if (Result r = FillMap(currentTree, writeMap); r != api::kOk)
        return SD_ERROR(r);
    currentTree->GetStat(&currentStat);
    progressMax = currentStat.usedClusters * sectorsPerCluster + reservedSectors;
    return api::kOk;
}

// Narrows the current tree's bitmap in up to two passes, then rebuilds writeMap from what is left.
// With both passes off, writeMap holds every cluster the scan found in use.
Result CSectorDiff::CmpVolumes(uint32_t hashFlags, bool treeCompare, bool hashCompare) {
    if (currentTree == nullptr || previousTree == nullptr)
        return SD_ERROR(api::kErrInvalid);
    const int64_t start = Now(time);
    if (treeCompare) {
        Result r = currentTree->CmpFileTree(previousTree);
        if (r == api::kOk)
            r = currentTree->ExcludeFilesFromBitmap(false);
        if (r != api::kOk)
            return SD_ERROR(r);
    }
    if (hashCompare) {
        if (dedupServer == nullptr)
            return SD_ERROR(api::kErrNotSupported);
        Result r = api::kOk;
        if ((hashFlags & kHashByMask) != 0)
            r = currentTree->MarkHashPaths();
        if (r == api::kOk)
            r = currentTree->GetHash(previousTree, dedupServer, hashFlags);
        if (r == api::kOk)
            r = currentTree->ExcludeNotChangedHashBlocks(previousTree);
        if (r != api::kOk)
            return SD_ERROR(r);
    }
    if (log != nullptr)
        log->Trace(kTraceSummary, 4, "Time: CmpVolumes %d", Seconds(time, start));
    return RebuildWriteMap();
}

// Computes hashes for both trees separately, where CmpVolumes makes one GetHash call on the
// current tree and hands it the previous one.
Result CSectorDiff::CmpColdVolumes(uint32_t hashFlags) {
    if (currentTree == nullptr || previousTree == nullptr)
        return SD_ERROR(api::kErrInvalid);
    if (dedupServer == nullptr)
        return SD_ERROR(api::kErrNotSupported);
    const int64_t start = Now(time);
    const uint64_t usedBefore = currentTree->bitmap.Used();
    Result r = currentTree->CmpFileTree(previousTree);
    if (r != api::kOk)
        return SD_ERROR(r);
    const uint32_t n1 = currentTree->MarkColdHash(previousTree);
    const uint32_t n2 = previousTree->MarkColdHash(currentTree);
    if (log != nullptr)
        log->Trace(kTraceSummary, 4, "hash n1=%d n2=%d", static_cast<int>(n1),
                   static_cast<int>(n2));
    // Both trees get the same flags: one that marked nothing is still hashed by mask when the
    // other marked something.
    const uint32_t flags = hashFlags | (n1 != 0 || n2 != 0 ? kHashByMask : 0u);
    currentTree->dedupServer = dedupServer;
    previousTree->dedupServer = dedupServer;
    r = previousTree->CalcHashes(flags);
    if (r == api::kOk)
        r = currentTree->CalcHashes(flags);
    if (r == api::kOk)
        r = currentTree->ExcludeFilesFromBitmapCold();
    if (r == api::kOk)
        r = currentTree->LinkTree(previousTree, true, true, false);
    if (r == api::kOk)
        r = currentTree->ExcludeNotChangedHashBlocks(previousTree);
    if (r != api::kOk)
        return SD_ERROR(r);
    if (log != nullptr)
        log->Trace(kTraceSummary, 4, "Time: CmpVolumes %d", Seconds(time, start));
    r = RebuildWriteMap();
    if (log != nullptr)
        log->Trace(kTraceSummary, 4, "used clusters 0x%x->0x%x", static_cast<unsigned>(usedBefore),
                   static_cast<unsigned>(currentTree->bitmap.Used()));
    return r;
}

// --- Batches -----------------------------------------------------------------

Result CSectorDiff::AllocBuffers() {
    // TakeGeometry has to come first, since a batch's capacity is counted in sectors.
    if (sectorSize == 0)
        return SD_ERROR(api::kErrInvalid);
    RData* batches[2] = {&batchA, &batchB};
    // Two batches let one be filled while the other is written. With one batch writerBatch stays
    // null, and StartThread then starts no writer.
    for (int i = 0; i < (threadFactory != nullptr ? 2 : 1); ++i) {
        RData* b = batches[i];
        if (b->buffer == nullptr) {
            b->buffer = static_cast<uint8_t*>(memoryManager->Malloc(kBatchBytes, 1u));
            if (b->buffer == nullptr) {
                if (i == 0)
                    return SD_ERROR(api::kErrNoMemory);
                // One batch is enough for the caller's thread alone.
                threadFactory = nullptr;
                break;
            }
        }
        b->capacity = kBatchBytes / sectorSize;
        b->free = b->capacity;
        b->count = 0;
    }
    currentBatch = &batchA;
    writerBatch = threadFactory != nullptr ? &batchB : nullptr;
    return api::kOk;
}

void CSectorDiff::FreeBuffers() {
    for (RData* b : {&batchA, &batchB}) {
        if (b->buffer != nullptr)
            memoryManager->Free(b->buffer);
        b->buffer = nullptr;
        b->capacity = b->free = 0;
        b->count = 0;
    }
    currentBatch = writerBatch = nullptr;
}

// Queues a run of sectors and flushes or divides as needed, so the data may reach the output only
// in a later call. With write set the run is not compared; otherwise it is, if there is a previous
// device. A count of 0 only flushes. With 512-byte sectors a compared run of 20000 goes as 8192,
// 8192 and 3616 sectors, the last of which stays queued.
Result CSectorDiff::CmpSectors(bool write, uint64_t sector, uint64_t count) {
    if (currentBatch == nullptr || currentBatch->buffer == nullptr)
        return SD_ERROR(api::kErrInvalid);
    // Without a previous device there is nothing to compare against.
    const bool compare = !write && previous != nullptr;
    const uint64_t factor = compare ? 2 : 1;
    RData* b = currentBatch;
    // A run longer than a chunk never fits the free space, so this flush also makes the loop below
    // start with an empty batch, which a full chunk needs.
    if (count == 0 || b->free < count * factor || b->count >= RData::kMaxRanges) {
        if (Result r = ProcessBatch(); r != api::kOk)
            return r;
        b = currentBatch;
    }
    if (count == 0)
        return api::kOk;
    const uint64_t chunk = (compare ? kCompareChunkBytes : kBatchBytes) / sectorSize;
    while (count > chunk) {
        if (Result r = AppendRange(compare, sector, chunk); r != api::kOk)
            return r;
        if (Result r = ProcessBatch(); r != api::kOk)
            return r;
        sector += chunk;
        count -= chunk;
    }
    if (currentBatch->free < count * factor || currentBatch->count >= RData::kMaxRanges) {
        if (Result r = ProcessBatch(); r != api::kOk)
            return r;
    }
    return AppendRange(compare, sector, count);
}

Result CSectorDiff::AppendRange(bool compare, uint64_t sector, uint64_t count) {
    RData* b = currentBatch;
    const uint64_t need = compare ? 2 * count : count;
    if (b->free < need || b->count >= RData::kMaxRanges)
        return SD_ERROR(api::kErrInvalid);
    uint8_t* at = b->buffer + (b->capacity - b->free) * sectorSize;
    RData::Range& range = b->ranges[b->count++];
    range.sector = sector;
    range.count = count;
    range.data = at;
    // The previous data follow the current data directly. A null pointer is how CmpRange knows
    // that the range is to be written without comparing.
    range.prevData = compare ? at + count * sectorSize : nullptr;
    b->free -= need;
    return api::kOk;
}

// Reads the current data of all queued ranges, then compares and writes them here or hands the
// batch to the writer. An empty batch is no error, so a flush may come at any time.
Result CSectorDiff::ProcessBatch() {
    RData* b = currentBatch;
    if (b == nullptr || b->count == 0)
        return api::kOk;
    if (message != nullptr && message->IsBreak(false)) {
        if (log != nullptr)
            log->Trace(kTraceStep, 2, "IsBreak()");
        if (Result r = CheckBreak(message); r != api::kOk)
            return SD_ERROR(r);
    }
    // WriteChangedBlocks clears protectedView and points current at its tree's device, so its
    // reads take the second choice.
    api::IDeviceRWBlock* source =
        protectedView != nullptr ? static_cast<api::IDeviceRWBlock*>(protectedView) : current;
    uint64_t sectors = 0;
    for (uint32_t i = 0; i < b->count; ++i) {
        const RData::Range& range = b->ranges[i];
        const uint64_t offset = range.sector * sectorSize;
        if (Result r = source->ReadBytes(offset, range.data, range.count * sectorSize, 0);
            r != api::kOk)
            return SD_ERROR(r);
        sectors += range.count;
    }
    // Progress stays on the caller's thread, like every call into the sink.
    if (message != nullptr)
        message->StepIt(sectors);
    if (threadState == 0)
        return CmpWriteBuffers(b);
    // The writer signals this once it has finished its batch; until then that batch and
    // threadError belong to it.
    idleEvent->Wait(api::kWaitForever);
    if (Result r = threadError; r != api::kOk) {
        if (log != nullptr)
            log->Error(r, kUnit, __LINE__, "CmpWriteBuffers");
        return r;
    }
    // The filled batch goes to the writer and the finished one comes back for filling. The
    // pointers change while the writer waits, before workEvent releases it.
    std::swap(currentBatch, writerBatch);
    workEvent->Set();
    currentBatch->count = 0;
    currentBatch->free = currentBatch->capacity;
    return api::kOk;
}

// Runs on the writer thread, or inline when there is none. Reading the previous device here lets
// that overlap with the caller's reading of the current one. The batch is emptied after a failure
// too.
Result CSectorDiff::CmpWriteBuffers(RData* batch) {
    Result result = api::kOk;
    for (uint32_t i = 0; i < batch->count && result == api::kOk; ++i) {
        const RData::Range& range = batch->ranges[i];
        if (range.prevData != nullptr && previous != nullptr)
            result = previous->ReadBytes(range.sector * sectorSize, range.prevData,
                                         range.count * sectorSize, 0);
    }
    for (uint32_t i = 0; i < batch->count && result == api::kOk; ++i)
        result = CmpRange(batch->ranges[i]);
    batch->count = 0;
    batch->free = batch->capacity;
    return result;
}

// Writes each stretch of differing sectors with one call. If sectors 2, 3 and 6 of 8 differ, 2 and
// 3 go out as one run and 6 as another.
Result CSectorDiff::CmpRange(const RData::Range& range) {
    if (range.prevData == nullptr)
        return WriteChangedSectors(range.sector, range.count, range.data);
    uint64_t i = 0;
    while (i < range.count) {
        const uint64_t at = i * sectorSize;
        if (std::memcmp(range.data + at, range.prevData + at, sectorSize) == 0) {
            ++i;
            continue;
        }
        uint64_t end = i + 1;
        while (end < range.count && std::memcmp(range.data + end * sectorSize,
                                                range.prevData + end * sectorSize, sectorSize) != 0)
            ++end;
        if (Result r = WriteChangedSectors(range.sector + i, end - i, range.data + at);
            r != api::kOk)
            return r;
        i = end;
    }
    return api::kOk;
}

// Writes at the same offset as on the current volume. The chain counter counts calls, so a run
// that was divided into chunks counts more than once.
Result CSectorDiff::WriteChangedSectors(uint64_t sector, uint64_t count, const uint8_t* data) {
    if (count == 0)
        return api::kOk;
    // The writer thread never logs: the log belongs to the caller's thread.
    if (log != nullptr && threadState == 0)
        log->Trace(kTraceRun, 12, ">>> Changed bytes 0x%llx n=0x%lx",
                   static_cast<unsigned long long>(sector * sectorSize),
                   static_cast<unsigned long>(count * sectorSize));
    changedSectors += count;
    ++changedChains;
    if (output == nullptr)
        return api::kErrInvalid;
    const Result r = output->WriteBytes(sector * sectorSize, data, count * sectorSize, 0);
    // On the writer thread the error is only returned; WriteProc keeps it in threadError for the
    // calling thread.
    if (r != api::kOk && threadState == 0)
        return ReportRootError(log, r, kUnit, __LINE__, "WriteChangedSectors",
                               "WriteChangedSectors");
    return r;
}

// --- The worker thread -------------------------------------------------------

int CSectorDiff::s_ScanPrevProc(void* self) {
    if (self == nullptr)
        return api::kErrInvalid;
    auto* diff = static_cast<CSectorDiff*>(self);
    const Result r = diff->ScanPrevious(diff->scanKind, diff->scanExcludes);
    if (r != api::kOk) {
        ReportRootError(diff->log, r, kUnit, __LINE__, "ScanPrevVolProc", "ScanPrevVolProc");
        if (diff->log != nullptr)
            diff->log->Error(r, kUnit, __LINE__, "ScanPrevVolProc failed");
    }
    // The scan's outcome travels through threadError, not through the thread's return value, and
    // is stored before idleEvent announces it.
    diff->threadError = r;
    diff->idleEvent->Set();
    return api::kOk;
}

// A missing factory, thread or event and a failed start all give kOk with threadState 0, because
// ScanVolumes can do the same work inline.
Result CSectorDiff::StartScanThread(uint8_t kind, const void* excludes) {
    if (threadFactory == nullptr || threadState != 0)
        return api::kOk;
    api::IThread* t = threadFactory->CreateThread();
    api::IEvent* idle = threadFactory->CreateEvent();
    api::IEvent* work = threadFactory->CreateEvent();
    if (t == nullptr || idle == nullptr || work == nullptr) {
        if (t != nullptr)
            t->Destroy();
        if (idle != nullptr)
            idle->Destroy();
        if (work != nullptr)
            work->Destroy();
        return api::kOk;  // read inline
    }
    // Set before the start, because the worker reads idleEvent, scanKind and scanExcludes. State 1
    // stands for the scan worker and 2 for the writer; they share these fields, so only one of
    // them can run at a time.
    thread = t;
    idleEvent = idle;
    workEvent = work;
    threadError = api::kOk;
    scanKind = kind;
    scanExcludes = excludes;
    threadState = 1;
    if (Result r = t->Start(&CSectorDiff::s_ScanPrevProc, this); r != api::kOk) {
        threadState = 0;
        thread = nullptr;
        idleEvent = workEvent = nullptr;
        t->Destroy();
        idle->Destroy();
        work->Destroy();
        return api::kOk;  // read inline
    }
    return api::kOk;
}

Result CSectorDiff::StopScanThread() {
    if (threadState != 1)
        return api::kOk;
    idleEvent->Wait(api::kWaitForever);
    thread->Destroy();  // joins
    idleEvent->Destroy();
    workEvent->Destroy();
    thread = nullptr;
    idleEvent = workEvent = nullptr;
    threadState = 0;
    return threadError;
}

int CSectorDiff::s_WriteProc(void* self) {
    if (self == nullptr)
        return api::kErrInvalid;
    static_cast<CSectorDiff*>(self)->WriteProc();
    return api::kOk;
}

void CSectorDiff::WriteProc() {
    for (;;) {
        // On the first pass this says that the writer is ready, later that the batch it was given
        // is finished.
        idleEvent->Set();
        workEvent->Wait(api::kWaitForever);
        // Read only after workEvent, since ProcessBatch swaps the pointers before setting it.
        RData* batch = writerBatch;
        if (batch == nullptr)
            break;
        const Result r = CmpWriteBuffers(batch);
        if (r != api::kOk && threadError == api::kOk)
            threadError = r;
    }
    idleEvent->Set();
}

// With a missing factory, second batch, thread or event the result is kOk and ProcessBatch does
// the work inline. Unlike in StartScanThread, a thread that fails to start is an error.
Result CSectorDiff::StartThread() {
    if (threadFactory == nullptr || threadState != 0 || writerBatch == nullptr)
        return api::kOk;
    api::IThread* t = threadFactory->CreateThread();
    api::IEvent* idle = threadFactory->CreateEvent();
    api::IEvent* work = threadFactory->CreateEvent();
    if (t == nullptr || idle == nullptr || work == nullptr) {
        if (t != nullptr)
            t->Destroy();
        if (idle != nullptr)
            idle->Destroy();
        if (work != nullptr)
            work->Destroy();
        return api::kOk;
    }
    thread = t;
    idleEvent = idle;
    workEvent = work;
    threadError = api::kOk;
    // Set before the start: the writer reads it.
    threadState = 2;
    if (Result r = t->Start(&CSectorDiff::s_WriteProc, this); r != api::kOk) {
        threadState = 0;
        thread = nullptr;
        idleEvent = workEvent = nullptr;
        t->Destroy();
        idle->Destroy();
        work->Destroy();
        return SD_ERROR(r);
    }
    if (log != nullptr)
        log->Trace(kTraceSummary, 4, "WriteProc");
    return api::kOk;
}

// Waits for the writer's last batch, then releases it with a null writerBatch, the signal to leave
// its loop. The second wait is answered by the signal at the end of WriteProc.
Result CSectorDiff::StopThread() {
    if (threadState != 2)
        return api::kOk;
    if (log != nullptr)
        log->Trace(kTraceSummary, 4, "Wait DeleteThread");
    idleEvent->Wait(api::kWaitForever);
    if (log != nullptr)
        log->Trace(kTraceSummary, 4, "DeleteThread");
    writerBatch = nullptr;
    workEvent->Set();
    idleEvent->Wait(api::kWaitForever);
    thread->Destroy();  // joins
    idleEvent->Destroy();
    workEvent->Destroy();
    thread = nullptr;
    idleEvent = workEvent = nullptr;
    threadState = 0;
    // writerBatch was cleared as the stop signal; it gets back the batch that currentBatch does
    // not use.
    writerBatch = currentBatch == &batchA ? &batchB : &batchA;
    if (log != nullptr)
        log->Trace(kTraceSummary, 4, "~WriteProc");
    const Result r = threadError;
    if (r != api::kOk) {
        ReportRootError(log, r, kUnit, __LINE__, "WriteChangedSectors", "WriteChangedSectors");
        if (log != nullptr)
            log->Error(r, kUnit, __LINE__, "Thread");
    }
    return r;
}

// The zero count hands over the last, partly filled batch and is left out after an error. With a
// writer running, a failure in that batch shows only in StopThread's result, which is why both
// results are looked at.
Result CSectorDiff::FinishWrite(Result r) {
    if (r == api::kOk)
        r = CmpSectors(true, 0, 0);
    const Result t = StopThread();
    return r != api::kOk ? r : t;
}

// --- Output ------------------------------------------------------------------

Result CSectorDiff::WriteRun(bool compare, uint64_t cluster, uint64_t count) {
    // An empty run has to end here: a zero count passed on to CmpSectors would flush the batch.
    if (count == 0)
        return api::kOk;
    // CmpSectors takes the opposite flag, write instead of compare. With 8 sectors per cluster and
    // 32 reserved sectors, 3 clusters from 100 become 24 sectors from 832.
    return CmpSectors(!compare, cluster * sectorsPerCluster + reservedSectors,
                      count * sectorsPerCluster);
}

// Buffers come before the thread, because StartThread looks at writerBatch. After a success the
// caller queues its runs and ends with FinishWrite, which flushes and stops the writer.
Result CSectorDiff::BeginWrite(api::IDeviceRWBlock* out, const char* text) {
    if (out == nullptr || sectorsPerCluster == 0)
        return SD_ERROR(api::kErrInvalid);
    output = out;
    if (Result r = AllocBuffers(); r != api::kOk)
        return r;
    if (Result r = StartThread(); r != api::kOk)
        return r;
    if (message != nullptr)
        message->NewProgress(0, progressMax, "%s", text);
    return api::kOk;
}

// Writes every run of writeMap without comparing. The reserved sectors go first; they belong to no
// cluster, so the bitmap cannot exclude them.
Result CSectorDiff::WriteSectorDiff(api::IDeviceRWBlock* out) {
    const int64_t start = Now(time);
    if (Result r = BeginWrite(out, "Write changed sectors..."); r != api::kOk)
        return r;
    Result r = api::kOk;
    if (reservedSectors != 0) {
        if (message != nullptr)
            message->PutMessage(1, "%s", "Write reserved sectors...");
        r = CmpSectors(true, 0, reservedSectors);
    }
    if (r == api::kOk && message != nullptr)
        message->PutMessage(1, "%s", "Write clusters...");
    unsigned virt = 0, phys = 0, length = 0;
    for (uint64_t i = 0; r == api::kOk && writeMap->GetEntry(i, &virt, &phys, &length); ++i)
        r = WriteRun(false, phys, length);
    r = FinishWrite(r);
    if (log != nullptr) {
        log->Trace(kTraceSummary, 4, "Time: WriteSectorDiff %d", Seconds(time, start));
        log->Trace(kTraceSummary, 4, "Total changed chains %d, sectors 0x%llx",
                   static_cast<int>(changedChains),
                   static_cast<unsigned long long>(changedSectors));
    }
    return r;
}

// Compares only the clusters that lie in both runs and writes the parts before and after the
// overlap as they are. For clusters 10 to 19 against a previous run of 14 to 16, 10 to 13 and 17
// to 19 are written and 14 to 16 compared.
Result CSectorDiff::CmpClusters(uint64_t cluster, uint64_t count, uint64_t prevCluster,
                                uint64_t prevCount) {
    const uint64_t end = cluster + count, prevEnd = prevCluster + prevCount;
    const uint64_t from = std::max(cluster, prevCluster), to = std::min(end, prevEnd);
    if (from >= to)
        return WriteRun(false, cluster, count);
    if (Result r = WriteRun(false, cluster, from - cluster); r != api::kOk)
        return r;
    if (Result r = WriteRun(true, from, to - from); r != api::kOk)
        return r;
    return WriteRun(false, to, end - to);
}

// Walks writeMap and previousMap side by side, both in ascending order. Current clusters 10 to 29
// against previous runs 12 to 14 and 20 to 24 are divided at 20: 10 to 19 go with the first run
// and 20 to 29 with the second, so no cluster is handled twice.
Result CSectorDiff::CmpWriteSectorDiff(api::IDeviceRWBlock* out) {
    const int64_t start = Now(time);
    if (Result r = BeginWrite(out, "Search for changed sectors..."); r != api::kOk)
        return r;
    Result r = api::kOk;
    if (reservedSectors != 0) {
        if (message != nullptr)
            message->PutMessage(1, "%s", "Cmp reserved sectors...");
        r = CmpSectors(false, 0, reservedSectors);
    }
    if (r == api::kOk && message != nullptr)
        message->PutMessage(1, "%s", "Cmp used clusters...");
    unsigned virt = 0, phys = 0, length = 0;
    uint64_t p = 0;  // first previous run that may still overlap
    for (uint64_t i = 0; r == api::kOk && writeMap->GetEntry(i, &virt, &phys, &length); ++i) {
        uint64_t pos = phys;
        const uint64_t end = uint64_t{phys} + length;
        unsigned pv = 0, pp = 0, pl = 0;
        // p never moves back: a previous run that ends at or before this run's start also ends
        // before every later run.
        while (previousMap->GetEntry(p, &pv, &pp, &pl) && uint64_t{pp} + pl <= pos)
            ++p;
        bool any = false;
        // k runs ahead and leaves p in place, since a long previous run can overlap the next
        // current run too.
        for (uint64_t k = p; r == api::kOk && previousMap->GetEntry(k, &pv, &pp, &pl) && pp < end;
             ++k) {
            // The current part up to the next previous run goes with this pair.
            unsigned nv = 0, np = 0, nl = 0;
            uint64_t stop = end;
            if (previousMap->GetEntry(k + 1, &nv, &np, &nl) && np < end)
                stop = np;
            r = CmpClusters(pos, stop - pos, pp, pl);
            pos = stop;
            any = true;
        }
        if (r == api::kOk && !any)
            r = WriteRun(false, phys, length);
    }
    r = FinishWrite(r);
    if (log != nullptr) {
        log->Trace(kTraceSummary, 4, "Time: CmpWriteSectorDiff %d", Seconds(time, start));
        log->Trace(kTraceSummary, 4, "Total changed chains %d, sectors 0x%llx",
                   static_cast<int>(changedChains),
                   static_cast<unsigned long long>(changedSectors));
    }
    return r;
}

Result CSectorDiff::SaveIndexFile(api::IIndexFile* index) {
    if (index == nullptr)
        return api::kOk;
    if (currentTree == nullptr)
        return SD_ERROR(api::kErrInvalid);
    if (Result r = currentTree->SaveIndexFile(index, 0); r != api::kOk)
        return SD_ERROR(r);
    return api::kOk;
}

// --- Changed-block trackers --------------------------------------------------

Result CSectorDiff::WriteChangedBlocks(uint64_t context, api::IDeviceRWBlock* cur,
                                       api::IDeviceRWBlock* out, api::IIndexFile* outputIndex,
                                       ChangedBlockFn callback, api::IDeviceRWBlock* tmp,
                                       uint8_t kind, const void* excludes) {
    // No previous state is needed: the callback names the changed byte ranges, and the tree serves
    // to leave out clusters that are not in use.
    if (cur == nullptr || out == nullptr || callback == nullptr)
        return SD_ERROR(api::kErrInvalid);
    current = cur;
    if (Result r = MakeTree(&currentTree); r != api::kOk)
        return r;
    Result r = currentTree->Init(cur, tmp, true);
    uint64_t flags = kScanTracked;
    const bool noExcludes = excludes == nullptr || *static_cast<const uint8_t*>(excludes) == 0;
    if (outputIndex == nullptr && noExcludes) {
        if (log != nullptr)
            log->Trace(kTraceStep, 2, "Not scan tree");
        flags = kScanTrackedNoTree;
    }
    if (r == api::kOk)
        r = currentTree->ScanFS(flags, kind, excludes, nullptr);
    if (r != api::kOk)
        return SD_ERROR(r);
    currentTree->GetStat(&currentStat);
    if (r = TakeGeometry(currentStat); r != api::kOk)
        return r;
    // Reads come from the tree's protected view: what the mount changed.
    protectedView = nullptr;
    progressMax = currentStat.usedClusters * sectorsPerCluster;
    if (r = BeginWrite(out, "Write changed blocks..."); r != api::kOk)
        return r;
    api::IDeviceRWBlock* view = currentTree->ioDevice;
    // ProcessBatch reads from current while protectedView is null, so the tree's device takes that
    // place during the copy. The caller's device returns only after FinishWrite, whose flush still
    // reads.
    api::IDeviceRWBlock* keep = current;
    current = view;
    uint64_t reported = 0, reportedSectors = 0;
    const uint64_t clusterBytes = uint64_t{sectorsPerCluster} * sectorSize;
    const uint64_t base = uint64_t{reservedSectors} * sectorSize;
    for (uint64_t from = 0; r == api::kOk;) {
        uint64_t startByte = 0, length = 0;
        // A zero length or a result other than kOk ends the list.
        if (callback(context, from, &startByte, &length) != api::kOk || length == 0)
            break;
        if (log != nullptr)
            log->Trace(kTraceRun, 12, "-ChangedBlock (bytes) 0x%llx size 0x%llx",
                       static_cast<unsigned long long>(startByte),
                       static_cast<unsigned long long>(length));
        ++reported;
        from = startByte + length;
        uint64_t s = startByte / sectorSize;
        // Rounded outward to whole sectors: 0x200 bytes from 0x1100 with 512-byte sectors give s =
        // 8 and e = 10.
        const uint64_t e = (startByte + length + sectorSize - 1) / sectorSize;
        reportedSectors += e - s;
        // Reserved sectors lie before cluster 0 and have no bit in the bitmap, so they are written
        // whenever they are reported.
        if (s < reservedSectors) {
            const uint64_t head = std::min<uint64_t>(e, reservedSectors) - s;
            r = CmpSectors(true, s, head);
            s += head;
        }
        if (r != api::kOk || s >= e)
            continue;
        const uint64_t firstCluster = (s * sectorSize - base) / clusterBytes;
        const uint64_t endCluster = std::min<uint64_t>(
            (e * sectorSize - base + clusterBytes - 1) / clusterBytes, currentTree->totalClusters);
        for (uint64_t c = firstCluster; r == api::kOk && c < endCluster;) {
            uint64_t used = 0;
            const uint64_t n = currentTree->FindUsedClustersRange(c, &used);
            if (n == 0 || used >= endCluster)
                break;
            // With 8 sectors per cluster, no reserved sectors, sectors 10 to 19 reported and only
            // cluster 1 in use, a is 10 and b is 16: sectors 10 to 15 are written.
            const uint64_t runEnd = std::min(used + n, endCluster);
            // Only the reported sectors of the used clusters.
            const uint64_t a = std::max(s, used * sectorsPerCluster + reservedSectors);
            const uint64_t b = std::min(e, runEnd * sectorsPerCluster + reservedSectors);
            if (b > a)
                r = CmpSectors(true, a, b - a);
            c = runEnd;
        }
    }
    r = FinishWrite(r);
    current = keep;
    if (r == api::kOk && outputIndex != nullptr)
        r = SaveIndexFile(outputIndex);
    if (log != nullptr)
        log->Trace(
            kTraceSummary, 4, "Total changed chains %d, sectors 0x%llx [cbt ch %lu sect 0x%llx]",
            static_cast<int>(changedChains), static_cast<unsigned long long>(changedSectors),
            static_cast<unsigned long>(reported), static_cast<unsigned long long>(reportedSectors));
    // What the protected device's list holds is written last, after FinishWrite has ended the
    // writer, so no queued sectors can follow it to the output.
    if (r == api::kOk && currentTree->protDevice != nullptr &&
        currentTree->protDevice->GetSavedList()->GetUsedSize(false) != 0) {
        if (log != nullptr)
            log->Trace(kTraceSummary, 4, "Write m_ProtRW data");
        r = currentTree->protDevice->GetSavedList()->SaveBuffers(out, kStagingBytes, false);
        if (r != api::kOk)
            return SD_ERROR(r);
    }
    return r;
}

// Needs the trees and statistics from ScanVolumes. The callback's ranges are not written directly:
// they go into changedMap, file clusters outside them leave the bitmap, and WriteSectorDiff writes
// what stays.
Result CSectorDiff::WriteChangedBlocksEx(api::IDeviceRWBlock* out, uint64_t context,
                                         ChangedBlockFn callback) {
    if (out == nullptr || callback == nullptr || currentTree == nullptr || previousTree == nullptr)
        return SD_ERROR(api::kErrInvalid);
    if (Result r = TakeGeometry(currentStat); r != api::kOk)
        return r;
    const uint64_t clusterBytes = uint64_t{sectorsPerCluster} * sectorSize;
    const uint64_t base = uint64_t{reservedSectors} * sectorSize;
    changedMap->Truncate(0);
    uint64_t ranges = 0, clusters = 0;
    for (uint64_t from = 0;;) {
        uint64_t startByte = 0, length = 0;
        if (callback(context, from, &startByte, &length) != api::kOk || length == 0)
            break;
        from = startByte + length;
        if (log != nullptr)
            log->Trace(kTraceRun, 12, "ChangedBlock (bytes) 0x%llx size 0x%llx",
                       static_cast<unsigned long long>(startByte),
                       static_cast<unsigned long long>(length));
        const uint64_t endByte = startByte + length;
        // A range wholly within the reserved sectors can be passed over, because WriteSectorDiff
        // writes all of those in any case.
        if (endByte <= base)
            continue;
        const uint64_t rel = startByte > base ? startByte - base : 0;
        // Rounded outward to clusters. With base 0x4000 and clusters of 0x1000 bytes, 0x1000 bytes
        // from 0x5800 give c0 = 1 and c1 = 3, so clusters 1 and 2.
        const uint64_t c0 = rel / clusterBytes;
        uint64_t c1 = (endByte - base + clusterBytes - 1) / clusterBytes;
        c1 = std::min<uint64_t>(c1, currentTree->totalClusters);
        if (c1 <= c0)
            continue;
        if (log != nullptr)
            log->Trace(kTraceRun, 12, "ChangedBlock (clusters) 0x%llx size 0x%llx",
                       static_cast<unsigned long long>(c0),
                       static_cast<unsigned long long>(c1 - c0));
        if (c1 > kMaxTreeUnits)
            return SD_ERROR(api::kErrNotSupported);
        // Virtual and physical start are equal, so ExcludeUnchanged can look a cluster up by its
        // number on the volume.
        if (!changedMap->AddEntry(static_cast<unsigned>(c0), static_cast<unsigned>(c0),
                                  static_cast<unsigned>(c1 - c0)))
            return SD_ERROR(api::kErrNoMemory);
        ++ranges;
        clusters += c1 - c0;
    }
    const uint64_t usedBefore = currentTree->bitmap.Used();
    Result r = currentTree->CmpFileTree(previousTree);
    if (r != api::kOk)
        return SD_ERROR(r);
    if (message != nullptr)
        message->NewProgress(0, uint64_t{currentTree->selectedCount}, "%s",
                             "Search for changed sectors...");
    r = currentTree->ForEachObject([&](NameNode* node) -> Result {
        SFileInfo* info = node->info;
        // Directories and objects without links are passed over, so none of their clusters are
        // excluded here.
        if (info->IsDir() || info->links == 0)
            return api::kOk;
        SNodeParsed own(node, info);
        if (Result e = own.ParseFull(); e != api::kOk)
            return e;
        uint64_t valid = own.ValidSize();
        // A selected file loses clusters only if the previous tree has an object with the same id
        // and CmpFileAllocation accepts the pair.
        if ((info->flags & kObjSelected) != 0) {
            NameNode* other = previousTree->GetNameNode(info->id);
            if (other == nullptr || other->info == nullptr ||
                !currentTree->CmpFileAllocation(node, other))
                return api::kOk;  // left whole
            SNodeParsed prev(other, other->info);
            if (Result e = prev.ParseFull(); e != api::kOk)
                return e;
            // Clusters past the valid size of either state stay in the bitmap. With 10000 valid
            // bytes now, 5000 before and 4096-byte clusters, only the first 2 clusters can be
            // dropped.
            valid = std::min(valid, prev.ValidSize());
        }
        const uint64_t cs = currentTree->clusterSize;
        Result e = DelNotChangedBlocks(node, cs != 0 ? (valid + cs - 1) / cs : 0);
        if (message != nullptr)
            message->StepIt(1);
        return e;
    });
    if (r != api::kOk)
        return SD_ERROR(r);
    currentTree->BmpType = 3;
    if (log != nullptr) {
        log->Trace(kTraceSummary, 4, "CBT changed chains %lu clusters 0x%llx",
                   static_cast<unsigned long>(ranges), static_cast<unsigned long long>(clusters));
        log->Trace(kTraceSummary, 4, "Bitmap size 0x%x -> 0x%x", static_cast<unsigned>(usedBefore),
                   static_cast<unsigned>(currentTree->bitmap.Used()));
    }
    if (r = RebuildWriteMap(); r != api::kOk)
        return r;
    return WriteSectorDiff(out);
}

Result CSectorDiff::ExcludeUnchanged(uint64_t first, uint64_t count, bool begin) {
    // Only the parts the tracker did not report go.
    uint64_t pos = first;
    // end is exclusive, while IsMapped is given the last cluster itself. For clusters 100 to 119
    // with 105 to 109 reported, 100 to 104 are excluded, pos moves to 110 and the next round
    // excludes 110 to 119.
    const uint64_t end = first + count;
    while (pos < end) {
        unsigned v = 0, p = 0, l = 0;
        if (changedMap->IsMapped(static_cast<unsigned>(pos), static_cast<unsigned>(end - 1), &v, &p,
                                 &l)) {
            if (v > pos) {
                if (Result r = ExcludePiece(pos, v - pos, begin); r != api::kOk)
                    return r;
            }
            pos = std::min<uint64_t>(uint64_t{v} + l, end);
            continue;
        }
        return ExcludePiece(pos, end - pos, begin);
    }
    return api::kOk;
}

// Takes the clusters out of the current bitmap, which keeps them out of the next writeMap. begin
// only selects the trace text.
Result CSectorDiff::ExcludePiece(uint64_t first, uint64_t count, bool begin) {
    if (log != nullptr)
        log->Trace(
            kTraceRun, 12,
            begin ? "ExcludeRange begin clst=0x%x len=0x%x" : "ExcludeRange clst=0x%x len=0x%x",
            static_cast<unsigned>(first), static_cast<unsigned>(count));
    excludedClusters += count;
    return currentTree->bitmap.ExcludeRange(first, count);
}

// counter is the position within a stream, in clusters. It restarts at FATR_DATA_EXT and
// FATR_STM_EXT and runs on through other record types. Only the former is limited to
// validClusters: with a limit of 10 and runs of 6 and 8 clusters, 6 and then 4 are passed on.
Result CSectorDiff::DelNotChangedBlocks(NameNode* file, uint64_t validClusters) {
    if (file == nullptr || file->info == nullptr || currentTree == nullptr)
        return SD_ERROR(api::kErrInvalid);
    excludedClusters = 0;
    uint64_t counter = 0;
    uint64_t limit = ~uint64_t{0};
    for (SRecordHeader* rec = file->info->firstAttr; rec != nullptr; rec = rec->next) {
        if (rec->type == FATR_DATA_EXT) {
            counter = 0;
            limit = validClusters;
        } else if (rec->type == FATR_STM_EXT) {
            counter = 0;
            limit = ~uint64_t{0};
        }
        SClusterMap* map = GetAttrClusterMap(rec);
        if (map == nullptr)
            continue;
        for (uint32_t i = 0; i < map->count; ++i) {
            SClusterRun run;
            std::memcpy(&run, &map->runs[i], sizeof run);
            uint64_t n = run.length;
            const bool begin = counter == 0;
            if (counter >= limit)
                n = 0;
            else
                n = std::min<uint64_t>(n, limit - counter);
            // A run without clusters on the volume has nothing to exclude, but it still advances
            // counter below, because it takes up room in the stream.
            if (run.lcn != kNoCluster && n != 0) {
                if (Result r = ExcludeUnchanged(run.lcn, n, begin); r != api::kOk)
                    return SD_ERROR(r);
            }
            counter += run.length;
        }
    }
    if (log != nullptr)
        log->Trace(kTraceObjectDetail, 10,
                   "DelNotChangedBlocks id=0x%llx valid clusters 0x%x excluded 0x%x",
                   static_cast<unsigned long long>(file->info->id),
                   static_cast<unsigned>(validClusters), static_cast<unsigned>(excludedClusters));
    return api::kOk;
}

// --- Entries -----------------------------------------------------------------

Result ITE_SectorDiffFs(api::IInterface* services, api::IDeviceRWBlock* current,
                        api::IDeviceRWBlock* previous, api::IIndexFile* previousIndex,
                        api::IDeviceRWBlock* output, api::IIndexFile* outputIndex, uint8_t kind,
                        const void* excludes, api::IDeviceRWBlock* tmp, uint32_t method,
                        uint32_t flags) {
    if (services == nullptr || current == nullptr || output == nullptr ||
        (previous == nullptr && previousIndex == nullptr))
        return api::kErrInvalid;
    EntryFrame frame(services);
    if (Result r = frame.Open(); r != api::kOk)
        return r;
    if (method == DiffByFileSync)
        return ITE_FileSync(services, current, nullptr, previous, previousIndex, output,
                            outputIndex, kind, excludes, tmp, nullptr, nullptr, nullptr, 0);
    frame.Trace("ITE_SectorDiffFs method=%d", static_cast<int>(method));
    if (method > DiffByHash)
        return api::kErrInvalid;
    api::ILog* log = frame.Log();
    // Outlives the diff: the previous tree's volume reads through it.
    CRoRWBlock readOnly(previous);
    CSectorDiff diff(frame.Mm(), services, log);
    return frame.RunWithBar("Copy changed sectors...", [&]() -> Result {
        // ScanVolumes tests prev for null, so the wrapper's address is passed only when it wraps a
        // device.
        Result r = diff.ScanVolumes(current, previous != nullptr ? &readOnly : nullptr, nullptr,
                                    previousIndex, kind, excludes, tmp);
        // DiffBySectors leaves out the tree comparison and only DiffByHash adds hashes. The
        // caller's flag bit differs from the one CmpVolumes expects and is translated here.
        if (r == api::kOk)
            r = diff.CmpVolumes((flags & kFlagHashByMask) != 0 ? kHashByMask : 0u,
                                method != DiffBySectors, method == DiffByHash);
        if (r == api::kOk) {
            // With only an index there is no old data to compare sector by sector, so both sector
            // methods then write every cluster left in writeMap.
            if (previous != nullptr && (method == DiffBySectors || method == DiffByTreeAndSectors))
                r = diff.CmpWriteSectorDiff(output);
            else
                r = diff.WriteSectorDiff(output);
        }
        // The index is saved only after the data has been written, so a failed copy is not
        // followed by an index that describes it.
        if (r == api::kOk)
            r = diff.SaveIndexFile(outputIndex);
        if (r == api::kOk)
            r = output->Flush(0);
        return r;
    });
}

Result ITE_SectorDiffCold(api::IInterface* services, api::IDeviceRWBlock* current,
                          api::IIndexFile* currentIndex, api::IDeviceRWBlock* previous,
                          api::IIndexFile* previousIndex, api::IDeviceRWBlock* output,
                          api::IIndexFile* outputIndex, uint8_t kind, const void* excludes,
                          api::IDeviceRWBlock* tmp, uint32_t flags) {
    // The previous device is required even when its index is given, unlike in ITE_SectorDiffFs;
    // CmpColdVolumes computes hashes for the previous tree too.
    if (services == nullptr || current == nullptr || previous == nullptr || output == nullptr)
        return api::kErrInvalid;
    EntryFrame frame(services);
    if (Result r = frame.Open(); r != api::kOk)
        return r;
    frame.Trace("ITE_SectorDiffCold flags=%x", flags);
    CSectorDiff diff(frame.Mm(), services, frame.Log());
    return frame.RunWithBar("Copy changed sectors...", [&]() -> Result {
        Result r =
            diff.ScanVolumes(current, previous, currentIndex, previousIndex, kind, excludes, tmp);
        if (r == api::kOk)
            r = diff.CmpColdVolumes((flags & kFlagHashByMask) != 0 ? kHashByMask : 0u);
        if (r == api::kOk)
            r = diff.WriteSectorDiff(output);
        if (r == api::kOk)
            r = diff.SaveIndexFile(outputIndex);
        if (r == api::kOk)
            r = output->Flush(0);
        return r;
    });
}

Result ITE_WriteChangedBlocks(api::IInterface* services, uint64_t context,
                              api::IDeviceRWBlock* current, api::IDeviceRWBlock* output,
                              api::IIndexFile* outputIndex, ChangedBlockFn callback,
                              api::IDeviceRWBlock* tmp, uint8_t kind, const void* excludes) {
    if (services == nullptr || current == nullptr || output == nullptr || callback == nullptr)
        return api::kErrInvalid;
    EntryFrame frame(services);
    if (Result r = frame.Open(); r != api::kOk)
        return r;
    frame.Trace("ITE_WriteChangedBlocks");
    CSectorDiff diff(frame.Mm(), services, frame.Log());
    return frame.RunWithBar("Copy changed sectors...", [&]() -> Result {
        // WriteChangedBlocks scans, copies and saves the index itself, which leaves only the flush
        // to be done here.
        Result r = diff.WriteChangedBlocks(context, current, output, outputIndex, callback, tmp,
                                           kind, excludes);
        if (r == api::kOk)
            r = output->Flush(0);
        return r;
    });
}

Result ITE_WriteChangedBlocksEx(api::IInterface* services, api::IDeviceRWBlock* current,
                                api::IIndexFile* previousIndex, api::IDeviceRWBlock* output,
                                api::IIndexFile* outputIndex, uint64_t context,
                                ChangedBlockFn callback, api::IDeviceRWBlock* tmp, uint8_t kind,
                                const void* excludes, uint32_t flags) {
    if (services == nullptr || current == nullptr || previousIndex == nullptr ||
        output == nullptr || callback == nullptr)
        return api::kErrInvalid;
    EntryFrame frame(services);
    if (Result r = frame.Open(); r != api::kOk)
        return r;
    frame.Trace("ITE_WriteChangedBlocksEx flags=%x", flags);
    CSectorDiff diff(frame.Mm(), services, frame.Log());
    return frame.RunWithBar("Copy changed sectors...", [&]() -> Result {
        // The previous device is null, so the previous tree comes from the index alone and
        // CmpSectors never compares.
        Result r = diff.ScanVolumes(current, nullptr, nullptr, previousIndex, kind, excludes, tmp);
        if (r == api::kOk)
            r = diff.WriteChangedBlocksEx(output, context, callback);
        if (r == api::kOk)
            r = diff.SaveIndexFile(outputIndex);
        if (r == api::kOk)
            r = output->Flush(0);
        return r;
    });
}

}  // namespace ite
