#include "arc_list.h"

#include <cctype>
#include <cstring>
#include <string>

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

void CArcList::FreeArcsList() {
    std::vector<CArchive*> archives;
    archives.swap(m_archives);
    for (CArchive* a : archives) {
        delete a;
    }
}

void CArcList::CloseArcsList() {
    for (CArchive* a : m_archives) {
        a->Close();
    }
}
