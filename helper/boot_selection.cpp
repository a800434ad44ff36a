#include "helper/boot_selection.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "cf/cf.h"
#include "diskarb/diskarb.h"
#include "diskmgmt/diskmgmt.h"
#include "helper/system_probes.h"
#include "helper/tool_process.h"
#include "mcom/cf_ref.h"
#include "simmac/system_info.h"
#include "syslog/syslog.h"

namespace {

using namespace plat;

// A tool that hangs must not hold the engine queue for ever.
constexpr std::chrono::seconds kToolLimit{60};

// What the system log and the helper's trace both get.
void Log(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    syslog(LOG_ERR, "%s", text.c_str());
}

std::string Text(CFStringRef s) {
    if (!s) {
        return "(null)";
    }
    const CFIndex size =
        CFStringGetMaximumSizeForEncoding(CFStringGetLength(s), kCFStringEncodingUTF8) + 1;
    std::string out(size_t(size), '\0');
    if (!CFStringGetCString(s, out.data(), size, kCFStringEncodingUTF8)) {
        return "(null)";
    }
    out.resize(std::char_traits<char>::length(out.c_str()));
    return out;
}

std::string Describe(CFTypeRef value) {
    auto text = mcom::CFRef<CFStringRef>::Adopt(CFCopyDescription(value));
    return Text(text.get());
}

// The macOS path of the volume's mount point from a disk's description.
std::optional<std::string> VolumePath(CFDictionaryRef description) {
    const void* value = CFDictionaryGetValue(description, kDADiskDescriptionVolumePathKey);
    if (!value || CFGetTypeID(value) != CFURLGetTypeID()) {
        return std::nullopt;
    }
    uint8_t buffer[kCFURLMaxPathLength];
    if (!CFURLGetFileSystemRepresentation(static_cast<CFURLRef>(value), true, buffer,
                                          sizeof buffer)) {
        return std::nullopt;
    }
    return std::string(reinterpret_cast<const char*>(buffer));
}

std::string Join(const std::string& folder, const std::string& below) {
    return folder.empty() || folder.back() != '/' ? folder + "/" + below : folder + below;
}

struct DiskOfDevice {
    mcom::CFRef<DASessionRef> session;
    mcom::CFRef<DADiskRef> disk;
    mcom::CFRef<CFDictionaryRef> description;
};

// The session and disk of a device, and its description; empty members
// for what cannot be had.
DiskOfDevice OpenDisk(const std::string& device) {
    DiskOfDevice d;
    d.session = mcom::CFRef<DASessionRef>::Adopt(DASessionCreate(kCFAllocatorDefault));
    if (!d.session) {
        return d;
    }
    d.disk = mcom::CFRef<DADiskRef>::Adopt(
        DADiskCreateFromBSDName(kCFAllocatorDefault, d.session.get(), device.c_str()));
    if (d.disk) {
        d.description = mcom::CFRef<CFDictionaryRef>::Adopt(DADiskCopyDescription(d.disk.get()));
    }
    return d;
}

bool BlessFolder(const std::string& device) {
    DiskOfDevice d = OpenDisk(device);
    if (!d.disk || !d.description) {
        return false;
    }
    const auto mount = VolumePath(d.description.get());
    if (!mount) {
        return false;
    }
    const std::string folder = Join(*mount, "System/Library/CoreServices");
    runTool("/usr/sbin/bless", {"--folder", folder, "--bootefi"});
    return runTool("/usr/sbin/bless", {"-bootefi", "-folder", folder, "-setBoot", "-nextonly"});
}

bool SetBootPreference(const std::string& device) {
    DiskOfDevice d = OpenDisk(device);
    if (!d.disk || !d.description) {
        Log("Disk not found " + device);
        return false;
    }
    const auto mount = VolumePath(d.description.get());
    if (!mount) {
        // Without a mounted volume there is no folder to prefer.
        Log("Disk not found " + device);
        return false;
    }
    const std::string folder = Join(*mount, "System/Library/CoreServices");
    const auto path = mcom::CFRef<CFStringRef>::Adopt(
        CFStringCreateWithCString(kCFAllocatorDefault, folder.c_str(), kCFStringEncodingUTF8));
    const DMErr answer =
        DMManager::sharedManager()->setDiskForBootPreference(d.disk.get(), path.get(), false);
    if (answer != 0) {
        char head[64];
        std::snprintf(head, sizeof head,
                      "setDiskForBootPreference failed: error: %d, path: ", int(answer));
        Log(head + folder + ", diskData: " + Describe(d.description.get()));
        return false;
    }
    return true;
}

// "disk2s1" or "/dev/disk2s1": a device name, never a word a tool could
// take for an option.
bool IsDeviceName(const std::string& device) {
    std::string_view name = device;
    if (name.starts_with("/dev/")) {
        name.remove_prefix(5);
    }
    if (!name.starts_with("disk")) {
        return false;
    }
    name.remove_prefix(4);
    bool digits = false;
    for (char c : name) {
        if (c >= '0' && c <= '9') {
            digits = true;
        } else if (c == 's' && digits) {
            digits = false;
        } else {
            return false;
        }
    }
    return digits;
}

}  // namespace

uint64_t runningSystemVersion() {
    std::string error;
    const auto info = simmac::LoadSystemInfo(&error);
    if (!info) {
        return packVersion(-1, -1);
    }
    return packVersion(info->os_major, info->os_minor);
}

bool runTool(const std::string& tool, const std::vector<std::string>& arguments) {
    const ToolRun run = runToolCollecting(tool, arguments, kToolLimit);
    if (run.succeeded()) {
        return true;
    }
    if (run.startError != 0) {
        Log("failed to run " + tool + ": " + std::strerror(run.startError));
        return false;
    }
    std::string line = "task terminationReason " + std::to_string(run.terminationReason()) +
                       " terminationStatus " + std::to_string(run.terminationStatus()) + " \n " +
                       tool + " \n (";
    for (size_t i = 0; i < arguments.size(); ++i) {
        line += (i ? ", " : "") + arguments[i];
    }
    Log(line + ")");
    Log("error String " + run.output);
    return false;
}

bool setBootVolume(const std::string& device) {
    if (!IsDeviceName(device)) {
        Log("Disk not found " + device);
        return false;
    }
    const uint64_t version = runningSystemVersion();
    // The volume must be mounted for its folder to be found.
    runTool("/usr/sbin/diskutil", {"mount", device});
    // An unknown version compares equal, and is refused too.
    if (compareVersions(version, packVersion(10, 14)) >= 0) {
        Log("Could not set bootable device on macOS 10.14 and newer");
        return false;
    }
    if (compareVersions(version, packVersion(10, 13)) == 0) {
        return BlessFolder(device);
    }
    return SetBootPreference(device);
}
