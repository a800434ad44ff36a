#include "sysvol.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/api/result_codes.h"
#include "simmac/machine_root.h"
#include "simmac/system_info.h"

uint8_t bIsSystemFreezed = 0;

namespace {

// The resolved form of a folder that exists, or empty.
std::string Resolved(const char* folder) {
    char* real = ::realpath(folder, nullptr);
    if (real == nullptr) {
        return {};
    }
    std::string out = real;
    std::free(real);
    return out;
}

bool Within(const std::string& path, const std::string& folder) {
    if (folder.empty() || path.compare(0, folder.size(), folder) != 0) {
        return false;
    }
    return path.size() == folder.size() || folder == "/" || path[folder.size()] == '/';
}

}  // namespace

uint8_t BIO_IsSystemFreezed() {
    return bIsSystemFreezed;
}

uint32_t BIO_IsPathOnSystemVolume(const char* path, int32_t* onSystem) {
    if (path == nullptr || onSystem == nullptr) {
        return api::kEngBadParam;
    }
    size_t length = std::strlen(path);
    char* folder = static_cast<char*>(std::malloc(length + 2));
    if (folder == nullptr) {
        return api::kEngNoMemory;
    }
    std::memcpy(folder, path, length + 1);
    if (length == 0 || folder[length - 1] != '/') {
        char* slash = std::strrchr(folder, '/');
        if (slash != nullptr) {
            slash[1] = '\0';
        } else {
            // A bare name lies in the current folder.
            std::strcpy(folder, ".");
        }
    }
    struct stat st;
    std::string real;
    if (::stat(folder, &st) == 0 && S_ISDIR(st.st_mode)) {
        real = Resolved(folder);
    }
    std::free(folder);
    if (real.empty()) {
        return api::kEngFileIo;
    }

    // The machine's "/" is the running system's volume; every other volume
    // of the machine is mounted below /Volumes.
    std::string why;
    auto info = plat::simmac::LoadSystemInfo(&why);
    if (!info) {
        return api::kEngFileIo;
    }
    int32_t on = 0;
    if (!info->root_volume.empty()) {
        std::string root = Resolved(plat::simmac::HostPath("/").c_str());
        std::string volumes = Resolved(plat::simmac::HostPath("/Volumes").c_str());
        on = Within(real, root) && !(Within(real, volumes) && real != volumes);
    }
    *onSystem = on;
    return 0;
}

uint32_t BIO_GetOsVersion(int32_t* major, int32_t* minor, int32_t* patch) {
    int32_t v[3] = {0, 0, 0};
    std::string why;
    if (auto info = plat::simmac::LoadSystemInfo(&why)) {
        v[0] = info->os_major;
        v[1] = info->os_minor;
        v[2] = info->os_patch;
    }
    if (major) {
        *major = v[0];
    }
    if (minor) {
        *minor = v[1];
    }
    if (patch) {
        *patch = v[2];
    }
    return 0;
}

uint32_t BIO_GetOsVersionDescription(char* buffer, size_t size) {
    if (buffer == nullptr || size == 0 || size > INT_MAX) {
        return 1;
    }
    int32_t major, minor, patch;
    BIO_GetOsVersion(&major, &minor, &patch);
    int n = std::snprintf(buffer, size, "MacOS %d.%d.%d", major, minor, patch);
    return n < 0 ? 1 : 0;
}
