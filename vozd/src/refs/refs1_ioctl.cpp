// The control codes of a mounted volume: the dispatcher with its length
// checks, the object cast, and the handlers that need only the volume's
// geometry, its allocator and its label.
#include <algorithm>
#include <cstring>

#include "vozd/src/fs_ioctl.h"
#include "vozd/src/refs/refs.h"
#include "vozd/src/refs/refs1_alloc.h"
#include "vozd/src/refs/refs1_alloc_internal.h"
#include "vozd/src/refs/refs1_dir.h"
#include "vozd/src/refs/refs1_file.h"
#include "vozd/src/refs/refs1_fs.h"
#include "vozd/src/refs/refs1_ioctl_internal.h"
#include "vozd/src/refs/refs1_trctx.h"

namespace VOZD {

namespace {

using refs1_ioctl::Get32;
using refs1_ioctl::Get64;
using refs1_ioctl::Put32;
using refs1_ioctl::Put64;

// The type bit the framework knows a ReFS 1.x volume by.
constexpr uint64_t kRefs1FsType = 0x4000;
// Mount flag that makes the volume report itself read-only.
constexpr uint64_t kRefs1MountReadOnlyInfo = 0x2000000;
constexpr uint32_t kRefs1InfoFlags = 0x700FF;
constexpr uint64_t kRefs1InfoLimit = 0x7FFFFFF8;
constexpr uint32_t kRefs1LongestName = 255;
// Byte offsets of the block number code 14 can give in 32 bits.
constexpr uint64_t kRefs1Lbo32Limit = 0x3FFFFFFFFFFF;

using IoRow = refs_ioctl::IoRow<CFileSystemRefs1>;

}  // namespace

// The handlers in this file take no arguments: they work from m_ioIn, m_ioOut and their lengths,
// so requests on one volume must not overlap. They rely on the minimum lengths in the table;
// OnGetVolumeBitmap, for one, subtracts 8 from the output length unchecked.
Result CFileSystemRefs1::IoControl(uint64_t code, const void* in, size_t inLength, void* out,
                                   size_t outLength, size_t* returned) {
    // Code 38's input and output are optional, but what is given is checked
    // as for the others (below).
    static constexpr IoRow kRows[] = {
        {kIoGetFsType, &CFileSystemRefs1::OnGetFsType, 0, 8, false},
        {kIoGetVolumeBitmap, &CFileSystemRefs1::OnGetVolumeBitmap, 4, 8, false},
        {kIoGetBytesPerVolume, &CFileSystemRefs1::OnGetBytesPerVolume, 0, 8, false},
        {kIoGetVolumeLcn2Lbo, &CFileSystemRefs1::OnGetVolumeLcn2Lbo, 0, 8, false},
        {kIoGetVolumeLbo2Lcn, &CFileSystemRefs1::OnGetVolumeLbo2Lcn, 8, 4, false},
        {kIoGetVolumeInfo, &CFileSystemRefs1::OnGetVolumeInfo, 0, sizeof(VOZD_VOLUME_INFO), false},
        {kIoFsSieve, &CFileSystemRefs1::OnFsSieve, 0, 0, false, refs1_ioctl::kSieveInputBytes, 8},
        {kIoTrimRange, &CFileSystemRefs1::OnTrimRange, 40, 24, false},
        {kIoGetRetrievalPointers, &CFileSystemRefs1::OnGetRetrievalPointers,
         refs1_ioctl::kRetrievalObjectBytes, sizeof(RETRIEVAL_POINTERS_BUFFER), true},
    };
    const auto cast = [this](CFSObject* object, CDirRefs1** dir) {
        return CastFsObject(object, dir);
    };
    return BoundaryStatus(DispatchIo(this, m_pLog, kRows, cast, "refs1", code, in, inLength, out,
                                     outLength, returned));
}

CFileReFsRecord1* CFileSystemRefs1::CastFsObject(CFSObject* object, CDirRefs1** dir) const {
    return refs_ioctl::CastObject<CFileRefs1, CDirRefs1, CFileReFsRecord1>(object, m_pRoot, dir);
}

Result CFileSystemRefs1::OnGetFsType() {
    Put64(m_ioOut, kRefs1FsType);
    *m_ioReturned = 8;
    return api::kOk;
}

Result CFileSystemRefs1::OnGetBytesPerVolume() {
    Put64(m_ioOut, m_volumeBytes);
    *m_ioReturned = 8;
    return api::kOk;
}

// The output is the first cluster and the number of clusters from there to the end, 32 bits each,
// then one bit per cluster. A short buffer gets as many bytes of bits as fit, with kErrMoreData.
Result CFileSystemRefs1::OnGetVolumeBitmap() {
    const uint64_t clusters = m_pageCount / kRefs1BlocksPerCluster;
    const uint64_t start = Get32(m_ioIn);
    if (start > clusters) {
        return refs1_ioctl::Refuse(m_pLog, api::kErrInvalid, __LINE__);
    }
    // The header counts clusters in 32 bits.
    if (clusters > UINT32_MAX) {
        return refs1_ioctl::Refuse(m_pLog, api::kErrNotSupported, __LINE__,
                                   refs1_ioctl::kCodeUnsupported);
    }
    // Rounding down puts the first cluster at bit 0 of a byte. With 100 clusters, a start of 13
    // becomes 8, and the remaining 92 clusters need 12 bytes.
    const uint64_t first = start & ~uint64_t{7};
    const uint64_t needed = (clusters - first + 7) / 8;
    const uint64_t room = m_ioOutLength - 8;
    if (room == 0) {
        return api::kErrBufferTooSmall;
    }
    if (m_mediumAllocator == nullptr || m_trctx == nullptr) {
        return refs1_ioctl::Refuse(m_pLog, api::kErrInvalid, __LINE__);
    }
    const uint64_t bytes = std::min(needed, room);
    Put32(m_ioOut, uint32_t(first));
    Put32(m_ioOut + 4, uint32_t(clusters - first));
    std::memset(m_ioOut + 8, 0, size_t(bytes));
    // The last byte may have more bits than there are clusters left; the range is clipped so that
    // those bits stay zero.
    const RANGE range{first, std::min(bytes * 8, clusters - first)};
    CmsTrCtx1* ctx = m_trctx;
    Result status = range.Length != 0 ? AllocatedClusters(ctx, m_ioOut + 8, range) : api::kOk;
    // Commit or Abort comes before Release, for an empty range as well, and a failed Commit
    // becomes the result.
    if (status == api::kOk) {
        status = ctx->Commit(false);
    } else {
        ctx->Abort();
    }
    ctx->Release();
    if (status != api::kOk) {
        return REFS_ERROR(m_pLog, status, refs1_ioctl::kSource);
    }
    *m_ioReturned = size_t(8 + bytes);
    return needed <= room ? api::kOk : api::kErrMoreData;
}

// Bit 0 of the bitmap stands for range.Start. The large allocator's bits are gathered in a buffer
// of their own, because those inside medium regions must be cleared before the merge, and clearing
// them in the bitmap would erase the medium allocator's answer.
Result CFileSystemRefs1::AllocatedClusters(CmsTrCtx1* ctx, uint8_t* bitmap, const RANGE& range) {
    // The medium allocator answers for the clusters of its regions. The
    // large allocator also hands out whole units of its own (the end of the
    // volume's reserve among them): outside the medium regions its bits
    // count, or those clusters would be reported free while they hold
    // metadata.
    Result status = m_mediumAllocator->SetAllocatedLcnBitmap(ctx, bitmap, range);
    if (status != api::kOk || m_largeAllocator == nullptr) {
        return status;
    }
    const size_t bytes = size_t((range.Length + 7) / 8);
    auto* large = static_cast<uint8_t*>(m_pMM->Malloc(bytes, api::kMallocZero));
    if (large == nullptr) {
        return api::kErrNoMemory;
    }
    std::memset(large, 0, bytes);
    status = m_largeAllocator->SetAllocatedLcnBitmap(ctx, large, range);
    if (status == api::kOk) {
        refs1_alloc::ViewWalk walk(ctx, m_mediumAllocator->AllocatorTable());
        status = walk.Start(range.Start * kRefs1BlocksPerCluster);
        while (status == api::kOk) {
            const SmsAllocatorRegion1* region = nullptr;
            status = walk.Next(&region);
            if (status != api::kOk) {
                break;
            }
            // Regions are in blocks, so the start rounds down and the end up, and a partly covered
            // cluster counts as the region's. With, say, 4 blocks per cluster, a region from 6 to
            // 17 clears clusters 1 to 4.
            const uint64_t from = region->Start / kRefs1BlocksPerCluster;
            const uint64_t to =
                (region->End() + kRefs1BlocksPerCluster - 1) / kRefs1BlocksPerCluster;
            // Stopping here relies on the walk giving regions in ascending order; the status is
            // still kOk, so the merge goes ahead.
            if (from >= range.Start + range.Length) {
                break;
            }
            for (uint64_t c = std::max(from, range.Start); c < to && c < range.Start + range.Length;
                 ++c) {
                // With a range that starts at 8, cluster 13 is bit 5 of byte 0.
                const uint64_t bit = c - range.Start;
                large[bit / 8] = uint8_t(large[bit / 8] & ~(1u << (bit % 8)));
            }
        }
        // Running out of regions is the normal end of the walk; other failures keep their status
        // and skip the merge.
        if (status == api::kNtNoMoreMatches) {
            status = api::kOk;
        }
    }
    if (status == api::kOk) {
        for (size_t i = 0; i < bytes; ++i) {
            bitmap[i] = uint8_t(bitmap[i] | large[i]);
        }
    }
    // Failures after the allocation are carried in the status instead of returned at once, so this
    // one Free serves every path.
    m_pMM->Free(large);
    return status;
}

// The input is optional: 8 bytes or more are read as a 64-bit block number, 4 to 7 as a 32-bit
// one, and anything shorter counts as block 0.
Result CFileSystemRefs1::OnGetVolumeLcn2Lbo() {
    uint64_t block = 0;
    if (m_ioIn != nullptr && m_ioInLength >= 8) {
        block = Get64(m_ioIn);
    } else if (m_ioIn != nullptr && m_ioInLength >= 4) {
        block = Get32(m_ioIn);
    }
    // The block may equal m_pageCount, which gives the offset just past the last block.
    if (block > m_pageCount) {
        return refs1_ioctl::Refuse(m_pLog, api::kErrInvalid, __LINE__);
    }
    Put64(m_ioOut, block << kRefs1BlockShift);
    *m_ioReturned = 8;
    return api::kOk;
}

Result CFileSystemRefs1::OnGetVolumeLbo2Lcn() {
    const uint64_t offset = Get64(m_ioIn);
    const uint64_t block = offset >> kRefs1BlockShift;
    if (offset > m_volumeBytes || block > m_pageCount) {
        return refs1_ioctl::Refuse(m_pLog, api::kErrInvalid, __LINE__);
    }
    if (m_ioOutLength >= 8) {
        Put64(m_ioOut, block);
        *m_ioReturned = 8;
        return api::kOk;
    }
    if (m_ioOutLength == 4) {
        // The low 32 bits of the block number are kept; an offset of 0x400000000000, one above the
        // limit, still writes them but returns kErrMoreData.
        Put32(m_ioOut, uint32_t(block));
        return offset > kRefs1Lbo32Limit ? api::kErrMoreData : api::kOk;
    }
    return api::kOk;
}

Result CFileSystemRefs1::OnGetVolumeInfo() {
    VOZD_VOLUME_INFO info;
    // Cleared first so that an absent label and any padding go out as zeros instead of stack
    // content.
    std::memset(&info, 0, sizeof(info));
    std::memcpy(info.fsName, "REFS", 4);
    if (m_label != nullptr && m_labelLength != 0 && m_pStrMan != nullptr) {
        refs1_ioctl::LabelToUtf8(m_pMM, m_pStrMan, m_label, m_labelLength, info.label,
                                 sizeof(info.label));
    }
    info.serial = m_serialNumber;
    // This is the offset of the last byte, not the size, so m_pageCount must be above 0 or the
    // subtraction wraps.
    info.lastByteOffset = m_pageCount * kRefs1BlockSize - 1;
    info.limit2 = kRefs1InfoLimit;
    info.maxNameLength = kRefs1LongestName;
    info.flags = kRefs1InfoFlags;
    if ((GetMountFlags() & kRefs1MountReadOnlyInfo) != 0) {
        info.flags |= kVolReadOnly;
    }
    std::memcpy(m_ioOut, &info, sizeof(info));
    *m_ioReturned = sizeof(info);
    return api::kOk;
}

Result CFileSystemRefs1::OnTrimRange() {
    VOZD_TRIM_RANGE trim;
    // The range starts 16 bytes into the input, whose 40-byte minimum is set in the IoControl
    // table; it is copied out because the buffer may not be aligned for the structure.
    std::memcpy(&trim, m_ioIn + 16, sizeof(trim));
    if (m_mediumAllocator == nullptr || m_trctx == nullptr) {
        return refs1_ioctl::Refuse(m_pLog, api::kErrInvalid, __LINE__);
    }
    // A device that refused a discard before may take one now.
    ClearVolumeFlags(kRefs1NoDiscard);
    CmsTrCtx1* ctx = m_trctx;
    uint64_t trimmed = 0;
    Result status = m_mediumAllocator->TrimFreeBlocks(ctx, trim, &trimmed);
    if (status == api::kOk) {
        status = ctx->Commit(false);
    } else {
        ctx->Abort();
    }
    ctx->Release();
    // Written whatever the status; the count starts at 0, so the field is defined even when
    // nothing was trimmed.
    Put64(m_ioOut + 8, trimmed);
    // kErrNotSupported goes back to the caller like other failures but is kept out of REFS_ERROR.
    if (status != api::kOk && status != api::kErrNotSupported) {
        REFS_ERROR(m_pLog, status, refs1_ioctl::kSource);
    }
    return status;
}

}  // namespace VOZD
