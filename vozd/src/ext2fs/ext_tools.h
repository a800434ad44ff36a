// Debian's e2fsprogs programs (e2fsck, resize2fs) run as child processes over
// the volume: the engine links no GPL code. The volume reaches them as the
// host file or device node behind the block device and the byte offset of
// its first byte, which the device reports through kRwIoctlHostPath.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/api/result.h"
#include "core/api/rwblock.h"

namespace VOZD::ExtFS {

// Device control code: out is an EXT_HOST_PATH. Only a device that reads and
// writes the host object directly (no cache of its own between) answers it,
// so that a child's writes cannot go stale behind the engine.
inline constexpr size_t kRwIoctlHostPath = 0x10E2F;

#pragma pack(push, 1)
struct EXT_HOST_PATH {
    uint64_t offset;  // byte offset of the device's first byte in the host object
    uint64_t length;  // bytes of the device
    char path[4080];  // NUL-terminated
};
#pragma pack(pop)
static_assert(sizeof(EXT_HOST_PATH) == 4096);

// What a program does with the volume, for the name it may be given.
enum class ToolUse {
    kReads,    // e2fsck -n, resize2fs -P: any window of the host object
    kWrites,   // e2fsck repairing: any window (e2fsprogs' offset option)
    kResizes,  // resize2fs: the whole host object, see below
};

// The host object behind the device, as e2fsprogs names it: the path, with
// "?offset=N" when the device starts inside it (`offset` and `path` get
// the parts). False when the device does not say (a memory device, a cache,
// a remote disk), and for kResizes unless the device is the whole host
// object (a device node, or a file it covers from its first byte to its
// last): resize2fs 1.47 sets a regular file's size to the new volume's and
// ignores the offset, which would cut away the rest of a disk image.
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
