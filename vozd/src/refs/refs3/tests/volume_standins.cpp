// Weak stand-ins for neighbours' functions not built yet, so the volume's
// tests link; a real definition replaces each one.
#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/refs3_crmap.h"
#include "vozd/src/refs/refs3/refs3_pincache.h"
#include "vozd/src/refs/refs3/refs3_rangemap.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"

namespace VOZD {

// Gives linkable bodies to table, range map and pin cache methods without doing their storage
// work. Those that would change rows or add a range answer kNtNotSupported, so a test that strays
// into one sees a failure, while the dirty-range calls answer kOk and let their callers go on. The
// weak attribute lets a strong definition of the same symbol win at link time without a
// duplicate-symbol error.
#define WEAK __attribute__((weak))

// Nothing is written through the pointer arguments, so a caller has to look at the status before
// using them.
WEAK Result CmsBPlusTable::AddToIndex(CmsTrCtx*, const CmsRow*, uint32_t, uint32_t, SmsQuickIndex*,
                                      SmsPreAllocatedRow*, uint64_t*, uint32_t) {
    return api::kNtNotSupported;
}
WEAK Result CmsBPlusTable::DeleteFromIndex(CmsTrCtx*, const CmsKey*, uint32_t) {
    return api::kNtNotSupported;
}
WEAK Result CmsBPlusTable::EmptyDirtyRangeTable(CmsTrCtx*) {
    return api::kOk;
}
WEAK Result CmsBPlusTable::SetRangeDirty(CmsTrCtx*, RANGE*, bool, SmsQuickIndex*) {
    return api::kOk;
}
WEAK Result CmsBPlusTable::UpdateDataWithRoot(CmsTrCtx*, const void*, uint32_t, uint32_t) {
    return api::kNtNotSupported;
}
WEAK void CmsBPlusTable::UpdateGeometryGeneration() {}
WEAK Result CmsBPlusTable::UpdateInIndex(CmsTrCtx*, const CmsRow*) {
    return api::kNtNotSupported;
}
WEAK CmsContainerRangeMap::~CmsContainerRangeMap() {}
WEAK Result CmsContainerRangeMap::AddRange(CmsTrCtx*, const RANGE&, const void*, uint32_t, uint32_t,
                                           uint32_t, bool, uint32_t*, uint32_t*) {
    return api::kNtNotSupported;
}
WEAK void CmsPinCache::DoomCachedPinsForTable(CmsTransactionCore*, const CmsBPlusTable*,
                                              SmsPinLink*, uint32_t) {}
// Null whatever the range is: AddRange above stores nothing to hand back.
WEAK SmsContainerRangeMapEntry* CmsContainerRangeMap::RemoveRange(const RANGE&) {
    return nullptr;
}
WEAK void CmsContainerRangeMap::ForAllMappedValuesRunAction(CmsTrCtx*, uint32_t) {}
WEAK CmsPinCache::~CmsPinCache() {}
WEAK void CmsPinCache::TransferTransactionCachedPins(CmsTrCtx*) {}
WEAK void CmsPinCache::DoomAllCachedPins(CmsTransactionCore*) {}
WEAK void CmsPinCache::DestroyDoomList(CmsTransactionCore*, SmsPinLink*) {}
// Unlike the empty bodies around it, this constructor sets real state: the manager reaches both
// the base and m_table.
WEAK CmsRangeMap::CmsRangeMap(api::IBaseMemoryManager* mm, uint8_t mode)
    : UMemBased(mm), m_table(mm), m_mode(mode) {}
WEAK CmsRangeMap::~CmsRangeMap() {}
WEAK void Refs3InstallUndoHandlers() {}

}  // namespace VOZD
