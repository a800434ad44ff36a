#include "fb/fb_filebackup.h"

#include "fb/fb_bag.h"
#include "fb/fb_fimap.h"
#include "fb/fb_log.h"
#include "fb/fb_progress.h"
#include "fb/fb_storage.h"

namespace FB {

CFileBackup::CFileBackup() = default;
CFileBackup::~CFileBackup() = default;

uint32_t CFileBackup::Initialize(IFileBackupEngine*, const String&, OPEN_MODE) {
    return api::kFbNotImplemented;
}
uint32_t CFileBackup::GetPropertyBag(IPropertyBag** out) {
    return m_settings.CopyTo(out);
}
uint32_t CFileBackup::Backup() {
    return api::kFbNotImplemented;
}
uint32_t CFileBackup::EstimateBackup(uint64_t*, uint32_t*) {
    return api::kFbNotImplemented;
}
uint32_t CFileBackup::Restore() {
    return api::kFbNotImplemented;
}
uint32_t CFileBackup::GetRestoreSize(uint64_t* size) {
    if (!size) {
        return api::kFbInvalidPointer;
    }
    *size = 0;
    return api::kFbNotImplemented;
}
uint32_t CFileBackup::SetProgressSink(IProgressSink* sink) {
    m_sink = sink;
    return 0;
}
uint32_t CFileBackup::GetLogEnum(ILogEnum**) {
    return api::kFbNotImplemented;
}
uint32_t CFileBackup::CheckIntegrity(const StringList&) {
    return api::kFbNotImplemented;
}
uint32_t CFileBackup::Abort() {
    m_abortRequest = 1;
    return 0;
}
uint32_t CFileBackup::GetStoredVolumesInfo(std::vector<VOLUME_INFO>*) {
    return api::kFbNotImplemented;
}
uint32_t CFileBackup::GetStorage(IStorage** out) {
    return m_archiveStorage.CopyTo(out);
}
uint32_t CFileBackup::CloseStorage() {
    return api::kFbNotImplemented;
}
uint32_t CFileBackup::Enumerate(IStorage*, uint32_t, EnumCallback) {
    return api::kFbNotImplemented;
}
void CFileBackup::DumpLog() {}
uint32_t CFileBackup::OnBackupObject(uint32_t, IFileSystemObject*) {
    return api::kFbNotImplemented;
}
uint32_t CFileBackup::OnEstimateObject(uint32_t, IFileSystemObject*) {
    return api::kFbNotImplemented;
}
uint32_t CFileBackup::OnRestoreObject(uint32_t, IFileSystemObject*) {
    return api::kFbNotImplemented;
}
uint32_t CFileBackup::OnCleanupContent(uint32_t, IFileSystemObject*) {
    return api::kFbNotImplemented;
}
uint32_t CFileBackup::reconcileRestoredVolume() {
    return api::kFbNotImplemented;
}
void CFileBackup::closeRun() {}
bool CFileBackup::breakRequested() {
    return false;
}

}  // namespace FB
