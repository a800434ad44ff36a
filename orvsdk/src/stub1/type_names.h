// The translated names of the model's tables by index: a file-system type,
// an archive kind; each an empty text when there is none.
#pragma once

#include <cstdint>

#include "core/api/orvsdk_api.h"

extern "C" {
ORVSDK_API const char* getFTypeName(uint32_t index);
ORVSDK_API const char* getArchiveTypeName(uint32_t index);
}
