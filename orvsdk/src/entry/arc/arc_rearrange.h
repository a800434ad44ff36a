// The size prediction of a rearranged archive by the compression ratio of
// its new level.
#pragma once

#include <cstdint>

// The share of the archived bytes a level keeps (levels above 10 count as
// 10).
double RearrangeFactor(uint32_t level);
// The predicted bytes of `sectors` sectors at that level, with the room
// every archive takes for its header and last block.
uint64_t RearrangeEstimateBytes(uint64_t sectors, uint32_t sectorSize, uint32_t level);
