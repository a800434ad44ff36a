// The XFS inode: a checked copy of one on-disk inode, its facts, the
// mapping of file blocks through its data fork and reads of its data. It
// never writes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vozd/src/unixfs/unix_inode.h"

namespace VOZD {
namespace Xfs {

class CXfsSuperBlock;
class CXfsTree;
class CXfsAttrEnumerator;
struct XfsExtentTreeLeaf;

inline constexpr uint16_t kInodeMagic = 0x494E;  // "IN"
inline constexpr uint8_t kForkDevice = 0;
inline constexpr uint8_t kForkLocal = 1;
inline constexpr uint8_t kForkExtents = 2;
inline constexpr uint8_t kForkBtree = 3;
inline constexpr uint8_t kForkUuid = 4;
// Bytes of the header of a remote symbolic link's block on a v5 volume.
inline constexpr uint32_t kSymlinkHeader = 56;

// One packed 16-byte extent record.
struct XfsExtent {
    uint64_t offset;  // file block
    uint64_t start;   // XFS block number
    uint32_t count;
    bool unwritten;
};
XfsExtent DecodeExtent(const uint8_t* record);

class CXfsInode : public CUnixInode {
public:
    CXfsInode(CXfsSuperBlock* super, uint64_t number);
    ~CXfsInode() override;

    Result Init(bool create);

    Result ReadWriteData(uint64_t offset, size_t* done, void* buffer, size_t length, bool write,
                         bool fork) override;
    Result LoadBlocks(uint64_t first, uint64_t count, uint64_t* physical, uint64_t* length,
                      bool fork, bool allocate, bool* unwritten, uint64_t* base) override;
    Result GetObjectInfo(FileInfo* info, bool clearFirst) const override;
    Result SetObjectInfo(CUnixFileSystem*, const FileInfo*, uint32_t) override {
        return api::kErrReadOnly;
    }
    uint16_t GetMode() const override { return m_mode; }
    bool IsInlineData() const override { return m_dataFormat == kForkLocal; }
    uint64_t GetFlags() const override { return m_flags; }
    void SetFlags(uint64_t flags) override { m_flags |= uint16_t(flags); }
    void SetUid(uint32_t uid) override { m_uid = uid; }
    void SetGuid(uint32_t gid) override { m_gid = gid; }
    uint32_t GetLinksCount() const override { return m_links; }
    void IncLinksCount(uint32_t count) override { m_links += count; }
    void DecLinksCount(uint32_t count) override { m_links -= count < m_links ? count : m_links; }
    uint64_t GetAllocatedBlocks(bool) const override { return m_blocks; }
    void SetAllocatedBlocks(uint64_t) override {}
    uint64_t GetSize(bool) const override { return m_size; }
    Result SetSizeValue(uint64_t size) override {
        m_size = size;
        return api::kOk;
    }
    Result Flush() override { return api::kOk; }
    Result Truncate(uint64_t) override { return api::kErrReadOnly; }
    Result ListEa(void* buffer, uint32_t size, uint32_t* length) override;
    Result GetEa(const char* name, uint32_t nameLength, void* buffer, uint32_t size,
                 uint32_t* length) override;
    Result SetEa(const char*, uint32_t, const void*, uint32_t, uint32_t) override {
        return api::kErrReadOnly;
    }

    uint8_t Version() const { return m_version; }
    uint8_t DataFormat() const { return m_dataFormat; }
    uint8_t AttrFormat() const { return m_attrFormat; }
    // The forks in the raw (big-endian) inode copy; the attribute fork is
    // null without one.
    const uint8_t* DataFork() const { return m_pRaw != nullptr ? m_pRaw + m_dataFork : nullptr; }
    uint32_t GetDataForkSize() const { return m_dataForkSize; }
    const uint8_t* AttrFork() const {
        return m_pRaw != nullptr && m_attrForkSize != 0 ? m_pRaw + m_attrFork : nullptr;
    }
    uint32_t GetAttrForkSize() const { return m_attrForkSize; }
    uint32_t DataExtents() const { return m_dataExtents; }
    uint32_t AttrExtents() const { return m_attrExtents; }
    CXfsSuperBlock* XfsSuper() const;

    // The extent of `records` holding file block `block`, or the hole
    // around it: *physical is a linear block or kUnixHole, *run the blocks
    // from `block` on (0 past the end).
    // `end` is the first file block past what the records cover.
    Result LookupList(const uint8_t* records, uint32_t count, uint64_t block, uint64_t end,
                      uint64_t* physical, uint64_t* run, bool* unwritten) const;
    // The same through the extent B+ tree whose root is the data fork.
    Result LookupTree(uint64_t block, uint64_t* physical, uint64_t* run, bool* unwritten) const;
    uint64_t FileBlocks() const;

    // Reads up to `count` consecutive attribute-fork blocks from `block`;
    // *read gets how many (at least 1 on success), *linear the linear block
    // of the first. kErrNothing when no extent maps the block.
    Result ReadAttrBlocks(uint64_t block, void* buffer, uint32_t count, uint32_t* read = nullptr,
                          uint64_t* linear = nullptr);
    Result ReadAttrTreeBlocks(uint64_t block, void* buffer, uint32_t count,
                              uint32_t* read = nullptr, uint64_t* linear = nullptr);
    // The inode's attribute enumerator, made on first use.
    Result InitAttrEnum(CXfsAttrEnumerator** out);
    // True when the inode has no attributes to read.
    bool HasNoAttributes() const;

private:
    Result Check();
    // The record of the fork's extent tree that holds or precedes `block`,
    // and where the next one starts (0 when none follows).
    Result LookupForkTree(bool attr, uint64_t block, XfsExtentTreeLeaf* record, bool* found,
                          uint64_t* next) const;
    // Maps an extent's start to a linear block after checking that the
    // extent lies inside its group.
    Result ExtentToLinear(uint64_t start, uint32_t count, uint64_t* linear) const;
    Result ReadRemoteLink(uint64_t offset, size_t* done, uint8_t* out, size_t length);

    uint8_t* m_pRaw = nullptr;
    uint32_t m_dataFork = 0;
    uint32_t m_dataForkSize = 0;
    uint32_t m_attrFork = 0;
    uint32_t m_attrForkSize = 0;
    uint16_t m_mode = 0;
    uint8_t m_version = 0;
    uint8_t m_dataFormat = 0;
    uint8_t m_attrFormat = 0;
    uint16_t m_flags = 0;
    uint32_t m_uid = 0;
    uint32_t m_gid = 0;
    uint32_t m_links = 0;
    int32_t m_atime = 0;
    int32_t m_mtime = 0;
    int32_t m_ctime = 0;
    uint64_t m_size = 0;
    uint64_t m_blocks = 0;
    uint32_t m_dataExtents = 0;
    uint32_t m_attrExtents = 0;
    // The cached extent trees of the two forks, and the attribute walker.
    mutable CXfsTree* m_pDataTree = nullptr;
    mutable CXfsTree* m_pAttrTree = nullptr;
    CXfsAttrEnumerator* m_pAttrEnum = nullptr;
};

}  // namespace Xfs
}  // namespace VOZD
