// The ext2/3/4 driver's entry points and its volume object.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/api/message.h"
#include "vozd/src/fs_object.h"
#include "vozd/src/unixfs/unix_fs.h"

namespace VOZD {

// A new unmounted volume object, null when memory runs out.
CFileSystem* CreateFsExt2(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm,
                          api::ITime* time, api::IBaseLog* log);

// The blocks holding metadata (superblocks, descriptors, bitmaps, inode
// tables, the reserved inodes' data, directories and the mapping blocks of
// files) as a bitmap from `mm` (bit i = block i), freed by the caller with
// `mm`; on failure *bitmap stays null.
Result ExtGetVolumeMetaBitmap(api::IBaseMemoryManager* mm, api::IDeviceRWBlock* device,
                              api::IMessage* sink, uint8_t** bitmap, uint64_t* blocks,
                              uint32_t* blockShift, uint32_t* errors);

namespace ExtFS2 {

class CExtSuperBlock;

class CExtFsFileSystem : public CUnixFileSystem {
public:
    CExtFsFileSystem(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm, api::ITime* time,
                     api::IBaseLog* log);
    ~CExtFsFileSystem() override;

    void Destroy() override;
    Result OpenByID(uint64_t id, CFSObject** out, bool followLink) override;
    const char* GetFsName() const override;
    uint64_t GetFsType() const override { return 64; }
    void GetFsVersion(uint8_t* major, uint8_t* minor) const override;
    uint8_t* GetVolumeSerial(uint32_t* length) const override;
    char* GetVolumeName(uint32_t* length) const override;
    bool IsFsDirty() const override;
    void SetFsDirty(bool dirty) const override;
    uint64_t GetMaxFileSize() const override;
    uint32_t GetMaxFileNameLen() const override { return 255; }
    uint32_t GetMaxVolumeNameLen() const override { return 16; }
    Result InitFS(uint64_t* status) override;

    // Builds the metadata bitmap of the volume on `device`.
    Result GetVolumeMetaBitmap(api::IDeviceRWBlock* device, api::IMessage* sink, uint8_t** bitmap,
                               uint64_t* blocks, uint32_t* blockShift, uint32_t* errors);

    CExtSuperBlock* ExtSuper() const;
    // The mounted superblock buffer, null before a mount.
    const uint8_t* SuperBuffer() const { return m_pSuperBuffer; }

protected:
    Result OnGetVolumeBitmap() override;
    Result OnGetBadBlocks() override;
    Result OnQueryFsExtend() override;
    Result OnFsExtend() override;
    Result OnQueryFsShrink() override;
    Result OnFsShrink() override;

    // Hands a code to the volume object over the ext library, on the same
    // devices; with `reinit` this volume mounts afresh after it.
    Result CallExt2FsIoControl(uint64_t code, bool reinit);
    Result OpenRootDir();

    Result LogError(Result code, int line) const;

private:
    // Marks the blocks of one inode's data (and, when `mapOnly`, only its
    // mapping blocks) in the metadata bitmap.
    Result MarkInode(uint64_t number, bool mapOnly, uint8_t* bitmap, uint64_t blocks,
                     uint32_t* errors);
    Result ScanDir(CDir* dir, uint8_t* bitmap, uint64_t blocks, uint32_t* errors, uint32_t depth);

    uint8_t* m_pSuperBuffer = nullptr;
    bool m_readOnlyMount = false;
};

}  // namespace ExtFS2
}  // namespace VOZD
