// The act catalogue: every act code the engine knows, with its text, the
// size of its record as the published interface states it, the call that
// serves it and its log name. Adding an act is adding its row.
#pragma once

#include <cstddef>
#include <cstdint>

class CStubMan;
struct _STUBACTION;

using ActServe = uint32_t (*)(CStubMan& man, int32_t code, void* record, size_t length,
                              _STUBACTION* pending);

struct ActRow {
    int32_t code;
    // The act's text as the translation catalogues hold it (leading BEL
    // characters keep equal English texts apart); null for an act without.
    const char* text;
    // The record's size, 0 where the handler checks a record the interface
    // does not state, or the act takes none.
    size_t recordSize;
    // Null: the dispatcher serves the act itself or hands it to its family.
    ActServe serve;
    // The action log's untranslated name where it is not the text.
    const char* logName = nullptr;
};

// The row of `code`, or null.
const ActRow* FindActRow(int32_t code);
