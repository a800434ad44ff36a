/*
 * Copies a volume's data from source to target through a buffer, for a plain copy or for a move in
 * which the two overlap. CopyBySector and CopyByCluster cut the range into runs and pass them to
 * ReadWriteBuffer, which queues them in readerData; Complete then reads the queued runs and writes
 * them, or in a fast move holds them back by one buffer. WriteBuffer does the writing and keeps
 * the restart record in step. CopyByCluster depends on geometry and a bitmap from ScanFTree, and
 * PerfTest's ratios tune it. A call of ReadWriteBuffer with count 0 must end each copy, or the
 * last runs stay unwritten.
 */
#include "ite/copy_move.h"

#include <algorithm>
#include <cstring>

#include "base/crc32.h"
#include "ite/ftree_records.h"
#include "ite/index_file.h"
#include "ite/ufile_tree.h"
#include "vozd/src/facade/vozd.h"

namespace ite {

namespace {

constexpr const char* kUnit = "commands/copymove";
// Upper bound in bytes for one request of the copy loops; with 512-byte sectors it comes to 65536
// sectors.
constexpr uint32_t kMaxRequest = 0x2000000;

// Picks up whatever `log` is in scope, so it works only where such a name is visible, as in the
// members of CCopyMoveVolume.
#define CM_ERROR(code) ReportError(log, (code), kUnit, __LINE__)

}  // namespace

// Looks at every run because a backward copy queues them in descending order, so the first run
// need not be the lowest. The all-ones start value must not escape for an empty buffer, hence the
// 0.
uint64_t RWData::Low() const {
    uint64_t low = ~uint64_t{0};
    for (uint32_t i = 0; i < runCount; ++i)
        low = std::min(low, runs[i].sector);
    return runCount != 0 ? low : 0;
}

// The end is exclusive: runs 100+8 and 200+16 give 216.
uint64_t RWData::High() const {
    uint64_t high = 0;
    for (uint32_t i = 0; i < runCount; ++i)
        high = std::max(high, runs[i].sector + runs[i].count);
    return high;
}

// ------------------------------------------------------------- object

CCopyMoveVolume::CCopyMoveVolume(api::IMemoryManager* mm, api::IInterface* registry, api::ILog* l)
    : memoryManager(mm), services(registry), log(l) {
    // A log passed by the caller wins over the registry's. Without a registry the service pointers
    // stay null, which is why time, message and log are tested before use.
    if (registry != nullptr) {
        if (log == nullptr)
            log = registry->Query<api::ILog>(api::kSvcLog);
        stringManager = registry->Query<api::IStringManager>(api::kSvcStringManager);
        time = registry->Query<api::ITime>(api::kSvcTime);
        message = registry->Query<api::IMessage>(api::kSvcMessage);
        threadFactory = registry->QueryInterface(api::kSvcThreadFactory);
        restartSaver = registry->Query<api::IRestartSaver>(api::kSvcRestartSaver);
        dedupServer = registry->QueryInterface(api::kSvcDedupServer);
        perfCounter = registry->Query<api::CPerfCounter>(api::kSvcPerfCounter);
    }
}

CCopyMoveVolume::~CCopyMoveVolume() {
    // The tree is closed before it is destroyed, and the buffers are released last. An aligned
    // buffer points into the middle of its block, so Free must get the block; the buffer pointer
    // itself is freed only when no block was recorded.
    DeleteThread();
    if (fileTree != nullptr) {
        fileTree->CloseVozd(false);
        fileTree->Destroy();
    }
    memoryManager->Free(bufferBlock != nullptr ? bufferBlock : buffer);
    memoryManager->Free(secondBlock != nullptr ? secondBlock : secondBuffer);
    memoryManager->Free(restartHeader);
    memoryManager->Free(badClusters);
}

// Asks for one page more than needed and returns the first page boundary in the block. A block at
// 0x10010 lies 16 bytes past a page, so 4080 is added; the shift is at most 4095, so `size` bytes
// always fit. The caller keeps `block` for Free, and it is null on failure.
uint8_t* CCopyMoveVolume::AllocIoBuffer(size_t size, uint8_t** block) {
    // The memory manager's blocks start a few bytes past a page, and the
    // kernel's copy into a buffer that starts so runs at a third of its
    // speed on some processors: the reads of a move would cost more than
    // its writes.
    constexpr size_t kAlign = 4096;
    *block = nullptr;
    // Keeps size + kAlign from wrapping round to a small allocation.
    if (size > ~size_t{0} - kAlign)
        return nullptr;
    auto* raw = static_cast<uint8_t*>(memoryManager->Malloc(size + kAlign, uint32_t{0}));
    if (raw == nullptr)
        return nullptr;
    *block = raw;
    const auto at = reinterpret_cast<uintptr_t>(raw);
    return raw + (kAlign - at % kAlign) % kAlign;
}

// Without a time service each difference of two calls is 0, so durations are logged as 0.
int64_t CCopyMoveVolume::Now() const {
    return time != nullptr ? time->Time() : 0;
}

int CCopyMoveVolume::IsBreak() {
    return CheckBreak(message) == api::kErrCancelled ? 1 : 0;
}

// With no bitmap every cluster counts as free, and CopyByCluster then finds nothing to copy.
bool CCopyMoveVolume::IsUsed(uint64_t cluster) const {
    return clusterBitmap != nullptr && clusterBitmap->IsUsed(cluster);
}

// Binary search over half-open runs, which relies on AddBad keeping them sorted by first cluster.
// For a run of 4 at 10, cluster 13 is bad and 14 is not, since 10 + 4 <= 14 moves the search up.
bool CCopyMoveVolume::IsBad(uint64_t cluster) const {
    uint32_t lo = 0, hi = badCount;
    while (lo < hi) {
        const uint32_t mid = (lo + hi) / 2;
        if (badClusters[mid].first + badClusters[mid].count <= cluster) {
            lo = mid + 1;
        } else if (badClusters[mid].first > cluster) {
            hi = mid;
        } else {
            return true;
        }
    }
    return false;
}

// Inserts the run at its sorted place without merging it with its neighbours. With runs at 10 and
// 50, a run at 30 goes to index 1 and the one at 50 moves to index 2.
Result CCopyMoveVolume::AddBad(uint64_t first, uint64_t count) {
    if (count == 0)
        return api::kOk;
    // The new array is complete before the old one is freed, so running out of memory leaves the
    // existing list as it was.
    auto* runs =
        static_cast<BadRun*>(memoryManager->Malloc(sizeof(BadRun) * (badCount + 1), uint32_t{0}));
    if (runs == nullptr)
        return CM_ERROR(api::kErrNoMemory);
    uint32_t at = 0;
    while (at < badCount && badClusters[at].first < first)
        ++at;
    if (badCount != 0)
        std::memcpy(runs, badClusters, sizeof(BadRun) * at);
    runs[at] = {first, count};
    if (badCount > at)
        std::memcpy(runs + at + 1, badClusters + at, sizeof(BadRun) * (badCount - at));
    memoryManager->Free(badClusters);
    badClusters = runs;
    ++badCount;
    return api::kOk;
}

// ---------------------------------------------------------------- scan

Result CCopyMoveVolume::ScanFTree(VOZD::CVOZD* volume, uint64_t scanFlags, uint8_t excludeKind,
                                  const void* excludes, void* indexFile) {
    if (volume == nullptr || volume->GetFileSystem() == nullptr)
        return CM_ERROR(api::kErrInvalid);
    // An index file takes precedence over excludes in choosing the flags, though the excludes are
    // still handed to ScanFS.
    if (indexFile != nullptr) {
        scanFlags |= 0x7FB;
        if (log != nullptr)
            log->Trace(kTraceStep, 2, "ScanFS index file");
    } else if (!IsMultistringEmpty(excludeKind, excludes)) {
        // The net effect is that bit 0x10000 is cleared and the bits of 0x1060 are set; the
        // caller's other bits pass through.
        scanFlags = (scanFlags & ~uint64_t{0x11060}) | 0x1060;
        if (log != nullptr)
            log->Trace(kTraceStep, 2, "ScanFS excludes");
    }
    // The tree outlives a scan: later calls reuse it, and Init runs only while it has no device
    // yet.
    if (fileTree == nullptr) {
        fileTree = api::MemNew<UFileTree>(memoryManager, memoryManager, services, log, false);
        if (fileTree == nullptr)
            return CM_ERROR(api::kErrNoMemory);
        if (!fileTree->IsValid())
            return CM_ERROR(api::kErrNoMemory);
    }
    fileSystem = volume->GetFileSystem();
    Result r = fileTree->device == nullptr ? fileTree->Init(source, nullptr, false) : api::kOk;
    if (r == api::kOk)
        r = fileTree->OpenVozd(volume, false);
    if (r == api::kOk)
        r = fileTree->ScanFS(scanFlags, excludeKind, excludes, nullptr);
    if (r == api::kOk && indexFile != nullptr)
        r = fileTree->SaveIndexFile(static_cast<api::IIndexFile*>(indexFile), 0);
    if (r != api::kOk) {
        fileSystem = nullptr;
        return CM_ERROR(r);
    }
    // The geometry is copied out only after the whole scan succeeded. CopyByCluster, FreeBlockSize
    // and PerfTest work from these fields.
    fsType = fileTree->fsType;
    clusterCount = fileTree->totalClusters;
    bytesPerCluster = fileTree->clusterSize;
    reservedSectors = fileTree->reservedSectors;
    sectorsPerCluster = static_cast<uint32_t>(fileTree->sectorsPerCluster);
    // Borrowed, not owned: the bitmap is part of the tree and lives no longer than it.
    // FreeBlockSize also compares this address to see whether it may ask the tree.
    clusterBitmap = &fileTree->bitmap;
    // Sectors behind the last whole cluster. With 1000 sectors in all, 32 reserved and 120
    // clusters of 8, the clusters end at 992 and 8 sectors remain; the test keeps the difference
    // from going below zero.
    const uint64_t inClusters = clusterCount * sectorsPerCluster + reservedSectors;
    restSectors = totalSectors > inClusters ? totalSectors - inClusters : 0;
    // The list of an earlier scan is dropped first, since AddBad only ever adds to what is there.
    memoryManager->Free(badClusters);
    badClusters = nullptr;
    badCount = 0;
    if (fileTree->volRec != nullptr) {
        for (SRecordHeader* h = fileTree->volRec->badClusters != nullptr
                                    ? &fileTree->volRec->badClusters->hdr
                                    : nullptr;
             h != nullptr; h = h->next) {
            // The first record is taken as it is; after it only continuation records belong to the
            // same list, so any other type ends the walk.
            if (h != &fileTree->volRec->badClusters->hdr && h->type != FATR_EXT_NEXT)
                break;
            SClusterMap* map = GetAttrClusterMap(h);
            for (uint32_t i = 0; i < map->count; ++i) {
                if (Result e = AddBad(map->runs[i].lcn, map->runs[i].length); e != api::kOk)
                    return e;
            }
        }
    }
    FTreeStat stat{};
    fileTree->GetStat(&stat);
    return api::kOk;
}

// Keeps the tree object so that the next ScanFTree can open a volume in it again; only the
// destructor destroys it.
Result CCopyMoveVolume::CloseFTree() {
    if (fileTree == nullptr)
        return api::kOk;
    fileSystem = nullptr;
    return fileTree->CloseVozd(false);
}

// ------------------------------------------------------ performance test

Result CCopyMoveVolume::PerfTest(api::IDeviceRWBlock* readDevice,
                                 api::IDeviceRWBlock* writeDevice) {
    if (clusterCount == 0 || sectorsPerCluster == 0)
        return api::kOk;
    if (log != nullptr)
        log->Trace(kTracePhase, 6, "PerfTest");
    if (message != nullptr)
        message->PutMessage(api::kMsgInfo, "%s", "Performance test");
    // The test needs 2048 sectors of buffer: the low half for the transfers by cluster, the high
    // half for the single one.
    if (time == nullptr || readDevice == nullptr || writeDevice == nullptr || buffer == nullptr ||
        bufferSize < uint64_t{sectorSize} * 2048)
        return api::kOk;
    // A cluster-aligned place near the end, 2048 sectors that lie wholly
    // inside the volume; a volume too small for that is not measured.
    const uint64_t spc = sectorsPerCluster;
    const uint64_t limit = std::min(targetSectors, totalSectors);
    if (limit / spc < 1)
        return api::kOk;
    // Start of the last whole cluster. With a limit of 100000 sectors and 8 per cluster this is
    // 99992; 2049 less is 97943, rounded down to 97936, so the test area ends at 99984. The checks
    // before each subtraction prevent wrapping below zero.
    const uint64_t lastCluster = spc * (limit / spc - 1);
    if (lastCluster < 2049)
        return api::kOk;
    uint64_t start = lastCluster - 2049;
    start -= start % spc;
    if (start + 2048 > limit)
        return api::kOk;
    const size_t half = size_t{1024} * sectorSize;
    uint8_t* low = buffer;
    uint8_t* high = buffer + half;

    int64_t t0 = Now();
    Result r = readDevice->ReadBytes((start + 1024) * sectorSize, high, half, 0);
    if (r != api::kOk)
        return CM_ERROR(r);
    int64_t big = Now() - t0;
    int64_t small = 0;
    bool clusterReads = false;
    // A time of 0 is too short to measure and could not serve as a divisor below.
    if (big != 0) {
        t0 = Now();
        for (uint64_t s = 0; s < 1024; s += spc) {
            const uint64_t n = std::min<uint64_t>(spc, 1024 - s);
            r = readDevice->ReadBytes((start + s) * sectorSize, low + s * sectorSize,
                                      n * sectorSize, 0);
            if (r != api::kOk)
                return CM_ERROR(r);
        }
        small = Now() - t0;
        clusterReads = true;
        // Whole-number division: 75 against 10 gives 7, so a gap of up to seven free clusters is
        // bridged. When the transfers by cluster are not slower, the ratio keeps its former value
        // and only the cap below limits it.
        if (big < small)
            readRatio = static_cast<uint32_t>(small / big);
    }
    if (log != nullptr)
        log->Trace(kTraceSummary, 4, "Read time b=%d s=%d", static_cast<int>(big),
                   static_cast<int>(small));

    t0 = Now();
    // Each half goes back to the sector numbers it was read from, so on one and the same device
    // the contents stay as they were.
    r = writeDevice->WriteBytes((start + 1024) * sectorSize, high, half, 0);
    if (r != api::kOk)
        return CM_ERROR(r);
    big = Now() - t0;
    small = 0;
    // The low half of the buffer holds volume data only if the reads by cluster ran; without this
    // test, whatever the buffer held before would be written.
    if (big != 0 && clusterReads) {
        t0 = Now();
        for (uint64_t s = 0; s < 1024; s += spc) {
            const uint64_t n = std::min<uint64_t>(spc, 1024 - s);
            r = writeDevice->WriteBytes((start + s) * sectorSize, low + s * sectorSize,
                                        n * sectorSize, 0);
            if (r != api::kOk)
                return CM_ERROR(r);
        }
        small = Now() - t0;
        if (big < small)
            writeRatio = static_cast<uint32_t>(small / big);
    }
    if (log != nullptr)
        log->Trace(kTraceSummary, 4, "Write time b=%d s=%d", static_cast<int>(big),
                   static_cast<int>(small));
    // Limits a bridged gap to less than 64 KiB: clusters of 4096 bytes allow 15, and clusters of
    // 64 KiB or more allow none.
    const uint32_t cap = bytesPerCluster != 0 ? static_cast<uint32_t>(0xFFFF / bytesPerCluster) : 0;
    readRatio = std::min(readRatio, cap);
    writeRatio = std::min(writeRatio, cap);
    if (log != nullptr)
        log->Trace(kTraceSummary, 4, "RRatio=%d WRatio=%d", static_cast<int>(readRatio),
                   static_cast<int>(writeRatio));
    return api::kOk;
}

// -------------------------------------------------------------- pipeline

Result CCopyMoveVolume::ReadBuffers(RWData* data) {
    // Always in ascending sector order: forward runs were queued upwards,
    // backward ones downwards.
    for (uint32_t k = 0; k < data->runCount; ++k) {
        // With three runs queued downwards the order is 2, 1, 0, which is ascending on the disk.
        // Each run has its own place in the buffer, so the order of reading doesn't affect the
        // data.
        const uint32_t i = backward ? data->runCount - 1 - k : k;
        const RWData::Run& run = data->runs[i];
        if (log != nullptr)
            log->Trace(kTraceObjectDetail, 10, "ReadBuf off %llx sect %x end %llx",
                       static_cast<unsigned long long>(run.sector),
                       static_cast<unsigned>(run.count),
                       static_cast<unsigned long long>(run.sector + run.count));
        Result r = source->ReadBytes(run.sector * sectorSize, run.data, run.count * sectorSize, 0);
        if (r != api::kOk)
            return CM_ERROR(r);
    }
    return api::kOk;
}

Result CCopyMoveVolume::WriteBuffers(RWData* data) {
    // In queue order: that is the copy direction.
    for (uint32_t i = 0; i < data->runCount; ++i) {
        const RWData::Run& run = data->runs[i];
        if (Result r = WriteBuffer(run.sector, run.count, run.data); r != api::kOk)
            return r;
    }
    // Reached only when every run was written; after a failure the runs stay in the buffer.
    data->Clear();
    return api::kOk;
}

// Writes a run in pieces, in the direction of the copy. The sector number is the one the data were
// read from: the shift isn't added here but only measured, to tell whether a piece overlaps its
// own source.
Result CCopyMoveVolume::WriteBuffer(uint64_t sector, uint64_t count, const uint8_t* data) {
    const uint64_t absShift = shiftBytes / sectorSize;
    uint64_t limit = count;
    // With restart protection a piece is as long as the shift, or as the slot if that is longer. A
    // shift of 4096 and a slot of 2048 give pieces of 4096 that don't overlap their source; a
    // shift of 100 gives pieces of 2048 that must go through the slot. Without a slot no piece
    // exceeds the shift.
    if (restartDataSize != 0)
        limit = restartSlotSectors != 0 ? std::max(restartSlotSectors, absShift) : absShift;
    if (limit == 0)
        limit = count;
    uint64_t done = 0;
    while (done < count) {
        const uint64_t piece = std::min(limit, count - done);
        // Backward pieces are taken from the end. Sector 1000, count 5000 and limit 2048 give
        // pieces at 3952, 1904 and 1000, the last one 904 long.
        const uint64_t at = backward ? sector + count - done - piece : sector + done;
        const uint8_t* bytes = data + (at - sector) * sectorSize;
        if (log != nullptr)
            log->Trace(kTraceObjectDetail, 10, "WriteBuf off %llx sect %x",
                       static_cast<unsigned long long>(at), static_cast<unsigned>(piece));
        if (restartDataSize != 0 && piece > absShift) {
            // The piece overlaps its own source: its data go to the slot
            // first, and a durable record names it as pending. The slot may
            // hold the piece a durable record still names: that record is
            // replaced for good first.
            Result r = Checkpoint();
            if (r == api::kOk)
                r = restartSaver->WriteData(sectorSize, piece * sectorSize, bytes);
            if (r != api::kOk)
                return CM_ERROR(r);
            // Set before the record is made durable, so that the checksum and the pending piece it
            // covers belong together. Only after that may the target be overwritten.
            record.slotCrc = base::Crc32c(0, bytes, piece * sectorSize);
            if (r = RestartPos(at, piece); r == api::kOk)
                r = MakeRecordDurable();
            if (r != api::kOk)
                return r;
        } else if (NeedsDurableRecord(at, piece)) {
            // The piece would overwrite what a restart from the durable
            // record still reads: the progress so far is recorded first.
            if (Result r = Checkpoint(); r != api::kOk)
                return r;
        }
        Result r = target->WriteBytes(at * sectorSize, bytes, piece * sectorSize, 0);
        if (r != api::kOk) {
            return ReportRootError(log, r, kUnit, __LINE__, "CCopyMoveVolumeWriteBuffer",
                                   "DstWriteBytes");
        }
        wroteData = true;
        // Marks the edge of the finished part: for 8 sectors at 100 it is 108 going forward and
        // 100 going backward. It moves only after a successful write, so runs that are merely
        // queued never count.
        progress = backward ? at : at + piece;
        if (record.pending != 0) {
            // The slot's piece is home: no restart may write it again.
            if (r = RestartPos(progress, 0); r != api::kOk)
                return r;
        }
        done += piece;
    }
    return api::kOk;
}

// Only reserves room and notes the run; ReadBuffers fetches the data later. The caller must have
// made sure that a run slot is left and that count fits in `free`.
Result CCopyMoveVolume::Queue(uint64_t sector, uint64_t count) {
    RWData* d = readerData;
    RWData::Run& run = d->runs[d->runCount++];
    run.sector = sector;
    run.count = count;
    // Must be computed before `free` is reduced: with a capacity of 4096 sectors and 3072 free,
    // the run's data start 1024 sectors into the buffer.
    run.data = d->buffer + size_t{sectorSize} * (d->capacity - d->free);
    d->free -= count;
    // A hint only: what the source answers does not matter.
    source->ReadBytes(sector * sectorSize, nullptr, count * sectorSize, api::kRwPrefetch);
    return api::kOk;
}

// Reads the buffer being filled and writes what may be written now.
// `nextRead`: the lowest sector a later request of this copy reads.
Result CCopyMoveVolume::Complete(uint64_t nextRead, bool final) {
    if (Result r = ReadBuffers(readerData); r != api::kOk)
        return r;
    if (!fastMove) {
        return WriteBuffers(readerData);
    }
    // Fast move: forward over an upward shift. The held buffer goes out
    // only now that the one after it is read, and only when none of its
    // new places is a sector still to be read.
    if (writerData->runCount != 0) {
        const uint64_t d = shiftBytes / sectorSize;
        const uint64_t low = writerData->Low() + d;
        const uint64_t high = writerData->High() + d;
        // For a shift of 2048, a held buffer from 0 to 2048 lands on 2048 to 4096, which is
        // allowed once the next read is at 4096 or above. Places past the volume's end hold
        // nothing to be read, and a final call has no later reads.
        if (!final && high > nextRead && low < totalSectors) {
            if (log != nullptr)
                log->Trace(kTraceWarn, 0, "Fast move: held buffer reaches unread sector %llx",
                           static_cast<unsigned long long>(nextRead));
            return CM_ERROR(api::kErrFailed);
        }
        if (Result r = WriteBuffers(writerData); r != api::kOk)
            return r;
    }
    // The buffer just read becomes the held one, and the emptied one is filled next. On the first
    // call nothing was held, so nothing is written yet.
    std::swap(readerData, writerData);
    if (final)
        return WriteBuffers(writerData);
    return api::kOk;
}

// Fast-move filling: a buffer is closed only when it is full, so that the
// next one spans at least the buffer's size, which is not less than the
// shift. Runs past the 64th are joined to the last one over the free
// sectors between them when these fit; a run is split where the buffer
// ends.
Result CCopyMoveVolume::FastQueue(uint64_t sector, uint64_t count) {
    while (count != 0) {
        RWData* d = readerData;
        if (d->free == 0) {
            // Complete leaves an empty buffer in readerData, so the loop takes up the same sector
            // again.
            if (Result r = Complete(sector, false); r != api::kOk)
                return r;
            continue;
        }
        if (d->runCount == d->maxRuns) {
            RWData::Run& last = d->runs[d->runCount - 1];
            const uint64_t end = last.sector + last.count;
            // A sector below the last run's end can't be joined; the all-ones gap forces the
            // buffer to be closed instead.
            const uint64_t gap = sector >= end ? sector - end : ~uint64_t{0};
            if (gap >= d->free) {
                if (Result r = Complete(sector, false); r != api::kOk)
                    return r;
                continue;
            }
            // The last run's data end where the free room starts, so it can simply grow. If it
            // ends at 110, with sector 116, count 20 and 30 free, the gap is 6, take is 20, and 4
            // sectors stay free. The gap is read and written along with the data.
            const uint64_t take = std::min(count, d->free - gap);
            source->ReadBytes(end * sectorSize, nullptr, (gap + take) * sectorSize,
                              api::kRwPrefetch);
            last.count += gap + take;
            d->free -= gap + take;
            sector += take;
            count -= take;
            continue;
        }
        const uint64_t take = std::min(count, d->free);
        if (Result r = Queue(sector, take); r != api::kOk)
            return r;
        sector += take;
        count -= take;
    }
    return api::kOk;
}

// Entry point of the pipeline. The first call sets up rwData[0] over the whole buffer. A fast move
// also needs writerData set beforehand, because Complete uses it without a test.
Result CCopyMoveVolume::ReadWriteBuffer(uint64_t sector, uint64_t count) {
    if (readerData == nullptr) {
        rwData[0].Init(buffer, bufferSize / sectorSize);
        readerData = &rwData[0];
    }
    if (fastMove) {
        if (count == 0)
            return Complete(0, true);
        return FastQueue(sector, count);
    }
    // Outside a fast move the buffer is read and written out when the request doesn't fit, when
    // its runs are used up, or on a flush. It is empty afterwards, so only a request larger than
    // the whole buffer still fails below.
    if (count == 0 || readerData->free < count || readerData->runCount >= readerData->maxRuns) {
        if (readerData->runCount != 0) {
            if (Result r = Complete(sector, count == 0); r != api::kOk)
                return r;
        }
    }
    if (count == 0)
        return api::kOk;
    if (count > readerData->free)
        return CM_ERROR(api::kErrInvalid);
    return Queue(sector, count);
}

// ---------------------------------------------------------------- writer

Result CCopyMoveVolume::CreateThread() {
    // Only a thread factory would give the writer a thread of its own;
    // none is offered here, so buffers are written where they are read.
    if (threadFactory == nullptr || writerState != 0)
        return api::kOk;
    if (log != nullptr)
        log->Trace(kTracePhase, 6, "CreateThread");
    return api::kOk;
}

Result CCopyMoveVolume::DeleteThread() {
    if (writerState == 0)
        return api::kOk;
    if (log != nullptr)
        log->Trace(kTracePhase, 6, "DeleteThread");
    writerState = 0;
    // Hands on the result of the last WriteProc turn, so a write error noted there reaches whoever
    // ends the writer.
    return writerError;
}

Result CCopyMoveVolume::s_WriteProc(void* context) {
    if (context == nullptr)
        return api::kErrInvalid;
    return static_cast<CCopyMoveVolume*>(context)->WriteProc();
}

// One turn of the writer: writes the held buffer and empties it.
Result CCopyMoveVolume::WriteProc() {
    if (writerData == nullptr)
        return api::kOk;
    Result r = WriteBuffers(writerData);
    if (r != api::kOk && log != nullptr)
        log->Error(r, kUnit, __LINE__, "WriteProc WriteBuffers");
    writerError = r;
    return r;
}

// ------------------------------------------------------------ copy loops

Result CCopyMoveVolume::CopyBySector(uint64_t first, uint64_t count, uint32_t progressFlags) {
    if (count == 0)
        return api::kOk;
    if (log != nullptr)
        log->Trace(kTraceSummary, 4, "CopyBySector offset %llx sectors %llx",
                   static_cast<unsigned long long>(first), static_cast<unsigned long long>(count));
    if (message != nullptr)
        message->NewProgress(progressFlags | 0x105, count, "%s", "Copy data by sector");
    const int64_t t0 = Now();
    // At least one sector, even with a chunk size below the sector size; a piece of 0 would keep
    // the loop from ever ending.
    const uint64_t piece = std::max<uint64_t>(1, std::min(chunkSize, kMaxRequest) / sectorSize);
    uint64_t done = 0;
    while (done < count) {
        const uint64_t n = std::min(piece, count - done);
        // Backward, 100 sectors in pieces of 40 are queued as 60 to 100, 20 to 60 and 0 to 20.
        const uint64_t at = backward ? first + count - done - n : first + done;
        if (Result r = ReadWriteBuffer(at, n); r != api::kOk)
            return r;
        done += n;
        if (message != nullptr)
            message->StepIt(n);
        // A break returns before the flush, so runs still queued are not written.
        if (IsBreak())
            return api::kErrCancelled;
    }
    if (Result r = ReadWriteBuffer(0, 0); r != api::kOk)
        return r;
    // The time is divided down to tens of milliseconds and the 0 in the format completes it: a
    // difference of 25000000 is shown as 2500 msec.
    if (log != nullptr)
        log->Trace(kTraceSummary, 4, "Sectors %llx volume copy time: %lld0 msec",
                   static_cast<unsigned long long>(count),
                   static_cast<long long>((Now() - t0) / 100000));
    return api::kOk;
}

// A result of 0 means that the cluster is used or lies past the end. Since the look is bounded, a
// positive result doesn't say that the next cluster is used; callers have to ask again.
uint64_t CCopyMoveVolume::FreeBlockSize(uint64_t cluster) {
    if (fileTree != nullptr && clusterBitmap == &fileTree->bitmap)
        return fileTree->FreeBlockSize(cluster, backward);
    if (cluster >= clusterCount)
        return 0;
    // The look stops at the edge of a group of 8 clusters, or takes 32 from a multiple of 8. From
    // cluster 13 it covers 13 to 15 going forward and 13 down to 8 going backward.
    const uint64_t window = cluster % 8 != 0 ? (backward ? cluster % 8 + 1 : 8 - cluster % 8) : 32;
    const uint64_t limit = std::min(window, backward ? cluster + 1 : clusterCount - cluster);
    uint64_t n = 0;
    while (n < limit && !IsUsed(backward ? cluster - n : cluster + n))
        ++n;
    return n;
}

Result CCopyMoveVolume::CopyByCluster(uint64_t first, uint64_t count, uint32_t progressFlags) {
    if (first >= clusterCount || count == 0 || sectorsPerCluster == 0)
        return api::kOk;
    const uint64_t end = std::min(clusterCount, first + count);
    if (log != nullptr)
        log->Trace(kTraceSummary, 4, "CopyByCluster offset %llx clusters %llx",
                   static_cast<unsigned long long>(first),
                   static_cast<unsigned long long>(end - first));
    const uint64_t usedTotal = clusterBitmap != nullptr ? clusterBitmap->Used() : 0;
    if (message != nullptr)
        message->NewProgress(progressFlags | 0x104, usedTotal, "%s", "Copy data by cluster");
    const int64_t t0 = Now();
    // A bridged gap is both read and written, so the smaller ratio decides.
    const uint64_t gapMax = std::min(readRatio, writeRatio);
    const uint64_t spc = sectorsPerCluster;
    const uint64_t maxPiece = std::max<uint64_t>(1, std::min(chunkSize, kMaxRequest) / sectorSize);
    uint64_t usedSeen = 0;
    // Forward: next cluster to look at is `c`; backward: the clusters
    // below `c` are left.
    uint64_t c = backward ? end : first;
    while (backward ? c > first : c < end) {
        const uint64_t at = backward ? c - 1 : c;
        uint64_t skip = FreeBlockSize(at);
        if (skip != 0) {
            // FreeBlockSize knows only the volume's bounds, so its answer is cut to the range
            // asked for.
            skip = std::min(skip, backward ? c - first : end - c);
            c = backward ? c - skip : c + skip;
            continue;
        }
        // A run [lo, hi) of clusters starting at the used cluster `at`.
        uint64_t limit = maxPiece / spc;
        // Shortens the run to the room left, so that the buffer fills up instead of being flushed
        // early: 100 free sectors with 8 per cluster allow 12 clusters.
        if (readerData != nullptr && readerData->free < maxPiece && readerData->free > spc)
            limit = readerData->free / spc;
        // One cluster is always taken, even if it is larger than the chunk size; otherwise the
        // loop would not advance.
        limit = std::max<uint64_t>(1, std::min(limit, backward ? c - first : end - c));
        uint64_t lo = at, hi = at + 1;
        uint64_t used = 1;
        uint64_t gap = 0;
        // `gap` counts free clusters seen beyond the run, and they join it only when a used one
        // follows. With a gapMax of 2 and clusters 10 and 13 used, the run becomes 10 to 14; with
        // a gapMax of 1 it ends at 11. A run therefore never ends in free clusters.
        while ((hi - lo) + gap < limit) {
            const uint64_t x = backward ? lo - 1 - gap : hi + gap;
            // The backward test is lo - 1 - gap < first, written without subtraction because at
            // the volume's start the difference would wrap; x is not used in that case.
            if (backward ? lo < first + 1 + gap : x >= end)
                break;
            if (IsUsed(x)) {
                if (backward)
                    lo = x;
                else
                    hi = x + 1;
                gap = 0;
                ++used;
                continue;
            }
            // A bad cluster that isn't marked used ends the run, as bridging it would mean reading
            // it.
            if (IsBad(x) || gap + 1 > gapMax)
                break;
            ++gap;
        }
        const uint64_t sector = reservedSectors + spc * lo;
        if (log != nullptr)
            log->Trace(kTraceObject, 8, "coff %llx clst %x end %llx soff %llx sect %x",
                       static_cast<unsigned long long>(lo), static_cast<unsigned>(hi - lo),
                       static_cast<unsigned long long>(hi), static_cast<unsigned long long>(sector),
                       static_cast<unsigned>((hi - lo) * spc));
        if (Result r = ReadWriteBuffer(sector, (hi - lo) * spc); r != api::kOk)
            return r;
        // Counts used clusters only, not the bridged ones, to match the total that the progress
        // was opened with.
        usedSeen += used;
        c = backward ? lo : hi;
        if (message != nullptr)
            message->SetPos(usedSeen);
        if (IsBreak())
            return api::kErrCancelled;
    }
    if (Result r = ReadWriteBuffer(0, 0); r != api::kOk)
        return r;
    if (log != nullptr)
        log->Trace(kTraceSummary, 4, "Clusters %llx volume copy time: %lld0 msec",
                   static_cast<unsigned long long>(usedSeen),
                   static_cast<long long>((Now() - t0) / 100000));
    return api::kOk;
}

}  // namespace ite
