// Signs code into the signature store and checks it, as codesign does on
// macOS:
//
//   sim_codesign sign (--team T | --ad-hoc) [--development] --identifier I PATH
//   sim_codesign verify [--requirement R] PATH
//
// A team is ten of [A-Z0-9]; an identifier is [A-Za-z0-9.-]+. A team
// signature carries a Developer ID application certificate (with
// --development, a development one) of that team under Apple's generic
// anchor; an ad-hoc one carries none. verify prints "status N" (0 when the
// code is valid and meets the requirement) and exits 1 on failure.
// PATH is a macOS path of the simulated Mac, a host path below its root/, or
// a host path outside it. The store is SIMMAC_SIGNATURES (see
// signature_store.h); it must lie outside the simulated Mac.
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "cf/cf.h"
#include "security/security.h"
#include "security/signature_store.h"
#include "simmac/machine_root.h"

namespace {

using namespace plat;

constexpr const char* kUsage =
    "usage: sim_codesign sign (--team T | --ad-hoc) [--development] --identifier I PATH\n"
    "       sim_codesign verify [--requirement R] PATH\n";

// A team signature's certificate gets exactly one of these two fields, chosen by --development. An
// ad-hoc record has no certificate and so neither.
constexpr const char* kDeveloperIdOid = "1.2.840.113635.100.6.1.13";
constexpr const char* kDevelopmentOid = "1.2.840.113635.100.6.1.12";

// Returns the exit status for a wrong call, so that callers can write return Usage(). Status 1 is
// kept for work that failed.
int Usage() {
    std::fputs(kUsage, stderr);
    return 2;
}

bool IsTeam(const std::string& t) {
    return t.size() == 10 &&
           t.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789") == std::string::npos;
}

bool IsIdentifier(const std::string& s) {
    return !s.empty() && s.find_first_not_of(
                             "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789.-") ==
                             std::string::npos;
}

// Compares text only. The character after the prefix must be a slash: /a/b/c is below /a/b, but
// /a/bc is not, though it begins with the same characters.
bool Below(const std::string& path, const std::string& dir) {
    return path == dir || (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
                           path[dir.size()] == '/');
}

// Puts the current folder before a relative path and resolves nothing else. If getcwd fails, the
// path comes back unchanged and still relative.
std::string Absolute(const std::string& p) {
    if (!p.empty() && p.front() == '/') {
        return p;
    }
    char cwd[4096];
    return ::getcwd(cwd, sizeof cwd) ? std::string(cwd) + "/" + p : p;
}

// Everything that can be refused is refused before WriteRecord, the last step, so a failed run
// gets no further than reading.
int Sign(int argc, char** argv) {
    std::string team, identifier, path;
    bool adHoc = false, development = false;
    for (int i = 0; i < argc; ++i) {
        const std::string a = argv[i];
        // The word after the option is taken whatever it looks like. If the option comes last, the
        // test fails, no later branch accepts a word with a leading dash, and the call ends in the
        // usage text. A second path ends there too.
        if (a == "--team" && i + 1 < argc) {
            team = argv[++i];
        } else if (a == "--identifier" && i + 1 < argc) {
            identifier = argv[++i];
        } else if (a == "--ad-hoc") {
            adHoc = true;
        } else if (a == "--development") {
            development = true;
        } else if (path.empty() && !a.empty() && a.front() != '-') {
            path = a;
        } else {
            return Usage();
        }
    }
    // The middle comparison demands exactly one of the two kinds. With both given it is true ==
    // true, with neither false == false, and both are refused. An empty --team value counts as no
    // team.
    if (path.empty() || identifier.empty() || adHoc == !team.empty() || (adHoc && development)) {
        return Usage();
    }
    if (!adHoc && !IsTeam(team)) {
        std::fprintf(stderr, "sim_codesign: a team is ten of [A-Z0-9]: %s\n", team.c_str());
        return 2;
    }
    if (!IsIdentifier(identifier)) {
        std::fprintf(stderr, "sim_codesign: an identifier is [A-Za-z0-9.-]+: %s\n",
                     identifier.c_str());
        return 2;
    }
    // What a process of the simulated Mac can write is no place for
    // signatures.
    const std::string store = Absolute(security::StorePath());
    // Both sides are made absolute first, since Below could not match a relative path with an
    // absolute one.
    if (Below(store, Absolute(simmac::Root()))) {
        std::fprintf(stderr, "sim_codesign: the signature store %s lies inside the simulated Mac\n",
                     store.c_str());
        return 1;
    }
    security::CodeLayout layout;
    // The path is made absolute against the host's current folder before HostPathOf maps it, so a
    // relative PATH is always a host path at first.
    if (OSStatus s = security::ResolveLayout(security::HostPathOf(Absolute(path)), &layout);
        s != errSecSuccess) {
        std::fprintf(stderr, "sim_codesign: %s: status %d\n", path.c_str(), int(s));
        return 1;
    }
    // The record is written under this hash of the executable, so the bytes of the file, not its
    // path, tie a signature to it.
    auto hash = security::Sha256OfFile(layout.executable);
    if (!hash) {
        std::fprintf(stderr, "sim_codesign: %s: %s\n", layout.executable.c_str(),
                     std::strerror(errno));
        return 1;
    }
    // The team and the certificate are set together or not at all; an ad-hoc record keeps both at
    // their defaults.
    security::Record record;
    record.identifier = identifier;
    if (!adHoc) {
        record.team = team;
        security::Certificate cert;
        cert.anchor = "apple generic";
        cert.subject["OU"] = team;
        // For team ABCDE12345 this gives "Developer ID Application: (ABCDE12345)".
        cert.subject["CN"] =
            (development ? "Apple Development: (" : "Developer ID Application: (") + team + ")";
        cert.fields.push_back(development ? kDevelopmentOid : kDeveloperIdOid);
        record.certificate = std::move(cert);
    }
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // Seconds with a fraction: 10 s and 500000000 ns become 10.5.
    record.time = double(now.tv_sec) + double(now.tv_nsec) / 1e9;
    record.bundle = layout.bundle;
    // Has to come before WriteRecord, which stores the resource hashes along with the rest.
    if (OSStatus s = security::HashResources(layout, &record.resources); s != errSecSuccess) {
        std::fprintf(stderr, "sim_codesign: %s: status %d\n", path.c_str(), int(s));
        return 1;
    }
    std::string error;
    if (!security::WriteRecord(*hash, record, &error)) {
        std::fprintf(stderr, "sim_codesign: %s\n", error.c_str());
        return 1;
    }
    return 0;
}

// Gives an empty string when there is no error, no description or no direct UTF-8 pointer; Verify
// then falls back to the text for the status. The copy into out comes before the release, because
// the pointer belongs to the CFString.
std::string Describe(CFErrorRef error) {
    std::string out;
    if (CFStringRef d = error ? CFErrorCopyDescription(error) : nullptr) {
        if (const char* p = CFStringGetCStringPtr(d, kCFStringEncodingUTF8)) {
            out = p;
        }
        CFRelease(d);
    }
    return out;
}

// The steps hang on one status: each runs only while it is still errSecSuccess, so the first
// failure is the one reported. The objects are gathered in three pointers that start as null and
// are released together at the end.
int Verify(int argc, char** argv) {
    std::string path;
    const char* requirementText = nullptr;
    for (int i = 0; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--requirement" && i + 1 < argc) {
            requirementText = argv[++i];
        } else if (path.empty() && !a.empty() && a.front() != '-') {
            path = a;
        } else {
            return Usage();
        }
    }
    if (path.empty()) {
        return Usage();
    }
    OSStatus status = errSecSuccess;
    CFErrorRef error = nullptr;
    SecRequirementRef requirement = nullptr;
    if (requirementText) {
        CFStringRef text =
            CFStringCreateWithCString(kCFAllocatorDefault, requirementText, kCFStringEncodingUTF8);
        status =
            SecRequirementCreateWithStringAndErrors(text, kSecCSDefaultFlags, &error, &requirement);
        if (text) {
            CFRelease(text);
        }
    }
    SecStaticCodeRef code = nullptr;
    if (status == errSecSuccess) {
        const std::string p = Absolute(path);
        CFURLRef url = CFURLCreateFromFileSystemRepresentation(
            kCFAllocatorDefault, reinterpret_cast<const uint8_t*>(p.data()), CFIndex(p.size()),
            false);
        // Without a URL there is nothing to open, so a status is set by hand and the validity
        // check below is skipped.
        status = url ? SecStaticCodeCreateWithPath(url, kSecCSDefaultFlags, &code)
                     : errSecCSStaticCodeNotFound;
        if (url) {
            CFRelease(url);
        }
    }
    if (status == errSecSuccess) {
        // The requirement is null when none was given, and then only the signature's own validity
        // counts.
        status = SecStaticCodeCheckValidityWithErrors(
            code, kSecCSCheckAllArchitectures | kSecCSCheckNestedCode | kSecCSStrictValidate,
            requirement, &error);
    }
    // The status goes to stdout on success and failure alike, the reason to stderr, so a script
    // can read the first without the second.
    std::printf("status %d\n", int(status));
    if (status != errSecSuccess) {
        std::string why = Describe(error);
        if (why.empty()) {
            CFStringRef m = SecCopyErrorMessageString(status, nullptr);
            if (const char* p = m ? CFStringGetCStringPtr(m, kCFStringEncodingUTF8) : nullptr) {
                why = p;
            }
            if (m) {
                CFRelease(m);
            }
        }
        std::fprintf(stderr, "%s: %s\n", path.c_str(), why.c_str());
    }
    // CFRelease must not be given null, and after an early failure some of these still are.
    for (CFTypeRef o : {CFTypeRef(error), CFTypeRef(requirement), CFTypeRef(code)}) {
        if (o) {
            CFRelease(o);
        }
    }
    return status == errSecSuccess ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // Must come before argv[1] is read, and it also keeps argc - 2 from going below zero.
    if (argc < 2) {
        return Usage();
    }
    const std::string command = argv[1];
    if (command == "sign") {
        return Sign(argc - 2, argv + 2);
    }
    if (command == "verify") {
        return Verify(argc - 2, argv + 2);
    }
    return Usage();
}
