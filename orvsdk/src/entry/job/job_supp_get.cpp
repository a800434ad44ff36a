#include "job_supp_get.h"

#include "core/api/result_codes.h"

namespace Stub_JobSupp {

uint32_t Stub_JobSupp_GetJob(CModelRoot*, const char*, CLogFile*,
                             Stub_JobSupp_Jdb::_JOB_DATA_CONTROL_INFO**, uint32_t*, char*,
                             uint32_t*, void**, uint64_t*, void**, uint32_t*,
                             PtrsList<_STUB_FILE_INFO>*, PtrsList<char>*,
                             PtrsList<_VIRTUAL_DRIVE_INFO>*, void**, void**) {
    return api::kEngNotImplemented;
}
uint32_t Stub_JobSupp_GetJobOperInfo(CModelRoot*, const char*, const char*, uint32_t, const void*,
                                     void**, uint32_t*, CLogFile*, bool, bool, char*, bool,
                                     _STUB_FILE_INFO**, void**) {
    return api::kEngNotImplemented;
}
uint32_t Stub_JobSupp_GetJobDirsList(CModelRoot*, const char*, const char*, uint32_t, const void*,
                                     PtrsList<_STUB_FILE_INFO>*, const void*, uint64_t,
                                     PtrsList<char>*, void**, uint64_t*, const _STUB_FILE_INFO*) {
    return api::kEngNotImplemented;
}

}  // namespace Stub_JobSupp
