/*
 * Reads a volume for backup, writes one back on restore, and saves the index file that goes with
 * an archive. A reader is first bound to a partition or a ready block and puts a protected view
 * over it; reads and the file system scan go through that view. InitFileTree then scans, and
 * GetBitmap needs the resulting tree, while SaveIndexFile adds the tree's data only if there is
 * one. The writer shares the reader's state and setup but writes straight to the volume block, and
 * can afterwards grow an NTFS file system to the volume's size. ReleaseAll gives everything back
 * in the reverse order of building.
 */
#include "stub1/arc/volume_rw.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "core/api/interface.h"
#include "core/api/memory.h"
#include "core/api/message.h"
#include "core/api/result_codes.h"
#include "core/api/rwblock.h"
#include "ite/index_file.h"
#include "ite/ufile_tree.h"
#include "itedev/itedev.h"
#include "runtime/engine_state.h"
#include "runtime/error_text.h"
#include "runtime/log_api.h"
#include "runtime/services.h"
#include "stub1/arc/arc.h"
#include "stub1/arc/backup_index_block.h"
#include "stub1/comp.h"
#include "stub1/copy/copy_index_files.h"
#include "stub1/oper_statistic.h"
#include "stub1/part.h"
#include "vozd/src/facade/vozd.h"
#include "vozd/src/fs_ioctl.h"
#include "vozd/src/manager/vozd_api.h"

namespace {

constexpr uint32_t kVolumeRead = 0x10000000;
constexpr uint32_t kVolumeReadSnapshot = 0x10000002;
// Scan options: with writes, with and without an index file; without
// writes (a model run) only the bitmap.
constexpr uint64_t kScanForIndex = 1791;
constexpr uint64_t kScanNoIndex = 5344;
// Both values above contain this bit too (1791 = 1024 + 767, 5344 = 1024 + 4320), so a bitmap is
// asked for in each mode.
constexpr uint64_t kScanModel = 1024;
// The library's NTFS type bit and its extend control.
constexpr uint64_t kNtfsBit = 2;
constexpr uint64_t kNtfsJournalMount = 0x20000000;
// The backup record's count of the objects backed up together.
constexpr size_t kOffObjectCount = 1620;

// May yield null, so code here that calls through the result tests it first.
api::IInterface* Registry() {
    return static_cast<api::IInterface*>(VOZD_GetInterface(0));
}

uint32_t Mapped(api::Result r) {
    return r == api::kOk ? 0 : MapVozError(int32_t(r));
}

bool HasMasks(const char* masks) {
    return masks != nullptr && masks[0] != '\0';
}

// The index file name the backup record asks for, empty when none.
bool WantsIndexFile(const _BACKUP_INFO* record) {
    if (record == nullptr) {
        return false;
    }
    const size_t at = _BACKUP_INFO::kOffTargetIndex + offsetof(_STUB_FILE_INFO, path);
    return !record->TextView(at, kStubPathSize).empty();
}

}  // namespace

// Derives the shift between sectors and bytes: a 4096-byte sector gives 12, so sector 3 starts at
// byte 12288. A size that is zero, no power of two or above 2^25 falls back to 9. Without a device
// the shift stays 0 and numbers count as bytes.
ToBytes::ToBytes(const api::IDeviceRWBlock* device) : m_shift(0) {
    if (device == nullptr) {
        return;
    }
    const uint32_t size = device->GetSectorSize();
    m_shift = 9;
    if (size != 0 && (size & (size - 1)) == 0 && size <= (1u << 25)) {
        m_shift = uint8_t(__builtin_ctz(size));
    }
}

CTimeStat::CTimeStat() : m_start(GetTime()) {}

uint64_t CTimeStat::get() const {
    const uint64_t now = GetTime();
    // A clock that stood still or went back gives 0 instead of a huge wrapped difference.
    return now > m_start ? now - m_start : 0;
}

uint32_t CVolumeReader::Report(uint32_t code, const char* file, int line) {
    return OrvError(code, file, uint32_t(line));
}

CVolumeReader::~CVolumeReader() {
    ReleaseAll();
}

// The tree reads through the protected view, and the view lies over the volume and the scratch
// block, so they go in that order. Pointers are cleared on the way, which allows a repeated call.
void CVolumeReader::ReleaseAll() {
    delete[] m_pBitmap;
    m_pBitmap = nullptr;
    DestroyFileTree();
    if (m_pProtected != nullptr) {
        m_pProtected->Destroy();
        m_pProtected = nullptr;
    }
    if (m_pScratch != nullptr) {
        m_pScratch->Close();
        m_pScratch->Destroy();
        m_pScratch = nullptr;
    }
    // Only a block the partition handed out goes back through it.
    if (m_pVolume != nullptr && m_pPartition != nullptr &&
        (m_volumeFromPartition || m_pPartition->GetHeldVolumeRWBlock() == m_pVolume)) {
        // A block passed in from outside is only forgotten below, unless it is the very block the
        // partition holds.
        m_pPartition->ReleaseVolumeRWBlock();
    }
    m_pVolume = nullptr;
    m_volumeFromPartition = false;
}

uint32_t CVolumeReader::InitVolumeReader(CPartition* partition, int snapshot, const char* masks,
                                         const char*, void*) {
    // A reader that already has a volume refuses a second one until ReleaseAll.
    if (!CPartition::Valid(partition) || m_pVolume != nullptr) {
        return Report(api::kEngBadParam, __FILE__, __LINE__);
    }
    // Only the pointer is kept, so the string has to stay alive for as long as InitFileTree may
    // still be called.
    m_pMasks = masks;
    // No snapshot service on this platform: the exclude-writers list and
    // the context have nobody to go to.
    api::IDeviceRWBlock* block =
        partition->GetVolumeRWBlockByFlags(snapshot != 0 ? kVolumeReadSnapshot : kVolumeRead);
    if (block == nullptr) {
        const uint32_t last = partition->GetLastError();
        return Report(last != 0 ? last : uint32_t(api::kEngCannotOpen), __FILE__, __LINE__);
    }
    // Set before the shared setup runs, so that if the setup fails ReleaseAll still hands the
    // block back to the partition.
    m_volumeFromPartition = true;
    m_pPartition = partition;
    m_pVolume = block;
    return InitVolumeReaderFromRWBlock(block, partition);
}

uint32_t CVolumeReader::InitVolumeReaderFromRWBlock(api::IDeviceRWBlock* block,
                                                    CPartition* partition) {
    // m_pVolume may already be set when InitVolumeReader or InitVolumeWriter comes through here,
    // but then it has to be this same block.
    if (block == nullptr || m_pProtected != nullptr ||
        (m_pVolume != nullptr && m_pVolume != block)) {
        return Report(api::kEngBadParam, __FILE__, __LINE__);
    }
    m_pVolume = block;
    m_pPartition = partition;
    m_sectorSize = block->GetSectorSize();
    // The scratch block is requested only when there are masks to apply. The pointer stays null
    // unless the call fills it, and the view is then created without one.
    if (HasMasks(m_pMasks) && partition != nullptr && partition->GetComputer() != nullptr) {
        void* scratch = nullptr;
        partition->GetComputer()->GetTmpRWBlock(partition, nullptr, &scratch, 0, 0);
        m_pScratch = static_cast<api::IDeviceRWBlock*>(scratch);
    }
    api::IDeviceRWBlock* view = nullptr;
    const api::Result r = ite::ITE_CreateProtectedRWBlock(Registry(), block, m_pScratch, &view);
    if (r != api::kOk) {
        return Report(Mapped(r), __FILE__, __LINE__);
    }
    if (view == nullptr) {
        return Report(api::kEngNoMemory, __FILE__, __LINE__);
    }
    m_pProtected = view;
    return 0;
}

// Can be called again on the same reader: a null archive keeps the one given earlier, and the old
// tree is dropped first. On failure, whatever was already built stays in the fields for
// DestroyFileTree.
uint32_t CVolumeReader::InitFileTree(CArchive* archive, float, float) {
    if (m_pProtected == nullptr) {
        return Report(api::kEngBadParam, __FILE__, __LINE__);
    }
    if (archive != nullptr) {
        m_pArchive = archive;
    }
    m_indexWanted = false;
    if (m_pArchive != nullptr) {
        if (m_pArchive->GetBackupInfo() == nullptr) {
            return Report(api::kEngBadArchive, __FILE__, __LINE__);
        }
        m_indexWanted = WantsIndexFile(m_pArchive->GetBackupInfo());
    }
    // Has to come before the sink is looked up below. Otherwise a second call would save this
    // reader's own old sink as the previous one and later restore a pointer to a destroyed object.
    DestroyFileTree();
    api::IInterface* registry = Registry();
    if (registry == nullptr) {
        return Report(kBioErrInternal, __FILE__, __LINE__);
    }
    const bool writes = CBaseObj::m_writeEnable != 0;
    if (writes && m_pPartition != nullptr) {
        if (IProgressSinks* sinks = m_pPartition->Layers().Sinks()) {
            // Disk numbers are taken to start at 128, so disk 129 is stored as 1.
            RWStat.sourceDisk = uint8_t(m_pPartition->GetDiskNumber() - 128);
            m_pSink = sinks->CreateSink(0, false, &RWStat);
            if (m_pSink == nullptr) {
                return Report(api::kEngNoMemory, __FILE__, __LINE__);
            }
        }
    }
    m_pPreviousSink = registry->QueryInterface(api::kSvcMessage);
    // Done even when m_pSink is null, as in a model run, so that the scan does not report to
    // whatever sink was registered before.
    registry->SaveInterface(api::kSvcMessage, m_pSink);
    m_sinkRegistered = true;
    auto* mm = static_cast<api::IMemoryManager*>(registry->QueryInterface(api::kSvcMemoryManager));
    m_pTree = mm != nullptr ? ite::ITE_GetFileTree(mm, registry) : nullptr;
    if (m_pTree == nullptr) {
        return Report(api::kEngNoMemory, __FILE__, __LINE__);
    }
    api::Result r = m_pTree->Init(m_pProtected, nullptr, false);
    if (r == api::kOk) {
        const uint64_t options = !writes         ? kScanModel
                                 : m_indexWanted ? kScanForIndex
                                                 : kScanNoIndex;
        // A model run ignores the masks, so its bitmap covers the volume without the exclusions.
        const void* masks = writes && HasMasks(m_pMasks) ? m_pMasks : nullptr;
        r = m_pTree->ScanFS(options, 1, masks, nullptr);
    }
    if (r != api::kOk) {
        return Report(Mapped(r), __FILE__, __LINE__);
    }
    return 0;
}

void CVolumeReader::DestroyFileTree() {
    if (m_pTree != nullptr) {
        // The tree goes first, while its sink is still alive. The sink is destroyed last, once the
        // registry no longer points to it.
        m_pTree->Destroy();
        m_pTree = nullptr;
    }
    if (m_sinkRegistered) {
        // What was the library's sink before the scan is again.
        if (api::IInterface* registry = Registry()) {
            registry->SaveInterface(api::kSvcMessage, m_pPreviousSink);
        }
        m_sinkRegistered = false;
        m_pPreviousSink = nullptr;
    }
    if (m_pSink != nullptr) {
        m_pSink->Destroy();
        m_pSink = nullptr;
    }
}

// The bitmap stays owned by the reader and is valid until the next GetBitmap or ReleaseAll. The
// outputs are filled only on success, and any of them may be null.
uint32_t CVolumeReader::GetBitmap(uint64_t* headSectors, uint8_t** bitmap, uint64_t* bits) {
    if (m_pTree == nullptr) {
        return Report(api::kEngBadParam, __FILE__, __LINE__);
    }
    ite::FTreeStat stat{};
    api::Result r = m_pTree->GetStat(&stat);
    if (r != api::kOk) {
        return Report(Mapped(r), __FILE__, __LINE__);
    }
    delete[] m_pBitmap;
    m_pBitmap = nullptr;
    // One bit per cluster, rounded up to whole bytes: 1001 clusters need 126.
    const uint64_t bytes = (stat.totalClusters + 7) / 8;
    if (bytes > SIZE_MAX / 2) {
        return Report(api::kEngNoMemory, __FILE__, __LINE__);
    }
    // At least one zeroed byte is allocated, so a volume with no clusters still gives a pointer
    // that is not null.
    m_pBitmap = new (std::nothrow) uint8_t[size_t(std::max<uint64_t>(bytes, 1))]();
    if (m_pBitmap == nullptr) {
        return Report(api::kEngNoMemory, __FILE__, __LINE__);
    }
    if (bytes != 0 && (r = m_pTree->GetBitmap(0, bytes, m_pBitmap)) != api::kOk) {
        return Report(Mapped(r), __FILE__, __LINE__);
    }
    if (headSectors != nullptr) {
        *headSectors = stat.reservedSectors;
    }
    if (bitmap != nullptr) {
        *bitmap = m_pBitmap;
    }
    if (bits != nullptr) {
        *bits = stat.totalClusters;
    }
    return 0;
}

// Both first and count are in sectors of the protected view, and the buffer must hold count whole
// sectors. The statistics change only after a successful read.
uint32_t CVolumeReader::Read(uint64_t first, uint64_t count, void* buffer,
                             _PROGRESS_RW_STATISTIC* stat) {
    if (m_pProtected == nullptr || buffer == nullptr) {
        return Report(api::kEngBadParam, __FILE__, __LINE__);
    }
    const ToBytes bytes(m_pProtected);
    const uint64_t length = bytes(count);
    const uint64_t offset = bytes(first);
    // A range whose bytes do not fit the calls' widths is no request.
    if (length >> bytes.Shift() != count || offset >> bytes.Shift() != first || length > SIZE_MAX) {
        return Report(api::kEngBadParam, __FILE__, __LINE__);
    }
    const CTimeStat watch;
    const api::Result r = m_pProtected->ReadBytes(offset, buffer, size_t(length), 0);
    if (r != api::kOk) {
        return Report(Mapped(r), __FILE__, __LINE__);
    }
    if (stat != nullptr) {
        // Counting at least one tick keeps the division below from dividing by zero. The rate is
        // an average over all reads so far, not that of this read.
        stat->readTime += std::max<uint64_t>(watch.get(), 1);
        stat->bytesRead += length;
        stat->readRate = stat->bytesRead / stat->readTime;
    }
    return 0;
}

// Gives 0 before the view exists, which makes ExtendFS find nothing to extend.
uint64_t CVolumeReader::GetSize() {
    return m_pProtected != nullptr ? m_pProtected->GetNumberOfBytes() : 0;
}

uint32_t CVolumeWriter::InitVolumeWriter(CPartition* partition) {
    if (!CPartition::Valid(partition) || m_pVolume != nullptr) {
        return Report(api::kEngBadParam, __FILE__, __LINE__);
    }
    api::IDeviceRWBlock* block = partition->GetVolumeRWBlock(0, 0);
    if (block == nullptr) {
        const uint32_t last = partition->GetLastError();
        return Report(last != 0 ? last : uint32_t(api::kEngCannotOpen), __FILE__, __LINE__);
    }
    m_volumeFromPartition = true;
    m_pPartition = partition;
    m_pVolume = block;
    // With no masks the shared setup requests no scratch block for the writer.
    m_pMasks = nullptr;
    return InitVolumeReaderFromRWBlock(block, partition);
}

// Writes to the volume block itself and not to the protected view that Read uses. It adds only the
// write time, bytes and rate; totalBytes and secondCounter have to be kept by the caller, as
// progress is worked out from them.
uint32_t CVolumeWriter::Write(uint64_t first, uint64_t count, const void* buffer,
                              _PROGRESS_RW_STATISTIC* stat, uint64_t* lastReport, uint64_t start,
                              float from, float to) {
    if (m_pVolume == nullptr || buffer == nullptr) {
        return Report(api::kEngBadParam, __FILE__, __LINE__);
    }
    const ToBytes bytes(m_pVolume);
    const uint64_t length = bytes(count);
    const uint64_t offset = bytes(first);
    if (length >> bytes.Shift() != count || offset >> bytes.Shift() != first || length > SIZE_MAX) {
        return Report(api::kEngBadParam, __FILE__, __LINE__);
    }
    const CTimeStat watch;
    const api::Result r = m_pVolume->WriteBytes(offset, buffer, size_t(length), 0);
    if (r != api::kOk) {
        return Report(Mapped(r), __FILE__, __LINE__);
    }
    if (stat == nullptr) {
        return 0;
    }
    stat->writeTime += std::max<uint64_t>(watch.get(), 1);
    stat->bytesWritten += length;
    stat->writeRate = stat->bytesWritten / stat->writeTime;
    const uint64_t now = GetTime();
    // Progress goes out only when the clock has moved past the last report, so several writes
    // within one tick give one report. A null lastReport turns reporting off.
    if (lastReport != nullptr && now > *lastReport) {
        *lastReport = now;
        // The start argument has to come from the same clock as GetTime. With no time elapsed, the
        // byte total itself stands in for the rate.
        stat->totalRate = now > start ? stat->totalBytes / (now - start) : stat->totalBytes;
        // With 300 of 1200 bytes done the percentage is 25. The cap holds it at 100 if more was
        // processed than announced, and a total of zero counts as finished.
        const uint64_t toProcess = stat->secondCounter;
        const float percent = toProcess == 0
                                  ? 100.0f
                                  : float(std::min<uint64_t>(stat->totalBytes, toProcess)) *
                                        100.0f / float(toProcess);
        stub1SetOperStatistic(stat, percent, from, to);
    }
    return 0;
}

// Grows the file system after a restore to a larger volume. A volume that cannot be mounted, is
// not NTFS or already fills its room counts as success with nothing done.
uint32_t CVolumeWriter::ExtendFS() {
    if (m_pVolume == nullptr) {
        return Report(api::kEngBadParam, __FILE__, __LINE__);
    }
    VOZD::CVOZD* volume = nullptr;
    // Through the NTFS driver's block journal: an extend cut short is
    // replayed by the next such mount instead of leaving clusters marked
    // that no file owns.
    VOZDSetMountOptions(kNtfsJournalMount);
    const api::Result mounted = VOZDOpenVolume(m_pVolume, &volume);
    // The option is not tied to one volume, so it is cleared at once, also after a failed open, to
    // keep later mounts from inheriting it.
    VOZDSetMountOptions(0);
    if (mounted != api::kOk || volume == nullptr) {
        return 0;
    }
    uint32_t result = 0;
    uint64_t type = 0;
    size_t returned = 0;
    uint64_t totalClusters = 0;
    uint32_t clusterBytes = 0;
    const uint64_t size = GetSize();
    // The tests run in this order so that the cluster figures are used only once the volume has
    // supplied them. With 1000 clusters of 4096 bytes, a volume of 8192000 bytes is extended,
    // while one of 4096000 is left alone.
    if (volume->FsIoControl(VOZD::kIoGetFsType, nullptr, 0, &type, sizeof type, &returned) ==
            api::kOk &&
        type == kNtfsBit &&
        volume->GetVolumeInfo(nullptr, &totalClusters, &clusterBytes, nullptr, 0, nullptr,
                              VOZD::kNameUtf8, nullptr, 0, nullptr, nullptr) == api::kOk &&
        uint64_t{clusterBytes} * totalClusters < size) {
        // New size, no progress sink, no read check of the added room.
        uint64_t request[3] = {size, 0, 0};
        // Breaks the build if the request no longer matches the least size the control accepts.
        static_assert(sizeof request == VOZD::VOZD_FS_EXTEND::kLeastBytes);
        const api::Result r =
            volume->FsIoControl(VOZD::kIoFsExtend, request, sizeof request, nullptr, 0, &returned);
        result = Mapped(r);
        if (r == api::kOk) {
            // A failed flush turns a successful extend into an error, since the new layout may not
            // have reached the volume.
            result = Mapped(volume->FlushAll());
        }
    }
    VOZDCloseVolume(volume);
    return result;
}

namespace {

// A backup that writes nowhere (byte 30 bit 3 of its record).
bool IsNullBackup(const CArchive* archive) {
    const _BACKUP_INFO* record = archive != nullptr ? archive->GetBackupInfo() : nullptr;
    return record != nullptr && (record->u8(30) & 0x08) != 0;
}

// The index file and its device, given back whatever happens.
struct HeldIndex {
    api::IDeviceRWBlock* block = nullptr;
    api::IIndexFile* index = nullptr;
    HeldIndex() = default;
    HeldIndex(const HeldIndex&) = delete;
    HeldIndex& operator=(const HeldIndex&) = delete;
    // The index is flushed and destroyed before the block beneath it, so that its last writes
    // still have somewhere to go. The first error is the one returned, but the block is flushed
    // even after an index error.
    uint32_t Close() {
        uint32_t rc = 0;
        if (index != nullptr) {
            rc = Mapped(index->Flush());
            index->Destroy();
            index = nullptr;
        }
        if (block != nullptr) {
            if (const uint32_t f = Mapped(block->Flush(0)); rc == 0) {
                rc = f;
            }
            block->Destroy();
            block = nullptr;
        }
        return rc;
    }
    // Covers early returns, where the result of the flush is lost. After an explicit Close both
    // pointers are null and this does nothing.
    ~HeldIndex() { Close(); }
};

}  // namespace

// Uses the archive given to InitFileTree unless that one is missing or writes nowhere, and falls
// back to the argument then. Failures are logged and also returned.
uint32_t CVolumeReader::SaveIndexFile(CArchive* archive) {
    CArchive* a = m_pArchive != nullptr && !IsNullBackup(m_pArchive) ? m_pArchive : archive;
    if (a == nullptr) {
        return 0;
    }
    const _BACKUP_INFO* record = a->GetBackupInfo();
    uint32_t rc = 0;
    if (record == nullptr) {
        // Both the flag in the record and a target path are needed. With either one missing there
        // is nothing to save, and that is a success.
        rc = api::kEngBadArchive;
    } else if ((record->u8(_BACKUP_INFO::kOffBackupFlags2) & 0x08) == 0 ||
               !WantsIndexFile(record)) {
        return 0;
    } else {
        rc = WriteIndexFile(a, record);
    }
    if (rc != 0) {
        // Names shown in the log never carry a location's credentials.
        const char* name = CArchive::arcFilterCredentials(a->GetArchiveName());
        logprintf("\nSaving index file for archive \"%s\" failed with 0x%x\n",
                  name != nullptr ? name : "", rc);
    }
    return rc;
}

// Builds the index in fixed steps, each run only while rc is still 0, so the first failure skips
// the rest and is what the caller gets.
uint32_t CVolumeReader::WriteIndexFile(CArchive* a, const _BACKUP_INFO* record) {
    const imgref_* ref = a->GetArchiveRef();
    if ((record->u8(29) & 0x02) != 0 ||
        (ref != nullptr && (imgRef_IsFileNameFtp(ref) != 0 || imgRef_IsFileNameSFtp(ref) != 0 ||
                            imgRef_IsFileNamePipe(ref) != 0))) {
        // Such places cannot take an index file beside the archive.
        return api::kEngNotImplemented;
    }
    const IMGHDR* header = a->GetHeader();
    if (header == nullptr) {
        return kBioErrInternal;
    }
    if (m_pPartition == nullptr) {
        return api::kEngBadParam;
    }
    ICopyIndexFiles* files = CopyIndexFiles();
    if (files == nullptr) {
        return kBioErrInternal;
    }
    _STUB_FILE_INFO locator;
    // Works on a copy, so that the path can be forced to end in a zero without changing the
    // record. The path is used as a plain string from here on.
    std::memcpy(&locator, record->raw + _BACKUP_INFO::kOffTargetIndex, sizeof locator);
    locator.path[sizeof locator.path - 1] = '\0';
    HeldIndex held;
    uint32_t rc = files->GetFile(a->GetStubMan(), m_pPartition, &locator, ICopyIndexFiles::kWrite,
                                 &held.block, &held.index);
    if (rc != 0) {
        // Anything GetFile had already handed over is given back by the destructor of held.
        return rc;
    }
    if (held.index == nullptr) {
        return api::kEngNoMemory;
    }
    const char* shownIndex = CArchive::arcFilterCredentials(locator.path);
    logprintf("Saving index file to %s\n", shownIndex != nullptr ? shownIndex : "");

    const ARCHIV_GUID guid = header->guid;
    // The id is passed on as two halves: 0x1122334455667788 gives low 0x55667788 and high
    // 0x11223344.
    const uint32_t low = uint32_t(guid);
    const uint32_t high = uint32_t(guid >> 32);
    CArchive* parent = a->GetParent();
    // A parent id of 0 stands for no parent, or for a parent without a header.
    const ARCHIV_GUID parentGuid =
        parent != nullptr && parent->GetHeader() != nullptr ? parent->GetHeader()->guid : 0;
    const char* path = a->GetArchiveName();
    // A record that counts no objects still gets room for one, since this archive is added to the
    // merge block below.
    const uint32_t objects = std::max<uint32_t>(record->u32(kOffObjectCount), 1);
    StubBackupInfoIndex::CBackupIndexBlock blocks(held.index);
    rc = blocks.WriteBackupUUID();
    if (rc == 0) {
        // The merge block has to exist before the archive is added to it, and is written only
        // after that.
        rc = blocks.CreateMergeBlock(objects);
    }
    if (rc == 0) {
        rc = blocks.AddMergedArchiveEx(path != nullptr ? path : "", guid, parentGuid,
                                       m_pPartition->GetPartNumber());
    }
    if (rc == 0) {
        rc = blocks.WriteMergeBlock();
    }
    if (rc == 0) {
        rc = files->WritePart(held.index, m_pPartition, nullptr, low, high);
    }
    if (rc == 0) {
        rc = blocks.InitArchive(low, high, low, high, locator.path, path != nullptr ? path : "",
                                StubBackupInfoIndex::kArcPartition);
    }
    if (rc == 0) {
        rc = blocks.AddStrings(record);
    }
    if (rc == 0) {
        rc = blocks.Save();
    }
    // The tree's data is added after the blocks are saved. Without an earlier InitFileTree the
    // index file holds the blocks and the partition data only.
    if (rc == 0 && m_pTree != nullptr) {
        rc = Mapped(m_pTree->SaveIndexFile(held.index, 0));
    }
    // Closed by hand and not left to the destructor, so that a failed flush reaches the caller. An
    // earlier error takes precedence over it.
    const uint32_t closed = held.Close();
    return rc != 0 ? rc : closed;
}
