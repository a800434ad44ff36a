#include <gtest/gtest.h>

#include "vozd/src/exfat/tests/exfat_test_util.h"
