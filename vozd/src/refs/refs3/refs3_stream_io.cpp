// Streams: raw transfers, read, write, fill, the file map and the sizes.
#include <algorithm>
#include <cstring>

#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/refs3_record.h"
#include "vozd/src/refs/refs3/refs3_stream.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"

namespace VOZD {

namespace {

// Moves bytes between callers and the clusters of a stream, and keeps the valid data length and
// the checksums in step with them. Stored bytes go through ReadWriteRaw, which looks up one run at
// a time and hands each backed, valid piece to Transfer. Write grows the file, zeroes the gap
// above the valid data, writes, then sums the pieces, and each step relies on the sizes and runs
// the one before has left. GetMapEx reports where a range lies on the device instead of moving
// data, and RefsWriteFileSizes stores changed sizes.
constexpr const char* kSource = "fsrefs";
// The largest device transfer of one call.
constexpr uint64_t kTransferPiece = uint64_t{1} << 30;
// ZeroPieces cuts a length at or above this into pieces of kRefs3ZeroPiece; a shorter one goes
// down in a single call.
constexpr uint64_t kFourGiB = uint64_t{4} << 30;
// Flags of the validation before a write over an unwritten range: copy
// shared ranges first, then look up passing unbacked runs, then persist the
// reserved allocation as valid.
constexpr uint32_t kPrecowFlags = 24;
constexpr uint8_t kRelookupFlags = 18;
constexpr uint32_t kPersistFlags = 72;
// The file-attribute bit of a sparse file.
constexpr uint32_t kSparseAttribute = 0x200;

api::IBaseLog* LogOf(const CFileSystemRefs* volume) {
    return volume != nullptr ? volume->GetLog() : nullptr;
}

// Zeros to write from, made on first need: not every device takes a null
// buffer as a zero fill.
class ZeroBuffer {
public:
    explicit ZeroBuffer(api::IBaseMemoryManager* mm) : m_mm(mm) {}
    ~ZeroBuffer() { m_mm->Free(m_bytes); }
    ZeroBuffer(const ZeroBuffer&) = delete;
    ZeroBuffer& operator=(const ZeroBuffer&) = delete;
    const uint8_t* Get() {
        if (m_bytes == nullptr) {
            m_bytes = static_cast<uint8_t*>(m_mm->Malloc(kZeroBytes, api::kMallocZero));
        }
        return m_bytes;
    }
    // Also the largest piece Transfer writes from this buffer: zeroing 5 MiB takes five device
    // calls out of the same 1 MiB.
    static constexpr uint64_t kZeroBytes = uint64_t{1} << 20;

private:
    // Borrowed, and must outlive the buffer, since the destructor frees through it.
    api::IBaseMemoryManager* m_mm;
    uint8_t* m_bytes = nullptr;
};

// Whole clusters read at a time to check a read against its checksums.
constexpr uint64_t kCheckedPiece = uint64_t{1} << 20;

// Reads `length` stored bytes at `offset` of an integrity stream: the whole
// clusters they lie in are read and verified against the runs' checksums
// first, so that damaged data is never handed out (kNtChecksumError).
Result ReadChecked(CmsStream* stream, CmsTrCtx* ctx, uint8_t shift, uint64_t offset, uint8_t* bytes,
                   uint64_t length) {
    if (ctx == nullptr) {
        return api::kNtInvalidParameter;
    }
    // Widens the range to whole clusters. With 4096-byte clusters, offset 5000 and length 100 give
    // from 4096 and to 8192.
    const uint64_t mask = (uint64_t{1} << shift) - 1;
    const uint64_t from = offset & ~mask;
    const uint64_t to = (offset + length + mask) & ~mask;
    // A cluster larger than the usual piece is still read whole. Both sizes are powers of two, so
    // a piece stays a multiple of the cluster and each check starts on a cluster boundary.
    const uint64_t piece = std::max(kCheckedPiece, mask + 1);
    api::IBaseMemoryManager* mm = ctx->MemoryManager();
    auto* whole = static_cast<uint8_t*>(mm->Malloc(size_t(std::min(piece, to - from)), 0));
    if (whole == nullptr) {
        return api::kErrNoMemory;
    }
    Result status = api::kOk;
    for (uint64_t at = from; status == api::kOk && at < to; at += piece) {
        const uint64_t part = std::min(piece, to - at);
        status = stream->ReadWriteRaw(ctx, at, whole, size_t(part), false);
        if (status == api::kOk) {
            status = stream->VerifyOrRepairFromChecksum(ctx, at, whole, uint32_t(part), 0);
        }
        if (status == api::kOk) {
            // Only the asked bytes leave the scratch buffer. For offset 5000 and length 100 in the
            // cluster at 4096, 100 bytes are copied from position 904 of `whole` to the start of
            // `bytes`.
            const uint64_t copyFrom = std::max(at, offset);
            const uint64_t copyTo = std::min(at + part, offset + length);
            std::memcpy(bytes + (copyFrom - offset), whole + (copyFrom - at),
                        size_t(copyTo - copyFrom));
        }
    }
    mm->Free(whole);
    return status;
}

}  // namespace

// Moves one run's contiguous bytes in pieces whose length fits the 32-bit count of the device
// call. A null buffer means zeros and is meant for writes: on a read the device data would land in
// the shared zero buffer, which is why ReadWriteRaw refuses that combination.
Result CmsStream::Transfer(uint64_t device, uint64_t length, uint8_t* buffer, bool write,
                           void* zeroBuffer) {
    auto* zeros = static_cast<ZeroBuffer*>(zeroBuffer);
    for (uint64_t done = 0; done < length;) {
        uint64_t part = std::min(length - done, kTransferPiece);
        void* from = buffer != nullptr ? buffer + done : nullptr;
        if (from == nullptr) {
            // The zero buffer is far shorter than a normal transfer piece, so the part shrinks to
            // it and the loop writes the same zeros again.
            part = std::min(part, ZeroBuffer::kZeroBytes);
            from = const_cast<uint8_t*>(zeros->Get());
            if (from == nullptr) {
                return REFS_ERROR(LogOf(m_volume), api::kErrNoMemory, kSource);
            }
        }
        uint64_t position = device + done;
        const Result status = m_volume->ReadWriteBytes(position, uint32_t(part), from,
                                                       write ? RwCmdWrite : RwCmdRead);
        if (status != api::kOk) {
            return REFS_ERROR(LogOf(m_volume), status, kSource);
        }
        done += part;
    }
    return api::kOk;
}

// Makes `count` clusters from `cluster` ready for data that the caller will put on the device
// itself: shared ranges are copied first, then the reserved allocation is persisted as valid.
// GetMapEx calls it when a mapping for allocation meets a range that is not valid yet.
Result CmsStream::ValidateForWrite(CmsTrCtx* ctx, uint64_t cluster, uint64_t count) {
    RANGE range{cluster, count};
    bool reallocated = false;
    bool partial = false;
    Result status = PrecowSharedRanges(ctx, &range, kPrecowFlags, &reallocated, &partial);
    if (status != api::kOk) {
        return REFS_ERROR(LogOf(m_volume), status, kSource);
    }
    AllocationState state{};
    status = MsLookupAllocation(ctx, cluster, kRelookupFlags, &state);
    if (status != api::kOk) {
        return REFS_ERROR(LogOf(m_volume), status, kSource);
    }
    const uint64_t end = cluster + count;
    for (uint64_t at = cluster; at < end;) {
        // The run length in SRANGE is 32 bits wide, so a long range is persisted piece by piece.
        const uint64_t piece = std::min(end - at, kRefs3PersistPieceClusters);
        SRANGE part{at, uint32_t(piece)};
        uint64_t added = 0;
        status = PersistReserveAllocationAndGenerateChecksum(ctx, &part, kPersistFlags, &added,
                                                             at << m_volume->GetClusterShift(),
                                                             nullptr, nullptr, 0);
        if (status != api::kOk) {
            return REFS_ERROR(LogOf(m_volume), status, kSource);
        }
        at += piece;
    }
    // The caches may still describe the runs as they were before the copy and the persist, so they
    // are dropped before the caller looks up again.
    InvalidateLookupCaches(ctx);
    return api::kOk;
}

// Moves bytes without looking at the file size or at checksums; Read and Write deal with those.
// Each round looks up the run under the current cluster and handles as much of the request as that
// run covers. A null buffer on a write stands for zeros and leaves holes and unwritten runs as
// they are.
Result CmsStream::ReadWriteRaw(CmsTrCtx* ctx, const uint64_t& offset, void* buffer, size_t length,
                               bool write) {
    if (ctx == nullptr || m_volume == nullptr || m_table == nullptr) {
        return api::kNtInvalidParameter;
    }
    if (length == 0) {
        return api::kOk;
    }
    // A sum below the offset means that the 64-bit end wrapped round, which would defeat the
    // comparison with the valid data length at the end.
    if (offset + length < offset) {
        return REFS_ERROR(LogOf(m_volume), api::kErrInvalid, kSource);
    }
    if (!write && buffer == nullptr) {
        return api::kNtInvalidParameter;
    }
    const uint8_t shift = m_volume->GetClusterShift();
    const uint64_t mask = (uint64_t{1} << shift) - 1;
    uint64_t cluster = offset >> shift;
    uint64_t inCluster = offset & mask;
    uint64_t remaining = length;
    auto* at = static_cast<uint8_t*>(buffer);
    // Clusters below this one were prepared for the write: shared or
    // checksummed clusters copied, unwritten ones made valid. A piece still
    // not valid after that is a failure, never a silent skip.
    uint64_t prepared = cluster;
    ZeroBuffer zeros(m_pMM);
    while (remaining != 0) {
        AllocationState state{};
        Result status = MsLookupAllocation(ctx, cluster, kRefs3LookupPinRead, &state);
        if (status != api::kOk) {
            return REFS_ERROR(LogOf(m_volume), status, kSource);
        }
        // A run of no clusters would give a piece of zero bytes, and the loop would never end.
        if (state.Count == 0) {
            return REFS_ERROR(LogOf(m_volume), api::kErrInvalid, kSource);
        }
        // With 4096-byte clusters, offset 5000 and length 10000, the walk starts in cluster 1 at
        // byte 904 and needs 3 clusters. If the run covers 2 of them, the piece is 8192 - 904 =
        // 7288 bytes, and the next round starts at byte 0 of cluster 3 with 2712 left.
        const uint64_t needed = ((inCluster + remaining + mask) >> shift);
        const uint64_t clusters = std::min(state.Count, needed);
        const uint64_t piece = std::min((clusters << shift) - inCluster, remaining);
        const bool real = state.RealCluster != kRefs3HoleCluster;
        const bool valid = state.Valid != 0 && real;
        // `prepared` stops a second preparation of the same clusters: after the `continue` below,
        // the new lookup goes straight on to the transfer.
        bool prepare = write && cluster >= prepared && (valid || at != nullptr);
        if (prepare && valid) {
            // A written piece is written in place unless another owner
            // shares its clusters.
            bool shared = false;
            // A stream marked as wholly unshared is spared the lookup of owners for each piece.
            if ((m_flags & kRefs3StreamAllUnshared) == 0) {
                const RANGE range{cluster, clusters};
                status = MsIsRangeShared(ctx, &range, &shared);
                if (status != api::kOk) {
                    return REFS_ERROR(LogOf(m_volume), status, kSource);
                }
            }
            prepare = shared;
        }
        if (prepare) {
            // Zeros over a hole or an unwritten piece need nothing: it
            // reads as zeros already. A shared or unwritten piece is
            // prepared first and looked up again (the runs may change).
            status = PrepareRangeForWrite(ctx, cluster << shift, clusters << shift);
            if (status != api::kOk) {
                return REFS_ERROR(LogOf(m_volume), status, kSource);
            }
            // Nothing has been transferred yet, so the position stays and the same cluster is
            // looked up again; its run may now be shorter or lie elsewhere.
            prepared = cluster + clusters;
            continue;
        }
        if (valid) {
            const uint64_t device = (state.RealCluster << shift) + inCluster;
            status = Transfer(device, piece, at, write, &zeros);
            if (status != api::kOk) {
                return REFS_ERROR(LogOf(m_volume), status, kSource);
            }
        } else if (!write) {
            // Holes and unwritten runs read as zeros. The buffer cannot be null here, because a
            // read without one was refused at the start.
            std::memset(at, 0, piece);
        } else if (at != nullptr) {
            return REFS_ERROR(LogOf(m_volume), api::kNtUnsuccessful, kSource);
        }
        remaining -= piece;
        // A null buffer has to stay null, as it is the mark of a zero write in the later rounds
        // too.
        if (at != nullptr) {
            at += piece;
        }
        const uint64_t advanced = inCluster + piece;
        cluster += advanced >> shift;
        inCluster = advanced & mask;
    }
    // The valid data length only grows here, and only after all pieces went through. Moving it
    // earlier would let a failed write expose clusters whose data never arrived.
    if (write && offset + length > m_sizes.ValidDataLength) {
        SmsStreamSizes sizes = m_sizes;
        sizes.ValidDataLength = offset + length;
        const Result status = WriteSizes(ctx, sizes);
        if (status != api::kOk) {
            return status;
        }
    }
    return api::kOk;
}

// Clips the request to the file size, reads the part below the valid data length and fills the
// rest with zeros, so that old device contents above the valid data are not shown. `done` counts
// the zeros as well and stays 0 on failure, even if part of the buffer was filled.
Result CmsStream::Read(CmsTrCtx* ctx, CFileReFsRecord*, const uint64_t& offset, void* buffer,
                       size_t length, size_t* done) {
    if (done == nullptr || (buffer == nullptr && length != 0)) {
        return api::kNtInvalidParameter;
    }
    *done = 0;
    // Reading at or beyond the end of the file succeeds with 0 bytes done.
    if (offset >= m_sizes.FileSize || length == 0) {
        return api::kOk;
    }
    const uint64_t n = std::min<uint64_t>(m_sizes.FileSize - offset, length);
    auto* bytes = static_cast<uint8_t*>(buffer);
    if (offset < m_sizes.ValidDataLength) {
        // The full 64-bit distance: the valid data length may lie more than
        // 4 GiB above the offset.
        const uint64_t stored = std::min(n, m_sizes.ValidDataLength - offset);
        // With a file size of 10000, a valid data length of 6000, offset 5000 and length 8000, n
        // is 5000: 1000 bytes are read here and 4000 are zeroed below.
        const Result status =
            ChecksumKind() != kRefs3ChecksumNone
                ? ReadChecked(this, ctx, m_volume->GetClusterShift(), offset, bytes, stored)
                : ReadWriteRaw(ctx, offset, bytes, size_t(stored), false);
        if (status != api::kOk) {
            return status;
        }
        std::memset(bytes + stored, 0, size_t(n - stored));
    } else {
        std::memset(bytes, 0, size_t(n));
    }
    *done = size_t(n);
    return api::kOk;
}

// Brings the checksums up to date for bytes that are already on the device, so it has to follow
// the raw write. It walks the range run by run, since one write may cross valid runs, holes and
// unwritten runs.
Result CmsStream::ChecksumWrittenPieces(CmsTrCtx* ctx, uint64_t offset, uint64_t length) {
    if (ChecksumKind() == kRefs3ChecksumNone || length == 0) {
        return api::kOk;
    }
    const uint8_t shift = m_volume->GetClusterShift();
    const uint64_t end = offset + length;
    for (uint64_t at = offset; at < end;) {
        AllocationState state{};
        Result status = LookupAllocation(ctx, at >> shift, false, &state);
        if (status != api::kOk) {
            return REFS_ERROR(LogOf(m_volume), status, kSource);
        }
        // The end of the run in bytes. With 4096-byte clusters, at 5000 and a run covering 2
        // clusters from there, it is 12288, so the part is 7288 bytes if the range reaches that
        // far.
        const uint64_t pieceEnd = ((at >> shift) + state.Count) << shift;
        const uint64_t part = std::min(end, pieceEnd) - at;
        if (part == 0) {
            return REFS_ERROR(LogOf(m_volume), api::kErrInvalid, kSource);
        }
        // Holes and unwritten pieces have no data to sum (and must stay
        // unwritten).
        if (state.Valid != 0 && state.RealCluster != kRefs3HoleCluster) {
            status = ChecksumWrittenRange(ctx, at, part);
            if (status != api::kOk) {
                return REFS_ERROR(LogOf(m_volume), status, kSource);
            }
        }
        at += part;
    }
    return api::kOk;
}

// Writes zeros by passing a null buffer down, and sums each piece before the next begins. The file
// size is not looked at here.
Result CmsStream::ZeroPieces(CmsTrCtx* ctx, uint64_t offset, uint64_t length) {
    while (length != 0) {
        const uint64_t piece = length >= kFourGiB ? kRefs3ZeroPiece : length;
        Result status = ReadWriteRaw(ctx, offset, nullptr, size_t(piece), true);
        if (status == api::kOk) {
            status = ChecksumWrittenPieces(ctx, offset, piece);
        }
        if (status != api::kOk) {
            return status;
        }
        offset += piece;
        length -= piece;
    }
    return api::kOk;
}

// Writes at most `length` bytes and may do less: when Resize settles on a smaller size than asked
// for, the data is cut to it and `done` holds the shorter count. Callers such as Fill therefore go
// on from `done` and not from what they asked for.
Result CmsStream::Write(CmsTrCtx* ctx, CFileReFsRecord* record, const uint64_t& offset,
                        const void* buffer, size_t length, size_t* done) {
    if (done == nullptr || ctx == nullptr || (buffer == nullptr && length != 0)) {
        return api::kNtInvalidParameter;
    }
    *done = 0;
    if (length == 0) {
        return api::kOk;
    }
    if (offset + length < offset) {
        return REFS_ERROR(LogOf(m_volume), api::kErrInvalid, kSource);
    }
    uint64_t len = length;
    const uint64_t end = offset + len;
    if (end > m_sizes.FileSize) {
        Result status = Resize(ctx, record, end, nullptr);
        if (status != api::kOk) {
            return status;
        }
        // The record carries its own copy of the sizes, which must follow the stream before the
        // standard information is written out.
        if (record != nullptr) {
            record->Size = m_sizes.FileSize;
            record->AllocatedSize = m_sizes.AllocatedSize;
            status = record->RefsUpdateStandardInformation(ctx);
            if (status != api::kOk) {
                return status;
            }
        }
        if (m_sizes.FileSize < offset) {
            return REFS_ERROR(LogOf(m_volume), api::kErrInvalid, kSource);
        }
        // The file ends exactly at the offset, so there is no room for even one byte. This is
        // reported as a limit, apart from the case above where the file is shorter still.
        if (m_sizes.FileSize == offset) {
            return REFS_ERROR(LogOf(m_volume), api::kErrFormatLimit, kSource);
        }
        // Writing 3000 bytes at 8000 when the file could only grow to 10000 leaves 2000 to write.
        len = std::min(len, m_sizes.FileSize - offset);
    }
    if (offset > m_sizes.ValidDataLength) {
        const uint64_t old = m_sizes.ValidDataLength;
        // Held at the offset while the gap is zeroed: the pieces below it
        // write no sizes.
        m_sizes.ValidDataLength = offset;
        const Result status = ZeroPieces(ctx, old, offset - old);
        if (status != api::kOk) {
            // The gap is not fully zeroed, so the old limit comes back and reads above it go on
            // returning zeros.
            m_sizes.ValidDataLength = old;
            return status;
        }
    }
    Result status = ReadWriteRaw(ctx, offset, const_cast<void*>(buffer), size_t(len), true);
    if (status == api::kOk) {
        status = ChecksumWrittenPieces(ctx, offset, len);
    }
    if (status != api::kOk) {
        return status;
    }
    *done = size_t(len);
    return api::kOk;
}

// Repeats one byte over a range. Zero goes down without a buffer; other values are written from a
// buffer of at most `chunk` bytes, or one cluster if `chunk` is 0, through Write, which also grows
// the file.
Result CmsStream::Fill(CmsTrCtx* ctx, CFileReFsRecord* record, uint64_t offset, uint64_t length,
                       int byte, size_t chunk) {
    if (ctx == nullptr || m_volume == nullptr) {
        return api::kNtInvalidParameter;
    }
    if (length == 0) {
        return api::kOk;
    }
    if (offset + length < offset) {
        return REFS_ERROR(LogOf(m_volume), api::kErrInvalid, kSource);
    }
    if ((byte & 0xFF) == 0) {
        return ZeroPieces(ctx, offset, length);
    }
    if (chunk == 0) {
        chunk = m_volume->GetClusterSize();
    }
    const size_t bufferLength = size_t(std::min<uint64_t>(length, chunk));
    auto* fill = static_cast<uint8_t*>(m_pMM->Malloc(bufferLength, 0));
    if (fill == nullptr) {
        return REFS_ERROR(LogOf(m_volume), api::kErrNoMemory, kSource);
    }
    std::memset(fill, byte & 0xFF, bufferLength);
    Result status = api::kOk;
    uint64_t at = offset;
    const uint64_t end = offset + length;
    while (at < end) {
        // The first piece ends at the next multiple of the buffer length.
        uint64_t piece = bufferLength - (at % bufferLength);
        // With a buffer of 4096 bytes, offset 5000 and length 10000, the pieces are 3192, 4096 and
        // 2712 bytes. After the first one the writes start on buffer-sized boundaries.
        piece = std::min(piece, end - at);
        size_t written = 0;
        status = Write(ctx, record, at, fill, size_t(piece), &written);
        if (status != api::kOk) {
            break;
        }
        // Success without progress would repeat the same piece for ever.
        if (written == 0) {
            status = REFS_ERROR(LogOf(m_volume), api::kErrInvalid, kSource);
            break;
        }
        at += written;
    }
    m_pMM->Free(fill);
    return status;
}

// Describes just the run that holds `offset`, even if `length` reaches further; the caller
// compares the returned length and asks again for the rest. With kRefs3MapAllocate the file is
// grown and the whole asked range made valid first, so that the caller can write to the device
// position it gets.
Result CmsStream::GetMapEx(CmsTrCtx* ctx, CFileReFsRecord* record, const uint64_t& offset,
                           const uint64_t& length, uint32_t flags, MapInfo* map) {
    if (map == nullptr || ctx == nullptr || m_volume == nullptr) {
        return api::kNtInvalidParameter;
    }
    *map = MapInfo{};
    const uint8_t shift = m_volume->GetClusterShift();
    if (length != 0 && offset + length < offset) {
        return REFS_ERROR(LogOf(m_volume), api::kErrInvalid, kSource);
    }
    const bool allocate = (flags & kRefs3MapAllocate) != 0;
    const uint64_t end = offset + length;
    if (allocate && end > m_sizes.FileSize) {
        const Result status = Resize(ctx, record, end, nullptr);
        if (status != api::kOk) {
            return status;
        }
        map->flags |= kRefs3MapSizeChanged;
    } else if (!allocate && m_sizes.FileSize == 0 && length == 0) {
        return api::kOk;
    }
    const uint64_t first = offset >> shift;
    // The last byte decides, not the end: offset 4096 with length 4096 ends at 8192 but touches
    // cluster 1 alone.
    const uint64_t last = length != 0 ? (end - 1) >> shift : first;
    AllocationState state{};
    Result status = MsLookupAllocation(ctx, first, kRefs3LookupPinRead, &state);
    if (status != api::kOk) {
        return status;
    }
    if (state.Count == 0) {
        return REFS_ERROR(LogOf(m_volume), api::kErrInvalid, kSource);
    }
    bool valid = state.Valid != 0;
    if (allocate) {
        // There is neither a run nor an unbacked reservation under the offset, so there is nothing
        // that could be made valid.
        if (state.RealCluster == kRefs3HoleCluster && state.Unbacked == 0 && state.Run == nullptr) {
            return REFS_ERROR(LogOf(m_volume), api::kErrNotSupported, kSource);
        }
        if (!valid) {
            status = ValidateForWrite(ctx, first, last - first + 1);
            if (status != api::kOk) {
                return status;
            }
            // The clusters may have moved during the validation, and the device position must come
            // from the run as it is now.
            status = MsLookupAllocation(ctx, first, kRefs3LookupPinRead, &state);
            if (status != api::kOk) {
                return status;
            }
            valid = true;
        }
    }
    // All ones in the device offset mark a hole. The size fields keep their zeros in that case.
    if (state.RealCluster == kRefs3HoleCluster) {
        map->deviceOffset = ~uint64_t{0};
        map->length = state.Count << shift;
        return api::kOk;
    }
    const uint64_t inCluster = offset & ((uint64_t{1} << shift) - 1);
    // With 4096-byte clusters, 904 bytes into a run at real cluster 100, the device offset is
    // 409600 + 904 = 410504; if 2 clusters are left, the length is 7288.
    map->deviceOffset = inCluster + (state.RealCluster << shift);
    map->length = (state.Count << shift) - inCluster;
    map->allocatedSize = m_sizes.AllocatedSize;
    map->totalAllocatedSize = m_sizes.AllocatedSize;
    map->head = inCluster + (state.Offset << shift);
    if (!valid) {
        map->flags |= kRefs3MapUnwritten;
    }
    return api::kOk;
}

// Collects the changes in a copy and writes them in one go. A null pointer leaves its size alone,
// and m_sizes is not touched directly here.
Result CmsStream::RefsWriteFileSizes(CmsTrCtx* ctx, CFileReFsRecord* record,
                                     const uint64_t* fileSize, const uint64_t* validDataLength,
                                     const uint64_t* allocatedSize,
                                     const uint64_t* allocatedBytes) {
    SmsStreamSizes sizes = m_sizes;
    if (fileSize != nullptr && *fileSize != sizes.FileSize) {
        sizes.FileSize = *fileSize;
        // A new valid data length is taken over only together with a file size that really
        // changes.
        if (validDataLength != nullptr) {
            sizes.ValidDataLength = *validDataLength;
        }
    }
    // Bytes above the file size are never valid: a later growth must read
    // zeros there, not what the stream held before it shrank.
    if (sizes.ValidDataLength > sizes.FileSize) {
        // Shrinking a file with 9000 valid bytes to 4000 lowers the valid length to 4000, so after
        // growing back to 10000 the bytes from 4000 on read as zeros.
        sizes.ValidDataLength = sizes.FileSize;
    }
    if (allocatedSize != nullptr && *allocatedSize != sizes.AllocatedSize) {
        sizes.AllocatedSize = *allocatedSize;
    }
    if (allocatedBytes != nullptr && record != nullptr &&
        (record->Attributes & kSparseAttribute) != 0 &&
        record->AllocatedAtOpen != sizes.AllocatedBytes) {
        sizes.AllocatedBytes = record->AllocatedAtOpen;
    }
    // Nothing differs, so the stream's stored sizes are not rewritten.
    if (sizes == m_sizes) {
        return api::kOk;
    }
    return WriteSizes(ctx, sizes);
}

}  // namespace VOZD
