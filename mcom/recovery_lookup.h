// The system's recovery system, as the helper (to build media from it) and
// the application (to tell whether media can be built) both find it, and
// the DiskArbitration disk guard the search mounts through.
//
// Every mount, unmount and eject is waited for on the calling thread's run
// loop in a private mode, in slices of five seconds: the caller's thread is
// blocked meanwhile. Paths are macOS paths of the running system.
#pragma once

#include <cstdint>
#include <string>

#include "cf/cf_error.h"
#include "diskarb/diskarb.h"
#include "mcom/cf_ref.h"

namespace mcom::recovery {

inline constexpr char kDiskOperationRunLoopMode[] = "__DiskOperationRunLoopMode";
inline constexpr char kRecoveryImageOnVolume[] = "com.apple.recovery.boot/BaseSystem.dmg";
// The Apple boot partition type: a partition that may hold a recovery system.
inline constexpr char kAppleBootContent[] = "426F6F74-0000-11AA-AA11-00306543ECAC";

// ---- failures ---------------------------------------------------------------
// The disk guard and the search throw one of these; the helper's builder
// throws them too and turns them into one error object at its boundary.

// An error object (owned).
struct ErrorFailure {
    CFRef<plat::CFErrorRef> error;
};
// A text: the builder's domain, code 1, the text as its description.
struct TextFailure {
    std::string text;
};
// A status (a DiskArbitration or DiskManagement code).
struct StatusFailure {
    int32_t status;
};

// ---- the disk guard -----------------------------------------------------------

// One DiskArbitration disk, remembering whether its volume was mounted when
// the guard was made, so that it can leave the disk as it found it.
class Disk {
public:
    // Adopts `disk`. The mount path is the description's volume path.
    Disk(plat::DASessionRef session, plat::DADiskRef disk, bool unmountOnRelease);
    // A disk of `bsdName`, never unmounted on release; throws
    // kDAReturnNotFound when there is none.
    static Disk fromBSDName(plat::DASessionRef session, const std::string& bsdName);
    // Unmounts the volume when the guard mounted it and was asked to; a
    // failed unmount is ignored.
    ~Disk();
    Disk(Disk&& other) noexcept;
    Disk& operator=(Disk&&) = delete;
    Disk(const Disk&) = delete;

    // Mounts the volume (argument "nobrowse") when it is not mounted; its
    // mount path. Throws the dissenter's status, or a text when the mounted
    // volume shows no path.
    const std::string& mount();
    // Ejects the image's disk (failures ignored), then releases it.
    void detach();

    plat::DADiskRef disk() const { return m_disk.get(); }
    plat::DASessionRef session() const { return m_session.get(); }
    const std::string& mountPath() const { return m_mountPath; }
    bool wasMounted() const { return m_wasMounted; }

private:
    CFRef<plat::DASessionRef> m_session;
    CFRef<plat::DADiskRef> m_disk;
    std::string m_mountPath;
    bool m_wasMounted = false;
    bool m_unmountOnRelease = false;
};

// DiskArbitration operations, waited for on the calling thread's run loop
// in the private mode; a refusal throws the dissenter's status, no answer
// kDAReturnError.
enum class DiskOperation { kMount = 0, kUnmount = 1, kEject = 2 };
void performDiskOperation(plat::DASessionRef session, plat::DADiskRef disk, DiskOperation kind,
                          bool wholeDisk);
// Unmounts the whole disk and ejects it, up to 6 attempts a second apart;
// the last failure is thrown.
void ejectWithRetry(plat::DASessionRef session, plat::DADiskRef disk);

// ---- the search ------------------------------------------------------------------

// The disk of the volume mounted at "/"; throws the text "No system disk".
CFRef<plat::DADiskRef> systemDisk(plat::DASessionRef session);

// The disk holding the recovery system of the running system's disk:
// DiskManagement's answer when it has one, else the first Apple boot
// partition whose volume holds the recovery image (each partition the
// search mounted is unmounted before the next is looked at; the one found
// is left as it was found). The guard unmounts it on release only when it
// mounts it later. Throws "No system disk", DiskManagement's error code, or
// the text "No recovery volume" when DiskManagement was not asked.
Disk findRecoveryDisk(plat::DASessionRef session);

}  // namespace mcom::recovery
