// The volume object of a Btrfs volume: the mount order over the superblock
// object, the volume's facts and its control codes. The default subvolume
// is the root; other subvolumes are folders where their parents name them.
// Read only: every change and every resize is refused.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vozd/src/unixfs/unix_fs.h"

namespace VOZD::Btrfs {

class CBtrFsSuperBlock;

class CBtrFsFileSystem final : public CUnixFileSystem {
public:
    CBtrFsFileSystem(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm, api::ITime* time,
                     api::IBaseLog* log);
    ~CBtrFsFileSystem() override;

    void Destroy() override;
    const char* GetFsName() const override { return "Btrfs v4.10.2"; }
    uint64_t GetFsType() const override { return 0x8000; }
    void GetFsVersion(uint8_t* major, uint8_t* minor) const override;
    uint8_t* GetVolumeSerial(uint32_t* length) const override;
    char* GetVolumeName(uint32_t* length) const override;
    bool IsFsDirty() const override { return false; }
    void SetFsDirty(bool) const override {}
    uint64_t GetMaxFileSize() const override { return ~uint64_t{0}; }
    uint32_t GetMaxFileNameLen() const override { return 255; }
    uint32_t GetMaxVolumeNameLen() const override { return 256; }
    Result SetVolumeInfo(const void*, uint32_t, uint8_t, const void*, VolumeState) override {
        return api::kErrNotSupported;
    }
    Result InitFS(uint64_t* status) override;

    CBtrFsSuperBlock* BtrSuper() const;

protected:
    Result OnGetVolumeBitmap() override;
    Result OnGetVolumeInfo() override;
    Result OnGetDirty() override { return api::kErrNotSupported; }
    Result OnSetDirty() override { return api::kErrNotSupported; }
    Result OnClearDirty() override { return api::kErrNotSupported; }
    Result OnGetBadBlocks() override { return api::kErrNotSupported; }
    Result OnQueryFsExtend() override { return api::kErrNotSupported; }
    Result OnFsExtend() override { return api::kErrNotSupported; }
    Result OnQueryFsShrink() override { return api::kErrNotSupported; }
    Result OnFsShrink() override { return api::kErrNotSupported; }

private:
    Result OpenRoot();
    Result LogErr(Result code, int line) const;
};

}  // namespace VOZD::Btrfs
