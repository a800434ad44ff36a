#include "helper/recovery_content.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <utility>

#include "base/utf16.h"
#include "cf/cf.h"
#include "cf/cf_bundle.h"
#include "cf/cf_error.h"
#include "cf/cf_plist.h"
#include "helper/orv_engine.h"
#include "helper/recovery_disk.h"
#include "libc/copyfile.h"
#include "mcom/cf.h"
#include "mcom/cf_ref.h"
#include "security/security.h"
#include "simmac/machine_root.h"
#include "syslog/os_log.h"
#include "volumes/volumes.h"

#ifndef ORV_RECOVERY_RUNTIME_FOLDER
#define ORV_RECOVERY_RUNTIME_FOLDER "/usr/lib/swift"
#endif

using namespace plat;

namespace recovery {

namespace {

using ErrorRef = mcom::CFRef<CFErrorRef>;

constexpr char kUtilitiesFolder[] = "System/Installation/CDIS";
constexpr char kUtilitiesOld[] = "OS X Utilities.app";
constexpr char kUtilitiesNew[] = "macOS Utilities.app";
constexpr char kUtilitiesList[] = "/Contents/Resources/Utilities.plist";
constexpr char kStrings[] = "Localizable.strings";
constexpr CFIndex kNotAFolder = -67063;

[[noreturn]] void FailText(const std::string& text) {
    throw TextFailure{text};
}

[[noreturn]] void FailStatus(int32_t status) {
    throw StatusFailure{status};
}

// The file operations' error: the POSIX code, with the path in its text.
[[noreturn]] void FailFile(int error, const std::string& what, const std::string& macPath) {
    throw ErrorFailure{
        makeError("NSPOSIXErrorDomain", error, what + " " + macPath + ": " + std::strerror(error))};
}

std::string Host(const std::string& macPath) {
    return simmac::HostPath(macPath);
}

std::string LastComponent(std::string path) {
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string Parent(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

// A name that stays one entry of its folder.
bool IsPlainName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string("/\0", 2)) == std::string::npos;
}

bool Exists(const std::string& host) {
    struct stat st;
    return ::lstat(host.c_str(), &st) == 0;
}

bool IsFolder(const std::string& host) {
    struct stat st;
    return ::stat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A folder of the recovery system may be a link out of it; what the build
// writes must land inside it.
void CheckInside(const std::string& rootHost, const std::string& folderHost,
                 const std::string& macPath) {
    char root[PATH_MAX];
    char folder[PATH_MAX];
    if (!::realpath(rootHost.c_str(), root)) {
        FailFile(errno, "cannot resolve", macPath);
    }
    if (!::realpath(folderHost.c_str(), folder)) {
        FailFile(errno, "cannot resolve", macPath);
    }
    const std::string r(root);
    const std::string f(folder);
    if (!(f == r || (f.size() > r.size() && f.compare(0, r.size(), r) == 0 &&
                     (r == "/" || f[r.size()] == '/')))) {
        FailText("The folder " + macPath + " leads out of the recovery system");
    }
}

// mkdir -p of a macOS path below the root; what exists must be a folder
// of the recovery system, checked before anything is made inside it.
void MakeFolders(const std::string& root, const std::string& below) {
    std::string at = root;
    size_t start = 0;
    while (start < below.size()) {
        size_t end = below.find('/', start);
        if (end == std::string::npos) {
            end = below.size();
        }
        if (end > start) {
            at += "/" + below.substr(start, end - start);
            if (::mkdir(Host(at).c_str(), 0755) != 0 && errno != EEXIST) {
                FailFile(errno, "cannot create", at);
            }
            if (!IsFolder(Host(at))) {
                FailFile(ENOTDIR, "cannot create", at);
            }
            CheckInside(Host(root), Host(at), at);
        }
        start = end + 1;
    }
}

// A copy as the file manager makes one: the whole tree, links as links,
// an existing destination refused. The two names tell the paths in errors.
void CopyItem(const std::string& fromHost, const std::string& from, const std::string& toHost,
              const std::string& to) {
    if (libc::copyfile(fromHost.c_str(), toHost.c_str(), nullptr,
                       libc::COPYFILE_ALL | libc::COPYFILE_RECURSIVE | libc::COPYFILE_NOFOLLOW |
                           libc::COPYFILE_EXCL) != 0) {
        const int error = errno;
        if (!Exists(fromHost)) {
            FailFile(ENOENT, "nothing to copy at", from);
        }
        FailFile(error, "cannot copy " + from + " to", to);
    }
}

// Written aside in the same folder, flushed, then renamed over the file, so
// that a reader sees the old list or the new one.
void WriteAtomically(const std::string& host, CFDataRef data, const std::string& macPath) {
    std::string temp = host + ".XXXXXX";
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) {
        FailFile(errno, "cannot write", macPath);
    }
    const uint8_t* at = CFDataGetBytePtr(data);
    size_t left = size_t(CFDataGetLength(data));
    int error = 0;
    while (left > 0 && error == 0) {
        const ssize_t n = ::write(fd, at, left);
        if (n < 0 && errno != EINTR) {
            error = errno;
        } else if (n > 0) {
            at += n;
            left -= size_t(n);
        }
    }
    if (error == 0 && ::fchmod(fd, 0644) != 0) {
        error = errno;
    }
    if (error == 0 && ::fsync(fd) != 0) {
        error = errno;
    }
    if (::close(fd) != 0 && error == 0) {
        error = errno;
    }
    if (error == 0 && ::rename(temp.c_str(), host.c_str()) != 0) {
        error = errno;
    }
    if (error != 0) {
        ::unlink(temp.c_str());
        FailFile(error, "cannot write", macPath);
    }
}

void WritePropertyList(const std::string& host, CFPropertyListRef list,
                       const std::string& macPath) {
    mcom::CFRef<CFDataRef> data = mcom::SerializePropertyList(list, kCFPropertyListXMLFormat_v1_0);
    if (!data) {
        FailText("Cannot make the property list " + macPath);
    }
    WriteAtomically(host, data.get(), macPath);
}

// ---- strings tables -------------------------------------------------------------

// The text of a strings file: UTF-8, or UTF-16 after its byte-order mark.
std::optional<std::string> StringsText(const uint8_t* p, size_t n) {
    if (n >= 2 && ((p[0] == 0xFF && p[1] == 0xFE) || (p[0] == 0xFE && p[1] == 0xFF))) {
        const bool little = p[0] == 0xFF;
        std::u16string units;
        for (size_t i = 2; i + 1 < n; i += 2) {
            units.push_back(little ? char16_t(p[i] | p[i + 1] << 8)
                                   : char16_t(p[i] << 8 | p[i + 1]));
        }
        std::string out;
        if (!base::Utf16ToUtf8(units.data(), units.size(), &out, base::Unpaired::kRefuse)) {
            return std::nullopt;
        }
        return out;
    }
    if (n >= 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF) {
        p += 3;
        n -= 3;
    }
    return std::string(reinterpret_cast<const char*>(p), n);
}

// The old strings format: "key" = "value"; with comments, quoted or bare
// words and the usual escapes.
class StringsParser {
public:
    explicit StringsParser(const std::string& text) : m_text(text) {}

    std::optional<std::map<std::string, std::string>> Parse() {
        std::map<std::string, std::string> out;
        for (;;) {
            if (!SkipSpace()) {
                return std::nullopt;
            }
            if (m_at >= m_text.size()) {
                return out;
            }
            std::string key, value;
            if (!Word(&key) || !SkipSpace()) {
                return std::nullopt;
            }
            if (m_at < m_text.size() && m_text[m_at] == '=') {
                ++m_at;
                if (!SkipSpace() || !Word(&value) || !SkipSpace()) {
                    return std::nullopt;
                }
            } else {
                value = key;
            }
            if (m_at >= m_text.size() || m_text[m_at] != ';') {
                return std::nullopt;
            }
            ++m_at;
            out[key] = value;
        }
    }

private:
    bool SkipSpace() {
        while (m_at < m_text.size()) {
            const char c = m_text[m_at];
            if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
                ++m_at;
            } else if (m_text.compare(m_at, 2, "//") == 0) {
                const size_t end = m_text.find('\n', m_at);
                m_at = end == std::string::npos ? m_text.size() : end + 1;
            } else if (m_text.compare(m_at, 2, "/*") == 0) {
                const size_t end = m_text.find("*/", m_at + 2);
                if (end == std::string::npos) {
                    return false;
                }
                m_at = end + 2;
            } else {
                break;
            }
        }
        return true;
    }

    bool Word(std::string* out) {
        if (m_at >= m_text.size()) {
            return false;
        }
        if (m_text[m_at] != '"') {
            const size_t start = m_at;
            while (m_at < m_text.size() &&
                   (std::isalnum(uint8_t(m_text[m_at])) || std::strchr("_$+/:.-", m_text[m_at]))) {
                ++m_at;
            }
            *out = m_text.substr(start, m_at - start);
            return m_at > start;
        }
        ++m_at;
        // Escaped UTF-16 units wait for their pair before they are UTF-8.
        std::u16string units;
        auto flush = [&] {
            std::string utf8;
            if (!base::Utf16ToUtf8(units.data(), units.size(), &utf8, base::Unpaired::kRefuse)) {
                return false;
            }
            *out += utf8;
            units.clear();
            return true;
        };
        while (m_at < m_text.size() && m_text[m_at] != '"') {
            char c = m_text[m_at++];
            if (c == '\\' && m_at < m_text.size() && (m_text[m_at] == 'U' || m_text[m_at] == 'u')) {
                const std::string hex = m_text.substr(m_at + 1, 4);
                if (hex.size() != 4 ||
                    hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
                    return false;
                }
                m_at += 5;
                units.push_back(char16_t(std::stoul(hex, nullptr, 16)));
                continue;
            }
            if (!flush()) {
                return false;
            }
            if (c != '\\') {
                out->push_back(c);
                continue;
            }
            if (m_at >= m_text.size()) {
                return false;
            }
            c = m_text[m_at++];
            switch (c) {
                case 'n':
                    out->push_back('\n');
                    break;
                case 't':
                    out->push_back('\t');
                    break;
                case 'r':
                    out->push_back('\r');
                    break;
                default:
                    out->push_back(c);
                    break;
            }
        }
        if (m_at >= m_text.size() || !flush()) {
            return false;
        }
        ++m_at;
        return true;
    }

    const std::string& m_text;
    size_t m_at = 0;
};

// A strings table read as a dictionary: a property list, else the old
// strings format. Nothing when the file is missing or neither.
mcom::CFRef<CFMutableDictionaryRef> ReadStringsTable(const std::string& host) {
    mcom::CFRef<CFDataRef> data = mcom::DataFromFile(host);
    if (!data) {
        return {};
    }
    if (mcom::CFRef<CFPropertyListRef> list = mcom::ParsePropertyList(data.get())) {
        if (CFGetTypeID(list.get()) != CFDictionaryGetTypeID()) {
            return {};
        }
        return mcom::MutableCopy(static_cast<CFDictionaryRef>(list.get()));
    }
    const std::optional<std::string> text =
        StringsText(CFDataGetBytePtr(data.get()), size_t(CFDataGetLength(data.get())));
    if (!text) {
        return {};
    }
    StringsParser parser(*text);
    const auto entries = parser.Parse();
    if (!entries) {
        return {};
    }
    mcom::CFRef<CFMutableDictionaryRef> out = mcom::MakeMutableDictionary();
    for (const auto& [key, value] : *entries) {
        mcom::CFRef<CFStringRef> k = mcom::MakeString(key.c_str());
        mcom::CFRef<CFStringRef> v = mcom::MakeString(value.c_str());
        if (!k || !v) {
            return {};
        }
        mcom::SetValue(out.get(), k.get(), v.get());
    }
    return out;
}

// The string of `key` in the table, when it holds a string for it.
std::optional<std::string> Lookup(CFDictionaryRef table, const std::string& key) {
    if (!table) {
        return std::nullopt;
    }
    mcom::CFRef<CFStringRef> k = mcom::MakeString(key.c_str());
    CFTypeRef value = k ? CFDictionaryGetValue(table, k.get()) : nullptr;
    if (!value || CFGetTypeID(value) != CFStringGetTypeID()) {
        return std::nullopt;
    }
    return mcom::ToString(static_cast<CFStringRef>(value));
}

// Localizations by their old names, for a source that uses the codes.
std::optional<std::string> LegacyCode(const std::string& name) {
    static const std::pair<const char*, const char*> kNames[] = {
        {"Dutch", "nl"},   {"English", "en"},  {"French", "fr"},  {"German", "de"},
        {"Italian", "it"}, {"Japanese", "ja"}, {"Spanish", "es"},
    };
    for (const auto& [legacy, code] : kNames) {
        if (name == legacy) {
            return std::string(code);
        }
    }
    return std::nullopt;
}

// ---- code checks --------------------------------------------------------------

// The maker's code, checked as a whole: every architecture, nested code,
// strictly, against the maker's team under Apple's generic anchor.
void VerifyStaged(const std::string& stagedHost, const std::string& source,
                  const std::string& identifier) {
    std::string text = std::string(
                           "anchor apple generic and anchor trusted and certificate "
                           "leaf[subject.OU] = \"") +
                       ORV_MAKER_TEAM + "\"";
    if (!identifier.empty()) {
        text += " and identifier \"" + identifier + "\"";
    }
    mcom::CFRef<CFStringRef> requirementText = mcom::MakeString(text.c_str());
    SecRequirementRef requirement = nullptr;
    OSStatus status =
        SecRequirementCreateWithString(requirementText.get(), kSecCSDefaultFlags, &requirement);
    if (status != errSecSuccess) {
        FailStatus(status);
    }
    mcom::CFRef<SecRequirementRef> heldRequirement =
        mcom::CFRef<SecRequirementRef>::Adopt(requirement);
    mcom::CFRef<CFURLRef> url = mcom::MakeURL(stagedHost, false);
    SecStaticCodeRef code = nullptr;
    status = SecStaticCodeCreateWithPath(url.get(), kSecCSDefaultFlags, &code);
    if (status != errSecSuccess) {
        FailStatus(status);
    }
    mcom::CFRef<SecStaticCodeRef> heldCode = mcom::CFRef<SecStaticCodeRef>::Adopt(code);
    CFErrorRef errors = nullptr;
    status = SecStaticCodeCheckValidityWithErrors(
        code, kSecCSCheckAllArchitectures | kSecCSCheckNestedCode | kSecCSStrictValidate,
        requirement, &errors);
    ErrorRef validation = ErrorRef::Adopt(errors);
    if (status != errSecSuccess) {
        os_log_error(OS_LOG_DEFAULT, "recovery: %{public}s is not the maker's signed code (%d)",
                     source.c_str(), int(status));
        if (validation) {
            throw ErrorFailure{std::move(validation)};
        }
        FailStatus(status);
    }
}

// A private folder for staged copies, removed with what it holds.
class Staging {
public:
    Staging() : m_host(StagingHost(makeTemporaryFolder(".rb"))) {}
    ~Staging() {
        std::error_code ignored;
        std::filesystem::remove_all(m_host, ignored);
    }
    Staging(const Staging&) = delete;
    Staging& operator=(const Staging&) = delete;

    const std::string& host() const { return m_host; }

private:
    // The builder's temporary folders are the running system's; one the
    // machine does not hold is the host's own.
    static std::string StagingHost(const std::string& folder) {
        const std::string mapped = Host(folder);
        return IsFolder(mapped) ? mapped : folder;
    }

    std::string m_host;
};

// The staged copy of a program of the running system, checked.
std::string StageVerified(const Staging& staging, const std::string& macSource,
                          const std::string& identifier) {
    const std::string name = LastComponent(macSource);
    const std::string staged = staging.host() + "/" + name;
    CopyItem(Host(macSource), macSource, staged, "a staging folder");
    struct stat st;
    if (::lstat(staged.c_str(), &st) != 0) {
        FailStatus(errno | 0xC000);
    }
    if (!S_ISREG(st.st_mode)) {
        FailText("The program " + macSource + " is not a file");
    }
    VerifyStaged(staged, macSource, identifier);
    return staged;
}

// For what may fail without failing the build: true when `body` ended
// normally; a failure of the three forms is dropped.
bool Attempt(const std::function<void()>& body) {
    try {
        body();
        return true;
    } catch (const ErrorFailure&) {
    } catch (const TextFailure&) {
    } catch (const StatusFailure&) {
    }
    return false;
}

// The launch daemon list of the installer service.
void WriteLaunchDaemonList(const std::string& macPath) {
    mcom::CFRef<CFStringRef> label = mcom::MakeString(kInstallerLabel);
    mcom::CFRef<CFStringRef> program = mcom::MakeString(kInstallerOnMedia);
    mcom::CFRef<CFDictionaryRef> services = mcom::MakeDictionary({{label.get(), kCFBooleanTrue}});
    mcom::CFRef<CFDictionaryRef> list = mcom::MakeDictionary({
        {CFSTR("Label"), label.get()},
        {CFSTR("Program"), program.get()},
        {CFSTR("MachServices"), services.get()},
    });
    WritePropertyList(Host(macPath), list.get(), macPath);
}

// The name of the volume mounted at "/", as a single path name.
std::string SystemVolumeName() {
    const std::optional<volumes::Mount> mount = volumes::MountHolding("/");
    if (!mount || mount->path != "/") {
        FailText("No volume is mounted at /");
    }
    const std::optional<volumes::Volume> volume = volumes::FindVolume(mount->bsd_name);
    if (!volume) {
        FailText("The system volume " + mount->bsd_name + " is not there");
    }
    if (!IsPlainName(volume->name)) {
        FailText("The system volume's name cannot name a folder of /Volumes: " + volume->name);
    }
    return volume->name;
}

void InstallApp(const std::string& root, const std::string& application,
                const std::string& descriptionKey) {
    const std::string name = LastComponent(application);
    if (!IsPlainName(name)) {
        FailText("No application bundle at " + application);
    }
    Staging staging;
    const std::string staged = staging.host() + "/" + name;
    CopyItem(Host(application), application, staged, "a staging folder");
    struct stat st;
    if (::lstat(staged.c_str(), &st) != 0) {
        FailStatus(errno | 0xC000);
    }
    if (!S_ISDIR(st.st_mode)) {
        FailStatus(kNotAFolder);
    }
    VerifyStaged(staged, application, std::string());

    // The entry's program is the staged bundle's, as checked.
    mcom::CFRef<CFBundleRef> bundle = mcom::MakeBundle(mcom::MakeDirectoryURL(staged).get());
    mcom::CFRef<CFURLRef> executableURL =
        bundle ? mcom::CopyExecutableURL(bundle.get()) : mcom::CFRef<CFURLRef>();
    const auto executablePath =
        executableURL ? mcom::ToFilePath(executableURL.get()) : std::nullopt;
    if (!executablePath) {
        FailText("The application " + application + " names no program");
    }
    const std::string executable = LastComponent(executablePath->string());

    // The list is read before anything is copied: an unusable one fails
    // the build with the recovery system untouched by this application.
    const std::string utilities = utilitiesApplication(root);
    const std::string listPath = utilities + kUtilitiesList;
    mcom::CFRef<CFDataRef> listData = mcom::DataFromFile(Host(listPath));
    mcom::CFRef<CFPropertyListRef> parsed =
        listData ? mcom::ParsePropertyList(listData.get()) : mcom::CFRef<CFPropertyListRef>();
    if (!parsed || CFGetTypeID(parsed.get()) != CFDictionaryGetTypeID()) {
        FailText("Cannot read the Utilities list " + listPath);
    }
    mcom::CFRef<CFMutableDictionaryRef> list =
        mcom::MutableCopy(static_cast<CFDictionaryRef>(parsed.get()));
    CFTypeRef oldButtons = CFDictionaryGetValue(list.get(), CFSTR("Buttons"));
    if (oldButtons && CFGetTypeID(oldButtons) != CFArrayGetTypeID()) {
        FailText("The Utilities list " + listPath + " holds no button list");
    }
    mcom::CFRef<CFMutableArrayRef> buttons =
        oldButtons ? mcom::MutableCopy(static_cast<CFArrayRef>(oldButtons))
                   : mcom::CFRef<CFMutableArrayRef>::Adopt(
                         CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks));

    MakeFolders(root, "Applications");
    const std::string destination = root + "/Applications/" + name;
    CopyItem(staged, "the checked " + name, Host(destination), destination);

    const std::string bundlePath = "/Applications/" + name;
    const std::string title = name.rfind('.') == std::string::npos || name.rfind('.') == 0
                                  ? name
                                  : name.substr(0, name.rfind('.'));
    mcom::CFRef<CFStringRef> bundleValue = mcom::MakeString(bundlePath.c_str());
    mcom::CFRef<CFStringRef> keyValue = mcom::MakeString(descriptionKey.c_str());
    mcom::CFRef<CFStringRef> pathValue =
        mcom::MakeString((bundlePath + "/Contents/MacOS/" + executable).c_str());
    mcom::CFRef<CFStringRef> titleValue = mcom::MakeString(title.c_str());
    if (!bundleValue || !keyValue || !pathValue || !titleValue) {
        FailText("The application's names are not UTF-8: " + application);
    }
    mcom::CFRef<CFDictionaryRef> entry = mcom::MakeDictionary({
        {CFSTR("BundlePath"), bundleValue.get()},
        {CFSTR("DescriptionKey"), keyValue.get()},
        {CFSTR("Path"), pathValue.get()},
        {CFSTR("TitleKey"), titleValue.get()},
    });
    mcom::InsertAt(buttons.get(), 0, entry.get());
    mcom::SetValue(list.get(), CFSTR("Buttons"), buttons.get());
    CheckInside(Host(root), Host(Parent(listPath)), Parent(listPath));
    WritePropertyList(Host(listPath), list.get(), listPath);

    localizeRecoveryStrings(destination, utilities, {descriptionKey});
}

// An item copied to `macPath` below the root (a checked program from its
// staged copy, a library folder of the running system), its folders made
// first.
void CopyProgram(const std::string& root, const std::string& fromHost, const std::string& from,
                 const std::string& macPath) {
    MakeFolders(root, Parent(macPath));
    CopyItem(fromHost, from, Host(root + macPath), root + macPath);
}

void InstallContent(const ContentSources& sources, const std::string& root) {
    if (sources.bundlePath.empty() || sources.bundlePath.front() != '/' || root.front() != '/') {
        FailText("The application and the recovery system need absolute paths");
    }
    InstallApp(root, sources.bundlePath + "/" + kSipUtilityInBundle, sources.sipDescriptionKey);
    InstallApp(root, sources.bundlePath, sources.appDescriptionKey);

    // The two programs the media starts as root: checked on private copies
    // before anything names them, and those copies are what goes there.
    Staging staging;
    const std::string installer =
        StageVerified(staging, sources.bundlePath + "/" + kInstallerInBundle, kInstallerLabel);
    const std::string helper = StageVerified(staging, kHelperTool, kHelperIdentifier);

    // One level only: a recovery system that has the folder already is not
    // one this build knows.
    const std::string daemons = root + "/" + kLaunchDaemonsFolder;
    CheckInside(Host(root), Host(Parent(daemons)), Parent(daemons));
    if (::mkdir(Host(daemons).c_str(), 0755) != 0) {
        FailFile(errno, "cannot create", daemons);
    }
    WriteLaunchDaemonList(daemons + "/" + kLaunchDaemonList);
    CopyProgram(root, installer, "the checked installer service", kInstallerOnMedia);
    CopyProgram(root, helper, "the checked helper", kHelperTool);

    const std::string link = root + kHelperDataFolder;
    const std::string target = "/Volumes/" + SystemVolumeName() + "/" + kHelperDataFolder;
    CheckInside(Host(root), Host(Parent(link)), Parent(link));
    if (::symlink(target.c_str(), Host(link).c_str()) != 0) {
        FailFile(errno, "cannot create the link", link);
    }

    // Best effort: a recovery system may bring its own.
    const std::string expat = root + kXmlLibrary;
    if (!Exists(Host(expat))) {
        if (!Attempt([&] { CopyProgram(root, Host(kXmlLibrary), kXmlLibrary, kXmlLibrary); })) {
            os_log_info(OS_LOG_DEFAULT, "recovery: no XML library copied onto %{public}s",
                        root.c_str());
        }
    }

    const std::string runtime = runtimeLibraryFolder();
    if (runtime.rfind("/usr/lib/", 0) != 0 || !IsPlainName(LastComponent(runtime)) ||
        Parent(runtime) != "/usr/lib") {
        FailText("The runtime library folder " + runtime + " is not a folder of /usr/lib");
    }
    CopyProgram(root, Host(runtime), runtime, runtime);
}

bool IsBsdName(const std::string& name) {
    if (name.rfind("disk", 0) != 0) {
        return false;
    }
    size_t at = 4;
    auto digits = [&] {
        const size_t start = at;
        while (at < name.size() && name[at] >= '0' && name[at] <= '9') {
            ++at;
        }
        return at > start;
    };
    if (!digits()) {
        return false;
    }
    if (at < name.size() && name[at] == 's') {
        ++at;
        if (!digits()) {
            return false;
        }
    }
    return at == name.size();
}

}  // namespace

std::string runtimeLibraryFolder() {
    return ORV_RECOVERY_RUNTIME_FOLDER;
}

std::string utilitiesApplication(const std::string& rootPath) {
    const std::string old = rootPath + "/" + kUtilitiesFolder + "/" + kUtilitiesOld;
    if (Exists(Host(old))) {
        return old;
    }
    return rootPath + "/" + kUtilitiesFolder + "/" + kUtilitiesNew;
}

bool installRecoveryContent(const ContentSources& sources, const std::string& rootPath,
                            CFErrorRef* error) {
    if (rootPath.empty()) {
        if (error) {
            *error = nullptr;
        }
        return true;
    }
    std::string root = rootPath;
    while (root.size() > 1 && root.back() == '/') {
        root.pop_back();
    }
    return convertingFailures([&] { InstallContent(sources, root); }, error);
}

bool installRecoveryApp(const std::string& rootPath, const std::string& applicationPath,
                        const std::string& descriptionKey, CFErrorRef* error) {
    return convertingFailures([&] { InstallApp(rootPath, applicationPath, descriptionKey); },
                              error);
}

void localizeRecoveryStrings(const std::string& sourcePath, const std::string& targetPath,
                             const std::vector<std::string>& keys) {
    mcom::CFRef<CFBundleRef> source =
        mcom::MakeBundle(mcom::MakeDirectoryURL(Host(sourcePath)).get());
    mcom::CFRef<CFBundleRef> target =
        mcom::MakeBundle(mcom::MakeDirectoryURL(Host(targetPath)).get());
    if (!source || !target) {
        os_log_error(OS_LOG_DEFAULT, "localize recovery: no bundle at %{public}s",
                     (source ? targetPath : sourcePath).c_str());
        return;
    }
    const std::string sourceResources = Host(sourcePath) + "/Contents/Resources";
    const std::string targetResources = Host(targetPath) + "/Contents/Resources";
    auto tableOf = [&](const std::string& localization) {
        return ReadStringsTable(sourceResources + "/" + localization + ".lproj/" + kStrings);
    };

    // The English string of each key, the key itself when there is none.
    const mcom::CFRef<CFMutableDictionaryRef> english = tableOf("en");
    std::map<std::string, std::string> fallback;
    for (const std::string& key : keys) {
        fallback[key] = Lookup(english.get(), key).value_or(key);
    }

    mcom::CFRef<CFArrayRef> localizations =
        mcom::CFRef<CFArrayRef>::Adopt(CFBundleCopyBundleLocalizations(target.get()));
    const CFIndex count = localizations ? CFArrayGetCount(localizations.get()) : 0;
    for (CFIndex i = 0; i < count; ++i) {
        CFTypeRef item = CFArrayGetValueAtIndex(localizations.get(), i);
        if (!item || CFGetTypeID(item) != CFStringGetTypeID()) {
            continue;
        }
        const std::string localization = mcom::ToString(static_cast<CFStringRef>(item));
        const std::string file =
            targetResources + "/" + localization + ".lproj/" + std::string(kStrings);
        const std::string macFile =
            targetPath + "/Contents/Resources/" + localization + ".lproj/" + kStrings;
        if (!IsPlainName(localization + ".lproj")) {
            os_log_error(OS_LOG_DEFAULT, "localize recovery write failed %{public}s",
                         macFile.c_str());
            continue;
        }
        mcom::CFRef<CFMutableDictionaryRef> own;
        if (IsFolder(sourceResources + "/" + localization + ".lproj")) {
            own = tableOf(localization);
        } else if (const auto code = LegacyCode(localization);
                   code && IsFolder(sourceResources + "/" + *code + ".lproj")) {
            own = tableOf(*code);
        }
        mcom::CFRef<CFMutableDictionaryRef> strings = ReadStringsTable(file);
        bool written = false;
        if (strings) {
            bool complete = true;
            for (const std::string& key : keys) {
                std::optional<std::string> value = Lookup(own.get(), key);
                if (!value || *value == key) {
                    value = fallback[key];
                }
                mcom::CFRef<CFStringRef> k = mcom::MakeString(key.c_str());
                mcom::CFRef<CFStringRef> v = mcom::MakeString(value->c_str());
                if (!k || !v) {
                    complete = false;
                    break;
                }
                mcom::SetValue(strings.get(), k.get(), v.get());
            }
            written = complete && Attempt([&] { WritePropertyList(file, strings.get(), macFile); });
        }
        if (!written) {
            os_log_error(OS_LOG_DEFAULT, "localize recovery write failed %{public}s",
                         macFile.c_str());
        }
    }
}

}  // namespace recovery

bool buildRecoveryContent(const std::string& deviceName, const std::string& bundlePath,
                          const std::string& appDescriptionKey,
                          const std::string& sipDescriptionKey,
                          const std::function<void(float percent)>& progress) {
    const std::string device = recovery::LastComponent(deviceName);
    if (!recovery::IsBsdName(device)) {
        os_log_error(OS_LOG_DEFAULT, "general recovery building error: no partition %{public}s",
                     deviceName.c_str());
        return false;
    }
    const recovery::ContentSources sources{bundlePath, appDescriptionKey, sipDescriptionKey};
    const RecoveryProgress forward = [progress](const std::optional<std::string>&, float percent) {
        if (progress) {
            progress(percent);
        }
    };
    const RecoveryContentHook hook = [sources](const std::string& root, CFErrorRef* error) {
        return recovery::installRecoveryContent(sources, root, error);
    };
    CFErrorRef error = nullptr;
    const bool built = buildRecoveryDisk(device, forward, hook, &error);
    if (error) {
        os_log_error(OS_LOG_DEFAULT, "general recovery building error: %{public}@", error);
        CFRelease(error);
    } else if (!built) {
        os_log_error(OS_LOG_DEFAULT, "general recovery building error: %{public}s",
                     "the content could not be installed");
    }
    return built;
}
