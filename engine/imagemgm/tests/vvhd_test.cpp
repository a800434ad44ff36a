#include <gtest/gtest.h>
TEST(Vvhd, Placeholder) {}
