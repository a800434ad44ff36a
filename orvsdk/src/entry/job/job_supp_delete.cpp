#include "entry/job/job_supp_delete.h"

#include "core/api/result_codes.h"

namespace Stub_JobSupp {

uint32_t Stub_JobSupp_DeleteJob(CModelRoot*, const char*, bool, bool, bool, bool, CLogFile*) {
    return api::kEngNotImplemented;
}

}  // namespace Stub_JobSupp
