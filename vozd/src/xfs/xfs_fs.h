// The XFS volume object: read-only, over the Unix-like volume base.
#pragma once

#include <cstdint>

#include "vozd/src/unixfs/unix_fs.h"

namespace VOZD {
namespace Xfs {

class CXfsSuperBlock;

inline constexpr uint64_t kXfsTypeBit = 8192;

// InitFS must succeed before the root or the superblock's fields are used; the file system name,
// type and size limits are constants and can be asked for at once.
class CXfsFileSystem : public CUnixFileSystem {
public:
    CXfsFileSystem(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm, api::ITime* time,
                   api::IBaseLog* log);
    ~CXfsFileSystem() override;

    // Deletes the object itself, so the caller's pointer is dead afterwards.
    void Destroy() override;
    const char* GetFsName() const override { return "xfs"; }
    uint64_t GetFsType() const override { return kXfsTypeBit; }
    void GetFsVersion(uint8_t* major, uint8_t* minor) const override;
    uint8_t* GetVolumeSerial(uint32_t* length) const override;
    char* GetVolumeName(uint32_t* length) const override;
    // A fixed answer: SetFsDirty drops its argument, so setting the flag never changes what is
    // reported here.
    bool IsFsDirty() const override { return false; }
    void SetFsDirty(bool) const override {}
    uint64_t GetMaxFileSize() const override { return ~uint64_t{0}; }
    uint32_t GetMaxFileNameLen() const override { return 256; }
    uint32_t GetMaxVolumeNameLen() const override { return 12; }
    Result InitFS(uint64_t* status) override;
    Result OpenByID(uint64_t id, CFSObject** out, bool followLink) override;
    // Opens the root directory once per mount.
    Result OpenRoot();

    // InitFS must have created the superblock object before the result is dereferenced.
    CXfsSuperBlock* XfsSuper() const;

protected:
    Result OnGetVolumeBitmap() override;
    Result OnGetBadBlocks() override { return api::kErrNotSupported; }
    Result OnQueryFsExtend() override { return api::kErrNotSupported; }
    Result OnFsExtend() override { return api::kErrNotSupported; }
    Result OnQueryFsShrink() override { return api::kErrNotSupported; }
    Result OnFsShrink() override { return api::kErrNotSupported; }

private:
    Result LogError(Result code, int line) const;

    // Borrowed from the superblock object, which owns the memory, so it must not be freed through
    // this pointer or used after that object is gone.
    uint8_t* m_pSuperBuffer = nullptr;
};

}  // namespace Xfs
}  // namespace VOZD
