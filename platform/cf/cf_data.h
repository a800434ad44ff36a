// Byte buffers.
#pragma once

#include "cf/cf_types.h"

namespace plat {

CFTypeID CFDataGetTypeID();
CFDataRef CFDataCreate(CFAllocatorRef alloc, const uint8_t* bytes, CFIndex length);
// Uses the bytes as they are; `bytesDeallocator` frees them when the data
// goes (kCFAllocatorNull: the caller keeps them, and they must outlive the
// data). Null for a negative length.
CFDataRef CFDataCreateWithBytesNoCopy(CFAllocatorRef alloc, const uint8_t* bytes, CFIndex length,
                                      CFAllocatorRef bytesDeallocator);
// `capacity` is a hint; 0 means no limit.
CFMutableDataRef CFDataCreateMutable(CFAllocatorRef alloc, CFIndex capacity);
void CFDataAppendBytes(CFMutableDataRef data, const uint8_t* bytes, CFIndex length);
CFIndex CFDataGetLength(CFDataRef data);
const uint8_t* CFDataGetBytePtr(CFDataRef data);
// Copies the range; a range outside the data copies nothing.
void CFDataGetBytes(CFDataRef data, CFRange range, uint8_t* out);

}  // namespace plat
