// The translated names of the model's tables by index: a file-system type,
// an archive kind; each an empty text when there is none.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/api/orvsdk_api.h"

extern "C" {
ORVSDK_API const char* getFTypeName(uint32_t index);
ORVSDK_API const char* getArchiveTypeName(uint32_t index);
}

struct MessageRow;

// The translated text of a message table's row by its code; "" for none.
const char* TranslatedRow(const MessageRow* table, size_t count, uint32_t code);
