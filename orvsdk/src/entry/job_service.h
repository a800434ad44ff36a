// The job database service and the mail notification and reporting
// settings, as the engine entry stops them. No job database is opened in
// this engine yet. The job-history calls the archive code below the entry
// makes are declared beside it, in stub1/vdarc/vdarcsupp_jobs.h.
#pragma once

namespace Stub_JobSupp_Jdb {
// Releases the job database service when one was opened.
void Stub_JobSupp_Jdb_FreeService();
}  // namespace Stub_JobSupp_Jdb
