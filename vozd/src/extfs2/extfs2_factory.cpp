// The factory of the own ext2/3/4 volume object, and the metadata bitmap
// of an ext volume for metadata dumps and metadata-only copies.
#include "core/api/result.h"
#include "vozd/src/extfs2/extfs2.h"

namespace VOZD {

CFileSystem* CreateFsExt2(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm,
                          api::ITime* time, api::IBaseLog* log) {
    return new (mm) ExtFS2::CExtFsFileSystem(mm, sm, time, log);
}

Result ExtGetVolumeMetaBitmap(api::IBaseMemoryManager* mm, api::IDeviceRWBlock* device,
                              api::IMessage* sink, uint8_t** bitmap, uint64_t* blocks,
                              uint32_t* blockShift, uint32_t* errors) {
    if (mm == nullptr || device == nullptr || bitmap == nullptr || blocks == nullptr ||
        blockShift == nullptr || errors == nullptr) {
        return api::kErrInvalid;
    }
    *bitmap = nullptr;
    *errors = 0;
    auto* fs = new (mm) ExtFS2::CExtFsFileSystem(mm, nullptr, nullptr, nullptr);
    if (fs == nullptr) {
        return api::kErrNoMemory;
    }
    const Result rc = fs->GetVolumeMetaBitmap(device, sink, bitmap, blocks, blockShift, errors);
    if (rc != api::kOk && *bitmap != nullptr) {
        mm->Free(*bitmap);
        *bitmap = nullptr;
    }
    fs->CloseAll();
    fs->Destroy();
    return rc;
}

}  // namespace VOZD
