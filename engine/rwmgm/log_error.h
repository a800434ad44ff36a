// Failures of the module's objects go to their log with the source name and
// line; the code is passed on to the caller.
#pragma once

#include <cstdint>

#include "core/api/log.h"
#include "core/api/result.h"

namespace rwmgm {

// Writes the error (when there is a log) and returns `code`. A null format
// writes the bare error.
api::Result LogError(api::ILog* log, api::Result code, const char* source, int line,
                     const char* format = nullptr, ...) __attribute__((format(printf, 5, 6)));

// Mask and indent of the module's trace lines.
inline constexpr uint32_t kTraceMask = api::kLogTrace;
inline constexpr int32_t kTraceIndent = 4;

}  // namespace rwmgm
