// Result codes as texts, and the mapping of other libraries' codes into the
// engine's family.
#pragma once

#include <cstdint>

#include "core/api/orvsdk_api.h"

extern "C" {

// The translated text of a result code; an empty text when it has none. The
// text belongs to the message library and must not be freed.
ORVSDK_API const char* getErrorDescription(int32_t code);

// Translated names by code or index, each an empty text when there is none:
// an act, an act parameter of the XML action log, a file-system type, an
// archive kind.
ORVSDK_API const char* getActCodeComment(uint32_t code);
// The act text as written, untranslated and without its leading BEL
// characters; empty for a code without one.
const char* GetActCodeTextNonLocalized(uint32_t code);
ORVSDK_API const char* getActParamComment(uint32_t id);
ORVSDK_API const char* getFTypeName(uint32_t index);
ORVSDK_API const char* getArchiveTypeName(uint32_t index);
}

// Replaces the engine text of a code that has a row of its own by a copy of
// `text`; other codes are ignored. Not to be called while another thread
// looks texts up.
void setErrorDescription(int32_t code, const char* text);
// The untranslated common text of a code 0xC0000 + n, or an empty text.
const char* GetCommonErrorDescriptionNonLocalized(uint32_t code);

// A file-system library code as an engine code; 0 stays 0. Codes of no
// known family are operating-system error numbers.
uint32_t MapVozError(int32_t code);

bool IsVssKnownError(uint32_t code);
uint32_t MapVssError(uint32_t code);
// The engine's snapshot-service codes.
bool IsVssError(uint32_t code);
// The hot-backup service codes.
bool IsHbError(uint32_t code);
