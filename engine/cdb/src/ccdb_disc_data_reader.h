// Block access to the disc in a drive of the core, track by track from the
// disc's table of contents, read once at construction.
#pragma once

#include "cdb/src/ccdb_base_data_reader.h"
#include "cdb/src/cdb.h"

class Ccdb_DiscDataReader : public Ccdb_BaseDataReader {
public:
    // Drives count from 1.
    explicit Ccdb_DiscDataReader(unsigned char drive);
    ~Ccdb_DiscDataReader() override;

    unsigned int GetInitStatus() override;
    // One 2048-byte block at an absolute address; the information record is
    // not filled.
    int GetData(unsigned int block, void* buffer, _CDB_FILESYSTEM_CURRENT_DATA_INFO* info) override;
    unsigned int GetTrackSizeInLBs(unsigned int track) override;
    unsigned int GetTrackFirstLBA(unsigned int track) override;
    int IsDataTrack(unsigned int track) override;
    int GetTrackCount(unsigned int* count) override;

private:
    // The entry of a track, null (logged) when out of range or not usable.
    const _CDB_TOC_ENTRY* Track(unsigned int track);

    _CDB_TOC_INFO m_cdbTocInfoToc = {};
    unsigned char m_ucharDrive = 0;
};
