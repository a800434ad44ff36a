// Another node's reader seen through a second node; it never owns or
// destroys its target.
#pragma once

#include "cdb/src/ccdb_content_reader.h"

class Ccdb_VirtualFileReader : public Ccdb_ContentReader {
public:
    // A null target leaves init status 22.
    explicit Ccdb_VirtualFileReader(Ccdb_ContentReader* target);
    ~Ccdb_VirtualFileReader() override;

    unsigned int GetInitStatus() override;
    int GetData(unsigned int block, void* buffer, _CDB_FILESYSTEM_CURRENT_DATA_INFO* info) override;
    unsigned int GetSizeInUCHARs(unsigned int* high) override;
    unsigned int GetSizeInLBs() override;

private:
    Ccdb_ContentReader* m_pCcdbContentReaderTarget = nullptr;
};
