// A partition, volume or free block of a basic disk.
#pragma once

#include "part.h"

class CBasicVolume : public CPartition {
public:
    CBasicVolume() : CPartition(kObjBasicVolume) {}
};
