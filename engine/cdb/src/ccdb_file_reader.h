// A file of the local file system read block after block. The file is opened
// at its first read, stays open while it is read in order and is closed after
// its last block, so an image holds at most the file being read open.
#pragma once

#include "cdb/src/ccdb_content_reader.h"

class Ccdb_FileReader : public Ccdb_ContentReader {
public:
    static constexpr unsigned int kMaxPath = 1024;  // with the terminator

    explicit Ccdb_FileReader(const char* path);
    explicit Ccdb_FileReader(const unsigned short* path);
    ~Ccdb_FileReader() override;

    unsigned int GetInitStatus() override;
    int GetData(unsigned int block, void* buffer, _CDB_FILESYSTEM_CURRENT_DATA_INFO* info) override;
    unsigned int GetSizeInUCHARs(unsigned int* high) override;
    unsigned int GetSizeInLBs() override;
    virtual int Close();
    virtual int Open();

    bool IsOpen() const { return m_intIsOpen != 0; }

private:
    void ReadSize();

    union {
        char m__CHAR__Path[kMaxPath];
        unsigned short m__USHORT__Path[kMaxPath];
    };
    unsigned int m_ulongSizeHigh = 0;
    unsigned int m_ulongSizeLow = 0;
    unsigned int m_ulongSizeInLBs = 0;
    unsigned int m_ulongPosition = 0;  // the block the next read in order returns
    _CDB_FILE_HANDLE m_cdbFileHandleFile = {};
    int m_intIsWide = 0;
    int m_intIsOpen = 0;
};
