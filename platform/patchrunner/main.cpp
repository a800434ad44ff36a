// PatchRunner PACKAGE: installs an update package over the bundle it ships
// in (patch_runner.h).
#include <string>
#include <vector>

#include "patchrunner/patch_runner.h"

int main(int argc, char** argv) {
    return plat::patchrunner::Main(std::vector<std::string>(argv, argv + argc));
}
