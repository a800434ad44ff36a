// Owning wrappers over DiskArbitration: sessions, disks and dissenters; the
// asynchronous eject, unmount and mount requests as futures; mount approval
// driven by a callable; and a mounted volume that can mount a disk at a
// private temporary directory and undo the mount when closed.
//
// A future's value is set once, by DiskArbitration's callback, on the queue
// the disk's session is scheduled on: a caller that waits must not be on
// that queue. The library's own waits are bounded (kWaitBound by default);
// a wait that runs past its bound counts as a kDAReturnError refusal.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "diskarb/diskarb.h"
#include "mcom/cf_ref.h"
#include "mcom/directory.h"
#include "mcom/dispatch.h"
#include "mcom/error.h"
#include "mcom/file_path.h"
#include "mcom/result.h"

namespace mcom::disk_arbitration {

// How long the library waits for DiskArbitration to answer a request.
inline constexpr std::chrono::milliseconds kWaitBound = std::chrono::seconds(60);

class Session {
public:
    Session() noexcept = default;
    // DASessionCreate with the default allocator; empty when that fails.
    static Session Create();

    // Answers of the session's disks go to `queue`.
    void SetDispatchQueue(plat::dispatch_queue_t queue) const noexcept;
    void SetDispatchQueue(const dispatch::Queue& queue) const noexcept;

    plat::DASessionRef Get() const noexcept { return m_ref.get(); }
    explicit operator bool() const noexcept { return bool(m_ref); }

private:
    CFRef<plat::DASessionRef> m_ref;
};

class Disk {
public:
    // Takes a create-rule reference (null allowed).
    static Disk Adopt(plat::DADiskRef disk) noexcept;
    // Retains a borrowed reference.
    static Disk Retain(plat::DADiskRef disk) noexcept;

    // Empty when creation fails or the disk has no BSD name.
    static Optional<Disk> FromBSDName(const Session& session, const char* name);
    static Optional<Disk> FromVolumePath(const Session& session, plat::CFURLRef path);
    static Optional<Disk> FromIOMedia(const Session& session, plat::io_service_t media);

    // May be null.
    const char* BSDName() const noexcept;
    Optional<Disk> WholeDisk() const;
    // The description, or an empty dictionary when there is none.
    CFRef<plat::CFDictionaryRef> Description() const;
    // The caller releases the object (IOObjectRelease).
    Optional<plat::io_service_t> IOMedia() const;

    plat::DADiskRef Get() const noexcept { return m_ref.get(); }

private:
    Disk() noexcept = default;
    CFRef<plat::DADiskRef> m_ref;
};

// A refusal: a status code and an optional text.
class Dissenter {
public:
    // DADissenterCreate; `text` may be null.
    static Dissenter Create(plat::DAReturn status, plat::CFStringRef text);
    static Dissenter Retain(plat::DADissenterRef dissenter) noexcept;

    plat::DAReturn Status() const noexcept;
    plat::DADissenterRef Get() const noexcept { return m_ref.get(); }

private:
    Dissenter() noexcept = default;
    CFRef<plat::DADissenterRef> m_ref;
};

// Throws std::system_error with the dissenter's status in ErrorCategory()
// when there is a dissent; does not log.
void ThrowIfDissented(const Optional<Dissenter>& dissent);

using Dissent = Optional<Dissenter>;

std::future<Dissent> Eject(const Disk& disk);
std::future<Dissent> Unmount(const Disk& disk);
std::future<Dissent> UnmountWholeDisk(const Disk& disk);
std::future<Dissent> MountWholeDisk(const Disk& disk);
// `path` null: the default place. Without arguments DADiskMount is used.
std::future<Dissent> MountWithArguments(const Disk& disk, plat::CFURLRef path,
                                        const std::vector<std::string>& arguments);

// The mount-with-flags word.
inline constexpr uint32_t kMountWritable = 1u << 0;  // clear: "ro"
inline constexpr uint32_t kMountHidden = 1u << 1;    // "nobrowse"
// The mount arguments a flags word gives; other bits are ignored.
std::vector<std::string> MountArguments(uint32_t flags);
std::future<Dissent> MountWithFlags(const Disk& disk, const Optional<FilePath>& mountPoint,
                                    uint32_t flags);
// A default mount (options 0), answered with the volume's mount path: an
// already mounted volume counts as a success.
std::future<Result<FilePath>> MountAndGetPath(const Disk& disk);

// Waits for a request's answer for at most `bound`; past it the answer is a
// kDAReturnError dissent (or error).
Dissent Await(std::future<Dissent>& answer, std::chrono::milliseconds bound = kWaitBound);
Result<FilePath> Await(std::future<Result<FilePath>>& answer,
                       std::chrono::milliseconds bound = kWaitBound);

// Empty allows the mount.
using ApprovalBlock = std::function<Optional<Dissenter>(const Disk&)>;

// An approval callback for every disk, registered for the object's lifetime.
// The block runs on the session's queue for every disk about to be mounted.
class MountApproval {
public:
    MountApproval(const Session& session, ApprovalBlock block);
    // Refuses disk `bsdName` and every volume whose whole disk has that name
    // (kDAReturnBusy, no text); allows every other disk.
    static MountApproval RefuseOneDisk(const Session& session, std::string bsdName);

    MountApproval(MountApproval&&) noexcept = default;
    MountApproval& operator=(MountApproval&& other) noexcept;
    MountApproval(const MountApproval&) = delete;
    MountApproval& operator=(const MountApproval&) = delete;
    ~MountApproval();

    struct State;

private:
    void Unregister() noexcept;
    std::unique_ptr<State> m_state;
};

// A volume open as a directory on its mount point, and what closing undoes.
class MountedVolume {
public:
    MountedVolume(Directory directory, bool unmountOnClose, bool removeMountPointOnClose,
                  std::chrono::milliseconds waitBound = kWaitBound) noexcept;
    // Moves the directory and both flags; the source no longer unmounts.
    MountedVolume(MountedVolume&& other) noexcept;
    MountedVolume& operator=(MountedVolume&& other) noexcept;
    MountedVolume(const MountedVolume&) = delete;
    MountedVolume& operator=(const MountedVolume&) = delete;
    ~MountedVolume();

    Directory& directory() noexcept { return m_directory; }
    bool unmountOnClose() const noexcept { return m_unmountOnClose; }
    bool removeMountPointOnClose() const noexcept { return m_removeMountPointOnClose; }

    // Unmounts and removes the mount point as the flags say, then closes the
    // directory; answers the close's error code.
    std::error_code Close();

private:
    Directory m_directory;
    bool m_unmountOnClose = false;
    bool m_removeMountPointOnClose = false;
    std::chrono::milliseconds m_waitBound = kWaitBound;
};

// Mounts `disk` at a new temporary directory with the flags word (or, when
// it is mounted already, opens it where it is). The disk's session must be
// scheduled on a queue other than the calling thread's. `waitBound` bounds
// each wait for DiskArbitration, here and in the volume's Close.
Optional<MountedVolume> MountAtTemporaryDirectory(const Disk& disk, uint32_t flags,
                                                  std::chrono::milliseconds waitBound = kWaitBound);

}  // namespace mcom::disk_arbitration
