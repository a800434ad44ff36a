#include "mcom/error.h"

#include <string>

#include "mach/mach.h"
#include "syslog/os_log.h"

namespace {

// Only the name and the message are the family's own; equivalence and the
// default condition are the standard's.
class MachCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "mach"; }
    std::string message(int code) const override { return plat::mach_error_string(code); }
};

class DiskArbitrationCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "mcom::disk_arbitration"; }
    std::string message(int code) const override { return plat::mach_error_string(code); }
};

class SecurityStatusCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "security"; }
    std::string message(int code) const override {
        switch (code) {
            case 0:
                return "No error.";
            case -4:
                return "Function or operation not implemented.";
            case -50:
                return "One or more parameters passed to a function were not valid.";
            case -108:
                return "Failed to allocate memory.";
            case -67050:
                return "code failed to satisfy specified code requirement(s)";
            case -67061:
                return "invalid signature (code or signature have been modified)";
            case -67062:
                return "code object is not signed at all";
            default:
                return "OSStatus " + std::to_string(code);
        }
    }
};

}  // namespace

namespace mcom {

const std::error_category& SecurityCategory() noexcept {
    static const SecurityStatusCategory category;
    return category;
}

void ThrowIfError(std::error_code code) {
    if (!code) {
        return;
    }
    if (plat::os_log_type_enabled(OS_LOG_DEFAULT, plat::OS_LOG_TYPE_ERROR)) {
        const std::string text = code.message();
        os_log_error(OS_LOG_DEFAULT, "error %d (0x%x): %s", code.value(), unsigned(code.value()),
                     text.c_str());
    }
    throw std::system_error(code);
}

namespace disk_arbitration {

const std::error_category& ErrorCategory() noexcept {
    static const DiskArbitrationCategory category;
    return category;
}

}  // namespace disk_arbitration
}  // namespace mcom

namespace mach {

const std::error_category& ErrorCategory() noexcept {
    static const MachCategory category;
    return category;
}

}  // namespace mach
