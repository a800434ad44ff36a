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
#include "core/api/result_codes.h"
#include "stub1/act_records.h"
#include "stub1/arc/arc_desc.h"
#include "stub1/disk.h"
#include "stub1/extended.h"
#include "stub1/model_root.h"
#include "stub1/part.h"
#include "zodure/layout_ini.h"

namespace {

// Settings flag: Backup Haven partitions are backed up as ordinary ones.
constexpr uint32_t kArcLayoutHavenOrdinary = 0x4000000;

}  // namespace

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

uint64_t CDisk::GetNextEPRPosition(uint64_t base, const uint8_t* sector) {
    if (sector == nullptr || sector[510] != 0x55 || sector[511] != 0xAA) {
        return 0;
    }
    uint64_t next = 0;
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

std::vector<ArcSectorRun> ArcGptLayoutRuns(uint32_t sectorSize, uint32_t entries,
                                           uint64_t totalSectors) {
    if (sectorSize == 0) {
        return {};
    }
    const uint64_t h = (uint64_t{sectorSize} + 128ull * entries + sectorSize - 1) / sectorSize;
    if (totalSectors < 2 * h + 1) {
        return {};
    }
    return {{0, h + 1}, {totalSectors - h, h}};
}

uint32_t ArcFitPercent(uint64_t usableSectors, uint64_t archivedSum) {
    if (archivedSum == 0) {
        return 100;
    }
    const uint64_t p =
        usableSectors / archivedSum * 100 + usableSectors % archivedSum * 100 / archivedSum;
    return p > 100 ? uint32_t(std::min<uint64_t>(p, UINT32_MAX)) : 100;
}

uint64_t ArcFitSize(uint64_t archivedSize, uint32_t percent) {
    // Whole-percent steps on the size itself: exact for the common doubling,
    // and no sectors lost to a division before the product.
    return archivedSize / 100 * percent + archivedSize % 100 * percent / 100;
}

std::string ArcFreeSpaceName(const char* name, uint32_t diskNumber) {
    const std::string path = name != nullptr ? name : "";
    const size_t slash = path.find_last_of("/\\");
    const size_t from = slash == std::string::npos ? 0 : slash + 1;
    std::string out = path.substr(0, from);
    for (size_t i = 0; i < 4; ++i) {
        const size_t at = from + i;
        out += at < path.size() && path[at] != '.' ? path[at] : '_';
    }
    char tail[32];
    std::snprintf(tail, sizeof tail, "%02u%02u.%c00", diskNumber, 0u, 'f');
    return out + tail;
}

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
    const std::string leadText(lead);
    const std::string indexText(index);
    const std::string fileText(name);
    // The identifier suffix, when the record has one, stays where it is.
    const size_t room =
        ref->length - imgref_::kOffTexts -
        (ref->length >= imgref_::kOffTexts + imgref_::kGuidSuffixBack ? imgref_::kGuidSuffixBack
                                                                      : 0);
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
    std::memset(at, 0, room - need);
    return true;
}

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

void ArcMergeBootSector(const uint8_t* archived, const uint8_t* current, size_t size,
                        uint8_t* out) {
    uint8_t signature[4];
    uint8_t table[64];
    std::memcpy(signature, current + 440, 4);
    std::memcpy(table, current + 446, 64);
    std::memmove(out, archived, size);
    std::memcpy(out + 440, signature, 4);
    std::memcpy(out + 446, table, 64);
}

uint8_t ArcDiskHeaderKind(uint32_t flags) {
    return (flags & kArcBackupMbr) != 0          ? kArcKindMbr
           : (flags & kArcBackupLayout) != 0     ? kArcKindLayout
           : (flags & kArcBackupFirstTrack) != 0 ? kArcKindFirstTrack
                                                 : kArcKindDisk;
}

uint8_t ArcDiskRefKind(uint32_t flags) {
    return (flags & kArcBackupMbr) != 0          ? kArcRefMbr
           : (flags & kArcBackupFirstTrack) != 0 ? kArcRefFirstTrack
           : (flags & kArcBackupLayout) != 0     ? kArcRefLayout
                                                 : kArcRefDisk;
}

uint32_t ArcRefSlotSize(const imgref_* own) {
    return std::max<uint32_t>(2213, own != nullptr ? own->length : 0);
}

std::vector<uint8_t> ArcRefSlot(const imgref_* own, uint8_t kind) {
    std::vector<uint8_t> slot(ArcRefSlotSize(own), 0);
    if (own != nullptr) {
        std::memcpy(slot.data(), own, own->length);
    }
    auto* ref = reinterpret_cast<imgref_*>(slot.data());
    ref->length = uint16_t(slot.size());
    ref->kind = uint8_t((ref->kind & ~imgref_::kKindMask) | (kind & imgref_::kKindMask));
    return slot;
}

std::vector<uint8_t> ArcMakeDiskHeader(CDisk* disk, const uint8_t* record, size_t recordLength,
                                       uint8_t kind, uint32_t varLength, uint32_t refRoom) {
    // The record's tail: from its tail offset to its length.
    const uint32_t tailAt = record != nullptr && recordLength >= _BACKUP_INFO::kSize
                                ? rec::LoadLe32(record + _BACKUP_INFO::kOffLongLabelOffset)
                                : 0;
    const uint32_t tail =
        tailAt != 0 && tailAt < recordLength ? uint32_t(recordLength - tailAt) : 0;
    const uint64_t length = uint64_t{IMGHDR::kFixedSize} + varLength + refRoom + tail;
    if (disk == nullptr || length > 0x7FFFFFFF) {
        return {};
    }
    std::vector<uint8_t> bytes(size_t(length), 0);
    auto* h = reinterpret_cast<IMGHDR*>(bytes.data());
    const uint32_t sectorSize = disk->GetSectorSize() != 0 ? disk->GetSectorSize() : 512;
    uint8_t shift = 0;
    while ((1u << shift) < sectorSize && shift < 31) {
        ++shift;
    }
    h->headerLength = uint32_t(length);
    h->creationTime = uint64_t(std::time(nullptr));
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

void ArcWalkObjects(CDisk* disk, const std::function<bool(CPartition*)>& f) {
    if (disk == nullptr) {
        return;
    }
    for (CPartition* p = disk->GetFirstPartition(); p != nullptr;) {
        if (!f(p)) {
            return;
        }
        if (p->IsExtended()) {
            auto* first = static_cast<CPartition*>(static_cast<CExtendedPartition*>(p)->GetHead());
            p = first != nullptr ? first : disk->GetNextPartition(p, 0);
        } else {
            p = GetNextPartition(disk, p);
        }
    }
}

bool ArcSkipped(CPartition* part, CPartition** list) {
    if (part->IsFreeSpace()) {
        return true;
    }
    const bool havenOrdinary =
        (CModelRoot::m_Layout.u32(layout::kOffOptions64) & kArcLayoutHavenOrdinary) != 0;
    if (part->IsBackupHaven() && !havenOrdinary) {
        return true;
    }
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
    area->assign(kLargeDiskDescSize + kLargePartDescSize * (n + 1), 0xFF);
    std::memset(area->data(), 0, kLargeDiskDescSize);
    if (uint32_t r = FillDiskHandle(disk, area->data(), kLargeDiskDescSize); r != 0) {
        return r;
    }
    size_t at = kLargeDiskDescSize;
    uint32_t result = 0;
    ArcWalkObjects(disk, [&](CPartition* p) {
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

// Waiting for the archive object: the writers below answer "not
// implemented" until then.
uint32_t CDisk::Vbf_ArcBackupObj(CArchive*, CArchive*, CPartition**, float, float) {
    return api::kEngNotImplemented;
}
uint32_t CDisk::Vbf_ArcCreate(CArchive*, CPartition**) {
    return api::kEngNotImplemented;
}
uint32_t CDisk::Vbf_ArcBackupMBR(CArchive*) {
    return api::kEngNotImplemented;
}
uint32_t CDisk::Vbf_ArcBackupFirstTrack(CArchive*) {
    return api::kEngNotImplemented;
}
uint32_t CDisk::Vbf_ArcBackupPartsLayout(CArchive*) {
    return api::kEngNotImplemented;
}
uint32_t CDisk::Vbf_SubArcFillBackupInfo(CArchive**, CArchive*, CPartition*) {
    return api::kEngNotImplemented;
}
uint32_t CDisk::Vbf_FreeSpaceArcCreate(CArchive*) {
    return api::kEngNotImplemented;
}
uint32_t CDisk::Vbf_FormNameForFreeSpace(imgref_* ref) {
    const char* file = imgRef_GetFileName(ref);
    if (file == nullptr) {
        return api::kEngBadParam;
    }
    const std::string name = ArcFreeSpaceName(file, GetDiskBIOSNumber());
    if (!ArcSetRefFileName(ref, name.c_str())) {
        return api::kEngNoMemory;
    }
    ref->kind = uint8_t((ref->kind & ~imgref_::kKindMask) | 11);
    return 0;
}
uint32_t CDisk::Vbf_DiskFillBackupIndexBlock(CArchive*) {
    return api::kEngNotImplemented;
}
