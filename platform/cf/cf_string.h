// Immutable Unicode strings.
#pragma once

#include <string>

#include "cf/cf_types.h"

namespace plat {

using CFStringEncoding = uint32_t;
inline constexpr CFStringEncoding kCFStringEncodingMacRoman = 0;  // its ASCII part only
inline constexpr CFStringEncoding kCFStringEncodingASCII = 0x0600;
inline constexpr CFStringEncoding kCFStringEncodingISOLatin1 = 0x0201;
inline constexpr CFStringEncoding kCFStringEncodingUTF8 = 0x08000100;
// UTF-16 in the host's order (a BOM leads when read or asked for), and in a
// fixed order without a BOM.
inline constexpr CFStringEncoding kCFStringEncodingUnicode = 0x0100;
inline constexpr CFStringEncoding kCFStringEncodingUTF16 = 0x0100;
inline constexpr CFStringEncoding kCFStringEncodingUTF16BE = 0x10000100;
inline constexpr CFStringEncoding kCFStringEncodingUTF16LE = 0x14000100;

inline constexpr CFOptionFlags kCFCompareCaseInsensitive = 1;  // ASCII letters

CFTypeID CFStringGetTypeID();

// Null when the bytes are not valid in the encoding, or the encoding is not
// one of those above.
CFStringRef CFStringCreateWithCString(CFAllocatorRef alloc, const char* text,
                                      CFStringEncoding encoding);
CFStringRef CFStringCreateWithBytes(CFAllocatorRef alloc, const uint8_t* bytes, CFIndex length,
                                    CFStringEncoding encoding, Boolean external_representation);
// Strings made of UTF-16 units (these two, and bytes in a UTF-16 encoding)
// are kept as UTF-16: CFStringGetCStringPtr gives null for them. Unpaired
// surrogates become U+FFFD.
CFStringRef CFStringCreateWithCharacters(CFAllocatorRef alloc, const UniChar* chars, CFIndex count);
// Copies the units; `contentsDeallocator` then frees them (kCFAllocatorNull:
// the caller keeps them).
CFStringRef CFStringCreateWithCharactersNoCopy(CFAllocatorRef alloc, const UniChar* chars,
                                               CFIndex count, CFAllocatorRef contentsDeallocator);
CFStringRef CFStringCreateCopy(CFAllocatorRef alloc, CFStringRef s);

// Lengths and indexes count UTF-16 units.
CFIndex CFStringGetLength(CFStringRef s);
UniChar CFStringGetCharacterAtIndex(CFStringRef s, CFIndex index);
void CFStringGetCharacters(CFStringRef s, CFRange range, UniChar* out);

// False when the buffer (terminating NUL included) is too small or the text
// cannot be written in the encoding; the buffer then holds an empty text.
Boolean CFStringGetCString(CFStringRef s, char* buffer, CFIndex size, CFStringEncoding encoding);
// Converts the range's characters into `buffer` (or, with a null buffer,
// only measures them) and answers how many UTF-16 units were converted;
// `usedBufLen` (when not null) gets the bytes written. It stops at the first
// character that does not fit in `maxBufLen` or has no form in the encoding
// (written as `lossByte` instead when that is not 0). An external
// representation of kCFStringEncodingUTF16 starts with a BOM.
CFIndex CFStringGetBytes(CFStringRef s, CFRange range, CFStringEncoding encoding, uint8_t lossByte,
                         Boolean isExternalRepresentation, uint8_t* buffer, CFIndex maxBufLen,
                         CFIndex* usedBufLen);
// The stored UTF-8 text for UTF-8 (and for ASCII when the text is ASCII);
// null otherwise and for strings kept as UTF-16. Lives as long as the
// string.
const char* CFStringGetCStringPtr(CFStringRef s, CFStringEncoding encoding);
CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding);

// Compares UTF-16 units.
CFComparisonResult CFStringCompare(CFStringRef a, CFStringRef b, CFOptionFlags options);

// A constant string: the same object for the same text, never freed.
CFStringRef CFStringMakeConstant(const char* utf8);

// Ours, for C++ callers: the string's UTF-8 text; empty for null or a value
// of another type.
std::string CFStringGetUTF8(CFStringRef s);

}  // namespace plat

#define CFSTR(text) ::plat::CFStringMakeConstant("" text "")
