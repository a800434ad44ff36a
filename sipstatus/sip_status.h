// The active System Integrity Protection configuration, read once per
// process. The helper, the application and the SIP utility each link their
// own copy.
#pragma once

#include <cstdint>

struct SIPStatus {
    int32_t result = 0;  // of the configuration query; 0 = read
    uint32_t config = 0;
};

// The first call looks up csr_get_active_config in libSystem and keeps its
// result and word; without the function the result is the errno of that
// moment (ENOENT when the look-ups set none). Every call answers the kept
// values.
SIPStatus readSIPStatus();

// Whether the active configuration protects the file system (the helper's
// refusals and the application's warning use the same decision).
bool isFileSystemProtectedBySIP();
// That decision for one status.
bool sipStatusProtectsFileSystem(const SIPStatus& status);
