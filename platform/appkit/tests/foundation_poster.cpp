// Posts one distributed notification from a process of its own, for the
// tests:
//   foundation_poster NAME [SENDER [KEY=VALUE...]]
//   foundation_poster --appearance Dark|Light
// The second form switches the simulated system's appearance as System
// Settings does: the global "AppleInterfaceStyle" ("Dark", or removed for
// Light), then "AppleInterfaceThemeChangedNotification".
#include <cstdio>
#include <map>
#include <string>

#include "appkit/ns_notification_center.h"
#include "appkit/ns_user_defaults.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr,
                     "usage: foundation_poster NAME [SENDER [KEY=VALUE...]]\n"
                     "       foundation_poster --appearance Dark|Light\n");
        return 2;
    }
    auto& center = plat::NSDistributedNotificationCenter::defaultCenter();
    if (std::string(argv[1]) == "--appearance") {
        std::string mode = argc > 2 ? argv[2] : "";
        if (mode != "Dark" && mode != "Light") {
            std::fprintf(stderr, "foundation_poster: the appearance is Dark or Light\n");
            return 2;
        }
        plat::NSUserDefaults global{std::string(plat::NSGlobalDomain)};
        if (mode == "Dark") {
            global.setString("Dark", "AppleInterfaceStyle");
        } else {
            global.removeObjectForKey("AppleInterfaceStyle");
        }
        if (!global.synchronize()) {
            std::fprintf(stderr, "foundation_poster: cannot write the global domain\n");
            return 1;
        }
        return center.postNotificationName("AppleInterfaceThemeChangedNotification") ? 0 : 1;
    }
    std::map<std::string, std::string> info;
    for (int i = 3; i < argc; ++i) {
        std::string pair = argv[i];
        size_t eq = pair.find('=');
        if (eq == std::string::npos) {
            std::fprintf(stderr, "foundation_poster: %s is no KEY=VALUE\n", argv[i]);
            return 2;
        }
        info[pair.substr(0, eq)] = pair.substr(eq + 1);
    }
    bool ok = center.postNotificationName(argv[1], argc > 2 ? argv[2] : "", info);
    return ok ? 0 : 1;
}
