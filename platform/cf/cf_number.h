// Numbers and the two booleans.
#pragma once

#include "cf/cf_types.h"

namespace plat {

enum CFNumberType : CFIndex {
    kCFNumberSInt8Type = 1,
    kCFNumberSInt16Type = 2,
    kCFNumberSInt32Type = 3,
    kCFNumberSInt64Type = 4,
    kCFNumberFloat32Type = 5,
    kCFNumberFloat64Type = 6,
    kCFNumberCharType = 7,
    kCFNumberShortType = 8,
    kCFNumberIntType = 9,
    kCFNumberLongType = 10,
    kCFNumberLongLongType = 11,
    kCFNumberFloatType = 12,
    kCFNumberDoubleType = 13,
    kCFNumberCFIndexType = 14,
    kCFNumberNSIntegerType = 15,
    kCFNumberCGFloatType = 16,
};

CFTypeID CFNumberGetTypeID();
// Null for an unknown type or a null value pointer.
CFNumberRef CFNumberCreate(CFAllocatorRef alloc, CFNumberType type, const void* value);
// The stored kind: SInt8/16/32/64 or Float32/64 (the C names map onto these).
CFNumberType CFNumberGetType(CFNumberRef n);
CFIndex CFNumberGetByteSize(CFNumberRef n);
Boolean CFNumberIsFloatType(CFNumberRef n);
// Converts into `out` (of the size of `type`); false when the conversion
// lost something (range or fraction), the nearest value being stored.
Boolean CFNumberGetValue(CFNumberRef n, CFNumberType type, void* out);
CFComparisonResult CFNumberCompare(CFNumberRef a, CFNumberRef b, void* context);

CFTypeID CFBooleanGetTypeID();
extern const CFBooleanRef kCFBooleanTrue;
extern const CFBooleanRef kCFBooleanFalse;
Boolean CFBooleanGetValue(CFBooleanRef b);

}  // namespace plat
