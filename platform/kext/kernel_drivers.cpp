#include "kext/kernel_drivers.h"

#include "kext/tarvex_driver.h"

namespace plat::kext {

const std::vector<KernelDriver>& KernelDrivers() {
    static const std::vector<KernelDriver> drivers = {
        {kTarvexBundleId, "1.0", kTarvexServiceClass, &OpenTarvexUserClient},
    };
    return drivers;
}

}  // namespace plat::kext
