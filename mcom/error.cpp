/*
 * Gives Security, Mach and DiskArbitration status codes readable text as std::error_code values,
 * and turns codes into exceptions. Each accessor hands out a reference to one category object kept
 * in a function-local static, because std::error_category compares by address and a second object
 * would make equal codes differ. ThrowIfError works with a code of any category: it logs the
 * code's own text and throws.
 */
#include "mcom/error.h"

#include <string>

#include "cf/cf_string.h"
#include "mach/mach.h"
#include "mcom/cf.h"
#include "security/security.h"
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
    // The framework's text, in UTF-8; empty when it offers none.
    std::string message(int code) const override {
        // The returned string is owned here, so it is released once its text has been copied out.
        plat::CFStringRef text = plat::SecCopyErrorMessageString(code, nullptr);
        if (!text) {
            return {};
        }
        std::string out = mcom::ToString(text);
        plat::CFRelease(text);
        return out;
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
    // The text is built for the log only when the level is on, since message() may have to ask a
    // framework for it; the throw below does not depend on logging.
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
