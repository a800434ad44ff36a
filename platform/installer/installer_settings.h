// What a test asks of the installer service, in run/installer.json: read at
// start and again for every request, so that a test may change it while the
// service runs. A missing file, or a member missing or of the wrong type,
// gives the default.
#pragma once

#include <cstdint>
#include <string>

namespace plat::installer {

struct Settings {
    uint64_t version = 297;
    // false: requests 1002 are taken and never answered.
    bool answerIdentify = true;
    // The code of the attach result a registering helper gets.
    int32_t answerCode = 0;
    // How long an application waits for a helper the service started.
    uint32_t helperStartLimitMs = 10000;
};

// The settings of the machine's run/installer.json; `error` (when not null)
// says why a file that is there could not be used.
Settings LoadSettings(std::string* error = nullptr);

}  // namespace plat::installer
