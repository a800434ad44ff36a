// The error categories of the families the standard library does not cover,
// and the bridge from codes to exceptions.
#pragma once

#include <system_error>

namespace mcom {

// Security framework status codes; "security".
const std::error_category& SecurityCategory() noexcept;

// Does nothing for a zero code; otherwise logs "error %d (0x%x): %s" at
// error level (when that level is on) and throws std::system_error(code).
void ThrowIfError(std::error_code code);

namespace disk_arbitration {
// DiskArbitration status codes; "mcom::disk_arbitration", with the Mach
// error text of the code.
const std::error_category& ErrorCategory() noexcept;
}  // namespace disk_arbitration

}  // namespace mcom

namespace mach {
// kern_return_t and mach_msg_return_t values; "mach", with the Mach error
// text of the code.
const std::error_category& ErrorCategory() noexcept;
}  // namespace mach
