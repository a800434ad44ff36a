// The export mark of the engine library's C entry points.
#pragma once

#include "core/api/orvsdk_api.h"
