// Streams: run rows, sizes, reads and writes.
//
// Run rows come from disk and are checked before use: a row whose count is
// 0, whose range wraps, whose blocks lie past the volume or whose blob
// leaves the row is damage (kErrInconsistent), and so is a row that
// overlaps its neighbour. No device offset is ever made from such a row.
#include "vozd/src/refs/refs1_stream.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "vozd/src/refs/refs1_alloc.h"
#include "vozd/src/refs/refs1_bptree.h"
#include "vozd/src/refs/refs1_fs.h"
#include "vozd/src/refs/refs1_root.h"
#include "vozd/src/refs/refs1_trctx.h"

namespace VOZD {

namespace {

// Maps a stream's block numbers (VCNs) to volume blocks (LCNs) through the rows of a run table,
// and moves bytes over that map. CmsStreamRows1 reads, deletes and inserts single rows, and what
// it reads passes ParseRun first; AddAllocation, DeleteAllocation, LookupAllocation and
// GenerateChecksum are built on it. Reads, writes and zero fills meet in ReadWriteRaw, which asks
// LookupAllocation for each stretch before touching the device. Resize adds or removes clusters in
// committed steps and sets the file size last. The state shared by all this is m_sizes, whose
// valid length separates bytes really written from bytes that read as zeros.
constexpr const char* kSource = "fsrefs";
// Joining contiguous runs stops at this many blocks (1 MiB).
constexpr uint64_t kJoinBlocks = 64;
// One device transfer moves at most this many bytes.
constexpr uint64_t kTransferMax = uint64_t{1} << 30;
// Runs without a whole cluster given back before one is taken as it is.
constexpr uint32_t kAlignAttempts = 64;
// Zero fills go in pieces below 4 GiB (else 2 GiB).
constexpr uint64_t kZeroPieceLimit = uint64_t{4} << 30;
constexpr uint64_t kZeroPiece = uint64_t{2} << 30;

// BlockOf and InBlock split a byte position into block number and offset. With 16 KiB blocks,
// position 40000 is block 2, offset 7232. Shifting the block back and or-ing in the offset gives
// the position again, which is how device offsets are made below.
constexpr uint64_t BlockOf(uint64_t position) {
    return position >> kRefs1BlockShift;
}
constexpr uint64_t InBlock(uint64_t position) {
    return position & (kRefs1BlockSize - 1);
}

// The flag, not the blob's type, decides whether a row may be joined to a neighbour: AddAllocation
// merges only rows without it, because a merged row is written as a bare record with no checksum
// entries behind it.
bool Checksummed(const SmsStreamRun1& run) {
    return (run.Blob.Reserved & kRefs1RunChecksummed) != 0;
}

// A row's value as a run, checked against the row and the volume.
Result ParseRun(const CmsRow& row, uint64_t pageCount, const SmsStreamRun1** out) {
    *out = nullptr;
    // The lengths and pointers are tested before anything is read through them, so a short row is
    // refused rather than read past its end.
    if (row.Value == nullptr || row.ValueLength < sizeof(SmsStreamRun1) ||
        row.Key.Length < kRefs1RunKeyLength || row.Key.Data == nullptr) {
        return api::kErrInconsistent;
    }
    // The result points into the row's own bytes, so it is good only while the row stays pinned.
    // Head and Whole copy what they need before they unpin.
    const auto* run = reinterpret_cast<const SmsStreamRun1*>(row.Value);
    uint64_t keyVcn = 0;
    uint64_t keyCount = 0;
    // The key bytes are copied out because nothing here promises that they are aligned for a
    // 64-bit read.
    std::memcpy(&keyVcn, row.Key.Data, 8);
    std::memcpy(&keyCount, row.Key.Data + 8, 8);
    // The key must repeat the value's VCN and count. The range tests subtract instead of adding,
    // so a huge count cannot wrap past them, and the start is tested before it is subtracted. With
    // a volume of 1000 blocks, a run at LCN 990 may hold 10 blocks; a count of 11 is damage.
    if (keyVcn != run->Vcn || keyCount != run->Count || run->Count == 0 ||
        run->Vcn > kRefs1VcnEnd || run->Count > kRefs1VcnEnd - run->Vcn || run->Lcn >= pageCount ||
        run->Count > pageCount - run->Lcn) {
        return api::kErrInconsistent;
    }
    // The blob is given only the bytes of the row that lie from its own offset on, so the length
    // it claims is judged against what the row really holds.
    if (CheckChecksumBlob(&run->Blob, row.ValueLength - offsetof(SmsStreamRun1, Blob)) !=
        api::kOk) {
        return api::kErrInconsistent;
    }
    *out = run;
    return api::kOk;
}

// A run's row: key the first 16 bytes, value the whole record.
CmsRow RunRow(const SmsStreamRun1* run, uint32_t length) {
    // Key and value are both taken from the run's memory, so the run has to stay alive and
    // unchanged until the table call that uses the row has returned.
    return CmsRow(run, kRefs1RunKeyLength, run, length);
}

// A point key {vcn, 1}: the row whose range holds vcn.
struct PointKey {
    uint64_t Words[2];
    CmsKey Key;
    // Key points into this object's own Words, which are declared first so that they exist when
    // Key is set. A copy would still point at the first object's words, so use it in place and
    // pass only the address of Key.
    explicit PointKey(uint64_t vcn) : Words{vcn, 1}, Key{16, reinterpret_cast<uint8_t*>(Words)} {}
};

// A run record with its blob entries, built in a buffer of its own.
class RunBuffer {
public:
    explicit RunBuffer(api::IBaseMemoryManager* mm) : m_mm(mm) {}
    ~RunBuffer() {
        if (m_data != nullptr) {
            m_mm->Free(m_data);
        }
    }
    RunBuffer(const RunBuffer&) = delete;
    RunBuffer& operator=(const RunBuffer&) = delete;

    // Gives a zeroed record of exactly this length, reusing the buffer when it is big enough. The
    // old contents are lost either way, and a pointer from an earlier Run() may dangle after it.
    // When memory runs out, the old buffer and length stay as they were.
    Result Reserve(uint32_t length) {
        if (length <= m_capacity) {
            m_length = length;
            std::memset(m_data, 0, length);
            return api::kOk;
        }
        auto* grown = static_cast<uint8_t*>(m_mm->Malloc(length, api::kMallocZero));
        if (grown == nullptr) {
            return api::kErrNoMemory;
        }
        std::memset(grown, 0, length);
        if (m_data != nullptr) {
            m_mm->Free(m_data);
        }
        m_data = grown;
        m_capacity = length;
        m_length = length;
        return api::kOk;
    }
    // The source must lie outside this buffer, since Reserve clears or frees the buffer before the
    // copy is made.
    Result CopyFrom(const void* source, uint32_t length) {
        const Result status = Reserve(length);
        if (status == api::kOk) {
            std::memcpy(m_data, source, length);
        }
        return status;
    }
    SmsStreamRun1* Run() { return reinterpret_cast<SmsStreamRun1*>(m_data); }
    uint32_t Length() const { return m_length; }

private:
    api::IBaseMemoryManager* m_mm;
    uint8_t* m_data = nullptr;
    uint32_t m_capacity = 0;
    uint32_t m_length = 0;
};

// Frees the held pieces of runs a stream did not take (nothing refers to
// them) and empties the list; the first failure is returned.
Result GiveBack(CmsTrCtx1* ctx, CmsAllocator* allocator, RANGE* ranges, uint32_t* count) {
    // The loop goes on after a failure so that one bad range does not keep the rest allocated. The
    // count is cleared in the end whatever happened, so a second call on the same list frees
    // nothing twice.
    Result result = api::kOk;
    for (uint32_t i = 0; i < *count; ++i) {
        const Result status = allocator->FreeLcns(ctx, ranges[i], kRefs1StreamBlockOwner, nullptr);
        if (status != api::kOk && result == api::kOk) {
            result = REFS_ERROR(ctx->Log(), status, kSource);
        }
    }
    *count = 0;
    return result;
}

// A run without checksums (a kind-0 blob).
SmsStreamRun1 PlainRun(uint64_t vcn, uint64_t count, uint64_t lcn) {
    // The record starts zeroed, so the checksummed flag is clear before the kind-0 blob is set up
    // over the run's length in bytes.
    SmsStreamRun1 run{};
    run.Vcn = vcn;
    run.Count = count;
    run.Lcn = lcn;
    ChecksumTable[kRefs1ChecksumNone].InitChecksumBlob(count * kRefs1BlockSize, &run.Blob);
    return run;
}

// Sets context flags for the length of a scope and puts back those that
// were clear before it.
class ContextFlags {
public:
    // m_added is worked out in the initialiser list, before the body sets the bits. With flags 01
    // and bits 11 it holds 10, so the destructor clears just that bit and nested scopes asking for
    // the same flag do not cut each other short.
    ContextFlags(CmsTrCtx1* ctx, uint32_t bits) : m_ctx(ctx), m_added(bits & ~ctx->Flags) {
        m_ctx->Flags |= bits;
    }
    ~ContextFlags() { m_ctx->Flags &= ~m_added; }
    ContextFlags(const ContextFlags&) = delete;
    ContextFlags& operator=(const ContextFlags&) = delete;

private:
    CmsTrCtx1* m_ctx;
    uint32_t m_added;
};

}  // namespace

// A run row of the stream read into a buffer, or just its head.
class CmsStreamRows1 {
public:
    CmsStreamRows1(CmsTrCtx1* ctx, CmsBPlusTable1* table, uint64_t pageCount)
        : m_ctx(ctx), m_table(table), m_pageCount(pageCount) {}

    // The row holding vcn (next false) or the first row after it (next
    // true), its head copied. kNtNotFound when there is none.
    Result Head(uint64_t vcn, bool next, SmsStreamRun1* out) {
        SmsLookupStack1* stack = nullptr;
        Result status = m_ctx->PopLookupStack(&stack);
        if (status != api::kOk) {
            return status;
        }
        // The stack and the key are set up afresh for each call, so no position is carried from
        // one lookup to the next, and rows may be changed between calls.
        PointKey key(vcn);
        CmsRow row;
        if (next) {
            m_table->InitializeLookupStack(stack);
            status = m_table->PinNextInIndex(m_ctx, &key.Key, 1, 0, &row, stack, nullptr);
        } else {
            status = m_table->PinInIndex(m_ctx, &key.Key, 0, &row, stack, nullptr);
        }
        if (status == api::kOk) {
            const SmsStreamRun1* run = nullptr;
            status = ParseRun(row, m_pageCount, &run);
            if (status == api::kOk) {
                *out = *run;
            }
        }
        // Unpinning follows on success and failure alike once the stack has been popped, and comes
        // before the stack goes back to the context. "Not found" is passed as 0 because it is an
        // ordinary answer here, not a failed lookup.
        m_table->UnpinInIndex(m_ctx, stack,
                              status != api::kOk && status != api::kNtNotFound ? status : 0);
        m_ctx->PushLookupStack(stack);
        return status;
    }

    // The whole row holding vcn, into buffer.
    Result Whole(uint64_t vcn, RunBuffer* buffer) {
        SmsLookupStack1* stack = nullptr;
        Result status = m_ctx->PopLookupStack(&stack);
        if (status != api::kOk) {
            return status;
        }
        PointKey key(vcn);
        CmsRow row;
        status = m_table->PinInIndex(m_ctx, &key.Key, 0, &row, stack, nullptr);
        if (status == api::kOk) {
            const SmsStreamRun1* run = nullptr;
            status = ParseRun(row, m_pageCount, &run);
            if (status == api::kOk) {
                // The 24 bytes are the VCN, count and LCN ahead of the blob. The smaller of the
                // computed length and the row's length is copied, so the copy stays inside the
                // row.
                const uint32_t length = uint32_t(run->Blob.TotalLength() + 24);
                status = buffer->CopyFrom(run, std::min(length, row.ValueLength));
            }
        }
        m_table->UnpinInIndex(m_ctx, stack,
                              status != api::kOk && status != api::kNtNotFound ? status : 0);
        m_ctx->PushLookupStack(stack);
        return status;
    }

    // The key is the first 16 bytes of the run, its VCN and count, so pass the row as it was read.
    // AddAllocation deletes with the neighbour it found, not with the merged run.
    Result Delete(const SmsStreamRun1& run) {
        const CmsKey key{kRefs1RunKeyLength, reinterpret_cast<const uint8_t*>(&run)};
        return m_table->DeleteFromIndex(m_ctx, &key, 0);
    }

    // The length has to include checksum entries that follow the fixed record; for a plain run it
    // is just sizeof the record. Delete a row before inserting one with the same VCN, or the
    // insert reports an inconsistency.
    Result Insert(const SmsStreamRun1* run, uint32_t length, uint32_t splitPercent) {
        const CmsRow row = RunRow(run, length);
        const Result status = m_table->AddToIndex(m_ctx, &row, splitPercent, 0, nullptr, nullptr);
        // A row already holding the VCN: the table overlaps itself.
        return status == kNtRowExists ? api::kErrInconsistent : status;
    }

private:
    CmsTrCtx1* m_ctx;
    CmsBPlusTable1* m_table;
    uint64_t m_pageCount;
};

// No reference is added here, yet the destructor releases one: the caller's reference to the run
// table passes to the stream.
CmsStream1::CmsStream1(api::IBaseMemoryManager* mm, CmsBPlusTable1* runTable)
    : CmsReferenced(mm), m_runTable(runTable) {}

CmsStream1::~CmsStream1() {
    // Leaving the list first keeps the neighbours and the list head from pointing at a destroyed
    // stream.
    Unlink();
    if (m_runTable != nullptr) {
        m_runTable->Release();
        m_runTable = nullptr;
    }
}

uint8_t CmsStream1::ChecksumKind() const {
    return m_runTable != nullptr ? m_runTable->StreamChecksumKind() : kRefs1ChecksumNone;
}

// Appends at the tail. m_prevLink holds the address of the pointer that leads here, either the
// head or the previous stream's m_next, so Unlink works without knowing the list. The head
// variable must therefore stay where it is while streams hang on it.
void CmsStream1::LinkInto(CmsStream1** head) {
    Unlink();
    CmsStream1** link = head;
    while (*link != nullptr) {
        link = &(*link)->m_next;
    }
    *link = this;
    m_prevLink = link;
    m_next = nullptr;
}

void CmsStream1::Unlink() {
    // A null m_prevLink means the stream is in no list, which makes repeated calls harmless;
    // LinkInto and the destructor rely on that.
    if (m_prevLink == nullptr) {
        return;
    }
    *m_prevLink = m_next;
    if (m_next != nullptr) {
        m_next->m_prevLink = m_prevLink;
    }
    m_prevLink = nullptr;
    m_next = nullptr;
}

// Loads m_sizes from the table's root data. The bytes belong to a pinned root, so they are copied
// before the stack is cleaned up, and cleanup runs on failures after the pop too. Root data that
// is too short leaves m_sizes untouched.
Result CmsStream1::InitFromDisk(CmsTrCtx1* ctx) {
    SmsLookupStack1* stack = nullptr;
    Result status = ctx->PopLookupStack(&stack);
    if (status != api::kOk) {
        return status;
    }
    uint8_t* data = nullptr;
    uint32_t length = 0;
    status = m_runTable->PinDataWithRoot(ctx, false, &data, &length, stack, false);
    if (status == api::kOk) {
        if (data == nullptr || length < kRefs1StreamRootDataMinimum) {
            status = api::kErrInvalid;
        } else {
            std::memcpy(&m_sizes, data + kRefs1StreamSizesOffset, sizeof(m_sizes));
        }
    }
    CmsBPlusTable1::CleanupLookupStack(ctx, stack, false);
    ctx->PushLookupStack(stack);
    return status;
}

// Creates the run table's index when the stream is still new and does nothing otherwise, so Resize
// can call it each time. The allocator comes from the owner table's base table if there is one,
// else null is passed.
Result CmsStream1::InitializeEmptyStream(CmsTrCtx1* ctx) {
    if (!IsNew()) {
        return api::kOk;
    }
    CmsBPlusTable1* owner = m_runTable->ParentTable();
    CmsBPlusTable1* ownerBase = owner != nullptr ? owner->BaseTable() : nullptr;
    const Result status =
        m_runTable->CreateIndex(ctx, ownerBase != nullptr ? ownerBase->Allocator() : nullptr,
                                nullptr, false, 0, nullptr, false);
    if (status != api::kOk) {
        return status;
    }
    // The pending flag goes only once the index exists, so a failed CreateIndex leaves it set.
    m_newFlags &= ~kRefs1StreamIndexPending;
    return api::kOk;
}

Result CmsStream1::WriteSizes(CmsTrCtx1* ctx) {
    ContextFlags spare(ctx, kRefs1CtxSpareReserve);
    return m_runTable->UpdateDataWithRoot(ctx, &m_sizes, sizeof(m_sizes), kRefs1StreamSizesOffset);
}

// Callers pass a changed copy of m_sizes, so the fields they do not mean to touch keep their
// values.
Result CmsStream1::SetSizes(CmsTrCtx1* ctx, const SmsStreamSizes1& sizes) {
    // The object changes only with the root data, so that a failed write
    // leaves both as they were.
    ContextFlags spare(ctx, kRefs1CtxSpareReserve);
    const Result status =
        m_runTable->UpdateDataWithRoot(ctx, &sizes, sizeof(sizes), kRefs1StreamSizesOffset);
    if (status == api::kOk) {
        m_sizes = sizes;
    }
    return status;
}

// Maps new blocks for a VCN range, one allocator run per lap, until the range is covered. Each run
// is trimmed to whole clusters where possible, joined with plain neighbours on either side and
// inserted as one row. Rows already changed are not put back on failure; Resize calls this inside
// a top-level action and aborts that instead.
Result CmsStream1::AddAllocation(CmsTrCtx1* ctx, const VRANGE& range) {
    if (IsNew() || range.Start > kRefs1VcnEnd || range.Length > kRefs1VcnEnd - range.Start) {
        return api::kNtInvalidParameter;
    }
    CFileSystemRefs1* volume = m_runTable->Container()->GetVolume();
    // The blocks come from the allocator the owner's delete queue gives
    // them back to at the checkpoint.
    CmsAllocator* allocator = m_runTable->Allocator();
    if (allocator == nullptr) {
        allocator = volume->GetMediumAllocator();
    }
    if (allocator == nullptr) {
        return api::kNtInvalidParameter;
    }
    CmsStreamRows1 rows(ctx, m_runTable, volume->GetPageCount());
    uint64_t vcn = range.Start;
    uint64_t left = range.Length;
    // Pieces of runs to give back (kAlignAttempts misses and two ends).
    RANGE heldRanges[kAlignAttempts + 2];
    uint32_t held = 0;
    // Covers the early returns: whatever is still held is freed as the method leaves, and its
    // status is dropped because another error is already on its way out. After a normal finish the
    // list is empty, since GiveBack has reset the count.
    struct GiveBackAtEnd {
        CmsTrCtx1* ctx;
        CmsAllocator* allocator;
        RANGE* ranges;
        uint32_t* count;
        ~GiveBackAtEnd() { GiveBack(ctx, allocator, ranges, count); }
    } giveBack{ctx, allocator, heldRanges, &held};
    while (left > 0) {
        RANGE got{};
        Result status = allocator->AllocateLcns(ctx, &got, RANGE{0, left}, kRefs1StreamBlockOwner,
                                                false, nullptr, nullptr);
        if (status != api::kOk) {
            return status;
        }
        // A run longer than asked for would make the unsigned subtraction from left wrap, so it is
        // refused here along with an empty one.
        if (got.Length == 0 || got.Length > left) {
            return REFS_ERROR(ctx->Log(),
                              got.Length == 0 ? api::kNtDiskFull : api::kErrInconsistent, kSource);
        }
        // The volume's users see clusters: a stream position on a cluster
        // boundary gets whole clusters. Runs without a whole cluster are held
        // while the allocator moves on (so that it does not hand them out
        // again), and go back with the ragged ends of the run kept, which
        // nothing refers to yet; after many such runs one is taken as it is.
        if (vcn % kRefs1BlocksPerCluster == 0 && left >= kRefs1BlocksPerCluster &&
            held < kAlignAttempts) {
            // The start is rounded up and the end down to cluster boundaries. Taking 4 blocks per
            // cluster, a run of blocks 6 to 14 gives first 8 and last 12: blocks 8 to 11 are kept,
            // 6 to 7 and 12 to 14 are held. A run of blocks 5 to 10 gives first 8 and last 8, so
            // no whole cluster, and it is held entirely. Kept lengths are multiples of a cluster,
            // so vcn stays on a boundary.
            const uint64_t end = got.Start + got.Length;
            const uint64_t first = (got.Start + kRefs1BlocksPerCluster - 1) /
                                   kRefs1BlocksPerCluster * kRefs1BlocksPerCluster;
            const uint64_t last = end / kRefs1BlocksPerCluster * kRefs1BlocksPerCluster;
            if (first >= last) {
                heldRanges[held++] = got;
                continue;
            }
            if (first != got.Start) {
                heldRanges[held++] = RANGE{got.Start, first - got.Start};
            }
            if (last != end && held < kAlignAttempts + 2) {
                heldRanges[held++] = RANGE{last, end - last};
            }
            got = RANGE{first, last - first};
        }
        // Emptying the list for each accepted run also starts the count of misses again for the
        // next lap.
        status = GiveBack(ctx, allocator, heldRanges, &held);
        if (status != api::kOk) {
            return status;
        }
        SmsStreamRun1 run = PlainRun(vcn, got.Length, got.Start);
        SmsStreamRun1 near{};
        if (vcn > 0) {
            status = rows.Head(vcn - 1, false, &near);
            // This row holds block vcn - 1, so it ends at vcn or later. Any later end means that
            // vcn itself is mapped.
            if (status == api::kOk && near.Vcn + near.Count != vcn) {
                // Blocks of the range are mapped already.
                return REFS_ERROR(ctx->Log(), api::kErrInconsistent, kSource);
            }
            // Joining needs both sides to fit: the row ends at vcn and its last LCN is directly
            // before the new run. A row {VCN 0, count 8, LCN 100} and 4 new blocks at LCN 108
            // become {0, 12, 100}. The old row is deleted because the merged one has the same VCN.
            if (status == api::kOk && !Checksummed(near) && near.Lcn + near.Count == run.Lcn) {
                run.Vcn = near.Vcn;
                run.Lcn = near.Lcn;
                run.Count += near.Count;
                status = rows.Delete(near);
            }
            if (status != api::kOk && status != api::kNtNotFound) {
                return status;
            }
        }
        // The same test for the right side, with the run as it stands after the left join, so a
        // new piece that fills a gap exactly can merge three rows into one.
        status = rows.Head(run.Vcn + run.Count, false, &near);
        if (status == api::kOk && !Checksummed(near) && near.Vcn == run.Vcn + run.Count &&
            run.Lcn + run.Count == near.Lcn) {
            run.Count += near.Count;
            status = rows.Delete(near);
        }
        if (status != api::kOk && status != api::kNtNotFound) {
            return status;
        }
        status = rows.Insert(&run, sizeof(run), 100);
        if (status != api::kOk) {
            return status;
        }
        // The advance is by the blocks newly taken, not by run.Count, which may by now include
        // both neighbours.
        vcn += got.Length;
        left -= got.Length;
    }
    SmsStreamSizes1 sizes = m_sizes;
    sizes.AllocatedSize = vcn * kRefs1BlockSize;
    return SetSizes(ctx, sizes);
}

// Unmaps a VCN range row by row: each row touched is deleted, its blocks inside the range are
// queued for freeing, and what lies outside is inserted again as a head or tail piece. A gap in
// the range ends the call with the lookup's "not found". As with AddAllocation, undoing a partial
// run is left to the caller's action.
Result CmsStream1::DeleteAllocation(CmsTrCtx1* ctx, const VRANGE& range) {
    if (range.Start > kRefs1VcnEnd || range.Length > kRefs1VcnEnd - range.Start) {
        return api::kNtInvalidParameter;
    }
    CFileSystemRefs1* volume = m_runTable->Container()->GetVolume();
    const CmsAllocator* medium = volume->GetMediumAllocator();
    const uint64_t b = medium != nullptr && medium->Granularity() != 0 ? medium->Granularity()
                                                                       : kRefs1BlocksPerCluster;
    // The range shrinks inward to whole allocation units, so a unit only partly in the range stays
    // mapped. With b = 4, start 5 and length 10 give first 8 and end 12. If nothing is left, the
    // call succeeds and the sizes stay as they are.
    const uint64_t first = (range.Start + b - 1) / b * b;
    const uint64_t end = (range.Start + range.Length) / b * b;
    if (IsNew() || end <= first) {
        return api::kOk;
    }
    api::IBaseMemoryManager* mm = MemoryManager();
    CmsStreamRows1 rows(ctx, m_runTable, volume->GetPageCount());
    RunBuffer old(mm);
    RunBuffer piece(mm);
    SmsUndoRecord1* lastRecord = nullptr;
    uint64_t at = first;
    while (at < end) {
        Result status = rows.Whole(at, &old);
        if (status != api::kOk) {
            return status;
        }
        // The row's bytes are kept: its head and blob outlive its deletion.
        const SmsStreamRun1 row = *old.Run();
        const uint64_t rowEnd = row.Vcn + row.Count;
        status = rows.Delete(row);
        if (status != api::kOk) {
            return status;
        }
        RANGE freed{};
        // Kept pieces: [row.Vcn, at) before the range, [end, rowEnd) after.
        uint64_t headCount = 0;
        uint64_t tailCount = 0;
        if (row.Vcn < at) {
            headCount = at - row.Vcn;
        }
        if (rowEnd > end) {
            tailCount = rowEnd - end;
        }
        const uint64_t freedStart = std::max(row.Vcn, at);
        const uint64_t freedEnd = std::min(rowEnd, end);
        // The LCN moves along with the VCN inside a row. For a row {VCN 0, count 20, LCN 100} and
        // a range of 8 to 12, blocks 108 to 111 are queued, the head keeps {0, 8, 100} and the
        // tail becomes {12, 8, 112}.
        freed.Start = row.Lcn + (freedStart - row.Vcn);
        freed.Length = freedEnd - freedStart;
        // The blocks go to the delete queue rather than straight back to the allocator as in
        // GiveBack, because until now a row referred to them.
        status = m_runTable->AddToDeleteQueue(ctx, freed, &lastRecord);
        if (status != api::kOk) {
            return status;
        }
        const bool withSums =
            row.Blob.ChecksumType != kRefs1ChecksumNone && row.Blob.ChecksumLength != 0;
        const SmsChecksumOps* ops = nullptr;
        if (withSums) {
            // The blob is read from the buffer, not from the copy in row: the copy has only the
            // fixed record, while the checksum entries follow it in the buffer.
            status = ChecksumOpsOfBlob(&old.Run()->Blob, old.Length() - 24, &ops);
            if (status != api::kOk) {
                return api::kErrInconsistent;
            }
        }
        struct Piece {
            uint64_t Vcn;
            uint64_t Count;
            uint32_t SplitPercent;
        } pieces[2] = {{row.Vcn, headCount, 50}, {end, tailCount, 100}};
        // A row that lies wholly after the range start keeps only its tail,
        // which is then the first piece.
        if (headCount == 0) {
            pieces[1].SplitPercent = 50;
        }
        for (const Piece& p : pieces) {
            if (p.Count == 0) {
                continue;
            }
            // The distance from the old row's start serves twice: it shifts the LCN of the kept
            // piece and picks the first checksum entry to copy. The head piece has cut 0.
            const uint64_t cut = p.Vcn - row.Vcn;
            if (!withSums) {
                SmsStreamRun1 kept = PlainRun(p.Vcn, p.Count, row.Lcn + cut);
                status = rows.Insert(&kept, sizeof(kept), p.SplitPercent);
            } else {
                SmsChecksumBlob blob{};
                ops->InitChecksumBlob(p.Count * kRefs1BlockSize, &blob);
                status = piece.Reserve(uint32_t(sizeof(SmsStreamRun1) + blob.ChecksumLength));
                if (status == api::kOk) {
                    SmsStreamRun1* kept = piece.Run();
                    kept->Vcn = p.Vcn;
                    kept->Count = p.Count;
                    kept->Lcn = row.Lcn + cut;
                    kept->Blob = blob;
                    // A fresh blob does not carry the flag over, so it is taken from the old row;
                    // without it the piece would count as a plain run and could be joined.
                    kept->Blob.Reserved |= old.Run()->Blob.Reserved & kRefs1RunChecksummed;
                    status = ops->CopyChecksum(cut, &old.Run()->Blob, p.Count * kRefs1BlockSize, 0,
                                               &kept->Blob, mm);
                }
                if (status == api::kOk) {
                    status = rows.Insert(piece.Run(), piece.Length(), p.SplitPercent);
                }
            }
            if (status != api::kOk) {
                return status;
            }
        }
        // When this row reaches the end of the range, the tail has already been inserted and no
        // further row needs to be looked at.
        if (rowEnd >= end) {
            break;
        }
        at = rowEnd;
    }
    SmsStreamSizes1 sizes = m_sizes;
    // The sizes are set as for a cut at the stream's end: allocation stops at the range start, and
    // file size and valid length are lowered to fit, in that order, so that valid length <= file
    // size <= allocated size holds afterwards.
    sizes.AllocatedSize = range.Start * kRefs1BlockSize;
    sizes.FileSize = std::min(sizes.FileSize, sizes.AllocatedSize);
    sizes.ValidDataLength = std::min(sizes.ValidDataLength, sizes.FileSize);
    return SetSizes(ctx, sizes);
}

// Finds the run from vcn on, or the length of the hole there. A hole is reported by the start
// kRefs1HoleLcn and a success status, so callers must test the start before using it. A new stream
// gives a hole of one block, and a vcn at or past the end gives length 0.
Result CmsStream1::LookupAllocation(CmsTrCtx1* ctx, uint64_t vcn, RANGE* out, uint64_t* offset) {
    out->Start = kRefs1HoleLcn;
    out->Length = 1;
    if (offset != nullptr) {
        *offset = 0;
    }
    if (IsNew()) {
        return api::kOk;
    }
    if (vcn >= kRefs1VcnEnd) {
        out->Length = 0;
        return api::kOk;
    }
    CmsStreamRows1 rows(ctx, m_runTable, m_runTable->Container()->GetVolume()->GetPageCount());
    SmsStreamRun1 run{};
    Result status = rows.Head(vcn, false, &run);
    if (status == api::kOk) {
        // ParseRun checks a row only against itself and the volume, so whether it really covers
        // vcn is checked here, before the subtraction below could wrap.
        if (vcn < run.Vcn || vcn - run.Vcn >= run.Count) {
            return REFS_ERROR(ctx->Log(), api::kErrInconsistent, kSource);
        }
        out->Start = run.Lcn + (vcn - run.Vcn);
        out->Length = run.Vcn + run.Count - vcn;
        if (offset != nullptr) {
            *offset = vcn - run.Vcn;
        }
        // The row after this one must start at or past its end (rows never
        // overlap). Physically contiguous ones join, up to 64 blocks, when
        // no offset is asked for, so that one transfer can cover them.
        for (;;) {
            SmsStreamRun1 next{};
            // The step goes from the VCN of the latest row, not from vcn, so after a join the
            // overlap test and the next lookup both use the row just added. The overlap test is
            // made even when an offset is asked for and no joining takes place.
            status = rows.Head(run.Vcn, true, &next);
            if (status == api::kNtNotFound || status == api::kNtNoMoreMatches) {
                return api::kOk;
            }
            if (status != api::kOk) {
                return status;
            }
            if (next.Vcn < run.Vcn + run.Count) {
                return REFS_ERROR(ctx->Log(), api::kErrInconsistent, kSource);
            }
            // The limit is tested before a row is added, so the total can pass it: 60 blocks
            // followed by a contiguous run of 40 give 100, and the next lap stops.
            if (offset != nullptr || out->Length >= kJoinBlocks || next.Vcn != vcn + out->Length ||
                next.Lcn != out->Start + out->Length) {
                return api::kOk;
            }
            out->Length += next.Count;
            run = next;
        }
    }
    if (status != api::kNtNotFound) {
        return status;
    }
    // Nothing holds vcn, so the hole reaches to the next row, or to the end of the VCN space when
    // there is none.
    status = rows.Head(vcn, true, &run);
    if (status == api::kNtNotFound || status == api::kNtNoMoreMatches) {
        out->Length = kRefs1VcnEnd - vcn;
        return api::kOk;
    }
    if (status != api::kOk) {
        return status;
    }
    if (run.Vcn <= vcn) {
        return REFS_ERROR(ctx->Log(), api::kErrInconsistent, kSource);
    }
    out->Length = run.Vcn - vcn;
    return api::kOk;
}

// Moves bytes between a buffer and the device, run by run, with no regard to the file size; Read
// and Write do the clipping. The whole range has to be mapped, since a hole is an error here. A
// null buffer is accepted only for writes, which is how ZeroRange calls it.
Result CmsStream1::ReadWriteRaw(CmsTrCtx1* ctx, uint64_t position, void* buffer, uint64_t length,
                                bool write) {
    if ((buffer == nullptr && !write) || position > UINT64_MAX - length) {
        return api::kErrInvalid;
    }
    if (length == 0) {
        return api::kOk;
    }
    CFileSystemRefs1* volume = m_runTable->Container()->GetVolume();
    const uint64_t pageCount = volume->GetPageCount();
    auto* bytes = static_cast<uint8_t*>(buffer);
    uint64_t at = position;
    uint64_t left = length;
    while (left > 0) {
        RANGE run{};
        // No offset is asked for, so contiguous rows come back joined and take fewer transfers.
        Result status = LookupAllocation(ctx, BlockOf(at), &run, nullptr);
        if (status != api::kOk) {
            return status;
        }
        if (run.Length == 0) {
            return REFS_ERROR(ctx->Log(), api::kErrInvalid, kSource);
        }
        // Holes and runs outside the volume never become device offsets.
        if (run.Start == kRefs1HoleLcn || run.Start >= pageCount ||
            run.Length > pageCount - run.Start) {
            return REFS_ERROR(ctx->Log(), api::kErrInconsistent, kSource);
        }
        const uint64_t within = InBlock(at);
        // The transfer stops at the end of the run, of the request or of the 1 GiB limit,
        // whichever is nearest. The limit also keeps n within the 32-bit length passed to the
        // volume.
        uint64_t n = std::min(run.Length * kRefs1BlockSize - within, left);
        n = std::min(n, kTransferMax);
        uint64_t device = (run.Start << kRefs1BlockShift) | within;
        status = volume->ReadWriteBytes(device, uint32_t(n), bytes, write ? 1 : 0);
        if (status != api::kOk) {
            return REFS_ERROR(ctx->Log(), status, kSource);
        }
        if (bytes != nullptr) {
            bytes += n;
        }
        at += n;
        left -= n;
    }
    // The valid length rises only after every transfer has succeeded, so a write that stops half
    // way does not mark unwritten bytes as valid. It is not lowered by a write that lies below it.
    if (write && position + length > m_sizes.ValidDataLength) {
        SmsStreamSizes1 sizes = m_sizes;
        sizes.ValidDataLength = position + length;
        return SetSizes(ctx, sizes);
    }
    return api::kOk;
}

Result CmsStream1::ZeroRange(CmsTrCtx1* ctx, uint64_t position, uint64_t length) {
    while (length > 0) {
        // A length of 5 GiB goes as 2 GiB and then 3 GiB, because what is left is then below the 4
        // GiB limit. ReadWriteRaw cuts each piece further, and records the valid length at the end
        // of each one.
        const uint64_t piece = length < kZeroPieceLimit ? length : kZeroPiece;
        const Result status = ReadWriteRaw(ctx, position, nullptr, piece, true);
        if (status != api::kOk) {
            return status;
        }
        position += piece;
        length -= piece;
    }
    return api::kOk;
}

// Clips the request to the file size and reads only the part below the valid length from the
// device. With file size 100 and valid length 60, reading 80 bytes at 50 gives 50 bytes: 10 from
// the device and 40 zeros. Starting at or past the file size succeeds with 0 bytes read, and the
// count stays 0 on failure.
Result CmsStream1::Read(CmsTrCtx1* ctx, CFileReFsRecord1*, uint64_t position, void* buffer,
                        uint64_t length, uint64_t* read) {
    if (read != nullptr) {
        *read = 0;
    }
    if (position >= m_sizes.FileSize || length == 0) {
        return api::kOk;
    }
    if (buffer == nullptr) {
        return api::kErrInvalid;
    }
    const uint64_t n = std::min(m_sizes.FileSize - position, length);
    auto* bytes = static_cast<uint8_t*>(buffer);
    uint64_t below = 0;
    if (position < m_sizes.ValidDataLength) {
        below = std::min(n, m_sizes.ValidDataLength - position);
        const Result status = ReadWriteRaw(ctx, position, bytes, below, false);
        if (status != api::kOk) {
            return status;
        }
    }
    std::memset(bytes + below, 0, n - below);
    if (read != nullptr) {
        *read = n;
    }
    return api::kOk;
}

// Grows the file if the write ends past it, zeroes the gap between the valid length and the
// position, then writes the data. The order matters, because the zero fill and the data both need
// mapped blocks.
Result CmsStream1::Write(CmsTrCtx1* ctx, CFileReFsRecord1* record, uint64_t position,
                         const void* data, uint64_t length, uint64_t* written) {
    if (written != nullptr) {
        *written = 0;
    }
    if (length == 0) {
        return api::kOk;
    }
    if (data == nullptr || position > kRefs1VcnEnd || length > kRefs1VcnEnd - position) {
        return api::kErrInvalid;
    }
    if (position + length > m_sizes.FileSize) {
        Result status = Resize(ctx, record, position + length, nullptr);
        if (status != api::kOk) {
            return status;
        }
        // The record copies the new sizes after the write, marks itself
        // dirty and writes its standard information when it is flushed.
        if (m_sizes.FileSize < position) {
            return REFS_ERROR(ctx->Log(), api::kErrInvalid, kSource);
        }
        if (m_sizes.FileSize == position) {
            return REFS_ERROR(ctx->Log(), api::kErrFormatLimit, kSource);
        }
        length = std::min(length, m_sizes.FileSize - position);
    }
    // ReadWriteRaw will raise the valid length to the end of the data, which would expose old
    // cluster contents in between. With valid length 100 and a write at 300, bytes 100 to 299 are
    // zeroed first.
    if (m_sizes.ValidDataLength < position) {
        const uint64_t valid = m_sizes.ValidDataLength;
        const Result status = ZeroRange(ctx, valid, position - valid);
        if (status != api::kOk) {
            m_sizes.ValidDataLength = valid;
            return status;
        }
        m_sizes.ValidDataLength = position;
    }
    const Result status = ReadWriteRaw(ctx, position, const_cast<void*>(data), length, true);
    if (status != api::kOk) {
        return status;
    }
    if (written != nullptr) {
        *written = length;
    }
    return api::kOk;
}

// Fills a range with one byte value by repeated calls to Write, which can grow the file. The value
// 0 goes directly to ZeroRange, which does not resize, so for zeros the range must already be
// mapped.
Result CmsStream1::Fill(CmsTrCtx1* ctx, CFileReFsRecord1* record, uint64_t position,
                        uint64_t length, uint8_t value, uint64_t chunk) {
    if (length == 0) {
        return api::kOk;
    }
    if (position > UINT64_MAX - length) {
        return api::kErrInvalid;
    }
    if (value == 0) {
        return ZeroRange(ctx, position, length);
    }
    const uint64_t size = std::min(length, chunk != 0 ? chunk : uint64_t{kRefs1BlockSize});
    api::IBaseMemoryManager* mm = MemoryManager();
    auto* buffer = static_cast<uint8_t*>(mm->Malloc(size, 0));
    if (buffer == nullptr) {
        return REFS_ERROR(ctx->Log(), api::kErrNoMemory, kSource);
    }
    std::memset(buffer, value, size);
    Result status = api::kOk;
    uint64_t at = position;
    uint64_t left = length;
    // The first piece ends where the buffer size divides the position.
    uint64_t piece = std::min(left, size - at % size);
    while (left > 0) {
        uint64_t done = 0;
        status = Write(ctx, record, at, buffer, piece, &done);
        if (status != api::kOk) {
            break;
        }
        // A success that wrote nothing would repeat this loop forever, so it ends the fill with an
        // error.
        if (done == 0) {
            status = api::kErrFormatLimit;
            break;
        }
        at += done;
        left -= done;
        piece = std::min(left, size);
    }
    mm->Free(buffer);
    return status;
}

// Commits one resize step and counts its clusters. Once the count reaches the flush limit, the
// owner's bound trees are updated and a second commit follows, which keeps the work gathered by a
// long resize bounded.
Result CmsStream1::CommitStep(CmsTrCtx1* ctx, uint64_t* sinceFlush, uint64_t clusters) {
    Result status = ctx->Commit(false);
    if (status != api::kOk) {
        return REFS_ERROR(ctx->Log(), status, kSource);
    }
    *sinceFlush += clusters;
    if (*sinceFlush < kRefs1ResizeFlushClusters) {
        return api::kOk;
    }
    *sinceFlush = 0;
    CmsBPlusTable1* owner = m_runTable->ParentTable();
    status = owner->UpdateBoundTrees(ctx, nullptr, 3, nullptr);
    // This commit is made even if the tree update failed; of the two failures, the update's is the
    // one reported.
    const Result commit = ctx->Commit(false);
    if (status == api::kOk) {
        status = commit;
    }
    return status != api::kOk ? REFS_ERROR(ctx->Log(), status, kSource) : status;
}

// Brings the allocation to the clusters the new size needs, in steps that are each committed, and
// then sets the exact sizes. A failure part way keeps the steps already done. The optional valid
// length can only lower the current one.
Result CmsStream1::Resize(CmsTrCtx1* ctx, CFileReFsRecord1*, uint64_t size,
                          const uint64_t* validDataLength) {
    if (size > kRefs1VcnEnd - kRefs1ClusterSize) {
        return api::kErrInvalid;
    }
    Result status = InitializeEmptyStream(ctx);
    if (status != api::kOk) {
        return status;
    }
    constexpr uint64_t kBlocks = kRefs1BlocksPerCluster;
    // Clusters held: those of the file size, or more when an earlier growth
    // stopped part way and left its committed steps allocated.
    const uint64_t bySize = (m_sizes.FileSize + kRefs1ClusterSize - 1) / kRefs1ClusterSize;
    const uint64_t byAllocation = m_sizes.AllocatedSize / kRefs1ClusterSize;
    uint64_t have = std::max(bySize, byAllocation);
    const uint64_t want = (size + kRefs1ClusterSize - 1) / kRefs1ClusterSize;
    // A size change never raises the valid length: the bytes it adds read
    // as zeros, never as whatever the clusters held before.
    uint64_t valid = m_sizes.ValidDataLength;
    if (validDataLength != nullptr) {
        valid = std::min(valid, *validDataLength);
    }
    valid = std::min(valid, size);
    uint64_t sinceFlush = 0;
    // Each step has its own top-level action, so aborting one undoes only that step. AddAllocation
    // raises the allocated size but not the file size, so a growth that stops here leaves the file
    // as long as before, and the next call starts from the larger allocation.
    while (have < want) {
        const uint64_t step = std::min(want - have, kRefs1ResizeStepClusters);
        SmsTopLevelAction1 action{};
        ctx->BeginTopLevelAction(&action, false);
        status = AddAllocation(ctx, VRANGE{have * kBlocks, step * kBlocks});
        if (status != api::kOk) {
            // The failed step leaves nothing behind; those before it stay.
            ctx->AbortTopLevelAction(&action);
            return status;
        }
        status = ctx->CommitTopLevelAction(&action);
        if (status == api::kOk) {
            status = CommitStep(ctx, &sinceFlush, step);
        }
        if (status != api::kOk) {
            return status;
        }
        have += step;
    }
    // Clusters go from the end backwards, so what remains is always one stretch from the start.
    // DeleteAllocation lowers the file size with each step, so it does not point past the
    // allocation between commits.
    while (have > want) {
        const uint64_t step = std::min(have - want, kRefs1ResizeStepClusters);
        SmsTopLevelAction1 action{};
        ctx->BeginTopLevelAction(&action, false);
        status = DeleteAllocation(ctx, VRANGE{(have - step) * kBlocks, step * kBlocks});
        if (status != api::kOk) {
            ctx->AbortTopLevelAction(&action);
            return status;
        }
        status = ctx->CommitTopLevelAction(&action);
        if (status == api::kOk) {
            status = CommitStep(ctx, &sinceFlush, step);
        }
        if (status != api::kOk) {
            return status;
        }
        have -= step;
    }
    // Sets the exact byte size, which the steps know only in clusters. With 64 KiB clusters,
    // shrinking 200000 bytes to 100000 goes from 4 clusters to 2 and leaves a file size of 131072,
    // which becomes 100000 here. A change inside one cluster skips both loops and does only this.
    if (m_sizes.FileSize != size || m_sizes.ValidDataLength != valid) {
        SmsStreamSizes1 sizes = m_sizes;
        sizes.FileSize = size;
        sizes.ValidDataLength = valid;
        return SetSizes(ctx, sizes);
    }
    return api::kOk;
}

// Describes the row or hole at a position as a device offset and the length that follows it. With
// the allocate flag the file is first grown to cover the range, and the map says so. An empty
// request on an empty file without that flag succeeds with the map all zero.
Result CmsStream1::GetMapEx(CmsTrCtx1* ctx, CFileReFsRecord1* record, uint64_t position,
                            uint64_t length, uint32_t flags, MapInfo* map) {
    if (map == nullptr) {
        return api::kErrInvalid;
    }
    std::memset(map, 0, sizeof(*map));
    if (position > kRefs1VcnEnd || length > kRefs1VcnEnd - position) {
        return api::kErrInvalid;
    }
    if ((flags & kRefs1MapAllocate) != 0) {
        if (position + length > m_sizes.FileSize) {
            const Result status = Resize(ctx, record, position + length, nullptr);
            if (status != api::kOk) {
                return status;
            }
            map->flags |= kRefs1MapGrew;
        }
    } else if (length == 0 && m_sizes.FileSize == 0) {
        return api::kOk;
    }
    RANGE run{};
    uint64_t offset = 0;
    // Asking for the offset also turns joining off, so the map covers one row only and head is
    // measured from that row's start.
    const Result status = LookupAllocation(ctx, BlockOf(position), &run, &offset);
    if (status != api::kOk) {
        return status;
    }
    if (run.Length == 0) {
        return REFS_ERROR(ctx->Log(), api::kErrInvalid, kSource);
    }
    const uint64_t within = InBlock(position);
    if (run.Start == kRefs1HoleLcn) {
        // The framework's hole; the length saturates.
        map->deviceOffset = kMapHole;
        map->length = run.Length > (UINT64_MAX >> kRefs1BlockShift)
                          ? UINT64_MAX
                          : run.Length * kRefs1BlockSize - within;
    } else {
        // With 16 KiB blocks, a row {VCN 4, count 8, LCN 100} and position 98404 (block 6, offset
        // 100): the device offset is 102 * 16384 + 100 = 1671268, the length 6 * 16384 - 100 =
        // 98204 and head 2 * 16384 + 100 = 32868.
        map->deviceOffset = (run.Start << kRefs1BlockShift) | within;
        map->length = run.Length * kRefs1BlockSize - within;
    }
    map->allocatedSize = m_sizes.AllocatedSize;
    map->totalAllocatedSize = m_sizes.AllocatedSize;
    map->head = (offset << kRefs1BlockShift) | within;
    return api::kOk;
}

// Records checksums for data at a block-aligned position. Rows that already carry checksums are
// updated in place; a plain row is split so that the blocks touched get a checksummed row of their
// own. The blocks must be mapped, and streams without a checksum kind return at once.
Result CmsStream1::GenerateChecksum(CmsTrCtx1* ctx, uint64_t position, const void* data,
                                    uint64_t length) {
    const uint8_t kind = ChecksumKind();
    if (kind == kRefs1ChecksumNone || length == 0) {
        return api::kOk;
    }
    const SmsChecksumOps* ops = ChecksumOpsOf(kind);
    if (ops == nullptr || data == nullptr || InBlock(position) != 0 ||
        position > UINT64_MAX - length) {
        return api::kErrInvalid;
    }
    CFileSystemRefs1* volume = m_runTable->Container()->GetVolume();
    api::IBaseMemoryManager* mm = MemoryManager();
    CmsStreamRows1 rows(ctx, m_runTable, volume->GetPageCount());
    RunBuffer row(mm);
    RunBuffer piece(mm);
    const auto* bytes = static_cast<const uint8_t*>(data);
    uint64_t vcn = BlockOf(position);
    uint64_t left = length;
    while (left > 0) {
        Result status = rows.Whole(vcn, &row);
        if (status != api::kOk) {
            return status;
        }
        const SmsStreamRun1 head = *row.Run();
        uint64_t runVcn = 0;
        uint64_t runEnd = 0;
        if (Checksummed(head)) {
            // Changed in place (the update keeps the entry's old bytes for
            // the abort).
            const SmsChecksumOps* own = nullptr;
            // The operations come from the row's own blob, not from the stream's kind, so the
            // entries are written in the form the row already has.
            if (ChecksumOpsOfBlob(&row.Run()->Blob, row.Length() - 24, &own) != api::kOk) {
                return REFS_ERROR(ctx->Log(), api::kErrInconsistent, kSource);
            }
            runVcn = head.Vcn;
            runEnd = head.Vcn + head.Count;
            const uint64_t n = std::min(left, (runEnd - vcn) * kRefs1BlockSize);
            // The third argument is the block's index within the run, so only the entries of the
            // blocks given change.
            status = own->GenerateChecksum(bytes, n, vcn - runVcn, &row.Run()->Blob);
            if (status == api::kOk) {
                const CmsRow update = RunRow(row.Run(), row.Length());
                status = m_runTable->UpdateInIndex(ctx, &update);
            }
            if (status != api::kOk) {
                return status;
            }
            bytes += n;
            left -= n;
            vcn = runEnd;
            continue;
        }
        const uint64_t rowEnd = head.Vcn + head.Count;
        const uint64_t touched = (left + kRefs1BlockSize - 1) / kRefs1BlockSize;
        // The new row ends at the old row's end, at the limit for checksummed rows or at the last
        // block touched, whichever comes first. The limit can make one plain row take several
        // laps, each splitting the rest that the lap before inserted.
        const uint64_t count = std::min({rowEnd - vcn, kRefs1RunMaxChecksummedBlocks, touched});
        // The old row goes first, because one of the new rows starts at its VCN. Writing 5 blocks
        // at VCN 10 into {VCN 0, count 100, LCN 500} leaves {0, 10, 500} and {15, 85, 515} as
        // plain rows and {10, 5, 510} with checksums, if the limit allows 5 blocks.
        status = rows.Delete(head);
        if (status == api::kOk && head.Vcn < vcn) {
            SmsStreamRun1 before = PlainRun(head.Vcn, vcn - head.Vcn, head.Lcn);
            status = rows.Insert(&before, sizeof(before), 100);
        }
        if (status == api::kOk && vcn + count < rowEnd) {
            SmsStreamRun1 after =
                PlainRun(vcn + count, rowEnd - (vcn + count), head.Lcn + (vcn + count - head.Vcn));
            status = rows.Insert(&after, sizeof(after), 100);
        }
        SmsChecksumBlob blob{};
        ops->InitChecksumBlob(count * kRefs1BlockSize, &blob);
        if (status == api::kOk) {
            status = piece.Reserve(uint32_t(sizeof(SmsStreamRun1) + blob.ChecksumLength));
        }
        // The last block may be only partly covered by the data, so n can be less than the blocks
        // of the row.
        const uint64_t n = std::min(left, count * kRefs1BlockSize);
        if (status == api::kOk) {
            SmsStreamRun1* run = piece.Run();
            run->Vcn = vcn;
            run->Count = count;
            run->Lcn = head.Lcn + (vcn - head.Vcn);
            run->Blob = blob;
            run->Blob.Reserved |= kRefs1RunChecksummed;
            if (kind == kRefs1ChecksumCrc64) {
                // This pass runs over all blocks of the row and has to come before the one with
                // the data, since both write to the same blob from block 0.
                status = ops->GenerateChecksum(nullptr, count * kRefs1BlockSize, 0, &run->Blob);
            }
            if (status == api::kOk) {
                status = ops->GenerateChecksum(bytes, n, 0, &run->Blob);
            }
        }
        if (status == api::kOk) {
            // The flag is set for this one insert only; the plain pieces above go in without it.
            ContextFlags insert(ctx, kRefs1CtxChecksumInsert);
            status = rows.Insert(piece.Run(), piece.Length(), 100);
        }
        if (status != api::kOk) {
            return status;
        }
        bytes += n;
        left -= n;
        vcn += count;
    }
    return api::kOk;
}

}  // namespace VOZD
