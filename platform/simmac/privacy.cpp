/*
 * Turns a host path into the macOS path it stands for and looks for a "denied" entry of
 * system.json that covers it; the list is read afresh for a path below the machine's root, and
 * other paths are not denied.
 */
#include "simmac/privacy.h"

#include <string>

#include "simmac/machine_root.h"
#include "simmac/run_state.h"
#include "simmac/system_info.h"

namespace plat::simmac {

namespace {

// `path` is `top` or lies below it.
bool Covers(std::string_view top, std::string_view path) {
    // Without its trailing slash, "/Library/" covers "/Library" and "/Library/Caches", but not
    // "/LibraryOld".
    while (top.size() > 1 && top.back() == '/') {
        top.remove_suffix(1);
    }
    return path.substr(0, top.size()) == top &&
           (path.size() == top.size() || path[top.size()] == '/' || top == "/");
}

}  // namespace

bool PrivacyDenies(std::string_view host_path) {
    const std::string base = HostPath("/");
    if (!Covers(base, host_path)) {
        return false;
    }
    std::string mac(host_path.substr(base.size()));
    // A base that ends in a slash takes the path's leading one with it.
    if (mac.empty() || mac.front() != '/') {
        mac.insert(mac.begin(), '/');
    }
    auto info = LoadSystemInfo(nullptr);
    const json::Value* privacy =
        info ? Member(info->document, "privacy", json::Type::kObject) : nullptr;
    const json::Value* denied = privacy ? Member(*privacy, "denied", json::Type::kArray) : nullptr;
    for (size_t i = 0; denied && i < denied->size(); ++i) {
        if ((*denied)[i].IsString() && Covers((*denied)[i].AsString(), mac)) {
            return true;
        }
    }
    return false;
}

}  // namespace plat::simmac
