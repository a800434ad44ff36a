// What the directory and file sources share: the source tags, the record
// behind a framework object, the boundary status, the run of one step in
// the volume's own context and small byte helpers.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "core/api/result_codes.h"
#include "vozd/src/refs/refs3/refs3_base.h"
#include "vozd/src/refs/refs3/refs3_dir.h"
#include "vozd/src/refs/refs3/refs3_file.h"
#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/refs3_record.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"

namespace VOZD {

inline constexpr const char* kRefs3DirSource = "dirrefs";
inline constexpr const char* kRefs3FileSource = "filerefs";
inline constexpr const char* kRefs3VolumeSource = "fsrefs";

// The record behind a framework object of this driver, null for any other.
CFileReFsRecord* Refs3RecordOf(CFSObject* object);

// An engine status as the framework sees it: library codes as they are,
// damage met on the way (bad checksum, corrupt metadata or row)
// kErrInconsistent, anything else unchanged.
Result Refs3Boundary(Result status);

// Clears the way for a new name in dir: a live object is kErrExists
// (unless it is `self`, a change of letter case); an unlinked open file
// moves to the orphan directory; an unlinked directory is deleted now.
Result Refs3ClearNameForNew(CDirRefs* dir, CmsTrCtx* ctx, const uint16_t* name, uint32_t units,
                            const CFileReFsRecord* self);

// Opens a name of dir in the volume's context (one more attempt after a
// full log): the record's open object, or a new one (fresh set; on a
// failure with fresh set the caller destroys *out).
Result Refs3OpenEntry(CDirRefs* dir, const uint16_t* name, uint32_t units, CFSObject** out,
                      bool* fresh);

// The record's Flush; when the object closes, its tables are written (a
// deleted record's go). While objects are open their changed tables wait
// on the volume's queue for the next lazy write, flush or checkpoint.
Result Refs3FlushRecord(CmsTrCtx* ctx, CFileReFsRecord* record, bool close);

// Writes the tables of the records now (each table's bound set, with the
// owners: object records and the roots in their parents' rows): at a close,
// and at the mount, whose context has bound the new directories to the
// checkpoint's own tables (that ring is not written by the volume's queue,
// and the checkpoint does not write directory tables). Null records are
// passed over.
Result Refs3WriteTables(CmsTrCtx* ctx, std::initializer_list<CFileReFsRecord*> records);

// Runs one step in the volume's own context: committed on success (with
// the flush flag when asked), aborted on failure. A full log is aborted,
// the volume makes room once and the step runs again; a log still full
// (or room that could not be made) is logged with code 42 and gives
// kErrFormatLimit. The context is released at the end; `step` is called
// as Result(CmsTrCtx*).
template <class Step>
Result Refs3RunStep(CFileSystemRefs* volume, const char* source, bool flushCommit, Step step) {
    api::IBaseLog* log = volume->GetLog();
    CmsTrCtx* ctx = volume->GetVolumeContext();
    if (ctx == nullptr) {
        return REFS_ERROR(log, api::kErrInvalid, source);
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
        ctx->Abort();
        if (status != api::kNtLogFull) {
            break;
        }
        if (attempt == 0 && volume->OnFullLog(ctx) == api::kOk) {
            continue;
        }
        if (log != nullptr) {
            log->Error(int32_t(kRefs3LogStillFullCode), source, uint64_t(__LINE__));
        }
        status = api::kErrFormatLimit;
        break;
    }
    const Result released = ctx->Release();
    if (status == api::kOk && released != api::kOk) {
        status = released;
    }
    return Refs3Boundary(status);
}

inline void Refs3StoreU64(uint8_t* p, uint64_t value) {
    std::memcpy(p, &value, sizeof(value));
}

inline uint16_t Refs3LoadU16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

inline uint64_t Refs3LoadU64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

// Case folding through the volume's up-case table (ASCII without one).
inline uint16_t Refs3Fold(const uint16_t* upcase, uint16_t unit) {
    if (upcase != nullptr) {
        return upcase[unit];
    }
    return unit >= 'a' && unit <= 'z' ? uint16_t(unit - 32) : unit;
}

}  // namespace VOZD
