// The volume class of the Unix-like drivers: mounting through the driver's
// InitFS, volume information, flushing, opening objects by inode number and
// the control codes, one handler per code. The driver supplies the facts of
// its format and the handlers that need more than the superblock and the
// inode interface.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vozd/src/fs_io_dispatch.h"
#include "vozd/src/fs_object.h"
#include "vozd/src/unixfs/unix_inode.h"
#include "vozd/src/unixfs/unix_superblock.h"

namespace VOZD {

class CUnixDir;

// Mount flag: keep a mount whose device is smaller than the file system.
inline constexpr uint64_t kMountShortDevice = 0x01000000;

class CUnixFileSystem : public CFileSystem, public CFsIoDispatch {
public:
    Result Init(api::IDeviceRWBlock** devices, uint32_t count, uint64_t flags,
                uint64_t* status) override;
    Result ReInit(uint64_t flags, uint64_t* status) override;
    Result Flush(bool flushDevice) override;
    Result GetVolumeInfo(uint64_t* freeClusters, uint64_t* totalClusters, uint32_t* bytesPerCluster,
                         void* serial, uint32_t serialSize, uint32_t* serialLength,
                         uint8_t labelKind, void* label, uint32_t labelSize, VolumeState* state,
                         uint32_t* bytesPerSector) override;
    Result SetVolumeInfo(const void* serial, uint32_t serialLength, uint8_t labelKind,
                         const void* label, VolumeState state) override;
    Result IoControl(uint64_t code, const void* in, size_t inLength, void* out, size_t outLength,
                     size_t* returned) override;
    // A directory or file over the inode of `id`, under the root.
    Result OpenByID(uint64_t id, CFSObject** out, bool followLink) override;

    virtual uint64_t GetFsType() const = 0;
    virtual void GetFsVersion(uint8_t* major, uint8_t* minor) const = 0;
    virtual uint8_t* GetVolumeSerial(uint32_t* length) const = 0;
    virtual char* GetVolumeName(uint32_t* length) const = 0;
    virtual bool IsFsDirty() const = 0;
    virtual void SetFsDirty(bool dirty) const = 0;
    virtual uint64_t GetMaxFileSize() const = 0;
    // In bytes of UTF-8.
    virtual uint32_t GetMaxFileNameLen() const = 0;
    virtual uint32_t GetMaxVolumeNameLen() const = 0;
    // Reads the on-disk superblock, makes the superblock object and the
    // root; kErrNotRecognised when the volume is not of this type.
    virtual Result InitFS(uint64_t* status) = 0;

    bool IsReadOnly(uint64_t id) const { return m_pSuper == nullptr || m_pSuper->IsReadOnly(id); }
    uint32_t GetBlockSize() const { return m_pSuper != nullptr ? m_pSuper->GetBlockSize() : 0; }
    uint64_t GetFreeBlocksCount() const {
        return m_pSuper != nullptr ? m_pSuper->GetFreeBlocksCount() : 0;
    }
    uint64_t GetBlocksCount() const { return m_pSuper != nullptr ? m_pSuper->GetBlocksCount() : 0; }
    CUnixSuperBlock* GetSuper() const { return m_pSuper; }
    uint32_t GetUmask() const { return m_umask; }
    void SetUmask(uint32_t umask) { m_umask = umask & 0x1FF; }

    // Opens the inode of an object id; with `follow` an absolute symbolic
    // link is resolved and id, mode and inode become the final entry's.
    Result OpenFsoByID(uint64_t* id, bool follow, uint16_t* mode, CUnixInode** inode);
    // The inode of an object-based call: a file's with its fork, else the
    // directory's main data.
    CUnixInode* CallInode(bool* fork) const;

protected:
    CUnixFileSystem(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm, api::ITime* time,
                    api::IBaseLog* log);
    // Flushes, closes the open tree, then destroys the superblock.
    ~CUnixFileSystem() override;
    void Dtor();

    const FsIoCodeSpec* FindSpec(uint64_t code) const override;

    Result OnGetFsType() override;
    Result OnGetVolumeBitmap() override;
    Result OnGetFsVersion() override;
    Result OnGetBytesPerVolume() override;
    Result OnGetVolumeLcn2Lbo() override;
    Result OnGetVolumeLbo2Lcn() override;
    Result OnGetDirty() override;
    Result OnSetDirty() override;
    Result OnClearDirty() override;
    Result OnGetVolumeInfo() override;
    Result OnGetRetrievalPointers() override;
    Result OnGetSizes() override;
    Result OnGetAttributes() override;
    Result OnGetCompression() override;
    Result OnOpenFork() override;
    Result OnGetInodeNames() override;
    Result OnGetInodesCount() override;
    Result OnFsSieve() override;
    // Codes 29, 30, 33, 34 and 40 are the driver's.
    Result OnQueryFsExtend() override = 0;
    Result OnFsExtend() override = 0;
    Result OnQueryFsShrink() override = 0;
    Result OnFsShrink() override = 0;
    Result OnGetBadBlocks() override = 0;

    Result LogError(Result code, int line) const;

    uint32_t m_umask = 0x12;
    CUnixSuperBlock* m_pSuper = nullptr;
    uint64_t m_callValue = 0;
    bool m_closed = false;
};

}  // namespace VOZD
