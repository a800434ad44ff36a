/*
 * Creates named power assertions, lists them and releases them, then checks the refusals.
 */
#include "iokit/io_power.h"

#include <gtest/gtest.h>

#include "testing/test_machine.h"

namespace plat {
namespace {

TEST(PowerAssertion, HeldUntilReleased) {
    plat::testing::TestMachine machine;
    IOPMAssertionID a = 0, b = 0;
    ASSERT_EQ(IOPMAssertionCreateWithName(kIOPMAssertionTypeNoDisplaySleep, kIOPMAssertionLevelOn,
                                          CFSTR("Orv progress"), &a),
              kIOReturnSuccess);
    ASSERT_EQ(IOPMAssertionCreateWithName(kIOPMAssertionTypeNoIdleSleep, kIOPMAssertionLevelOn,
                                          CFSTR("other"), &b),
              kIOReturnSuccess);
    EXPECT_NE(a, b);
    auto held = iokit::PowerAssertions();
    // The list keeps creation order, so the first entry is the display assertion held by a.
    ASSERT_EQ(held.size(), 2u);
    EXPECT_EQ(held[0].type, "NoDisplaySleepAssertion");
    EXPECT_EQ(held[0].name, "Orv progress");
    EXPECT_EQ(IOPMAssertionRelease(a), kIOReturnSuccess);
    // A second release of the same id is reported as not found and leaves the other assertion
    // held.
    EXPECT_EQ(IOPMAssertionRelease(a), kIOReturnNotFound);
    EXPECT_EQ(iokit::PowerAssertions().size(), 1u);

    EXPECT_EQ(IOPMAssertionCreateWithName(CFSTR("Bogus"), kIOPMAssertionLevelOn, nullptr, &a),
              kIOReturnBadArgument);
    // The request itself is valid, so the error comes from the refusal written to this file,
    // unlike the bad type above.
    machine.WriteFile("run/power.json", R"({"refuse": true})");
    EXPECT_EQ(IOPMAssertionCreateWithName(kIOPMAssertionTypeNoDisplaySleep, kIOPMAssertionLevelOn,
                                          CFSTR("x"), &a),
              kIOReturnError);
}

}  // namespace
}  // namespace plat
