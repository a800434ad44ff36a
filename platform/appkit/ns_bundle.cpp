/*
 * Wraps a CFBundle and answers questions about its paths, information values, resources and
 * strings. A string look-up goes from the key to a table's catalogue, which is loaded from the
 * language's folder on first use and then kept, and falls back to the caller's text or the key.
 * Path methods turn a copied URL into a host path and release it on the way. Each object owns one
 * reference to its CFBundle, given up in the destructor, so whoever constructs one must hand over
 * a reference of its own.
 */
#include "appkit/ns_bundle.h"

#include <QString>
#include <QTranslator>

#include <sys/stat.h>

#include <algorithm>

#include "appkit/ns_user_defaults.h"
#include "cf/cf.h"

namespace plat {

namespace {

// The caller owns the result and must release it; the callers here also check it for null before
// use.
CFStringRef NewString(std::string_view text) {
    return CFStringCreateWithBytes(nullptr, reinterpret_cast<const uint8_t*>(text.data()),
                                   CFIndex(text.size()), kCFStringEncodingUTF8, false);
}

std::string Utf8(CFStringRef s) {
    return CFStringGetUTF8(s);
}

// The host path of a file URL (released here); empty for null.
std::string PathOf(CFURLRef url) {
    // Lets callers pass a Copy function's result straight in: a bundle without that folder or file
    // simply yields an empty path.
    if (!url) {
        return "";
    }
    CFStringRef path = CFURLCopyFileSystemPath(url, kCFURLPOSIXPathStyle);
    std::string out = Utf8(path);
    if (path) {
        CFRelease(path);
    }
    CFRelease(url);
    return out;
}

// stat follows symbolic links, so a link to a folder counts as one.
bool IsDir(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A localization or table name that stays one folder or file name.
bool IsPlainName(std::string_view name) {
    // Rejecting a leading dot rules out ".." as well as hidden names, and rejecting "/" keeps
    // "a/b" from reaching into another folder. The limit counts bytes, not characters.
    return !name.empty() && name.size() <= 100 && name[0] != '.' &&
           name.find('/') == std::string_view::npos;
}

}  // namespace

NSBundle* NSBundle::mainBundle() {
    // Runs once; a null result is remembered too. The object is never deleted, so callers may keep
    // the pointer.
    static NSBundle* main = [] {
        CFBundleRef b = CFBundleGetMainBundle();
        if (!b) {
            return static_cast<NSBundle*>(nullptr);
        }
        // CFBundleGetMainBundle lends its reference, while the destructor releases one; this
        // retain balances it.
        CFRetain(b);
        return new NSBundle(b);
    }();
    return main;
}

std::unique_ptr<NSBundle> NSBundle::bundleWithPath(const std::string& path) {
    CFURLRef url = CFURLCreateFromFileSystemRepresentation(
        nullptr, reinterpret_cast<const uint8_t*>(path.data()), CFIndex(path.size()), true);
    if (!url) {
        return nullptr;
    }
    // The folder test comes first, so a plain file or a missing path gives null. The URL is
    // released on both outcomes.
    CFBundleRef b = IsDir(path) ? CFBundleCreate(nullptr, url) : nullptr;
    CFRelease(url);
    // The reference from CFBundleCreate passes to the new object. The constructor is private, so
    // make_unique could not call it.
    return b ? std::unique_ptr<NSBundle>(new NSBundle(b)) : nullptr;
}

NSBundle::NSBundle(CFBundleRef bundle) : m_bundle(bundle) {}

NSBundle::~NSBundle() {
    CFRelease(m_bundle);
}

std::string NSBundle::bundlePath() const {
    return PathOf(CFBundleCopyBundleURL(m_bundle));
}

std::string NSBundle::resourcePath() const {
    return PathOf(CFBundleCopyResourcesDirectoryURL(m_bundle));
}

std::string NSBundle::executablePath() const {
    return PathOf(CFBundleCopyExecutableURL(m_bundle));
}

std::optional<std::string> NSBundle::bundleIdentifier() const {
    CFStringRef id = CFBundleGetIdentifier(m_bundle);
    return id ? std::optional<std::string>(Utf8(id)) : std::nullopt;
}

CFTypeRef NSBundle::objectForInfoDictionaryKey(std::string_view key) const {
    CFStringRef k = NewString(key);
    if (!k) {
        return nullptr;
    }
    // Borrowed from the bundle: a caller that needs the value beyond the bundle's life must retain
    // it.
    CFTypeRef v = CFBundleGetValueForInfoDictionaryKey(m_bundle, k);
    CFRelease(k);
    return v;
}

std::optional<std::string> NSBundle::infoString(std::string_view key) const {
    CFTypeRef v = objectForInfoDictionaryKey(key);
    // The type test has to precede the cast, since a property list value may also be a number, a
    // boolean, an array or a dictionary; those give nullopt.
    if (!v || CFGetTypeID(v) != CFStringGetTypeID()) {
        return std::nullopt;
    }
    return Utf8(static_cast<CFStringRef>(v));
}

std::string NSBundle::pathForResource(std::string_view name, std::string_view type,
                                      std::string_view subdirectory) const {
    CFStringRef n = NewString(name);
    CFStringRef t = type.empty() ? nullptr : NewString(type);
    CFStringRef d = subdirectory.empty() ? nullptr : NewString(subdirectory);
    std::string out;
    // A null type or folder means "not given" to CFBundle, so a failed conversion must not pass
    // for one: the search runs only if each non-empty argument was converted.
    if (n && (type.empty() || t) && (subdirectory.empty() || d)) {
        out = PathOf(CFBundleCopyResourceURL(m_bundle, n, t, d));
    }
    for (CFStringRef s : {n, t, d}) {
        // The type and folder are null when not given, and CFRelease must not receive null.
        if (s) {
            CFRelease(s);
        }
    }
    return out;
}

std::vector<std::string> NSBundle::localizations() const {
    std::vector<std::string> out;
    CFArrayRef all = CFBundleCopyBundleLocalizations(m_bundle);
    if (all) {
        for (CFIndex i = 0; i < CFArrayGetCount(all); ++i) {
            out.push_back(Utf8(static_cast<CFStringRef>(CFArrayGetValueAtIndex(all, i))));
        }
        CFRelease(all);
    }
    return out;
}

std::string NSBundle::developmentLocalization() const {
    std::string region = Utf8(CFBundleGetDevelopmentRegion(m_bundle));
    return region.empty() ? "en" : region;
}

std::string NSBundle::preferredLocalization() const {
    std::vector<std::string> have = localizations();
    auto has = [&](const std::string& l) {
        return std::find(have.begin(), have.end(), l) != have.end();
    };
    auto wanted = NSUserDefaults::standardUserDefaults().stringArrayValue("AppleLanguages");
    // The user's order wins over exactness: with "fr-CA", "de" wanted and "fr", "de" present,
    // "fr-CA" misses, its part "fr" matches, and "de" is never tried.
    for (const std::string& lang : wanted.value_or(std::vector<std::string>())) {
        if (has(lang)) {
            return lang;
        }
        size_t cut = lang.find_first_of("-_");
        if (cut != std::string::npos && has(lang.substr(0, cut))) {
            return lang.substr(0, cut);
        }
    }
    return developmentLocalization();
}

const QTranslator* NSBundle::catalogue(const std::string& table) const {
    // Fixing the language here lets m_catalogues be keyed by table name alone; a language that
    // changed later would need the map emptied.
    if (m_language.empty()) {
        m_language = preferredLocalization();
    }
    const std::string& lang = m_language;
    auto it = m_catalogues.find(table);
    if (it == m_catalogues.end()) {
        std::unique_ptr<QTranslator> t;
        std::string file = resourcePath() + "/" + lang + ".lproj/" + table + ".qm";
        // Both names become parts of a path, so they are checked before anything is loaded.
        if (IsPlainName(lang) && IsPlainName(table)) {
            t = std::make_unique<QTranslator>();
            if (!t->load(QString::fromStdString(file))) {
                t.reset();
            }
        }
        // A table that failed to load is stored as null, so it is not looked for on disk again at
        // each string.
        it = m_catalogues.emplace(table, std::move(t)).first;
    }
    return it->second.get();
}

std::string NSBundle::localizedStringForKey(std::string_view key, std::string_view value,
                                            std::string_view table) const {
    std::string name = table.empty() ? "Localizable" : std::string(table);
    if (const QTranslator* t = catalogue(name)) {
        // translate needs a terminated string, which a string_view does not promise.
        std::string k(key);
        // The table name serves as the context as well as the file name, so a catalogue compiled
        // under another context finds nothing.
        QString found = t->translate(name.c_str(), k.c_str());
        if (!found.isEmpty()) {
            return found.toStdString();
        }
    }
    return value.empty() ? std::string(key) : std::string(value);
}

std::string NSLocalizedString(std::string_view key, std::string_view) {
    NSBundle* main = NSBundle::mainBundle();
    return main ? main->localizedStringForKey(key) : std::string(key);
}

}  // namespace plat
