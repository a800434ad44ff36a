// The shapes a signing team and a signing identifier may have. Both are
// pasted into requirement text, so anything else (a quote, a space) is
// refused before a requirement is built.
#pragma once

#include <string>

namespace plat::security {

// Ten of [A-Z0-9].
inline bool IsTeamIdentifier(const std::string& team) {
    return team.size() == 10 &&
           team.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789") == std::string::npos;
}

// [A-Za-z0-9.-]+
inline bool IsSigningIdentifier(const std::string& identifier) {
    return !identifier.empty() &&
           identifier.find_first_not_of(
               "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789.-") ==
               std::string::npos;
}

}  // namespace plat::security
