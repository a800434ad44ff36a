// Privileged jobs on the simulated Mac: SMJobBless copies the tool named by
// its label from the calling application's Contents/Library/LaunchServices/
// to /Library/PrivilegedHelperTools/, writes its launch daemon
// /Library/LaunchDaemons/<label>.plist and starts it (/bin/launchctl
// bootstrap). The tool must be signed with its label as identifier.
//
// run/servicemgmt.json scripts failures: { "fail": [1, 3], "domain":
// "CFErrorDomainLaunchd", "code": 9 } fails the first and third blessing
// ("*" every one) with that error; the run count is kept there in "runs".
// A scripted failure of code 9 (the job must be enabled first) leaves the
// tool and its daemon in place, unstarted, as launchd does.
#pragma once

#include <string>

#include "cf/cf_error.h"
#include "cf/cf_string.h"
#include "servicemgmt/authorization.h"

namespace plat {

#define kSMDomainSystemLaunchd CFSTR("kSMDomainSystemLaunchd")
#define kSMDomainUserLaunchd CFSTR("kSMDomainUserLaunchd")
#define kSMErrorDomainFramework CFSTR("SMErrorDomainFramework")
#define kSMErrorDomainLaunchd CFSTR("CFErrorDomainLaunchd")

inline constexpr CFIndex kSMErrorInternalFailure = 2;
inline constexpr CFIndex kSMErrorInvalidSignature = 3;
inline constexpr CFIndex kSMErrorAuthorizationFailure = 4;
inline constexpr CFIndex kSMErrorToolNotValid = 5;
inline constexpr CFIndex kSMErrorJobNotFound = 6;
inline constexpr CFIndex kSMErrorJobMustBeEnabled = 9;

// True on success; else false with `outError` (when not null) owned by the
// caller.
bool SMJobBless(CFStringRef domain, CFStringRef executableLabel, AuthorizationRef authorization,
                CFErrorRef* outError);

namespace servicemgmt {
// The application bundle (host path) SMJobBless takes the tool from, in
// place of the main bundle; empty: the main bundle.
void SetBlessingBundle(const std::string& hostPath);
}  // namespace servicemgmt

}  // namespace plat
