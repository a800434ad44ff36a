// Thin wrappers over CoreFoundation that hand out owning references and
// standard types. They never throw for a failing call: a failure is an empty
// reference or an empty Optional. Every reference they return is the
// caller's, those of get-rule calls included (they are retained).
#pragma once

#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <utility>

#include "cf/cf.h"
#include "cfprefs/cf_preferences.h"
#include "mcom/cf_ref.h"
#include "mcom/file_path.h"
#include "mcom/result.h"

namespace mcom {

// Dictionaries (the CF type callbacks: keys and values are retained).
using CFPair = std::pair<plat::CFTypeRef, plat::CFTypeRef>;
// Zero pairs give a valid empty dictionary.
CFRef<plat::CFDictionaryRef> MakeDictionary(std::span<const CFPair> pairs);
CFRef<plat::CFDictionaryRef> MakeDictionary(std::initializer_list<CFPair> pairs);
CFRef<plat::CFMutableDictionaryRef> MakeMutableDictionary(plat::CFIndex capacity = 0);
CFRef<plat::CFMutableDictionaryRef> MutableCopy(plat::CFDictionaryRef dictionary);
// Calls `visit` once for each entry; `visit` must not be empty.
void ForEach(plat::CFDictionaryRef dictionary,
             const std::function<void(plat::CFTypeRef key, plat::CFTypeRef value)>& visit);
void SetValue(plat::CFMutableDictionaryRef dictionary, plat::CFTypeRef key,
              plat::CFTypeRef value) noexcept;
void RemoveValue(plat::CFMutableDictionaryRef dictionary, plat::CFTypeRef key) noexcept;

// Arrays.
CFRef<plat::CFArrayRef> MakeArray(std::span<const plat::CFTypeRef> values);
CFRef<plat::CFArrayRef> MakeArray(std::initializer_list<plat::CFTypeRef> values);
plat::CFIndex Count(plat::CFArrayRef array) noexcept;
bool Contains(plat::CFArrayRef array, plat::CFTypeRef value) noexcept;
CFRef<plat::CFMutableArrayRef> MutableCopy(plat::CFArrayRef array);
void InsertAt(plat::CFMutableArrayRef array, plat::CFIndex index, plat::CFTypeRef value) noexcept;

// Strings. The text in `encoding`: the string's own C text when it has one,
// else converted character by character (stopping at the first that has no
// form in the encoding); empty when none converts.
std::string ToString(plat::CFStringRef string,
                     plat::CFStringEncoding encoding = plat::kCFStringEncodingUTF8);
// Null when the text is not UTF-8.
CFRef<plat::CFStringRef> MakeString(const char* utf8);

// URLs.
CFRef<plat::CFURLRef> MakeURL(const FilePath& path, bool isDirectory);
CFRef<plat::CFURLRef> MakeURL(const std::string& path, bool isDirectory);
CFRef<plat::CFURLRef> MakeDirectoryURL(const FilePath& path);
CFRef<plat::CFStringRef> CopyPOSIXPath(plat::CFURLRef url);
// Empty when the URL has no file-system form or it needs 1024 bytes or more.
Optional<FilePath> ToFilePath(plat::CFURLRef url, bool resolveAgainstBase = true);
CFRef<plat::CFDataRef> CreateBookmark(plat::CFURLRef url);
// Relative to `base` when it is given.
Optional<CFRef<plat::CFDataRef>> CreateMinimalBookmark(plat::CFURLRef url,
                                                       plat::CFURLRef base = nullptr);

// Bundles.
CFRef<plat::CFBundleRef> MakeBundle(plat::CFURLRef url);
// Empty when there is none.
CFRef<plat::CFBundleRef> MainBundle();
CFRef<plat::CFURLRef> CopyExecutableURL(plat::CFBundleRef bundle);
CFRef<plat::CFURLRef> CopyBundleURL(plat::CFBundleRef bundle);
// Empty when there is none.
CFRef<plat::CFDictionaryRef> InfoDictionary(plat::CFBundleRef bundle);

// Data and property lists.
const uint8_t* BytePtr(plat::CFDataRef data) noexcept;
plat::CFIndex Length(plat::CFDataRef data) noexcept;
void CopyBytes(plat::CFDataRef data, plat::CFRange range, uint8_t* out) noexcept;
// The data takes the bytes as `deallocator` says (kCFAllocatorNull: the
// caller keeps them).
CFRef<plat::CFDataRef> MakeDataNoCopy(const uint8_t* bytes, plat::CFIndex length,
                                      plat::CFAllocatorRef deallocator);
// A whole file in one read; empty on any failure, a read shorter than the
// size the file had when opened included.
CFRef<plat::CFDataRef> DataFromFile(const FilePath& path);
CFRef<plat::CFDataRef> SerializePropertyList(plat::CFPropertyListRef list,
                                             plat::CFPropertyListFormat format);
// Empty when the data is no property list.
CFRef<plat::CFPropertyListRef> ParsePropertyList(plat::CFDataRef data);

// Dates.
CFRef<plat::CFDateRef> MakeDate(plat::CFAbsoluteTime at);
plat::CFAbsoluteTime AbsoluteTime(plat::CFDateRef date) noexcept;
// Seconds since 1970-01-01 00:00 UTC.
double UnixTime(plat::CFDateRef date) noexcept;

// Application preferences.
// Present only when the key is set to a valid boolean form.
Optional<bool> BooleanPreference(plat::CFStringRef key, plat::CFStringRef applicationID);
// Empty when the key is not set.
CFRef<plat::CFPropertyListRef> PreferenceValue(plat::CFStringRef key,
                                               plat::CFStringRef applicationID);

}  // namespace mcom
