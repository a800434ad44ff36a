#include "mcom/text.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace mcom {

std::string Format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string out;
    try {
        out = FormatV(format, args);
    } catch (...) {
        va_end(args);
        throw;
    }
    va_end(args);
    return out;
}

std::string FormatV(const char* format, va_list args) {
    char* text = nullptr;
    int n = ::vasprintf(&text, format, args);
    if (n < 0) {
        const int error = errno;
        throw std::system_error(error ? error : ENOMEM, std::generic_category(), "vasprintf");
    }
    std::string out(text, size_t(n));
    std::free(text);
    return out;
}

std::vector<std::string> SplitString(const std::string& text, char separator) {
    std::vector<std::string> pieces;
    size_t position = 0;
    for (size_t found; (found = text.find(separator, position)) != std::string::npos;
         position = found + 1) {
        pieces.push_back(text.substr(position, found - position));
    }
    if (position < text.size()) {
        pieces.push_back(text.substr(position));
    }
    return pieces;
}

std::string JoinStrings(const std::vector<std::string>& pieces, char separator) {
    std::string out;
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (i) {
            out += separator;
        }
        out += pieces[i];
    }
    return out;
}

bool EndsWith(const char* text, const char* suffix) noexcept {
    size_t n = std::strlen(text);
    size_t m = std::strlen(suffix);
    return n >= m && std::memcmp(text + n - m, suffix, m) == 0;
}

}  // namespace mcom
