// Directories, files and directory cursors of the ext volume object over
// libext2fs. Names arrive in any of the framework's kinds and reach the
// library as byte strings of at most 255 bytes.
#pragma once

#include <ext2fs/ext2fs.h>

#include <cstdint>

#include "vozd/src/ext2fs/ext_icache.h"
#include "vozd/src/fs_object.h"

namespace VOZD::ExtFS {

class CExtFileSystem;
class CExtFile;

// Search option: fill only the id and the type attributes from the entry.
inline constexpr uint32_t kFindTypeOnly = 0x8;
// The longest name, in bytes.
inline constexpr uint32_t kMaxNameBytes = 255;

class CExtEntryNumerator : public CEntryNumerator {
public:
    explicit CExtEntryNumerator(api::IBaseMemoryManager* mm) : CEntryNumerator(mm) {}

    Result Init(CExtFileSystem* fs, ext2_ino_t dir, uint32_t options);
    void Destroy() override;
    void SetPosition(uint64_t position) override;
    void Reset() override;

private:
    friend class CExtDir;
    ~CExtEntryNumerator() override = default;

    // Reads the block of the position; kErrNotFound past the last block.
    Result ReadDirBlock();
    // The next entry at or after the position in the current block; sets
    // *found. kErrInconsistent for a damaged entry.
    Result ScanDirBlock(bool* found, ext2_ino_t* ino, uint8_t* type, const char** name,
                        uint32_t* nameLength);

    CExtFileSystem* m_fs = nullptr;
    inode_ptr m_dir;
    bool m_fresh = true;
    int64_t m_block = -1;
    uint8_t* m_buffer = nullptr;
    uint32_t m_lastOffset = 0;
    uint32_t m_lastLength = 0;
    uint32_t m_options = 0;
};

class CExtDir : public CDir {
public:
    explicit CExtDir(api::IBaseMemoryManager* mm) : CDir(mm) {}

    Result Init(CExtFileSystem* fs, uint64_t ino, CDir* parent, uint8_t kind, const void* name,
                uint32_t length);

    void Destroy() override;
    Result GetObjectInfo(FileInfo* info) override;
    Result SetObjectInfo(const FileInfo* info, uint32_t mask) override;
    uint64_t GetObjectID() const override { return m_inode.ino; }
    uint64_t GetParentID(uint32_t index) const override;
    Result Flush(bool close) override;
    Result ListEa(void* buffer, uint32_t size, uint32_t* length) override;
    Result GetEa(const char* name, uint32_t nameLength, void* buffer, uint32_t size,
                 uint32_t* length) override;
    Result SetEa(const char* name, uint32_t nameLength, const void* value, uint32_t valueLength,
                 uint32_t flags) override;

    Result Open(uint8_t kind, const void* name, uint32_t length, CFSObject** out,
                FileInfo* info) override;
    Result Create(uint8_t kind, const void* name, uint32_t length, uint16_t mode, uint32_t uid,
                  uint32_t gid, const void* data, uint32_t dataLength, CFSObject** inout) override;
    Result CreateDir(uint8_t kind, const void* name, uint32_t length, CDir** out) override;
    Result OpenDir(uint8_t kind, const void* name, uint32_t length, CDir** out) override;
    Result CreateFile(uint8_t kind, const void* name, uint32_t length, CFile** out) override;
    Result OpenFile(uint8_t kind, const void* name, uint32_t length, CFile** out) override;
    Result SetFileInfo(uint8_t kind, const void* name, uint32_t length, const FileInfo* info,
                       uint32_t mask) override;
    Result GetFSObjID(uint8_t kind, const void* name, uint32_t length, uint64_t* id,
                      bool followLink) override;
    Result CreateSymLink(uint8_t kind, const void* name, uint32_t length, const void* target,
                         uint32_t targetLength, uint64_t* id) override;
    using CDir::ReadSymLink;
    Result ReadSymLink(uint8_t kind, const void* name, uint32_t length, void* buffer, uint32_t size,
                       uint32_t* outLength) override;
    Result CheckSymLink(uint8_t kind, const void* name, uint32_t length) override;
    Result Unlink(uint8_t kind, const void* name, uint32_t length, CFSObject* open) override;
    Result Link(CFSObject* existing, uint8_t kind, const void* name, uint32_t length) override;
    Result StartFind(CEntryNumerator** out, uint32_t options) override;
    Result FindNext(CEntryNumerator* numerator, FileInfo* info) override;
    Result GetFileInfo(uint8_t kind, const void* name, uint32_t length, FileInfo* info) override;
    Result Rename(uint8_t kind, const void* oldName, uint32_t oldLength, CFSObject* open,
                  CDir* newDir, const void* newName, uint32_t newLength) override;

    // Opens `ino` as a child of this directory under `name`, reusing an open
    // object of the same inode and name.
    Result OpenChild(uint64_t ino, uint8_t kind, const void* name, uint32_t length,
                     CFSObject** out);
    // The inode of `name` here; with `follow` a final symbolic link is
    // resolved. The name is remembered for OpenByID.
    Result Lookup(uint8_t kind, const void* name, uint32_t length, bool follow, ext2_ino_t* ino);
    // Lookup, then the found inode's mode.
    Result LookupMode(uint8_t kind, const void* name, uint32_t length, bool follow, ext2_ino_t* ino,
                      uint16_t* mode);
    CExtFileSystem* Volume() const { return m_fs; }
    ext2_ino_t Ino() const { return m_inode.ino; }

private:
    ~CExtDir() override = default;

    // The name as a byte string; kErrNameTooLong when empty.
    Result ToBytes(uint8_t kind, const void* name, uint32_t length, char* out,
                   uint32_t* outLength) const;
    // Adds an entry, expanding the directory once when it is full.
    errcode_t LinkEntry(ext2_ino_t dir, const char* name, ext2_ino_t ino, int type);

    CExtFileSystem* m_fs = nullptr;
    inode_ptr m_inode;
};

class CExtFile : public CFile {
public:
    explicit CExtFile(api::IBaseMemoryManager* mm) : CFile(mm) {}

    Result Init(CExtFileSystem* fs, uint64_t ino, CDir* parent, uint8_t kind, const void* name,
                uint32_t length);

    void Destroy() override;
    Result GetObjectInfo(FileInfo* info) override;
    Result SetObjectInfo(const FileInfo* info, uint32_t mask) override;
    uint64_t GetObjectID() const override { return m_ino; }
    uint64_t GetParentID(uint32_t index) const override;
    Result Flush(bool close) override;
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
    Result Allocate(uint64_t offset, uint64_t count, uint32_t flags, MapInfo* map) override;

    ext2_file_t LibraryFile() const { return m_file; }

private:
    ~CExtFile() override = default;
    // Takes the cached inode into the library file's own copy.
    void Refresh();

    CExtFileSystem* m_fs = nullptr;
    ext2_ino_t m_ino = 0;
    inode_ptr m_inode;
    ext2_file_t m_file = nullptr;
};

}  // namespace VOZD::ExtFS
