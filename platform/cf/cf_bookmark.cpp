/*
 * Stores a file's location as a binary property list and turns it back into a URL. The dictionary
 * holds the absolute path, the options and, when the file lies below the given base, its path
 * relative to that base. Resolving prefers the relative path joined to the caller's base, so a
 * folder can move as a whole with its bookmarks still resolving. Only paths are kept, so a file
 * renamed on its own is not followed.
 */
#include <sys/stat.h>

#include <string>

#include "cf/cf.h"

namespace plat {

namespace {

const CFStringRef kPathKey = CFSTR("Path");
const CFStringRef kRelativeKey = CFSTR("RelativePath");
const CFStringRef kOptionsKey = CFSTR("Options");

// The caller owns the string stored here and must release it.
void SetError(CFStringRef* error, const char* text) {
    if (error) {
        *error = CFStringCreateWithCString(nullptr, text, kCFStringEncodingUTF8);
    }
}

// Gives the absolute path, or an empty string for a null URL or a failed conversion, which callers
// test for.
std::string PathOf(CFURLRef url) {
    uint8_t buf[kCFURLMaxPathLength];
    if (!url || !CFURLGetFileSystemRepresentation(url, true, buf, sizeof buf)) {
        return "";
    }
    return reinterpret_cast<const char*>(buf);
}

CFStringRef Text(const std::string& s) {
    return CFStringCreateWithBytes(nullptr, reinterpret_cast<const uint8_t*>(s.data()),
                                   CFIndex(s.size()), kCFStringEncodingUTF8, false);
}

// The type is checked first because a property list may hold any kind of value under a key.
std::string Utf8(CFTypeRef s) {
    char buf[kCFURLMaxPathLength];
    if (CFGetTypeID(s) != CFStringGetTypeID() ||
        !CFStringGetCString(static_cast<CFStringRef>(s), buf, sizeof buf, kCFStringEncodingUTF8)) {
        return "";
    }
    return buf;
}

}  // namespace

CFDataRef CFURLCreateBookmarkData(CFAllocatorRef, CFURLRef url,
                                  CFURLBookmarkCreationOptions options, CFArrayRef,
                                  CFURLRef relativeToURL, CFStringRef* error) {
    if (error) {
        *error = nullptr;
    }
    std::string path = PathOf(url);
    struct stat st {};
    if (path.empty() || path[0] != '/') {
        SetError(error, "not a file URL");
        return nullptr;
    }
    // lstat does not follow links, so a symbolic link counts as existing even when its target is
    // gone.
    if (::lstat(path.c_str(), &st) != 0) {
        SetError(error, "the file does not exist");
        return nullptr;
    }
    CFMutableDictionaryRef d = CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                                         &kCFTypeDictionaryValueCallBacks);
    CFStringRef p = Text(path);
    CFDictionarySetValue(d, kPathKey, p);
    // The dictionary retains what it is given, so the local reference is dropped at once.
    CFRelease(p);
    int64_t opts = int64_t(options);
    CFNumberRef n = CFNumberCreate(nullptr, kCFNumberSInt64Type, &opts);
    CFDictionarySetValue(d, kOptionsKey, n);
    CFRelease(n);
    std::string base = PathOf(relativeToURL);
    if (!base.empty()) {
        // The slash stops a partial name from matching: base /a/b becomes /a/b/, which /a/bc/x
        // does not start with, while /a/b/c.txt gives c.txt.
        if (base.back() != '/') {
            base += '/';
        }
        if (path.compare(0, base.size(), base) == 0 && path.size() > base.size()) {
            CFStringRef r = Text(path.substr(base.size()));
            CFDictionarySetValue(d, kRelativeKey, r);
            CFRelease(r);
        }
    }
    CFDataRef data =
        CFPropertyListCreateData(nullptr, d, kCFPropertyListBinaryFormat_v1_0, 0, nullptr);
    CFRelease(d);
    return data;
}

CFURLRef CFURLCreateByResolvingBookmarkData(CFAllocatorRef, CFDataRef bookmark,
                                            CFURLBookmarkResolutionOptions, CFURLRef relativeToURL,
                                            CFArrayRef, Boolean* isStale, CFStringRef* error) {
    if (error) {
        *error = nullptr;
    }
    if (isStale) {
        *isStale = false;
    }
    CFTypeRef v = CFPropertyListCreateWithData(nullptr, bookmark, 0, nullptr, nullptr);
    if (!v || CFGetTypeID(v) != CFDictionaryGetTypeID()) {
        if (v) {
            CFRelease(v);
        }
        SetError(error, "not a bookmark");
        return nullptr;
    }
    auto d = static_cast<CFDictionaryRef>(v);
    std::string path = Utf8(CFDictionaryGetValue(d, kPathKey));
    std::string rel = Utf8(CFDictionaryGetValue(d, kRelativeKey));
    std::string base = PathOf(relativeToURL);
    // Released only now, since the values read above belong to the dictionary; the strings are
    // copies.
    CFRelease(v);
    if (!rel.empty() && !base.empty()) {
        // The root is replaced by an empty string so that "/" and "x" give "/x" and not "//x".
        path = (base == "/" ? "" : base) + "/" + rel;
    }
    if (path.empty() || path[0] != '/') {
        SetError(error, "not a bookmark");
        return nullptr;
    }
    struct stat st {};
    // A missing file is not an error: the URL is still returned and only isStale reports it. st is
    // meaningful only when exists is true, hence the test before S_ISDIR.
    bool exists = ::lstat(path.c_str(), &st) == 0;
    if (isStale) {
        *isStale = !exists;
    }
    return CFURLCreateFromFileSystemRepresentation(
        nullptr, reinterpret_cast<const uint8_t*>(path.data()), CFIndex(path.size()),
        exists && S_ISDIR(st.st_mode));
}

}  // namespace plat
