// Disk restore: the whole disk from a disk archive and its children, and
// the MBR, first-track and layout archives.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "archive/arc_errors.h"
#include "archive/arc_records.h"
#include "archive/imgref.h"
#include "archive/na_api.h"
#include "core/api/result_codes.h"
#include "macxio/bio.h"
#include "runtime/log_api.h"
#include "stub1/arc/arc.h"
#include "stub1/arc/arc_desc.h"
#include "stub1/arc/arcdisk.h"
#include "stub1/comp.h"
#include "stub1/disk.h"
#include "stub1/extended.h"
#include "stub1/model_root.h"
#include "stub1/oper_statistic.h"
#include "stub1/part.h"
#include "stub1/teletype.h"
#include "stub1/windows_fixups.h"
#include "zodure/layout_ini.h"

namespace {

bool BreakPending() {
    return IsBrkEnabled() && GetBreakFlags() != 0;
}

bool IsExtendedMbrType(uint8_t type) {
    const uint8_t t = CPartition::GetTypeUnHidden(type);
    return t == 0x05 || t == 0x0F;
}

// A crosslink of a restored partition with the Backup Haven partition.
constexpr uint32_t kErrBackupHavenCrosslink = api::kEngBackupHavenCrosslink;
// Settings keys: Backup Haven partitions as ordinary ones, and the
// adjustment of every restored Windows to new hardware.
constexpr int32_t kKeyHavenAsUsual = 104;
constexpr int32_t kKeyUniversalRestore = 102;

bool Setting(int32_t key) {
    return GetLayoutKeyValue(CModelRoot::GetLayout(), key) != 0;
}

// A Backup Haven partition, by its type or as formatted in this run.
bool IsHaven(CPartition* p) {
    return p->IsBackupHaven() || CPartition::IsBackupHaven(p);
}

// The disk's Backup Haven partition a whole-disk restore keeps, with the
// boot partition behind it when there is one; null when the settings treat
// it as an ordinary partition.
CPartition* KeptHaven(CDisk* disk, CPartition** boot = nullptr) {
    CPartition* haven = nullptr;
    if (!Setting(kKeyHavenAsUsual)) {
        for (CPartition* p = disk->GetFirstNotFreePartitionEx(); p != nullptr;
             p = disk->GetNextNotFreePartitionEx(p)) {
            if (!p->IsExtended() && IsHaven(p)) {
                haven = p;
                break;
            }
        }
    }
    if (boot != nullptr) {
        CPartition* next = haven != nullptr ? disk->GetNextNotFreePartitionEx(haven) : nullptr;
        *boot = next != nullptr && next->IsBackupHavenBoot(false, false) ? next : nullptr;
    }
    return haven;
}

// Whether [start, start + size) overlaps the kept Backup Haven or its
// boot partition.
bool CrossesHaven(CPartition* haven, CPartition* boot, uint64_t start, uint64_t size) {
    for (CPartition* kept : {haven, boot}) {
        uint64_t at = 0;
        uint64_t n = 0;
        if (kept != nullptr) {
            GetIntersection(kept->GetStart(), kept->GetSize(), start, size, &at, &n);
        }
        if (n != 0) {
            return true;
        }
    }
    return false;
}

bool IsHavenPart(CPartition* p) {
    return IsHaven(p) || p->IsBackupHavenBoot(true, true);
}

bool AllFF(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (p[i] != 0xFF) {
            return false;
        }
    }
    return true;
}

}  // namespace

uint32_t ArcReadDiskPlan(const uint8_t* header, size_t length, ArcDiskPlan* plan) {
    if (header == nullptr || plan == nullptr || length < IMGHDR::kFixedSize) {
        return api::kEngBadParam;
    }
    IMGHDR h;
    std::memcpy(&h, header, sizeof h);
    if (h.headerLength > length ||
        uint64_t{IMGHDR::kFixedSize} + h.varLength + h.tailLength > h.headerLength ||
        h.varLength < kLargeDiskDescSize) {
        return api::kEngBadArchive;
    }
    *plan = ArcDiskPlan{};
    plan->gpt = (h.optionFlags & kArcHdrOptGpt) != 0;
    plan->sectorSize = h.sectorShift == 0 ? 512 : h.sectorShift < 26 ? 1u << h.sectorShift : 0;
    const uint8_t* area = header + IMGHDR::kFixedSize;
    if (uint32_t r = FillDiskInfoFromHandle(area, kLargeDiskDescSize, &plan->disk, true, plan->gpt);
        r != 0) {
        return r;
    }
    // The area's unused slots are filled with 0xFF.
    for (size_t at = kLargeDiskDescSize; at + kLargePartDescSize <= h.varLength;
         at += kLargePartDescSize) {
        if (AllFF(area + at, 16)) {
            break;
        }
        ArcDiskPlan::Entry e;
        if (uint32_t r =
                FillPartInfoFromHandle(area + at, kLargePartDescSize, &e.info, true, nullptr);
            r != 0) {
            return r;
        }
        e.extended = (e.info.u64(_PARTITION_INFO::kOffPartFlags) & kPartFlagExtended) != 0 ||
                     IsExtendedMbrType(e.Type());
        plan->entries.push_back(e);
    }
    // The references, each within the reference area (between the
    // variable area and the reserved tail), copied so that the plan
    // outlives the header.
    size_t at = IMGHDR::kFixedSize + size_t(h.varLength);
    const size_t end = size_t(h.headerLength) - h.tailLength;
    for (uint32_t i = 0; i < h.refCount; ++i) {
        if (at + 2 > end) {
            return api::kEngBadArchive;
        }
        const uint16_t n = rec::LoadLe16(header + at);
        if (n < imgref_::kOffTexts || n > end - at) {
            return api::kEngBadArchive;
        }
        plan->refs.emplace_back(header + at, header + at + n);
        at += n;
    }
    // Partition descriptors and partition references pair up in order.
    size_t next = 0;
    for (ArcDiskPlan::Entry& e : plan->entries) {
        if (e.extended) {
            continue;
        }
        while (next < plan->refs.size() &&
               (plan->refs[next][2] & imgref_::kKindMask) != kArcRefPartition) {
            ++next;
        }
        e.child = next < plan->refs.size() ? int(next++) : -1;
    }
    return 0;
}

namespace {

// The recreation of one disk's partitions from a plan.
class Recreator {
public:
    Recreator(CDisk* disk, const ArcDiskPlan& plan) : m_disk(disk), m_plan(plan) {}

    uint32_t Run(int fit, const ArcRestoreOne& restore, uint32_t* restored);

private:
    const ArcDiskPlan::Entry* ArchivedExtended() const {
        for (const auto& e : m_plan.entries) {
            if (e.extended) {
                return &e;
            }
        }
        return nullptr;
    }
    // The extended partition that holds [start, start + size), made or
    // widened as needed; 0 or the failure.
    uint32_t EnsureExtended(uint64_t start, uint64_t size, uint64_t end, bool fitting);
    // Trims the extended partition off the range of a primary child.
    uint32_t ClearExtendedFrom(uint64_t start, uint64_t size);
    void TakeIdentity(CPartition* made, const ArcDiskPlan::Entry& e);
    // With fit: where the extended partition made for the logical child
    // `first` ends: the disk's end, unless a primary child follows the run
    // of logical ones, which then keeps its fitted room behind them.
    uint64_t FittedRunEnd(size_t first, uint64_t start, uint32_t percent) const {
        uint64_t room = 0;
        const uint64_t track = std::max<uint64_t>(m_disk->GetLogicalCylinderSize(), 1);
        for (size_t i = first; i < m_plan.entries.size(); ++i) {
            const ArcDiskPlan::Entry& e = m_plan.entries[i];
            if (e.extended || e.child < 0) {
                continue;
            }
            if (e.Primary()) {
                return std::min(m_disk->GetLastUsableSector(), start + room - 1);
            }
            room += ArcFitSize(e.Size(), percent) + track;
        }
        return m_disk->GetLastUsableSector();
    }

    CDisk* m_disk;
    const ArcDiskPlan& m_plan;
};

uint32_t Recreator::ClearExtendedFrom(uint64_t start, uint64_t size) {
    CExtendedPartition* ext = m_disk->GetExtended();
    if (ext == nullptr) {
        return 0;
    }
    uint64_t at = 0;
    uint64_t n = 0;
    GetIntersection(ext->GetStart(), ext->GetSize(), start, size, &at, &n);
    if (n == 0) {
        return 0;
    }
    if (ext->GetStart() == start && ext->GetSize() == size) {
        return api::kEngNoFreeSpace;
    }
    // An extended partition that still holds logical partitions is not cut
    // under them: the primary child cannot go there.
    for (CBaseObj* o = ext->GetHead(); o != nullptr; o = ext->GetNextObj(o)) {
        auto* p = static_cast<CPartition*>(o);
        uint64_t s = 0;
        uint64_t l = 0;
        GetIntersection(p->GetStart(), p->GetSize(), start, size, &s, &l);
        if (!p->IsFreeSpace() && l != 0) {
            return api::kEngNoFreeSpace;
        }
    }
    // Only an extended partition without logical partitions is in the way
    // here: it is made again around what remains.
    uint64_t newStart = ext->GetStart();
    uint64_t newEnd = ext->GetEnd();
    if (at == ext->GetStart()) {
        newStart = at + n;
    } else {
        newEnd = at - 1;
    }
    if (uint32_t r = m_disk->DeleteExtended(); r != 0) {
        return r;
    }
    m_disk->CorrectPartitionsList();
    if (newEnd <= newStart) {
        return 0;
    }
    return m_disk->CreatePartition1(m_disk->GetExtendedType(newStart, newEnd - newStart + 1),
                                    newStart, newEnd - newStart + 1, nullptr, 0);
}

uint32_t Recreator::EnsureExtended(uint64_t start, uint64_t size, uint64_t end, bool fitting) {
    CExtendedPartition* ext = m_disk->GetExtended();
    if (ext != nullptr) {
        return ext->GetStart() < start && start + size - 1 <= ext->GetEnd()
                   ? 0
                   : uint32_t(api::kEngNoFreeSpace);
    }
    // The archived extended partition where it was, else from the track in
    // front of the child to the end asked for.
    uint64_t from = 0;
    uint64_t to = end;
    const ArcDiskPlan::Entry* archived = fitting ? nullptr : ArchivedExtended();
    if (archived != nullptr) {
        from = archived->Start();
        to = archived->Start() + archived->Size() - 1;
    } else {
        const uint64_t track = std::max<uint64_t>(m_disk->GetLogicalGeometry().sectorsPerTrack, 1);
        from = start > track ? start - track : 1;
        // Never into what lies before the free block.
        if (CPartition* block = m_disk->GetPartByAddress(start);
            block != nullptr && block->IsFreeSpace() && block->GetStart() > from) {
            from = block->GetStart();
        }
    }
    to = std::min(to, m_disk->GetLastUsableSector());
    if (to <= from || from >= start || to < start + size - 1) {
        return api::kEngNoFreeSpace;
    }
    // The restored chain starts at the extended partition's first sector, as
    // the tables that were archived do, whatever new partitions would get.
    const int faked = g_fakedFirstEPR;
    g_fakedFirstEPR = 0;
    uint32_t r = m_disk->CreatePartition1(m_disk->GetExtendedType(from, to - from + 1), from,
                                          to - from + 1, nullptr, 0);
    g_fakedFirstEPR = faked;
    if (r == 0) {
        m_disk->CorrectPartitionsList();
    }
    return r;
}

void Recreator::TakeIdentity(CPartition* made, const ArcDiskPlan::Entry& e) {
    if (made == nullptr) {
        return;
    }
    if (m_disk->DiskType == kDiskMbr) {
        // The archived type and active flag come back with the partition
        // (the model would choose a type for an empty one).
        made->SetType(e.Type());
        if (e.Bootable()) {
            made->SetActivePartition(1);
        }
        return;
    }
    if (m_disk->DiskType != kDiskGpt) {
        return;
    }
    const uint8_t* info = e.info.raw;
    made->SetVolumeGptTypeGUID(info + _PARTITION_INFO::kOffPartTypeGuid);
    made->SetGPTAttributes(e.info.u64(_PARTITION_INFO::kOffGptAttributes));
    // The partition's own identifier only on the disk it was taken from.
    if (std::memcmp(m_disk->GetDiskGptGUID(), info + _PARTITION_INFO::kOffDiskGptGuid, 16) == 0) {
        made->SetVolumeGptGUID(info + _PARTITION_INFO::kOffPartGuid);
    }
}

uint32_t Recreator::Run(int fit, const ArcRestoreOne& restore, uint32_t* restored) {
    size_t children = 0;
    uint64_t sum = 0;
    for (const auto& e : m_plan.entries) {
        if (!e.extended && e.child >= 0) {
            ++children;
            sum += e.Size();
        }
    }
    const uint32_t percent = fit ? ArcFitPercent(m_disk->GetUsableSize(), sum) : 100;
    // A kept Backup Haven partition stays where it is: no fit around it.
    CPartition* havenBoot = nullptr;
    CPartition* haven = KeptHaven(m_disk, &havenBoot);
    const bool fitting = fit && percent > 100 && haven == nullptr;
    const float share = children != 0 ? 100.0f / float(children) : 0.0f;
    float position = 0;
    uint32_t result = 0;
    // With fit each partition goes behind the one before it.
    uint64_t place = 0;
    if (CPartition* last = m_disk->GetLastNotFreePartitionEx()) {
        place = last->GetEnd() + 1;
    }
    for (size_t i = 0; i < m_plan.entries.size() && result == 0; ++i) {
        const ArcDiskPlan::Entry& e = m_plan.entries[i];
        if (e.extended || e.child < 0) {
            continue;
        }
        if (BreakPending()) {
            result = kBioErrAborted;
            break;
        }
        uint64_t start = e.Start();
        uint64_t size = e.Size();
        if (fitting) {
            size = ArcFitSize(e.Size(), percent);
            start = e.Primary() ? m_disk->CorrectPrimaryStart(place)
                                : m_disk->CorrectLogicalStart(place);
            if (e.Primary() && start < place) {
                start = m_disk->CorrectPrimaryStart(place + m_disk->GetLogicalCylinderSize());
            }
            // A logical partition needs its boot record's track in front
            // of it, inside the extended partition.
            const uint64_t track =
                std::max<uint64_t>(m_disk->GetLogicalGeometry().sectorsPerTrack, 1);
            if (!e.Primary() && m_disk->DiskType == kDiskMbr && start < place + track) {
                start = std::max(m_disk->CorrectLogicalStart(place + track), place + track);
            }
        }
        // A partition over the Backup Haven is refused as such, not taken
        // for one that does not fit.
        if (size != 0 && CrossesHaven(haven, havenBoot, start, size)) {
            result = kErrBackupHavenCrosslink;
            break;
        }
        CPartition* block = m_disk->GetPartByAddress(start);
        if (block == nullptr || !block->IsFreeSpace() || size == 0 ||
            m_disk->GetLastUsableSector() < start + e.Size() - 1) {
            break;  // it does not fit: the loop ends with what it has
        }
        if (fitting) {
            size = std::min(size, m_disk->GetLastUsableSector() - start + 1);
        }
        uint32_t r = 0;
        CPartition* made = nullptr;
        if (m_disk->DiskType == kDiskMbr && !e.Primary()) {
            // The last logical child of a fit takes the extended partition
            // to the disk's end.
            r = EnsureExtended(
                start, size, fitting ? FittedRunEnd(i, start, percent) : start + size - 1, fitting);
            if (r == 0) {
                m_disk->CorrectPartitionsList();
                r = m_disk->CreatePartition1(e.Type(), start, size, &made, 1);
            }
        } else {
            if (m_disk->DiskType == kDiskMbr) {
                r = ClearExtendedFrom(start, size);
            }
            if (r == 0) {
                r = m_disk->CreatePartition1(e.Type(), start, size, &made, 1);
            }
        }
        if (r == 0 && made == nullptr) {
            r = api::kEngNoFreeSpace;
        }
        if (r == 0) {
            TakeIdentity(made, e);
            m_disk->CorrectPartitionsList();
            r = m_disk->Commit(0, 1);
        }
        if (r == 0) {
            // The commit builds the lists anew: the partition by its place.
            made = m_disk->GetPartByStart(start);
            r = made != nullptr ? restore(made, e, position, position + share)
                                : uint32_t(api::kEngNoFreeSpace);
        }
        if (r == 0) {
            ++*restored;
            place = made->GetEnd() + 1;
        }
        result = r;
        position += share;
    }
    return result;
}

}  // namespace

uint32_t ArcRecreatePartitions(CDisk* disk, const ArcDiskPlan& plan, int fit,
                               const ArcRestoreOne& restore, uint32_t* restored) {
    uint32_t count = 0;
    if (disk == nullptr || !restore) {
        return api::kEngBadParam;
    }
    const uint32_t r = Recreator(disk, plan).Run(fit, restore, &count);
    if (restored != nullptr) {
        *restored = count;
    }
    return r;
}

namespace {

// Whether another disk of the computer carries the GPT identifier.
bool GptIdInUse(CDisk* disk, const uint8_t* guid) {
    CComputer* computer = disk->GetComputer();
    if (computer == nullptr) {
        return false;
    }
    for (CBaseObj* o = computer->GetHead(); o != nullptr; o = computer->GetNextObj(o)) {
        auto* other = static_cast<CDisk*>(o);
        if (other != disk && CDisk::Valid(other) && other->DiskType == kDiskGpt &&
            std::memcmp(other->GetDiskGptGUID(), guid, 16) == 0) {
            return true;
        }
    }
    return false;
}

bool IsZero(const uint8_t* p, size_t n) {
    return std::all_of(p, p + n, [](uint8_t b) { return b == 0; });
}

}  // namespace

namespace {

// Every partition of the disk but the Backup Haven partition and its boot
// partition deleted; a logical Backup Haven keeps an extended partition
// around just the two.
uint32_t ClearAroundHaven(CDisk* disk, CPartition* haven, CPartition* boot) {
    const bool logical = !haven->IsPrimary();
    if (!logical && disk->GetExtended() != nullptr) {
        if (uint32_t r = disk->DeleteExtended(); r != 0) {
            return r;
        }
        disk->CorrectPartitionsList();
    }
    for (;;) {
        CPartition* victim = nullptr;
        for (CPartition* p = disk->GetFirstNotFreePartitionEx(); p != nullptr;
             p = disk->GetNextNotFreePartitionEx(p)) {
            if (p != haven && p != boot && !p->IsExtended()) {
                victim = p;
                break;
            }
        }
        if (victim == nullptr) {
            break;
        }
        if (uint32_t r = disk->DeletePartition(victim, 0, 0, 1); r != 0) {
            return r;
        }
        disk->CorrectPartitionsList();
    }
    if (logical) {
        if (CExtendedPartition* ext = disk->GetExtended()) {
            // From the boot record in front of the first kept logical
            // partition to the end of the last.
            if (uint32_t r = ext->ResizeExtended(0, 0, 2 | 4); r != 0) {
                return r;
            }
            disk->CorrectPartitionsList();
        }
    }
    return 0;
}

}  // namespace

uint32_t ArcPrepareDisk(CDisk* disk, const ArcDiskPlan& plan) {
    if (disk == nullptr) {
        return api::kEngBadParam;
    }
    CPartition* havenBoot = nullptr;
    CPartition* haven = KeptHaven(disk, &havenBoot);
    uint32_t r = 0;
    if (haven == nullptr) {
        disk->DeleteAllPartitions(1);
        disk->CorrectPartitionsList();
    } else if ((r = ClearAroundHaven(disk, haven, havenBoot)) != 0) {
        return r;
    }
    if (plan.gpt && disk->DiskType == kDiskMbr) {
        // The style changes in the model only: the commit below writes the
        // one new table.
        const uint32_t writes = CBaseObj::m_writeEnable;
        CBaseObj::m_writeEnable = 0;
        r = disk->ConvertToBasicGpt(0, 0, 0);
        CBaseObj::m_writeEnable = writes;
    }
    const uint8_t* guid = plan.disk.raw + _DISK_INFO::kOffLayoutId;
    if (r == 0 && plan.gpt && disk->DiskType == kDiskGpt && !IsZero(guid, 16) &&
        !GptIdInUse(disk, guid)) {
        disk->SetDiskGptGUID(guid);
    }
    if (r == 0) {
        r = disk->Commit(0, 1);
    }
    if (r == 0 && !plan.gpt && disk->DiskType == kDiskGpt && disk->DiskRetained == 0) {
        r = disk->ConvertToBasicMbr(4, 0, 1);
    }
    return r;
}

uint32_t ArcFinishDisk(CDisk* disk, const ArcDiskPlan& plan) {
    if (disk == nullptr) {
        return api::kEngBadParam;
    }
    const uint32_t signature = plan.disk.u32(_DISK_INFO::kOffDiskMark);
    if (signature == 0 || signature == disk->GetMbrID() || !disk->IsMbrIDUnique(signature, 0)) {
        return 0;
    }
    return disk->SetMbrID(signature, 1);
}

namespace {

// The restore record's flag word (the backup kinds) and option word.
constexpr size_t kOffRestoreKind = _RESTORE_INFO::kOffRestoreOptions;
constexpr size_t kOffRestoreFit = _RESTORE_INFO::kOffRestoreFlags;

uint32_t SectorSizeOf(const IMGHDR* h) {
    return h->sectorShift == 0 ? 512 : h->sectorShift < 26 ? 1u << h->sectorShift : 0;
}

// The header checks every single-purpose restore makes.
uint32_t CheckHeader(CDisk* disk, CArchive* archive, const IMGHDR** out) {
    const IMGHDR* h = archive != nullptr ? archive->GetHeader() : nullptr;
    if (h == nullptr || h->sectorsPerBlock == 0) {
        return api::kEngBadParam;
    }
    if (SectorSizeOf(h) != disk->GetSectorSize()) {
        return kBioErrSectorSize;
    }
    *out = h;
    return 0;
}

struct Block {
    uint64_t start;
    uint64_t sectors;
    std::vector<uint8_t> data;
};

// Every block of a small archive (MBR, first track, layout), read before
// anything is written so that a damaged archive writes nothing. `limit`
// bounds the sectors read.
uint32_t ReadBlocks(CArchive* archive, uint32_t sectorSize, uint64_t limit,
                    std::vector<Block>* blocks) {
    const IMGHDR* h = archive->GetHeader();
    const size_t room = size_t(h->sectorsPerBlock) * sectorSize;
    std::vector<uint8_t> buffer(room);
    uint64_t total = 0;
    for (;;) {
        imgblk_ block{};
        uint8_t* data = nullptr;
        uint32_t units = 0;
        const uint32_t r =
            archive->SequenceReadBlock(&block, &data, buffer.data(), nullptr, &units);
        if (r == kNaEndOfArchive) {
            return 0;
        }
        if (r != 0) {
            return r;
        }
        const uint64_t sectors = uint64_t{block.units} * block.SectorsPerUnit();
        if (sectors * sectorSize > room || (block.flags & imgblk_::kFlagBitmap) != 0) {
            return api::kEngBadArchive;
        }
        total += sectors;
        if (total > limit) {
            return api::kEngBadArchive;
        }
        const uint8_t* from = data != nullptr ? data : buffer.data();
        blocks->push_back(
            {block.Start(), sectors, std::vector<uint8_t>(from, from + sectors * sectorSize)});
    }
}

// Opens the child archive a disk archive's reference names.
std::unique_ptr<CArchive> OpenChildAt(CArchive* parent, const imgref_* ref, uint32_t* error) {
    auto child = std::make_unique<CNewArchive>(parent->GetStubMan());
    uint32_t r = child->Create(nullptr, ref, parent->GetArcPassword(), parent->GetNetCredentials());
    if (r == 0) {
        child->SetParent(parent);
        r = child->Open(1, 1);
    }
    *error = r;
    return r == 0 ? std::move(child) : nullptr;
}

// The child's file beside the disk archive, for a set that was moved or
// copied off its discs into another folder; empty when that is no other
// place.
std::string BesideParent(CArchive* parent, const imgref_* ref) {
    const imgref_* own = parent->GetOwnRef();
    const char* parentName = own != nullptr ? imgRef_GetFileName(own) : nullptr;
    const char* childName = imgRef_GetFileName(ref);
    if (parentName == nullptr || childName == nullptr) {
        return {};
    }
    const char* slash = std::strrchr(parentName, '/');
    const char* base = std::strrchr(childName, '/');
    base = base != nullptr ? base + 1 : childName;
    if (slash == nullptr || *base == '\0') {
        return {};
    }
    std::string beside(parentName, size_t(slash - parentName) + 1);
    beside += base;
    return beside == childName ? std::string() : beside;
}

std::unique_ptr<CArchive> OpenChild(CArchive* parent, const std::vector<uint8_t>& ref,
                                    uint32_t* error) {
    const auto* named = reinterpret_cast<const imgref_*>(ref.data());
    std::unique_ptr<CArchive> child = OpenChildAt(parent, named, error);
    if (child) {
        return child;
    }
    const std::string beside = BesideParent(parent, named);
    if (beside.empty() || ::access(beside.c_str(), F_OK) != 0) {
        return nullptr;
    }
    // The record grows by the new name's length, its identifier suffix
    // kept at its back.
    const size_t length = std::min<size_t>(named->length, ref.size());
    const size_t back =
        length >= imgref_::kOffTexts + imgref_::kGuidSuffixBack ? imgref_::kGuidSuffixBack : 0;
    const size_t grown = length + beside.size() + 1;
    if (length < imgref_::kOffTexts || grown > UINT16_MAX) {
        return nullptr;
    }
    std::vector<uint8_t> moved(grown, 0);
    std::memcpy(moved.data(), ref.data(), length - back);
    std::memcpy(moved.data() + grown - back, ref.data() + length - back, back);
    reinterpret_cast<imgref_*>(moved.data())->length = uint16_t(grown);
    if (!ArcSetRefFileName(reinterpret_cast<imgref_*>(moved.data()), beside.c_str())) {
        return nullptr;
    }
    uint32_t again = 0;
    child = OpenChildAt(parent, reinterpret_cast<const imgref_*>(moved.data()), &again);
    if (child) {
        *error = 0;
    }
    return child;
}

// The whole-disk plan of an open disk archive.
uint32_t PlanOf(CArchive* archive, ArcDiskPlan* plan) {
    const IMGHDR* h = archive->GetHeader();
    if (h == nullptr) {
        return api::kEngBadArchive;
    }
    return ArcReadDiskPlan(reinterpret_cast<const uint8_t*>(h), h->headerLength, plan);
}

uint32_t RestoreWhole(CDisk* disk, CArchive* archive, int fit);

// Where the archive had a recreated partition and where it is now.
RestoredPartitionPlace PlaceOf(CDisk* disk, CPartition* made, const ArcDiskPlan::Entry& e) {
    RestoredPartitionPlace place;
    const uint64_t ss = disk->GetSectorSize();
    const uint64_t flags = e.Flags();
    place.archivedGpt = (flags & kPartFlagGptDisk) != 0 && (flags & kPartFlagRetained) == 0;
    place.archivedStart = e.Start() * ss;
    place.archivedLength = e.Size() * ss;
    if (place.archivedGpt) {
        std::memcpy(place.archivedDiskGuid, e.info.raw + _PARTITION_INFO::kOffDiskGptGuid, 16);
        std::memcpy(place.archivedPartGuid, e.info.raw + _PARTITION_INFO::kOffPartGuid, 16);
    }
    place.newGpt = disk->DiskType == kDiskGpt && !IsZero(disk->GetDiskGptGUID(), 16);
    place.newStart = made->GetStart() * ss;
    place.newLength = made->GetSize() * ss;
    if (place.newGpt) {
        std::memcpy(place.newDiskGuid, disk->GetDiskGptGUID(), 16);
        std::memcpy(place.newPartGuid, made->GetVolumeGptGUID(), 16);
    }
    return place;
}

// Each resizable used partition followed by a free block grows to that
// block's end; with a kept Backup Haven its own partitions stay.
uint32_t GrowIntoFree(CDisk* disk, bool haven) {
    std::vector<uint64_t> starts;
    for (CPartition* p = disk->GetFirstNotFreePartitionEx(); p != nullptr;
         p = disk->GetNextNotFreePartitionEx(p)) {
        if (!p->IsExtended()) {
            starts.push_back(p->GetStart());
        }
    }
    // By start: a resize builds the lists anew.
    for (const uint64_t start : starts) {
        CPartition* p = disk->GetPartByStart(start);
        if (p == nullptr || p->IsFreeSpace() || (haven && IsHavenPart(p)) ||
            !p->IsResizeAvailableInGeneral()) {
            continue;
        }
        CPartition* next = disk->GetPartByAddress(p->GetEnd() + 1);
        if (next == nullptr || !next->IsFreeSpace() || next->GetEnd() <= p->GetEnd()) {
            continue;
        }
        const uint64_t size = next->GetEnd() - p->GetStart() + 1;
        // The data is back whatever becomes of the growth: a resize that
        // cannot run (no restart protection, a file system that does not
        // grow) leaves the partition as restored and ends the pass; only a
        // cancellation fails the restore.
        if (uint32_t r = p->Resize(size, 0, 0, 0); r != 0) {
            logprintf(
                "Disk restore: partition at %llu not grown into the free space behind it "
                "(0x%x)\n",
                static_cast<unsigned long long>(start), r);
            return r == kBioErrAborted ? r : 0;
        }
    }
    return 0;
}

}  // namespace

uint32_t CDisk::Vbf_ArcRestore(CArchive* archive) {
    if (archive == nullptr) {
        return api::kEngBadParam;
    }
    stub1PutStatPercentLimits(0, 0);
    if (uint32_t r = archive->Open(1, 1); r != 0) {
        return r;
    }
    uint32_t result = 0;
    const IMGHDR* h = archive->GetHeader();
    const _RESTORE_INFO* rec = archive->GetRestoreInfo();
    const uint32_t asked = rec != nullptr ? rec->u32(kOffRestoreKind) : 0;
    const int fit = rec != nullptr && (rec->u16(kOffRestoreFit) & 1) != 0 ? 1 : 0;
    if (h == nullptr) {
        result =
            archive->GetLastError() != 0 ? archive->GetLastError() : uint32_t(api::kEngBadArchive);
    } else if (SectorSizeOf(h) != GetSectorSize()) {
        result = kBioErrSectorSize;
    }
    const bool mbrArc = h != nullptr && (h->archFlags & kArcHdrMbr) != 0;
    const bool trackArc = h != nullptr && (h->archFlags & kArcHdrFirstTrack) != 0;
    const bool layoutArc = h != nullptr && (h->optionFlags & kArcHdrOptLayout) != 0;
    enum { kWhole, kMbr, kTrack, kLayout } what = kWhole;
    if (result == 0) {
        if ((asked & kArcBackupMbr) != 0) {
            what = layoutArc ? kLayout : kMbr;
        } else if ((asked & kArcBackupFirstTrack) != 0) {
            what = kTrack;
            if (mbrArc || layoutArc) {
                result = api::kEngBadParam;
            }
        } else if ((asked & kArcBackupLayout) != 0) {
            what = kLayout;
            if (!layoutArc) {
                result = api::kEngBadParam;
            }
        } else {
            what = mbrArc ? kMbr : layoutArc ? kLayout : trackArc ? kTrack : kWhole;
        }
    }
    if (result == 0) {
        const char* shown = CArchive::arcFilterCredentials(archive->GetArchiveName());
        const uint32_t message = what == kMbr      ? 737
                                 : what == kTrack  ? 739
                                 : what == kLayout ? 741
                                                   : 743;
        CStub1Teletype(0, message, GetDiskNumber(), shown);
        if (what != kWhole && m_writeEnable == 0) {
            result = 0;  // planning: the single-purpose restores write nothing
        } else if (what == kMbr) {
            result = Vbf_ArcRestoreMBR(archive);
        } else if (what == kTrack) {
            result = Vbf_ArcRestoreFirstTrack(archive);
        } else if (what == kLayout) {
            result = Vbf_ArcRestorePartsLayout(archive);
        } else {
            result = RestoreWhole(this, archive, fit);
        }
    }
    archive->Close(0);
    stub1PutStatPercentLimits(100, 100);
    return result;
}

uint32_t CDisk::Vbf_ArcRestoreDisk(CArchive* archive, int fit) {
    if (archive == nullptr) {
        return api::kEngBadParam;
    }
    ArcDiskPlan plan;
    if (PlanOf(archive, &plan) != 0) {
        return api::kEngBadArchive;
    }
    if (plan.sectorSize != GetSectorSize()) {
        return kBioErrSectorSize;
    }
    stub1PutStatPercentLimits(0, 0);
    const bool writes = m_writeEnable != 0;
    const bool haven = KeptHaven(this) != nullptr;
    std::vector<RestoredPartitionPlace> places;
    uint32_t restored = 0;
    uint32_t r = ArcRecreatePartitions(
        this, plan, fit,
        [&](CPartition* made, const ArcDiskPlan::Entry& e, float from, float to) -> uint32_t {
            if (!writes) {
                return 0;
            }
            places.push_back(PlaceOf(this, made, e));
            uint32_t error = 0;
            std::unique_ptr<CArchive> child =
                OpenChild(archive, plan.refs[size_t(e.child)], &error);
            if (!child) {
                return error;
            }
            const uint32_t rc = made->Vbf_ArcRestore(child.get(), 0, 0, from, to);
            child->Close(1);
            return rc;
        },
        &restored);
    stub1PutStatPercentLimits(100, 100);
    // Growing pass: the partitions take the free space behind them; those
    // of the Backup Haven stay as they are.
    if (r == 0 && (fit || haven)) {
        r = GrowIntoFree(this, haven);
    }
    if (restored != 0 && writes && r != kBioErrRestartNeeded) {
        if (const uint32_t e = ArcFinishDisk(this, plan); e != 0 && r == 0) {
            r = e;
        }
        if (IWindowsFixups* fixups = WindowsFixups(); fixups != nullptr && !places.empty()) {
            // The new lengths are the partitions' after the growing pass.
            for (RestoredPartitionPlace& place : places) {
                if (CPartition* p = GetPartByStart(place.newStart / GetSectorSize())) {
                    place.newLength = p->GetSize() * GetSectorSize();
                }
            }
            fixups->CorrectDiskRestore(this, places, plan.disk.u32(_DISK_INFO::kOffDiskMark));
        }
        const _RESTORE_INFO* rec = archive->GetRestoreInfo();
        const bool newHardware =
            rec != nullptr && (rec->u8(_RESTORE_INFO::kOffRestoreFlags) & 0x80) != 0;
        if (r == 0 && GetStubMan() != nullptr && (newHardware || Setting(kKeyUniversalRestore))) {
            r = MakeP2Changes(1, nullptr, nullptr, nullptr);
        }
    }
    return r;
}

uint32_t CDisk::Vbf_ArcRestoreMBR(CArchive* archive) {
    const IMGHDR* h = nullptr;
    if (uint32_t r = CheckHeader(this, archive, &h); r != 0) {
        return r;
    }
    const uint32_t ss = GetSectorSize();
    std::vector<uint8_t> current(ss);
    if (uint32_t r = DirectReadWrite(true, 0, 1, current.data(), false); r != 0) {
        return r;
    }
    std::vector<uint8_t> buffer(size_t(h->sectorsPerBlock) * ss);
    imgblk_ block{};
    uint8_t* data = nullptr;
    uint32_t units = 0;
    const uint32_t r = archive->SequenceReadBlock(&block, &data, buffer.data(), nullptr, &units);
    if (r == kNaEndOfArchive) {
        return 0;
    }
    if (r != 0) {
        return r;
    }
    if (block.Start() != 0 || block.units == 0 || (block.flags & imgblk_::kFlagBitmap) != 0) {
        return api::kEngBadArchive;
    }
    const uint8_t* archived = data != nullptr ? data : buffer.data();
    std::vector<uint8_t> sector(ss);
    ArcMergeBootSector(archived, current.data(), ss, sector.data());
    return DiskReadWrite(false, 0, 1, sector.data(), nullptr, false);
}

uint32_t CDisk::Vbf_ArcRestoreFirstTrack(CArchive* archive) {
    const IMGHDR* h = nullptr;
    if (uint32_t r = CheckHeader(this, archive, &h); r != 0) {
        return r;
    }
    const uint32_t ss = GetSectorSize();
    // The area in front of the first partition; behind a GPT only sector 0
    // is boot code, the rest is the table.
    uint64_t area = GetBootLoaderSize();
    if (CPartition* first = GetFirstNotFreePartition()) {
        area = std::min(area, first->GetStart());
    }
    if (DiskType == kDiskGpt) {
        area = 1;
    }
    if (area == 0) {
        return 0;
    }
    std::vector<uint8_t> current(ss);
    if (uint32_t r = DirectReadWrite(true, 0, 1, current.data(), false); r != 0) {
        return r;
    }
    std::vector<Block> blocks;
    if (uint32_t r = ReadBlocks(archive, ss, std::max<uint64_t>(area, 1ull << 16), &blocks);
        r != 0) {
        return r;
    }
    // Sector 0 first keeps the disk's table and signature; the rest is cut
    // at the area's end, never into a partition.
    for (Block& b : blocks) {
        if (b.start >= area) {
            continue;
        }
        const uint64_t n = std::min(b.sectors, area - b.start);
        if (b.start == 0) {
            ArcMergeBootSector(b.data.data(), current.data(), ss, b.data.data());
        }
        if (uint32_t r = DiskReadWrite(false, b.start, uint32_t(n), b.data.data(), nullptr, false);
            r != 0) {
            return r;
        }
    }
    return 0;
}

uint32_t CDisk::Vbf_ArcRestorePartsLayout(CArchive* archive) {
    const IMGHDR* h = nullptr;
    if (uint32_t r = CheckHeader(this, archive, &h); r != 0) {
        return r;
    }
    const uint32_t ss = GetSectorSize();
    std::vector<Block> blocks;
    if (uint32_t r = ReadBlocks(archive, ss, 1ull << 20, &blocks); r != 0) {
        return r;
    }
    // A layout that does not fit the disk is refused before any write.
    for (const Block& b : blocks) {
        if (b.start >= GetSize() || b.sectors > GetSize() - b.start) {
            return kBioErrUnsuitable;
        }
    }
    for (Block& b : blocks) {
        if (uint32_t r =
                DiskReadWrite(false, b.start, uint32_t(b.sectors), b.data.data(), nullptr, false);
            r != 0) {
            return r;
        }
    }
    return SyncMedium();
}

uint32_t CDisk::Vbf_ArcFillDisk(CArchive* archive, float from, float to) {
    const IMGHDR* h = nullptr;
    if (archive == nullptr || GetStubMan() == nullptr) {
        return api::kEngBadParam;
    }
    if (uint32_t r = CheckHeader(this, archive, &h); r != 0) {
        return r;
    }
    const uint32_t ss = GetSectorSize();
    const uint64_t last = GetLastUsableSector();
    stub1PutStatPercentLimits(from, to);
    std::vector<uint8_t> buffer(size_t(h->sectorsPerBlock) * ss);
    const std::vector<CPartition*> used = GetUsedPartitions();
    uint32_t result = 0;
    for (;;) {
        // A break ends the fill as a failure: the free space is not all back.
        if (BreakPending()) {
            result = kBioErrAborted;
            break;
        }
        imgblk_ block{};
        uint8_t* data = nullptr;
        uint32_t units = 0;
        const uint32_t r =
            archive->SequenceReadBlock(&block, &data, buffer.data(), nullptr, &units);
        if (r == kNaEndOfArchive) {
            break;
        }
        if (r != 0) {
            result = r;
            break;
        }
        const uint64_t sectors = uint64_t{block.units} * block.SectorsPerUnit();
        if (sectors * ss > buffer.size() || (block.flags & imgblk_::kFlagBitmap) != 0) {
            result = api::kEngBadArchive;
            break;
        }
        const uint64_t start = block.Start();
        if (start > last || sectors == 0) {
            continue;
        }
        const uint64_t n = std::min(sectors, last - start + 1);
        // Free space only: a block over a partition is no free block of
        // this disk.
        for (CPartition* p : used) {
            uint64_t s = 0;
            uint64_t l = 0;
            GetIntersection(p->GetStart(), p->GetSize(), start, n, &s, &l);
            if (l != 0) {
                result = kBioErrUnsuitable;
                break;
            }
        }
        if (result != 0) {
            break;
        }
        const uint8_t* bytes = data != nullptr ? data : buffer.data();
        result =
            DiskReadWrite(false, start, uint32_t(n), const_cast<uint8_t*>(bytes), nullptr, false);
        if (result != 0) {
            break;
        }
    }
    stub1PutStatPercentLimits(to, to);
    return result;
}

namespace {

// The archived sector 0 of a GPT disk that carried a hybrid MBR, written
// back whole once the partitions are at their archived places: its slots
// name those places. A slot that names no partition of the disk now leaves
// the protective MBR as it is.
uint32_t RestoreHybridMbr(CDisk* disk, CArchive* archive) {
    const uint32_t ss = disk->GetSectorSize();
    const IMGHDR* h = archive->GetHeader();
    if (h == nullptr || h->sectorsPerBlock == 0 || archive->ResetSequenceReadWrite() != 0) {
        return 0;
    }
    std::vector<uint8_t> buffer(size_t(h->sectorsPerBlock) * ss);
    imgblk_ block{};
    uint8_t* data = nullptr;
    uint32_t units = 0;
    if (archive->SequenceReadBlock(&block, &data, buffer.data(), nullptr, &units) != 0 ||
        block.Start() != 0 || block.units == 0) {
        return 0;
    }
    const uint8_t* sector = data != nullptr ? data : buffer.data();
    if (sector[510] != 0x55 || sector[511] != 0xAA) {
        return 0;
    }
    bool protective = false;
    for (int i = 0; i < 4; ++i) {
        const uint8_t* slot = sector + 446 + 16 * i;
        const uint8_t type = slot[4];
        const uint32_t start = rec::LoadLe32(slot + 8);
        const uint32_t size = rec::LoadLe32(slot + 12);
        if (type == 0) {
            continue;
        }
        if (type == 0xEE) {
            protective = protective || start == 1;
            continue;
        }
        CPartition* p = disk->GetPartByStart(start);
        if (p == nullptr || p->IsFreeSpace() || p->GetSize() < size) {
            return 0;
        }
    }
    if (!protective) {
        return 0;
    }
    std::vector<uint8_t> out(sector, sector + ss);
    if (uint32_t r = disk->DiskReadWrite(false, 0, 1, out.data(), nullptr, false); r != 0) {
        return r;
    }
    return disk->SyncMedium();
}

// A disk of MBR slots without an active partition, or whose active one is
// the Backup Haven, starts the first Windows boot store found on a primary
// partition: it becomes the active one, unhidden. The commit's code.
uint32_t ActivateWindowsBoot(CDisk* disk) {
    CPartition* active = nullptr;
    if (disk->DoesContainPart(0, &active) != 0 && active != nullptr && !IsHaven(active)) {
        return 0;
    }
    IWindowsFixups* fixups = WindowsFixups();
    CPartition* boot = fixups != nullptr ? fixups->FindWindowsBootPartition(disk) : nullptr;
    if (boot == nullptr || !CPartition::Valid(boot) || !boot->IsPrimary() || boot->IsFreeSpace() ||
        boot->GetDisk() != disk) {
        return 0;
    }
    if (active != nullptr) {
        active->MakeNotBootable(0);
    }
    boot->MakeBootable(0);
    boot->UnHidePartition();
    return disk->Commit(0, 1);
}

uint32_t RestoreWhole(CDisk* disk, CArchive* archive, int fit) {
    ArcDiskPlan plan;
    if (uint32_t r = PlanOf(archive, &plan); r != 0) {
        return r;
    }
    // Every child archive must open before the disk is emptied: a missing
    // or foreign volume refuses the restore with nothing written.
    for (const ArcDiskPlan::Entry& e : plan.entries) {
        if (e.extended || e.child < 0) {
            continue;
        }
        uint32_t error = 0;
        std::unique_ptr<CArchive> child = OpenChild(archive, plan.refs[size_t(e.child)], &error);
        if (!child) {
            return error != 0 ? error : uint32_t(api::kEngBadArchive);
        }
        const bool partition = child->IsArcPart();
        child->Close(1);
        if (!partition) {
            return api::kEngBadArchive;
        }
    }
    // A kept Backup Haven partition under an archived one refuses the
    // restore before the disk is emptied (no fit runs around it).
    CPartition* havenBoot = nullptr;
    if (CPartition* haven = KeptHaven(disk, &havenBoot)) {
        for (const ArcDiskPlan::Entry& e : plan.entries) {
            if (!e.extended && e.child >= 0 &&
                CrossesHaven(haven, havenBoot, e.Start(), e.Size())) {
                return kErrBackupHavenCrosslink;
            }
        }
    }
    if (uint32_t r = disk->Lock(6); r != 0) {
        return r;
    }
    uint32_t r = 0;
    if (CBaseObj::m_writeEnable != 0) {
        r = ArcPrepareDisk(disk, plan);
        // The boot code of the archive (its first block): the MBR of a GPT
        // disk, the first track of an MBR one.
        if (r == 0) {
            r = plan.gpt ? disk->Vbf_ArcRestoreMBR(archive)
                         : disk->Vbf_ArcRestoreFirstTrack(archive);
        }
    }
    if (r == 0) {
        r = disk->Vbf_ArcRestoreDisk(archive, fit);
    }
    if (r == 0 && !fit && archive->IsOneToOne() && CBaseObj::m_writeEnable != 0) {
        for (const std::vector<uint8_t>& ref : plan.refs) {
            if ((ref[2] & imgref_::kKindMask) != kArcRefFreeSpace) {
                continue;
            }
            uint32_t error = 0;
            std::unique_ptr<CArchive> free = OpenChild(archive, ref, &error);
            if (free) {
                error = disk->Vbf_ArcFillDisk(free.get(), 100, 100);
                free->Close(1);
            }
            // Only a cancellation ends the restore here: the partitions
            // are back whatever became of the free space.
            if (error == kBioErrAborted) {
                r = error;
            }
            break;
        }
    }
    // A disk of MBR slots left without an active partition (or with only
    // the Backup Haven's) starts the first Windows boot partition found.
    if (r == 0 && CBaseObj::m_writeEnable != 0 && disk->AreMbrSlotsUsed()) {
        r = ActivateWindowsBoot(disk);
    }
    if (r == 0) {
        r = disk->Commit(0, 1);
    }
    if (r == 0 && !fit && plan.gpt && plan.disk.u32(_DISK_INFO::kOffRetained) != 0 &&
        CBaseObj::m_writeEnable != 0) {
        r = RestoreHybridMbr(disk, archive);
    }
    disk->UnLock();
    return r;
}

}  // namespace
