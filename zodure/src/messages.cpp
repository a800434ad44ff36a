// Message lookup by id over the constant tables.
#include <cstdint>

#include "tables.h"
#include "zodure/zodure.h"

namespace {

bool isMenuMarker(const char* text) {
    const auto v = reinterpret_cast<uintptr_t>(text);
    return v == 0 || v == 1 || v == 2;
}

const char* lookup(const MessageRow* table, uint32_t count, int32_t id) {
    return getTranslationForStaticString(
        GetMessageByIndexNonLocalized(table, count, static_cast<uint32_t>(id), 1));
}

}  // namespace

extern "C" {

const char* getMessage(int32_t id) {
    return lookup(ResMessages, ResMessagesSize, id);
}

const char* getScriptError(int32_t id) {
    return lookup(ScriptErrors, ScriptErrorsSize, id);
}

const char* getSmartAttrName(int32_t id) {
    return lookup(SmartAttrNames, SmartAttrNamesSize, id);
}

// Menu indexes are not bounds-tested against the caller, but an index past
// the table is answered with null (the end-of-table marker) rather than a
// read beyond it.
const char* getDosMenuItemText(uint32_t index) {
    if (index >= DosMenuItemsSize) {
        return nullptr;
    }
    const char* text = DosMenuItems[index].text;
    return isMenuMarker(text) ? text : getTranslationForStaticString(text);
}

int32_t getDosMenuItemID(uint32_t index) {
    return index < DosMenuItemsSize ? DosMenuItems[index].id : 0;
}

uint32_t getDosMenuItemByID(int32_t id) {
    for (uint32_t i = 0; i < DosMenuItemsSize && DosMenuItems[i].text != nullptr; ++i) {
        if (DosMenuItems[i].id == id) {
            return i;
        }
    }
    return 0xFFFFFFFFu;
}

}  // extern "C"
