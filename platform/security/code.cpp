// Code objects, requirements and error objects over the signature store.
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "cf/cf.h"
#include "cf/cf_object.h"
#include "cf/cf_plist.h"
#include "mach/mach.h"
#include "mach/mach_impl.h"
#include "security/requirement.h"
#include "security/security.h"
#include "security/signature_store.h"

namespace plat {

namespace security {

// Each kind doubles as the CFTypeID that the matching GetTypeID function returns, so the three
// must differ from each other and from the kinds of other CF objects, or the type checks here
// would mistake one for another.
constexpr cf::Kind kCodeKind = cf::Kind(110);
constexpr cf::Kind kStaticCodeKind = cf::Kind(111);
constexpr cf::Kind kRequirementKind = cf::Kind(112);

// A running process (its pid, start time and a pidfd that tells whether it
// is still the same process) or a code on disk.
class Code final : public cf::Object {
public:
    // A code on disk keeps pid and start at 0 and pidFd at -1, so comparing two of them comes down
    // to the path.
    explicit Code(CodeLayout l) : cf::Object(kStaticCodeKind, false), layout(std::move(l)) {}
    // Takes ownership of fd, which the destructor closes; the caller must not close it afterwards.
    Code(pid_t p, unsigned s, int fd, CodeLayout l)
        : cf::Object(kCodeKind, false), pid(p), start(s), pidFd(fd), layout(std::move(l)) {}
    ~Code() override {
        if (pidFd >= 0) {
            ::close(pidFd);
        }
    }
    // The start time tells apart two processes that had the same pid at different times. A running
    // code never equals the static code of the same file, as their kinds differ.
    bool Equals(const cf::Object& other) const override {
        if (other.kind() != kind()) {
            return false;
        }
        const auto& o = static_cast<const Code&>(other);
        return o.pid == pid && o.start == start && o.layout.path == layout.path;
    }
    // Leaves start out: equal codes still hash alike, and codes that differ only in start merely
    // collide.
    CFHashCode Hash() const override { return std::hash<std::string>()(layout.path) ^ pid; }

    bool dynamic() const { return kind() == kCodeKind; }

    pid_t pid = 0;
    unsigned start = 0;
    int pidFd = -1;
    CodeLayout layout;
};

// Keeps a parsed requirement beside its source text. Equality and hash use the text alone, so two
// spellings of the same condition count as different objects.
class Requirement final : public cf::Object {
public:
    Requirement(std::string t, RequirementExpr e)
        : cf::Object(kRequirementKind, false), text(std::move(t)), expr(std::move(e)) {}
    bool Equals(const cf::Object& other) const override {
        return other.kind() == kRequirementKind &&
               static_cast<const Requirement&>(other).text == text;
    }
    CFHashCode Hash() const override { return std::hash<std::string>()(text); }

    std::string text;
    RequirementExpr expr;
};

}  // namespace security

namespace {

using security::Code;
using security::CodeLayout;

// The flags Check accepts; a bit outside this mask gives errSecCSInvalidFlags before the code's
// files are read.
constexpr SecCSFlags kValidityFlags = kSecCSCheckAllArchitectures | kSecCSDoNotValidateExecutable |
                                      kSecCSDoNotValidateResources | kSecCSCheckNestedCode |
                                      kSecCSStrictValidate | kSecCSConsiderExpiration;
constexpr SecCSFlags kInformationFlags = kSecCSInternalInformation | kSecCSSigningInformation |
                                         kSecCSRequirementInformation | kSecCSDynamicInformation |
                                         kSecCSContentInformation;

// Returns null for a status without a text of its own, which lets Text fall back to the number.
const char* MessageOf(OSStatus status) {
    switch (status) {
        case errSecSuccess:
            return "No error.";
        case errSecUnimplemented:
            return "Function or operation not implemented.";
        case errSecParam:
            return "One or more parameters passed to a function were not valid.";
        case errSecAllocate:
            return "Failed to allocate memory.";
        case errSecCSUnimplemented:
            return "unimplemented code signing feature";
        case errSecCSInvalidObjectRef:
            return "invalid API object reference";
        case errSecCSInvalidFlags:
            return "invalid or inappropriate API flag(s) specified";
        case errSecCSObjectRequired:
            return "a required pointer argument was NULL";
        case errSecCSStaticCodeNotFound:
            return "cannot find code object on disk";
        case errSecCSUnsupportedGuestAttributes:
            return "cannot locate guests using this attribute set";
        case errSecCSInvalidAttributeValues:
            return "given attribute values are invalid";
        case errSecCSNoSuchCode:
            return "host has no guest with the requested attributes";
        case errSecCSMultipleGuests:
            return "ambiguous guest description (host has multiple guests with these attribute "
                   "values)";
        case errSecCSGuestInvalid:
            return "code identity has been invalidated";
        case errSecCSUnsigned:
            return "code object is not signed at all";
        case errSecCSSignatureFailed:
            return "invalid signature (code or signature have been modified)";
        case errSecCSSignatureNotVerifiable:
            return "the code cannot be read by the verifier (file system permissions etc.)";
        case errSecCSSignatureUnsupported:
            return "unsupported type or version of signature";
        case errSecCSBadDictionaryFormat:
            return "a required plist file or resource is malformed";
        case errSecCSResourcesNotSealed:
            return "resources are present but not sealed by signature";
        case errSecCSResourcesNotFound:
            return "code has no resources but signature indicates they must be present";
        case errSecCSResourcesInvalid:
            return "the sealed resource directory is invalid";
        case errSecCSBadResource:
            return "a sealed resource is missing or invalid";
        case errSecCSResourceRulesInvalid:
            return "invalid resource rule(s)";
        case errSecCSReqInvalid:
            return "invalid or corrupted code requirement(s)";
        case errSecCSReqUnsupported:
            return "unsupported type or version of code requirement(s)";
        case errSecCSReqFailed:
            return "code failed to satisfy specified code requirement(s)";
        case errSecCSBadObjectFormat:
            return "object file format unrecognized, invalid, or unsuitable";
        case errSecCSInternalError:
            return "internal error in Code Signing subsystem";
        case errSecCSNotAHost:
            return "this code is not a host";
        case errSecCSBadBundleFormat:
            return "bundle format unrecognized, invalid, or unsuitable";
        default:
            return nullptr;
    }
}

// Never empty: a listed status gives its sentence and another one its number, so -1 becomes
// "OSStatus -1".
std::string Text(OSStatus status) {
    const char* m = MessageOf(status);
    return m ? m : "OSStatus " + std::to_string(status);
}

// The caller owns the result. Fail and Put both cope with a null one.
CFStringRef NewString(const std::string& s) {
    return CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const uint8_t*>(s.data()),
                                   CFIndex(s.size()), kCFStringEncodingUTF8, false);
}

// The status, with an error object for `errors` when asked for one.
OSStatus Fail(OSStatus status, CFErrorRef* errors, const std::string& detail = {}) {
    // The caller of the API owns the error object. Its user info retains the text, so the local
    // reference is dropped afterwards. When no text could be made, the pair count is 0 and the
    // error carries just domain and status.
    if (errors) {
        CFStringRef text = NewString(detail.empty() ? Text(status) : Text(status) + ": " + detail);
        const void* keys[] = {kCFErrorLocalizedDescriptionKey};
        const void* values[] = {text};
        *errors = CFErrorCreateWithUserInfoKeysAndValues(
            kCFAllocatorDefault, kCFErrorDomainOSStatus, status, keys, values, text ? 1 : 0);
        if (text) {
            CFRelease(text);
        }
    }
    return status;
}

// Accepts both kinds, so the functions that take a static code take a running one as well, and
// Check can serve both. Another kind of object gives null, which callers turn into
// errSecCSInvalidObjectRef.
const Code* AsCode(CFTypeRef ref) {
    const auto* o = cf::AsObject(ref);
    if (!o || (o->kind() != security::kCodeKind && o->kind() != security::kStaticCodeKind)) {
        return nullptr;
    }
    return static_cast<const Code*>(o);
}

std::optional<std::string> Utf8(CFStringRef s) {
    if (!s || CFGetTypeID(s) != CFStringGetTypeID()) {
        return std::nullopt;
    }
    // The direct pointer is only a fast path: CFStringGetCStringPtr may return null for a
    // perfectly good string, and the characters are then copied out below.
    if (const char* p = CFStringGetCStringPtr(s, kCFStringEncodingUTF8)) {
        return std::string(p);
    }
    const CFIndex size =
        CFStringGetMaximumSizeForEncoding(CFStringGetLength(s), kCFStringEncodingUTF8) + 1;
    std::string buf(size_t(size), '\0');
    if (!CFStringGetCString(s, buf.data(), size, kCFStringEncodingUTF8)) {
        return std::nullopt;
    }
    // The buffer was sized for the longest possible encoding plus a terminator, so the unused tail
    // is cut off.
    buf.resize(std::strlen(buf.c_str()));
    return buf;
}

// A pidfd becomes readable when its process ends, so a poll without waiting that returns 0 means
// it still runs; a poll error counts as ended. The sign of the descriptor has to be tested because
// poll ignores negative ones and would return 0 for them as well.
bool Alive(int pid_fd) {
    pollfd p{pid_fd, POLLIN, 0};
    return pid_fd >= 0 && ::poll(&p, 1, 0) == 0;
}

// The process with `pid`, when it is alive and started at `start` (or at
// any time when `start` is null).
OSStatus MakeGuest(pid_t pid, const unsigned* start, SecCodeRef* out) {
    if (pid <= 0) {
        return errSecCSNoSuchCode;
    }
    // Opened before anything else is read about the process. On success the new Code owns it; the
    // failure path below has to close it.
    const int fd = int(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) {
        return errSecCSNoSuchCode;
    }
    // The pidfd holds the process that had the pid when it was opened: once
    // its start time is the token's and it is still alive after the link is
    // read, the link was that process's.
    const unsigned now = mach_impl::StartTimeOf(pid);
    char link[4096];
    const ssize_t n =
        ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), link, sizeof link - 1);
    // A start time of 0 counts as not found, so a token with 0 in that place matches nothing.
    // Alive stands last because its answer must cover the time of both reads; asked before
    // readlink, it couldn't rule out that the pid had passed to another process by then.
    if (now == 0 || (start && now != *start) || n <= 0 || !Alive(fd)) {
        ::close(fd);
        return errSecCSNoSuchCode;
    }
    // readlink writes no terminator, so the length comes from n.
    std::string exe(link, size_t(n));
    // Linux appends this to the link once the file has been unlinked: "/opt/app (deleted)" is cut
    // to "/opt/app". The size must be greater than the suffix, so the path can't become empty.
    constexpr std::string_view kDeleted = " (deleted)";
    if (exe.size() > kDeleted.size() &&
        exe.compare(exe.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
        exe.resize(exe.size() - kDeleted.size());
    }
    CodeLayout layout;
    // A process whose path can't be resolved, for instance because its file is gone, still gets a
    // code object, with the link's path as both path and executable and no bundle.
    if (security::ResolveLayout(exe, &layout) != errSecSuccess) {
        layout = CodeLayout{exe, exe, false};
    }
    *out = new Code(pid, now, fd, std::move(layout));
    return errSecSuccess;
}

// The SHA-256 of the code's executable: for a process the file it runs
// (which stays that file even when its path was replaced since).
OSStatus ExecutableHash(const Code& code, std::string* hash, CFErrorRef* errors) {
    std::optional<std::string> h;
    if (code.dynamic()) {
        const int fd =
            ::open(("/proc/" + std::to_string(code.pid) + "/exe").c_str(), O_RDONLY | O_CLOEXEC);
        // The order matters: if the process is alive after the open, its pid can't have passed to
        // another one before it, so the descriptor refers to the file this process runs.
        if (fd < 0 || !Alive(code.pidFd)) {
            if (fd >= 0) {
                ::close(fd);
            }
            return Fail(errSecCSGuestInvalid, errors, "the process has ended");
        }
        h = security::Sha256OfFd(fd);
        ::close(fd);
    } else {
        h = security::Sha256OfFile(code.layout.executable);
        // Depends on the errno that Sha256OfFile left, so no other call may come between the two.
        // A file that doesn't exist is told apart from one that can't be read, which falls through
        // to the status below.
        if (!h && errno == ENOENT) {
            return Fail(errSecCSStaticCodeNotFound, errors, code.layout.executable);
        }
    }
    if (!h) {
        return Fail(errSecCSSignatureNotVerifiable, errors, code.layout.executable);
    }
    *hash = *h;
    return errSecSuccess;
}

// Checks in a fixed order: arguments, executable hash, record in the signature store, bundle
// resources, process still alive, and the requirement last. The first failure decides the status,
// so a bundle with altered resources gives errSecCSSignatureFailed even if the requirement would
// fail too.
OSStatus Check(SecStaticCodeRef ref, SecCSFlags flags, SecRequirementRef requirement,
               CFErrorRef* errors) {
    // Cleared before the first return, so that after a success the caller finds null here and not
    // an old pointer.
    if (errors) {
        *errors = nullptr;
    }
    const Code* code = AsCode(ref);
    if (!code) {
        return Fail(errSecCSInvalidObjectRef, errors);
    }
    if (flags & ~kValidityFlags) {
        return Fail(errSecCSInvalidFlags, errors);
    }
    // A null requirement means that none is tested. An object of another type is an error, so a
    // mistaken argument can't pass for no requirement.
    const auto* req = requirement
                          ? cf::As<security::Requirement>(requirement, security::kRequirementKind)
                          : nullptr;
    if (requirement && !req) {
        return Fail(errSecCSInvalidObjectRef, errors);
    }
    std::string hash;
    if (OSStatus s = ExecutableHash(*code, &hash, errors); s != errSecSuccess) {
        return s;
    }
    // The record is found by content and not by path: a copied or renamed program keeps its
    // record, while a changed byte gives another hash and no longer leads to it.
    security::Record record;
    if (OSStatus s = security::FindRecord(hash, &record); s != errSecSuccess) {
        return Fail(s, errors);
    }
    // The flag leaves out the comparison of the bundle form as well as that of the files.
    if (!(flags & kSecCSDoNotValidateResources)) {
        // Signed as a bundle but now found outside one; the test after it covers the reverse.
        if (record.bundle && !code->layout.bundle) {
            return Fail(errSecCSResourcesNotFound, errors);
        }
        if (!record.bundle && code->layout.bundle) {
            return Fail(errSecCSResourcesNotSealed, errors);
        }
        std::map<std::string, std::string> now;
        if (OSStatus s = security::HashResources(code->layout, &now); s != errSecSuccess) {
            return Fail(s, errors);
        }
        // Both maps lead from file name to digest, so one comparison catches changed, missing and
        // added files alike.
        if (now != record.resources) {
            // Name the first file that differs, is missing or was added.
            std::string which;
            // Recorded files come first, in name order. With A and B recorded and A and C present,
            // B is named because it is missing, though C is new as well.
            for (const auto& [name, digest] : record.resources) {
                auto it = now.find(name);
                if (it == now.end() || it->second != digest) {
                    which = name;
                    break;
                }
            }
            for (const auto& entry : now) {
                // Reached with an empty name only when each recorded file matched, so the
                // difference must be an added file. The empty test keeps the first one found.
                if (which.empty() && !record.resources.count(entry.first)) {
                    which = entry.first;
                }
            }
            return Fail(errSecCSSignatureFailed, errors, "Contents/" + which);
        }
    }
    // Asked again because hashing takes time in which the process may have ended; without this, a
    // process that is gone could still be reported as valid.
    if (code->dynamic() && !Alive(code->pidFd)) {
        return Fail(errSecCSGuestInvalid, errors, "the process has ended");
    }
    if (req && !req->expr.Matches(security::FactsOf(record))) {
        return Fail(errSecCSReqFailed, errors);
    }
    return errSecSuccess;
}

// Takes over the caller's reference: the dictionary retains the value and the creation reference
// is dropped, so a freshly created object can be passed straight in. A null value leaves the key
// out, which is how optional entries stay absent.
void Put(CFMutableDictionaryRef dict, CFStringRef key, CFTypeRef value) {
    if (value) {
        CFDictionarySetValue(dict, key, value);
        CFRelease(value);
    }
}

CFURLRef FileUrl(const std::string& path, bool directory) {
    return CFURLCreateFromFileSystemRepresentation(kCFAllocatorDefault,
                                                   reinterpret_cast<const uint8_t*>(path.data()),
                                                   CFIndex(path.size()), directory);
}

// Turns hex digits into bytes and stops at 20, so a SHA-256 of 64 digits gives the first 20 of its
// 32 bytes. "0a1f" becomes the two bytes 10 and 31; a single digit left at the end is dropped. The
// input must be hex, as std::stoi throws when it finds no digit.
std::vector<uint8_t> Unique(const std::string& hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size() && out.size() < 20; i += 2) {
        out.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

}  // namespace

CFStringRef SecCopyErrorMessageString(OSStatus status, void* reserved) {
    if (reserved) {
        return nullptr;
    }
    return NewString(Text(status));
}

CFTypeID SecCodeGetTypeID() {
    return CFTypeID(security::kCodeKind);
}

CFTypeID SecStaticCodeGetTypeID() {
    return CFTypeID(security::kStaticCodeKind);
}

CFTypeID SecRequirementGetTypeID() {
    return CFTypeID(security::kRequirementKind);
}

OSStatus SecCodeCopySelf(SecCSFlags flags, SecCodeRef* self) {
    if (!self) {
        return errSecCSObjectRequired;
    }
    *self = nullptr;
    if (flags != kSecCSDefaultFlags) {
        return errSecCSInvalidFlags;
    }
    // No start time is needed: the calling process is alive while it asks, so its pid can't belong
    // to another.
    return MakeGuest(::getpid(), nullptr, self);
}

OSStatus SecCodeCopyGuestWithAttributes(SecCodeRef host, CFDictionaryRef attributes,
                                        SecCSFlags flags, SecCodeRef* guest) {
    if (!guest) {
        return errSecCSObjectRequired;
    }
    *guest = nullptr;
    // No code acts as a host here, so a host argument fails either way; the status only tells a
    // code object from something else.
    if (host) {
        return AsCode(host) ? errSecCSNotAHost : errSecCSInvalidObjectRef;
    }
    if (flags != kSecCSDefaultFlags) {
        return errSecCSInvalidFlags;
    }
    // Exactly one attribute is allowed, so a second one is refused rather than silently ignored.
    if (!attributes || CFGetTypeID(attributes) != CFDictionaryGetTypeID() ||
        CFDictionaryGetCount(attributes) != 1) {
        return errSecCSUnsupportedGuestAttributes;
    }
    const void* audit = CFDictionaryGetValue(attributes, kSecGuestAttributeAudit);
    if (!audit) {
        return errSecCSUnsupportedGuestAttributes;
    }
    auto data = static_cast<CFDataRef>(audit);
    // The type is tested before the length because CFDataGetLength needs a CFData. The length must
    // match exactly, as the copy below reads a whole token from the bytes.
    if (CFGetTypeID(audit) != CFDataGetTypeID() ||
        CFDataGetLength(data) != CFIndex(sizeof(audit_token_t))) {
        return errSecCSInvalidAttributeValues;
    }
    audit_token_t token;
    std::memcpy(&token, CFDataGetBytePtr(data), sizeof token);
    // Word 5 is used as the pid and word 7 as the start time. If a token says pid 500 and start
    // 7000, but pid 500 now belongs to a process started at 9000, MakeGuest answers
    // errSecCSNoSuchCode instead of returning the newcomer.
    const unsigned start = token.val[7];
    return MakeGuest(pid_t(token.val[5]), &start, guest);
}

namespace {

// The static code of the program or bundle at a host path.
OSStatus NewStaticCode(const std::string& hostPath, SecStaticCodeRef* staticCode) {
    CodeLayout layout;
    // On failure no object is made and the output keeps the null that both callers stored in it
    // beforehand.
    if (OSStatus s = security::ResolveLayout(hostPath, &layout); s != errSecSuccess) {
        return s;
    }
    *staticCode = new Code(std::move(layout));
    return errSecSuccess;
}

}  // namespace

OSStatus SecCodeCopyStaticCode(SecCodeRef code, SecCSFlags flags, SecStaticCodeRef* staticCode) {
    if (!staticCode) {
        return errSecCSObjectRequired;
    }
    *staticCode = nullptr;
    const Code* c = AsCode(code);
    if (!c) {
        return errSecCSInvalidObjectRef;
    }
    if (flags != kSecCSDefaultFlags) {
        return errSecCSInvalidFlags;
    }
    // Resolves the path anew instead of copying the layout, so the result describes what is on
    // disk now, which can differ from what the process runs. It fails if the path still can't be
    // resolved, a case MakeGuest tolerates for a running process.
    return NewStaticCode(c->layout.path, staticCode);
}

OSStatus SecStaticCodeCreateWithPath(CFURLRef path, SecCSFlags flags,
                                     SecStaticCodeRef* staticCode) {
    if (!staticCode) {
        return errSecCSObjectRequired;
    }
    *staticCode = nullptr;
    if (!path || CFGetTypeID(path) != CFURLGetTypeID()) {
        return errSecCSInvalidObjectRef;
    }
    if (flags & ~kSecCSDefaultFlags) {
        return errSecCSInvalidFlags;
    }
    char buf[4096];
    // A URL that has no file system form, or one too long for the buffer, is reported like a path
    // where no code was found.
    if (!CFURLGetFileSystemRepresentation(path, true, reinterpret_cast<uint8_t*>(buf),
                                          sizeof buf)) {
        return errSecCSStaticCodeNotFound;
    }
    // The URL holds the path as callers see it, so it is mapped to the host's before the layout is
    // resolved. SecCodeCopyPath goes the other way with OutwardPathOf.
    return NewStaticCode(security::HostPathOf(buf), staticCode);
}

OSStatus SecCodeCopyPath(SecStaticCodeRef code, SecCSFlags flags, CFURLRef* path) {
    if (!path) {
        return errSecCSObjectRequired;
    }
    *path = nullptr;
    const Code* c = AsCode(code);
    if (!c) {
        return errSecCSInvalidObjectRef;
    }
    if (flags != kSecCSDefaultFlags) {
        return errSecCSInvalidFlags;
    }
    *path = FileUrl(security::OutwardPathOf(c->layout.path), c->layout.bundle);
    // A URL that couldn't be made becomes an error, so success always comes with an object, which
    // the caller releases.
    return *path ? errSecSuccess : errSecCSInternalError;
}

// The four validity functions differ only in their argument types and in whether they can return
// an error object. Check does the work for all of them and treats a process and a code on disk by
// the kind of the object.
OSStatus SecStaticCodeCheckValidity(SecStaticCodeRef code, SecCSFlags flags,
                                    SecRequirementRef requirement) {
    return Check(code, flags, requirement, nullptr);
}

OSStatus SecStaticCodeCheckValidityWithErrors(SecStaticCodeRef code, SecCSFlags flags,
                                              SecRequirementRef requirement, CFErrorRef* errors) {
    return Check(code, flags, requirement, errors);
}

OSStatus SecCodeCheckValidity(SecCodeRef code, SecCSFlags flags, SecRequirementRef requirement) {
    return Check(code, flags, requirement, nullptr);
}

OSStatus SecCodeCheckValidityWithErrors(SecCodeRef code, SecCSFlags flags,
                                        SecRequirementRef requirement, CFErrorRef* errors) {
    return Check(code, flags, requirement, errors);
}

// Describes a code without validating it: resources aren't compared with the record and no
// requirement is tested, so success here doesn't mean that the code is valid.
OSStatus SecCodeCopySigningInformation(SecStaticCodeRef code, SecCSFlags flags,
                                       CFDictionaryRef* information) {
    if (!information) {
        return errSecCSObjectRequired;
    }
    *information = nullptr;
    const Code* c = AsCode(code);
    if (!c) {
        return errSecCSInvalidObjectRef;
    }
    if (flags & ~kInformationFlags) {
        return errSecCSInvalidFlags;
    }
    std::string hash;
    if (OSStatus s = ExecutableHash(*c, &hash, nullptr); s != errSecSuccess) {
        return s;
    }
    security::Record record;
    const OSStatus found = security::FindRecord(hash, &record);
    // An unsigned code isn't a failure here. The caller gets a dictionary with the main executable
    // alone and can tell from the absent identifier that there is no signature.
    if (found != errSecSuccess && found != errSecCSUnsigned) {
        return found;
    }
    CFMutableDictionaryRef dict = CFDictionaryCreateMutable(
        kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    Put(dict, kSecCodeInfoMainExecutable,
        FileUrl(security::OutwardPathOf(c->layout.executable), false));
    if (found == errSecSuccess) {
        Put(dict, kSecCodeInfoIdentifier, NewString(record.identifier));
        const auto unique = Unique(hash);
        Put(dict, kSecCodeInfoUnique,
            CFDataCreate(kCFAllocatorDefault, unique.data(), CFIndex(unique.size())));
        Put(dict, kSecCodeInfoFormat, NewString(c->layout.bundle ? "bundle" : "executable"));
        Put(dict, kSecCodeInfoSource, NewString("embedded"));
        if (c->layout.bundle) {
            CFPropertyListRef plist = CFPropertyListCreateFromFile(
                (c->layout.path + "/Contents/Info.plist").c_str(), nullptr);
            // A property list of another type has to be released here, because Put only releases
            // what it is given. The entry is then left out, just as when the file can't be read.
            if (plist && CFGetTypeID(plist) != CFDictionaryGetTypeID()) {
                CFRelease(plist);
                plist = nullptr;
            }
            Put(dict, kSecCodeInfoPList, plist);
        }
        // The entries above are given whatever the flags; those below only on request.
        if (flags & kSecCSSigningInformation) {
            // A record without a certificate stands for an ad hoc signature and is marked as such.
            // Team and timestamp are reported only when there is a certificate.
            const int32_t bits = record.certificate ? 0 : int32_t(kSecCodeSignatureAdhoc);
            Put(dict, kSecCodeInfoFlags,
                CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &bits));
            if (record.certificate && !record.team.empty()) {
                Put(dict, kSecCodeInfoTeamIdentifier, NewString(record.team));
            }
            if (record.certificate) {
                // The record's time counts from 1970 and a CFDate from 2001, which is 978307200
                // seconds later, so a record time of 978307300 becomes 100.
                Put(dict, kSecCodeInfoTimestamp,
                    CFDateCreate(kCFAllocatorDefault,
                                 record.time - kCFAbsoluteTimeIntervalSince1970));
            }
        }
    }
    *information = dict;
    return errSecSuccess;
}

OSStatus SecRequirementCreateWithString(CFStringRef text, SecCSFlags flags,
                                        SecRequirementRef* requirement) {
    return SecRequirementCreateWithStringAndErrors(text, flags, nullptr, requirement);
}

OSStatus SecRequirementCreateWithStringAndErrors(CFStringRef text, SecCSFlags flags,
                                                 CFErrorRef* errors,
                                                 SecRequirementRef* requirement) {
    if (errors) {
        *errors = nullptr;
    }
    // Tested after errors has been cleared, so this failure can be reported through it as well.
    if (!requirement) {
        return Fail(errSecCSObjectRequired, errors);
    }
    *requirement = nullptr;
    if (flags != kSecCSDefaultFlags) {
        return Fail(errSecCSInvalidFlags, errors);
    }
    // A null reference and an object that isn't a string both come back empty and share one
    // status.
    auto utf8 = Utf8(text);
    if (!utf8) {
        return Fail(errSecCSObjectRequired, errors);
    }
    // Receives the parser's reason, which Fail puts after the general text and a colon in the
    // error's description.
    std::string why;
    auto expr = security::RequirementExpr::Parse(*utf8, &why);
    if (!expr) {
        return Fail(errSecCSReqInvalid, errors, why);
    }
    *requirement = new security::Requirement(*utf8, std::move(*expr));
    return errSecSuccess;
}

// Gives back the text exactly as it was passed at creation, not a form rebuilt from the parsed
// expression. The caller releases the string.
OSStatus SecRequirementCopyString(SecRequirementRef requirement, SecCSFlags flags,
                                  CFStringRef* text) {
    if (!text) {
        return errSecCSObjectRequired;
    }
    *text = nullptr;
    auto* r = cf::As<security::Requirement>(requirement, security::kRequirementKind);
    if (!r) {
        return errSecCSInvalidObjectRef;
    }
    if (flags != kSecCSDefaultFlags) {
        return errSecCSInvalidFlags;
    }
    *text = NewString(r->text);
    return errSecSuccess;
}

}  // namespace plat
