// A file that lives in memory: the archive writes volumes whose place is
// known only when a disc session closes into one, and the session copies it
// out with FlushToDisk.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "na_file.h"

class CNAMemFile : public CNAFile {
public:
    // A new empty memory file, or null on no memory.
    static CNAMemFile* CreateInstance();
    // Writes the whole file, holes as zeros, to the target from its current
    // pointer; the target's first failure ends the copy and is returned.
    virtual uint32_t FlushToDisk(CNAFile* target) = 0;
};

// One 128 KiB block of file data.
struct CNAMemBlock {
    static constexpr uint32_t kBytes = 0x20000;
    std::unique_ptr<uint8_t[]> data;  // kBytes, zero-filled when made
    uint64_t start = 0;               // a multiple of kBytes
    uint32_t capacity = kBytes;
    uint32_t highWater = 0;  // one past the highest byte ever written
    bool operator<(const CNAMemBlock& other) const { return start < other.start; }
};

class CMemFile_imp final : public CNAMemFile {
public:
    static constexpr uint32_t kBuckets = 128;
    static constexpr uint64_t kMaxSize = 0x10000000;

    uint32_t OpenCreateFile(const char* path, uint32_t mode, uint32_t access,
                            uint32_t word) override;
    uint32_t CloseFile() override { return 0; }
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
    uint64_t GetMaxFileSize() override { return kMaxSize; }
    uint64_t GetMediaSize() override { return m_size < kMaxSize ? kMaxSize - m_size : 0; }
    uint32_t InternalMakeDir(const char*, int) override { return 0; }
    uint32_t FlushToDisk(CNAFile* target) override;

    // The block holding the offset, or null.
    const CNAMemBlock* FindBlock(uint64_t offset) const;
    size_t BlockCount() const;

private:
    CNAMemBlock* Find(uint64_t start) const;
    CNAMemBlock* FindOrAdd(uint64_t start);
    // Drops every block from the offset on and clears what lies past it.
    void Discard(uint64_t from);

    uint64_t m_pointer = 0;
    uint64_t m_size = 0;
    // Each bucket in ascending order of start.
    std::vector<std::unique_ptr<CNAMemBlock>> m_buckets[kBuckets];
};
