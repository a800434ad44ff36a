#include <gtest/gtest.h>
#include "zodure/zodure.h"
TEST(Messages, Placeholder) { EXPECT_STREQ(getMessage(55), ""); }
