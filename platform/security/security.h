// Code signing on the simulated Mac: code objects of processes and of files,
// requirements in the requirement language, validity checks and signing
// information, with the system's status codes and texts.
//
// A signature is a record in the signature store, a folder outside every
// simulated machine (SIMMAC_SIGNATURES, else the build's own), keyed by the
// SHA-256 of the code's main executable (signature_store.h). So a copy of
// signed code stays signed, one changed byte leaves it unsigned, and no
// process inside a machine can sign anything.
//
// Paths: a static code path is a macOS path (mapped under the machine's
// root/), a host path below root/ (standing for its macOS path), or a host
// path outside the machine. Paths handed out are macOS paths when the code
// lies below root/, host paths otherwise. A guest's code is its
// /proc/PID/exe; one that is a bundle's main executable is that bundle.
#pragma once

#include <cstdint>

#include "cf/cf_data.h"
#include "cf/cf_date.h"
#include "cf/cf_dictionary.h"
#include "cf/cf_error.h"
#include "cf/cf_string.h"
#include "cf/cf_types.h"
#include "cf/cf_url.h"

namespace plat {

namespace security {
class Code;
class Requirement;
}  // namespace security

using OSStatus = int32_t;
using SecCSFlags = uint32_t;
// A static code is a code that is not asked about a running process; every
// code is also a static code, as on the system.
using SecCodeRef = security::Code*;
using SecStaticCodeRef = const security::Code*;
using SecRequirementRef = const security::Requirement*;

// ---- status codes -------------------------------------------------------------
inline constexpr OSStatus errSecSuccess = 0;
inline constexpr OSStatus errSecUnimplemented = -4;
inline constexpr OSStatus errSecParam = -50;
inline constexpr OSStatus errSecAllocate = -108;
inline constexpr OSStatus errSecCSUnimplemented = -67072;
inline constexpr OSStatus errSecCSInvalidObjectRef = -67071;
inline constexpr OSStatus errSecCSInvalidFlags = -67070;
inline constexpr OSStatus errSecCSObjectRequired = -67069;
inline constexpr OSStatus errSecCSStaticCodeNotFound = -67068;
inline constexpr OSStatus errSecCSUnsupportedGuestAttributes = -67067;
inline constexpr OSStatus errSecCSInvalidAttributeValues = -67066;
inline constexpr OSStatus errSecCSNoSuchCode = -67065;
inline constexpr OSStatus errSecCSMultipleGuests = -67064;
inline constexpr OSStatus errSecCSGuestInvalid = -67063;
inline constexpr OSStatus errSecCSUnsigned = -67062;
inline constexpr OSStatus errSecCSSignatureFailed = -67061;
inline constexpr OSStatus errSecCSSignatureNotVerifiable = -67060;
inline constexpr OSStatus errSecCSSignatureUnsupported = -67059;
inline constexpr OSStatus errSecCSBadDictionaryFormat = -67058;
inline constexpr OSStatus errSecCSResourcesNotSealed = -67057;
inline constexpr OSStatus errSecCSResourcesNotFound = -67056;
inline constexpr OSStatus errSecCSResourcesInvalid = -67055;
inline constexpr OSStatus errSecCSBadResource = -67054;
inline constexpr OSStatus errSecCSResourceRulesInvalid = -67053;
inline constexpr OSStatus errSecCSReqInvalid = -67052;
inline constexpr OSStatus errSecCSReqUnsupported = -67051;
inline constexpr OSStatus errSecCSReqFailed = -67050;
inline constexpr OSStatus errSecCSBadObjectFormat = -67049;
inline constexpr OSStatus errSecCSInternalError = -67048;
inline constexpr OSStatus errSecCSNotAHost = -67046;
inline constexpr OSStatus errSecCSBadBundleFormat = -67028;

// The system's text for a status, or "OSStatus N" for one it has none for.
// `reserved` must be null.
CFStringRef SecCopyErrorMessageString(OSStatus status, void* reserved);

// ---- flags -----------------------------------------------------------------
inline constexpr SecCSFlags kSecCSDefaultFlags = 0;
// Validation.
inline constexpr SecCSFlags kSecCSCheckAllArchitectures = 1u << 0;
inline constexpr SecCSFlags kSecCSDoNotValidateExecutable = 1u << 1;
inline constexpr SecCSFlags kSecCSDoNotValidateResources = 1u << 2;
inline constexpr SecCSFlags kSecCSCheckNestedCode = 1u << 3;
inline constexpr SecCSFlags kSecCSStrictValidate = 1u << 4;
inline constexpr SecCSFlags kSecCSConsiderExpiration = 1u << 31;
// Signing information.
inline constexpr SecCSFlags kSecCSInternalInformation = 1u << 0;
inline constexpr SecCSFlags kSecCSSigningInformation = 1u << 1;
inline constexpr SecCSFlags kSecCSRequirementInformation = 1u << 2;
inline constexpr SecCSFlags kSecCSDynamicInformation = 1u << 3;
inline constexpr SecCSFlags kSecCSContentInformation = 1u << 4;

// kSecCodeInfoFlags bits.
inline constexpr uint32_t kSecCodeSignatureAdhoc = 0x0002;

// ---- dictionary keys ----------------------------------------------------------
// Guest attributes: the audit token (32 bytes of CFData). A pid alone is
// refused (errSecCSUnsupportedGuestAttributes): it can name a later process
// that reused the number, where the token's start time cannot.
#define kSecGuestAttributeAudit CFSTR("audit")
#define kSecGuestAttributePid CFSTR("pid")

// Signing information.
#define kSecCodeInfoIdentifier CFSTR("identifier")           // CFString
#define kSecCodeInfoMainExecutable CFSTR("main-executable")  // CFURL
#define kSecCodeInfoTeamIdentifier CFSTR("teamid")           // CFString, signing information
#define kSecCodeInfoPList CFSTR("info-plist")                // CFDictionary, bundles
#define kSecCodeInfoTimestamp CFSTR("signing-timestamp")     // CFDate, signing information
#define kSecCodeInfoUnique CFSTR("unique")                   // CFData, 20 bytes
#define kSecCodeInfoFlags CFSTR("flags")                     // CFNumber, signing information
#define kSecCodeInfoFormat CFSTR("format")                   // CFString
#define kSecCodeInfoSource CFSTR("source")                   // CFString

// ---- error objects ------------------------------------------------------------
// The WithErrors calls give errors of kCFErrorDomainOSStatus whose
// description is the status's text, and for a requirement what was wrong
// where.

// ---- code objects -----------------------------------------------------------
CFTypeID SecCodeGetTypeID();
CFTypeID SecStaticCodeGetTypeID();
CFTypeID SecRequirementGetTypeID();

// The running process.
OSStatus SecCodeCopySelf(SecCSFlags flags, SecCodeRef* self);
// A running process found by its audit token. `host` must be null (the
// kernel). A token whose start time (val[7]) is not that of the live process
// with its pid gives errSecCSNoSuchCode: the pid was reused, or it ended.
OSStatus SecCodeCopyGuestWithAttributes(SecCodeRef host, CFDictionaryRef attributes,
                                        SecCSFlags flags, SecCodeRef* guest);
// The code on disk of a running process (a static code of itself).
OSStatus SecCodeCopyStaticCode(SecCodeRef code, SecCSFlags flags, SecStaticCodeRef* staticCode);
// A bundle (a folder with Contents/Info.plist) or an executable. Missing:
// errSecCSStaticCodeNotFound.
OSStatus SecStaticCodeCreateWithPath(CFURLRef path, SecCSFlags flags, SecStaticCodeRef* staticCode);
// The path of the code: the bundle's folder, or the executable.
OSStatus SecCodeCopyPath(SecStaticCodeRef code, SecCSFlags flags, CFURLRef* path);

// Validity: the executable must have a record (errSecCSUnsigned); a bundle's
// other files under Contents/ must be as signed, none missing, none added
// (errSecCSSignatureFailed), unless kSecCSDoNotValidateResources; a running
// process must still be alive (errSecCSGuestInvalid); then the requirement
// (errSecCSReqFailed). Unknown flags give errSecCSInvalidFlags.
OSStatus SecStaticCodeCheckValidity(SecStaticCodeRef code, SecCSFlags flags,
                                    SecRequirementRef requirement);
OSStatus SecStaticCodeCheckValidityWithErrors(SecStaticCodeRef code, SecCSFlags flags,
                                              SecRequirementRef requirement, CFErrorRef* errors);
OSStatus SecCodeCheckValidity(SecCodeRef code, SecCSFlags flags, SecRequirementRef requirement);
OSStatus SecCodeCheckValidityWithErrors(SecCodeRef code, SecCSFlags flags,
                                        SecRequirementRef requirement, CFErrorRef* errors);

// A new dictionary: the main executable always; for signed code its
// identifier, unique hash, format, source and, for a bundle, its
// Info.plist; with kSecCSSigningInformation also the flags, and for code
// signed with a certificate its team identifier and signing timestamp.
OSStatus SecCodeCopySigningInformation(SecStaticCodeRef code, SecCSFlags flags,
                                       CFDictionaryRef* information);

// ---- requirements -----------------------------------------------------------
// The language's subset: identifier "X" (also identifier = "X"), anchor
// apple, anchor apple generic, anchor trusted, certificate leaf[subject.OU]
// = "X" (any subject.* field), certificate leaf[field.OID] (whether the
// certificate holds that extension; "exists" may follow), and, or, !, and
// parentheses; "cert" for "certificate", && and || for and and or, /* */
// comments. Bad syntax: errSecCSReqInvalid, with an error object telling
// what and where.
OSStatus SecRequirementCreateWithString(CFStringRef text, SecCSFlags flags,
                                        SecRequirementRef* requirement);
OSStatus SecRequirementCreateWithStringAndErrors(CFStringRef text, SecCSFlags flags,
                                                 CFErrorRef* errors,
                                                 SecRequirementRef* requirement);
// The text it was made from.
OSStatus SecRequirementCopyString(SecRequirementRef requirement, SecCSFlags flags,
                                  CFStringRef* text);

}  // namespace plat
