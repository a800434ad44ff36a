// Zeros of a given size: a file whose data the caller supplies elsewhere.
#pragma once

#include "cdb/src/ccdb_content_reader.h"

class Ccdb_ZeroFileReader : public Ccdb_ContentReader {
public:
    Ccdb_ZeroFileReader(unsigned int sizeLow, unsigned int sizeHigh);
    ~Ccdb_ZeroFileReader() override;

    unsigned int GetInitStatus() override;
    int GetData(unsigned int block, void* buffer, _CDB_FILESYSTEM_CURRENT_DATA_INFO* info) override;
    unsigned int GetSizeInUCHARs(unsigned int* high) override;
    unsigned int GetSizeInLBs() override;

private:
    unsigned int m_ulongSizeInLBs = 0;
    unsigned int m_ulongSizeHigh = 0;
    unsigned int m_ulongSizeLow = 0;
};
