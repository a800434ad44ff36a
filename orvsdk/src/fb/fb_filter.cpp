#include "fb/fb_filter.h"

#include "fb/fb_bag.h"

namespace FB {

uint32_t CFBFilter::ParseConstraints(IPropertyBag* bag) {
    if (bag == nullptr) {
        return api::kFbInvalidPointer;
    }
    return api::kFbNotImplemented;
}

void CFBFilter::internalParseConstraints(const String& line) {
    (void)line;
}

void CFBFilter::ResetConstraints() {
    m_pathAt = 0;
    m_includeAt = 0;
    m_excludeAt = 0;
}

bool CFBFilter::GetNextConstraint(String& path, String& include, String& exclude) {
    (void)path;
    (void)include;
    (void)exclude;
    return false;
}

String CFBFilter::internalSubstEnvironment(const String& text) {
    return text;
}

}  // namespace FB
