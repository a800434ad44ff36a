/*
 * Stores and reads preference values along two routes: an ordinary domain goes through the
 * CFPreferences calls, while the global domain's file is read and rewritten directly here. The
 * typed getters look a key up with copyObjectForKey and then check the type they find. The typed
 * setters build a CF value and hand it to setObject, which picks the route and records the outcome
 * in m_lastWriteOk, the flag that synchronize reports. Changes to the global file run under a
 * process mutex and then a lock file, taken in that order.
 */
#include "appkit/ns_user_defaults.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <mutex>

#include "cf/cf.h"
#include "cfprefs/cf_preferences.h"

namespace plat {

namespace {

// Owns one CF reference.
class Ref {
public:
    // Takes over the caller's reference without retaining it, so it fits the result of a Create or
    // Copy call. A borrowed value from a Get call would be released once too often.
    explicit Ref(CFTypeRef value = nullptr) : m_value(value) {}
    ~Ref() {
        if (m_value) {
            CFRelease(m_value);
        }
    }
    // Two copies would release the same reference twice.
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    CFTypeRef get() const { return m_value; }
    explicit operator bool() const { return m_value != nullptr; }

private:
    CFTypeRef m_value;
};

// Returns a new reference, or null when the bytes are not valid UTF-8. The length is passed along,
// so the text needs no terminating zero.
CFStringRef NewString(std::string_view text) {
    return CFStringCreateWithBytes(nullptr, reinterpret_cast<const uint8_t*>(text.data()),
                                   CFIndex(text.size()), kCFStringEncodingUTF8, false);
}

std::string Utf8(CFStringRef s) {
    return CFStringGetUTF8(s);
}

bool IsGlobal(std::string_view domain) {
    return domain == NSGlobalDomain;
}

// Takes the path of one domain's file and cuts it at the last slash: "/p/Preferences/x.plist"
// gives "/p/Preferences". Without a slash the answer is empty.
std::string Folder() {
    std::string any = PreferencesPathForApplication(CFSTR("NSGlobalDomain"));
    size_t cut = any.rfind('/');
    return cut == std::string::npos ? "" : any.substr(0, cut);
}

std::string GlobalPath() {
    std::string folder = Folder();
    // An empty folder stays empty, as otherwise the result would name a file in the root
    // directory.
    return folder.empty() ? "" : folder + "/.GlobalPreferences.plist";
}

// An empty result means that the domain has no storage; callers test for it before they write.
std::string DomainPath(std::string_view domain) {
    if (IsGlobal(domain)) {
        return GlobalPath();
    }
    Ref id(NewString(domain));
    return id ? PreferencesPathForApplication(static_cast<CFStringRef>(id.get())) : "";
}

std::mutex& GlobalMutex() {
    // Allocated and not deleted, so the mutex stays usable while static objects are being
    // destroyed at exit.
    static auto* m = new std::mutex;
    return *m;
}

// The file's dictionary (a new reference), or null when there is none or it
// holds something else.
CFDictionaryRef ReadDictionary(const std::string& path) {
    if (path.empty() || ::access(path.c_str(), F_OK) != 0) {
        return nullptr;
    }
    CFTypeRef v = CFPropertyListCreateFromFile(path.c_str(), nullptr);
    // A property list may have an array or a string at its root. Such a value is released here,
    // since the caller sees just null and could not do it.
    if (v && CFGetTypeID(v) != CFDictionaryGetTypeID()) {
        CFRelease(v);
        v = nullptr;
    }
    return static_cast<CFDictionaryRef>(v);
}

bool MakeDirs(const std::string& dir) {
    // Creates each prefix in turn: "/a/b" makes "/a", then "/a/b". Starting at 1 skips the leading
    // slash, and the end test comes before dir[at] so that the last component is made too. EEXIST
    // counts as success because most prefixes will normally exist already.
    for (size_t at = 1; at <= dir.size(); ++at) {
        if (at == dir.size() || dir[at] == '/') {
            std::string part = dir.substr(0, at);
            if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
                return false;
            }
        }
    }
    return true;
}

// Read-modify-write of the global domain's file under a lock that other
// processes take too. `change` edits the dictionary in place.
template <class Change>
bool ChangeGlobal(const Change& change) {
    std::string path = GlobalPath();
    if (path.empty() || !MakeDirs(Folder())) {
        return false;
    }
    // Threads of this process queue here before they compete with other processes for the file
    // lock.
    std::lock_guard guard(GlobalMutex());
    // The lock is a file beside the property list, so it can be taken even when the list does not
    // exist yet.
    std::string lockPath = path + ".lock";
    // O_CLOEXEC keeps the descriptor out of programs started meanwhile; an inherited copy would
    // hold the lock after the close below.
    int lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0) {
        return false;
    }
    // A signal can interrupt the wait with EINTR, in which case it starts again.
    while (::flock(lock, LOCK_EX) != 0 && errno == EINTR) {
    }
    bool ok = false;
    Ref old(ReadDictionary(path));
    // Goes on when a dictionary was read or when no file exists. A file that exists but gives no
    // dictionary is left as it is and the change fails, so unreadable content is not replaced by a
    // nearly empty dictionary.
    if (old || ::access(path.c_str(), F_OK) != 0) {
        CFMutableDictionaryRef d =
            old ? CFDictionaryCreateMutableCopy(nullptr, 0, static_cast<CFDictionaryRef>(old.get()))
                : CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                            &kCFTypeDictionaryValueCallBacks);
        // Releases the dictionary at the end of the block; `change` merely borrows it.
        Ref owner(d);
        change(d);
        Ref data(
            CFPropertyListCreateData(nullptr, d, kCFPropertyListBinaryFormat_v1_0, 0, nullptr));
        ok = data && WritePreferencesFileAtomically(path, static_cast<CFDataRef>(data.get()));
    }
    ::close(lock);
    // Closing the descriptor has dropped the lock. The lock file itself stays on disk for the next
    // writer.
    return ok;
}

CFTypeRef CopyGlobal(CFStringRef key) {
    Ref d(ReadDictionary(GlobalPath()));
    if (!d) {
        return nullptr;
    }
    // The value is borrowed from the dictionary, which `d` releases on return, so it needs a
    // retain of its own to outlive this call. The file is read anew each time, which lets changes
    // by other processes show up.
    CFTypeRef v = CFDictionaryGetValue(static_cast<CFDictionaryRef>(d.get()), key);
    return v ? CFRetain(v) : nullptr;
}

// Walks containers recursively, children one level deeper than their parent. The depth limit
// bounds the recursion and also ends it for a container that holds itself. Empty arrays and
// dictionaries pass.
bool IsPropertyList(CFTypeRef v, int depth = 0) {
    if (!v || depth > kPropertyListMaxDepth) {
        return false;
    }
    CFTypeID t = CFGetTypeID(v);
    if (t == CFStringGetTypeID() || t == CFNumberGetTypeID() || t == CFBooleanGetTypeID() ||
        t == CFDataGetTypeID() || t == CFDateGetTypeID()) {
        return true;
    }
    if (t == CFArrayGetTypeID()) {
        auto a = static_cast<CFArrayRef>(v);
        for (CFIndex i = 0; i < CFArrayGetCount(a); ++i) {
            if (!IsPropertyList(CFArrayGetValueAtIndex(a, i), depth + 1)) {
                return false;
            }
        }
        return true;
    }
    if (t == CFDictionaryGetTypeID()) {
        auto d = static_cast<CFDictionaryRef>(v);
        std::vector<const void*> keys(size_t(CFDictionaryGetCount(d)));
        std::vector<const void*> values(keys.size());
        CFDictionaryGetKeysAndValues(d, keys.data(), values.data());
        for (size_t i = 0; i < keys.size(); ++i) {
            // A property-list dictionary needs string keys, so one key of another type rejects the
            // whole value.
            if (CFGetTypeID(keys[i]) != CFStringGetTypeID() ||
                !IsPropertyList(values[i], depth + 1)) {
                return false;
            }
        }
        return true;
    }
    return false;
}

}  // namespace

NSUserDefaults& NSUserDefaults::standardUserDefaults() {
    static NSUserDefaults* standard = [] {
        std::string path = PreferencesPathForApplication(kCFPreferencesCurrentApplication);
        // The domain is the file name without its suffix: "/p/org.example.app.plist" gives
        // "org.example.app". Without a slash, npos + 1 wraps to 0 and the whole string is kept.
        std::string name = path.substr(path.rfind('/') + 1);
        const std::string suffix = ".plist";
        if (name.size() > suffix.size() && name.ends_with(suffix)) {
            name.resize(name.size() - suffix.size());
        } else {
            name.clear();
        }
        return new NSUserDefaults(name);
    }();
    return *standard;
}

NSUserDefaults::NSUserDefaults(std::string domain) : m_domain(std::move(domain)) {}

NSUserDefaults::~NSUserDefaults() {
    if (m_registered) {
        CFRelease(m_registered);
    }
}

std::string NSUserDefaults::path() const {
    return DomainPath(m_domain);
}

CFPropertyListRef NSUserDefaults::copyObjectForKey(std::string_view key) const {
    Ref k(NewString(key));
    if (!k) {
        return nullptr;
    }
    auto keyRef = static_cast<CFStringRef>(k.get());
    // A domain without a path is kept away from CFPreferences, and the global domain goes straight
    // to its file below.
    if (!IsGlobal(m_domain) && !path().empty()) {
        Ref id(NewString(m_domain));
        if (CFTypeRef v = CFPreferencesCopyAppValue(keyRef, static_cast<CFStringRef>(id.get()))) {
            return v;
        }
    }
    if (CFTypeRef v = CopyGlobal(keyRef)) {
        return v;
    }
    if (m_registered) {
        CFTypeRef v = CFDictionaryGetValue(m_registered, keyRef);
        // Retained to match the other two sources, whose results already carry a reference for the
        // caller to release.
        return v ? CFRetain(v) : nullptr;
    }
    return nullptr;
}

void NSUserDefaults::setObject(CFPropertyListRef value, std::string_view key) {
    Ref k(NewString(key));
    // Checks the value before either route is taken, so a refused write changes no stored data. A
    // null value passes because it stands for removal.
    if (!k || (value && !IsPropertyList(value)) || path().empty()) {
        m_lastWriteOk = false;
        return;
    }
    auto keyRef = static_cast<CFStringRef>(k.get());
    if (IsGlobal(m_domain)) {
        m_lastWriteOk = ChangeGlobal([&](CFMutableDictionaryRef d) {
            if (value) {
                CFDictionarySetValue(d, keyRef, value);
            } else {
                CFDictionaryRemoveValue(d, keyRef);
            }
        });
        return;
    }
    Ref id(NewString(m_domain));
    auto idRef = static_cast<CFStringRef>(id.get());
    CFPreferencesSetAppValue(keyRef, value, idRef);
    // Pushes the change out at once and keeps the result for synchronize.
    m_lastWriteOk = CFPreferencesAppSynchronize(idRef);
}

void NSUserDefaults::removeObjectForKey(std::string_view key) {
    setObject(nullptr, key);
}

std::optional<bool> NSUserDefaults::boolValue(std::string_view key) const {
    Ref v(copyObjectForKey(key));
    if (!v) {
        return std::nullopt;
    }
    if (CFGetTypeID(v.get()) == CFBooleanGetTypeID()) {
        return CFBooleanGetValue(static_cast<CFBooleanRef>(v.get())) != 0;
    }
    if (CFGetTypeID(v.get()) == CFNumberGetTypeID()) {
        double d = 0;
        CFNumberGetValue(static_cast<CFNumberRef>(v.get()), kCFNumberFloat64Type, &d);
        // A stored 1 gives true and 0 gives false, while 2 or 0.5 gives nothing rather than true.
        if (d == 0.0 || d == 1.0) {
            return d == 1.0;
        }
    }
    return std::nullopt;
}

std::optional<int64_t> NSUserDefaults::integerValue(std::string_view key) const {
    Ref v(copyObjectForKey(key));
    int64_t n = 0;
    // CFNumberGetValue reports failure when the conversion loses information, so 3.0 reads as 3
    // but 2.5 gives nothing. A stored boolean is a different CF type and gives nothing either.
    if (v && CFGetTypeID(v.get()) == CFNumberGetTypeID() &&
        CFNumberGetValue(static_cast<CFNumberRef>(v.get()), kCFNumberSInt64Type, &n)) {
        return n;
    }
    return std::nullopt;
}

std::optional<double> NSUserDefaults::doubleValue(std::string_view key) const {
    Ref v(copyObjectForKey(key));
    double d = 0;
    if (v && CFGetTypeID(v.get()) == CFNumberGetTypeID()) {
        // The result is not checked here: an integer beyond 2^53 may come back rounded instead of
        // being refused.
        CFNumberGetValue(static_cast<CFNumberRef>(v.get()), kCFNumberFloat64Type, &d);
        return d;
    }
    return std::nullopt;
}

std::optional<std::string> NSUserDefaults::stringValue(std::string_view key) const {
    Ref v(copyObjectForKey(key));
    if (v && CFGetTypeID(v.get()) == CFStringGetTypeID()) {
        return Utf8(static_cast<CFStringRef>(v.get()));
    }
    return std::nullopt;
}

std::optional<std::vector<std::string>> NSUserDefaults::stringArrayValue(
    std::string_view key) const {
    Ref v(copyObjectForKey(key));
    if (!v || CFGetTypeID(v.get()) != CFArrayGetTypeID()) {
        return std::nullopt;
    }
    auto a = static_cast<CFArrayRef>(v.get());
    std::vector<std::string> out;
    for (CFIndex i = 0; i < CFArrayGetCount(a); ++i) {
        CFTypeRef e = CFArrayGetValueAtIndex(a, i);
        if (CFGetTypeID(e) != CFStringGetTypeID()) {
            // One element of another type discards the texts gathered so far. An empty array, by
            // contrast, gives an empty vector and not an absent value.
            return std::nullopt;
        }
        out.push_back(Utf8(static_cast<CFStringRef>(e)));
    }
    return out;
}

std::optional<CFAbsoluteTime> NSUserDefaults::dateValue(std::string_view key) const {
    Ref v(copyObjectForKey(key));
    if (v && CFGetTypeID(v.get()) == CFDateGetTypeID()) {
        return CFDateGetAbsoluteTime(static_cast<CFDateRef>(v.get()));
    }
    return std::nullopt;
}

void NSUserDefaults::setBool(bool value, std::string_view key) {
    setObject(value ? kCFBooleanTrue : kCFBooleanFalse, key);
}

void NSUserDefaults::setInteger(int64_t value, std::string_view key) {
    Ref n(CFNumberCreate(nullptr, kCFNumberSInt64Type, &value));
    setObject(n.get(), key);
}

void NSUserDefaults::setDouble(double value, std::string_view key) {
    Ref n(CFNumberCreate(nullptr, kCFNumberFloat64Type, &value));
    setObject(n.get(), key);
}

void NSUserDefaults::setString(std::string_view value, std::string_view key) {
    Ref s(NewString(value));
    // Null must not reach setObject, where it would remove the key instead of reporting bad text.
    if (!s) {
        m_lastWriteOk = false;
        return;
    }
    setObject(s.get(), key);
}

void NSUserDefaults::setStringArray(const std::vector<std::string>& value, std::string_view key) {
    CFMutableArrayRef a = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
    Ref owner(a);
    for (const std::string& text : value) {
        Ref s(NewString(text));
        if (!s) {
            m_lastWriteOk = false;
            return;
        }
        // The array retains the string, so `s` can release its own reference at the end of each
        // pass.
        CFArrayAppendValue(a, s.get());
    }
    setObject(a, key);
}

void NSUserDefaults::setDate(CFAbsoluteTime value, std::string_view key) {
    // An infinite or NaN time is refused before setObject, so the value stored earlier stays.
    if (!std::isfinite(value)) {
        m_lastWriteOk = false;
        return;
    }
    Ref d(CFDateCreate(nullptr, value));
    setObject(d.get(), key);
}

void NSUserDefaults::registerDefaults(CFDictionaryRef defaults) {
    if (!defaults || CFGetTypeID(defaults) != CFDictionaryGetTypeID()) {
        return;
    }
    // Merges into a fresh dictionary, later registrations winning key by key: {a: 1, b: 2}
    // followed by {b: 3} leaves a as 1 and b as 3.
    CFMutableDictionaryRef merged =
        m_registered ? CFDictionaryCreateMutableCopy(nullptr, 0, m_registered)
                     : CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                                 &kCFTypeDictionaryValueCallBacks);
    std::vector<const void*> keys(size_t(CFDictionaryGetCount(defaults)));
    std::vector<const void*> values(keys.size());
    CFDictionaryGetKeysAndValues(defaults, keys.data(), values.data());
    for (size_t i = 0; i < keys.size(); ++i) {
        CFDictionarySetValue(merged, keys[i], values[i]);
    }
    // Released after its entries were copied into `merged`, which holds references of its own.
    if (m_registered) {
        CFRelease(m_registered);
    }
    m_registered = merged;
}

CFDictionaryRef NSUserDefaults::copyPersistentDomainForName(std::string_view name) const {
    // Reads one file directly, so no global or registered values are mixed in.
    return ReadDictionary(DomainPath(name));
}

bool NSUserDefaults::setPersistentDomain(CFDictionaryRef domain, std::string_view name) {
    if (domain && !IsPropertyList(domain)) {
        return false;
    }
    std::string file = DomainPath(name);
    if (file.empty()) {
        return false;
    }
    auto fill = [&](CFMutableDictionaryRef d, CFDictionaryRef old) {
        if (old) {
            // The keys are gathered before any removal because, for the global domain, `old` and
            // `d` are the same dictionary and would otherwise change while being walked.
            std::vector<const void*> keys(size_t(CFDictionaryGetCount(old)));
            CFDictionaryGetKeysAndValues(old, keys.data(), nullptr);
            for (const void* k : keys) {
                CFDictionaryRemoveValue(d, k);
            }
        }
        if (domain) {
            std::vector<const void*> keys(size_t(CFDictionaryGetCount(domain)));
            std::vector<const void*> values(keys.size());
            CFDictionaryGetKeysAndValues(domain, keys.data(), values.data());
            for (size_t i = 0; i < keys.size(); ++i) {
                CFDictionarySetValue(d, keys[i], values[i]);
            }
        }
    };
    if (IsGlobal(name)) {
        // Clearing and refilling happen in one locked change, so the file is written once with the
        // final content.
        return ChangeGlobal([&](CFMutableDictionaryRef d) { fill(d, d); });
    }
    Ref id(NewString(name));
    auto idRef = static_cast<CFStringRef>(id.get());
    Ref old(ReadDictionary(file));
    if (old) {
        auto o = static_cast<CFDictionaryRef>(old.get());
        std::vector<const void*> keys(size_t(CFDictionaryGetCount(o)));
        CFDictionaryGetKeysAndValues(o, keys.data(), nullptr);
        for (const void* k : keys) {
            // A null value removes the key. Old keys go first so that those missing from the new
            // dictionary disappear; `old` keeps the key strings alive during the loop.
            CFPreferencesSetAppValue(static_cast<CFStringRef>(k), nullptr, idRef);
        }
    }
    if (domain) {
        std::vector<const void*> keys(size_t(CFDictionaryGetCount(domain)));
        std::vector<const void*> values(keys.size());
        CFDictionaryGetKeysAndValues(domain, keys.data(), values.data());
        for (size_t i = 0; i < keys.size(); ++i) {
            CFPreferencesSetAppValue(static_cast<CFStringRef>(keys[i]), values[i], idRef);
        }
    }
    return CFPreferencesAppSynchronize(idRef);
}

bool NSUserDefaults::synchronize() {
    return m_lastWriteOk;
}

}  // namespace plat
