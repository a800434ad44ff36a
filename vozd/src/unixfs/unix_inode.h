// Inodes, extents and files of the Unix-like drivers. Every open file and
// directory stands on a CUnixInode kept in its superblock's inode cache and
// counted by the objects that hold it; the driver supplies the on-disk
// format behind the pure operations. CUnixFile is the file object over one
// inode; a driver uses it as it is or derives from it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vozd/src/containers.h"
#include "vozd/src/fs_object.h"
#include "vozd/src/unixfs/unix_superblock.h"

namespace VOZD {

class CUnixFileSystem;
class CUnixInode;

// One mapped piece of a file.
struct CUnixExtent {
    uint64_t objectId;
    uint64_t logical;   // first file block
    uint64_t physical;  // first device block; all ones for a hole
    uint64_t count;     // blocks
    uint64_t driverValue;
    uint8_t encrypted;
    uint8_t unwritten;  // allocated, contents not written yet
};

inline constexpr uint64_t kUnixHole = ~uint64_t{0};

// An inode's node in the inode cache, keyed by inode number.
struct UnixInodeNode : rb_node {
    uint64_t key;
    CUnixInode* owner;
};

class CUnixInode : public UMemBased {
public:
    // One reference, not yet in the cache: the driver's GetInode inserts it.
    CUnixInode(CUnixSuperBlock* super, uint64_t number);
    virtual ~CUnixInode() = default;

    virtual void Destroy() const;
    virtual uint64_t Id() const { return m_node.key; }
    virtual uint64_t GetAllocatedSize(bool fork) const;
    // Drops one reference; the last one takes the inode out of the cache and
    // destroys it. An inode unlinked while still open is freed on disk then.
    virtual void Release();
    virtual bool IsCompressed() const { return false; }
    virtual bool IsCloned() const { return false; }
    virtual bool IsSparsed() const { return false; }
    virtual Result LoadBlocks(uint64_t first, uint64_t count, CUnixExtent* extent, bool fork,
                              bool allocate, uint64_t* base);
    virtual Result DeCloneExtents() { return api::kOk; }
    virtual Result DecompressExtents() { return api::kOk; }
    // Moves file bytes; a write past the end grows the file.
    virtual Result ReadWriteData(uint64_t offset, size_t* done, void* buffer, size_t length,
                                 bool write, bool fork) = 0;
    // Maps file blocks to device blocks (physical all ones for a hole),
    // allocating when asked; `base` is the first device block of the extent.
    virtual Result LoadBlocks(uint64_t first, uint64_t count, uint64_t* physical, uint64_t* length,
                              bool fork, bool allocate, bool* unwritten, uint64_t* base) = 0;
    virtual Result GetObjectInfo(FileInfo* info, bool clearFirst) const = 0;
    virtual Result SetObjectInfo(CUnixFileSystem* fs, const FileInfo* info, uint32_t mask) = 0;
    virtual uint16_t GetMode() const = 0;
    virtual bool IsInlineData() const = 0;
    virtual uint64_t GetFlags() const = 0;
    virtual void SetFlags(uint64_t flags) = 0;
    virtual void SetUid(uint32_t uid) = 0;
    virtual void SetGuid(uint32_t gid) = 0;
    virtual uint32_t GetLinksCount() const = 0;
    virtual void IncLinksCount(uint32_t count) = 0;
    virtual void DecLinksCount(uint32_t count) = 0;
    virtual uint64_t GetAllocatedBlocks(bool fork) const = 0;
    virtual void SetAllocatedBlocks(uint64_t count) = 0;
    virtual uint64_t GetSize(bool fork) const = 0;
    virtual Result SetSize(uint64_t size, bool fork);
    // Writes the size field only.
    virtual Result SetSizeValue(uint64_t size) = 0;
    // Writes the inode when dirty.
    virtual Result Flush() = 0;
    // Frees the blocks from `blocks` on.
    virtual Result Truncate(uint64_t blocks) = 0;
    virtual Result ListEa(void* buffer, uint32_t size, uint32_t* length) = 0;
    virtual Result GetEa(const char* name, uint32_t nameLength, void* buffer, uint32_t size,
                         uint32_t* length) = 0;
    virtual Result SetEa(const char* name, uint32_t nameLength, const void* value,
                         uint32_t valueLength, uint32_t flags) = 0;
    virtual Result SetForkSize(uint64_t) { return api::kOk; }

    // Gives back the runs of consecutive non-zero numbers, then zeroes the
    // array.
    Result FreeBlocks(uint32_t* blocks, uint32_t count, bool flag);
    // Traces every extended attribute and its value.
    Result TestEa();

    api::IBaseLog* GetLog() const { return m_pSuper != nullptr ? m_pSuper->GetLog() : nullptr; }
    CUnixSuperBlock* Super() const { return m_pSuper; }
    void AddRef() { ++m_refCount; }
    uint64_t RefCount() const { return m_refCount; }
    bool IsDirty() const { return m_dirty; }
    void SetDirty(bool dirty = true) { m_dirty = dirty; }
    bool DeleteOnClose() const { return m_deleteOnClose; }
    void SetDeleteOnClose(bool on) { m_deleteOnClose = on; }
    bool SizeSettled() const { return m_sizeSettled; }
    uint64_t PendingSize() const { return m_pendingSize; }
    // Notes a size that is not written yet (Allocate).
    void NotePendingSize(uint64_t size) {
        m_sizeSettled = false;
        m_pendingSize = size;
    }
    bool DirChanged() const { return m_dirChanged; }
    void SetDirChanged(bool changed) { m_dirChanged = changed; }
    bool IsDirectory() const { return (GetMode() & kModeTypeMask) == kModeDir; }
    bool IsSymLink() const { return (GetMode() & kModeTypeMask) == kModeSymLink; }

    static CUnixInode* FromCacheNode(rb_node* node) {
        return node != nullptr ? static_cast<UnixInodeNode*>(node)->owner : nullptr;
    }

protected:
    friend class CUnixSuperBlock;

    Result LogError(Result code, int line) const;

    bool m_dirty = false;
    bool m_deleteOnClose = false;
    uint64_t m_refCount = 1;
    bool m_sizeSettled = true;
    uint64_t m_pendingSize = 0;
    uint64_t m_driverValue = 0;
    CUnixSuperBlock* m_pSuper;
    bool m_dirChanged = false;
    UnixInodeNode m_node;
};

// The file object over one inode (its data, or its second stream when the
// fork flag is set).
class CUnixFile : public CFile {
public:
    CUnixFile(CUnixFileSystem* fs, bool fork);

    void Destroy() override;
    Result GetObjectInfo(FileInfo* info) override;
    Result SetObjectInfo(const FileInfo* info, uint32_t mask) override;
    uint64_t GetObjectID() const override;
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

    // A given inode's reference passes to the file (also when Init fails:
    // destroying the file releases it); without one the inode of `id` is
    // opened.
    virtual Result Init(uint64_t id, CDir* parent, CUnixInode* inode, uint8_t kind,
                        const void* name, uint32_t length);

    CUnixInode* GetInode() const { return m_pInode; }
    bool IsFork() const { return m_fork; }
    CUnixFileSystem* GetVolume() const { return m_pVolume; }

protected:
    ~CUnixFile() override;

    Result LogError(Result code, int line) const;
    bool ReadOnly() const;

    CUnixFileSystem* m_pVolume;
    CUnixInode* m_pInode = nullptr;
    bool m_fork;
};

}  // namespace VOZD
