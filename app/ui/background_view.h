// A coloured view that, in the dark theme, lays a vibrant dark effect view
// and a blue tint behind its contents. It follows the theme by observing
// "Theme" of the shared preferences.
#pragma once

#include <optional>

#include "app/ui/colored_view.h"
#include "appkit/ns_visual_effect_view.h"

namespace app {

class BackgroundView : public ColoredView {
public:
    // The effect and tint views, made the first time dark is applied; both
    // are subviews of the background view.
    struct Theme {
        plat::NSVisualEffectView* effect;
        ColoredView* background;
    };

    explicit BackgroundView(plat::NSRect frame = {});
    ~BackgroundView() override;

    virtual std::optional<Theme> theme() const { return m_theme; }
    virtual void setTheme(std::optional<Theme> theme) { m_theme = theme; }
    // Makes the pair on the first dark application; shows it when dark,
    // hides it when light.
    virtual void applyTheme(bool dark);

    void setFrameSize(plat::NSSize size) override;
    void observeValueForKeyPath(const std::string& keyPath, plat::NSObject* object,
                                const plat::NSKeyValueChange& change, void* context) override;

private:
    std::optional<Theme> m_theme;
};

}  // namespace app
