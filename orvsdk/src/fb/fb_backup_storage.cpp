#include "fb/fb_backup_storage.h"

namespace FB {

uint32_t CreateBackupStorage(CLogEnum* log, IBackupStorage** out) {
    (void)log;
    if (!out)
        return api::kFbInvalidPointer;
    *out = nullptr;
    return api::kFbNotImplemented;
}

}  // namespace FB
