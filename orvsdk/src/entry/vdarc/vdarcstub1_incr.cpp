// Act 834: an increment of a virtual-drive archive over differencing
// drives laid on the parent's images.
#include <cstddef>
#include <cstdint>

#include "core/api/result_codes.h"
#include "entry/stub1man.h"
#include "entry/unbuilt_act.h"
#include "orv/acts.h"
#include "runtime/log_api.h"

uint32_t CStubMan::VD_BackupIncrement(void* record, size_t length, _STUBACTION*,
                                      _VIRTUAL_DRIVES_ARCHIVE_SELECTOR**, const char*, const void*,
                                      unsigned, CLogFile*, bool, bool, PtrsList<CDisk>*, bool) {
    return UnbuiltAct(record, length, sizeof(_BACKUP_INCREMENT_TO_VIRTUAL_DRIVES_INFO));
}
