/* Rows of the constant message tables and their lookup by id. The message
 * library and the engine each carry this lookup. C-compatible: the tables
 * themselves are generated C sources. */
#ifndef ZODURE_MESSAGE_INDEX_H
#define ZODURE_MESSAGE_INDEX_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct MessageRow {
    int32_t id;
    const char* text;
} MessageRow;

#ifdef __cplusplus
}

/* The row's text for id, or the terminator's (id -1) text when the table
 * lacks it. count includes the terminator row. */
const char* GetMessageByIndexNonLocalized(const MessageRow* table, uint32_t count, uint32_t id,
                                          int sorted);
#endif

#endif
