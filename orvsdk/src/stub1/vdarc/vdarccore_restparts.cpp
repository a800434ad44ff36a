// Partitions restored from archive drives.
#include "stub1/vdarc/vdarccore_restparts.h"

#include "core/api/result_codes.h"

namespace VD_ArcCore {

uint32_t VD_ArcCore_RestoreParts(CComputer*, CLogFile*, PtrsList<_VDPartSelect>*, uint8_t, uint8_t,
                                 bool, bool, CComputer*, PtrsList<CDisk>*, _VDTargetRDesc*,
                                 const _STUB_FILE_INFO*, bool*) {
    return api::kEngNotImplemented;
}

}  // namespace VD_ArcCore
