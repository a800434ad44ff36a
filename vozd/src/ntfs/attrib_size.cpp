// Attribute sizing: data, valid and allocated sizes, cluster allocation and
// release, the changed-VCN record, the resident and non-resident forms,
// the header builders and the write-back into the file record.
#include <algorithm>
#include <cstring>

#include "vozd/src/ntfs/attr_list.h"
#include "vozd/src/ntfs/attrib.h"
#include "vozd/src/ntfs/frecord.h"
#include "vozd/src/ntfs/index.h"
#include "vozd/src/ntfs/ntfs_fs.h"
#include "vozd/src/ntfs/record.h"

namespace VOZD {

namespace {

// Passed as the hint when AllocateClusters asks for the second and later pieces, where no position
// is preferred any more.
constexpr uint32_t kNoHint = 0xFFFFFFFF;
// Mount option: sparse files get one-cluster frames.
constexpr uint64_t kOptSparseUnitZero = 0x20;
constexpr uint32_t kIndexRootBytes = 16;

// Rounds up to a multiple of 8 and narrows to 32 bits: 0 stays 0, 8 stays 8, 9 becomes 16. Names
// and values in a header are padded this way.
uint32_t RoundUp8(uint64_t v) {
    return uint32_t((v + 7) & ~uint64_t{7});
}

}  // namespace

// --- small helpers -----------------------------------------------------------

void CAttribute::MarkFileDirty() {
    // A free-standing attribute has no file, so there is nothing to queue and its owner has to
    // place it.
    if (m_File != nullptr)
        m_File->QueueFlush();
}

// The dirty flag matters as much as the queueing: InsertIntoFile and UpdateInFile return at once
// while it is 0, so a change made without it would not reach the record.
void CAttribute::MarkChanged() {
    m_Dirty = 1;
    MarkFileDirty();
}

// The header stores the frame size as a power of two: unit 4 gives 16 clusters, unit 0 gives 1. A
// unit of 16 or more gives 0, which callers have to test before they divide by it.
uint32_t CAttribute::FrameClusters() const {
    const uint8_t unit = Header().CompressionUnit();
    return unit < 16 ? uint32_t{1} << unit : 0;
}

// With 4096-byte clusters, 70000 bytes need 18 clusters in a plain attribute. With 16-cluster
// frames they need 2 whole frames, so 32 clusters. An unusable frame size answers all ones, which
// Resize then refuses as too large.
uint64_t CAttribute::ClustersFor(uint64_t size) const {
    const uint64_t cluster = m_Volume->m_ClusterSize;
    if (IsCompressedOrSparse() && !IsResident()) {
        const uint64_t frame = cluster * FrameClusters();
        if (frame == 0)
            return ~uint64_t{0};
        return ((size + frame - 1) / frame) * FrameClusters();
    }
    return (size + cluster - 1) >> m_Volume->m_ClusterBits;
}

uint64_t CAttribute::ReportedAllocation() const {
    if (m_Header == nullptr)
        return 0;
    const Attribute& h = Header();
    if (h.NonResident() == 0)
        return RoundUp8(h.ValueLength());
    return HasTotalAllocated(h) ? h.TotalAllocated() : h.AllocatedSize();
}

// A buffer that is large enough is reused, yet it is zeroed over its full capacity, so the old
// header is lost either way. Pointers into it must not be used after a successful call. When
// memory runs out the old header is still intact, because the new buffer is obtained before the
// old one is freed.
bool CAttribute::ReserveHeader(uint32_t size) {
    if (m_Header == nullptr || m_HeaderCapacity < size) {
        uint8_t* fresh = static_cast<uint8_t*>(m_Memory->Malloc(size, 1));
        if (fresh == nullptr)
            return false;
        m_Memory->Free(m_Header);
        m_Header = fresh;
        m_HeaderCapacity = size;
    }
    std::memset(m_Header, 0, m_HeaderCapacity);
    return true;
}

// The file, volume and memory manager are not exchanged, so both objects must already agree on
// them. MakeNonresident and MakeResident build the new form in a temporary object and swap it in
// here once it is complete.
void CAttribute::SwapContents(CAttribute& other) {
    std::swap(m_Header, other.m_Header);
    std::swap(m_HeaderCapacity, other.m_HeaderCapacity);
    std::swap(m_Runs, other.m_Runs);
    std::swap(m_NewRuns, other.m_NewRuns);
    std::swap(m_Dirty, other.m_Dirty);
}

Result CAttribute::CountAllocated(uint32_t vcn, uint32_t count, uint32_t* allocated) {
    *allocated = 0;
    uint64_t v = vcn;
    const uint64_t end = uint64_t{vcn} + count;
    while (v < end) {
        uint32_t lcn = 0, len = 0, runVcn = 0;
        const Result r = FindRun(m_Runs, uint32_t(v), &lcn, &len, &runVcn);
        if (r != api::kOk)
            return r;
        // The length from FindRun counts from v on and may reach past the range. With 5 clusters
        // left in the run and 8 wanted, this pass takes 5 and the next continues 5 VCNs further.
        const uint64_t take = std::min<uint64_t>(len, end - v);
        if (lcn != kLcnHole)
            *allocated += uint32_t(take);
        v += take;
    }
    return api::kOk;
}

// Indexed attributes are left out because several of them can share one type and name, as file
// names do, so this lookup could return another one's instance. VCN 0 asks for the first segment.
void CAttribute::SyncInstance(CFileMFTRecord* file) {
    if (file == nullptr || m_Header == nullptr || Header().IsIndexed())
        return;
    const uint32_t vcn = 0;
    const Attribute* a = file->FindAttributeEx(nullptr, nullptr, Type(), AttrName(Header()),
                                               Header().NameLength(), &vcn, nullptr);
    if (a != nullptr)
        MutableHeader().SetInstance(a->Instance());
}

// --- SetSizeEx -----------------------------------------------------------------

Result CAttribute::SetSizeEx(uint64_t size, const uint64_t* valid, uint64_t* allocated, bool keep,
                             void* context) {
    // Works in passes, each one its own transaction: resize in memory, write the header and runs
    // to the record, update the sizes in the file's names, end the transaction. The loop ends when
    // the data size equals the requested size. A failure in a later pass leaves what the earlier
    // passes finished.
    api::IBaseLog* log = GetLog();
    if (m_Header == nullptr)
        return NTFS_FAIL(log, api::kErrInvalid);
    auto report = [&]() {
        if (allocated != nullptr)
            *allocated = IsResident() ? 0 : ReportedAllocation();
    };
    // A sparse attribute does not hold spare clusters, so a request to keep the allocation is
    // dropped.
    if ((Flags() & kAttrSparse) != 0)
        keep = false;
    const uint64_t s = GetDataSize();
    const uint64_t v = GetValidSize();
    // The valid size may not pass the data size: size 100 with a wanted valid size of 300 gives
    // 100.
    const uint64_t wantValid = std::min(size, valid != nullptr ? *valid : v);
    // Equal sizes alone do not prove there is nothing to do. An earlier call with keep may have
    // left more clusters than the size needs, so without keep the allocation has to match as well.
    if (s == size && v == wantValid && m_Dirty == 0) {
        if (keep || IsResident()) {
            report();
            return api::kOk;
        }
        if (AllocatedClusters() == ClustersFor(size)) {
            report();
            return api::kOk;
        }
    }
    // False just for the file's own m_DataAttr. CanBeResident uses it to decide whether an indexed
    // attribute is looked up by its instance too.
    const bool match = m_File == nullptr || m_File->m_DataAttr != this;
    const bool isData = Type() == kAttrData;
    const uint64_t step = m_Volume->m_JnlResizeStep;
    const uint64_t clusterMask = m_Volume->m_ClusterMask;
    // Rounds up to a cluster boundary and relies on the cluster size being a power of two: with
    // 4096-byte clusters 5000 becomes 8192.
    auto roundCluster = [&](uint64_t x) { return (x + clusterMask) & ~clusterMask; };
    // While the journal is active, growth is split so that one transaction covers about one step.
    // With a step of 1 MB, growing from 0 to 2.5 MB passes through 1 MB and 2 MB.
    for (;;) {
        const uint64_t reached = GetDataSize();
        const uint64_t before = ReportedAllocation();
        if (log != nullptr)
            log->Trace(8, 4, "SetSizeEx r=%x (%llx,%llx,%llx) => (%llx,%llx), %s",
                       m_File != nullptr ? m_File->m_Number : 0u,
                       (unsigned long long)GetValidSize(), (unsigned long long)reached,
                       (unsigned long long)before, (unsigned long long)wantValid,
                       (unsigned long long)size, keep ? "k" : "t");
        (void)m_Volume->StartTransaction();
        Result r = api::kOk;
        // The data size is already right, which can happen in the first pass only. The call is
        // made for the allocation, which may still be larger than the size needs.
        if (!keep && reached == size)
            r = Resize(size, 0, false);
        if (r == api::kOk && size < reached) {
            uint64_t target = size;
            if (m_Volume->JournalActive() && reached > step)
                target = std::max(size, roundCluster(reached - step));
            r = Resize(target, 0, keep);
            // A value that fits the record again goes back into it.
            if (r == api::kOk && target == size && !IsResident() && !keep &&
                size < m_Volume->m_RecordSize && CanBeResident(size, match))
                r = MakeResident(nullptr, context);
        }
        // All ones means that this pass did not reach the second resize. Otherwise it holds the
        // size to go back to if the record cannot take the result.
        uint64_t grownFrom = ~uint64_t{0};
        if (r == api::kOk && GetDataSize() != size) {
            // With keep a value in clusters stays there: moving it into
            // the record would give its clusters back.
            if (!keep || IsResident())
                r = SelectValidForm(size, match, isData, context);
            if (r == api::kOk) {
                const uint64_t now = GetDataSize();
                uint64_t target = size;
                if (m_Volume->JournalActive() && size > now)
                    target = std::min(size, roundCluster(now + step));
                grownFrom = now;
                r = Resize(target, 0, keep);
            }
        }
        // During stepwise growth the valid size is capped by what has been reached so far, and
        // later passes raise it. A resident value has no separate valid size.
        if (r == api::kOk && !IsResident()) {
            const uint64_t newValid = std::min(wantValid, GetDataSize());
            if (newValid != Header().ValidSize()) {
                MutableHeader().SetValidSize(newValid);
                MarkChanged();
            }
        }
        if (r == api::kOk && m_Dirty != 0) {
            r = UpdateInFile(nullptr);
            // Going back to the old size only undoes the growth. The error stays in r, so the
            // caller still learns that the request failed.
            if (r == api::kErrFormatLimit && grownFrom != ~uint64_t{0} &&
                Resize(grownFrom, 0, false) == api::kOk) {
                // The record cannot describe the growth: it is given back.
                (void)UpdateInFile(nullptr);
            }
            // The file's names repeat the size and allocation of the unnamed data, so they change
            // in the same transaction. A change of the valid size alone does not concern them.
            if (r == api::kOk && IsUnnamedData() && m_File != nullptr &&
                (ReportedAllocation() != before || GetDataSize() != reached))
                r = m_File->UpdateNamesSizes(this);
        }
        // The transaction is ended on failure too. Its own result counts only when nothing went
        // wrong before it.
        const Result end = m_Volume->EndTransaction();
        if (r == api::kOk)
            r = end;
        if (r != api::kOk)
            return NTFS_FAIL(log, r);
        if (GetDataSize() == size)
            break;
        if (GetDataSize() == reached)
            return NTFS_FAIL(log, api::kErrInvalid);  // no progress
    }
    report();
    return api::kOk;
}

// --- Resize ----------------------------------------------------------------------

Result CAttribute::Resize(uint64_t size, int32_t option, bool keep) {
    // Changes this object and the cluster bitmap but not the file record, so the caller has to
    // follow with UpdateInFile. A resident header is rebuilt. Otherwise the clusters needed (d)
    // are compared with those held (f), and the tail is freed, the sizes are adjusted, or the
    // allocation grows. The option matters only when a plain attribute grows.
    api::IBaseLog* log = GetLog();
    if (m_Header == nullptr)
        return NTFS_FAIL(log, api::kErrInvalid);
    CFileSystemNtfs* vol = m_Volume;
    if (IsResident()) {
        const Attribute& h = Header();
        if (h.ValueLength() == size)
            return api::kOk;
        // Values from the record size upwards need clusters, and switching form is the job of
        // SelectValidForm. The limit also keeps the 32-bit casts below lossless.
        if (size >= vol->m_RecordSize)
            return NTFS_FAIL(log, api::kErrInvalid);
        const uint32_t nameBytes = RoundUp8(2u * h.NameLength());
        // Name and value are padded separately: a 4-character name takes 8 bytes and a 10-byte
        // value takes 16, so the header part is followed by 24 bytes.
        const uint32_t length = uint32_t(ntfs_attr::kResidentSize + nameBytes + RoundUp8(size));
        uint8_t* fresh = static_cast<uint8_t*>(m_Memory->Malloc(length, 1));
        if (fresh == nullptr)
            return NTFS_FAIL(log, api::kErrNoMemory);
        NtfsStore32(fresh, ntfs_attr::kType, h.Type());
        NtfsStore32(fresh, ntfs_attr::kLength, length);
        NtfsStore8(fresh, ntfs_attr::kNameLength, h.NameLength());
        NtfsStore16(fresh, ntfs_attr::kNameOffset, ntfs_attr::kResidentSize);
        NtfsStore16(fresh, ntfs_attr::kFlags, h.Flags());
        NtfsStore16(fresh, ntfs_attr::kInstance, h.Instance());
        NtfsStore32(fresh, ntfs_attr::kValueLength, uint32_t(size));
        NtfsStore16(fresh, ntfs_attr::kValueOffset, uint16_t(ntfs_attr::kResidentSize + nameBytes));
        // A file name gets the indexed flag whatever the old header said; other types keep their
        // flags.
        NtfsStore8(fresh, ntfs_attr::kResidentFlags,
                   h.Type() == kAttrFileName ? ntfs_attr::kResidentIndexed : h.ResidentFlags());
        std::memcpy(fresh + ntfs_attr::kResidentSize, AttrName(h), 2u * h.NameLength());
        std::memcpy(fresh + ntfs_attr::kResidentSize + nameBytes, AttrValue(h),
                    std::min<uint64_t>(size, h.ValueLength()));
        // The old buffer can go only now, because h and the name and value copied above lie inside
        // it.
        m_Memory->Free(m_Header);
        m_Header = fresh;
        m_HeaderCapacity = length;
        MarkChanged();
        return api::kOk;
    }

    if (IsSystemCompressedData())
        return NTFS_FAIL(log, api::kErrNotSupported);
    const bool packed = IsCompressedOrSparse();
    // The run list works with 32-bit cluster numbers, so a larger count is refused before it is
    // narrowed. A request that large is the caller's error, while an existing allocation that
    // large means the attribute is inconsistent.
    const uint64_t d64 = ClustersFor(size);
    if (d64 > 0xFFFFFFFFull)
        return NTFS_FAIL(log, api::kErrTooLarge);
    const uint32_t d = uint32_t(d64);
    const uint64_t f64 = AllocatedClusters();
    if (f64 > 0xFFFFFFFFull)
        return NTFS_FAIL(log, api::kErrInconsistent);
    const uint32_t f = uint32_t(f64);
    Attribute& h = MutableHeader();
    const uint64_t cluster = vol->m_ClusterSize;
    // The volume caches one decoded frame, marked with its record number, and -1 means empty.
    // Frames from the first changed one on are dropped, or a later read could return data from
    // before the resize.
    auto dropCachedFrames = [&](uint64_t fromFrame) {
        COMPESSED_FRAME& c = vol->m_FrameCache;
        if ((Flags() & kAttrCompressed) != 0 && m_File != nullptr && c.frame >= 0 &&
            c.record == m_File->m_Number && uint64_t(c.frame) >= fromFrame)
            c.frame = -1;
    };
    if (d < f) {
        // The clusters at hand already cover a larger data size. With 10 held and a growth from 3
        // to 5, only the data size moves; the valid size stays, so the added bytes are not valid
        // data yet.
        if (h.DataSize() < size && (keep || vol->m_ClusterBitmap == nullptr)) {
            h.SetDataSize(size);
            MarkChanged();
            return api::kOk;
        }
        bool changed = false;
        if (keep) {
            if (IsUnnamedData() && m_File != nullptr)
                m_File->m_Flags |= kFileDataOverAllocated;
        } else {
            Result r = LoadAllRuns();
            if (r != api::kOk)
                return r;
            // Set before any cluster is freed, so that the object still counts as changed if the
            // release stops halfway.
            m_Dirty = 1;
            uint32_t freed = 0;
            r = DeAllocateClusters(d, f - d, &freed, true);
            if (r != api::kOk)
                return r;
            m_Runs->Truncate(d);
            h.SetAllocatedSize(uint64_t{d} * cluster);
            // TotalAllocated counts clusters but not holes, so it drops by what was really freed.
            // Cutting 16 VCNs of which 4 had clusters takes off 4 clusters. The value stops at 0
            // rather than wrapping.
            if (HasTotalAllocated(h)) {
                const uint64_t bytes = uint64_t{freed} * cluster;
                h.SetTotalAllocated(h.TotalAllocated() > bytes ? h.TotalAllocated() - bytes : 0);
            }
            // ClustersFor returned whole frames, so d is a frame boundary: 32 clusters in
            // 16-cluster frames drop frame 2 and those after it.
            if (packed && FrameClusters() != 0)
                dropCachedFrames(d / FrameClusters());
            changed = true;
        }
        if (h.ValidSize() > size) {
            h.SetValidSize(size);
            changed = true;
        }
        if (h.DataSize() != size) {
            h.SetDataSize(size);
            changed = true;
        }
        if (!changed && m_Dirty == 0)
            return api::kOk;
        MarkChanged();
        return api::kOk;
    }
    // The new size ends in the last cluster or frame already held, as with 5000 to 6000 bytes in
    // 4096-byte clusters. The runs stay, and on growth so does the valid size.
    if (d == f) {
        if (h.DataSize() == size)
            return api::kOk;
        h.SetDataSize(size);
        if (h.ValidSize() > size)
            h.SetValidSize(size);
        MarkChanged();
        return api::kOk;
    }
    Result r = LoadAllRuns();
    if (r != api::kOk)
        return r;
    if (!packed) {
        uint32_t last = 0;
        // The cluster right behind the last one is proposed, so that the file can go on without a
        // new fragment. An empty attribute leaves the choice to the volume.
        const uint32_t hint = f != 0 && GetLastLcn(&last) ? last + 1 : 0;
        uint32_t added = 0;
        r = AllocateClusters(f, hint, d - f, option, &added);
        // With option 1 a shortage is accepted if something was gained; added tells that from a
        // refusal before the first piece. If 6 of 10 clusters were found, the sizes below are set
        // for those 6 and the error is still returned, so the caller must look at the object as
        // well as the result.
        if (r != api::kOk && !(option == 1 && r == api::kErrFormatLimit && added != 0))
            return r;
        const uint64_t bytes = uint64_t{f + added} * cluster;
        h.SetAllocatedSize(bytes);
        h.SetDataSize(std::min(size, bytes));
        MarkChanged();
        return r;
    }
    // Compressed and sparse attributes grow by a hole. No cluster is taken here and TotalAllocated
    // stays as it is. If either list cannot take the entry, the run list is cut back to its old
    // end and the sizes are untouched.
    if (!m_Runs->AddEntry(f, kLcnHole, d - f) || !UpdateChanged(f, d - f)) {
        m_Runs->Truncate(f);
        return NTFS_FAIL(log, api::kErrNoMemory);
    }
    if (FrameClusters() != 0)
        dropCachedFrames(f / FrameClusters());
    h.SetDataSize(size);
    h.SetAllocatedSize(uint64_t{d} * cluster);
    MarkChanged();
    return api::kOk;
}

// --- clusters ------------------------------------------------------------------

Result CAttribute::AllocateClusters(uint32_t vcn, uint32_t hint, uint32_t count, int32_t option,
                                    uint32_t* added) {
    // Maps the VCNs from vcn on to newly found clusters and records them as changed. The sizes in
    // the header are left to the caller, which has to set them from the count that was added.
    api::IBaseLog* log = GetLog();
    if (added != nullptr)
        *added = 0;
    CFileSystemNtfs* vol = m_Volume;
    if (vol->m_ClusterBitmap == nullptr || m_Runs == nullptr)
        return NTFS_FAIL(log, api::kErrReadOnly);
    if (count == 0)
        return api::kOk;
    const uint64_t freeClusters = vol->m_ClusterBitmap->GetZeros();
    if (freeClusters < count) {
        if (log != nullptr)
            log->Trace(16, 6, "Failed to allocate %x, free %zx", count, size_t(freeClusters));
        return NTFS_FAIL(log, api::kErrFormatLimit);
    }
    if (option < -2 || option > 1)
        return NTFS_FAIL(log, api::kErrInvalid);
    // Options 0 and 1 search alike and accept several pieces; they differ only below, in what
    // happens when space runs out. The negative options are handed on unchanged.
    const int32_t allocate = option >= 0 ? 1 : option;
    // Decided before the loop, because the entries added there move the end of the list. The
    // rollback needs to know where vcn stood at the start.
    const bool append = vcn >= m_Runs->GetTotal();
    uint32_t lcn = 0, len = 0;
    Result r = vol->LookForFreeSpace(hint, count, &lcn, &len, allocate);
    if (r != api::kOk)
        return r;
    uint32_t v = vcn;
    // LookForFreeSpace has already taken the piece it returns. A request for 10 clusters may be
    // met by pieces of 6, 3 and 1, which leave 4, then 1, then 0 to find.
    for (;;) {
        // v has not moved past this piece yet and the rollback covers just [vcn, v), so its
        // clusters are given back here.
        if (!m_Runs->AddEntry(v, lcn, len) || !UpdateChanged(v, len)) {
            (void)vol->m_ClusterBitmap->MarkAsFree(lcn, len);
            r = NTFS_FAIL(log, api::kErrNoMemory);
            break;
        }
        v += len;
        const uint32_t left = count - (v - vcn);
        if (left == 0) {
            if (added != nullptr)
                *added = count;
            return api::kOk;
        }
        r = vol->LookForFreeSpace(kNoHint, left, &lcn, &len, allocate);
        if (r != api::kOk) {
            if (option == 1 && r == api::kErrFormatLimit) {
                if (added != nullptr)
                    *added = v - vcn;
                return r;
            }
            break;
        }
    }
    // All or nothing: the earlier pieces are freed again. When appending, their entries are cut
    // off as well, since the list would otherwise run past the allocation in the header.
    if (append) {
        if (v != vcn)
            (void)DeAllocateClusters(vcn, v - vcn, nullptr, true);
        m_Runs->Truncate(vcn);
    } else if (v != vcn) {
        // Filling a hole: what was taken goes back and the hole stays.
        (void)DeAllocateClusters(vcn, v - vcn, nullptr, false);
    }
    return NTFS_FAIL(log, r);
}

// Tries to keep the file in one stretch. It proposes the cluster after the previous VCN, or a
// position derived from a neighbouring run. Nothing stays reserved, so the answer is a wish and
// the allocation may land elsewhere.
uint32_t CAttribute::GetLcnToAllocateFrom(uint32_t vcn) {
    if (m_Runs == nullptr)
        return 0;
    uint64_t index = 0;
    if (vcn > 0) {
        uint32_t lcn = 0, len = 0, runVcn = 0;
        if (FindRun(m_Runs, vcn - 1, &lcn, &len, &runVcn) != api::kOk)
            return 0;
        if (lcn != kLcnHole)
            return lcn + 1;
        if (!m_Runs->LookupEntry(vcn - 1, nullptr, nullptr, &index))
            return 0;
        // The previous VCN is in a hole, so the search goes back to the nearest allocated run and
        // leaves room for the hole. With a run of VCN 4 at LCN 100, VCN 20 gets 116, and the VCNs
        // between can later be filled in line.
        for (uint64_t i = index; i-- > 0;) {
            uint32_t v = 0, l = 0, n = 0;
            if (!m_Runs->GetEntry(i, &v, &l, &n))
                break;
            if (l != kLcnHole && uint64_t{l} + (vcn - v) < 0xFFFFFFFFull)
                return l + (vcn - v);
        }
    } else {
        // For VCN 0 the hint is worked out backwards from the second entry: VCN 16 at LCN 500
        // gives 484. The test l >= v prevents a result below zero.
        uint32_t v = 0, l = 0, n = 0;
        if (m_Runs->GetEntry(1, &v, &l, &n) && l != kLcnHole && l >= v)
            return l - v;
    }
    // Near the start of the attribute a free run large enough for the earlier VCNs too is
    // searched. For VCN 3 a run of 4 at LCN 1000 gives 1003. The run is given back at once, as
    // only its position is wanted.
    if (vcn > 15)
        return 0;
    uint32_t start = 0, length = 0;
    if (m_Volume->LookForFreeSpace(0, vcn + 1, &start, &length, -1) != api::kOk)
        return 0;
    (void)m_Volume->m_ClusterBitmap->MarkAsFree(start, length);
    return start + vcn;
}

// The header sizes are not adjusted here; callers do that with *freed. With truncate the entries
// stay in the run list and the caller has to cut them off, as Resize does. After an error partway,
// the clusters released so far stay released.
Result CAttribute::DeAllocateClusters(uint32_t vcn, uint32_t count, uint32_t* freed,
                                      bool truncate) {
    api::IBaseLog* log = GetLog();
    if (freed != nullptr)
        *freed = 0;
    if (count == 0)
        return api::kOk;
    CFileSystemNtfs* vol = m_Volume;
    CWndBitmap* bitmap = vol->m_ClusterBitmap;
    if (bitmap == nullptr || m_Runs == nullptr)
        return NTFS_FAIL(log, api::kErrReadOnly);
    uint32_t total = 0;
    Result r = api::kOk;
    uint64_t v = vcn;
    const uint64_t end = uint64_t{vcn} + count;
    while (v < end) {
        uint32_t lcn = 0, len = 0, runVcn = 0;
        r = FindRun(m_Runs, uint32_t(v), &lcn, &len, &runVcn);
        if (r != api::kOk)
            break;
        const uint32_t piece = uint32_t(std::min<uint64_t>(len, end - v));
        if (lcn != kLcnHole) {
            // Counted from the runs, so clusters that the bitmap already calls free are included.
            // The caller's allocated size was based on the runs too.
            total += piece;
            if (bitmap->IsUsed(lcn, piece)) {
                vol->ReleaseClusters(lcn, piece);
            } else {
                // The bitmap disagrees with the runs: only what it calls
                // used is given back; the check sorts out the rest.
                vol->MarkVolumeDirty();
                uint64_t pos = lcn;
                const uint64_t stop = uint64_t{lcn} + piece;
                // Releases the used stretches between the free ones. If LCN 103 is already free in
                // a piece from 100 to 107, then 100 to 102 and 104 to 107 are released.
                while (pos < stop) {
                    if (!bitmap->IsUsed(pos, 1)) {
                        ++pos;
                        continue;
                    }
                    uint64_t e = pos + 1;
                    while (e < stop && bitmap->IsUsed(e, 1))
                        ++e;
                    vol->ReleaseClusters(uint32_t(pos), uint32_t(e - pos));
                    pos = e;
                }
            }
        }
        v += piece;
    }
    // A range that was all hole leaves the runs as they were, so nothing has to be written back.
    // An earlier error is not replaced by one from these steps.
    if (total != 0) {
        if (!truncate && !m_Runs->AddEntry(vcn, kLcnHole, count) && r == api::kOk)
            r = NTFS_FAIL(log, api::kErrNoMemory);
        if (!UpdateChanged(vcn, count) && r == api::kOk)
            r = NTFS_FAIL(log, api::kErrNoMemory);
    }
    if (freed != nullptr)
        *freed = total;
    return r;
}

// The clusters must already belong to the caller, since the bitmap is not touched. All three sizes
// are set to the end of the new block: 8 clusters plus 4 of 4096 bytes give 49152, whatever the
// data size was before.
bool CAttribute::AddBlock(uint32_t lcn, uint32_t count) {
    if (m_Runs == nullptr || IsResident())
        return false;
    const uint64_t v = AllocatedClusters();
    if (v + count > 0xFFFFFFFFull)
        return false;
    if (!m_Runs->AddEntry(uint32_t(v), lcn, count) || !UpdateChanged(uint32_t(v), count))
        return false;
    const uint64_t bytes = (v + count) << m_Volume->m_ClusterBits;
    Attribute& h = MutableHeader();
    h.SetAllocatedSize(bytes);
    h.SetDataSize(bytes);
    h.SetValidSize(bytes);
    MarkChanged();
    return true;
}

// The list is created on first use and maps VCNs to themselves, as only the ranges matter.
// UpdateInFile hands it to the record layer to find the segments to rewrite and empties it after
// success. An attribute list keeps no such record and is not marked here.
bool CAttribute::UpdateChanged(uint32_t vcn, uint32_t count) {
    if (Type() == kAttrAttributeList)
        return true;
    if (m_NewRuns == nullptr) {
        m_NewRuns = NewRunList(m_Memory);
        if (m_NewRuns == nullptr)
            return false;
    }
    if (count != 0 && !m_NewRuns->AddEntry(vcn, vcn, count))
        return false;
    MarkChanged();
    return true;
}

// Zeros take the cheapest way: ZeroRange for compressed and sparse attributes, then writes without
// a buffer when offset and count are multiples of 512. Other fills repeat a buffer of the value.
// The range may pass the end of the data, as Write grows the attribute.
Result CAttribute::Fill(uint64_t offset, uint64_t count, uint8_t value, uint32_t bufferSize) {
    api::IBaseLog* log = GetLog();
    if (count == 0)
        return api::kOk;
    if (value == 0 && IsCompressedOrSparse() && !IsResident()) {
        const Result r = ZeroRange(offset, count);
        return r != api::kOk ? NTFS_FAIL(log, r) : r;
    }
    if (value == 0 && offset % 512 == 0 && count % 512 == 0) {
        constexpr uint64_t kBig = uint64_t{1} << 32;
        constexpr uint64_t kStep = uint64_t{1} << 31;
        while (count != 0) {
            // Less than 4 GiB goes out in one call, more in steps of 2 GiB: 5 GiB becomes 2 and
            // then 3.
            const uint64_t piece = count < kBig ? count : kStep;
            uint64_t written = 0;
            const Result r = Write(offset, nullptr, piece, &written, true);
            if (r != api::kOk)
                return NTFS_FAIL(log, r);
            // A write that succeeds without moving anything would keep this loop running forever.
            if (written == 0)
                return NTFS_FAIL(log, api::kErrWrite);
            offset += written;
            count -= written;
        }
        return api::kOk;
    }
    const uint64_t unit = bufferSize != 0 ? bufferSize : m_Volume->m_ClusterSize;
    const uint64_t size = std::min(count, unit);
    uint8_t* buffer = static_cast<uint8_t*>(m_Memory->Malloc(size, 0));
    if (buffer == nullptr)
        return NTFS_FAIL(log, api::kErrNoMemory);
    std::memset(buffer, value, size);
    Result r = api::kOk;
    while (count != 0 && r == api::kOk) {
        // The first piece ends on a multiple of unit, so the later ones start aligned. From offset
        // 1000 with a unit of 4096, 10000 bytes go out as 3096, 4096 and 2808.
        uint64_t piece = unit - offset % unit;
        piece = std::min({piece, count, size});
        uint64_t written = 0;
        r = Write(offset, buffer, piece, &written, true);
        if (r == api::kOk && written == 0)
            r = api::kErrWrite;
        offset += written;
        count -= written;
    }
    m_Memory->Free(buffer);
    return r != api::kOk ? NTFS_FAIL(log, r) : r;
}

// --- form --------------------------------------------------------------------------

bool CAttribute::CanBeResident(uint64_t size, bool match) {
    // An attribute without a file, or one not found in its file, answers false, and
    // SelectValidForm then puts it in clusters.
    if (m_Header == nullptr || (Flags() & kAttrEncrypted) != 0 || size >= m_Volume->m_RecordSize ||
        m_File == nullptr)
        return false;
    const Attribute& h = Header();
    const AttributeListEntry* entry = nullptr;
    const uint16_t instance = h.Instance();
    // Type and name are not enough for indexed attributes, as a file can hold several alike; the
    // instance picks the right one.
    const bool byInstance = match && h.IsIndexed();
    const uint32_t vcn = 0;
    const Attribute* a = m_File->FindAttributeEx(
        nullptr, &entry, h.Type(), AttrName(h), h.NameLength(),
        m_File->m_AttrList != nullptr ? &vcn : nullptr, byInstance ? &instance : nullptr);
    if (a == nullptr)
        return false;
    // With an attribute list the first segment may lie outside the base record, so the room is
    // judged in the record that holds it.
    CMFTRecord* holder = m_File->RecordOfEntry(entry);
    if (holder == nullptr)
        return false;
    return size < holder->GetMaximumResidentSize(h.Type(), AttrName(h), h.NameLength());
}

Result CAttribute::SelectValidForm(uint64_t size, bool match, bool isData, void* context) {
    api::IBaseLog* log = GetLog();
    if (m_Header == nullptr)
        return NTFS_FAIL(log, api::kErrInvalid);
    const bool indexed = Header().IsIndexed();
    // Types that must stay resident and indexed attributes skip the room test and go to
    // MakeResident, which does nothing if they are resident already.
    if (!IsAlwaysResidentType(Type()) && !indexed && !CanBeResident(size, match)) {
        if (!IsResident())
            return api::kOk;
        const Result r = MakeNonresident(isData);
        return r != api::kOk ? NTFS_FAIL(log, r) : r;
    }
    const Result r = MakeResident(nullptr, context);
    // A cancelled conversion is no failure here: the attribute simply keeps its present form.
    if (r != api::kOk && r != api::kErrCancelled)
        return NTFS_FAIL(log, r);
    return api::kOk;
}

// The new form is built in temp while this object keeps its resident value, so a failure leaves
// the attribute as it was. The file record still holds the old form until UpdateInFile runs.
Result CAttribute::MakeNonresident(bool isData) {
    api::IBaseLog* log = GetLog();
    if (m_Header == nullptr)
        return NTFS_FAIL(log, api::kErrInvalid);
    if (!IsResident())
        return api::kOk;
    const Attribute& h = Header();
    CAttribute temp(m_Memory, m_Volume);
    temp.m_File = m_File;
    if (temp.CreateNonResidentAttribute(h.Type(), 0, AttrName(h), h.NameLength(), h.Flags()) ==
        nullptr)
        return NTFS_FAIL(log, api::kErrNoMemory);
    // The builder leaves the instance at 0, so it is carried over to keep the attribute's identity
    // in its record.
    temp.MutableHeader().SetInstance(h.Instance());
    const uint32_t length = h.ValueLength();
    if (length != 0) {
        Result r = temp.Resize(length, 0, false);
        if (r == api::kOk) {
            // The value moves to clusters: the write is data, not metadata.
            const bool journal = m_Volume->m_JournalActive;
            if (isData)
                m_Volume->m_JournalActive = false;
            uint64_t written = 0;
            r = temp.Write(0, AttrValue(h), length, &written, isData);
            m_Volume->m_JournalActive = journal;
            if (r == api::kOk && written != length)
                r = api::kErrWrite;
            // The value is pushed out before the record that will point to it is written. The
            // result of the flush is not examined.
            if (r == api::kOk && m_Volume->Device() != nullptr)
                (void)m_Volume->Device()->Flush(0x1000);
        }
        // The clusters already taken go back to the volume before temp is dropped; nothing else
        // refers to them.
        if (r != api::kOk) {
            (void)temp.Resize(0, 0, false);
            return NTFS_FAIL(log, r);
        }
    }
    SwapContents(temp);
    // After the swap temp holds the discarded form, which must not count as a pending change.
    temp.m_Dirty = 0;
    MarkChanged();
    return api::kOk;
}

// The order matters: the value is read and copied into the new header first, and only then does
// Resize free the clusters it came from. Values from the record size upwards are refused.
Result CAttribute::MakeResident(uint64_t*, void*) {
    api::IBaseLog* log = GetLog();
    if (m_Header == nullptr)
        return NTFS_FAIL(log, api::kErrInvalid);
    if (IsResident())
        return api::kOk;
    const uint64_t size64 = GetDataSize();
    if (size64 >= m_Volume->m_RecordSize)
        return NTFS_FAIL(log, api::kErrInvalid);
    const uint32_t size = uint32_t(size64);
    uint8_t* data = static_cast<uint8_t*>(m_Memory->Malloc(size != 0 ? size : 1, 1));
    if (data == nullptr)
        return NTFS_FAIL(log, api::kErrNoMemory);
    uint64_t got = 0;
    Result r = size != 0 ? Read(0, data, size, &got) : api::kOk;
    if (r == api::kOk && got != size)
        r = api::kErrRead;
    if (r != api::kOk) {
        m_Memory->Free(data);
        return NTFS_FAIL(log, r);
    }
    const Attribute& h = Header();
    CAttribute temp(m_Memory, m_Volume);
    temp.m_File = m_File;
    if (temp.CreateResidentAttribute(h.Type(), data, size, size, AttrName(h), h.NameLength(),
                                     h.Flags()) == nullptr) {
        m_Memory->Free(data);
        return NTFS_FAIL(log, api::kErrNoMemory);
    }
    m_Memory->Free(data);
    temp.MutableHeader().SetInstance(h.Instance());
    r = Resize(0, 0, false);
    SwapContents(temp);
    temp.m_Dirty = 0;
    MarkChanged();
    return r != api::kOk ? NTFS_FAIL(log, r) : r;
}

// --- header builders ---------------------------------------------------------------

uint8_t* CAttribute::CreateResidentAttribute(uint32_t type, const void* data, uint32_t length,
                                             uint32_t size, const uint16_t* name,
                                             uint32_t nameLength, uint16_t flags) {
    // Builds the header in place. name and data must not point into this object's own header,
    // because ReserveHeader clears or frees it before they are copied. length is what data
    // supplies and size is the value's length; bytes not supplied stay zero.
    const uint32_t nameBytes = RoundUp8(2u * nameLength);
    const uint32_t total = uint32_t(ntfs_attr::kResidentSize) + nameBytes + RoundUp8(size);
    // The name length is stored in one byte. It is tested first, so a refused call leaves the old
    // header alone.
    if (nameLength > 255 || !ReserveHeader(total))
        return nullptr;
    // A resident value has no clusters, so run lists of an earlier form must not survive.
    DeleteRunList(m_Memory, m_Runs);
    DeleteRunList(m_Memory, m_NewRuns);
    uint8_t* p = m_Header;
    NtfsStore32(p, ntfs_attr::kType, type);
    NtfsStore32(p, ntfs_attr::kLength, total);
    NtfsStore8(p, ntfs_attr::kNameLength, uint8_t(nameLength));
    NtfsStore16(p, ntfs_attr::kNameOffset, ntfs_attr::kResidentSize);
    NtfsStore16(p, ntfs_attr::kFlags, flags);
    NtfsStore32(p, ntfs_attr::kValueLength, size);
    NtfsStore16(p, ntfs_attr::kValueOffset, uint16_t(ntfs_attr::kResidentSize + nameBytes));
    if (type == kAttrFileName)
        NtfsStore8(p, ntfs_attr::kResidentFlags, ntfs_attr::kResidentIndexed);
    if (nameLength != 0)
        std::memcpy(p + ntfs_attr::kResidentSize, name, 2u * nameLength);
    uint8_t* value = p + ntfs_attr::kResidentSize + nameBytes;
    if (data != nullptr)
        std::memcpy(value, data, std::min(length, size));
    m_Dirty = 1;
    return value;
}

Attribute* CAttribute::CreateNonResidentAttribute(uint32_t type, uint64_t size,
                                                  const uint16_t* name, uint32_t nameLength,
                                                  uint16_t flags) {
    // Compressed and sparse headers are longer because they also carry TotalAllocated, which
    // starts at zero.
    const bool packed = (flags & (kAttrCompressed | kAttrSparse)) != 0;
    const uint32_t nameOffset =
        packed ? ntfs_attr::kNonResidentCompressedSize : ntfs_attr::kNonResidentSize;
    const uint32_t nameBytes = RoundUp8(2u * nameLength);
    const uint32_t total = nameOffset + nameBytes;
    if (nameLength > 255 || !ReserveHeader(total))
        return nullptr;
    // The run list starts empty even when size is not 0. The sizes then describe clusters that the
    // caller still has to supply.
    if (m_Runs == nullptr) {
        m_Runs = NewRunList(m_Memory);
        if (m_Runs == nullptr)
            return nullptr;
    } else {
        m_Runs->Truncate(0);
    }
    DeleteRunList(m_Memory, m_NewRuns);
    uint8_t* p = m_Header;
    const uint64_t cluster = m_Volume->m_ClusterSize;
    const uint64_t clusters = (size + cluster - 1) / cluster;
    NtfsStore32(p, ntfs_attr::kType, type);
    NtfsStore32(p, ntfs_attr::kLength, total);
    NtfsStore8(p, ntfs_attr::kNonResident, 1);
    NtfsStore8(p, ntfs_attr::kNameLength, uint8_t(nameLength));
    NtfsStore16(p, ntfs_attr::kNameOffset, uint16_t(nameOffset));
    NtfsStore16(p, ntfs_attr::kFlags, flags);
    // For 5000 bytes in 4096-byte clusters this gives 2 clusters, highest VCN 1 and allocated size
    // 8192. Size 0 gives a highest VCN of all ones, which is how an empty attribute is stored.
    NtfsStore64(p, ntfs_attr::kHighestVcn, clusters - 1);
    // The header ends where the mapping pairs would begin; in memory the runs are kept in m_Runs
    // instead.
    NtfsStore16(p, ntfs_attr::kPairsOffset, uint16_t(total));
    // Unit 4 means 16-cluster frames. Only a sparse attribute that is not compressed can get 0,
    // with the mount option set.
    uint8_t unit = 0;
    if (packed)
        unit =
            (flags & kAttrCompressed) == 0 && (m_Volume->GetMountFlags() & kOptSparseUnitZero) != 0
                ? 0
                : 4;
    NtfsStore8(p, ntfs_attr::kCompressionUnit, unit);
    NtfsStore64(p, ntfs_attr::kAllocatedSize, clusters * cluster);
    NtfsStore64(p, ntfs_attr::kDataSize, size);
    NtfsStore64(p, ntfs_attr::kValidSize, size);
    if (nameLength != 0)
        std::memcpy(p + nameOffset, name, 2u * nameLength);
    m_Dirty = 1;
    return reinterpret_cast<Attribute*>(p);
}

// The index header and the end entry after the 16 root bytes.
static void LayEmptyRoot(uint8_t* value, const uint64_t* child) {
    uint8_t* h = value + kIndexRootBytes;
    // The end entry takes 16 bytes, plus 8 for the child's VCN if there is one. The offsets count
    // from the node header, so the used size is 32 or 40.
    const uint32_t entry = child != nullptr ? 24 : 16;
    NtfsStore32(h, ntfs_ih::kFirstEntry, 16);
    NtfsStore32(h, ntfs_ih::kUsed, 16 + entry);
    NtfsStore32(h, ntfs_ih::kAllocated, 16 + entry);
    NtfsStore8(h, ntfs_ih::kFlags, child != nullptr ? 1 : 0);
    uint8_t* e = h + 16;
    std::memset(e, 0, entry);
    NtfsStore16(e, ntfs_ie::kLength, uint16_t(entry));
    NtfsStore16(e, ntfs_ie::kFlags,
                uint16_t(ntfs_ie::kFlagLast | (child != nullptr ? ntfs_ie::kFlagChild : 0)));
    // The child's VCN occupies the last 8 bytes of the entry, at offset 16 of 24.
    if (child != nullptr)
        NtfsStore64(e, entry - 8, *child);
}

Result CAttribute::CreateIndexRoot(const uint8_t* root, const uint64_t* child, const uint16_t* name,
                                   uint32_t nameLength, uint16_t flags) {
    // 16 root bytes, 16 of node header and an end entry of 16 or 24 make 48 or 56.
    const uint32_t size = child != nullptr ? 56 : 48;
    uint8_t* value = CreateResidentAttribute(kAttrIndexRoot, root, kIndexRootBytes, size, name,
                                             nameLength, flags);
    if (value == nullptr)
        return NTFS_FAIL(GetLog(), api::kErrNoMemory);
    LayEmptyRoot(value, child);
    return api::kOk;
}

// Empties the index root but keeps its first 16 bytes, name, flags and instance. These are copied
// to local variables first, because the builder clears the header they come from. If it answers
// null, the old root is still in place.
uint8_t* CAttribute::ReCreateIndexRoot(const uint64_t* child) {
    if (m_Header == nullptr || !IsResident() || Header().ValueLength() < kIndexRootBytes)
        return nullptr;
    const Attribute& h = Header();
    uint8_t root[kIndexRootBytes];
    std::memcpy(root, AttrValue(h), kIndexRootBytes);
    uint16_t name[255];
    const uint32_t nameLength = h.NameLength();
    std::memcpy(name, AttrName(h), 2u * nameLength);
    const uint16_t flags = h.Flags();
    const uint16_t instance = h.Instance();
    const uint8_t resident = h.ResidentFlags();
    const uint32_t size = child != nullptr ? 56 : 48;
    const uint32_t total = uint32_t(ntfs_attr::kResidentSize) + RoundUp8(2u * nameLength) + size;
    uint8_t* old = m_Header;
    uint32_t oldCapacity = m_HeaderCapacity;
    // Hiding the old buffer makes ReserveHeader take a new one instead of freeing it. If the
    // capacity suffices the buffer is reused, and then no allocation can fail.
    if (m_HeaderCapacity < total) {
        // The old header stays until the new one is there.
        m_Header = nullptr;
        m_HeaderCapacity = 0;
    }
    uint8_t* value = CreateResidentAttribute(kAttrIndexRoot, root, kIndexRootBytes, size, name,
                                             nameLength, flags);
    if (value == nullptr) {
        m_Header = old;
        m_HeaderCapacity = oldCapacity;
        return nullptr;
    }
    if (m_Header != old)
        m_Memory->Free(old);
    MutableHeader().SetInstance(instance);
    m_Header[ntfs_attr::kResidentFlags] = resident;
    LayEmptyRoot(value, child);
    m_Dirty = 1;
    return value;
}

// --- write-back ----------------------------------------------------------------------

Result CAttribute::PlaceResident(CFileMFTRecord* file) {
    // The record assigns the instance, so it is copied back to keep this object in step with the
    // stored attribute.
    Attribute* placed = nullptr;
    const Result r = file->InsertAttribute(&Header(), false, &placed);
    if (r != api::kOk)
        return r;
    if (placed != nullptr)
        MutableHeader().SetInstance(placed->Instance());
    m_Dirty = 0;
    return api::kOk;
}

// Success replaces the header, so callers must fetch Header() again instead of using an older
// reference.
Result CAttribute::LeaveRecord() {
    const Attribute& h = Header();
    if (h.IsIndexed() || IsAlwaysResidentType(h.Type()))
        return NTFS_FAIL(GetLog(), api::kErrInvalid);
    return MakeNonresident(h.Type() == kAttrData);
}

Result CAttribute::InsertIntoFile(CFileMFTRecord* file) {
    api::IBaseLog* log = GetLog();
    if (m_Dirty == 0)
        return api::kOk;
    if (m_Header == nullptr)
        return NTFS_FAIL(log, api::kErrInvalid);
    CFileMFTRecord* f = file != nullptr ? file : m_File;
    if (f == nullptr)
        return NTFS_FAIL(log, api::kErrInvalid);
    if (m_File == nullptr)
        m_File = f;
    const Attribute& h = Header();
    // A second attribute of the same type and name is refused. Indexed resident ones are exempt,
    // since a file can have several names.
    if ((!IsResident() || !h.IsIndexed()) &&
        f->FindAttributeEx(nullptr, nullptr, h.Type(), AttrName(h), h.NameLength(), nullptr,
                           nullptr) != nullptr)
        return NTFS_FAIL(log, api::kErrInvalid);
    if (IsResident()) {
        // The space an otherwise empty record offers, not what is free now. With 1024 bytes and
        // the first attribute at 56 it is 960.
        const uint32_t room = f->BytesAllocated() - f->FirstAttributeOffset() - 8;
        if (h.Length() <= room)
            return PlaceResident(f);
        const Result r = LeaveRecord();
        if (r != api::kOk)
            return r;
    }
    const Result r = f->CreateNonResident(&Header(), m_Runs);
    if (r != api::kOk)
        return r;
    // All segments were just written from the full run list, so the recorded changes are settled.
    if (m_NewRuns != nullptr)
        m_NewRuns->Truncate(0);
    m_Dirty = 0;
    SyncInstance(f);
    return api::kOk;
}

// Picks the smallest rewrite that fits. A resident value of equal length is overwritten in place,
// and one of another length is removed and inserted again. A changed form is written anew, and
// otherwise just the segments touched by m_NewRuns are updated and missing ones added.
Result CAttribute::UpdateInFile(CFileMFTRecord* file) {
    api::IBaseLog* log = GetLog();
    if (m_Dirty == 0)
        return api::kOk;
    if (m_Header == nullptr)
        return NTFS_FAIL(log, api::kErrInvalid);
    CFileMFTRecord* f = file != nullptr ? file : m_File;
    if (f == nullptr)
        return NTFS_FAIL(log, api::kErrInvalid);
    const uint32_t vcn = 0;
    auto find = [&](const AttributeListEntry** entry) {
        const Attribute& h = Header();
        *entry = nullptr;
        return f->FindAttributeEx(nullptr, entry, h.Type(), AttrName(h), h.NameLength(),
                                  f->m_AttrList != nullptr ? &vcn : nullptr, nullptr);
    };
    const AttributeListEntry* entry = nullptr;
    const Attribute* found = find(&entry);
    if (IsResident()) {
        const Attribute& h = Header();
        const uint32_t room = f->BytesAllocated() - f->FirstAttributeOffset() - 8;
        if (h.Length() <= room) {
            if (!h.IsIndexed() && found != nullptr) {
                if (found->NonResident() == 0 && found->Length() == h.Length()) {
                    CMFTRecord* holder = f->RecordOfEntry(entry);
                    if (holder == nullptr)
                        return NTFS_FAIL(log, api::kErrInconsistent);
                    auto* target = const_cast<Attribute*>(found);
                    // The stored attribute keeps its instance, because attribute list entries
                    // refer to it by that number.
                    const uint16_t tag = target->Instance();
                    std::memcpy(target->Bytes(), h.Bytes(), h.Length());
                    target->SetInstance(tag);
                    MutableHeader().SetInstance(tag);
                    f->MarkDirty(holder);
                    m_Dirty = 0;
                    return api::kOk;
                }
                const Result r =
                    f->RemoveAttribute(h.Type(), AttrName(h), h.NameLength(), false, nullptr);
                if (r != api::kOk)
                    return r;
            }
            return PlaceResident(f);
        }
        // The file still holds the resident form, so the test of the form below replaces it with
        // the new one.
        const Result r = LeaveRecord();
        if (r != api::kOk)
            return r;
    }
    const Attribute& h = Header();
    if (found == nullptr)
        return InsertIntoFile(f);
    // Another form (resident, or compressed or sparse where it was not):
    // every segment is written anew from the complete run list.
    if (found->NonResident() == 0 || found->IsCompressedOrSparse() != h.IsCompressedOrSparse() ||
        found->Flags() != h.Flags() || found->CompressionUnit() != h.CompressionUnit()) {
        // The runs have to be complete before the removal, because the segments being removed are
        // where unloaded ones would be read from.
        Result r = LoadAllRuns();
        if (r == api::kOk)
            r = f->RemoveAttribute(h.Type(), AttrName(h), h.NameLength(), false, nullptr);
        if (r == api::kOk)
            r = InsertIntoFile(f);
        return r;
    }
    const uint64_t total64 = AllocatedClusters();
    if (total64 > 0xFFFFFFFFull)
        return NTFS_FAIL(log, api::kErrTooLarge);
    const uint32_t total = uint32_t(total64);
    if (total != 0) {
        const Result r = LoadAllRuns();
        if (r != api::kOk)
            return r;
    }
    // A half-done update is put back: no segment may claim runs it lost.
    CFileSnapshot before(f);
    Result r = before.Take();
    if (r != api::kOk)
        return r;
    uint32_t covered = 0;
    r = f->UpdateNonResidentAttributes(&h, m_Runs, m_NewRuns, total, &covered);
    // The existing segments may not have room for all runs. With 1000 clusters and 700 covered,
    // new segments describe VCNs 700 to 999.
    if (r == api::kOk && covered < total)
        r = f->InsertNewAttributeSegments(&Header(), m_Runs, covered, total);
    // The dirty flag and the recorded changes are kept, so a later call can try again.
    if (r != api::kOk) {
        before.Restore();
        return NTFS_FAIL(log, r);
    }
    if (m_NewRuns != nullptr)
        m_NewRuns->Truncate(0);
    m_Dirty = 0;
    SyncInstance(f);
    return api::kOk;
}

Result CAttribute::RemoveFromFile(CFileMFTRecord* file) {
    CFileMFTRecord* f = file != nullptr ? file : m_File;
    if (f == nullptr || m_Header == nullptr)
        return NTFS_FAIL(GetLog(), api::kErrInvalid);
    const Attribute& h = Header();
    const Result r = f->RemoveAttribute(h.Type(), AttrName(h), h.NameLength(), false, nullptr);
    // Cleared even when the removal fails, so that a later UpdateInFile does not put the attribute
    // back. The header and runs in this object stay.
    m_Dirty = 0;
    return r != api::kOk ? NTFS_FAIL(GetLog(), r) : r;
}

}  // namespace VOZD
