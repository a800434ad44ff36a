// The Mach error text of a kern_return_t or mach_msg_return_t code.
#pragma once

#include <string>

namespace mcom::detail {

std::string MachErrorText(int code);

}  // namespace mcom::detail
