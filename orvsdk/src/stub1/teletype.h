// One line of running text for the current operation's progress (nowhere
// when none runs): a catalogue message formatted with its arguments, or a
// format of the caller's. Lines are cut at 255 bytes.
#pragma once

#include <cstdint>

uint32_t CStub1Teletype(int carriageReturn, uint32_t messageId, ...);
uint32_t CStub1Teletype(int carriageReturn, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
