// Partition restore: the sector fill, the file-system copy and the fix-ups
// of the restored partition.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "archive/arc_records.h"
#include "archive/hd_archive.h"
#include "archive/na_file.h"
#include "core/api/interface.h"
#include "core/api/result_codes.h"
#include "core/api/rwblock.h"
#include "ite/copy_fs.h"
#include "macxio/bio.h"
#include "runtime/engine_state.h"
#include "runtime/error_text.h"
#include "runtime/log_api.h"
#include "runtime/services.h"
#include "stub1/arc/arc.h"
#include "stub1/arc/arc_rwblock.h"
#include "stub1/arc/volume_rw.h"
#include "stub1/arc/vozd_file.h"
#include "stub1/disk.h"
#include "stub1/file_masks.h"
#include "stub1/model_root.h"
#include "stub1/oper_statistic.h"
#include "stub1/part.h"
#include "stub1/windows_fixups.h"
#include "zodure/layout_ini.h"
#include "zodure/zodure.h"

namespace {

using P = _PARTITION_INFO;

constexpr size_t kOffMinFillSize = 417;  // M: smallest size a sector fill accepts
constexpr size_t kOffFillSize = 425;     // S: size a sector fill needs
constexpr uint32_t kFillSlack = 4;       // sectors a sector fill may lack
constexpr uint32_t kGuardBytes = 4096;   // boot sector, HFS+ header and their copies
// SequenceReadBlock reports the end of the archive as an error code. The readers compare both this
// value and its form after MapVozError, and treat either as a normal end.
constexpr uint32_t kEndOfArchive = 0x210A3;
// The value in the archived record's file system field. It belongs to a different numbering from
// kFsNtfs, which is compared with GetFSType.
constexpr uint8_t kFsKindNtfsRecord = 4;

constexpr int32_t kCritNote = 273;
constexpr int32_t kMsgWasBitlocker = 945;
// Settings keys: no hiding of restored primary partitions, adjustment of
// every restored Windows to new hardware, no boot menu links to it.
constexpr int32_t kKeyNoHideTargets = 34;
constexpr int32_t kKeyUniversalRestore = 102;
constexpr size_t kOffLayoutBootLinks = 46;  // bit 7: no links
constexpr size_t kOffArchivedMbrId = 40;    // in the archived record
// Only the partition's own identifier was kept (no GPT disk identifier).
constexpr uint64_t kPartFlagIdOnly = 1ull << 10;

bool BreakPending() {
    return IsBrkEnabled() && GetBreakFlags() != 0;
}

bool Setting(int32_t key) {
    return GetLayoutKeyValue(CModelRoot::GetLayout(), key) != 0;
}

// Checks the kind before the unchecked cast; null and other kinds of archive give null.
CNewArchive* AsNew(CArchive* archive) {
    return archive != nullptr && archive->GetKind() == kObjNewArchive
               ? static_cast<CNewArchive*>(archive)
               : nullptr;
}

// The archived partition's record inside the archive information.
const uint8_t* Archived(const _GET_ARCHIVE_INFO& info) {
    return info.raw + _GET_ARCHIVE_INFO::kOffObjectInfo;
}
template <class T>
T Field(const _GET_ARCHIVE_INFO& info, size_t offset) {
    // The value is copied bytewise because the record is packed: an offset such as 417 is not
    // aligned for an 8-byte integer, so reading through a cast pointer would be undefined. T must
    // match the width of the field.
    T v;
    std::memcpy(&v, Archived(info) + offset, sizeof v);
    return v;
}

// A header with shift 0 means 512-byte sectors, the same as shift 9. A shift of 12 gives 4096.
uint32_t HeaderSectorSize(const IMGHDR* header) {
    return 1u << (header->sectorShift == 0 ? 9 : header->sectorShift);
}

// The sectors of both ends of the volume whose archived contents go back
// last: the boot sector (and the FAT32 copy near it), the HFS+ volume
// header, the NTFS copy of the boot sector and the HFS+ alternate header.
// Until they are written the volume does not mount as a whole.
class GuardedEnds {
public:
    // With 512-byte sectors each end has 8 sectors, with 4096-byte sectors one. The count is held
    // to half the volume so that the two ends cannot overlap: a volume of 10 sectors gets 5 and 5.
    GuardedEnds(uint64_t volumeSectors, uint32_t sectorSize)
        : m_sectorSize(sectorSize),
          m_count(std::min<uint64_t>(std::max<uint32_t>(kGuardBytes / sectorSize, 1),
                                     volumeSectors / 2)),
          m_volume(volumeSectors),
          m_head(m_count * sectorSize, 0),
          m_tail(m_count * sectorSize, 0),
          m_headSet(m_count, false),
          m_tailSet(m_count, false) {}

    uint64_t Count() const { return m_count; }
    bool InHead(uint64_t s) const { return s < m_count; }
    bool InTail(uint64_t s) const { return s >= m_volume - m_count && s < m_volume; }

    // Copies one sector into memory and marks it as present. A sector that comes twice keeps its
    // later contents, and one outside both ends is ignored.
    void Keep(uint64_t sector, const uint8_t* data) {
        if (InHead(sector)) {
            std::memcpy(&m_head[sector * m_sectorSize], data, m_sectorSize);
            m_headSet[sector] = true;
        } else if (InTail(sector)) {
            const uint64_t i = sector - (m_volume - m_count);
            std::memcpy(&m_tail[i * m_sectorSize], data, m_sectorSize);
            m_tailSet[i] = true;
        }
    }

    // Zeroes both ends on the volume.
    uint32_t Clear(CVolumeWriter* writer) const {
        // Overwrites what the volume held before, so an old boot sector cannot describe the
        // half-written new contents.
        const std::vector<uint8_t> zero(m_count * m_sectorSize, 0);
        uint32_t r = writer->Write(0, m_count, zero.data(), nullptr, nullptr, 0, 0, 0);
        if (r == 0 && m_volume > m_count) {
            r = writer->Write(m_volume - m_count, m_count, zero.data(), nullptr, nullptr, 0, 0, 0);
        }
        return r;
    }

    // The kept tail, then after a flush the kept head.
    uint32_t WriteBack(CVolumeWriter* writer, api::IDeviceRWBlock* device) const {
        // The head goes last, behind a flush, so the boot sector reaches the volume after the
        // copies at the far end. If a step fails, the head is not written and stays zeroed.
        uint32_t r = WriteRuns(writer, m_volume - m_count, m_tail, m_tailSet);
        if (r == 0) {
            r = Flush(device);
        }
        if (r == 0) {
            r = WriteRuns(writer, 0, m_head, m_headSet);
        }
        if (r == 0) {
            r = Flush(device);
        }
        return r;
    }

    static uint32_t Flush(api::IDeviceRWBlock* device) {
        // No device means nothing to flush, and a device that does not support flushing counts as
        // success. Other results are mapped to the engine's codes.
        if (device == nullptr) {
            return 0;
        }
        const api::Result f = device->Flush(0);
        return f == api::kOk || f == api::kErrNotSupported ? 0 : MapVozError(int32_t(f));
    }

private:
    uint32_t WriteRuns(CVolumeWriter* writer, uint64_t first, const std::vector<uint8_t>& data,
                       const std::vector<bool>& set) const {
        // Joins neighbouring kept sectors into one write. With the marks 1, 1, 0, 1 it writes two
        // sectors from index 0 and one from index 3. A sector that was not in the archive is
        // skipped and keeps the zeros from Clear.
        for (uint64_t i = 0; i < m_count;) {
            if (!set[i]) {
                ++i;
                continue;
            }
            uint64_t j = i;
            while (j < m_count && set[j]) {
                ++j;
            }
            if (uint32_t r = writer->Write(first + i, j - i, &data[i * m_sectorSize], nullptr,
                                           nullptr, 0, 0, 0);
                r != 0) {
                return r;
            }
            i = j;
        }
        return 0;
    }

    // The order of these members matters: the constructor sizes the vectors from m_sectorSize and
    // m_count, and members are initialised in the order they are declared.
    uint32_t m_sectorSize;
    uint64_t m_count;
    uint64_t m_volume;
    std::vector<uint8_t> m_head;
    std::vector<uint8_t> m_tail;
    std::vector<bool> m_headSet;
    std::vector<bool> m_tailSet;
};

// The end (in sectors) of the farthest stored block; reads the whole
// archive once and starts it again for the fill.
uint32_t StoredEnd(CNewArchive* arc, std::vector<uint8_t>* buffer, uint64_t* end) {
    *end = 0;
    // The block data lands in the caller's buffer and is overwritten by the next block; only the
    // positions are used.
    for (;;) {
        imgblk_ block{};
        uint8_t* bitmap = nullptr;
        uint32_t units = 0;
        const uint32_t r = arc->SequenceReadBlock(&block, &bitmap, buffer->data(), nullptr, &units);
        if (r == kEndOfArchive || MapVozError(int32_t(kEndOfArchive)) == r) {
            break;
        }
        if (r != 0) {
            return r;
        }
        // Empty blocks do not move the end. A block at sector 8192 with 512 units of 8 sectors
        // ends at 12288.
        if (block.units != 0) {
            *end = std::max(*end, block.Start() + uint64_t(block.units) * block.SectorsPerUnit());
        }
    }
    // Without this reset the fill would go on at the end of the archive and find no blocks.
    return arc->ResetSequenceReadWrite();
}

// The archived identity of the partition, as the Windows corrections want
// it.
ArchivedPartitionPlace ArchivedPlaceOf(const _GET_ARCHIVE_INFO& info, CArchive* archive) {
    ArchivedPartitionPlace place;
    const uint64_t flags = Field<uint64_t>(info, P::kOffPartFlags);
    const uint32_t sectorSize = Field<uint32_t>(info, P::kOffSectorSize);
    place.mbrId = Field<uint32_t>(info, kOffArchivedMbrId);
    // Start and length are kept in sectors of the archived disk and are turned into bytes with
    // that sector size, not the target's: sector 2048 of 512 bytes becomes 1048576.
    place.start = Field<uint64_t>(info, P::kOffNewStart) * sectorSize;
    place.length = Field<uint64_t>(info, P::kOffSize) * sectorSize;
    // The two identifier flags exclude each other. A retained partition does not count as having
    // the disk's identifier; it can still pass as one with the partition identifier only.
    place.diskAndPartGuids = (flags & kPartFlagGptDisk) != 0 && (flags & kPartFlagRetained) == 0;
    place.partGuidOnly = !place.diskAndPartGuids && (flags & kPartFlagIdOnly) != 0;
    std::memcpy(place.diskGuid, Archived(info) + P::kOffDiskGptGuid, 16);
    std::memcpy(place.partGuid, Archived(info) + P::kOffPartGuid, 16);
    place.vhdArchive = archive->IsArcHdrTypeVHD();
    place.archiveName = archive->GetArchiveName() != nullptr ? archive->GetArchiveName() : "";
    place.noBootLinks = (CModelRoot::GetLayout()->u8(kOffLayoutBootLinks) & 0x80) != 0 &&
                        archive->GetRestoreInfo() != nullptr;
    return place;
}

}  // namespace

// Brings the data back through the file system or by sectors, then adjusts the partition around
// it: the model, the boot record, the table flags and, on request, Windows. Without write
// permission the same call plans the restore and changes the model instead of the volume data.
uint32_t CPartition::Vbf_ArcRestore(CArchive* archive, int throughFs, int adjustWindows, float from,
                                    float to) {
    if (archive == nullptr) {
        return api::kEngBadParam;
    }
    _GET_ARCHIVE_INFO info{};
    uint32_t r = archive->GetInfo(&info, 0);
    if (r != 0) {
        return r;
    }
    const bool writes = m_writeEnable != 0;
    const uint64_t archivedFlags = Field<uint64_t>(info, P::kOffPartFlags);
    // Raised while planning, and only if the archived partition was encrypted and the target is
    // not, so the user learns of the change before data is written.
    if (!writes && (archivedFlags & kPartFlagBitlocker) != 0 && !IsEncryptedByBitlocker()) {
        _CRIT_MESSAGE note{getMessage(kMsgWasBitlocker), 0x80000000u};
        CritAns(kCritNote, reinterpret_cast<int32_t*>(&note));
    }
    r = throughFs ? Vbf_ArcRestoreVozd(archive, from, to) : Vbf_ArcRestoreFill(archive, from, to);
    stub1PutStatPercentLimits(to, to);
    if (r != 0) {
        return r;
    }
    if (writes) {
        // Comes before the steps below, which ask this partition for its file system and start.
        if ((r = ReinitInfo(true)) != 0) {
            return r;
        }
    } else {
        // Planning: the partition takes the archived file system, keeping
        // its own place, size and state bits.
        _PARTITION_INFO record{};
        std::memcpy(record.raw, Archived(info), sizeof record.raw);
        const _PARTITION_INFO& own = m_info;
        // The pairs are a byte offset and a length. These ranges are taken from the partition's
        // present record, over the copy of the archived one.
        for (const std::pair<size_t, size_t>& keep :
             {std::pair<size_t, size_t>{369, 4}, {381, 4}, {385, 8}, {441, 16}, {533, 2}}) {
            std::memcpy(record.raw + keep.first, own.raw + keep.first, keep.second);
        }
        // Bits 0, 2 and 3 of the flags stay the partition's own, the rest come from the archive.
        // Own flags 0x5 and archived flags 0x1A give 0x12 | 0x5, which is 0x17.
        const uint64_t mine = own.u64(P::kOffPartFlags) & 0xD;
        record.set_u64(P::kOffPartFlags, (record.u64(P::kOffPartFlags) & ~uint64_t{0xD}) | mine);
        CorrectInfo(&record);
    }
    IWindowsFixups* fixups = WindowsFixups();
    if (!IsDynamic()) {
        // The boot record learns a new place; restored where it was
        // archived it is kept as archived, so that the volume comes back
        // sector for sector.
        if (writes && GetStart() != Field<uint64_t>(info, P::kOffNewStart) &&
            (GetFSType() == kFsNtfs || GetFSType() == kFsFat32 || GetFSType() == kFsFat16)) {
            if ((r = CorrectBootRecord()) != 0) {
                return r;
            }
        }
        // The data is back: a Windows whose boot statistics cannot be
        // marked (none kept, say) still boots, so this only warns.
        if (writes) {
            if (const uint32_t e = CorrectBootStatFile(); e != 0) {
                logprintfp("Cannot mark the last boot of the restored Windows: 0x%08X\n", e);
            }
        }
        // The search for a Windows to boot reads the restored volume, so it is allowed only when
        // data was written and the caller wants Windows adjusted.
        if ((r = ArcRestoreTableFlags(archivedFlags, adjustWindows != 0 && writes)) != 0) {
            return r;
        }
    }
    if (!adjustWindows || !writes) {
        return 0;
    }
    if (fixups != nullptr) {
        fixups->CorrectPartitionRestore(this, ArchivedPlaceOf(info, archive));
    }
    const _RESTORE_INFO* record = archive->GetRestoreInfo();
    const bool newHardware =
        record != nullptr && (record->u8(_RESTORE_INFO::kOffRestoreFlags) & 0x80) != 0;
    // Either the request in the restore record or the general setting is enough. The result of
    // MakeP2Changes becomes the result of the whole restore.
    if (newHardware || Setting(kKeyUniversalRestore)) {
        return MakeP2Changes(1, nullptr, nullptr, nullptr, nullptr);
    }
    return 0;
}

// Decides whether the restored partition is hidden and whether it becomes the active one. A disk
// that does not use MBR slots is left alone and gives success. The changes are gathered first and
// committed once.
uint32_t CPartition::ArcRestoreTableFlags(uint64_t archivedFlags, bool windowsBoot) {
    CDisk* disk = GetDisk();
    if (disk == nullptr || !CDisk::Valid(disk) || !disk->AreMbrSlotsUsed()) {
        return 0;
    }
    const bool plain = IsPrimary() && !IsExtended();
    bool changed = false;
    // A partition that was hidden in the archive is hidden again. A plain primary one is hidden
    // too unless the setting forbids it, but the boot decision below can still take that back.
    if (!IsHidden() &&
        ((archivedFlags & kPartFlagHidden) != 0 || (plain && !Setting(kKeyNoHideTargets)))) {
        HidePartition(0);
        changed = true;
    }
    CPartition* active = nullptr;
    const bool hasActive = disk->DoesContainPart(0, &active) != 0;
    const bool haven = hasActive && CPartition::IsBackupHaven(active);
    // An active partition of another kind is respected. Only a disk without one, or one whose
    // active partition is a backup haven, lets the restored partition take over.
    if (plain && (!hasActive || haven)) {
        bool boots = (archivedFlags & kPartFlagBootable) != 0;
        if (!boots && windowsBoot) {
            // The archived boot flag is enough by itself. Otherwise a boot object must be found
            // together with a BCD or a boot.ini, and finding a BCB rules it out. Without the
            // fix-up service the partition does not become active this way.
            IWindowsFixups* fixups = WindowsFixups();
            const uint32_t found = fixups != nullptr ? fixups->FindBootObjects(this) : 0;
            boots = (found & kWinBootFound) != 0 && (found & kWinBootHasBcb) == 0 &&
                    (found & (kWinBootHasBcd | kWinBootHasBootIni)) != 0;
        }
        if (boots) {
            // The haven gives up its boot flag before the partition receives one, so two
            // partitions are not marked at once.
            if (haven) {
                active->MakeNotBootable(0);
            }
            MakeBootable(0);
            // Undoes the hiding above. A plain primary partition that was archived as bootable, on
            // a disk with no active one, is first hidden and then ends up active and visible.
            UnHidePartition();
            changed = true;
        }
    }
    return changed ? disk->Commit(0, 1) : 0;
}

// Restores by sectors, with the lock taken first and the archive opened under it. When only
// planning, it opens the archive and checks the sector size, and leaves the volume as it is.
uint32_t CPartition::Vbf_ArcRestoreFill(CArchive* archive, float from, float to) {
    if (archive == nullptr) {
        return api::kEngBadParam;
    }
    uint32_t r = LockToWrite(0, 1);
    if (r != 0) {
        return r;
    }
    const bool writes = m_writeEnable != 0;
    r = archive->Open(writes ? 1 : 0, 0);
    if (r != 0) {
        UnLock();
        return r;
    }
    _GET_ARCHIVE_INFO info{};
    r = archive->GetInfo(&info, 0);
    // Archived positions count sectors, so a target with another sector size would put the blocks
    // in the wrong places.
    if (r == 0 && Field<uint32_t>(info, P::kOffSectorSize) != GetSectorSize()) {
        r = kBioErrSectorSize;
    }
    if (r == 0 && writes) {
        logprintfp(IsPrimary() ? "Restore Primary partition %u (disk %u) from file: %s\n"
                               : "Restore Logical partition %u (disk %u) from file: %s\n",
                   GetPartRelativeNumber(), GetDiskNumber(),
                   CArchive::arcFilterCredentials(archive->GetArchiveName()));
        r = Vbf_ArcFillPartition(archive, from, to);
        if (r == 0 && GetFSType() == kFsNtfs) {
            r = ClearNtfsJournal();
        }
        // Decided by the archived record, not by the partition's present type. Clusters of up to 8
        // sectors qualify, clusters of 16 do not.
        if (r == 0 && Field<uint8_t>(info, P::kOffFSType) == kFsKindNtfsRecord &&
            Field<uint32_t>(info, P::kOffClusterSize) < 9) {
            r = UpdateNtfsBoot(0);
        }
        // The excluded files are deleted through the file system, so this has to wait until the
        // volume is complete again.
        if (r == 0) {
            r = OldExcludesCompatibility_ArcExcludeFiles(archive);
        }
    }
    // From the successful Open onwards no step returns early, so the archive is closed and the
    // lock released after errors as well.
    archive->Close(0);
    UnLock();
    return r;
}

// Writes the stored blocks to the volume and holds back both its ends until the rest has been
// flushed. The caller must hold the write lock and have the archive open. The size checks come
// before Clear, so a refusal there leaves the old contents in place.
uint32_t CPartition::Vbf_ArcFillPartition(CArchive* archive, float from, float to) {
    CNewArchive* arc = AsNew(archive);
    const IMGHDR* header = arc != nullptr ? arc->GetHeader() : nullptr;
    if (arc == nullptr || header == nullptr || header->sectorsPerBlock == 0 ||
        GetStubMan() == nullptr) {
        return api::kEngBadParam;
    }
    const uint32_t sectorSize = GetSectorSize();
    if (HeaderSectorSize(header) != sectorSize) {
        return kBioErrSectorSize;
    }
    CDisk* disk = GetDisk();
    if (disk == nullptr || !CDisk::Valid(disk)) {
        return kBioErrUnsuitable;
    }
    stub1PutStatPercentLimits(from, from);
    CVolumeWriter writer;
    uint32_t r = writer.InitVolumeWriter(this);
    if (r != 0) {
        return r;
    }
    _GET_ARCHIVE_INFO info{};
    if ((r = arc->GetInfo(&info, 0)) != 0) {
        return r;
    }
    const uint64_t volume = writer.GetSize() / sectorSize;
    const uint64_t need = Field<uint64_t>(info, kOffFillSize);
    const uint64_t least = Field<uint64_t>(info, kOffMinFillSize);
    // The needed size may exceed the volume by kFillSlack sectors: a volume of 1000 accepts 1004
    // and refuses 1005. The smaller figure is used only if it really is below the needed size, and
    // then it gets the same slack.
    if (!(need <= volume + kFillSlack || (least < need && least <= volume + kFillSlack))) {
        return api::kEngNoFreeSpace;
    }
    const uint64_t blockBytes = uint64_t(header->sectorsPerBlock) * sectorSize;
    std::vector<uint8_t> data(blockBytes);
    // A stored block that would not fit is refused before anything is
    // written: dropping it would leave a file system with holes.
    if (Field<uint64_t>(info, P::kOffSize) > volume || arc->IsOneToOne()) {
        // This costs an extra pass over the archive and is therefore made only for a larger
        // original partition or a sector-by-sector archive.
        uint64_t end = 0;
        if ((r = StoredEnd(arc, &data, &end)) != 0) {
            return r;
        }
        if (end > volume) {
            logprintfp(
                "Partition restore: the archive holds sectors up to %llu, the volume has "
                "%llu\n",
                static_cast<unsigned long long>(end), static_cast<unsigned long long>(volume));
            return api::kEngNoFreeSpace;
        }
    }
    _PROGRESS_RW_STATISTIC stat{};
    const uint64_t sectors = arc->IsOneToOne() ? GetSize() : Field<uint64_t>(info, P::kOffUsedSize);
    // At least one sector is counted, so the progress total is not zero for an empty partition.
    stat.secondCounter = std::max<uint64_t>(sectors, 1) * sectorSize;
    CTimeStat watch;
    uint64_t lastReport = 0;
    logprintfp("Data writing...\n");

    GuardedEnds ends(volume, sectorSize);
    api::IDeviceRWBlock* device = writer.GetVolumeBlock();
    // Both ends are zeroed and flushed before the first data block, so that an interrupted restore
    // leaves no boot sector over partial contents.
    if ((r = ends.Clear(&writer)) == 0) {
        r = GuardedEnds::Flush(device);
    }
    while (r == 0) {
        imgblk_ block{};
        uint8_t* bitmap = nullptr;
        uint32_t units = 0;
        r = arc->SequenceReadBlock(&block, &bitmap, data.data(), &stat, &units);
        if (r == kEndOfArchive || r == MapVozError(int32_t(kEndOfArchive))) {
            r = 0;
            break;
        }
        if (r != 0) {
            break;
        }
        if (block.units == 0) {
            continue;
        }
        const uint64_t perUnit = block.SectorsPerUnit();
        stat.totalBytes += uint64_t(units) * sectorSize * perUnit;
        if (BreakPending()) {
            r = kBioErrAborted;
            break;
        }
        const uint64_t start = block.Start();
        const uint64_t count = uint64_t(block.units) * perUnit;
        // Checked before the block is touched: it must fit the buffer for one block and end inside
        // the volume. This also covers archives for which the earlier pass was not needed.
        if (count * sectorSize > data.size() || start + count > volume) {
            r = api::kEngNoFreeSpace;
            break;
        }
        // The guarded ends are kept for last; the rest goes now.
        uint64_t i = 0;
        // Splits a block at the borders of the guarded ends. With 8 guarded sectors, a block of
        // 4096 sectors from sector 0 puts 0 to 7 aside one at a time and writes 8 to 4095 in one
        // call.
        while (i < count && r == 0) {
            const uint64_t s = start + i;
            if (ends.InHead(s) || ends.InTail(s)) {
                ends.Keep(s, &data[i * sectorSize]);
                ++i;
                continue;
            }
            uint64_t j = i;
            while (j < count && !ends.InHead(start + j) && !ends.InTail(start + j)) {
                ++j;
            }
            r = writer.Write(s, j - i, &data[i * sectorSize], &stat, &lastReport, watch.get(), from,
                             to);
            i = j;
        }
    }
    // The flush separates the body from the ends: a boot sector must not be on the volume before
    // the data it refers to.
    if (r == 0) {
        r = GuardedEnds::Flush(device);
    }
    if (r == 0) {
        r = ends.WriteBack(&writer, device);
    }
    stub1PutStatPercentLimits(to, to);
    if (r == 0 && IsDynamic()) {
        r = writer.ExtendFS();
    }
    if (r == 0) {
        // The sum of the units read need not meet the estimate, so the counter is set to the total
        // for the final report.
        stat.totalBytes = stat.secondCounter;
        stub1SetOperStatistic(&stat, 100, from, to);
    }
    return r;
}

// Copies files from the archive's block device to the volume, which allows a target of a different
// size as long as the archived minimum fits. The archive stays open for the whole copy, because
// the source device reads from it.
uint32_t CPartition::Vbf_ArcRestoreVozd(CArchive* archive, float from, float to) {
    CNewArchive* arc = AsNew(archive);
    stub1PutStatPercentLimits(from, from);
    if (arc == nullptr) {
        return api::kEngBadParam;
    }
    // A file-system copy reads the archive at changing positions, which such a stored file does
    // not offer.
    if (arc->UseNetStoredFile()) {
        return kArcErrNoRandomAccess;
    }
    CDisk* disk = GetDisk();
    if (disk == nullptr || !CDisk::Valid(disk)) {
        return kBioErrUnsuitable;
    }
    _GET_ARCHIVE_INFO info{};
    uint32_t r = arc->GetInfo(&info, 0);
    if (r != 0) {
        return r;
    }
    if (Field<uint32_t>(info, P::kOffSectorSize) != GetSectorSize()) {
        return kBioErrSectorSize;
    }
    const bool writes = m_writeEnable != 0;
    if ((r = arc->Open(writes ? 1 : 0, 0)) != 0) {
        return r;
    }
    CArcRWBlock* block = nullptr;
    r = arc->CreateRWBlock(&block);
    uint64_t minimum = 0, second = 0;
    // Also tested while planning, so a target that is too small is reported before a write is
    // tried. If no minimum is known, the test is left out.
    if (r == 0 && arc->GetPartMinSize(&minimum, &second) && minimum > GetSize()) {
        r = api::kEngNoSpace;
    }
    if (r == 0 && writes) {
        r = LockToWrite(0, 1);
        if (r == 0) {
            stub1PutStatPercentLimits(from, to);
            api::IDeviceRWBlock* volume = GetVolumeRWBlock(0, 0);
            // The volume device is released in the branch that obtained it, before the follow-up
            // steps, which run only after a successful copy.
            if (volume == nullptr) {
                r = GetLastError() != 0 ? GetLastError() : api::kEngBadParam;
            } else {
                auto* services = static_cast<api::IInterface*>(VOZD_GetInterface(0));
                const api::Result c =
                    services == nullptr
                        ? api::Result(api::kErrInvalid)
                        : ite::ITE_CopyFs(services, block, volume, nullptr,
                                          IsVHD() ? ite::kCopyNoPerfTest : 0, 0, nullptr, nullptr);
                r = c == api::kOk ? 0 : MapVozError(int32_t(c));
                ReleaseVolumeRWBlock();
            }
            if (r == 0 && GetFSType() == kFsNtfs) {
                r = ClearNtfsJournal();
            }
            if (r == 0 && Field<uint8_t>(info, P::kOffFSType) == kFsKindNtfsRecord &&
                Field<uint32_t>(info, P::kOffClusterSize) < 9) {
                r = UpdateNtfsBoot(0);
            }
            stub1PutStatPercentLimits(to, to);
            if (r == 0) {
                r = OldExcludesCompatibility_ArcExcludeFiles(archive);
            }
            UnLock();
        }
    }
    // The device was made by the archive, so it is destroyed before the archive is closed. It can
    // still be null if its creation failed.
    if (block != nullptr) {
        block->Destroy();
    }
    arc->Close(0);
    return r;
}

uint32_t CPartition::OldExcludesCompatibility_ArcExcludeFiles(CArchive* archive) {
    const _RESTORE_INFO* record = archive != nullptr ? archive->GetRestoreInfo() : nullptr;
    // The deletion is requested by the lowest bit in the second byte of the restore flags. Without
    // a restore record or without that bit, nothing is deleted and the result is 0.
    if (record == nullptr || (record->u8(_RESTORE_INFO::kOffRestoreFlags + 1) & 1) == 0) {
        return 0;
    }
    PtrsList<MaskItem> masks;
    char* list = archive->OldExcludesCompatibility_LoadExcludesFile(&masks);
    delete[] list;
    std::vector<std::string> paths;
    for (MaskItem* item : masks) {
        paths.emplace_back(item->text);
    }
    return paths.empty() ? 0 : OldExcludesCompatibility_ExcludeSelectedFilesFromFS(paths);
}

uint32_t CPartition::OldExcludesCompatibility_ExcludeSelectedFilesFromFS(
    const std::vector<std::string>& paths) {
    if (!CPartition::Valid(this) || paths.empty()) {
        return 0;
    }
    api::IDeviceRWBlock* volume = GetVolumeRWBlock(1, 0);
    if (volume == nullptr) {
        return GetLastError();
    }
    logprintfp("%u excluded files/folders are going to be deleted from file system ...\n",
               unsigned(paths.size()));
    std::unique_ptr<CNAFile> file(CreateVozdFile(volume));
    uint32_t deleted = 0;
    uint32_t r = file == nullptr ? api::kEngNoMemory : 0;
    for (size_t i = 0; i < paths.size() && r == 0; ++i) {
        if (BreakPending()) {
            r = kBioErrAborted;
            break;
        }
        // The list does not tell files from folders, so a path is first tried as a file and then
        // as a folder. If both fail, the path is logged and the remaining ones are left in place;
        // deletions already made stay.
        uint32_t d = file->DeleteFile(paths[i].c_str());
        if (d != 0) {
            d = file->DeleteDir(paths[i].c_str());
        }
        if (d != 0) {
            logprintfp("\nFailed to delete `%s` from file system.\n", paths[i].c_str());
            r = d;
            break;
        }
        if (deleted != 0xFFFFFFFF) {
            ++deleted;
        }
        // Uses the index before it moves on, so three paths report 0, 33 and 66 percent; the value
        // is set back to 0 after the loop.
        stub1SetSubOperPercent(float(i * 100 / paths.size()));
    }
    logprintfp("%u excluded files/folders were deleted from file system\n", deleted);
    stub1SetSubOperPercent(0);
    // The file object works on the volume device, so it is destroyed before the device is
    // released.
    file.reset();
    ReleaseVolumeRWBlock();
    return r;
}

uint32_t CPartition::VHD_GetArcVbfGuid(uint32_t* low, uint32_t* high, IMGHDR* header) {
    (void)header;
    if (low == nullptr || high == nullptr) {
        return api::kEngBadParam;
    }
    CDisk* disk = GetDisk();
    if (disk == nullptr || !CDisk::Valid(disk)) {
        return kBioErrUnsuitable;
    }
    // The disk would hand out its archive-backed device here; no disk of
    // this system has one: no sector archive, the outputs as they are.
    return 0;
}
