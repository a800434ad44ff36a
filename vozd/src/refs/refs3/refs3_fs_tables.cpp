// The volume-level tables, storage tiers and what the mount reads from the
// volume tables (verify block, up-case table).
#include <cstring>
#include <new>

#include "vozd/src/refs/refs3/refs3_alloc.h"
#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/refs3_pincache.h"
#include "vozd/src/refs/refs3/refs3_rangemap.h"
#include "vozd/src/refs/refs3/refs3_superblock.h"
#include "vozd/src/refs/refs3/refs3_table.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"

namespace VOZD {

namespace {

constexpr const char* kSource = "fsrefs";
// Options: more than one tier's trim, the tier mover.
constexpr uint32_t kOptionTierMover = 0x800;
constexpr uint32_t kOptionTrim = 0x80000;

uint64_t Le64(const uint8_t* p) {
    uint64_t v = 0;
    for (uint32_t i = 0; i < 8; ++i) {
        v |= uint64_t(p[i]) << (8 * i);
    }
    return v;
}

uint32_t Le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

Result Refs3CheckVerifyBlockRow(const uint8_t* row, uint32_t length, uint64_t clusterCount,
                                uint64_t* first, uint32_t* count) {
    if (row == nullptr || length < 16) {
        return api::kNtDiskCorrupt;
    }
    const uint64_t start = Le64(row);
    const uint64_t clusters = Le64(row + 8);
    if (clusters == 0 || clusters > kRefs3MaxVerifyClusters || start >= clusterCount ||
        clusters > clusterCount - start) {
        return api::kNtDiskCorrupt;
    }
    if (first != nullptr) {
        *first = start;
    }
    if (count != nullptr) {
        *count = uint32_t(clusters);
    }
    return api::kOk;
}

uint16_t Refs3VerifyChecksum(const uint8_t* data, uint32_t length) {
    uint16_t sum = 0;
    for (uint32_t i = 0; i < length; ++i) {
        sum = uint16_t((sum >> 1) | (sum << 15));
        sum = uint16_t(sum + data[i]);
    }
    return sum;
}

Refs3UpcaseJoiner::~Refs3UpcaseJoiner() {
    if (m_data != nullptr) {
        m_mm->Free(m_data);
    }
}

Result Refs3UpcaseJoiner::Add(const uint8_t* key, uint32_t keyLength, const uint8_t* data,
                              uint32_t dataLength) {
    if (key == nullptr || keyLength < 4 || (data == nullptr && dataLength != 0)) {
        return api::kNtDiskCorrupt;
    }
    const uint32_t index = Le32(key);
    if (index == 0) {
        return api::kOk;
    }
    if (index == 1) {
        if (m_data != nullptr || dataLength < 4) {
            return api::kNtDiskCorrupt;
        }
        const uint32_t count = Le32(data);
        if (count == 0 || count > kMaxEntries) {
            return api::kNtDiskCorrupt;
        }
        m_data = static_cast<uint16_t*>(m_mm->Malloc(size_t{count} * 2, api::kMallocZero));
        if (m_data == nullptr) {
            return api::kErrNoMemory;
        }
        std::memset(m_data, 0, size_t{count} * 2);
        m_count = count;
        return api::kOk;
    }
    if (m_data == nullptr || dataLength > uint64_t{m_count} * 2 - m_filled) {
        return api::kNtDiskCorrupt;
    }
    std::memcpy(reinterpret_cast<uint8_t*>(m_data) + m_filled, data, dataLength);
    m_filled += dataLength;
    ++m_slices;
    return api::kOk;
}

Result Refs3UpcaseJoiner::Finish() {
    if (m_data == nullptr || m_slices == 0 || m_filled != uint64_t{m_count} * 2) {
        return api::kNtDiskCorrupt;
    }
    return api::kOk;
}

TIER_MEDIA_TYPE CFileSystemRefs::GetStorageTierForRange(CmsTransactionCore* core,
                                                        const RANGE& range) const {
    if (m_tierMap == nullptr || m_tierMap->IsEmpty()) {
        return m_defaultTier;
    }
    uint64_t value = 0;
    RANGE found = {};
    if (!m_tierMap->FindMappedValueInternal(core, range, &found, false, nullptr, nullptr, &value,
                                            false) ||
        value == 0) {
        return m_defaultTier;
    }
    return TIER_MEDIA_TYPE(value);
}

void CFileSystemRefs::ResetStorageTier() {
    if (m_tierMap != nullptr) {
        m_tierMap->DeleteAll();
    }
    m_defaultTier = TierMediaHdd;
    m_alternateTier = TierMediaHdd;
    m_metadataTier = TierMediaHdd;
    m_tierCount = 1;
}

Result CFileSystemRefs::InitializeStorageTier(CmsTrCtx* ctx) {
    ResetStorageTier();
    if (m_tierMap != nullptr && m_tierMap->IsEmpty()) {
        const SmsRangeMapEntry entry = {0, m_clusterCount, TierMediaHdd};
        const Result status = m_tierMap->AddEntry(ctx, entry);
        if (status != api::kOk) {
            return REFS_ERROR(m_pLog, status, kSource);
        }
    }
    ClearVolumeOptions(kOptionTierMover);
    if (m_tierCount < 2) {
        ClearVolumeOptions(kOptionTrim);
    }
    return api::kOk;
}

Result CFileSystemRefs::CreateDurableTableObject(CmsBPlusTable** table, CmsTrCtx*, uint64_t,
                                                 uint32_t, bool, bool) {
    if (table != nullptr) {
        *table = nullptr;
    }
    return api::kNtNotSupported;
}

Result CFileSystemRefs::CreateDurableFailoverTableObject(CmsFailoverBPlusTable** pair, CmsTrCtx*,
                                                         uint64_t, uint64_t, uint32_t, bool) {
    if (pair != nullptr) {
        *pair = nullptr;
    }
    return api::kNtNotSupported;
}

Result CFileSystemRefs::CreateDurableChildTable(CmsBPlusTable** table, CmsTrCtx*, CmsBPlusTable*,
                                                const void*, uint32_t, const SmsSchemaAndProperty*,
                                                bool, bool) {
    if (table != nullptr) {
        *table = nullptr;
    }
    return api::kNtNotSupported;
}

Result CFileSystemRefs::InitializeVolumeAllocator(CmsTrCtx*, bool) {
    return api::kNtNotSupported;
}

Result CFileSystemRefs::PrePopulateLog(CmsTrCtx*, uint64_t, TIER_MEDIA_TYPE) {
    return api::kNtNotSupported;
}

Result CFileSystemRefs::InitializeUpcaseTable(CmsTrCtx*, bool) {
    return api::kNtNotSupported;
}

Result CFileSystemRefs::InitializeVolumeInfoTable(CmsTrCtx*, uint32_t* volumeFlags) {
    if (volumeFlags != nullptr) {
        *volumeFlags = 0;
    }
    return api::kNtNotSupported;
}

Result CFileSystemRefs::GetRefsInfo(CmsTrCtx*, uint8_t*) {
    return api::kNtNotSupported;
}

Result CFileSystemRefs::SetRefsInfo(CmsTrCtx*, const uint8_t*, bool) {
    return api::kNtNotSupported;
}

Result CFileSystemRefs::InitializeReparseIndexTable(CmsTrCtx*, bool) {
    return api::kNtNotSupported;
}

Result CFileSystemRefs::InitVerifyBlock(CmsTrCtx*) {
    return api::kNtNotSupported;
}

}  // namespace VOZD
