// URLs, mostly file URLs. A URL keeps its text as given and an optional base
// it is relative to. Texts are parsed strictly: characters a URL may not hold
// (spaces, non-ASCII, a lone '%') give no URL rather than being escaped.
// File URLs keep macOS's path limit: a path of kCFURLMaxPathLength bytes or
// more gives no URL.
#pragma once

#include "cf/cf_types.h"

namespace plat {

using CFURLRef = const cf::URL*;

enum CFURLPathStyle : CFIndex {
    kCFURLPOSIXPathStyle = 0,
};

// PATH_MAX on macOS, the terminating NUL included.
inline constexpr CFIndex kCFURLMaxPathLength = 1024;

CFTypeID CFURLGetTypeID();

// A file URL of the path's bytes; a relative path is relative to the current
// directory, which becomes the base. Null for an empty or too long path.
CFURLRef CFURLCreateFromFileSystemRepresentation(CFAllocatorRef alloc, const uint8_t* buffer,
                                                 CFIndex length, Boolean isDirectory);
CFURLRef CFURLCreateWithFileSystemPath(CFAllocatorRef alloc, CFStringRef path, CFURLPathStyle style,
                                       Boolean isDirectory);
// Null when the text is not a valid URL (or relative reference, with a base).
CFURLRef CFURLCreateWithString(CFAllocatorRef alloc, CFStringRef text, CFURLRef base);

// The decoded path, without a trailing '/' but for the root, NUL-terminated.
// False for a URL that is not a file URL, a path holding a NUL, or a buffer
// too small; the buffer then holds an empty text.
Boolean CFURLGetFileSystemRepresentation(CFURLRef url, Boolean resolveAgainstBase, uint8_t* buffer,
                                         CFIndex maxLength);
// The decoded path of the URL itself (not resolved against its base), without
// a trailing '/' but for the root.
CFStringRef CFURLCopyFileSystemPath(CFURLRef url, CFURLPathStyle style);

// The text as given; lives as long as the URL.
CFStringRef CFURLGetString(CFURLRef url);
// Not retained; null for an absolute URL.
CFURLRef CFURLGetBaseURL(CFURLRef url);
// The URL resolved against its base; the URL itself (retained) when it has
// none.
CFURLRef CFURLCopyAbsoluteURL(CFURLRef url);
Boolean CFURLHasDirectoryPath(CFURLRef url);
CFURLRef CFURLCreateCopyAppendingPathComponent(CFAllocatorRef alloc, CFURLRef url,
                                               CFStringRef pathComponent, Boolean isDirectory);
// The last non-empty segment of the path, decoded; "/" for the root.
CFStringRef CFURLCopyLastPathComponent(CFURLRef url);

// Bookmarks: data that finds a file again. Here a binary property list of
// the file's absolute path and, relative to a base when one is given, its
// path below that base. Null (and `error`, a new string) when the URL is no
// file URL or names nothing that exists.
using CFURLBookmarkCreationOptions = CFOptionFlags;
using CFURLBookmarkResolutionOptions = CFOptionFlags;
inline constexpr CFURLBookmarkCreationOptions kCFURLBookmarkCreationMinimalBookmarkMask = 0x200;
CFDataRef CFURLCreateBookmarkData(CFAllocatorRef alloc, CFURLRef url,
                                  CFURLBookmarkCreationOptions options,
                                  CFArrayRef resourcePropertiesToInclude, CFURLRef relativeToURL,
                                  CFStringRef* error);
// The file's URL: below `relativeToURL` when the bookmark was made relative
// to a base and one is given, else at its absolute path. `isStale` is set
// when the file is no longer there.
CFURLRef CFURLCreateByResolvingBookmarkData(CFAllocatorRef alloc, CFDataRef bookmark,
                                            CFURLBookmarkResolutionOptions options,
                                            CFURLRef relativeToURL,
                                            CFArrayRef resourcePropertiesToInclude,
                                            Boolean* isStale, CFStringRef* error);

}  // namespace plat
