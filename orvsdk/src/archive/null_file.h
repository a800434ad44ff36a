// A file that accepts everything and keeps nothing: an archive pass run
// over it only counts the bytes it would write. And the factories of file
// back-ends this system does not offer.
#pragma once

#include <cstdint>

#include "na_file.h"

class CNullFile final : public CNAFile {
public:
    uint32_t OpenCreateFile(const char* path, uint32_t mode, uint32_t access,
                            uint32_t word) override;
    uint32_t CloseFile() override;
    uint32_t ReadFile(void* buffer, uint32_t n) override;
    uint32_t ReadFileEx(void* buffer, uint32_t n, uint64_t offset) override;
    uint32_t ReadFileEx(void* buffer, uint32_t n, uint64_t offset, uint32_t* count) override;
    uint32_t WriteFile(const void* buffer, uint32_t n) override;
    uint32_t WriteFileEx(const void* buffer, uint32_t n, uint64_t offset) override;
    uint32_t WriteFileEx(const void* buffer, uint32_t n, uint64_t offset, uint32_t* count) override;
    uint64_t GetFilePointer() override { return m_pointer; }
    uint32_t SetFilePointer(uint64_t offset) override;
    uint64_t GetFileSize() override { return m_size; }
    uint32_t SetFileSize(uint64_t size) override;
    char PathSeparator() override { return '\\'; }
    uint32_t InternalMakeDir(const char* path, int isFilePath) override;

private:
    uint64_t m_size = 0;
    uint64_t m_pointer = 0;
};

// A new null file with size and pointer 0 (never null but on no memory).
CNAFile* CreateNullFile();

// Back-ends this system does not provide: each answers null, which callers
// take as "not supported".
CNAFile* CreateFtpFile(const char* host, const char* path, uint32_t port);
CNAFile* CreatePipeFile();
