// The volume move: direction, scan, the copy steps, restart protection and
// the restart after an interruption.
#include <algorithm>
#include <cstring>

#include "base/crc32.h"
#include "ite/copy_move.h"
#include "ite/ite_rwblock.h"
#include "ite/rw_views.h"
#include "ite/ufile_tree.h"
#include "vozd/src/facade/vozd.h"

namespace ite {

namespace {

constexpr const char* kUnit = "commands/copymove";
constexpr uint64_t kMoveScanFlags = 0x400400;
// The preferred buffer, 32 MiB. BufferFor shrinks it for small volumes and raises it where 2048
// sectors need more.
constexpr uint32_t kMinBuffer = 0x2000000;
// The one MessageBox answer that lets a move over bad clusters go on; any other value cancels it.
constexpr int32_t kAnswerYes = 6;

// A macro and not a function so that __LINE__ is the line that failed. It needs a `log` in scope
// where it is used.
#define CM_ERROR(code) ReportError(log, (code), kUnit, __LINE__)

// Put and Get go through memcpy, so a field may sit at any byte offset without an aligned pointer.
// The bytes keep the machine's own order.
template <class T>
void Put(uint8_t* at, T v) {
    std::memcpy(at, &v, sizeof(v));
}
template <class T>
T Get(const uint8_t* at) {
    T v;
    std::memcpy(&v, at, sizeof(v));
    return v;
}

// The buffer of a move: `wanted` bytes, at least 2048 sectors, but no more
// than the volume needs.
uint32_t BufferFor(uint32_t sectorSize, uint64_t volumeSectors, uint32_t wanted) {
    // With 512-byte sectors `least` is 1 MiB. For a wanted 32 MiB, a 10 MiB volume gets a 10 MiB
    // buffer, a 50 KiB volume still gets 1 MiB, and a volume of 32 MiB or more gets the full 32
    // MiB.
    const uint64_t least = uint64_t{sectorSize} * 2048;
    uint64_t size = std::max<uint64_t>(wanted, least);
    const uint64_t volume = volumeSectors * sectorSize;
    if (volume < size)
        size = std::max(least, volume);
    return static_cast<uint32_t>(size);
}

// Negates in unsigned arithmetic because -v overflows for the lowest int64_t. Here that value
// gives 2^63, which the range checks of the callers then reject.
uint64_t Magnitude(int64_t v) {
    return v < 0 ? uint64_t{0} - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
}

// The sectors past the last cluster that a move copies. HFS+ keeps its
// alternate header in the part of a cluster left over; NTFS keeps its
// backup boot sector in the last sector, outside every cluster, and a move
// that left it behind would give the volume a stale one.
uint64_t RestToCopy(uint64_t fsType, uint64_t restSectors, uint64_t spc) {
    if (restSectors == 0)
        return 0;
    // With 8 sectors per cluster and 9 left over, HFS+ copies 1 sector and NTFS all 9. The count
    // is taken from the end of the volume, so the callers start at totalSectors minus this result.
    if (fsType == kFsHfsPlus)
        return restSectors % spc;
    if (fsType == kFsNtfs)
        return restSectors;
    return 0;
}

}  // namespace

// ---------------------------------------------------------------- record

void MoveRecord::Encode(uint8_t (&out)[kSize]) const {
    // Clears the record first, so that bytes no field covers are zero and the checksum depends on
    // the fields alone.
    std::memset(out, 0, sizeof(out));
    std::memcpy(out, "MoveRI", 6);
    Put<uint16_t>(out + 6, kSize);
    Put<uint64_t>(out + 8, position);
    Put<int64_t>(out + 16, shift);
    Put<uint32_t>(out + 24, fsType);
    Put<uint32_t>(out + 28, pending);
    Put<uint32_t>(out + 32, chunkSize);
    Put<uint16_t>(out + 36, readRatio);
    Put<uint16_t>(out + 38, writeRatio);
    Put<uint64_t>(out + 40, deviceSectors);
    // The shift is stored a second time, and the file system type twice in two widths. Decode
    // refuses a record whose copies disagree.
    Put<int64_t>(out + 48, shift);
    Put<uint64_t>(out + 56, fsTypeBits);
    Put<uint32_t>(out + 64, slotCrc);
    // Must be the last field put: the checksum covers bytes 0 to 67, thus everything before
    // itself.
    Put<uint32_t>(out + 68, base::Crc32c(0, out, 68));
}

// Fills `*out` only when every check has passed; on kErrBadData the caller's record is unchanged.
Result MoveRecord::Decode(const uint8_t* in, size_t length, MoveRecord* out) {
    // The length test comes first because the signature and the size field are read before the
    // full length is known to be there.
    if (length < kClassicSize || std::memcmp(in, "MoveRI", 6) != 0)
        return api::kErrBadData;
    const uint16_t size = Get<uint16_t>(in + 6);
    // A record without its checksum and identity cannot be trusted.
    if (size != kSize || length < kSize)
        return api::kErrBadData;
    if (Get<uint32_t>(in + 68) != base::Crc32c(0, in, 68))
        return api::kErrBadData;
    MoveRecord r;
    r.position = Get<uint64_t>(in + 8);
    r.shift = Get<int64_t>(in + 16);
    r.fsType = Get<uint32_t>(in + 24);
    r.pending = Get<uint32_t>(in + 28);
    r.chunkSize = Get<uint32_t>(in + 32);
    r.readRatio = Get<uint16_t>(in + 36);
    r.writeRatio = Get<uint16_t>(in + 38);
    r.deviceSectors = Get<uint64_t>(in + 40);
    r.fsTypeBits = Get<uint64_t>(in + 56);
    r.slotCrc = Get<uint32_t>(in + 64);
    // A shift of 0 is refused as well: Move never starts one, and ContinueMove would get a
    // shiftBytes of 0.
    if (Get<int64_t>(in + 48) != r.shift || r.fsTypeBits != r.fsType || r.shift == 0)
        return api::kErrBadData;
    *out = r;
    return api::kOk;
}

// ---------------------------------------------------- restart protection

Result CCopyMoveVolume::WriteRecord() {
    // Writes the record at the start of the saver's area: a whole zero-padded sector where the
    // area has one, else just the record's bytes. The slot for a pending piece starts at the next
    // sector and is not touched here.
    uint8_t bytes[MoveRecord::kSize];
    record.Encode(bytes);
    std::memset(restartHeader, 0, restartDataSize < sectorSize ? restartDataSize : sectorSize);
    std::memcpy(restartHeader, bytes, sizeof(bytes));
    const size_t length = restartDataSize < sectorSize ? MoveRecord::kSize : sectorSize;
    Result r = restartSaver->WriteData(0, length, restartHeader);
    if (r != api::kOk)
        return CM_ERROR(r);
    // The record is handed over but not yet flushed. Until then durablePosition still describes
    // the older record, and NeedsDurableRecord must go by that one.
    recordDurable = false;
    return api::kOk;
}

// The flush of the target is what makes the record count as durable. Calling this again without a
// new record costs nothing.
Result CCopyMoveVolume::MakeRecordDurable() {
    if (restartDataSize == 0 || recordDurable)
        return api::kOk;
    if (Result r = target->Flush(0); r != api::kOk)
        return CM_ERROR(r);
    recordDurable = true;
    // The first sector a restart would still read at its old place. Upwards, a pending piece comes
    // from the slot, so the mark lies past it: position 100 with 16 pending gives 116. Downwards,
    // the piece lies above the position, so the mark is the position itself.
    durablePosition = !backward ? record.position + record.pending : record.position;
    return api::kOk;
}

// Brings the record up to `progress` with no pending piece, then flushes it. Two flushes may
// happen: RestartPos flushes the data before the new record is written, MakeRecordDurable the
// record after it.
Result CCopyMoveVolume::Checkpoint() {
    if (restartDataSize == 0)
        return api::kOk;
    if (Result r = RestartPos(progress, 0); r != api::kOk)
        return r;
    return MakeRecordDurable();
}

// True when writing `count` sectors read from `at` would destroy data a restart still needs.
bool CCopyMoveVolume::NeedsDurableRecord(uint64_t at, uint64_t count) const {
    if (restartDataSize == 0)
        return false;
    // A restart from the durable record reads the sectors from its position
    // up (copying upwards) or below it (copying downwards) at their old
    // place: a piece that overwrites one of them waits for a newer record.
    const int64_t from = static_cast<int64_t>(at) + shift;
    // Signed, because a move towards lower addresses can put `from` below 0. Upwards with shift
    // -10 and the mark at 100, sectors 105 to 114 land on 95 to 104 and must wait, while 90 to 99
    // land on 80 to 89 and need not. Downwards with shift 10, sectors 85 to 94 land on 95 to 104
    // and must wait.
    const int64_t to = from + static_cast<int64_t>(count);
    const int64_t p = static_cast<int64_t>(durablePosition);
    if (!backward)
        return to > p && from < static_cast<int64_t>(totalSectors);
    return from < p && to > 0;
}

// Reserves the saver's area and puts a first durable record in it before any cluster is copied. A
// negative position means a fresh move, which starts at the end of the volume when copying
// downwards and at 0 otherwise. Does nothing without a saver or when saving is already on.
Result CCopyMoveVolume::StartSaving(int64_t position) {
    if (restartSaver == nullptr || restartDataSize != 0)
        return api::kOk;
    uint64_t avail = 0;
    Result r = restartSaver->QueryDataSpace(&avail);
    if (r != api::kOk)
        return CM_ERROR(r);
    if (avail < MoveRecord::kSize)
        return CM_ERROR(api::kErrRestartAreaSmall);
    if (r = restartSaver->Start(); r != api::kOk)
        return CM_ERROR(r);
    uint64_t size = 0;
    restartSlotSectors = 0;
    // Three layouts: the bare record, one sector for the record, or that sector followed by a slot
    // that can hold a pending piece. Only a shift below 0x4000 bytes gets the slot.
    if (avail < sectorSize) {
        size = MoveRecord::kSize;
    } else if (shiftBytes > 0x3FFF || avail <= uint64_t{sectorSize} + 0x4000) {
        size = sectorSize;
    } else {
        // At most 64 KiB of slot, in whole sectors. With 512-byte sectors a large area gives 129
        // sectors, 128 of them slot; an area of 0x8000 bytes gives 64, with 63 for the slot.
        size = std::min<uint64_t>(uint64_t{sectorSize} + 0x10000, avail / sectorSize * sectorSize);
        restartSlotSectors = size / sectorSize - 1;
    }
    r = restartSaver->AllocData(size);
    uint64_t got = 0;
    if (r == api::kOk)
        r = restartSaver->GetDataSize(&got);
    // The saver may grant less than was asked. The layout above counts on the full size, so that
    // is a failure too.
    if (r == api::kOk && got < size)
        r = api::kErrRestartAreaSmall;
    if (log != nullptr)
        log->Trace(kTraceStep, 2, "StartSaving data size %llx alloc=%lx rwbuff=%lx",
                   static_cast<unsigned long long>(avail), static_cast<unsigned long>(size),
                   static_cast<unsigned long>(restartSlotSectors));
    if (r != api::kOk) {
        // restartDataSize is still 0 here, so StopSaving would return at once; the area is
        // released by hand.
        restartSaver->FreeData();
        restartSaver->Stop();
        restartSlotSectors = 0;
        return CM_ERROR(r);
    }
    restartHeader = static_cast<uint8_t*>(memoryManager->Malloc(size, api::kMallocZero));
    if (restartHeader == nullptr) {
        // Set only so that StopSaving does not return early. With restartHeader null it skips the
        // wipe and just gives the area back.
        restartDataSize = size;
        StopSaving();
        return CM_ERROR(api::kErrNoMemory);
    }
    std::memset(restartHeader, 0, size);
    restartDataSize = size;
    record = MoveRecord{};
    record.position =
        position >= 0 ? static_cast<uint64_t>(position) : (backward ? totalSectors : 0);
    record.shift = shift;
    record.fsType = static_cast<uint32_t>(fsType);
    record.fsTypeBits = record.fsType;
    record.chunkSize = chunkSize;
    record.readRatio = static_cast<uint16_t>(readRatio);
    record.writeRatio = static_cast<uint16_t>(writeRatio);
    record.deviceSectors = totalSectors;
    // From here on `progress` and the record agree, so a Checkpoint before the first piece writes
    // no new record.
    progress = record.position;
    // Whatever data this move wrote so far (a restart's pending piece) are
    // home before the record that describes them, and the record before any
    // data. A fresh move has written none: its record needs no flush first.
    if (wroteData)
        r = target->Flush(0);
    if (r == api::kOk)
        r = WriteRecord();
    if (r == api::kOk)
        r = MakeRecordDurable();
    if (r != api::kOk) {
        StopSaving();
        return r;
    }
    return api::kOk;
}

// Replaces the record by one that says how far the move is. Order matters: the data first, then
// the record that declares them done; the other way round a restart could skip sectors that never
// reached the disk.
Result CCopyMoveVolume::RestartPos(uint64_t position, uint64_t pending) {
    if (restartDataSize == 0)
        return api::kOk;
    if (record.position == position && record.pending == pending)
        return api::kOk;
    // Every piece the record declares done is home first (and with them
    // the record before this one).
    if (Result r = target->Flush(0); r != api::kOk)
        return CM_ERROR(r);
    // The flush has carried out the previous record as well, so durablePosition moves up to it. It
    // must be taken before the fields below change.
    if (!recordDurable) {
        recordDurable = true;
        durablePosition = !backward ? record.position + record.pending : record.position;
    }
    record.position = position;
    record.pending = static_cast<uint32_t>(pending);
    // With no pending piece there is nothing in the slot to check. With one, slotCrc is left as it
    // stands, and a restart compares the slot with it.
    if (pending == 0)
        record.slotCrc = 0;
    return WriteRecord();
}

// Wipes the record, releases the area and forgets it. The outcome of the wipe is not reported: the
// result is kOk in every case. Call it only when the move is complete or has written nothing,
// since afterwards no restart is possible.
Result CCopyMoveVolume::StopSaving() {
    if (restartDataSize == 0)
        return api::kOk;
    if (log != nullptr)
        log->Trace(kTraceStep, 2, "StopSaving");
    // A released area holds no record: a later move's area that is cut
    // before its first record must not show this one.
    if (restartHeader != nullptr) {
        // Same length as in WriteRecord, so all of the record is overwritten. This has to come
        // before FreeData, while the area can still be written.
        const size_t length = restartDataSize < sectorSize ? MoveRecord::kSize : sectorSize;
        std::memset(restartHeader, 0, length);
        restartSaver->WriteData(0, length, restartHeader);
        if (target != nullptr)
            target->Flush(0);
    }
    restartSaver->FreeData();
    restartSaver->Stop();
    restartDataSize = 0;
    restartSlotSectors = 0;
    memoryManager->Free(restartHeader);
    restartHeader = nullptr;
    return api::kOk;
}

// Settles the record once the copying is over: released after success or when nothing was written,
// kept after an error in mid-move. DeleteThread has to come first, so that no writer is still at
// work.
Result CCopyMoveVolume::Finish(Result r) {
    if (restartDataSize == 0)
        return r;
    if (r == api::kOk) {
        // Done: a record that says so, in case the release is lost.
        r = RestartPos(backward ? 0 : totalSectors, 0);
        if (r != api::kOk)
            return r;
        StopSaving();
        return api::kOk;
    }
    if (!wroteData) {
        StopSaving();
        return r;
    }
    // Half moved: the record is what lets the move be finished, so it
    // stays in the saver's area, with the progress made when that can
    // still be made home. The engine only forgets it.
    Checkpoint();
    if (log != nullptr)
        log->Trace(kTraceWarn, 0, "Move stopped at 0x%llx, restart record kept",
                   static_cast<unsigned long long>(record.position));
    memoryManager->Free(restartHeader);
    restartHeader = nullptr;
    // With the size at 0 a later StopSaving returns at once, so it cannot wipe the record that is
    // to stay.
    restartDataSize = 0;
    restartSlotSectors = 0;
    return r;
}

// ------------------------------------------------------------------ scan

Result CCopyMoveVolume::MountAndScan(api::IDeviceRWBlock* device, uint64_t mask) {
    // Mounted read-only: the scan must leave the volume as it is, whatever
    // the driver would do on a writable mount.
    CRoRWBlock readOnly(device);
    // Finds out which clusters are in use. A volume that no driver mounts is not an error:
    // clusterCount 0 tells the callers to copy every sector. A scan that fails after mounting is
    // an error, and Move then stops before it writes anything.
    VOZD::CVOZD volume(memoryManager, services);
    api::IDeviceRWBlock* devices[1] = {&readOnly};
    uint64_t type = 0, status = 0;
    Result r = volume.Init(devices, 1, mask, &type, 0, &status);
    if (r != api::kOk) {
        if (log != nullptr)
            log->Trace(kTraceSummary, 4, "No file system mounted (0x%x): copy by sectors",
                       static_cast<unsigned>(r));
        volume.Dtor();
        fsType = 0;
        clusterCount = 0;
        return api::kOk;
    }
    r = ScanFTree(&volume, kMoveScanFlags, 1, nullptr, nullptr);
    if (r == api::kOk) {
        // The paging files move with the rest: a hibernated system resumes
        // from them. Only the hibernation file's clusters stay as scanned.
        for (const char* name : {"PAGEFILE.SYS", "SWAPFILE.SYS"}) {
            // A file that is not there, or that has no data of its own, is passed over; the bitmap
            // stays as scanned.
            NameNode* n = fileTree->FindNameNode(&fileTree->rootNode, 1, name, false, false, true);
            if (n != nullptr && n->info != nullptr && (n->info->flags & kObjNoData) == 0) {
                if (r = fileTree->IncludeToBitmap(n); r != api::kOk)
                    break;
            }
        }
    }
    if (log != nullptr)
        log->Trace(kTraceSummary, 4, "reserv sect=0x%llx rest sect=0x%llx",
                   static_cast<unsigned long long>(reservedSectors),
                   static_cast<unsigned long long>(restSectors));
    CloseFTree();
    volume.Dtor();
    if (r != api::kOk) {
        // A half-finished scan must not be taken for a usable cluster map.
        clusterCount = 0;
        return CM_ERROR(r);
    }
    return api::kOk;
}

// ------------------------------------------------------------------ move

Result CCopyMoveVolume::MoveSteps() {
    // No cluster map: every sector of the volume is copied as one run.
    if (clusterCount == 0)
        return CopyBySector(0, totalSectors, 0x80000000);
    const uint64_t spc = sectorsPerCluster;
    const uint64_t restCount = RestToCopy(fsType, restSectors, spc);
    auto rest = [&]() -> Result {
        if (restCount == 0)
            return api::kOk;
        const uint64_t n = restCount;
        if (log != nullptr)
            log->Trace(kTraceSummary, 4, "Copy rest %lu sectors", static_cast<unsigned long>(n));
        return CopyBySector(totalSectors - n, n, 0);
    };
    auto reserved = [&]() -> Result { return CopyBySector(0, reservedSectors, 0); };
    // The three areas follow the copying direction. Upwards it is reserved sectors, clusters,
    // rest; downwards the reverse. With a positive overlapping shift, copying the reserved sectors
    // first would overwrite clusters not yet read.
    Result r = backward ? rest() : reserved();
    if (r == api::kOk)
        r = CopyByCluster(0, clusterCount, 0x80000000);
    if (r == api::kOk)
        r = backward ? reserved() : rest();
    return r;
}

Result CCopyMoveVolume::Move(api::IDeviceRWBlock* device, int64_t moveShift, bool sectorBySector) {
    // A shift of 0 is a finished move, not an error; a null device is refused whatever the shift.
    if (device == nullptr || moveShift == 0)
        return device == nullptr ? CM_ERROR(api::kErrInvalid) : api::kOk;
    sectorSize = device->GetSectorSize();
    // Keeps the shift in bytes at or below 2^62, so that shiftBytes and the signed positions
    // cannot overflow through it. With 512-byte sectors the limit is 2^53 sectors.
    if (sectorSize == 0 || Magnitude(moveShift) > (uint64_t{1} << 62) / sectorSize)
        return CM_ERROR(api::kErrInvalid);
    // Lives on this stack frame while `target` points to it. That is why every exit from here on
    // sets `target` back to null, and only after Finish, which still flushes through it.
    CShiftRWBlock shiftView(device, moveShift);
    source = device;
    target = &shiftView;
    shift = moveShift;
    targetSectorSize = sectorSize;
    totalSectors = device->GetNumberOfBytes() / sectorSize;
    targetSectors = shiftView.GetNumberOfBytes() / sectorSize;
    // Downwards only where the new place overlaps the old one from above;
    // a move past its own size reads nothing it writes, in either order.
    backward = shift > 0 && Magnitude(shift) < totalSectors;
    if (log != nullptr)
        log->Trace(kTraceSummary, 4, "Total sectors %llx",
                   static_cast<unsigned long long>(totalSectors));
    bufferSize = chunkSize = BufferFor(sectorSize, totalSectors, kMinBuffer);
    shiftBytes = Magnitude(shift) * sectorSize;
    // Rounds the chunk down to whole multiples of the shift. A shift of 63 sectors of 512 bytes is
    // 32256 bytes; 32 MiB holds 1040 of them, so the chunk is 33546240 bytes. It cannot become 0,
    // as the shift is smaller than the buffer.
    if (restartSaver != nullptr && shiftBytes < bufferSize)
        chunkSize = static_cast<uint32_t>(bufferSize / shiftBytes * shiftBytes);
    buffer = AllocIoBuffer(bufferSize, &bufferBlock);
    if (buffer == nullptr) {
        target = nullptr;
        return CM_ERROR(api::kErrNoMemory);
    }
    // The fast order copies upwards although the shift is positive, with the help of a second
    // buffer. It is used only without a restart saver, because a restart derives the direction
    // from the shift alone. When the second buffer cannot be had, the ordinary order stays.
    if (restartSaver == nullptr && threadFactory == nullptr && shift > 0 &&
        (shiftBytes <= bufferSize || shiftBytes > uint64_t{sectorSize} * totalSectors)) {
        if (log != nullptr)
            log->Trace(kTraceSummary, 4, "Fast move algorithm");
        secondBuffer = AllocIoBuffer(bufferSize, &secondBlock);
        if (secondBuffer != nullptr) {
            rwData[1].Init(secondBuffer, bufferSize / sectorSize);
            writerData = &rwData[1];
            fastMove = true;
            backward = false;
        }
    }
    Result r = api::kOk;
    if (!sectorBySector)
        r = MountAndScan(device, kFsProbeMask);
    if (r == api::kOk && badCount != 0) {
        const uint64_t firstBad = badClusters[0].first;
        uint64_t lastBad = 0;
        for (uint32_t i = 0; i < badCount; ++i)
            lastBad = std::max(lastBad, badClusters[i].first + badClusters[i].count - 1);
        // Asks only when a bad cluster lies inside the volume's new place. Moving up, the new
        // place starts `shift` sectors higher: with 8 sectors per cluster, no reserved sectors and
        // the last bad cluster at 1000, any shift below 8000 still covers it. Moving down, the new
        // end must fall at or below the first bad cluster.
        const bool dangerous =
            shift > 0
                ? Magnitude(shift) < reservedSectors + uint64_t{sectorsPerCluster} * lastBad
                : Magnitude(shift) < uint64_t{sectorsPerCluster} *
                                         (clusterCount > firstBad ? clusterCount - firstBad : 0);
        if (dangerous && message != nullptr &&
            message->MessageBox(4, "%s",
                                "Moved volume has bad blocks. Operation may be very dangerous\n"
                                "Do you really want to move volume?") != kAnswerYes) {
            r = api::kErrCancelled;
        }
        if (fastMove) {
            // The fast order joins runs over free clusters; with bad ones
            // about, the ordinary order is used.
            fastMove = false;
            backward = true;
            writerData = nullptr;
        }
    }
    if (r == api::kOk) {
        // The speed test only tunes the copy. When it fails, the ratios become 0 and the move goes
        // on.
        if (PerfTest(source, source) != api::kOk)
            readRatio = writeRatio = 0;
        // With a saver, protection that cannot be set up stops the move
        // before anything is written.
        r = StartSaving(-1);
    }
    if (r == api::kOk) {
        const int64_t t0 = Now();
        CreateThread();
        r = MoveSteps();
        // An error of the writer may show only here, so the thread is ended before Finish decides
        // about the record. An earlier error from the copy steps takes precedence.
        const Result w = DeleteThread();
        if (r == api::kOk)
            r = w;
        // The format appends a literal 0 to the quotient: a difference of 1230000 prints as 120
        // msec.
        if (log != nullptr)
            log->Trace(kTraceSummary, 4, "Move time %lld0 msec",
                       static_cast<long long>((Now() - t0) / 100000));
        r = Finish(r);
    }
    target = nullptr;
    return r;
}

// ------------------------------------------------------------- restart

Result CCopyMoveVolume::ContinueSteps(uint64_t e) {
    const uint64_t spc = sectorsPerCluster;
    const uint64_t end = clusterCount * spc + reservedSectors;
    const uint64_t restCount = RestToCopy(fsType, restSectors, spc);
    Result r = api::kOk;
    if (!backward) {
        if (e < reservedSectors)
            r = CopyBySector(e, reservedSectors - e, 0);
        uint64_t nextCluster = 0;
        if (r == api::kOk && e > reservedSectors && e < end) {
            // `e` may fall inside a cluster, while CopyByCluster takes whole ones. With 16
            // reserved sectors, 8 per cluster and e = 45, cluster 3 starts at 40; sectors 45 to 47
            // are copied singly and the clusters go on from 4.
            const uint64_t into = (e - reservedSectors) % spc;
            nextCluster = (e - reservedSectors) / spc;
            if (into != 0) {
                r = CopyBySector(e, spc - into, 0);
                ++nextCluster;
            }
        } else if (e >= end) {
            nextCluster = clusterCount;
        }
        if (r == api::kOk && nextCluster < clusterCount)
            r = CopyByCluster(nextCluster, clusterCount - nextCluster, 0x80000000);
        if (r == api::kOk && restCount != 0) {
            if (log != nullptr)
                log->Trace(kTraceSummary, 4, "Copy rest %lu sectors",
                           static_cast<unsigned long>(restCount));
            // The interruption may have come within the rest; the sectors below `e` are already at
            // the new place.
            const uint64_t from = std::max(totalSectors - restCount, e);
            r = CopyBySector(from, totalSectors - from, 0);
        }
        return r;
    }
    if (restCount != 0) {
        if (log != nullptr)
            log->Trace(kTraceSummary, 4, "Copy rest %lu sectors",
                       static_cast<unsigned long>(restCount));
        const uint64_t from = totalSectors - restCount;
        if (from < e)
            r = CopyBySector(from, std::min(e, totalSectors) - from, 0);
    }
    const uint64_t top = std::min(e, end);
    uint64_t whole = 0;
    if (r == api::kOk && top > reservedSectors) {
        // The mirror case: with the same numbers, sectors 40 to 44 of cluster 3 are copied singly,
        // then clusters 0 to 2, then the reserved sectors.
        const uint64_t into = (top - reservedSectors) % spc;
        whole = (top - reservedSectors) / spc;
        if (into != 0)
            r = CopyBySector(top - into, into, 0);
    }
    if (r == api::kOk && whole != 0)
        r = CopyByCluster(0, whole, 0x80000000);
    if (r == api::kOk && reservedSectors != 0)
        r = CopyBySector(0, std::min(e, reservedSectors), 0);
    return r;
}

// Reads and checks the record, repeats a pending piece from the slot, scans the half-moved volume
// and copies what is left under a new record. Shift, direction and chunk size come from the
// record, not from the caller.
Result CCopyMoveVolume::ContinueMove(api::IDeviceRWBlock* device) {
    if (device == nullptr || restartSaver == nullptr)
        return CM_ERROR(api::kErrInvalid);
    sectorSize = device->GetSectorSize();
    if (sectorSize == 0)
        return CM_ERROR(api::kErrInvalid);
    uint64_t size = 0;
    Result r = restartSaver->GetDataSize(&size);
    if (r != api::kOk)
        return CM_ERROR(r);
    if (size == 0)
        return CM_ERROR(api::kErrNoRestartRecord);
    if (size < MoveRecord::kClassicSize)
        return CM_ERROR(api::kErrRestartAreaSmall);
    uint8_t bytes[MoveRecord::kSize] = {};
    const size_t want = std::min<uint64_t>(size, MoveRecord::kSize);
    if (r = restartSaver->ReadData(0, want, bytes); r != api::kOk)
        return CM_ERROR(r);
    // An area whose record was never written (or was wiped on release)
    // holds no move: nothing was written for one.
    if (std::all_of(bytes, bytes + want, [](uint8_t b) { return b == 0; }))
        return CM_ERROR(api::kErrNoRestartRecord);
    MoveRecord rec;
    if (r = MoveRecord::Decode(bytes, want, &rec); r != api::kOk)
        return CM_ERROR(r);
    totalSectors = device->GetNumberOfBytes() / sectorSize;
    // The record must be this move's: the same volume size, and a position
    // inside the volume.
    if (rec.deviceSectors != totalSectors || rec.position > totalSectors ||
        Magnitude(rec.shift) > (uint64_t{1} << 62) / sectorSize)
        return CM_ERROR(api::kErrBadData);
    shift = rec.shift;
    backward = shift > 0 && Magnitude(shift) < totalSectors;
    fsType = rec.fsType;
    chunkSize = rec.chunkSize;
    readRatio = rec.readRatio;
    writeRatio = rec.writeRatio;
    bufferSize = BufferFor(sectorSize, totalSectors, std::max(chunkSize, kMinBuffer));
    // The chunk must fit the buffer just sized; an unusable value from the record falls back to
    // the whole buffer.
    if (chunkSize == 0 || chunkSize > bufferSize)
        chunkSize = bufferSize;
    shiftBytes = Magnitude(shift) * sectorSize;
    CShiftRWBlock shiftView(device, shift);
    source = device;
    target = &shiftView;
    targetSectorSize = sectorSize;
    targetSectors = totalSectors;
    if (log != nullptr)
        log->Trace(kTraceSummary, 4, "Total sectors %llx",
                   static_cast<unsigned long long>(totalSectors));
    buffer = AllocIoBuffer(bufferSize, &bufferBlock);
    if (buffer == nullptr) {
        target = nullptr;
        return CM_ERROR(api::kErrNoMemory);
    }
    uint64_t e = rec.position;
    if (log != nullptr)
        log->Trace(kTraceSummary, 4, "CurPos %llx", static_cast<unsigned long long>(e));
    if (rec.pending != 0) {
        const uint64_t pending = rec.pending;
        const bool fits = pending * sectorSize <= size - sectorSize &&
                          pending * sectorSize <= bufferSize && e + pending <= totalSectors;
        if (!fits) {
            target = nullptr;
            return CM_ERROR(api::kErrBadData);
        }
        // The slot begins one sector into the area, after the record.
        r = restartSaver->ReadData(sectorSize, pending * sectorSize, buffer);
        if (r != api::kOk) {
            target = nullptr;
            return CM_ERROR(r);
        }
        // A matching checksum means the slot holds the complete piece. Writing it again does no
        // harm, however much of it had been written before the break, and it must come from the
        // slot because its old place may be partly overwritten.
        if (base::Crc32c(0, buffer, pending * sectorSize) == rec.slotCrc) {
            r = WriteBuffer(e, pending, buffer);
            if (r != api::kOk) {
                target = nullptr;
                return r;
            }
            if (!backward)
                e += pending;
        } else {
            // The slot never became whole, so the piece was never started:
            // the data are as they were before it.
            if (backward)
                e += pending;
        }
    }
    if (backward ? e == 0 : e == totalSectors) {
        // Finish is not reached on this path, so a piece just rewritten is flushed here.
        r = rec.pending != 0 ? target->Flush(0) : api::kOk;
        target = nullptr;
        return r;
    }
    // What is left, and the half-moved volume's geometry where it mounts.
    uint64_t from = !backward ? e : 0;
    uint64_t to = !backward ? totalSectors : e;
    clusterCount = 0;
    // A type of 0 means the interrupted move went by sectors, and so does the rest of it.
    if (fsType != 0) {
        // Past its own size the old place is still whole; else the moved
        // part is read at its new place.
        CSplitRWBlock split(device, log, shift, e);
        r = MountAndScan(Magnitude(shift) >= totalSectors ? device : &split, fsType);
        if (r != api::kOk) {
            target = nullptr;
            return r;
        }
        if (clusterCount != 0) {
            const uint64_t end = clusterCount * sectorsPerCluster + reservedSectors;
            if (!backward) {
                to = end;
            } else {
                to = std::min(e, end);
            }
        }
    }
    if (from >= to && clusterCount == 0) {
        target = nullptr;
        return api::kOk;
    }
    r = StartSaving(static_cast<int64_t>(e));
    if (r == api::kOk) {
        // Set before the first write: the volume is already half moved by the earlier run.
        // Otherwise Finish would take an early error for a move that wrote nothing and wipe the
        // record.
        wroteData = true;
        CreateThread();
        r = clusterCount == 0 ? CopyBySector(from, to - from, 0x80000000) : ContinueSteps(e);
        const Result w = DeleteThread();
        if (r == api::kOk)
            r = w;
        r = Finish(r);
    }
    target = nullptr;
    return r;
}

// --------------------------------------------------------------- entries

Result ITE_MoveFs(api::IInterface* services, api::IDeviceRWBlock* device, int64_t& shift,
                  bool sectorBySector) {
    if (services == nullptr || device == nullptr)
        return api::kErrInvalid;
    EntryFrame frame(services);
    if (Result r = frame.Open(); r != api::kOk)
        return r;
    // The shift is printed as unsigned, so a move to lower addresses shows as a large hexadecimal
    // number.
    frame.Trace("ITE_MoveFs offset=%llx", static_cast<unsigned long long>(shift));
    if (shift == 0)
        return api::kOk;
    return frame.RunWithBar("Moving volume...", [&] {
        // Built inside the callback, so the engine lives only as long as the progress bar's run.
        CCopyMoveVolume engine(frame.Mm(), frame.Registry(), frame.Log());
        return engine.Move(device, shift, sectorBySector);
    });
}

Result ITE_RestartMoveFs(api::IInterface* services, api::IDeviceRWBlock* device) {
    if (services == nullptr || device == nullptr)
        return api::kErrInvalid;
    EntryFrame frame(services);
    if (Result r = frame.Open(); r != api::kOk)
        return r;
    frame.Trace("ITE_RestartMoveFs");
    return frame.RunWithBar("Continue Moving volume...", [&] {
        CCopyMoveVolume engine(frame.Mm(), frame.Registry(), frame.Log());
        return engine.ContinueMove(device);
    });
}

}  // namespace ite
