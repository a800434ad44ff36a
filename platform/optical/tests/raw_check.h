// The raw block checks live with the other test kits.
#pragma once

#include "testing/raw_check.h"
