#include "extended.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "core/api/result_codes.h"
#include "disk.h"
#include "fdisk/fdisk_tree.h"
#include "fdisk/mbr/mbr_item.h"
#include "model_root.h"
#include "partbas.h"
#include "runtime/error_text.h"
#include "zodure/layout_ini.h"

int g_useListEPRsOrder = 1;
int g_fakedFirstEPR = 1;
int g_EPRToCylinderStart = 1;
uint32_t g_EPROffset = 0;

void LoadChainSettings() {
    const uint64_t flags = CModelRoot::GetLayout()->u64(layout::kOffOptions64);
    g_useListEPRsOrder = (flags >> 9) & 1;
    g_EPRToCylinderStart = (flags >> 18) & 1;
    g_fakedFirstEPR = (flags >> 19) & 1;
}

namespace {

CPartition* AsPart(CBaseObj* obj) {
    return static_cast<CPartition*>(obj);
}

uint64_t RoundUpTo(uint64_t v, uint64_t unit) {
    return unit == 0 ? v : (v + unit - 1) / unit * unit;
}

// One 16-byte MBR entry; CHS values past cylinder 1023 take the usual
// 1023/254/63 marker.
void FormEntry(CDisk* disk, uint8_t* out, uint8_t type, bool bootable, uint64_t first,
               uint32_t relative, uint32_t size) {
    auto chs = [disk](uint64_t lba, uint8_t* p) {
        uint16_t c = 0;
        uint8_t h = 0;
        uint8_t s = 0;
        if (disk == nullptr || !disk->GetCHS(lba, &c, &h, &s) || c > 1023) {
            c = 1023;
            h = 254;
            s = 63;
        }
        p[0] = h;
        p[1] = uint8_t((s & 0x3F) | ((c >> 8) & 3) << 6);
        p[2] = uint8_t(c);
    };
    out[0] = bootable ? 0x80 : 0;
    chs(first, out + 1);
    out[4] = type;
    chs(first + (size != 0 ? size - 1 : 0), out + 5);
    std::memcpy(out + 8, &relative, 4);
    std::memcpy(out + 12, &size, 4);
}

}  // namespace

CExtendedPartition::CExtendedPartition()
    : CPartition(kObjExtended),
      m_linkToExtendedEnd(g_useListEPRsOrder ? 0 : 1),
      m_fakedFirstEPR(g_fakedFirstEPR) {
    m_pExtended = this;
}

uint32_t CExtendedPartition::Create(CDisk* disk, const tag_Partition* entry) {
    uint32_t r = CPartition::Create(disk, entry);
    if (r != 0) {
        return r;
    }
    m_pExtended = this;
    DeleteAllEntries();
    return CorrectPartitionsList();
}

uint32_t CExtendedPartition::InitFDiskData(CDisk* disk, fdisk::IFDiskItem* item,
                                           const fdisk::MBR_PART_INFORMATION& info) {
    const uint8_t type = info.Partition.PartitionType;
    if (item == nullptr || (type != 0x05 && type != 0x0F)) {
        return api::kEngBadParam;
    }
    uint32_t r = CPartition::InitFDiskData(disk, item, info.Partition, uint32_t(info.SlotIndex));
    m_pExtended = this;
    return r;
}

uint32_t CExtendedPartition::CreateCopyExtended(CDisk* disk, CExtendedPartition* source) {
    uint32_t r = CreateCopy(disk, source);
    if (r != 0) {
        return r;
    }
    m_pExtended = this;
    return CopyLogicalList(source);
}

uint32_t CExtendedPartition::CopyLogicalList(CExtendedPartition* source) {
    DeleteAllEntries();
    // Any failed copy fails the copy: a step working on a list with a
    // partition missing would write a table without it.
    uint32_t first = 0;
    for (CBaseObj* o = source->GetHead(); o; o = source->GetNextObj(o)) {
        auto* copy = new (std::nothrow) CBasicVolume();
        uint32_t c = copy ? copy->CreateCopy(m_pDisk, AsPart(o)) : api::kEngNoMemory;
        if (c != 0) {
            delete copy;
            first = first ? first : c;
            continue;
        }
        AddTail(copy);
    }
    AllignLogicalList();
    return first;
}

void CExtendedPartition::AllignLogicalList() {
    for (CBaseObj* o = GetHead(); o; o = GetNextObj(o)) {
        auto* p = AsPart(o);
        p->SetDisk(m_pDisk);
        p->SetExtendedPartition(this);
    }
}

uint32_t CExtendedPartition::DeleteFreeBlocksList() {
    for (CBaseObj* o = GetHead(); o != nullptr;) {
        CBaseObj* next = GetNextObj(o);
        CPartition* p = AsPart(o);
        if (p->IsFreeSpace() && !p->IsFreeSpaceFdiskCreated()) {
            DeleteEntry(p);
        }
        o = next;
    }
    return 0;
}

void CExtendedPartition::MarkBad(CPartition* part) {
    if (part != nullptr && !part->IsError()) {
        part->MarkError(1);
    }
}

uint32_t CExtendedPartition::CreateFreeBlock(uint64_t start, uint64_t end, CPartition** out) {
    if (out != nullptr) {
        *out = nullptr;
    }
    if (end < start) {
        return api::kEngBadParam;
    }
    auto* block = new (std::nothrow) CBasicVolume();
    if (block == nullptr) {
        return api::kEngNoMemory;
    }
    tag_Partition e{};
    e.firstSector = start;
    e.lastSector = end;
    e.flags = 0xE1;
    if (m_pDisk != nullptr) {
        m_pDisk->SetEntryChs(&e);
    }
    uint32_t r = block->Create(m_pDisk, &e);
    if (r != 0) {
        delete block;
        return r;
    }
    block->SetExtendedPartition(this);
    if (out != nullptr) {
        *out = block;
    } else {
        delete block;
    }
    return 0;
}

uint32_t CExtendedPartition::CorrectPartitionsList() {
    DeleteFreeBlocksList();
    CDisk* disk = m_pDisk;
    if (disk == nullptr) {
        return 0;
    }
    const uint64_t physCyl = disk->GetPhysicalCylinderSize();
    const uint64_t cyl = disk->GetLogicalCylinderSize();
    const uint64_t first = GetStart();
    const uint64_t last = GetEnd();
    std::vector<CPartition*> entries;
    for (CBaseObj* o = GetHead(); o; o = GetNextObj(o)) {
        entries.push_back(AsPart(o));
    }
    uint64_t reach = first;
    uint32_t result = 0;
    CPartition* prev = nullptr;
    for (CPartition* e : entries) {
        const uint64_t prevEnd = prev ? std::max(prev->GetStart(), prev->GetEnd()) : first;
        reach = std::max(reach, prevEnd);
        if (e->GetStart() >= e->GetEnd()) {
            MarkBad(e);
        }
        if (e->GetEnd() > last) {
            MarkBad(e);
        }
        // A used entry needs one sector of its own before it for its boot
        // record; without it the record would land in its predecessor.
        const bool needsRecord = prev != nullptr && !e->IsFreeSpace() && !prev->IsFreeSpace();
        if (reach >= e->GetStart() || (needsRecord && reach + 1 >= e->GetStart())) {
            MarkBad(e);
            MarkBad(prev);
        }
        const uint64_t g = RoundUpTo(reach + 1, cyl);
        if (e->GetStart() != 1 && g + physCyl <= e->GetStart()) {
            const uint64_t epr = disk->SetEPRPosition(g, e->GetStart(), 2);
            if (epr != 0 && reach + 1 < epr - 1 && epr - 1 < e->GetStart()) {
                CPartition* block = nullptr;
                result = CreateFreeBlock(reach + 1, epr - 1, &block);
                if (result != 0) {
                    break;
                }
                AddBefore(block, e);
            }
        }
        reach = std::max(reach, e->GetEnd());
        prev = e;
    }
    if (result == 0) {
        const uint64_t s = reach + 1;
        if (RoundUpTo(s, cyl) + physCyl <= last) {
            const uint64_t end = std::min(last, disk->GetEnd());
            if (s < end && s < disk->GetCHSSize(false)) {
                CPartition* block = nullptr;
                result = CreateFreeBlock(s, end, &block);
                if (result == 0) {
                    AddTail(block);
                }
            }
        }
    }
    AllignLogicalList();
    return result;
}

uint32_t CExtendedPartition::AddPartition(CPartition* part) {
    if (part == nullptr || !CPartition::Valid(part)) {
        return api::kEngPartNotValid;
    }
    if (!part->IsFreeSpace()) {
        DeleteFreeBlocksList();
        const uint64_t s = part->GetStart();
        CBaseObj* after = nullptr;
        for (CBaseObj* o = GetHead(); o; o = GetNextObj(o)) {
            CBaseObj* n = GetNextObj(o);
            const uint64_t limit = n ? AsPart(n)->GetStart() : GetEnd();
            if (AsPart(o)->GetStart() <= s && s <= limit) {
                after = o;
                break;
            }
        }
        if (after != nullptr) {
            AddAfter(part, after);
        } else {
            AddHead(part);
        }
        part->SetExtendedPartition(this);
    }
    return CorrectPartitionsList();
}

uint32_t CExtendedPartition::AddPartition(fdisk::IFDiskItem* item, CPartition**) {
    if (item == nullptr) {
        return api::kEngBadParam;
    }
    fdisk::FDISK_ITEM info{};
    uint32_t r = item->GetInfo(&info);
    if (r != 0) {
        return MapVozError(int32_t(r));
    }
    fdisk::MBR_PART_INFORMATION mbr{};
    std::memcpy(&mbr, &info, sizeof mbr);
    auto* p = new (std::nothrow) CBasicVolume();
    if (p == nullptr) {
        return api::kEngNoMemory;
    }
    r = p->InitFDiskData(m_pDisk, item, mbr.Partition, uint32_t(kNoSlot));
    if (r != 0) {
        delete p;
        return r;
    }
    tag_Partition e{};
    p->GetParams(&e);
    e.flags = uint8_t((e.flags & ~kEntryPrimary & 0x1F) | kNoSlot << 5);
    p->SetParams(&e);
    p->SetExtendedPartition(this);
    return AddTail(p);
}

uint32_t CExtendedPartition::DeletePartition(CPartition* part) {
    if (part == nullptr || !CPartition::Valid(part)) {
        return api::kEngPartNotValid;
    }
    uint32_t r = DeleteEntry(part);
    if (r != 0) {
        return r;
    }
    return CorrectPartitionsList();
}

uint32_t CExtendedPartition::DeletePartition(unsigned int number) {
    unsigned n = 0;
    for (CPartition* p = GetFirstNotFreePartition(); p; p = GetNextNotFreePartition(p), ++n) {
        if (n == number) {
            return DeletePartition(p);
        }
    }
    return api::kEngPartNotValid;
}

uint32_t CExtendedPartition::AddPartition(tag_Partition* entry, CPartition** out) {
    if (entry == nullptr) {
        return api::kEngBadParam;
    }
    auto* p = new (std::nothrow) CBasicVolume();
    if (p == nullptr) {
        return api::kEngNoMemory;
    }
    entry->flags = uint8_t(entry->flags & ~kEntryPrimary);
    uint32_t r = p->Create(m_pDisk, entry);
    if (r != 0) {
        delete p;
        return r;
    }
    if (out != nullptr) {
        *out = p;
    }
    return AddPartition(p);
}

uint32_t CExtendedPartition::SetStartEnd(uint64_t start, uint64_t end, int commit) {
    (void)commit;
    if (m_pDisk == nullptr) {
        return kBioErrNotFound;
    }
    if (start == GetStart() && end == GetEnd()) {
        return 0;
    }
    if (end < start) {
        return api::kEngBadParam;
    }
    m_entry.firstSector = start;
    m_entry.lastSector = end;
    UpdateEntryChs();
    uint32_t r = CorrectPartitionsList();
    if (r == 0) {
        r = m_pDisk->CorrectPartitionsList();
    }
    // The table itself is written by the disk's commit.
    return r;
}

uint64_t CExtendedPartition::CorrectNewStart(uint64_t s) {
    if (m_pDisk != nullptr) {
        const uint64_t cyl = m_pDisk->GetLogicalCylinderSize();
        s = cyl != 0 ? s / cyl * cyl : s;
        s = std::max(s, m_pDisk->GetAbsoluteSector(1, 0, 1));
    }
    CPartition* first = GetFirstNotFreePartition();
    if (first != nullptr && s >= first->GetStart()) {
        s = first->GetStart() - 1;
    }
    return s;
}

uint64_t CExtendedPartition::CorrectNewEnd(uint64_t e) {
    if (m_pDisk != nullptr) {
        const uint64_t cyl = m_pDisk->GetLogicalCylinderSize();
        if (cyl != 0 && (e + 1) % cyl != 0) {
            e = (e + 1) / cyl * cyl + cyl - 1;
        }
        e = std::min(e, m_pDisk->GetEnd());
    }
    CPartition* last = GetLastNotFreePartition();
    if (last != nullptr) {
        e = std::max(e, last->GetEnd());
    }
    return e;
}

uint32_t CExtendedPartition::ResizeExtended(uint64_t size, uint64_t start, uint32_t flags) {
    CDisk* disk = m_pDisk;
    if (disk == nullptr) {
        return kBioErrNotFound;
    }
    CPartition* firstUsed = GetFirstNotFreePartition();
    CPartition* lastUsed = GetLastNotFreePartition();
    uint64_t s;
    if (flags & 1) {
        CPartition* p = disk->GetPrevNotFreePartition(this);
        s = p != nullptr ? p->GetEnd() + 1 : 0;
    } else if (flags & 2) {
        s = firstUsed != nullptr ? firstUsed->GetStart() - 1 : GetEnd() - 1;
    } else {
        s = start != 0 ? start : GetStart();
    }
    uint64_t e;
    if (flags & 8) {
        CPartition* n = disk->GetNextNotFreePartition(this);
        e = n != nullptr ? n->GetStart() - 1 : disk->GetEnd();
    } else if (flags & 4) {
        e = lastUsed != nullptr ? lastUsed->GetEnd() : GetStart() + 1;
    } else {
        e = size != 0 ? s + size - 1 : GetEnd();
    }
    if (s != GetStart()) {
        s = CorrectNewStart(s);
    }
    if (e != GetEnd()) {
        e = CorrectNewEnd(e);
    }
    // A start at or past the first logical partition would cut its boot
    // record off; an end before the last one would cut the partition.
    if (e < s || (firstUsed != nullptr && s >= firstUsed->GetStart()) ||
        (lastUsed != nullptr && e < lastUsed->GetEnd())) {
        return api::kEngBadParam;
    }
    return SetStartEnd(s, e, 1);
}

uint64_t CExtendedPartition::SetEPRPosition(uint64_t low, uint64_t high, uint32_t mode) {
    return m_pDisk != nullptr ? m_pDisk->SetEPRPosition(low, high, mode) : 0;
}

uint32_t CExtendedPartition::FormEPR(uint64_t eprSector, uint8_t type, int bootable, uint64_t start,
                                     uint64_t size, uint64_t nextEpr, uint64_t nextSize,
                                     PendingRecord* out) {
    if (m_pDisk == nullptr) {
        return kBioErrNotFound;
    }
    const uint32_t bytes = m_pDisk->GetSectorSize();
    if (bytes < 512) {
        return api::kEngBadParam;
    }
    out->sector = eprSector != 0 ? eprSector : start - 1;
    if (nextEpr != 0 && (nextSize == 0 || m_linkToExtendedEnd)) {
        nextSize = GetEnd() - nextEpr + 1;
    }
    out->bytes.assign(bytes, 0);
    uint8_t* buffer = out->bytes.data();
    buffer[510] = 0x55;
    buffer[511] = 0xAA;
    FormEntry(m_pDisk, buffer + 446, type, bootable != 0, start, uint32_t(start - out->sector),
              uint32_t(size));
    if (nextEpr != 0) {
        FormEntry(m_pDisk, buffer + 462, 0x05, false, nextEpr, uint32_t(nextEpr - GetStart()),
                  uint32_t(nextSize));
    }
    return 0;
}

uint32_t CExtendedPartition::CreateEPR(CFDiskNt*, uint64_t eprSector, uint8_t type, int bootable,
                                       uint64_t start, uint64_t size, uint64_t nextEpr,
                                       uint64_t nextSize) {
    if (m_writeEnable == 0) {
        return 0;
    }
    PendingRecord record;
    uint32_t r = FormEPR(eprSector, type, bootable, start, size, nextEpr, nextSize, &record);
    if (r != 0) {
        return r;
    }
    return m_pDisk->DiskReadWrite(false, record.sector, 1, record.bytes.data(), nullptr, false);
}

uint32_t CExtendedPartition::CommitNew(CFDiskNt*) {
    uint32_t r = CorrectPartitionsList();
    if (r != 0) {
        return r;
    }
    if (m_writeEnable == 0) {
        return 0;
    }
    if (m_pDisk == nullptr) {
        return kBioErrNotFound;
    }
    // A chain that does not describe its partitions must not reach the disk.
    if (m_pDisk->HasLayoutError()) {
        return api::kEngBadOpCode;
    }
    const uint64_t first = GetStart();
    std::vector<PendingRecord> records;
    CPartition* l = GetFollowingPartition(this, nullptr, true);
    if (l == nullptr) {
        records.push_back({first, std::vector<uint8_t>(m_pDisk->GetSectorSize(), 0)});
    }
    for (CPartition* prev = nullptr; l != nullptr;
         prev = l, l = GetFollowingPartition(this, l, true)) {
        CPartition* next = GetFollowingPartition(this, l, true);
        uint64_t epr = first;
        if (prev != nullptr) {
            epr = SetEPRPosition(prev->GetEnd() + 1, l->GetStart(), 2);
            // No sector between the two: nothing is written.
            if (epr <= prev->GetEnd() || epr >= l->GetStart()) {
                return api::kEngBadOpCode;
            }
        } else if (m_fakedFirstEPR) {
            const uint64_t q = SetEPRPosition(first + 1, l->GetStart(), 2);
            if (q != 0 && q < l->GetStart()) {
                records.emplace_back();
                r = FormEPR(first, 0x05, 0, q, l->GetEnd() - q + 1, 0, 0, &records.back());
                if (r != 0) {
                    return r;
                }
                epr = q;
            }
        }
        uint64_t nextEpr = 0;
        uint64_t nextSize = 0;
        if (next != nullptr) {
            nextEpr = SetEPRPosition(l->GetEnd() + 1, next->GetStart(), 2);
            if (nextEpr <= l->GetEnd() || nextEpr >= next->GetStart()) {
                return api::kEngBadOpCode;
            }
            nextSize = next->GetEnd() - nextEpr + 1;
        }
        records.emplace_back();
        r = FormEPR(epr, l->GetType(), l->IsBootable() ? 1 : 0, l->GetStart(), l->GetSize(),
                    nextEpr, nextSize, &records.back());
        if (r != 0) {
            return r;
        }
    }
    // From the chain's end to its head: a record is written before any
    // record links to it, so a write cut short leaves the head, and with it
    // the old chain, in place as long as it can.
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
        r = m_pDisk->DiskReadWrite(false, it->sector, 1, it->bytes.data(), nullptr, false);
        if (r != 0) {
            return r;
        }
    }
    return 0;
}

uint32_t CExtendedPartition::Dismount() {
    for (CPartition* p = GetFirstNotFreePartition(); p; p = GetNextNotFreePartition(p)) {
        const uint32_t r = p->Dismount();
        if (r != 0) {
            return r;
        }
    }
    return 0;
}

uint32_t CExtendedPartition::Flush(uint8_t) {
    for (CBaseObj* o = GetHead(); o; o = GetNextObj(o)) {
        AsPart(o)->Flush(0);
    }
    return 0;
}

uint32_t CExtendedPartition::CreateFileSystems() {
    uint32_t r = 0;
    for (CPartition* p = GetFirstNotFreePartition(); p != nullptr; p = GetNextNotFreePartition(p)) {
        if (p->GetFileSystem() == nullptr) {
            continue;
        }
        _PARTITION_INFO info{};
        r = p->GetInfo(&info, 0, 0, 0);
        if (r == 0) {
            p->GetFileSystem()->Create(&info, nullptr);
        }
    }
    return r;
}

CPartition* CExtendedPartition::GetFirstNotFreePartition() {
    for (CBaseObj* o = GetHead(); o; o = GetNextObj(o)) {
        if (!AsPart(o)->IsFreeSpace()) {
            return AsPart(o);
        }
    }
    return nullptr;
}

CPartition* CExtendedPartition::GetLastNotFreePartition() {
    for (CBaseObj* o = GetTail(); o; o = GetPrevObj(o)) {
        if (!AsPart(o)->IsFreeSpace()) {
            return AsPart(o);
        }
    }
    return nullptr;
}

CPartition* CExtendedPartition::GetFirstFreePartition() {
    for (CBaseObj* o = GetHead(); o; o = GetNextObj(o)) {
        if (AsPart(o)->IsFreeSpace()) {
            return AsPart(o);
        }
    }
    return nullptr;
}

CPartition* CExtendedPartition::GetNextNotFreePartition(CPartition* part) {
    for (CBaseObj* o = part ? GetNextObj(part) : nullptr; o; o = GetNextObj(o)) {
        if (!AsPart(o)->IsFreeSpace()) {
            return AsPart(o);
        }
    }
    return nullptr;
}

CPartition* CExtendedPartition::GetPrevNotFreePartition(CPartition* part) {
    for (CBaseObj* o = part ? GetPrevObj(part) : nullptr; o; o = GetPrevObj(o)) {
        if (!AsPart(o)->IsFreeSpace()) {
            return AsPart(o);
        }
    }
    return nullptr;
}

uint32_t CExtendedPartition::GetNotFreePartitionsNumber() {
    uint32_t n = 0;
    for (CBaseObj* o = GetHead(); o; o = GetNextObj(o)) {
        n += AsPart(o)->IsFreeSpace() ? 0 : 1;
    }
    return n;
}

CPartition* CExtendedPartition::GetPartByNumber(unsigned int number) {
    return static_cast<CPartition*>(GetObjectByNumber(number));
}

CPartition* GetFollowingPartition(CExtendedPartition* ext, CPartition* part, bool forward) {
    if (ext == nullptr || (part == nullptr && !forward)) {
        return nullptr;
    }
    CPartition* p = part == nullptr ? ext->GetFirstNotFreePartition()
                    : forward       ? ext->GetNextNotFreePartition(part)
                                    : ext->GetPrevNotFreePartition(part);
    while (p != nullptr && p->IsExcludedFromCommit()) {
        p = forward ? ext->GetNextNotFreePartition(p) : ext->GetPrevNotFreePartition(p);
    }
    return p;
}
