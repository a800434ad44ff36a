// The dedup pass's read-ahead: the next files' runs gathered, sorted,
// merged and read into a buffer, on a worker thread when the registry has
// a thread factory.
#include <algorithm>
#include <cstring>

#include "core/api/thread.h"
#include "ite/dedup.h"
#include "ite/ite_frame.h"
#include "ite/ufile_tree.h"

namespace ite {

namespace {

// Feeds the dedup pass with file data in the order of dedupList: a fill gathers the next cluster
// runs into one buffer, sorts and merges them by disk sector and reads them, and a read then
// copies sectors out of that buffer. With a worker, two buffers change places: the reader waits
// for readyEvent, swaps readBuf with fillBuf and sets goEvent, and the worker touches fillBuf only
// between goEvent and its next readyEvent. Without one, the reader refills readBuf itself. Worker
// errors travel through workerError, and a null fillBuf tells the worker to leave.
constexpr const char* kUnit = "stratakit/ite/src/core/dedup_rw";
#define RW_ERROR(code) ReportError(log, (code), kUnit, __LINE__)

// dedup_restore.cpp stores and tests the same workerState with the plain numbers 0, 2 and 3, so
// these values must not change.
enum WorkerState : uint32_t { kNone = 0, kStarted = 1, kIdle = 2, kBusy = 3 };

// Rounds up to the next 4096-byte boundary, and an address already on one moves a whole page on:
// 0x1000 and 0x1010 both give 0x2000. The allocation behind data therefore needs up to 4096 bytes
// beyond its capacity.
uint8_t* DataArea(SPrefetchBuff* b) {
    const auto at = reinterpret_cast<uintptr_t>(b->data);
    return reinterpret_cast<uint8_t*>((at + 4096) & ~uintptr_t{4095});
}

}  // namespace

// Copies the longest prefix of the request that the buffer holds and gives its length in sectors
// through copied. kErrMoreData is not a failure: it tells ReadFBlocks to refill and go on from
// there.
Result UFileTree::GetPrefetchedDiskBlocks(uint64_t sector, char* buffer, uint64_t count,
                                          uint64_t* copied) {
    *copied = 0;
    SPrefetchBuff* b = readBuf;
    if (count == 0)
        return api::kOk;
    if (b == nullptr || b->runCount == 0)
        return api::kErrMoreData;
    // The last run that starts at or before the sector, stepping back over
    // the entries merged into the one before them.
    uint32_t lo = 0, hi = b->runCount;
    // Merged entries keep their sector and only lose their count, so the whole array stays in
    // order for this search.
    while (hi - lo > 1) {
        const uint32_t mid = (lo + hi) / 2;
        if (b->runs[mid].sector <= sector)
            lo = mid;
        else
            hi = mid;
    }
    while (lo > 0 && b->runs[lo].count == 0)
        --lo;
    for (uint32_t i = lo; i < b->runCount && *copied < count; ++i) {
        const SPrefetchBuff::Run& run = b->runs[i];
        if (run.count == 0)
            continue;
        const uint64_t want = sector + *copied;
        if (want < run.sector || want >= run.sector + run.count)
            break;
        const uint64_t n = std::min(run.sector + run.count - want, count - *copied);
        std::memcpy(buffer + *copied * sectorSize, run.data + (want - run.sector) * sectorSize,
                    n * sectorSize);
        *copied += n;
    }
    return *copied == count ? api::kOk : api::kErrMoreData;
}

Result UFileTree::ReadFBlocks(uint64_t sector, char* buffer, uint64_t count) {
    uint64_t copied = 0;
    // Three lookups with at most two refills between them. With 10 sectors wanted and 4 found,
    // sector moves on by 4, count drops to 6 and the next lookup asks for the rest only.
    for (int attempt = 0; attempt < 3; ++attempt) {
        uint64_t got = 0;
        if (GetPrefetchedDiskBlocks(sector, buffer, count, &got) == api::kOk)
            return api::kOk;
        sector += got;
        buffer += got * sectorSize;
        count -= got;
        copied += got;
        if (attempt == 2)
            break;
        if (dedupWorker != nullptr) {
            // A worker that ended on an error sets readyEvent once only.
            if (Result e = workerError.load(); e != api::kOk)
                return e;
            readyEvent->Wait(api::kWaitForever);
            if (Result e = workerError.load(); e != api::kOk)
                return e;
            // readyEvent has been received, so the worker is idle and both pointers may change;
            // goEvent then starts it on the buffer just used up.
            std::swap(readBuf, fillBuf);
            goEvent->Set();
        } else if (Result r = PrefetchDiskBlocks(readBuf); r != api::kOk) {
            return RW_ERROR(r);
        }
    }
    if (log != nullptr)
        log->Trace(kTraceWarn, 0, "ERROR read 0x%lx read1 0x%lx",
                   static_cast<unsigned long>(count + copied), static_cast<unsigned long>(copied));
    // Only reported, not returned: the sectors still missing are read straight from the device,
    // and the call succeeds if that read does.
    ReportError(log, api::kErrInvalid, kUnit, __LINE__);
    if (ioDevice == nullptr)
        return RW_ERROR(api::kErrInvalid);
    if (Result r = ioDevice->ReadBytes(sector * sectorSize, buffer, count * sectorSize, 0);
        r != api::kOk)
        return RW_ERROR(r);
    return api::kOk;
}

// Fills one buffer from the position kept in curEntry, curRecord, curRun, runOffset and filePos,
// which lives on between fills. Just one thread may run it at a time, since these fields have no
// lock.
Result UFileTree::PrefetchDiskBlocks(SPrefetchBuff* buf) {
    buf->runCount = 0;
    buf->free = buf->capacity;
    if (dedupList == nullptr)
        return api::kErrInvalid;
    // Past the end of the list a fill leaves the buffer empty.
    uint64_t taken = 0;  // sectors, sparse ones included
    bool sorted = true;
    while (curEntry != nullptr && buf->free != 0 && buf->runCount < buf->maxRuns) {
        SFileList* entry = curEntry;
        SClusterMap* map = curRecord != nullptr ? GetAttrClusterMap(curRecord) : nullptr;
        if (entry->dataRun == nullptr || map == nullptr || curRun >= map->count ||
            filePos >= entry->sectors) {
            // End of this record: the next continuation, else the next file.
            if (entry->dataRun != nullptr && map != nullptr && filePos < entry->sectors &&
                curRecord->next != nullptr && curRecord->next->type == FATR_EXT_NEXT) {
                curRecord = curRecord->next;
                curRun = 0;
                runOffset = 0;
                continue;
            }
            curEntry = dedupList->Next(entry);
            curRecord = curEntry != nullptr ? curEntry->dataRun : nullptr;
            curRun = 0;
            runOffset = 0;
            filePos = 0;
            continue;
        }
        SClusterRun run;
        std::memcpy(&run, &map->runs[curRun], sizeof run);
        const uint64_t runSectors = uint64_t{run.length} * sectorsPerCluster;
        uint64_t take = runSectors > runOffset ? runSectors - runOffset : 0;
        take = std::min(take, entry->sectors - filePos);
        // A hole has nothing to read but still moves the file position and counts as progress.
        if (run.lcn == kNoCluster || take == 0) {
            filePos += take;
            taken += take;
            ++curRun;
            runOffset = 0;
            continue;
        }
        const uint64_t sector = runOffset + uint64_t{run.lcn} * sectorsPerCluster + reservedSectors;
        ioDevice->ReadBytes(sector * sectorSize, nullptr, take * sectorSize, api::kRwPrefetch);
        // The position has not moved yet, so the next fill starts with this run.
        if (buf->runCount != 0 && buf->free < take)
            break;
        if (buf->runCount == 0 && take > buf->capacity) {
            // A run larger than the buffer goes in buffer-sized portions.
            buf->runs[0] = {sector, buf->capacity, nullptr};
            buf->runCount = 1;
            // With a capacity of 1024 sectors a run of 3000 takes three fills: 1024, 1024, and 952
            // by the normal path below.
            runOffset += buf->capacity;
            filePos += buf->capacity;
            taken += buf->capacity;
            buf->free = 0;
            sorted = false;
            break;
        }
        buf->runs[buf->runCount++] = {sector, take, nullptr};
        buf->free -= take;
        filePos += take;
        taken += take;
        ++curRun;
        runOffset = 0;
    }
    if (sorted && buf->runCount > 1) {
        std::stable_sort(buf->runs, buf->runs + buf->runCount,
                         [](const SPrefetchBuff::Run& a, const SPrefetchBuff::Run& b) {
                             return a.sector < b.sector;
                         });
        uint32_t kept = 0;
        // Runs {100, 8}, {108, 4}, {200, 2} become {100, 12}, {108, 0}, {200, 2}: one read less,
        // with the emptied entry left in place.
        for (uint32_t i = 1; i < buf->runCount; ++i) {
            SPrefetchBuff::Run& k = buf->runs[kept];
            if (buf->runs[i].sector == k.sector + k.count) {
                k.count += buf->runs[i].count;
                buf->runs[i].count = 0;
            } else {
                kept = i;
            }
        }
    }
    uint8_t* area = DataArea(buf);
    for (uint32_t i = 0; i < buf->runCount; ++i) {
        SPrefetchBuff::Run& run = buf->runs[i];
        if (run.count == 0) {
            run.data = nullptr;
            continue;
        }
        run.data = area;
        area += run.count * sectorSize;
        if (Result r =
                ioDevice->ReadBytes(run.sector * sectorSize, run.data, run.count * sectorSize, 0);
            r != api::kOk) {
            // Drops the whole buffer, so no lookup can return a run whose read failed or was not
            // reached.
            buf->runCount = 0;
            return RW_ERROR(r);
        }
    }
    if (msg != nullptr && taken != 0)
        msg->StepIt(taken);
    if (IsBreak()) {
        if (log != nullptr)
            log->Trace(kTraceWarn, 0, "IsBreak()");
        return api::kErrCancelled;
    }
    return api::kOk;
}

Result UFileTree::CreateDThread(int (*procedure)(void*)) {
    if (threadFactory == nullptr || workerState.load() != kNone || dedupWorker != nullptr)
        return api::kOk;
    api::IThread* thread = threadFactory->CreateThread();
    api::IEvent* ready = threadFactory->CreateEvent();
    api::IEvent* go = threadFactory->CreateEvent();
    if (thread == nullptr || ready == nullptr || go == nullptr) {
        // The pass reads on its own thread.
        if (thread != nullptr)
            thread->Destroy();
        if (ready != nullptr)
            ready->Destroy();
        if (go != nullptr)
            go->Destroy();
        return api::kOk;
    }
    if (log != nullptr)
        log->Trace(kTraceSummary, 4, "CreateDThread");
    dedupWorker = thread;
    readyEvent = ready;
    goEvent = go;
    workerError.store(api::kOk);
    // Events, error and state are set before Start, because the new thread uses them at once and
    // its own kIdle must not be overwritten.
    workerState.store(kStarted);
    if (Result r = thread->Start(procedure, this); r != api::kOk) {
        workerState.store(kNone);
        dedupWorker = nullptr;
        readyEvent = goEvent = nullptr;
        thread->Destroy();
        ready->Destroy();
        go->Destroy();
        return RW_ERROR(r);
    }
    if (procedure == &UFileTree::s_SDedupProcRw) {
        readyEvent->Wait(api::kWaitForever);
        if (log != nullptr)
            log->Trace(kTraceSummary, 4, "Read 1");
        // The first fill goes to the buffer fillBuf names on entry; once it is complete, fillBuf
        // moves to the second buffer, so one is ready while the other is being filled.
        goEvent->Set();
        readyEvent->Wait(api::kWaitForever);
        if (log != nullptr)
            log->Trace(kTraceSummary, 4, "Read 2");
        // After a failed first fill the worker has ended; the pass meets
        // its error at the first hand-over.
        if (workerError.load() == api::kOk) {
            fillBuf = &prefetch[1];
            fillBuf->capacity = fillBuf->free = prefetch[0].capacity;
            fillBuf->maxRuns = prefetch[0].maxRuns;
            goEvent->Set();
        } else {
            // The wait above took the last signal of the ended worker, so it is given back for a
            // later wait.
            readyEvent->Set();
        }
    }
    if (log != nullptr)
        log->Trace(kTraceSummary, 4, "~CreateDThread");
    return api::kOk;
}

int UFileTree::s_SDedupProcRw(void* tree) {
    if (tree == nullptr)
        return api::kErrInvalid;
    static_cast<UFileTree*>(tree)->SDedupProcRw();
    return api::kOk;
}

void UFileTree::SDedupProcRw() {
    if (log != nullptr)
        log->Trace(kTraceSummary, 4, "SDedupProcRw");
    for (;;) {
        workerState.store(kIdle);
        readyEvent->Set();
        goEvent->Wait(api::kWaitForever);
        SPrefetchBuff* buf = fillBuf;
        if (buf == nullptr)
            break;
        workerState.store(kBusy);
        const Result r = PrefetchDiskBlocks(buf);
        // Stored before readyEvent is set, so that whoever wakes up sees the result of this fill.
        workerError.store(r);
        if (r != api::kOk) {
            if (log != nullptr)
                log->Trace(kTraceWarn, 0, "SDedupProcRw error %x", static_cast<unsigned>(r));
            break;
        }
    }
    if (log != nullptr)
        log->Trace(kTraceSummary, 4, "~SDedupProcRw");
    workerState.store(kNone);
    readyEvent->Set();
}

Result UFileTree::DeleteDThread() {
    if (threadFactory == nullptr || dedupWorker == nullptr) {
        workerError.store(api::kOk);
        return api::kOk;
    }
    if (workerState.load() != kNone) {
        if (log != nullptr)
            log->Trace(kTraceSummary, 4, "Wait DeleteDThread");
        // Lets a fill under way finish. A worker that fails after the check above still sets
        // readyEvent on its way out, so this wait ends too.
        readyEvent->Wait(api::kWaitForever);
        if (log != nullptr)
            log->Trace(kTraceSummary, 4, "DeleteDThread");
        // Both workers take a null pointer as the sign to leave: this one for the read-ahead, the
        // spare cache for the restore writer.
        fillBuf = nullptr;
        if (releaseSpareCache != nullptr)
            releaseSpareCache(this);
        goEvent->Set();
    }
    // Joins the thread: it has left its loop once fillBuf was null or
    // after its own error.
    dedupWorker->Destroy();
    dedupWorker = nullptr;
    readyEvent->Destroy();
    goEvent->Destroy();
    readyEvent = goEvent = nullptr;
    workerState.store(kNone);
    return workerError.load();
}

}  // namespace ite
