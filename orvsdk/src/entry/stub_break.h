// Cancellation: the break function a caller gets at the start of a run, and
// the polls of long operations. Both polls take a pending break request:
// the synchronous one asks question 3 at once and stops on a "yes"; the
// asynchronous one only tells the caller, who confirms later with
// BreakOperation (0). Either returns 1 once the operation is to stop.
#pragma once

#include <cstdint>

// 1: a cancel request (honoured while the act may be cancelled); 0: the
// operation stops at once.
uint32_t BreakOperation(int confirmed);
uint8_t SyncCheckBreak();
uint8_t AsyncCheckBreak();

class IBreakPoll;

// The engine's break poll of the layers it hands the disk model: the
// synchronous check, the break function above and the disk layer's flags.
IBreakPoll& EngineBreakPoll();
