// Resize of a mounted NTFS volume through its control codes: the largest
// and smallest sizes (29, 33), extend (30), shrink (34), the log reset
// (31) and the metadata that follow the size ($Bitmap, $BadClus:$Bad, the
// boot sectors).
//
// The relocation and the metadata change run in transactions of the
// driver journal (opened for the work when the mount runs without it), so
// that a cut after any write leaves a volume of the old size or of the
// new one with no cluster taken that nothing owns: copied clusters reach
// the device before the transaction that points at them commits, and the
// size, its boot sector 0 and the bitmap bits it moves commit together.
#include <algorithm>
#include <cstring>

#include "vozd/src/fs_helpers.h"
#include "vozd/src/fs_ioctl.h"
#include "vozd/src/ntfs/attr_list.h"
#include "vozd/src/ntfs/attrib.h"
#include "vozd/src/ntfs/bitmap_attr.h"
#include "vozd/src/ntfs/dirntfs.h"
#include "vozd/src/ntfs/frecord.h"
#include "vozd/src/ntfs/ntfs_fs.h"
#include "vozd/src/ntfs/ntfs_resize.h"

namespace VOZD {

namespace {

constexpr uint32_t kBootBytes = 512;

// The bitmap's data size for a volume of `clusters` clusters.
uint64_t BitmapBytesFor(uint64_t clusters) {
    return clusters > 0xFFFFFFF8u ? 0x20000000 : ((clusters + 7) / 8 + 7) & ~uint64_t{7};
}

bool IsBadStream(uint32_t record, const Attribute* a) {
    return record == 8 && a->Type() == kAttrData && NtfsAttrNameIs(a, "$Bad");
}

struct AutoAttribute {
    explicit AutoAttribute(CAttribute* a = nullptr) : attr(a) {}
    ~AutoAttribute() {
        if (attr != nullptr)
            DeleteAttributeObject(attr);
    }
    AutoAttribute(const AutoAttribute&) = delete;
    AutoAttribute& operator=(const AutoAttribute&) = delete;
    CAttribute* attr;
};

}  // namespace

// ---------------------------------------------------------------------------
// Queries

// Raises the u32 at the context to the end of an allocated run.
Result s_OnEnumerateFragmentsShrink(uint32_t, uint32_t lcn, uint32_t length, void* context) {
    auto* top = static_cast<uint32_t*>(context);
    if (lcn != kLcnHole && lcn + length > *top)
        *top = lcn + length;
    return 0;
}

// The highest used cluster + 1 (0 when every cluster is free), from the
// counts of the bitmap: a binary search over the first cluster of an
// unused tail.
Result NtfsLastUsedEnd(CFileSystemNtfs* v, uint32_t* end) {
    uint64_t low = 0, high = v->m_TotalClusters;  // the answer lies in [low, high]
    while (low < high) {
        const uint64_t mid = low + (high - low) / 2;
        uint64_t used = 0;
        const int32_t r = v->m_ClusterBitmap->GetNumberOfTailBits(mid, &used);
        if (r != 0)
            return NTFS_FAIL(v->GetLog(), Result(r));
        if (used == 0)
            high = mid;
        else
            low = mid + 1;
    }
    *end = uint32_t(low);
    return 0;
}

Result CFileMFTRecord::QueryRightAllocatedLcn(uint32_t* value) {
    CFileMFTRecord* file = this;
    CFileSystemNtfs* v = file->m_Volume;
    api::IBaseLog* log = v->GetLog();
    Result r = file->LoadAllSubRecords();
    if (r != 0)
        return NTFS_FAIL(log, r);
    const AttributeListEntry* cursor = nullptr;
    for (const Attribute* a = file->EnumAttributesEx(nullptr, &cursor); a != nullptr;
         a = file->EnumAttributesEx(a, &cursor)) {
        if (a->NonResident() == 0 || a->LowestVcn() != 0 || IsBadStream(file->m_Number, a))
            continue;
        AutoAttribute temp(NewAttributeObject(file->m_Memory, v));
        if (temp.attr == nullptr)
            return NTFS_FAIL(log, api::kErrNoMemory);
        r = temp.attr->Init(a, file, ~uint64_t{0});
        if (r == 0)
            r = temp.attr->EnumerateFragments(s_OnEnumerateFragmentsShrink, value);
        if (r != 0)
            return NTFS_FAIL(log, r);
    }
    if (file->m_AttrList != nullptr && file->m_AttrList->Attr().IsValid() &&
        !file->m_AttrList->Attr().IsResident()) {
        CAttribute* list = &file->m_AttrList->Attr();
        if ((list->Flags() & (kAttrCompressed | kAttrSparse)) != 0)
            return NTFS_FAIL(log, api::kErrInconsistent);
        r = list->EnumerateFragments(s_OnEnumerateFragmentsShrink, value);
        if (r != 0)
            return NTFS_FAIL(log, r);
    }
    return 0;
}

Result CFileSystemNtfs::OnQueryFsExtend() {
    const uint64_t bytes = uint64_t{0xFFFFFFFF} << m_ClusterBits;
    if (GetLog() != nullptr)
        GetLog()->Trace(16, 6, "ioctl:OnQueryNtfsExtend => %llx bytes",
                        static_cast<unsigned long long>(bytes));
    NtfsStore64(m_Request.out, 0, bytes);
    *m_Request.returned = 8;
    return 0;
}

Result CFileSystemNtfs::OnQueryFsShrink() {
    api::IBaseLog* log = GetLog();
    if (m_ClusterBitmap == nullptr)
        return NTFS_FAIL(log, api::kErrInconsistent);
    const uint64_t total = m_TotalClusters;
    const uint64_t used = m_ClusterBitmap->GetOnes();
    uint64_t flags = 0;
    if (m_Request.in != nullptr && m_Request.inLength >= 8)
        flags = NtfsLoad64(m_Request.in, 0);
    else if (m_Request.in != nullptr && m_Request.inLength >= 4)
        flags = NtfsLoad32(m_Request.in, 0);
    uint64_t n = 0;
    if (m_Request.in == nullptr || (flags & kQueryShrinkFastLimit) != 0) {
        uint32_t end = 0;
        const Result r = NtfsLastUsedEnd(this, &end);
        if (r != 0)
            return r;
        n = end;
    } else if ((flags & 2) != 0) {
        uint32_t top = 0;
        for (uint32_t number = 0; number < 16 && number < m_UsedRecords; ++number) {
            Result r = 0;
            CAutoFileMFTRecord rec(LoadRecord(this, number, &r));
            if (rec.Get() == nullptr)
                return NTFS_FAIL(log, r);
            if (!rec->InUse() || !rec->IsBaseRecord())
                continue;
            r = rec->QueryRightAllocatedLcn(&top);
            if (r != 0)
                return r;
        }
        // The stores of $Extend this volume knows.
        const uint32_t extend[] = {m_ObjIdRecord, m_QuotaRecord, m_ReparseRecord};
        for (uint32_t number : extend) {
            if (number == 0)
                continue;
            Result r = 0;
            CAutoFileMFTRecord rec(LoadRecord(this, number, &r));
            if (rec.Get() == nullptr)
                return NTFS_FAIL(log, r);
            r = rec->QueryRightAllocatedLcn(&top);
            if (r != 0)
                return r;
        }
        n = top < used ? used + 1 : top;
    } else {
        n = used + std::max<uint64_t>(used / 128, 1024);
    }
    const uint64_t bytes = n < total ? (n << m_ClusterBits) + m_SectorSize : total << m_ClusterBits;
    if (log != nullptr)
        log->Trace(16, 6, "ioctl:OnQueryNtfsShrink => %llx bytes, %llx clusters, %llx sectors",
                   static_cast<unsigned long long>(bytes),
                   static_cast<unsigned long long>(bytes >> m_ClusterBits),
                   static_cast<unsigned long long>(bytes >> m_SectorBits));
    NtfsStore64(m_Request.out, 0, bytes);
    *m_Request.returned = 8;
    return 0;
}

Result CFileSystemNtfs::OnFsResetLog() {
    if (GetLog() != nullptr)
        GetLog()->Trace(16, 6, "ioctl:OnFsResetLog");
    // A log that was not replayed still holds changes the volume needs.
    if ((m_State & kNtfsLogNotReplayed) != 0)
        return NTFS_FAIL(GetLog(), api::kErrObjectsOpen);
    const Result r = ResetLog(nullptr);
    return r != 0 ? NTFS_FAIL(GetLog(), r) : r;
}

// ---------------------------------------------------------------------------
// Refusals shared by extend and shrink

Result CFileSystemNtfs::CheckResizable(api::IMessage* sink) {
    api::IBaseLog* log = GetLog();
    const char* why = nullptr;
    if (m_OpenDirs > 1 || m_OpenFiles > 0 || m_OpenEnums > 0)
        why = "This operation requires no opened files and/or direcrories.";
    else if ((m_State & kNtfsReadOnly) != 0)
        return NTFS_FAIL(log, api::kErrReadOnly);
    else if (IsHibernated())
        why =
            "Windows is hibernated or was shut down with fast startup. Shut Windows down "
            "fully (without fast startup) and try again.";
    else if ((m_State & kNtfsLogNotReplayed) != 0)
        why =
            "The NTFS log holds changes that were not applied. Start Windows once and shut it "
            "down, then try again.";
    else if ((m_State & (kNtfsDirty | kNtfsDirtyOnDisk)) != 0)
        why = "The volume is marked dirty. Check it first.";
    else if (m_DeviceShort ||
             (Device() != nullptr && Device()->GetNumberOfBytes() < m_VolumeBytes + m_SectorSize))
        why = "The device is smaller than the volume.";
    if (why == nullptr)
        return 0;
    if (sink != nullptr)
        sink->PutMessage(1, "%s", why);
    if (log != nullptr)
        log->Trace(2, 0, "%s", why);
    return api::kErrObjectsOpen;
}

// ---------------------------------------------------------------------------
// Metadata that follow the size

namespace {

// A system record's data attribute, checked for its form; `name` null for
// the unnamed stream.
Result SystemStream(CFileSystemNtfs* v, CFileMFTRecord* rec, const char* fileName, const char* name,
                    CAttribute** out) {
    api::IBaseLog* log = v->GetLog();
    *out = nullptr;
    uint16_t units[8] = {};
    uint32_t length = 0;
    if (name != nullptr)
        for (; name[length] != 0; ++length)
            units[length] = uint16_t(uint8_t(name[length]));
    const uint8_t* fn = rec->GetNameByPos(0);
    if (fn == nullptr)
        return NTFS_FAIL(log, api::kErrInconsistent);
    const uint32_t fnLength = fn[ntfs_fn::kNameLength];
    const auto* fnName = reinterpret_cast<const uint16_t*>(fn + ntfs_fn::kName);
    if (fnLength != std::strlen(fileName))
        return NTFS_FAIL(log, api::kErrInconsistent);
    for (uint32_t i = 0; i < fnLength; ++i)
        if (NtfsLoad16(reinterpret_cast<const uint8_t*>(fnName + i), 0) !=
            uint16_t(uint8_t(fileName[i])))
            return NTFS_FAIL(log, api::kErrInconsistent);
    Result r = rec->LoadAttributeEx(out, kAttrData, name != nullptr ? units : nullptr, length,
                                    nullptr, false, 0, 0);
    if (r != 0)
        return NTFS_FAIL(log, r == api::kErrNotFound ? api::kErrInconsistent : r);
    if ((*out)->IsResident() || (*out)->IsCompressedOrSparse())
        return NTFS_FAIL(log, api::kErrInconsistent);
    r = (*out)->LoadAllRuns();
    return r != 0 ? NTFS_FAIL(log, r) : 0;
}

// Reloads the cluster bitmap and the bad-cluster map for the geometry now
// in the volume object.
Result ReloadAllocation(CFileSystemNtfs* v) {
    Result r = v->LoadBitmap(false);
    if (r == 0)
        r = v->LoadBad();
    return r != 0 ? NTFS_FAIL(v->GetLog(), r) : 0;
}

}  // namespace

Result CAttribute::ResizeBadBlocks(uint32_t clusters, const t_BadBlock* list) {
    CFileSystemNtfs* v = m_Volume;
    CAttribute* bad = this;
    api::IBaseLog* log = v->GetLog();
    const uint64_t current = bad->AllocatedClusters();
    if (current < clusters) {
        if (!bad->m_Runs->AddEntry(uint32_t(current), kLcnHole, uint32_t(clusters - current)) ||
            !bad->UpdateChanged(uint32_t(current), uint32_t(clusters - current)))
            return NTFS_FAIL(log, api::kErrNoMemory);
        for (const t_BadBlock* b = list; b != nullptr && b->length != 0; ++b) {
            const uint64_t first = b->offset >> v->m_ClusterBits;
            const uint64_t last = (b->offset + b->length - 1) >> v->m_ClusterBits;
            if (first >= clusters)
                return NTFS_FAIL(log, api::kErrInvalid);
            const uint32_t n = uint32_t(std::min<uint64_t>(last + 1, clusters) - first);
            if (!bad->m_Runs->AddEntry(uint32_t(first), uint32_t(first), n) ||
                !bad->UpdateChanged(uint32_t(first), n))
                return NTFS_FAIL(log, api::kErrNoMemory);
        }
    } else {
        bad->m_Runs->Truncate(clusters);
        if (!bad->UpdateChanged(clusters, uint32_t(current - clusters)))
            return NTFS_FAIL(log, api::kErrNoMemory);
    }
    const uint64_t bytes = uint64_t{clusters} << v->m_ClusterBits;
    Attribute& h = bad->MutableHeader();
    h.SetAllocatedSize(bytes);
    h.SetDataSize(bytes);
    if (h.ValidSize() > bytes)
        h.SetValidSize(bytes);
    bad->MarkChanged();
    return 0;
}

Result CFileSystemNtfs::ResizeMeta2(const uint64_t& newSize, const t_BadBlock* bad) {
    api::IBaseLog* log = GetLog();
    const uint64_t n = m_TotalClusters;
    // Whole sectors: the backup boot sector takes the last one there is.
    const uint64_t volumeBytes = VolumeBytesOn(newSize);
    const uint64_t t = volumeBytes >> m_ClusterBits;
    if (t >= (uint64_t{1} << 32) || t == 0)
        return NTFS_FAIL(log, api::kErrInvalid);
    const uint64_t newBytes = BitmapBytesFor(t);
    Result r = Flush(false);
    if (r != 0)
        return r;
    Result loadError = 0;
    CAutoFileMFTRecord bitmapRec(LoadRecord(this, 6, &loadError));
    CAutoFileMFTRecord badRec(LoadRecord(this, 8, &loadError));
    if (bitmapRec.Get() == nullptr || badRec.Get() == nullptr)
        return NTFS_FAIL(log, loadError);
    CAttribute* bitmap = nullptr;
    CAttribute* badData = nullptr;
    r = SystemStream(this, bitmapRec.Get(), "$Bitmap", nullptr, &bitmap);
    if (r == 0)
        r = SystemStream(this, badRec.Get(), "$BadClus", "$Bad", &badData);
    if (r != 0)
        return r;
    const uint64_t oldPadEnd = std::min<uint64_t>(t, bitmap->GetValidSize() * 8);
    // The whole change is one transaction of the driver journal, committed
    // with sector 0: the bits past the last cluster of its byte must be set
    // at either size, and they are clusters at the larger one, so they
    // change only with the size. The backup boot sector goes to its new
    // place (free at the old size) before the commit.
    NtfsWorkJournal journal(this);
    r = journal.Open();
    if (r != 0)
        return NTFS_FAIL(log, r);
    r = StartTransaction();
    if (r != 0)
        return NTFS_FAIL(log, r);
    const uint64_t oldVolumeBytes = m_VolumeBytes;
    const uint64_t oldDeviceBytes = m_DeviceBytes;
    // Inside the transaction what changed is written into it (the frees
    // too) without a device flush each time: the commit flushes once.
    auto stage = [&]() -> Result {
        if (!m_JournalActive)
            return Flush(false);
        const bool due = m_FreesDue;
        m_FreesDue = true;
        const Result f = FlushFlags(false);
        m_FreesDue = due;
        return f;
    };
    auto fail = [&](Result code) {
        (void)AbortTransaction();
        m_VolumeBytes = oldVolumeBytes;
        m_DeviceBytes = oldDeviceBytes;
        m_TotalClusters = uint32_t(n);
        (void)ReloadAllocation(this);
        return code;
    };
    if (t > n) {
        // The bitmap grows inside the old volume. Its new bytes go straight
        // to clusters that are free until the commit; those in the block
        // that already holds its valid end go through the journal, which
        // may hold that block.
        const uint64_t oldBytes = bitmap->GetDataSize();
        if (newBytes > oldBytes) {
            const uint64_t oldValid = bitmap->GetValidSize();
            uint8_t* bytes = static_cast<uint8_t*>(Memory()->Malloc(newBytes - oldValid, 1));
            if (bytes == nullptr)
                return fail(NTFS_FAIL(log, api::kErrNoMemory));
            std::memset(bytes, 0, newBytes - oldValid);
            auto set = [&](uint64_t bit) {
                if (bit / 8 >= oldValid && bit / 8 < newBytes)
                    bytes[bit / 8 - oldValid] |= uint8_t(1u << (bit & 7));
            };
            for (uint64_t bit = t; bit < newBytes * 8; ++bit)
                set(bit);
            for (const t_BadBlock* b = bad; b != nullptr && b->length != 0; ++b)
                for (uint64_t c = b->offset >> m_ClusterBits;
                     c <= (b->offset + b->length - 1) >> m_ClusterBits && c < t; ++c)
                    set(c);
            // The old padding byte lies in the old valid data; it is kept.
            const uint64_t blockEnd = std::min<uint64_t>(
                newBytes, (oldValid + m_BlockSize - 1) & ~uint64_t(m_BlockSize - 1));
            uint64_t written = 0;
            // Kept in its clusters: a small bitmap would else move into its
            // record, and the mount takes $Bitmap's data only non-resident.
            r = bitmap->SetSizeEx(newBytes, nullptr, nullptr, true, nullptr);
            if (r == 0 && blockEnd > oldValid)
                r = bitmap->Write(oldValid, bytes, blockEnd - oldValid, &written, false);
            if (r == 0 && newBytes > blockEnd)
                r = bitmap->Write(blockEnd, bytes + (blockEnd - oldValid), newBytes - blockEnd,
                                  &written, true);
            Memory()->Free(bytes);
            if (r == 0 && !m_JournalActive && Device() != nullptr)
                r = Device()->Flush(0);
            if (r == 0)
                r = bitmap->UpdateInFile(bitmapRec.Get());
            if (r == 0)
                r = stage();
            if (r != 0)
                return fail(NTFS_FAIL(log, r));
        }
        r = badData->ResizeBadBlocks(uint32_t(t), bad);
        if (r == 0)
            r = badData->UpdateInFile(badRec.Get());
        if (r == 0)
            r = stage();
        if (r != 0)
            return fail(NTFS_FAIL(log, r));
    } else if (t < n) {
        // The bits after the new last cluster are set with the new size
        // (those clusters are free).
        const uint64_t padEnd = std::min<uint64_t>(n, newBytes * 8);
        for (uint64_t c = t; c < padEnd && r == 0; ++c)
            if (m_ClusterBitmap->IsFree(c, 1))
                r = m_ClusterBitmap->MarkAsUsed(c, 1);
        if (r == 0)
            r = stage();
        if (r != 0)
            return fail(NTFS_FAIL(log, r));
    }
    // The boot sectors state the new size.
    m_VolumeBytes = volumeBytes;
    m_DeviceBytes = newSize;
    m_TotalClusters = uint32_t(t);
    if (m_NextClusterHint >= t)
        m_NextClusterHint = 0;
    {
        uint8_t boot[kBootBytes];
        r = ReadWriteBytes(0, kBootBytes, boot, RW_READ);
        if (r == 0) {
            (void)PostUpdateBoot(boot);
            r = WriteResizedBoot(boot);
        }
        if (r != 0)
            return fail(NTFS_FAIL(log, r));
    }
    if (t < n) {
        // The metadata are cut to the new size.
        if (newBytes < bitmap->GetDataSize()) {
            // $Bitmap stays non-resident however small it gets: the mount
            // takes no other form. Its clusters lie below the new end.
            const uint64_t valid = newBytes;
            r = bitmap->SetSizeEx(newBytes, &valid, nullptr, true, nullptr);
            if (r == 0)
                r = bitmap->UpdateInFile(bitmapRec.Get());
        }
        if (r == 0)
            r = badData->ResizeBadBlocks(uint32_t(t), nullptr);
        if (r == 0)
            r = badData->UpdateInFile(badRec.Get());
        if (r == 0)
            r = stage();
        if (r != 0)
            return fail(NTFS_FAIL(log, r));
    }
    r = ReloadAllocation(this);
    if (r == 0 && t > n) {
        // The old padding bits are clusters now, free unless bad.
        for (uint64_t c = n; c < oldPadEnd; ++c) {
            bool isBad = false;
            for (const t_BadBlock* b = bad; b != nullptr && b->length != 0; ++b)
                if (c >= (b->offset >> m_ClusterBits) &&
                    c <= ((b->offset + b->length - 1) >> m_ClusterBits))
                    isBad = true;
            if (!isBad && m_ClusterBitmap->IsUsed(c, 1))
                r = m_ClusterBitmap->MarkAsFree(c, 1);
        }
        if (r == 0)
            r = stage();
    }
    if (r != 0)
        return fail(NTFS_FAIL(log, r));
    r = EndTransaction();
    if (r == 0)
        r = Flush(false);
    const Result c = journal.Close();
    return r != 0 ? r : c;
}

// ---------------------------------------------------------------------------
// Extend

Result CFileSystemNtfs::OnFsExtend() {
    api::IBaseLog* log = GetLog();
    const uint64_t current = m_VolumeBytes + m_SectorSize;
    VOZD_FS_EXTEND request;
    if (!ReadRequest(m_Request.in, m_Request.inLength, &request))
        return NTFS_FAIL(log, api::kErrInvalid);
    const uint64_t wanted = request.newSize;
    api::IMessage* sink = request.sink;
    const bool verify = request.verify != 0;
    const uint64_t t = VolumeBytesOn(wanted) >> m_ClusterBits;
    uint32_t h1 = 0, h2 = 0;
    const uint64_t g1 = FormatSizeGb(current, &h1);
    const uint64_t g2 = FormatSizeGb(wanted, &h2);
    if (log != nullptr)
        log->Trace(16, 6,
                   "ioctl:Extend NTFS volume 0x%llx byte, 0x%llx clst, %u.%02u GB -> 0x%llx "
                   "bytes, 0x%llx clst, %u.%02u GB",
                   static_cast<unsigned long long>(current),
                   static_cast<unsigned long long>(m_TotalClusters), unsigned(g1), h1,
                   static_cast<unsigned long long>(wanted), static_cast<unsigned long long>(t),
                   unsigned(g2), h2);
    if (t >= (uint64_t{1} << 32))
        return NTFS_FAIL(log, api::kErrInvalid);
    if (wanted < current)
        return NTFS_FAIL(log, api::kErrInvalid);
    if (Device() == nullptr || Device()->GetNumberOfBytes() < wanted) {
        if (sink != nullptr)
            sink->PutMessage(1, "%s", "The device is smaller than the volume.");
        return NTFS_FAIL(log, api::kErrObjectsOpen);
    }
    Result r = CheckResizable(sink);
    if (r != 0)
        return r;
    // The same cluster count changes nothing (the boot sectors already
    // say so); a grown device is taken through the whole resize.
    if (t == m_TotalClusters)
        return 0;
    r = Flush(false);
    if (r != 0)
        return r;
    t_BadBlock* list = nullptr;
    if (verify) {
        r = VerifyBytes(current, wanted - current, Device(), Memory(), sink, "NTFS", &list);
        if (r != 0) {
            if (list != nullptr)
                Memory()->Free(list);
            return r == api::kErrCancelled ? r : NTFS_FAIL(log, r);
        }
    }
    if (sink != nullptr)
        sink->PutMessage(1, "Extending NTFS %u.%02u GB -> %u.%02u GB.", unsigned(g1), h1,
                         unsigned(g2), h2);
    r = ResizeMeta2(wanted, list);
    if (list != nullptr)
        Memory()->Free(list);
    return r != 0 ? NTFS_FAIL(log, r) : 0;
}

// ---------------------------------------------------------------------------
// Shrink

Result CFileSystemNtfs::OnFsShrink() {
    api::IBaseLog* log = GetLog();
    if (log != nullptr)
        log->Trace(16, 6, "ioctl:OnFsShrink");
    // Without a full request the size is not known: the driver never picks
    // one on its own.
    VOZD_FS_SHRINK request;
    if (!ReadRequest(m_Request.in, m_Request.inLength, &request))
        return NTFS_FAIL(log, api::kErrInvalid);
    api::IMessage* sink = request.sink;
    const bool fastOnly = (request.options & kShrinkFastOnly) != 0;
    const bool reportNames = (request.options & kShrinkReportNames) != 0;
    const uint64_t t = VolumeBytesOn(request.newSize) >> m_ClusterBits;
    if (t == 0)
        return NTFS_FAIL(log, api::kErrInvalid);
    if (t > 0xFFFFFFFFull)
        return NTFS_FAIL(log, api::kErrInvalid);
    const uint64_t n = m_TotalClusters;
    if (t > n)
        return api::kErrInvalid;
    if (m_ClusterBitmap == nullptr)
        return NTFS_FAIL(log, api::kErrInconsistent);
    Result r = CheckResizable(sink);
    if (r != 0)
        return r;
    if (t == n)
        return 0;
    // Clusters given back wait in memory until a flush: count after it.
    r = Flush(false);
    if (r != 0)
        return r;
    uint64_t tailUsed = 0;
    uint32_t tailBad = 0;
    r = NtfsTailUse(this, uint32_t(t), &tailUsed, &tailBad);
    if (r != 0)
        return r;
    bool fast = tailUsed == tailBad;
    if (!fast && fastOnly) {
        if (sink != nullptr)
            sink->PutMessage(1, "Some tail clusters are used. Fast shrink is impossible.");
        if (log != nullptr)
            log->Trace(8, 4, "Some tail clusters are used. Fast shrink is impossible");
        return api::kErrInvalid;
    }
    if (!fast) {
        // Free records of $MFT hold clusters too: when what lies past the
        // new end does not fit below it, the records move down and $MFT is
        // cut first. What cannot fit even then is refused before any write.
        const uint64_t need = tailUsed - tailBad;
        const uint64_t usedBelow = m_ClusterBitmap->GetOnes() - tailUsed;
        const uint64_t freeBelow = t > usedBelow ? t - usedBelow : 0;
        if (need > freeBelow) {
            const uint32_t limit = NtfsCompactLimit(this);
            const uint64_t gain = NtfsCompactGain(this, limit);
            if (need > freeBelow + gain) {
                if (sink != nullptr)
                    sink->PutMessage(1, "There is not enough free space on the volume.");
                if (log != nullptr)
                    log->Trace(2, 0, "Shrink: %llx clusters to move, %llx free below the new end",
                               static_cast<unsigned long long>(need),
                               static_cast<unsigned long long>(freeBelow + gain));
                return NTFS_FAIL(log, api::kErrFormatLimit);
            }
            uint64_t movedRecords = 0;
            r = NtfsCompactMft(this, sink, limit, &movedRecords);
            if (r != 0)
                return r == api::kErrCancelled ? r : NTFS_FAIL(log, r);
            if (log != nullptr)
                log->Trace(8, 4, "Moved %llx records below %x",
                           static_cast<unsigned long long>(movedRecords), limit);
            r = NtfsTailUse(this, uint32_t(t), &tailUsed, &tailBad);
            if (r != 0)
                return r;
            fast = tailUsed == tailBad;
        }
    }
    // The tail the data leaves is cut off: punching it first only costs
    // time. A failed shrink leaves those clusters free but not discarded.
    struct DiscardLimit {
        uint64_t& end;
        ~DiscardLimit() { end = UINT64_MAX; }
    } discardLimit{m_DiscardEnd};
    m_DiscardEnd = t;
    uint32_t h1 = 0, h2 = 0;
    const uint64_t g1 = FormatSizeGb(m_VolumeBytes + m_SectorSize, &h1);
    const uint64_t g2 = FormatSizeGb(request.newSize, &h2);
    if (log != nullptr)
        log->Trace(16, 6,
                   "ioctl:Shrink NTFS volume 0x%llx bytes, 0x%llx clst, %u.%02u GB -> 0x%llx "
                   "bytes, 0x%llx clst, %u.%02u GB",
                   static_cast<unsigned long long>(m_VolumeBytes + m_SectorSize),
                   static_cast<unsigned long long>(n), unsigned(g1), h1,
                   static_cast<unsigned long long>(request.newSize),
                   static_cast<unsigned long long>(t), unsigned(g2), h2);
    if (fast) {
        if (log != nullptr)
            log->Trace(8, 4, "Use fast shrink 'cause tail clusters are free");
    } else {
        r = NtfsRelocate(this, sink, uint32_t(t), reportNames, tailUsed - tailBad);
        if (r != 0)
            return r;
        // Nothing outside $BadClus:$Bad may be left beyond the new end.
        r = NtfsTailUse(this, uint32_t(t), &tailUsed, &tailBad);
        if (r != 0)
            return r;
        if (tailUsed != tailBad) {
            // What an earlier cut left taken by nobody goes with the tail.
            uint64_t freed = 0;
            r = NtfsFreeUnownedTail(this, uint32_t(t), &freed);
            if (r == 0 && freed != 0)
                r = Flush(false);
            if (r == 0)
                r = NtfsTailUse(this, uint32_t(t), &tailUsed, &tailBad);
            if (r != 0)
                return r;
        }
        if (tailUsed != tailBad) {
            if (log != nullptr)
                log->Trace(2, 0, "Shrink: %llx clusters still used beyond the new end",
                           static_cast<unsigned long long>(tailUsed - tailBad));
            return NTFS_FAIL(log, api::kErrInconsistent);
        }
    }
    if (sink != nullptr)
        sink->PutMessage(0, "Shrink volume info...");
    // The journal the metadata change ran in leaves $LogFile the empty log
    // when it closes; the mount's own journal keeps it.
    r = ResizeMeta2(request.newSize, nullptr);
    return r != 0 ? NTFS_FAIL(log, r) : 0;
}

// Used clusters from `first` on, and how many of them are $BadClus:$Bad's.
Result NtfsTailUse(CFileSystemNtfs* v, uint32_t first, uint64_t* used, uint32_t* bad) {
    *used = 0;
    *bad = 0;
    const int32_t r = v->m_ClusterBitmap->GetNumberOfTailBits(first, used);
    if (r != 0)
        return NTFS_FAIL(v->GetLog(), Result(r));
    const RunList* runs = v->m_BadData != nullptr ? v->m_BadData->m_Runs : nullptr;
    uint32_t vcn = 0, lcn = 0, length = 0;
    for (uint64_t i = 0; runs != nullptr && runs->GetEntry(i, &vcn, &lcn, &length); ++i) {
        if (lcn == kLcnHole || lcn + length <= first)
            continue;
        const uint32_t from = std::max(lcn, first);
        *bad += lcn + length - from;
    }
    return 0;
}

}  // namespace VOZD
