// Superblocks: writing them for a new volume, choosing the newest valid copy
// at mount and repairing the others; choosing the newer checkpoint record.
#include "vozd/src/refs/refs3/refs3_superblock.h"

#include <cstring>

#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"

namespace VOZD {

namespace {

// Volume metadata is bootstrapped here in two steps: the superblock copies name two checkpoint
// locations, and the newer valid record found there fills the mount state. CreateSuperBlock writes
// what ReadSuperBlock later accepts, and ReadSuperBlock has to run before ReadLatestCheckpoint on
// a mount, since it supplies the locations. Both readers check a candidate completely before
// comparing sequence numbers, so a damaged copy cannot win by claiming a high number. The chosen
// checkpoint stays in m_checkpointRecord, while its restart data and extra references are copied
// into buffers owned by the file system object.
constexpr const char* kSource = "fsrefs";
// Options bit: the checkpoint record held no log restart data.
constexpr uint32_t kOptionNoRestartData = 0x20000000;
// The bytes a reference occupies in the record before its checksums.
constexpr uint32_t kReferenceHead = 40;

// Builds the value byte by byte, so the address needs no alignment and the host byte order does
// not matter. The caller must have checked that four bytes are readable.
uint32_t Le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint64_t Le64(const uint8_t* p) {
    return uint64_t(Le32(p)) | uint64_t(Le32(p + 4)) << 32;
}

uint16_t Le16(const uint8_t* p) {
    return uint16_t(p[0] | p[1] << 8);
}

// Rounds up to a multiple of 8: 40 stays 40, 41 becomes 48. Values within 7 of the 32-bit limit
// would wrap, so callers pass lengths already bounded by the record.
uint32_t RoundUp8(uint32_t value) {
    return (value + 7) & ~7u;
}

}  // namespace

// One copy sits near the start and two near the end: 1000 clusters give 998 and 997 for the last
// two. A volume too small for an end copy gets 0 in that slot instead of a wrapped subtraction.
void Refs3SuperBlockClusters(uint64_t clusterCount, uint64_t out[kRefs3SuperBlockCopies]) {
    out[0] = kRefs3SuperBlockCluster;
    out[1] = clusterCount >= 2 ? clusterCount - 2 : 0;
    out[2] = clusterCount >= 3 ? clusterCount - 3 : 0;
}

// Checks the offsets and lengths that ReadLatestCheckpoint later follows without testing them
// again. A new field that is used as an offset there needs its bound added here.
bool Refs3CheckpointRecordLayoutValid(const uint8_t* record, uint32_t length) {
    if (record == nullptr || length < kRefs3CheckpointReferenceListOffset) {
        return false;
    }
    const uint32_t count = Le32(record + kRefs3CheckpointReferenceCountOffset);
    if (count < kRefs3CheckpointMinReferences || count > length / 4) {
        return false;
    }
    // The offset list and everything after it lie beyond this point.
    const uint64_t floor = 0x98 + uint64_t{4} * count;
    // Must precede the loop, which reads the whole offset list. The sum is done in 64 bits so that
    // a large count cannot wrap past the test.
    if (uint64_t{kRefs3CheckpointReferenceListOffset} + uint64_t{4} * count > length) {
        return false;
    }
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t offset = Le32(record + kRefs3CheckpointReferenceListOffset + 4 * i);
        // Offsets must be 8-byte aligned and lie past the list: a count of 16 puts the floor at
        // 0x98 + 0x40 = 0xD8. The 40 head bytes have to fit before the checksum length at byte 36
        // of the reference may be read.
        if (offset < floor || (offset & 7) != 0 || uint64_t{offset} + kReferenceHead > length) {
            return false;
        }
        const uint32_t sums = Le32(record + offset + 36);
        // The checksums follow the head directly, so this bounds the full size that is copied when
        // extra references are saved.
        if (uint64_t{offset} + kReferenceHead + sums > length) {
            return false;
        }
    }
    const uint32_t dataOffset = Le32(record + kRefs3CheckpointRestartDataOffsetField);
    const uint32_t dataLength = Le32(record + kRefs3CheckpointRestartDataLengthField);
    // In 32 bits an offset of 0xFFFFFFF8 with a length of 16 would wrap to 8 and pass; the 64-bit
    // sum rejects it.
    if (uint64_t{dataOffset} + dataLength > length) {
        return false;
    }
    // Empty restart data may carry any offset inside the record, including 0. Non-empty data
    // therefore never has offset 0, which the reader relies on to tell present from absent.
    if (dataLength != 0 && dataOffset < floor) {
        return false;
    }
    return true;
}

// XORs the four little-endian words of the GUID. Words that cancel out, such as four equal ones,
// would give 0, and 1 is returned instead, so the result is never 0.
uint32_t CFileSystemRefs::CalculateVolumeSignature(const uint8_t guid[16]) {
    uint32_t value = 0;
    for (uint32_t i = 0; i < 4; ++i) {
        value ^= Le32(guid + 4 * i);
    }
    return value == 0 ? 1 : value;
}

// Clears both checkpoint locations first and writes the superblock copies afterwards, so no new
// superblock names a location still holding older data. The locations are recorded in the object
// only once all writes have succeeded.
Result CFileSystemRefs::CreateSuperBlock(CmsTrCtx* ctx, const uint8_t guid[16]) {
    const uint64_t n = m_clusterCount;
    const uint32_t perPage = m_clustersPerMetadataPage;
    // The minimum of 40 clusters keeps n - 36 from wrapping, a zero page size would divide by zero
    // below, and the cluster must hold the whole structure laid over the buffer.
    if (guid == nullptr || perPage == 0 || n < 40 || m_clusterSize < sizeof(SmsSuperBlock)) {
        return REFS_ERROR(m_pLog, api::kErrInvalid, kSource);
    }
    // The locations lie about 1% and 12% into the volume, rounded down to a metadata page
    // boundary. With 10036 clusters and 4 per page they are 136 and 1236.
    uint64_t first = (n - 36) / 100 + 36;
    uint64_t second = 12 * (n - 36) / 100 + 36;
    first -= first % perPage;
    second -= second % perPage;
    // On small volumes rounding can merge the two: with 4 clusters per page, 69 clusters give 36
    // twice and are refused, while 70 give 36 and 40. The upper limit keeps clear of the
    // superblock copies at the end.
    if (second <= first || second >= n - 3) {
        return REFS_ERROR(m_pLog, api::kErrInvalid, kSource);
    }
    auto* buffer = static_cast<uint8_t*>(m_pMM->Malloc(m_clusterSize, api::kMallocZero));
    if (buffer == nullptr) {
        return REFS_ERROR(m_pLog, api::kErrNoMemory, kSource);
    }
    std::memset(buffer, 0, m_clusterSize);
    Result status = api::kOk;
    for (const uint64_t cluster : {first, second}) {
        uint64_t offset = cluster << m_clusterShift;
        status = ReadWriteBytes(offset, m_clusterSize, buffer, RwCmdWrite);
        if (status != api::kOk) {
            m_pMM->Free(buffer);
            return REFS_ERROR(m_pLog, status, kSource);
        }
    }
    auto* block = reinterpret_cast<SmsSuperBlock*>(buffer);
    std::memcpy(block->VolumeGuid, guid, sizeof(block->VolumeGuid));
    // All copies start with the same sequence, so the first mount finds them in agreement and
    // repairs nothing.
    block->Sequence = 1;
    block->CheckpointListOffset = kRefs3SuperBlockCheckpointListOffset;
    block->CheckpointCount = kRefs3SuperBlockCheckpointCount;
    block->SelfReferenceOffset = kRefs3SuperBlockSelfOffset;
    block->SelfReferenceLength = kRefs3SuperBlockSelfLength;
    block->CheckpointClusters[0] = first;
    block->CheckpointClusters[1] = second;
    m_volumeSignature = CalculateVolumeSignature(guid);
    uint64_t copies[kRefs3SuperBlockCopies];
    Refs3SuperBlockClusters(n, copies);
    for (const uint64_t cluster : copies) {
        // The copies differ only in what depends on their own cluster, the header and the self
        // checksum. The record left by the previous copy is zeroed before the new checksum is
        // computed in the same buffer.
        const LcnTuple tuple = {{cluster, 0, 0, 0}};
        FormatPageHeader(&block->Header, tuple, kRefs3SignatureSuperBlock, nullptr);
        std::memset(block->SelfReference, 0, sizeof(block->SelfReference));
        status = ComputeOrVerifySelfChecksumBlock(ctx, buffer, m_clusterSize, tuple,
                                                  kRefs3SuperBlockSelfOffset,
                                                  kRefs3SuperBlockSelfLength, false);
        if (status == api::kOk) {
            uint64_t offset = cluster << m_clusterShift;
            status = ReadWriteBytes(offset, m_clusterSize, buffer, RwCmdWrite);
        }
        if (status != api::kOk) {
            m_pMM->Free(buffer);
            return REFS_ERROR(m_pLog, status, kSource);
        }
    }
    SetCheckpointLocation(0, first, 1);
    SetCheckpointLocation(1, second, 1);
    m_pMM->Free(buffer);
    return api::kOk;
}

// Reads the copies with two buffers, one holding the best so far and one for the next candidate.
// An unreadable or invalid copy is skipped, and the call fails as corrupt only when no copy is
// left.
Result CFileSystemRefs::ReadSuperBlock(CmsTrCtx* ctx) {
    const uint32_t size = m_clusterSize;
    uint8_t* buffers[2] = {};
    if (size >= sizeof(SmsSuperBlock)) {
        buffers[0] = static_cast<uint8_t*>(m_pMM->Malloc(size, api::kMallocZero));
        buffers[1] = static_cast<uint8_t*>(m_pMM->Malloc(size, api::kMallocZero));
        if (buffers[0] == nullptr || buffers[1] == nullptr) {
            m_pMM->Free(buffers[0]);
            m_pMM->Free(buffers[1]);
            return REFS_ERROR(m_pLog, api::kErrNoMemory, kSource);
        }
        std::memset(buffers[0], 0, size);
        std::memset(buffers[1], 0, size);
    }
    const uint64_t n = m_clusterCount;
    uint64_t copies[kRefs3SuperBlockCopies];
    Refs3SuperBlockClusters(n, copies);
    int32_t chosen = -1;
    uint8_t* image = buffers[0];
    uint32_t valid = 0;
    uint32_t agreeing = 0;
    // A cluster size the engine does not know leaves no copy valid.
    const bool geometry = m_clusterShift >= 8 && buffers[0] != nullptr && n > 3;
    for (uint32_t i = 0; geometry && i < kRefs3SuperBlockCopies; ++i) {
        // Once a copy is chosen, buffers[0] holds it and must not be read into; until then a
        // rejected image can simply be overwritten there.
        uint8_t* buffer = chosen < 0 ? buffers[0] : buffers[1];
        const uint64_t cluster = copies[i];
        const LcnTuple tuple = {{cluster, 0, 0, 0}};
        uint64_t offset = cluster << m_clusterShift;
        bool ok = ReadWriteBytes(offset, size, buffer, RwCmdRead) == api::kOk;
        const auto* block = reinterpret_cast<const SmsSuperBlock*>(buffer);
        ok = ok &&
             ComputeOrVerifySelfChecksumBlock(ctx, buffer, size, tuple, block->SelfReferenceOffset,
                                              block->SelfReferenceLength, true) == api::kOk;
        ok = ok && block->Header.Tuple == tuple && block->Header.Version != 0;
        const uint32_t listOffset = block->CheckpointListOffset;
        // The list holds two 8-byte locations, hence the 16 bytes that must fit in the cluster
        // before Le64 reads them.
        ok = ok && listOffset >= kRefs3SuperBlockCheckpointListOffset &&
             block->CheckpointCount == kRefs3SuperBlockCheckpointCount &&
             uint64_t{listOffset} + 16 <= size;
        if (ok) {
            for (uint32_t c = 0; c < 2; ++c) {
                const uint64_t location = Le64(buffer + listOffset + 8 * c);
                ok = ok && location >= kRefs3FirstCheckpointCluster && location <= n - 3;
            }
        }
        if (!ok) {
            std::memset(buffer, kRefs3InvalidFill, size);
            continue;
        }
        ++valid;
        if (chosen < 0) {
            chosen = int32_t(i);
            image = buffer;
            continue;
        }
        const auto* best = reinterpret_cast<const SmsSuperBlock*>(image);
        if (block->Sequence > best->Sequence) {
            // The newer copy becomes the chosen image; the other buffer is
            // free for the next read.
            chosen = int32_t(i);
            // Earlier matches were with the older image and no longer count.
            agreeing = 0;
            std::swap(buffers[0], buffers[1]);
            image = buffers[0];
        } else if (block->Sequence == best->Sequence) {
            // Agreement is judged by sequence alone, and on a tie the earlier copy stays chosen.
            ++agreeing;
        }
    }
    if (chosen < 0) {
        m_pMM->Free(buffers[0]);
        m_pMM->Free(buffers[1]);
        return REFS_ERROR(m_pLog, api::kNtDiskCorrupt, kSource);
    }
    auto* block = reinterpret_cast<SmsSuperBlock*>(image);
    m_volumeSignature = CalculateVolumeSignature(block->VolumeGuid);
    const uint32_t listOffset = block->CheckpointListOffset;
    // Taken out, like the self record's offset and length below, before the repair loop reuses
    // this image and rewrites its header and self record.
    const uint64_t locations[2] = {Le64(image + listOffset), Le64(image + listOffset + 8)};
    // Sequences 7, 7, 7 give valid 3 and agreeing 2, so nothing is written. Sequences 5, 6, 6
    // choose the second copy with agreeing 1, and both other copies are rewritten, including the
    // one that already matched.
    const bool allAgree = valid == kRefs3SuperBlockCopies && agreeing == kRefs3SuperBlockCopies - 1;
    if (!allAgree && !WritesForbidden()) {
        const uint32_t selfOffset = block->SelfReferenceOffset;
        const uint32_t selfLength = block->SelfReferenceLength;
        // Comparing the length with size - selfOffset, after selfOffset <= size is known, avoids a
        // sum that could wrap in 32 bits.
        const bool selfInside = selfLength >= kRefs3SelfRecordMinLength && selfOffset <= size &&
                                selfLength <= size - selfOffset;
        for (uint32_t i = 0; i < kRefs3SuperBlockCopies; ++i) {
            if (int32_t(i) == chosen) {
                continue;
            }
            const LcnTuple tuple = {{copies[i], 0, 0, 0}};
            // The mount has not read the checkpoint yet: its values are 0.
            FormatPageHeader(&block->Header, tuple, kRefs3SignatureSuperBlock, nullptr);
            Result status = api::kOk;
            if (selfInside) {
                std::memset(image + selfOffset, 0, selfLength);
                status = ComputeOrVerifySelfChecksumBlock(ctx, image, size, tuple, selfOffset,
                                                          selfLength, false);
            }
            uint64_t offset = copies[i] << m_clusterShift;
            if (status == api::kOk) {
                status = ReadWriteBytes(offset, size, image, RwCmdWrite);
            }
            // A copy that cannot be repaired does not stop the mount: the
            // chosen one is intact.
            if (status != api::kOk) {
                REFS_ERROR(m_pLog, status, kSource);
            }
        }
    }
    SetCheckpointLocation(0, locations[0], 1);
    SetCheckpointLocation(1, locations[1], 1);
    m_pMM->Free(buffers[0]);
    m_pMM->Free(buffers[1]);
    return api::kOk;
}

// Loads the newer valid record into m_checkpointRecord, whose buffer must hold m_metadataPageSize
// bytes, and then derives the mount state from it. A record that fails its checks is skipped, but
// a failed read at either location ends the call.
Result CFileSystemRefs::ReadLatestCheckpoint(CmsTrCtx* ctx) {
    if (m_checkpointRecord == nullptr || m_metadataPageSize == 0) {
        return REFS_ERROR(m_pLog, api::kNtInvalidParameter, kSource);
    }
    const uint32_t room = m_metadataPageSize;
    uint8_t* second = nullptr;
    int32_t chosen = -1;
    for (uint32_t index = 0; index < 2; ++index) {
        const uint64_t cluster = m_checkpointCluster[index];
        const uint32_t clusters = m_checkpointClusters[index];
        const uint64_t bytes = uint64_t{clusters} << m_clusterShift;
        // The location comes from the superblock: it must fit the record
        // buffer and the volume.
        if (clusters == 0 || bytes > room || cluster >= m_clusterCount ||
            clusters > m_clusterCount - cluster) {
            m_pMM->Free(second);
            return REFS_ERROR(m_pLog, api::kNtDiskCorrupt, kSource);
        }
        LcnTuple tuple = {{cluster, 0, 0, 0}};
        // For cluster 100, a one-cluster record is checked against 100, 0, 0, 0 and a larger one
        // against 100, 101, 102, 103.
        if (clusters >= 2) {
            tuple = {{cluster, cluster + 1, cluster + 2, cluster + 3}};
        }
        uint8_t* buffer = m_checkpointRecord;
        // The first valid record stays in the member buffer. The second buffer is allocated only
        // when there is something to compare, and a rejected first record is just overwritten.
        if (chosen >= 0) {
            if (second == nullptr) {
                second = static_cast<uint8_t*>(m_pMM->Malloc(room, api::kMallocZero));
                if (second == nullptr) {
                    return REFS_ERROR(m_pLog, api::kErrNoMemory, kSource);
                }
            }
            buffer = second;
        }
        const uint32_t length = uint32_t(bytes);
        uint64_t offset = cluster << m_clusterShift;
        const Result status = ReadWriteBytes(offset, length, buffer, RwCmdRead);
        if (status != api::kOk) {
            m_pMM->Free(second);
            return REFS_ERROR(m_pLog, status, kSource);
        }
        const uint32_t selfOffset = Le32(buffer + kRefs3CheckpointSelfOffsetField);
        const uint32_t selfLength = Le32(buffer + kRefs3CheckpointSelfLengthField);
        bool ok = selfLength >= kRefs3SelfRecordMinLength && selfOffset <= length &&
                  selfLength <= length - selfOffset;
        if (ok) {
            const uint8_t* blob = buffer + selfOffset + kRefs3SelfRecordBlobOffset;
            const uint32_t sums = Le32(blob + 4);
            // These lengths come from disk and are bounded before the checksum routine uses them.
            // If both are 0, end equals the blob offset and the record is refused.
            const uint64_t end = uint64_t{kRefs3SelfRecordBlobOffset} + blob[3] + sums;
            ok = end > kRefs3SelfRecordBlobOffset && end <= selfLength &&
                 sums <= kRefs3CheckpointMaxChecksumBytes;
        }
        ok = ok && ComputeOrVerifySelfChecksumBlock(ctx, buffer, length, tuple, selfOffset,
                                                    selfLength, true) == api::kOk;
        ok = ok && Refs3CheckpointRecordLayoutValid(buffer, length);
        if (!ok) {
            std::memset(buffer, kRefs3InvalidFill, length);
            continue;
        }
        if (chosen < 0) {
            chosen = int32_t(index);
        } else if (Le64(buffer + 0x10) > Le64(m_checkpointRecord + 0x10)) {
            std::memcpy(m_checkpointRecord, buffer, length);
            chosen = int32_t(index);
        }
    }
    m_pMM->Free(second);
    if (chosen < 0) {
        return REFS_ERROR(m_pLog, api::kNtDiskCorrupt, kSource);
    }
    const uint8_t* record = m_checkpointRecord;
    const uint32_t length = m_checkpointClusters[chosen] << m_clusterShift;
    // Selects the location that was not chosen: 0 gives 1 and 1 gives 0.
    m_nextCheckpointIndex = uint32_t(chosen) ^ 1;
    // An intact record with a nonzero reader version is reported as an unrecognized volume, not as
    // corruption, before the sequence, clock or log position is taken over.
    if (Le16(record + kRefs3CheckpointReaderVersionOffset) != 0) {
        return REFS_ERROR(m_pLog, api::kNtUnrecognizedVolume, kSource);
    }
    m_checkpointSequence = Le64(record + 0x10);
    m_restartClock = Le64(record + kRefs3CheckpointRestartClockOffset);
    m_oldestLsn = Le64(record + kRefs3CheckpointOldestLsnOffset);
    const uint32_t dataOffset = Le32(record + kRefs3CheckpointRestartDataOffsetField);
    const uint32_t dataLength = Le32(record + kRefs3CheckpointRestartDataLengthField);
    // Releases data from an earlier call and resets pointer and length together, so an early
    // return below leaves no stale pointer behind.
    m_pMM->Free(m_restartData);
    m_restartData = nullptr;
    m_restartDataLength = 0;
    // The offset, not the length, decides presence. A nonzero offset with length 0 counts as
    // present but empty: the pointer stays null and the option bit is cleared.
    if (dataOffset != 0) {
        if (dataLength != 0) {
            m_restartData = static_cast<uint8_t*>(m_pMM->Malloc(dataLength));
            if (m_restartData == nullptr) {
                return REFS_ERROR(m_pLog, api::kErrNoMemory, kSource);
            }
            std::memcpy(m_restartData, record + dataOffset, dataLength);
        }
        m_restartDataLength = dataLength;
        ClearVolumeOptions(kOptionNoRestartData);
    } else {
        SetVolumeOptions(kOptionNoRestartData);
    }
    m_pMM->Free(m_extraReferences);
    m_extraReferences = nullptr;
    m_extraReferenceBytes = 0;
    m_extraReferenceCount = 0;
    const uint32_t count = Le32(record + kRefs3CheckpointReferenceCountOffset);
    // References past the global ones are packed into one allocation, each starting on an 8-byte
    // boundary. This pass sums the sizes and the second one copies, so both must round in the same
    // way.
    if (count > kRefs3CheckpointGlobalReferences) {
        uint64_t total = 0;
        for (uint32_t i = kRefs3CheckpointGlobalReferences; i < count; ++i) {
            const uint32_t offset = Le32(record + kRefs3CheckpointReferenceListOffset + 4 * i);
            total += RoundUp8(kReferenceHead + Le32(record + offset + 36));
        }
        // Each reference lies inside the record (checked above), so the
        // total is bounded by count records' length.
        if (total > uint64_t{length} * 4) {
            return REFS_ERROR(m_pLog, api::kNtDiskCorrupt, kSource);
        }
        m_extraReferences = static_cast<uint8_t*>(m_pMM->Malloc(size_t(total), api::kMallocZero));
        if (m_extraReferences == nullptr) {
            return REFS_ERROR(m_pLog, api::kErrNoMemory, kSource);
        }
        std::memset(m_extraReferences, 0, size_t(total));
        uint32_t at = 0;
        for (uint32_t i = kRefs3CheckpointGlobalReferences; i < count; ++i) {
            const uint32_t offset = Le32(record + kRefs3CheckpointReferenceListOffset + 4 * i);
            const uint32_t bytes = kReferenceHead + Le32(record + offset + 36);
            std::memcpy(m_extraReferences + at, record + offset, bytes);
            at += RoundUp8(bytes);
        }
        // Set only after the copy is complete; on the error returns above, the count and size
        // remain 0 beside a null pointer.
        m_extraReferenceBytes = at;
        m_extraReferenceCount = count - kRefs3CheckpointGlobalReferences;
    }
    // Both locations then hold this checkpoint; a read-only start writes
    // nothing.
    if (!WritesForbidden()) {
        // Unlike a failed superblock repair, a failure here is returned to the caller, although
        // the state above has already been loaded.
        const Result status = RewriteCheckpointRecord(ctx);
        if (status != api::kOk) {
            return REFS_ERROR(m_pLog, status, kSource);
        }
    }
    return api::kOk;
}

}  // namespace VOZD
