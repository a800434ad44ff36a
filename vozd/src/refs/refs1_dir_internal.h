// What the directory's source files share: the source id, the record and
// file object of a framework object, and the retry loop of changing steps.
#pragma once

#include <cstdint>

#include "vozd/src/refs/refs1_base.h"
#include "vozd/src/refs/refs1_dir.h"
#include "vozd/src/refs/refs1_file.h"
#include "vozd/src/refs/refs1_fs.h"
#include "vozd/src/refs/refs1_record.h"
#include "vozd/src/refs/refs1_trctx.h"

namespace VOZD {

inline constexpr const char* kRefs1DirSource = "dirrefs";
// Attempts of an operation that keeps answering log full (each after a
// volume flush) before its status is returned.
inline constexpr uint32_t kRefs1DirLogFullAttempts = 4;

// The record behind a framework object of this driver, null for any other.
CFileReFsRecord1* Refs1RecordOf(CFSObject* object);

// An engine status at the framework boundary (logged): a full volume is
// kErrFormatLimit, library codes pass, other engine failures are
// kErrInconsistent.
Result Refs1DirBoundary(api::IBaseLog* log, Result status);

// Runs a changing operation in the volume's context: committed (with the
// flush flag when asked) on success, aborted on failure; log full is
// answered by a volume flush and a new attempt, a bounded number of times.
// The context is released at the end. Returns the boundary status.
template <class Step>
Result Refs1RunDirStep(CFileSystemRefs1* volume, bool flushCommit, Step step) {
    api::IBaseLog* log = volume->GetLog();
    CmsTrCtx1* ctx = volume->GetVolumeContext();
    if (ctx == nullptr) {
        return REFS_ERROR(log, api::kErrInvalid, kRefs1DirSource);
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
        if (status == api::kNtLogFull && attempt + 1 < kRefs1DirLogFullAttempts) {
            const Result flushed = volume->FlushFlags(ctx, 3, nullptr, 0);
            if (flushed != api::kOk) {
                status = flushed;
                break;
            }
            continue;
        }
        break;
    }
    ctx->Release();
    return Refs1DirBoundary(log, status);
}

// A lookup stack of a context for the life of a scope.
class Refs1DirStack {
public:
    explicit Refs1DirStack(CmsTrCtx1* ctx) : m_ctx(ctx) {
        m_status = ctx->PopLookupStack(&m_stack);
    }
    ~Refs1DirStack();
    Refs1DirStack(const Refs1DirStack&) = delete;
    Refs1DirStack& operator=(const Refs1DirStack&) = delete;
    Result Status() const { return m_status; }
    SmsLookupStack1* Get() const { return m_stack; }

private:
    CmsTrCtx1* m_ctx;
    SmsLookupStack1* m_stack = nullptr;
    Result m_status = api::kOk;
};

// Unaligned little-endian 16-bit units.
inline uint16_t Refs1Unit(const uint8_t* p, uint32_t i) {
    return uint16_t(p[size_t(i) * 2] | (uint16_t(p[size_t(i) * 2 + 1]) << 8));
}

// Case folding through the volume's up-case table (ASCII without one).
inline uint16_t Refs1Fold(const uint16_t* upcase, uint16_t unit) {
    if (upcase != nullptr) {
        return upcase[unit];
    }
    return unit >= 'a' && unit <= 'z' ? uint16_t(unit - 32) : unit;
}

}  // namespace VOZD
