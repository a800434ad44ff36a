// The check of a disk's layout across its partition tables.
#include "disk.h"

// No checker of disagreeing tables is part of this engine: nothing is
// found, so nothing is repaired.
uint32_t CDisk::CheckLayout(int) {
    return 0;
}
