/*
 * Formats a message, turns it into one escaped line and appends that line to run/system.log, and
 * parses the same file back into entries. Writing goes from syslog through vsyslog to Append;
 * reading goes from Messages through Entries. The two sides share the line layout, so the
 * separators Append writes and those Entries searches for have to change together, as do Escape
 * and Unescape. The ident is the process's own state, guarded by a mutex.
 */
#include "syslog/syslog.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <mutex>

#include "simmac/machine_root.h"

namespace plat {

namespace {

std::mutex g_mutex;
std::string g_ident;  // empty: the program's name

const char* const kLevels[] = {"Emergency", "Alert",  "Critical", "Error",
                               "Warning",   "Notice", "Info",     "Debug"};

// Drops every closing line end, not just one: "a\n\n" becomes "a". Backslashes are doubled so that
// a backslash followed by 'n' in the message is not read back as a line end.
std::string Escape(const std::string& text) {
    std::string out;
    size_t end = text.size();
    while (end > 0 && text[end - 1] == '\n') {
        --end;
    }
    for (size_t i = 0; i < end; ++i) {
        if (text[i] == '\n') {
            out += "\\n";
        } else if (text[i] == '\\') {
            out += "\\\\";
        } else {
            out += text[i];
        }
    }
    return out;
}

// Takes each pair in one step, so an escaped backslash followed by 'n' comes back as those two
// characters. A lone backslash at the very end is kept.
std::string Unescape(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            out += text[i + 1] == 'n' ? '\n' : text[i + 1];
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string Now() {
    struct timeval tv;
    ::gettimeofday(&tv, nullptr);
    struct tm tm;
    ::localtime_r(&tv.tv_sec, &tm);
    char buf[64];
    // The one space in this format matters: Entries takes the second space of a line as the end of
    // the time.
    size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    std::snprintf(buf + n, sizeof buf - n, ".%03ld", long(tv.tv_usec / 1000));
    return buf;
}

}  // namespace

void openlog(const char* ident, int option, int facility) {
    (void)option;
    (void)facility;
    std::lock_guard lock(g_mutex);
    g_ident = ident ? ident : "";
}

void closelog() {}

void vsyslog(int priority, const char* format, va_list args) {
    const int saved = errno;
    // The measuring pass uses up a va_list, so it runs on a copy and leaves args for the real
    // pass.
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    // A format error gives a negative n; the line is then still written, with an empty message.
    std::string text(n > 0 ? size_t(n) : 0, '\0');
    if (n > 0) {
        std::vsnprintf(text.data(), text.size() + 1, format, args);
    }
    system_log::Append(priority, text);
    errno = saved;
}

void syslog(int priority, const char* format, ...) {
    va_list args;
    va_start(args, format);
    vsyslog(priority, format, args);
    va_end(args);
}

namespace system_log {

void Append(int priority, const std::string& text) {
    const int saved = errno;
    std::string ident;
    {
        // Held just to copy the ident; the file is written outside the lock.
        std::lock_guard lock(g_mutex);
        ident = g_ident.empty() ? program_invocation_short_name : g_ident;
    }
    std::string line = Now() + " " + ident + "[" + std::to_string(::getpid()) + "] <" +
                       LevelName(priority) + ">: " + Escape(text) + "\n";
    // One write of an appending descriptor: lines of several processes
    // never interleave.
    if (simmac::MakeRunDir("")) {
        int fd = ::open(simmac::RunPath("system.log").c_str(),
                        O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) {
            ssize_t w = ::write(fd, line.data(), line.size());
            (void)w;  // a log that cannot be written loses the line
            ::close(fd);
        }
    }
    errno = saved;
}

const char* LevelName(int priority) {
    // The mask drops the facility bits and keeps the index within the eight names.
    return kLevels[priority & 7];
}

std::vector<Entry> Entries() {
    std::vector<Entry> out;
    std::ifstream in(simmac::RunPath("system.log"));
    for (std::string line; std::getline(in, line);) {
        // date time process[pid] <Level>: message
        size_t sp1 = line.find(' ');
        // A failed search hands npos on to the next, so the single test of level_end catches a
        // missing separator anywhere.
        size_t sp2 = sp1 == std::string::npos ? sp1 : line.find(' ', sp1 + 1);
        size_t open = sp2 == std::string::npos ? sp2 : line.find('[', sp2);
        size_t close = open == std::string::npos ? open : line.find("] <", open);
        size_t level_end = close == std::string::npos ? close : line.find(">: ", close);
        if (level_end == std::string::npos) {
            continue;
        }
        Entry e;
        // In "2024-05-01 10:10:10.123 app[42] <Info>: hi", sp2 is 23, open 27, close 30 and
        // level_end 37, so the message starts at 40.
        e.time = line.substr(0, sp2);
        e.process = line.substr(sp2 + 1, open - sp2 - 1);
        e.pid = std::atoi(line.substr(open + 1, close - open - 1).c_str());
        e.level = line.substr(close + 3, level_end - close - 3);
        e.message = Unescape(line.substr(level_end + 3));
        out.push_back(std::move(e));
    }
    return out;
}

std::vector<std::string> Messages(const std::string& level) {
    std::vector<std::string> out;
    for (auto& e : Entries()) {
        if (level.empty() || e.level == level) {
            out.push_back(e.message);
        }
    }
    return out;
}

}  // namespace system_log
}  // namespace plat
