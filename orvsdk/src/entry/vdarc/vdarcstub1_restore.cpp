// Acts 835, 850 and 851: restore from a virtual-drive archive and the
// counts of what a restore would change.
#include <cstddef>
#include <cstdint>

#include "core/api/result_codes.h"
#include "entry/stub1man.h"
#include "entry/unbuilt_act.h"
#include "orv/acts.h"
#include "runtime/log_api.h"

uint32_t CStubMan::VD_Restore(void* record, size_t length, _STUBACTION*) {
    return UnbuiltAct(record, length, sizeof(_RESTORE_FROM_VIRTUAL_DRIVES_INFO));
}

uint32_t CStubMan::VD_RestoreGetChangedDisksNumber(void* record, size_t length) {
    return UnbuiltAct(record, length, sizeof(_RESTORE_FROM_VIRTUAL_DRIVES_INFO));
}

uint32_t CStubMan::VD_RestoreGetChangedPartsNumber(void* record, size_t length) {
    return UnbuiltAct(record, length, sizeof(_RESTORE_FROM_VIRTUAL_DRIVES_INFO));
}
