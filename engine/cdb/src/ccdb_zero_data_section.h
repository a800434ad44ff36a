// A run of zero blocks of a fixed size: the system area of an ISO 9660 image.
#pragma once

#include "cdb/src/ccdb_base_data_section.h"

class Ccdb_ZeroDataSection : public Ccdb_BaseDataSection {
public:
    Ccdb_ZeroDataSection(Ccdb_BaseFileSystem* owner, unsigned int sizeInLBs);
    ~Ccdb_ZeroDataSection() override;

    int GetData(unsigned int block, void* buffer, _CDB_FILESYSTEM_CURRENT_DATA_INFO* info) override;
};
