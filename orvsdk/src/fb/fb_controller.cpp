// Task settings, chain folders and the task file of a file-level backup run.
#include "fb/fb_controller.h"

#include "fb/fb_bag.h"
#include "fb/fb_log.h"
#include "fb/fb_storage.h"

namespace FB {

String ChainFolderName(const char* prefix, int64_t value) {
    (void)prefix;
    (void)value;
    return String();
}

String TaskFolderName(int64_t unixSeconds) {
    (void)unixSeconds;
    return String();
}

bool PathComponentsBegin(const String& path, const String& prefix) {
    (void)path;
    (void)prefix;
    return false;
}

CPropertyController::CPropertyController(uint32_t mode) : m_mode(mode) {}

CPropertyController::~CPropertyController() = default;

uint32_t CPropertyController::GetPropertyBag(IPropertyBag** out) {
    return m_settings.CopyTo(out);
}

uint32_t CPropertyController::ValidateSettings(const CSmartPtr<IPropertyBag>& settings,
                                               const CSmartPtr<CLogEnum>& log) {
    (void)settings;
    (void)log;
    return api::kFbNotImplemented;
}

uint32_t CPropertyController::LoadConstraints(IPropertyBag* settings) {
    (void)settings;
    return api::kFbNotImplemented;
}

uint32_t CPropertyController::RetargetConstraints(IPropertyBag* settings, const String& source,
                                                  const String& target) {
    (void)settings;
    (void)source;
    (void)target;
    return api::kFbNotImplemented;
}

uint32_t CPropertyController::findLatestIncrement(IStorage* storage) {
    (void)storage;
    return api::kFbNotImplemented;
}

DATE CPropertyController::backupFileDate(const String& path, IPropertyBag* settings) {
    (void)path;
    (void)settings;
    return 0;
}

DATE CPropertyController::currentTimeValue() {
    return 0;
}

uint32_t CPropertyController::createNonexistingDir(IStorage* storage, const String& path,
                                                   bool failIfExists) {
    (void)storage;
    (void)path;
    (void)failIfExists;
    return api::kFbNotImplemented;
}

uint32_t CPropertyController::task_fileToConstraintsList(IFileSystemObject* file, bool readMasks) {
    (void)file;
    (void)readMasks;
    return api::kFbNotImplemented;
}

uint32_t CPropertyController::constraints_listToTaskFile(const StringList& list,
                                                         IFileSystemObject* file) {
    (void)list;
    (void)file;
    return api::kFbNotImplemented;
}

void CPropertyController::makeReducedConstraintsList(const StringList& list) {
    (void)list;
}

uint32_t CPropertyController::validateCreate(IPropertyBag* bag) {
    (void)bag;
    return api::kFbNotImplemented;
}

uint32_t CPropertyController::validateRestore(IPropertyBag* bag) {
    (void)bag;
    return api::kFbNotImplemented;
}

uint32_t CPropertyController::validateBrowse(IPropertyBag* bag) {
    (void)bag;
    return api::kFbNotImplemented;
}

void CPropertyController::record(const String& path, bool isFolder) {
    (void)path;
    (void)isFolder;
}

}  // namespace FB
