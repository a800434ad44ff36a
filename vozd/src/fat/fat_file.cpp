// FAT files: the cluster chain as a run list, reads and writes with a valid
// data size, size changes and block maps.
#include <algorithm>
#include <cstring>

#include "base/byte_order.h"
#include "vozd/src/fat/fat_fs.h"
#include "vozd/src/fat_time.h"

namespace VOZD {

namespace {

// Keeps a private copy of a file's 32-byte directory entry and a run list of its clusters, and
// maps byte offsets through those runs for the volume object to read, write, grow or free. Init
// fills the copy, and LoadRuns reads the chain on first need, before the run list is used.
// UpdateEntry copies a changed entry into the parent directory's buffer; SetSize does so at once,
// while Write leaves it to Flush or a later update. Sizes stop at 4 GiB minus one byte, the most
// the entry's 32-bit size field can hold.
constexpr uint64_t kMaxFileSize = 0xFFFFFFFF;

}  // namespace

CFatFile* CFatFile::New(CFileSystemFat* fs) {
    return new (fs->GetMemMgr()) CFatFile(fs);
}

CFatFile::CFatFile(CFileSystemFat* fs) : CFile(fs->GetMemMgr()), m_pFs(fs) {
    // Counted here rather than in Init, so the destructor's decrement also balances for an object
    // whose Init failed.
    ++m_pFs->m_liveFiles;
}

CFatFile::~CFatFile() {
    --m_pFs->m_liveFiles;
}

// The object frees itself, so it must come from New, and no member may be touched afterwards.
void CFatFile::Destroy() {
    delete this;
}

Result CFatFile::Init(CFatDir* parent, const FATSearchInfo& set) {
    std::memcpy(m_entry, set.entry, 32);
    m_start = m_pFs->GetStartLcn(set.entry);
    // The position is the first slot of the entry set, and the copied entry sits in the last one:
    // position 10 with 3 slots puts it in slot 12.
    m_pos = set.position;
    m_slots = set.slots;
    m_size = base::LoadLe32(set.entry + 28);
    // The disk holds one size only, so all of it counts as valid when the file is opened.
    m_validSize = m_size;
    m_id = m_pFs->GetObjectPos(parent, set.position);
    // Start 0 means that the file has no clusters. Data clusters are numbered from 2, and MaxLcn
    // is an exclusive bound.
    if (m_start != 0 && (m_start < 2 || m_start >= m_pFs->MaxLcn())) {
        return m_pFs->LogError(api::kErrInconsistent, __LINE__);
    }
    return CFSObject::Init(parent, kNameUtf16, set.name, kFileObject, set.nameLength, kNameLocale,
                           set.shortName, set.shortLength);
}

// Runs are in file order, so the end of the last one is the length of the chain: vcn 4 and length
// 3 with 4 KiB clusters give 7 clusters, or 28672 bytes. Before LoadRuns has succeeded the result
// says nothing about the file.
uint64_t CFatFile::Allocated() const {
    return m_runs.empty()
               ? 0
               : uint64_t(m_runs.back().vcn + m_runs.back().length) << m_pFs->ClusterShift();
}

// Reads the chain once and keeps it. A failure leaves m_runsLoaded false, so the next call tries
// again.
Result CFatFile::LoadRuns() {
    if (m_runsLoaded) {
        return api::kOk;
    }
    // Rounds up to whole clusters: 10000 bytes in 4 KiB clusters need 3.
    const uint64_t need = (m_size + m_pFs->ClusterSize() - 1) >> m_pFs->ClusterShift();
    if (m_start == 0) {
        if (need != 0) {
            return m_pFs->LogError(api::kErrInconsistent, __LINE__);
        }
        m_runs.clear();
        m_runsLoaded = true;
        return api::kOk;
    }
    // Only the clusters the size needs are followed; a longer chain's tail
    // is the checker's business. An empty file with a chain keeps one.
    const Result r =
        m_pFs->GetChain(m_start, uint32_t(std::max<uint64_t>(need, 1)), need + 1, &m_runs, nullptr);
    if (r != api::kOk) {
        return r;
    }
    // A chain shorter than the size is refused here, so later reads below m_size have a run to
    // land in.
    if (Allocated() < m_size) {
        return m_pFs->LogError(api::kErrInconsistent, __LINE__);
    }
    m_runsLoaded = true;
    return api::kOk;
}

// Rebuilds the search record that a directory scan would give, from the state in memory, and lets
// the parent turn it into a FileInfo.
Result CFatFile::GetObjectInfo(FileInfo* info) {
    auto* parent = static_cast<CFatDir*>(GetParent());
    if (info == nullptr || parent == nullptr) {
        return api::kErrInvalid;
    }
    FATSearchInfo set;
    std::memset(&set, 0, sizeof(set));
    std::memcpy(set.entry, m_entry, 32);
    // The size in m_entry lags behind m_size after a Write until UpdateEntry runs, so the current
    // one is put into the copy.
    base::StoreLe32(set.entry + 28, uint32_t(m_size));
    set.position = m_pos;
    set.slots = m_slots;
    uint8_t kind = 0;
    uint32_t length = 0;
    const void* name = GetName(&kind, false, &length);
    if (name != nullptr && kind == kNameUtf16) {
        set.nameLength = std::min<uint32_t>(length, 257);
        std::memcpy(set.name, name, size_t(set.nameLength) * 2);
    }
    const void* alt = GetName(&kind, true, &length);
    if (alt != nullptr) {
        set.shortLength = std::min<uint32_t>(length, 12);
        std::memcpy(set.shortName, alt, set.shortLength);
    }
    parent->GetEntryInfo(set, info);
    info->driverValue64[0] = m_validSize;
    return api::kOk;
}

Result CFatFile::SetObjectInfo(const FileInfo* info, uint32_t mask) {
    auto* parent = static_cast<CFatDir*>(GetParent());
    if (info == nullptr || parent == nullptr) {
        return api::kErrInvalid;
    }
    // The size goes first because it is the step that can fail; on an error the other attributes
    // are still untouched.
    if ((mask & kSetDataSize) != 0) {
        const Result r = SetSize(info->dataSize, nullptr, nullptr);
        if (r != api::kOk) {
            return r;
        }
    }
    // The size went through SetSize, which the entry's size follows.
    m_pFs->UpdateEntry(m_entry, info, mask & ~kSetDataSize);
    m_entryDirty = true;
    return UpdateEntry();
}

// Brings the start cluster and size in m_entry up to date and copies it over the parent's slot. A
// clean entry, a missing parent or an unlinked file is a success with nothing done.
Result CFatFile::UpdateEntry() {
    auto* parent = static_cast<CFatDir*>(GetParent());
    if (!m_entryDirty || parent == nullptr || m_unlinked) {
        return api::kOk;
    }
    // An empty run list means "no clusters" only once the chain has been loaded. Before that the
    // start read by Init is kept, or a mere attribute change would cut the file off from its data.
    m_pFs->SetStartLcn(m_entry, m_runs.empty() ? (m_runsLoaded ? 0 : m_start) : m_runs[0].lcn);
    base::StoreLe32(m_entry + 28, uint32_t(m_size));
    const uint32_t slot = m_pos + m_slots - 1;
    if (slot >= parent->SlotCount()) {
        return m_pFs->LogError(api::kErrInconsistent, __LINE__);
    }
    std::memcpy(parent->EntryAt(slot), m_entry, 32);
    parent->MarkDirty();
    m_pFs->LinkDirty(parent);
    m_entryDirty = false;
    return api::kOk;
}

Result CFatFile::Flush(bool close) {
    Result r = api::kOk;
    if (!m_pFs->ReadOnly()) {
        r = UpdateEntry();
        if (close && m_unlinked && r == api::kOk) {
            // Unlinked while open: the clusters go with the last close.
            r = LoadRuns();
            if (r == api::kOk) {
                r = m_pFs->ShrinkChain(&m_runs, 0);
            }
        }
        // The volume is flushed even after an earlier error, but the first error is the one
        // returned.
        const Result f = m_pFs->Flush(false);
        r = r != api::kOk ? r : f;
    }
    // A close destroys the object even when the flush failed, so the caller must not use the
    // pointer again.
    if (close) {
        Destroy();
    }
    return r;
}

Result CFatFile::GetSize(uint64_t* size, uint64_t* validSize, uint64_t* allocatedSize) {
    if (size != nullptr) {
        *size = m_size;
    }
    if (validSize != nullptr) {
        *validSize = m_validSize;
    }
    if (allocatedSize != nullptr) {
        // Without a loaded chain the size is rounded up instead of reading the FAT: 10000 becomes
        // 12288 with 4 KiB clusters. The mask relies on a power-of-two cluster size.
        const uint64_t mask = m_pFs->ClusterSize() - 1;
        *allocatedSize = m_runsLoaded ? Allocated() : (m_size + mask) & ~mask;
    }
    return api::kOk;
}

// Changes the chain only; m_size and m_validSize are left to the caller. Going from 5000 to 8000
// bytes takes 2 clusters of 4 KiB both times, so neither branch runs.
Result CFatFile::Resize(uint64_t size) {
    Result r = LoadRuns();
    if (r != api::kOk) {
        return r;
    }
    const uint64_t need = (size + m_pFs->ClusterSize() - 1) >> m_pFs->ClusterShift();
    const uint64_t have = Allocated() >> m_pFs->ClusterShift();
    if (need > have) {
        r = m_pFs->ExtendChain(&m_runs, uint32_t(need - have), nullptr);
    } else if (need < have) {
        r = m_pFs->ShrinkChain(&m_runs, uint32_t(need));
    }
    if (r != api::kOk) {
        return r;
    }
    m_entryDirty = true;
    return api::kOk;
}

// Zeroes [from, to) through the run list, so those clusters must already be allocated. The buffer
// is at most 1 MiB and is reused for longer ranges.
Result CFatFile::ZeroRange(uint64_t from, uint64_t to) {
    std::vector<uint8_t> zero(std::min<uint64_t>(to - from, 1u << 20), 0);
    while (from < to) {
        const size_t n = size_t(std::min<uint64_t>(to - from, zero.size()));
        const Result r = m_pFs->ReadWriteClusters(true, m_runs, from, zero.data(), n);
        if (r != api::kOk) {
            return r;
        }
        from += n;
    }
    return api::kOk;
}

Result CFatFile::SetSize(uint64_t size, const uint64_t* validSize, uint64_t* allocatedSize) {
    if (m_pFs->ReadOnly()) {
        return api::kErrReadOnly;
    }
    if (size > kMaxFileSize || (validSize != nullptr && *validSize > size)) {
        return api::kErrInvalid;
    }
    // The clusters come first because the zeroing writes through them. Growing from 5000 to 9000
    // bytes with 4 KiB clusters adds a third cluster, then zeroes bytes 5000 to 8999.
    Result r = Resize(size);
    if (r != api::kOk) {
        return r;
    }
    // FAT keeps no valid-data size on disk: what lies below the size reads
    // as written, so a gap is zeroed now.
    if (size > m_validSize) {
        r = ZeroRange(m_validSize, size);
        if (r != api::kOk) {
            return r;
        }
    }
    m_size = size;
    // With the gap zeroed the whole size is valid, even if the caller passed a smaller validSize.
    m_validSize = size;
    if (allocatedSize != nullptr) {
        *allocatedSize = Allocated();
    }
    return UpdateEntry();
}

Result CFatFile::Read(uint64_t offset, size_t* done, void* buffer, size_t length) {
    if (done != nullptr) {
        *done = 0;
    }
    if (buffer == nullptr && length != 0) {
        return api::kErrInvalid;
    }
    // Reading at or past the end is a success with zero bytes done. It also keeps the subtraction
    // below from wrapping.
    if (offset >= m_size || length == 0) {
        return api::kOk;
    }
    Result r = LoadRuns();
    if (r != api::kOk) {
        return r;
    }
    // Cuts the read at the end of the file: size 10000, offset 9000 and length 4096 give 1000
    // bytes.
    const size_t n = size_t(std::min<uint64_t>(length, m_size - offset));
    r = m_pFs->ReadWriteClusters(false, m_runs, offset, buffer, n);
    if (r == api::kOk && done != nullptr) {
        *done = n;
    }
    if (r == api::kOk) {
        m_pFs->CountFileRead(n);
    }
    return r;
}

Result CFatFile::Write(uint64_t offset, size_t* done, const void* buffer, size_t length) {
    if (done != nullptr) {
        *done = 0;
    }
    if (m_pFs->ReadOnly()) {
        return api::kErrReadOnly;
    }
    if (buffer == nullptr && length != 0) {
        return api::kErrInvalid;
    }
    // The second test catches a sum that wrapped around and so looks small.
    if (offset + length > kMaxFileSize || offset + length < offset) {
        return api::kErrInvalid;
    }
    if (length == 0) {
        return api::kOk;
    }
    Result r = LoadRuns();
    if (r != api::kOk) {
        return r;
    }
    const uint64_t end = offset + length;
    // The chain must reach the end of the write before the gap is zeroed or data is written, since
    // both go through m_runs.
    if (end > Allocated()) {
        r = Resize(end);
        if (r != api::kOk) {
            return r;
        }
    }
    // A write beyond the end leaves a gap that would show old cluster contents: with size 5000 and
    // offset 9000, bytes 5000 to 8999 are zeroed first.
    if (offset > m_size) {
        r = ZeroRange(m_size, offset);
        if (r != api::kOk) {
            return r;
        }
    }
    r = m_pFs->ReadWriteClusters(true, m_runs, offset, const_cast<void*>(buffer), length);
    if (r != api::kOk) {
        return r;
    }
    // The size moves only after the data is written, so a failed write does not expose unwritten
    // bytes, though the chain may already have grown.
    if (end > m_size) {
        m_size = end;
        m_validSize = end;
    }
    uint8_t ms10 = 0;
    (void)ms10;
    const uint32_t stamp = uint32_t(m_pFs->NowStamp(nullptr));
    // Offsets 22 and 24 hold the time and date of the last write, and 18 the date of the last
    // access. The stamp carries the time in its low half and the date in its high half.
    base::StoreLe16(m_entry + 22, stamp & 0xFFFF);
    base::StoreLe16(m_entry + 24, stamp >> 16);
    base::StoreLe16(m_entry + 18, stamp >> 16);
    // Sets the archive attribute, which marks the file as changed since a backup.
    m_entry[11] |= 0x20;
    m_entryDirty = true;
    m_pFs->CountFileWrite(length);
    if (done != nullptr) {
        *done = length;
    }
    return api::kOk;
}

Result CFatFile::GetMap(uint64_t offset, uint64_t count, uint32_t flags, MapInfo* map) {
    if (map == nullptr) {
        return api::kErrInvalid;
    }
    std::memset(map, 0, sizeof(*map));
    Result r = LoadRuns();
    if (r != api::kOk) {
        return r;
    }
    // Bit 0 of flags asks for missing clusters to be allocated. This grows the chain but not
    // m_size.
    if ((flags & 1) != 0 && offset + count > Allocated()) {
        if (offset + count > kMaxFileSize + 1) {
            return api::kErrInvalid;
        }
        const uint64_t old = Allocated();
        r = Resize(offset + count);
        if (r == api::kOk && Allocated() > old) {
            // New clusters are zeroed before anything can read them.
            r = ZeroRange(old, Allocated());
            map->flags = 1;
        }
        if (r != api::kOk) {
            return r;
        }
    }
    map->allocatedSize = Allocated();
    const uint64_t vcn = offset >> m_pFs->ClusterShift();
    // The answer runs from offset to the end of its run and is not cut to count. With a run at vcn
    // 4 of length 3 and 4 KiB clusters, offset 20000 lies 3616 bytes in, leaving a length of 8672.
    for (const FatRun& run : m_runs) {
        if (vcn >= run.vcn && vcn < uint64_t(run.vcn) + run.length) {
            const uint64_t within = offset - (uint64_t(run.vcn) << m_pFs->ClusterShift());
            map->deviceOffset = m_pFs->ClusterOffset(run.lcn) + within;
            map->length = (uint64_t(run.length) << m_pFs->ClusterShift()) - within;
            map->head = within;
            return api::kOk;
        }
    }
    // No run covers the offset, so the range is reported as a hole.
    map->deviceOffset = kMapHole;
    map->length = count;
    return api::kOk;
}

}  // namespace VOZD

namespace VOZD {

namespace {

// Old clusters of [vcn, vcn + count) in a run list; false when a part is
// not in it.
bool RangeClusters(const std::vector<FatRun>& runs, uint32_t vcn, uint32_t count,
                   std::vector<uint32_t>* out) {
    out->clear();
    // Clusters come out in file order, and the 64-bit counter keeps vcn + count from wrapping.
    // Runs of 4 clusters at 100 and then at 200 give 103 and 200 for vcn 3, count 2.
    for (uint64_t v = vcn; v < uint64_t(vcn) + count; ++v) {
        bool found = false;
        for (const FatRun& r : runs) {
            if (v >= r.vcn && v < uint64_t(r.vcn) + r.length) {
                out->push_back(r.lcn + uint32_t(v - r.vcn));
                found = true;
                break;
            }
        }
        if (!found) {
            return false;
        }
    }
    return true;
}

}  // namespace

// Checks shared by the file and directory moves: the destination lies on
// the volume and holds nothing but clusters of the moved range itself.
Result FatCheckMoveTarget(CFileSystemFat* fs, const std::vector<uint32_t>& old,
                          uint32_t destination, uint32_t count) {
    if (destination < 2 || uint64_t(destination) + count > fs->MaxLcn()) {
        return api::kErrInvalid;
    }
    // The old clusters arrive in file order, which need not be ascending, and binary_search needs
    // them sorted.
    std::vector<uint32_t> sorted = old;
    std::sort(sorted.begin(), sorted.end());
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t c = destination + i;
        // Overlap with the moved range is allowed: moving 100 to 103 onto 102 finds 102 and 103 in
        // use by the range itself, so only 104 and 105 must be free.
        if (fs->IsClusterUsed(c) && !std::binary_search(sorted.begin(), sorted.end(), c)) {
            return api::kErrInvalid;
        }
    }
    return api::kOk;
}

// The bitmap after a move: the destination used, the old clusters that it
// does not cover free.
void FatMarkMoved(CFileSystemFat* fs, const std::vector<uint32_t>& old, uint32_t destination,
                  uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        fs->MarkCluster(destination + i, true);
    }
    for (const uint32_t c : old) {
        // In a move of 100 to 103 onto 102, clusters 100 and 101 are freed while 102 and 103 stay
        // used as part of the destination.
        if (c < destination || c >= destination + count) {
            fs->MarkCluster(c, false);
        }
    }
}

Result CFatFile::MoveFile(uint32_t vcn, uint32_t destination, uint32_t count,
                          FatMoveCallback callback, void* context, bool noTransfer) {
    if (count == 0) {
        return api::kErrInvalid;
    }
    if (m_pFs->ReadOnly()) {
        return api::kErrReadOnly;
    }
    Result r = LoadRuns();
    if (r != api::kOk) {
        return r;
    }
    std::vector<uint32_t> old;
    // The whole range must be in the chain; a move never allocates clusters for a part that the
    // file lacks.
    if (m_start < 2 || !RangeClusters(m_runs, vcn, count, &old)) {
        return m_pFs->LogError(api::kErrInvalid, __LINE__);
    }
    r = FatCheckMoveTarget(m_pFs, old, destination, count);
    if (r != api::kOk) {
        return m_pFs->LogError(r, __LINE__);
    }
    // Nothing else may take the destination while the data moves.
    for (uint32_t i = 0; i < count; ++i) {
        m_pFs->MarkCluster(destination + i, true);
    }
    std::vector<uint32_t> freed;
    r = m_pFs->MoveFile(m_start, vcn, destination, count, &m_runs, this, callback, context,
                        noTransfer, &freed);
    if (r != api::kOk) {
        // Takes back the reservation, except for clusters that belonged to the range before the
        // move and still hold file data.
        for (uint32_t i = 0; i < count; ++i) {
            const uint32_t c = destination + i;
            if (std::find(old.begin(), old.end(), c) == old.end()) {
                m_pFs->MarkCluster(c, false);
            }
        }
        return m_pFs->LogError(r, __LINE__);
    }
    // Only a move that includes the first cluster changes the start cluster in the directory
    // entry.
    if (vcn == 0) {
        // The new chain reaches the disk before the entry names it, and the
        // old one goes only after: a cut leaves one whole chain and lost
        // clusters, never an entry over freed clusters.
        r = m_pFs->FlushFat();
        auto* parent = static_cast<CFatDir*>(GetParent());
        if (r == api::kOk && parent != nullptr && !m_unlinked) {
            const uint32_t slot = m_pos + m_slots - 1;
            // Both the private copy and the parent's slot are changed, and the sector is written
            // at once instead of being left dirty for a later flush.
            m_pFs->SetStartLcn(m_entry, destination);
            if (slot < parent->SlotCount()) {
                m_pFs->SetStartLcn(parent->EntryAt(slot), destination);
                r = parent->WriteSlotSector(slot);
            }
        }
        if (r != api::kOk) {
            return m_pFs->LogError(r, __LINE__);
        }
        m_start = destination;
    }
    r = m_pFs->ClearEntries(freed);
    FatMarkMoved(m_pFs, old, destination, count);
    return r;
}

// Appends clusters chosen by the caller. The little-endian record holds the extent count and the
// starting vcn, then a pair for each extent: the vcn where it ends, and its first cluster counted
// from 0. Start 3 with pairs (5, 10) and (9, 20) appends clusters 12, 13 and 22 to 25.
Result CFatFile::SetExtents(const uint8_t* record, size_t length) {
    if (record == nullptr || length < 8) {
        return api::kErrInvalid;
    }
    if (m_pFs->ReadOnly()) {
        return api::kErrReadOnly;
    }
    const uint32_t extents = base::LoadLe32(record);
    const uint32_t startVcn = base::LoadLe32(record + 4);
    // Computed in 64 bits, so a huge extent count cannot wrap and pass the length test.
    if (uint64_t(8) + uint64_t(extents) * 8 > length) {
        return api::kErrInvalid;
    }
    const uint32_t lastNext =
        extents == 0 ? 0 : base::LoadLe32(record + 8 + uint64_t(extents - 1) * 8);
    if (extents == 0 || lastNext == 0 || lastNext == startVcn) {
        return api::kOk;
    }
    auto* parent = static_cast<CFatDir*>(GetParent());
    if (parent == nullptr || m_pos + m_slots - 1 >= parent->SlotCount()) {
        return m_pFs->LogError(api::kErrInconsistent, __LINE__);
    }
    Result r = LoadRuns();
    if (r != api::kOk) {
        return r;
    }
    const uint64_t have = Allocated() >> m_pFs->ClusterShift();
    // Extents may only continue the file exactly where its present chain ends.
    if (have != startVcn) {
        return m_pFs->LogError(api::kErrInvalid, __LINE__);
    }
    // Every extent is checked before anything changes.
    const uint64_t count = m_pFs->MaxLcn() - 2;
    std::vector<std::pair<uint32_t, uint32_t>> list;  // first cluster, length
    uint32_t previous = startVcn;
    for (uint32_t k = 0; k < extents; ++k) {
        const uint32_t next = base::LoadLe32(record + 8 + uint64_t(k) * 8);
        const uint32_t index = base::LoadLe32(record + 12 + uint64_t(k) * 8);
        // End vcns must rise strictly, so each extent has at least one cluster and next - previous
        // cannot wrap. The index is zero-based, hence the bound of MaxLcn - 2 and the + 2 below.
        if (next <= previous || index >= count || uint64_t(index) + (next - previous) > count) {
            return m_pFs->LogError(api::kErrInvalid, __LINE__);
        }
        const uint32_t n = next - previous;
        for (uint32_t i = 0; i < n; ++i) {
            if (m_pFs->IsClusterUsed(index + 2 + i)) {
                return m_pFs->LogError(api::kErrInvalid, __LINE__);
            }
        }
        list.push_back({index + 2, n});
        previous = next;
    }
    if (uint64_t(lastNext) << m_pFs->ClusterShift() > kMaxFileSize) {
        return m_pFs->LogError(api::kErrInvalid, __LINE__);
    }
    // The bitmap cannot show two new extents that overlap each other, as neither is marked yet.
    // Once sorted by first cluster, comparing neighbours finds it.
    std::vector<std::pair<uint32_t, uint32_t>> sorted = list;
    std::sort(sorted.begin(), sorted.end());
    for (size_t i = 1; i < sorted.size(); ++i) {
        if (uint64_t(sorted[i - 1].first) + sorted[i - 1].second > sorted[i].first) {
            return m_pFs->LogError(api::kErrInvalid, __LINE__);
        }
    }
    // Zero stands for "no old chain", which is unambiguous because data clusters start at 2.
    const uint32_t oldLast = m_runs.empty() ? 0 : m_runs.back().lcn + m_runs.back().length - 1;
    std::vector<uint32_t> linked;  // clusters chained so far, in order
    // Frees the new clusters in the FAT and the bitmap and ends the old chain at its former last
    // cluster. m_runs and the sizes are changed only after the last use of this, so they need no
    // restoring.
    auto undo = [&]() {
        for (const uint32_t c : linked) {
            m_pFs->SetFAT(c, kFatFree);
            m_pFs->MarkCluster(c, false);
        }
        if (oldLast != 0) {
            m_pFs->SetFAT(oldLast, kFatEoc);
        }
    };
    // The new clusters end their chain before the old last cluster names
    // the first of them.
    for (const auto& [first, n] : list) {
        for (uint32_t i = 0; i < n; ++i) {
            linked.push_back(first + i);
            m_pFs->MarkCluster(first + i, true);
        }
    }
    for (size_t i = 0; i < linked.size(); ++i) {
        r = m_pFs->SetFAT(linked[i], i + 1 < linked.size() ? linked[i + 1] : kFatEoc);
        if (r != api::kOk) {
            undo();
            return m_pFs->LogError(r, __LINE__);
        }
    }
    if (oldLast != 0) {
        r = m_pFs->SetFAT(oldLast, linked[0]);
        if (r != api::kOk) {
            undo();
            return m_pFs->LogError(r, __LINE__);
        }
    }
    uint32_t vcn = startVcn;
    for (const uint32_t c : linked) {
        // A cluster that directly follows the last run on the volume extends it, which may be the
        // file's old last run; otherwise a new run starts at the current vcn.
        if (!m_runs.empty() && m_runs.back().lcn + m_runs.back().length == c) {
            ++m_runs.back().length;
        } else {
            m_runs.push_back({vcn, c, 1});
        }
        ++vcn;
    }
    // A file that had no clusters gets its start here, which MoveFile needs to accept it later.
    if (m_start == 0) {
        m_start = linked[0];
    }
    // The new size is a whole number of clusters: an end vcn of 9 with 4 KiB clusters gives 36864
    // bytes.
    m_size = uint64_t(lastNext) << m_pFs->ClusterShift();
    m_validSize = std::min(m_validSize, m_size);
    m_entryDirty = true;
    return UpdateEntry();
}

}  // namespace VOZD
