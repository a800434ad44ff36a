// Whole disks into virtual drives and back.
#include "stub1/vdarc/vdarccore_copy.h"

#include "core/api/result_codes.h"

namespace VD_ArcCore {

uint32_t VD_ArcCore_BackupRestoreDisks(CComputer*, CLogFile*, uint32_t, CDisk**, CDisk**, bool,
                                       bool, uint8_t, uint8_t, bool, bool, bool,
                                       PtrsList<_VDDiskBDesc>*, PtrsList<_VDPartBDesc>*, uint64_t,
                                       uint64_t, const char*, const _STUB_FILE_INFO*,
                                       const _STUB_FILE_INFO*, PtrsList<_VDPartRDesc>*,
                                       PtrsList<_VDTargetRDesc>*, bool*, uint8_t, VD_Arc::VDArc*,
                                       bool) {
    return api::kEngNotImplemented;
}

}  // namespace VD_ArcCore
