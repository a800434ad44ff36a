// A program laid out as a bundle, for the tests: prints what NSBundle finds
// of itself, then the localized string of each argument, one a line.
#include <cstdio>
#include <string>

#include "appkit/ns_bundle.h"
#include "appkit/ns_workspace.h"

int main(int argc, char** argv) {
    plat::NSBundle* main = plat::NSBundle::mainBundle();
    if (!main) {
        std::puts("no main bundle");
        return 1;
    }
    std::printf("identifier %s\n", main->bundleIdentifier().value_or("-").c_str());
    std::printf("bundle %s\n", main->bundlePath().c_str());
    std::printf("executable %s\n", main->executablePath().c_str());
    std::printf("sample %s\n", main->pathForResource("Sample", "txt").c_str());
    std::printf("localization %s\n", main->preferredLocalization().c_str());
    if (argc > 1 && std::string(argv[1]) == "--enter") {
        auto& workspace = plat::NSWorkspace::sharedWorkspace();
        if (!workspace.registerRunningApplication()) {
            std::puts("cannot enter");
            return 1;
        }
        for (const auto& app : workspace.runningApplications()) {
            std::printf("running %s %d\n", app.bundleIdentifier().c_str(),
                        int(app.processIdentifier()));
        }
        return 0;
    }
    for (int i = 1; i < argc; ++i) {
        std::printf("string %s\n", plat::NSLocalizedString(argv[i]).c_str());
    }
    return 0;
}
