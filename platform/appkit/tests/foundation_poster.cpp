// Posts one distributed notification from a process of its own, for the
// tests: foundation_poster NAME [SENDER [KEY=VALUE...]].
#include <cstdio>
#include <map>
#include <string>

#include "appkit/ns_notification_center.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: foundation_poster NAME [SENDER [KEY=VALUE...]]\n");
        return 2;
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
    bool ok = plat::NSDistributedNotificationCenter::defaultCenter().postNotificationName(
        argv[1], argc > 2 ? argv[2] : "", info);
    return ok ? 0 : 1;
}
