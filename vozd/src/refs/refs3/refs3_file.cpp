// The ReFS 3.x file object over a file record.
#include "vozd/src/refs/refs3/refs3_file.h"

#include <cstring>

#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/refs3_dir_internal.h"
#include "vozd/src/refs/refs3/refs3_stream.h"

namespace VOZD {

namespace {

// Serves the framework's file calls by passing them to one file record, which Init binds and the
// destructor lets go. Metadata queries and reads take a context from the volume, then commit or
// abort it and release it themselves. Resizes, writes and flushes hand a lambda to Refs3RunStep,
// which supplies the context. The record also points back at its open object, so binding and
// teardown have to keep both directions in step. Calls that need the record answer kErrInvalid
// while none is bound.
constexpr const char* kSource = kRefs3FileSource;

// The data stream's open mode and checksum argument when a file object
// opens an existing stream.
constexpr uint32_t kOpenExistingStream = kRefs3StreamRowExists;
constexpr uint8_t kOpenChecksumArgument = 2;

}  // namespace

// The constructor reads the memory manager from the volume, so the null test has to come before
// the allocation.
CFileRefs* CFileRefs::New(CFileSystemRefs* volume) {
    if (volume == nullptr) {
        return nullptr;
    }
    return new (volume->GetMemMgr()) CFileRefs(volume);
}

CFileRefs::CFileRefs(CFileSystemRefs* volume) : CFile(volume->GetMemMgr()), m_volume(volume) {
    m_type = kFileObject;
}

CFileRefs::~CFileRefs() {
    if (m_record != nullptr) {
        // The back pointer is cleared only if it still names this object. Another file object may
        // have been opened on the same record since, and its registration has to survive this
        // destructor.
        if (m_record->OpenObject() == this) {
            m_record->SetOpenObject(nullptr);
        }
        // The member is emptied before Release, because that call may drop the last reference and
        // start the record's own teardown. After ForgetRecord the whole block is skipped, and the
        // reference stays with the caller of that method.
        CFileReFsRecord* record = m_record;
        m_record = nullptr;
        record->Release();
    }
}

void CFileRefs::Destroy() {
    delete this;
}

// Once AddRef has run, a failing step leaves the record bound and the destructor drops the
// reference. A failed Init therefore cannot be repeated on the same object, since the m_record
// test refuses it; destroy it and make a new one.
Result CFileRefs::Init(CmsTrCtx* ctx, CFileReFsRecord* record, CDirRefs* parent,
                       const uint16_t* name, uint32_t units, bool existing) {
    api::IBaseLog* log = m_volume->GetLog();
    if (m_record != nullptr || ctx == nullptr || record == nullptr) {
        return REFS_ERROR(log, api::kErrInvalid, kSource);
    }
    record->AddRef();
    m_record = record;
    CFileReFsRecord* parentRecord = parent != nullptr ? parent->Record() : nullptr;
    // The parent matters only for a record whose table is still closed. A record that is already
    // initialised can be bound with a null parent.
    if (record->RecordTable() == nullptr) {
        if (parentRecord == nullptr || parentRecord->DirectoryTable() == nullptr) {
            return REFS_ERROR(log, api::kErrInvalid, kSource);
        }
        Result status = record->Init(ctx, name, units, parentRecord->DirectoryTable(), existing,
                                     true, parentRecord, false);
        if (status != api::kOk) {
            return REFS_ERROR(log, status, kSource);
        }
    }
    // A record that already has its data stream keeps it, so a second open neither creates another
    // stream nor resets AllocatedAtOpen.
    if (record->DataStream() == nullptr && record->RecordTable() != nullptr) {
        CmsStream* stream = nullptr;
        const CmsKey key = CFileReFsRecord::s_DataStreamKey.Key();
        Result status = record->RecordTable()->MsCreateStream(
            &stream, ctx, &key, record->Id().Low, kOpenExistingStream, kOpenChecksumArgument);
        if (status != api::kOk) {
            return REFS_ERROR(log, status, kSource);
        }
        record->LinkStream(stream, true);
        record->AllocatedAtOpen = stream->AllocatedSize();
    }
    // Registered only after the table and stream steps have passed. If the base Init below fails,
    // the destructor finds itself registered and undoes this.
    record->SetOpenObject(this);
    const Result status =
        CFSObject::Init(parent, kNameUtf16, name, kFileObject, units, 0, nullptr, 0);
    if (status != api::kOk) {
        return REFS_ERROR(log, status, kSource);
    }
    return api::kOk;
}

// ---- framework operations ----

Result CFileRefs::GetObjectInfo(FileInfo* info) {
    if (info == nullptr || m_record == nullptr) {
        return REFS_ERROR(m_volume->GetLog(), api::kErrInvalid, kSource);
    }
    // The base class fills its part first and the record then adds to the same structure, so the
    // order decides whose value stays in a shared field.
    Result status = CFSObject::GetObjectInfo(info);
    if (status != api::kOk) {
        return REFS_ERROR(m_volume->GetLog(), status, kSource);
    }
    CmsTrCtx* ctx = m_volume->GetVolumeContext();
    if (ctx == nullptr) {
        return REFS_ERROR(m_volume->GetLog(), api::kErrInvalid, kSource);
    }
    status = m_record->GetObjectInfo(ctx, info);
    if (status == api::kOk) {
        status = ctx->Commit();
    } else {
        ctx->Abort();
    }
    ctx->Release();
    // The status is logged as it came, and the caller gets what Refs3Boundary makes of it.
    if (status != api::kOk) {
        REFS_ERROR(m_volume->GetLog(), status, kSource);
        return Refs3Boundary(status);
    }
    return api::kOk;
}

Result CFileRefs::SetObjectInfo(const FileInfo* info, uint32_t mask) {
    if (info == nullptr || m_record == nullptr) {
        return REFS_ERROR(m_volume->GetLog(), api::kErrInvalid, kSource);
    }
    return Refs3Boundary(m_record->SetObjectInfo(info, mask));
}

// All bits set stands for "no id", here and in GetParentID, because 0 could be taken for a real
// one.
uint64_t CFileRefs::GetObjectID() const {
    return m_record != nullptr ? m_record->PackedId() : ~uint64_t{0};
}

// One parent at most is known, so any index above 0 gets the "no id" answer.
uint64_t CFileRefs::GetParentID(uint32_t index) const {
    if (index == 0 && m_pParent != nullptr) {
        return m_pParent->GetObjectID();
    }
    return ~uint64_t{0};
}

const void* CFileRefs::GetNameByPos(uint32_t, uint8_t*, uint32_t*) const {
    return nullptr;
}

Result CFileRefs::Flush(bool close) {
    Result status = api::kOk;
    if (m_record != nullptr) {
        status = Refs3RunStep(m_volume, kSource, true, [&](CmsTrCtx* ctx) {
            return Refs3FlushRecord(ctx, m_record, close);
        });
    }
    // Destroy deletes this object, so nothing after it may touch a member; status is a local for
    // that reason. The caller must drop its pointer after a close even when an error comes back.
    if (close) {
        Destroy();
    }
    return status;
}

Result CFileRefs::ListStreams(void* buffer, uint32_t size, uint32_t* length, uint32_t* count) {
    if (m_record == nullptr) {
        return REFS_ERROR(m_volume->GetLog(), api::kErrInvalid, kSource);
    }
    return m_record->ListStreams(buffer, size, length, count, nullptr);
}

Result CFileRefs::ReadStream(uint8_t kind, const void* name, uint32_t nameLength, uint64_t offset,
                             void* buffer, uint32_t size, uint32_t* done) {
    if (m_record == nullptr) {
        return REFS_ERROR(m_volume->GetLog(), api::kErrInvalid, kSource);
    }
    return m_record->ReadStream(kind, name, nameLength, offset, buffer, size, done);
}

Result CFileRefs::WriteStream(uint8_t kind, const void* name, uint32_t nameLength, uint64_t,
                              const void*, uint32_t, uint32_t* done) {
    if (done != nullptr) {
        *done = 0;
    }
    if (m_record == nullptr) {
        return REFS_ERROR(m_volume->GetLog(), api::kErrInvalid, kSource);
    }
    return m_record->WriteStream(kind, name, nameLength);
}

Result CFileRefs::RemoveStream(uint8_t kind, const void* name, uint32_t nameLength) {
    if (m_record == nullptr) {
        return REFS_ERROR(m_volume->GetLog(), api::kErrInvalid, kSource);
    }
    return m_record->RemoveStream(kind, name, nameLength);
}

Result CFileRefs::ListEa(void*, uint32_t, uint32_t* length) {
    if (length != nullptr) {
        *length = 0;
    }
    return api::kErrNotSupported;
}

Result CFileRefs::GetEa(const char*, uint32_t, void*, uint32_t, uint32_t*) {
    return api::kErrNotSupported;
}

Result CFileRefs::SetEa(const char*, uint32_t, const void*, uint32_t, uint32_t) {
    return api::kErrNotSupported;
}

Result CFileRefs::ReadSymLink(void* buffer, uint32_t size, uint32_t* length) {
    if (m_record == nullptr) {
        return REFS_ERROR(m_volume->GetLog(), api::kErrInvalid, kSource);
    }
    const Result status = m_record->ReadSymLink(buffer, size, length);
    if (status != api::kOk) {
        REFS_ERROR(m_volume->GetLog(), status, kSource);
    }
    return status;
}

Result CFileRefs::GetSize(uint64_t* size, uint64_t* validSize, uint64_t* allocatedSize) {
    if (m_record == nullptr || m_record->DataStream() == nullptr) {
        return REFS_ERROR(m_volume->GetLog(), api::kErrInvalid, kSource);
    }
    return m_record->GetSize(size, validSize, allocatedSize);
}

Result CFileRefs::SetSize(uint64_t size, const uint64_t* allocationSize, uint64_t* allocatedSize) {
    if (m_record == nullptr || m_record->DataStream() == nullptr) {
        return REFS_ERROR(m_volume->GetLog(), api::kErrInvalid, kSource);
    }
    // Without a requested allocation the file size is used: size 10000 with a null pointer asks
    // Resize for 10000 bytes, while a pointer to 65536 asks for 65536.
    const uint64_t allocation = allocationSize != nullptr ? *allocationSize : size;
    // The step may run twice when the log is full. Both values are absolute, so the second attempt
    // asks for the same result as the first.
    const Result status = Refs3RunStep(m_volume, kSource, false, [&](CmsTrCtx* ctx) {
        return m_record->Resize(ctx, size, allocation);
    });
    // Reports the stream's own figure after the resize, which need not equal the requested
    // allocation.
    if (status == api::kOk && allocatedSize != nullptr && m_record->DataStream() != nullptr) {
        *allocatedSize = m_record->DataStream()->AllocatedSize();
    }
    if (status != api::kOk) {
        REFS_ERROR(m_volume->GetLog(), status, kSource);
    }
    return status;
}

Result CFileRefs::Read(uint64_t offset, size_t* done, void* buffer, size_t length) {
    if (done != nullptr) {
        *done = 0;
    }
    if (m_record == nullptr || (buffer == nullptr && length != 0)) {
        return REFS_ERROR(m_volume->GetLog(), api::kErrInvalid, kSource);
    }
    CmsTrCtx* ctx = m_volume->GetVolumeContext();
    if (ctx == nullptr) {
        return REFS_ERROR(m_volume->GetLog(), api::kErrInvalid, kSource);
    }
    // The count stays in a local until the commit has passed. A read of 4096 bytes whose commit
    // fails reports 0 through done, not 4096.
    uint64_t read = 0;
    Result status = m_record->Read(ctx, offset, buffer, length, &read);
    // A read changes nothing of its own; what it touched is committed
    // whatever it answered.
    const Result committed = ctx->Commit();
    if (committed != api::kOk) {
        ctx->Abort();
        // The read's own error wins; a commit error is reported only when the read itself
        // succeeded.
        if (status == api::kOk) {
            status = committed;
        }
    }
    ctx->Release();
    if (status != api::kOk) {
        REFS_ERROR(m_volume->GetLog(), status, kSource);
        return Refs3Boundary(status);
    }
    if (done != nullptr) {
        *done = size_t(read);
    }
    return api::kOk;
}

Result CFileRefs::Write(uint64_t offset, size_t* done, const void* buffer, size_t length) {
    if (done != nullptr) {
        *done = 0;
    }
    // Tested before the record and the buffer, so an empty write succeeds even with a null buffer
    // or no record bound.
    if (length == 0) {
        return api::kOk;
    }
    if (m_record == nullptr || buffer == nullptr) {
        return REFS_ERROR(m_volume->GetLog(), api::kErrInvalid, kSource);
    }
    uint64_t written = 0;
    const Result status = Refs3RunStep(m_volume, kSource, false, [&](CmsTrCtx* ctx) {
        // Each attempt starts its count again. Otherwise a first attempt that stopped at a full
        // log could leave its partial count behind for the second.
        written = 0;
        return m_record->Write(ctx, offset, buffer, length, &written);
    });
    if (status != api::kOk) {
        REFS_ERROR(m_volume->GetLog(), status, kSource);
        return status;
    }
    if (done != nullptr) {
        *done = size_t(written);
    }
    return api::kOk;
}

Result CFileRefs::GetMap(uint64_t offset, uint64_t count, uint32_t flags, MapInfo* map) {
    if (m_record == nullptr || map == nullptr) {
        return REFS_ERROR(m_volume->GetLog(), api::kErrInvalid, kSource);
    }
    const Result status = m_record->GetMapEx(offset, count, flags, map);
    if (status != api::kOk) {
        REFS_ERROR(m_volume->GetLog(), status, kSource);
        return Refs3Boundary(status);
    }
    return api::kOk;
}

}  // namespace VOZD
