// What the engine entry offers over the disk layer: the surface test and the
// break request.
#pragma once

#include <cstdint>

// Reads a sector range of physical drive 128 + n with user breaks enabled:
// 0, the transfer's code (0x10091 when broken), 0x10060 for a range beyond
// the disk, 1 when the drive cannot be described.
uint32_t SurfTest(uint32_t drive, uint64_t start, uint64_t count);

// The manager's break request: raises the break flag while breaks are on.
void StubSetBreakOperation();
