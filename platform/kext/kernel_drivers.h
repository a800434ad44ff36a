// The kernel extensions the simulated Mac can have loaded, with the IOKit
// service each publishes while loaded and the user client it opens.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "iokit/io_user_client.h"

namespace plat::kext {

struct KernelDriver {
    const char* bundle_id;
    const char* version;
    const char* service_class;
    // A new user client for IOServiceOpen with `type`; null with `result`
    // set when the type is refused.
    std::shared_ptr<iokit::UserClient> (*open)(uint32_t type, IOReturn* result);
};

const std::vector<KernelDriver>& KernelDrivers();

}  // namespace plat::kext
