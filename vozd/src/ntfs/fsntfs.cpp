/*
 * Moves raw bytes and MFT records between an NTFS volume and its device. A record request turns a
 * record number into device pieces, by plain arithmetic or through $MFT's run list, then transfers
 * them with the update sequence applied before a write and undone after a read. ReadWriteBytes is
 * the gate for bad clusters, suppressed writes, hibernation and the journal; record reads may be
 * served from a block cache instead, which writes and device copies must invalidate. Writing one
 * of the first records marks the mirror stale, and UpdateMFTCopy has to run afterwards to bring it
 * up to date. Writing past the used records first grows $MFT and fills the gap with blank records.
 */
#include <cstring>

#include "vozd/src/ntfs/attrib.h"
#include "vozd/src/ntfs/frecord.h"
#include "vozd/src/ntfs/ntfs_fs.h"
#include "vozd/src/ntfs/ondisk.h"
#include "vozd/src/ntfs/record.h"
#include "vozd/src/ntfs/secure.h"

namespace VOZD {

namespace {

constexpr uint32_t kStride = ntfs_msh::kStride;

// The update sequence array of a header lies inside the image and covers
// whole strides of it.
bool UsaFits(const uint8_t* header, uint32_t size, uint32_t count) {
    const uint32_t offset = NtfsLoad16(header, ntfs_msh::kUsaOffset);
    // An array over the header's own fields would rewrite its offset and
    // count while it is applied.
    if (size < ntfs_msh::kSize || offset < ntfs_msh::kSize || offset % 2 != 0 || count == 0)
        return false;
    // Summed in 64 bits so that it cannot wrap. An array at 48 with count 3 takes 6 bytes and
    // needs a size of at least 54.
    if (uint64_t{offset} + 2ull * count > size)
        return false;
    // The first word of the array is the sequence number itself, so count is one more than the
    // strides protected. A count of 1 passes and protects nothing.
    return uint64_t{count - 1} * kStride <= size;
}

}  // namespace

CFileSystemNtfs::CFileSystemNtfs(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm,
                                 api::ITime* time, api::IBaseLog* log)
    : CFileSystem(mm, sm, time, log) {
    m_DirtyRecords.InitSelf();
}

CFileSystemNtfs::~CFileSystemNtfs() {
    Dtor();
}

// Made with new (mm): the object's own delete returns it to that manager.
void CFileSystemNtfs::Destroy() {
    delete this;
}

// Accepts the record. ReadWriteRecord ends an ordinary read with this call and returns its result,
// so a nonzero value here would fail that read.
Result CFileSystemNtfs::PostProcess(uint32_t, uint64_t) {
    return 0;
}

// ---------------------------------------------------------------------------
// Byte I/O

Result CFileSystemNtfs::ReadWriteBytes(uint64_t offset, uint64_t length, void* buffer, RW_CMD cmd) {
    if (cmd != RW_READ && cmd != RW_WRITE)
        return NTFS_FAIL(GetLog(), api::kErrInvalid);
    // Tested ahead of the device, so an empty transfer succeeds even when nothing is mounted.
    if (length == 0)
        return 0;
    // One bad cluster anywhere in the range refuses the whole transfer. Writes get the same read
    // error code as reads.
    if (HitsBadCluster(offset, length))
        return NTFS_FAIL(GetLog(), api::kErrRead);
    if (m_pDevice == nullptr)
        return NTFS_FAIL(GetLog(), api::kErrNotMounted);
    Result r;
    if (cmd == RW_WRITE) {
        // Dropped before the outcome of the write is known: a write that fails halfway must not
        // leave old bytes in the cache.
        ForgetCachedBytes(offset, length);
        // Suppressed writes report success, so callers carry on as if the bytes had been stored.
        // This comes before the hibernation test, which therefore cannot fail them.
        if ((m_State & kNtfsWritesSuppressed) != 0)
            return 0;
        // Every write, also a bitmap window moving on its own, honours a
        // hibernated Windows.
        if ((m_State & kNtfsMounted) != 0) {
            // The result is ignored because the verdict is read from m_Hibernated just below.
            if (m_HiberChecked == 0)
                (void)CheckWritable();
            if (m_Hibernated != 0)
                return NTFS_FAIL(GetLog(), api::kErrReadOnly);
        }
        // The journal calls take a 32-bit length; a longer transfer goes straight to the device.
        if (m_JournalActive && length <= 0xFFFFFFFFu)
            return JnlWriteBytes(offset, buffer, uint32_t(length));
        // A write may come without a buffer: the device then gets a flag in place of data. Reads
        // have no such form and reject null.
        r = buffer != nullptr ? m_pDevice->WriteBytes(offset, buffer, length, 0)
                              : m_pDevice->WriteBytes(offset, nullptr, length, 0x80000000u);
    } else {
        if (buffer == nullptr)
            return NTFS_FAIL(GetLog(), api::kErrInvalid);
        // Also while a data write bypasses the journal, what it holds is
        // newer than the disk.
        if ((m_JournalActive || m_Jnl.currentCount + m_Jnl.committedCount != 0) &&
            length <= 0xFFFFFFFFu)
            return JnlReadBytes(offset, buffer, uint32_t(length));
        r = m_pDevice->ReadBytes(offset, buffer, length, 0);
    }
    if (r != 0)
        return NTFS_FAIL(GetLog(), r);
    return 0;
}

// Lets the device copy a range by itself. Each case it cannot take, an empty range included,
// returns kErrNotSupported without a log entry, so a caller can tell "copy it another way" from a
// real I/O error, which is logged.
Result CFileSystemNtfs::CopyDeviceBytes(uint64_t from, uint64_t to, uint64_t length) {
    if (m_pDevice == nullptr || length == 0 || m_NoDeviceCopy ||
        (m_State & kNtfsWritesSuppressed) != 0 || HitsBadCluster(from, length) ||
        HitsBadCluster(to, length))
        return api::kErrNotSupported;
    if ((m_State & kNtfsMounted) != 0) {
        if (m_HiberChecked == 0)
            (void)CheckWritable();
        if (m_Hibernated != 0)
            return api::kErrNotSupported;  // the write path refuses it
    }
    // What the journal holds is newer than the device (source), or would
    // land over the copy later (target).
    if (m_Jnl.currentCount + m_Jnl.committedCount != 0 &&
        (JnlHoldsIn(from, length) || JnlHoldsIn(to, length)))
        return api::kErrNotSupported;
    // The copy reaches the target without passing through ReadWriteBytes, so the cache has to be
    // told here.
    ForgetCachedBytes(to, length);
    const api::RW_COPY_RANGE range{from, to, length};
    const Result r =
        m_pDevice->IoControl(api::RWIOCTL_COPY_RANGE, &range, sizeof range, nullptr, 0, nullptr);
    if (r == api::kErrNotSupported) {
        // The refusal is remembered, and later calls return at the top without asking the device
        // again.
        m_NoDeviceCopy = true;
        return r;
    }
    return r != 0 ? NTFS_FAIL(GetLog(), r) : 0;
}

bool CFileSystemNtfs::HitsBadCluster(uint64_t offset, uint64_t length) const {
    if (m_BadClusters == 0 || m_BadList == nullptr || length == 0)
        return false;
    // Byte positions become inclusive cluster numbers. With 4096-byte clusters, offset 4000 and
    // length 200 end at byte 4199 and so touch clusters 0 and 1.
    const uint64_t firstCluster = offset >> m_ClusterBits;
    const uint64_t lastCluster = (offset + length - 1) >> m_ClusterBits;
    uint64_t c = firstCluster;
    while (c <= lastCluster && c <= 0xFFFFFFFFull) {
        uint32_t v = 0, lcn = 0, n = 0;
        const uint32_t last = lastCluster > 0xFFFFFFFFull ? 0xFFFFFFFF : uint32_t(lastCluster);
        if (!m_BadList->IsMapped(uint32_t(c), last, &v, &lcn, &n))
            break;
        // In the bad list a real cluster number marks a bad cluster and a hole marks a stretch of
        // good ones.
        if (lcn != CRunMapperT<uint32_t>::kHole)
            return true;
        // Continue behind the hole: one found at 10 with length 6 leads to cluster 16. A zero
        // length still moves on by one, so the loop cannot stall on it.
        c = uint64_t{v} + (n != 0 ? n : 1);
    }
    return false;
}

// ---------------------------------------------------------------------------
// Record read cache

namespace {
// A scan in record order reads a block whole: one device read serves the
// 64 records of 1 KiB around the one asked for. A miss away from the last
// one reads only the part around the record, so that a walk in name order
// over a scattered MFT reads no more than it uses.
constexpr uint64_t kRecordCacheBlock = 64 * 1024;
constexpr uint64_t kRecordCachePart = 4 * 1024;
}  // namespace

// Sets the cache size, rounded down to a power of two of 64 KiB slots: 1,000,000 bytes hold 15
// blocks and give 8 slots. Less than one block turns the cache off, and the cap of 0x8000 slots
// limits the data to 2 GiB. Nothing is allocated here; ReadRecordBytes does that on first use.
void CFileSystemNtfs::EnableRecordCache(uint64_t bytes) {
    // A power of two, so that a block's slot is a mask away.
    uint64_t slots = bytes / kRecordCacheBlock;
    if (slots > 0x8000u)
        slots = 0x8000u;
    uint32_t want = 0;
    if (slots != 0)
        for (want = 1; uint64_t{want} * 2 <= slots; want *= 2) {
        }
    if (want == m_recordCacheSlots)
        return;
    // Must run before the slot count changes, because it walks the table by the old count.
    FreeRecordCache();
    m_recordCacheSlots = want;
}

// Releases the blocks and the table but keeps the slot count, so the next cacheable read builds
// the table anew.
void CFileSystemNtfs::FreeRecordCache() {
    if (m_recordCache == nullptr)
        return;
    api::IBaseMemoryManager* mm = GetMemMgr();
    for (uint32_t i = 0; i < m_recordCacheSlots; ++i)
        mm->Free(m_recordCache[i].data);
    mm->Free(m_recordCache);
    m_recordCache = nullptr;
    m_recordCacheDevice = nullptr;
}

// Marks the slots that may hold part of the range as empty by setting their byte count to zero.
// Their buffers stay allocated for the next fill.
void CFileSystemNtfs::ForgetCachedBytes(uint64_t offset, uint64_t length) {
    if (m_recordCache == nullptr || length == 0)
        return;
    const uint64_t first = offset / kRecordCacheBlock;
    // A range that would run past the 64-bit end is cut at the last block instead of wrapping to a
    // small number.
    const uint64_t last = offset > UINT64_MAX - (length - 1)
                              ? UINT64_MAX / kRecordCacheBlock
                              : (offset + length - 1) / kRecordCacheBlock;
    // More blocks than slots: each slot is the home of some block in the range, so all are emptied
    // in one pass. With 8 slots, blocks 0 to 8 take this way and blocks 0 to 7 the loop below. It
    // also keeps "forget everything" calls short.
    if (last - first >= m_recordCacheSlots) {
        for (uint32_t i = 0; i < m_recordCacheSlots; ++i)
            m_recordCache[i].bytes = 0;
        return;
    }
    for (uint64_t b = first; b <= last; ++b) {
        RecordCacheSlot& slot = m_recordCache[b & (m_recordCacheSlots - 1)];
        // Blocks share slots: with 8 slots, blocks 3 and 11 both live in slot 3. A slot holding
        // the other block is still valid and stays.
        if (slot.block == b)
            slot.bytes = 0;
    }
}

// Reads part of a record through the block cache. Whatever the cache cannot serve, failed
// allocations and failed block reads included, falls back to ReadWriteBytes, so errors and checks
// are those of an uncached read.
Result CFileSystemNtfs::ReadRecordBytes(uint64_t offset, uint32_t length, uint8_t* out) {
    if (m_recordCacheSlots == 0 || length == 0 || m_pDevice == nullptr || out == nullptr)
        return ReadWriteBytes(offset, length, out, RW_READ);
    // What the journal holds is newer than the device, and it writes the
    // device behind this object's back.
    if (m_JournalActive || m_Jnl.currentCount + m_Jnl.committedCount != 0) {
        ForgetCachedBytes(0, UINT64_MAX);
        return ReadWriteBytes(offset, length, out, RW_READ);
    }
    const uint64_t block = offset / kRecordCacheBlock;
    const uint64_t base = block * kRecordCacheBlock;
    // Past the device's end (it may have shrunk since a block was kept),
    // across blocks or on a bad cluster: as uncached.
    const uint64_t deviceBytes = m_pDevice->GetNumberOfBytes();
    if (offset - base + length > kRecordCacheBlock || offset + length > deviceBytes ||
        HitsBadCluster(offset, length))
        return ReadWriteBytes(offset, length, out, RW_READ);
    if (m_recordCache == nullptr) {
        // Zeroed memory means a byte count of 0 in each slot, which is the empty state, and a null
        // data pointer.
        m_recordCache = static_cast<RecordCacheSlot*>(
            GetMemMgr()->Malloc(sizeof(RecordCacheSlot) * m_recordCacheSlots, api::kMallocZero));
        if (m_recordCache == nullptr)
            return ReadWriteBytes(offset, length, out, RW_READ);
        m_recordCacheDevice = m_pDevice;
        // No real block has this number or the one after it, so the first miss never looks like a
        // scan. UINT64_MAX itself would not do: adding 1 wraps to 0, and a first miss in block 0
        // would match.
        m_recordCacheLastMiss = UINT64_MAX - 1;
    } else if (m_recordCacheDevice != m_pDevice) {
        ForgetCachedBytes(0, UINT64_MAX);
        m_recordCacheDevice = m_pDevice;
    }
    RecordCacheSlot& slot = m_recordCache[block & (m_recordCacheSlots - 1)];
    // A hit needs the same block and the whole request inside the part that was kept, since a slot
    // may hold only a few KiB of its block.
    if (slot.bytes == 0 || slot.block != block || offset < slot.start ||
        offset + length > slot.start + slot.bytes) {
        // A second miss in the same block also counts as a scan, so a block first read in part is
        // then loaded whole.
        const bool scan = block == m_recordCacheLastMiss || block == m_recordCacheLastMiss + 1;
        m_recordCacheLastMiss = block;
        // Emptied before the buffer is overwritten: if the read below fails, the slot must not
        // pass off mixed bytes as valid.
        slot.bytes = 0;
        uint64_t start = base, end = base + kRecordCacheBlock;
        if (!scan) {
            // Round outwards to 4 KiB parts. A 1 KiB record at 70656 reads 69632 up to 73728. A
            // block is a whole number of parts, so the rounding never leaves the block.
            start = offset / kRecordCachePart * kRecordCachePart;
            end = (offset + length + kRecordCachePart - 1) / kRecordCachePart * kRecordCachePart;
        }
        // Only bytes wholly on the device and clear of bad clusters are
        // kept; anything else reads just the piece, as it would uncached.
        if (end > deviceBytes)
            end = deviceBytes;
        if (offset < start || offset + length > end || HitsBadCluster(start, end - start))
            return ReadWriteBytes(offset, length, out, RW_READ);
        if (slot.data == nullptr) {
            slot.data = static_cast<uint8_t*>(GetMemMgr()->Malloc(kRecordCacheBlock, 0));
            if (slot.data == nullptr)
                return ReadWriteBytes(offset, length, out, RW_READ);
        }
        // Data sits at its own position within the block, even for a partial read, so the final
        // copy can index by offset - base in both cases.
        if (m_pDevice->ReadBytes(start, slot.data + (start - base), end - start, 0) != 0)
            return ReadWriteBytes(offset, length, out, RW_READ);
        slot.block = block;
        slot.start = start;
        slot.bytes = uint32_t(end - start);
    }
    std::memcpy(out, slot.data + (offset - base), length);
    return 0;
}

// ---------------------------------------------------------------------------
// Update sequence

bool CFileSystemNtfs::PrepareFixups(uint8_t* header, uint32_t size) {
    if (size < ntfs_msh::kSize)
        return false;
    const uint32_t count = NtfsLoad16(header, ntfs_msh::kUsaCount);
    if (!UsaFits(header, size, count))
        return false;
    const uint32_t offset = NtfsLoad16(header, ntfs_msh::kUsaOffset);
    uint16_t usn = NtfsLoad16(header, offset);
    usn = uint16_t(usn + 1);
    // The number stays within 1 to 0x7FFF: after 0x7FFF comes 1, and so it does after 0xFFFF,
    // which wraps to 0.
    if (usn == 0 || usn > 0x7FFF)
        usn = 1;
    NtfsStore16(header, offset, usn);
    for (uint32_t i = 1; i < count; ++i) {
        uint8_t* end = header + i * kStride - 2;
        // The true bytes are saved before they are overwritten. With an array at 48 and a stride
        // of 512, the words at 510 and 1022 go to 50 and 52.
        std::memcpy(header + offset + 2 * i, end, 2);
        NtfsStore16(end, 0, usn);
    }
    return true;
}

// Undoes PrepareFixups after a read. Returns 0 if the array is unusable, with the image untouched,
// 1 if each stride carries the sequence number, and 2 if at least one differs. With useSize the
// stride count comes from the image size, so a damaged count in the header cannot shorten the
// check.
int CFileSystemNtfs::CorrectFixups(uint8_t* header, uint32_t size, bool useSize) {
    if (size < ntfs_msh::kSize)
        return 0;
    const uint32_t count = useSize ? size / kStride + 1 : NtfsLoad16(header, ntfs_msh::kUsaCount);
    if (!UsaFits(header, size, count))
        return 0;
    const uint32_t offset = NtfsLoad16(header, ntfs_msh::kUsaOffset);
    const uint16_t usn = NtfsLoad16(header, offset);
    int result = 1;
    for (uint32_t i = 1; i < count; ++i) {
        uint8_t* end = header + i * kStride - 2;
        // A mismatch is noted but the loop goes on, so the saved bytes are put back in all strides
        // even when the result is 2.
        if (NtfsLoad16(end, 0) != usn)
            result = 2;
        std::memcpy(end, header + offset + 2 * i, 2);
    }
    return result;
}

// ---------------------------------------------------------------------------
// Records

Result CFileSystemNtfs::LocateBytes(const CRunMapperT<uint32_t>* runs, uint64_t offset,
                                    uint32_t length, Piece* pieces, uint32_t capacity,
                                    uint32_t* count) {
    *count = 0;
    uint64_t pos = offset;
    const uint64_t end = offset + length;
    while (pos < end) {
        const uint64_t vcn = pos >> m_ClusterBits;
        uint32_t lcn = 0, n = 0;
        if (vcn > 0xFFFFFFFFull || !runs->LookupEntry(uint32_t(vcn), &lcn, &n) || n == 0 ||
            lcn == CRunMapperT<uint32_t>::kHole || *count >= capacity)
            return api::kErrInconsistent;
        // With 4096-byte clusters, offset 5000 is cluster 1 plus 904 bytes. If that cluster lies
        // at 100 in a run of one, the piece starts at 409600 + 904 = 410504 and can supply at most
        // 3192 bytes.
        const uint64_t within = pos & m_ClusterMask;
        const uint64_t runBytes = (uint64_t{n} << m_ClusterBits) - within;
        const uint64_t take = end - pos < runBytes ? end - pos : runBytes;
        pieces[*count].offset = (uint64_t{lcn} << m_ClusterBits) + within;
        pieces[*count].length = uint32_t(take);
        ++*count;
        pos += take;
    }
    return 0;
}

Result CFileSystemNtfs::LocateRecord(uint32_t number, Piece* pieces, uint32_t* count) {
    const uint64_t offset = uint64_t{number} << m_RecordBits;
    // The first four records are found by arithmetic from the start of $MFT, because the run list
    // is itself described by record 0 and cannot be needed to read it. The same holds for any
    // number while no runs exist. kNtfsMftByRuns overrides this for all records.
    const bool byRuns =
        (m_MftData.runs != nullptr && number >= 4) || (m_State & kNtfsMftByRuns) != 0;
    if (!byRuns) {
        pieces[0].offset = (uint64_t{m_MftLcn} << m_ClusterBits) + offset;
        pieces[0].length = m_RecordSize;
        *count = 1;
        return 0;
    }
    if (m_MftData.runs == nullptr)
        return api::kErrInconsistent;
    // Segments of $MFT's run list not decoded yet are loaded on demand,
    // except while they are being loaded (a segment would need itself).
    CAttribute* data = m_MftRecord != nullptr ? m_MftRecord->m_DataAttr : nullptr;
    if (data != nullptr && data->m_Runs == m_MftData.runs && !m_LoadingMftRuns) {
        const uint64_t last = (offset + m_RecordSize - 1) >> m_ClusterBits;
        // A record can span several clusters, for example 4 KiB over eight clusters of 512 bytes,
        // and each of them must be mapped before LocateBytes is called.
        for (uint64_t v = offset >> m_ClusterBits; v <= last && v <= 0xFFFFFFFFull;) {
            uint32_t lcn = 0, n = 0;
            if (!m_MftData.runs->LookupEntry(uint32_t(v), &lcn, &n)) {
                m_LoadingMftRuns = true;
                const Result r = data->LoadRuns(m_MftData.runs, uint32_t(v), &lcn, &n, nullptr);
                m_LoadingMftRuns = false;
                if (r != 0)
                    return r;
            }
            v += n != 0 ? n : 1;
        }
    }
    // Must equal the bound that ReadWriteRecord checks against its piece array, or LocateBytes
    // could write past its end.
    const uint32_t capacity = m_RecordSize / 512 + 1;
    return LocateBytes(m_MftData.runs, offset, m_RecordSize, pieces, capacity, count);
}

// Extends the used part of $MFT to include the record, within space already allocated; it
// allocates none. Nothing happens if the data already fills the allocation or reaches the record.
// Record 20 of 1 KiB needs 21504 bytes.
Result CFileSystemNtfs::GrowMftFor(uint32_t number) {
    const uint64_t want = (uint64_t{number} + 1) << m_RecordBits;
    if (m_MftData.dataSize >= m_MftData.allocatedSize || m_MftData.dataSize >= want)
        return 0;
    const uint32_t oldUsed = m_UsedRecords;
    m_MftData.dataSize = want;
    m_MftData.validSize = want;
    // Raised before the gap is cleared: ClearMftTail writes through ReadWriteRecord, which would
    // otherwise find those records beyond the used count and come back here.
    m_UsedRecords = number + 1;
    StoreMftSizes();
    // With 16 records used and number 20, records 16 to 19 are written blank; the caller writes 20
    // itself.
    if (oldUsed < number)
        return ClearMftTail(oldUsed, number);
    return 0;
}

void CFileSystemNtfs::StoreMftSizes() {
    // $MFT's attribute carries the new sizes to its record at the flush.
    CAttribute* data = m_MftRecord != nullptr ? m_MftRecord->m_DataAttr : nullptr;
    // The attribute is touched only if it owns the very run list in use and is non-resident, since
    // the size fields set below belong to a non-resident header.
    if (data != nullptr && data->m_Runs == m_MftData.runs && data->m_Header != nullptr &&
        !data->IsResident()) {
        Attribute* h = reinterpret_cast<Attribute*>(data->m_Header);
        h->SetDataSize(m_MftData.dataSize);
        h->SetValidSize(m_MftData.validSize);
        data->m_Dirty = 1;
        m_MftRecord->MarkDirty(nullptr);
    }
}

// Transfers one whole record. The caller's buffer must hold m_RecordSize bytes and gets plain
// content, without the sequence number in the strides. The damaged flag is set for a torn record
// alone, which tells it from other failures.
Result CFileSystemNtfs::ReadWriteRecord(uint32_t number, void* buffer, RW_CMD cmd, bool* damaged) {
    if (cmd != RW_READ && cmd != RW_WRITE)
        return NTFS_FAIL(GetLog(), api::kErrInvalid);
    if (damaged != nullptr)
        *damaged = false;
    if (m_RecordSize < ntfs_msh::kSize || buffer == nullptr)
        return NTFS_FAIL(GetLog(), api::kErrInvalid);
    uint8_t* image = static_cast<uint8_t*>(buffer);
    // Room for 129 pieces, enough for a 64 KiB record in 512-byte clusters. Larger records are
    // refused before the array is filled.
    constexpr uint32_t kMaxPieces = 65536 / 512 + 1;
    Piece pieces[kMaxPieces];
    uint32_t count = 0;
    if (m_RecordSize / 512 + 1 > kMaxPieces)
        return NTFS_FAIL(GetLog(), api::kErrInvalid);
    Result r = LocateRecord(number, pieces, &count);
    if (r != 0)
        return NTFS_FAIL(GetLog(), r);

    if (cmd == RW_WRITE) {
        // Set before the write, so that a write that fails partway also leaves the mirror due for
        // a new copy.
        if (number < m_MirrorRecords)
            m_State |= kNtfsMirrorStale;
        if (number >= m_UsedRecords && (m_State & kNtfsLogReading) == 0) {
            r = GrowMftFor(number);
            if (r != 0)
                return r;
        }
        // Kept for the restore below. The count includes the sequence number's own word, which is
        // why that loop starts at 1.
        const uint32_t usaOffset = NtfsLoad16(image, ntfs_msh::kUsaOffset);
        const uint32_t strides = NtfsLoad16(image, ntfs_msh::kUsaCount);
        // An image without a usable array is still written, just as it is.
        const bool protectedImage = PrepareFixups(image, m_RecordSize);
        uint64_t done = 0;
        for (uint32_t i = 0; i < count && r == 0; ++i) {
            r = ReadWriteBytes(pieces[i].offset, pieces[i].length, image + done, RW_WRITE);
            done += pieces[i].length;
        }
        // The caller's image is given back unprotected even when the write
        // failed, so that a retry or a flush writes the true bytes.
        if (protectedImage) {
            for (uint32_t i = 1; i < strides; ++i)
                std::memcpy(image + i * kStride - 2, image + usaOffset + 2 * i, 2);
        }
        if (r != 0)
            return NTFS_FAIL(GetLog(), r);
        return 0;
    }

    uint64_t done = 0;
    for (uint32_t i = 0; i < count; ++i) {
        r = ReadRecordBytes(pieces[i].offset, pieces[i].length, image + done);
        if (r != 0)
            return NTFS_FAIL(GetLog(), r);
        done += pieces[i].length;
    }
    // A record shorter than one stride has no stride end to check and counts as intact.
    const int fix = m_RecordSize < kStride ? 1 : CorrectFixups(image, m_RecordSize, true);
    if (fix == 1)
        return 0;
    if (fix == 2) {
        // A torn write: the strides come from different versions.
        if (damaged != nullptr)
            *damaged = true;
        if (GetLog() != nullptr)
            GetLog()->Trace(2, 0, "Record r=%x is torn: update sequence mismatch", number);
        return NTFS_FAIL(GetLog(), api::kErrInconsistent);
    }
    // Reached when the array is unusable. A record marked BAAD is handed over as read, with
    // success, and it is up to the caller to look at the signature.
    const uint32_t signature = NtfsLoad32(image, 0);
    if (signature == kNtfsSigBaad)
        return 0;
    // At or past the valid size nothing meaningful has been written yet, so odd content is no
    // error there. Record 20 of 1 KiB starts at 20480 and is let through while the valid size is
    // 20480 or less.
    if ((uint64_t{number} << m_RecordBits) >= m_MftData.validSize && m_MftData.runs != nullptr)
        return 0;
    return PostProcess(3, number);
}

// Finds a record by number or links a new node. An existing record is returned and the node is
// left out; null means the node was linked or, if node is null, that the number is absent. The
// node must be the m_Node of a CMFTRecord whose m_Number is this number, because later searches
// compare that field.
CMFTRecord* CFileSystemNtfs::InsertMFTRecord(rb_node** root, uint32_t number, rb_node* node) {
    rb_node* parent = nullptr;
    rb_node** slot = root;
    while (*slot != nullptr) {
        parent = *slot;
        CMFTRecord* rec = reinterpret_cast<CMFTRecord*>(reinterpret_cast<uint8_t*>(parent) -
                                                        offsetof(CMFTRecord, m_Node));
        if (number < rec->m_Number)
            slot = &parent->rb_left;
        else if (number > rec->m_Number)
            slot = &parent->rb_right;
        else
            return rec;
    }
    if (node != nullptr) {
        node->link(parent, slot);
        node->insert_color(root);
    }
    return nullptr;
}

// Copies the first m_MirrorRecords records of $MFT over the mirror if they have changed. The stale
// flag is cleared at the start, and each failing path sets it again so that a later call retries.
Result CFileSystemNtfs::UpdateMFTCopy() {
    if ((m_State & kNtfsMirrorStale) == 0)
        return 0;
    m_State &= ~kNtfsMirrorStale;
    if (m_MftData.runs == nullptr || m_MirrorRuns == nullptr) {
        m_State |= kNtfsMirrorStale;
        return NTFS_FAIL(GetLog(), api::kErrInconsistent);
    }
    const uint64_t bytes = uint64_t{m_MirrorRecords} << m_RecordBits;
    if (bytes == 0 || bytes > 0x1000000) {
        m_State |= kNtfsMirrorStale;
        return NTFS_FAIL(GetLog(), api::kErrInconsistent);
    }
    uint8_t* copy = static_cast<uint8_t*>(GetMemMgr()->Malloc(bytes, 0));
    if (copy == nullptr) {
        m_State |= kNtfsMirrorStale;
        return NTFS_FAIL(GetLog(), api::kErrNoMemory);
    }
    Result r = 0;
    // Raw bytes, update sequences as they are: the mirror is a copy.
    for (int pass = 0; pass < 2 && r == 0; ++pass) {
        const CRunMapperT<uint32_t>* runs = pass == 0 ? m_MftData.runs : m_MirrorRuns;
        uint64_t pos = 0;
        while (pos < bytes && r == 0) {
            Piece piece[1];
            uint32_t n = 0;
            // A chunk never crosses a cluster, so it always fits the single piece given to
            // LocateBytes.
            const uint32_t chunk = uint32_t(
                bytes - pos < m_ClusterSize ? bytes - pos : m_ClusterSize - (pos & m_ClusterMask));
            r = LocateBytes(runs, pos, chunk, piece, 1, &n);
            if (r == 0)
                r = ReadWriteBytes(piece[0].offset, piece[0].length, copy + pos,
                                   pass == 0 ? RW_READ : RW_WRITE);
            pos += chunk;
        }
    }
    GetMemMgr()->Free(copy);
    if (r != 0) {
        // The mirror may be half written: it stays out of date.
        m_State |= kNtfsMirrorStale;
        return NTFS_FAIL(GetLog(), r);
    }
    return 0;
}

namespace {

// The reserved records' fixed content, 232 bytes after the header.
void BuildReservedContent(uint8_t* p) {
    std::memset(p, 0, 232);
    // $STANDARD_INFORMATION, 48-byte value.
    NtfsStore32(p, 0, kAttrStandardInformation);
    // The 24-byte attribute header plus the 48-byte value. The words at offset 14 number the
    // attributes 0, 1 and 2, which is why ClearMftTail sets the next instance to 3.
    NtfsStore32(p, 4, 0x48);
    NtfsStore16(p, 14, 0);
    NtfsStore32(p, 16, 48);
    NtfsStore16(p, 20, 24);
    for (int i = 0; i < 4; ++i)
        NtfsStore64(p, 24 + 8 * i, 0x01BD961C61C29735ull);
    NtfsStore32(p, 24 + 32, 0x06);
    // $SECURITY_DESCRIPTOR, 104-byte self-relative descriptor.
    uint8_t* s = p + 0x48;
    NtfsStore32(s, 0, kAttrSecurityDescriptor);
    NtfsStore32(s, 4, 0x80);
    NtfsStore16(s, 14, 1);
    NtfsStore32(s, 16, 104);
    NtfsStore16(s, 20, 24);
    // The volume file's descriptor: SYSTEM and Administrators.
    uint32_t length = 0;
    const uint8_t* sd = GetPredefinedSD(3, &length);
    // The header above states 104 bytes, and 24 + 104 fills the attribute exactly. A longer
    // descriptor would run into the $DATA attribute that follows.
    std::memcpy(s + 24, sd, length);
    // Empty $DATA.
    uint8_t* data = p + 0x48 + 0x80;
    NtfsStore32(data, 0, kAttrData);
    NtfsStore32(data, 4, 0x18);
    NtfsStore16(data, 14, 2);
    NtfsStore16(data, 20, 24);
    NtfsStore32(data, 0x18, kNtfsEndMarker);
}

}  // namespace

// Writes blank records from first up to, but not including, end. Some of the reserved ones are
// written as in use with fixed content.
Result CFileSystemNtfs::ClearMftTail(uint32_t first, uint32_t end) {
    if (first >= end)
        return 0;
    if (m_RecordSize < kStride)
        return NTFS_FAIL(GetLog(), api::kErrInvalid);
    uint8_t* rec = static_cast<uint8_t*>(GetMemMgr()->Malloc(m_RecordSize, 1));
    if (rec == nullptr)
        return NTFS_FAIL(GetLog(), api::kErrNoMemory);
    const uint32_t strides = m_RecordSize / kStride;
    // Room for 42 bytes and strides + 1 words, rounded up to a multiple of 8. Two strides give 48,
    // eight give 64.
    const uint16_t attrOffset = uint16_t((2 * strides + 51) & ~7u);
    // Run again for each record, so nothing of the previous one remains in the shared buffer,
    // neither reserved content nor an in-use flag.
    auto plain = [&]() {
        std::memset(rec, 0, m_RecordSize);
        NtfsStore32(rec, ntfs_rec::kSignature, kNtfsSigFile);
        NtfsStore16(rec, ntfs_rec::kUsaOffset, ntfs_rec::kUsa);
        NtfsStore16(rec, ntfs_rec::kUsaCount, uint16_t(strides + 1));
        NtfsStore16(rec, ntfs_rec::kAttrOffset, attrOffset);
        NtfsStore32(rec, ntfs_rec::kBytesInUse, attrOffset + 8u);
        NtfsStore32(rec, ntfs_rec::kBytesAllocated, m_RecordSize);
        NtfsStore32(rec, attrOffset, kNtfsEndMarker);
    };
    Result r = 0;
    uint32_t n = first;
    // Applies if the range starts at 11 to 15 and the content fits the record. From 12 to 20,
    // records 12 to 15 are built as reserved with their own number as sequence, and 16 to 19 are
    // left to the plain loop. A range starting elsewhere is written plain throughout.
    if (first > 10 && first <= 15 && attrOffset + 232u + 8 <= m_RecordSize) {
        const uint32_t stop = end < 16 ? end : 16;
        for (; n < stop && r == 0; ++n) {
            plain();
            NtfsStore16(rec, ntfs_rec::kSequence, uint16_t(n));
            NtfsStore16(rec, ntfs_rec::kFlags, ntfs_rec::kFlagInUse);
            NtfsStore32(rec, ntfs_rec::kBytesInUse, attrOffset + 232u);
            NtfsStore16(rec, ntfs_rec::kNextInstance, 3);
            BuildReservedContent(rec + attrOffset);
            r = ReadWriteRecord(n, rec, RW_WRITE, nullptr);
        }
    }
    for (; n < end && r == 0; ++n) {
        plain();
        r = ReadWriteRecord(n, rec, RW_WRITE, nullptr);
    }
    GetMemMgr()->Free(rec);
    if (r != 0)
        return NTFS_FAIL(GetLog(), r);
    return 0;
}

}  // namespace VOZD
