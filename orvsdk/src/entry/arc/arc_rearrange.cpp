// Rewriting a partition archive block by block with the options of a backup
// record (level, split size), or predicting the size the rewrite would have.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "archive/arc_records.h"
#include "archive/imgref.h"
#include "archive/na_file.h"
#include "archive/na_lib.h"
#include "core/api/result_codes.h"
#include "entry/arc/arc_handles.h"
#include "entry/arc/arc_rearrange.h"
#include "entry/stub1man.h"
#include "macxio/bio.h"
#include "orv/acts.h"
#include "runtime/error_text.h"
#include "runtime/log_api.h"
#include "stub1/arc/arc.h"
#include "stub1/arc/arc_desc.h"
#include "stub1/arc/arc_names.h"
#include "stub1/arc/arc_validate.h"
#include "stub1/break_guard.h"
#include "stub1/model_root.h"
#include "stub1/part.h"

namespace {

// The container's end of the block sequence: the loop's normal end.
constexpr uint32_t kEndOfArchive = 0x210A3;
// Set together with a split size of 0xFFFFFFFF, whether that comes from a size of 0 or from the
// burn bit.
constexpr uint32_t kSplitAlone = 0x400;
constexpr uint32_t kBurnSplitFlag = 0x100000;
// The bit is tested in the second byte of the flags field; in the little-endian 32-bit word it is
// 0x200.
constexpr uint8_t kBurnBit = 0x02;  // byte 29 of the backup flags
// A measured estimate stops once this much was written.
constexpr uint64_t kEstimateLimit = 0x9FFFFF;
// Archive information flag: the sizes of the other size field.
constexpr uint16_t kInfoOtherSize = 0x10;

struct RefFree {
    void operator()(imgref_* r) const { std::free(r); }
};

// Closes the archives the act opened, whatever path it leaves by.
struct OpenGuard {
    CArchive* archive = nullptr;
    ~OpenGuard() {
        if (archive != nullptr) {
            archive->Close(1);
        }
    }
};

// The end of the sequence can arrive as the raw container code or as its mapped form. Both count
// as a normal end, and the read loop turns them into 0.
bool EndCode(uint32_t r) {
    return r == kEndOfArchive || r == MapVozError(int32_t(kEndOfArchive));
}

}  // namespace

// Expected size of the output relative to the input for a compression level. Level 0 keeps the
// full size, and levels above 10 share the last factor, 0.8.
double RearrangeFactor(uint32_t level) {
    // Level 7 takes the neighbours' ratio: a factor of 0.06 would predict a
    // tenth of the real size.
    static constexpr double kFactors[] = {1.0,  0.9,  0.7,  0.68, 0.66, 0.64,
                                          0.62, 0.60, 0.59, 0.58, 0.8};
    return kFactors[level > 10 ? 10 : level];
}

uint64_t RearrangeEstimateBytes(uint64_t sectors, uint32_t sectorSize, uint32_t level) {
    // Whole thousands of sectors are scaled with an integer factor and only the remainder in
    // floating point. For 1234567 sectors of 512 bytes at level 5: 1234 * 640 = 789760, 567 * 0.64
    // gives 362, together 790122 sectors or 404542464 bytes, plus the fixed overhead. Adding 0.5
    // guards against a product such as 0.58 * 1000 landing just under 580 and being cut.
    const double f = RearrangeFactor(level);
    const uint64_t scaled =
        (sectors / 1000) * uint64_t(int64_t(f * 1000 + 0.5)) + uint64_t((sectors % 1000) * f);
    return scaled * sectorSize + kPredictOverhead;
}

// Runs in one of two modes. An estimate stores a predicted size in the backup record, by formula
// where it can and otherwise by rewriting blocks to a null target. A real rewrite copies the
// blocks into a new archive, saves it and records its directory row. The backup record is both
// input and output: its flags, split size and object size are changed for the caller.
uint32_t CStubMan::Vbf_ArcRearrange(void* record) {
    naSetSessionGuid(nullptr);
    auto* rq = static_cast<_REARRANGE_ARCHIVE_INFO*>(record);
    if (rq == nullptr || rq->source == nullptr || rq->backup == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    _BACKUP_INFO* backup = rq->backup;
    const uint32_t backupLength = backup->u32(_BACKUP_INFO::kOffRecordLength);
    // The fixed size is tested first because the length of the search is found by subtraction. The
    // search then makes sure the archive name ends inside the record, as it is used below as a
    // plain C string.
    if (backupLength < _BACKUP_INFO::kSize ||
        std::memchr(backup->raw + _BACKUP_INFO::kOffArchive, 0,
                    backupLength - _BACKUP_INFO::kOffArchive) == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    // The handle is looked up among the open archives, never followed.
    const uint64_t handle = rq->source->u64(_RESTORE_INFO::kOffArchive);
    // A zero handle is a bad parameter, while a handle that is not among the open archives is
    // reported as a bad archive.
    if (handle == 0) {
        return ORV_ERROR(api::kEngBadParam);
    }
    CArchive* source = ArcFromHandle(handle);
    if (source == nullptr) {
        return ORV_ERROR(api::kEngBadArchive);
    }
    const bool estimate = (rq->flags & kRearrangeEstimateOnly) != 0;
    uint32_t flags = backup->u32(_BACKUP_INFO::kOffBackupFlags);
    // The mode decides this flag in both directions, so a value the caller left in the record can
    // neither turn a rewrite into a dry run nor make an estimate write.
    flags = estimate ? (flags | kBackupToNull) : (flags & ~kBackupToNull);
    uint32_t split = backup->u32(_BACKUP_INFO::kOffSplitSize);
    // A size of 0 means no splitting, and sizes 1 to 7 are raised to 8. A burn target overrides
    // whatever was asked for.
    if (split == 0) {
        split = 0xFFFFFFFF;
        flags |= kSplitAlone;
    } else if (split < 8) {
        split = 8;
    }
    if ((backup->u8(_BACKUP_INFO::kOffBackupFlags + 1) & kBurnBit) != 0) {
        split = 0xFFFFFFFF;
        flags = (flags & ~kBurnSplitFlag) | kSplitAlone;
    }
    // The adjusted values must be back in the record before SetBackupInfo hands it to the target.
    backup->set_u32(_BACKUP_INFO::kOffBackupFlags, flags);
    backup->set_u32(_BACKUP_INFO::kOffSplitSize, split);

    uint32_t error = 0;
    CPartition* host = nullptr;
    if (const uint64_t h = backup->u64(_BACKUP_INFO::kOffArchivePartitionHandle); h != 0) {
        host = GetStubObj<CPartition>(this, h, nullptr, &error, 0, nullptr);
        if (host == nullptr) {
            return ORV_ERROR(error != 0 ? error : api::kEngPartNotValid);
        }
    }
    const char* name = reinterpret_cast<const char*>(backup->raw + _BACKUP_INFO::kOffArchive);
    std::unique_ptr<imgref_, RefFree> ref(CreateEmptyRef3("", name, 0, 0, nullptr));
    if (!ref) {
        return ORV_ERROR(api::kEngNoMemory);
    }
    auto target = std::make_unique<CNewArchive>(this);
    uint32_t r = target->Create(host, ref.get(), nullptr, nullptr);
    if (r == 0) {
        r = target->SetBackupInfo(backup);
    }
    if (r != 0) {
        return ORV_ERROR(r);
    }
    const uint32_t level = backup->u32(_BACKUP_INFO::kOffCompressionLevel);

    source->CloseFiles();
    CArchive* src = source;
    OpenGuard srcOpen;
    // The open call receives the address of src and may replace it, so the code after it works
    // with src and not with source.
    if ((r = source->ArcOpenPartitionArchive(&src, 1, 0)) != 0) {
        return ORV_ERROR(r);
    }
    // Set only after the open succeeded, so the guard does not close an archive that this act
    // failed to open.
    srcOpen.archive = src;
    auto info = std::make_unique<_GET_ARCHIVE_INFO>();
    if ((r = src->GetInfo(info.get(), 1)) != 0) {
        return ORV_ERROR(r);
    }
    IMGHDR* header = src->ReadHeader();
    if (header == nullptr) {
        return ORV_ERROR(src->GetLastError() != 0 ? src->GetLastError() : api::kEngBadArchive);
    }

    // The rewrite of an enciphered archive stays enciphered: without a
    // password of its own it takes the source's, never writing its data in
    // the clear.
    if (target->GetArcPassword() == nullptr && src->IsEncrypted() &&
        src->GetArcPassword() != nullptr && !target->SetArcPassword(src->GetArcPassword())) {
        return ORV_ERROR(api::kEngBadParam);
    }
    const uint16_t infoFlags = info->u16(_GET_ARCHIVE_INFO::kOffFlags);
    const uint32_t sectorSize =
        info->u32(_GET_ARCHIVE_INFO::kOffObjectInfo + _PARTITION_INFO::kOffSectorSize);
    if (estimate) {
        // Without partition data to copy, the prediction is the fixed overhead alone.
        if ((flags & (kBackupMbrOnly | kBackupFirstTrackOnly | kBackupLayoutOnly)) != 0) {
            backup->set_u64(kBackupOffObjectSize, kPredictOverhead);
            return 0;
        }
        // The archived (used) sectors; the whole partition with the other
        // size flag.
        const bool other = (infoFlags & kInfoOtherSize) != 0;
        const uint64_t sectors = info->u64(other ? _GET_ARCHIVE_INFO::kOffPartSize
                                                 : _GET_ARCHIVE_INFO::kOffPartUsedSize);
        // Without the other size flag the kind is taken as the ratio, whatever the record says;
        // only with it is the record's own choice read.
        const uint32_t kind = other ? backup->u8(kBackupOffPredictKind) : kPredictRatio;
        // Level 0 does not compress, so the size follows directly from the sector count even if
        // another kind was asked for.
        if (level == 0 || (other && kind == kPredictExact)) {
            backup->set_u64(kBackupOffObjectSize, ArcPredictExactBytes(sectors, sectorSize));
            return 0;
        }
        if (!other || kind == kPredictRatio) {
            backup->set_u64(kBackupOffObjectSize,
                            RearrangeEstimateBytes(sectors, sectorSize, level));
            return 0;
        }
        // Any other kind is measured by rewriting the first blocks below.
    }
    if (!src->IsArcPart()) {
        return ORV_ERROR(api::kEngObjNotValid);
    }
    if (sectorSize == 0 || sectorSize % 512 != 0) {
        return ORV_ERROR(api::kEngBadArchive);
    }

    // A shift of 0 in the header stands for 512-byte sectors. With 4096 sectors per block this
    // gives 4096 << 9 = 2 MiB. The count is widened to 64 bits before the shift, and blocks above
    // 1 GiB are refused before a buffer is allocated for them.
    const uint32_t shift = header->sectorShift != 0 ? header->sectorShift : 9;
    const uint64_t blockBytes = uint64_t(header->sectorsPerBlock) << shift;
    if (blockBytes == 0 || blockBytes > (uint64_t(1) << 30)) {
        return ORV_ERROR(api::kEngBadArchive);
    }
    std::vector<uint8_t> buffer;
    std::vector<uint8_t> descriptor(kLargePartDescSize, 0);
    try {
        // The block size comes from the archive and can reach 1 GiB, so a failed allocation is
        // turned into an error code here.
        buffer.resize(size_t(blockBytes));
    } catch (...) {
        return ORV_ERROR(api::kEngNoMemory);
    }
    const auto* partInfo =
        reinterpret_cast<const _PARTITION_INFO*>(info->raw + _GET_ARCHIVE_INFO::kOffObjectInfo);
    r = FillPartHandleFromInfo(descriptor.data(), descriptor.size(), partInfo);
    if (r == 0) {
        r = CreatePartitionArchiveFile(target.get(), descriptor.data(), 0, sectorSize);
    }
    if (r != 0) {
        target->Close(1);
        return ORV_ERROR(r);
    }
    if (!estimate) {
        logprintfp("Rearranging the archive %s.. \n",
                   CArchive::arcFilterCredentials(src->GetArchiveName()));
    }

    _PROGRESS_RW_STATISTIC stat{};
    stat.secondCounter = info->u64(_GET_ARCHIVE_INFO::kOffPartUsedSize) * sectorSize;
    uint64_t written = 0, read = 0;
    {
        BreakGuard guard(Layers().Disks());
        for (;;) {
            // Asked once per block, so a cancel takes effect between blocks. For a rewrite the
            // error then leads to the deletion of the target below.
            if (GetBreakFlags() != 0) {
                r = kBioErrAborted;
                break;
            }
            imgblk_ block{};
            uint8_t* bitmap = nullptr;
            uint32_t units = 0;
            r = src->SequenceReadBlock(&block, &bitmap, buffer.data(), nullptr, &units);
            if (EndCode(r)) {
                r = 0;
                break;
            }
            if (r != 0) {
                break;
            }
            if (block.units == 0) {
                continue;
            }
            // The write below takes its data from buffer, so a block that claims more bytes than
            // the buffer holds ends the act as a bad archive.
            const uint64_t bytes = uint64_t(block.units) * block.SectorsPerUnit() * sectorSize;
            if (bytes > buffer.size()) {
                r = api::kEngBadArchive;
                break;
            }
            read += bytes;
            // The compressed bit follows the level of the new archive, not the state the block had
            // in the source; its other flags are kept.
            block.flags = uint8_t((block.flags & ~imgblk_::kFlagCompressed) |
                                  (level != 0 ? imgblk_::kFlagCompressed : 0));
            // What the block took in the volume being written (a new split
            // volume starts at its header).
            CNAFile* file = target->GetFile();
            const uint64_t before = file != nullptr ? file->GetFilePointer() : 0;
            r = ArcStatWriteBlock(target.get(), sectorSize, &block, buffer.data(), bitmap, &stat, 1,
                                  100, nullptr, 1);
            if (r != 0) {
                break;
            }
            // The file is fetched again because the write may have moved on to another volume. A
            // position going from 5000000 to 5200000 adds 200000; if it drops to 30000 a new
            // volume was started, and the whole 30000 is added.
            file = target->GetFile();
            const uint64_t after = file != nullptr ? file->GetFilePointer() : 0;
            written += after >= before ? after - before : after;
            if (estimate && written > kEstimateLimit) {
                break;
            }
        }
    }
    if (r == 0) {
        uint64_t size = written + kPredictOverhead;
        // A partial measurement is scaled by the whole-number ratio of used bytes to bytes read.
        // With 10500000 written, 20000000 read and 400000000 in use, the ratio is 20 and the
        // result 210000000 plus overhead. When nothing was read the division is skipped. A real
        // rewrite reports the bytes it wrote plus the same overhead.
        if (estimate && read != 0) {
            const uint64_t total = info->u64(_GET_ARCHIVE_INFO::kOffPartUsedSize) * sectorSize;
            size = written * (total / read) + kPredictOverhead;
        }
        backup->set_u64(kBackupOffObjectSize, size);
    }
    if (r == 0 && !estimate) {
        bool turnedOn = false;
        // Writing is switched on just for saving the archive and its row. No path returns between
        // the two calls, so turnedOn always gets back to the second one.
        EnableDisableWrite(true, &turnedOn);
        r = target->SavePFM(target->GetLibArchive(), target->GetArchiveRef(), 1,
                            target->IsBurnToCD() ? 0 : 1);
        if (r == 0 && ArchiveRows() != nullptr) {
            IArchiveRows* rows = ArchiveRows();
            void* transaction = rows->BeginRows();
            r = rows->RecordArchive(target.get(), host, target->GetImageGUID(), 0, 0);
            // The row transaction is ended on failure too, with the flag telling whether recording
            // succeeded.
            rows->EndRows(transaction, r == 0);
        }
        EnableDisableWrite(false, &turnedOn);
    }
    target->Close(1);
    if (r == 0 && !estimate) {
        // The close error is read only after Close, and a failure found there still leads to the
        // deletion below.
        r = target->GetCloseError();
    }
    if (r != 0 && !estimate) {
        // Nothing of an unfinished rewrite is left behind.
        target->SetArchiveErrorFlag();
        target->DeleteArchive(0);
    }
    return r != 0 ? ORV_ERROR(r) : 0;
}
