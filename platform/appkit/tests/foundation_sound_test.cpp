/*
 * Checks that system sounds are found by exact name only and that playing them, like beeping, is
 * logged in order.
 */
#include "appkit/ns_sound.h"

#include <gtest/gtest.h>

#include "testing/test_machine.h"

namespace plat {
namespace {

TEST(Sound, SystemSoundsAreRecordedWhenPlayed) {
    testing::TestMachine mac;
    NSSound* basso = NSSound::soundNamed("Basso");
    ASSERT_NE(basso, nullptr);
    // Asking again gives the same object, not a new one.
    EXPECT_EQ(NSSound::soundNamed("Basso"), basso);
    EXPECT_EQ(basso->name(), "Basso");
    // Names are the system's, exactly.
    EXPECT_EQ(NSSound::soundNamed("basso"), nullptr);
    // A name is not followed as a path.
    EXPECT_EQ(NSSound::soundNamed("../Basso"), nullptr);
    EXPECT_EQ(NSSound::soundNamed(""), nullptr);

    // Looking sounds up records nothing; only playing does.
    EXPECT_TRUE(NSSound::recordedSounds().empty());
    EXPECT_TRUE(basso->play());
    NSBeep();
    EXPECT_TRUE(NSSound::soundNamed("Glass")->play());
    EXPECT_EQ(NSSound::recordedSounds(),
              (std::vector<std::string>{"play Basso", "beep", "play Glass"}));
}

}  // namespace
}  // namespace plat
