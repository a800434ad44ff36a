// Dates: points in time as seconds since 2001-01-01 00:00 UTC.
#pragma once

#include "cf/cf_types.h"

namespace plat {

using CFAbsoluteTime = double;
using CFTimeInterval = double;
inline constexpr double kCFAbsoluteTimeIntervalSince1970 = 978307200.0;

using CFDateRef = const cf::Date*;

CFTypeID CFDateGetTypeID();
CFDateRef CFDateCreate(CFAllocatorRef alloc, CFAbsoluteTime at);
CFAbsoluteTime CFDateGetAbsoluteTime(CFDateRef date);
// The system's wall clock.
CFAbsoluteTime CFAbsoluteTimeGetCurrent();

}  // namespace plat
