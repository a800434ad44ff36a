// Block reference counts.
#include "vozd/src/refs/refs3/refs3_refcount.h"

#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"

namespace VOZD {

CmsBlockRefcount::CmsBlockRefcount(api::IBaseMemoryManager* mm, CFileSystemRefs* volume)
    : UMemBased(mm), m_volume(volume), m_zeroCache(mm, CmsRangeMap::kEqualValue) {}

CmsBlockRefcount::~CmsBlockRefcount() {
    if (m_table != nullptr) {
        m_table->Release();
        m_table = nullptr;
    }
    m_zeroCache.DeleteAll();
}

Result CmsBlockRefcount::Init(CmsTrCtx*, const LcnWithChecksum*, bool,
                              const SmsSchemaAndProperty*) {
    return api::kNtNotSupported;
}
Result CmsBlockRefcount::InitCache(CmsTrCtx*) {
    return api::kNtNotSupported;
}
Result CmsBlockRefcount::AddZeroRangeToCache(CmsTransactionCore*, const RANGE&) {
    return api::kNtNotSupported;
}
Result CmsBlockRefcount::LookupCache(CmsTransactionCore*, const RANGE&, SmsBlockRefcountMapEntry*) {
    return api::kNtNotFound;
}
Result CmsBlockRefcount::GetNextRange(CmsTrCtx*, const RANGE&, RANGE*, uint16_t*) {
    return api::kNtNotSupported;
}
Result CmsBlockRefcount::GetRefcountMapForRange(CmsTrCtx*, const RANGE&, SmsBlockRefcountMapEntry*,
                                                bool*) {
    return api::kNtNotSupported;
}
Result CmsBlockRefcount::AdjustRefcount(CmsTrCtx*, const RANGE&, bool, uint16_t) {
    return api::kNtNotSupported;
}
Result CmsBlockRefcount::DecrementRefcount(CmsTrCtx*, const RANGE&) {
    return api::kNtNotSupported;
}
Result CmsBlockRefcount::InsertEntry(CmsTrCtx*, const SmsBlockRefcountMapEntry&) {
    return api::kNtNotSupported;
}
Result CmsBlockRefcount::InsertEntryArray(CmsTrCtx*, const SmsBlockRefcountMapEntry&) {
    return api::kNtNotSupported;
}
Result CmsBlockRefcount::UpdateEntry(CmsTrCtx*, const SmsBlockRefcountMapEntry&, bool, uint16_t) {
    return api::kNtNotSupported;
}
Result CmsBlockRefcount::DeleteEntry(CmsTrCtx*, const RANGE&) {
    return api::kNtNotSupported;
}
Result CmsBlockRefcount::ProcessDeleteQueue(CmsTrCtx*, CmsContainerRangeMap*, CmsContainerRangeMap*,
                                            uint64_t*) {
    return api::kNtNotSupported;
}
Result CmsBlockRefcount::ProcessDeleteQueueEntry(CmsTrCtx*, CmsContainerRangeMap*,
                                                 SmsContainerRangeMapListHead*, SmsHashQuickIndex*,
                                                 CmsContainerRangeMap*, uint64_t*) {
    return api::kNtNotSupported;
}
Result CmsBlockRefcount::SpliceRangeOnAbort(CmsTrCtx*, const CmsRow&, const RANGE&, void*, uint32_t,
                                            CmsRow*) {
    return api::kNtNotSupported;
}
Result CmsBlockRefcount::PinRowAtOrAfter(CmsTrCtx*, uint64_t, bool, SmsLookupStack*,
                                         SmsBlockRefcountMapEntry*, bool*, void**, uint32_t*) {
    return api::kNtNotSupported;
}
Result CmsBlockRefcount::InsertRangeRow(CmsTrCtx*, const SmsBlockRefcountMapEntry&) {
    return api::kNtNotSupported;
}

Result Refs3AbortRefcountUndo(CmsTrCtx*, SmsUndoRecord*) {
    return api::kOk;
}

void Refs3InstallRefcountUndoHandlers() {
    CmsUndoDispatch::SetHandler(kRefs3UndoRefcount,
                                SmsUndoHandler{nullptr, Refs3AbortRefcountUndo, nullptr});
}

}  // namespace VOZD
