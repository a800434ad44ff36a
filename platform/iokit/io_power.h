// IOKit power assertions, kept in run/power.json so that tests and other
// processes see which are held: { "assertions": [ { "id": 1, "pid": N,
// "type": "NoDisplaySleepAssertion", "name": "..." } ], "next_id": 2 }.
// Assertions of processes that have ended are gone, as on macOS.
// "refuse": true makes new assertions fail.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cf/cf.h"
#include "iokit/io_return.h"

namespace plat {

using IOPMAssertionID = uint32_t;
using IOPMAssertionLevel = uint32_t;
inline constexpr IOPMAssertionLevel kIOPMAssertionLevelOff = 0;
inline constexpr IOPMAssertionLevel kIOPMAssertionLevelOn = 255;
inline constexpr IOPMAssertionID kIOPMNullAssertionID = 0;

#define kIOPMAssertionTypeNoDisplaySleep CFSTR("NoDisplaySleepAssertion")
#define kIOPMAssertionTypeNoIdleSleep CFSTR("NoIdleSleepAssertion")
#define kIOPMAssertionTypePreventUserIdleSystemSleep CFSTR("PreventUserIdleSystemSleep")

// kIOReturnBadArgument for an unknown type, a level other than on or off,
// or no out pointer; kIOReturnError when the state cannot be kept.
IOReturn IOPMAssertionCreateWithName(CFStringRef type, IOPMAssertionLevel level, CFStringRef name,
                                     IOPMAssertionID* id);
// kIOReturnNotFound for an assertion this process does not hold.
IOReturn IOPMAssertionRelease(IOPMAssertionID id);

namespace iokit {
struct PowerAssertion {
    IOPMAssertionID id = 0;
    int64_t pid = 0;
    std::string type;
    std::string name;
};
std::vector<PowerAssertion> PowerAssertions();
}  // namespace iokit

}  // namespace plat
