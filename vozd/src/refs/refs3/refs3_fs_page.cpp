// The volume's metadata page layer: byte and page transfers, page headers,
// the page table, pinning with copy on write, and self-checksummed blocks.
#include <cstring>

#include "vozd/src/checksum.h"
#include "vozd/src/refs/refs3/refs3_fs.h"

namespace VOZD {

namespace {

constexpr const char* kSource = "fsrefs";
// What ReadWriteBytes reports for a command it does not know.
constexpr Result kLogBadCommand = 1;

// Bytes of the self-checksum families: CRC-32C per 4096 bytes, CRC-64 per
// chunk.
constexpr uint32_t kSmallChunk = 4096;
constexpr uint8_t kKindCrc32 = 1;
constexpr uint8_t kKindCrc64 = 2;
constexpr uint32_t kLargeSelfChunk = 65536;

void PutLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = uint8_t(v >> (8 * i));
    }
}
void PutLe64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) {
        p[i] = uint8_t(v >> (8 * i));
    }
}
uint32_t GetLe32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint64_t GetLe64(const uint8_t* p) {
    return uint64_t(GetLe32(p)) | uint64_t(GetLe32(p + 4)) << 32;
}

// The checksums of a block: one entry of `width` bytes per `chunk` bytes
// (the last chunk may be short), written to `out`.
void SumBlock(const uint8_t* block, uint32_t length, uint32_t chunk, uint8_t kind, uint8_t* out) {
    const uint32_t width = kind == kKindCrc32 ? 4 : 8;
    for (uint32_t at = 0, i = 0; at < length; at += chunk, ++i) {
        const uint32_t n = length - at < chunk ? length - at : chunk;
        if (kind == kKindCrc32) {
            PutLe32(out + i * width, uint32_t(DoCrc32(block + at, n)));
        } else {
            PutLe64(out + i * width, DoCrc64(block + at, n));
        }
    }
}

}  // namespace

Result CFileSystemRefs::ReadWriteBytes(uint64_t& offset, uint32_t length, void* buffer,
                                       uint32_t command) {
    if (command > RwCmdIgnore) {
        REFS_ERROR(m_pLog, kLogBadCommand, kSource);
        return api::kErrInvalid;
    }
    if (command == RwCmdRead && m_readMap != nullptr && length != 0) {
        const uint64_t first = offset >> m_clusterShift;
        const uint64_t last = offset + length - 1;
        const uint64_t end = last < offset ? ~uint64_t{0} : (last >> m_clusterShift) + 1;
        if (first >= m_clusterCount || end > m_clusterCount) {
            ++m_readsOutsideVolume;
        } else {
            for (uint64_t c = first; c < end; ++c) {
                m_readMap[c >> 3] |= uint8_t(1u << (c & 7));
            }
        }
    }
    if (command == RwCmdIgnore) {
        return api::kOk;
    }
    // Cluster numbers come from disk metadata and container translation:
    // nothing past the volume's last byte reaches the device.
    const uint64_t volumeBytes = GetVolumeBytes();
    if (offset > volumeBytes || length > volumeBytes - offset) {
        return REFS_ERROR(m_pLog, api::kErrInvalid, kSource);
    }
    if (command == RwCmdWrite && WritesSuppressed()) {
        return api::kOk;
    }
    if (m_pDevice == nullptr) {
        return REFS_ERROR(m_pLog, api::kNtVolumeDismounted, kSource);
    }
    Result status;
    if (command == RwCmdRead) {
        status = m_pDevice->ReadBytes(offset, buffer, length, 0);
    } else {
        status =
            m_pDevice->WriteBytes(offset, buffer, length, buffer == nullptr ? api::kRwZero : 0);
    }
    if (status != api::kOk) {
        return REFS_ERROR(m_pLog, status, kSource);
    }
    return api::kOk;
}

void CFileSystemRefs::FormatPageHeader(SmsPageHeader* header, const LcnTuple& tuple,
                                       uint32_t signature, const SmsBigIdentifier* objectId) const {
    std::memset(header, 0, sizeof(*header));
    header->Signature = signature;
    header->Version = kRefs3PageVersion;
    header->UpdateFailureCount = uint8_t(m_updateFailureCount > 255 ? 255 : m_updateFailureCount);
    header->VolumeSignature = m_volumeSignature;
    header->CheckpointSequence = m_checkpointSequence;
    header->TreeUpdateCount = m_treeUpdateCount;
    header->Tuple = tuple;
    if (objectId != nullptr) {
        header->ObjectIdLow = objectId->Low;
        header->ObjectIdHigh = objectId->High;
    }
}

Result CFileSystemRefs::ComputeOrVerifySelfChecksumBlock(CmsTrCtx*, uint8_t* block, uint32_t length,
                                                         const LcnTuple& tuple,
                                                         uint32_t recordOffset,
                                                         uint32_t recordLength, bool verify) {
    const uint8_t kind = m_clusterShift == 12 ? kKindCrc32 : kKindCrc64;
    const uint32_t chunk = kind == kKindCrc32 ? kSmallChunk : m_metadataChunkLength;
    const uint32_t width = kind == kKindCrc32 ? 4 : 8;
    const Result boundsStatus = verify ? api::kNtChecksumError : api::kNtInternalError;
    if (block == nullptr || chunk == 0 || recordLength < kRefs3SelfRecordMinLength ||
        recordOffset > length || recordLength > length - recordOffset) {
        return REFS_ERROR(m_pLog, boundsStatus, kSource);
    }
    uint8_t* record = block + recordOffset;
    uint8_t* blob = record + kRefs3SelfRecordBlobOffset;
    const uint32_t needed = uint32_t((uint64_t{length} + chunk - 1) / chunk) * width;
    uint32_t checksumOffset;
    uint32_t checksumLength;
    if (verify) {
        checksumOffset = blob[3];
        checksumLength = GetLe32(blob + 4);
        const uint64_t areaEnd =
            uint64_t{kRefs3SelfRecordBlobOffset} + checksumOffset + checksumLength;
        if (areaEnd > recordLength || areaEnd <= kRefs3SelfRecordBlobOffset || checksumOffset < 8) {
            return REFS_ERROR(m_pLog, api::kNtChecksumError, kSource);
        }
    } else {
        checksumOffset = 8;
        checksumLength = needed;
    }
    if (checksumLength > kRefs3SelfRecordMaxChecksumBytes) {
        return REFS_ERROR(m_pLog, api::kNtCrcError, kSource);
    }
    // The checksums a computation writes must stay inside the record.
    if (!verify &&
        uint64_t{kRefs3SelfRecordBlobOffset} + checksumOffset + checksumLength > recordLength) {
        return REFS_ERROR(m_pLog, boundsStatus, kSource);
    }
    // The blob header and checksums, kept aside while the record is zeroed.
    uint8_t saved[256 + kRefs3SelfRecordMaxChecksumBytes] = {};
    const uint32_t savedLength = verify ? checksumOffset + checksumLength : 8 + checksumLength;
    if (verify) {
        if (savedLength > sizeof(saved)) {
            return REFS_ERROR(m_pLog, api::kNtChecksumError, kSource);
        }
        std::memcpy(saved, blob, savedLength);
    } else {
        saved[2] = kind;
        saved[3] = uint8_t(checksumOffset);
        PutLe32(saved + 4, checksumLength);
    }
    const uint64_t entry0 = tuple.Lcn[0];
    std::memset(record, 0, recordLength);
    Result status = api::kOk;
    uint8_t sums[kRefs3SelfRecordMaxChecksumBytes] = {};
    if (needed > sizeof(sums)) {
        status = verify ? api::kNtChecksumError : api::kNtCrcError;
    } else {
        SumBlock(block, length, chunk, kind, sums);
        if (verify) {
            if (saved[2] != kind || checksumLength < needed ||
                std::memcmp(sums, saved + checksumOffset, needed) != 0) {
                status = api::kNtChecksumError;
            }
        } else {
            std::memcpy(saved + 8, sums, needed);
        }
    }
    PutLe64(record, entry0);
    std::memcpy(blob, saved, savedLength);
    if (status != api::kOk) {
        return REFS_ERROR(m_pLog, status, kSource);
    }
    return api::kOk;
}

bool CFileSystemRefs::ComputeOrVerifySelfChecksumBlock(CmsTrCtx*, const uint8_t* block,
                                                       uint32_t length, const LcnTuple& tuple,
                                                       LcnWithChecksum* record, bool verify) {
    if (block == nullptr || record == nullptr || length == 0 || length % kLargeSelfChunk != 0) {
        return false;
    }
    auto* out = reinterpret_cast<uint8_t*>(record);
    const uint32_t count = length / kLargeSelfChunk;
    uint8_t* sums = out + kRefs3SelfRecordBlobOffset + 8;
    if (verify) {
        for (uint32_t i = 0; i < count; ++i) {
            const uint64_t crc = DoCrc64(block + uint64_t{i} * kLargeSelfChunk, kLargeSelfChunk);
            if (GetLe64(sums + 8 * i) != crc) {
                return false;
            }
        }
        return true;
    }
    std::memset(out, 0, kRefs3SelfRecordBlobOffset + 8 + size_t{count} * 8);
    PutLe64(out, tuple.Lcn[0]);
    out[kRefs3SelfRecordBlobOffset + 2] = kKindCrc64;
    out[kRefs3SelfRecordBlobOffset + 3] = 8;
    PutLe32(out + kRefs3SelfRecordBlobOffset + 4, count * 8);
    for (uint32_t i = 0; i < count; ++i) {
        PutLe64(sums + 8 * i, DoCrc64(block + uint64_t{i} * kLargeSelfChunk, kLargeSelfChunk));
    }
    return true;
}

Result CFileSystemRefs::ReadAndRepairSelfChecksumBlock(CmsTrCtx* ctx, const LcnTuple& tuple,
                                                       uint32_t clusters, uint8_t* buffer,
                                                       Refs3SelfCheckFn check, Refs3SelfCompareFn,
                                                       bool* valid) {
    if (valid != nullptr) {
        *valid = false;
    }
    const uint64_t bytes = uint64_t{clusters} << m_clusterShift;
    if (buffer == nullptr || bytes == 0 || bytes > 0xFFFFFFFFu ||
        tuple.Lcn[0] > (~uint64_t{0} >> m_clusterShift)) {
        return REFS_ERROR(m_pLog, api::kNtInvalidParameter, kSource);
    }
    uint64_t offset = tuple.Lcn[0] << m_clusterShift;
    const Result status = ReadWriteBytes(offset, uint32_t(bytes), buffer, RwCmdRead);
    const bool good =
        status == api::kOk && check != nullptr && check(ctx, this, buffer, uint32_t(bytes), tuple);
    if (!good) {
        // No other copy is tried: the caller sees a block that checks as
        // nothing.
        std::memset(buffer, 0xEF, size_t(bytes));
    } else if (valid != nullptr) {
        *valid = true;
    }
    return status;
}

void CFileSystemRefs::MaskOutRecentlyDeallocated(CmsTrCtx*, const RANGE*, uint32_t, uint8_t*,
                                                 uint64_t) {}

}  // namespace VOZD
