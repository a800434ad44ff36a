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

bool CModelRoot::IsNetworkPath(const char* path, char separator) {
    return path != nullptr && std::strlen(path) > 2 && path[0] == separator &&
           path[1] == separator && path[2] != separator;
}

bool CModelRoot::IsWin32LocalPath(const char* path) {
    return path != nullptr && path[0] != '\0' && path[1] == ':' && IsWin32Letter(uint8_t(path[0]));
}

bool CModelRoot::IsUncPath(const char* path) {
    return IsNetworkPath(path, '/');
}

bool CModelRoot::IsWin32SymLinkPath(const char*) {
    return false;
}

bool CModelRoot::ConvertSlashes(char* path, bool toSlash) {
    if (path == nullptr || path[0] == '\0') {
        return false;
    }
    const size_t from = IsNetworkPath(path, '/') || IsNetworkPath(path, '\\') ? 2 : 0;
    const char was = toSlash ? '\\' : '/';
    bool changed = false;
    for (char* c = path + from; *c != '\0'; ++c) {
        if (*c == was) {
            *c = toSlash ? '/' : '\\';
            changed = true;
        }
    }
    return changed;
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

namespace {

// One row of the file-system conversion: the library's type bit and the
// engine's code. Searched from the last row, so that the last match wins.
struct FsRow {
    uint64_t bit;
    uint32_t code;
};
constexpr FsRow kFsRows[] = {
    {2, 4},   {512, 1},     {4, 0},     {8, 2},   {64, 5},  {64, 8},    {64, 24},     {32, 23},
    {16, 25}, {0x4000, 26}, {4096, 28}, {128, 6}, {128, 7}, {8192, 27}, {0x8000, 29}, {0x10000, 3},
};
static_assert(sizeof kFsRows / sizeof kFsRows[0] == 16);

}  // namespace

uint64_t CModelRoot::ConvertVozdFsType(uint64_t code, int direction) {
    for (size_t i = sizeof kFsRows / sizeof kFsRows[0]; i-- > 0;) {
        if (direction != 0 && kFsRows[i].bit == code) {
            return kFsRows[i].code;
        }
        if (direction == 0 && kFsRows[i].code == code) {
            return kFsRows[i].bit;
        }
    }
    return direction != 0 ? 255 : 0xFFFFFFFF;
}
