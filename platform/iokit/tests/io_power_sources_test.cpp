/*
 * Drives the power source calls against a simulated machine whose battery is described by JSON
 * facts. Each test builds a TestMachine and compares what it reports, either as a time estimate,
 * as a snapshot with its list and descriptions, or as callbacks from a run loop source. A snapshot
 * is a picture of one moment, so a test that rewrites the facts copies a new one. The notification
 * tests share one counter with the callback, and their order of write, schedule, run and count is
 * what gives each expected number its meaning.
 */
#include "iokit/io_power_sources.h"

#include <gtest/gtest.h>

#include "cf/cf_array.h"
#include "cf/cf_dictionary.h"
#include "cf/cf_number.h"
#include "cf/cf_string.h"
#include "clock/clock.h"
#include "testing/test_machine.h"

namespace plat {
namespace {

// Walks a table of battery facts in which presence, power source and minutes together decide the
// estimate. Mains wins over a stated 30 minutes, but an unreadable member wins over mains: a
// charge of 140 percent on AC power gives unknown, not unlimited. Minutes become seconds, so 95
// gives 5700, and 0 is a real estimate that must stay apart from a missing one.
TEST(PowerSources, EstimateFollowsTheBattery) {
    struct Case {
        const char* members;
        CFTimeInterval estimate;
    };
    const Case cases[] = {
        {"", kIOPSTimeRemainingUnlimited},  // no battery: a desktop on mains
        {R"("battery": {"present": true, "power_source": "AC Power"})",
         kIOPSTimeRemainingUnlimited},
        {R"("battery": {"present": true, "power_source": "AC Power", "minutes_remaining": 30})",
         kIOPSTimeRemainingUnlimited},
        {R"("battery": {"present": true, "power_source": "Battery Power"})",
         kIOPSTimeRemainingUnknown},
        {R"("battery": {"present": true, "power_source": "Battery Power",
                        "minutes_remaining": null})",
         kIOPSTimeRemainingUnknown},
        {R"("battery": {"present": true, "power_source": "Battery Power",
                        "minutes_remaining": 95})",
         95 * 60.0},
        {R"("battery": {"present": true, "power_source": "Battery Power",
                        "minutes_remaining": 0})",
         0.0},
        // A battery that is not there powers nothing.
        {R"("battery": {"present": false, "power_source": "Battery Power"})",
         kIOPSTimeRemainingUnlimited},
        // Facts that cannot be read leave the estimate open, never mains.
        {R"("battery": {"present": true, "power_source": "Battery Power",
                        "minutes_remaining": -5})",
         kIOPSTimeRemainingUnknown},
        {R"("battery": {"present": true, "power_source": "AC Power",
                        "minutes_remaining": "soon"})",
         kIOPSTimeRemainingUnknown},
        {R"("battery": {"present": true, "power_source": "AC Power", "charge_percent": 140})",
         kIOPSTimeRemainingUnknown},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.members);
        // The machine is built anew for each row, so a row is judged by its own facts alone.
        testing::TestMachine machine(c.members);
        EXPECT_EQ(IOPSGetTimeRemainingEstimate(), c.estimate);
    }
}

// One bad member makes the whole state unreadable: the reader fails with a message naming the
// member, and the public call gives no snapshot at all instead of a partial one.
TEST(PowerSources, BadFactsAreNamed) {
    testing::TestMachine machine(
        R"("battery": {"present": true, "power_source": "Battery Power", "minutes_remaining": -1})");
    std::string error;
    EXPECT_FALSE(iokit::ReadPowerSourceState(&error));
    EXPECT_NE(error.find("minutes_remaining"), std::string::npos) << error;
    EXPECT_EQ(IOPSCopyPowerSourcesInfo(), nullptr);
}

std::string Text(CFTypeRef value) {
    auto s = static_cast<CFStringRef>(value);
    const char* p = s ? CFStringGetCStringPtr(s, kCFStringEncodingUTF8) : nullptr;
    return p ? p : "";
}

// Looks a key up and gives -1000 when it is absent, a number no expectation here uses, so a
// missing entry cannot pass as a real value. The lookup returns a borrowed reference, so only the
// key is released.
int Number(CFDictionaryRef dict, const char* key) {
    CFStringRef k = CFStringCreateWithCString(nullptr, key, kCFStringEncodingUTF8);
    auto n = static_cast<CFNumberRef>(CFDictionaryGetValue(dict, k));
    CFRelease(k);
    int value = -1000;
    if (n) {
        CFNumberGetValue(n, kCFNumberIntType, &value);
    }
    return value;
}

// The result is borrowed from the dictionary and must not be released or used after the snapshot
// that owns it is gone.
CFTypeRef Value(CFDictionaryRef dict, const char* key) {
    CFStringRef k = CFStringCreateWithCString(nullptr, key, kCFStringEncodingUTF8);
    CFTypeRef v = CFDictionaryGetValue(dict, k);
    CFRelease(k);
    return v;
}

TEST(PowerSources, DescriptionsOfTheBattery) {
    testing::TestMachine machine(
        R"("battery": {"present": true, "power_source": "Battery Power", "charge_percent": 41,
                       "charging": false, "minutes_remaining": 95})");
    CFTypeRef blob = IOPSCopyPowerSourcesInfo();
    ASSERT_NE(blob, nullptr);
    EXPECT_EQ(Text(IOPSGetProvidingPowerSourceType(blob)), "Battery Power");
    CFArrayRef list = IOPSCopyPowerSourcesList(blob);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(CFArrayGetCount(list), 1);
    // The list is a copy and is released below, while the description comes from a Get call and
    // belongs to the snapshot.
    CFDictionaryRef ps = IOPSGetPowerSourceDescription(blob, CFArrayGetValueAtIndex(list, 0));
    ASSERT_NE(ps, nullptr);
    EXPECT_EQ(Text(Value(ps, kIOPSPowerSourceStateKey)), "Battery Power");
    EXPECT_EQ(Text(Value(ps, kIOPSTypeKey)), "InternalBattery");
    EXPECT_EQ(Number(ps, kIOPSCurrentCapacityKey), 41);
    EXPECT_EQ(Number(ps, kIOPSMaxCapacityKey), 100);
    EXPECT_EQ(Number(ps, kIOPSTimeToEmptyKey), 95);
    // Comparing pointers is enough, because the CF booleans are single shared objects.
    EXPECT_EQ(Value(ps, kIOPSIsChargingKey), kCFBooleanFalse);
    // A value of another snapshot has no description in this one.
    EXPECT_EQ(IOPSGetPowerSourceDescription(blob, blob), nullptr);
    CFRelease(list);
    CFRelease(blob);

    // Rewriting the facts without a battery models a desktop. A machine with no battery still has
    // a snapshot: it reports mains and an empty list, not null.
    machine.WriteSystem(0, "disk0s2", "");
    blob = IOPSCopyPowerSourcesInfo();
    ASSERT_NE(blob, nullptr);
    EXPECT_EQ(Text(IOPSGetProvidingPowerSourceType(blob)), "AC Power");
    list = IOPSCopyPowerSourcesList(blob);
    EXPECT_EQ(CFArrayGetCount(list), 0);
    CFRelease(list);
    CFRelease(blob);
}

void Count(void* context) {
    ++*static_cast<int*>(context);
}

constexpr const char* kMains = R"("battery": {"present": true, "power_source": "AC Power"})";
constexpr const char* kBattery = R"("battery": {"present": true, "power_source": "Battery Power"})";

// Follows one source through its life: created, scheduled, removed and invalidated. The counter is
// cumulative, so each expected total depends on the steps before it.
TEST(PowerSources, ChangesAreAnnouncedOnTheRunLoop) {
    testing::TestMachine machine(kMains);
    clock::ScopedFakeClock fake;
    int calls = 0;
    EXPECT_EQ(IOPSNotificationCreateRunLoopSource(nullptr, &calls), nullptr);
    CFRunLoopSourceRef source = IOPSNotificationCreateRunLoopSource(&Count, &calls);
    ASSERT_NE(source, nullptr);

    // Not scheduled: a change waits for a run loop that serves it.
    machine.WriteSystem(0, "disk0s2", kBattery);
    // The mode holds no source yet, so the run finishes at once instead of lasting 5 seconds.
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 5, false), kCFRunLoopRunFinished);
    EXPECT_EQ(calls, 0);

    // The change written before scheduling is not lost: the first run after adding the source
    // reports it, once.
    CFRunLoopAddSource(CFRunLoopGetCurrent(), source, kCFRunLoopDefaultMode);
    CFRunLoopRunInMode(kCFRunLoopDefaultMode, 3, false);
    EXPECT_EQ(calls, 1);
    // Unchanged facts call nothing.
    CFRunLoopRunInMode(kCFRunLoopDefaultMode, 10, false);
    EXPECT_EQ(calls, 1);
    // The estimate appearing is a change too.
    machine.WriteSystem(0, "disk0s2",
                        R"("battery": {"present": true, "power_source": "Battery Power",
                                       "minutes_remaining": 20})");
    // The power source stays the same here; only the estimate moves, from unknown to 20 minutes.
    CFRunLoopRunInMode(kCFRunLoopDefaultMode, 3, false);
    EXPECT_EQ(calls, 2);
    machine.WriteSystem(0, "disk0s2", kMains);
    CFRunLoopRunInMode(kCFRunLoopDefaultMode, 3, false);
    EXPECT_EQ(calls, 3);

    // Another mode is not served.
    machine.WriteSystem(0, "disk0s2", kBattery);
    EXPECT_EQ(CFRunLoopRunInMode(CFSTR("private"), 3, false), kCFRunLoopRunFinished);
    EXPECT_EQ(calls, 3);
    // The battery facts written above are still unreported, so the unchanged count shows that
    // removal stops even a pending change.
    CFRunLoopRemoveSource(CFRunLoopGetCurrent(), source, kCFRunLoopDefaultMode);
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 3, false), kCFRunLoopRunFinished);
    EXPECT_EQ(calls, 3);

    // Invalidated, it calls nothing more, wherever it is added.
    EXPECT_TRUE(CFRunLoopSourceIsValid(source));
    CFRunLoopSourceInvalidate(source);
    EXPECT_FALSE(CFRunLoopSourceIsValid(source));
    CFRunLoopAddSource(CFRunLoopGetCurrent(), source, kCFRunLoopDefaultMode);
    machine.WriteSystem(0, "disk0s2", kMains);
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 3, false), kCFRunLoopRunFinished);
    EXPECT_EQ(calls, 3);
    CFRelease(source);
}

// Releasing the creator's reference ends the source although it was added to the run loop, so the
// mode counts as empty and the change is not announced.
TEST(PowerSources, AReleasedSourceCallsNothing) {
    testing::TestMachine machine(kMains);
    clock::ScopedFakeClock fake;
    int calls = 0;
    CFRunLoopSourceRef source = IOPSNotificationCreateRunLoopSource(&Count, &calls);
    CFRunLoopAddSource(CFRunLoopGetCurrent(), source, kCFRunLoopDefaultMode);
    CFRelease(source);
    machine.WriteSystem(0, "disk0s2", kBattery);
    EXPECT_EQ(CFRunLoopRunInMode(kCFRunLoopDefaultMode, 3, false), kCFRunLoopRunFinished);
    EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace plat
