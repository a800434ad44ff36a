// Notification texts, recipients and the message back-end.
#include "entry/stub1man.h"

uint32_t CStubMan::ZUV_GetOperDesc(char** text, int32_t, const void*) {
    if (text != nullptr) {
        *text = nullptr;
    }
    return 0;
}
