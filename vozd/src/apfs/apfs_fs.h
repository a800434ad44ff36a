// The APFS volume object: the mount, the facts of the container and its
// first volume, objects opened by id (the volumes' pseudo directory among
// them), the control codes, and the used-block bitmap for sector copies.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/api/message.h"
#include "vozd/src/apfs/apfs_inode.h"
#include "vozd/src/fs_object.h"
#include "vozd/src/unixfs/unix_fs.h"

namespace VOZD {

// Needs no mounted object. `third` may be null and is otherwise set to 0; the other output
// pointers are required.
Result ApfsGetVolumeMetaBitmap(api::IBaseMemoryManager* mm, api::IDeviceRWBlock* device,
                               api::IMessage* sink, uint8_t** bitmap, uint64_t* blocks,
                               uint32_t* blockShift, uint64_t* third);

namespace apfs {

class CApfsSuperBlock;

// PreInit accepts only this value as the target type, and GetFsType returns it.
inline constexpr uint64_t kApfsType = 0x10000;

// The base class supplies the general Unix file system behaviour and calls these overrides for
// what differs in APFS. Order of use: PreInit for the parameters, then the mount through InitFS,
// then everything that needs the container.
class CApfsFileSystem : public CUnixFileSystem {
public:
    CApfsFileSystem(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm, api::ITime* time,
                    api::IBaseLog* log);
    ~CApfsFileSystem() override;

    void Destroy() override;
    Result PreInit(const PreInitParams* params) override;
    Result SetVolumeInfo(const void* serial, uint32_t serialLength, uint8_t labelKind,
                         const void* label, VolumeState state) override;
    Result OpenByID(uint64_t id, CFSObject** out, bool followLink) override;
    const char* GetFsName() const override { return "apfs"; }
    uint64_t GetFsType() const override { return kApfsType; }
    // Leaves both arguments unwritten, so callers must set them beforehand.
    void GetFsVersion(uint8_t*, uint8_t*) const override {}
    uint8_t* GetVolumeSerial(uint32_t* length) const override;
    char* GetVolumeName(uint32_t* length) const override;
    // Constant, because SetFsDirty below discards what it is told; the dirty control codes are
    // refused to match.
    bool IsFsDirty() const override { return false; }
    void SetFsDirty(bool) const override {}
    uint64_t GetMaxFileSize() const override { return ~uint64_t{0}; }
    uint32_t GetMaxFileNameLen() const override { return 255; }
    uint32_t GetMaxVolumeNameLen() const override { return 256; }
    Result InitFS(uint64_t* status) override;

    // Null until InitFS has made the container, so calls that may come earlier must test it.
    CApfsSuperBlock* Container() const;
    const PreInitParams& Params() const { return m_params; }

    // Mounts through Init on its own, so it is meant for a fresh object, as in
    // ApfsGetVolumeMetaBitmap. The caller owns the returned bitmap.
    Result GetVolumeMetaBitmap(api::IDeviceRWBlock* device, api::IMessage* sink, uint8_t** bitmap,
                               uint64_t* blocks, uint32_t* blockShift);

protected:
    // The codes for dirty state, bad blocks and resizing are refused here and do not reach the
    // base class.
    Result OnGetDirty() override { return api::kErrNotSupported; }
    Result OnSetDirty() override { return api::kErrNotSupported; }
    Result OnClearDirty() override { return api::kErrNotSupported; }
    Result OnGetBadBlocks() override { return api::kErrNotSupported; }
    Result OnQueryFsExtend() override { return api::kErrNotSupported; }
    Result OnFsExtend() override { return api::kErrNotSupported; }
    Result OnQueryFsShrink() override { return api::kErrNotSupported; }
    Result OnFsShrink() override { return api::kErrNotSupported; }
    Result OnGetInodesCount() override;
    Result OnGetInodeNames() override;
    Result OnGetRetrievalPointers() override;
    Result OnGetSizes() override;
    Result OnGetCompression() override;
    Result OnOpenFork() override;
    Result OnFsSieve() override;

    // Last step of InitFS; harmless to repeat once the root is open.
    Result OpenRootDir();
    Result LogError(Result code, int line) const;
    // The object of an object-based code is the volumes' pseudo directory.
    bool CallsVolumesDir() const;

private:
    // A copy, so the structure given to PreInit need not live until the mount.
    PreInitParams m_params;
};

}  // namespace apfs
}  // namespace VOZD
