// The system log of the simulated Mac: syslog(3) appends one line a message
// to run/system.log,
//   2024-05-01 10:10:10.123 larkspanx-helper[4242] <Critical>: text
// with the process's name (or openlog's ident), its pid and the priority's
// level. A line end closing the message is dropped; line ends inside it are
// written as "\n", and backslashes as "\\", so that a message stays one line.
#pragma once

#include <cstdarg>
#include <string>
#include <vector>

namespace plat {

inline constexpr int LOG_EMERG = 0;
inline constexpr int LOG_ALERT = 1;
inline constexpr int LOG_CRIT = 2;
inline constexpr int LOG_ERR = 3;
inline constexpr int LOG_WARNING = 4;
inline constexpr int LOG_NOTICE = 5;
inline constexpr int LOG_INFO = 6;
inline constexpr int LOG_DEBUG = 7;
inline constexpr int LOG_PID = 0x01;
inline constexpr int LOG_DAEMON = 3 << 3;

// The name written before the pid (null: the program's own name); options
// and facility are accepted and not used.
void openlog(const char* ident, int option, int facility);
void closelog();
void syslog(int priority, const char* format, ...) __attribute__((format(printf, 2, 3)));
void vsyslog(int priority, const char* format, va_list args) __attribute__((format(printf, 2, 0)));

namespace system_log {

struct Entry {
    std::string time;
    std::string process;
    int pid = 0;
    std::string level;  // "Critical", "Info", ...
    std::string message;
};

// Appends one line of a finished text at the priority's level (what
// vsyslog and os_log write once they have formatted the message).
void Append(int priority, const std::string& text);
// The level's name of a priority (its low three bits).
const char* LevelName(int priority);
// The entries of run/system.log in order; none when there is no log.
std::vector<Entry> Entries();
// Messages of the given level ("" for all), in order.
std::vector<std::string> Messages(const std::string& level = "");

}  // namespace system_log
}  // namespace plat
