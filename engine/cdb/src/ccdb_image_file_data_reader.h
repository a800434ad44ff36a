// An image file of 2048-byte blocks from block 0, taken as one data track.
#pragma once

#include "cdb/src/ccdb_base_data_reader.h"
#include "cdb/src/ccdb_file_reader.h"

class Ccdb_ImageFileDataReader : public Ccdb_BaseDataReader {
public:
    explicit Ccdb_ImageFileDataReader(const char* path);
    ~Ccdb_ImageFileDataReader() override;

    unsigned int GetInitStatus() override;
    int GetData(unsigned int block, void* buffer, _CDB_FILESYSTEM_CURRENT_DATA_INFO* info) override;
    unsigned int GetTrackSizeInLBs(unsigned int track) override;
    unsigned int GetTrackFirstLBA(unsigned int track) override;
    int IsDataTrack(unsigned int track) override;
    int GetTrackCount(unsigned int* count) override;

private:
    Ccdb_FileReader m_ccdbFileReaderFile;
};
