// A partition, volume or free block of a basic disk.
#pragma once

#include "part.h"

class CBasicVolume : public CPartition {
public:
    CBasicVolume() : CPartition(kObjBasicVolume) {}

    // Formats with the record's type, label and cluster size; mode is the
    // boot-code kind, p1 verify, p2 the signature, p3 the root owner from
    // the record's format extras (gid, uid).
    uint32_t Format(_PARTITION_INFO* info, uint8_t mode, int p1, int p2, int p3) override;
    // Brings the MBR type byte and the GPT type in line with the file
    // system, committing the disk when one changed.
    uint32_t CorrectPartIDByFSType() override;
    void CorrectPartMbrIDByFSType(bool* changed);
    void CorrectPartGptTypeByFSType(bool* changed);
};
