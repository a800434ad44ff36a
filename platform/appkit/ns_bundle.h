// NSBundle over CFBundle: a program laid out as Name.app/Contents/{MacOS,
// Resources,Info.plist} (cmake/app_bundle.cmake makes one), its information
// keys, its resources and its localized strings.
//
// Strings live in Qt's compiled catalogues: Resources/<lang>.lproj/<table>.qm
// (lrelease of a .ts file whose context is the table name), the key being
// the source text. A key no catalogue translates shows as it stands. The
// language is chosen at the first look-up and kept, as an application keeps
// the one it started with. Strings are looked up on the main thread.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cf/cf_bundle.h"

class QTranslator;

namespace plat {

class NSBundle {
public:
    // The running program's bundle; null when its path cannot be found.
    static NSBundle* mainBundle();
    // Null when the path names no bundle folder.
    static std::unique_ptr<NSBundle> bundleWithPath(const std::string& path);
    ~NSBundle();
    NSBundle(const NSBundle&) = delete;
    NSBundle& operator=(const NSBundle&) = delete;

    std::string bundlePath() const;
    std::string resourcePath() const;
    // Empty when the information dictionary names no program that exists.
    std::string executablePath() const;
    std::optional<std::string> bundleIdentifier() const;
    // The information dictionary's value, not retained; null when absent.
    CFTypeRef objectForInfoDictionaryKey(std::string_view key) const;
    // The value when it is a text.
    std::optional<std::string> infoString(std::string_view key) const;

    // The host path of "<name>[.<type>]" in the resources (see
    // CFBundleCopyResourceURL); empty when there is none.
    std::string pathForResource(std::string_view name, std::string_view type,
                                std::string_view subdirectory = {}) const;

    // The "<lang>.lproj" folders, sorted.
    std::vector<std::string> localizations() const;
    // "CFBundleDevelopmentRegion", else "en".
    std::string developmentLocalization() const;
    // The localization strings come from: the first of the user's
    // "AppleLanguages" (or its language part, "de" of "de-CH") the bundle
    // has, else the development one. Read anew at each call.
    std::string preferredLocalization() const;

    // The translation of `key` in `table` ("Localizable" when empty); when
    // there is none, `value` if it is not empty, else the key itself.
    std::string localizedStringForKey(std::string_view key, std::string_view value = {},
                                      std::string_view table = {}) const;

private:
    explicit NSBundle(CFBundleRef bundle);
    const QTranslator* catalogue(const std::string& table) const;

    CFBundleRef m_bundle;
    mutable std::string m_language;  // chosen at the first look-up
    mutable std::map<std::string, std::unique_ptr<QTranslator>> m_catalogues;
};

// The main bundle's string for `key` in the default table; the key itself
// when there is no main bundle or no translation.
std::string NSLocalizedString(std::string_view key, std::string_view comment = {});

}  // namespace plat
