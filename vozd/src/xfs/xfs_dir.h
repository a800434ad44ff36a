// XFS directories, read-only: the short form inside the inode, the single
// block, and data blocks with a hash index (one leaf, or node blocks above
// leaf blocks). A lookup goes through the hash index and compares the
// stored name of every entry carrying the name's hash; a listing walks the
// data blocks in order, skipping holes. Every count and offset read from a
// block is checked against the block before it is used.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vozd/src/unixfs/unix_dir.h"

namespace VOZD {
namespace Xfs {

class CXfsInode;
class CXfsSuperBlock;

// Search option: names, ids and file types only, no inode is read.
inline constexpr uint64_t kFindNamesOnly = 8;
// Where the hash index and the free index begin in a directory.
inline constexpr uint64_t kDirLeafOffset = 0x800000000ull;
inline constexpr uint64_t kDirFreeOffset = 0x1000000000ull;

// Data-block magics.
inline constexpr uint32_t kDirBlockV4 = 0x58443242;  // "XD2B"
inline constexpr uint32_t kDirBlockV5 = 0x58444233;  // "XDB3"
inline constexpr uint32_t kDirDataV4 = 0x58443244;   // "XD2D"
inline constexpr uint32_t kDirDataV5 = 0x58444433;   // "XDD3"
// Hash-index magics (16-bit, at offset 8).
inline constexpr uint16_t kLeaf1V4 = 0xD2F1;
inline constexpr uint16_t kLeafNV4 = 0xD2FF;
inline constexpr uint16_t kLeaf1V5 = 0x3DF1;
inline constexpr uint16_t kLeafNV5 = 0x3DFF;
inline constexpr uint16_t kNodeV4 = 0xFEBE;
inline constexpr uint16_t kNodeV5 = 0x3EBE;

// Framework attributes of a directory entry's file-type byte.
uint32_t AttributesOfFileType(uint8_t type);

// The directory cursor: the position is where the next entry is looked
// for, so that a listing resumes where it stopped.
class CXfsEntryNumerator : public CUnixEnumerator {
public:
    Result Init(CUnixFileSystem* fs, uint64_t options, CUnixInode* inode, uint8_t maskKind,
                const void* mask, uint32_t maskLength) override;
    uint32_t GetNameHash(const char* name, uint32_t length) const override;
    Result SetNewEntry(uint64_t, const char*, uint32_t, uint8_t) override {
        return api::kErrReadOnly;
    }
    void Reset() override;

    // The next entry of a listing, or the sought name: kErrExists with the
    // record's name, id and (with file types) attributes filled,
    // kErrNotFound when there is none, or an error.
    virtual Result FindEntry(FileInfo* info) = 0;

    uint64_t Options() const { return m_options; }
    bool HasFileType() const { return m_fileType; }
    CXfsSuperBlock* XfsSuper() const;
    CXfsInode* XfsDir() const;

protected:
    explicit CXfsEntryNumerator(api::IBaseMemoryManager* mm) : CUnixEnumerator(mm) {}

    Result Fail(Result code, int line) const;
    // Fills the record of one stored entry (kErrExists), or kErrInconsistent
    // when the entry names no inode of the volume.
    Result Hit(FileInfo* info, const uint8_t* name, uint32_t length, uint64_t inode, uint8_t type);
    bool Matches(const uint8_t* name, uint32_t length) const;
    virtual uint64_t StartPosition() const = 0;

    bool m_fileType = false;
    uint32_t m_count = 0;
    uint32_t m_value = 0;
};

// The short form: entries packed in the inode's data fork.
class CSFEnumerator final : public CXfsEntryNumerator {
public:
    explicit CSFEnumerator(api::IBaseMemoryManager* mm) : CXfsEntryNumerator(mm) {}

    Result Init(CUnixFileSystem* fs, uint64_t options, CUnixInode* inode, uint8_t maskKind,
                const void* mask, uint32_t maskLength) override;
    Result FindEntry(FileInfo* info) override;

protected:
    uint64_t StartPosition() const override { return m_first; }

private:
    const uint8_t* m_pFork = nullptr;
    uint32_t m_forkBytes = 0;
    uint32_t m_first = 0;
};

// The block shapes: one directory block, or data blocks with a hash index.
class CBlockEnumerator final : public CXfsEntryNumerator {
public:
    explicit CBlockEnumerator(api::IBaseMemoryManager* mm) : CXfsEntryNumerator(mm) {}

    Result Init(CUnixFileSystem* fs, uint64_t options, CUnixInode* inode, uint8_t maskKind,
                const void* mask, uint32_t maskLength) override;
    Result FindEntry(FileInfo* info) override;
    // Reads the data block at the current index and checks it.
    Result ReadWriteCurBlock(bool write) override;

    // The tail of a single-block directory: leaf count, then stale count.
    const uint8_t* GetBlockTail() const;
    // Reads the hash-index block at a byte offset into the index buffer.
    Result ReadLeafBlock(uint64_t offset);
    // From the index block in the buffer down to the leaf that holds the
    // first entry of the sought hash; its entries and their count.
    Result ReadNodeBlock(const uint8_t** entries, uint32_t* count);

    uint32_t DirBlockSize() const { return m_dirBlockSize; }

protected:
    ~CBlockEnumerator() override;
    uint64_t StartPosition() const override { return m_header; }

private:
    Result ReadDirBlock(uint64_t index, uint8_t* buffer, bool* hole, uint64_t* skip);
    Result CheckDataBlock(const uint8_t* block, uint64_t index) const;
    Result CheckIndexBlock(const uint8_t* block) const;
    Result Enumerate(FileInfo* info);
    Result Lookup(FileInfo* info);
    // The entry at a leaf's address when it carries the sought name.
    Result TryAddress(uint32_t address, FileInfo* info);
    // Bounds of the entry at `offset` of a data block whose entries end at
    // `end`; kErrInconsistent unless it lies inside.
    Result EntryAt(const uint8_t* block, uint32_t offset, uint32_t end, uint32_t* size) const;
    uint32_t EntriesEnd() const { return m_single ? m_value : m_dirBlockSize; }

    uint8_t* m_pData = nullptr;   // the data block last read
    uint8_t* m_pIndex = nullptr;  // the hash-index block last read
    uint64_t m_loaded = ~uint64_t{0};
    uint64_t m_dataEnd = 0;  // bytes of the data space
    uint32_t m_dirBlockSize = 0;
    uint32_t m_header = 0;
    bool m_v5 = false;
    bool m_single = false;
};

class CXfsDir final : public CUnixDir {
public:
    explicit CXfsDir(CUnixFileSystem* fs) : CUnixDir(fs) {}

    using CUnixDir::CreateFsObject;
    using CUnixDir::FindNext;

    Result SetObjectInfo(const FileInfo*, uint32_t) override { return api::kErrNotSupported; }
    Result SetEa(const char*, uint32_t, const void*, uint32_t, uint32_t) override {
        return api::kErrNotSupported;
    }
    Result Create(uint8_t, const void*, uint32_t, uint16_t, uint32_t, uint32_t, const void*,
                  uint32_t, CFSObject**) override {
        return api::kErrNotSupported;
    }
    Result CreateDir(uint8_t, const void*, uint32_t, CDir**) override {
        return api::kErrNotSupported;
    }
    Result CreateFile(uint8_t, const void*, uint32_t, CFile**) override {
        return api::kErrNotSupported;
    }
    Result SetFileInfo(uint8_t, const void*, uint32_t, const FileInfo*, uint32_t) override {
        return api::kErrNotSupported;
    }
    Result CreateSymLink(uint8_t, const void*, uint32_t, const void*, uint32_t,
                         uint64_t*) override {
        return api::kErrNotSupported;
    }
    Result Unlink(uint8_t, const void*, uint32_t, CFSObject*) override {
        return api::kErrNotSupported;
    }
    Result Link(CFSObject*, uint8_t, const void*, uint32_t) override {
        return api::kErrNotSupported;
    }
    Result Rename(uint8_t, const void*, uint32_t, CFSObject*, CDir*, const void*,
                  uint32_t) override {
        return api::kErrNotSupported;
    }

    Result FindNext(CEntryNumerator* numerator, FileInfo* info, CUnixInode** inode) override;
    Result FindDirEntry(uint8_t kind, const void* name, uint32_t length, FileInfo* info,
                        CUnixInode** inode) override;
    Result CreateFsObject(const FileInfo& info, CUnixDir** out) const override;
    Result InitEnumerator(uint64_t options, CUnixEnumerator** out,
                          CUnixInode* inode) const override;

private:
    Result Fail(Result code, int line) const;
};

}  // namespace Xfs
}  // namespace VOZD
