#include "simmac/machine_root.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#ifndef PLAT_SIMMAC_DEFAULT_ROOT
#error "PLAT_SIMMAC_DEFAULT_ROOT must name the default machine folder"
#endif

namespace plat::simmac {

std::string Root() {
    const char* env = std::getenv("SIMMAC_ROOT");
    std::string root = env && *env ? env : PLAT_SIMMAC_DEFAULT_ROOT;
    while (root.size() > 1 && root.back() == '/') {
        root.pop_back();
    }
    return root;
}

std::string HostPath(std::string_view mac_path) {
    if (mac_path.empty() || mac_path.front() != '/') {
        return std::string(mac_path);
    }
    std::vector<std::string_view> parts;
    size_t i = 0;
    while (i < mac_path.size()) {
        size_t j = mac_path.find('/', i);
        if (j == std::string_view::npos) {
            j = mac_path.size();
        }
        std::string_view part = mac_path.substr(i, j - i);
        if (part == "..") {
            if (!parts.empty()) {
                parts.pop_back();
            }
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        i = j + 1;
    }
    std::string out = Root() + "/root";
    for (auto p : parts) {
        out += '/';
        out += p;
    }
    if (mac_path.back() == '/' && !parts.empty()) {
        out += '/';
    }
    return out;
}

std::optional<std::string> ShownPath(const std::string& host_path) {
    const std::string files = Root() + "/volumes/";
    if (host_path.compare(0, files.size(), files) != 0) {
        return std::nullopt;
    }
    const size_t end = host_path.find('/', files.size());
    const std::string bsd = host_path.substr(files.size(), end - files.size());
    const std::string rest = end == std::string::npos ? "" : host_path.substr(end);
    if (bsd.empty() || bsd == "." || bsd == "..") {
        return std::nullopt;
    }
    const std::string target = "../../volumes/" + bsd;
    const std::string points = Root() + "/root/Volumes";
    DIR* dir = ::opendir(points.c_str());
    if (!dir) {
        return std::nullopt;
    }
    std::optional<std::string> out;
    while (struct dirent* e = ::readdir(dir)) {
        const std::string point = points + "/" + e->d_name;
        char link[4096];
        const ssize_t n = ::readlink(point.c_str(), link, sizeof link);
        if (n > 0 && size_t(n) < sizeof link && std::string(link, size_t(n)) == target) {
            out = point + rest;
            break;
        }
    }
    ::closedir(dir);
    return out;
}

std::string RunPath(std::string_view relative) {
    std::string out = Root() + "/run";
    if (!relative.empty()) {
        out += '/';
        out += relative;
    }
    return out;
}

bool MakeRunDir(std::string_view relative) {
    std::string path = RunPath(relative);
    for (size_t i = Root().size() + 1; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') {
            std::string prefix = path.substr(0, i);
            if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) {
                return false;
            }
        }
    }
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return false;
    }
    return true;
}

std::string DisksPath() {
    return Root() + "/disks";
}

}  // namespace plat::simmac
