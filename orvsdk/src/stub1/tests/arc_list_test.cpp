#include <gtest/gtest.h>

#include "stub1/arc/arc.h"
