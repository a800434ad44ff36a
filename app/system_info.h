// Facts about where the application runs.
#pragma once

namespace app {

class SystemInfo {
public:
    // True when "__OSINSTALL_ENVIRONMENT" is set and reads as a true Bool
    // text: the application runs inside the installer of recovery media.
    // Read at every call.
    static bool isOSInstallEnvironment();
    // The platform's rule for a Bool text: true when, after white space, an
    // optional sign and zeros, it begins with Y, y, T, t or a digit 1 to 9.
    static bool boolFromText(const char* text);
};

}  // namespace app
