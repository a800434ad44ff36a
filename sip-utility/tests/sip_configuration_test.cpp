#include "sip-utility/sip_configuration.h"

#include <gtest/gtest.h>

TEST(SipConfigurationTest, Placeholder) {
    SipConfiguration c;
    EXPECT_TRUE(c.canApplyChanges());
}
