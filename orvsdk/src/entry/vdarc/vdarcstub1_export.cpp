// Acts 869, 870 and 872: export of an archive, its boot test and its
// conversion into a virtual machine.
#include <cstddef>
#include <cstdint>

#include "core/api/result_codes.h"
#include "entry/stub1man.h"
#include "entry/unbuilt_act.h"
#include "orv/acts.h"
#include "runtime/log_api.h"

uint32_t CStubMan::VD_ExportArc(void*, size_t, _VIRTUAL_DRIVES_ARCHIVE_SELECTOR**, const char*) {
    return api::kEngNotImplemented;
}

uint32_t CStubMan::VD_CreateArcBootTest(void*, size_t) {
    return api::kEngNotImplemented;
}

uint32_t CStubMan::VD_ConvertArcToVM(void*, size_t) {
    return api::kEngNotImplemented;
}
