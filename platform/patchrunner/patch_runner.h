// PatchRunner: the update installer in an application bundle's resources
// (<bundle>/Contents/Resources/PatchRunner). Started with one argument, the
// path of a downloaded update package, it checks the package again (its
// folder must be this user's private one; signature, CA and team as
// security/update_package.h says, the team being PatchRunner's own), then
// unpacks the verified bytes beside the bundle and swaps the new bundle into
// its place in one step, once the application that started it has ended. A
// refused package is deleted and nothing of the
// bundle changes. Every run appends what it was given and how it ended to
// the machine's run/patchrunner.log.
#pragma once

#include <string>
#include <vector>

namespace plat::patchrunner {

struct InstallRequest {
    // The package, as the one argument gave it.
    std::string package;
    // The bundle to replace (host path).
    std::string bundle;
    // The team the package's signer must have.
    std::string team;
};

// 0 installed, 1 refused or failed (the bundle unchanged), 2 usage.
int Install(const InstallRequest& request, std::string* error);

// The bundle whose Contents/Resources holds the program at `executable`;
// empty when it lies in none.
std::string BundleOfResource(const std::string& executable);

// The program's whole run.
int Main(const std::vector<std::string>& arguments);

}  // namespace plat::patchrunner
