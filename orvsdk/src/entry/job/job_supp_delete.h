// Deleting a stored job: its archives (when asked), its history made into
// single-archive entries, its database entry, and its scheduled task.
#pragma once

#include <cstdint>

class CLogFile;
class CModelRoot;

namespace Stub_JobSupp {

// `deleteArchives`: clears the archives of a backup job first (a failure
// keeps the job). `schedulerOnly`: only the scheduled task is touched, the
// database is left alone. `disableOnly`: the task is disabled, the job
// kept. `notify`: the job-database synchronisation is told. The result is
// that of reading the job, clearing its archives, its history or deleting
// it; the scheduler's answer is only logged.
uint32_t Stub_JobSupp_DeleteJob(CModelRoot* manager, const char* jobGuid, bool deleteArchives,
                                bool schedulerOnly, bool disableOnly, bool notify, CLogFile* log);

}  // namespace Stub_JobSupp
