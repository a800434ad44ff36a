// Update packages: a CMS signed-data file (DER) whose content is a tar.gz
// holding one application bundle (LarkspanX.app at its top). A package is
// good when its signature verifies under the maker's update CA compiled
// into the program, its one signer's certificate is meant for code signing
// and the signer's subject OU is the team of the code that installs it.
//
// The package is checked where the installer reads it: the application
// moves the download into a private folder of its own before the check
// (MovePackageIntoPrivateFolder), and PatchRunner checks it again there and
// unpacks only the bytes the check returned.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace plat::security {

// The maker's update CA, PEM, as the build made it (signing/ca.pem).
std::string_view UpdateSigningAuthority();

// The bundle a package carries, at the top of its tar.gz.
inline constexpr char kUpdateBundleName[] = "LarkspanX.app";

struct UpdatePackageCheck {
    bool ok = false;
    // What was wrong, for the log and the user; empty when ok.
    std::string error;
    // The signed content (the tar.gz), when ok.
    std::string payload;
};

// Checks the package file at the host path `path` against the CA `caPem`
// (several PEM certificates may be given) and the team `team` (ten of
// [A-Z0-9]). The file is read once, through a descriptor that does not
// follow a link; the payload returned is what was verified.
UpdatePackageCheck CheckUpdatePackage(const std::string& path, std::string_view caPem,
                                      const std::string& team);
// The same over bytes in memory.
UpdatePackageCheck CheckUpdatePackageData(std::string_view data, std::string_view caPem,
                                          const std::string& team);

// The team of the running program's own signature; none when it is not
// signed with a certificate.
std::optional<std::string> OwnSigningTeam();

// Makes a new folder (0700) in `parent` and moves the file `package` into
// it under the name "package"; the new path, or none with `error` (the
// file is then left where it was). Both must be on one file system.
std::optional<std::string> MovePackageIntoPrivateFolder(const std::string& package,
                                                        const std::string& parent,
                                                        std::string* error);

// Whether `path` lies directly in a folder that is this user's own and
// reachable by nobody else (what MovePackageIntoPrivateFolder makes).
bool IsInPrivateFolder(const std::string& path);

// Deletes the package and, when it lies in a private folder made for it,
// that folder too (when it is empty then). Errors are ignored.
void DeletePackage(const std::string& path);

}  // namespace plat::security
