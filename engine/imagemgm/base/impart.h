// One image file that may be stored as a series of part files of a fixed
// maximum size, the later parts named from the first by the format. Byte
// offsets run across all parts; writes and size changes beyond the last
// part create further parts. A file that is not split is a series of one.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/api/file_io.h"
#include "core/api/log.h"
#include "core/api/memory.h"
#include "core/api/result.h"
#include "imagemgm/image_disk.h"

namespace imagemgm {

// Names part `partNumber` (0 is the first part) of the series whose first
// part is `firstPartPath`: with a null `out` returns the length of the name,
// else writes the name and its terminator into out (length + 1 bytes).
using PartNameFn = uint32_t (*)(const char* firstPartPath, uint32_t partNumber, char* out);

inline constexpr uint64_t kUnboundedPartSize = ~uint64_t{0};

class IMultiPartFile : public api::IFile {
public:
    // Opens the further parts that exist, naming them with `naming` (kept
    // for later growth also when this fails). A series whose parts stop
    // before a part that still exists further on (a missing middle part)
    // is kErrNotFound; parts of the wrong size are kErrDamaged. *count (may
    // be null) receives the number of parts.
    virtual Result OpenParts(PartNameFn naming, uint32_t* count) = 0;
    // Closes up to n parts from the end, never the first; they are deleted
    // when the file deletes on exit.
    virtual Result DestroyParts(uint32_t n) = 0;
    virtual uint32_t GetNumberOfParts() = 0;
    // The path of part i, or null.
    virtual const char* GetPartPath(uint32_t i) = 0;
    // A zeroed record for a part that does not exist.
    virtual Result GetPartInfo(uint32_t i, ImageFileInfo* info) = 0;
    virtual uint64_t GetMaxPartSize() = 0;
    // 0 is ignored; kUnboundedPartSize keeps one part.
    virtual void SetMaxPartSize(uint64_t size) = 0;
    virtual void SetHelper(PartNameFn naming) = 0;
    // The access word the first part was opened with.
    virtual uint32_t GetMode() = 0;
    // Close then deletes every part file.
    virtual void SetDeleteOnExit(bool remove) = 0;
    virtual void TraceInfo() = 0;

protected:
    virtual ~IMultiPartFile() = default;
};

// The series over the engine's file service.
class MultiPartFileImpl final : public IMultiPartFile, public api::CMemBased<MultiPartFileImpl> {
public:
    MultiPartFileImpl(api::IMemoryManager* mm, api::ILog* log, api::IFileIo* files);
    MultiPartFileImpl(const MultiPartFileImpl&) = delete;
    MultiPartFileImpl& operator=(const MultiPartFileImpl&) = delete;

    using api::CMemBased<MultiPartFileImpl>::operator new;
    using api::CMemBased<MultiPartFileImpl>::operator delete;

    // Opens (disposition kFileOpenExisting) or creates (kFileCreate) the
    // first part.
    Result OpenCreate(const char* path, uint32_t flags, uint32_t mode, uint32_t disposition);
    // Sets the last part's file size and recorded size.
    Result SetPartSize(uint64_t size);

    Result Close() override;
    Result GetSize(uint64_t* size) override;
    Result SetSize(const uint64_t& size) override;
    using api::IFile::ReadBytes;
    Result ReadBytes(const uint64_t& offset, void* buffer, size_t length, size_t* done,
                     uint32_t flags) override;
    using api::IFile::WriteBytes;
    Result WriteBytes(const uint64_t& offset, const void* data, size_t length, size_t* done,
                      uint32_t flags) override;
    Result Flush(uint32_t flags) override;
    Result GetTimes(uint64_t* creation, uint64_t* modification, uint64_t* access) override;
    Result GetFileInfo(api::FileInfo* info) override;

    Result OpenParts(PartNameFn naming, uint32_t* count) override;
    Result DestroyParts(uint32_t n) override;
    uint32_t GetNumberOfParts() override { return m_parts; }
    const char* GetPartPath(uint32_t i) override;
    Result GetPartInfo(uint32_t i, ImageFileInfo* info) override;
    uint64_t GetMaxPartSize() override { return m_maxPartSize; }
    void SetMaxPartSize(uint64_t size) override;
    void SetHelper(PartNameFn naming) override { m_naming = naming; }
    uint32_t GetMode() override { return m_mode; }
    void SetDeleteOnExit(bool remove) override { m_deleteOnExit = remove; }
    void TraceInfo() override;

private:
    struct Part {
        api::IFile* file;
        uint64_t size;
        char* path;
        Part* next;
        Part* prev;
    };

    ~MultiPartFileImpl() override;

    Result AddPart(bool create);
    Result RemovePart(Part* part, bool remove, bool unlink);
    // Frees a part not yet in the list, closing its file if it has one.
    void DropPart(Part* part);
    Result Reach(uint64_t end);
    Part* Find(uint64_t offset, uint64_t* inside);
    Part* At(uint32_t i);
    bool PartExists(uint32_t number);
    char* PartName(uint32_t number);
    const char* Printable(const char* path);
    Result Report(Result code, int line);

    api::ILog* m_pLog;
    api::IFileIo* m_pFiles;
    uint32_t m_mode = 0;
    uint32_t m_openFlags = 0;
    Part* m_pFirst = nullptr;
    Part* m_pLast = nullptr;
    uint32_t m_parts = 0;
    bool m_deleteOnExit = false;
    uint64_t m_maxPartSize = kUnboundedPartSize;
    PartNameFn m_naming = nullptr;
};

}  // namespace imagemgm
