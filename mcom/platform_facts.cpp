#include "mcom/platform_facts.h"

#include <mutex>

#include "iokit/iokit.h"

namespace mcom {

bool isT2Platform() {
    static std::once_flag once;
    static bool present = false;
    std::call_once(once, [] {
        plat::io_service_t service = plat::IOServiceGetMatchingService(
            plat::kIOMainPortDefault, plat::IOServiceNameMatching("Apple T2 Controller"));
        present = service != 0;
        if (service) {
            plat::IOObjectRelease(service);
        }
    });
    return present;
}

}  // namespace mcom
