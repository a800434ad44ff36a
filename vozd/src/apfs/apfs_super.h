// The container: its superblock and checkpoints, the checkpoint map of
// ephemeral objects, the container object map, the volumes and the space
// manager; every block read goes through here, plain or through a volume's
// key.
//
// A writable mount builds one transaction at a time on top of the mounted
// checkpoint. Flush ends it: the changed objects are already in blocks the
// mounted checkpoint does not use; the ephemeral objects and the checkpoint
// map go to the next slots of the data and descriptor rings, and the new
// container superblock is written last. A cut before that superblock
// leaves the mounted checkpoint whole; the next mount takes the newest
// complete one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "vozd/src/apfs/apfs_bitmap.h"
#include "vozd/src/apfs/apfs_block.h"
#include "vozd/src/unixfs/unix_superblock.h"

namespace api {
class ICipher;
class ICipherFactory;
}  // namespace api

namespace VOZD {
class CUnixFileSystem;
}

namespace VOZD::apfs {

class CApfsTree;
class CApfsVolumeSb;

// Container superblock fields.
inline constexpr size_t kNxMagic = 32;
inline constexpr size_t kNxBlockSize = 36;
inline constexpr size_t kNxBlockCount = 40;
inline constexpr size_t kNxUuid = 72;
inline constexpr size_t kNxNextOid = 88;
inline constexpr size_t kNxNextXid = 96;
inline constexpr size_t kNxDescBlocks = 104;
inline constexpr size_t kNxDataBlocks = 108;
inline constexpr size_t kNxDescBase = 112;
inline constexpr size_t kNxDataBase = 120;
inline constexpr size_t kNxDescNext = 128;
inline constexpr size_t kNxDataNext = 132;
inline constexpr size_t kNxDescIndex = 136;
inline constexpr size_t kNxDescLen = 140;
inline constexpr size_t kNxDataIndex = 144;
inline constexpr size_t kNxDataLen = 148;
inline constexpr size_t kNxSpaceman = 152;
inline constexpr size_t kNxOmap = 160;
inline constexpr size_t kNxMaxVolumes = 180;
inline constexpr size_t kNxVolumes = 184;
inline constexpr size_t kNxKeybagBlock = 1296;
inline constexpr size_t kNxKeybagCount = 1304;
inline constexpr uint32_t kNxMagicValue = 0x4253584E;  // "NXSB"
// Object-map object: the block of its tree's root.
inline constexpr size_t kOmapTree = 48;

// Mount flag: every volume of the container, not only the first.
inline constexpr uint64_t kMountAllVolumes = 0x2000000;

// Out flags of a mount.
inline constexpr uint64_t kApfsHasSnapshots = 0x10000;
inline constexpr uint64_t kApfsEncrypted = 0x20000;
inline constexpr uint64_t kApfsNoPassword = 0x80000000;
inline constexpr uint64_t kApfsWrongPassword = 0xC0000000;

// The pre-mount parameters of an APFS mount (the framework's record):
// targetType 0x10000, options the cipher factory (may be null), strings and
// count the passwords in volume order, value the history (mount the
// checkpoint that many transactions before the newest).
inline api::ICipherFactory* CipherFactoryOf(const PreInitParams& params) {
    return reinterpret_cast<api::ICipherFactory*>(static_cast<uintptr_t>(params.options));
}

class CApfsSuperBlock : public CUnixSuperBlock, public IApfsNodeStore {
public:
    static constexpr uint32_t kMaxVolumes = 256;

    CApfsSuperBlock(api::IBaseMemoryManager* mm, api::IBaseLog* log);
    ~CApfsSuperBlock() override;

    // Mounts the container on the device; the file system (may be null)
    // owns the inodes and directories opened on it.
    Result Init(CUnixFileSystem* fs, api::IDeviceRWBlock* device, api::IBaseStringManager* sm,
                api::ITime* time, uint64_t mountFlags, const PreInitParams& params,
                uint64_t* outFlags);

    // CUnixSuperBlock.
    const void* SuperBlock() const override { return m_pCurrent; }
    Result Flush() override;
    uint64_t GetFreeBlocksCount() const override;
    uint64_t GetBlocksCount() const override { return m_blockCount; }
    uint64_t GetInodesCount() const override { return ~uint64_t{0}; }
    uint64_t GetFreeInodesCount() const override;
    uint64_t GetUsedInodesCount() const override;
    Result GetInode(uint64_t id, CUnixInode** inode, bool create) override;
    Result UnlinkInode(CUnixInode* inode) override;
    Result GetBitmap(void* buffer, uint64_t offset, uint64_t count) override;
    Result AllocDiskSpace(uint64_t wanted, uint64_t* first, uint64_t* count,
                          uint64_t hint) override;
    Result ReleaseDiskSpace(uint64_t first, uint64_t count, bool discard) override;
    bool IsReadOnly(uint64_t id) const override;
    using CUnixSuperBlock::ReadBytes;
    Result ReadBytes(uint64_t offset, void* buffer, size_t length, uint8_t selector,
                     bool checksum) const override;
    Result CreateCacheBlock(uint64_t number, CUnixBlock** block, bool isNew, uint32_t size,
                            uint8_t selector, bool checksum) override;

    // IApfsNodeStore.
    uint32_t NodeSize() const override { return m_blockSize; }
    uint64_t VisibleXid() const override { return m_writable ? m_writeXid : m_mountedXid; }
    uint64_t WriteXid() const override { return m_writeXid; }
    Result GetNodeBlock(uint64_t block, uint8_t volume, bool fsTree,
                        CUnixSmartBlockPtr* out) override;
    Result NewNodeBlock(uint8_t volume, uint64_t* block, CUnixSmartBlockPtr* out) override;
    Result FreeNodeBlock(uint8_t volume, uint64_t block) override;
    Result NewVirtualOid(uint64_t* oid) override;
    Result EphemeralBlock(uint64_t oid, uint16_t type, uint64_t* block) override;
    api::IBaseLog* Log() const override { return m_pLog; }
    api::IBaseMemoryManager* Memory() const override { return m_pMM; }

    // Allocation for the volumes' data. The id's top byte names the volume.
    Result FindMaxFree(uint64_t id, uint64_t count, uint64_t hint, uint64_t* start,
                       uint64_t* length);
    Result MarkAsUsed(uint64_t id, uint64_t block, uint64_t count);
    // The blocks become free in the new checkpoint.
    Result MarkAsFree(uint64_t id, uint64_t block, uint64_t count);
    // Something changed: the next Flush writes a checkpoint.
    void Touch() { m_changed = true; }

    uint64_t MountedXid() const { return m_mountedXid; }
    const uint8_t* MainSuperBlock() const { return m_pMain; }
    uint32_t VolumesInUse() const { return m_volumesInUse; }
    uint32_t VolumesListed() const { return m_volumesListed; }
    // Null for an index not in use.
    CApfsVolumeSb* Volume(uint32_t index) const;
    CApfsBitmap* Bitmap() const { return m_pBitmap; }
    CUnixFileSystem* FileSystem() const { return m_pFs; }
    api::ICipherFactory* CipherFactory() const { return m_pCipherFactory; }
    // Decrypts whole 512-byte units in place with the volume's key; nothing
    // for a volume without one.
    Result DecryptBlocks(uint32_t volume, uint64_t block, void* buffer, uint64_t blocks) const;
    // Reads container blocks decrypted with the container key (the keybag).
    Result ReadEncryptedBlocks(uint64_t block, void* buffer, uint64_t count,
                               const uint8_t* keyMaterial) const;

    static bool CheckSuperblockHeader(const uint8_t* sb, uint32_t blockSize, uint64_t block,
                                      bool verbose, api::IBaseLog* log);
    void TraceSuperblockHeader(const uint8_t* sb) const;

private:
    struct Mapping {
        uint32_t type;
        uint32_t subtype;
        uint32_t size;
        uint64_t fsOid;
        uint64_t oid;
        uint64_t block;
        uint8_t* data;  // the object as the next checkpoint writes it
    };

    Result Mount(const PreInitParams& params, uint64_t* outFlags);
    Result FindCheckpoint(uint64_t history);
    Result LoadSBMap();
    Result LoadVolumes();
    Result LoadEncryptionKeys(const PreInitParams& params, uint64_t* outFlags);
    // Writes the transaction as a new checkpoint.
    Result Commit();
    Result CommitVolumes();
    Result WriteEphemerals(uint64_t xid, uint32_t* dataIndex, uint32_t* dataLength);
    Result WriteBlockZero();
    uint8_t VolumeOf(uint64_t id) const {
        const uint8_t v = uint8_t(id >> 56);
        return v < m_volumesInUse ? v : kContainerIndex;
    }

    CUnixFileSystem* m_pFs = nullptr;
    api::ICipherFactory* m_pCipherFactory = nullptr;
    uint64_t m_mountFlags = 0;
    uint8_t* m_pMain = nullptr;     // block 0
    uint8_t* m_pCurrent = nullptr;  // the mounted checkpoint's superblock
    uint64_t m_currentBlock = 0;
    uint64_t m_blockCount = 0;
    uint64_t m_mountedXid = 0;
    uint64_t m_writeXid = 0;
    bool m_writable = false;
    bool m_changed = false;
    bool m_initialised = false;
    bool m_blockZeroStale = false;
    std::vector<Mapping> m_map;
    CApfsTree* m_pOmap = nullptr;  // the container object map
    uint64_t m_omapBlock = 0;
    uint8_t* m_pOmapObject = nullptr;
    std::vector<CApfsVolumeSb*> m_volumes;
    uint32_t m_volumesListed = 0;
    uint32_t m_volumesInUse = 0;
    CApfsBitmap* m_pBitmap = nullptr;
};

}  // namespace VOZD::apfs

namespace VOZD::apfs {

// The inode layer: opens (or, with create, makes) the inode of an id.
Result ApfsGetInode(CApfsSuperBlock* super, uint64_t id, CUnixInode** inode, bool create);
Result ApfsUnlinkInode(CApfsSuperBlock* super, CUnixInode* inode);

// The key layer: unlocks the encrypted volumes in use from the container
// keybag and the passwords.
Result UnlockVolumes(CApfsSuperBlock* super, const PreInitParams& params, uint64_t* outFlags);

}  // namespace VOZD::apfs
