// Debian's e2fsprogs programs (e2fsck, resize2fs) run as child processes over
// the volume: the engine links no GPL code. The volume reaches them as the
// host file or device node behind the block device and the byte offset of
// its first byte, which the device reports through RWIOCTL_HOST_OBJECT.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/api/result.h"
#include "core/api/rwblock.h"

namespace VOZD::ExtFS {

// The device control code of the host object (api::RWIOCTL_HOST_OBJECT).
inline constexpr size_t kRwIoctlHostPath = api::RWIOCTL_HOST_OBJECT;
using EXT_HOST_PATH = api::RW_HOST_OBJECT;

// The host object behind a device and the window of it the device is.
struct HostObject {
    std::string path;  // absolute, without '?'
    uint64_t offset = 0;
    uint64_t length = 0;
    bool blockDevice = false;  // a block (or character) device node
    uint64_t objectBytes = 0;  // the file's size (0 for a device node)
    // The name e2fsprogs' programs take for the window: the path, with
    // "?offset=N" when the window starts inside it.
    std::string ToolName() const;
};

// The host object the device reports (RWIOCTL_HOST_OBJECT); false when it
// reports none, or one a child's writes could go stale behind (a cache).
bool ReadHostObject(api::IDeviceRWBlock* device, HostObject* host);

// The volume alone, as resize2fs must be given it: resize2fs 1.47 sets a
// regular file's size to the new volume's and ignores an offset, which would
// cut away the rest of a disk image. In order of preference: the host object
// itself when the window is all of it; the partition's own device node when
// the host is a disk whose partition is the window; a loop device over the
// window (as root, LOOP_CONFIGURE with autoclear: it goes with its last
// user, so a killed engine leaves none; ORV_EXT_LOOP=0 leaves loop devices
// alone); else a file holding a copy of the window, whose changed blocks go
// back into the window afterwards (WriteBack).
class VolumeAlone {
public:
    VolumeAlone() = default;
    ~VolumeAlone();
    VolumeAlone(const VolumeAlone&) = delete;
    VolumeAlone& operator=(const VolumeAlone&) = delete;

    // `copyPath` is where a copy goes when nothing else can be had. False,
    // with the reason, when not even a copy could be made.
    bool Open(const HostObject& host, const std::string& copyPath, std::string* why);
    const std::string& Name() const { return m_name; }
    bool IsCopy() const { return m_copy; }
    // The copy's bytes that differ from the window's go into the window,
    // which is then made durable: the first `bytes` of the volume (its new
    // size; what lies past it is free space either way).
    bool WriteBack(const HostObject& host, uint64_t bytes, std::string* why);
    // Lets the loop device go and removes a copy.
    void Close();

private:
    std::string m_name;
    std::string m_copyPath;
    bool m_copy = false;
    int m_loopFd = -1;
};

// What a program does with the volume, for the name it may be given.
enum class ToolUse {
    kReads,   // e2fsck -n, resize2fs -P: any window of the host object
    kWrites,  // e2fsck repairing: any window (e2fsprogs' offset option)
};

// The host object behind the device, as e2fsprogs names it (HostObject's
// ToolName; `offset` and `path` get the parts). False when the device does
// not say (a memory device, a cache, a remote disk). resize2fs is given the
// volume alone instead (VolumeAlone).
bool ToolDeviceName(api::IDeviceRWBlock* device, ToolUse use, std::string* name,
                    uint64_t* offset = nullptr, std::string* path = nullptr);

// The program of e2fsprogs called `name`: $ORV_E2FSPROGS_DIR/name, else the
// first of /usr/sbin, /sbin, /usr/local/sbin holding it; empty when none.
std::string FindTool(const char* name);

struct ToolRun {
    int startError = 0;  // errno when the program could not start
    bool exited = false;
    int exitCode = -1;   // when exited
    int signal = 0;      // when killed by a signal
    std::string output;  // standard output and error, merged
};

// Runs argv[0] (an absolute path) with the arguments as they are (no shell),
// standard input from /dev/null, standard output and error kept in the
// result, never on ours. With `progressFd` >= 3 the child gets a pipe on that
// descriptor and `onProgress` each line written to it. `onOutput` sees the
// output as it comes (may be empty). A true return of either asks the child
// to stop with SIGINT; it is still waited for.
ToolRun RunTool(const std::vector<std::string>& argv, int progressFd,
                const std::function<bool(const std::string&)>& onProgress,
                const std::function<bool(const std::string&)>& onOutput = {});

}  // namespace VOZD::ExtFS
