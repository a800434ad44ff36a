// The open-record tree, open by id and the orphan directory.
#include "vozd/src/refs/refs1_fs.h"

namespace VOZD {

// Filled in as the file records, directories and files land.
CFileReFsRecord1* CFileSystemRefs1::CreateFileReFsRecord(const SmsBigIdentifier1&) {
    return nullptr;
}

CFileReFsRecord1* CFileSystemRefs1::FindFileReFsRecord(const SmsBigIdentifier1&) const {
    return nullptr;
}

CFileReFsRecord1* CFileSystemRefs1::InsertReFsRecord(api::rb_node**, const SmsBigIdentifier1&,
                                                     api::rb_node*) {
    return nullptr;
}

void CFileSystemRefs1::RemoveFileReFsRecord(CFileReFsRecord1*) {}

void CFileSystemRefs1::VisitRecords(RecordVisitor, void*, bool) const {}

uint32_t CFileSystemRefs1::OpenRecordCount() const {
    return 0;
}

void CFileSystemRefs1::TraceRecords(const char*) const {}

Result CFileSystemRefs1::OpenByID(uint64_t id, CFSObject** out, bool) {
    return OpenByIdFlags(id, out, 0);
}

Result CFileSystemRefs1::OpenByIdFlags(uint64_t, CFSObject** out, uint32_t) {
    if (out != nullptr) {
        *out = nullptr;
    }
    return api::kErrNotSupported;
}

Result CFileSystemRefs1::AddToOrpah(CDirRefs1*, const uint16_t*, uint32_t, CFileReFsRecord1*) {
    return api::kErrNotSupported;
}

Result CFileSystemRefs1::PrepareOrphanDirectory() {
    return api::kErrNotSupported;
}

CDirRefs1* CFileSystemRefs1::GetRootDirectory() const {
    return nullptr;
}

Result CFileSystemRefs1::GetVolumeMetaBitmap(api::IMessage*, uint8_t** bitmap, uint64_t*,
                                             uint32_t*, uint64_t*) {
    if (bitmap != nullptr) {
        *bitmap = nullptr;
    }
    return api::kErrNotSupported;
}

Result CFileSystemRefs1::MountObjects(CmsTrCtx1*, uint32_t) {
    return api::kErrNotRecognised;
}

Result CFileSystemRefs1::OpenSystemDirectory(CmsTrCtx1*, uint64_t, const uint16_t*, uint32_t,
                                             CDirRefs1*, bool, CDirRefs1** out) {
    *out = nullptr;
    return api::kErrNotSupported;
}

Result CFileSystemRefs1::LoadUpcase(CmsTrCtx1*, uint32_t) {
    return api::kOk;
}

Result CFileSystemRefs1::InitDasdFile(CmsTrCtx1*, bool) {
    return api::kOk;
}

Result CFileSystemRefs1::InitVerifyBlock(CmsTrCtx1*) {
    return api::kOk;
}

void CFileSystemRefs1::ReleaseObjects() {}

}  // namespace VOZD
