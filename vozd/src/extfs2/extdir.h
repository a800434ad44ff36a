// The directory object of the own ext driver. The framework's CUnixDir does
// the path-level work; this class finds, adds, removes and renames entries
// through its cursor (extenum.h) and makes new inodes for Create.
//
// Changes keep every name reachable: a rename links the new name before it
// removes the old one, and index changes write new blocks before the
// blocks that point to them.
#pragma once

#include <cstdint>

#include "vozd/src/extfs2/extenum.h"
#include "vozd/src/unixfs/unix_dir.h"

namespace VOZD::ExtFS2 {

class CExtFsInode;
class CExtSuperBlock;

// Inode flags that refuse the removal of a name.
inline constexpr uint32_t kInodeFlagImmutable = 0x10;
inline constexpr uint32_t kInodeFlagAppend = 0x20;
// Links an inode can have.
inline constexpr uint32_t kMaxLinks = 65000;

class CExtFsDir final : public CUnixDir {
public:
    explicit CExtFsDir(CUnixFileSystem* fs) : CUnixDir(fs) {}

    using CUnixDir::CreateFsObject;
    using CUnixDir::FindNext;

    Result Flush(bool close) override;
    Result Create(uint8_t kind, const void* name, uint32_t length, uint16_t mode, uint32_t uid,
                  uint32_t gid, const void* data, uint32_t dataLength, CFSObject** inout) override;
    Result Rename(uint8_t kind, const void* oldName, uint32_t oldLength, CFSObject* open,
                  CDir* newDir, const void* newName, uint32_t newLength) override;
    Result FindNext(CEntryNumerator* numerator, FileInfo* info, CUnixInode** inode) override;
    Result FindDirEntry(uint8_t kind, const void* name, uint32_t length, FileInfo* info,
                        CUnixInode** inode) override;
    Result CreateFsObject(const FileInfo& info, CUnixDir** out) const override;
    Result InitEnumerator(uint64_t options, CUnixEnumerator** out,
                          CUnixInode* inode) const override;
    Result UnlinkInternal(CUnixInode* inode, CFSObject* open, FileInfo info) const override;
    // Entries other than "." and "..": directories and the rest.
    Result GetSubDirAndFilesCount(bool* empty, uint64_t* dirs, uint64_t* files) override;

    // The first block of a new directory, "." and ".." (this directory).
    Result CreateDirEx(CExtFsInode* dir);
    // Whether the directory is looked up through a usable hash index.
    bool IsHTree();
    // Every block's checksum is written with the block; nothing is left
    // for the flush.
    Result SetCheckSum() { return api::kOk; }

private:
    CExtSuperBlock* Super() const;
    CExtFsEntryNumerator* Cursor() const { return static_cast<CExtFsEntryNumerator*>(m_pCursor); }
    uint64_t NameFlags() const;
    // Points this directory's cursor at a name.
    Result SetName(uint8_t kind, const void* name, uint32_t length);
    Result FillInfo(const CExtFsEntryNumerator& cursor, const ExtDirEntry& entry, FileInfo* info,
                    CUnixInode** inode) const;
    // Whether `dir` is `ancestor` or lies below it.
    Result IsBelow(uint64_t dir, uint64_t ancestor, bool* below) const;
    Result TraceError(Result code, int line, const char* text = nullptr) const;
    // A folder whose entries changed: its change and write times are now.
    void Touch(CUnixInode* dir) const;
};

}  // namespace VOZD::ExtFS2
