// The sector-archive act dispatcher.
#include <cstddef>
#include <cstdint>

#include "core/api/result_codes.h"
#include "entry/stub1man.h"
#include "entry/unbuilt_act.h"
#include "orv/acts.h"
#include "stub1/arc/arc.h"
#include "stub1/part.h"

namespace {
constexpr uint32_t kLater = api::kEngNotImplemented;
uint32_t Unbuilt(const void* record, size_t length, size_t min) {
    return UnbuiltAct(record, length, min);
}
}  // namespace

uint32_t CStubMan::Vbf_ActArc(int32_t code, void* record, size_t length, _STUBACTION*) {
    switch (code) {
        case 272:
            return Unbuilt(record, length, sizeof(_RESTORE_INFO));
        case 274:
            return Unbuilt(record, length, sizeof(_BACKUP_INFO));
        case 281:
            return Unbuilt(record, length, sizeof(_MERGE_ARCHIVES_INFO));
        case 345:
            return Unbuilt(record, length, sizeof(_DELETE_FOLDER));
        default:
            return kLater;
    }
}

CArchive* CStubMan::Vbf_ArcGetHandle(const ObjID_tag* holder, const imgref_* ref,
                                     const char* password, const _NetCredentials* credentials,
                                     int flag) {
    if (m_pArcList == nullptr || ref == nullptr) {
        SetLastError(api::kEngBadParam);
        return nullptr;
    }
    CPartition* host = nullptr;
    if (holder != nullptr && ref->media == kRefLocPartition) {
        CBaseObj* obj = GetObjByID(holder, 1, 0, nullptr);
        host = obj != nullptr && obj->IsPartObj() ? static_cast<CPartition*>(obj) : nullptr;
    }
    CArchive* archive = m_pArcList->GetArcHandle(host, ref, password, credentials, flag, 0);
    SetLastError(archive != nullptr ? 0 : m_pArcList->GetLastError());
    return archive;
}
