#include "mcom/cf.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace mcom {

using namespace plat;

CFRef<CFDictionaryRef> MakeDictionary(std::span<const CFPair> pairs) {
    std::vector<const void*> keys;
    std::vector<const void*> values;
    keys.reserve(pairs.size());
    values.reserve(pairs.size());
    for (const CFPair& p : pairs) {
        keys.push_back(p.first);
        values.push_back(p.second);
    }
    return CFRef<CFDictionaryRef>::Adopt(
        CFDictionaryCreate(kCFAllocatorDefault, keys.data(), values.data(), CFIndex(pairs.size()),
                           &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
}

CFRef<CFDictionaryRef> MakeDictionary(std::initializer_list<CFPair> pairs) {
    return MakeDictionary(std::span<const CFPair>(pairs.begin(), pairs.size()));
}

CFRef<CFMutableDictionaryRef> MakeMutableDictionary(CFIndex capacity) {
    return CFRef<CFMutableDictionaryRef>::Adopt(
        CFDictionaryCreateMutable(kCFAllocatorDefault, capacity, &kCFTypeDictionaryKeyCallBacks,
                                  &kCFTypeDictionaryValueCallBacks));
}

CFRef<CFMutableDictionaryRef> MutableCopy(CFDictionaryRef dictionary) {
    return CFRef<CFMutableDictionaryRef>::Adopt(
        CFDictionaryCreateMutableCopy(kCFAllocatorDefault, 0, dictionary));
}

void ForEach(CFDictionaryRef dictionary,
             const std::function<void(CFTypeRef key, CFTypeRef value)>& visit) {
    CFDictionaryApplyFunction(
        dictionary,
        [](const void* key, const void* value, void* context) {
            (*static_cast<const std::function<void(CFTypeRef, CFTypeRef)>*>(context))(key, value);
        },
        const_cast<void*>(static_cast<const void*>(&visit)));
}

void SetValue(CFMutableDictionaryRef dictionary, CFTypeRef key, CFTypeRef value) noexcept {
    CFDictionarySetValue(dictionary, key, value);
}

void RemoveValue(CFMutableDictionaryRef dictionary, CFTypeRef key) noexcept {
    CFDictionaryRemoveValue(dictionary, key);
}

CFRef<CFArrayRef> MakeArray(std::span<const CFTypeRef> values) {
    std::vector<const void*> buffer(values.begin(), values.end());
    return CFRef<CFArrayRef>::Adopt(CFArrayCreate(kCFAllocatorDefault, buffer.data(),
                                                  CFIndex(buffer.size()), &kCFTypeArrayCallBacks));
}

CFRef<CFArrayRef> MakeArray(std::initializer_list<CFTypeRef> values) {
    return MakeArray(std::span<const CFTypeRef>(values.begin(), values.size()));
}

CFIndex Count(CFArrayRef array) noexcept {
    return CFArrayGetCount(array);
}

bool Contains(CFArrayRef array, CFTypeRef value) noexcept {
    return CFArrayContainsValue(array, CFRangeMake(0, CFArrayGetCount(array)), value);
}

CFRef<CFMutableArrayRef> MutableCopy(CFArrayRef array) {
    return CFRef<CFMutableArrayRef>::Adopt(CFArrayCreateMutableCopy(kCFAllocatorDefault, 0, array));
}

void InsertAt(CFMutableArrayRef array, CFIndex index, CFTypeRef value) noexcept {
    CFArrayInsertValueAtIndex(array, index, value);
}

std::string ToString(CFStringRef string, CFStringEncoding encoding) {
    if (!string) {
        return {};
    }
    if (const char* p = CFStringGetCStringPtr(string, encoding)) {
        return p;
    }
    const CFRange whole = CFRangeMake(0, CFStringGetLength(string));
    CFIndex size = 0;
    if (CFStringGetBytes(string, whole, encoding, 0, false, nullptr, 0, &size) == 0) {
        return {};
    }
    std::string out(size_t(size), '\0');
    CFIndex used = 0;
    CFStringGetBytes(string, whole, encoding, 0, false, reinterpret_cast<uint8_t*>(out.data()),
                     size, &used);
    out.resize(size_t(used));
    return out;
}

CFRef<CFStringRef> MakeString(const char* utf8) {
    return CFRef<CFStringRef>::Adopt(
        CFStringCreateWithCString(kCFAllocatorDefault, utf8, kCFStringEncodingUTF8));
}

CFRef<CFURLRef> MakeURL(const std::string& path, bool isDirectory) {
    return CFRef<CFURLRef>::Adopt(CFURLCreateFromFileSystemRepresentation(
        kCFAllocatorDefault, reinterpret_cast<const uint8_t*>(path.c_str()),
        CFIndex(std::strlen(path.c_str())), isDirectory));
}

CFRef<CFURLRef> MakeURL(const FilePath& path, bool isDirectory) {
    return MakeURL(path.string(), isDirectory);
}

CFRef<CFURLRef> MakeDirectoryURL(const FilePath& path) {
    return MakeURL(path, true);
}

CFRef<CFStringRef> CopyPOSIXPath(CFURLRef url) {
    return CFRef<CFStringRef>::Adopt(CFURLCopyFileSystemPath(url, kCFURLPOSIXPathStyle));
}

Optional<FilePath> ToFilePath(CFURLRef url, bool resolveAgainstBase) {
    uint8_t buffer[1024];
    if (!url || !CFURLGetFileSystemRepresentation(url, resolveAgainstBase, buffer, sizeof buffer)) {
        return std::nullopt;
    }
    return FilePath(std::string(reinterpret_cast<const char*>(buffer)));
}

CFRef<CFDataRef> CreateBookmark(CFURLRef url) {
    return CFRef<CFDataRef>::Adopt(
        CFURLCreateBookmarkData(kCFAllocatorDefault, url, 0, nullptr, nullptr, nullptr));
}

Optional<CFRef<CFDataRef>> CreateMinimalBookmark(CFURLRef url, CFURLRef base) {
    auto data = CFRef<CFDataRef>::Adopt(
        CFURLCreateBookmarkData(kCFAllocatorDefault, url, kCFURLBookmarkCreationMinimalBookmarkMask,
                                nullptr, base, nullptr));
    if (!data) {
        return std::nullopt;
    }
    return data;
}

CFRef<CFBundleRef> MakeBundle(CFURLRef url) {
    return CFRef<CFBundleRef>::Adopt(CFBundleCreate(kCFAllocatorDefault, url));
}

CFRef<CFBundleRef> MainBundle() {
    return CFRef<CFBundleRef>::Retain(CFBundleGetMainBundle());
}

CFRef<CFURLRef> CopyExecutableURL(CFBundleRef bundle) {
    return CFRef<CFURLRef>::Adopt(CFBundleCopyExecutableURL(bundle));
}

CFRef<CFURLRef> CopyBundleURL(CFBundleRef bundle) {
    return CFRef<CFURLRef>::Adopt(CFBundleCopyBundleURL(bundle));
}

CFRef<CFDictionaryRef> InfoDictionary(CFBundleRef bundle) {
    return CFRef<CFDictionaryRef>::Retain(CFBundleGetInfoDictionary(bundle));
}

const uint8_t* BytePtr(CFDataRef data) noexcept {
    return CFDataGetBytePtr(data);
}

CFIndex Length(CFDataRef data) noexcept {
    return CFDataGetLength(data);
}

void CopyBytes(CFDataRef data, CFRange range, uint8_t* out) noexcept {
    CFDataGetBytes(data, range, out);
}

CFRef<CFDataRef> MakeDataNoCopy(const uint8_t* bytes, CFIndex length, CFAllocatorRef deallocator) {
    return CFRef<CFDataRef>::Adopt(
        CFDataCreateWithBytesNoCopy(kCFAllocatorDefault, bytes, length, deallocator));
}

// Plain POSIX calls until the library's own file calls are there; the
// descriptor is close-on-exec so a spawn meanwhile does not inherit it.
CFRef<CFDataRef> DataFromFile(const FilePath& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return {};
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size < 0) {
        ::close(fd);
        return {};
    }
    size_t size = size_t(st.st_size);
    auto* buffer = static_cast<uint8_t*>(std::malloc(size ? size : 1));
    if (!buffer) {
        ::close(fd);
        return {};
    }
    ssize_t n;
    do {
        n = ::read(fd, buffer, size);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n < 0 || size_t(n) != size) {
        std::free(buffer);
        return {};
    }
    auto data = CFRef<CFDataRef>::Adopt(
        CFDataCreateWithBytesNoCopy(kCFAllocatorMalloc, buffer, CFIndex(size), kCFAllocatorMalloc));
    if (!data) {
        std::free(buffer);
    }
    return data;
}

CFRef<CFDataRef> SerializePropertyList(CFPropertyListRef list, CFPropertyListFormat format) {
    return CFRef<CFDataRef>::Adopt(
        CFPropertyListCreateData(kCFAllocatorDefault, list, format, 0, nullptr));
}

CFRef<CFPropertyListRef> ParsePropertyList(CFDataRef data) {
    return CFRef<CFPropertyListRef>::Adopt(CFPropertyListCreateWithData(
        kCFAllocatorDefault, data, kCFPropertyListImmutable, nullptr, nullptr));
}

CFRef<CFDateRef> MakeDate(CFAbsoluteTime at) {
    return CFRef<CFDateRef>::Adopt(CFDateCreate(kCFAllocatorDefault, at));
}

CFAbsoluteTime AbsoluteTime(CFDateRef date) noexcept {
    return CFDateGetAbsoluteTime(date);
}

double UnixTime(CFDateRef date) noexcept {
    return CFDateGetAbsoluteTime(date) + kCFAbsoluteTimeIntervalSince1970;
}

Optional<bool> BooleanPreference(CFStringRef key, CFStringRef applicationID) {
    Boolean valid = false;
    Boolean value = CFPreferencesGetAppBooleanValue(key, applicationID, &valid);
    if (!valid) {
        return std::nullopt;
    }
    return value != 0;
}

CFRef<CFPropertyListRef> PreferenceValue(CFStringRef key, CFStringRef applicationID) {
    return CFRef<CFPropertyListRef>::Adopt(CFPreferencesCopyAppValue(key, applicationID));
}

}  // namespace mcom
