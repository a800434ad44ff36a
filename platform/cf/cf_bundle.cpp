#include "cf/cf_bundle.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "cf/cf.h"
#include "cf/cf_object.h"
#include "cf/cf_plist.h"

namespace plat {

namespace cf {

Bundle::Bundle(const URL* url, const Dictionary* info, std::string executable)
    : Object(Kind::kBundle, false), m_url(url), m_info(info), m_executable(std::move(executable)) {
    m_url->Retain();
    m_info->Retain();
}

Bundle::~Bundle() {
    m_url->Release();
    m_info->Release();
}

CFHashCode Bundle::Hash() const {
    return m_url->Hash();
}

}  // namespace cf

namespace {

const cf::Bundle* Get(CFBundleRef b) {
    return cf::As<cf::Bundle>(b, cf::Kind::kBundle);
}

bool IsDir(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string PathOf(CFURLRef url) {
    uint8_t buf[kCFURLMaxPathLength];
    if (!CFURLGetFileSystemRepresentation(url, true, buf, sizeof buf)) {
        return "";
    }
    return reinterpret_cast<const char*>(buf);
}

CFURLRef UrlOf(const std::string& path, bool dir) {
    return CFURLCreateFromFileSystemRepresentation(
        nullptr, reinterpret_cast<const uint8_t*>(path.data()), CFIndex(path.size()), dir);
}

std::string Utf8(CFTypeRef s) {
    const cf::String* str = cf::As<cf::String>(s, cf::Kind::kString);
    return str ? str->utf8() : "";
}

// One path segment a caller names: not empty, no '/', not "." or "..".
bool IsPlainName(const std::string& name) {
    return !name.empty() && name.find('/') == std::string::npos && name != "." && name != "..";
}

// A relative folder below the resources: segments that are plain names.
bool IsPlainSubPath(const std::string& path) {
    if (path.empty() || path[0] == '/') {
        return false;
    }
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        end = end == std::string::npos ? path.size() : end;
        std::string seg = path.substr(start, end - start);
        if (seg == "..") {
            return false;
        }
        start = end + 1;
    }
    return true;
}

CFBundleRef Make(const std::string& folder, std::string executable) {
    if (folder.empty() || !IsDir(folder)) {
        return nullptr;
    }
    std::string plist = folder + "/Contents/Info.plist";
    CFTypeRef info = nullptr;
    if (IsFile(plist)) {
        info = CFPropertyListCreateFromFile(plist.c_str(), nullptr);
        if (!info || CFGetTypeID(info) != CFDictionaryGetTypeID()) {
            CFRelease(info);
            return nullptr;
        }
    } else {
        info = CFDictionaryCreate(nullptr, nullptr, nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                  &kCFTypeDictionaryValueCallBacks);
    }
    CFURLRef url = UrlOf(folder, true);
    if (!url) {
        CFRelease(info);
        return nullptr;
    }
    auto* b = new cf::Bundle(url, static_cast<CFDictionaryRef>(info), std::move(executable));
    CFRelease(url);
    CFRelease(info);
    return b;
}

std::string Folder(CFBundleRef bundle) {
    const cf::Bundle* b = Get(bundle);
    return b ? PathOf(b->url()) : "";
}

std::string Resources(CFBundleRef bundle) {
    std::string folder = Folder(bundle);
    return folder.empty() ? "" : (folder == "/" ? "" : folder) + "/Contents/Resources";
}

}  // namespace

CFTypeID CFBundleGetTypeID() {
    return CFTypeID(cf::Kind::kBundle);
}

CFBundleRef CFBundleCreate(CFAllocatorRef, CFURLRef bundleURL) {
    return Make(PathOf(bundleURL), "");
}

CFBundleRef CFBundleGetMainBundle() {
    static std::once_flag once;
    static CFBundleRef main = nullptr;
    std::call_once(once, [] {
        std::string exe(4096, '\0');
        ssize_t n = ::readlink("/proc/self/exe", exe.data(), exe.size() - 1);
        if (n <= 0) {
            return;
        }
        exe.resize(size_t(n));
        size_t cut = exe.rfind('/');
        if (cut == std::string::npos) {
            return;
        }
        std::string dir = cut == 0 ? "/" : exe.substr(0, cut);
        const std::string macos = "/Contents/MacOS";
        if (dir.size() > macos.size() &&
            dir.compare(dir.size() - macos.size(), macos.size(), macos) == 0) {
            main = Make(dir.substr(0, dir.size() - macos.size()), "");
        } else {
            main = Make(dir, exe.substr(cut + 1));
        }
    });
    return main;
}

CFDictionaryRef CFBundleGetInfoDictionary(CFBundleRef bundle) {
    const cf::Bundle* b = Get(bundle);
    return b ? b->info() : nullptr;
}

CFStringRef CFBundleGetIdentifier(CFBundleRef bundle) {
    CFTypeRef v = CFBundleGetValueForInfoDictionaryKey(bundle, CFSTR("CFBundleIdentifier"));
    return CFGetTypeID(v) == CFStringGetTypeID() ? static_cast<CFStringRef>(v) : nullptr;
}

CFTypeRef CFBundleGetValueForInfoDictionaryKey(CFBundleRef bundle, CFStringRef key) {
    const cf::Bundle* b = Get(bundle);
    return b && key ? CFDictionaryGetValue(b->info(), key) : nullptr;
}

CFURLRef CFBundleCopyBundleURL(CFBundleRef bundle) {
    const cf::Bundle* b = Get(bundle);
    return b ? static_cast<CFURLRef>(CFRetain(b->url())) : nullptr;
}

CFURLRef CFBundleCopyExecutableURL(CFBundleRef bundle) {
    const cf::Bundle* b = Get(bundle);
    std::string folder = Folder(bundle);
    if (!b || folder.empty()) {
        return nullptr;
    }
    std::string base = folder == "/" ? "" : folder;
    std::string path;
    std::string name =
        Utf8(CFBundleGetValueForInfoDictionaryKey(bundle, CFSTR("CFBundleExecutable")));
    if (IsPlainName(name)) {
        path = base + "/Contents/MacOS/" + name;
    } else if (!b->executable().empty()) {
        path = base + "/" + b->executable();
    }
    return !path.empty() && IsFile(path) ? UrlOf(path, false) : nullptr;
}

CFURLRef CFBundleCopyResourcesDirectoryURL(CFBundleRef bundle) {
    std::string res = Resources(bundle);
    return res.empty() ? nullptr : UrlOf(res, true);
}

CFArrayRef CFBundleCopyBundleLocalizations(CFBundleRef bundle) {
    const cf::Bundle* b = Get(bundle);
    if (!b) {
        return nullptr;
    }
    std::set<std::string> names;
    if (DIR* d = ::opendir(Resources(bundle).c_str())) {
        while (dirent* e = ::readdir(d)) {
            std::string n = e->d_name;
            const std::string ext = ".lproj";
            if (n.size() > ext.size() && n.compare(n.size() - ext.size(), ext.size(), ext) == 0 &&
                IsDir(Resources(bundle) + "/" + n)) {
                names.insert(n.substr(0, n.size() - ext.size()));
            }
        }
        ::closedir(d);
    }
    CFTypeRef listed = CFBundleGetValueForInfoDictionaryKey(bundle, CFSTR("CFBundleLocalizations"));
    if (CFGetTypeID(listed) == CFArrayGetTypeID()) {
        auto a = static_cast<CFArrayRef>(listed);
        for (CFIndex i = 0; i < CFArrayGetCount(a); ++i) {
            std::string n = Utf8(CFArrayGetValueAtIndex(a, i));
            if (!n.empty()) {
                names.insert(n);
            }
        }
    }
    CFMutableArrayRef out = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
    for (const std::string& n : names) {
        CFStringRef s = CFStringCreateWithBytes(nullptr, reinterpret_cast<const uint8_t*>(n.data()),
                                                CFIndex(n.size()), kCFStringEncodingUTF8, false);
        if (s) {
            CFArrayAppendValue(out, s);
            CFRelease(s);
        }
    }
    return out;
}

CFStringRef CFBundleGetDevelopmentRegion(CFBundleRef bundle) {
    CFTypeRef v = CFBundleGetValueForInfoDictionaryKey(bundle, CFSTR("CFBundleDevelopmentRegion"));
    return CFGetTypeID(v) == CFStringGetTypeID() ? static_cast<CFStringRef>(v) : nullptr;
}

CFURLRef CFBundleCopyResourceURL(CFBundleRef bundle, CFStringRef resourceName,
                                 CFStringRef resourceType, CFStringRef subDirName) {
    std::string res = Resources(bundle);
    std::string name = Utf8(resourceName);
    std::string type = Utf8(resourceType);
    std::string sub = Utf8(subDirName);
    if (!type.empty() && type[0] == '.') {
        type.erase(0, 1);
    }
    if (res.empty() || !IsPlainName(name) || (!type.empty() && !IsPlainName(type)) ||
        (!sub.empty() && !IsPlainSubPath(sub))) {
        return nullptr;
    }
    std::string file = name + (type.empty() ? "" : "." + type);
    std::string tail = (sub.empty() ? "" : "/" + sub) + "/" + file;
    std::vector<std::string> order;
    std::string dev = Utf8(CFBundleGetDevelopmentRegion(bundle));
    for (const std::string& l : {dev, std::string("Base")}) {
        if (IsPlainName(l)) {
            order.push_back(l);
        }
    }
    CFArrayRef all = CFBundleCopyBundleLocalizations(bundle);
    for (CFIndex i = 0; i < CFArrayGetCount(all); ++i) {
        std::string l = Utf8(CFArrayGetValueAtIndex(all, i));
        if (IsPlainName(l) && std::find(order.begin(), order.end(), l) == order.end()) {
            order.push_back(l);
        }
    }
    CFRelease(all);
    if (IsFile(res + tail)) {
        return UrlOf(res + tail, false);
    }
    for (const std::string& l : order) {
        std::string path = res + "/" + l + ".lproj" + tail;
        if (IsFile(path)) {
            return UrlOf(path, false);
        }
    }
    return nullptr;
}

}  // namespace plat
