// Stand-ins for the steps that need the directory objects, until those land.
#include "vozd/src/refs/refs1_fs.h"

namespace VOZD {

// Callers have to be ready for a null root.
CDirRefs1* CFileSystemRefs1::GetRootDirectory() const {
    return nullptr;
}
// Clears the result before failing, so a caller never reads a stale pointer. OpenByID ends here
// too and fails the same way.
Result CFileSystemRefs1::OpenByIdFlags(uint64_t, CFSObject** out, uint32_t) {
    if (out != nullptr) {
        *out = nullptr;
    }
    return api::kErrNotSupported;
}
Result CFileSystemRefs1::PrepareOrphanDirectory() {
    return api::kErrNotSupported;
}
Result CFileSystemRefs1::AddToOrpah(CDirRefs1*, const uint16_t*, uint32_t, CFileReFsRecord1*) {
    return api::kErrNotSupported;
}
// Only the bitmap pointer is cleared; the three size outputs keep whatever the caller had in them.
Result CFileSystemRefs1::GetVolumeMetaBitmap(api::IDeviceRWBlock*, api::IMessage*, uint8_t** bitmap,
                                             uint64_t*, uint32_t*, uint64_t*) {
    if (bitmap != nullptr) {
        *bitmap = nullptr;
    }
    return api::kErrNotSupported;
}
// Reports "not recognised" where the neighbouring steps report "not supported", so callers can
// tell the two apart.
Result CFileSystemRefs1::MountObjects(CmsTrCtx1*, uint32_t) {
    return api::kErrNotRecognised;
}
Result CFileSystemRefs1::OpenSystemDirectory(CmsTrCtx1*, uint64_t, const uint16_t*, uint32_t,
                                             CDirRefs1*, bool, CDirRefs1** out) {
    *out = nullptr;
    return api::kErrNotSupported;
}
Result CFileSystemRefs1::InitDasdFile(CmsTrCtx1*, bool) {
    return api::kErrNotSupported;
}
// Does real work, unlike its neighbours: the open records are released through it.
void CFileSystemRefs1::ReleaseObjects() {
    ReleaseRecords();
}

}  // namespace VOZD
