// Error objects: a domain, a code and a dictionary of details. Created by
// CFErrorCreate (owned by the caller, who releases them); the domain and
// the details are kept for the error's life.
#pragma once

#include "cf/cf_string.h"
#include "cf/cf_types.h"

namespace plat {

namespace cf {
class Error;
}  // namespace cf

using CFErrorRef = const cf::Error*;
using CFErrorDomain = CFStringRef;

#define kCFErrorDomainPOSIX CFSTR("NSPOSIXErrorDomain")
#define kCFErrorDomainOSStatus CFSTR("NSOSStatusErrorDomain")
#define kCFErrorDomainMach CFSTR("NSMachErrorDomain")
#define kCFErrorDomainCocoa CFSTR("NSCocoaErrorDomain")

// Keys of the details dictionary.
#define kCFErrorLocalizedDescriptionKey CFSTR("NSLocalizedDescription")
#define kCFErrorLocalizedFailureReasonKey CFSTR("NSLocalizedFailureReason")
#define kCFErrorUnderlyingErrorKey CFSTR("NSUnderlyingError")

CFTypeID CFErrorGetTypeID();
// Null without a domain (or one that is not a string). `userInfo` may be
// null; it is copied, so later changes to a mutable one do not show.
CFErrorRef CFErrorCreate(CFAllocatorRef alloc, CFErrorDomain domain, CFIndex code,
                         CFDictionaryRef userInfo);
// The same from parallel arrays of keys and values.
CFErrorRef CFErrorCreateWithUserInfoKeysAndValues(CFAllocatorRef alloc, CFErrorDomain domain,
                                                  CFIndex code, const void* const* userInfoKeys,
                                                  const void* const* userInfoValues,
                                                  CFIndex numUserInfoValues);
// Not owned; null for something that is not an error.
CFErrorDomain CFErrorGetDomain(CFErrorRef error);
// 0 for something that is not an error.
CFIndex CFErrorGetCode(CFErrorRef error);
// Owned: an empty dictionary when the error has no details.
CFDictionaryRef CFErrorCopyUserInfo(CFErrorRef error);
// Owned: the localized description when the details hold one, else the
// system's generic text naming the domain and the code.
CFStringRef CFErrorCopyDescription(CFErrorRef error);
// Owned, or null when the details hold no failure reason.
CFStringRef CFErrorCopyFailureReason(CFErrorRef error);

}  // namespace plat
