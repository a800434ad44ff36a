// The integrity check of an archive item of the known-archive list.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/api/result_codes.h"
#include "orv/acts.h"
#include "runtime/log_api.h"
#include "stub1/teletype.h"
#include "vdarccore_handles.h"
#include "vdarccore_list.h"
#include "vdarccore_records.h"
#include "vdarcsupp_info.h"
#include "vdarcsupp_jobs.h"
#include "vdarcsupp_sync.h"
#include "vdarcsuppop_check.h"

namespace VD_ArcSuppOp {

namespace {

constexpr uint32_t kMessageChecking = 942;  // "Checking virtual drive archive integrity: %s"

}  // namespace

uint32_t VD_ArcSuppOp_CheckVDArcIntegrity(CModelRoot* manager, VD_Arc::VDArcListItem* archive,
                                          CLogFile* log) {
    if (archive == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    auto info = std::make_unique<_GET_VIRTUAL_DRIVES_ARCHIVE_INFO>();
    if (VD_ArcSupp::VD_ArcSupp_GetVDArcInfo(manager, archive, info.get(), nullptr, nullptr, nullptr,
                                            log) == 0) {
        const uint32_t allowed = uint32_t(info->u8(info->kOffAllowed)) |
                                 uint32_t(info->u8(info->kOffAllowed + 1)) << 8 |
                                 uint32_t(info->u8(info->kOffAllowed + 2)) << 16;
        if (uint32_t r = VD_ArcSuppOp_IntegrityRefusal(allowed, info->u32(info->kOffFlags));
            r != 0) {
            return r;
        }
    }
    VD_Arc::VDArc* arc = archive->descriptor;
    if (arc == nullptr) {
        return ORV_ERROR(kVdArcErrNotValidForOp);
    }
    const _STUB_FILE_INFO& location = archive->selector.location;
    const std::string index(location.path, strnlen(location.path, sizeof location.path));
    std::vector<_VIRTUAL_DRIVE_LOCATOR> locators;
    if (uint32_t r =
            VD_Arc::VD_Arc_GetVDArcDriveLocators(arc, &location, true, &locators, nullptr, nullptr);
        r != 0) {
        return r;
    }
    // Nothing else may change the images while they are read.
    unsigned error = 0;
    const VD_Arc::_VDGuid key = arc->self.guid;
    const bool held = VD_ArcSuppSync::VD_ArcSuppSync_Lock_UpdateVDArcLockAt(
        &key, index.c_str(), log, true, false, &error);
    if (!held && error != 0) {
        return error;
    }
    CStub1Teletype(0, kMessageChecking, index.c_str());
    const char* password =
        archive->selector.password[0] != 0 ? archive->selector.password : nullptr;
    const uint32_t r =
        VD_ArcSuppOp_CheckVDArcImages(manager, locators.data(), locators.size(), password, log);
    if (held) {
        VD_ArcSuppSync::VD_ArcSuppSync_Lock_UpdateVDArcLockAt(&key, index.c_str(), nullptr, false,
                                                              false, nullptr);
    }
    if (r != kBioErrAborted) {
        unsigned outcome = r;
        Stub_JobSupp_Jdb::Stub_JobSupp_Jdb_JobHistory_UpdateVDArc(
            key, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, &outcome, false, false, false);
    }
    return r;
}

}  // namespace VD_ArcSuppOp
