#include "iokit/io_power_sources.h"

namespace plat {

CFTimeInterval IOPSGetTimeRemainingEstimate() {
    return kIOPSTimeRemainingUnknown;
}

CFRunLoopSourceRef IOPSNotificationCreateRunLoopSource(IOPowerSourceCallbackType, void*) {
    return nullptr;
}

CFTypeRef IOPSCopyPowerSourcesInfo() {
    return nullptr;
}

CFArrayRef IOPSCopyPowerSourcesList(CFTypeRef) {
    return nullptr;
}

CFDictionaryRef IOPSGetPowerSourceDescription(CFTypeRef, CFTypeRef) {
    return nullptr;
}

CFStringRef IOPSGetProvidingPowerSourceType(CFTypeRef) {
    return nullptr;
}

namespace iokit {

std::optional<PowerSourceState> ReadPowerSourceState(std::string*) {
    return std::nullopt;
}

}  // namespace iokit
}  // namespace plat
