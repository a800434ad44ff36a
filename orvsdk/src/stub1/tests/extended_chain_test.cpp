#include <gtest/gtest.h>
TEST(ExtendedChain, Placeholder) {}
