// The Windows corrections after restores from archives, in the form the
// disk model hands them over (stub1/windows_fixups.h).
#pragma once

#include <cstdint>
#include <vector>

#include "stub1/windows_fixups.h"

class CDisk;
class CPartition;

// The restored partition's Windows and the boot stores that named the
// archived partition learn its new place.
void CorrectPartitionRestore(CPartition* restored, const ArchivedPartitionPlace& archived);
// The same for each partition a whole-disk restore made again.
void CorrectDiskRestore(CDisk* disk, const std::vector<RestoredPartitionPlace>& places,
                        uint32_t archivedMbrId);
