// Authorization on the simulated Mac: a reference, rights asked for and
// granted, and tools run as root with them. Whether the administrator
// agrees is what run/authorization.json says:
//   { "answer": "allow" | "cancel" | "fail" }
// "cancel" is the user dismissing the dialog (errAuthorizationCanceled),
// "fail" a wrong password given too often (errAuthorizationDenied). Without
// the file the prompt set by AuthorizationSetPrompt decides; with no prompt
// either, interaction is not possible (errAuthorizationInteractionNotAllowed).
// Every request is appended to run/authorization.log, one line of the rights
// and the answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace plat {

// As security.h has it, without the whole signing interface.
using OSStatus = int32_t;

struct AuthorizationOpaqueRef;
using AuthorizationRef = AuthorizationOpaqueRef*;
using AuthorizationFlags = uint32_t;

inline constexpr AuthorizationFlags kAuthorizationFlagDefaults = 0;
inline constexpr AuthorizationFlags kAuthorizationFlagInteractionAllowed = 1u << 0;
inline constexpr AuthorizationFlags kAuthorizationFlagExtendRights = 1u << 1;
inline constexpr AuthorizationFlags kAuthorizationFlagPartialRights = 1u << 2;
inline constexpr AuthorizationFlags kAuthorizationFlagDestroyRights = 1u << 3;
inline constexpr AuthorizationFlags kAuthorizationFlagPreAuthorize = 1u << 4;

inline constexpr OSStatus errAuthorizationSuccess = 0;
inline constexpr OSStatus errAuthorizationInvalidSet = -60001;
inline constexpr OSStatus errAuthorizationInvalidRef = -60002;
inline constexpr OSStatus errAuthorizationDenied = -60005;
inline constexpr OSStatus errAuthorizationCanceled = -60006;
inline constexpr OSStatus errAuthorizationInteractionNotAllowed = -60007;
inline constexpr OSStatus errAuthorizationInternal = -60008;
inline constexpr OSStatus errAuthorizationToolExecuteFailure = -60031;

inline constexpr char kAuthorizationRightExecute[] = "system.privilege.admin";
inline constexpr char kSMRightBlessPrivilegedHelper[] = "com.apple.ServiceManagement.blesshelper";

struct AuthorizationItem {
    const char* name;
    size_t valueLength;
    void* value;
    uint32_t flags;
};
struct AuthorizationItemSet {
    uint32_t count;
    AuthorizationItem* items;
};
using AuthorizationRights = AuthorizationItemSet;
using AuthorizationEnvironment = AuthorizationItemSet;

// `rights` (may be null) are asked for at once, as AuthorizationCopyRights
// asks them.
OSStatus AuthorizationCreate(const AuthorizationRights* rights,
                             const AuthorizationEnvironment* environment, AuthorizationFlags flags,
                             AuthorizationRef* authorization);
// Grants every right or none; an answer other than "allow" grants none.
// Rights granted earlier are not asked again. `authorizedRights` is not
// supported (must be null).
OSStatus AuthorizationCopyRights(AuthorizationRef authorization, const AuthorizationRights* rights,
                                 const AuthorizationEnvironment* environment,
                                 AuthorizationFlags flags, AuthorizationRights** authorizedRights);
OSStatus AuthorizationFree(AuthorizationRef authorization, AuthorizationFlags flags);
// Whether the reference holds the right.
bool AuthorizationHasRight(AuthorizationRef authorization, const char* right);

// Runs the tool (a macOS path, through the process runner) with `arguments`
// (null-terminated) as root, when the reference holds the administrator
// right. With `communicationsPipe` null the tool is run to its end here (a
// caller's wait() then finds nothing to wait for); otherwise it gets the
// tool's standard output, and the caller ends and reaps it.
OSStatus AuthorizationExecuteWithPrivileges(AuthorizationRef authorization, const char* pathToTool,
                                            AuthorizationFlags options, char* const* arguments,
                                            FILE** communicationsPipe);

// What asks the user when run/authorization.json does not answer (the
// window layer's dialog): answers errAuthorizationSuccess, or the status of
// a refusal. Null removes it.
using AuthorizationPrompt = std::function<OSStatus(const std::vector<std::string>& rights)>;
void AuthorizationSetPrompt(AuthorizationPrompt prompt);

}  // namespace plat
