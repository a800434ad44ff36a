// A flat (raw) image: a plain file whose bytes are the disk's bytes,
// sector 0 at offset 0, 512-byte sectors.
#pragma once

#include "imagemgm/image_disk.h"

namespace imagemgm {

class ImDiskFlat final : public ImageDisk, public api::CMemBased<ImDiskFlat> {
public:
    static constexpr uint32_t kSectorSize = 512;
    // Files below this size are not taken for flat images.
    static constexpr uint64_t kMinimumBytes = 0x1400000;

    // `param` is the entry point's copy; its log is the "imagemgm" child
    // log, whose reference the disk takes over.
    explicit ImDiskFlat(const ImageParam& param);

    // Opens the existing file with the access word of `flags`. 0xA000103B
    // for a file too small to be a flat image.
    Result OpenFile(const char* path, uint32_t flags);
    // Creates the file at `info->size` sectors with sector 0 zeroed; with a
    // parent its size is taken instead and the parent is owned on success.
    Result CreateFile(const char* path, uint32_t flags, ImageCreationInfo* info, ImageDisk* parent);
    // Frees an object that never finished opening; the file and the
    // partial image are removed when it was being created.
    void Abandon();

    Result Close() override;
    Result ReadBytes(uint64_t offset, void* buffer, size_t length, size_t& done,
                     uint32_t flags) override;
    Result WriteBytes(uint64_t offset, const void* buffer, size_t length, size_t& done,
                      uint32_t flags) override;
    void GetInfo(ImageInfo* info) override;
    void GetExtentInfo(uint32_t index, ImageExtentInfo* info) override;
    void DeleteOnClose(bool remove) override;
    bool IsReadOnly() override;
    Result IoControl(uint32_t code, const void* in, uint32_t inLength, void* out,
                     uint32_t outLength, size_t* returned) override;
    Result GetAllocRange(uint64_t sector, uint64_t count, uint32_t depth, uint64_t* length,
                         bool* allocated) override;
    ImageDisk* GetParent() override;
    void SetParent(ImageDisk* parent) override;
    uint32_t GetNumberOfParentPaths() override;
    const char* GetParentPath(uint32_t index) override;
    Result OpenParent(uint32_t flags, ImageDisk** out, const void* password,
                      uint32_t passwordLength) override;
    Result SetParentLink(const char* path, ImageDisk* parent) override;
    uint32_t GetNumberOfFiles() override;
    const char* GetFilePath(uint32_t index) override;
    Result GetFileInfo(uint32_t index, ImageFileInfo* info) override;
    Result OpenForCommit() override;
    Result Commit() override;
    Result Open(IMultiPartFile* file, uint32_t flags, const void* password,
                uint32_t passwordLength) override;
    Result Create(const char* path, uint32_t flags, const void* password, uint32_t passwordLength,
                  ImDisk* parent, ImageCreationInfo* info) override;

private:
    ~ImDiskFlat();

    Result Report(Result code, int line);
    Result CopyPath(const char* path);
    // Whether [offset, offset + length) lies inside the disk.
    bool InRange(uint64_t offset, size_t length) const;
    uint64_t DiskBytes() const { return m_fileSize / kSectorSize * kSectorSize; }

    ImageParam m_param;
    api::IFile* m_pFile = nullptr;
    char* m_pPath = nullptr;
    uint32_t m_mode = 0;  // access word of the open
    uint64_t m_fileSize = 0;
    ImageDisk* m_pParent = nullptr;  // owned
    bool m_deleteOnClose = false;
    bool m_busy = false;
};

}  // namespace imagemgm
