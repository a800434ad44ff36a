// The file record's data and its framework view: sizes, reads and writes
// through the first stream, maps, and the object information.
#include <cstring>

#include "vozd/src/refs/refs1_bptree.h"
#include "vozd/src/refs/refs1_fs.h"
#include "vozd/src/refs/refs1_record.h"
#include "vozd/src/refs/refs1_stream.h"
#include "vozd/src/refs/refs1_trctx.h"

namespace VOZD {

namespace {

constexpr const char* kSource = "filerefs";

// SetObjectInfo flags beyond the framework's named ones.
constexpr uint32_t kSetChangeTime = 0x20;
// Flags 0x80 and 0x100 are honoured only when the framework's own attribute flag is absent, and
// 0x80 wins if both are set.
constexpr uint32_t kSetOrAttributes = 0x80;
constexpr uint32_t kSetClearAttributes = 0x100;
constexpr uint32_t kSetFromMode = 0x200;
// The attribute bits flag 0x1 replaces, and the mode's write bits.
constexpr uint32_t kReplaceableAttributes = 0x1 | 0x2 | 0x4 | 0x20;
// 0x92 is octal 0222, the write bits of owner, group and others together.
constexpr uint16_t kModeWriteBits = 0x92;

}  // namespace

// Refreshes the record's own size fields from a stream. A null stream leaves them as they were, so
// the last known sizes survive.
void CFileReFsRecord1::CopyStreamSizes(const CmsStream1* stream) {
    if (stream != nullptr) {
        AllocatedSize = stream->AllocatedSize();
        FileSize = stream->FileSize();
    }
}

// Can be called again on a record that is already set up: Init is skipped once there is a file
// table, and no second stream is made once m_streams is set. The parent must already have its
// directory table.
Result CFileReFsRecord1::Init2(CmsTrCtx1* ctx, const uint16_t* name, uint32_t units,
                               CFileReFsRecord1* parent) {
    api::IBaseLog* log = m_volume->GetLog();
    if (ctx == nullptr || parent == nullptr || parent->DirectoryTable() == nullptr) {
        return REFS_ERROR(log, api::kErrInvalid, kSource);
    }
    Result status = api::kOk;
    if (m_fileTable == nullptr) {
        status = Init(ctx, name, units, parent->DirectoryTable(), true, true, parent);
        if (status != api::kOk) {
            return status;
        }
    }
    const SmsBigIdentifier1& pid = parent->Id();
    // This one entry under the metadata directory gets its file table but no data stream, so later
    // calls must expect m_streams to be null even after success.
    if (m_streams != nullptr ||
        (pid.High == kRefs1MetadataDirectory && pid.Low == kRefs1DasdFileLow)) {
        return api::kOk;
    }
    CmsStream1* stream = nullptr;
    status = m_fileTable->MsCreateStream(&stream, ctx, &s_DataStream, pid.Low,
                                         kRefs1StreamCreateRowExists, 2);
    if (status != api::kOk) {
        return REFS_ERROR(log, status, kSource);
    }
    LinkStream(stream);
    return api::kOk;
}

// ---- data ----------------------------------------------------------------------------------

Result CFileReFsRecord1::GetSize(uint64_t* size, uint64_t* validLength, uint64_t* allocatedSize) {
    // The answer comes from the live stream and not from the record's FileSize and AllocatedSize,
    // which are copies and hold no valid length. Each output pointer may be null.
    const CmsStream1* stream = m_streams;
    if (stream == nullptr) {
        return REFS_ERROR(m_volume->GetLog(), api::kErrInvalid, kSource);
    }
    if (size != nullptr) {
        *size = stream->FileSize();
    }
    if (validLength != nullptr) {
        *validLength = stream->ValidDataLength();
    }
    if (allocatedSize != nullptr) {
        *allocatedSize = stream->AllocatedSize();
    }
    return api::kOk;
}

Result CFileReFsRecord1::Read(CmsTrCtx1* ctx, uint64_t position, void* buffer, uint64_t length,
                              uint64_t* bytesRead) {
    // Cleared before the checks, so a refused call reports zero bytes and not whatever the
    // caller's variable held.
    if (bytesRead != nullptr) {
        *bytesRead = 0;
    }
    if (m_streams == nullptr || ctx == nullptr) {
        return REFS_ERROR(m_volume->GetLog(), api::kErrInvalid, kSource);
    }
    uint64_t done = 0;
    const Result status = m_streams->Read(ctx, this, position, buffer, length, &done);
    // The count is handed back whatever the status, so a read that fails partway still tells how
    // far the stream reported getting.
    if (bytesRead != nullptr) {
        *bytesRead = done;
    }
    return status;
}

Result CFileReFsRecord1::Write(CmsTrCtx1* ctx, uint64_t position, const void* data, uint64_t length,
                               uint64_t* bytesWritten) {
    if (bytesWritten != nullptr) {
        *bytesWritten = 0;
    }
    if (m_streams == nullptr || ctx == nullptr) {
        return REFS_ERROR(m_volume->GetLog(), api::kErrInvalid, kSource);
    }
    // An empty write succeeds without reaching the stream, so it neither changes sizes nor marks
    // the record dirty. It still needs a stream and a context, because those are checked first.
    if (length == 0) {
        return api::kOk;
    }
    uint64_t done = 0;
    const Result status = m_streams->Write(ctx, this, position, data, length, &done);
    if (bytesWritten != nullptr) {
        *bytesWritten = done;
    }
    // Runs even when the write failed, since part of it may have grown the stream. A write that
    // changes neither size does not mark the record dirty here.
    if (m_streams->AllocatedSize() != AllocatedSize || m_streams->FileSize() != FileSize) {
        CopyStreamSizes(m_streams);
        MarkDirty();
    }
    return status;
}

// Changes the stream's size and then the record's copies of it. It does not commit on its own
// context here; SetObjectInfo, which calls it, commits after it has also updated the standard
// information.
Result CFileReFsRecord1::Resize(CmsTrCtx1* ctx, CmsStream1* stream, uint64_t newSize,
                                const uint64_t* newValidLength) {
    if (ctx == nullptr || stream == nullptr) {
        return REFS_ERROR(m_volume->GetLog(), api::kErrInvalid, kSource);
    }
    // A size change never raises the valid length: the bytes it adds read
    // as zeros, never as whatever the new clusters held before.
    uint64_t valid = 0;
    if (newValidLength != nullptr) {
        // Takes the smaller of the two lengths. With 4096 valid bytes now, a request for 10000
        // stays at 4096 and a request for 1000 gives 1000.
        valid = *newValidLength < stream->ValidDataLength() ? *newValidLength
                                                            : stream->ValidDataLength();
        // Points at the local copy, so the caller's value is not altered. A null pointer is passed
        // on as null, leaving the choice to the stream.
        newValidLength = &valid;
    }
    const Result status = stream->Resize(ctx, this, newSize, newValidLength);
    // Steps committed before a failure stay: the sizes follow the stream.
    Touch(true);
    CopyStreamSizes(stream);
    return status;
}

// Unlike Read and Write, this takes the volume's context itself, and so also commits or aborts and
// then releases it.
Result CFileReFsRecord1::GetMapEx(uint64_t position, uint64_t length, uint32_t flags,
                                  MapInfo* map) {
    api::IBaseLog* log = m_volume->GetLog();
    CmsTrCtx1* ctx = m_volume->GetVolumeContext();
    if (map == nullptr || ctx == nullptr) {
        return REFS_ERROR(log, api::kErrInvalid, kSource);
    }
    if (m_streams == nullptr) {
        std::memset(map, 0, sizeof(*map));
        return REFS_ERROR(log, api::kErrInvalid, kSource);
    }
    // Growing a file on a volume that may not write would be kept in
    // memory only: refused.
    if ((flags & kRefs1MapAllocate) != 0 && !m_volume->MayWrite()) {
        std::memset(map, 0, sizeof(*map));
        return REFS_ERROR(log, api::kErrReadOnly, kSource);
    }
    Result status = api::kOk;
    // Only a full log is worth another try: the failed attempt is aborted, the volume flushed, and
    // the same request repeated. If the limit were 3, attempts 0, 1 and 2 would run and the third
    // failure would end the loop.
    for (uint32_t attempt = 0;; ++attempt) {
        status = m_streams->GetMapEx(ctx, this, position, length, flags, map);
        if (status == api::kOk) {
            // The mapping may have allocated space, so the record's sizes are refreshed before the
            // commit. A commit that fails is reported and not retried.
            CopyStreamSizes(m_streams);
            status = ctx->Commit(false);
            break;
        }
        ctx->Abort();
        if (status != api::kNtLogFull || attempt + 1 >= kRefs1LogFullAttempts) {
            break;
        }
        const Result flushed = m_volume->FlushFlags(ctx, 3, nullptr, 0);
        if (flushed != api::kOk) {
            status = flushed;
            break;
        }
    }
    ctx->Release();
    if (status != api::kOk) {
        return REFS_ERROR(log, CFileSystemRefs1::BoundaryStatus(status), kSource);
    }
    return api::kOk;
}

// ---- the framework view --------------------------------------------------------------------

Result CFileReFsRecord1::GetObjectInfo(CmsTrCtx1* ctx, FileInfo* info) {
    if (info == nullptr) {
        return REFS_ERROR(m_volume->GetLog(), api::kErrInvalid, kSource);
    }
    info->uid = 0;
    info->gid = 0;
    info->device = 0;
    info->mode = 0;
    info->objectId = m_packedId;
    info->creationTime = CreationTime;
    info->accessTime = LastAccessTime;
    info->writeTime = LastWriteTime;
    info->changeTime = ChangeTime;
    // The stream is preferred because it knows the valid length. Without one, the record's copies
    // are used and the whole file size is reported as valid.
    if (m_streams != nullptr) {
        info->allocatedSize = m_streams->AllocatedSize();
        info->dataSize = m_streams->FileSize();
        info->driverValue64[0] = m_streams->ValidDataLength();
    } else {
        info->allocatedSize = AllocatedSize;
        info->dataSize = FileSize;
        info->driverValue64[0] = FileSize;
    }
    info->attributes2 = Attributes;
    if ((Attributes & (kRefs1AttrDirectory | kRefs1AttrDirectoryIndex)) != 0) {
        // Either directory bit is reported as the plain directory bit, with the index bit removed.
        // The stored bits stay visible unchanged in attributes2.
        info->attributes =
            (Attributes & ~kRefs1AttrDirectoryIndex) | kRefs1AttrDirectory | kRefs1InfoPlain;
    } else {
        info->attributes = Attributes | kRefs1InfoPlain;
        const uint32_t kind = Attributes & kRefs1AttrSpecialMask;
        const uint64_t size = info->dataSize;
        // Shared by both reads below, so it must be large enough for the link signature as well as
        // for the device data.
        uint8_t head[kRefs1DeviceSize] = {};
        uint32_t headLength = 0;
        Result status = api::kOk;
        // The attribute and size tests keep ordinary files from costing a read. Without a context
        // nothing is read, and the check below gets a head length of zero.
        if (ctx != nullptr && m_streams != nullptr) {
            if (kind == kRefs1AttrSystem && size >= kRefs1LinkMinSize &&
                size <= kRefs1LinkMaxSize) {
                uint64_t got = 0;
                status = Read(ctx, 0, head, sizeof(kRefs1LinkSignature), &got);
                headLength = uint32_t(got);
            } else if (kind == kRefs1AttrDevice && size == kRefs1DeviceSize) {
                uint64_t got = 0;
                status = Read(ctx, 0, head, kRefs1DeviceSize, &got);
                headLength = uint32_t(got);
            }
        }
        if (status != api::kOk) {
            return REFS_ERROR(m_volume->GetLog(), status, kSource);
        }
        uint32_t word = 0;
        uint16_t mode = 0;
        uint32_t device = 0;
        // When the file is not special, mode and device keep the zeros set at the top.
        if (Refs1SpecialFile(Attributes, size, head, headLength, &word, &mode, &device)) {
            info->attributes |= word;
            info->mode = mode;
            info->device = device;
        }
    }
    info->links = IsDeleted() ? 0 : 1;
    info->driverValue16 = 0;
    return api::kOk;
}

Result CFileReFsRecord1::SetObjectInfo(const FileInfo* info, uint32_t flags) {
    api::IBaseLog* log = m_volume->GetLog();
    CmsTrCtx1* ctx = m_volume->GetVolumeContext();
    if (info == nullptr || ctx == nullptr) {
        return REFS_ERROR(log, api::kErrInvalid, kSource);
    }
    // A change on a volume that may not write would live in memory only.
    if (!m_volume->MayWrite()) {
        return REFS_ERROR(log, api::kErrReadOnly, kSource);
    }
    if ((flags & kSetAttributes) != 0) {
        // Only the replaceable bits, 0x27 together, are exchanged. With Attributes 0x2021 and a
        // request of 0x12, 0x2000 is kept, 0x02 is taken and 0x10 is ignored, giving 0x2002.
        Attributes =
            (Attributes & ~kReplaceableAttributes) | (info->attributes & kReplaceableAttributes);
    } else if ((flags & kSetOrAttributes) != 0) {
        Attributes |= info->attributes;
    } else if ((flags & kSetClearAttributes) != 0) {
        Attributes &= ~info->attributes;
    }
    // Replaces the whole word, discarding the result of the step above.
    if ((flags & kSetAttributes2) != 0) {
        Attributes = info->attributes2;
    }
    if ((flags & kSetFromMode) != 0) {
        // Comes last, so the mode decides the read-only bit over the earlier steps. Mode 0444 sets
        // it; 0644 clears it, as one write bit is enough.
        if ((info->mode & kModeWriteBits) == 0) {
            Attributes |= kRefs1AttrReadOnly;
        } else {
            Attributes &= ~kRefs1AttrReadOnly;
        }
    }
    if ((flags & kSetCreationTime) != 0) {
        CreationTime = info->creationTime;
    }
    if ((flags & kSetWriteTime) != 0) {
        LastWriteTime = info->writeTime;
    }
    if ((flags & kSetAccessTime) != 0) {
        LastAccessTime = info->accessTime;
    }
    if ((flags & kSetChangeTime) != 0) {
        ChangeTime = info->changeTime;
    } else {
        // Any call without an explicit change time counts as a change now, even if no other flag
        // is set.
        ChangeTime = Now();
    }
    MarkDirty();
    Result status = api::kOk;
    if ((flags & kSetDataSize) != 0 && m_streams != nullptr) {
        // The valid length never rises here: bytes a size change adds read
        // as zeros, never as whatever the new clusters held before.
        uint64_t valid = m_streams->ValidDataLength();
        // The caller must fill driverValue64[0] along with dataSize, as GetObjectInfo does: a zero
        // left there cuts the valid length to zero. With 8192 valid now, 6000 asked for and a new
        // size of 5000, the result is 5000.
        if (info->driverValue64[0] < valid) {
            valid = info->driverValue64[0];
        }
        if (info->dataSize < valid) {
            valid = info->dataSize;
        }
        for (uint32_t attempt = 0;; ++attempt) {
            // The resize precedes the standard information update because it also refreshes the
            // record's FileSize and AllocatedSize.
            status = Resize(ctx, m_streams, info->dataSize, &valid);
            if (status == api::kOk) {
                break;
            }
            ctx->Abort();
            if (status != api::kNtLogFull || attempt + 1 >= kRefs1LogFullAttempts) {
                break;
            }
            const Result flushed = m_volume->FlushFlags(ctx, 3, nullptr, 0);
            if (flushed != api::kOk) {
                status = flushed;
                break;
            }
        }
    }
    // Reached directly when no size change was asked for. A failed resize skips this update, and
    // its status goes to the caller.
    if (status == api::kOk) {
        for (uint32_t attempt = 0;; ++attempt) {
            status = UpdateStandardInformation(ctx);
            if (status == api::kOk) {
                status = ctx->Commit(false);
                break;
            }
            ctx->Abort();
            if (status != api::kNtLogFull || attempt + 1 >= kRefs1LogFullAttempts) {
                break;
            }
            const Result flushed = m_volume->FlushFlags(ctx, 3, nullptr, 0);
            if (flushed != api::kOk) {
                status = flushed;
                break;
            }
        }
    }
    ctx->Release();
    if (status != api::kOk) {
        return REFS_ERROR(log, CFileSystemRefs1::BoundaryStatus(status), kSource);
    }
    return api::kOk;
}

}  // namespace VOZD
