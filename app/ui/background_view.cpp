/*
 * Creates the dark-theme layers on demand and keeps their visibility and size in step with the
 * view. Theme changes arrive in observeValueForKeyPath, which asks the shared preferences for the
 * current theme instead of using the change it is given. The destructor ends the observation,
 * since the shared preferences outlive the view.
 */
#include "app/ui/background_view.h"

#include "app/ui/app_preferences.h"

namespace app {

namespace {

bool currentThemeIsDark() {
    return !AppPreferences::shared().currentTheme().isLightTheme();
}

}  // namespace

BackgroundView::BackgroundView(plat::NSRect frame) : ColoredView(frame) {
    applyTheme(currentThemeIsDark());
    // The Initial option reports once during registration, so applyTheme runs a second time here;
    // that is harmless because it reuses an existing pair.
    AppPreferences::shared().addObserver(
        this, std::string(AppPreferences::themeKeyPath),
        plat::NSKeyValueObservingOptionNew | plat::NSKeyValueObservingOptionInitial, nullptr);
}

BackgroundView::~BackgroundView() {
    AppPreferences::shared().removeObserver(this, std::string(AppPreferences::themeKeyPath));
}

void BackgroundView::applyTheme(bool dark) {
    // A view that has only been light never creates the pair.
    if (dark && !theme()) {
        auto* effect = new plat::NSVisualEffectView();
        auto* tint = new ColoredView();
        setTheme(Theme{effect, tint});
        // The tint first, then the effect, each below all others: the effect
        // ends up lowest, both below the view's own subviews.
        addSubview(tint, plat::NSWindowOrderingMode::below, nullptr);
        addSubview(effect, plat::NSWindowOrderingMode::below, nullptr);
        effect->setAppearance(plat::NSAppearance(plat::NSAppearanceNameVibrantDark));
        effect->setFrame(bounds());
        tint->setFrame(bounds());
        // The low opacity of 0.2 lets the effect view show through.
        tint->setBackgroundColor(
            plat::NSColor::colorWithRed(90.0 / 255, 160.0 / 255, 255.0 / 255, 0.2));
    }
    if (auto pair = theme()) {
        pair->effect->setHidden(!dark);
        pair->background->setHidden(!dark);
    }
}

void BackgroundView::setFrameSize(plat::NSSize size) {
    // The base goes first so that bounds() below already has the new size.
    ColoredView::setFrameSize(size);
    if (auto pair = theme()) {
        pair->effect->setFrame(bounds());
        pair->background->setFrame(bounds());
    }
}

void BackgroundView::observeValueForKeyPath(const std::string& keyPath, plat::NSObject* object,
                                            const plat::NSKeyValueChange& change, void* context) {
    if (keyPath == AppPreferences::themeKeyPath) {
        applyTheme(currentThemeIsDark());
        return;
    }
    ColoredView::observeValueForKeyPath(keyPath, object, change, context);
}

}  // namespace app
