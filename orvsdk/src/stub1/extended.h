// The MBR extended partition: an entry of the disk's primary list and the
// container of the logical partitions and free blocks inside it.
#pragma once

#include "part.h"

class CExtendedPartition : public CPartition {
public:
    CExtendedPartition() : CPartition(kObjExtended) {}
    ~CExtendedPartition() override { DeleteAllEntries(); }

    // This partition and its logical list become copies of `source`'s.
    virtual uint32_t CreateCopyExtended(CDisk* disk, CExtendedPartition* source);
    // Rebuilds the free blocks of the logical list; the chain of boot
    // records builds them, until then the list is kept as it is.
    virtual uint32_t CorrectPartitionsList() { return 0; }
    // Points every logical entry back to the disk and to this partition.
    virtual void AllignLogicalList();
    // Used entries of the logical list.
    uint32_t GetNotFreePartitionsNumber();
    // The entry at that position (from 0) of the logical list.
    CPartition* GetPartByNumber(unsigned int number);
};
