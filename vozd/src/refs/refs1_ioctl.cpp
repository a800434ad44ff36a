// The control codes and the metadata bitmap.
#include "vozd/src/refs/refs1_fs.h"

#include <cstring>

#include "vozd/src/refs/refs.h"

namespace VOZD {

Result CFileSystemRefs1::IoControl(uint64_t, const void*, size_t, void*, size_t, size_t* returned) {
    if (returned != nullptr) {
        *returned = 0;
    }
    return api::kErrNotSupported;
}

Result RefsGetVolumeMetaBitmap(api::IBaseMemoryManager*, api::IDeviceRWBlock*, api::IMessage*,
                               uint8_t** bitmap, uint64_t*, uint32_t*, uint64_t*) {
    if (bitmap != nullptr) {
        *bitmap = nullptr;
    }
    return api::kErrNotSupported;
}

}  // namespace VOZD
