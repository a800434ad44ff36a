// Process-wide settings of the archive container's file access.
#pragma once

#include <cstdint>

#include "orv/acts.h"

// 1 while every part file of an archive is created or opened with the
// padding access bit (kNaPadToUnit), else 0.
extern uint8_t HDarcAccessFlags;

// Switches the no-buffering mode on for a non-zero value, off for 0.
void naSetNoBufferingMode(uint32_t value);
// 0 or 1.
uint32_t naGetNoBufferingMode();

// A new archive identifier: the first 8 bytes of a random UUID (never 0).
// Returns 1; 0 when the system gives no random bytes (*out is then 0).
uint32_t naGetNewGUID(ARCHIV_GUID* out);
