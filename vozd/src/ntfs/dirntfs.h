// Open NTFS directories and files, and the cursor of a directory search.
// Each object holds one reference on its file record; a directory works on
// its $I30 index through the record's index object. Namespace changes
// (dirntfs_change.cpp) put back what they changed in memory when a step
// fails.
#pragma once

#include <cstdint>

#include "vozd/src/fs_object.h"
#include "vozd/src/ntfs/index.h"

namespace VOZD {

class CFileMFTRecord;
class CFileSystemNtfs;
class CFileNtfs;
struct NtfsEntryCopy;

// Records the directory objects refuse to change.
bool IsProtectedRecord(const CFileSystemNtfs* volume, uint32_t number);
// Whether the record is flagged as holding an index of names.
bool IsDirectoryRecord(const CFileMFTRecord* rec);
// A record from the cache, loaded, with one reference; null with *r on
// failure (kErrNotFound past the records in use).
CFileMFTRecord* LoadRecord(CFileSystemNtfs* volume, uint32_t number, Result* r);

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
    // The index's change count at the last entry, and that entry's key: a
    // change since then restarts the walk at its position, past the key.
    uint64_t m_Changes = 0;
    uint8_t m_LastKey[ntfs_fn::kName + 2 * ntfs_fn::kMaxNameLength] = {};
    bool m_HasLastKey = false;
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
    Result WriteStream(uint8_t kind, const void* name, uint32_t nameLength, uint64_t offset,
                       const void* buffer, uint32_t size, uint32_t* done) override;
    Result RemoveStream(uint8_t kind, const void* name, uint32_t nameLength) override;
    Result ListEa(void* buffer, uint32_t size, uint32_t* length) override;
    Result GetEa(const char* name, uint32_t nameLength, void* buffer, uint32_t size,
                 uint32_t* length) override;
    Result SetEa(const char* name, uint32_t nameLength, const void* value, uint32_t valueLength,
                 uint32_t flags) override;
    using CDir::ReadSymLink;
    Result ReadSymLink(void* buffer, uint32_t size, uint32_t* length) override;

    Result Open(uint8_t kind, const void* name, uint32_t length, CFSObject** out,
                FileInfo* info) override;
    Result OpenDir(uint8_t kind, const void* name, uint32_t length, CDir** out) override;
    Result OpenFile(uint8_t kind, const void* name, uint32_t length, CFile** out) override;
    Result GetFSObjID(uint8_t kind, const void* name, uint32_t length, uint64_t* id,
                      bool followLink) override;
    Result Create(uint8_t kind, const void* name, uint32_t length, uint16_t mode, uint32_t value1,
                  uint32_t value2, const void* data, uint32_t dataLength,
                  CFSObject** inout) override;
    Result CreateDir(uint8_t kind, const void* name, uint32_t length, CDir** out) override;
    Result CreateFile(uint8_t kind, const void* name, uint32_t length, CFile** out) override;
    Result Unlink(uint8_t kind, const void* name, uint32_t length, CFSObject* open) override;
    Result Link(CFSObject* existing, uint8_t kind, const void* name, uint32_t length) override;
    Result StartFind(CEntryNumerator** out, uint32_t options) override;
    Result FindNext(CEntryNumerator* numerator, FileInfo* info) override;
    Result GetFileInfo(uint8_t kind, const void* name, uint32_t length, FileInfo* info) override;
    Result SetFileInfo(uint8_t kind, const void* name, uint32_t length, const FileInfo* info,
                       uint32_t mask) override;
    Result Rename(uint8_t kind, const void* oldName, uint32_t oldLength, CFSObject* open,
                  CDir* newDir, const void* newName, uint32_t newLength) override;
    Result GetSubDirAndFilesCount(bool* empty, uint64_t* dirs, uint64_t* files) override;
    uint64_t GetSize() override;

    // Looks a name up in the index. Without `record` a miss answers 0 with
    // *entry null; with it the entry's record comes with one reference. An
    // entry naming a free or reused record answers kErrNotFound with
    // *orphan set; on a writable volume the entry is gone by then.
    Result ReadDirEntryW(const uint16_t* name, uint32_t length, bool slow, uint8_t** entry,
                         CFileMFTRecord** record, bool* orphan = nullptr);
    Result ReadDirEntry(uint8_t kind, const void* name, uint32_t length, bool slow, uint8_t** entry,
                        CFileMFTRecord** record, bool* orphan = nullptr);

    // The checks and the record of CreateFile without opening: *out gets
    // the new record with one reference.
    Result CreateFileOrDir(const uint16_t* name, uint32_t length, uint32_t attributes,
                           CFileMFTRecord** out);
    // Adds `name` for the target's file here, or under the subdirectory the
    // part before a "/" names.
    Result SetHardLinkEx(CFSObject* target, const uint16_t* name, uint32_t length);
    // Gives an open child of this directory the short name.
    Result SetShortName(CFSObject* object, uint8_t kind, const void* name, uint32_t length);
    // This directory's own short name under `parent`.
    Result SetShortName(const uint16_t* name, uint32_t length, CDirNtfs* parent);
    // The names of an index entry into the information record.
    Result GetFileNamesInfo(const uint8_t* entry, bool fetchPair, FileInfo* info);

    Result Init(CDirNtfs* parent, CFileMFTRecord* record, const FileInfo* info, bool noName);
    Result OpenDirByRec(CFileMFTRecord* record, const FileInfo* info, bool noName, CDirNtfs** out);
    Result OpenDirByRec(uint32_t number, const FileInfo* info, bool noName, CDirNtfs** out);
    Result OpenFileByRec(CFileMFTRecord* record, const FileInfo* info, CFileNtfs** out);
    Result OpenDirEx(uint32_t number, const uint8_t* entry, CDirNtfs** out, FileInfo* info);
    Result OpenFileEx(const uint8_t* entry, CFileNtfs** out, FileInfo* info);

    // Whole trees (dirntfs_tree.cpp). Options bit 0x1: the whole tree
    // below this directory. A cancellation (the sink's IsBreak, or a
    // non-zero cancel word) answers kErrCancelled, also between entries.
    struct CALCULATE_ITEMS {
        api::IMessage* sink;
        uint32_t directories;
        uint32_t files;
        uint32_t protectedDirectories;
        uint32_t protectedFiles;
    };
    // (index entry, path length of its directory, context, protected
    // record, out: the entry's name length); non-zero stops the walk.
    using ItemCallback = Result (*)(const uint8_t* entry, uint32_t pathLength, void* context,
                                    bool isProtected, uint32_t* nameLength);
    // Depth-first, a directory's entry before its contents; the root's
    // own entry and DOS-only names are not descended into.
    Result EnumerateItems(ItemCallback callback, uint32_t pathLength, void* context);
    static Result OnCalculateItems(const uint8_t* entry, uint32_t pathLength, void* context,
                                   bool isProtected, uint32_t* nameLength);
    // Compression 0 (none) or 1 (LZNT1) of this directory and, with the
    // option, of every file and directory below it.
    Result SetCompressState(uint32_t compression, uint32_t options, api::IMessage* sink,
                            const uint32_t* cancel, bool topLevel);
    Result SetCompressState2(uint32_t compression, uint32_t options, api::IMessage* sink,
                             const uint32_t* cancel);
    // With the option, every file below becomes sparse; *released grows
    // by the clusters given back.
    Result SetSparse(uint32_t options, api::IMessage* sink, const uint32_t* cancel, bool topLevel,
                     uint32_t* released);
    Result SetSparse2(uint32_t options, api::IMessage* sink, const uint32_t* cancel,
                      uint32_t* released);
    // The index header's flags; protected directories other than the root
    // are refused.
    Result ModifyFlags(uint16_t set, uint16_t clear);
    // Copies of the entries that name this directory as their parent (DOS
    // names only with withDos), in storage order.
    Result CopyOwnEntries(NtfsEntryCopy** out, bool withDos);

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

private:
    // A record just made here leaves again: its entry, its names, itself.
    Result Discard(CFileMFTRecord* record);
    // Opens a record just made here; a failure discards it.
    Result OpenCreated(CFileMFTRecord* record, CFSObject** out);
    // Whether `dir` is the directory of record `number` or lies below it.
    Result IsInSubtree(uint32_t number, CDirNtfs* dir, bool* inside);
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
    Result WriteStream(uint8_t kind, const void* name, uint32_t nameLength, uint64_t offset,
                       const void* buffer, uint32_t size, uint32_t* done) override;
    Result RemoveStream(uint8_t kind, const void* name, uint32_t nameLength) override;
    Result ListEa(void* buffer, uint32_t size, uint32_t* length) override;
    Result GetEa(const char* name, uint32_t nameLength, void* buffer, uint32_t size,
                 uint32_t* length) override;
    Result SetEa(const char* name, uint32_t nameLength, const void* value, uint32_t valueLength,
                 uint32_t flags) override;
    Result ReadSymLink(void* buffer, uint32_t size, uint32_t* length) override;

    Result GetSize(uint64_t* size, uint64_t* validSize, uint64_t* allocatedSize) override;
    Result SetSize(uint64_t size, const uint64_t* validSize, uint64_t* allocatedSize) override;
    Result Read(uint64_t offset, size_t* done, void* buffer, size_t length) override;
    Result Write(uint64_t offset, size_t* done, const void* buffer, size_t length) override;
    Result GetMap(uint64_t offset, uint64_t count, uint32_t flags, MapInfo* map) override;

    Result Init(CDirNtfs* parent, CFileMFTRecord* record, const FileInfo* info);
    // The file's short name under `parent`.
    Result SetShortName(const uint16_t* name, uint32_t length, CDirNtfs* parent);
    // The unnamed $DATA rebuilt uncompressed (0) or LZNT1-compressed (1);
    // a file without it is left alone.
    Result SetCompressState(uint32_t compression);
    // Gives back the zero-filled clusters of the unnamed $DATA, which
    // becomes sparse; *released tells how many.
    Result SetSparse(api::IMessage* sink, uint32_t* released);
    CFileMFTRecord* Record() const { return m_Record; }

    CFileSystemNtfs* m_Volume;
    CFileMFTRecord* m_Record = nullptr;

protected:
    ~CFileNtfs() override;
};

}  // namespace VOZD
