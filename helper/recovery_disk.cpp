#include "helper/recovery_disk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include "cf/cf.h"
#include "diskmgmt/diskmgmt.h"
#include "helper/system_probes.h"
#include "iokit/iokit.h"
#include "libc/confstr.h"
#include "mcom/directory.h"
#include "mcom/file.h"
#include "mcom/process_runner.h"
#include "runloop/runloop.h"
#include "simmac/machine_root.h"
#include "syslog/syslog.h"
#include "volumes/fsys.h"

namespace recovery {

using namespace plat;
using mcom::CFRef;

namespace {

constexpr char kHdiutil[] = "/usr/bin/hdiutil";
constexpr char kAsr[] = "/usr/sbin/asr";
constexpr char kBless[] = "/usr/sbin/bless";
constexpr char kStagingPrefix[] = ".rb";
constexpr char kWritableCopy[] = "rw.dmg";
constexpr size_t kMaxLine = 255;

// Image work and restores take minutes; a tool that hangs must still not
// hold the engine queue for ever.
constexpr std::chrono::hours kImageToolLimit{2};
constexpr std::chrono::minutes kShortToolLimit{5};
constexpr int kEjectAttempts = 6;

void Log(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    syslog(LOG_NOTICE, "%s", text.c_str());
}

std::string Text(CFStringRef s) {
    if (!s || CFGetTypeID(s) != CFStringGetTypeID()) {
        return {};
    }
    if (const char* p = CFStringGetCStringPtr(s, kCFStringEncodingUTF8)) {
        return p;
    }
    const CFIndex size =
        CFStringGetMaximumSizeForEncoding(CFStringGetLength(s), kCFStringEncodingUTF8) + 1;
    std::string out(size_t(size), '\0');
    if (!CFStringGetCString(s, out.data(), size, kCFStringEncodingUTF8)) {
        return {};
    }
    out.resize(std::char_traits<char>::length(out.c_str()));
    return out;
}

CFRef<CFStringRef> NewString(const std::string& s) {
    return CFRef<CFStringRef>::Adopt(
        CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const uint8_t*>(s.data()),
                                CFIndex(s.size()), kCFStringEncodingUTF8, false));
}

std::string ErrorText(CFErrorRef error) {
    auto text = CFRef<CFStringRef>::Adopt(error ? CFErrorCopyDescription(error) : nullptr);
    return text ? Text(text.get()) : "(no error)";
}

std::string Join(const std::string& folder, std::string_view below) {
    while (!below.empty() && below.front() == '/') {
        below.remove_prefix(1);
    }
    if (folder.empty()) {
        return "/" + std::string(below);
    }
    return folder.back() == '/' ? folder + std::string(below) : folder + "/" + std::string(below);
}

std::string Host(const std::string& macPath) {
    return simmac::HostPath(macPath);
}

bool Exists(const std::string& macPath) {
    return ::access(Host(macPath).c_str(), F_OK) == 0;
}

[[noreturn]] void RaiseText(const std::string& text) {
    throw TextFailure{text};
}

[[noreturn]] void RaiseStatus(int32_t status) {
    throw StatusFailure{status};
}

[[noreturn]] void RaiseError(CFRef<CFErrorRef> error) {
    throw ErrorFailure{std::move(error)};
}

// A POSIX-domain error for a failed file operation.
[[noreturn]] void RaisePosix(int error, const std::string& what) {
    RaiseError(makeError("NSPOSIXErrorDomain", error, what + ": " + std::strerror(error)));
}

void Report(const RecoveryProgress& progress, const std::optional<std::string>& message,
            float percent) {
    if (progress) {
        progress(message, percent);
    }
}

CFRef<CFDictionaryRef> DescriptionOf(DADiskRef disk) {
    return CFRef<CFDictionaryRef>::Adopt(disk ? DADiskCopyDescription(disk) : nullptr);
}

std::string DescriptionString(DADiskRef disk, CFStringRef key) {
    auto description = DescriptionOf(disk);
    if (!description) {
        return {};
    }
    return Text(static_cast<CFStringRef>(CFDictionaryGetValue(description.get(), key)));
}

// 8-4-4-4-12 hexadecimal digits: a UUID's text, nothing that could name
// another place as a path component.
bool IsUUIDText(const std::string& text) {
    if (text.size() != 36) {
        return false;
    }
    for (size_t i = 0; i < text.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) {
            return false;
        }
    }
    return true;
}

// The whole disk of `disk`, or `disk` itself when it has none.
CFRef<DADiskRef> WholeOf(DADiskRef disk) {
    auto whole = CFRef<DADiskRef>::Adopt(DADiskCopyWholeDisk(disk));
    return whole ? std::move(whole) : CFRef<DADiskRef>::Retain(disk);
}

// Lines of a descriptor as fgets reads them into a buffer of kMaxLine + 1:
// a longer line comes in parts. The newline is dropped.
void ForEachLine(int fd, const std::function<void(const std::string&)>& handle) {
    std::string pending;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        pending.append(buffer, size_t(n));
        size_t start = 0;
        for (;;) {
            const size_t newline = pending.find('\n', start);
            const size_t end = newline == std::string::npos ? pending.size() : newline;
            if (end - start > kMaxLine) {
                handle(pending.substr(start, kMaxLine));
                start += kMaxLine;
                continue;
            }
            if (newline == std::string::npos) {
                break;
            }
            handle(pending.substr(start, end - start));
            start = newline + 1;
        }
        pending.erase(0, start);
    }
    if (!pending.empty()) {
        handle(pending);
    }
}

std::string Standardized(const std::string& path) {
    std::string s = std::filesystem::path(path).lexically_normal().string();
    while (s.size() > 1 && s.back() == '/') {
        s.pop_back();
    }
    return s;
}

// Runs a tool whose standard output is read by `handler` and whose standard
// error is collected; throws the runner's failure to start as a POSIX error.
mcom::RunResult RunReading(const char* tool, const std::vector<std::string>& arguments,
                           std::chrono::milliseconds limit,
                           const std::function<void(int fd)>& handler) {
    mcom::RunLimits limits;
    limits.timeout = limit;
    limits.output_cap = 1u << 20;
    try {
        auto [result, out] = mcom::RunAsync(tool, arguments, limits);
        handler(out.fd());
        // Whatever the handler left is drained, so the tool never blocks.
        char sink[4096];
        while (::read(out.fd(), sink, sizeof sink) > 0) {
        }
        out.Close();
        return result.get();
    } catch (const std::system_error& e) {
        RaisePosix(e.code().value(), std::string("Failed to run ") + tool);
    }
}

std::string StandardError(const mcom::RunResult& run) {
    return run.outcome ? run.outcome->output : std::string();
}

// Raised when a run could not be made at all (no exit status to tell).
void RaiseIfNotRun(const mcom::RunResult& run, const std::string& action) {
    if (!run.outcome) {
        RaisePosix(run.outcome.error().value(), "Failed to " + action);
    }
}

int ExitStatusOf(const mcom::RunResult& run) {
    return run.outcome ? run.outcome->exit.value() : -1;
}

void RaiseHdiutilFailure(const mcom::RunResult& run, const std::string& action) {
    RaiseIfNotRun(run, action);
    if (run.timed_out) {
        RaiseError(makeError("hdiutil", ExitStatusOf(run),
                             toolFailureText(action, "hdiutil did not finish in time")));
    }
    RaiseError(
        makeError("hdiutil", ExitStatusOf(run), toolFailureText(action, StandardError(run))));
}

// Removes a temporary item; errors are ignored.
void RemoveTemporary(const std::string& macPath) {
    if (!macPath.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(Host(macPath), ec);
    }
}

// Removes a temporary folder when the scope ends, unless kept.
class TemporaryFolder {
public:
    explicit TemporaryFolder(std::string path) : m_path(std::move(path)) {}
    ~TemporaryFolder() { RemoveTemporary(m_path); }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    const std::string& path() const { return m_path; }
    std::string release() { return std::exchange(m_path, {}); }
    void adopt(std::string path) {
        RemoveTemporary(m_path);
        m_path = std::move(path);
    }

private:
    std::string m_path;
};

// Runs a cleanup at the end of a scope.
class ScopeExit {
public:
    explicit ScopeExit(std::function<void()> cleanup) : m_cleanup(std::move(cleanup)) {}
    ~ScopeExit() { m_cleanup(); }
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;

private:
    std::function<void()> m_cleanup;
};

// Detaches an attached image when the scope ends, unless done already.
class Attachment {
public:
    explicit Attachment(Disk disk) : m_disk(std::move(disk)) {}
    ~Attachment() {
        if (m_disk) {
            m_disk->detach();
        }
    }
    Attachment(const Attachment&) = delete;
    Attachment& operator=(const Attachment&) = delete;
    Disk& disk() { return *m_disk; }
    void detach() {
        if (m_disk) {
            m_disk->detach();
            m_disk.reset();
        }
    }

private:
    std::optional<Disk> m_disk;
};

void MakeFolder(const std::string& macPath, bool withParents) {
    const std::string host = Host(macPath);
    if (withParents) {
        std::error_code ec;
        std::filesystem::create_directories(host, ec);
        if (ec) {
            RaisePosix(ec.value(), "Cannot create " + macPath);
        }
        return;
    }
    if (::mkdir(host.c_str(), 0755) != 0) {
        const int e = errno;
        if (e != EEXIST || !std::filesystem::is_directory(host)) {
            RaisePosix(e, "Cannot create " + macPath);
        }
    }
}

void CopyItem(const std::string& from, const std::string& to) {
    if (std::error_code ec = mcom::CopyFile(Host(from), Host(to))) {
        RaisePosix(ec.value(), "Cannot copy " + from + " to " + to);
    }
}

// Writes `bytes` to `macPath` through a temporary file renamed over it.
void WriteAtomically(const std::string& macPath, const std::string& bytes) {
    const std::string host = Host(macPath);
    const std::string temporary = host + ".tmp-" + std::to_string(::getpid());
    auto file = mcom::Open(temporary, (0644ull << 32) | mcom::OpenFlags::Write |
                                          mcom::OpenFlags::Create | mcom::OpenFlags::Exclusive);
    if (!file) {
        RaisePosix(file.error().value(), "Cannot write " + macPath);
    }
    std::error_code ec = mcom::WriteAll(*file, bytes.data(), bytes.size());
    if (!ec && ::fsync(file->fd()) != 0) {
        ec = std::error_code(errno, std::generic_category());
    }
    if (!ec) {
        ec = file->Close();
    }
    if (!ec && ::rename(temporary.c_str(), host.c_str()) != 0) {
        ec = std::error_code(errno, std::generic_category());
    }
    if (ec) {
        ::unlink(temporary.c_str());
        RaisePosix(ec.value(), "Cannot write " + macPath);
    }
}

void RunAsrRestore(const std::string& source, const std::string& target,
                   const RecoveryProgress& progress) {
    Log("RMB restore parameters: soucre: " + source + " target: " + target);
    // Verified: a restore that does not read back as written is no media.
    const std::vector<std::string> arguments = {
        "restore", "-s", source, "-t", target, "--erase", "--noprompt", "--puppetstrings"};
    mcom::RunResult run = RunReading(kAsr, arguments, kImageToolLimit,
                                     [&](int fd) { readAsrOutput(fd, progress, stderr); });
    RaiseIfNotRun(run, "Restore Base System");
    const std::string errors = StandardError(run);
    Log("RMB restore: error data: " + std::to_string(errors.size()) + " bytes, string: " + errors);
    if (mcom::Succeeded(run) && !run.timed_out) {
        return;
    }
    const mcom::ExitStatus& exit = run.outcome->exit;
    std::string why = errors;
    if (run.timed_out) {
        why = "asr did not finish in time";
    } else if (why.empty()) {
        why = "(unknown image error) termReason: " + std::to_string(exit.IsExitCode() ? 1 : 2) +
              ", termStatus: " + std::to_string(exit.value());
    }
    RaiseError(makeError("asr", exit.value(), "Failed to Restore Base System: " + why));
}

// Runs the content hook over a mounted root; its failure fails the build.
void RunHook(const RecoveryContentHook& hook, const std::string& root) {
    if (!hook) {
        return;
    }
    CFErrorRef error = nullptr;
    const bool ok = hook(root, &error);
    auto owned = CFRef<CFErrorRef>::Adopt(error);
    if (!ok || owned) {
        throw ErrorFailure{std::move(owned)};
    }
}

void Build(const std::string& device, const RecoveryProgress& progress,
           const RecoveryContentHook& hook, bool restoreWithAsr) {
    Log("__BuildRecovery START");
    auto session = CFRef<DASessionRef>::Adopt(DASessionCreate(kCFAllocatorDefault));
    if (!session) {
        RaiseStatus(kDAReturnError);
    }
    Disk recovery = findRecoveryVolume(session.get());
    Log("RecoveryHD");
    const std::string bsdName = device.rfind("/dev/", 0) == 0 ? device.substr(5) : device;

    if (restoreWithAsr) {
        const std::string source = recoveryImageURL(session.get(), recovery);
        RunAsrRestore(source, "/dev/" + bsdName, progress);
        Disk target = Disk::fromBSDName(session.get(), bsdName);
        RunHook(hook, target.mount());
        return;
    }

    TemporaryFolder staging("");
    {
        Attachment image(
            Image::attach(session.get(), recoveryImageURL(session.get(), recovery), true));
        staging.adopt(copyBootFiles(image.disk()));
        image.detach();
    }
    Log("BootCache");
    Disk target = Disk::fromBSDName(session.get(), bsdName);
    Log("BootVolume has been created");
    TemporaryFolder work(makeTemporaryFolder(kStagingPrefix));
    const std::string copy = Join(work.path(), kWritableCopy);
    // The copy is never removed while still attached: a detach that is
    // still finishing would write back into a file that is gone.
    ScopeExit settled([&] {
        try {
            for (int round = 0; round < kEjectAttempts; ++round) {
                auto left = Image::findDevice(session.get(), copy);
                if (!left) {
                    break;
                }
                ejectWithRetry(session.get(), left.get());
            }
        } catch (...) {
            // Cleanup goes on; the build's outcome stands.
        }
    });
    const std::string source = recoveryImageURL(session.get(), recovery);
    Image::Convert(source, copy, true, progress);
    Log("Image::Convert finished: " + source + ", " + copy);
    Image::ensureFreeSpace(session.get(), copy);
    {
        Attachment writable(Image::attach(session.get(), copy, false));
        RunHook(hook, writable.disk().mount());
        writable.detach();
    }
    finishRecoveryVolume(staging.path(), target, copy, progress);
    Log("__BuildRecovery END");
}

}  // namespace

// ---- failures -----------------------------------------------------------------

CFRef<CFErrorRef> makeError(const std::string& domain, long code, const std::string& description) {
    auto domainText = NewString(domain);
    auto text = NewString(description);
    const void* keys[] = {kCFErrorLocalizedDescriptionKey};
    const void* values[] = {text.get()};
    return CFRef<CFErrorRef>::Adopt(CFErrorCreateWithUserInfoKeysAndValues(
        kCFAllocatorDefault, domainText.get(), code, keys, values, text ? 1 : 0));
}

bool convertingFailures(const std::function<void()>& body, CFErrorRef* error) {
    CFRef<CFErrorRef> converted;
    try {
        body();
        if (error) {
            *error = nullptr;
        }
        return true;
    } catch (ErrorFailure& failure) {
        converted = std::move(failure.error);
    } catch (const TextFailure& failure) {
        converted = makeError(kBuilderErrorDomain, 1, failure.text);
    } catch (const StatusFailure& failure) {
        converted = CFRef<CFErrorRef>::Adopt(
            CFErrorCreate(kCFAllocatorDefault, kCFErrorDomainOSStatus, failure.status, nullptr));
    }
    if (converted) {
        Log("Recovery build failed: " + ErrorText(converted.get()) + " (" +
            Text(CFErrorGetDomain(converted.get())) + " " +
            std::to_string(CFErrorGetCode(converted.get())) + ")");
    }
    if (error) {
        *error = converted.release();
    }
    return false;
}

// ---- tool output ------------------------------------------------------------------

std::optional<float> asrProgress(const std::string& line) {
    constexpr std::string_view kPrefix = "PINF\t";
    if (line.compare(0, kPrefix.size(), kPrefix) != 0) {
        return std::nullopt;
    }
    size_t at = kPrefix.size();
    uint64_t value = 0;
    const size_t first = at;
    while (at < line.size() && line[at] >= '0' && line[at] <= '9' && at - first < 9) {
        value = value * 10 + uint64_t(line[at] - '0');
        ++at;
    }
    if (at == first || (at < line.size() && line[at] >= '0' && line[at] <= '9')) {
        return std::nullopt;
    }
    return float(std::min<uint64_t>(value, 100));
}

ConvertLine parseConvertLine(const std::string& line) {
    ConvertLine parsed;
    constexpr std::string_view kPercent = "PERCENT:";
    constexpr std::string_view kMessage = "MESSAGE:";
    if (line.compare(0, kPercent.size(), kPercent) == 0) {
        const char* start = line.c_str() + kPercent.size();
        char* end = nullptr;
        errno = 0;
        const float value = std::strtof(start, &end);
        if (end != start && errno == 0 && std::isfinite(value)) {
            parsed.kind = ConvertLine::Kind::kPercent;
            parsed.percent = std::clamp(value, 0.0f, 100.0f);
        }
    } else if (line.compare(0, kMessage.size(), kMessage) == 0) {
        parsed.kind = ConvertLine::Kind::kMessage;
        parsed.message = line.substr(kMessage.size());
    }
    return parsed;
}

void readAsrOutput(int fd, const RecoveryProgress& progress, std::FILE* errors) {
    ForEachLine(fd, [&](const std::string& line) {
        if (auto percent = asrProgress(line)) {
            Report(progress, std::nullopt, *percent);
        } else {
            std::fprintf(errors, "asr: %s\n", line.c_str());
        }
    });
}

void readConvertOutput(int fd, const RecoveryProgress& progress, std::FILE* errors) {
    ForEachLine(fd, [&](const std::string& line) {
        const ConvertLine parsed = parseConvertLine(line);
        switch (parsed.kind) {
            case ConvertLine::Kind::kPercent:
                Report(progress, std::nullopt, parsed.percent);
                break;
            case ConvertLine::Kind::kMessage:
                Report(progress, parsed.message, 0);
                break;
            case ConvertLine::Kind::kOther:
                std::fprintf(errors, "hdiutil: %s\n", line.c_str());
                break;
        }
    });
}

std::string toolFailureText(const std::string& action, const std::string& standardError) {
    std::string why = standardError;
    while (!why.empty() && (why.back() == '\n' || why.back() == '\r')) {
        why.pop_back();
    }
    return "Failed to " + action + ": " + (why.empty() ? "(unknown image error)" : why);
}

std::optional<std::string> resizeArgument(uint64_t freeBytes, uint64_t mediaSize) {
    if (freeBytes >= kMinimumFreeBytes) {
        return std::nullopt;
    }
    return std::to_string((mediaSize + kMinimumFreeBytes) / 512) + "b";
}

std::vector<std::string> attachedDevices(const std::string& infoPlist,
                                         const std::string& imagePath) {
    std::vector<std::string> devices;
    auto data = CFRef<CFDataRef>::Adopt(
        CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const uint8_t*>(infoPlist.data()),
                     CFIndex(infoPlist.size())));
    if (!data) {
        return devices;
    }
    auto plist = CFRef<CFPropertyListRef>::Adopt(
        CFPropertyListCreateWithData(kCFAllocatorDefault, data.get(), 0, nullptr, nullptr));
    if (!plist || CFGetTypeID(plist.get()) != CFDictionaryGetTypeID()) {
        return devices;
    }
    auto images = static_cast<CFArrayRef>(
        CFDictionaryGetValue(static_cast<CFDictionaryRef>(plist.get()), CFSTR("images")));
    if (!images || CFGetTypeID(images) != CFArrayGetTypeID()) {
        return devices;
    }
    const std::string wanted = Standardized(imagePath);
    for (CFIndex i = 0; i < CFArrayGetCount(images); ++i) {
        auto entry = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(images, i));
        if (!entry || CFGetTypeID(entry) != CFDictionaryGetTypeID()) {
            continue;
        }
        const std::string path =
            Text(static_cast<CFStringRef>(CFDictionaryGetValue(entry, CFSTR("image-path"))));
        if (path.empty() || Standardized(path) != wanted) {
            continue;
        }
        auto entities =
            static_cast<CFArrayRef>(CFDictionaryGetValue(entry, CFSTR("system-entities")));
        if (!entities || CFGetTypeID(entities) != CFArrayGetTypeID()) {
            continue;
        }
        for (CFIndex k = CFArrayGetCount(entities); k-- > 0;) {
            auto entity = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(entities, k));
            if (!entity || CFGetTypeID(entity) != CFDictionaryGetTypeID()) {
                continue;
            }
            const std::string dev =
                Text(static_cast<CFStringRef>(CFDictionaryGetValue(entity, CFSTR("dev-entry"))));
            if (!dev.empty()) {
                devices.push_back(dev);
            }
        }
    }
    return devices;
}

std::string bootConfiguration() {
    std::string cache = kKernelCache;
    for (char& c : cache) {
        if (c == '/') {
            c = '\\';
        }
    }
    auto flags = NewString(std::string("rp=file://") + kMediaImageFolder + "/BaseSystem.dmg");
    auto cacheText = NewString(cache);
    const void* keys[] = {CFSTR("Kernel Flags"), CFSTR("Kernel Cache")};
    const void* values[] = {flags.get(), cacheText.get()};
    auto dict = CFRef<CFDictionaryRef>::Adopt(CFDictionaryCreate(kCFAllocatorDefault, keys, values,
                                                                 2, &kCFTypeDictionaryKeyCallBacks,
                                                                 &kCFTypeDictionaryValueCallBacks));
    auto data = CFRef<CFDataRef>::Adopt(CFPropertyListCreateData(
        kCFAllocatorDefault, dict.get(), kCFPropertyListXMLFormat_v1_0, 0, nullptr));
    if (!data) {
        return {};
    }
    return std::string(reinterpret_cast<const char*>(CFDataGetBytePtr(data.get())),
                       size_t(CFDataGetLength(data.get())));
}

// ---- hdiutil ----------------------------------------------------------------

void runHdiutil(const std::vector<std::string>& arguments, const std::string& action,
                const std::function<void(int fd)>& handler) {
    mcom::RunResult run = [&] {
        if (handler) {
            return RunReading(kHdiutil, arguments, kImageToolLimit, handler);
        }
        mcom::RunLimits limits;
        limits.timeout = kImageToolLimit;
        limits.output_cap = 1u << 20;
        return mcom::Run(kHdiutil, arguments, false, limits);
    }();
    if (!mcom::Succeeded(run) || run.timed_out) {
        RaiseHdiutilFailure(run, action);
    }
}

std::string runHdiutilCapturing(const std::vector<std::string>& arguments,
                                const std::string& action) {
    std::string output;
    mcom::RunResult run = RunReading(kHdiutil, arguments, kShortToolLimit, [&](int fd) {
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            output.append(buffer, size_t(n));
        }
    });
    if (!mcom::Succeeded(run) || run.timed_out) {
        RaiseHdiutilFailure(run, action);
    }
    return output;
}

namespace Image {

CFRef<DADiskRef> findDevice(DASessionRef session, const std::string& image) {
    std::string info;
    try {
        info = runHdiutilCapturing({"info", "-plist"}, "Get image info");
    } catch (const ErrorFailure& failure) {
        Log("hdiutil info: " + ErrorText(failure.error.get()));
        return {};
    }
    for (const std::string& device : attachedDevices(info, image)) {
        auto disk = CFRef<DADiskRef>::Adopt(
            DADiskCreateFromBSDName(kCFAllocatorDefault, session, device.c_str()));
        if (disk) {
            return disk;
        }
    }
    return {};
}

Disk attach(DASessionRef session, const std::string& image, bool readOnly) {
    // A stale attachment from an earlier run goes first; one that comes
    // back after every eject is a fault of its own.
    for (int round = 0;; ++round) {
        auto stale = findDevice(session, image);
        if (!stale) {
            break;
        }
        if (round == kEjectAttempts) {
            RaiseText("Cannot detach the earlier attachment of " + image);
        }
        Log("Ejecting an earlier attachment of " + image);
        ejectWithRetry(session, stale.get());
    }
    runHdiutil(
        {"attach", readOnly ? "-readonly" : "-readwrite", "-owners", "on", "-nobrowse", image},
        "Attach image", nullptr);
    auto device = findDevice(session, image);
    if (!device) {
        RaiseText("The attached image " + image + " has no device");
    }
    return Disk(session, device.release(), true);
}

void Convert(const std::string& source, const std::string& destination, bool readWrite,
             const RecoveryProgress& progress) {
    std::vector<std::string> arguments = {"convert", "-format", readWrite ? "UDRW" : "UDZO"};
    if (!readWrite) {
        arguments.insert(arguments.end(), {"-imagekey", "zlib-level=9"});
    }
    arguments.insert(arguments.end(), {"-o", destination, "-puppetstrings", source});
    runHdiutil(arguments, "Convert Image",
               [&](int fd) { readConvertOutput(fd, progress, stderr); });
}

void ensureFreeSpace(DASessionRef session, const std::string& image) {
    uint64_t freeBytes = 0;
    uint64_t mediaSize = 0;
    {
        Attachment attached(attach(session, image, true));
        const std::string mount = attached.disk().mount();
        struct plat::statfs fs {};
        if (plat::statfs(mount.c_str(), &fs) != 0) {
            RaisePosix(errno, "Cannot read the free space of " + mount);
        }
        freeBytes = uint64_t(fs.f_bsize) * fs.f_bfree;
        auto whole = WholeOf(attached.disk().disk());
        auto description = DescriptionOf(whole.get());
        auto size = description ? static_cast<CFNumberRef>(CFDictionaryGetValue(
                                      description.get(), kDADiskDescriptionMediaSizeKey))
                                : nullptr;
        int64_t bytes = 0;
        if (size && CFGetTypeID(size) == CFNumberGetTypeID() &&
            CFNumberGetValue(size, kCFNumberSInt64Type, &bytes) && bytes > 0) {
            mediaSize = uint64_t(bytes);
        }
        attached.detach();
    }
    const auto argument = resizeArgument(freeBytes, mediaSize);
    if (!argument) {
        return;
    }
    try {
        runHdiutil({"resize", "-size", *argument, image}, "Resize Image", nullptr);
    } catch (const ErrorFailure& failure) {
        Log("Image resize failed: " + ErrorText(failure.error.get()));
    }
}

}  // namespace Image

// ---- the recovery volume --------------------------------------------------------

std::string recoveryImageURL(DASessionRef session, Disk& recovery) {
    const std::string mount = recovery.mount();
    const std::string image = Join(mount, kRecoveryImageOnVolume);
    if (Exists(image)) {
        return image;
    }
    CFRef<DADiskRef> system = mcom::recovery::systemDisk(session);
    const std::string uuid = DescriptionString(system.get(), kDADiskDescriptionVolumeUUIDKey);
    if (IsUUIDText(uuid)) {
        return Join(Join(mount, uuid), "BaseSystem.dmg");
    }
    return image;
}

std::string copyBootFiles(Disk& image) {
    TemporaryFolder staging(makeTemporaryFolder(kStagingPrefix));
    const std::string mount = image.mount();
    std::string cache;
    for (const char* candidate : {kKernelCache, kOlderKernelCache}) {
        if (Exists(Join(mount, candidate))) {
            cache = Join(mount, candidate);
            break;
        }
    }
    if (cache.empty()) {
        RaiseText("Did not find kernel cache on the BaseSystem");
    }
    CopyItem(cache, Join(staging.path(), "prelinkedkernel"));
    const std::string coreServices = Join(staging.path(), "CoreServices");
    MakeFolder(coreServices, true);
    for (const char* file : kBootFiles) {
        CopyItem(Join(Join(mount, "/System/Library/CoreServices"), file), Join(coreServices, file));
    }
    return staging.release();
}

void finishRecoveryVolume(const std::string& staging, Disk& target, const std::string& copy,
                          const RecoveryProgress& progress) {
    const std::string m = target.mount();
    MakeFolder(Join(m, "/System/Library/PrelinkedKernels"), true);
    MakeFolder(Join(m, kMediaImageFolder), false);
    MakeFolder(Join(m, "/System/Library"), true);
    MakeFolder(Join(m, "/Library/Preferences/SystemConfiguration"), true);
    CopyItem(Join(staging, "prelinkedkernel"),
             Join(m, "/System/Library/PrelinkedKernels/prelinkedkernel"));
    CopyItem(Join(staging, "CoreServices"), Join(m, "/System/Library/CoreServices"));
    const std::string configuration = bootConfiguration();
    if (configuration.empty()) {
        RaiseText("Cannot make the boot configuration");
    }
    WriteAtomically(Join(m, kBootConfiguration), configuration);
    Image::Convert(copy, Join(Join(m, kMediaImageFolder), "BaseSystem.dmg"), false, progress);

    std::vector<std::string> arguments = {"--folder", Join(m, "/System/Library/CoreServices")};
    const std::string name = DescriptionString(target.disk(), kDADiskDescriptionVolumeNameKey);
    if (!name.empty()) {
        arguments.insert(arguments.end(), {"--label", name});
    }
    // Media that is not blessed does not start: a failure fails the build.
    mcom::RunLimits limits;
    limits.timeout = kShortToolLimit;
    limits.output_cap = 1u << 20;
    mcom::RunResult run = mcom::Run(kBless, arguments, true, limits);
    RaiseIfNotRun(run, "bless the recovery volume");
    if (!mcom::Succeeded(run) || run.timed_out) {
        RaiseError(makeError("bless", ExitStatusOf(run),
                             toolFailureText("bless the recovery volume", StandardError(run))));
    }
}

std::string makeTemporaryFolder(const std::string& prefix) {
    // The user's temporary folder below the machine, as a macOS path.
    std::string folder = "/tmp";
    char buffer[1024];
    if (libc::confstr(libc::_CS_DARWIN_USER_TEMP_DIR, buffer, sizeof buffer) != 0) {
        const std::string host = buffer;
        const std::string top = simmac::HostPath("/");
        if (host.compare(0, top.size(), top) == 0) {
            folder = "/" + host.substr(top.size());
            while (folder.size() > 1 && folder.back() == '/') {
                folder.pop_back();
            }
            while (folder.size() > 1 && folder[1] == '/') {
                folder.erase(0, 1);
            }
        }
    }
    MakeFolder(folder, true);
    std::string hostTemplate = Host(Join(folder, prefix + "-XXXXXX"));
    // mkdtemp makes the folder 0700 in one step: no name to race for.
    if (!::mkdtemp(hostTemplate.data())) {
        RaiseStatus(int32_t(errno | 0xC000));
    }
    const std::string made = std::filesystem::path(hostTemplate).filename().string();
    return Join(folder, made);
}

bool buildRecoveryDisk(const std::string& device, const RecoveryProgress& progress,
                       const RecoveryContentHook& hook, CFErrorRef* error, bool restoreWithAsr) {
    return convertingFailures([&] { Build(device, progress, hook, restoreWithAsr); }, error);
}

}  // namespace recovery

bool buildRecoveryDisk(const std::string& device, const RecoveryProgress& progress,
                       const RecoveryContentHook& hook, plat::CFErrorRef* error) {
    return recovery::buildRecoveryDisk(device, progress, hook, error, isT2Platform());
}
