// The check's rebuilds of system records through the formatter's creators,
// the built-in attribute definitions, and the $ObjId and $Quota index
// checks of its $Extend pass. A creator runs only with fix; one that needs
// clusters takes them only where both the check's bitmap and $Bitmap are
// free, and only once the record pass has told which clusters are in use.
#include <cstring>
#include <vector>

#include "vozd/src/fs_helpers.h"
#include "vozd/src/ntfs/attrib.h"
#include "vozd/src/ntfs/chkntfs.h"
#include "vozd/src/ntfs/fmtntfs.h"
#include "vozd/src/ntfs/frecord.h"
#include "vozd/src/ntfs/index.h"
#include "vozd/src/ntfs/ondisk.h"
#include "vozd/src/ntfs/record.h"
#include "vozd/src/ntfs/secure.h"

namespace VOZD {

namespace {

using Runs = std::vector<CNtfsFormat::Run>;

constexpr uint32_t kRootRecord = 5;
constexpr uint32_t kBootRecord = 7;

// $Bitmap as it lies on disk, one block at a time.
class DiskBitmap {
public:
    explicit DiskBitmap(CAttribute* data) : m_data(data) {}
    // Unreadable bits count as used.
    bool Free(uint32_t cluster) {
        if (m_data == nullptr)
            return false;
        const uint64_t byte = cluster / 8;
        const uint64_t block = byte / sizeof(m_block);
        if (!m_loaded || block != m_index) {
            uint64_t got = 0;
            std::memset(m_block, 0xFF, sizeof(m_block));
            if (m_data->Read(block * sizeof(m_block), m_block, sizeof(m_block), &got) != api::kOk)
                std::memset(m_block, 0xFF, sizeof(m_block));
            else if (got < sizeof(m_block))
                std::memset(m_block + got, 0xFF, sizeof(m_block) - got);
            m_index = block;
            m_loaded = true;
        }
        return ((m_block[byte % sizeof(m_block)] >> (cluster % 8)) & 1) == 0;
    }

private:
    CAttribute* m_data;
    uint8_t m_block[4096];
    uint64_t m_index = 0;
    bool m_loaded = false;
};

// Clusters for `bytes` where both bitmaps are free, from `hint` on and then
// from the start; marked used in the check's bitmap. `dryRun` only counts.
Result TakeClusters(CCheckNtfs& c, uint64_t bytes, uint32_t hint, Runs* runs, bool dryRun) {
    runs->clear();
    if (c.m_ClusterBitmap == nullptr)
        return api::kErrInvalid;
    const uint32_t total = c.m_TotalClusters;
    uint64_t need = (bytes + c.m_ClusterSize - 1) / c.m_ClusterSize;
    DiskBitmap disk(c.m_BitmapData);
    uint32_t at = hint < total ? hint : 0;
    // Under a memory limit the check's bitmap knows only its window.
    const bool windowed = c.WndEnd != 0;
    for (uint64_t scanned = 0; need != 0 && scanned < total; ++scanned) {
        const bool known = !windowed || (at >= c.WndFirst && at < c.WndEnd);
        const bool free = known && c.m_ClusterBitmap->IsFree(at, 1) && disk.Free(at);
        if (free) {
            if (!runs->empty() && runs->back().lcn + runs->back().length == at)
                ++runs->back().length;
            else
                runs->push_back({int64_t{at}, 1});
            --need;
        }
        if (++at >= total)
            at = 0;
    }
    if (need != 0) {
        runs->clear();
        return api::kErrFormatLimit;
    }
    if (!dryRun)
        for (const auto& run : *runs)
            (void)c.m_ClusterBitmap->MarkAsUsed(uint64_t(run.lcn), run.length);
    return api::kOk;
}

void GiveBack(CCheckNtfs& c, const Runs& runs) {
    for (const auto& run : runs)
        (void)c.m_ClusterBitmap->MarkAsFree(uint64_t(run.lcn), run.length);
}

// A record in use whose image is replaced gives back the clusters of its
// non-resident attributes: the record pass marked them used, and no other
// attribute holds them (shared ones got copies). They are freed once the
// new image is written.
void ReleaseImageClusters(CCheckNtfs& c, CFileMFTRecord* record) {
    if (!record->InUse())
        return;
    constexpr uint32_t kHole = CRunMapperT<uint32_t>::kHole;
    for (Attribute* a = record->EnumAttributes(nullptr); a != nullptr;
         a = record->EnumAttributes(a)) {
        if (a->NonResident() == 0 || a->HighestVcn() == ~uint64_t{0} ||
            a->HighestVcn() < a->LowestVcn())
            continue;
        RunList runs(c.Memory(), RunList::kNoLimit, RunBound::kBudget);
        bool outside = false;
        uint32_t clusters = c.m_TotalClusters;
        if (UnPackRuns(&runs, a->LowestVcn(), a->LowestVcn(), a->HighestVcn(), a->Pairs(),
                       a->PairsBytes(), nullptr, &clusters, &outside, nullptr) != api::kOk ||
            outside)
            continue;
        for (uint64_t vcn = a->LowestVcn(); vcn <= a->HighestVcn() && vcn <= 0xFFFFFFFFull;) {
            uint32_t lcn = 0, n = 0;
            if (!runs.LookupEntry(uint32_t(vcn), &lcn, &n) || n == 0)
                break;
            if (lcn != kHole)
                c.ReleaseClusters(lcn, n);
            vcn += n;
        }
    }
}

// The up-case level the formatter knows for the volume's table.
uint32_t UpcaseLevel(uint32_t kind) {
    return kind >= 1 && kind <= 3 ? kind : 3;
}

}  // namespace

uint64_t CCheckNtfs::RebuildBytes(uint32_t number) {
    switch (number) {
        case 1:
            return (uint64_t{4} * m_RecordSize + m_ClusterMask) & ~uint64_t{m_ClusterMask};
        case 2:
            return DefaultLogBytes(m_VolumeBytes);
        case 4:
            return ::VOZD::CreateAttrDefData(nullptr, m_NtfsVersion >= 0x0300);
        case 7:
            return m_ClusterSize > 8192 ? m_ClusterSize : 8192;
        case 10:
            return 0x20000;
        default:
            return 0;
    }
}

Result CCheckNtfs::CanRebuild(uint32_t number) {
    api::IBaseLog* log = GetLog();
    if (bFix == 0)
        return NTFS_FAIL(log, api::kErrReadOnly);
    // $MFT and $Bitmap hold the volume itself: never made anew.
    if (number == 0 || number == 6)
        return NTFS_FAIL(log, api::kErrNotSupported);
    const uint64_t bytes = RebuildBytes(number);
    if (bytes == 0)
        return api::kOk;
    // Free clusters are known only once the record pass marked the used.
    if (Info.RecordsChecked == 0)
        return NTFS_FAIL(log, api::kErrNotSupported);
    if (number == kBootRecord) {
        // $Boot's place is the volume's first clusters: free, or its own.
        const uint64_t clusters = bytes >> m_ClusterBits;
        if (m_ClusterBitmap == nullptr)
            return NTFS_FAIL(log, api::kErrInvalid);
        if (m_ClusterBitmap->IsFree(0, clusters))
            return api::kOk;
        CAutoFileMFTRecord rec(CreateFileMFTRecord(kBootRecord));
        CAttribute* data = nullptr;
        if (rec.Get() == nullptr ||
            (rec->Image() == nullptr && rec->Init(kBootRecord) != api::kOk) ||
            rec->LoadAttributeEx(&data, kAttrData, nullptr, 0, nullptr, false, 0, 0) != api::kOk ||
            data->IsResident() || data->LoadAllRuns() != api::kOk || data->Runs() == nullptr)
            return NTFS_FAIL(log, api::kErrFormatLimit);
        for (uint32_t c = 0; c < clusters; ++c) {
            if (m_ClusterBitmap->IsFree(c, 1))
                continue;
            bool own = false;
            uint32_t vcn = 0, lcn = 0, n = 0;
            while (!own && data->Runs()->LookupEntry(vcn, &lcn, &n) && n != 0) {
                own = lcn != CRunMapperT<uint32_t>::kHole && c >= lcn && c - lcn < n;
                vcn += n;
            }
            if (!own)
                return NTFS_FAIL(log, api::kErrFormatLimit);
        }
        return api::kOk;
    }
    Runs runs;
    const Result r = TakeClusters(*this, bytes, 0, &runs, true);
    return r != api::kOk ? NTFS_FAIL(log, r) : r;
}

Result CCheckNtfs::Recreate(uint32_t number, CFileMFTRecord* record) {
    api::IBaseLog* log = GetLog();
    if (record == nullptr || record->Image() == nullptr || record->m_Number != number)
        return NTFS_FAIL(log, api::kErrInvalid);
    Result r = CanRebuild(number);
    if (r != api::kOk)
        return r;
    CNtfsFormat::Rebuild spec;
    spec.clusterSize = m_ClusterSize;
    spec.recordSize = m_RecordSize;
    spec.indexSize = m_IndexSize;
    spec.totalClusters = m_TotalClusters;
    spec.upcaseLevel = UpcaseLevel(m_UpcaseKind);
    spec.level6 = BootLevel == 6;
    api::ITime* time = GetTimeSource();
    spec.now = time != nullptr ? time->Time() : 0;
    uint32_t seed = uint32_t(m_Serial);
    for (uint32_t& w : spec.objectId) {
        seed = ComputeVolId(seed ^ 0x9E3779B9u, time);
        w = seed;
    }
    spec.bytes = RebuildBytes(number);
    if (spec.bytes != 0) {
        if (number == kBootRecord) {
            // Freed by the deletion of the old file, or free already.
            const uint32_t clusters = uint32_t(spec.bytes >> m_ClusterBits);
            if (!m_ClusterBitmap->IsFree(0, clusters))
                return NTFS_FAIL(log, api::kErrFormatLimit);
            (void)m_ClusterBitmap->MarkAsUsed(0, clusters);
            spec.runs.push_back({0, clusters});
        } else {
            r = TakeClusters(*this, spec.bytes, m_TotalClusters / 2, &spec.runs, false);
            if (r != api::kOk)
                return NTFS_FAIL(log, r);
        }
    }
    CNtfsFormat format(Memory(), time, pMsg, nullptr);
    std::vector<uint8_t> image;
    r = format.RebuildRecord(number, spec, &image);
    if (r == api::kOk && image.size() != m_RecordSize)
        r = api::kErrInconsistent;
    if (r != api::kOk) {
        GiveBack(*this, spec.runs);
        return NTFS_FAIL(log, r);
    }
    if (number == 3) {
        // The formatter writes 3.1; the volume keeps its own version.
        for (uint32_t at = NtfsLoad16(image.data(), ntfs_rec::kAttrOffset);
             at + 24 <= m_RecordSize;) {
            const uint32_t type = NtfsLoad32(image.data(), at);
            const uint32_t length = NtfsLoad32(image.data(), at + 4);
            if (type == 0xFFFFFFFF || length == 0)
                break;
            if (type == kAttrVolumeInformation) {
                uint8_t* v = image.data() + at + NtfsLoad16(image.data(), at + 20);
                v[8] = uint8_t(m_NtfsVersion >> 8);
                v[9] = uint8_t(m_NtfsVersion);
            }
            at += length;
        }
    }
    // The file keeps its sequence number: the entries naming it stay valid.
    const uint16_t sequence = record->Sequence();
    // The formatter's names hang under a root of its own sequence; the
    // volume's root may carry another, and a name whose parent reference
    // misses it is the next check's finding.
    uint16_t rootSequence = number == kRootRecord ? sequence : 0;
    if (number != kRootRecord) {
        CMFTRecord root(Memory(), this);
        if (root.Init(kRootRecord) == api::kOk && NtfsLoad32(root.m_Buffer, 0) == kNtfsSigFile)
            rootSequence = NtfsLoad16(root.m_Buffer, ntfs_rec::kSequence);
    }
    for (uint32_t at = NtfsLoad16(image.data(), ntfs_rec::kAttrOffset);
         rootSequence != 0 && at + 24 <= m_RecordSize;) {
        const uint32_t type = NtfsLoad32(image.data(), at);
        const uint32_t length = NtfsLoad32(image.data(), at + 4);
        if (type == 0xFFFFFFFF || length == 0 || length > m_RecordSize - at)
            break;
        const uint32_t value = at + NtfsLoad16(image.data(), at + 20);
        if (type == kAttrFileName && image[at + 8] == 0 && value + 8 <= at + length &&
            (NtfsLoad64(image.data(), value) & 0xFFFFFFFFFFFFull) == kRootRecord)
            NtfsStore16(image.data(), value + 6, rootSequence);
        at += length;
    }
    // The formatter's security id names its own $Secure: a file made after
    // the security pass keeps it only when the volume's store holds it.
    for (uint32_t at = NtfsLoad16(image.data(), ntfs_rec::kAttrOffset);
         m_NtfsVersion >= 0x0300 && m_Security != nullptr && at + 24 <= m_RecordSize;) {
        const uint32_t type = NtfsLoad32(image.data(), at);
        const uint32_t length = NtfsLoad32(image.data(), at + 4);
        if (type == 0xFFFFFFFF || length == 0 || length > m_RecordSize - at)
            break;
        const uint32_t value = at + NtfsLoad16(image.data(), at + 20);
        if (type == kAttrStandardInformation && image[at + 8] == 0 &&
            NtfsLoad32(image.data(), at + 16) >= ntfs_si::kSizeV3 &&
            value + ntfs_si::kSizeV3 <= at + length) {
            const uint32_t id = NtfsLoad32(image.data(), value + ntfs_si::kSecurityId);
            uint8_t* descriptor = nullptr;
            uint32_t bytes = 0;
            if (id != 0 && m_Security->GetSecurityById(id, &descriptor, &bytes) != api::kOk)
                NtfsStore32(image.data(), value + ntfs_si::kSecurityId, 0);
            if (descriptor != nullptr)
                Memory()->Free(descriptor);
            break;
        }
        at += length;
    }
    // $Boot's new clusters are its old ones.
    if (number != kBootRecord)
        ReleaseImageClusters(*this, record);
    record->ClearThis();
    std::memcpy(record->Image(), image.data(), m_RecordSize);
    if (sequence != 0)
        NtfsStore16(record->Image(), ntfs_rec::kSequence, sequence);
    r = MarkRecordAsUsed(number);
    if (r != api::kOk)
        return NTFS_FAIL(log, r);
    record->MarkDirty(nullptr);
    // The new $Volume carries an object id: the $ObjId check that follows
    // enters it.
    if (number == 3)
        (void)ObjIdRecords.Add(3, 1);
    return api::kOk;
}

// A record whose stream is the volume's own ($MFT, $Bitmap) comes back
// only as it is: in use again when its unnamed $DATA (and for $MFT its
// $BITMAP) still map the volume. Otherwise the check stops with an error.
Result CCheckNtfs::Revive(uint32_t number, CFileMFTRecord* record, uint64_t bytes) {
    api::IBaseLog* log = GetLog();
    if (bFix == 0)
        return NTFS_FAIL(log, api::kErrReadOnly);
    if (record == nullptr || record->Image() == nullptr)
        return NTFS_FAIL(log, api::kErrInvalid);
    // The attributes are read as the record would be in use.
    uint8_t* image = record->Image();
    const uint16_t flags = NtfsLoad16(image, ntfs_rec::kFlags);
    NtfsStore16(image, ntfs_rec::kFlags,
                uint16_t((flags | ntfs_rec::kFlagInUse) & ~ntfs_rec::kFlagDirectory));
    record->ClearThis();
    CAttribute* data = nullptr;
    bool usable =
        record->LoadAttributeEx(&data, kAttrData, nullptr, 0, nullptr, false, 0, 0) == api::kOk &&
        !data->IsResident() && (data->Flags() & (kAttrCompressed | kAttrSparse)) == 0 &&
        data->LoadAllRuns() == api::kOk && data->GetDataSize() >= bytes;
    if (usable && number == 0)
        usable = record->FindAttributeEx(nullptr, nullptr, kAttrBitmap, nullptr, 0, nullptr,
                                         nullptr) != nullptr;
    if (!usable) {
        record->ClearThis();
        NtfsStore16(image, ntfs_rec::kFlags, flags);
        return NTFS_FAIL(log, api::kErrNotSupported);
    }
    const Result r = MarkRecordAsUsed(number);
    if (r != api::kOk)
        return NTFS_FAIL(log, r);
    // The file was kept for what its attributes hold; a header that lost
    // its signature would have it thrown out again as corrupt.
    NtfsStore32(image, ntfs_rec::kSignature, kNtfsSigFile);
    // Nor may its used size disagree with where its attributes end.
    for (uint32_t off = NtfsLoad16(image, ntfs_rec::kAttrOffset); off + 8 <= m_RecordSize;) {
        if (NtfsLoad32(image, off) == kNtfsEndMarker) {
            NtfsStore32(image, ntfs_rec::kBytesInUse, off + 8);
            break;
        }
        const uint32_t length = NtfsLoad32(image, off + 4);
        if (length == 0 || length % 8 != 0 || length > m_RecordSize - off)
            break;
        off += length;
    }
    record->MarkDirty(nullptr);
    return api::kOk;
}

Result CCheckNtfs::CreateMftFile(CFileMFTRecord* record) {
    return Revive(0, record, uint64_t{m_UsedRecords} * m_RecordSize);
}
Result CCheckNtfs::CreateMftMirrFile(CFileMFTRecord* record, uint32_t) {
    return Recreate(1, record);
}
Result CCheckNtfs::CreateLogFile(CFileMFTRecord* record, uint64_t) {
    return Recreate(2, record);
}
Result CCheckNtfs::CreateVolumeFile(CFileMFTRecord* record) {
    return Recreate(3, record);
}
Result CCheckNtfs::CreateAttrDefFile(CFileMFTRecord* record, uint32_t) {
    return Recreate(4, record);
}
Result CCheckNtfs::CreateBitmapFile(CFileMFTRecord* record, uint64_t size) {
    return Revive(6, record, size);
}
Result CCheckNtfs::CreateBootFile(CFileMFTRecord* record, uint32_t) {
    return Recreate(kBootRecord, record);
}
Result CCheckNtfs::CreateBadClusFile(CFileMFTRecord* record) {
    return Recreate(8, record);
}
Result CCheckNtfs::CreateSecureFile(CFileMFTRecord* record) {
    return Recreate(9, record);
}
Result CCheckNtfs::CreateUpcaseFile(CFileMFTRecord* record) {
    return Recreate(10, record);
}
Result CCheckNtfs::CreateExtendFile(CFileMFTRecord* record) {
    return Recreate(11, record);
}
Result CCheckNtfs::CreateRootFile(CFileMFTRecord* record) {
    return Recreate(5, record);
}

// The three files of $Extend go to a free record when they have none.
Result CCheckNtfs::CreateExtendMember(uint32_t number, CFileMFTRecord* record) {
    api::IBaseLog* log = GetLog();
    if (bFix == 0)
        return NTFS_FAIL(log, api::kErrReadOnly);
    CAutoFileMFTRecord own(nullptr);
    // A record in use that lost the name is another file's: never filled.
    if (record != nullptr && (record->Image() == nullptr || record->InUse()))
        record = nullptr;
    uint32_t slot = record != nullptr ? record->m_Number : 0;
    uint32_t* target = number == 24   ? &m_QuotaRecord
                       : number == 25 ? &m_ObjIdRecord
                                      : &m_ReparseRecord;
    CFileMFTRecord* extend = ScratchRecord;
    if (record == nullptr && extend != nullptr && extend->m_Number == 11 &&
        extend->m_Index != nullptr) {
        // The file at its usual place, named and under $Extend, only lost
        // its entry (a rebuilt $Extend starts empty): it is entered again,
        // never made twice.
        CAutoFileMFTRecord usual(CreateFileMFTRecord(number));
        const char* name = number == 24 ? "$Quota" : number == 25 ? "$ObjId" : "$Reparse";
        if (usual.Get() != nullptr &&
            (usual->Image() != nullptr || usual->Init(number) == api::kOk) && usual->InUse() &&
            HasName(usual.Get(), name)) {
            const uint8_t* fn = usual->GetFileNameByParent(11, nullptr);
            if (fn != nullptr) {
                const MFTReference ref{number, 0, usual->Sequence()};
                Result r = extend->m_Index->AddNames(ref, fn, true, nullptr);
                if (r != api::kOk)
                    return NTFS_FAIL(log, r);
                extend->MarkDirty(nullptr);
                *target = number;
                return api::kOk;
            }
        }
    }
    if (record == nullptr) {
        Result r = LookForFreeRecord(&slot, false, nullptr);
        if (r != api::kOk)
            return NTFS_FAIL(log, r);
        own.Reset(CreateFileMFTRecord(slot));
        if (own.Get() == nullptr)
            return NTFS_FAIL(log, api::kErrNoMemory);
        if (own->Image() == nullptr && (r = own->Init(slot)) != api::kOk)
            return NTFS_FAIL(log, r);
        record = own.Get();
        *target = slot;
    }
    // The creator builds the record of its usual number; it lands here.
    CNtfsFormat::Rebuild spec;
    spec.clusterSize = m_ClusterSize;
    spec.recordSize = m_RecordSize;
    spec.indexSize = m_IndexSize;
    spec.totalClusters = m_TotalClusters;
    spec.upcaseLevel = UpcaseLevel(m_UpcaseKind);
    api::ITime* time = GetTimeSource();
    spec.now = time != nullptr ? time->Time() : 0;
    CNtfsFormat format(Memory(), time, pMsg, nullptr);
    std::vector<uint8_t> image;
    Result r = format.RebuildRecord(number, spec, &image);
    if (r == api::kOk && image.size() != m_RecordSize)
        r = api::kErrInconsistent;
    if (r != api::kOk)
        return NTFS_FAIL(log, r);
    NtfsStore32(image.data(), ntfs_rec::kRecordNumber, slot);
    // $Extend's own sequence is the one its index entries name.
    if (ScratchRecord != nullptr && ScratchRecord->m_Number == 11) {
        for (uint32_t at = NtfsLoad16(image.data(), ntfs_rec::kAttrOffset);
             at + 24 <= m_RecordSize;) {
            const uint32_t type = NtfsLoad32(image.data(), at);
            const uint32_t length = NtfsLoad32(image.data(), at + 4);
            if (type == 0xFFFFFFFF || length == 0)
                break;
            if (type == kAttrFileName) {
                const MFTReference parent{11, 0, ScratchRecord->Sequence()};
                parent.Store(image.data() + at + NtfsLoad16(image.data(), at + 20) +
                             ntfs_fn::kParent);
            }
            at += length;
        }
    }
    const uint16_t sequence = record->Sequence();
    record->ClearThis();
    std::memcpy(record->Image(), image.data(), m_RecordSize);
    NtfsStore16(record->Image(), ntfs_rec::kSequence, sequence != 0 ? sequence : 1);
    r = MarkRecordAsUsed(slot);
    if (r != api::kOk)
        return NTFS_FAIL(log, r);
    record->MarkDirty(nullptr);
    // Its name goes into $Extend's index, where the mount looks for it.
    if (extend != nullptr && extend->m_Number == 11 && extend->m_Index != nullptr) {
        const uint8_t* fn = record->GetNameByPos(0);
        if (fn == nullptr)
            return NTFS_FAIL(log, api::kErrInconsistent);
        const MFTReference ref{slot, 0, record->Sequence()};
        r = extend->m_Index->AddNames(ref, fn, true, nullptr);
        if (r != api::kOk)
            return NTFS_FAIL(log, r);
        extend->MarkDirty(nullptr);
    }
    r = record->Flush(nullptr, false);
    return r != api::kOk ? NTFS_FAIL(log, r) : r;
}

Result CCheckNtfs::CreateObjIdFile(CFileMFTRecord* record) {
    return CreateExtendMember(25, record);
}
Result CCheckNtfs::CreateQuotaFile5(CFileMFTRecord* record) {
    return CreateExtendMember(24, record);
}
Result CCheckNtfs::CreateReparseFile(CFileMFTRecord* record) {
    return CreateExtendMember(26, record);
}

Result CCheckNtfs::CreateAttrDefData(uint8_t** table, uint32_t* size) {
    *table = nullptr;
    *size = 0;
    const bool v3 = m_NtfsVersion >= 0x0300;
    const uint32_t bytes = ::VOZD::CreateAttrDefData(nullptr, v3);
    auto* buffer = static_cast<uint8_t*>(Memory()->Malloc(bytes, 0));
    if (buffer == nullptr)
        return NTFS_FAIL(GetLog(), api::kErrNoMemory);
    ::VOZD::CreateAttrDefData(buffer, v3);
    *table = buffer;
    *size = bytes;
    return api::kOk;
}

// ---------------------------------------------------------------------------
// $Extend's view indexes

Result CCheckNtfs::CreateViewIndexRoot(CFileMFTRecord* record, const char* name,
                                       uint32_t collation) {
    api::IBaseLog* log = GetLog();
    if (bFix == 0)
        return NTFS_FAIL(log, api::kErrReadOnly);
    uint16_t unicode[8];
    uint32_t length = 0;
    for (; name[length] != 0 && length < 8; ++length)
        unicode[length] = uint8_t(name[length]);
    uint8_t root[16] = {};
    NtfsStore32(root, ntfs_ir::kIndexedType, 0);
    NtfsStore32(root, ntfs_ir::kCollation, collation);
    NtfsStore32(root, ntfs_ir::kBufferSize, m_IndexSize);
    root[ntfs_ir::kUnits] =
        uint8_t(m_IndexSize < m_ClusterSize ? m_IndexSize / 512 : m_IndexSize / m_ClusterSize);
    CAttribute* attr = NewAttributeObject(Memory(), this);
    if (attr == nullptr)
        return NTFS_FAIL(log, api::kErrNoMemory);
    Result r = attr->CreateIndexRoot(root, nullptr, unicode, length, 0);
    if (r == api::kOk) {
        attr->m_File = record;
        r = attr->InsertIntoFile(record);
    }
    DeleteAttributeObject(attr);
    if (r != api::kOk)
        return NTFS_FAIL(log, r);
    record->MarkDirty(nullptr);
    return api::kOk;
}

namespace {

// Runs one check of a view index of `record`, through the volume's store
// when it holds that record (one tree per index), else a bound copy.
template <class Check>
Result WithViewIndex(CCheckNtfs& c, CFileMFTRecord* record, const char* name, bool fix,
                     Check check) {
    api::IBaseLog* log = c.GetLog();
    uint16_t unicode[2] = {uint8_t(name[0]), uint8_t(name[1])};
    if (c.m_ObjIds != nullptr && c.m_ObjIds->m_Record == record && std::strcmp(name, "$O") == 0 &&
        c.m_ObjIds->m_Index.IsBound()) {
        Result r = check(c.m_ObjIds->m_Index);
        if (r == api::kOk && fix)
            r = c.m_ObjIds->m_Index.Flush();
        return r != api::kOk ? NTFS_FAIL(log, r) : r;
    }
    CIndex index(c.Memory(), &c, 4, CompareUIntFunc);
    Result r = index.InitEx(record, unicode, 2);
    if (r == api::kOk)
        r = check(index);
    if (r == api::kOk && fix && index.IsDirty())
        r = index.Flush();
    return r != api::kOk ? NTFS_FAIL(log, r) : r;
}

}  // namespace

Result CCheckNtfs::CheckObjIdIndex(CFileMFTRecord* record, bool* changed) {
    *changed = false;
    // The object ids come from the record pass, which reports every record
    // through the totals hook. Without it the set is empty, and an empty
    // set would have every entry of $O deleted.
    if (Info.RecordsChecked == 0)
        return NTFS_FAIL(GetLog(), api::kErrNotSupported);
    return WithViewIndex(*this, record, "$O", bFix != 0, [&](CIndex& index) {
        return index.CheckObjId(bFix != 0, pMsg, &ObjIdRecords, "$ObjId", changed);
    });
}

Result CCheckNtfs::CheckQuotaDefaultId(CFileMFTRecord* record, bool* changed) {
    *changed = false;
    return WithViewIndex(*this, record, "$Q", bFix != 0, [&](CIndex& index) {
        return index.CheckQuotaDefaultId(bFix != 0, pMsg, "$Quota", changed);
    });
}

}  // namespace VOZD
