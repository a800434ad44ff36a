// The model root's small text and identity helpers.
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "model_root.h"

bool CModelRoot::IsEmptyGUID(const uint8_t* guid) {
    if (guid == nullptr) {
        return false;
    }
    for (int i = 0; i < 16; ++i) {
        if (guid[i] != 0) {
            return false;
        }
    }
    return true;
}

bool CModelRoot::AreGUIDsEqual(const uint8_t* a, const uint8_t* b) {
    return a != nullptr && b != nullptr && std::memcmp(a, b, 16) == 0;
}

bool CModelRoot::IsWin32Letter(uint32_t c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

const char* CModelRoot::GetFileNameFromPath(const char* path) {
    if (path == nullptr) {
        return "";
    }
    const char* slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

const char* CModelRoot::GetSlashBeforeFileName(const char* path) {
    if (path == nullptr) {
        return nullptr;
    }
    const char* slash = std::strrchr(path, '/');
    const char* back = std::strrchr(path, '\\');
    return slash == nullptr || (back != nullptr && back > slash) ? back : slash;
}

char* CModelRoot::ConcatMaskLists(uint32_t* size, const char* list, const char* entries,
                                  int firstEntryOnly) {
    std::vector<std::string> all;
    auto add = [&all](const char* from, bool firstOnly) {
        for (const char* e = from; e != nullptr && *e != '\0'; e += std::strlen(e) + 1) {
            bool seen = false;
            for (const std::string& s : all) {
                seen = seen || strcasecmp(s.c_str(), e) == 0;
            }
            if (!seen) {
                all.emplace_back(e);
            }
            if (firstOnly) {
                break;
            }
        }
    };
    add(list, false);
    add(entries, firstEntryOnly != 0);
    size_t bytes = 1;
    for (const std::string& s : all) {
        bytes += s.size() + 1;
    }
    auto* out = static_cast<char*>(std::malloc(bytes));
    if (out == nullptr) {
        return nullptr;
    }
    char* at = out;
    for (const std::string& s : all) {
        std::memcpy(at, s.c_str(), s.size() + 1);
        at += s.size() + 1;
    }
    *at = '\0';
    if (size != nullptr) {
        *size = uint32_t(bytes);
    }
    return out;
}
