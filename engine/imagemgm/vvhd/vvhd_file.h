// The extent file of a vvhd extent: the block records of one extent, kept
// in a series of part files of bounded size. Parts open on demand and at
// most five stay open; an append that would carry the last part past the
// maximum starts the next part. The parts' sizes and times are recorded in
// a parts info record ("Vpi:") in the image's main file.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/api/file_io.h"
#include "core/api/log.h"
#include "core/api/memory.h"
#include "core/api/result.h"
#include "imagemgm/base/impart.h"

namespace api {
class IHash;
}

namespace imagemgm {

using api::Result;

inline constexpr uint32_t kVvhdPartsMagic = 0x3A697056;       // "Vpi:"
inline constexpr uint32_t kVvhdDescriptorMagic = 0x3A646556;  // "Ved:"
inline constexpr uint32_t kVvhdMaxOpenParts = 5;

// Part n of the extent file whose first part is `path`: the path up to the
// last dot of its name, a dot, and "v01" to "v99", then "100" on. With a null
// output the length of a buffer that takes the name; part 0 is the path.
uint32_t create_next_vvhd_name(const char* path, uint32_t partNumber, char* out);

// One part file.
class CFilePart : public api::CMemBased<CFilePart> {
public:
    CFilePart(api::IMemoryManager* mm, api::ILog* log) : CMemBased(mm), m_pLog(log) {}
    ~CFilePart();
    CFilePart(const CFilePart&) = delete;
    CFilePart& operator=(const CFilePart&) = delete;

    // The first call names the part (path) and reads its size; later calls
    // (path null) reopen it and keep the recorded size.
    Result PartOpenCreate(api::IFileIo* files, const char* path, uint32_t mode,
                          uint32_t disposition, uint32_t imageFlags);
    Result Open();
    Result Close();
    // Records a part that is not opened yet.
    Result Defer(api::IFileIo* files, const char* path, uint32_t mode, uint32_t imageFlags);
    Result ReadBytes(uint64_t offset, void* buffer, size_t length);
    Result WriteBytes(uint64_t offset, const void* data, size_t length);
    Result Prefetch(uint64_t offset, size_t length, uint32_t flags);
    Result Flush();

    bool IsOpen() const { return m_pFile != nullptr; }
    const char* GetPath() const { return m_pPath; }
    uint32_t GetMode() const { return m_mode; }

    uint64_t m_size = 0;
    uint64_t m_creationTime = 0;
    uint64_t m_modificationTime = 0;
    CFilePart* m_pNext = nullptr;  // chain order
    CFilePart* m_pPrev = nullptr;
    uint64_t m_lastUse = 0;

private:
    Result CopyPath(const char* path);

    api::ILog* m_pLog;
    char* m_pPath = nullptr;
    uint32_t m_mode = 0;
    uint32_t m_disposition = api::kFileOpenExisting;
    uint32_t m_imageFlags = 0;
    api::IFileIo* m_pFiles = nullptr;
    api::IFile* m_pFile = nullptr;
};

class ExtentFile final : public IMultiPartFile, public api::CMemBased<ExtentFile> {
public:
    ExtentFile(api::IMemoryManager* mm, api::ILog* log, api::IFileIo* files);
    ExtentFile(const ExtentFile&) = delete;
    ExtentFile& operator=(const ExtentFile&) = delete;

    using api::CMemBased<ExtentFile>::operator new;
    using api::CMemBased<ExtentFile>::operator delete;

    // Adds a part at the end of the chain. Creating the first part deletes
    // the later parts left by an earlier extent file of that name, but only
    // those whose descriptor names the same extent as the file replaced.
    Result ExtentOpenCreate(const char* path, uint32_t mode, uint32_t disposition, bool deferred,
                            uint32_t imageFlags);
    Result CreatePart();
    Result ReadPartsInfo(api::IHash* hash, api::IFile* mainFile, uint32_t extent, uint64_t offset);
    // Writes the record at *offset, which then moves past it.
    Result WritePartsInfo(api::IHash* hash, api::IFile* mainFile, uint32_t extent,
                          uint64_t* offset);
    // The size of the last part as it lies on disk, when that is more than
    // recorded (records appended after the last parts info).
    Result RefreshLastSize();

    Result Close() override;
    Result GetSize(uint64_t* size) override;
    Result SetSize(const uint64_t&) override { return api::kOk; }
    using api::IFile::ReadBytes;
    Result ReadBytes(const uint64_t& offset, void* buffer, size_t length, size_t* done,
                     uint32_t flags) override;
    Result Prefetch(const uint64_t& offset, size_t length, uint32_t flags) override;
    using api::IFile::WriteBytes;
    // A null data only reserves the range.
    Result WriteBytes(const uint64_t& offset, const void* data, size_t length, size_t* done,
                      uint32_t flags) override;
    Result Zero(const uint64_t& offset, size_t length) override;
    Result Flush(uint32_t flags) override;
    Result GetTimes(uint64_t* creation, uint64_t* modification, uint64_t* access) override;
    Result GetFileInfo(api::FileInfo*) override { return api::kErrNotImplemented; }

    Result OpenParts(PartNameFn naming, uint32_t* count) override;
    Result DestroyParts(uint32_t n) override;
    uint32_t GetNumberOfParts() override { return m_parts; }
    const char* GetPartPath(uint32_t i) override;
    Result GetPartInfo(uint32_t i, ImageFileInfo* info) override;
    uint64_t GetMaxPartSize() override { return m_maxPartSize; }
    void SetMaxPartSize(uint64_t size) override { m_maxPartSize = size; }
    void SetHelper(PartNameFn naming) override;
    uint32_t GetMode() override { return m_mode; }
    void SetDeleteOnExit(bool remove) override { m_deleteOnExit = remove; }
    void TraceInfo() override;

    // How many part files are open now (for tests of the limit).
    uint32_t GetOpenParts() const;

private:
    ~ExtentFile() override;

    Result Report(Result code, int line) const;
    CFilePart* At(uint32_t i) const;
    CFilePart* Find(uint64_t offset, uint64_t* inside, bool stopAtLast) const;
    // Closes the least recently used open parts beyond the limit, keeping
    // `keep` open.
    void TrimOpenParts(const CFilePart* keep);
    Result Use(CFilePart* part);
    void Append(CFilePart* part);
    void DestroyLast();
    // Deletes the parts numbered from `first` on that belong to the extent
    // `id` names, until the first that does not.
    Result DeleteFiles(const char* path, uint32_t first, const uint8_t* id);
    bool ReadIdentifier(const char* path, uint8_t id[16]);

    api::ILog* m_pLog;
    api::IFileIo* m_pFiles;
    bool m_deleteOnExit = false;
    uint64_t m_maxPartSize = kUnboundedPartSize;
    PartNameFn m_naming = nullptr;
    uint32_t m_mode = 0;
    uint32_t m_disposition = 0;
    uint32_t m_imageFlags = 0;
    CFilePart* m_pFirst = nullptr;
    CFilePart* m_pLast = nullptr;
    uint32_t m_parts = 0;
    uint64_t m_clock = 0;
    // Stale parts to delete once the naming function is known.
    uint32_t m_pendingDelete = ~uint32_t{0};
    uint8_t m_staleId[16] = {};
};

}  // namespace imagemgm
