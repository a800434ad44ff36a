// The file object over a file record.
#include "vozd/src/refs/refs1_file.h"

#include <algorithm>
#include <cstring>

#include "core/api/result_codes.h"
#include "vozd/src/refs/refs1_bptree.h"
#include "vozd/src/refs/refs1_dir.h"
#include "vozd/src/refs/refs1_fs.h"
#include "vozd/src/refs/refs1_record.h"
#include "vozd/src/refs/refs1_stream.h"
#include "vozd/src/refs/refs1_trctx.h"

namespace VOZD {

namespace {

// Serves reads, writes, size changes and queries on a file by passing them to its record, which
// does the work on the volume. New makes the object and Init must then bind it to a record; the
// object holds a reference to that record until it is destroyed. Write, SetSize and Flush go
// through RunChangingStep, which commits, aborts and retries, while Read and GetObjectInfo take
// the volume's context themselves and try once. Engine statuses from these steps are turned into
// boundary statuses before they reach the caller.
constexpr const char* kSource = "filerefs";

// ReadSymLink compares with the size of one of these signatures; the check keeps both the same
// length.
static_assert(sizeof(kRefs1IntxLinkSignature) == sizeof(kRefs1LinkSignature));

}  // namespace

// Allocates from the volume's memory manager and gives null for a null volume. The object has no
// record yet, so most calls fail until Init has run.
CFileRefs1* CFileRefs1::New(CFileSystemRefs1* volume) {
    if (volume == nullptr) {
        return nullptr;
    }
    return new (volume->GetMemMgr()) CFileRefs1(volume);
}

CFileRefs1::CFileRefs1(CFileSystemRefs1* volume) : CFile(volume->GetMemMgr()), m_volume(volume) {
    m_type = kFileObject;
}

CFileRefs1::~CFileRefs1() {
    if (m_record != nullptr) {
        // The record's link back is cleared only if it still points here, so another object that
        // has taken the place stays registered.
        if (m_record->OpenObject() == this) {
            m_record->SetOpenObject(nullptr);
        }
        CFileReFsRecord1* record = m_record;
        // The member is cleared before the reference is given up, because Release may end the
        // record's life.
        m_record = nullptr;
        record->Release();
    }
}

// The object frees itself, so it must come from New and must not be touched after this call.
void CFileRefs1::Destroy() {
    delete this;
}

// Binds the object to a record, loading the record first if it has no table yet. It works once:
// after a failure the record stays attached, a second call is refused, and the destructor gives
// the reference back.
Result CFileRefs1::Init(CmsTrCtx1* ctx, CFileReFsRecord1* record, CDirRefs1* parent,
                        const void* name, uint32_t length, bool existing) {
    api::IBaseLog* log = m_volume->GetLog();
    if (m_record != nullptr) {
        return REFS_ERROR(log, api::kErrInvalid, kSource);
    }
    if (ctx == nullptr || record == nullptr) {
        return REFS_ERROR(log, api::kErrInvalid, kSource);
    }
    record->AddRef();
    m_record = record;
    CFileReFsRecord1* parentRecord = parent != nullptr ? parent->Record() : nullptr;
    // A record that already has its table is used as it is and needs no parent. Loading one needs
    // the parent's directory table, so there a missing parent is an error.
    if (record->FileTable() == nullptr) {
        if (parentRecord == nullptr) {
            return REFS_ERROR(log, api::kErrInvalid, kSource);
        }
        Result status = record->Init(ctx, static_cast<const uint16_t*>(name), length,
                                     parentRecord->DirectoryTable(), existing, true, parentRecord);
        if (status != api::kOk) {
            return REFS_ERROR(log, status, kSource);
        }
        const SmsBigIdentifier1& pid = parentRecord->Id();
        // The files under the direct-access file have no data of their own.
        if (record->FirstStream() == nullptr &&
            !(pid.High == kRefs1MetadataDirectory && pid.Low == kRefs1DasdFileLow)) {
            // A record that came out of loading without a stream gets a data stream now, since
            // SetSize refuses a record that has none.
            CmsStream1* stream = nullptr;
            status =
                record->FileTable()->MsCreateStream(&stream, ctx, &CFileReFsRecord1::s_DataStream,
                                                    pid.Low, kRefs1StreamCreateRowExists, 2);
            if (status != api::kOk) {
                return REFS_ERROR(log, status, kSource);
            }
            record->LinkStream(stream);
        }
    }
    // Set before the base class is initialised; if that fails, the destructor clears it again.
    record->SetOpenObject(this);
    const Result status =
        CFSObject::Init(parent, kNameUtf16, name, kFileObject, length, 0, nullptr, 0);
    if (status != api::kOk) {
        return REFS_ERROR(log, status, kSource);
    }
    return api::kOk;
}

// ---- changing steps ------------------------------------------------------

namespace {

// One changing step of a file, run in the volume's context: committed on
// success, aborted on failure; a full log is flushed and the step tried
// again a bounded number of times; a full volume is kErrFormatLimit.
template <class Step>
Result RunChangingStep(CFileSystemRefs1* volume, bool flushCommit, Step step) {
    // The step may run several times, so it has to start afresh on each call and must not rely on
    // what an earlier attempt left in its captured variables.
    api::IBaseLog* log = volume->GetLog();
    CmsTrCtx1* ctx = volume->GetVolumeContext();
    if (ctx == nullptr) {
        return REFS_ERROR(log, api::kErrInvalid, kSource);
    }
    Result status = api::kOk;
    for (uint32_t attempt = 0;; ++attempt) {
        status = step(ctx);
        if (status == api::kOk) {
            status = ctx->Commit(flushCommit);
            if (status == api::kOk) {
                break;
            }
        }
        // Reached after a failed commit as well as after a failed step. It comes before the flush,
        // so that the flush does not run on top of a half-done step.
        ctx->Abort();
        // The count includes the first run: with a limit of 4, say, attempts 0, 1 and 2 may be
        // followed by another and attempt 3 returns the log full status.
        if (status == api::kNtLogFull && attempt + 1 < kRefs1FileLogFullRetries) {
            const Result flushed = volume->FlushFlags(ctx, 3, nullptr, 0);
            if (flushed != api::kOk) {
                // A failed flush replaces the log full status, as it is the reason no further
                // attempt is made.
                status = flushed;
                break;
            }
            continue;
        }
        break;
    }
    // Every way out of the loop ends here, so the context is released once however many attempts
    // were made.
    ctx->Release();
    if (status == api::kNtDiskFull) {
        REFS_ERROR(log, status, kSource);
        return api::kErrFormatLimit;
    }
    if (status != api::kOk) {
        REFS_ERROR(log, status, kSource);
        return CFileSystemRefs1::BoundaryStatus(status);
    }
    return api::kOk;
}

}  // namespace

// A zero length succeeds at once, before the record, the buffer or write access is looked at. The
// count is zero on every failure, even if part of the data was handled before the abort.
Result CFileRefs1::Write(uint64_t offset, size_t* done, const void* buffer, size_t length) {
    if (done != nullptr) {
        *done = 0;
    }
    if (length == 0) {
        return api::kOk;
    }
    if (m_record == nullptr || buffer == nullptr) {
        return REFS_ERROR(m_volume->GetLog(), api::kErrInvalid, kSource);
    }
    if (!m_volume->MayWrite()) {
        // Nothing would reach the device: say so rather than succeed.
        return REFS_ERROR(m_volume->GetLog(), api::kErrReadOnly, kSource);
    }
    uint64_t written = 0;
    // Commits without the flush flag; Flush is the call that commits with it.
    const Result status = RunChangingStep(m_volume, false, [&](CmsTrCtx1* ctx) {
        // Clears the count of an aborted attempt, so a retry reports just its own bytes.
        written = 0;
        return m_record->Write(ctx, offset, buffer, length, &written);
    });
    if (status == api::kOk && done != nullptr) {
        *done = size_t(written);
    }
    return status;
}

// Changes the size of the record's first stream. The allocated size is read after the commit and
// is left untouched on failure.
Result CFileRefs1::SetSize(uint64_t size, const uint64_t* validSize, uint64_t* allocatedSize) {
    if (m_record == nullptr || m_record->FirstStream() == nullptr) {
        return REFS_ERROR(m_volume->GetLog(), api::kErrInvalid, kSource);
    }
    if (!m_volume->MayWrite()) {
        return REFS_ERROR(m_volume->GetLog(), api::kErrReadOnly, kSource);
    }
    const Result status = RunChangingStep(m_volume, false, [&](CmsTrCtx1* ctx) {
        return m_record->Resize(ctx, m_record->FirstStream(), size, validSize);
    });
    if (status == api::kOk && allocatedSize != nullptr) {
        *allocatedSize = m_record->FirstStream()->AllocatedSize();
    }
    return status;
}

// Flushes the record in a flushing commit. With `close` the object is destroyed even when the
// flush failed, so the caller must drop its pointer whatever status comes back.
Result CFileRefs1::Flush(bool close) {
    Result status = api::kOk;
    if (m_record != nullptr) {
        status = RunChangingStep(
            m_volume, true, [&](CmsTrCtx1* ctx) { return m_record->Flush(ctx, close ? 1 : 0); });
    }
    if (close) {
        Destroy();
    }
    return status;
}

// ---- reading steps -------------------------------------------------------

Result CFileRefs1::Read(uint64_t offset, size_t* done, void* buffer, size_t length) {
    if (done != nullptr) {
        *done = 0;
    }
    // A null buffer is accepted for a zero length only.
    if (m_record == nullptr || (buffer == nullptr && length != 0)) {
        return REFS_ERROR(m_volume->GetLog(), api::kErrInvalid, kSource);
    }
    CmsTrCtx1* ctx = m_volume->GetVolumeContext();
    if (ctx == nullptr) {
        return REFS_ERROR(m_volume->GetLog(), api::kErrInvalid, kSource);
    }
    uint64_t read = 0;
    Result status = m_record->Read(ctx, offset, buffer, length, &read);
    if (status == api::kOk) {
        // Reading runs in the volume's context too, so it is ended by a commit; if that fails, the
        // whole read counts as failed and the count stays zero.
        status = ctx->Commit(false);
    }
    if (status != api::kOk) {
        ctx->Abort();
    }
    ctx->Release();
    if (status != api::kOk) {
        REFS_ERROR(m_volume->GetLog(), status, kSource);
        return CFileSystemRefs1::BoundaryStatus(status);
    }
    if (done != nullptr) {
        *done = size_t(read);
    }
    return api::kOk;
}

Result CFileRefs1::GetObjectInfo(FileInfo* info) {
    if (info == nullptr || m_record == nullptr) {
        return REFS_ERROR(m_volume->GetLog(), api::kErrInvalid, kSource);
    }
    // The base class fills its part first and the record then works on the same structure, so
    // values set by the record win.
    Result status = CFSObject::GetObjectInfo(info);
    if (status != api::kOk) {
        return REFS_ERROR(m_volume->GetLog(), status, kSource);
    }
    CmsTrCtx1* ctx = m_volume->GetVolumeContext();
    if (ctx == nullptr) {
        return REFS_ERROR(m_volume->GetLog(), api::kErrInvalid, kSource);
    }
    status = m_record->GetObjectInfo(ctx, info);
    if (status == api::kOk) {
        status = ctx->Commit(false);
    }
    if (status != api::kOk) {
        ctx->Abort();
    }
    ctx->Release();
    if (status != api::kOk) {
        REFS_ERROR(m_volume->GetLog(), status, kSource);
        return CFileSystemRefs1::BoundaryStatus(status);
    }
    return api::kOk;
}

Result CFileRefs1::SetObjectInfo(const FileInfo* info, uint32_t mask) {
    if (info == nullptr || m_record == nullptr) {
        return REFS_ERROR(m_volume->GetLog(), api::kErrInvalid, kSource);
    }
    if (!m_volume->MayWrite()) {
        return REFS_ERROR(m_volume->GetLog(), api::kErrReadOnly, kSource);
    }
    // No context is taken and no commit is made here; the record's own status goes to the caller
    // as it is.
    return m_record->SetObjectInfo(info, mask);
}

Result CFileRefs1::GetSize(uint64_t* size, uint64_t* validSize, uint64_t* allocatedSize) {
    if (m_record == nullptr) {
        return REFS_ERROR(m_volume->GetLog(), api::kErrInvalid, kSource);
    }
    return m_record->GetSize(size, validSize, allocatedSize);
}

Result CFileRefs1::GetMap(uint64_t offset, uint64_t count, uint32_t flags, MapInfo* map) {
    if (m_record == nullptr || map == nullptr) {
        return REFS_ERROR(m_volume->GetLog(), api::kErrInvalid, kSource);
    }
    const Result status = m_record->GetMapEx(offset, count, flags, map);
    if (status != api::kOk) {
        REFS_ERROR(m_volume->GetLog(), status, kSource);
        return CFileSystemRefs1::BoundaryStatus(status);
    }
    return api::kOk;
}

// All bits set stands for no id, here and in GetParentID.
uint64_t CFileRefs1::GetObjectID() const {
    return m_record != nullptr ? m_record->PackedId() : ~uint64_t{0};
}

// One parent is known, at index 0; any other index, or an object without a parent, gives the no-id
// value.
uint64_t CFileRefs1::GetParentID(uint32_t index) const {
    if (index == 0 && m_pParent != nullptr) {
        return m_pParent->GetObjectID();
    }
    return ~uint64_t{0};
}

const void* CFileRefs1::GetNameByPos(uint32_t, uint8_t*, uint32_t*) const {
    return nullptr;
}

// Extended attributes are refused by all three calls, whatever the arguments.
Result CFileRefs1::ListEa(void*, uint32_t, uint32_t*) {
    return api::kErrNotSupported;
}

Result CFileRefs1::GetEa(const char*, uint32_t, void*, uint32_t, uint32_t*) {
    return api::kErrNotSupported;
}

Result CFileRefs1::SetEa(const char*, uint32_t, const void*, uint32_t, uint32_t) {
    return api::kErrNotSupported;
}

// Gives the target of a link stored as file data: a signature, then 16-bit text, returned as UTF-8
// with a closing zero. A file that is not such a link is no error: the status is kOk with an empty
// text and length 0.
Result CFileRefs1::ReadSymLink(void* buffer, uint32_t size, uint32_t* length) {
    char* out = static_cast<char*>(buffer);
    if (out != nullptr && size != 0) {
        out[0] = 0;
    }
    if (length != nullptr) {
        *length = 0;
    }
    uint64_t bytes = 0;
    Result status = GetSize(&bytes, nullptr, nullptr);
    if (status != api::kOk) {
        return REFS_ERROR(m_volume->GetLog(), status, kSource);
    }
    // The size is checked before anything is allocated, so a large ordinary file is neither read
    // nor given a buffer of its size.
    if (bytes > kRefs1IntxLinkMaxSize || bytes < kRefs1IntxLinkMinSize || out == nullptr ||
        size == 0) {
        return api::kOk;
    }
    api::IBaseMemoryManager* mm = GetMemMgr();
    auto* data = static_cast<uint8_t*>(mm->Malloc(size_t(bytes), 0));
    if (data == nullptr) {
        return REFS_ERROR(m_volume->GetLog(), api::kErrNoMemory, kSource);
    }
    size_t got = 0;
    status = Read(0, &got, data, size_t(bytes));
    // The order matters: the signature is compared only once the whole file has been read, as the
    // buffer is not cleared when allocated.
    if (status != api::kOk || got != bytes ||
        std::memcmp(data, kRefs1IntxLinkSignature, sizeof(kRefs1IntxLinkSignature)) != 0) {
        // Not a link (or unreadable): nothing to give.
        mm->Free(data);
        return status;
    }
    // The text follows the first 8 bytes in units of two bytes: a file of 28 bytes holds (28 - 8)
    // / 2 = 10 units.
    uint64_t units = (bytes - 8) / 2;
    const uint8_t* text = data + 8;
    // Drops one closing zero unit, so that it is not counted in the length. With 10 units the
    // bytes looked at are 18 and 19 of the text.
    if (units != 0 && text[2 * (units - 1)] == 0 && text[2 * (units - 1) + 1] == 0) {
        --units;
    }
    api::IBaseStringManager* sm = m_volume->GetStringManager();
    uint64_t converted = 0;
    if (units != 0 && sm != nullptr) {
        // Converted whole, then cut to the caller's room: the target is
        // bytes for the caller, never a path followed here.
        uint64_t needed = 0;
        // The first call has no output buffer and just asks for the size, so too small a buffer is
        // the expected answer here.
        if (Result(sm->Convert(kNameUtf16, text, units, kNameUtf8, nullptr, 0, &needed)) ==
                api::kErrBufferTooSmall &&
            needed != 0) {
            auto* whole = static_cast<char*>(mm->Malloc(size_t(needed) + 1, 0));
            if (whole == nullptr) {
                mm->Free(data);
                return REFS_ERROR(m_volume->GetLog(), api::kErrNoMemory, kSource);
            }
            uint64_t made = 0;
            if (sm->Convert(kNameUtf16, text, units, kNameUtf8, whole, needed + 1, &made) == 0) {
                // One byte is kept for the closing zero: with size 8 and 12 bytes made, 7 are
                // copied and the zero goes to out[7].
                converted = std::min<uint64_t>(made, size - 1);
                std::memcpy(out, whole, size_t(converted));
            }
            mm->Free(whole);
        }
    }
    // In range because size is not 0 here and converted is at most size - 1. If the conversion
    // failed, converted is still 0 and the text comes out empty.
    out[converted] = 0;
    if (length != nullptr) {
        *length = uint32_t(converted);
    }
    mm->Free(data);
    return api::kOk;
}

}  // namespace VOZD
