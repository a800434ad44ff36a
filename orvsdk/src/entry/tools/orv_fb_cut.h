// The power cut of orv_fb: after the N-th change to a file the process ends
// at once, before the next change reaches the disk.
#pragma once

#include <cstdint>

namespace orvfb {

// The exit status of a cut run (that of the simulated machine's cut).
inline constexpr int kCutExitStatus = 86;

// Arms the cut after `changes` changes (0 disarms it).
void ArmCut(uint64_t changes);
// Changes made since the process started.
uint64_t ChangeCount();

}  // namespace orvfb
