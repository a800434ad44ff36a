// Directories, open files and directory cursors of a Btrfs volume. A
// listing walks the directory's DIR_INDEX items in index order; a lookup
// takes the DIR_ITEM of the name's hash and compares every name stored
// under it. An entry whose location is a ROOT_ITEM is a subvolume: it
// opens as a folder over that tree's root directory. Read only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vozd/src/btrfs/btrfs_inode.h"
#include "vozd/src/unixfs/unix_dir.h"

namespace VOZD::Btrfs {

class CBtrFsSuperBlock;

// Whether the inode has any XATTR_ITEM.
bool HasEa(CBtrFsInode* inode);
// The record's attribute bits for an inode: its kind, read-only when no
// write bit is set or the inode is marked so, and whether it has attributes.
uint32_t InodeAttributes(CBtrFsInode* inode);

class CBtrFsEntryNumerator final : public CUnixEnumerator {
public:
    explicit CBtrFsEntryNumerator(api::IBaseMemoryManager* mm) : CUnixEnumerator(mm) {}

    uint32_t GetNameHash(const char* name, uint32_t length) const override;
    Result SetNewEntry(uint64_t, const char*, uint32_t, uint8_t) override {
        return api::kErrNotSupported;
    }
    void SetPosition(uint64_t position) override;
    void Reset() override;

    // Listing: the next DIR_INDEX index to read, and whether the last one
    // has been given.
    uint64_t NextIndex() const { return m_position; }
    void SetNextIndex(uint64_t index) { m_position = index; }
    bool Done() const { return m_done; }
    void SetDone() { m_done = true; }

private:
    bool m_done = false;
};

class CBtrFsDir final : public CUnixDir {
public:
    explicit CBtrFsDir(CUnixFileSystem* fs) : CUnixDir(fs) {}

    using CUnixDir::CreateFsObject;
    using CUnixDir::FindNext;

    Result GetObjectInfo(FileInfo* info) override;
    uint64_t GetObjectID() const override;
    Result SetObjectInfo(const FileInfo*, uint32_t) override { return api::kErrNotSupported; }
    Result SetEa(const char*, uint32_t, const void*, uint32_t, uint32_t) override {
        return api::kErrNotSupported;
    }
    Result Create(uint8_t, const void*, uint32_t, uint16_t, uint32_t, uint32_t, const void*,
                  uint32_t, CFSObject**) override {
        return api::kErrNotSupported;
    }
    Result Rename(uint8_t, const void*, uint32_t, CFSObject*, CDir*, const void*,
                  uint32_t) override {
        return api::kErrNotSupported;
    }
    Result Unlink(uint8_t, const void*, uint32_t, CFSObject*) override {
        return api::kErrNotSupported;
    }
    Result Link(CFSObject*, uint8_t, const void*, uint32_t) override {
        return api::kErrNotSupported;
    }
    Result CreateSymLink(uint8_t, const void*, uint32_t, const void*, uint32_t,
                         uint64_t*) override {
        return api::kErrNotSupported;
    }
    Result SetFileInfo(uint8_t, const void*, uint32_t, const FileInfo*, uint32_t) override {
        return api::kErrNotSupported;
    }

    Result FindNext(CEntryNumerator* numerator, FileInfo* info, CUnixInode** inode) override;
    Result FindDirEntry(uint8_t kind, const void* name, uint32_t length, FileInfo* info,
                        CUnixInode** inode) override;
    Result CreateFsObject(const FileInfo& info, CUnixDir** out) const override;
    Result CreateFsObject(const FileInfo& info, CUnixFile** out) const override;
    Result InitEnumerator(uint64_t options, CUnixEnumerator** out,
                          CUnixInode* inode) const override;

    void SetRootFlag() { m_root = true; }
    bool IsRoot() const { return m_root; }
    CBtrFsInode* DirInode() const { return static_cast<CBtrFsInode*>(m_pInode); }

private:
    CBtrFsSuperBlock* Super() const;
    // The inode an entry of this directory stands for: a plain inode of
    // this tree, or the root directory of the subvolume it names. The name
    // is the entry's (for the subvolume's back reference).
    Result Resolve(const BtrFsKey& location, const uint8_t* name, uint32_t length,
                   CUnixInode** inode) const;
    // Name, then the inode's facts into the record.
    Result FillEntry(const BtrFsKey& location, const uint8_t* name, uint32_t length, FileInfo* info,
                     CUnixInode** inode) const;

    bool m_root = false;
};

class CBtrFsFile final : public CUnixFile {
public:
    explicit CBtrFsFile(CUnixFileSystem* fs) : CUnixFile(fs, false) {}

    Result GetObjectInfo(FileInfo* info) override;
    Result SetObjectInfo(const FileInfo*, uint32_t) override { return api::kErrNotSupported; }
    Result SetEa(const char*, uint32_t, const void*, uint32_t, uint32_t) override {
        return api::kErrNotSupported;
    }
    Result SetSize(uint64_t, const uint64_t*, uint64_t*) override { return api::kErrNotSupported; }
    Result Write(uint64_t, size_t* done, const void*, size_t) override {
        if (done != nullptr) {
            *done = 0;
        }
        return api::kErrNotSupported;
    }
    Result Allocate(uint64_t, uint64_t, uint32_t, MapInfo*) override {
        return api::kErrNotSupported;
    }

    uint64_t GetInodeId() const {
        return m_pInode != nullptr ? static_cast<CBtrFsInode*>(m_pInode)->InodeNumber() : 0;
    }
};

}  // namespace VOZD::Btrfs
