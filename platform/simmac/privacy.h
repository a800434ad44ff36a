// The simulated Mac's privacy protection: the places that macOS refuses
// with EPERM to a process that has not been granted Full Disk Access, even
// to root. system.json lists them as macOS paths, each covering what lies
// below it:
//   "privacy": { "denied": ["/Library/Application Support/com.apple.TCC"] }
// Nothing is denied without the list.
#pragma once

#include <string_view>

namespace plat::simmac {

// Whether the machine denies the process the host path (below root/) or
// the macOS path it stands for.
bool PrivacyDenies(std::string_view host_path);

}  // namespace plat::simmac
