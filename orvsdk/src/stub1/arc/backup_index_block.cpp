#include "backup_index_block.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/api/result_codes.h"
#include "ite/index_file.h"
#include "runtime/error_text.h"
#include "runtime/log_api.h"

namespace StubBackupInfoIndex {

// "ORV backup index" in a form no text block carries.
const uint8_t g_BackupV1Guid[16] = {0x4F, 0x52, 0x56, 0x1B, 0xB7, 0x5E, 0x4A, 0x9C,
                                    0x8E, 0x21, 0x6D, 0x3A, 0xC0, 0x5F, 0x91, 0x7E};

namespace {

constexpr uint32_t kBadIndexSignature = 0x12023;
constexpr uint32_t kNoBlockSpace = 0x12027;
constexpr uint32_t kNoMergeEntry = 0x20025;
constexpr uint32_t kBadBuffer = 0x11012;
// The stored merge block is no longer where it was read.
constexpr uint32_t kMergeBlockGone = api::kEngSearchEnded;
// A stored merge block larger than this is not believed.
constexpr uint64_t kMaxMergeBlock = ite::kMaxPlainSize;

uint32_t Load32(const uint8_t* at) {
    uint32_t v;
    std::memcpy(&v, at, 4);
    return v;
}

void Store32(uint8_t* at, uint32_t v) {
    std::memcpy(at, &v, 4);
}

void PutHeader(uint8_t* block, uint32_t tag, uint32_t size, uint32_t fixed) {
    std::memset(block, 0, 32);
    Store32(block, tag);
    Store32(block + 4, size);
    Store32(block + 8, 1);
    Store32(block + 12, fixed);
    Store32(block + 16, size - 32);
}

uint32_t Mapped(api::Result r) {
    return r == api::kOk ? 0 : MapVozError(int32_t(r));
}

uint8_t* NewMerge(size_t size) {
    auto* block = static_cast<uint8_t*>(std::calloc(1, size));
    if (block != nullptr) {
        PutHeader(block, kTagMerge, uint32_t(size), kMergeFixedPayload);
        Store32(block + 32, kMergeVersion);
    }
    return block;
}

}  // namespace

size_t MergeBlockSize(uint32_t expected) {
    const uint64_t need = (uint64_t{expected} + 1) * kMergeEntrySize;
    if (need < 15985) {
        return 16336;
    }
    return size_t(32720 + (std::max<uint64_t>(need, 32368) - 15985) / 16384 * 16384);
}

CBackupIndexBlock::CBackupIndexBlock(api::IIndexFile* index) : m_index(index) {}

CBackupIndexBlock::~CBackupIndexBlock() {
    std::free(m_info);
    std::free(m_merge);
}

uint32_t CBackupIndexBlock::CheckBackupUUID() {
    if (m_index == nullptr) {
        return ORV_ERROR(api::kEngCannotOpen);
    }
    uint8_t block[kUidBlockSize] = {};
    uint64_t got = 0;
    if (m_index->Rewind() != api::kOk || m_index->FindBlock(kTagUid, 0, nullptr) != api::kOk ||
        m_index->ReadBlock(block, sizeof block, &got) != api::kOk || got < sizeof block ||
        std::memcmp(block + 32, g_BackupV1Guid, 16) != 0) {
        return kBadIndexSignature;
    }
    return 0;
}

uint32_t CBackupIndexBlock::WriteBackupUUID() {
    if (m_index == nullptr) {
        return ORV_ERROR(api::kEngCannotOpen);
    }
    if (CheckBackupUUID() == 0) {
        return 0;
    }
    uint8_t block[kUidBlockSize];
    PutHeader(block, kTagUid, kUidBlockSize, 16);
    std::memcpy(block + 32, g_BackupV1Guid, 16);
    uint64_t written = 0;
    if (uint32_t r = Mapped(m_index->AppendBlock(block, sizeof block, false, &written)); r != 0) {
        return r;
    }
    return written == 0 ? ORV_ERROR(kBioErrInternal) : 0;
}

// Stands on the stored merge block; its stored size in *stored.
uint32_t CBackupIndexBlock::FindMergeBlock(uint64_t* stored) {
    api::BlockHeader h{};
    if (m_index->Rewind() != api::kOk || m_index->FindBlock(kTagMerge, 0, stored) != api::kOk ||
        m_index->GetBlockHeader(&h) != api::kOk) {
        return api::kEngIndexBlockNotFound;
    }
    return 0;
}

uint32_t CBackupIndexBlock::CreateMergeBlock(uint32_t expected) {
    std::free(m_merge);
    m_mergeLoaded = false;
    m_mergeSize = MergeBlockSize(expected);
    m_merge = NewMerge(m_mergeSize);
    if (m_merge == nullptr) {
        return ORV_ERROR(api::kEngNoMemory);
    }
    if (m_index == nullptr) {
        return 0;
    }
    uint64_t stored = 0;
    if (FindMergeBlock(&stored) != 0) {
        return 0;
    }
    if (stored > kMaxMergeBlock) {
        return kNoBlockSpace;
    }
    // The stored size is the one a change in place must write again.
    const size_t size = std::max(m_mergeSize, size_t(stored));
    auto* block = static_cast<uint8_t*>(std::calloc(1, size));
    if (block == nullptr) {
        return ORV_ERROR(api::kEngNoMemory);
    }
    uint64_t got = 0;
    const api::Result r = m_index->ReadBlock(block, size, &got);
    const uint32_t count = got >= kMergeOffEntries ? Load32(block + kMergeOffCount) : 0;
    if (r != api::kOk || got < kMergeOffEntries || Load32(block + 32) != kMergeVersion ||
        kMergeOffEntries + uint64_t{count} * kMergeEntrySize > got) {
        std::free(block);
        return 0;
    }
    std::free(m_merge);
    m_merge = block;
    m_mergeSize = size;
    Store32(m_merge + 4, uint32_t(size));
    Store32(m_merge + 16, uint32_t(size - 32));
    m_mergeLoaded = true;
    return 0;
}

uint32_t CBackupIndexBlock::AddMergedArchiveEx(const char* path, ARCHIV_GUID archive,
                                               ARCHIV_GUID base, uint32_t partNumber) {
    if (m_merge == nullptr) {
        return ORV_ERROR(api::kEngNoMemory);
    }
    const size_t length = path != nullptr ? strnlen(path, kEntryPathSize) : 0;
    if (length >= kEntryPathSize) {
        return ORV_ERROR(api::kEngBadParam);
    }
    const uint32_t count = Load32(m_merge + kMergeOffCount);
    if (320 + uint64_t{count} * kMergeEntrySize > m_mergeSize - 32) {
        return kNoBlockSpace;
    }
    uint8_t* entry = m_merge + kMergeOffEntries + size_t(count) * kMergeEntrySize;
    std::memset(entry, 0, kMergeEntrySize);
    std::memcpy(entry, &archive, 8);
    std::memcpy(entry + kEntryOffBase, &base, 8);
    if (length != 0) {
        std::memcpy(entry + kEntryOffPath, path, length);
    }
    Store32(entry + kEntryOffPart, partNumber);
    Store32(m_merge + kMergeOffCount, count + 1);
    return 0;
}

uint32_t CBackupIndexBlock::WriteMergeBlock() {
    if (m_index == nullptr) {
        return ORV_ERROR(api::kEngCannotOpen);
    }
    if (m_merge == nullptr) {
        return ORV_ERROR(kBioErrInternal);
    }
    uint64_t written = 0;
    api::Result r;
    if (m_mergeLoaded) {
        uint64_t stored = 0;
        if (FindMergeBlock(&stored) != 0) {
            return kMergeBlockGone;
        }
        r = m_index->ChangeBlock(m_merge, m_mergeSize, &written);
    } else {
        r = m_index->AppendBlock(m_merge, m_mergeSize, true, &written);
    }
    if (uint32_t e = Mapped(r); e != 0) {
        return e;
    }
    return written == 0 ? ORV_ERROR(kBioErrInternal) : 0;
}

uint32_t CBackupIndexBlock::GetArchiveGuid(ARCHIV_GUID& out) {
    out = 0;
    if (m_merge == nullptr) {
        return ORV_ERROR(api::kEngNoMemory);
    }
    const uint32_t count = Load32(m_merge + kMergeOffCount);
    if (count == 0) {
        return kNoMergeEntry;
    }
    std::memcpy(&out, m_merge + kMergeOffEntries + size_t(count - 1) * kMergeEntrySize, 8);
    return 0;
}

int CBackupIndexBlock::GetMergedNumber() const {
    return m_merge == nullptr ? -1 : int(Load32(m_merge + kMergeOffCount)) - 1;
}

uint32_t CBackupIndexBlock::Init() {
    std::free(m_info);
    m_info = static_cast<uint8_t*>(std::calloc(1, kInfoBlockSize));
    if (m_info == nullptr) {
        return ORV_ERROR(api::kEngNoMemory);
    }
    PutHeader(m_info, kTagInfo, uint32_t(kInfoBlockSize), kSuperFixedPayload);
    Store32(m_info + kInfoOffVersion, kSuperVersion);
    m_info[kInfoOffCanIncrement] = 1;
    m_info[kInfoOffCanIncrementChildren] = 1;
    Store32(m_info + 74, 0x2A2A2A2A);
    Store32(m_info + 78, 0x2B2B2B2B);
    Store32(m_info + kSuperOffNextFree, 1);
    const uint32_t heapEnd = uint32_t(kInfoBlockSize - 155);
    Store32(m_info + kSuperOffChildrenStart, heapEnd);
    Store32(m_info + kSuperOffChildrenEnd, heapEnd);
    Store32(m_info + kSuperOffFree, heapEnd);
    std::memcpy(m_info + 134, "000011112222", 12);
    std::memset(m_info + 146, 0xB1, 4);
    Store32(m_info + kSuperOffEndMarker, 0x2D2D2D3C);
    return 0;
}

uint32_t CBackupIndexBlock::SetArchiveGuid(uint32_t low, uint32_t high) {
    if (m_info == nullptr) {
        return ORV_ERROR(kBioErrInternal);
    }
    Store32(m_info + kInfoOffArchive, low);
    Store32(m_info + kInfoOffArchive + 4, high);
    return 0;
}

uint32_t CBackupIndexBlock::SetArchivePartGuid(uint32_t low, uint32_t high) {
    if (m_info == nullptr) {
        return ORV_ERROR(kBioErrInternal);
    }
    Store32(m_info + kInfoOffPart, low);
    Store32(m_info + kInfoOffPart + 4, high);
    return 0;
}

uint32_t CBackupIndexBlock::SetArchiveType(uint32_t type) {
    if (m_info == nullptr) {
        return ORV_ERROR(kBioErrInternal);
    }
    Store32(m_info + kInfoOffType, type);
    return 0;
}

uint32_t CBackupIndexBlock::SetArchiveIndex(const char* path) {
    return SetText(kSuperOffBaseIndexPath, path);
}

uint32_t CBackupIndexBlock::SetArchivePath(const char* path) {
    return SetText(kSuperOffArchivePath, path);
}

// Texts go upward from the next free offset; space is never reused.
uint32_t CBackupIndexBlock::SetText(size_t slot, const char* text) {
    if (m_info == nullptr) {
        return ORV_ERROR(kBioErrInternal);
    }
    const char* t = text != nullptr ? text : "";
    const uint64_t length = std::strlen(t) + 1;
    const uint32_t next = Load32(m_info + kSuperOffNextFree);
    const uint32_t free = Load32(m_info + kSuperOffFree);
    const uint32_t childrenStart = Load32(m_info + kSuperOffChildrenStart);
    if (length > free || next + length > childrenStart) {
        return kNoBlockSpace;
    }
    std::memcpy(m_info + kSuperHeap + next, t, size_t(length));
    Store32(m_info + slot, next);
    Store32(m_info + kSuperOffNextFree, uint32_t(next + length));
    Store32(m_info + kSuperOffFree, uint32_t(free - length));
    return 0;
}

uint32_t CBackupIndexBlock::Save() {
    if (m_index == nullptr) {
        return ORV_ERROR(api::kEngCannotOpen);
    }
    if (m_info == nullptr || Load32(m_info + 4) != kInfoBlockSize) {
        return kBadBuffer;
    }
    uint64_t written = 0;
    if (uint32_t r = Mapped(m_index->AppendBlock(m_info, kInfoBlockSize, true, &written)); r != 0) {
        return r;
    }
    return written == 0 ? ORV_ERROR(kBioErrInternal) : 0;
}

}  // namespace StubBackupInfoIndex
