// A flat (raw) image: a plain file whose bytes are the disk's bytes,
// sector 0 at offset 0, 512-byte sectors. ImExtentFlat, a byte range of a
// file mapped one to one onto a run of the disk, is also the data extent of
// the formats that store their payload flat.
#pragma once

#include "imagemgm/base/imdisk.h"

namespace imagemgm {

class ImExtentFlat final : public ImExtent {
public:
    // `disk` owns the extent; `log` is borrowed from it.
    ImExtentFlat(ImDisk* disk, api::IMemoryManager* mm, api::ILog* log)
        : ImExtent(mm, log), m_pDisk(disk) {}

    // Maps [start, start + size) of `file`. With zeroFirstSector one sector
    // of zeros is written at `start` first.
    Result Open(IMultiPartFile* file, uint64_t start, uint64_t size, uint32_t sectorSize,
                bool zeroFirstSector);

    Result Close(bool closeFile) override;
    Result ReadBytes(uint64_t offset, void* buffer, size_t length, size_t& done,
                     uint32_t flags) override;
    Result WriteBytes(uint64_t offset, const void* buffer, size_t length, uint32_t mask,
                      size_t& done, uint32_t flags) override;
    Result GetBlockAllocRange(uint64_t block, uint32_t sectorInBlock, uint32_t* run,
                              bool* allocated) override;
    uint64_t GetCapacity() override { return m_sectorSize != 0 ? m_size / m_sectorSize : 0; }
    uint32_t GetBlockSize() override { return 0; }
    IMultiPartFile* GetFile() override { return m_pFile; }
    void TraceInfo() override;

    ImDisk* GetDisk() const { return m_pDisk; }

private:
    ImDisk* m_pDisk;
    IMultiPartFile* m_pFile = nullptr;
    uint64_t m_start = 0;  // bytes
    uint64_t m_size = 0;   // bytes
    uint32_t m_sectorSize = 0;
};

class ImDiskFlat final : public ImDisk {
public:
    static constexpr uint32_t kSectorSize = 512;
    // Files below this size are not taken for flat images.
    static constexpr uint64_t kMinimumBytes = 0x1400000;

    explicit ImDiskFlat(const ImageParam& param) : ImDisk(param) {}

    uint64_t GetExtentSize(uint32_t index) override;
    uint32_t GetVendor() override { return kFormatFlat; }
    void GetFormatInfo(FormatInfo*, bool) override {}
    void GetGeometry(uint64_t& cylinders, uint32_t& heads, uint32_t& sectorsPerTrack) override;
    uint32_t GetSectorSize() override { return m_sectorSize; }
    bool IsStreamOptimized() override { return true; }

protected:
    Result CloseInternal(bool) override { return api::kOk; }
    Result OpenInternal(IMultiPartFile* file, uint32_t flags, const void* password,
                        uint32_t passwordLength) override;
    Result CreateInternal(const char* path, uint32_t flags, const void* password,
                          uint32_t passwordLength, ImDisk* parent, const char* parentPath,
                          ImageCreationInfo* info) override;
    void TraceFormatInfo() override {}
    void TraceFormatExtentInfo(uint32_t) override {}

private:
    ~ImDiskFlat() override = default;

    uint32_t m_sectorSize = kSectorSize;
};

// The geometry function of the flat row.
void GetFlatGeometry(uint64_t size, FormatInfo* info, uint64_t& cylinders, uint32_t& heads,
                     uint32_t& sectorsPerTrack);

}  // namespace imagemgm
