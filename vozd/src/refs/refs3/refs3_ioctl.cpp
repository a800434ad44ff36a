// The control codes of a mounted ReFS 3.x volume: the dispatcher with its
// length checks and its object check, the handlers, and the object cast.
#include <algorithm>
#include <cstring>

#include "vozd/src/fs_helpers.h"
#include "vozd/src/fs_ioctl.h"
#include "vozd/src/refs/refs1_ioctl_internal.h"
#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/refs3_dir.h"
#include "vozd/src/refs/refs3/refs3_dir_internal.h"
#include "vozd/src/refs/refs3/refs3_file.h"
#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/refs3_global.h"
#include "vozd/src/refs/refs3/refs3_record.h"
#include "vozd/src/refs/refs3/refs3_security.h"
#include "vozd/src/refs/refs3/refs3_stream.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"

namespace VOZD {

namespace {

using refs1_ioctl::Get16;
using refs1_ioctl::Get32;
using refs1_ioctl::Get64;
using refs1_ioctl::Put32;
using refs1_ioctl::Put64;
using refs1_ioctl::Refuse;

// Answers control requests: IoControl picks a handler from a table by code, and the handler reads
// its input and writes its answer through the m_io members of the volume. Since those members are
// shared, a volume can serve one request at a time. Handlers that need the volume's structures
// work on m_trctx and then close the step with EndStep whatever their own result, while the
// security change runs through Refs3RunStep. Where a buffer is too small for the full answer,
// several handlers return what fits together with kErrMoreData.
constexpr uint64_t kRefs3FsType = 0x1000;
constexpr uint32_t kInfoFlags = 0x700FF;
constexpr uint64_t kInfoLimit = 0x7FFFFFF8;
constexpr uint32_t kLongestName = 255;
// Code 51: the object, the stream-name length at 16, the stream selector
// at 20 (0: the unnamed data stream), the starting cluster at 28.
constexpr size_t kRetrievalFixedBytes = 32;
// Codes 63, 65 and 97 name an object in their first 16 bytes.
constexpr size_t kObjectInputBytes = 16;
// Code 65: the descriptor's length at 20, the descriptor from 24 on.
constexpr size_t kSetSecurityHead = 24;
constexpr uint32_t kAttributeReparsePoint = 0x400;
// The fixed head of the stored value has the data length at 4 and the data offset at 8, the latter
// counted from the start of the value.
constexpr uint32_t kReparseValueHead = 16;

using IoRow = refs_ioctl::IoRow<CFileSystemRefs>;

}  // namespace

Result CFileSystemRefs::IoControl(uint64_t code, const void* in, size_t inLength, void* out,
                                  size_t outLength, size_t* returned) {
    // Columns: code, handler, least input length, least output length, whether the code names an
    // object. The handlers lean on these limits: OnGetVolumeBitmap reads 4 input bytes and
    // subtracts 8 from the output length without a check of its own, so lowering a limit needs a
    // new check in the handler.
    static constexpr IoRow kRows[] = {
        {kIoGetFsType, &CFileSystemRefs::OnGetFsType, 0, 8, false},
        {kIoGetVolumeBitmap, &CFileSystemRefs::OnGetVolumeBitmap, 4, 8, false},
        {kIoGetFsVersion, &CFileSystemRefs::OnGetFsVersion, 0, 4, false},
        {kIoGetBytesPerVolume, &CFileSystemRefs::OnGetBytesPerVolume, 0, 8, false},
        {kIoGetVolumeLcn2Lbo, &CFileSystemRefs::OnGetVolumeLcn2Lbo, 0, 8, false},
        {kIoGetVolumeLbo2Lcn, &CFileSystemRefs::OnGetVolumeLbo2Lcn, 8, 4, false},
        {kIoGetVolumeInfo, &CFileSystemRefs::OnGetVolumeInfo, 0, sizeof(VOZD_VOLUME_INFO), false},
        {kIoTrimRange, &CFileSystemRefs::OnTrimRange, 40, 24, false},
        {kIoGetRetrievalPointers, &CFileSystemRefs::OnGetRetrievalPointers, kRetrievalFixedBytes,
         sizeof(RETRIEVAL_POINTERS_BUFFER), true},
        {kIoGetSecurityDesc, &CFileSystemRefs::OnGetSecurityDesc, kObjectInputBytes, 8, true},
        {kIoSetSecurityDesc, &CFileSystemRefs::OnSetSecurityDesc, kSetSecurityHead, 0, true},
        {kIoGetReparsePoint, &CFileSystemRefs::OnGetReparsePoint, kObjectInputBytes, 4, true},
    };
    const auto cast = [this](CFSObject* object, CDirRefs** dir) {
        return CastFsObject(object, dir);
    };
    return Refs3Boundary(DispatchIo(this, m_pLog, kRows, cast, nullptr, code, in, inLength, out,
                                    outLength, returned));
}

CFileReFsRecord* CFileSystemRefs::CastFsObject(CFSObject* object, CDirRefs** parent) const {
    return refs_ioctl::CastObject<CFileRefs, CDirRefs, CFileReFsRecord>(object, m_pRoot, parent);
}

Result CFileSystemRefs::OnGetFsType() {
    Put64(m_ioOut, kRefs3FsType);
    *m_ioReturned = 8;
    return api::kOk;
}

// Answers with the first cluster at 0, the number of clusters from there to the volume's end at 4,
// and the bits from 8 on. The number covers the whole rest of the volume, even when the buffer
// cuts the bits short.
Result CFileSystemRefs::OnGetVolumeBitmap() {
    const uint64_t start = Get32(m_ioIn);
    if (start >= m_clusterCount) {
        return Refuse(m_pLog, api::kErrInvalid, __LINE__);
    }
    // The header counts clusters in 32 bits: a larger volume would be
    // answered with a wrong count.
    if (m_clusterCount > UINT32_MAX) {
        return Refuse(m_pLog, api::kErrNotSupported, __LINE__, refs1_ioctl::kCodeUnsupported);
    }
    // Rounded down so that the bitmap begins on a byte. With 100 clusters and start 13, first is 8
    // and needed is (92 + 7) / 8 = 12 bytes; a 16-byte buffer has room for 8 of them, and the
    // answer is kErrMoreData.
    const uint64_t first = start & ~uint64_t{7};
    const uint64_t needed = (m_clusterCount - first + 7) / 8;
    const uint64_t room = m_ioOutLength - 8;
    if (room == 0) {
        return api::kErrBufferTooSmall;
    }
    CmsGlobalAllocator* medium = GetGlobalAllocator();
    CmsTrCtx* ctx = m_trctx;
    if (medium == nullptr || ctx == nullptr) {
        return Refuse(m_pLog, api::kErrInvalid, __LINE__);
    }
    const uint64_t bytes = std::min(needed, room);
    Put32(m_ioOut, uint32_t(first));
    Put32(m_ioOut + 4, uint32_t(m_clusterCount - first));
    std::memset(m_ioOut + 8, 0, size_t(bytes));
    // The range stops at the volume's last cluster, so spare bits in the final byte keep the zero
    // written above.
    const RANGE range{first, std::min(bytes * 8, m_clusterCount - first)};
    Result status = medium->SetAllocatedLcnBitmap(ctx, m_ioOut + 8, range);
    status = EndStep(ctx, status);
    if (status != api::kOk) {
        return REFS_ERROR(m_pLog, status, refs1_ioctl::kSource);
    }
    *m_ioReturned = size_t(8 + bytes);
    return needed <= room ? api::kOk : api::kErrMoreData;
}

Result CFileSystemRefs::OnGetFsVersion() {
    if (m_pLog != nullptr) {
        m_pLog->Trace(16, 6, "ioctl:OnGetFsVersion => %d.%02d", int(m_majorVersion),
                      int(m_minorVersion));
    }
    m_ioOut[0] = m_majorVersion;
    m_ioOut[1] = m_minorVersion;
    m_ioOut[2] = 0;
    m_ioOut[3] = 0;
    *m_ioReturned = 4;
    return api::kOk;
}

Result CFileSystemRefs::OnGetBytesPerVolume() {
    Put64(m_ioOut, m_volumeSize);
    *m_ioReturned = 8;
    return api::kOk;
}

Result CFileSystemRefs::OnGetVolumeLcn2Lbo() {
    uint64_t cluster = 0;
    // The input is optional: eight bytes or more are read as a 64-bit cluster, four to seven as a
    // 32-bit one, and less counts as cluster 0. The cluster count itself is accepted and gives the
    // offset of the end.
    if (m_ioIn != nullptr && m_ioInLength >= 8) {
        cluster = Get64(m_ioIn);
    } else if (m_ioIn != nullptr && m_ioInLength >= 4) {
        cluster = Get32(m_ioIn);
    }
    if (cluster > m_clusterCount) {
        return Refuse(m_pLog, api::kErrInvalid, __LINE__);
    }
    Put64(m_ioOut, cluster << m_clusterShift);
    *m_ioReturned = 8;
    return api::kOk;
}

Result CFileSystemRefs::OnGetVolumeLbo2Lcn() {
    const uint64_t offset = Get64(m_ioIn);
    const uint64_t cluster = offset >> m_clusterShift;
    if (offset > m_volumeSize || cluster > m_clusterCount) {
        return Refuse(m_pLog, api::kErrInvalid, __LINE__);
    }
    if (m_ioOutLength >= 8) {
        Put64(m_ioOut, cluster);
        *m_ioReturned = 8;
        return api::kOk;
    }
    if (m_ioOutLength == 4) {
        Put32(m_ioOut, uint32_t(cluster));
        *m_ioReturned = 4;
        // The four bytes hold the low half of the number, and kErrMoreData tells the caller when
        // that was not all of it.
        return cluster > UINT32_MAX ? api::kErrMoreData : api::kOk;
    }
    return api::kOk;
}

Result CFileSystemRefs::OnGetVolumeInfo() {
    VOZD_VOLUME_INFO info;
    // Cleared first because the whole structure is copied out: fields not set below read as zero.
    std::memset(&info, 0, sizeof(info));
    std::memcpy(info.fsName, "REFS", 4);
    if (m_label != nullptr && m_labelLength != 0 && m_pStrMan != nullptr) {
        refs1_ioctl::LabelToUtf8(m_pMM, m_pStrMan, m_label, m_labelLength, info.label,
                                 sizeof(info.label));
    }
    info.serial = m_serialNumber;
    // Inclusive: 1000 clusters of 4096 bytes give 4095999.
    info.lastByteOffset = (m_clusterCount << m_clusterShift) - 1;
    info.limit2 = kInfoLimit;
    info.maxNameLength = kLongestName;
    info.flags = kInfoFlags | (m_readOnly ? kVolReadOnly : 0);
    std::memcpy(m_ioOut, &info, sizeof(info));
    *m_ioReturned = sizeof(info);
    return api::kOk;
}

Result CFileSystemRefs::OnTrimRange() {
    CmsTrCtx* ctx = m_trctx;
    if (ctx == nullptr) {
        return Refuse(m_pLog, api::kErrInvalid, __LINE__);
    }
    // A device that refused a discard before may take one now.
    m_trim.DiscardUnsupported = false;
    // The refusal is logged here, but returning waits until the step is ended and the zero is
    // stored at offset 8.
    Refuse(m_pLog, api::kErrNotSupported, __LINE__, refs1_ioctl::kCodeUnsupported);
    EndStep(ctx, api::kOk);
    Put64(m_ioOut + 8, 0);
    return api::kErrNotSupported;
}

Result CFileSystemRefs::OnGetRetrievalPointers() {
    const uint32_t nameLength = Get16(m_ioIn + 16);
    if (m_ioInLength < kRetrievalFixedBytes + nameLength) {
        return Refuse(m_pLog, api::kErrInvalid, __LINE__);
    }
    if (Get32(m_ioIn + 20) != 0) {
        return Refuse(m_pLog, api::kErrNotSupported, __LINE__, refs1_ioctl::kCodeUnsupported);
    }
    if (m_ioRecord->IsDirectory()) {
        return Refuse(m_pLog, api::kErrNotSupported, __LINE__, refs1_ioctl::kCodeUnsupported);
    }
    CmsStream* stream = m_ioRecord->DataStream();
    if (stream == nullptr) {
        return Refuse(m_pLog, api::kErrInvalid, __LINE__);
    }
    CmsTrCtx* ctx = m_trctx;
    if (ctx == nullptr) {
        return Refuse(m_pLog, api::kErrInvalid, __LINE__);
    }
    uint64_t vcn = Get32(m_ioIn + 28);
    Put32(m_ioOut, 0);
    *m_ioReturned = sizeof(RETRIEVAL_POINTERS_BUFFER);
    // Rounded up, so a part-filled last cluster counts: 10000 bytes in 4096-byte clusters end at
    // 3.
    const uint64_t end = (m_ioRecord->Size + m_clusterSize - 1) >> m_clusterShift;
    // The structure already contains the first extent, hence the + 1: 24 bytes beyond it make room
    // for 4 in all.
    const uint64_t capacity = (m_ioOutLength - sizeof(RETRIEVAL_POINTERS_BUFFER)) / 8 + 1;
    // The answer counts clusters in 32 bits: a file reaching past them
    // would be answered with wrong numbers.
    if (end > UINT32_MAX) {
        return Refuse(m_pLog, api::kErrNotSupported, __LINE__, refs1_ioctl::kCodeUnsupported);
    }
    uint32_t count = 0;
    Result status = api::kOk;
    while (vcn < end) {
        AllocationState state{};
        status = stream->MsLookupAllocation(ctx, vcn, 0, &state);
        if (status != api::kOk) {
            REFS_ERROR(m_pLog, status, refs1_ioctl::kSource);
            break;
        }
        // A run of no clusters would leave vcn where it is and the loop without an end.
        if (state.Count == 0) {
            status = Refuse(m_pLog, api::kErrInvalid, __LINE__, 1);
            break;
        }
        const bool hole = state.RealCluster == kRefs3HoleCluster;
        if (!hole && state.RealCluster + std::min(state.Count, end - vcn) > UINT32_MAX) {
            status = Refuse(m_pLog, api::kErrNotSupported, __LINE__, refs1_ioctl::kCodeUnsupported);
            break;
        }
        // Checked inside the loop, so a buffer filled exactly by the last extent is a full
        // success, and kErrMoreData means that more extents follow.
        if (count == capacity) {
            status = api::kErrMoreData;
            break;
        }
        const uint64_t next = std::min(vcn + state.Count, end);
        if (count == 0) {
            Put32(m_ioOut + 4, uint32_t(vcn));
        } else {
            *m_ioReturned += 8;
        }
        // An extent is the cluster after its end and its place on the volume, so its length comes
        // from the extent before it or from the start at 4. Ten clusters with 0-3 at 500, a hole
        // at 4-5 and 6-9 at 900 give (4, 500), (6, UINT32_MAX), (10, 900).
        uint8_t* extent = m_ioOut + 8 + size_t{count} * 8;
        Put32(extent, uint32_t(next));
        Put32(extent + 4, hole ? UINT32_MAX : uint32_t(state.RealCluster));
        ++count;
        Put32(m_ioOut, count);
        vcn = next;
    }
    // A full buffer is no failure of the transaction, so the step ends as a success while the
    // caller still gets kErrMoreData.
    const Result ended = EndStep(ctx, status == api::kErrMoreData ? api::kOk : status);
    return status != api::kOk ? status : ended;
}

Result CFileSystemRefs::OnGetSecurityDesc() {
    CmsTrCtx* ctx = m_trctx;
    if (ctx == nullptr) {
        return Refuse(m_pLog, api::kErrInvalid, __LINE__);
    }
    Result status = RefsLoadSecurityDescriptor(ctx, m_ioRecord);
    const RefsSecurityShared* entry = m_ioRecord->SharedSecurity();
    if (status == api::kOk && entry == nullptr) {
        status = api::kErrInconsistent;
    }
    if (status == api::kOk) {
        const uint32_t length = entry->DescriptorLength();
        Put32(m_ioOut, entry->Security.SecurityIndex);
        // Stored even when the descriptor does not fit, so the caller can come back with length +
        // 8 bytes.
        Put32(m_ioOut + 4, length);
        if (m_ioOutLength - 8 >= length) {
            std::memcpy(m_ioOut + 8, entry->Descriptor(), length);
            *m_ioReturned = 8 + size_t{length};
        } else {
            *m_ioReturned = 8;
            status = api::kErrMoreData;
        }
    }
    const Result ended = EndStep(ctx, status == api::kErrMoreData ? api::kOk : status);
    return status != api::kOk ? status : ended;
}

Result CFileSystemRefs::OnSetSecurityDesc() {
    const uint32_t length = Get32(m_ioIn + 20);
    // The descriptor must lie inside the input and be sound before it is
    // stored and applied.
    if (length == 0 || length > m_ioInLength - kSetSecurityHead ||
        !CheckValidSecurityDescriptor(m_ioIn + kSetSecurityHead, length)) {
        return Refuse(m_pLog, api::kErrInvalid, __LINE__);
    }
    if (WritesForbidden()) {
        return api::kErrReadOnly;
    }
    const uint8_t* descriptor = m_ioIn + kSetSecurityHead;
    CFileReFsRecord* record = m_ioRecord;
    // The context comes from Refs3RunStep here, not from m_trctx, so this handler makes no EndStep
    // call of its own. descriptor still points into the caller's input.
    return Refs3RunStep(this, refs1_ioctl::kSource, false, [&](CmsTrCtx* ctx) {
        return RefsModifySecurity(ctx, record, descriptor, length, nullptr);
    });
}

Result CFileSystemRefs::OnGetReparsePoint() {
    if (m_pLog != nullptr) {
        m_pLog->Trace(16, 6, "ioctl:OnGetReparsePoint");
    }
    if ((m_ioRecord->Attributes & kAttributeReparsePoint) == 0) {
        return api::kOk;
    }
    CmsTrCtx* ctx = m_trctx;
    CmsBPlusTable* table = m_ioRecord->RecordTable();
    if (ctx == nullptr || table == nullptr) {
        return Refuse(m_pLog, api::kErrInvalid, __LINE__);
    }
    CmsRowWithBuffer* row = nullptr;
    Result status = ctx->PopRow(&row);
    if (status == api::kOk) {
        const CmsKey key{sizeof(CFileReFsRecord::s_ReparseKey),
                         reinterpret_cast<const uint8_t*>(&CFileReFsRecord::s_ReparseKey)};
        status = table->FindRow(ctx, &key, row, 0);
        if (status != api::kOk) {
            REFS_ERROR(m_pLog, status, refs1_ioctl::kSource);
        }
    }
    if (status == api::kOk) {
        const auto* value = static_cast<const uint8_t*>(row->Row.Value);
        const uint32_t valueLength = row->Row.ValueLength;
        const uint32_t dataOffset = valueLength > kReparseValueHead ? Get32(value + 8) : 0;
        if (valueLength <= kReparseValueHead || dataOffset >= valueLength) {
            status = Refuse(m_pLog, api::kErrInvalid, __LINE__, 1);
        } else {
            // Clipped to the value and then to the buffer: a value of 116 bytes with offset 16 and
            // stated length 120 has 100 to give, and a 64-byte buffer takes 64 of them with
            // kErrMoreData.
            const uint32_t data = std::min(Get32(value + 4), valueLength - dataOffset);
            const size_t copied = std::min<size_t>(data, m_ioOutLength);
            std::memcpy(m_ioOut, value + dataOffset, copied);
            *m_ioReturned = copied;
            status = copied < data ? api::kErrMoreData : api::kOk;
        }
    }
    // Given back after the copy, since value points into the row's data, and on errors as well, so
    // that the context gets its row back.
    if (row != nullptr) {
        ctx->PushRow(row);
    }
    const Result ended = EndStep(ctx, status == api::kErrMoreData ? api::kOk : status);
    return status != api::kOk ? status : ended;
}

}  // namespace VOZD
