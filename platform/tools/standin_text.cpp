#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <string>

#include "tools/standin.h"

namespace plat::standin {

std::string HumanSize(uint64_t bytes) {
    static const char* const kUnits[] = {"B", "KB", "MB", "GB", "TB", "PB"};
    double v = double(bytes);
    size_t u = 0;
    // Steps are of 1000, not 1024: 2684354560 bytes give 2.7 GB. PB is the last unit, however
    // large v stays.
    while (v >= 1000.0 && u + 1 < sizeof kUnits / sizeof kUnits[0]) {
        v /= 1000.0;
        ++u;
    }
    return u == 0 ? Format("%llu B", static_cast<unsigned long long>(bytes))
                  : Format("%.1f %s", v, kUnits[u]);
}

std::string Format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list again;
    // The measuring call uses up args, so the writing call needs its own copy.
    va_copy(again, args);
    int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string out(n > 0 ? size_t(n) : 0, '\0');
    if (n > 0) {
        std::vsnprintf(out.data(), size_t(n) + 1, format, again);
    }
    va_end(again);
    return out;
}

bool ReadBytes(const std::string& file, uint64_t offset, void* buffer, size_t length) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    size_t done = 0;
    while (done < length) {
        ssize_t n =
            ::pread(fd, static_cast<char*>(buffer) + done, length - done, off_t(offset + done));
        // An error or the end of the file stops the loop, and the short count makes the result
        // false.
        if (n <= 0) {
            break;
        }
        done += size_t(n);
    }
    ::close(fd);
    return done == length;
}

}  // namespace plat::standin
