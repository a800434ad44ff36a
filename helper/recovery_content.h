// What the helper puts onto recovery media beside the recovery system: the
// SIP management utility and the application in the recovery Utilities
// list, the installer service as a launch daemon, the helper tool with a
// link to its data folder on the system volume, and the libraries they need
// there. The recovery system itself comes from the recovery-disk builder
// (helper/recovery_disk.h), which calls the content hook once it is mounted.
//
// Every program put onto the media is first copied to a private staging
// folder, checked there (the maker's team, strictly, nested code and every
// architecture) and copied onto the media from that checked copy. Paths are
// macOS paths of the running system, mapped onto the simulated Mac.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "cf/cf_error.h"

// Fills the prepared recovery partition `deviceName` (a BSD name, "/dev/"
// allowed) with the recovery system and the content of the application
// bundle at `bundlePath`. The two keys describe the application and the SIP
// utility in the Utilities list. Runs on the caller's thread (the engine
// queue); false when the build failed (logged).
bool buildRecoveryContent(const std::string& deviceName, const std::string& bundlePath,
                          const std::string& appDescriptionKey,
                          const std::string& sipDescriptionKey,
                          const std::function<void(float percent)>& progress);

namespace recovery {

// The maker's installer service and the helper, as they go onto the media.
inline constexpr char kSipUtilityInBundle[] =
    "Contents/Resources/Veridan SIP Management Utility.app";
inline constexpr char kInstallerLabel[] = "com.veridan-software.installer";
inline constexpr char kInstallerInBundle[] =
    "Contents/Library/LaunchServices/com.veridan-software.installer";
inline constexpr char kInstallerOnMedia[] =
    "/Library/PrivilegedHelperTools/com.veridan-software.installer";
inline constexpr char kLaunchDaemonsFolder[] = "Library/LaunchDaemons";
inline constexpr char kLaunchDaemonList[] = "com.veridan-software.installer.plist";
inline constexpr char kHelperTool[] =
    "/Library/Application Support/Veridan Software/com.veridan-software.larkspanx.helper";
inline constexpr char kHelperIdentifier[] = "com.veridan-software.larkspanx.helper";
inline constexpr char kXmlLibrary[] = "/usr/lib/libexpat.1.dylib";

// The runtime library folder the application and the SIP utility are built
// against, copied whole onto the media (a build setting, below /usr/lib).
std::string runtimeLibraryFolder();

// What the content hook installs, for a build of `bundlePath`.
struct ContentSources {
    std::string bundlePath;
    std::string appDescriptionKey;
    std::string sipDescriptionKey;
};

// The content hook: installs everything into the mounted recovery system at
// `rootPath` (a macOS path; empty: nothing to do, success). False with the
// error in `error` (when not null; the caller releases it).
bool installRecoveryContent(const ContentSources& sources, const std::string& rootPath,
                            plat::CFErrorRef* error);

// Stages the application bundle at `applicationPath`, checks the staged
// copy, copies it to rootPath/Applications/<name> and puts it first in the
// recovery Utilities list with `descriptionKey`, then localizes that key
// into the Utilities application. False with the error in `error`.
bool installRecoveryApp(const std::string& rootPath, const std::string& applicationPath,
                        const std::string& descriptionKey, plat::CFErrorRef* error);

// Copies the strings of `keys` from the bundle at `sourcePath` into the
// Localizable.strings of every localization of the bundle at `targetPath`:
// each localization's own string, else the source's English one. Problems
// are logged, never fatal.
void localizeRecoveryStrings(const std::string& sourcePath, const std::string& targetPath,
                             const std::vector<std::string>& keys);

// The Utilities application inside the recovery system at `rootPath`.
std::string utilitiesApplication(const std::string& rootPath);

}  // namespace recovery
