// The durable log hands a mounted log that may hold records to the restart.
#include <new>

#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/refs3_log.h"
#include "vozd/src/refs/refs3/refs3_redo.h"

namespace VOZD {

Result CmsDurableLog::RunRestart(CmsTrCtx* ctx, SmsLsn oldestLsn, uint64_t* info) {
    void* memory = m_mm->Malloc(sizeof(CmsRestarter), api::kMallocZero);
    if (memory == nullptr) {
        return api::kErrNoMemory;
    }
    CmsRestarter* restarter = ::new (memory) CmsRestarter(m_volume, this);
    m_restarter = restarter;
    uint64_t flags = info != nullptr ? *info : 0;
    const Result status = restarter->Restart(ctx, oldestLsn, 0, &flags);
    if (info != nullptr) {
        *info = flags;
    }
    m_restarter = nullptr;
    restarter->~CmsRestarter();
    m_mm->Free(memory);
    return status;
}

}  // namespace VOZD
