// The NTFS check's record pass: every MFT record read once, each base
// record checked by the driver's record checks (which mark its clusters in
// the check's bitmap through the hook), the per-record tables filled for
// the later passes; then the extension records nobody claims, attributes
// that share clusters, extended attributes and files without data.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "vozd/src/fs_helpers.h"
#include "vozd/src/ntfs/attrib.h"
#include "vozd/src/ntfs/bitmap_attr.h"
#include "vozd/src/ntfs/chkntfs.h"
#include "vozd/src/ntfs/chkntfs_bits.h"
#include "vozd/src/ntfs/fix_step.h"
#include "vozd/src/ntfs/fmtntfs.h"
#include "vozd/src/ntfs/frecord.h"
#include "vozd/src/ntfs/index.h"
#include "vozd/src/ntfs/ondisk.h"
#include "vozd/src/ntfs/record.h"

namespace VOZD {

namespace {

constexpr uint32_t kOrphanMessages = 10;
constexpr uint32_t kExtendRecord = 11;

// Holds one reference of a cached record for a scope.
struct Held {
    CFileMFTRecord* rec;
    explicit Held(CFileMFTRecord* r) : rec(r) {}
    ~Held() {
        if (rec != nullptr)
            rec->Release();
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
};

// The parent of the first $FILE_NAME of a record image, read with every
// bound checked (the image may be torn); 0 when none is found.
uint32_t FirstNameParent(const uint8_t* image, uint32_t size) {
    uint32_t at = NtfsLoad16(image, ntfs_rec::kAttrOffset);
    for (int guard = 0; guard < 64 && at + 24 <= size; ++guard) {
        const uint32_t type = NtfsLoad32(image, at);
        const uint32_t length = NtfsLoad32(image, at + 4);
        if (type == kNtfsEndMarker || length < 24 || length > size - at)
            return 0;
        if (type == kAttrFileName && image[at + 8] == 0) {
            const uint32_t value = NtfsLoad16(image, at + 20);
            if (value + 8 <= length)
                return NtfsLoad32(image, at + value);
        }
        at += length;
    }
    return 0;
}

// Forgets what a failed read left in a cached record.
void Drop(CFileMFTRecord* rec) {
    rec->ClearThis();
    rec->CMFTRecord::Release();
}

}  // namespace

uint32_t CCheckNtfs::BootClusters() {
    const uint32_t bytes = VOZD::CreateBootData(nullptr, AcceptedBoot, m_ClusterBits);
    return uint32_t((uint64_t{bytes} + m_ClusterSize - 1) >> m_ClusterBits);
}

Result CCheckNtfs::CreateBootData(uint8_t** data, uint32_t* size) {
    *data = nullptr;
    *size = 0;
    const uint32_t bytes = VOZD::CreateBootData(nullptr, AcceptedBoot, m_ClusterBits);
    auto* buffer = static_cast<uint8_t*>(Memory()->Malloc(bytes, 1));
    if (buffer == nullptr)
        return NTFS_FAIL(GetLog(), api::kErrNoMemory);
    VOZD::CreateBootData(buffer, AcceptedBoot, m_ClusterBits);
    *data = buffer;
    *size = bytes;
    return api::kOk;
}

// $Bitmap as a memory limit needs it: named, unnamed non-resident data
// neither compressed nor sparse, at most 4 GiB, covering every cluster.
bool CCheckNtfs::BitmapFileUsable() {
    if (ReadScratch(6) != api::kOk)
        return false;
    if (!HasName(ScratchRecord, "$Bitmap"))
        return false;
    const uint32_t zero = 0;
    const AttributeListEntry* cursor = nullptr;
    const Attribute* a =
        ScratchRecord->FindAttributeEx(nullptr, &cursor, kAttrData, nullptr, 0, &zero, nullptr);
    return a != nullptr && a->NonResident() != 0 && !a->IsCompressedOrSparse() &&
           a->DataSize() <= 0xFFFFFFFFull && a->DataSize() >= api::BitmapByteSize(m_TotalClusters);
}

void CCheckNtfs::NoteCrossLink(uint32_t record, uint32_t type, uint16_t instance) {
    if (type == 0)
        return;
    for (uint32_t i = 0; i < CrossLinkCount; ++i)
        if (CrossLinks[i].record == record && CrossLinks[i].type == type &&
            CrossLinks[i].instance == instance)
            return;
    if (CrossLinkCount == CrossLinkCapacity) {
        const uint32_t capacity = CrossLinkCapacity == 0 ? 16 : CrossLinkCapacity * 2;
        auto* grown = static_cast<CrossLink*>(Memory()->Malloc(sizeof(CrossLink) * capacity, 1));
        if (grown == nullptr)
            return;  // the attribute keeps its shared clusters; reported all the same
        if (CrossLinks != nullptr)
            std::memcpy(grown, CrossLinks, sizeof(CrossLink) * CrossLinkCount);
        Memory()->Free(CrossLinks);
        CrossLinks = grown;
        CrossLinkCapacity = capacity;
    }
    CrossLinks[CrossLinkCount++] = CrossLink{record, type, instance};
}

// A torn record of the mirrored ones comes back from $MFTMirr when the copy
// there is sound.
Result CCheckNtfs::RestoreMirroredRecord(uint32_t number, bool* restored) {
    api::IBaseLog* log = GetLog();
    *restored = false;
    if (number >= m_MirrorRecords || m_MftMirrLcn == 0)
        return api::kOk;
    auto* copy = static_cast<uint8_t*>(Memory()->Malloc(m_RecordSize, 1));
    if (copy == nullptr)
        return NTFS_FAIL(log, api::kErrNoMemory);
    const uint64_t at = (uint64_t{m_MftMirrLcn} << m_ClusterBits) + uint64_t{number} * m_RecordSize;
    Result r = CFileSystemNtfs::ReadWriteBytes(at, m_RecordSize, copy, RW_READ);
    const bool sound = r == api::kOk && NtfsLoad32(copy, 0) == kNtfsSigFile &&
                       CorrectFixups(copy, m_RecordSize, true) == 1 &&
                       (NtfsLoad16(copy, ntfs_rec::kFlags) & ntfs_rec::kFlagInUse) != 0;
    r = api::kOk;
    if (sound) {
        *restored = true;
        if (bFix != 0)
            r = ReadWriteRecord(number, copy, RW_WRITE, nullptr);
    }
    Memory()->Free(copy);
    return r != api::kOk ? NTFS_FAIL(log, r) : api::kOk;
}

Result CCheckNtfs::CheckOneRecord(uint32_t i, bool full, bool* changed) {
    api::IBaseLog* log = GetLog();
    char hex[24];
    U64toAh(i, hex);
    const uint32_t boot = BootClusterCount;
    if (full && i == 7 && boot != 0)
        (void)ChkClusters->MarkAsFree(0, boot);
    if (full && i == 8) {
        // Clusters of the boot data that $Boot does not cover stay taken.
        for (uint32_t c = 0; c < boot; ++c)
            if ((WndEnd == 0 || c < WndEnd) && ChkClusters->IsFree(c, 1))
                (void)ChkClusters->MarkAsUsed(c, 1);
    }
    Held held(CreateFileMFTRecord(i));
    CFileMFTRecord* rec = held.rec;
    if (rec == nullptr)
        return NTFS_FAIL(log, api::kErrNoMemory);
    Result r = api::kOk;
    if (rec->Image() == nullptr)
        r = rec->CMFTRecord::Init(i);
    if (r == api::kErrInconsistent) {
        // A fixup error (or a header that is no record at all): what the
        // header still says decides.
        const uint8_t* image = rec->Image();
        const bool inUse = image != nullptr && NtfsLoad32(image, 0) == kNtfsSigFile &&
                           (NtfsLoad16(image, ntfs_rec::kFlags) & ntfs_rec::kFlagInUse) != 0;
        if (!full || !inUse) {
            Drop(rec);
            return api::kOk;
        }
        pMsg->PutMessage(api::kMsgInfo, "MFT Record 0x%s is corrupt (fixup).", hex);
        *changed = true;
        bool restored = false;
        r = RestoreMirroredRecord(i, &restored);
        if (r != api::kOk)
            return r;
        if (restored) {
            pMsg->PutMessage(api::kMsgInfo, "Restoring record 0x%s of $MFT from $MFTMirr.", hex);
            Drop(rec);
            if (bFix == 0)
                return api::kOk;
            r = rec->CMFTRecord::Init(i);
            if (r != api::kOk) {
                ++Info.BadRecords;
                return api::kOk;
            }
            // The mount could not take $MFTMirr's runs from the torn record.
            if (i == 1 && m_MirrorRuns == nullptr)
                (void)LoadMFTMirr();
        } else {
            const uint32_t parent = FirstNameParent(image, m_RecordSize);
            const bool system =
                i < 16 || parent == kExtendRecord ||
                (i != 0 && (i == m_ObjIdRecord || i == m_QuotaRecord || i == m_ReparseRecord));
            if (system) {
                // Never freed: the volume cannot do without it, and it can
                // not be rebuilt from here.
                ++Info.BadRecords;
                Drop(rec);
                return api::kOk;
            }
            if (bFix != 0) {
                uint8_t* img = rec->Image();
                // An update sequence that lies over the header, or that the
                // write cannot lay, would undo the cleared flag: such a
                // record is written as a sound free one.
                const uint32_t usaOffset = NtfsLoad16(img, ntfs_rec::kUsaOffset);
                const uint32_t usaCount = NtfsLoad16(img, ntfs_rec::kUsaCount);
                const bool soundUsa = usaOffset >= ntfs_rec::kMinUsaOffset && usaOffset % 2 == 0 &&
                                      usaCount == m_RecordSize / ntfs_msh::kStride + 1 &&
                                      usaOffset + 2 * usaCount <= m_RecordSize;
                if (soundUsa)
                    NtfsStore16(
                        img, ntfs_rec::kFlags,
                        uint16_t(NtfsLoad16(img, ntfs_rec::kFlags) & ~ntfs_rec::kFlagInUse));
                else
                    ResetFreeRecord(img, m_RecordSize);
                r = ReadWriteRecord(i, img, RW_WRITE, nullptr);
                if (r != api::kOk)
                    return NTFS_FAIL(log, r);
            }
            Drop(rec);
            return api::kOk;
        }
    } else if (r != api::kOk) {
        Drop(rec);
        if (!full)
            return api::kOk;
        pMsg->PutMessage(api::kMsgInfo, "MFT Record 0x%s is unreadable.", hex);
        ++Info.BadRecords;
        *changed = true;
        return api::kOk;
    }
    if ((rec->RecordFlags() & ntfs_rec::kFlagInUse) == 0)
        return api::kOk;
    MFTReference base = rec->BaseReference();
    if (full) {
        const uint64_t lsn = NtfsLoad64(rec->Image(), ntfs_rec::kLsn);
        if (lsn > MaxLsn)
            MaxLsn = lsn;
    }
    // A base reference on a named system file, or one that names $MFT on
    // a record $MFT's list did not claim, is damage to a base record: read
    // as an extension, the file would lose its names to the index check and
    // come back through orphan recovery at every check.
    const bool systemFile = i < (m_NtfsVersion >= 0x0300 ? 12u : 11u);
    const bool unclaimed = i >= 16 && base.number == 0 && base.high == 0 &&
                           (i >= ChkRecords->m_nBits || ChkRecords->IsFree(i, 1));
    if ((base.number != 0 || base.high != 0 || base.sequence != 0) && (systemFile || unclaimed)) {
        if (full) {
            pMsg->PutMessage(api::kMsgInfo, "Correcting a minor error in file 0x%s.", hex);
            *changed = true;
        }
        std::memset(rec->Image() + ntfs_rec::kBaseRef, 0, 8);
        rec->MarkDirty(nullptr);
        base = MFTReference{};
    }
    if (base.number != 0 || base.high != 0 || base.sequence != 0) {
        if (full && !LostRecords.Add(i, 1))
            return NTFS_FAIL(log, api::kErrNoMemory);
        return api::kOk;
    }
    bool c = false;
    if (!full) {
        // A further window: only the cluster marking is repeated.
        r = rec->CheckF(pMsg, bFix != 0, false, &c);
        if (c)
            *changed = true;
        if (bFix == 0)
            rec->ClearDirtyEx();
        return r;
    }
    r = rec->CMFTRecord::Check(bFix != 0, pMsg, nullptr, &c);
    if (c)
        *changed = true;
    if (r != api::kOk)
        return r;
    if ((rec->RecordFlags() & ntfs_rec::kFlagInUse) == 0)
        return api::kOk;
    r = MarkRecordAsUsed(i);
    if (r != api::kOk)
        return NTFS_FAIL(log, r);
    c = false;
    r = rec->CheckF(pMsg, bFix != 0, true, &c);
    if (c)
        *changed = true;
    if (r != api::kOk)
        return r;
    const uint16_t links = rec->LinkCount();
    if (i < IndexedBits) {
        pLinksLeft[i] = links;
        pNamesLeft[i] = 0;
    }
    if (links == 0 && !UnlinkedRecords.Add(i, 1))
        return NTFS_FAIL(log, api::kErrNoMemory);

    bool hasData = false, hasEa = false, hasName = false;
    const uint8_t* kept = nullptr;
    const AttributeListEntry* cursor = nullptr;
    for (const Attribute* a = rec->EnumAttributesEx(nullptr, &cursor); a != nullptr;
         a = rec->EnumAttributesEx(a, &cursor)) {
        const uint32_t type = a->Type();
        const bool resident = a->NonResident() == 0;
        const uint8_t* value = resident ? a->Bytes() + a->ValueOffset() : nullptr;
        const uint32_t valueLength = resident ? a->ValueLength() : 0;
        switch (type) {
            case kAttrStandardInformation:
                if (m_NtfsVersion >= 0x0300 && resident && valueLength >= 72) {
                    const uint64_t usn = NtfsLoad64(value, 64);
                    if (usn > MaxUsn)
                        MaxUsn = usn;
                }
                break;
            case kAttrFileName:
                hasName = true;
                if (i < IndexedBits)
                    ++pNamesLeft[i];
                if (resident && valueLength >= 68 && (kept == nullptr || kept[65] == 2))
                    kept = value;
                break;
            case kAttrObjectId:
                if (m_NtfsVersion >= 0x0300 && !ObjIdRecords.Add(i, 1))
                    return NTFS_FAIL(log, api::kErrNoMemory);
                break;
            case kAttrData:
                if (a->NameLength() == 0) {
                    hasData = true;
                    if (i == 1) {
                        const uint64_t size = resident ? valueLength : a->DataSize();
                        const uint64_t bytes =
                            (size + m_ClusterSize - 1) & ~uint64_t{m_ClusterMask};
                        const uint64_t k = bytes >> m_RecordBits;
                        const uint64_t perCluster =
                            m_ClusterSize > m_RecordSize ? m_ClusterSize / m_RecordSize : 1;
                        if (k >= 4 && k <= (perCluster > 4 ? perCluster : 4))
                            m_MirrorRecords = uint32_t(k);
                    }
                }
                break;
            case kAttrIndexRoot:
            case kAttrIndexAllocation:
                if (i < IndexedBits)
                    IndexedRecords[i / 8] |= uint8_t(1u << (i % 8));
                break;
            case kAttrEaInformation:
            case kAttrEa:
                hasEa = true;
                break;
            default:
                break;
        }
    }
    // A damaged header count past the name check's limit hides the file's
    // names from it, and the link pass lowers the count afterwards, for the
    // next check to find them unchecked. The count the names give is never
    // below the links entries can show, so the repair starts from there.
    if (links > kNtfsNameCheckMostLinks && i < IndexedBits) {
        const uint16_t names = rec->GetNamesCount(true);
        if (names != 0 && names < links) {
            FoundMinor();
            if ((Options & kChkReportMinor) != 0)
                pMsg->PutMessage(api::kMsgInfo,
                                 "minor error: record 0x%s \"%s\" has incorrect hardlinks count. "
                                 "Should be %u instead of %u.",
                                 hex, "", unsigned(names), unsigned(links));
            if (bFix != 0) {
                NtfsStore16(rec->Image(), ntfs_rec::kLinkCount, names);
                rec->SetDirty();
                pLinksLeft[i] = names;
            }
        }
    }
    if (hasEa) {
        ++Info.EaFiles;
        if ((Options & kChkFast) == 0 && !EaRecords.Add(i, 1))
            return NTFS_FAIL(log, api::kErrNoMemory);
    }
    // A directory is one with its $I30 root: the flag of one that lost it
    // goes later, and the file then needs its data.
    bool directory = false;
    if (!hasData && i >= 16 && (rec->RecordFlags() & ntfs_rec::kFlagDirectory) != 0) {
        static const uint16_t kI30[4] = {'$', 'I', '3', '0'};
        const AttributeListEntry* c = nullptr;
        directory =
            rec->FindAttributeEx(nullptr, &c, kAttrIndexRoot, kI30, 4, nullptr, nullptr) != nullptr;
    }
    if (!hasData && i >= 16 && !directory) {
        const bool exempt =
            m_NtfsVersion >= 0x0300 && kept != nullptr && NtfsLoad32(kept, 0) == kExtendRecord;
        if (!exempt) {
            if (kept != nullptr) {
                char name[3 * 255 + 1];
                uint32_t n = 0;
                const uint8_t units = kept[64];
                for (uint32_t u = 0; u < units && n + 4 < sizeof(name); ++u) {
                    const uint16_t ch = NtfsLoad16(kept, 66 + 2 * u);
                    if (ch < 0x80) {
                        name[n++] = char(ch);
                    } else if (ch < 0x800) {
                        name[n++] = char(0xC0 | ch >> 6);
                        name[n++] = char(0x80 | (ch & 0x3F));
                    } else {
                        name[n++] = char(0xE0 | ch >> 12);
                        name[n++] = char(0x80 | (ch >> 6 & 0x3F));
                        name[n++] = char(0x80 | (ch & 0x3F));
                    }
                }
                name[n] = 0;
                pMsg->PutMessage(api::kMsgInfo, "File 0x%s (%s) does not contain data attribute.",
                                 hex, name);
            } else {
                pMsg->PutMessage(api::kMsgInfo, "File 0x%s does not contain data attribute.", hex);
            }
            if (!NoDataRecords.Add(i, 1))
                return NTFS_FAIL(log, api::kErrNoMemory);
        }
    }
    if (i >= 17 && !hasName)
        *changed = true;
    if (bFix != 0) {
        if (rec->IsDirtyEx()) {
            r = rec->FlushInTransaction(nullptr, false);
            if (r != api::kOk)
                return NTFS_FAIL(log, r);
        }
    } else {
        rec->ClearDirtyEx();
    }
    return api::kOk;
}

Result CCheckNtfs::WalkRecords(bool full, bool* changed) {
    const uint32_t count = m_UsedRecords;
    for (uint32_t i = 0; i < count; ++i) {
        pMsg->StepIt(1);
        if (IsBreak())
            return api::kErrCancelled;
        const Result r = CheckOneRecord(i, full, changed);
        if (r != api::kOk)
            return r;
    }
    return api::kOk;
}

// Under a memory limit the cluster bitmap holds one window of the volume
// at a time; each further window costs one more walk over the records.
Result CCheckNtfs::BitmapWindows(bool* changed) {
    api::IBaseLog* log = GetLog();
    bool c = false;
    Result r = UpdateBitmap(&c);
    if (c)
        *changed = true;
    if (r != api::kOk)
        return r;
    AdditionalCycles = 0;
    const uint64_t windowClusters = ChkClusters->KeptBytes() * 8;
    while (WndEnd < m_TotalClusters) {
        const uint32_t first = WndEnd;
        const uint64_t end64 = uint64_t{first} + windowClusters;
        const uint32_t end = end64 < m_TotalClusters ? uint32_t(end64) : m_TotalClusters;
        if (end <= first)
            return NTFS_FAIL(log, api::kErrInvalid);  // a window that does not advance
        char a[24], b[24];
        pMsg->NewProgress(0, m_UsedRecords, "Check range [%s %s)", U64toAh(first, a),
                          U64toAh(m_TotalClusters, b));
        // A fresh bitmap that keeps only this window's bytes.
        auto* full = dynamic_cast<api::IMemoryManager*>(Memory());
        CChkBitmap* next = full != nullptr ? api::MemNew<CChkBitmap>(Memory(), full) : nullptr;
        if (next == nullptr)
            return NTFS_FAIL(log, api::kErrNoMemory);
        next->SetTail(true);
        next->m_Frozen = true;
        const int32_t e = next->Setup(m_TotalClusters, uint64_t{first} / 8,
                                      api::BitmapByteSize(end) - uint64_t{first} / 8, false);
        if (e != 0) {
            next->Destroy();
            return NTFS_FAIL(log, Result(e));
        }
        ChkClusters->Destroy();
        ChkClusters = next;
        m_ClusterBitmap = next;
        WndFirst = first;
        WndEnd = end;
        c = false;
        r = WalkRecords(false, &c);
        if (c)
            *changed = true;
        if (r != api::kOk)
            return r;
        ++AdditionalCycles;
        c = false;
        r = UpdateBitmap(&c);
        if (c)
            *changed = true;
        if (r != api::kOk)
            return r;
    }
    if (log != nullptr) {
        if (AdditionalCycles != 0)
            log->Trace(32, 8,
                       "Used %zu additional cycles to verify $Bitmap with memory limit %zu bytes",
                       size_t(AdditionalCycles), size_t(MemLimit));
        else
            log->Trace(32, 8,
                       "$Bitmap was checked without additional cycles. Memory limit %zu bytes. "
                       "Bitmap uses %zu bytes",
                       size_t(MemLimit), size_t(ChkClusters->KeptBytes() + 10));
    }
    // From here the cluster bitmap is $Bitmap itself.
    if (!BitmapFileUsable()) {
        pMsg->PutMessage(api::kMsgInfo, "Internal error. Failed to pass the same test.");
        return NTFS_FAIL(log, api::kErrInvalid);
    }
    CAttribute* data = nullptr;
    r = ScratchRecord->LoadAttributeEx(&data, kAttrData, nullptr, 0, nullptr, false, 0, 0);
    if (r == api::kOk)
        r = data->LoadAllRuns();
    if (r != api::kOk)
        return NTFS_FAIL(log, r);
    auto* full = dynamic_cast<api::IMemoryManager*>(Memory());
    CWndBitmap* disk = full != nullptr ? api::MemNew<CWndBitmap>(Memory(), full, nullptr) : nullptr;
    if (disk == nullptr)
        return NTFS_FAIL(log, api::kErrNoMemory);
    disk->SetTail(true);
    DeleteAttributeObject(m_BitmapData);
    // The volume keeps its own object of $Bitmap's data.
    m_BitmapData = ScratchRecord->m_DataAttr;
    ScratchRecord->m_DataAttr = nullptr;
    m_BitmapData->m_File = nullptr;
    const int32_t e = disk->Init(m_TotalClusters, 4096, &NtfsRwBitmap, m_BitmapData);
    if (e != 0) {
        disk->Destroy();
        return NTFS_FAIL(log, Result(e));
    }
    ChkClusters->Destroy();
    ChkClusters = nullptr;
    if (DiskClusters != nullptr)
        DiskClusters->Destroy();
    DiskClusters = nullptr;
    m_ClusterBitmap = disk;
    WndFirst = 0;
    WndEnd = 0;
    return api::kOk;
}

Result CCheckNtfs::DeleteOrphanRecords(bool* changed) {
    api::IBaseLog* log = GetLog();
    uint32_t deleted = 0;
    uint32_t n = 0;
    char hex[24];
    for (bool ok = LostRecords.GetFirstNumber(&n); ok; ok = LostRecords.GetNextNumber(&n)) {
        if (n < ChkRecords->m_nBits && ChkRecords->IsUsed(n, 1))
            continue;
        ++deleted;
        if (deleted <= kOrphanMessages)
            pMsg->PutMessage(api::kMsgInfo, "Deleting orphan record 0x%s.", U64toAh(n, hex));
        else if (deleted == kOrphanMessages + 1)
            pMsg->PutMessage(api::kMsgInfo,
                             "Skipping further messages about deleted orphan records.");
        *changed = true;
        if (bFix == 0)
            continue;
        CMFTRecord one(Memory(), this);
        Result r = one.Init(n);
        if (r == api::kOk) {
            NtfsStore16(one.Image(), ntfs_rec::kFlags,
                        uint16_t(one.RecordFlags() & ~ntfs_rec::kFlagInUse));
            one.SetDirty();
            r = one.Flush();
        }
        if (r != api::kOk)
            return NTFS_FAIL(log, r);
    }
    if (deleted > kOrphanMessages)
        pMsg->PutMessage(api::kMsgInfo, "Total deleted orphan records %u.", deleted);
    OrphansDeleted = deleted;
    // What stays in the set are the orphans.
    LostRecords.RemoveAll();
    return api::kOk;
}

// An attribute whose clusters an attribute met earlier also claims gets a
// copy of them: neither file loses its data. The copy reaches the disk
// before the record that points at it.
Result CCheckNtfs::CopyCrossLinks(bool* changed) {
    api::IBaseLog* log = GetLog();
    if (CrossLinkCount == 0)
        return api::kOk;
    *changed = true;
    if (bFix == 0)
        return api::kOk;
    const uint32_t bufferClusters = m_ClusterSize >= 0x10000 ? 1 : 0x10000 / m_ClusterSize;
    auto* buffer =
        static_cast<uint8_t*>(Memory()->Malloc(uint64_t{bufferClusters} * m_ClusterSize, 1));
    if (buffer == nullptr)
        return NTFS_FAIL(log, api::kErrNoMemory);
    Result r = api::kOk;
    char hex[24];
    for (uint32_t k = 0; k < CrossLinkCount && r == api::kOk; ++k) {
        const CrossLink link = CrossLinks[k];
        Held held(CreateFileMFTRecord(link.record));
        CFileMFTRecord* file = held.rec;
        if (file == nullptr) {
            r = NTFS_FAIL(log, api::kErrNoMemory);
            break;
        }
        if (file->Image() == nullptr && (r = file->Init(link.record)) != api::kOk)
            break;
        const AttributeListEntry* cursor = nullptr;
        const Attribute* header = nullptr;
        for (const Attribute* a = file->EnumAttributesEx(nullptr, &cursor); a != nullptr;
             a = file->EnumAttributesEx(a, &cursor)) {
            if (a->Type() == link.type && a->Instance() == link.instance && a->NonResident() != 0 &&
                a->LowestVcn() == 0) {
                header = a;
                break;
            }
        }
        if (header == nullptr)
            continue;
        CAttribute* attr = nullptr;
        // Loading runs would mark them used: which of them read free is
        // what the copy must keep clear of.
        const uint32_t writable = m_State & kNtfsBitmapWritable;
        m_State &= ~kNtfsBitmapWritable;
        r = file->LoadAttributeByAttr(header, &attr);
        if (r == api::kOk)
            r = attr->LoadAllRuns();
        m_State |= writable;
        if (r != api::kOk)
            break;
        pMsg->PutMessage(api::kMsgInfo,
                         "Copying the shared clusters of attribute 0x%x of file 0x%s.", link.type,
                         U64toAh(link.record, hex));
        const uint64_t total = attr->AllocatedClusters();
        // Its own old clusters that read as free are its source: no copy
        // may land on them.
        CNumSetT<uint32_t> source(Memory());
        for (uint64_t vcn = 0; vcn < total;) {
            uint32_t old = 0, length = 0;
            if (!attr->Runs()->LookupEntry(uint32_t(vcn), &old, &length) || length == 0)
                break;
            if (old != kLcnHole)
                for (uint32_t c = 0; c < length && r == api::kOk; ++c) {
                    if (uint64_t{old} + c >= m_TotalClusters ||
                        !m_ClusterBitmap->IsFree(old + c, 1))
                        continue;
                    // A source cluster left unheld could take a copy
                    // before it is read.
                    if (!source.Add(old + c, 1))
                        r = api::kErrNoMemory;
                    else
                        (void)m_ClusterBitmap->MarkAsUsed(old + c, 1);
                }
            vcn += length;
        }
        auto unhold = [&] {
            uint32_t f = 0, n = 0;
            for (bool ok = source.GetFirstRange(&f, &n); ok; ok = source.GetNextRange(&f, &n))
                (void)m_ClusterBitmap->MarkAsFree(f, n);
        };
        if (r != api::kOk) {
            unhold();
            break;
        }
        for (uint64_t vcn = 0; vcn < total && r == api::kOk;) {
            uint32_t old = 0, length = 0;
            if (!attr->Runs()->LookupEntry(uint32_t(vcn), &old, &length) || length == 0) {
                r = NTFS_FAIL(log, api::kErrInconsistent);
                break;
            }
            if (old == kLcnHole) {
                vcn += length;
                continue;
            }
            uint32_t start = 0, got = 0;
            r = LookForFreeSpace(0, length, &start, &got, 1);
            if (r != api::kOk)
                break;
            for (uint32_t done = 0; done < got && r == api::kOk;) {
                const uint32_t chunk = got - done < bufferClusters ? got - done : bufferClusters;
                const uint64_t bytes = uint64_t{chunk} << m_ClusterBits;
                r = ReadWriteBytes(uint64_t{old + done} << m_ClusterBits, bytes, buffer, RW_READ);
                if (r == api::kOk)
                    r = ReadWriteBytes(uint64_t{start + done} << m_ClusterBits, bytes, buffer,
                                       RW_WRITE);
                done += chunk;
            }
            if (r != api::kOk) {
                (void)m_ClusterBitmap->MarkAsFree(start, got);
                break;
            }
            if (!attr->Runs()->AddEntry(uint32_t(vcn), start, got) ||
                !attr->UpdateChanged(uint32_t(vcn), got)) {
                r = NTFS_FAIL(log, api::kErrNoMemory);
                break;
            }
            vcn += got;
        }
        if (r != api::kOk) {
            unhold();
            break;
        }
        // The copy first, then the record that maps it.
        if (GetDevice() != nullptr)
            (void)GetDevice()->Flush(0x1000);
        attr->MarkChanged();
        r = file->FlushInTransaction(nullptr, false);
        unhold();
        // The flush wrote the bitmap with the source held: once more without.
        if (r == api::kOk && m_ClusterBitmap != ChkClusters)
            r = WriteAllocations();
    }
    Memory()->Free(buffer);
    CrossLinkCount = 0;
    return r != api::kOk && r != api::kErrCancelled ? NTFS_FAIL(log, r) : r;
}

// ---------------------------------------------------------------------------
// $MFT's valid data

// Past $MFT's initialized size every record reads as zeros to everyone
// else, and the passes would take the files there for names of nothing.
// The size moves up over the last sound record in use and over the system
// records (never past the allocation or the record bitmap); whatever lies
// between that is no sound record becomes a free one.
Result CCheckNtfs::VerifyMftValidData(bool* changed) {
    api::IBaseLog* log = GetLog();
    *changed = false;
    if (m_MftData.runs == nullptr || m_MftRecord == nullptr)
        return api::kOk;
    uint64_t limit = m_MftData.allocatedSize >> m_RecordBits;
    if (m_MftBitmapData != nullptr)
        limit = std::min(limit, m_MftBitmapData->GetDataSize() * 8);
    const uint32_t oldUsed = m_UsedRecords;
    constexpr uint64_t kSystemRecords = 16;
    const uint32_t floor = uint32_t(std::min(kSystemRecords, limit));
    uint32_t top = uint32_t(std::min(m_MftData.dataSize >> m_RecordBits, limit));
    if (top < floor)
        top = floor;
    if (oldUsed >= top)
        return api::kOk;

    // Read through the hook: a record with a broken update sequence is no
    // sound record here either.
    const NtfsMftData kept = m_MftData;
    m_MftData.validSize = uint64_t{top} << m_RecordBits;
    uint32_t want = oldUsed;
    Result r = api::kOk;
    for (uint32_t n = oldUsed; n < top; ++n) {
        Piece pieces[65536 / 512 + 1];
        uint32_t count = 0;
        if (m_RecordSize / 512 + 1 > sizeof(pieces) / sizeof(pieces[0]) ||
            LocateRecord(n, pieces, &count) != api::kOk) {
            top = n;  // $MFT's runs end here
            break;
        }
        CMFTRecord one(Memory(), this);
        r = one.Init(n);
        if (r == api::kErrNoMemory)
            break;
        if (r != api::kOk && r != api::kErrInconsistent) {
            r = api::kOk;
            top = n;  // unreadable: nothing past it is claimed
            break;
        }
        if (r == api::kOk && NtfsLoad32(one.m_Buffer, 0) == kNtfsSigFile &&
            one.Verify() == api::kOk && (one.RecordFlags() & ntfs_rec::kFlagInUse) != 0)
            want = n + 1;
        r = api::kOk;
    }
    m_MftData = kept;
    if (r != api::kOk)
        return NTFS_FAIL(log, r);
    if (want < floor)
        want = std::min(floor, top);
    if (want <= oldUsed)
        return api::kOk;

    *changed = true;
    char a[24], b[24];
    pMsg->PutMessage(api::kMsgInfo, "$MFT valid data covers 0x%s records instead of 0x%s.",
                     U64toAh(oldUsed, a), U64toAh(want, b));
    if (bFix == 0)
        return api::kOk;
    pMsg->PutMessage(api::kMsgInfo, "Correcting $MFT valid data size.");
    NtfsFixStep step(this, true);
    const uint64_t bytes = uint64_t{want} << m_RecordBits;
    m_MftData.validSize = bytes;
    if (m_MftData.dataSize < bytes)
        m_MftData.dataSize = bytes;
    m_UsedRecords = want;
    Info.MftRecords = m_UsedRecords;
    StoreMftSizes();
    for (uint32_t n = oldUsed; n < want && r == api::kOk; ++n) {
        CMFTRecord one(Memory(), this);
        r = one.Init(n);
        if (r == api::kErrNoMemory)
            break;
        const bool sound = r == api::kOk && NtfsLoad32(one.m_Buffer, 0) == kNtfsSigFile &&
                           one.Verify() == api::kOk;
        r = sound ? api::kOk : ClearMftTail(n, n + 1);
    }
    if (r == api::kOk)
        r = m_MftRecord->FlushInTransaction(nullptr, false);
    r = step.End(r);
    if (r != api::kOk)
        return NTFS_FAIL(log, r);
    return api::kOk;
}

// ---------------------------------------------------------------------------
// The record pass

Result CCheckNtfs::VerifyFiles(bool* changed) {
    api::IBaseLog* log = GetLog();
    *changed = false;
    Result r = InstallCheckBitmaps();
    if (r != api::kOk)
        return r;
    LostRecords.RemoveAll();
    CrossLinkCount = 0;
    RecordPassDone = false;
    BootClusterCount = BootClusters();
    if (MemLimit != 0 && !BitmapFileUsable()) {
        pMsg->PutMessage(api::kMsgInfo, "Can not use memory limit 'cause $Bitmap is not valid.");
        return NTFS_FAIL(log, api::kErrInvalid);
    }
    if (BootClusterCount != 0) {
        const int32_t e = ChkClusters->MarkAsUsed(0, BootClusterCount);
        if (e != 0)
            return NTFS_FAIL(log, Result(e));
    }
    // Nothing is allocated while a record not read yet may own what reads
    // as free.
    const uint32_t state = m_State & kNtfsBitmapWritable;
    m_State &= ~kNtfsBitmapWritable;
    pMsg->NewProgress(0, m_UsedRecords, "Verifying %u records...", unsigned(m_UsedRecords));
    r = WalkRecords(true, changed);
    if (r == api::kOk && MemLimit != 0) {
        RecordPassDone = true;
        r = BitmapWindows(changed);
    }
    m_State |= state;
    if (r != api::kOk)
        return r;
    // Every record is read: the check's bitmap is the allocator's now, also
    // when $Bitmap did not load.
    if (bFix != 0 && m_ClusterBitmap != nullptr)
        m_State |= kNtfsBitmapWritable;
    if (ChkClusters != nullptr)
        ChkClusters->m_Frozen = false;
    ChkRecords->m_Frozen = false;
    RecordPassDone = true;
    r = HoldDiskClusters();
    if (r != api::kOk)
        return r;
    r = DeleteOrphanRecords(changed);
    if (r != api::kOk)
        return r;
    return CopyCrossLinks(changed);
}

Result CCheckNtfs::VerifyEas(bool* changed) {
    api::IBaseLog* log = GetLog();
    *changed = false;
    if (EaRecords.GetTotalNums() == 0)
        return api::kOk;
    pMsg->PutMessage(api::kMsgInfo, "Verifying %u file(s) with EAs...",
                     unsigned(EaRecords.GetTotalNums()));
    uint32_t n = 0;
    // The set is walked by copy: the checks may not change it, but its
    // cursor ends on any change.
    for (bool ok = EaRecords.GetFirstNumber(&n); ok;) {
        Held held(CreateFileMFTRecord(n));
        if (held.rec == nullptr)
            return NTFS_FAIL(log, api::kErrNoMemory);
        Result r = api::kOk;
        if (held.rec->Image() == nullptr && (r = held.rec->Init(n)) != api::kOk)
            return NTFS_FAIL(log, r);
        bool c = false;
        r = held.rec->CheckEa(pMsg, bFix != 0, &c);
        if (r != api::kOk)
            return NTFS_FAIL(log, r);
        if (c)
            *changed = true;
        if (bFix != 0) {
            if (held.rec->IsDirtyEx() &&
                (r = held.rec->FlushInTransaction(nullptr, false)) != api::kOk)
                return NTFS_FAIL(log, r);
        } else {
            held.rec->ClearDirtyEx();
        }
        const uint32_t at = n;
        ok = EaRecords.GetFirstNumber(&n);
        while (ok && n <= at)
            ok = EaRecords.GetNextNumber(&n);
    }
    EaRecords.RemoveAll();
    return api::kOk;
}

Result CCheckNtfs::AddEmptyDataToFiles(bool* changed) {
    api::IBaseLog* log = GetLog();
    *changed = false;
    if (NoDataRecords.GetTotalNums() == 0)
        return api::kOk;
    // A finding without fix; a repair with it: either way the status says so.
    *changed = true;
    if (bFix == 0)
        return api::kOk;
    pMsg->PutMessage(api::kMsgInfo, "Inserting empty data to files.");
    uint32_t n = 0;
    for (bool ok = NoDataRecords.GetFirstNumber(&n); ok; ok = NoDataRecords.GetNextNumber(&n)) {
        if (IsBreak())
            return api::kErrCancelled;
        if (n < 16 ||
            (n != 0 && (n == m_ObjIdRecord || n == m_QuotaRecord || n == m_ReparseRecord)))
            continue;
        Held held(CreateFileMFTRecord(n));
        if (held.rec == nullptr)
            return NTFS_FAIL(log, api::kErrNoMemory);
        Result r = api::kOk;
        if (held.rec->Image() == nullptr && (r = held.rec->Init(n)) != api::kOk)
            return NTFS_FAIL(log, r);
        r = held.rec->AddEmptyDataAttribute(false, false);
        if (r == api::kOk)
            r = held.rec->FlushInTransaction(nullptr, false);
        if (r != api::kOk)
            return NTFS_FAIL(log, r);
    }
    NoDataRecords.RemoveAll();
    return api::kOk;
}

}  // namespace VOZD
