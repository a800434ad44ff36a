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

    bool IsOpen() const { return m__INT__IsOpen != 0; }

private:
    void ReadSize();

    union {
        char m__CHAR__Path[kMaxPath];
        unsigned short m__USHORT__Path[kMaxPath];
    };
    unsigned int m__ULONG__SizeHigh = 0;
    unsigned int m__ULONG__SizeLow = 0;
    unsigned int m__ULONG__SizeInLBs = 0;
    unsigned int m__ULONG__Position = 0;  // the block the next read in order returns
    _CDB_FILE_HANDLE m__CDB_FILE_HANDLE__File = {};
    int m__INT__IsWide = 0;
    int m__INT__IsOpen = 0;
};
