// Nested suspension of user breaks while something must not be left half
// done (an offline registry hive open for writing). The first guard in
// suspends breaks, the last guard out restores what was in force.
#pragma once

#include <cstdint>

// The block layer's break-enable switch is reached through
// g_diskLayerHooks.setBreakEnable (it returns the previous value; 255
// suspends breaks); without it the guards change nothing.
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
