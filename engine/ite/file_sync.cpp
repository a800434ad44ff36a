#include "ite/file_sync.h"

#include "ite/ufile_tree.h"

namespace ite {

api::Result ITE_FileSync(api::IInterface*, api::IDeviceRWBlock*, VOZD::CFileSystem*,
                         api::IDeviceRWBlock*, api::IIndexFile*, api::IDeviceRWBlock*,
                         api::IIndexFile*, uint8_t, const void*, api::IDeviceRWBlock*, const void*,
                         const void*, const void*, uint32_t) {
    return api::kErrNotSupported;
}
api::Result ITE_FileSyncCdp(api::IInterface*, uint32_t, api::IIndexFile*, api::IDeviceRWBlock*,
                            VOZD::CFileSystem*, api::IDeviceRWBlock*, api::IIndexFile*, uint8_t,
                            const void*, api::IDeviceRWBlock*, const void*, const void*,
                            const void*, uint64_t, uint64_t, CdpNameFn, CdpDataFn) {
    return api::kErrNotSupported;
}
api::Result ITE_CheckSyncState(api::IInterface*, VOZD::CFileSystem*, api::IIndexFile*,
                               api::IIndexFile*, api::IIndexFile*, uint32_t, uint8_t, const void*,
                               const void*, uint64_t, EnumTreeCallback, uint32_t*) {
    return api::kErrNotSupported;
}
api::Result ITE_FBMarkChangedFiles(api::IInterface*, VOZD::CFileSystem*, api::IIndexFile*,
                                   api::IIndexFile*, uint8_t, const void*, const void*,
                                   uint32_t*) {
    return api::kErrNotSupported;
}

}  // namespace ite
