#include "helper/kext_loading.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>

#include "cf/cf.h"
#include "kext/kext_manager.h"
#include "libc/owner_ids.h"
#include "libc/removefile.h"
#include "mcom/cf.h"
#include "mcom/file.h"
#include "mcom/signing.h"
#include "simmac/machine_root.h"
#include "syslog/os_log.h"

using namespace plat;

namespace {

constexpr char kInstallerEnvironment[] = "__OSINSTALL_ENVIRONMENT";
constexpr char kKextName[] = "com.veridan-software.tarvex.kext";
constexpr char kKextIdentifier[] = "com.veridan-software.tarvex.kext";
constexpr char kInstallFolder[] = "/Library/Application Support/Veridan Software";
constexpr char kOwner[] = "root";
constexpr char kGroup[] = "wheel";
constexpr mode_t kMode = 0755;
constexpr OSReturn kApprovalPending = OSReturn(0xDC008013);
constexpr OSReturn kPolicyRefused = OSReturn(0xDC00801B);

bool inInstallerEnvironment() {
    return getenv(kInstallerEnvironment) != nullptr;
}

std::string installedPath() {
    return std::string(kInstallFolder) + "/" + kKextName;
}

void logFailure(const char* text, const std::string& why) {
    os_log_error(OS_LOG_DEFAULT, "%{public}s %{public}s", text, why.c_str());
}

std::string errnoText(const std::string& path, int error) {
    return path + ": " + std::strerror(error);
}

// The CFBundleVersion of the extension at `macPath` when it is the maker's,
// validly signed as a whole (nested code, strict) under its identifier;
// nothing, with `why`, otherwise.
std::optional<std::string> verifiedVersion(const std::string& macPath, std::string* why) {
    try {
        const mcom::StaticCode code = mcom::CreateStaticCode(macPath);
        mcom::CheckStaticSignedByTeam(code.get(), std::string(kKextIdentifier), ORV_MAKER_TEAM,
                                      true);
        const mcom::SigningInfo info = mcom::CopySigningInformation(code.get());
        std::string version;
        if (info.info_plist) {
            CFTypeRef v = CFDictionaryGetValue(info.info_plist.get(), CFSTR("CFBundleVersion"));
            if (v && CFGetTypeID(v) == CFStringGetTypeID()) {
                version = mcom::ToString(static_cast<CFStringRef>(v));
            }
        }
        return version;
    } catch (const std::system_error& e) {
        *why = macPath + ": not the maker's signed extension (" + e.what() + ")";
        return std::nullopt;
    }
}

bool exists(const std::string& macPath) {
    struct stat st;
    return lstat(simmac::HostPath(macPath).c_str(), &st) == 0;
}

// A bundle folder itself, not a link to one: a link would install a
// pointer into a folder the caller may change.
bool isFolder(const std::string& macPath) {
    struct stat st;
    return lstat(simmac::HostPath(macPath).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Owner root, group wheel and mode 0755 on the tree at `host`, its top
// first, links left unfollowed (their own owner only).
bool applyOwnership(const std::string& host, std::string* why) {
    uid_t uid = 0;
    gid_t gid = 0;
    if (int e = libc::user_id_of(kOwner, &uid); e != 0) {
        *why = std::string(kOwner) + ": " + std::strerror(e);
        return false;
    }
    if (int e = libc::group_id_of(kGroup, &gid); e != 0) {
        *why = std::string(kGroup) + ": " + std::strerror(e);
        return false;
    }
    auto apply = [&](const std::string& path, bool link) {
        if (lchown(path.c_str(), uid, gid) != 0 || (!link && chmod(path.c_str(), kMode) != 0)) {
            *why = errnoText(path, errno);
            return false;
        }
        return true;
    };
    if (!apply(host, false)) {
        return false;
    }
    std::error_code ec;
    std::filesystem::recursive_directory_iterator it(host, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        if (!apply(it->path().string(), it->is_symlink(ec))) {
            return false;
        }
    }
    if (ec) {
        *why = host + ": " + ec.message();
        return false;
    }
    return true;
}

// Copies the source beside the installed extension under a temporary name,
// sets its owner and mode, checks the copy and only then puts it in place.
// Whatever fails, the temporary copy goes and the installed one is left as
// it was.
bool installFrom(const std::string& source, std::string* why, const char** what) {
    const std::string folder = simmac::HostPath(kInstallFolder);
    if (int e = libc::mkpath_np(folder.c_str(), kMode); e != 0 && e != EEXIST) {
        *why = errnoText(folder, e);
        return false;
    }
    std::string scratch = folder + "/." + kKextName + ".XXXXXX";
    if (!mkdtemp(scratch.data())) {
        *why = errnoText(folder, errno);
        return false;
    }
    const std::string scratchMac =
        std::string(kInstallFolder) + "/" + std::filesystem::path(scratch).filename().string();
    const std::string copy = scratch + "/" + kKextName;
    const std::string installed = simmac::HostPath(installedPath());
    const std::string previous = scratch + "/previous";

    const auto putInPlace = [&] {
        if (std::error_code e = mcom::CopyFile(simmac::HostPath(source), copy); e) {
            *why = copy + ": " + e.message();
            return false;
        }
        if (!applyOwnership(copy, why)) {
            *what = "Unable to set permissions for tarvex.kext.";
            return false;
        }
        if (!isFolder(scratchMac + "/" + kKextName) ||
            !verifiedVersion(scratchMac + "/" + kKextName, why)) {
            return false;
        }
        // A folder cannot be renamed over another: the installed copy moves
        // aside first, and back when the new one cannot take its place.
        const bool hadCopy = exists(installedPath());
        if (hadCopy && rename(installed.c_str(), previous.c_str()) != 0) {
            *why = errnoText(installed, errno);
            return false;
        }
        if (rename(copy.c_str(), installed.c_str()) != 0) {
            *why = errnoText(installed, errno);
            if (hadCopy) {
                rename(previous.c_str(), installed.c_str());
            }
            return false;
        }
        return true;
    };
    const bool ok = putInPlace();
    libc::removefile(scratch.c_str(), nullptr, libc::REMOVEFILE_RECURSIVE);
    return ok;
}

// Installs the source when there is no valid installed copy of its version.
// A missing source leaves a valid installed copy to be used; an invalid one
// is never installed.
bool ensureInstalled(const std::string& source) {
    std::string why;
    const std::string installed = installedPath();
    std::string installedWhy;
    const auto installedVersion =
        isFolder(installed) ? verifiedVersion(installed, &installedWhy) : std::nullopt;
    if (!exists(source)) {
        if (installedVersion) {
            return true;
        }
        logFailure("Unable to install tarvex.kext.",
                   errnoText(source, ENOENT) +
                       (installedWhy.empty() ? std::string() : "; " + installedWhy));
        return false;
    }
    const auto sourceVersion = isFolder(source) ? verifiedVersion(source, &why) : std::nullopt;
    if (!isFolder(source)) {
        why = source + ": not a folder";
    }
    if (!sourceVersion) {
        logFailure("Unable to install tarvex.kext.", why);
        return false;
    }
    if (installedVersion && *installedVersion == *sourceVersion) {
        return true;
    }
    const char* what = "Unable to install tarvex.kext.";
    if (!installFrom(source, &why, &what)) {
        logFailure(what, why);
        return false;
    }
    return true;
}

bool isLoaded() {
    const auto identifier = mcom::MakeString(kKextIdentifier);
    const void* ids[] = {identifier.get()};
    const auto list = mcom::CFRef<CFArrayRef>::Adopt(
        CFArrayCreate(kCFAllocatorDefault, ids, 1, &kCFTypeArrayCallBacks));
    const auto info =
        mcom::CFRef<CFDictionaryRef>::Adopt(KextManagerCopyLoadedKextInfo(list.get(), nullptr));
    return info && CFDictionaryContainsKey(info.get(), identifier.get());
}

}  // namespace

KextLoadResult installAndLoadKernelExtension(const std::string& callerBundlePath) {
    // Only skips the load: the system loads nothing inside its installer.
    if (inInstallerEnvironment()) {
        return KextLoadResult::success;
    }
    if (!ensureInstalled(callerBundlePath + "/Contents/Resources/" + kKextName)) {
        return KextLoadResult::failure;
    }
    if (isLoaded()) {
        return KextLoadResult::success;
    }
    const auto url = mcom::MakeURL(installedPath(), true);
    const OSReturn status =
        url ? KextManagerLoadKextWithURL(url.get(), nullptr) : kOSKextReturnInvalidArgument;
    os_log(OS_LOG_DEFAULT, "KextManagerLoadKextWithURL result: %d", int(status));
    os_log(OS_LOG_DEFAULT, "KextManagerLoadKextWithURL policy error: %d", int(kPolicyRefused));
    if (status == kApprovalPending) {
        return KextLoadResult::policy;
    }
    if (status == kPolicyRefused) {
        os_log(OS_LOG_DEFAULT, "KextLoadResult::policy");
        return KextLoadResult::policy;
    }
    if (status != kOSReturnSuccess) {
        os_log(OS_LOG_DEFAULT, "KextLoadResult::failure");
        return KextLoadResult::failure;
    }
    os_log(OS_LOG_DEFAULT, "KextLoadResult::success");
    return KextLoadResult::success;
}

void unloadKernelExtension() {
    if (inInstallerEnvironment() || !isLoaded()) {
        return;
    }
    const auto identifier = mcom::MakeString(kKextIdentifier);
    KextManagerUnloadKextWithIdentifier(identifier.get());
}
