// Inodes of a Btrfs volume: the inode item of one file tree and the file's
// data through its EXTENT_DATA items. Object ids are (tree << 48) | inode;
// tree 0 is the top-level file tree. Read only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vozd/src/btrfs/btrfs_tree.h"
#include "vozd/src/unixfs/unix_inode.h"

namespace VOZD::Btrfs {

class CBtrFsSuperBlock;

inline constexpr uint64_t kInodeMask = (uint64_t(1) << 48) - 1;
inline constexpr uint32_t kInodeItemSize = 160;

// The name hash of directory items (CRC-32C with seed ~1, not inverted).
uint32_t NameHash(const char* name, uint32_t length);

// The entry `name` of directory `dir` in `tree`: every entry stored under
// the name's hash is compared by name. 0xA000100E when there is none.
Result LookupName(CBtrFsTree* tree, uint64_t dir, const char* name, uint32_t length,
                  BtrFsKey* location, uint8_t* type);

class CBtrFsInode : public CUnixInode {
public:
    CBtrFsInode(CBtrFsSuperBlock* super, uint64_t number);
    ~CBtrFsInode() override;

    // Opens the inode's tree and reads its inode item.
    Result Init();

    Result ReadWriteData(uint64_t offset, size_t* done, void* buffer, size_t length, bool write,
                         bool fork) override;
    Result LoadBlocks(uint64_t first, uint64_t count, uint64_t* physical, uint64_t* length,
                      bool fork, bool allocate, bool* unwritten, uint64_t* base) override;
    Result GetObjectInfo(FileInfo* info, bool clearFirst) const override;
    Result SetObjectInfo(CUnixFileSystem*, const FileInfo*, uint32_t) override {
        return api::kErrReadOnly;
    }
    uint16_t GetMode() const override { return Le16(m_item + 52); }
    // Whether the first EXTENT_DATA item is inline (read when the inode is
    // opened, so that asking never moves the tree's cursor).
    bool IsInlineData() const override { return m_inline; }
    // Some extent of the file is compressed: its blocks cannot be mapped.
    bool IsCompressed() const override { return m_compressed; }
    uint64_t GetFlags() const override { return Le64(m_item + 64); }
    void SetFlags(uint64_t) override {}
    void SetUid(uint32_t) override {}
    void SetGuid(uint32_t) override {}
    uint32_t GetLinksCount() const override { return Le32(m_item + 40); }
    void IncLinksCount(uint32_t) override {}
    void DecLinksCount(uint32_t) override {}
    uint64_t GetAllocatedBlocks(bool fork) const override;
    void SetAllocatedBlocks(uint64_t) override {}
    uint64_t GetSize(bool fork) const override { return fork ? 0 : Le64(m_item + 16); }
    Result SetSizeValue(uint64_t) override { return api::kErrReadOnly; }
    Result Flush() override { return api::kOk; }
    Result Truncate(uint64_t) override { return api::kErrReadOnly; }
    // NUL-terminated names one after another; kErrMoreData when they do not
    // fit (the length needed is given all the same).
    Result ListEa(void* buffer, uint32_t size, uint32_t* length) override;
    // The value; without a buffer only its length.
    Result GetEa(const char* name, uint32_t nameLength, void* buffer, uint32_t size,
                 uint32_t* length) override;
    Result SetEa(const char*, uint32_t, const void*, uint32_t, uint32_t) override {
        return api::kErrReadOnly;
    }

    uint64_t InodeNumber() const { return m_ino; }
    CBtrFsTree* Tree() const { return m_pTree; }

private:
    // Copies the part of one EXTENT_DATA item that overlaps [start, end)
    // of the file into `out` (which begins at file position `start`).
    Result ReadExtent(const uint8_t* data, const CLeafItem* item, uint64_t start, uint64_t end,
                      uint8_t* out);
    // Notes whether the file's data is inline or compressed.
    Result ScanExtents();
    CBtrFsSuperBlock* BtrSuper() const;

    CBtrFsTree* m_pTree = nullptr;
    uint64_t m_ino = 0;
    uint8_t m_item[kInodeItemSize] = {};
    bool m_inline = false;
    bool m_compressed = false;
};

}  // namespace VOZD::Btrfs
