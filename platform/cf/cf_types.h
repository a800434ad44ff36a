// The CoreFoundation value model: reference-counted immutable values behind
// opaque pointers, created by the Create/Copy functions (owned by the
// caller, who releases them) and read by the Get functions (not owned).
// Values are strings, numbers, booleans, data, dates, URLs, arrays,
// dictionaries and bundles: IOKit's answers, property lists, the support
// library's files and preferences.
#pragma once

#include <cstdint>

namespace plat {

namespace cf {
class Object;
class String;
class Number;
class Boolean;
class Data;
class Array;
class Dictionary;
class URL;
class Date;
class Bundle;
}  // namespace cf

using CFIndex = long;
using CFTypeID = unsigned long;
using CFHashCode = unsigned long;
using CFOptionFlags = unsigned long;
using Boolean = unsigned char;
using UniChar = uint16_t;

struct CFRange {
    CFIndex location;
    CFIndex length;
};
inline CFRange CFRangeMake(CFIndex location, CFIndex length) {
    return {location, length};
}

enum CFComparisonResult : CFIndex {
    kCFCompareLessThan = -1,
    kCFCompareEqualTo = 0,
    kCFCompareGreaterThan = 1,
};

// Allocators are accepted and ignored where values are made: all memory
// comes from the heap. They matter where a value is handed bytes it frees
// (no-copy data): the default, the system's and malloc's free with free(),
// kCFAllocatorNull never frees.
struct CFAllocator;
using CFAllocatorRef = const CFAllocator*;
inline constexpr CFAllocatorRef kCFAllocatorDefault = nullptr;
extern const CFAllocatorRef kCFAllocatorSystemDefault;
extern const CFAllocatorRef kCFAllocatorMalloc;
extern const CFAllocatorRef kCFAllocatorNull;
// Null from kCFAllocatorNull and for a size of 0 or less.
void* CFAllocatorAllocate(CFAllocatorRef allocator, CFIndex size, CFOptionFlags hint);
void CFAllocatorDeallocate(CFAllocatorRef allocator, void* ptr);

using CFTypeRef = const void*;
using CFStringRef = const cf::String*;
using CFMutableStringRef = cf::String*;
using CFNumberRef = const cf::Number*;
using CFBooleanRef = const cf::Boolean*;
using CFDataRef = const cf::Data*;
using CFMutableDataRef = cf::Data*;
using CFArrayRef = const cf::Array*;
using CFMutableArrayRef = cf::Array*;
using CFDictionaryRef = const cf::Dictionary*;
using CFMutableDictionaryRef = cf::Dictionary*;

// Retain answers its argument. Releasing the last reference frees the value.
// Constant strings and the two booleans are never freed.
CFTypeRef CFRetain(CFTypeRef value);
void CFRelease(CFTypeRef value);
CFIndex CFGetRetainCount(CFTypeRef value);
CFTypeID CFGetTypeID(CFTypeRef value);
// Values of different types are never equal; numbers compare by value.
Boolean CFEqual(CFTypeRef a, CFTypeRef b);
CFHashCode CFHash(CFTypeRef value);
// A readable text of the value, in the old property-list style.
CFStringRef CFCopyDescription(CFTypeRef value);

}  // namespace plat
