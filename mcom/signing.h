// Code-signing checks: requirements from text or from a signing team, the
// code of this process, of a Mach message's sender (by its audit token) or
// of a bundle or executable on disk, checks against a requirement, and the
// signing information as a plain record.
//
// Unlike the system-call wrappers these throw: every failure is a
// std::system_error carrying the Security status in SecurityCategory(),
// after an error-level log line. Nothing is cached.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "cf/cf_dictionary.h"
#include "mach/mach.h"
#include "mcom/cf_ref.h"
#include "mcom/error.h"
#include "mcom/file_path.h"
#include "mcom/result.h"
#include "security/security.h"

namespace mcom {

struct SigningInfo {
    std::string identifier;
    FilePath executable;
    std::string team_identifier;
    CFRef<plat::CFDictionaryRef> info_plist;
    // Microseconds since 1970-01-01 00:00 UTC; none without a timestamp.
    Optional<int64_t> timestamp;
    // The unique hash when it is 20 bytes long, else 20 zero bytes.
    std::array<uint8_t, 20> cdhash{};
};

using Requirement = CFRef<plat::SecRequirementRef>;
using Code = CFRef<plat::SecCodeRef>;
using StaticCode = CFRef<plat::SecStaticCodeRef>;

Requirement CreateRequirement(const std::string& text);

// "anchor apple generic %s and certificate leaf [subject.OU] = \"%s\" and
// certificate leaf [field.%s]" with the identifier clause, the team and the
// certificate marker (Developer ID or development). The team must be ten of
// [A-Z0-9] and the identifier [A-Za-z0-9.-]+, else errSecParam before any
// text is made: a quote in either would change what is required.
Requirement MakeTeamRequirement(const Optional<std::string>& signing_identifier,
                                const std::string& team_identifier, bool developer_id);

Code CopySelfCode();
// The sender of a received message, by the token its trailer carries.
Code CopyGuestCode(const plat::audit_token_t& audit_token);
void CheckValidity(plat::SecCodeRef code, const Optional<Requirement>& requirement);
void CheckSignedByTeam(plat::SecCodeRef code, const Optional<std::string>& signing_identifier,
                       const std::string& team_identifier, bool developer_id);

// A running code or a static one.
SigningInfo CopySigningInformation(plat::SecStaticCodeRef code);
SigningInfo CheckAndCopySigningInformation(plat::SecCodeRef code);

StaticCode CreateStaticCode(const FilePath& path);
// Validates nested code too, strictly (kSecCSCheckNestedCode |
// kSecCSStrictValidate).
void CheckStaticValidity(plat::SecStaticCodeRef code, const Optional<Requirement>& requirement);
void CheckStaticSignedByTeam(plat::SecStaticCodeRef code,
                             const Optional<std::string>& signing_identifier,
                             const std::string& team_identifier, bool developer_id);
SigningInfo CheckAndCopyStaticSigningInformation(plat::SecStaticCodeRef code);

}  // namespace mcom
