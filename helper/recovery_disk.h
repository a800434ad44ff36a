// The recovery-disk builder: turns an empty HFS+ partition into a bootable
// copy of the Mac's own recovery system, taken from BaseSystem.dmg on the
// system disk's recovery volume. With a T2 controller the image is restored
// onto the partition with asr; otherwise a writable copy of it gets the
// caller's content and goes onto the partition compressed, beside the
// kernel cache, the boot files and a boot configuration that boots it, and
// the partition is blessed.
//
// Every mount, unmount and eject goes through DiskArbitration, answered on
// the calling thread's run loop in a private mode; every image operation is
// a run of hdiutil. The builder runs on the caller's thread and blocks it.
// Paths are macOS paths of the running system.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cf/cf_error.h"
#include "diskarb/diskarb.h"
#include "mcom/cf_ref.h"
#include "mcom/recovery_lookup.h"

// (message or none, percent).
using RecoveryProgress =
    std::function<void(const std::optional<std::string>& message, float percent)>;
// Writes the product's files into the mounted recovery system at `rootPath`;
// false on failure, with an error in `error` when it has one (the builder
// releases it).
using RecoveryContentHook =
    std::function<bool(const std::string& rootPath, plat::CFErrorRef* error)>;

// Builds the recovery system onto `device` (a BSD name such as "disk3s2").
// True on success (`error` set to null); false with the error in `error`
// (the caller releases it; null when the hook failed without one). `error`
// may be null.
bool buildRecoveryDisk(const std::string& device, const RecoveryProgress& progress,
                       const RecoveryContentHook& hook, plat::CFErrorRef* error);

namespace recovery {

// buildRecoveryDisk with the road chosen by the caller: asr (as on a Mac
// with a T2 controller) or the converted copy.
bool buildRecoveryDisk(const std::string& device, const RecoveryProgress& progress,
                       const RecoveryContentHook& hook, plat::CFErrorRef* error,
                       bool restoreWithAsr);

inline constexpr char kBuilderErrorDomain[] = "RecoveryBuilder";
using mcom::recovery::kAppleBootContent;
using mcom::recovery::kDiskOperationRunLoopMode;
using mcom::recovery::kRecoveryImageOnVolume;
inline constexpr char kKernelCache[] = "/System/Library/PrelinkedKernels/prelinkedkernel";
inline constexpr char kOlderKernelCache[] =
    "/System/Library/Caches/com.apple.kext.caches/Startup/kernelcache";
inline constexpr char kMediaImageFolder[] = "/com.veridan-software.recovery";
inline constexpr char kBootConfiguration[] =
    "/Library/Preferences/SystemConfiguration/com.apple.Boot.plist";
inline constexpr const char* kBootFiles[] = {"boot.efi", "PlatformSupport.plist",
                                             "SystemVersion.plist"};
// Below this many free bytes a writable copy is grown by as much.
inline constexpr uint64_t kMinimumFreeBytes = 0x6400000;

// ---- failures ---------------------------------------------------------------
// Inside the builder a failure is thrown in one of three forms and turned
// into one error object at the boundary.

using mcom::recovery::ErrorFailure;
using mcom::recovery::StatusFailure;
using mcom::recovery::TextFailure;

// Runs `body`, turning a failure of the three forms into the error it
// stands for (in `error` when not null, which the caller then releases).
// True when `body` ended normally. Anything else thrown passes through.
bool convertingFailures(const std::function<void()>& body, plat::CFErrorRef* error);

// An error of `domain` with `code` and a localized description.
mcom::CFRef<plat::CFErrorRef> makeError(const std::string& domain, long code,
                                        const std::string& description);

// ---- tool output --------------------------------------------------------------
// The percent of an asr "PINF\t<n>\t100" line (anything may follow the
// number), or none for any other line.
std::optional<float> asrProgress(const std::string& line);

// One line of "hdiutil convert -puppetstrings".
struct ConvertLine {
    enum class Kind { kPercent, kMessage, kOther };
    Kind kind = Kind::kOther;
    float percent = 0;
    std::string message;
};
ConvertLine parseConvertLine(const std::string& line);

// Read `fd` to its end line by line (up to 255 characters a line), giving
// progress for the lines the parsers above know and writing every other
// line to `errors` as "asr: LINE" / "hdiutil: LINE".
void readAsrOutput(int fd, const RecoveryProgress& progress, std::FILE* errors);
void readConvertOutput(int fd, const RecoveryProgress& progress, std::FILE* errors);

// The description of a failed tool run: "Failed to <action>: <standard
// error>", "(unknown image error)" for an empty standard error.
std::string toolFailureText(const std::string& action, const std::string& standardError);

// The size argument of "hdiutil resize" that grows an image whose media is
// `mediaSize` bytes, when `freeBytes` is too little; none when it is enough.
std::optional<std::string> resizeArgument(uint64_t freeBytes, uint64_t mediaSize);

// The device nodes an "hdiutil info -plist" answer gives for `imagePath`,
// in the order to try them (last entity first).
std::vector<std::string> attachedDevices(const std::string& infoPlist,
                                         const std::string& imagePath);

// The boot configuration written onto the media, as an XML property list.
std::string bootConfiguration();

// ---- disks and images ---------------------------------------------------------------

// The disk guard and the DiskArbitration operations are the shared ones.
using mcom::recovery::Disk;
using mcom::recovery::DiskOperation;
using mcom::recovery::ejectWithRetry;
using mcom::recovery::performDiskOperation;

// Runs /usr/bin/hdiutil. `handler`, when given, reads its standard output
// (the descriptor stays the runner's). A failure throws an error of domain
// "hdiutil" with the exit status as its code.
void runHdiutil(const std::vector<std::string>& arguments, const std::string& action,
                const std::function<void(int fd)>& handler);
// The same, answering standard output whole.
std::string runHdiutilCapturing(const std::vector<std::string>& arguments,
                                const std::string& action);

namespace Image {
// The disk an attachment of the image gives, or none.
mcom::CFRef<plat::DADiskRef> findDevice(plat::DASessionRef session, const std::string& image);
// Ejects a stale attachment first; fails with a text when hdiutil attached
// it but no device shows.
Disk attach(plat::DASessionRef session, const std::string& image, bool readOnly);
void Convert(const std::string& source, const std::string& destination, bool readWrite,
             const RecoveryProgress& progress);
// Grows a writable image that has less than kMinimumFreeBytes free.
void ensureFreeSpace(plat::DASessionRef session, const std::string& image);
}  // namespace Image

// The recovery volume of the system disk (unmounted on release): the
// shared search.
inline Disk findRecoveryVolume(plat::DASessionRef session) {
    return mcom::recovery::findRecoveryDisk(session);
}
// BaseSystem.dmg on the mounted recovery volume.
std::string recoveryImageURL(plat::DASessionRef session, Disk& recovery);
// Copies the kernel cache and the boot files out of the attached recovery
// image into a new staging folder; its path.
std::string copyBootFiles(Disk& image);
// Puts the boot files, the boot configuration and the compressed copy onto
// the target, then blesses it.
void finishRecoveryVolume(const std::string& staging, Disk& target, const std::string& copy,
                          const RecoveryProgress& progress);
// A new private folder (0700) below the temporary folder named prefix +
// "-XXXXXX"; throws errno | 0xC000.
std::string makeTemporaryFolder(const std::string& prefix);

}  // namespace recovery
