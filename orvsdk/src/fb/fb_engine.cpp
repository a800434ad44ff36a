#include "fb/fb_engine.h"

#include "core/api/result_codes.h"

namespace FB {

void CRunCreations::Record(const String& path, bool isFolder) {
    if (path.empty() || Holds(path)) {
        return;
    }
    m_entries.push_back(Entry{path, isFolder});
}

bool CRunCreations::Holds(const String& path) const {
    for (const Entry& entry : m_entries) {
        if (entry.path == path) {
            return true;
        }
    }
    return false;
}

uint32_t CRunCreations::RemoveAll(CLogEnum* log) {
    (void)log;
    m_entries.clear();
    return api::kFbNotImplemented;
}

CRunCreations* FBCurrentRunCreations() {
    return nullptr;
}

void FBRecordCreation(const String& path, bool isFolder) {
    if (CRunCreations* list = FBCurrentRunCreations()) {
        list->Record(path, isFolder);
    }
}

uint32_t GetEngineInstance(IFileBackupEngine** out) {
    if (out == nullptr) {
        return api::kFbInvalidPointer;
    }
    *out = nullptr;
    return api::kFbNotImplemented;
}

uint32_t FBEngineCount() {
    return 0;
}

}  // namespace FB
