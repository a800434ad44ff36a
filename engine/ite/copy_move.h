// The engine behind the volume move: the double-buffered copy of runs of
// sectors or used clusters, the performance test that decides how many
// free clusters a run may bridge, and the restart record that lets an
// interrupted move be finished.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/api/interface.h"
#include "core/api/log.h"
#include "core/api/memory.h"
#include "core/api/message.h"
#include "core/api/restart_saver.h"
#include "core/api/result.h"
#include "core/api/rwblock.h"
#include "core/api/string.h"
#include "core/api/time.h"
#include "ite/ite_frame.h"

namespace VOZD {
class CVOZD;
class CFileSystem;
}  // namespace VOZD

namespace ite {

class UFileTree;
class CIteBitmap;

// One buffer and the runs queued in it. A run's data lies where the buffer
// was filled up to when it was queued, so runs fill it front to back.
struct RWData {
    static constexpr uint32_t kMaxRuns = 64;
    struct Run {
        uint64_t sector;
        uint64_t count;
        uint8_t* data;
    };

    void Init(uint8_t* memory, uint64_t sectors) {
        buffer = memory;
        capacity = free = sectors;
        maxRuns = kMaxRuns;
        runCount = 0;
    }
    void Clear() {
        free = capacity;
        runCount = 0;
    }
    // Lowest sector and end of the highest run (both 0 when empty).
    uint64_t Low() const;
    uint64_t High() const;

    uint8_t* buffer = nullptr;
    uint64_t capacity = 0;
    uint64_t free = 0;
    uint32_t maxRuns = kMaxRuns;
    uint32_t runCount = 0;
    Run runs[kMaxRuns] = {};
};

// The restart record of a move, as it lies in the saver's data area
// (little-endian). The first 40 bytes are the classic record; the size
// field says how many follow: the move's identity, a checksum of the data
// slot's pending piece and a CRC-32C of everything before it.
struct MoveRecord {
    static constexpr uint32_t kSize = 72;
    static constexpr uint32_t kClassicSize = 40;

    uint64_t position = 0;
    int64_t shift = 0;
    uint32_t fsType = 0;
    uint32_t pending = 0;
    uint32_t chunkSize = 0;
    uint16_t readRatio = 0;
    uint16_t writeRatio = 0;
    // identity
    uint64_t deviceSectors = 0;
    uint64_t fsTypeBits = 0;
    uint32_t slotCrc = 0;

    void Encode(uint8_t (&out)[kSize]) const;
    // kErrBadData for a wrong magic, size, checksum or an identity whose
    // copies disagree.
    static Result Decode(const uint8_t* in, size_t length, MoveRecord* out);
};

class CCopyMoveVolume {
public:
    CCopyMoveVolume(api::IMemoryManager* mm, api::IInterface* services, api::ILog* log);
    ~CCopyMoveVolume();
    CCopyMoveVolume(const CCopyMoveVolume&) = delete;
    CCopyMoveVolume& operator=(const CCopyMoveVolume&) = delete;

    // Scan of a mounted volume into the engine's tree, and its geometry.
    Result ScanFTree(VOZD::CVOZD* volume, uint64_t scanFlags, uint8_t excludeKind,
                     const void* excludes, void* indexFile);
    Result CloseFTree();
    // 1 when the user asked to break and confirmed it.
    int IsBreak();
    Result PerfTest(api::IDeviceRWBlock* readDevice, api::IDeviceRWBlock* writeDevice);

    // The pipeline: queue a run (count 0: flush everything).
    Result ReadWriteBuffer(uint64_t sector, uint64_t count);
    Result ReadBuffers(RWData* data);
    Result WriteBuffers(RWData* data);
    Result WriteBuffer(uint64_t sector, uint64_t count, const uint8_t* data);

    // No thread factory is offered here: the writer runs on the caller's
    // thread, one buffer at a time.
    Result CreateThread();
    Result DeleteThread();
    static Result s_WriteProc(void* context);
    Result WriteProc();

    Result CopyBySector(uint64_t firstSector, uint64_t count, uint32_t progressFlags);
    Result CopyByCluster(uint64_t firstCluster, uint64_t count, uint32_t progressFlags);
    // Free clusters from `cluster` on in the copy direction (a bounded look).
    uint64_t FreeBlockSize(uint64_t cluster);

    // The copy of a volume by its used blocks (the source is only read).
    Result Copy(api::IDeviceRWBlock* source, api::IDeviceRWBlock* target, void* indexFile,
                uint32_t flags, uint8_t excludeKind, const void* excludes,
                api::IDeviceRWBlock* swap);
    Result CopyInternal(uint64_t minimumBytes, bool fit, bool mainProgress, uint32_t* outcome);
    Result SimpleCopy(UFileTree* tree, api::IDeviceRWBlock* source, api::IDeviceRWBlock* target,
                      bool fit, bool mainProgress, uint32_t* outcome);
    Result RBitmap(uint64_t offset, size_t length, void* buffer);
    static int32_t s_RBitmap(void* engine, uint64_t& offset, size_t length, void* buffer);

    // The move and its restart.
    Result Move(api::IDeviceRWBlock* device, int64_t shift, bool sectorBySector);
    Result ContinueMove(api::IDeviceRWBlock* device);
    Result StartSaving(int64_t position);
    Result StopSaving();
    Result RestartPos(uint64_t position, uint64_t pendingSectors);

    // Services.
    api::IMemoryManager* memoryManager;
    api::IInterface* services;
    api::ILog* log;
    api::IStringManager* stringManager = nullptr;
    api::ITime* time = nullptr;
    api::IMessage* message = nullptr;
    void* threadFactory = nullptr;
    api::IRestartSaver* restartSaver = nullptr;
    void* dedupServer = nullptr;
    api::CPerfCounter* perfCounter = nullptr;

    // Volume.
    VOZD::CFileSystem* fileSystem = nullptr;
    uint64_t fsType = 0;
    UFileTree* fileTree = nullptr;
    api::IDeviceRWBlock* source = nullptr;
    api::IDeviceRWBlock* target = nullptr;
    uint32_t sectorSize = 512;
    uint64_t totalSectors = 0;
    uint32_t targetSectorSize = 512;
    uint64_t targetSectors = 0;
    uint64_t clusterCount = 0;
    uint64_t bytesPerCluster = 0;
    uint32_t sectorsPerCluster = 0;
    uint64_t reservedSectors = 0;
    uint64_t restSectors = 0;
    const CIteBitmap* clusterBitmap = nullptr;
    // Bad clusters as sorted (first, count) runs.
    struct BadRun {
        uint64_t first;
        uint64_t count;
    };
    BadRun* badClusters = nullptr;
    uint32_t badCount = 0;

    // Copy.
    int64_t shift = 0;
    uint64_t shiftBytes = 0;
    bool backward = false;
    uint8_t* buffer = nullptr;
    // The memory manager's block that holds `buffer` when it was aligned
    // inside one (null: `buffer` is the block itself).
    uint8_t* bufferBlock = nullptr;
    uint32_t bufferSize = 0;
    uint32_t chunkSize = 0;
    RWData* readerData = nullptr;
    RWData rwData[2];
    uint32_t readRatio = 0xFFFFFFFF;
    uint32_t writeRatio = 0xFFFFFFFF;

    // Restart protection.
    uint8_t* restartHeader = nullptr;
    uint64_t restartDataSize = 0;
    uint64_t restartSlotSectors = 0;
    MoveRecord record;
    // Whether the last record written is home, and the position of the
    // newest one that is (with its pending piece counted as done).
    bool recordDurable = true;
    uint64_t durablePosition = 0;
    // Where the pieces written so far have brought the move; the record is
    // brought up to it when a piece needs that, not after every piece.
    uint64_t progress = 0;

    // Writer.
    uint32_t writerState = 0;
    uint8_t* secondBuffer = nullptr;
    uint8_t* secondBlock = nullptr;
    RWData* writerData = nullptr;
    Result writerError = api::kOk;
    bool fastMove = false;
    // Set once the first byte of the volume's data was written: from then
    // on a stop keeps the restart record.
    bool wroteData = false;

    void* profileContext = nullptr;
    uint32_t profileValue = 0;

    // A buffer of `size` bytes for device transfers, page-aligned inside
    // the memory manager's block (returned in `block`, for Free).
    uint8_t* AllocIoBuffer(size_t size, uint8_t** block);

private:
    // The volume copy's steps.
    Result AllocCopyBuffer();
    Result CopyFromOverlay(api::IDeviceRWBlock* overlay, uint32_t flags, uint8_t excludeKind,
                           const void* excludes, void* indexFile);
    Result CheckSource(api::IDeviceRWBlock* overlay);
    Result CopyClusters(uint64_t minimumBytes, bool fit, uint32_t progress, uint32_t* outcome);
    Result GrowTarget(uint32_t* outcome);
    Result ShrinkTarget(uint32_t* outcome);
    Result CopyBlocks(CIteBitmap* blocks, uint32_t progress);

    bool IsBad(uint64_t cluster) const;
    Result AddBad(uint64_t first, uint64_t count);
    bool IsUsed(uint64_t cluster) const;
    Result Queue(uint64_t sector, uint64_t count);
    Result Complete(uint64_t nextRead, bool final);
    Result FastQueue(uint64_t sector, uint64_t count);
    Result WriteRecord();
    Result MakeRecordDurable();
    Result Checkpoint();
    bool NeedsDurableRecord(uint64_t at, uint64_t count) const;
    Result MountAndScan(api::IDeviceRWBlock* device, uint64_t mask);
    Result MoveSteps();
    Result ContinueSteps(uint64_t e);
    // Ends the move: releases the record unless the data were left half
    // moved by a stop that can still be finished.
    Result Finish(Result r);
    int64_t Now() const;
};

}  // namespace ite
