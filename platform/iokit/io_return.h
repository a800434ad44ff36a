// IOKit result codes: 0 for success, 0xE00002xx for IOKit's own failures.
#pragma once

#include <cstdint>

#include "mach/mach.h"

namespace plat {

using IOReturn = kern_return_t;

// Gives drivers and the callers of their methods one set of results, typed as Mach's kern_return_t
// so that a driver's result can be returned from a kern_return_t function as it is.
inline constexpr IOReturn kIOReturnSuccess = 0;
// Where kern_return_t is a signed 32-bit int, as on macOS, the cast turns 0xE00002BC into
// -536870212, so compare with kIOReturnSuccess instead of testing for values above zero.
inline constexpr IOReturn kIOReturnError = IOReturn(0xE00002BC);
inline constexpr IOReturn kIOReturnNoMemory = IOReturn(0xE00002BD);
inline constexpr IOReturn kIOReturnNoDevice = IOReturn(0xE00002C0);
inline constexpr IOReturn kIOReturnBadArgument = IOReturn(0xE00002C2);
inline constexpr IOReturn kIOReturnExclusiveAccess = IOReturn(0xE00002C5);
inline constexpr IOReturn kIOReturnUnsupported = IOReturn(0xE00002C7);
inline constexpr IOReturn kIOReturnInternalError = IOReturn(0xE00002C9);
inline constexpr IOReturn kIOReturnIOError = IOReturn(0xE00002CA);
inline constexpr IOReturn kIOReturnNotOpen = IOReturn(0xE00002CD);
inline constexpr IOReturn kIOReturnNotWritable = IOReturn(0xE00002CF);
inline constexpr IOReturn kIOReturnStillOpen = IOReturn(0xE00002D2);
inline constexpr IOReturn kIOReturnBusy = IOReturn(0xE00002D5);
inline constexpr IOReturn kIOReturnNotPermitted = IOReturn(0xE00002E2);
inline constexpr IOReturn kIOReturnNotFound = IOReturn(0xE00002F0);

}  // namespace plat
