#include "job_supp_history.h"

#include "core/api/result_codes.h"

namespace Stub_JobSupp_Jdb {

uint32_t Stub_JobSupp_Jdb_JobHistory_UpdateToSingle(CStubMan*, const char*, uint32_t, uint8_t,
                                                    uint8_t, CLogFile*) {
    return api::kEngNotImplemented;
}

}  // namespace Stub_JobSupp_Jdb
