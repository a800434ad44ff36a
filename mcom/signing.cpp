/*
 * Builds code requirements, obtains code objects for this process, a message's sender or a path,
 * validates them and reads their signing details into a SigningInfo. Running and on-disk checks
 * meet in CheckWithRequirement, which picks the Security call and its flags. The functions that
 * obtain an object adopt the reference Security hands back, so the returned CFRef releases it. A
 * failing status is logged when error logging is on and then thrown. CopySigningInformation
 * validates nothing itself; the two CheckAndCopy functions put the check before it.
 */
#include "mcom/signing.h"

#include <cmath>
#include <cstring>

#include "cf/cf.h"
#include "cf/cf_date.h"
#include "cf/cf_url.h"
#include "mcom/cf.h"
#include "mcom/typed_value.h"
#include "syslog/os_log.h"

namespace mcom {

namespace {

using namespace plat;

// One of these two certificate fields ends the text made by MakeTeamRequirement, chosen by its
// developer_id argument.
constexpr const char* kDeveloperIdMarker = "1.2.840.113635.100.6.1.13";
constexpr const char* kDevelopmentMarker = "1.2.840.113635.100.6.1.12";

// Asked before a message text is built, so a disabled log costs no string.
bool ErrorLogOn() {
    return os_log_type_enabled(OS_LOG_DEFAULT, OS_LOG_TYPE_ERROR);
}

std::error_code Status(OSStatus status) {
    return std::error_code(int(status), SecurityCategory());
}

// Throws whatever it is given, even errSecSuccess, so callers test the status first.
[[noreturn]] void Throw(OSStatus status) {
    throw std::system_error(Status(status));
}

// The category's text of a status, for the log lines.
std::string MessageOf(OSStatus status) {
    return Status(status).message();
}

// The error object is released after logging; the exception carries only
// the status.
void LogAndRelease(const char* format, CFErrorRef error) {
    if (ErrorLogOn()) {
        os_log_error(OS_LOG_DEFAULT, format, error);
    }
    // CFRelease must not be given null, and a failing check may leave no error object.
    if (error) {
        CFRelease(error);
    }
}

// Exactly ten characters, capitals and digits: ABCDE12345 passes, abcde12345 and ABCDE1234 do not.
bool IsTeam(const std::string& t) {
    return t.size() == 10 &&
           t.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789") == std::string::npos;
}

// Empty text is refused too, as are underscores, spaces and backslashes.
bool IsIdentifier(const std::string& s) {
    return !s.empty() && s.find_first_not_of(
                             "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789.-") ==
                             std::string::npos;
}

// A missing item of the signing information: logged, then thrown as
// errSecCSGuestInvalid.
[[noreturn]] void Missing(const char* format) {
    if (ErrorLogOn()) {
        const std::string text = MessageOf(errSecCSGuestInvalid);
        os_log_error(OS_LOG_DEFAULT, format, text.c_str());
    }
    ThrowIfError(Status(errSecCSGuestInvalid));
    // Keeps the [[noreturn]] promise in the compiler's eyes, since Throw is marked so itself.
    // Callers rely on it: they dereference the tested item right after the test, with no else
    // branch.
    Throw(errSecCSGuestInvalid);
}

// The code arrives as a static reference whichever kind it is. The dynamic flag says that it
// really is a running SecCodeRef and may be cast back, so it must match what the caller holds.
void CheckWithRequirement(plat::SecStaticCodeRef code, const Optional<Requirement>& requirement,
                          bool dynamic) {
    CFErrorRef error = nullptr;
    // With a null requirement the signature is still validated, but any signer is accepted.
    SecRequirementRef req = requirement ? requirement->get() : nullptr;
    // The nested and strict flags go with the on-disk check; a running code is checked with the
    // default flags.
    const OSStatus status =
        dynamic ? SecCodeCheckValidityWithErrors(const_cast<SecCodeRef>(code), kSecCSDefaultFlags,
                                                 req, &error)
                : SecStaticCodeCheckValidityWithErrors(
                      code, kSecCSCheckNestedCode | kSecCSStrictValidate, req, &error);
    if (status != errSecSuccess) {
        LogAndRelease("code validation failed: %{public}@", error);
        Throw(status);
    }
    // The error object belongs to this function on success as well, so one left behind is released
    // here.
    if (error) {
        CFRelease(error);
    }
}

}  // namespace

Requirement CreateRequirement(const std::string& text) {
    // The length is passed along, so the text is not cut at a NUL. The last argument says that the
    // bytes carry no byte order mark.
    CFRef<CFStringRef> string = CFRef<CFStringRef>::Adopt(
        CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const uint8_t*>(text.data()),
                                CFIndex(text.size()), kCFStringEncodingUTF8, false));
    SecRequirementRef requirement = nullptr;
    CFErrorRef error = nullptr;
    // Text that is not UTF-8 makes no string: a parameter error.
    const OSStatus status = string ? SecRequirementCreateWithStringAndErrors(
                                         string.get(), kSecCSDefaultFlags, &error, &requirement)
                                   : errSecParam;
    if (status != errSecSuccess) {
        // Logged here and not through LogAndRelease, because this line shows the requirement text
        // next to the error.
        if (ErrorLogOn()) {
            os_log_error(OS_LOG_DEFAULT,
                         "failed to create requirement from string '%{public}s': %{public}@",
                         text.c_str(), error);
        }
        if (error) {
            CFRelease(error);
        }
        Throw(status);
    }
    if (error) {
        CFRelease(error);
    }
    // Adopt takes over the reference that the create call returned; retaining it again would leak
    // it.
    return Requirement::Adopt(requirement);
}

Requirement MakeTeamRequirement(const Optional<std::string>& signing_identifier,
                                const std::string& team_identifier, bool developer_id) {
    // Checked before any text is made: the values go into quoted strings.
    if (!IsTeam(team_identifier) || (signing_identifier && !IsIdentifier(*signing_identifier))) {
        ThrowIfError(Status(errSecParam));
    }
    // Without an identifier the clause is empty and every code of the team with the chosen
    // certificate kind matches. The two spaces this leaves in the text only separate words.
    const std::string clause =
        signing_identifier ? "and identifier \"" + *signing_identifier + "\"" : std::string();
    // For identifier com.example.app, team ABCDE12345 and developer_id true the text reads: anchor
    // apple generic and identifier "com.example.app" and certificate leaf [subject.OU] =
    // "ABCDE12345" and certificate leaf [field.1.2.840.113635.100.6.1.13].
    const std::string text = "anchor apple generic " + clause +
                             " and certificate leaf [subject.OU] = \"" + team_identifier +
                             "\" and certificate leaf [field." +
                             (developer_id ? kDeveloperIdMarker : kDevelopmentMarker) + "]";
    return CreateRequirement(text);
}

Code CopySelfCode() {
    SecCodeRef code = nullptr;
    const OSStatus status = SecCodeCopySelf(kSecCSDefaultFlags, &code);
    if (status != errSecSuccess) {
        if (ErrorLogOn()) {
            const std::string text = MessageOf(status);
            os_log_error(OS_LOG_DEFAULT, "code copy self failed: %{public}s", text.c_str());
        }
        ThrowIfError(Status(status));
    }
    return Code::Adopt(code);
}

Code CopyGuestCode(const plat::audit_token_t& audit_token) {
    // The whole token is wrapped byte for byte, as the guest lookup takes it as a data object in
    // an attribute dictionary.
    CFRef<CFDataRef> token = CFRef<CFDataRef>::Adopt(
        CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const uint8_t*>(&audit_token),
                     CFIndex(sizeof audit_token)));
    const void* keys[] = {kSecGuestAttributeAudit};
    const void* values[] = {token.get()};
    // The type callbacks make the dictionary retain the token data for as long as it needs it.
    CFRef<CFDictionaryRef> attributes = CFRef<CFDictionaryRef>::Adopt(
        CFDictionaryCreate(kCFAllocatorDefault, keys, values, 1, &kCFTypeDictionaryKeyCallBacks,
                           &kCFTypeDictionaryValueCallBacks));
    SecCodeRef code = nullptr;
    // A null host leaves it to the system to find the process that the attributes describe.
    const OSStatus status =
        SecCodeCopyGuestWithAttributes(nullptr, attributes.get(), kSecCSDefaultFlags, &code);
    if (status != errSecSuccess) {
        if (ErrorLogOn()) {
            const std::string text = MessageOf(status);
            // The pid serves the log line alone; the lookup above goes by the full token.
            os_log_error(OS_LOG_DEFAULT, "failed to copy guest for pid %d: %{public}s",
                         int(audit_token.val[5]), text.c_str());
        }
        ThrowIfError(Status(status));
    }
    return Code::Adopt(code);
}

void CheckValidity(plat::SecCodeRef code, const Optional<Requirement>& requirement) {
    CheckWithRequirement(code, requirement, true);
}

void CheckSignedByTeam(plat::SecCodeRef code, const Optional<std::string>& signing_identifier,
                       const std::string& team_identifier, bool developer_id) {
    // The requirement is made before the check starts, so a malformed team or identifier throws
    // without the code being looked at. The temporary lives until CheckValidity returns.
    CheckValidity(code, MakeTeamRequirement(signing_identifier, team_identifier, developer_id));
}

// Executable, identifier, team and Info.plist are mandatory, and the first one missing in that
// order decides the log line. Ad hoc signed code, which has no team, therefore throws. Timestamp
// and hash are optional.
SigningInfo CopySigningInformation(plat::SecStaticCodeRef code) {
    CFDictionaryRef raw = nullptr;
    // The flag asks for the signing details, among them the team identifier and timestamp read
    // below.
    const OSStatus status = SecCodeCopySigningInformation(code, kSecCSSigningInformation, &raw);
    if (status != errSecSuccess) {
        if (ErrorLogOn()) {
            const std::string text = MessageOf(status);
            os_log_error(OS_LOG_DEFAULT, "failed to copy signing information: %{public}s",
                         text.c_str());
        }
        ThrowIfError(Status(status));
    }
    CFRef<CFDictionaryRef> info = CFRef<CFDictionaryRef>::Adopt(raw);

    SigningInfo out;
    auto url = CopyTypedValue::Url(info.get(), kSecCodeInfoMainExecutable);
    auto path = ToFilePath(url.get());
    if (!path) {
        Missing("no executable url in guest info: %{public}s");
    }
    out.executable = std::move(*path);
    auto identifier = CopyTypedValue::String(info.get(), kSecCodeInfoIdentifier);
    if (!identifier) {
        Missing("no identifier in guest info: %{public}s");
    }
    out.identifier = ToString(identifier.get());
    auto team = CopyTypedValue::String(info.get(), kSecCodeInfoTeamIdentifier);
    if (!team) {
        Missing("no team identifier in guest info: %{public}s");
    }
    out.team_identifier = ToString(team.get());
    out.info_plist = CopyTypedValue::Dictionary(info.get(), kSecCodeInfoPList);
    if (!out.info_plist) {
        Missing("no info plist in guest info: %{public}s");
    }
    if (auto date = CopyTypedValue::Date(info.get(), kSecCodeInfoTimestamp)) {
        // Seconds become microseconds, so 1.5 gives 1500000. A bare cast would cut toward zero and
        // lose a microsecond when the product falls just below a whole number.
        const double unix = UnixTime(date.get());
        // nearbyint rounds in the current mode, to nearest with ties to even.
        out.timestamp = int64_t(std::nearbyint(unix * 1e6));
    }
    // The length is compared before copying because memcpy reads exactly 20 bytes. Another length
    // or no hash leaves the zeros and does not throw, so callers must not take zeros for a real
    // hash.
    if (auto unique = CopyTypedValue::Data(info.get(), kSecCodeInfoUnique);
        unique && CFDataGetLength(unique.get()) == CFIndex(out.cdhash.size())) {
        std::memcpy(out.cdhash.data(), CFDataGetBytePtr(unique.get()), out.cdhash.size());
    }
    return out;
}

SigningInfo CheckAndCopySigningInformation(plat::SecCodeRef code) {
    // Validation comes first, so the details of code that fails it are never returned. With no
    // requirement any valid signer passes; the caller must still judge the identifier and team.
    CheckValidity(code, std::nullopt);
    return CopySigningInformation(code);
}

// Creating the object does not validate the signature; that is left to CheckStaticValidity.
StaticCode CreateStaticCode(const FilePath& path) {
    CFRef<CFURLRef> url = MakeURL(path, false);
    SecStaticCodeRef code = nullptr;
    // A path with no URL (too long for one) is a parameter error.
    const OSStatus status =
        url ? SecStaticCodeCreateWithPath(url.get(), kSecCSDefaultFlags, &code) : errSecParam;
    if (status != errSecSuccess) {
        if (ErrorLogOn()) {
            const std::string text = MessageOf(status);
            os_log_error(OS_LOG_DEFAULT, "failed to create static code from %{public}s: %{public}s",
                         path.c_str(), text.c_str());
        }
        Throw(status);
    }
    return StaticCode::Adopt(code);
}

void CheckStaticValidity(plat::SecStaticCodeRef code, const Optional<Requirement>& requirement) {
    CheckWithRequirement(code, requirement, false);
}

void CheckStaticSignedByTeam(plat::SecStaticCodeRef code,
                             const Optional<std::string>& signing_identifier,
                             const std::string& team_identifier, bool developer_id) {
    CheckStaticValidity(code,
                        MakeTeamRequirement(signing_identifier, team_identifier, developer_id));
}

SigningInfo CheckAndCopyStaticSigningInformation(plat::SecStaticCodeRef code) {
    // The same order as for running code, but with the stricter on-disk check.
    CheckStaticValidity(code, std::nullopt);
    return CopySigningInformation(code);
}

}  // namespace mcom
