/*
 * Answers power source queries from the battery facts in system.json. ReadPowerSourceState is the
 * one reader: the time estimate, the snapshot dictionary and the notification source all start
 * from it and read afresh at each call. The list, description and type functions do not read the
 * file; they look into the dictionary made by IOPSCopyPowerSourcesInfo, so their answers agree
 * with one another even if the file changes in between. The notification source posts a poll to
 * itself again and again and compares each reading with the last.
 */
#include "iokit/io_power_sources.h"

#include <cmath>
#include <memory>

#include "cf/cf_array.h"
#include "cf/cf_dictionary.h"
#include "cf/cf_number.h"
#include "cf/cf_string.h"
#include "clock/clock.h"
#include "simmac/system_info.h"

namespace plat {

namespace {

// How often a notification source looks at system.json.
constexpr clock::Nanos kPollInterval = clock::kSecond;

CFStringRef Str(const char* text) {
    return CFStringCreateWithCString(nullptr, text, kCFStringEncodingUTF8);
}

// Uses up the caller's reference to value, as the dictionary keeps its own. Created values go in
// directly, but shared constants such as kCFBooleanTrue need a CFRetain first.
void SetOwned(CFMutableDictionaryRef dict, const char* key, CFTypeRef value) {
    CFStringRef k = Str(key);
    CFDictionarySetValue(dict, k, value);
    CFRelease(k);
    CFRelease(value);
}

CFNumberRef Int(int value) {
    return CFNumberCreate(nullptr, kCFNumberIntType, &value);
}

// The link to the source is weak because the source holds the posted poll and the poll holds the
// Watch; a strong link would close a cycle and the polling would never end.
struct Watch {
    IOPowerSourceCallbackType callback = nullptr;
    void* context = nullptr;
    std::weak_ptr<runloop::Source> source;
    // What the last look found; nothing when system.json could not be read.
    std::optional<iokit::PowerSourceState> last;
};

void Poll(const std::shared_ptr<Watch>& watch) {
    // Once the source is gone no new poll is posted, which ends the chain. Otherwise this strong
    // reference keeps the source alive through the callback.
    auto source = watch->source.lock();
    if (!source) {
        return;
    }
    auto now = iokit::ReadPowerSourceState(nullptr);
    // Both sides are optional, so a file that becomes unreadable, or readable again, counts as a
    // change too.
    const bool changed = now != watch->last;
    watch->last = now;
    // Posted before the callback runs, so the time the callback takes is not added to the
    // interval.
    source->Post(clock::Now() + kPollInterval, [watch] { Poll(watch); });
    if (changed) {
        watch->callback(watch->context);
    }
}

}  // namespace

namespace iokit {

std::optional<PowerSourceState> ReadPowerSourceState(std::string* error) {
    auto info = simmac::LoadSystemInfo(error);
    if (!info) {
        return std::nullopt;
    }
    PowerSourceState state;
    state.present = info->battery.present;
    // Without a battery this is false even if power_source names battery power, so such a machine
    // reports unlimited time.
    state.onBattery = state.present && info->battery.power_source == kIOPSBatteryPowerValue;
    state.chargePercent = info->battery.charge_percent;
    state.charging = info->battery.charging;
    const json::Value* battery = info->document.Find("battery");
    const json::Value* minutes =
        battery && battery->IsObject() ? battery->Find("minutes_remaining") : nullptr;
    // An absent or null value means no estimate yet. A value that is negative, not finite or not a
    // number fails the whole reading, not just this field.
    if (minutes && !minutes->IsNull()) {
        if (!minutes->IsNumber() || !std::isfinite(minutes->AsDouble()) ||
            minutes->AsDouble() < 0) {
            if (error) {
                *error = "system.json: battery.minutes_remaining must be a number of 0 or more";
            }
            return std::nullopt;
        }
        state.minutesRemaining = minutes->AsDouble();
    }
    return state;
}

}  // namespace iokit

CFTimeInterval IOPSGetTimeRemainingEstimate() {
    auto state = iokit::ReadPowerSourceState(nullptr);
    if (!state) {
        return kIOPSTimeRemainingUnknown;
    }
    if (!state->onBattery) {
        return kIOPSTimeRemainingUnlimited;
    }
    if (!state->minutesRemaining) {
        return kIOPSTimeRemainingUnknown;
    }
    // Minutes become seconds: 95 minutes give 5700.0.
    return *state->minutesRemaining * 60.0;
}

CFRunLoopSourceRef IOPSNotificationCreateRunLoopSource(IOPowerSourceCallbackType callback,
                                                       void* context) {
    if (callback == nullptr) {
        return nullptr;
    }
    auto source = runloop::Source::Create();
    auto watch = std::make_shared<Watch>();
    watch->callback = callback;
    watch->context = context;
    watch->source = source;
    // The facts at creation are the baseline: only a later change calls.
    watch->last = iokit::ReadPowerSourceState(nullptr);
    // Must come before the return below, which moves source away.
    source->Post(clock::Now() + kPollInterval, [watch] { Poll(watch); });
    return runloop::CreateCFSource(std::move(source));
}

CFTypeRef IOPSCopyPowerSourcesInfo() {
    auto state = iokit::ReadPowerSourceState(nullptr);
    if (!state) {
        return nullptr;
    }
    // The snapshot: the providing type, and the battery's description when
    // there is one.
    CFMutableDictionaryRef blob = CFDictionaryCreateMutable(
        nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    SetOwned(blob, "Providing", Str(state->onBattery ? kIOPSBatteryPowerValue : kIOPSACPowerValue));
    if (state->present) {
        CFMutableDictionaryRef ps = CFDictionaryCreateMutable(
            nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
        SetOwned(ps, kIOPSNameKey, Str("InternalBattery-0"));
        SetOwned(ps, kIOPSTypeKey, Str(kIOPSInternalBatteryType));
        SetOwned(ps, kIOPSIsPresentKey, CFRetain(kCFBooleanTrue));
        SetOwned(ps, kIOPSPowerSourceStateKey,
                 Str(state->onBattery ? kIOPSBatteryPowerValue : kIOPSACPowerValue));
        // The charge is already a percentage, so with a maximum of 100 the ratio of the two is
        // right.
        SetOwned(ps, kIOPSCurrentCapacityKey, Int(state->chargePercent));
        SetOwned(ps, kIOPSMaxCapacityKey, Int(100));
        SetOwned(ps, kIOPSIsChargingKey,
                 CFRetain(state->charging ? kCFBooleanTrue : kCFBooleanFalse));
        // Minutes, -1 while still estimating; only on battery.
        int minutes = -1;
        if (state->onBattery && state->minutesRemaining) {
            // Rounded to the nearest minute: 95.4 gives 95 and 95.5 gives 96.
            minutes = int(std::lround(*state->minutesRemaining));
        }
        SetOwned(ps, kIOPSTimeToEmptyKey, Int(minutes));
        SetOwned(blob, "Battery", ps);
    }
    return blob;
}

CFArrayRef IOPSCopyPowerSourcesList(CFTypeRef blob) {
    auto dict = static_cast<CFDictionaryRef>(blob);
    if (!dict || CFGetTypeID(blob) != CFDictionaryGetTypeID()) {
        return nullptr;
    }
    CFMutableArrayRef list = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
    CFStringRef key = Str("Battery");
    // A machine without a battery has no such key, and the result is an empty list rather than
    // null.
    if (const void* ps = CFDictionaryGetValue(dict, key)) {
        CFArrayAppendValue(list, ps);
    }
    CFRelease(key);
    return list;
}

CFDictionaryRef IOPSGetPowerSourceDescription(CFTypeRef blob, CFTypeRef ps) {
    auto dict = static_cast<CFDictionaryRef>(blob);
    if (!dict || !ps || CFGetTypeID(blob) != CFDictionaryGetTypeID()) {
        return nullptr;
    }
    CFStringRef key = Str("Battery");
    // The list holds the same dictionary object as the blob, so comparing addresses is enough to
    // recognise it. The result is borrowed and lasts as long as the blob.
    const void* battery = CFDictionaryGetValue(dict, key);
    CFRelease(key);
    // Only a source of this snapshot has a description in it.
    return battery == ps ? static_cast<CFDictionaryRef>(battery) : nullptr;
}

CFStringRef IOPSGetProvidingPowerSourceType(CFTypeRef snapshot) {
    auto dict = static_cast<CFDictionaryRef>(snapshot);
    if (!dict || CFGetTypeID(snapshot) != CFDictionaryGetTypeID()) {
        return nullptr;
    }
    CFStringRef key = Str("Providing");
    auto type = static_cast<CFStringRef>(CFDictionaryGetValue(dict, key));
    CFRelease(key);
    return type;
}

}  // namespace plat
