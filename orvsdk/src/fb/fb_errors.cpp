/*
 * Turns a result code into readable text by looking it up in a static table and translating the
 * row it finds, with a catalogue message standing in when that gives nothing.
 */
#include "fb/fb_errors.h"

#include "zodure/zodure.h"

namespace {

// The engine's result-code tables; only the file-backup family is used here.
#include "core/result_texts.inc"

// The message "Description not found".
constexpr int32_t kMsgNoDescription = 419;

}  // namespace

namespace FB {

const MessageRow* const FBErrors = kFBErrors;
const uint32_t FBErrorsNumber = uint32_t(sizeof kFBErrors / sizeof kFBErrors[0]);

bool GetFBErrorDescription(uint32_t code, String& text) {
    const char* row = GetMessageByIndexNonLocalized(FBErrors, FBErrorsNumber, code, 1);
    if (row && *row) {
        const char* translated = getTranslationForStaticString(row);
        if (translated && *translated) {
            text = translated;
        }
    }
    if (text.empty()) {
        const char* fallback = getMessage(kMsgNoDescription);
        if (fallback && *fallback) {
            text = fallback;
        }
    }
    return !text.empty();
}

// The lookup's result is not checked: when no text is found, the code is still printed, followed
// by empty parentheses.
String FBErrorText(uint32_t code) {
    String text;
    GetFBErrorDescription(code, text);
    return String::format("0x%X (%s)", code, text.c_str());
}

}  // namespace FB
