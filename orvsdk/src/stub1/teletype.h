// One line of the message catalogue, formatted with its arguments, to the
// running operation's progress (nowhere when none runs).
#pragma once

#include <cstdint>

uint32_t CStub1Teletype(uint32_t first, int32_t messageId, ...);
