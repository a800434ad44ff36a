// The check and repair of ext2/3/4 volumes: Debian's e2fsck run over the
// volume as a child process (ext_tools.h), its progress and findings brought
// to the engine's message sink and its exit status to the check summary.
#pragma once

#include <cstdint>
#include <string>

#include "core/api/log.h"
#include "core/api/memory.h"
#include "core/api/message.h"
#include "core/api/result.h"
#include "core/api/rwblock.h"
#include "core/api/string.h"
#include "core/api/time.h"
#include "vozd/src/fs_options.h"

namespace VOZD::ExtFS {

using api::Result;

// Checks the ext volume on `device` and, with the fix flag on a writable
// device, repairs it; otherwise nothing is written. The summary's status:
// kCheckClean, kCheckRepaired, kCheckErrorsLeft (the result stays 0, the
// dispatcher turns it into kErrInconsistent), kCheckNotSupported (the check
// could not run: result kErrNotRecognised for a volume that is not ext,
// kErrNotSupported when the checker or the volume's host object cannot be
// had, kErrBadData when the checker could not finish, kErrCancelled on a
// break) or kCheckUnsupportedFeatures (result kErrNotSupported: never a
// success, so that no resize goes on over an unchecked volume).
Result CheckExt(api::IBaseMemoryManager* mm, api::IDeviceRWBlock* device,
                api::IBaseStringManager* sm, api::ITime* time, api::IMessage* sink,
                api::IBaseLog* log, const OptCheck* options, CHKDSK_INFO* info);

// The status e2fsck's exit code stands for (fsck's 0, 1, 2, 4, 8, 32 ...).
uint32_t CheckStatusOfExit(int exitCode);

// The counts e2fsck -v prints ("   12 regular files", "    3 directories",
// "    0 bad blocks"); false when its statistics are not in the text.
struct CheckCounts {
    uint64_t files = 0, directories = 0, badBlocks = 0;
};
bool ParseCheckCounts(const std::string& output, CheckCounts* counts);

}  // namespace VOZD::ExtFS
