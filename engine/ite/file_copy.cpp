#include "ite/file_copy.h"

namespace ite {

api::Result ITE_CopyFiles(api::IInterface*, api::IDeviceRWBlock*, VOZD::CFileSystem*,
                          api::IDeviceRWBlock*, VOZD::CFileSystem*, api::IDeviceRWBlock*, uint64_t,
                          uint8_t, const void*, const void*, const void*, const void*) {
    return api::kErrNotSupported;
}

api::Result ITE_MigrateOs(api::IInterface*, api::IDeviceRWBlock*, api::IDeviceRWBlock*,
                          api::IDeviceRWBlock*, uint64_t, uint8_t, const void*, uint64_t,
                          const void*) {
    return api::kErrNotSupported;
}

}  // namespace ite
