// The base of the superblock object of each Unix-like driver (ext2/3/4,
// XFS, Btrfs, APFS): the device access, the cache of metadata blocks keyed
// by block number and the root of the cache of open inodes. Each driver
// supplies the pure operations.
//
// Write-back: a cached block is marked clean only after its write
// succeeded. A block whose write fails, on eviction too, stays dirty in the
// cache, so the next Flush tries it again and reports the failure; no
// metadata is dropped with a failed write.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vozd/src/unixfs/unix_block.h"

namespace VOZD {

class CUnixInode;

class CUnixSuperBlock : public UMemBased {
public:
    // Unreferenced blocks kept: the limit is reached at 8192, so at most
    // 8191 stay cached.
    static constexpr uint32_t kCacheLimit = 8192;
    // Longest run of adjacent dirty blocks written in one request.
    static constexpr uint32_t kMaxRun = 256;

    CUnixSuperBlock(api::IBaseMemoryManager* mm, api::IBaseLog* log);
    // Flushes (an error is logged), then destroys every cached block. The
    // driver's destructor runs first: a driver whose own Flush does more
    // calls it before it is destroyed.
    virtual ~CUnixSuperBlock();

    virtual const void* SuperBlock() const = 0;
    // Writes back the inodes, then every dirty block; the first error is
    // returned and the blocks not written stay dirty.
    virtual Result Flush();
    virtual uint64_t GetFreeBlocksCount() const = 0;
    virtual uint64_t GetBlocksCount() const = 0;
    virtual uint64_t GetInodesCount() const = 0;
    virtual uint64_t GetFreeInodesCount() const = 0;
    virtual uint64_t GetUsedInodesCount() const = 0;
    virtual Result GetInode(uint64_t number, CUnixInode** inode, bool create) = 0;
    virtual Result UnlinkInode(CUnixInode* inode) = 0;
    // Allocation bitmap bytes of the block bitmap (bit set = used).
    virtual Result GetBitmap(void* buffer, uint64_t offset, uint64_t count) = 0;
    // Straight from the device: blocks must be flushed before they are read
    // this way.
    virtual Result ReadBlocks(uint64_t first, void* buffer, uint64_t count) const;
    // Writes to the device and refreshes the cached copies of the range
    // (their dirty flags are left as they are).
    virtual Result WriteBlocks(uint64_t first, const void* buffer, uint64_t count);
    virtual Result AllocDiskSpace(uint64_t wanted, uint64_t* first, uint64_t* count,
                                  uint64_t hint) = 0;
    virtual Result ReleaseDiskSpace(uint64_t first, uint64_t count, bool discard) = 0;
    virtual Result GetAvailableExpandBlocks(bool full, uint64_t* count) const;
    virtual bool IsReadOnly(uint64_t objectId) const;
    virtual Result ReadBytes(uint64_t offset, void* buffer, size_t length) const;
    virtual Result ReadBytes(uint64_t offset, void* buffer, size_t length, uint8_t selector,
                             bool checksum) const;
    virtual Result WriteBytes(uint64_t offset, const void* buffer, size_t length) const;
    // Makes one cache entry (not yet in the cache tree); drivers override it
    // to make blocks of their own class.
    virtual Result CreateCacheBlock(uint64_t number, CUnixBlock** block, bool isNew, uint32_t size,
                                    uint8_t selector, bool checksum);

    // One more reference on the block, from the cache or newly made. New
    // zero-fills the block (size 0: the whole block) and marks it dirty.
    Result GetBlock(uint64_t number, CUnixBlock** block, bool isNew = false, uint32_t size = 0,
                    uint8_t selector = kUnixOwnDevice, bool checksum = false);
    // The block's count fell to 0. At the limit the oldest released block is
    // written and evicted; a failed write keeps it cached and dirty, and that
    // error is returned.
    Result ReleaseBlock(CUnixBlock* block);
    // Writes the run of adjacent dirty cached blocks around the block in one
    // request; they are clean only when it succeeded.
    Result SmartFlushBlock(CUnixBlock* block);
    // Drops the block's pending data (for blocks just freed on disk); an
    // unreferenced block also leaves the cache. Always 0.
    Result DeleteBlockFromCache(uint64_t number);
    // The cached block of that number, null when none; no reference is taken.
    CUnixBlock* FindCachedBlock(uint64_t number) const;

    // The inode cache; no reference is taken or dropped.
    CUnixInode* FindCachedInode(uint64_t number) const;
    void InsertCachedInode(CUnixInode* inode);
    void RemoveCachedInode(CUnixInode* inode);
    // Takes every cached inode out of the cache and destroys it (unwritten).
    void DestroyCachedInodes();

    api::IBaseLog* GetLog() const { return m_pLog; }
    api::IBaseStringManager* GetStringManager() const { return m_pStrMan; }
    api::ITime* GetTimeSource() const { return m_pTime; }
    bool IsDirty() const { return m_dirty; }
    void SetDirty(bool dirty = true) { m_dirty = dirty; }
    api::IDeviceRWBlock* GetDevice() const { return m_pDevice; }
    uint32_t GetBlockSize() const { return m_blockSize; }
    uint8_t GetBlockShift() const { return m_blockShift; }
    uint32_t ReleasedCount() const { return m_releasedCount; }
    uint64_t CachedCount() const { return m_cachedCount; }
    // Block size as a power of two from 512; false for any other.
    bool SetBlockSize(uint32_t size);

protected:
    // Writes back every cached inode in ascending order; the first error is
    // returned.
    virtual Result FlushInodes();
    Result LogError(Result code, int line) const;

    api::IBaseStringManager* m_pStrMan = nullptr;
    api::IDeviceRWBlock* m_pDevice = nullptr;
    api::ITime* m_pTime = nullptr;
    api::IBaseLog* m_pLog = nullptr;
    rb_node* m_pBlockCache = nullptr;
    rb_node* m_pInodeCache = nullptr;
    bool m_readOnly = false;
    uint32_t m_driverValue1 = 0;
    uint32_t m_driverValue2 = 0;
    UnixListNode m_released;  // most recently released first
    uint32_t m_cacheLimit = kCacheLimit;
    uint32_t m_releasedCount = 0;
    uint32_t m_blockSize = 0;
    uint8_t m_blockShift = 0;
    uint32_t m_driverValue3 = 0;
    bool m_dirty = false;
    uint8_t m_driverByte = 0;

private:
    friend class CUnixBlock;

    uint8_t* m_pRunBuffer = nullptr;
    size_t m_runBufferSize = 0;

    void InsertCached(CUnixBlock* block);
    void RemoveCached(CUnixBlock* block);
    // Writes and destroys the oldest released block; when its write fails,
    // the oldest clean released block goes instead and the error is returned.
    Result EvictOldest();
    // SmartFlushBlock, also answering the highest block of the run.
    Result FlushRun(CUnixBlock* block, CUnixBlock** last);

    uint64_t m_cachedCount = 0;
};

}  // namespace VOZD
