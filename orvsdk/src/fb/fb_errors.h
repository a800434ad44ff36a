// The texts of the file-level backup's result codes. The rows are the
// family-0x20 rows of the engine's result-code table.
#pragma once

#include <cstdint>

#include "fb/fb_types.h"
#include "zodure/message_index.h"

namespace FB {

// Sorted by code, closed by the row {-1, ""}.
extern const MessageRow* const FBErrors;
// Rows including the closing one.
extern const uint32_t FBErrorsNumber;

// The translated text of `code`, or the message "Description not found"
// when it has none; true when `text` is non-empty afterwards (it keeps
// what it held when neither gives a text).
bool GetFBErrorDescription(uint32_t code, String& text);

// "0x%X (text)" for the tool and the logs.
String FBErrorText(uint32_t code);

}  // namespace FB
