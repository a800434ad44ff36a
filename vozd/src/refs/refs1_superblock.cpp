// The superblock of a new ReFS 1.x volume: one page written at three places,
// naming the two checkpoint places.
#include <cstring>

#include "vozd/src/refs/refs1_fs.h"
#include "vozd/src/refs/refs1_page.h"

namespace VOZD {

// Computes both checkpoint places from the block count, builds the page once in memory, then
// stamps and writes it for each place in turn. The first failure ends the loop, and copies written
// before it stay on the volume.
Result CFileSystemRefs1::CreateSuperBlock(CmsTrCtx1* ctx, const uint8_t* guid) {
    if (guid == nullptr) {
        return REFS_ERROR(m_pLog, api::kErrInvalid, "fsrefs");
    }
    const uint64_t blocks = m_pageCount;
    // With 1000000 blocks the first place is 10000 + 32 = 10032 and the second 3000000 / 25 + 32 =
    // 120032, about 1% and 12% into the volume.
    const uint64_t first = blocks / 100 + 32;
    const uint64_t second = (blocks * 12 / 4) / 25 + 32;
    // The count is tested first because blocks - 2 is unsigned and would wrap for a single block.
    // With 8 blocks both places come out as 32, so the volume is refused.
    if (blocks < 3 || !(first < second && second < blocks - 2)) {
        return REFS_ERROR(m_pLog, api::kErrInvalid, "fsrefs");
    }
    auto* page = static_cast<uint8_t*>(m_pMM->Malloc(kRefs1BlockSize, api::kMallocZero));
    if (page == nullptr) {
        return REFS_ERROR(m_pLog, api::kErrNoMemory, "fsrefs");
    }
    std::memset(page, 0, kRefs1BlockSize);
    auto* super = reinterpret_cast<SmsSuperBlock1*>(page);
    std::memcpy(super->VolumeGuid, guid, sizeof(super->VolumeGuid));
    super->Generation = 1;
    super->CheckpointArrayOffset = offsetof(SmsSuperBlock1, Checkpoints);
    super->CheckpointCount = 2;
    super->SelfChecksumOffset = offsetof(SmsSuperBlock1, SelfChecksum);
    super->SelfChecksumLength = sizeof(super->SelfChecksum);
    super->Checkpoints[0] = first;
    super->Checkpoints[1] = second;
    m_checkpoints[0].Page = first;
    m_checkpoints[1].Page = second;

    Result status = api::kOk;
    for (const uint64_t lcn : {kRefs1SuperBlockPage, blocks - 2, blocks - 3}) {
        // The header takes the number of the block being written, so header and then self checksum
        // are redone for each copy.
        FormatPageHeader(reinterpret_cast<SmsPageHeader1*>(page), lcn, nullptr);
        status = ComputeOrVerifySelfChecksumBlock(ctx, page, kRefs1BlockSize, lcn,
                                                  super->SelfChecksumOffset,
                                                  super->SelfChecksumLength, false);
        if (status != api::kOk) {
            REFS_ERROR(m_pLog, status, "fsrefs");
            break;
        }
        uint64_t offset = lcn << kRefs1BlockShift;
        status = ReadWriteBytes(offset, kRefs1BlockSize, page, 1);
        if (status != api::kOk) {
            REFS_ERROR(m_pLog, status, "fsrefs");
            break;
        }
    }
    m_pMM->Free(page);
    return status;
}

}  // namespace VOZD
