#include "simmac/privacy.h"

#include <gtest/gtest.h>

#include "simmac/machine_root.h"
#include "testing/test_machine.h"

namespace plat::simmac {
namespace {

TEST(Privacy, DeniedPlacesCoverWhatLiesBelowThemOnly) {
    plat::testing::TestMachine mac;
    const std::string tcc = "/Library/Application Support/com.apple.TCC";
    EXPECT_FALSE(PrivacyDenies(HostPath(tcc))) << "nothing is denied without a list";
    mac.WriteSystem(0, "disk0s2", R"("privacy": {"denied": [")" + tcc + R"(/"]})");
    EXPECT_TRUE(PrivacyDenies(HostPath(tcc)));
    EXPECT_TRUE(PrivacyDenies(HostPath(tcc + "/TCC.db")));
    EXPECT_FALSE(PrivacyDenies(HostPath(tcc + "2")));
    EXPECT_FALSE(PrivacyDenies(HostPath("/Library")));
    EXPECT_FALSE(PrivacyDenies(tcc)) << "a host path outside the machine";
}

}  // namespace
}  // namespace plat::simmac
