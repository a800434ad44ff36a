#include <gtest/gtest.h>

#include "vozd/src/fat/tests/fat_test_util.h"
