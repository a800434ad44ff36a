/*
 * Installs a privileged helper from an application bundle and has launchctl start it. SMJobBless
 * runs its checks in a fixed order (domain, right, label, file, signature), then asks
 * ScriptedFailure for this run's outcome, and only after that touches the system folders. Tool and
 * daemon plist are each written under a ".new" name and renamed into place before the bootstrap,
 * which needs both. The bundle override is shared by the process and guarded by a mutex.
 */
#include "servicemgmt/service_management.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "cf/cf_bundle.h"
#include "cf/cf_url.h"
#include "servicemgmt/signed_tool.h"
#include "simmac/json.h"
#include "simmac/machine_root.h"
#include "simmac/run_state.h"
#include "tools/tools.h"

extern char** environ;

namespace plat {

namespace {

std::mutex g_bundleLock;
// Host path set by SetBlessingBundle; while it is empty, BundlePath uses the main bundle.
std::string g_bundle;

// Null, or text that does not fit 1024 bytes with its terminator, becomes an empty string, which
// the domain check and PlainLabel both refuse.
std::string Utf8(CFStringRef s) {
    char text[1024] = {};
    if (!s || !CFStringGetCString(s, text, sizeof text, kCFStringEncodingUTF8)) {
        return "";
    }
    return text;
}

void Fail(CFErrorRef* out, CFStringRef domain, CFIndex code) {
    if (out) {
        *out = CFErrorCreate(nullptr, domain, code, nullptr);
    }
}

// A label names one file: no path of its own.
bool PlainLabel(const std::string& label) {
    // The label becomes part of two file paths, a signing requirement and XML text. With slashes,
    // quotes, angle brackets and ampersands excluded, it can be inserted into all of them
    // unescaped; "." and ".." pass the character test, so they are refused by name.
    if (label.empty() || label == "." || label == "..") {
        return false;
    }
    for (char c : label) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
        if (!ok) {
            return false;
        }
    }
    return true;
}

std::string BundlePath() {
    {
        std::lock_guard<std::mutex> lock(g_bundleLock);
        if (!g_bundle.empty()) {
            return g_bundle;
        }
    }
    CFBundleRef main = CFBundleGetMainBundle();
    if (!main) {
        return "";
    }
    // A Copy function hands over ownership, so the URL is released below; the main bundle comes
    // from a Get function and is not.
    CFURLRef url = CFBundleCopyBundleURL(main);
    if (!url) {
        return "";
    }
    char path[4096] = {};
    const bool ok =
        CFURLGetFileSystemRepresentation(url, true, reinterpret_cast<uint8_t*>(path), sizeof path);
    CFRelease(url);
    return ok ? path : "";
}

// The scripted outcome of this run: the error to give, or none.
bool ScriptedFailure(CFStringRef* domain, CFIndex* code) {
    // When true is returned the caller owns the domain string and must release it; when false,
    // neither output is touched.
    bool fails = false;
    std::string errorDomain = "CFErrorDomainLaunchd";
    int64_t errorCode = kSMErrorInternalFailure;
    simmac::UpdateRunState(
        "servicemgmt.json",
        [&](json::Value& doc) {
            const json::Value* runs = simmac::Member(doc, "runs", json::Type::kNumber);
            // Runs count from 1. With "runs" at 2 and "fail" [1, 3], this is run 3, so it fails
            // and 3 is stored; the next is run 4 and goes through.
            const int64_t run = (runs ? runs->AsInteger() : 0) + 1;
            if (const json::Value* fail = doc.Find("fail")) {
                if (fail->IsString() && fail->AsString() == "*") {
                    fails = true;
                } else if (fail->IsArray()) {
                    for (size_t i = 0; i < fail->size(); ++i) {
                        fails = fails || ((*fail)[i].IsInteger() && (*fail)[i].AsInteger() == run);
                    }
                }
            }
            if (const json::Value* d = simmac::Member(doc, "domain", json::Type::kString)) {
                errorDomain = d->AsString();
            }
            if (const json::Value* c = doc.Find("code"); c && c->IsInteger()) {
                errorCode = c->AsInteger();
            }
            // Stored for passing runs too, since "fail" refers to positions in the whole sequence.
            doc.Set("runs", json::Value::Integer(run));
            return true;
        },
        nullptr);
    if (!fails) {
        return false;
    }
    *domain = CFStringCreateWithCString(nullptr, errorDomain.c_str(), kCFStringEncodingUTF8);
    *code = CFIndex(errorCode);
    return true;
}

bool WriteDaemonPlist(const std::string& hostPath, const std::string& label,
                      const std::string& program) {
    std::ofstream out(hostPath + ".new", std::ios::trunc);
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">\n<dict>\n"
           "\t<key>Label</key>\n\t<string>"
        << label << "</string>\n\t<key>MachServices</key>\n\t<dict>\n\t\t<key>" << label
        << "</key>\n\t\t<true/>\n\t</dict>\n\t<key>Program</key>\n\t<string>" << program
        << "</string>\n</dict>\n</plist>\n";
    // Closing first flushes the buffer, so a failed write shows in the stream state before the
    // rename replaces the old plist.
    out.close();
    return out && std::rename((hostPath + ".new").c_str(), hostPath.c_str()) == 0;
}

int RunLaunchctl(const std::vector<std::string>& args) {
    std::vector<std::string> all{"/bin/launchctl"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // Pointers are taken only once `all` is complete, because growing the vector could move the
    // strings.
    for (std::string& a : all) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (plat::posix_spawn(&pid, "/bin/launchctl", nullptr, nullptr, argv.data(), environ) != 0) {
        return -1;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // -1 stands for a launchctl that could not be spawned or was ended by a signal, so callers
    // need only compare with 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

bool SMJobBless(CFStringRef domain, CFStringRef executableLabel, AuthorizationRef authorization,
                CFErrorRef* outError) {
    if (outError) {
        *outError = nullptr;
    }
    if (Utf8(domain) != "kSMDomainSystemLaunchd") {
        Fail(outError, kSMErrorDomainFramework, kSMErrorInternalFailure);
        return false;
    }
    if (!AuthorizationHasRight(authorization, kSMRightBlessPrivilegedHelper)) {
        Fail(outError, kSMErrorDomainFramework, kSMErrorAuthorizationFailure);
        return false;
    }
    const std::string label = Utf8(executableLabel);
    if (!PlainLabel(label)) {
        Fail(outError, kSMErrorDomainFramework, kSMErrorToolNotValid);
        return false;
    }
    const std::string bundle = BundlePath();
    const std::string source = bundle + "/Contents/Library/LaunchServices/" + label;
    struct stat st {};
    if (bundle.empty() || ::stat(source.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        Fail(outError, kSMErrorDomainFramework, kSMErrorToolNotValid);
        return false;
    }
    // Checked before ScriptedFailure, so a refused tool does not use up a scripted run.
    if (!servicemgmt::SignedAs(source, label)) {
        Fail(outError, kSMErrorDomainFramework, kSMErrorInvalidSignature);
        return false;
    }
    CFStringRef scriptedDomain = nullptr;
    CFIndex scriptedCode = 0;
    const bool scripted = ScriptedFailure(&scriptedDomain, &scriptedCode);
    // Every scripted error but one returns here with nothing installed. CFErrorDomainLaunchd with
    // code 9 carries on, and is reported once the files are in place.
    if (scripted && !(Utf8(scriptedDomain) == "CFErrorDomainLaunchd" &&
                      scriptedCode == kSMErrorJobMustBeEnabled)) {
        Fail(outError, scriptedDomain, scriptedCode);
        CFRelease(scriptedDomain);
        return false;
    }
    const std::string program = "/Library/PrivilegedHelperTools/" + label;
    const std::string daemon = "/Library/LaunchDaemons/" + label + ".plist";
    std::error_code ec;
    const std::string tool = simmac::HostPath(program);
    std::filesystem::create_directories(simmac::HostPath("/Library/PrivilegedHelperTools"), ec);
    std::filesystem::create_directories(simmac::HostPath("/Library/LaunchDaemons"), ec);
    // copy_file does not overwrite by default, so a ".new" left by an interrupted run would make
    // the copy fail.
    std::filesystem::remove(tool + ".new", ec);
    std::filesystem::copy_file(source, tool + ".new", ec);
    // `ec` holds the result of copy_file alone, as each call resets it; a folder that could not be
    // created shows up as a failed copy.
    if (ec || ::chmod((tool + ".new").c_str(), 0755) != 0 ||
        std::rename((tool + ".new").c_str(), tool.c_str()) != 0 ||
        !WriteDaemonPlist(simmac::HostPath(daemon), label, program)) {
        // Still set when a code 9 run fails to install; the internal failure is then reported in
        // place of the scripted error.
        if (scriptedDomain) {
            CFRelease(scriptedDomain);
        }
        Fail(outError, kSMErrorDomainFramework, kSMErrorInternalFailure);
        return false;
    }
    if (scripted) {
        // In place, but launchd will not start a disabled job.
        Fail(outError, scriptedDomain, scriptedCode);
        CFRelease(scriptedDomain);
        return false;
    }
    // The tool and plist stay installed when the bootstrap fails.
    if (RunLaunchctl({"bootstrap", "system", daemon}) != 0) {
        Fail(outError, kSMErrorDomainLaunchd, kSMErrorJobNotFound);
        return false;
    }
    return true;
}

namespace servicemgmt {

void SetBlessingBundle(const std::string& hostPath) {
    std::lock_guard<std::mutex> lock(g_bundleLock);
    g_bundle = hostPath;
}

}  // namespace servicemgmt

}  // namespace plat
