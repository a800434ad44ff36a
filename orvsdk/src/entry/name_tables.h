// The translated names of the engine's tables by code or index.
#pragma once

#include <cstdint>

#include "core/api/orvsdk_api.h"
#include "stub1/type_names.h"

extern "C" {

// Each an empty text when there is none: an act, an act parameter of the
// XML action log.
ORVSDK_API const char* getActCodeComment(uint32_t code);
// The act text as written, untranslated and without its leading BEL
// characters; empty for a code without one.
const char* GetActCodeTextNonLocalized(uint32_t code);
ORVSDK_API const char* getActParamComment(uint32_t id);
}
