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

// The time span of an apply: the start of the first shown operation and the
// end of the last, in seconds since 1970 (0 until set).
struct _StubZuvObj {
    uint64_t startTime = 0;
    uint64_t endTime = 0;
};

// Act 545: a u32 switch at 0 and the log file's path from 12.
inline constexpr size_t kTruncateLogRecordSize = 268;
