// Job history entries: every run of a job, every archive a backup writes
// and every operation on such an archive leaves one. Creation and update
// of one entry and the read of an archive's entry are declared with the
// archives' calls (stub1/vdarc/vdarcsupp_jobs.h:
// Stub_JobSupp_Jdb_JobHistory_Create, Stub_JobSupp_Jdb_JobHistory_ReadVDArc);
// this header adds the turning of a job's archives into stand-alone ones.
#pragma once

#include <cstdint>

#include "stub1/vdarc/vdarcsupp_jobs.h"

class CLogFile;
class CStubMan;

namespace Stub_JobSupp_Jdb {

// Sets the archive type and state (each when not 0) of every archive
// entry of the job selected by the history filter, ten entries a page.
uint32_t Stub_JobSupp_Jdb_JobHistory_UpdateToSingle(CStubMan* manager, const char* jobGuid,
                                                    uint32_t historyFilter, uint8_t archiveType,
                                                    uint8_t state, CLogFile* log);

}  // namespace Stub_JobSupp_Jdb
