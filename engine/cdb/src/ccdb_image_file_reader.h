// The data of one file of an existing image or disc: a run of blocks of a
// data reader, on which it holds one reference.
#pragma once

#include "cdb/src/ccdb_content_reader.h"

class Ccdb_BaseDataReader;

class Ccdb_ImageFileReader : public Ccdb_ContentReader {
public:
    // sizeInUCHARs may pass 4 GiB: the extents of a file of ISO 9660
    // level 3, one after another.
    Ccdb_ImageFileReader(Ccdb_BaseDataReader* reader, unsigned int firstBlock,
                         uint64_t sizeInUCHARs);
    ~Ccdb_ImageFileReader() override;

    unsigned int GetInitStatus() override;
    int GetData(unsigned int block, void* buffer, _CDB_FILESYSTEM_CURRENT_DATA_INFO* info) override;
    unsigned int GetSizeInUCHARs(unsigned int* high) override;
    unsigned int GetSizeInLBs() override;

private:
    unsigned int m_ulongSizeInLBs = 0;
    uint64_t m_sizeInUchaRs = 0;
    Ccdb_BaseDataReader* m_pCcdbBaseDataReaderReader = nullptr;
    unsigned int m_ulongFirstLba = 0;
};
