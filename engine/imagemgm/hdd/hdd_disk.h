// HDD images, the Parallels disk format. A sparse image is a 64-byte header,
// a map of 32-bit block positions behind it and data blocks appended in the
// order they are first written; a plain image is the disk's sectors with no
// header and is served flat.
#pragma once

#include <cstdint>

#include "imagemgm/base/imbase.h"
#include "imagemgm/base/imdisk.h"

namespace imagemgm {

// The sparse header as it lies at offset 0, little-endian.
struct HDDHeader {
    uint8_t Signature[16];
    uint32_t Version;
    uint32_t Heads;
    uint32_t Cylinders;
    uint32_t Sectors;  // block size in sectors
    // Other readers take this word as the map entry count, so that count is
    // what we write.
    uint32_t Tracks;
    uint32_t DiskSize;  // sectors; the newer form has 64 bits from here
    uint8_t Reserved[24];
};
static_assert(sizeof(HDDHeader) == 64);

inline constexpr char kHddSignature[] = "WithoutFreeSpace";
// The newer form: 64-bit disk size and map entries counted in blocks.
inline constexpr char kHddSignatureExt[] = "WithouFreSpacExt";
inline constexpr uint32_t kHddBlockSectors = 63;

class ImDiskHdd;

class ImExtentHdd final : public ImExtent {
public:
    ImExtentHdd(ImDiskHdd* disk, api::IMemoryManager* mm, api::ILog* log)
        : ImExtent(mm, log), m_pDisk(disk), m_map(mm, log) {}

    // unit: sectors per map-entry step (1, or the block size in the newer
    // form); dataStart: where the newer form's header says data begins (0:
    // behind the map). Every entry of the map is checked here: each block
    // lies behind the map and dataStart, inside the file, and apart from
    // every other block.
    Result Open(IMultiPartFile* file, uint64_t fileSectors, uint32_t blockSize, uint32_t entries,
                uint32_t unit = 1, uint64_t dataStart = 0);

    Result Close(bool closeFile) override;
    Result ReadBytes(uint64_t offset, void* buffer, size_t length, size_t& done,
                     uint32_t flags) override;
    Result WriteBytes(uint64_t offset, const void* buffer, size_t length, uint32_t mask,
                      size_t& done, uint32_t flags) override;
    Result FastWriteBytes(uint64_t offset, size_t length, const void* buffer, uint32_t mask,
                          size_t& done);
    Result FastWrite(uint64_t sector, uint64_t count, const void* buffer, uint32_t mask);
    Result GetBlockAllocRange(uint64_t block, uint32_t sectorInBlock, uint32_t* run,
                              bool* allocated) override;
    uint64_t GetCapacity() override { return uint64_t{m_entries} * m_blockSize; }
    uint32_t GetBlockSize() override { return m_blockSize; }
    IMultiPartFile* GetFile() override { return m_pFile; }
    void TraceInfo() override;

    // Puts the map entries of the blocks appended since the last commit on
    // the file: their data is flushed, then the entries are written, then
    // flushed again. Runs on Close; once enough is pending, a write runs it
    // without the last flush.
    Result Commit();

    // A commit runs once the pending blocks hold this much data, or this
    // many blocks are pending.
    static constexpr uint64_t kMaxPendingBytes = uint64_t{64} << 20;
    static constexpr uint32_t kMaxPendingEntries = 4096;

private:
    // A map entry the file does not hold yet.
    struct PendingEntry {
        uint32_t block;
        uint32_t value;  // as it goes into the map
    };

    ~ImExtentHdd() override;

    Result CheckMap(uint64_t fileSectors);
    // The block's first sector in the file, 0 when never written.
    Result BlockPosition(uint64_t block, uint64_t* sector);
    // The index of the first pending entry at or after `block`.
    uint32_t LowerPending(uint64_t block) const;
    Result AddPending(uint64_t block, uint32_t value);
    Result CommitPending(bool durable);

    ImDiskHdd* m_pDisk;
    IMultiPartFile* m_pFile = nullptr;
    uint32_t m_sectorSize = 512;
    ImDWORDAllocTable m_map;
    // Sorted by block; with the map on the file, the truth of where blocks
    // are. The scratch holds one commit's entries in file order.
    PendingEntry* m_pPending = nullptr;
    uint8_t* m_pScratch = nullptr;
    uint32_t m_pendingCount = 0;
    uint32_t m_entries = 0;
    uint64_t m_nextFree = 0;   // sectors
    uint64_t m_dataStart = 0;  // sectors: the first a block may use
    uint32_t m_blockSize = 0;  // sectors
    uint32_t m_unit = 1;
};

class ImDiskHdd final : public ImDisk {
public:
    explicit ImDiskHdd(const ImageParam& param) : ImDisk(param) {}

    uint64_t GetExtentSize(uint32_t index) override;
    uint32_t GetVendor() override { return kFormatHdd; }
    void GetFormatInfo(FormatInfo* info, bool forChild) override;
    void GetGeometry(uint64_t& cylinders, uint32_t& heads, uint32_t& sectorsPerTrack) override;
    uint32_t GetSectorSize() override { return 512; }

protected:
    Result CloseInternal(bool) override { return api::kOk; }
    Result OpenInternal(IMultiPartFile* file, uint32_t flags, const void* key,
                        uint32_t keyLength) override;
    Result CreateInternal(const char* path, uint32_t flags, const void* key, uint32_t keyLength,
                          ImDisk* parent, const char* parentPath, ImageCreationInfo* info) override;
    // A sparse image's pending map entries go on the file.
    Result InternalCommit() override;
    void TraceFormatInfo() override;
    void TraceFormatExtentInfo(uint32_t) override {}

private:
    ~ImDiskHdd() override;

    Result OpenPlain(IMultiPartFile* file, uint64_t size);

    HDDHeader* m_pHeader = nullptr;  // null for a plain image
    uint64_t m_diskSize = 0;         // sectors, of a sparse image
};

// Lays out a new sparse file for `header`: the header, then a zeroed map;
// fileSize receives the file's length in bytes.
Result CreateEmptySparseExtent(IMultiPartFile* file, const HDDHeader* header, uint64_t* fileSize);

// The geometry function of the HDD row.
void GetHDDGeometry(uint64_t size, FormatInfo* info, uint64_t& cylinders, uint32_t& heads,
                    uint32_t& sectorsPerTrack);

}  // namespace imagemgm
