#include "fb/fb_workset.h"

#include "fb/fb_bag.h"
#include "fb/fb_log.h"
#include "fb/fb_storage.h"

namespace FB {

CWorkingSetEnum::CWorkingSetEnum() = default;
CWorkingSetEnum::~CWorkingSetEnum() = default;

uint32_t CWorkingSetEnum::Initialize(IPropertyBag* bag, IStorage* storage, CLogEnum* log) {
    (void)bag;
    (void)storage;
    (void)log;
    return api::kFbNotImplemented;
}

uint32_t CWorkingSetEnum::Reset() {
    return api::kFbNotImplemented;
}

uint32_t CWorkingSetEnum::GetNext(IFileSystemObject** out) {
    if (out == nullptr) {
        return api::kFbInvalidPointer;
    }
    *out = nullptr;
    return api::kFbNotImplemented;
}

uint32_t CWorkingSetEnum::Exclude(const String& path) {
    (void)path;
    return 0;
}

CWorkingSetEnum::Settings CWorkingSetEnum::readSettings() const {
    return Settings{};
}

uint32_t CWorkingSetEnum::nextCandidate(const Settings&, CSmartPtr<IFileSystemObject>&) {
    return api::kFbNotImplemented;
}

bool CWorkingSetEnum::leftOut(IFileSystemObject*) const {
    return false;
}

}  // namespace FB
