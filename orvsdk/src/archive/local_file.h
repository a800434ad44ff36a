// The local file by UTF-8 path, over the message library's file calls.
#pragma once

#include <cstdint>

#include "na_file.h"

// Implements the CNAFile interface for one local file at a time, together with folder and volume
// calls that take a path and need no open file. OpenCreateFile comes before the reads, writes,
// size and time calls, which work on the descriptor in m_fd. The destructor closes what is still
// open. CLinFile adds nothing of its own and gives the buffered wrapper a type to build on.
class CUtf8IOFile : public CNAFile {
public:
    CUtf8IOFile() = default;
    ~CUtf8IOFile() override;

    uint32_t OpenCreateFile(const char* path, uint32_t mode, uint32_t access,
                            uint32_t word) override;
    uint32_t CloseFile() override;
    uint32_t ReadFile(void* buffer, uint32_t n) override;
    uint32_t ReadFileEx(void* buffer, uint32_t n, uint64_t offset) override;
    // The form with count accepts a short transfer and reports its length; the form without it
    // treats one as a failure.
    uint32_t ReadFileEx(void* buffer, uint32_t n, uint64_t offset, uint32_t* count) override;
    uint32_t WriteFile(const void* buffer, uint32_t n) override;
    uint32_t WriteFileEx(const void* buffer, uint32_t n, uint64_t offset) override;
    uint32_t WriteFileEx(const void* buffer, uint32_t n, uint64_t offset, uint32_t* count) override;
    uint64_t GetFilePointer() override;
    uint32_t SetFilePointer(uint64_t offset) override;
    uint64_t GetFileSize() override;
    uint32_t SetFileSize(uint64_t size) override;
    uint32_t InternalMakeDir(const char* path, int isFilePath) override;
    uint32_t DeleteFile(const char* path) override;
    uint32_t Flush() override;
    uint32_t MakeDir(const char* path) override;
    uint32_t DeleteDir(const char* path) override;
    uint32_t Rename(const char* oldPath, const char* newPath) override;
    uint32_t GetFileAttributes(const char* path) override;
    uint32_t SetFileAttributes(const char* path, uint32_t attributes) override;
    uint32_t GetFileTimes(uint64_t* changed, uint64_t* accessed, uint64_t* modified) override;
    uint32_t SetFileTimes(const uint64_t* t1, const uint64_t* t2, const uint64_t* t3) override;
    uint32_t OpenDir(const char* path, void** handle) override;
    void* ReadDir(void* handle) override;
    uint32_t CloseDir(void* handle) override;
    uint64_t GetMediaFreeSpace(const char* path) override;
    uint32_t GetWriteStamp(WriteStamp* stamp) override;

protected:
    // Negative while no file is open. This object owns the descriptor, and the implicit copy would
    // share it, so two objects would close the same number.
    int64_t m_fd = -1;
};

// The local back-end that the buffered window wraps.
class CLinFile : public CUtf8IOFile {};
