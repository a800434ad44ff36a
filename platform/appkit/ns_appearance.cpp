/*
 * Looks up one of four shared appearance objects by exact, case-sensitive name; the table is built
 * on the first call, so equal names give equal pointers.
 */
#include "appkit/ns_appearance.h"

namespace plat {

const NSAppearance* NSAppearance::appearanceNamed(std::string_view name) {
    static const NSAppearance* const kAll[] = {
        new NSAppearance(std::string(NSAppearanceNameAqua), false),
        new NSAppearance(std::string(NSAppearanceNameDarkAqua), true),
        new NSAppearance(std::string(NSAppearanceNameVibrantLight), false),
        new NSAppearance(std::string(NSAppearanceNameVibrantDark), true),
    };
    for (const NSAppearance* a : kAll) {
        if (a->name() == name) {
            return a;
        }
    }
    return nullptr;
}

}  // namespace plat
