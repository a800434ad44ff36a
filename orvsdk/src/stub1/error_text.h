// Result codes as texts, and the mapping of other libraries' codes into the
// engine's family.
#pragma once

#include <cstdint>

extern "C" {

// The translated text of a result code; an empty text when it has none. The
// text belongs to the message library and must not be freed.
const char* getErrorDescription(int32_t code);

// The translated display name of a file-system type code; empty when none.
const char* getFTypeName(uint32_t index);
}

// A file-system library code as an engine code; 0 stays 0. Codes of no
// known family are operating-system error numbers.
uint32_t MapVozError(int32_t code);

bool IsVssKnownError(uint32_t code);
uint32_t MapVssError(uint32_t code);
