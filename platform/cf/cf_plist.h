// Property lists in Apple's XML and binary ("bplist00") formats: reading
// into CF values and writing them out. Errors are handed out as a new string
// the caller releases (macOS gives a CFError).
#pragma once

#include "cf/cf_types.h"

namespace plat {

using CFPropertyListRef = CFTypeRef;

enum CFPropertyListFormat : CFIndex {
    kCFPropertyListOpenStepFormat = 1,
    kCFPropertyListXMLFormat_v1_0 = 100,
    kCFPropertyListBinaryFormat_v1_0 = 200,
};

// Accepted for the interface; every container read is mutable here.
inline constexpr CFOptionFlags kCFPropertyListImmutable = 0;
inline constexpr CFOptionFlags kCFPropertyListMutableContainers = 1;
inline constexpr CFOptionFlags kCFPropertyListMutableContainersAndLeaves = 2;

// Nesting deeper than this is refused.
inline constexpr int kPropertyListMaxDepth = 64;

// The value of a whole document, or null with `error` (when not null) set.
CFPropertyListRef CFPropertyListCreateWithData(CFAllocatorRef allocator, CFDataRef data,
                                               CFOptionFlags options, CFPropertyListFormat* format,
                                               CFStringRef* error);
// The document of a value in the XML or binary format; null (and `error`)
// for another format or a value that is not a property list.
CFDataRef CFPropertyListCreateData(CFAllocatorRef allocator, CFPropertyListRef list,
                                   CFPropertyListFormat format, CFOptionFlags options,
                                   CFStringRef* error);

// Reads a file whole and parses it; null with `error` when it cannot.
CFPropertyListRef CFPropertyListCreateFromFile(const char* path, CFStringRef* error);

}  // namespace plat
