/*
 * Formats a failure for the log and hands the same code back, so a caller can log and return in
 * one statement.
 */
#include "log_error.h"

#include <cstdarg>
#include <cstdio>

namespace rwmgm {

api::Result LogError(api::ILog* log, api::Result code, const char* source, int line,
                     const char* format, ...) {
    if (log == nullptr) {
        return code;
    }
    if (format == nullptr) {
        log->Error(static_cast<int32_t>(code), source, static_cast<uint64_t>(line));
        return code;
    }
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    // Passed as an argument of "%s", so a percent sign in the finished text is not expanded again.
    log->Error(static_cast<int32_t>(code), source, static_cast<uint64_t>(line), "%s", text);
    return code;
}

}  // namespace rwmgm
