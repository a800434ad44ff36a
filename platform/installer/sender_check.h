// Whether the sender of a message is the maker's signed program with a
// given identifier: its running code found by the message's audit token,
// then that code and its file checked against the maker's requirement.
#pragma once

#include <string>

#include "mach/mach.h"
#include "security/security.h"

namespace plat::installer {

// errSecSuccess, or the Security status of the first check that failed.
OSStatus CheckSender(const audit_token_t& audit, const std::string& identifier,
                     const std::string& team);

// errSecSuccess when the file at `hostPath` is the maker's code signed with
// `identifier`, else the status of the first check that failed.
OSStatus CheckFile(const std::string& hostPath, const std::string& identifier,
                   const std::string& team);

}  // namespace plat::installer
