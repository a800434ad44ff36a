// The job database service and the mail notification and reporting
// settings, as the engine entry stops them. No job database is opened in
// this engine yet.
#pragma once

namespace Stub_JobSupp_Jdb {
// Releases the job database service when one was opened.
void Stub_JobSupp_Jdb_FreeService();
}  // namespace Stub_JobSupp_Jdb
