// The data source of one file node of an image, in 2048-byte blocks counted
// from the start of the file.
#pragma once

#include "cdb/src/ccdb_base.h"
#include "cdb/src/ccdb_image_types.h"

class Ccdb_ContentReader : public Ccdb_Base {
public:
    Ccdb_ContentReader() = default;
    ~Ccdb_ContentReader() override;

    unsigned int GetInitStatus() override;
    // Base: 0, nothing written.
    virtual int GetData(unsigned int block, void* buffer, _CDB_FILESYSTEM_CURRENT_DATA_INFO* info);
    // Returns the low 32 bits of the size in bytes; *high gets the rest.
    virtual unsigned int GetSizeInUCHARs(unsigned int* high);
    virtual unsigned int GetSizeInLBs();
};
