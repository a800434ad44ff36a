#include "app/system_info.h"

#include <cstdlib>

namespace app {

bool SystemInfo::boolFromText(const char* text) {
    if (!text) {
        return false;
    }
    const char* p = text;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v') {
        ++p;
    }
    if (*p == '+' || *p == '-') {
        ++p;
    }
    while (*p == '0') {
        ++p;
    }
    char c = *p;
    return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

bool SystemInfo::isOSInstallEnvironment() {
    return boolFromText(std::getenv("__OSINSTALL_ENVIRONMENT"));
}

}  // namespace app
