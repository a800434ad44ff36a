// Acts 801 to 810: the questions of the physical-to-virtual wizard, put to
// the engine's database. The records are the caller's; their lengths and the
// offsets inside them are checked here before a query reads them.
#include <cstddef>
#include <cstdint>

#include "act_record.h"
#include "core/api/result_codes.h"
#include "stub1/p2v/p2v_db.h"
#include "stub1man.h"

namespace {

struct P2VAct {
    int32_t code;
    size_t size;
    bool atLeast;
};

constexpr P2VAct kP2VActs[] = {
    {801, p2vrec::kTargetsSize, false},      {802, 4, false},
    {803, p2vrec::kOsInfoSize, false},       {804, p2vrec::kTargetInfoSize, false},
    {805, p2vrec::kVersionInfoSize, false},  {806, p2vrec::kDeviceInfoSize, false},
    {807, p2vrec::kCreateParamsSize, false}, {808, p2vrec::kLocationSize, true},
    {809, p2vrec::kAdjustSize, true},        {810, p2vrec::kSubtypeInfoSize, false},
};

}  // namespace

uint32_t CStubMan::ActP2VWizardCodes(int32_t code, void* record, size_t length) {
    VrdP2VDB* db = g_P2VDB;
    if (db == nullptr) {
        return api::kEngNotImplemented;
    }
    const P2VAct* act = nullptr;
    for (const P2VAct& a : kP2VActs) {
        if (a.code == code) {
            act = &a;
        }
    }
    if (act == nullptr) {
        return api::kEngBadOpCode;
    }
    if (record == nullptr || (act->atLeast ? length < act->size : length != act->size)) {
        return api::kEngBadParam;
    }
    switch (code) {
        case 801:
            actrec::Store<uint32_t>(record, 0, db->GetTargets(record));
            return 0;
        case 802:
            actrec::Store<uint32_t>(record, 0, db->GetOses());
            return 0;
        case 803:
            return db->GetOSInfo(record);
        case 804:
            return db->GetTargetInfo(record);
        case 805:
            return db->GetTargetVersionInfo(record);
        case 806:
            return db->GetDeviceInfo(record);
        case 807:
            return db->GetVirtualDriveCreateParams(record);
        case 808:
            return db->GetDriveLocation(record);
        case 809: {
            // The machine description and its devices must lie inside the
            // act's record.
            const uint32_t r = P2V_CheckVmAdjustRecord(record, length);
            return r != 0 ? r : db->GetVmAdjustInfo(record);
        }
        default:
            return db->GetDeviceSubtypeInfo(record);
    }
}
