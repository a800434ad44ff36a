#include "entry/job/job_fixjdb.h"

#include "core/api/result_codes.h"

namespace JobSuppDirect {

uint32_t FixJdb_RewriteProtect(CModelRoot*, bool, void** slot, const char*, CPartition*,
                               CPartition*, CDisk*) {
    if (slot != nullptr) {
        *slot = nullptr;
    }
    return kJdbErrNotFound;
}

}  // namespace JobSuppDirect
