#include "cf/cf_date.h"

#include <time.h>

#include <cmath>

#include "cf/cf_object.h"

namespace plat {

namespace cf {

bool Date::Equals(const Object& other) const {
    return other.kind() == Kind::kDate && static_cast<const Date&>(other).m_time == m_time;
}

CFHashCode Date::Hash() const {
    return std::isfinite(m_time) && std::fabs(m_time) < 9e18 ? CFHashCode(int64_t(m_time)) : 0;
}

}  // namespace cf

CFTypeID CFDateGetTypeID() {
    return CFTypeID(cf::Kind::kDate);
}

CFDateRef CFDateCreate(CFAllocatorRef, CFAbsoluteTime at) {
    return new cf::Date(at);
}

CFAbsoluteTime CFDateGetAbsoluteTime(CFDateRef date) {
    const cf::Date* d = cf::As<cf::Date>(date, cf::Kind::kDate);
    return d ? d->time() : 0;
}

CFAbsoluteTime CFAbsoluteTimeGetCurrent() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return double(ts.tv_sec) - kCFAbsoluteTimeIntervalSince1970 + double(ts.tv_nsec) / 1e9;
}

}  // namespace plat
