// Text helpers: printf-style formatting into a std::string, splitting and
// joining on one character, a suffix test.
#pragma once

#include <cstdarg>
#include <string>
#include <vector>

namespace mcom {

// The text printf would print. Throws std::system_error with vasprintf's
// errno (generic category) when it fails.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string FormatV(const char* format, va_list args) __attribute__((format(printf, 1, 0)));

// The pieces between separators (empty ones kept); the rest after the last
// separator only when it is not empty: "a,,b," gives a, "", b; "" gives none.
std::vector<std::string> SplitString(const std::string& text, char separator);
// The pieces with one separator between neighbours.
std::string JoinStrings(const std::vector<std::string>& pieces, char separator);
// Whether the text's last bytes are the suffix; an empty suffix matches.
bool EndsWith(const char* text, const char* suffix) noexcept;

}  // namespace mcom
