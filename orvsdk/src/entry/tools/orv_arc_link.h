// orv_arc link LINK ARCHIVE [TEMPLATE]: writes a link file that stands in
// for the archive (and the template exported for it). With cutAfter not 0
// the process ends (status 99) right after that many file writes.
#pragma once

#include <cstdint>

int OrvArcLink(int argc, char** argv, uint64_t cutAfter);
