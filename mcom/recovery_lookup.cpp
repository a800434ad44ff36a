#include "mcom/recovery_lookup.h"

#include <strings.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "cf/cf.h"
#include "diskmgmt/diskmgmt.h"
#include "iokit/iokit.h"
#include "runloop/runloop.h"
#include "simmac/machine_root.h"
#include "syslog/syslog.h"

namespace mcom::recovery {

using namespace plat;

namespace {

constexpr char kMountArgument[] = "nobrowse";
// One DiskArbitration answer is waited for in slices of this long, at most
// kDiskOperationBound in all.
constexpr double kRunLoopSlice = 5.0;
constexpr std::chrono::seconds kDiskOperationBound{120};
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

std::string Describe(CFTypeRef value) {
    if (!value) {
        return "(null)";
    }
    auto text = CFRef<CFStringRef>::Adopt(CFCopyDescription(value));
    return Text(text.get());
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

bool Exists(const std::string& macPath) {
    return ::access(simmac::HostPath(macPath).c_str(), F_OK) == 0;
}

[[noreturn]] void RaiseText(const std::string& text) {
    throw TextFailure{text};
}

[[noreturn]] void RaiseStatus(int32_t status) {
    throw StatusFailure{status};
}

// The macOS path of a file URL, or empty.
std::string PathOfURL(CFTypeRef value) {
    if (!value || CFGetTypeID(value) != CFURLGetTypeID()) {
        return {};
    }
    uint8_t buffer[kCFURLMaxPathLength];
    if (!CFURLGetFileSystemRepresentation(static_cast<CFURLRef>(value), true, buffer,
                                          sizeof buffer)) {
        return {};
    }
    return reinterpret_cast<const char*>(buffer);
}

CFRef<CFDictionaryRef> DescriptionOf(DADiskRef disk) {
    return CFRef<CFDictionaryRef>::Adopt(disk ? DADiskCopyDescription(disk) : nullptr);
}

std::string VolumePathOf(DADiskRef disk) {
    auto description = DescriptionOf(disk);
    return description
               ? PathOfURL(CFDictionaryGetValue(description.get(), kDADiskDescriptionVolumePathKey))
               : std::string();
}

std::string BSDNameOf(DADiskRef disk) {
    const char* name = disk ? DADiskGetBSDName(disk) : nullptr;
    return name ? name : "(no device)";
}

// The whole disk of `disk`, or `disk` itself when it has none.
CFRef<DADiskRef> WholeOf(DADiskRef disk) {
    auto whole = CFRef<DADiskRef>::Adopt(DADiskCopyWholeDisk(disk));
    return whole ? std::move(whole) : CFRef<DADiskRef>::Retain(disk);
}

bool BoolProperty(io_registry_entry_t entry, CFStringRef key, bool* value) {
    auto v = CFRef<CFTypeRef>::Adopt(
        IORegistryEntryCreateCFProperty(entry, key, kCFAllocatorDefault, 0));
    if (!v || CFGetTypeID(v.get()) != CFBooleanGetTypeID()) {
        return false;
    }
    *value = CFBooleanGetValue(static_cast<CFBooleanRef>(v.get()));
    return true;
}

std::string StringProperty(io_registry_entry_t entry, CFStringRef key) {
    auto v = CFRef<CFTypeRef>::Adopt(
        IORegistryEntryCreateCFProperty(entry, key, kCFAllocatorDefault, 0));
    return v ? Text(static_cast<CFStringRef>(v.get())) : std::string();
}

// The Apple boot partitions of the registry, in its order.
std::vector<CFRef<DADiskRef>> AppleBootPartitions(DASessionRef session) {
    std::vector<CFRef<DADiskRef>> found;
    io_iterator_t iterator = 0;
    if (IOServiceGetMatchingServices(kIOMainPortDefault, IOServiceMatching("IOMedia"), &iterator) !=
        0) {
        return found;
    }
    while (io_object_t media = IOIteratorNext(iterator)) {
        bool whole = true;
        if (BoolProperty(media, CFSTR("Whole"), &whole) && !whole &&
            strcasecmp(StringProperty(media, CFSTR("Content")).c_str(), kAppleBootContent) == 0) {
            auto disk = CFRef<DADiskRef>::Adopt(
                DADiskCreateFromIOMedia(kCFAllocatorDefault, session, media));
            if (disk) {
                found.push_back(std::move(disk));
            }
        }
        IOObjectRelease(media);
    }
    IOObjectRelease(iterator);
    return found;
}

struct OperationContext {
    bool done = false;
    DAReturn status = kDAReturnSuccess;
    const char* signature = "";
};

void OperationDone(DADiskRef, DADissenterRef dissenter, void* context) {
    auto* c = static_cast<OperationContext*>(context);
    c->status = dissenter ? DADissenterGetStatus(dissenter) : kDAReturnSuccess;
    char status[16];
    std::snprintf(status, sizeof status, "0x%08X", unsigned(c->status));
    Log(std::string(c->signature) + ": " +
        (dissenter ? std::string("dissenter ") + status + " " +
                         Text(DADissenterGetStatusString(dissenter))
                   : std::string("(null)")));
    c->done = true;
}

}  // namespace

// ---- the disk guard -------------------------------------------------------------

Disk::Disk(DASessionRef session, DADiskRef disk, bool unmountOnRelease)
    : m_session(CFRef<DASessionRef>::Retain(session)),
      m_disk(CFRef<DADiskRef>::Adopt(disk)),
      m_mountPath(VolumePathOf(disk)),
      m_wasMounted(!m_mountPath.empty()),
      m_unmountOnRelease(unmountOnRelease) {}

Disk Disk::fromBSDName(DASessionRef session, const std::string& bsdName) {
    DADiskRef disk = DADiskCreateFromBSDName(kCFAllocatorDefault, session, bsdName.c_str());
    if (!disk) {
        RaiseStatus(kDAReturnNotFound);
    }
    return Disk(session, disk, false);
}

Disk::Disk(Disk&& other) noexcept
    : m_session(std::move(other.m_session)),
      m_disk(std::move(other.m_disk)),
      m_mountPath(std::move(other.m_mountPath)),
      m_wasMounted(other.m_wasMounted),
      m_unmountOnRelease(other.m_unmountOnRelease) {
    other.m_mountPath.clear();
}

Disk::~Disk() {
    if (m_disk && !m_mountPath.empty() && !m_wasMounted && m_unmountOnRelease) {
        try {
            performDiskOperation(m_session.get(), m_disk.get(), DiskOperation::kUnmount, false);
        } catch (...) {
            // Whoever used the disk does not hang on this unmount.
        }
    }
}

const std::string& Disk::mount() {
    if (m_mountPath.empty()) {
        performDiskOperation(m_session.get(), m_disk.get(), DiskOperation::kMount, false);
        auto description = DescriptionOf(m_disk.get());
        Log("Disk::mount: " + Describe(description.get()));
        m_mountPath = description ? PathOfURL(CFDictionaryGetValue(description.get(),
                                                                   kDADiskDescriptionVolumePathKey))
                                  : std::string();
        if (m_mountPath.empty()) {
            RaiseText("The volume of " + BSDNameOf(m_disk.get()) + " has no mount point");
        }
    }
    return m_mountPath;
}

void Disk::detach() {
    if (!m_disk) {
        return;
    }
    try {
        ejectWithRetry(m_session.get(), m_disk.get());
    } catch (...) {
        // A detach that fails leaves the image attached; nothing to undo.
    }
    m_mountPath.clear();
    m_disk = {};
    m_session = {};
}

void performDiskOperation(DASessionRef session, DADiskRef disk, DiskOperation kind,
                          bool wholeDisk) {
    CFRunLoopRef loop = CFRunLoopGetCurrent();
    CFStringRef mode = CFStringMakeConstant(kDiskOperationRunLoopMode);
    DASessionScheduleWithRunLoop(session, loop, mode);
    // The answer's context outlives a wait that gave up: a late answer may
    // still be delivered the next time the session is scheduled here.
    auto owned = std::make_unique<OperationContext>();
    OperationContext& context = *owned;
    switch (kind) {
        case DiskOperation::kMount: {
            context.signature = "DiskMountCallback";
            auto argument = NewString(kMountArgument);
            CFStringRef arguments[] = {argument.get(), nullptr};
            DADiskMountWithArguments(disk, nullptr, kDADiskMountOptionDefault, OperationDone,
                                     &context, arguments);
            break;
        }
        case DiskOperation::kUnmount:
            context.signature = "DiskUnmountCallback";
            DADiskUnmount(disk, wholeDisk ? kDADiskUnmountOptionWhole : kDADiskUnmountOptionDefault,
                          OperationDone, &context);
            break;
        case DiskOperation::kEject:
            context.signature = "DiskEjectCallback";
            DADiskEject(disk, kDADiskEjectOptionDefault, OperationDone, &context);
            break;
    }
    const auto deadline = std::chrono::steady_clock::now() + kDiskOperationBound;
    while (!context.done && std::chrono::steady_clock::now() < deadline) {
        if (CFRunLoopRunInMode(mode, kRunLoopSlice, true) == kCFRunLoopRunFinished) {
            break;
        }
    }
    DASessionUnscheduleFromRunLoop(session, loop, mode);
    if (!context.done) {
        static std::mutex abandonedLock;
        static std::vector<std::unique_ptr<OperationContext>> abandoned;
        std::lock_guard<std::mutex> lock(abandonedLock);
        abandoned.push_back(std::move(owned));
        RaiseStatus(kDAReturnError);
    }
    if (context.status != kDAReturnSuccess) {
        RaiseStatus(context.status);
    }
}

void ejectWithRetry(DASessionRef session, DADiskRef disk) {
    for (int attempt = 1;; ++attempt) {
        try {
            auto whole = WholeOf(disk);
            performDiskOperation(session, whole.get(), DiskOperation::kUnmount, true);
            performDiskOperation(session, whole.get(), DiskOperation::kEject, false);
            return;
        } catch (const StatusFailure&) {
            if (attempt == kEjectAttempts) {
                throw;
            }
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}

// ---- the search --------------------------------------------------------------------

CFRef<DADiskRef> systemDisk(DASessionRef session) {
    auto root = CFRef<CFURLRef>::Adopt(
        CFURLCreateWithFileSystemPath(kCFAllocatorDefault, CFSTR("/"), kCFURLPOSIXPathStyle, true));
    auto disk = CFRef<DADiskRef>::Adopt(
        root ? DADiskCreateFromVolumePath(kCFAllocatorDefault, session, root.get()) : nullptr);
    if (!disk) {
        RaiseText("No system disk");
    }
    return disk;
}

Disk findRecoveryDisk(DASessionRef session) {
    CFRef<DADiskRef> system = systemDisk(session);
    DMErr code = 0;
    {
        DMManager manager;
        manager.setDefaultDASession(session);
        if (manager.respondsToSelector("copyRecoveryDiskForDisk:error:")) {
            DADiskRef found = manager.copyRecoveryDiskForDisk(system.get(), &code);
            manager.done();
            if (found) {
                return Disk(session, found, true);
            }
        } else {
            manager.done();
        }
    }
    Log("Searching the recovery partition by GUID");
    for (CFRef<DADiskRef>& candidate : AppleBootPartitions(session)) {
        bool has = false;
        {
            Disk disk(session, CFRef<DADiskRef>(candidate).release(), true);
            try {
                const std::string image = Join(disk.mount(), kRecoveryImageOnVolume);
                Log("Checking image: " + image);
                has = Exists(image);
            } catch (const StatusFailure& failure) {
                Log("Cannot mount " + BSDNameOf(candidate.get()) + ": " +
                    std::to_string(failure.status));
            } catch (const TextFailure& failure) {
                Log("Cannot mount " + BSDNameOf(candidate.get()) + ": " + failure.text);
            }
        }
        if (has) {
            Log("Recovery partition found.");
            return Disk(session, candidate.release(), true);
        }
    }
    Log("copyRecoveryDiskForDisk failed: " + std::to_string(code));
    if (code == 0) {
        RaiseText("No recovery volume");
    }
    RaiseStatus(code);
}

}  // namespace mcom::recovery
