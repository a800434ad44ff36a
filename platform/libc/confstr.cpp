#include "libc/confstr.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "simmac/machine_root.h"
#include "simmac/system_info.h"

namespace plat::libc {

namespace {

// One plain name: it becomes a folder name inside the machine.
bool PlainName(const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name.size() > 255) {
        return false;
    }
    for (const char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
        if (!ok) {
            return false;
        }
    }
    return true;
}

std::string UserName() {
    auto info = simmac::LoadSystemInfo(nullptr);
    const json::Value* user = info ? info->document.Find("user") : nullptr;
    if (!user) {
        return "admin";
    }
    return user->IsString() ? user->AsString() : std::string();
}

// Makes the folders from the machine's root/ down to `folder`, mode 0700
// for each one made here.
bool MakeFolders(const std::string& base, const std::string& below) {
    std::string path = base;
    size_t at = 0;
    while (at < below.size()) {
        size_t end = below.find('/', at);
        if (end == std::string::npos) {
            end = below.size();
        }
        path += '/';
        path.append(below, at, end - at);
        at = end + 1;
        if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
            return false;
        }
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            errno = ENOTDIR;
            return false;
        }
    }
    return true;
}

}  // namespace

size_t confstr(int name, char* buf, size_t len) {
    const char* leaf = nullptr;
    switch (name) {
        case _CS_DARWIN_USER_DIR:
            leaf = "";
            break;
        case _CS_DARWIN_USER_TEMP_DIR:
            leaf = "T";
            break;
        case _CS_DARWIN_USER_CACHE_DIR:
            leaf = "C";
            break;
        default:
            return ::confstr(name, buf, len);
    }
    const std::string machine = simmac::Root();
    struct stat st;
    if (::stat(machine.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        errno = ENOENT;
        return 0;
    }
    const std::string user = UserName();
    if (!PlainName(user)) {
        errno = EINVAL;
        return 0;
    }
    std::string below = "private/var/folders/zz/" + user;
    if (*leaf) {
        below += '/';
        below += leaf;
    }
    const std::string top = simmac::HostPath("/");
    if (!MakeFolders(machine, "root") || !MakeFolders(top, below)) {
        return 0;
    }
    const std::string text = top + "/" + below + "/";
    if (buf && len > 0) {
        const size_t n = std::min(len - 1, text.size());
        std::memcpy(buf, text.data(), n);
        buf[n] = '\0';
    }
    return text.size() + 1;
}

}  // namespace plat::libc
