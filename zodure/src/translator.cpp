// Placeholder until the translation API lands: untranslated texts.
#include "zodure/zodure.h"
extern "C" {
int32_t LoadTranslator(const char*) { return 0; }
int32_t LoadTranslatorEx(const char*, const char*) { return 0; }
int32_t UnLoadTranslator(void) { return 0; }
const char* getTranslationForStaticString(const char* text) { return text; }
const char* getTranslation(const char* text) { return text; }
int32_t LoadCustomStrings(const char*) { return 0; }
int32_t UnLoadCustomStrings(void) { return 0; }
const char* getResLang(void) { return "en"; }
}
