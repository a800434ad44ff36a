// The data of one file of an existing image or disc: a run of blocks of a
// data reader, on which it holds one reference.
#pragma once

#include "cdb/src/ccdb_content_reader.h"

class Ccdb_BaseDataReader;

class Ccdb_ImageFileReader : public Ccdb_ContentReader {
public:
    Ccdb_ImageFileReader(Ccdb_BaseDataReader* reader, unsigned int firstBlock,
                         unsigned int sizeInUCHARs);
    ~Ccdb_ImageFileReader() override;

    unsigned int GetInitStatus() override;
    int GetData(unsigned int block, void* buffer, _CDB_FILESYSTEM_CURRENT_DATA_INFO* info) override;
    unsigned int GetSizeInUCHARs(unsigned int* high) override;
    unsigned int GetSizeInLBs() override;

private:
    unsigned int m_ulongSizeInLBs = 0;
    unsigned int m_ulongSizeInUchaRs = 0;
    Ccdb_BaseDataReader* m_pCcdbBaseDataReaderReader = nullptr;
    unsigned int m_ulongFirstLba = 0;
};
