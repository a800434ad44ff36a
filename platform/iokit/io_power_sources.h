// IOKit power sources over system.json's "battery":
//   "battery": { "present": true, "power_source": "Battery Power",
//                "charge_percent": 40, "charging": false,
//                "minutes_remaining": 95 }
// "minutes_remaining" is optional: without it a battery-powered Mac is
// still estimating. A Mac without a battery, or on "AC Power", draws from an
// unlimited source.
//
// A notification run-loop source calls its callback on the run loop that
// schedules it whenever the battery facts of system.json change; the file is
// looked at once a second of the injectable clock while the source exists.
#pragma once

#include <optional>
#include <string>

#include "cf/cf.h"
#include "runloop/runloop.h"

namespace plat {

inline constexpr CFTimeInterval kIOPSTimeRemainingUnknown = -1.0;
inline constexpr CFTimeInterval kIOPSTimeRemainingUnlimited = -2.0;

// Unlimited on mains power or without a battery; on battery the seconds
// left, or unknown while there is no estimate (also when system.json
// cannot be read).
CFTimeInterval IOPSGetTimeRemainingEstimate();

using IOPowerSourceCallbackType = void (*)(void* context);
// A source the caller adds to a run loop and releases with CFRelease; null
// without a callback.
CFRunLoopSourceRef IOPSNotificationCreateRunLoopSource(IOPowerSourceCallbackType callback,
                                                       void* context);

// The power-source descriptions: a snapshot (CFRelease it), the list of
// its sources (CFRelease it; the internal battery when there is one), one
// source's description (owned by the snapshot), and the type of the source
// that powers the Mac now ("AC Power" or "Battery Power"; owned by the
// snapshot). Null when system.json cannot be read.
CFTypeRef IOPSCopyPowerSourcesInfo();
CFArrayRef IOPSCopyPowerSourcesList(CFTypeRef blob);
CFDictionaryRef IOPSGetPowerSourceDescription(CFTypeRef blob, CFTypeRef ps);
CFStringRef IOPSGetProvidingPowerSourceType(CFTypeRef snapshot);

#define kIOPMACPowerKey "AC Power"
#define kIOPMBatteryPowerKey "Battery Power"
#define kIOPSPowerSourceStateKey "Power Source State"
#define kIOPSACPowerValue "AC Power"
#define kIOPSBatteryPowerValue "Battery Power"
#define kIOPSCurrentCapacityKey "Current Capacity"
#define kIOPSMaxCapacityKey "Max Capacity"
#define kIOPSIsChargingKey "Is Charging"
#define kIOPSIsPresentKey "Is Present"
#define kIOPSTimeToEmptyKey "Time to Empty"
#define kIOPSNameKey "Name"
#define kIOPSTypeKey "Type"
#define kIOPSInternalBatteryType "InternalBattery"

namespace iokit {

// The battery facts the stand-in reads, for tests and the callers' logs.
struct PowerSourceState {
    bool present = false;
    bool onBattery = false;
    int chargePercent = 100;
    bool charging = false;
    std::optional<double> minutesRemaining;

    bool operator==(const PowerSourceState&) const = default;
};
// Nothing (and `error`) when system.json cannot be read.
std::optional<PowerSourceState> ReadPowerSourceState(std::string* error);

}  // namespace iokit

}  // namespace plat
