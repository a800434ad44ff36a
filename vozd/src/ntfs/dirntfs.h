// Open NTFS directories and files, and the cursor of a directory search.
// Each object holds one reference on its file record; a directory works on
// its $I30 index through the record's index object. Changes to the
// namespace and to file data come with the write path: until then they
// answer kErrNotSupported.
#pragma once

#include <cstdint>

#include "vozd/src/fs_object.h"
#include "vozd/src/ntfs/index.h"

namespace VOZD {

class CFileMFTRecord;
class CFileSystemNtfs;
class CFileNtfs;

// Records the directory objects refuse to change.
bool IsProtectedRecord(const CFileSystemNtfs* volume, uint32_t number);

class CNTFSEntryNumerator : public CEntryNumerator {
public:
    explicit CNTFSEntryNumerator(api::IBaseMemoryManager* mm) : CEntryNumerator(mm) {}
    void Destroy() override;
    void SetPosition(uint64_t position) override;

    class CDirNtfs* m_Dir = nullptr;
    uint32_t m_NamesOption = 0;
    NtfsFindData m_Cursor{};
    uint8_t* m_Entry = nullptr;  // the walk's last entry
    uint64_t m_WalkPosition = 0;
    bool m_SkipMeta = false;
    bool m_SkipHidden = false;
    bool m_Seek = false;
    bool m_First = true;

    friend class CDirNtfs;
};

class CDirNtfs : public CDir {
public:
    CDirNtfs(api::IBaseMemoryManager* mm, CFileSystemNtfs* volume);

    void Destroy() override;
    Result GetObjectInfo(FileInfo* info) override;
    Result SetObjectInfo(const FileInfo* info, uint32_t mask) override;
    uint64_t GetObjectID() const override;
    uint64_t GetParentID(uint32_t index) const override;
    const void* GetNameByPos(uint32_t index, uint8_t* kind, uint32_t* length) const override;
    Result Flush(bool close) override;
    Result ListStreams(void* buffer, uint32_t size, uint32_t* length, uint32_t* count) override;
    Result ReadStream(uint8_t kind, const void* name, uint32_t nameLength, uint64_t offset,
                      void* buffer, uint32_t size, uint32_t* done) override;
    Result ListEa(void* buffer, uint32_t size, uint32_t* length) override;
    Result GetEa(const char* name, uint32_t nameLength, void* buffer, uint32_t size,
                 uint32_t* length) override;
    using CDir::ReadSymLink;
    Result ReadSymLink(void* buffer, uint32_t size, uint32_t* length) override;

    Result Open(uint8_t kind, const void* name, uint32_t length, CFSObject** out,
                FileInfo* info) override;
    Result OpenDir(uint8_t kind, const void* name, uint32_t length, CDir** out) override;
    Result OpenFile(uint8_t kind, const void* name, uint32_t length, CFile** out) override;
    Result GetFSObjID(uint8_t kind, const void* name, uint32_t length, uint64_t* id,
                      bool followLink) override;
    Result Unlink(uint8_t kind, const void* name, uint32_t length, CFSObject* open) override;
    Result StartFind(CEntryNumerator** out, uint32_t options) override;
    Result FindNext(CEntryNumerator* numerator, FileInfo* info) override;
    Result GetFileInfo(uint8_t kind, const void* name, uint32_t length, FileInfo* info) override;
    Result Rename(uint8_t kind, const void* oldName, uint32_t oldLength, CFSObject* open,
                  CDir* newDir, const void* newName, uint32_t newLength) override;
    Result GetSubDirAndFilesCount(bool* empty, uint64_t* dirs, uint64_t* files) override;
    uint64_t GetSize() override;

    // Looks a name up in the index. Without `record` a miss answers 0 with
    // *entry null; with it the entry's record comes with one reference.
    Result ReadDirEntryW(const uint16_t* name, uint32_t length, bool slow, uint8_t** entry,
                         CFileMFTRecord** record);
    Result ReadDirEntry(uint8_t kind, const void* name, uint32_t length, bool slow, uint8_t** entry,
                        CFileMFTRecord** record);
    // The names of an index entry into the information record.
    Result GetFileNamesInfo(const uint8_t* entry, bool fetchPair, FileInfo* info);

    Result Init(CDirNtfs* parent, CFileMFTRecord* record, const FileInfo* info, bool noName);
    Result OpenDirByRec(CFileMFTRecord* record, const FileInfo* info, bool noName, CDirNtfs** out);
    Result OpenDirByRec(uint32_t number, const FileInfo* info, bool noName, CDirNtfs** out);
    Result OpenFileByRec(CFileMFTRecord* record, const FileInfo* info, CFileNtfs** out);
    Result OpenDirEx(uint32_t number, const uint8_t* entry, CDirNtfs** out, FileInfo* info);
    Result OpenFileEx(const uint8_t* entry, CFileNtfs** out, FileInfo* info);

    CFileMFTRecord* Record() const { return m_Record; }
    CIndex* Index() const;
    // Drops the record reference (the volume takes the root's record away
    // before a re-mount).
    void DetachRecord();

    CFileSystemNtfs* m_Volume;
    CFileMFTRecord* m_Record = nullptr;
    bool m_Changed = false;

protected:
    ~CDirNtfs() override;
};

class CFileNtfs : public CFile {
public:
    CFileNtfs(api::IBaseMemoryManager* mm, CFileSystemNtfs* volume);

    void Destroy() override;
    Result GetObjectInfo(FileInfo* info) override;
    Result SetObjectInfo(const FileInfo* info, uint32_t mask) override;
    uint64_t GetObjectID() const override;
    uint64_t GetParentID(uint32_t index) const override;
    const void* GetNameByPos(uint32_t index, uint8_t* kind, uint32_t* length) const override;
    Result Flush(bool close) override;
    Result ListStreams(void* buffer, uint32_t size, uint32_t* length, uint32_t* count) override;
    Result ReadStream(uint8_t kind, const void* name, uint32_t nameLength, uint64_t offset,
                      void* buffer, uint32_t size, uint32_t* done) override;
    Result ListEa(void* buffer, uint32_t size, uint32_t* length) override;
    Result GetEa(const char* name, uint32_t nameLength, void* buffer, uint32_t size,
                 uint32_t* length) override;
    Result ReadSymLink(void* buffer, uint32_t size, uint32_t* length) override;

    Result GetSize(uint64_t* size, uint64_t* validSize, uint64_t* allocatedSize) override;
    Result SetSize(uint64_t size, const uint64_t* validSize, uint64_t* allocatedSize) override;
    Result Read(uint64_t offset, size_t* done, void* buffer, size_t length) override;
    Result Write(uint64_t offset, size_t* done, const void* buffer, size_t length) override;
    Result GetMap(uint64_t offset, uint64_t count, uint32_t flags, MapInfo* map) override;

    Result Init(CDirNtfs* parent, CFileMFTRecord* record, const FileInfo* info);
    CFileMFTRecord* Record() const { return m_Record; }

    CFileSystemNtfs* m_Volume;
    CFileMFTRecord* m_Record = nullptr;

protected:
    ~CFileNtfs() override;
};

}  // namespace VOZD
