// Disk backup: the disk archive's header with one child archive per
// partition and one for the free space, and the MBR, first-track and
// partition-layout archives.
#include "stub1/arc/arcdisk.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "archive/arc_records.h"
#include "archive/imgref.h"
#include "archive/mem_file.h"
#include "core/api/result_codes.h"
#include "macxio/bio.h"
#include "stub1/act_records.h"
#include "stub1/arc/arc.h"
#include "stub1/arc/arc_cdb.h"
#include "stub1/arc/arc_desc.h"
#include "stub1/arc/arc_validate.h"
#include "stub1/disk.h"
#include "stub1/extended.h"
#include "stub1/model_root.h"
#include "stub1/oper_statistic.h"
#include "stub1/part.h"
#include "stub1/teletype.h"
#include "zodure/layout_ini.h"

namespace {

// Settings flag: Backup Haven partitions are backed up as ordinary ones.
constexpr uint32_t kArcLayoutHavenOrdinary = 0x4000000;

}  // namespace

// Reports the overlap of two sector ranges given as start and length, or 0 and 0 when they don't
// meet. Ranges 100+50 and 120+100 end at 150 and 220, so the answer is start 120, length 30.
// Ranges that merely touch, such as 0+10 and 10+5, count as disjoint because the test is strict.
// With a null output pointer nothing is written at all.
void GetIntersection(uint64_t start1, uint64_t length1, uint64_t start2, uint64_t length2,
                     uint64_t* outStart, uint64_t* outLength) {
    if (outStart == nullptr || outLength == nullptr) {
        return;
    }
    // Ends are computed without overflow: a range reaching past 2^64 ends
    // at the top.
    const uint64_t end1 = length1 > UINT64_MAX - start1 ? UINT64_MAX : start1 + length1;
    const uint64_t end2 = length2 > UINT64_MAX - start2 ? UINT64_MAX : start2 + length2;
    const uint64_t from = std::max(start1, start2);
    const uint64_t to = std::min(end1, end2);
    // Equal ranges are answered before the overlap test, so two identical empty ranges keep their
    // start instead of collapsing to 0 and 0. The length is taken from the clipped end, so it can
    // be shorter than the one passed in.
    if (start1 == start2 && length1 == length2) {
        *outStart = start1;
        *outLength = end1 - start1;
    } else if (from < to) {
        *outStart = from;
        *outLength = to - from;
    } else {
        *outStart = 0;
        *outLength = 0;
    }
}

// Steps to the following partition in disk order and climbs out of an extended partition when its
// last logical one is passed. ArcWalkObjects relies on this to carry on with whatever lies behind
// the container; null means the end of the disk or a null argument.
CPartition* GetNextPartition(CDisk* disk, CPartition* part) {
    if (disk == nullptr || part == nullptr) {
        return nullptr;
    }
    CPartition* next = part->GetNextPartition();
    if (next == nullptr && !part->IsPrimary() && part->GetExtendedPartition() != nullptr) {
        next = disk->GetNextPartition(part->GetExtendedPartition(), 0);
    }
    return next;
}

// Returns the absolute sector of the next partition table in the extended chain, or 0 when the
// sector lacks the 55 AA mark or holds no link. Types 0x05 and 0x0F are taken as links. The stored
// start is relative, so the caller passes 0 as base for the MBR and the start of the extended
// partition for the tables behind it.
uint64_t CDisk::GetNextEPRPosition(uint64_t base, const uint8_t* sector) {
    if (sector == nullptr || sector[510] != 0x55 || sector[511] != 0xAA) {
        return 0;
    }
    uint64_t next = 0;
    // All four slots are looked at without stopping at a hit, so if more than one holds a link the
    // last one decides.
    for (int i = 0; i < 4; ++i) {
        const uint8_t* slot = sector + 446 + 16 * i;
        if (slot[4] == 0x05 || slot[4] == 0x0F) {
            uint32_t start = 0;
            std::memcpy(&start, slot + 8, 4);
            next = base + start;
        }
    }
    return next;
}

// Gives the two sector runs that hold a GPT disk's layout: the protective MBR with the primary
// header and entries at the front, and the backup entries and header at the very end. The result
// is empty for a zero sector size or a disk too small to hold both without overlap.
std::vector<ArcSectorRun> ArcGptLayoutRuns(uint32_t sectorSize, uint32_t entries,
                                           uint64_t totalSectors) {
    if (sectorSize == 0) {
        return {};
    }
    // Sectors for one header plus the entry array at 128 bytes an entry, rounded up. With 512-byte
    // sectors and 128 entries that is (512 + 16384 + 511) / 512 = 33, so the runs are 34 sectors
    // from 0 and the last 33, and the disk needs at least 67 sectors.
    const uint64_t h = (uint64_t{sectorSize} + 128ull * entries + sectorSize - 1) / sectorSize;
    if (totalSectors < 2 * h + 1) {
        return {};
    }
    return {{0, h + 1}, {totalSectors - h, h}};
}

// Percentage by which archived sizes can grow to fill the usable space, never below 100: a smaller
// target does not give a shrinking factor. An archived sum of 0 also gives 100, which keeps the
// division below from seeing a zero divisor.
uint32_t ArcFitPercent(uint64_t usableSectors, uint64_t archivedSum) {
    if (archivedSum == 0) {
        return 100;
    }
    // The quotient and the remainder are scaled separately so that the usable size is not
    // multiplied by 100 as a whole. For 300 usable and 200 archived sectors this is 1 * 100 + 100
    // * 100 / 200 = 150.
    const uint64_t p =
        usableSectors / archivedSum * 100 + usableSectors % archivedSum * 100 / archivedSum;
    return p > 100 ? uint32_t(std::min<uint64_t>(p, UINT32_MAX)) : 100;
}

// Applies a percentage such as the one from ArcFitPercent to a single size, rounding down. For
// size 250 at 150 percent the parts are 2 * 150 = 300 and 50 * 150 / 100 = 75, together 375.
uint64_t ArcFitSize(uint64_t archivedSize, uint32_t percent) {
    // Whole-percent steps on the size itself: exact for the common doubling,
    // and no sectors lost to a division before the product.
    return archivedSize / 100 * percent + archivedSize % 100 * percent / 100;
}

// Builds the free-space archive's name in the directory of the given archive, from four characters
// of its file name, the disk number, two zeros and the extension f00. For "dir/backup.x" and disk
// 1 the result is "dir/back0100.f00". Both slash kinds end the directory part, and a null name is
// treated as empty.
std::string ArcFreeSpaceName(const char* name, uint32_t diskNumber) {
    const std::string path = name != nullptr ? name : "";
    const size_t slash = path.find_last_of("/\\");
    const size_t from = slash == std::string::npos ? 0 : slash + 1;
    std::string out = path.substr(0, from);
    // Exactly four characters are produced: positions past the end of the name become underscores,
    // so "ab" turns into "ab__".
    for (size_t i = 0; i < 4; ++i) {
        const size_t at = from + i;
        out += at < path.size() && path[at] != '.' ? path[at] : '_';
    }
    char tail[32];
    // The width of two is a minimum, not a limit: disk number 128 prints three digits and gives
    // "back12800.f00".
    std::snprintf(tail, sizeof tail, "%02u%02u.%c00", diskNumber, 0u, 'f');
    return out + tail;
}

// Replaces the file name inside a reference record. The record stores three strings back to back,
// the lead text, the file name and the index name, so a name of another length means that the
// strings behind it have to move. False leaves the record untouched.
bool ArcSetRefFileName(imgref_* ref, const char* name) {
    if (ref == nullptr || name == nullptr || ref->length < imgref_::kOffTexts) {
        return false;
    }
    const char* lead = reinterpret_cast<const char*>(ref) + imgref_::kOffTexts;
    const char* file = imgRef_GetFileName(ref);
    const char* index = imgRef_GetIdxFName(ref);
    if (file == nullptr || index == nullptr) {
        return false;
    }
    // The texts are copied out first because the writes below go over the same bytes. That also
    // allows the new name to point into the record itself.
    const std::string leadText(lead);
    const std::string indexText(index);
    const std::string fileText(name);
    // The identifier suffix, when the record has one, stays where it is.
    const size_t room =
        ref->length - imgref_::kOffTexts -
        (ref->length >= imgref_::kOffTexts + imgref_::kGuidSuffixBack ? imgref_::kGuidSuffixBack
                                                                      : 0);
    // Each of the three strings counts with its terminator. The check comes before the first
    // write, so a name that doesn't fit can't leave a half-rewritten record.
    const size_t need = leadText.size() + 1 + fileText.size() + 1 + indexText.size() + 1;
    if (need > room) {
        return false;
    }
    char* at = reinterpret_cast<char*>(ref) + imgref_::kOffTexts;
    std::memcpy(at, leadText.c_str(), leadText.size() + 1);
    at += leadText.size() + 1;
    std::memcpy(at, fileText.c_str(), fileText.size() + 1);
    at += fileText.size() + 1;
    std::memcpy(at, indexText.c_str(), indexText.size() + 1);
    at += indexText.size() + 1;
    // Clears what remains of a longer former text, up to but not into the identifier suffix.
    std::memset(at, 0, room - need);
    return true;
}

// Archive callback that answers the two file creation requests with an in-memory file, so these
// need no file on a volume. Other codes go to insertDiskCallback with the full code, since only
// the low byte is used to choose here.
uint32_t DiskArchiveCB(uint32_t code, void* ref, void* archive, void* result, void* extra) {
    const uint32_t c = code & 0xFF;
    if (c == kArcCbCreateFile || c == kArcCbCreateMediaFile) {
        CNAMemFile* file = CNAMemFile::CreateInstance();
        if (file == nullptr) {
            return api::kEngNoMemory;
        }
        // With a result pointer the new file is handed over to the caller, who then owns it.
        // Without one nobody could release it, so it is deleted at once, and the request still
        // counts as answered.
        if (result != nullptr) {
            *static_cast<CNAFile**>(result) = file;
        } else {
            delete file;
        }
        return 0;
    }
    return insertDiskCallback(code, ref, archive, result, extra);
}

// Builds the text block as a buffer of exactly kArcInfoTextSize bytes, whatever the length of the
// text: the array starts zeroed, and snprintf cuts an overlong text and terminates it. The session
// id is printed as its high and low 32-bit halves, and null strings print as empty.
std::vector<uint8_t> ArcInfoText(uint64_t sessionId, uint32_t disc, uint32_t diskNumber,
                                 const char* computer, const char* time) {
    char text[kArcInfoTextSize] = {};
    std::snprintf(text, sizeof text,
                  "DiskID: %08x:%08x:%u\r\n"
                  "Archive of the disk #%u \r\n"
                  "Computer name: %.51s\r\n"
                  "CD creation time:  %s\r\n"
                  "CD Disk #%u\r\n",
                  uint32_t(sessionId >> 32), uint32_t(sessionId), disc, diskNumber,
                  computer != nullptr ? computer : "", time != nullptr ? time : "", disc);
    return std::vector<uint8_t>(text, text + sizeof text);
}

// Combines archived boot code with the disk's present identity: the result is the archived sector,
// except that the 4-byte disk signature at 440 and the 64-byte partition table at 446 come from
// the current one. All buffers must reach at least to byte 510.
void ArcMergeBootSector(const uint8_t* archived, const uint8_t* current, size_t size,
                        uint8_t* out) {
    uint8_t signature[4];
    uint8_t table[64];
    // Saved before anything is written, because out may be the current sector's own buffer. The
    // memmove below likewise allows out to be the archived buffer.
    std::memcpy(signature, current + 440, 4);
    std::memcpy(table, current + 446, 64);
    std::memmove(out, archived, size);
    std::memcpy(out + 440, signature, 4);
    std::memcpy(out + 446, table, 64);
}

// Chooses the header kind from the backup flags. The flags are tested in a fixed order, MBR,
// layout, first track, so the first match wins when several are set; with none of them the backup
// is a whole disk.
uint8_t ArcDiskHeaderKind(uint32_t flags) {
    return (flags & kArcBackupMbr) != 0          ? kArcKindMbr
           : (flags & kArcBackupLayout) != 0     ? kArcKindLayout
           : (flags & kArcBackupFirstTrack) != 0 ? kArcKindFirstTrack
                                                 : kArcKindDisk;
}

// Counterpart of ArcDiskHeaderKind for the reference record. Here the first-track flag is tested
// before the layout flag, so the two functions agree as long as no more than one of these flags is
// set.
uint8_t ArcDiskRefKind(uint32_t flags) {
    return (flags & kArcBackupMbr) != 0          ? kArcRefMbr
           : (flags & kArcBackupFirstTrack) != 0 ? kArcRefFirstTrack
           : (flags & kArcBackupLayout) != 0     ? kArcRefLayout
                                                 : kArcRefDisk;
}

// Size of one reference slot in the header. The fixed minimum gives short records spare room in
// which a longer file name can be written, while a longer record sets the size itself.
// Vbf_ArcCreate multiplies this by the number of references, so ArcRefSlot has to produce exactly
// this many bytes.
uint32_t ArcRefSlotSize(const imgref_* own) {
    return std::max<uint32_t>(2213, own != nullptr ? own->length : 0);
}

std::vector<uint8_t> ArcRefSlot(const imgref_* own, uint8_t kind) {
    std::vector<uint8_t> slot(ArcRefSlotSize(own), 0);
    if (own != nullptr) {
        std::memcpy(slot.data(), own, own->length);
    }
    auto* ref = reinterpret_cast<imgref_*>(slot.data());
    // The length is raised to that of the slot because ArcSetRefFileName takes the available room
    // from this field. With the old length the spare bytes couldn't be used.
    ref->length = uint16_t(slot.size());
    // Only the bits under the mask change; the other bits of the field keep what the source record
    // had.
    ref->kind = uint8_t((ref->kind & ~imgref_::kKindMask) | (kind & imgref_::kKindMask));
    return slot;
}

// Allocates and fills the header of a disk or free-space archive. The block is laid out as the
// fixed header, varLength bytes for descriptors, refRoom bytes for references and then the tail
// copied from the backup record. The middle two areas are left zeroed for the caller to fill. An
// empty vector means a null disk or a total length above 2^31 - 1.
std::vector<uint8_t> ArcMakeDiskHeader(CDisk* disk, const uint8_t* record, size_t recordLength,
                                       uint8_t kind, uint32_t varLength, uint32_t refRoom) {
    // The record's tail: from its tail offset to its length.
    const uint32_t tailAt = record != nullptr && recordLength >= _BACKUP_INFO::kSize
                                ? rec::LoadLe32(record + _BACKUP_INFO::kOffLongLabelOffset)
                                : 0;
    const uint32_t tail =
        tailAt != 0 && tailAt < recordLength ? uint32_t(recordLength - tailAt) : 0;
    // Summed in 64 bits so that large parts can't wrap around and slip under the limit tested
    // next.
    const uint64_t length = uint64_t{IMGHDR::kFixedSize} + varLength + refRoom + tail;
    if (disk == nullptr || length > 0x7FFFFFFF) {
        return {};
    }
    std::vector<uint8_t> bytes(size_t(length), 0);
    auto* h = reinterpret_cast<IMGHDR*>(bytes.data());
    const uint32_t sectorSize = disk->GetSectorSize() != 0 ? disk->GetSectorSize() : 512;
    // Finds the power of two of the sector size: 512 gives 9 and 4096 gives 12. The bound of 31
    // keeps the shift defined for very large sizes.
    uint8_t shift = 0;
    while ((1u << shift) < sectorSize && shift < 31) {
        ++shift;
    }
    h->headerLength = uint32_t(length);
    h->creationTime = uint64_t(std::time(nullptr));
    // A block covers 2 MiB whatever the sector size: 4096 sectors of 512 bytes or 512 sectors of
    // 4096 bytes. Vbf_ArcBackupFirstTrack and the free-space backup read in chunks of this many
    // sectors.
    h->sectorsPerBlock = 2097152 / sectorSize;
    h->kind = kind;
    h->varLength = varLength;
    h->tailLength = tail;
    h->sectorShift = shift;
    h->firstSector = IMGHDR::kNoRange;
    uint32_t flags = 0;
    if (record != nullptr && recordLength >= _BACKUP_INFO::kSize) {
        flags = rec::LoadLe32(record + _BACKUP_INFO::kOffBackupFlags);
        if (record[_BACKUP_INFO::kOffPassword] != 0) {
            h->archFlags |= IMGHDR::kArcFlagEncrypted;
        }
        const char* label = reinterpret_cast<const char*>(record + _BACKUP_INFO::kOffLabel);
        const size_t n = strnlen(label, _BACKUP_INFO::kLabelSize);
        // At most 63 bytes are copied into the zeroed header, so a label that fills its field
        // without a terminator is cut here.
        std::memcpy(h->comment, label, std::min<size_t>(n, 63));
        if (tail != 0) {
            std::memcpy(bytes.data() + length - tail, record + tailAt, tail);
        }
    }
    if ((flags & kArcBackupOneToOne) != 0) {
        h->archFlags |= kArcHdrOneToOne;
    }
    if ((flags & kArcBackupBurn) != 0) {
        h->archFlags |= kArcHdrBurnt;
    }
    if (kind == kArcKindMbr) {
        h->archFlags |= kArcHdrMbr;
    } else if (kind == kArcKindFirstTrack) {
        h->archFlags |= kArcHdrFirstTrack;
    } else if (kind == kArcKindLayout) {
        h->optionFlags |= kArcHdrOptLayout;
    }
    if (disk->DiskType == kDiskGpt) {
        h->optionFlags |= kArcHdrOptGpt;
    }
    return bytes;
}

// Visits the disk's objects in order, free space and extended partitions included, until the
// callback returns false. An extended partition is passed to the callback before its contents.
void ArcWalkObjects(CDisk* disk, const std::function<bool(CPartition*)>& f) {
    if (disk == nullptr) {
        return;
    }
    for (CPartition* p = disk->GetFirstPartition(); p != nullptr;) {
        if (!f(p)) {
            return;
        }
        // Goes down into the container through its head. The way back up is made by
        // GetNextPartition after the last logical object; an empty container is stepped over at
        // once, as there would be no inner object to climb out from.
        if (p->IsExtended()) {
            auto* first = static_cast<CPartition*>(static_cast<CExtendedPartition*>(p)->GetHead());
            p = first != nullptr ? first : disk->GetNextPartition(p, 0);
        } else {
            p = GetNextPartition(disk, p);
        }
    }
}

// Tells whether a partition stays out of the backup. Free space is skipped, and so is a Backup
// Haven unless the layout setting makes it ordinary, even when the list names it. The list is a
// null-terminated array; a null list means no selection, while a list holding just the terminator
// skips all ordinary partitions.
bool ArcSkipped(CPartition* part, CPartition** list) {
    if (part->IsFreeSpace()) {
        return true;
    }
    const bool havenOrdinary =
        (CModelRoot::m_Layout.u32(layout::kOffOptions64) & kArcLayoutHavenOrdinary) != 0;
    if (part->IsBackupHaven() && !havenOrdinary) {
        return true;
    }
    // Extended partitions are not looked up in the list, so they are not skipped for being absent
    // from it.
    if (list != nullptr && !part->IsExtended()) {
        for (CPartition** p = list; *p != nullptr; ++p) {
            if (*p == part) {
                return false;
            }
        }
        return true;
    }
    return false;
}

// Collects the partitions to back up and builds the descriptor area: one disk record followed by
// partition records in disk order. The first walk decides what is taken and so fixes the area's
// size; the second one fills it. Vbf_ArcCreate writes its references in the order of children.
uint32_t ArcDescribeDisk(CDisk* disk, CPartition** list, std::vector<uint8_t>* area,
                         std::vector<CPartition*>* children, bool* freeMet) {
    if (disk == nullptr || area == nullptr || children == nullptr) {
        return api::kEngBadParam;
    }
    children->clear();
    bool free = false;
    CPartition* extended = nullptr;
    bool extendedTaken = false;
    ArcWalkObjects(disk, [&](CPartition* p) {
        if (p->IsFreeSpace()) {
            free = true;
        } else if (p->IsExtended()) {
            extended = p;
        } else if (!ArcSkipped(p, list)) {
            children->push_back(p);
            extendedTaken = extendedTaken || !p->IsPrimary();
        }
        return true;
    });
    const size_t n = children->size();
    // The extra record is for the extended partition, which is described but isn't in children. If
    // no logical partition is taken that record stays all 0xFF. With two primary and one logical
    // partition, n is 3 and all four records are used.
    area->assign(kLargeDiskDescSize + kLargePartDescSize * (n + 1), 0xFF);
    std::memset(area->data(), 0, kLargeDiskDescSize);
    if (uint32_t r = FillDiskHandle(disk, area->data(), kLargeDiskDescSize); r != 0) {
        return r;
    }
    size_t at = kLargeDiskDescSize;
    uint32_t result = 0;
    ArcWalkObjects(disk, [&](CPartition* p) {
        // The extended partition gets a record only when one of the logical partitions is taken,
        // since without them there is nothing for it to hold.
        const bool take = p->IsExtended()
                              ? p == extended && extendedTaken
                              : std::find(children->begin(), children->end(), p) != children->end();
        if (take) {
            // The record as the partition is now, not as last asked.
            auto info = std::make_unique<_PARTITION_INFO>();
            std::memset(info->raw, 0, sizeof info->raw);
            result = p->GetInfo(info.get(), 0, 0, 0);
            if (result == 0) {
                result = FillPartHandleFromInfo(area->data() + at, kLargePartDescSize, info.get());
            }
            at += kLargePartDescSize;
        }
        return result == 0;
    });
    if (freeMet != nullptr) {
        *freeMet = free;
    }
    return result;
}

namespace {

// Part limit given to disk archives; FillParams uses it in place of the split size in the record.
constexpr uint32_t kDiskArcSplit = 0x1FFFFFF;
constexpr size_t kOffIndexName = _BACKUP_INFO::kOffTargetIndex + 165;
constexpr size_t kIndexNameSize = 1024;
// The record's count of objects (partitions) the backup writes.
constexpr size_t kOffObjectCount = 1620;

bool BreakPending() {
    return IsBrkEnabled() && GetBreakFlags() != 0;
}

uint32_t RecordFlags(const _BACKUP_INFO* rec) {
    return rec != nullptr ? rec->u32(_BACKUP_INFO::kOffBackupFlags) : 0;
}

size_t RecordLength(const _BACKUP_INFO* rec) {
    const uint32_t n = rec->u32(_BACKUP_INFO::kOffRecordLength);
    // A stored length below the fixed size is raised to it, so callers can count on at least the
    // fixed part.
    return std::max<size_t>(n, _BACKUP_INFO::kSize);
}

const char* RecordName(const _BACKUP_INFO* rec) {
    return reinterpret_cast<const char*>(rec->raw + _BACKUP_INFO::kOffArchive);
}

std::string RecordIndexName(const _BACKUP_INFO* rec) {
    const char* p = reinterpret_cast<const char*>(rec->raw + kOffIndexName);
    // The field may be filled to its end without a terminator, so the search is bounded by the
    // field size.
    return std::string(p, strnlen(p, kIndexNameSize));
}

// Writes `count` sectors at `start` as one block of one-sector units.
uint32_t WriteRun(CArchive* archive, uint64_t start, uint32_t count, void* data) {
    imgblk_ block{};
    block.flags = archive->IsCompressed() ? imgblk_::kFlagCompressed : 0;
    block.start = start;
    // The 32-bit field can't hold positions from 2^32 on, so it gets 0 there instead of a cut-off
    // number; the full position is in start.
    block.legacyStart = start <= UINT32_MAX ? uint32_t(start) : 0;
    block.units = count;
    block.sectorsPerUnit = 1;
    block.legacySectorsPerUnit = 1;
    uint32_t units = 0;
    return archive->SequenceWriteBlock(&block, data, nullptr, nullptr, &units);
}

// Reads `count` sectors at `start` of the disk and writes them as blocks of
// at most `perBlock` sectors.
uint32_t ArchiveSectors(CDisk* disk, CArchive* archive, uint64_t start, uint64_t count,
                        uint32_t perBlock) {
    const uint32_t ss = disk->GetSectorSize();
    if (ss == 0 || perBlock == 0) {
        return api::kEngBadParam;
    }
    std::vector<uint8_t> buffer;
    for (uint64_t at = 0; at < count;) {
        // The last block takes just the rest: 10000 sectors at 4096 a block go out as 4096, 4096
        // and 1808. A count of 0 never enters the loop and is a success that writes nothing.
        const uint32_t n = uint32_t(std::min<uint64_t>(perBlock, count - at));
        buffer.assign(size_t(n) * ss, 0);
        if (uint32_t r = disk->DirectReadWrite(true, start + at, n, buffer.data(), false); r != 0) {
            return r;
        }
        if (uint32_t r = WriteRun(archive, start + at, n, buffer.data()); r != 0) {
            return r;
        }
        at += n;
    }
    return 0;
}

// The archive parameters of a new disk, free-space or child archive.
void FillParams(archprms_* params, CArchive* archive, imgref_* ref, const _BACKUP_INFO* rec,
                uint32_t sectorSize, bool diskArchive) {
    *params = archprms_{};
    // The record is borrowed, not copied, so the caller's reference must stay alive until
    // CreateArchive has returned.
    params->ref = ref;
    const uint32_t split = rec->u32(_BACKUP_INFO::kOffSplitSize);
    if (diskArchive) {
        params->partLimit = kDiskArcSplit;
    } else if (split == 0xFFFFFFFF || split == 0) {
        params->partLimit = archprms_::kNoPartLimit;
    } else {
        // Converts the split size from MiB to sectors: 700 becomes 700 * 1048576 / 512 = 1433600.
        // The product is formed in 64 bits, and the cap stays one below kNoPartLimit so that a
        // huge split size isn't mistaken for no limit.
        params->partLimit = uint32_t(std::min<uint64_t>(uint64_t{split} * 1048576 / sectorSize,
                                                        archprms_::kNoPartLimit - 1));
    }
    params->level = uint8_t(
        std::min<uint32_t>(rec->u32(_BACKUP_INFO::kOffCompressionLevel), archprms_::kLevelLzrw3));
    params->callback = &insertDiskCallback;
    params->callbackContext = archive;
    params->passwordCallback = &getPasswordCallback;
    params->passwordContext = archive;
    // The archive object took the record's password only when the key
    // holds all of it.
    if (const char* password = archive->GetArcPassword()) {
        // The key now holds the password in plain form, which is why the callers clear it right
        // after CreateArchive.
        std::memcpy(params->key, password, std::min(std::strlen(password), kArcKeyPasswordMax));
    }
}

// Reference records from CreateEmptyRef3 are released with free, so a plain unique_ptr with delete
// would not match.
struct RefDeleter {
    void operator()(imgref_* ref) const { std::free(ref); }
};
using RefPtr = std::unique_ptr<imgref_, RefDeleter>;

// Makes the archive's own reference from the names in the backup record and sets its kind. The
// pointer is null when the record couldn't be made, which the callers report as out of memory.
RefPtr OwnRef(const _BACKUP_INFO* rec, uint8_t kind) {
    RefPtr ref(
        CreateEmptyRef3(RecordIndexName(rec).c_str(), RecordName(rec), ARCHIV_GUID{}, 0, nullptr));
    if (ref) {
        ref->kind = uint8_t((ref->kind & ~imgref_::kKindMask) | kind);
    }
    return ref;
}

// A child's record: the disk's with the child's name, the two optional
// texts and the tail carried behind it.
std::vector<uint8_t> ChildRecord(const _BACKUP_INFO* rec, const char* name) {
    const size_t length = RecordLength(rec);
    const uint8_t* raw = rec->raw;
    auto text = [&](size_t offsetField, size_t lengthField) {
        const uint32_t at = rec->u32(offsetField);
        const uint32_t n = rec->u32(lengthField);
        // The length is compared with what is left behind the offset rather than added to it, so a
        // huge value can't overflow and pass. A text that doesn't fit in the record is treated as
        // absent.
        if (at == 0 || at >= length || n > length - at) {
            return std::vector<uint8_t>{};
        }
        return std::vector<uint8_t>(raw + at, raw + at + n);
    };
    const std::vector<uint8_t> excludes =
        text(_BACKUP_INFO::kOffExcludeOffset, _BACKUP_INFO::kOffExcludeOffset + 4);
    const std::vector<uint8_t> writers =
        text(_BACKUP_INFO::kOffWritersOffset, _BACKUP_INFO::kOffWritersOffset + 4);
    const uint32_t tailAt = rec->u32(_BACKUP_INFO::kOffLongLabelOffset);
    std::vector<uint8_t> tail;
    if (tailAt != 0 && tailAt < length) {
        tail.assign(raw + tailAt, raw + length);
    }
    // Only the fields in front of the archive name are taken over. The child's name may have
    // another length than the disk's, so what follows it is laid out anew and its offsets are
    // rewritten.
    std::vector<uint8_t> out(raw, raw + _BACKUP_INFO::kOffArchive);
    out.insert(out.end(), name, name + std::strlen(name) + 1);
    auto put = [&](size_t offsetField, const std::vector<uint8_t>& bytes) {
        // The offset is the present end of the record and has to be taken before the bytes are
        // appended. An absent text is stored as offset 0 and length 0.
        const uint32_t at = bytes.empty() ? 0 : uint32_t(out.size());
        rec::StoreLe32(out.data() + offsetField, at);
        rec::StoreLe32(out.data() + offsetField + 4, uint32_t(bytes.size()));
        out.insert(out.end(), bytes.begin(), bytes.end());
    };
    put(_BACKUP_INFO::kOffExcludeOffset, excludes);
    put(_BACKUP_INFO::kOffWritersOffset, writers);
    rec::StoreLe32(out.data() + _BACKUP_INFO::kOffBaseArchivePathOffset, 0);
    // The tail goes behind the two texts because it has no length field: ArcMakeDiskHeader reads
    // it from this offset to the end of the record.
    rec::StoreLe32(out.data() + _BACKUP_INFO::kOffLongLabelOffset,
                   tail.empty() ? 0 : uint32_t(out.size()));
    out.insert(out.end(), tail.begin(), tail.end());
    if (out.size() < _BACKUP_INFO::kSize) {
        out.resize(_BACKUP_INFO::kSize, 0);
    }
    // The length is stored last, once the texts are appended and a short record is padded to the
    // fixed size.
    rec::StoreLe32(out.data(), uint32_t(out.size()));
    return out;
}

// The header kinds' archive types.
int32_t ArchiveTypeOf(uint8_t kind) {
    switch (kind) {
        case kArcKindMbr:
            return kArcTypeMbr;
        case kArcKindFirstTrack:
            return kArcTypeFirstTrack;
        // Layout archives have no type of their own here and share the one for whole disks.
        default:
            return kArcTypeDisk;
    }
}

// The entry count of the disk's primary GPT header; 128 without a sound
// one.
uint32_t GptEntryCount(CDisk* disk) {
    std::vector<uint8_t> sector(disk->GetSectorSize());
    // The size test comes first, so a sector too short for the header is neither read nor
    // examined. Sector 1 holds the primary GPT header, which starts with the text "EFI PART".
    if (sector.size() < 92 || disk->DirectReadWrite(true, 1, 1, sector.data(), false) != 0 ||
        std::memcmp(sector.data(), "EFI PART", 8) != 0) {
        return 128;
    }
    const uint32_t n = rec::LoadLe32(sector.data() + 80);
    const uint32_t size = rec::LoadLe32(sector.data() + 84);
    // The count is taken only for 128-byte entries, as ArcGptLayoutRuns computes with that size.
    // Zero and counts above 16384 fall back to 128 as well.
    return n != 0 && n <= 16384 && size == 128 ? n : 128;
}

// The child archives of a whole-disk backup: one per partition through the
// partition backup, the free blocks into one free-space archive.
uint32_t BackupChildren(CDisk* disk, CArchive* archive, CPartition** list);

}  // namespace

// Runs a complete disk backup of any kind: check the locks, create the archive with its header,
// write the sectors or children, record the row, then settle the transaction and close. From the
// creation of the archive on, failures are kept in result instead of returned, so that the steps
// at the end still run.
uint32_t CDisk::Vbf_ArcBackupObj(CArchive* archive, CArchive*, CPartition** list, float, float) {
    if (archive == nullptr || archive->GetBackupInfo() == nullptr) {
        return api::kEngBadParam;
    }
    stub1PutStatPercentLimits(0, 0);
    const _BACKUP_INFO* rec = archive->GetBackupInfo();
    const uint8_t kind = ArcDiskHeaderKind(RecordFlags(rec));
    const bool whole = kind == kArcKindDisk;
    // Only a whole disk goes onto CD/DVD media: a single-purpose archive
    // would fill no pool file, and no disc would be burnt.
    const bool burn = archive->IsBurnToCD();
    if (burn && !whole) {
        return api::kEngNotImplemented;
    }
    // The locks are tried before the archive is created, so a disk in use leaves no archive
    // behind. With a list only the listed partitions are checked, otherwise the whole disk, and
    // one refusal makes the call ask for a restart.
    if (whole) {
        const uint32_t mode = rec->u32(_BACKUP_INFO::kOffHBOptions);
        const unsigned lock = mode >= 4 && mode <= 6
                                  ? ((rec->u8(_BACKUP_INFO::kOffBackupFlags2) & 2) != 0 ? 33 : 17)
                                  : 1;
        bool lockable = true;
        if (list != nullptr) {
            for (CPartition** p = list; *p != nullptr && lockable; ++p) {
                lockable = (*p)->CheckLock(lock) == 0;
            }
        } else {
            lockable = CheckLock(lock) == 0;
        }
        if (!lockable) {
            return kBioErrRestartNeeded;
        }
    }
    if (uint32_t r = Vbf_ArcCreate(archive, list); r != 0) {
        return r;
    }
    // One directory transaction over the disk archive's row and those of
    // its children.
    IArchiveRows* rows = archive->IsNULL() ? nullptr : ArchiveRows();
    // Opened before any child is written, since the children add their rows while it is open.
    // Between here and EndRows there must be no early return, or the transaction would stay open.
    void* transaction = rows != nullptr ? rows->BeginRows() : nullptr;
    const char* shown = CArchive::arcFilterCredentials(archive->GetArchiveName());
    uint32_t result = 0;
    if (kind == kArcKindMbr) {
        CStub1Teletype(0, 736, GetDiskNumber(), shown);
        result = Vbf_ArcBackupMBR(archive);
    } else if (kind == kArcKindLayout) {
        CStub1Teletype(0, 740, GetDiskNumber(), shown);
        result = Vbf_ArcBackupPartsLayout(archive);
    } else if (kind == kArcKindFirstTrack) {
        CStub1Teletype(0, 738, GetDiskNumber(), shown);
        result = Vbf_ArcBackupFirstTrack(archive);
    } else {
        CStub1Teletype(0, 742, GetDiskNumber(), shown);
        if (burn) {
            // The burn session takes the boot area, the children and the
            // finished disk archive onto the discs.
            result = ArcCdbBackupDisk(this, archive, list);
        } else {
            // The boot area goes first; an archive without it is no backup.
            result =
                DiskType == kDiskGpt ? Vbf_ArcBackupMBR(archive) : Vbf_ArcBackupFirstTrack(archive);
            if (result == 0) {
                result = BackupChildren(this, archive, list);
            }
        }
    }
    stub1PutStatPercentLimits(100, 100);
    // The disk archive's row has no parent. It is recorded only after the contents are written;
    // the burn path doesn't record it here.
    if (result == 0 && rows != nullptr && !burn) {
        result = rows->RecordArchive(archive, nullptr, archive->GetImageGUID(), 0, 0);
    }
    // The index file of the backup gets the disk archive's blocks before
    // the rows are kept, so that a backup whose index failed leaves no
    // row; where no index file can be kept the backup stands without it.
    if (result == 0 && m_writeEnable != 0 &&
        (rec->u8(_BACKUP_INFO::kOffBackupFlags2) & 0x08) != 0) {
        if (const uint32_t r = Vbf_DiskFillBackupIndexBlock(archive);
            r != 0 && r != api::kEngNotImplemented) {
            result = r;
        }
    }
    if (rows != nullptr) {
        // The rows are kept only if everything up to this point succeeded; otherwise those of
        // children already finished go with the rest.
        rows->EndRows(transaction, result == 0);
    }
    if (result != 0) {
        // The archive is no backup: its readers see it as broken.
        if (auto* arc = dynamic_cast<CNewArchive*>(archive)) {
            arc->SetArchiveErrorFlag();
        }
    }
    archive->Close(0);
    // Closing can still fail while finishing the file. That error is taken over only when nothing
    // failed before, so the first cause is the one reported, and only once no opening of the
    // archive remains.
    if (auto* written = dynamic_cast<CNewArchive*>(archive);
        result == 0 && written != nullptr && written->GetOpenCount() == 0) {
        result = written->GetCloseError();
    }
    return result;
}

// Builds the disk archive's header and creates the archive, without writing any sectors. The
// descriptor area and the references to the child archives go into the header now, before the
// children exist, so their names are formed here and again by the same naming calls in
// Vbf_SubArcFillBackupInfo.
uint32_t CDisk::Vbf_ArcCreate(CArchive* archive, CPartition** list) {
    auto* arc = dynamic_cast<CNewArchive*>(archive);
    if (arc == nullptr) {
        return api::kEngBadParam;
    }
    const _BACKUP_INFO* rec = arc->GetBackupInfo();
    if (rec == nullptr) {
        return api::kEngBadArchive;
    }
    const uint32_t flags = RecordFlags(rec);
    const uint8_t kind = ArcDiskHeaderKind(flags);
    RefPtr own = OwnRef(rec, ArcDiskRefKind(flags));
    if (!own) {
        return api::kEngNoMemory;
    }
    const bool whole = kind == kArcKindDisk;
    const bool burn = arc->IsBurnToCD();
    const bool oneToOne = arc->IsOneToOne();
    std::vector<uint8_t> area;
    std::vector<CPartition*> children;
    bool freeMet = false;
    if (whole) {
        if (uint32_t r = ArcDescribeDisk(this, list, &area, &children, &freeMet); r != 0) {
            return r;
        }
    } else {
        // The single-purpose kinds describe the disk only.
        std::vector<CPartition*> none;
        // A list with only the terminator makes ArcDescribeDisk take no partition, which leaves
        // the disk record and one unused partition record.
        CPartition* empty[] = {nullptr};
        if (uint32_t r = ArcDescribeDisk(this, empty, &area, &none, nullptr); r != 0) {
            return r;
        }
    }
    const uint32_t slot = ArcRefSlotSize(own.get());
    // One more slot is reserved for the free-space archive of a one-to-one backup. If the disk
    // turns out to have no free space the slot stays zeroed, and refCount doesn't include it.
    const size_t refs = children.size() + (whole && oneToOne && !burn ? 1 : 0);
    std::vector<uint8_t> bytes = ArcMakeDiskHeader(this, rec->raw, RecordLength(rec), kind,
                                                   uint32_t(area.size()), uint32_t(slot * refs));
    if (bytes.empty()) {
        return api::kEngNoMemory;
    }
    std::memcpy(bytes.data() + IMGHDR::kFixedSize, area.data(), area.size());
    size_t at = IMGHDR::kFixedSize + area.size();
    uint8_t count = 0;
    for (CPartition* p : children) {
        std::vector<uint8_t> ref = ArcRefSlot(own.get(), kArcRefPartition);
        auto* r = reinterpret_cast<imgref_*>(ref.data());
        // When burning, the child gets no name of its own and its reference is marked as not to be
        // reopened. Otherwise the name is derived from the one the slot was copied from.
        if (burn) {
            r->media = kRefLocNoReopen;
        } else if (uint32_t e = p->Vbf_ArcFormNameFromParent(r); e != 0) {
            return e;
        }
        std::memcpy(bytes.data() + at, ref.data(), ref.size());
        at += ref.size();
        ++count;
    }
    if (whole && oneToOne && !burn && freeMet) {
        std::vector<uint8_t> ref = ArcRefSlot(own.get(), kArcRefFreeSpace);
        auto* r = reinterpret_cast<imgref_*>(ref.data());
        if (uint32_t e = Vbf_FormNameForFreeSpace(r); e != 0) {
            return e;
        }
        r->media = kRefLocNoReopen;
        std::memcpy(bytes.data() + at, ref.data(), ref.size());
        ++count;
    }
    auto* h = reinterpret_cast<IMGHDR*>(bytes.data());
    h->refCount = count;
    archprms_ params;
    FillParams(&params, arc, own.get(), rec, GetSectorSize(), true);
    if (burn) {
        // Has to come before CreateArchive because it receives the parameters that the creation
        // will use.
        if (uint32_t e = ArcCdbAttachDisk(arc, this, &params); e != 0) {
            return e;
        }
    }
    CHDArchive* handle = nullptr;
    const uint32_t r = arc->CreateArchive(&params, h, nullptr, nullptr, &handle);
    // Clears the password from the stack whether or not the creation succeeded.
    std::memset(params.key, 0, sizeof params.key);
    if (r == 0) {
        arc->SetArchiveType(ArchiveTypeOf(kind));
        if (burn) {
            ArcCdbDiskCreated(arc);
        }
    }
    return r;
}

// Archives sector 0 alone. Besides MBR archives this is the boot area step for a whole GPT disk.
uint32_t CDisk::Vbf_ArcBackupMBR(CArchive* archive) {
    if (archive == nullptr) {
        return api::kEngBadParam;
    }
    return ArchiveSectors(this, archive, 0, 1, 1);
}

uint32_t CDisk::Vbf_ArcBackupFirstTrack(CArchive* archive) {
    if (archive == nullptr || archive->GetHeader() == nullptr ||
        archive->GetHeader()->sectorsPerBlock == 0) {
        return api::kEngBadParam;
    }
    const uint64_t area = GetBootLoaderSize();
    // A boot loader area of 0 still archives one sector, so the MBR is included in any case.
    return ArchiveSectors(this, archive, 0, area != 0 ? area : 1,
                          archive->GetHeader()->sectorsPerBlock);
}

// Archives the sectors that describe the partitioning. On GPT these are the two runs from
// ArcGptLayoutRuns, on MBR disks the MBR and the chain of extended partition tables. Dynamic disks
// are refused, and a disk of neither type succeeds with nothing written.
uint32_t CDisk::Vbf_ArcBackupPartsLayout(CArchive* archive) {
    if (archive == nullptr) {
        return api::kEngBadParam;
    }
    if (IsDynamic()) {
        return kBioErrUnsuitable;
    }
    const uint32_t ss = GetSectorSize();
    if (DiskType == kDiskGpt) {
        const std::vector<ArcSectorRun> runs = ArcGptLayoutRuns(ss, GptEntryCount(this), GetSize());
        for (const ArcSectorRun& run : runs) {
            // The run's own length is passed as the block size, so each run becomes a single
            // block.
            if (uint32_t r =
                    ArchiveSectors(this, archive, run.start, run.count, uint32_t(run.count));
                r != 0) {
                return r;
            }
        }
        return 0;
    }
    if (DiskType != kDiskMbr) {
        return 0;
    }
    std::vector<uint8_t> sector(ss);
    uint64_t at = 0;
    uint64_t base = 0;
    // A chain that loops back is followed once round, no further.
    std::vector<uint64_t> seen;
    do {
        // A link that points past the end of the disk ends the walk quietly, and the tables found
        // so far are kept.
        if (std::find(seen.begin(), seen.end(), at) != seen.end() || at >= GetSize()) {
            break;
        }
        seen.push_back(at);
        if (uint32_t r = DirectReadWrite(true, at, 1, sector.data(), false); r != 0) {
            return r;
        }
        if (uint32_t r = WriteRun(archive, at, 1, sector.data()); r != 0) {
            return r;
        }
        const uint64_t next = GetNextEPRPosition(base, sector.data());
        // The first link, read from the MBR with base 0, is absolute and becomes the base for all
        // later ones. If the MBR says 1000000, that table is read next; a link of 50000 in it
        // leads to 1050000, and a link of 120000 found there leads to 1120000, not to 1170000.
        if (at == 0) {
            base = next;
        }
        at = next;
    } while (at != 0);
    return 0;
}

// Creates the archive object for one child with its own backup record, but does not create the
// archive itself. A null partition stands for the free-space archive. On success the caller owns
// *child; on an error after the argument check it is null.
uint32_t CDisk::Vbf_SubArcFillBackupInfo(CArchive** child, CArchive* disk, CPartition* part) {
    if (child == nullptr || disk == nullptr || disk->GetBackupInfo() == nullptr) {
        return api::kEngBadParam;
    }
    *child = nullptr;
    const _BACKUP_INFO* rec = disk->GetBackupInfo();
    RefPtr own = OwnRef(rec, kArcRefDisk);
    if (!own) {
        return api::kEngNoMemory;
    }
    // This slot serves just to form the child's name: it starts with the disk archive's name and
    // is changed by the same calls as in Vbf_ArcCreate, so both arrive at the same file.
    std::vector<uint8_t> ref =
        ArcRefSlot(own.get(), part != nullptr ? kArcRefPartition : kArcRefFreeSpace);
    auto* r = reinterpret_cast<imgref_*>(ref.data());
    const uint32_t e =
        part != nullptr ? part->Vbf_ArcFormNameFromParent(r) : Vbf_FormNameForFreeSpace(r);
    if (e != 0) {
        return e;
    }
    const char* name = imgRef_GetFileName(r);
    if (name == nullptr) {
        return api::kEngNoMemory;
    }
    std::vector<uint8_t> record = ChildRecord(rec, name);
    if (part != nullptr) {
        // The child's source is the partition.
        ObjID_tag id{};
        rec::StoreLe64(record.data() + _BACKUP_INFO::kOffSourceHandle, part->GetHandle());
        // The id is optional: if the partition can't supply one, the record keeps the id it took
        // over from the disk, and the handle alone names the partition.
        if (part->GetID(&id) == 0) {
            std::memcpy(record.data() + _BACKUP_INFO::kOffSourceId, &id, sizeof id);
        }
    }
    auto made = std::make_unique<CNewArchive>(disk->GetStubMan());
    if (uint32_t c = made->SetBackupInfo(reinterpret_cast<const _BACKUP_INFO*>(record.data()));
        c != 0) {
        return c;
    }
    made->SetParent(disk);
    *child = made.release();
    return 0;
}

// Creates the archive that takes the free blocks. Its header has no descriptors, but room for four
// references, and carries the one-to-one mark. Unlike the disk archive it follows the split size
// of the record.
uint32_t CDisk::Vbf_FreeSpaceArcCreate(CArchive* archive) {
    auto* arc = dynamic_cast<CNewArchive*>(archive);
    if (arc == nullptr) {
        return api::kEngBadParam;
    }
    const _BACKUP_INFO* rec = arc->GetBackupInfo();
    if (rec == nullptr) {
        return api::kEngBadArchive;
    }
    RefPtr own = OwnRef(rec, kArcRefPartition);
    if (!own) {
        return api::kEngNoMemory;
    }
    std::vector<uint8_t> bytes = ArcMakeDiskHeader(
        this, rec->raw, RecordLength(rec), kArcKindFreeSpace, 0, 4 * ArcRefSlotSize(own.get()));
    if (bytes.empty()) {
        return api::kEngNoMemory;
    }
    auto* h = reinterpret_cast<IMGHDR*>(bytes.data());
    h->archFlags |= kArcHdrOneToOne;
    archprms_ params;
    FillParams(&params, arc, own.get(), rec, GetSectorSize(), false);
    CHDArchive* handle = nullptr;
    const uint32_t r = arc->CreateArchive(&params, h, nullptr, nullptr, &handle);
    std::memset(params.key, 0, sizeof params.key);
    return r;
}

uint32_t CDisk::Vbf_FormNameForFreeSpace(imgref_* ref) {
    const char* file = imgRef_GetFileName(ref);
    if (file == nullptr) {
        return api::kEngBadParam;
    }
    // Composed in a string of its own, as file points into the record that is rewritten next.
    const std::string name = ArcFreeSpaceName(file, GetDiskBIOSNumber());
    if (!ArcSetRefFileName(ref, name.c_str())) {
        return api::kEngNoMemory;
    }
    ref->kind = uint8_t((ref->kind & ~imgref_::kKindMask) | kArcRefFreeSpace);
    return 0;
}

namespace {

// Writes the children in disk order. Each partition gets an archive that is created, filled,
// linked to the disk archive and closed before the next one starts, while the single free-space
// archive stays open over the whole walk and is finished after it. The first error stops the walk.
uint32_t BackupChildren(CDisk* disk, CArchive* archive, CPartition** list) {
    // Free blocks are archived only for a one-to-one backup, and not when burning.
    const bool takeFree = archive->IsOneToOne() && !archive->IsBurnToCD();
    uint32_t objects = 0;
    uint32_t used = 0;
    ArcWalkObjects(disk, [&](CPartition* p) {
        if (!p->IsFreeSpace()) {
            ++used;
            ++objects;
        } else if (takeFree) {
            ++objects;
        }
        return true;
    });
    // Skipped and extended partitions count too, because the walk below advances for them as well.
    // Five such objects without free space get 20 percent each; if one free block is also taken,
    // there are six shares of about 16.7.
    const float share = objects != 0 ? 100.0f / float(objects) : 0.0f;
    archive->GetBackupInfo()->set_u32(kOffObjectCount, used);
    const imgref_* diskRef = archive->GetArchiveRef();
    std::vector<uint8_t> back;
    if (diskRef != nullptr) {
        // A private copy of the disk archive's reference, so that setting its kind doesn't alter
        // the archive's own record. It is added to the children as their way back to the disk
        // archive.
        back.assign(reinterpret_cast<const uint8_t*>(diskRef),
                    reinterpret_cast<const uint8_t*>(diskRef) + diskRef->length);
        auto* r = reinterpret_cast<imgref_*>(back.data());
        r->kind = uint8_t((r->kind & ~imgref_::kKindMask) | kArcRefDisk);
    }
    std::unique_ptr<CArchive> freeArc;
    uint32_t freeBlocks = 0;
    float position = 0;
    uint32_t result = 0;
    ArcWalkObjects(disk, [&](CPartition* p) {
        if (BreakPending()) {
            result = kBioErrAborted;
            return false;
        }
        stub1PutStatPercentLimits(position, position);
        if (p->IsFreeSpace()) {
            if (!takeFree) {
                // Returns without advancing, since free blocks had no part in the share when they
                // aren't taken.
                return true;
            }
            // Created at the first free block, so a disk without free space gets no such archive.
            // Later blocks go into the same one.
            if (!freeArc) {
                CArchive* made = nullptr;
                result = disk->Vbf_SubArcFillBackupInfo(&made, archive, nullptr);
                freeArc.reset(made);
                if (result == 0) {
                    freeArc->SetOneToOne(1);
                    result = disk->Vbf_FreeSpaceArcCreate(freeArc.get());
                }
                if (result != 0) {
                    return false;
                }
            }
            // A free block has no volume to read through: its sectors come
            // from the disk, at their disk positions.
            const uint32_t perBlock =
                freeArc->GetHeader() != nullptr ? freeArc->GetHeader()->sectorsPerBlock : 0;
            result = ArchiveSectors(disk, freeArc.get(), p->GetStart(), p->GetSize(), perBlock);
            if (result != 0) {
                return false;
            }
            ++freeBlocks;
        } else if (p->IsExtended() || ArcSkipped(p, list)) {
            // Passed over, its share of the progress counted.
        } else {
            CArchive* made = nullptr;
            result = disk->Vbf_SubArcFillBackupInfo(&made, archive, p);
            std::unique_ptr<CArchive> child(made);
            if (result == 0) {
                result =
                    p->Vbf_ArcBackupObj(child.get(), nullptr, nullptr, position, position + share);
            }
            if (result != 0) {
                // An error left pending on the disk archive replaces the child's result and is
                // cleared, so that it is reported once.
                if (const uint32_t pending = archive->GetPendingError(); pending != 0) {
                    result = pending;
                    archive->SetPendingError(0);
                }
                return false;
            }
            // The link back has to be added while the child is still open, so it comes before the
            // close.
            if (child->GetOpenCount() != 0 && !back.empty()) {
                result = child->AddReference(reinterpret_cast<imgref_*>(back.data()));
            }
            // The child's row names the disk archive as its parent.
            if (result == 0 && !child->IsNULL() && ArchiveRows() != nullptr) {
                result = ArchiveRows()->SetRowParent(child->GetImageGUID(), archive->GetImageGUID(),
                                                     kRowParentDisk);
            }
            child->Close(1);
            // The child's last volume is finished by its close.
            if (auto* written = dynamic_cast<CNewArchive*>(child.get());
                result == 0 && written != nullptr && written->GetCloseError() != 0) {
                result = written->GetCloseError();
            }
            if (result != 0) {
                return false;
            }
        }
        position += share;
        stub1PutStatPercentLimits(position, position);
        return true;
    });
    if (freeArc) {
        // The free-space archive refers back to the disk archive once per
        // block written into it.
        for (uint32_t i = 0; result == 0 && i < freeBlocks && !back.empty(); ++i) {
            result = freeArc->AddReference(reinterpret_cast<imgref_*>(back.data()));
        }
        if (result == 0 && !freeArc->IsNULL() && ArchiveRows() != nullptr) {
            result = ArchiveRows()->RecordArchive(freeArc.get(), nullptr, freeArc->GetImageGUID(),
                                                  archive->GetImageGUID(), kRowParentDisk);
        }
        // The result may come from a partition that failed after some free blocks were written.
        // The free-space archive is then marked as broken too, since the backup it belongs to is
        // incomplete.
        if (result != 0) {
            if (auto* arc = dynamic_cast<CNewArchive*>(freeArc.get())) {
                arc->SetArchiveErrorFlag();
            }
        }
        freeArc->Close(1);
        if (auto* written = dynamic_cast<CNewArchive*>(freeArc.get());
            result == 0 && written != nullptr && written->GetCloseError() != 0) {
            result = written->GetCloseError();
        }
    }
    return result;
}

}  // namespace
