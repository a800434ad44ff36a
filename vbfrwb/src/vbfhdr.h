// List files: a list of tagged items loaded into memory whole and saved
// back at once, closed by a 512-byte "VRDN" footer; and the link record
// stored in such a list.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/api/file_io.h"
#include "core/api/log.h"
#include "core/api/memory.h"
#include "vbfrwb/src/vbfexp.h"

namespace VBF {

// Link items.
inline constexpr uint32_t kLinkTagRelLocation = 1;
inline constexpr uint32_t kLinkTagRelMetadata = 2;
inline constexpr uint32_t kLinkTagAbsLocation = 3;
inline constexpr uint32_t kLinkTagAbsMetadata = 4;

// Bytes of an item's head: size, version, tag.
inline constexpr uint32_t kListItemHead = 12;

class VrdDataList {
public:
    VrdDataList(api::IMemoryManager* mm, api::ILog* log);
    VrdDataList(const VrdDataList&) = delete;
    VrdDataList& operator=(const VrdDataList&) = delete;
    virtual ~VrdDataList();

    // Appends an item of version 0 with a copy of the data.
    uint32_t Add(uint32_t tag, uint32_t length, const void* data);
    // The item at the index; every out may be null, all are cleared first
    // and stay cleared past the end.
    void Get(uint32_t index, uint32_t* tag, uint32_t* length, const void** data) const;
    // An index past the end does nothing.
    void Delete(uint32_t index);
    void DeleteAll();
    uint32_t GetNumberOfItems() const;
    // The bytes the list takes in a file: the items and the terminator.
    uint64_t CalcSize() const;
    // Appends the file's items, read from offset 0 up to `end` (the file's
    // size when it is larger).
    uint32_t Load(api::IFile* file, uint64_t end = ~uint64_t{0});
    // Writes the items and the terminator from offset 0, then flushes.
    uint32_t Save(api::IFile* file) const;
    void TraceInfo() const;

private:
    struct Item;
    void Append(Item* item);
    Item* At(uint32_t index) const;

    api::IMemoryManager* m_mm;
    api::ILog* m_log;
    Item* m_first = nullptr;
    Item* m_last = nullptr;
    uint32_t m_count = 0;
};

class VrdDataFile {
public:
    VrdDataFile(api::IMemoryManager* mm, api::ILog* log, api::IFileIo* fileIo);
    VrdDataFile(const VrdDataFile&) = delete;
    VrdDataFile& operator=(const VrdDataFile&) = delete;
    virtual ~VrdDataFile();

    // A new empty list and footer in place of the old ones.
    uint32_t Init();
    uint32_t Open(api::IFile* file);
    uint32_t Save(api::IFile* file);
    void TraceInfo() const;

    // Null until Init or Open succeeded.
    VrdDataList* GetList() const { return m_list; }

private:
    api::IMemoryManager* m_mm;
    api::ILog* m_log;
    api::IFileIo* m_fileIo;
    uint8_t* m_footer = nullptr;  // kFooterSize bytes
    VrdDataList* m_list = nullptr;
};

// Where an archive and the template exported for it lie, absolute and
// relative to the link file's folder.
class VrdLink {
public:
    VrdLink(api::IMemoryManager* mm, api::ILog* log, api::IFileIo* fileIo);
    VrdLink(const VrdLink&) = delete;
    VrdLink& operator=(const VrdLink&) = delete;
    virtual ~VrdLink();

    uint32_t Create(const char* location, const char* metadata);
    uint32_t Open(const char* linkPath, api::IFile* file);
    uint32_t Save(const char* linkPath, api::IFile* file);
    void TraceInfo() const;

    // Each may be null.
    const char* AbsLocation() const { return m_absLocation; }
    const char* RelLocation() const { return m_relLocation; }
    const char* AbsMetadata() const { return m_absMetadata; }
    const char* RelMetadata() const { return m_relMetadata; }

private:
    void FreeStrings();

    api::IMemoryManager* m_mm;
    api::ILog* m_log;
    api::IFileIo* m_fileIo;
    char* m_absLocation = nullptr;
    char* m_relLocation = nullptr;  // the stored relative form, resolved
    char* m_absMetadata = nullptr;
    char* m_relMetadata = nullptr;  // as above
};

}  // namespace VBF
