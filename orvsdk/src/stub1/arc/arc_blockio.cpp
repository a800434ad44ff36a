/*
 * Moves sequential blocks into and out of an archive, and mounts an archived partition as a volume
 * so that its file system can be queried. The sequential calls go through naArchRW, turn raw
 * failures into mapped codes and update the caller's statistics; ArcStatWriteBlock wraps a write
 * with break protection and progress reporting. The two volume queries, minimum size and cluster
 * bitmap, share ArchivedVolume, which obtains a block device from CreateRWBlock and opens a volume
 * over it. A bitmap handed out by CreateArchiveBitmap has to come back through
 * DestroyArchiveBitmap.
 */
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "archive/hd_archive.h"
#include "archive/na_api.h"
#include "core/api/result_codes.h"
#include "macxio/bio.h"
#include "runtime/error_text.h"
#include "runtime/log_api.h"
#include "stub1/arc/arc.h"
#include "stub1/arc/arc_rwblock.h"
#include "stub1/arc/volume_rw.h"
#include "stub1/oper_statistic.h"
#include "vozd/src/facade/vozd.h"
#include "vozd/src/fs_ioctl.h"
#include "vozd/src/manager/vozd_api.h"

namespace {

// Statistic times are kept in hundredths of a second.
constexpr uint64_t kTicksPerSecond = 100;
// Header option: the archive keeps stored sectors only, no cluster map.
constexpr uint32_t kOptNoClusterMap = IMGHDR::kOptReportStored;
// Partition information flags of an archived partition.
constexpr size_t kOffPartFlags = _GET_ARCHIVE_INFO::kOffObjectInfo + 1138;
// CreateArchiveBitmap goes on only when this bit is set and the stale bit below is clear.
constexpr uint32_t kPartHasClusterMap = 0x10;
constexpr uint32_t kPartClusterMapStale = 0x40;
// Bytes that precede the bits in the volume bitmap reply. Creation and destruction of the bitmap
// both shift the pointer by this amount, so they must agree on it.
constexpr uint32_t kBitmapHead = 8;

// A null header, a zero shift or a shift of 32 and more all give 512 bytes; a shift of 12 gives
// 4096. The range check also avoids an undefined shift.
uint32_t SectorSizeOf(const IMGHDR* header) {
    const uint32_t shift = header != nullptr && header->sectorShift != 0 ? header->sectorShift : 9;
    return shift < 32 ? 1u << shift : 512u;
}

uint64_t UnitBytes(const imgblk_* block, const IMGHDR* header) {
    return uint64_t{block->SectorsPerUnit()} * SectorSizeOf(header);
}

// Adds `ticks` to a time field, counting at least one second in total, and
// gives the rate of `bytes` over it.
void Account(uint64_t* time, uint64_t* bytes, uint64_t* rate, uint64_t ticks, uint64_t done) {
    *time += ticks;
    // The raised value is stored, so later calls add to it, and the division below can't meet a
    // zero. For example, 1,000,000 bytes in 0 ticks count as 100 ticks and give a rate of
    // 1,000,000 per second.
    if (*time < kTicksPerSecond) {
        *time = kTicksPerSecond;
    }
    *bytes += done;
    *rate = *bytes * kTicksPerSecond / *time;
}

// Mounts the archived volume on a block device over the archive.
struct ArchivedVolume {
    // Failure is reported through the members: callers test volume, which is non-null only when
    // the block device exists too.
    explicit ArchivedVolume(CArchive* archive) {
        if (archive->CreateRWBlock(&block) != 0 || block == nullptr) {
            block = nullptr;
            return;
        }
        if (VOZDOpenVolume(block, &volume) != api::kOk) {
            volume = nullptr;
        }
    }
    // Teardown runs in reverse: the volume is closed while its block device still exists, and VOZD
    // is told about the device before it goes away. Either step is skipped if the constructor
    // didn't get that far.
    ~ArchivedVolume() {
        if (volume != nullptr) {
            VOZDCloseVolume(volume);
        }
        if (block != nullptr) {
            VOZDInformRWBlockDestroy(block);
            block->Destroy();
        }
    }
    ArchivedVolume(const ArchivedVolume&) = delete;
    ArchivedVolume& operator=(const ArchivedVolume&) = delete;

    CArcRWBlock* block = nullptr;
    VOZD::CVOZD* volume = nullptr;
};

}  // namespace

uint32_t CNewArchive::SequenceWriteBlock(imgblk_* block, void* data, uint8_t* extra,
                                         _PROGRESS_RW_STATISTIC* statistic, uint32_t* units) {
    uint32_t done = 0;
    if (m_pLib == nullptr || block == nullptr) {
        if (units != nullptr) {
            *units = 0;
        }
        return api::kEngBadParam;
    }
    const uint64_t start = GetTime();
    uint8_t* bitmap = extra;
    const uint32_t raw = naArchRW(1, m_pLib, block, &bitmap, data, &done);
    const uint32_t rc = raw != 0 ? MapVozError(int32_t(raw)) : 0;
    const uint64_t bytes = uint64_t{done} * UnitBytes(block, m_pHeader);
    // Units done before a failure count as well. Taking the smaller value stops the unsigned
    // remainder from wrapping below zero when more is written than was planned.
    m_bytesToWrite -= std::min(m_bytesToWrite, bytes);
    // Time and rate change only on success, whereas the unit count below is passed back in both
    // cases.
    if (statistic != nullptr && rc == 0) {
        Account(&statistic->writeTime, &statistic->bytesWritten, &statistic->writeRate,
                (GetTime() - start) * kTicksPerSecond, bytes);
    }
    if (units != nullptr) {
        *units = done;
    }
    return rc;
}

uint32_t CNewArchive::SequenceReadBlock(imgblk_* block, uint8_t** data, void* buffer,
                                        _PROGRESS_RW_STATISTIC* statistic, uint32_t* units) {
    uint32_t done = 0;
    // Cleared first so that the early returns report no units.
    if (units != nullptr) {
        *units = 0;
    }
    if (m_pLib == nullptr || block == nullptr) {
        return api::kEngBadParam;
    }
    if (IsOldFormat()) {
        return api::kEngBadArchive;
    }
    const uint64_t start = GetTime();
    const uint32_t raw = naArchRW(0, m_pLib, block, data, buffer, &done);
    const uint32_t rc = raw != 0 ? MapVozError(int32_t(raw)) : 0;
    if (statistic != nullptr && rc == 0) {
        Account(&statistic->readTime, &statistic->bytesRead, &statistic->readRate,
                (GetTime() - start) * kTicksPerSecond,
                uint64_t{block->units} * UnitBytes(block, m_pHeader));
    }
    if (units != nullptr) {
        *units = done;
    }
    return rc;
}

uint32_t ArcStatWriteBlock(CArchive* archive, uint32_t multiplier, imgblk_* block, void* data,
                           uint8_t* extra, _PROGRESS_RW_STATISTIC* statistic, float from, float to,
                           const CTimeStat* stopwatch, int count) {
    if (archive == nullptr || block == nullptr) {
        return api::kEngBadParam;
    }
    uint32_t units = 0;
    // A break never splits a block.
    BrkDisable();
    const uint32_t rc = archive->SequenceWriteBlock(block, data, extra, statistic, &units);
    BrkEnable();
    // A zero count writes the block without touching the totals or reporting progress.
    if (count != 0 && rc == 0 && statistic != nullptr) {
        statistic->totalBytes += uint64_t{units} * multiplier * block->sectorsPerUnit;
        if (stopwatch != nullptr) {
            if (const uint64_t elapsed = stopwatch->get(); elapsed != 0) {
                statistic->totalRate = statistic->totalBytes / elapsed;
            }
        }
        const uint64_t whole = statistic->secondCounter;
        // An unknown whole, held as zero, is shown as 100 percent. Otherwise the integer division
        // drops the fraction and the cap holds the top: 2 of 3 gives 66, and 5 of 4 gives 100.
        float percent = 100;
        if (whole != 0) {
            percent = float(std::min<uint64_t>(statistic->totalBytes * 100 / whole, 100));
        }
        stub1SetOperStatistic(statistic, percent, from, to);
    }
    return rc;
}

// On success the caller owns the block and releases it with Destroy; on failure the output stays
// null.
uint32_t CNewArchive::CreateRWBlock(CArcRWBlock** out) {
    if (out == nullptr) {
        return api::kEngBadParam;
    }
    *out = nullptr;
    // Both the archive and its base are checked, since either one lying on FTP, SFTP or a pipe
    // rules out random access. An open base library's reference takes precedence over the stored
    // one.
    const imgref_* ref = GetArchiveRef();
    const imgref_* base = nullptr;
    if (m_pBaseLib != nullptr && m_pBaseLib->GetArchParams() != nullptr) {
        base = m_pBaseLib->GetArchParams()->ref;
    } else {
        base = m_pBaseRef;
    }
    for (const imgref_* r : {ref, base}) {
        if (r != nullptr && (imgRef_IsFileNameFtp(r) != 0 || imgRef_IsFileNameSFtp(r) != 0 ||
                             imgRef_IsFileNamePipe(r) != 0)) {
            return kArcErrNoRandomAccess;
        }
    }
    auto* block = new (std::nothrow) CArcRWBlock;
    if (block == nullptr) {
        return api::kEngNoMemory;
    }
    if (const uint32_t rc = block->InitArcRWBlock(this); rc != 0) {
        block->Destroy();
        return rc;
    }
    *out = block;
    return 0;
}

// Sizes are in sectors. A non-zero m_minSize serves as the cache, so the volume is mounted only
// until one query has succeeded.
bool CArchive::GetPartMinSize(uint64_t* minimum, uint64_t* second) {
    if (m_minSize != 0) {
        if (minimum != nullptr) {
            *minimum = m_minSize;
        }
        if (second != nullptr) {
            *second = m_minSize2;
        }
        return true;
    }
    if (!IsArcPart() || m_pHeader == nullptr || IsBurnToCD() || m_pStubMan == nullptr ||
        CBaseObj::m_writeEnable != 0) {
        return false;
    }
    ArchivedVolume mounted(this);
    if (mounted.volume == nullptr) {
        return false;
    }
    const uint32_t sector =
        mounted.block->GetSectorSize() != 0 ? mounted.block->GetSectorSize() : 512;
    uint64_t in = 0;
    uint8_t out[8] = {};
    size_t got = 0;
    if (VOZDFsIoControl(mounted.block, VOZD::kIoQueryFsShrink, &in, sizeof in, out, sizeof out,
                        &got) != api::kOk ||
        got < sizeof out) {
        return false;
    }
    uint64_t bytes = 0;
    std::memcpy(&bytes, out, sizeof bytes);
    // Rounds up to whole sectors: 1000 bytes with 512-byte sectors become 2.
    m_minSize = (bytes + sector - 1) / sector;
    if (minimum != nullptr) {
        *minimum = m_minSize;
    }
    if (second != nullptr) {
        in = 16;
        got = 0;
        if (VOZDFsIoControl(mounted.block, VOZD::kIoQueryFsShrink, &in, sizeof in, out, sizeof out,
                            &got) == api::kOk &&
            got >= sizeof out) {
            std::memcpy(&bytes, out, sizeof bytes);
            const uint64_t larger = (bytes + sector - 1) / sector;
            // The second figure is kept only if it exceeds the minimum. Failure of this query
            // doesn't fail the call, because the minimum is already known.
            if (larger > m_minSize) {
                m_minSize2 = larger;
            }
        }
        *second = m_minSize2;
    }
    return true;
}

// Gives one bit per cluster, widened so that a used cluster marks its whole group. The outputs are
// set only on success; before that they hold zero and null.
uint32_t CreateArchiveBitmap(CArchive* archive, uint64_t* bits, uint8_t** bitmap) {
    if (archive == nullptr || bits == nullptr || bitmap == nullptr) {
        return api::kEngBadParam;
    }
    *bits = 0;
    *bitmap = nullptr;
    auto info = std::make_unique<_GET_ARCHIVE_INFO>();
    if (archive->GetInfo(info.get(), 1) != 0 || !archive->IsArcPart()) {
        return api::kEngBadParam;
    }
    const uint32_t flags = info->u32(kOffPartFlags);
    if ((flags & kPartHasClusterMap) == 0 || (flags & kPartClusterMapStale) != 0) {
        return api::kEngBadParam;
    }
    const IMGHDR* header = archive->GetHeader();
    if (header == nullptr) {
        return api::kEngBadParam;
    }
    if ((header->optionFlags & kOptNoClusterMap) != 0) {
        return kBioErrNotForThisObject;
    }
    // Opening the block device reads the header again: keep what is needed.
    const uint64_t blockBytes = uint64_t{header->sectorsPerBlock} * SectorSizeOf(header);
    header = nullptr;
    ArchivedVolume mounted(archive);
    if (mounted.volume == nullptr) {
        return api::kEngCannotInitVolume;
    }
    uint64_t freeClusters = 0;
    uint64_t clusters = 0;
    uint32_t clusterBytes = 0;
    // The upper limit of 2^40 clusters keeps the size arithmetic and the allocation below within
    // bounds.
    if (mounted.volume->GetVolumeInfo(&freeClusters, &clusters, &clusterBytes, nullptr, 0, nullptr,
                                      0, nullptr, 0, nullptr, nullptr) != api::kOk ||
        clusters == 0 || clusterBytes == 0 || clusters > (uint64_t{1} << 40)) {
        return api::kEngCannotInitVolume;
    }
    // Rounds up to whole bytes: 100 clusters need 13, so 21 are allocated with the head.
    const uint64_t mapBytes = (clusters + 7) / 8;
    auto* whole = new (std::nothrow) uint8_t[mapBytes + kBitmapHead]();
    if (whole == nullptr) {
        return api::kEngNoMemory;
    }
    uint32_t index = 0;
    size_t got = 0;
    if (VOZDFsIoControl(mounted.block, VOZD::kIoGetVolumeBitmap, &index, sizeof index, whole,
                        mapBytes + kBitmapHead, &got) != api::kOk) {
        delete[] whole;
        return api::kEngCannotInitVolume;
    }
    uint8_t* map = whole + kBitmapHead;
    // Whole archive blocks: a used cluster marks its group of G clusters.
    const uint64_t perBlock = blockBytes / clusterBytes;
    // The group is the largest power of two not above the clusters per block: 16 for 64 KiB blocks
    // with 4 KiB clusters, also 16 for 24 per block, and 1 when a cluster is larger than a block.
    uint64_t group = 1;
    while (group * 2 <= perBlock) {
        group *= 2;
    }
    for (uint64_t i = 0; i < mapBytes;) {
        if (map[i] == 0) {
            ++i;
            continue;
        }
        // Groups of up to 8 clusters lie within one byte, so the whole byte is marked, which may
        // cover several groups.
        if (group <= 8) {
            map[i++] = 0xFF;
            continue;
        }
        // With groups of 16 and 100 clusters, a used bit in byte 3 gives first 16 and end 32, so
        // bytes 2 and 3 are filled and the scan resumes at byte 4. Larger groups start on a byte
        // boundary, and the limit by clusters keeps the last group inside the map.
        const uint64_t first = i * 8 / group * group;
        const uint64_t end = std::min(first + group, clusters);
        const uint64_t endByte = (end + 7) / 8;
        std::memset(map + first / 8, 0xFF, endByte - first / 8);
        i = endByte;
    }
    *bits = clusters;
    *bitmap = map;
    return 0;
}

// Steps back over the head to the address that new[] returned; deleting the bitmap pointer
// directly would be undefined. Null is accepted.
void DestroyArchiveBitmap(uint8_t* bitmap) {
    if (bitmap != nullptr) {
        delete[](bitmap - kBitmapHead);
    }
}
