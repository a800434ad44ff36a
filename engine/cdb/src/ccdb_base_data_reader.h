// Block access to a track-structured source (an image file, a disc) for the
// import of an existing tree. Reference counted: the count starts at 1 and
// the last Release destroys the reader.
#pragma once

#include "cdb/src/ccdb_base.h"
#include "cdb/src/ccdb_image_types.h"

class Ccdb_BaseDataReader : public Ccdb_Base {
public:
    Ccdb_BaseDataReader() = default;
    ~Ccdb_BaseDataReader() override;

    unsigned int GetInitStatus() override;
    // Block numbers are absolute; tracks count from 1.
    virtual int GetData(unsigned int block, void* buffer, _CDB_FILESYSTEM_CURRENT_DATA_INFO* info);
    virtual unsigned int GetTrackSizeInLBs(unsigned int track);
    virtual unsigned int GetTrackFirstLBA(unsigned int track);
    virtual int IsDataTrack(unsigned int track);
    virtual int GetTrackCount(unsigned int* count);

    // Both return the new count.
    unsigned int AddRef();
    unsigned int Release();

private:
    unsigned int m_ulongRefCount = 1;
};
