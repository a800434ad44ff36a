// Relocation for a shrink: every cluster at or past the new end moves to
// free space below it, attribute by attribute. The data reach the device
// before the record that points at them; the bitmap marks the new place
// before that record is written and frees the old place only after it.
#include <algorithm>
#include <cstring>

#include "vozd/src/ntfs/attr_list.h"
#include "vozd/src/ntfs/attrib.h"
#include "vozd/src/ntfs/dirntfs.h"
#include "vozd/src/ntfs/frecord.h"
#include "vozd/src/ntfs/index.h"
#include "vozd/src/ntfs/ntfs_fs.h"
#include "vozd/src/ntfs/ntfs_resize.h"

namespace VOZD {

namespace {

constexpr uint32_t kTransferBytes = 0x2000000;
constexpr uint32_t kMoveBufferBytes = 0x100000;

bool IsAsciiName(const uint16_t* units, uint32_t length, const char* name) {
    if (std::strlen(name) != length)
        return false;
    for (uint32_t i = 0; i < length; ++i) {
        uint16_t u = units[i];
        if (u >= 'a' && u <= 'z')
            u = uint16_t(u - 'a' + 'A');
        char c = name[i];
        if (c >= 'a' && c <= 'z')
            c = char(c - 'a' + 'A');
        if (u != uint16_t(uint8_t(c)))
            return false;
    }
    return true;
}

// Paging and swap files of the root hold nothing that must survive: only
// their mapping moves. A live hibernation image was refused before.
bool IsScratchFile(const uint8_t* name) {
    if (name == nullptr || NtfsLoad32(name, 0) != 5)
        return false;
    const uint32_t length = name[ntfs_fn::kNameLength];
    const auto* units = reinterpret_cast<const uint16_t*>(name + ntfs_fn::kName);
    uint16_t copy[12];
    if (length != 12)
        return false;
    std::memcpy(copy, units, sizeof(copy));
    return IsAsciiName(copy, 12, "pagefile.sys") || IsAsciiName(copy, 12, "hiberfil.sys") ||
           IsAsciiName(copy, 12, "swapfile.sys");
}

}  // namespace

bool NtfsAttrNameIs(const Attribute* a, const char* name) {
    const uint32_t n = uint32_t(std::strlen(name));
    if (a->NameLength() != n || n > 8)
        return false;
    uint16_t units[8];
    std::memcpy(units, AttrName(*a), 2 * size_t(n));
    return IsAsciiName(units, n, name);
}

CAttribute* NtfsVolumeAttribute(CFileSystemNtfs* v, uint32_t record, const Attribute* a) {
    const bool unnamedData = a->Type() == kAttrData && a->NameLength() == 0;
    if (record == 0 && a->Type() == kAttrBitmap && a->NameLength() == 0)
        return v->m_MftBitmapData;
    if (record == 1 && unnamedData)
        return v->m_MirrorData;
    if (record == 6 && unnamedData)
        return v->m_BitmapData;
    return nullptr;
}

Result CAttribute::Move(uint32_t vcn, uint32_t lcn, uint32_t count, api::IMessage* sink,
                        uint8_t* buffer, uint32_t bufferClusters, bool mapOnly, uint32_t* moved) {
    api::IBaseLog* log = GetLog();
    *moved = 0;
    if (count == 0 || m_Runs == nullptr || uint64_t{vcn} + count > AllocatedClusters())
        return NTFS_FAIL(log, api::kErrInvalid);
    CFileSystemNtfs* v = m_Volume;
    CWndBitmap* bitmap = v->m_ClusterBitmap;
    uint8_t* own = nullptr;
    if (!mapOnly && (buffer == nullptr || bufferClusters == 0)) {
        const uint64_t bytes =
            std::min<uint64_t>(uint64_t{count} << v->m_ClusterBits, kMoveBufferBytes);
        own = static_cast<uint8_t*>(m_Memory->Malloc(bytes, 1));
        if (own == nullptr)
            return NTFS_FAIL(log, api::kErrNoMemory);
        buffer = own;
        bufferClusters = std::max<uint32_t>(1, uint32_t(bytes >> v->m_ClusterBits));
    }
    Result r = 0;
    uint32_t target = lcn;
    while (*moved < count) {
        const uint32_t at = vcn + *moved;
        uint32_t old = 0, length = 0;
        if (!m_Runs->LookupEntry(at, &old, &length) || old == kLcnHole || length == 0) {
            r = NTFS_FAIL(log, api::kErrInvalid);
            break;
        }
        const uint32_t piece = std::min(length, count - *moved);
        const int32_t mark = bitmap->MarkAsUsed(target, piece);
        if (mark != 0) {
            r = NTFS_FAIL(log, Result(mark));
            break;
        }
        // Under the driver journal the copy goes straight to the device,
        // before the transaction that maps it commits (the flush that
        // commits makes it durable first); journalled blocks of earlier
        // transactions that lie at the new place go home first, so that
        // none of them can land on it later.
        if (!mapOnly && v->m_JournalActive && v->m_Jnl.committedCount != 0 &&
            v->JnlCommittedIn(uint64_t{target} << v->m_ClusterBits,
                              uint64_t{piece} << v->m_ClusterBits))
            r = v->JnlFlush();
        for (uint32_t done = 0; !mapOnly && done < piece && r == 0;) {
            const uint32_t chunk = std::min(bufferClusters, piece - done);
            const uint64_t bytes = uint64_t{chunk} << v->m_ClusterBits;
            // Inside the device when it can: no trip through memory.
            r = v->CopyDeviceBytes(uint64_t{old + done} << v->m_ClusterBits,
                                   uint64_t{target + done} << v->m_ClusterBits, bytes);
            if (r != api::kErrNotSupported) {
                done += chunk;
                continue;
            }
            r = v->ReadWriteBytes(uint64_t{old + done} << v->m_ClusterBits, bytes, buffer, RW_READ);
            if (r == 0) {
                const bool journal = v->m_JournalActive;
                v->m_JournalActive = false;
                r = v->ReadWriteBytes(uint64_t{target + done} << v->m_ClusterBits, bytes, buffer,
                                      RW_WRITE);
                v->m_JournalActive = journal;
            }
            done += chunk;
        }
        if (r == 0 && (!m_Runs->AddEntry(at, target, piece) || !UpdateChanged(at, piece)))
            r = NTFS_FAIL(log, api::kErrNoMemory);
        if (r != 0) {
            // The piece stays where it was: its new place is free again.
            (void)bitmap->MarkAsFree(target, piece);
            if (r != api::kErrNoMemory)
                r = NTFS_FAIL(log, r);
            break;
        }
        // The old place is freed once the record that dropped it is written.
        v->ReleaseClusters(old, piece);
        *moved += piece;
        target += piece;
        if (sink != nullptr) {
            sink->StepIt(piece);
            if (sink->IsBreak(false)) {
                r = api::kErrCancelled;
                break;
            }
        }
    }
    if (*moved != 0)
        MarkChanged();
    if (own != nullptr)
        m_Memory->Free(own);
    return r;
}

Result CAttribute::ReclaimAttribute(api::IMessage* sink, NtfsShrink* shrink, CFileMFTRecord* file) {
    api::IBaseLog* log = GetLog();
    if (IsResident())
        return 0;
    CFileSystemNtfs* v = m_Volume;
    Result r = LoadAllRuns();
    if (r != 0)
        return NTFS_FAIL(log, r);
    const uint32_t end = shrink->newEnd;
    const uint64_t total = AllocatedClusters();
    const uint32_t number = file != nullptr ? file->m_Number : 0;
    bool announced = false;
    bool bootChanged = false;
    r = v->StartTransaction();
    if (r != 0)
        return NTFS_FAIL(log, r);
    uint64_t b = 0;
    while (b < total && r == 0) {
        uint32_t lcn = 0, length = 0;
        if (!m_Runs->LookupEntry(uint32_t(b), &lcn, &length) || length == 0) {
            r = NTFS_FAIL(log, api::kErrInconsistent);
            break;
        }
        if (lcn == kLcnHole || uint64_t{lcn} + length <= end) {
            b += length;
            continue;
        }
        if (lcn < end) {
            const uint32_t skip = end - lcn;
            b += skip;
            lcn = end;
            length -= skip;
        }
        if (!announced) {
            announced = true;
            if (shrink->report && sink != nullptr)
                sink->PutMessage(1, "Reclaiming \"%s\"%s.", shrink->path,
                                 Header().NameLength() != 0 ? " (stream)" : "");
        }
        if (number == 2 && Type() == kAttrData && m_Runs->Count() >= 100) {
            if (sink != nullptr)
                sink->MessageBox(0,
                                 "$LogFile can not be reclaimed. Defragment volume and try "
                                 "again.");
            r = api::kErrObjectsOpen;
            break;
        }
        uint32_t d = length;
        while (d != 0 && r == 0) {
            const uint64_t limit = end;
            uint64_t f = 0;
            uint64_t found = v->m_ClusterBitmap->FindFree(d, shrink->searchFrom, &limit, 0, &f);
            if (found == 0 && shrink->searchFrom != 0)
                found = v->m_ClusterBitmap->FindFree(d, 0, &limit, 0, &f);
            if (found == 0) {
                r = NTFS_FAIL(log, api::kErrFormatLimit);
                break;
            }
            if (f >= end) {
                r = NTFS_FAIL(log, api::kErrInvalid);
                break;
            }
            const uint32_t t = uint32_t(std::min<uint64_t>({found, d, end - f}));
            shrink->searchFrom = f + found >= end ? 0 : uint32_t(f + found);
            if (number == 0 && IsUnnamedData() && b == 0 &&
                (uint64_t{t} << v->m_ClusterBits) / v->m_RecordSize <= 15) {
                if (sink != nullptr)
                    sink->MessageBox(0,
                                     "New $MFT will be too fragmented. Defragment volume and "
                                     "try again.");
                r = api::kErrObjectsOpen;
                break;
            }
            if (log != nullptr)
                log->Trace(32, 8, "Reclaim \"%s\" r=%x,%x [%x %x), %x => %x", shrink->path, number,
                           Type(), unsigned(b), unsigned(b + t), lcn, unsigned(f));
            uint32_t moved = 0;
            r = Move(uint32_t(b), uint32_t(f), t, sink, shrink->buffer, shrink->bufferClusters,
                     shrink->mapOnly, &moved);
            if (moved != 0 && b == 0 && IsUnnamedData() && (number == 0 || number == 1)) {
                (number == 0 ? v->m_MftLcn : v->m_MftMirrLcn) = uint32_t(f);
                bootChanged = true;
            }
            shrink->moved += moved;
            d -= moved;
            lcn += moved;
            b += moved;
        }
    }
    // $LogFile holds the journal this move commits in: the journal is
    // written to its new place as well (a copy of its old content so far),
    // so that a cut while the move goes home finds the same committed
    // journal whichever place record 2 names. Without room for it there,
    // the move still commits, and a cut may leave clusters taken.
    if (number == 2 && IsUnnamedData() && v->m_JournalActive && IsDirty() && r == 0) {
        uint32_t first = 0, length = 0;
        if (m_Runs->LookupEntry(0, &first, &length) && first != kLcnHole &&
            (uint64_t{length} << v->m_ClusterBits) >= v->m_JnlArea &&
            (uint64_t{first} << v->m_ClusterBits) != v->m_JnlOffset)
            v->m_JnlMirror = uint64_t{first} << v->m_ClusterBits;
        else if (log != nullptr)
            log->Trace(2, 0, "$LogFile's new first run cannot hold the journal");
    }
    // What moved is written back, also after a cancel or a failure: the
    // moved data are in place and the bitmap agrees with the runs.
    Result w = 0;
    if (IsDirty()) {
        // Under the journal the flush before its commit makes the copy
        // durable first: one device flush per commit.
        if (v->Device() != nullptr && !v->m_JournalActive)
            w = v->Device()->Flush(0);
        if (w == 0 && bootChanged)
            w = v->UpdateBoot(nullptr);
        if (w == 0 && Type() != kAttrAttributeList)
            w = UpdateInFile(file);
        // Under the journal the end of the transaction writes the records
        // and the bitmap into it, the old places freed with them; the
        // commits reach the disk together, when the journal fills or the
        // relocation ends.
        if (w == 0 && !v->m_JournalActive)
            w = v->Flush(false);
        if (w != 0)
            w = NTFS_FAIL(log, w);
    }
    if (r == 0)
        r = w;
    if (r != 0 && r != api::kErrCancelled) {
        (void)v->AbortTransaction();
        return r;
    }
    const bool due = v->m_FreesDue;
    v->m_FreesDue = true;
    const Result e = v->EndTransaction();
    v->m_FreesDue = due;
    return r != 0 ? r : e;
}

Result CFileMFTRecord::ReclaimRecord(api::IMessage* sink, NtfsShrink* shrink) {
    api::IBaseLog* log = GetLog();
    CFileSystemNtfs* v = m_Volume;
    shrink->path[0] = 0;
    const uint8_t* first = GetNameByPos(0);
    if (first != nullptr) {
        const uint32_t length = first[ntfs_fn::kNameLength];
        uint64_t got = 0;
        if (v->GetStringManager() == nullptr ||
            v->GetStringManager()->Convert(kNameUtf16, first + ntfs_fn::kName, length, kNameUtf8,
                                           shrink->path, sizeof(shrink->path) - 1, &got) != 0)
            got = 0;
        shrink->path[std::min<uint64_t>(got, sizeof(shrink->path) - 1)] = 0;
    }
    const bool scratch = IsScratchFile(first);
    const AttributeListEntry* cursor = nullptr;
    for (const Attribute* a = EnumAttributesEx(nullptr, &cursor); a != nullptr;
         a = EnumAttributesEx(a, &cursor)) {
        if (a->NonResident() == 0 || a->LowestVcn() != 0)
            continue;
        if (m_Number == 8 && a->Type() == kAttrData && NtfsAttrNameIs(a, "$Bad"))
            continue;
        shrink->mapOnly = false;
        const bool unnamedData = a->Type() == kAttrData && a->NameLength() == 0;
        CAttribute* attr = nullptr;
        CAttribute* temp = nullptr;
        attr = NtfsVolumeAttribute(v, m_Number, a);
        if (attr == nullptr && m_Index != nullptr && a->Type() == kAttrIndexAllocation &&
            NtfsAttrNameIs(a, "$I30"))
            attr = m_Index->Allocation();
        if (attr == nullptr && (unnamedData || m_Index == nullptr)) {
            const Result r = LoadAttributeByAttr(a, &attr);
            if (r != 0)
                return NTFS_FAIL(log, r);
        }
        if (attr == nullptr) {
            temp = NewAttributeObject(m_Memory, v);
            if (temp == nullptr)
                return NTFS_FAIL(log, api::kErrNoMemory);
            const Result r = temp->Init(a, this, ~uint64_t{0});
            if (r != 0) {
                DeleteAttributeObject(temp);
                return NTFS_FAIL(log, r);
            }
            attr = temp;
        }
        if (unnamedData && m_Number >= kNtfsFirstUserRecord && scratch)
            shrink->mapOnly = true;
        // The walk's cursor points into this file's records: the attribute
        // is matched again after the write-back, which may move it.
        const uint32_t type = a->Type();
        uint16_t name[256];
        const uint32_t nameLength = a->NameLength();
        std::memcpy(name, AttrName(*a), 2 * size_t(nameLength));
        const Result r = attr->ReclaimAttribute(sink, shrink, this);
        if (temp != nullptr)
            DeleteAttributeObject(temp);
        if (r == api::kErrCancelled)
            return r;
        if (r != 0)
            return NTFS_FAIL(log, r);
        cursor = nullptr;
        const Attribute* again = nullptr;
        for (a = EnumAttributesEx(nullptr, &cursor); a != nullptr; a = EnumAttributesEx(a, &cursor))
            if (a->Type() == type && a->NameLength() == nameLength && a->LowestVcn() == 0 &&
                std::memcmp(AttrName(*a), name, 2 * size_t(nameLength)) == 0) {
                again = a;
                break;
            }
        if (again == nullptr)
            return NTFS_FAIL(log, api::kErrInconsistent);
        a = again;
    }
    if (m_AttrList != nullptr && m_AttrList->Attr().IsValid() && !m_AttrList->Attr().IsResident()) {
        CAttribute& list = m_AttrList->Attr();
        if ((list.Flags() & (kAttrCompressed | kAttrSparse)) != 0)
            return NTFS_FAIL(log, api::kErrInconsistent);
        // The list's own runs move like any attribute's; its header goes
        // back into the base record with the file's flush.
        if (list.File() == nullptr)
            list.m_File = this;
        shrink->mapOnly = false;
        const Result r = list.ReclaimAttribute(sink, shrink, this);
        if (r == api::kErrCancelled)
            return r;
        if (r != 0)
            return NTFS_FAIL(log, r);
    }
    return 0;
}

Result NtfsRelocate(CFileSystemNtfs* v, api::IMessage* sink, uint32_t newEnd, bool report,
                    uint64_t need) {
    api::IBaseLog* log = v->GetLog();
    if (log != nullptr)
        log->Trace(8, 4, "Shrink to %x clusters", newEnd);
    NtfsShrink shrink{};
    shrink.newEnd = newEnd;
    shrink.report = report;
    shrink.bufferClusters = kTransferBytes >> v->m_ClusterBits;
    shrink.buffer = static_cast<uint8_t*>(v->Memory()->Malloc(kTransferBytes, 1));
    if (shrink.buffer == nullptr)
        return NTFS_FAIL(log, api::kErrNoMemory);
    if (log != nullptr)
        log->Trace(8, 4, "Need to reclaim %zx clusters", size_t(need));
    if (sink != nullptr)
        sink->NewProgress(0, need, "Reclaiming free space ...");
    // The zone keeps ordinary allocations away from $MFT's growth; the
    // relocation may use it.
    v->m_ClusterBitmap->SetZone(0, 0);
    auto reclaim = [&](uint32_t number) -> Result {
        Result r = 0;
        // Sub-records are reclaimed with their base record: their header
        // alone says so (they do not load as files).
        if (number >= kNtfsFirstUserRecord && number < v->m_UsedRecords) {
            bool damaged = false;
            r = v->ReadWriteRecord(number, v->m_RecordBuffer, RW_READ, &damaged);
            if (r == 0 && NtfsLoad32(v->m_RecordBuffer, ntfs_rec::kSignature) == kNtfsSigFile &&
                MFTReference::Load(v->m_RecordBuffer + ntfs_rec::kBaseRef).number != 0)
                return 0;
            r = 0;
        }
        CAutoFileMFTRecord rec(LoadRecord(v, number, &r));
        if (rec.Get() == nullptr)
            return r == api::kErrNotFound ? 0 : NTFS_FAIL(log, r);
        if (!rec->InUse() || !rec->IsBaseRecord())
            return 0;
        r = rec->LoadAttributeList();
        if (r == 0)
            r = rec->LoadAllSubRecords();
        if (r == 0)
            r = rec->ReclaimRecord(sink, &shrink);
        return r;
    };
    // $LogFile moves first, in a transaction of the journal in its old
    // place that is written to both places; then the journal opens again
    // in the new place. The rest moves under it, one transaction per
    // attribute, so that a cut leaves each attribute at its old place or
    // wholly at its new one and no cluster taken that nothing owns.
    // What earlier work freed below the new end (a compacted $MFT's tail)
    // becomes durable first: copies go straight to free clusters, and a
    // cut must not find them over what the disk still uses. During the
    // relocation clusters are freed only past the new end.
    Result r = v->Flush(false);
    NtfsWorkJournal journal(v);
    if (r == 0)
        r = journal.Open();
    if (r == 0)
        r = reclaim(2);
    if (r == 0 && v->m_JournalActive)
        r = v->JnlFlush();
    v->m_JnlMirror = 0;
    if (r == 0)
        r = journal.Reopen();
    // $MFT and $MFTMirr move under the driver journal: their records and
    // the boot sectors that name their first clusters change together.
    if (r == 0)
        r = journal.Open();
    if (r == 0) {
        v->m_State |= kNtfsMftByRuns;
        r = reclaim(0);
        v->m_State &= ~kNtfsMftByRuns;
    }
    if (r == 0 && shrink.moved < need)
        r = reclaim(1);
    for (uint32_t number = 3; r == 0 && number < v->m_UsedRecords && shrink.moved < need;
         ++number) {
        if (sink != nullptr && sink->IsBreak(false)) {
            r = api::kErrCancelled;
            break;
        }
        if (v->m_MftBitmap != nullptr && v->m_MftBitmap->IsFree(number, 1))
            continue;
        r = reclaim(number);
    }
    v->Memory()->Free(shrink.buffer);
    // Also after a cancel or a failure what committed reaches the disk.
    const Result f = v->Flush(false);
    if (r == 0)
        r = f;
    const Result c = journal.Close();
    if (r == 0)
        r = c;
    (void)v->RefreshMftZone();
    return r;
}

}  // namespace VOZD

namespace VOZD {

Result CAttribute::ReplaceVcn(uint32_t vcn, uint32_t lcn) {
    api::IBaseLog* log = GetLog();
    if (m_Runs == nullptr || IsResident())
        return NTFS_FAIL(log, api::kErrInvalid);
    Result r = LoadAllRuns();
    if (r != 0)
        return NTFS_FAIL(log, r);
    uint32_t old = 0, length = 0;
    if (!m_Runs->LookupEntry(vcn, &old, &length) || old == kLcnHole || length == 0 ||
        lcn >= m_Volume->m_TotalClusters)
        return NTFS_FAIL(log, api::kErrInvalid);
    if (!m_Runs->AddEntry(vcn, lcn, 1) || !UpdateChanged(vcn, 1))
        return NTFS_FAIL(log, api::kErrNoMemory);
    MarkChanged();
    return 0;
}

Result CAttribute::SetExtents(const RETRIEVAL_POINTERS_BUFFER* p) {
    api::IBaseLog* log = GetLog();
    if (p == nullptr || p->ExtentCount == 0)
        return 0;
    const uint32_t count = p->ExtentCount;
    const uint32_t start = p->StartingVcn;
    const uint32_t last = p->Extents[count - 1].NextVcn;
    if (last == 0 || last == start)
        return 0;
    CFileSystemNtfs* v = m_Volume;
    // Every extent is checked before anything changes: increasing VCNs,
    // clusters inside the volume, free, and none named twice.
    struct Range {
        uint32_t lcn, length;
    };
    Range* ranges = static_cast<Range*>(m_Memory->Malloc(sizeof(Range) * size_t(count), 1));
    if (ranges == nullptr)
        return NTFS_FAIL(log, api::kErrNoMemory);
    uint32_t taken = 0;
    uint32_t previous = start;
    Result r = 0;
    for (uint32_t i = 0; i < count && r == 0; ++i) {
        const uint32_t next = p->Extents[i].NextVcn;
        const uint32_t lcn = p->Extents[i].Lcn;
        if (next <= previous) {
            r = api::kErrInvalid;
            break;
        }
        const uint32_t length = next - previous;
        if (lcn != kLcnHole) {
            if (lcn >= v->m_TotalClusters || uint64_t{lcn} + length > v->m_TotalClusters ||
                !v->m_ClusterBitmap->IsFree(lcn, length))
                r = api::kErrInvalid;
            for (uint32_t j = 0; j < taken && r == 0; ++j)
                if (lcn < ranges[j].lcn + ranges[j].length && ranges[j].lcn < lcn + length)
                    r = api::kErrInvalid;
            ranges[taken++] = Range{lcn, length};
        }
        previous = next;
    }
    if (r == 0 && !IsResident()) {
        r = LoadAllRuns();
        // The range must hold no clusters: what it held would be lost.
        for (uint64_t vcn = start; r == 0 && vcn < std::min<uint64_t>(last, AllocatedClusters());) {
            uint32_t lcn = 0, length = 0;
            if (!m_Runs->LookupEntry(uint32_t(vcn), &lcn, &length) || length == 0)
                break;
            if (lcn != kLcnHole)
                r = api::kErrInvalid;
            vcn += length;
        }
    }
    if (r == 0 && IsResident())
        r = GetDataSize() != 0 || start != 0 ? api::kErrInvalid : MakeNonresident(true);
    if (r != 0) {
        m_Memory->Free(ranges);
        return NTFS_FAIL(log, r);
    }
    previous = start;
    uint32_t marked = 0;
    uint64_t allocatedBytes = 0;
    for (uint32_t i = 0; i < count && r == 0; ++i) {
        const uint32_t next = p->Extents[i].NextVcn;
        const uint32_t lcn = p->Extents[i].Lcn;
        const uint32_t length = next - previous;
        if (lcn != kLcnHole) {
            if (v->m_ClusterBitmap->MarkAsUsed(lcn, length) != 0) {
                r = api::kErrWrite;
                break;
            }
            ++marked;
            allocatedBytes += uint64_t{length} << v->m_ClusterBits;
        }
        if (!m_Runs->AddEntry(previous, lcn, length) || !UpdateChanged(previous, length))
            r = api::kErrNoMemory;
        previous = next;
    }
    if (r != 0) {
        for (uint32_t j = 0; j < marked; ++j)
            (void)v->m_ClusterBitmap->MarkAsFree(ranges[j].lcn, ranges[j].length);
        m_Runs->Truncate(start);
        if (m_NewRuns != nullptr)
            m_NewRuns->Truncate(start);
        m_Dirty = 0;
        m_Memory->Free(ranges);
        return NTFS_FAIL(log, r);
    }
    m_Memory->Free(ranges);
    const uint64_t bytes = uint64_t{last} << v->m_ClusterBits;
    Attribute& h = MutableHeader();
    if (HasTotalAllocated(h))
        h.SetTotalAllocated(h.TotalAllocated() + allocatedBytes);
    h.SetAllocatedSize(bytes);
    h.SetDataSize(bytes);
    h.SetValidSize(bytes);
    MarkChanged();
    return 0;
}

}  // namespace VOZD
