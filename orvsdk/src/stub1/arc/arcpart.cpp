// Partition backup: the full backup with its file-system-aware and raw
// fills, the increment, and the list of archive files on the partition.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "archive/arc_records.h"
#include "archive/hd_archive.h"
#include "archive/imgref.h"
#include "archive/na_api.h"
#include "core/api/result_codes.h"
#include "macxio/bio.h"
#include "runtime/error_text.h"
#include "runtime/log_api.h"
#include "stub1/arc/arc.h"
#include "stub1/arc/arc_cdb.h"
#include "stub1/arc/arc_desc.h"
#include "stub1/arc/arc_names.h"
#include "stub1/arc/arc_validate.h"
#include "stub1/arc/volume_rw.h"
#include "stub1/disk.h"
#include "stub1/oper_statistic.h"
#include "stub1/part.h"

namespace {

// Writes a partition into an image archive, either as a full backup or as an increment on an
// opened base. Vbf_ArcBackupObj locks the volume, chooses between the two and puts the work inside
// one row transaction. A full backup builds the image header in CreatePartitionArchiveFile and
// then runs a fill: Vbf_ArcFillArchive stores the blocks that hold used clusters,
// Vbf_ArcFillArchive1 goes through the volume sector by sector. An increment creates a child
// archive and runs the same fills through the base object. A fill takes its block size from the
// archive's header, so the header has to exist first. For a null archive the cluster fill takes
// samples and leaves their used bytes in g_sampled.
IArcPartDirectory* g_directory = nullptr;

// The parameters of a new partition or increment archive; the key does
// not outlive them.
struct ArcKeyedParams : archprms_ {
    // The base starts from its initial values, so fields that Fill does not set are not left
    // undefined.
    ArcKeyedParams() : archprms_{} {}
    // Copying is deleted so that the key stays in this one object, whose destructor overwrites it.
    ArcKeyedParams(const ArcKeyedParams&) = delete;
    ArcKeyedParams& operator=(const ArcKeyedParams&) = delete;
    ~ArcKeyedParams() { std::memset(key, 0, sizeof key); }

    // False for a password the key cannot hold whole: it is refused, never
    // cut.
    bool Fill(CNewArchive* arc, imgref_* archiveRef, const _BACKUP_INFO* record,
              uint32_t sectorSize, const char* password) {
        // The pointer is borrowed: the caller's RefPtr owns the reference and must outlive the
        // call that takes these parameters.
        ref = archiveRef;
        const uint32_t splitMiB = record->u32(_BACKUP_INFO::kOffSplitSize);
        // The split size is in MiB and the limit in sectors: 700 MiB at 512 bytes per sector gives
        // 1433600. The product is taken in 64 bits, because 4096 MiB already overflows 32. A very
        // large size is cut to one below kNoPartLimit, so that it cannot turn into the value for
        // no limit.
        partLimit = splitMiB == 0 || splitMiB == 0xFFFFFFFF
                        ? archprms_::kNoPartLimit
                        : uint32_t(std::min<uint64_t>(uint64_t(splitMiB) * 1048576 / sectorSize,
                                                      archprms_::kNoPartLimit - 1));
        level = uint8_t(arc->GetCompressLevel());
        callback = insertDiskCallback;
        callbackContext = arc;
        passwordCallback = getPasswordCallback;
        passwordContext = arc;
        if (password != nullptr) {
            const size_t n = std::strlen(password);
            // The comparison counts bytes without the terminator; a password of exactly
            // kArcKeyPasswordMax bytes is still accepted.
            if (n > kArcKeyPasswordMax) {
                return false;
            }
            std::memcpy(key, password, n);
        }
        return true;
    }
};

// The used bytes the samples of the last null-archive fill held; the size
// prediction of the same thread reads it right after the fill.
struct Sampled {
    // Serves as an identity to compare with; it is not dereferenced here.
    const CArchive* archive = nullptr;
    uint64_t bytes = 0;
} g_sampled;

// Break flags count only while breaks are enabled. The callers answer true with kBioErrAborted.
bool BreakPending() {
    return IsBrkEnabled() && GetBreakFlags() != 0;
}

// The size of one image block. The sectors per block follow from it: 4096 for 512-byte sectors,
// 512 for 4096-byte sectors. The sector size must divide it without a remainder.
constexpr uint32_t kBlockBytes = 2097152;
constexpr uint32_t kRefSlotMin = 2213;
constexpr uint8_t kRefKindPartitionArc = 6;

// The references held by RefPtr come from CreateEmptyRef3 and go back through free, not delete.
struct RefFree {
    void operator()(imgref_* r) const { std::free(r); }
};
using RefPtr = std::unique_ptr<imgref_, RefFree>;

// The record's texts: the archive path behind the fixed part, the index
// file path in the target index record.
std::string RecordText(const _BACKUP_INFO* record, size_t offset, size_t room) {
    // The text may fill its whole room without a terminator, so the length search stops at room
    // bytes.
    const auto* at = reinterpret_cast<const char*>(record->raw) + offset;
    return std::string(at, strnlen(at, room));
}
std::string RecordArchiveName(const _BACKUP_INFO* record) {
    // The path may run to the end of the record as the record states its own length. If that
    // length does not reach past the fixed part, the search is capped at 1024 bytes instead, since
    // the subtraction would wrap around.
    const uint32_t length = record->u32(_BACKUP_INFO::kOffRecordLength);
    const size_t room =
        length > _BACKUP_INFO::kOffArchive ? length - _BACKUP_INFO::kOffArchive : 1024;
    return RecordText(record, _BACKUP_INFO::kOffArchive, room);
}
std::string RecordIndexName(const _BACKUP_INFO* record) {
    return RecordText(record, _BACKUP_INFO::kOffTargetIndex + offsetof(_STUB_FILE_INFO, path),
                      kStubPathSize);
}

// Counts the set bits among the first units bits, lowest bit of a byte first. For a map byte 0x0D
// and three units the result is 2: bits 0 and 2 count, bit 3 lies beyond the units. The map must
// hold at least units bits.
uint32_t PresentUnits(const std::vector<uint8_t>& map, uint64_t units) {
    uint32_t n = 0;
    for (uint64_t b = 0; b < units; ++b) {
        n += (map[b / 8] >> (b % 8)) & 1;
    }
    return n;
}

// Finds the smallest shift whose power of two reaches the sector size: 512 gives 9, 4096 gives 12.
// The loop ends at 25 at the latest, which also keeps the shift within the width of the type.
uint8_t SectorShift(uint32_t sectorSize) {
    uint8_t shift = 0;
    while ((1u << shift) < sectorSize && shift < 25) {
        ++shift;
    }
    return shift;
}

// The kind is checked before the cast, because static_cast itself checks nothing. Null and objects
// of another kind both come back as null, which the callers turn into kEngBadParam.
CNewArchive* AsNew(CArchive* archive) {
    return archive != nullptr && archive->GetKind() == kObjNewArchive
               ? static_cast<CNewArchive*>(archive)
               : nullptr;
}

// Reports the code where it arises and hands it back.
uint32_t Fail(uint32_t code, const char* what) {
    if (code != 0) {
        logprintfp("Partition archive: %s failed with 0x%x\n", what, code);
    }
    return code;
}

}  // namespace

// Stores the bare pointer and takes no ownership, so the directory must stay alive until another
// one or null is set. With null, GetArchiveLibraryFileList returns an empty list and success.
void SetArcPartDirectory(IArcPartDirectory* directory) {
    g_directory = directory;
}

IArcPartDirectory* GetArcPartDirectory() {
    return g_directory;
}

// There is one record, and the next null-archive fill overwrites it. Asking for an archive other
// than the last one sampled therefore gives 0, not the figures of someone else's fill.
uint64_t ArcSampledUsedBytes(const CArchive* archive) {
    return archive != nullptr && g_sampled.archive == archive ? g_sampled.bytes : 0;
}

// Builds a list of zero-terminated paths with one more zero at its end, so two files give
// "a\0b\0\0". With no directory, no rows or a directory that cannot be read, the list stays empty
// and the result is 0: having nothing to list is not an error.
uint32_t CPartition::GetArchiveLibraryFileList(std::string* list) {
    if (list == nullptr) {
        return api::kEngBadParam;
    }
    list->clear();
    if (!CPartition::Valid(this)) {
        return 0;
    }
    IArcPartDirectory* directory = GetArcPartDirectory();
    std::vector<IArcPartDirectory::Row> rows;
    if (directory == nullptr || directory->ListRows(&rows) != 0 || rows.empty()) {
        return 0;
    }
    // The block device taken here is given back by ReleaseVolumeRWBlock after the loop. That is
    // why an abort leaves the loop with break; a return from inside it would skip the release.
    api::IDeviceRWBlock* volume = GetVolumeRWBlock(1, 0);
    if (volume == nullptr) {
        return GetLastError() != 0 ? GetLastError() : api::kEngBadParam;
    }
    std::vector<std::string> queue;
    uint32_t result = 0;
    for (const IArcPartDirectory::Row& r : rows) {
        if (BreakPending()) {
            result = kBioErrAborted;
            break;
        }
        const std::string path = ConvertPathToVozd(r.location.c_str());
        if (!path.empty()) {
            CollectArcFilePaths(path.c_str(), volume, r.sectorArchive, r.guid, &queue);
        }
    }
    ReleaseVolumeRWBlock();
    // The paths are gathered in the queue first and copied here only after a full pass, so an
    // aborted call leaves the list empty, not half filled.
    if (result == 0) {
        for (const std::string& p : queue) {
            list->append(p);
            list->push_back('\0');
        }
        if (!list->empty()) {
            list->push_back('\0');
        }
    }
    return result;
}

// Lays out the image header and the partition descriptor in one buffer and creates the archive
// from it. The descriptor must hold kLargePartDescSize bytes, as that many are copied without a
// check. The archive must already have its backup record, which supplies the archive path, index
// path, split size and comment.
uint32_t CreatePartitionArchiveFile(CArchive* archive, const void* descriptor, int,
                                    uint32_t sectorSize) {
    CNewArchive* arc = AsNew(archive);
    // The block size must be a whole number of sectors. A sector size of 520 is refused here,
    // because 2097152 / 520 leaves a remainder and sectorsPerBlock would be cut.
    if (arc == nullptr || descriptor == nullptr || sectorSize == 0 ||
        kBlockBytes % sectorSize != 0) {
        return api::kEngBadParam;
    }
    const _BACKUP_INFO* record = arc->GetBackupInfo();
    if (record == nullptr) {
        return api::kEngBadArchive;
    }
    const std::string name = RecordArchiveName(record);
    const std::string index = RecordIndexName(record);
    RefPtr ref(CreateEmptyRef3(index.c_str(), name.c_str(), 0, 0, nullptr));
    if (!ref) {
        return api::kEngNoMemory;
    }
    // Replaces the kind bits alone; the other bits set by CreateEmptyRef3 stay.
    ref->kind = uint8_t((ref->kind & ~imgref_::kKindMask) | kRefKindPartitionArc);
    if (arc->IsNULL()) {
        ref->media = kRefLocNull;
    }
    // The header reserves five equal slots behind the fixed part and the descriptor. A slot has at
    // least kRefSlotMin bytes and grows with a longer reference: a reference of 3000 bytes makes
    // the header 5 * 3000 bytes longer than its fixed part and descriptor.
    const uint32_t slot = std::max<uint32_t>(kRefSlotMin, ref->length);
    const uint32_t length = IMGHDR::kFixedSize + uint32_t(kLargePartDescSize) + 5 * slot;
    std::vector<uint8_t> buffer(length, 0);
    auto* header = reinterpret_cast<IMGHDR*>(buffer.data());
    std::memcpy(header->magic, "VImg", 4);
    header->version = IMGHDR::kVersion;
    header->headerLength = length;
    header->creationTime = uint64_t(std::time(nullptr));
    header->sectorsPerBlock = kBlockBytes / sectorSize;
    header->kind = 0;
    const char* password = arc->GetArcPassword();
    if (password != nullptr && password[0] != '\0') {
        header->archFlags |= IMGHDR::kArcFlagEncrypted;
    }
    if (arc->IsOneToOne()) {
        header->archFlags |= IMGHDR::kArcFlagOne2One;
    }
    if (arc->IsBurnToCD()) {
        header->archFlags |= 0x20;
    }
    header->firstSector = IMGHDR::kNoRange;
    header->varLength = uint32_t(kLargePartDescSize);
    const std::string comment =
        RecordText(record, _BACKUP_INFO::kOffLabel, _BACKUP_INFO::kLabelSize);
    // At most 63 bytes are copied into the zeroed buffer, so a longer label is cut.
    std::memcpy(header->comment, comment.c_str(), std::min<size_t>(comment.size(), 63));
    header->tailLength = 0;
    header->sectorShift = SectorShift(sectorSize);
    std::memcpy(buffer.data() + IMGHDR::kFixedSize, descriptor, kLargePartDescSize);

    ArcKeyedParams params;
    if (!params.Fill(arc, ref.get(), record, sectorSize, password)) {
        return api::kEngBadParam;
    }
    // An archive for CD/DVD media is written onto the discs of a burn session.
    if (const uint32_t r = ArcCdbAttachPartition(arc, ref.get()); r != 0) {
        return r;
    }
    CHDArchive* handle = nullptr;
    return arc->CreateArchive(&params, header, nullptr, nullptr, &handle);
}

// Runs one partition backup between the progress marks from and to. A non-null base selects the
// increment, null the full backup. Once LockToRead has succeeded, success and failure both meet at
// the end, where the row transaction is closed and the lock released; a new early return in
// between would leave both open.
uint32_t CPartition::Vbf_ArcBackupObj(CArchive* archive, CArchive* base, void*, float from,
                                      float to) {
    CNewArchive* arc = AsNew(archive);
    if (GetStubMan() == nullptr || arc == nullptr || !arc->Valid()) {
        return api::kEngBadParam;
    }
    stub1PutStatPercentLimits(from, from);
    const bool writes = m_writeEnable != 0;
    if (writes && IsProcessOneToOne(true)) {
        arc->SetOneToOne(1);
    }
    uint32_t r = LockToRead();
    if (r != 0) {
        return r;
    }
    // A null archive has no file to list, so it gets no rows and no transaction. The later uses of
    // rows depend on this null check.
    IArchiveRows* rows = arc->IsNULL() ? nullptr : ArchiveRows();
    void* transaction = rows != nullptr ? rows->BeginRows() : nullptr;
    if (base != nullptr) {
        // The base is open just for the time of the increment and is closed whether that succeeds
        // or not.
        r = base->Open(0, 0);
        if (r == 0) {
            r = Vbf_ArcBackupIncrement(arc, base, from, to, 0);
            base->Close(0);
        }
        if (r == 0 && rows != nullptr) {
            r = rows->RecordArchive(arc, this, arc->GetImageGUID(), 0, 0);
        }
    } else {
        if (IsProcessOneToOne(true)) {
            arc->SetOneToOne(1);
        }
        std::vector<uint8_t> descriptor(kLargePartDescSize, 0);
        r = FillPartHandle(this, descriptor.data(), descriptor.size());
        if (r == 0) {
            r = CreatePartitionArchiveFile(arc, descriptor.data(), 0, GetSectorSize());
        }
        if (r == 0) {
            const uint32_t s = GetSectorSize();
            // A sector-by-sector archive is expected to take the whole partition, another one the
            // used part. With 512-byte sectors, 2000000 sectors in all and 500000 used, that is
            // 1024000000 against 256000000 bytes.
            arc->SetBytesToWrite(uint64_t(s) * (arc->IsOneToOne() ? GetSize() : GetUsedSize()));
            // Without write permission the volume data is read for a null archive only, where the
            // fill gives the size estimate.
            if (writes || arc->IsNULL()) {
                if (writes && !arc->IsNULL()) {
                    logprintfp(IsPrimary() ? "Backup Primary partition %u (disk %u) to file: %s\n"
                                           : "Backup Logical partition %u (disk %u) to file: %s\n",
                               GetPartRelativeNumber(), GetDiskNumber(),
                               CArchive::arcFilterCredentials(arc->GetArchiveName()));
                }
                r = arc->IsOneToOne() ? Vbf_ArcFillArchive1(arc, 0, from, to)
                                      : Vbf_ArcFillArchive(arc, nullptr, 0, from, to);
            }
        }
        // Reached after the fill has succeeded. The row is recorded after SavePFM, so a failure
        // there leaves no row for the archive.
        if (r == 0 && !arc->IsNULL()) {
            r = arc->SavePFM(arc->GetLibArchive(), arc->GetArchiveRef(), 1,
                             arc->IsBurnToCD() ? 0 : 1);
            if (r == 0 && rows != nullptr) {
                r = rows->RecordArchive(arc, this, arc->GetImageGUID(), 0, 0);
            }
        }
    }
    if (r == 0) {
        if (rows != nullptr) {
            rows->EndRows(transaction, true);
        }
        stub1PutStatPercentLimits(to, to);
    } else {
        // The pending error replaces the code that came up through the calls, and it is cleared so
        // that a later operation on the same archive does not report it again.
        if (arc->GetPendingError() != 0) {
            r = arc->GetPendingError();
            arc->SetPendingError(0);
        }
        if (rows != nullptr) {
            rows->EndRows(transaction, false);
        }
        stub1PutStatPercentLimits(to, to);
        arc->SetArchiveErrorFlag();
    }
    UnLock();
    return r;
}

// Stores the sectors before the cluster area, then the blocks that hold used clusters, then for
// NTFS the sectors behind the last cluster. The archive receives the data; the file tree and the
// index go to treeArchive when one is given, which is how an increment keeps its own index while
// the data passes through the base object.
uint32_t CPartition::Vbf_ArcFillArchive(CArchive* archive, CArchive* treeArchive, int snapshot,
                                        float from, float to) {
    CNewArchive* arc = AsNew(archive);
    IMGHDR* header = arc != nullptr ? arc->GetHeader() : nullptr;
    if (arc == nullptr || header == nullptr || header->sectorsPerBlock == 0 ||
        GetStubMan() == nullptr) {
        return api::kEngBadParam;
    }
    stub1PutStatPercentLimits(from, from);
    const bool writes = m_writeEnable != 0;
    std::string library;
    char* masks = nullptr;
    // Declared before the first return that can follow the allocation, so the mask list is freed
    // on every way out. It holds the address of masks, because the pointer is set later.
    struct MasksFree {
        char** p;
        ~MasksFree() { delete[] * p; }
    } masksFree{&masks};
    if (writes && IsActionEnable(1)) {
        if (!arc->IsBackupArchiveLibraryFiles()) {
            const uint32_t l = GetArchiveLibraryFileList(&library);
            // An abort ends the backup. After another error the fill goes on without the archive
            // files in the masks.
            if (l == kBioErrAborted) {
                return l;
            }
            if (l != 0) {
                library.clear();
            }
        }
        const uint32_t m = GetMasksListForVozd(
            arc->GetExcludeFileList(), library.empty() ? nullptr : library.c_str(),
            arc->GetExcludeWritersList(), 1, &masks, nullptr, nullptr, 0, nullptr);
        if (m != 0) {
            return m;
        }
    }
    CVolumeReader reader;
    uint32_t r =
        reader.InitVolumeReader(this, snapshot, masks, arc->GetExcludeWritersList(), nullptr);
    if (r != 0) {
        return r;
    }
    const uint32_t sectorSize = GetSectorSize() != 0 ? GetSectorSize() : 512;
    const uint32_t blockSectors = header->sectorsPerBlock;
    uint64_t c = GetClusterSize() != 0 ? GetClusterSize() : 1;
    // The used map is split at block borders, so a block must hold a multiple of eight clusters.
    // With 4096 sectors per block, clusters of 8 sectors give 512 and pass, clusters of 1024
    // sectors give 4 and are refused.
    if (blockSectors < c || (blockSectors / c) % 8 != 0) {
        return Fail(0x10056, "cluster size");
    }
    // The file tree scan takes the first twentieth of the progress range: for 0 to 100 the scan
    // ends at 5 and the data runs from 5 to 100.
    const float scanEnd = from + (to - from) / 20;
    r = reader.InitFileTree(treeArchive != nullptr ? treeArchive : arc, from, scanEnd);
    uint64_t head = 0, bits = 0;
    uint8_t* bitmap = nullptr;
    if (r == 0) {
        r = reader.GetBitmap(&head, &bitmap, &bits);
    }
    if (r == 0 && writes) {
        // A volume without support for the index reports kEngNotImplemented and is still backed
        // up; other errors end the fill.
        const uint32_t saved = reader.SaveIndexFile(treeArchive != nullptr ? treeArchive : arc);
        r = saved == api::kEngNotImplemented ? 0 : saved;
    }
    if (r != 0) {
        return r;
    }
    // The file tree is freed before the data copy; the bitmap stays.
    std::vector<uint8_t> used(bitmap, bitmap + (bits + 7) / 8);
    reader.DestroyFileTree();
    const uint64_t perBlock = blockSectors / c;
    uint64_t total = head * sectorSize;
    // A block with a single used cluster is read as a whole, so it counts as a whole in the
    // progress total. With 512 clusters of 8 sectors per block, one used cluster adds 512 * 8 *
    // 512 bytes, which is 2 MiB.
    for (uint64_t g = 0; g < bits; g += perBlock) {
        const uint64_t n = std::min(perBlock, bits - g);
        bool any = false;
        for (uint64_t b = g; b < g + n && !any; ++b) {
            any = (used[b / 8] >> (b % 8)) & 1;
        }
        if (any) {
            total += n * c * sectorSize;
        }
    }
    CDisk* disk = GetDisk();
    if (disk == nullptr || !CDisk::Valid(disk)) {
        return 0x11009;
    }
    _PROGRESS_RW_STATISTIC stat{};
    stat.secondCounter = total;
    CTimeStat watch;
    std::vector<uint8_t> data(size_t(blockSectors) * sectorSize);
    const bool null = arc->IsNULL();
    const uint8_t compressed = arc->GetCompressLevel() != 0 ? imgblk_::kFlagCompressed : 0;
    // Resets the count before the first sample, so that figures of an earlier fill are not added
    // to.
    if (null) {
        g_sampled = {arc, 0};
    }
    // Head phase: one sector per unit, no bitmap.
    for (uint64_t at = 0; at < head; at += blockSectors) {
        const uint64_t n = std::min<uint64_t>(blockSectors, head - at);
        if ((r = reader.Read(at, n, data.data(), &stat)) != 0) {
            return r;
        }
        imgblk_ block{};
        block.flags = compressed;
        block.start = at;
        block.units = uint32_t(n);
        block.sectorsPerUnit = 1;
        uint32_t units = 0;
        r = ArcStatWriteBlock(arc, sectorSize, &block, data.data(), nullptr, &stat, scanEnd, to,
                              &watch, 1);
        (void)units;
        if (r != 0) {
            return r;
        }
        // One block of the head is enough for a sample; the other samples come from the clusters.
        if (null) {
            g_sampled.bytes += n * sectorSize;
            break;
        }
    }
    // Cluster phase: blocks of clusters with their bitmaps.
    uint64_t step = 1;
    // A positive limit spreads the samples over the volume. Ten samples give room for 20 MiB; with
    // a total of 210 MiB the step is 10, so blocks 10, 20, 30 and so on are looked at. A limit of
    // zero takes no cluster samples, a negative one sets no limit.
    int32_t samples = arc->GetSampleLimit();
    if (null && samples > 0) {
        const uint64_t room = uint64_t(samples) * kBlockBytes;
        step = room < total ? std::max<uint64_t>(total / room, 1) : 1;
    }
    if (writes) {
        logprintfp(arc->IsBurnToCD() ? "Data burning...\n" : "Data writing...\n");
    }
    const uint64_t end = head + bits * c;
    uint64_t number = 0;
    const uint8_t* map = used.data();
    for (uint64_t at = head; at < end; at += blockSectors) {
        if (BreakPending()) {
            return kBioErrAborted;
        }
        const uint64_t units = std::min<uint64_t>(end - at, blockSectors) / c;
        if (units % 4 != 0 && at + blockSectors < end) {
            return Fail(0x10056, "cluster block");
        }
        // Counts empty blocks too, so the step measures distance on the volume and not the number
        // of used blocks. A block whose turn comes while it is empty is passed over without using
        // up a sample.
        ++number;
        const uint64_t first = (at - head) / c;
        bool any = false;
        for (uint64_t b = first; b < first + units && !any; ++b) {
            any = (used[b / 8] >> (b % 8)) & 1;
        }
        if (any && number % step == 0) {
            if (null && samples == 0) {
                break;
            }
            if ((r = reader.Read(at, units * c, data.data(), &stat)) != 0) {
                return r;
            }
            // The block's bitmap starts on a byte: units per block is a
            // multiple of 8 except for the last block.
            std::vector<uint8_t> blockMap((units + 7) / 8, 0);
            // Moves the bits of this block down to start at zero. For first = 512 and b = 3, bit 3
            // of byte 64 in the volume map becomes bit 3 of byte 0 here.
            for (uint64_t b = 0; b < units; ++b) {
                if ((used[(first + b) / 8] >> ((first + b) % 8)) & 1) {
                    blockMap[b / 8] |= uint8_t(1u << (b % 8));
                }
            }
            imgblk_ block{};
            block.flags = uint8_t(compressed | imgblk_::kFlagBitmap);
            block.start = at;
            block.units = uint32_t(units);
            block.sectorsPerUnit = uint32_t(c);
            r = ArcStatWriteBlock(arc, sectorSize, &block, data.data(), blockMap.data(), &stat,
                                  scanEnd, to, &watch, 1);
            if (r != 0) {
                return r;
            }
            if (null) {
                // Counts the used clusters and not the whole block that was read, since unused
                // clusters should not enter the size estimate.
                g_sampled.bytes += uint64_t(PresentUnits(blockMap, units)) * c * sectorSize;
                arc->AddSample();
                if (samples > 0) {
                    arc->SetSampleLimit(--samples);
                }
            }
        }
        map += units / 8;
    }
    (void)map;
    // NTFS keeps a copy of its boot sector in the volume's last sector,
    // behind the last whole cluster: the sectors from the cluster area's end
    // to the volume's end go in as one block (at most a cluster and one).
    const uint64_t volumeEnd = std::min<uint64_t>(GetSize(), reader.GetSize() / sectorSize);
    // The tail must also fit the buffer of one block. With 8-sector clusters, an area ending at
    // sector 80000 and a volume of 80008 sectors, the eight sectors from 80000 are stored in units
    // of one sector and without a bitmap.
    if (writes && !null && GetFSType() == kFsNtfs && end < volumeEnd &&
        volumeEnd - end <= blockSectors) {
        const uint64_t n = volumeEnd - end;
        if ((r = reader.Read(end, n, data.data(), &stat)) != 0) {
            return r;
        }
        imgblk_ block{};
        block.flags = compressed;
        block.start = end;
        block.units = uint32_t(n);
        block.sectorsPerUnit = 1;
        r = ArcStatWriteBlock(arc, sectorSize, &block, data.data(), nullptr, &stat, scanEnd, to,
                              &watch, 1);
        if (r != 0) {
            return r;
        }
    }
    stub1PutStatPercentLimits(to, to);
    stat.totalBytes = total;
    if (writes) {
        stub1SetOperStatistic(&stat, 100, from, to);
    }
    return 0;
}

// Stores the volume from its first to its last whole sector, with no bitmap and no masks, so free
// space and unknown file systems are covered as well. A nonzero absolute shifts the stored block
// positions by the partition's start; the reading positions stay relative to the volume.
uint32_t CPartition::Vbf_ArcFillArchive1(CArchive* archive, int absolute, float from, float to) {
    CNewArchive* arc = AsNew(archive);
    IMGHDR* header = arc != nullptr ? arc->GetHeader() : nullptr;
    if (arc == nullptr || header == nullptr || header->sectorsPerBlock == 0 ||
        GetStubMan() == nullptr) {
        return api::kEngBadParam;
    }
    stub1PutStatPercentLimits(from, from);
    const bool writes = m_writeEnable != 0;
    if (writes) {
        logprintfp("Use raw data process ...\n");
    }
    CVolumeReader reader;
    uint32_t r = reader.InitVolumeReader(this, 0, nullptr, nullptr, nullptr);
    if (r != 0) {
        return r;
    }
    const uint32_t sectorSize = GetSectorSize() != 0 ? GetSectorSize() : 512;
    const uint32_t blockSectors = header->sectorsPerBlock;
    const uint64_t sectors = reader.GetSize() / sectorSize;
    _PROGRESS_RW_STATISTIC stat{};
    stat.secondCounter = sectors * sectorSize;
    CTimeStat watch;
    std::vector<uint8_t> data(size_t(blockSectors) * sectorSize);
    const uint8_t compressed = arc->GetCompressLevel() != 0 ? imgblk_::kFlagCompressed : 0;
    const uint64_t base = absolute ? GetStart() : 0;
    for (uint64_t at = 0; at < sectors; at += blockSectors) {
        if (BreakPending()) {
            return kBioErrAborted;
        }
        const uint64_t n = std::min<uint64_t>(blockSectors, sectors - at);
        if ((r = reader.Read(at, n, data.data(), &stat)) != 0) {
            return r;
        }
        imgblk_ block{};
        block.flags = compressed;
        block.start = base + at;
        block.units = uint32_t(n);
        block.sectorsPerUnit = 1;
        r = ArcStatWriteBlock(arc, sectorSize, &block, data.data(), nullptr, &stat, from, to,
                              &watch, 1);
        if (r != 0) {
            return r;
        }
    }
    if (writes) {
        // Here the index follows the data, unlike in the cluster fill. A volume that cannot be
        // indexed still counts as backed up.
        const uint32_t saved = reader.SaveIndexFile(arc);
        if (saved != 0 && saved != api::kEngNotImplemented) {
            return saved;
        }
    }
    stub1PutStatPercentLimits(to, to);
    stat.totalBytes = sectors * sectorSize;
    if (writes) {
        stub1SetOperStatistic(&stat, 100, from, to);
    }
    return 0;
}

// Creates a child archive on the library handle of the base, fills it and closes it. The base must
// already be open, since its header and handle are used at once. The fill gets the base object as
// its target and the new archive for the file tree.
uint32_t CPartition::Vbf_ArcBackupIncrement(CArchive* archive, CArchive* base, float from, float to,
                                            int snapshot) {
    stub1PutStatPercentLimits(from, from);
    CNewArchive* arc = AsNew(archive);
    CNewArchive* parent = AsNew(base);
    const _BACKUP_INFO* record = arc != nullptr ? arc->GetBackupInfo() : nullptr;
    const IMGHDR* baseHeader = parent != nullptr ? parent->GetHeader() : nullptr;
    if (arc == nullptr || parent == nullptr || record == nullptr || baseHeader == nullptr ||
        parent->GetLibArchive() == nullptr) {
        return api::kEngBadParam;
    }
    // The fill below reads its settings from the base object, so the record of the new archive is
    // set there first.
    uint32_t r = parent->SetBackupInfo(record);
    if (r != 0) {
        return r;
    }
    const std::string name = RecordArchiveName(record);
    const std::string index = RecordIndexName(record);
    RefPtr ref(CreateEmptyRef3(index.c_str(), name.c_str(), 0, 0, nullptr));
    if (!ref) {
        return api::kEngNoMemory;
    }
    ref->kind = uint8_t((ref->kind & ~imgref_::kKindMask) | kRefKindPartitionArc);
    arc->SetArchiveRef(ref.get());
    const uint32_t sectorSize = GetSectorSize();
    if (sectorSize == 0 || kBlockBytes % sectorSize != 0) {
        return api::kEngBadParam;
    }
    // An increment of a sector-by-sector base is sector by sector too.
    const bool oneToOne =
        arc->IsOneToOne() || (baseHeader->archFlags & IMGHDR::kArcFlagOne2One) != 0;
    arc->SetOneToOne(oneToOne ? 1 : 0);
    parent->SetOneToOne(oneToOne ? 1 : 0);
    std::vector<uint8_t> descriptor(kLargePartDescSize, 0);
    if ((r = FillPartHandle(this, descriptor.data(), descriptor.size())) != 0) {
        return r;
    }
    const uint32_t slot = std::max<uint32_t>(kRefSlotMin, ref->length);
    const uint32_t length = IMGHDR::kFixedSize + uint32_t(kLargePartDescSize) + 5 * slot;
    std::vector<uint8_t> buffer(length, 0);
    auto* header = reinterpret_cast<IMGHDR*>(buffer.data());
    std::memcpy(header->magic, "VImg", 4);
    header->version = IMGHDR::kVersion;
    header->headerLength = length;
    header->creationTime = uint64_t(std::time(nullptr));
    header->sectorsPerBlock = kBlockBytes / sectorSize;
    header->kind = 0;
    header->archFlags = IMGHDR::kArcFlagIncrement;
    const char* password = arc->GetArcPassword();
    if (password != nullptr && password[0] != '\0') {
        header->archFlags |= IMGHDR::kArcFlagEncrypted;
    }
    if (oneToOne) {
        header->archFlags |= IMGHDR::kArcFlagOne2One;
    }
    header->firstSector = IMGHDR::kNoRange;
    header->varLength = uint32_t(kLargePartDescSize);
    header->sectorShift = SectorShift(sectorSize);
    std::memcpy(buffer.data() + IMGHDR::kFixedSize, descriptor.data(), kLargePartDescSize);
    arc->SetBytesToWrite(uint64_t(sectorSize) * (oneToOne ? GetSize() : GetUsedSize()));
    CHDArchive* child = nullptr;
    // Without write permission the checks and the size in SetBytesToWrite are done, but no child
    // is created and child stays null for the closing steps.
    if (m_writeEnable != 0) {
        ArcKeyedParams params;
        if (!params.Fill(arc, ref.get(), record, sectorSize, password)) {
            return api::kEngBadParam;
        }
        r = naCrtArch(&params, header, nullptr, parent->GetLibArchive(), &child);
        if (r != 0) {
            return Fail(MapVozError(int32_t(r)), "increment volume");
        }
        r = parent->DirectAccessInit(parent->GetLibArchive(), ref.get());
        IMGHDR* made = nullptr;
        // The image identifier is taken over if the header can be read back; if it cannot, the
        // backup goes on without it.
        if (r == 0 && naReadHeader(child, &made) == 0 && made != nullptr) {
            arc->SetImageGUID(made->guid);
        }
        naFreeBuffer(&made);
        if (r == 0) {
            r = oneToOne ? Vbf_ArcFillArchive1(parent, 0, from, to)
                         : Vbf_ArcFillArchive(parent, arc, snapshot, from, to);
        }
        // The pending error is left set here; Vbf_ArcBackupObj takes it over and clears it.
        if (r != 0 && arc->GetPendingError() != 0) {
            r = arc->GetPendingError();
        }
    }
    stub1PutStatPercentLimits(to, to);
    // A child that was created is closed even after a failed fill. The first error stays the
    // result, and later ones from saving, finishing or closing are reported only if nothing failed
    // before.
    if (child != nullptr) {
        if (r == 0 && !arc->IsNULL()) {
            r = arc->SavePFM(child, ref.get(), 1, 1);
        }
        // The library's close drops the result of finishing the last volume.
        const uint32_t finished = child->CloseCurrentPart(nullptr);
        if (r == 0 && finished != 0) {
            r = MapVozError(int32_t(finished));
        }
        const uint32_t closed = naCloseArch(child);
        if (r == 0 && closed != 0) {
            r = MapVozError(int32_t(closed));
        }
    }
    return r;
}
