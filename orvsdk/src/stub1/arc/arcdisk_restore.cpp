// Disk restore: the whole disk from a disk archive and its children, and
// the MBR, first-track and layout archives.
#include <algorithm>
#include <cstring>

#include "archive/arc_records.h"
#include "archive/imgref.h"
#include "archive/na_api.h"
#include "core/api/result_codes.h"
#include "macxio/bio.h"
#include "stub1/arc/arc_desc.h"
#include "stub1/arc/arcdisk.h"
#include "stub1/comp.h"
#include "stub1/disk.h"
#include "stub1/extended.h"
#include "stub1/part.h"

namespace {

bool BreakPending() {
    return IsBrkEnabled() && GetBreakFlags() != 0;
}

bool IsExtendedMbrType(uint8_t type) {
    const uint8_t t = CPartition::GetTypeUnHidden(type);
    return t == 0x05 || t == 0x0F;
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
    // The references, copied so that the plan outlives the header.
    std::vector<uint8_t> copy(header, header + h.headerLength);
    auto* ch = reinterpret_cast<IMGHDR*>(copy.data());
    imgref_* ref = naGetFirstRef(ch);
    for (uint32_t i = 0; i < naGetRefCnt(ch) && ref != nullptr; ++i, ref = naGetNextRef(ref)) {
        const auto* b = reinterpret_cast<const uint8_t*>(ref);
        if (ref->length < imgref_::kOffTexts || b + ref->length > copy.data() + copy.size()) {
            return api::kEngBadArchive;
        }
        plan->refs.emplace_back(b, b + ref->length);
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
    uint32_t EnsureExtended(uint64_t start, uint64_t size, uint64_t end);
    // Trims the extended partition off the range of a primary child.
    uint32_t ClearExtendedFrom(uint64_t start, uint64_t size);
    void TakeIdentity(CPartition* made, const ArcDiskPlan::Entry& e);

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

uint32_t Recreator::EnsureExtended(uint64_t start, uint64_t size, uint64_t end) {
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
    if (const ArcDiskPlan::Entry* archived = ArchivedExtended()) {
        from = archived->Start();
        to = archived->Start() + archived->Size() - 1;
    } else {
        const uint64_t track = std::max<uint64_t>(m_disk->GetLogicalGeometry().sectorsPerTrack, 1);
        from = start > track ? start - track : 1;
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
    const bool fitting = fit && percent > 100;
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
            r = EnsureExtended(start, size,
                               fitting ? m_disk->GetLastUsableSector() : start + size - 1);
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

uint32_t ArcPrepareDisk(CDisk* disk, const ArcDiskPlan& plan) {
    if (disk == nullptr) {
        return api::kEngBadParam;
    }
    disk->DeleteAllPartitions(1);
    disk->CorrectPartitionsList();
    uint32_t r = 0;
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

uint32_t CDisk::Vbf_ArcRestore(CArchive*) {
    return api::kEngNotImplemented;
}
uint32_t CDisk::Vbf_ArcRestoreDisk(CArchive*, int) {
    return api::kEngNotImplemented;
}
uint32_t CDisk::Vbf_ArcRestoreMBR(CArchive*) {
    return api::kEngNotImplemented;
}
uint32_t CDisk::Vbf_ArcRestoreFirstTrack(CArchive*) {
    return api::kEngNotImplemented;
}
uint32_t CDisk::Vbf_ArcRestorePartsLayout(CArchive*) {
    return api::kEngNotImplemented;
}
uint32_t CDisk::Vbf_ArcFillDisk(CArchive*, float, float) {
    return api::kEngNotImplemented;
}
