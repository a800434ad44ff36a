// The object table: the failover pair of object records, the parent-child
// table, the reservations of their updates and the object-number counter.
#include "vozd/src/refs/refs3/refs3_objtable.h"

#include <cstring>

#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/refs3_failover.h"
#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"

namespace VOZD {

Result CmsData::Copy(const CmsData& source, api::IBaseMemoryManager* mm) {
    uint8_t* bytes = nullptr;
    if (source.Length != 0) {
        bytes = static_cast<uint8_t*>(mm->Malloc(source.Length, uint32_t{0}));
        if (bytes == nullptr) {
            return api::kErrNoMemory;
        }
        std::memcpy(bytes, source.Data, source.Length);
    }
    Free(mm);
    Data = bytes;
    Length = source.Length;
    return api::kOk;
}

void CmsData::Free(api::IBaseMemoryManager* mm) {
    if (Data != nullptr) {
        mm->Free(Data);
    }
    Data = nullptr;
    Length = 0;
}

CmsObjectTable::CmsObjectTable(api::IBaseMemoryManager* mm, CFileSystemRefs* volume)
    : m_pMM(mm), m_volume(volume) {}

CmsObjectTable::~CmsObjectTable() {
    Shutdown();
}

void CmsObjectTable::Shutdown() {}

Result CmsObjectTable::InitializeTable(CmsTrCtx*, bool, LcnWithChecksum*, LcnWithChecksum*,
                                       TIER_MEDIA_TYPE) {
    return api::kNtNotSupported;
}
Result CmsObjectTable::InitializeParentChildTable(CmsTrCtx*, bool, LcnWithChecksum*,
                                                  TIER_MEDIA_TYPE) {
    return api::kNtNotSupported;
}
uint64_t CmsObjectTable::CalculateTotalRequiredReserve(CmsTrCtx*, CmsBPlusTable*, uint64_t) {
    return 0;
}
uint64_t CmsObjectTable::CalculateTotalRequiredReserve(CmsTrCtx*, CmsFailoverBPlusTable*,
                                                       uint64_t) {
    return 0;
}
Result CmsObjectTable::ReserveForObjectTableUpdate(CmsTrCtx*) {
    return api::kOk;
}
Result CmsObjectTable::ReserveForParentChildTableUpdate(CmsTrCtx*) {
    return api::kOk;
}
Result CmsObjectTable::ReserveForTableUpdate(CmsTrCtx*, int32_t*, uint64_t, uint64_t,
                                             Refs3ReservationCallback) {
    return api::kNtNotSupported;
}
void CmsObjectTable::AdjustReservationForTableUpdate(CmsTrCtx*, uint64_t*, uint64_t, uint64_t,
                                                     Refs3ReservationCallback,
                                                     Refs3ReservationCallback) {}
Result CmsObjectTable::PreCowIdentifier(CmsTrCtx*, const SmsBigIdentifier&, const CmsData*,
                                        CmsRowWithBuffer*) {
    return api::kNtNotSupported;
}
Result CmsObjectTable::AddIdentifierAtLcn(CmsTrCtx*, const SmsBigIdentifier&,
                                          const LcnWithChecksum*, SmsLsn, const CmsData*,
                                          CmsRowWithBuffer*) {
    return api::kNtNotSupported;
}
Result CmsObjectTable::UpdateIdentifierLcn(CmsTrCtx*, const SmsBigIdentifier&,
                                           const LcnWithChecksum*, SmsLsn, const CmsData*,
                                           CmsRowWithBuffer*) {
    return api::kNtNotSupported;
}
Result CmsObjectTable::GetLcnOfIdentifier(CmsTrCtx*, const SmsBigIdentifier&, uint64_t*) {
    return api::kNtNotSupported;
}
Result CmsObjectTable::GetObjectRecordOfIdentifier(CmsTrCtx*, uint64_t, LcnWithChecksum*, uint32_t,
                                                   SmsLsn*, CmsData*) {
    return api::kNtNotSupported;
}
Result CmsObjectTable::GetLastFlushedLsnOfIdentifier(CmsTrCtx*, const SmsBigIdentifier&, SmsLsn*,
                                                     bool*) {
    return api::kNtNotSupported;
}
Result CmsObjectTable::PreCowParentChildLink(CmsTrCtx*, const SmsBigIdentifier*,
                                             const SmsBigIdentifier&, const SmsBigIdentifier&) {
    return api::kOk;
}
Result CmsObjectTable::DeleteParentChildLink(CmsTrCtx*, const SmsBigIdentifier&,
                                             const SmsBigIdentifier&) {
    return api::kOk;
}
void CmsObjectTable::DoomParentChild(CmsTrCtx*) {}
bool CmsObjectTable::IsParentChildUsable() const {
    return false;
}
Result CmsObjectTable::SetMinimumNewObjectId(const SmsBigIdentifier&) {
    return api::kNtNotSupported;
}
Result CmsObjectTable::FormatObjectRecord(CmsRowWithBuffer*, const SmsBigIdentifier&,
                                          const LcnWithChecksum*, const SmsLsn*, uint32_t,
                                          const uint8_t*) {
    return api::kNtNotSupported;
}
Result CmsObjectTable::ConstructObjectRecord(CmsRowWithBuffer*, const SmsBigIdentifier&,
                                             const LcnWithChecksum*, SmsLsn, const CmsData*,
                                             const CmsRow*) {
    return api::kNtNotSupported;
}
const uint8_t* CmsObjectTable::GetPayloadBufferFromRow(const CmsRow&, uint32_t* length) {
    *length = 0;
    return nullptr;
}
Result Refs3ParseObjectRecord(const uint8_t*, uint32_t, SmsObjectRecordView* out) {
    *out = SmsObjectRecordView{};
    return api::kNtNotSupported;
}
uint64_t Refs3RequiredReserve(uint64_t count, uint32_t perPage, uint32_t height) {
    return count * perPage * (uint64_t{height} + 1);
}
uint64_t Refs3ReserveShortfall(uint64_t needed, uint64_t current, uint32_t perPage) {
    if (current >= needed || perPage == 0) {
        return 0;
    }
    const uint64_t d = needed - current;
    return (d + perPage - 1) / perPage * perPage;
}

}  // namespace VOZD
