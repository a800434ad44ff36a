/*
 * Preferences live in two places: the file on disk and a per-process list of changes not yet
 * written. Setting appends to the list; reading loads the file afresh and replays the list over
 * it; synchronizing does the same replay, writes the result and then drops the list. All three
 * resolve the application id to a plain name first, then hold one mutex across both the list and
 * the file access. The typed getters convert what the copying read returns.
 */
#include "cfprefs/cf_preferences.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "cf/cf.h"
#include "simmac/json.h"
#include "simmac/machine_root.h"

namespace plat {

const CFStringRef kCFPreferencesCurrentApplication = CFSTR("kCFPreferencesCurrentApplication");

namespace {

// One change not yet written: a value, or null for a removal. Both retained.
struct Change {
    CFStringRef key;
    CFTypeRef value;
};

// Never freed, so code that runs while the process exits can still lock it.
std::mutex& Mutex() {
    static auto* m = new std::mutex;
    return *m;
}

// Keyed by the resolved id, so the current-application constant and the program's own identifier
// share one list. Needs the mutex held.
std::map<std::string, std::vector<Change>>& Pending() {
    static auto* p = new std::map<std::string, std::vector<Change>>;
    return *p;
}

std::string Utf8(CFStringRef s) {
    return CFStringGetUTF8(s);
}

// A name that stays one file in one folder.
bool IsPlainName(const std::string& n) {
    // The leading-dot test also rejects "." and "..". Lengths are in bytes: 200 plus ".plist" and
    // the temporary ".XXXXXX" makes 213, under the 255 common file systems allow.
    return !n.empty() && n.size() <= 200 && n[0] != '.' && n.find('/') == std::string::npos;
}

std::string ApplicationId(CFStringRef applicationID) {
    if (CFEqual(applicationID, kCFPreferencesCurrentApplication)) {
        CFBundleRef main = CFBundleGetMainBundle();
        std::string id = Utf8(CFBundleGetIdentifier(main));
        // Without an identifier the executable's file name serves. The URL and name come from Copy
        // functions and are released here; the bundle and identifier are borrowed.
        if (id.empty() && main) {
            CFURLRef exe = CFBundleCopyExecutableURL(main);
            CFStringRef name = exe ? CFURLCopyLastPathComponent(exe) : nullptr;
            id = Utf8(name);
            if (name) {
                CFRelease(name);
            }
            if (exe) {
                CFRelease(exe);
            }
        }
        return IsPlainName(id) ? id : "";
    }
    std::string id = Utf8(applicationID);
    return IsPlainName(id) ? id : "";
}

// Parses system.json at each call, so a change of user shows in the next path built. A missing
// file, a wrong type or a name that is not plain gives "admin".
std::string UserName() {
    std::string error;
    auto doc = json::ParseFile(simmac::Root() + "/system.json", &error);
    if (doc && doc->IsObject()) {
        const json::Value* user = doc->Find("user");
        if (user && user->IsString() && IsPlainName(user->AsString())) {
            return user->AsString();
        }
    }
    return "admin";
}

std::string PathFor(const std::string& id) {
    return simmac::HostPath("/Users/" + UserName() + "/Library/Preferences/" + id + ".plist");
}

// The file's dictionary, mutable; an empty one when there is no file. Null
// when the file is there but is not a dictionary.
CFMutableDictionaryRef LoadFile(const std::string& path) {
    // Tells a missing file, which may start out empty, from one that cannot be parsed, which must
    // answer null.
    if (::access(path.c_str(), F_OK) != 0) {
        return CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                         &kCFTypeDictionaryValueCallBacks);
    }
    CFTypeRef v = CFPropertyListCreateFromFile(path.c_str(), nullptr);
    if (!v || CFGetTypeID(v) != CFDictionaryGetTypeID()) {
        if (v) {
            CFRelease(v);
        }
        return nullptr;
    }
    CFMutableDictionaryRef d =
        CFDictionaryCreateMutableCopy(nullptr, 0, static_cast<CFDictionaryRef>(v));
    CFRelease(v);
    return d;
}

// Replays in the order of setting, so the last change to a key wins: a set followed by a removal
// leaves it absent.
void Apply(CFMutableDictionaryRef d, const std::vector<Change>& changes) {
    for (const Change& c : changes) {
        if (c.value) {
            CFDictionarySetValue(d, c.key, c.value);
        } else {
            CFDictionaryRemoveValue(d, c.key);
        }
    }
}

// The dictionary as this process sees it; the caller holds the mutex.
CFMutableDictionaryRef Current(const std::string& id) {
    CFMutableDictionaryRef d = LoadFile(PathFor(id));
    if (!d) {
        // A damaged file reads as no preferences.
        d = CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                      &kCFTypeDictionaryValueCallBacks);
    }
    // Uses find, not operator[], so a mere read leaves no empty entry behind.
    auto it = Pending().find(id);
    if (it != Pending().end()) {
        Apply(d, it->second);
    }
    return d;
}

bool MakeDirs(const std::string& dir) {
    std::string path;
    size_t start = 0;
    while (start < dir.size()) {
        // Each round extends the prefix by one folder: "/a/b/c" gives "/a", "/a/b", then "/a/b/c".
        // Searching from start + 1 steps over the slash where the last prefix ended.
        size_t end = dir.find('/', start + 1);
        end = end == std::string::npos ? dir.size() : end;
        path = dir.substr(0, end);
        if (!path.empty() && ::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
            return false;
        }
        start = end;
    }
    return true;
}

bool WriteAtomically(const std::string& path, CFDataRef data) {
    size_t cut = path.rfind('/');
    if (cut == std::string::npos || !MakeDirs(path.substr(0, cut))) {
        return false;
    }
    // Sits beside the target because a rename is atomic only within one file system. mkostemp
    // writes the chosen name into tmp, which the rename and unlink below use.
    std::string tmp = path + ".XXXXXX";
    int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const uint8_t* p = CFDataGetBytePtr(data);
    size_t left = size_t(CFDataGetLength(data));
    bool ok = true;
    while (ok && left > 0) {
        // A write may take fewer bytes than asked, so pointer and count move by n. A result of 0
        // counts as failure, which keeps the loop from spinning.
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        ok = n > 0;
        if (ok) {
            p += n;
            left -= size_t(n);
        }
    }
    // ok stands last so that each call runs even after an error; otherwise the descriptor would
    // stay open. Syncing comes before the rename so the new name does not appear ahead of its
    // data.
    ok = ::fchmod(fd, 0600) == 0 && ok;
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

// Gives back the references CFPreferencesSetAppValue took; clearing the list keeps them from being
// released twice.
void Release(std::vector<Change>* changes) {
    for (Change& c : *changes) {
        CFRelease(c.key);
        if (c.value) {
            CFRelease(c.value);
        }
    }
    changes->clear();
}

}  // namespace

bool WritePreferencesFileAtomically(const std::string& path, CFDataRef data) {
    return WriteAtomically(path, data);
}

std::string PreferencesPathForApplication(CFStringRef applicationID) {
    std::string id = ApplicationId(applicationID);
    return id.empty() ? "" : PathFor(id);
}

CFPropertyListRef CFPreferencesCopyAppValue(CFStringRef key, CFStringRef applicationID) {
    std::string id = ApplicationId(applicationID);
    if (id.empty() || CFGetTypeID(key) != CFStringGetTypeID()) {
        return nullptr;
    }
    std::lock_guard lock(Mutex());
    CFMutableDictionaryRef d = Current(id);
    // The dictionary owns this value, so it needs its own reference before d is released.
    CFTypeRef v = CFDictionaryGetValue(d, key);
    if (v) {
        CFRetain(v);
    }
    CFRelease(d);
    return v;
}

void CFPreferencesSetAppValue(CFStringRef key, CFPropertyListRef value, CFStringRef applicationID) {
    std::string id = ApplicationId(applicationID);
    if (id.empty() || CFGetTypeID(key) != CFStringGetTypeID()) {
        return;
    }
    std::lock_guard lock(Mutex());
    // The list outlives the caller's references, so it holds its own until the change is written.
    CFRetain(key);
    if (value) {
        CFRetain(value);
    }
    Pending()[id].push_back({key, value});
}

Boolean CFPreferencesAppSynchronize(CFStringRef applicationID) {
    std::string id = ApplicationId(applicationID);
    if (id.empty()) {
        return false;
    }
    std::lock_guard lock(Mutex());
    auto it = Pending().find(id);
    if (it == Pending().end() || it->second.empty()) {
        return true;
    }
    std::string path = PathFor(id);
    // Starting from the file as it is now keeps keys another program wrote meanwhile. Unlike a
    // read, a damaged file stops the work, since writing would destroy its contents.
    CFMutableDictionaryRef d = LoadFile(path);
    if (!d) {
        return false;
    }
    Apply(d, it->second);
    CFDataRef data =
        CFPropertyListCreateData(nullptr, d, kCFPropertyListBinaryFormat_v1_0, 0, nullptr);
    CFRelease(d);
    bool ok = data && WriteAtomically(path, data);
    if (data) {
        CFRelease(data);
    }
    // After a failure the list stays whole, and the next call tries it again.
    if (ok) {
        Release(&it->second);
        Pending().erase(it);
    }
    return ok;
}

Boolean CFPreferencesGetAppBooleanValue(CFStringRef key, CFStringRef applicationID,
                                        Boolean* keyExistsAndHasValidFormat) {
    if (keyExistsAndHasValidFormat) {
        *keyExistsAndHasValidFormat = false;
    }
    CFPropertyListRef v = CFPreferencesCopyAppValue(key, applicationID);
    if (!v) {
        return false;
    }
    bool valid = false;
    bool result = false;
    CFTypeID t = CFGetTypeID(v);
    if (t == CFBooleanGetTypeID()) {
        valid = true;
        result = CFBooleanGetValue(static_cast<CFBooleanRef>(v));
    } else if (t == CFNumberGetTypeID()) {
        // Read as a double so that fractions count: 0.5 is true, where an integer would give 0.
        double d = 0;
        CFNumberGetValue(static_cast<CFNumberRef>(v), kCFNumberFloat64Type, &d);
        valid = true;
        result = d != 0;
    } else if (t == CFStringGetTypeID()) {
        auto s = static_cast<CFStringRef>(v);
        // Only a match sets valid, so "maybe" or the text "1" leaves both flags false.
        for (const char* yes : {"true", "YES"}) {
            if (CFStringCompare(s, CFStringMakeConstant(yes), kCFCompareCaseInsensitive) ==
                kCFCompareEqualTo) {
                valid = result = true;
            }
        }
        for (const char* no : {"false", "NO"}) {
            if (CFStringCompare(s, CFStringMakeConstant(no), kCFCompareCaseInsensitive) ==
                kCFCompareEqualTo) {
                valid = true;
            }
        }
    }
    CFRelease(v);
    if (keyExistsAndHasValidFormat) {
        *keyExistsAndHasValidFormat = valid;
    }
    return valid && result;
}

CFIndex CFPreferencesGetAppIntegerValue(CFStringRef key, CFStringRef applicationID,
                                        Boolean* keyExistsAndHasValidFormat) {
    if (keyExistsAndHasValidFormat) {
        *keyExistsAndHasValidFormat = false;
    }
    CFPropertyListRef v = CFPreferencesCopyAppValue(key, applicationID);
    if (!v) {
        return 0;
    }
    bool valid = false;
    int64_t result = 0;
    if (CFGetTypeID(v) == CFNumberGetTypeID()) {
        valid = CFNumberGetValue(static_cast<CFNumberRef>(v), kCFNumberSInt64Type, &result);
    } else if (CFGetTypeID(v) == CFStringGetTypeID()) {
        std::string text = Utf8(static_cast<CFStringRef>(v));
        char* end = nullptr;
        // strtoll sets errno on overflow but never clears it. The whole text must be consumed:
        // "12" passes, "12px" does not. Empty text leaves end null, so validity tests for that
        // before reading *end.
        errno = 0;
        long long n = text.empty() ? 0 : std::strtoll(text.c_str(), &end, 10);
        valid = !text.empty() && *end == 0 && errno == 0;
        result = valid ? n : 0;
    }
    CFRelease(v);
    if (keyExistsAndHasValidFormat) {
        *keyExistsAndHasValidFormat = valid;
    }
    return valid ? CFIndex(result) : 0;
}

}  // namespace plat
