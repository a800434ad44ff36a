// NSUserDefaults over the CF preferences of the simulated user: one
// property-list dictionary per domain in the user's Library/Preferences.
// An application's defaults read its own domain, then the global domain
// (".GlobalPreferences", shared by every application), then what was
// registered in this process. Every write goes to the file at once, so that
// another process (or a tool) sees it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cf/cf_date.h"
#include "cf/cf_plist.h"
#include "cf/cf_types.h"

namespace plat {

// The global domain's name, as persistentDomainForName takes it.
inline constexpr std::string_view NSGlobalDomain = "NSGlobalDomain";

class NSUserDefaults {
public:
    // The running program's domain (its bundle identifier, else its file
    // name). One object for the process.
    static NSUserDefaults& standardUserDefaults();
    // The defaults of the named application domain (a suite), or of the
    // global domain alone when `domain` is NSGlobalDomain. A name that could
    // leave the preferences folder has no storage of its own: reads find
    // only the global and registered values, and writes are dropped (with
    // synchronize answering false).
    explicit NSUserDefaults(std::string domain);
    ~NSUserDefaults();
    NSUserDefaults(const NSUserDefaults&) = delete;
    NSUserDefaults& operator=(const NSUserDefaults&) = delete;

    const std::string& domain() const { return m_domain; }

    // A new reference the caller releases, or null: the domain's value, else
    // the global domain's, else the registered one.
    CFPropertyListRef copyObjectForKey(std::string_view key) const;
    // Stores a property-list value (retained by the store); null removes it.
    void setObject(CFPropertyListRef value, std::string_view key);
    void removeObjectForKey(std::string_view key);

    // Typed reads. Each answers nothing when the key is absent or holds
    // another type; a Bool is a boolean or the number 0 or 1.
    std::optional<bool> boolValue(std::string_view key) const;
    std::optional<int64_t> integerValue(std::string_view key) const;
    std::optional<double> doubleValue(std::string_view key) const;
    std::optional<std::string> stringValue(std::string_view key) const;
    // Only an array whose every element is a text.
    std::optional<std::vector<std::string>> stringArrayValue(std::string_view key) const;
    std::optional<CFAbsoluteTime> dateValue(std::string_view key) const;

    // NSUserDefaults' own forms: false, 0 or 0.0 when nothing fits.
    bool boolForKey(std::string_view key) const { return boolValue(key).value_or(false); }
    int64_t integerForKey(std::string_view key) const { return integerValue(key).value_or(0); }
    double doubleForKey(std::string_view key) const { return doubleValue(key).value_or(0.0); }

    void setBool(bool value, std::string_view key);
    void setInteger(int64_t value, std::string_view key);
    void setDouble(double value, std::string_view key);
    void setString(std::string_view value, std::string_view key);
    void setStringArray(const std::vector<std::string>& value, std::string_view key);
    void setDate(CFAbsoluteTime value, std::string_view key);

    // Values used when no domain holds the key; kept in this process only.
    // The dictionary's values are retained.
    void registerDefaults(CFDictionaryRef defaults);

    // A new dictionary of what the named domain's file holds (NSGlobalDomain:
    // the global domain), or null when it holds nothing or cannot be read.
    CFDictionaryRef copyPersistentDomainForName(std::string_view name) const;
    // Replaces the named domain's whole file; null removes every key.
    bool setPersistentDomain(CFDictionaryRef domain, std::string_view name);

    // Writes are immediate: true unless the last write failed.
    bool synchronize();

    // The host path of the domain's file; empty when it has none.
    std::string path() const;

private:
    std::string m_domain;
    CFDictionaryRef m_registered = nullptr;
    bool m_lastWriteOk = true;
};

}  // namespace plat
