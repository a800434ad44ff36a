// NSAppearance: a named look a window or sheet takes. Only the names
// matter here; a dark appearance asks its views for the dark palette.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace plat {

inline constexpr std::string_view NSAppearanceNameAqua = "NSAppearanceNameAqua";
inline constexpr std::string_view NSAppearanceNameDarkAqua = "NSAppearanceNameDarkAqua";
inline constexpr std::string_view NSAppearanceNameVibrantLight = "NSAppearanceNameVibrantLight";
inline constexpr std::string_view NSAppearanceNameVibrantDark = "NSAppearanceNameVibrantDark";

class NSAppearance {
public:
    // One object per known name, never freed; null for any other name.
    static const NSAppearance* appearanceNamed(std::string_view name);

    const std::string& name() const { return m_name; }
    bool isDark() const { return m_dark; }

    NSAppearance(const NSAppearance&) = delete;
    NSAppearance& operator=(const NSAppearance&) = delete;

private:
    NSAppearance(std::string name, bool dark) : m_name(std::move(name)), m_dark(dark) {}

    std::string m_name;
    bool m_dark;
};

}  // namespace plat
