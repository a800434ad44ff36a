// The unified log of the simulated Mac: os_log writes to run/system.log
// through the same line format as syslog(3).
//
// Formats are printf formats whose conversions may carry annotations,
// "%{public}s", "%{private}d", "%{darwin.errno}d", "%{bool}d", "%{public}@".
// As on the system, a string ("%s") or object ("%@") argument not marked
// public is written "<private>", and so is any argument marked private;
// numbers are public unless marked private. "%@" prints CFCopyDescription.
// SIMMAC_OS_LOG_PRIVATE_DATA=on writes private arguments as they are (the
// system's private-data mode), for tests that check what was passed.
//
// Levels: default, info, debug, error and fault. Info and debug are off
// unless SIMMAC_OS_LOG_LEVEL names them ("info" or "debug"); "error" leaves
// only error and fault on, "off" none. A call of a level that is off writes
// nothing; callers test os_log_type_enabled before building arguments.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>

namespace plat {

using os_log_type_t = uint8_t;
inline constexpr os_log_type_t OS_LOG_TYPE_DEFAULT = 0x00;
inline constexpr os_log_type_t OS_LOG_TYPE_INFO = 0x01;
inline constexpr os_log_type_t OS_LOG_TYPE_DEBUG = 0x02;
inline constexpr os_log_type_t OS_LOG_TYPE_ERROR = 0x10;
inline constexpr os_log_type_t OS_LOG_TYPE_FAULT = 0x11;

struct os_log_s;
using os_log_t = os_log_s*;

// The default handle; never freed.
os_log_t os_log_default();
// A handle whose lines start "[subsystem:category] ". Handles live for the
// process (as the system's do); the same pair gives the same handle.
os_log_t os_log_create(const char* subsystem, const char* category);

bool os_log_type_enabled(os_log_t log, os_log_type_t type);

// Writes one line when the level is on. errno is left as it was.
void os_log_with_type_v(os_log_t log, os_log_type_t type, const char* format, va_list args);
void os_log_with_type_f(os_log_t log, os_log_type_t type, const char* format, ...);

namespace os_log_detail {
// The message text of an annotated format, as it is written to the log.
std::string Render(const char* format, va_list args);
}  // namespace os_log_detail

}  // namespace plat

#define OS_LOG_DEFAULT (::plat::os_log_default())
#define os_log_with_type(log, type, ...) ::plat::os_log_with_type_f((log), (type), __VA_ARGS__)
#define os_log(log, ...) os_log_with_type((log), ::plat::OS_LOG_TYPE_DEFAULT, __VA_ARGS__)
#define os_log_info(log, ...) os_log_with_type((log), ::plat::OS_LOG_TYPE_INFO, __VA_ARGS__)
#define os_log_debug(log, ...) os_log_with_type((log), ::plat::OS_LOG_TYPE_DEBUG, __VA_ARGS__)
#define os_log_error(log, ...) os_log_with_type((log), ::plat::OS_LOG_TYPE_ERROR, __VA_ARGS__)
#define os_log_fault(log, ...) os_log_with_type((log), ::plat::OS_LOG_TYPE_FAULT, __VA_ARGS__)
