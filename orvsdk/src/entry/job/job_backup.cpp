// The backup-set run of a job.
#include "entry/job/job_backup.h"

#include "core/api/result_codes.h"

namespace Stub_JobSupp {

JobBackupPolicy Stub_JobSupp_JobBackup_ReadPolicy(uint32_t, const void*) {
    return {};
}

void Stub_JobSupp_JobBackup_SetArchives(JobBackupArchives*) {}

uint32_t Stub_JobSupp_JobBackup(CStubMan*, Job_Action, void*, uint32_t, const char*,
                                _VIRTUAL_DRIVES_ARCHIVE_SELECTOR**, uint32_t*, bool, bool, bool*,
                                bool*, PtrsList<_STUB_FILE_INFO>*, CLogFile*, const char*,
                                const void*, uint64_t, uint64_t*, uint64_t*) {
    return api::kEngNotImplemented;
}

uint32_t Stub_JobSupp_JobBackup_SetOptions(CStubMan*, char*, size_t, const char*, char*, char*,
                                           size_t, PtrsList<_STUB_FILE_INFO>*, uint64_t*) {
    return api::kEngNotImplemented;
}

uint32_t Stub_JobSupp_JobBackup_CheckIntegrity(CStubMan*, const _VIRTUAL_DRIVES_ARCHIVE_SELECTOR*,
                                               CLogFile*) {
    return api::kEngNotImplemented;
}

}  // namespace Stub_JobSupp
