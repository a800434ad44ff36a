// The MBR extended partition: an entry of the disk's primary list and the
// container of the logical partitions and free blocks inside it.
#pragma once

#include "part.h"

class CExtendedPartition : public CPartition {
public:
    CExtendedPartition() : CPartition(kObjExtended) {}
    ~CExtendedPartition() override { DeleteAllEntries(); }
};
