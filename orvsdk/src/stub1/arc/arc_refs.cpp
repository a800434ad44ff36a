#include <cctype>
#include <cstring>
#include <string>

#include "stub1/arc/arc.h"

namespace {

// Where the file name of a path starts.
size_t NameStart(const char* path) {
    const char* slash = std::strrchr(path, '/');
    if (slash == nullptr) {
        slash = std::strrchr(path, '\\');
    }
    return slash != nullptr ? size_t(slash - path + 1) : 0;
}

}  // namespace

char* CArchive::ReHostFilePath(char* out, const char* other, const char* path, uint8_t,
                               size_t size) {
    if (out == nullptr || size == 0) {
        return out;
    }
    const char* p = path != nullptr ? path : "";
    const char* o = other != nullptr ? other : "";
    const char* name = o + NameStart(o);
    const size_t folder = NameStart(p);
    std::string result(p, folder);
    result += name;
    if (result.size() >= size) {
        out[0] = '\0';
        return out;
    }
    std::memcpy(out, result.c_str(), result.size() + 1);
    return out;
}

const char* CArchive::arcFilterCredentials(const char* path) {
    if (path == nullptr) {
        return nullptr;
    }
    thread_local std::string shown;
    shown = path;
    const char* sep = std::strstr(path, "://");
    if (sep == nullptr || sep == path) {
        return shown.c_str();
    }
    for (const char* c = path; c < sep; ++c) {
        if (!std::isalnum(static_cast<unsigned char>(*c)) && *c != '+' && *c != '-' && *c != '.') {
            return shown.c_str();
        }
    }
    const size_t start = size_t(sep - path) + 3;
    const size_t firstAt = shown.find('@', start);
    if (firstAt == std::string::npos) {
        return shown.c_str();
    }
    // A password may hold "@" or "/": the user information runs to the last
    // "@" before the first "/" that follows an "@". A path without
    // credentials that holds an "@" loses more than that on display, never
    // a secret.
    const size_t slash = shown.find_first_of("/\\", firstAt);
    const size_t lastAt = shown.rfind('@', slash == std::string::npos ? std::string::npos : slash);
    shown.erase(start, lastAt + 1 - start);
    return shown.c_str();
}
