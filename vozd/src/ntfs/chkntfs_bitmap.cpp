// The NTFS check's own bitmaps against the disk: the cluster bitmap against
// $Bitmap, the record bitmap against $MFT's $BITMAP; then the end of the
// check's volume state (LSN reset, volume flags).
#include <cstdio>
#include <cstring>

#include "vozd/src/fs_helpers.h"
#include "vozd/src/ntfs/attrib.h"
#include "vozd/src/ntfs/chkntfs.h"
#include "vozd/src/ntfs/chkntfs_bits.h"
#include "vozd/src/ntfs/frecord.h"
#include "vozd/src/ntfs/ondisk.h"
#include "vozd/src/ntfs/record.h"

namespace VOZD {

// ---------------------------------------------------------------------------
// The in-memory bitmap

const bitmap_operations CChkBitmap::kOps = {CChkBitmap::ReadOp, CChkBitmap::WriteOp};

// The base part is torn down while the store still exists, because its read and write operations
// reach into m_store.
CChkBitmap::~CChkBitmap() {
    Dtor();
    if (m_store != nullptr)
        m_mm->Free(m_store);
}

// Keeps only the bytes [firstByte, firstByte + bytes) of a bitmap of `bits` bits in memory, all
// clear at first, and then makes the object its own backing storage: Init gets ReadOp and WriteOp
// with this object as context. The store must exist before Init, which may use them.
int32_t CChkBitmap::Setup(uint64_t bits, uint64_t firstByte, uint64_t bytes, bool grow) {
    m_first = firstByte;
    m_size = bytes;
    m_grow = grow;
    // A length of zero still asks for 8 bytes, so a null pointer here can only mean that memory
    // ran out.
    m_store = static_cast<uint8_t*>(m_mm->Malloc(bytes != 0 ? bytes : 8, 1));
    if (m_store == nullptr)
        return int32_t(api::kErrNoMemory);
    std::memset(m_store, 0, bytes);
    // The padding after the last bit reads as used when asked.
    if (GetTail()) {
        // With 100 bits kept in 16 bytes, bits 100 to 127 are set: the upper four bits of byte 12
        // and all of bytes 13 to 15. Padding outside the kept bytes has no place in the store and
        // is skipped.
        const uint64_t end = api::BitmapByteSize(bits) * 8;
        for (uint64_t b = bits; b < end; ++b) {
            const uint64_t at = b / 8;
            if (at >= m_first && at < m_first + m_size)
                m_store[at - m_first] |= uint8_t(1u << (b % 8));
        }
    }
    return Init(bits, 4096, &kOps, this);
}

// Copies raw bytes out of the store. Marks may still sit in the bitmap's working window, so the
// window is synchronized first; without that the copy could miss the latest changes. `offset`
// counts from the start of the whole bitmap, not of the kept bytes.
int32_t CChkBitmap::Bytes(void* dst, uint64_t offset, uint64_t count) {
    const int32_t r = SyncWindow();
    if (r != 0)
        return r;
    uint64_t at = offset;
    return ReadOp(this, at, count, dst);
}

// Bytes outside the kept range read as zero, that is as free, and the call still succeeds. With
// 4096 bytes kept from 0, a read of 200 bytes at 4000 copies 96 bytes and leaves 104 zeros. A
// caller that keeps only a window must therefore not take bits outside it as findings.
int32_t CChkBitmap::ReadOp(void* context, uint64_t& offset, size_t count, void* dst) {
    auto* self = static_cast<CChkBitmap*>(context);
    auto* out = static_cast<uint8_t*>(dst);
    std::memset(out, 0, count);
    const uint64_t lo = offset > self->m_first ? offset : self->m_first;
    const uint64_t storeEnd = self->m_first + self->m_size;
    const uint64_t hi = offset + count < storeEnd ? offset + count : storeEnd;
    if (lo < hi)
        std::memcpy(out + (lo - offset), self->m_store + (lo - self->m_first), hi - lo);
    return 0;
}

// Stores the part of the write that falls into the kept bytes. A growing bitmap first enlarges its
// store to the end of the write; one that does not grow drops the rest and still reports success.
int32_t CChkBitmap::WriteOp(void* context, uint64_t& offset, size_t count, const void* src) {
    auto* self = static_cast<CChkBitmap*>(context);
    const auto* in = static_cast<const uint8_t*>(src);
    if (self->m_grow && offset + count > self->m_first + self->m_size) {
        const uint64_t want = offset + count - self->m_first;
        // The larger buffer is obtained and filled before the old one is freed, so a failed
        // allocation leaves the old contents in use. With 4096 bytes kept from 0, a write of 512
        // bytes at 4096 makes it 4608; new bytes that the write does not cover stay zero.
        auto* grown = static_cast<uint8_t*>(self->m_mm->Malloc(want, 1));
        if (grown == nullptr)
            return int32_t(api::kErrNoMemory);
        std::memset(grown, 0, want);
        std::memcpy(grown, self->m_store, self->m_size);
        self->m_mm->Free(self->m_store);
        self->m_store = grown;
        self->m_size = want;
    }
    // Outside the kept bytes (another window) nothing is kept.
    const uint64_t lo = offset > self->m_first ? offset : self->m_first;
    const uint64_t storeEnd = self->m_first + self->m_size;
    const uint64_t hi = offset + count < storeEnd ? offset + count : storeEnd;
    if (lo < hi)
        std::memcpy(self->m_store + (lo - self->m_first), in + (lo - offset), hi - lo);
    return 0;
}

// ---------------------------------------------------------------------------
// Installing the check's bitmaps

Result CCheckNtfs::InstallCheckBitmaps() {
    // Builds both bitmaps completely before it touches the volume's pointers, so any failure
    // leaves the volume working with its own. Once swapped, whatever goes through m_ClusterBitmap
    // and m_MftBitmap works on the check's view, and the disk's view is reached through
    // DiskClusters and DiskRecords.
    api::IBaseLog* log = GetLog();
    // Running the swap twice would file the check's own bitmaps as the disk's and lose the real
    // ones, so a later call does nothing.
    if (ChkClusters != nullptr)
        return api::kOk;
    auto* full = dynamic_cast<api::IMemoryManager*>(Memory());
    if (full == nullptr)
        return NTFS_FAIL(log, api::kErrNoMemory);
    ChkClusters = api::MemNew<CChkBitmap>(Memory(), full);
    ChkRecords = api::MemNew<CChkBitmap>(Memory(), full);
    if (ChkClusters == nullptr || ChkRecords == nullptr)
        return NTFS_FAIL(log, api::kErrNoMemory);
    // Must come before Setup, which asks for this setting when it decides whether to fill the
    // padding.
    ChkClusters->SetTail(true);
    uint64_t keepFrom = 0;
    uint64_t keepBytes = api::BitmapByteSize(m_TotalClusters);
    // A limit of 10000 bytes gives 8192 bytes of bitmap, a window of clusters 0 to 65535; a limit
    // below 4096 is raised to 4096 bytes, or 32768 clusters. A nonzero WndEnd tells the later
    // steps that a window is in use, even when it happens to span the whole volume.
    if (MemLimit != 0) {
        // One window of whole 4096-byte blocks the limit can hold.
        uint64_t bytes = MemLimit / 4096 * 4096;
        if (bytes < 4096)
            bytes = 4096;
        WndFirst = 0;
        const uint64_t end = bytes * 8;
        WndEnd = end < m_TotalClusters ? uint32_t(end) : m_TotalClusters;
        keepBytes = bytes < keepBytes ? bytes : keepBytes;
    }
    int32_t e = ChkClusters->Setup(m_TotalClusters, keepFrom, keepBytes, false);
    if (e != 0)
        return NTFS_FAIL(log, Result(e));
    // The larger count is taken so that each record either counter knows of has a bit. This bitmap
    // may grow, since $MFT can gain records during the check.
    const uint32_t records = m_UsedRecords > m_TotalRecords ? m_UsedRecords : m_TotalRecords;
    e = ChkRecords->Setup(records, 0, api::BitmapByteSize(records), true);
    // The first 16 records belong to system files and count as used whatever the walk finds; a
    // shorter table is marked only as far as it goes.
    if (e == 0)
        e = ChkRecords->MarkAsUsed(0, records < 16 ? records : 16);
    if (e != 0)
        return NTFS_FAIL(log, Result(e));
    // Until all records are read, a clear bit proves nothing: the cluster may belong to a record
    // still to come. Both bitmaps are frozen only after the marks above are in.
    ChkClusters->m_Frozen = true;
    ChkRecords->m_Frozen = true;
    // The old pointers are saved before they are overwritten, and nothing after this point can
    // fail.
    DiskClusters = m_ClusterBitmap;
    DiskRecords = m_MftBitmap;
    m_ClusterBitmap = ChkClusters;
    m_MftBitmap = ChkRecords;
    return api::kOk;
}

// Ends what InstallCheckBitmaps began. The comparisons with the volume's current pointers keep a
// bitmap that the volume still holds from being destroyed twice.
void CCheckNtfs::ReleaseCheckBitmaps() {
    // The volume destroys the bitmaps it holds; the ones set aside go here.
    if (DiskClusters != nullptr && DiskClusters != m_ClusterBitmap)
        DiskClusters->Destroy();
    if (DiskRecords != nullptr && DiskRecords != m_MftBitmap)
        DiskRecords->Destroy();
    DiskClusters = nullptr;
    DiskRecords = nullptr;
    if (ChkClusters != nullptr && ChkClusters != m_ClusterBitmap)
        ChkClusters->Destroy();
    // A null ChkClusters is also what lets InstallCheckBitmaps run again.
    ChkClusters = nullptr;
    ChkRecords = nullptr;
    HeldClusters.RemoveAll();
    Memory()->Free(CrossLinks);
    CrossLinks = nullptr;
    CrossLinkCount = CrossLinkCapacity = 0;
}

// Finds clusters that $Bitmap calls used but no record claimed, and marks them used in the check's
// bitmap too, so that repairs do not allocate them. HeldClusters remembers them so the marks can
// be undone before the comparison. With a window (WndEnd not 0) nothing is held.
Result CCheckNtfs::HoldDiskClusters() {
    api::IBaseLog* log = GetLog();
    HeldClusters.RemoveAll();
    if (ChkClusters == nullptr || DiskClusters == nullptr || WndEnd != 0)
        return api::kOk;
    constexpr uint32_t kPiece = 4096;
    auto* mine = static_cast<uint8_t*>(Memory()->Malloc(kPiece, 1));
    auto* disk = static_cast<uint8_t*>(Memory()->Malloc(kPiece, 1));
    if (mine == nullptr || disk == nullptr) {
        Memory()->Free(mine);
        Memory()->Free(disk);
        return NTFS_FAIL(log, api::kErrNoMemory);
    }
    const uint64_t bits = m_TotalClusters;
    // Rounded up to whole bytes only; bits past the last cluster in the final byte are filtered
    // out below by `bit < bits`.
    const uint64_t total = (bits + 7) / 8;
    Result r = api::kOk;
    for (uint64_t at = 0; at < total && r == api::kOk; at += kPiece) {
        const uint64_t n = total - at < kPiece ? total - at : kPiece;
        if (ChkClusters->Bytes(mine, at, n) != 0 || DiskClusters->GetBitmap(disk, at, n) != 0) {
            // $Bitmap cannot be read here: no cluster is known to be
            // taken, and every record was read.
            break;
        }
        for (uint64_t i = 0; i < n; ++i) {
            // A disk byte 0xF0 against 0x30 of the check leaves 0xC0. At byte 10 these are bits 6
            // and 7, so clusters 86 and 87 are held.
            const uint8_t held = uint8_t(disk[i] & ~mine[i]);
            if (held == 0)
                continue;
            for (uint32_t b = 0; b < 8; ++b) {
                const uint64_t bit = (at + i) * 8 + b;
                if ((held >> b & 1) != 0 && bit < bits && !HeldClusters.Add(uint32_t(bit), 1))
                    r = NTFS_FAIL(log, api::kErrNoMemory);
            }
        }
    }
    Memory()->Free(mine);
    Memory()->Free(disk);
    if (r != api::kOk)
        return r;
    // The marks are set after the scan, one call for each run of neighbouring clusters. If the
    // scan ended early at an unreadable piece, the clusters found before it are still held.
    uint32_t first = 0, count = 0;
    for (bool ok = HeldClusters.GetFirstRange(&first, &count); ok;
         ok = HeldClusters.GetNextRange(&first, &count)) {
        const int32_t e = ChkClusters->MarkAsUsed(first, count);
        if (e != 0)
            return NTFS_FAIL(log, Result(e));
    }
    return api::kOk;
}

// Takes back the marks of HoldDiskClusters, so that clusters no record owns show up as differences
// from $Bitmap. The set is emptied as well: a second release could otherwise free a cluster that
// was allocated in between.
void CCheckNtfs::ReleaseHeldClusters() {
    if (ChkClusters == nullptr)
        return;
    uint32_t first = 0, count = 0;
    for (bool ok = HeldClusters.GetFirstRange(&first, &count); ok;
         ok = HeldClusters.GetNextRange(&first, &count))
        (void)ChkClusters->MarkAsFree(first, count);
    HeldClusters.RemoveAll();
}

// ---------------------------------------------------------------------------
// Comparison

namespace {

// One piece of 2 MiB covers 16777216 bits. Up to 20 ranges of one kind are listed one by one, and
// from 21 on only their total is given. The comparison gives up once a set already holds more than
// 50 ranges and meets another difference.
constexpr uint64_t kPieceBytes = 0x200000;
constexpr uint64_t kRangesStop = 50;
constexpr uint64_t kRangesListed = 21;

}  // namespace

// The result of one comparison. `mismatch` can be true while both sets are empty, when a piece
// could not be read. `tooMany` comes only with `mismatch`, and then the sets are incomplete and
// their totals must not be reported.
struct CCheckNtfs::BitDiff {
    explicit BitDiff(api::IBaseMemoryManager* mm) : diskOnly(mm), mineOnly(mm) {}
    CNumSetT<uint32_t> diskOnly;  // set on disk, clear in the check's
    CNumSetT<uint32_t> mineOnly;  // clear on disk, set in the check's
    bool mismatch = false;
    bool tooMany = false;
};

// Compares the byte range [from, to) of the attribute with the same range of the computed bitmap.
// Differences are not errors: they go into `diff` while the result stays kOk. Errors are lack of
// memory and, with `progress`, a cancel by the user. `from` must not lie past `to`, as the
// difference is unsigned.
Result CCheckNtfs::CompareWithAttribute(CAttribute* disk, CChkBitmap* computed, uint64_t from,
                                        uint64_t to, bool progress, uint64_t bits, BitDiff* diff) {
    api::IBaseLog* log = GetLog();
    // Two buffers of this size are needed, so a memory limit brings it down to 4096 bytes. It is
    // never larger than the range itself, and an empty range ends here without a finding.
    uint64_t piece = kPieceBytes;
    if (MemLimit != 0 && piece > 4096)
        piece = 4096;
    if (piece > to - from)
        piece = to - from;
    if (piece == 0)
        return api::kOk;
    auto* a = static_cast<uint8_t*>(Memory()->Malloc(piece, 1));
    auto* b = static_cast<uint8_t*>(Memory()->Malloc(piece, 1));
    if (a == nullptr || b == nullptr) {
        Memory()->Free(a);
        Memory()->Free(b);
        return NTFS_FAIL(log, api::kErrNoMemory);
    }
    if (progress)
        pMsg->NewProgress(0, to, "Checking volume bitmap (%u kBytes)",
                          unsigned((to + 1023) / 1024));
    Result result = api::kOk;
    for (uint64_t at = from; at < to; at += piece) {
        const uint64_t n = to - at < piece ? to - at : piece;
        uint64_t read = 0;
        const Result rr = disk->Read(at, a, n, &read);
        if (rr != api::kOk || read != n || computed->Bytes(b, at, n) != 0) {
            // A piece that cannot be read in full counts as different, though no single bit can be
            // named. The caller then rewrites the range, and the comparison goes on with the next
            // piece.
            diff->mismatch = true;
        } else if (std::memcmp(a, b, n) != 0) {
            for (uint64_t i = 0; i < n && !diff->tooMany; ++i) {
                if (a[i] == b[i])
                    continue;
                for (uint32_t k = 0; k < 8; ++k) {
                    const uint64_t bit = (at + i) * 8 + k;
                    // Disk byte 0x0F against 0x3C of the check, at byte 2: bits 0 and 1 are set
                    // only on disk, so 16 and 17 go to diskOnly; bits 4 and 5 are set only here,
                    // so 20 and 21 go to mineOnly.
                    const bool onDisk = (a[i] >> k & 1) != 0, mine = (b[i] >> k & 1) != 0;
                    // Padding past the last bit is nobody's.
                    if (onDisk == mine || bit >= bits)
                        continue;
                    CNumSetT<uint32_t>& set = onDisk ? diff->diskOnly : diff->mineOnly;
                    diff->mismatch = true;
                    // Tested before the bit is added, so a set can reach 51 ranges. Any further
                    // difference of that kind stops the work, even one that would only lengthen a
                    // range. The flag then ends the byte loop and the piece loop too.
                    if (set.GetRanges() > kRangesStop) {
                        diff->tooMany = true;
                        break;
                    }
                    if (!set.Add(uint32_t(bit), 1)) {
                        result = NTFS_FAIL(log, api::kErrNoMemory);
                        break;
                    }
                }
            }
        }
        if (result != api::kOk || diff->tooMany)
            break;
        if (progress) {
            pMsg->StepIt(n);
            // A cancel is returned as it is, so that callers can tell it from a failure.
            if (pMsg->IsBreak(false)) {
                result = api::kErrCancelled;
                break;
            }
        }
    }
    Memory()->Free(a);
    Memory()->Free(b);
    return result;
}

namespace {

// Reports one set of differences: range by range when there are few,
// else their total.
void ReportSet(api::IMessage* sink, const CNumSetT<uint32_t>& set, const char* one,
               const char* range, const char* total) {
    if (set.GetRanges() == 0)
        return;
    // Two buffers, since both ends of a range stand in one message. A range that starts at 0x10
    // with 4 numbers is shown as 10 and 13, the end being inclusive.
    char a[24], b[24];
    if (set.GetRanges() < kRangesListed) {
        uint32_t first = 0, count = 0;
        for (bool ok = set.GetFirstRange(&first, &count); ok;
             ok = set.GetNextRange(&first, &count)) {
            if (count == 1)
                sink->PutMessage(api::kMsgInfo, one, U64toAh(first, a));
            else
                sink->PutMessage(api::kMsgInfo, range, U64toAh(first, a),
                                 U64toAh(uint64_t{first} + count - 1, b));
        }
        return;
    }
    sink->PutMessage(api::kMsgInfo, total, U64toAh(set.GetTotalNums(), a));
}

}  // namespace

// Writes bytes [from, to) of the computed bitmap to the same offsets of the attribute, 64 KiB at a
// time. It stops at the first failure, and the pieces written before it stay written.
Result CCheckNtfs::WriteBitmapBytes(CFileMFTRecord* file, uint32_t type, CChkBitmap* computed,
                                    uint64_t from, uint64_t to) {
    api::IBaseLog* log = GetLog();
    constexpr uint64_t kPiece = 0x10000;
    auto* buffer = static_cast<uint8_t*>(Memory()->Malloc(kPiece, 1));
    if (buffer == nullptr)
        return NTFS_FAIL(log, api::kErrNoMemory);
    Result r = api::kOk;
    for (uint64_t at = from; at < to && r == api::kOk; at += kPiece) {
        const uint64_t n = to - at < kPiece ? to - at : kPiece;
        if (computed->Bytes(buffer, at, n) != 0) {
            r = NTFS_FAIL(log, api::kErrInvalid);
            break;
        }
        // A short write is treated as a failure, because the rest of the piece would keep its old
        // bits.
        uint64_t written = 0;
        r = file->WriteEx(type, nullptr, 0, nullptr, at, buffer, n, 0, &written, true);
        if (r == api::kOk && written != n)
            r = NTFS_FAIL(log, api::kErrWrite);
    }
    Memory()->Free(buffer);
    if (r != api::kOk)
        return NTFS_FAIL(log, r);
    // The file's record is flushed only after all pieces went through; a failed piece returns
    // before this.
    r = file->Flush(nullptr, false);
    if (r != api::kOk)
        return NTFS_FAIL(log, r);
    return api::kOk;
}

// ---------------------------------------------------------------------------
// $Bitmap

Result CCheckNtfs::UpdateBitmap(bool* changed) {
    api::IBaseLog* log = GetLog();
    *changed = false;
    // Before the record pass has ended, the bitmap lacks the clusters of records not yet read.
    // Writing it then would mark clusters in use as free.
    if (ChkClusters == nullptr || !RecordPassDone)
        return NTFS_FAIL(log, api::kErrInvalid);
    // From here the clusters free here are the free ones.
    if (WndEnd == 0)
        ReleaseHeldClusters();
    if (bFix != 0 && m_ClusterBitmap == ChkClusters) {
        // Clusters the repairs gave back wait for the records that dropped
        // them; written now, they are free in what is compared and written.
        const Result w = FlushDirtyRecords();
        if (w != api::kOk)
            return NTFS_FAIL(log, w);
        // Must follow the flush: applied earlier, a cluster would count as free while the record
        // on disk still maps it.
        ApplyReleasedClusters();
    }
    const uint64_t expected = api::BitmapByteSize(m_TotalClusters);
    Result r = ReadScratch(6);
    if (r != api::kOk)
        return r;
    CFileMFTRecord* file = ScratchRecord;
    const uint32_t zero = 0;
    const AttributeListEntry* cursor = nullptr;
    const Attribute* a =
        file->FindAttributeEx(nullptr, &cursor, kAttrData, nullptr, 0, &zero, nullptr);
    char want[24], had[24];
    bool correct = false;
    bool missing = a == nullptr;
    bool resized = false;
    // A resident, compressed or sparse stream cannot serve as $Bitmap's data. It is removed and
    // handled like a missing one; without fix it is only treated as missing, so the same messages
    // appear and nothing is written. `a` must not be used after the removal.
    if (a != nullptr && (a->NonResident() == 0 || a->IsCompressedOrSparse())) {
        *changed = true;
        pMsg->PutMessage(api::kMsgInfo, "Deleting incorrect $Bitmap data attribute.");
        if (bFix != 0) {
            r = file->RemoveAndFreeAttribute(kAttrData, nullptr, 0, nullptr);
            if (r != api::kOk)
                return NTFS_FAIL(log, r);
        }
        missing = true;
    }
    if (missing) {
        if (bFix != 0) {
            r = file->AddNonResidentData(kAttrData, expected, nullptr, 0, false, nullptr);
            if (r != api::kOk)
                return NTFS_FAIL(log, r == api::kErrFormatLimit ? api::kErrNoMemory : r);
            resized = true;
        }
        correct = true;
    } else {
        const uint64_t size = a->DataSize();
        // Both sizes have to match exactly. If only the valid size were short, the bytes after it
        // would read as zeros and so show their clusters as free.
        if (size != expected || a->ValidSize() != expected) {
            pMsg->PutMessage(api::kMsgInfo, "Invalid bitmap size. Must be 0x%s instead of 0x%s.",
                             U64toAh(expected, want), U64toAh(size, had));
            if (bFix != 0) {
                // The allocation is kept: a shrunk stream small enough for
                // the record would else move into it, and $Bitmap's data
                // must stay non-resident.
                uint64_t s = expected, v = expected;
                r = file->SetSizeEx(kAttrData, nullptr, 0, nullptr, &s, &v, nullptr, true, nullptr);
                if (r != api::kOk)
                    return NTFS_FAIL(log, r);
                resized = true;
            }
            correct = true;
        } else {
            CAttribute* data = nullptr;
            r = file->LoadAttributeEx(&data, kAttrData, nullptr, 0, nullptr, false, 0, 0);
            if (r != api::kOk)
                return NTFS_FAIL(log, r);
            // Only the window is compared, since the check's bitmap reads as zero outside it and
            // each used cluster there would look like a difference. Clusters 0 to 65535 are bytes
            // 0 to 8191.
            const uint64_t from = WndEnd != 0 ? uint64_t{WndFirst} / 8 : 0;
            const uint64_t to = WndEnd != 0 ? api::BitmapByteSize(WndEnd) : expected;
            BitDiff diff(Memory());
            r = CompareWithAttribute(data, ChkClusters, from, to > expected ? expected : to, true,
                                     m_TotalClusters, &diff);
            if (r != api::kOk)
                return r == api::kErrCancelled ? r : NTFS_FAIL(log, r);
            // After an early stop the sets are incomplete, so no clusters are listed and only the
            // correction message below appears.
            if (!diff.tooMany) {
                ReportSet(pMsg, diff.diskOnly, "Free cluster 0x%s marked as used.",
                          "Free clusters 0x%s - 0x%s marked as used.",
                          "Free 0x%s clusters marked as used.");
                ReportSet(pMsg, diff.mineOnly, "Used cluster 0x%s marked as free.",
                          "Used clusters 0x%s - 0x%s marked as free.",
                          "Used 0x%s clusters marked as free.");
            }
            correct = diff.mismatch;
        }
    }
    if (!correct)
        return api::kOk;
    *changed = true;
    pMsg->PutMessage(api::kMsgInfo, "Correcting $Bitmap data attribute.");
    if (bFix == 0)
        return api::kOk;
    // An intact stream is corrected only within the window. A new or resized one is written from
    // its start, over its full length unless a window is in use.
    const uint64_t from = WndEnd != 0 && !resized ? uint64_t{WndFirst} / 8 : 0;
    uint64_t to = WndEnd != 0 && !resized ? api::BitmapByteSize(WndEnd) : expected;
    if (to > expected)
        to = expected;
    if (resized && WndEnd != 0) {
        // Only the window is known: the rest follows in later windows, and
        // until then reads as it did.
        to = api::BitmapByteSize(WndEnd);
    }
    r = WriteBitmapBytes(file, kAttrData, ChkClusters, from, to);
    if (r != api::kOk)
        return r;
    if (resized) {
        // The volume's own object of $Bitmap's data maps the old runs.
        DeleteAttributeObject(m_BitmapData);
    }
    return api::kOk;
}

// ---------------------------------------------------------------------------
// $MFT's $BITMAP

Result CCheckNtfs::UpdateMFT(bool* changed) {
    api::IBaseLog* log = GetLog();
    *changed = false;
    // As with the clusters, an unfinished record pass would make records in use look free.
    if (ChkRecords == nullptr || !RecordPassDone)
        return NTFS_FAIL(log, api::kErrInvalid);
    Result r = ReadScratch(0);
    if (r != api::kOk)
        return r;
    CFileMFTRecord* file = ScratchRecord;
    // The expected size follows the space allocated to $MFT, not the records in use. With 1 MiB
    // allocated and 1024-byte records there are 1024 records, so 128 bytes of bitmap.
    const uint64_t capacity = m_MftData.allocatedSize >> m_RecordBits;
    const uint64_t expected = api::BitmapByteSize(capacity);
    const uint32_t zero = 0;
    const AttributeListEntry* cursor = nullptr;
    const Attribute* a =
        file->FindAttributeEx(nullptr, &cursor, kAttrBitmap, nullptr, 0, &zero, nullptr);
    bool correct = false;
    if (a == nullptr || a->NonResident() == 0 || a->IsCompressedOrSparse()) {
        // $MFT's own allocation map is rebuilt only with $MFT itself.
        *changed = true;
        if (bFix != 0) {
            pMsg->PutMessage(api::kMsgInfo, "Deleting incorrect $MFT bitmap attribute.");
            return NTFS_FAIL(log, api::kErrNotSupported);
        }
        pMsg->PutMessage(api::kMsgInfo, "Correcting $MFT bitmap data.");
        return api::kOk;
    }
    bool grow = false;
    // Unlike $Bitmap, a larger stream is accepted here: just the first `expected` bytes are
    // compared and written, and what follows is left as it is.
    if (a->DataSize() < expected || a->ValidSize() < expected) {
        correct = true;
        grow = true;
    } else {
        CAttribute* bitmap = nullptr;
        r = file->LoadAttributeEx(&bitmap, kAttrBitmap, nullptr, 0, nullptr, false, 0, 0);
        if (r != api::kOk)
            return NTFS_FAIL(log, r);
        BitDiff diff(Memory());
        // Without progress the break flag is not polled, so no cancel can come back from this
        // call. Bits from `capacity` on are padding and are ignored.
        r = CompareWithAttribute(bitmap, ChkRecords, 0, expected, false, capacity, &diff);
        if (r != api::kOk)
            return NTFS_FAIL(log, r);
        if (!diff.tooMany) {
            ReportSet(pMsg, diff.diskOnly, "Record 0x%s is free but marked as used.",
                      "Records 0x%s - 0x%s are free but marked as used.",
                      "0x%s records are free but marked as used.");
            ReportSet(pMsg, diff.mineOnly, "Record 0x%s is used but marked as free.",
                      "Records 0x%s - 0x%s are used but marked as free.",
                      "0x%s records are used but marked as free.");
        }
        correct = diff.mismatch;
    }
    if (!correct)
        return api::kOk;
    *changed = true;
    pMsg->PutMessage(api::kMsgInfo, "Correcting $MFT bitmap data.");
    if (bFix == 0)
        return api::kOk;
    if (grow) {
        // Growing $MFT's own bitmap may not take the resident form a small
        // value gets elsewhere; until it is grown with $MFT, it is left.
        return NTFS_FAIL(log, api::kErrNotSupported);
    }
    return WriteBitmapBytes(file, kAttrBitmap, ChkRecords, 0, expected);
}

// ---------------------------------------------------------------------------
// LSNs

Result CCheckNtfs::ResetLsns() {
    // Sets the LSN to 0 in the header of each in-use record that can be read, and in the index
    // blocks of base records. A cancel or a failed write ends it midway, with the records before
    // that point already reset.
    api::IBaseLog* log = GetLog();
    pMsg->PutMessage(api::kMsgInfo, "Resetting LSNs...");
    for (uint32_t i = 0; i < m_UsedRecords; ++i) {
        if (IsBreak())
            return api::kErrCancelled;
        CFileMFTRecord* rec = CreateFileMFTRecord(i);
        if (rec == nullptr)
            return NTFS_FAIL(log, api::kErrNoMemory);
        Result r = api::kOk;
        // An object that already has its image is used as it stands, with any changes it carries;
        // only a new one is read. An unreadable record is logged and passed over, so it does not
        // keep the others from being reset.
        if (rec->Image() == nullptr && (r = rec->CMFTRecord::Init(i)) != api::kOk) {
            if (log != nullptr)
                log->Error(int32_t(r), __FILE__, __LINE__);
            rec->Release();
            continue;
        }
        uint8_t* image = rec->Image();
        const bool inUse = (rec->RecordFlags() & ntfs_rec::kFlagInUse) != 0;
        // Records not in use, and those whose LSN is already 0, are not written at all.
        if (inUse && NtfsLoad64(image, ntfs_rec::kLsn) != 0) {
            NtfsStore64(image, ntfs_rec::kLsn, 0);
            rec->SetDirty();
            r = rec->CMFTRecord::Flush();
        }
        // Extension records are left out, because the base record's enumeration also covers the
        // attributes stored in them.
        if (r == api::kOk && inUse && rec->IsBaseRecord())
            r = ResetIndexLsns(rec);
        // Released before the result is looked at, so that the failure path gives up its reference
        // too.
        rec->Release();
        if (r != api::kOk)
            return NTFS_FAIL(log, r);
    }
    return api::kOk;
}

// The LSN of every index block of the file's indexes. It lies at offset 8
// of a block, which the update sequence never covers, so it is changed in
// place without touching the rest of the block.
Result CCheckNtfs::ResetIndexLsns(CFileMFTRecord* file) {
    api::IBaseLog* log = GetLog();
    // A block size of 0 would keep the loop below at the same offset forever.
    if (m_IndexSize == 0)
        return api::kOk;
    if (file->LoadAttributeList() != api::kOk)
        return api::kOk;  // the record pass judged the file; nothing to reset here
    const AttributeListEntry* cursor = nullptr;
    for (const Attribute* a = file->EnumAttributesEx(nullptr, &cursor); a != nullptr;
         a = file->EnumAttributesEx(a, &cursor)) {
        // Only the segment that starts at VCN 0 is taken. All runs are loaded from it, so the
        // later segments of the same index would only repeat the work.
        if (a->Type() != kAttrIndexAllocation || a->NonResident() == 0 || a->LowestVcn() != 0)
            continue;
        CAttribute* alloc = nullptr;
        Result r = file->LoadAttributeByAttr(a, &alloc);
        if (r == api::kOk)
            r = alloc->LoadAllRuns();
        if (r != api::kOk)
            return NTFS_FAIL(log, r);
        const uint64_t size = alloc->GetDataSize();
        // Whole blocks only: with 4096-byte blocks and 10000 bytes of data, the blocks at 0 and
        // 4096 are visited and the remaining 1808 bytes are left alone.
        for (uint64_t at = 0; at + m_IndexSize <= size; at += m_IndexSize) {
            if (IsBreak())
                return api::kErrCancelled;
            uint8_t head[16];
            if (alloc->ReadWriteRaw(at, head, sizeof(head), false) != api::kOk)
                continue;  // a block that cannot be read keeps its LSN
            // A block without the signature is not a written index block, and bytes 8 to 15 of it
            // may mean something else. A zero LSN needs no write.
            if (NtfsLoad32(head, 0) != 0x58444E49u || NtfsLoad64(head, 8) == 0)  // "INDX"
                continue;
            uint8_t zero[8] = {};
            r = alloc->ReadWriteRaw(at + 8, zero, sizeof(zero), true);
            if (r != api::kOk)
                return NTFS_FAIL(log, r);
        }
    }
    return api::kOk;
}

// ---------------------------------------------------------------------------
// Volume flags

Result CCheckNtfs::MarkVolumeClean() {
    // Clears the volume flags if the status allows it, then checks that the start of $LogFile can
    // be read. It relies on Info.Status being final, so it belongs after the passes that can
    // report findings.
    api::IBaseLog* log = GetLog();
    Result r = ReadScratch(3);
    if (r != api::kOk)
        return r;
    CFileMFTRecord* file = ScratchRecord;
    Attribute* info = file->FindAttribute(nullptr, kAttrVolumeInformation, nullptr, 0, nullptr);
    // The record whose image contains the attribute. Marking any other one dirty would leave the
    // change in memory only.
    CMFTRecord* holder = file;
    if (info == nullptr) {
        const AttributeListEntry* cursor = nullptr;
        const Attribute* found = file->FindAttributeEx(nullptr, &cursor, kAttrVolumeInformation,
                                                       nullptr, 0, nullptr, nullptr);
        for (rb_node* n = rb_node::first(file->m_SubRecords); n != nullptr && found != nullptr;
             n = n->next()) {
            CMFTRecord* sub = RecordOfNode(n);
            const uint8_t* p = found->Bytes();
            // An attribute found through the attribute list lies in some extension record. Its
            // owner is the one whose image, m_RecordSize bytes long, contains the attribute's
            // address.
            if (p >= sub->Image() && p < sub->Image() + m_RecordSize) {
                holder = sub;
                info = const_cast<Attribute*>(found);
            }
        }
    }
    // The flags are the two bytes at offset 10, so a value shorter than 12 bytes does not contain
    // them.
    if (info == nullptr || info->NonResident() != 0 || info->ValueLength() < 12) {
        if (log != nullptr)
            log->Trace(2, 0, "$Volume has no usable $VOLUME_INFORMATION");
        return NTFS_FAIL(log, api::kErrInvalid);
    }
    uint8_t* value = info->Bytes() + info->ValueOffset();
    const uint16_t flags = NtfsLoad16(value, 10);
    // Only a volume the check found sound or repaired loses its flags, and
    // only a check allowed to repair writes them.
    const bool sound = Info.Status == kCheckNotSupported || Info.Status == kCheckClean ||
                       Info.Status == kCheckRepaired;
    if (flags != 0 && bFix != 0 && sound) {
        NtfsStore16(value, 10, 0);
        holder->SetDirty();
        r = holder->Flush();
        if (r != api::kOk)
            return NTFS_FAIL(log, r);
        // Updated only after the flush succeeded, so the copy in memory does not run ahead of the
        // disk.
        VolumeFlags = 0;
    }
    // $LogFile must at least be readable.
    r = ReadScratch(2);
    // The scratch record now holds record 2, so `file`, `info` and `value` from above are no
    // longer valid; this is why the flags had to be flushed before.
    if (r != api::kOk)
        return r;
    const uint32_t zero = 0;
    const AttributeListEntry* cursor = nullptr;
    const Attribute* data =
        ScratchRecord->FindAttributeEx(nullptr, &cursor, kAttrData, nullptr, 0, &zero, nullptr);
    if (data == nullptr || data->NonResident() == 0) {
        if (log != nullptr)
            log->Trace(2, 0, "$LogFile's data is missing or resident");
        return NTFS_FAIL(log, api::kErrInvalid);
    }
    // These 16 bytes only prove that the log can be read; their contents are not examined here.
    uint8_t head[16];
    uint64_t read = 0;
    r = ScratchRecord->ReadEx(kAttrData, nullptr, 0, nullptr, 0, head, sizeof(head), &read);
    if (r != api::kOk)
        return NTFS_FAIL(log, r);
    if (read < sizeof(head))
        return NTFS_FAIL(log, api::kErrInvalid);
    return api::kOk;
}

}  // namespace VOZD
