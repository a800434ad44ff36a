/*
 * Copies a volume to another device through a bitmap of used clusters, and without a file system
 * through the used blocks the device reports, or sector by sector when it reports none. ITE_CopyFs
 * sends a plain copy through Copy, which puts an overlay over the source and lets CopyFromOverlay
 * check, mount, scan and measure it; a metadata copy builds its own tree and enters at SimpleCopy.
 * Both paths meet in CopyInternal, which starts the copy thread, picks clusters or blocks and
 * stops the thread. The steps share the engine's fields: source, target, the sector counts, the
 * cluster geometry and clusterBitmap must be set before CopyInternal runs, and a clusterCount of 0
 * selects the block path. A resize follows the data, because the file system is mounted on the
 * copied target.
 */
#include "ite/copy_fs.h"

#include <algorithm>
#include <cstring>

#include "ite/copy_move.h"
#include "ite/ftree_records.h"
#include "ite/index_file.h"
#include "ite/ite_frame.h"
#include "ite/rw_views.h"
#include "ite/ufile_tree.h"
#include "itedev/protected_rwblock.h"
#include "vozd/src/facade/fs_dispatch.h"
#include "vozd/src/facade/fs_dump.h"
#include "vozd/src/facade/vozd.h"
#include "vozd/src/fs_ioctl.h"
#include "vozd/src/fs_options.h"

namespace ite {

namespace {

constexpr const char* kUnit = "commands/copymove";
constexpr uint32_t kMinBuffer = 0x2000000;
constexpr uint64_t kCopyScanFlags = 0x480;
constexpr uint64_t kMetadataScanFlags = 0x841B;
// Passed as the progress argument of the step that carries the bulk of the data. The small steps,
// for reserved sectors, the rest and the tail after the last block, pass 0 instead.
constexpr uint32_t kProgressMain = 0x80000000;
// The used-block bitmap of a device: its header, and the block argument of
// the sparse bitmap built over it.
constexpr size_t kUsedBitmapCode = 10;
// Bytes in front of the bits in the device's answer. CopyBlocks takes the block count at offset 4
// and the block size at offset 8 from it, and RBitmap skips it.
constexpr size_t kUsedBitmapHeader = 16;
constexpr uint32_t kUsedBitmapBlock = 0x4000;
constexpr uint32_t kCopyProfileId = 0x1010000;

// Needs a variable or member named `log` in scope, which is why CopyMetadataOnly declares a local
// one. Being a macro, it records the line of the place that failed.
#define CF_ERROR(code) ReportError(log, (code), kUnit, __LINE__)

// Copies through memcpy because a field in a raw sector need not be aligned for T. The bytes are
// taken in host order, without swapping.
template <class T>
T Get(const uint8_t* at) {
    T v;
    std::memcpy(&v, at, sizeof(v));
    return v;
}

// The sectors past the last cluster a copy takes along (first sector and
// count). HFS+ keeps its alternate header in the part of a cluster left
// over. NTFS keeps its backup boot sector right after the volume's last
// sector, which its boot sector names: a copy without it has none.
uint64_t RestToCopy(api::IDeviceRWBlock* source, uint32_t sectorSize, uint64_t fsType,
                    uint64_t restSectors, uint64_t spc, uint64_t totalSectors, uint64_t* count) {
    *count = 0;
    // A count of 0 means nothing to take along, so callers test the count and not the returned
    // sector. Testing spc here also keeps the remainder below from dividing by zero.
    if (restSectors == 0 || spc == 0)
        return 0;
    // With 21 sectors left over and 8 per cluster, the count is 21 % 8 = 5 and the range is the
    // last 5 sectors of the device. An even multiple gives a count of 0.
    if (fsType == kFsHfsPlus) {
        *count = restSectors % spc;
        return totalSectors - *count;
    }
    // The bounds keep the read within boot[4096] and make sure the 8 bytes at 0x28 were really
    // read.
    if (fsType == kFsNtfs && sectorSize >= 512 && sectorSize <= 4096) {
        uint8_t boot[4096];
        if (source->ReadBytes(0, boot, sectorSize, 0) != api::kOk)
            return 0;
        // The field holds the volume's sector count, which is also the index of the sector just
        // after the volume. It is accepted only inside the left-over range: with 1000 sectors in
        // total and 8 left over, 992 to 999 pass. Any other value, or a failed read, means no
        // backup is copied and no error is raised.
        const uint64_t backup = Get<uint64_t>(boot + 0x28);
        if (backup >= totalSectors - restSectors && backup < totalSectors) {
            *count = 1;
            return backup;
        }
    }
    return 0;
}

// Mounts a device for a question or a resize; unmounted by the destructor.
class Mount {
public:
    Mount(api::IMemoryManager* mm, api::IInterface* services) : m_volume(mm, services) {}
    // Drops the flush error, so code that depends on the flush calls Close itself and checks the
    // result. Close then runs a second time from here, with m_open already false, and flushes
    // nothing.
    ~Mount() { Close(); }
    Mount(const Mount&) = delete;
    Mount& operator=(const Mount&) = delete;

    // The type found is handed out even when the mount fails. CheckSource relies on this to
    // recognise a file system that is too damaged to mount.
    Result Open(api::IDeviceRWBlock* device, uint64_t mask, uint64_t* type = nullptr) {
        api::IDeviceRWBlock* devices[1] = {device};
        uint64_t found = 0, status = 0;
        const Result r = m_volume.Init(devices, 1, mask, &found, 0, &status);
        if (type != nullptr)
            *type = found;
        m_open = r == api::kOk;
        return r;
    }
    // Flushes and unmounts; the flush's error.
    Result Close() {
        Result r = api::kOk;
        if (m_open)
            r = m_volume.FlushAll();
        // Runs after a failed Open too; only the flush depends on m_open.
        m_volume.Dtor();
        m_open = false;
        return r;
    }
    VOZD::CVOZD* Volume() { return &m_volume; }
    Result Control(uint64_t code, const void* in, size_t inLength, void* out, size_t outLength) {
        size_t returned = 0;
        return m_volume.FsIoControl(code, in, inLength, out, outLength, &returned);
    }
    // The smallest size in bytes the file system shrinks to (code 33).
    Result MinSize(uint64_t* bytes) {
        const uint64_t mode = 0;
        VOZD::VOZD_SHRINK_INFO info{};
        const Result r = Control(VOZD::kIoQueryFsShrink, &mode, sizeof mode, &info, sizeof info);
        if (r == api::kOk)
            *bytes = info.minSize;
        return r;
    }

private:
    VOZD::CVOZD m_volume;
    bool m_open = false;
};

}  // namespace

// ------------------------------------------------------------------ entry

api::Result ITE_CopyFs(api::IInterface* services, api::IDeviceRWBlock* source,
                       api::IDeviceRWBlock* target, api::IIndexFile* index, uint32_t flags,
                       uint8_t excludeKind, const void* excludes, api::IDeviceRWBlock* swap) {
    if (services == nullptr || source == nullptr || target == nullptr)
        return api::kErrInvalid;
    EntryFrame frame(services);
    if (Result r = frame.Open(); r != api::kOk)
        return r;
    // A metadata copy takes no other flag and no exclusion list. Anything combined with it is
    // refused rather than ignored.
    if ((flags & kCopyMetadataOnly) != 0) {
        if (flags != kCopyMetadataOnly || !IsMultistringEmpty(excludeKind, excludes))
            return api::kErrInvalid;
        return CopyMetadataOnly(frame.Mm(), services, frame.Sink(), source, target, index);
    }
    frame.Trace("ITE_CopyFs");
    return frame.RunWithBar("Copying volume...", [&] {
        CCopyMoveVolume engine(frame.Mm(), services, frame.Log());
        return engine.Copy(source, target, index, flags, excludeKind, excludes, swap);
    });
}

// ------------------------------------------------------------------- copy

Result CCopyMoveVolume::AllocCopyBuffer() {
    // Room for 2048 sectors, but at least 32 MiB. Sectors of 512 bytes need 1 MiB and sectors of
    // 4096 bytes need 8 MiB, so both get the minimum; it takes sectors above 16 KiB to raise it.
    bufferSize = chunkSize = std::max<uint32_t>(sectorSize * 2048, kMinBuffer);
    buffer = AllocIoBuffer(bufferSize, &bufferBlock);
    if (buffer == nullptr)
        return CF_ERROR(api::kErrNoMemory);
    readerData = nullptr;
    return api::kOk;
}

Result CCopyMoveVolume::Copy(api::IDeviceRWBlock* src, api::IDeviceRWBlock* dst, void* indexFile,
                             uint32_t flags, uint8_t excludeKind, const void* excludes,
                             api::IDeviceRWBlock* swap) {
    if (src == nullptr || dst == nullptr)
        return CF_ERROR(api::kErrInvalid);
    source = src;
    target = dst;
    sectorSize = src->GetSectorSize();
    targetSectorSize = dst->GetSectorSize();
    // Sector numbers and counts are used unchanged on both devices, which works only with equal
    // sector sizes. The zero test further down then covers both devices and guards the divisions.
    if (sectorSize != targetSectorSize) {
        if (log != nullptr)
            log->Trace(kTraceWarn, 0, "Sector sizes differ: %u and %u", sectorSize,
                       targetSectorSize);
        return CF_ERROR(api::kErrNotSupported);
    }
    if (sectorSize == 0)
        return CF_ERROR(api::kErrInvalid);
    // Rounds down, so a partial sector at the end is not counted: 1000000 bytes in 512-byte
    // sectors give 1953 sectors and leave 64 bytes out.
    totalSectors = src->GetNumberOfBytes() / sectorSize;
    targetSectors = dst->GetNumberOfBytes() / targetSectorSize;
    if (log != nullptr)
        log->Trace(kTraceSummary, 4, "Total sectors %llx to %llx",
                   static_cast<unsigned long long>(totalSectors),
                   static_cast<unsigned long long>(targetSectors));
    // A tree saved with the copy describes the target only when the copy
    // keeps the volume's geometry.
    if (totalSectors != targetSectors)
        indexFile = nullptr;
    if (Result r = AllocCopyBuffer(); r != api::kOk)
        return r;

    // Everything below reads the source through an overlay: a check, a
    // journal replay or a shrink may write to what it sees as the source.
    CProtectedRWBlock protectedSource(memoryManager, log, src, swap, false);
    if (!protectedSource.IsValid())
        return CF_ERROR(api::kErrNoMemory);
    const Result r = CopyFromOverlay(&protectedSource, flags, excludeKind, excludes, indexFile);
    // The overlay is a local and ends with this call, while CopyFromOverlay may have left `source`
    // pointing at it. Closing the tree here also covers the early returns inside that call.
    source = src;
    CloseFTree();
    return r;
}

Result CCopyMoveVolume::CopyFromOverlay(api::IDeviceRWBlock* overlay, uint32_t flags,
                                        uint8_t excludeKind, const void* excludes,
                                        void* indexFile) {
    // Kept because `source` may be switched to the overlay below, and the speed test still needs
    // the device itself.
    api::IDeviceRWBlock* const original = source;
    uint64_t minimum = 0;
    if ((flags & kCopyBySector) == 0) {
        if ((flags & kCopyCheckFirst) != 0) {
            if (Result r = CheckSource(overlay); r != api::kOk)
                return r;
        }
        Mount volume(memoryManager, services);
        if (volume.Open(overlay, kFsProbeMask) == api::kOk) {
            // From here on the copy reads through the overlay, so repairs and replayed journal
            // records reach the target. When nothing mounts, `source` stays the original device.
            source = overlay;
            uint64_t scanFlags = kCopyScanFlags;
            if (indexFile != nullptr) {
                // Copy flags and scan flags are separate sets whose values overlap: copy flag 0x20
                // sets scan bit 0x10000, while copy flag 0x10000 sets scan bit 0x20000. They must
                // be translated like this and not passed through. Neither matters without an index
                // file, which Copy drops when the sizes differ.
                if ((flags & kCopyIndexScan10000) != 0)
                    scanFlags |= 0x10000;
                if ((flags & kCopyIndexScan20000) != 0)
                    scanFlags |= 0x20000;
            }
            Result r = ScanFTree(volume.Volume(), scanFlags, excludeKind, excludes, indexFile);
            // A mounted file system that cannot be scanned fails the copy. Only a failed mount
            // leads to the copy by blocks.
            if (r != api::kOk) {
                CloseFTree();
                volume.Close();
                clusterCount = 0;
                return CF_ERROR(r);
            }
            // An unknown minimum becomes 0, which passes the size test below and leaves the
            // decision to CopyClusters and the shrink itself.
            if (volume.MinSize(&minimum) != api::kOk)
                minimum = 0;
            // The tree was scanned from this volume, so it is closed before the volume is
            // unmounted. The cluster counts stay behind in the engine for the copy.
            CloseFTree();
            if (r = volume.Close(); r != api::kOk)
                return CF_ERROR(r);
        } else if (log != nullptr) {
            log->Trace(kTraceSummary, 4, "No file system mounted: copy by blocks");
        }
    }
    // Without a scanned file system nothing can move data down from beyond the target's end, so a
    // smaller target is refused outright.
    if (clusterCount == 0 && targetSectors < totalSectors)
        return CF_ERROR(api::kErrNoRoom);
    // Refused before anything reaches the target.
    if (clusterCount != 0 && targetSectors < totalSectors &&
        uint64_t{targetSectorSize} * targetSectors < minimum)
        return CF_ERROR(api::kErrNoRoom);
    // Zero ratios stand for "not measured". They are set when the test is switched off and also
    // when it fails, so a failed test does not stop the copy.
    if ((flags & kCopyNoPerfTest) != 0) {
        readRatio = writeRatio = 0;
    } else {
        // The test reads the device as passed: the overlay's copies would
        // tell nothing about the disk.
        api::IDeviceRWBlock* const reading = source;
        source = original;
        if (PerfTest(original, target) != api::kOk)
            readRatio = writeRatio = 0;
        source = reading;
    }
    const Result r = CopyInternal(minimum, (flags & kCopyFit) != 0, true, nullptr);
    if (r != api::kOk)
        return CF_ERROR(r);
    return api::kOk;
}

Result CCopyMoveVolume::CheckSource(api::IDeviceRWBlock* overlay) {
    uint64_t type = 0;
    {
        // The inner scope unmounts the overlay before the check works on it. The result of Open is
        // ignored on purpose, as only the type is wanted; a type of 0 means there is nothing to
        // check.
        Mount probe(memoryManager, services);
        probe.Open(overlay, kFsProbeMask, &type);
    }
    if (type == 0)
        return api::kOk;
    if (log != nullptr)
        log->Trace(kTraceSummary, 4, "Check file system 0x%llx",
                   static_cast<unsigned long long>(type));
    // The check is asked to repair, and what it writes goes to the overlay it is given. A file
    // system without check support (kErrNotSupported) is copied unchecked.
    VOZD::OptCheck options{};
    options.fix = 1;
    VOZD::CHKDSK_INFO info{};
    const Result r = VOZD::CheckFs(type, memoryManager, stringManager, overlay, time, message, log,
                                   &options, nullptr, &info);
    // A copy asked for repaired must not arrive damaged as if repaired.
    if (r != api::kOk && r != api::kErrNotSupported)
        return CF_ERROR(r);
    return api::kOk;
}

Result CCopyMoveVolume::CopyInternal(uint64_t minimumBytes, bool fit, bool mainProgress,
                                     uint32_t* outcome) {
    if (buffer == nullptr || source == nullptr || target == nullptr || sectorSize == 0)
        return CF_ERROR(api::kErrInvalid);
    CreateThread();
    const uint32_t progress = mainProgress ? kProgressMain : 0;
    CIteBitmap blocks;
    // CopyBlocks points clusterBitmap at the local `blocks`, so the previous pointer is saved and
    // put back before `blocks` goes out of scope. clusterCount is cleared with it, because it then
    // counts device blocks and not clusters.
    const CIteBitmap* scanned = clusterBitmap;
    Result r = api::kOk;
    // Both must be non-zero: CopyClusters divides by sectorsPerCluster without a test of its own.
    if (clusterCount != 0 && sectorsPerCluster != 0) {
        r = CopyClusters(minimumBytes, fit, progress, outcome);
    } else {
        r = CopyBlocks(&blocks, progress);
    }
    // Runs after a failed copy as well, so the thread does not outlive this call. The copy's own
    // error takes precedence; otherwise an error from stopping the thread fails the copy.
    const Result w = DeleteThread();
    if (r == api::kOk)
        r = w;
    if (perfCounter != nullptr)
        ProfPrintBlock(log, perfCounter, "CopyInternal", api::PCounterId{kCopyProfileId}, "Read",
                       "ReadFromEnd", "Write", "WriteFromEnd", "Msg", nullptr);
    if (clusterBitmap == &blocks) {
        clusterBitmap = scanned;
        clusterCount = 0;
    }
    return r;
}

// A scanned file system: reserved sectors, the used clusters that fit and
// the file system grown or shrunk to the target.
Result CCopyMoveVolume::CopyClusters(uint64_t minimumBytes, bool fit, uint32_t progress,
                                     uint32_t* outcome) {
    const uint64_t spc = sectorsPerCluster;
    // Whole clusters that fit behind the reserved sectors: a target of 1000 sectors with 8
    // reserved and 8 per cluster has room for 992 / 8 = 124. On a target smaller than the source,
    // 123 clusters count as fitting, while 124 or more take the shrink path. The test for a target
    // below the reserved area keeps the subtraction from wrapping.
    const uint64_t room =
        targetSectors > reservedSectors ? (targetSectors - reservedSectors) / spc : 0;
    const bool allFit = targetSectors >= totalSectors || room > clusterCount;
    if (!allFit && targetSectors < minimumBytes / sectorSize)
        return CF_ERROR(api::kErrNoRoom);
    if (!allFit && targetSectors < reservedSectors)
        return CF_ERROR(api::kErrNoRoom);
    Result r = CopyBySector(0, std::min(reservedSectors, totalSectors), 0);
    if (r != api::kOk)
        return r;
    if (allFit) {
        uint64_t restCount = 0;
        const uint64_t restFirst =
            RestToCopy(source, sectorSize, fsType, restSectors, spc, totalSectors, &restCount);
        // A target smaller than the source can still hold every cluster, yet not the rest. The
        // rest is then left out without an error.
        if (restCount != 0 && restFirst + restCount <= targetSectors) {
            if (log != nullptr)
                log->Trace(kTraceSummary, 4, "Copy rest %lu sectors",
                           static_cast<unsigned long>(restCount));
            if (r = CopyBySector(restFirst, restCount, 0); r != api::kOk)
                return r;
        }
        if (r = CopyByCluster(0, clusterCount, progress); r != api::kOk)
            return r;
        // `fit` controls growth only. A target too small for the clusters is shrunk to whatever
        // `fit` says, since the copy would not be usable otherwise.
        if (!fit || targetSectors <= totalSectors)
            return api::kOk;
        return GrowTarget(outcome);
    }
    // Copies just the clusters that lie inside the target. Used clusters beyond `room` are brought
    // over by the shrink, which reads them from the source.
    if (r = CopyByCluster(0, room, progress); r != api::kOk)
        return r;
    return ShrinkTarget(outcome);
}

Result CCopyMoveVolume::GrowTarget(uint32_t* outcome) {
    // The thread is stopped and the target flushed before the mount, so the driver finds the
    // copied data in place and nothing else writes to the device. CopyInternal calls DeleteThread
    // again on its way out.
    if (Result w = DeleteThread(); w != api::kOk)
        return CF_ERROR(w);
    if (Result f = target->Flush(0); f != api::kOk)
        return CF_ERROR(f);
    Mount volume(memoryManager, services);
    Result r = volume.Open(target, fsType);
    if (r != api::kOk)
        return CF_ERROR(r);
    VOZD::VOZD_EXTEND_INFO limit{};
    if (r = volume.Control(VOZD::kIoQueryFsExtend, nullptr, 0, &limit, sizeof limit); r != api::kOk)
        return CF_ERROR(r);
    VOZD::VOZD_FS_EXTEND request{};
    // The file system may have a limit below the device's size. If it can reach 3 TiB and the
    // target has 4 TiB, it grows to 3 TiB and the remainder stays unused.
    request.newSize = std::min(limit.maxSize, uint64_t{targetSectorSize} * targetSectors);
    request.sink = message;
    if (log != nullptr)
        log->Trace(kTraceSummary, 4, "Grow to %llx bytes",
                   static_cast<unsigned long long>(request.newSize));
    r = volume.Control(VOZD::kIoFsExtend, &request, VOZD::VOZD_FS_EXTEND::kLeastBytes, nullptr, 0);
    // Set whether or not the request succeeded, so it must be read together with the result. It is
    // not touched when no resize was tried.
    if (outcome != nullptr)
        *outcome = kCopyGrown;
    // The volume is closed after a failed resize too, and the first error is the one returned. The
    // device is flushed last, after the file system has written out its own changes.
    const Result closed = volume.Close();
    if (r == api::kOk)
        r = closed;
    if (r == api::kOk)
        r = target->Flush(0);
    return r != api::kOk ? CF_ERROR(r) : api::kOk;
}

Result CCopyMoveVolume::ShrinkTarget(uint32_t* outcome) {
    if (Result w = DeleteThread(); w != api::kOk)
        return CF_ERROR(w);
    // The driver sees the target up to its end and the source past it; what
    // it moves from beyond the end it reads from the source through an
    // overlay, and whatever it writes there stays in the overlay.
    CProtectedRWBlock protectedSource(memoryManager, log, source, nullptr, false);
    if (!protectedSource.IsValid())
        return CF_ERROR(api::kErrNoMemory);
    const uint64_t newSize = uint64_t{targetSectorSize} * targetSectors;
    // newSize is where the two devices join: offsets below it belong to the target, those from it
    // on to the overlay over the source. `source` may itself be the overlay made in Copy, so
    // repairs seen there are seen here too.
    CCombRWBlock joined(target, &protectedSource, newSize, false, log);
    // Declared after the devices it is mounted on, so on an early return it is unmounted before
    // they are destroyed.
    Mount volume(memoryManager, services);
    Result r = volume.Open(&joined, fsType);
    if (r != api::kOk)
        return CF_ERROR(r);
    VOZD::VOZD_FS_SHRINK request{};
    request.sink = message;
    request.options = VOZD::kShrinkNoRestartSaver;
    request.newSize = newSize;
    if (log != nullptr)
        log->Trace(kTraceSummary, 4, "Shrink to %llx bytes",
                   static_cast<unsigned long long>(newSize));
    r = volume.Control(VOZD::kIoFsShrink, &request, VOZD::VOZD_FS_SHRINK::kLeastBytes, nullptr, 0);
    if (outcome != nullptr)
        *outcome = kCopyShrunk;
    const Result closed = volume.Close();
    if (r == api::kOk)
        r = closed;
    if (r == api::kOk)
        r = target->Flush(0);
    return r != api::kOk ? CF_ERROR(r) : api::kOk;
}

// No file system: the used blocks the source reports, else every sector.
Result CCopyMoveVolume::CopyBlocks(CIteBitmap* blocks, uint32_t progress) {
    uint8_t header[kUsedBitmapHeader] = {};
    const uint32_t first = 0;
    size_t returned = 0;
    Result r =
        source->IoControl(kUsedBitmapCode, &first, sizeof first, header, sizeof header, &returned);
    uint64_t blockCount = 0, blockSize = 0;
    // Only the header is asked for, so kErrMoreData, meaning the bits did not fit, counts as an
    // answer.
    if (r == api::kOk || r == api::kErrMoreData) {
        blockCount = Get<uint32_t>(header + 4);
        blockSize = Get<uint32_t>(header + 8);
        // A picture that does not fit the device is not trusted.
        if (blockSize == 0 || blockSize % sectorSize != 0 || blockCount == 0 ||
            blockCount * (blockSize / sectorSize) > totalSectors) {
            if (log != nullptr)
                log->Trace(kTraceWarn, 0, "Used-block bitmap refused: %llx blocks of %llx",
                           static_cast<unsigned long long>(blockCount),
                           static_cast<unsigned long long>(blockSize));
            r = api::kErrBadData;
        } else {
            r = api::kOk;
        }
    }
    // A device that reports no bitmap, or one that was refused, is copied in full. That is slower
    // but is not an error.
    if (r != api::kOk)
        return CopyBySector(0, totalSectors, progress);
    clusterCount = blockCount;
    bytesPerCluster = blockSize;
    sectorsPerCluster = static_cast<uint32_t>(blockSize / sectorSize);
    reservedSectors = 0;
    // The bitmap fetches its bits through s_RBitmap with this engine as its context, so it depends
    // on `source` staying unchanged while it is in use.
    static const api::bitmap_operations kOps = {&CCopyMoveVolume::s_RBitmap, nullptr};
    blocks->Attach(memoryManager, log);
    if (r = blocks->Init(blockCount, kUsedBitmapBlock, &kOps, this); r != api::kOk)
        return CF_ERROR(r);
    clusterBitmap = blocks;
    if (log != nullptr)
        log->Trace(kTraceSummary, 4,
                   "Copy by RwBlock bitmap BlockSize=0x%x BlocksPerBitmap=0x%x used=0x%x",
                   static_cast<unsigned>(blockSize), static_cast<unsigned>(blockCount),
                   static_cast<unsigned>(blocks->Used()));
    if (r = CopyByCluster(0, clusterCount, progress); r != api::kOk)
        return r;
    // Sectors past the last block would be lost without this.
    const uint64_t covered = clusterCount * sectorsPerCluster;
    if (covered < totalSectors)
        r = CopyBySector(covered, totalSectors - covered, 0);
    return r;
}

Result CCopyMoveVolume::SimpleCopy(UFileTree* tree, api::IDeviceRWBlock* src,
                                   api::IDeviceRWBlock* dst, bool fit, bool mainProgress,
                                   uint32_t* outcome) {
    if (tree == nullptr || src == nullptr || dst == nullptr)
        return CF_ERROR(api::kErrInvalid);
    sectorSize = src->GetSectorSize();
    targetSectorSize = dst->GetSectorSize();
    if (sectorSize != targetSectorSize || sectorSize == 0)
        return CF_ERROR(api::kErrInvalid);
    source = src;
    target = dst;
    totalSectors = src->GetNumberOfBytes() / sectorSize;
    targetSectors = dst->GetNumberOfBytes() / targetSectorSize;
    if (log != nullptr)
        log->Trace(kTraceSummary, 4, "Total sectors %llx to %llx",
                   static_cast<unsigned long long>(totalSectors),
                   static_cast<unsigned long long>(targetSectors));
    if (buffer == nullptr) {
        if (Result r = AllocCopyBuffer(); r != api::kOk)
            return r;
    }
    // No speed test is made on this path, so the ratios are cleared of values left by an earlier
    // copy.
    readRatio = writeRatio = 0;
    fsType = tree->fsType;
    clusterCount = tree->totalClusters;
    bytesPerCluster = tree->clusterSize;
    reservedSectors = tree->reservedSectors;
    sectorsPerCluster = static_cast<uint32_t>(tree->sectorsPerCluster);
    // Points into the tree, which the caller owns and must keep until the copy is done. Without a
    // bitmap the count goes to 0 and CopyInternal takes the block path.
    clusterBitmap = tree->bitmap.IsSetUp() ? &tree->bitmap : nullptr;
    if (clusterBitmap == nullptr)
        clusterCount = 0;
    const uint64_t inClusters = clusterCount * sectorsPerCluster + reservedSectors;
    restSectors = totalSectors > inClusters ? totalSectors - inClusters : 0;
    // Starts at the target's size, so if the question for the minimum fails, the comparison below
    // is between equal values and does not refuse the copy.
    uint64_t minimum = uint64_t{targetSectorSize} * targetSectors;
    if (targetSectors < totalSectors) {
        // Asked read-only: the question must leave the source as it is.
        CRoRWBlock readOnly(src);
        Mount volume(memoryManager, services);
        Result r = volume.Open(&readOnly, kFsProbeMask);
        if (r != api::kOk)
            return CF_ERROR(r);
        uint64_t least = 0;
        if (volume.MinSize(&least) == api::kOk)
            minimum = least;
        volume.Close();
        if (uint64_t{targetSectorSize} * targetSectors < minimum)
            return CF_ERROR(api::kErrNoRoom);
    }
    const Result r = CopyInternal(minimum, fit, mainProgress, outcome);
    if (r != api::kOk)
        return CF_ERROR(r);
    return api::kOk;
}

Result CCopyMoveVolume::RBitmap(uint64_t offset, size_t length, void* out) {
    // Keeps the bit number below within 32 bits: the largest offset let through, 0x1FFFFFFF, gives
    // bit 0xFFFFFFF8. The length test keeps the added header from overflowing size_t.
    if (out == nullptr || source == nullptr || offset > 0xFFFFFFFFull / 8 ||
        length > ~size_t{0} - kUsedBitmapHeader)
        return CF_ERROR(api::kErrInvalid);
    // The answer begins with a header the caller does not expect, so it is read into a larger
    // temporary block and only the bits are passed on. The block is zeroed, so bytes the device
    // leaves unwritten come out as 0.
    auto* bytes =
        static_cast<uint8_t*>(memoryManager->Malloc(length + kUsedBitmapHeader, api::kMallocZero));
    if (bytes == nullptr)
        return CF_ERROR(api::kErrNoMemory);
    // The bitmap asks by byte offset, the device by bit number: offset 0x100 becomes bit 0x800.
    const uint32_t firstBit = static_cast<uint32_t>(offset * 8);
    size_t returned = 0;
    Result r = source->IoControl(kUsedBitmapCode, &firstBit, sizeof firstBit, bytes,
                                 length + kUsedBitmapHeader, &returned);
    // More bits following the requested piece is the normal case for every piece but the last.
    if (r == api::kErrMoreData)
        r = api::kOk;
    if (r == api::kOk)
        std::memcpy(out, bytes + kUsedBitmapHeader, length);
    memoryManager->Free(bytes);
    return r != api::kOk ? CF_ERROR(r) : api::kOk;
}

// Static so that it fits the table of bitmap operations; the engine comes back as the context
// given to Init.
int32_t CCopyMoveVolume::s_RBitmap(void* engine, uint64_t& offset, size_t length, void* out) {
    if (engine == nullptr || length == 0)
        return int32_t(api::kErrInvalid);
    return int32_t(static_cast<CCopyMoveVolume*>(engine)->RBitmap(offset, length, out));
}

// ---------------------------------------------------------- metadata only

api::Result CopyMetadataOnly(api::IMemoryManager* mm, api::IInterface* services,
                             api::IMessage* sink, api::IDeviceRWBlock* source,
                             api::IDeviceRWBlock* target, api::IIndexFile* index) {
    if (mm == nullptr || services == nullptr || source == nullptr || target == nullptr)
        return api::kErrInvalid;
    api::ILog* log = services->Query<api::ILog>(api::kSvcLog);
    // Equal sizes mean SimpleCopy neither grows nor shrinks the target, so the geometry is kept.
    if (source->GetSectorSize() != target->GetSectorSize() ||
        source->GetNumberOfBytes() != target->GetNumberOfBytes())
        return CF_ERROR(api::kErrInvalid);
    auto* tree = api::MemNew<UFileTree>(mm, mm, services, log, false);
    if (tree == nullptr)
        return CF_ERROR(api::kErrNoMemory);
    if (!tree->IsValid()) {
        tree->Destroy();
        return CF_ERROR(api::kErrNoMemory);
    }
    if (log != nullptr)
        log->Trace(kTraceStep, 2, "ITE_CopyFs Metadata");
    if (sink != nullptr)
        sink->OpenBar("%s", "Copy metadata...");
    // The tree reads through its own overlay: the mount may write.
    Result r = tree->Init(source, nullptr, true);
    bool raw = false, scanned = false;
    if (r == api::kOk) {
        // Three outcomes: a mounted and scanned volume whose bitmap has been cut down by its
        // files, a mounted volume where either step failed, and one that does not mount and is
        // opened raw. The last two get their bitmap from GetVolumeMetaBitmap below.
        if (tree->OpenVozd(nullptr, false) == api::kOk) {
            scanned = tree->ScanFS(kMetadataScanFlags, 1, nullptr, nullptr) == api::kOk &&
                      tree->ExcludeFilesFromBitmap(true) == api::kOk;
        } else {
            if (log != nullptr)
                log->Trace(kTraceStep, 2, "DUMP RAW volume");
            raw = true;
            r = tree->OpenVozdRaw();
        }
    }
    if (r == api::kOk && (raw || !scanned)) {
        if (log != nullptr)
            log->Trace(kTraceStep, 2, "GetVolumeMetaBitmap");
        uint8_t* map = nullptr;
        uint64_t bits = 0, errors = 0, type = 0;
        uint32_t power = 0;
        const Result m = VOZD::GetVolumeMetaBitmap(~uint64_t{0}, mm, source, sink, &map, &bits,
                                                   &power, &errors, &type, 0);
        if (log != nullptr)
            log->Trace(kTraceStep, 2, "~GetVolumeMetaBitmap rc=0x%x type=0x%lx error count=%d",
                       static_cast<unsigned>(m), static_cast<unsigned long>(type),
                       static_cast<int>(errors));
        if (m == api::kOk && type != 0 && map != nullptr) {
            // The bitmap replaces whatever the tree had, so the volume is closed first. SimpleCopy
            // takes its reserved sectors from the tree, and 0 means no separate area is copied in
            // front of the clusters.
            tree->CloseVozd(false);
            tree->reservedSectors = 0;
            tree->sectorSize = source->GetSectorSize();
            // `power` is an exponent: 12 gives a size of 4096.
            r = tree->SetBitmap(map, type, bits, uint64_t{1} << power);
        }
        mm->Free(map);
    }
    if (r == api::kOk) {
        // The engine lives in this block so that it is gone before the tree whose bitmap it points
        // to is destroyed.
        CCopyMoveVolume engine(mm, services, log);
        r = engine.SimpleCopy(tree, source, target, false, true, nullptr);
    }
    // Saved only after a successful copy and only from a real scan, because a tree filled from a
    // bare bitmap has no scanned files to describe.
    if (r == api::kOk && scanned && index != nullptr)
        r = tree->SaveIndexFile(index, 0);
    // Every path since the bar was opened ends here without an early return, so the tree is
    // released and the bar closed on failure too.
    tree->Destroy();
    if (sink != nullptr)
        sink->CloseBar();
    return r;
}

}  // namespace ite
