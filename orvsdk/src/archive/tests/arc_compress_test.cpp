// The archive's stream codings.
#include "archive/arc_compress.h"

#include <gtest/gtest.h>
