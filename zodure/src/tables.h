// The four constant tables, generated from zodure/data at build time.
#pragma once

#include "zodure/message_index.h"

extern "C" {
extern const MessageRow ResMessages[];
extern const uint32_t ResMessagesSize;
extern const MessageRow ScriptErrors[];
extern const uint32_t ScriptErrorsSize;
extern const MessageRow SmartAttrNames[];
extern const uint32_t SmartAttrNamesSize;
extern const MessageRow DosMenuItems[];
extern const uint32_t DosMenuItemsSize;
}
