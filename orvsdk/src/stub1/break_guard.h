// Nested suspension of user breaks while something must not be left half
// done (an offline registry hive open for writing). The first guard in
// suspends breaks, the last guard out restores what was in force.
#pragma once

#include <cstdint>

// The block layer's break-enable switch (it returns the previous value;
// 255 suspends breaks). The block layer sits above this library, so the
// engine start installs it; without it the guards change nothing.
using SetBrkEnableProc = uint8_t (*)(uint8_t value);
extern SetBrkEnableProc g_pfnSetBrkEnableValue;

inline constexpr uint8_t kBrkSuspended = 255;

class BreakGuard {
public:
    BreakGuard();
    ~BreakGuard();
    BreakGuard(const BreakGuard&) = delete;
    BreakGuard& operator=(const BreakGuard&) = delete;

    // Guards alive now.
    static uint32_t Depth();
};
