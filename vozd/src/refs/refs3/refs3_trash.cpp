// The trash table, attribute keys and contexts, run rows, bucket edits and
// table paths.
#include "vozd/src/refs/refs3/refs3_trash.h"

#include <cstring>

#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"

namespace VOZD {

CmsTrashTable::CmsTrashTable(api::IBaseMemoryManager* mm, CFileSystemRefs* volume)
    : m_pMM(mm), m_volume(volume) {}
CmsTrashTable::~CmsTrashTable() = default;
Result CmsTrashTable::Init(CmsTrCtx*, bool) {
    return api::kNtNotSupported;
}
Result CmsTrashTable::AddStreamTable(CmsTrCtx*, const RANGE&, CmsBPlusTable*, CmsReferenced*) {
    return api::kNtNotSupported;
}
void CmsTrashTable::AddTrashCleanerEntry(SmsTrashCleanerEntry*) {}
Result CmsTrashTable::DoomTrashTable(CmsTrCtx*) {
    return api::kNtNotSupported;
}
Result CmsTrashTable::Shutdown(CmsTrCtx*) {
    return api::kOk;
}
uint32_t CmsTrashTable::EntryCount() const {
    return 0;
}
Result CmsTrashTable::UndoAddStreamTable(CmsTrCtx*, SmsUndoRecord*) {
    return api::kOk;
}
void Refs3InstallTrashUndoHandlers() {}

AttributeExpression::~AttributeExpression() {
    FreeBuffer();
}
void AttributeExpression::FreeBuffer() {}
Result AttributeExpression::Init(uint16_t, const uint16_t*, uint32_t, CmsKey*, bool*) {
    return api::kNtNotSupported;
}

void AttributeContext::ConvertFoundRowToAttribute(CmsTrCtx*, const CmsRow*) {}
void AttributeContext::UnpinPinnedRowInContext(CmsTrCtx*) {}
void AttributeContext::EndAndCleanupEnumeration() {}
void AttributeContext::RefsCleanupAttributeContext(CmsTrCtx*) {}
void AttributeContext::RefsUnmapAttribute(CmsRowWithBuffer*) {}

bool SmsRun::CanMergeRuns(const CFileSystemRefs*, const SmsRun*) const {
    return false;
}
uint32_t SmsRun::ChecksumKind() const {
    return (RunFlags & kRefs3RunChecksum64) != 0   ? 2
           : (RunFlags & kRefs3RunChecksum32) != 0 ? 1
                                                   : 0;
}

Result Refs3DeleteSimpleForUndo(SmsIndexHeader*, SmsUndoRecord*, uint32_t, bool* endEntry) {
    *endEntry = false;
    return api::kNtNotSupported;
}
Result Refs3CompressIndexBucket(SmsIndexHeader*) {
    return api::kNtNotSupported;
}
Result Refs3MoveIndexEntriesCollateHigh(SmsIndexHeader*, const SmsIndexHeader*, uint32_t, bool) {
    return api::kNtNotSupported;
}
Result GetTableKeyComponent(const uint8_t*, uint32_t, uint32_t, uint32_t, const uint8_t**,
                            const uint8_t**) {
    return api::kNtNotSupported;
}

}  // namespace VOZD
