// A pending operation: an act that ran against a step's model in virtual
// mode, kept with the engine's own copy of its record until the step is
// applied, written to "restart.log" or closed.
#pragma once

#include <cstddef>
#include <cstdint>

struct _STUBACTION {
    int32_t actCode = 0;
    // The engine's copy of the caller's record; null without one.
    uint8_t* params = nullptr;
    uint64_t paramsLength = 0;
    // The act's result in virtual mode: only a 0 is replayed.
    uint32_t result = 0;
    _STUBACTION* prev = nullptr;
    _STUBACTION* next = nullptr;
};
