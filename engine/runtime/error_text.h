// Result codes as texts, and the mapping of other libraries' codes into the
// engine's family.
#pragma once

#include <cstdint>

#include "core/api/orvsdk_api.h"

extern "C" {

// The translated text of a result code; an empty text when it has none. The
// text belongs to the message library and must not be freed.
ORVSDK_API const char* getErrorDescription(int32_t code);
}

// Replaces the engine text of a code that has a row of its own by a copy of
// `text`; other codes are ignored. Not to be called while another thread
// looks texts up.
void setErrorDescription(int32_t code, const char* text);
// The untranslated common text of a code 0xC0000 + n, or an empty text.
const char* GetCommonErrorDescriptionNonLocalized(uint32_t code);

// The untranslated text of an archive container code (0x2xxxx) from the
// container's own table, or an empty text for any other code.
const char* GetArchiveErrorDescriptionNonLocalized(uint32_t code);

// A file-system library code as an engine code; 0 stays 0. Codes of no
// known family are operating-system error numbers.
uint32_t MapVozError(int32_t code);
// An operating-system error number as an engine code; numbers without an
// engine code stay as they are.
uint32_t STUB_MapUnixError(uint32_t error);

bool IsVssKnownError(uint32_t code);
uint32_t MapVssError(uint32_t code);
// The engine's snapshot-service codes.
bool IsVssError(uint32_t code);
// The hot-backup service codes.
bool IsHbError(uint32_t code);
