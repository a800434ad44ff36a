// Process-wide settings of the archive container's file access.
#pragma once

#include <cstdint>

// 1 while every part file of an archive is created or opened with the
// padding access bit (kNaPadToUnit), else 0.
extern uint8_t HDarcAccessFlags;

// Switches the no-buffering mode on for a non-zero value, off for 0.
void naSetNoBufferingMode(uint32_t value);
// 0 or 1.
uint32_t naGetNoBufferingMode();
