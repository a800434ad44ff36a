// Process-wide settings of the archive container's file access, the session
// identifier and small utilities of the archive library.
#pragma once

#include <cstdint>

#include "orv/acts.h"

// 1 while every part file of an archive is created or opened with the
// padding access bit (kNaPadToUnit), else 0.
extern uint8_t HDarcAccessFlags;

// The library's version, equal to the version of the headers it writes.
inline constexpr uint32_t kNaLibVersion = 0x30001;

// Switches the no-buffering mode on for a non-zero value, off for 0.
void naSetNoBufferingMode(uint32_t value);
// 0 or 1.
uint32_t naGetNoBufferingMode();

// A new archive identifier: the first 8 bytes of a random UUID (never 0).
// Returns 1; 0 for a null out.
uint32_t naGetNewGUID(ARCHIV_GUID* out);

// Copies the identifier into the process-wide session value; null clears
// the session.
void naSetSessionGuid(const ARCHIV_GUID* guid);
// The session value, or null while no session is set.
const ARCHIV_GUID* naGetSessionGuid();

void naSleep(uint32_t milliseconds);
// Stores kNaLibVersion; 0.
uint32_t naGetLibVer(uint32_t* version);
// An archive holds one disk.
uint32_t naGetDisksCount();
// The English text of an archive code, or an empty text (never null).
const char* naGetErrorDescriptionNonLocalized(uint32_t code);
